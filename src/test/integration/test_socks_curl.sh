#!/usr/bin/env bash
# A SOCKS listener against real curl: every SOCKS dialect gets a well-formed refusal at once for
# what the client refuses by itself (private addresses, ".exit" names, rejected plaintext ports),
# with the exact SOCKS answer code, browsers speaking HTTP get the HTML page, and the
# SOCKS 5 username/password negotiation goes through. The listener is served by the SocksListener
# test program, which opens it from a port record on 127.0.0.1 with a port the system picks, and
# then by the mox daemon itself (when MOX_BIN is given), which opens it from its SocksPort; there a
# controller also watches what a TLS client and other strangers to SOCKS are reported as.
set -euo pipefail

: "${MOX_BUILD_DIR:?MOX_BUILD_DIR must name the build directory}"
server_bin="$MOX_BUILD_DIR/src/test/test_socks_listener"
[[ -x $server_bin ]] || { echo "FAIL: $server_bin is missing" >&2; exit 1; }
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 0; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_socks_curl.XXXXXX")
server_pid=""
daemon_pid=""
listener_pid=""
# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
cleanup() {
    if [[ -n $server_pid ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [[ -n $listener_pid ]]; then
        kill "$listener_pid" 2>/dev/null || true
        wait "$listener_pid" 2>/dev/null || true
    fi
    stop_daemon
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in curl.out curl.err server.log daemon.log events.out; do
        echo "--- $f:" >&2
        tail -n 40 "$tmp/$f" >&2 2>/dev/null || true
    done
    exit 1
}

MOX_SOCKS_SERVE_PORT_FILE="$tmp/port" MOX_SOCKS_SERVE_SECONDS=120 \
    "$server_bin" --gtest_filter=SocksListenerServe.Serve >"$tmp/server.out" 2>"$tmp/server.log" &
server_pid=$!

for _ in $(seq 100); do
    [[ -s $tmp/port ]] && break
    kill -0 "$server_pid" 2>/dev/null || fail "the listener program exited early"
    sleep 0.1
done
[[ -s $tmp/port ]] || fail "the listener never reported its port"
port=$(cat "$tmp/port")
[[ $port =~ ^[0-9]+$ && $port -gt 0 ]] || fail "bad port '$port'"
proxy="127.0.0.1:$port"

# run_curl ARGS...: curl with a hard time limit; its exit code lands in $rc.
run_curl() {
    rc=0
    curl -sS --max-time 10 "$@" >"$tmp/curl.out" 2>"$tmp/curl.err" || rc=$?
}

# expect_refusal WHAT ARGS...: curl must report a proxy failure (exit code 97, CURLE_PROXY):
# not a time-out (28), a reset (56) or an empty reply (52).
expect_refusal() {
    local what=$1
    shift
    run_curl "$@"
    [[ $rc == 97 ]] || fail "$what: curl exited with $rc, expected 97 (proxy refused)"
    grep -q "Can't complete SOCKS" "$tmp/curl.err" || fail "$what: no SOCKS refusal reported"
}

# A private address, a ".exit" name (AllowDotExit is off) and a name of the local network.
expect_refusal "SOCKS 4 with a private IP literal" --socks4 "$proxy" http://127.0.0.1:9/
grep -qF "(91)" "$tmp/curl.err" || fail "SOCKS 4 reply code is not 91"
expect_refusal "SOCKS 4a with a .exit name" --socks4a "$proxy" http://example.exit/
grep -qF "(91)" "$tmp/curl.err" || fail "SOCKS 4a reply code is not 91"
expect_refusal "SOCKS 5 with a private IP literal" --socks5 "$proxy" http://127.0.0.1:9/
grep -qF "(1)" "$tmp/curl.err" || fail "SOCKS 5 reply is not a general failure"
expect_refusal "SOCKS 5 with a .local name" --socks5-hostname "$proxy" http://printer.local/
grep -qF "printer.local. (1)" "$tmp/curl.err" || fail "SOCKS 5 host-name reply"
grep -qF "Rejecting SOCKS request for anonymous connection to private address" "$tmp/server.log" ||
    fail "the private-address refusal was not logged"

# Username/password: the server takes the sub-negotiation (and never logs the password) before
# it refuses the request itself.
before=$(grep -c "socks5: Accepted username/password without checking." "$tmp/server.log" || true)
expect_refusal "SOCKS 5 with a password" -x "socks5h://alice:Wonder7and@$proxy" http://example.exit/
grep -qF "example.exit. (1)" "$tmp/curl.err" || fail "SOCKS 5 with a password: reply"
after=$(grep -c "socks5: Accepted username/password without checking." "$tmp/server.log" || true)
[[ $after -eq $((before + 1)) ]] || fail "the username/password negotiation did not happen"
grep -q "socks5: accepted method 2 (username/password)" "$tmp/server.log" ||
    fail "the password method was not chosen"
! grep -q "Wonder7and" "$tmp/server.log" || fail "the password reached the log"

# A browser that takes the SOCKS port for an HTTP proxy gets the explanatory page.
run_curl -i -x "http://$proxy" http://example.invalid/
[[ $rc == 0 ]] || fail "HTTP through the SOCKS port: curl exited with $rc"
head -n1 "$tmp/curl.out" | grep -q "^HTTP/1.0 501 Mox is not an HTTP Proxy" || fail "HTTP status line"
grep -qF "<h1>Mox is not an HTTP Proxy</h1>" "$tmp/curl.out" || fail "HTML page body"

# Every client connection was closed by the server, not left hanging: the program still runs.
kill -0 "$server_pid" 2>/dev/null || fail "the listener program died"

# The real daemon opens its SocksPort from the configuration and answers on it in the same way.
if [[ -n ${MOX_BIN:-} ]]; then
    [[ -x $MOX_BIN ]] || fail "$MOX_BIN is missing"
    # A port nobody listens on; the daemon's own bind is the final judge.
    daemon_port=""
    for _ in $(seq 50); do
        candidate=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            daemon_port=$candidate
            break
        fi
    done
    [[ -n $daemon_port ]] || fail "no free port found for the daemon"
    control=$(freeport)
    mkdir -p "$tmp/home" "$tmp/data-home"
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/data-home" \
        "$MOX_BIN" SocksPort "127.0.0.1:$daemon_port" DataDirectory "$tmp/daemon-data" \
        RejectPlaintextPorts 23 ControlPort "127.0.0.1:$control" CookieAuthentication 1 \
        >"$tmp/daemon.log" 2>&1 &
    daemon_pid=$!

    listening=no
    for _ in $(seq 150); do
        kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited early"
        if (exec 3<>"/dev/tcp/127.0.0.1/$daemon_port") 2>/dev/null; then
            listening=yes
            break
        fi
        sleep 0.1
    done
    [[ $listening == yes ]] || fail "the daemon never listened on 127.0.0.1:$daemon_port"
    grep -qF "Opening Socks listener on 127.0.0.1:$daemon_port" "$tmp/daemon.log" ||
        fail "the daemon did not report its SOCKS listener"

    daemon_proxy="127.0.0.1:$daemon_port"
    expect_refusal "the daemon, SOCKS 5 with a .exit name" --socks5-hostname "$daemon_proxy" \
        http://example.exit/
    grep -qF "example.exit. (1)" "$tmp/curl.err" || fail "the daemon's SOCKS 5 reply"
    expect_refusal "the daemon, SOCKS 4a with a .exit name" --socks4a "$daemon_proxy" \
        http://example.exit/
    grep -qF "(91)" "$tmp/curl.err" || fail "the daemon's SOCKS 4a reply code is not 91"
    # A port listed in RejectPlaintextPorts is refused as not allowed (SOCKS 5 code 2).
    expect_refusal "the daemon, a rejected plaintext port" --socks5-hostname "$daemon_proxy" \
        http://example.invalid:23/
    grep -qF "(2)" "$tmp/curl.err" || fail "the daemon's answer for port 23 is not code 2"
    grep -qF "Application request to port 23: this port is commonly used for unencrypted" \
        "$tmp/daemon.log" || fail "the daemon did not warn about port 23"
    grep -qF "Internet reading! Closing." "$tmp/daemon.log" ||
        fail "the warning about port 23 does not say the stream closes"

    # What is no SOCKS at all reaches a controller as SOCKS_UNKNOWN_PROTOCOL with the first 8
    # bytes in one quoted value, each byte escaped: a TLS hello holds NULs, and quotes and
    # backslashes must not end the value early.
    cookie_file="$tmp/daemon-data/control_auth_cookie"
    wait_for test -s "$cookie_file" || fail "the daemon wrote no control cookie"
    events="$tmp/events.out"
    timeout 90 python3 "$(dirname "${BASH_SOURCE[0]}")/control_session.py" "$control" \
        "$cookie_file" "SETEVENTS STATUS_CLIENT" "@touch $tmp/listening" "@timeout 60" \
        "@listen $tmp/probes_done" >"$events" 2>&1 &
    listener_pid=$!
    wait_for test -e "$tmp/listening" || fail "the controller never subscribed"
    grep -qx "250 OK" "$events" || fail "SETEVENTS STATUS_CLIENT was refused: $(cat "$events")"
    # unknown_protocol_seen N: the Nth SOCKS_UNKNOWN_PROTOCOL line has arrived (30 s at most).
    unknown_protocol_seen() {
        for _ in $(seq 300); do
            [[ $(grep -c "SOCKS_UNKNOWN_PROTOCOL" "$events" || true) -ge $1 ]] && return 0
            sleep 0.1
        done
        fail "no SOCKS_UNKNOWN_PROTOCOL event number $1: $(cat "$events")"
    }
    prefix="650 STATUS_CLIENT WARN SOCKS_UNKNOWN_PROTOCOL DATA="
    # The bytes sent (printf escapes), and the value the event must carry.
    probes=(
        '\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03'
        '"\\\x00\n\tA\x7f\xe9z!'
        '\x01\x00\x22'
    )
    expected=(
        '"\026\003\001\002\000\001\000\001"'
        '"\"\\\000\n\tA\177\351"'
        '"\001\000\""'
    )
    for i in "${!probes[@]}"; do
        # shellcheck disable=SC2059
        printf "${probes[$i]}" | timeout 10 socat -t 2 - "TCP:127.0.0.1:$daemon_port" \
            >/dev/null 2>&1 || true
        unknown_protocol_seen $((i + 1))
        got=$(grep "SOCKS_UNKNOWN_PROTOCOL" "$events" | sed -n "$((i + 1))p")
        [[ $got == "$prefix${expected[$i]}" ]] ||
            fail "probe $((i + 1)): the event is '$got', expected '$prefix${expected[$i]}'"
    done
    # A real TLS client: one quoted value of escaped bytes, beginning with the record header.
    timeout 10 openssl s_client -connect "127.0.0.1:$daemon_port" </dev/null >/dev/null 2>&1 ||
        true
    unknown_protocol_seen 4
    got=$(grep "SOCKS_UNKNOWN_PROTOCOL" "$events" | sed -n 4p)
    tls_value='"\\026\\003\\001([^"\\]|\\[0-7]{3}|\\[nrt"\\'"'"'])*"'
    [[ $got =~ ^"$prefix"$tls_value$ ]] ||
        fail "openssl s_client: the event is '$got'"
    touch "$tmp/probes_done"
    wait "$listener_pid" || fail "the controller session failed: $(cat "$events")"
    listener_pid=""

    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died"
    stop_daemon
fi
echo "PASS"
