#!/usr/bin/env bash
# The address-policy options against the real daemon: well-formed SocksPolicy, DirPolicy,
# ExitPolicy, Reachable* and AuthDir* lines pass --verify-config, a malformed one is refused with
# its option's message, and a running daemon enforces SocksPolicy on its SOCKS port (a refused
# client is dropped at once and the refusal logged; an admitted one gets the SOCKS answer).
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 0; }

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
daemon_test_begin policy_options out curl.err daemon.log

mkdir -p "$tmp/home" "$tmp/data-home"
# mox ARGS...: the daemon with a private home; output in $tmp/out, exit code in $rc.
mox() {
    rc=0
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/data-home" "$MOX_BIN" "$@" >"$tmp/out" 2>&1 || rc=$?
}

# ---- Validation ----
cat >"$tmp/good.zovor" <<EOF
DataDirectory $tmp/data
SocksPolicy accept 127.0.0.1, accept [::1]
SocksPolicy reject *
DirPolicy reject 192.0.2.0/24:80
ExitPolicy accept *:80, accept *:443
ExitPolicy reject *:*
ReachableAddresses *:80,*:443
ReachableORAddresses accept *:9001
AuthDirReject 198.51.100.0/24
AuthDirInvalid 203.0.113.7
AuthDirBadExit [2001:db8::]/32
EOF
mox -f "$tmp/good.zovor" --verify-config
[[ $rc == 0 ]] || fail "well-formed policies were refused (exit $rc)"
grep -qF "Configuration was valid" "$tmp/out" || fail "no 'Configuration was valid'"

# verify_fails LINE MESSAGE: a file with LINE is refused with MESSAGE and exit code 1.
verify_fails() {
    printf 'DataDirectory %s/data\n%s\n' "$tmp" "$1" >"$tmp/bad.zovor"
    mox -f "$tmp/bad.zovor" --verify-config
    [[ $rc == 1 ]] || fail "'$1' was not refused (exit $rc)"
    grep -qF "Failed to parse/validate config: $2" "$tmp/out" || fail "'$1': no '$2'"
}
verify_fails "SocksPolicy allow 1.2.3.4" "Error in SocksPolicy entry."
verify_fails "DirPolicy reject 1.2.3.4/40" "Error in DirPolicy entry."
verify_fails "ExitPolicy accept *:99999" "Error in ExitPolicy entry."
verify_fails "ReachableDirAddresses */8" "Error in ReachableDirAddresses entry."
verify_fails "AuthDirBadExit [::1" "Error in AuthDirBadExit entry."

# ---- Enforcement on the SOCKS port ----

# start_daemon POLICY: a client with one SOCKS port on loopback and that SocksPolicy line.
start_daemon() {
    port=$(freeport) || fail "no free port found for the daemon"
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/data-home" \
        "$MOX_BIN" SocksPort "127.0.0.1:$port" DataDirectory "$tmp/daemon-data" \
        SocksPolicy "$1" >"$tmp/daemon.log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 150); do
        kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited early"
        grep -qF "Opening Socks listener on 127.0.0.1:$port" "$tmp/daemon.log" && return 0
        sleep 0.1
    done
    fail "the daemon never opened its SOCKS listener"
}

run_curl() {
    rc=0
    curl -sS --max-time 10 "$@" >/dev/null 2>"$tmp/curl.err" || rc=$?
}

start_daemon "reject 127.0.0.0/8"
run_curl --socks5-hostname "127.0.0.1:$port" http://example.invalid/
[[ $rc != 0 && $rc != 28 ]] || fail "a refused client was not dropped (curl exit $rc)"
for _ in $(seq 50); do
    grep -qF "Denying socks connection from untrusted address 127.0.0.1." "$tmp/daemon.log" &&
        break
    sleep 0.1
done
grep -qF "Denying socks connection from untrusted address 127.0.0.1." "$tmp/daemon.log" ||
    fail "the refusal was not logged"
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died"
stop_daemon

start_daemon "accept 127.0.0.1"
# A ".exit" name is refused by the client itself, so the answer comes without a circuit.
run_curl --socks5-hostname "127.0.0.1:$port" http://example.exit/
[[ $rc == 97 ]] || fail "an admitted client did not get the SOCKS answer (curl exit $rc)"
grep -qF "example.exit. (1)" "$tmp/curl.err" || fail "the admitted client's answer is not a general failure"
! grep -qF "Denying socks connection" "$tmp/daemon.log" || fail "an admitted client was denied"
stop_daemon
echo "PASS"
