/*
 * Checks three things: the signature blocks that close directory documents, the search for the
 * span of text a signature covers, and the dump of text that cannot be parsed. The signature tests
 * make a real block through block_over, alter the block or the digest, and pass both to
 * check_block, which tokenizes the text before checking it. Both helpers use one shared RSA key,
 * so they work only inside the Signatures suite, whose setup creates it. The span and dump tests
 * need no key; the dump test sets the approximate clock by hand and installs its own options.
 */
#define SIGCOMMON_PRIVATE
#include "or/nodelist/sigcommon.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/nodelist/parsecommon.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Null until the suite setup has run. The fixture owns it; helpers and tests borrow it and must
// not free it.
crypto_pk_t *key = nullptr;

class Signatures : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The library must be ready before a key is generated. The key is made once for the suite
        // because RSA key generation is slow.
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        key = crypto_pk_new();
        ASSERT_EQ(0, crypto_pk_generate_key(key));
    }
    static void TearDownTestSuite() { crypto_pk_free(key); }
};

// The rule requires an object, so a "sig" line without a block fails in the tokenizer and never
// reaches the signature check.
const token_rule_t sig_table[] = {
    T0N("sig", K_DIRECTORY_SIGNATURE, NO_ARGS, NEED_OBJ),
    END_OF_TABLE,
};

/* Tokenizes "sig" and the block; checks it against digest. */
int check_block(const std::string &block, const char *digest, int flags = 0)
{
    memarea_t *area = memarea_new();
    smartlist_t *toks = smartlist_new();
    const std::string text = "sig\n" + block;
    // Stays -2 when the text does not tokenize, which differs from the -1 of a refused signature.
    // A test that expects -1 therefore also shows that the block was well formed.
    int r = -2;
    if (tokenize_string(area, text.c_str(), nullptr, toks, sig_table, 0) == 0)
        r = check_signature_token(digest, smartlist_get_as<directory_token_t>(toks, 0), key, flags,
                                  "test document");
    // The tokens were made with the area, so the list is cleared while the area still exists.
    token_list_clear(toks);
    smartlist_free(toks);
    memarea_drop_all(area);
    return r;
}

/* A block over arbitrary signed bytes, the way a forger would make one. */
std::string block_over(const std::string &signed_bytes)
{
    // The bytes are signed as given, with no length check here, so a test can sign more or fewer
    // than DIGEST_LEN. A null result becomes an empty string, as std::string cannot be built from
    // a null pointer.
    char *b = router_get_dirobj_signature(signed_bytes.data(), signed_bytes.size(), key);
    std::string out = b ? b : "";
    mox_free(b);
    return out;
}

TEST_F(Signatures, BlockFormAndCheck)
{
    char digest[DIGEST_LEN];
    crypto_rand(digest, sizeof(digest));
    const std::string block = block_over(std::string(digest, DIGEST_LEN));
    ASSERT_EQ(0u, block.find("-----BEGIN SIGNATURE-----\n"));
    EXPECT_EQ(block.size() - strlen("-----END SIGNATURE-----\n"),
              block.rfind("-----END SIGNATURE-----\n"));
    /* 128 bytes of signature: two full lines of 64 characters and one of 44. */
    EXPECT_EQ(26 + 65 + 65 + 45 + 24, (int)block.size());
    EXPECT_EQ(0, check_block(block, digest));

    char other[DIGEST_LEN];
    memcpy(other, digest, DIGEST_LEN);
    // One flipped bit in the expected digest leaves the block valid, so the refusal has to come
    // from the comparison.
    other[5] ^= 1;
    log_capture logs;
    EXPECT_EQ(-1, check_block(block, other));
    EXPECT_EQ(
        1, logs.count(LOG_WARN, LD_DIR, "Error reading test document: signature does not match."));
}

/* A signature over the digest followed by more bytes must not pass for the digest. */
TEST_F(Signatures, RecoveredValueMustBeExactlyTheDigest)
{
    char digest[DIGEST_LEN];
    crypto_rand(digest, sizeof(digest));
    // Eight bytes follow the right digest here; comparing only the first DIGEST_LEN bytes would
    // wrongly accept this block.
    const std::string longer = block_over(std::string(digest, DIGEST_LEN) + "trailing");
    const std::string shorter = block_over(std::string(digest, 10));
    log_capture logs;
    EXPECT_EQ(-1, check_block(longer, digest));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "signature does not match"));
    // Ten recovered bytes are too few for a digest and are logged as an invalid signature, not as
    // a mismatch. The different texts let both checks share one log capture.
    EXPECT_EQ(-1, check_block(shorter, digest));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Error reading test document: invalid signature."));
}

TEST_F(Signatures, ObjectTypeMatters)
{
    char digest[DIGEST_LEN];
    crypto_rand(digest, sizeof(digest));
    std::string block = block_over(std::string(digest, DIGEST_LEN));
    // Renames the BEGIN and END lines alike. Both names have nine characters, and the new one does
    // not contain the old, so the loop ends.
    for (size_t pos; (pos = block.find("SIGNATURE")) != std::string::npos;)
        block.replace(pos, 9, "CROSS SIG");
    log_capture logs;
    EXPECT_EQ(-1, check_block(block, digest));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Bad object type on test document signature"));
    EXPECT_EQ(0, check_block(block, digest, CST_NO_CHECK_OBJTYPE));
}

