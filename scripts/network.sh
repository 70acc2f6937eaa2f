#!/usr/bin/env bash
# A private Mox network on this machine: directory authorities, relays (some of them exits), a
# bridge behind a stand-in pluggable transport, and two clients, all on loopback addresses, with
# a local web server and a local name server that answers the exits for *.mox.test. No name or
# packet leaves the machine.
#
#   scripts/network.sh start [DIR] [--relays N] [--exits N]
#                                                 start it and leave it running (DIR: ./mox-net)
#   scripts/network.sh stop [DIR]                 stop every process start started
#   scripts/network.sh demo [--relays N]          start, fetch a page through three hops and
#                                                 one from the onion service, stop
#
# MOX_BIN and MOX_AUTHORITY_KEYS_BIN may name the programs to run; otherwise the release build
# is made first (installing what the machine lacks). MOX_NET_TIMEOUT bounds the wait for the
# clients' bootstrap, in seconds (default 300). MOX_NET_RELAY_LINES holds configuration lines
# added to every relay's (not the authorities'). MOX_NET_LOG_LEVEL sets every node's log level
# (default notice).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
n_auths=3
n_relays=5
n_exits=2
# The virtual port of the onion service that the last relay runs for the web server.
onion_port=80
timeout=${MOX_NET_TIMEOUT:-300}

