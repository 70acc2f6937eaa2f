/*
 * Turns the cells that create and extend circuits into records and back, and runs the handshakes
 * they carry. A parser fills a record from raw bytes and ends in a check function; a formatter
 * runs the same check before it writes, so both directions keep one set of rules. The handshake
 * functions choose TAP, fast or nmox by type: a client makes a skin, a server answers it using a
 * key snapshot, and the client completes its saved state with the reply. That state must stay
 * alive, with its tag intact, from skin to reply, and is then released by tag.
 */
#define ONION_PRIVATE
#include "or/circuit/onion.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/wire_labels.h"
#include "ext/codec_rt.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/circuit/onion_fast.h"
#include "or/circuit/onion_nmox.h"
#include "or/circuit/onion_tap.h"
#include "or/config/config.h"
#include "or/link/cell_st.h"
#include "or/identity/onion_keys.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

#include <cstring>

// An EXTEND body is a 4-byte address, a 2-byte port, a slot of TAP size and the identity digest.
// The parser and the formatter use these fixed offsets, so the parts must add up exactly.
static_assert(TAP_ONIONSKIN_CHALLENGE_LEN + 6 + DIGEST_LEN == EXTEND_CELL_LEN);
// An nmox request in the old cell form travels inside the TAP slot behind its marker. If the two
// outgrew the slot, they would run into the digest that follows it in an EXTEND.
static_assert(NMOX_LEGACY_MARKER_LEN + NMOX_ONIONSKIN_LEN <= TAP_ONIONSKIN_CHALLENGE_LEN);
// The framing that extend_cell_format writes takes 35 bytes: 1 for the count, 8 for the IPv4
// specifier, 22 for the identity and 4 for type and length. 35 + 463 = 498 bytes of relay payload.
static_assert(EXTEND2_MAX_WRITTEN_HANDSHAKE_LEN == 463);
// A CREATED2 reply must also fit an EXTENDED2 on its way back, where a 2-byte length comes first:
// 2 + 496 = 498.
static_assert(CREATED2_MAX_HANDSHAKE_LEN == 496);

/* ---- Checks ---- */

int check_create_cell(const create_cell_t *cell, int unknown_ok)
{
    // The first switch settles which handshakes a cell command may carry, the second which length
    // each handshake must have. Both are needed: an nmox type with a TAP length passes the first
    // and fails the second.
    switch (cell->cell_type) {
    case CELL_CREATE:
        if (cell->handshake_type != ONION_HANDSHAKE_TYPE_TAP &&
            cell->handshake_type != ONION_HANDSHAKE_TYPE_NMOX)
            return -1;
        break;
    case CELL_CREATE_FAST:
        if (cell->handshake_type != ONION_HANDSHAKE_TYPE_FAST)
            return -1;
        break;
    case CELL_CREATE2:
        /* The reader refuses a CREATE2 of the fast type, so we must never write one. */
        if (cell->handshake_type == ONION_HANDSHAKE_TYPE_FAST)
            return -1;
        break;
    default:
        return -1;
    }

    switch (cell->handshake_type) {
    case ONION_HANDSHAKE_TYPE_TAP:
        if (cell->handshake_len != TAP_ONIONSKIN_CHALLENGE_LEN)
            return -1;
        break;
    case ONION_HANDSHAKE_TYPE_FAST:
        if (cell->handshake_len != CREATE_FAST_LEN)
            return -1;
        break;
    case ONION_HANDSHAKE_TYPE_NMOX:
        if (cell->handshake_len != NMOX_ONIONSKIN_LEN)
            return -1;
        break;
    // Just a CREATE2 gets here, since the other two commands were tied to known types above.
    // unknown_ok is set for requests that are passed on, so that a relay can forward handshakes it
    // does not itself speak.
    default:
        if (!unknown_ok)
            return -1;
        /* Whatever we forward must still fit the body we write it into. */
        if (cell->handshake_len > CREATE_CELL_MAX_HANDSHAKE_LEN)
            return -1;
        break;
    }
    return 0;
}

// Checks the reply length against the cell command. A CREATED may hold either a TAP or an nmox
// reply, as its form does not say which. Other cell types pass, so callers have to refuse them:
// check_extended_cell does so beforehand, created_cell_format in its own switch.
int check_created_cell(const created_cell_t *cell)
{
    switch (cell->cell_type) {
    case CELL_CREATED:
        if (cell->handshake_len != TAP_ONIONSKIN_REPLY_LEN && cell->handshake_len != NMOX_REPLY_LEN)
            return -1;
        break;
    case CELL_CREATED_FAST:
        if (cell->handshake_len != CREATED_FAST_LEN)
            return -1;
        break;
    case CELL_CREATED2:
        if (cell->handshake_len > CREATED2_MAX_HANDSHAKE_LEN)
            return -1;
        break;
    default:
        break;
    }
    return 0;
}

