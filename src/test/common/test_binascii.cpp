/*
 * Checks the base16, base32 and base64 encoders and decoders with fixed texts, length limits,
 * malformed input and random data from fixed seeds. The helpers b64, unb64 and unb64_nopad own the
 * buffers, so that a test compares plain strings and sees "<error>" where the codec returned a
 * negative number. Length mistakes are reported in two ways: the base16 and base32 encoders stop
 * the process, which the death tests expect, while the base64 encoders and the decoders return -1.
 * The last test joins the parts by encoding, decoding and then cutting the encoded text at each
 * position.
 */
#include "common/binascii.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Encodes into a buffer of exactly the promised size plus one for the NUL, the tightest size the
// encoder accepts: one byte without line breaks gives 4 + 1 = 5. The 'X' fill makes the check of
// out[n] prove that the encoder wrote the NUL itself.
std::string b64(const std::string &in, int flags = 0)
{
    std::vector<char> out(base64_encode_size(in.size(), flags) + 1, 'X');
    int n = base64_encode(out.data(), out.size(), in.data(), in.size(), flags);
    EXPECT_EQ(n, (int)base64_encode_size(in.size(), flags));
    // A negative n must not reach the index and the length below.
    if (n < 0)
        return "<error>";
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), (size_t)n);
}

/* Decodes into a generous buffer; "<error>" for -1. */
std::string unb64(const std::string &in)
{
    // The 8 spare bytes keep the buffer non-empty for empty text and above three quarters of the
    // text length, below which the decoder refuses to work.
    std::vector<char> out(in.size() + 8, 'X');
    int n = base64_decode(out.data(), out.size(), in.data(), in.size());
    if (n < 0)
        return "<error>";
    // The length comes from n, not from a NUL, so decoded zero bytes survive.
    return std::string(out.data(), (size_t)n);
}

// The counterpart of unb64 for the unpadded decoder. That one writes uint8_t, hence the cast on
// the way back to a string.
std::string unb64_nopad(const std::string &in)
{
    std::vector<uint8_t> out(in.size() + 8, 'X');
    int n = base64_decode_nopad(out.data(), out.size(), in.data(), in.size());
    if (n < 0)
        return "<error>";
    return std::string(reinterpret_cast<char *>(out.data()), (size_t)n);
}

} // namespace

TEST(Binascii, Base16KnownAnswers)
{
    char out[64];
    base16_encode(out, sizeof(out), "\x01\xab", 2);
    EXPECT_STREQ(out, "01AB");
    base16_encode(out, 13, "foobar", 6); /* exactly 2n+1 */
    EXPECT_STREQ(out, "666F6F626172");
    // Empty input still needs one byte of room, for the NUL.
    base16_encode(out, 1, "", 0);
    EXPECT_STREQ(out, "");

    struct Case {
        const char *in;
        int result;
        std::string bytes;
    };
    // The encoder writes upper case, but the decoder has to take both cases, even mixed in one
    // byte. Rows with a zero byte give their length, since a plain literal would end at it.
    const Case cases[] = {
        {"01ab", 0, std::string("\x01\xab", 2)},
        {"01AB", 0, std::string("\x01\xab", 2)},
        {"fF00", 0, std::string("\xff\x00", 2)},
        {"666F6F626172", 0, "foobar"},
        {"", 0, ""},
        {"01A", -1, ""},
        {"0G", -1, ""},
        {"g0", -1, ""},
        {"0 ", -1, ""},
        {"0x", -1, ""},
    };
    for (const auto &tc : cases) {
        char dec[16];
        memset(dec, 'Z', sizeof(dec));
        int r = base16_decode(dec, sizeof(dec), tc.in, strlen(tc.in));
        EXPECT_EQ(r, tc.result) << tc.in;
        if (r == 0) {
            // The decoder returns 0 on success and not a length, so the expected bytes say how
            // much to compare.
            EXPECT_EQ(std::string(dec, tc.bytes.size()), tc.bytes) << tc.in;
        }
    }

    /* The output buffer must hold srclen/2 bytes. */
    char dec[2];
    EXPECT_EQ(base16_decode(dec, 2, "0102", 4), 0);
    EXPECT_EQ(base16_decode(dec, 1, "0102", 4), -1);

    /* A bad digit late in the text leaves the earlier bytes decoded and the rest zeroed. */
    char part[4];
    // With 'Z' in place beforehand, a zero found later must have been written by the decoder.
    memset(part, 'Z', sizeof(part));
    EXPECT_EQ(base16_decode(part, sizeof(part), "0102zz04", 8), -1);
    EXPECT_EQ(part[0], 1);
    EXPECT_EQ(part[1], 2);
    EXPECT_EQ(part[2], 0);
    EXPECT_EQ(part[3], 0);

    // Runs through all byte values. Those from 128 up become negative where char is signed and
    // must still give -1, not a wrong table entry.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        ASSERT_EQ(hex_decode_digit((char)c), expected) << c;
    }
}

