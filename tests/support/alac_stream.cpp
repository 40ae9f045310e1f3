// SPDX-License-Identifier: MIT
#include "support/alac_stream.h"

#include "av_ptr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace alac_stream
{

namespace
{

// Builds a test audio stream in one pass. The Stream constructor synthesises the PCM for all
// packets at once, then per packet codes a slice, optionally encrypts the result and puts an RTP
// header in front. Compressed frames come from libavcodec and have their sample count removed, so
// they decode only with the frame length the constructor writes into the cookie and fmtp; escape
// frames are written bit by bit. The L16 helpers reuse a finished packet's PCM, header and keys,
// so both forms of a packet can be compared.
constexpr int channels = 2;
// libavcodec's ALAC encoder always announces this frame length; a shorter frame carries its own
// sample count in the element header.
constexpr uint32_t encoder_frame_length = 4096;

// Turns a failed step into a std::runtime_error; since this throws, the code after each call may
// rely on the condition.
void check(bool ok, const char *what)
{
    if (!ok) throw std::runtime_error(std::string("alac_stream: ") + what);
}

// Most significant bit first, as ALAC frames are written.
class BitWriter
{
  public:
    // Appends the low `bits` bits of value and ignores any higher ones. A zero byte is added
    // whenever the bit count reaches a byte boundary, so the unused end of the last byte stays
    // zero: put(1, 3) on an empty writer gives the single byte 0x20.
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
            used_++;
        }
    }
    // Ends the writer's use: the bytes are moved out but used_ keeps its count, so no put() may
    // follow.
    std::vector<uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
};

// Element header of one channel pair: tag 3 bits, instance 4, unused 12, has-size 1, shift 2,
// escape 1, then the 32-bit sample count when has-size is set.
constexpr int has_size_bit = 19;

// Removes the sample count from the header of a one-element frame, so that the frame relies on
// the stream's frame length. The count occupies bits 23 to 54: everything after it moves up by
// exactly four bytes.
std::vector<uint8_t> drop_sample_count(const std::vector<uint8_t> &frame)
{
    // Bytes up to index 6 are read below and the copy starts at index 7, so eight bytes are the
    // minimum.
    check(frame.size() > 7, "encoded frame too short");
    std::vector<uint8_t> out(frame.size() - 4);
    out[0] = frame[0];
    out[1] = frame[1];
    // Byte 2 holds stream bits 16 to 23. The has-size flag (mask 0x10) is cleared, and bit 23,
    // once the top bit of the count, is replaced by bit 55, the lowest bit of byte 6 and the first
    // one after the count. Bit 55 minus 32 is bit 23, so the remaining bytes can be copied without
    // shifting.
    out[2] = uint8_t((frame[2] & ~(0x80 >> (has_size_bit - 16)) & 0xfe) | (frame[6] & 0x01));
    std::copy(frame.begin() + 7, frame.end(), out.begin() + 3);
    return out;
}

// Tests bit 19 of the frame, which is mask 0x10 in byte 2; a frame too short to have that byte
// counts as having no sample count.
bool has_sample_count(const std::vector<uint8_t> &frame)
{
    return frame.size() > 2 && (frame[2] & (0x80 >> (has_size_bit - 16)));
}

codec_context_ptr open_encoder(uint32_t sample_rate)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    check(codec != nullptr, "no ALAC encoder");
    codec_context_ptr ctx(avcodec_alloc_context3(codec));
    check(ctx != nullptr, "out of memory");
    ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    ctx->sample_rate = int(sample_rate);
    av_channel_layout_default(&ctx->ch_layout, channels);
    check(avcodec_open2(ctx.get(), codec, nullptr) == 0, "cannot open the ALAC encoder");
    // Stream's constructor reads 24 bytes from offset 12 of the extradata, which needs exactly
    // these 36, and encode_frame's limit relies on the frame size.
    check(ctx->extradata_size == 36 && ctx->frame_size == int(encoder_frame_length),
          "unexpected ALAC encoder configuration");
    return ctx;
}

