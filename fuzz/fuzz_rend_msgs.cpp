/* The onion-service message bodies that are split before any key is used: ESTABLISH_INTRO,
 * RENDEZVOUS1 (as a rendezvous point turns it into RENDEZVOUS2) and RENDEZVOUS2. Every part a
 * split hands out lies inside the body, and the parts cover it as the wire form says. */
#include "or/rend/rend_msg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace
{

bool inside(const uint8_t *p, size_t len, std::span<const uint8_t> body)
{
    return p >= body.data() && p + len <= body.data() + body.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const uint8_t> body(data, size);

    rend_msg_establish_intro_t ei;
    if (rend_msg_parse_establish_intro(&ei, body) == 0) {
        if (!inside(ei.key, ei.key_len, body) || !inside(ei.handshake_digest, DIGEST_LEN, body) ||
            ei.signed_len > size || (ei.sig_len && !inside(ei.sig, ei.sig_len, body)) ||
            ei.signed_len + ei.sig_len != size || ei.key != data + 2 ||
            ei.handshake_digest != ei.key + ei.key_len)
            abort();
    }

    const std::span<const uint8_t> r2 = rend_msg_rendezvous2_from_rendezvous1(body);
    if (!r2.empty() && (size != REND_MSG_RENDEZVOUS1_LEN || r2.size() != REND_MSG_RENDEZVOUS2_LEN ||
                        r2.data() != data + REND_MSG_COOKIE_LEN))
        abort();

    const uint8_t *dh = nullptr, *kh = nullptr;
    const int r = rend_msg_parse_rendezvous2(body, &dh, &kh);
    if ((r == 0) != (size == REND_MSG_RENDEZVOUS2_LEN))
        abort();
    if (r == 0 && (dh != data || kh != data + REND_MSG_DH_LEN))
        abort();
    return 0;
}
