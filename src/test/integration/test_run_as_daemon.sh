#!/usr/bin/env bash
# RunAsDaemon 1 as a user meets it: the command returns 0 once the daemon serves, and the
# process the pid file names runs on in a session of its own with its standard streams on
# /dev/null, answers on its control port, logs nowhere unless told to, and stops on SIGTERM,
# removing its pid file. A start that fails (a port already taken) makes the command fail with
# the daemon's error, and leaves no process behind.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"

holder_pid=""
daemon_test_begin run_as_daemon start.out ctl.out
trap 'stop_daemon; [[ -z $holder_pid ]] || kill "$holder_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
daemon_private_home

control=$(freeport)
socks=$(freeport)
pidfile="$tmp/mox.pid"
cat >"$tmp/zovor" <<EOF
DataDirectory $tmp/data
SocksPort 127.0.0.1:$socks
ControlPort 127.0.0.1:$control
CookieAuthentication 1
PidFile $pidfile
RunAsDaemon 1
EOF

# session_of PID: the session id of a process (the field after the state, the parent, the group).
session_of() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $4 }'; }

# ---- A start in the background ----
rc=0
timeout 60 "$MOX_BIN" -f "$tmp/zovor" >"$tmp/start.out" 2>&1 </dev/null || rc=$?
((rc == 0)) || fail "the start in the background exited with $rc"
[[ -s $pidfile ]] || fail "the command returned before the pid file was written"
daemon_pid=$(<"$pidfile")
[[ $daemon_pid =~ ^[0-9]+$ ]] || fail "the pid file holds '$daemon_pid'"
kill -0 "$daemon_pid" 2>/dev/null || fail "the process the pid file names is not running"
((daemon_pid != $$)) || fail "the pid file names the test itself"
[[ $(session_of "$daemon_pid") == "$daemon_pid" ]] ||
    fail "the daemon leads no session of its own (session $(session_of "$daemon_pid"))"
[[ $(session_of "$daemon_pid") != $(session_of $$) ]] || fail "the daemon shares the test's session"
for fd in 0 1 2; do
    [[ $(readlink "/proc/$daemon_pid/fd/$fd") == /dev/null ]] ||
        fail "descriptor $fd of the daemon is $(readlink "/proc/$daemon_pid/fd/$fd"), not /dev/null"
done
# What it said while starting reached the caller; nothing came after the caller returned.
grep -qF "Opening Control listener on 127.0.0.1:$control" "$tmp/start.out" ||
    fail "the start-up messages did not reach the caller"
before=$(stat -c %s "$tmp/start.out")

# It serves: the control port answers, and the SOCKS port too.
cookie="$tmp/data/control_auth_cookie"
[[ -s $cookie ]] || fail "no cookie file was written"
auth="AUTHENTICATE $(od -An -tx1 -v "$cookie" | tr -d ' \n')"
ctl "$auth" "GETINFO process/pid" "GETCONF Log RunAsDaemon"
reply_has "250-process/pid=$daemon_pid" "GETINFO process/pid"
# No Log line was given and none was added for a process without a terminal.
reply_has "250-Log" "GETCONF Log"
! grep -q "^250-Log=" "$tmp/ctl.out" || fail "a Log line was added: $(grep '^250-Log=' "$tmp/ctl.out")"
reply_has "250 RunAsDaemon=1" "GETCONF RunAsDaemon"
socks_answers "$socks" || fail "the SOCKS port does not answer"
(($(stat -c %s "$tmp/start.out") == before)) || fail "the daemon still writes to the caller's output"

# SIGTERM ends it in order: the pid file goes.
kill -TERM "$daemon_pid"
wait_for process_gone "$daemon_pid" || fail "the daemon did not stop on SIGTERM"
daemon_pid=""
[[ ! -e $pidfile ]] || fail "the pid file was left behind"

# ---- A start that fails ----
busy=$(freeport)
python3 -c '
import socket, sys, time
s = socket.socket()
# As the daemon does: the port free_port.py holds in TIME_WAIT can then be taken.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(120)' "$busy" &
holder_pid=$!
wait_for port_listens "$busy" || fail "the port could not be taken for the test"
sed -i "s/^SocksPort .*/SocksPort 127.0.0.1:$busy/" "$tmp/zovor"
rc=0
timeout 60 "$MOX_BIN" -f "$tmp/zovor" >"$tmp/start.out" 2>&1 </dev/null || rc=$?
((rc != 0)) || fail "a start whose port is taken exited with 0"
((rc != 124)) || fail "a start whose port is taken did not return"
grep -qF "Could not bind to 127.0.0.1:$busy" "$tmp/start.out" || fail "the daemon's error did not reach the caller"
grep -qF "Failed to bind one of the listener ports." "$tmp/start.out" ||
    fail "the reason of the failure did not reach the caller"
[[ ! -e $pidfile ]] || fail "a failed start left a pid file"
! pgrep -f -- "-f $tmp/zovor" >/dev/null || fail "a failed start left a process behind"
echo "PASS"