// One frame through a fresh encoder: each packet is then the encoder's (short) last frame, the
// only way its fixed frame length allows other packet sizes.
std::vector<uint8_t> encode_frame(const int16_t *pcm, uint32_t frames, uint32_t sample_rate)
{
    // This bounds frames_per_packet for compressed streams only; escape frames do not pass through
    // here.
    check(frames <= encoder_frame_length, "the ALAC encoder takes at most 4096 frames per packet");
    auto ctx = open_encoder(sample_rate);
    av_frame_ptr frame(av_frame_alloc());
    av_packet_ptr packet(av_packet_alloc());
    check(frame && packet, "out of memory");
    // The sample count, format and channel layout must be set before av_frame_get_buffer, which
    // sizes the planes from them.
    frame->nb_samples = int(frames);
    frame->format = AV_SAMPLE_FMT_S16P;
    check(av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) == 0, "out of memory");
    check(av_frame_get_buffer(frame.get(), 0) == 0, "out of memory");
    // The encoder takes planar samples, so the interleaved input is split: pcm[0], pcm[2] and so
    // on go to plane 0, the odd indexes to plane 1.
    for (int ch = 0; ch < channels; ch++) {
        auto *plane = reinterpret_cast<int16_t *>(frame->data[ch]);
        for (uint32_t i = 0; i < frames; i++)
            plane[i] = pcm[2 * i + size_t(ch)];
    }
    check(avcodec_send_frame(ctx.get(), frame.get()) == 0, "encoder refused the frame");
    check(avcodec_receive_packet(ctx.get(), packet.get()) == 0, "encoder gave no packet");
    std::vector<uint8_t> out(packet->data, packet->data + packet->size);
    // A full 4096-frame packet has no count to remove and is returned as encoded; a 352-frame one
    // loses its four count bytes.
    return has_sample_count(out) ? drop_sample_count(out) : out;
}

// Tones plus a little noise per channel, with frequencies and noise chosen by the seed.
std::vector<int16_t> make_signal(size_t frames, uint32_t seed, uint32_t sample_rate)
{
    // Adding 1 gives seed 0 the state 1. The xorshift below would return zero forever from a zero
    // state.
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const double rate = sample_rate;
    const double pi2 = 2 * 3.14159265358979323846;
    // The first two draws pick the tones, 110 to 809 Hz on the left and 150 to 1049 Hz on the
    // right. Later draws are noise, so changing the order of draws changes the signal of every
    // seed.
    const double tone[channels] = {110.0 + next() % 700, 150.0 + next() % 900};
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; i++) {
        for (int ch = 0; ch < channels; ch++) {
            const double t = double(i) / rate;
            const double v = 9000 * std::sin(pi2 * tone[ch] * t) + 4000 * std::sin(pi2 * 2.5 * tone[ch] * t) +
                             2500 * std::sin(pi2 * 0.31 * tone[ch] * t) * std::sin(pi2 * 3 * t);
            // Noise lies between -600 and 600. With the tone amplitudes 9000, 4000 and 2500 the
            // sum stays within about 16100, so the int16_t cast below cannot overflow.
            const int noise = int(next() % 1201) - 600;
            pcm[i * channels + size_t(ch)] = int16_t(std::lround(v) + noise);
        }
    }
    return pcm;
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
    put_be16(p, uint16_t(v >> 16));
    put_be16(p + 2, uint16_t(v));
}

} // namespace

// The header takes 23 bits, so samples are not byte-aligned. For 352 frames without a count that
// is 23 + 11264 + 3 = 11290 bits, or 1412 bytes; leaving out the end tag makes it 1411, and a
// count adds four.
std::vector<uint8_t> escape_frame(const int16_t *pcm, uint32_t frames, bool with_samples, bool end_tag)
{
    BitWriter bits;
    bits.put(1, 3);  // channel pair element
    bits.put(0, 4);  // element instance
    bits.put(0, 12); // unused
    bits.put(with_samples ? 1 : 0, 1);
    bits.put(0, 2); // no shifted-out low bytes
    bits.put(1, 1); // escape: samples follow uncompressed
    if (with_samples) bits.put(frames, 32);
    for (size_t i = 0; i < size_t(frames) * channels; i++)
        bits.put(uint16_t(pcm[i]), 16);
    if (end_tag) bits.put(7, 3); // end of frame
    return bits.take();
}

void encrypt_payload(std::vector<uint8_t> &payload, const uint8_t key[16], const uint8_t iv[16])
{
    // Rounds down to whole blocks: of 1412 bytes, 1408 are encrypted and 4 stay clear. A payload
    // under 16 bytes is left entirely as it is.
    const int blocks = int(payload.size() / 16 * 16);
    if (blocks == 0) return;
    c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    // Each call starts again from the given IV, so every packet decrypts without its predecessors.
    // Whole blocks leave nothing buffered in the cipher, which is why no final call follows and
    // written must equal blocks.
    check(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_EncryptUpdate(ctx.get(), payload.data(), &written, payload.data(), blocks) == 1 &&
              written == blocks,
          "AES encryption failed");
}

