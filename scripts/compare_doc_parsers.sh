#!/usr/bin/env bash
# Runs two builds of mox-doc-dump over the same directory documents and their mutants and shows
# any difference in what they print. The documents are the document fuzz targets' seeds, plus
# whatever files or directories are given after the two programs (such as the data directory
# mox-test-dirdata writes); the mutants come from scripts/doc_mutants.py with a fixed seed.
# Usage: scripts/compare_doc_parsers.sh OLD_DUMP NEW_DUMP [FILE|DIR...]
# Prints "no difference" and exits 0 when both print the same for every input.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
old=$1
new=$2
shift 2
work=$(mktemp -d /tmp/mox-doc-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
n=0
add() {
    n=$((n + 1))
    cp "$1" "$work/in/$(printf '%04d' "$n")_$(basename "$1")"
}
for d in microdesc networkstatus routerdesc dirtoken authcert detached_sigs; do
    for f in "$here/fuzz/corpus/$d"/*; do add "$f"; done
done
for p in "$@"; do
    if [ -d "$p" ]; then
        for f in "$p"/*; do [ -f "$f" ] && add "$f"; done
    else
        add "$p"
    fi
done
python3 "$here/scripts/doc_mutants.py" "$work/in" "$work/mut" "${MUTANTS_PER_INPUT:-120}"
ls "$work/in"/* "$work/mut"/* > "$work/list"
status=0
# Batches keep each run short; the file names in the output tell the inputs apart.
split -l 200 "$work/list" "$work/batch."
for b in "$work"/batch.*; do
    xargs "$old" < "$b" 2>/dev/null | python3 "$here/scripts/doc_dump_normalize.py" > "$b.old" || true
    xargs "$new" < "$b" 2>/dev/null | python3 "$here/scripts/doc_dump_normalize.py" > "$b.new" || true
    if ! cmp -s "$b.old" "$b.new"; then
        diff "$b.old" "$b.new" | head -40
        status=1
    fi
done
echo "inputs: $(wc -l < "$work/list") ($n documents and their mutants)"
[ $status = 0 ] && echo "no difference"
exit $status
