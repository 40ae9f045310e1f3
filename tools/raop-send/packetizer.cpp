// SPDX-License-Identifier: MIT
#include "packetizer.h"

#include "audio_source.h"

#include "av_ptr.h"
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace raopsend
{

namespace
{

using CodecContext = codec_context_ptr;

void require(bool condition, const char *what)
{
    if (!condition) throw std::runtime_error(what);
}

// The encoder fixes its frame length at 4096; a shorter frame is only allowed as its last one, so
// every packet comes from an encoder of its own.
CodecContext open_encoder()
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    require(codec, "libavcodec has no ALAC encoder");
    CodecContext ctx(avcodec_alloc_context3(codec));
    require(ctx != nullptr, "out of memory");
    ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    ctx->sample_rate = samples_per_second;
    av_channel_layout_default(&ctx->ch_layout, channel_count);
    require(avcodec_open2(ctx.get(), codec, nullptr) == 0, "cannot open the ALAC encoder");
    // Its configuration record must agree with the fmtp we announce: bit depth 16, history_mult
    // 40, initial_history 10, rice_limit 14 (bytes 17 to 20 of the 36-byte 'alac' atom).
    require(ctx->extradata_size == 36 && ctx->extradata[17] == 16 && ctx->extradata[18] == 40 &&
                ctx->extradata[19] == 10 && ctx->extradata[20] == 14,
            "the ALAC encoder's parameters differ from the announced fmtp");
    return ctx;
}

// The element header: tag 3 bits, instance 4, unused 12, has-size 1, shift 2, escape 1, then the
// 32-bit sample count when has-size is set.
constexpr uint8_t has_size_mask = 0x10; // bit 19 of the frame, in byte 2

} // namespace

std::vector<uint8_t> drop_sample_count(const std::vector<uint8_t> &frame)
{
    if (frame.size() < 7 || !(frame[2] & has_size_mask)) return frame;
    // The count takes bits 23 to 54; everything behind it moves up by four bytes.
    std::vector<uint8_t> out(frame.size() - 4);
    out[0] = frame[0];
    out[1] = frame[1];
    out[2] = static_cast<uint8_t>((frame[2] & ~has_size_mask & 0xfe) | (frame[6] & 0x01));
    std::memcpy(out.data() + 3, frame.data() + 7, frame.size() - 7);
    return out;
}

Packetizer::Packetizer(const std::optional<AesKey> &key) : key_(key)
{
    frame_ = av_frame_alloc();
    encoded_ = av_packet_alloc();
    require(frame_ && encoded_, "out of memory");
    frame_->nb_samples = frames_per_packet;
    frame_->format = AV_SAMPLE_FMT_S16P;
    frame_->sample_rate = samples_per_second;
    av_channel_layout_default(&frame_->ch_layout, channel_count);
    require(av_frame_get_buffer(frame_, 0) == 0, "out of memory");
    if (key_) {
        cipher_ = EVP_CIPHER_CTX_new();
        require(cipher_ &&
                    EVP_EncryptInit_ex(cipher_, EVP_aes_128_cbc(), nullptr, key_->key, key_->iv) == 1 &&
                    EVP_CIPHER_CTX_set_padding(cipher_, 0) == 1,
                "cannot set up AES-128-CBC");
    }
}

Packetizer::~Packetizer()
{
    EVP_CIPHER_CTX_free(cipher_);
    av_packet_free(&encoded_);
    av_frame_free(&frame_);
}

std::vector<uint8_t> Packetizer::encode(const int16_t *samples)
{
    CodecContext ctx = open_encoder();
    require(av_frame_make_writable(frame_) == 0, "out of memory");
    auto *left = reinterpret_cast<int16_t *>(frame_->data[0]);
    auto *right = reinterpret_cast<int16_t *>(frame_->data[1]);
    for (int i = 0; i < frames_per_packet; i++) {
        left[i] = samples[2 * i];
        right[i] = samples[2 * i + 1];
    }
    require(avcodec_send_frame(ctx.get(), frame_) == 0, "the ALAC encoder refused a frame");
    require(avcodec_receive_packet(ctx.get(), encoded_) == 0, "the ALAC encoder gave no frame");
    std::vector<uint8_t> out(encoded_->data, encoded_->data + encoded_->size);
    av_packet_unref(encoded_);
    return drop_sample_count(out);
}

void Packetizer::encrypt(uint8_t *payload, size_t length)
{
    const size_t whole = length / 16 * 16;
    if (whole == 0) return;
    int written = 0;
    require(EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, key_->iv) == 1 &&
                EVP_EncryptUpdate(cipher_, payload, &written, payload, static_cast<int>(whole)) == 1 &&
                static_cast<size_t>(written) == whole,
            "AES encryption failed");
}

std::vector<uint8_t> Packetizer::packet(const int16_t *samples, uint16_t seqnum, uint32_t timestamp,
                                        uint32_t ssrc, bool marker)
{
    const std::vector<uint8_t> payload = encode(samples);
    std::vector<uint8_t> out(12 + payload.size());
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0));
    out[2] = static_cast<uint8_t>(seqnum >> 8);
    out[3] = static_cast<uint8_t>(seqnum);
    for (int i = 0; i < 4; i++) {
        out[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        out[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    std::memcpy(out.data() + 12, payload.data(), payload.size());
    if (key_) encrypt(out.data() + 12, payload.size());
    return out;
}

} // namespace raopsend
