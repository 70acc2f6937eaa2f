#!/usr/bin/env bash
# A client that a controller turns into a relay (SETCONF ORPort) starts its relay bookkeeping as
# after a change of address: its descriptor is marked for a new publication for that reason,
# and the process keeps running. The network stays off, so nothing leaves loopback.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin relay_by_setconf ctl.out info.log daemon.log
daemon_private_home

control=$(freeport)
cat >"$tmp/zovor" <<EOF
SocksPort 127.0.0.1:$(freeport)
ControlPort 127.0.0.1:$control
CookieAuthentication 1
DataDirectory $tmp/data
DisableNetwork 1
Log notice stdout
Log info file $tmp/info.log
EOF
"$MOX_BIN" -f "$tmp/zovor" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
wait_for listening "$control" || fail "the control port never opened"
wait_for test -s "$tmp/data/control_auth_cookie" || fail "no cookie file was written"
cookie=$(od -An -tx1 -v "$tmp/data/control_auth_cookie" | tr -d ' \n')

ctl "AUTHENTICATE $cookie" "SETCONF ORPort=127.0.0.1:$(freeport) Address=127.0.0.1" "QUIT"
reply_has "250 OK"
[[ $(grep -c "^250 OK" "$tmp/ctl.out") == 2 ]] || fail "SETCONF ORPort was refused"
wait_for grep -qF "Worker-related options changed. Rotating workers." "$tmp/info.log" ||
    fail "becoming a relay did not start the workers"
grep -qF "Decided to publish new relay descriptor: IP address changed" "$tmp/info.log" ||
    fail "becoming a relay did not count as a change of address"
ctl "AUTHENTICATE $cookie" "GETINFO fingerprint" "QUIT"
reply_has "250-fingerprint="
kill -0 "$daemon_pid" || fail "the daemon ended after becoming a relay"
stop_daemon

echo "test_relay_by_setconf: all checks passed"
