/*
 * Decides, on a directory authority, which relays are admitted and whether they count as valid, as
 * bad exits and as running. An upload is split into router descriptors and extra-info documents;
 * each descriptor passes the size, cosmetic-change and key-pinning checks before the router list
 * takes it. The approved-routers list and the address policies give a relay its status bits, and a
 * reload of that list applies them again to the relays already held. Reachability is a separate
 * loop: a timed pass opens test channels, finished handshakes stamp the node, and the running flag
 * is later derived from those stamps.
 */
#define DIRSERV_PRIVATE
#include "or/directory/dirserv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/binascii.h"
#include "common/compat.h"
#include "common/files.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/mox_cert.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/directory/dirserv_vote.h"
#include "or/directory/keypin.h"
#include "or/link/channeltls.h"
#include "or/link/command.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/versions.h"
#include "or/directory/dir_connection_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* Oldest version of our own software whose descriptors are still taken. */
static const char *const MIN_ACCEPTED_VERSION = "0.2.4.18-rc";
/* How far a descriptor's publication time may lie ahead of our clock, and behind it. */
constexpr time_t ROUTER_ALLOW_SKEW = 60 * 60 * 12;
/* A relay counts as running when reached within this many seconds. */
constexpr time_t REACHABLE_TIMEOUT = 45 * 60;
/* A hibernating relay reached this long after its descriptor was published is awake again. */
constexpr time_t HIBERNATION_PUBLICATION_SKEW = 60 * 60;
/* The slices of one reachability cycle; a pass every 10 seconds covers one. */
constexpr int REACHABILITY_MODULO_PER_TEST = 128;
// 10 * 128 = 1280 seconds, the time in which each slice gets its turn once. Two cycles (2560
// seconds) still fit inside REACHABLE_TIMEOUT (2700 seconds), so one missed test does not by
// itself make a relay count as down.
constexpr time_t REACHABILITY_TEST_CYCLE_PERIOD = 10 * REACHABILITY_MODULO_PER_TEST;

// Owned here and created on first use by dirserv_get_fingerprint_list. A reload replaces the whole
// object, so no pointer to it may be kept across dirserv_load_fingerprint_file.
static authdir_config_t *fingerprint_list = nullptr;
// The slice the next pass of dirserv_test_reachability will test, from 0 to 127.
int dirserv_reachability_counter = 0;
static dirserv_hooks_t dirserv_hooks = {};

// The struct is copied, so the caller's need not outlive the call, but whatever its function
// pointers refer to must. Null clears every hook.
void dirserv_set_hooks(const dirserv_hooks_t *hooks)
{
    dirserv_hooks = hooks ? *hooks : dirserv_hooks_t{};
}

static void dirserv_event_new_descriptor(const char *action, const char *desc, size_t desclen,
                                         const char *msg)
{
    // Without the hook the event is dropped silently. desc starts at the annotations, and desclen
    // counts them along with the signed part.
    if (dirserv_hooks.authdir_new_descriptor)
        dirserv_hooks.authdir_new_descriptor(action, desc, desclen, msg);
}

/* ---- The approved-routers list ---- */

authdir_config_t *authdir_config_new(void)
{
    authdir_config_t *list = static_cast<authdir_config_t *>(mox_malloc_zero(sizeof(*list)));
    list->fp_by_name = strmap_new();
    list->status_by_digest = digestmap_new();
    return list;
}

static void free_status(void *p)
{
    mox_free(p);
}

// Accepts null, which lets dirserv_free_fingerprint_list run before any list was made. The maps
// own their values, so these are freed along with the maps.
void authdir_config_free(authdir_config_t *list)
{
    if (!list)
        return;
    strmap_free(list->fp_by_name, free_status);
    digestmap_free(list->status_by_digest, free_status);
    mox_free(list);
}

// Never returns null: when no file was loaded the list is simply empty, and no relay carries a
// mark from it.
authdir_config_t *dirserv_get_fingerprint_list(void)
{
    if (!fingerprint_list)
        fingerprint_list = authdir_config_new();
    return fingerprint_list;
}

/* ORs status into the digest's entry, creating it at 0. */
static void authdir_config_add_digest(authdir_config_t *list, const char *digest,
                                      uint32_t add_status)
{
    // Marks accumulate over repeated lines for one fingerprint: a "!invalid" line and a "!badexit"
    // line for the same relay leave FP_INVALID | FP_BADEXIT, in whichever order they come.
    uint32_t *status = static_cast<uint32_t *>(digestmap_get(list->status_by_digest, digest));
    if (!status) {
        status = static_cast<uint32_t *>(mox_malloc_zero(sizeof(uint32_t)));
        (void)digestmap_set(list->status_by_digest, digest, status);
    }
    *status |= add_status;
}

/* Decodes a fingerprint text with its blanks removed into digest. 0, or -1 when it is not
 * exactly 40 hexadecimal digits. */
