// SPDX-License-Identifier: MIT
#include "base64.h"
#include "c_ptr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Drives the base64 codec through its C interface and checks exact output, exact result codes and
// who owns the decoded buffer. Most tests build codecs with make_codec and go through encode and
// decode, which check the buffer contract on the side, so a table row needs just input and
// expected result. A null codec stands for the default one, and its results are compared with
// those of a padded codec that skips no spaces. The later tests cover custom alphabets, concurrent
// decoding with the default codec and the abort on negative counts.
constexpr const char *standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Codec = c_ptr<base64_t, base64_destroy>;

// The returned holder is null when base64_init rejects the alphabet, so tests that pass their own
// alphabet check for null before using the codec. A null alphabet selects the standard one.
Codec make_codec(int use_padding, int skip_spaces, const char *alphabet = nullptr)
{
    return Codec(base64_init(alphabet, use_padding, skip_spaces));
}

std::string encode(base64_t *codec, const std::string &bytes)
{
    const int n = static_cast<int>(bytes.size());
    // The buffer has exactly the size base64_encoded_length reports, and the '#' filling makes a
    // missing terminator visible. One byte with padding gives size 5: four characters are written
    // and out[4] must be the null.
    std::vector<char> out(static_cast<size_t>(base64_encoded_length(codec, n)), '#');
    const int written =
        base64_encode(codec, out.data(), reinterpret_cast<const unsigned char *>(bytes.data()), n);
    EXPECT_EQ(static_cast<size_t>(written) + 1, out.size()) << "encoded length is not exact";
    EXPECT_EQ(out[static_cast<size_t>(written)], '\0');
    return std::string(out.data(), static_cast<size_t>(written));
}

// Decodes `text` and returns the result code; the bytes go to `bytes` on success.
int decode(base64_t *codec, const std::string &text, std::string *bytes = nullptr)
{
    // The output pointer starts at a local variable, an address the decoder can't return as a new
    // buffer. An unchanged pointer therefore proves that nothing was stored, and a changed one
    // that a buffer was, even when the result is 0 bytes.
    unsigned char sentinel = 0;
    unsigned char *out = &sentinel;
    const int result = base64_decode(codec, &out, text.data(), static_cast<int>(text.size()));
    if (result < 0) {
        EXPECT_EQ(out, &sentinel) << "a failed decode stored a buffer";
        return result;
    }
    EXPECT_NE(out, &sentinel);
    // The copy has to come before the free, since the decoded buffer belongs to the caller and
    // carries no length of its own beyond the result.
    if (bytes) bytes->assign(reinterpret_cast<char *>(out), static_cast<size_t>(result));
    std::free(out);
    return result;
}

TEST(Base64Encode, KnownTexts)
{
    struct Case {
        const char *bytes;
        const char *padded;
        const char *unpadded;
    };
    // The last row reaches the two final characters of the alphabet: fb ff bf splits into the
    // six-bit values 62, 63, 62, 63, hence "+/+/".
    const Case cases[] = {
        {"", "", ""},
        {"a", "YQ==", "YQ"},
        {"abc", "YWJj", "YWJj"},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "+/+/"},
    };
    Codec padded = make_codec(1, 0), unpadded = make_codec(0, 0);
    for (const Case &c : cases) {
        EXPECT_EQ(encode(padded.get(), c.bytes), c.padded);
        EXPECT_EQ(encode(nullptr, c.bytes), c.padded);
        EXPECT_EQ(encode(unpadded.get(), c.bytes), c.unpadded);
    }
}

TEST(Base64Encode, EncodedLengthIncludesTheTerminator)
{
    struct Case {
        int n, padded, unpadded;
    };
    // Four bytes need two padded groups, 8 + 1 = 9, or six characters for their 32 bits without
    // padding, 6 + 1 = 7.
    const Case cases[] = {{0, 1, 1}, {1, 5, 3}, {2, 5, 4}, {3, 5, 5}, {4, 9, 7}, {256, 345, 343}};
    Codec padded = make_codec(1, 0), unpadded = make_codec(0, 0);
    for (const Case &c : cases) {
        EXPECT_EQ(base64_encoded_length(padded.get(), c.n), c.padded) << c.n;
        EXPECT_EQ(base64_encoded_length(nullptr, c.n), c.padded) << c.n;
        EXPECT_EQ(base64_encoded_length(unpadded.get(), c.n), c.unpadded) << c.n;
    }
}

