# Helpers the process tests share; sourced, never run. A script that uses stop_daemon keeps the
# pid of its running mox in daemon_pid.

# freeport: a TCP port on 127.0.0.1 that was free a moment ago.
freeport() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
