#!/usr/bin/env bash
# The relay's key folder as real processes leave it: a first start makes keys/ (0700) with every
# key file (0600, each tagged file with its header), the fingerprint file (and, on a bridge, the
# hashed one); a restart keeps every key; --list-fingerprint prints the same identity; --keygen
# with a passphrase on standard input seals the master key and never shows the passphrase.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }
command -v xxd >/dev/null || { echo "SKIP: xxd is not installed"; exit 0; }

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"

# header_is FILE TEXT: the first 32 bytes of FILE are TEXT padded with zero bytes.
header_is() {
    local want
    want=$(printf '%s' "$2" | xxd -p -c 64)
    while ((${#want} < 64)); do want+="00"; done
    [[ $(xxd -p -l 32 -c 64 "$1") == "$want" ]] || fail "$1 does not start with \"$2\""
}
mode_is() {
    [[ $(stat -c %a "$1") == "$2" ]] || fail "$1 has mode $(stat -c %a "$1"), not $2"
}

port_r=$(freeport)
auth_orport=$port_r
write_config R "$port_r" "NumCPUs 1"
start R
wait_for listening "$port_r" || fail "relay R never listened"
wait_for test -s "$tmp/R/data/fingerprint" || fail "relay R wrote no fingerprint"
keys="$tmp/R/data/keys"
mode_is "$keys" 700
for f in secret_id_key secret_onion_key secret_onion_key_nmox ed25519_master_id_secret_key \
    ed25519_master_id_public_key ed25519_signing_secret_key ed25519_signing_cert; do
    [[ -s $keys/$f ]] || fail "keys/$f is missing"
    mode_is "$keys/$f" 600
done
header_is "$keys/secret_onion_key_nmox" "== c25519v1: onion =="
header_is "$keys/ed25519_master_id_secret_key" "== ed25519v1-secret: type0 =="
header_is "$keys/ed25519_master_id_public_key" "== ed25519v1-public: type0 =="
header_is "$keys/ed25519_signing_secret_key" "== ed25519v1-secret: type4 =="
header_is "$keys/ed25519_signing_cert" "== ed25519v1-cert: type4 =="
grep -q "BEGIN RSA PRIVATE KEY" "$keys/secret_id_key" || fail "secret_id_key is no PEM key"
grep -qE "^nodeR [0-9A-F]{40}$" "$tmp/R/data/fingerprint" || fail "bad fingerprint file"
[[ ! -e $tmp/R/data/hashed-fingerprint ]] || fail "a public relay wrote a hashed fingerprint"
fp_r=$(fingerprint_of R)
sums_before=$(cd "$keys" && sha256sum -- *)
stop R
expect_log R "Your Mox server's identity key fingerprint is 'nodeR $fp_r'"

# A restart reuses every key.
start R
wait_for listening "$port_r" || fail "relay R never listened again"
stop R
[[ $(cd "$keys" && sha256sum -- *) == "$sums_before" ]] || fail "a restart changed a key file"
[[ $(fingerprint_of R) == "$fp_r" ]] || fail "a restart changed the fingerprint"

"$MOX_BIN" -f "$tmp/R/zovor" --list-fingerprint >"$tmp/R.fp.out" 2>&1 || fail "--list-fingerprint failed"
spaced=$(sed -E 's/(.{4})/\1 /g; s/ $//' <<<"$fp_r")
grep -qx "nodeR $spaced" "$tmp/R.fp.out" || fail "--list-fingerprint printed another identity"

# A bridge also writes the hashed fingerprint.
port_b=$(freeport)
write_config B "$port_b" "NumCPUs 1" "BridgeRelay 1"
start B
wait_for test -s "$tmp/B/data/hashed-fingerprint" || fail "bridge B wrote no hashed fingerprint"
grep -qE "^nodeB [0-9A-F]{40}$" "$tmp/B/data/hashed-fingerprint" || fail "bad hashed fingerprint"
[[ $(awk '{print $2}' "$tmp/B/data/hashed-fingerprint") != $(fingerprint_of B) ]] ||
    fail "the hashed fingerprint is the plain one"
stop B

# --keygen with the passphrase on standard input: the master key is sealed, the plain one gone.
write_config K "$(freeport)"
pass="not-in-any-log-$RANDOM"
printf '%s' "$pass" | "$MOX_BIN" -f "$tmp/K/zovor" --keygen --passphrase-fd 0 >"$tmp/K.out" 2>&1 ||
    fail "--keygen failed: $(cat "$tmp/K.out")"
kkeys="$tmp/K/data/keys"
header_is "$kkeys/ed25519_master_id_secret_key_encrypted" "== Boxed Ed25519 key: master =="
mode_is "$kkeys/ed25519_master_id_secret_key_encrypted" 600
[[ ! -e $kkeys/ed25519_master_id_secret_key ]] || fail "--keygen left a plain master key"
header_is "$kkeys/ed25519_signing_cert" "== ed25519v1-cert: type4 =="
! grep -rqF -- "$pass" "$tmp/K.out" "$tmp/K" || fail "the passphrase reached a file or the output"
# A wrong passphrase ends the run instead of asking again.
printf 'wrong' | timeout 60 "$MOX_BIN" -f "$tmp/K/zovor" --keygen --passphrase-fd 0 \
    >"$tmp/K2.out" 2>&1 && fail "--keygen accepted a wrong passphrase"
[[ $? -ne 124 ]] || fail "--keygen kept asking after the input was used up"
echo "PASS"
