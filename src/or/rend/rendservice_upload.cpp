/*
 * Builds the version 2 descriptors of the onion services this process runs, encodes them and posts
 * them to the responsible directories. The periodic check goes through
 * rend_service_update_descriptor, which replaces service->desc, and then
 * rend_service_upload_descriptor_at, which encodes it once or more and hands each result to
 * directory_post_to_hs_dir. Republication skips the rebuild, so the record of directories already
 * served, kept in the descriptor, still applies. The schedule lives in next_upload_time and
 * desc_is_dirty of the service, while a flag in this file carries directory changes over to the
 * next republication check. An upload needs a descriptor that was built before it.
 */
#include "or/rend/rendservice_upload.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitpath.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendencode.h"
#include "or/rend/rendservice.h"
#include "or/rend/rendservice_ip.h"

namespace
{

/* Set when the directories may have changed; the first check after start-up also looks. */
int consider_republishing_rend_descriptors = 1;

using descs_ptr = std::unique_ptr<smartlist_t, void (*)(smartlist_t *)>;

// Deleter behind descs_ptr: the list owns its encoded descriptors, so each is freed before the
// list itself.
void encoded_descs_free(smartlist_t *descs)
{
    if (!descs)
        return;
    SMARTLIST_FOREACH(descs, rend_encoded_v2_service_descriptor_t *, d,
                      rend_encoded_v2_service_descriptor_free_(d));
    smartlist_free(descs);
}

// Starts empty for rend_encode_v2_descriptors to fill. The smart pointer frees the contents on
// every return path of encode_and_post, a failed encoding included.
descs_ptr new_descs(void)
{
    return descs_ptr(smartlist_new(), encoded_descs_free);
}

// A consensus that lists no routers counts as none, since it offers no directory to post to.
bool have_usable_consensus(void)
{
    const networkstatus_t *c = networkstatus_get_latest_consensus();
    return c && c->routerstatus_list && smartlist_len(c->routerstatus_list) > 0;
}

time_t upload_delay_seconds(void)
{
    return get_options()->TestingMoxNetwork ? REND_TESTING_UPLOAD_DELAY_SECONDS
                                            : REND_UPLOAD_DELAY_SECONDS;
}

/* One encoding and posting: the cookies and key of one pass over the clients. */
struct upload_pass_t {
    crypto_pk_t *client_key;  /* stealth only */
    smartlist_t *cookies;     /* borrowed char[REND_DESC_COOKIE_LEN] pointers; may be empty */
};

/* The passes of the service's authorization type, appended to out; their cookie lists are
 * owned by out's caller (freed with free_passes). */
void build_passes(const rend_service_t *service, std::vector<upload_pass_t> &out)
{
    // Stealth authorization makes one pass per client, each with that client's key and single
    // cookie, so three clients give three separately encoded sets of descriptors.
    if (service->auth_type == REND_STEALTH_AUTH) {
        if (!service->clients)
            return;
        for (rend_authorized_client_t *c :
             smartlist_items<rend_authorized_client_t>(service->clients)) {
            upload_pass_t pass{c->client_key, smartlist_new()};
            smartlist_add(pass.cookies, c->descriptor_cookie);
            out.push_back(pass);
        }
        return;
    }
    // Otherwise a single pass serves everybody. Basic authorization collects the cookies of all
    // clients in it; without authorization the cookie list stays empty but is still allocated,
    // because the encoder receives it and the caller frees it.
    upload_pass_t pass{nullptr, smartlist_new()};
    if (service->auth_type == REND_BASIC_AUTH && service->clients) {
        for (rend_authorized_client_t *c :
             smartlist_items<rend_authorized_client_t>(service->clients))
            smartlist_add(pass.cookies, c->descriptor_cookie);
    }
    out.push_back(pass);
}

/* Encodes period's descriptors for the pass and posts them when publishing. The validity, or
 * -1 after the warning. */
int encode_and_post(rend_service_t *service, const upload_pass_t &pass, time_t now,
                    uint8_t period)
{
    descs_ptr descs = new_descs();
    const int seconds_valid =
        rend_encode_v2_descriptors(descs.get(), service->desc, now, period, service->auth_type,
                                   pass.client_key, pass.cookies);
    if (seconds_valid < 0) {
        log_warn(LD_BUG, "Internal error: couldn't encode service descriptor; not uploading.");
        return -1;
    }
    // With publishing off the descriptors are still encoded and their validity returned, so the
    // schedule advances as usual and only the posting is left out.
    if (get_options()->PublishHidServDescriptors) {
        if (period == 0)
            log_info(LD_REND, "Launching upload for hidden service %s", service->service_id);
        directory_post_to_hs_dir(service->desc, descs.get(), nullptr, service->service_id,
                                 seconds_valid);
    }
    return seconds_valid;
}

/* When the next upload is due after a pass whose descriptors stay current for seconds_valid. */
time_t next_upload_after(time_t now, int seconds_valid)
{
    const int post_period = get_options()->RendPostPeriod;
    // The regular case: with a post period of 3600, a validity of 10000 leaves 6400 seconds before
    // the overlap begins, so the next upload is simply one period away.
    if (seconds_valid - REND_DESC_OVERLAP_SECONDS > post_period)
        return now + post_period;
    // The overlap begins before a full post period has passed, so the upload is set just inside
    // it. A validity of 5000 gives now + 1401, when 3599 seconds remain, which is below the
    // overlap limit and makes that upload include the next period too.
    if (seconds_valid >= REND_DESC_OVERLAP_SECONDS)
        return now + seconds_valid - (REND_DESC_OVERLAP_SECONDS - 1);
    // Already inside the overlap, where both periods are posted: the next upload waits until one
    // second after the current descriptors run out, so a validity of 3000 gives now + 3001.
    return now + seconds_valid + 1;
}

/* Posts desc to one directory when it can be reached; whether a request was started. */
bool post_to_one_dir(const rend_encoded_v2_service_descriptor_t *desc,
                     const routerstatus_t *hs_dir, const char *service_id,
                     const char *desc_id_base32, int seconds_valid, bool *seen_all)
{
    const node_t *node = node_get_by_id(hs_dir->identity_digest);
    // seen_all is only ever cleared here, never set, so one unreachable directory among many calls
    // is enough to keep the whole descriptor marked as incomplete.
    if (!node || !node_has_descriptor(node)) {
        log_info(LD_REND,
                 "Not launching upload for for v2 descriptor to hidden service directory %s; we "
                 "don't have its router descriptor. Queuing for later upload.",
                 safe_str_client(routerstatus_describe(hs_dir)));
        *seen_all = false;
        return false;
    }
    // The query belongs to this function and is freed as soon as the request has been started.
    rend_data_t *query = rend_data_client_create(service_id, desc->desc_id, nullptr, REND_NO_AUTH);
    directory_initiate_command_routerstatus_rend(hs_dir, DIR_PURPOSE_UPLOAD_HSDESC,
                                                 ROUTER_PURPOSE_GENERAL, DIRIND_ANONYMOUS,
                                                 nullptr, desc->desc_str, strlen(desc->desc_str),
                                                 0, query);
    rend_data_free(query);
    log_info(LD_REND,
             "Launching upload for v2 descriptor for service '%s' with descriptor ID '%s' with "
             "validity of %d seconds to hidden service directory '%s' on %s:%d.",
             safe_str_client(service_id), safe_str_client(desc_id_base32), seconds_valid,
             hs_dir->nickname, fmt_addr32(hs_dir->addr), hs_dir->or_port);
    control_event_hs_descriptor_upload(service_id, hs_dir->identity_digest, desc_id_base32);
    return true;
}

} // namespace

