#!/usr/bin/env bash
# Onion services of a real daemon, without any network: a configured HiddenServiceDir gets its
# private directory, key and hostname, and keeps its address over a restart; over the control
# port ADD_ONION NEW:BEST answers a ServiceID and a PrivateKey, the same key again collides while
# the service runs and gives the same id once it is deleted, DEL_ONION removes it and a second
# DEL_ONION is refused, a connection's own services go when it closes, and a detached service
# outlives its connection and is removed from another. The private key never reaches the log. A
# damaged key file stops the start and is left as it was.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin control_onion daemon.log ctl.out
daemon_private_home

data="$tmp/data"
hsdir="$tmp/hs"
control=$(freeport)
cat >"$tmp/zovor" <<EOF
DataDirectory $data
SocksPort 0
ControlPort 127.0.0.1:$control
CookieAuthentication 1
DisableNetwork 1
Log info file $tmp/daemon.log
HiddenServiceDir $hsdir
HiddenServicePort 80 127.0.0.1:8080
EOF

start() {
    "$MOX_BIN" -f "$tmp/zovor" >"$tmp/stdout.log" 2>&1 &
    daemon_pid=$!
    wait_for listening "$control" || fail "the control port never opened"
}

# session STEPS...: one authenticated connection; its lines land in $tmp/ctl.out.
session() {
    local rc=0
    timeout 60 python3 "$here/control_session.py" "$control" "$data/control_auth_cookie" "$@" \
        >"$tmp/ctl.out" 2>&1 || rc=$?
    [[ $rc == 0 ]] || fail "the controller session ended with code $rc: $*"
}
has() { grep -qE -- "$1" "$tmp/ctl.out" || fail "no line matching '$1' for: $2"; }
lacks() { ! grep -qE -- "$1" "$tmp/ctl.out" || fail "a line matches '$1' for: $2"; }
value() { sed -n -E "s/^250-$1=(.*)$/\\1/p" "$tmp/ctl.out" | tr -d '\r' | head -n 1; }

start
wait_for test -s "$data/control_auth_cookie" || fail "no cookie file was written"
wait_for test -s "$hsdir/hostname" || fail "the configured service wrote no hostname"
address=$(cat "$hsdir/hostname")
[[ $address =~ ^[a-z2-7]{16}\.onion$ ]] || fail "hostname holds '$address'"
[[ $(stat -c %a "$hsdir") == 700 ]] || fail "the service directory is not private"
[[ $(stat -c %a "$hsdir/private_key") == 600 ]] || fail "the key file is not private"

# A new key, its collision, deletion, and the same key again.
session "ADD_ONION NEW:BEST Port=80"
has "^250-ServiceID=[a-z2-7]{16}$" "ADD_ONION NEW:BEST"
has "^250-PrivateKey=RSA1024:[A-Za-z0-9+/=]+$" "ADD_ONION NEW:BEST"
has "^250 OK$" "ADD_ONION NEW:BEST"
id=$(value ServiceID)
key=$(value PrivateKey)
# That connection has closed, so its service is gone: the key gives the same id again.
session "ADD_ONION $key Port=80" "ADD_ONION $key Port=81" "GETINFO onions/current" \
    "DEL_ONION $id" "DEL_ONION $id" "GETINFO onions/current"
[[ $(value ServiceID) == "$id" ]] || fail "the same key gave another id"
has "^550 Onion address collision$" "a second ADD_ONION while the first runs"
has "^250-onions/current=$id$" "GETINFO onions/current"
has "^250 OK$" "DEL_ONION"
has "^552 Unknown Onion Service id$" "a second DEL_ONION"
has "^551 No onion services of the specified type.$" "onions/current after DEL_ONION"

# A detached service outlives its connection and any controller may remove it.
session "ADD_ONION NEW:BEST Port=80 Flags=Detach,DiscardPK" "GETINFO onions/detached"
detached=$(value ServiceID)
[[ -n $detached ]] || fail "no ServiceID for the detached service"
lacks "^250-PrivateKey=" "Flags=DiscardPK"
has "^250-onions/detached=$detached$" "GETINFO onions/detached"
session "GETINFO onions/detached" "GETINFO onions/current" "DEL_ONION $detached" \
    "DEL_ONION $detached" "GETINFO onions/detached"
has "^250-onions/detached=$detached$" "onions/detached from another connection"
has "^551 No onion services of the specified type.$" "onions/current of a new connection"
has "^250 OK$" "DEL_ONION of a detached service"
has "^552 Unknown Onion Service id$" "a second DEL_ONION of the detached service"

blob=${key#RSA1024:}
! grep -qF -- "${blob:0:40}" "$tmp/daemon.log" "$tmp/stdout.log" ||
    fail "the private key reached the log"

# A restart on the same directory keeps the address.
stop_daemon
# The listener opens before the new cookie is written: wait for the new one, not the old.
rm -f "$data/control_auth_cookie"
start
wait_for test -s "$data/control_auth_cookie" || fail "no cookie after the restart"
session "GETINFO version"
[[ $(cat "$hsdir/hostname") == "$address" ]] || fail "the address changed over a restart"
stop_daemon

# A damaged key file stops the start with a clear error, and stays as it was for its owner.
printf -- '-----BEGIN RSA PRIVATE KEY-----\nnot a key\n' >"$hsdir/private_key"
before=$(sha256sum <"$hsdir/private_key")
rc=0
timeout 60 "$MOX_BIN" -f "$tmp/zovor" >"$tmp/damaged.log" 2>&1 || rc=$?
[[ $rc != 0 && $rc != 124 ]] || fail "a damaged private_key did not stop the start (code $rc)"
grep -q "Could not load the onion-service key from" "$tmp/daemon.log" "$tmp/damaged.log" ||
    fail "no clear error for the damaged key: $(tail -n 5 "$tmp/damaged.log")"
[[ $(sha256sum <"$hsdir/private_key") == "$before" ]] || fail "the damaged key file was changed"
echo "PASS"
