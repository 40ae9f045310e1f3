// SPDX-License-Identifier: MIT
// The packet buffer on real ALAC audio: what raop_buffer_dequeue hands out is compared bit for bit
// with the PCM the test stream was encoded from, or with silence where a packet was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "c_ptr.h"
#include "raop_buffer.h"
#include "support/alac_stream.h"

namespace
{

using alac_stream::Coding;
using alac_stream::Options;
using alac_stream::Stream;
using Bytes = std::vector<uint8_t>;

using Buffer = c_ptr<raop_buffer_t, raop_buffer_destroy>;

// Builds the buffer from the format text, key and IV of the stream under test, so both sides agree
// on frame length and encryption. A refused format gives an empty Buffer, which is why callers
// check it before queueing; otherwise the owner destroys it at the end of its scope.
Buffer make_buffer(const Stream &stream)
{
    return Buffer(raop_buffer_init(stream.fmtp().c_str(), stream.aeskey(), stream.aesiv()));
}

// Returns what raop_buffer_queue returns: in these tests 1 for a packet taken in, 0 for one
// dropped as a duplicate, too old or too far ahead, and -1 for a length outside the limits. The
// length parameter is an unsigned short, so a packet over 65535 bytes would wrap here; the longest
// one used is 32769.
int queue(raop_buffer_t *buffer, const Bytes &rtp, int use_seqnum = 1)
{
    return raop_buffer_queue(buffer, rtp.data(), static_cast<unsigned short>(rtp.size()), use_seqnum);
}

// Every frame the buffer hands out now, copied.
std::vector<Bytes> drain(raop_buffer_t *buffer, int no_resend = 0)
{
    // With no_resend 0 the loop stops at the first missing packet, since dequeue then returns
    // null; with 1 it goes on, and the gaps come out as silence.
    std::vector<Bytes> frames;
    int length = -1;
    while (const void *frame = raop_buffer_dequeue(buffer, &length, no_resend)) {
        const auto *bytes = static_cast<const uint8_t *>(frame);
        // The bytes are copied before the next dequeue, so a test can keep a frame however long
        // the buffer leaves its own memory unchanged.
        frames.emplace_back(bytes, bytes + length);
    }
    return frames;
}

// The samples keep the host's byte order, which is the order the buffer must hand out. A full
// packet of 352 stereo frames is 352 * 2 * 2 = 1408 bytes.
Bytes pcm_bytes(const std::vector<int16_t> &pcm)
{
    Bytes bytes(pcm.size() * sizeof(int16_t));
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return bytes;
}

// In an expected output: a frame of silence where a packet was lost.
constexpr int lost_packet = -1;

// Compares whole output frames, with packet indexes or lost_packet as the expectation. A lost
// packet stands for silence of the full packet length here; tests with shorter silence compare the
// bytes themselves.
void expect_frames(const Stream &stream, const std::vector<Bytes> &got, const std::vector<int> &want)
{
    // The count is checked first because the loop indexes want by the position in got. A failure
    // leaves this helper only: the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        const Bytes expected =
            want[i] == lost_packet ? Bytes(stream.frame_bytes(), 0) : pcm_bytes(stream[size_t(want[i])].pcm);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes; the
        // message names the frame and the packet instead.
        EXPECT_TRUE(got[i] == expected)
            << "frame " << i << " (packet " << want[i] << ") differs, " << got[i].size() << " bytes";
    }
}

// The upper end is left out: range(0, 3) is 0, 1, 2, so range(0, size) names each packet of a
// stream once.
std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; i++)
        v.push_back(i);
    return v;
}

// One run of consecutive sequence numbers as the callback reports it: {5, 2} asks for 5 and 6. A
// run may cross the wrap, so {65535, 2} asks for 65535 and 0.
struct Resend {
    unsigned short seqnum;
    unsigned short count;
    bool operator==(const Resend &) const = default;
};

// The requests due at `now_ns`.
std::vector<Resend> resends(raop_buffer_t *buffer, int64_t now_ns = 0)
{
    // The test passes the time itself, so the back-off between requests can be checked to the
    // nanosecond without sleeping. The lambda captures nothing, as it must to convert to a plain
    // function pointer, and reaches the vector through the opaque argument.
    std::vector<Resend> asked;
    raop_buffer_request_resends(
        buffer, now_ns,
        [](void *opaque, unsigned short seqnum, unsigned short count) {
            static_cast<std::vector<Resend> *>(opaque)->push_back({seqnum, count});
            return 0;
        },
        &asked);
    return asked;
}

// ---- configuration ------------------------------------------------------------------------------

TEST(RaopBufferConfig, CanonicalFmtpFillsEveryField)
{
    // The eleven values after the first item all differ, so two fields read in the wrong order
    // would show up below. Null for both key and IV is accepted and gives a buffer for a clear
    // stream.
    Buffer buffer(raop_buffer_init("96 352 1 16 40 10 14 2 255 8192 1411200 44100", nullptr, nullptr));
    ASSERT_TRUE(buffer);
    const alac_config_t *config = raop_buffer_get_config(buffer.get());
    EXPECT_EQ(config->frame_length, 352u);
    EXPECT_EQ(config->compatible_version, 1);
    EXPECT_EQ(config->bit_depth, 16);
    EXPECT_EQ(config->history_mult, 40);
    EXPECT_EQ(config->initial_history, 10);
    EXPECT_EQ(config->rice_limit, 14);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->max_run, 255);
    EXPECT_EQ(config->max_frame_bytes, 8192u);
    EXPECT_EQ(config->avg_bit_rate, 1411200u);
    EXPECT_EQ(config->sample_rate, 44100u);
}

TEST(RaopBufferConfig, FmtpIsAcceptedOrRefusedAsReadItemByItem)
{
    struct Case {
        const char *fmtp;
        bool accepted;
        uint32_t frame_length;
        uint32_t sample_rate;
    };
    // Items are split at single spaces and counted, so two spaces in a row make an empty item that
    // reads as 0. In "0 0  44100" the empty one is the twelfth: the rate becomes 0 and 44100 is
    // ignored as a thirteenth. Numbers are cut to the width of their field: 4294967648 is 2^32 +
    // 352 and leaves 352, 272 is 256 + 16 and leaves 16.
    const Case cases[] = {
        {"96 352 0 16 40 10 14 2 255 0 0 44100", true, 352, 44100},
        {"96 4096 0 16 40 10 14 2 255 0 0 44100", true, 4096, 44100},
        {"96 352 0 16 40 10 14 2 255 0 0", false, 0, 0},                   // 11 items
        {"", false, 0, 0},                                                 // one empty item
        {"96 352 0 16 40 10 14 2 255 0 0 44100 7 8", true, 352, 44100},    // extra items ignored
        {"96 352 0 16 40 10 14 2 255 0 0 44100 ", true, 352, 44100},       // empty 13th item
        {"96 352 0 16 40 10 14 2 255 0 0  44100", true, 352, 0},           // empty item shifts the rest
        {"96  352 0 16 40 10 14 2 255 0 0 44100", false, 0, 0},            // frame_length reads 0
        {"96 352 0 24 40 10 14 2 255 0 0 44100", false, 0, 0},             // 24-bit
        {"96 352 0 16 40 10 14 1 255 0 0 44100", false, 0, 0},             // mono
        {"96 352 0 272 40 10 14 258 255 0 0 44100", true, 352, 44100},     // 272 and 258 truncate to 16, 2
        {"96 4294967648 0 16 40 10 14 2 255 0 0 44100", true, 352, 44100}, // truncates to 352
        {"96 0 0 16 40 10 14 2 255 0 0 44100", false, 0, 0},
        {"96 351 0 16 40 10 14 2 255 0 0 44100", false, 0, 0}, // frame lengths senders use: 352 to 4096
        {"96 353 0 16 40 10 14 2 255 0 0 44100", true, 353, 44100},
        {"96 4097 0 16 40 10 14 2 255 0 0 44100", false, 0, 0},
        {"96 16 0 16 40 10 14 2 255 0 0 44100", false, 0, 0},
        {"96 65536 0 16 40 10 14 2 255 0 0 44100", false, 0, 0},
        {"96 65537 0 16 40 10 14 2 255 0 0 44100", false, 0, 0},
        {"96 1073741824 0 16 40 10 14 2 255 0 0 44100", false, 0, 0}, // frame size would wrap to 0
        {"96 -352 0 16 40 10 14 2 255 0 0 44100", false, 0, 0},
        {"96 x352 0 16 40 10 14 2 255 0 0 44100", false, 0, 0}, // no digits: 0
        {"96 +352abc 0 16 40 10 14 2 255 0 0 44100", true, 352, 44100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmtp);
        Buffer buffer(raop_buffer_init(c.fmtp, nullptr, nullptr));
        // Acceptance is asserted before the buffer is used. Refused rows stop at the next line, so
        // their zeros for frame length and rate are placeholders that are not compared.
        ASSERT_EQ(buffer != nullptr, c.accepted);
        if (!buffer) continue;
        EXPECT_EQ(raop_buffer_get_config(buffer.get())->frame_length, c.frame_length);
        EXPECT_EQ(raop_buffer_get_config(buffer.get())->sample_rate, c.sample_rate);
    }
}

