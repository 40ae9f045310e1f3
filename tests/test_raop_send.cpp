// SPDX-License-Identifier: MIT
// The pieces of raop-send that can be checked without a receiver.
#include "audio_source.h"
#include "auth.h"
#include "crypto.h"
#include "delay_line.h"
#include "dmap.h"
#include "packetizer.h"
#include "rtp_sender.h"
#include "sender_clock.h"

#include "av_ptr.h"
#include "c_ptr.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/test_key.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace raopsend;

// --- WAV reader -----------------------------------------------------------------------------

void put16(std::string &out, uint16_t v)
{
    // The low byte goes out first, as WAV fields are little-endian whatever the host's byte order:
    // 44100 (0xac44) becomes 44 ac.
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

// Writes the low half first and leaves the byte order within each half to put16, so 44100 becomes
// 44 ac 00 00.
void put32(std::string &out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v & 0xffff));
    put16(out, static_cast<uint16_t>(v >> 16));
}

// Builds one RIFF chunk: id, size, body. Exactly four characters of `id` are read, so shorter
// names carry their trailing space, as in "fmt ".
std::string chunk(const char *id, const std::string &body)
{
    std::string out(id, 4);
    put32(out, static_cast<uint32_t>(body.size()));
    out += body;
    // Chunks start at even offsets. The pad byte is not counted in the size field: the body "abc"
    // has size 3 but takes 4 + 4 + 3 + 1 = 12 bytes, and a reader has to step over the odd byte
    // itself.
    if (body.size() % 2) out += '\0';
    return out;
}

// Makes a fmt body of 16 bytes, or of 40 when extensible. The byte rate and block size are derived
// from the other fields, so 44100 Hz, stereo, 16 bits gives 176400 bytes a second and 4 bytes a
// frame. The arguments are not checked, which lets the tests describe formats that parse_wav must
// refuse.
std::string fmt_body(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                     bool extensible = false)
{
    std::string body;
    // An extensible header has the marker 0xfffe here, and the real format moves to the first two
    // bytes of the sub-format below. A reader that looks at this field alone cannot tell
    // extensible PCM from extensible float.
    put16(body, extensible ? 0xfffe : format);
    put16(body, channels);
    put32(body, rate);
    put32(body, rate * channels * bits / 8);
    put16(body, static_cast<uint16_t>(channels * bits / 8));
    put16(body, bits);
    if (extensible) {
        // The size of what follows: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format
        // make 22.
        put16(body, 22);
        put16(body, bits);
        put32(body, 3);
        put16(body, format);
        // The length is given because the literal contains zero bytes; without it the string would
        // end at the first one. These 14 bytes complete the 16-byte sub-format that starts with
        // `format`.
        body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    }
    return body;
}

std::string riff(const std::string &chunks)
{
    std::string out = "RIFF";
    // The RIFF size covers the "WAVE" tag and the chunks, but not "RIFF" and the size field
    // itself. The plain file below has 24 bytes of fmt chunk and 16 of data chunk, so the field
    // says 44 and the file is 52 bytes long.
    put32(out, static_cast<uint32_t>(4 + chunks.size()));
    return out + "WAVE" + chunks;
}

// The length of 8 keeps the zero bytes inside the literal. The samples include both ends of the
// int16 range, so a mistake in sign or byte order changes the result.
const std::string pcm_bytes("\x01\x00\xff\xff\x00\x80\xff\x7f", 8); // (1, -1), (-32768, 32767)

