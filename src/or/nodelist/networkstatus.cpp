/*
 * Holds the current consensus of each flavor, answers lookups in it and schedules fetches. A text
 * enters through networkstatus_set_current_consensus, which parses it, drops it when unwanted or
 * not newer, checks its signatures and then installs it or parks it in its flavor's waiting slot;
 * networkstatus_note_certs_arrived retries parked ones. The fetch side reads the same static
 * state: installed and waiting documents, next-fetch times and retry schedules decide whether
 * update_consensus_networkstatus_downloads launches anything. Installing frees the replaced
 * consensus, so entry pointers got from a lookup must not be kept across an installation.
 */
#include "or/nodelist/networkstatus.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/dir_roles.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/transports.h"
#include "or/control/control_events.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/download_status_st.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/download_status.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/stream/edge_connection_st.h"

/* A consensus held back until the certificates of its signers arrive. */
struct consensus_waiting_for_certs_t {
    networkstatus_t *consensus; /* owned */
    char *body;                 /* owned copy of its text */
    time_t set_at;              /* when it started waiting */
    int dl_failed;              /* a download failure was already counted for the wait */
};

// One document per flavor, owned by these pointers: consensus_install frees the old one before
// storing its successor, and networkstatus_free_all releases what remains. Null means no consensus
// of that flavor has been accepted yet.
static networkstatus_t *current_ns_consensus = nullptr;
static networkstatus_t *current_md_consensus = nullptr;
// Indexed by flavor. A slot counts as occupied when its consensus pointer is set, which is what
// the readers below test.
static consensus_waiting_for_certs_t consensus_waiting_for_certs[N_CONSENSUS_FLAVORS];
/* Lower-cased nickname -> the 20-byte identity the usable consensus binds to it (Named). */
static strmap_t *named_server_map = nullptr;
/* Lower-cased nickname -> a marker, for nicknames the usable consensus flags Unnamed. */
static strmap_t *unnamed_server_map = nullptr;
/* Retry state of the standard consensus fetches, by flavor. */
static download_status_t consensus_dl_status[N_CONSENSUS_FLAVORS] = {
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE},
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE},
};
/* When a fetch of each flavor may start next. */
static time_t time_to_download_next_consensus[N_CONSENSUS_FLAVORS];
/* Retry state of the bootstrap fetches: from the authorities, and from any directory server. */
static download_status_t consensus_bootstrap_dl_status[2] = {
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_AUTHORITY, DL_SCHED_INCREMENT_ATTEMPT},
    {0, 0, 0, DL_SCHED_CONSENSUS, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_ATTEMPT},
};

/* ---- The current consensus ---- */

networkstatus_t *networkstatus_get_latest_consensus(void)
{
    // The option is consulted on every call, so a configuration change can switch the answer
    // between two documents that both stay loaded. Code that needs a particular flavor must ask by
    // flavor instead.
    return we_use_microdescriptors_for_circuits(get_options()) ? current_md_consensus
                                                               : current_ns_consensus;
}

networkstatus_t *networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t flavor)
{
    switch (flavor) {
    case FLAV_NS:
        return current_ns_consensus;
    case FLAV_MICRODESC:
        return current_md_consensus;
    }
    // Callers cast plain integers to the enum, so a value that names no flavor can get here.
    mox_assert_unreached();
    return nullptr;
}

networkstatus_t *networkstatus_get_live_consensus(time_t now)
{
    networkstatus_t *c = networkstatus_get_latest_consensus();
    // Both ends are inclusive: with validity from 12:00:00 to 15:00:00, the consensus is still
    // live at 15:00:00 and no longer at 15:00:01.
    if (c && c->valid_after <= now && now <= c->valid_until)
        return c;
    return nullptr;
}

networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t now, int flavor)
{
    networkstatus_t *c = networkstatus_get_latest_consensus_by_flavor((consensus_flavor_t)flavor);
    // The grace period extends the expiry side alone; a consensus whose valid_after lies in the
    // future is refused just as in networkstatus_get_live_consensus.
    if (c && c->valid_after <= now && now <= c->valid_until + REASONABLY_LIVE_TIME)
        return c;
    return nullptr;
}

networkstatus_t *networkstatus_get_waiting_consensus(consensus_flavor_t flavor)
{
    // The flavor becomes an array index, so a bad cast must stop here rather than read past the
    // slots.
    mox_assert((int)flavor >= 0 && (int)flavor < N_CONSENSUS_FLAVORS);
    return consensus_waiting_for_certs[flavor].consensus;
}

int consensus_is_waiting_for_certs(void)
{
    return consensus_waiting_for_certs[usable_consensus_flavor()].consensus != nullptr;
}

/* ---- Entries ---- */

int compare_digest_to_routerstatus_entry(const void *p_key, const void **p_member)
{
    // The search passes the address of the list slot, hence the extra dereference. The sign is
    // that of the key relative to the member over the raw identity bytes, so a list searched with
    // this must be sorted in the same byte order.
    const auto *rs = static_cast<const routerstatus_t *>(*p_member);
    return fast_memcmp(p_key, rs->identity_digest, DIGEST_LEN);
}

int compare_digest_to_vote_routerstatus_entry(const void *p_key, const void **p_member)
{
    // Votes list vote_routerstatus_t records, which nest the common entry in their status member.
    // Searching a vote with the plain comparator would treat one record type as the other.
    const auto *vrs = static_cast<const vote_routerstatus_t *>(*p_member);
    return fast_memcmp(p_key, vrs->status.identity_digest, DIGEST_LEN);
}

// A binary search, so the list has to stay sorted by identity digest, and a caller that modifies
// the entry must leave its identity alone. The entry is borrowed from ns. A null ns yields null,
// which lets router_get_mutable_consensus_status_by_id pass on a missing consensus without a test
// of its own.
routerstatus_t *networkstatus_vote_find_mutable_entry(networkstatus_t *ns, const char *digest)
{
    if (!ns || !ns->routerstatus_list)
        return nullptr;
    return smartlist_bsearch_as<routerstatus_t>(ns->routerstatus_list, digest,
                                                compare_digest_to_routerstatus_entry);
}

const routerstatus_t *networkstatus_vote_find_entry(networkstatus_t *ns, const char *digest)
{
    return networkstatus_vote_find_mutable_entry(ns, digest);
}

int networkstatus_vote_find_entry_idx(networkstatus_t *ns, const char *digest, int *found_out)
{
    // The document and its entry list must exist here, in contrast to the lookups above, which
    // accept null. The index and the found flag come straight from the binary search.
    return smartlist_bsearch_idx(ns->routerstatus_list, digest,
                                 compare_digest_to_routerstatus_entry, found_out);
}

routerstatus_t *router_get_mutable_consensus_status_by_id(const char *digest)
{
    return networkstatus_vote_find_mutable_entry(networkstatus_get_latest_consensus(), digest);
}

const routerstatus_t *router_get_consensus_status_by_id(const char *digest)
{
    return router_get_mutable_consensus_status_by_id(digest);
}

routerstatus_t *router_get_mutable_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                         const char *digest)
{
    // Null stands for the consensus in use, which may itself be absent.
    if (!consensus)
        consensus = networkstatus_get_latest_consensus();
    if (!consensus)
        return nullptr;
    // Entries are sorted by identity, not by descriptor, so the first lookup builds an index that
    // then stays with the document until it is freed. The map borrows the entries: a
    // descriptor_digest changed or an entry added afterwards would not be found through it. When
    // two entries share a digest, the later one in the list replaces the earlier.
    if (!consensus->desc_digest_map) {
        digestmap_t *m = consensus->desc_digest_map = digestmap_new();
        for (routerstatus_t *rs : smartlist_items<routerstatus_t>(consensus->routerstatus_list))
            digestmap_set(m, rs->descriptor_digest, rs);
    }
    return digestmap_get_as<routerstatus_t>(consensus->desc_digest_map, digest);
}

const routerstatus_t *router_get_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                       const char *digest)
{
    return router_get_mutable_consensus_status_by_descriptor_digest(consensus, digest);
}

download_status_t *router_get_dl_status_by_descriptor_digest(const char *digest)
{
    // The search is in the ns consensus even when microdescriptors are in use. The result points
    // inside the entry, so it dies with that consensus; networkstatus_copy_old_consensus_info
    // carries the state over to the next one.
    if (!current_ns_consensus)
        return nullptr;
    routerstatus_t *rs =
        router_get_mutable_consensus_status_by_descriptor_digest(current_ns_consensus, digest);
    return rs ? &rs->dl_status : nullptr;
}

const routerstatus_t *router_get_consensus_status_by_nickname(const char *nickname,
                                                              int warn_if_unnamed)
{
    // The node's entry pointer is passed on as it is, so a caller has to cope with null whether or
    // not the nickname matched a node.
    const node_t *node = node_get_by_nickname(nickname, warn_if_unnamed);
    return node ? node->rs : nullptr;
}

const char *networkstatus_get_router_digest_by_nickname(const char *nickname)
{
    // The map is absent until a consensus is applied or the startup reload creates an empty one. A
    // result is 20 raw bytes rather than a string, and it is valid only until
    // rebuild_nickname_maps runs again.
    if (!named_server_map)
        return nullptr;
    return static_cast<const char *>(strmap_get_lc(named_server_map, nickname));
}

