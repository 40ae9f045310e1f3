// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the encrypted channel's reader, in pieces whose size the first byte
// picks, with the key of the sender's vector (so the corpus can hold real frames). The rest of the
// input, sealed by a writer and read back in the same pieces, must come back as it was.
#include "secure_channel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace
{

constexpr uint8_t key[secure_frame::key_bytes] = {
    0x3b, 0x6e, 0xb6, 0x6b, 0x8c, 0x94, 0xf2, 0x12, 0x3f, 0xd6, 0x1e, 0x83, 0x93, 0x06, 0x56, 0x14,
    0x4a, 0x99, 0xa1, 0x3b, 0x19, 0xed, 0x61, 0xc1, 0xc7, 0xa0, 0xaf, 0xcc, 0x04, 0xe2, 0xb7, 0x54,
};

secure_reader::status read_in_pieces(secure_reader &reader, const uint8_t *data, size_t size, size_t piece,
                                     std::vector<uint8_t> &plaintext)
{
    secure_reader::status status = secure_reader::status::ok;
    for (size_t offset = 0; offset < size; offset += piece) {
        status = reader.feed({data + offset, std::min(piece, size - offset)}, plaintext);
        if (status != secure_reader::status::ok) break;
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const size_t piece = size_t(data[0] % 64) * 32 + 1;
    data++;
    size--;

    secure_reader reader(key);
    std::vector<uint8_t> plaintext;
    if (read_in_pieces(reader, data, size, piece, plaintext) == secure_reader::status::ok &&
        reader.pending() > size)
        std::abort();

    secure_writer writer(key);
    const std::optional<std::vector<uint8_t>> frames = writer.seal({data, size});
    if (!frames) std::abort();
    secure_reader back(key);
    std::vector<uint8_t> opened;
    if (read_in_pieces(back, frames->data(), frames->size(), piece, opened) != secure_reader::status::ok ||
        back.pending() != 0 || opened != std::vector<uint8_t>(data, data + size))
        std::abort();
    return 0;
}
