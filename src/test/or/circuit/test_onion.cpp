/*
 * Tests the writers and readers of the circuit-building cells and relay bodies, and the key
 * handshakes they carry. Builders fill a message struct with random handshake bytes, a writer
 * turns it into a payload whose offsets are compared by hand, and the reader has to give an equal
 * struct back; other cases feed wrong lengths, types and commands and expect -1. The last part
 * runs client request, relay reply and client finish in that order for one handshake type at a
 * time. The crypto library is set up once for all of it, and the macro is defined ahead of onion.h
 * so that the header can see it.
 */
#define ONION_PRIVATE
#include "or/circuit/onion.h"

#include "common/address.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "common/wire_labels.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/link/cell_st.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// GoogleTest calls SetUp once before the first test runs, so the builders below can draw random
// bytes without each test starting the library itself.
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
};
// Registration happens during static initialisation, which puts it ahead of RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

bytes random_bytes(size_t n)
{
    bytes b(n);
    // An empty vector may return a null data pointer, so a length of 0 skips the generator and
    // gives back an empty buffer.
    if (n)
        crypto_rand(b.data(), n);
    return b;
}

// Neither the type nor the length is checked here, which lets tests build pairs that the writers
// must refuse, such as a TAP request of 185 bytes.
create_cell_t make_create(uint8_t cell_type, uint16_t htype, uint16_t hlen)
{
    create_cell_t cc;
    // The random buffer dies when the function returns; the cell keeps the bytes in its own
    // onionskin array.
    const bytes skin = random_bytes(hlen);
    create_cell_init(&cc, cell_type, htype, hlen, skin.data());
    return cc;
}

created_cell_t make_created(uint8_t cell_type, uint16_t hlen)
{
    created_cell_t cc;
    // Clearing the whole struct gives the part of reply after hlen a known value of zero.
    // same_created compares the full array, so leftover stack bytes there would make equal cells
    // look different.
    memset(&cc, 0, sizeof(cc));
    cc.cell_type = cell_type;
    cc.handshake_len = hlen;
    // The bytes go straight into the fixed reply array, so hlen must not exceed its size. Tests
    // that need a larger length raise handshake_len afterwards.
    if (hlen)
        crypto_rand(cc.reply, hlen);
    return cc;
}

// The command is stored as given, and the inner cell is not matched against it, so the same
// builder serves both valid bodies and the mismatched ones in WriterChecks.
extend_cell_t make_extend(uint8_t command, const create_cell_t &create)
{
    extend_cell_t ec;
    memset(&ec, 0, sizeof(ec));
    ec.cell_type = command;
    // The address is given as a host-order number, one byte per part: C0, 00, 02, 07. Port 9001 is
    // 0x2329, and the layout tests look for exactly these six bytes.
    mox_addr_from_ipv4h(&ec.orport_ipv4.addr, 0xC0000207); /* 192.0.2.7 */
    ec.orport_ipv4.port = 9001;
    mox_addr_make_unspec(&ec.orport_ipv6.addr);
    // The writer refuses an all-zero identity, so the default has to be filled with something; 20
    // random bytes will not come out as zero in practice.
    crypto_rand(ec.node_id, sizeof(ec.node_id));
    ec.create_cell = create;
    return ec;
}

cell_t blank_cell(uint8_t command)
{
    cell_t c;
    memset(&c, 0, sizeof(c));
    c.command = command;
    return c;
}

// The comparison covers the whole onionskin array and not just handshake_len bytes, so a reader
// that leaves old bytes behind the handshake fails the round trip.
bool same_create(const create_cell_t &a, const create_cell_t &b)
{
    return a.cell_type == b.cell_type && a.handshake_type == b.handshake_type &&
           a.handshake_len == b.handshake_len &&
           !memcmp(a.onionskin, b.onionskin, sizeof(a.onionskin));
}

// Compares the full reply array, including what lies after handshake_len; both sides must
// therefore have a zeroed tail.
bool same_created(const created_cell_t &a, const created_cell_t &b)
{
    return a.cell_type == b.cell_type && a.handshake_len == b.handshake_len &&
           !memcmp(a.reply, b.reply, sizeof(a.reply));
}

bool same_addr_port(const mox_addr_port_t &a, const mox_addr_port_t &b)
{
    return mox_addr_compare(&a.addr, &b.addr, CMP_EXACT) == 0 && a.port == b.port;
}

/* ---- CREATE, CREATE_FAST, CREATE2 ---- */

TEST(OnionCreateCell, FormsRoundTripWithTheirWireLayout)
{
    // The handshake starts at 0 where the cell has no header, at 16 after the legacy nmox marker,
    // and at 4 after the two-byte type and two-byte length of CREATE2.
    struct {
        uint8_t cell_type;
        uint16_t htype, hlen;
        size_t skin_at; /* where the handshake bytes start in the payload */
    } cases[] = {
        {CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP, TAP_ONIONSKIN_CHALLENGE_LEN, 0},
        {CELL_CREATE, ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN, NMOX_LEGACY_MARKER_LEN},
        {CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, CREATE_FAST_LEN, 0},
        {CELL_CREATE2, ONION_HANDSHAKE_TYPE_TAP, TAP_ONIONSKIN_CHALLENGE_LEN, 4},
        {CELL_CREATE2, ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << (int)c.cell_type << " htype " << c.htype);
        const create_cell_t in = make_create(c.cell_type, c.htype, c.hlen);
        cell_t cell = blank_cell(0);
        // The payload starts out dirty so that the zero check on the padding shows the writer
        // cleared it. With a zeroed cell that check would pass even if the writer left the tail
        // alone.
        memset(cell.payload, 0xEE, sizeof(cell.payload));
        ASSERT_EQ(0, create_cell_format(&cell, &in));
        EXPECT_EQ(c.cell_type, cell.command);
        EXPECT_EQ(0, memcmp(cell.payload + c.skin_at, in.onionskin, c.hlen));
        if (c.cell_type == CELL_CREATE2) {
            // Both header fields are big-endian and are put together by hand, so the test does not
            // depend on the reader making the same mistake as the writer. A length of 186, for
            // instance, is stored as 00 BA.
            EXPECT_EQ(c.htype, cell.payload[0] << 8 | cell.payload[1]);
            EXPECT_EQ(c.hlen, cell.payload[2] << 8 | cell.payload[3]);
        }
        if (c.skin_at == NMOX_LEGACY_MARKER_LEN && c.cell_type == CELL_CREATE) {
            EXPECT_EQ(0, memcmp(cell.payload, NMOX_LEGACY_MARKER, NMOX_LEGACY_MARKER_LEN));
        }
        // Padding begins right after the handshake. For the marked CREATE that is 16 + 84 = 100,
        // so bytes 100 to the end of the payload must be zero.
        for (size_t i = c.skin_at + c.hlen; i < CELL_PAYLOAD_SIZE; ++i)
            ASSERT_EQ(0, cell.payload[i]) << "byte " << i;

        // The struct is deliberately not cleared: the reader has to set each field that
        // same_create looks at, including the unused end of onionskin.
        create_cell_t out;
        ASSERT_EQ(0, create_cell_parse(&out, &cell));
        EXPECT_TRUE(same_create(in, out));
    }
}