TEST(BinasciiDeathTest, Base16EncodeShortBufferAsserts)
{
    // Two bytes need 2 * 2 + 1 = 5: the four digits would fit here, but not the NUL. The optional
    // blanks in the pattern let the assertion text be spaced either way.
    char out[4];
    EXPECT_DEATH(base16_encode(out, 4, "ab", 2), "destlen >= srclen ?\\* ?2 ?\\+ ?1");
}

TEST(Binascii, Base32KnownAnswers)
{
    struct Case {
        std::string bytes;
        const char *text;
    };
    // Five bytes are 40 bits and so exactly 8 characters of 5 bits, which is why the inputs are 0,
    // 5 or 10 bytes long.
    const Case cases[] = {
        {"hello", "nbswy3dp"},
        {"fooba", "mzxw6ytb"}, /* RFC 4648, lower case, no padding */
        {std::string(5, '\0'), "aaaaaaaa"},
        {std::string(5, '\xff'), "77777777"},
        {"foobafooba", "mzxw6ytbmzxw6ytb"},
        {"", ""},
    };
    for (const auto &tc : cases) {
        char out[32];
        memset(out, 'X', sizeof(out));
        // Passes the exact need rather than sizeof(out): 10 bytes give 10 * 8 / 5 + 1 = 17.
        base32_encode(out, tc.bytes.size() * 8 / 5 + 1, tc.bytes.data(), tc.bytes.size());
        EXPECT_STREQ(out, tc.text);

        std::string upper = tc.text;
        // toupper is defined only for unsigned char values and EOF, hence the cast. The digits
        // stay as they are.
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        for (const std::string &in : {std::string(tc.text), upper}) {
            char dec[16];
            ASSERT_EQ(base32_decode(dec, tc.bytes.size(), in.data(), in.size()), 0) << in;
            EXPECT_EQ(std::string(dec, tc.bytes.size()), tc.bytes);
        }
    }
}