// The parser presets the addresses to unspecified and the identity to zero, so these first two
// tests also catch a target that was never filled in. An IPv6 address is optional and is not
// tested.
int check_extend_cell(const extend_cell_t *cell)
{
    if (mox_digest_is_zero(cell->node_id))
        return -1;
    if (mox_addr_family(&cell->orport_ipv4.addr) == AF_UNSPEC)
        return -1;
    // The old EXTEND may hold a CREATE2 because extend_cell_parse turns a marked nmox request into
    // one. The reverse does not hold: an EXTEND2 never carries a CREATE.
    if (cell->create_cell.cell_type == CELL_CREATE) {
        if (cell->cell_type != RELAY_COMMAND_EXTEND)
            return -1;
    } else if (cell->create_cell.cell_type == CELL_CREATE2) {
        if (cell->cell_type != RELAY_COMMAND_EXTEND && cell->cell_type != RELAY_COMMAND_EXTEND2)
            return -1;
    } else {
        /* A CREATE_FAST has no business beyond the first hop. */
        return -1;
    }
    if (cell->create_cell.handshake_type == ONION_HANDSHAKE_TYPE_FAST)
        return -1;
    // Unknown handshake types are accepted here because the request is meant for the next relay,
    // which decides whether it knows them.
    return check_create_cell(&cell->create_cell, 1);
}

// Stricter than the check for extend cells: the old reply form goes only with CREATED and the new
// one only with CREATED2, with no mixed pair.
int check_extended_cell(const extended_cell_t *cell)
{
    if (cell->created_cell.cell_type == CELL_CREATED) {
        if (cell->cell_type != RELAY_COMMAND_EXTENDED)
            return -1;
    } else if (cell->created_cell.cell_type == CELL_CREATED2) {
        if (cell->cell_type != RELAY_COMMAND_EXTENDED2)
            return -1;
    } else {
        return -1;
    }
    return check_created_cell(&cell->created_cell);
}

/* ---- Parsers ---- */

void create_cell_init(create_cell_t *cell_out, uint8_t cell_type, uint16_t handshake_type,
                      uint16_t handshake_len, const uint8_t *onionskin)
{
    // Too long a skin is a caller's error and stops the program, so a length read from the network
    // must be checked before the call, as parse_create2_payload does.
    mox_assert(handshake_len <= sizeof(cell_out->onionskin));
    // The record is cleared before the skin is copied, so onionskin must not point into cell_out.
    // With a length of 0 the pointer is not used and may be null.
    memset(cell_out, 0, sizeof(*cell_out));
    cell_out->cell_type = cell_type;
    cell_out->handshake_type = handshake_type;
    cell_out->handshake_len = handshake_len;
    if (handshake_len)
        memcpy(cell_out->onionskin, onionskin, handshake_len);
}

/* HTYPE, HLEN and HDATA from the p_len bytes at p into a CREATE2 record. The fast type is refused
 * here: a CREATE_FAST has a cell command of its own. */
static int parse_create2_payload(create_cell_t *cell_out, const uint8_t *p, size_t p_len)
{
    if (!bytes_avail(p_len, 0, 4))
        return -1;
    const uint16_t handshake_type = wirepak_get_u16(p);
    const uint16_t handshake_len = wirepak_get_u16(p + 2);
    // HLEN is bounded by both the record's capacity and the bytes that really follow. With p_len
    // 10, an HLEN of 6 passes and 7 fails, as 4 + 7 exceeds 10. Bytes left over after HDATA are
    // ignored, since cells are padded.
    if (handshake_len > CREATE_CELL_MAX_HANDSHAKE_LEN || !bytes_avail(p_len, 4, handshake_len))
        return -1;
    if (handshake_type == ONION_HANDSHAKE_TYPE_FAST)
        return -1;
    create_cell_init(cell_out, CELL_CREATE2, handshake_type, handshake_len, p + 4);
    return 0;
}

/* Whether the bytes at p begin with the marker of a legacy-form nmox request. The comparison takes
 * the same time whatever the bytes are. */
static bool starts_with_nmox_marker(const uint8_t *p)
{
    return mox_memeq(p, NMOX_LEGACY_MARKER, NMOX_LEGACY_MARKER_LEN);
}

