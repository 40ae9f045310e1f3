// SPDX-License-Identifier: MIT
#include "options.h"

#include "output.h"

#include <raop.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <utility>

namespace raop_receiver
{

namespace
{

// The system's settings, in the configuration directory of the installation (/etc for a
// package installed under /usr).
constexpr const char system_config_file[] = RAOP_RECEIVER_SYSTEM_CONFIG;

const char usage_head[] = R"(Usage: raop-receiver [OPTION]...
An AirPlay audio (RAOP) receiver: senders on the network find it over DNS-SD and stream to it.

  -n, --name NAME          name to announce (default: the host name)
  -a, --hwaddr ADDR        hardware address to announce, aa:bb:cc:dd:ee:ff
                           (default: the MAC address of the first network interface)
  -p, --port PORT          RTSP port, 0 for any free port (default: 5000)
  -P, --password PW        demand this password from senders (1 to 64 characters)
      --pin PIN            the PIN of AirPlay 2 pairing, 4 to 16 digits or letters
                           (default: 3939, what senders use for transient pairing, or
                           with --password the password; a PIN of 3939 never stands in
                           for a password)
  -k, --key FILE           RSA private key, PEM (PKCS#1 or PKCS#8; default: a key made on first
                           run and kept in $XDG_STATE_HOME/raop-receiver/key.pem, or
                           ~/.local/state/raop-receiver/key.pem)
  -m, --max-clients N      senders connected at once, 1 to 99 (default: 8)
      --second-sender WHAT a sender that starts while another plays: takeover (the playing
                           stream ends) or refuse (default: takeover)
  -o, --output OUT         where the audio goes:
)";
// After the output kinds, from the outputs table.
const char usage_tail[] = R"(                           default: alsa:default when it can be opened, else
                           wav:raop-%t-%n.wav in the current directory
      --latency-offset MS  the speaker's own delay after the output, 0 to 10000: a clocked
                           output (ALSA) sends each frame this much before it is due
                           (default: 0)
      --no-soft-volume     pass the audio through untouched; by default the sender's volume
                           is applied (in dB, -144 is mute)
      --no-pacing          take audio as fast as the sender sends it (for test senders that
                           stream faster than real time); by default a stream may run about
                           3 s ahead of real time, then no faster than it plays
      --cover-dir DIR      save each cover-art image in DIR (the last 4 of each stream, at most
                           64 files and 64 MiB in all)
      --metadata-json FILE append one JSON line per stream event (open, metadata, volume,
                           cover art, flush, close, timeline, and about once a second
                           playout: when a frame is due) to FILE (at most 8 MiB, then FILE.1)
      --no-dnssd           do not announce the receiver
      --no-airplay         announce only the _raop._tcp service, not _airplay._tcp
      --announce-rsa       announce RSA-encrypted streams as well (et=0,1) and answer senders'
                           Apple-Challenge, for a key that senders wrap their stream keys for;
                           by default only unencrypted streams are announced (et=0) and
                           challenges go unanswered, so that senders stream unencrypted
      --announce-airplay2  announce AirPlay 2 in the _airplay._tcp record (its features,
                           flags, public key pk and pairing identifier pi); off by
                           default, as Apple's senders that see it may ask for more
                           (PTP timing, buffered audio) than this receiver serves
  -l, --log-level N        print library messages up to syslog level N, 0 to 7 (default: 4)
  -q, --quiet              no status lines
  -c, --config FILE        read the settings of FILE instead of the configuration files below
  -V, --version            show the program's and the library's version and exit
  -h, --help               show this help and exit

Configuration files, read in this order (a later setting wins, the command line over all):
  {system}
  $XDG_CONFIG_HOME/raop-receiver.conf (~/.config/raop-receiver.conf)
Their settings are named like the long options, one a line: "port = 5001", "no-dnssd".

Ctrl-C or SIGTERM stops cleanly (open WAV files are finalised); a second Ctrl-C exits at once.
)";

