#!/usr/bin/env bash
# The directory client on loopback: a relay whose only authority is "nc -l" sends it the exact
# request bytes of its first fetch; then, against a small python server that answers each
# connection in turn with a deflated, a gzipped, a mislabelled, a truncated and a 503 answer,
# the daemon keeps running, logs each outcome and fetches again by its download schedule.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
command -v nc >/dev/null || { echo "FAIL: nc is missing" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_dir_client.XXXXXX")
daemon_pid=""
server_pid=""
# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
cleanup() {
    stop_daemon
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
    [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in out info.log capture server.log; do
        echo "--- $f:" >&2
        tail -n 30 "$tmp/$f" >&2 2>/dev/null || true
    done
    exit 1
}

ident=8E8B02E8028655585E51025B6D088E56F5387025
fpr=6A609F4CDED969B20962123E2FCA6536FD4792F3

# start_relay DIRPORT: a relay (so it may use DirPorts) whose only authority listens there.
start_relay() {
    local dirport=$1
    mkdir -p -m 700 "$tmp/data" "$tmp/home"
    {
        echo "DataDirectory $tmp/data"
        echo "SocksPort 0"
        echo "ORPort 127.0.0.1:$(freeport)"
        echo "AssumeReachable 1"
        echo "PublishServerDescriptor 0"
        echo "ExitRelay 0"
        echo "Log notice stdout"
        echo "Log info file $tmp/info.log"
        echo "DirAuthority auth0 orport=$(freeport) v3ident=$ident 127.0.0.1:$dirport $fpr"
    } >"$tmp/zovor"
    : >"$tmp/out"
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/home" "$MOX_BIN" -f "$tmp/zovor" >"$tmp/out" 2>&1 &
    daemon_pid=$!
}

# 1. The exact bytes of the first request.
port=$(freeport)
timeout 30 nc -l 127.0.0.1 "$port" >"$tmp/capture" </dev/null &
server_pid=$!
wait_for port_listens "$port" || fail "nc never listened on $port"
start_relay "$port"
for _ in $(seq 300); do
    [[ -s $tmp/capture ]] && grep -q $'\r\n\r\n' "$tmp/capture" && break
    kill -0 "$daemon_pid" 2>/dev/null || fail "the relay exited early"
    sleep 0.1
done
consensus=$(printf 'GET /mox/status-vote/current/consensus/8E8B02.z HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port")
certs=$(printf 'GET /mox/keys/fp/%s.z HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$ident" "$port")
authdesc=$(printf 'GET /mox/server/authority.z HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port")
got=$(cat "$tmp/capture")
[[ $got == "$consensus" || $got == "$certs" || $got == "$authdesc" ]] || fail "unexpected request bytes: $(xxd "$tmp/capture" | head)"
stop_daemon
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -rf "$tmp/data" "$tmp/info.log"

# 2. Odd answers, one per connection, in turn.
port=$(freeport)
python3 - "$port" >"$tmp/server.log" 2>&1 <<'PY' &
import gzip, socket, sys, zlib
doc = b"network-status-version 3\nvote-status consensus\n" * 4
answers = [
    b"HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + zlib.compress(doc),
    b"HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzip.compress(doc),
    b"HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + gzip.compress(doc),
    b"HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + zlib.compress(doc)[:20],
    b"HTTP/1.0 503 Directory busy, try again later\r\n\r\n",
]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
s.settimeout(120)
for i in range(40):
    c, _ = s.accept()
    c.settimeout(10)
    req = b""
    while b"\r\n\r\n" not in req:
        chunk = c.recv(4096)
        if not chunk:
            break
        req += chunk
    print("request", i, req.split(b"\r\n")[0].decode(), flush=True)
    c.sendall(answers[i % len(answers)])
    c.close()
PY
server_pid=$!
wait_for port_listens "$port" || fail "the answering server never listened on $port"
start_relay "$port"
for _ in $(seq 600); do
    kill -0 "$daemon_pid" 2>/dev/null || fail "the relay exited on an odd answer"
    [[ $(grep -c '^request' "$tmp/server.log" || true) -ge 5 ]] && break
    sleep 0.1
done
[[ $(grep -c '^request' "$tmp/server.log" || true) -ge 5 ]] || fail "the relay did not fetch again after failures"
sleep 0.5
kill -0 "$daemon_pid" 2>/dev/null || fail "the relay exited"
grep -q "was labeled as deflated, but it seems to be gzipped.  Trying both." "$tmp/info.log" ||
    fail "the mislabelled body was not tried both ways"
grep -q "Received http status code 503" "$tmp/info.log" || fail "the 503 answer was not seen"
echo "ok"
