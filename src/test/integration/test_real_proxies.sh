#!/usr/bin/env bash
# Outgoing OR connections through real proxies from Debian's archive, each started here on
# loopback: tinyproxy for HTTP CONNECT (with and without basic authentication), dante for SOCKS 4
# and for SOCKS 5 with username and password, and microsocks for SOCKS 5. Every proxy must bring
# the handshake to the proxied-connected state with the relay's first bytes left in the input
# buffer, and every refusal must give its warning. The handshakes are driven by the
# OutgoingTest.HandshakesThroughRealProxies case of the test_proxy_client program;
# scripts/setup-deps.sh installs the proxies.
set -euo pipefail

: "${MOX_BUILD_DIR:?MOX_BUILD_DIR must name the build directory}"
client_bin="$MOX_BUILD_DIR/src/test/test_proxy_client"
[[ -x $client_bin ]] || { echo "FAIL: $client_bin is missing" >&2; exit 1; }
for prog in tinyproxy danted microsocks python3; do
    command -v "$prog" >/dev/null || [[ -x /usr/sbin/$prog ]] || {
        echo "SKIP: $prog is not installed (scripts/setup-deps.sh installs it)"
        exit 0
    }
done
danted_bin=$(command -v danted || echo /usr/sbin/danted)
if [[ $(id -u) != 0 ]]; then
    echo "SKIP: dante needs root to check passwords and change users"
    exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_proxies.XXXXXX")
chmod 755 "$tmp"
pids=()
# A system account of this run only: dante checks SOCKS 5 passwords against the system's.
proxy_user="moxpx$$"
proxy_pass="pw-$RANDOM-$$"
user_added=no
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    [[ $user_added == yes ]] && userdel "$proxy_user" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$tmp"/*.log; do
        echo "--- $(basename "$f"):" >&2
        tail -n 30 "$f" >&2 || true
    done
    exit 1
}

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_listening() {
    local port=$1 what=$2
    for _ in $(seq 100); do
        listening "$port" && return 0
        sleep 0.1
    done
    fail "$what never listened on $port"
}

# The "relay": answers every connection at once with its greeting and keeps it open a while.
greeting="MOX-RELAY-FIRST-BYTES"
target=$(freeport)
closed=$(freeport)
python3 - "$target" "$greeting" >"$tmp/target.log" 2>&1 <<'EOF' &
import socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(32)
def serve(c):
    c.sendall(sys.argv[2].encode())
    time.sleep(5)
    c.close()
deadline = time.time() + 240
s.settimeout(1)
while time.time() < deadline:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
pids+=($!)
wait_listening "$target" "the target"

# tinyproxy: plain, with basic authentication, and one that allows CONNECT only to port 1.
start_tinyproxy() {
    local name=$1 port=$2
    shift 2
    {
        echo "Port $port"
        echo "Listen 127.0.0.1"
        echo "Allow 127.0.0.1"
        echo "Timeout 30"
        echo "MaxClients 20"
        echo "User nobody"
        echo "Group nogroup"
        echo "LogLevel Info"
        echo "LogFile \"$tmp/$name.log\""
        printf '%s\n' "$@"
    } >"$tmp/$name.conf"
    touch "$tmp/$name.log"
    chown nobody "$tmp/$name.log"
    tinyproxy -d -c "$tmp/$name.conf" >>"$tmp/$name.stdout.log" 2>&1 &
    pids+=($!)
    wait_listening "$port" "$name"
}
http_plain=$(freeport)
http_auth=$(freeport)
http_strict=$(freeport)
start_tinyproxy tinyproxy-plain "$http_plain"
start_tinyproxy tinyproxy-auth "$http_auth" "BasicAuth mox s3cret"
start_tinyproxy tinyproxy-strict "$http_strict" "ConnectPort 1"

# dante: SOCKS 4 without authentication, SOCKS 5 with username and password.
useradd --system --no-create-home --shell /usr/sbin/nologin "$proxy_user" ||
    fail "could not add the proxy's test account"
