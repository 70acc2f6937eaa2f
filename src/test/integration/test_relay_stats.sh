#!/usr/bin/env bash
# A relay that measures directory requests, entry clients and exit ports, on a testing network
# whose statistics interval is shortened to a few seconds: the periodic writer puts the three
# blocks into the data directory's stats folder once the interval is over, and a freshly built
# extra-info document carries them. A bridge with the same interval tells a controller its
# clients by country in CLIENTS_SEEN events and answers GETINFO status/clients-seen. The GeoIP
# tables are the test fixtures of documentation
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

port_b=$(freeport)
control=$(freeport)
write_config B "$port_b" "NumCPUs 1" "Address 127.0.0.1" "AssumeReachable 1" \
    "ControlPort 127.0.0.1:$control" "BridgeRelay 1" "GeoIPFile $fixtures/geoip"
MOX_TESTING_STATS_INTERVAL=2 start B
wait_for listening "$control" || fail "bridge B's control port never opened"
wait_for test -s "$tmp/B/data/stats/bridge-stats" || fail "the bridge wrote no bridge-stats"
grep -qx "bridge-ip-versions v4=0,v6=0" "$tmp/B/data/stats/bridge-stats" ||
    fail "no IP-version line in bridge-stats"
timeout 60 python3 "$(dirname "${BASH_SOURCE[0]}")/control_session.py" "$control" \
    "$tmp/B/data/control_auth_cookie" "SETEVENTS CLIENTS_SEEN" "GETINFO status/clients-seen" \
    "@wait ^650 CLIENTS_SEEN " "QUIT" >"$tmp/ctl.out" 2>&1 || fail "no CLIENTS_SEEN event came"
reply_has "250-status/clients-seen=TimeStarted=\"" "the clients-seen answer"
reply_has "650 CLIENTS_SEEN TimeStarted=\"" "the event stream"
reply_has " CountrySummary= IPVersions=v4=0,v6=0" "the event stream"
stop B
no_errors B
echo "PASS"