// The values index the codecs array in ResultsByCodec, so both must keep the same order.
enum Options { kDefault, kPadded, kUnpadded, kPaddedSpaces, kUnpaddedSpaces };

TEST(Base64Decode, ResultsByCodec)
{
    struct Case {
        Options options;
        std::string text;
        int result;
        std::string bytes;
    };
    // The length is judged before the characters: "YW Jj" has five and gives -3, while "YW\nJ" has
    // four and gives -5 for the line break. Without padding, a single character left over gives
    // -2. Codecs that skip spaces count the rest alone, so "Zm9v\nYg\n" has six characters, which
    // fails with padding and decodes without. The row with an embedded null needs its explicit
    // length of 9; decoding ends at the null, so the odd total does no harm.
    const Case cases[] = {
        {kDefault, "YWJj", 3, "abc"},
        {kDefault, "Zm9vYmE=", 5, "fooba"},
        {kDefault, "Zm9vYg==", 4, "foob"},
        {kDefault, "", 0, ""},
        {kDefault, "YQ", -3, ""},
        {kPadded, "YQ", -3, ""},
        {kUnpadded, "YQ", 1, "a"},
        {kUnpadded, "YQ==", 1, "a"},
        {kUnpadded, "Zm8", 2, "fo"},
        {kUnpadded, "Zm9vY", -2, ""},
        {kUnpadded, "", 0, ""},
        // Leftover low bits of the last group are ignored.
        {kDefault, "QR==", 1, "A"},
        {kDefault, "QUJ=", 2, "AB"},
        {kDefault, "YW Jj", -3, ""},
        {kDefault, "YWJ!", -5, ""},
        {kDefault, "YWJ\x80", -5, ""},
        {kDefault, "YW\nJ", -5, ""},
        {kDefault, "====", -6, ""},
        {kDefault, "A===", -6, ""},
        {kDefault, "Zm9v====", -6, ""},
        {kDefault, "Zm=vYmFy", -7, ""},
        {kDefault, "QQ==QUJD", -7, ""},
        {kDefault, "QUJDQQ=A", -7, ""},
        {kDefault, "QQ==QQ==", -7, ""},
        {kDefault, std::string("YWJj\0ZZZZ", 9), 3, "abc"},
        {kPaddedSpaces, "Zm9v\nYmFy\n", 6, "foobar"},
        {kPaddedSpaces, "Zm9v\r\nYmFy\r\n", 6, "foobar"},
        {kPaddedSpaces, " \tZ m 9 v\vY\fm F y ", 6, "foobar"},
        {kPaddedSpaces, " \r\n\t", 0, ""},
        {kPaddedSpaces, "Zm9v\nYg\n", -3, ""},
        {kUnpaddedSpaces, "Zm9v\nYg\n", 4, "foob"},
        {kUnpaddedSpaces, "Zm9v\nYg==\n", 4, "foob"},
        {kUnpaddedSpaces, "\n\n", 0, ""},
        {kDefault, "Zm9v\nYm\n", -5, ""},
        {kDefault, "Zm9v\r\nYmFy", -3, ""},
        {kUnpadded, "Zm9v\r\nYmFy", -5, ""},
        {kUnpadded, "Zm9v\nYmFy", -2, ""},
    };
    Codec codecs[] = {nullptr, make_codec(1, 0), make_codec(0, 0), make_codec(1, 1), make_codec(0, 1)};
    for (const Case &c : cases) {
        std::string bytes;
        EXPECT_EQ(decode(codecs[c.options].get(), c.text, &bytes), c.result) << '"' << c.text << '"';
        if (c.result >= 0) {
            EXPECT_EQ(bytes, c.bytes) << '"' << c.text << '"';
        }
    }
}

TEST(Base64Decode, DecodesOnlyTheGivenLength)
{
    unsigned char *out = nullptr;
    ASSERT_EQ(base64_decode(nullptr, &out, "YWJjZGVm", 4), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "abc");
    std::free(out);
    out = nullptr;
    // Empty input may come with a null text pointer, and it still yields a buffer that the caller
    // must free.
    ASSERT_EQ(base64_decode(nullptr, &out, nullptr, 0), 0);
    EXPECT_NE(out, nullptr);
    std::free(out);
}

