#!/usr/bin/env bash
# Controller authentication as a new user meets it, with socat and a python3 controller of our
# own: PROTOCOLINFO, AUTHENTICATE with the cookie in hexadecimal, the safe-cookie exchange, the
# refusals (514 and 515 close the connection), the 1 MiB command limit, and a hashed password
# made by --hash-password.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin control_auth ctl.out daemon.log
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data-home"
mkdir -p "$HOME"

data="$tmp/data"
conf="$tmp/zovor"
control=$(freeport)
sed -e "s/^SocksPort .*/SocksPort 127.0.0.1:$(freeport)/" \
    -e "s/^ControlPort .*/ControlPort 127.0.0.1:$control/" \
    "$MOX_SOURCE_DIR/examples/client.zovor" >"$conf"
echo "DataDirectory $data" >>"$conf"

start_daemon() {
    rm -f "$data/control_auth_cookie"
    "$MOX_BIN" -f "$conf" >"$tmp/daemon.log" 2>&1 &
    daemon_pid=$!
    wait_for listening "$control" || fail "the control port never opened"
}

# ctl_file FILE: the same with the input taken from a file.
ctl_file() {
    timeout 20 socat -t 5 - "TCP:127.0.0.1:$control" <"$1" >"$tmp/ctl.out" || true
}
reply_is() {
    local want="$1" got
    got=$(tr -d '\r' <"$tmp/ctl.out")
    [[ $got == "$want" ]] || fail "${2:-reply} is not: $want"
}

# long_command_input LEN NEXT: authenticating, a FROB command of LEN bytes with its CR LF, and
# the command NEXT.
long_command_input() {
    python3 - "$cookie" "$1" "$2" <<'PY'
import sys
cookie, length, after = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.stdout.write("AUTHENTICATE %s\r\n" % cookie)
sys.stdout.write("FROB " + "x" * (length - 7) + "\r\n")
sys.stdout.write(after + "\r\n")
PY
}

# ---- Cookie authentication (the sample's) ----
start_daemon
cookie_file="$data/control_auth_cookie"
wait_for test -s "$cookie_file" || fail "no cookie file was written"
[[ $(stat -c %s "$cookie_file") == 32 ]] || fail "the cookie file is not 32 bytes"
[[ $(stat -c %a "$cookie_file") == 600 ]] || fail "the cookie file is readable by others"
cookie=$(od -An -tx1 -v "$cookie_file" | tr -d ' \n')

ctl "PROTOCOLINFO 1" "QUIT"
reply_has "250-PROTOCOLINFO 1"
reply_has "250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"$cookie_file\""
reply_has "250-VERSION Mox=\""
reply_has "250 closing connection"

ctl "AUTHENTICATE $cookie" "PROTOCOLINFO" "QUIT"
reply_has "250 OK"
reply_has "250-PROTOCOLINFO 1"
reply_has "250 closing connection"

# A refusal closes the connection: the command after it gets no answer.
ctl "AUTHENTICATE 00" "PROTOCOLINFO"
reply_is "515 Authentication failed: Wrong length on authentication cookie." "wrong length"
ctl "AUTHENTICATE ${cookie:0:63}" "PROTOCOLINFO"
reply_has "551 Invalid hexadecimal encoding."
! grep -q PROTOCOLINFO "$tmp/ctl.out" || fail "the connection stayed open after 551"
ctl "GETINFO version" "PROTOCOLINFO"
reply_is "514 Authentication required." "GETINFO before authenticating"
ctl "PROTOCOLINFO" "PROTOCOLINFO" "AUTHENTICATE $cookie"
reply_has "514 Authentication required."
[[ $(tail -n1 "$tmp/ctl.out" | tr -d '\r') == "514 Authentication required." ]] ||
    fail "a second PROTOCOLINFO did not close the connection"

# ---- The safe-cookie exchange ----
python3 "$here/safecookie_controller.py" "$control" "$cookie_file" "PROTOCOLINFO" "QUIT" \
    >"$tmp/ctl.out" || fail "the safe-cookie controller failed"
reply_has "250 AUTHCHALLENGE SERVERHASH="
[[ $(sed -n 2p "$tmp/ctl.out") == "250 OK" ]] || fail "the safe-cookie answer was refused"
reply_has "250-PROTOCOLINFO 1"
reply_has "250 closing connection"
python3 "$here/safecookie_controller.py" "$control" "$cookie_file" --bad-answer "PROTOCOLINFO" \
    >"$tmp/ctl.out" || true
reply_has "515 Authentication failed: Safe cookie response did not match expected value."
! grep -q "PROTOCOLINFO 1" "$tmp/ctl.out" || fail "a wrong safe-cookie answer let the controller in"
# After a challenge the plain cookie no longer counts.
ctl "AUTHCHALLENGE SAFECOOKIE" "AUTHENTICATE $cookie"
reply_has "515 Authentication failed: Safe cookie response did not match expected value."
ctl "AUTHCHALLENGE SAFECOOKIE 0102 junk"
reply_is "513 Junk at end of AUTHCHALLENGE command" "junk after the nonce"