TEST(OnionCreateCell, LegacyFormIsToldApartByTheMarker)
{
    /* Any CREATE that starts with the marker is nmox, even a TAP request that happens to. */
    cell_t cell = blank_cell(CELL_CREATE);
    // Random bytes fill the part after the nmox handshake too, so the zero expected just past the
    // 84 bytes in the parsed cell has to come from the reader and not from the input.
    crypto_rand(cell.payload, sizeof(cell.payload));
    memcpy(cell.payload, NMOX_LEGACY_MARKER, NMOX_LEGACY_MARKER_LEN);
    create_cell_t out;
    ASSERT_EQ(0, create_cell_parse(&out, &cell));
    EXPECT_EQ(ONION_HANDSHAKE_TYPE_NMOX, out.handshake_type);
    EXPECT_EQ(NMOX_ONIONSKIN_LEN, out.handshake_len);
    EXPECT_EQ(0, memcmp(out.onionskin, cell.payload + 16, NMOX_ONIONSKIN_LEN));
    EXPECT_EQ(0, out.onionskin[NMOX_ONIONSKIN_LEN]);

    // Flipping one bit in the last of the 16 marker bytes is enough to lose the match. The same
    // payload is then read as TAP from offset 0, with the damaged marker counted as part of its
    // 186 bytes.
    cell.payload[15] ^= 1;
    ASSERT_EQ(0, create_cell_parse(&out, &cell));
    EXPECT_EQ(ONION_HANDSHAKE_TYPE_TAP, out.handshake_type);
    EXPECT_EQ(TAP_ONIONSKIN_CHALLENGE_LEN, out.handshake_len);
    EXPECT_EQ(0, memcmp(out.onionskin, cell.payload, TAP_ONIONSKIN_CHALLENGE_LEN));
}

// Five types times 513 lengths give 2565 headers, and two of them are accepted: TAP with 186 and
// nmox with 84. The upper lengths also claim more than the 505 bytes that can follow the header,
// so they cover reads past the payload.
TEST(OnionCreateCell, Create2HeaderSweep)
{
    /* Every HTYPE/HLEN pair the header can hold around the interesting values: only the known
     * types at their exact lengths pass a direct CREATE2. */
    const uint16_t htypes[] = {0, 1, 2, 3, 0xFFFF};
    for (uint16_t htype : htypes) {
        for (unsigned hlen = 0; hlen <= 512; ++hlen) {
            cell_t cell = blank_cell(CELL_CREATE2);
            cell.payload[0] = (uint8_t)(htype >> 8);
            cell.payload[1] = (uint8_t)htype;
            cell.payload[2] = (uint8_t)(hlen >> 8);
            cell.payload[3] = (uint8_t)hlen;
            const bool want = (htype == ONION_HANDSHAKE_TYPE_TAP && hlen == 186) ||
                              (htype == ONION_HANDSHAKE_TYPE_NMOX && hlen == 84);
            create_cell_t out;
            ASSERT_EQ(want ? 0 : -1, create_cell_parse(&out, &cell))
                << "htype " << htype << " hlen " << hlen;
        }
    }
}

TEST(OnionCreateCell, ChecksOnTheWriters)
{
    cell_t cell = blank_cell(0);
    /* The reader refuses a CREATE2 of the fast type, so the writer must not make one. */
    create_cell_t fast2 = make_create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_FAST, CREATE_FAST_LEN);
    // Both writers are tried, because the relayed one accepts more than the direct one and could
    // let this pair through on its own.
    EXPECT_EQ(-1, create_cell_format(&cell, &fast2));
    EXPECT_EQ(-1, create_cell_format_relayed(&cell, &fast2));

    /* A type we do not know is only forwarded, unchanged. */
    create_cell_t unknown = make_create(CELL_CREATE2, 7, 300);
    // The direct writer is for handshakes this side can speak, so type 7 fails there. The relayed
    // writer passes it on, and the check at offset 4 shows that the 300 bytes are not altered.
    EXPECT_EQ(-1, create_cell_format(&cell, &unknown));
    ASSERT_EQ(0, create_cell_format_relayed(&cell, &unknown));
    EXPECT_EQ(0, memcmp(cell.payload + 4, unknown.onionskin, 300));
    create_cell_t out;
    // The cell just written is well formed, but a reader that is the final target cannot answer
    // type 7 and refuses it.
    EXPECT_EQ(-1, create_cell_parse(&out, &cell));

    // Each row breaks a rule of its cell form: a handshake the form cannot carry, a length one off
    // (185 for 186, 19 for 20, 85 for 84), or a command that is not a create at all. The relayed
    // writer is used because it is the more lenient one, so these limits hold even for forwarded
    // cells.
    struct {
        uint8_t cell_type;
        uint16_t htype, hlen;
    } bad[] = {
        {CELL_CREATE, ONION_HANDSHAKE_TYPE_FAST, CREATE_FAST_LEN},
        {CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP, 185},
        {CELL_CREATE, 3, 84},
        {CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_TAP, TAP_ONIONSKIN_CHALLENGE_LEN},
        {CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, 19},
        {CELL_CREATE2, ONION_HANDSHAKE_TYPE_NMOX, 85},
        {CELL_CREATED, ONION_HANDSHAKE_TYPE_TAP, TAP_ONIONSKIN_CHALLENGE_LEN},
    };
    for (const auto &b : bad) {
        create_cell_t cc = make_create(b.cell_type, b.htype, b.hlen);
        EXPECT_EQ(-1, create_cell_format_relayed(&cell, &cc))
            << (int)b.cell_type << "/" << b.htype << "/" << b.hlen;
    }

    // A reply command must not be read as a request, whatever its payload holds.
    cell_t other = blank_cell(CELL_CREATED);
    EXPECT_EQ(-1, create_cell_parse(&out, &other));
}

