/* Onion-service descriptor events for controllers. */
#include "or/control/control_events_hs.h"

#include <cstdio>
#include <cstring>

#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/control/control.h"
#include "or/control/control_events.h"
#include "or/nodelist/nodelist.h"
#include "or/rend/rendcommon.h"

namespace
{

/* The long name of the directory with that identity. */
struct dir_name_t {
    // The constructor fills this buffer, so the object must be built after the null check on the
    // digest and must live until the send call has used text. The raisers build it after the
    // interest check as well, which saves the lookup when nobody listens.
    char text[MAX_VERBOSE_NICKNAME_LEN + 1];
    explicit dir_name_t(const char *id_digest) { node_get_verbose_nickname_by_id(id_digest, text); }
};

// Null and the empty string are treated alike. The word keeps the field filled, so a controller
// that splits the line at spaces finds the later fields in their places.
const char *address_or_unknown(const char *onion_address)
{
    return onion_address && onion_address[0] ? onion_address : "UNKNOWN";
}

/* The " <descriptor id>" part of a fetch's end, into out (REND_DESC_ID_V2_LEN_BASE32 + 2). */
void receive_end_desc_id(char *out, size_t outlen, const rend_data_t *rend_data,
                         const char *id_digest, const char *desc_id_base32)
{
    // Starts as an empty string, which is also the result when no ID can be determined; the caller
    // prints the part in either case.
    out[0] = '\0';
    const char *id = nullptr;
    char b32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    // A descriptor ID stored in the query itself wins over the one passed in and is used whichever
    // directory answered.
    if (!mox_mem_is_zero(rend_data->desc_id_fetch, DIGEST_LEN)) {
        base32_encode(b32, sizeof(b32), rend_data->desc_id_fetch, DIGEST_LEN);
        id = b32;
    } else if (rend_data->hsdirs_fp &&
               smartlist_contains_digest(rend_data->hsdirs_fp, id_digest)) {
        /* The connection knows which replica it asked for; the query alone does not. */
        if (desc_id_base32 && rend_valid_descriptor_id(desc_id_base32)) {
            // b32 and desc_id_base32 are both merely pointed to by id, so the copy into out has to
            // happen before this function returns.
            id = desc_id_base32;
        } else {
            // Without a usable ID from the connection, the ID of the first replica stands in. This
            // branch is reached only for a directory listed in hsdirs_fp; for another one the part
            // stays empty.
            base32_encode(b32, sizeof(b32), rend_data->descriptor_id[0], DIGEST_LEN);
            id = b32;
        }
    }
    // The leading space belongs to the part, so a missing ID leaves no double space in the line.
    // The space, the base32 text and the NUL make up the + 2 in the buffer size.
    if (id)
        snprintf(out, outlen, " %s", id);
}

} // namespace

const char *rend_auth_type_to_string(rend_auth_type_t auth_type)
{
    switch (auth_type) {
    case REND_NO_AUTH:
        return "NO_AUTH";
    case REND_BASIC_AUTH:
        return "BASIC_AUTH";
    case REND_STEALTH_AUTH:
        return "STEALTH_AUTH";
    default:
        return "UNKNOWN";
    }
}

// Reports that a descriptor is being asked of one directory. All three pointers are required, and
// they are checked before interest, so a wrong call is logged even when nobody listens.
void control_event_hs_descriptor_requested(const rend_data_t *rend_query, const char *id_digest,
                                           const char *desc_id_base32)
{
    if (!rend_query || !id_digest || !desc_id_base32) {
        log_warn(LD_BUG, "Called with rend_query==%p, id_digest==%p, desc_id_base32==%p",
                 (const void *)rend_query, (const void *)id_digest,
                 (const void *)desc_id_base32);
        return;
    }
    if (!control_event_is_interesting(EVENT_HS_DESC))
        return;
    const dir_name_t dir(id_digest);
    send_control_event(EVENT_HS_DESC, "650 HS_DESC REQUESTED %s %s %s %s\r\n",
                       address_or_unknown(rend_query->onion_address),
                       rend_auth_type_to_string(rend_query->auth_type), dir.text, desc_id_base32);
}

