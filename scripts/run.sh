#!/usr/bin/env bash
# Builds the optimised binary and runs Mox's main job with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target mox
exec ./build/release/mox "$@"
