// SPDX-License-Identifier: MIT
#include "http_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace
{

using namespace std::string_literals;

// One parsed message as its owner sees it once the pieces of each item are joined: a name call
// after a value call starts a new header.
struct message {
    // Every url call is appended here, so a URL handed over as "*" and then a call of length 0
    // ends up as "*".
    std::string url;
    // Pairs stay in order of arrival and repeated names stay separate. Trailer fields of a chunked
    // body go through the same callbacks, so they end up in this list too.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set by on_complete. While it is false the message has begun but its end has not been
    // reported, which is how the split test tells a cut-off message from a finished one.
    bool complete = false;

    // Compares all four members, so two runs count as equal only if their messages ended alike as
    // well as carrying the same text.
    bool operator==(const message &) const = default;
};

// A parser owner that records every callback, and joins the pieces into messages.
struct recorder {
    http_parser_t parser{};
    std::vector<std::string>
        calls; // "begin", "url:*", "field:CSeq", "value:1", "headers", "body:..", "complete"
    std::vector<message> messages;
    // True while the latest header call of this message was a value. Names "C" and "S" in a row
    // join to "CS", but "C", value "1", "S" makes two headers. A name that gets no value call is
    // therefore joined with the name after it, in the same way for every split of the input.
    bool in_value = false;
    // What on_headers hands back when it is not told to fail: 0 lets the body be parsed, 1 makes
    // the parser go on as if the message had none.
    int headers_complete_result = 0;
    std::string failing; // the callback that returns 1 ("begin", "url", ...), empty for none

    // The parser keeps a raw pointer to this object. A copied recorder would still report into the
    // original, so each test builds its recorder in place and leaves it there.
    explicit recorder(http_parser_type type = PARSER_REQUEST, int use_rtsp = 1)
    {
        http_parser_init(&parser, type, use_rtsp);
        // Set after http_parser_init, so that nothing the initialisation writes to the struct can
        // replace it. It has to be in place before the first feed, because every callback goes
        // through it.
        parser.owner = this;
    }

    // Passes one piece of input and returns the parser's count of consumed bytes. After an error
    // at a byte, that count is the offset of the byte within this piece, not within the whole
    // stream. An empty piece signals the end of input.
    size_t feed(std::string_view bytes)
    {
        // The entries are positional and must follow the order of the struct's members. Several
        // handlers share a signature, so swapping on_field and on_value, for example, would still
        // compile.
        static const http_parser_callbacks_t callbacks = {on_begin,   on_url,  on_field,   on_value,
                                                          on_headers, on_body, on_complete};
        return http_parser_execute(&parser, &callbacks, bytes.data(), bytes.size());
    }

    http_errno error() const { return static_cast<http_errno>(parser.error_code); }
    std::string error_name() const { return http_errno_name(error()); }

    // Gets from the C callback's parser argument back to the recorder. The cast is valid because
    // the constructor stores a recorder pointer in owner.
    static recorder &of(http_parser_t *p) { return *static_cast<recorder *>(p->owner); }
    // Logs first and picks the result afterwards, so a call that is made to fail still shows up in
    // calls. The call text carries the data, while kind is the bare name that is compared with
    // failing.
    int record(const std::string &call, const std::string &kind)
    {
        calls.push_back(call);
        return failing == kind ? 1 : 0;
    }
    // Opens a message if none exists, because back() on an empty vector is undefined. A data
    // callback that arrives before any begin is then recorded instead of crashing the test
    // program.
    message &current()
    {
        if (messages.empty()) messages.emplace_back();
        return messages.back();
    }

    static int on_begin(http_parser_t *p)
    {
        recorder &r = of(p);
        r.messages.emplace_back();
        // Without this reset the flag would carry over from the last value of the previous
        // message.
        r.in_value = false;
        return r.record("begin", "begin");
    }
    static int on_url(http_parser_t *p, const char *at, size_t n)
    {
        recorder &r = of(p);
        r.current().url.append(at, n);
        return r.record("url:" + std::string(at, n), "url");
    }
    static int on_field(http_parser_t *p, const char *at, size_t n)
    {
        recorder &r = of(p);
        auto &headers = r.current().headers;
        // The first test covers the first name of a message, the second each name that follows a
        // value. In the remaining case the call continues a name that was cut at the end of a
        // piece.
        if (headers.empty() || r.in_value) headers.emplace_back();
        headers.back().first.append(at, n);
        r.in_value = false;
        return r.record("field:" + std::string(at, n), "field");
    }
    // Needs a name call earlier in the same message, since back() is undefined on an empty list.
    // Pieces are joined with nothing between them, so a folded value that arrives as "one" and
    // "two" is stored as "onetwo".
    static int on_value(http_parser_t *p, const char *at, size_t n)
    {
        recorder &r = of(p);
        r.current().headers.back().second.append(at, n);
        r.in_value = true;
        return r.record("value:" + std::string(at, n), "value");
    }
    // Ignores the result of record, because 1 has a meaning of its own here: skip the body.
    // Failure is signalled with 2, which the parser reports as HPE_CB_headers_complete.
    static int on_headers(http_parser_t *p)
    {
        recorder &r = of(p);
        r.record("headers", "headers");
        return r.failing == "headers" ? 2 : r.headers_complete_result;
    }
    // Returns failure on every call, so each test that has a body also checks that this result
    // does not stop the parser.
    static int on_body(http_parser_t *p, const char *at, size_t n)
    {
        recorder &r = of(p);
        r.current().body.append(at, n);
        r.record("body:" + std::string(at, n), "body");
        return 1; // ignored by the parser
    }
    static int on_complete(http_parser_t *p)
    {
        recorder &r = of(p);
        // Set before the result is chosen, so the message counts as complete even when this
        // callback is told to fail.
        r.current().complete = true;
        return r.record("complete", "complete");
    }
};

/* Request line: methods */

TEST(HttpParserMethods, EveryMethodOfTheTableIsRecognised)
{
    // Relies on the method numbers running from 0 to HTTP_METHOD_COUNT - 1 without gaps. The
    // number is checked against parser.method below, so the order of the name table matters as
    // well as its contents.
    for (int m = 0; m < HTTP_METHOD_COUNT; m++) {
        const std::string name = http_method_str(static_cast<http_method>(m));
        recorder r;
        std::string request = name + " / RTSP/1.0\r\n\r\n";
        EXPECT_EQ(r.feed(request), request.size()) << name;
        EXPECT_EQ(r.error(), HPE_OK) << name << ": " << r.error_name();
        EXPECT_EQ(r.parser.method, m) << name;
        EXPECT_EQ(r.calls.back(), "complete") << name;
    }
    // The loop takes its names from http_method_str itself and so cannot notice a misspelt one.
    // These literals pin three spellings, including a name with a hyphen and one with an
    // underscore.
    EXPECT_STREQ(http_method_str(HTTP_M_SEARCH), "M-SEARCH");
    EXPECT_STREQ(http_method_str(HTTP_GET_PARAMETER), "GET_PARAMETER");
    EXPECT_STREQ(http_method_str(HTTP_FLUSH), "FLUSH");
}

struct parse_error_case {
    // A std::string rather than a C string, so that an input may contain a NUL byte.
    std::string input;
    http_errno error;
    size_t offset; // return value: the offset of the refused byte
};

// A refused byte is not counted as consumed, so the return value is its index. Each message prints
// the input, because every case fails on the same source line and could not be told apart
// otherwise.
void expect_error(const parse_error_case &c, int use_rtsp = 1)
{
    recorder r(PARSER_REQUEST, use_rtsp);
    EXPECT_EQ(r.feed(c.input), c.offset) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input << " gave " << r.error_name();
}

TEST(HttpParserMethods, MismatchesNameTheirError)
{
    // Offsets count from 0: in "SETUPX" the X has index 5. "GET_X" gets as far as 4 because the
    // underscore could still lead to GET_PARAMETER, while "GE " stops at the space, index 2. The
    // row with a NUL needs the s suffix, as a plain literal would be cut to "GET" when converted
    // to std::string.
    const parse_error_case cases[] = {
        {"SETUPX / RTSP/1.0\r\n", HPE_INVALID_METHOD, 5},
        {"PX / RTSP/1.0\r\n", HPE_UNKNOWN, 1},    // POST at 1 switches or fails without a code
        {"MX / RTSP/1.0\r\n", HPE_UNKNOWN, 1},    // MKCOL, any position
        {"MKCOX / RTSP/1.0\r\n", HPE_UNKNOWN, 4}, //
        {"CX / RTSP/1.0\r\n", HPE_UNKNOWN, 1},    // CONNECT, any position
        {"REX / RTSP/1.0\r\n", HPE_UNKNOWN, 2},   // REPORT at 2
        {"RX / RTSP/1.0\r\n", HPE_INVALID_METHOD, 1},
        {"POSX / RTSP/1.0\r\n", HPE_INVALID_METHOD, 3},
        {"GET_X / RTSP/1.0\r\n", HPE_INVALID_METHOD, 4},
        {"GE / RTSP/1.0\r\n", HPE_INVALID_METHOD, 2},
        {"get / RTSP/1.0\r\n", HPE_INVALID_METHOD, 0},
        {"XGET / RTSP/1.0\r\n", HPE_INVALID_METHOD, 0},
        {"1GET / RTSP/1.0\r\n", HPE_INVALID_METHOD, 0},
        {"GET\0 / RTSP/1.0\r\n"s, HPE_INVALID_METHOD, 3},
    };
    for (const auto &c : cases)
        expect_error(c);
}

TEST(HttpParserMethods, CrAndLfBeforeTheRequestLineAreSkipped)
{
    recorder r;
    std::string request = "\r\n\r\nOPTIONS * RTSP/1.0\r\n\r\n";
    EXPECT_EQ(r.feed(request), request.size());
    EXPECT_EQ(r.parser.method, HTTP_OPTIONS);
    // Four leading line-break bytes still give a single "begin". A response parser behaves
    // differently and begins a message at each of them, see EveryLeadingLineBreakBeginsAMessage.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"begin", "url:*", "headers", "complete"}));
}

/* Request line: URL forms */

struct url_case {
    // With 1 the host must be a numeric address, and IPv6 is taken with or without brackets. With
    // 0 names such as myhost are allowed, and an opening bracket is refused.
    int use_rtsp;
    std::string line; // followed by CR LF CR LF
    std::string url;  // expected URL when there is no error
    http_errno error;
    // Compared only in rows that expect an error. The accepted rows carry 0 as filler, since there
    // the whole request must be consumed.
    size_t offset;
};

TEST(HttpParserUrl, FormsWithAndWithoutRtspHostRule)
{
    const url_case cases[] = {
        {1, "OPTIONS * RTSP/1.0", "*", HPE_OK, 0},
        {1, "ANNOUNCE rtsp://2001:db8::1/1234 RTSP/1.0", "rtsp://2001:db8::1/1234", HPE_OK, 0},
        {0, "ANNOUNCE rtsp://2001:db8::1/1234 RTSP/1.0", "", HPE_INVALID_PORT, 21}, // at the 'd'
        {1, "ANNOUNCE rtsp://myhost/1 RTSP/1.0", "", HPE_INVALID_HOST, 16},         // at the 'm'
        {1, "OPTIONS rtsp://[::]/2047308783 RTSP/1.0", "rtsp://[::]/2047308783", HPE_OK, 0},
        {1, "SETUP rtsp://[fe80::1]:5000/1 RTSP/1.0", "rtsp://[fe80::1]:5000/1", HPE_OK, 0},
        {0, "ANNOUNCE rtsp://[::1]/1 RTSP/1.0", "", HPE_INVALID_HOST, 16}, // at the '['
        {0, "ANNOUNCE rtsp://myhost/1 RTSP/1.0", "rtsp://myhost/1", HPE_OK, 0},
        {1, "SETUP rtsp://192.168.1.10:5000/1 RTSP/1.0", "rtsp://192.168.1.10:5000/1", HPE_OK, 0},
        {0, "SETUP rtsp://192.168.1.10:5000/1 RTSP/1.0", "rtsp://192.168.1.10:5000/1", HPE_OK, 0},
        {0, "GET http://my-host_1.example:8080/a?b=c#frag HTTP/1.1",
         "http://my-host_1.example:8080/a?b=c#frag", HPE_OK, 0},
        {0, "GET http://h:80?q HTTP/1.1", "http://h:80?q", HPE_OK, 0},
        {1, "GET http://10.0.0.1?q HTTP/1.1", "http://10.0.0.1?q", HPE_OK, 0},
        {1, "GET http://10.0.0.1 HTTP/1.1", "http://10.0.0.1", HPE_OK, 0},
        {0, "GET http://h:80x HTTP/1.1", "", HPE_INVALID_PORT, 15},
        {1, "GET http://1\x01 HTTP/1.1", "", HPE_INVALID_HOST, 12},
        {1, "GET /a?b?c#d#e?f HTTP/1.1", "/a?b?c#d#e?f", HPE_OK, 0},
        {1, "GET /??x## HTTP/1.1", "/??x##", HPE_OK, 0},
        {1, "GET /caf\xc3\xa9 HTTP/1.1", "/caf\xc3\xa9", HPE_OK, 0},
        {1, "CONNECT 10.0.0.1:443 HTTP/1.1", "10.0.0.1:443", HPE_OK, 0},
        {0, "CONNECT proxy:443 HTTP/1.1", "proxy:443", HPE_OK, 0},
        {1, "GET 1x HTTP/1.1", "", HPE_INVALID_URL, 4},
        {1, "GET ?x HTTP/1.1", "", HPE_INVALID_URL, 4},
        {1, "GET ht1p://x HTTP/1.1", "", HPE_INVALID_URL, 6},
        {1, "GET /a\x01 HTTP/1.1", "", HPE_INVALID_PATH, 6},
        {1, "GET /a?\x7f HTTP/1.1", "", HPE_INVALID_QUERY_STRING, 7},
        {1, "GET /a?b\x01 HTTP/1.1", "", HPE_INVALID_QUERY_STRING, 8},
        {1, "GET /a#\x01 HTTP/1.1", "", HPE_INVALID_FRAGMENT, 7},
        {1, "GET /a#b\t HTTP/1.1", "", HPE_INVALID_FRAGMENT, 8},
        // TEARDOWN may name no URI, with two spaces before the RTSP version: only that form.
        {1, "TEARDOWN  RTSP/1.0", "", HPE_OK, 0},
        {1, "TEARDOWN  rtsp://10.0.0.1/1 RTSP/1.0", "rtsp://10.0.0.1/1", HPE_OK, 0},
        {1, "TEARDOWN  RTSP://10.0.0.1/1 RTSP/1.0", "RTSP://10.0.0.1/1", HPE_OK, 0},
        {1, "TEARDOWN  RTSPX://10.0.0.1/1 RTSP/1.0", "RTSPX://10.0.0.1/1", HPE_OK, 0},
        {1, "TEARDOWN  /1 RTSP/1.0", "/1", HPE_OK, 0},
        {0, "TEARDOWN  RTSP/1.0", "", HPE_INVALID_URL, 14},  // not in HTTP mode
        {1, "TEARDOWN RTSP/1.0", "", HPE_INVALID_URL, 13},   // one space: "RTSP/1.0" as the URL
        {1, "TEARDOWN   RTSP/1.0", "", HPE_INVALID_URL, 15}, // three spaces
        {1, "TEARDOWN  HTTP/1.1", "", HPE_INVALID_URL, 14},
        {1, "TEARDOWN  RTSP/0.9", "", HPE_INVALID_VERSION, 15},
        {1, "TEARDOWN  RTS RTSP/1.0", "", HPE_INVALID_URL, 13},
        {1, "TEARDOWN  RTSP\r\n", "", HPE_INVALID_URL, 14},
        {1, "TEARDOWN  \r\n", "", HPE_INVALID_URL, 10},
        {1, "TEARDOWN \tRTSP/1.0", "", HPE_INVALID_URL, 9},
        {1, "OPTIONS  RTSP/1.0", "", HPE_INVALID_URL, 13}, // other methods name their URI
        {1, "RECORD  RTSP/1.0", "", HPE_INVALID_URL, 12},
    };
    for (const auto &c : cases) {
        recorder r(PARSER_REQUEST, c.use_rtsp);
        std::string request = c.line + "\r\n\r\n";
        size_t consumed = r.feed(request);
        // ASSERT ends the test at the first row with the wrong code, because the checks below
        // depend on which outcome was reached.
        ASSERT_EQ(r.error(), c.error) << c.line << " (use_rtsp " << c.use_rtsp << ") gave " << r.error_name();
        if (c.error == HPE_OK) {
            EXPECT_EQ(consumed, request.size()) << c.line;
            ASSERT_FALSE(r.messages.empty());
            EXPECT_EQ(r.messages[0].url, c.url) << c.line;
            // Index 0 is "begin", so index 1 is the first URL call. For a TEARDOWN without a URI
            // this expects "url:", which means that a missing URL is still reported, with length
            // 0.
            EXPECT_EQ(r.calls[1], "url:" + c.url) << "the URL arrives whole in one call";
        } else {
            EXPECT_EQ(consumed, c.offset) << c.line;
        }
    }
}

/* Request line: versions */

TEST(HttpParserVersion, DigitsPrefixesAndLineEnds)
{
    // Each number may go up to 999. In "GET / RTSP/1000.0" the digits take indexes 11 to 14 and
    // the fourth is refused, so the offset is 14. A line that ends straight after the URL counts
    // as version 0.9, although a written "RTSP/0.9" is refused at its 0.
    const struct {
        std::string request;
        http_errno error;
        size_t offset;
        // Read only for rows with HPE_OK. The loop moves on to the next row before these checks
        // when an error is expected.
        int major, minor;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", HPE_OK, 0, 1, 1},
        {"GET / RTSP/1.0\r\n\r\n", HPE_OK, 0, 1, 0},
        {"GET / HXXX/1.1\r\n\r\n", HPE_OK, 0, 1, 1},
        {"GET /   RTSP/10.999\r\n\r\n", HPE_OK, 0, 10, 999},
        {"GET / RTSP/1.0\n\n", HPE_OK, 0, 1, 0},
        {"TEARDOWN  RTSP/1.0\r\n\r\n", HPE_OK, 0, 1, 0},
        {"TEARDOWN  RTSP/2.10\r\n\r\n", HPE_OK, 0, 2, 10},
        {"GET /\r\n\r\n", HPE_OK, 0, 0, 9},
        {"GET /\n\n", HPE_OK, 0, 0, 9},
        {"GET / XTTP/1.1\r\n\r\n", HPE_INVALID_CONSTANT, 6, 0, 0},
        {"GET / RTSP/0.9\r\n\r\n", HPE_INVALID_VERSION, 11, 0, 0},
        {"GET / RTSP/1000.0\r\n\r\n", HPE_INVALID_VERSION, 14, 0, 0},
        {"GET / RTSP/1.1000\r\n\r\n", HPE_INVALID_VERSION, 16, 0, 0},
        {"GET / RTSP/1.x\r\n\r\n", HPE_INVALID_VERSION, 13, 0, 0},
        {"GET / RTSP/1.\r\n\r\n", HPE_INVALID_VERSION, 13, 0, 0},
        {"GET / RTSP/1,0\r\n\r\n", HPE_INVALID_VERSION, 12, 0, 0},
        {"GET / RTSP/1.0 \r\n\r\n", HPE_INVALID_VERSION, 14, 0, 0},
        {"GET / RTSP/1.0\rX\r\n", HPE_LF_EXPECTED, 15, 0, 0},
    };
    for (const auto &c : cases) {
        recorder r;
        size_t consumed = r.feed(c.request);
        ASSERT_EQ(r.error(), c.error) << c.request << " gave " << r.error_name();
        if (c.error != HPE_OK) {
            EXPECT_EQ(consumed, c.offset) << c.request;
            continue;
        }
        EXPECT_EQ(consumed, c.request.size());
        EXPECT_EQ(r.parser.version_major, c.major) << c.request;
        EXPECT_EQ(r.parser.version_minor, c.minor) << c.request;
        EXPECT_EQ(r.calls.back(), "complete") << c.request;
    }
}

/* Header section */

TEST(HttpParserHeaders, SpecialHeadersSetFlagsAndContentLength)
{
    // Spaces inside a length are skipped, so "1 2" gives 1 * 10 + 2 = 12. A second Content-Length
    // replaces the first: 3 and then 45 gives 45, not 345. INT64_MAX is accepted, and the number
    // one above it is refused at its last digit: 16 bytes of name, colon and space plus 18 digits
    // make offset 34.
    const struct {
        std::string headers; // header lines, each ended by CR LF
        // Compared for equality, not as a mask, so a flag that is set without being listed fails
        // the row too.
        int flags;
        // -1 stands for a message that gave no length, which is different from an explicit length
        // of 0.
        int64_t content_length;
        http_errno error = HPE_OK;
        size_t offset = 0; // of the refused byte within `headers`
    } cases[] = {
        {"CSeq: 1\r\n", 0, -1},
        {"content-LENGTH: 12\r\n", 0, 12},
        {"Content-Length:  1 2 \r\n", 0, 12},
        {"Content-Length: 3\r\nContent-Length: 45\r\n", 0, 45},
        {"Content-Length: 9223372036854775807\r\n", 0, INT64_MAX},
        {"Content-Lengthy: x\r\n", 0, -1},
        {"Content-Length : 7\r\n", 0, 7},
        {"Content-Length: 1x\r\n", 0, 0, HPE_INVALID_CONTENT_LENGTH, 17},
        {"Content-Length: x\r\n", 0, 0, HPE_INVALID_CONTENT_LENGTH, 16},
        {"Content-Length: 9223372036854775808\r\n", 0, 0, HPE_INVALID_CONTENT_LENGTH, 34},
        {"Connection: close\r\n", F_CLOSE, -1},
        {"CONNECTION: Close  \r\n", F_CLOSE, -1},
        {"Connection: keep-alive\r\n", F_KEEP_ALIVE, -1},
        {"Proxy-Connection: keep-alive\r\n", F_KEEP_ALIVE, -1},
        {"Connection: closed\r\n", 0, -1},
        {"Connection: keep-alive, Upgrade\r\n", 0, -1},
        {"Connectionx: close\r\n", 0, -1},
        {"Conn: close\r\n", 0, -1},
        {"Transfer-Encoding: chunked\r\n", F_CHUNKED, -1},
        {"transfer-encoding: CHUNKED\r\n", F_CHUNKED, -1},
        {"Transfer-Encoding: gzip\r\n", 0, -1},
        {"Transfer-Encoding: chunk\r\n", 0, -1},
        {"Upgrade: anything\r\n", F_UPGRADE, -1},
        {"Bad@Name: x\r\n", 0, 0, HPE_INVALID_HEADER_TOKEN, 3},
        {"Bad\x80: x\r\n", 0, 0, HPE_INVALID_HEADER_TOKEN, 3},
        {"(x: y\r\n", 0, 0, HPE_INVALID_HEADER_TOKEN, 0},
    };
    // Kept apart from the header lines so that its size can be added to the offsets in the table,
    // which count from the first header byte.
    const std::string line = "OPTIONS * RTSP/1.0\r\n";
    for (const auto &c : cases) {
        recorder r;
        std::string request = line + c.headers + "\r\n";
        size_t consumed = r.feed(request);
        ASSERT_EQ(r.error(), c.error) << c.headers << " gave " << r.error_name();
        if (c.error != HPE_OK) {
            EXPECT_EQ(consumed, line.size() + c.offset) << c.headers;
            continue;
        }
        EXPECT_EQ(r.parser.flags, c.flags) << c.headers;
        EXPECT_EQ(r.parser.content_length, c.content_length) << c.headers;
        // The request ends at the blank line. With a positive length or a chunked body the parser
        // is still waiting for data, so the last call is "headers"; with a length of 0 or none the
        // message is already complete.
        bool body_follows = c.content_length > 0 || (c.flags & F_CHUNKED);
        EXPECT_EQ(r.calls.back(), body_follows ? "headers" : "complete") << c.headers;
    }
}

TEST(HttpParserHeaders, NamesAndValuesArriveAsReceived)
{
    // Blanks before a value are dropped and blanks after it are kept. A folded line arrives as
    // another value call without the line break and its indent. "X-Empty:" still gets a value call
    // of length 0, but a name with no colon gets none unless a folded line follows it.
    const struct {
        std::string headers;
        std::vector<std::string> calls; // between the URL and the end of the header section
    } cases[] = {
        {"CSeq: 1\r\n", {"field:CSeq", "value:1"}},
        {"X-Empty:\r\n", {"field:X-Empty", "value:"}},
        {"X-Empty: \t \n", {"field:X-Empty", "value:"}},
        {"X-A: one\r\n two\r\n", {"field:X-A", "value:one", "value:two"}},
        {"X-A: one\n\t \ttwo\n", {"field:X-A", "value:one", "value:two"}},
        {"X-Name\r\nNext: 1\r\n", {"field:X-Name", "field:Next", "value:1"}},
        {"X-Name\nNext: 1\n", {"field:X-Name", "field:Next", "value:1"}},
        {"X-Name\r\n more\r\n", {"field:X-Name", "value:more"}},
        {"Mixed-Case: Value With  Spaces \r\n", {"field:Mixed-Case", "value:Value With  Spaces "}},
        {"X: a:b\x80\x01\r\n", {"field:X", "value:a:b\x80\x01"}},
    };
    for (const auto &c : cases) {
        recorder r;
        std::string request = "OPTIONS * RTSP/1.0\r\n" + c.headers + "\r\n";
        EXPECT_EQ(r.feed(request), request.size()) << c.headers;
        // The full list is built and compared, so an extra, missing or misplaced call fails the
        // row, not just wrong text.
        std::vector<std::string> expected = {"begin", "url:*"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        expected.insert(expected.end(), {"headers", "complete"});
        EXPECT_EQ(r.calls, expected) << c.headers;
    }
}

// Each reopened slice is closed at the end of its piece; the byte that ends an item, alone in its
// piece, closes the item with a call of length 0.
TEST(HttpParserHeaders, ByteByBytePiecesEndEachItemWithAnEmptyCall)
{
    recorder r;
    // The s suffix matters here: a loop over a plain literal would also visit its terminating NUL
    // and feed one byte too many.
    for (char c : "OPTIONS * RTSP/1.0\r\nCSeq: 12\r\n\r\n"s)
        ASSERT_EQ(r.feed(std::string_view(&c, 1)), 1u);
    // The space after the URL gives "url:", the colon gives "field:" and the CR after 12 gives
    // "value:". The space before the value belongs to no item and causes no call.
    EXPECT_EQ(r.calls,
              (std::vector<std::string>{"begin", "url:*", "url:", "field:C", "field:S", "field:e", "field:q",
                                        "field:", "value:1", "value:2", "value:", "headers", "complete"}));
}

/* Header limit */

// A request of `total` bytes up to and including the LF that ends its header section.
std::string request_of_size(size_t total)
{
    const std::string head = "GET / RTSP/1.0\r\nX-Pad: ";
    // The 4 is for the two CR LF pairs at the end. The head has 23 bytes, so a total of 81920
    // needs 81893 bytes of padding. The total must be at least 27, as the unsigned subtraction
    // would wrap around below that.
    return head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
}

TEST(HttpParserLimit, HeaderSectionOf81920BytesIsTheLargestAccepted)
{
    recorder ok;
    std::string largest = request_of_size(HTTP_PARSER_MAX_HEADER_BYTES);
    EXPECT_EQ(ok.feed(largest), largest.size());
    EXPECT_EQ(ok.error(), HPE_OK);
    EXPECT_EQ(ok.calls.back(), "complete");

    std::string too_large = request_of_size(HTTP_PARSER_MAX_HEADER_BYTES + 1);
    recorder one_piece;
    // This request is one byte over the limit, and that byte is its final LF. All the bytes before
    // it are consumed, so the return value equals the limit.
    EXPECT_EQ(one_piece.feed(too_large), size_t(HTTP_PARSER_MAX_HEADER_BYTES));
    EXPECT_EQ(one_piece.error(), HPE_HEADER_OVERFLOW);
    EXPECT_NE(one_piece.calls.back(), "complete");

    // The count has to carry over from one call to the next. The first piece uses 81000 bytes of
    // it, so the second is refused after 81920 - 81000 = 920 bytes.
    recorder two_pieces;
    EXPECT_EQ(two_pieces.feed(std::string_view(too_large).substr(0, 81000)), 81000u);
    EXPECT_EQ(two_pieces.feed(std::string_view(too_large).substr(81000)),
              size_t(HTTP_PARSER_MAX_HEADER_BYTES - 81000));
    EXPECT_EQ(two_pieces.error(), HPE_HEADER_OVERFLOW);
}

TEST(HttpParserLimit, LeadingLineBreaksAndChunkSizeLinesCount)
{
    recorder leading;
    // The request alone is one byte under the limit. The two leading bytes bring it to one byte
    // over, so it fails only if skipped line breaks are counted.
    std::string request = "\r\n" + request_of_size(HTTP_PARSER_MAX_HEADER_BYTES - 1);
    EXPECT_EQ(leading.feed(request), size_t(HTTP_PARSER_MAX_HEADER_BYTES));
    EXPECT_EQ(leading.error(), HPE_HEADER_OVERFLOW);

    // The limit starts afresh for every chunk-size line.
    recorder chunked;
    std::string head = "POST / RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string extension(HTTP_PARSER_MAX_HEADER_BYTES, 'e');
    // The limit is measured from the '1' of the size line. If the header section still counted,
    // the refusal would come head.size() bytes earlier.
    EXPECT_EQ(chunked.feed(head + "1;" + extension), head.size() + HTTP_PARSER_MAX_HEADER_BYTES);
    EXPECT_EQ(chunked.error(), HPE_HEADER_OVERFLOW);
}

/* Bodies and the end of a message */

TEST(HttpParserBody, ContentLengthBodyComesInOneCallPerPiece)
{
    recorder r;
    std::string head = "SET_PARAMETER / RTSP/1.0\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(r.feed(head + "ab"), head.size() + 2);
    // Three bytes complete the length of 5 and the other three open the next request. One call can
    // therefore finish a message and start another.
    EXPECT_EQ(r.feed("cdeGET"), 6u);
    EXPECT_EQ(r.error(), HPE_OK);
    // The body is reported once for each piece, without the closing call of length 0 that names
    // and values get. The last "begin" comes from the G of the unfinished request.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"begin", "url:/", "field:Content-Length", "value:5",
                                                 "headers", "body:ab", "body:cde", "complete", "begin"}));
}