int networkstatus_nickname_is_unnamed(const char *nickname)
{
    if (!unnamed_server_map)
        return 0;
    return strmap_get_lc(unnamed_server_map, nickname) != nullptr;
}

int client_would_use_router(const routerstatus_t *rs, time_t now, const or_options_t *options)
{
    if (!rs->is_flagged_running && !options->FetchUselessDescriptors)
        return 0;
    // A descriptor published a moment ago may not have spread to the directories yet. With a
    // propagation time of 600 seconds, one published at 1000 is turned down until now reaches
    // 1600.
    if (rs->published_on + options->TestingEstimatedDescriptorPropagationTime > now)
        return 0;
    // The other end of the window: past this age the descriptor is too old to be worth using,
    // while one exactly at the limit still passes.
    if (rs->published_on + OLD_ROUTER_DESC_MAX_AGE < now)
        return 0;
    return 1;
}

/* ---- Parameters ---- */

/* The value of name in a list of "key=value" texts, clipped to [min_val, max_val] with a
 * warning; default_val when absent. */
static int32_t get_param_from_list(const smartlist_t *params, const char *name, int32_t default_val,
                                   int32_t min_val, int32_t max_val, const char *too_small,
                                   const char *too_large)
{
    int32_t res = default_val;
    if (params) {
        const size_t name_len = strlen(name);
        for (const char *p : smartlist_items<const char>(params)) {
            // The '=' test keeps a name from matching a longer one it begins: looking for "bw" in
            // "bwweightscale=10000" finds 'w' at index 2 and moves on. Reading p[name_len] is
            // within bounds because strncmp has already matched that many characters, so at worst
            // it is the terminator.
            if (strncmp(p, name, name_len) != 0 || p[name_len] != '=')
                continue;
            int ok = 0;
            const long v = mox_parse_long(p + name_len + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr);
            // A value that does not parse, or does not fit 32 bits, is passed over as if absent.
            // The scan goes on, so the first entry that does parse decides the result.
            if (!ok)
                continue;
            res = (int32_t)v;
            // Both message formats must take the name, the value found and the bound, in that
            // order, as a string and two ints.
            if (res < min_val) {
                log_warn(LD_DIR, too_small, name, res, min_val);
                res = min_val;
            } else if (res > max_val) {
                log_warn(LD_DIR, too_large, name, res, max_val);
                res = max_val;
            }
            return res;
        }
    }
    // Reached with the default, which is clipped silently. networkstatus_get_param has already
    // asserted that its default is in range, but networkstatus_get_bw_weight makes no such check.
    if (res < min_val)
        return min_val;
    if (res > max_val)
        return max_val;
    return res;
}

int32_t networkstatus_get_param(const networkstatus_t *ns, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val)
{
    // The range must hold at least two values and contain the default; a caller that breaks this
    // aborts instead of getting a quietly adjusted number.
    mox_assert(max_val > min_val);
    mox_assert(min_val <= default_val && default_val <= max_val);
    if (!ns)
        ns = networkstatus_get_latest_consensus();
    // Without any consensus the parameter list is null, and the default comes back.
    return get_param_from_list(ns ? ns->net_params : nullptr, param_name, default_val, min_val,
                               max_val,
                               "Consensus parameter %s is too small. Got %d, raising to %d.",
                               "Consensus parameter %s is too large. Got %d, capping to %d.");
}

int32_t networkstatus_get_weight_scale_param(const networkstatus_t *ns)
{
    // The lower bound of 1 keeps a consensus from announcing a zero or negative scale.
    return networkstatus_get_param(ns, "bwweightscale", BW_WEIGHT_SCALE, 1, INT32_MAX);
}

int32_t networkstatus_get_bw_weight(const networkstatus_t *ns, const char *weight_name,
                                    int32_t default_val)
{
    if (!ns)
        ns = networkstatus_get_latest_consensus();
    // Here the default is returned exactly as given, before any clipping.
    if (!ns || !ns->weight_params)
        return default_val;
    const int32_t scale = networkstatus_get_weight_scale_param(ns);
    // The scale can differ between consensuses, so the upper bound is applied separately below.
    // The lower bound of -1 lets a caller use -1 as a default that marks a missing weight.
    int32_t v = get_param_from_list(ns->weight_params, weight_name, default_val, -1, INT32_MAX,
                                    "Consensus weight %s is too small. Got %d, raising to %d.",
                                    "Consensus weight %s is too large. Got %d, capping to %d.");
    // A weight is a share of the scale and cannot exceed it: with a scale of 10000, a listed 12000
    // becomes 10000. A default above the scale is cut in the same way when the weight is not
    // listed.
    if (v > scale) {
        log_warn(LD_DIR, "Value of consensus weight %s was too large, capping to %d", weight_name,
                 scale);
        v = scale;
    }
    return v;
}

const char *networkstatus_get_flavor_name(consensus_flavor_t flav)
{
    switch (flav) {
    case FLAV_NS:
        return "ns";
    case FLAV_MICRODESC:
        return "microdesc";
    }
    // A placeholder that can still be printed in a log line and that
    // networkstatus_parse_flavor_name rejects.
    return "??";
}

int networkstatus_parse_flavor_name(const char *flavname)
{
    // The match is exact and case-sensitive. Failure is -1 because valid results serve as array
    // indexes.
    if (!strcmp(flavname, "ns"))
        return FLAV_NS;
    if (!strcmp(flavname, "microdesc"))
        return FLAV_MICRODESC;
    return -1;
}

networkstatus_voter_info_t *networkstatus_get_voter_by_id(networkstatus_t *ns, const char *identity)
{
    if (!ns || !ns->voters)
        return nullptr;
    // A plain scan, so nothing depends on the order of the voters; the first match is returned,
    // borrowed from ns.
    for (networkstatus_voter_info_t *v : smartlist_items<networkstatus_voter_info_t>(ns->voters)) {
        if (fast_memeq(v->identity_digest, identity, DIGEST_LEN))
            return v;
    }
    return nullptr;
}

void document_signature_free_(document_signature_t *sig)
{
    if (!sig)
        return;
    mox_free(sig->signature);
    mox_free(sig);
}

document_signature_t *document_signature_dup(const document_signature_t *sig)
{
    // The byte copy leaves r pointing at the original's signature, so that block is duplicated
    // right away. Otherwise freeing both records with document_signature_free_ would release the
    // same memory twice.
    auto *r = static_cast<document_signature_t *>(mox_memdup(sig, sizeof(*sig)));
    if (r->signature)
        r->signature = static_cast<char *>(mox_memdup(sig->signature, sig->signature_len));
    return r;
}

void routerstatus_free_(routerstatus_t *rs)
{
    if (!rs)
        return;
    /* An entry read in place keeps its summary in its own allocation, right after the record;
     * the parser gives every other record with a summary a block that reaches past that
     * address, so that no separate summary can begin there. */
    if (rs->exitsummary != reinterpret_cast<char *>(rs + 1))
        mox_free(rs->exitsummary);
    mox_free(rs);
}

void vote_routerstatus_free_(vote_routerstatus_t *rs)
{
    if (!rs)
        return;
    mox_free(rs->version);
    // A vote entry's summary is taken to be an allocation of its own; the in-place case that
    // routerstatus_free_ handles does not apply to these records.
    mox_free(rs->status.exitsummary);
    for (vote_microdesc_hash_t *h = rs->microdesc; h;) {
        // The link is read before its node is released.
        vote_microdesc_hash_t *next = h->next;
        mox_free(h->microdesc_hash_line);
        mox_free(h);
        h = next;
    }
    mox_free(rs);
}

/* Frees a list of strings and the strings. */
static void free_string_list(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, c, mox_free(c));
    smartlist_free(sl);
}

// Releases the document with its lists, voters, signatures, certificate and entries. Pointers
// handed out by the lookups, and the voter nicknames borrowed by a signature tally, are invalid
// afterwards.
void networkstatus_vote_free_(networkstatus_t *ns)
{
    if (!ns)
        return;
    mox_free(ns->client_versions);
    mox_free(ns->server_versions);
    free_string_list(ns->known_flags);
    free_string_list(ns->weight_params);
    free_string_list(ns->net_params);
    free_string_list(ns->supported_methods);
    free_string_list(ns->package_lines);
    if (ns->voters) {
        for (networkstatus_voter_info_t *v :
             smartlist_items<networkstatus_voter_info_t>(ns->voters)) {
            mox_free(v->nickname);
            mox_free(v->address);
            mox_free(v->contact);
            if (v->sigs) {
                SMARTLIST_FOREACH(v->sigs, document_signature_t *, sig,
                                  document_signature_free(sig));
                smartlist_free(v->sigs);
            }
            mox_free(v);
        }
        smartlist_free(ns->voters);
    }
    authority_cert_free(ns->cert);
    if (ns->routerstatus_list) {
        // The list is untyped and the document type alone tells which records it holds. A type
        // changed after parsing would send entries to the wrong free function.
        if (ns->type == NS_TYPE_CONSENSUS) {
            SMARTLIST_FOREACH(ns->routerstatus_list, routerstatus_t *, rs, routerstatus_free(rs));
        } else {
            SMARTLIST_FOREACH(ns->routerstatus_list, vote_routerstatus_t *, rs,
                              vote_routerstatus_free(rs));
        }
        smartlist_free(ns->routerstatus_list);
    }
    // The map borrowed its entries from the list freed above, so it gets no function to free
    // values; only the map itself goes.
    if (ns->desc_digest_map)
        digestmap_free_(ns->desc_digest_map, nullptr);
    // Overwriting the record makes a stale pointer meet filler bytes instead of plausible dates
    // and lists, at least until the memory is reused.
    memwipe(ns, 11, sizeof(*ns));
    mox_free(ns);
}

