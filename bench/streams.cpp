// SPDX-License-Identifier: MIT
// raop_streams: N senders stream at real-time pace over loopback into ONE receiver process; prints
// the receiver's CPU per stream, the resident memory each stream adds (in all, and by kind from
// /proc/PID/smaps: thread stacks, malloc's thread arenas, other anonymous memory, file pages), the
// heap allocations per packet and the frames lost. The receiver is this program started again with --receiver
// (a host of the library with max_clients 99 whose callbacks count the PCM and drop it), a fresh process for
// every stream count. This process is the sender for all N streams: the packets are encoded and
// encrypted once, each stream runs the RTSP dialogue on its own connection, and one thread replays
// the packets to every stream's data port, staggered over the packet period.
#include "child_receiver.h"
#include "raop.h"
#include "raop_conn.h"

#include "support/alac_stream.h"
#include "support/rtsp_peer.h"
#include "support_alloc_counter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
constexpr size_t distinct_packets = 256; // about 2 s of audio, replayed in a loop
constexpr char hwaddr[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::string kUrl = "rtsp://127.0.0.1/3413821438";

int64_t cpu_us_of_self()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// ---- The receiver process ----------------------------------------------------------------------

// The process's resident memory by kind, KiB, from /proc/self/smaps: the stacks of threads (the
// mapping right above a one-page guard), the heaps of malloc's thread arenas (a mapping that starts
// a 64 MiB-aligned reserve and is followed by the unused rest of it), the rest of the anonymous
// memory (the main heap, large blocks malloc maps on their own), and pages of files.
struct MemoryKinds {
    long stacks = 0, thread_heaps = 0, other_anon = 0, files = 0;
    long arenas = 0; // thread arenas' heaps
};

MemoryKinds memory_kinds_of_self()
{
    struct Mapping {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        bool anonymous = false; // no file and no [name]
        bool named = false;     // [heap], [stack], ...
        long rss_kib = 0;
    };
    std::vector<Mapping> maps;
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        Mapping m;
        unsigned long offset = 0, inode = 0;
        char device[16];
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu %n", &m.start, &m.end, m.perms, &offset,
                        device, &inode, &name_at) == 6) {
            const bool has_name = name_at > 0 && size_t(name_at) < line.size();
            m.named = has_name && line[size_t(name_at)] == '[';
            m.anonymous = inode == 0 && !has_name;
            maps.push_back(m);
        } else if (!maps.empty() && line.rfind("Rss:", 0) == 0) {
            maps.back().rss_kib = std::atol(line.c_str() + 4);
        }
    }
    constexpr unsigned long page = 4096, arena_reserve = 64ul << 20;
    const auto is_guard = [](const Mapping &m) { return m.anonymous && std::strcmp(m.perms, "---p") == 0; };
    MemoryKinds kinds;
    for (size_t i = 0; i < maps.size(); i++) {
        const Mapping &m = maps[i];
        if (!m.anonymous && !m.named) {
            kinds.files += m.rss_kib;
        } else if (m.anonymous && i > 0 && is_guard(maps[i - 1]) && maps[i - 1].end == m.start &&
                   maps[i - 1].end - maps[i - 1].start == page) {
            kinds.stacks += m.rss_kib;
        } else if (m.anonymous && m.start % arena_reserve == 0 && i + 1 < maps.size() &&
                   is_guard(maps[i + 1]) && maps[i + 1].start == m.end) {
            kinds.thread_heaps += m.rss_kib;
            kinds.arenas++;
        } else {
            kinds.other_anon += m.rss_kib;
        }
    }
    return kinds;
}