/* ---- CREATED, CREATED_FAST, CREATED2 ---- */

TEST(OnionCreatedCell, FormsRoundTrip)
{
    // CREATED has no length field, so its reader cannot tell a 64-byte nmox reply from a 148-byte
    // TAP reply and reports 148 for both. CREATED2 states its length, so there the two columns
    // agree, down to an empty reply.
    struct {
        uint8_t cell_type;
        uint16_t hlen;
        uint16_t parsed_len; /* a reader of CREATED always takes 148 bytes */
    } cases[] = {
        {CELL_CREATED, TAP_ONIONSKIN_REPLY_LEN, TAP_ONIONSKIN_REPLY_LEN},
        {CELL_CREATED, NMOX_REPLY_LEN, TAP_ONIONSKIN_REPLY_LEN},
        {CELL_CREATED_FAST, CREATED_FAST_LEN, CREATED_FAST_LEN},
        {CELL_CREATED2, 0, 0},
        {CELL_CREATED2, NMOX_REPLY_LEN, NMOX_REPLY_LEN},
        {CELL_CREATED2, CREATED2_MAX_HANDSHAKE_LEN, CREATED2_MAX_HANDSHAKE_LEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.cell_type << "/" << c.hlen);
        const created_cell_t in = make_created(c.cell_type, c.hlen);
        cell_t cell = blank_cell(0);
        memset(cell.payload, 0xEE, sizeof(cell.payload));
        ASSERT_EQ(0, created_cell_format(&cell, &in));
        EXPECT_EQ(c.cell_type, cell.command);
        // Only CREATED2 puts a two-byte length in front of the reply; the other two forms start
        // with the reply itself.
        const size_t at = c.cell_type == CELL_CREATED2 ? 2 : 0;
        EXPECT_EQ(0, memcmp(cell.payload + at, in.reply, c.hlen));
        for (size_t i = at + c.hlen; i < CELL_PAYLOAD_SIZE; ++i)
            ASSERT_EQ(0, cell.payload[i]);
        created_cell_t out;
        ASSERT_EQ(0, created_cell_parse(&out, &cell));
        // The expected cell differs from the input in its length alone. For nmox in CREATED the
        // reader takes 64 reply bytes and 84 of padding, and these match because make_created left
        // zeros after the first 64.
        created_cell_t want = in;
        want.handshake_len = c.parsed_len;
        EXPECT_TRUE(same_created(want, out));
    }
}

TEST(OnionCreatedCell, Created2LengthLimit)
{
    /* The reader could take 507 bytes, but the reply must also fit an EXTENDED2 body. */
    for (unsigned hlen : {496u, 497u, 507u, 508u, 65535u}) {
        // The header is written by hand, since the writer would refuse the lengths above the
        // limit. The largest allowed reply is 496, which with its two length bytes makes a body of
        // 498.
        cell_t cell = blank_cell(CELL_CREATED2);
        cell.payload[0] = (uint8_t)(hlen >> 8);
        cell.payload[1] = (uint8_t)hlen;
        created_cell_t out;
        EXPECT_EQ(hlen <= 496 ? 0 : -1, created_cell_parse(&out, &cell)) << hlen;
    }
    created_cell_t big = make_created(CELL_CREATED2, 496);
    // The length is raised after the cell is built, so make_created fills only 496 bytes and the
    // writer alone sees the value 497.
    big.handshake_len = 497;
    cell_t cell = blank_cell(0);
    EXPECT_EQ(-1, created_cell_format(&cell, &big));
    // The older forms have one valid length each or, for CREATED, the two in the table above. 39
    // and 147 are each one short of a valid length, and the writer has to catch this because those
    // cells carry no length for a reader to check.
    created_cell_t bad_fast = make_created(CELL_CREATED_FAST, 39);
    EXPECT_EQ(-1, created_cell_format(&cell, &bad_fast));
    created_cell_t bad_tap = make_created(CELL_CREATED, 147);
    EXPECT_EQ(-1, created_cell_format(&cell, &bad_tap));
    created_cell_t out;
    cell_t create = blank_cell(CELL_CREATE);
    EXPECT_EQ(-1, created_cell_parse(&out, &create));
}

/* ---- EXTEND, EXTEND2 ---- */

struct extend_body {
    // Holds what a relay body writer produces: the command, the number of bytes used, and a buffer
    // as large as a relay payload can be. The EXTENDED tests use it as well.
    uint8_t command;
    uint16_t len;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
};

extend_body format_extend(const extend_cell_t &ec)
{
    extend_body b;
    // A dirty buffer lets callers check that the writer zeroes everything after len.
    memset(b.payload, 0xEE, sizeof(b.payload));
    // EXPECT is needed here because ASSERT returns without a value and compiles only in void
    // functions. A failed write is recorded, but the caller still goes on with the returned body.
    EXPECT_EQ(0, extend_cell_format(&b.command, &b.len, b.payload, &ec));
    return b;
}

