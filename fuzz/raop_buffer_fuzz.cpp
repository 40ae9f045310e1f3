// SPDX-License-Identifier: MIT
// Feeds one packet buffer a sequence of operations read from the input:
//   byte 0: bit 0 selects frame_length 4096 (else 352), bit 1 an encrypted stream with a fixed key,
//           bit 2 an uncompressed (L16) stream instead of ALAC
//   then operations, each one byte whose low two bits pick it and bit 2 is its flag:
//     0 queue:   2-byte big-endian length, then that many packet bytes (fewer if the input ends;
//                a length above the bytes left is padded with zeros), flag = use_seqnum
//     1 dequeue: until null, flag = no_resend
//     2 flush:   2-byte big-endian sequence number, flag = flush to none
//     3 resends: request_resends at a later time
// Every frame handed out is read in full; more frames than the ring holds or a resend request
// longer than the ring is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "raop_buffer.h"

namespace
{

const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const unsigned char kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

class Input
{
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }
    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    uint16_t be16() { return uint16_t((byte() << 8) | byte()); }
    const uint8_t *take(size_t n)
    {
        const uint8_t *p = data_ + pos_;
        pos_ += n;
        return p;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

unsigned slots = 0; // of the buffer under test

int check_resend(void *opaque, unsigned short, unsigned short count)
{
    if (count == 0 || count >= slots) std::abort();
    ++*static_cast<int *>(opaque);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t setup = in.byte();
    const char *alac =
        (setup & 1) ? "96 4096 0 16 40 10 14 2 255 0 0 44100" : "96 352 0 16 40 10 14 2 255 0 0 44100";
    const char *l16 = (setup & 1) ? "L16/44100/2 4096" : "L16/44100/2 352";
    const char *fmtp = (setup & 4) ? l16 : alac;
    const bool encrypted = setup & 2;
    raop_buffer_t *buffer = raop_buffer_init(fmtp, encrypted ? kKey : nullptr, encrypted ? kIv : nullptr);
    if (!buffer) std::abort();
    const int frame_size = int(raop_buffer_get_config(buffer)->frame_length) * 4;
    slots = raop_buffer_slots(buffer);
    int64_t now_ns = 0;

    volatile unsigned sink = 0;
    int resends = 0;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        const bool flag = op & 4;
        switch (op & 3) {
        case 0: {
            const uint16_t length = in.be16();
            const size_t present = length < in.left() ? length : in.left();
            // An exact-size copy, so that a read past the packet is caught.
            const uint8_t *bytes = in.take(present);
            std::vector<uint8_t> packet(bytes, bytes + present);
            packet.resize(length);
            const int result = raop_buffer_queue(buffer, packet.data(), length, flag);
            const bool rejected = length < 12 || length > 32768;
            if ((result == -1) != rejected || result < -1 || result > 1) std::abort();
            // The PCM memory stays within the window, whatever comes.
            if (raop_buffer_blocks(buffer) > slots) std::abort();
            break;
        }
        case 1: {
            int frames = 0;
            int length = 0;
            while (const void *frame = raop_buffer_dequeue(buffer, &length, flag)) {
                // At most the window's packets and as many pieces of silence for a gap before them.
                if (++frames > int(2 * slots) || length < 0 || length > frame_size) std::abort();
                const auto *bytes = static_cast<const uint8_t *>(frame);
                for (int i = 0; i < length; i++)
                    sink = sink + bytes[i];
            }
            break;
        }
        case 2: {
            const uint16_t seqnum = in.be16();
            raop_buffer_flush(buffer, flag ? -1 : seqnum);
            break;
        }
        default:
            now_ns += int64_t(in.byte()) * 10'000'000;
            if (raop_buffer_request_resends(buffer, now_ns, check_resend, &resends) <= now_ns) std::abort();
            break;
        }
    }
    raop_buffer_destroy(buffer);
    return 0;
}
