// SPDX-License-Identifier: MIT
// Faults of the receiver's output side: a standard error that nobody reads, a flood of one log
// line, and bytes from the network that would be terminal controls or ill-formed text in the log.
#include "logger.h"
#include "raop.h"

#include "support/log_lines.h"
#include "support/rtsp_peer.h"
#include "support/stalled_stderr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using log_lines::Log;
using rtsp_peer::Client;

const rtsp_peer::Key &test_key()
{
    return support::shared_key(1024);
}

// Hosts that take no audio: these tests only talk RTSP.
void *no_open(void *, int, int, int)
{
    return nullptr;
}
void no_write(void *, void *, const void *, int) {}
void no_close(void *, void *) {}

class Receiver
{
  public:
    // With `log_to_stderr` the library's own sink prints the lines, else the test's callback takes
    // them.
    explicit Receiver(bool log_to_stderr)
    {
        raop_callbacks_t callbacks{};
        callbacks.audio_open = no_open;
        callbacks.audio_write = no_write;
        callbacks.audio_close = no_close;
        raop_ = raop_init(4, &callbacks, test_key().pem().c_str());
        if (!raop_) throw std::runtime_error("raop_init failed");
        Log::clear();
        if (!log_to_stderr) raop_set_log_callback(raop_, Log::callback);
        raop_set_log_level(raop_, 7);
        const char hwaddr[6] = {2, 0, 0, 0, 0, 1};
        if (raop_start(raop_, &port_, hwaddr, sizeof hwaddr, nullptr) != 1)
            throw std::runtime_error("raop_start failed");
    }
    ~Receiver() { destroy(); }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    uint16_t port() const { return port_; }
    // Ends the receiver, and with it its logger (which then reports what it held back).
    void destroy()
    {
        if (raop_) raop_destroy(raop_);
        raop_ = nullptr;
    }

  private:
    raop_t *raop_ = nullptr;
    unsigned short port_ = 0;
};

int status_of(const std::optional<rtsp_peer::Response> &response)
{
    return response ? response->status : -1;
}

// The count in "Suppressed N more lines like "<format>"" lines for `format`, summed.
unsigned long long suppressed(const std::vector<std::string> &lines, const std::string &format)
{
    unsigned long long total = 0;
    const std::string tail = " more lines like \"" + format + "\"";
    for (const std::string &line : lines) {
        unsigned long long n;
        int end = 0;
        const size_t at = line.find("Suppressed ");
        if (at == std::string::npos) continue;
        if (std::sscanf(line.c_str() + at, "Suppressed %llu%n", &n, &end) == 1 &&
            line.compare(at + static_cast<size_t>(end), std::string::npos, tail) == 0)
            total += n;
    }
    return total;
}

size_t count_containing(const std::vector<std::string> &lines, const std::string &text)
{
    size_t n = 0;
    for (const std::string &line : lines)
        n += line.find(text) != std::string::npos;
    return n;
}

// A standard error that nobody reads holds no thread of the receiver: every request is answered
// while the log waits, and once it is read the request lines that were printed and those that the
// repeat limit held back add up to the requests made.
TEST(LogOutput, StalledStderrHoldsNoReceiverThreadAndRepeatsAreCounted)
{
    constexpr int requests = 100;
    stalled_stderr::StalledStderr stalled;
    Receiver receiver(true);
    {
        Client client(receiver.port());
        int answered = 0;
        for (int i = 0; i < requests; i++)
            answered += status_of(client.request("OPTIONS", "*")) == 200;
        EXPECT_EQ(answered, requests);
    }
    stalled.start_reading();
    receiver.destroy();
    const std::vector<std::string> lines = stalled.finish();
    const size_t printed = count_containing(lines, "Got request OPTIONS with URL *");
    EXPECT_GT(printed, 0u);
    EXPECT_LT(printed, static_cast<size_t>(requests));
    EXPECT_EQ(printed + suppressed(lines, "Got request %s with URL %s"), static_cast<size_t>(requests));
    EXPECT_EQ(count_containing(lines, "log lines lost"), 0u) << "the queue held every line that passed";
}

// True when `line` has no control character (C0, DEL, C1) and is well-formed UTF-8.
bool printable_utf8(const std::string &line)
{
    for (size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            i++;
            continue;
        }
        const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        if (c < 0xc2 || c > 0xf4 || i + length > line.size()) return false;
        uint32_t code = c & (0x7fu >> length);
        for (size_t k = 1; k < length; k++) {
            const auto b = static_cast<unsigned char>(line[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            code = code << 6 | (b & 0x3fu);
        }
        if (code < 0xa0 || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
            return false;
        i += length;
    }
    return true;
}

// Header values, URLs and SDP lines from the network reach the log escaped.
TEST(LogOutput, NetworkBytesReachTheLogEscaped)
{
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07\x9b"
                                "31m\xc2\x9b\xed\xa0\x80\xff";
    const std::string escaped = "\\x1b[2J\\x1b]0;owned\\x07\\x9b31m\\xc2\\x9b\\xed\\xa0\\x80\\xff";
    const std::string eight_bit = hostile.substr(hostile.find('\x9b'));
    const std::string eight_bit_escaped = escaped.substr(escaped.find("\\x9b"));
    const struct {
        const char *what;
        std::string method, url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string logged; // the line that shows the hostile text, escaped
    } cases[] = {
        // The parser takes no control bytes in a URL, but 8-bit ones.
        {"URL", "OPTIONS", "/x" + eight_bit, {}, "", "Got request OPTIONS with URL /x" + eight_bit_escaped},
        {"Apple-Challenge",
         "OPTIONS",
         "*",
         {{"Apple-Challenge", "AAAA" + hostile}},
         "",
         "Got challenge: AAAA" + escaped},
        {"Transport",
         "SETUP",
         "rtsp://127.0.0.1/1",
         {{"Transport", "RTP/AVP/UDP" + hostile}},
         "",
         "Transport: RTP/AVP/UDP" + escaped},
        {"SDP fmtp",
         "ANNOUNCE",
         "rtsp://127.0.0.1/1",
         {{"Content-Type", "application/sdp"}},
         "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352" + hostile + "\r\n",
         "fmtp: 96 352" + escaped},
    };
    Receiver receiver(false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Log::clear();
        Client client(receiver.port());
        EXPECT_NE(status_of(client.request(c.method, c.url, c.headers, c.body)), -1) << "no answer";
        const std::vector<std::string> lines = Log::take();
        EXPECT_EQ(count_containing(lines, c.logged), 1u);
        for (const std::string &line : lines)
            EXPECT_TRUE(printable_utf8(line)) << testing::PrintToString(line);
    }
}

} // namespace