// Reads a create cell that arrived on a link. The record may be partly filled when -1 is returned,
// so use it only after 0.
int create_cell_parse(create_cell_t *cell_out, const cell_t *cell_in)
{
    memset(cell_out, 0, sizeof(*cell_out));
    const uint8_t *p = cell_in->payload;
    switch (cell_in->command) {
    case CELL_CREATE:
        // A CREATE has no type field, so the marker alone tells nmox from TAP. The marker is not
        // kept in the record; the formatters put it back.
        if (starts_with_nmox_marker(p))
            create_cell_init(cell_out, CELL_CREATE, ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN,
                             p + NMOX_LEGACY_MARKER_LEN);
        else
            create_cell_init(cell_out, CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP,
                             TAP_ONIONSKIN_CHALLENGE_LEN, p);
        break;
    case CELL_CREATE_FAST:
        create_cell_init(cell_out, CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, CREATE_FAST_LEN, p);
        break;
    case CELL_CREATE2:
        if (parse_create2_payload(cell_out, p, CELL_PAYLOAD_SIZE) < 0)
            return -1;
        break;
    default:
        return -1;
    }
    // Passing 0 refuses unknown handshake types in a CREATE2: this relay would have to answer the
    // request itself.
    return check_create_cell(cell_out, 0);
}

int created_cell_parse(created_cell_t *cell_out, const cell_t *cell_in)
{
    memset(cell_out, 0, sizeof(*cell_out));
    const uint8_t *p = cell_in->payload;
    switch (cell_in->command) {
    case CELL_CREATED:
        cell_out->cell_type = CELL_CREATED;
        // A CREATED states neither its length nor its handshake, so the TAP length is taken in
        // each case. An nmox reply therefore arrives here with trailing bytes, which
        // onion_skin_client_handshake tolerates.
        cell_out->handshake_len = TAP_ONIONSKIN_REPLY_LEN;
        memcpy(cell_out->reply, p, TAP_ONIONSKIN_REPLY_LEN);
        break;
    case CELL_CREATED_FAST:
        cell_out->cell_type = CELL_CREATED_FAST;
        cell_out->handshake_len = CREATED_FAST_LEN;
        memcpy(cell_out->reply, p, CREATED_FAST_LEN);
        break;
    case CELL_CREATED2: {
        const uint16_t len = wirepak_get_u16(p);
        if (!bytes_avail(CELL_PAYLOAD_SIZE, 2, len))
            return -1;
        cell_out->cell_type = CELL_CREATED2;
        cell_out->handshake_len = len;
        memcpy(cell_out->reply, p + 2, len);
        break;
    }
    default:
        return -1;
    }
    return check_created_cell(cell_out);
}

/* The link specifiers and the CREATE2 body of an EXTEND2. */
static int parse_extend2_body(extend_cell_t *cell_out, const uint8_t *payload, size_t len)
{
    // The cursor moves on with each successful take and gives null when too few bytes remain, so
    // each result is tested before it is read.
    wirepak_in_cursor in{payload, len, 0};
    const uint8_t *nspec_p = in.take(1);
    if (!nspec_p)
        return -1;
    bool found_ipv4 = false, found_ipv6 = false, found_id = false;
    // The count comes from the sender and can be up to 255. It cannot lead past the payload,
    // because the loop fails at the first specifier that is cut short.
    for (unsigned i = 0; i < nspec_p[0]; ++i) {
        const uint8_t *hdr = in.take(2);
        if (!hdr)
            return -1;
        const uint8_t ls_type = hdr[0], ls_len = hdr[1];
        const uint8_t *data = in.take(ls_len);
        if (!data)
            return -1;
        switch (ls_type) {
        case LS_IPV4:
            if (ls_len != LS_IPV4_LEN)
                return -1;
            // When an address is repeated the first one counts and later ones are skipped, though
            // their length must still be right. IPv6 is treated alike.
            if (!found_ipv4) {
                found_ipv4 = true;
                mox_addr_from_ipv4h(&cell_out->orport_ipv4.addr, wirepak_get_u32(data));
                cell_out->orport_ipv4.port = wirepak_get_u16(data + 4);
            }
            break;
        case LS_IPV6:
            if (ls_len != LS_IPV6_LEN)
                return -1;
            if (!found_ipv6) {
                found_ipv6 = true;
                mox_addr_from_ipv6_bytes(&cell_out->orport_ipv6.addr, data);
                cell_out->orport_ipv6.port = wirepak_get_u16(data + 16);
            }
            break;
        case LS_LEGACY_ID:
            // Unlike an address, a second identity is refused outright, so there is never a
            // question of which relay is meant.
            if (ls_len != LS_LEGACY_ID_LEN || found_id)
                return -1;
            found_id = true;
            memcpy(cell_out->node_id, data, DIGEST_LEN);
            break;
        default:
            /* Specifier types we do not know are for newer relays; step over them. */
            break;
        }
    }
    if (!found_id || !found_ipv4)
        return -1;
    // The create body starts where the specifiers end. With one IPv4 and one identity specifier
    // that is offset 1 + 8 + 22 = 31, and what remains of the payload bounds the handshake.
    return parse_create2_payload(&cell_out->create_cell, payload + in.off, in.remaining());
}