TEST(Binascii, Base32Rejects)
{
    char dec[16];
    struct Case {
        const char *in;
        size_t destlen;
    };
    // The row with the blank is 8 characters long, so it is the blank that fails and not the
    // length. This decoder does not skip white space as the base64 one does.
    const Case cases[] = {
        {"nbswy3d1", 5},                    /* '1' is not in the alphabet */
        {"nbswy3d8", 5},   {"nbswy3d=", 5}, /* no padding */
        {"nbsw y3d", 5},   {"nbswy3d", 5},  /* not a multiple of 8 characters */
        {"nbswy3dpn", 10}, {"nbswy3dp", 4}, /* output too short */
    };
    for (const auto &tc : cases) {
        memset(dec, 'Z', sizeof(dec));
        EXPECT_EQ(base32_decode(dec, tc.destlen, tc.in, strlen(tc.in)), -1) << tc.in;
    }
    /* A bad character is found before anything is written; the buffer is only zeroed. */
    memset(dec, 'Z', sizeof(dec));
    // Only the 16th character is bad. The first group alone would decode to "hello", so zeros in
    // the first five bytes show that nothing was written early, unlike in base16_decode.
    EXPECT_EQ(base32_decode(dec, 10, "nbswy3dpnbswy3d!", 16), -1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(dec[i], 0);
}

TEST(BinasciiDeathTest, Base32EncodeLengthAsserts)
{
    char out[32];
    // Four bytes are 32 bits, which leaves 2 over after groups of 5.
    EXPECT_DEATH(base32_encode(out, sizeof(out), "abcd", 4), "\\(nbits ?% ?5\\) == 0");
    // Five bytes need 8 characters and a NUL, so 8 is one short.
    EXPECT_DEATH(base32_encode(out, 8, "abcde", 5), "\\(nbits ?/ ?5\\) ?\\+ ?1 <= destlen");
}

TEST(Binascii, Base64Rfc4648Vectors)
{
    struct Case {
        const char *plain;
        const char *padded;
        const char *unpadded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(b64(tc.plain), tc.padded);
        EXPECT_EQ(unb64(tc.padded), tc.plain);
        EXPECT_EQ(unb64(tc.unpadded), tc.plain) << "bare decoder takes unpadded input";
        EXPECT_EQ(unb64_nopad(tc.unpadded), tc.plain);

        char out[32];
        int n = base64_encode_nopad(out, sizeof(out), reinterpret_cast<const uint8_t *>(tc.plain),
                                    strlen(tc.plain));
        EXPECT_EQ(n, (int)strlen(tc.unpadded));
        EXPECT_STREQ(out, tc.unpadded);
    }
    // The bits 111110 111111 1111(00) are the values 62, 63 and 60, which reaches both
    // non-alphanumeric characters of the alphabet.
    EXPECT_EQ(b64("\xfb\xff"), "+/8=");
}

TEST(Binascii, Base64EncodeSizes)
{
    struct Case {
        size_t srclen;
        int flags;
        size_t size;
    };
    // The sizes leave out the NUL. With line breaks, each started line of 64 characters adds one:
    // 49 bytes give 68 characters on two lines, so 70, and 97 bytes give 132 on three, so 135.
    // Empty input has no line and adds nothing.
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 4},
        {3, 0, 4},
        {4, 0, 8},
        {0, BASE64_ENCODE_LINES, 0},
        {1, BASE64_ENCODE_LINES, 5},
        {48, BASE64_ENCODE_LINES, 65},
        {49, BASE64_ENCODE_LINES, 70},
        {96, BASE64_ENCODE_LINES, 130},
        {97, BASE64_ENCODE_LINES, 135},
        {48, 0, 64},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(base64_encode_size(tc.srclen, tc.flags), tc.size)
            << tc.srclen << " flags " << tc.flags;
    }
}

TEST(Binascii, Base64LineBreaks)
{
    std::string in48(48, '\0');
    // Gives 48 different bytes from 0 to 235, so that a swapped or repeated group would show.
    for (int i = 0; i < 48; ++i)
        in48[i] = (char)(i * 5);
    std::string one = b64(in48, BASE64_ENCODE_LINES);
    ASSERT_EQ(one.size(), 65u);
    EXPECT_EQ(one.substr(0, 64), b64(in48));
    EXPECT_EQ(one[64], '\n');

    std::string in49 = in48 + "x";
    std::string two = b64(in49, BASE64_ENCODE_LINES);
    ASSERT_EQ(two.size(), 70u);
    // One byte more must leave the first line as it was and start a second: 'x' is 0x78, which
    // gives "eA" and two pads.
    EXPECT_EQ(two.substr(0, 65), one);
    EXPECT_EQ(two.substr(65), "eA==\n");

    /* Every line is 64 characters but the last, and all end in a line feed. */
    std::string in200(200, 'q');
    std::string many = b64(in200, BASE64_ENCODE_LINES);
    size_t start = 0;
    int lines = 0;
    while (start < many.size()) {
        size_t nl = many.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        if (nl + 1 < many.size()) {
            EXPECT_EQ(nl - start, 64u);
        }
        start = nl + 1;
        ++lines;
    }
    // 200 bytes make 67 groups or 268 characters: four lines of 64 and a last one of 12.
    EXPECT_EQ(lines, 5);
    EXPECT_EQ(unb64(many), in200); /* the decoder skips the line feeds */

    /* The unpadded encoder drops the padding; it never breaks lines. */
    char out[80];
    int n = base64_encode_nopad(out, sizeof(out), reinterpret_cast<const uint8_t *>(in49.data()),
                                in49.size());
    // 49 bytes are 16 full groups, 64 characters, and one byte that takes 2 more. Padded it would
    // be 68.
    EXPECT_EQ(n, 66);
    EXPECT_EQ(std::string(out), b64(in49).substr(0, 66));
}