TEST_F(Signatures, AppendNeedsRoom)
{
    char digest[DIGEST_LEN] = {0};
    // Big enough: 5 bytes of body, 225 of block and the final NUL take 231 of the 300. The 31
    // compared below are the body and the 26 of the BEGIN line.
    char buf[300] = "body\n";
    EXPECT_EQ(0, router_append_dirobj_signature(buf, sizeof(buf), digest, DIGEST_LEN, key));
    EXPECT_EQ(0, strncmp(buf, "body\n-----BEGIN SIGNATURE-----\n", 31));
    char small[100] = "body\n";
    log_capture logs;
    EXPECT_EQ(-1, router_append_dirobj_signature(small, sizeof(small), digest, DIGEST_LEN, key));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Not enough room for signature"));
    // On failure the text already in the buffer must be left as it was, with no partial block
    // after it.
    EXPECT_STREQ("body\n", small);
}

TEST(SignedSpans, Table)
{
    struct {
        const char *text;
        const char *start, *end;
        // The span ends just after the first end_c that follows the end text. The search has to
        // begin past that text, since the text itself starts with a newline. With a space as
        // end_c, "directory-signature a b" is covered up to the space before "a".
        char end_c;
        const char *span;    /* null: not found */
        const char *message; /* when not found */
    } cases[] = {
        {"router a\nx\nrouter-signature\nsig", "router ", "\nrouter-signature", '\n',
         "router a\nx\nrouter-signature\n", nullptr},
        {"@ann\nrouter a\nrouter-signature\n", "router ", "\nrouter-signature", '\n',
         "router a\nrouter-signature\n", nullptr},
        {"xrouter a\nrouter-signature\n", "router ", "\nrouter-signature", '\n', nullptr,
         "is not at the start of a line"},
        {"extra a\n", "router ", "\nrouter-signature", '\n', nullptr,
         "couldn't find start of hashed material"},
        {"router a\n", "router ", "\nrouter-signature", '\n', nullptr,
         "couldn't find end of hashed material"},
        {"router a\nrouter-signature", "router ", "\nrouter-signature", '\n', nullptr,
         "couldn't find EOL"},
        {"network-status-version 3\ndirectory-signature a b\n", "network-status-version",
         "\ndirectory-signature", ' ', "network-status-version 3\ndirectory-signature ", nullptr},
    };
    for (const auto &c : cases) {
        log_capture logs;
        const char *a = nullptr, *b = nullptr;
        const int r =
            router_get_hash_impl_helper(c.text, strlen(c.text), c.start, c.end, c.end_c, &a, &b);
        SCOPED_TRACE(c.text);
        if (c.span) {
            ASSERT_EQ(0, r);
            EXPECT_EQ(c.span, std::string(a, b));
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.message));
        }
    }
}

TEST(DumpDesc, PrivateCappedAndRateLimited)
{
    char dir[] = "/tmp/mox_dump_desc_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_NO_FATAL_FAILURE(install_test_options(dir));
    const std::string fname = std::string(dir) + "/unparseable-desc";
    // Forgets earlier dumps, so the rate limit starts fresh whatever ran before in this process.
    dump_desc_reset_for_testing();
    update_approx_time(1000000);
    const std::string big(DUMP_DESC_MAX_BYTES + 100, 'x');
    dump_desc(big.c_str(), "router descriptor");
    struct stat st;
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    // The header line counts towards the cap, so the size is the cap itself and not the cap plus
    // the header.
    EXPECT_EQ((off_t)DUMP_DESC_MAX_BYTES, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    char *got = read_file_to_str(fname.c_str(), RFTS_BIN, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0, strncmp(got, "Unable to parse descriptor of type router descriptor:\nxxx", 57));
    mox_free(got);

    /* Within the minute: nothing new. Once it has passed: the new text. */
    update_approx_time(1000000 + DUMP_DESC_INTERVAL);
    dump_desc("second", "authority cert");
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    // Exactly DUMP_DESC_INTERVAL seconds later is still too early: the big first dump remains. One
    // second more lets the next dump through.
    EXPECT_EQ((off_t)DUMP_DESC_MAX_BYTES, st.st_size);
    update_approx_time(1000000 + DUMP_DESC_INTERVAL + 1);
    dump_desc("third", "authority cert");
    got = read_file_to_str(fname.c_str(), RFTS_BIN, nullptr);
    ASSERT_NE(nullptr, got);
    // The whole file is compared, which shows that a new dump replaces the old one and is not
    // appended.
    EXPECT_STREQ("Unable to parse descriptor of type authority cert:\nthird", got);
    mox_free(got);
    unlink(fname.c_str());
    rmdir(dir);
    config_free_all();
}

} // namespace
