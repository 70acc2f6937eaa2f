#!/usr/bin/env bash
# The relay's own descriptor and extra-info document as an authority receives them: a small HTTP
# listener named by a DirAuthority line takes the upload, and both documents parse and verify
# with the daemon's own parsers and with an outside checker (RSA and ed25519 signatures, the
# identity certificate, the extra-info digest named by the descriptor).
set -euo pipefail

: "${MOX_CHECK_UPLOAD_BIN:?MOX_CHECK_UPLOAD_BIN must name the upload checker}"
[[ -x $MOX_CHECK_UPLOAD_BIN ]] || { echo "FAIL: $MOX_CHECK_UPLOAD_BIN is missing" >&2; exit 1; }
# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
python3 -c "import cryptography" 2>/dev/null || { echo "SKIP: python3-cryptography is missing"; exit 0; }
checker="$(dirname "${BASH_SOURCE[0]}")/../fixtures/doc_check.py"

# The authority: answers every POST with 200 and keeps its body.
http_port=$(freeport)
python3 - "$http_port" "$tmp/upload" >"$tmp/auth.out" 2>&1 <<'PY' &
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(out + ".tmp", "wb") as f:
            f.write(body)
        import os
        os.replace(out + ".tmp", out)
        with open(out + ".path", "w") as f:
            f.write(self.path)
        self.send_response(200)
        self.end_headers()
    def do_GET(self):
        self.send_response(404)
        self.end_headers()
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
PY
pids[auth]=$!
wait_for listening "$http_port" || fail "the authority listener never listened"

port_r=$(freeport)
auth_orport=$(freeport)
control=$(freeport)
write_config R "$port_r" "NumCPUs 1" "Address 127.0.0.1" "AssumeReachable 1" \
    "ControlPort 127.0.0.1:$control" \
    "ContactInfo op@example.invalid" "ExitRelay 1" "ExitPolicy accept *:80,reject *:*" \
    "ExitPolicyRejectPrivate 0" \
    "DirAuthority fake orport=$auth_orport v3ident=2222222222222222222222222222222222222222 127.0.0.1:$http_port 1111111111111111111111111111111111111111"
sed -i -e '/^PublishServerDescriptor 0$/d' -e '/^ExitRelay 0$/d' "$tmp/R/zovor"
start R
wait_for test -s "$tmp/upload" || fail "no descriptor was uploaded"
# A controller asks for a fresh pair, built now and stored nowhere.
ctl "AUTHENTICATE $(xxd -p -c 64 "$tmp/R/data/control_auth_cookie")" \
    "GETINFO status/fresh-relay-descs" "QUIT"
reply_has "250+status/fresh-relay-descs=" "the fresh-descriptor answer"
reply_has "router nodeR 127.0.0.1 $port_r 0 0" "the fresh descriptor"
reply_has "extra-info nodeR $(fingerprint_of R)" "the fresh extra-info document"
# The extra-info document follows on the line after the descriptor's signature: no blank line
# between the two documents.
before_ei=$(tr -d '\r' <"$tmp/ctl.out" | grep -B1 "^extra-info nodeR " | head -n 1)
[[ $before_ei == "-----END SIGNATURE-----" ]] ||
    fail "the line before the fresh extra-info document is '$before_ei'"
stop R
expect_log R "Uploading relay descriptor to directory authorities"

grep -q "^router nodeR 127.0.0.1 $port_r 0 0$" "$tmp/upload" || fail "bad router line"
grep -q "^contact op@example.invalid$" "$tmp/upload" || fail "no contact line"
grep -q "^accept \*:80$" "$tmp/upload" || fail "no exit policy line"
grep -q "^extra-info nodeR $(fingerprint_of R)$" "$tmp/upload" || fail "no extra-info document"
"$MOX_CHECK_UPLOAD_BIN" "$tmp/upload" >"$tmp/check.out" 2>&1 ||
    { cat "$tmp/check.out" >&2; fail "the daemon's parsers refuse the upload"; }
python3 "$checker" upload "$tmp/upload" >"$tmp/doc_check.out" 2>&1 ||
    { cat "$tmp/doc_check.out" >&2; fail "the outside checker refuses the upload"; }
grep -q "upload ok (ed25519)" "$tmp/doc_check.out" || fail "the upload had no ed25519 chain"

# The checker refuses a descriptor whose signed text was changed.
sed 's/^contact op@example.invalid$/contact op@example.net/' "$tmp/upload" >"$tmp/forged"
if python3 "$checker" upload "$tmp/forged" >/dev/null 2>&1; then
    fail "the outside checker took a changed descriptor"
fi
no_errors R
echo "PASS"
