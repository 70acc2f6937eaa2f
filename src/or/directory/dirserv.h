/* The directory server side: cached documents, spooling answers, the authority's approved-relays
 * file and its reachability tests. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_H
#define MOX_OR_DIRECTORY_DIRSERV_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"
#include "or/nodelist/routerlist_admit.h"
/* The cached documents and their spooling, which the connection code reaches through here. */
#include "or/directory/dirserv_spool.h"

struct cached_dir_t;
struct crypto_pk_t;
struct dir_connection_t;
struct node_t;
struct strmap_t;
struct digestmap_t;

/* Status bits of a relay at this authority; 0 is approved. */
constexpr uint32_t FP_INVALID = 2;  /* listed, but not valid */
constexpr uint32_t FP_REJECT = 4;   /* not listed at all */
constexpr uint32_t FP_BADEXIT = 16; /* listed as a bad exit */

/* Upload limits of a relay descriptor (its signed part) and of an extra-info document. */
constexpr size_t MAX_DESCRIPTOR_UPLOAD_SIZE = 20000;
constexpr size_t MAX_EXTRAINFO_UPLOAD_SIZE = 50000;

/* The relays the operator marked in the approved-routers file. */
struct authdir_config_t {
    strmap_t *fp_by_name;          /* never filled: nicknames bind nothing */
    digestmap_t *status_by_digest; /* identity digest -> owned uint32_t status */
};

/* What admission asks of the folders above. Null entries: nothing is reported. */
struct dirserv_hooks_t {
    /* The controller's event for a descriptor upload: action ("ACCEPTED", "DROPPED",
     * "REJECTED"), the descriptor's text (desclen bytes) and the answer to the uploader. */
    void (*authdir_new_descriptor)(const char *action, const char *desc, size_t desclen,
                                   const char *msg);
};
/* Installs the hooks (copied); null clears them. */
void dirserv_set_hooks(const dirserv_hooks_t *hooks);

/* An empty fingerprint list. Caller frees with authdir_config_free. */
authdir_config_t *authdir_config_new(void);
void authdir_config_free(authdir_config_t *list);
/* Adds the fingerprint text fp (blanks allowed) with add_status to list; a text that is not 40
 * hexadecimal digits is refused with a warning. 0, or -1 when refused. */
int add_fingerprint_to_dir(const char *fp, authdir_config_t *list, uint32_t add_status);
/* Frees the global fingerprint list. */
void dirserv_free_fingerprint_list(void);
/* Admits one parsed descriptor (takes ownership). *msg gets a static reason, or null. */
was_router_added_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg, const char *source);

/* Reloads the approved-relays file. 0, or negative on failure (the old list stays). */
MOX_MUST_CHECK int dirserv_load_fingerprint_file(void);
/* The authority's round of reachability tests. */
void dirserv_test_reachability(time_t now);
/* On an authority: the relay with that identity answered a link handshake at addr:or_port. */
void dirserv_orconn_tls_done(const mox_addr_t *addr, uint16_t or_port, const char *digest_rcvd);
void dirserv_free_all(void);

/* Admits every descriptor and extra-info document of an uploaded text; the worst result, with
 * its reason in *msg (static, or owned by the module). */
was_router_added_t dirserv_add_multiple_descriptors(const char *desc, uint8_t purpose,
                                                    const char *source, const char **msg);
/* Approves the authority's own identity. 0, or -1 when no fingerprint can be computed. */
MOX_MUST_CHECK int dirserv_add_own_fingerprint(crypto_pk_t *pk);

/* ---- What the router list and the node list ask of an authority ---- */

/* Non-zero when the authority refuses the descriptor (*msg gets a static reason); *valid_out
 * says whether it considers the relay valid. complain: warn about the refusal. */
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                   int *valid_out);
/* Whether the authority must test the relay of ri again (ri_old: the descriptor it replaces). */
int dirserv_should_launch_reachability_test(const routerinfo_t *ri, const routerinfo_t *ri_old);
/* Whether the authority would refuse the relay of a consensus entry. */
int dirserv_would_reject_router(const routerstatus_t *rs);
/* Opens a connection to the relay to test its reachability. */
void dirserv_single_reachability_test(time_t now, routerinfo_t *router);
/* The authority's verdict flags on a descriptor; *msg may get a static reason. */
uint32_t dirserv_router_get_status(const routerinfo_t *router, const char **msg, int severity);
/* Sets the node's validity and bad-exit flags from a verdict. */
void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus);
/* The bridge authority's reachability verdict on the relay. */
void dirserv_set_router_is_running(routerinfo_t *router, time_t now);

#ifdef DIRSERV_PRIVATE
/* The status check shared by descriptors and consensus entries (platform and msg may be null). */
uint32_t dirserv_get_status_impl(const char *id_digest, const char *nickname, uint32_t addr,
                                 uint16_t or_port, const char *platform, const char **msg,
                                 int severity);
/* The global fingerprint list, created on first use. Borrowed. */
authdir_config_t *dirserv_get_fingerprint_list(void);
/* Which slice of the relays the next reachability pass covers (0..127). */
extern int dirserv_reachability_counter;
#endif
#endif
