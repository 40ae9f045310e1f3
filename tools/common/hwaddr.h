// SPDX-License-Identifier: MIT
// The one rule for hardware addresses on the command lines of raop-receiver and raop-send: bytes
// of two hex digits each, written together ("001a2b3c4d5e") or with ':' or '-' between every two
// bytes ("00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E"), one separator throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace raop_tools
{

// The bytes written in `text` by the rule above, 1 to `max_bytes` of them; nullopt otherwise.
std::optional<std::vector<uint8_t>> parse_hwaddr_bytes(const std::string &text, size_t max_bytes = 6);

} // namespace raop_tools
