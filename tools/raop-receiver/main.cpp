// SPDX-License-Identifier: MIT
// raop-receiver: an AirPlay audio (RAOP) receiver. Serves the RTSP dialogue through libraop,
// announces itself over DNS-SD, and writes each stream to a WAV file, standard output or ALSA.
#include "announce.h"
#include "host.h"
#include "output.h"
#include "setup.h"

#include <raop.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <unistd.h>

using namespace raop_receiver;

namespace
{

const char usage_text[] = R"(Usage: raop-receiver [OPTION]...
An AirPlay audio (RAOP) receiver: senders on the network find it over DNS-SD and stream to it.

  -n, --name NAME          name to announce (default: the host name)
  -a, --hwaddr ADDR        hardware address to announce, aa:bb:cc:dd:ee:ff
                           (default: the MAC address of the first network interface)
  -p, --port PORT          RTSP port, 0 for any free port (default: 5000)
  -P, --password PW        demand this password from senders (1 to 64 characters)
  -k, --key FILE           RSA private key, PEM (PKCS#1 or PKCS#8; default: a key made on first
                           run and kept in $XDG_STATE_HOME/raop-receiver/key.pem, or
                           ~/.local/state/raop-receiver/key.pem)
  -m, --max-clients N      senders connected at once, 1 to 99 (default: 8)
  -o, --output OUT         where the audio goes:
                             wav:PATH      a WAV file; %n in PATH is the stream number and %t
                                           the time (YYYYMMDD-HHMMSS), one file per stream;
                                           without them each stream rewrites PATH
                             pcm:-         raw 16-bit little-endian stereo on standard output
                             alsa[:DEV]    an ALSA device (default device: "default")
                           default: alsa:default when it can be opened, else
                           wav:raop-%t-%n.wav in the current directory
      --no-soft-volume     pass the audio through untouched; by default the sender's volume
                           is applied (in dB, -144 is mute)
      --cover-dir DIR      save each cover-art image in DIR
      --metadata-json FILE append one JSON line per stream event (open, metadata, volume,
                           cover art, flush, close) to FILE
      --no-dnssd           do not announce the receiver
      --no-airplay         announce only the _raop._tcp service, not _airplay._tcp
  -l, --log-level N        print library messages up to syslog level N, 0 to 7 (default: 4)
  -q, --quiet              no status lines
  -h, --help               show this help and exit

Ctrl-C or SIGTERM stops cleanly (open WAV files are finalised); a second Ctrl-C exits at once.
)";

struct Options {
    std::string name;
    std::string hwaddr;
    long port = 5000;
    std::string password;
    bool has_password = false;
    std::string key;
    long max_clients = 8;
    std::string output;
    bool dnssd = true;
    bool airplay = true;
    HostOptions host;
};

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "raop-receiver: %s (see --help)\n", message.c_str());
    std::exit(2);
}

long parse_number(const char *text, long lo, long hi, const char *what)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        usage_error(std::string("invalid ") + what + " '" + text + "' (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
    }
    return v;
}

enum { opt_no_soft_volume = 1000, opt_cover_dir, opt_metadata_json, opt_no_dnssd, opt_no_airplay };

const option long_options[] = {
    {"name", required_argument, nullptr, 'n'},
    {"hwaddr", required_argument, nullptr, 'a'},
    {"port", required_argument, nullptr, 'p'},
    {"password", required_argument, nullptr, 'P'},
    {"key", required_argument, nullptr, 'k'},
    {"max-clients", required_argument, nullptr, 'm'},
    {"output", required_argument, nullptr, 'o'},
    {"no-soft-volume", no_argument, nullptr, opt_no_soft_volume},
    {"cover-dir", required_argument, nullptr, opt_cover_dir},
    {"metadata-json", required_argument, nullptr, opt_metadata_json},
    {"no-dnssd", no_argument, nullptr, opt_no_dnssd},
    {"no-airplay", no_argument, nullptr, opt_no_airplay},
    {"log-level", required_argument, nullptr, 'l'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A long option as the user wrote it, without its "=value".
std::string long_option_name(const char *arg)
{
    return std::string(arg, std::strcspn(arg, "="));
}

// What getopt_long rejected. It leaves optopt 0 for an unknown long option, the option's value for
// a known option given a value it does not take or missing the one it needs, and the letter for
// an unknown short option. A short option may sit inside a group ("-qx"), so it is named by its
// letter, not by the command-line word.
[[noreturn]] void option_error(int c, char **argv)
{
    const char *word = argv[optind - 1];
    const bool long_word = std::strncmp(word, "--", 2) == 0;
    if (c == ':') {
        usage_error("option " +
                    (long_word ? long_option_name(word) : std::string("-") + static_cast<char>(optopt)) +
                    " needs a value");
    }
    if (optopt == 0) usage_error("unknown option " + long_option_name(word));
    for (const option *o = long_options; o->name; o++) {
        if (o->val == optopt) usage_error("option " + long_option_name(word) + " takes no value");
    }
    usage_error(std::string("unknown option -") + static_cast<char>(optopt));
}

Options parse_options(int argc, char **argv)
{
    Options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:a:p:P:k:m:o:l:qh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'n':
            o.name = optarg;
            if (o.name.empty()) usage_error("the name must not be empty");
            break;
        case 'a':
            o.hwaddr = optarg;
            break;
        case 'p':
            o.port = parse_number(optarg, 0, 65535, "port");
            break;
        case 'P':
            o.password = optarg;
            o.has_password = true;
            // The library takes an empty password for none: the receiver would let every sender in
            // while it announces that a password is needed.
            if (o.password.empty()) usage_error("the password must not be empty");
            if (o.password.size() > 64) usage_error("the password is longer than 64 characters");
            break;
        case 'k':
            o.key = optarg;
            break;
        case 'm':
            o.max_clients = parse_number(optarg, 1, 99, "number of clients");
            break;
        case 'o':
            o.output = optarg;
            break;
        case opt_no_soft_volume:
            o.host.soft_volume = false;
            break;
        case opt_cover_dir:
            o.host.cover_dir = optarg;
            break;
        case opt_metadata_json:
            o.host.metadata_json = optarg;
            break;
        case opt_no_dnssd:
            o.dnssd = false;
            break;
        case opt_no_airplay:
            o.airplay = false;
            break;
        case 'l':
            o.host.log_level = static_cast<int>(parse_number(optarg, 0, 7, "log level"));
            break;
        case 'q':
            o.host.quiet = true;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            std::exit(0);
        default:
            option_error(c, argv);
        }
    }
    if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    return o;
}

