/* The reader side of the onion-service documents: v2 descriptors, the decryption of their
 * introduction-point blocks with a descriptor cookie (basic and stealth forms), the
 * introduction points themselves, and a service's client-keys text. */
#ifndef MOX_OR_REND_RENDPARSE_H
#define MOX_OR_REND_RENDPARSE_H

#include <cstddef>

#include "common/util.h"
#include "or/nodelist/parsecommon.h"

struct rend_service_descriptor_t;
struct strmap_t;

/* The rules of the three formats. */
extern const token_rule_t desc_token_table[];
extern const token_rule_t ipo_token_table[];
extern const token_rule_t client_keys_token_table[];

/* Parses the descriptor at the start of desc (a NUL-terminated text that may hold more
 * descriptors). 0 with *parsed_out (caller frees with rend_service_descriptor_free), the 20-byte
 * descriptor id, a copy of the introduction-point object in *intro_points_encrypted_out (caller
 * frees; null and size 0 when the descriptor has none); -1 after a warning, with *parsed_out and
 * the copy null. Once the descriptor was tokenized, *encoded_size_out and *next_out (the start of
 * what follows it in desc, borrowed) are set even when a later check fails; before that they are
 * 0 and null. as_hsdir accepts only the exact publication-time form. */
MOX_MUST_CHECK int rend_parse_v2_service_descriptor(rend_service_descriptor_t **parsed_out,
                                                    char *desc_id_out,
                                                    char **intro_points_encrypted_out,
                                                    size_t *intro_points_encrypted_size_out,
                                                    size_t *encoded_size_out, const char **next_out,
                                                    const char *desc, int as_hsdir);

/* Decrypts an introduction-point block with a 16-byte descriptor cookie. 0 with a new plaintext
 * in *ipos_decrypted (caller frees; a NUL follows its *ipos_decrypted_size bytes), or -1 after a
 * warning with *ipos_decrypted null. */
MOX_MUST_CHECK int rend_decrypt_introduction_points(char **ipos_decrypted,
                                                    size_t *ipos_decrypted_size,
                                                    const char *descriptor_cookie,
                                                    const char *ipos_encrypted,
                                                    size_t ipos_encrypted_size);

/* Appends the introduction points of a plaintext block to a new intro_nodes list of parsed,
 * which must have none. Their number, or -1 after a warning (the points appended before the
 * failing one stay). */
MOX_MUST_CHECK int rend_parse_introduction_points(rend_service_descriptor_t *parsed,
                                                  const char *intro_points_encoded,
                                                  size_t intro_points_encoded_size);

/* Adds one rend_authorized_client_t per entry of a client-keys text to parsed_clients, keyed by
 * client name (the map owns them; free with rend_authorized_client_strmap_item_free). The number
 * of entries in the map, or -1 after a warning (entries added before stay in the map). */
MOX_MUST_CHECK int rend_parse_client_keys(strmap_t *parsed_clients, const char *ckstr);

#endif