/* ---- Signatures ---- */

int networkstatus_check_document_signature(const networkstatus_t *consensus,
                                           document_signature_t *sig, const authority_cert_t *cert)
{
    // Returns -1 when the certificate is not the one the signature names or its key cannot be
    // digested, and leaves both flags clear so that another certificate can be tried later.
    // Returning 0 means only that a verdict was reached; good_signature or bad_signature says
    // which.
    char key_digest[DIGEST_LEN];
    if (crypto_pk_get_digest(cert->signing_key, key_digest) < 0)
        return -1;
    // Both the signing key and the authority's identity have to match, since an authority can have
    // several signing keys over time.
    if (fast_memneq(sig->signing_key_digest, key_digest, DIGEST_LEN) ||
        fast_memneq(sig->identity_digest, cert->cache_info.identity_digest, DIGEST_LEN))
        return -1;
    // A correct signature from a deprecated key must not count, so it is marked bad before any
    // arithmetic is done on it.
    if (authority_cert_is_blacklisted(cert)) {
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), sig->signing_key_digest, DIGEST_LEN);
        log_warn(LD_DIR, "Ignoring a consensus signature made with deprecated signing key %s", hex);
        sig->bad_signature = 1;
        return 0;
    }
    // A SHA-1 digest has 20 bytes, and 32 are expected for any other algorithm. An algorithm
    // number outside the digest table is caught first in the condition below, so it makes the
    // signature bad and is not used as an index.
    const size_t dlen = sig->alg == DIGEST_SHA1 ? DIGEST_LEN : DIGEST256_LEN;
    const size_t keysize = crypto_pk_keysize(cert->signing_key);
    char *signed_digest = static_cast<char *>(mox_malloc(keysize));
    // The public key recovers the bytes that were signed, and n is their count or negative on
    // failure. The buffer is as large as the key because the recovered value cannot be longer than
    // that.
    const int n = crypto_pk_public_checksig(cert->signing_key, signed_digest, keysize,
                                            sig->signature, sig->signature_len);
    /* The whole recovered value must be the digest: a longer one carries a tail that nothing
     * checked. */
    if ((int)sig->alg >= N_COMMON_DIGEST_ALGORITHMS || n < 0 || (size_t)n != dlen ||
        fast_memneq(signed_digest, consensus->digests.d[sig->alg], dlen)) {
        log_warn(LD_DIR, "Got a bad signature on a networkstatus vote");
        sig->bad_signature = 1;
    } else {
        sig->good_signature = 1;
    }
    mox_free(signed_digest);
    return 0;
}

namespace
{

/* What the signatures on a consensus showed, voter by voter. The lists borrow from the consensus
 * and the trusted directory servers. */
struct consensus_sig_tally_t {
    // Apart from n_dl_failed_key, these count disjoint groups of voters. n_dl_failed_key is the
    // part of n_missing_key whose certificate downloads look doubtful.
    int n_good = 0, n_missing_key = 0, n_dl_failed_key = 0, n_bad = 0, n_unknown = 0,
        n_no_signature = 0;
    // The two lists on this line hold nicknames, need_certs_from and unrecognized hold voter
    // records, and missing_authorities holds directory servers. They stay usable only as long as
    // the consensus and the server list do.
    smartlist_t *list_good = smartlist_new(), *list_no_signature = smartlist_new();
    smartlist_t *need_certs_from = smartlist_new(), *unrecognized = smartlist_new();
    smartlist_t *missing_authorities = smartlist_new();

    consensus_sig_tally_t() = default;
    // The destructor frees the lists, so a copied tally would free them a second time.
    consensus_sig_tally_t(const consensus_sig_tally_t &) = delete;
    consensus_sig_tally_t &operator=(const consensus_sig_tally_t &) = delete;
    ~consensus_sig_tally_t()
    {
        // The lists go but not their elements, which belong to the consensus or to the directory
        // server list.
        smartlist_free(list_good);
        smartlist_free(list_no_signature);
        smartlist_free(unrecognized);
        smartlist_free(need_certs_from);
        smartlist_free(missing_authorities);
    }
};

/* One voter's signatures, by what checking them showed. */
struct voter_sig_counts_t {
    // A signature raises at most one of the first four; dl_failed_key counts a subset of
    // missing_key.
    int good = 0, bad = 0, unknown = 0, missing_key = 0, dl_failed_key = 0;
};

} // namespace

/* Checks the voter's signatures not checked before and counts them all. */
static voter_sig_counts_t count_voter_signatures(const networkstatus_t *consensus,
                                                 const networkstatus_voter_info_t *voter,
                                                 time_t now)
{
    voter_sig_counts_t c;
    if (!voter->sigs)
        return c;
    for (document_signature_t *sig : smartlist_items<document_signature_t>(voter->sigs)) {
        // A verdict is stored on the signature itself, so a second pass over a waiting consensus
        // repeats only the undecided ones. One without signature bytes and without a verdict adds
        // nothing, which can leave the voter counted as not having signed.
        if (!sig->good_signature && !sig->bad_signature && sig->signature) {
            // A signature filed under another voter would be credited to the wrong authority, so
            // the two identities must agree.
            mox_assert(fast_memeq(sig->identity_digest, voter->identity_digest, DIGEST_LEN));
            // Without a configured authority of that identity there is nothing to check against.
            // No flag is set, so the signature is looked at afresh on the next pass.
            if (!trusteddirserver_get_by_v3_auth_digest(sig->identity_digest)) {
                ++c.unknown;
                continue;
            }
            const authority_cert_t *cert =
                authority_cert_get_by_digests(sig->identity_digest, sig->signing_key_digest);
            // An expired certificate and one that does not fit are treated like a missing one: the
            // signature stays undecided and may still verify once a newer certificate is there.
            // This is what makes parking a consensus worthwhile.
            if (!cert || cert->expires < now ||
                networkstatus_check_document_signature(consensus, sig, cert) < 0) {
                ++c.missing_key;
                // Recorded so that the caller can tell keys that are probably on their way from
                // keys that may not come.
                if (authority_cert_dl_looks_uncertain(sig->identity_digest))
                    ++c.dl_failed_key;
                continue;
            }
        }
        // Covers verdicts reached just now as well as those left by an earlier pass.
        if (sig->good_signature)
            ++c.good;
        else if (sig->bad_signature)
            ++c.bad;
    }
    return c;
}

/* Counts the voter under its best signature: one good one makes it good, whatever the others. */
static void tally_voter(consensus_sig_tally_t *t, networkstatus_voter_info_t *voter,
                        const voter_sig_counts_t &c)
{
    // The order of these tests is the ranking, and a voter lands in exactly one group. The totals
    // therefore count authorities, not signatures: an authority that signed with two digest
    // algorithms and has both verified adds 1 to n_good, not 2.
    if (c.good) {
        ++t->n_good;
        smartlist_add(t->list_good, voter->nickname);
    } else if (c.bad) {
        ++t->n_bad;
    } else if (c.missing_key) {
        ++t->n_missing_key;
        if (c.dl_failed_key)
            ++t->n_dl_failed_key;
        // The whole voter is kept here, not just its nickname, because log_signature_authorities
        // also prints its address, contact and identity.
        smartlist_add(t->need_certs_from, voter);
    } else if (c.unknown) {
        ++t->n_unknown;
        smartlist_add(t->unrecognized, voter);
    } else {
        ++t->n_no_signature;
        smartlist_add(t->list_no_signature, voter->nickname);
    }
}

/* Logs each authority that kept the consensus from counting it: unrecognized, lacking a
 * certificate we have, or configured but absent. */
static void log_signature_authorities(const consensus_sig_tally_t &t, int severity)
{
    char hex[HEX_DIGEST_LEN + 1];
    for (const networkstatus_voter_info_t *v :
         smartlist_items<const networkstatus_voter_info_t>(t.unrecognized)) {
        base16_encode(hex, sizeof(hex), v->identity_digest, DIGEST_LEN);
        mox_log(severity, LD_DIR,
                "Consensus includes unrecognized authority '%s' at %s:%d (contact %s; "
                "identity %s)",
                v->nickname, v->address, (int)v->dir_port, v->contact ? v->contact : "n/a", hex);
    }
    for (const networkstatus_voter_info_t *v :
         smartlist_items<const networkstatus_voter_info_t>(t.need_certs_from)) {
        base16_encode(hex, sizeof(hex), v->identity_digest, DIGEST_LEN);
        mox_log(severity, LD_DIR,
                "Looks like we need to download a new certificate from authority '%s' at "
                "%s:%d (contact %s; identity %s)",
                v->nickname, v->address, (int)v->dir_port, v->contact ? v->contact : "n/a", hex);
    }
    for (const dir_server_t *ds : smartlist_items<const dir_server_t>(t.missing_authorities)) {
        base16_encode(hex, sizeof(hex), ds->v3_identity_digest, DIGEST_LEN);
        mox_log(severity, LD_DIR,
                "Consensus does not include configured authority '%s' at %s:%d (identity %s)",
                ds->nickname ? ds->nickname : "", ds->address, (int)ds->dir_port, hex);
    }
}

