#!/usr/bin/env bash
# A directory authority on loopback, with keys from mox-authority-keys, admits an uploaded
# descriptor: the first POST is answered 200, the same descriptor again "X-Descriptor-Not-New:
# Yes", and after an approved-routers "!reject" line and a SIGHUP the descriptor is refused.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_AUTHORITY_KEYS_BIN:?MOX_AUTHORITY_KEYS_BIN must name the authority key tool}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
for bin in "$MOX_BIN" "$MOX_AUTHORITY_KEYS_BIN" "$MOX_TEST_DIRDATA_BIN"; do
    [[ -x $bin ]] || { echo "FAIL: $bin is missing" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "FAIL: curl is missing" >&2; exit 1; }

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
daemon_test_begin dir_admission out info.log headers

authority_files
fingerprint=$(sed -n 's/^fingerprint //p' "$tmp/desc")
[[ -n $fingerprint ]] || fail "the descriptor names no fingerprint"

orport=$(freeport)
dirport=$(freeport)
base="http://127.0.0.1:$dirport"
authority_config "$orport" "$dirport" admissiontest

HOME="$tmp/home" XDG_DATA_HOME="$tmp/home" "$MOX_BIN" -f "$tmp/zovor" >"$tmp/out" 2>&1 &
daemon_pid=$!
up() {
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited early"
    curl -s -m 5 -o /dev/null "$base/robots.txt"
}
wait_for up || wait_for up || wait_for up || fail "the authority's DirPort did not come up"
[[ -f $tmp/data/key-pinning-journal ]] || fail "no key-pinning journal was opened"

# post: uploads the descriptor; prints the status, headers in $tmp/headers.
post() {
    curl -s -m 10 -D "$tmp/headers" -o /dev/null -w '%{http_code}' --data-binary @"$tmp/desc" \
        "$base/mox/"
}

[[ $(post) == 200 ]] || fail "the first upload was not accepted"
grep -q "Added descriptor from" "$tmp/info.log" || fail "no line about the added descriptor"
[[ $(post) == 200 ]] || fail "the second upload did not give 200"
grep -qi '^X-Descriptor-Not-New: Yes' "$tmp/headers" || fail "the second upload was not 'not new'"

echo "!reject $fingerprint" >"$tmp/data/approved-routers"
kill -HUP "$daemon_pid"
reloaded() { [[ $(grep -c 'Reloading approved fingerprints' "$tmp/info.log") -ge 2 ]]; }
wait_for reloaded || fail "the approved-routers file was not reloaded on SIGHUP"
grep -q "is now rejected" "$tmp/info.log" || fail "the known relay was not dropped on reload"
[[ $(post) == 400 ]] || fail "the rejected relay's upload was not refused"
grep -q "Fingerprint is marked rejected" "$tmp/info.log" || fail "no line about the refusal"
stop_daemon
echo "ok"
