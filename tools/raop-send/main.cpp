// SPDX-License-Identifier: MIT
// raop-send: streams a WAV file or a test tone to a RAOP receiver, for testing receivers.
#include "audio_source.h"
#include "crypto.h"
#include "dmap.h"
#include "hwaddr.h"
#include "packetizer.h"
#include "rtp_sender.h"
#include "rtsp_client.h"
#include "sender_clock.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace raopsend;

// Turns the command line into one Options value and drives a complete sending session from it. The
// audio and the shared keys are prepared before any receiver is contacted; then each receiver is
// taken through OPTIONS and ANNOUNCE on its own RTSP connection. One RtpSender serves them all: it
// is created once the first address is known, its ports go into each SETUP, and the same packets
// are streamed after every receiver has answered RECORD. FLUSH and TEARDOWN follow only when the
// sender has played out and lingered. Failed steps are thrown as exceptions and become the exit
// status in main.
constexpr const char *usage_text = R"(usage: raop-send [options] HOST:PORT [HOST:PORT ...] [FILE.wav]

Streams FILE.wav (16-bit stereo 44100 Hz PCM) or a generated tone to the RAOP receiver at
HOST:PORT (a numeric IPv4 address, or an IPv6 address in brackets: [::1]:5000), going through
OPTIONS (with Apple-Challenge), ANNOUNCE, SETUP, RECORD, SET_PARAMETER, FLUSH and TEARDOWN.
Several receivers get the same stream on one timeline and one clock, as a sender for several
rooms does (UDP only; one dialogue with each). After its last packet it waits until the last
frame is due on its timeline (the latency, see --latency), with sync packets, timing and resend
answers going on, and only then sends FLUSH and TEARDOWN, so that the receiver plays the stream
to its end. SIGINT or SIGTERM ends it at once, that wait included, without TEARDOWN.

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
                       of the stream and verifies the receiver's Apple-Response (a wrong one
                       fails); a receiver that leaves the challenge unanswered is accepted, and
                       raop-send says so on standard error
  --hwaddr HEX         the receiver's hardware address (00:1a:2b:3c:4d:5e) for an exact check of
                       the Apple-Response; without it any address of up to 6 bytes is accepted
  --no-encryption      send the audio in the clear (ANNOUNCE without rsaaeskey and aesiv)
  --password TEXT      answer the receiver's Digest authentication with this password

Transport:
  --tcp                RTP interleaved over the TCP connection (RTP/AVP/TCP) instead of UDP
  --fast               send as fast as possible instead of in real time; then FLUSH and TEARDOWN
                       follow the last packet after a short pause for resends, without waiting
                       out the latency (the timeline runs ahead of any playback)
  --speed FACTOR       pace at FACTOR times real time (default 1)
  --seqnum N           first RTP sequence number (default: drawn from the seed)
  --no-resend          name no control port in SETUP and ignore resend requests (UDP)
  --timeout MS         how long to wait for each RTSP answer (default 5000)

Timing (UDP: sync packets about once a second, timing requests answered):
  --latency FRAMES     how long after its send time a packet's first frame is to be heard
                       (default 88200, 2 s): rtp_next - rtp_now of the sync packets, and about
                       how long raop-send waits after its last packet before TEARDOWN
  --clock-offset SECONDS
                       the sender's NTP clock is CLOCK_MONOTONIC plus this (default 0)
  --drift-ppm PPM      the sender's clock, and so its pace and its sync times, runs this much
                       fast (above 0) or slow (default 0)
  --jitter MS          delay every UDP packet and every timing reply by a random time of up to
                       MS, each independently (default 0; not the first audio and sync packets)
  --timeline FILE      write a line "RTP_TIMESTAMP DUE_NS" per packet: DUE_NS is the local
                       CLOCK_MONOTONIC time in ns at which the packet's first frame is meant to
                       be heard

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

// A lost packet shows as a gap only when a later one arrives, so the last audible packets need
// some behind them. At 352 frames each, 16 packets are 5632 frames, about 0.13 s of silence.
constexpr int lead_out_packets = 16;
// Handed to sender.linger() after play_out(), just before FLUSH, so that late resend requests for
// the last packets still find the sender there.
constexpr int linger_milliseconds = 300;

