// SPDX-License-Identifier: MIT
#include "utils.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> split(std::string text, const char *separator)
{
    std::vector<std::string> fields;
    char *position = text.data();
    for (int guard = 0; guard < 100; guard++) {
        char *field = utils_strsep(&position, separator);
        if (!field) return fields;
        fields.emplace_back(field);
    }
    ADD_FAILURE() << "utils_strsep never returned null";
    return fields;
}

TEST(UtilsStrsep, SplitsAtEveryWholeSeparatorKeepingEmptyFields)
{
    struct Case {
        const char *text;
        const char *separator;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a", ""}},
        {"", ",", {""}},
        {",", ",", {"", ""}},
        {"a;b", "; ", {"a;b"}},
        {";", "; ", {";"}},
        {"RTP/AVP/UDP; unicast; mode=record", "; ", {"RTP/AVP/UDP", "unicast", "mode=record"}},
        {"96 352 0 16", " ", {"96", "352", "0", "16"}},
        {"x==y=z", "==", {"x", "y=z"}},
        {"Aa", "a", {"A", ""}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(split(c.text, c.separator), c.fields) << '"' << c.text << '"';
}

TEST(UtilsStrsep, NullPositionGivesNull)
{
    char *position = nullptr;
    EXPECT_EQ(utils_strsep(&position, ","), nullptr);
    EXPECT_EQ(position, nullptr);
}

class UtilsReadFile : public ::testing::Test
{
  protected:
    std::string make_file(const std::string &name, const std::string &content)
    {
        const std::string path = scratch.file(name);
        support::write_file(path, content);
        return path;
    }

    support::ScratchDir scratch;
    const std::string dir = scratch.path();
};

TEST_F(UtilsReadFile, ReadsWholeFileWithTerminator)
{
    const std::string contents[] = {"", "-----BEGIN RSA PRIVATE KEY-----\n", std::string("a\0b\r\n\xff", 6),
                                    std::string(100000, 'k')};
    int index = 0;
    for (const std::string &content : contents) {
        const std::string path = make_file("file" + std::to_string(index++), content);
        char *buffer = nullptr;
        ASSERT_EQ(utils_read_file(&buffer, path.c_str()), static_cast<int>(content.size()));
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::string(buffer, content.size()), content);
        EXPECT_EQ(buffer[content.size()], '\0');
        std::free(buffer);
    }
}

TEST_F(UtilsReadFile, RefusesWhatIsNotARegularFileWithoutTouchingTheBuffer)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string paths[] = {dir + "/missing", dir, fifo, "/dev/null"};
    for (const std::string &path : paths) {
        char marker = 0;
        char *buffer = &marker;
        EXPECT_EQ(utils_read_file(&buffer, path.c_str()), -1) << path;
        EXPECT_EQ(buffer, &marker) << path;
    }
}

std::string repeated(const std::string &text, int times)
{
    std::string result;
    for (int i = 0; i < times; i++)
        result += text;
    return result;
}

TEST(UtilsHwaddr, FormatsAndChecksTheBufferSize)
{
    struct Case {
        std::string bytes;
        int size;
        int raop_result;
        std::string raop;
        int airplay_result;
        std::string airplay;
    };
    const std::string six("\x00\x1a\x2b\x3c\x4d\x5e", 6);
    const Case cases[] = {
        {six, 18, 13, "001A2B3C4D5E", 18, "00:1a:2b:3c:4d:5e"},
        {six, 13, 13, "001A2B3C4D5E", -1, ""},
        {six, 12, -1, "", -1, ""},
        {six + "\x7f", 18, 15, "001A2B3C4D5E7F", -1, ""},
        {six + "\x7f", 21, 15, "001A2B3C4D5E7F", 21, "00:1a:2b:3c:4d:5e:7f"},
        {"\xf0", 3, 3, "F0", 3, "f0"},
        {"\xf0", 2, -1, "", -1, ""},
        {"", 1, 1, "", 1, ""},
        {"", 0, -1, "", -1, ""},
        {std::string(127, '\xab'), 256, 255, repeated("AB", 127), -1, ""},
        {std::string(128, '\xab'), 256, -1, "", -1, ""},
    };
    for (const Case &c : cases) {
        const int count = static_cast<int>(c.bytes.size());
        char raop[300], airplay[300];
        std::memset(raop, '#', sizeof(raop));
        std::memset(airplay, '#', sizeof(airplay));
        EXPECT_EQ(utils_hwaddr_raop(raop, c.size, c.bytes.data(), count), c.raop_result)
            << count << '/' << c.size;
        EXPECT_EQ(utils_hwaddr_airplay(airplay, c.size, c.bytes.data(), count), c.airplay_result)
            << count << '/' << c.size;
        if (c.raop_result < 0) {
            EXPECT_EQ(raop[0], '#');
        } else {
            EXPECT_EQ(std::string(raop), c.raop);
        }
        if (c.airplay_result < 0) {
            EXPECT_EQ(airplay[0], '#');
        } else {
            EXPECT_EQ(std::string(airplay), c.airplay);
        }
    }
}

TEST(UtilsHwaddr, NegativeCountIsRefused)
{
    char out[8] = "#";
    EXPECT_EQ(utils_hwaddr_raop(out, sizeof(out), "", -1), -1);
    EXPECT_EQ(utils_hwaddr_airplay(out, sizeof(out), "", -1), -1);
    EXPECT_EQ(out[0], '#');
}

} // namespace