int extend_cell_parse(extend_cell_t *cell_out, uint8_t command, const uint8_t *payload,
                      size_t payload_length)
{
    // Clearing alone would not mark the addresses as absent, so they are set to unspecified as
    // well. check_extend_cell relies on this to notice a missing IPv4 address.
    memset(cell_out, 0, sizeof(*cell_out));
    mox_addr_make_unspec(&cell_out->orport_ipv4.addr);
    mox_addr_make_unspec(&cell_out->orport_ipv6.addr);
    if (payload_length > RELAY_PAYLOAD_SIZE)
        return -1;

    switch (command) {
    case RELAY_COMMAND_EXTEND: {
        // This form has one fixed length. Requiring it exactly keeps the reads at fixed offsets
        // below within the payload.
        if (payload_length != EXTEND_CELL_LEN)
            return -1;
        cell_out->cell_type = RELAY_COMMAND_EXTEND;
        mox_addr_from_ipv4h(&cell_out->orport_ipv4.addr, wirepak_get_u32(payload));
        cell_out->orport_ipv4.port = wirepak_get_u16(payload + 4);
        const uint8_t *skin = payload + 6;
        /* A marked nmox request goes on to the next relay as a CREATE2. */
        if (starts_with_nmox_marker(skin))
            create_cell_init(&cell_out->create_cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NMOX,
                             NMOX_ONIONSKIN_LEN, skin + NMOX_LEGACY_MARKER_LEN);
        else
            create_cell_init(&cell_out->create_cell, CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP,
                             TAP_ONIONSKIN_CHALLENGE_LEN, skin);
        // The digest follows the full TAP slot even when a shorter nmox request lies in it, so its
        // offset does not depend on the handshake.
        memcpy(cell_out->node_id, payload + 6 + TAP_ONIONSKIN_CHALLENGE_LEN, DIGEST_LEN);
        break;
    }
    case RELAY_COMMAND_EXTEND2:
        cell_out->cell_type = RELAY_COMMAND_EXTEND2;
        if (payload_length == 0 || parse_extend2_body(cell_out, payload, payload_length) < 0)
            return -1;
        break;
    default:
        return -1;
    }
    // Run for both forms. For EXTEND2 it adds what the specifier loop does not test, such as an
    // identity that is present but all zero.
    return check_extend_cell(cell_out);
}

// Reads the reply to an extend request. An EXTENDED has no length field, so its payload must be
// exactly one TAP reply long; an EXTENDED2 states its length and may have bytes after the reply.
int extended_cell_parse(extended_cell_t *cell_out, uint8_t command, const uint8_t *payload,
                        size_t payload_len)
{
    memset(cell_out, 0, sizeof(*cell_out));
    if (payload_len > RELAY_PAYLOAD_SIZE)
        return -1;
    created_cell_t *cc = &cell_out->created_cell;
    switch (command) {
    case RELAY_COMMAND_EXTENDED:
        if (payload_len != TAP_ONIONSKIN_REPLY_LEN)
            return -1;
        cell_out->cell_type = RELAY_COMMAND_EXTENDED;
        cc->cell_type = CELL_CREATED;
        cc->handshake_len = TAP_ONIONSKIN_REPLY_LEN;
        memcpy(cc->reply, payload, TAP_ONIONSKIN_REPLY_LEN);
        break;
    case RELAY_COMMAND_EXTENDED2: {
        if (!bytes_avail(payload_len, 0, 2))
            return -1;
        cell_out->cell_type = RELAY_COMMAND_EXTENDED2;
        cc->cell_type = CELL_CREATED2;
        cc->handshake_len = wirepak_get_u16(payload);
        // The length is held against the limit and the payload before the copy, so a false length
        // is never used to read or write.
        if (cc->handshake_len > CREATED2_MAX_HANDSHAKE_LEN ||
            !bytes_avail(payload_len, 2, cc->handshake_len))
            return -1;
        memcpy(cc->reply, payload + 2, cc->handshake_len);
        break;
    }
    default:
        return -1;
    }
    return check_extended_cell(cell_out);
}

/* ---- Writers ---- */

