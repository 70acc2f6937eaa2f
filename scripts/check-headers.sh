#!/usr/bin/env bash
# Every header under src/ compiles on its own (a header includes what it uses), and all of them
# compile together in one unit (no name is defined by two headers). Headers are found when the
# check runs, so a new folder is covered without touching this script or the build.
#
#   scripts/check-headers.sh COMPILER [FLAGS...]
#
# FLAGS are the compiler's flags (language standard, warnings, include folders, definitions).
# A header with private sections (#ifdef X_PRIVATE) is also compiled alone with them opened, as a
# test that opens them includes it; the unit of all headers is compiled once closed and once with
# every private section open. Syntax only: nothing is generated. MOX_HEADER_JOBS bounds the
# compilers run at once (default 4).
set -euo pipefail
(($# >= 1)) || { echo "usage: $0 COMPILER [FLAGS...]" >&2; exit 2; }
cxx=$1
shift
flags=("$@")
cd "$(dirname "$0")/.."
jobs=${MOX_HEADER_JOBS:-4}
work=$(mktemp -d "${TMPDIR:-/tmp}/mox-headers.XXXXXX")
trap 'rm -rf "$work"' EXIT

mapfile -t headers < <(find src -name '*.h' -type f | LC_ALL=C sort)
((${#headers[@]} > 0)) || { echo "check-headers: no headers under src/" >&2; exit 1; }

# private_macros FILE...: the X_PRIVATE names the files test, one a line.
private_macros() {
    grep -hoE '^#[[:space:]]*(ifdef|ifndef|if|elif)[[:space:]].*\b[A-Z0-9_]+_PRIVATE\b' "$@" |
        grep -oE '\b[A-Z0-9_]+_PRIVATE\b' | LC_ALL=C sort -u || true
}

# compile NAME: compiles the unit $work/NAME.cpp; on failure keeps the compiler's output in
# $work/NAME.err.
compile() {
    "$cxx" "${flags[@]}" -fsyntax-only -x c++ "$work/$1.cpp" >"$work/$1.out" 2>&1 ||
        mv "$work/$1.out" "$work/$1.err"
}
flags_text=$(printf '%q ' "${flags[@]}")
export -f compile
export cxx work flags_text

# Includes name headers from src/, as the sources do.
units=()
i=0
for h in "${headers[@]}"; do
    rel=${h#src/}
    printf '#include "%s"\n' "$rel" >"$work/alone$i.cpp"
    echo "$h" >"$work/alone$i.name"
    units+=("alone$i")
    mapfile -t privs < <(private_macros "$h")
    if ((${#privs[@]} > 0)); then
        {
            printf '#define %s\n' "${privs[@]}"
            printf '#include "%s"\n' "$rel"
        } >"$work/private$i.cpp"
        echo "$h (private sections open: ${privs[*]})" >"$work/private$i.name"
        units+=("private$i")
    fi
    i=$((i + 1))
done
printf '#include "%s"\n' "${headers[@]#src/}" >"$work/together.cpp"
echo "all ${#headers[@]} headers in one unit" >"$work/together.name"
mapfile -t privs < <(private_macros "${headers[@]}")
{
    printf '#define %s\n' "${privs[@]}"
    cat "$work/together.cpp"
} >"$work/together_private.cpp"
echo "all ${#headers[@]} headers in one unit, every private section open" \
    >"$work/together_private.name"
units+=(together together_private)

printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -I{} bash -c 'eval "flags=($flags_text)"; compile "$1"' _ {}

failed=0
for u in "${units[@]}"; do
    [[ -e $work/$u.err ]] || continue
    failed=$((failed + 1))
    echo "check-headers: $(cat "$work/$u.name") does not compile:"
    grep -E 'error|note: previous' "$work/$u.err" | head -n 10
    echo
done
if ((failed > 0)); then
    echo "check-headers: $failed of ${#units[@]} units failed" >&2
    exit 1
fi
echo "check-headers: ${#headers[@]} headers stand alone and together (${#units[@]} units)"