TEST(HttpParserBody, MessagesWithoutBodyEndAtTheBlankLine)
{
    recorder r;
    std::string two = "GET / RTSP/1.0\r\nContent-Length: 0\r\n\r\nRECORD / RTSP/1.0\r\nCSeq: 4\r\n\r\n";
    EXPECT_EQ(r.feed(two), two.size());
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_TRUE(r.messages[0].complete);
    EXPECT_TRUE(r.messages[1].complete);
    EXPECT_EQ(r.parser.method, HTTP_RECORD);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "complete"), 2);
    // rfind with position 0 looks for a match at the very start only, so it works as a prefix
    // test: 0 means that the call is a body call.
    for (const auto &call : r.calls)
        EXPECT_NE(call.rfind("body:", 0), 0u) << call;
}

TEST(HttpParserBody, ChunkedBodies)
{
    // Sizes are hexadecimal, so "A" announces ten bytes. Text after a semicolon and a space after
    // the size leave no trace in the calls. Trailer fields come between the last body call and
    // "complete", with no second "headers" call.
    const struct {
        std::string chunks; // after the header section
        std::vector<std::string> calls;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", {"body:hello", "complete"}},
        {"5;x=y\r\nhello\r\n0\r\n\r\n", {"body:hello", "complete"}},
        {"5 \r\nhello\r\n0\r\n\r\n", {"body:hello", "complete"}},
        {"A\r\n0123456789\r\n1\r\n!\r\n0\r\n\r\n", {"body:0123456789", "body:!", "complete"}},
        {"5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", {"body:hello", "field:X-Trailer", "value:t", "complete"}},
    };
    // Has both a chunked encoding and a length of 3, to check that the encoding wins. Taken by
    // length, the body would be the first three bytes, "5\r\n".
    const std::string head = "POST /x RTSP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n";
    for (const auto &c : cases) {
        recorder r;
        std::string request = head + c.chunks;
        EXPECT_EQ(r.feed(request), request.size()) << c.chunks;
        EXPECT_EQ(r.error(), HPE_OK) << c.chunks;
        // Skips the seven calls that this head produces: begin, the URL, two names, two values and
        // headers. The number has to change with the header lines in head.
        std::vector<std::string> tail(r.calls.begin() + 7, r.calls.end()); // after "headers"
        EXPECT_EQ(tail, c.calls) << c.chunks;
    }
}

