#!/usr/bin/env bash
# A relay whose weekly accounting period began a minute ago, with a state file that expects the
# quota to go fast, sleeps from the start of its period until a wake-up time later in the week.
# A controller then turns accounting off (SETCONF AccountingMax=0). The period has not ended, so
# over the next seconds the relay never says that it did; it says once that it sleeps on until
# the wake-up time, and keeps answering its controller. The network stays off, so nothing
# leaves loopback.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
command -v socat >/dev/null || { echo "SKIP: socat is not installed"; exit 0; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin accounting_off daemon.log ctl.out
daemon_private_home
export TZ=UTC

watch_seconds=5
control=$(freeport)
# The period: weekly, starting on this weekday at the minute before last; the state file carries
# its start and an estimate of 100 MiB a minute against a quota of 10 MiB, so the quota lasts
# seconds and the wake-up time falls anywhere in the week, chosen from the relay's identity key.
# It lies in the minute already gone only by a 1 in 10,000 chance; then a new key gives another.
read -r weekday hhmm period_start < <(python3 -c '
import time
t = (int(time.time()) - 60) // 60 * 60
tm = time.gmtime(t)
print(tm.tm_wday + 1, time.strftime("%H:%M", tm), time.strftime("%Y-%m-%d_%H:%M:%S", tm))')
mkdir -m 700 "$tmp/data"
cat >"$tmp/data/state" <<EOF
AccountingIntervalStart ${period_start/_/ }
AccountingExpectedUsage 104857600
AccountingSecondsActive 7200
EOF
cat >"$tmp/zovor" <<EOF
DataDirectory $tmp/data
SocksPort 0
ORPort 127.0.0.1:$(freeport)
Address 127.0.0.1
ControlPort 127.0.0.1:$control
CookieAuthentication 1
DisableNetwork 1
AccountingMax 10 MB
AccountingStart week $weekday $hhmm
Log notice stdout
EOF

for attempt in 1 2 3; do
    rm -rf "$tmp/data/keys" "$tmp/data/control_auth_cookie"
    "$MOX_BIN" -f "$tmp/zovor" >"$tmp/daemon.log" 2>&1 &
    daemon_pid=$!
    wait_for grep -qF "Configured hibernation." "$tmp/daemon.log" ||
        fail "the relay never configured its hibernation"
    grep -qF "the scheduled wake-up time is " "$tmp/daemon.log" && break
    stop_daemon
    (( attempt < 3 )) || fail "three identity keys all gave a wake-up time in the past minute"
done
wait_for listening "$control" || fail "the control port never opened"
wait_for test -s "$tmp/data/control_auth_cookie" || fail "no cookie file was written"
cookie=$(od -An -tx1 -v "$tmp/data/control_auth_cookie" | tr -d ' \n')

wait_for grep -qF "Going dormant." "$tmp/daemon.log" ||
    fail "the relay did not go dormant at the start of its period"
ctl "AUTHENTICATE $cookie" "GETINFO accounting/hibernating accounting/interval-wake" "QUIT"
reply_has "250-accounting/hibernating=hard"

ctl "AUTHENTICATE $cookie" "SETCONF AccountingMax=0" "QUIT"
[[ $(grep -c "^250 OK" "$tmp/ctl.out") == 2 ]] || fail "SETCONF AccountingMax=0 was refused"
sleep "$watch_seconds"

ctl "AUTHENTICATE $cookie" "GETINFO accounting/enabled accounting/hibernating" "QUIT"
reply_has "250-accounting/enabled=0"
reply_has "250-accounting/hibernating=hard"
kill -0 "$daemon_pid" 2>/dev/null || fail "the relay died"
ended=$(grep -c "Accounting period ended" "$tmp/daemon.log" || true)
(( ended == 0 )) || fail "the relay said $ended times in $watch_seconds s that its period ended"
told=$(grep -c "Accounting is no longer enabled, but this period's wake-up time is still ahead" \
    "$tmp/daemon.log" || true)
(( told == 1 )) || fail "the relay said $told times that it sleeps on without accounting"
echo "PASS: with accounting turned off the dormant relay said once that it sleeps on, and never that its period ended"