TEST(Binascii, Base64DecodeEdges)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // A text fails when a single value is left over, since its 6 bits cannot fill a byte: "Z" has
    // one and "Zm9vY" has 4 + 1. The row with a NUL inside gives its length, or the string would
    // end there.
    const Case cases[] = {
        {"Zm8=", "fo"},        {"Zm8", "fo"},
        {"Z", "<error>"},      {"Zm9vY", "<error>"},
        {"Zm 9v", "foo"},      {"Zm\r\n9v\t\v", "foo"},
        {"Zm\f9v", "<error>"}, /* form feed is not white space here */
        {"Zm8=!!!", "fo"},     /* nothing after the pad is looked at */
        {"Zm8==Zm9v", "fo"},   {"=Zm9v", ""},
        {"Zm9v!", "<error>"},  {"Zm9-", "<error>"}, /* the URL-safe alphabet is not accepted */
        {"Zm9_", "<error>"},   {std::string("Zm\0v", 4), "<error>"},
        {"Zm9=", "fo"}, /* unused low bits need not be zero */
        {"    ", ""},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(unb64(tc.in), tc.out) << "'" << tc.in << "'";

    /* destlen below three quarters of srclen fails even when the result would fit. */
    char dest[8];
    // The room asked for is srclen * 3 / 4 with pads and blanks counted in: 3 bytes for 4
    // characters and 6 for 8.
    EXPECT_EQ(base64_decode(dest, 2, "Zm8=", 4), -1);
    EXPECT_EQ(base64_decode(dest, 3, "Zm8=", 4), 2);
    EXPECT_EQ(base64_decode(dest, 5, "Zm9v    ", 8), -1);
    EXPECT_EQ(base64_decode(dest, 6, "Zm9v    ", 8), 3);

    EXPECT_EQ(unb64_nopad("Zm8"), "fo");
    EXPECT_EQ(unb64_nopad("Zm9vY"), "<error>");
    EXPECT_EQ(unb64_nopad(""), "");
    uint8_t small[2];
    EXPECT_EQ(base64_decode_nopad(small, 2, "Zm8", 3), -1); /* judged on the padded length */
}

/* Groups of four are decoded apart from single characters: blanks, pads and bad characters at
 * every offset of a long text give what they give in a short one. */
TEST(Binascii, Base64DecodeAtEveryOffset)
{
    // A fixed seed gives the same bytes on each run, so a failing offset can be reproduced.
    std::mt19937 rng(15);
    std::string raw(200, '\0');
    for (char &c : raw)
        c = (char)(rng() & 0xff);
    std::vector<char> enc(base64_encode_size(raw.size(), 0) + 1);
    ASSERT_GT(base64_encode(enc.data(), enc.size(), raw.data(), raw.size(), 0), 0);
    // This string hides the helper b64 for the rest of the test.
    const std::string b64(enc.data());
    ASSERT_EQ(unb64(b64), raw);
    // Runs one step past the last character, so that blanks at the very end are tried too. There
    // is no character to replace there, so the other two checks are skipped.
    for (size_t at = 0; at <= b64.size(); ++at) {
        SCOPED_TRACE(at);
        std::string spaced = b64;
        // Inserting one or two blanks in turn shifts the following characters against the groups
        // of four by different amounts.
        spaced.insert(at, at % 2 ? "\n" : " \t");
        EXPECT_EQ(unb64(spaced), raw);
        if (at == b64.size())
            continue;
        std::string bad = b64;
        bad[at] = '!';
        EXPECT_EQ(unb64(bad), "<error>");
        /* A pad ends the text: what came before it, whole bytes only. */
        std::string padded = b64.substr(0, at) + "=" + b64.substr(at);
        // Of at values, at * 3 / 4 whole bytes come out: 6 give 4 and 7 give 5. One value over a
        // multiple of four, such as 5, is an error.
        EXPECT_EQ(unb64(padded), at % 4 == 1 ? "<error>" : raw.substr(0, at * 3 / 4));
    }
}

