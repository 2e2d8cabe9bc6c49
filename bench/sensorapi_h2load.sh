#!/usr/bin/env bash
# Load figures of the sensor API against nginx, on loopback only.
#
#  1. GET /api/v1/summary over HTTP/2 + TLS 1.3 with a client certificate,
#     100 streams on 10 connections for $DURATION s: requests/s and p50/p99,
#     and the server's resident memory before and after. h2load cannot
#     present a client certificate, so this load comes from sensorapi_load
#     (libcurl multi); nginx serves the same JSON as a static file over TLS
#     with optional client verification against the same CA.
#  2. h2load (-c 10 -m 10) on a route that needs no client certificate:
#     /__down?bytes=<summary size> against nginx's static summary.
#  3. /__down of 1 GB with curl against a 1 GB file served by nginx.
#
# Usage: bench/sensorapi_h2load.sh   (BUILD=build/api-release DURATION=20)
# Build: cmake --preset release -B build/api-release -DVYN_BUILD_BENCH=ON \
#          -DVYN_ONLY="sensor/pkg/httpx;sensor/pkg/measureserver;sensor/sensorapi"
#        ninja -C build/api-release sensorapi_bench_server sensorapi_load
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/api-release}
DURATION=${DURATION:-20}
SERVER=$BUILD/bench/sensorapi_bench_server
LOAD=$BUILD/bench/sensorapi_load

for tool in "$SERVER" "$LOAD"; do
  [[ -x $tool ]] || { echo "missing $tool (see the build lines at the top)" >&2; exit 1; }
done
if ! command -v nginx >/dev/null; then
  echo "installing nginx for the comparison" >&2
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y nginx-light >/dev/null; else sudo apt-get install -y nginx-light >/dev/null; fi
fi
for tool in h2load curl openssl nginx; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# --- throw-away PKI ------------------------------------------------------------
ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$TMP/ca.key" -out "$TMP/ca.crt" \
  -subj "/CN=Bench CA" -days 1 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
leaf() {  # name cn ext
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$TMP/$1.key" -out "$TMP/$1.csr" -subj "/CN=$2"
  printf '%b' "$3" >"$TMP/$1.ext"
  ossl x509 -req -in "$TMP/$1.csr" -CA "$TMP/ca.crt" -CAkey "$TMP/ca.key" -CAcreateserial -out "$TMP/$1.crt" \
    -days 1 -extfile "$TMP/$1.ext"
}
leaf server 127.0.0.1 "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:127.0.0.1\n"
leaf client bench-client "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth,serverAuth\n"

# --- content -------------------------------------------------------------------
python3 - "$TMP/summary.json" <<'EOF'
import json, sys
windows = {w: {"score": 87.5, "display": 88, "lag_avg_us": 18234, "lag_p99_us": 54012, "loss_pct": 0.12,
               "reliability_pct": 99.7, "samples": 3600} for w in ("1m", "5m", "1h", "24h")}
summary = {"vyn_id": "0190c2a0-bench", "time": 1765880000000, "vyn_score": {"display": 88, "windows": windows},
           "digest": {"download_kbps": 512000, "upload_kbps": 48000, "network": "loopback", "interface": "lo"}}
json.dump(summary, open(sys.argv[1], "w"), separators=(",", ":"))
open(sys.argv[1], "a").write("\n")
EOF
SUMMARY_BYTES=$(stat -c %s "$TMP/summary.json")
truncate -s 1000000000 "$TMP/big.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
NPORT=$(free_port)
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# --- our server ----------------------------------------------------------------
"$SERVER" --port "$PORT" --cert "$TMP/server.crt" --key "$TMP/server.key" --ca "$TMP/ca.crt" \
  --summary "$TMP/summary.json" >"$TMP/server.out" 2>"$TMP/server.err" &
SPID=$!
PIDS+=("$SPID")
for _ in $(seq 100); do grep -q listening "$TMP/server.out" 2>/dev/null && break; sleep 0.1; done

