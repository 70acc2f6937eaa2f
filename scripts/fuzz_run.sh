#!/usr/bin/env bash
# Runs libFuzzer targets for a while, several at once, and reports every crash, leak, timeout,
# memory blow-up or sanitizer report. Each target starts from a copy of its committed corpus (the
# committed one is left as it is) with its keyword dictionary when it has one; its log and the
# inputs that failed are kept under the output directory.
#   scripts/fuzz_run.sh TARGET... [--minutes M] [-j N] [--build DIR] [--out DIR]
# TARGET is a target's short name (relay_cell) or "all". Defaults: 1 minute, 4 at once, the fuzz
# preset's build directory (built first when it has no targets yet), a new /tmp/mox-fuzz-run.*
# output directory. Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=1
jobs=4
build=
out=
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || { sed -n '2,9p' "$0"; exit 2; }
[ -z "$build" ] || build=$(cd "$build" && pwd)
if [ -z "$build" ]; then
    build=$root/build/fuzz
    if [ ! -x "$build/fuzz/fuzz_buffers" ]; then
        cmake --preset fuzz >/dev/null
        cmake --build --preset fuzz -j "$jobs"
    fi
fi
if [ "${targets[0]}" = all ]; then
    targets=()
    for f in "$root"/fuzz/fuzz_*.cpp; do
        n=$(basename "$f" .cpp)
        targets+=("${n#fuzz_}")
    done
fi
for t in "${targets[@]}"; do
    [ -x "$build/fuzz/fuzz_$t" ] || { echo "no fuzz target $build/fuzz/fuzz_$t" >&2; exit 2; }
done
out=${out:-$(mktemp -d /tmp/mox-fuzz-run.XXXXXX)}
mkdir -p "$out"
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')

# One target: its run, then its work corpus goes (the log and the failing inputs stay).
run_one() {
    local t=$1 dir=$out/$1
    mkdir -p "$dir/artifacts" "$dir/corpus"
    cp -r "$root/fuzz/corpus/$t/." "$dir/corpus/" 2>/dev/null || true
    local dict=()
    [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
    local rc=0
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "${dict[@]}" "$dir/corpus" \
        >"$dir/log" 2>&1) || rc=$?
    echo "$rc" >"$dir/rc"
    rm -rf "$dir/corpus"
}
export -f run_one
export out root build seconds

echo "fuzzing ${#targets[@]} targets for $minutes min, $jobs at once; output in $out"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
printf '%-22s %8s %8s %12s  %s\n' target cov ft execs result
for t in "${targets[@]}"; do
    dir=$out/$t
    log=$dir/log
    rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
    last=$(grep -aE '^#[0-9]+' "$log" | tail -1 || true)
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
    execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -1)
    report=$(grep -aE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|deadly signal|ALARM: working on the last Unit|out-of-memory' "$log" | head -1 || true)
    artifacts=$(ls "$dir/artifacts" 2>/dev/null | wc -l)
    if [ "$rc" != 0 ] || [ -n "$report" ] || [ "$artifacts" != 0 ]; then
        result="FAILED (exit $rc) ${report:-see log}; $artifacts inputs in $dir/artifacts"
        failed=1
    else
        result=ok
    fi
    printf '%-22s %8s %8s %12s  %s\n' "$t" "${cov:--}" "${ft:--}" "${execs:--}" "$result"
done
echo "logs and failing inputs: $out"
exit $failed