TEST(OnionExtendCell, ExtendRoundTripAndLayout)
{
    const extend_cell_t in =
        make_extend(RELAY_COMMAND_EXTEND, make_create(CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP,
                                                      TAP_ONIONSKIN_CHALLENGE_LEN));
    const extend_body b = format_extend(in);
    ASSERT_EQ(RELAY_COMMAND_EXTEND, b.command);
    ASSERT_EQ(EXTEND_CELL_LEN, b.len);
    // The body is address 4, port 2, handshake 186 and identity 20, which adds up to 212. That
    // puts the handshake at 6 and the identity at 6 + 186 = 192.
    const uint8_t addr_port[] = {192, 0, 2, 7, 0x23, 0x29};
    EXPECT_EQ(0, memcmp(b.payload, addr_port, 6));
    EXPECT_EQ(0, memcmp(b.payload + 6, in.create_cell.onionskin, TAP_ONIONSKIN_CHALLENGE_LEN));
    EXPECT_EQ(0, memcmp(b.payload + 192, in.node_id, DIGEST_LEN));
    for (size_t i = EXTEND_CELL_LEN; i < RELAY_PAYLOAD_SIZE; ++i)
        ASSERT_EQ(0, b.payload[i]);

    extend_cell_t out;
    ASSERT_EQ(0, extend_cell_parse(&out, b.command, b.payload, b.len));
    EXPECT_EQ(RELAY_COMMAND_EXTEND, out.cell_type);
    EXPECT_TRUE(same_addr_port(in.orport_ipv4, out.orport_ipv4));
    // This form has no field for an IPv6 address, so the reader must mark it as unspecified
    // instead of leaving the uninitialised struct as it was.
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&out.orport_ipv6.addr));
    EXPECT_EQ(0, memcmp(in.node_id, out.node_id, DIGEST_LEN));
    EXPECT_TRUE(same_create(in.create_cell, out.create_cell));

    // EXTEND has a fixed size, so one byte less, one byte more and nothing at all are refused
    // alike.
    for (size_t len : {211u, 213u, 0u})
        EXPECT_EQ(-1, extend_cell_parse(&out, RELAY_COMMAND_EXTEND, b.payload, len)) << len;
}

// An nmox handshake in the older EXTEND is always written with the marker, whether the inner cell
// was CREATE or CREATE2. The reader turns it into a CREATE2, so the next hop gets the form that
// names its type.
TEST(OnionExtendCell, MarkedNmoxInExtendGoesOnAsCreate2)
{
    for (uint8_t inner : {CELL_CREATE, CELL_CREATE2}) {
        const extend_cell_t in =
            make_extend(RELAY_COMMAND_EXTEND,
                        make_create(inner, ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN));
        const extend_body b = format_extend(in);
        ASSERT_EQ(EXTEND_CELL_LEN, b.len);
        EXPECT_EQ(0, memcmp(b.payload + 6, NMOX_LEGACY_MARKER, NMOX_LEGACY_MARKER_LEN));
        // The marker takes bytes 6 to 21 and the handshake 22 to 105. The rest of the 186-byte
        // field, up to the identity at 192, must be zero.
        EXPECT_EQ(0, memcmp(b.payload + 22, in.create_cell.onionskin, NMOX_ONIONSKIN_LEN));
        for (size_t i = 106; i < 192; ++i)
            ASSERT_EQ(0, b.payload[i]);

        extend_cell_t out;
        ASSERT_EQ(0, extend_cell_parse(&out, b.command, b.payload, b.len));
        EXPECT_EQ(CELL_CREATE2, out.create_cell.cell_type);
        EXPECT_EQ(ONION_HANDSHAKE_TYPE_NMOX, out.create_cell.handshake_type);
        // Only the handshake bytes are compared, because same_create would fail for the CREATE
        // input: its cell type has changed on the way.
        EXPECT_EQ(0, memcmp(out.create_cell.onionskin, in.create_cell.onionskin, 84));

        cell_t next = blank_cell(0);
        ASSERT_EQ(0, create_cell_format_relayed(&next, &out.create_cell));
        EXPECT_EQ(CELL_CREATE2, next.command);
    }
}

TEST(OnionExtendCell, Extend2RoundTripsAndLimit)
{
    // Type 9 is unknown to the reader and is still accepted, as an extending relay only forwards
    // it. It is tried with no data and with the longest handshake the writer allows.
    struct {
        uint16_t htype, hlen;
    } cases[] = {
        {ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN},
        {ONION_HANDSHAKE_TYPE_TAP, TAP_ONIONSKIN_CHALLENGE_LEN},
        {9, 0},
        {9, EXTEND2_MAX_WRITTEN_HANDSHAKE_LEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.htype << "/" << c.hlen);
        const extend_cell_t in =
            make_extend(RELAY_COMMAND_EXTEND2, make_create(CELL_CREATE2, c.htype, c.hlen));
        const extend_body b = format_extend(in);
        ASSERT_EQ(RELAY_COMMAND_EXTEND2, b.command);
        // The fixed part is 1 byte for the count, 2 + 6 for the IPv4 specifier, 2 + 20 for the
        // identity specifier and 4 for the handshake header, so 35 in total. An nmox body is then
        // 35 + 84 = 119 bytes.
        ASSERT_EQ(35 + c.hlen, b.len);
        // Read as: two specifiers; type 0 with 6 bytes of address and port; type 2 with 20 bytes,
        // whose identity follows at offset 11.
        const uint8_t head[] = {2, 0, 6, 192, 0, 2, 7, 0x23, 0x29, 2, 20};
        EXPECT_EQ(0, memcmp(b.payload, head, sizeof(head)));
        EXPECT_EQ(0, memcmp(b.payload + 11, in.node_id, DIGEST_LEN));
        for (size_t i = b.len; i < RELAY_PAYLOAD_SIZE; ++i)
            ASSERT_EQ(0, b.payload[i]);

        extend_cell_t out;
        ASSERT_EQ(0, extend_cell_parse(&out, b.command, b.payload, b.len));
        EXPECT_TRUE(same_addr_port(in.orport_ipv4, out.orport_ipv4));
        EXPECT_EQ(0, memcmp(in.node_id, out.node_id, DIGEST_LEN));
        EXPECT_TRUE(same_create(in.create_cell, out.create_cell));
    }

    extend_cell_t too_big = make_extend(
        RELAY_COMMAND_EXTEND2, make_create(CELL_CREATE2, 9, EXTEND2_MAX_WRITTEN_HANDSHAKE_LEN + 1));
    extend_body b;
    EXPECT_EQ(-1, extend_cell_format(&b.command, &b.len, b.payload, &too_big));
}