TEST(Binascii, Base64EncodeRejects)
{
    char out[16];
    EXPECT_EQ(base64_encode(out, 8, "foobar", 6, 0), -1); /* needs 9 */
    EXPECT_EQ(base64_encode(out, 9, "foobar", 6, 0), 8);
    // The line feed raises the need to 8 + 1 + 1 = 10.
    EXPECT_EQ(base64_encode(out, 9, "foobar", 6, BASE64_ENCODE_LINES), -1);
    EXPECT_EQ(base64_encode(nullptr, 9, "foobar", 6, 0), -1);
    EXPECT_EQ(base64_encode(out, 9, nullptr, 6, 0), -1);
    EXPECT_EQ(base64_encode(out, 1, "", 0, 0), 0);
    EXPECT_STREQ(out, "");
    // "Zm8" and its NUL would fit into 4, but the room is judged by the padded text, 4 + 1 = 5.
    EXPECT_EQ(base64_encode_nopad(out, 4, reinterpret_cast<const uint8_t *>("fo"), 2), -1);
    EXPECT_EQ(base64_encode_nopad(out, 5, reinterpret_cast<const uint8_t *>("fo"), 2), 3);
}

TEST(Binascii, RoundTripsAndTruncationSweep)
{
    std::mt19937 rng(99);
    // Lengths 0 to 100 meet each remainder of the 3-byte and 5-byte groups, and up to three lines
    // of base64.
    for (size_t len = 0; len <= 100; ++len) {
        std::string data(len, '\0');
        for (char &c : data)
            c = (char)(rng() & 0xff);

        EXPECT_EQ(unb64(b64(data)), data) << len;
        EXPECT_EQ(unb64(b64(data, BASE64_ENCODE_LINES)), data) << len;

        std::vector<char> hex(len * 2 + 1);
        base16_encode(hex.data(), hex.size(), data.data(), len);
        // The spare byte keeps the buffer non-empty at length 0. The decoders are still told len,
        // the exact size.
        std::vector<char> back(len + 1);
        ASSERT_EQ(base16_decode(back.data(), len, hex.data(), len * 2), 0);
        EXPECT_EQ(std::string(back.data(), len), data);

        // base32_encode asserts on a length that is not a multiple of 5.
        if (len % 5 == 0) {
            std::vector<char> b32(len * 8 / 5 + 1);
            base32_encode(b32.data(), b32.size(), data.data(), len);
            ASSERT_EQ(base32_decode(back.data(), len, b32.data(), len * 8 / 5), 0);
            EXPECT_EQ(std::string(back.data(), len), data);
        }
    }

    /* Every prefix of a valid text: base64 fails exactly when one value dangles, base16 when a
     * digit is odd, base32 when the group is incomplete. */
    const std::string data = "The quick brown fox jumps over the lazy dog!!";
    // The sentence has 45 bytes, a multiple of 3 and of 5: 60 characters of base64, and whole
    // groups for base32_encode below.
    const std::string text = b64(data);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        std::string got = unb64(text.substr(0, cut));
        size_t values = cut;
        while (values > 0 && text[values - 1] == '=')
            --values;
        if (values % 4 == 1) {
            EXPECT_EQ(got, "<error>") << cut;
        } else {
            // Each full group gives 3 bytes, and a rest of 2 or 3 values gives 1 or 2: 7 values
            // make 3 + 2 = 5.
            size_t bytes = values / 4 * 3 + (values % 4 ? values % 4 - 1 : 0);
            EXPECT_EQ(got, data.substr(0, bytes)) << cut;
        }
    }
    std::vector<char> hex(data.size() * 2 + 1), back(data.size());
    base16_encode(hex.data(), hex.size(), data.data(), data.size());
    for (size_t cut = 0; cut <= data.size() * 2; ++cut) {
        int r = base16_decode(back.data(), back.size(), hex.data(), cut);
        EXPECT_EQ(r, cut % 2 ? -1 : 0) << cut;
    }
    std::vector<char> b32(data.size() * 8 / 5 + 1);
    base32_encode(b32.data(), b32.size(), data.data(), data.size());
    for (size_t cut = 0; cut <= data.size() * 8 / 5; ++cut) {
        int r = base32_decode(back.data(), back.size(), b32.data(), cut);
        // Zero counts as complete, so the empty prefix succeeds as well.
        EXPECT_EQ(r, cut % 8 ? -1 : 0) << cut;
        if (r == 0) {
            EXPECT_EQ(std::string(back.data(), cut * 5 / 8), data.substr(0, cut * 5 / 8));
        }
    }
}
