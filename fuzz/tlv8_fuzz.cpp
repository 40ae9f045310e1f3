// SPDX-License-Identifier: MIT
// Decodes arbitrary bytes as a pairing body. Whatever decodes must encode to bytes that decode to
// the same items.
#include "tlv8.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<std::vector<tlv8_item>> items = tlv8_decode({data, size});
    if (!items) return 0;
    const std::optional<std::vector<uint8_t>> encoded = tlv8_encode(*items);
    if (!encoded) std::abort();
    const std::optional<std::vector<tlv8_item>> again = tlv8_decode(*encoded);
    if (!again || again->size() != items->size()) std::abort();
    for (size_t i = 0; i < items->size(); i++)
        if ((*again)[i].type != (*items)[i].type || (*again)[i].value != (*items)[i].value) std::abort();
    return 0;
}