TEST(HttpParserBody, BadChunkSizesAreRefused)
{
    const std::string head = "POST /x RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first 15 digits of 8000000000000000 give 2^59, which still fits. The sixteenth
    // multiplies that by 16 to 2^63, one more than INT64_MAX, so that digit is the refused byte. A
    // bare LF after the size is refused as well, though header lines accept one.
    const struct {
        std::string chunks;
        size_t offset;
    } cases[] = {
        {"g\r\n", 0},     {"5g\r\n", 1}, {"\x80\r\n", 0},
        {"5\x80\r\n", 1}, {"5\n", 1},    {"8000000000000000\r\n", 15}, // past the largest signed 64-bit size
    };
    for (const auto &c : cases) {
        recorder r;
        EXPECT_EQ(r.feed(head + c.chunks), head.size() + c.offset) << c.chunks;
        EXPECT_EQ(r.error(), HPE_INVALID_CHUNK_SIZE) << c.chunks;
    }
    recorder largest;
    largest.feed(head + "7fffffffffffffff\r\n");
    EXPECT_EQ(largest.error(), HPE_OK);
    // The size of the current chunk is kept in content_length, so the largest size that is
    // accepted can be read back from there.
    EXPECT_EQ(largest.parser.content_length, INT64_MAX);
}

