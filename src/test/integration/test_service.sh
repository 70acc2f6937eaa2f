#!/usr/bin/env bash
# The service commands against the service manager of our own, end to end: install (which starts
# the service), start, stop and remove, with the daemon really running detached in between; a
# stopped service has ended its process, closed its port and removed its pid file.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_service.XXXXXX")
console_pid=""
cleanup() {
    # Whatever the manager still runs for this test goes, by the pid it recorded.
    if [[ -f $XDG_DATA_HOME/services/mox.status ]]; then
        pid=$(sed -nE 's/.*pid=0*([0-9]+) .*/\1/p' "$XDG_DATA_HOME/services/mox.status")
        [[ -n $pid && $pid != 0 ]] && kill -KILL "$pid" 2>/dev/null || true
    fi
    if [[ -n $console_pid ]]; then
        kill -KILL "$console_pid" 2>/dev/null || true
        wait "$console_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
export HOME="$tmp/home"
# Its parents do not exist yet: the manager makes them.
export XDG_DATA_HOME="$tmp/new/data-home"
mkdir -p "$HOME"
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in out err; do
        echo "--- $f:" >&2
        cat "$tmp/$f" >&2 2>/dev/null || true
    done
    echo "--- service log:" >&2
    tail -n 30 "$XDG_DATA_HOME/services/mox.log" >&2 2>/dev/null || true
    exit 1
}