TEST(RaopBufferContract, NullArgumentsEndTheProgramNamingTheCondition)
{
    // In this style the child process runs the test binary again up to the death check instead of
    // continuing from a bare fork, so it does not depend on threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Key and IV go together: rows below pass one without the other and expect the program to end,
    // while the configuration tests pass neither and get a buffer.
    const unsigned char key[16] = {};
    const char *fmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";
    Buffer buffer(raop_buffer_init(fmtp, key, key));
    ASSERT_TRUE(buffer);
    raop_buffer_t *b = buffer.get();
    int length = 0;
    // Each call is wrapped in a function so that it runs in the child process of its death check
    // and not while the table is built. The texts are regular expressions matched against the
    // child's error output. Where one ends in a newline, the condition must end there too, so a
    // longer condition that merely starts with raop_buffer does not match.
    const std::pair<std::function<void()>, const char *> cases[] = {
        {[&] { raop_buffer_init(nullptr, key, key); }, "raop_buffer:[0-9]+: assertion failed: fmtp"},
        {[&] { raop_buffer_init(fmtp, nullptr, key); }, "raop_buffer:[0-9]+: assertion failed: aeskey"},
        {[&] { raop_buffer_init(fmtp, key, nullptr); }, "raop_buffer:[0-9]+: assertion failed: aesiv"},
        {[&] { raop_buffer_init_pcm(44100, 2, 352, nullptr, key); },
         "raop_buffer:[0-9]+: assertion failed: aeskey"},
        {[&] { raop_buffer_init_pcm(44100, 2, 352, key, nullptr); },
         "raop_buffer:[0-9]+: assertion failed: aesiv"},
        {[&] { raop_buffer_queue(nullptr, key, 16, 1); }, "assertion failed: raop_buffer\n"},
        {[&] { raop_buffer_dequeue(nullptr, &length, 0); }, "assertion failed: raop_buffer\n"},
        {[&] { raop_buffer_flush(nullptr, 0); }, "assertion failed: raop_buffer\n"},
        {[&] { raop_buffer_get_config(nullptr); }, "assertion failed: raop_buffer\n"},
        {[&] { raop_buffer_request_resends(nullptr, 0, nullptr, nullptr); },
         "assertion failed: raop_buffer\n"},
        {[&] { raop_buffer_request_resends(b, 0, nullptr, nullptr); }, "assertion failed: resend_cb\n"},
    };
    for (const auto &[call, message] : cases)
        EXPECT_DEATH(call(), message);
    // Destroying null is the exception to the rule above: it must return, and it runs in the test
    // process itself.
    raop_buffer_destroy(nullptr);
}

// ---- decoding real streams ----------------------------------------------------------------------

struct StreamCase {
    // Becomes the last part of the test's name, where gtest accepts letters, digits and
    // underscores and wants each name once per suite.
    const char *name;
    Options options;
};

// Options for a stream of 20 packets. The seed is computed from all three arguments, so equal
// arguments give equal seeds, while the clear and encrypted forms of one coding differ by one.
Options with(uint32_t frames, Coding coding, bool encrypted)
{
    Options options;
    options.frames_per_packet = frames;
    options.coding = coding;
    options.encrypted = encrypted;
    options.packets = 20;
    options.seed = frames + uint32_t(coding) * 7 + encrypted;
    return options;
}

// Carries no state: it ties the stream cases to the test below, which builds its own stream and
// buffer for each case.
class RaopBufferDecode : public ::testing::TestWithParam<StreamCase>
{
};

TEST_P(RaopBufferDecode, InOrderPacketsComeOutAsTheOriginalPcm)
{
    const Stream stream(GetParam().options);
    Buffer buffer = make_buffer(stream);
    ASSERT_TRUE(buffer);
    std::vector<Bytes> out;
    for (size_t i = 0; i < stream.size(); i++) {
        // Draining after each packet keeps the window almost empty, so this covers decoding alone;
        // the window tests further down cover waiting and reordering. The whole output is compared
        // once at the end, which also catches a frame too many or too few.
        ASSERT_EQ(queue(buffer.get(), stream[i].rtp), 1);
        for (Bytes &frame : drain(buffer.get()))
            out.push_back(std::move(frame));
    }
    expect_frames(stream, out, range(0, int(stream.size())));
}

// The frame lengths are the two ends of the accepted range, 352 and 4096. Both appear clear or
// encrypted and compressed or escaped, though not in every combination.
INSTANTIATE_TEST_SUITE_P(
    Streams, RaopBufferDecode,
    ::testing::Values(
        StreamCase{"compressed_352_encrypted", with(352, Coding::compressed, true)},
        StreamCase{"compressed_352_clear", with(352, Coding::compressed, false)},
        StreamCase{"compressed_4096_encrypted", with(4096, Coding::compressed, true)},
        StreamCase{"escape_352_encrypted", with(352, Coding::escape, true)},
        StreamCase{"escape_with_samples_352_clear", with(352, Coding::escape_with_samples, false)},
        StreamCase{"escape_4096_encrypted", with(4096, Coding::escape, true)},
        StreamCase{"escape_with_samples_4096_encrypted", with(4096, Coding::escape_with_samples, true)},
        StreamCase{"escape_untagged_352_clear", with(352, Coding::escape_untagged, false)},
        StreamCase{"escape_with_samples_untagged_352_clear",
                   with(352, Coding::escape_with_samples_untagged, false)},
        StreamCase{"escape_untagged_4096_encrypted", with(4096, Coding::escape_untagged, true)}),
    [](const ::testing::TestParamInfo<StreamCase> &param_info) {
        return std::string(param_info.param.name);
    });

TEST(RaopBufferDecodeForm, TcpSendersFmtpIsTheOneTheTestStreamAnnounces)
{
    // The decoding tests take their format text from the stream helper, so this pins that text
    // down. The two streams differ in coding and encryption as well, yet the texts differ in the
    // frame length alone.
    EXPECT_EQ(Stream(with(4096, Coding::escape, false)).fmtp(), "96 4096 0 16 40 10 14 2 255 0 0 44100");
    EXPECT_EQ(Stream(with(352, Coding::compressed, true)).fmtp(), "96 352 0 16 40 10 14 2 255 0 0 44100");
}

TEST(RaopBufferDecodeForm, FrameWithItsOwnSmallerSampleCountHandsOutThatMany)
{
    const Stream stream(with(352, Coding::compressed, false));
    Buffer buffer = make_buffer(stream);
    // The first 12 bytes are the RTP header of a real packet, with its sequence number and
    // timestamp; the payload is then replaced by a frame of 100 samples per channel. The stream is
    // clear, so that payload needs no encryption.
    Bytes rtp(stream[0].rtp.begin(), stream[0].rtp.begin() + 12);
    const Bytes frame = alac_stream::escape_frame(stream[0].pcm.data(), 100, true);
    rtp.insert(rtp.end(), frame.begin(), frame.end());
    ASSERT_EQ(queue(buffer.get(), rtp), 1);
    const std::vector<Bytes> out = drain(buffer.get());
    ASSERT_EQ(out.size(), 1u);
    const Bytes all = pcm_bytes(stream[0].pcm);
    // 100 frames of two 16-bit samples are 400 bytes: the length comes from the frame itself and
    // is not padded to the announced 352.
    EXPECT_TRUE(out[0] == Bytes(all.begin(), all.begin() + 400));
}