// Runs parse_wav over files built by the helpers above. The accepted ones are 44100 Hz, stereo,
// 16-bit PCM in either header form; the refused ones include files that differ from that in a
// single fmt field, and files whose chunks are missing or out of order.
TEST(RaopSendWav, ReadsTheOneAcceptedFormat)
{
    struct Case {
        const char *name;
        std::string file;
        bool ok;
        std::vector<int16_t> samples;
    };
    const std::string fmt = chunk("fmt ", fmt_body(1, 2, 44100, 16));
    // In "data cut short" the file ends after 44 header bytes (12 RIFF, 24 fmt, 8 data header) and
    // 6 of the 8 sample bytes. That holds one whole 4-byte frame and half of another; the half
    // frame is dropped and the file still accepted. Empty data is accepted too, while a file with
    // no data chunk is not.
    const Case cases[] = {
        {"plain", riff(fmt + chunk("data", pcm_bytes)), true, {1, -1, -32768, 32767}},
        {"extensible",
         riff(chunk("fmt ", fmt_body(1, 2, 44100, 16, true)) + chunk("data", pcm_bytes)),
         true,
         {1, -1, -32768, 32767}},
        {"odd chunk before data",
         riff(fmt + chunk("LIST", "abc") + chunk("data", pcm_bytes)),
         true,
         {1, -1, -32768, 32767}},
        {"data cut short", riff(fmt + chunk("data", pcm_bytes)).substr(0, 44 + 6), true, {1, -1}},
        {"empty data", riff(fmt + chunk("data", "")), true, {}},
        {"48 kHz", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16)) + chunk("data", pcm_bytes)), false, {}},
        {"mono", riff(chunk("fmt ", fmt_body(1, 1, 44100, 16)) + chunk("data", pcm_bytes)), false, {}},
        {"24-bit", riff(chunk("fmt ", fmt_body(1, 2, 44100, 24)) + chunk("data", pcm_bytes)), false, {}},
        {"float", riff(chunk("fmt ", fmt_body(3, 2, 44100, 16)) + chunk("data", pcm_bytes)), false, {}},
        {"extensible float",
         riff(chunk("fmt ", fmt_body(3, 2, 44100, 16, true)) + chunk("data", pcm_bytes)),
         false,
         {}},
        {"data before fmt", riff(chunk("data", pcm_bytes) + fmt), false, {}},
        {"no data", riff(fmt), false, {}},
        {"not RIFF", "RIFX" + riff(fmt).substr(4), false, {}},
        {"short fmt", riff(chunk("fmt ", "\x01\x00\x02\x00") + chunk("data", pcm_bytes)), false, {}},
        {"truncated header", "RIFF", false, {}},
    };
    for (const Case &c : cases) {
        std::vector<int16_t> samples;
        std::string error;
        const bool ok =
            parse_wav(reinterpret_cast<const uint8_t *>(c.file.data()), c.file.size(), samples, error);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
        if (ok) {
            EXPECT_EQ(samples, c.samples) << c.name;
        } else {
            // A refusal has to come with a message. Its wording is left open, so changing the text
            // does not break the test.
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
}

TEST(RaopSendTone, IsReproducibleAndAtTheAskedLevel)
{
    const std::vector<int16_t> tone = make_tone(0.5, 441, -6);
    // Half a second at 44100 Hz is 22050 frames, and the samples are interleaved: left at even
    // indexes, right at odd ones.
    ASSERT_EQ(tone.size(), 22050u * 2);
    EXPECT_EQ(tone, make_tone(0.5, 441, -6));
    int16_t left_peak = 0, right_peak = 0;
    for (size_t i = 0; i < tone.size(); i += 2) {
        left_peak = std::max<int16_t>(left_peak, tone[i]);
        right_peak = std::max<int16_t>(right_peak, tone[i + 1]);
    }
    EXPECT_NEAR(left_peak, 16423, 2); // 32767 x 10^(-6/20)
    EXPECT_NEAR(right_peak, 16423, 40);
    // 441 Hz repeats every 100 samples on the left; 661.5 Hz on the right does not.
    EXPECT_EQ(tone[0], tone[200]);
    // Indexes 3 and 203 are the right channel of frames 1 and 101. Those 100 frames are one whole
    // cycle at 441 Hz but one and a half at 661.5 Hz, so the right sample comes back with its sign
    // turned.
    EXPECT_NE(tone[3], tone[203]);
}

// --- DMAP and Digest ------------------------------------------------------------------------

TEST(RaopSendDmap, ContainerHoldsTheGivenItemsInOrder)
{
    // The empty third argument yields no item at all, rather than an item of length 0. The
    // container's length 0x15 is 21: 8 + 2 bytes for the first item and 8 + 3 for the second; with
    // its own 8-byte header the whole is 29 bytes.
    const std::vector<uint8_t> dmap = build_dmap_metadata("Ti", "Art", "");
    // "Art" stands in a literal of its own because a hex escape takes as many hex digits as follow
    // it: "\x03Art" would read the A as part of the number. The explicit 29 keeps the zero bytes.
    const std::string expected("mlit\x00\x00\x00\x15"
                               "minm\x00\x00\x00\x02Ti"
                               "asar\x00\x00\x00\x03"
                               "Art",
                               29);
    EXPECT_EQ(std::string(dmap.begin(), dmap.end()), expected);
    // With nothing to hold, the container is still written, with a length of 0.
    const std::vector<uint8_t> empty = build_dmap_metadata("", "", "");
    EXPECT_EQ(std::string(empty.begin(), empty.end()), std::string("mlit\0\0\0\0", 8));
}

// md5_hex is checked by itself on the two inner hashes first. If only the last check fails, the
// fault lies in how digest_response joins its parts and not in the hash.
TEST(RaopSendDigest, MatchesTheRfc2617Example)
{
    // HA1 and HA2 of the example in RFC 2617 section 3.5.
    EXPECT_EQ(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(md5_hex("GET:/dir/index.html"), "39aff3a2bab6126f332b942af96d3366");
    // Without qop: MD5 of HA1 ":" nonce ":" HA2 (worked out separately with md5sum).
    EXPECT_EQ(digest_response("Mufasa", "testrealm@host.com", "Circle Of Life",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"),
              "670fd8c2df070c60b045671b8b24ff02");
}

TEST(RaopSendDigest, ChallengeParameters)
{
    // The opaque value holds a comma, the text nonce= and escaped quotes, so the challenge cannot
    // simply be split at commas.
    const std::string challenge = "Digest realm=\"AppleTV\", nonce=\"0123abcd\", opaque=\"x,nonce=\\\"no\"";
    EXPECT_EQ(digest_parameter(challenge, "realm"), "AppleTV");
    EXPECT_EQ(digest_parameter(challenge, "nonce"), "0123abcd");
    // The name must match as a whole: the tail of xnonce is not taken for nonce.
    EXPECT_EQ(digest_parameter("Digest xnonce=\"a\", nonce=\"b\"", "nonce"), "b");
    EXPECT_EQ(digest_parameter("Digest realm=\"AppleTV\"", "nonce"), "");
    // A value whose closing quote is missing gives the empty string, the same result as a
    // parameter that is not there.
    EXPECT_EQ(digest_parameter("Digest nonce=\"open", "nonce"), "");
}

// --- Packets --------------------------------------------------------------------------------

// Decodes one ALAC frame the way a receiver configured from the announced fmtp would.
std::vector<int16_t> decode_frame(const std::vector<uint8_t> &frame)
{
    // Uses FFmpeg's decoder, which shares no code with the packetizer, so an error made in
    // encoding is not undone by the same error in decoding. The result is interleaved stereo, or
    // empty if the frame does not decode, which then fails the caller's comparison.
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    codec_context_ptr ctx(avcodec_alloc_context3(codec));
    static const uint8_t config[36] = {0, 0, 0,    36,   'a', 'l', 'a', 'c', 0,  0, 0,    0,
                                       0, 0, 0x01, 0x60, 0,   16,  40,  10,  14, 2, 0,    255,
                                       0, 0, 0,    0,    0,   0,   0,   0,   0,  0, 0xac, 0x44};
    // FFmpeg wants extradata from its own allocator with zeroed padding behind it, because its bit
    // readers may read past the end. The padding is not counted in extradata_size. The buffer
    // belongs to the codec context from here on.
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(sizeof(config) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, config, sizeof(config));
    ctx->extradata_size = sizeof(config);
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_rate = samples_per_second;
    EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
    // The packet and the frame are plain pointers freed at the end of the function. The checks in
    // between are EXPECTs, which do not return early, so the frees are reached.
    AVPacket *packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(frame.size()));
    std::memcpy(packet->data, frame.data(), frame.size());
    AVFrame *decoded = av_frame_alloc();
    std::vector<int16_t> pcm;
    if (avcodec_send_packet(ctx.get(), packet) == 0 && avcodec_receive_frame(ctx.get(), decoded) == 0) {
        EXPECT_EQ(decoded->format, AV_SAMPLE_FMT_S16P);
        // The decoder gives one plane for each channel. They are woven back into left, right order
        // so that the result can be compared directly with what the packetizer was given.
        for (int i = 0; i < decoded->nb_samples; i++) {
            pcm.push_back(reinterpret_cast<int16_t *>(decoded->data[0])[i]);
            pcm.push_back(reinterpret_cast<int16_t *>(decoded->data[1])[i]);
        }
    }
    av_frame_free(&decoded);
    av_packet_free(&packet);
    return pcm;
}

// One packet's worth of tone with noise on top. The seed is fixed, so a given number makes the
// same signal on every run and a failure can be repeated.
std::vector<int16_t> noisy_signal(uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<int16_t> pcm =
        make_tone(static_cast<double>(frames_per_packet) / samples_per_second, 300, -3);
    // Halving the tone leaves room for the noise of -1000 to 1000: a -3 dB peak is about 23197, so
    // the sum stays within about 12600 and does not overflow int16_t. The remainder is cast to int
    // before 1000 is taken off, as an unsigned subtraction would wrap below zero.
    for (int16_t &s : pcm)
        s = static_cast<int16_t>(s / 2 + static_cast<int>(random() % 2001) - 1000);
    return pcm;
}

TEST(RaopSendPacketizer, FramesDecodeLosslessWithTheAnnouncedFrameLength)
{
    Packetizer packetizer(std::nullopt);
    // Silence, two noisy packets and a full-scale tone, to give the encoder very different
    // material. The tone is 10 ms or 441 frames, longer than a packet; encode takes
    // frames_per_packet of it, and the comparison below stops there too.
    const std::vector<int16_t> signals[] = {std::vector<int16_t>(frames_per_packet * 2, 0), noisy_signal(1),
                                            noisy_signal(2), make_tone(0.01, 1000, 0)};
    for (const std::vector<int16_t> &pcm : signals) {
        const std::vector<uint8_t> frame = packetizer.encode(pcm.data());
        ASSERT_GT(frame.size(), 3u);
        // An ALAC frame starts with a 3-bit tag, a 4-bit instance and 12 unused bits, so the flag
        // for an explicit sample count is bit 19: byte 2, mask 0x10. With the flag clear the
        // decoder takes the frame length from its configuration. The size check above covers the
        // read of frame[2].
        EXPECT_EQ(frame[2] & 0x10, 0) << "frame still carries a sample count";
        EXPECT_EQ(decode_frame(frame),
                  std::vector<int16_t>(pcm.begin(), pcm.begin() + frames_per_packet * 2));
    }
}

TEST(RaopSendPacketizer, PacketHasHeaderAndEncryptsOnlyWholeBlocks)
{
    AesKey key;
    // The key bytes run 1, 8, 15 up to 106 and the IV bytes 255 down to 240, so a swapped key and
    // IV or a reordered byte would change the ciphertext.
    for (int i = 0; i < 16; i++) {
        key.key[i] = static_cast<uint8_t>(i * 7 + 1);
        key.iv[i] = static_cast<uint8_t>(255 - i);
    }
    Packetizer clear(std::nullopt), encrypted(key);
    const std::vector<int16_t> pcm = noisy_signal(3);
    // The same audio, sequence number, timestamp and SSRC go through both packetizers; only the
    // last argument differs. It sets the RTP marker bit, which is why the second header byte is
    // 0xe0 here and 0x60 in the other packet.
    const std::vector<uint8_t> plain = clear.packet(pcm.data(), 0xfffe, 0x01020304, 0xa0b0c0d0, true);
    const std::vector<uint8_t> secret = encrypted.packet(pcm.data(), 0xfffe, 0x01020304, 0xa0b0c0d0, false);
    const std::vector<uint8_t> header = {0x80, 0xe0, 0xff, 0xfe, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0};
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 12), header);
    EXPECT_EQ(secret[1], 0x60);
    ASSERT_EQ(plain.size(), secret.size());
    // The 12-byte RTP header stays in the clear, and so does whatever is left after the last full
    // 16-byte block. A payload of 1000 bytes would have 992 encrypted and 8 clear.
    const size_t payload = plain.size() - 12, whole = payload / 16 * 16;
    // Without a remainder the check of the clear tail would compare two empty ranges and prove
    // nothing.
    ASSERT_NE(payload % 16, 0u) << "pick a signal whose frame leaves a clear tail";

    // Decrypting the whole blocks with the stream's key and IV gives the clear payload back.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes.
    std::vector<uint8_t> decrypted(whole + 16);
    int length = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.key, key.iv), 1);
    // The stream carries no padding. With padding left on, OpenSSL would hold back the last block
    // until the final call, and `length` would come out 16 short.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, decrypted.data(), &length, secret.data() + 12, static_cast<int>(whole)),
              1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::vector<uint8_t>(decrypted.begin(), decrypted.begin() + length),
              std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 12 + static_cast<long>(whole)));
    EXPECT_EQ(std::vector<uint8_t>(secret.begin() + 12 + static_cast<long>(whole), secret.end()),
              std::vector<uint8_t>(plain.begin() + 12 + static_cast<long>(whole), plain.end()));
    // The first payload block must differ from the clear one, so encryption has really taken
    // place.
    EXPECT_NE(std::vector<uint8_t>(secret.begin() + 12, secret.begin() + 28),
              std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 28));
    // Every packet starts the chain again from the stream's IV.
    EXPECT_EQ(encrypted.packet(pcm.data(), 0xfffe, 0x01020304, 0xa0b0c0d0, false), secret);
}