/* Logs, in one line, how many good signatures the consensus needs and what the others were. */
static void log_signature_summary(const consensus_sig_tally_t &t, int n_required, int severity)
{
    smartlist_t *sl = smartlist_new();
    // Each join returns a new string, and joined is reused for several of them, so it is freed
    // after every use.
    char *joined = smartlist_join_strings(t.list_good, " ", 0, nullptr);
    smartlist_add_asprintf(sl,
                           "A consensus needs %d good signatures from recognized authorities "
                           "for us to accept it. This one has %d (%s).",
                           n_required, t.n_good, joined);
    mox_free(joined);
    if (t.n_no_signature) {
        joined = smartlist_join_strings(t.list_no_signature, " ", 0, nullptr);
        smartlist_add_asprintf(sl, "%d (%s) of the authorities we know didn't sign it.",
                               t.n_no_signature, joined);
        mox_free(joined);
    }
    if (t.n_unknown)
        smartlist_add_asprintf(sl, "It has %d signatures from authorities we don't recognize.",
                               t.n_unknown);
    if (t.n_bad)
        smartlist_add_asprintf(sl, "%d of the signatures on it didn't verify correctly.", t.n_bad);
    if (t.n_missing_key)
        smartlist_add_asprintf(sl,
                               "We were unable to check %d of the signatures, because we were "
                               "missing the keys.",
                               t.n_missing_key);
    joined = smartlist_join_strings(sl, " ", 0, nullptr);
    mox_log(severity, LD_DIR, "%s", joined);
    mox_free(joined);
    // smartlist_add_asprintf allocated each sentence, so the strings are freed before the list.
    SMARTLIST_FOREACH(sl, char *, c, mox_free(c));
    smartlist_free(sl);
}

int networkstatus_check_consensus_signature(networkstatus_t *consensus, int warn)
{
    mox_assert(consensus->type == NS_TYPE_CONSENSUS);
    // The same moment is used for every voter, so certificate expiry is judged alike across the
    // whole consensus.
    const time_t now = approx_time();
    const int n_v3_authorities = get_n_authorities(V3_DIRINFO);
    // A strict majority of the configured authorities, not of the voters listed in the document: 9
    // authorities require 5, and 8 also require 5.
    const int n_required = n_v3_authorities / 2 + 1;
    consensus_sig_tally_t t;

    for (networkstatus_voter_info_t *voter :
         smartlist_items<networkstatus_voter_info_t>(consensus->voters))
        tally_voter(&t, voter, count_voter_signatures(consensus, voter, now));

    // Configured authorities absent from the document are collected for the log alone. They do not
    // enter the counts, though they make a majority harder to reach because n_required includes
    // them.
    for (dir_server_t *ds : smartlist_items<dir_server_t>(router_get_trusted_dir_servers())) {
        if (!(ds->type & V3_DIRINFO))
            continue;
        if (!networkstatus_get_voter_by_id(consensus, ds->v3_identity_digest))
            smartlist_add(t.missing_authorities, ds);
    }

    // A negative warn logs nothing, and a value above 1 forces warnings. With 0 or 1 the level
    // depends on the prospects: needing 5, with 4 good and 2 lacking keys, 6 could still be
    // reached and it is info; if both certificate downloads look doubtful, 4 + 2 - 2 is too few
    // and it is a warning.
    if (warn >= 0) {
        const int severity =
            (warn > 1 || t.n_good + t.n_missing_key - t.n_dl_failed_key < n_required) ? LOG_WARN
                                                                                      : LOG_INFO;
        log_signature_authorities(t, severity);
        log_signature_summary(t, n_required, severity);
    }

    // With 9 configured authorities, 9 good signatures give 1 and 5 to 8 give 0. Four good with
    // one lacking its key give -1, since a certificate could still complete the majority; four
    // good with none lacking a key give -2, which waiting cannot mend.
    if (t.n_good == n_v3_authorities)
        return 1;
    if (t.n_good >= n_required)
        return 0;
    if (t.n_good + t.n_missing_key >= n_required)
        return -1;
    return -2;
}

/* ---- Installing ---- */

/* Whether two entries differ in what controllers are told about. */
static int routerstatus_has_changed(const routerstatus_t *a, const routerstatus_t *b)
{
    // Only two states of the same relay can be compared. Fields left out below, such as
    // published_on, can differ without the entry counting as changed.
    mox_assert(fast_memeq(a->identity_digest, b->identity_digest, DIGEST_LEN));
    return strcmp(a->nickname, b->nickname) ||
           fast_memneq(a->descriptor_digest, b->descriptor_digest, DIGEST_LEN) ||
           a->addr != b->addr || a->or_port != b->or_port || a->dir_port != b->dir_port ||
           a->is_authority != b->is_authority || a->is_exit != b->is_exit ||
           a->is_stable != b->is_stable || a->is_fast != b->is_fast ||
           a->is_flagged_running != b->is_flagged_running || a->is_named != b->is_named ||
           a->is_unnamed != b->is_unnamed || a->is_valid != b->is_valid ||
           a->is_possible_guard != b->is_possible_guard || a->is_bad_exit != b->is_bad_exit ||
           a->is_hs_dir != b->is_hs_dir || a->version_known != b->version_known;
}

/* Tells controllers that want NS events which entries of the new consensus are new or
 * changed. */
static void notify_control_networkstatus_changed(const networkstatus_t *old_c,
                                                 const networkstatus_t *new_c)
{
    // The comparison of two whole consensuses is spared when no controller listens.
    if (!control_event_is_interesting(EVENT_NS))
        return;
    // With nothing to compare against, every entry is news and the full list is passed on.
    if (!old_c) {
        (void)control_event_networkstatus_changed(new_c->routerstatus_list);
        return;
    }
    smartlist_t *changed = smartlist_new();
    // Both lists are sorted by identity, so one parallel walk suffices. With old entries A, C and
    // new entries B, C: A is smaller than B and is skipped as gone, B is added as new, and C is
    // added only if it changed. Relays that disappeared are not reported.
    const smartlist_t *ol = old_c->routerstatus_list, *nl = new_c->routerstatus_list;
    int i = 0, j = 0;
    while (j < smartlist_len(nl)) {
        auto *rs_new = smartlist_get_as<routerstatus_t>(nl, j);
        if (i < smartlist_len(ol)) {
            const auto *rs_old = smartlist_get_as<const routerstatus_t>(ol, i);
            const int cmp =
                fast_memcmp(rs_old->identity_digest, rs_new->identity_digest, DIGEST_LEN);
            if (cmp < 0) {
                ++i;
                continue;
            }
            if (cmp == 0) {
                if (routerstatus_has_changed(rs_old, rs_new))
                    smartlist_add(changed, rs_new);
                ++i;
                ++j;
                continue;
            }
        }
        // Reached when the old list has run out or its next identity is larger, so this relay was
        // not in the old consensus.
        smartlist_add(changed, rs_new);
        ++j;
    }
    (void)control_event_networkstatus_changed(changed);
    // The entries belong to the new consensus, so only the list is freed.
    smartlist_free(changed);
}

/* The new consensus takes the per-entry download state of the old one. */
static void networkstatus_copy_old_consensus_info(networkstatus_t *new_c,
                                                  const networkstatus_t *old_c)
{
    if (!old_c || old_c == new_c || !old_c->routerstatus_list || !new_c->routerstatus_list)
        return;
    const smartlist_t *ol = old_c->routerstatus_list, *nl = new_c->routerstatus_list;
    int i = 0, j = 0;
    // The same walk over two sorted lists as in notify_control_networkstatus_changed. It can stop
    // as soon as either list ends, since only relays present in both have anything to carry over.
    while (i < smartlist_len(ol) && j < smartlist_len(nl)) {
        const auto *rs_old = smartlist_get_as<const routerstatus_t>(ol, i);
        auto *rs_new = smartlist_get_as<routerstatus_t>(nl, j);
        const int cmp = fast_memcmp(rs_old->identity_digest, rs_new->identity_digest, DIGEST_LEN);
        if (cmp < 0) {
            ++i;
        } else if (cmp > 0) {
            ++j;
        } else {
            // This time belongs to the relay's directory service, not to a descriptor, so it is
            // kept even if the descriptor changed.
            rs_new->last_dir_503_at = rs_old->last_dir_503_at;
            // Past failures concern one particular descriptor. When the digest differs, the new
            // entry keeps its own fresh state so that the new descriptor is not held back by them.
            if (fast_memeq(rs_old->descriptor_digest, rs_new->descriptor_digest, DIGEST256_LEN))
                rs_new->dl_status = rs_old->dl_status;
            ++i;
            ++j;
        }
    }
}