// ---- L16 streams ---------------------------------------------------------------------------------

// The format text raop.cpp hands on for an rtpmap "L16/44100/2" and `frames` per packet.
std::string pcm_format(uint32_t frames, uint32_t rate = 44100)
{
    // For example, 352 frames at the default rate give "L16/44100/2 352".
    return "L16/" + std::to_string(rate) + "/2 " + std::to_string(frames);
}

// Takes the key and IV of the ALAC stream but announces L16, so the payloads must come from
// l16_rtp and not from the stream's own packets. The format string is a temporary that lives until
// raop_buffer_init returns.
Buffer make_pcm_buffer(const Stream &stream)
{
    return Buffer(raop_buffer_init(pcm_format(stream.options().frames_per_packet).c_str(), stream.aeskey(),
                                   stream.aesiv()));
}

TEST(RaopBufferPcmConfig, FormatTextIsAcceptedOrRefused)
{
    struct Case {
        const char *format;
        bool accepted;
        uint32_t frame_length;
        uint32_t sample_rate;
    };
    // This text is read more strictly than the ALAC one. A trailing or doubled space, a plus sign
    // or a missing part refuses it, and 4294967648 is refused rather than cut down to 352.
    const Case cases[] = {
        {"L16/44100/2 352", true, 352, 44100},
        {"L16/48000/2 4096", true, 4096, 48000},
        {"L16/96000/2 1000", true, 1000, 96000},
        {"L16/44100/1 352", false, 0, 0},  // mono
        {"L16/44100/6 352", false, 0, 0},  // 5.1
        {"L16/0/2 352", false, 0, 0},      // no rate
        {"L16/44100/2 351", false, 0, 0},  // frame lengths as for ALAC: 352 to 4096
        {"L16/44100/2 4097", false, 0, 0}, //
        {"L16/44100/2 4294967648", false, 0, 0},
        {"L16/44100/2", false, 0, 0},
        {"L16/44100/2 352 ", false, 0, 0},
        {"L16/44100/2  352", false, 0, 0},
        {"L16/44100 352", false, 0, 0},
        {"L16/+44100/2 352", false, 0, 0},
        {"L16/", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        Buffer buffer(raop_buffer_init(c.format, nullptr, nullptr));
        ASSERT_EQ(buffer != nullptr, c.accepted);
        if (!buffer) continue;
        const alac_config_t *config = raop_buffer_get_config(buffer.get());
        EXPECT_EQ(config->frame_length, c.frame_length);
        EXPECT_EQ(config->sample_rate, c.sample_rate);
        EXPECT_EQ(config->bit_depth, 16);
        EXPECT_EQ(config->channels, 2);
        // The window must cover RAOP_BUFFER_CAPACITY_FRAMES whatever the packet length, so the
        // division rounds up. A remainder of a single frame still costs one more slot.
        EXPECT_EQ(raop_buffer_slots(buffer.get()),
                  (RAOP_BUFFER_CAPACITY_FRAMES + c.frame_length - 1) / c.frame_length);
    }
    // The direct entry point takes the numbers without any text. It accepts a rate the text cases
    // do not use and refuses mono, a zero rate and an overlong frame, just as the text form does.
    Buffer direct(raop_buffer_init_pcm(32000, 2, 352, nullptr, nullptr));
    ASSERT_TRUE(direct);
    EXPECT_EQ(raop_buffer_get_config(direct.get())->sample_rate, 32000u);
    EXPECT_FALSE(Buffer(raop_buffer_init_pcm(44100, 1, 352, nullptr, nullptr)));
    EXPECT_FALSE(Buffer(raop_buffer_init_pcm(0, 2, 352, nullptr, nullptr)));
    EXPECT_FALSE(Buffer(raop_buffer_init_pcm(44100, 2, 4097, nullptr, nullptr)));
}

// Holds nothing of its own; the parameter says how the stream is made, and the tests send its PCM
// as L16.
class RaopBufferPcm : public ::testing::TestWithParam<StreamCase>
{
};

TEST_P(RaopBufferPcm, BigEndianSamplesComeOutInHostOrderBitForBit)
{
    const Stream stream(GetParam().options);
    Buffer buffer = make_pcm_buffer(stream);
    ASSERT_TRUE(buffer);
    std::vector<Bytes> out;
    for (size_t i = 0; i < stream.size(); i++) {
        // l16_rtp builds the packet from the PCM of packet i, so the expected output is the same
        // PCM that the ALAC tests compare with.
        ASSERT_EQ(queue(buffer.get(), alac_stream::l16_rtp(stream, i)), 1);
        for (Bytes &frame : drain(buffer.get()))
            out.push_back(std::move(frame));
    }
    expect_frames(stream, out, range(0, int(stream.size())));
}

TEST_P(RaopBufferPcm, MissingPacketIsSilenceOfItsLength)
{
    const Stream stream(GetParam().options);
    Buffer buffer = make_pcm_buffer(stream);
    ASSERT_TRUE(buffer);
    // These streams number their packets from 0, so index and sequence number are the same here.
    // Leaving out 2, 5 and 6 makes one gap of a single packet and one of two.
    const std::vector<size_t> sent = {0, 1, 3, 4, 7};
    for (size_t i : sent)
        ASSERT_EQ(queue(buffer.get(), alac_stream::l16_rtp(stream, i)), 1);
    // The gaps are asked for before anything is drained: they are read off the held packets and do
    // not depend on the head having reached them.
    EXPECT_EQ(resends(buffer.get()), (std::vector<Resend>{{2, 1}, {5, 2}}));
    // The plain drain hands out 0 and 1 and stops at the missing 2. The second one does not wait,
    // so 2, 5 and 6 become a silent frame each, between the packets that arrived.
    expect_frames(stream, drain(buffer.get()), {0, 1});
    expect_frames(stream, drain(buffer.get(), 1), {lost_packet, 3, 4, lost_packet, lost_packet, 7});
}

// The same PCM in both forms of payload, so that L16 is compared with what ALAC gives.
INSTANTIATE_TEST_SUITE_P(Streams, RaopBufferPcm,
                         ::testing::Values(StreamCase{"l16_352_encrypted", with(352, Coding::escape, true)},
                                           StreamCase{"l16_352_clear", with(352, Coding::escape, false)},
                                           StreamCase{"l16_4096_encrypted",
                                                      with(4096, Coding::escape, true)}),
                         [](const ::testing::TestParamInfo<StreamCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(RaopBufferPcmForm, PacketHandsOutTheWholeFramesItCarries)
{
    // Both forms are run because the cut into whole frames must come out the same with and without
    // decryption.
    for (const bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "clear");
        const Stream stream(with(352, Coding::escape, encrypted));
        Buffer buffer = make_pcm_buffer(stream);
        ASSERT_TRUE(buffer);
        // 101 frames: 25 whole blocks and 4 bytes in clear; then 3 bytes of a partial frame.
        Bytes rtp = alac_stream::l16_rtp(stream, 0, 101);
        // The payload is now 404 + 3 = 407 bytes. The 7 bytes after the 25 encrypted blocks are
        // still less than a block of 16, so the added ones do not alter what is decrypted. Divided
        // by 4 they leave 101 frames and 3 bytes, which are dropped.
        rtp.insert(rtp.end(), {0x12, 0x34, 0x56});
        ASSERT_EQ(queue(buffer.get(), rtp), 1);
        ASSERT_EQ(queue(buffer.get(), alac_stream::l16_rtp(stream, 1)), 1);
        const std::vector<Bytes> out = drain(buffer.get());
        ASSERT_EQ(out.size(), 2u);
        const Bytes all = pcm_bytes(stream[0].pcm);
        EXPECT_TRUE(out[0] == Bytes(all.begin(), all.begin() + 101 * 4)) << out[0].size() << " bytes";
        // The next packet must start on its own first byte; the 3 bytes left over from the one
        // before are not carried into it.
        EXPECT_TRUE(out[1] == pcm_bytes(stream[1].pcm));
    }
}

TEST(RaopBufferPcmForm, PayloadOfNoFrameOrMoreThanAPacketIsSilenceForItsTimestamps)
{
    const Stream stream(with(352, Coding::escape, true));
    Buffer buffer = make_pcm_buffer(stream);
    ASSERT_TRUE(buffer);
    // Keeping the header of packet 1 gives the overlong payload a valid place and timestamp in the
    // stream. It therefore counts as received and is not a gap to ask for.
    const Bytes header(stream[1].rtp.begin(), stream[1].rtp.begin() + 12);
    ASSERT_EQ(queue(buffer.get(), alac_stream::l16_rtp(stream, 0)), 1);
    Bytes too_long = header; // 353 frames
    // 353 * 4 = 1412 payload bytes, one frame more than the announced 352. The packet is queued
    // with result 1 all the same; what fails is its content, which turns into silence.
    too_long.resize(12 + 353 * 4, 0x11);
    ASSERT_EQ(queue(buffer.get(), too_long), 1);
    ASSERT_EQ(queue(buffer.get(), alac_stream::l16_rtp(stream, 2)), 1);
    Bytes partial = alac_stream::l16_rtp(stream, 3);
    partial.resize(12 + 3); // less than one frame
    ASSERT_EQ(queue(buffer.get(), partial), 1);
    ASSERT_EQ(queue(buffer.get(), alac_stream::l16_rtp(stream, 4)), 1);
    // The plain drain passes both bad packets without waiting. Their neighbours' timestamps are
    // 704 frames apart, so each silence is a full 352 frames.
    expect_frames(stream, drain(buffer.get()), {0, lost_packet, 2, lost_packet, 4});
}

// ---- window and reordering ----------------------------------------------------------------------

// Packet i carries sequence number 99 + i; after the first packet is handed out the head is 100.
class RaopBufferWindow : public ::testing::Test
{
  protected:
    // Static because the constructor calls it while the stream member is still being built. The 40
    // packets carry the numbers 99 to 138.
    static Options options()
    {
        Options o;
        o.packets = 40;
        o.first_seqnum = 99;
        o.seed = 7;
        return o;
    }
    // The buffer is made from the stream, so the stream must be built first. Members are built in
    // the order of their declaration, not of this list.
    RaopBufferWindow() : stream_(options()), buffer_(make_buffer(stream_)) {}

    // Queues without draining, for tests that need packets to pile up in the window.
    int put(int index) { return queue(buffer_.get(), stream_[size_t(index)].rtp); }
    // Queues the packets in the order given, draining after each, and returns all output.
    std::vector<Bytes> feed(const std::vector<int> &order, int no_resend = 0)
    {
        // A refused packet is reported with EXPECT because ASSERT cannot be used in a function
        // that returns a value; the feeding goes on after it.
        std::vector<Bytes> out;
        for (int index : order) {
            EXPECT_EQ(put(index), 1) << "packet " << index;
            for (Bytes &frame : drain(buffer_.get(), no_resend))
                out.push_back(std::move(frame));
        }
        return out;
    }

    // Must stay declared before the buffer, whose construction reads the format text, key and IV
    // from it.
    Stream stream_;
    Buffer buffer_;
};

TEST_F(RaopBufferWindow, ReorderedPacketsComeOutInOrder)
{
    // The head first, then blocks of eight in reverse order: up to seven numbers early.
    std::vector<int> order{0};
    // The blocks start at 1, 9, 17 and 25; a block at 33 would need packet 40, which does not
    // exist. In the first one 8 arrives first and 1 last, so nothing comes out until 1 fills the
    // head and all eight leave together. That makes 33 packets in all, 0 to 32.
    for (int block = 1; block + 8 <= 40; block += 8)
        for (int i = block + 7; i >= block; i--)
            order.push_back(i);
    expect_frames(stream_, feed(order), range(0, 33));
}

TEST_F(RaopBufferWindow, DuplicatesAndPacketsAlreadyHandedOutAreDropped)
{
    std::vector<Bytes> out;
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(put(i), 1);
        // The same packet twice while the first copy is still held: the second one is refused
        // because its entry is taken.
        EXPECT_EQ(put(i), 0);
        for (Bytes &frame : drain(buffer_.get()))
            out.push_back(std::move(frame));
        // After the drain the number lies behind the head, which is a different reason for the
        // same result.
        EXPECT_EQ(put(i), 0);
    }
    expect_frames(stream_, out, range(0, 20));
}

TEST_F(RaopBufferWindow, GapsAreAskedForAtOnceThenAgainWithBackOffUntilFilled)
{
    expect_frames(stream_, feed({0}), {0});
    // 100 and 102 missing: both runs are asked for as soon as a later packet shows them.
    expect_frames(stream_, feed({2, 4}), {});
    // Sequence numbers are packet index plus 99, so the held packets 2 and 4 are 101 and 103,
    // leaving 100 and 102 as two separate runs.
    EXPECT_EQ(resends(buffer_.get(), 0), (std::vector<Resend>{{100, 1}, {102, 1}}));
    // One nanosecond before the first 25 ms have passed nothing is due. The next interval is
    // doubled, which puts the third request at 25 + 50 = 75 ms.
    EXPECT_TRUE(resends(buffer_.get(), 24'999'999).empty());
    EXPECT_EQ(resends(buffer_.get(), 25'000'000), (std::vector<Resend>{{100, 1}, {102, 1}}));
    EXPECT_TRUE(resends(buffer_.get(), 74'999'999).empty()); // then 50 ms later
    EXPECT_EQ(resends(buffer_.get(), 75'000'000), (std::vector<Resend>{{100, 1}, {102, 1}}));
    // Packet 1 is number 100: it releases itself and the waiting 101. The head is then 102, so the
    // next query asks for that one alone.
    expect_frames(stream_, feed({1}), {1, 2});
    EXPECT_EQ(resends(buffer_.get(), 1'000'000'000), (std::vector<Resend>{{102, 1}}));
    // Packet 5 is held behind the missing 102; packet 3 fills that gap and all three leave in
    // order. With no gap left, no later time brings a request.
    expect_frames(stream_, feed({5, 3}), {3, 4, 5});
    EXPECT_TRUE(resends(buffer_.get(), 2'000'000'000).empty());
}

TEST_F(RaopBufferWindow, MissingHeadWaitsAndIsTakenAsSilenceInItsPlace)
{
    expect_frames(stream_, feed({0}), {0});
    for (int i = 2; i <= 30; i++) { // 101 to 129, 100 missing: far more than the old sixteen
        ASSERT_EQ(put(i), 1);
        int length = 0;
        // However many packets wait behind it, dequeue without no_resend does not step over a
        // missing head.
        EXPECT_EQ(raop_buffer_dequeue(buffer_.get(), &length, 0), nullptr);
    }
    uint32_t timestamp = 0;
    // The head is reported as missing with the timestamp it would have had, so a caller can decide
    // when its time is up before taking it.
    EXPECT_EQ(raop_buffer_head(buffer_.get(), &timestamp), RAOP_BUFFER_MISSING);
    EXPECT_EQ(timestamp, stream_[1].timestamp);
    std::vector<Bytes> out;
    int length = 0;
    // Take does not wait: a missing head comes out as silence and the window moves on. This gives
    // one silent frame and then the 29 packets held, 2 to 30.
    while (const void *frame = raop_buffer_take(buffer_.get(), &length, &timestamp)) {
        out.emplace_back(static_cast<const uint8_t *>(frame), static_cast<const uint8_t *>(frame) + length);
    }
    std::vector<int> want{lost_packet};
    for (int i = 2; i <= 30; i++)
        want.push_back(i);
    expect_frames(stream_, out, want);
    // Its place was already given out as silence, so the number is now behind the head.
    EXPECT_EQ(put(1), 0); // 100 arrives too late
}

// Whatever the pattern of losses, every packet that arrived comes out, and each lost one is
// silence in its place.
TEST_F(RaopBufferWindow, NoReceivedPacketIsDiscardedWhateverIsLost)
{
    // No pattern loses packet 0 or packet 39. The first one sets where the window starts, and the
    // last one shows the buffer that the packets before it are missing; without them the expected
    // output would not hold a frame for each of the 40.
    const std::vector<std::vector<int>> losses = {{1, 16},          // the head and the one fifteen behind it
                                                  {1, 2, 3, 17},    // a run at the head and one far behind
                                                  {5, 20, 21, 35},  // scattered
                                                  {1, 3, 5, 7, 9}}; // every other one
    for (const auto &lost : losses) {
        Buffer buffer = make_buffer(stream_);
        std::vector<Bytes> out;
        std::vector<int> want;
        for (int i = 0; i < 40; i++) {
            const bool is_lost = std::find(lost.begin(), lost.end(), i) != lost.end();
            want.push_back(is_lost ? lost_packet : i);
            if (!is_lost) {
                ASSERT_EQ(queue(buffer.get(), stream_[size_t(i)].rtp), 1);
            }
            // In this loop the output stops at the first loss and the rest piles up. For {5, 20,
            // 21, 35}, packets 0 to 4 leave here and 5 to 39 come from the take loop below.
            for (Bytes &frame : drain(buffer.get()))
                out.push_back(std::move(frame));
        }
        uint32_t timestamp = 0;
        int length = 0;
        while (const void *frame = raop_buffer_take(buffer.get(), &length, &timestamp))
            out.emplace_back(static_cast<const uint8_t *>(frame),
                             static_cast<const uint8_t *>(frame) + length);
        expect_frames(stream_, out, want);
    }
}

// The window holds the whole latency senders keep (2 s at 44.1 kHz) behind a missing head, for
// both frame lengths senders use.
TEST(RaopBufferLatency, TwoSecondsOfPacketsWaitBehindAMissingHead)
{
    for (uint32_t frames : {352u, 4096u}) {
        SCOPED_TRACE(frames);
        Options options = with(frames, Coding::escape, false);
        // For 352 frames this is 88200 / 352 = 250, plus 2, so 252 packets. From the missing
        // packet 1 to packet 251 the window then spans 251 * 352 = 88352 frames, just over two
        // seconds. For 4096 it is 21 + 2 = 23 packets, spanning 22 * 4096 = 90112 frames.
        options.packets = 2 * 44100 / frames + 2;
        const Stream stream(options);
        Buffer buffer = make_buffer(stream);
        ASSERT_EQ(queue(buffer.get(), stream[0].rtp), 1);
        // Handing out packet 0 puts the head at packet 1, so the gap is known from the start and
        // not merely a later beginning of the stream.
        ASSERT_EQ(drain(buffer.get()).size(), 1u);
        for (size_t i = 2; i < stream.size(); i++) // packet 1 missing
            ASSERT_EQ(queue(buffer.get(), stream[i].rtp), 1) << "packet " << i;
        // Two seconds of waiting packets still do not push the head on; the next drain does, by
        // giving up on resends.
        EXPECT_TRUE(drain(buffer.get()).empty());
        std::vector<Bytes> out = drain(buffer.get(), 1);
        std::vector<int> want{lost_packet};
        for (int i = 2; i < int(stream.size()); i++)
            want.push_back(i);
        expect_frames(stream, out, want);
    }
}

TEST_F(RaopBufferWindow, MissingPacketIsSilenceForTheFramesItsNeighboursTimestampsLeave)
{
    expect_frames(stream_, feed({0}), {0});
    // 100 missing; 101 starts 200 frames after 99 ends, so 100 stood for 200 frames.
    Bytes next = stream_[2].rtp;
    // Packet 2 normally starts 704 frames after packet 0. Here it starts 552 after it, which
    // leaves 552 - 352 = 200 frames for the missing one.
    const uint32_t timestamp = stream_[0].timestamp + 352 + 200;
    // Bytes 4 to 7 of the RTP header hold the timestamp with the highest byte first, so the shifts
    // run 24, 16, 8, 0.
    for (int i = 0; i < 4; i++)
        next[4 + size_t(i)] = uint8_t(timestamp >> (24 - 8 * i));
    ASSERT_EQ(queue(buffer_.get(), next), 1);
    const std::vector<Bytes> out = drain(buffer_.get(), 1);
    ASSERT_EQ(out.size(), 2u);
    // 200 frames of two 16-bit samples are 800 bytes, not the 1408 of a full packet.
    EXPECT_EQ(out[0], Bytes(200 * 4, 0));
    EXPECT_EQ(out[1], pcm_bytes(stream_[2].pcm));
}

TEST_F(RaopBufferWindow, PacketThatDoesNotDecodeIsSilenceForTheFramesItsTimestampsSpan)
{
    expect_frames(stream_, feed({0}), {0});
    Bytes bad(stream_[1].rtp.begin(), stream_[1].rtp.begin() + 12);
    bad.resize(13, 0xff); // 13 bytes cannot decode
    Bytes next = stream_[2].rtp;
    // Moves the packet after the bad one to 100 frames behind its start, so the bad one can stand
    // for no more than 100 frames.
    const uint32_t timestamp = stream_[1].timestamp + 100;
    for (int i = 0; i < 4; i++)
        next[4 + size_t(i)] = uint8_t(timestamp >> (24 - 8 * i));
    ASSERT_EQ(queue(buffer_.get(), next), 1);
    // The bad packet arrives with its successor already held, so the timestamp that bounds it is
    // there. It counts as received, and the plain drain below hands it out without waiting for a
    // resend.
    ASSERT_EQ(queue(buffer_.get(), bad), 1);
    const std::vector<Bytes> out = drain(buffer_.get());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Bytes(100 * 4, 0));
    EXPECT_EQ(out[1], pcm_bytes(stream_[2].pcm));
}

// The first packet of a stream does not decode: only the next packet's timestamp says how long
// its silence is, so it is unsized until that packet is held (and frame_length when taken before).
TEST(RaopBufferUnsized, UndecodableFirstPacketIsSizedByTheNextOne)
{
    Options o;
    o.packets = 3;
    const Stream stream(o);
    // The value is copied out within this statement, because the temporary buffer that holds the
    // configuration is destroyed at its end.
    const uint32_t frame_length = raop_buffer_get_config(make_buffer(stream).get())->frame_length;
    Bytes bad(stream[0].rtp.begin(), stream[0].rtp.begin() + 12);
    bad.resize(13, 0xff); // 13 bytes cannot decode
    for (const bool next_arrives : {true, false}) {
        SCOPED_TRACE(next_arrives);
        // A fresh buffer for each pass: the case depends on the bad packet being the first one,
        // with no earlier packet whose end could help to size it.
        const Buffer buffer = make_buffer(stream);
        ASSERT_EQ(queue(buffer.get(), bad), 1);
        uint32_t timestamp = 0;
        // The start of the packet is known from its own header although its length is not, so the
        // timestamp is valid in this state too.
        EXPECT_EQ(raop_buffer_head(buffer.get(), &timestamp), RAOP_BUFFER_UNSIZED);
        EXPECT_EQ(timestamp, stream[0].timestamp);
        if (next_arrives) {
            ASSERT_EQ(queue(buffer.get(), stream[1].rtp), 1);
            EXPECT_EQ(raop_buffer_head(buffer.get(), &timestamp), RAOP_BUFFER_READY);
        }
        int length = 0;
        ASSERT_NE(raop_buffer_take(buffer.get(), &length, &timestamp), nullptr);
        // With the next packet held, the silence is the distance between the two timestamps. Taken
        // before that, it falls back to the announced frame length.
        const uint32_t frames = next_arrives ? stream[1].timestamp - stream[0].timestamp : frame_length;
        EXPECT_EQ(length, int(frames * 4));
        // Without the next packet the window is empty after the take, and there is nothing more to
        // compare.
        if (!next_arrives) continue;
        const std::vector<Bytes> out = drain(buffer.get());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], pcm_bytes(stream[1].pcm));
    }
}

TEST_F(RaopBufferWindow, PacketsBeyondTheWindowAreRefusedWhileOneWaitsAndFarOnesOnlyMoveItAfterEight)
{
    const unsigned slots = raop_buffer_slots(buffer_.get());
    EXPECT_EQ(slots, (RAOP_BUFFER_CAPACITY_FRAMES + 351) / 352);
    expect_frames(stream_, feed({0, 2}), {0}); // 101 waits behind the missing 100
    // The head is 100, so the window covers 100 to 100 + slots - 1. The first number past it is
    // refused while 101 is waiting, since moving the window would lose that packet; the last
    // number inside it is accepted on the next line.
    EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(3, uint16_t(100 + slots))), 0);
    EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(3, uint16_t(100 + slots - 1))), 1);
    std::vector<Bytes> out = drain(buffer_.get(), 1);
    // One frame for each number of the window: silence for 100, packet 2 for 101, silence for
    // those between, and the payload of packet 3 in the last place.
    ASSERT_EQ(out.size(), size_t(slots));
    EXPECT_EQ(out[1], pcm_bytes(stream_[2].pcm));
    EXPECT_EQ(out.back(), pcm_bytes(stream_[3].pcm));

    // Nothing waits now: far ahead (more than four windows) counts as stray until eight in a row.
    const uint16_t head = uint16_t(100 + slots);
    // Each of the eight lies more than five windows ahead and is refused, yet they count as a row.
    // The ninth is accepted and the window starts again at its number.
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(4, uint16_t(head + 5 * slots + i))), 0) << i;
    EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(5, uint16_t(head + 5 * slots + 8))), 1);
    // The timestamps say one packet's worth is missing before it: that much silence comes first.
    expect_frames(stream_, drain(buffer_.get()), {lost_packet, 5});
    // The silence before packet 5 takes no slot of its own, so after the drain the whole window is
    // free again.
    EXPECT_EQ(raop_buffer_room(buffer_.get()), slots);
}

