// SPDX-License-Identifier: MIT
// raop-send: streams a WAV file or a test tone to a RAOP receiver, for testing receivers.
#include "audio_source.h"
#include "crypto.h"
#include "dmap.h"
#include "packetizer.h"
#include "rtp_sender.h"
#include "rtsp_client.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace raopsend;

constexpr const char *kUsage = R"(usage: raop-send [options] HOST:PORT [FILE.wav]

Streams FILE.wav (16-bit stereo 44100 Hz PCM) or a generated tone to the RAOP receiver at
HOST:PORT (a numeric IPv4 address, or an IPv6 address in brackets: [::1]:5000), going through
OPTIONS (with Apple-Challenge), ANNOUNCE, SETUP, RECORD, SET_PARAMETER, FLUSH and TEARDOWN.

Audio:
  --tone SECONDS       send a generated sine tone of this length instead of a file
  --frequency HZ       tone frequency of the left channel; the right one is 1.5 x (default 440)
  --level DBFS         tone peak level, 0 or below (default -6)
  --pcm-out FILE       write the PCM exactly as sent, raw 16-bit little-endian stereo: the input,
                       padded with silence to whole packets of 352 frames, and over UDP followed by
                       16 packets of silence (sent without faults, so that resends can complete
                       the end of the stream)

Receiver and security:
  --key FILE           the receiver's RSA key, private or public, in PEM form: wraps the AES key
                       of the stream and verifies the receiver's Apple-Response
  --hwaddr HEX         the receiver's hardware address (00:1a:2b:3c:4d:5e) for an exact check of
                       the Apple-Response; without it any address of up to 6 bytes is accepted
  --no-encryption      send the audio in the clear (ANNOUNCE without rsaaeskey and aesiv)
  --password TEXT      answer the receiver's Digest authentication with this password

Transport:
  --tcp                RTP interleaved over the TCP connection (RTP/AVP/TCP) instead of UDP
  --fast               send as fast as possible instead of in real time
  --speed FACTOR       pace at FACTOR times real time (default 1)
  --seqnum N           first RTP sequence number (default: drawn from the seed)
  --no-resend          name no control port in SETUP and ignore resend requests (UDP)
  --timeout MS         how long to wait for each RTSP answer (default 5000)

Faults (UDP only; the first packet is never dropped or moved, it sets the receiver's start):
  --loss PCT           drop this percentage of packets (they stay available for resends)
  --reorder N          shuffle the send order within groups of N packets
  --duplicate PCT      send this percentage of packets twice
  --seed N             seed for the faults, the sequence number, timestamp and SSRC

Playback controls:
  --volume DB          send "volume: DB" (-144 to 0) after RECORD
  --title TEXT, --artist TEXT, --album TEXT
                       send DMAP-tagged metadata (an mlit with minm, asar, asal)
  --cover FILE         send FILE as image/jpeg cover art

Output:
  --quiet              print nothing but errors (progress is shown only on a terminal)
  --help               show this text

Exit status: 0 when the whole dialogue succeeded, 1 on any failed step, 2 for bad options.
)";

constexpr int kLeadOutPackets = 16;
constexpr int kLingerMilliseconds = 300;

struct Options {
    std::string endpoint;
    std::string wav;
    std::optional<double> tone_seconds;
    double frequency = 440;
    double level_db = -6;
    std::string pcm_out;
    std::string key_file;
    std::optional<Bytes> hwaddr;
    bool encrypt = true;
    std::string password;
    bool tcp = false;
    double speed = 1;
    std::optional<uint16_t> seqnum;
    bool answer_resends = true;
    int timeout_ms = 5000;
    Faults faults;
    std::optional<uint32_t> seed;
    std::optional<double> volume;
    std::string title, artist, album;
    std::string cover_file;
    bool quiet = false;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double number(const std::string &option, const char *text, double low, double high)
{
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno || end == text || *end != '\0' || !std::isfinite(value) || value < low || value > high)
        throw UsageError(option + " needs a number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return value;
}

long integer(const std::string &option, const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end != '\0' || value < low || value > high)
        throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return value;
}