static int create_cell_format_impl(cell_t *cell_out, const create_cell_t *cell_in, int relayed)
{
    // A refused record leaves cell_out untouched. relayed doubles as the check's unknown_ok:
    // unknown handshake types may be passed on but not sent as requests of our own.
    if (check_create_cell(cell_in, relayed) < 0)
        return -1;
    // The whole payload goes out whatever the skin's length, so the padding is zeroed rather than
    // left with old memory contents. Besides the payload only the command is set; other fields of
    // cell_out are the caller's.
    memset(cell_out->payload, 0, sizeof(cell_out->payload));
    cell_out->command = cell_in->cell_type;
    uint8_t *p = cell_out->payload;
    size_t space = CELL_PAYLOAD_SIZE;

    switch (cell_in->cell_type) {
    case CELL_CREATE:
        // The marker must come first, as create_cell_parse at the far end looks for it there. p
        // and space then shift by its length, so that the shared copy below lands behind it and
        // stays within the payload.
        if (cell_in->handshake_type == ONION_HANDSHAKE_TYPE_NMOX) {
            memcpy(p, NMOX_LEGACY_MARKER, NMOX_LEGACY_MARKER_LEN);
            p += NMOX_LEGACY_MARKER_LEN;
            space -= NMOX_LEGACY_MARKER_LEN;
        }
        [[fallthrough]];
    case CELL_CREATE_FAST:
        mox_assert(cell_in->handshake_len <= space);
        memcpy(p, cell_in->onionskin, cell_in->handshake_len);
        break;
    case CELL_CREATE2:
        mox_assert(cell_in->handshake_len <= CREATE_CELL_MAX_HANDSHAKE_LEN);
        wirepak_put_u16(p, cell_in->handshake_type);
        wirepak_put_u16(p + 2, cell_in->handshake_len);
        memcpy(p + 4, cell_in->onionskin, cell_in->handshake_len);
        break;
    default:
        return -1;
    }
    return 0;
}

// For requests this side originates: the handshake type must be a known one.
int create_cell_format(cell_t *cell_out, const create_cell_t *cell_in)
{
    return create_cell_format_impl(cell_out, cell_in, 0);
}

// For requests taken from an extend cell: an unknown type goes through unchanged if its length
// fits.
int create_cell_format_relayed(cell_t *cell_out, const create_cell_t *cell_in)
{
    return create_cell_format_impl(cell_out, cell_in, 1);
}

int created_cell_format(cell_t *cell_out, const created_cell_t *cell_in)
{
    if (check_created_cell(cell_in) < 0)
        return -1;
    memset(cell_out->payload, 0, sizeof(cell_out->payload));
    cell_out->command = cell_in->cell_type;
    uint8_t *p = cell_out->payload;
    switch (cell_in->cell_type) {
    // The old forms carry no length, so handshake_len is lost on the wire and the reader assumes a
    // fixed one; only a CREATED2 writes it.
    case CELL_CREATED:
    case CELL_CREATED_FAST:
        memcpy(p, cell_in->reply, cell_in->handshake_len);
        break;
    case CELL_CREATED2:
        wirepak_put_u16(p, cell_in->handshake_len);
        memcpy(p + 2, cell_in->reply, cell_in->handshake_len);
        break;
    default:
        return -1;
    }
    return 0;
}