// The tail with the system's configuration file named where it says {system}.
std::string usage_tail_text()
{
    std::string text = usage_tail;
    const std::string mark = "{system}";
    // The mark must stay in usage_tail: if find gave npos, replace would throw std::out_of_range
    // and --help would end in an exception.
    text.replace(text.find(mark), mark.size(), system_config_file);
    return text;
}

// Exits with 2 for a bad setting, where main's fail uses 1. Callers rely on it not returning: they
// have no fallback after the call.
[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "raop-receiver: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// A whole number from lo to hi in `text`; false with `error` set otherwise.
bool parse_number(const char *text, long lo, long hi, const char *what, long &value, std::string &error)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a leftover value would make a good
    // number look bad.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Each test catches a different input: errno a number too large for long, end == text an empty
    // or non-numeric text, *end something left over as in "5000x", and the last two a number
    // outside lo to hi. On failure `value` keeps what it had.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        error = std::string("invalid ") + what + " '" + text + "' (" + std::to_string(lo) + " to " +
                std::to_string(hi) + ")";
        return false;
    }
    value = v;
    return true;
}

// The library's rule for a PIN: 4 to 16 ASCII digits or letters.
bool valid_pin(const std::string &pin)
{
    return pin.size() >= 4 && pin.size() <= 16 && std::all_of(pin.begin(), pin.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
           });
}

enum {
    opt_no_soft_volume = 1000,
    opt_cover_dir,
    opt_metadata_json,
    opt_no_dnssd,
    opt_no_airplay,
    opt_announce_rsa,
    opt_no_pacing,
    opt_latency_offset,
    opt_second_sender,
    opt_pin,
    opt_announce_airplay2
};

