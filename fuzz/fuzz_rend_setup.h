/* What the rendezvous fuzz targets share: a relay process, one OR connection per input whose
 * channel carries the prepared relay circuits (each at its last hop, with keys, so that the
 * relay's answers are really queued), a service key made once, and the teardown that closes
 * every circuit and the connection. Each input's body reaches the relay-side handlers through
 * the rendezvous dispatcher, as a recognized relay message would. */
#ifndef MOX_FUZZ_FUZZ_REND_SETUP_H
#define MOX_FUZZ_FUZZ_REND_SETUP_H

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/link/circuitmap.h"
#include "or/link/relay.h"
#include "or/rend/rend_msg.h"

#include "fuzz_or_setup.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz_rend
{

inline crypto_pk_t *service_key()
{
    static crypto_pk_t *key = nullptr;
    if (!key) {
        key = crypto_pk_new();
        fuzz_or::check(crypto_pk_generate_key(key) == 0, "service key");
    }
    return key;
}

inline void setup_once()
{
    fuzz_or::setup_process();
    (void)service_key();
}

/* The relay circuit's keys and its circuit nonce; both fixed, so that inputs replay alike. */
inline or_circuit_t *new_edge_circuit(channel_t *chan, circid_t id)
{
    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    for (size_t i = 0; i < sizeof(keys); ++i)
        keys[i] = (uint8_t)(i * 7 + id);
    crypt_path_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.magic = CRYPT_PATH_MAGIC;
    fuzz_or::check(circuit_init_cpath_crypto(&tmp, reinterpret_cast<const char *>(keys), 0) == 0,
                   "circuit keys");
    or_circuit_t *circ = or_circuit_new(id, chan);
    circ->purpose = CIRCUIT_PURPOSE_OR;
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    circ->n_digest = tmp.f_digest;
    circ->n_crypto = tmp.f_crypto;
    circ->p_digest = tmp.b_digest;
    circ->p_crypto = tmp.b_crypto;
    memset(circ->rend_circ_nonce, (int)(id & 0xff), DIGEST_LEN);
    return circ;
}

/* Makes circ an introduction point for the service key through the handler, with a valid
 * ESTABLISH_INTRO; the body goes into out (outlen bytes) and its length is returned. */
inline size_t establish_intro(or_circuit_t *circ, uint8_t *out, size_t outlen)
{
    const ssize_t n = rend_msg_encode_establish_intro(
        out, outlen, service_key(), reinterpret_cast<const uint8_t *>(circ->rend_circ_nonce));
    fuzz_or::check(n > 0, "ESTABLISH_INTRO");
    return (size_t)n;
}

/* One input's links: the connection and channel its circuits come in on, and, made when first
 * asked for, an outgoing one for circuits that go on past this relay. */
struct link {
    or_connection_t *conn;
    mox_socket_t peer;
    channel_t *chan;
    or_connection_t *next_conn;
    mox_socket_t next_peer;
};

inline link open_link()
{
    link l;
    l.conn = fuzz_or::new_conn(0, &l.peer);
    l.chan = channel_tls_to_base(l.conn->chan);
    l.next_conn = nullptr;
    l.next_peer = MOX_INVALID_SOCKET;
    update_approx_time(time(nullptr));
    return l;
}

/* Gives circ a next side on the outgoing link. */
inline void extend_past_us(link &l, or_circuit_t *circ, circid_t id)
{
    if (!l.next_conn)
        l.next_conn = fuzz_or::new_conn(1, &l.next_peer);
    circuit_set_n_circid_chan(circ, id, channel_tls_to_base(l.next_conn->chan));
}

/* Marks every circuit, frees them and closes the link. */
inline void close_link(link &l)
{
    for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list()))
        if (!c->marked_for_close)
            circuit_mark_for_close(c, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    fuzz_or::finish_conn(l.conn, l.peer);
    if (l.next_conn)
        fuzz_or::finish_conn(l.next_conn, l.next_peer);
}

} // namespace fuzz_rend

#endif
