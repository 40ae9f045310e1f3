// SPDX-License-Identifier: MIT
#include "secure_channel.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "srp_client.h"

namespace
{

using srp_client::bytes;
using srp_client::from_hex;

// The sender-to-receiver key of the sender's SRP vector (Control-Write-Encryption-Key).
const bytes request_key = from_hex("3b6eb66b8c94f2123fd61e83930656144a99a13b19ed61c1c7a0afcc04e2b754");
const bytes reply_key = from_hex("1d051d0a64d6b316be0ce114492120bc88bab3f564a5e7eac7c6fb12d79df40e");

std::span<const uint8_t, 32> key_of(const bytes &key)
{
    return std::span<const uint8_t, 32>(key.data(), 32);
}

bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// The sender's first encrypted request as its own code writes it (frame 0), and the next ones as
// Python's cryptography package seals them at counters 1 and 258 with the same key.
const bytes options_1 = text("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
const bytes frame_0 = from_hex("1f003223991c518a64b6da76f9359af193115c1e49eb70d2906c3c8622fe4cc8db"
                               "645541ed1757e053efa78fb3e63cd645");
const bytes options_2 = text("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
const bytes frame_1 = from_hex("1f0029476979383d37ea5c6f6eee0564cd5ef498f3cf83b74031e6ee0b0419fb68"
                               "45157bc3df8bb03b42b6802051960d39");
const bytes options_3 = text("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
const bytes frame_258 = from_hex("1f0005596cc51f0d10d092d602bd99ea9d308fee282666b59a552944afc3f9c244"
                                 "d5e902f8f578cfbdfb866a19fecd631d");

bytes joined(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(SecureChannel, SendersFramesAreReadAndWrittenByteForByte)
{
    secure_writer writer(key_of(request_key));
    EXPECT_EQ(writer.seal(options_1), frame_0);
    EXPECT_EQ(writer.seal(options_2), frame_1);
    for (int i = 2; i < 258; i++)
        ASSERT_EQ(writer.seal(bytes{1})->size(), 2u + 1u + 16u);
    EXPECT_EQ(writer.seal(options_3), frame_258);

    // Whole, then a byte at a time: nothing comes out before a frame is complete.
    secure_reader reader(key_of(request_key));
    bytes plaintext;
    EXPECT_EQ(reader.feed(frame_0, plaintext), secure_reader::status::ok);
    EXPECT_EQ(plaintext, options_1);
    EXPECT_EQ(reader.pending(), 0u);
    plaintext.clear();
    for (size_t i = 0; i < frame_1.size(); i++) {
        ASSERT_EQ(reader.feed({&frame_1[i], 1}, plaintext), secure_reader::status::ok);
        if (i + 1 < frame_1.size()) {
            ASSERT_TRUE(plaintext.empty());
            ASSERT_EQ(reader.pending(), i + 1);
        }
    }
    EXPECT_EQ(plaintext, options_2);
    EXPECT_EQ(reader.pending(), 0u);
}

// The audio packet vector: ChaCha20-Poly1305 with the nonce from the packet's trailer and the
// header's bytes 4 to 11 as AAD.
TEST(SecureChannel, AeadMeetsTheAudioVector)
{
    const bytes header = from_hex("80600005000188e812345678");
    const bytes aad(header.begin() + 4, header.end());
    const bytes nonce = from_hex("000000000500000000000000");
    const bytes sealed = from_hex("cfb17eb2b40914757c77ff02bee02e1a187409f99f54d7419c49b80674af1d87");
    const std::span<const uint8_t, 12> nonce_span(nonce.data(), 12);
    bytes out = {0xee};
    ASSERT_TRUE(chacha20_poly1305_seal(key_of(request_key), nonce_span, aad, text("0123456789abcdef"), out));
    EXPECT_EQ(out, joined({{0xee}, sealed}));
    bytes opened;
    ASSERT_TRUE(chacha20_poly1305_open(key_of(request_key), nonce_span, aad, sealed, opened));
    EXPECT_EQ(opened, text("0123456789abcdef"));

    bytes corrupt = sealed;
    corrupt[3] ^= 0x40;
    bytes kept = {1, 2};
    EXPECT_FALSE(chacha20_poly1305_open(key_of(request_key), nonce_span, aad, corrupt, kept));
    EXPECT_FALSE(chacha20_poly1305_open(key_of(request_key), nonce_span, bytes{}, sealed, kept));
    EXPECT_FALSE(chacha20_poly1305_open(key_of(request_key), nonce_span, aad, bytes(15, 0), kept));
    EXPECT_EQ(kept, (bytes{1, 2}));
}

// Answers of every size come out in frames of at most 1024 bytes and read back whole, however the
// bytes are cut on the way.
TEST(SecureChannel, AnswersAreFramedAndReadBackInAnyPieces)
{
    std::mt19937 random(7);
    secure_writer writer(key_of(reply_key));
    secure_reader reader(key_of(reply_key));
    bytes stream, expected;
    for (size_t size : {0, 1, 1023, 1024, 1025, 2048, 2500, 5000}) {
        SCOPED_TRACE(size);
        bytes message(size);
        for (uint8_t &b : message)
            b = static_cast<uint8_t>(random());
        const std::optional<bytes> frames = writer.seal(message);
        ASSERT_TRUE(frames);
        size_t offset = 0, left = size;
        while (left > 0) {
            const size_t length = (*frames)[offset] | (*frames)[offset + 1] << 8;
            EXPECT_EQ(length, std::min<size_t>(left, 1024));
            offset += 2 + length + 16;
            left -= length;
        }
        EXPECT_EQ(offset, frames->size());
        stream.insert(stream.end(), frames->begin(), frames->end());
        expected.insert(expected.end(), message.begin(), message.end());
    }
    bytes plaintext;
    for (size_t offset = 0; offset < stream.size();) {
        const size_t piece = std::min<size_t>(stream.size() - offset, 1 + random() % 1500);
        ASSERT_EQ(reader.feed({stream.data() + offset, piece}, plaintext), secure_reader::status::ok);
        offset += piece;
    }
    EXPECT_EQ(plaintext, expected);
    EXPECT_EQ(reader.pending(), 0u);
}

// Input a reader must not take; each failure is final, and no plaintext of the bad frame comes out.
TEST(SecureChannel, CorruptInputIsFatal)
{
    bytes bad_tag = frame_1;
    bad_tag.back() ^= 0x01;
    bytes bad_text = frame_1;
    bad_text[5] ^= 0x80;
    bytes shorter = frame_1; // the AAD no longer matches: the length says 30
    shorter[0] = 0x1e;
    secure_writer other(key_of(reply_key));
    const bytes wrong_key = *other.seal(options_2);

    struct corrupt {
        const char *what;
        bytes input;
        secure_reader::status status;
        bytes plaintext; // from the good frames before the bad one
    };
    const corrupt cases[] = {
        {"a bad tag", joined({frame_0, bad_tag}), secure_reader::status::bad_tag, options_1},
        {"a flipped ciphertext bit", joined({frame_0, bad_text}), secure_reader::status::bad_tag, options_1},
        {"a changed length", joined({frame_0, shorter}), secure_reader::status::bad_tag, options_1},
        {"length 1025", joined({frame_0, {0x01, 0x04}}), secure_reader::status::too_long, options_1},
        {"length 65535", {0xff, 0xff}, secure_reader::status::too_long, {}},
        {"a replayed frame", joined({frame_0, frame_0}), secure_reader::status::bad_tag, options_1},
        {"frames swapped", joined({frame_1, frame_0}), secure_reader::status::bad_tag, {}},
        {"the other direction's key", wrong_key, secure_reader::status::bad_tag, {}},
        {"a plaintext TEARDOWN",
         text("TEARDOWN  RTSP/1.0\r\nCSeq: 12\r\n\r\n"),
         secure_reader::status::too_long,
         {}},
    };
    for (const corrupt &c : cases) {
        SCOPED_TRACE(c.what);
        secure_reader reader(key_of(request_key));
        bytes plaintext;
        EXPECT_EQ(reader.feed(c.input, plaintext), c.status);
        EXPECT_EQ(plaintext, c.plaintext);
        EXPECT_EQ(reader.pending(), 0u);
        // Good frames after it change nothing.
        bytes after;
        EXPECT_EQ(reader.feed(frame_1, after), c.status);
        EXPECT_TRUE(after.empty());
    }
}

} // namespace