user_added=yes
echo "$proxy_user:$proxy_pass" | chpasswd || fail "could not set the test account's password"
start_dante() {
    local name=$1 port=$2 method=$3
    cat >"$tmp/$name.conf" <<EOF
logoutput: $tmp/$name.log
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: $method
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.1/32 port = $target
    command: connect
    protocol: tcp
}
socks block {
    from: 0.0.0.0/0 to: 0.0.0.0/0
    log: connect error
}
EOF
    "$danted_bin" -f "$tmp/$name.conf" -N 1 -p "$tmp/$name.pid" >>"$tmp/$name.stdout.log" 2>&1 &
    pids+=($!)
    wait_listening "$port" "$name"
}
socks4=$(freeport)
socks5_dante=$(freeport)
start_dante dante-socks4 "$socks4" none
start_dante dante-socks5 "$socks5_dante" username

# microsocks: SOCKS 5, open and with a password.
socks5_micro=$(freeport)
socks5_micro_auth=$(freeport)
microsocks -i 127.0.0.1 -p "$socks5_micro" >"$tmp/microsocks.log" 2>&1 &
pids+=($!)
microsocks -i 127.0.0.1 -p "$socks5_micro_auth" -u mox -P s3cret >"$tmp/microsocks-auth.log" 2>&1 &
pids+=($!)
wait_listening "$socks5_micro" "microsocks"
wait_listening "$socks5_micro_auth" "microsocks with a password"

cases=$(
    cat <<EOF
tinyproxy CONNECT|http|$http_plain|||$target|ok
tinyproxy CONNECT with basic authentication|http|$http_auth|mox|s3cret|$target|ok
tinyproxy CONNECT with a wrong password|http|$http_auth|mox|wrong|$target|The https proxy sent back an unexpected status code 40
tinyproxy CONNECT without credentials|http|$http_auth|||$target|The https proxy sent back an unexpected status code 40
tinyproxy CONNECT to a forbidden port|http|$http_strict|||$target|The https proxy refused to allow connection to 127.0.0.1 (status code 403, "Access violation"). Closing.
dante SOCKS 4|socks4|$socks4|||$target|ok
dante SOCKS 4 to a blocked port|socks4|$socks4|||$closed|Proxy Client: unable to connect to 127.0.0.1:$closed ("server rejected connection")
dante SOCKS 5 with username and password|socks5|$socks5_dante|$proxy_user|$proxy_pass|$target|ok
dante SOCKS 5 with a wrong password|socks5|$socks5_dante|$proxy_user|wrong|$target|Proxy Client: unable to connect to 127.0.0.1:$target ("authentication failed")
dante SOCKS 5 without credentials|socks5|$socks5_dante|||$target|Proxy Client: unable to connect to 127.0.0.1:$target ("server doesn
dante SOCKS 5 to a blocked port|socks5|$socks5_dante|$proxy_user|$proxy_pass|$closed|Proxy Client: unable to connect to 127.0.0.1:$closed ("connection not allowed by ruleset")
microsocks SOCKS 5|socks5|$socks5_micro|||$target|ok
microsocks SOCKS 5 to a closed port|socks5|$socks5_micro|||$closed|Proxy Client: unable to connect to 127.0.0.1:$closed ("Connection refused")
microsocks SOCKS 5 with username and password|socks5|$socks5_micro_auth|mox|s3cret|$target|ok
microsocks SOCKS 5 with a wrong password|socks5|$socks5_micro_auth|mox|wrong|$target|Proxy Client: unable to connect to 127.0.0.1:$target ("authentication failed")
EOF
)

rc=0
MOX_REAL_PROXY_CASES="$cases" MOX_REAL_PROXY_GREETING="$greeting" \
    timeout 120 "$client_bin" --gtest_filter=OutgoingTest.HandshakesThroughRealProxies \
    >"$tmp/client.log" 2>&1 || rc=$?
grep -q '\[  PASSED  \] 1 test' "$tmp/client.log" || {
    cat "$tmp/client.log" >&2
    fail "the handshakes through the real proxies failed (exit code $rc)"
}
echo "test_real_proxies: all checks passed"