// Everything the command line can set, with the defaults used when an option is absent. The
// optional members are those where a plain value could not mean "not given": 0 is a legal sequence
// number, seed, volume and tone length.
struct Options {
    std::vector<std::string> endpoints;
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
    // 0 stands for --fast. It can't collide with a paced speed, because --speed accepts nothing
    // below 0.01.
    double speed = 1;
    std::optional<uint16_t> seqnum;
    bool answer_resends = true;
    int timeout_ms = 5000;
    uint32_t latency = 88200;
    double clock_offset = 0;
    double drift_ppm = 0;
    double jitter_ms = 0;
    std::string timeline;
    Faults faults;
    std::optional<uint32_t> seed;
    std::optional<double> volume;
    std::string title, artist, album;
    std::string cover_file;
    bool quiet = false;
};

// A separate type so that main can tell bad options (exit status 2) from a step that failed while
// running (1).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Converts the whole of `text` or throws; both bounds are allowed values. The message prints the
// bounds through std::to_string, so 0.01 appears as 0.010000.
double number(const std::string &option, const char *text, double low, double high)
{
    char *end = nullptr;
    // strtod reports a value out of range only through errno and does not clear it on success, so
    // an old error would otherwise be taken for this one.
    errno = 0;
    const double value = std::strtod(text, &end);
    // `end == text` catches empty or non-numeric text, and `*end` catches a tail, as in "1.5x".
    // The finite test is needed for "nan", which strtod accepts and which compares false with both
    // bounds.
    if (errno || end == text || *end != '\0' || !std::isfinite(value) || value < low || value > high)
        throw UsageError(option + " needs a number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return value;
}

// The whole-number counterpart of number(). Base 10 is fixed, so "010" is 10, while "0x10" stops
// at the x and is refused, as is "1e3". Callers pick bounds that fit the type they cast the result
// to.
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

// Shorter addresses than six bytes are allowed, and the result keeps the length given. A text the
// shared parser refuses becomes a usage error here, before any connection is made.
Bytes parse_hwaddr(const std::string &text)
{
    const auto bytes = raop_tools::parse_hwaddr_bytes(text, 6);
    if (!bytes) throw UsageError("--hwaddr needs 1 to 6 bytes of two hex digits, as 00:1a:2b:3c:4d:5e");
    return Bytes(bytes->begin(), bytes->end());
}

// Works in two passes: the loop stores each option as it comes, a repeated one replacing the
// earlier value, and the checks after it look at combinations. Those have to wait for the end,
// since options and positional words may come in any order.
Options parse_options(int argc, char **argv)
{
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Takes the next word and moves `i` past it, so the loop does not see it again. The word
        // is taken even when it starts with a dash, which is what lets "--level -6" work.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            // Exits as soon as the word is reached, so a bad option before --help still gives its
            // error, while one after it is never looked at.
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
            // Shares its field with --speed, so the later of the two on the command line wins.
            o.speed = 0;
        } else if (arg == "--speed") {
            o.speed = number(arg, value(), 0.01, 1000);
        } else if (arg == "--seqnum") {
            // The bounds are those of a 16-bit sequence number, so the cast loses nothing.
            o.seqnum = static_cast<uint16_t>(integer(arg, value(), 0, 65535));
        } else if (arg == "--no-resend") {
            o.answer_resends = false;
        } else if (arg == "--timeout") {
            o.timeout_ms = static_cast<int>(integer(arg, value(), 1, 600000));
        } else if (arg == "--latency") {
            // The upper limit is 441000 frames, ten seconds at 44100 Hz.
            o.latency = static_cast<uint32_t>(integer(arg, value(), 0, 10 * 44100));
        } else if (arg == "--clock-offset") {
            o.clock_offset = number(arg, value(), -1e9, 1e9);
        } else if (arg == "--drift-ppm") {
            o.drift_ppm = number(arg, value(), -10000, 10000);
        } else if (arg == "--jitter") {
            o.jitter_ms = number(arg, value(), 0, 10000);
        } else if (arg == "--timeline") {
            o.timeline = value();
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
            // A lone "-" has size 1 and does not get here; it is collected as a positional word.
            throw UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    // Without --tone the last of several words is the file; every other one names a receiver.
    if (positional.empty()) throw UsageError("need HOST:PORT and at most one WAV file");
    // "h:5000 a.wav" gives the file a.wav and one receiver. A single word stays a receiver, so the
    // missing audio is reported by the check further down and not as a missing receiver.
    if (!o.tone_seconds && positional.size() > 1) {
        o.wav = positional.back();
        positional.pop_back();
    }
    o.endpoints = positional;
    // Catches a file given along with --tone: in "--tone 5 h:5000 a.wav" the last word stays among
    // the endpoints and has no colon. The first endpoint is not looked at here; parse_endpoint
    // gets it later.
    for (size_t i = 1; i < o.endpoints.size(); i++) {
        if (o.endpoints[i].find(':') == std::string::npos)
            throw UsageError("give either a WAV file or --tone SECONDS");
    }
    // The two sides are equal when both sources are given or neither is. With "h:5000" alone, the
    // file name is empty and there is no tone, so true equals true and the command is refused.
    if (o.wav.empty() == !o.tone_seconds) throw UsageError("give either a WAV file or --tone SECONDS");
    if (o.tcp && o.endpoints.size() > 1) throw UsageError("several receivers need UDP");
    if (o.tcp && o.jitter_ms > 0) throw UsageError("--jitter needs UDP");
    // A reorder group of 0 or 1 packets changes nothing, so only 2 and more count as a fault.
    const bool faults = o.faults.loss_percent > 0 || o.faults.duplicate_percent > 0 || o.faults.reorder > 1;
    if (o.tcp && (faults || !o.answer_resends))
        throw UsageError("--loss, --reorder, --duplicate and --no-resend need UDP");
    // make_sdp relies on this: with encryption on it uses the key pointer without testing it. The
    // opposite case is allowed, as a key without encryption still serves to check the
    // Apple-Response.
    if (o.encrypt && o.key_file.empty())
        throw UsageError("encryption needs the receiver's key (--key FILE), or use --no-encryption");
    return o;
}

// Reads the whole file as raw bytes, for the PEM key and the cover image alike. An empty file is
// no error and gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is the normal way out of the read; only badbit means that
    // reading itself failed and the data may be incomplete.
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return data;
}