// Writes an extend request as a relay payload. payload_out must have room for RELAY_PAYLOAD_SIZE
// bytes, all of which are cleared first, while *len_out gives just the part in use. Use the
// outputs only after 0, because some refusals come after writing has begun.
int extend_cell_format(uint8_t *command_out, uint16_t *len_out, uint8_t *payload_out,
                       const extend_cell_t *cell_in)
{
    if (check_extend_cell(cell_in) < 0)
        return -1;
    memset(payload_out, 0, RELAY_PAYLOAD_SIZE);
    const create_cell_t *cc = &cell_in->create_cell;
    const mox_addr_t *v4 = &cell_in->orport_ipv4.addr;

    switch (cell_in->cell_type) {
    case RELAY_COMMAND_EXTEND: {
        *command_out = RELAY_COMMAND_EXTEND;
        *len_out = EXTEND_CELL_LEN;
        // The conversion is made only for an IPv4 address; another family is written as zero.
        wirepak_put_u32(payload_out, mox_addr_family(v4) == AF_INET ? mox_addr_to_ipv4h(v4) : 0);
        wirepak_put_u16(payload_out + 4, cell_in->orport_ipv4.port);
        uint8_t *skin = payload_out + 6;
        // Reverses the change made by extend_cell_parse: the record holds nmox without its marker,
        // and the marker is put back so that the next reader does not take the request for TAP.
        // The unused rest of the slot stays zero.
        if (cc->handshake_type == ONION_HANDSHAKE_TYPE_NMOX) {
            memcpy(skin, NMOX_LEGACY_MARKER, NMOX_LEGACY_MARKER_LEN);
            memcpy(skin + NMOX_LEGACY_MARKER_LEN, cc->onionskin, NMOX_ONIONSKIN_LEN);
        } else if (cc->handshake_type == ONION_HANDSHAKE_TYPE_TAP) {
            memcpy(skin, cc->onionskin, TAP_ONIONSKIN_CHALLENGE_LEN);
        } else {
            /* Only the two handshakes this form was made for fit in it. */
            return -1;
        }
        memcpy(payload_out + 6 + TAP_ONIONSKIN_CHALLENGE_LEN, cell_in->node_id, DIGEST_LEN);
        break;
    }
    case RELAY_COMMAND_EXTEND2: {
        // check_create_cell bounds the handshake by what a CREATE2 body holds, not by the room
        // left after the specifiers. This limit covers that, and the writes below depend on it.
        if (cc->handshake_len > EXTEND2_MAX_WRITTEN_HANDSHAKE_LEN)
            return -1;
        wirepak_out_cursor out{payload_out, RELAY_PAYLOAD_SIZE, 0};
        // The order of the calls is the wire order, and the chain stops at the first put that does
        // not fit. Two specifiers are written, IPv4 and identity; an IPv6 address in the record is
        // not sent.
        const bool ok = out.put_u8(2) && out.put_u8(LS_IPV4) && out.put_u8(LS_IPV4_LEN) &&
                        out.put_u32(mox_addr_family(v4) == AF_INET ? mox_addr_to_ipv4h(v4) : 0) &&
                        out.put_u16(cell_in->orport_ipv4.port) && out.put_u8(LS_LEGACY_ID) &&
                        out.put_u8(LS_LEGACY_ID_LEN) && out.put(cell_in->node_id, DIGEST_LEN) &&
                        out.put_u16(cc->handshake_type) && out.put_u16(cc->handshake_len) &&
                        out.put(cc->onionskin, cc->handshake_len);
        // With the length checked above, a failure here can only be an error in the program, hence
        // an assertion rather than a return of -1.
        mox_assert(ok && out.written == (size_t)EXTEND2_WRITTEN_OVERHEAD + cc->handshake_len);
        *command_out = RELAY_COMMAND_EXTEND2;
        *len_out = (uint16_t)out.written;
        break;
    }
    default:
        return -1;
    }
    return 0;
}

int extended_cell_format(uint8_t *command_out, uint16_t *len_out, uint8_t *payload_out,
                         const extended_cell_t *cell_in)
{
    if (check_extended_cell(cell_in) < 0)
        return -1;
    memset(payload_out, 0, RELAY_PAYLOAD_SIZE);
    const created_cell_t *cc = &cell_in->created_cell;
    switch (cell_in->cell_type) {
    case RELAY_COMMAND_EXTENDED:
        *command_out = RELAY_COMMAND_EXTENDED;
        *len_out = TAP_ONIONSKIN_REPLY_LEN;
        // The full TAP length is sent even when the record holds a shorter nmox reply, because
        // extended_cell_parse accepts no other length for this form.
        memcpy(payload_out, cc->reply, TAP_ONIONSKIN_REPLY_LEN);
        break;
    case RELAY_COMMAND_EXTENDED2:
        if (!bytes_avail(RELAY_PAYLOAD_SIZE, 2, cc->handshake_len))
            return -1;
        *command_out = RELAY_COMMAND_EXTENDED2;
        *len_out = (uint16_t)(2 + cc->handshake_len);
        wirepak_put_u16(payload_out, cc->handshake_len);
        memcpy(payload_out + 2, cc->reply, cc->handshake_len);
        break;
    default:
        return -1;
    }
    return 0;
}

/* ---- Key snapshots for the workers ---- */

server_onion_keys_t *server_onion_keys_new(void)
{
    /* Workers get the options the TAP side needs along with their keys. */
    config_note_protocol_warnings();
    // The snapshot has its own copies of the keys, so a worker can go on using it while the
    // relay's keys change. The caller releases it with server_onion_keys_free_.
    auto *keys = static_cast<server_onion_keys_t *>(mox_malloc_zero(sizeof(server_onion_keys_t)));
    // Without an identity key, or when its digest fails, my_identity stays zero and the snapshot
    // is still made.
    if (server_identity_key_is_set() &&
        crypto_pk_get_digest(get_server_identity_key(),
                             reinterpret_cast<char *>(keys->my_identity)) < 0)
        memset(keys->my_identity, 0, sizeof(keys->my_identity));
    dup_onion_keys(&keys->onion_key, &keys->last_onion_key);
    keys->curve25519_key_map = construct_nmox_key_map();
    // The nmox server handshake takes this pair along with the key map, for requests that name an
    // onion key not in the map.
    keys->junk_keypair =
        static_cast<curve25519_keypair_t *>(mox_malloc_zero(sizeof(curve25519_keypair_t)));
    if (curve25519_keypair_generate(keys->junk_keypair, 0) < 0)
        log_warn(LD_BUG, "Could not make the placeholder nmox key for unknown onion keys.");
    return keys;
}