usage() {
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# ---- Programs ----

build_programs() {
    if [[ -n ${MOX_BIN:-} && -n ${MOX_AUTHORITY_KEYS_BIN:-} ]]; then
        return
    fi
    bash "$root/scripts/setup-deps.sh"
    (cd "$root" && cmake --preset release >/dev/null &&
        cmake --build --preset release -j "$(nproc)" --target mox mox-authority-keys >/dev/null)
    MOX_BIN=${MOX_BIN:-$root/build/release/mox}
    MOX_AUTHORITY_KEYS_BIN=${MOX_AUTHORITY_KEYS_BIN:-$root/build/release/src/tools/mox-authority-keys}
}

need_tools() {
    local t
    for t in python3 curl /usr/sbin/dnsmasq; do
        command -v "$t" >/dev/null || { echo "network.sh: $t is missing" >&2; exit 1; }
    done
}

# ---- Ports and processes ----

# freeport ADDR: a port on ADDR free for TCP and UDP, below the range of outgoing connections,
# and held for a minute against other draws (free_port.py says how).
freeport() { python3 "$here/free_port.py" --tcp-and-udp "$1"; }

# port_for NAME ADDR: a free port that no other node of this network was given.
declare -A used_ports=()
port_for() {
    local p
    while :; do
        p=$(freeport "$2")
        [[ -z ${used_ports[$p]:-} ]] && break
    done
    used_ports[$p]=$1
    echo "$p"
}

# launch NAME CMD...: runs CMD in the background, its output in $net/NAME/out, its process id
# recorded for stop.
launch() {
    local name=$1
    shift
    mkdir -p "$net/$name"
    "$@" >"$net/$name/out" 2>&1 </dev/null &
    echo "$name $!" >>"$net/pids"
}

pid_of() {
    awk -v n="$1" '$1 == n {print $2}' "$net/pids" 2>/dev/null | tail -n 1
}

stop_all() {
    local dir=$1 name pid
    [[ -f $dir/pids ]] || return 0
    # Clients first, then the relays, then the authorities: the reverse of the start.
    tac "$dir/pids" | while read -r name pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for _ in $(seq 100); do
        local alive=0
        while read -r name pid; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done <"$dir/pids"
        [[ $alive == 0 ]] && break
        sleep 0.1
    done
    while read -r name pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done <"$dir/pids"
    rm -f "$dir/pids"
}

# node_failed NAME: reports the node's last log lines, stops everything and exits.
node_failed() {
    local name=$1
    echo "network.sh: $name stopped or failed; its last log lines:" >&2
    tail -n 20 "$net/$name/log" >&2 2>/dev/null || tail -n 20 "$net/$name/out" >&2 || true
    stop_all "$net"
    exit 1
}

# check_alive: every recorded process still runs.
check_alive() {
    local name pid
    while read -r name pid; do
        kill -0 "$pid" 2>/dev/null || node_failed "$name"
    done <"$net/pids"
}

listening() {
    python3 -c 'import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1)' \
        "$1" "$2" 2>/dev/null
}

# await_listen NAME ADDR PORT: waits up to 60 s for the node's port, failing when any node ends.
await_listen() {
    for _ in $(seq 600); do
        listening "$2" "$3" && return 0
        check_alive
        sleep 0.1
    done
    node_failed "$1"
}

# ---- Configurations ----

# common_lines NAME: what every node's configuration starts with.
common_lines() {
    local name=$1
    cat <<EOF
DataDirectory $net/$name/data
Nickname $name
TestingMoxNetwork 1
Log ${MOX_NET_LOG_LEVEL:-notice} file $net/$name/log
SafeLogging 0
EOF
    cat "$net/authorities"
    # Short voting periods: a consensus every 20 seconds.
    cat <<EOF
V3AuthVotingInterval 20
V3AuthVoteDelay 4
V3AuthDistDelay 4
TestingV3AuthInitialVotingInterval 20
TestingV3AuthInitialVoteDelay 4
TestingV3AuthInitialDistDelay 4
EOF
}

# relay_lines ADDR ORPORT: the lines of a relay on its own loopback address.
relay_lines() {
    cat <<EOF
Address $1
ORPort $1:$2
OutboundBindAddress $1
SocksPort 0
EOF
}

make_authorities() {
    local i name orport dirport v3 fp
    : >"$net/authorities"
    for ((i = 0; i < n_auths; i++)); do
        name=auth$i
        orport=$(port_for "$name" 127.0.0.1)
        dirport=$(port_for "$name" 127.0.0.1)
        mkdir -p "$net/$name/data/keys"
        chmod 700 "$net/$name/data" "$net/$name/data/keys"
        v3=$(cd "$net/$name/data/keys" &&
            "$MOX_AUTHORITY_KEYS_BIN" --create-identity-key --identity-bits 2048 \
                --address "127.0.0.1:$dirport" | awk '/^Authority identity/ {print $3}')
        v3=${v3%;}
        [[ -n $v3 ]] || { echo "network.sh: mox-authority-keys failed for $name" >&2; exit 1; }
        # The relay identity is made by the daemon itself; ask it before the network exists.
        {
            echo "DataDirectory $net/$name/data"
            echo "Nickname $name"
            relay_lines 127.0.0.1 "$orport"
        } >"$net/$name/first.zovor"
        fp=$("$MOX_BIN" -f "$net/$name/first.zovor" --list-fingerprint --quiet |
            awk '{ $1 = ""; gsub(/ /, ""); print }')
        [[ ${#fp} == 40 ]] || { echo "network.sh: no fingerprint for $name" >&2; exit 1; }
        echo "DirAuthority $name orport=$orport v3ident=$v3 127.0.0.1:$dirport $fp" \
            >>"$net/authorities"
        echo "$name 127.0.0.1 $orport $dirport" >>"$net/nodes"
    done
    for ((i = 0; i < n_auths; i++)); do
        name=auth$i
        read -r _ _ orport dirport < <(grep "^$name " "$net/nodes")
        {
            common_lines "$name"
            relay_lines 127.0.0.1 "$orport"
            echo "DirPort 127.0.0.1:$dirport"
            echo "AuthoritativeDirectory 1"
            echo "V3AuthoritativeDirectory 1"
            echo "ContactInfo $name@mox.test"
            echo "ExitRelay 0"
        } >"$net/$name/zovor"
    done
}

make_relays() {
    local j name addr orport web_port
    read -r _ _ web_port < <(grep "^web " "$net/nodes")
    for ((j = 0; j < n_relays; j++)); do
        name=relay$j
        # Each relay on a /16 of its own, as relays of one operator rarely share one.
        addr=127.$((20 + j / 250)).$((j % 250)).1
        orport=$(port_for "$name" "$addr")
        mkdir -p "$net/$name"
        {
            common_lines "$name"
            relay_lines "$addr" "$orport"
            echo "ContactInfo $name@mox.test"
            if ((j < n_exits)); then
                echo "ExitRelay 1"
                echo "ExitPolicy accept *:*"
                echo "ServerDNSResolvConfFile $net/resolv.conf"
                echo "ServerDNSDetectHijacking 0"
            else
                echo "ExitRelay 0"
            fi
            [[ -z ${MOX_NET_RELAY_LINES:-} ]] || printf '%s\n' "$MOX_NET_RELAY_LINES"
            # The last relay also hosts an onion service for the web server.
            if ((j == n_relays - 1)); then
                echo "HiddenServiceDir $net/$name/hs"
                echo "HiddenServicePort $onion_port 127.0.0.2:$web_port"
            fi
        } >"$net/$name/zovor"
        echo "$name $addr $orport" >>"$net/nodes"
    done
}

make_bridge() {
    local addr=127.9.0.1 orport ptport
    orport=$(port_for bridge "$addr")
    ptport=$(port_for bridge "$addr")
    mkdir -p "$net/bridge"
    {
        common_lines bridge
        relay_lines "$addr" "$orport"
        echo "BridgeRelay 1"
        echo "PublishServerDescriptor 0"
        echo "ExitRelay 0"
        echo "ServerTransportPlugin moxrelay exec /usr/bin/env python3 $here/pt_relay.py"
        echo "ServerTransportListenAddr moxrelay $addr:$ptport"
    } >"$net/bridge/zovor"
    echo "bridge $addr $orport $ptport" >>"$net/nodes"
}

make_clients() {
    local socks dns ctl socks2 ctl2
    socks=$(port_for client 127.0.0.1)
    dns=$(port_for client 127.0.0.1)
    ctl=$(port_for client 127.0.0.1)
    mkdir -p "$net/client" "$net/bridgeclient"
    {
        common_lines client
        echo "SocksPort 127.0.0.1:$socks"
        echo "DNSPort 127.0.0.1:$dns"
        echo "ControlPort 127.0.0.1:$ctl"
        echo "CookieAuthentication 1"
    } >"$net/client/zovor"
    echo "client 127.0.0.1 $socks $dns $ctl" >>"$net/nodes"
    socks2=$(port_for bridgeclient 127.0.0.1)
    ctl2=$(port_for bridgeclient 127.0.0.1)
    echo "bridgeclient 127.0.0.1 $socks2 $ctl2" >>"$net/nodes"
}

# The bridge client needs the bridge's fingerprint, which exists once the bridge has started.
write_bridge_client() {
    local fp socks2 ctl2 addr ptport
    fp=$(awk '{print $2}' "$net/bridge/data/fingerprint")
    read -r _ addr _ ptport < <(grep "^bridge " "$net/nodes")
    read -r _ _ socks2 ctl2 < <(grep "^bridgeclient " "$net/nodes")
    {
        common_lines bridgeclient
        echo "SocksPort 127.0.0.1:$socks2"
        echo "ControlPort 127.0.0.1:$ctl2"
        echo "CookieAuthentication 1"
        echo "UseBridges 1"
        echo "Bridge moxrelay $addr:$ptport $fp"
        echo "ClientTransportPlugin moxrelay exec /usr/bin/env python3 $here/pt_relay.py"
    } >"$net/bridgeclient/zovor"
}

# ---- The web server and the name server ----

start_services() {
    local web_port dns_port
    mkdir -p "$net/www"
    cat >"$net/www/index.html" <<'EOF'
<!doctype html>
<title>mox.test</title>
<p>Hello from a web server on the private Mox network.</p>
EOF
    web_port=$(port_for web 127.0.0.2)
    launch web python3 -m http.server --bind 127.0.0.2 --directory "$net/www" "$web_port"
    dns_port=$(port_for dns 127.0.0.53)
    launch dns /usr/sbin/dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts \
        --bind-interfaces --listen-address=127.0.0.53 --port="$dns_port" --pid-file= \
        --address=/mox.test/127.0.0.2 --log-facility=-
    echo "nameserver 127.0.0.53:$dns_port" >"$net/resolv.conf"
    echo "web 127.0.0.2 $web_port" >>"$net/nodes"
    await_listen web 127.0.0.2 "$web_port"
}

# ---- Bootstrap ----

# await_consensus: waits until the first authority serves a consensus. A bridge and clients that
# start before the network's first voting period ends find none, and their downloads back off to
# a minute between tries.
await_consensus() {
    local dirport deadline=$((SECONDS + timeout))
    read -r _ _ _ dirport < <(grep "^auth0 " "$net/nodes")
    while ((SECONDS < deadline)); do
        check_alive
        curl --silent --fail --max-time 5 -o /dev/null \
            "http://127.0.0.1:$dirport/mox/status-vote/current/consensus" && {
            echo "authorities: the first consensus is published"
            return 0
        }
        sleep 1
    done
    echo "network.sh: the authorities published no consensus within $timeout seconds" >&2
    node_failed auth0
}

# control NAME COMMAND...: runs control-port commands on the node after cookie authentication
# and prints the replies.
control() {
    local name=$1 port
    shift
    port=$(awk -v n="$name" '$1 == n {print $NF}' "$net/nodes")
    python3 - "$port" "$net/$name/data/control_auth_cookie" "$@" <<'EOF'
import socket, sys
port, cookie, cmds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
s = socket.create_connection(("127.0.0.1", port), 5)
f = s.makefile("rwb")
def reply():
    lines = []
    while True:
        line = f.readline().decode("utf-8", "replace").rstrip("\r\n")
        if not line:
            sys.exit("connection closed")
        lines.append(line)
        if len(line) >= 4 and line[3] == " ":
            return lines
with open(cookie, "rb") as c:
    f.write(b"AUTHENTICATE " + c.read().hex().encode() + b"\r\n")
f.flush()
if not reply()[-1].startswith("250"):
    sys.exit("authentication refused")
for cmd in cmds:
    f.write(cmd.encode() + b"\r\n")
    f.flush()
    print("\n".join(reply()))
f.write(b"QUIT\r\n")
f.flush()
EOF
}

# await_bootstrap NAME: waits for the client's bootstrap to reach 100 %, with a line per phase.
await_bootstrap() {
    local name=$1 last="" phase progress
    local deadline=$((SECONDS + timeout))
    while ((SECONDS < deadline)); do
        check_alive
        phase=$(control "$name" "GETINFO status/bootstrap-phase" 2>/dev/null |
            sed -n 's/^250[- ]status\/bootstrap-phase=//p') || phase=""
        if [[ -n $phase && $phase != "$last" ]]; then
            progress=$(sed -n 's/.*PROGRESS=\([0-9]*\).*/\1/p' <<<"$phase")
            echo "$name: ${progress:-?}% $(sed -n 's/.*SUMMARY="\([^"]*\)".*/\1/p' <<<"$phase")"
            last=$phase
            [[ $progress == 100 ]] && return 0
        fi
        sleep 1
    done
    echo "network.sh: $name did not bootstrap within $timeout seconds" >&2
    node_failed "$name"
}

# await_onion SOCKS: waits for the onion service's hostname, then until a page comes through the
# client from the service's ".onion" address (its descriptor must reach the directories first),
# and prints the address. A service still out of reach after the bounded wait only warns: the
# rest of the network is usable.
await_onion() {
    local socks=$1 hs="$net/relay$((n_relays - 1))/hs" address
    local deadline=$((SECONDS + timeout))
    while [[ ! -s $hs/hostname ]]; do
        check_alive
        ((SECONDS < deadline)) || node_failed "relay$((n_relays - 1))"
        sleep 0.2
    done
    address=$(head -n 1 "$hs/hostname")
    onion_url="http://$address:$onion_port/"
    while ((SECONDS < deadline)); do
        check_alive
        if curl --silent --fail --max-time 30 --socks5-hostname "$socks" -o /dev/null "$onion_url"
        then
            echo "onion service: reachable at $address"
            return 0
        fi
        sleep 1
    done
    echo "network.sh: the onion service $address was not reachable within $timeout seconds" >&2
}

# ---- Verbs ----

start_network() {
    net=$1
    need_tools
    build_programs
    if [[ -e $net/pids ]]; then
        echo "network.sh: $net holds a running network; stop it first" >&2
        exit 1
    fi
    rm -rf "$net"
    mkdir -p "$net"
    net=$(cd "$net" && pwd)
    : >"$net/pids"
    : >"$net/nodes"
    trap 'echo; echo "network.sh: interrupted; stopping"; stop_all "$net"; exit 130' INT TERM

    start_services
    make_authorities
    make_relays
    make_bridge
    make_clients

    local name addr orport
    for ((i = 0; i < n_auths; i++)); do
        launch "auth$i" "$MOX_BIN" -f "$net/auth$i/zovor"
    done
    for ((i = 0; i < n_auths; i++)); do
        read -r _ addr orport _ < <(grep "^auth$i " "$net/nodes")
        await_listen "auth$i" "$addr" "$orport"
    done
    echo "authorities: $n_auths running"
    for ((j = 0; j < n_relays; j++)); do
        launch "relay$j" "$MOX_BIN" -f "$net/relay$j/zovor"
    done
    for ((j = 0; j < n_relays; j++)); do
        read -r _ addr orport < <(grep "^relay$j " "$net/nodes")
        await_listen "relay$j" "$addr" "$orport"
    done
    echo "relays: $n_relays running, $n_exits of them exits"
    await_consensus
    launch bridge "$MOX_BIN" -f "$net/bridge/zovor"
    read -r _ addr orport _ < <(grep "^bridge " "$net/nodes")
    await_listen bridge "$addr" "$orport"
    for _ in $(seq 300); do
        [[ -s $net/bridge/data/fingerprint ]] && break
        check_alive
        sleep 0.1
    done
    echo "bridge: running behind its transport"
    write_bridge_client
    launch client "$MOX_BIN" -f "$net/client/zovor"
    launch bridgeclient "$MOX_BIN" -f "$net/bridgeclient/zovor"

    await_bootstrap client
    await_bootstrap bridgeclient

    local socks dns ctl socks2 dirport web_port onion_url=""
    read -r _ _ socks dns ctl < <(grep "^client " "$net/nodes")
    await_onion "127.0.0.1:$socks"
    trap - INT TERM
    read -r _ _ socks2 _ < <(grep "^bridgeclient " "$net/nodes")
    read -r _ _ _ dirport < <(grep "^auth0 " "$net/nodes")
    read -r _ _ web_port < <(grep "^web " "$net/nodes")
    {
        echo "SOCKS 127.0.0.1:$socks"
        echo "DNS 127.0.0.1:$dns"
        echo "CONTROL 127.0.0.1:$ctl COOKIE $net/client/data/control_auth_cookie"
        echo "BRIDGE-CLIENT-SOCKS 127.0.0.1:$socks2"
        echo "DIR 127.0.0.1:$dirport"
        echo "WEB http://web.mox.test:$web_port/"
        echo "ONION $onion_url"
    } | tee "$net/endpoints"
}

demo() {
    local dir socks web page onion
    dir=$(mktemp -d "${TMPDIR:-/tmp}/mox-demo.XXXXXX")
    trap 'stop_all "$dir/net"; rm -rf "$dir"' EXIT
    start_network "$dir/net"
    socks=$(awk '$1 == "SOCKS" {print $2}' "$net/endpoints")
    web=$(awk '$1 == "WEB" {print $2}' "$net/endpoints")
    echo
    echo "Fetching $web through the client's SOCKS port:"
    page=$(curl --silent --show-error --max-time 60 --retry 3 --retry-delay 2 \
        --retry-all-errors --socks5-hostname "$socks" "$web")
    echo "$page"
    echo
    onion=$(awk '$1 == "ONION" {print $2}' "$net/endpoints")
    echo "Fetching $onion from the onion service on relay$((n_relays - 1)):"
    curl --silent --show-error --max-time 60 --retry 3 --retry-delay 2 --retry-all-errors \
        --socks5-hostname "$socks" "$onion"
    echo
    echo "The client's exit circuits (the page came through one of them):"
    control client "GETINFO circuit-status" | grep " BUILT " | grep -v "ONEHOP_TUNNEL\|IS_INTERNAL" |
        sed 's/^250[-+ ]circuit-status=//' | head -n 3
    echo
    stop_all "$net"
    echo "Stopped the network."
}

verb=${1:-}
[[ -n $verb ]] || usage
shift
dir=""
while (($#)); do
    case $1 in
    --relays)
        [[ ${2:-} =~ ^[0-9]+$ ]] && (($2 >= 3)) || { echo "network.sh: --relays wants 3 or more" >&2; exit 2; }
        n_relays=$2
        shift 2
        ;;
    --exits)
        [[ ${2:-} =~ ^[0-9]+$ ]] && (($2 >= 1)) || { echo "network.sh: --exits wants 1 or more" >&2; exit 2; }
        n_exits=$2
        shift 2
        ;;
    -h | --help) usage ;;
    -*) usage ;;
    *)
        dir=$1
        shift
        ;;
    esac
done
((n_exits <= n_relays)) || { echo "network.sh: --exits may not exceed --relays" >&2; exit 2; }
case $verb in
start) start_network "${dir:-./mox-net}" ;;
stop)
    d=${dir:-./mox-net}
    [[ -f $d/pids ]] || { echo "network.sh: no network runs in $d" >&2; exit 1; }
    stop_all "$d"
    echo "Stopped the network in $d; its files stay for inspection."
    ;;
demo) demo ;;
*) usage ;;
esac
