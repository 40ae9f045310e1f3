// SPDX-License-Identifier: MIT
// The packet path of the buffer against the bare primitives it is made of, on the same encrypted,
// music-like 352-frame ALAC packets:
//   BM_packet_floor  a fresh AES-128-CBC decryption, the libavcodec decode and the copy into a slot;
//   BM_packet_path   one raop_buffer_queue and the raop_buffer_dequeue calls that hand the frame out.
// Both report allocs_per_packet, the heap allocations of the whole process per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#include <openssl/evp.h>

#include "av_ptr.h"
#include "raop_buffer.h"
#include "support/alac_stream.h"
#include "support_alloc_counter.h"

namespace
{

// Both benchmarks step through this many packets by index and return to the first after the last,
// so iteration 512 works on packet 0 again.
constexpr size_t stream_packets = 512;

// The stream is generated on the first call and shared from then on. Both benchmarks call this
// before they read the allocation counter, so generating it is not counted.
const alac_stream::Stream &music()
{
    static const alac_stream::Stream stream([] {
        alac_stream::Options options;
        options.packets = stream_packets;
        options.seed = 2024;
        return options;
    }());
    return stream;
}

// The stream's packets with room to renumber them, so that sequence numbers keep counting up.
std::vector<std::vector<uint8_t>> renumberable_packets()
{
    // These are copies because BM_packet_path overwrites header bytes in place, and the shared
    // stream has to stay as generated.
    std::vector<std::vector<uint8_t>> packets;
    for (const auto &packet : music().packets())
        packets.push_back(packet.rtp);
    return packets;
}

void set_allocs_counter(benchmark::State &state, uint64_t allocations)
{
    // kAvgIterations divides by the iteration count, and one iteration is one packet: 1024
    // allocations over 512 iterations are reported as 2.
    state.counters["allocs_per_packet"] =
        benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

void BM_packet_path(benchmark::State &state)
{
    const alac_stream::Stream &stream = music();
    std::unique_ptr<raop_buffer_t, void (*)(raop_buffer_t *)> buffer(
        raop_buffer_init(stream.fmtp().c_str(), stream.aeskey(), stream.aesiv()), raop_buffer_destroy);
    if (!buffer) throw std::runtime_error("raop_buffer_init failed");
    auto packets = renumberable_packets();
    // Kept apart from index, which returns to 0 after 512 packets. On the second pass packet 0 is
    // sent as number 512, bytes 2 and 0, so the buffer sees a new packet and not a repeat. After
    // 65535 the number wraps to 0.
    uint16_t seqnum = 0;
    size_t index = 0;
    int64_t frames = 0;

    // Read after the setup, so that only allocations made from the loop onwards count.
    const uint64_t before = alloc_counter::count();
    for (auto _ : state) {
        std::vector<uint8_t> &packet = packets[index];
        packet[2] = uint8_t(seqnum >> 8);
        packet[3] = uint8_t(seqnum);
        raop_buffer_queue(buffer.get(), packet.data(), uint16_t(packet.size()), 1);
        int length = 0;
        // Drains until null, so frames counts whatever comes out; the check after the loop needs
        // one frame per queued packet in total.
        while (void *frame = raop_buffer_dequeue(buffer.get(), &length, 0)) {
            benchmark::DoNotOptimize(frame);
            frames++;
        }
        seqnum++;
        index = (index + 1) % packets.size();
    }
    set_allocs_counter(state, alloc_counter::count() - before);
    if (frames != int64_t(state.iterations())) state.SkipWithError("a packet did not come out");
}

// libavcodec's ALAC decoder opened on the stream's configuration, used the plain way.
codec_context_ptr open_decoder(const alac_stream::Stream &stream)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    codec_context_ptr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::runtime_error("out of memory");
    // libavcodec frees extradata together with the context, so it must come from the av_malloc
    // family. The zeroed padding lets its bit reader run past the end.
    auto *extradata = static_cast<uint8_t *>(av_mallocz(36 + AV_INPUT_BUFFER_PADDING_SIZE));
    // A 12-byte header: the big-endian size 36, the tag and four zero bytes. The 24-byte cookie
    // follows at offset 12, which makes 36.
    const uint8_t atom[12] = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
    std::memcpy(extradata, atom, sizeof atom);
    std::memcpy(extradata + 12, stream.cookie().data(), 24);
    ctx->extradata = extradata;
    ctx->extradata_size = 36;
    // Frame threading would delay output, while the loop expects each packet's frame right after
    // sending it.
    ctx->thread_count = 1;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        throw std::runtime_error("cannot open the ALAC decoder");
    return ctx;
}

void BM_packet_floor(benchmark::State &state)
{
    const alac_stream::Stream &stream = music();
    auto decoder = open_decoder(stream);
    av_packet_ptr packet(av_packet_alloc());
    av_frame_ptr frame(av_frame_alloc());
    c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> aes(EVP_CIPHER_CTX_new());
    if (!packet || !frame || !aes) throw std::runtime_error("out of memory");
    // With a reference-counted buffer behind the packet, avcodec_send_packet takes a reference and
    // does not copy the data.
    packet->buf = av_buffer_allocz(32768 + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!packet->buf ||
        EVP_DecryptInit_ex(aes.get(), EVP_aes_128_cbc(), nullptr, stream.aeskey(), stream.aesiv()) != 1)
        throw std::runtime_error("setup failed");
    std::vector<int16_t> slot(stream.frame_bytes() / 2);
    const auto packets = renumberable_packets();
    size_t index = 0;
    int64_t frames = 0;

    const uint64_t before = alloc_counter::count();
    for (auto _ : state) {
        const std::vector<uint8_t> &rtp = packets[index];
        const int length = int(rtp.size()) - 12;
        // Only whole AES blocks are encrypted. A 100-byte payload gives 96 bytes to decrypt, and
        // the last 4 are copied as they are.
        const int blocks = length / 16 * 16;
        uint8_t *input = packet->buf->data;
        int written = 0;
        // A null cipher keeps the one chosen at setup. Setting the IV again restarts the CBC
        // chain, since each packet is encrypted on its own.
        EVP_DecryptInit_ex(aes.get(), nullptr, nullptr, stream.aeskey(), stream.aesiv());
        // With padding on, EVP_DecryptUpdate would hold back the last block for a final call that
        // is never made.
        EVP_CIPHER_CTX_set_padding(aes.get(), 0);
        EVP_DecryptUpdate(aes.get(), input, &written, rtp.data() + 12, blocks);
        std::memcpy(input + blocks, rtp.data() + 12 + blocks, size_t(length - blocks));
        packet->data = input;
        packet->size = length;
        if (avcodec_send_packet(decoder.get(), packet.get()) == 0 &&
            avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            // The decoder's output is planar, one array per channel. The loop interleaves it:
            // sample 3 goes to slot[6] and slot[7].
            const auto *left = reinterpret_cast<const int16_t *>(frame->data[0]);
            const auto *right = reinterpret_cast<const int16_t *>(frame->data[1]);
            for (int i = 0; i < frame->nb_samples; i++) {
                slot[2 * size_t(i)] = left[i];
                slot[2 * size_t(i) + 1] = right[i];
            }
            benchmark::DoNotOptimize(slot.data());
            av_frame_unref(frame.get());
            frames++;
        }
        index = (index + 1) % packets.size();
    }
    set_allocs_counter(state, alloc_counter::count() - before);
    if (frames != int64_t(state.iterations())) state.SkipWithError("a packet failed to decode");
}

BENCHMARK(BM_packet_floor);
BENCHMARK(BM_packet_path);

} // namespace