TEST(HttpParserBody, UpgradeAndConnectStopAfterTheHeaderSection)
{
    for (const std::string &head : {"GET /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"s,
                                    "CONNECT 10.0.0.1:443 HTTP/1.1\r\nContent-Length: 4\r\n\r\n"s}) {
        recorder r;
        // Parsing stops right after the blank line without an error, so the caller can tell from
        // the return value where the bytes of the other protocol start. The CONNECT row also has a
        // Content-Length, and those four bytes are not taken as a body either.
        EXPECT_EQ(r.feed(head + "rest of stream"), head.size()) << head;
        EXPECT_EQ(r.error(), HPE_OK);
        EXPECT_EQ(r.parser.upgrade, 1u);
        EXPECT_EQ(r.calls.back(), "complete");
    }
}

TEST(HttpParserBody, HeadersCompleteMaySkipTheBody)
{
    recorder r;
    r.headers_complete_result = 1;
    std::string request = "SET_PARAMETER / RTSP/1.0\r\nContent-Length: 5\r\n\r\n";
    // The 18 bytes are the second request, which follows the blank line directly. If the body were
    // not skipped, its first five bytes, "GET /", would be taken as the body of the first message.
    EXPECT_EQ(r.feed(request + "GET / RTSP/1.0\r\n\r\n"), request.size() + 18);
    EXPECT_EQ(r.error(), HPE_OK);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].body, "");
    EXPECT_TRUE(r.messages[1].complete);
}

