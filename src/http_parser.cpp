// SPDX-License-Identifier: MIT
#include "http_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace
{

// Parses HTTP and RTSP messages piece by piece: http_parser_execute runs a state machine over the
// bytes and hands URL, header and body slices of the caller's own buffer to the callbacks. What
// has to outlive a piece (state, header match, index, byte count, remaining length) is kept in
// http_parser_t, so a message may arrive in several pieces. http_parser_init comes first, then one
// http_parser_execute call per piece, with length 0 for the end of the stream. The tables before
// the functions drive method, URL and header recognition. Once error_code is set, further input is
// refused until the parser is initialised again.
constexpr unsigned char cr = '\r';
constexpr unsigned char lf = '\n';

// Parser states. Every state up to PS_HEADERS_END counts its bytes against HTTP_PARSER_MAX_HEADER_BYTES.
enum parser_state : unsigned char {
    // The order of the states is used in the code: state++ walks the prefix, slash and TEARDOWN
    // runs, PS_URL_SCHEME to PS_URL_FRAGMENT is tested as a range, and url_rules is indexed by the
    // distance from PS_URL_PATH. A state put inside one of these runs changes where the step or
    // the lookup lands.
    PS_DEAD = 1,
    PS_EITHER_START,
    PS_EITHER_AFTER_H,
    PS_RES_START,
    PS_RES_PREFIX_1,
    PS_RES_PREFIX_2,
    PS_RES_PREFIX_3,
    PS_RES_PREFIX_4,
    PS_RES_MAJOR_FIRST,
    PS_RES_MAJOR,
    PS_RES_MINOR_FIRST,
    PS_RES_MINOR,
    PS_RES_STATUS_FIRST,
    PS_RES_STATUS,
    PS_RES_REASON,
    PS_RES_LINE_LF,
    PS_REQ_START,
    PS_REQ_METHOD,
    PS_REQ_BEFORE_URL,
    PS_REQ_TEARDOWN_SPACE,
    PS_REQ_TEARDOWN_NO_URL,
    PS_REQ_TEARDOWN_VERSION,
    PS_URL_SCHEME,
    PS_URL_SLASH_1,
    PS_URL_SLASH_2,
    PS_URL_HOST,
    PS_URL_PORT,
    PS_URL_PATH,
    PS_URL_QUERY_START,
    PS_URL_QUERY,
    PS_URL_FRAGMENT_START,
    PS_URL_FRAGMENT,
    PS_REQ_VERSION_START,
    PS_REQ_PREFIX_1,
    PS_REQ_PREFIX_2,
    PS_REQ_PREFIX_3,
    PS_REQ_PREFIX_4,
    PS_REQ_MAJOR_FIRST,
    PS_REQ_MAJOR,
    PS_REQ_MINOR_FIRST,
    PS_REQ_MINOR,
    PS_REQ_LINE_LF,
    PS_FIELD_START,
    PS_FIELD,
    PS_VALUE_START,
    PS_VALUE,
    PS_VALUE_FOLD,
    PS_VALUE_LF,
    PS_CHUNK_SIZE_START,
    PS_CHUNK_SIZE,
    PS_CHUNK_PARAMS,
    PS_CHUNK_SIZE_LF,
    // The last state whose bytes are counted. The states after it carry body data, whose size the
    // header limit must not cut short.
    PS_HEADERS_END,
    PS_CHUNK_DATA,
    PS_CHUNK_DATA_CR,
    PS_CHUNK_DATA_LF,
    PS_BODY_LENGTH,
    PS_BODY_TO_EOF,
};
// Pins the border between counted and uncounted states, so that adding or removing a state stops
// the build until its side of the border has been decided.
static_assert(PS_HEADERS_END == 53 && PS_BODY_TO_EOF == 58);

// Where the recognition of a header name or value that steers the parser stands.
enum header_state : unsigned char {
    // HS_C to HS_CON read the letters that "connection" and "content-length" share. HS_CONNECTION
    // to HS_UPGRADE mean that a whole name was recognised and its value matters; the last three
    // mean the same for a value. The MATCH states must stand in the order of header_words and
    // value_words, which are indexed by the distance from the first MATCH state of each group.
    HS_GENERAL = 0,
    HS_C,
    HS_CO,
    HS_CON,
    HS_MATCH_CONNECTION,
    HS_MATCH_PROXY_CONNECTION,
    HS_MATCH_CONTENT_LENGTH,
    HS_MATCH_TRANSFER_ENCODING,
    HS_MATCH_UPGRADE,
    HS_CONNECTION,
    HS_CONTENT_LENGTH,
    HS_TRANSFER_ENCODING,
    HS_UPGRADE,
    HS_MATCH_CHUNKED,
    HS_MATCH_KEEP_ALIVE,
    HS_MATCH_CLOSE,
    HS_CHUNKED,
    HS_KEEP_ALIVE,
    HS_CLOSE,
};

constexpr const char *method_strings[] = {
#define HTTP_METHOD_TEXT(num, name, text) text,
    HTTP_METHOD_MAP(HTTP_METHOD_TEXT)
#undef HTTP_METHOD_TEXT
};
static_assert(sizeof(method_strings) / sizeof(method_strings[0]) == HTTP_METHOD_COUNT);
// Each method's number is its place in the table, so method_strings can be indexed by it.
constexpr bool methods_numbered_in_order()
{
    constexpr int numbers[] = {
#define HTTP_METHOD_NUMBER(num, name, text) num,
        HTTP_METHOD_MAP(HTTP_METHOD_NUMBER)
#undef HTTP_METHOD_NUMBER
    };
    // Runs at build time: numbers such as 0, 1, 3 fail at i = 2, instead of giving wrong method
    // texts at run time.
    for (int i = 0; i < HTTP_METHOD_COUNT; i++) {
        if (numbers[i] != i) return false;
    }
    return true;
}
static_assert(methods_numbered_in_order());

struct errno_entry {
    const char *name;
    const char *description;
};

constexpr errno_entry http_strerror_tab[] = {
#define HTTP_ERRNO_ENTRY(name, description) {"HPE_" #name, description},
    HTTP_ERRNO_MAP(HTTP_ERRNO_ENTRY)
#undef HTTP_ERRNO_ENTRY
};
// An entry added to HTTP_ERRNO_MAP needs this count raised too. The error number is the index into
// the table, so the map's order must stay that of the enum.
static_assert(sizeof(http_strerror_tab) / sizeof(http_strerror_tab[0]) == 31);

using byte_table = std::array<signed char, 256>;

// Header-name bytes, each mapped to itself with upper-case letters folded; 0 for the others.
constexpr byte_table tokens = [] {
    // The space is among the allowed bytes, so a name may be followed by spaces before its colon.
    // ':' is not, and that is how PS_FIELD finds the end of a name. Allowed bytes lie below 0x80
    // and so fit a signed char.
    byte_table t{};
    const char allowed[] =
        " !\"#$%&'*+-./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|}~";
    for (const char *c = allowed; *c; c++) {
        char folded = (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
        t[static_cast<unsigned char>(*c)] = static_cast<signed char>(folded);
    }
    return t;
}();

// 1 for the URL bytes below 0x80: 0x21 to 0x7E except '#' and '?'.
constexpr byte_table normal_url_char = [] {
    byte_table t{};
    // '#' and '?' get 0 so that they reach their own columns in url_rules rather than pass as
    // plain URL bytes. is_url_char adds the bytes from 0x80 up.
    for (int c = 0x21; c <= 0x7E; c++)
        t[c] = (c == '#' || c == '?') ? 0 : 1;
    return t;
}();

// Hexadecimal digit values; -1 for the other bytes.
constexpr byte_table unhex = [] {
    byte_table t{};
    // 0 is a valid digit value, so refusal needs a negative mark.
    t.fill(-1);
    for (int c = '0'; c <= '9'; c++)
        t[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; c++)
        t[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; c++)
        t[c] = static_cast<signed char>(c - 'A' + 10);
    return t;
}();

// The first letter of a request picks a method; the later bytes may switch it.
constexpr std::array<signed char, 26> method_by_letter = [] {
    std::array<signed char, 26> t{};
    // -1 marks a letter that starts no method, such as 'B'; 0 cannot, being the number of the
    // first method. The method stored for a letter is a first guess: 'P' gives HTTP_POST, and a
    // 'U' after it turns that into HTTP_PUT through method_switches.
    t.fill(-1);
    const struct {
        char letter;
        http_method method;
    } first[] = {
        {'A', HTTP_ANNOUNCE},  {'C', HTTP_CONNECT}, {'D', HTTP_DELETE}, {'F', HTTP_FLUSH},
        {'G', HTTP_GET},       {'H', HTTP_HEAD},    {'L', HTTP_LOCK},   {'M', HTTP_MKCOL},
        {'N', HTTP_NOTIFY},    {'O', HTTP_OPTIONS}, {'P', HTTP_POST},   {'R', HTTP_REPORT},
        {'S', HTTP_SUBSCRIBE}, {'T', HTTP_TRACE},   {'U', HTTP_UNLOCK},
    };
    for (const auto &f : first)
        t[static_cast<size_t>(f.letter - 'A')] = static_cast<signed char>(f.method);
    return t;
}();

constexpr int any_index = -1;
constexpr char any_byte = 0;

// A byte that differs from the current method's text at position `index` switches to another
// method sharing the bytes read so far, or fails with `error`. The first matching row applies;
// no matching row is HPE_INVALID_METHOD.
struct method_switch {
    http_method from;
    int index;
    char byte;
    http_method to;
    http_errno error;
};

// Switches can follow one another. For "SETPEERSX", 'S' picks HTTP_SUBSCRIBE, 'E' at 1 gives
// HTTP_SETUP, 'P' at 3 gives HTTP_SETPEERS and 'X' at 8 gives HTTP_SETPEERSX. Rows with any_byte
// must come after the specific rows of the same method, or they would hide them. A new row must
// lead to a method whose text has the same bytes before `index`.
constexpr method_switch method_switches[] = {
    {HTTP_CONNECT, 1, 'H', HTTP_CHECKOUT, HPE_OK},
    {HTTP_CONNECT, 2, 'P', HTTP_COPY, HPE_OK},
    {HTTP_CONNECT, any_index, any_byte, HTTP_CONNECT, HPE_UNKNOWN},
    {HTTP_DELETE, 2, 'S', HTTP_DESCRIBE, HPE_OK},
    {HTTP_GET, 3, '_', HTTP_GET_PARAMETER, HPE_OK},
    {HTTP_MKCOL, 1, 'O', HTTP_MOVE, HPE_OK},
    {HTTP_MKCOL, 1, 'E', HTTP_MERGE, HPE_OK},
    {HTTP_MKCOL, 1, '-', HTTP_M_SEARCH, HPE_OK},
    {HTTP_MKCOL, 2, 'A', HTTP_MKACTIVITY, HPE_OK},
    {HTTP_MKCOL, any_index, any_byte, HTTP_MKCOL, HPE_UNKNOWN},
    {HTTP_POST, 1, 'R', HTTP_PROPFIND, HPE_OK},
    {HTTP_POST, 1, 'U', HTTP_PUT, HPE_OK},
    {HTTP_POST, 1, 'A', HTTP_PATCH, HPE_OK},
    {HTTP_POST, 1, 'L', HTTP_PLAY, HPE_OK},
    {HTTP_POST, 1, any_byte, HTTP_POST, HPE_UNKNOWN},
    {HTTP_REPORT, 2, 'D', HTTP_REDIRECT, HPE_OK},
    {HTTP_REPORT, 2, 'C', HTTP_RECORD, HPE_OK},
    {HTTP_REPORT, 2, any_byte, HTTP_REPORT, HPE_UNKNOWN},
    {HTTP_SUBSCRIBE, 1, 'E', HTTP_SETUP, HPE_OK},
    {HTTP_SETUP, 3, '_', HTTP_SET_PARAMETER, HPE_OK},
    {HTTP_SETUP, 3, 'P', HTTP_SETPEERS, HPE_OK},
    {HTTP_SETUP, 3, 'R', HTTP_SETRATEANCHORTIME, HPE_OK},
    {HTTP_SETPEERS, 8, 'X', HTTP_SETPEERSX, HPE_OK},
    {HTTP_FLUSH, 5, 'B', HTTP_FLUSHBUFFERED, HPE_OK},
    {HTTP_TRACE, 1, 'E', HTTP_TEARDOWN, HPE_OK},
    {HTTP_UNLOCK, 2, 'S', HTTP_UNSUBSCRIBE, HPE_OK},
    {HTTP_PROPFIND, 4, 'P', HTTP_PROPPATCH, HPE_OK},
    {HTTP_PATCH, 2, 'U', HTTP_PAUSE, HPE_OK},
};

// Path, query and fragment: where a URL byte, '?' and '#' lead, and the error for other bytes.
struct url_rule {
    parser_state on_url_char;
    parser_state on_question;
    parser_state on_hash;
    http_errno error;
};

// Rows follow the enum order from PS_URL_PATH. For "/a?b#c" the states after each byte are
// PS_URL_PATH, PS_URL_PATH, PS_URL_QUERY_START, PS_URL_QUERY, PS_URL_FRAGMENT_START,
// PS_URL_FRAGMENT. A second '?' stays in the query, as in "?a?b".
constexpr url_rule url_rules[] = {
    /* PS_URL_PATH */ {PS_URL_PATH, PS_URL_QUERY_START, PS_URL_FRAGMENT_START, HPE_INVALID_PATH},
    /* PS_URL_QUERY_START */
    {PS_URL_QUERY, PS_URL_QUERY_START, PS_URL_FRAGMENT_START, HPE_INVALID_QUERY_STRING},
    /* PS_URL_QUERY */ {PS_URL_QUERY, PS_URL_QUERY, PS_URL_FRAGMENT_START, HPE_INVALID_QUERY_STRING},
    /* PS_URL_FRAGMENT_START */
    {PS_URL_FRAGMENT, PS_URL_FRAGMENT, PS_URL_FRAGMENT_START, HPE_INVALID_FRAGMENT},
    /* PS_URL_FRAGMENT */ {PS_URL_FRAGMENT, PS_URL_FRAGMENT, PS_URL_FRAGMENT, HPE_INVALID_FRAGMENT},
};

// The words that the MATCH header states compare with, and the state a whole match leads to.
struct header_word {
    const char *word;
    header_state matched;
};

constexpr header_word header_words[] = {
    /* HS_MATCH_CONNECTION */ {"connection", HS_CONNECTION},
    /* HS_MATCH_PROXY_CONNECTION */ {"proxy-connection", HS_CONNECTION},
    /* HS_MATCH_CONTENT_LENGTH */ {"content-length", HS_CONTENT_LENGTH},
    /* HS_MATCH_TRANSFER_ENCODING */ {"transfer-encoding", HS_TRANSFER_ENCODING},
    /* HS_MATCH_UPGRADE */ {"upgrade", HS_UPGRADE},
};

constexpr header_word value_words[] = {
    /* HS_MATCH_CHUNKED */ {"chunked", HS_CHUNKED},
    /* HS_MATCH_KEEP_ALIVE */ {"keep-alive", HS_KEEP_ALIVE},
    /* HS_MATCH_CLOSE */ {"close", HS_CLOSE},
};

constexpr bool is_alpha(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
constexpr bool is_url_char(unsigned char c)
{
    return normal_url_char[c] || c >= 0x80;
}

// In RTSP mode a host is a numeric address: IPv4, or IPv6 with or without the brackets that
// senders put around it ("rtsp://[::1]/..."); a port after the host is read as more host
// characters.
bool is_host_char(unsigned char c, bool use_rtsp)
{
    if (use_rtsp)
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
               c == '[' || c == ']';
    return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
}

// One more byte of a MATCH state: the same state while the word goes on, the word's state once
// its last byte matched, HS_GENERAL on a mismatch or past the word.
header_state match_word(header_state current, const header_word &w, unsigned char index, unsigned char c)
{
    size_t len = std::strlen(w.word);
    // `index` is the place of `c` in the word, counted from 0. For "close", 'e' at index 4 is the
    // last byte and gives HS_CLOSE; what follows is judged by the state reached, not here.
    if (index >= len || c != static_cast<unsigned char>(w.word[index])) return HS_GENERAL;
    return index == len - 1 ? w.matched : current;
}

// The next state of header-name recognition for the folded name byte `c`.
header_state advance_name(header_state hs, unsigned char &index, unsigned char c)
{
    // `index` steps in the shared-prefix states too, so that it is right when the comparison with
    // a whole word starts. For "content-length", 'c' is index 0, 'o' 1, 'n' 2, and 't' at 3
    // selects HS_MATCH_CONTENT_LENGTH, whose first compared byte is 'e' at 4. HS_GENERAL leaves it
    // alone, so a long unknown name cannot wrap the unsigned char.
    switch (hs) {
    case HS_GENERAL:
        return HS_GENERAL;
    case HS_C:
        index++;
        return c == 'o' ? HS_CO : HS_GENERAL;
    case HS_CO:
        index++;
        return c == 'n' ? HS_CON : HS_GENERAL;
    case HS_CON:
        index++;
        if (c == 'n') return HS_MATCH_CONNECTION;
        if (c == 't') return HS_MATCH_CONTENT_LENGTH;
        return HS_GENERAL;
    case HS_MATCH_CONNECTION:
    case HS_MATCH_PROXY_CONNECTION:
    case HS_MATCH_CONTENT_LENGTH:
    case HS_MATCH_TRANSFER_ENCODING:
    case HS_MATCH_UPGRADE:
        index++;
        return match_word(hs, header_words[hs - HS_MATCH_CONNECTION], index, c);
    case HS_CONNECTION:
    case HS_CONTENT_LENGTH:
    case HS_TRANSFER_ENCODING:
    case HS_UPGRADE:
        // Spaces before the colon keep the match. Another byte makes it a different header:
        // "Upgrade-X" drops to HS_GENERAL at the '-'.
        return c == ' ' ? hs : HS_GENERAL;
    default:
        RAOP_ASSERT("http_parser", 0 && "Unknown header_state");
        return HS_GENERAL;
    }
}

header_state header_state_for_name(unsigned char c)
{
    // Two of the known names start with 'c', so that letter goes through the shared-prefix states.
    // The others have one candidate each and go straight to comparing from index 1. `c` must
    // already be folded by `tokens`.
    switch (c) {
    case 'c':
        return HS_C;
    case 'p':
        return HS_MATCH_PROXY_CONNECTION;
    case 't':
        return HS_MATCH_TRANSFER_ENCODING;
    case 'u':
        return HS_MATCH_UPGRADE;
    default:
        return HS_GENERAL;
    }
}

// value = value * base + digit, refused when the result would not fit the signed 64-bit field.
bool accumulate(int64_t &value, int base, int digit)
{
    // The test is done by division before multiplying, because signed overflow is undefined. In
    // base 10, 922337203685477580 still takes the digit 7, which gives INT64_MAX, but refuses 8. A
    // refused digit leaves `value` unchanged.
    if (value > (INT64_MAX - digit) / base) return false;
    value = value * base + digit;
    return true;
}

// number = number * 10 + digit, for versions and status codes, whose largest value is 999.
bool add_digit_999(unsigned short &number, unsigned char c)
{
    // 99 followed by '9' gives 999 and passes; 100 followed by '0' gives 1000 and fails. The
    // number is stored in both cases, so callers must stop on false. `c` must be a digit.
    unsigned int v = number * 10u + static_cast<unsigned int>(c - '0');
    number = static_cast<unsigned short>(v);
    return v <= 999;
}

parser_state start_state(const http_parser_t *parser)
{
    // By the end of a message the type has been settled, even for a parser that began in
    // PS_EITHER_START, so later messages on the connection are read as the same type as the first.
    return parser->type == PARSER_REQUEST ? PS_REQ_START : PS_RES_START;
}

bool start_method(http_parser_t *parser, unsigned char c)
{
    // The range test guards the table index, which has 26 places. The letter taken here counts as
    // matched, which is why callers go on with index 1.
    if (c < 'A' || c > 'Z' || method_by_letter[c - 'A'] < 0) return false;
    parser->method = static_cast<unsigned char>(method_by_letter[c - 'A']);
    return true;
}

// A method byte that differs from the method's text at `index`: switches the method, or names
// the error.
http_errno switch_method(http_parser_t *parser, unsigned char index, unsigned char c)
{
    for (const auto &s : method_switches) {
        if (s.from != parser->method) continue;
        if (s.index != any_index && s.index != index) continue;
        if (s.byte != any_byte && static_cast<unsigned char>(s.byte) != c) continue;
        // The differing byte counts as read in the new method's text: PS_REQ_METHOD steps the
        // index after this returns, and the next byte is compared with the new text.
        if (s.error == HPE_OK) parser->method = static_cast<unsigned char>(s.to);
        return s.error;
    }
    return HPE_INVALID_METHOD;
}

bool notify(http_parser_t *parser, http_parser_cb_t cb)
{
    // A missing callback counts as success. A non-zero result stops the parse, and the caller of
    // this function chooses the error code for it.
    return !cb || cb(parser) == 0;
}

size_t end_of_input(http_parser_t *parser, const http_parser_callbacks_t *callbacks)
{
    // The end of the stream completes a message whose body runs to the end, means nothing between
    // messages, and is an error elsewhere. That error returns 1, which differs from the length 0
    // passed in; a refusing on_message_complete shows in error_code alone.
    switch (parser->state) {
    case PS_BODY_TO_EOF:
        if (!notify(parser, callbacks->on_message_complete)) parser->error_code = HPE_CB_message_complete;
        return 0;
    case PS_DEAD:
    case PS_EITHER_START:
    case PS_RES_START:
    case PS_REQ_START:
        return 0;
    default:
        parser->error_code = HPE_INVALID_EOF_STATE;
        return 1;
    }
}

} // namespace

void http_parser_init(http_parser_t *parser, enum http_parser_type type, int use_rtsp)
{
    // Just the low eight bits of use_rtsp are kept, so pass 0 or 1.
    parser->use_rtsp = static_cast<unsigned char>(use_rtsp);
    parser->type = type;
    parser->state = type == PARSER_REQUEST    ? PS_REQ_START
                    : type == PARSER_RESPONSE ? PS_RES_START
                                              : PS_EITHER_START;
    // header_state and index are left out because the states that read them come after states that
    // set them. flags and content_length are set again at the start of each message.
    parser->nread = 0;
    parser->upgrade = 0;
    parser->flags = 0;
    parser->method = 0;
    parser->error_code = HPE_OK;
}

size_t http_parser_execute(http_parser_t *parser, const http_parser_callbacks_t *callbacks, const char *data,
                           size_t len)
{
    // Errors stick: the call takes nothing until http_parser_init clears the code. Otherwise the
    // result is the number of bytes taken, and a result below `len` means an error or, when
    // `upgrade` is set, that the rest belongs to another protocol.
    if (parser->error_code != HPE_OK) return 0;
    if (len == 0) return end_of_input(parser, callbacks);

    // The counters that change on every byte live in locals and are stored back at the end.
    unsigned char state = parser->state;
    auto hs = static_cast<header_state>(parser->header_state);
    unsigned char index = parser->index;
    uint32_t nread = parser->nread;

    // Slices still open from the previous piece go on at the start of this one.
    const char *field_mark = state == PS_FIELD ? data : nullptr;
    const char *value_mark = state == PS_VALUE ? data : nullptr;
    // The TEARDOWN states lie outside this range on purpose: whether their bytes belong to a URL
    // is not known yet, and PS_REQ_TEARDOWN_VERSION deals with those of an earlier piece itself.
    const char *url_mark = (state >= PS_URL_SCHEME && state <= PS_URL_FRAGMENT) ? data : nullptr;

    const char *const end = data + len;
    const char *p = data;

    // The count returned leaves out the current byte. The locals are not stored back, so the
    // parser cannot go on from here.
    auto fail = [&](http_errno err) {
        parser->error_code = err;
        return static_cast<size_t>(p - data);
    };
    // Hands the slice from `mark` up to the current byte to `cb` and closes it.
    auto complete = [&](const char *&mark, http_parser_data_cb_t cb) {
        // One name, value or URL can reach its callback in several slices, which the receiver has
        // to join. "Host" at the end of one piece and ": x" in the next give a slice of 4 bytes,
        // then one of length 0, since the mark is set at the start of the new piece. The mark is
        // cleared before the call so that the slice is not handed over again at the end of the
        // piece.
        const char *start = mark;
        mark = nullptr;
        return !start || !cb || cb(parser, start, static_cast<size_t>(p - start)) == 0;
    };
    // The parser is reused for the next message, so what the last one left must go. -1 stands for
    // no Content-Length, as distinct from a length of 0.
    auto message_begin = [&] {
        parser->flags = 0;
        parser->content_length = -1;
        return notify(parser, callbacks->on_message_begin);
    };
    auto message_complete = [&] { return notify(parser, callbacks->on_message_complete); };

    for (; p != end; ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        // nread carries over between pieces, so splitting a header section does not get round the
        // limit. A byte sent through `dispatch` again is counted once, as the jump lands below
        // this test.
        if (state <= PS_HEADERS_END && ++nread > HTTP_PARSER_MAX_HEADER_BYTES)
            return fail(HPE_HEADER_OVERFLOW);

    dispatch:
        // `goto dispatch` hands the same byte to a new state, for bytes that end one thing and
        // also begin or complete the next. `state` must have changed before the jump, or it would
        // loop.
        switch (state) {
        case PS_DEAD:
            return fail(HPE_CLOSED_CONNECTION);

        case PS_EITHER_START:
            if (ch == cr || ch == lf) break;
            if (!message_begin()) return fail(HPE_CB_message_begin);
            // 'H' may begin "HTTP/" or "HEAD", so the type waits for the next byte.
            // on_message_begin has run by then and must not rely on the type.
            if (ch == 'H') {
                state = PS_EITHER_AFTER_H;
                break;
            }
            parser->type = PARSER_REQUEST;
            if (!start_method(parser, ch)) return fail(HPE_INVALID_METHOD);
            index = 1;
            state = PS_REQ_METHOD;
            break;

        case PS_EITHER_AFTER_H:
            // The second byte settles it. After "HT" two prefix bytes' worth of states are behind,
            // so reading goes on at PS_RES_PREFIX_2; after "HE" the method is HTTP_HEAD with index
            // 2, pointing at its 'A'.
            if (ch == 'T') {
                parser->type = PARSER_RESPONSE;
                state = PS_RES_PREFIX_2;
            } else if (ch == 'E') {
                parser->type = PARSER_REQUEST;
                parser->method = HTTP_HEAD;
                index = 2;
                state = PS_REQ_METHOD;
            } else {
                return fail(HPE_INVALID_CONSTANT);
            }
            break;

        /* Status line */
        case PS_RES_START:
            if (!message_begin()) return fail(HPE_CB_message_begin);
            if (ch == cr || ch == lf) break;
            if (ch != 'H') return fail(HPE_INVALID_CONSTANT);
            state = PS_RES_PREFIX_1;
            break;

        case PS_RES_PREFIX_1:
        case PS_RES_PREFIX_2:
        case PS_RES_PREFIX_3:
        case PS_RES_PREFIX_4: // "TTP/", not checked; the last one leads to PS_RES_MAJOR_FIRST
            state++;
            break;

        case PS_RES_MAJOR_FIRST:
            if (!is_digit(ch)) return fail(HPE_INVALID_VERSION);
            parser->version_major = static_cast<unsigned short>(ch - '0');
            state = PS_RES_MAJOR;
            break;

        case PS_RES_MAJOR:
            if (ch == '.') {
                state = PS_RES_MINOR_FIRST;
                break;
            }
            if (!is_digit(ch) || !add_digit_999(parser->version_major, ch)) return fail(HPE_INVALID_VERSION);
            break;

        case PS_RES_MINOR_FIRST:
            if (!is_digit(ch)) return fail(HPE_INVALID_VERSION);
            parser->version_minor = static_cast<unsigned short>(ch - '0');
            state = PS_RES_MINOR;
            break;

        case PS_RES_MINOR:
            if (ch == ' ') {
                state = PS_RES_STATUS_FIRST;
                break;
            }
            if (!is_digit(ch) || !add_digit_999(parser->version_minor, ch)) return fail(HPE_INVALID_VERSION);
            break;

        case PS_RES_STATUS_FIRST:
            if (ch == ' ') break;
            if (!is_digit(ch)) return fail(HPE_INVALID_STATUS);
            parser->status_code = static_cast<unsigned short>(ch - '0');
            state = PS_RES_STATUS;
            break;

        case PS_RES_STATUS:
            if (is_digit(ch)) {
                if (!add_digit_999(parser->status_code, ch)) return fail(HPE_INVALID_STATUS);
            } else if (ch == ' ') {
                state = PS_RES_REASON;
            } else if (ch == cr) {
                state = PS_RES_LINE_LF;
            } else if (ch == lf) {
                state = PS_FIELD_START;
            } else {
                return fail(HPE_INVALID_STATUS);
            }
            break;

        case PS_RES_REASON:
            if (ch == cr)
                state = PS_RES_LINE_LF;
            else if (ch == lf)
                state = PS_FIELD_START;
            break;

        case PS_RES_LINE_LF:
            state = PS_FIELD_START;
            break;

        /* Request line */
        case PS_REQ_START:
            // Blank lines before a request are skipped before on_message_begin, so stray line ends
            // after a body start no message.
            if (ch == cr || ch == lf) break;
            if (!message_begin()) return fail(HPE_CB_message_begin);
            if (!is_alpha(ch) || !start_method(parser, ch)) return fail(HPE_INVALID_METHOD);
            index = 1;
            state = PS_REQ_METHOD;
            break;

        case PS_REQ_METHOD: {
            const char *text = method_strings[parser->method];
            // Must come first: a NUL would equal the terminator of the method text, and the index
            // would then run past it.
            if (ch == '\0') return fail(HPE_INVALID_METHOD);
            // The method ends at a space only where its text ends too. "GE " compares the space
            // with 'T', finds no row in method_switches and fails.
            if (ch == ' ' && text[index] == '\0') {
                state = parser->use_rtsp && parser->method == HTTP_TEARDOWN ? PS_REQ_TEARDOWN_SPACE
                                                                            : PS_REQ_BEFORE_URL;
            } else if (ch != static_cast<unsigned char>(text[index])) {
                http_errno err = switch_method(parser, index, ch);
                if (err != HPE_OK) return fail(err);
            }
            index++;
            break;
        }

        case PS_REQ_BEFORE_URL:
            if (ch == ' ') break;
            // '*' is the whole target in "OPTIONS * RTSP/1.0"; PS_URL_PATH then reads up to the
            // space.
            if (ch == '/' || ch == '*') {
                url_mark = p;
                state = PS_URL_PATH;
            } else if (is_alpha(ch)) {
                url_mark = p;
                // A CONNECT target has no scheme, as in "CONNECT host:443", so it starts with the
                // host. That is also why a leading digit is accepted for this method alone.
                state = parser->method == HTTP_CONNECT ? PS_URL_HOST : PS_URL_SCHEME;
            } else if (is_digit(ch) && parser->method == HTTP_CONNECT) {
                url_mark = p;
                state = PS_URL_HOST;
            } else {
                return fail(HPE_INVALID_URL);
            }
            break;

        // An RTSP TEARDOWN may name no URI: "TEARDOWN<SP><SP>RTSP/", as some senders write it. Only
        // that form: the second space right after the method's, then the version. Any other byte
        // goes on as the request line would have without these states.
        case PS_REQ_TEARDOWN_SPACE:
        case PS_REQ_TEARDOWN_NO_URL:
            if (ch != (state == PS_REQ_TEARDOWN_SPACE ? ' ' : 'R')) {
                state = PS_REQ_BEFORE_URL;
                goto dispatch;
            }
            // Counts the 'R' as matched for PS_REQ_TEARDOWN_VERSION. After the space the value has
            // no effect, since the 'R' sets it again.
            index = 1;
            state++;
            break;

        case PS_REQ_TEARDOWN_VERSION: {
            static constexpr char version[] = "RTSP/";
            if (ch == static_cast<unsigned char>(version[index])) {
                // sizeof counts the terminator, so the version prefix is complete at index 5, and
                // the next byte is the major version.
                if (++index < sizeof(version) - 1) break;
                // The URI is empty: handed over as a URL of length 0.
                if (callbacks->on_url && callbacks->on_url(parser, p, 0) != 0) return fail(HPE_CB_url);
                state = PS_REQ_MAJOR_FIRST;
                break;
            }
            // The bytes matched so far begin a URL ("RTSP://..."); those that came in an earlier
            // piece are handed over from the text they matched.
            if (static_cast<size_t>(p - data) >= index) {
                url_mark = p - index;
            } else {
                // If "RT" ended the last piece, ':' is at offset 2 of this one with index 4. The
                // 'R' is no longer in reach, so "RTSP" is handed over from `version` and a second
                // slice starts at ':'.
                if (callbacks->on_url && callbacks->on_url(parser, version, index) != 0)
                    return fail(HPE_CB_url);
                url_mark = p;
            }
            state = PS_URL_SCHEME;
            goto dispatch;
        }

        case PS_URL_SCHEME:
            if (is_alpha(ch)) break;
            if (ch != ':') return fail(HPE_INVALID_URL);
            state = PS_URL_SLASH_1;
            break;

        case PS_URL_SLASH_1: // the two slashes after the scheme, not checked
        case PS_URL_SLASH_2:
            state++;
            break;

        case PS_URL_HOST:
        case PS_URL_PORT:
            // In RTSP mode ':' is a host character, so PS_URL_PORT is reached in HTTP mode alone.
            // A line end is an error here, unlike in a path.
            if (state == PS_URL_HOST ? is_host_char(ch, parser->use_rtsp) : is_digit(ch)) break;
            if (ch == '/') {
                state = PS_URL_PATH;
            } else if (ch == ':' && state == PS_URL_HOST && !parser->use_rtsp) {
                state = PS_URL_PORT;
            } else if (ch == '?') {
                state = PS_URL_QUERY_START;
            } else if (ch == ' ') {
                if (!complete(url_mark, callbacks->on_url)) return fail(HPE_CB_url);
                state = PS_REQ_VERSION_START;
            } else {
                return fail(state == PS_URL_HOST ? HPE_INVALID_HOST : HPE_INVALID_PORT);
            }
            break;

        case PS_URL_PATH:
        case PS_URL_QUERY_START:
        case PS_URL_QUERY:
        case PS_URL_FRAGMENT_START:
        case PS_URL_FRAGMENT: {
            if (ch == ' ' || ch == cr || ch == lf) {
                if (!complete(url_mark, callbacks->on_url)) return fail(HPE_CB_url);
                if (ch == ' ') {
                    state = PS_REQ_VERSION_START;
                } else { // a request line without a version
                    // The version is set here because nothing later in the request would replace
                    // what an earlier message left. Header lines are still read after such a line.
                    parser->version_major = 0;
                    parser->version_minor = 9;
                    state = ch == cr ? PS_REQ_LINE_LF : PS_FIELD_START;
                }
                break;
            }
            const url_rule &rule = url_rules[state - PS_URL_PATH];
            if (is_url_char(ch))
                state = rule.on_url_char;
            else if (ch == '?')
                state = rule.on_question;
            else if (ch == '#')
                state = rule.on_hash;
            else
                return fail(rule.error);
            break;
        }

        case PS_REQ_VERSION_START:
            if (ch == ' ') break;
            if (ch != 'H' && ch != 'R') return fail(HPE_INVALID_CONSTANT);
            state = PS_REQ_PREFIX_1;
            break;

        case PS_REQ_PREFIX_1:
        case PS_REQ_PREFIX_2:
        case PS_REQ_PREFIX_3:
        case PS_REQ_PREFIX_4: // "TTP/" or "TSP/", not checked; the last one leads to PS_REQ_MAJOR_FIRST
            state++;
            break;

        case PS_REQ_MAJOR_FIRST:
            // A request may not give major version 0, while a status line may.
            if (ch < '1' || ch > '9') return fail(HPE_INVALID_VERSION);
            parser->version_major = static_cast<unsigned short>(ch - '0');
            state = PS_REQ_MAJOR;
            break;

        case PS_REQ_MAJOR:
            if (ch == '.') {
                state = PS_REQ_MINOR_FIRST;
                break;
            }
            if (!is_digit(ch) || !add_digit_999(parser->version_major, ch)) return fail(HPE_INVALID_VERSION);
            break;

        case PS_REQ_MINOR_FIRST:
            if (!is_digit(ch)) return fail(HPE_INVALID_VERSION);
            parser->version_minor = static_cast<unsigned short>(ch - '0');
            state = PS_REQ_MINOR;
            break;

        case PS_REQ_MINOR:
            if (ch == cr) {
                state = PS_REQ_LINE_LF;
                break;
            }
            if (ch == lf) {
                state = PS_FIELD_START;
                break;
            }
            if (!is_digit(ch) || !add_digit_999(parser->version_minor, ch)) return fail(HPE_INVALID_VERSION);
            break;

        case PS_REQ_LINE_LF:
            if (ch != lf) return fail(HPE_LF_EXPECTED);
            state = PS_FIELD_START;
            break;

        /* Header section */
        case PS_FIELD_START: {
            if (ch == cr) {
                state = PS_HEADERS_END;
                break;
            }
            if (ch == lf) {
                state = PS_HEADERS_END;
                // A lone LF ends the section at once, so PS_HEADERS_END must handle this very
                // byte. After a CR it handles the next byte instead; either way it runs once per
                // section.
                goto dispatch;
            }
            auto c = static_cast<unsigned char>(tokens[ch]);
            if (!c) return fail(HPE_INVALID_HEADER_TOKEN);
            field_mark = p;
            index = 0;
            hs = header_state_for_name(c);
            state = PS_FIELD;
            break;
        }

        case PS_FIELD: {
            auto c = static_cast<unsigned char>(tokens[ch]);
            if (c) {
                hs = advance_name(hs, index, c);
                break;
            }
            if (ch != ':' && ch != cr && ch != lf) return fail(HPE_INVALID_HEADER_TOKEN);
            if (!complete(field_mark, callbacks->on_header_field)) return fail(HPE_CB_header_field);
            // A name without a colon gets no on_header_value call. After a CR the line end still
            // has to be read, so the state is PS_VALUE_LF; after a LF the next line starts
            // directly.
            state = ch == ':' ? PS_VALUE_START : ch == cr ? PS_VALUE_LF : PS_FIELD_START;
            break;
        }

        case PS_VALUE_START: {
            if (ch == ' ' || ch == '\t') break;
            value_mark = p;
            if (ch == cr || ch == lf) { // an empty value
                if (!complete(value_mark, callbacks->on_header_value)) return fail(HPE_CB_header_value);
                // With no value there is nothing to match, and PS_VALUE_LF must not act on the
                // header's name.
                hs = HS_GENERAL;
                state = ch == cr ? PS_VALUE_LF : PS_FIELD_START;
                break;
            }
            index = 0;
            // Setting bit 0x20 folds letters ('K' 0x4B becomes 'k' 0x6B) and leaves '-' (0x2D) as
            // it is. It also turns CR (0x0D) into '-', so line ends and digits are tested on `ch`,
            // not on `c`.
            const auto c = static_cast<unsigned char>(ch | 0x20);
            switch (hs) {
            case HS_UPGRADE:
                // The presence of a value is enough; what it names is left to the callbacks.
                parser->flags |= F_UPGRADE;
                hs = HS_GENERAL;
                break;
            case HS_TRANSFER_ENCODING:
                hs = c == 'c' ? HS_MATCH_CHUNKED : HS_GENERAL;
                break;
            case HS_CONTENT_LENGTH:
                if (!is_digit(ch)) return fail(HPE_INVALID_CONTENT_LENGTH);
                parser->content_length = ch - '0';
                break;
            case HS_CONNECTION:
                hs = c == 'k' ? HS_MATCH_KEEP_ALIVE : c == 'c' ? HS_MATCH_CLOSE : HS_GENERAL;
                break;
            default:
                hs = HS_GENERAL;
                break;
            }
            state = PS_VALUE;
            break;
        }

        case PS_VALUE: {
            if (ch == cr || ch == lf) {
                if (!complete(value_mark, callbacks->on_header_value)) return fail(HPE_CB_header_value);
                state = PS_VALUE_LF;
                // PS_VALUE_LF expects to use up the line end, so a LF without CR has to be given
                // to it now.
                if (ch == lf) goto dispatch;
                break;
            }
            const auto c = static_cast<unsigned char>(ch | 0x20);
            switch (hs) {
            case HS_GENERAL:
                break;
            case HS_CONTENT_LENGTH:
                if (ch == ' ') break;
                if (!is_digit(ch) || !accumulate(parser->content_length, 10, ch - '0'))
                    return fail(HPE_INVALID_CONTENT_LENGTH);
                break;
            case HS_MATCH_CHUNKED:
            case HS_MATCH_KEEP_ALIVE:
            case HS_MATCH_CLOSE:
                // The first letter was matched in PS_VALUE_START at index 0, so the index steps
                // before comparing, as in advance_name.
                index++;
                hs = match_word(hs, value_words[hs - HS_MATCH_CHUNKED], index, c);
                break;
            case HS_CHUNKED:
            case HS_KEEP_ALIVE:
            case HS_CLOSE:
                // The word must be the whole value, apart from spaces after it: "close  " counts,
                // "close, x" does not.
                if (ch != ' ') hs = HS_GENERAL;
                break;
            default:
                RAOP_ASSERT("http_parser", 0 && "Shouldn't get here.");
                break;
            }
            break;
        }

        case PS_VALUE_LF:
            // Flags are set at the end of the line, when it is certain that nothing followed the
            // word.
            if (hs == HS_KEEP_ALIVE)
                parser->flags |= F_KEEP_ALIVE;
            else if (hs == HS_CLOSE)
                parser->flags |= F_CLOSE;
            else if (hs == HS_CHUNKED)
                parser->flags |= F_CHUNKED;
            state = PS_VALUE_FOLD;
            break;

        case PS_VALUE_FOLD:
            if (ch == ' ' || ch == '\t') { // a continuation line: more of the same value
                state = PS_VALUE_START;
                break;
            }
            // Telling a new header from a continuation takes one byte of the next line, which must
            // then be read as the first byte of a name or of the blank line.
            state = PS_FIELD_START;
            goto dispatch;

        /* End of the header section, bodies */
        case PS_HEADERS_END: {
            // Trailer lines go through the same header states and callbacks, so this flag keeps
            // on_headers_complete from running twice and completes the message instead.
            if (parser->flags & F_TRAILING) {
                if (!message_complete()) return fail(HPE_CB_message_complete);
                state = start_state(parser);
                break;
            }
            // The limit starts afresh for a chunk-size line or the next message's headers.
            nread = 0;
            if ((parser->flags & F_UPGRADE) || parser->method == HTTP_CONNECT) parser->upgrade = 1;
            if (callbacks->on_headers_complete) {
                // Flags, length and version are final by now, so the callback can decide on them.
                // A result of 1 means that no body follows whatever the headers say, as with the
                // reply to a HEAD request; other non-zero results stop the parse.
                int result = callbacks->on_headers_complete(parser);
                if (result == 1) {
                    parser->flags |= F_SKIP_BODY;
                } else if (result != 0) {
                    // The one failure that stores the state; the others leave it as it was when
                    // the piece began.
                    parser->state = state;
                    return fail(HPE_CB_headers_complete);
                }
            }
            if (parser->upgrade) {
                if (!message_complete()) return fail(HPE_CB_message_complete);
                // The count includes the current byte, so data plus the result is where the other
                // protocol's bytes begin. No body is read for such a message.
                return static_cast<size_t>(p - data) + 1;
            }
            // The order of the tests is the rule: a skipped body wins over chunking, and chunking
            // over Content-Length, whose field is then reused for chunk sizes. With neither, a
            // request has no body. A response without a length ends here if the connection stays
            // open, and otherwise runs until the stream closes.
            bool ends_here = false;
            if (parser->flags & F_SKIP_BODY)
                ends_here = true;
            else if (parser->flags & F_CHUNKED)
                state = PS_CHUNK_SIZE_START;
            else if (parser->content_length == 0)
                ends_here = true;
            else if (parser->content_length > 0)
                state = PS_BODY_LENGTH;
            else if (parser->type == PARSER_REQUEST || http_should_keep_alive(parser))
                ends_here = true;
            else
                state = PS_BODY_TO_EOF;
            if (ends_here) {
                if (!message_complete()) return fail(HPE_CB_message_complete);
                state = start_state(parser);
            }
            break;
        }

        case PS_BODY_LENGTH: {
            // With a length of 10 and 4 bytes left in the piece, on_body gets 4 and content_length
            // becomes 6; the state stays, and the next piece supplies the rest. Its result is not
            // looked at, so on_body cannot stop the parse.
            auto n = std::min(parser->content_length, static_cast<int64_t>(end - p));
            if (n > 0) {
                if (callbacks->on_body) callbacks->on_body(parser, p, static_cast<size_t>(n));
                // Stops on the last body byte, because the loop's ++p takes the step past it.
                p += n - 1;
                parser->content_length -= n;
            }
            if (parser->content_length == 0) {
                if (!message_complete()) return fail(HPE_CB_message_complete);
                state = start_state(parser);
            }
            break;
        }

        case PS_BODY_TO_EOF:
            if (callbacks->on_body) callbacks->on_body(parser, p, static_cast<size_t>(end - p));
            p = end - 1;
            break;

        case PS_CHUNK_SIZE_START: {
            // Holds because the count is zeroed after the headers and after each size line, and
            // the chunk data states do not count.
            RAOP_ASSERT("http_parser", nread == 1);
            RAOP_ASSERT("http_parser", parser->flags & F_CHUNKED);
            int v = unhex[ch];
            if (v < 0) return fail(HPE_INVALID_CHUNK_SIZE);
            parser->content_length = v;
            state = PS_CHUNK_SIZE;
            break;
        }

        case PS_CHUNK_SIZE: {
            RAOP_ASSERT("http_parser", parser->flags & F_CHUNKED);
            if (ch == cr) {
                state = PS_CHUNK_SIZE_LF;
                break;
            }
            if (ch == ';' || ch == ' ') {
                state = PS_CHUNK_PARAMS;
                break;
            }
            int v = unhex[ch];
            // "1a" gives 1, then 1 * 16 + 10 = 26.
            if (v < 0 || !accumulate(parser->content_length, 16, v)) return fail(HPE_INVALID_CHUNK_SIZE);
            break;
        }

        case PS_CHUNK_PARAMS: // chunk extensions are ignored
            RAOP_ASSERT("http_parser", parser->flags & F_CHUNKED);
            if (ch == cr) state = PS_CHUNK_SIZE_LF;
            break;

        case PS_CHUNK_SIZE_LF:
            RAOP_ASSERT("http_parser", parser->flags & F_CHUNKED);
            // Without this the size lines of a long body would add up and hit the header limit.
            nread = 0;
            if (parser->content_length == 0) { // the last chunk: a trailer follows
                parser->flags |= F_TRAILING;
                state = PS_FIELD_START;
            } else {
                state = PS_CHUNK_DATA;
            }
            break;

        case PS_CHUNK_DATA: {
            RAOP_ASSERT("http_parser", parser->flags & F_CHUNKED);
            auto n = std::min(parser->content_length, static_cast<int64_t>(end - p));
            if (n > 0) {
                if (callbacks->on_body) callbacks->on_body(parser, p, static_cast<size_t>(n));
                p += n - 1;
            }
            // Compared before the subtraction, while content_length is still what this chunk
            // lacked. With 5 missing and 3 at hand the state stays and 2 remain; with 5 at hand n
            // equals it and the chunk is done.
            if (n == parser->content_length) state = PS_CHUNK_DATA_CR;
            parser->content_length -= n;
            break;
        }

        case PS_CHUNK_DATA_CR: // the CR LF after the chunk data, not checked
        case PS_CHUNK_DATA_LF:
            RAOP_ASSERT("http_parser", parser->flags & F_CHUNKED);
            state = state == PS_CHUNK_DATA_CR ? PS_CHUNK_DATA_LF : PS_CHUNK_SIZE_START;
            break;

        default:
            RAOP_ASSERT("http_parser", 0 && "unhandled state");
            break;
        }
    }

    // p is now the end: the open slices end with this piece.
    if (!complete(field_mark, callbacks->on_header_field)) return fail(HPE_CB_header_field);
    // A refusal here returns the full `len`, as p has reached the end, so the caller has to look
    // at error_code and not just at the count.
    if (!complete(value_mark, callbacks->on_header_value)) return fail(HPE_CB_header_value);
    if (!complete(url_mark, callbacks->on_url)) return fail(HPE_CB_url);

    // Reached when the whole piece was taken without error; the next call goes on from these
    // values.
    parser->state = state;
    parser->header_state = hs;
    parser->index = index;
    parser->nread = nread;
    return len;
}

int http_should_keep_alive(const http_parser_t *parser)
{
    // From 1.1 on a connection stays open unless "close" was given; for 1.0 and 0.9 it needs
    // "keep-alive". The protocol name is not kept, so RTSP/1.0 is judged like HTTP/1.0. The flags
    // are those of the current message, so ask before the next one begins, for instance in a
    // callback.
    if (parser->version_major > 0 && parser->version_minor > 0) return (parser->flags & F_CLOSE) ? 0 : 1;
    return (parser->flags & F_KEEP_ALIVE) ? 1 : 0;
}

const char *http_method_str(enum http_method method)
{
    constexpr size_t count = sizeof(method_strings) / sizeof(method_strings[0]);
    // The cast turns a negative number into a huge one, so a single comparison covers both ends of
    // the range.
    return static_cast<size_t>(method) < count ? method_strings[method] : "<unknown>";
}

// There is no fallback text as in http_method_str: `err` must be one of the numbers in
// HTTP_ERRNO_MAP. The string is static, so the caller must not free it.
const char *http_errno_name(enum http_errno err)
{
    // clang-format off
    RAOP_ASSERT("http_parser", err < (sizeof(http_strerror_tab)/sizeof(http_strerror_tab[0])));
    // clang-format on
    return http_strerror_tab[err].name;
}

// Same rule for `err` as in http_errno_name; this gives the wording meant for people rather than
// the "HPE_" name.
const char *http_errno_description(enum http_errno err)
{
    // clang-format off
    RAOP_ASSERT("http_parser", err < (sizeof(http_strerror_tab)/sizeof(http_strerror_tab[0])));
    // clang-format on
    return http_strerror_tab[err].description;
}
