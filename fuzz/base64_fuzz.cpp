// SPDX-License-Identifier: MIT
// Decodes arbitrary text with each combination of the codec options. Whatever decodes must
// encode back to text that decodes to the same bytes, and arbitrary bytes must survive an
// encode/decode round trip.
#include "base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

base64_t *codecs[4];

void check_round_trip(base64_t *codec, const unsigned char *bytes, int count)
{
    std::vector<char> text(static_cast<size_t>(base64_encoded_length(codec, count)));
    const int written = base64_encode(codec, text.data(), bytes, count);
    if (static_cast<size_t>(written) + 1 != text.size() || text[static_cast<size_t>(written)] != '\0')
        std::abort();
    unsigned char *back = nullptr;
    if (base64_decode(codec, &back, text.data(), written) != count) std::abort();
    if (count > 0 && std::memcmp(back, bytes, static_cast<size_t>(count)) != 0) std::abort();
    std::free(back);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (int i = 0; i < 4; i++)
        codecs[i] = base64_init(nullptr, i & 1, i >> 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) return 0;
    const int n = static_cast<int>(size);
    // Exactly `size` bytes, with no terminator, so that reads past the length show up.
    std::vector<char> text(data, data + size);
    base64_t *all[] = {nullptr, codecs[0], codecs[1], codecs[2], codecs[3]};
    for (base64_t *codec : all) {
        unsigned char *bytes = nullptr;
        const int result = base64_decode(codec, &bytes, text.data(), n);
        if (result < -7) std::abort();
        if (result < 0) {
            if (bytes) std::abort();
            continue;
        }
        check_round_trip(codec, bytes, result);
        std::free(bytes);
    }
    check_round_trip(codecs[0], data, n);
    check_round_trip(codecs[1], data, n);
    return 0;
}
