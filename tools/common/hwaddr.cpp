// SPDX-License-Identifier: MIT
#include "hwaddr.h"

#include <cctype>

namespace raop_tools
{

std::optional<std::vector<uint8_t>> parse_hwaddr_bytes(const std::string &text, size_t max_bytes)
{
    // Every byte is two digits; after the first byte a separator, if the text has one, comes
    // before each further byte and is the same throughout.
    const bool separated = text.size() > 2 && (text[2] == ':' || text[2] == '-');
    const size_t stride = separated ? 3 : 2;
    if (text.empty() || (text.size() + (separated ? 1 : 0)) % stride != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < text.size(); at += stride) {
        if (separated && at > 0 && text[at - 1] != text[2]) return std::nullopt;
        const char hi = text[at], lo = text[at + 1];
        if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo)))
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16)));
    }
    if (bytes.size() > max_bytes) return std::nullopt;
    return bytes;
}

} // namespace raop_tools
