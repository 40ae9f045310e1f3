// SPDX-License-Identifier: MIT
// Turns PCM into RTP audio packets for raop-send: libavcodec's ALAC encoder makes one frame of 352
// sample frames per packet, AES-128-CBC encrypts its whole 16-byte blocks (the tail stays clear,
// the stream's IV starts every packet), and a 12-byte RTP header goes in front. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct evp_cipher_ctx_st;

namespace raopsend
{

constexpr int frames_per_packet = 352;
constexpr const char *fmtp_text = "96 352 0 16 40 10 14 2 255 0 0 44100";
constexpr uint8_t payload_type = 0x60;

struct AesKey {
    uint8_t key[16];
    uint8_t iv[16];
};

class Packetizer
{
  public:
    // Without a key the payloads are sent in the clear. Throws std::runtime_error when the encoder
    // or the cipher can't be set up.
    explicit Packetizer(const std::optional<AesKey> &key);
    ~Packetizer();
    Packetizer(const Packetizer &) = delete;
    Packetizer &operator=(const Packetizer &) = delete;

    // The ALAC frame of exactly frames_per_packet interleaved stereo sample frames. It relies on
    // the stream's frame length (no sample count in its header).
    std::vector<uint8_t> encode(const int16_t *samples);

    // The whole RTP packet: header (marker bit on the first packet of a stream) and the payload,
    // encrypted when there is a key.
    std::vector<uint8_t> packet(const int16_t *samples, uint16_t seqnum, uint32_t timestamp, uint32_t ssrc,
                                bool marker);

  private:
    void encrypt(uint8_t *payload, size_t length);

    std::optional<AesKey> key_;
    evp_cipher_ctx_st *cipher_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *encoded_ = nullptr;
};

// Removes the 32-bit sample count from the header of a one-element ALAC frame that carries one.
// Frames without it are returned unchanged.
std::vector<uint8_t> drop_sample_count(const std::vector<uint8_t> &frame);

} // namespace raopsend