TEST_F(RaopBufferWindow, NoResendHandsOutMissingPacketsAsSilenceAtOnce)
{
    // Packet 2 arrives with 100 missing, so that drain gives silence and then packet 2. Packet 6
    // leaves two gaps behind it, 4 and 5, and each becomes a silent frame at once.
    expect_frames(stream_, feed({0, 2, 3, 6}, 1), {0, lost_packet, 2, 3, lost_packet, lost_packet, 6});
}

TEST_F(RaopBufferWindow, PacketHalfTheNumberRangeAheadIsTooOld)
{
    expect_frames(stream_, feed({0}), {0});
    // Numbers are compared modulo 65536. A distance of 32768 counts as behind the head, one of
    // 32767 as ahead, so the two sides of the limit are refused for different reasons.
    EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(5, uint16_t(100 + 32768))), 0);
    // Far ahead: a stray packet until eight are refused in a row (the too old one above counts),
    // then the stream has moved there.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(5, uint16_t(100 + 32767))), 0) << i;
    EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(5, uint16_t(100 + 32767))), 1);
    // The length of the gap comes from the timestamps and not from the 32767 numbers skipped.
    // Packet 0 was the last one out and packet 5 follows, so four packets' worth of silence comes
    // between them.
    expect_frames(stream_, drain(buffer_.get()), {lost_packet, lost_packet, lost_packet, lost_packet, 5});
}

