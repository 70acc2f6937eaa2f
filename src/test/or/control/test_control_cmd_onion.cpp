/* The onion-service commands on an authenticated control connection of the connection array;
 * replies are compared byte for byte. */
#include "or/control/control_cmd_onion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice.h"
#include "support/control_conn.h"
#include "support/log_capture.h"
#include "support/rend_writer.h"

namespace
{

// Sends whole command lines through feed() and compares what comes back. Services live in a
// process-wide list, while each connection also remembers the ids it created; the tests check that
// the two agree as services are added, deleted, detached or lose their connection.
class ControlCmdOnion : public ControlConnTest
{
  protected:
    void SetUp() override
    {
        ControlConnTest::SetUp();
        authenticate();
    }
    void TearDown() override
    {
        ControlConnTest::TearDown();
        // Detached services outlive the connection that made them, so they are freed separately,
        // after the base class has finished with its connection.
        rend_service_free_all();
    }
    /* The value of "250-NAME=" in reply, or "" when absent. */
    static std::string field(const std::string &reply, const std::string &name)
    {
        // Including "250-" and "=" in the tag keeps a name from matching inside some other value.
        const std::string tag = "250-" + name + "=";
        const size_t at = reply.find(tag);
        if (at == std::string::npos)
            return "";
        const size_t end = reply.find("\r\n", at);
        // For "250-ServiceID=abc" the tag is 14 characters long and the line end is at 17, so 17 -
        // 0 - 14 = 3 characters are returned.
        return reply.substr(at + tag.size(), end - at - tag.size());
    }
    /* ADD_ONION with args; the new service id, or "" (the reply in *reply). */
    std::string add(const std::string &args, std::string *reply = nullptr)
    {
        const std::string r = feed("ADD_ONION " + args + "\r\n");
        if (reply)
            *reply = r;
        // A refusal has no ServiceID line, so the result is empty and tests can check for success
        // with empty().
        return field(r, "ServiceID");
    }
};

// Returns the bare base64 text of a new private key; the caller puts the type and colon in front.
// Failures are reported with EXPECT, since a fatal assertion cannot be used in a function that
// returns a value.
std::string key_blob(int bits)
{
    crypto_pk_t *pk = crypto_pk_new();
    EXPECT_EQ(0, crypto_pk_generate_key_with_bits(pk, bits));
    char *b64 = nullptr;
    EXPECT_EQ(0, crypto_pk_base64_encode(pk, &b64));
    std::string out = b64 ? b64 : "";
    mox_free(b64);
    crypto_pk_free(pk);
    return out;
}

TEST_F(ControlCmdOnion, AddNewKeyThenSameKeyCollidesAndComesBackAfterDelete)
{
    std::string reply;
    const std::string id = add("NEW:BEST Port=80", &reply);
    ASSERT_TRUE(rend_valid_service_id(id.c_str())) << reply;
    const std::string key = field(reply, "PrivateKey");
    // NEW:BEST leaves the choice of key type to the service, and the prefix shows that it chose
    // RSA1024. The field is already in the form ADD_ONION takes, so it is passed back unchanged
    // below.
    ASSERT_EQ(0u, key.find("RSA1024:")) << reply;
    EXPECT_EQ("250-ServiceID=" + id + "\r\n250-PrivateKey=" + key + "\r\n250 OK\r\n", reply);
    EXPECT_EQ(1, num_rend_services());
    EXPECT_EQ("250-onions/current=" + id + "\r\n250 OK\r\n", feed("GETINFO onions/current\r\n"));

    EXPECT_EQ("550 Onion address collision\r\n", feed("ADD_ONION " + key + " Port=81\r\n"));
    EXPECT_EQ("250 OK\r\n", feed("DEL_ONION " + id + "\r\n"));
    EXPECT_EQ("552 Unknown Onion Service id\r\n", feed("DEL_ONION " + id + "\r\n"));
    EXPECT_EQ(0, num_rend_services());

    // The id follows from the key, so the same key brings back the same address. No PrivateKey
    // line is sent this time, because the controller supplied the key itself.
    EXPECT_EQ("250-ServiceID=" + id + "\r\n250 OK\r\n",
              feed("ADD_ONION " + key + " Port=80,127.0.0.1:8080 MaxStreams=4\r\n"));
    const rend_service_t *s = rend_service_get_by_service_id(id.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(4, s->max_streams_per_circuit);
}

TEST_F(ControlCmdOnion, AddRefusals)
{
    // A well-formed key of the wrong size: it decodes under the RSA1024 label and is refused only
    // by the size check, unlike the row before it, which fails to decode.
    const std::string key2048 = "RSA1024:" + key_blob(2048);
    // The rows also fix the order of the checks, as a bad key is reported only once the other
    // arguments are accepted. 65536 is one above the largest MaxStreams that fits in 16 bits.
    struct {
        std::string args;
        std::string reply;
    } cases[] = {
        {"NEW:BEST", "512 Missing argument to ADD_ONION\r\n"},
        {"garbage MaxStreams=1", "512 Missing 'Port' argument\r\n"}, /* ports before the key */
        {"NEW:BEST Port=0", "512 Invalid VIRTPORT/TARGET\r\n"},
        {"NEW:BEST Port=80,unix:/tmp/x", "512 Invalid VIRTPORT/TARGET\r\n"},
        {"NEW:BEST Port=80 MaxStreams=65536", "512 Invalid MaxStreams\r\n"},
        {"NEW:BEST Port=80 Flags=", "512 Invalid 'Flags' argument\r\n"},
        {"NEW:BEST Port=80 Flags=,,", "512 Invalid 'Flags' argument\r\n"},
        {"NEW:BEST Port=80 Flags=Detach,Bogus", "512 Invalid 'Flags' argument: \"Bogus\"\r\n"},
        {"NEW:BEST Port=80 Other=1", "513 Invalid argument\r\n"},
        {"garbage Port=80", "512 Invalid key type/blob\r\n"},
        {"NEW:BEST:x Port=80", "512 Invalid key type/blob\r\n"},
        {"NEW:ED25519 Port=80", "513 Invalid key type\r\n"},
        {"DSA:abcd Port=80", "513 Invalid key type\r\n"},
        {"RSA1024:bm90IGEga2V5 Port=80", "512 Failed to decode RSA key\r\n"},
        {key2048 + " Port=80", "512 Invalid RSA key size\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.reply, feed("ADD_ONION " + c.args + "\r\n")) << c.args;
    // No refused command may leave a service behind. An empty list is answered with an error and
    // not with an empty value.
    EXPECT_EQ(0, num_rend_services());
    EXPECT_EQ("551 No onion services of the specified type.\r\n",
              feed("GETINFO onions/current\r\n"));
}

// Flag names match without regard to case, as the second one shows. With DiscardPK the reply has
// no PrivateKey line, so the controller cannot recreate this service later.
TEST_F(ControlCmdOnion, FlagsDiscardPKAndMaxStreamsCloseCircuit)
{
    std::string reply;
    const std::string id =
        add("NEW:RSA1024 Port=80 Flags=DiscardPK,maxstreamsclosecircuit", &reply);
    ASSERT_FALSE(id.empty()) << reply;
    EXPECT_EQ("250-ServiceID=" + id + "\r\n250 OK\r\n", reply);
    EXPECT_EQ(1, rend_service_get_by_service_id(id.c_str())->max_streams_close_circuit);
}

/* The key never reaches the log, not even at debug level. */
TEST_F(ControlCmdOnion, KeyIsNotLogged)
{
    // The capture opens before the key exists, so the lines logged while it is generated are
    // searched too.
    log_capture logs;
    std::string reply;
    ASSERT_FALSE(add("NEW:BEST Port=80", &reply).empty());
    const std::string blob = field(reply, "PrivateKey").substr(strlen("RSA1024:"));
    // Makes sure that the 40 characters searched for are a real piece of the key. Searching for a
    // part also catches a log line that holds the key cut short.
    ASSERT_GT(blob.size(), 100u);
    for (const auto &l : logs.lines())
        EXPECT_EQ(std::string::npos, l.msg.find(blob.substr(0, 40))) << l.msg;
}

TEST_F(ControlCmdOnion, OwnershipAndDetach)
{
    const std::string owned = add("NEW:BEST Port=80");
    const std::string detached = add("NEW:BEST Port=81 Flags=Detach");
    ASSERT_FALSE(owned.empty());
    ASSERT_FALSE(detached.empty());
    // Each service is listed in one place only: the owned one under current, the detached one
    // under detached.
    EXPECT_EQ("250-onions/current=" + owned + "\r\n250 OK\r\n", feed("GETINFO onions/current\r\n"));
    EXPECT_EQ("250-onions/detached=" + detached + "\r\n250 OK\r\n",
              feed("GETINFO onions/detached\r\n"));

    /* The owning connection closes: its service goes, the detached one stays. */
    connection_control_closed(conn_);
    EXPECT_EQ(nullptr, rend_service_get_by_service_id(owned.c_str()));
    EXPECT_NE(nullptr, rend_service_get_by_service_id(detached.c_str()));

    // A second connection starts with no services of its own. It cannot name the one that went
    // with the first connection, but it may delete the detached one, which belongs to no
    // connection.
    new_conn();
    authenticate();
    EXPECT_EQ("551 No onion services of the specified type.\r\n",
              feed("GETINFO onions/current\r\n"));
    EXPECT_EQ("552 Unknown Onion Service id\r\n", feed("DEL_ONION " + owned + "\r\n"));
    EXPECT_EQ("250 OK\r\n", feed("DEL_ONION " + detached + "\r\n"));
    EXPECT_EQ(0, num_rend_services());
    EXPECT_EQ("551 No onion services of the specified type.\r\n",
              feed("GETINFO onions/detached\r\n"));
}

TEST_F(ControlCmdOnion, DelRefusals)
{
    EXPECT_EQ("512 Malformed Onion Service id\r\n", feed("DEL_ONION abc\r\n"));
    EXPECT_EQ("552 Unknown Onion Service id\r\n", feed("DEL_ONION aaaaaaaaaaaaaaaa\r\n"));
    // Neither id exists, yet the reply is about the number of arguments, so that check comes
    // before the lookup.
    EXPECT_EQ("512 Too many arguments to DEL_ONION\r\n",
              feed("DEL_ONION aaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbb\r\n"));
    EXPECT_EQ("512 Missing argument to DEL_ONION\r\n", feed("DEL_ONION\r\n"));
}

/* A service that went away behind the controller's back is no success to report. */
TEST_F(ControlCmdOnion, DelOfAVanishedServiceFails)
{
    const std::string id = add("NEW:BEST Port=80");
    ASSERT_FALSE(id.empty());
    // Removes the service directly, so the connection still has the id in its list and DEL_ONION
    // gets past the unknown-id check.
    ASSERT_EQ(0, rend_service_del_ephemeral(id.c_str()));
    log_capture logs;
    EXPECT_EQ("551 Failed to remove Onion Service\r\n", feed("DEL_ONION " + id + "\r\n"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Failed to remove Onion Service"));
    // The failed attempt has dropped the id from the connection's list all the same, so a repeat
    // finds nothing to delete.
    EXPECT_EQ("552 Unknown Onion Service id\r\n", feed("DEL_ONION " + id + "\r\n"));
}

TEST_F(ControlCmdOnion, HsfetchArguments)
{
    // A descriptor id has 32 characters after "v2-", so "v2-abc" is refused as unrecognized. A
    // descriptor id also needs SERVER=, whereas a plain service id of 16 characters does without
    // it.
    const std::string desc_id(32, 'a');
    struct {
        std::string args;
        std::string reply;
    } cases[] = {
        {"", "512 Missing argument to HSFETCH\r\n"},
        {"nothing", "513 Unrecognized \"nothing\"\r\n"},
        {"v2-abc", "513 Unrecognized \"v2-abc\"\r\n"},
        {"v2-" + desc_id, "512 SERVER= option is required\r\n"},
        {"aaaaaaaaaaaaaaaa extra", "513 Unexpected argument \"extra\"\r\n"},
        {"aaaaaaaaaaaaaaaa SERVER=" + std::string(40, 'A'),
         "552 Server \"" + std::string(40, 'A') + "\" not found\r\n"},
        {"aaaaaaaaaaaaaaaa", "250 OK\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.reply, feed("HSFETCH " + c.args + "\r\n")) << c.args;
}

TEST_F(ControlCmdOnion, HspostArgumentsAndDescriptor)
{
    const std::string unknown(40, 'B');
    // The leading "+" announces a body that ends at a line with a single dot. The unknown server
    // is reported even though "x" is no descriptor, so the arguments are checked first.
    EXPECT_EQ("552 Server \"" + unknown + "\" not found\r\n",
              feed("+HSPOST SERVER=" + unknown + "\r\nx\r\n.\r\n"));
    EXPECT_EQ("554 Invalid descriptor\r\n", feed("+HSPOST\r\nrendezvous-service-descriptor "
                                                 "x\r\n.\r\n"));
    rend_test_desc d;
    d.permanent_key = rend_test_key_e3();
    std::string text = rend_test_descriptor(d);
    /* The first line is no argument line: it is the descriptor's. */
    std::string body;
    size_t pos = 0;
    // Turns each "\n" of the descriptor into the "\r\n" that the control connection expects. The
    // text must end with a newline, or find() would return npos and pos would wrap round to 0.
    // Dots are not doubled, so no line of the descriptor may begin with one.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        body += text.substr(pos, nl - pos) + "\r\n";
        pos = nl + 1;
    }
    EXPECT_EQ("250 OK\r\n", feed("+HSPOST\r\n" + body + ".\r\n"));
}

} // namespace