# ---- A moved cookie file: the file PROTOCOLINFO names holds the cookie in force ----
# cookie_file_named: the COOKIEFILE that PROTOCOLINFO names now.
cookie_file_named() {
    ctl "PROTOCOLINFO" "QUIT"
    tr -d '\r' <"$tmp/ctl.out" | sed -n 's/^250-AUTH METHODS=.* COOKIEFILE="\(.*\)"$/\1/p'
}
mkdir -p "$tmp/moved"
moved="$tmp/moved/cookie"
ctl "AUTHENTICATE $cookie" "SETCONF CookieAuthFile=$moved" "QUIT"
reply_is $'250 OK\n250 OK\n250 closing connection' "SETCONF CookieAuthFile"
[[ $(cookie_file_named) == "$moved" ]] || fail "PROTOCOLINFO does not name the moved cookie file"
[[ -s $moved ]] || fail "the moved cookie file was not written"
[[ $(stat -c %a "$moved") == 600 ]] || fail "the moved cookie file is readable by others"
[[ $(od -An -tx1 -v "$moved" | tr -d ' \n') == "$cookie" ]] || fail "the moved file holds another cookie"
ls "$tmp/moved" | grep -q '\.tmp$' && fail "a temporary cookie file was left behind"
# A login through the advertised file, both ways; the old file keeps working.
named=$(cookie_file_named)
ctl "AUTHENTICATE $(od -An -tx1 -v "$named" | tr -d ' \n')" "PROTOCOLINFO" "QUIT"
reply_has "250 OK"
reply_has "COOKIEFILE=\"$moved\""
python3 "$here/safecookie_controller.py" "$control" "$named" "GETINFO version" "QUIT" \
    >"$tmp/ctl.out" || fail "the safe-cookie login through the moved file failed"
[[ $(sed -n 2p "$tmp/ctl.out") == "250 OK" ]] || fail "the safe-cookie answer from the moved file was refused"
ctl "AUTHENTICATE $cookie" "QUIT"
reply_has "250 OK"
# Group-readable only when asked, and the same cookie again.
ctl "AUTHENTICATE $cookie" "SETCONF CookieAuthFile=$tmp/moved/grp CookieAuthFileGroupReadable=1" "QUIT"
reply_is $'250 OK\n250 OK\n250 closing connection' "SETCONF to a group-readable file"
[[ $(stat -c %a "$tmp/moved/grp") == 640 ]] || fail "the group-readable cookie file is not 0640"
[[ $(od -An -tx1 -v "$tmp/moved/grp" | tr -d ' \n') == "$cookie" ]] || fail "the group-readable file holds another cookie"
ctl "AUTHENTICATE $cookie" "RESETCONF CookieAuthFile CookieAuthFileGroupReadable" "QUIT"
reply_has "250 OK"
[[ $(cookie_file_named) == "$cookie_file" ]] || fail "the cookie file did not move back"
[[ $(od -An -tx1 -v "$cookie_file" | tr -d ' \n') == "$cookie" ]] || fail "the cookie changed on the way back"
# A file that cannot be written is refused with the change, and the process goes on as before.
ctl "AUTHENTICATE $cookie" "SETCONF CookieAuthFile=$tmp/no-such-folder/cookie" "QUIT"
reply_has "553 Unable to set option: Couldn't write the control cookie to the new cookie file." \
    "SETCONF to an unwritable file"
kill -0 "$daemon_pid" 2>/dev/null || fail "an unwritable cookie file ended the process"
[[ $(cookie_file_named) == "$cookie_file" ]] || fail "PROTOCOLINFO names the refused cookie file"
ctl "AUTHENTICATE $cookie" "GETCONF CookieAuthFile" "QUIT"
reply_has "250 CookieAuthFile"
grep -q "no-such-folder" "$tmp/ctl.out" && fail "the refused cookie file was kept in the options"
# A reload of a configuration that names another file does the same.
echo "CookieAuthFile $tmp/moved/reloaded" >>"$conf"
ctl "AUTHENTICATE $cookie" "SIGNAL RELOAD" "QUIT"
reply_has "250 OK"
wait_for test -s "$tmp/moved/reloaded" || fail "the reload did not write the named cookie file"
[[ $(cookie_file_named) == "$tmp/moved/reloaded" ]] || fail "PROTOCOLINFO does not name the reloaded file"
ctl "AUTHENTICATE $(od -An -tx1 -v "$tmp/moved/reloaded" | tr -d ' \n')" "QUIT"
reply_has "250 OK"
sed -i '/^CookieAuthFile /d' "$conf"
ctl "AUTHENTICATE $cookie" "SIGNAL RELOAD" "QUIT"
reply_has "250 OK"

# ---- The command limit: 1048575 bytes with the line end pass, 1048576 do not ----
long_command_input 1048575 QUIT >"$tmp/long_ok.in"
ctl_file "$tmp/long_ok.in"
reply_has '510 Unrecognized command "FROB"'
reply_has "250 closing connection"
long_command_input 1048576 PROTOCOLINFO >"$tmp/long_bad.in"
ctl_file "$tmp/long_bad.in"
reply_has "500 Line too long."
! grep -q "PROTOCOLINFO 1" "$tmp/ctl.out" || fail "the connection stayed open after 500"
kill -0 "$daemon_pid" || fail "the long command ended the daemon"
stop_daemon

# ---- A hashed password made by --hash-password, cookies off ----
hash=$("$MOX_BIN" --hash-password - <<<"pass word")
sed -i "s/^CookieAuthentication 1$/CookieAuthentication 0/" "$conf"
echo "HashedControlPassword $hash" >>"$conf"
start_daemon
ctl "PROTOCOLINFO" "QUIT"
reply_has "250-AUTH METHODS=HASHEDPASSWORD"$'\r'
ctl 'AUTHENTICATE "pass word"' "PROTOCOLINFO" "QUIT"
reply_has "250 OK"
reply_has "250-PROTOCOLINFO 1"
ctl 'AUTHENTICATE "pass"' "PROTOCOLINFO"
reply_is "515 Authentication failed: Password did not match HashedControlPassword value from configuration" "wrong password"
ctl "AUTHCHALLENGE SAFECOOKIE"
reply_is "515 Cookie authentication is disabled" "AUTHCHALLENGE without cookies"
stop_daemon

echo "test_control_auth: all checks passed"
