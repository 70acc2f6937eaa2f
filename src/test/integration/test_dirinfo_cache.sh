#!/usr/bin/env bash
# A client started with a data directory that holds a generated directory (certificates, a full
# consensus, a descriptor store and a non-empty journal) loads it at start, folds the journal into
# the store with one rebuild, and logs that it has enough directory information; a second start
# reads the rebuilt store alone and gets there again.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
[[ -x $MOX_TEST_DIRDATA_BIN ]] || { echo "FAIL: $MOX_TEST_DIRDATA_BIN is missing" >&2; exit 1; }

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
daemon_test_begin dirinfo_cache out info.log

mkdir -m 700 "$tmp/data" "$tmp/home"
"$MOX_TEST_DIRDATA_BIN" "$tmp/data" 8 >"$tmp/authorities" || fail "the generator failed"
[[ -s $tmp/data/cached-descriptors.new ]] || fail "the generator wrote no journal"
journal_bytes=$(stat -c %s "$tmp/data/cached-descriptors.new")
store_bytes=$(stat -c %s "$tmp/data/cached-descriptors")
{
    echo "DataDirectory $tmp/data"
    echo "SocksPort 0"
    echo "UseMicrodescriptors 0"
    echo "Log notice stdout"
    echo "Log info file $tmp/info.log"
    cat "$tmp/authorities"
} >"$tmp/zovor"

# start_and_wait: runs the daemon until it logs the line, at most 30 seconds.
start_and_wait() {
    : >"$tmp/out"
    rm -f "$tmp/info.log"
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/home" "$MOX_BIN" -f "$tmp/zovor" >"$tmp/out" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 300); do
        grep -q "Bootstrapped 80%: Connecting to the Mox network" "$tmp/out" && return 0
        kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited early"
        sleep 0.1
    done
    fail "no enough-directory-information line within 30 seconds"
}

start_and_wait
stop_daemon
[[ $(grep -c "Bootstrapped 80%: Connecting to the Mox network" "$tmp/out") == 1 ]] ||
    fail "the line was not logged exactly once"
[[ $(grep -c "Rebuilding router descriptors cache" "$tmp/info.log") == 1 ]] ||
    fail "the journal was not folded in with exactly one rebuild"
[[ ! -s $tmp/data/cached-descriptors.new ]] || fail "the journal is not empty after the start"
[[ $(stat -c %s "$tmp/data/cached-descriptors") == $((journal_bytes + store_bytes)) ]] ||
    fail "the rebuilt store does not hold every descriptor"

# A second start: the store alone, no rebuild.
start_and_wait
stop_daemon
if grep -q "Rebuilding router descriptors cache" "$tmp/info.log"; then
    fail "a start with an empty journal rebuilt the store"
fi
echo "PASS"