// The value of `key=` in a Transport answer, or 0.
uint16_t transport_port(const std::string &transport, const std::string &key)
{
    size_t position = 0;
    while ((position = transport.find(key + "=", position)) != std::string::npos) {
        // The name must begin a parameter. Looking for "server_port" in
        // "x_server_port=1;server_port=6000", the first hit follows an underscore and is passed
        // over, and the second gives 6000. strtoul stops at the next ";" by itself.
        if (position == 0 || transport[position - 1] == ';')
            return static_cast<uint16_t>(
                std::strtoul(transport.c_str() + position + key.size() + 1, nullptr, 10));
        // Moves past the rejected hit; without this, find would return the same position for ever.
        position += key.size();
    }
    return 0;
}

// Builds the ANNOUNCE body. `key` and `aes` may be null only when encryption is off; parse_options
// and make_session see to that. The address is this end's own on the RTSP connection, so its
// family label follows the connection.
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
    sdp += std::string("a=fmtp:") + fmtp_text + "\r\n";
    // Leaving out both attributes is how the stream is declared to be in the clear. The 16-byte
    // AES key is wrapped with the receiver's RSA key, while the IV is only Base64-encoded.
    if (o.encrypt) {
        const Bytes wrapped = key->wrap(Bytes(aes->key, aes->key + 16));
        sdp += "a=rsaaeskey:" + base64_encode_unpadded(wrapped) + "\r\n";
        sdp += "a=aesiv:" + base64_encode_unpadded(Bytes(aes->iv, aes->iv + 16)) + "\r\n";
    }
    return sdp;
}

// The carriage return puts each update over the previous one, and run() ends the line once
// streaming is over. Both counts are in packets, turned into time at 352/44100 s each: 1000
// packets show as 8.0 s.
void show_progress(const StreamStats &stats, size_t total)
{
    const double packet_seconds = static_cast<double>(frames_per_packet) / samples_per_second;
    std::fprintf(stderr, "\r%7.1f / %.1f s  packets %llu  dropped %llu  resent %llu ",
                 static_cast<double>(stats.packets) * packet_seconds,
                 static_cast<double>(total) * packet_seconds, static_cast<unsigned long long>(stats.packets),
                 static_cast<unsigned long long>(stats.dropped),
                 static_cast<unsigned long long>(stats.resent));
    std::fflush(stderr);
}

