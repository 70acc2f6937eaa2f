#!/usr/bin/env bash
# A relay that measures directory requests, entry clients and exit ports, on a testing network
# whose statistics interval is shortened to a few seconds: the periodic writer puts the three
# blocks into the data directory's stats folder once the interval is over, and a freshly built
# extra-info document carries them. The GeoIP tables are the test fixtures of documentation
# addresses; nothing leaves loopback.
set -euo pipefail

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
fixtures="$MOX_SOURCE_DIR/src/test/fixtures/geoip"

port_r=$(freeport)
auth_orport=$(freeport)
control=$(freeport)
write_config R "$port_r" "NumCPUs 1" "Address 127.0.0.1" "AssumeReachable 1" \
    "ControlPort 127.0.0.1:$control" "ExitRelay 1" "ExitPolicy accept *:80,reject *:*" \
    "GeoIPFile $fixtures/geoip" "GeoIPv6File $fixtures/geoip6" \
    "DirReqStatistics 1" "EntryStatistics 1" "ExitPortStatistics 1"
# A public relay measures; its uploads go to an authority that is not there.
sed -i -e '/^PublishServerDescriptor 0$/d' -e '/^ExitRelay 0$/d' "$tmp/R/zovor"
MOX_TESTING_STATS_INTERVAL=3 start R
wait_for listening "$port_r" || fail "relay R never listened"
expect_log R "Configured to measure statistics."

stats="$tmp/R/data/stats"
for f in dirreq-stats entry-stats exit-stats; do
    wait_for test -s "$stats/$f" || fail "no $f file was written"
done
head -n1 "$stats/dirreq-stats" | grep -Eq '^dirreq-stats-end [0-9-]+ [0-9:]+ \([0-9]+ s\)$' ||
    fail "bad dirreq-stats head: $(head -n1 "$stats/dirreq-stats")"
grep -qx "dirreq-v3-tunneled-dl complete=0,timeout=0,running=0" "$stats/dirreq-stats" ||
    fail "no tunnelled download line"
grep -qx "entry-ips " "$stats/entry-stats" || fail "no empty entry-ips line"
grep -qx "exit-streams-opened other=0" "$stats/exit-stats" || fail "no exit-streams line"
[[ $(stat -c %a "$stats") == 700 ]] || fail "the stats folder is not private"

ctl "AUTHENTICATE $(xxd -p -c 64 "$tmp/R/data/control_auth_cookie")" \
    "GETINFO status/fresh-relay-descs" "QUIT"
reply_has "dirreq-stats-end " "the fresh extra-info document"
reply_has "entry-stats-end " "the fresh extra-info document"
reply_has "exit-stats-end " "the fresh extra-info document"
stop R
no_errors R
echo "PASS"