// Reads the key's PEM text from standard input, starts the receiver, writes "port=N", then answers
// each "stats" line with a line of counters until "quit" or the end of input.
int run_receiver()
{
    std::string pem;
    char line[256];
    while (read_line(0, line, sizeof line)) {
        pem += line;
        pem += '\n';
        if (std::strncmp(line, "-----END", 8) == 0) break;
    }
    raop_callbacks_t callbacks = counting_callbacks();
    raop_t *raop = raop_init(99, &callbacks, pem.c_str());
    if (!raop) {
        std::fprintf(stderr, "receiver: raop_init failed\n");
        return 1;
    }
    raop_set_log_level(raop, 4);
    raop_set_log_callback(raop, host_log);
    // Every sender here is on 127.0.0.1, where a receiver lets one address start only a few streams
    // in a row.
    raop_set_stream_budget(raop, 1 << 20, 1);
    unsigned short port = 0;
    if (raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr) != 1) {
        std::fprintf(stderr, "receiver: raop_start failed\n");
        raop_destroy(raop);
        return 1;
    }
    char reply[512];
    int length = std::snprintf(reply, sizeof reply, "port=%u\n", unsigned(port));
    write_all(1, reply, size_t(length));

    while (read_line(0, line, sizeof line) && std::strcmp(line, "quit") != 0) {
        if (std::strcmp(line, "memory") == 0) { // allocates: asked for outside the measured time
            const MemoryKinds kinds = memory_kinds_of_self();
            length =
                std::snprintf(reply, sizeof reply,
                              "stacks_kib=%ld thread_heaps_kib=%ld other_anon_kib=%ld files_kib=%ld "
                              "arenas=%ld\n",
                              kinds.stacks, kinds.thread_heaps, kinds.other_anon, kinds.files, kinds.arenas);
            write_all(1, reply, size_t(length));
            continue;
        }
        if (std::strcmp(line, "stats") != 0) continue;
        // The allocation count first: what follows here allocates nothing either.
        const unsigned long long allocations = alloc_counter::count();
        length = std::snprintf(reply, sizeof reply,
                               "cpu_us=%lld frames=%llu silent=%llu opened=%llu closed=%llu warnings=%llu "
                               "rss_kib=%ld anon_kib=%ld allocs=%llu\n",
                               static_cast<long long>(cpu_us_of_self()),
                               static_cast<unsigned long long>(host.frames.load()),
                               static_cast<unsigned long long>(host.silent.load()),
                               static_cast<unsigned long long>(host.opened.load()),
                               static_cast<unsigned long long>(host.closed.load()),
                               static_cast<unsigned long long>(host.warnings.load()),
                               status_kib_of_self("VmRSS:"), status_kib_of_self("RssAnon:"), allocations);
        write_all(1, reply, size_t(length));
    }
    raop_destroy(raop);
    return 0;
}

// ---- The sender side ---------------------------------------------------------------------------

struct Snapshot {
    long long cpu_us = 0;
    unsigned long long frames = 0, silent = 0, opened = 0, closed = 0, warnings = 0, allocs = 0;
    long rss_kib = 0, anon_kib = 0;
};

// The receiver process, started with the key's PEM text. Ends it when destroyed.
class Receiver
{
  public:
    Receiver(const std::string &pem) : process_("raop_streams")
    {
        process_.send(pem);
        char line[512];
        unsigned port = 0;
        process_.read(line, sizeof line);
        if (std::sscanf(line, "port=%u", &port) != 1 || port == 0)
            throw std::runtime_error("the receiver did not start");
        port_ = uint16_t(port);
    }

    uint16_t port() const { return port_; }
    void ask(const char *command, char *line, size_t size) { process_.ask(command, line, size); }

    Snapshot stats()
    {
        char line[512];
        ask("stats\n", line, sizeof line);
        Snapshot s;
        if (std::sscanf(
                line,
                "cpu_us=%lld frames=%llu silent=%llu opened=%llu closed=%llu warnings=%llu rss_kib=%ld "
                "anon_kib=%ld allocs=%llu",
                &s.cpu_us, &s.frames, &s.silent, &s.opened, &s.closed, &s.warnings, &s.rss_kib, &s.anon_kib,
                &s.allocs) != 9)
            throw std::runtime_error("the receiver did not answer");
        return s;
    }

    MemoryKinds memory()
    {
        char line[512];
        ask("memory\n", line, sizeof line);
        MemoryKinds kinds;
        if (std::sscanf(
                line, "stacks_kib=%ld thread_heaps_kib=%ld other_anon_kib=%ld files_kib=%ld arenas=%ld",
                &kinds.stacks, &kinds.thread_heaps, &kinds.other_anon, &kinds.files, &kinds.arenas) != 5)
            throw std::runtime_error("the receiver did not answer");
        return kinds;
    }

  private:
    child_receiver::Process process_;
    uint16_t port_ = 0;
};

// One sender's RTSP connection after OPTIONS, ANNOUNCE, SETUP and RECORD, and its data port.
struct Peer {
    std::unique_ptr<rtsp_peer::Client> client;
    sockaddr_in data{};
};

void expect_ok(const std::optional<rtsp_peer::Response> &response, const char *method)
{
    if (!response || response->status != 200)
        throw std::runtime_error(std::string(method) + " was not answered with 200");
}