// The options; the configuration files take the same names, except those of only_on_command_line.
const option long_options[] = {
    {"name", required_argument, nullptr, 'n'},
    {"hwaddr", required_argument, nullptr, 'a'},
    {"port", required_argument, nullptr, 'p'},
    {"password", required_argument, nullptr, 'P'},
    {"pin", required_argument, nullptr, opt_pin},
    {"key", required_argument, nullptr, 'k'},
    {"max-clients", required_argument, nullptr, 'm'},
    {"second-sender", required_argument, nullptr, opt_second_sender},
    {"output", required_argument, nullptr, 'o'},
    {"latency-offset", required_argument, nullptr, opt_latency_offset},
    {"no-soft-volume", no_argument, nullptr, opt_no_soft_volume},
    {"no-pacing", no_argument, nullptr, opt_no_pacing},
    {"cover-dir", required_argument, nullptr, opt_cover_dir},
    {"metadata-json", required_argument, nullptr, opt_metadata_json},
    {"no-dnssd", no_argument, nullptr, opt_no_dnssd},
    {"no-airplay", no_argument, nullptr, opt_no_airplay},
    {"announce-rsa", no_argument, nullptr, opt_announce_rsa},
    {"announce-airplay2", no_argument, nullptr, opt_announce_airplay2},
    {"log-level", required_argument, nullptr, 'l'},
    {"quiet", no_argument, nullptr, 'q'},
    {"config", required_argument, nullptr, 'c'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// The leading colon makes getopt_long return ':' for a missing value instead of '?', which
// option_error needs to tell the two apart. A colon after a letter means that it takes a value,
// and must agree with the option's entry in long_options.
const char short_options[] = ":n:a:p:P:k:m:o:l:qc:Vh";

// These three act while the command line is being read and never reach apply. In a configuration
// file they are reported as unknown settings, so one file can't name another.
bool only_on_command_line(int code)
{
    return code == 'c' || code == 'V' || code == 'h';
}

// Applies one setting (`value` is null for a flag); false with `error` set when the value is bad.
bool apply(Options &o, int code, const char *value, std::string &error)
{
    long number = 0;
    switch (code) {
    case 'n':
        o.name = value;
        if (o.name.empty()) error = "the name must not be empty";
        break;
    case 'a':
        o.hwaddr = value;
        break;
    case 'p':
        if (parse_number(value, 0, 65535, "port", number, error)) o.port = number;
        break;
    case 'P':
        o.password = value;
        o.has_password = true;
        // The library takes an empty password for none: the receiver would let every sender in
        // while it announces that a password is needed.
        if (o.password.empty()) error = "the password must not be empty";
        if (o.password.size() > 64) error = "the password is longer than 64 characters";
        break;
    case opt_pin:
        o.pin = value;
        if (!valid_pin(o.pin)) error = "invalid PIN (4 to 16 digits or letters)"; // not shown: a secret
        break;
    case 'k':
        o.key = value;
        break;
    case 'm':
        if (parse_number(value, 1, 99, "number of clients", number, error)) o.max_clients = number;
        break;
    case 'o':
        o.output = value;
        break;
    case opt_second_sender:
        if (std::strcmp(value, "takeover") == 0 || std::strcmp(value, "refuse") == 0)
            o.second_sender_takes_over = std::strcmp(value, "takeover") == 0;
        else
            error = std::string("invalid second-sender '") + value + "' (takeover or refuse)";
        break;
    case opt_latency_offset:
        if (parse_number(value, 0, 10000, "latency offset", number, error))
            o.host.latency_offset_ns = number * 1'000'000;
        break;
    case opt_no_soft_volume:
        o.host.soft_volume = false;
        break;
    case opt_no_pacing:
        o.host.paced = false;
        break;
    case opt_cover_dir:
        o.host.cover_dir = value;
        break;
    case opt_metadata_json:
        o.host.metadata_json = value;
        break;
    case opt_no_dnssd:
        o.dnssd = false;
        break;
    case opt_no_airplay:
        o.airplay = false;
        break;
    case opt_announce_rsa:
        o.announce_rsa = true;
        break;
    case opt_announce_airplay2:
        o.announce_airplay2 = true;
        break;
    case 'l':
        if (parse_number(value, 0, 7, "log level", number, error))
            o.host.log_level = static_cast<int>(number);
        break;
    case 'q':
        o.host.quiet = true;
        break;
    }
    return error.empty();
}

// A long option as the user wrote it, without its "=value".
std::string long_option_name(const char *arg)
{
    // strcspn gives the length up to the first '=', or the whole length when there is none:
    // "--port=x" becomes "--port" and "--quiet" stays as it is.
    return std::string(arg, std::strcspn(arg, "="));
}

// What getopt_long rejected. It leaves optopt 0 for an unknown long option, the option's value for
// a known option given a value it does not take or missing the one it needs, and the letter for
// an unknown short option. A short option may sit inside a group ("-qx"), so it is named by its
// letter, not by the command-line word.
[[noreturn]] void option_error(int c, char **argv)
{
    // getopt_long has already stepped past a long option it rejects, so the word before optind is
    // that option.
    const char *word = argv[optind - 1];
    const bool long_word = std::strncmp(word, "--", 2) == 0;
    // Only the short form is printed from optopt. For a long option optopt can be one of the codes
    // from 1000 up, which is no character.
    if (c == ':') {
        usage_error("option " +
                    (long_word ? long_option_name(word) : std::string("-") + static_cast<char>(optopt)) +
                    " needs a value");
    }
    if (optopt == 0) usage_error("unknown option " + long_option_name(word));
    // A code from the table can get here only from a long flag written with a value: "--quiet=1"
    // leaves 'q' in optopt. A letter that isn't in the table falls through to the last message.
    for (const option *o = long_options; o->name; o++) {
        if (o->val == optopt) usage_error("option " + long_option_name(word) + " takes no value");
    }
    usage_error(std::string("unknown option -") + static_cast<char>(optopt));
}

std::string trim(const std::string &text)
{
    // The '\r' lets files with CRLF line ends be read. For "  a b\r" first is 2 and the last kept
    // character is at 4, so 3 characters are returned: "a b".
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

// The order is the precedence: read_options applies the files one after the other, so the user's
// file overrides the system's.
std::vector<std::string> default_config_files()
{
    std::vector<std::string> files = {system_config_file};
    const char *config = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored and HOME is tried instead. If neither is
    // absolute, only the system's file is listed.
    if (config && config[0] == '/')
        files.push_back(std::string(config) + "/raop-receiver.conf");
    else if (home && home[0] == '/')
        files.push_back(std::string(home) + "/.config/raop-receiver.conf");
    return files;
}

// Stops at the first bad line with `error` naming the file and line. Settings from the lines
// before it are already in `options`, so after a false result the options are half filled and
// shouldn't be used.
bool read_config_file(const std::string &path, bool must_exist, Options &options, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        // Only a file that doesn't exist may be passed over, and only when it is a default one. A
        // default file that exists but can't be opened is still an error, so its settings aren't
        // dropped silently.
        if (errno == ENOENT && !must_exist) return true;
        error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        line = trim(line);
        // A '#' starts a comment only as the first character of the trimmed line. Later in the
        // line it belongs to the value, so a password may contain it.
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=', so "password = a=b" gives the value "a=b". Without one, equals
        // is npos and substr takes the whole line as the key, which is how a flag is written.
        const size_t equals = line.find('=');
        const std::string key = trim(line.substr(0, equals));
        const option *found = nullptr;
        for (const option *o = long_options; o->name && !found; o++) {
            // The name must match in full, while getopt_long also accepts unambiguous
            // abbreviations on the command line.
            if (key == o->name && !only_on_command_line(o->val)) found = o;
        }
        if (!found) {
            error = where + "unknown setting '" + key + "'";
            return false;
        }
        // Without this check "quiet = no" would turn quiet on, since apply ignores the value of a
        // flag.
        if (found->has_arg == no_argument && equals != std::string::npos) {
            error = where + "setting '" + key + "' takes no value";
            return false;
        }
        if (found->has_arg == required_argument && equals == std::string::npos) {
            error = where + "setting '" + key + "' needs a value ('" + key + " = VALUE')";
            return false;
        }
        // "port =" passes the checks above with an empty value, and apply decides: a number, a
        // name or a password is refused, while an empty cover-dir undoes one set earlier.
        const std::string value = equals == std::string::npos ? "" : trim(line.substr(equals + 1));
        if (!apply(options, found->val, found->has_arg == no_argument ? nullptr : value.c_str(), error)) {
            error = where + error;
            return false;
        }
    }
    // getline ends the loop both at the end of the file and on a read error. Only bad() tells them
    // apart, and without it a partly read file would count as complete.
    if (in.bad()) {
        error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

Options read_options(int argc, char **argv)
{
    // The command line is read first, so that --help, --version, --config and its mistakes are
    // known before any file is read; its settings are applied after the files'.
    std::vector<std::pair<int, std::string>> given;
    std::string config;
    bool has_config = false;
    // Silences getopt_long's own messages, so that option_error words them all.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            std::fputs(usage_head, stdout);
            std::fputs(output_usage(29, 43).c_str(), stdout);
            std::fputs(usage_tail_text().c_str(), stdout);
            std::exit(0);
        case 'V':
            std::printf("raop-receiver %s (libraop %s)\n", RAOP_VERSION_STRING, raop_version());
            std::exit(0);
        case 'c':
            config = optarg;
            has_config = true;
            break;
        case ':':
        case '?':
            option_error(c, argv);
        default:
            // A flag and an option with an empty value are both stored as "". The loop that
            // applies them tells them apart again from long_options.
            given.emplace_back(c, optarg ? optarg : "");
        }
    }
    if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");

    Options options;
    std::string error;
    // --config replaces both default files, and the file it names must exist. Given twice, the
    // last one counts.
    const std::vector<std::string> files =
        has_config ? std::vector<std::string>{config} : default_config_files();
    for (const std::string &file : files) {
        if (!read_config_file(file, has_config, options, error)) {
            std::fprintf(stderr, "raop-receiver: %s\n", error.c_str());
            std::exit(2);
        }
    }
    // Applied in the order given, so the later of two equal options wins.
    for (const auto &[code, value] : given) {
        bool flag = false;
        for (const option *o = long_options; o->name; o++) {
            // "--name=" has to reach apply as an empty string, which it refuses with a message,
            // and not as null, which it would assign to a std::string.
            if (o->val == code) flag = o->has_arg == no_argument;
        }
        if (!apply(options, code, flag ? nullptr : value.c_str(), error)) usage_error(error);
    }
    return options;
}

} // namespace raop_receiver