static int fingerprint_text_to_digest(const char *fp, char *digest_out)
{
    char *copy = mox_strdup(fp);
    mox_strstrip(copy, " ");
    // The length test must come first: the decoder is told to read 40 characters, and a shorter
    // text would be read past its end. digest_out is meaningful only when 0 is returned.
    const int ok = strlen(copy) == HEX_DIGEST_LEN &&
                   base16_decode(digest_out, DIGEST_LEN, copy, HEX_DIGEST_LEN) == 0;
    mox_free(copy);
    return ok ? 0 : -1;
}

// Returns 0, or -1 with the list unchanged when the text is not a fingerprint. The status is ORed
// into what the digest already has, so a call can add marks but not remove any.
int add_fingerprint_to_dir(const char *fp, authdir_config_t *list, uint32_t add_status)
{
    mox_assert(fp);
    mox_assert(list);
    char d[DIGEST_LEN];
    if (fingerprint_text_to_digest(fp, d) < 0) {
        log_warn(LD_DIRSERV, "Couldn't decode fingerprint \"%s\"", escaped(fp));
        return -1;
    }
    authdir_config_add_digest(list, d, add_status);
    return 0;
}

int dirserv_add_own_fingerprint(crypto_pk_t *pk)
{
    char d[DIGEST_LEN];
    if (crypto_pk_get_digest(pk, d) < 0) {
        log_err(LD_BUG, "Error computing fingerprint");
        return -1;
    }
    // Status 0 adds no mark and clears none: if the file marks our own key, that mark stays.
    authdir_config_add_digest(dirserv_get_fingerprint_list(), d, 0);
    return 0;
}

/* The status a key of the approved-routers file gives: the marks, or 0 for a nickname. */
static uint32_t approved_routers_key_status(const char *key)
{
    static constexpr struct {
        const char *mark;
        uint32_t status;
    } marks[] = {{"!reject", FP_REJECT}, {"!invalid", FP_INVALID}, {"!badexit", FP_BADEXIT}};
    // The comparison ignores case, so "!Reject" works like "!reject". Any key outside the table
    // gives 0, and such a line registers the fingerprint without restricting it.
    for (const auto &m : marks) {
        if (!strcasecmp(key, m.mark))
            return m.status;
    }
    return 0;
}

/* Brings the marks of every relay we hold a descriptor for in line with the list just loaded:
 * rejected relays lose their descriptor, the others their validity and bad-exit marks. */
static void directory_remove_invalid(void)
{
    // Borrowed pointers; the descriptors stay owned by the router list until routerlist_remove
    // takes them out below.
    smartlist_t *rejected = smartlist_new();
    for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
        // A node may exist without a descriptor, and then there is no routerinfo to judge; its
        // flags are left as they are.
        routerinfo_t *ent = node->ri;
        if (!ent)
            continue;
        const char *msg = nullptr;
        // This goes through the full status check, not just the new list, so a relay can also be
        // rejected here for its version, its address or a pinned key that does not match.
        const uint32_t r = dirserv_router_get_status(ent, &msg, LOG_INFO);
        if (r & FP_REJECT) {
            log_info(LD_DIRSERV, "Router %s is now rejected: %s", router_describe(ent),
                     msg ? msg : "");
            smartlist_add(rejected, ent);
            continue;
        }
        const int valid = !(r & FP_INVALID);
        // The flag is written and the change announced only when it really differs, so reloading
        // an unchanged file does not signal a node list change.
        if (node->is_valid != (unsigned)valid) {
            log_info(LD_DIRSERV, "Router '%s' is now %svalid.", ent->nickname, valid ? "" : "in");
            node->is_valid = valid;
            nodelist_note_changed();
        }
        const int bad_exit = (r & FP_BADEXIT) ? 1 : 0;
        if (node->is_bad_exit != (unsigned)bad_exit) {
            log_info(LD_DIRSERV, "Router '%s' is now a %s exit", ent->nickname,
                     bad_exit ? "bad" : "good");
            node->is_bad_exit = bad_exit;
            nodelist_note_changed();
        }
    }
    /* Removing a descriptor can drop its node, so not while walking the node list. */
    for (routerinfo_t *ent : smartlist_items<routerinfo_t>(rejected))
        routerlist_remove(router_get_routerlist(), ent, 0, time(nullptr));
    smartlist_free(rejected);
}

/* A new list from the lines of the approved-routers file. */
static authdir_config_t *authdir_config_from_lines(const config_line_t *lines)
{
    authdir_config_t *list = authdir_config_new();
    for (const config_line_t *line = lines; line; line = line->next) {
        char *fp = mox_strdup(line->value);
        mox_strstrip(fp, " ");
        char d[DIGEST_LEN];
        // A bad line is skipped with a notice and the rest of the file still counts, so one typo
        // does not cost the whole list.
        if (fingerprint_text_to_digest(fp, d) < 0) {
            log_notice(LD_CONFIG, "Invalid fingerprint (nickname '%s', fingerprint %s). Skipping.",
                       line->key, fp);
        } else {
            authdir_config_add_digest(list, d, approved_routers_key_status(line->key));
        }
        mox_free(fp);
    }
    return list;
}

