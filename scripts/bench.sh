#!/usr/bin/env bash
# Builds the optimised configuration and runs every benchmark; each prints its ratio to a baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
# The end-to-end benchmarks: scripts that run mox processes on loopback.
for s in bench/*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  MOX_BUILD_DIR=build/release bash "$s"
done