TEST(OnionExtendCell, WriterChecks)
{
    extend_body b;
    const create_cell_t tap =
        make_create(CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP, TAP_ONIONSKIN_CHALLENGE_LEN);
    const create_cell_t fast =
        make_create(CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, CREATE_FAST_LEN);

    // Each struct starts from make_extend and has one thing wrong with it, so a refusal can be put
    // down to that one rule: the identity, the IPv4 address, the inner cell form or the command.
    extend_cell_t no_id = make_extend(RELAY_COMMAND_EXTEND, tap);
    memset(no_id.node_id, 0, DIGEST_LEN);
    extend_cell_t no_v4 = make_extend(RELAY_COMMAND_EXTEND, tap);
    mox_addr_make_unspec(&no_v4.orport_ipv4.addr);
    // EXTEND2 spells out the handshake type and length as CREATE2 does, and the writer takes no
    // other inner form there, even with a valid TAP handshake.
    extend_cell_t create_in_extend2 = make_extend(RELAY_COMMAND_EXTEND2, tap);
    extend_cell_t with_fast = make_extend(RELAY_COMMAND_EXTEND, fast);
    extend_cell_t other_command = make_extend(RELAY_COMMAND_EXTENDED, tap);
    /* The older form only has room for the two handshakes it was made for. */
    extend_cell_t unknown_in_extend =
        make_extend(RELAY_COMMAND_EXTEND, make_create(CELL_CREATE2, 9, 50));
    for (const extend_cell_t *ec :
         {&no_id, &no_v4, &create_in_extend2, &with_fast, &other_command, &unknown_in_extend})
        EXPECT_EQ(-1, extend_cell_format(&b.command, &b.len, b.payload, ec));
}

/* An EXTEND2 body from its parts, for the reader's cases. */
bytes extend2_body(const std::vector<bytes> &specifiers, uint16_t htype, const bytes &hdata)
{
    // The braces matter: they make a vector of one element holding the count. With parentheses the
    // same number would be taken as a size and give that many zero bytes. The count is a single
    // byte, so at most 255 specifiers fit.
    bytes b{(uint8_t)specifiers.size()};
    for (const bytes &s : specifiers)
        b.insert(b.end(), s.begin(), s.end());
    b.push_back((uint8_t)(htype >> 8));
    b.push_back((uint8_t)htype);
    // The length is taken from the data and stored in two bytes, so the builder cannot produce a
    // body whose header disagrees with its handshake.
    b.push_back((uint8_t)(hdata.size() >> 8));
    b.push_back((uint8_t)hdata.size());
    b.insert(b.end(), hdata.begin(), hdata.end());
    return b;
}

