// SPDX-License-Identifier: MIT
// avahi_env: a private system D-Bus and an avahi-daemon for tests, started by the test process itself.
// The daemon runs in a network and mount namespace of its own with only the loopback interface, so it
// announces nothing on the machine's networks; the bus is a socket in a directory of this process under
// /tmp that it (and the programs it runs) reach through DBUS_SYSTEM_BUS_ADDRESS. Used from the test
// thread, one AvahiEnv at a time.
#ifndef RAOP_TESTS_AVAHI_ENV_H
#define RAOP_TESTS_AVAHI_ENV_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace raop_test
{

// One resolved service as avahi-browse reports it.
struct BrowsedService {
    std::string name; // unescaped
    int port = 0;
    std::vector<std::string> txt; // "key=value" entries, in the order avahi-browse lists them
};

class AvahiEnv
{
  public:
    enum class Status { ready, unavailable, failed };
    struct Outcome {
        Status status;
        std::string reason; // why it is unavailable or failed
    };

    AvahiEnv() = default;
    ~AvahiEnv() { stop(); }
    AvahiEnv(const AvahiEnv &) = delete;
    AvahiEnv &operator=(const AvahiEnv &) = delete;

    // The address of the private bus, the same for every AvahiEnv of this process. The D-Bus library
    // keeps the system bus address it first used for the rest of the process, so a test that wants
    // no bus at all points DBUS_SYSTEM_BUS_ADDRESS here too while no AvahiEnv is running.
    static std::string bus_address();

    // Starts the bus and the daemon and waits (at most about 10 s) until the daemon is running.
    // `unavailable`: this machine lacks the programs or does not allow namespaces; `failed`: it
    // should have worked and did not. Either way everything already started has been stopped.
    Outcome start();
    // The two halves of start(): the bus alone (DBUS_SYSTEM_BUS_ADDRESS then points at it), and
    // avahi-daemon on a bus already started, for tests that start the daemon late or restart it.
    Outcome start_bus();
    Outcome start_daemon();
    // Stops avahi-daemon alone, leaving the bus running. Idempotent.
    void stop_daemon();
    // Stops what start() started, by PID, and restores DBUS_SYSTEM_BUS_ADDRESS. Idempotent.
    void stop();

    // The services of `type` (such as "_raop._tcp") in the daemon's cache now, resolved; nullopt when
    // avahi-browse could not be run or failed.
    std::optional<std::vector<BrowsedService>> browse(const std::string &type) const;

    // Polls browse(type) every 100 ms for at most `seconds` until the service `name` is listed
    // (`present`) or no longer listed (`!present`); false if that did not happen in time or
    // avahi-browse kept failing. A listed entry is stored through `entry` (may be null).
    bool wait_for(const std::string &type, const std::string &name, bool present, double seconds,
                  BrowsedService *entry = nullptr) const;

    // The last lines the daemon wrote, for failure messages.
    std::string daemon_log() const;

  private:
    static std::string directory();
    Outcome start_bus_daemon();
    Outcome start_avahi_daemon();
    Outcome finish(Outcome outcome);

    std::string dir_;
    pid_t bus_pid_ = -1;
    pid_t avahi_pid_ = -1;
    std::optional<std::string> saved_bus_address_;
    bool bus_address_set_ = false;
};

} // namespace raop_test

#endif
