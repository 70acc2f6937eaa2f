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

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_extor.XXXXXX")
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data-home"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$tmp/relay"
pid=""
cleanup() {
    if [[ -n $pid ]]; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$tmp/relay/log" "$tmp/relay.out" "$tmp"/proxy.*; do
        [[ -e $f ]] || continue
        echo "--- $f:" >&2
        tail -n 40 "$f" >&2 || true
    done
    exit 1
}
freeport() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() {
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" \
        2>/dev/null
}
wait_for() {
    for _ in $(seq 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
log_has() {
    grep -qF -- "$1" "$tmp/relay/log"
}
expect_log() {
    wait_for log_has "$1" || fail "the relay's log never said: $1"
}
# run_proxy NAME MODE [USERADDR TRANSPORT]: the stand-in must report success.
run_proxy() {
    local name=$1
    shift
    timeout 30 python3 "$proxy" "$ext_port" "$cookie" "$@" >"$tmp/proxy.$name" 2>&1 ||
        fail "the proxy stand-in ($name) failed: $(cat "$tmp/proxy.$name")"
}

or_port=$(freeport)
ext_port=$(freeport)
cookie="$tmp/relay/data/extended_orport_auth_cookie"
cat >"$tmp/relay/zovor" <<EOF
DataDirectory $tmp/relay/data
Nickname extorrelay
TestingMoxNetwork 1
DirAuthority auth orport=$or_port 127.0.0.1:1 0000000000000000000000000000000000000000
ORPort 127.0.0.1:$or_port
ExtORPort 127.0.0.1:$ext_port
ExitRelay 0
PublishServerDescriptor 0
SocksPort 0
SafeLogging 0
Log [net,or,general]debug [*]info file $tmp/relay/log
Log notice stdout
EOF
"$MOX_BIN" -f "$tmp/relay/zovor" >"$tmp/relay.out" 2>&1 &
pid=$!
wait_for listening "$ext_port" || fail "the Extended ORPort never listened"

[[ -f $cookie ]] || fail "no cookie file at $cookie"
[[ $(stat -c %s "$cookie") == 64 ]] || fail "the cookie file is not 64 bytes"
[[ $(stat -c %a "$cookie") == 600 ]] || fail "the cookie file is not private"

# A proxy with the right cookie hands in a client.
run_proxy ok ok "203.0.113.7:4711" "standin"
expect_log "Received USERADDR.We rewrite our address from"
expect_log "to '203.0.113.7:4711'."
expect_log "Extended ORPort client 203.0.113.7:4711 (transport standin) starts its link handshake."

# A bracketed IPv6 address.
run_proxy ipv6 ok "[2001:db8::5]:9" "second"
expect_log "Extended ORPort client [2001:db8::5]:9 (transport second) starts its link handshake."

# A wrong client hash.
run_proxy bad-hash bad-hash
expect_log "Incorrect client hash. Authentication failed."

# Link bytes before OKAY.
run_proxy early early
grep -qF "(transport standin) starts" "$tmp/relay/log" || fail "lost the first hand-over line"
[[ $(grep -cF "starts its link handshake." "$tmp/relay/log") == 2 ]] ||
    fail "a connection that sent link bytes before OKAY was handed over"

# The relay is still alive and serving.
run_proxy again ok "198.51.100.1:1" "standin"
expect_log "Extended ORPort client 198.51.100.1:1 (transport standin) starts its link handshake."
kill -0 "$pid" 2>/dev/null || fail "the relay died"
echo "PASS"
