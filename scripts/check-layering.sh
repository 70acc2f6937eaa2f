#!/usr/bin/env bash
# Keeps src/ a ladder of folders: each folder's deps file lists what its files may include, and an
# entry that points up the ladder carries its reason. See docs/architecture.md.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/check_layering.py "$@"
