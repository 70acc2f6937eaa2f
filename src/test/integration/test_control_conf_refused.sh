#!/usr/bin/env bash
# Configuration requests through the control port that cannot be carried out leave the daemon
# serving as it was: SAVECONF for a configuration file whose old copy cannot be given a name
# fails and the daemon answers the next command and stops on SIGTERM; a SETCONF or +LOADCONF
# that installs new logs and is then refused by a later step keeps the old logs, so lines go on
# landing in the old log file and none in the new one.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"

daemon_test_begin conf_refused daemon.log ctl.out
daemon_private_home

control=$(freeport)
# The last path component is as long as a name may be, less the room for ".orig.N": the file
# can be read and rewritten, but no name for keeping the hand-written copy can exist.
conf="$tmp/$(printf 'c%.0s' {1..250})"
old_log="$tmp/old.log"
new_log="$tmp/new.log"
cat >"$conf" <<EOF
DataDirectory $tmp/data
SocksPort 0
ControlPort 127.0.0.1:$control
CookieAuthentication 1
Log notice stdout
Log notice file $old_log
EOF

"$MOX_BIN" -f "$conf" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
wait_for listening "$control" || fail "the control port never opened"
wait_for test -s "$tmp/data/control_auth_cookie" || fail "no cookie file was written"
auth="AUTHENTICATE $(od -An -tx1 -v "$tmp/data/control_auth_cookie" | tr -d ' \n')"

# ---- SAVECONF with no name to keep the old file under ----
ctl "$auth" "SAVECONF" "GETINFO version"
reply_has "551 Unable to write configuration to disk." "SAVECONF"
reply_has "250-version=" "the command after SAVECONF"
grep -qF "Couldn't rename configuration file \"$conf\" to \"$conf.orig.1\": File name too long" \
    "$tmp/daemon.log" || fail "the failed rename was not reported"
grep -qx "Log notice file $old_log" "$conf" || fail "the configuration file was changed"
# A later session is served as well.
ctl "$auth" "GETCONF ControlPort"
reply_has "250 ControlPort=127.0.0.1:$control" "GETCONF after SAVECONF"

# ---- A refused change keeps the old logs ----
# lines_after FILE SIZE: what FILE gained past its first SIZE bytes.
lines_after() { tail -c +"$(($2 + 1))" "$1"; }

# refused_keeps_logs WHAT LINES...: the session LINES is refused with 553, and afterwards a new
# control connection is logged in the old log file and nothing is added to the new one.
refused_keeps_logs() {
    local what=$1
    shift
    ctl "$auth" "$@"
    reply_has "553 Unable to set option" "$what"
    local old_size new_size=0
    old_size=$(stat -c %s "$old_log")
    [[ -e $new_log ]] && new_size=$(stat -c %s "$new_log")
    ctl "$auth" "GETCONF Log"
    reply_has "250-Log=notice stdout" "GETCONF Log after $what"
    reply_has "250 Log=notice file $old_log" "GETCONF Log after $what"
    wait_for eval 'lines_after "$old_log" "$old_size" | grep -qF "New control connection opened"' ||
        fail "after $what the old log file gets no lines"
    if [[ -e $new_log ]] && (($(stat -c %s "$new_log") != new_size)); then
        fail "after $what lines went to the new log file: $(lines_after "$new_log" "$new_size")"
    fi
}

refused_keeps_logs "SETCONF" \
    "SETCONF Log=\"info file $new_log\" CookieAuthFile=$tmp/nonexistent/dir/cookie"
grep -qF "Error writing auth cookie to \"$tmp/nonexistent/dir/cookie\"." "$tmp/daemon.log" ||
    fail "the refused cookie file was not reported"

refused_keeps_logs "+LOADCONF" "+LOADCONF" "DataDirectory $tmp/data" "SocksPort 0" \
    "ControlPort 127.0.0.1:$control" "CookieAuthentication 1" \
    "CookieAuthFile $tmp/nonexistent/dir/cookie" "Log info file $new_log" "."

# An accepted change does move the logs.
ctl "$auth" "SETCONF Log=\"info file $new_log\""
reply_has "250 OK" "SETCONF of a good Log line"
ctl "$auth" "GETINFO version"
grep -qF "New control connection opened" "$new_log" || fail "the accepted Log line took no effect"

# SIGTERM still ends the daemon in order.
kill -TERM "$daemon_pid"
wait_for process_gone "$daemon_pid" || fail "the daemon did not stop on SIGTERM"
rc=0
wait "$daemon_pid" || rc=$?
daemon_pid=""
((rc == 0)) || fail "the daemon exited with $rc on SIGTERM"
echo "PASS"
