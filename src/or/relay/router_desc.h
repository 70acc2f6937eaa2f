/* The relay's own router descriptor and extra-info document as texts: the fresh pair built from
 * the keys, options and measurements, both documents written in their exact form and signed
 * with the RSA identity key and (when the chain exists) the ed25519 signing key, and the
 * statistics blocks the extra-info document carries. When the pair is rebuilt and published is
 * router.h. Main thread only. */
#ifndef MOX_OR_RELAY_ROUTER_DESC_H
#define MOX_OR_RELAY_ROUTER_DESC_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/directory/dirserv.h"
#include "or/or.h"

struct crypto_pk_t;
struct curve25519_keypair_t;
struct ed25519_keypair_t;

/* Of the extra-info bytes the authorities take, the RSA signature block after
 * "router-signature" needs up to 256. */
constexpr size_t DIROBJ_MAX_SIG_LEN = 256;
constexpr size_t EXTRAINFO_MAX_UNSIGNED_LEN = MAX_EXTRAINFO_UPLOAD_SIZE - DIROBJ_MAX_SIG_LEN;
static_assert(EXTRAINFO_MAX_UNSIGNED_LEN == 49744);

/* A statistics block must end within this window around now to go into an extra-info
 * document: 25 hours back, one hour ahead. */
constexpr time_t STATS_BLOCK_MAX_AGE = 25 * 3600;
constexpr time_t STATS_BLOCK_MAX_AHEAD = 3600;

/* A new descriptor of this relay in *r (caller frees with routerinfo_free) and its extra-info
 * document in *e (caller frees with extrainfo_free; null when it could not be written). Both
 * are signed, parse back, and carry their texts. 0, or -1 (warned) with both null. */
MOX_MUST_CHECK int router_build_fresh_descriptor(routerinfo_t **r, extrainfo_t **e);
/* The signed text of router, by ident_key (which must be router's identity key), with the
 * cross-certificates of tap_key and nmox_keypair and the ed25519 chain of signing_keypair when
 * those are given and router carries a signing certificate. Caller frees; null (logged) when a
 * key does not match, a step fails, or the text does not parse back. */
char *router_dump_router_to_string(routerinfo_t *router, crypto_pk_t *ident_key,
                                   crypto_pk_t *tap_key, const curve25519_keypair_t *nmox_keypair,
                                   const ed25519_keypair_t *signing_keypair);
/* The signed text of extrainfo into *s_out (caller frees), with the bandwidth history and the
 * statistics the options ask for, cut to the upload limit. 0, or -1 (logged) with *s_out null. */
MOX_MUST_CHECK int extrainfo_dump_to_string(char **s_out, extrainfo_t *extrainfo,
                                            crypto_pk_t *ident_key,
                                            const ed25519_keypair_t *signing_keypair);
/* Forgets which family entries were warned about. */
void router_desc_reset_family_warnings(void);
/* Frees what the module keeps (the warned family entries). */
void router_desc_free_all(void);

#ifdef ROUTER_DESC_PRIVATE
/* The last block of the statistics file filename (relative to the data directory), from the
 * last end_line to the end of the file, when its time lies within the window around now: 1 with
 * the block in *out (caller frees), 0 when the file is missing or empty, -1 otherwise. */
MOX_MUST_CHECK int load_stats_file(const char *filename, const char *end_line, time_t now,
                                   char **out);
/* Whether statistics still go into extra-info documents (cleared for good by one that did not
 * parse); the setter puts the flag back for tests. */
int router_desc_stats_in_extrainfo(void);
void router_desc_set_stats_in_extrainfo_for_testing(int on);
/* The family entries of the MyFamily value, as the descriptor lists them. Caller frees the
 * list and its strings; null when there are none. */
smartlist_t *router_desc_family_from_option(const char *my_family, const char *nickname);
#endif

#endif
