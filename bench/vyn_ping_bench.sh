#!/usr/bin/env bash
# ICMP round trip and CPU cost of `vyn ping` against the system's `ping`,
# both to 127.0.0.1 in the same run (loopback only).
#
#   bench/vyn_ping_bench.sh [path/to/vyn] [probes]
#
# Prints the median round trip of each tool and their difference, and the
# CPU time (user + system) per probe at a 10 ms interval.
set -euo pipefail

VYN=${1:-build/release/cmd/vyn/vyn}
N=${2:-200}
TARGET=127.0.0.1

median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# CPU seconds (user + system) of one command, from bash's own accounting.
cpu_of() {
  local TIMEFORMAT='%3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{print $1 + $2}'
}

vyn_rtts=$("$VYN" ping "icmp://$TARGET" -c "$N" -i 0.01 --json | sed -n 's/.*"rtt_ms":\([0-9.e+-]*\).*/\1/p')
ping_rtts=$(ping -n -c "$N" -i 0.01 "$TARGET" | sed -n 's/.*time=\([0-9.]*\) ms/\1/p')

vyn_med=$(printf '%s\n' "$vyn_rtts" | median)
ping_med=$(printf '%s\n' "$ping_rtts" | median)
vyn_n=$(printf '%s\n' "$vyn_rtts" | grep -c . || true)
ping_n=$(printf '%s\n' "$ping_rtts" | grep -c . || true)

vyn_cpu=$(cpu_of "$VYN" ping "icmp://$TARGET" -c "$N" -i 0.01)
ping_cpu=$(cpu_of ping -n -q -c "$N" -i 0.01 "$TARGET")

awk -v vm="$vyn_med" -v pm="$ping_med" -v vn="$vyn_n" -v pn="$ping_n" -v vc="$vyn_cpu" -v pc="$ping_cpu" -v n="$N" 'BEGIN {
  printf "round trip to 127.0.0.1, median of %d / %d replies\n", vn, pn
  printf "  vyn ping  %8.1f us\n", vm * 1000
  printf "  ping      %8.1f us\n", pm * 1000
  printf "  difference %7.1f us (limit 20 us)\n", (vm - pm) * 1000
  printf "CPU per probe at -i 0.01, %d probes\n", n
  printf "  vyn ping  %8.1f us\n", vc / n * 1e6
  printf "  ping      %8.1f us\n", pc / n * 1e6
  if (pc > 0) printf "  ratio     %8.2f (limit 3)\n", vc / pc
}'