// Accepts null. The members go first, since wiping the structure also destroys the pointers to
// them.
void server_onion_keys_free_(server_onion_keys_t *keys)
{
    if (!keys)
        return;
    crypto_pk_free(keys->onion_key);
    crypto_pk_free(keys->last_onion_key);
    nmox_key_map_free(keys->curve25519_key_map);
    if (keys->junk_keypair) {
        // Secret key bytes must not linger in freed memory. memwipe is used because a plain memset
        // just before a free may be optimised away.
        memwipe(keys->junk_keypair, 0, sizeof(*keys->junk_keypair));
        mox_free_(keys->junk_keypair);
    }
    memwipe(keys, 0, sizeof(*keys));
    mox_free_(keys);
}

/* ---- The handshakes by type ---- */

void onion_handshake_state_release(onion_handshake_state_t *state)
{
    // The tag says which member of the union is live, so it must come from a successful
    // onion_skin_create. Only the inner state is freed; the structure itself belongs to the
    // caller.
    mox_assert(state);
    switch (state->tag) {
    case ONION_HANDSHAKE_TYPE_TAP:
        crypto_dh_free(state->u.tap);
        break;
    case ONION_HANDSHAKE_TYPE_FAST:
        fast_handshake_state_free(state->u.fast);
        break;
    case ONION_HANDSHAKE_TYPE_NMOX:
        nmox_handshake_state_free(state->u.nmox);
        break;
    default:
        log_warn(LD_BUG, "called with unknown handshake state type %d", (int)state->tag);
        break;
    }
}

// Gives the length of the skin written, or -1. The tag is set only after the handshake's own state
// was made, so after -1 there is nothing to release. TAP and nmox each need a key of the relay,
// which node may lack; fast uses nothing from node.
int onion_skin_create(int type, const extend_info_t *node, onion_handshake_state_t *state_out,
                      uint8_t *onion_skin_out)
{
    mox_assert(node);
    mox_assert(state_out);
    mox_assert(onion_skin_out);
    switch (type) {
    case ONION_HANDSHAKE_TYPE_TAP:
        if (!node->onion_key)
            return -1;
        if (onion_skin_TAP_create(node->onion_key, &state_out->u.tap, onion_skin_out) < 0)
            return -1;
        state_out->tag = ONION_HANDSHAKE_TYPE_TAP;
        return TAP_ONIONSKIN_CHALLENGE_LEN;
    case ONION_HANDSHAKE_TYPE_FAST:
        if (fast_onionskin_create(&state_out->u.fast, onion_skin_out) < 0)
            return -1;
        state_out->tag = ONION_HANDSHAKE_TYPE_FAST;
        return CREATE_FAST_LEN;
    case ONION_HANDSHAKE_TYPE_NMOX:
        if (!curve25519_public_key_is_ok(&node->curve25519_onion_key))
            return -1;
        if (onion_skin_nmox_create(reinterpret_cast<const uint8_t *>(node->identity_digest),
                                   &node->curve25519_onion_key, &state_out->u.nmox,
                                   onion_skin_out) < 0)
            return -1;
        state_out->tag = ONION_HANDSHAKE_TYPE_NMOX;
        return NMOX_ONIONSKIN_LEN;
    default:
        log_warn(LD_BUG, "called with unknown handshake state type %d", type);
        return -1;
    }
}

