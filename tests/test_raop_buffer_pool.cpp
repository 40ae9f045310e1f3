// SPDX-License-Identifier: MIT
// The PCM memory of the packet buffer: a block per packet held, made when more packets are held at
// once than ever before and reused after. Counts the blocks (raop_buffer_blocks) against the packets
// really held, for the frame lengths senders use, whatever the network sends, and checks the audio
// bit for bit. The array forms of operator new are replaced here so that a case can make the
// allocation of a block fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "c_ptr.h"
#include "raop_buffer.h"
#include "support/alac_stream.h"

namespace
{

// While set, every array allocation of at least this many bytes through the non-throwing form
// fails: that form is what the buffer makes its blocks with.
size_t failing_array_bytes = 0;

} // namespace

void *operator new[](size_t size)
{
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    if (failing_array_bytes && size >= failing_array_bytes) return nullptr;
    return std::malloc(size ? size : 1);
}

void operator delete[](void *p) noexcept
{
    std::free(p);
}

void operator delete[](void *p, size_t) noexcept
{
    std::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

namespace
{

using alac_stream::Options;
using alac_stream::Stream;
using Bytes = std::vector<uint8_t>;
using Buffer = c_ptr<raop_buffer_t, raop_buffer_destroy>;

constexpr int lost_packet = -1;

class RaopBufferPool : public ::testing::TestWithParam<uint32_t>
{
  protected:
    // `packets` uncompressed packets of the frame length under test, numbered from `first_seqnum`.
    static Stream make_stream(size_t packets, uint16_t first_seqnum = 1000)
    {
        Options options;
        options.frames_per_packet = GetParam();
        options.packets = packets;
        options.first_seqnum = first_seqnum;
        options.coding = alac_stream::Coding::escape;
        options.encrypted = false;
        options.seed = GetParam() + first_seqnum;
        return Stream(options);
    }

    static Buffer make_buffer(const Stream &stream)
    {
        Buffer buffer(raop_buffer_init(stream.fmtp().c_str(), stream.aeskey(), stream.aesiv()));
        EXPECT_TRUE(buffer);
        return buffer;
    }

    static int queue(raop_buffer_t *buffer, const Bytes &rtp)
    {
        return raop_buffer_queue(buffer, rtp.data(), static_cast<unsigned short>(rtp.size()), 1);
    }

    // Hands out everything that may go now and appends it to `out`.
    static void drain(raop_buffer_t *buffer, std::vector<Bytes> &out, int no_resend = 0)
    {
        int length = 0;
        while (const void *frame = raop_buffer_dequeue(buffer, &length, no_resend)) {
            const auto *bytes = static_cast<const uint8_t *>(frame);
            out.emplace_back(bytes, bytes + length);
        }
    }

    // The frames of the packets named in `want` (lost_packet: a frame of silence), compared with `got`.
    static void expect_frames(const Stream &stream, const std::vector<Bytes> &got,
                              const std::vector<int> &want)
    {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            const Bytes expected = want[i] == lost_packet
                                       ? Bytes(stream.frame_bytes(), 0)
                                       : stream.pcm_bytes(size_t(want[i]), size_t(want[i]) + 1);
            EXPECT_TRUE(got[i] == expected) << "frame " << i << " (packet " << want[i] << ") differs";
        }
    }

    // The window's length in packets for the frame length under test.
    static unsigned slots()
    {
        const Stream probe = make_stream(1);
        return raop_buffer_slots(make_buffer(probe).get());
    }

    static std::vector<int> range(int from, int to)
    {
        std::vector<int> v;
        for (int i = from; i < to; i++)
            v.push_back(i);
        return v;
    }
};

// A host that takes each frame as it is decoded: one block serves the whole stream, round the ring
// of entries and more.
TEST_P(RaopBufferPool, PacketsTakenAsTheyComeReuseOneBlock)
{
    const size_t packets = 2 * size_t(slots()) + 40;
    const Stream stream = make_stream(packets, 65500); // the numbers wrap on the way
    Buffer buffer = make_buffer(stream);
    std::vector<Bytes> out;
    for (size_t i = 0; i < stream.size(); i++) {
        ASSERT_EQ(queue(buffer.get(), stream[i].rtp), 1) << "packet " << i;
        drain(buffer.get(), out);
        ASSERT_EQ(raop_buffer_blocks(buffer.get()), 1u) << "after packet " << i;
    }
    expect_frames(stream, out, range(0, int(stream.size())));
}

// A timed host keeps what waits behind a missing packet until its due time: the blocks are those
// packets (2 s of them and more), reused after they are handed out, a flush included.
TEST_P(RaopBufferPool, BlocksFollowThePacketsHeldBehindAMissingHead)
{
    const size_t held = 2 * 44100 / GetParam() + 2;
    const Stream stream = make_stream(2 + held + 40);
    Buffer buffer = make_buffer(stream);
    std::vector<Bytes> out;
    ASSERT_EQ(queue(buffer.get(), stream[0].rtp), 1);
    drain(buffer.get(), out);
    for (size_t i = 2; i < 2 + held; i++) // packet 1 missing
        ASSERT_EQ(queue(buffer.get(), stream[i].rtp), 1) << "packet " << i;
    drain(buffer.get(), out);
    EXPECT_EQ(out.size(), 1u); // all of them wait for packet 1
    EXPECT_EQ(raop_buffer_blocks(buffer.get()), held);
    drain(buffer.get(), out, 1); // its due time came: silence in its place
    for (size_t i = 2 + held; i < stream.size(); i++) {
        ASSERT_EQ(queue(buffer.get(), stream[i].rtp), 1) << "packet " << i;
        drain(buffer.get(), out);
    }
    std::vector<int> want{0, lost_packet};
    for (int i = 2; i < int(stream.size()); i++)
        want.push_back(i);
    expect_frames(stream, out, want);
    EXPECT_EQ(raop_buffer_blocks(buffer.get()), held);

    // A flush ahead of everything held gives every block back: the same number held again makes
    // none.
    for (int round = 0; round < 2; round++) {
        const auto next = uint16_t(30000 + round * 1000);
        raop_buffer_flush(buffer.get(), next); // `next` stays missing
        for (size_t i = 0; i < held; i++)
            ASSERT_EQ(queue(buffer.get(), stream.rtp_with_seqnum(i, uint16_t(next + 1 + i))), 1);
        EXPECT_EQ(raop_buffer_blocks(buffer.get()), held);
    }
}

// Nothing is taken (a host whose due times are far off) while the sender goes on, straight across
// the wrap of the sequence numbers, and then bursts far ahead: the window holds its packets and
// the blocks stop at one per slot.
TEST_P(RaopBufferPool, NetworkThatNeverStopsFillsTheWindowAndNoMore)
{
    const unsigned slots = RaopBufferPool::slots();
    const Stream stream = make_stream(2 * slots + 1, uint16_t(65536 - slots / 2));
    Buffer buffer = make_buffer(stream);
    std::vector<Bytes> out;
    ASSERT_EQ(queue(buffer.get(), stream[0].rtp), 1);
    drain(buffer.get(), out);
    // Packet 1 missing: the window spans slots packets from it, and what lies beyond is refused.
    for (size_t i = 2; i < stream.size(); i++)
        EXPECT_EQ(queue(buffer.get(), stream[i].rtp), i <= slots ? 1 : 0) << "packet " << i;
    for (unsigned far = 0; far < 40; far++) // more than the eight refusals that move an empty window
        EXPECT_EQ(
            queue(buffer.get(), stream.rtp_with_seqnum(far % stream.size(),
                                                       uint16_t(stream[1].seqnum + 5 * slots + far * 251))),
            0);
    EXPECT_EQ(raop_buffer_blocks(buffer.get()), slots - 1);
    ASSERT_EQ(queue(buffer.get(), stream[1].rtp), 1); // the resend
    EXPECT_EQ(raop_buffer_blocks(buffer.get()), slots);
    drain(buffer.get(), out);
    expect_frames(stream, out, range(0, int(slots) + 1));
    for (size_t i = slots + 1; i < stream.size(); i++) // a second full window
        ASSERT_EQ(queue(buffer.get(), stream[i].rtp), 1) << "packet " << i;
    EXPECT_EQ(raop_buffer_blocks(buffer.get()), slots);
}

// Packets with any sequence number, in any order, taken now and then, as a hostile or broken
// sender makes them: never more blocks than slots.
TEST_P(RaopBufferPool, ScatteredSequenceNumbersNeverMakeMoreBlocksThanSlots)
{
    const Stream stream = make_stream(64);
    Buffer buffer = make_buffer(stream);
    const unsigned slots = raop_buffer_slots(buffer.get());
    uint32_t state = 12345;
    const auto next_random = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    uint16_t base = 0;
    unsigned stored = 0;
    std::vector<Bytes> out;
    for (int i = 0; i < 20000; i++) {
        const uint32_t r = next_random();
        // Mostly near the last base (within two windows), sometimes anywhere.
        const uint16_t seqnum =
            r % 8 == 0 ? uint16_t(next_random()) : uint16_t(base + next_random() % (2 * slots));
        if (r % 64 == 1) base = uint16_t(base + slots / 2);
        stored += queue(buffer.get(), stream.rtp_with_seqnum(size_t(i) % stream.size(), seqnum)) == 1;
        if (r % 16 == 3) drain(buffer.get(), out, int(r % 32 == 3));
        ASSERT_LE(raop_buffer_blocks(buffer.get()), slots) << "after packet " << i;
    }
    EXPECT_GT(stored, slots); // the window moved and took packets again, not only refused them
    for (const Bytes &frame : out)
        ASSERT_LE(frame.size(), stream.frame_bytes());
}

// A block that cannot be made leaves its packet missing, to be asked for again; the stream goes on
// once memory comes back.
TEST_P(RaopBufferPool, PacketWhoseBlockCannotBeMadeStaysMissing)
{
    const Stream stream = make_stream(6);
    Buffer buffer = make_buffer(stream);
    std::vector<Bytes> out;
    ASSERT_EQ(queue(buffer.get(), stream[0].rtp), 1); // the block made with the buffer
    drain(buffer.get(), out);
    ASSERT_EQ(queue(buffer.get(), stream[2].rtp), 1); // 1 missing: 2 waits in the same block
    failing_array_bytes = stream.frame_bytes();
    const int refused = queue(buffer.get(), stream[3].rtp); // a second block is needed
    failing_array_bytes = 0;
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(raop_buffer_blocks(buffer.get()), 1u);
    for (int i : {1, 3, 4, 5})
        ASSERT_EQ(queue(buffer.get(), stream[size_t(i)].rtp), 1) << "packet " << i;
    drain(buffer.get(), out);
    expect_frames(stream, out, range(0, 6));
}

INSTANTIATE_TEST_SUITE_P(FrameLengths, RaopBufferPool, ::testing::Values(352u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t> &param) {
                             return "frames" + std::to_string(param.param);
                         });

} // namespace