// SETUP names no control port, so the receiver asks for no resends: a packet that does not reach
// the buffer in time comes out as a frame of silence at once.
Peer start_stream(uint16_t port, const std::string &announce, const std::string &challenge)
{
    Peer peer;
    peer.client = std::make_unique<rtsp_peer::Client>(port);
    rtsp_peer::Client &c = *peer.client;
    expect_ok(c.request("OPTIONS", "*", {{"Apple-Challenge", challenge}}), "OPTIONS");
    expect_ok(c.request("ANNOUNCE", kUrl, {{"Content-Type", "application/sdp"}}, announce), "ANNOUNCE");
    auto setup = c.request("SETUP", kUrl, {{"Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record"}});
    expect_ok(setup, "SETUP");
    const std::string transport = setup->header("Transport").value_or("");
    const size_t at = transport.find("server_port=");
    const long data_port =
        at == std::string::npos ? 0 : std::strtol(transport.c_str() + at + 12, nullptr, 10);
    if (data_port <= 0 || data_port > 65535) throw std::runtime_error("SETUP answered no data port");
    expect_ok(c.request("RECORD", kUrl, {{"RTP-Info", "seq=0;rtptime=0"}}), "RECORD");
    peer.data.sin_family = AF_INET;
    peer.data.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.data.sin_port = htons(uint16_t(data_port));
    return peer;
}

// Replays the pre-encoded packets to every stream at real-time pace from one thread: packet k of
// stream i is due at start + k * period + i * period / N. Every stream gets the same number of
// packets (a stop ends the replay between two periods).
class Replay
{
  public:
    Replay(const alac_stream::Stream &stream, const std::vector<Peer> &peers)
        : stream_(stream), peers_(peers), fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        if (fd_ < 0) throw std::runtime_error("UDP socket failed");
        int sndbuf = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        thread_ = std::thread([this] { run(); });
    }
    ~Replay()
    {
        stop();
        close(fd_);
    }
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t periods() const { return periods_; } // packets sent to each stream
    uint64_t send_errors() const { return errors_; }
    double max_late_ms() const { return double(max_late_ns_) * 1e-6; }

  private:
    void run()
    {
        const size_t n = peers_.size();
        std::vector<uint8_t> packet;
        const int64_t start = now_ns();
        for (uint64_t k = 0; !stop_; k++) {
            packet = stream_[k % stream_.size()].rtp;
            const uint32_t timestamp = uint32_t(k * frames_per_packet);
            packet[2] = uint8_t(k >> 8);
            packet[3] = uint8_t(k);
            for (int b = 0; b < 4; b++)
                packet[4 + size_t(b)] = uint8_t(timestamp >> (24 - 8 * b));
            for (size_t i = 0; i < n; i++) {
                const int64_t due =
                    start + int64_t(k) * packet_period_ns + int64_t(i) * packet_period_ns / int64_t(n);
                int64_t now = now_ns();
                if (now < due) {
                    timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
                    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                    }
                    now = now_ns();
                }
                max_late_ns_ = std::max(max_late_ns_, now - due);
                if (sendto(fd_, packet.data(), packet.size(), 0,
                           reinterpret_cast<const sockaddr *>(&peers_[i].data),
                           sizeof peers_[i].data) != ssize_t(packet.size()))
                    errors_++;
            }
            periods_ = k + 1;
        }
    }

    const alac_stream::Stream &stream_;
    const std::vector<Peer> &peers_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> periods_{0};
    std::atomic<uint64_t> errors_{0};
    int64_t max_late_ns_ = 0; // read only after the thread has ended
    std::thread thread_;
};

template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Settings {
    std::vector<int> counts{1, 8, 32, 99};
    double seconds = 10.0;
    double warmup = 1.0;
};

