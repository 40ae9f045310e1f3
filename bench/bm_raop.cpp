// SPDX-License-Identifier: MIT
// The receiver on loopback: how long a sender's handshake takes (connect to the RECORD answer)
// and how long raop_stop takes while a stream plays.
#include "raop.h"
#include "raop_conn.h"

#include "support/rtsp_peer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using rtsp_peer::Bytes;

const rtsp_peer::Key &bench_receiver_key()
{
    return support::shared_key();
}

constexpr char hwaddr[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
constexpr uint32_t frames_per_packet = 352;
const std::string fmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";
const std::string url = "rtsp://127.0.0.1/3413821438";

// Counts the frames the host gets, so a benchmark can wait until a stream really plays.
struct FrameCounter {
    std::mutex mutex;
    std::condition_variable changed;
    size_t frames = 0;

    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = [](void *, int, int, int) -> void * { return nullptr; };
        cbs.audio_write = [](void *opaque, void *, const void *, int) {
            auto *counter = static_cast<FrameCounter *>(opaque);
            std::lock_guard lock(counter->mutex);
            counter->frames++;
            counter->changed.notify_all();
        };
        cbs.audio_close = [](void *, void *) {};
        return cbs;
    }
    bool wait_frames(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return frames >= count; });
    }
};

raop_t *start_receiver(FrameCounter &counter, unsigned short &port)
{
    raop_callbacks_t cbs = counter.callbacks();
    raop_t *raop = raop_init(99, &cbs, bench_receiver_key().pem().c_str());
    if (!raop) throw std::runtime_error("raop_init failed");
    raop_set_log_level(raop, -1);
    // The handshakes come from one address, many more in a row than a receiver lets one address start.
    raop_set_stream_budget(raop, 1 << 30, 1);
    port = 0;
    if (raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr) != 1)
        throw std::runtime_error("raop_start failed");
    return raop;
}

// An uncompressed ALAC frame of silence: element header, the samples as 16-bit words, end tag.
Bytes silent_alac_frame()
{
    std::vector<bool> bits;
    auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; i--)
            bits.push_back((value >> i) & 1);
    };
    put(1, 3);  // channel pair
    put(0, 4);  // instance
    put(0, 12); // unused
    put(0, 1);  // no sample count
    put(0, 2);  // no shifted bytes
    put(1, 1);  // uncompressed samples follow
    for (uint32_t i = 0; i < frames_per_packet * 2; i++)
        put(0, 16);
    put(7, 3); // end
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

