/* Directory, address, configuration and other events for controllers. */
#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_events_dir.h"

#include <cstring>

#include "common/binascii.h"
#include "common/files.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/control/control.h"
#include "or/control/control_events.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"

namespace
{

/* The liveness last reported (1 up, 0 down); kept even while nobody listens, since GETINFO
 * network-liveness reads it. */
int network_is_live = 0;

/* The largest expiry that still names a time; beyond it, and below 3, a mapping never ends. */
constexpr time_t ADDRMAP_LAST_EXPIRY = 2147483646;

/* "650+name\r\n" and every entry's ns/ lines as one data block, then "650 OK". */
int send_entries_as_block(uint16_t event, const char *name, const smartlist_t *statuses)
{
    // A null or empty list sends nothing at all, not a block without entries, so the callers need
    // no check of their own on the list.
    if (!statuses || !smartlist_len(statuses))
        return 0;
    // strs owns its strings: the formatted header line first, then the text of each entry in list
    // order.
    smartlist_t *strs = smartlist_new();
    smartlist_add_asprintf(strs, "650+%s\r\n", name);
    SMARTLIST_FOREACH_BEGIN(statuses, const routerstatus_t *, rs)
    {
        // The helper can give null for an entry; that entry is left out and the rest still go into
        // the block.
        char *s = networkstatus_getinfo_helper_single(rs);
        if (s)
            smartlist_add(strs, s);
    }
    SMARTLIST_FOREACH_END(rs);
    // The pieces are joined with an empty separator, so each must bring its own line end, as the
    // header does with CRLF.
    char *joined = smartlist_join_strings(strs, "", 0, nullptr);
    SMARTLIST_FOREACH(strs, char *, s, mox_free(s));
    smartlist_free(strs);
    // The header line goes through write_escaped_data together with the entries, unlike in
    // control_event_or_authdir_new_descriptor, which escapes the descriptor alone and puts the
    // header in front afterwards.
    char *block = nullptr;
    (void)write_escaped_data(joined, strlen(joined), &block);
    mox_free(joined);
    // block is handed over here and must not be freed afterwards; joined was still this function's
    // own and is freed above. The closing "650 OK" has to follow the block, since it ends the
    // reply that "650+" opened.
    queue_control_event_string(event, block);
    send_control_event_string(event, "650 OK\r\n");
    return 0;
}

// Gives a word for any value, with "UNKNOWN" for one outside the list, so the result can go
// straight into a "%s".
const char *buildtimeout_word(buildtimeout_set_event_t type)
{
    switch (type) {
    case BUILDTIMEOUT_SET_EVENT_COMPUTED:
        return "COMPUTED";
    case BUILDTIMEOUT_SET_EVENT_RESET:
        return "RESET";
    case BUILDTIMEOUT_SET_EVENT_SUSPENDED:
        return "SUSPENDED";
    case BUILDTIMEOUT_SET_EVENT_DISCARD:
        return "DISCARD";
    case BUILDTIMEOUT_SET_EVENT_RESUME:
        return "RESUME";
    default:
        return "UNKNOWN";
    }
}

// Null for a number without a name; control_event_signal turns that into a logged warning and -1.
const char *signal_name(uintptr_t signal_num)
{
    switch (signal_num) {
    case 1:
        return "RELOAD";
    case 10:
        return "DUMP";
    case 12:
        return "DEBUG";
    case 129:
        return "NEWNYM";
    case 130:
        return "CLEARDNSCACHE";
    case 131:
        return "HEARTBEAT";
    default:
        return nullptr;
    }
}

} // namespace

// Sends one line with the long names of all routers, separated by spaces: two routers give "650
// NEWDESC name1 name2". Interest is checked first, so no names are built when nobody listens.
int control_event_descriptors_changed(smartlist_t *routers)
{
    if (!control_event_is_interesting(EVENT_NEW_DESC) || !routers || !smartlist_len(routers))
        return 0;
    smartlist_t *names = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(routers, const routerinfo_t *, ri)
    {
        // Each name gets its own heap buffer because the list keeps the pointers until the join;
        // the extra byte is for the terminating NUL.
        char *name = static_cast<char *>(mox_malloc(MAX_VERBOSE_NICKNAME_LEN + 1));
        router_get_verbose_nickname(name, ri);
        smartlist_add(names, name);
    }
    SMARTLIST_FOREACH_END(ri);
    char *ids = smartlist_join_strings(names, " ", 0, nullptr);
    SMARTLIST_FOREACH(names, char *, n, mox_free(n));
    smartlist_free(names);
    send_control_event(EVENT_NEW_DESC, "650 NEWDESC %s\r\n", ids);
    mox_free(ids);
    return 0;
}