// Returns 0 on success and also when the file cannot be read, since running without one is
// allowed; -1 means its lines could not be parsed. In both failure cases the list in force before
// the call stays as it was.
int dirserv_load_fingerprint_file(void)
{
    char *fname = options_get_datadir_fname(get_options(), "approved-routers");
    log_info(LD_GENERAL, "Reloading approved fingerprints from \"%s\"...", fname);
    char *cf = read_file_to_str(fname, 0, nullptr);
    if (!cf) {
        log_warn(LD_FS, "Cannot open fingerprint file '%s'. That's ok.", fname);
        mox_free(fname);
        return 0;
    }
    mox_free(fname);
    config_line_t *front = nullptr;
    const int r = config_get_lines(cf, &front, 0);
    mox_free(cf);
    if (r < 0) {
        log_warn(LD_CONFIG, "Error reading from fingerprint file");
        return -1;
    }
    // The new list is complete before the old one is freed, and it has to be installed before
    // directory_remove_invalid, which looks relays up through the global list.
    authdir_config_t *list = authdir_config_from_lines(front);
    config_free_lines(front);
    dirserv_free_fingerprint_list();
    fingerprint_list = list;
    directory_remove_invalid();
    return 0;
}

// Resetting the pointer matters: the next dirserv_get_fingerprint_list then starts an empty list
// instead of handing out freed memory.
void dirserv_free_fingerprint_list(void)
{
    authdir_config_free(fingerprint_list);
    fingerprint_list = nullptr;
}

/* ---- Status of a relay ---- */

uint32_t dirserv_get_status_impl(const char *id_digest, const char *nickname, uint32_t addr,
                                 uint16_t or_port, const char *platform, const char **msg,
                                 int severity)
{
    // Bits are gathered here from the list and the address policies, but a rejection returns at
    // once with FP_REJECT alone, so callers must test that bit first and not expect the others
    // beside it.
    uint32_t result = 0;
    authdir_config_t *list = dirserv_get_fingerprint_list();
    log_debug(LD_DIRSERV, "%d fingerprints, %d digests known.", strmap_size(list->fp_by_name),
              digestmap_size(list->status_by_digest));

    // A null platform skips the version rule; dirserv_would_reject_router relies on this because
    // it passes no platform.
    if (platform && !mox_version_as_new_as(platform, MIN_ACCEPTED_VERSION)) {
        if (msg)
            *msg = "Mox version is insecure or unsupported. Please upgrade!";
        return FP_REJECT;
    }
    // A relay without an entry is not refused; it keeps result 0 and is judged by the address
    // policies alone.
    const uint32_t *status =
        static_cast<const uint32_t *>(digestmap_get(list->status_by_digest, id_digest));
    if (status)
        result = *status;
    if (result & FP_REJECT) {
        if (msg)
            *msg = "Fingerprint is marked rejected";
        return FP_REJECT;
    }
    // An invalid relay is still admitted, so the checks go on. The message set here can be
    // replaced by the address rejection below.
    if ((result & FP_INVALID) && msg)
        *msg = "Fingerprint is marked invalid";

    if (authdir_policy_badexit_address(addr, or_port)) {
        log_fn(severity, LD_DIRSERV, "Marking '%s' as bad exit because of address '%s'", nickname,
               fmt_addr32(addr));
        result |= FP_BADEXIT;
    }
    if (!authdir_policy_permits_address(addr, or_port)) {
        log_fn(severity, LD_DIRSERV, "Rejecting '%s' because of address '%s'", nickname,
               fmt_addr32(addr));
        if (msg)
            *msg = "Authdir is rejecting routers in this range.";
        return FP_REJECT;
    }
    // Only the bit is added, with no text in *msg: a relay made invalid by its address alone comes
    // back with whatever *msg held before the call.
    if (!authdir_policy_valid_address(addr, or_port)) {
        log_fn(severity, LD_DIRSERV, "Not marking '%s' valid because of address '%s'", nickname,
               fmt_addr32(addr));
        result |= FP_INVALID;
    }
    return result;
}

