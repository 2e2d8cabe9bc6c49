#!/usr/bin/env bash
# `vyn speedtest` against curl on loopback, both talking TLS to nginx:
#   1. a 1 GB download and a 1 GB upload (one connection each): throughput
#      and CPU time per byte of each client;
#   2. the wave engine's reported rates against the bytes the server side
#      actually moved during the test.
# nginx serves /__down from a 1 GB file and passes /__up (unbuffered) to the
# Node.js test server, which counts the body. Everything listens on
# 127.0.0.1 only. Needs a release build of vyn (built here when missing),
# nginx (installed with apt-get when missing), openssl, node and curl.
#
#   bench/speedtest_vs_curl.sh [BUILD_DIR]     (default build/speedtest-rel)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/speedtest-rel}
BYTES=1000000000
WAVE_SECONDS=${WAVE_SECONDS:-6}

if [[ ! -x $BUILD/cmd/vyn/vyn ]]; then
  cmake --preset release -B "$BUILD" -S "$ROOT" -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF \
    -DVYN_ONLY="sensor/pkg/version;sensor/pkg/logging;sensor/pkg/async;sensor/pkg/retry;sensor/pkg/broadcast;sensor/events;shared/vyntime;shared/config;sensor/pkg/httpclient;sensor/pkg/anyping;sensor/pkg/udpst;sensor/pkg/bandwidth;cmd/vyn" >/dev/null
  ninja -C "$BUILD" -j2 vyn >/dev/null
fi
VYN=$BUILD/cmd/vyn/vyn

if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  # Installed without starting the packaged service (it would listen on
  # every address); this script runs its own instance on loopback.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null || \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null
  [[ $made_policy == 1 ]] && rm -f "$policy"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/vyn-speedbench.XXXXXX)
PIDS=()
cleanup() {
  exec 3>&- || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $WORK/nginx.pid ]] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

# A CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$WORK/srv.key" -out "$WORK/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$WORK/ext"
openssl x509 -req -in "$WORK/srv.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 1 \
  -extfile "$WORK/ext" -out "$WORK/srv.pem" 2>/dev/null

# The download blob (sparse: no disk writes; TLS makes every byte count),
# readable by nginx's unprivileged worker.
truncate -s $BYTES "$WORK/blob"
chmod 755 "$WORK"
chmod 644 "$WORK/blob"

# The upload sink: the Node.js test server over plain HTTP.
# It runs until its stdin closes: hold a pipe open for it.
mkfifo "$WORK/sink.in"
node "$ROOT/sensor/pkg/httpclient/testing/speed_server.js" <"$WORK/sink.in" >"$WORK/sink.out" &
PIDS+=($!)
exec 3>"$WORK/sink.in"
for _ in $(seq 100); do [[ -s $WORK/sink.out ]] && break; sleep 0.05; done
SINK=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$WORK/sink.out")

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 64; }
http {
  log_format bench '\$request_uri \$status \$body_bytes_sent \$request_length';
  access_log $WORK/access.log bench;
  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  sendfile off;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/srv.pem;
    ssl_certificate_key $WORK/srv.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 10000;
    location = /__down {
      alias $WORK/blob;
      default_type application/octet-stream;
      add_header X-Vyn-Server-PoP bench;
    }
    location = /__up {
      client_max_body_size 0;
      proxy_request_buffering off;
      proxy_http_version 1.1;
      proxy_pass http://127.0.0.1:$SINK;
    }
  }
}
CONF
mkdir -p "$WORK/tmp"
"$NGINX" -c "$WORK/nginx.conf" -e "$WORK/error.log"
for _ in $(seq 100); do [[ -s $WORK/nginx.pid ]] && break; sleep 0.05; done

URL=https://127.0.0.1:$PORT
stats() { curl -s "http://127.0.0.1:$SINK/$1"; }

# Runs a command, printing "user+sys seconds" of it (children included).
cpu_of() {
  local out=$1; shift
  /usr/bin/env time -f '%U %S %e' -o "$WORK/time" "$@" >"$out"
  awk '{printf "%.3f %.3f\n", $1+$2, $3}' "$WORK/time"
}

echo "== 1 GB over TLS on loopback, one connection (nginx $("$NGINX" -v 2>&1 | sed 's/.*\///'))"
read -r c_down_cpu c_down_wall < <(cpu_of "$WORK/c_down" curl -s -o /dev/null --cacert "$WORK/ca.pem" \
  -w '%{speed_download}' "$URL/__down?bytes=$BYTES")
read -r c_up_cpu c_up_wall < <(cpu_of "$WORK/c_up" curl -s -o /dev/null --cacert "$WORK/ca.pem" -X POST \
  -H 'Content-Type: application/octet-stream' -T "$WORK/blob" -w '%{speed_upload}' "$URL/__up?bytes=$BYTES")
