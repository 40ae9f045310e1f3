// SPDX-License-Identifier: MIT
// The raop-receiver program end to end: it runs as a child process on a loopback port, raop-send
// streams to it, and the tests read what the program wrote (WAV files, standard output, the JSON
// event log, cover art, its key file and its messages). Every child process is killed and reaped
// by the end of the test that started it.
#include "support/child.h"
#include "support/eventually.h"
#include "support/rtsp_peer.h"
#include "support/scratch.h"
#include "support/test_key.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t frames_per_packet = 352;
constexpr size_t bytes_per_frame = 4;
constexpr size_t wav_header_bytes = 44;
constexpr size_t tone_frames = 44100; // the one-second tones streamed below

using support::Child;
using support::read_file;
using support::read_text;
using support::ScratchDir;
using support::write_file;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// One RSA key in the forms the tests hand to the program.
struct KeyTexts {
    std::string pkcs1;           // "BEGIN RSA PRIVATE KEY"
    std::string pkcs8;           // "BEGIN PRIVATE KEY"
    std::string public_key;      // "BEGIN PUBLIC KEY"
    std::string encrypted_pkcs1; // PKCS#1 with a passphrase
};

const KeyTexts &test_keys()
{
    static const KeyTexts keys = [] {
        const support::Key &key = support::shared_key();
        return KeyTexts{key.pem(), key.pkcs8_pem(), key.public_pem(), key.encrypted_pem("secret")};
    }();
    return keys;
}

// Whether `pem` holds an unencrypted Ed25519 private key.
bool is_ed25519_private_key(const std::string &pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    return key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519;
}

