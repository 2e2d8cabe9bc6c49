#!/usr/bin/env bash
# Installs what the project needs, builds the programs (release preset) and
# runs the main job. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vyn-ccache}"
cmake --preset release -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release --target vyn -- -j"$(nproc)"
if [ $# -eq 0 ]; then
  ./build/release/cmd/vyn/vyn --version
  exec ./build/release/cmd/vyn/vyn help
fi
exec ./build/release/cmd/vyn/vyn "$@"
