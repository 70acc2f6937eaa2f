#!/usr/bin/env bash
# Fails when src/common/, src/ext/ or src/wirepak/ include anything from src/or/: the libraries
# below the daemon must build and make sense without it.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([.][.]/)*or/'
if grep -rnE --include='*.h' --include='*.cpp' "$pattern" src/common src/ext src/wirepak; then
    echo "check-layering: src/common, src/ext and src/wirepak may not include from src/or" >&2
    exit 1
fi
echo "check-layering: ok"
