// SPDX-License-Identifier: MIT
// Text helpers for what the receiver program shows and records of the senders' texts.
#pragma once

#include <cstddef>
#include <string>

namespace raop_receiver
{

// The length of the well-formed UTF-8 character at text[at] (ASCII counts, as 1), or 0 when the
// byte there does not start one: a stray continuation byte, a cut sequence, an overlong form, a
// surrogate or a code point past U+10FFFF.
size_t utf8_length(const std::string &text, size_t at);

// `text` cut to at most `limit` bytes between whole UTF-8 characters, with "..." after a cut.
std::string cut_text(const std::string &text, size_t limit);

} // namespace raop_receiver