TEST_F(RaopBufferWindow, OneReceivedPacketNeverAsksForResends)
{
    EXPECT_TRUE(resends(buffer_.get()).empty()); // nothing received yet
    // The first packet starts the window wherever it stands in the stream. The numbers 99 to 101
    // before it are not taken as missing.
    ASSERT_EQ(put(3), 1);
    EXPECT_TRUE(resends(buffer_.get()).empty());
}

TEST_F(RaopBufferWindow, WithoutSequenceNumbersPacketsTakeTheHeadInArrivalOrder)
{
    std::vector<Bytes> out;
    for (int i = 0; i < 10; i++) {
        // All ten packets carry the number 4242, so with sequence numbers in use the second would
        // be refused as already seen. With use_seqnum 0 each one goes to the head in turn.
        ASSERT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(size_t(i), 4242), 0), 1);
        for (Bytes &frame : drain(buffer_.get(), 1))
            out.push_back(std::move(frame));
    }
    expect_frames(stream_, out, range(0, 10));
}

TEST(RaopBufferWrap, SequenceNumbersWrapAt65535)
{
    Options options;
    options.packets = 6;
    // The six packets are numbered 65534, 65535, 0, 1, 2 and 3, so the wrap falls between the
    // second and the third.
    options.first_seqnum = 65534;
    const Stream stream(options);
    Buffer buffer = make_buffer(stream);
    // Draining a buffer that has not received anything must give nothing and must not set a
    // starting point for the window.
    std::vector<Bytes> out = drain(buffer.get());
    ASSERT_EQ(queue(buffer.get(), stream[0].rtp), 1); // 65534
    for (Bytes &frame : drain(buffer.get()))
        out.push_back(std::move(frame));
    ASSERT_EQ(queue(buffer.get(), stream[3].rtp), 1); // 1: 65535 and 0 missing
    // The gap is reported as one run across the wrap and not as one on each side of it.
    EXPECT_EQ(resends(buffer.get()), (std::vector<Resend>{{65535, 2}}));
    ASSERT_EQ(queue(buffer.get(), stream[2].rtp), 1); // 0
    ASSERT_EQ(queue(buffer.get(), stream[1].rtp), 1); // 65535
    ASSERT_EQ(queue(buffer.get(), stream[4].rtp), 1);
    for (Bytes &frame : drain(buffer.get()))
        out.push_back(std::move(frame));
    // 65535 is behind the head by now although it is the larger number; comparing the plain values
    // would take it for a packet far ahead.
    EXPECT_EQ(queue(buffer.get(), stream[1].rtp), 0);
    expect_frames(stream, out, range(0, 5));
}