# run CODE ARGS...: mox with a hard time limit, insisting on the exit code.
run() {
    local want=$1
    shift
    local rc=0
    timeout 60 "$MOX_BIN" "$@" >"$tmp/out" 2>"$tmp/err" || rc=$?
    [[ $rc == "$want" ]] || fail "mox $* exited with $rc, expected $want"
}
out_has() { grep -qF -- "$1" "$tmp/out" || fail "stdout lacks: $1"; }

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# alive PID: the process runs (an ended one that nobody reaped yet does not count).
alive() {
    local state
    state=$(sed -nE 's/^[0-9]+ \(.*\) ([A-Z]).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [[ -n $state && $state != Z ]]
}
service_pid() { sed -nE 's/.*pid=0*([0-9]+) .*/\1/p' "$XDG_DATA_HOME/services/mox.status"; }

socks=$(freeport)
conf="$tmp/zovor"
cat >"$conf" <<EOF
SocksPort 127.0.0.1:$socks
DataDirectory $tmp/data
PidFile $tmp/mox.pid
Log notice stdout
EOF

# Unknown commands and services that were never installed.
run 1 --service bogus
out_has "Unrecognized service command 'bogus'"
run 1 --service stop
out_has "OpenService() failed : The specified service does not exist as an installed service."
[[ ! -e $XDG_DATA_HOME/services ]] || fail "a stop made the manager's folder"
run 0 --service install --options -f "$conf"
out_has "Done with CreateService."
out_has "Service installed successfully"
out_has "Service started successfully"
[[ $(stat -c %a "$XDG_DATA_HOME/services") == 700 ]] || fail "the manager's folder is not private"
grep -qF "CommandLine \"$(readlink -f "$MOX_BIN")\" --nt-service \"-f\" \"$conf\"" \
    "$XDG_DATA_HOME/services/mox.service" || fail "recorded command line"
grep -qF "Description Provides an anonymous Internet communication system" \
    "$XDG_DATA_HOME/services/mox.service" || fail "recorded description"

# check_running: the recorded process runs the daemon, which listens and has its pid file.
pid_file_seen=no
check_running() {
    local pid
    pid=$(service_pid)
    [[ -n $pid ]] && alive "$pid" || fail "no service process"
    grep -qa -- "--nt-service" "/proc/$pid/cmdline" || fail "the process is not the service"
    for _ in $(seq 50); do
        listening "$socks" && break
        sleep 0.1
    done
    listening "$socks" || fail "the service does not listen on its SocksPort"
    for _ in $(seq 50); do
        [[ -s $tmp/mox.pid ]] && break
        sleep 0.1
    done
    if [[ -s $tmp/mox.pid ]]; then
        pid_file_seen=yes
        [[ $(cat "$tmp/mox.pid") == "$pid" ]] || fail "the pid file names another process"
    fi
}
# check_stopped: the process ended in order: port closed, pid file gone.
check_stopped() {
    local pid=$1
    ! alive "$pid" || fail "the service process still runs after a stop"
    ! listening "$socks" || fail "the SocksPort is still open after a stop"
    [[ ! -e $tmp/mox.pid ]] || fail "the stopped service left its pid file"
}

check_running
first_pid=$(service_pid)
run 0 --service start
out_has "Service is already running"
run 0 --service stop
out_has "Service stopped successfully"
check_stopped "$first_pid"
grep -qF "Got stop/shutdown request; shutting down cleanly." "$XDG_DATA_HOME/services/mox.log" ||
    fail "the stop did not reach the service as its stop request"
run 0 --service stop
out_has "Service is already stopped"

run 0 --service start
out_has "Service started successfully"
check_running
second_pid=$(service_pid)
[[ $second_pid != "$first_pid" ]] || fail "the service was not started anew"

# remove stops a running service first.
run 0 --service remove
out_has "Service stopped successfully"
out_has "Service removed successfully"
check_stopped "$second_pid"
[[ ! -e $XDG_DATA_HOME/services/mox.service ]] || fail "remove left the record"
run 1 --service start
out_has "OpenService() failed : The specified service does not exist as an installed service."

# The old switches still work, after a deprecation note on standard error.
err_has() { grep -qF -- "$1" "$tmp/err" || fail "stderr lacks: $1"; }
run 0 --install --options -f "$conf"
err_has 'The --install option is deprecated; use "--service install" instead.'
out_has "Service started successfully"
check_running
third_pid=$(service_pid)
run 0 -remove
err_has 'The -remove option is deprecated; use "--service remove" instead.'
out_has "Service removed successfully"
check_stopped "$third_pid"
# "--service" alone is no service command: the daemon's own command line refuses it.
run 1 --service
out_has "Command-line option '--service' with no value. Failing."

# A service whose daemon cannot start is reported as failed with the service's exit code.
echo "ConnLimit banana" >>"$conf"
run 0 --service install --options -f "$conf"
out_has "Service installed successfully"
out_has "Service failed to start : An exception occurred in the service"
run 0 --service remove
sed -i '/ConnLimit banana/d' "$conf"

# A service that ignores the stop: the command gives up after 10 seconds with exit code 1. Its
# stand-in never reports running, so the start command is cut short here.
cat >"$XDG_DATA_HOME/services/mox.service" <<'EOF'
Name mox
DisplayName Mox Win32 Service
Description a stand-in that ignores TERM
CommandLine "/bin/sh" "-c" "trap '' TERM; exec sleep 30"
StartType auto
EOF
rc=0
timeout 2 "$MOX_BIN" --service start >"$tmp/out" 2>"$tmp/err" || rc=$?
[[ $rc == 124 ]] || fail "the start of a silent service returned $rc"
stubborn=$(service_pid)
alive "$stubborn" || fail "the stand-in does not run"
run 1 --service stop
out_has "Service did not stop within 10 seconds."
kill -KILL "$stubborn"
rm -f "$XDG_DATA_HOME/services/mox.service" "$XDG_DATA_HOME/services/mox.status"

# "--nt-service" from a console with a one-shot command: refused after the service error line,
# which comes first in the output as it was printed first.
run 1 --nt-service --hash-password secret
out_has "[err] Unsupported command (--list-fingerprint, --hash-password, --keygen, --dump-config, or --verify-config) in NT service."
first=$(grep -m1 -nF "Service error 1063 : " "$tmp/out" | cut -d: -f1)
refused=$(grep -m1 -nF "Unsupported command" "$tmp/out" | cut -d: -f1)
[[ -n $first && $first -lt $refused ]] || fail "the service error line is not the first of the output"
run 1 --nt-service --verify-config -f "$conf"
out_has "Unsupported command (--list-fingerprint"

# "--nt-service" from a console: the manager did not start it, so it runs as a console daemon.
"$MOX_BIN" --nt-service -f "$conf" >"$tmp/out" 2>"$tmp/err" &
console_pid=$!
# The listeners open while the options are applied, a moment before the main loop takes over
# the signals: a TERM in between would end the process the default way.
wait_for_loop "$console_pid" "$socks" || fail "the console daemon's loop never answered"
kill -TERM "$console_pid"
rc=0
wait "$console_pid" || rc=$?
console_pid=""
[[ $rc == 0 ]] || fail "the console daemon exited with $rc after TERM"
out_has "Service error 1063 : The service process could not connect to the service controller."
out_has "Catching signal TERM, exiting cleanly."

[[ $pid_file_seen == yes ]] || fail "the running service had no pid file"
echo "test_service: all checks passed"
