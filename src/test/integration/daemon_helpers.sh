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

# freeport: a TCP port on 127.0.0.1 that was free a moment ago. It is drawn at random below the
# kernel's range for outgoing connections: a port the kernel hands out for a bind to port 0 lies
# in that range, where any test's outgoing connection may take it before the daemon binds it.
freeport() {
    python3 -c '
import random, socket
lo = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(10000, max(lo, 10001))
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
'
}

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

# wait_for COND...: up to 10 seconds for the command to succeed.
wait_for() {
    for _ in $(seq 100); do
        "$@" && return 0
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
