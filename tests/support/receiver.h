// SPDX-License-Identifier: MIT
// receiver: a receiver started on a free loopback port for tests and benchmarks, with its
// callbacks going to a recording host, the process's shared test key, and its log lines going to
// log_lines::Log. Throws std::runtime_error when it cannot start.
#ifndef RAOP_TESTS_RECEIVER_H
#define RAOP_TESTS_RECEIVER_H

#include "raop.h"

#include "support/recording_host.h"
#include "support/test_key.h"

#include <cstdint>
#include <string>

namespace support
{

// The hardware address the test receivers announce, and the same in text as tools take it.
extern const char test_hwaddr[6];
extern const char *const test_hwaddr_text;
// The key of the test receivers (the process's shared 2048-bit key).
inline const Key &test_key()
{
    return shared_key();
}

class Receiver
{
  public:
    // `log_level` < 0 leaves the library's level (debug).
    explicit Receiver(recording_host::Host &host, int max_clients = 4, const char *password = nullptr,
                      int log_level = -1);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Starts again, on the port of the first start; raop_start's result.
    int start();
    void stop();
    raop_t *get() const { return raop_; }
    uint16_t port() const { return port_; }

  private:
    raop_callbacks_t callbacks_;
    std::string password_;
    raop_t *raop_ = nullptr;
    unsigned short port_ = 0;
};

} // namespace support

#endif
