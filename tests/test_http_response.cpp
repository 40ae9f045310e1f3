// SPDX-License-Identifier: MIT
#include "http_response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

// This suite links with -Wl,--wrap=realloc, so the builder's buffer growth passes through here and
// can be made to fail once.
extern "C" void *__real_realloc(void *ptr, size_t size);

namespace
{
// Set just before the call that should fail. The wrapper clears it, so a test can also read it to
// learn whether a realloc took place.
std::atomic<bool> fail_next_realloc{false};
} // namespace

extern "C" void *__wrap_realloc(void *ptr, size_t size)
{
    // The exchange reads and clears the flag in one step, so exactly one realloc fails and the
    // next one works again.
    return fail_next_realloc.exchange(false) ? nullptr : __real_realloc(ptr, size);
}

namespace
{

// The response must be finished first. The bytes are copied by their length, so the result stays
// valid after the response is destroyed.
std::string finished_bytes(http_response_t *response)
{
    int length = -1;
    const char *data = http_response_get_data(response, &length);
    EXPECT_NE(data, nullptr);
    return std::string(data, static_cast<size_t>(length));
}

TEST(HttpResponse, StatusLineHeaderAndEmptyLineWithoutBody)
{
    http_response_t *response = http_response_init("RTSP/1.0", 200, "OK");
    ASSERT_NE(response, nullptr);
    http_response_add_header(response, "CSeq", "3");
    http_response_finish(response, nullptr, 0);
    std::string bytes = finished_bytes(response);
    EXPECT_EQ(bytes, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    // 17 bytes of status line, 9 of header and 2 of empty line: no terminating zero is counted in
    // the length.
    EXPECT_EQ(bytes.size(), 28u);
    http_response_destroy(response);
}

TEST(HttpResponse, BodyGetsContentLengthAndFollowsTheEmptyLine)
{
    http_response_t *response = http_response_init("RTSP/1.0", 200, "OK");
    ASSERT_NE(response, nullptr);
    http_response_add_header(response, "CSeq", "3");
    // Content-Length is written by finish itself, after the headers the caller added, so callers
    // must not add it themselves.
    http_response_finish(response, "abc", 3);
    EXPECT_EQ(finished_bytes(response), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 3\r\n\r\nabc");
    http_response_destroy(response);
}

TEST(HttpResponse, NonNullDataOfLengthZeroWritesNoBody)
{
    http_response_t *response = http_response_init("HTTP/1.1", 401, "Unauthorized");
    ASSERT_NE(response, nullptr);
    // The length decides, not the pointer: with 0 the text is left out and no Content-Length line
    // is written.
    http_response_finish(response, "ignored", 0);
    EXPECT_EQ(finished_bytes(response), "HTTP/1.1 401 Unauthorized\r\n\r\n");
    http_response_destroy(response);
}

TEST(HttpResponse, EmptyTextsAreWrittenAsNothing)
{
    // The separators stay even when the texts around them are empty, so the status line still has
    // both spaces and a header its colon and space.
    http_response_t *response = http_response_init("", 200, "");
    ASSERT_NE(response, nullptr);
    http_response_add_header(response, "CSeq", "");
    http_response_add_header(response, "", "x");
    http_response_finish(response, nullptr, 0);
    EXPECT_EQ(finished_bytes(response), " 200 \r\nCSeq: \r\n: x\r\n\r\n");
    http_response_destroy(response);
}

// The buffer starts at 1024 bytes and doubles: headers past 1024 and past 2048 bytes must all
// arrive whole and in order.
TEST(HttpResponse, GrowingBufferKeepsEveryHeaderInOrder)
{
    http_response_t *response = http_response_init("RTSP/1.0", 200, "OK");
    ASSERT_NE(response, nullptr);
    std::string expected = "RTSP/1.0 200 OK\r\n";
    const std::string value(150, 'v');
    // Each header takes 164 bytes, or 165 from number 10 on. After the 17 bytes of status line,
    // the 7th header passes 1024 bytes and the 13th passes 2048.
    for (int i = 0; i < 40; i++) {
        std::string name = "X-Header-" + std::to_string(i);
        http_response_add_header(response, name.c_str(), value.c_str());
        expected += name + ": " + value + "\r\n";
    }
    std::string body(3000, 'b');
    http_response_finish(response, body.data(), static_cast<int>(body.size()));
    expected += "Content-Length: 3000\r\n\r\n" + body;
    // Keeps the test meaningful if its sizes are edited: a shorter message would need fewer growth
    // steps.
    ASSERT_GT(expected.size(), 2 * 2048u);
    EXPECT_EQ(finished_bytes(response), expected);
    http_response_destroy(response);
}

// A message that lost a piece is never handed out in part.
TEST(HttpResponse, FailedGrowthGivesNoBytesInsteadOfAPartialMessage)
{
    http_response_t *response = http_response_init("RTSP/1.0", 200, "OK");
    ASSERT_NE(response, nullptr);
    const std::string value(2000, 'v');
    // Set after init, so that the failure hits the growth for the header. Its value of 2000 bytes
    // can't fit in the first 1024.
    fail_next_realloc = true;
    http_response_add_header(response, "X-Large", value.c_str());
    EXPECT_FALSE(fail_next_realloc.load()) << "the header needed a larger buffer";
    // This short header would fit in the old buffer and its own growth could succeed, so the null
    // below shows that one failure spoils the response for good.
    http_response_add_header(response, "CSeq", "1");
    http_response_finish(response, nullptr, 0);
    int length = -1;
    EXPECT_EQ(http_response_get_data(response, &length), nullptr);
    EXPECT_EQ(length, 0);
    http_response_destroy(response);
}

TEST(HttpResponse, CodesFrom100To999AreAccepted)
{
    // The two ends of the accepted range, which keeps the code at three digits.
    for (int code : {100, 999}) {
        http_response_t *response = http_response_init("RTSP/1.0", code, "X");
        ASSERT_NE(response, nullptr);
        http_response_finish(response, nullptr, 0);
        EXPECT_EQ(finished_bytes(response), "RTSP/1.0 " + std::to_string(code) + " X\r\n\r\n");
        http_response_destroy(response);
    }
}

TEST(HttpResponseDeathTest, ContractViolationsEndTheProgram)
{
    EXPECT_DEATH(http_response_init("RTSP/1.0", 99, "OK"), "code >= 100 && code < 1000");
    EXPECT_DEATH(http_response_init("RTSP/1.0", 1000, "OK"), "code >= 100 && code < 1000");
    EXPECT_DEATH(http_response_add_header(nullptr, "a", "b"),
                 "http_response:[0-9]+: assertion failed: response");
    // Each death runs in a child process, so this one response stays intact here and can serve all
    // the checks below.
    http_response_t *response = http_response_init("RTSP/1.0", 200, "OK");
    ASSERT_NE(response, nullptr);
    EXPECT_DEATH(http_response_add_header(response, nullptr, "b"), "assertion failed: name");
    EXPECT_DEATH(http_response_add_header(response, "a", nullptr), "assertion failed: value");
    // The bars and brackets are escaped because the expected text is a regular expression.
    EXPECT_DEATH(http_response_finish(response, nullptr, 3), "datalen==0 \\|\\| \\(data && datalen > 0\\)");
    int length = 0;
    // Reading before finish is refused. The response is finished right after, so that the next
    // check can fail only for its null length pointer, which http_request_get_data would accept.
    EXPECT_DEATH(http_response_get_data(response, &length), "response->complete");
    http_response_finish(response, nullptr, 0);
    EXPECT_DEATH(http_response_get_data(response, nullptr), "assertion failed: datalen");
    http_response_destroy(response);
    http_response_destroy(nullptr);
}

} // namespace
