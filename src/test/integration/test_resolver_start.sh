#!/usr/bin/env bash
# A relay whose exit resolver cannot be set up at start: with ServerDNSAllowBrokenConfig off it
# says why and exits with code 1; with the option on (its default) it warns and runs.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
daemon_test_begin resolver_start relay.log
daemon_private_home

# write_config ALLOW: a relay configuration whose resolver file does not exist.
write_config() {
    local orport
    orport=$(freeport)
    mkdir -m 700 "$tmp/data$1"
    cat >"$tmp/zovor$1" <<EOF
DataDirectory $tmp/data$1
ORPort 127.0.0.1:$orport
SocksPort 0
Address 127.0.0.1
AssumeReachable 1
PublishServerDescriptor 0
ServerDNSResolvConfFile $tmp/no-such-dir/resolv.conf
ServerDNSAllowBrokenConfig $1
Log notice stdout
EOF
    echo "$orport"
}

# Refused: the error line, then the exit code of a failed start.
write_config 0 >/dev/null
rc=0
timeout 120 "$MOX_BIN" -f "$tmp/zovor0" >"$tmp/relay.log" 2>&1 || rc=$?
[[ $rc == 1 ]] || fail "the start with a broken resolver exited with $rc, expected 1"
grep -qF "[err] Error initializing dns subsystem; exiting.  To retry instead, set the ServerDNSAllowBrokenResolvConf option." \
    "$tmp/relay.log" || fail "no resolver error line"
grep -qF "Bootstrapped 0%" "$tmp/relay.log" && fail "the refused start went on to bootstrap"

# Allowed: the warning, and the relay runs and listens until it is stopped.
orport=$(write_config 1)
"$MOX_BIN" -f "$tmp/zovor1" >"$tmp/relay.log" 2>&1 &
daemon_pid=$!
wait_for port_listens "$orport" || fail "the relay with a broken resolver did not listen"
wait_for grep -qF "Bootstrapped 0%" "$tmp/relay.log" || fail "the relay did not reach its loop"
grep -qF "[warn] Couldn't set up any working nameservers. Network not up yet?  Will try again soon." \
    "$tmp/relay.log" || fail "no resolver warning"
kill -0 "$daemon_pid" 2>/dev/null || fail "the relay died"
kill -TERM "$daemon_pid"
rc=0
wait "$daemon_pid" 2>/dev/null || rc=$?
daemon_pid=""
[[ $rc == 0 ]] || fail "the relay exited with $rc after TERM"

echo "test_resolver_start: all checks passed"
