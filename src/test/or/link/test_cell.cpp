/*
 * Checks how cells are laid out on the wire and how variable-length cells are created, copied and
 * freed. A fixed cell is packed into a buffer, compared byte by byte with the expected form, then
 * unpacked from that same buffer and compared with the source. Variable-length cells are tested
 * through their header bytes and through the lifetime of a copy. The tests share no state, and
 * each frees the cells it allocates.
 */
#include "or/link/cell.h"
#include "or/link/cell_st.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

/* Each width: the circuit id's bytes, where the command and the payload start, the size. */
TEST(CellPack, WireFormsOfBothWidths)
{
    struct {
        int wide;
        circid_t id;
        const char *id_bytes;
        size_t id_len;
        size_t total;
    } cases[] = {
        {1, 0x01020304u, "\x01\x02\x03\x04", 4, 514},
        {0, 0x0102u, "\x01\x02", 2, 512},
        /* Above 65535 with 2-byte ids: the low 16 bits. */
        {0, 0x00abcdefu, "\xcd\xef", 2, 512},
    };
    for (const auto &c : cases) {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.circ_id = c.id;
        cell.command = CELL_RELAY;
        // Since 7 is odd, the values repeat only after 256 bytes and neighbours always differ, so
        // a payload shifted by one byte fails the comparison.
        for (int i = 0; i < CELL_PAYLOAD_SIZE; ++i)
            cell.payload[i] = (uint8_t)(i * 7 + 1);

        packed_cell_t p;
        cell_pack(&p, &cell, c.wide);
        EXPECT_EQ(c.total, get_cell_network_size(c.wide));
        EXPECT_EQ(0, memcmp(p.body, c.id_bytes, c.id_len)) << c.wide;
        EXPECT_EQ(CELL_RELAY, (uint8_t)p.body[c.id_len]);
        EXPECT_EQ(0, memcmp(p.body + c.id_len + 1, cell.payload, CELL_PAYLOAD_SIZE));
        EXPECT_EQ(c.total, c.id_len + 1 + CELL_PAYLOAD_SIZE);

        cell_t back;
        cell_unpack(&back, p.body, c.wide);
        // Narrow packing loses the high half for good: 0x00abcdef comes back as 0xcdef.
        EXPECT_EQ(c.wide ? c.id : (c.id & 0xffff), back.circ_id);
        EXPECT_EQ(cell.command, back.command);
        EXPECT_EQ(0, memcmp(back.payload, cell.payload, CELL_PAYLOAD_SIZE));
    }
}

TEST(CellPack, VarCellHeader)
{
    var_cell_t *cell = var_cell_new(300);
    cell->command = CELL_CERTS;
    cell->circ_id = 0x11223344u;
    char hdr[VAR_CELL_MAX_HEADER_SIZE];
    ASSERT_EQ(7, var_cell_pack_header(cell, hdr, 1));
    // After the id come the command, 0x81 (129), and the payload length in network order: 300 is
    // 0x012c, so 01 then 2c.
    EXPECT_EQ(0, memcmp(hdr, "\x11\x22\x33\x44\x81\x01\x2c", 7));
    ASSERT_EQ(5, var_cell_pack_header(cell, hdr, 0));
    EXPECT_EQ(0, memcmp(hdr, "\x33\x44\x81\x01\x2c", 5));
    EXPECT_EQ(7u, get_var_cell_header_size(1));
    EXPECT_EQ(5u, get_var_cell_header_size(0));
    var_cell_free(cell);
}

TEST(VarCell, NewCopyAndFree)
{
    for (uint16_t len : {0, 1, 509, 65535}) {
        var_cell_t *cell = var_cell_new(len);
        EXPECT_EQ(len, cell->payload_len);
        EXPECT_EQ(0, cell->command);
        EXPECT_EQ(0u, cell->circ_id);
        for (size_t i = 0; i < len; ++i)
            ASSERT_EQ(0, cell->payload[i]) << len << " " << i;
        // Filled only after the zero check above, so that a copy with a merely zeroed payload
        // would fail the comparison below.
        if (len)
            memset(cell->payload, 0x5a, len);
        cell->command = CELL_VPADDING;
        cell->circ_id = 9;
        var_cell_t *copy = var_cell_copy(cell);
        ASSERT_NE(cell, copy);
        EXPECT_EQ(len, copy->payload_len);
        EXPECT_EQ(CELL_VPADDING, copy->command);
        EXPECT_EQ(9u, copy->circ_id);
        EXPECT_EQ(0, memcmp(copy->payload, cell->payload, len));
        var_cell_free(cell);
        // Freeing through this form also clears the caller's pointer; the copy is still to be
        // freed on its own.
        EXPECT_EQ(nullptr, cell);
        var_cell_free(copy);
    }
    EXPECT_EQ(nullptr, var_cell_copy(nullptr));
    var_cell_free_(nullptr);
}

TEST(CellNames, EveryCommand)
{
    struct {
        int command;
        const char *name;
    } cases[] = {
        {0, "padding"},        {1, "create"},         {2, "created"},
        {3, "relay"},          {4, "destroy"},        {5, "create_fast"},
        {6, "created_fast"},   {7, "versions"},       {8, "netinfo"},
        {9, "relay_early"},    {10, "create2"},       {11, "created2"},
        {128, "vpadding"},     {129, "certs"},        {130, "auth_challenge"},
        {131, "authenticate"}, {132, "authorize"},    {12, "unrecognized"},
        {127, "unrecognized"}, {133, "unrecognized"}, {200, "unrecognized"},
        {255, "unrecognized"},
    };
    // The int command is what gets printed on failure; a uint8_t would be streamed as a character.
    for (const auto &c : cases)
        EXPECT_STREQ(c.name, cell_command_to_string((uint8_t)c.command)) << c.command;
}

} // namespace