TEST(RaopSendOrder, ShufflesWithinGroupsAndKeepsTheFirstPacketFirst)
{
    // Sizes 0 and 1 both mean no reordering. The 53 packets are not a multiple of 2, 5 or 16, so
    // the last group is short in those cases: with 16 there are three full groups and one of 5.
    for (int reorder : {0, 1, 2, 5, 16}) {
        std::mt19937 random(11);
        const std::vector<size_t> order = send_order(53, reorder, random);
        ASSERT_EQ(order.size(), 53u);
        EXPECT_EQ(order[0], 0u);
        // If the sorted copy reads 0, 1, 2 and so on, the order is a permutation: no packet is
        // lost and none is sent twice.
        std::vector<size_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); i++)
            ASSERT_EQ(sorted[i], i);
        // With a group of 1 the check below becomes order[i] == i. With a group of 5, position 7
        // may hold 5 to 9 and nothing else, which bounds how far a packet can move.
        const size_t group = reorder < 2 ? 1 : static_cast<size_t>(reorder);
        for (size_t i = 0; i < order.size(); i++)
            EXPECT_EQ(order[i] / group, i / group) << reorder << " at " << i;
        if (reorder >= 5) {
            EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
        }
    }
}

// --- Apple-Response check -------------------------------------------------------------------

class RaopSendResponse : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Called once for a suite, and once more for the suite of RaopSendDialogue, which inherits
        // it. The key is borrowed from the shared test key and is not freed here.
        private_key_ = support::shared_key(1024).pkey();
        public_pem_ = support::shared_key(1024).public_pem();
    }

    // The receiver's side: the raw private-key operation on the framed block.
    static std::string sign(const Bytes &data)
    {
        // Builds the PKCS #1 type 1 frame by hand: 00 01, a run of ff, 00, then the data, filling
        // the key length exactly. With a 1024-bit key that is 128 bytes, so 32 bytes of data get
        // 93 of ff and 38 bytes get 87. The data must be at least 3 bytes shorter than the key, or
        // the count of ff would wrap.
        const size_t keylen = static_cast<size_t>(EVP_PKEY_get_size(private_key_));
        Bytes padded = data;
        // A challenge with an IPv4 address and a hardware address is 16 + 4 + 6 = 26 bytes and is
        // filled with zeros to 32. With an IPv6 address it is 38 and stays as it is.
        if (padded.size() < 32) padded.resize(32, 0);
        Bytes block = {0x00, 0x01};
        block.insert(block.end(), keylen - padded.size() - 3, 0xff);
        block.push_back(0x00);
        block.insert(block.end(), padded.begin(), padded.end());
        c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(private_key_, nullptr));
        // Raw RSA decryption is the private-key operation on a block, the same arithmetic as
        // signing. With RSA_NO_PADDING OpenSSL adds no framing of its own, so the block above goes
        // through unchanged and has to be exactly as long as the key.
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
        Bytes signature(keylen);
        size_t length = keylen;
        EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), signature.data(), &length, block.data(), block.size()), 1);
        return base64_encode_unpadded(signature);
    }

    static Bytes join(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Static, as they are filled once for the suite and used by the static sign(); inline lets
    // them be defined inside the class.
    static inline EVP_PKEY *private_key_ = nullptr;
    static inline std::string public_pem_;
};

TEST_F(RaopSendResponse, AcceptsOnlyTheSignatureOfOurChallenge)
{
    const ReceiverKey key = ReceiverKey::from_pem(public_pem_);
    const Bytes challenge(16, 0x42), other(16, 0x43);
    const Bytes ipv4 = {127, 0, 0, 1}, ipv6(16, 0x20), hwaddr = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    // Differs from `hwaddr` in the last byte alone, so the comparison has to reach the end of the
    // address.
    const Bytes wrong_hwaddr = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
    struct Case {
        const char *name;
        Bytes signed_data;
        Bytes address;
        std::optional<Bytes> hwaddr;
        bool accepted;
    };
    // An empty optional means that the hardware address is not known and the six bytes for it may
    // be anything. The length still counts: 39 bytes are refused even then, and the challenge and
    // the network address are compared in either case.
    const Case cases[] = {
        {"padded block, exact", join({challenge, ipv4, hwaddr}), ipv4, hwaddr, true},
        {"padded block, any address", join({challenge, ipv4, hwaddr}), ipv4, std::nullopt, true},
        {"38 bytes, no padding", join({challenge, ipv6, hwaddr}), ipv6, hwaddr, true},
        {"38 bytes, any address", join({challenge, ipv6, hwaddr}), ipv6, std::nullopt, true},
        {"other hardware address", join({challenge, ipv4, hwaddr}), ipv4, wrong_hwaddr, false},
        {"other challenge", join({other, ipv4, hwaddr}), ipv4, std::nullopt, false},
        {"other address", join({challenge, Bytes{127, 0, 0, 2}, hwaddr}), ipv4, std::nullopt, false},
        {"too much after the address", join({challenge, ipv6, hwaddr, Bytes{1}}), ipv6, std::nullopt, false},
    };
    for (const Case &c : cases) {
        // verify_response returns a description of the problem, so an empty string is the sign of
        // success.
        const std::string problem = key.verify_response(sign(c.signed_data), challenge, c.address, c.hwaddr);
        EXPECT_EQ(problem.empty(), c.accepted) << c.name << ": " << problem;
    }
    EXPECT_FALSE(key.verify_response("not base64!", challenge, ipv4, std::nullopt).empty());
    // This one is valid base64 but decodes to three bytes, far short of a 128-byte signature.
    EXPECT_FALSE(key.verify_response("QUJD", challenge, ipv4, std::nullopt).empty());
}

TEST_F(RaopSendResponse, WrappedKeyUnwrapsWithOaepSha1)
{
    // Wraps with the public half and unwraps through OpenSSL directly, so the padding and hash
    // that wrap uses are pinned from outside. A round trip through the project's own code would
    // not notice if both sides changed together.
    const ReceiverKey key = ReceiverKey::from_pem(public_pem_);
    const Bytes aes_key(16, 0x5a);
    const Bytes wrapped = key.wrap(aes_key);
    c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(private_key_, nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    // The padding mode has to be set before the OAEP hash; OpenSSL refuses the hash while another
    // padding is in force.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()), 1);
    Bytes out(wrapped.size());
    // Goes in as the room in `out` and comes back as the length of the plaintext. The wrapped
    // block is as long as the key, the plaintext 16 bytes, hence the resize before the comparison.
    size_t length = out.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, wrapped.data(), wrapped.size()), 1);
    out.resize(length);
    EXPECT_EQ(out, aes_key);
}

TEST(RaopSendKey, RefusesTextWithoutAnRsaKey)
{
    // Correct PEM markers around bytes that are no key, and then no text at all: both throw, so a
    // ReceiverKey never comes out of either.
    EXPECT_THROW(ReceiverKey::from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
                 std::runtime_error);
    EXPECT_THROW(ReceiverKey::from_pem(""), std::runtime_error);
}

// --- The sender's clock and its timing packets ------------------------------------------------

uint32_t get32(const uint8_t *p)
{
    // Reads network byte order. The bytes are widened before the shift because a uint8_t would be
    // promoted to int, and 0x80 or more shifted by 24 does not fit there.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t get64(const uint8_t *p)
{
    return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4);
}

// NTP time back to ns, for times below 2^32 s.
int64_t ntp_ns(uint64_t ntp)
{
    // The fraction counts units of 2^-32 s. Adding 2^31 before the shift rounds to the nearest
    // nanosecond: 0x40000000 gives 250000000. The product stays below 2^62, so it does not
    // overflow 64 bits.
    return static_cast<int64_t>(ntp >> 32) * 1000000000 +
           static_cast<int64_t>(((ntp & 0xffffffffu) * 1000000000u + 0x80000000u) >> 32);
}

TEST(RaopSendClock, OffsetAndDriftFromTheAnchorAndBack)
{
    // The sender's time is anchor + offset + elapsed x (1 + ppm / 10^6). At 100 ppm, 600 s after
    // the anchor it has gained 60 ms on top of the offset. The drift also applies backwards, which
    // the time 2 s before the anchor checks.
    struct Case {
        double offset_s, ppm;
    };
    const Case cases[] = {{0, 0}, {1000, 0}, {-5, 0}, {1000, 100}, {1000, -100}, {3.25, 2500}};
    const int64_t anchor = 7'000'000'000;
    for (const Case &c : cases) {
        const auto offset = static_cast<int64_t>(c.offset_s * 1e9);
        const SenderClock clock(offset, c.ppm, anchor);
        for (int64_t since :
             {int64_t{0}, int64_t{1'000'000}, int64_t{600'000'000'000}, int64_t{-2'000'000'000}}) {
            const int64_t expected =
                anchor + offset + std::llround(static_cast<double>(since) * (1 + c.ppm * 1e-6));
            EXPECT_EQ(clock.sender_ns(anchor + since), expected) << c.offset_s << " s, " << c.ppm << " ppm";
            // The way back is allowed 1 ns, since the forward result was already rounded to whole
            // nanoseconds.
            EXPECT_NEAR(static_cast<double>(clock.local_ns(expected)), static_cast<double>(anchor + since),
                        1.0);
        }
    }
}

