#!/usr/bin/env bash
# Installs what the project needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (the "ci" preset: like "dev" with line tables
# only) and runs every test.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -R Duration]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vyn-ccache}"
cmake --preset ci >/dev/null
cmake --build --preset ci -- -j"$(nproc)"
ctest --preset ci "$@"