Bytes parse_hwaddr(const std::string &text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw UsageError("--hwaddr needs hex digits");
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 || digits.size() > 12)
        throw UsageError("--hwaddr needs 1 to 6 bytes of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

Options parse_options(int argc, char **argv)
{
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--tone") {
            o.tone_seconds = number(arg, value(), 0, 3600);
        } else if (arg == "--frequency") {
            o.frequency = number(arg, value(), 1, 20000);
        } else if (arg == "--level") {
            o.level_db = number(arg, value(), -144, 0);
        } else if (arg == "--pcm-out") {
            o.pcm_out = value();
        } else if (arg == "--key") {
            o.key_file = value();
        } else if (arg == "--hwaddr") {
            o.hwaddr = parse_hwaddr(value());
        } else if (arg == "--no-encryption") {
            o.encrypt = false;
        } else if (arg == "--password") {
            o.password = value();
        } else if (arg == "--tcp") {
            o.tcp = true;
        } else if (arg == "--fast") {
            o.speed = 0;
        } else if (arg == "--speed") {
            o.speed = number(arg, value(), 0.01, 1000);
        } else if (arg == "--seqnum") {
            o.seqnum = static_cast<uint16_t>(integer(arg, value(), 0, 65535));
        } else if (arg == "--no-resend") {
            o.answer_resends = false;
        } else if (arg == "--timeout") {
            o.timeout_ms = static_cast<int>(integer(arg, value(), 1, 600000));
        } else if (arg == "--loss") {
            o.faults.loss_percent = number(arg, value(), 0, 100);
        } else if (arg == "--reorder") {
            o.faults.reorder = static_cast<int>(integer(arg, value(), 0, 1000));
        } else if (arg == "--duplicate") {
            o.faults.duplicate_percent = number(arg, value(), 0, 100);
        } else if (arg == "--seed") {
            o.seed = static_cast<uint32_t>(integer(arg, value(), 0, 4294967295L));
        } else if (arg == "--volume") {
            o.volume = number(arg, value(), -144, 0);
        } else if (arg == "--title") {
            o.title = value();
        } else if (arg == "--artist") {
            o.artist = value();
        } else if (arg == "--album") {
            o.album = value();
        } else if (arg == "--cover") {
            o.cover_file = value();
        } else if (arg == "--quiet" || arg == "-q") {
            o.quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2)
        throw UsageError("need HOST:PORT and at most one WAV file");
    o.endpoint = positional[0];
    if (positional.size() == 2) o.wav = positional[1];
    if (o.wav.empty() == !o.tone_seconds) throw UsageError("give either a WAV file or --tone SECONDS");
    const bool faults = o.faults.loss_percent > 0 || o.faults.duplicate_percent > 0 || o.faults.reorder > 1;
    if (o.tcp && (faults || !o.answer_resends))
        throw UsageError("--loss, --reorder, --duplicate and --no-resend need UDP");
    if (o.encrypt && o.key_file.empty())
        throw UsageError("encryption needs the receiver's key (--key FILE), or use --no-encryption");
    return o;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return data;
}

// The value of `key=` in a Transport answer, or 0.
uint16_t transport_port(const std::string &transport, const std::string &key)
{
    size_t position = 0;
    while ((position = transport.find(key + "=", position)) != std::string::npos) {
        if (position == 0 || transport[position - 1] == ';')
            return static_cast<uint16_t>(
                std::strtoul(transport.c_str() + position + key.size() + 1, nullptr, 10));
        position += key.size();
    }
    return 0;
}