TEST(RaopSendClock, NtpTimeHasSecondsAndAFractionAndWraps)
{
    struct Case {
        int64_t ns;
        uint64_t ntp;
    };
    // Seconds are in the upper 32 bits and the fraction in the lower, counted from the clock's
    // zero with no calendar epoch added: 1.5 s is 1 and 0x80000000. Negative time rounds down to a
    // whole second, so -0.5 s is second -1 (0xffffffff) plus one half.
    const Case cases[] = {
        {0, 0},
        {1'500'000'000, 0x180000000ull},
        {250'000'000, 0x40000000ull},
        {-500'000'000, 0xffffffff80000000ull},       // half a second before zero
        {4'294'967'297'000'000'000, 0x100000000ull}, // 2^32 + 1 s: the seconds wrap
    };
    for (const Case &c : cases)
        EXPECT_EQ(SenderClock::ntp(c.ns), c.ntp) << c.ns;
}

TEST(RaopSendClock, SyncPacketCarriesItsFields)
{
    for (bool first : {true, false}) {
        // 0x00015880 is 88192 and 0xfffffff0 lies 16 before the wrap, so the unsigned difference
        // checked below is 88192 + 16 = 88208. Only the first byte depends on `first`.
        const auto packet = sync_packet(0xfffffff0u, 0x0102030405060708ull, 0x00015880u, first);
        EXPECT_EQ(packet[0], first ? 0x90 : 0x80);
        EXPECT_EQ(packet[1], 0xd4);
        EXPECT_EQ(get32(packet.data() + 4), 0xfffffff0u);
        EXPECT_EQ(get64(packet.data() + 8), 0x0102030405060708ull);
        EXPECT_EQ(get32(packet.data() + 16), 0x00015880u);
        // rtp_next - rtp_now is the latency, across the wrap of RTP time.
        EXPECT_EQ(get32(packet.data() + 16) - get32(packet.data() + 4), 88208u);
    }
}

TEST(RaopSendClock, TimingReplyEchoesTheTransmitTimeAsOrigin)
{
    uint8_t request[32] = {0x80, 0xd2, 0x00, 0x07};
    for (int i = 0; i < 8; i++) {
        // The request's own origin field is filled with a different pattern, so a reply that
        // copied the wrong field would be seen. Bytes 24 to 31 are the transmit time, which has to
        // come back in bytes 8 to 15.
        request[8 + i] = 0xaa;                         // origin: not echoed
        request[24 + i] = static_cast<uint8_t>(i + 1); // transmit
    }
    // The receive time goes to bytes 16 to 23 and the transmit time to 24 to 31. The two patterns
    // differ so that exchanged arguments would fail.
    const auto reply = timing_reply(request, 0x1111111122222222ull, 0x3333333344444444ull);
    EXPECT_EQ(reply[0], 0x80);
    EXPECT_EQ(reply[1], 0xd3);
    EXPECT_EQ(get32(reply.data() + 4), 0u);
    EXPECT_EQ(get64(reply.data() + 8), 0x0102030405060708ull);
    EXPECT_EQ(get64(reply.data() + 16), 0x1111111122222222ull);
    EXPECT_EQ(get64(reply.data() + 24), 0x3333333344444444ull);

    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        bool request;
    };
    std::vector<uint8_t> full(request, request + 32);
    std::vector<uint8_t> plain = full, reply_type = full, longer = full;
    // 0x52 is the request type 0xd2 without the marker bit 0x80, and is still a request. 0xd3 is
    // the reply type; taking it for a request would mean answering replies. One byte more than 32
    // is allowed, one fewer is not.
    plain[1] = 0x52;
    reply_type[1] = 0xd3;
    longer.push_back(0);
    const Case cases[] = {{"request", full, true},
                          {"without marker bit", plain, true},
                          {"longer", longer, true},
                          {"31 bytes", std::vector<uint8_t>(full.begin(), full.end() - 1), false},
                          {"a reply", reply_type, false}};
    for (const Case &c : cases)
        EXPECT_EQ(is_timing_request(c.packet.data(), c.packet.size()), c.request) << c.name;
}