/* Rebuilds both nickname maps from the entries of c. */
static void rebuild_nickname_maps(const networkstatus_t *c)
{
    // Named values are allocated copies and need freeing; the unnamed map stores a bare marker, so
    // it gets no free function. Because they are copies, the identities do not depend on the life
    // of the consensus they came from.
    strmap_free(named_server_map, mox_free_);
    strmap_free(unnamed_server_map, nullptr);
    named_server_map = strmap_new();
    unnamed_server_map = strmap_new();
    for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(c->routerstatus_list)) {
        if (rs->is_named) {
            // Keys are lower-cased, so two Named entries whose nicknames differ only in case
            // collide. The later one wins and the copy it displaced is freed.
            void *old = strmap_set_lc(named_server_map, rs->nickname,
                                      mox_memdup(rs->identity_digest, DIGEST_LEN));
            mox_free(old);
        }
        if (rs->is_unnamed)
            strmap_set_lc(unnamed_server_map, rs->nickname, (void *)1);
    }
}

/* Deletes a file, warning when that fails for another reason than its absence. */
static void unlink_or_warn(const char *fname)
{
    if (unlink(fname) < 0 && errno != ENOENT)
        log_warn(LD_FS, "Failed to unlink %s: %s", fname, strerror(errno));
}

/* Empties a waiting slot; its text is only forgotten when it is keep_text. */
static void clear_waiting_slot(consensus_waiting_for_certs_t *w, const char *keep_text)
{
    networkstatus_vote_free(w->consensus);
    // When networkstatus_note_certs_arrived hands a slot's own text back for installation,
    // consensus_install names it as keep_text. Freeing it then would take it from the steps that
    // still read it, such as serving it and writing the cache file.
    if (w->body != keep_text)
        mox_free(w->body);
    w->body = nullptr;
    w->set_at = 0;
    w->dl_failed = 0;
}

/* Whether a parsed consensus is one we keep at all: of the wanted flavor (which may rename
 * *flavor_name), one we use or cache, and not long expired when it comes from the cache. */
static bool consensus_is_wanted(const networkstatus_t *c, int named_flavor,
                                const char **flavor_name, unsigned flags, time_t now,
                                const or_options_t *options)
{
    // The flavor found in the document counts from here on. Without CONSENSUS_REQUIRE_FLAVOR a
    // mismatch is accepted and the caller's name is corrected, so that later log lines and the
    // served copy carry the right one.
    const consensus_flavor_t flav = c->flavor;
    if ((int)flav != named_flavor) {
        if (flags & CONSENSUS_REQUIRE_FLAVOR) {
            log_warn(LD_DIR, "Got consensus with unexpected flavor %s (wanted %s)",
                     networkstatus_get_flavor_name(flav), *flavor_name);
            return false;
        }
        *flavor_name = networkstatus_get_flavor_name(flav);
    }
    // A client has no use for the other flavor; a directory cache keeps it to hand it out.
    if (flav != usable_consensus_flavor() && !directory_caches_dir_info(options))
        return false;
    // The age limit concerns disk copies only. A downloaded consensus may be old and still pass
    // here, in which case consensus_check_and_install counts the fetch as a failure.
    if ((flags & CONSENSUS_FROM_CACHE) && !(flags & CONSENSUS_ACCEPT_OBSOLETE) &&
        c->valid_until < now - OLD_ROUTER_DESC_MAX_AGE) {
        log_info(LD_DIR, "Loaded an expired consensus. Discarding.");
        return false;
    }
    return true;
}

/* A consensus replaces the current one of its flavor only when it is newer. */
static bool consensus_is_newer(const networkstatus_t *c, const networkstatus_t *current,
                               const char *flavor_name)
{
    if (!current)
        return true;
    // Tested before the dates so that the very same document is logged as a duplicate rather than
    // as an old one.
    if (fast_memeq(&c->digests, &current->digests, sizeof(c->digests))) {
        log_info(LD_DIR, "Got a %s consensus we already have", flavor_name);
        return false;
    }
    // An equal valid_after is refused too, so of two different documents for the same period the
    // first one accepted stays.
    if (current->valid_after && c->valid_after <= current->valid_after) {
        log_info(LD_DIR, "Got a %s consensus at least as old as the one we have", flavor_name);
        return false;
    }
    return true;
}

/* Too few certificates to check the signatures: the consensus waits in its flavor's slot
 * (takes ownership of c) while the certificates are fetched. */
static void consensus_wait_for_certs(networkstatus_t *c, const char *consensus,
                                     const char *unverified_fname, unsigned flags, time_t now)
{
    // A consensus that has already waited was announced the first time.
    if (!(flags & CONSENSUS_WAS_WAITING_FOR_CERTS))
        log_info(LD_DIR, "Not enough certificates to check networkstatus consensus");
    consensus_waiting_for_certs_t *w = &consensus_waiting_for_certs[c->flavor];
    char *body = mox_strdup(consensus);
    clear_waiting_slot(w, nullptr);
    w->consensus = c;
    w->body = body;
    w->set_at = now;
    w->dl_failed = 0;
    if (!(flags & CONSENSUS_FROM_CACHE) && write_str_to_file(unverified_fname, consensus, 0) < 0)
        log_info(LD_FS, "Couldn't keep the unverified consensus in %s.", unverified_fname);
    // The startup reload sets this flag and asks for certificates once at its end, through
    // update_certificate_downloads.
    if (!(flags & CONSENSUS_DONT_DOWNLOAD_CERTS))
        authority_certs_fetch_missing(w->consensus, now);
}

/* c becomes the current consensus of its flavor (takes ownership), replacing current, and
 * ends any wait of an older one for certificates. */
static void consensus_install(networkstatus_t *c, networkstatus_t *current, const char *consensus,
                              const char *unverified_fname)
{
    const consensus_flavor_t flav = c->flavor;
    // This has to come before the next line, which frees the consensus whose download state is
    // being copied.
    networkstatus_copy_old_consensus_info(c, current);
    networkstatus_vote_free(current);
    if (flav == FLAV_NS)
        current_ns_consensus = c;
    else
        current_md_consensus = c;

    consensus_waiting_for_certs_t *w = &consensus_waiting_for_certs[flav];
    // A waiting consensus no newer than c has become pointless, and that includes the waiting copy
    // of c itself. A newer one is left to wait: installing the 12:00 document does not cancel the
    // wait of the 13:00 one.
    if (w->consensus && w->consensus->valid_after <= c->valid_after) {
        clear_waiting_slot(w, consensus);
        unlink_or_warn(unverified_fname);
    }
}

/* The consensus we use reaches the node list, the timing, the nickname maps and then, through
 * the steps app/ installs, its parameters' users. */
static void consensus_apply_usable(networkstatus_t *c, time_t now, const or_options_t *options)
{
    nodelist_set_consensus(c);
    // This reads the installed consensus through the static pointers, so consensus_install must
    // already have stored c.
    update_consensus_networkstatus_fetch_time(now);
    rebuild_nickname_maps(c);
    nodelist_run_consensus_steps(c, now, options);
}

/* A consensus valid from well after now means our clock is behind. */
static void consensus_warn_clock_skew(const networkstatus_t *c, time_t now)
{
    // One minute of deviation is tolerated. For a consensus valid from 12:00:00, a clock at
    // 11:59:00 passes in silence, while one at 11:58:00 is reported as 120 seconds behind.
    if (now >= c->valid_after - 60)
        return;
    char tbuf[ISO_TIME_LEN + 1];
    char dbuf[64];
    const long delta = (long)(c->valid_after - now);
    format_iso_time(tbuf, c->valid_after);
    (void)format_time_interval(dbuf, sizeof(dbuf), delta);
    log_warn(LD_GENERAL,
             "Our clock is %s behind the time published in the consensus network status "
             "document (%s UTC).  Mox needs an accurate clock to work correctly. Please "
             "check your time and date settings!",
             dbuf, tbuf);
    (void)control_event_general_status(LOG_WARN, "CLOCK_SKEW MIN_SKEW=%ld SOURCE=CONSENSUS",
                                       delta);
}

/* Checks the signatures of a wanted, newer consensus and installs it, or parks it to wait for
 * certificates. Takes ownership of *cp when it keeps it (and clears *cp); the caller frees
 * what is left. Returns 0 when kept or parked, -1 or -2 as networkstatus_set_current_consensus. */