bytes spec(uint8_t type, const bytes &data)
{
    // The length byte matches the data, which must be no longer than 255 bytes. A specifier with a
    // wrong size for its type is thus still well framed, and the reader has to refuse it by type.
    // Braces again give two elements, not a size and a fill value.
    bytes s{type, (uint8_t)data.size()};
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

TEST(OnionExtendCell, Extend2Specifiers)
{
    const bytes v4 = spec(LS_IPV4, {198, 51, 100, 1, 0x01, 0xBB});
    const bytes v4b = spec(LS_IPV4, {203, 0, 113, 9, 0, 80});
    // An IPv6 specifier is 16 address bytes followed by a two-byte port; 0x1F90 is 8080.
    bytes v6data(18, 0);
    v6data[0] = 0x20;
    v6data[1] = 0x01;
    v6data[2] = 0x0d;
    v6data[3] = 0xb8;
    v6data[15] = 1;
    v6data[16] = 0x1F;
    v6data[17] = 0x90;
    const bytes v6 = spec(LS_IPV6, v6data);
    const bytes id = spec(LS_LEGACY_ID, bytes(20, 0xAB));
    const bytes id2 = spec(LS_LEGACY_ID, bytes(20, 0xCD));
    const bytes zero_id = spec(LS_LEGACY_ID, bytes(20, 0));
    const bytes unknown = spec(3, {1, 2, 3, 4, 5});
    const bytes skin = random_bytes(NMOX_ONIONSKIN_LEN);

    // The reader skips unknown specifier types and keeps the first IPv4 address, but a second
    // identity is an error. One IPv4 address and one nonzero identity are required, while IPv6 is
    // optional. Known handshakes must have their exact length, so nmox with 83 bytes fails, and
    // unknown type 77 passes with 400.
    struct {
        const char *name;
        bytes body;
        int want;
    } cases[] = {
        {"plain", extend2_body({v4, id}, 2, skin), 0},
        {"unknown type skipped", extend2_body({unknown, v4, unknown, id}, 2, skin), 0},
        {"ipv6 kept", extend2_body({v6, v4, id}, 2, skin), 0},
        {"second ipv4 ignored", extend2_body({v4, v4b, id}, 2, skin), 0},
        {"two identities", extend2_body({v4, id, id2}, 2, skin), -1},
        {"ipv4 of length 4", extend2_body({spec(LS_IPV4, {1, 2, 3, 4}), id}, 2, skin), -1},
        {"ipv6 of length 16", extend2_body({spec(LS_IPV6, bytes(16, 1)), v4, id}, 2, skin), -1},
        {"identity of length 19", extend2_body({v4, spec(LS_LEGACY_ID, bytes(19, 1))}, 2, skin),
         -1},
        {"no ipv4", extend2_body({v6, id}, 2, skin), -1},
        {"no identity", extend2_body({v4}, 2, skin), -1},
        {"zero identity", extend2_body({v4, zero_id}, 2, skin), -1},
        {"fast handshake", extend2_body({v4, id}, 1, random_bytes(20)), -1},
        {"tap in create2", extend2_body({v4, id}, 0, random_bytes(186)), 0},
        {"nmox of wrong length", extend2_body({v4, id}, 2, random_bytes(83)), -1},
        {"unknown handshake", extend2_body({v4, id}, 77, random_bytes(400)), 0},
        {"empty", {}, -1},
    };
    for (const auto &c : cases) {
        extend_cell_t out;
        EXPECT_EQ(c.want,
                  extend_cell_parse(&out, RELAY_COMMAND_EXTEND2, c.body.data(), c.body.size()))
            << c.name;
    }

    extend_cell_t out;
    // Specifiers come in an unusual order with an unknown one between them, to show that each is
    // found by its type and length and not by position. The expected port 443 belongs to the first
    // IPv4 entry; the second one has port 80.
    bytes body = extend2_body({v6, unknown, v4, v4b, id}, 2, skin);
    ASSERT_EQ(0, extend_cell_parse(&out, RELAY_COMMAND_EXTEND2, body.data(), body.size()));
    char buf[MOX_ADDR_BUF_LEN];
    EXPECT_STREQ("198.51.100.1", mox_addr_to_str(buf, &out.orport_ipv4.addr, sizeof(buf), 0));
    EXPECT_EQ(443, out.orport_ipv4.port);
    EXPECT_STREQ("2001:db8::1", mox_addr_to_str(buf, &out.orport_ipv6.addr, sizeof(buf), 0));
    EXPECT_EQ(8080, out.orport_ipv6.port);
    EXPECT_EQ(0, memcmp(out.node_id, bytes(20, 0xAB).data(), DIGEST_LEN));
    EXPECT_EQ(CELL_CREATE2, out.create_cell.cell_type);
    EXPECT_EQ(0, memcmp(out.create_cell.onionskin, skin.data(), skin.size()));

    /* Trailing bytes after HDATA are ignored; a body above the relay payload size is not. */
    body.resize(RELAY_PAYLOAD_SIZE + 1, 0);
    // The real body is 1 + 20 + 7 + 8 + 8 + 22 + 4 + 84 = 154 bytes, and zeros fill the rest. The
    // same data passes at the relay payload size and fails one byte above it.
    EXPECT_EQ(0, extend_cell_parse(&out, RELAY_COMMAND_EXTEND2, body.data(), RELAY_PAYLOAD_SIZE));
    EXPECT_EQ(-1, extend_cell_parse(&out, RELAY_COMMAND_EXTEND2, body.data(), body.size()));
    EXPECT_EQ(-1, extend_cell_parse(&out, RELAY_COMMAND_EXTENDED2, body.data(), 100));
}

/* ---- EXTENDED, EXTENDED2 ---- */

TEST(OnionExtendedCell, FormsRoundTrip)
{
    // EXTENDED is the bare 148-byte reply with no length field. EXTENDED2 adds two length bytes,
    // so replies of 64, 0 and 496 give bodies of 66, 2 and 498.
    struct {
        uint8_t command, created_type;
        uint16_t hlen, body_len;
    } cases[] = {
        {RELAY_COMMAND_EXTENDED, CELL_CREATED, TAP_ONIONSKIN_REPLY_LEN, 148},
        {RELAY_COMMAND_EXTENDED2, CELL_CREATED2, NMOX_REPLY_LEN, 66},
        {RELAY_COMMAND_EXTENDED2, CELL_CREATED2, 0, 2},
        {RELAY_COMMAND_EXTENDED2, CELL_CREATED2, 496, 498},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.command << "/" << c.hlen);
        extended_cell_t in;
        memset(&in, 0, sizeof(in));
        in.cell_type = c.command;
        in.created_cell = make_created(c.created_type, c.hlen);
        extend_body b;
        memset(b.payload, 0xEE, sizeof(b.payload));
        ASSERT_EQ(0, extended_cell_format(&b.command, &b.len, b.payload, &in));
        EXPECT_EQ(c.command, b.command);
        EXPECT_EQ(c.body_len, b.len);
        for (size_t i = b.len; i < RELAY_PAYLOAD_SIZE; ++i)
            ASSERT_EQ(0, b.payload[i]);
        extended_cell_t out;
        ASSERT_EQ(0, extended_cell_parse(&out, b.command, b.payload, b.len));
        EXPECT_EQ(c.command, out.cell_type);
        EXPECT_TRUE(same_created(in.created_cell, out.created_cell));
    }
}

TEST(OnionExtendedCell, Refusals)
{
    // One byte more than a relay payload, so the call with an oversized length still reads inside
    // this array.
    uint8_t body[RELAY_PAYLOAD_SIZE + 1];
    memset(body, 0, sizeof(body));
    extended_cell_t out;
    EXPECT_EQ(-1, extended_cell_parse(&out, RELAY_COMMAND_EXTENDED, body, 147));
    EXPECT_EQ(-1, extended_cell_parse(&out, RELAY_COMMAND_EXTENDED, body, 149));
    /* HLEN larger than the body, and above the limit. */
    body[1] = 10;
    // The two header bytes now read 00 0A, so a complete body needs 2 + 10 = 12 bytes: 11 is too
    // short and 12 is just enough.
    EXPECT_EQ(-1, extended_cell_parse(&out, RELAY_COMMAND_EXTENDED2, body, 11));
    EXPECT_EQ(0, extended_cell_parse(&out, RELAY_COMMAND_EXTENDED2, body, 12));
    body[0] = 0x01;
    body[1] = 0xF1; /* 497 */
    EXPECT_EQ(-1, extended_cell_parse(&out, RELAY_COMMAND_EXTENDED2, body, RELAY_PAYLOAD_SIZE));
    // At this size all 497 claimed bytes are present, so the refusal comes from the size limits
    // and not from a body that ends too early.
    EXPECT_EQ(-1, extended_cell_parse(&out, RELAY_COMMAND_EXTENDED2, body, sizeof(body)));
    EXPECT_EQ(-1, extended_cell_parse(&out, RELAY_COMMAND_EXTEND2, body, 100));

    // The relay command and the inner cell have to belong together: EXTENDED wraps CREATED, and
    // EXTENDED2 wraps CREATED2. A CREATED_FAST has no relay form, so it is refused although its
    // length of 40 is right.
    extended_cell_t mixed;
    memset(&mixed, 0, sizeof(mixed));
    mixed.cell_type = RELAY_COMMAND_EXTENDED;
    mixed.created_cell = make_created(CELL_CREATED2, 64);
    extend_body b;
    EXPECT_EQ(-1, extended_cell_format(&b.command, &b.len, b.payload, &mixed));
    mixed.cell_type = RELAY_COMMAND_EXTENDED2;
    mixed.created_cell = make_created(CELL_CREATED_FAST, 40);
    EXPECT_EQ(-1, extended_cell_format(&b.command, &b.len, b.payload, &mixed));
}