// Answers a client's skin. It gives the reply's length, or -1, and yields two secrets-related
// results: keys_out_len bytes of key material and DIGEST_LEN bytes for rend_nonce_out. Only the
// fast handshake works with null keys.
int onion_skin_server_handshake(int type, const uint8_t *onion_skin, size_t onionskin_len,
                                const server_onion_keys_t *keys, uint8_t *reply_out,
                                uint8_t *keys_out, size_t keys_out_len, uint8_t *rend_nonce_out)
{
    mox_assert(onion_skin);
    mox_assert(reply_out);
    mox_assert(keys_out);
    mox_assert(rend_nonce_out);
    switch (type) {
    case ONION_HANDSHAKE_TYPE_TAP:
        if (onionskin_len != TAP_ONIONSKIN_CHALLENGE_LEN || !keys || !keys->onion_key)
            return -1;
        if (onion_skin_TAP_server_handshake(onion_skin, keys->onion_key, keys->last_onion_key,
                                            reply_out, keys_out, keys_out_len) < 0)
            return -1;
        // A TAP reply is a DH public value followed by a digest, and that digest serves as the
        // nonce. The client reads it from the same offset.
        memcpy(rend_nonce_out, reply_out + DH_BYTES, DIGEST_LEN);
        return TAP_ONIONSKIN_REPLY_LEN;
    case ONION_HANDSHAKE_TYPE_FAST:
        if (onionskin_len != CREATE_FAST_LEN)
            return -1;
        if (fast_server_handshake(onion_skin, reply_out, keys_out, keys_out_len) < 0)
            return -1;
        memcpy(rend_nonce_out, reply_out + DIGEST_LEN, DIGEST_LEN);
        return CREATED_FAST_LEN;
    case ONION_HANDSHAKE_TYPE_NMOX: {
        if (onionskin_len < NMOX_ONIONSKIN_LEN || !keys || !keys->junk_keypair)
            return -1;
        // The nonce for nmox is not cut from the reply but derived as extra key bytes. For
        // keys_out_len 72 that makes 92: bytes 0 to 71 are keys, 72 to 91 the nonce.
        const size_t tmp_len = keys_out_len + DIGEST_LEN;
        auto *tmp = static_cast<uint8_t *>(mox_malloc(tmp_len));
        const int r = onion_skin_nmox_server_handshake(onion_skin, keys->curve25519_key_map,
                                                       keys->junk_keypair, keys->my_identity,
                                                       reply_out, tmp, tmp_len);
        if (r == 0) {
            memcpy(keys_out, tmp, keys_out_len);
            memcpy(rend_nonce_out, tmp + keys_out_len, DIGEST_LEN);
        }
        // The buffer holds key material, so it is wiped on success and failure alike. keys_out and
        // the nonce are filled only on success.
        memwipe(tmp, 0, tmp_len);
        mox_free_(tmp);
        return r < 0 ? -1 : NMOX_REPLY_LEN;
    }
    default:
        log_warn(LD_BUG, "called with unknown handshake state type %d", type);
        return -1;
    }
}

// Completes the handshake that onion_skin_create began and gives 0 or -1. Some failures set no
// message, so the caller should initialise *msg_out before the call.
int onion_skin_client_handshake(int type, const onion_handshake_state_t *handshake_state,
                                const uint8_t *reply, size_t reply_len, uint8_t *keys_out,
                                size_t keys_out_len, uint8_t *rend_authenticator_out,
                                const char **msg_out)
{
    mox_assert(handshake_state);
    mox_assert(reply);
    mox_assert(keys_out);
    mox_assert(rend_authenticator_out);
    // A state of another type would make the code below read the wrong union member.
    if (handshake_state->tag != type)
        return -1;
    const char *ignored = nullptr;
    // Callers may pass null for msg_out. Pointing it at a local lets the branches below write a
    // message without testing.
    if (!msg_out)
        msg_out = &ignored;
    switch (type) {
    case ONION_HANDSHAKE_TYPE_TAP:
        if (reply_len != TAP_ONIONSKIN_REPLY_LEN) {
            *msg_out = "TAP reply was not of the correct length.";
            return -1;
        }
        if (onion_skin_TAP_client_handshake(handshake_state->u.tap, reply, keys_out, keys_out_len,
                                            msg_out) < 0)
            return -1;
        memcpy(rend_authenticator_out, reply + DH_BYTES, DIGEST_LEN);
        return 0;
    case ONION_HANDSHAKE_TYPE_FAST:
        if (reply_len != CREATED_FAST_LEN)
            return -1;
        if (fast_client_handshake(handshake_state->u.fast, reply, keys_out, keys_out_len, msg_out) <
            0)
            return -1;
        memcpy(rend_authenticator_out, reply + DIGEST_LEN, DIGEST_LEN);
        return 0;
    case ONION_HANDSHAKE_TYPE_NMOX: {
        // Longer replies are accepted because an old-form reply is given the TAP length when
        // parsed; a shorter one cannot hold an nmox reply.
        if (reply_len < NMOX_REPLY_LEN) {
            *msg_out = "nmox reply was not of the correct length.";
            return -1;
        }
        // The same sum and the same split as on the server. Both ends must use equal keys_out_len,
        // or they would cut the nonce from different places.
        const size_t tmp_len = keys_out_len + DIGEST_LEN;
        auto *tmp = static_cast<uint8_t *>(mox_malloc(tmp_len));
        const int r =
            onion_skin_nmox_client_handshake(handshake_state->u.nmox, reply, tmp, tmp_len, msg_out);
        if (r == 0) {
            memcpy(keys_out, tmp, keys_out_len);
            memcpy(rend_authenticator_out, tmp + keys_out_len, DIGEST_LEN);
        }
        memwipe(tmp, 0, tmp_len);
        mox_free_(tmp);
        return r < 0 ? -1 : 0;
    }
    default:
        log_warn(LD_BUG, "called with unknown handshake state type %d", type);
        return -1;
    }
}