static int consensus_check_and_install(networkstatus_t **cp, networkstatus_t *current,
                                       const char *consensus, const char *flavor_name,
                                       unsigned flags, const char *consensus_fname,
                                       const char *unverified_fname)
{
    const time_t now = approx_time();
    const or_options_t *options = get_options();
    const int from_cache = flags & CONSENSUS_FROM_CACHE;
    // A local copy, because *cp is cleared when ownership moves on while c is still needed below.
    networkstatus_t *c = *cp;
    const consensus_flavor_t flav = c->flavor;

    const int r = networkstatus_check_consensus_signature(c, 1);
    // Enough signatures could still turn out good, so the document is parked. The caller sees 0,
    // the same as for an installed one.
    if (r == -1) {
        *cp = nullptr;
        consensus_wait_for_certs(c, consensus, unverified_fname, flags, now);
        return 0;
    }
    // No certificate can rescue this one. A fresh document is reported as -2, while one that had
    // been waiting gives the milder -1, and its file is removed if it came from disk so that the
    // next start does not read it again.
    if (r == -2) {
        if (!(flags & CONSENSUS_WAS_WAITING_FOR_CERTS)) {
            log_warn(LD_DIR, "Not enough good signatures on networkstatus consensus");
            return -2;
        }
        if (from_cache)
            unlink_or_warn(unverified_fname);
        return -1;
    }

    // Controllers hear of an arrival only for a document that came over the network, including one
    // that had to wait for certificates first.
    if (!from_cache && flav == usable_consensus_flavor())
        (void)control_event_client_status(LOG_NOTICE, "CONSENSUS_ARRIVED");
    // There are enough good signatures but not from every authority, so the certificates still
    // lacking are requested for the benefit of later checks.
    if (!(flags & CONSENSUS_DONT_DOWNLOAD_CERTS) && r != 1)
        authority_certs_fetch_missing(c, now);
    // Both notices precede consensus_install, because the comparison reads the entries of current
    // and installing c frees them.
    if (flav == usable_consensus_flavor()) {
        (void)control_event_newconsensus(c);
        notify_control_networkstatus_changed(current, c);
    }

    *cp = nullptr;
    // From here on current is dangling and c belongs to the static pointer for its flavor; c stays
    // valid for the rest of this function.
    consensus_install(c, current, consensus, unverified_fname);
    if (flav != usable_consensus_flavor()) {
        /* A cache fetches both flavors: this one's next fetch depends on it too. */
        update_consensus_networkstatus_fetch_time(now);
    } else {
        consensus_apply_usable(c, now, options);
    }

    // A live consensus clears the retry schedule. One fetched but not live counts as a failure:
    // its next fetch time is set to now, so without the added delay the same stale document would
    // be requested again at once.
    if (c->valid_after <= now && now <= c->valid_until)
        download_status_reset(&consensus_dl_status[flav]);
    else if (!from_cache)
        (void)download_status_increment_failure(&consensus_dl_status[flav], 0, nullptr,
                                                dir_server_mode(options), now);
    if (directory_caches_dir_info(options))
        nodelist_consensus_to_serve(consensus, flavor_name, &c->digests, c->valid_after);
    // A copy that came from disk is not written back. A failed write costs only the copy for the
    // next start, so the installation stands.
    if (!from_cache && write_str_to_file(consensus_fname, consensus, 0) < 0)
        log_info(LD_FS, "Couldn't keep the consensus in %s.", consensus_fname);
    consensus_warn_clock_skew(c, now);
    // Run after everything is in place, since the change may affect whether there is enough
    // directory information.
    router_dir_info_changed();
    return 0;
}

int networkstatus_set_current_consensus(const char *consensus, const char *flavor_name,
                                        unsigned flags)
{
    const time_t now = approx_time();
    const or_options_t *options = get_options();

    // An unknown name is refused before the text is parsed.
    const int named_flavor = networkstatus_parse_flavor_name(flavor_name);
    if (named_flavor < 0) {
        log_warn(LD_BUG, "Unrecognized consensus flavor %s", flavor_name);
        return -2;
    }
    networkstatus_t *c =
        networkstatus_parse_vote_from_string(consensus, nullptr, NS_TYPE_CONSENSUS);
    if (!c) {
        log_warn(LD_DIR, "Unable to parse networkstatus consensus");
        return -2;
    }
    // flavor_name may come back changed to the document's own flavor; the file names below follow
    // c->flavor for the same reason.
    if (!consensus_is_wanted(c, named_flavor, &flavor_name, flags, now, options)) {
        networkstatus_vote_free(c);
        return -1;
    }

    char *consensus_fname, *unverified_fname;
    networkstatus_t *current;
    if (c->flavor == FLAV_NS) {
        consensus_fname = options_get_datadir_fname(options, "cached-consensus");
        unverified_fname = options_get_datadir_fname(options, "unverified-consensus");
        current = current_ns_consensus;
    } else {
        consensus_fname = options_get_datadir_fname(options, "cached-microdesc-consensus");
        unverified_fname = options_get_datadir_fname(options, "unverified-microdesc-consensus");
        current = current_md_consensus;
    }

    // Stands for a consensus that is not newer than the current one: it is dropped without its
    // signatures being examined.
    int result = -1;
    if (consensus_is_newer(c, current, flavor_name))
        result = consensus_check_and_install(&c, current, consensus, flavor_name, flags,
                                             consensus_fname, unverified_fname);
    // consensus_check_and_install clears c when it keeps or parks the document, so what is freed
    // here is a rejected one.
    networkstatus_vote_free(c);
    mox_free(consensus_fname);
    mox_free(unverified_fname);
    return result;
}

int networkstatus_note_certs_arrived(void)
{
    int result = 0;
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
        consensus_waiting_for_certs_t *w = &consensus_waiting_for_certs[i];
        if (!w->consensus)
            continue;
        // This check spares parsing the text again while certificates are still lacking. It logs
        // at a reduced level, because a wait of several rounds is normal.
        const int sig = networkstatus_check_consensus_signature(w->consensus, 0);
        int r = sig;
        if (sig >= 0) {
            // The text is parsed anew and takes the ordinary path, so the same tests apply as on
            // first arrival. The pointer is remembered because installing clears the slot but
            // leaves this text to be freed here.
            char *body = w->body;
            r = networkstatus_set_current_consensus(
                body, networkstatus_get_flavor_name((consensus_flavor_t)i),
                CONSENSUS_WAS_WAITING_FOR_CERTS);
            if (r == 0) {
                /* The slot forgot the text it was given back. */
                if (w->body == body)
                    w->body = nullptr;
                mox_free(body);
            }
        }
        // Only the microdesc outcome is returned; 0 also covers the case that nothing of that
        // flavor was waiting.
        if (i == FLAV_MICRODESC)
            result = r;
    }
    return result;
}

int router_reload_consensus_networkstatus(void)
{
    const or_options_t *options = get_options();
    // Rows are indexed by flavor and columns by the unverified counter below, so both orders
    // matter.
    static const char *const names[N_CONSENSUS_FLAVORS][2] = {
        {"cached-consensus", "unverified-consensus"},
        {"cached-microdesc-consensus", "unverified-microdesc-consensus"},
    };
    for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
        const char *flavor_name = networkstatus_get_flavor_name((consensus_flavor_t)flav);
        // The accepted copy is loaded first, so the unverified one has to be newer than it to be
        // considered at all.
        for (int unverified = 0; unverified < 2; ++unverified) {
            char *fname = options_get_datadir_fname(options, names[flav][unverified]);
            char *s = read_file_to_str(fname, RFTS_IGNORE_MISSING, nullptr);
            if (s) {
                // Certificate requests are held back until all the files have been read.
                unsigned flags = CONSENSUS_FROM_CACHE | CONSENSUS_DONT_DOWNLOAD_CERTS;
                // Marked as having waited, so that too few good signatures yield -1 and remove the
                // file instead of raising the warning meant for new documents.
                if (unverified)
                    flags |= CONSENSUS_WAS_WAITING_FOR_CERTS;
                const int r = networkstatus_set_current_consensus(s, flavor_name, flags);
                // A result of -1 from the accepted copy, for instance because it expired long ago,
                // is ordinary and passes without a warning. For the unverified copy any refusal is
                // worth no more than an info line.
                if (!unverified && r < -1)
                    log_warn(LD_FS, "Couldn't load consensus %s networkstatus from \"%s\"",
                             flavor_name, fname);
                else if (unverified && r != 0)
                    log_info(LD_FS, "Couldn't load consensus %s networkstatus from \"%s\"",
                             flavor_name, fname);
                mox_free(s);
            }
            mox_free(fname);
        }
    }
    // No usable consensus means that its nickname maps may not have been built; empty ones make
    // every nickname lookup come back without a match.
    if (!networkstatus_get_latest_consensus()) {
        if (!named_server_map)
            named_server_map = strmap_new();
        if (!unnamed_server_map)
            unnamed_server_map = strmap_new();
    }
    // Follow-up work on whatever was loaded: certificates that were held back during loading, then
    // router descriptors and microdescriptors.
    const time_t now = approx_time();
    update_certificate_downloads(now);
    routers_update_all_from_networkstatus(now, 3);
    update_microdescs_from_networkstatus(now);
    return 0;
}

void networkstatus_free_all(void)
{
    networkstatus_vote_free(current_ns_consensus);
    networkstatus_vote_free(current_md_consensus);
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i)
        clear_waiting_slot(&consensus_waiting_for_certs[i], nullptr);
    strmap_free(named_server_map, mox_free_);
    strmap_free(unnamed_server_map, nullptr);
    // Counters and times return to zero, while each schedule and its choice of source stay as
    // initialized, so the tables can be used again.
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
        consensus_dl_status[i].n_download_failures = 0;
        consensus_dl_status[i].n_download_attempts = 0;
        consensus_dl_status[i].next_attempt_at = 0;
        time_to_download_next_consensus[i] = 0;
    }
    for (download_status_t &dls : consensus_bootstrap_dl_status) {
        dls.n_download_failures = 0;
        dls.n_download_attempts = 0;
        dls.next_attempt_at = 0;
    }
}

