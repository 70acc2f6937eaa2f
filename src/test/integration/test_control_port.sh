#!/usr/bin/env bash
# The control port as a new user meets it: the sample client configuration, edited for ports
# that are free now, the daemon in the foreground, and socat or control_session.py (a small
# controller of our own that keeps its connection open) as the controller, authenticating with
# the cookie (test_control_auth.sh covers authentication itself). SIGNAL RELOAD after an edit
# (the new SocksPort opens, the old one closes), a reload of a broken file (the running
# configuration stays, the log says why), NEWNYM twice (the second is rate-limited, then
# honoured), GETCONF, SETCONF and RESETCONF round trips with their refusals, +LOADCONF with a
# data block, log lines as NOTICE events to two controllers of which one goes away, SAVECONF
# (the file is rewritten with the running values, the old one kept, and a restart reads it
# back), SIGNAL HALT (exit code 0, pid file and control-port file removed), and Ctrl-C on a
# foreground run.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_control.XXXXXX")
daemon_pid=""
cleanup() {
    if [[ -n $daemon_pid ]]; then
        kill -KILL "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data-home"
mkdir -p "$HOME"

fail() {
    echo "FAIL: $*" >&2
    echo "--- last controller reply:" >&2
    cat "$tmp/ctl.out" >&2 2>/dev/null || true
    echo "--- daemon log:" >&2
    tail -n 40 "$tmp/daemon.log" >&2 2>/dev/null || true
    exit 1
}

# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
log_has() { grep -qF -- "$1" "$tmp/daemon.log"; }

data="$tmp/data"
conf="$tmp/zovor"
socks1=$(freeport)
socks2=$(freeport)
socks3=$(freeport)
control=$(freeport)
# The sample, with this machine's free ports and the files the test watches.
sed -e "s/^SocksPort .*/SocksPort 127.0.0.1:$socks1/" \
    -e "s/^ControlPort .*/ControlPort 127.0.0.1:$control/" \
    "$MOX_SOURCE_DIR/examples/client.zovor" >"$conf"
cat >>"$conf" <<EOF
DataDirectory $data
PidFile $tmp/mox.pid
ControlPortWriteToFile $tmp/control.port
EOF
grep -q '^CookieAuthentication 1$' "$conf" || fail "the sample lacks cookie authentication"
grep -q '^Log notice stdout$' "$conf" || fail "the sample does not log to standard output"

start_daemon() {
    "$MOX_BIN" -f "$conf" >"$tmp/daemon.log" 2>&1 &
    daemon_pid=$!
    wait_for listening "$control" || fail "the control port never opened"
}


start_daemon
cookie_file="$data/control_auth_cookie"
wait_for test -s "$cookie_file" || fail "no cookie file was written"
[[ $(stat -c %s "$cookie_file") == 32 ]] || fail "the cookie file is not 32 bytes"
cookie=$(od -An -tx1 -v "$cookie_file" | tr -d ' \n')
auth="AUTHENTICATE $cookie"

wait_for test -s "$tmp/control.port" || fail "no control-port file"
grep -qx "PORT=127.0.0.1:$control" "$tmp/control.port" || fail "control-port file contents"
wait_for test -s "$tmp/mox.pid" || fail "no pid file"
[[ $(cat "$tmp/mox.pid") == "$daemon_pid" ]] || fail "the pid file names another process"
listening "$socks1" || fail "the first SocksPort is not open"

# Reload after an edit: the new port opens and the old one closes.
sed -i "s/^SocksPort .*/SocksPort 127.0.0.1:$socks2/" "$conf"
ctl "$auth" "SIGNAL RELOAD" "QUIT"
reply_has "250 OK"
wait_for listening "$socks2" || fail "the new SocksPort did not open on reload"
wait_for eval "! listening $socks1" || fail "the old SocksPort stayed open after the reload"
log_has "Received reload signal (hup). Reloading config and resetting internal state." ||
    fail "the reload was not logged"

# A broken file: the running configuration stays, and the log says why.
cp "$conf" "$tmp/good.zovor"
sed -i "s/^SocksPort .*/SocksPort 127.0.0.1:$socks3/" "$conf"
echo "ConnLimit banana" >>"$conf"
ctl "$auth" "SIGNAL RELOAD" "QUIT"
reply_has "250 OK"
wait_for log_has "Keeping the current configuration." || fail "the broken reload was not reported"
log_has "ConnLimit" || fail "the log does not say what is wrong with the file"
kill -0 "$daemon_pid" 2>/dev/null || fail "a broken reload ended the daemon"
listening "$socks2" || fail "the running SocksPort closed on a broken reload"
! listening "$socks3" || fail "the broken file's SocksPort was opened"
cp "$tmp/good.zovor" "$conf"

# session STEPS...: one connection of control_session.py, authenticated with the cookie; every
# line it received lands in $tmp/ctl.out (without CR). A session that times out or loses its
# connection fails the test.
session() {
    local rc=0
    timeout 60 python3 "$here/control_session.py" "$control" "$cookie_file" "$@" \
        >"$tmp/ctl.out" || rc=$?
    [[ $rc == 0 ]] || fail "the controller session ended with code $rc"
}
# transcript_is LINES...: the session's lines are exactly these, in order (so no event slipped
# in); a * in a line stands for a message of the option engine.
transcript_is() {
    local -a got
    mapfile -t got <"$tmp/ctl.out"
    [[ ${#got[@]} == "$#" ]] || fail "the session gave ${#got[@]} lines, not $#"
    local i=0 want
    for want in "$@"; do
        # shellcheck disable=SC2053 # the expected line is a pattern on purpose
        [[ ${got[i]} == $want ]] || fail "line $((i + 1)) is not: $want"
        i=$((i + 1))
    done
}

# NEWNYM twice within a few seconds: both are answered, the second waits for the rate limit and
# is honoured when it has passed; a controller listening for NOTICE and INFO sees both.
session "SETEVENTS NOTICE INFO" "SIGNAL NEWNYM" "SIGNAL NEWNYM" \
    "@wait ^650 NOTICE Rate limiting NEWNYM request: delaying by [0-9]+ second" \
    "@wait ^650 INFO .*Honoring delayed NEWNYM request" "SETEVENTS" "QUIT"
[[ $(grep -c '^250 OK$' "$tmp/ctl.out") == 4 ]] || fail "NEWNYM and SETEVENTS were not all answered"
log_has "Rate limiting NEWNYM request: delaying by" || fail "the NEWNYM rate limit was not logged"

# Reading and changing options: GETCONF of single, several and unknown keys, SETCONF of two
# options in one go (one with a quoted value), refusals that leave the options as they were,
# RESETCONF back to the default.
session "GETCONF SocksPort" "GETCONF" "getconf  socksport NoSuchOption ConnLimit AlsoNotAnOption" \
    'SETCONF MaxCircuitDirtiness=1234 ContactInfo="ops \"at\" example.org"' \
    "GETCONF MaxCircuitDirtiness ContactInfo" \
    "SETCONF ConnLimit=banana" "SETCONF NoSuchOption=1" 'SETCONF ContactInfo="unterminated' \
    'SETCONF ContactInfo="x\"' "GETCONF ConnLimit ContactInfo" \
    "RESETCONF MaxCircuitDirtiness ContactInfo" "GETCONF MaxCircuitDirtiness ContactInfo" "QUIT"
transcript_is \
    "250 SocksPort=127.0.0.1:$socks2" \
    "250 OK" \
    '552-Unrecognized configuration key "NoSuchOption"' \
    '552 Unrecognized configuration key "AlsoNotAnOption"' \
    "250 OK" \
    "250-MaxCircuitDirtiness=1234" \
    '250 ContactInfo=ops "at" example.org' \
    "513 Unacceptable option value: *ConnLimit*" \
    "552 Unrecognized option: *NoSuchOption*" \
    "551 Couldn't parse string" \
    "551 Couldn't parse string" \
    "250-ConnLimit=1000" \
    '250 ContactInfo=ops "at" example.org' \
    "250 OK" \
    "250-MaxCircuitDirtiness=600" \
    "250 ContactInfo" \
    "250 closing connection"
log_has "Controller gave us config lines that didn't validate:" || fail "the refused SETCONF was not logged"

# A list option: two SocksPort lines open two listeners and read back as two lines; a refusal
# in the same command as a good value changes nothing.
socks4=$(freeport)
socks5=$(freeport)
session "SETCONF SocksPort=127.0.0.1:$socks4 SocksPort=127.0.0.1:$socks5" "GETCONF SocksPort" \
    "SETCONF SocksPort=127.0.0.1:$socks3 ConnLimit=-1" "GETCONF SocksPort" "QUIT"
transcript_is "250 OK" "250-SocksPort=127.0.0.1:$socks4" "250 SocksPort=127.0.0.1:$socks5" \
    "513 Unacceptable option value: *" \
    "250-SocksPort=127.0.0.1:$socks4" "250 SocksPort=127.0.0.1:$socks5" "250 closing connection"
listening "$socks4" || fail "the first of two SocksPorts is not open"
listening "$socks5" || fail "the second of two SocksPorts is not open"
wait_for eval "! listening $socks2" || fail "the replaced SocksPort stayed open"
! listening "$socks3" || fail "a refused SETCONF opened a listener"

# +LOADCONF: a data block takes the place of the file. The running file plus one line, then a
# broken text and a change that is not allowed while running, both refused without a change.
loadconf=$'+LOADCONF\n'"$(grep -v '^[.]' "$tmp/good.zovor")"$'\nMaxCircuitDirtiness 777\n.'
session "$loadconf" "GETCONF SocksPort MaxCircuitDirtiness ContactInfo" \
    $'+LOADCONF\nSocksPort 127.0.0.1:'"$socks3"$'\nConnLimit banana\n.' \
    $'+LOADCONF\n'"$(grep -v '^DataDirectory' "$tmp/good.zovor")"$'\nDataDirectory '"$tmp/other"$'\n.' \
    "GETCONF SocksPort MaxCircuitDirtiness" "QUIT"
transcript_is "250 OK" \
    "250-SocksPort=127.0.0.1:$socks2" "250-MaxCircuitDirtiness=777" "250 ContactInfo" \
    "552 Invalid config file: *ConnLimit*" \
    "553 Transition not allowed: *DataDirectory*" \
    "250-SocksPort=127.0.0.1:$socks2" "250 MaxCircuitDirtiness=777" "250 closing connection"
wait_for listening "$socks2" || fail "+LOADCONF did not open its SocksPort"
wait_for eval "! listening $socks4" || fail "+LOADCONF left a SocksPort of the old options open"
! listening "$socks3" || fail "a refused +LOADCONF opened a listener"
log_has "Controller gave us config file that didn't validate:" || fail "the refused +LOADCONF was not logged"

# Log lines as events, and a controller that goes away. The first controller listens for NOTICE
# and stays; a second asks for NOTICE and WARN, then leaves without reading while its command's
# notices are being sent. The first still gets the notices, a third that asked for nothing gets
# none, and an unknown event name keeps the events a controller had.
socks6=$(freeport)
rm -f "$tmp/first.ready"
timeout 60 python3 "$here/control_session.py" "$control" "$cookie_file" "SETEVENTS NOTICE" \
    "SETEVENTS NOTICE NOSUCHEVENT" "@touch $tmp/first.ready" \
    "@wait ^650 NOTICE Opening Socks listener on 127.0.0.1:$socks6\$" \
    "@wait ^650 NOTICE Opening Socks listener on 127.0.0.1:$socks2\$" "QUIT" \
    >"$tmp/first.out" &
first_pid=$!
wait_for test -e "$tmp/first.ready" || fail "the first controller did not subscribe"
session "SETEVENTS NOTICE WARN" "@send SETCONF SocksPort=127.0.0.1:$socks6" "@close"
wait_for listening "$socks6" || fail "the departed controller's SETCONF did not take"
session "SETCONF SocksPort=127.0.0.1:$socks2" "GETCONF SocksPort" "QUIT"
transcript_is "250 OK" "250 SocksPort=127.0.0.1:$socks2" "250 closing connection"
rc=0
wait "$first_pid" || rc=$?
cp "$tmp/first.out" "$tmp/ctl.out"
[[ $rc == 0 ]] || fail "the first controller did not see both notices (code $rc)"
grep -qxF '552 Unrecognized event "NOSUCHEVENT"' "$tmp/ctl.out" || fail "an unknown event was taken"
grep -qx "650 NOTICE Closing no-longer-configured Socks listener on 127.0.0.1:$socks2" "$tmp/ctl.out" ||
    fail "the first controller missed a notice"
kill -0 "$daemon_pid" 2>/dev/null || fail "a departed controller ended the daemon"
wait_for listening "$socks2" || fail "the SocksPort did not come back"

# SAVECONF: the file is rewritten in one piece and the hand-written one is kept beside it.
cp "$conf" "$tmp/before-save.zovor"
ctl "$auth" "SAVECONF" "QUIT"
reply_has "250 OK" "SAVECONF reply"
head -n1 "$conf" | grep -qF "# This file was generated by Mox" || fail "SAVECONF header"
cmp -s "$tmp/before-save.zovor" "$conf.orig.1" || fail "the old file was not kept as .orig.1"
grep -q "^SocksPort 127.0.0.1:$socks2$" "$conf" || fail "the saved file lacks the SocksPort"
grep -qx "MaxCircuitDirtiness 777" "$conf" || fail "the saved file lacks the value +LOADCONF set"
grep -qx "DataDirectory $data" "$conf" || fail "the saved file lacks the DataDirectory"
! grep -q "^ContactInfo" "$conf" || fail "the saved file keeps a value +LOADCONF dropped"
! grep -q "^ConnLimit" "$conf" || fail "the saved file holds a default or a refused value"
ls "$tmp" | grep -q '\.tmp$' && fail "SAVECONF left a temporary file"
# A rewrite replaces the file with a new one (written aside and renamed), never in place.
inode=$(stat -c %i "$conf")
ctl "$auth" "SAVECONF" "QUIT"
reply_has "250 OK" "second SAVECONF reply"
[[ $(stat -c %i "$conf") != "$inode" ]] || fail "SAVECONF rewrote the file in place"
[[ ! -e $conf.orig.2 ]] || fail "a second SAVECONF renamed the generated file"

# HALT: exit code 0, and the files the daemon wrote for others are gone. A controller that
# listens for log events while the process ends sees its connection closed; the events still
# queued then go with the process, cleanly.
rm -f "$tmp/listener.ready"
timeout 60 python3 "$here/control_session.py" "$control" "$cookie_file" \
    "SETEVENTS DEBUG INFO NOTICE WARN ERR" "@touch $tmp/listener.ready" "@eof" \
    >"$tmp/listener.out" &
listener_pid=$!
wait_for test -e "$tmp/listener.ready" || fail "the listening controller did not subscribe"
ctl "$auth" "SIGNAL HALT"
reply_has "250 OK"
rc=0
wait "$daemon_pid" || rc=$?
daemon_pid=""
[[ $rc == 0 ]] || fail "HALT ended the daemon with exit code $rc"
rc=0
wait "$listener_pid" || rc=$?
[[ $rc == 0 ]] || fail "the listening controller's connection did not close at HALT (code $rc)"
[[ ! -e $tmp/mox.pid ]] || fail "HALT left the pid file"
[[ ! -e $tmp/control.port ]] || fail "HALT left the control-port file"

# Ctrl-C on a foreground run. A new process makes a new cookie.
rm -f "$cookie_file"
start_daemon
wait_for test -s "$cookie_file" || fail "no cookie file after the restart"
cookie=$(od -An -tx1 -v "$cookie_file" | tr -d ' \n')
ctl "AUTHENTICATE $cookie" "SIGNAL NEWNYM" "QUIT"
reply_has "250 OK"
# The restart read the file SAVECONF wrote.
session "GETCONF MaxCircuitDirtiness SocksPort" "QUIT"
transcript_is "250-MaxCircuitDirtiness=777" "250 SocksPort=127.0.0.1:$socks2" "250 closing connection"
kill -INT "$daemon_pid"
rc=0
wait "$daemon_pid" || rc=$?
daemon_pid=""
[[ $rc == 0 ]] || fail "Ctrl-C ended the daemon with exit code $rc"
log_has "Interrupt: exiting cleanly." || fail "the interrupt was not an orderly exit"
[[ ! -e $tmp/mox.pid ]] || fail "Ctrl-C left the pid file"

echo "test_control_port: all checks passed"