// A window full of packets that spans the wrap of the sequence numbers keeps every one of them: each
// falls in an entry of its own, whatever the window's length.
struct FullWindowCase {
    const char *name;
    uint32_t frames_per_packet;
    // All of these are held at once, so the number must not exceed the slots for the given packet
    // length.
    size_t packets; // close to the most the window spans
    // Sets how many packets come before the wrap: 65486 leaves 65536 - 65486 = 50 of them,
    // numbered up to 65535, and the next one is 0.
    uint16_t first_seqnum;
};

class RaopBufferFullWindow : public ::testing::TestWithParam<FullWindowCase>
{
};

// Guards the choice of the entry for a number. Taking the number modulo the window length would
// fail at the wrap unless that length divides 65536: with 300 entries, 65400 and 0 would both fall
// in entry 0, and a window starting at 65386 holds both.
TEST_P(RaopBufferFullWindow, HoldsEveryPacketQueuedBeforeAnyIsTaken)
{
    const FullWindowCase &c = GetParam();
    Options options;
    options.frames_per_packet = c.frames_per_packet;
    options.packets = c.packets;
    options.first_seqnum = c.first_seqnum;
    const Stream stream(options);
    Buffer buffer = make_buffer(stream);
    for (size_t i = 0; i < stream.size(); i++)
        ASSERT_EQ(queue(buffer.get(), stream[i].rtp), 1) << "packet " << i;
    // Nothing has been handed out yet, so no block could be reused and the count equals the
    // packets held.
    EXPECT_EQ(raop_buffer_blocks(buffer.get()), stream.size()); // one block of PCM each
    expect_frames(stream, drain(buffer.get(), 1), range(0, int(stream.size())));
}

// The first case, without a wrap, is the reference. The others put the wrap after 50, 150 and 16
// packets, at different places within the window.
INSTANTIATE_TEST_SUITE_P(Cases, RaopBufferFullWindow,
                         testing::Values(FullWindowCase{"NoWrap352", 352, 300, 1000},
                                         FullWindowCase{"WrapAfter50Of352", 352, 300, 65486},
                                         FullWindowCase{"WrapAfter150Of352", 352, 300, 65386},
                                         FullWindowCase{"WrapAfter16Of4096", 4096, 33, 65520}),
                         [](const testing::TestParamInfo<FullWindowCase> &param) {
                             return param.param.name;
                         });

// ---- flush ----------------------------------------------------------------------------------------

