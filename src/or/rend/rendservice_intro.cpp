#include "or/rend/rendservice_intro.h"

#include "common/util.h"
#include "common/util_string.h"

/* interim: no service answers introductions yet. */
int rend_service_receive_introduction(origin_circuit_t *circuit, const uint8_t *request,
                                      size_t request_len)
{
    (void)circuit;
    (void)request;
    (void)request_len;
    return -1;
}

/* interim: no service answers introductions yet. */
rend_intro_cell_t *rend_service_begin_parse_intro(const uint8_t *request, size_t request_len,
                                                  uint8_t type, char **err_msg_out)
{
    (void)request;
    (void)request_len;
    if (err_msg_out)
        (void)mox_asprintf(err_msg_out, "unknown INTRODUCE%d error", (int)type);
    return nullptr;
}

/* interim: no service answers introductions yet. */
int rend_service_decrypt_intro(rend_intro_cell_t *intro, crypto_pk_t *key, char **err_msg_out)
{
    (void)intro;
    (void)key;
    (void)err_msg_out;
    return -2;
}

/* interim: no service answers introductions yet. */
int rend_service_parse_intro_plaintext(rend_intro_cell_t *intro, char **err_msg_out)
{
    (void)intro;
    (void)err_msg_out;
    return -2;
}

/* interim: no service answers introductions yet. */
int rend_service_validate_intro_late(const rend_intro_cell_t *intro, char **err_msg_out)
{
    (void)intro;
    (void)err_msg_out;
    return -1;
}

/* interim: no record is ever made yet. */
void rend_service_free_intro(rend_intro_cell_t *request)
{
    (void)request;
}
