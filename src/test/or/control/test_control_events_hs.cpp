/* Onion-service descriptor events: the HS_DESC lines and the HS_DESC_CONTENT block. */
#include "or/control/control_events_hs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/control/control_events.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcommon.h"
#include "support/event_listener.h"
#include "support/log_capture.h"

namespace
{

using rend_data_ptr = std::unique_ptr<rend_data_t, c_deleter<rend_data_free_>>;

constexpr char SID[] = "abcdefghijklmnop";

// The digest must hold at least DIGEST_LEN bytes, since that many are read whatever its size.
// Base32 carries five bits a character, so 20 bytes fill exactly 32 characters with no padding;
// the array adds one for the closing NUL.
std::string b32(const std::string &digest)
{
    char out[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(out, sizeof(out), digest.data(), DIGEST_LEN);
    return out;
}

// Gives a dollar sign and two hexadecimal digits for each byte: the fixture's dir, twenty bytes of
// 0x42, becomes $ followed by 42 twenty times.
std::string hex_name(const std::string &digest)
{
    char out[HEX_DIGEST_LEN + 1];
    base16_encode(out, sizeof(out), digest.data(), DIGEST_LEN);
    return std::string("$") + out;
}

// Each test picks the event kinds with listen(), fires events and compares events() with the
// complete text expected. The expectations name only the newest line, so they rely on events()
// also emptying what it returns.
class HsDescEventsTest : public ControlEventTest
{
  protected:
    /* A directory the node list does not know: named by its hexadecimal identity. */
    const std::string dir = std::string(DIGEST_LEN, '\x42');
    // Members are initialised in the order of their declaration, so this line has to stay below
    // dir.
    const std::string dir_name = hex_name(dir);
    const std::string other_dir = std::string(DIGEST_LEN, '\x43');
};

TEST_F(HsDescEventsTest, AuthorizationWords)
{
    EXPECT_STREQ("NO_AUTH", rend_auth_type_to_string(REND_NO_AUTH));
    EXPECT_STREQ("BASIC_AUTH", rend_auth_type_to_string(REND_BASIC_AUTH));
    EXPECT_STREQ("STEALTH_AUTH", rend_auth_type_to_string(REND_STEALTH_AUTH));
    EXPECT_STREQ("UNKNOWN", rend_auth_type_to_string(static_cast<rend_auth_type_t>(7)));
}

TEST_F(HsDescEventsTest, ServiceSideLines)
{
    listen(event_bit(EVENT_HS_DESC));
    const std::string desc_id(REND_DESC_ID_V2_LEN_BASE32, 'q');
    control_event_hs_descriptor_created(SID, desc_id.c_str(), 1);
    // The two UNKNOWN words stand where the fetch tests show the authorization type and the
    // directory. The last argument, 1, comes out as REPLICA=1.
    EXPECT_EQ("650 HS_DESC CREATED abcdefghijklmnop UNKNOWN UNKNOWN " + desc_id + " REPLICA=1\r\n",
              events());
    control_event_hs_descriptor_upload(SID, dir.data(), desc_id.c_str());
    EXPECT_EQ("650 HS_DESC UPLOAD abcdefghijklmnop UNKNOWN " + dir_name + " " + desc_id + "\r\n",
              events());
    control_event_hs_descriptor_upload_unknown(SID);
    EXPECT_EQ("650 HS_DESC UPLOAD abcdefghijklmnop UNKNOWN UNKNOWN UNKNOWN\r\n", events());
    control_event_hs_descriptor_uploaded(dir.data(), SID);
    EXPECT_EQ("650 HS_DESC UPLOADED abcdefghijklmnop UNKNOWN " + dir_name + "\r\n", events());
    /* Without an onion address the place says UNKNOWN. */
    control_event_hs_descriptor_uploaded(dir.data(), nullptr);
    EXPECT_EQ("650 HS_DESC UPLOADED UNKNOWN UNKNOWN " + dir_name + "\r\n", events());
    control_event_hs_descriptor_upload_failed(dir.data(), SID, "UPLOAD_REJECTED");
    EXPECT_EQ("650 HS_DESC UPLOAD_FAILED abcdefghijklmnop UNKNOWN " + dir_name +
                  " REASON=UPLOAD_REJECTED\r\n",
              events());
}

TEST_F(HsDescEventsTest, FetchByAddressNamesTheReplicaAskedOfThatDirectory)
{
    listen(event_bit(EVENT_HS_DESC));
    rend_data_ptr q(rend_data_client_create(SID, nullptr, nullptr, REND_BASIC_AUTH));
    ASSERT_TRUE(q);
    // The ids are raw digests that may hold zero bytes, so the length is given. Reading them from
    // the query lets the expected lines follow whatever it computed.
    const std::string replica0 = b32(std::string(q->descriptor_id[0], DIGEST_LEN));
    const std::string replica1 = b32(std::string(q->descriptor_id[1], DIGEST_LEN));
    // Fired before dir is put on the query's list, so a REQUESTED event must take its id from the
    // argument alone.
    control_event_hs_descriptor_requested(q.get(), dir.data(), replica1.c_str());
    EXPECT_EQ("650 HS_DESC REQUESTED abcdefghijklmnop BASIC_AUTH " + dir_name + " " + replica1 +
                  "\r\n",
              events());
    // From here dir counts as a directory the query has asked, which a FAILED event needs before
    // it names an id in this kind of query. other_dir stays off the list for the check further
    // down.
    smartlist_add(q->hsdirs_fp, mox_memdup(dir.data(), DIGEST_LEN));
    struct {
        const char *asked; /* what the connection asked that directory for */
        std::string id_part;
    } cases[] = {
        {replica1.c_str(), " " + replica1},
        {replica0.c_str(), " " + replica0},
        /* Without the connection's word, the first replica stands in. */
        {nullptr, " " + replica0},
    };
    // The second replica goes first, so code that answered with the first one regardless would
    // fail at the first row.
    for (const auto &k : cases) {
        control_event_hs_descriptor_failed(q.get(), dir.data(), "NOT_FOUND", k.asked);
        EXPECT_EQ("650 HS_DESC FAILED abcdefghijklmnop BASIC_AUTH " + dir_name + k.id_part +
                      " REASON=NOT_FOUND\r\n",
                  events());
    }
    /* A directory the query never asked gets no descriptor id. */
    control_event_hs_descriptor_failed(q.get(), other_dir.data(), nullptr, replica1.c_str());
    // The id is missing although replica1 was passed, and the null reason leaves out the REASON
    // word altogether.
    EXPECT_EQ("650 HS_DESC FAILED abcdefghijklmnop BASIC_AUTH " + hex_name(other_dir) + "\r\n",
              events());
    control_event_hs_descriptor_received(SID, q.get(), dir.data(), replica1.c_str());
    EXPECT_EQ("650 HS_DESC RECEIVED abcdefghijklmnop BASIC_AUTH " + dir_name + " " + replica1 +
                  "\r\n",
              events());
}

TEST_F(HsDescEventsTest, FetchByDescriptorIdNamesThatId)
{
    listen(event_bit(EVENT_HS_DESC));
    const std::string want(DIGEST_LEN, '\x07');
    rend_data_ptr q(rend_data_client_create(nullptr, want.data(), nullptr, REND_NO_AUTH));
    ASSERT_TRUE(q);
    control_event_hs_descriptor_failed(q.get(), dir.data(), "QUERY_REJECTED", nullptr);
    // No asked id was passed and no directory was listed, yet the id appears: a query made by
    // descriptor id can report that id without either.
    EXPECT_EQ("650 HS_DESC FAILED UNKNOWN NO_AUTH " + dir_name + " " + b32(want) +
                  " REASON=QUERY_REJECTED\r\n",
              events());
    control_event_hs_descriptor_received(SID, q.get(), dir.data(), nullptr);
    EXPECT_EQ("650 HS_DESC RECEIVED abcdefghijklmnop NO_AUTH " + dir_name + " " + b32(want) +
                  "\r\n",
              events());
    /* The failed fetch's content event: the query knows no onion address either. */
    listen(event_bit(EVENT_HS_DESC_CONTENT));
    control_event_hs_descriptor_content(q->onion_address, b32(want).c_str(), dir.data(), nullptr);
    EXPECT_EQ("650+HS_DESC_CONTENT UNKNOWN " + b32(want) + " " + dir_name + "\r\n\r\n.\r\n650 OK\r\n",
              events());
}

TEST_F(HsDescEventsTest, ContentIsADataBlockAndEachEventIsSelectedAlone)
{
    listen(event_bit(EVENT_HS_DESC_CONTENT));
    const std::string desc_id(REND_DESC_ID_V2_LEN_BASE32, 'z');
    control_event_hs_descriptor_content(SID, desc_id.c_str(), dir.data(), "line one\n.dot\n");
    // Line feeds become CRLF, and a line that begins with a dot gets a second one, so .dot is sent
    // as ..dot and text cannot be mistaken for the lone dot that ends the block.
    EXPECT_EQ("650+HS_DESC_CONTENT abcdefghijklmnop " + desc_id + " " + dir_name +
                  "\r\nline one\r\n..dot\r\n.\r\n650 OK\r\n",
              events());
    control_event_hs_descriptor_content(SID, desc_id.c_str(), dir.data(), nullptr);
    EXPECT_EQ("650+HS_DESC_CONTENT abcdefghijklmnop " + desc_id + " " + dir_name +
                  "\r\n\r\n.\r\n650 OK\r\n",
              events());
    /* HS_DESC is not wanted here... */
    control_event_hs_descriptor_created(SID, desc_id.c_str(), 0);
    EXPECT_EQ("", events());
    /* ...and HS_DESC_CONTENT not here. */
    listen(event_bit(EVENT_HS_DESC));
    control_event_hs_descriptor_content(SID, desc_id.c_str(), dir.data(), "x\n");
    EXPECT_EQ("", events());
}

TEST_F(HsDescEventsTest, MissingArgumentsAreBugsAndSendNothing)
{
    // Both kinds are selected, so an empty result must come from the refused arguments and not
    // from an event nobody wanted.
    listen(event_bit(EVENT_HS_DESC) | event_bit(EVENT_HS_DESC_CONTENT));
    log_capture logs;
    control_event_hs_descriptor_requested(nullptr, dir.data(), "x");
    control_event_hs_descriptor_created(nullptr, "x", 0);
    control_event_hs_descriptor_upload(SID, nullptr, "x");
    control_event_hs_descriptor_received(SID, nullptr, dir.data(), nullptr);
    control_event_hs_descriptor_failed(nullptr, dir.data(), nullptr, nullptr);
    control_event_hs_descriptor_uploaded(nullptr, SID);
    control_event_hs_descriptor_upload_failed(nullptr, SID, nullptr);
    control_event_hs_descriptor_content(SID, nullptr, dir.data(), "");
    EXPECT_EQ("", events());
    // Each of the eight calls lacks something its event cannot do without, and one warning for
    // each is expected. A null reason or asked id in the fetch events is not the cause, since
    // other tests pass those and still get a line.
    EXPECT_EQ(8, logs.count_at(LOG_WARN));
}

} // namespace