// A flush to a sequence number drops the packets before it and keeps those from it on, whatever
// else the window holds. Packet i of the case's stream carries sequence number base + i; `next`
// is a packet index too (negative: before packet 0), and the flush goes to its number unless the
// case flushes with a value outside the sequence numbers (`raw`).
struct FlushCase {
    const char *name;
    uint16_t base;
    std::vector<int> held; // queued before the flush, in order
    // The test checks this count against the drain before the flush, so it also fixes where the
    // head stands when the flush comes.
    int handed_out;        // of those, frames handed out before the flush
    int next;
    // Set for -1 and 65536, which no packet can carry; the flush then drops everything and the
    // next packet to arrive starts the window.
    std::optional<int> raw;
    int head;      // raop_buffer_head right after the flush
    // Counted from the new head to the last packet held, gaps included: with the head at 2 and
    // packets 3, 4 and 5 held it is 4.
    unsigned span; // packets in the window after it, held or missing
    // The first list is what is due at time 0, right after the flush, and the second what is due
    // one second later. A gap already asked for before the flush is in the second list alone,
    // because its back-off keeps running.
    std::vector<std::pair<int, int>> asked_now, asked_later; // resend runs (first index, count)
    std::vector<std::pair<int, int>> late;                   // queued after it: index, result
    std::vector<int> out;                                    // then handed out, no resend awaited
};

// gtest finds this by the type of its argument and uses it for the parameter in its messages, so
// it must stay in the namespace of FlushCase.
void PrintTo(const FlushCase &c, std::ostream *os)
{
    *os << c.name;
}

// Expected output that starts with silence: lost(3, {4, 5}) is three silent frames, then packets 4
// and 5.
std::vector<int> lost(int count, std::vector<int> then = {})
{
    std::vector<int> v(size_t(count), lost_packet);
    v.insert(v.end(), then.begin(), then.end());
    return v;
}

// The case table needs the window length before a buffer exists, so it is computed here for 352
// frames per packet. The test compares it with what the buffer reports.
constexpr int slots_352 = (RAOP_BUFFER_CAPACITY_FRAMES + 351) / 352;

class RaopBufferFlush : public ::testing::TestWithParam<FlushCase>
{
};

TEST_P(RaopBufferFlush, DropsWhatCameBeforeTheNumberAndKeepsWhatCameFromItOn)
{
    const FlushCase &c = GetParam();
    // Finds the highest packet index the case uses, so the stream is just long enough. The
    // expected output needs no look, since it names packets that are held or arrive late.
    int most = c.next;
    for (int i : c.held)
        most = std::max(most, i);
    for (const auto &[i, result] : c.late)
        most = std::max(most, i);
    Options options;
    options.packets = size_t(most + 1);
    options.first_seqnum = c.base;
    options.seed = 11;
    const Stream stream(options);
    Buffer buffer = make_buffer(stream);
    ASSERT_TRUE(buffer);
    const unsigned slots = raop_buffer_slots(buffer.get());
    ASSERT_EQ(slots, unsigned(slots_352));
    for (int i : c.held)
        ASSERT_EQ(queue(buffer.get(), stream[size_t(i)].rtp), 1) << "packet " << i;
    ASSERT_EQ(drain(buffer.get()).size(), size_t(c.handed_out));
    // Asking at time 0 starts the back-off for the gaps known so far. Without it, the check after
    // the flush could not tell an old gap from one the flush has opened.
    resends(buffer.get(), 0); // the first requests for what is missing so far

    // The cast wraps the number: with base 65530, index 6 gives 65536, which is sequence number 0.
    // Negative indexes count back from the base in the same way.
    const auto number = [&](int index) { return uint16_t(c.base + index); };
    raop_buffer_flush(buffer.get(), c.raw.value_or(number(c.next)));

    uint32_t timestamp = 0;
    EXPECT_EQ(raop_buffer_head(buffer.get(), &timestamp), c.head);
    if (c.head != RAOP_BUFFER_EMPTY) {
        // next may be negative, so the sum is formed in 64 signed bits and then cut to 32, which
        // wraps as RTP timestamps do. With the head at index -2 the timestamp is 704 frames before
        // packet 0. An empty window has no head, so its timestamp is not checked.
        EXPECT_EQ(timestamp, uint32_t(int64_t(stream[0].timestamp) + int64_t(c.next) * 352));
    }
    EXPECT_EQ(raop_buffer_room(buffer.get()), slots - c.span);
    const auto runs = [&](const std::vector<std::pair<int, int>> &asked) {
        std::vector<Resend> v;
        for (const auto &[index, count] : asked)
            v.push_back({number(index), static_cast<unsigned short>(count)});
        return v;
    };
    EXPECT_EQ(resends(buffer.get(), 0), runs(c.asked_now)) << "asked at once";
    EXPECT_EQ(resends(buffer.get(), 1'000'000'000), runs(c.asked_later)) << "asked again";
    for (const auto &[index, result] : c.late)
        EXPECT_EQ(queue(buffer.get(), stream[size_t(index)].rtp), result) << "late packet " << index;
    // Drained without waiting, so the remaining gaps show up as silence in their places and the
    // order of the whole window is checked.
    expect_frames(stream, drain(buffer.get(), 1), c.out);
    EXPECT_EQ(raop_buffer_room(buffer.get()), slots);
}

// In BehindTheHead the head is at 3 when the flush goes back to 1. Packets 1 and 2 were handed out
// and are missing again, so they are asked for now; 3 was asked for before and joins them a second
// later as {1, 3}. In the two cases around packet 300 the window ends slots - 1 after its head: a
// head at 300 - slots leaves 300 outside and it is dropped, a head one higher makes it the last
// entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, RaopBufferFlush,
    ::testing::Values(
        FlushCase{"AtTheMissingHead",
                  99,
                  {0, 1, 3, 4, 5},
                  2,
                  2,
                  {},
                  RAOP_BUFFER_MISSING,
                  4,
                  {},
                  {{2, 1}},
                  {{1, 0}},
                  {lost_packet, 3, 4, 5}},
        FlushCase{"OnAHeldPacket",
                  99,
                  {0, 1, 3, 4, 5, 6},
                  2,
                  5,
                  {},
                  RAOP_BUFFER_READY,
                  2,
                  {},
                  {},
                  {{4, 0}, {3, 0}},
                  {5, 6}},
        FlushCase{"OnAMissingNumberBetweenHeldOnes",
                  99,
                  {0, 1, 3, 4, 6, 7},
                  2,
                  5,
                  {},
                  RAOP_BUFFER_MISSING,
                  3,
                  {},
                  {{5, 1}},
                  {{5, 1}},
                  {5, 6, 7}},
        FlushCase{"AheadOfEverythingHeld",
                  99,
                  {0, 1, 3, 4},
                  2,
                  10,
                  {},
                  RAOP_BUFFER_EMPTY,
                  0,
                  {},
                  {},
                  {{9, 0}, {10, 1}, {12, 1}},
                  {10, lost_packet, 12}},
        // The numbers from next_seq to the head were handed out already: they are missing again.
        FlushCase{"BehindTheHead",
                  99,
                  {0, 1, 2, 4, 5},
                  3,
                  1,
                  {},
                  RAOP_BUFFER_MISSING,
                  5,
                  {{1, 2}},
                  {{1, 3}},
                  {{0, 0}},
                  lost(3, {4, 5})},
        FlushCase{"BehindTheHeadAPacketAWindowAheadOfIt",
                  99,
                  {0, 300},
                  1,
                  300 - slots_352,
                  {},
                  RAOP_BUFFER_EMPTY,
                  0,
                  {},
                  {},
                  {},
                  {}},
        FlushCase{"BehindTheHeadAPacketJustWithinAWindowOfIt",
                  99,
                  {0, 300},
                  1,
                  301 - slots_352,
                  {},
                  RAOP_BUFFER_MISSING,
                  slots_352,
                  {{301 - slots_352, slots_352 - 300}},
                  {{301 - slots_352, slots_352 - 1}},
                  {},
                  lost(slots_352 - 1, {300})},
        FlushCase{"ToZeroAcrossTheWrap",
                  65530,
                  {0, 1, 3, 4, 5, 6, 7, 8},
                  2,
                  6,
                  {},
                  RAOP_BUFFER_READY,
                  3,
                  {},
                  {},
                  {{5, 0}},
                  {6, 7, 8}},
        FlushCase{"BeforeTheWrapKeepsThePacketsAcrossIt",
                  65530,
                  {0, 1, 3, 4, 5, 6, 7},
                  2,
                  4,
                  {},
                  RAOP_BUFFER_READY,
                  4,
                  {},
                  {},
                  {{3, 0}},
                  {4, 5, 6, 7}},
        FlushCase{"AheadOfEverythingAcrossTheWrap",
                  65530,
                  {0, 1, 3},
                  2,
                  8,
                  {},
                  RAOP_BUFFER_EMPTY,
                  0,
                  {},
                  {},
                  {{7, 0}, {8, 1}},
                  {8}},
        FlushCase{"MinusOneDropsEverythingAndTheNextPacketStartsTheWindow",
                  99,
                  {0, 1, 3, 4},
                  2,
                  0,
                  -1,
                  RAOP_BUFFER_EMPTY,
                  0,
                  {},
                  {},
                  {{3, 1}, {4, 1}},
                  {3, 4}},
        FlushCase{"BeyondTheNumbersDropsEverythingToo",
                  99,
                  {0, 1, 3, 4},
                  2,
                  0,
                  65536,
                  RAOP_BUFFER_EMPTY,
                  0,
                  {},
                  {},
                  {{0, 1}},
                  {0}},
        FlushCase{"BeforeAnyPacketTheNextStartsTheWindow",
                  99,
                  {},
                  0,
                  5,
                  {},
                  RAOP_BUFFER_EMPTY,
                  0,
                  {},
                  {},
                  {{2, 1}, {3, 1}},
                  {2, 3}}),
    [](const ::testing::TestParamInfo<FlushCase> &param) { return std::string(param.param.name); });

// The packets a flush drops give their blocks back: those queued after it reuse them.
TEST_F(RaopBufferWindow, FlushGivesTheBlocksOfWhatItDropsBackToThePool)
{
    expect_frames(stream_, feed({0}), {0});
    // Packets 2 to 11 wait behind the missing 100 and need a block each. The gap takes none, and
    // the block of packet 0 is used again, so the pool stands at ten although eleven packets were
    // queued.
    for (int i = 2; i < 12; i++) // 100 missing: ten held
        ASSERT_EQ(put(i), 1);
    const unsigned blocks = raop_buffer_blocks(buffer_.get());
    EXPECT_EQ(blocks, 10u);
    // Number 106 is packet 7. Five blocks become free and the five packets queued next take them,
    // so the pool must not grow.
    raop_buffer_flush(buffer_.get(), 99 + 7); // drops 2-6, keeps 7-11
    for (int i = 12; i < 17; i++)
        ASSERT_EQ(put(i), 1);
    EXPECT_EQ(raop_buffer_blocks(buffer_.get()), blocks);
    // The missing 100 lies before the flush point, so the head is now packet 7 and a plain drain
    // hands out all ten.
    expect_frames(stream_, drain(buffer_.get()), range(7, 17));
}

// ---- bad input ----------------------------------------------------------------------------------

TEST_F(RaopBufferWindow, LengthsOutsideTwelveTo32768AreRejectedAndChangeNothing)
{
    Bytes long_packet = stream_[0].rtp;
    // One byte over the longest accepted packet, as the 11 bytes below are one short of an RTP
    // header.
    long_packet.resize(32769, 0xa5);
    const Bytes short_packet(stream_[0].rtp.begin(), stream_[0].rtp.begin() + 11);
    EXPECT_EQ(queue(buffer_.get(), short_packet), -1);
    EXPECT_EQ(queue(buffer_.get(), long_packet), -1);
    // Still empty: a later packet starts the window.
    expect_frames(stream_, feed({3}), {3});
    // 102 is the number packet 3 had. Refusing it shows that the window stands at 103, and the two
    // rejected lengths that follow must leave it there for packet 4.
    EXPECT_EQ(queue(buffer_.get(), stream_.rtp_with_seqnum(0, 102)), 0);
    EXPECT_EQ(queue(buffer_.get(), short_packet), -1);
    EXPECT_EQ(queue(buffer_.get(), long_packet), -1);
    expect_frames(stream_, feed({4}), {4});
}

TEST_F(RaopBufferWindow, HeaderOnlyAndLongestPacketsAreAcceptedAsSilence)
{
    const Bytes header_only(stream_[0].rtp.begin(), stream_[0].rtp.begin() + 12);
    Bytes longest = stream_[1].rtp;
    // Exactly the limit: the real payload of packet 1 with filler after it, which must be taken in
    // and not rejected for its length.
    longest.resize(32768, 0x5a);
    ASSERT_EQ(queue(buffer_.get(), header_only), 1);
    ASSERT_EQ(queue(buffer_.get(), longest), 1);
    const std::vector<Bytes> out = drain(buffer_.get());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0] == Bytes(stream_.frame_bytes(), 0));
    // Only the size is checked here; the content depends on what the decoder makes of a payload
    // with filler behind it.
    EXPECT_LE(out[1].size(), stream_.frame_bytes());
}

