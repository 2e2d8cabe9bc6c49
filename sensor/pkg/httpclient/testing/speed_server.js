// Independent speed-test peer for the tests: GET /__down?bytes=N streams N
// bytes, POST /__up?bytes=N counts the body and answers JSON. Path segments
// before the endpoint inject behaviour, e.g. /pop=LHR/rate=200000/__down:
//   status=N   answer with that status
//   pop=X colo=X ray=X served=X   point-of-presence headers
//   rate=B     about B bytes per second (download writes, upload reads)
//   delay=MS   wait before the response header
//   rst=N      reset the connection after N body bytes
//   short=N    announce the full length but close after N bytes
//   early      (upload) answer before reading the body, then close
// GET /stats reports what the server saw; GET /reset clears it.
// Usage: node speed_server.js [--cert F --key F [--h2]]   prints {"port": N}
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const http2 = require('http2');
const crypto = require('crypto');

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const certFile = opt('--cert');
const keyFile = opt('--key');
const useH2 = args.includes('--h2');

const block = crypto.randomBytes(1 << 20);
let stats;
function reset() {
  stats = {down_bytes: 0, up_bytes: 0, requests: 0, connections: 0, h1_requests: 0, h2_requests: 0,
           chunked_uploads: 0, sized_uploads: 0, user_agent: '', content_type: '', cookie: '', down_requests: 0,
           up_requests: 0, head_requests: 0};
}
reset();

function parse(url) {
  const u = new URL(url, 'http://x');
  const segs = u.pathname.split('/').filter((s) => s.length > 0);
  const endpoint = '/' + (segs.pop() || '');
  const o = {};
  for (const s of segs) {
    const eq = s.indexOf('=');
    if (eq < 0) o[decodeURIComponent(s)] = true;
    else o[decodeURIComponent(s.slice(0, eq))] = decodeURIComponent(s.slice(eq + 1));
  }
  return {endpoint, o, q: u.searchParams};
}

function popHeaders(o) {
  const h = {};
  if (o.pop) h['X-Vyn-Server-PoP'] = o.pop;
  if (o.colo) h['Cf-Meta-Colo'] = o.colo;
  if (o.ray) h['Cf-Ray'] = o.ray;
  if (o.served) h['X-Served-By'] = o.served;
  return h;
}

function kill(req) {
  // A TLS socket cannot reset itself; its underlying TCP socket can.
  const s = req.socket;
  const raw = s && s._parent ? s._parent : s;
  try {
    raw.resetAndDestroy();
  } catch (e) {
    s.destroy();
  }
}

// A transfer counts into the stats of the period it started in: bytes of a
// transfer cut off by an earlier test that still drain in after /reset must
// not show up in the next test's figures.
function down(req, res, o, q) {
  const st = stats;
  st.down_requests++;
  const n = Number(q.get('bytes') || '0');
  const status = o.status ? Number(o.status) : 200;
  const headers = Object.assign({'Content-Type': 'application/octet-stream', 'Content-Length': String(n),
                                 'Cache-Control': 'no-store'}, popHeaders(o));
  if (status !== 200) {
    res.writeHead(status, {'Content-Type': 'text/plain'});
    res.end('failure\n');
    return;
  }
  res.writeHead(200, headers);
  if (req.method === 'HEAD') {
    st.head_requests++;
    res.end();
    return;
  }
  const limit = o.rst !== undefined ? Number(o.rst) : (o.short !== undefined ? Number(o.short) : n);
  const rate = o.rate ? Number(o.rate) : 0;
  let sent = 0;
  let closed = false;
  res.on('close', () => { closed = true; });
  function pump() {
    while (!closed) {
      if (sent >= Math.min(n, limit)) {
        if (sent < n) {
          if (o.rst !== undefined) kill(req); else req.socket.destroy();
        } else {
          res.end();
        }
        return;
      }
      let k = Math.min(block.length, Math.min(n, limit) - sent);
      if (rate > 0) k = Math.min(k, Math.max(1, Math.floor(rate / 20)));
      const ok = res.write(block.subarray(0, k));
      sent += k;
      st.down_bytes += k;
      if (rate > 0) { setTimeout(pump, 50); return; }
      if (!ok) { res.once('drain', pump); return; }
    }
  }
  pump();
}

function up(req, res, o, q) {
  const st = stats;
  st.up_requests++;
  const n = Number(q.get('bytes') || '0');
  const te = req.headers['transfer-encoding'];
  if (te && te.includes('chunked')) st.chunked_uploads++;
  else if (req.headers['content-length'] !== undefined) st.sized_uploads++;
  const status = o.status ? Number(o.status) : 200;
  const rate = o.rate ? Number(o.rate) : 0;
  let received = 0;
  const answer = () => {
    res.writeHead(status, Object.assign({'Content-Type': 'application/json'}, popHeaders(o)));
    res.end(JSON.stringify({received, expected: n}));
  };
  if (o.early) {
    res.writeHead(status, Object.assign({'Content-Type': 'application/json', 'Connection': 'close'},
                                        popHeaders(o)));
    res.end(JSON.stringify({received: 0, expected: n}));
    return;
  }
  req.on('data', (chunk) => {
    received += chunk.length;
    st.up_bytes += chunk.length;
    if (o.rst !== undefined && received >= Number(o.rst)) { kill(req); return; }
    if (rate > 0) {
      req.pause();
      setTimeout(() => req.resume(), Math.ceil(chunk.length / rate * 1000));
    }
  });
  req.on('end', answer);
}

function handle(req, res) {
  stats.requests++;
  if (req.httpVersionMajor === 2) stats.h2_requests++; else stats.h1_requests++;
  const {endpoint, o, q} = parse(req.url);
  if (endpoint === '/stats') {
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify(stats));
    return;
  }
  if (endpoint === '/reset') {
    reset();
    res.writeHead(200, {'Content-Type': 'text/plain'});
    res.end('ok\n');
    return;
  }
  stats.user_agent = req.headers['user-agent'] || '';
  stats.content_type = req.headers['content-type'] || '';
  stats.cookie = req.headers['cookie'] || '';
  const go = () => {
    if (endpoint === '/__down' && (req.method === 'GET' || req.method === 'HEAD')) return down(req, res, o, q);
    if (endpoint === '/__up' && req.method === 'POST') return up(req, res, o, q);
    if (endpoint === '/cookie') {
      res.writeHead(200, {'Set-Cookie': 'session=abc123; Path=/', 'Content-Type': 'text/plain'});
      res.end('ok\n');
      return;
    }
    if (endpoint === '/redirect') {
      res.writeHead(302, {'Location': q.get('to') || '/'});
      res.end();
      return;
    }
    if (endpoint === '/echo') {
      let body = 0;
      req.on('data', (c) => { body += c.length; });
      req.on('end', () => {
        res.writeHead(200, {'Content-Type': 'application/json'});
        res.end(JSON.stringify({method: req.method, headers: req.headers, body}));
      });
      return;
    }
    res.writeHead(404, {'Content-Type': 'text/plain'});
    res.end('404 page not found\n');
  };
  if (o.delay) setTimeout(go, Number(o.delay)); else go();
}

let server;
if (certFile) {
  const tls = {cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)};
  server = useH2 ? http2.createSecureServer(Object.assign({allowHTTP1: true}, tls), handle)
                 : https.createServer(tls, handle);
  server.on('secureConnection', () => { stats.connections++; });
} else {
  server = http.createServer(handle);
  server.on('connection', () => { stats.connections++; });
}
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
// The test harness closes our stdin when it is done with us.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
