#!/usr/bin/env bash
# The mox binary from the outside: informational switches, refused starts and exit codes.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_cli.XXXXXX")
daemon_pid=""
cleanup() {
    if [[ -n $daemon_pid ]]; then
        kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# Nothing may touch the real home directory: the default folders live in the temporary one.
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data-home"
mkdir -p "$HOME"

fail() {
    echo "FAIL: $*" >&2
    echo "--- stdout:" >&2
    cat "$tmp/out" >&2 || true
    echo "--- stderr:" >&2
    cat "$tmp/err" >&2 || true
    exit 1
}

# run CODE ARGS...: runs mox and insists on the exit code; output lands in $tmp/out, $tmp/err.
run() {
    local want=$1
    shift
    local rc=0
    "$MOX_BIN" "$@" >"$tmp/out" 2>"$tmp/err" || rc=$?
    [[ $rc == "$want" ]] || fail "mox $* exited with $rc, expected $want"
}

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"

out_has() { grep -qF -- "$1" "$tmp/out" || fail "stdout lacks: $1"; }
out_lacks() { ! grep -qF -- "$1" "$tmp/out" || fail "stdout has: $1"; }

# --version: one line, the version only (four numbers, then the kind of build).
run 0 --version
[[ $(wc -l <"$tmp/out") == 1 ]] || fail "--version printed more than one line"
grep -qE '^Mox version [0-9]+(\.[0-9]+){3}(-[a-z]+)*\.$' "$tmp/out" || fail "--version line"
version=$(sed -E 's/^Mox version (.*)\.$/\1/' "$tmp/out")
# The build's own version text, as CMake defines it.
if [[ -n ${MOX_EXPECTED_VERSION:-} ]]; then
    [[ $version == "$MOX_EXPECTED_VERSION" ]] || fail "--version gave $version, built $MOX_EXPECTED_VERSION"
fi

# --library-versions: compiled and running versions of the three libraries.
run 0 --library-versions
[[ $(head -n1 "$tmp/out") == "Mox version $version. " ]] || fail "--library-versions first line"
grep -qP '^Library versions\tCompiled\t\tRuntime$' "$tmp/out" || fail "library header line"
grep -qP '^Libevent\t\t\S+ *\t\t\S+$' "$tmp/out" || fail "libevent line"
grep -qP '^OpenSSL \t\t\S+ *\t\t\S+$' "$tmp/out" || fail "OpenSSL line"
grep -qP '^Zlib    \t\t\S+ *\t\t\S+$' "$tmp/out" || fail "zlib line"
if command -v openssl >/dev/null; then
    # The library's version: the openssl program names it apart when it was built against
    # another one ("OpenSSL 3.0.19 ... (Library: OpenSSL 3.0.22 ...)").
    ossl=$(openssl version | sed -n 's/.*(Library: OpenSSL \([^ ]*\).*/\1/p')
    [[ -n $ossl ]] || ossl=$(openssl version | awk '{print $2}')
    grep -qP "^OpenSSL \t\t\S+ *\t\t\Q$ossl\E$" "$tmp/out" || fail "OpenSSL runtime is not $ossl"
fi
[[ $(wc -l <"$tmp/out") == 5 ]] || fail "--library-versions printed extra lines"

# -h and --help: the usage, and no start-up chatter below warnings.
for sw in -h --help; do
    run 0 "$sw"
    out_has "mox -f <moxrc> [args]"
    grep -q '^--list-moxrc-options lists every option; the README describes the common ones' \
        "$tmp/out" || fail "$sw: documentation line"
    out_lacks "[notice]"
done

# --list-moxrc-options names options one per line.
run 0 --list-moxrc-options
out_has "DataDirectory"

# An unknown switch: a refused start.
run 1 --no-such-switch
out_has "Command-line option '--no-such-switch' with no value. Failing."
out_has "Reading config failed--see warnings above."
run 1 --no-such-switch 1
out_has "Unknown option 'no-such-switch'.  Failing."

# One-shot commands.
run 0 --verify-config DataDirectory "$tmp/verify"
out_has "Configuration was valid"
[[ ! -e $tmp/verify ]] || fail "--verify-config created the data directory"
run 0 --verify-config --quiet DataDirectory "$tmp/verify"
[[ ! -s $tmp/out ]] || fail "--verify-config --quiet printed something"
run 1 --dump-config nonsense
grep -qF "No valid argument to --dump-config found!" "$tmp/err" || fail "--dump-config complaint"
run 0 --hash-password "pass word"
grep -qE '^16:[0-9A-F]{16}60[0-9A-F]{40}$' "$tmp/out" || fail "--hash-password form"
# "-" reads the password from standard input instead of the process list.
run 0 --hash-password - <<<"pass word"
grep -qE '^16:[0-9A-F]{16}60[0-9A-F]{40}$' "$tmp/out" || fail "--hash-password - form"
run 1 --hash-password - </dev/null
run 0 --help
out_has 'give "-"'
run 1 --newpass --verify-config
out_has "--newpass specified without --keygen!"
run 1 --list-fingerprint DataDirectory "$tmp/client"
out_has "Clients don't have long-term identity keys. Exiting."

# Without DataDirectory the data directory is the default folder under the data home.
run 0 --verify-config
[[ ! -e $XDG_DATA_HOME/mox ]] || fail "a one-shot command created the default folder"

# The daemon: it takes the data directory's lock and keeps running; a second one on the same
# directory waits once and gives up with exit code 1, and the first is unharmed.
datadir="$tmp/daemon-data"
daemon_socks=$(freeport)
"$MOX_BIN" SocksPort "127.0.0.1:$daemon_socks" DataDirectory "$datadir" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
locked=no
for _ in $(seq 1 300); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    if [[ -e $datadir/lock ]] && ! flock -n "$datadir/lock" true 2>/dev/null; then
        locked=yes
        break
    fi
    sleep 0.1
done
[[ $locked == yes ]] || { cat "$tmp/daemon.log" >&2; fail "the daemon never took its lock"; }
[[ $(stat -c %a "$datadir") == 700 ]] || fail "data directory mode is $(stat -c %a "$datadir")"

run 1 SocksPort 0 DataDirectory "$datadir"
out_has "It looks like another Mox process is running with the same data directory."
out_has "No, it's still there.  Exiting."
[[ $(grep -c "Waiting 5 seconds" "$tmp/out") == 1 ]] || fail "the second process waited more than once"
kill -0 "$daemon_pid" 2>/dev/null || fail "the first daemon died"

# HUP reloads and the daemon keeps running; USR1 dumps statistics.
wait_for_loop "$daemon_pid" "$daemon_socks" || { cat "$tmp/daemon.log" >&2; fail "the daemon's loop never answered"; }
kill -HUP "$daemon_pid"
for _ in $(seq 1 100); do
    grep -qF "Received reload signal (hup)." "$tmp/daemon.log" && break
    sleep 0.1
done
grep -qF "Received reload signal (hup)." "$tmp/daemon.log" || fail "HUP did not reload"
kill -USR1 "$daemon_pid"
sleep 0.3
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died of HUP or USR1"

# A second daemon that finds the lock taken waits; the first ends meanwhile: TERM is the orderly
# stop, exit code 0.
second_socks=$(freeport)
"$MOX_BIN" SocksPort "127.0.0.1:$second_socks" DataDirectory "$datadir" >"$tmp/second.log" 2>&1 &
second_pid=$!
wait_for grep -qF "Waiting 5 seconds to see if it goes away." "$tmp/second.log" ||
    { cat "$tmp/second.log" >&2; fail "the second daemon did not wait for the lock"; }
kill -TERM "$daemon_pid"
rc=0
wait "$daemon_pid" 2>/dev/null || rc=$?
daemon_pid=$second_pid
[[ $rc == 0 ]] || fail "the daemon exited with $rc after TERM"
grep -qF "Catching signal TERM, exiting cleanly." "$tmp/daemon.log" || fail "no orderly TERM"

# The lock came free within the wait: the second daemon takes it and runs.
wait_for_loop "$daemon_pid" "$second_socks" ||
    { cat "$tmp/second.log" >&2; fail "the second daemon did not start after the wait"; }
! grep -qF "No, it's still there." "$tmp/second.log" || fail "the second daemon gave up"
kill -TERM "$daemon_pid"
rc=0
wait "$daemon_pid" 2>/dev/null || rc=$?
daemon_pid=""
[[ $rc == 0 ]] || fail "the second daemon exited with $rc after TERM"

# Once both are gone, the directory can be used again.
run 0 --verify-config DataDirectory "$datadir"

# The sample client configuration in the foreground, on ports free now: Ctrl-C (SIGINT) ends it
# cleanly with exit code 0.
if [[ -n ${MOX_SOURCE_DIR:-} ]]; then
    socks=$(freeport)
    sed -e "s/^SocksPort .*/SocksPort 127.0.0.1:$socks/" \
        -e "s/^ControlPort .*/ControlPort 127.0.0.1:$(freeport)/" \
        "$MOX_SOURCE_DIR/examples/client.zovor" >"$tmp/client.zovor"
    echo "DataDirectory $tmp/client-data" >>"$tmp/client.zovor"
    "$MOX_BIN" -f "$tmp/client.zovor" >"$tmp/daemon.log" 2>&1 &
    daemon_pid=$!
    wait_for_loop "$daemon_pid" "$socks" || { cat "$tmp/daemon.log" >&2; fail "the sample configuration did not start"; }
    kill -INT "$daemon_pid"
    rc=0
    wait "$daemon_pid" 2>/dev/null || rc=$?
    daemon_pid=""
    [[ $rc == 0 ]] || fail "Ctrl-C ended the sample run with $rc"
    grep -qF "Interrupt: exiting cleanly." "$tmp/daemon.log" || fail "Ctrl-C was not an orderly exit"
fi

echo "test_cli: all checks passed"
