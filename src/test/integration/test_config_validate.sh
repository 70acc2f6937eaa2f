#!/usr/bin/env bash
# Validation and installation of options as a user meets them: refused configurations with their
# messages through --verify-config, the cookie a bare control port gets, a first start on a
# machine whose data folders do not exist yet, and a damaged state file set aside.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_config_validate.XXXXXX")
daemon_pid=""
cleanup() {
    if [[ -n $daemon_pid ]]; then
        kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# Nothing may touch the real home directory.
export HOME="$tmp/home"
unset XDG_DATA_HOME
mkdir -p "$HOME"
umask 022

fail() {
    echo "FAIL: $*" >&2
    echo "--- stdout:" >&2
    cat "$tmp/out" >&2 || true
    exit 1
}

# run CODE ARGS...: runs mox and insists on the exit code; output lands in $tmp/out.
run() {
    local want=$1
    shift
    local rc=0
    "$MOX_BIN" "$@" >"$tmp/out" 2>&1 </dev/null || rc=$?
    [[ $rc == "$want" ]] || fail "mox $* exited with $rc, expected $want"
}
out_has() { grep -qF -- "$1" "$tmp/out" || fail "output lacks: $1"; }
out_lacks() { ! grep -qF -- "$1" "$tmp/out" || fail "output has: $1"; }

# verify_fails MESSAGE LINE...: a file of these lines is refused with this message.
verify_fails() {
    local msg=$1
    shift
    printf '%s\n' "DataDirectory $tmp/verify-data" "$@" >"$tmp/bad.zovor"
    run 1 -f "$tmp/bad.zovor" --verify-config
    out_has "[warn] Failed to parse/validate config: $msg"
    out_has "Reading config failed--see warnings above."
}

# ---- Refused configurations ----
verify_fails "Nickname 'no_good' is wrong length or contains illegal characters." \
    "Nickname no_good"
verify_fails "ConnLimit must be greater than 0, but was set to 0" "ConnLimit 0"
verify_fails "Port '70000' out of range in LongLivedPorts" "LongLivedPorts 22,70000"
verify_fails "Servers must be able to freely connect to the rest of the Internet, so they must not set UseBridges." \
    "ORPort 9001" "UseBridges 1"
verify_fails "BandwidthRate (3221225471) must be at most 2147483647" "BandwidthRate 3 GB"
verify_fails "AccountingRule must be 'sum', 'max', 'in', or 'out'" "AccountingRule SUM"
verify_fails "Socks5ProxyPassword must be included with Socks5ProxyUsername." \
    "Socks5Proxy 127.0.0.1:1080" "Socks5ProxyUsername alice"
verify_fails "KeepalivePeriod option must be positive." "KeepalivePeriod 0"
verify_fails "BridgeRelay is 1, ORPort is not set. This is an invalid combination." "BridgeRelay 1"
verify_fails "SocksPort and ORPort both use 127.0.0.1:9050." "SocksPort 9050" "ORPort 127.0.0.1:9050"
# A DirAuthority line with a bad v3 identity is refused, not taken as another kind of authority.
verify_fails "Directory authority/fallback line did not parse. See logs for details." \
    "DirAuthority a orport=1 v3ident=12AB 192.0.2.1:80 0123456789ABCDEF0123456789ABCDEF01234567"
out_has "[warn] Bad v3 identity digest '12AB' on DirAuthority line"
[[ ! -e $tmp/verify-data ]] || fail "--verify-config created the data directory"

# ---- A control port without authentication gets cookie authentication ----
printf 'DataDirectory %s\nControlPort 127.0.0.1:9051\n' "$tmp/verify-data" >"$tmp/ctl.zovor"
run 0 -f "$tmp/ctl.zovor" --verify-config
out_has "ControlPort is open, but no authentication method has been configured."
out_has "Turning on CookieAuthentication"
out_has "Configuration was valid"

# wait_for_lock DIR: the daemon has locked its data directory (at most ~10 s).
wait_for_lock() {
    for _ in $(seq 1 100); do
        kill -0 "$daemon_pid" 2>/dev/null || return 1
        if [[ -e $1/lock ]] && ! flock -n "$1/lock" true 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}
stop_daemon() {
    kill "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
}

# ---- A first start with none of the data folders in place ----
[[ ! -e $HOME/.local ]] || fail "the new home already has .local"
"$MOX_BIN" SocksPort 0 >"$tmp/out" 2>&1 </dev/null &
daemon_pid=$!
wait_for_lock "$HOME/.local/share/mox" || fail "the first start did not take its lock"
[[ $(stat -c %a "$HOME/.local/share/mox") == 700 ]] ||
    fail "data directory mode is $(stat -c %a "$HOME/.local/share/mox")"
[[ $(stat -c %a "$HOME/.local") == 755 ]] || fail ".local mode is $(stat -c %a "$HOME/.local")"
[[ $(stat -c %a "$HOME/.local/share") == 755 ]] || fail "share mode is wrong"
out_lacks "Error creating directory"
stop_daemon

# ---- A state file damaged by a syntax error is set aside and a fresh one used ----
data="$tmp/daemon-data"
mkdir -p "$data"
chmod 700 "$data"
printf 'AccountingSecondsActive 20\nMoxVersion "bad \\q escape"\n' >"$data/state"
cp "$data/state" "$tmp/damaged"
"$MOX_BIN" SocksPort 0 DataDirectory "$data" >"$tmp/out" 2>&1 </dev/null &
daemon_pid=$!
wait_for_lock "$data" || fail "the daemon with a damaged state did not start"
for _ in $(seq 1 50); do
    grep -q '^MoxVersion Mox ' "$data/state" 2>/dev/null && break
    sleep 0.1
done
cmp -s "$tmp/damaged" "$data/state.0" || fail "the damaged state was not kept as state.0"
grep -q '^MoxVersion Mox ' "$data/state" || fail "no fresh state was written"
out_has "Unable to parse state in \"$data/state\". Moving it aside to \"$data/state.0\"."
stop_daemon

echo "test_config_validate: all checks passed"