// One measurement with `n` streams into a fresh receiver; prints one line of results.
void measure(int n, const Settings &settings, const rtsp_peer::Key &key, const alac_stream::Stream &stream,
             const std::string &announce, const std::string &challenge)
{
    Receiver receiver(key.pem());
    const Snapshot base = receiver.stats();
    const MemoryKinds base_memory = receiver.memory();

    std::vector<Peer> peers;
    for (int i = 0; i < n; i++)
        peers.push_back(start_stream(receiver.port(), announce, challenge));
    if (!wait_for([&] { return receiver.stats().opened - base.opened >= unsigned(n); },
                  std::chrono::seconds(5)))
        throw std::runtime_error("not every stream was opened");

    Replay replay(stream, peers);
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.warmup));
    const Snapshot s1 = receiver.stats();
    const int64_t t1 = now_ns(), sender1 = cpu_us_of_self();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
    const Snapshot s2 = receiver.stats();
    const int64_t t2 = now_ns(), sender2 = cpu_us_of_self();
    const MemoryKinds memory = receiver.memory();
    replay.stop();

    const uint64_t sent = replay.periods() * uint64_t(n);
    wait_for([&] { return receiver.stats().frames - base.frames >= sent; }, std::chrono::seconds(2));
    const Snapshot s3 = receiver.stats();
    for (Peer &peer : peers)
        expect_ok(peer.client->request("TEARDOWN", kUrl), "TEARDOWN");
    if (!wait_for([&] { return receiver.stats().closed - base.closed >= unsigned(n); },
                  std::chrono::seconds(5)))
        throw std::runtime_error("not every stream was closed");
    peers.clear();

    const double wall_us = double(t2 - t1) / 1000.0;
    const double cpu_pct = 100.0 * double(s2.cpu_us - s1.cpu_us) / wall_us;
    const uint64_t delivered = s3.frames - base.frames, silent = s3.silent - base.silent;
    const long long lost = static_cast<long long>(sent) - static_cast<long long>(delivered - silent);
    const uint64_t window_frames = s2.frames - s1.frames;
    std::printf(
        "streams=%d seconds=%.1f cpu_pct=%.2f cpu_pct_per_stream=%.3f frames_sent=%llu frames_lost=%lld "
        "silent_frames=%llu rss_kib_base=%ld rss_kib_per_stream=%.1f anon_kib_per_stream=%.1f "
        "allocs_per_packet=%.3f "
        "sender_cpu_pct=%.2f sender_late_ms_max=%.2f send_errors=%llu receiver_warnings=%llu "
        "stacks_kib_per_stream=%.1f thread_heaps_kib_per_stream=%.1f other_anon_kib_per_stream=%.1f "
        "files_kib_per_stream=%.1f thread_arenas_added=%ld\n",
        n, wall_us / 1e6, cpu_pct, cpu_pct / n, static_cast<unsigned long long>(sent), lost,
        static_cast<unsigned long long>(silent), base.rss_kib, double(s2.rss_kib - base.rss_kib) / n,
        double(s2.anon_kib - base.anon_kib) / n,
        window_frames ? double(s2.allocs - s1.allocs) / double(window_frames) : 0.0,
        100.0 * double(sender2 - sender1) / wall_us, replay.max_late_ms(),
        static_cast<unsigned long long>(replay.send_errors()),
        static_cast<unsigned long long>(s3.warnings - base.warnings),
        double(memory.stacks - base_memory.stacks) / n,
        double(memory.thread_heaps - base_memory.thread_heaps) / n,
        double(memory.other_anon - base_memory.other_anon) / n, double(memory.files - base_memory.files) / n,
        memory.arenas - base_memory.arenas);
    std::fflush(stdout);
}

Settings parse_settings(int argc, char **argv)
{
    Settings settings;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            throw std::runtime_error("usage: raop_streams [--streams 1,8,32,99] [--seconds S] [--warmup S]");
        const char *value = argv[++i];
        if (arg == "--streams") {
            settings.counts.clear();
            for (const char *p = value; *p;) {
                char *end = nullptr;
                const long count = std::strtol(p, &end, 10);
                if (end == p || count < 1 || count > 99)
                    throw std::runtime_error("stream counts are 1 to 99");
                settings.counts.push_back(int(count));
                p = *end == ',' ? end + 1 : end;
            }
        } else if (arg == "--seconds") {
            settings.seconds = std::atof(value);
        } else if (arg == "--warmup") {
            settings.warmup = std::atof(value);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    if (settings.counts.empty() || settings.seconds <= 0 || settings.warmup < 0)
        throw std::runtime_error("bad settings");
    return settings;
}

int run_sender(int argc, char **argv)
{
    const Settings settings = parse_settings(argc, argv);
    const rtsp_peer::Key key(2048);

    alac_stream::Options options;
    options.packets = distinct_packets;
    options.frames_per_packet = frames_per_packet;
    options.sample_rate = sample_rate;
    options.seed = 99;
    const alac_stream::Stream stream(options);
    // Lost packets are told by their frames of zeros, so no sent frame may be all zeros.
    for (const auto &packet : stream.packets())
        if (std::all_of(packet.pcm.begin(), packet.pcm.end(), [](int16_t s) { return s == 0; }))
            throw std::runtime_error("the test signal has a silent frame");

    const rtsp_peer::Bytes aeskey(stream.aeskey(), stream.aeskey() + 16),
        aesiv(stream.aesiv(), stream.aesiv() + 16);
    const std::string announce = rtsp_peer::announce_body(
        stream.fmtp(), "127.0.0.1", key.wrap(aeskey), rtsp_peer::base64_unpadded(aesiv.data(), aesiv.size()));
    const rtsp_peer::Bytes challenge = rtsp_peer::random_bytes(16, 3);
    const std::string challenge_text = rtsp_peer::base64_unpadded(challenge.data(), challenge.size());

    for (int n : settings.counts)
        measure(n, settings, key, stream, announce, challenge_text);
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
        std::fprintf(stderr, "raop_streams: %s\n", e.what());
        return 1;
    }
}
