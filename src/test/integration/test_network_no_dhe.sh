#!/usr/bin/env bash
# The private network on a TLS library without finite-field DHE suites, as hardened and
# cut-down builds are: every link then opens through the in-protocol handshake. The library is
# made to look so by a preload fixture that drops the DHE names from every cipher string; where
# the real library already lacks them, the network also runs once without the fixture. Each run
# fetches a page through three hops with curl, and no node may abort or report a bug.
set -euo pipefail
: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_AUTHORITY_KEYS_BIN:?MOX_AUTHORITY_KEYS_BIN must name mox-authority-keys}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
: "${MOX_NO_DHE_PRELOAD:?MOX_NO_DHE_PRELOAD must name the preload fixture}"
for tool in python3 curl openssl /usr/sbin/dnsmasq; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
[[ -f $MOX_NO_DHE_PRELOAD ]] || { echo "FAIL: no preload fixture at $MOX_NO_DHE_PRELOAD"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_no_dhe.XXXXXX")
script=$MOX_SOURCE_DIR/scripts/network.sh
net=""
cleanup() {
    [[ -n $net && -f $net/pids ]] && bash "$script" stop "$net" >/dev/null 2>&1 || true
    [[ -n ${MOX_KEEP_TMP:-} ]] || rm -rf "$tmp"
}
trap cleanup EXIT
# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
export MOX_BIN MOX_AUTHORITY_KEYS_BIN
export MOX_NET_TIMEOUT=200

# The sanitizer runtime must otherwise come first among a program's libraries.
preload_env=(LD_PRELOAD="$MOX_NO_DHE_PRELOAD"
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")

env "${preload_env[@]}" openssl ciphers DHE-RSA-AES256-SHA >/dev/null 2>&1 &&
    { echo "FAIL: the fixture leaves DHE-RSA-AES256-SHA in place"; exit 1; }
modes=(fixture)
if ! openssl ciphers DHE-RSA-AES256-SHA >/dev/null 2>&1; then
    echo "this TLS library has no DHE suites of its own: the network also runs without the fixture"
    modes+=(plain)
fi

for mode in "${modes[@]}"; do
    net=$tmp/$mode
    fail() { fail_with_logs "$mode: $*" "$net"/*/log; }
    run=(bash "$script" start "$net" --relays 3)
    [[ $mode == fixture ]] && run=(env "${preload_env[@]}" "${run[@]}")
    "${run[@]}" >"$tmp/$mode.out" 2>&1 ||
        { cat "$tmp/$mode.out" >&2; fail "the network did not start"; }
    socks=$(awk '$1 == "SOCKS" {print $2}' "$net/endpoints")
    web=$(awk '$1 == "WEB" {print $2}' "$net/endpoints")
    curl --silent --show-error --max-time 30 --retry 4 --retry-delay 2 --retry-all-errors \
        --socks5-hostname "$socks" "$web" | grep -q "Hello from a web server" ||
        fail "no page through three hops"
    grep -q "offers none of the v1 link ciphers, so only the in-protocol handshake can be used" \
        "$net"/auth0/log || fail "the authority did not say that the v1 ciphers are missing"
    [[ $(grep -c "offers none of the v1 link ciphers" "$net"/auth0/log) -eq 1 ]] ||
        fail "the missing v1 ciphers were reported more than once"
    ! grep -l "Bug:\|aborting" "$net"/*/log || fail "a node reported a bug or aborted"
    bash "$script" stop "$net" >/dev/null || fail "stop failed"
    net=""
    echo "$mode: a page came through three hops"
done
echo "PASS"