/* End of input */

TEST(HttpParserEndOfInput, AcceptedBetweenMessagesRefusedInside)
{
    recorder between;
    between.feed("OPTIONS * RTSP/1.0\r\n\r\n");
    // An empty piece means end of input, not "no data yet". It is fine after a complete message,
    // and also on a parser that has seen nothing.
    EXPECT_EQ(between.feed(""), 0u);
    EXPECT_EQ(between.error(), HPE_OK);

    recorder fresh;
    EXPECT_EQ(fresh.feed(""), 0u);
    EXPECT_EQ(fresh.error(), HPE_OK);

    recorder inside;
    inside.feed("OPTIONS * RTSP/1.0\r\nCSeq: 1");
    // Returns 1 although no bytes were given. A count of 0 would look like success here, so the
    // differing number marks the error.
    EXPECT_EQ(inside.feed(""), 1u);
    EXPECT_EQ(inside.error(), HPE_INVALID_EOF_STATE);
    EXPECT_EQ(inside.error_name(), "HPE_INVALID_EOF_STATE");
}

/* Keep-alive rule */

TEST(HttpParserKeepAlive, VersionAndConnectionHeaderDecide)
{
    // HTTP/1.1 keeps the connection unless it is told to close, while RTSP/1.0 needs an explicit
    // keep-alive. A request line without a version counts as 0.9 and does not keep it.
    const struct {
        std::string request;
        int keep_alive;
    } cases[] = {
        {"OPTIONS * RTSP/1.0\r\n\r\n", 0},
        {"OPTIONS * RTSP/1.0\r\nConnection: keep-alive\r\n\r\n", 1},
        {"GET / HTTP/1.1\r\n\r\n", 1},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"GET / HTTP/2.0\r\n\r\n", 0},
        {"GET /\r\n\r\n", 0},
    };
    for (const auto &c : cases) {
        recorder r;
        // The whole request goes in first, because the answer depends on the version and the
        // Connection header, which are known only once the header section has been read.
        r.feed(c.request);
        ASSERT_EQ(r.error(), HPE_OK);
        EXPECT_EQ(http_should_keep_alive(&r.parser), c.keep_alive) << c.request;
    }
}

