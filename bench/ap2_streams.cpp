// SPDX-License-Identifier: MIT
// raop_ap2_streams: the resident memory an AirPlay 2 stream adds to a receiver. The receiver is this
// program started again with --receiver, a fresh process: a started receiver (raop_init,
// raop_start) whose host counts the PCM and drops it. This process is the sender: N AirPlay 2
// sessions as node-airtunes2 runs them (tests/support/ap2_peer.h: pairing, the encrypted channel,
// both SETUPs, RECORD), each kept open, then one thread sends each session the sender's sealed
// 352-frame packets at real-time pace, staggered over the packet period. After the warm-up and the
// measured time the receiver's VmRSS and RssAnon (/proc/self/status) beyond what it held before the
// sessions are divided by N: a session's connection, pairing, channel, event listener and stream.
// One line of results; frames_lost counts the packets sent whose frames never came (silence in
// their place included: the signal has no packet of zeros).
#include "child_receiver.h"
#include "raop.h"
#include "raop_conn.h"
#include "secure_channel.h"
#include "support/alac_stream.h"
#include "support/ap2_peer.h"
#include "support/loopback.h"
#include "support/test_key.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using child_receiver::counting_callbacks;
using child_receiver::host;
using child_receiver::host_log;
using child_receiver::now_ns;
using child_receiver::read_line;
using child_receiver::status_kib_of_self;
using child_receiver::write_all;

constexpr uint32_t frames_per_packet = 352;
constexpr uint32_t sample_rate = 44100;
constexpr int64_t packet_period_ns = int64_t(frames_per_packet) * 1000000000 / sample_rate;
constexpr uint32_t sender_latency = 88200; // the sender's timestamps run this far ahead
constexpr char hwaddr[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
constexpr std::array<uint8_t, secure_frame::key_bytes> key = {
    0x3b, 0x6e, 0xb6, 0x6b, 0x8c, 0x94, 0xf2, 0x12, 0x3f, 0xd6, 0x1e, 0x83, 0x93, 0x06, 0x56, 0x14,
    0x4a, 0x99, 0xa1, 0x3b, 0x19, 0xed, 0x61, 0xc1, 0xc7, 0xa0, 0xaf, 0xcc, 0x04, 0xe2, 0xb7, 0x54};

// ---- The receiver process ----------------------------------------------------------------------

// Reads "start", starts the receiver and answers "rss_kib_base=... anon_kib_base=... port=P", then
// answers each "stats" with "frames=... silent=... rss_kib=... anon_kib=..." until "quit" or the end
// of input.
int run_receiver()
{
    raop_callbacks_t callbacks = counting_callbacks();
    char line[256];
    if (!read_line(0, line, sizeof line) || std::strcmp(line, "start") != 0) return 1;
    raop_t *raop = raop_init(99, &callbacks, support::shared_key().pem().c_str());
    if (!raop) return 1;
    raop_set_log_level(raop, 4);
    raop_set_log_callback(raop, host_log);
    // Every sender here is on 127.0.0.1, where a receiver lets one address start only a few streams
    // in a row.
    raop_set_stream_budget(raop, 1 << 20, 1);
    unsigned short port = 0;
    if (raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr) != 1) return 1;
    // OpenSSL's first use of the cipher loads what it needs once for the process.
    std::vector<uint8_t> sealed;
    const std::array<uint8_t, secure_frame::nonce_bytes> nonce{};
    if (!chacha20_poly1305_seal(key, nonce, {}, key, sealed)) return 1;
    const long rss_base = status_kib_of_self("VmRSS:"), anon_base = status_kib_of_self("RssAnon:");
    const std::string reply = "rss_kib_base=" + std::to_string(rss_base) +
                              " anon_kib_base=" + std::to_string(anon_base) +
                              " port=" + std::to_string(port) + "\n";
    write_all(1, reply.data(), reply.size());

    while (read_line(0, line, sizeof line) && std::strcmp(line, "quit") != 0) {
        if (std::strcmp(line, "stats") != 0) continue;
        char stats[256];
        const int length =
            std::snprintf(stats, sizeof stats, "frames=%llu silent=%llu rss_kib=%ld anon_kib=%ld\n",
                          static_cast<unsigned long long>(host.frames.load()),
                          static_cast<unsigned long long>(host.silent.load()), status_kib_of_self("VmRSS:"),
                          status_kib_of_self("RssAnon:"));
        write_all(1, stats, size_t(length));
    }
    raop_destroy(raop);
    return 0;
}

// ---- The sender side ---------------------------------------------------------------------------

struct Snapshot {
    unsigned long long frames = 0, silent = 0;
    long rss_kib = 0, anon_kib = 0;
};

// The receiver process. Ends it when destroyed.
class Receiver
{
  public:
    Receiver() : process_("raop_ap2_streams") {}

    std::string ask(const char *command)
    {
        char line[512];
        process_.ask(command, line, sizeof line);
        return line;
    }
    Snapshot stats()
    {
        Snapshot s;
        if (std::sscanf(ask("stats\n").c_str(), "frames=%llu silent=%llu rss_kib=%ld anon_kib=%ld", &s.frames,
                        &s.silent, &s.rss_kib, &s.anon_kib) != 4)
            throw std::runtime_error("the receiver did not answer");
        return s;
    }

  private:
    child_receiver::Process process_;
};

int bound_udp(uint16_t &port)
{
    const int fd = support::socket_from(SOCK_DGRAM, "127.0.0.1");
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        throw std::runtime_error("UDP socket failed");
    port = ntohs(addr.sin_port);
    return fd;
}