// Only raises the flag, so a burst of directory changes costs a single republication check.
void rend_hsdir_routers_changed(void)
{
    consider_republishing_rend_descriptors = 1;
}

int rend_republication_pending(void)
{
    return consider_republishing_rend_descriptors;
}

void rend_service_update_descriptor(rend_service_t *service, time_t now)
{
    // The replacement is zeroed, so it has no successful_uploads and all_uploads_performed is 0: a
    // rebuilt descriptor goes to every responsible directory again.
    rend_service_descriptor_free(service->desc);
    auto *d = static_cast<rend_service_descriptor_t *>(
        mox_malloc_zero(sizeof(rend_service_descriptor_t)));
    service->desc = d;
    d->pk = crypto_pk_dup_key(service->private_key);
    d->version = 2;
    // Rounded down to the full hour: 7300 becomes 7200.
    d->timestamp = now - now % 3600;
    d->protocols = (1 << 2) | (1 << 3);
    d->intro_nodes = smartlist_new();
    for (rend_intro_point_t *intro : smartlist_items<rend_intro_point_t>(service->intro_nodes)) {
        // Cleared first, so that a point whose circuit is gone or not yet established does not
        // keep the mark from an earlier descriptor.
        intro->listed_in_last_desc = 0;
        const origin_circuit_t *circ = find_intro_circuit(intro, service->pk_digest);
        if (!circ || circ->purpose != CIRCUIT_PURPOSE_S_INTRO)
            continue;
        intro->listed_in_last_desc = 1;
        // The descriptor gets its own copy with duplicated keys, because the service's point and
        // the descriptor are freed independently of each other.
        auto *copy =
            static_cast<rend_intro_point_t *>(mox_malloc_zero(sizeof(rend_intro_point_t)));
        copy->extend_info = extend_info_dup(intro->extend_info);
        copy->intro_key = crypto_pk_dup_key(intro->intro_key);
        smartlist_add(d->intro_nodes, copy);
        // -1 means not yet published; later rebuilds keep the time of the first listing.
        if (intro->time_published == -1)
            intro->time_published = now;
    }
}