/* ---- Downloads ---- */

/* The least time after fresh-until before a cache fetches the next consensus, so that the
 * authorities have published it. */
constexpr long CONSENSUS_MIN_SECONDS_BEFORE_CACHING = 120;
/* The window of an authority (or of FetchDirInfoExtraEarly). */
constexpr long CONSENSUS_EXTRA_EARLY_WINDOW = 60;

int networkstatus_consensus_is_bootstrapping(time_t now)
{
    // A consensus that waits for certificates ends bootstrapping just as a reasonably live one
    // does, since fetching further copies would not supply the keys.
    const int flav = usable_consensus_flavor();
    return !networkstatus_get_reasonably_live_consensus(now, flav) &&
           !consensus_waiting_for_certs[flav].consensus;
}

int networkstatus_consensus_can_use_multiple_directories(const or_options_t *options)
{
    return !public_server_mode(options);
}

int networkstatus_consensus_can_use_extra_fallbacks(const or_options_t *options)
{
    const int n_fallbacks = smartlist_len(router_get_fallback_dir_servers());
    const int n_trusted = smartlist_len(router_get_trusted_dir_servers());
    /* The fallback list holds every authority too. */
    mox_assert(n_fallbacks >= n_trusted);
    // The lists are compared by length: 9 authorities with 9 fallbacks leave nothing extra to ask,
    // whereas 9 with 150 do.
    return !directory_fetches_from_authorities(options) && n_fallbacks > n_trusted;
}

int networkstatus_consensus_is_already_downloading(const char *resource)
{
    int answer = 0;
    // Being in the reading state is not enough, so the linked stream is examined too: the fetch
    // counts once that stream has got past waiting for a circuit. The comparison relies on the
    // numeric order of the stream states, with the NATD wait excluded by name.
    smartlist_t *conns = connection_dir_list_by_purpose_resource_and_state(
        DIR_PURPOSE_FETCH_CONSENSUS, resource, DIR_CONN_STATE_CLIENT_READING);
    for (const connection_t *conn : smartlist_items<const connection_t>(conns)) {
        const connection_t *ap = conn->linked_conn;
        if (ap && ap->type == CONN_TYPE_AP && ap->state > AP_CONN_STATE_CIRCUIT_WAIT &&
            ap->state != AP_CONN_STATE_NATD_WAIT) {
            answer = 1;
            break;
        }
    }
    // Only the result list is freed; the connections in it are not ours.
    smartlist_free(conns);
    return answer;
}

int we_want_to_fetch_flavor(const or_options_t *options, int flavor)
{
    if (flavor < 0 || flavor >= N_CONSENSUS_FLAVORS)
        return 0;
    // Authorities and caches need both flavors to serve them, whichever one they use themselves.
    if (authdir_mode_v3(options) || directory_caches_dir_info(options))
        return 1;
    if (options->FetchUselessDescriptors)
        return 1;
    return flavor == usable_consensus_flavor();
}

time_t networkstatus_get_next_consensus_fetch_time(consensus_flavor_t flavor)
{
    return time_to_download_next_consensus[flavor];
}

/* Recomputes the next fetch time of one flavor. */
static void update_consensus_networkstatus_fetch_time_impl(time_t now, int flav)
{
    const or_options_t *options = get_options();
    const networkstatus_t *c = networkstatus_get_latest_consensus_by_flavor((consensus_flavor_t)flav);
    const char *flavor = networkstatus_get_flavor_name((consensus_flavor_t)flav);
    // Absent, not yet valid or expired: any of these makes a fetch due immediately. The retry
    // schedule, not this time, then keeps attempts apart.
    if (!c || now < c->valid_after || now > c->valid_until) {
        time_to_download_next_consensus[flav] = now;
        log_info(LD_DIR, "No live %s consensus; we should fetch one immediately.", flavor);
        return;
    }
    const long interval = (long)(c->fresh_until - c->valid_after);
    long min_delay = CONSENSUS_MIN_SECONDS_BEFORE_CACHING;
    // For an hourly consensus the interval is 3600 and a sixteenth is 225, so the full 120 seconds
    // apply. With an interval of 320 seconds the delay shrinks to 20.
    if (min_delay > interval / 16) {
        /* A short-lived consensus: wait proportionally less. */
        min_delay = interval / 16;
        if (min_delay < 1)
            min_delay = 1;
    }
    time_t start;
    long dl_interval;
    if (directory_fetches_dir_info_early(options)) {
        /* Caches fetch soon after fresh-until, so that clients find it there. */
        start = c->fresh_until + min_delay;
        // For valid_after 0, fresh_until 3600 and valid_until 10800, start is 3720. The early
        // window here is 60 seconds long, while an ordinary cache gets interval / 2, from 3720 to
        // 5520.
        if (options->FetchDirInfoExtraEarly || authdir_mode_v3(options)) {
            dl_interval = CONSENSUS_EXTRA_EARLY_WINDOW;
            // A window longer than the interval would run into the following consensus. With an
            // interval of 60, min_delay is 3 and 3 + 60 is too much, so the window becomes 30.
            if (min_delay + dl_interval > interval)
                dl_interval = interval / 2;
        } else {
            dl_interval = interval / 2;
        }
    } else {
        /* Clients wait until the caches have it, and spread out over the rest. */
        start = c->fresh_until + (interval * 3) / 4;
        // With the same times as above, start is 3600 + 2700 = 6300 and the window is 4500 * 7 / 8
        // = 3937 seconds, which ends at 10237 and leaves some time for retries before expiry at
        // 10800.
        dl_interval = (long)(((c->valid_until - start) * 7) / 8);
        // These nodes begin after the ordinary clients' window: start becomes 6300 + 3937 + 120 =
        // 10357, and 10800 - 10357 - 120 leaves a window of 323 seconds.
        if (directory_fetches_dir_info_later(options)) {
            start = start + dl_interval + min_delay;
            dl_interval = (long)(c->valid_until - start - min_delay);
        }
    }
    if (dl_interval < 1)
        dl_interval = 1;
    /* The draw takes at most a 31-bit range. */
    if (dl_interval > INT32_MAX)
        dl_interval = INT32_MAX;
    // A window that would reach the expiry is moved back to end one second before it. That can
    // push start before fresh_until, which the next test catches.
    if (start + dl_interval >= c->valid_until)
        start = c->valid_until - dl_interval - 1;
    log_debug(LD_DIR, "fresh_until: %ld start: %ld dl_interval: %ld valid_until: %ld ",
              (long)c->fresh_until, (long)start, dl_interval, (long)c->valid_until);
    // A cache with valid_after 0, fresh_until 3600 and valid_until 5400 gets start 3720 and a
    // window of 1800; 5520 is past expiry, so start moves to 5400 - 1800 - 1 = 3599. That is not
    // after fresh_until, and the fetch is due now.
    if (!(c->fresh_until < start && start + dl_interval < c->valid_until)) {
        /* Times too close together for a window: the next one cannot come too soon. */
        time_to_download_next_consensus[flav] = now;
        log_info(LD_DIR,
                 "Live %s consensus leaves no room to wait before fetching the next one; "
                 "fetching it now.",
                 flavor);
        return;
    }
    // The random value is below dl_interval, which is at least 1 here. Drawing it spreads the
    // fetches of many nodes over the window instead of sending them all at start.
    time_to_download_next_consensus[flav] = start + crypto_rand_int((unsigned)dl_interval);
    char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1], tbuf3[ISO_TIME_LEN + 1];
    format_local_iso_time(tbuf1, c->fresh_until);
    format_local_iso_time(tbuf2, c->valid_until);
    format_local_iso_time(tbuf3, time_to_download_next_consensus[flav]);
    log_info(LD_DIR,
             "Live %s consensus %s the most recent until %s and will expire at %s; fetching the "
             "next one at %s.",
             flavor, now < c->fresh_until ? "will be" : "was", tbuf1, tbuf2, tbuf3);
}

void update_consensus_networkstatus_fetch_time(time_t now)
{
    const or_options_t *options = get_options();
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
        // Flavors we do not fetch keep their old time, which
        // update_consensus_networkstatus_downloads does not read for them.
        if (we_want_to_fetch_flavor(options, i))
            update_consensus_networkstatus_fetch_time_impl(now, i);
    }
}

int check_consensus_waiting_for_certs(int flavor, time_t now, download_status_t *dls)
{
    mox_assert(flavor >= 0 && flavor < N_CONSENSUS_FLAVORS);
    consensus_waiting_for_certs_t *waiting = &consensus_waiting_for_certs[flavor];
    // Returns 1 while the caller should hold off a new fetch. An empty slot gives no reason to.
    if (!waiting->consensus)
        return 0;
    // For this long the certificates are expected to arrive, and another download would probably
    // bring the same document again.
    if (waiting->set_at + DELAY_WHILE_FETCHING_CERTS > now)
        return 1;
    // The certificates took too long, which counts as one failed download. The flag limits this to
    // a single failure per wait, however often this is called and whichever schedule is passed;
    // parking a new consensus clears it.
    if (!waiting->dl_failed) {
        (void)download_status_increment_failure(dls, 0, nullptr, dir_server_mode(get_options()),
                                                now);
        waiting->dl_failed = 1;
    }
    return 0;
}

