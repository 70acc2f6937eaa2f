#!/usr/bin/env bash
# The private network of scripts/network.sh in a short form: three authorities, three relays
# of which two are exits, a bridge behind the stand-in transport and two clients, on loopback.
# The network bootstraps through its own consensus; then real programs use it: curl through
# both clients' SOCKS ports, dig against the DNS port, openssl s_client against a relay's
# ORPort and a controller asking the bootstrap phase; a controller follows a further client's
# bootstrap events to 100 %. Stopping the network leaves no process behind.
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
# For freeport alone; the functions below replace its other helpers.
# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
fail() { fail_with_logs "$*" "$net"/*/log; }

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

# Relays without a DirPort are asked through tunnels: no fetch is refused for want of one.
! grep -l "Cannot make an outgoing" "$net"/*/log || fail "a fetch found no port to use"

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

# A controller follows a fresh client's bootstrap: it subscribes before the client may use the
# network, then lets it, and reads STATUS_CLIENT lines until 100 %.
late=$tmp/late
mkdir -p "$late"
ctl_port=$(freeport)
grep -vE "^(DataDirectory|Nickname|Log|SocksPort|DNSPort|ControlPort) " "$net/client/zovor" \
    >"$late/zovor"
cat >>"$late/zovor" <<CONF
DataDirectory $late/data
Nickname late
Log notice file $late/log
SocksPort 0
ControlPort 127.0.0.1:$ctl_port
DisableNetwork 1
CONF
"$MOX_BIN" -f "$late/zovor" >"$late/out" 2>&1 &
late_pid=$!
python3 - "$ctl_port" "$late/data/control_auth_cookie" >"$tmp/late_events" <<'PY' ||
import os, socket, sys, time
port, cookie = int(sys.argv[1]), sys.argv[2]
deadline = time.time() + 120
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), 1)
        if os.path.exists(cookie):
            break
        s.close()
    except OSError:
        pass
    if time.time() > deadline:
        sys.exit("the late client never opened its control port")
    time.sleep(0.2)
s.settimeout(max(1, deadline - time.time()))
f = s.makefile("rwb")
hexcookie = open(cookie, "rb").read().hex()
f.write(("AUTHENTICATE %s\r\nSETEVENTS STATUS_CLIENT\r\nSETCONF DisableNetwork=0\r\n"
         % hexcookie).encode())
f.flush()
while True:
    line = f.readline().decode()
    if not line:
        sys.exit("the controller was cut off")
    print(line.rstrip())
    if "BOOTSTRAP PROGRESS=100 " in line:
        break
PY
    fail "no STATUS_CLIENT line reached 100 %: $(tail -n 5 "$tmp/late_events")"
kill "$late_pid" 2>/dev/null || true
wait "$late_pid" 2>/dev/null || true
grep -q "^650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=25 TAG=loading_status" "$tmp/late_events" ||
    fail "the bootstrap events skipped the consensus: $(cat "$tmp/late_events")"

pids=$(awk '{print $2}' "$net/pids")
bash "$script" stop "$net" >/dev/null || fail "stop failed"
for pid in $pids; do
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid still runs after stop"
done
echo "PASS"
