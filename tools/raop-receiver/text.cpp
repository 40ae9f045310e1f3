// SPDX-License-Identifier: MIT
#include "text.h"

#include <algorithm>
#include <cstdint>

namespace raop_receiver
{

// Decodes single UTF-8 characters strictly and cuts text between them. utf8_length() checks the
// lead byte, the bytes left and the continuation bytes, then the code point; cut_text() steps by
// its result. `at` must lie inside the text.
size_t utf8_length(const std::string &text, size_t at)
{
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return 1;
    size_t length;
    uint32_t code;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        code = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        code = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; i++) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xc0u) != 0x80u) return 0;
        code = code << 6 | (b & 0x3fu);
    }
    // Two-byte overlong forms need no test, as lead bytes 0xc0 and 0xc1 were refused above.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    return length;
}

std::string cut_text(const std::string &text, size_t limit)
{
    if (text.size() <= limit) return text;
    size_t end = 0;
    // A malformed byte counts as 1, so the loop always advances. With limit 4, "abc" and a
    // two-byte character give "abc...".
    for (size_t n; end < limit && (n = std::max<size_t>(utf8_length(text, end), 1)) <= limit - end;)
        end += n;
    return text.substr(0, end) + "...";
}

} // namespace raop_receiver