// The self-pipe that turns SIGINT and SIGTERM into a readable descriptor for the main loop.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t signals_seen = 0;

extern "C" void on_signal(int)
{
    if (signals_seen > 0) _exit(130);
    signals_seen = 1;
    int saved = errno;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &c, 1);
    errno = saved;
}

void install_signals()
{
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("raop-receiver: pipe");
        std::exit(1);
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

std::string host_name()
{
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "raop-receiver";
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt = parse_options(argc, argv);

    if (opt.output.empty()) {
        opt.host.output = default_output();
    } else {
        std::string error;
        auto choice = parse_output(opt.output, error);
        if (!choice) usage_error(error);
        opt.host.output = *choice;
    }
    HwAddr hwaddr{};
    if (!opt.hwaddr.empty()) {
        auto parsed = parse_hwaddr(opt.hwaddr);
        if (!parsed) usage_error("invalid hardware address '" + opt.hwaddr + "' (use aa:bb:cc:dd:ee:ff)");
        hwaddr = *parsed;
    } else {
        hwaddr = default_hwaddr();
    }
    if (opt.name.empty()) opt.name = host_name();
    if (opt.dnssd) {
        const std::string problem = announce_name_problem(opt.name, hwaddr.size());
        if (!problem.empty()) {
            std::fprintf(stderr, "raop-receiver: %s\n", problem.c_str());
            return 1;
        }
    }

    Host host(opt.host);
    std::string error;
    if (!host.open_event_log(error)) {
        std::fprintf(stderr, "raop-receiver: %s\n", error.c_str());
        return 1;
    }

    std::string key_path = opt.key;
    if (key_path.empty()) {
        key_path = default_key_path();
        bool created = false;
        if (!ensure_key(key_path, created, error)) {
            std::fprintf(stderr, "raop-receiver: %s\n", error.c_str());
            return 1;
        }
        host.say(std::string("raop-receiver: ") +
                 (created ? "generated a new RSA key in " : "using the RSA key in ") + key_path);
    }

    if (!check_key_file(key_path, error)) {
        std::fprintf(stderr, "raop-receiver: %s\n", error.c_str());
        return 1;
    }
    install_signals();
    raop_callbacks_t callbacks = host.callbacks();
    raop_t *raop = raop_init_from_keyfile(static_cast<int>(opt.max_clients), &callbacks, key_path.c_str());
    if (!raop) {
        std::fprintf(stderr,
                     "raop-receiver: %s: cannot use this file as the receiver's key (an unencrypted "
                     "PEM RSA private key is needed, PKCS#1 \"BEGIN RSA PRIVATE KEY\" or PKCS#8 "
                     "\"BEGIN PRIVATE KEY\")\n",
                     key_path.c_str());
        return 1;
    }
    host.install_log_callback(raop);

    auto port = static_cast<unsigned short>(opt.port);
    int rc = raop_start(raop, &port, reinterpret_cast<const char *>(hwaddr.data()),
                        static_cast<int>(hwaddr.size()), opt.has_password ? opt.password.c_str() : nullptr);
    if (rc != 1) {
        std::fprintf(stderr, "raop-receiver: cannot listen on port %ld: %s\n", opt.port,
                     rc == -1 ? "the port cannot be opened (in use?)" : "the socket cannot listen");
        raop_destroy(raop);
        return 1;
    }
    host.say("raop-receiver: \"" + opt.name + "\" (" + format_hwaddr(hwaddr) + ") listening on port " +
             std::to_string(port) + (opt.has_password ? ", password required" : "") + "; audio to " +
             describe(opt.host.output));

    Announcement announcement([&host](const std::string &line) { host.say(line); });
    if (opt.dnssd) {
        setenv("AVAHI_COMPAT_NOWARN", "1", 0);
        std::string why;
        if (!announcement.start(opt.name, port, hwaddr, opt.has_password, opt.airplay, why))
            host.say("raop-receiver: " + why);
    }

    // Wait for a signal, redrawing the status lines once a second.
    while (signals_seen == 0) {
        pollfd p{signal_pipe[0], POLLIN, 0};
        int n = ::poll(&p, 1, 1000);
        if (n < 0 && errno != EINTR) break;
        host.tick();
    }

    host.say("raop-receiver: stopping");
    announcement.stop();
    raop_stop(raop); // ends every stream: their WAV files are finalised by the close callbacks
    raop_destroy(raop);
    host.say("raop-receiver: stopped after " + std::to_string(host.streams_seen()) + " stream(s)");
    return 0;
}
