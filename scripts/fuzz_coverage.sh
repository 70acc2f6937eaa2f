#!/usr/bin/env bash
# Prints the coverage each libFuzzer target reaches: its committed corpus alone (the cov: and ft:
# figures libFuzzer reports once the corpus is loaded), then after a short run from a copy of it
# with the target's dictionary. cov counts the code edges reached, ft the features (edges with
# hit counts and comparisons) that guide the fuzzer.
#   scripts/fuzz_coverage.sh [TARGET...] [--seconds S] [-j N] [--build DIR]
# No TARGET: every target. Defaults: 10 seconds, 4 at once, the fuzz preset's build directory
# (built first). Nothing is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=10
jobs=4
build=
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
    esac
done
[ -z "$build" ] || build=$(cd "$build" && pwd)
if [ -z "$build" ]; then
    build=$root/build/fuzz
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs" >/dev/null
fi
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$root"/fuzz/fuzz_*.cpp; do
        n=$(basename "$f" .cpp)
        targets+=("${n#fuzz_}")
    done
fi
work=$(mktemp -d /tmp/mox-fuzz-cov.XXXXXX)
trap 'rm -rf "$work"' EXIT

figures() { # the cov and ft of the last status line of a log
    local last
    last=$(grep -aE '^#[0-9]+[[:space:]]+(INITED|DONE|NEW|REDUCE|pulse)' "$1" | tail -1 || true)
    printf '%s %s' "$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")" \
        "$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")"
}

measure() {
    local t=$1 dir=$work/$1
    mkdir -p "$dir/corpus"
    cp -r "$root/fuzz/corpus/$t/." "$dir/corpus/" 2>/dev/null || true
    local dict=()
    [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/fuzz_$t" -runs=0 \
        "$root/fuzz/corpus/$t" >"$dir/seed.log" 2>&1) || true
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/fuzz_$t" -max_total_time="$seconds" \
        -timeout=30 -artifact_prefix="$dir/" "${dict[@]}" "$dir/corpus" >"$dir/run.log" 2>&1) || true
    read -r c0 f0 <<<"$(figures "$dir/seed.log")"
    read -r c1 f1 <<<"$(figures "$dir/run.log")"
    printf '%-22s %6s %8s %8s %8s %8s\n' "$t" "$(ls "$root/fuzz/corpus/$t" | wc -l)" \
        "${c0:--}" "${f0:--}" "${c1:--}" "${f1:--}" >"$dir/line"
}
export -f measure figures
export work root build seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'measure {}'
printf '%-22s %6s %8s %8s %8s %8s\n' target seeds "cov" "ft" "cov+${seconds}s" "ft+${seconds}s"
for t in "${targets[@]}"; do
    cat "$work/$t/line"
done
