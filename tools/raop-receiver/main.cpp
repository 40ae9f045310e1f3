// SPDX-License-Identifier: MIT
// raop-receiver: an AirPlay audio (RAOP) receiver. Serves the RTSP dialogue through libraop,
// announces itself over DNS-SD, and writes each stream to a WAV file, standard output or ALSA.
// main runs the phases in order: settings, checks of what the receiver will write to, the key,
// the receiver, the announcement, the wait for a signal, and the shutdown.
#include "announce.h"
#include "host.h"
#include "options.h"
#include "output.h"
#include "setup.h"

#include <raop.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace raop_receiver;

namespace
{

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

[[noreturn]] void fail(const std::string &message)
{
    flush_console(); // the lines the program said before come first
    std::fprintf(stderr, "raop-receiver: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "raop-receiver: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// The settings that have defaults depending on the machine: the output, the hardware address and
// the name.
void complete_settings(Options &opt, HwAddr &hwaddr)
{
    if (opt.output.empty()) {
        opt.host.output = default_output();
    } else {
        std::string error;
        auto choice = parse_output(opt.output, error);
        if (!choice) usage_error(error);
        opt.host.output = *choice;
    }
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
        if (!problem.empty()) fail(problem);
    }
}

// Everything the receiver writes to must work before it takes a stream: failing at the first
// stream would leave a service that accepts audio and drops it.
void check_outputs(const Options &opt)
{
    std::string error;
    if (!check_output(opt.host.output, error)) fail(error);
    if (!opt.host.cover_dir.empty()) {
        const std::string &dir = opt.host.cover_dir;
        struct stat st = {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            fail("the cover directory " + dir + " does not exist");
        if (::access(dir.c_str(), W_OK | X_OK) != 0)
            fail("cannot write cover art in " + dir + ": " + std::strerror(errno));
    }
}

// The key file: --key, or the one kept in the state directory (made on the first run).
std::string find_key(const Options &opt, Host &host)
{
    std::string error;
    std::string key_path = opt.key;
    if (key_path.empty()) {
        key_path = default_key_path(error);
        if (key_path.empty()) fail(error);
        bool created = false;
        if (!ensure_key(key_path, created, error)) fail(error);
        host.say(std::string("raop-receiver: ") +
                 (created ? "generated a new RSA key in " : "using the RSA key in ") + key_path);
    }
    if (!check_key_file(key_path, error)) fail(error);
    return key_path;
}

// --second-sender: the library asks when a sender starts while another plays.
int take_over(void *, const char *, const char *)
{
    return RAOP_SECOND_SENDER_TAKE_OVER;
}
int refuse(void *, const char *, const char *)
{
    return RAOP_SECOND_SENDER_REFUSE;
}

// The AirPlay 2 identity kept next to the key (made on the first run), or, when none can be kept
// there, the new one the library made for this run; the PIN of --pin.
void set_up_pairing(raop_t *raop, const Options &opt, Host &host, const std::string &key_path)
{
    const std::string path = identity_path(key_path);
    IdentitySeed seed{};
    std::string error;
    const IdentityFile found = ensure_identity(path, seed, error);
    if (found == IdentityFile::unusable) {
        raop_destroy(raop);
        fail(error);
    }
    const int set = found == IdentityFile::not_kept
                        ? 0
                        : raop_set_identity(raop, seed.data(), static_cast<int>(seed.size()));
    OPENSSL_cleanse(seed.data(), seed.size());
    if (set != 0) {
        raop_destroy(raop);
        fail("the library refused the AirPlay 2 identity");
    }
    switch (found) {
    case IdentityFile::read:
        host.say("raop-receiver: using the AirPlay 2 identity in " + path);
        break;
    case IdentityFile::created:
        host.say("raop-receiver: generated a new AirPlay 2 identity in " + path);
        break;
    default:
        host.say("raop-receiver: " + error + "; using a new AirPlay 2 identity for this run");
        break;
    }
    if (raop_set_pairing_pin(raop, opt.pin.empty() ? nullptr : opt.pin.c_str()) != 0) {
        raop_destroy(raop);
        fail("the library refused the PIN");
    }
}

raop_t *start_receiver(const Options &opt, Host &host, const std::string &key_path, const HwAddr &hwaddr,
                       unsigned short &port)
{
    raop_callbacks_t callbacks = host.callbacks();
    int why = RAOP_INIT_OK;
    raop_t *raop = raop_init_from_keyfile_with_result(static_cast<int>(opt.max_clients), &callbacks,
                                                      key_path.c_str(), &why);
    if (!raop && why == RAOP_INIT_KEY_FILE) fail(key_path + ": cannot read the receiver's key");
    if (!raop && why == RAOP_INIT_BAD_KEY) {
        fail(key_path + ": cannot use this file as the receiver's key (an unencrypted PEM RSA private key is "
                        "needed, PKCS#1 \"BEGIN RSA PRIVATE KEY\" or PKCS#8 \"BEGIN PRIVATE KEY\")");
    }
    if (!raop) fail("cannot make the receiver: out of memory or descriptors");
    host.install_log_callback(raop);
    set_up_pairing(raop, opt, host, key_path);
    const raop_timed_callbacks_t timed = host.timed_callbacks();
    if (raop_set_timed_callbacks(raop, &timed) != 0) {
        raop_destroy(raop);
        fail("the library refused timed delivery");
    }
    raop_set_paced(raop, opt.host.paced ? 1 : 0);
    raop_set_coverart_callback(raop, Host::coverart_callback()); // PNG as well as JPEG
    // Challenges are answered only for a key senders know; some senders encrypt for a key of
    // their own whenever a challenge is answered.
    raop_set_challenge_answers(raop, opt.announce_rsa ? 1 : 0);
    raop_set_second_sender_callback(raop, opt.second_sender_takes_over ? take_over : refuse, nullptr);

    port = static_cast<unsigned short>(opt.port);
    int rc = raop_start(raop, &port, reinterpret_cast<const char *>(hwaddr.data()),
                        static_cast<int>(hwaddr.size()), opt.has_password ? opt.password.c_str() : nullptr);
    if (rc != 1) {
        raop_destroy(raop);
        fail("cannot listen on port " + std::to_string(opt.port) + ": " +
             (rc == -1   ? "the port cannot be opened (in use?)"
              : rc == -3 ? "the server thread cannot be created"
                         : "the socket cannot listen"));
    }
    host.say("raop-receiver: \"" + opt.name + "\" (" + format_hwaddr(hwaddr) + ") listening on port " +
             std::to_string(port) + (opt.has_password ? ", password required" : "") + "; audio to " +
             describe(opt.host.output));
    return raop;
}

// The DNS-SD announcement, unless it is off; the receiver serves whether it comes up or not.
void announce(const Options &opt, Host &host, raop_t *raop, const HwAddr &hwaddr, unsigned short port,
              Announcement &announcement)
{
    if (!opt.dnssd) return;
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    Announcement::Services services;
    services.password = opt.has_password;
    services.airplay = opt.airplay;
    services.rsa = opt.announce_rsa;
    if (opt.announce_airplay2 && raop_get_public_key(raop, services.public_key.data(), 32) == 0)
        services.airplay2 = true;
    std::string why;
    if (!announcement.start(opt.name, port, hwaddr, services, why)) host.say("raop-receiver: " + why);
}

// Waits for SIGINT or SIGTERM, redrawing the status lines once a second on a terminal (and
// sleeping until a signal comes where nothing is redrawn).
void wait_for_signal(Host &host)
{
    const int redraw_ms = host.redraws_status() ? 1000 : -1;
    while (signals_seen == 0) {
        pollfd p{signal_pipe[0], POLLIN, 0};
        int n = ::poll(&p, 1, redraw_ms);
        if (n < 0 && errno != EINTR) break;
        host.tick();
    }
}

void shut_down(Host &host, raop_t *raop, Announcement &announcement)
{
    host.say("raop-receiver: stopping");
    announcement.stop();
    raop_stop(raop); // ends every stream: their WAV files are finalised by the close callbacks
    raop_destroy(raop);
    host.say("raop-receiver: stopped after " + std::to_string(host.streams_seen()) + " stream(s)");
}

} // namespace

int main(int argc, char **argv)
{
    Options opt = read_options(argc, argv);
    HwAddr hwaddr{};
    complete_settings(opt, hwaddr);
    check_outputs(opt);

    Host host(opt.host);
    std::string error;
    if (!host.open_event_log(error)) fail(error);
    const std::string key_path = find_key(opt, host);

    install_signals();
    unsigned short port = 0;
    raop_t *raop = start_receiver(opt, host, key_path, hwaddr, port);
    Announcement announcement([&host](const std::string &line) { host.say(line); });
    announce(opt, host, raop, hwaddr, port, announcement);
    wait_for_signal(host);
    shut_down(host, raop, announcement);
    return 0;
}
