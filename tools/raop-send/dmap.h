// SPDX-License-Identifier: MIT
// DMAP-tagged track metadata for SET_PARAMETER: an "mlit" container holding "minm" (title), "asar"
// (artist) and "asal" (album) items, each a 4-byte tag, a 4-byte big-endian length and the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace raopsend
{

// Empty strings are left out of the container.
std::vector<uint8_t> build_dmap_metadata(const std::string &title, const std::string &artist,
                                         const std::string &album);

} // namespace raopsend
