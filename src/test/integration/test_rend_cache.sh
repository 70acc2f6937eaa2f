#!/usr/bin/env bash
# An onion-service directory relay stores posted v2 descriptors and serves them back by
# descriptor id. Its rendezvous2 URLs are only served on encrypted connections, so the requests
# travel through BEGIN_DIR from the circuit client; curl on the plain DirPort is answered 404
# for the same fetch. Checked: a descriptor (signed here with a fresh key) is stored and served
# byte for byte, two in one body are both stored, a repeat is kept without a second copy, an
# unknown id is 404, an id that is not base32 is 400, and a body that does not parse is 400.
set -euo pipefail

command -v curl >/dev/null || { echo "FAIL: curl is missing" >&2; exit 1; }
python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP: python3-cryptography is missing"; exit 0; }

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
need_circuit_client

# write_desc OUT: a v2 descriptor published now with a new key, without introduction points;
# prints its descriptor id.
write_desc() {
    python3 - "$1" <<'EOF'
import base64, hashlib, os, sys, time
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

def b32(b):
    return base64.b32encode(b).decode().lower()

key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
pub = key.public_key()
der = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
pem = pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1).decode()
secret = os.urandom(20)
desc_id = b32(hashlib.sha1(hashlib.sha1(der).digest()[:10] + secret).digest())
text = ("rendezvous-service-descriptor %s\nversion 2\npermanent-key\n%ssecret-id-part %s\n"
        "publication-time %s\nprotocol-versions 2,3\nsignature\n") % (
    desc_id, pem, b32(secret), time.strftime("%Y-%m-%d %H:00:00", time.gmtime()))
# A raw PKCS#1 type-1 signature of the SHA-1 digest, as directory documents carry.
n, d = pub.public_numbers().n, key.private_numbers().d
digest = hashlib.sha1(text.encode()).digest()
k = (n.bit_length() + 7) // 8
padded = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
sig = pow(int.from_bytes(padded, "big"), d, n).to_bytes(k, "big")
b64 = base64.b64encode(sig).decode()
text += "-----BEGIN SIGNATURE-----\n" + "".join(
    b64[i:i + 64] + "\n" for i in range(0, len(b64), 64)) + "-----END SIGNATURE-----\n"
open(sys.argv[1], "w").write(text)
print(desc_id)
EOF
}

# dir_request METHOD PATH [BODY_FILE]: the relay's answer through BEGIN_DIR, in $tmp/answer;
# prints its status code.
dir_request() {
    local method=$1 path=$2 body=${3:-/dev/null}
    {
        printf '%s %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n' "$method" "$path" "$(wc -c <"$body")"
        cat "$body"
    } | timeout 60 "$client" dir 127.0.0.1 "$port_r" "$tmp/R/data" >"$tmp/answer" 2>"$tmp/client.err" ||
        fail "circuit client: $(cat "$tmp/client.err")"
    head -n 1 "$tmp/answer" | cut -d' ' -f2
}

# body_of FILE: what follows the header block of an HTTP answer.
body_of() {
    python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.stdout.buffer.write(d.split(b"\r\n\r\n", 1)[1])' "$1"
}

port_r=$(freeport)
dirport_r=$(freeport)
auth_orport=$port_r
write_config R "$port_r" "NumCPUs 1" "DirPort 127.0.0.1:$dirport_r" "AssumeReachable 1"
start R
wait_for listening "$port_r" || fail "relay R never listened"
wait_for listening "$dirport_r" || fail "relay R's DirPort never listened"
wait_for test -s "$tmp/R/data/keys/secret_onion_key_nmox" || fail "relay R has no nmox key"
wait_for test -s "$tmp/R/data/fingerprint" || fail "relay R wrote no fingerprint"

# The relay takes BEGIN_DIR once it has decided to serve as a directory cache, a moment after
# it starts (longer on a loaded machine): ask until a request gets an HTTP answer.
dir_probe() {
    printf 'GET /mox/rendezvous2/%s HTTP/1.0\r\n\r\n' "$(printf 'a%.0s' {1..32})" |
        timeout 20 "$client" dir 127.0.0.1 "$port_r" "$tmp/R/data" 2>/dev/null | grep -q "^HTTP/"
}
wait_for dir_probe || fail "relay R never took a BEGIN_DIR request"

id1=$(write_desc "$tmp/desc1")
id2=$(write_desc "$tmp/desc2")
id3=$(write_desc "$tmp/desc3")

# Stored, then served byte for byte.
[[ $(dir_request POST /mox/rendezvous2/publish "$tmp/desc1") == 200 ]] ||
    fail "publish: $(head -n 1 "$tmp/answer")"
grep -q "Service descriptor (v2) stored" "$tmp/answer" || fail "no stored reason phrase"
[[ $(dir_request GET "/mox/rendezvous2/$id1") == 200 ]] || fail "fetch: $(head -n 1 "$tmp/answer")"
cmp -s <(body_of "$tmp/answer") "$tmp/desc1" || fail "the served descriptor differs"
expect_log R "Successfully stored service descriptor with desc ID '$id1'"

# The plain DirPort does not serve the same id.
code=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$dirport_r/mox/rendezvous2/$id1")
[[ $code == 404 ]] || fail "the plain DirPort answered $code"

# Two in one body; then the first again, kept without a second copy.
cat "$tmp/desc2" "$tmp/desc3" >"$tmp/both"
[[ $(dir_request POST /mox/rendezvous2/publish "$tmp/both") == 200 ]] || fail "publish both"
expect_log R "Parsed 2 and added 2 descriptors."
for pair in "$id2:$tmp/desc2" "$id3:$tmp/desc3"; do
    [[ $(dir_request GET "/mox/rendezvous2/${pair%%:*}") == 200 ]] || fail "fetch ${pair%%:*}"
    cmp -s <(body_of "$tmp/answer") "${pair#*:}" || fail "descriptor ${pair%%:*} differs"
done
[[ $(dir_request POST /mox/rendezvous2/publish "$tmp/desc1") == 200 ]] || fail "publish again"
expect_log R "We already have this service descriptor with desc ID $id1."

# Refusals.
[[ $(dir_request GET "/mox/rendezvous2/$(printf 'a%.0s' {1..32})") == 404 ]] || fail "unknown id"
[[ $(dir_request GET "/mox/rendezvous2/not-base32") == 400 ]] || fail "bad id"
printf 'rendezvous-service-descriptor nonsense\n' >"$tmp/junk"
[[ $(dir_request POST /mox/rendezvous2/publish "$tmp/junk") == 400 ]] || fail "junk body"
expect_log R "Could not parse any descriptor."
kill -0 "${pids[R]}" 2>/dev/null || fail "the relay died"
echo "PASS"