// The PCM to send: the input padded with silence to whole packets, then the lead-out.
std::vector<int16_t> load_audio(const Options &o, size_t lead_out)
{
    std::vector<int16_t> pcm;
    if (o.tone_seconds) {
        pcm = make_tone(*o.tone_seconds, o.frequency, o.level_db);
    } else {
        std::string error;
        if (!read_wav(o.wav, pcm, error)) throw std::runtime_error(error);
    }
    const size_t samples_per_packet = static_cast<size_t>(frames_per_packet) * channel_count;
    // Rounds up to a multiple of 704 samples (352 frames of two channels): 1000 samples give (1000
    // + 703) / 704 = 2 packets, or 1408 samples. An exact multiple is unchanged, and so is empty
    // input. run() depends on this for its packet count.
    pcm.resize((pcm.size() + samples_per_packet - 1) / samples_per_packet * samples_per_packet, 0);
    pcm.resize(pcm.size() + lead_out * samples_per_packet, 0);
    // Done after both resizes, so the file matches what is handed to the sender.
    if (!o.pcm_out.empty() && !write_pcm(o.pcm_out, pcm))
        throw std::runtime_error("cannot write " + o.pcm_out);
    return pcm;
}

// What the dialogues with every receiver share: keys, the cover, the random source.
struct Session {
    std::optional<ReceiverKey> key;
    // One key and IV for all receivers, because they all get the same encrypted packets; each
    // ANNOUNCE carries them. Empty when the audio goes in the clear.
    std::optional<AesKey> aes;
    std::string cover;
    // Draws are made in a fixed order: a session id per receiver, the sender's seed, the sequence
    // number unless --seqnum is given, the timestamp, the SSRC. With a fixed --seed, adding or
    // moving a draw therefore changes all values after it.
    std::mt19937 random;
};

// Reads the cover and the key file before the first connection, so a missing or malformed file
// ends the run without a receiver noticing.
Session make_session(const Options &o)
{
    Session session{std::nullopt, std::nullopt, o.cover_file.empty() ? "" : read_file(o.cover_file),
                    std::mt19937(o.seed ? *o.seed : std::random_device{}())};
    if (!o.key_file.empty()) session.key = ReceiverKey::from_pem(read_file(o.key_file));
    if (o.encrypt) {
        session.aes.emplace();
        // Taken from random_bytes and not from session.random, so --seed does not make the key
        // repeatable. The first 16 bytes become the key and the other 16 the IV.
        const Bytes random = random_bytes(32);
        std::memcpy(session.aes->key, random.data(), 16);
        std::memcpy(session.aes->iv, random.data() + 16, 16);
    }
    return session;
}

// One receiver's RTSP dialogue.
struct Dialogue {
    std::string endpoint; // as given
    sockaddr_storage address{};
    // Held by pointer, so the client stays at one address while the vector of dialogues grows and
    // moves its elements.
    std::unique_ptr<RtspClient> client;
    // Empty until announce() fills it in; every request from SETUP on uses it.
    std::string url;
};

// Opens the conversation with one receiver. parse_endpoint fills in `length` along with the
// address, and the password is handed over before OPTIONS, the first request, since a receiver may
// ask for authentication from the start.
Dialogue connect_receiver(const Options &o, const std::string &endpoint)
{
    Dialogue d;
    d.endpoint = endpoint;
    socklen_t length = 0;
    d.address = parse_endpoint(endpoint, length);
    d.client = std::make_unique<RtspClient>(d.address, length, o.timeout_ms);
    d.client->set_password(o.password);
    return d;
}

// OPTIONS with an Apple-Challenge. An answer that carries an Apple-Response must be signed by the
// receiver's key (when it is known); one without is accepted, with a note.
void check_receiver(const Options &o, const Session &session, Dialogue &d)
{
    // A new challenge for each receiver, so that a response recorded from an earlier dialogue does
    // not fit.
    const Bytes challenge = random_bytes(16);
    const RtspResponse options =
        d.client->request("OPTIONS", "*", {{"Apple-Challenge", base64_encode_unpadded(challenge)}});
    if (options.headers.find("apple-response") == options.headers.end()) {
        if (!o.quiet)
            std::fprintf(
                stderr,
                "raop-send: the receiver at %s did not answer the challenge: its key is not verified\n",
                d.endpoint.c_str());
        return;
    }
    // Without --key there is nothing to check the response against, and it is passed over without
    // a note. With one, the signed block must contain the receiver's address as seen from here, so
    // a receiver reached through address translation, which signs its own address, fails.
    if (session.key) {
        const std::string problem = session.key->verify_response(
            options.header("Apple-Response"), challenge, address_bytes(d.client->peer_address()), o.hwaddr);
        if (!problem.empty()) throw std::runtime_error(problem);
    }
}

