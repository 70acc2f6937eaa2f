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

# A fresh machine first gets what the build and the network need, the same step as the test
# command's; with both programs given nothing is installed or built, but the tools are checked.
build_programs() {
    if [[ -n ${MOX_BIN:-} && -n ${MOX_AUTHORITY_KEYS_BIN:-} ]]; then
        need_tools
        return
    fi
    bash "$root/scripts/setup-deps.sh"
    need_tools
    # A configured build configures itself again when its lists change; a fresh one is
    # configured first.
    (cd "$root" && { [[ -f build/release/build.ninja ]] || cmake --preset release >/dev/null; } &&
        cmake --build --preset release -j "$(nproc)" --target mox mox-authority-keys >/dev/null)
    MOX_BIN=${MOX_BIN:-$root/build/release/mox}
    MOX_AUTHORITY_KEYS_BIN=${MOX_AUTHORITY_KEYS_BIN:-$root/build/release/src/tools/mox-authority-keys}
}

# need_tools: every outside program the network runs is there; a missing one is named with the
# package that brings it.
need_tools() {
    local t pkg
    for t in python3:python3 curl:curl /usr/sbin/dnsmasq:dnsmasq-base; do
        pkg=${t##*:}
        t=${t%:*}
        command -v "$t" >/dev/null ||
            { echo "network.sh: $t is missing; install the package $pkg" >&2; exit 1; }
    done
}

# ---- Ports and processes ----

# freeport ADDR: a port on ADDR free for TCP and UDP, below the range of outgoing connections,
# and held for a minute against other draws (free_port.py says how).
freeport() { python3 "$here/free_port.py" --tcp-and-udp "$1"; }

# Ports drawn ahead by draw_ports, by address: a list separated by blanks.
declare -A spare_ports=()

# draw_ports ADDR...: draws a port on each address in one run of free_port.py (a run per port
# would cost a second or more of a network's start on a loaded machine).
draw_ports() {
    local addrs=("$@") ports k
    mapfile -t ports < <(python3 "$here/free_port.py" --tcp-and-udp "${addrs[@]}")
    for ((k = 0; k < ${#ports[@]}; k++)); do
        spare_ports[${addrs[k]}]+="${ports[k]} "
    done
}

# port_for VAR NAME ADDR: sets VAR to a free port on ADDR that no other node of this network
# was given. (A variable rather than output: the record of ports given must outlive the call.)
declare -A used_ports=()
port_for() {
    local p spare
    while :; do
        spare=${spare_ports[$3]:-}
        if [[ -n $spare ]]; then
            p=${spare%% *}
            spare_ports[$3]=${spare#* }
        else
            p=$(freeport "$3")
        fi
        [[ -z ${used_ports[$p]:-} ]] && break
    done
    used_ports[$p]=$2
    printf -v "$1" '%s' "$p"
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

# listening ADDR PORT: something accepts connections there. Bash's own connect, as a python
# start for every try takes a good part of a second on a loaded machine.
listening() {
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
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
    # The shortest schedules the option checks take: a consensus every 10 seconds, votes and
    # signatures 2 seconds each before it, and downloads tried again within a second or two.
    cat <<EOF
V3AuthVotingInterval 10
V3AuthVoteDelay 2
V3AuthDistDelay 2
TestingV3AuthInitialVotingInterval 10
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
TestingServerDownloadSchedule 0, 0, 0, 1, 1, 2, 2, 4
TestingClientDownloadSchedule 0, 0, 1, 1, 2, 2, 4
TestingServerConsensusDownloadSchedule 0, 0, 1, 1, 2, 2, 4
TestingClientConsensusDownloadSchedule 0, 0, 1, 1, 2, 2, 4
TestingBridgeDownloadSchedule 10, 1, 1, 2, 2, 4
TestingClientMaxIntervalWithoutRequest 1
TestingDirConnectionMaxStall 5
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

# authority_keys NAME ORPORT DIRPORT: makes the authority's keys and writes its DirAuthority line
# to $net/NAME/dirauthority.
authority_keys() {
    local name=$1 orport=$2 dirport=$3 v3 fp
    mkdir -p "$net/$name/data/keys"
    chmod 700 "$net/$name/data" "$net/$name/data/keys"
    v3=$(cd "$net/$name/data/keys" &&
        "$MOX_AUTHORITY_KEYS_BIN" --create-identity-key --identity-bits 2048 \
            --address "127.0.0.1:$dirport" | awk '/^Authority identity/ {print $3}')
    v3=${v3%;}
    [[ -n $v3 ]] || { echo "network.sh: mox-authority-keys failed for $name" >&2; return 1; }
    # The relay identity is made by the daemon itself; ask it before the network exists.
    {
        echo "DataDirectory $net/$name/data"
        echo "Nickname $name"
        relay_lines 127.0.0.1 "$orport"
    } >"$net/$name/first.zovor"
    fp=$("$MOX_BIN" -f "$net/$name/first.zovor" --list-fingerprint --quiet |
        awk '{ $1 = ""; gsub(/ /, ""); print }')
    [[ ${#fp} == 40 ]] || { echo "network.sh: no fingerprint for $name" >&2; return 1; }
    echo "DirAuthority $name orport=$orport v3ident=$v3 127.0.0.1:$dirport $fp" \
        >"$net/$name/dirauthority"
}

make_authorities() {
    local i name orport dirport pids=() failed=0
    : >"$net/authorities"
    for ((i = 0; i < n_auths; i++)); do
        name=auth$i
        port_for orport "$name" 127.0.0.1
        port_for dirport "$name" 127.0.0.1
        echo "$name 127.0.0.1 $orport $dirport" >>"$net/nodes"
        # The 2048-bit keys take a while each; the authorities make theirs side by side.
        authority_keys "$name" "$orport" "$dirport" &
        pids+=($!)
    done
    for i in "${pids[@]}"; do
        wait "$i" || failed=1
    done
    ((failed == 0)) || exit 1
    for ((i = 0; i < n_auths; i++)); do
        cat "$net/auth$i/dirauthority" >>"$net/authorities"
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

# relay_addr J: relay J's address, each relay on a /16 of its own, as relays of one operator
# rarely share one.
relay_addr() { echo "127.$((20 + $1 / 250)).$(($1 % 250)).1"; }

make_relays() {
    local j name addr orport web_port
    read -r _ _ web_port < <(grep "^web " "$net/nodes")
    for ((j = 0; j < n_relays; j++)); do
        name=relay$j
        addr=$(relay_addr "$j")
        port_for orport "$name" "$addr"
        mkdir -p "$net/$name"
        {
            common_lines "$name"
            relay_lines "$addr" "$orport"
            echo "ContactInfo $name@mox.test"
            # A cache that waited for other caches would answer the clients' first requests with
            # 404 and leave them waiting for their next round of downloads.
            echo "FetchDirInfoEarly 1"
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
    port_for orport bridge "$addr"
    port_for ptport bridge "$addr"
    mkdir -p "$net/bridge"
    {
        common_lines bridge
        relay_lines "$addr" "$orport"
        echo "BridgeRelay 1"
        echo "FetchDirInfoEarly 1"
        echo "PublishServerDescriptor 0"
        echo "ExitRelay 0"
        echo "ServerTransportPlugin moxrelay exec /usr/bin/env python3 $here/pt_relay.py"
        echo "ServerTransportListenAddr moxrelay $addr:$ptport"
    } >"$net/bridge/zovor"
    echo "bridge $addr $orport $ptport" >>"$net/nodes"
}

make_clients() {
    local socks dns ctl socks2 ctl2
    port_for socks client 127.0.0.1
    port_for dns client 127.0.0.1
    port_for ctl client 127.0.0.1
    mkdir -p "$net/client" "$net/bridgeclient"
    {
        common_lines client
        echo "SocksPort 127.0.0.1:$socks"
        echo "DNSPort 127.0.0.1:$dns"
        echo "ControlPort 127.0.0.1:$ctl"
        echo "CookieAuthentication 1"
    } >"$net/client/zovor"
    echo "client 127.0.0.1 $socks $dns $ctl" >>"$net/nodes"
    port_for socks2 bridgeclient 127.0.0.1
    port_for ctl2 bridgeclient 127.0.0.1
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
    port_for web_port web 127.0.0.2
    launch web python3 -m http.server --bind 127.0.0.2 --directory "$net/www" "$web_port"
    port_for dns_port dns 127.0.0.53
    launch dns /usr/sbin/dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts \
        --bind-interfaces --listen-address=127.0.0.53 --port="$dns_port" --pid-file= \
        --address=/mox.test/127.0.0.2 --log-facility=-
    echo "nameserver 127.0.0.53:$dns_port" >"$net/resolv.conf"
    echo "web 127.0.0.2 $web_port" >>"$net/nodes"
    await_listen web 127.0.0.2 "$web_port"
}

# ---- Bootstrap ----

# await_consensus: waits until the first authority serves a consensus that lists every authority
# and relay as running, asking four times a second. Clients that started on an earlier one
# would find too few relays to build circuits through and wait for the next.
await_consensus() {
    local dirport deadline=$((SECONDS + timeout)) want=$((n_auths + n_relays)) running
    read -r _ _ _ dirport < <(grep "^auth0 " "$net/nodes")
    while ((SECONDS < deadline)); do
        check_alive
        running=$(curl --silent --fail --max-time 5 \
            "http://127.0.0.1:$dirport/mox/status-vote/current/consensus" |
            grep -c '^s .*\bRunning\b') || true
        if ((running >= want)); then
            echo "authorities: a consensus with all $want relays is published"
            return 0
        fi
        sleep 0.25
    done
    echo "network.sh: the authorities published no consensus of all $want relays within" \
        "$timeout seconds" >&2
    node_failed auth0
}

# await_caches: waits until every relay, each a directory cache, holds the microdescriptors of
# all relays. A client whose first request reaches a cache still fetching them is answered 404
# and asks again only on its next round of downloads. At most 12 s (a voting interval and a
# bit; the next consensus brings a late cache its share): the wait only saves time.
await_caches() {
    local want=$((n_auths + n_relays)) j have deadline=$((SECONDS + 12))
    for ((j = 0; j < n_relays; j++)); do
        while ((SECONDS < deadline)); do
            have=$(cat "$net/relay$j/data/cached-microdescs" "$net/relay$j/data/cached-microdescs.new" \
                2>/dev/null | grep -c '^onion-key') || true
            ((have >= want)) && break
            check_alive
            sleep 0.1
        done
    done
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

# await_bootstrap NAME...: waits until every named client's bootstrap reaches 100 %, with a line
# per phase. It listens to each client's bootstrap events on a control connection, so a phase is
# seen when the client reaches it; a client that ends fails the wait.
await_bootstrap() {
    local name args=() rc=0
    for name in "$@"; do
        args+=("$name" "$(awk -v n="$name" '$1 == n {print $NF}' "$net/nodes")"
            "$net/$name/data/control_auth_cookie" "$(pid_of "$name")")
    done
    python3 - "$timeout" "$net/pids" "${args[@]}" <<'EOF' || rc=$?
import os, re, select, socket, sys, time
deadline = time.monotonic() + int(sys.argv[1])
with open(sys.argv[2]) as f:
    every_pid = [line.split()[1] for line in f if line.strip()]
rest = sys.argv[3:]

def alive(pid):
    try:
        os.kill(int(pid), 0)
        return True
    except OSError:
        return False

class Watch:
    """One client's control connection, subscribed to its bootstrap events."""
    def __init__(self, name, port, cookie, pid):
        self.name, self.port, self.cookie, self.pid = name, int(port), cookie, pid
        self.sock, self.buf, self.last, self.done = None, b"", None, False

    def connect(self):
        if not os.path.exists(self.cookie):
            return
        try:
            s = socket.create_connection(("127.0.0.1", self.port), 5)
        except OSError:
            return
        with open(self.cookie, "rb") as c:
            s.sendall(b"AUTHENTICATE " + c.read().hex().encode() + b"\r\n"
                      b"SETEVENTS STATUS_CLIENT\r\nGETINFO status/bootstrap-phase\r\n")
        self.sock = s

    def lines(self):
        data = self.sock.recv(65536)
        if not data:
            raise OSError("closed")
        self.buf += data
        *whole, self.buf = self.buf.split(b"\n")
        return [w.decode("utf-8", "replace").rstrip("\r") for w in whole]

    def take(self, line):
        if line[:3] == "515":
            # A cookie read while it was being written: ask again.
            raise OSError("authentication refused")
        if line[:3] == "552":
            sys.exit("network.sh: %s refused the controller: %s" % (self.name, line))
        m = re.search(r'BOOTSTRAP PROGRESS=(\d+) .*?SUMMARY="([^"]*)"', line)
        if not m or m.group(0) == self.last:
            return
        self.last = m.group(0)
        print("%s: %s%% %s" % (self.name, m.group(1), m.group(2)), flush=True)
        if m.group(1) == "100":
            self.done = True

watches = [Watch(*rest[i:i + 4]) for i in range(0, len(rest), 4)]
while not all(w.done for w in watches):
    # Any node that ended fails the wait: the caller names it.
    if not all(alive(pid) for pid in every_pid):
        sys.exit(3)
    for i, w in enumerate(watches):
        if time.monotonic() > deadline and not w.done:
            print("network.sh: %s did not bootstrap within %s seconds" % (w.name, sys.argv[1]),
                  file=sys.stderr)
            sys.exit(10 + i)
        if not w.done and w.sock is None:
            w.connect()
    socks = [w.sock for w in watches if w.sock is not None and not w.done]
    if not socks:
        time.sleep(0.1)
        continue
    ready, _, _ = select.select(socks, [], [], 0.5)
    for w in watches:
        if w.sock is not None and w.sock in ready:
            try:
                for line in w.lines():
                    w.take(line)
            except OSError:
                w.sock.close()
                w.sock, w.buf = None, b""
EOF
    ((rc == 0)) && return 0
    ((rc != 3)) || check_alive
    local names=("$@")
    ((rc >= 10 && rc < 10 + ${#names[@]})) || exit 1
    node_failed "${names[rc - 10]}"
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
        sleep 0.1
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
        sleep 0.5
    done
    echo "network.sh: the onion service $address was not reachable within $timeout seconds" >&2
}

# ---- Verbs ----

start_network() {
    net=$1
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

    # Every port the network takes: web and name server, two per authority, one per relay, the
    # bridge's two, and the clients' five.
    local addrs=(127.0.0.2 127.0.0.53) k
    for ((k = 0; k < 2 * n_auths + 5; k++)); do addrs+=(127.0.0.1); done
    for ((k = 0; k < n_relays; k++)); do addrs+=("$(relay_addr "$k")"); done
    draw_ports "${addrs[@]}" 127.9.0.1 127.9.0.1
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
    # The bridge publishes nothing to the authorities, so it need not wait for their consensus.
    launch bridge "$MOX_BIN" -f "$net/bridge/zovor"
    for ((j = 0; j < n_relays; j++)); do
        read -r _ addr orport < <(grep "^relay$j " "$net/nodes")
        await_listen "relay$j" "$addr" "$orport"
    done
    echo "relays: $n_relays running, $n_exits of them exits"
    read -r _ addr orport _ < <(grep "^bridge " "$net/nodes")
    await_listen bridge "$addr" "$orport"
    for _ in $(seq 300); do
        [[ -s $net/bridge/data/fingerprint ]] && break
        check_alive
        sleep 0.1
    done
    echo "bridge: running behind its transport"
    write_bridge_client
    await_consensus
    await_caches
    launch client "$MOX_BIN" -f "$net/client/zovor"
    launch bridgeclient "$MOX_BIN" -f "$net/bridgeclient/zovor"
    await_bootstrap client bridgeclient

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
