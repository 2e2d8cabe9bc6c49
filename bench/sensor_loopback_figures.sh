#!/usr/bin/env bash
# Resident memory, CPU and threads of a loopback sensor over time.
# Usage: bench/sensor_loopback_figures.sh [MINUTES] [VYN]
#   MINUTES  how long to run (default 60); VYN the program (default the
#   release build). Prints one line a minute: seconds, RSS, private memory,
#   CPU seconds so far, average CPU % of one core, threads.
set -euo pipefail
minutes=${1:-60}
vyn=${2:-$(dirname "$0")/../build/release/cmd/vyn/vyn}
data=$(mktemp -d /tmp/vyn_figures.XXXXXX)
"$vyn" sensor --loopback --quiet --data-dir "$data/data" --score-every 60s >"$data/sensor.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
sleep 2  # past start-up
tck=$(getconf CLK_TCK)
start=$(date +%s)
for ((i = 0; i <= minutes; i++)); do
  kill -0 $pid 2>/dev/null || { echo "sensor exited; log: $data/sensor.log"; exit 1; }
  now=$(date +%s)
  read -r -a st </proc/$pid/stat
  rss=$(awk '/^Rss:/{print $2}' /proc/$pid/smaps_rollup)
  priv=$(awk '/^Private_Dirty:/{print $2}' /proc/$pid/smaps_rollup)
  thr=$(awk '/^Threads:/{print $2}' /proc/$pid/status)
  ticks=$((st[13] + st[14]))
  el=$((now - start))
  awk -v el=$el -v rss=$rss -v priv=$priv -v t=$ticks -v hz=$tck -v thr=$thr 'BEGIN {
    cpu = t / hz; pct = el > 0 ? 100 * cpu / el : 0
    printf "%5d s  rss %6.1f MB  private %5.1f MB  cpu %7.2f s  avg %5.2f %%  threads %d\n", el, rss/1024, priv/1024, cpu, pct, thr }'
  [ $i -lt "$minutes" ] && sleep 60
done