// Reports a mapping with its expiry in local time and in UTC, or with NEVER. A null error leaves
// out both the error text and the space after it, so the fields that follow stay separated by
// single spaces.
int control_event_address_mapped(const char *from, const char *to, time_t expires,
                                 const char *error, int cached)
{
    if (!control_event_is_interesting(EVENT_ADDRMAP))
        return 0;
    const char *err = error ? error : "";
    const char *sep = error ? " " : "";
    const char *cached_word = cached ? "YES" : "NO";
    // An expiry of 3 up to 2147483646 is printed as a time. 2 and 2147483647 both fall outside
    // that range and take the NEVER branch.
    if (expires >= 3 && expires <= ADDRMAP_LAST_EXPIRY) {
        // The local time is the quoted third field, and the UTC time goes into EXPIRES; they name
        // the same moment, so the two buffers must not be swapped.
        char local[ISO_TIME_LEN + 1];
        char utc[ISO_TIME_LEN + 1];
        format_local_iso_time(local, expires);
        format_iso_time(utc, expires);
        send_control_event(EVENT_ADDRMAP,
                           "650 ADDRMAP %s %s \"%s\" %s%sEXPIRES=\"%s\" CACHED=\"%s\"\r\n", from,
                           to, local, err, sep, utc, cached_word);
    } else {
        send_control_event(EVENT_ADDRMAP, "650 ADDRMAP %s %s NEVER %s%sCACHED=\"%s\"\r\n", from,
                           to, err, sep, cached_word);
    }
    return 0;
}

// The event is a header with action and msg, then the escaped descriptor. Returns -1 without
// sending anything when the header does not fit its buffer; a null msg gives an empty line in its
// place.
int control_event_or_authdir_new_descriptor(const char *action, const char *desc, size_t desclen,
                                            const char *msg)
{
    if (!control_event_is_interesting(EVENT_AUTHDIR_NEWDESCS))
        return 0;
    char head[1024];
    const int n = mox_snprintf(head, sizeof(head), "650+AUTHDIR_NEWDESC=\r\n%s\r\n%s\r\n",
                               action, msg ? msg : "");
    // A result equal to the buffer size already means truncation, because the terminating NUL
    // needs a byte too: 1023 characters fit, 1024 do not.
    if (n < 0 || (size_t)n >= sizeof(head)) {
        log_warn(LD_BUG, "Unable to format event for controller.");
        return -1;
    }
    char *block = nullptr;
    const size_t blocklen = write_escaped_data(desc, desclen, &block);
    // Room for header, block and one NUL: with n = 40 and blocklen = 100, 141 bytes. The second
    // memcpy takes blocklen + 1 bytes and so brings the NUL along.
    char *msg_all = static_cast<char *>(mox_malloc((size_t)n + blocklen + 1));
    memcpy(msg_all, head, (size_t)n);
    memcpy(msg_all + n, block, blocklen + 1);
    mox_free(block);
    // msg_all passes to the queue and is not freed here. The final "650 OK" is sent after it to
    // close the block.
    queue_control_event_string(EVENT_AUTHDIR_NEWDESCS, msg_all);
    send_control_event_string(EVENT_AUTHDIR_NEWDESCS, "650 OK\r\n");
    return 0;
}

int control_event_networkstatus_changed(smartlist_t *statuses)
{
    if (!control_event_is_interesting(EVENT_NS))
        return 0;
    return send_entries_as_block(EVENT_NS, "NS", statuses);
}

// Wraps rs in a list of one so that it takes the same path as a whole list. The const_cast is
// there because the list stores plain pointers; send_entries_as_block reads the entry through a
// const pointer, and smartlist_free releases the list but not rs.
int control_event_networkstatus_changed_single(const routerstatus_t *rs)
{
    if (!control_event_is_interesting(EVENT_NS))
        return 0;
    smartlist_t *one = smartlist_new();
    smartlist_add(one, const_cast<routerstatus_t *>(rs));
    const int r = send_entries_as_block(EVENT_NS, "NS", one);
    smartlist_free(one);
    return r;
}

// Sends the entries of the whole consensus in the same form as an NS event, under the name
// NEWCONSENSUS. A null consensus is ignored.
int control_event_newconsensus(const networkstatus_t *consensus)
{
    if (!control_event_is_interesting(EVENT_NEWCONSENSUS) || !consensus)
        return 0;
    return send_entries_as_block(EVENT_NEWCONSENSUS, "NEWCONSENSUS",
                                 consensus->routerstatus_list);
}

int control_event_my_descriptor_changed(void)
{
    send_control_event(EVENT_DESCCHANGED, "650 DESCCHANGED\r\n");
    return 0;
}

// A null args becomes an empty string, which leaves a space before the line end: "650
// BUILDTIMEOUT_SET RESET ".
int control_event_buildtimeout_set(buildtimeout_set_event_t type, const char *args)
{
    if (!control_event_is_interesting(EVENT_BUILDTIMEOUT_SET))
        return 0;
    send_control_event(EVENT_BUILDTIMEOUT_SET, "650 BUILDTIMEOUT_SET %s %s\r\n",
                       buildtimeout_word(type), args ? args : "");
    return 0;
}

