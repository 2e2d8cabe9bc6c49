#!/usr/bin/env bash
# Installs what the project needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (the "dev" preset) and runs every test.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -R Duration]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vyn-ccache}"
cmake --preset dev >/dev/null
cmake --build --preset dev -- -j"$(nproc)"
ctest --preset dev "$@"