stats reset >/dev/null
# vyn runs both directions in one process: its CPU time is sampled every
# 20 ms and split at the moment the download ended (from its summary).
python3 - "$WORK" "$VYN" "$URL" "$BYTES" <<'PY'
import json, os, subprocess, sys, time
w, vyn, url, nbytes = sys.argv[1:]
hz = os.sysconf("SC_CLK_TCK")
p = subprocess.Popen([vyn, "speedtest", url, "--engine", "vyn", "--content", "--bytes", nbytes, "-t", "300",
                      "--cacert", f"{w}/ca.pem", "--json"], stdout=open(f"{w}/v.json", "w"))
samples = []
while p.poll() is None:
    try:
        f = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
        samples.append((time.time() * 1000, (int(f[11]) + int(f[12])) / hz))
    except (OSError, IndexError, ValueError):
        pass
    time.sleep(0.02)
json.dump(samples, open(f"{w}/v_cpu.json", "w"))
PY
python3 - "$WORK" "$c_down_cpu" "$c_up_cpu" <<'PY'
import json, sys
w, c_down_cpu, c_up_cpu = sys.argv[1], *map(float, sys.argv[2:])
c_down = float(open(f"{w}/c_down").read()) * 8
c_up = float(open(f"{w}/c_up").read()) * 8
v = json.load(open(f"{w}/v.json"))
samples = json.load(open(f"{w}/v_cpu.json"))
d, u = v["download_summary"], v["upload_summary"]
vd, vu = d["reported_bandwidth"], u["reported_bandwidth"]
# The last sample is at most 20 ms before the end: the CPU of the exit is
# not in it, nor in the split.
v_cpu = samples[-1][1]
v_down_cpu = max((c for t, c in samples if t <= d["end_time"]), default=0.0)
v_up_cpu = v_cpu - v_down_cpu
B = d["total_bytes"]
print(f"download  curl {c_down/1e9:6.2f} Gbit/s  vyn {vd/1e9:6.2f} Gbit/s  ratio {vd/c_down:5.2f}   "
      f"CPU/GB curl {c_down_cpu:5.2f} s  vyn {v_down_cpu/B*1e9:5.2f} s  ratio {v_down_cpu/c_down_cpu:5.2f}")
B = u["total_bytes"]
print(f"upload    curl {c_up/1e9:6.2f} Gbit/s  vyn {vu/1e9:6.2f} Gbit/s  ratio {vu/c_up:5.2f}   "
      f"CPU/GB curl {c_up_cpu:5.2f} s  vyn {v_up_cpu/B*1e9:5.2f} s  ratio {v_up_cpu/c_up_cpu:5.2f}")
print(f"both      CPU curl {c_down_cpu + c_up_cpu:5.2f} s  vyn {v_cpu:5.2f} s  ratio {v_cpu/(c_down_cpu + c_up_cpu):5.2f}")
PY

echo "== wave engine: reported rate against the server's byte counts (${WAVE_SECONDS} s per direction)"
: >"$WORK/access.log"
kill -USR1 "$(cat "$WORK/nginx.pid")"  # reopen the log
stats reset >/dev/null
"$VYN" speedtest "$URL" --engine wave -t "$WAVE_SECONDS" --cacert "$WORK/ca.pem" --json >"$WORK/w.json"
sleep 0.5  # let nginx log the requests the test closed
stats stats >"$WORK/sink.json"
python3 - "$WORK" <<'PY'
import json, sys
w = sys.argv[1]
v = json.load(open(f"{w}/w.json"))
down_sent = sum(int(l.split()[2]) for l in open(f"{w}/access.log") if l.startswith("/__down"))
up_recv = json.load(open(f"{w}/sink.json"))["up_bytes"]
for name, s, server in (("download", v["download_summary"], down_sent), ("upload", v["upload_summary"], up_recv)):
    client = s["total_bytes"]
    secs = s["total_time"] / 1e9
    rep = s["reported_bandwidth"]
    mean = server * 8 / secs
    # The buckets themselves: their bytes over their time, and their spread.
    buckets = s.get("results") or []
    b_bytes = sum(r["bytes_transferred"] for r in buckets)
    b_secs = sum(r["test_duration"] for r in buckets) / 1e9
    rates = sorted(r["bandwidth"] for r in buckets)
    pct = lambda p: rates[int(p / 100 * (len(rates) - 1))] if rates else 0
    print(f"{name:9s} reported {rep/1e9:6.3f} Gbit/s (P75 of buckets)  server bytes {server/1e9:6.3f} GB over "
          f"{secs:5.2f} s = {mean/1e9:6.3f} Gbit/s  client bytes {client/1e9:6.3f} GB  "
          f"reported/server {rep/mean:5.3f}  client/server bytes {client/server:5.3f}")
    if b_secs > 0:
        print(f"{'':9s} {len(buckets)} buckets: bytes over bucket time {b_bytes*8/b_secs/1e9:6.3f} Gbit/s "
              f"(/server mean {b_bytes*8/b_secs/mean:5.3f})  P25 {pct(25)/1e9:6.3f}  median {pct(50)/1e9:6.3f}  "
              f"P75 {pct(75)/1e9:6.3f} Gbit/s")
PY