void update_consensus_bootstrap_attempt_downloads(time_t now, const or_options_t *options,
                                                  download_status_t *dls,
                                                  download_want_authority_t want_authority)
{
    // With only authorities to ask, a separate limit applies, so that their load can be set
    // independently of the fallbacks'.
    const int max_dl_tries = networkstatus_consensus_can_use_extra_fallbacks(options)
                                 ? options->ClientBootstrapConsensusMaxDownloadTries
                                 : options->ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries;
    const char *resource = networkstatus_get_flavor_name(usable_consensus_flavor());
    mox_assert(dls->schedule == DL_SCHED_CONSENSUS);
    // Each pass launches a fetch and records the attempt, which moves the time of the next one.
    // The loop ends once that time lies in the future or the limit is reached, so a schedule with
    // several zero delays starts several fetches in one call.
    while (download_status_is_ready(dls, now, max_dl_tries)) {
        log_info(LD_DIR, "Launching %s bootstrap %s networkstatus consensus download.", resource,
                 want_authority == DL_WANT_AUTHORITY ? "authority" : "mirror");
        nodelist_fetch(nullptr, DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, resource,
                       PDS_RETRY_IF_NONE, want_authority);
        const int attempts = dls->n_download_attempts;
        (void)download_status_increment_attempt(dls, resource, now);
        /* A schedule of zeros with a limit the count cannot pass would never stop. */
        if (dls->n_download_attempts == attempts)
            break;
    }
}

/* The number of consensus fetches of the resource that are open. */
static int n_consensus_fetches(const char *resource)
{
    smartlist_t *conns = connection_dir_list_by_purpose_and_resource(DIR_PURPOSE_FETCH_CONSENSUS,
                                                                      resource);
    const int n = smartlist_len(conns);
    smartlist_free(conns);
    return n;
}

void update_consensus_networkstatus_downloads(time_t now)
{
    const or_options_t *options = get_options();
    // Determined once before the loop and from the usable flavor alone, so it governs the handling
    // of both flavors in this pass.
    const int we_are_bootstrapping = networkstatus_consensus_is_bootstrapping(now);
    const int use_multi_conn = networkstatus_consensus_can_use_multiple_directories(options);
    if (should_delay_dir_fetches(options, nullptr))
        return;
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
        if (!we_want_to_fetch_flavor(options, i))
            continue;
        const char *resource = networkstatus_get_flavor_name((consensus_flavor_t)i);
        const networkstatus_t *c =
            networkstatus_get_latest_consensus_by_flavor((consensus_flavor_t)i);
        // A live consensus is left alone until its chosen fetch time. Without a live one the
        // stored time is overwritten with now, so that networkstatus_get_next_consensus_fetch_time
        // does not report an outdated plan.
        if (c && c->valid_after <= now && now <= c->valid_until) {
            if (now < time_to_download_next_consensus[i])
                continue;
        } else {
            time_to_download_next_consensus[i] = now;
        }

        if (we_are_bootstrapping) {
            // Caps the parallel fetches during bootstrapping, counting those that have not
            // received anything yet.
            if (n_consensus_fetches(resource) >=
                options->ClientBootstrapConsensusMaxInProgressTries)
                continue;
            const int usable = usable_consensus_flavor();
            // Clients run two independent schedules for the flavor they use, one over any
            // directory server and one over the authorities. Public servers and other flavors go
            // on to the standard path below.
            if (use_multi_conn && i == usable) {
                // One attempt has got far enough to deliver, so starting competitors would waste
                // bandwidth.
                if (networkstatus_consensus_is_already_downloading(resource))
                    continue;
                // The mirror schedule runs only when there are more servers to ask than the
                // authorities; otherwise the authority schedule below is the sole one.
                if (networkstatus_consensus_can_use_extra_fallbacks(options) &&
                    !check_consensus_waiting_for_certs(usable, now,
                                                       &consensus_bootstrap_dl_status[1]))
                    update_consensus_bootstrap_attempt_downloads(
                        now, options, &consensus_bootstrap_dl_status[1], DL_WANT_ANY_DIRSERVER);
                if (!check_consensus_waiting_for_certs(usable, now,
                                                       &consensus_bootstrap_dl_status[0]))
                    update_consensus_bootstrap_attempt_downloads(
                        now, options, &consensus_bootstrap_dl_status[0], DL_WANT_AUTHORITY);
                continue;
            }
        } else if (n_consensus_fetches(resource)) {
            // Outside bootstrapping a single open fetch per flavor suffices. A launch does not by
            // itself push back this failure-driven schedule, so without this test each call could
            // start another one.
            continue;
        }

        download_status_t *dls = &consensus_dl_status[i];
        mox_assert(dls->schedule == DL_SCHED_CONSENSUS);
        if (!download_status_is_ready(dls, now, options->TestingConsensusMaxDownloadTries))
            continue;
        // Follows the readiness test on purpose of order: if this call counts the failed wait, the
        // added delay affects the next launch, and the present one still goes ahead.
        if (check_consensus_waiting_for_certs(i, now, dls))
            continue;
        log_info(LD_DIR, "Launching %s standard networkstatus consensus download.", resource);
        nodelist_fetch(nullptr, DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, resource,
                       PDS_RETRY_IF_NONE, dls->want_authority);
    }
}

void networkstatus_consensus_download_failed(int status_code, const char *flavor_name)
{
    // A name that is not a known flavor is ignored, since there is no schedule to charge.
    const int flav = networkstatus_parse_flavor_name(flavor_name);
    if (flav < 0)
        return;
    mox_assert(flav < N_CONSENSUS_FLAVORS);
    // The failure is recorded before the downloads are reconsidered, so an immediate retry happens
    // only if the schedule allows it after this failure.
    const time_t now = approx_time();
    (void)download_status_increment_failure(&consensus_dl_status[flav], status_code, nullptr,
                                            dir_server_mode(get_options()), now);
    update_consensus_networkstatus_downloads(now);
}

void update_networkstatus_downloads(time_t now)
{
    // The consensus step tests this again for its other callers, but update_certificate_downloads
    // has no such test and depends on this one.
    if (should_delay_dir_fetches(get_options(), nullptr))
        return;
    update_consensus_networkstatus_downloads(now);
    update_certificate_downloads(now);
}

void update_certificate_downloads(time_t now)
{
    // Waiting documents need certificates before they can be used at all. Installed ones are
    // included because a majority is enough to install them, so some of their signatures may still
    // be unchecked.
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
        if (consensus_waiting_for_certs[i].consensus)
            authority_certs_fetch_missing(consensus_waiting_for_certs[i].consensus, now);
    }
    if (current_ns_consensus)
        authority_certs_fetch_missing(current_ns_consensus, now);
    if (current_md_consensus)
        authority_certs_fetch_missing(current_md_consensus, now);
}

void networkstatus_reset_download_failures(void)
{
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i)
        download_status_reset(&consensus_dl_status[i]);
    // Both bootstrap sources start over along with the standard schedules.
    for (download_status_t &dls : consensus_bootstrap_dl_status)
        download_status_reset(&dls);
}

download_status_t *networkstatus_get_dl_status_by_flavor(consensus_flavor_t flavor)
{
    // The flavor is used as an index without a check, so it must be a valid one. The caller gets
    // the live record, and changes made through it affect scheduling.
    return &consensus_dl_status[flavor];
}

download_status_t *networkstatus_get_bootstrap_dl_status(int source)
{
    // 0 selects the schedule that asks the authorities and 1 the one that asks any directory
    // server, matching the order of the table.
    mox_assert(source == 0 || source == 1);
    return &consensus_bootstrap_dl_status[source];
}

int should_delay_dir_fetches(const or_options_t *options, const char **msg_out)
{
    // Cleared first, so that a null message on return goes with the answer 0. The messages are
    // string literals and must not be freed.
    if (msg_out)
        *msg_out = nullptr;
    if (options->DisableNetwork) {
        if (msg_out)
            *msg_out = "DisableNetwork is set.";
        log_info(LD_DIR, "Delaying dir fetches (DisableNetwork is set)");
        return 1;
    }
    // With bridges, directory requests go through them, so there is nobody to ask until a
    // descriptor of one is known and the transport proxies have finished configuring.
    if (options->UseBridges) {
        if (!nodelist_any_bridge_descriptors_known()) {
            if (msg_out)
                *msg_out = "No running bridges";
            log_info(LD_DIR, "Delaying dir fetches (no running bridges known)");
            return 1;
        }
        if (pt_proxies_configuration_pending()) {
            if (msg_out)
                *msg_out = "Pluggable transport proxies still configuring";
            log_info(LD_DIR, "Delaying dir fetches (pt proxies still configuring)");
            return 1;
        }
    }
    return 0;
}