// Must run before setup(), as it chooses the URL. The session id is drawn once and used both in
// the URL and in the SDP origin line, so the two agree.
void announce(const Options &o, Session &session, Dialogue &d)
{
    const uint32_t session_id = session.random();
    // Receivers read the URL host as hex digits, dots and colons: IPv6 goes without brackets.
    d.url = "rtsp://" + address_text(d.client->local_address()) + "/" + std::to_string(session_id);
    d.client->request("ANNOUNCE", d.url, {}, "application/sdp",
                      make_sdp(o, *d.client, session_id, session.key ? &*session.key : nullptr,
                               session.aes ? &*session.aes : nullptr));
}

// Needs the sender to exist already, since its local ports are named in the request. Returns where
// to send the packets: the receiver's address with the ports from its answer, each 0 when the
// answer does not name it.
SendTarget setup(const Options &o, const RtpSender &sender, Dialogue &d)
{
    std::string transport = o.tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"
                                  : "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record";
    if (!o.tcp) {
        // Leaving out the control port gives the receiver no place to send resend requests to. The
        // timing port is named for every UDP stream.
        if (o.answer_resends) transport += ";control_port=" + std::to_string(sender.control_port());
        transport += ";timing_port=" + std::to_string(sender.timing_port());
    }
    const RtspResponse answer = d.client->request("SETUP", d.url, {{"Transport", transport}});
    const std::string transport_answer = answer.header("Transport");
    // Has to come before RECORD, because the requests after SETUP belong to the session the
    // receiver has just opened.
    d.client->set_session(answer.header("Session"));
    SendTarget target;
    target.receiver = d.address;
    target.server_port = transport_port(transport_answer, "server_port");
    target.control_port = transport_port(transport_answer, "control_port");
    return target;
}

// RECORD, then the volume, the metadata and the cover art.
void record(const Options &o, const Session &session, const StreamPlan &plan, Dialogue &d)
{
    // These are the numbers of the first packet, so the receiver knows where the stream begins;
    // `plan` must have them before this is called.
    const std::string rtp_info =
        "seq=" + std::to_string(plan.first_seqnum) + ";rtptime=" + std::to_string(plan.first_timestamp);
    d.client->request("RECORD", d.url, {{"Range", "npt=0-"}, {"RTP-Info", rtp_info}});
    if (o.volume) {
        char text[64];
        // %f writes six decimals: -20 gives "volume: -20.000000". With the range limited to
        // -144..0, the text stays far below the buffer's 64 bytes.
        std::snprintf(text, sizeof(text), "volume: %f\r\n", *o.volume);
        d.client->request("SET_PARAMETER", d.url, {}, "text/parameters", text);
    }
    // Ties the metadata and the cover to the first frame, so that they apply from the start of the
    // stream.
    const std::pair<std::string, std::string> at = {"RTP-Info",
                                                    "rtptime=" + std::to_string(plan.first_timestamp)};
    if (!o.title.empty() || !o.artist.empty() || !o.album.empty()) {
        const std::vector<uint8_t> dmap = build_dmap_metadata(o.title, o.artist, o.album);
        d.client->request("SET_PARAMETER", d.url, {at}, "application/x-dmap-tagged",
                          std::string(dmap.begin(), dmap.end()));
    }
    // An empty cover file is treated like no --cover at all.
    if (!session.cover.empty()) d.client->request("SET_PARAMETER", d.url, {at}, "image/jpeg", session.cover);
}

// FLUSH names the packet that would have come next. Both casts wrap as RTP counters do: with first
// number 65530 and 10 packets the next is 65540 - 65536 = 4, and the timestamp moves on by 3520.
// `packets` includes padding and lead-out, which used up numbers too.
void finish(const StreamPlan &plan, size_t packets, Dialogue &d)
{
    const auto next_seqnum = static_cast<uint16_t>(plan.first_seqnum + packets);
    const auto next_timestamp = static_cast<uint32_t>(plan.first_timestamp + packets * frames_per_packet);
    d.client->request(
        "FLUSH", d.url,
        {{"RTP-Info", "seq=" + std::to_string(next_seqnum) + ";rtptime=" + std::to_string(next_timestamp)}});
    d.client->request("TEARDOWN", d.url, {});
}