uint32_t le(const Bytes &b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

std::string text_at(const Bytes &b, size_t at, size_t length)
{
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Checks that `path` is a 16-bit stereo 44.1 kHz PCM WAV file whose header agrees with its size,
// and returns its data.
void read_wav(const std::string &path, Bytes &data)
{
    const Bytes file = read_file(path);
    ASSERT_GE(file.size(), wav_header_bytes) << path;
    EXPECT_EQ(text_at(file, 0, 4), "RIFF");
    EXPECT_EQ(le(file, 4, 4), file.size() - 8) << "RIFF size";
    EXPECT_EQ(text_at(file, 8, 8), "WAVEfmt ");
    EXPECT_EQ(le(file, 16, 4), 16u) << "fmt size";
    EXPECT_EQ(le(file, 20, 2), 1u) << "format";
    EXPECT_EQ(le(file, 22, 2), 2u) << "channels";
    EXPECT_EQ(le(file, 24, 4), 44100u) << "sample rate";
    EXPECT_EQ(le(file, 28, 4), 44100u * 4) << "byte rate";
    EXPECT_EQ(le(file, 32, 2), 4u) << "block align";
    EXPECT_EQ(le(file, 34, 2), 16u) << "bits";
    EXPECT_EQ(text_at(file, 36, 4), "data");
    EXPECT_EQ(le(file, 40, 4), file.size() - wav_header_bytes) << "data size";
    EXPECT_EQ((file.size() - wav_header_bytes) % bytes_per_frame, 0u);
    data.assign(file.begin() + wav_header_bytes, file.end());
}

// `got` is the start of `sent` (raop-send's --pcm-out) and covers every packet that carried some
// of the first `audio_frames` frames; the silence a UDP stream ends with may be cut short.
void expect_start_of_sent(const Bytes &got, const Bytes &sent, size_t audio_frames)
{
    const size_t audio_bytes =
        (audio_frames + frames_per_packet - 1) / frames_per_packet * frames_per_packet * bytes_per_frame;
    ASSERT_GE(sent.size(), audio_bytes);
    EXPECT_GE(got.size(), audio_bytes);
    ASSERT_LE(got.size(), sent.size());
    const auto at =
        static_cast<size_t>(std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin());
    EXPECT_EQ(at, got.size()) << "first difference in frame " << at / bytes_per_frame;
}

std::vector<int16_t> samples_of(const Bytes &pcm)
{
    std::vector<int16_t> out(pcm.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
    return out;
}

struct SendResult {
    int status;
    std::string output;
};

// Runs raop-receiver with `args` (and `env`, as Child::Setup takes it) until it exits, its standard
// output and error in `name`.out and `name`.err of `dir`; returns its exit status (-1 when it was
// still running after 20 s).
int run_receiver(const ScratchDir &dir, const std::vector<std::string> &args, const std::string &name,
                 std::vector<std::string> env = {})
{
    Child::Setup setup;
    setup.argv = {RAOP_RECEIVER};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.env = std::move(env);
    setup.stdout_path = dir.file(name + ".out");
    setup.stderr_path = dir.file(name + ".err");
    Child program(setup);
    return program.wait(20s);
}

// Runs raop-receiver (and raop-send against it) inside a scratch directory holding a valid key.
class ProgramTest : public testing::Test
{
  protected:
    void SetUp() override { write_file(key_path, test_keys().pkcs1); }

    // Starts raop-receiver on a free loopback port with `args` (after --no-dnssd --port 0) and
    // waits for its "listening on port N" line.
    // A receiver that saves cover art in covers/ and its events in the file whose path it returns.
    std::string start_cover_receiver()
    {
        std::filesystem::create_directory(dir.file("covers"));
        const std::string events = dir.file("events.json");
        start_receiver({"--output", "wav:" + dir.file("out.wav"), "--key", key_path, "--cover-dir",
                        dir.file("covers"), "--metadata-json", events});
        return events;
    }
    // An unencrypted UDP stream set up and recording on `client`; the receiver's data port (0 when
    // it was refused).
    static uint16_t start_plain_stream(rtsp_peer::Client &client, const std::string &url)
    {
        return rtsp_peer::start_udp_stream(
                   client, url, 0, 0,
                   rtsp_peer::announce_body("96 352 0 16 40 10 14 2 255 0 0 44100", "127.0.0.1"))
            .data;
    }

    void start_receiver(std::vector<std::string> args, bool stdout_pipe = false,
                        std::vector<std::string> env = {})
    {
        Child::Setup setup;
        setup.argv = launcher;
        setup.argv.insert(setup.argv.end(), {RAOP_RECEIVER, "--no-dnssd", "--port", "0"});
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.env = std::move(env);
        setup.stdout_path = !stdout_file.empty() ? stdout_file : stdout_pipe ? "" : dir.file("receiver.out");
        setup.stderr_path = dir.file("receiver.err");
        receiver = std::make_unique<Child>(setup);
        const std::string listening = "listening on port ";
        const auto deadline = Clock::now() + 20s;
        std::string text;
        size_t at;
        while ((at = (text = messages()).find(listening)) == std::string::npos ||
               text.find_first_not_of("0123456789", at + listening.size()) == std::string::npos) {
            ASSERT_FALSE(receiver->ended()) << "raop-receiver exited:\n" << text;
            ASSERT_LT(Clock::now(), deadline) << "raop-receiver did not start listening:\n" << text;
            std::this_thread::sleep_for(5ms);
        }
        port = std::stoi(text.substr(at + listening.size()));
    }

    // SIGTERM, then the exit status (-1 when the program did not exit within 10 s).
    int stop_receiver()
    {
        receiver->signal(SIGTERM);
        return receiver->wait(10s);
    }

    std::string messages() const { return read_text(dir.file("receiver.err")); }

    // raop-send with `args`, the receiver's key, --pcm-out `pcm_name` and the receiver's address.
    Child::Setup sender_setup(std::vector<std::string> args, const std::string &pcm_name,
                              const std::string &key = "")
    {
        Child::Setup setup;
        setup.argv = {RAOP_SEND};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.argv.insert(setup.argv.end(), {"--key", key.empty() ? key_path : key, "--pcm-out",
                                             dir.file(pcm_name), "127.0.0.1:" + std::to_string(port)});
        setup.stdout_path = setup.stderr_path = dir.file(pcm_name + ".log");
        return setup;
    }

    SendResult send(std::vector<std::string> args, const std::string &pcm_name = "sent.pcm",
                    const std::string &key = "")
    {
        const Child::Setup setup = sender_setup(std::move(args), pcm_name, key);
        Child sender(setup);
        const int status = sender.wait(60s);
        return {status, read_text(setup.stderr_path)};
    }

    Bytes sent(const std::string &pcm_name = "sent.pcm") const { return read_file(dir.file(pcm_name)); }

    ScratchDir dir;
    const std::string key_path = dir.file("key.pem");
    std::vector<std::string> launcher; // runs the program through these words when set
    std::string stdout_file;           // the program's standard output when set
    std::unique_ptr<Child> receiver;
    int port = 0;
};

// ---------------------------------------------------------------------------------------------
// Streams

TEST_F(ProgramTest, WavFilePerStreamHoldsThePcmSentOverUdpAndTcp)
{
    start_receiver({"--output", "wav:" + dir.file("out-%n.wav"), "--key", key_path, "--no-soft-volume"});
    // Both senders pause after their last packet, so that the whole stream is read out before the
    // FLUSH and TEARDOWN that follow.
    const struct {
        const char *name;
        std::vector<std::string> args;
    } transports[] = {{"udp", {"--tone", "1", "--fast"}}, {"tcp", {"--tone", "1", "--tcp", "--speed", "4"}}};
    int stream = 0;
    for (const auto &t : transports) {
        SCOPED_TRACE(t.name);
        stream++;
        const std::string pcm_name = std::string(t.name) + ".pcm";
        SendResult run = send(t.args, pcm_name);
        ASSERT_EQ(run.status, 0) << run.output;
        Bytes data;
        ASSERT_NO_FATAL_FAILURE(read_wav(dir.file("out-" + std::to_string(stream) + ".wav"), data));
        expect_start_of_sent(data, sent(pcm_name), tone_frames);
    }
    EXPECT_EQ(stop_receiver(), 0);
    EXPECT_TRUE(contains(messages(), "stopped after 2 stream(s)")) << messages();
}

TEST_F(ProgramTest, PcmOnStandardOutputIsThePcmSent)
{
    start_receiver({"--output", "pcm:-", "--key", key_path}, true);
    SendResult run = send({"--tone", "1", "--fast"});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(stop_receiver(), 0) << messages();
    expect_start_of_sent(receiver->out(), sent(), tone_frames);
}

TEST_F(ProgramTest, SigtermMidStreamLeavesAFinishedWavFile)
{
    start_receiver({"--output", "wav:" + dir.file("out.wav"), "--key", key_path, "--no-soft-volume"});
    Child sender(sender_setup({"--tone", "5"}, "sent.pcm"));
    // Stop a third of a second into the stream, while the header kept current once a second
    // still says the file is empty.
    const size_t some_bytes = 44100 / 3 * bytes_per_frame;
    const auto deadline = Clock::now() + 10s;
    while (!std::filesystem::exists(dir.file("out.wav")) ||
           std::filesystem::file_size(dir.file("out.wav")) < wav_header_bytes + some_bytes) {
        ASSERT_LT(Clock::now(), deadline) << messages();
        ASSERT_FALSE(sender.ended()) << read_text(dir.file("sent.pcm.log"));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(stop_receiver(), 0) << messages();
    EXPECT_TRUE(contains(messages(), "stopped after 1 stream(s)")) << messages();

    Bytes data;
    ASSERT_NO_FATAL_FAILURE(read_wav(dir.file("out.wav"), data));
    EXPECT_GE(data.size(), some_bytes);
    EXPECT_LT(data.size(), 5 * 44100 * bytes_per_frame);
    const Bytes expected = sent();
    ASSERT_LE(data.size(), expected.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), expected.begin()));
}

struct VolumeCase {
    const char *name;
    bool soft_volume;
    const char *volume_db;
    double factor; // what the samples are multiplied by
};

void PrintTo(const VolumeCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftVolume : public ProgramTest, public testing::WithParamInterface<VolumeCase>
{
};

TEST_P(SoftVolume, ScalesTheSamplesSent)
{
    const VolumeCase &c = GetParam();
    std::vector<std::string> args = {"--output", "wav:" + dir.file("out.wav"), "--key", key_path};
    if (!c.soft_volume) args.push_back("--no-soft-volume");
    start_receiver(args);
    SendResult run = send({"--tone", "1", "--fast", "--volume", c.volume_db});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(stop_receiver(), 0) << messages();

    Bytes data;
    ASSERT_NO_FATAL_FAILURE(read_wav(dir.file("out.wav"), data));
    const std::vector<int16_t> got = samples_of(data), in = samples_of(sent());
    ASSERT_GE(got.size(), tone_frames * 2);
    ASSERT_LE(got.size(), in.size());
    size_t wrong = 0, first_wrong = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // Rounded to the nearest integer (a tie either way), from a gain precise to 1/65536.
        const double tolerance = 0.5 + std::abs(in[i]) / 65536.0;
        if (std::fabs(got[i] - in[i] * c.factor) > tolerance && wrong++ == 0) first_wrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "first at sample " << first_wrong << ": " << got[first_wrong] << " from "
                         << in[first_wrong];
    EXPECT_TRUE(std::any_of(in.begin(), in.end(), [](int16_t s) { return std::abs(s) > 8000; }));
}

INSTANTIATE_TEST_SUITE_P(Volumes, SoftVolume,
                         testing::Values(VolumeCase{"MinusSixDbHalves", true, "-6.0206", 0.5},
                                         VolumeCase{"MinusTwentyDbIsATenth", true, "-20", 0.1},
                                         VolumeCase{"MuteIsSilence", true, "-144", 0.0},
                                         VolumeCase{"PassedThroughWhenOff", false, "-6.0206", 1.0}),
                         [](const testing::TestParamInfo<VolumeCase> &param_info) {
                             return param_info.param.name;
                         });

// The "event" of a JSON line of stream 1 from 127.0.0.1, or "" when the line is not one.
std::string event_of(const std::string &line)
{
    const std::string start = "{\"time\":\"",
                      fields = "Z\",\"stream\":1,\"remote\":\"127.0.0.1\",\"event\":\"";
    const size_t time_end = start.size() + std::strlen("2026-12-22T14:15:56");
    if (line.rfind(start, 0) != 0 || line.compare(time_end, fields.size(), fields) != 0 || line.back() != '}')
        return "";
    const size_t name = time_end + fields.size();
    const size_t end = line.find('"', name);
    return end == std::string::npos ? "" : line.substr(name, end - name);
}

TEST_F(ProgramTest, MetadataVolumeAndCoverArtReachTheJsonLogStatusLinesAndCoverDir)
{
    Bytes image = {0xff, 0xd8, 0xff, 0xe0};
    for (int i = 0; i < 20000; i++)
        image.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    image.insert(image.end(), {0xff, 0xd9});
    write_file(dir.file("cover.jpg"), std::string(image.begin(), image.end()));
    std::filesystem::create_directory(dir.file("covers"));
    start_receiver({"--output", "wav:" + dir.file("out.wav"), "--key", key_path, "--no-soft-volume",
                    "--metadata-json", dir.file("events.json"), "--cover-dir", dir.file("covers")});

    SendResult run = send({"--tone", "1", "--fast", "--volume", "-10", "--title", "Say \"Hi\"\\", "--artist",
                           "The Artist", "--album", "Ålbum", "--cover", dir.file("cover.jpg")});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(stop_receiver(), 0) << messages();

    const std::vector<std::string> lines = lines_of(read_text(dir.file("events.json")));
    std::vector<std::string> events;
    for (const auto &line : lines)
        events.push_back(event_of(line));
    // A FLUSH right before the TEARDOWN may or may not reach the stream before it closes.
    events.erase(std::remove(events.begin(), events.end(), "flush"), events.end());
    // Timing events come between them as the stream's timeline is known: at least one of each.
    for (const char *timing : {"timeline", "playout"}) {
        EXPECT_NE(std::find(events.begin(), events.end(), timing), events.end()) << timing;
        events.erase(std::remove(events.begin(), events.end(), timing), events.end());
    }
    ASSERT_EQ(events, (std::vector<std::string>{"open", "volume", "metadata", "coverart", "close"}))
        << read_text(dir.file("events.json"));
    auto line_of = [&](const std::string &event) {
        return *std::find_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return event_of(l) == event; });
    };
    EXPECT_TRUE(contains(line_of("volume"), "\"volume_db\":-10.000}")) << line_of("volume");
    EXPECT_TRUE(contains(line_of("metadata"),
                         "\"title\":\"Say \\\"Hi\\\"\\\\\",\"artist\":\"The Artist\",\"album\":\"Ålbum\"}"))
        << line_of("metadata");
    const std::string cover_path = dir.file("covers/cover-1-1.jpg");
    EXPECT_TRUE(contains(line_of("coverart"),
                         "\"bytes\":" + std::to_string(image.size()) + ",\"file\":\"" + cover_path + "\"}"))
        << line_of("coverart");
    EXPECT_EQ(read_file(cover_path), image);
    EXPECT_TRUE(contains(line_of("close"), "\"frames\":")) << line_of("close");

    // Off a terminal, a status line is printed at each change; the last one names the track.
    EXPECT_TRUE(contains(messages(),
                         "[1] 127.0.0.1  closed  \"Say \"Hi\"\\\" - The Artist - Ålbum  -10.0 dB  0:00:01"))
        << messages();
}

// Track texts come from the sender: their control characters must not reach the terminal as they
// are (an escape sequence could clear it or rewrite what it shows), while the JSON log keeps them
// escaped.
TEST_F(ProgramTest, ControlCharactersOfTrackTextsDoNotReachTheTerminal)
{
    start_receiver({"--output", "wav:" + dir.file("out.wav"), "--key", key_path, "--metadata-json",
                    dir.file("events.json")});
    SendResult run =
        send({"--tone", "1", "--fast", "--title", "A\x1b[2J\x1b]0;x\x07Z", "--artist", "B\rC", "--album",
              "D\xc2\x9b"
              "1mE"});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(stop_receiver(), 0) << messages();

    const std::string text = messages();
    EXPECT_TRUE(contains(text, "\"A?[2J?]0;x?Z\" - B?C - D?1mE")) << text;
    for (const char *control : {"\x1b", "\x07", "\r", "\xc2\x9b"})
        EXPECT_FALSE(contains(text, control)) << testing::PrintToString(std::string(control)) << " in\n"
                                              << text;
    EXPECT_TRUE(contains(read_text(dir.file("events.json")),
                         "\"title\":\"A\\u001b[2J\\u001b]0;x\\u0007Z\",\"artist\":\"B\\u000dC\""))
        << read_text(dir.file("events.json"));
}

// A sender that streams ten times faster than it plays gets the pacing burst and real time into
// the WAV file, not the whole stream at once; with --no-pacing all of it is written, bit for bit.
TEST_F(ProgramTest, WavOutputIsPacedToRealTimeUnlessTheHostSaysOtherwise)
{
    const struct {
        const char *name;
        bool paced;
    } cases[] = {{"paced", true}, {"no-pacing", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = dir.file(std::string(c.name) + ".wav");
        std::vector<std::string> args = {"--output", "wav:" + wav, "--key", key_path, "--no-soft-volume"};
        if (!c.paced) args.push_back("--no-pacing");
        start_receiver(args);
        SendResult run = send({"--tone", "20", "--speed", "10"}, std::string(c.name) + ".pcm");
        ASSERT_EQ(run.status, 0) << run.output;
        ASSERT_EQ(stop_receiver(), 0) << messages();

        Bytes data;
        read_wav(wav, data);
        const Bytes all = sent(std::string(c.name) + ".pcm");
        if (c.paced) {
            // 20 s sent in about 2 s: at most the burst (3 s) and the time the stream lasted, far
            // from all; what was written starts as sent.
            EXPECT_LT(data.size(), all.size() / 2);
            const size_t burst = 2 * tone_frames * bytes_per_frame;
            ASSERT_GE(data.size(), burst);
            EXPECT_TRUE(
                std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(burst), all.begin()));
        } else {
            expect_start_of_sent(data, all, 20 * tone_frames);
        }
    }
}

// Standard error as a FIFO that the test reads only when it chooses, filled up so that every
// write to it would wait.
class StalledFifo
{
  public:
    explicit StalledFifo(const std::string &path) : path_(path)
    {
        if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        fill_fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (read_fd_ < 0 || fill_fd_ < 0) throw std::runtime_error("cannot open the FIFO");
        fcntl(read_fd_, F_SETPIPE_SZ, 4096);
    }
    ~StalledFifo()
    {
        if (reader_.joinable()) reader_.join();
        close(read_fd_);
        if (fill_fd_ >= 0) close(fill_fd_);
    }
    StalledFifo(const StalledFifo &) = delete;
    StalledFifo &operator=(const StalledFifo &) = delete;

    // Reads what is there until `text` has come, up to 20 s.
    bool read_until(const std::string &text)
    {
        const auto deadline = Clock::now() + 20s;
        while (!contains(text_, text) && Clock::now() < deadline) {
            char buf[4096];
            ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n > 0)
                text_.append(buf, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(5ms);
        }
        return contains(text_, text);
    }
    // Fills the FIFO to the brim with empty lines.
    void stall()
    {
        while (write(fill_fd_, "\n", 1) == 1) {
        }
    }
    // Reads everything from here on, in a thread, until every writer has closed.
    void drain()
    {
        close(fill_fd_);
        fill_fd_ = -1;
        reader_ = std::thread([this] {
            const int flags = fcntl(read_fd_, F_GETFL);
            fcntl(read_fd_, F_SETFL, flags & ~O_NONBLOCK);
            char buf[65536];
            ssize_t n;
            while ((n = read(read_fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) text_.append(buf, static_cast<size_t>(n));
        });
    }
    // What was read so far, before drain().
    const std::string &text_so_far() const { return text_; }
    // Everything read, once the program has ended.
    std::string text()
    {
        if (reader_.joinable()) reader_.join();
        return text_;
    }

  private:
    std::string path_;
    int read_fd_ = -1, fill_fd_ = -1;
    std::thread reader_;
    std::string text_;
};

// A terminal that stops reading holds neither the audio nor the answers to the sender nor the
// program's stop: a stream with a 100 kB title of hostile bytes plays to the end, bit for bit,
// while nothing is read, SIGTERM then stops the program, the status line shows the title cut and
// without control bytes, and the event log keeps it cut and as valid UTF-8.
TEST_F(ProgramTest, StalledTerminalHoldsNoStreamAndHostileTitlesStayBounded)
{
    StalledFifo terminal(dir.file("terminal"));
    Child::Setup setup;
    setup.argv = {RAOP_RECEIVER,
                  "--no-dnssd",
                  "--port",
                  "0",
                  "--output",
                  "wav:" + dir.file("out.wav"),
                  "--key",
                  key_path,
                  "--no-soft-volume",
                  "--metadata-json",
                  dir.file("events.json")};
    setup.stdout_path = dir.file("receiver.out");
    setup.stderr_path = dir.file("terminal");
    receiver = std::make_unique<Child>(setup);
    const std::string listening = "listening on port ";
    ASSERT_TRUE(terminal.read_until("; audio to ")) << "raop-receiver did not start";
    const std::string start = terminal.text_so_far();
    port = std::stoi(start.substr(start.find(listening) + listening.size()));
    terminal.stall();

    std::string title = "T";
    while (title.size() < 100000)
        title += "\x1b[2J\x9b"
                 "31m\xc2\x9b\xff\xed\xa0\x80 la ";
    SendResult run = send({"--tone", "1", "--fast", "--title", title});
    EXPECT_EQ(run.status, 0) << run.output;
    Bytes data;
    read_wav(dir.file("out.wav"), data);
    expect_start_of_sent(data, sent(), tone_frames);

    terminal.drain();
    receiver->signal(SIGTERM);
    EXPECT_EQ(receiver->wait(20s), 0);
    const std::string shown = terminal.text();
    EXPECT_TRUE(contains(shown, "stopped after 1 stream(s)"))
        << shown.substr(shown.size() - std::min<size_t>(2000, shown.size()));
    for (const char *control : {"\x1b", "\x9b", "\xff"})
        EXPECT_FALSE(contains(shown, control)) << testing::PrintToString(std::string(control));
    for (const std::string &line : lines_of(shown))
        EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);

    for (const std::string &line : lines_of(read_text(dir.file("events.json")))) {
        EXPECT_LT(line.size(), 8000u) << line.substr(0, 200);
        EXPECT_FALSE(contains(line, "\x9b")) << "a raw C1 byte";
        EXPECT_FALSE(contains(line, "\xff")) << "a byte that is never UTF-8";
        if (event_of(line) == "metadata") {
            EXPECT_EQ(line.substr(line.size() - 5), "...\"}")
                << "the title is not cut: " << line.substr(0, 200);
        }
    }
}

// The lines of `path` that are events of kind `event` (see event_of).
size_t events_of_kind(const std::string &path, const std::string &event)
{
    size_t n = 0;
    for (const std::string &line : lines_of(read_text(path)))
        n += event_of(line) == event;
    return n;
}

// Waits at most 10 s until `path` holds `count` events of kind `event`; the count it holds.
size_t wait_events_of_kind(const std::string &path, const std::string &event, size_t count)
{
    const auto deadline = Clock::now() + 10s;
    while (events_of_kind(path, event) < count && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return events_of_kind(path, event);
}

// PNG cover art is saved as well as JPEG, each with its type in the event log.
TEST_F(ProgramTest, PngAndJpegCoverArtAreSavedWithTheirTypes)
{
    const std::string events = start_cover_receiver();
    rtsp_peer::Client client(static_cast<uint16_t>(port));
    const std::string url = "rtsp://127.0.0.1/3141592653";
    ASSERT_NE(start_plain_stream(client, url), 0);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');
    const std::string jpeg = "\xff\xd8\xff" + std::string(64, 'j');
    int sent = 0;
    for (const auto &[type, image] : {std::pair{"image/png", png}, std::pair{"image/jpeg", jpeg}}) {
        auto answer = client.request("SET_PARAMETER", url, {{"Content-Type", type}}, image);
        ASSERT_TRUE(answer && answer->status == 200) << type;
        sent++;
        ASSERT_EQ(wait_events_of_kind(events, "coverart", static_cast<size_t>(sent)),
                  static_cast<size_t>(sent))
            << type;
    }
    client.request("TEARDOWN", url);
    ASSERT_EQ(stop_receiver(), 0) << messages();
    EXPECT_EQ(read_text(dir.file("covers/cover-1-1.png")), png);
    EXPECT_EQ(read_text(dir.file("covers/cover-1-2.jpg")), jpeg);
    const std::string log = read_text(events);
    EXPECT_TRUE(contains(log, "\"event\":\"coverart\",\"type\":\"image/png\",\"bytes\":72")) << log;
    EXPECT_TRUE(contains(log, "\"event\":\"coverart\",\"type\":\"image/jpeg\",\"bytes\":67")) << log;
}

// A sender that floods cover art and huge metadata fills neither --cover-dir nor --metadata-json:
// the stream keeps its last four images, and each title is kept cut, as valid UTF-8 JSON.
TEST_F(ProgramTest, FloodOfCoverArtAndMetadataStaysWithinTheBounds)
{
    const std::string events = start_cover_receiver();
    rtsp_peer::Client client(static_cast<uint16_t>(port));
    const std::string url = "rtsp://127.0.0.1/3141592653";
    ASSERT_NE(start_plain_stream(client, url), 0);

    constexpr int images = 10;
    std::vector<std::string> sent_images;
    for (int i = 1; i <= images; i++) {
        std::string jpeg = "\xff\xd8\xff" + std::string(512 * 1024, static_cast<char>('a' + i));
        auto answer = client.request("SET_PARAMETER", url, {{"Content-Type", "image/jpeg"}}, jpeg);
        ASSERT_TRUE(answer && answer->status == 200) << i;
        sent_images.push_back(std::move(jpeg));
        // Each image reaches the host before the next is sent (a newer one would replace it).
        ASSERT_EQ(wait_events_of_kind(events, "coverart", static_cast<size_t>(i)), static_cast<size_t>(i));
    }
    constexpr int titles = 3;
    for (int i = 1; i <= titles; i++) {
        std::string title;
        while (title.size() < 4u << 20)
            title += "\x9b\xff\xc2\x9b\x1b[2J title ";
        const auto n = static_cast<uint32_t>(title.size());
        const std::string dmap = std::string("minm") + static_cast<char>(n >> 24) +
                                 static_cast<char>(n >> 16) + static_cast<char>(n >> 8) +
                                 static_cast<char>(n) + title;
        auto answer =
            client.request("SET_PARAMETER", url, {{"Content-Type", "application/x-dmap-tagged"}}, dmap);
        ASSERT_TRUE(answer && answer->status == 200) << i;
        ASSERT_EQ(wait_events_of_kind(events, "metadata", static_cast<size_t>(i)), static_cast<size_t>(i));
    }
    client.request("TEARDOWN", url);
    ASSERT_EQ(stop_receiver(), 0) << messages();

    std::vector<std::string> kept;
    for (const auto &entry : std::filesystem::directory_iterator(dir.file("covers")))
        kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"cover-1-10.jpg", "cover-1-7.jpg", "cover-1-8.jpg",
                                              "cover-1-9.jpg"}));
    for (int i = 7; i <= images; i++)
        EXPECT_TRUE(read_text(dir.file("covers/cover-1-" + std::to_string(i) + ".jpg")) ==
                    sent_images[size_t(i - 1)]);

    const std::string log = read_text(events);
    EXPECT_LT(log.size(), 64u * 1024) << "titles of 4 MiB each, three times";
    for (const std::string &line : lines_of(log)) {
        EXPECT_FALSE(contains(line, "\x9b") || contains(line, "\xff") || contains(line, "\x1b"))
            << line.substr(0, 200);
        if (event_of(line) == "metadata") {
            EXPECT_EQ(line.substr(line.size() - 5), "...\"}") << line.substr(0, 200);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Keys

TEST_F(ProgramTest, GeneratesAPrivateKeyInTheStateDirectoryAndReusesIt)
{
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string key;
        bool makes_directory; // the key's directory is made by the program (0700)
    } cases[] = {
        {"STATE_DIRECTORY",
         {"STATE_DIRECTORY=" + dir.file("service") + ":" + dir.file("other"),
          "XDG_STATE_HOME=" + dir.file("state"), "HOME=" + dir.file("home")},
         dir.file("service/key.pem"),
         false},
        {"XDG_STATE_HOME",
         {"STATE_DIRECTORY", "XDG_STATE_HOME=" + dir.file("state"), "HOME=" + dir.file("home")},
         dir.file("state/raop-receiver/key.pem"),
         true},
        {"HOME",
         {"STATE_DIRECTORY", "XDG_STATE_HOME", "HOME=" + dir.file("home")},
         dir.file("home/.local/state/raop-receiver/key.pem"),
         true},
        {"relative XDG_STATE_HOME",
         {"STATE_DIRECTORY=service", "XDG_STATE_HOME=state", "HOME=" + dir.file("home2")},
         dir.file("home2/.local/state/raop-receiver/key.pem"),
         true},
    };
    // The home directories exist, as systemd's state directory does: neither is made.
    for (const char *made : {"home", "home2", "service"})
        std::filesystem::create_directory(dir.file(made));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_receiver({"--output", "wav:" + dir.file("out.wav")}, false, c.env);
        EXPECT_TRUE(contains(messages(), "generated a new RSA key in " + c.key)) << messages();
        // The AirPlay 2 identity beside it.
        const std::string identity = std::filesystem::path(c.key).replace_filename("identity.pem");
        EXPECT_TRUE(contains(messages(), "generated a new AirPlay 2 identity in " + identity)) << messages();
        struct stat st = {};
        for (const std::string &made : {c.key, identity}) {
            ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << made;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << made;
        }
        EXPECT_TRUE(is_ed25519_private_key(read_text(identity)));
        const std::string identity_text = read_text(identity);
        ASSERT_EQ(stat(std::filesystem::path(c.key).parent_path().c_str(), &st), 0);
        if (c.makes_directory) {
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        const std::string key = read_text(c.key);
        EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << key.substr(0, 40);
        // raop-send checks the receiver's Apple-Response against this key.
        SendResult run = send({"--tone", "0.1", "--fast"}, "sent.pcm", c.key);
        EXPECT_EQ(run.status, 0) << run.output;
        ASSERT_EQ(stop_receiver(), 0) << messages();

        start_receiver({"--output", "wav:" + dir.file("out.wav")}, false, c.env);
        EXPECT_TRUE(contains(messages(), "using the RSA key in " + c.key)) << messages();
        EXPECT_TRUE(contains(messages(), "using the AirPlay 2 identity in " + identity)) << messages();
        EXPECT_EQ(read_text(c.key), key);
        EXPECT_EQ(read_text(identity), identity_text);
        ASSERT_EQ(stop_receiver(), 0) << messages();
        EXPECT_FALSE(std::filesystem::exists(c.key + ".tmp"));
    }
}

// The identity is kept next to a key given with --key too. A file there that holds no Ed25519
// key stops the program; where none can be written the run goes on with a new identity.
TEST_F(ProgramTest, Airplay2IdentityBesideTheKeyFileIsUsedMadeOrRefused)
{
    const struct {
        const char *name;
        std::string identity;       // written as identity.pem first; "" none
        bool identity_is_directory; // identity.pem is a directory
        bool tmp_is_directory;      // identity.pem.tmp is a directory: nothing can be written
        int status;                 // -1: the receiver starts
        const char *says;
    } cases[] = {
        {"made", "", false, false, -1, "generated a new AirPlay 2 identity in "},
        {"an RSA key", test_keys().pkcs1, false, false, 1,
         ": cannot use this file as the AirPlay 2 identity"},
        {"not PEM", "not a key\n", false, false, 1, ": cannot use this file as the AirPlay 2 identity"},
        {"encrypted", test_keys().encrypted_pkcs1, false, false, 1,
         ": cannot use this file as the AirPlay 2 identity"},
        {"a directory", "", true, false, 1, ": Is a directory"},
        {"not writable", "", false, true, -1,
         "identity.pem.tmp: Is a directory; using a new AirPlay 2 identity for this run"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string keys = dir.file("keys-" + std::to_string(&c - cases));
        std::filesystem::create_directory(keys);
        const std::string key = keys + "/key.pem", identity = keys + "/identity.pem";
        write_file(key, test_keys().pkcs1);
        if (!c.identity.empty()) write_file(identity, c.identity);
        if (c.identity_is_directory) std::filesystem::create_directory(identity);
        if (c.tmp_is_directory) std::filesystem::create_directory(identity + ".tmp");
        const std::vector<std::string> args = {"--output", "wav:" + dir.file("out.wav"), "--key", key};
        if (c.status >= 0) {
            std::vector<std::string> full = {"--no-dnssd", "--port", "0"};
            full.insert(full.end(), args.begin(), args.end());
            EXPECT_EQ(run_receiver(dir, full, "receiver"), c.status);
            const std::vector<std::string> lines = lines_of(messages());
            ASSERT_EQ(lines.size(), 1u) << messages();
            EXPECT_EQ(lines[0].rfind("raop-receiver: ", 0), 0u) << lines[0];
            EXPECT_TRUE(contains(lines[0], identity) && contains(lines[0], c.says)) << lines[0];
            EXPECT_FALSE(contains(messages(), "listening on port")) << messages();
            continue;
        }
        start_receiver(args);
        EXPECT_TRUE(contains(messages(), c.says)) << messages();
        ASSERT_EQ(stop_receiver(), 0) << messages();
        EXPECT_EQ(std::filesystem::exists(identity), !c.tmp_is_directory);
    }
}

TEST_F(ProgramTest, Pkcs8KeyFileIsTheReceiversKey)
{
    const std::string pkcs8_path = dir.file("pkcs8.pem");
    write_file(pkcs8_path, test_keys().pkcs8);
    start_receiver({"--output", "wav:" + dir.file("out.wav"), "--key", pkcs8_path, "--announce-rsa"});
    // raop-send checks the receiver's Apple-Response against the key (the same key in PKCS#1);
    // the receiver answers challenges with --announce-rsa.
    SendResult run = send({"--tone", "0.1", "--fast"});
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(stop_receiver(), 0) << messages();
}

// The challenge is answered with --announce-rsa alone: without it a sender that encrypts whenever
// it is answered streams in the clear; raop-send then says it could not check the key.
TEST_F(ProgramTest, ChallengesAreAnsweredOnlyWithAnnounceRsa)
{
    for (const bool rsa : {false, true}) {
        std::vector<std::string> args = {"--output", "wav:" + dir.file("out.wav"), "--key", key_path};
        if (rsa) args.push_back("--announce-rsa");
        start_receiver(args);
        SendResult run = send({"--tone", "0.1", "--fast"});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(contains(run.output, "did not answer the challenge"), !rsa) << run.output;
        ASSERT_EQ(stop_receiver(), 0) << messages();
    }
}

TEST_F(ProgramTest, WithoutAPlaceForTheKeyItStopsAndMakesNoHome)
{
    const struct {
        const char *name;
        std::vector<std::string> env;
        const char *says;
    } cases[] = {
        {"HOME missing", {"HOME=" + dir.file("no-home")}, "does not exist"},
        {"HOME unset", {"HOME"}, "HOME is not set"},
        {"HOME relative", {"HOME=home"}, "HOME is not set"},
        {"relative state directories",
         {"HOME", "STATE_DIRECTORY=state", "XDG_STATE_HOME=state"},
         "HOME is not set"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"STATE_DIRECTORY", "XDG_STATE_HOME"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        EXPECT_EQ(run_receiver(dir, {"--no-dnssd", "--port", "0", "--output", "wav:" + dir.file("out.wav")},
                               "receiver", env),
                  1);
        EXPECT_TRUE(contains(messages(), "no place for the receiver's key")) << messages();
        EXPECT_TRUE(contains(messages(), c.says)) << messages();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("no-home")));
}

struct BadKeyCase {
    const char *name;
    enum class Path { file, missing, directory } path;
    std::string (*text)(); // the file's content
    const char *says;      // part of the error message
};

void PrintTo(const BadKeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadKeyFile : public ProgramTest, public testing::WithParamInterface<BadKeyCase>
{
};

TEST_P(BadKeyFile, IsRefusedWithAnErrorNamingTheFile)
{
    const BadKeyCase &c = GetParam();
    const std::string path = dir.file(std::string("bad-") + c.name + ".pem");
    if (c.path == BadKeyCase::Path::file) write_file(path, c.text());
    if (c.path == BadKeyCase::Path::directory) std::filesystem::create_directory(path);
    Child::Setup setup;
    setup.argv = {RAOP_RECEIVER, "--no-dnssd", "--port", "0", "--output", "wav:" + dir.file("out.wav"),
                  "--key",       path};
    setup.stdout_path = dir.file("receiver.out");
    setup.stderr_path = dir.file("receiver.err");
    Child program(setup);
    EXPECT_EQ(program.wait(20s), 1);
    const std::vector<std::string> lines = lines_of(messages());
    ASSERT_EQ(lines.size(), 1u) << messages();
    EXPECT_EQ(lines[0].rfind("raop-receiver: ", 0), 0u) << lines[0];
    EXPECT_TRUE(contains(lines[0], path)) << lines[0];
    EXPECT_TRUE(contains(lines[0], c.says)) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

constexpr auto file = BadKeyCase::Path::file, missing = BadKeyCase::Path::missing,
               directory = BadKeyCase::Path::directory;

INSTANTIATE_TEST_SUITE_P(
    Files, BadKeyFile,
    testing::Values(BadKeyCase{"PublicKey", file, [] { return test_keys().public_key; }, "PKCS#1"},
                    BadKeyCase{"Encrypted", file, [] { return test_keys().encrypted_pkcs1; }, "PKCS#1"},
                    BadKeyCase{"Truncated", file,
                               [] { return test_keys().pkcs1.substr(0, test_keys().pkcs1.size() / 2); },
                               "PKCS#1"},
                    BadKeyCase{"Text", file, [] { return std::string("not a key\n"); }, "PKCS#1"},
                    BadKeyCase{"Empty", file, [] { return std::string(); }, "PKCS#1"},
                    BadKeyCase{"Missing", missing, nullptr, "cannot read the key file"},
                    BadKeyCase{"Directory", directory, nullptr, "Is a directory"}),
    [](const testing::TestParamInfo<BadKeyCase> &param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Command line

// ---------------------------------------------------------------------------------------------
// Configuration files, the version, and outputs checked at start

TEST_F(ProgramTest, ConfigurationFilesAreReadAndTheCommandLineWins)
{
    std::filesystem::create_directories(dir.file("xdg"));
    std::filesystem::create_directories(dir.file("home/.config"));
    write_file(dir.file("xdg/raop-receiver.conf"),
               "# a comment\n\n  name = Kitchen Speaker  \noutput=wav:" + dir.file("conf-%n.wav") +
                   "\nkey = " + key_path + "\nno-airplay\npin = 2468\nannounce-airplay2\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string says;
    } cases[] = {
        {"XDG_CONFIG_HOME", {}, {"XDG_CONFIG_HOME=" + dir.file("xdg")}, "\"Kitchen Speaker\""},
        {"HOME's .config", {}, {"XDG_CONFIG_HOME", "HOME=" + dir.file("home")}, "\"Kitchen Speaker\""},
        {"--config",
         {"--config", dir.file("xdg/raop-receiver.conf")},
         {"XDG_CONFIG_HOME"},
         "\"Kitchen Speaker\""},
        {"command line wins", {"--name", "Attic"}, {"XDG_CONFIG_HOME=" + dir.file("xdg")}, "\"Attic\""},
    };
    std::filesystem::copy_file(dir.file("xdg/raop-receiver.conf"),
                               dir.file("home/.config/raop-receiver.conf"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_receiver(c.args, false, c.env);
        EXPECT_TRUE(contains(messages(), c.says + " (")) << messages();
        EXPECT_TRUE(contains(messages(), "audio to WAV file " + dir.file("conf-%n.wav"))) << messages();
        ASSERT_EQ(stop_receiver(), 0) << messages();
    }
}

TEST_F(ProgramTest, BadConfigurationFilesStopItWithTheFileAndLine)
{
    const struct {
        const char *name;
        std::string text;
        std::string says;
    } cases[] = {
        {"unknown setting", "# fine\nport = 0\nvolume = 3\n", ":3: unknown setting 'volume'"},
        {"flag with a value", "no-dnssd = yes\n", ":1: setting 'no-dnssd' takes no value"},
        {"value missing", "\nname\n", ":2: setting 'name' needs a value"},
        {"bad value", "max-clients = 100\n", ":1: invalid number of clients '100' (1 to 99)"},
        {"command-line only", "help\n", ":1: unknown setting 'help'"},
        {"missing --config file", "", "cannot read the configuration file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string conf = dir.file(std::string("bad-") + std::to_string(&c - cases) + ".conf");
        if (!c.text.empty()) write_file(conf, c.text);
        EXPECT_EQ(run_receiver(dir, {"--no-dnssd", "--config", conf}, "receiver"), 2);
        EXPECT_TRUE(contains(messages(), c.says)) << messages();
        EXPECT_TRUE(contains(messages(), "raop-receiver: " + (c.text.empty() ? "" : conf))) << messages();
    }
}

TEST(ProgramVersion, NamesTheProgramAndTheLibrary)
{
    ScratchDir dir;
    ASSERT_EQ(run_receiver(dir, {"--version"}, "version"), 0);
    EXPECT_EQ(read_text(dir.file("version.out")),
              "raop-receiver " RAOP_PROJECT_VERSION " (libraop " RAOP_PROJECT_VERSION ")\n");
}

TEST_F(ProgramTest, OutputsThatCannotWorkStopItAtStart)
{
    write_file(dir.file("a-file"), "");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"WAV directory missing",
         {"--output", "wav:" + dir.file("missing/out.wav")},
         "the WAV directory " + dir.file("missing") + " does not exist"},
        {"WAV directory a file",
         {"--output", "wav:" + dir.file("a-file/out-%n.wav")},
         "the WAV directory " + dir.file("a-file") + " does not exist"},
        {"cover directory missing",
         {"--output", "wav:" + dir.file("out.wav"), "--cover-dir", dir.file("covers")},
         "the cover directory " + dir.file("covers") + " does not exist"},
        {"ALSA device that does not open",
         {"--output", "alsa:no-such-device"},
         "cannot open ALSA device no-such-device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--no-dnssd", "--port", "0", "--key", key_path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run_receiver(dir, args, "receiver"), 1);
        EXPECT_TRUE(contains(messages(), "raop-receiver: " + c.says)) << messages();
        EXPECT_FALSE(contains(messages(), "listening on port")) << messages();
    }
}

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *says; // part of the error message
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadCommandLine : public ProgramTest, public testing::WithParamInterface<UsageCase>
{
};

TEST_P(BadCommandLine, GivesOneLineOnStderrAndExitStatus2)
{
    const UsageCase &c = GetParam();
    // Valid options first, so that a case the program wrongly accepts runs harmlessly (and is
    // killed at the time limit); an option given twice takes its last value.
    Child::Setup setup;
    setup.argv = {RAOP_RECEIVER, "--no-dnssd", "--port", "0", "--output", "wav:" + dir.file("out.wav"),
                  "--key",       key_path};
    setup.argv.insert(setup.argv.end(), c.args.begin(), c.args.end());
    setup.env = {"HOME=" + dir.file("home"), "XDG_STATE_HOME=" + dir.file("state")};
    setup.stdout_path = dir.file("receiver.out");
    setup.stderr_path = dir.file("receiver.err");
    Child program(setup);
    EXPECT_EQ(program.wait(5s), 2);
    const std::string text = messages();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.rfind("raop-receiver: ", 0), 0u) << text;
    EXPECT_TRUE(contains(text, c.says)) << text;
    EXPECT_EQ(read_text(dir.file("receiver.out")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLine,
    testing::Values(
        UsageCase{"UnknownLongOption", {"--volume", "3"}, "unknown option --volume"},
        UsageCase{"UnknownShortOption", {"-x"}, "unknown option -x"},
        UsageCase{"UnknownShortOptionFirstInAGroup", {"-xq"}, "unknown option -x"},
        UsageCase{"UnknownShortOptionLastInAGroup", {"-qx"}, "unknown option -x"},
        UsageCase{"ValueForAFlag", {"--quiet=yes"}, "option --quiet takes no value"},
        UsageCase{"PortTooLarge", {"--port", "65536"}, "invalid port '65536' (0 to 65535)"},
        UsageCase{"PortNegative", {"-p", "-1"}, "invalid port '-1'"},
        UsageCase{"PortNotANumber", {"--port", "http"}, "invalid port 'http'"},
        UsageCase{"PortWithTrailingText", {"--port=5000x"}, "invalid port '5000x'"},
        UsageCase{"MaxClientsZero", {"--max-clients", "0"}, "invalid number of clients '0' (1 to 99)"},
        UsageCase{"MaxClientsHundred", {"-m", "100"}, "invalid number of clients '100' (1 to 99)"},
        UsageCase{"HwaddrShort", {"--hwaddr", "00:1a:2b:3c:4d"}, "invalid hardware address '00:1a:2b:3c:4d'"},
        UsageCase{"HwaddrNotHex", {"--hwaddr", "00:1a:2b:3c:4d:5g"}, "invalid hardware address"},
        UsageCase{"OutputUnknown", {"--output", "mp3:out.mp3"}, "unknown output 'mp3:out.mp3'"},
        UsageCase{"OutputWavWithoutPath", {"-o", "wav:"}, "unknown output 'wav:'"},
        UsageCase{"OutputPcmToAFile", {"--output", "pcm:out.raw"}, "unknown output 'pcm:out.raw'"},
        UsageCase{"MissingValueOfLongOption", {"--port"}, "option --port needs a value"},
        UsageCase{"MissingValueOfShortOption", {"-qk"}, "option -k needs a value"},
        UsageCase{"LogLevelTooHigh", {"--log-level", "8"}, "invalid log level '8' (0 to 7)"},
        UsageCase{"EmptyName", {"--name", ""}, "the name must not be empty"},
        UsageCase{"PasswordTooLong", {"--password", std::string(65, 'x')}, "longer than 64 characters"},
        UsageCase{"EmptyPassword", {"--password", ""}, "the password must not be empty"},
        UsageCase{"PinTooShort", {"--pin", "123"}, "invalid PIN (4 to 16 digits or letters)"},
        UsageCase{"PinTooLong", {"--pin", std::string(17, '1')}, "invalid PIN (4 to 16 digits or letters)"},
        UsageCase{"PinWithPunctuation", {"--pin", "12-34"}, "invalid PIN (4 to 16 digits or letters)"},
        UsageCase{"UnknownSecondSenderChoice",
                  {"--second-sender", "share"},
                  "invalid second-sender 'share' (takeover or refuse)"},
        UsageCase{"StrayArgument", {"5000"}, "unexpected argument '5000'"}),
    [](const testing::TestParamInfo<UsageCase> &param_info) { return param_info.param.name; });

TEST(ProgramHelp, ExitsZeroAndDocumentsEveryOption)
{
    ScratchDir dir;
    ASSERT_EQ(run_receiver(dir, {"--help"}, "help"), 0);
    EXPECT_EQ(read_text(dir.file("help.err")), "");
    const std::string help = read_text(dir.file("help.out"));
    const std::string manual = read_text(RAOP_SOURCE_DIR "/docs/raop-receiver.md");

    // The options the program accepts, from its getopt_long table.
    const std::string source = read_text(RAOP_SOURCE_DIR "/tools/raop-receiver/options.cpp");
    const size_t table = source.find("const option long_options[] = {");
    ASSERT_NE(table, std::string::npos);
    const std::vector<std::string> rows = lines_of(source.substr(table, source.find("};", table) - table));
    int options = 0;
    for (const std::string &row : rows) {
        // {"name", required_argument, nullptr, 'n'},
        const size_t open = row.find("{\""), close = row.find('"', open + 2);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = row.substr(open + 2, close - open - 2);
        const size_t quote = row.find('\'');
        const std::string letter = quote == std::string::npos ? "" : row.substr(quote + 1, 1);
        SCOPED_TRACE(name);
        options++;
        const std::string long_form = "--" + name;
        EXPECT_TRUE(contains(help, " " + long_form + " ") || contains(help, " " + long_form + "\n"));
        if (!letter.empty()) {
            EXPECT_TRUE(contains(help, "-" + letter + ", " + long_form));
        }
        EXPECT_TRUE(contains(manual, "`" + long_form + "`") || contains(manual, "`" + long_form + " "));
    }
    EXPECT_GE(options, 15);
}

// ---------------------------------------------------------------------------------------------
// An output that fails mid-stream

// The "frames" of the close event of stream `number` in the event log, or -1 without one.
long long closed_frames(const std::string &events, int number)
{
    const std::string stream = "\"stream\":" + std::to_string(number) + ",",
                      close = "\"event\":\"close\",\"frames\":";
    for (const std::string &line : lines_of(events)) {
        const size_t at = line.find(close);
        if (at != std::string::npos && contains(line, stream))
            return std::stoll(line.substr(at + close.size()));
    }
    return -1;
}

// How a stream's output fails: past the file-size limit for a WAV file (as a full disk fails a
// write), a reader that leaves standard output's pipe, a WAV file on a device that takes nothing.
struct OutputFailure {
    const char *name;
    bool pipe;        // pcm:- into a FIFO whose reader the test closes
    bool next_plays;  // a short stream after the failure plays whole
    std::string says; // the error line of stream 1 (and, unless next_plays, of stream 2); {dir}/ is
                      // the test's directory
};

void PrintTo(const OutputFailure &c, std::ostream *os)
{
    *os << c.name;
}

class FailingOutput : public ProgramTest, public testing::WithParamInterface<OutputFailure>
{
};

// The stream whose output fails ends with an error line and its sender's connection is closed (it
// is not played on into nothing; its close event counts the frames written before), a WAV file
// keeps the audio written before, and the receiver goes on taking streams.
TEST_P(FailingOutput, EndsThatStreamWithAnErrorLineAndTheReceiverGoesOn)
{
    const OutputFailure &c = GetParam();
    std::string says = c.says;
    if (says.find("{dir}/") != std::string::npos) says.replace(says.find("{dir}/"), 6, dir.file(""));
    std::string output = "wav:" + dir.file("out-%n.wav");
    int reader = -1;
    if (c.pipe) {
        output = "pcm:-";
        stdout_file = dir.file("stdout");
        ASSERT_EQ(mkfifo(stdout_file.c_str(), 0600), 0);
        reader = open(stdout_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    } else if (c.next_plays) {
        // 256 blocks of 512 bytes (of 1024 where sh is bash): under a second of audio; SIGXFSZ
        // ignored, so that a write past it fails with EFBIG instead of ending the process.
        launcher = {"/bin/sh", "-c", "ulimit -f 256 && trap '' XFSZ && exec \"$0\" \"$@\""};
    } else {
        if (access("/dev", W_OK) != 0) GTEST_SKIP() << "only root may make files in /dev";
        output = "wav:/dev/full";
    }
    start_receiver({"--output", output, "--key", key_path, "--no-soft-volume", "--metadata-json",
                    dir.file("events.json")});
    Child first(sender_setup({"--tone", "3"}, "sent.pcm"));
    if (c.pipe) {
        // The receiver writes into the pipe; its reader takes a little and leaves.
        pollfd ready{reader, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 20000), 1) << messages();
        char some[4096];
        EXPECT_GT(read(reader, some, sizeof some), 0);
        close(reader);
    }
    // The sender hears of it: its connection is closed before its stream is over.
    EXPECT_EQ(first.wait(60s), 1);
    EXPECT_TRUE(contains(read_text(dir.file("sent.pcm.log")), "receiver closed the connection"))
        << read_text(dir.file("sent.pcm.log"));
    EXPECT_TRUE(support::eventually([&] { return contains(messages(), "stream 1: " + says); })) << messages();
    const long long frames = closed_frames(read_text(dir.file("events.json")), 1);
    EXPECT_GE(frames, 0) << "stream 1 did not close";
    EXPECT_LT(static_cast<size_t>(frames) * bytes_per_frame, sent().size() / 2)
        << "played on after the failure";
    if (c.next_plays) {
        Bytes data;
        ASSERT_NO_FATAL_FAILURE(read_wav(dir.file("out-1.wav"), data));
        EXPECT_EQ(data.size(), static_cast<size_t>(frames) * bytes_per_frame);
        const Bytes whole = sent();
        ASSERT_LT(data.size(), whole.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), whole.begin())) << "not the start of what was sent";
    }

    SendResult next = send({"--tone", "0.25", "--fast"}, "next.pcm");
    if (c.next_plays) {
        EXPECT_EQ(next.status, 0) << next.output;
        Bytes data;
        ASSERT_NO_FATAL_FAILURE(read_wav(dir.file("out-2.wav"), data));
        expect_start_of_sent(data, sent("next.pcm"), tone_frames / 4);
    } else {
        EXPECT_TRUE(support::eventually([&] { return contains(messages(), "stream 2: " + says); }))
            << messages();
    }
    EXPECT_EQ(stop_receiver(), 0) << messages();
    EXPECT_TRUE(contains(messages(), "stopped after 2 stream(s)")) << messages();
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailingOutput,
    testing::Values(OutputFailure{"WavPastTheFileSizeLimit", false, true,
                                  "cannot write {dir}/out-1.wav: File too large; the stream ends"},
                    OutputFailure{"PipeWhoseReaderLeft", true, false,
                                  "cannot write to standard output: Broken pipe; the stream ends"},
                    OutputFailure{"WavOnAFullDevice", false, false,
                                  "cannot write /dev/full: No space left on device; the stream ends"}),
    [](const testing::TestParamInfo<OutputFailure> &param_info) { return param_info.param.name; });

} // namespace