// No directory is involved yet, so the auth type and directory fields are the fixed word UNKNOWN.
// For replica 1 the line reads "650 HS_DESC CREATED service UNKNOWN UNKNOWN descid REPLICA=1".
void control_event_hs_descriptor_created(const char *service_id, const char *desc_id_base32,
                                         int replica)
{
    if (!service_id || !desc_id_base32) {
        log_warn(LD_BUG, "Called with service_digest==%p, desc_id_base32==%p",
                 (const void *)service_id, (const void *)desc_id_base32);
        return;
    }
    if (!control_event_is_interesting(EVENT_HS_DESC))
        return;
    send_control_event(EVENT_HS_DESC, "650 HS_DESC CREATED %s UNKNOWN UNKNOWN %s REPLICA=%d\r\n",
                       service_id, desc_id_base32, replica);
}

// Like the created event, but with the directory's long name in its field; the auth type stays
// UNKNOWN because this call is not given one.
void control_event_hs_descriptor_upload(const char *service_id, const char *id_digest,
                                        const char *desc_id_base32)
{
    if (!service_id || !desc_id_base32 || !id_digest) {
        log_warn(LD_BUG, "Called with service_digest==%p, desc_id_base32==%p, id_digest==%p",
                 (const void *)service_id, (const void *)desc_id_base32,
                 (const void *)id_digest);
        return;
    }
    if (!control_event_is_interesting(EVENT_HS_DESC))
        return;
    const dir_name_t dir(id_digest);
    send_control_event(EVENT_HS_DESC, "650 HS_DESC UPLOAD %s UNKNOWN %s %s\r\n", service_id,
                       dir.text, desc_id_base32);
}

// The form for an upload of which at most the service is known. A null service_id is accepted
// here, unlike in control_event_hs_descriptor_upload, and is printed as UNKNOWN.
void control_event_hs_descriptor_upload_unknown(const char *service_id)
{
    if (!control_event_is_interesting(EVENT_HS_DESC))
        return;
    send_control_event(EVENT_HS_DESC, "650 HS_DESC UPLOAD %s UNKNOWN UNKNOWN UNKNOWN\r\n",
                       address_or_unknown(service_id));
}

// Builds the line for both outcomes of a fetch. reason and desc_id_base32 may be null: a null
// reason leaves out its part, and a null ID makes receive_end_desc_id look in rend_data. An empty
// onion_address passes the check and is printed as UNKNOWN, but a null one is rejected.
void control_event_hs_descriptor_receive_end(const char *action, const char *onion_address,
                                             const rend_data_t *rend_data, const char *id_digest,
                                             const char *reason, const char *desc_id_base32)
{
    if (!action || !id_digest || !rend_data || !onion_address) {
        log_warn(LD_BUG, "Called with action==%p, id_digest==%p, rend_data==%p, "
                         "onion_address==%p",
                 (const void *)action, (const void *)id_digest, (const void *)rend_data,
                 (const void *)onion_address);
        return;
    }
    if (!control_event_is_interesting(EVENT_HS_DESC))
        return;
    char desc_id_part[REND_DESC_ID_V2_LEN_BASE32 + 2];
    receive_end_desc_id(desc_id_part, sizeof(desc_id_part), rend_data, id_digest, desc_id_base32);
    // Stays null without a reason; the format then gets an empty string, since a null must not
    // reach "%s".
    char *reason_part = nullptr;
    if (reason)
        mox_asprintf(&reason_part, " REASON=%s", reason);
    const dir_name_t dir(id_digest);
    // The last three "%s" stand together without spaces because the ID and reason parts bring
    // their own. With an ID and a reason the end reads "name id REASON=text", with neither just
    // "name".
    send_control_event(EVENT_HS_DESC, "650 HS_DESC %s %s %s %s%s%s\r\n", action,
                       address_or_unknown(onion_address),
                       rend_auth_type_to_string(rend_data->auth_type), dir.text, desc_id_part,
                       reason_part ? reason_part : "");
    mox_free(reason_part);
}