// The packet count and the duration come from the length of the audio, lead-out included, and the
// fault and resend counts from the sender's statistics.
void report(const Options &o, const StreamStats &stats, size_t packets)
{
    if (o.quiet) return;
    std::fprintf(
        stderr, "raop-send: sent %zu packets (%.1f s) over %s, dropped %llu, duplicated %llu, resent %llu\n",
        packets, static_cast<double>(packets) * frames_per_packet / samples_per_second, o.tcp ? "TCP" : "UDP",
        static_cast<unsigned long long>(stats.dropped), static_cast<unsigned long long>(stats.duplicated),
        static_cast<unsigned long long>(stats.resent));
}

// Runs the session from start to end; the order of its steps matters. Any failure leaves by
// exception, which skips the remaining steps, FLUSH and TEARDOWN among them.
int run(const Options &o)
{
    // TCP delivers everything in order, so there are no resends for which to add silence.
    const size_t lead_out = o.tcp ? 0 : lead_out_packets;
    const std::vector<int16_t> pcm = load_audio(o, lead_out);
    Session session = make_session(o);
    // Seconds become nanoseconds: 1.5 gives 1500000000. The largest offset accepted, 1e9 s, is
    // 1e18 ns and still fits 64 bits.
    const SenderClock clock(std::llround(o.clock_offset * 1e9), o.drift_ppm);

    std::vector<Dialogue> dialogues;
    for (const std::string &endpoint : o.endpoints) {
        dialogues.push_back(connect_receiver(o, endpoint));
        check_receiver(o, session, dialogues.back());
        announce(o, session, dialogues.back());
    }
    // The sender is set up for the address family of the first receiver. The jitter goes from
    // milliseconds to nanoseconds, so 20 becomes 20000000.
    RtpSender sender(dialogues.front().address.ss_family, o.tcp, session.random(), clock,
                     std::llround(o.jitter_ms * 1e6));
    // A second loop, because SETUP needs the ports of the one sender that all the receivers share.
    for (Dialogue &d : dialogues)
        sender.connect(setup(o, sender, d));

    StreamPlan plan;
    plan.first_seqnum = o.seqnum ? *o.seqnum : static_cast<uint16_t>(session.random());
    plan.first_timestamp = session.random();
    plan.ssrc = session.random();
    plan.speed = o.speed;
    plan.latency = o.latency;
    // Exempts exactly the added silence from the simulated faults; over TCP this is 0.
    plan.clean_tail = lead_out;
    plan.answer_resends = o.answer_resends;
    plan.faults = o.faults;
    std::ofstream timeline;
    // The plan keeps only a pointer to the stream, which therefore has to live in this function
    // until streaming is over. Opening it here makes an unwritable path fail before RECORD.
    if (!o.timeline.empty()) {
        timeline.open(o.timeline);
        if (!timeline) throw std::runtime_error("cannot write " + o.timeline);
        plan.timeline = &timeline;
    }
    // All receivers must have accepted RECORD before the first packet leaves, as they share one
    // timeline and a late one would miss its start.
    for (Dialogue &d : dialogues)
        record(o, session, plan, d);

    Packetizer packetizer(session.aes);
    // Redrawing with carriage returns only suits a terminal; otherwise the sender gets an empty
    // function.
    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    sender.stream(packetizer, pcm, plan,
                  progress ? show_progress : std::function<void(const StreamStats &, size_t)>());
    if (progress) std::fputc('\n', stderr);
    // Writes to the file are buffered, so an error such as a full disk may show only at the flush.
    // Without the check the run could report success with an incomplete timeline.
    if (timeline.is_open() && !timeline.flush()) throw std::runtime_error("cannot write " + o.timeline);
    // FLUSH makes a receiver discard what it has not played yet, so both waits have to come before
    // finish().
    sender.play_out();
    sender.linger(linger_milliseconds);

    // Divides without remainder, because load_audio made the sample count a whole number of
    // packets.
    const size_t packets = pcm.size() / (static_cast<size_t>(frames_per_packet) * channel_count);
    for (Dialogue &d : dialogues)
        finish(plan, packets, d);
    report(o, sender.stats(), packets);
    return 0;
}

} // namespace

// parse_options finishes before run starts, so a usage error means that no receiver was contacted.
// The UsageError handler has to stay first: the type is also a std::exception, and in the other
// order bad options would exit with 1.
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
