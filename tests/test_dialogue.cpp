// SPDX-License-Identifier: MIT
// The RTSP dialogue cases of tests/data/dialogue: requests and the answers they must get, byte for
// byte, replayed against a started receiver, one test per file (the file format is in the README
// there).
#include "support/log_lines.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtsp_peer.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;

const std::filesystem::path cases_dir = std::filesystem::path(RAOP_SOURCE_DIR) / "tests/data/dialogue";

// Requests sent together, then the one message expected (none when `answer` is empty).
struct Exchange {
    std::string request, answer;
    int line = 0; // of the first request line, for messages
};

std::vector<std::string> case_names()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(cases_dir))
        if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The exchanges of a case file; a line of another form fails the test.
std::vector<Exchange> read_case(const std::string &name)
{
    std::istringstream text(support::read_text((cases_dir / (name + ".txt")).string()));
    std::vector<Exchange> exchanges;
    std::string line;
    for (int number = 1; std::getline(text, line); number++) {
        if (line.empty() || line[0] == '#') continue;
        const bool request = line[0] == '>', answer = line[0] == '<';
        const bool well_formed = (request || answer) && (line.size() == 1 || line[1] == ' ');
        EXPECT_TRUE(well_formed) << name << ".txt:" << number << ": " << line;
        if (!well_formed) continue;
        const std::string bytes = (line.size() > 2 ? line.substr(2) : "") + "\r\n";
        if (request && (exchanges.empty() || !exchanges.back().answer.empty()))
            exchanges.push_back(Exchange{"", "", number});
        EXPECT_FALSE(answer && exchanges.empty())
            << name << ".txt:" << number << ": an answer before any request";
        if (exchanges.empty()) continue;
        (request ? exchanges.back().request : exchanges.back().answer) += bytes;
    }
    return exchanges;
}

class DialogueData : public testing::TestWithParam<std::string>
{
};

TEST_P(DialogueData, AnswersAreTheOnesWritten)
{
    const std::vector<Exchange> exchanges = read_case(GetParam());
    ASSERT_FALSE(exchanges.empty()) << "no requests in " << GetParam() << ".txt";
    recording_host::Host host;
    support::Receiver receiver(host);
    rtsp_peer::Client client(receiver.port());
    for (const Exchange &exchange : exchanges) {
        SCOPED_TRACE(GetParam() + ".txt:" + std::to_string(exchange.line));
        client.send_raw(exchange.request);
        if (exchange.answer.empty()) {
            EXPECT_EQ(client.read_message(200ms), std::nullopt);
            continue;
        }
        EXPECT_EQ(client.read_message().value_or("(no answer)"), exchange.answer);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DialogueData, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             return param_info.param;
                         });

TEST(DialogueDataFiles, AreThere)
{
    EXPECT_GE(case_names().size(), 3u) << cases_dir;
}

} // namespace