std::string make_sdp(const Options &o, const RtspClient &client, uint32_t session_id, const ReceiverKey *key,
                     const AesKey *aes)
{
    const std::string family = client.local_address().ss_family == AF_INET6 ? "IP6" : "IP4";
    const std::string local = address_text(client.local_address());
    std::string sdp = "v=0\r\n";
    sdp += "o=raop-send " + std::to_string(session_id) + " 0 IN " + family + " " + local + "\r\n";
    sdp += "s=raop-send\r\n";
    sdp += "c=IN " + family + " " + local + "\r\n";
    sdp += "t=0 0\r\n";
    sdp += "m=audio 0 RTP/AVP 96\r\n";
    sdp += "a=rtpmap:96 AppleLossless\r\n";
    sdp += std::string("a=fmtp:") + kFmtp + "\r\n";
    if (o.encrypt) {
        const Bytes wrapped = key->wrap(Bytes(aes->key, aes->key + 16));
        sdp += "a=rsaaeskey:" + base64_encode_unpadded(wrapped) + "\r\n";
        sdp += "a=aesiv:" + base64_encode_unpadded(Bytes(aes->iv, aes->iv + 16)) + "\r\n";
    }
    return sdp;
}

void show_progress(const StreamStats &stats, size_t total)
{
    const double packet_seconds = static_cast<double>(kFramesPerPacket) / kSampleRate;
    std::fprintf(stderr, "\r%7.1f / %.1f s  packets %llu  dropped %llu  resent %llu ",
                 static_cast<double>(stats.packets) * packet_seconds,
                 static_cast<double>(total) * packet_seconds, static_cast<unsigned long long>(stats.packets),
                 static_cast<unsigned long long>(stats.dropped),
                 static_cast<unsigned long long>(stats.resent));
    std::fflush(stderr);
}

