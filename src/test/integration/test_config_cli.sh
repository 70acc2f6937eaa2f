#!/usr/bin/env bash
# The configuration as a user meets it: option list, verifying, dumping, the files and their
# switches, the command line on top, list appends and clears, deprecated names.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_config_cli.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Nothing may touch the real home directory: the default folders live in the temporary one.
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data-home"
mkdir -p "$HOME"
data="$tmp/data"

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
    "$MOX_BIN" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null || rc=$?
    [[ $rc == "$want" ]] || fail "mox $* exited with $rc, expected $want"
}

out_has() { grep -qF -- "$1" "$tmp/out" || fail "stdout lacks: $1"; }
out_lacks() { ! grep -qF -- "$1" "$tmp/out" || fail "stdout has: $1"; }
# out_is TEXT: stdout is exactly these lines.
out_is() { diff <(printf '%s\n' "$@") "$tmp/out" >&2 || fail "unexpected output"; }

# ---- The option list ----
run 0 --list-moxrc-options
[[ $(wc -l <"$tmp/out") == 310 ]] || fail "expected 310 option names, got $(wc -l <"$tmp/out")"
[[ $(sort -u "$tmp/out" | wc -l) == 310 ]] || fail "option names repeat"
[[ $(head -n1 "$tmp/out") == AccountingMax ]] || fail "the list does not start with the table"
[[ $(tail -n1 "$tmp/out") == ___UsingTestNetworkDefaults ]] || fail "the list does not end with the table"
for name in SocksPort ConnLimit HiddenServiceDir HiddenServicePort __OwningControllerProcess; do
    grep -qx -- "$name" "$tmp/out" || fail "option list lacks $name"
done
for name in Group HiddenServiceOptions StrictExitNodes MaxConn; do
    ! grep -qx -- "$name" "$tmp/out" || fail "option list has $name"
done

# ---- Verifying ----
cat >"$tmp/good.zovor" <<EOF
# a comment
DataDirectory $data
SocksPort 9050
MapAddress reject *:25
ContactInfo "someone <at> example dot com"
EOF
run 0 -f "$tmp/good.zovor" --verify-config
out_has "Read configuration file \"$tmp/good.zovor\"."
out_has "Configuration was valid"
[[ ! -e $data ]] || fail "--verify-config created the data directory"

# verify_fails TEXT MESSAGE: a file with TEXT is refused with MESSAGE and exit code 1.
verify_fails() {
    printf '%s\n' "$1" >"$tmp/bad.zovor"
    run 1 -f "$tmp/bad.zovor" --verify-config
    out_has "$2"
    out_lacks "Configuration was valid"
    out_has "Reading config failed--see warnings above."
}
verify_fails "Bogus 1" "[warn] Failed to parse/validate config: Unknown option 'Bogus'.  Failing."
verify_fails "ConnLimit lots" \
    "Failed to parse/validate config: Int keyword 'ConnLimit lots' is malformed or out of bounds."
verify_fails "UseBridges yes" "Failed to parse/validate config: Boolean 'UseBridges yes' expects 0 or 1."
verify_fails "BandwidthRate 3 fortnights" "Unknown unit 'fortnights'."
verify_fails 'Nickname "abc" def' "Error while parsing configuration: Excess data after quoted string"
verify_fails "SafeLogging 2" "Failed to parse/validate config: Unrecognized value '\"2\"' in SafeLogging"
verify_fails "DataDirectory /$(printf 'd%.0s' {1..400})" \
    "Failed to parse/validate config: Invalid DataDirectory"
verify_fails "TestingMoxNetwork 1" \
    "TestingMoxNetwork may only be configured in combination with a non-default set of DirAuthority"

# A named file that is missing, or that is there but is no file, is refused.
run 1 -f "$tmp/none.zovor" --verify-config
out_has "Unable to open configuration file \"$tmp/none.zovor\"."
mkdir -p "$tmp/adir"
run 1 -f "$tmp/adir" --ignore-missing-zovor --verify-config
out_has "Unable to open configuration file \"$tmp/adir\"."
# An over-long name is an error, never cut down to a shorter one.
long="$tmp/$(printf 'x%.0s' {1..5000})"
run 1 -f "$long" --verify-config
out_has "Unable to open configuration file"

# The missing-file switches.
run 0 -f "$tmp/none.zovor" --ignore-missing-zovor --verify-config
out_has "Configuration file \"$tmp/none.zovor\" not present, using reasonable defaults."
run 0 -f "$tmp/none.zovor" --allow-missing-zovor --verify-config
out_has "Unable to open configuration file \"$tmp/none.zovor\"."
out_has "Configuration was valid"
run 0 --defaults-zovor "$tmp/none-defaults" -f "$tmp/good.zovor" --verify-config
out_lacks "none-defaults"

