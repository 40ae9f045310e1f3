// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the Digest check as the Authorization header of a request.
#include "digest.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string header(reinterpret_cast<const char *>(data), size);
    digest_is_valid("AppleTV", "secret", "0123456789abcdef0123456789abcdef", "ANNOUNCE", "rtsp://127.0.0.1/1",
                    header.c_str());
    return 0;
}