TEST(RaopSendHistory, KeepsTheLastThousandPacketsAcrossTheSequenceWrap)
{
    PacketHistory history;
    EXPECT_EQ(history.find(0), nullptr);
    // The numbers pass 65535 at i = 536 and start again at 0, so the history has to compare them
    // modulo 2^16.
    const uint16_t first = 65000;
    const size_t count = 1700;
    // The packet's content is its index in two bytes. That shows below whether find returned the
    // packet asked for or another one with the wrong number; one byte would repeat after 256
    // packets.
    for (size_t i = 0; i < count; i++)
        history.add(static_cast<uint16_t>(first + i),
                    {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    size_t found = 0;
    for (size_t i = 0; i < count; i++) {
        const std::vector<uint8_t> *packet = history.find(static_cast<uint16_t>(first + i));
        const bool kept = i >= count - history_length;
        ASSERT_EQ(packet != nullptr, kept) << i;
        if (!packet) continue;
        EXPECT_EQ(*packet, (std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
        found++;
    }
    EXPECT_EQ(found, history_length);
    // The number right after the last one added must not be found, though an older packet may have
    // occupied its place.
    EXPECT_EQ(history.find(static_cast<uint16_t>(first + count)), nullptr); // not sent yet
}

// --- UDP on loopback ------------------------------------------------------------------------

// A UDP socket bound to a free port on 127.0.0.1.
class UdpPort
{
  public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // then tells which. Tests can therefore run side by side without agreeing on ports.
    UdpPort()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        std::memcpy(&address_, &address, sizeof(address));
        // Most tests read the socket only after the whole stream has been sent, so the datagrams
        // have to wait in the kernel. 4 MiB is a request: the kernel may grant less, and the
        // result is not checked.
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~UdpPort() { close(fd_); }
    // The object owns its descriptor; a copy would close the same number a second time.
    UdpPort(const UdpPort &) = delete;
    UdpPort &operator=(const UdpPort &) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return ntohs(reinterpret_cast<const sockaddr_in &>(address_).sin_port); }
    const sockaddr_storage &address() const { return address_; }

    // Every datagram that arrives until none has come for `quiet_ms`, or the first `most`.
    std::vector<std::vector<uint8_t>> drain(int quiet_ms = 200, size_t most = SIZE_MAX)
    {
        // The quiet time starts again with every datagram, so the call returns `quiet_ms` after
        // the last one. With `most` = 1 a long quiet time is only an upper limit: drain(5000, 1)
        // returns as soon as one datagram is there.
        std::vector<std::vector<uint8_t>> out;
        pollfd p{fd_, POLLIN, 0};
        while (out.size() < most && poll(&p, 1, quiet_ms) > 0) {
            // 65536 bytes is more than a UDP datagram can hold, so none is cut off.
            std::vector<uint8_t> buffer(65536);
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0) break;
            buffer.resize(static_cast<size_t>(n));
            out.push_back(std::move(buffer));
        }
        return out;
    }

  private:
    int fd_ = -1;
    sockaddr_storage address_{};
};

TEST(RaopSendDelayLine, HoldsEachDatagramUpToTheMaximumDelay)
{
    UdpPort to;
    int from = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(from, 0);
    // Times are passed in rather than read from a clock, so the test decides which datagrams are
    // due. They all enter at 1 s and are due between 1 s and 1 s + 10 ms.
    constexpr int64_t max_value = 10'000'000;
    constexpr int count_limit = 200;
    DelayLine line(max_value, 5);
    for (int i = 0; i < count_limit; i++) {
        // The payload is the datagram's index. 200 fits in a byte, so each one can be recognised
        // on arrival.
        const uint8_t byte = static_cast<uint8_t>(i);
        line.send(from, to.address(), &byte, 1, 1'000'000'000);
    }
    EXPECT_EQ(line.held(), static_cast<size_t>(count_limit));
    ASSERT_TRUE(line.next_release().has_value());
    EXPECT_GE(*line.next_release(), 1'000'000'000);
    // One nanosecond before the time of sending nothing may leave: the delay is never negative.
    EXPECT_EQ(line.release(999'999'999), 0u);
    // Halfway through the range some have left and some have not, so the delays are spread and not
    // all alike. By the maximum delay the rest must have gone.
    const size_t early = line.release(1'000'000'000 + max_value / 2);
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, static_cast<size_t>(count_limit));
    EXPECT_EQ(early + line.release(1'000'000'000 + max_value), static_cast<size_t>(count_limit));
    EXPECT_FALSE(line.next_release().has_value());
    const auto got = to.drain();
    ASSERT_EQ(got.size(), static_cast<size_t>(count_limit));
    // Independent delays: the datagrams overtake each other.
    std::vector<int> order;
    for (const auto &d : got)
        order.push_back(d[0]);
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), static_cast<size_t>(count_limit));

    // With a maximum delay of 0 the datagram goes straight out in send, and no release is needed.
    DelayLine direct(0, 5);
    const uint8_t byte = 7;
    direct.send(from, to.address(), &byte, 1, 0);
    EXPECT_EQ(direct.held(), 0u);
    EXPECT_EQ(to.drain().size(), 1u);
    close(from);
}

// A held datagram is finished just before it leaves, told how late that is against its time: the
// timing server restamps a reply's transmit time with it, so that the thread's own wake-up does
// not read as delay on the wire.
TEST(RaopSendDelayLine, FinishesEachHeldDatagramWithHowLateItLeaves)
{
    UdpPort to;
    int from = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(from, 0);
    constexpr int64_t start = 1'000'000'000, max_delay = 10'000'000, late_release = start + 3 * max_delay;
    constexpr int count = 20;
    DelayLine line(max_delay, 9);
    // Runs when the datagram leaves and overwrites its payload with the lateness, which the test
    // then reads at the other end.
    auto stamp_late = [](uint8_t *bytes, size_t length, int64_t late_ns) {
        ASSERT_EQ(length, sizeof late_ns);
        std::memcpy(bytes, &late_ns, sizeof late_ns);
    };
    for (int i = 0; i < count; i++) {
        // -1 lies outside every range checked below, so a datagram that left without being
        // finished would be noticed.
        const int64_t unset = -1;
        uint8_t bytes[sizeof unset];
        std::memcpy(bytes, &unset, sizeof unset);
        line.send(from, to.address(), bytes, sizeof bytes, start, stamp_late);
    }
    // Releasing at exactly the earliest due time lets one datagram go with a lateness of 0.
    ASSERT_EQ(line.release(*line.next_release()), 1u); // the first, on time
    // This release is at start + 30 ms, while the datagrams were due 0 to 10 ms after the start,
    // so they are between 20 and 30 ms late.
    ASSERT_EQ(line.release(late_release), static_cast<size_t>(count - 1));
    const auto got = to.drain();
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    std::set<int64_t> lates;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].size(), sizeof(int64_t));
        int64_t late = 0;
        std::memcpy(&late, got[i].data(), sizeof late);
        // The datagram released first is also read first, as both go through the same loopback
        // socket in order.
        if (i == 0) {
            EXPECT_EQ(late, 0);
        } else {
            // Each was due within max_delay of the start.
            EXPECT_GE(late, late_release - start - max_delay) << i;
            EXPECT_LE(late, late_release - start) << i;
        }
        lates.insert(late);
    }
    EXPECT_EQ(lates.size(), static_cast<size_t>(count)); // each its own delay
    close(from);
}

// A receiver's three ports, and what a stream from RtpSender brought to them.
struct FakeReceiver {
    UdpPort data, control;

    SendTarget target() const
    {
        // The stored address supplies the host, and the two ports are given beside it in host byte
        // order.
        SendTarget t;
        t.receiver = data.address();
        t.server_port = data.port();
        t.control_port = control.port();
        return t;
    }
};

// Two parallel lists: rtp[i] and due[i] belong to the same packet, in the order of the text. The
// due times are on the host's monotonic clock, in nanoseconds.
struct Timeline {
    std::vector<uint32_t> rtp;
    std::vector<int64_t> due;
};

Timeline parse_timeline(const std::string &text)
{
    Timeline t;
    std::istringstream in(text);
    uint32_t rtp;
    int64_t due;
    // Takes pairs of numbers separated by white space and stops at the first thing that is not
    // one. A damaged line therefore shortens the result, which the callers notice by its size.
    while (in >> rtp >> due) {
        t.rtp.push_back(rtp);
        t.due.push_back(due);
    }
    return t;
}

StreamPlan test_plan(std::ostream *timeline)
{
    StreamPlan plan;
    // The sequence number wraps at packet 36 (65500 + 36 = 65536). The timestamp has 65536 frames
    // to go, so at 352 a packet it wraps inside packet 186, which the 300-packet stream below
    // reaches.
    plan.first_seqnum = 65500;
    plan.first_timestamp = 0xffff0000u; // RTP time wraps within the stream
    plan.ssrc = 0x01020304;
    // Two seconds at 44100 Hz. The tests rely on this figure when they turn a sync packet's time
    // into a due time.
    plan.latency = 88200;
    plan.timeline = timeline;
    return plan;
}

TEST(RaopSendStream, SyncPacketsAndTimelineDescribeOneTimeline)
{
    const SenderClock clock(1000'000'000'000, 100);
    RtpSender sender(AF_INET, false, 3, clock);
    // Two receivers get the same stream, so the packet and sync counts below are checked for each
    // of them separately.
    FakeReceiver rooms[2];
    for (FakeReceiver &room : rooms)
        sender.connect(room.target());
    Packetizer packetizer(std::nullopt);
    constexpr size_t packet_count = 300;
    const std::vector<int16_t> pcm(packet_count * frames_per_packet * 2, 0);
    std::ostringstream timeline_text;
    StreamPlan plan = test_plan(&timeline_text);
    // 300 packets last about 2.4 s in real time; at 50 times the speed they are sent in about 48
    // ms.
    plan.speed = 50;
    sender.stream(packetizer, pcm, plan, nullptr);
    sender.linger(0);

    const Timeline timeline = parse_timeline(timeline_text.str());
    ASSERT_EQ(timeline.rtp.size(), packet_count);
    for (size_t i = 0; i < packet_count; i++)
        ASSERT_EQ(timeline.rtp[i], static_cast<uint32_t>(plan.first_timestamp + i * frames_per_packet));
    // At 50 times real time on a clock 100 ppm fast, slots are 352 / 44100 / 50 / (1 + 1e-4) s apart.
    const double slot_ns = 352e9 / 44100 / 50 / (1 + 100e-6);
    // Only 2 ns of error are allowed over 299 slots, so the due times must be computed from the
    // start of the stream. Adding up rounded slots would drift beyond that.
    EXPECT_NEAR(static_cast<double>(timeline.due.back() - timeline.due.front()), slot_ns * (packet_count - 1),
                2.0);

    for (FakeReceiver &room : rooms) {
        EXPECT_EQ(room.data.drain().size(), packet_count);
        const auto syncs = room.control.drain();
        // A sync packet goes with slot 0 and every sync_interval-th slot after it, so the count is
        // packet_count / sync_interval rounded up.
        ASSERT_EQ(syncs.size(), (packet_count + sync_interval - 1) / sync_interval);
        for (size_t k = 0; k < syncs.size(); k++) {
            const std::vector<uint8_t> &sync = syncs[k];
            ASSERT_EQ(sync.size(), 20u);
            EXPECT_EQ(sync[0], k == 0 ? 0x90 : 0x80) << k;
            EXPECT_EQ(sync[1], 0xd4);
            const uint32_t rtp_now = get32(sync.data() + 4), rtp_next = get32(sync.data() + 16);
            // The unsigned subtraction gives the latency also for the packets where RTP time has
            // wrapped between the two fields.
            EXPECT_EQ(rtp_next - rtp_now, plan.latency);
            const size_t slot = k * sync_interval;
            EXPECT_EQ(rtp_next, timeline.rtp[slot]);
            // Frame rtp_next is due a latency after ntp_now: the timeline says the same.
            const int64_t due = clock.local_ns(ntp_ns(get64(sync.data() + 8)) + 2'000'000'000);
            // The sync packet's time is on the sender's clock. It is turned into nanoseconds,
            // moved on by the 2 s of latency and brought back to the host's clock, where it must
            // meet the timeline within a microsecond.
            EXPECT_NEAR(static_cast<double>(due), static_cast<double>(timeline.due[slot]), 1000.0) << k;
        }
    }
}

// After its last packet a paced stream is played out: play_out returns once the frame after the
// last one is due on the timeline, having gone on with sync packets on the same line and answered
// resend and timing requests meanwhile. A stream sent as fast as it goes is not played out.
TEST(RaopSendStream, PlayOutLastsUntilTheLastFrameIsDueAndKeepsTheStreamServed)
{
    // A slow sender clock stretches its intervals on the host's clock. A packet at 20 times the
    // speed takes 399093 ns by the sender and about 399692 ns by the host, and the latency grows
    // in the same proportion. Leaving out the drift would miss the tolerances below.
    const double ppm = -1500;
    const SenderClock clock(5'000'000'000, ppm);
    RtpSender sender(AF_INET, false, 6, clock);
    FakeReceiver room;
    sender.connect(room.target());
    Packetizer packetizer(std::nullopt);
    constexpr size_t packet_count = 10;
    const std::vector<int16_t> pcm(packet_count * frames_per_packet * 2, 0);
    std::ostringstream timeline_text;
    StreamPlan plan = test_plan(&timeline_text);
    plan.speed = 20;
    plan.latency = 22050; // 0.5 s
    sender.stream(packetizer, pcm, plan, nullptr);
    const Timeline timeline = parse_timeline(timeline_text.str());
    ASSERT_EQ(timeline.due.size(), packet_count);
    // Where the timeline puts the slot after the last, on this host's clock.
    const double slot_local_ns = 352e9 / 44100 / plan.speed / (1 + ppm * 1e-6);
    // The end of the stream: the due time of the packet that would have followed the last one.
    const double end = static_cast<double>(timeline.due.back()) + slot_local_ns;

    // A resend request from the room's control port and a timing request, both during the wait.
    UdpPort timing;
    // play_out blocks this thread, so the requests are sent from another. The lambda uses the
    // sender and the sockets by reference; join comes before any of them goes.
    std::thread asker([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(sender.control_port());
        const auto seqnum = static_cast<uint16_t>(plan.first_seqnum + 3);
        // Asks for one packet: the first missing sequence number in bytes 4 and 5, the count in 6
        // and 7. 65500 + 3 is still below the wrap.
        const uint8_t resend[8] = {
            0x80, 0xd5, 0, 1, static_cast<uint8_t>(seqnum >> 8), static_cast<uint8_t>(seqnum), 0, 1};
        sendto(room.control.fd(), resend, sizeof resend, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        uint8_t request[32] = {0x80, 0xd2, 0x00, 0x07};
        to.sin_port = htons(sender.timing_port());
        sendto(timing.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    });
    sender.play_out();
    // Read before the join, because the time spent there would hide a play_out that came back too
    // early.
    const int64_t returned = monotonic_ns();
    asker.join();
    sender.linger(0);
    EXPECT_GE(static_cast<double>(returned), end - 1000.0);
    EXPECT_EQ(sender.stats().resent, 1u);
    EXPECT_EQ(timing.drain(1000, 1).size(), 1u);

    // Sync packets on the stream's line, at every sync slot before the end: a slot is sent a
    // latency before it is due.
    const double latency_local_ns = 0.5e9 / (1 + ppm * 1e-6);
    size_t expected_syncs = 0;
    // Counts the sync slots whose sending time, due time less latency, falls before the end. The
    // stream has 10 packets, but the half second of latency spans about 1250 more slots, so most
    // of the sync packets belong to slots without audio.
    for (size_t slot = 0;
         static_cast<double>(timeline.due[0]) + static_cast<double>(slot) * slot_local_ns - latency_local_ns <
         end;
         slot += sync_interval)
        expected_syncs++;
    ASSERT_GT(expected_syncs, 2u) << "the wait is to span sync slots";
    std::vector<std::vector<uint8_t>> syncs;
    size_t resends = 0;
    for (const auto &packet : room.control.drain()) {
        ASSERT_GE(packet.size(), 4u);
        // A resent packet is the original RTP packet behind a 4-byte header, so its sequence
        // number sits at bytes 6 and 7 instead of 2 and 3. Both kinds arrive at the control port
        // and are told apart by the second byte.
        if (packet[1] == 0xd6) {
            resends++;
            EXPECT_EQ(packet[6] << 8 | packet[7], (plan.first_seqnum + 3) & 0xffff);
        } else if (packet[1] == 0xd4) {
            syncs.push_back(packet);
        }
    }
    EXPECT_EQ(resends, 1u);
    ASSERT_EQ(syncs.size(), expected_syncs);
    for (size_t k = 0; k < syncs.size(); k++) {
        const std::vector<uint8_t> &sync = syncs[k];
        // Only the very first sync packet of the stream carries the first-packet flag. Those sent
        // by play_out go on in the same series and do not start a new one.
        EXPECT_EQ(sync[0], k == 0 ? 0x90 : 0x80) << k;
        const uint32_t rtp_now = get32(sync.data() + 4), rtp_next = get32(sync.data() + 16);
        EXPECT_EQ(rtp_next - rtp_now, plan.latency) << k;
        EXPECT_EQ(rtp_next,
                  static_cast<uint32_t>(plan.first_timestamp + k * sync_interval * frames_per_packet));
        const int64_t due = clock.local_ns(ntp_ns(get64(sync.data() + 8)) + 500'000'000);
        // Past the last packet the timeline has no entries, so the due time is extended from the
        // first one at the slot length. Timestamps and times must stay on that one line.
        EXPECT_NEAR(static_cast<double>(due),
                    static_cast<double>(timeline.due[0]) +
                        static_cast<double>(k * sync_interval) * slot_local_ns,
                    1000.0)
            << k;
    }

    // As fast as it goes: the timeline's due times are no reason to wait.
    RtpSender fast(AF_INET, false, 7, clock);
    FakeReceiver other;
    fast.connect(other.target());
    std::ostringstream fast_text;
    // The plan is made afresh so that its timeline points to fast_text, and the latency is back to
    // 2 s. That leaves a wide gap between a prompt return and the last due time.
    plan = test_plan(&fast_text);
    plan.speed = 0;
    fast.stream(packetizer, pcm, plan, nullptr);
    fast.play_out();
    const int64_t fast_returned = monotonic_ns();
    EXPECT_LT(fast_returned, parse_timeline(fast_text.str()).due.back());
}

TEST(RaopSendStream, JitteredPacketsAllArriveAndTheFirstComesFirst)
{
    const SenderClock clock(0, 0);
    RtpSender sender(AF_INET, false, 9, clock, 5'000'000);
    FakeReceiver room;
    sender.connect(room.target());
    Packetizer packetizer(std::nullopt);
    constexpr size_t packet_count = 200;
    std::vector<int16_t> pcm(packet_count * frames_per_packet * 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<int16_t>(i * 7);
    StreamPlan plan = test_plan(nullptr);
    // Sent as fast as possible, the packets lie much closer together than the 5 ms of jitter, so
    // they are bound to overtake each other.
    plan.speed = 0;
    sender.stream(packetizer, pcm, plan, nullptr);
    sender.linger(0);
    const auto packets = room.data.drain();
    ASSERT_EQ(packets.size(), packet_count);
    std::vector<uint16_t> seqnums;
    for (const auto &p : packets)
        seqnums.push_back(static_cast<uint16_t>(p[2] << 8 | p[3]));
    // The first packet is the exception to the jitter's reordering: it has to arrive before any
    // other.
    EXPECT_EQ(seqnums[0], plan.first_seqnum);
    std::set<uint16_t> distinct(seqnums.begin(), seqnums.end());
    EXPECT_EQ(distinct.size(), packet_count);
    // Numbers are compared by their distance from the first one, so the wrap does not count as
    // disorder: 65535 is 35 and 0 is 36. A plain comparison would find the sequence unsorted even
    // without jitter.
    EXPECT_FALSE(std::is_sorted(seqnums.begin(), seqnums.end(), [&](uint16_t a, uint16_t b) {
        return static_cast<uint16_t>(a - plan.first_seqnum) < static_cast<uint16_t>(b - plan.first_seqnum);
    }));
}

TEST(RaopSendStream, AnswersTimingRequestsFromItsClock)
{
    const SenderClock clock(-3'000'000'000, -250); // below zero at start-up: the seconds wrap
    RtpSender sender(AF_INET, false, 4, clock);
    UdpPort timing;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sender.timing_port());
    struct Case {
        const char *name;
        size_t length;
        uint8_t type;
        bool answered;
    };
    // A good request follows the two that are ignored, which shows that they do not stop the
    // server from answering.
    const Case cases[] = {{"request", 32, 0xd2, true},
                          {"short", 24, 0xd2, false},
                          {"a reply", 32, 0xd3, false},
                          {"second request", 32, 0xd2, true}};
    uint64_t answered = 0;
    for (const Case &c : cases) {
        std::vector<uint8_t> request(c.length, 0);
        request[0] = 0x80;
        request[1] = c.type;
        request[3] = 0x07;
        // Fills the transmit time with a pattern to look for in the reply. The 24-byte request
        // ends where that field would start, so nothing is written for it.
        for (size_t i = 24; i < c.length; i++)
            request[i] = static_cast<uint8_t>(0x30 + i);
        // Taken on the sender's clock just before the request and again after the reply. The
        // receive and transmit times in the reply must lie between the two, in that order.
        const uint64_t before = SenderClock::ntp(clock.now());
        ASSERT_EQ(sendto(timing.fd(), request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof(to)),
                  static_cast<ssize_t>(request.size()));
        // An expected reply may take up to 5 s but ends the wait when it comes. For the others 100
        // ms of silence counts as no answer.
        const auto replies = c.answered ? timing.drain(5000, 1) : timing.drain(100);
        const uint64_t after = SenderClock::ntp(clock.now());
        ASSERT_EQ(replies.size(), c.answered ? 1u : 0u) << c.name;
        if (!c.answered) continue;
        answered++;
        const std::vector<uint8_t> &reply = replies[0];
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[1], 0xd3);
        EXPECT_EQ(get64(reply.data() + 8), get64(request.data() + 24)) << c.name;
        const uint64_t received = get64(reply.data() + 16), sent = get64(reply.data() + 24);
        // Differences, so that the wrap of the seconds does not matter.
        EXPECT_LE(received - before, after - before) << c.name;
        EXPECT_LE(sent - received, after - received) << c.name;
    }
    // The counter leaves out the packets that were ignored, so it stands at 2 here.
    EXPECT_EQ(sender.timing_replies(), answered);
}

#ifdef RAOP_SEND
// The exit status of raop-send run with `args`, its output thrown away.
int run_raop_send(std::vector<std::string> args)
{
    // The program's path comes first in argv, then the arguments as given; no shell is involved,
    // so nothing needs quoting.
    support::Child::Setup setup;
    setup.argv = {RAOP_SEND};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.stdout_path = setup.stderr_path = "/dev/null";
    support::Child child(setup);
    return child.wait(std::chrono::seconds(60));
}

TEST(RaopSendOptions, TimingAndTargetMistakesAreUsageErrors)
{
    // Status 2 is a usage error and status 1 a failure after the options were accepted. The pairs
    // show limits: several targets are fine until --tcp is added, and so is --jitter; a latency of
    // 441001 frames is just over 10 s. The last case names neither a tone nor a file to play.
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Port 9 on loopback refuses the connection: well-formed options get as far as that (1).
    const Case cases[] = {
        {{"--no-encryption", "--tone", "1", "127.0.0.1:9"}, 1},
        {{"--no-encryption", "--tone", "1", "--latency", "44100", "--clock-offset", "-1000", "--drift-ppm",
          "-100", "--jitter", "20", "127.0.0.1:9", "127.0.0.1:10"},
         1},
        {{"--no-encryption", "--tone", "1", "--tcp", "127.0.0.1:9", "127.0.0.1:10"}, 2},
        {{"--no-encryption", "--tone", "1", "--tcp", "--jitter", "5", "127.0.0.1:9"}, 2},
        {{"--no-encryption", "--tone", "1", "127.0.0.1:9", "file.wav"}, 2},
        {{"--no-encryption", "--tone", "1", "--latency", "-1", "127.0.0.1:9"}, 2},
        {{"--no-encryption", "--tone", "1", "--latency", "441001", "127.0.0.1:9"}, 2},
        {{"--no-encryption", "--tone", "1", "--jitter", "-1", "127.0.0.1:9"}, 2},
        {{"--no-encryption", "--tone", "1", "--drift-ppm", "x", "127.0.0.1:9"}, 2},
        {{"--no-encryption", "--tone", "1", "--timeline"}, 2},
        {{"--no-encryption", "127.0.0.1:9"}, 2},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(run_raop_send(c.args), c.status) << joined;
    }
}

// --- The whole program against a receiver's side of the dialogue ------------------------------

// The receiver's side of raop-send's dialogue on 127.0.0.1: one connection, every request
// answered 200 with its CSeq (OPTIONS with the Apple-Response it is told to give, SETUP with UDP
// ports of its own), and the CLOCK_MONOTONIC time at which each request and the last data packet
// came. Its thread serves until the object goes.
class DialoguePeer
{
  public:
    // With other_challenge the signature itself is valid but covers a changed challenge, so only a
    // comparison of the content can refuse it.
    enum class Response { none, signed_challenge, other_challenge };
    // `sign` makes the Apple-Response of a block (challenge, address, hardware address).
    DialoguePeer(Response response, std::function<std::string(const Bytes &)> sign)
        : response_(response), sign_(std::move(sign))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(listen(listen_fd_, 1), 0);
        EXPECT_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        // Started last, when the listening socket and the port are ready. The thread uses the
        // members without further preparation.
        thread_ = std::thread([this] { serve(); });
    }
    ~DialoguePeer()
    {
        // The flag and the join come first, because the thread uses the sockets until it ends. It
        // looks at the flag at least every 10 ms when idle. After the join connection_ can be read
        // here without a lock.
        stop_ = true;
        thread_.join();
        close(listen_fd_);
        if (connection_ >= 0) close(connection_);
    }
    DialoguePeer(const DialoguePeer &) = delete;
    DialoguePeer &operator=(const DialoguePeer &) = delete;

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> methods() const
    {
        // Returns a copy made under the lock, since the serving thread may be adding a request at
        // the same time.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto &[method, at] : requests_)
            out.push_back(method);
        return out;
    }
    // When the first request of `method` came, or -1.
    int64_t arrival(const std::string &method) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &[name, at] : requests_)
            if (name == method) return at;
        return -1;
    }
    size_t data_packets() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_packets_;
    }

  private:
    static std::string header(const std::string &head, const std::string &name)
    {
        // The name must follow a line break, so it is not found inside another header or in the
        // request line. The 4 added below are the two bytes of the line break and the two of ": ".
        // The value ends at the next line break, so the head passed in has to end with one.
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        const size_t begin = at + name.size() + 4;
        return head.substr(begin, head.find("\r\n", begin) - begin);
    }

    std::string answer(const std::string &head)
    {
        const std::string method = head.substr(0, head.find(' '));
        std::string out = "RTSP/1.0 200 OK\r\nCSeq: " + header(head, "CSeq") + "\r\n";
        if (method == "OPTIONS" && response_ != Response::none) {
            Bytes challenge = base64_decode_any(header(head, "Apple-Challenge")).value_or(Bytes(16));
            // Turning one bit gives a challenge that differs from the one sent, whatever that was.
            if (response_ == Response::other_challenge) challenge[0] ^= 1;
            challenge.insert(challenge.end(), {127, 0, 0, 1, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
            out += "Apple-Response: " + sign_(challenge) + "\r\n";
        } else if (method == "SETUP") {
            // The control socket's port is announced for timing as well. The serving thread reads
            // only the data port; what arrives at the other one is left in the kernel's queue.
            out += "Session: 1\r\nTransport: RTP/AVP/UDP;unicast;mode=record;server_port=" +
                   std::to_string(data_.port()) + ";control_port=" + std::to_string(control_.port()) +
                   ";timing_port=" + std::to_string(control_.port()) + "\r\n";
        }
        return out + "\r\n";
    }

    // Answers every whole request in `buffer` and takes it out.
    void answer_requests(std::string &buffer)
    {
        // TCP does not keep requests apart: the buffer may hold several, or part of one. The loop
        // answers the whole ones in order and leaves the rest for the next read.
        for (;;) {
            const size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) return;
            // Keeps the line break of the last header line, which header() needs to find the end
            // of its value.
            const std::string head = buffer.substr(0, end + 2);
            const std::string length = header(head, "Content-Length");
            const size_t total = end + 4 + (length.empty() ? 0 : std::stoul(length));
            // The head is there but its body is not complete yet. Nothing has been removed, so the
            // request is looked at again when more arrives.
            if (buffer.size() < total) return;
            {
                // Recorded before the answer is sent, so a request is in the list by the time
                // raop-send can act on its reply. The lock is released before signing and sending.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.emplace_back(head.substr(0, head.find(' ')), monotonic_ns());
            }
            const std::string reply = answer(head);
            EXPECT_EQ(send(connection_, reply.data(), reply.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(reply.size()));
            buffer.erase(0, total);
        }
    }

    void serve()
    {
        std::string buffer;
        while (!stop_) {
            // Waits for a connection or, once there is one, for its data, so a second client is
            // not accepted while the first is connected. The data port is watched in both states.
            pollfd fds[2] = {{connection_ >= 0 ? connection_ : listen_fd_, POLLIN, 0},
                             {data_.fd(), POLLIN, 0}};
            // The 10 ms limit is there for stop_: without it the thread could sleep on after the
            // destructor had set the flag.
            if (poll(fds, 2, 10) <= 0) continue;
            if (fds[1].revents & POLLIN) {
                uint8_t packet[2048];
                if (recv(data_.fd(), packet, sizeof packet, 0) > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    data_packets_++;
                }
            }
            // A hang-up counts as readable, because recv then returns 0 and the connection is
            // closed below.
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            if (connection_ < 0) {
                connection_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char chunk[4096];
            const ssize_t n = recv(connection_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                close(connection_);
                // Back to -1, so the next round polls the listening socket again.
                connection_ = -1;
                continue;
            }
            buffer.append(chunk, static_cast<size_t>(n));
            answer_requests(buffer);
        }
    }

    const Response response_;
    const std::function<std::string(const Bytes &)> sign_;
    UdpPort data_, control_;
    int listen_fd_ = -1;
    int connection_ = -1; // the serving thread's
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Guards requests_ and data_packets_, which the serving thread writes and the test reads.
    // Mutable, as the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, int64_t>> requests_;
    size_t data_packets_ = 0;
    std::thread thread_;
};

// Default dispositions and no blocked SIGINT or SIGTERM for a child started meanwhile, whatever
// this process inherited (a shell runs background jobs with SIGINT ignored).
class DefaultStopSignals
{
  public:
    DefaultStopSignals()
    {
        // The empty braces zero the structure, so no flags and an empty mask go with the default
        // handler.
        struct sigaction default_action {
        };
        default_action.sa_handler = SIG_DFL;
        sigaction(SIGINT, &default_action, &old_int_);
        sigaction(SIGTERM, &default_action, &old_term_);
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        // A child inherits the signal mask, and an ignored signal stays ignored through exec, so
        // both are put right before it starts. The old mask is kept for the destructor. The mask
        // belongs to the calling thread; the dispositions above hold for the whole process.
        pthread_sigmask(SIG_UNBLOCK, &stops, &old_mask_);
    }
    ~DefaultStopSignals()
    {
        // Undone in reverse order: signals that were blocked are blocked again before their old
        // dispositions come back.
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    DefaultStopSignals(const DefaultStopSignals &) = delete;
    DefaultStopSignals &operator=(const DefaultStopSignals &) = delete;

  private:
    struct sigaction old_int_ {
    };
    struct sigaction old_term_ {
    };
    sigset_t old_mask_{};
};

class RaopSendDialogue : public RaopSendResponse
{
  protected:
    // Writes the public half of the key that sign() uses, so a response signed by the peer
    // verifies with this file.
    void SetUp() override { support::write_file(dir.file("key.pem"), public_pem_); }

    std::unique_ptr<DialoguePeer> make_peer(DialoguePeer::Response response)
    {
        return std::make_unique<DialoguePeer>(response, [](const Bytes &block) { return sign(block); });
    }

    // raop-send with `args` and the peer's endpoint, its output in output.txt.
    std::unique_ptr<support::Child> start(const DialoguePeer &peer, std::vector<std::string> args)
    {
        support::Child::Setup setup;
        setup.argv = {RAOP_SEND};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        // The endpoint is the positional argument and goes after the options, which is why callers
        // leave it out of `args`.
        setup.argv.push_back(peer.endpoint());
        setup.stdout_path = setup.stderr_path = dir.file("output.txt");
        // Has to live until the child has been started. The return expression is evaluated before
        // it is destroyed, so the old signal settings come back only afterwards.
        DefaultStopSignals defaults;
        return std::make_unique<support::Child>(setup);
    }
    std::string output() const { return support::read_text(dir.file("output.txt")); }

    support::ScratchDir dir;
};

// The requests of a run that goes through to its end, in the order in which the peer must see
// them.
const std::vector<std::string> whole_dialogue = {"OPTIONS", "ANNOUNCE", "SETUP",
                                                 "RECORD",  "FLUSH",    "TEARDOWN"};

// The receiver still holds a latency of audio when the last packet has gone: FLUSH and TEARDOWN
// wait until the last frame is due on raop-send's own timeline, on its own clock. A stream sent as
// fast as it goes does not wait.
TEST_F(RaopSendDialogue, TeardownWaitsUntilTheLastFrameIsDue)
{
    // The speed and ppm repeat what the arguments say, for the calculation below. The last case
    // has a speed of 0, which is never divided by because `waits` is false there.
    const struct {
        const char *name;
        std::vector<std::string> args;
        double speed, ppm;
        bool waits;
    } cases[] = {
        {"real time", {"--latency", "22050"}, 1, 0, true},
        {"a slow clock",
         {"--latency", "22050", "--clock-offset", "-30", "--drift-ppm", "-2000"},
         1,
         -2000,
         true},
        {"twice real time", {"--latency", "22050", "--speed", "2"}, 2, 0, true},
        {"as fast as it goes", {"--latency", "88200", "--fast"}, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = make_peer(DialoguePeer::Response::signed_challenge);
        std::vector<std::string> args = {
            "--tone", "0.05", "--key", dir.file("key.pem"), "--timeline", dir.file("timeline.txt")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto sender = start(*peer, args);
        // The timeline file is read only after the program has ended, when it is completely
        // written.
        ASSERT_EQ(sender->wait(std::chrono::seconds(20)), 0) << output();
        EXPECT_EQ(peer->methods(), whole_dialogue);
        const Timeline timeline = parse_timeline(support::read_text(dir.file("timeline.txt")));
        ASSERT_FALSE(timeline.due.empty());
        if (c.waits) {
            // The last packet's first frame is due at its DUE_NS; its last one has been heard a
            // packet's time on the timeline later, on the sender's clock.
            const double last_heard =
                static_cast<double>(timeline.due.back()) + 352e9 / 44100 / c.speed / (1 + c.ppm * 1e-6);
            // Arrival and due times are both on the host's monotonic clock and can be compared
            // directly. With the clock 2000 ppm slow the last packet takes about 7.998 ms instead
            // of 7.982 ms. The 1000 ns allow for rounding.
            EXPECT_GE(static_cast<double>(peer->arrival("FLUSH")), last_heard - 1000.0);
        } else {
            // Without the wait even the last request comes before the final packet is due, 2 s of
            // latency being far longer than the dialogue on loopback.
            EXPECT_LT(static_cast<double>(peer->arrival("TEARDOWN")),
                      static_cast<double>(timeline.due.back()));
        }
    }
}

// SIGINT and SIGTERM end raop-send at once while it waits out the latency, without FLUSH or
// TEARDOWN.
TEST_F(RaopSendDialogue, StopSignalDuringTheWaitEndsItAtOnce)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto peer = make_peer(DialoguePeer::Response::none);
        // 0.05 s of tone is 7 packets, then 16 of silence; the wait after them is 3 s.
        auto sender = start(*peer, {"--tone", "0.05", "--no-encryption", "--latency", "132300"});
        // Stops waiting as well when the program ends early, so such a failure is reported at once
        // with its output and not after a timeout.
        ASSERT_TRUE(support::eventually([&] { return peer->data_packets() == 23 || sender->ended(); }))
            << output();
        ASSERT_FALSE(sender->ended()) << output();
        sender->signal(signal);
        // The limit of 1.5 s is half of the 3 s wait, so a program that ignored the signal would
        // run into it. killed_at_limit then tells that case from an end by the signal itself.
        EXPECT_EQ(sender->wait(std::chrono::milliseconds(1500)), -1) << output();
        EXPECT_FALSE(sender->killed_at_limit()) << "still running after the signal";
        // FLUSH and TEARDOWN are missing from the list, so the program did not close the dialogue
        // on its way out.
        EXPECT_EQ(peer->methods(), (std::vector<std::string>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD"}));
    }
}

// A receiver may leave the Apple-Challenge unanswered: raop-send goes on and says so once. An
// Apple-Response that is there is verified with the key given, and a wrong one ends the dialogue.
TEST_F(RaopSendDialogue, ChallengeMayGoUnansweredButAWrongAnswerFails)
{
    using Response = DialoguePeer::Response;
    const std::string note = "did not answer the challenge: its key is not verified";
    // KEY stands for the path of the key file, which is known only once the scratch directory
    // exists. Without a key there is nothing to verify with, so even an answer to another
    // challenge lets the run go on.
    const struct {
        const char *name;
        Response response;
        std::vector<std::string> args;
        int status;
        int notes;
    } cases[] = {
        {"unanswered, with the key", Response::none, {"--key", "KEY"}, 0, 1},
        {"unanswered, quiet", Response::none, {"--key", "KEY", "--quiet"}, 0, 0},
        {"unanswered, without a key", Response::none, {"--no-encryption"}, 0, 1},
        {"signed", Response::signed_challenge, {"--key", "KEY"}, 0, 0},
        {"signed, exact hardware address",
         Response::signed_challenge,
         {"--key", "KEY", "--hwaddr", "00:1a:2b:3c:4d:5e"},
         0,
         0},
        {"signed, other hardware address",
         Response::signed_challenge,
         {"--key", "KEY", "--hwaddr", "00:1a:2b:3c:4d:5f"},
         1,
         0},
        {"another challenge signed", Response::other_challenge, {"--key", "KEY"}, 1, 0},
        {"another challenge, without a key", Response::other_challenge, {"--no-encryption"}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = make_peer(c.response);
        // 0.01 s of tone and 441 frames of latency, 10 ms each, keep the wait at the end short for
        // these eight runs.
        std::vector<std::string> args = {"--tone", "0.01", "--latency", "441"};
        for (const std::string &a : c.args)
            args.push_back(a == "KEY" ? dir.file("key.pem") : a);
        auto sender = start(*peer, args);
        ASSERT_EQ(sender->wait(std::chrono::seconds(20)), c.status) << output();
        const std::string text = output();
        int notes = 0;
        // Counts the occurrences, since the note has to appear once and not once for each request.
        for (size_t at = text.find(note); at != std::string::npos; at = text.find(note, at + 1))
            notes++;
        EXPECT_EQ(notes, c.notes) << text;
        if (c.notes) {
            EXPECT_NE(text.find("the receiver at " + peer->endpoint() + " " + note), std::string::npos)
                << text;
        }
        // A refused response ends the run right after OPTIONS: nothing has been announced or set
        // up on the receiver by then.
        EXPECT_EQ(peer->methods(), c.status == 0 ? whole_dialogue : std::vector<std::string>{"OPTIONS"});
    }
}
#endif

} // namespace