// The sender's datagrams for `packets` packets: escape ALAC frames, timestamps packet * 352 + 88200,
// the nonce tail the sequence number, sealed under the key.
std::vector<std::vector<uint8_t>> sealed_stream(size_t packets)
{
    alac_stream::Options options;
    options.packets = packets;
    options.seed = 99;
    options.encrypted = false;
    options.coding = alac_stream::Coding::escape_with_samples;
    options.first_timestamp = sender_latency;
    const alac_stream::Stream stream(options);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(packets);
    for (const alac_stream::Packet &packet : stream.packets()) {
        if (std::all_of(packet.pcm.begin(), packet.pcm.end(), [](int16_t sample) { return sample == 0; }))
            throw std::runtime_error("the test signal has a silent frame");
        out.push_back(ap2_peer::seal_packet(packet.rtp, key, packet.seqnum));
    }
    return out;
}

struct Settings {
    unsigned streams = 99;
    double seconds = 10.0;
    double warmup = 1.0;
};

Settings parse_settings(int argc, char **argv)
{
    Settings settings;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            throw std::runtime_error("usage: raop_ap2_streams [--streams N] [--seconds S] [--warmup S]");
        const char *value = argv[++i];
        if (arg == "--streams") {
            settings.streams = unsigned(std::strtoul(value, nullptr, 10));
        } else if (arg == "--seconds") {
            settings.seconds = std::atof(value);
        } else if (arg == "--warmup") {
            settings.warmup = std::atof(value);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    if (settings.streams < 1 || settings.streams > 999 || settings.seconds <= 0 || settings.warmup < 0)
        throw std::runtime_error("bad settings");
    return settings;
}

int run_sender(int argc, char **argv)
{
    const Settings settings = parse_settings(argc, argv);
    const unsigned n = settings.streams;
    const size_t periods = size_t((settings.warmup + settings.seconds) * 1e9 / double(packet_period_ns)) + 1;
    const auto packets = sealed_stream(periods);

    uint16_t control_port = 0, timing_port = 0;
    const int control_fd = bound_udp(control_port), timing_fd = bound_udp(timing_port);
    uint16_t unused = 0;
    const int data_fd = bound_udp(unused);
    int sndbuf = 4 << 20;
    setsockopt(data_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    Receiver receiver;
    const std::string started = receiver.ask("start\n");
    long rss_base = 0, anon_base = 0;
    unsigned receiver_port = 0;
    if (std::sscanf(started.c_str(), "rss_kib_base=%ld anon_kib_base=%ld port=%u", &rss_base, &anon_base,
                    &receiver_port) != 3)
        throw std::runtime_error("the receiver did not start");
    std::vector<std::unique_ptr<ap2_peer::Client>> clients;
    std::vector<sockaddr_in> peers;
    for (unsigned i = 0; i < n; i++) {
        auto client = std::make_unique<ap2_peer::Client>(static_cast<uint16_t>(receiver_port));
        if (!client->pair()) throw std::runtime_error("a pairing failed");
        const ap2_peer::Headers plist = {{"Content-Type", "application/x-apple-binary-plist"}};
        const auto body = [](const ap2_peer::Bytes &b) { return std::string(b.begin(), b.end()); };
        const auto session =
            client->request("SETUP", client->url(), plist, body(ap2_peer::session_body(timing_port)));
        const auto stream =
            client->request("SETUP", client->url(), plist, body(ap2_peer::stream_body(control_port, key)));
        if (!session || session->status != 200 || !stream || stream->status != 200)
            throw std::runtime_error("a SETUP was refused");
        const auto record = client->request("RECORD", client->url(), {{"RTP-Info", "seq=0;rtptime=88200"}});
        if (!record || record->status != 200) throw std::runtime_error("a RECORD was refused");
        auto ports = ap2_peer::reply_integers(stream->body);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(ports["streams.dataPort"]));
        peers.push_back(to);
        clients.push_back(std::move(client));
    }

    // Packet k of stream i is due at start + k * period + i * period / N.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0}, errors{0};
    std::thread replay([&] {
        const int64_t start = now_ns();
        for (size_t k = 0; k < packets.size() && !stop; k++) {
            for (size_t i = 0; i < n; i++) {
                const int64_t due =
                    start + int64_t(k) * packet_period_ns + int64_t(i) * packet_period_ns / int64_t(n);
                timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                if (sendto(data_fd, packets[k].data(), packets[k].size(), 0,
                           reinterpret_cast<const sockaddr *>(&peers[i]),
                           sizeof peers[i]) != ssize_t(packets[k].size()))
                    errors++;
                sent++;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.warmup + settings.seconds));
    const Snapshot s = receiver.stats();
    stop = true;
    replay.join();
    // The frames still on their way, then the count.
    Snapshot last = receiver.stats();
    for (int i = 0; i < 200 && last.frames < sent; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        last = receiver.stats();
    }
    std::printf(
        "streams=%u seconds=%.1f packets_sent=%llu frames_lost=%lld send_errors=%llu rss_kib_base=%ld "
        "rss_kib_per_ap2_stream=%.1f anon_kib_per_ap2_stream=%.1f\n",
        n, settings.warmup + settings.seconds, static_cast<unsigned long long>(sent.load()),
        static_cast<long long>(sent.load()) - static_cast<long long>(last.frames - last.silent),
        static_cast<unsigned long long>(errors.load()), rss_base, double(s.rss_kib - rss_base) / n,
        double(s.anon_kib - anon_base) / n);
    close(data_fd);
    close(timing_fd);
    close(control_fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    try {
        if (argc == 2 && std::strcmp(argv[1], "--receiver") == 0) return run_receiver();
        return run_sender(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "raop_ap2_streams: %s\n", e.what());
        return 1;
    }
}