# ---- One-shot commands and the data directory ----
# A one-shot command changes nothing there: an existing data directory keeps its mode.
mkdir -m 750 "$tmp/data750"
run 0 DataDirectory "$tmp/data750" --verify-config
out_has "Configuration was valid"
[[ $(stat -c %a "$tmp/data750") == 750 ]] || fail "--verify-config changed the data directory's mode"
# Nor does it tighten an onion-service directory: validating checks, only running changes.
mkdir -m 750 "$tmp/hs750"
run 0 DataDirectory "$tmp/data750" HiddenServiceDir "$tmp/hs750" HiddenServicePort "80 127.0.0.1:8080" \
    --verify-config
out_has "Configuration was valid"
[[ $(stat -c %a "$tmp/hs750") == 750 ]] || fail "--verify-config changed the onion-service directory's mode"
# Hashing a password needs no data directory, not even the default one when another user owns it.
if ((EUID == 0)) && id nobody >/dev/null 2>&1; then
    mkdir -p "$tmp/theirs-home/mox"
    chown nobody "$tmp/theirs-home/mox"
    XDG_DATA_HOME="$tmp/theirs-home" run 0 --hash-password secret
    grep -qE '^16:[0-9A-F]{58}$' "$tmp/out" || fail "--hash-password printed no hash"
    # Verifying does look at the data directory, and refuses another user's.
    XDG_DATA_HOME="$tmp/theirs-home" run 1 --verify-config
    out_has "Couldn't access/create private data directory \"$tmp/theirs-home/mox\""
else
    echo "note: not root, so no directory of another user's: skipping that check"
fi

# ---- Dumping ----
cat >"$tmp/defaults" <<EOF
DataDirectory $data
ConnLimit 200
MapAddress accept *:80
MapAddress accept *:443
EOF
cat >"$tmp/main.zovor" <<EOF
Nickname abc
+MapAddress reject *:*
EOF
run 0 --defaults-zovor "$tmp/defaults" -f "$tmp/main.zovor" --dump-config short
out_is "MapAddress accept *:80" "MapAddress accept *:443" "MapAddress reject *:*" "Nickname abc"
run 0 --defaults-zovor "$tmp/defaults" -f "$tmp/main.zovor" --dump-config non-builtin
out_is "ConnLimit 200" "DataDirectory $data" "MapAddress accept *:80" "MapAddress accept *:443" \
    "MapAddress reject *:*" "Nickname abc"
run 0 --defaults-zovor "$tmp/defaults" -f "$tmp/main.zovor" --dump-config full
cp "$tmp/out" "$tmp/full.dump"
for line in "ConnLimit 200" "Nickname abc" "SocksTimeout 120" "MapAddress reject *:*" \
    "CircuitPriorityHalflife -100.000000" "ClientPreferIPv6ORPort auto" "BandwidthRate 1073741824"; do
    grep -qxF -- "$line" "$tmp/full.dump" || fail "full dump lacks: $line"
done
! grep -q '^__' "$tmp/full.dump" || fail "the full dump shows hidden options"
! grep -q '^Group' "$tmp/full.dump" || fail "the full dump shows an obsolete option"
(($(wc -l <"$tmp/full.dump") > 200)) || fail "the full dump is short"
# The full dump is itself a configuration that gives the same options.
run 0 -f "$tmp/full.dump" --dump-config full
diff "$tmp/full.dump" "$tmp/out" >&2 || fail "the full dump does not read back to itself"
# Nothing set beyond the defaults file: the short dump is empty.
run 0 --defaults-zovor "$tmp/defaults" -f "$tmp/none.zovor" --ignore-missing-zovor --dump-config short
[[ ! -s $tmp/out ]] || fail "the short dump of the defaults is not empty"

# ---- The command line on top ----
run 0 --SocksPort 9999 --dump-config short
out_has "SocksPort 9999"
printf 'SocksPort 9050\nMapAddress accept *:22\n' >"$tmp/ports.zovor"
run 0 -f "$tmp/ports.zovor" SocksPort 9999 --dump-config short
out_has "SocksPort 9999"
out_lacks "SocksPort 9050"
run 0 -f "$tmp/ports.zovor" +SocksPort 9999 --dump-config short
out_has "SocksPort 9050"
out_has "SocksPort 9999"
run 0 -f "$tmp/ports.zovor" /MapAddress --dump-config short
out_lacks "MapAddress"
out_has "SocksPort 9050"
run 0 -f "$tmp/ports.zovor" --/MapAddress -+MapAddress "accept *:8080" --dump-config short
out_is "DataDirectory $XDG_DATA_HOME/mox" "MapAddress accept *:8080" "SocksPort 9050"

