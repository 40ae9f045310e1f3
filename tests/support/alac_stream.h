// SPDX-License-Identifier: MIT
// alac_stream: a sender's audio for tests and benchmarks. Makes a known PCM signal (tones plus
// noise, the same for the same seed), encodes it to ALAC packets of a fixed frame count, encrypts
// each payload as a sender does (AES-128-CBC over the whole 16-byte blocks with the stream's key
// and IV, the tail left clear) or leaves it clear, and wraps each in a 12-byte RTP header. The
// original PCM of every packet is kept for comparison. Construction throws std::runtime_error
// when the encoder or the cipher fails. No test framework is used here.
#ifndef RAOP_TESTS_ALAC_STREAM_H
#define RAOP_TESTS_ALAC_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace alac_stream
{

// How each frame is coded.
enum class Coding {
    compressed,          // libavcodec's ALAC encoder (which itself falls back to verbatim frames)
    escape,              // uncompressed ("escape") frames built here, no sample count in the header
    escape_with_samples, // uncompressed frames whose header carries the sample count
    // The same two forms without the end-of-frame element after the samples, as PulseAudio's and
    // PipeWire's senders write them.
    escape_untagged,
    escape_with_samples_untagged,
};

struct Options {
    uint32_t frames_per_packet = 352; // samples per channel in one packet (352 or 4096 in practice)
    size_t packets = 32;
    uint32_t seed = 1;     // selects the tones and the noise
    bool encrypted = true; // false: payloads are plain ALAC and aeskey()/aesiv() are null
    Coding coding = Coding::compressed;
    uint32_t sample_rate = 44100;
    uint16_t first_seqnum = 0;    // sequence numbers count up from here, wrapping at 65535
    uint32_t first_timestamp = 0; // advances by frames_per_packet per packet
    uint32_t ssrc = 0x5eed0001;
    uint8_t payload_type = 96; // RTP header byte 1 (marker bit clear)
};

struct Packet {
    uint16_t seqnum;
    uint32_t timestamp;
    std::vector<uint8_t> rtp;  // 12-byte RTP header + payload, ready to queue
    std::vector<int16_t> pcm;  // the original audio: frames_per_packet interleaved L/R samples
    std::vector<uint8_t> alac; // the payload before encryption
};

class Stream
{
  public:
    explicit Stream(const Options &options = Options());

    const Options &options() const { return options_; }
    // The SDP fmtp value a sender announces for this stream ("96 352 0 16 40 10 14 2 255 0 0 44100").
    const std::string &fmtp() const { return fmtp_; }
    // The 24-byte ALAC specific configuration (the "magic cookie") the fmtp describes.
    const std::vector<uint8_t> &cookie() const { return cookie_; }
    // 16-byte key and IV, or null for an unencrypted stream.
    const uint8_t *aeskey() const { return options_.encrypted ? aeskey_ : nullptr; }
    const uint8_t *aesiv() const { return options_.encrypted ? aesiv_ : nullptr; }

    const std::vector<Packet> &packets() const { return packets_; }
    const Packet &operator[](size_t index) const { return packets_[index]; }
    size_t size() const { return packets_.size(); }
    // Bytes of PCM in one full packet: frames_per_packet * 4.
    size_t frame_bytes() const { return size_t(options_.frames_per_packet) * 4; }
    // The PCM of packets first..last-1 as bytes, as a host must have received them.
    std::vector<uint8_t> pcm_bytes(size_t first, size_t last) const;

    // The RTP packet `index` with another sequence number written into its header.
    std::vector<uint8_t> rtp_with_seqnum(size_t index, uint16_t seqnum) const;

  private:
    Options options_;
    std::string fmtp_;
    std::vector<uint8_t> cookie_;
    uint8_t aeskey_[16] = {};
    uint8_t aesiv_[16] = {};
    std::vector<Packet> packets_;
};

// An uncompressed ALAC frame of interleaved 16-bit stereo PCM (`frames` samples per channel);
// with `with_samples` the header carries the sample count; with `end_tag` false the end-of-frame
// element is left out.
std::vector<uint8_t> escape_frame(const int16_t *pcm, uint32_t frames, bool with_samples,
                                  bool end_tag = true);

// AES-128-CBC encryption of the whole 16-byte blocks of `payload` in place, the tail left clear.
void encrypt_payload(std::vector<uint8_t> &payload, const uint8_t key[16], const uint8_t iv[16]);

// Interleaved 16-bit samples as an L16 payload (rtpmap "L16/<rate>/<channels>") carries them: each
// a big-endian word.
std::vector<uint8_t> l16_payload(const int16_t *pcm, size_t samples);
// Packet `index` of `stream` as an L16 stream sends it: the same RTP header, the first `frames`
// frames of its PCM (all of them by default) as an L16 payload, encrypted as the stream's ALAC
// payloads are when the stream has a key.
std::vector<uint8_t> l16_rtp(const Stream &stream, size_t index, uint32_t frames = UINT32_MAX);

} // namespace alac_stream

#endif
