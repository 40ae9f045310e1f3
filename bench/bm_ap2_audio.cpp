// SPDX-License-Identifier: MIT
// An AirPlay 2 audio packet (node-airtunes2's: an uncompressed 352-frame ALAC frame sealed with
// ChaCha20-Poly1305) against the bare primitives it is made of:
//   BM_ap2_packet_floor  the EVP open on a context keyed once (the nonce set per packet), then
//                        raop_buffer_queue of the clear packet and the raop_buffer_dequeue calls
//                        that hand the frame out;
//   BM_ap2_packet_path   one raop_rtp_handle_data on an idle AirPlay 2 session (paced off), whose
//                        frame reaches the host's audio_write.
// Both report allocs_per_packet, the heap allocations of the whole process per packet.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "c_ptr.h"
#include "raop_buffer.h"
#include "raop_rtp.h"
#include "secure_channel.h"
#include "support/alac_stream.h"
#include "support/ap2_peer.h"
#include "support_alloc_counter.h"

namespace
{

constexpr size_t stream_packets = 512;
constexpr char fmtp[] = "96 352 0 16 40 10 14 2 255 0 0 44100";
constexpr std::array<uint8_t, secure_frame::key_bytes> key = {
    0x3b, 0x6e, 0xb6, 0x6b, 0x8c, 0x94, 0xf2, 0x12, 0x3f, 0xd6, 0x1e, 0x83, 0x93, 0x06, 0x56, 0x14,
    0x4a, 0x99, 0xa1, 0x3b, 0x19, 0xed, 0x61, 0xc1, 0xc7, 0xa0, 0xaf, 0xcc, 0x04, 0xe2, 0xb7, 0x54};
constexpr size_t header = 12, tag = 16, nonce_tail = 8;

// The sender's datagrams of a music-like stream: header, ciphertext, tag, nonce tail (the
// sequence number, little-endian). The sequence number is not in the AAD: the benchmarks renumber
// the packets as they go round, so that the numbers keep counting up.
std::vector<std::vector<uint8_t>> sealed_packets()
{
    alac_stream::Options options;
    options.packets = stream_packets;
    options.seed = 2024;
    options.encrypted = false;
    options.coding = alac_stream::Coding::escape_with_samples;
    options.first_timestamp = 88200;
    const alac_stream::Stream stream(options);
    std::vector<std::vector<uint8_t>> packets;
    for (const alac_stream::Packet &packet : stream.packets())
        packets.push_back(ap2_peer::seal_packet(packet.rtp, key, packet.seqnum));
    return packets;
}

void renumber(std::vector<uint8_t> &packet, uint16_t seqnum)
{
    packet[2] = uint8_t(seqnum >> 8);
    packet[3] = uint8_t(seqnum);
}

void set_allocs_counter(benchmark::State &state, uint64_t allocations)
{
    state.counters["allocs_per_packet"] =
        benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

void no_log(int, const char *) {}

int64_t host_frames = 0;

void BM_ap2_packet_path(benchmark::State &state)
{
    auto packets = sealed_packets();
    c_ptr<logger_t, logger_destroy> logger(logger_init());
    logger_set_callback(logger.get(), no_log);
    raop_callbacks_t callbacks{};
    callbacks.audio_open = [](void *, int, int, int) -> void * { return nullptr; };
    callbacks.audio_write = [](void *, void *, const void *frame, int) {
        benchmark::DoNotOptimize(frame);
        host_frames++;
    };
    callbacks.audio_close = [](void *, void *) {};
    c_ptr<raop_rtp_t, raop_rtp_destroy> rtp(
        raop_rtp_init(logger.get(), &callbacks, "IN IP4 127.0.0.1", fmtp, nullptr, nullptr));
    if (!rtp) throw std::runtime_error("raop_rtp_init failed");
    raop_rtp_set_audio_key(rtp.get(), key.data());
    raop_rtp_set_paced(rtp.get(), 0);
    uint16_t seqnum = 0;
    size_t index = 0;
    host_frames = 0;

    const uint64_t before = alloc_counter::count();
    for (auto _ : state) {
        std::vector<uint8_t> &packet = packets[index];
        renumber(packet, seqnum);
        raop_rtp_handle_data(rtp.get(), nullptr, packet.data(), packet.size(), 1);
        seqnum++;
        index = (index + 1) % packets.size();
    }
    set_allocs_counter(state, alloc_counter::count() - before);
    if (host_frames != int64_t(state.iterations())) state.SkipWithError("a packet did not come out");
}

void BM_ap2_packet_floor(benchmark::State &state)
{
    auto packets = sealed_packets();
    std::unique_ptr<raop_buffer_t, void (*)(raop_buffer_t *)> buffer(raop_buffer_init(fmtp, nullptr, nullptr),
                                                                     raop_buffer_destroy);
    c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cipher(EVP_CIPHER_CTX_new());
    if (!buffer || !cipher ||
        EVP_DecryptInit_ex(cipher.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
        throw std::runtime_error("setup failed");
    std::vector<uint8_t> plain(RAOP_BUFFER_MAX_PACKET);
    uint16_t seqnum = 0;
    size_t index = 0;
    int64_t frames = 0;

    const uint64_t before = alloc_counter::count();
    for (auto _ : state) {
        std::vector<uint8_t> &packet = packets[index];
        renumber(packet, seqnum);
        const size_t text = packet.size() - header - tag - nonce_tail;
        std::array<uint8_t, secure_frame::nonce_bytes> nonce{};
        std::memcpy(nonce.data() + 4, packet.data() + packet.size() - nonce_tail, nonce_tail);
        int length = 0, final_length = 0;
        if (EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
            EVP_DecryptUpdate(cipher.get(), nullptr, &length, packet.data() + 4, 8) != 1 ||
            EVP_DecryptUpdate(cipher.get(), plain.data() + header, &length, packet.data() + header,
                              int(text)) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_AEAD_SET_TAG, int(tag),
                                packet.data() + header + text) != 1 ||
            EVP_DecryptFinal_ex(cipher.get(), plain.data() + header + length, &final_length) != 1) {
            state.SkipWithError("a packet failed its tag");
            break;
        }
        std::memcpy(plain.data(), packet.data(), header);
        raop_buffer_queue(buffer.get(), plain.data(), uint16_t(header + text), 1);
        int bytes = 0;
        while (void *frame = raop_buffer_dequeue(buffer.get(), &bytes, 1)) {
            benchmark::DoNotOptimize(frame);
            frames++;
        }
        seqnum++;
        index = (index + 1) % packets.size();
    }
    set_allocs_counter(state, alloc_counter::count() - before);
    if (frames != int64_t(state.iterations())) state.SkipWithError("a packet did not come out");
}

BENCHMARK(BM_ap2_packet_floor);
BENCHMARK(BM_ap2_packet_path);

} // namespace