time_t rend_service_upload_descriptor_at(rend_service_t *service, time_t now)
{
    if (!have_usable_consensus()) {
        // Clearing the dirty mark leaves next_upload_time alone in charge. An old mark would
        // otherwise make the per-second check try again on every call instead of after the retry
        // delay.
        service->next_upload_time = now + REND_UPLOAD_RETRY_SECONDS;
        service->desc_is_dirty = 0;
        return service->next_upload_time;
    }
    std::vector<upload_pass_t> passes;
    build_passes(service, passes);
    time_t result = 0;
    for (const upload_pass_t &pass : passes) {
        const int seconds_valid = encode_and_post(service, pass, now, 0);
        if (seconds_valid < 0) {
            result = -1;
            break;
        }
        service->next_upload_time = next_upload_after(now, seconds_valid);
        // Fewer than 3600 seconds are left in this period, so the descriptors of the next one go
        // out as well. Clients then find them as soon as the period changes.
        if (seconds_valid < REND_DESC_OVERLAP_SECONDS && encode_and_post(service, pass, now, 1) < 0) {
            result = -1;
            break;
        }
    }
    // Reached after success and failure alike, since the loop above leaves by break rather than
    // return.
    for (upload_pass_t &pass : passes)
        smartlist_free(pass.cookies);
    if (result < 0) {
        /* Whatever failed is not fixed by trying again at once: wait as after a missing
         * consensus, and rebuild the descriptor then. */
        service->next_upload_time = now + REND_UPLOAD_RETRY_SECONDS;
        service->desc_is_dirty = 0;
        return -1;
    }
    if (get_options()->PublishHidServDescriptors)
        log_info(LD_REND, "Successfully uploaded v2 rend descriptors!");
    else
        log_info(LD_REND, "Successfully stored created v2 rend descriptors!");
    service->desc_is_dirty = 0;
    return 0;
}

// Encodes the descriptor the service already has, so service->desc must be set before the call.
time_t upload_service_descriptor(rend_service_t *service)
{
    return rend_service_upload_descriptor_at(service, time(nullptr));
}

void rend_consider_service_upload_of(rend_service_t *service, time_t now)
{
    const or_options_t *options = get_options();
    const time_t delay = upload_delay_seconds();
    // The first upload falls after the fixed delay plus a random part from a span of twice
    // RendPostPeriod, which spreads the first uploads of several services. A span of 0 skips the
    // draw.
    if (!service->next_upload_time) {
        const int span = 2 * options->RendPostPeriod;
        service->next_upload_time =
            now + delay + (span > 0 ? crypto_rand_int(static_cast<unsigned>(span)) : 0);
    }
    unsigned n_established = 0;
    if (service->intro_nodes) {
        for (const rend_intro_point_t *intro :
             smartlist_items<const rend_intro_point_t>(service->intro_nodes))
            n_established += intro->circuit_established;
    }
    // Too few established points hold back even an overdue upload. next_upload_time stays in the
    // past, so the first check that finds enough points uploads at once.
    if (n_established < service->n_intro_points_wanted)
        return;
    const bool due = service->next_upload_time < now;
    // Waiting out the delay lets several changes share one upload. With a delay of 30, a
    // descriptor dirty since 1000 is first replaced at 1031, as the comparison is strict.
    const bool dirty_long = service->desc_is_dirty && service->desc_is_dirty < now - delay;
    if (!due && !dirty_long)
        return;
    rend_service_update_descriptor(service, now);
    (void)rend_service_upload_descriptor_at(service, now);
}

