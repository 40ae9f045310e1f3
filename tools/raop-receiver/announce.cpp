// SPDX-License-Identifier: MIT
#include "announce.h"

namespace raop_receiver
{
namespace
{

const char *service_type(int service)
{
    return service == DNSSD_SERVICE_RAOP ? "_raop._tcp" : "_airplay._tcp";
}

// The name as senders show it: the RAOP service name without its "<HWADDR>@".
std::string shown(int service, const std::string &name)
{
    size_t at = name.find('@');
    return service == DNSSD_SERVICE_RAOP && at != std::string::npos ? name.substr(at + 1) : name;
}

const char by_hand[] = "serving anyway: senders must be pointed at this host and port by hand";

} // namespace

std::string announce_name_problem(const std::string &name, size_t hwaddr_bytes)
{
    const size_t room = DNSSD_NAME_MAX - 2 * hwaddr_bytes - 1;
    if (name.size() <= room) return "";
    return "the name \"" + name +
           "\" is too long to announce over DNS-SD: the service name \"<HWADDR>@<name>\" is one " +
           "DNS label of at most " + std::to_string(DNSSD_NAME_MAX) + " bytes, which leaves " +
           std::to_string(room) + " bytes for the name (it has " + std::to_string(name.size()) +
           "); choose a shorter --name, or --no-dnssd";
}

std::string announce_event_line(int service, int event, const std::string &asked, const std::string &name)
{
    const std::string type = service_type(service);
    switch (event) {
    case DNSSD_EVENT_ANNOUNCED:
        return "raop-receiver: announced over DNS-SD as \"" + shown(service, name) + "\" (" + type + ")";
    case DNSSD_EVENT_RENAMED:
        return "raop-receiver: the name \"" + asked +
               "\" is taken on the network; announced over DNS-SD as \"" + shown(service, name) +
               "\" instead (" + type + ")";
    case DNSSD_EVENT_NO_DAEMON:
        // Said once for both services.
        if (service != DNSSD_SERVICE_RAOP) return "";
        return std::string(
                   "raop-receiver: cannot reach avahi-daemon to announce the receiver (is avahi-daemon "
                   "running?); it will be announced once the daemon answers; ") +
               by_hand;
    case DNSSD_EVENT_REFUSED:
        return "raop-receiver: avahi-daemon refused to announce \"" + shown(service, name) + "\" (" + type +
               "); " + by_hand;
    }
    return "";
}

void Announcement::on_event(void *cls, int service, int event, const char *name)
{
    auto *self = static_cast<Announcement *>(cls);
    std::string line = announce_event_line(service, event, self->name_, name);
    if (!line.empty()) self->say_(line);
}

bool Announcement::start(const std::string &name, unsigned short port, const HwAddr &hwaddr,
                         const Services &services, std::string &error)
{
    name_ = name;
    error = announce_name_problem(name, hwaddr.size());
    if (!error.empty()) return false;
    int init_error = 0;
    dnssd_ = dnssd_init_watching(on_event, this, &init_error);
    if (!dnssd_) {
        error = "cannot start the DNS-SD announcer (error " + std::to_string(init_error) + ")";
        return false;
    }
    dnssd_set_raop_encryption(dnssd_, services.rsa ? DNSSD_ENCRYPTION_NONE | DNSSD_ENCRYPTION_RSA
                                                   : DNSSD_ENCRYPTION_NONE);
    // The AirPlay record's password flag follows the RAOP registration, made first.
    if (services.airplay2 && dnssd_set_airplay2(dnssd_, services.public_key.data(),
                                                static_cast<int>(services.public_key.size()), nullptr) != 0) {
        stop();
        error = "cannot announce AirPlay 2: out of memory";
        return false;
    }
    const char *hw = reinterpret_cast<const char *>(hwaddr.data());
    const int hwlen = static_cast<int>(hwaddr.size());
    bool registered =
        dnssd_register_raop(dnssd_, name.c_str(), port, hw, hwlen, services.password ? 1 : 0) >= 0;
    if (registered && services.airplay)
        registered = dnssd_register_airplay(dnssd_, name.c_str(), port, hw, hwlen) >= 0;
    if (!registered) {
        dnssd_unregister_raop(dnssd_);
        error = std::string("avahi-daemon refused to announce the receiver; ") + by_hand;
        return false;
    }
    return true;
}

void Announcement::stop()
{
    if (!dnssd_) return;
    dnssd_unregister_airplay(dnssd_);
    dnssd_unregister_raop(dnssd_);
    dnssd_destroy(dnssd_);
    dnssd_ = nullptr;
}

} // namespace raop_receiver
