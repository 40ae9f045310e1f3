// SPDX-License-Identifier: MIT
// ap2_session: pairing, the encrypted channel and the event listener of one AirPlay 2 connection.
#include "ap2_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace
{

constexpr std::string_view plaintext_teardown = "TEARDOWN ";

pair_setup::options pin_options(std::string pin)
{
    pair_setup::options options;
    options.pin = std::move(pin);
    return options;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The channel

ap2_channel::ap2_channel(logger_t *logger, std::string address, const control_keys &keys)
    : logger_(logger), address_(std::move(address)), reader_(keys.requests), writer_(keys.replies)
{
}

bool ap2_channel::decode(const char *bytes, size_t length, std::string &plaintext)
{
    const bool at_frame_start = reader_.pending() == 0;
    const auto *data = reinterpret_cast<const uint8_t *>(bytes);
    scratch_.clear();
    secure_reader::status status = secure_reader::status::failure;
    try {
        status = reader_.feed(std::span<const uint8_t>(data, length), scratch_);
        plaintext.append(reinterpret_cast<const char *>(scratch_.data()), scratch_.size());
    } catch (const std::bad_alloc &) {
        status = secure_reader::status::failure;
    }
    switch (status) {
    case secure_reader::status::ok:
        return true;
    case secure_reader::status::too_long:
        if (at_frame_start && length >= plaintext_teardown.size() &&
            std::string_view(bytes, plaintext_teardown.size()) == plaintext_teardown) {
            logger_log(logger_, LOGGER_INFO, "The sender at %s ended its session with a plaintext TEARDOWN",
                       address_.c_str());
        } else {
            logger_log(logger_, LOGGER_WARNING,
                       "Closing the encrypted connection from %s: a frame longer than 1024 bytes",
                       address_.c_str());
        }
        return false;
    case secure_reader::status::bad_tag:
        logger_log(
            logger_, LOGGER_WARNING,
            "Closing the encrypted connection from %s: a frame fails its tag (corrupt, replayed or out "
            "of order)",
            address_.c_str());
        return false;
    case secure_reader::status::failure:
        break;
    }
    logger_log(logger_, LOGGER_ERR, "Closing the encrypted connection from %s: a frame can't be decrypted",
               address_.c_str());
    return false;
}

bool ap2_channel::encode(const char *answer, size_t length, std::string &wire)
{
    const auto *data = reinterpret_cast<const uint8_t *>(answer);
    std::optional<std::vector<uint8_t>> frames = writer_.seal(std::span<const uint8_t>(data, length));
    if (frames) {
        try {
            wire.append(reinterpret_cast<const char *>(frames->data()), frames->size());
            return true;
        } catch (const std::bad_alloc &) {
        }
    }
    logger_log(logger_, LOGGER_ERR, "Closing the encrypted connection from %s: an answer can't be encrypted",
               address_.c_str());
    return false;
}

// ---------------------------------------------------------------------------------------------
// The event listener

ap2_events::~ap2_events()
{
    close();
}

bool ap2_events::open(const unsigned char *local, int local_len, unsigned scope)
{
    close();
    sockaddr_storage address{};
    socklen_t address_len = 0;
    if (local_len == 4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, local, 4);
        address_len = sizeof *in;
    } else if (local_len == 16) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, local, 16);
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) in6->sin6_scope_id = scope;
        address_len = sizeof *in6;
    } else {
        return false;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), address_len) < 0 || listen(fd, 4) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_len) < 0) {
        ::close(fd);
        return false;
    }
    listener_ = fd;
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    return true;
}

void ap2_events::serve(const unsigned char *sender, int sender_len)
{
    if (listener_ < 0) return;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        const int fd =
            accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const unsigned char *bytes = nullptr;
        int bytes_len = 0;
        if (peer.ss_family == AF_INET) {
            bytes =
                reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in *>(&peer)->sin_addr);
            bytes_len = 4;
        } else if (peer.ss_family == AF_INET6) {
            bytes =
                reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr);
            bytes_len = 16;
        }
        const bool from_sender = bytes && bytes_len == sender_len &&
                                 std::memcmp(bytes, sender, static_cast<size_t>(bytes_len)) == 0;
        if (!from_sender || accepted_.size() >= max_connections) {
            ::close(fd);
            continue;
        }
        try {
            accepted_.push_back(fd);
        } catch (const std::bad_alloc &) {
            ::close(fd);
        }
    }
}

void ap2_events::close()
{
    for (int fd : accepted_)
        ::close(fd);
    accepted_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    port_ = 0;
}

// ---------------------------------------------------------------------------------------------
// The session

ap2_session::ap2_session(logger_t *logger, std::string address, std::string pin)
    : logger_(logger), address_(std::move(address)), pairing_(pin_options(std::move(pin)))
{
}

ap2_session::pairing_answer ap2_session::pair(std::span<const uint8_t> body)
{
    pairing_answer result;
    pair_setup::answer answer = pairing_.handle(body);
    result.status = answer.status;
    result.event = answer.event;
    result.close = answer.close;
    result.silent = answer.event == pair_setup_event::wrong_proof;
    result.body = std::move(answer.body);
    switch (answer.event) {
    case pair_setup_event::salt_sent:
        stage_ = stage::salt_sent;
        break;
    case pair_setup_event::paired:
        stage_ = stage::done;
        try {
            if (const std::optional<control_keys> &keys = pairing_.keys())
                channel_ = std::make_unique<ap2_channel>(logger_, address_, *keys);
        } catch (const std::bad_alloc &) {
        }
        if (!channel_) {
            result = pairing_answer{};
            result.close = true;
        }
        break;
    default:
        if (result.close) stage_ = stage::done;
        break;
    }
    return result;
}
