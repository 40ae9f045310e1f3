// SPDX-License-Identifier: MIT
// What the receiver program writes for a sender stays bounded and safe: cover art and the event log
// within their caps, texts cut and escaped, and a console that never waits for its terminal.
#include "cover_art.h"
#include "event_log.h"
#include "status.h"
#include "text.h"

#include "support/scratch.h"
#include "support/stalled_stderr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace raop_receiver;

namespace
{

using namespace std::chrono_literals;

using support::read_text;
using support::ScratchDir;

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// True when `text` is well-formed UTF-8 without C0, DEL or C1 controls.
bool clean_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_length(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        if (n == 0 || c < 0x20 || c == 0x7f ||
            (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0))
            return false;
        i += n;
    }
    return true;
}

TEST(CutText, CutsBetweenWholeCharacters)
{
    const struct {
        std::string in;
        size_t limit;
        std::string out;
    } cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"eleven char", 10, "eleven cha..."},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9..."}, // not inside the third character
        {"ab\xf0\x9f\x8e\xb5", 5, "ab..."},
        {"\xff\xff\xff", 2, "\xff\xff..."}, // stray bytes count one each
    };
    for (const auto &c : cases)
        EXPECT_EQ(cut_text(c.in, c.limit), c.out) << testing::PrintToString(c.in);
}

TEST(JsonQuote, IsWellFormedUtf8ForAnyBytes)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"\x9b"
         "31m",
         "\"\xef\xbf\xbd"
         "31m\""},                                                      // a raw 8-bit byte becomes U+FFFD
        {"\xc2\x9b\xc2\x85", "\"\\u009b\\u0085\""},                     // C1 controls are escaped
        {"\x7f", "\"\\u007f\""},                                        // DEL
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},   // a surrogate
        {"end\xe2\x82", "\"end\xef\xbf\xbd\xef\xbf\xbd\""},             // a cut character
        {"\xf0\x9f\x8e\xb5 \xc2\xa0", "\"\xf0\x9f\x8e\xb5 \xc2\xa0\""}, // kept as they are
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_quote(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(clean_utf8(json_quote(c.in)));
    }
    std::string every_byte;
    for (int b = 0; b < 256; b++)
        every_byte += static_cast<char>(b);
    EXPECT_TRUE(clean_utf8(json_quote(every_byte + every_byte)));
}

TEST(EventLog, RotatesIntoOneOlderFileAndStaysWithinTwoCaps)
{
    ScratchDir dir;
    constexpr long cap = 4096;
    EventLog log(cap);
    std::string error;
    ASSERT_TRUE(log.open(dir.file("events.json"), error)) << error;
    const std::string title = std::string(900, 'x') + "\x9b\xc2\x9b";
    constexpr int events = 40;
    for (int i = 0; i < events; i++)
        log.write(i + 1, "127.0.0.1", "\"event\":\"metadata\",\"title\":" + json_quote(title));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"events.json", "events.json.1"}));
    const std::string current = read_text(dir.file("events.json")),
                      older = read_text(dir.file("events.json.1"));
    EXPECT_LE(current.size(), static_cast<size_t>(cap));
    EXPECT_LE(older.size(), static_cast<size_t>(cap));
    EXPECT_GT(older.size(), static_cast<size_t>(cap) - 1000); // filled before it was rotated
    for (const std::string &text : {current, older}) {
        std::string line;
        for (std::istringstream in(text); std::getline(in, line);)
            EXPECT_TRUE(clean_utf8(line)) << line;
    }
    // Whole lines only, the newest last: the last event is in the current file.
    EXPECT_EQ(current.back(), '\n');
    EXPECT_NE(current.find("\"stream\":" + std::to_string(events) + ","), std::string::npos);
}

TEST(CoverStore, KeepsTheLastImagesPerStreamWithinTheCaps)
{
    ScratchDir dir;
    CoverLimits limits;
    limits.per_stream = 2;
    limits.max_files = 5;
    limits.max_bytes = 5000;
    limits.max_image_bytes = 2000;
    CoverStore store(dir.file(""), limits);
    const std::vector<uint8_t> jpeg = [] {
        std::vector<uint8_t> b(1000, 0x42);
        b[0] = 0xff, b[1] = 0xd8, b[2] = 0xff;
        return b;
    }();
    std::string error;
    // Stream 1 sends five images: its last two stay.
    for (int n = 1; n <= 5; n++)
        EXPECT_FALSE(store.save(1, n, jpeg.data(), jpeg.size(), error).empty()) << error;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cover-1-4.jpg", "cover-1-5.jpg"}));
    // Streams 2 to 4 send two each: eight files of 1000 bytes, of which the newest five stay.
    for (int stream = 2; stream <= 4; stream++)
        for (int n = 1; n <= 2; n++)
            EXPECT_FALSE(store.save(stream, n, jpeg.data(), jpeg.size(), error).empty()) << error;
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"cover-2-2.jpg", "cover-3-1.jpg", "cover-3-2.jpg", "cover-4-1.jpg",
                                        "cover-4-2.jpg"}));
    EXPECT_EQ(store.files(), 5u);
    EXPECT_EQ(store.bytes(), 5000u);
    // Larger than an image may be: not saved, and nothing else goes.
    const std::vector<uint8_t> big(2001, 0);
    EXPECT_TRUE(store.save(5, 1, big.data(), big.size(), error).empty());
    EXPECT_NE(error.find("larger than 2000 bytes"), std::string::npos) << error;
    EXPECT_EQ(names_in(dir.path()).size(), 5u);
}

// A terminal that does not read: the console's calls return, the lines that did not fit are
// counted, and what was shown and what was lost add up.
TEST(Console, StalledTerminalCostsCountedLinesNotTheCaller)
{
    constexpr int lines = 20000;
    stalled_stderr::StalledStderr stalled;
    {
        Console console(false, false);
        for (int i = 0; i < lines; i++)
            console.say("line " + std::to_string(i) + " " + std::string(100, '-'));
        stalled.start_reading();
    } // the console drains to the reader as it goes
    int shown = 0;
    unsigned long long lost = 0;
    for (const std::string &line : stalled.finish()) {
        unsigned long long n;
        if (line.rfind("line ", 0) == 0) {
            shown++;
        } else if (std::sscanf(line.c_str(), "raop-receiver: %llu lines not shown", &n) == 1) {
            lost += n;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(shown + lost, static_cast<unsigned long long>(lines));
}

// Redraws of the line on screen that the terminal has not taken yet are replaced, not queued.
TEST(Console, RedrawsOfTheSameLineDoNotPileUp)
{
    stalled_stderr::StalledStderr stalled;
    {
        Console console(false, true);
        console.show(1, "[1] first", false, true);
        for (int i = 0; i < 50000; i++)
            console.show(1, "[1] redraw " + std::to_string(i), false, false);
        console.show(1, "[1] closed", true, true);
        stalled.start_reading();
    }
    std::string text;
    for (const std::string &line : stalled.finish())
        text += line + "\n";
    EXPECT_EQ(text.find("lines not shown"), std::string::npos) << "redraws filled the queue";
    EXPECT_NE(text.find("\r\033[K[1] closed\n"), std::string::npos);
    EXPECT_LT(text.size(), 1000u);
}

} // namespace