/* ---- Every prefix of a valid relay body is refused ---- */

TEST(OnionBodies, TruncationSweep)
{
    std::vector<extend_body> bodies;
    bodies.push_back(format_extend(
        make_extend(RELAY_COMMAND_EXTEND, make_create(CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP,
                                                      TAP_ONIONSKIN_CHALLENGE_LEN))));
    bodies.push_back(format_extend(
        make_extend(RELAY_COMMAND_EXTEND2,
                    make_create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN))));
    for (const extend_body &b : bodies) {
        extend_cell_t out;
        // The whole body has to parse first; otherwise the refusals of its prefixes would prove
        // nothing about truncation.
        ASSERT_EQ(0, extend_cell_parse(&out, b.command, b.payload, b.len));
        // Runs from the empty body to one byte short. EXTEND is caught by its fixed size, while in
        // EXTEND2 the cut can fall in the count, a specifier, the handshake header or the
        // handshake data.
        for (size_t n = 0; n < b.len; ++n) {
            /* A copy of exactly n bytes, so that the sanitizer sees any read past them. */
            bytes prefix(b.payload, b.payload + n);
            ASSERT_EQ(-1, extend_cell_parse(&out, b.command, prefix.data(), n))
                << (int)b.command << " cut at " << n;
        }
    }

    for (uint8_t command : {RELAY_COMMAND_EXTENDED, RELAY_COMMAND_EXTENDED2}) {
        extended_cell_t in;
        memset(&in, 0, sizeof(in));
        in.cell_type = command;
        // Each command gets the inner form it can carry, since the writer refuses the mixed pairs.
        in.created_cell = command == RELAY_COMMAND_EXTENDED
                              ? make_created(CELL_CREATED, TAP_ONIONSKIN_REPLY_LEN)
                              : make_created(CELL_CREATED2, NMOX_REPLY_LEN);
        extend_body b;
        ASSERT_EQ(0, extended_cell_format(&b.command, &b.len, b.payload, &in));
        extended_cell_t out;
        for (size_t n = 0; n < b.len; ++n) {
            bytes prefix(b.payload, b.payload + n);
            ASSERT_EQ(-1, extended_cell_parse(&out, command, prefix.data(), n))
                << (int)command << " cut at " << n;
        }
    }
}

} // namespace

/* ---- The handshakes by type ---- */

namespace
{

// Holds both ends of a handshake: keys is what the relay knows, and node is what a client knows
// about that same relay. The structs point at nmox_key and junk inside this object, so a fixture
// must not be copied, and it must outlive the calls that use it.
struct dispatch_fixture {
    server_onion_keys_t keys;
    curve25519_keypair_t nmox_key;
    curve25519_keypair_t junk;
    extend_info_t node;

    dispatch_fixture()
    {
        // Clearing comes first, as it would wipe anything set earlier. It also leaves the key map
        // pointer null before dimap_add_entry is handed its address.
        memset(&keys, 0, sizeof(keys));
        memset(&node, 0, sizeof(node));
        crypto_rand(reinterpret_cast<char *>(keys.my_identity), sizeof(keys.my_identity));
        // Client and relay must work with the same identity and the same public keys, or the two
        // sides would not be talking about one relay.
        memcpy(node.identity_digest, keys.my_identity, DIGEST_LEN);
        keys.onion_key = crypto_pk_new();
        // EXPECT is used because GoogleTest's fatal ASSERT cannot be used in a constructor.
        EXPECT_EQ(0, crypto_pk_generate_key(keys.onion_key));
        node.onion_key = crypto_pk_dup_key(keys.onion_key);
        EXPECT_EQ(0, curve25519_keypair_generate(&nmox_key, 0));
        EXPECT_EQ(0, curve25519_keypair_generate(&junk, 0));
        node.curve25519_onion_key = nmox_key.pubkey;
        // The map finds the key pair by its public key and stores a pointer to the member, not an
        // object of its own.
        dimap_add_entry(&keys.curve25519_key_map, nmox_key.pubkey.public_key, &nmox_key);
        keys.junk_keypair = &junk;
    }
    ~dispatch_fixture()
    {
        crypto_pk_free(keys.onion_key);
        crypto_pk_free(node.onion_key);
        // No free function is passed for the entries, because the one entry points at nmox_key,
        // which goes away with the fixture.
        dimap_free(keys.curve25519_key_map, nullptr);
    }
};

struct dispatch_case {
    int type;
    int request_len;
    int reply_len;
};
// The lengths are also the return values expected on success: onion_skin_create returns the
// request length and the server handshake returns the reply length.
constexpr dispatch_case dispatch_cases[] = {
    {ONION_HANDSHAKE_TYPE_TAP, TAP_ONIONSKIN_CHALLENGE_LEN, TAP_ONIONSKIN_REPLY_LEN},
    {ONION_HANDSHAKE_TYPE_FAST, CREATE_FAST_LEN, CREATED_FAST_LEN},
    {ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN, NMOX_REPLY_LEN},
};

} // namespace

