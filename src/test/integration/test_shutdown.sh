#!/usr/bin/env bash
# The orderly shutdown as real processes show it, asked for through the control port. SIGNAL
# SHUTDOWN ends a client at once. A relay closes its listeners but keeps its control port, and
# exits by itself once ShutdownWaitLength has passed; a second SHUTDOWN during the wait ends it
# at once. Every one of these exits has code 0, removes the pid file and the control-port file
# and saves the state file as its last act; a file that vanished meanwhile costs a warning only.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"

# No authority listens here: the nodes only need a testing network that keeps them on loopback.
auth_orport=$(freeport)

# node NAME ORPORT [LINE...]: a node with a control port, a pid file and a control-port file.
node() {
    local name=$1 orport=$2
    shift 2
    ctlport[$name]=$(freeport)
    write_config "$name" "$orport" "ControlPort 127.0.0.1:${ctlport[$name]}" \
        "PidFile $tmp/$name/pid" "ControlPortWriteToFile $tmp/$name/control.port" "$@"
    start "$name"
    wait_for test -s "$tmp/$name/data/control_auth_cookie" ||
        fail "$name wrote no control cookie"
    wait_for test -s "$tmp/$name/control.port" || fail "$name wrote no control-port file"
    [[ -s $tmp/$name/pid ]] || fail "$name wrote no pid file"
}
declare -A ctlport=()

# signal NAME SIGNAL: one authenticated controller session that sends the signal.
signal() {
    local cookie
    cookie=$(od -An -tx1 -v "$tmp/$1/data/control_auth_cookie" | tr -d ' \n')
    control=${ctlport[$1]}
    ctl "AUTHENTICATE $cookie" "SIGNAL $2" "QUIT"
    [[ $(grep -c "^250 OK" "$tmp/ctl.out") == 2 ]] || fail "$1 did not take SIGNAL $2"
}

# exits_with_zero NAME: the node ends by itself within 30 seconds with exit code 0.
exits_with_zero() {
    local pid=${pids[$1]}
    wait_for eval "! kill -0 $pid 2>/dev/null" || fail "$1 did not exit"
    local rc=0
    wait "$pid" || rc=$?
    unset "pids[$1]"
    [[ $rc == 0 ]] || fail "$1 exited with code $rc"
}

# cleaned_up NAME: what the clean-up leaves behind: no pid or control-port file, and the state
# file saved after the node had decided to exit (the text of that decision is the argument).
cleaned_up() {
    [[ ! -e $tmp/$1/pid ]] || fail "$1 left its pid file"
    [[ ! -e $tmp/$1/control.port ]] || fail "$1 left its control-port file"
    local decided saved
    decided=$(grep -nF -- "$2" "$tmp/$1/log" | tail -n 1 | cut -d: -f1)
    saved=$(grep -nF "Saved state to \"$tmp/$1/data/state\"" "$tmp/$1/log" | tail -n 1 | cut -d: -f1)
    [[ -n $decided ]] || fail "$1 never said: $2"
    [[ -n $saved && $saved -gt $decided ]] || fail "$1 did not save its state on the way out"
}

# ---- A client ends at once ----
node C ""
signal C SHUTDOWN
exits_with_zero C
cleaned_up C "Interrupt: exiting cleanly."

# ---- A relay ends by itself after the wait ----
port_r=$(freeport)
node R "$port_r" "ShutdownWaitLength 3"
wait_for listening "$port_r" || fail "R never listened"
signal R SHUTDOWN
expect_log R "Interrupt: we have stopped accepting new connections, and will shut down in 3 seconds. Interrupt again to exit now."
exits_with_zero R
cleaned_up R "Clean shutdown finished. Exiting."

# ---- During a long wait a relay stops accepting and keeps its control port; a second
# SHUTDOWN ends it at once ----
port_s=$(freeport)
node S "$port_s" "ShutdownWaitLength 600"
wait_for listening "$port_s" || fail "S never listened"
signal S SHUTDOWN
expect_log S "will shut down in 600 seconds"
# The listeners go in the close pass right after the command.
wait_for eval "! port_listens $port_s" || fail "S still listens on its ORPort during the wait"
listening "${ctlport[S]}" || fail "S closed its control port during the wait"
kill -0 "${pids[S]}" 2>/dev/null || fail "S did not wait"
# Someone removed the pid file meanwhile: the clean-up says so and goes on.
rm "$tmp/S/pid"
signal S SHUTDOWN
exits_with_zero S
cleaned_up S "SIGINT received a second time; exiting now."
log_has S "[warn] Couldn't unlink pid file $tmp/S/pid: No such file or directory" ||
    fail "S did not warn about its vanished pid file"

echo "test_shutdown: all checks passed"