void rend_consider_services_upload(time_t now)
{
    smartlist_t *services = rend_service_list_get();
    if (!services)
        return;
    for (rend_service_t *service : smartlist_items<rend_service_t>(services))
        rend_consider_service_upload_of(service, now);
}

void rend_consider_descriptor_republication(void)
{
    if (!consider_republishing_rend_descriptors)
        return;
    // Lowered before the work, so a change reported from now on raises it again for another check.
    // With publishing off the pending change is simply dropped.
    consider_republishing_rend_descriptors = 0;
    if (!get_options()->PublishHidServDescriptors)
        return;
    smartlist_t *services = rend_service_list_get();
    if (!services)
        return;
    for (rend_service_t *service : smartlist_items<rend_service_t>(services)) {
        // Only services with an incomplete upload are served, and without a rebuild, so
        // directories recorded in successful_uploads are skipped.
        if (service->desc && !service->desc->all_uploads_performed)
            (void)upload_service_descriptor(service);
    }
}

void directory_post_to_hs_dir(rend_service_descriptor_t *renddesc, smartlist_t *descs,
                              smartlist_t *hs_dirs, const char *service_id, int seconds_valid)
{
    smartlist_t *responsible = smartlist_new();
    smartlist_t *launched = smartlist_new(); /* borrowed identity digests */
    bool seen_all = true;
    bool stopped = false;
    for (const rend_encoded_v2_service_descriptor_t *desc :
         smartlist_items<const rend_encoded_v2_service_descriptor_t>(descs)) {
        smartlist_clear(responsible);
        // Directories given by the caller are used for every descriptor in the list; otherwise
        // each descriptor has its own set, looked up by its ID.
        if (hs_dirs && smartlist_len(hs_dirs))
            smartlist_add_all(responsible, hs_dirs);
        else if (hid_serv_get_responsible_directories(responsible, desc->desc_id) < 0) {
            log_warn(LD_REND, "Could not determine the responsible hidden service directories "
                              "to post descriptors to.");
            control_event_hs_descriptor_upload_unknown(service_id);
            // Requests already started go on, but nothing is recorded about them, so a later call
            // posts to those directories again.
            stopped = true;
            break;
        }
        char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
        base32_encode(desc_id_base32, sizeof(desc_id_base32), desc->desc_id, DIGEST_LEN);
        for (const routerstatus_t *hs_dir : smartlist_items<const routerstatus_t>(responsible)) {
            // Compared with earlier calls only, not with launched: a directory responsible for two
            // descriptors of this list must receive both.
            if (renddesc->successful_uploads &&
                smartlist_contains_digest(renddesc->successful_uploads, hs_dir->identity_digest))
                continue;
            if (post_to_one_dir(desc, hs_dir, service_id, desc_id_base32, seconds_valid,
                                &seen_all) &&
                !smartlist_contains_digest(launched, hs_dir->identity_digest))
                smartlist_add(launched, const_cast<char *>(hs_dir->identity_digest));
        }
    }
    if (!stopped) {
        // Some directory could not be reached: remember those that got a request, counting a
        // launched request as success whatever its outcome. If four of six were served, the next
        // republication tries the other two. The digests are copied because launched only borrows
        // them from the router entries.
        if (!seen_all) {
            if (!renddesc->successful_uploads)
                renddesc->successful_uploads = smartlist_new();
            for (const char *id : smartlist_items<const char>(launched)) {
                if (!smartlist_contains_digest(renddesc->successful_uploads, id))
                    smartlist_add(renddesc->successful_uploads, mox_memdup(id, DIGEST_LEN));
            }
        } else {
            // Every directory was served, now or earlier, so the record is emptied and the flag
            // keeps republication from touching this descriptor until it is rebuilt.
            if (renddesc->successful_uploads) {
                SMARTLIST_FOREACH(renddesc->successful_uploads, char *, id, mox_free_(id));
                smartlist_clear(renddesc->successful_uploads);
            }
            renddesc->all_uploads_performed = 1;
        }
    }
    smartlist_free(launched);
    smartlist_free(responsible);
}