/* Failure exits */

TEST(HttpParserFailure, FailingCallbacksStopAtTheByteBeingProcessed)
{
    const std::string request = "SET_PARAMETER /p RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 2\r\n\r\nab";
    // The offsets are indexes into the request above. The method takes bytes 0 to 12 and "/p"
    // takes 14 and 15, so the URL is closed, and its callback fails, at the space with index 16.
    // The header section ends three bytes from the end, before the two body bytes.
    const struct {
        std::string callback;
        http_errno error;
        size_t offset;
    } cases[] = {
        {"begin", HPE_CB_message_begin, 0},
        {"url", HPE_CB_url, 16},                                   // the space after /p
        {"field", HPE_CB_header_field, 31},                        // the colon after CSeq
        {"value", HPE_CB_header_value, 34},                        // the CR after 1
        {"headers", HPE_CB_headers_complete, request.size() - 3},  // the LF of the blank line
        {"complete", HPE_CB_message_complete, request.size() - 1}, // the last body byte
        {"body", HPE_OK, request.size()},                          // its result is ignored
    };
    for (const auto &c : cases) {
        recorder r;
        r.failing = c.callback;
        EXPECT_EQ(r.feed(request), c.offset) << c.callback;
        EXPECT_EQ(r.error(), c.error) << c.callback << " gave " << r.error_name();
        if (c.error == HPE_OK) continue;
        // A failed parser takes nothing more and calls nothing.
        size_t calls = r.calls.size();
        // The error stays in force: a new, valid request is refused with 0 consumed bytes, and so
        // is the end of input. A caller that sees 0 has to look at the error code to tell this
        // from an accepted end of input.
        EXPECT_EQ(r.feed("GET / RTSP/1.0\r\n\r\n"), 0u);
        EXPECT_EQ(r.feed(""), 0u);
        EXPECT_EQ(r.calls.size(), calls);
    }
}