// Puts the key-pinning verdict in front of dirserv_get_status_impl. The digest is computed from
// the identity key itself, and msg may be null.
uint32_t dirserv_router_get_status(const routerinfo_t *router, const char **msg, int severity)
{
    char d[DIGEST_LEN];
    if (crypto_pk_get_digest(router->identity_pkey, d) < 0) {
        log_warn(LD_BUG, "Error computing fingerprint");
        if (msg)
            *msg = "Bug: Error computing fingerprint";
        return FP_REJECT;
    }
    const uint8_t *rsa_id = reinterpret_cast<const uint8_t *>(d);
    const mox_cert_t *cert = router->cache_info.signing_key_cert;
    if (cert) {
        // A mismatch is logged either way, but it rejects only with AuthDirPinKeys set; otherwise
        // the relay goes on to the ordinary status checks. Pairs are added during admission, in
        // dirserv_pin_descriptor_keys.
        if (keypin_check(rsa_id, cert->signing_key.pubkey) == KEYPIN_MISMATCH) {
            log_fn(severity, LD_DIR,
                   "Descriptor from router %s has an Ed25519 key, but the <rsa,ed25519> keys "
                   "don't match what they were before.",
                   router_describe(router));
            if (get_options()->AuthDirPinKeys) {
                if (msg)
                    *msg = "Ed25519 identity key or RSA identity key has changed.";
                return FP_REJECT;
            }
        }
    } else if (keypin_check_lone_rsa(rsa_id) == KEYPIN_MISMATCH) {
        // Losing the Ed25519 key is only logged, whatever AuthDirPinKeys says.
        log_fn(severity, LD_DIR,
               "Descriptor from router %s has no Ed25519 key, when we previously knew an Ed25519 "
               "for it. Ignoring for now, since Ed25519 keys are fairly new.",
               router_describe(router));
    }
    return dirserv_get_status_impl(d, router->nickname, router->addr, router->or_port,
                                   router->platform, msg, severity);
}

// A consensus entry is judged by fingerprint and address only: no platform is passed, and the
// key-pinning step in dirserv_router_get_status is not reached. Invalid or bad-exit marks do not
// count as a rejection.
int dirserv_would_reject_router(const routerstatus_t *rs)
{
    const uint32_t res = dirserv_get_status_impl(rs->identity_digest, rs->nickname, rs->addr,
                                                 rs->or_port, nullptr, nullptr, LOG_DEBUG);
    return (res & FP_REJECT) != 0;
}

// Overwrites both flags from the status, so a missing bit clears an earlier mark. FP_REJECT is not
// looked at here; the caller has to deal with it beforehand.
void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus)
{
    node->is_valid = (authstatus & FP_INVALID) ? 0 : 1;
    node->is_bad_exit = (authstatus & FP_BADEXIT) ? 1 : 0;
    nodelist_note_changed();
}

/* A refusal of a descriptor whose publication time is too far from ours; null when it is fine. */
static const char *dirserv_check_published_on(const routerinfo_t *ri, time_t now, int severity)
{
    const time_t published = ri->cache_info.published_on;
    // The limit is 43200 seconds. A descriptor dated 13 hours ahead is refused and logged as 780
    // minutes, while one exactly 12 hours ahead still passes.
    if (published > now + ROUTER_ALLOW_SKEW) {
        log_fn(severity, LD_DIRSERV,
               "Publication time for %s is too far (%d minutes) in the future; possible clock "
               "skew. Not adding (%s)",
               router_describe(ri), (int)((published - now) / 60), esc_router_info(ri));
        return "Rejected: Your clock is set too far in the future, or your timezone is not "
               "correct.";
    }
    // The past is bounded by ROUTER_MAX_AGE_TO_PUBLISH, not by ROUTER_ALLOW_SKEW.
    if (published < now - ROUTER_MAX_AGE_TO_PUBLISH) {
        log_fn(severity, LD_DIRSERV,
               "Publication time for %s is too far (%d minutes) in the past. Not adding (%s)",
               router_describe(ri), (int)((now - published) / 60), esc_router_info(ri));
        return "Rejected: Server is expired, or your clock is too far in the past, or your "
               "timezone is not correct.";
    }
    return nullptr;
}

// Returns -1 to refuse, with the reason in *msg, or 0 to accept. *valid_out is written only on
// acceptance. *msg can be set on acceptance too, when the fingerprint is merely marked invalid, so
// the return value decides and not the message.
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                   int *valid_out)
{
    mox_assert(msg);
    *msg = nullptr;
    // The louder level is used only when the caller asks for it and the relay gave contact
    // information, so that someone could be told.
    const int severity = (complain && ri->contact_info) ? LOG_NOTICE : LOG_INFO;
    const uint32_t status = dirserv_router_get_status(ri, msg, severity);
    if (status & FP_REJECT)
        return -1;
    const char *skew = dirserv_check_published_on(ri, approx_time(), severity);
    if (skew) {
        *msg = skew;
        return -1;
    }
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, ri->addr);
    if (!get_options()->DirAllowPrivateAddresses && mox_addr_is_internal(&addr, 0)) {
        log_info(LD_DIRSERV, "Router %s published internal IP address. Refusing.",
                 router_describe(ri));
        log_fn(severity, LD_DIRSERV, "Router %s has invalid address. Not adding (%s).",
               router_describe(ri), esc_router_info(ri));
        *msg = "Rejected: Address is a private address.";
        return -1;
    }
    *valid_out = (status & FP_INVALID) ? 0 : 1;
    return 0;
}

