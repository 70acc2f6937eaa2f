# Sourced by the process-level scripts that run mox nodes of a testing network on loopback: a
# temporary home for them, starting and stopping them by name, their configurations, and
# bounded waits on their ports and logs. Each node NAME keeps its files in $tmp/NAME (zovor,
# data/, log) and its standard output in $tmp/NAME.out.
#
# The script sets auth_orport (the ORPort its configurations name for the testing network's
# authority) before writing configurations, and may set node_log (the severities of the nodes'
# log files). MOX_BIN must name the mox binary.

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }
# need_circuit_client: the script drives circuits with the test's own circuit client, which it
# finds as $client.
need_circuit_client() {
    : "${MOX_BUILD_DIR:?MOX_BUILD_DIR must name the build directory}"
    client="$MOX_BUILD_DIR/src/test/mox_circuit_client"
    [[ -x $client ]] || { echo "FAIL: $client is missing" >&2; exit 1; }
}
# need_generator: the script runs a network on the directory generator's keys.
need_generator() {
    : "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
    [[ -x $MOX_TEST_DIRDATA_BIN ]] || { echo "FAIL: $MOX_TEST_DIRDATA_BIN is missing" >&2; exit 1; }
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_nodes.XXXXXX")
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data-home"
mkdir -p "$HOME" "$XDG_DATA_HOME"
declare -A pids=()

# stop NAME: TERM, up to 10 seconds to exit, then KILL.
stop() {
    local name=$1 pid=${pids[$1]:-}
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "pids[$name]"
}
cleanup() {
    for name in "${!pids[@]}"; do
        stop "$name"
    done
    [[ -n ${MOX_KEEP_TMP:-} ]] || rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$tmp"/*/log "$tmp"/*.out; do
        [[ -e $f ]] || continue
        echo "--- $f:" >&2
        grep -v "\[debug\]" "$f" | tail -n 30 >&2 || true
    done
    exit 1
}

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
listening() {
    python3 -c 'import socket, sys; socket.create_connection((sys.argv[2], int(sys.argv[1])), 1)' \
        "$1" "${2:-127.0.0.1}" 2>/dev/null
}
# wait_for CMD...: runs CMD until it succeeds, for at most 30 seconds.
wait_for() {
    for _ in $(seq 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
# log_has NAME TEXT: the node's log has a line containing TEXT.
log_has() {
    grep -qF -- "$2" "$tmp/$1/log" 2>/dev/null
}
log_count() {
    grep -cF -- "$2" "$tmp/$1/log" || true
}
expect_log() {
    wait_for log_has "$1" "$2" || fail "$1's log never said: $2"
}

# write_config NAME [ORPORT [LINE...]]: a testing-network configuration; with a port, a relay;
# each further argument is one more configuration line. Keepalives go every keepalive_period
# seconds (1 by default), which is also how long a link may sit unopened after its last write.
write_config() {
    local name=$1 orport=${2:-}
    shift $(($# < 2 ? $# : 2))
    mkdir -p "$tmp/$name"
    {
        echo "DataDirectory $tmp/$name/data"
        echo "Nickname node$name"
        echo "TestingMoxNetwork 1"
        # No directory is fetched from it: it only makes this a testing network.
        echo "DirAuthority auth orport=$auth_orport 127.0.0.1:1 0000000000000000000000000000000000000000"
        echo "Log ${node_log:-[or,channel]debug [*]info} file $tmp/$name/log"
        echo "Log notice stdout"
        echo "SafeLogging 0"
        echo "KeepalivePeriod ${keepalive_period:-1}"
        echo "SocksPort 0"
        if [[ -n $orport ]]; then
            echo "ORPort 127.0.0.1:$orport"
            echo "ExitRelay 0"
            echo "PublishServerDescriptor 0"
        fi
        local line
        for line in "$@"; do
            echo "$line"
        done
    } >"$tmp/$name/zovor"
}
# start NAME [LINKS]: runs mox on NAME's configuration, with MOX_TESTING_LINKS set to LINKS.
start() {
    local name=$1 links=${2:-}
    MOX_TESTING_LINKS="$links" "$MOX_BIN" -f "$tmp/$name/zovor" >"$tmp/$name.out" 2>&1 &
    pids[$name]=$!
}
fingerprint_of() {
    awk '{print $2}' "$tmp/$1/data/fingerprint"
}
# no_errors NAME...: none of the nodes' logs has an error or a BUG line at notice or above (a
# few expected cases, such as a resolve answered without a circuit, note themselves at info).
no_errors() {
    local n
    for n in "$@"; do
        ! grep -E "\[err\]|\[(warn|notice)\] .*Bug:" "$tmp/$n/log" || fail "$n logged an error"
    done
}

# Networks of real relays on the directory generator's keys. The script names its relays in the
# array relays and gives each a port in the associative array port before it calls these.

# pick_relay_ports: a free port for each relay of the array relays, into the array port.
pick_relay_ports() {
    local r
    for r in "${relays[@]}"; do
        port[$r]=$(freeport)
    done
}
# generate_network CLIENT_DATADIR [GENERATOR-OPTION...]: keys for every relay, the generated
# directory in CLIENT_DATADIR, and the DirAuthority lines that name its authorities in
# $tmp/authorities.
generate_network() {
    local datadir=$1 r
    shift
    local specs=()
    for r in "${relays[@]}"; do
        mkdir -p "$tmp/$r"
        specs+=("127.0.0.1:${port[$r]}:$tmp/$r/data")
    done
    mkdir -p "$datadir"
    chmod 700 "$datadir"
    "$MOX_TEST_DIRDATA_BIN" "$datadir" "$@" "${specs[@]}" >"$tmp/authorities" ||
        fail "the generator failed"
}
# write_net_config NAME [ORPORT [LINE...]]: a configuration under the generated authorities; with
# a port, a relay. Each further argument is one more line; a line that sets SocksPort or
# ExitRelay replaces the default one.
write_net_config() {
    local name=$1 orport=${2:-}
    shift $(($# < 2 ? $# : 2))
    local extra
    extra=$(printf '%s\n' "$@")
    mkdir -p "$tmp/$name"
    {
        echo "DataDirectory $tmp/$name/data"
        echo "TestingMoxNetwork 1"
        cat "$tmp/authorities"
        echo "Log ${node_log:-[circ,or,edge,protocol]debug [*]info} file $tmp/$name/log"
        echo "Log notice stdout"
        echo "SafeLogging 0"
        grep -q "^SocksPort " <<<"$extra" || echo "SocksPort 0"
        echo "UseMicrodescriptors 0"
        echo "LearnCircuitBuildTimeout 0"
        if [[ -n $orport ]]; then
            echo "Nickname node$name"
            echo "ORPort 127.0.0.1:$orport"
            grep -q "^ExitRelay " <<<"$extra" || echo "ExitRelay 0"
            echo "PublishServerDescriptor 0"
        fi
        [[ -z $extra ]] || echo "$extra"
    } >"$tmp/$name/zovor"
}
# wait_alive CMD...: as wait_for, but for at most 60 seconds (a circuit waits for several links
# in turn), and failing at once when a process of the script has ended.
wait_alive() {
    local name
    for _ in $(seq 600); do
        "$@" && return 0
        for name in "${!pids[@]}"; do
            kill -0 "${pids[$name]}" 2>/dev/null || fail "$name exited"
        done
        sleep 0.1
    done
    return 1
}
# await_relays: every relay listens and has written its fingerprint (into the array fp).
await_relays() {
    local r
    for r in "${relays[@]}"; do
        wait_alive listening "${port[$r]}" || fail "relay $r never listened"
        wait_alive test -s "$tmp/$r/data/fingerprint" || fail "relay $r wrote no fingerprint"
        fp[$r]=$(fingerprint_of "$r")
    done
}
# start_lone_relay: relay R on a free port (port_r), started alone for the circuit client, once it
# listens and has written its fingerprint and nmox key.
start_lone_relay() {
    port_r=$(freeport)
    auth_orport=$port_r
    write_config R "$port_r" "NumCPUs 1" "ProtocolWarnings 1"
    start R
    wait_for listening "$port_r" || fail "relay R never listened"
    wait_for test -s "$tmp/R/data/keys/secret_onion_key_nmox" || fail "relay R has no nmox key"
    wait_for test -s "$tmp/R/data/fingerprint" || fail "relay R wrote no fingerprint"
}