// A TEARDOWN without URI hands over its empty URL, and a URL that began like the version its
// first bytes, in calls that fail like any other URL call.
TEST(HttpParserFailure, TeardownUrlCallsFailAtTheirByte)
{
    recorder empty;
    empty.failing = "url";
    EXPECT_EQ(empty.feed("TEARDOWN  RTSP/1.0\r\n\r\n"), 14u); // the '/' that ends "RTSP"
    EXPECT_EQ(empty.error(), HPE_CB_url);

    recorder split;
    split.failing = "url";
    EXPECT_EQ(split.feed("TEARDOWN  RT"), 12u);
    // After "RT" the parser cannot yet tell a version from a URL, so the first piece ends without
    // a URL call. The X settles it, and "RTS" is then reported as a whole although its bytes came
    // in two pieces.
    EXPECT_EQ(split.feed("SX://1/ RTSP/1.0\r\n\r\n"), 1u); // the 'X', "RTS" in one call
    EXPECT_EQ(split.error(), HPE_CB_url);
    EXPECT_EQ(split.calls, (std::vector<std::string>{"begin", "url:RTS"}));
}

TEST(HttpParserFailure, SliceClosedAtTheEndOfThePieceFailsWithThePieceLength)
{
    recorder r;
    r.failing = "field";
    // The piece has 20 bytes of request line and 3 of the name. The callback fails while the open
    // name is closed at the end of the piece, so no single byte is refused and the full length
    // comes back. The count alone looks like success; the error code has to be checked.
    EXPECT_EQ(r.feed("OPTIONS * RTSP/1.0\r\nCSe"), 23u);
    EXPECT_EQ(r.error(), HPE_CB_header_field);
}

TEST(HttpParserErrors, TableGivesNamesAndDescriptions)
{
    const struct {
        http_errno err;
        const char *name;
        const char *description;
    } cases[] = {
        {HPE_OK, "HPE_OK", "success"},
        {HPE_CB_message_begin, "HPE_CB_message_begin", "the on_message_begin callback failed"},
        {HPE_HEADER_OVERFLOW, "HPE_HEADER_OVERFLOW", "too many header bytes seen; overflow detected"},
        {HPE_INVALID_METHOD, "HPE_INVALID_METHOD", "invalid HTTP method"},
        {HPE_LF_EXPECTED, "HPE_LF_EXPECTED", "LF character expected"},
        {HPE_UNKNOWN, "HPE_UNKNOWN", "an unknown error occurred"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(http_errno_name(c.err), c.name);
        EXPECT_STREQ(http_errno_description(c.err), c.description);
    }
    // Pins the number of the last code. The death test below uses 31 as the first number past the
    // table, so both have to change when an error code is added.
    EXPECT_EQ(HPE_UNKNOWN, 30);
}

TEST(HttpParserErrorsDeathTest, NumberPastTheTableIsAContractViolation)
{
    // EXPECT_DEATH runs the call in a child process and matches its error output, so the abort
    // does not end the test program. The pattern accepts any line number but expects the text of
    // the assertion, which breaks if that expression is reworded.
    EXPECT_DEATH(http_errno_name(static_cast<http_errno>(31)),
                 "http_parser:[0-9]+: assertion failed: err < "
                 "\\(sizeof\\(http_strerror_tab\\)/sizeof\\(http_strerror_tab\\[0\\]\\)\\)");
    EXPECT_DEATH(http_errno_description(static_cast<http_errno>(31)), "assertion failed: err <");
}

/* Response and either mode */

TEST(HttpParserResponse, StatusLineHeadersAndBodies)
{
    recorder r(PARSER_RESPONSE);
    // The length of 2 ends the first body, so the second status line can follow "hi" directly.
    // That second line has no reason phrase and is accepted without one.
    std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 401\r\n\r\n";
    EXPECT_EQ(r.feed(response), response.size());
    EXPECT_EQ(r.error(), HPE_OK);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].body, "hi");
    EXPECT_TRUE(r.messages[1].complete); // HTTP/1.1 keeps alive: no body to the end of input
    EXPECT_EQ(r.parser.status_code, 401);

    // Not keep-alive, no length: the body runs to the end of input.
    recorder to_eof(PARSER_RESPONSE);
    to_eof.feed("HTTP/0.9 200 Fine\nX: y\n\nall of");
    to_eof.feed(" it");
    EXPECT_EQ(to_eof.messages.back().body, "all of it");
    // All the text has arrived, but nothing in the message marks its end. Only the empty piece
    // below completes it, and it counts as a normal end with 0 returned, unlike one in the middle
    // of a header section.
    EXPECT_FALSE(to_eof.messages.back().complete);
    EXPECT_EQ(to_eof.feed(""), 0u);
    EXPECT_TRUE(to_eof.messages.back().complete);
    EXPECT_EQ(to_eof.error(), HPE_OK);
}