TEST(Base64RoundTrip, EveryLengthAndBothPaddings)
{
    // The fixed seed repeats the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(7);
    Codec codecs[] = {make_codec(1, 0), make_codec(0, 0), make_codec(0, 1)};
    for (int n = 0; n < 200; n++) {
        std::string bytes(static_cast<size_t>(n), '\0');
        for (char &b : bytes)
            b = static_cast<char>(random());
        for (const Codec &codec : codecs) {
            std::string back;
            ASSERT_EQ(decode(codec.get(), encode(codec.get(), bytes), &back), n);
            EXPECT_EQ(back, bytes);
        }
    }
}

TEST(Base64Init, AcceptsOnly64AsciiCharactersWithoutPaddingOrLineBreaks)
{
    std::string standard(standard_alphabet);
    struct Case {
        std::string alphabet;
        bool accepted;
    };
    // A repeated character or a space is accepted; a wrong length, '=', a line break or a byte
    // above 127 is not.
    const Case cases[] = {
        {standard, true},
        {standard.substr(0, 63), false},
        {standard + "-", false},
        {standard.substr(0, 63) + "=", false},
        {standard.substr(0, 63) + "\r", false},
        {standard.substr(0, 63) + "\n", false},
        {standard.substr(0, 63) + "\x80", false},
        {standard.substr(0, 63) + "\xff", false},
        {standard.substr(0, 62) + "-_", true},
        {standard.substr(0, 63) + " ", true},
        {standard.substr(0, 63) + "A", true},
        {"", false},
    };
    for (const Case &c : cases) {
        Codec codec = make_codec(1, 0, c.alphabet.c_str());
        EXPECT_EQ(codec != nullptr, c.accepted) << '"' << c.alphabet << '"';
    }
}

TEST(Base64Init, PermutedAlphabetEncodesAndDecodesByItsOrder)
{
    std::string reversed(standard_alphabet);
    std::reverse(reversed.begin(), reversed.end());
    Codec codec = make_codec(1, 0, reversed.c_str());
    ASSERT_NE(codec, nullptr);
    // "abc" is the values 24, 22, 9, 35 in the standard order.
    const std::string text = encode(codec.get(), "abc");
    EXPECT_EQ(text, std::string({reversed[24], reversed[22], reversed[9], reversed[35]}));
    std::string back;
    EXPECT_EQ(decode(codec.get(), text, &back), 3);
    EXPECT_EQ(back, "abc");
    // The standard text is still valid here because both alphabets hold the same characters, but
    // they stand for other values, so three different bytes come out.
    EXPECT_EQ(decode(codec.get(), "YWJj", &back), 3);
    EXPECT_NE(back, "abc");
}

TEST(Base64Init, RepeatedCharacterDecodesToItsLaterPosition)
{
    std::string alphabet(standard_alphabet);
    // 'A' now stands at positions 0 and 63. If the later one wins, "AAAA" is four times 63, which
    // is 24 one bits, or ff ff ff.
    alphabet[63] = 'A';
    Codec codec = make_codec(1, 0, alphabet.c_str());
    ASSERT_NE(codec, nullptr);
    std::string bytes;
    ASSERT_EQ(decode(codec.get(), "AAAA", &bytes), 3);
    EXPECT_EQ(bytes, "\xff\xff\xff");
}

TEST(Base64Default, SharedCodecDecodesFromManyThreads)
{
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is never resized, so no lock is needed;
    // the counts are read after all threads are joined.
    std::vector<int> failures(8, 0);
    for (size_t t = 0; t < failures.size(); t++) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 200; i++) {
                unsigned char *out = nullptr;
                if (base64_decode(nullptr, &out, "Zm9vYmFy", 8) != 6 || std::memcmp(out, "foobar", 6) != 0)
                    failures[t]++;
                std::free(out);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(Base64Contract, NegativeCountsAbort)
{
    char text[8];
    unsigned char *bytes;
    // A death test runs its statement in a child process, so the abort doesn't end the test
    // program, and the pattern is matched against what the child wrote to stderr.
    EXPECT_DEATH(base64_encoded_length(nullptr, -1), "base64:[0-9]+: assertion failed: srclen >= 0");
    EXPECT_DEATH(base64_encode(nullptr, text, nullptr, -1), "base64:[0-9]+: assertion failed: srclen >= 0");
    EXPECT_DEATH(base64_decode(nullptr, &bytes, "", -1), "base64:[0-9]+: assertion failed: srclen >= 0");
}

} // namespace