# An unknown option, and an option without its value, on the command line.
run 1 --Bogus 1 --verify-config
out_has "Failed to parse/validate config: Unknown option 'Bogus'.  Failing."
run 1 --verify-config --Nickname
out_has "Command-line option '--Nickname' with no value. Failing."

# ---- "/" and "+" in the files ----
printf '/MapAddress\nMapAddress accept *:1\n' >"$tmp/clear.zovor"
run 0 --defaults-zovor "$tmp/defaults" -f "$tmp/clear.zovor" --dump-config short
out_is "MapAddress accept *:1"
printf 'MapAddress accept *:2\n' >"$tmp/replace.zovor"
run 0 --defaults-zovor "$tmp/defaults" -f "$tmp/replace.zovor" --dump-config non-builtin
out_has "MapAddress accept *:2"
out_lacks "accept *:80"

# ---- Deprecated names, prefixes and obsolete options ----
printf 'MaxConn 100\nContactI me\nGroup staff\nDataDirectory %s\n' "$data" >"$tmp/old.zovor"
run 0 -f "$tmp/old.zovor" --verify-config
out_has "[warn] The configuration option 'MaxConn' is deprecated; use 'ConnLimit' instead."
out_has "[warn] The abbreviation 'ContactI' is deprecated. Please use 'ContactInfo' instead"
out_has "[warn] Skipping obsolete configuration option 'Group'"
run 0 -f "$tmp/old.zovor" --dump-config short
out_is "ConnLimit 100" "ContactInfo me" "DataDirectory $data"
# The command line's own abbreviations: l for Log; HashedControlPassword is the session's.
session_pw=16:00112233445566776000112233445566778899AABBCCDDEEFF00112233
run 0 l "notice file $tmp/mox.log" --HashedControlPassword "$session_pw" --dump-config short
out_has "Log notice file $tmp/mox.log"
out_lacks "HashedControlPassword"
saved_pw=16:01112233445566776000112233445566778899AABBCCDDEEFF00112233
printf 'HashedControlPassword %s\n' "$saved_pw" >"$tmp/pw.zovor"
run 0 -f "$tmp/pw.zovor" --dump-config short
out_has "HashedControlPassword $saved_pw"

# ---- Where the configuration comes from ----
# Standard input.
printf 'Nickname piped\n' | "$MOX_BIN" -f - --dump-config short >"$tmp/out" 2>"$tmp/err" ||
    fail "-f - failed"
out_has "Nickname piped"
# The default file under the data home, and under HOME when the data home is not set.
mkdir -p "$XDG_DATA_HOME/mox"
printf 'Nickname indatahome\n' >"$XDG_DATA_HOME/mox/zovor"
printf 'ConnLimit 300\n' >"$XDG_DATA_HOME/mox/zovor-defaults"
run 0 --dump-config non-builtin
out_has "Nickname indatahome"
out_has "ConnLimit 300"
run 0 --dump-config short
out_has "Nickname indatahome"
out_lacks "ConnLimit"
mkdir -p "$HOME/.local/share/mox"
printf 'Nickname inhome\n' >"$HOME/.local/share/mox/zovor"
(
    unset XDG_DATA_HOME
    "$MOX_BIN" --dump-config short >"$tmp/out" 2>"$tmp/err" </dev/null
) || fail "default file under HOME"
out_has "Nickname inhome"
out_has "DataDirectory $HOME/.local/share/mox"

# ---- Test networks ----
cat >"$tmp/testnet.zovor" <<EOF
TestingMoxNetwork 1
DirAuthority a orport=5000 v3ident=00112233445566778899AABBCCDDEEFF00112233 127.0.0.1:5001 0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233
DataDirectory $data
EOF
run 0 -f "$tmp/testnet.zovor" --dump-config full
out_has "V3AuthVotingInterval 300"
out_has "RendPostPeriod 120"
out_has "AssumeReachable 1"
run 0 -f "$tmp/testnet.zovor" --dump-config non-builtin
out_lacks "V3AuthVotingInterval"
out_has "TestingMoxNetwork 1"

echo "test_config_cli: all checks passed"