// Sends an unencrypted stream of silent packets to a UDP data port on its own thread, one
// packet every 2 ms, until destroyed.
class PacketStream
{
  public:
    explicit PacketStream(unsigned short data_port) : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(data_port);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("UDP socket failed");
        thread_ = std::thread([this] { run(); });
    }
    ~PacketStream()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    PacketStream(const PacketStream &) = delete;
    PacketStream &operator=(const PacketStream &) = delete;

  private:
    void run()
    {
        const Bytes payload = silent_alac_frame();
        Bytes packet(12 + payload.size());
        std::copy(payload.begin(), payload.end(), packet.begin() + 12);
        packet[0] = 0x80;
        packet[1] = 0x60;
        for (uint32_t seq = 0; !stop_; seq++) {
            packet[2] = static_cast<uint8_t>(seq >> 8);
            packet[3] = static_cast<uint8_t>(seq);
            const uint32_t timestamp = seq * frames_per_packet;
            for (int i = 0; i < 4; i++)
                packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
            send(fd_, packet.data(), packet.size(), 0); // refused once the receiver has gone
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

unsigned short data_port_of(const rtsp_peer::Response &response)
{
    const auto ports = rtsp_peer::parse_udp_transport(response.header("Transport").value_or(""));
    return ports ? ports->data : 0;
}

void expect_ok(const std::optional<rtsp_peer::Response> &response, benchmark::State &state)
{
    if (!response || response->status != 200) state.SkipWithError("request failed");
}

// A TCP socket listening on 127.0.0.1 at a port the system chose (written to `port`), or -1.
int listen_on_loopback(unsigned short &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The sender's side of the handshake, as BM_handshake and BM_handshake_floor run it.
struct Dialogue {
    std::string body; // ANNOUNCE's, with the RSA-wrapped AES key
    std::string challenge;
    Dialogue()
    {
        const Bytes aeskey = rtsp_peer::random_bytes(16, 1), aesiv = rtsp_peer::random_bytes(16, 2);
        body = rtsp_peer::announce_body(fmtp, "127.0.0.1", bench_receiver_key().wrap(aeskey),
                                        rtsp_peer::base64_unpadded(aesiv.data(), aesiv.size()));
        const Bytes challenge_bytes = rtsp_peer::random_bytes(16, 3);
        challenge = rtsp_peer::base64_unpadded(challenge_bytes.data(), challenge_bytes.size());
    }
};

// Where the time goes: each step's mean, in microseconds, beside the total.
const char *const handshake_steps[] = {"connect_us", "options_us", "announce_us", "setup_us", "record_us"};
constexpr size_t handshake_step_count = std::size(handshake_steps);

// One handshake against the server on `port`: connect, OPTIONS with Apple-Challenge, ANNOUNCE,
// SETUP over UDP, RECORD, each answer awaited as a sender does; then TEARDOWN, not timed. Each
// answer of the timed part goes to `answers` when it is not null. Returns the timed seconds.
double handshake_once(unsigned short port, const Dialogue &dialogue, benchmark::State &state,
                      double (&step_seconds)[handshake_step_count],
                      std::vector<std::string> *answers = nullptr)
{
    const auto start = Clock::now();
    auto mark = start;
    size_t step = 0;
    auto step_done = [&] {
        const auto now = Clock::now();
        step_seconds[step++] += std::chrono::duration<double>(now - mark).count();
        mark = now;
    };
    auto expect = [&](const std::optional<rtsp_peer::Response> &response) {
        expect_ok(response, state);
        if (answers) answers->push_back(response ? response->raw + response->body : std::string());
        step_done();
    };
    double seconds = 0;
    {
        rtsp_peer::Client client(port);
        step_done();
        expect(client.request("OPTIONS", "*", {{"Apple-Challenge", dialogue.challenge}}));
        expect(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, dialogue.body));
        expect(client.request("SETUP", url,
                              {{"Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;"
                                             "control_port=6001;timing_port=6002"}}));
        expect(client.request("RECORD", url, {{"RTP-Info", "seq=0;rtptime=0"}}));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        expect_ok(client.request("TEARDOWN", url), state);
    }
    return seconds;
}

void report_steps(benchmark::State &state, const double (&step_seconds)[handshake_step_count])
{
    for (size_t i = 0; i < handshake_step_count; i++)
        state.counters[handshake_steps[i]] =
            benchmark::Counter(step_seconds[i] * 1e6, benchmark::Counter::kAvgIterations);
}

// From connect to the RECORD answer: OPTIONS with Apple-Challenge (one signature), ANNOUNCE with
// an RSA-wrapped AES key (one unwrap), SETUP over UDP, RECORD. The sender's own work (the wrap,
// the challenge) is done beforehand.
void BM_handshake(benchmark::State &state)
{
    FrameCounter counter;
    unsigned short port = 0;
    raop_t *raop = start_receiver(counter, port);
    const Dialogue dialogue;
    double step_seconds[handshake_step_count] = {};
    for (auto _ : state)
        state.SetIterationTime(handshake_once(port, dialogue, state, step_seconds));
    raop_destroy(raop);
    report_steps(state, step_seconds);
}
BENCHMARK(BM_handshake)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A server that answers each request of a connection with the next of `answers` at once, doing
// nothing else: accept, then poll, recv and one send per request (TCP_NODELAY), as the receiver's
// server thread does. One connection at a time, until destroyed.
class CannedServer
{
  public:
    explicit CannedServer(std::vector<std::string> answers)
        : answers_(std::move(answers)), port_(0), listener_(listen_on_loopback(port_))
    {
        if (listener_ < 0) throw std::runtime_error("no listening socket");
        int one = 1;
        setsockopt(listener_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        thread_ = std::thread([this] { run(); });
    }
    ~CannedServer()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    CannedServer(const CannedServer &) = delete;
    CannedServer &operator=(const CannedServer &) = delete;
    unsigned short port() const { return port_; }

  private:
    // The length of the complete request at the start of `input`, or 0.
    static size_t request_length(const std::string &input)
    {
        const size_t end = input.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        size_t body = 0;
        const size_t at = input.find("Content-Length: ");
        if (at != std::string::npos && at < end) body = std::stoul(input.substr(at + 16));
        return input.size() >= end + 4 + body ? end + 4 + body : 0;
    }
    void run()
    {
        while (!stop_) {
            pollfd entry = {listener_, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string input;
            char buffer[16384];
            size_t answered = 0;
            for (ssize_t n; !stop_;) {
                pollfd client = {fd, POLLIN, 0};
                if (poll(&client, 1, 100) == 0) continue;
                if ((n = recv(fd, buffer, sizeof buffer, 0)) <= 0) break;
                input.append(buffer, size_t(n));
                for (size_t length; (length = request_length(input)) > 0; input.erase(0, length)) {
                    const std::string &answer = answers_[std::min(answered++, answers_.size() - 1)];
                    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
            close(fd);
        }
    }

    std::vector<std::string> answers_;
    unsigned short port_ = 0; // before listener_, which writes it
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// BM_handshake's floor: the same client and requests against a server that answers each with the
// receiver's own answer (recorded from one handshake first, byte for byte) and does nothing else.
// BM_handshake minus this and the two RSA operations is the receiver's own time.
void BM_handshake_floor(benchmark::State &state)
{
    const Dialogue dialogue;
    double step_seconds[handshake_step_count] = {};
    std::vector<std::string> answers;
    {
        FrameCounter counter;
        unsigned short port = 0;
        raop_t *raop = start_receiver(counter, port);
        handshake_once(port, dialogue, state, step_seconds, &answers);
        raop_destroy(raop);
    }
    answers.push_back("RTSP/1.0 200 OK\r\nCSeq: 5\r\nConnection: close\r\n\r\n"); // TEARDOWN's
    CannedServer server(answers);
    std::fill(std::begin(step_seconds), std::end(step_seconds), 0.0);
    for (auto _ : state)
        state.SetIterationTime(handshake_once(server.port(), dialogue, state, step_seconds));
    report_steps(state, step_seconds);
}
BENCHMARK(BM_handshake_floor)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floor under each handshake step: one small request and its answer between two threads over
// loopback TCP (poll, then recv, then send on both sides, TCP_NODELAY), with no receiver code. The
// handshake makes five such round trips (connect and four requests).
void BM_loopback_round_trip(benchmark::State &state)
{
    unsigned short port = 0;
    const int listener = listen_on_loopback(port);
    if (listener < 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    auto poll_recv = [](int fd, char *buffer, size_t size) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0) return ssize_t(-1);
        return recv(fd, buffer, size, 0);
    };
    std::thread echo([&] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[512];
        for (ssize_t n; (n = poll_recv(fd, buffer, sizeof buffer)) > 0;)
            send(fd, buffer, size_t(n), MSG_NOSIGNAL);
        close(fd);
    });
    {
        rtsp_peer::Client client(port);
        const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        char buffer[512];
        for (auto _ : state) {
            if (send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
                poll_recv(client.fd(), buffer, sizeof buffer) != ssize_t(request.size())) {
                state.SkipWithError("echo failed");
                break;
            }
        }
    }
    echo.join();
    close(listener);
}
BENCHMARK(BM_loopback_round_trip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// How long raop_stop takes to return while a sender streams: it closes the connection, ends the
// stream (the host's audio_close) and the server thread.
void BM_raop_stop_streaming(benchmark::State &state)
{
    for (auto _ : state) {
        FrameCounter counter;
        unsigned short port = 0;
        raop_t *raop = start_receiver(counter, port);
        {
            rtsp_peer::Client client(port);
            expect_ok(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}},
                                     rtsp_peer::announce_body(fmtp, "127.0.0.1")),
                      state);
            auto setup = client.request("SETUP", url, {{"Transport", "RTP/AVP/UDP;unicast;mode=record"}});
            expect_ok(setup, state);
            PacketStream stream(setup ? data_port_of(*setup) : 0);
            if (!counter.wait_frames(20)) state.SkipWithError("the stream did not play");

            const auto start = Clock::now();
            raop_stop(raop);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        raop_destroy(raop);
    }
}
BENCHMARK(BM_raop_stop_streaming)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

} // namespace