// Builds the line for both outcomes of an upload. onion_address may be null here and is printed as
// UNKNOWN, so it is not part of the check; the line has no descriptor ID.
void control_event_hs_descriptor_upload_end(const char *action, const char *onion_address,
                                            const char *id_digest, const char *reason)
{
    if (!action || !id_digest) {
        log_warn(LD_BUG, "Called with action==%p, id_digest==%p", (const void *)action,
                 (const void *)id_digest);
        return;
    }
    if (!control_event_is_interesting(EVENT_HS_DESC))
        return;
    char *reason_part = nullptr;
    if (reason)
        mox_asprintf(&reason_part, " REASON=%s", reason);
    const dir_name_t dir(id_digest);
    send_control_event(EVENT_HS_DESC, "650 HS_DESC %s %s UNKNOWN %s%s\r\n", action,
                       address_or_unknown(onion_address), dir.text,
                       reason_part ? reason_part : "");
    mox_free(reason_part);
}

// Checks its arguments itself, so that the warning names the pointers as this caller knows them,
// then passes on a null reason because a success has none.
void control_event_hs_descriptor_received(const char *onion_address, const rend_data_t *rend_data,
                                          const char *id_digest, const char *desc_id_base32)
{
    if (!rend_data || !id_digest || !onion_address) {
        log_warn(LD_BUG, "Called with rend_data==%p, id_digest==%p, onion_address==%p",
                 (const void *)rend_data, (const void *)id_digest,
                 (const void *)onion_address);
        return;
    }
    control_event_hs_descriptor_receive_end("RECEIVED", onion_address, rend_data, id_digest,
                                            nullptr, desc_id_base32);
}

// Takes the onion address from the query, so rend_data must be checked before it is read for the
// call below.
void control_event_hs_descriptor_failed(const rend_data_t *rend_data, const char *id_digest,
                                        const char *reason, const char *desc_id_base32)
{
    if (!rend_data || !id_digest) {
        log_warn(LD_BUG, "Called with rend_data==%p, id_digest==%p", (const void *)rend_data,
                 (const void *)id_digest);
        return;
    }
    control_event_hs_descriptor_receive_end("FAILED", rend_data->onion_address, rend_data,
                                            id_digest, reason, desc_id_base32);
}

void control_event_hs_descriptor_uploaded(const char *id_digest, const char *onion_address)
{
    if (!id_digest) {
        log_warn(LD_BUG, "Called with id_digest==%p", (const void *)id_digest);
        return;
    }
    control_event_hs_descriptor_upload_end("UPLOADED", onion_address, id_digest, nullptr);
}

// The one difference from the uploaded event, apart from the action word, is that a reason is
// passed on; it may be null.
void control_event_hs_descriptor_upload_failed(const char *id_digest, const char *onion_address,
                                               const char *reason)
{
    if (!id_digest) {
        log_warn(LD_BUG, "Called with id_digest==%p", (const void *)id_digest);
        return;
    }
    control_event_hs_descriptor_upload_end("UPLOAD_FAILED", onion_address, id_digest, reason);
}

// Sends the descriptor text itself under its own event type, so a controller that listens only for
// HS_DESC does not get it. Null content still sends the event, with an empty text.
void control_event_hs_descriptor_content(const char *onion_address, const char *desc_id,
                                         const char *hsdir_id_digest, const char *content)
{
    if (!onion_address || !desc_id || !hsdir_id_digest) {
        log_warn(LD_BUG, "Called with onion_address==%p, desc_id==%p, hsdir_id_digest==%p",
                 (const void *)onion_address, (const void *)desc_id,
                 (const void *)hsdir_id_digest);
        return;
    }
    if (!control_event_is_interesting(EVENT_HS_DESC_CONTENT))
        return;
    const char *text = content ? content : "";
    // The escaped text is followed directly by "650 OK" in the format below, so it has to bring
    // its own end of data and line end.
    char *block = nullptr;
    (void)write_escaped_data(text, strlen(text), &block);
    const dir_name_t dir(hsdir_id_digest);
    send_control_event(EVENT_HS_DESC_CONTENT, "650+%s %s %s %s\r\n%s650 OK\r\n", "HS_DESC_CONTENT",
                       address_or_unknown(onion_address), desc_id, dir.text, block);
    // The block was copied into the message as a "%s" argument and still belongs to this function,
    // unlike a string given to queue_control_event_string.
    mox_free(block);
}
