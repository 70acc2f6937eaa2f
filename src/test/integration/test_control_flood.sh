#!/usr/bin/env bash
# Control connections that never authenticate cannot make the daemon hold much memory: 500 of
# them each sending a line of 1,000,000 bytes without its end are all answered "500 Line too
# long." and closed, then 500 that each send 100,000 bytes and wait are held within one shared
# bound. The client's resident memory stays within a bound over its starting figure during and
# after, and a controller that authenticated is answered all along. The controllers are a
# python3 program of our own (control_flood.py).
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin control_flood daemon.log flood.out
daemon_private_home

connections=500
# Two sockets per connection in this test's processes, and room for the daemon's own.
if (( $(ulimit -n) < 2 * connections + 100 )); then
    ulimit -n $((2 * connections + 100)) 2>/dev/null ||
        { echo "SKIP: the descriptor limit is below $((2 * connections + 100))"; exit 0; }
fi
# Resident memory over the starting figure that the daemon may reach: the shared bound of
# unfinished commands is 4 MiB; the rest is margin for 500 connection records, their buffers,
# and the allocator's own keeping.
rss_margin_kib=$((48 * 1024))

data="$tmp/data"
conf="$tmp/zovor"
control=$(freeport)
sed -e "s/^SocksPort .*/SocksPort 127.0.0.1:$(freeport)/" \
    -e "s/^ControlPort .*/ControlPort 127.0.0.1:$control/" \
    "$MOX_SOURCE_DIR/examples/client.zovor" >"$conf"
cat >>"$conf" <<EOF
DataDirectory $data
DisableNetwork 1
EOF

# Under the address sanitizer freed blocks wait in a quarantine (256 MiB by default) before
# they are used again, which would count every byte ever received; a small one keeps resident
# memory a measure of what is held.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8"
"$MOX_BIN" -f "$conf" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
wait_for listening "$control" || fail "the control port never opened"
cookie_file="$data/control_auth_cookie"
wait_for test -s "$cookie_file" || fail "no cookie file was written"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status"; }
sleep 1
baseline=$(rss)
echo "resident memory at the start: $baseline KiB"

# flood BYTES HOLD: one run of control_flood.py; its figures in flood.out.
flood() {
    python3 "$here/control_flood.py" "$control" "$cookie_file" "$daemon_pid" "$connections" \
        "$1" "$2" >"$tmp/flood.out" || fail "the flood of $1 bytes ended with code $?: $(cat "$tmp/flood.out")"
    cat "$tmp/flood.out"
}
figure() { awk -v k="$1" '$1 == k { print $2 }' "$tmp/flood.out"; }
check_rss() {
    local what="$1" kib="$2"
    (( kib - baseline <= rss_margin_kib )) ||
        fail "resident memory $what was $kib KiB, more than $rss_margin_kib KiB over $baseline"
}

# ---- Lines far past what an unauthenticated command can need ----
flood 1000000 0
[[ $(figure closed) == "$connections" ]] || fail "not every connection was closed"
(( $(figure refused) > 0 )) || fail "no connection was answered \"500 Line too long.\""
(( $(figure answers) > 0 )) || fail "the authenticated controller got no answer"
check_rss "during the long lines" "$(figure rss_max)"

# ---- Lines each within its own bound, held open together ----
flood 100000 1
(( $(figure refused) > 0 )) || fail "the connections were held without a shared bound"
(( $(figure closed) < connections )) || fail "no connection was allowed to wait"
(( $(figure answers) > 0 )) || fail "the authenticated controller got no answer"
check_rss "while the lines waited" "$(figure rss_max)"

sleep 1
after=$(rss)
echo "resident memory after the connections closed: $after KiB"
check_rss "after the connections closed" "$after"
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon did not survive"
grep -q "waiting for authentication hold" "$tmp/daemon.log" ||
    fail "the shared bound was reached without a notice"
echo "PASS"
