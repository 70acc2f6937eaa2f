#!/usr/bin/env bash
# The private network of scripts/network.sh in a short form: three authorities, three relays
# of which two are exits, a bridge behind the stand-in transport and two clients, on loopback.
# The network bootstraps through its own consensus; then real programs use it: curl through
# both clients' SOCKS ports, dig against the DNS port, openssl s_client against a relay's
# ORPort and a controller asking the bootstrap phase. Stopping it leaves no process behind.
set -euo pipefail
: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_AUTHORITY_KEYS_BIN:?MOX_AUTHORITY_KEYS_BIN must name mox-authority-keys}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
for tool in python3 curl dig openssl /usr/sbin/dnsmasq; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_network.XXXXXX")
net=$tmp/net
script=$MOX_SOURCE_DIR/scripts/network.sh
cleanup() {
    [[ -f $net/pids ]] && bash "$script" stop "$net" >/dev/null 2>&1 || true
    [[ -n ${MOX_KEEP_TMP:-} ]] || rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$net"/*/log; do
        [[ -e $f ]] || continue
        echo "--- $f:" >&2
        tail -n 15 "$f" >&2
    done
    exit 1
}

export MOX_BIN MOX_AUTHORITY_KEYS_BIN
export MOX_NET_TIMEOUT=200
bash "$script" start "$net" --relays 3 >"$tmp/start.out" 2>&1 ||
    { cat "$tmp/start.out" >&2; fail "the network did not start"; }
cat "$tmp/start.out"
endpoint() {
    awk -v k="$1" '$1 == k {print $2}' "$net/endpoints"
}
socks=$(endpoint SOCKS)
dns=$(endpoint DNS)
bridge_socks=$(endpoint BRIDGE-CLIENT-SOCKS)
web=$(endpoint WEB)
dir=$(endpoint DIR)
for v in socks dns bridge_socks web dir; do
    [[ -n ${!v} ]] || fail "start printed no $v line"
done
grep -q "^client: 100%" "$tmp/start.out" || fail "no bootstrap progress line reached 100 %"

# A page by name through three hops: the exit asks the local name server for web.mox.test.
fetch() {
    curl --silent --show-error --max-time 30 --retry 4 --retry-delay 2 --retry-all-errors \
        --socks5-hostname "$1" "$web"
}
fetch "$socks" | grep -q "Hello from a web server" || fail "no page through the client"
fetch "$bridge_socks" | grep -q "Hello from a web server" || fail "no page through the bridge"

answer=$(dig +short +time=5 +tries=3 -p "${dns#*:}" @"${dns%:*}" web.mox.test A)
[[ $answer == 127.0.0.2 ]] || fail "the DNS port answered '$answer' for web.mox.test"

read -r _ relay_addr relay_port < <(grep "^relay0 " "$net/nodes")
openssl s_client -connect "$relay_addr:$relay_port" </dev/null >"$tmp/s_client.out" 2>&1 || true
grep -q "^Cipher is \|Cipher    :" "$tmp/s_client.out" || fail "no TLS handshake with a relay's ORPort"

curl --silent --max-time 10 "http://$dir/mox/status-vote/current/consensus" >"$tmp/consensus"
grep -q "^directory-signature " "$tmp/consensus" || fail "the authority serves no signed consensus"

python3 - "${net}" <<'EOF' || fail "the controller saw no finished bootstrap"
import socket, sys
net = sys.argv[1]
port = int([l.split()[-1] for l in open(net + "/nodes") if l.startswith("client ")][0])
s = socket.create_connection(("127.0.0.1", port), 5)
f = s.makefile("rwb")
cookie = open(net + "/client/data/control_auth_cookie", "rb").read().hex()
f.write(("AUTHENTICATE %s\r\nGETINFO status/bootstrap-phase\r\nQUIT\r\n" % cookie).encode())
f.flush()
text = f.read().decode()
sys.exit(0 if "PROGRESS=100" in text else 1)
EOF

pids=$(awk '{print $2}' "$net/pids")
bash "$script" stop "$net" >/dev/null || fail "stop failed"
for pid in $pids; do
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid still runs after stop"
done
echo "PASS"