int run(const Options &o)
{
    std::vector<int16_t> pcm;
    if (o.tone_seconds) {
        pcm = make_tone(*o.tone_seconds, o.frequency, o.level_db);
    } else {
        std::string error;
        if (!read_wav(o.wav, pcm, error)) throw std::runtime_error(error);
    }
    const size_t samples_per_packet = static_cast<size_t>(kFramesPerPacket) * kChannels;
    pcm.resize((pcm.size() + samples_per_packet - 1) / samples_per_packet * samples_per_packet, 0);
    const size_t lead_out = o.tcp ? 0 : kLeadOutPackets;
    pcm.resize(pcm.size() + lead_out * samples_per_packet, 0);
    if (!o.pcm_out.empty() && !write_pcm(o.pcm_out, pcm))
        throw std::runtime_error("cannot write " + o.pcm_out);

    std::optional<ReceiverKey> key;
    if (!o.key_file.empty()) key = ReceiverKey::from_pem(read_file(o.key_file));
    std::optional<AesKey> aes;
    if (o.encrypt) {
        aes.emplace();
        const Bytes random = random_bytes(32);
        std::memcpy(aes->key, random.data(), 16);
        std::memcpy(aes->iv, random.data() + 16, 16);
    }
    const std::string cover = o.cover_file.empty() ? "" : read_file(o.cover_file);
    std::mt19937 random(o.seed ? *o.seed : std::random_device{}());

    socklen_t length = 0;
    const sockaddr_storage receiver = parse_endpoint(o.endpoint, length);
    RtspClient client(receiver, length, o.timeout_ms);
    client.set_password(o.password);

    const Bytes challenge = random_bytes(16);
    const RtspResponse options =
        client.request("OPTIONS", "*", {{"Apple-Challenge", base64_encode_unpadded(challenge)}});
    if (options.headers.find("apple-response") == options.headers.end())
        throw std::runtime_error("receiver sent no Apple-Response");
    if (key) {
        const std::string problem = key->verify_response(options.header("Apple-Response"), challenge,
                                                         address_bytes(client.peer_address()), o.hwaddr);
        if (!problem.empty()) throw std::runtime_error(problem);
    }

    const uint32_t session_id = random();
    // Receivers read the URL host as hex digits, dots and colons: IPv6 goes without brackets.
    const std::string url =
        "rtsp://" + address_text(client.local_address()) + "/" + std::to_string(session_id);
    client.request("ANNOUNCE", url, {}, "application/sdp",
                   make_sdp(o, client, session_id, key ? &*key : nullptr, aes ? &*aes : nullptr));

    RtpSender sender(receiver.ss_family, o.tcp, random());
    std::string transport = o.tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"
                                  : "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record";
    if (!o.tcp) {
        if (o.answer_resends) transport += ";control_port=" + std::to_string(sender.control_port());
        transport += ";timing_port=" + std::to_string(sender.timing_port());
    }
    const RtspResponse setup = client.request("SETUP", url, {{"Transport", transport}});
    const std::string answer = setup.header("Transport");
    client.set_session(setup.header("Session"));
    SendTarget target;
    target.receiver = receiver;
    target.server_port = transport_port(answer, "server_port");
    target.control_port = o.answer_resends ? transport_port(answer, "control_port") : 0;
    sender.connect(target);

    const uint16_t first_seqnum = o.seqnum ? *o.seqnum : static_cast<uint16_t>(random());
    const uint32_t first_timestamp = random();
    const uint32_t ssrc = random();
    const std::string rtp_info =
        "seq=" + std::to_string(first_seqnum) + ";rtptime=" + std::to_string(first_timestamp);
    client.request("RECORD", url, {{"Range", "npt=0-"}, {"RTP-Info", rtp_info}});

    if (o.volume) {
        char text[64];
        std::snprintf(text, sizeof(text), "volume: %f\r\n", *o.volume);
        client.request("SET_PARAMETER", url, {}, "text/parameters", text);
    }
    if (!o.title.empty() || !o.artist.empty() || !o.album.empty()) {
        const std::vector<uint8_t> dmap = build_dmap_metadata(o.title, o.artist, o.album);
        client.request("SET_PARAMETER", url, {{"RTP-Info", "rtptime=" + std::to_string(first_timestamp)}},
                       "application/x-dmap-tagged", std::string(dmap.begin(), dmap.end()));
    }
    if (!cover.empty()) {
        client.request("SET_PARAMETER", url, {{"RTP-Info", "rtptime=" + std::to_string(first_timestamp)}},
                       "image/jpeg", cover);
    }

    Packetizer packetizer(aes);
    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    sender.stream(packetizer, pcm, first_seqnum, first_timestamp, ssrc, o.speed, o.faults, lead_out,
                  o.answer_resends,
                  progress ? show_progress : std::function<void(const StreamStats &, size_t)>());
    if (progress) std::fputc('\n', stderr);
    sender.linger(kLingerMilliseconds);

    const size_t packets = pcm.size() / samples_per_packet;
    const auto next_seqnum = static_cast<uint16_t>(first_seqnum + packets);
    const auto next_timestamp = static_cast<uint32_t>(first_timestamp + packets * kFramesPerPacket);
    client.request(
        "FLUSH", url,
        {{"RTP-Info", "seq=" + std::to_string(next_seqnum) + ";rtptime=" + std::to_string(next_timestamp)}});
    client.request("TEARDOWN", url, {});

    if (!o.quiet) {
        const StreamStats &stats = sender.stats();
        std::fprintf(
            stderr,
            "raop-send: sent %zu packets (%.1f s) over %s, dropped %llu, duplicated %llu, resent %llu\n",
            packets, static_cast<double>(packets) * kFramesPerPacket / kSampleRate, o.tcp ? "TCP" : "UDP",
            static_cast<unsigned long long>(stats.dropped), static_cast<unsigned long long>(stats.duplicated),
            static_cast<unsigned long long>(stats.resent));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(parse_options(argc, argv));
    } catch (const UsageError &e) {
        std::fprintf(stderr, "raop-send: %s (see --help)\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "raop-send: %s\n", e.what());
        return 1;
    }
}