/* ---- Admission of uploads ---- */

/* Tracks the worst result of an upload with the message that came with it. */
static void note_upload_result(was_router_added_t r, const char *m, was_router_added_t *worst,
                               const char **msg)
{
    // Relies on the enum's order: a smaller value is worse. On a tie the first message stays, and
    // a result equal to the starting ROUTER_ADDED_SUCCESSFULLY never stores its message.
    if (r < *worst) {
        *worst = r;
        *msg = m;
    }
}

/* The key-pinning step of admission: null to go on, or the refusal. */
static const char *dirserv_pin_descriptor_keys(const routerinfo_t *ri, const char *source)
{
    const uint8_t *rsa_id = reinterpret_cast<const uint8_t *>(ri->cache_info.identity_digest);
    const mox_cert_t *cert = ri->cache_info.signing_key_cert;
    if (!cert) {
        (void)keypin_check_lone_rsa(rsa_id);
        return nullptr;
    }
    // With pinning off the pair is still handed to the keypin code, with the third argument set,
    // and a mismatch no longer refuses the descriptor.
    const int pin_keys = get_options()->AuthDirPinKeys;
    if (keypin_check_and_add(rsa_id, cert->signing_key.pubkey, !pin_keys) == KEYPIN_MISMATCH &&
        pin_keys) {
        log_info(LD_DIRSERV,
                 "Dropping descriptor from %s (source: %s) because its key did not match an "
                 "older RSA/Ed25519 keypair",
                 router_describe(ri), source);
        return "Looks like your keypair does not match its older value.";
    }
    return nullptr;
}

/* A refusal before the router list sees the descriptor (its size, or a cosmetic change): the
 * result with *msg set, or ROUTER_ADDED_SUCCESSFULLY to go on. */
static was_router_added_t dirserv_precheck_descriptor(const routerinfo_t *ri, const char **msg,
                                                      const char *source)
{
    // The body begins with the annotations, so the event needs both lengths added up. The size
    // limit below looks at the signed part alone, so annotations added on arrival do not count
    // against the uploader.
    const char *body = ri->cache_info.signed_descriptor_body;
    const size_t body_len = ri->cache_info.annotations_len + ri->cache_info.signed_descriptor_len;
    if (ri->cache_info.signed_descriptor_len > MAX_DESCRIPTOR_UPLOAD_SIZE) {
        log_notice(LD_DIR,
                   "Somebody attempted to publish a router descriptor '%s' (source: %s) with "
                   "size %d. Either this is an attack, or the MAX_DESCRIPTOR_UPLOAD_SIZE (%d) "
                   "constant is too low.",
                   ri->nickname, source, (int)ri->cache_info.signed_descriptor_len,
                   (int)MAX_DESCRIPTOR_UPLOAD_SIZE);
        *msg = "Router descriptor was too large.";
        dirserv_event_new_descriptor("REJECTED", body, body_len, *msg);
        return ROUTER_AUTHDIR_REJECTS;
    }
    const routerinfo_t *ri_old = router_get_by_id_digest(ri->cache_info.identity_digest);
    // Only a strictly newer descriptor can be dropped as cosmetic; one of the same age or older
    // goes on and is left to the router list. Our own descriptor is exempt.
    if (ri_old && ri_old->cache_info.published_on < ri->cache_info.published_on &&
        router_differences_are_cosmetic(ri_old, ri) && !router_is_me(ri)) {
        log_info(LD_DIRSERV, "Not replacing descriptor from %s (source: %s); differences are "
                             "cosmetic.",
                 router_describe(ri), source);
        *msg = "Not replacing router descriptor; no information has changed since the last one "
               "with this identity.";
        dirserv_event_new_descriptor("DROPPED", body, body_len, *msg);
        return ROUTER_IS_ALREADY_KNOWN;
    }
    return ROUTER_ADDED_SUCCESSFULLY;
}

