// HTTPS test peer: one HTTP/2 server (HTTP/1.1 allowed) per behaviour, all
// on 127.0.0.1. Writes {"name": port, ...} to <dir>/ports.json once
// listening and the number of TLS connections per server to <dir>/conns-<name>.
'use strict';
const fs = require('fs');
const http2 = require('http2');
const [dir, keyFile, certFile] = process.argv.slice(2);
const key = fs.readFileSync(keyFile);
const cert = fs.readFileSync(certFile);
const behaviours = {
  ok: {status: 200, delay: 0},
  notfound: {status: 404, delay: 0},
  unavailable: {status: 503, delay: 0},
  slow: {status: 200, delay: 300},
};
const ports = {};
let pending = Object.keys(behaviours).length;
for (const [name, b] of Object.entries(behaviours)) {
  let conns = 0;
  const server = http2.createSecureServer({key, cert, allowHTTP1: true}, (req, res) => {
    setTimeout(() => { res.writeHead(b.status); res.end(); }, b.delay);
  });
  server.on('secureConnection', () => { conns++; fs.writeFileSync(`${dir}/conns-${name}`, String(conns)); });
  server.listen(0, '127.0.0.1', () => {
    ports[name] = server.address().port;
    if (--pending === 0) {
      fs.writeFileSync(`${dir}/ports.tmp`, JSON.stringify(ports));
      fs.renameSync(`${dir}/ports.tmp`, `${dir}/ports.json`);
    }
  });
}
