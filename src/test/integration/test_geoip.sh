#!/usr/bin/env bash
# The country tables in a running client: GeoIPFile and GeoIPv6File name small files of
# documentation-range addresses, and a controller asks GETINFO ip-to-country/ for addresses of
# both families, one between the ranges, one that is no address; then SETCONF names another IPv4
# file, which is read at once, and the answer changes. DisableNetwork keeps the client off the
# network: nothing leaves loopback.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin geoip daemon.log ctl.out
daemon_private_home

fixtures="$MOX_SOURCE_DIR/src/test/fixtures/geoip"
control=$(freeport)
conf="$tmp/zovor"
cat >"$conf" <<CONF
DataDirectory $tmp/data
SocksPort 0
ControlPort 127.0.0.1:$control
CookieAuthentication 1
DisableNetwork 1
Log notice stdout
GeoIPFile $fixtures/geoip
GeoIPv6File $fixtures/geoip6
CONF

"$MOX_BIN" -f "$conf" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
wait_for listening "$control" || fail "the control port never opened"
cookie_file="$tmp/data/control_auth_cookie"
wait_for test -s "$cookie_file" || fail "no cookie file was written"
# The tables are read after the control port opens.
wait_for grep -qF "Parsing GEOIP IPv4 file $fixtures/geoip." "$tmp/daemon.log" ||
    fail "the IPv4 file was not read"
wait_for grep -qF "Parsing GEOIP IPv6 file $fixtures/geoip6." "$tmp/daemon.log" ||
    fail "the IPv6 file was not read"

# ctl STEP...: one authenticated controller connection; its output lands in $tmp/ctl.out.
ctl() {
    timeout 60 python3 "$here/control_session.py" "$control" "$cookie_file" "$@" \
        >"$tmp/ctl.out" 2>&1 || fail "the controller session failed: $*"
}
line_is() { grep -qxF -- "$1" "$tmp/ctl.out" || fail "no reply line '$1'"; }

ctl "GETINFO ip-to-country/192.0.2.1" \
    "GETINFO ip-to-country/192.0.2.200 ip-to-country/2001:db8:2::1 ip-to-country/203.0.113.200" \
    "GETINFO ip-to-country/not-an-address" \
    "QUIT"
line_is "250-ip-to-country/192.0.2.1=us"
line_is "250 OK"
line_is "250-ip-to-country/192.0.2.200=de"
line_is "250-ip-to-country/2001:db8:2::1=se"
line_is "250-ip-to-country/203.0.113.200=??"
line_is "551 Invalid address family"

# A changed option reads the new file at once; the IPv6 table stays.
printf '# replaces the test table\n3221225984,3221226239,PT\n' >"$tmp/geoip-other"
ctl "SETCONF GeoIPFile=$tmp/geoip-other" \
    "GETINFO ip-to-country/192.0.2.200 ip-to-country/198.51.100.1 ip-to-country/2001:db8::1" \
    "QUIT"
line_is "250-ip-to-country/192.0.2.200=pt"
line_is "250-ip-to-country/198.51.100.1=??"
line_is "250-ip-to-country/2001:db8::1=nl"
grep -qF "Parsing GEOIP IPv4 file $tmp/geoip-other." "$tmp/daemon.log" ||
    fail "the new IPv4 file was not read"

echo "ok"