// Takes ownership of ri in every case: a refusal before the router list frees it, and otherwise
// router_add_to_routerlist receives it. The caller must not free ri afterwards.
was_router_added_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg, const char *source)
{
    *msg = nullptr;
    // This runs before the pinning step, so an oversized or merely cosmetic descriptor is turned
    // away before its key pair could be recorded.
    was_router_added_t r = dirserv_precheck_descriptor(ri, msg, source);
    if (r != ROUTER_ADDED_SUCCESSFULLY) {
        routerinfo_free(ri);
        return r;
    }
    const char *refusal = dirserv_pin_descriptor_keys(ri, source);
    if (refusal) {
        *msg = refusal;
        routerinfo_free(ri);
        return ROUTER_AUTHDIR_REJECTS;
    }

    /* The router list takes ri; keep what the messages and the event need. */
    char *desc = (char *)mox_memdup(ri->cache_info.signed_descriptor_body,
                            ri->cache_info.annotations_len + ri->cache_info.signed_descriptor_len);
    const size_t desclen = ri->cache_info.annotations_len + ri->cache_info.signed_descriptor_len;
    char *nickname = mox_strdup(ri->nickname);
    // Must be worked out before the add, while the lookup still finds the previous descriptor;
    // afterwards it could find ri itself and there would be no change to see.
    ri->needs_retest_if_added =
        dirserv_should_launch_reachability_test(ri, router_get_by_id_digest(
                                                        ri->cache_info.identity_digest));

    r = router_add_to_routerlist(ri, msg, 0, 0);
    if (WRA_WAS_ADDED(r)) {
        dirserv_event_new_descriptor("ACCEPTED", desc, desclen, *msg);
        // ri may still be used here because it was added and now lives in the router list. The
        // temporary list only borrows it, and freeing the list leaves ri alone.
        smartlist_t *changed = smartlist_new();
        smartlist_add(changed, ri);
        routerlist_descriptors_added(changed, 0);
        smartlist_free(changed);
        if (!*msg)
            *msg = "Descriptor accepted";
        log_info(LD_DIRSERV, "Added descriptor from '%s' (source: %s): %s.", nickname, source,
                 *msg);
    } else {
        // Only a rejection by the authority is announced as an event; other reasons for not adding
        // it are just logged.
        if (r == ROUTER_AUTHDIR_REJECTS)
            dirserv_event_new_descriptor("REJECTED", desc, desclen, *msg);
        log_info(LD_DIRSERV, "Did not add descriptor from '%s' (source: %s): %s.", nickname,
                 source, *msg ? *msg : "(no message)");
    }
    mox_free(desc);
    mox_free(nickname);
    return r;
}

/* Admits one uploaded extra-info document (takes ownership). */
static was_router_added_t dirserv_add_extrainfo(extrainfo_t *ei, const char **msg)
{
    *msg = nullptr;
    // The relay's descriptor must already be held, because its identity key is needed for the
    // compatibility check below.
    routerinfo_t *ri = router_get_mutable_by_digest(ei->cache_info.identity_digest);
    if (!ri) {
        *msg = "No corresponding router descriptor for extra-info descriptor";
        extrainfo_free(ei);
        return ROUTER_BAD_EI;
    }
    if (ei->cache_info.signed_descriptor_len > MAX_EXTRAINFO_UPLOAD_SIZE) {
        log_notice(LD_DIR,
                   "Somebody attempted to publish an extrainfo with size %d. Either this is an "
                   "attack, or the MAX_EXTRAINFO_UPLOAD_SIZE (%d) constant is too low.",
                   (int)ei->cache_info.signed_descriptor_len, (int)MAX_EXTRAINFO_UPLOAD_SIZE);
        *msg = "Extrainfo document was too large";
        extrainfo_free(ei);
        return ROUTER_BAD_EI;
    }
    const int r = routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, &ri->cache_info,
                                                         msg);
    // A negative value is reported as already known, a positive one as a bad document. The message
    // comes from the check itself.
    if (r) {
        extrainfo_free(ei);
        return r < 0 ? ROUTER_IS_ALREADY_KNOWN : ROUTER_BAD_EI;
    }
    const char *m = nullptr;
    // ei belongs to the router list from here on, so unlike the earlier exits the failure path
    // below does not free it.
    const was_router_added_t added = router_add_extrainfo_to_routerlist(ei, &m, 0, 0);
    if (!WRA_WAS_ADDED(added)) {
        *msg = m;
        return added;
    }
    return ROUTER_ADDED_SUCCESSFULLY;
}

/* The annotations put in front of every uploaded descriptor. 0, or -1 when they do not fit. */
static int dirserv_format_upload_annotations(char *buf, size_t buflen, uint8_t purpose,
                                             const char *source)
{
    char time_buf[ISO_TIME_LEN + 1];
    format_iso_time(time_buf, approx_time());
    // The source is escaped because it lands in line-based annotations, where a raw line break in
    // it could begin an annotation of its own.
    char *esc = esc_for_log(source);
    const int n = purpose != ROUTER_PURPOSE_GENERAL
                      ? mox_snprintf(buf, buflen, "@uploaded-at %s\n@source %s\n@purpose %s\n",
                                     time_buf, esc, router_purpose_to_string(purpose))
                      : mox_snprintf(buf, buflen, "@uploaded-at %s\n@source %s\n", time_buf, esc);
    mox_free(esc);
    return n < 0 ? -1 : 0;
}

