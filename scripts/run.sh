#!/usr/bin/env bash
# Installs what the project needs, builds the programs (release preset) and
# runs the main job: the sensor in loopback mode, printing the Vyn Score as
# it fills in (Ctrl-C stops it). Arguments are passed to the program instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vyn-ccache}"
cmake --preset release -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release --target vyn -- -j"$(nproc)"
if [ $# -eq 0 ]; then
  ./build/release/cmd/vyn/vyn --version
  echo "Running the sensor in loopback mode (nothing leaves this machine); Ctrl-C stops it."
  echo "The score line below fills in after a few seconds: 1m first, the longer windows follow."
  exec ./build/release/cmd/vyn/vyn sensor --loopback --quiet --data-dir "${VYN_RUN_DATA_DIR:-$PWD/build/run-data}"
fi
exec ./build/release/cmd/vyn/vyn "$@"
