#!/usr/bin/env bash
# The control port as a new user meets it: the sample client configuration, edited for ports
# that are free now, the daemon in the foreground, and socat as the controller (authenticating
# with the cookie; test_control_auth.sh covers authentication itself). SIGNAL RELOAD after an edit (the new SocksPort opens, the old one closes), a
# reload of a broken file (the running configuration stays, the log says why), NEWNYM twice (the
# second is rate-limited), SAVECONF (the file is rewritten and the old one kept), SIGNAL HALT (exit
# code 0, pid file and control-port file removed), and Ctrl-C on a foreground run.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }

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
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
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

# ctl LINES...: one controller session; the reply lands in $tmp/ctl.out.
ctl() {
    local input=""
    for line in "$@"; do
        input+="$line"$'\r\n'
    done
    printf '%s' "$input" | timeout 10 socat -t 5 - "TCP:127.0.0.1:$control" >"$tmp/ctl.out" || true
}
reply_has() { grep -qF -- "$1" "$tmp/ctl.out" || fail "${2:-reply} lacks: $1"; }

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

# NEWNYM twice within a few seconds: the second waits for the rate limit.
ctl "$auth" "SIGNAL NEWNYM" "QUIT"
reply_has "250 OK"
ctl "$auth" "SIGNAL NEWNYM" "QUIT"
reply_has "250 OK"
wait_for log_has "Rate limiting NEWNYM request: delaying by" || fail "no NEWNYM rate limit"

# SAVECONF: the file is rewritten in one piece and the hand-written one is kept beside it.
cp "$conf" "$tmp/before-save.zovor"
ctl "$auth" "SAVECONF" "QUIT"
reply_has "250 OK" "SAVECONF reply"
head -n1 "$conf" | grep -qF "# This file was generated by Mox" || fail "SAVECONF header"
cmp -s "$tmp/before-save.zovor" "$conf.orig.1" || fail "the old file was not kept as .orig.1"
grep -q "^SocksPort 127.0.0.1:$socks2$" "$conf" || fail "the saved file lacks the SocksPort"
ls "$tmp" | grep -q '\.tmp$' && fail "SAVECONF left a temporary file"
# A rewrite replaces the file with a new one (written aside and renamed), never in place.
inode=$(stat -c %i "$conf")
ctl "$auth" "SAVECONF" "QUIT"
reply_has "250 OK" "second SAVECONF reply"
[[ $(stat -c %i "$conf") != "$inode" ]] || fail "SAVECONF rewrote the file in place"
[[ ! -e $conf.orig.2 ]] || fail "a second SAVECONF renamed the generated file"

# HALT: exit code 0, and the files the daemon wrote for others are gone.
ctl "$auth" "SIGNAL HALT"
reply_has "250 OK"
rc=0
wait "$daemon_pid" || rc=$?
daemon_pid=""
[[ $rc == 0 ]] || fail "HALT ended the daemon with exit code $rc"
[[ ! -e $tmp/mox.pid ]] || fail "HALT left the pid file"
[[ ! -e $tmp/control.port ]] || fail "HALT left the control-port file"

# Ctrl-C on a foreground run. A new process makes a new cookie.
rm -f "$cookie_file"
start_daemon
wait_for test -s "$cookie_file" || fail "no cookie file after the restart"
cookie=$(od -An -tx1 -v "$cookie_file" | tr -d ' \n')
ctl "AUTHENTICATE $cookie" "SIGNAL NEWNYM" "QUIT"
reply_has "250 OK"
kill -INT "$daemon_pid"
rc=0
wait "$daemon_pid" || rc=$?
daemon_pid=""
[[ $rc == 0 ]] || fail "Ctrl-C ended the daemon with exit code $rc"
log_has "Interrupt: exiting cleanly." || fail "the interrupt was not an orderly exit"
[[ ! -e $tmp/mox.pid ]] || fail "Ctrl-C left the pid file"

echo "test_control_port: all checks passed"