// Parses the same text twice, first for router descriptors and then for extra-info documents. The
// order lets an upload carry both for a new relay: the extra-info is refused unless its descriptor
// is already in the router list. Returns the worst single result, so one refusal shows even if
// other documents were accepted.
was_router_added_t dirserv_add_multiple_descriptors(const char *desc, uint8_t purpose,
                                                    const char *source, const char **msg)
{
    was_router_added_t r_worst = ROUTER_ADDED_SUCCESSFULLY;
    *msg = nullptr;
    char annotation_buf[256];
    if (dirserv_format_upload_annotations(annotation_buf, sizeof(annotation_buf), purpose,
                                          source) < 0) {
        *msg = "Couldn't format annotations";
        return ROUTER_BAD_EI;
    }

    smartlist_t *list = smartlist_new();
    int n_parsed = 0;
    const char *s = desc;
    (void)router_parse_list_from_string(&s, nullptr, list, SAVED_NOWHERE, 0, 0, annotation_buf,
                                        nullptr);
    n_parsed += smartlist_len(list);
    for (routerinfo_t *ri : smartlist_items<routerinfo_t>(list)) {
        const char *m = nullptr;
        if (MOX_BUG(ri->purpose != purpose)) {
            routerinfo_free(ri);
            continue;
        }
        const was_router_added_t r = dirserv_add_descriptor(ri, &m, source);
        note_upload_result(r, m, &r_worst, msg);
    }
    // Only the pointers are dropped: each descriptor was handed over or freed in the loop, and the
    // list is reused for the second pass.
    smartlist_clear(list);

    // The parser advances s, so the second pass has to start again from the beginning of the
    // upload.
    s = desc;
    (void)router_parse_list_from_string(&s, nullptr, list, SAVED_NOWHERE, 1, 0, nullptr, nullptr);
    n_parsed += smartlist_len(list);
    for (extrainfo_t *ei : smartlist_items<extrainfo_t>(list)) {
        const char *m = nullptr;
        const was_router_added_t r = dirserv_add_extrainfo(ei, &m);
        note_upload_result(r, m, &r_worst, msg);
    }
    smartlist_free(list);

    // Reached with no message when nothing was parsed, but also when everything was accepted,
    // since note_upload_result stores text only for results worse than success.
    if (!*msg) {
        if (!n_parsed) {
            *msg = "No descriptors found in your POST.";
            // With nothing parsed, r_worst still has its starting value of success; it is changed
            // so that an empty upload is not reported as an added descriptor.
            if (WRA_WAS_ADDED(r_worst))
                r_worst = ROUTER_IS_ALREADY_KNOWN;
        } else {
            *msg = "(no message)";
        }
    }
    return r_worst;
}

/* ---- Reachability ---- */

int dirserv_should_launch_reachability_test(const routerinfo_t *ri, const routerinfo_t *ri_old)
{
    // Past this check, a test is wanted for what earlier results cannot vouch for: a relay not
    // known before, one that has just left hibernation, or one whose OR addresses changed.
    if (!authdir_mode_handles_descs(get_options(), ri->purpose))
        return 0;
    if (!ri_old)
        return 1;
    if (ri_old->is_hibernating && !ri->is_hibernating)
        return 1;
    if (!routers_have_same_or_addrs(ri, ri_old))
        return 1;
    return 0;
}

/* Opens a test channel to addr:port expecting the relay's identity. */
static void dirserv_launch_test_channel(const routerinfo_t *router, const mox_addr_t *addr,
                                        uint16_t port)
{
    log_debug(LD_OR, "Testing reachability of %s at %s:%u.", router->nickname, fmt_addr(addr),
              port);
    // The outcome is not awaited here. A failed connect records nothing; the relay simply gets no
    // new stamp, and the old one ages until dirserv_set_router_is_running calls it down.
    channel_t *chan = channel_tls_connect(addr, port, router->cache_info.identity_digest);
    if (chan)
        command_setup_channel(chan);
}

void dirserv_single_reachability_test(time_t now, routerinfo_t *router)
{
    (void)now;
    const node_t *node = node_get_by_id(router->cache_info.identity_digest);
    if (MOX_BUG(!node))
        return;
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, router->addr);
    dirserv_launch_test_channel(router, &addr, router->or_port);
    // Compared with 1 exactly, so any other value of the option leaves IPv6 untested.
    // dirserv_router_reached_recently applies the same condition, and the two must stay alike or
    // relays would be judged on a test nobody ran.
    if (get_options()->AuthDirHasIPv6Connectivity == 1 && !mox_addr_is_null(&router->ipv6_addr))
        dirserv_launch_test_channel(router, &router->ipv6_addr, router->ipv6_orport);
}

