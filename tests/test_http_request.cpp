// SPDX-License-Identifier: MIT
#include "http_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Allocation failure injection: this suite links with -Wl,--wrap for malloc, calloc and realloc,
// so the library's allocations pass through here. While `allocations_left` is not negative, it
// counts down, and the allocation that finds it at 0 fails and sets `allocation_failed`.
extern "C" void *__real_malloc(size_t size);
// With --wrap the linker sends calls to calloc to __wrap_calloc and binds __real_calloc to the C
// library's own function. The wrappers must call the __real_ names, since a plain malloc call in
// them could be routed back to the wrapper.
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_realloc(void *ptr, size_t size);

namespace
{
// A value of n lets n allocations succeed before the first failure: 0 refuses the next one, 2
// refuses the third. The start value of -1 leaves allocations alone until a test sets a count.
std::atomic<long> allocations_left{-1};
// Nothing in the wrappers clears this flag, so a test must reset it before each run it wants to
// judge.
std::atomic<bool> allocation_failed{false};

// A refused allocation leaves the counter at 0, so every later one fails too until a test sets the
// counter again. The library is therefore tested against memory that runs out and stays out, not
// against a single lost allocation.
bool allocation_allowed()
{
    long left = allocations_left.load();
    if (left < 0) return true;
    if (left == 0) {
        allocation_failed = true;
        return false;
    }
    allocations_left.store(left - 1);
    return true;
}
} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    return allocation_allowed() ? __real_malloc(size) : nullptr;
}
extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    return allocation_allowed() ? __real_calloc(count, size) : nullptr;
}
// When the call is refused, the block at ptr is neither freed nor moved, just as when the real
// realloc fails. The caller still owns it and has to free it.
extern "C" void *__wrap_realloc(void *ptr, size_t size)
{
    return allocation_allowed() ? __real_realloc(ptr, size) : nullptr;
}

