# Sourced by the process-level scripts that run mox nodes of a testing network on loopback: a
# temporary home for them, starting and stopping them by name, their configurations, and
# bounded waits on their ports and logs. Each node NAME keeps its files in $tmp/NAME (zovor,
# data/, log) and its standard output in $tmp/NAME.out.
#
# The script sets auth_orport (the ORPort its configurations name for the testing network's
# authority) before writing configurations, and may set node_log (the severities of the nodes'
# log files). MOX_BIN must name the mox binary.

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
    rm -rf "$tmp"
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
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" \
        2>/dev/null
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
    grep -qF -- "$2" "$tmp/$1/log"
}
log_count() {
    grep -cF -- "$2" "$tmp/$1/log" || true
}
expect_log() {
    wait_for log_has "$1" "$2" || fail "$1's log never said: $2"
}

# write_config NAME [ORPORT [LINE...]]: a testing-network configuration; with a port, a relay;
# each further argument is one more configuration line.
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
        echo "KeepalivePeriod 1"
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
# no_errors NAME...: none of the nodes' logs has an error or a BUG line.
no_errors() {
    local n
    for n in "$@"; do
        ! grep -E "\[err\]|Bug:" "$tmp/$n/log" || fail "$n logged an error"
    done
}