# --- nginx -----------------------------------------------------------------------
mkdir -p "$TMP/nginx/logs" "$TMP/www/api/v1"
cp "$TMP/summary.json" "$TMP/www/api/v1/summary"
ln -s "$TMP/big.bin" "$TMP/www/big.bin"
# nginx workers drop privileges: the served files must be world-readable
# (the keys stay private; the master reads them).
chmod 755 "$TMP" "$TMP/www" "$TMP/www/api" "$TMP/www/api/v1"
chmod 644 "$TMP/www/api/v1/summary" "$TMP/big.bin"
cat >"$TMP/nginx/nginx.conf" <<EOF
worker_processes 2;
error_log $TMP/nginx/logs/error.log warn;
pid $TMP/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $TMP/nginx/body; proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fcgi; uwsgi_temp_path $TMP/nginx/uwsgi; scgi_temp_path $TMP/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$NPORT ssl http2;
    ssl_certificate $TMP/server.crt;
    ssl_certificate_key $TMP/server.key;
    ssl_protocols TLSv1.3;
    ssl_client_certificate $TMP/ca.crt;
    ssl_verify_client optional;
    http2_max_concurrent_streams 64;
    root $TMP/www;
    default_type application/json;
    location / { try_files \$uri =404; }
  }
}
EOF
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -g 'daemon off;' 2>"$TMP/nginx/stderr" &
PIDS+=("$!")
for _ in $(seq 100); do curl -s -o /dev/null --cacert "$TMP/ca.crt" "https://127.0.0.1:$NPORT/api/v1/summary" && break; sleep 0.1; done

CERTS=(--cert "$TMP/client.crt" --key "$TMP/client.key" --cacert "$TMP/ca.crt")
echo "summary: $SUMMARY_BYTES bytes; server pid $SPID port $PORT; nginx port $NPORT; ${DURATION}s per run; load $(cut -d' ' -f1-3 /proc/loadavg)"

# 1. mTLS summary load.
RSS_BEFORE=$(rss_kb "$SPID")
OURS=$("$LOAD" --url "https://127.0.0.1:$PORT/api/v1/summary" "${CERTS[@]}" --connections 10 --streams 100 \
  --duration "$DURATION" || true)
RSS_AFTER=$(rss_kb "$SPID")
NGX=$("$LOAD" --url "https://127.0.0.1:$NPORT/api/v1/summary" "${CERTS[@]}" --connections 10 --streams 100 \
  --duration "$DURATION" || true)
echo "mTLS GET /api/v1/summary (HTTP/2, 10 conns x 10 streams):"
echo "  vyn   $OURS  rss_kb before=$RSS_BEFORE after=$RSS_AFTER"
echo "  nginx $NGX"
python3 - "$OURS" "$NGX" <<'EOF'
import json, sys
o, n = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"  ratio vyn/nginx requests/s: {o['rps'] / max(n['rps'], 1):.2f}")
EOF

# 2. h2load on a route without client certificate, same body size.
h2() { h2load -c 10 -m 10 -D "$DURATION" "$1" 2>&1 | grep -E "^(finished in|requests:|time for request:)" | sed 's/^/    /'; }
echo "h2load -c 10 -m 10 -D $DURATION (no client certificate, $SUMMARY_BYTES-byte bodies):"
echo "  vyn   /__down?bytes=$SUMMARY_BYTES"; h2 "https://127.0.0.1:$PORT/__down?bytes=$SUMMARY_BYTES"
echo "  nginx /api/v1/summary"; h2 "https://127.0.0.1:$NPORT/api/v1/summary"

# 3. 1 GB downloads.
dl() { curl -s -o /dev/null --http1.1 --cacert "$TMP/ca.crt" -w '%{http_code} %{size_download} %{speed_download}' "$1" || true; }
RSS_BEFORE=$(rss_kb "$SPID")
D_OURS=$(dl "https://127.0.0.1:$PORT/__down?bytes=1000000000")
RSS_AFTER=$(rss_kb "$SPID")
D_NGX=$(dl "https://127.0.0.1:$NPORT/big.bin")
echo "1 GB download with curl over TLS 1.3 (status bytes bytes/s):"
echo "  vyn   $D_OURS  rss_kb before=$RSS_BEFORE after=$RSS_AFTER"
echo "  nginx $D_NGX"
python3 - "$D_OURS" "$D_NGX" <<'EOF'
import sys
o, n = sys.argv[1].split(), sys.argv[2].split()
if len(o) == 3 and len(n) == 3 and float(n[2]) > 0:
    print(f"  ratio vyn/nginx throughput: {float(o[2]) / float(n[2]):.2f} (vyn {float(o[2])/1e6:.0f} MB/s, nginx {float(n[2])/1e6:.0f} MB/s)")
    if int(o[1]) < 1000000000:
        print("  note: the vyn transfer hit the 20 s transfer cap and was cut short")
EOF
