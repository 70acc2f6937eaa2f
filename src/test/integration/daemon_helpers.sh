# Helpers the process tests share; sourced, never run. A script that uses stop_daemon keeps the
# pid of its running mox in daemon_pid.

# daemon_test_begin NAME FILE...: a temporary directory for the test in $tmp, removed at exit
# after the daemon is stopped, and fail MESSAGE, which ends the test printing the tail of each
# FILE of $tmp.
daemon_test_begin() {
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_$1.XXXXXX")
    shift
    fail_files=("$@")
    daemon_pid=""
    trap 'stop_daemon; rm -rf "$tmp"' EXIT
    # Defined here, not at the top level: other scripts that source this file keep their own.
    fail() {
        echo "FAIL: $*" >&2
        local f
        for f in "${fail_files[@]}"; do
            echo "--- $f:" >&2
            tail -n 40 "$tmp/$f" >&2 2>/dev/null || true
        done
        exit 1
    }
}

# daemon_private_home: HOME and the application-data folder inside $tmp, so that the daemon
# finds no configuration of the user's and leaves nothing behind.
daemon_private_home() {
    export HOME="$tmp/home"
    export XDG_DATA_HOME="$tmp/data-home"
    mkdir -p "$HOME"
}

daemon_free_port_py="$(dirname "${BASH_SOURCE[0]}")/../../../scripts/free_port.py"
# freeport: a TCP port on 127.0.0.1, free and held for a minute against other tests' draws
# (scripts/free_port.py says how), which the daemon's listeners bind at once.
freeport() { python3 "$daemon_free_port_py"; }
# free_udp_port [ADDRESS]: a UDP port on ADDRESS (127.0.0.1 by default) that was free a moment
# ago, below the range where resolvers' query sockets land.
free_udp_port() { python3 "$daemon_free_port_py" --udp "${1:-127.0.0.1}"; }

# stop_daemon: TERM, up to five seconds for an orderly exit, then KILL.
stop_daemon() {
    [[ -n ${daemon_pid:-} ]] || return 0
    kill -TERM "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
}

# listening PORT: whether something accepts TCP connections on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# port_listens PORT: whether a socket listens on TCP port PORT, read from the kernel's tables
# without connecting, so that a server that accepts one connection only keeps it for the test.
port_listens() {
    awk -v p="$(printf ':%04X' "$1")" \
        '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# wait_for COND...: up to 30 seconds for the command to succeed; a daemon under ASan on a
# loaded machine may take several seconds to open its ports.
wait_for() {
    for _ in $(seq 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# process_gone PID: whether the process has ended (for wait_for).
process_gone() { ! kill -0 "$1" 2>/dev/null; }

# socks_answers PORT: whether a SOCKS 5 greeting on PORT gets its two-byte answer. Only the running
# event loop answers (a listening socket alone accepts), so afterwards the daemon's signal
# handlers are in place: a signal sent earlier could be lost (INT is ignored by background jobs
# until then) or end the process (HUP).
socks_answers() {
    python3 - "$1" <<'PY'
import socket, sys
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
    s.sendall(b"\x05\x01\x00")
    sys.exit(0 if len(s.recv(2)) == 2 else 1)
except OSError:
    sys.exit(1)
PY
}

# wait_for_loop PID PORT: waits (at most 30 s) until the daemon's event loop answers on PORT.
wait_for_loop() {
    for _ in $(seq 1 300); do
        socks_answers "$2" && return 0
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# ctl LINES...: one controller session over socat to 127.0.0.1:$control, each line ended by CR
# LF; the replies land in $tmp/ctl.out. socat ends when the daemon closes the connection, or 5
# seconds after the input ends.
ctl() {
    local input="" line
    for line in "$@"; do
        input+="$line"$'\r\n'
    done
    printf '%s' "$input" | timeout 10 socat -t 5 - "TCP:127.0.0.1:$control" >"$tmp/ctl.out" || true
}
# reply_has TEXT [WHAT]: the last session's replies hold TEXT, or the test fails.
reply_has() { grep -qF -- "$1" "$tmp/ctl.out" || fail "${2:-reply} lacks: $1"; }

# fail_with_logs MESSAGE LOG...: reports the failure with the last lines of each existing log,
# then ends the test.
fail_with_logs() {
    local msg=$1 f
    shift
    echo "FAIL: $msg" >&2
    for f in "$@"; do
        [[ -e $f ]] || continue
        echo "--- $f:" >&2
        tail -n 15 "$f" >&2
    done
    exit 1
}

# authority_files: for a lone authority under test, its data directory $tmp/data with keys made
# by mox-authority-keys, $tmp/home, the generator's directory of two relays in $tmp/gen with
# its authority lines in $tmp/authorities, and the first relay's descriptor, without the
# store's annotations, in $tmp/desc (a small upload the authority accepts).
authority_files() {
    mkdir -m 700 "$tmp/data" "$tmp/data/keys" "$tmp/home" "$tmp/gen"
    (cd "$tmp/data/keys" && "$MOX_AUTHORITY_KEYS_BIN" --create-identity-key --identity-bits 1024 \
        >"$tmp/keys.out" 2>&1) || { cat "$tmp/keys.out" >&2; fail "the authority key tool failed"; }
    "$MOX_TEST_DIRDATA_BIN" "$tmp/gen" 2 >"$tmp/authorities" || fail "the generator failed"
    cat "$tmp/gen/cached-descriptors" "$tmp/gen/cached-descriptors.new" 2>/dev/null |
        python3 -c '
import sys
text = sys.stdin.read()
start = text.index("router ")
end = text.index("-----END SIGNATURE-----\n", start) + len("-----END SIGNATURE-----\n")
sys.stdout.write(text[start:end])' >"$tmp/desc" || fail "no descriptor was generated"
}

# authority_config ORPORT DIRPORT NICKNAME [LINE...]: the lone authority's configuration in
# $tmp/zovor, logging notices to stdout and info to $tmp/info.log, with the LINEs added.
authority_config() {
    {
        echo "DataDirectory $tmp/data"
        echo "SocksPort 0"
        echo "ORPort 127.0.0.1:$1"
        echo "DirPort 127.0.0.1:$2"
        echo "Address 127.0.0.1"
        echo "Nickname $3"
        echo "ContactInfo test@example.invalid"
        echo "AuthoritativeDirectory 1"
        echo "V3AuthoritativeDirectory 1"
        echo "DirAllowPrivateAddresses 1"
        echo "AssumeReachable 1"
        echo "Log notice stdout"
        echo "Log info file $tmp/info.log"
        shift 3
        (($#)) && printf '%s\n' "$@"
        # Authorities of our own, so that a loopback address is allowed.
        cat "$tmp/authorities"
    } >"$tmp/zovor"
}