int control_event_signal(uintptr_t signal_num)
{
    // The name is looked up before anything is sent and without asking for interest, so an unknown
    // number is logged and returns -1 even when nobody listens.
    const char *name = signal_name(signal_num);
    if (!name) {
        log_warn(LD_BUG, "Unrecognized signal %lu in control_event_signal",
                 (unsigned long)signal_num);
        return -1;
    }
    send_control_event(EVENT_GOT_SIGNAL, "650 SIGNAL %s\r\n", name);
    return 0;
}

// digest is the raw identity of DIGEST_LEN bytes, not hexadecimal. Node list lookup comes first,
// and the name is put together by hand when the relay is not there.
int control_event_guard(const char *nickname, const char *digest, const char *status)
{
    if (!control_event_is_interesting(EVENT_GUARD))
        return 0;
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    const node_t *node = node_get_by_id(digest);
    if (node) {
        node_get_verbose_nickname(node, name);
    } else {
        char hbuf[HEX_DIGEST_LEN + 1];
        base16_encode(hbuf, sizeof(hbuf), digest, DIGEST_LEN);
        // The fallback is "$", the identity in hexadecimal, "~" and the nickname; with a null
        // nickname the name simply ends in "~".
        mox_snprintf(name, sizeof(name), "$%s~%s", hbuf, nickname ? nickname : "");
    }
    send_control_event(EVENT_GUARD, "650 GUARD ENTRY %s %s\r\n", name, status);
    return 0;
}

// elements holds keys and values in turn, so fewer than two entries cannot form a pair and send
// nothing. A null value is allowed and gives a line with the key alone.
int control_event_conf_changed(const smartlist_t *elements)
{
    if (!control_event_is_interesting(EVENT_CONF_CHANGED) || !elements ||
        smartlist_len(elements) < 2)
        return 0;
    smartlist_t *lines = smartlist_new();
    // The bound i + 1 keeps the value's index inside the list. With five elements the loop runs
    // for i = 0 and 2, and the fifth is ignored.
    for (int i = 0; i + 1 < smartlist_len(elements); i += 2) {
        const char *k = static_cast<const char *>(smartlist_get(elements, i));
        const char *v = static_cast<const char *>(smartlist_get(elements, i + 1));
        if (v)
            smartlist_add_asprintf(lines, "650-%s=%s", k, v);
        else
            smartlist_add_asprintf(lines, "650-%s", k);
    }
    char *result = smartlist_join_strings(lines, "\r\n", 0, nullptr);
    SMARTLIST_FOREACH(lines, char *, l, mox_free(l));
    smartlist_free(lines);
    // The join puts CRLF between the lines but not after the last, so the format adds that one.
    // The elements "A", "1", "B", null give the lines "650-CONF_CHANGED", "650-A=1", "650-B" and
    // "650 OK".
    send_control_event(EVENT_CONF_CHANGED, "650-CONF_CHANGED\r\n%s\r\n650 OK\r\n", result);
    mox_free(result);
    return 0;
}

int control_event_clients_seen(const char *controller_str)
{
    send_control_event(EVENT_CLIENTS_SEEN, "650 CLIENTS_SEEN %s\r\n", controller_str);
    return 0;
}

void control_event_transport_launched(const char *mode, const char *transport_name,
                                      const mox_addr_t *addr, uint16_t port)
{
    if (!control_event_is_interesting(EVENT_TRANSPORT_LAUNCHED))
        return;
    char abuf[MOX_ADDR_BUF_LEN];
    if (!mox_addr_to_str(abuf, addr, sizeof(abuf), 0))
        strlcpy(abuf, "???", sizeof(abuf));
    send_control_event(EVENT_TRANSPORT_LAUNCHED, "650 TRANSPORT_LAUNCHED %s %s %s %u\r\n", mode,
                       transport_name, abuf, (unsigned)port);
}

// Sends an event on a change of state, not on each report: from 0, the calls 1, 5, 0 send UP,
// nothing, DOWN. Positive values count as up, zero and negative ones as down. The state is stored
// without asking whether anyone listens.
int control_event_network_liveness_update(int liveness)
{
    if (liveness > 0 && network_is_live <= 0) {
        network_is_live = 1;
        log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS UP");
        send_control_event(EVENT_NETWORK_LIVENESS, "650 NETWORK_LIVENESS UP\r\n");
    } else if (liveness <= 0 && network_is_live > 0) {
        network_is_live = 0;
        log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS DOWN");
        send_control_event(EVENT_NETWORK_LIVENESS, "650 NETWORK_LIVENESS DOWN\r\n");
    }
    return 0;
}

int control_get_reported_network_liveness(void)
{
    return network_is_live;
}

void control_network_liveness_reset_for_testing(void)
{
    // Changes the state without sending an event; the next positive update then reports UP again.
    network_is_live = 0;
}
