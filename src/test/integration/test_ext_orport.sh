#!/usr/bin/env bash
# The Extended ORPort of a real relay, driven by the transport-proxy stand-in of the fixtures:
# the cookie file is written, a proxy that knows the cookie authenticates, names its client's
# address and transport and hands over the client's TLS link, which the relay's connection then
# carries with that address and transport; a wrong client hash is refused with 0 and the
# connection closed; link bytes in the same write as DONE, before the relay's OKAY, close the
# connection. The relay keeps serving after each refusal.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source directory}"
proxy="$MOX_SOURCE_DIR/src/test/fixtures/ext_or_proxy.py"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"

# run_proxy NAME MODE [USERADDR TRANSPORT]: the stand-in must report success.
run_proxy() {
    local name=$1
    shift
    timeout 30 python3 "$proxy" "$ext_port" "$cookie" "$@" >"$tmp/proxy.$name" 2>&1 ||
        fail "the proxy stand-in ($name) failed: $(cat "$tmp/proxy.$name")"
}

or_port=$(freeport)
ext_port=$(freeport)
auth_orport=$or_port
node_log="[net,or,general]debug [*]info"
cookie="$tmp/R/data/extended_orport_auth_cookie"
write_config R "$or_port" "ExtORPort 127.0.0.1:$ext_port"
start R
wait_for listening "$ext_port" || fail "the Extended ORPort never listened"

# The listener opens before the same configuration pass writes the cookie, so wait for the file
# too rather than look for it the moment the port answers.
wait_for test -f "$cookie" || fail "no cookie file at $cookie"
[[ $(stat -c %s "$cookie") == 64 ]] || fail "the cookie file is not 64 bytes"
[[ $(stat -c %a "$cookie") == 600 ]] || fail "the cookie file is not private"

# A proxy with the right cookie hands in a client.
run_proxy ok ok "203.0.113.7:4711" "standin"
expect_log R "Received USERADDR.We rewrite our address from"
expect_log R "to '203.0.113.7:4711'."
expect_log R "Extended ORPort client 203.0.113.7:4711 (transport standin) starts its link handshake."

# A bracketed IPv6 address.
run_proxy ipv6 ok "[2001:db8::5]:9" "second"
expect_log R "Extended ORPort client [2001:db8::5]:9 (transport second) starts its link handshake."

# A wrong client hash.
run_proxy bad-hash bad-hash
expect_log R "Incorrect client hash. Authentication failed."

# Link bytes before OKAY.
run_proxy early early
grep -qF "(transport standin) starts" "$tmp/R/log" || fail "lost the first hand-over line"
[[ $(grep -cF "starts its link handshake." "$tmp/R/log") == 2 ]] ||
    fail "a connection that sent link bytes before OKAY was handed over"

# The relay is still alive and serving.
run_proxy again ok "198.51.100.1:1" "standin"
expect_log R "Extended ORPort client 198.51.100.1:1 (transport standin) starts its link handshake."
kill -0 "${pids[R]}" 2>/dev/null || fail "the relay died"
no_errors R
echo "PASS"