Stream::Stream(const Options &options) : options_(options)
{
    const uint32_t frames = options.frames_per_packet;
    check(frames > 0, "frames_per_packet must be positive");
    if (options.encrypted)
        check(RAND_bytes(aeskey_, sizeof aeskey_) == 1 && RAND_bytes(aesiv_, sizeof aesiv_) == 1,
              "no random bytes");

    // The fmtp a sender announces, with the entropy-coder parameters the encoder uses.
    const auto encoder = open_encoder(options.sample_rate);
    // Skips the 12 bytes of size, tag and version that precede the 24-byte configuration in the
    // extradata.
    const uint8_t *config = encoder->extradata + 12;
    cookie_.assign(config, config + 24);
    // Replaces the encoder's 4096 with the real packet length. Decoders need it here because the
    // frames no longer state their own count.
    put_be32(cookie_.data(), frames);
    cookie_[9] = channels;
    put_be16(cookie_.data() + 10, 255);
    put_be32(cookie_.data() + 12, 0);
    put_be32(cookie_.data() + 16, 0);
    fmtp_ = std::to_string(options.payload_type) + " " + std::to_string(frames);
    // Bytes 4 to 9 are single-byte fields, so each becomes one decimal number; the wider fields
    // are written out separately below and must match the values put in the cookie.
    for (int i = 4; i < 10; i++)
        fmtp_ += " " + std::to_string(cookie_[size_t(i)]);
    fmtp_ += " 255 0 0 " + std::to_string(options.sample_rate);

    const std::vector<int16_t> signal =
        make_signal(size_t(frames) * options.packets, options.seed, options.sample_rate);
    packets_.reserve(options.packets);
    for (size_t n = 0; n < options.packets; n++) {
        Packet packet;
        // The cast wraps the number: starting at 65535, the second packet gets 0. The timestamp
        // wraps likewise at 32 bits.
        packet.seqnum = uint16_t(options.first_seqnum + n);
        packet.timestamp = uint32_t(options.first_timestamp + n * frames);
        const int16_t *pcm = signal.data() + n * frames * channels;
        packet.pcm.assign(pcm, pcm + size_t(frames) * channels);
        switch (options.coding) {
        case Coding::compressed:
            packet.alac = encode_frame(pcm, frames, options.sample_rate);
            break;
        case Coding::escape:
        case Coding::escape_with_samples:
        case Coding::escape_untagged:
        case Coding::escape_with_samples_untagged:
            packet.alac = escape_frame(pcm, frames,
                                       options.coding == Coding::escape_with_samples ||
                                           options.coding == Coding::escape_with_samples_untagged,
                                       options.coding == Coding::escape ||
                                           options.coding == Coding::escape_with_samples);
            break;
        }
        // Encryption works in place, so it is given a copy and packet.alac keeps the plain frame.
        std::vector<uint8_t> payload = packet.alac;
        if (options.encrypted) encrypt_payload(payload, aeskey_, aesiv_);
        packet.rtp.resize(12);
        // RTP version 2, with no padding, extension or contributing sources, hence the fixed
        // 12-byte header.
        packet.rtp[0] = 0x80;
        packet.rtp[1] = options.payload_type & 0x7f;
        put_be16(&packet.rtp[2], packet.seqnum);
        put_be32(&packet.rtp[4], packet.timestamp);
        put_be32(&packet.rtp[8], options.ssrc);
        packet.rtp.insert(packet.rtp.end(), payload.begin(), payload.end());
        packets_.push_back(std::move(packet));
    }
}

// Changes a copy only. The payload stays valid because the header takes no part in its encryption;
// an index out of range throws.
std::vector<uint8_t> Stream::rtp_with_seqnum(size_t index, uint16_t seqnum) const
{
    std::vector<uint8_t> rtp = packets_.at(index).rtp;
    put_be16(&rtp[2], seqnum);
    return rtp;
}

// Samples keep the host's byte order, unlike l16_payload. The range is not checked, so last must
// not exceed size(); first >= last gives an empty result.
std::vector<uint8_t> Stream::pcm_bytes(size_t first, size_t last) const
{
    std::vector<uint8_t> bytes;
    for (size_t i = first; i < last; i++) {
        const auto *data = reinterpret_cast<const uint8_t *>(packets_[i].pcm.data());
        bytes.insert(bytes.end(), data, data + frame_bytes());
    }
    return bytes;
}

// `samples` counts single values, not stereo frames, so 352 frames need 704.
std::vector<uint8_t> l16_payload(const int16_t *pcm, size_t samples)
{
    std::vector<uint8_t> payload(samples * 2);
    for (size_t i = 0; i < samples; i++)
        put_be16(&payload[2 * i], uint16_t(pcm[i]));
    return payload;
}

std::vector<uint8_t> l16_rtp(const Stream &stream, size_t index, uint32_t frames)
{
    const Packet &packet = stream.packets().at(index);
    // Clamping lets the default UINT32_MAX mean the whole packet and keeps the read inside its
    // PCM.
    frames = std::min(frames, stream.options().frames_per_packet);
    std::vector<uint8_t> payload = l16_payload(packet.pcm.data(), size_t(frames) * channels);
    if (stream.aeskey()) encrypt_payload(payload, stream.aeskey(), stream.aesiv());
    std::vector<uint8_t> rtp(packet.rtp.begin(), packet.rtp.begin() + 12);
    rtp.insert(rtp.end(), payload.begin(), payload.end());
    return rtp;
}

} // namespace alac_stream
