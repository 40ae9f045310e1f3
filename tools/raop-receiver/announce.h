// SPDX-License-Identifier: MIT
// announce: the receiver's DNS-SD announcement. It stays up through restarts of avahi-daemon (or
// comes up when the daemon starts late), takes the next free name when its own is taken, and says
// what became of it in the program's own lines.
#ifndef RAOP_RECEIVER_ANNOUNCE_H
#define RAOP_RECEIVER_ANNOUNCE_H

#include "setup.h"

#include <dnssd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace raop_receiver
{

// Why `name` cannot be announced next to a hardware address of `hwaddr_bytes` bytes (the RAOP
// service name "<HWADDR>@<name>" is one DNS label of at most 63 bytes), or "" when it can.
std::string announce_name_problem(const std::string &name, size_t hwaddr_bytes);

// The line said for an event of the announcer (`name` as the event gives it), or "" for none.
std::string announce_event_line(int service, int event, const std::string &asked, const std::string &name);

class Announcement
{
  public:
    using Say = std::function<void(const std::string &)>; // must be callable from any thread
    explicit Announcement(Say say) : say_(std::move(say)) {}
    ~Announcement() { stop(); }
    Announcement(const Announcement &) = delete;
    Announcement &operator=(const Announcement &) = delete;

    // What is announced besides the name.
    struct Services {
        bool password = false; // senders are told to give one
        bool airplay = true;   // the AirPlay service too, not only the RAOP service
        bool rsa = false;      // the RAOP service names RSA among its encryption types
        bool airplay2 = false; // the AirPlay service announces AirPlay 2 with `public_key`
        std::array<uint8_t, 32> public_key{};
    };

    // Registers the RAOP service and, with `services.airplay`, the AirPlay service. False, with
    // the reason in `error`, when they cannot be registered; nothing is announced then.
    bool start(const std::string &name, unsigned short port, const HwAddr &hwaddr, const Services &services,
               std::string &error);
    // Withdraws what start registered. Idempotent.
    void stop();

  private:
    static void on_event(void *cls, int service, int event, const char *name);

    Say say_;
    std::string name_;
    dnssd_t *dnssd_ = nullptr;
};

} // namespace raop_receiver

#endif