TEST(HttpParserResponse, EveryLeadingLineBreakBeginsAMessage)
{
    recorder r(PARSER_RESPONSE);
    r.feed("\r\nHTTP/1.1 200 OK\r\n\r\n");
    // The CR, the LF and the H each begin a message, which makes three. The recorder therefore
    // holds two empty messages before the real one.
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "begin"), 3);
}

TEST(HttpParserResponse, BadStatusLines)
{
    // Offsets count from the start of the status line. The status digits start at index 9, so in
    // "1000" the fourth digit, at index 12, is one too many.
    const struct {
        std::string response;
        http_errno error;
        size_t offset;
    } cases[] = {
        {"XTTP/1.1 200 OK\r\n", HPE_INVALID_CONSTANT, 0}, {"HTTP/x.1 200 OK\r\n", HPE_INVALID_VERSION, 5},
        {"HTTP/1.1x200 OK\r\n", HPE_INVALID_VERSION, 8},  {"HTTP/1.1 x00 OK\r\n", HPE_INVALID_STATUS, 9},
        {"HTTP/1.1 20x OK\r\n", HPE_INVALID_STATUS, 11},  {"HTTP/1.1 1000 OK\r\n", HPE_INVALID_STATUS, 12},
    };
    for (const auto &c : cases) {
        recorder r(PARSER_RESPONSE);
        EXPECT_EQ(r.feed(c.response), c.offset) << c.response;
        EXPECT_EQ(r.error(), c.error) << c.response << " gave " << r.error_name();
    }
}

TEST(HttpParserEither, FirstBytesChooseRequestOrResponse)
{
    // H alone leaves both kinds open, since HTTP and HEAD share it, so the next byte decides. "HX"
    // fits neither and the type stays PARSER_EITHER. "xGET" is already treated as a request when
    // its method is refused.
    const struct {
        std::string message;
        http_parser_type type;
        http_errno error;
        // 0 is also the number of the first method in the table, so in the response and error rows
        // it does not mean that a method was recognised.
        int method;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", PARSER_RESPONSE, HPE_OK, 0},
        {"HEAD / HTTP/1.1\r\n\r\n", PARSER_REQUEST, HPE_OK, HTTP_HEAD},
        {"\r\nTEARDOWN / RTSP/1.0\r\n\r\n", PARSER_REQUEST, HPE_OK, HTTP_TEARDOWN},
        {"HX", PARSER_EITHER, HPE_INVALID_CONSTANT, 0},
        {"xGET / HTTP/1.1\r\n\r\n", PARSER_REQUEST, HPE_INVALID_METHOD, 0},
    };
    for (const auto &c : cases) {
        recorder r(PARSER_EITHER);
        r.feed(c.message);
        EXPECT_EQ(r.error(), c.error) << c.message << " gave " << r.error_name();
        EXPECT_EQ(r.parser.type, c.type) << c.message;
        EXPECT_EQ(r.parser.method, c.method) << c.message;
        if (c.error == HPE_OK) {
            EXPECT_EQ(r.calls.back(), "complete") << c.message;
        }
    }
}

/* Splitting */

// Every message of the set gives the same URL, names, values and body whether it arrives in one
// piece, byte by byte, or in two pieces split at any point.
TEST(HttpParserSplit, EverySplitGivesTheSameMessages)
{
    // The set covers lengths, chunks, trailers, folded and bare headers, two messages in a row and
    // both TEARDOWN forms. The stated lengths have to match the bodies: "min" with four NULs and a
    // final 1 is 8 bytes, and it needs the s suffix to keep them.
    const std::string requests[] = {
        "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nApple-Challenge: 6FlxpT3dnEP/iHYFwYqG8w\r\nUser-Agent: "
        "iTunes/12.0\r\n\r\n",
        "ANNOUNCE rtsp://192.168.1.10/3413821438 RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
        "Content-Length: 57\r\n\r\nv=0\r\no=iTunes 3413821438 0 IN IP4 192.168.1.2\r\ns=iTunes\r\n",
        "SETUP rtsp://fe80::1/3413821438 RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;interleaved=0-1;"
        "mode=record;control_port=6001;timing_port=6002\r\n\r\n",
        "SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0\r\nContent-Type: application/x-dmap-tagged\r\n"
        "Content-Length: 8\r\n\r\nmin\x00\x00\x00\x00\x01"s,
        "POST /fp-setup RTSP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab\r\n\r\n3;ext\r\nxyz\r\n0\r\n"
        "X-Trailer: done\r\n\r\n",
        "\r\nGET /a?b#c HTTP/1.1\nX-Folded: one\n  two\n\tthree\nX-Bare\nNext: 2\n\n",
        "RECORD rtsp://10.0.0.1/1 RTSP/1.0\r\nCSeq: 5\r\n\r\nFLUSH rtsp://10.0.0.1/1 RTSP/1.0\r\n"
        "RTP-Info: seq=1;rtptime=2\r\n\r\n",
        "TEARDOWN  RTSP/1.0\r\nCSeq: 9\r\n\r\nTEARDOWN  RTSP://10.0.0.1/1 RTSP/1.0\r\nCSeq: 10\r\n\r\n",
    };
    for (const std::string &request : requests) {
        // The one-piece run is the reference for all the others, so it must succeed and complete
        // its last message first. Otherwise the splits would only be compared with a failure.
        recorder whole;
        ASSERT_EQ(whole.feed(request), request.size()) << request;
        ASSERT_EQ(whole.error(), HPE_OK) << request << " gave " << whole.error_name();
        ASSERT_FALSE(whole.messages.empty());
        ASSERT_TRUE(whole.messages.back().complete) << request;

        recorder bytes;
        // Each piece points at the loop variable, whose byte changes with the next round. A parser
        // that kept a pointer into an earlier piece would read the wrong bytes and fail the
        // comparison below.
        for (char c : request)
            ASSERT_EQ(bytes.feed(std::string_view(&c, 1)), 1u);
        // Compares the joined messages and not the recorded calls, because the number and length
        // of the calls depend on how the input was cut.
        EXPECT_EQ(bytes.messages, whole.messages) << "byte by byte: " << request;

        // Runs from 1 to size - 1, so neither piece is empty. An empty piece would be taken as the
        // end of input and not as a split.
        for (size_t at = 1; at < request.size(); at++) {
            recorder split;
            ASSERT_EQ(split.feed(std::string_view(request).substr(0, at)), at);
            ASSERT_EQ(split.feed(std::string_view(request).substr(at)), request.size() - at);
            ASSERT_EQ(split.messages, whole.messages) << "split at " << at << ": " << request;
        }
    }
}

} // namespace
