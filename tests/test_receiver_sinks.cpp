// SPDX-License-Identifier: MIT
// raop-receiver's WAV and standard output sinks gather audio and write it in one go: whatever the
// packet sizes, every frame reaches the output once and in order, frames_out() counts what went
// out, flush() writes what waits, and the end of the sink does too (a WAV file's header then
// counts every frame).
#include "output.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using raop_receiver::OutputChoice;
using raop_receiver::Sink;

constexpr int samplerate = 44100;
constexpr size_t wav_header = 44;

// Packet sizes in frames: the usual 352, the 4096 of some senders, one larger than what a sink
// gathers (0.2 s), and a run that fills the gathering exactly.
struct SinkCase {
    const char *name;
    std::vector<size_t> packets;
};

const SinkCase cases[] = {
    {"352-frame packets", std::vector<size_t>(40, 352)},
    {"4096-frame packets", {4096, 4096, 4096, 4096, 4096}},
    {"mixed, one above the gathering", {352, 4096, 10000, 352, 352, 4096, 1}},
    {"exactly the gathering", {8820, 8820, 8820}},
};

// Frames whose samples count up from `first`, so that a frame out of place or twice shows.
std::vector<int16_t> counting_frames(size_t first, size_t frames)
{
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; i++) {
        samples[2 * i] = static_cast<int16_t>(first + i);
        samples[2 * i + 1] = static_cast<int16_t>(~(first + i));
    }
    return samples;
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Writes the case's packets through `sink`; frames_out() never counts more than was written, and
// after flush() it counts them all. Returns the samples written, in order.
std::vector<int16_t> write_case(Sink &sink, const SinkCase &c)
{
    std::vector<int16_t> all;
    size_t frames = 0;
    for (size_t n : c.packets) {
        const std::vector<int16_t> samples = counting_frames(frames, n);
        EXPECT_TRUE(sink.write(samples.data(), n)) << sink.error();
        frames += n;
        EXPECT_LE(sink.frames_out(), frames);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    EXPECT_TRUE(sink.flush()) << sink.error();
    EXPECT_EQ(sink.frames_out(), frames);
    EXPECT_TRUE(sink.flush()); // nothing waits: nothing changes
    EXPECT_EQ(sink.frames_out(), frames);
    return all;
}

std::vector<int16_t> samples_of(const support::Bytes &bytes, size_t from)
{
    std::vector<int16_t> samples((bytes.size() - from) / 2);
    std::memcpy(samples.data(), bytes.data() + from, samples.size() * 2);
    return samples;
}

TEST(ReceiverSinks, WavFileHoldsEveryFrameInOrder)
{
    for (const SinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        support::ScratchDir dir;
        std::string error;
        std::unique_ptr<Sink> sink = raop_receiver::open_sink(
            OutputChoice{OutputChoice::Kind::wav, dir.file("out.wav")}, 1, samplerate, error);
        ASSERT_TRUE(sink) << error;
        const std::vector<int16_t> written = write_case(*sink, c);
        // What flush() wrote is in the file before the sink ends.
        EXPECT_EQ(samples_of(support::read_file(dir.file("out.wav")), wav_header), written);
        // The last frames wait for the end of the sink, which writes them and the header.
        const std::vector<int16_t> tail = counting_frames(written.size() / 2, 100);
        EXPECT_TRUE(sink->write(tail.data(), 100));
        sink.reset();
        const support::Bytes file = support::read_file(dir.file("out.wav"));
        ASSERT_GE(file.size(), wav_header);
        std::vector<int16_t> expected = written;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(le32(&file[40]), expected.size() * 2);
        EXPECT_EQ(samples_of(file, wav_header), expected);
    }
}

TEST(ReceiverSinks, StandardOutputGetsEveryFrameInOrder)
{
    for (const SinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        support::ScratchDir dir;
        const int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(dup2(out, STDOUT_FILENO), STDOUT_FILENO);
        close(out);
        std::string error;
        std::unique_ptr<Sink> sink =
            raop_receiver::open_sink(OutputChoice{OutputChoice::Kind::pcm, "-"}, 1, samplerate, error);
        std::vector<int16_t> written;
        support::Bytes flushed;
        if (sink) {
            written = write_case(*sink, c);
            flushed = support::read_file(dir.file("stdout"));
            const std::vector<int16_t> tail = counting_frames(written.size() / 2, 100);
            EXPECT_TRUE(sink->write(tail.data(), 100));
            sink.reset();
            written.insert(written.end(), tail.begin(), tail.end());
        }
        // Standard output is the test's own again before anything is reported.
        dup2(saved, STDOUT_FILENO);
        close(saved);
        ASSERT_TRUE(written.size()) << error;
        EXPECT_EQ(flushed.size(), (written.size() - 200) * 2) << "flush() left frames waiting";
        EXPECT_EQ(samples_of(support::read_file(dir.file("stdout")), 0), written);
    }
}

} // namespace
