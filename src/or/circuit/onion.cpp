#include "or/circuit/onion.h"

#include "common/log.h"

struct server_onion_keys_t {
    int placeholder_;
};

/* interim: holds no keys, since no onion keys exist yet. */
server_onion_keys_t *server_onion_keys_new(void)
{
    return static_cast<server_onion_keys_t *>(mox_calloc(1, sizeof(server_onion_keys_t)));
}

void server_onion_keys_free_(server_onion_keys_t *keys)
{
    mox_free_(keys);
}

/* interim: no queue exists yet, so every request is refused. */
int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin)
{
    (void)circ;
    (void)onionskin;
    return -1;
}

/* interim: nothing is ever queued. */
or_circuit_t *onion_next_task(create_cell_t **onionskin_out)
{
    *onionskin_out = nullptr;
    return nullptr;
}

/* interim: nothing is ever queued. */
void onion_pending_remove(or_circuit_t *circ)
{
    (void)circ;
}

/* interim: nothing is ever queued. */
void clear_pending_onions(void) {}

/* interim: the handshakes are not built yet; every request fails. */
int onion_skin_server_handshake(int type, const uint8_t *onion_skin, size_t onionskin_len,
                                const server_onion_keys_t *keys, uint8_t *reply_out,
                                uint8_t *keys_out, size_t key_out_len, uint8_t *rend_nonce_out)
{
    (void)type;
    (void)onion_skin;
    (void)onionskin_len;
    (void)keys;
    (void)reply_out;
    (void)keys_out;
    (void)key_out_len;
    (void)rend_nonce_out;
    return -1;
}