TEST(OnionDispatch, EveryTypeAgreesOnKeysAndNonce)
{
    dispatch_fixture f;
    for (const auto &c : dispatch_cases) {
        // New random values are drawn in each run, so agreement does not rest on a single lucky
        // exchange.
        for (int run = 0; run < 4; ++run) {
            onion_handshake_state_t state;
            memset(&state, 0, sizeof(state));
            uint8_t request[CREATE_CELL_MAX_HANDSHAKE_LEN];
            // The request goes to the relay, while state stays with the client and is needed again
            // to finish. Its tag records the type, which the finishing call is checked against.
            ASSERT_EQ(c.request_len, onion_skin_create(c.type, &f.node, &state, request));
            EXPECT_EQ(c.type, state.tag);

            uint8_t reply[CREATED_CELL_MAX_REPLY_LEN];
            uint8_t server_keys[ONIONSKIN_KEYS_LEN], server_nonce[DIGEST_LEN];
            ASSERT_EQ(c.reply_len, onion_skin_server_handshake(
                                       c.type, request, (size_t)c.request_len, &f.keys, reply,
                                       server_keys, sizeof(server_keys), server_nonce));
            uint8_t client_keys[ONIONSKIN_KEYS_LEN], client_nonce[DIGEST_LEN];
            const char *msg = nullptr;
            ASSERT_EQ(0, onion_skin_client_handshake(c.type, &state, reply, (size_t)c.reply_len,
                                                     client_keys, sizeof(client_keys), client_nonce,
                                                     &msg))
                << (msg ? msg : "");
            // Each side derived these bytes on its own, so equality shows that both reached the
            // same secret. The nonce is compared separately because it is returned in its own
            // buffer.
            EXPECT_EQ(0, memcmp(server_keys, client_keys, sizeof(client_keys))) << c.type;
            EXPECT_EQ(0, memcmp(server_nonce, client_nonce, sizeof(client_nonce))) << c.type;
            onion_handshake_state_release(&state);
        }
    }
}

TEST(OnionDispatch, LengthsKeysAndTypesAreChecked)
{
    dispatch_fixture f;
    uint8_t request[CREATE_CELL_MAX_HANDSHAKE_LEN], reply[CREATED_CELL_MAX_REPLY_LEN];
    uint8_t keys[ONIONSKIN_KEYS_LEN], nonce[DIGEST_LEN];

    for (const auto &c : dispatch_cases) {
        onion_handshake_state_t state;
        memset(&state, 0, sizeof(state));
        ASSERT_EQ(c.request_len, onion_skin_create(c.type, &f.node, &state, request));
        /* A request of the wrong length never reaches the handshake. */
        EXPECT_EQ(-1, onion_skin_server_handshake(c.type, request, (size_t)c.request_len - 1,
                                                  &f.keys, reply, keys, sizeof(keys), nonce));
        ASSERT_EQ(c.reply_len,
                  onion_skin_server_handshake(c.type, request, (size_t)c.request_len, &f.keys,
                                              reply, keys, sizeof(keys), nonce));
        /* A reply one byte short. */
        const char *msg = nullptr;
        // The refusal must leave state usable, because the same state is passed in again below
        // and, for nmox, still has to complete.
        EXPECT_EQ(-1, onion_skin_client_handshake(c.type, &state, reply, (size_t)c.reply_len - 1,
                                                  keys, sizeof(keys), nonce, &msg));
        // TAP and nmox explain a bad length through msg, while the fast handshake fails without
        // text and leaves the pointer null. Callers therefore have to check msg before printing
        // it.
        switch (c.type) {
        case ONION_HANDSHAKE_TYPE_TAP:
            EXPECT_STREQ("TAP reply was not of the correct length.", msg);
            break;
        case ONION_HANDSHAKE_TYPE_FAST:
            EXPECT_EQ(nullptr, msg);
            break;
        default:
            EXPECT_STREQ("nmox reply was not of the correct length.", msg);
            break;
        }
        /* The state's own type only. */
        const int other = (c.type + 1) % 3;
        EXPECT_EQ(-1, onion_skin_client_handshake(other, &state, reply, (size_t)c.reply_len, keys,
                                                  sizeof(keys), nonce, nullptr));
        /* An nmox reply may carry more than it needs. */
        if (c.type == ONION_HANDSHAKE_TYPE_NMOX) {
            // A reader of CREATED passes on 148 bytes even for nmox, so extra bytes after the 64
            // that count have to be tolerated. Here 100 are given.
            EXPECT_EQ(0, onion_skin_client_handshake(c.type, &state, reply, 100, keys, sizeof(keys),
                                                     nonce, nullptr));
        }
        onion_handshake_state_release(&state);
        // Release also clears the pointer, so the state does not keep a stale one after its
        // contents are freed.
        EXPECT_EQ(nullptr, state.u.tap);
    }

    /* A node without the key a type needs, and unknown types. */
    onion_handshake_state_t state;
    memset(&state, 0, sizeof(state));
    // With all fields cleared, this node has neither a TAP key nor an nmox key, so a client cannot
    // start either handshake with it.
    extend_info_t bare;
    memset(&bare, 0, sizeof(bare));
    EXPECT_EQ(-1, onion_skin_create(ONION_HANDSHAKE_TYPE_TAP, &bare, &state, request));
    EXPECT_EQ(-1, onion_skin_create(ONION_HANDSHAKE_TYPE_NMOX, &bare, &state, request));
    EXPECT_EQ(-1, onion_skin_create(3, &f.node, &state, request));
    EXPECT_EQ(
        -1, onion_skin_server_handshake(3, request, 84, &f.keys, reply, keys, sizeof(keys), nonce));
    // The tag is set to match the unknown type, so the call cannot fail on a mismatch and has to
    // refuse type 3 for itself.
    state.tag = 3;
    EXPECT_EQ(
        -1, onion_skin_client_handshake(3, &state, reply, 64, keys, sizeof(keys), nonce, nullptr));
    /* A relay without a TAP key refuses TAP requests instead of failing hard. */
    server_onion_keys_t no_tap = f.keys;
    // Only the pointer in this shallow copy is cleared. The original in f.keys stays set, and the
    // fixture still frees it.
    no_tap.onion_key = nullptr;
    EXPECT_EQ(-1, onion_skin_server_handshake(ONION_HANDSHAKE_TYPE_TAP, request,
                                              TAP_ONIONSKIN_CHALLENGE_LEN, &no_tap, reply, keys,
                                              sizeof(keys), nonce));
}