// Tests one slice of the relays per call and moves the counter on, which spreads the connections
// over the whole cycle instead of opening them all at once.
void dirserv_test_reachability(time_t now)
{
    /* A journal that lost an append is retried here too, so that a quiet authority does not
     * wait for the next pin to save the missed ones. */
    keypin_retry_journal(now);
    const int bridge_auth = authdir_mode_bridge(get_options());
    for (routerinfo_t *router : smartlist_items<routerinfo_t>(router_get_routerlist()->routers)) {
        if (router_is_me(router))
            continue;
        if (bridge_auth && router->purpose != ROUTER_PURPOSE_BRIDGE)
            continue;
        // The low seven bits of the first digest byte give a slice from 0 to 127, matching
        // REACHABILITY_MODULO_PER_TEST: bytes 0x05 and 0x85 both fall into slice 5. A different
        // modulus would need a different mask.
        const uint8_t id_slice = (uint8_t)router->cache_info.identity_digest[0] & 0x7f;
        if (id_slice == dirserv_reachability_counter)
            dirserv_single_reachability_test(now, router);
    }
    dirserv_reachability_counter =
        (dirserv_reachability_counter + 1) % REACHABILITY_MODULO_PER_TEST;
}

void dirserv_orconn_tls_done(const mox_addr_t *addr, uint16_t or_port, const char *digest_rcvd)
{
    mox_assert(addr);
    mox_assert(digest_rcvd);
    // Looked up by the identity the peer presented, so a different relay answering at a tested
    // address does not get the tested relay stamped.
    node_t *node = node_get_mutable_by_id(digest_rcvd);
    if (!node || !node->ri)
        return;
    const routerinfo_t *ri = node->ri;
    mox_addr_port_t orport;
    mox_addr_copy(&orport.addr, addr);
    orport.port = or_port;
    // Only an address and port the relay itself lists in its descriptor count; reaching it
    // anywhere else proves nothing about what clients will try.
    if (!router_has_orport(ri, &orport))
        return;
    if (authdir_mode_bridge(get_options()) && ri->purpose != ROUTER_PURPOSE_BRIDGE)
        return;
    log_info(LD_DIRSERV, "Found router %s to be reachable at %s:%d. Yay.", router_describe(ri),
             fmt_addr(addr), (int)ri->or_port);
    const time_t now = time(nullptr);
    // Only IPv4 success reaches the reliability history. The IPv6 stamp is kept separately and
    // serves just the running decision.
    if (mox_addr_family(addr) == AF_INET) {
        rep_hist_note_router_reachable(digest_rcvd, addr, or_port, now);
        node->last_reachable = now;
    } else if (mox_addr_family(addr) == AF_INET6) {
        node->last_reachable6 = now;
    }
}

/* Whether the relay has been reached recently enough to count as running. */
static int dirserv_router_reached_recently(const routerinfo_t *router, const node_t *node,
                                           time_t now)
{
    if (get_options()->AssumeReachable)
        return 1;
    // The stamp is good for 2699 seconds: reached 2699 seconds ago still counts, 2700 does not.
    // When IPv6 is tested and the relay lists such an address, both stamps must be fresh.
    int answer = node->last_reachable + REACHABLE_TIMEOUT - 1 >= now;
    if (answer && get_options()->AuthDirHasIPv6Connectivity == 1 &&
        !mox_addr_is_null(&router->ipv6_addr))
        answer = node->last_reachable6 + REACHABLE_TIMEOUT - 1 >= now;
    return answer;
}

// Order matters: our own state comes from hibernation alone, since we never test ourselves; a
// relay that says it hibernates is taken at its word unless reached later; only then do the stamps
// decide.
void dirserv_set_router_is_running(routerinfo_t *router, time_t now)
{
    node_t *node = node_get_mutable_by_id(router->cache_info.identity_digest);
    if (MOX_BUG(!node))
        return;
    int answer;
    if (router_is_me(router)) {
        answer = !we_are_hibernating();
    } else if (router->is_hibernating &&
               node->last_reachable <=
                   router->cache_info.published_on + HIBERNATION_PUBLICATION_SKEW - 1) {
        answer = 0;
    } else {
        answer = dirserv_router_reached_recently(router, node, now);
    }

    // Shortly after start most stamps are still empty because the tests have not come round yet,
    // so no downtime is recorded until the learning period has passed.
    if (!answer &&
        time_of_process_start + get_options()->TestingAuthDirTimeToLearnReachability <
            approx_time()) {
        time_t when = now;
        // Dates the outage from the first test that should have succeeded, one cycle after the
        // last contact. Last reached 5000 seconds ago gives now - 3720; reached 1000 seconds ago,
        // or never, gives now.
        if (node->last_reachable && node->last_reachable + REACHABILITY_TEST_CYCLE_PERIOD < now)
            when = node->last_reachable + REACHABILITY_TEST_CYCLE_PERIOD;
        rep_hist_note_router_unreachable(router->cache_info.identity_digest, when);
    }
    if (node->is_running != (unsigned)answer) {
        node->is_running = answer;
        nodelist_note_changed();
    }
}

// Releases the fingerprint list, the spool state and the measured-bandwidth cache. The installed
// hooks and the reachability counter keep their values.
void dirserv_free_all(void)
{
    dirserv_free_fingerprint_list();
    dirserv_spool_free_all();
    dirserv_clear_measured_bw_cache();
}