// A bad payload never hands out what an earlier packet left in the slot, and the decoder decodes
// the next good packet as before.
TEST_F(RaopBufferWindow, BadPayloadsLeaveNoStaleAudioAndDecodingGoesOn)
{
    expect_frames(stream_, feed(range(0, 16)), range(0, 16)); // every slot has held audio

    // Takes the payload by value, so the caller's bytes stay clear and the encrypted copy is
    // returned.
    const auto encrypted = [this](Bytes payload) {
        alac_stream::encrypt_payload(payload, stream_.aeskey(), stream_.aesiv());
        return payload;
    };
    Bytes garbage(900);
    // A fixed formula instead of random bytes, so a failure repeats itself on the next run.
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = uint8_t(i * 7919 >> 3);
    // Two more samples make 706, which is 353 stereo frames. The frame is otherwise well formed
    // and correctly encrypted, so it is the sample count that must get it refused.
    std::vector<int16_t> longer = stream_[16].pcm;
    longer.resize(longer.size() + 2, 1000);
    const Bytes too_many = encrypted(alac_stream::escape_frame(longer.data(), 353, true));
    const Bytes good = stream_[17].alac;
    const std::pair<const char *, Bytes> payloads[] = {
        {"garbage", garbage},
        {"truncated", Bytes(stream_[18].rtp.begin() + 12, stream_[18].rtp.begin() + 12 + 40)},
        {"declares more samples than frame_length", too_many},
        {"clear frame on an encrypted stream", good},
    };
    // The bad payloads travel under the headers of packets 16 to 19. The sequence thus continues
    // without a gap, and each one is handed out as soon as it is queued.
    int index = 16;
    for (const auto &[what, payload] : payloads) {
        SCOPED_TRACE(what);
        Bytes rtp(stream_[size_t(index)].rtp.begin(), stream_[size_t(index)].rtp.begin() + 12);
        rtp.insert(rtp.end(), payload.begin(), payload.end());
        ASSERT_EQ(queue(buffer_.get(), rtp), 1);
        const std::vector<Bytes> out = drain(buffer_.get());
        ASSERT_EQ(out.size(), 1u);
        ASSERT_LE(out[0].size(), stream_.frame_bytes());
        EXPECT_EQ(out[0].size() % 4, 0u);
        // Packets 0 to 3 are the audio handed out sixteen packets before each bad one; none of it
        // may appear again.
        const Bytes stale = pcm_bytes(stream_[size_t(index) - 16].pcm);
        // Compared over the length handed out. Two empty ranges would be equal, so this also
        // requires that a bad packet gives at least some output.
        EXPECT_NE(Bytes(out[0].begin(), out[0].end()),
                  Bytes(stale.begin(), stale.begin() + long(out[0].size())));
        // This payload has a definite expected result, full silence. The others may decode to
        // something, so for them the size and the absence of old audio are what is checked.
        if (payload == too_many) {
            EXPECT_TRUE(out[0] == Bytes(stream_.frame_bytes(), 0));
        }
        index++;
    }
    // The index is 20 now. Two good packets in a row show that no state of the failed decodes
    // reaches the ones after them.
    expect_frames(stream_, feed({index, index + 1}), {index, index + 1});
}

} // namespace