namespace
{

// Lets the tests leave early through an ASSERT macro and still release the request. unique_ptr
// does not call the deleter for a null pointer.
struct request_deleter {
    void operator()(http_request_t *request) const { http_request_destroy(request); }
};
using request_ptr = std::unique_ptr<http_request_t, request_deleter>;

// EXPECT_NE is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns one. A failed init is thus reported here, but the caller still receives
// the null pointer.
request_ptr make_request(int use_rtsp = 1)
{
    request_ptr request(http_request_init(use_rtsp));
    EXPECT_NE(request, nullptr);
    return request;
}

// Gives back the library's count of consumed bytes, which the tests compare with the bytes
// offered. A smaller count means that the request stopped before the end of the input, and 0 that
// it took nothing.
int add(http_request_t *request, const std::string &bytes)
{
    return http_request_add_data(request, bytes.data(), static_cast<int>(bytes.size()));
}

// A null body and an empty one both come back as "", so a test that must tell them apart calls
// http_request_get_data itself.
std::string body_of(const http_request_t *request)
{
    int length = -1;
    const char *data = http_request_get_data(request, &length);
    return data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

const std::string options_request = "OPTIONS * RTSP/1.0\r\n"
                                    "CSeq: 1\r\n"
                                    "Apple-Challenge: x\r\n"
                                    "\r\n";

// Content-Length has to match the body exactly: its three lines take 5 + 33 + 5 = 43 bytes,
// counting each CRLF. After an edit to the body, a number too large would leave the request
// incomplete, and one too small would leave bytes unconsumed.
const std::string announce_request = "ANNOUNCE rtsp://192.168.1.10/3413821438 RTSP/1.0\r\n"
                                     "CSeq: 2\r\n"
                                     "Content-Type: application/sdp\r\n"
                                     "Content-Length: 43\r\n"
                                     "User-Agent: iTunes/12.0\r\n"
                                     "\r\n"
                                     "v=0\r\no=iTunes 1 0 IN IP4 192.168.1.2\r\ns=x\r\n";

TEST(HttpRequest, OptionsInOneChunk)
{
    auto request = make_request();
    EXPECT_EQ(add(request.get(), options_request), static_cast<int>(options_request.size()));
    EXPECT_FALSE(http_request_has_error(request.get()));
    EXPECT_TRUE(http_request_is_complete(request.get()));
    EXPECT_STREQ(http_request_get_method(request.get()), "OPTIONS");
    EXPECT_STREQ(http_request_get_url(request.get()), "*");
    EXPECT_STREQ(http_request_get_header(request.get(), "CSeq"), "1");
    EXPECT_STREQ(http_request_get_header(request.get(), "Apple-Challenge"), "x");
    // Header names are compared with case, so "cseq" does not find "CSeq".
    EXPECT_EQ(http_request_get_header(request.get(), "cseq"), nullptr);
    int length = -1;
    EXPECT_EQ(http_request_get_data(request.get(), &length), nullptr);
    // The length starts at -1, so finding 0 proves that the call writes it even when it returns
    // null.
    EXPECT_EQ(length, 0);
    // The length pointer is optional.
    EXPECT_EQ(http_request_get_data(request.get(), nullptr), nullptr);
    EXPECT_STREQ(http_request_get_error_name(request.get()), "HPE_OK");
}

// The request joins the pieces of each item however the chunks cut them.
TEST(HttpRequest, EverySplitGivesTheSameRequest)
{
    // Single bytes put a cut at every possible place, including between CR and LF; 3 and 7 move
    // the cuts around within names, values and body.
    for (size_t piece : {size_t(1), size_t(3), size_t(7)}) {
        auto request = make_request();
        // The message is 180 bytes long, so pieces of 7 give 25 full calls and a last one of 5.
        // substr shortens that last piece by itself, and std::min computes the same length for the
        // expected count.
        for (size_t at = 0; at < announce_request.size(); at += piece)
            ASSERT_EQ(add(request.get(), announce_request.substr(at, piece)),
                      static_cast<int>(std::min(piece, announce_request.size() - at)));
        ASSERT_TRUE(http_request_is_complete(request.get())) << "pieces of " << piece;
        EXPECT_STREQ(http_request_get_method(request.get()), "ANNOUNCE");
        EXPECT_STREQ(http_request_get_url(request.get()), "rtsp://192.168.1.10/3413821438");
        EXPECT_STREQ(http_request_get_header(request.get(), "Content-Type"), "application/sdp");
        EXPECT_STREQ(http_request_get_header(request.get(), "User-Agent"), "iTunes/12.0");
        EXPECT_EQ(body_of(request.get()), "v=0\r\no=iTunes 1 0 IN IP4 192.168.1.2\r\ns=x\r\n");
    }
}

TEST(HttpRequest, HeaderLookupTakesTheFirstMatchAndKeepsEmptyAndMissingValuesApart)
{
    auto request = make_request();
    add(request.get(), "OPTIONS * RTSP/1.0\r\n"
                       "CSeq: 1\r\n"
                       "CSeq: 2\r\n"
                       "X-Empty:\r\n"
                       "X-Folded: one\r\n"
                       "  two\r\n"
                       "X-Name\r\n"
                       "Next: 1\r\n"
                       "X-Last\r\n"
                       "\r\n");
    ASSERT_TRUE(http_request_is_complete(request.get()));
    // The first CSeq wins over the second. A folded line is joined without the line break or the
    // indent, giving "onetwo". A line without a colon runs into the name on the next line, so
    // X-Name and Next exist only as "X-NameNext". X-Last has no colon and no header after it, so
    // its value is null, whereas X-Empty has a colon and gives "".
    const struct {
        const char *name;
        const char *value; // null: the lookup gives null
    } cases[] = {
        {"CSeq", "1"},       {"X-Empty", ""},   {"X-Folded", "onetwo"}, {"X-NameNext", "1"},
        {"X-Name", nullptr}, {"Next", nullptr}, {"X-Last", nullptr},    {"Missing", nullptr},
    };
    for (const auto &c : cases) {
        const char *value = http_request_get_header(request.get(), c.name);
        // EXPECT_STREQ treats null and "" as different, so X-Empty would fail here if its lookup
        // gave null.
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.name;
        else
            EXPECT_EQ(value, nullptr) << c.name;
    }
}

TEST(HttpRequest, BodyInTwoChunksCompletesWithTheSecond)
{
    auto request = make_request();
    // The first chunk holds the whole head but only 2 of the 4 body bytes.
    add(request.get(), "SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0\r\nContent-Length: 4\r\n\r\nab");
    EXPECT_FALSE(http_request_is_complete(request.get()));
    // The method has already been parsed at this point, but the getter withholds it until the
    // request is complete.
    EXPECT_EQ(http_request_get_method(request.get()), nullptr);
    EXPECT_EQ(add(request.get(), "cd"), 2);
    EXPECT_TRUE(http_request_is_complete(request.get()));
    EXPECT_STREQ(http_request_get_method(request.get()), "SET_PARAMETER");
    EXPECT_EQ(body_of(request.get()), "abcd");
}

TEST(HttpRequest, ParseErrorStaysAndTakesNoMoreBytes)
{
    auto request = make_request();
    add(request.get(), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nBad Header@: x\r\n");
    EXPECT_TRUE(http_request_has_error(request.get()));
    EXPECT_STREQ(http_request_get_error_name(request.get()), "HPE_INVALID_HEADER_TOKEN");
    EXPECT_STREQ(http_request_get_error_description(request.get()), "invalid character in header");
    // These two bytes would end the headers of a healthy request. After an error they are not
    // consumed, and the first error stays in place.
    EXPECT_EQ(add(request.get(), "\r\n"), 0);
    EXPECT_TRUE(http_request_has_error(request.get()));
    EXPECT_FALSE(http_request_is_complete(request.get()));
}

TEST(HttpRequest, RtspModeRefusesHostNamesThatHttpModeTakes)
{
    // The message has no headers and no body, so in HTTP mode it is complete at the blank line.
    const std::string line = "ANNOUNCE rtsp://myhost/1 RTSP/1.0\r\n\r\n";
    auto rtsp = make_request(1);
    add(rtsp.get(), line);
    EXPECT_STREQ(http_request_get_error_name(rtsp.get()), "HPE_INVALID_HOST");
    auto http = make_request(7); // any nonzero value is RTSP mode, 0 is not
    add(http.get(), line);
    EXPECT_STREQ(http_request_get_error_name(http.get()), "HPE_INVALID_HOST");
    auto plain = make_request(0);
    add(plain.get(), line);
    EXPECT_TRUE(http_request_is_complete(plain.get()));
}

// Some senders end the stream with "TEARDOWN  RTSP/1.0": no URI between the two spaces. In RTSP
// mode that request is complete, with an empty URL, however the chunks cut it; HTTP mode refuses it.
TEST(HttpRequest, TeardownWithoutUriIsCompleteWithAnEmptyUrlInRtspModeOnly)
{
    const std::string teardown = "TEARDOWN  RTSP/1.0\r\nCSeq: 8\r\nSession: 1\r\n\r\n";
    // Single bytes cut between the two spaces. Pieces of 4 give "TEAR", "DOWN", "  RT", so there
    // the gap arrives whole at the start of a chunk.
    for (size_t piece : {teardown.size(), size_t(1), size_t(4)}) {
        auto request = make_request(1);
        for (size_t at = 0; at < teardown.size(); at += piece)
            ASSERT_EQ(add(request.get(), teardown.substr(at, piece)),
                      static_cast<int>(std::min(piece, teardown.size() - at)));
        ASSERT_FALSE(http_request_has_error(request.get())) << http_request_get_error_name(request.get());
        ASSERT_TRUE(http_request_is_complete(request.get())) << "pieces of " << piece;
        EXPECT_STREQ(http_request_get_method(request.get()), "TEARDOWN");
        // The URL is an empty string and not null, so a caller can read it like that of any other
        // complete request.
        EXPECT_STREQ(http_request_get_url(request.get()), "");
        EXPECT_STREQ(http_request_get_header(request.get(), "CSeq"), "8");
        EXPECT_STREQ(http_request_get_header(request.get(), "Session"), "1");
    }
    auto http = make_request(0);
    add(http.get(), teardown);
    EXPECT_STREQ(http_request_get_error_name(http.get()), "HPE_INVALID_URL");
    // The exception belongs to TEARDOWN alone: another method with the same gap is refused even in
    // RTSP mode.
    auto other = make_request(1);
    add(other.get(), "FLUSH  RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    EXPECT_STREQ(http_request_get_error_name(other.get()), "HPE_INVALID_URL");
}
// Senders pipeline: one chunk may hold several requests. Each request object takes exactly its
// own message and leaves the rest for the next one.
TEST(HttpRequest, PipelinedChunkIsSharedOutOneRequestAtATime)
{
    // The 13 body bytes have no line end after them, so the next request line follows directly.
    // Only Content-Length marks where this message stops.
    const std::string first = "SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0\r\n"
                              "CSeq: 5\r\n"
                              "Content-Type: text/parameters\r\n"
                              "Content-Length: 13\r\n"
                              "\r\n"
                              "volume: -11.5";
    // Chunks of 5 and 6 bytes join into "hello world", and the size lines must not show up in the
    // body. The message ends with the blank line after the 0 chunk, which counts as consumed.
    const std::string second = "POST /stream RTSP/1.0\r\n"
                               "CSeq: 6\r\n"
                               "Transfer-Encoding: chunked\r\n"
                               "\r\n"
                               "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    const std::string third =
        "FLUSH rtsp://10.0.0.1/1 RTSP/1.0\r\nCSeq: 7\r\nRTP-Info: seq=1;rtptime=2\r\n\r\n";
    // The cut falls inside the version: 30 bytes end after "RTSP/1", and ".0" comes with the next
    // chunk.
    const size_t third_start = 30;
    std::string chunk = first + second + third.substr(0, third_start);

    const struct {
        size_t consumed;
        const char *method;
        const char *url;
        const char *cseq;
        std::string body;
    } expected[] = {
        {first.size(), "SET_PARAMETER", "rtsp://10.0.0.1/1", "5", "volume: -11.5"},
        {second.size(), "POST", "/stream", "6", "hello world"},
    };
    size_t offset = 0;
    for (const auto &e : expected) {
        auto request = make_request();
        // Everything left in the chunk is offered, so the request itself has to find the end of
        // its message.
        int consumed = add(request.get(), chunk.substr(offset));
        ASSERT_EQ(consumed, static_cast<int>(e.consumed));
        ASSERT_FALSE(http_request_has_error(request.get())) << http_request_get_error_name(request.get());
        ASSERT_TRUE(http_request_is_complete(request.get()));
        EXPECT_STREQ(http_request_get_method(request.get()), e.method);
        EXPECT_STREQ(http_request_get_url(request.get()), e.url) << "the next request's URL is not taken";
        EXPECT_STREQ(http_request_get_header(request.get(), "CSeq"), e.cseq);
        EXPECT_EQ(http_request_get_header(request.get(), "RTP-Info"), nullptr);
        EXPECT_EQ(body_of(request.get()), e.body);
        // The bytes offered here are never empty, as part of the third message still follows the
        // second. The 0 therefore comes from the request being complete.
        EXPECT_EQ(add(request.get(), chunk.substr(offset + e.consumed)), 0) << "complete takes no more";
        offset += e.consumed;
    }

    auto last = make_request();
    EXPECT_EQ(add(last.get(), chunk.substr(offset)), static_cast<int>(third_start));
    EXPECT_FALSE(http_request_is_complete(last.get()));
    EXPECT_EQ(add(last.get(), third.substr(third_start)), static_cast<int>(third.size() - third_start));
    ASSERT_TRUE(http_request_is_complete(last.get()));
    EXPECT_STREQ(http_request_get_method(last.get()), "FLUSH");
    EXPECT_STREQ(http_request_get_url(last.get()), "rtsp://10.0.0.1/1");
    EXPECT_STREQ(http_request_get_header(last.get(), "RTP-Info"), "seq=1;rtptime=2");
}

TEST(HttpRequest, BodyLimitRefusesLargerContentLengthBeforeAnyBodyByte)
{
    const std::string head =
        "SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    auto at_limit = make_request();
    // A length equal to the limit is still accepted; the request then merely waits for its body.
    add(at_limit.get(), head + std::to_string(HTTP_REQUEST_MAX_BODY) + "\r\n\r\n");
    EXPECT_FALSE(http_request_has_error(at_limit.get()));
    EXPECT_FALSE(http_request_is_complete(at_limit.get()));

    // The first value is the smallest one refused. The second, 2 to the power of 40, has its low
    // 32 bits all zero, so a length cut to 32 bits would pass as 0.
    for (long long length : {static_cast<long long>(HTTP_REQUEST_MAX_BODY) + 1, 1LL << 40}) {
        auto over = make_request();
        add(over.get(), head + std::to_string(length) + "\r\n\r\n");
        EXPECT_TRUE(http_request_has_error(over.get())) << length;
        // The refusal comes from the callback that runs at the end of the headers, before a body
        // byte has been stored.
        EXPECT_STREQ(http_request_get_error_name(over.get()), "HPE_CB_headers_complete");
        EXPECT_EQ(add(over.get(), "xx"), 0);
        EXPECT_EQ(body_of(over.get()), "");
    }
}

TEST(HttpRequest, ChunkedBodyGrowingPastTheLimitIsAnError)
{
    auto request = make_request();
    char size_line[32];
    // Chunk sizes are written in hexadecimal. This one announces a single chunk one byte over the
    // limit.
    std::snprintf(size_line, sizeof(size_line), "%x\r\n", HTTP_REQUEST_MAX_BODY + 1);
    add(request.get(), std::string("POST /x RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n") + size_line);
    std::string body(HTTP_REQUEST_MAX_BODY, 'j');
    // A chunked request has no total length to check up front, so the limit applies to the bytes
    // gathered. Exactly the limit is accepted, although the size line already announced more, and
    // the single "j" below goes over it.
    EXPECT_EQ(add(request.get(), body), static_cast<int>(body.size()));
    EXPECT_FALSE(http_request_has_error(request.get()));
    add(request.get(), "j\r\n0\r\n\r\n");
    EXPECT_TRUE(http_request_has_error(request.get()));
    EXPECT_STREQ(http_request_get_error_name(request.get()), "HPE_CB_body");
    EXPECT_FALSE(http_request_is_complete(request.get()));
    EXPECT_EQ(add(request.get(), "GET / RTSP/1.0\r\n\r\n"), 0);
}

// Each allocation of a request fails in turn: init gives null or the request ends in an error or
// complete, never a crash, a leak (checked by the sanitizer build) or a wrong request.
TEST(HttpRequest, AllocationFailureOfAnyPieceIsAnErrorNotACrash)
{
    const std::string chunked =
        "SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nabcd\r\n0\r\n\r\n";
    // One message has a body of known length and the other a chunked one, so both ways of
    // receiving a body meet the failures.
    for (const std::string &message : {announce_request, chunked}) {
        bool completed_without_failure = false;
        // The value is the number of allocations allowed to succeed. If a message needed 3, runs
        // 0, 1 and 2 would each hit a failure and run 3 would complete and end the loop. The bound
        // of 1000 stops the loop if no run ever completes.
        for (long failing = 0; !completed_without_failure && failing < 1000; failing++) {
            allocation_failed = false;
            allocations_left = failing;
            // A raw pointer is used because null is a valid outcome here, while make_request would
            // report it as a test failure.
            http_request_t *request = http_request_init(1);
            // Pieces of 9 bytes split names, values and body over several calls, so the joining of
            // pieces is exercised too. Further calls after a failure are deliberate: they must not
            // turn the broken request into a complete one.
            for (size_t at = 0; request && at < message.size(); at += 9)
                http_request_add_data(request, message.data() + at,
                                      static_cast<int>(std::min<size_t>(9, message.size() - at)));
            bool failure_hit = allocation_failed.load();
            // Injection is switched off before the checks and the destroy call, so that
            // allocations made there cannot be refused.
            allocations_left = -1;
            if (!request) {
                EXPECT_TRUE(failure_hit);
                continue;
            }
            if (failure_hit) {
                EXPECT_TRUE(http_request_has_error(request)) << "allocation " << failing;
                EXPECT_FALSE(http_request_is_complete(request));
            } else {
                EXPECT_TRUE(http_request_is_complete(request));
                EXPECT_FALSE(http_request_has_error(request));
                completed_without_failure = true;
            }
            http_request_destroy(request);
        }
        // Shows that the loop ended with a clean run and not by reaching its bound.
        EXPECT_TRUE(completed_without_failure);
    }
}

TEST(HttpRequestDeathTest, NullRequestIsAContractViolation)
{
    // EXPECT_DEATH runs the statement in a child process and matches its error output against the
    // pattern. This first pattern also fixes the form of the message, a name and a line number
    // ahead of the text.
    EXPECT_DEATH(http_request_is_complete(nullptr), "http_request:[0-9]+: assertion failed: request");
    EXPECT_DEATH(http_request_add_data(nullptr, "x", 1), "assertion failed: request");
    EXPECT_DEATH(http_request_get_header(nullptr, "CSeq"), "assertion failed: request");
    // Destroy is the exception and accepts null, as free does. It runs in the test process itself,
    // so an abort here would end the test program.
    http_request_destroy(nullptr);
}

} // namespace
