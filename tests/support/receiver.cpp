// SPDX-License-Identifier: MIT
#include "support/receiver.h"

#include "support/log_lines.h"

#include <stdexcept>

namespace support
{

// Owns one raop instance: the constructor creates it, sets its log output and starts it, and
// start() can run again after stop() with the stored port and password.
const char test_hwaddr[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const char *const test_hwaddr_text = "00:1a:2b:3c:4d:5e";

Receiver::Receiver(recording_host::Host &host, int max_clients, const char *password, int log_level)
    : callbacks_(host.callbacks()), password_(password ? password : "")
{
    raop_ = raop_init(max_clients, &callbacks_, test_key().pem().c_str());
    if (!raop_) throw std::runtime_error("raop_init failed");
    log_lines::Log::clear();
    raop_set_log_callback(raop_, log_lines::Log::callback);
    if (log_level >= 0) raop_set_log_level(raop_, log_level);
    if (start() != 1) {
        // The destructor does not run after a constructor throws, so the handle is released here.
        raop_destroy(raop_);
        throw std::runtime_error("raop_start failed");
    }
}

Receiver::~Receiver()
{
    raop_destroy(raop_);
}

int Receiver::start()
{
    // port_ is passed by address and kept between starts; an empty password goes in as null.
    return raop_start(raop_, &port_, test_hwaddr, sizeof test_hwaddr,
                      password_.empty() ? nullptr : password_.c_str());
}

void Receiver::stop()
{
    raop_stop(raop_);
}

} // namespace support
