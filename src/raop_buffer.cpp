// SPDX-License-Identifier: MIT
#include "raop_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "utils.h"

namespace
{

constexpr int kHeaderLength = RAOP_BUFFER_MIN_PACKET;
constexpr int kMaxPacketLength = RAOP_BUFFER_MAX_PACKET;
constexpr int kFmtpItems = 12;
constexpr int kRecordLength = 48;
constexpr int kChannels = 2;
constexpr size_t kPlaneAlign = 64;

struct raop_buffer_entry_t {
    int filled;
    uint8_t flags;
    uint8_t type;
    uint16_t seqnum;
    uint32_t timestamp;
    uint32_t ssrc;
    int audio_buffer_size;
    int audio_buffer_len;
    unsigned char *audio_buffer;
};

struct CodecContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct BufferRefFree {
    void operator()(AVBufferRef *b) const { av_buffer_unref(&b); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct Free {
    void operator()(void *p) const { std::free(p); }
};

uint32_t read_be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void write_be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The ALAC decoder: libavcodec's decoder with every buffer it reads or writes made here once.
// The packet owns the padded input area (the decryption output) for the decoder's life, and
// get_buffer2 hands the decoder one planar area sized for frame_length samples, so that a
// decoded frame never needs a buffer of libavcodec's pool.
class AlacDecoder
{
  public:
    // A decoder for a bit depth and a channel count, or null. Only 16-bit stereo is built.
    static std::unique_ptr<AlacDecoder> create(int bit_depth, int channels)
    {
        if (bit_depth != 16 || channels != kChannels) return nullptr;
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
        if (!codec) return nullptr;
        std::unique_ptr<AlacDecoder> decoder(new (std::nothrow) AlacDecoder);
        if (!decoder) return nullptr;
        decoder->context_.reset(avcodec_alloc_context3(codec));
        decoder->packet_.reset(av_packet_alloc());
        decoder->frame_.reset(av_frame_alloc());
        if (!decoder->context_ || !decoder->packet_ || !decoder->frame_) return nullptr;
        decoder->packet_->buf = av_buffer_allocz(kMaxPacketLength + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!decoder->packet_->buf) return nullptr;
        AVCodecContext *ctx = decoder->context_.get();
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->bits_per_coded_sample = bit_depth;
        ctx->thread_count = 1;
        ctx->thread_type = 0;
        // Bad packets come from the network: the decoder's complaints show only at debug verbosity.
        ctx->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
        ctx->opaque = decoder.get();
        ctx->get_buffer2 = get_buffer;
        return decoder;
    }

    // Configures the decoder from the 48-byte decoder configuration record. libavcodec takes the
    // ALAC specific configuration (bytes 24 to 47) inside an "alac" atom as its extradata.
    bool configure(const unsigned char record[kRecordLength])
    {
        frame_length_ = read_be32(record + 24);
        plane_stride_ =
            (size_t(frame_length_) * sizeof(int16_t) + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign;
        planes_.reset(av_buffer_allocz(plane_stride_ * kChannels));
        if (!planes_) return false;

        constexpr int atom_length = 12 + kRecordLength - 24;
        auto *extradata = static_cast<uint8_t *>(av_mallocz(atom_length + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!extradata) return false;
        write_be32(extradata, atom_length);
        std::memcpy(extradata + 4, "alac", 4);
        std::memcpy(extradata + 12, record + 24, kRecordLength - 24);
        AVCodecContext *ctx = context_.get();
        ctx->extradata = extradata; // freed with the context
        ctx->extradata_size = atom_length;
        ctx->sample_rate = int(std::min<uint32_t>(read_be32(record + 44), INT32_MAX));
        if (avcodec_open2(ctx, nullptr, nullptr) < 0) return false;
        return ctx->sample_fmt == AV_SAMPLE_FMT_S16P;
    }

    // The padded area the payload goes into before decode(): kMaxPacketLength bytes.
    unsigned char *input() const { return packet_->buf->data; }

    // Decodes `size` bytes of input() into `out` (capacity *out_size bytes) as
    // interleaved 16-bit samples and sets *out_size to the bytes written. A frame that fails to
    // decode leaves a whole buffer of silence instead.
    void decode(int size, unsigned char *out, int *out_size)
    {
        const int capacity = *out_size;
        std::memset(input() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        size = add_missing_end_tag(input(), size);
        packet_->data = input();
        packet_->size = size;
        AVFrame *frame = frame_.get();
        // An empty packet would put the decoder into draining: it is never sent.
        int ret = size > 0 ? avcodec_send_packet(context_.get(), packet_.get()) : AVERROR_INVALIDDATA;
        if (ret >= 0) ret = avcodec_receive_frame(context_.get(), frame);
        if (ret < 0) {
            std::memset(out, 0, size_t(capacity));
            *out_size = capacity;
            return;
        }
        const int samples = std::min(frame->nb_samples, capacity / int(kChannels * sizeof(int16_t)));
        const auto *left = reinterpret_cast<const int16_t *>(frame->data[0]);
        const auto *right = reinterpret_cast<const int16_t *>(frame->data[1]);
        auto *pcm = reinterpret_cast<int16_t *>(out);
        for (int i = 0; i < samples; i++) {
            pcm[2 * i] = left[i];
            pcm[2 * i + 1] = right[i];
        }
        *out_size = samples * kChannels * int(sizeof(int16_t));
        av_frame_unref(frame);
    }

  private:
    AlacDecoder() = default;

    static unsigned bit_at(const unsigned char *data, size_t pos)
    {
        return (data[pos >> 3] >> (7 - (pos & 7))) & 1;
    }

    // Uncompressed ("escape") frames from some senders stop right after their samples, without
    // the end-of-frame element that libavcodec requires. For a stereo escape frame whose samples
    // fit the frame length, this writes that element (three 1 bits) where the samples end, in
    // the zeroed padding after the payload when the payload has no room left, and returns the
    // size to decode. Any other frame is left as it is.
    int add_missing_end_tag(unsigned char *data, int size) const
    {
        // Header bits: element 3, instance 4, unused 12, has-size 1, shift 2, escape 1.
        constexpr size_t header_bits = 23;
        if (size < 3 || (data[0] >> 5) != 1 || !bit_at(data, 22)) return size;
        size_t pos = header_bits;
        uint64_t samples = frame_length_;
        if (bit_at(data, 19)) {
            if (size < 7) return size;
            samples = 0;
            for (int i = 0; i < 32; i++)
                samples = samples << 1 | bit_at(data, pos++);
        }
        if (samples == 0 || samples > frame_length_) return size;
        pos += samples * kChannels * 16;
        const size_t needed = (pos + 3 + 7) / 8;
        if (needed > size_t(size) + 1) return size; // payload cut short: not only the tag is missing
        for (int i = 0; i < 3; i++, pos++)
            data[pos >> 3] |= uint8_t(0x80 >> (pos & 7));
        return std::max(size, int(needed));
    }

    static int get_buffer(AVCodecContext *ctx, AVFrame *frame, int)
    {
        auto *self = static_cast<AlacDecoder *>(ctx->opaque);
        if (frame->format != AV_SAMPLE_FMT_S16P || frame->ch_layout.nb_channels != kChannels ||
            frame->nb_samples <= 0 || uint32_t(frame->nb_samples) > self->frame_length_)
            return AVERROR(EINVAL);
        frame->buf[0] = av_buffer_ref(self->planes_.get());
        if (!frame->buf[0]) return AVERROR(ENOMEM);
        for (int ch = 0; ch < kChannels; ch++)
            frame->data[ch] = self->planes_->data + size_t(ch) * self->plane_stride_;
        frame->extended_data = frame->data;
        frame->linesize[0] = int(self->plane_stride_);
        return 0;
    }

    std::unique_ptr<AVCodecContext, CodecContextFree> context_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVBufferRef, BufferRefFree> planes_;
    uint32_t frame_length_ = 0;
    size_t plane_stride_ = 0;
};

} // namespace

struct raop_buffer_s {
    unsigned char aeskey[16];
    unsigned char aesiv[16];
    alac_config_t alac_config;
    std::unique_ptr<AlacDecoder> alac;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> aes; // null for an unencrypted stream

    int is_empty;
    uint16_t first_seqnum;
    uint16_t last_seqnum;

    raop_buffer_entry_t entries[RAOP_BUFFER_LENGTH];
    uint32_t next_timestamp; // of the frame after the last one handed out

    int audio_block_size;
    std::unique_ptr<unsigned char, Free> audio_block;

    // The cipher context wipes its own copy of the key when it is freed; these are the buffer's.
    ~raop_buffer_s()
    {
        OPENSSL_cleanse(aeskey, sizeof aeskey);
        OPENSSL_cleanse(aesiv, sizeof aesiv);
    }
};

namespace
{

int seqnum_cmp(uint16_t a, uint16_t b)
{
    return int16_t(uint16_t(a - b));
}

// Reads the fmtp items as atoi does; the caller's string is not changed.
int get_fmtp_info(alac_config_t *config, const char *fmtp)
{
    std::unique_ptr<char, Free> copy(strdup(fmtp));
    if (!copy) return -1;
    int items[kFmtpItems];
    char *position = copy.get();
    for (int &item : items) {
        if (!position) return -1;
        item = std::atoi(utils_strsep(&position, " "));
    }
    config->frame_length = uint32_t(items[1]);
    config->compatible_version = uint8_t(items[2]);
    config->bit_depth = uint8_t(items[3]);
    config->history_mult = uint8_t(items[4]);
    config->initial_history = uint8_t(items[5]);
    config->rice_limit = uint8_t(items[6]);
    config->channels = uint8_t(items[7]);
    config->max_run = uint16_t(items[8]);
    config->max_frame_bytes = uint32_t(items[9]);
    config->avg_bit_rate = uint32_t(items[10]);
    config->sample_rate = uint32_t(items[11]);
    if (config->bit_depth != 16) return -2;
    if (config->channels != 2) return -3;
    return 0;
}

bool set_decoder_info(AlacDecoder &alac, const alac_config_t &config)
{
    unsigned char record[kRecordLength] = {};
    write_be32(record + 24, config.frame_length);
    record[28] = config.compatible_version;
    record[29] = config.bit_depth;
    record[30] = config.history_mult;
    record[31] = config.initial_history;
    record[32] = config.rice_limit;
    record[33] = config.channels;
    record[34] = uint8_t(config.max_run >> 8);
    record[35] = uint8_t(config.max_run);
    write_be32(record + 36, config.max_frame_bytes);
    write_be32(record + 40, config.avg_bit_rate);
    write_be32(record + 44, config.sample_rate);
    return alac.configure(record);
}

// Decrypts the whole 16-byte blocks of the payload into `out` with the stream's key and IV (the
// chain restarts for every packet: the context keeps its key schedule, only the IV is set again)
// and copies the clear tail behind them.
bool decrypt_payload(raop_buffer_t *buffer, const unsigned char *payload, int length, unsigned char *out)
{
    const int encrypted = length / 16 * 16;
    if (buffer->aes && encrypted > 0) {
        EVP_CIPHER_CTX *ctx = buffer->aes.get();
        int written = 0;
        if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, buffer->aesiv) != 1 ||
            EVP_DecryptUpdate(ctx, out, &written, payload, encrypted) != 1 || written != encrypted)
            return false;
        std::memcpy(out + encrypted, payload + encrypted, size_t(length - encrypted));
    } else {
        std::memcpy(out, payload, size_t(length));
    }
    return true;
}

} // namespace

raop_buffer_t *raop_buffer_init(const char *fmtp, const unsigned char *aeskey, const unsigned char *aesiv)
{
    RAOP_ASSERT("raop_buffer", fmtp);
    if (aeskey || aesiv) {
        RAOP_ASSERT("raop_buffer", aeskey);
        RAOP_ASSERT("raop_buffer", aesiv);
    }

    std::unique_ptr<raop_buffer_t> buffer(new (std::nothrow) raop_buffer_t{});
    if (!buffer) return nullptr;
    if (get_fmtp_info(&buffer->alac_config, fmtp) < 0) return nullptr;
    const alac_config_t &config = buffer->alac_config;
    if (config.frame_length < RAOP_BUFFER_MIN_FRAME_LENGTH ||
        config.frame_length > RAOP_BUFFER_MAX_FRAME_LENGTH)
        return nullptr;

    const uint32_t frame_size = (config.frame_length * config.channels * config.bit_depth) >> 3;
    buffer->audio_block_size = int(RAOP_BUFFER_LENGTH * frame_size);
    buffer->audio_block.reset(static_cast<unsigned char *>(std::malloc(size_t(buffer->audio_block_size))));
    if (!buffer->audio_block) return nullptr;
    for (int i = 0; i < RAOP_BUFFER_LENGTH; i++) {
        raop_buffer_entry_t &entry = buffer->entries[i];
        entry.audio_buffer_size = int(frame_size);
        entry.audio_buffer_len = 0;
        entry.audio_buffer = buffer->audio_block.get() + size_t(i) * frame_size;
    }

    buffer->alac = AlacDecoder::create(config.bit_depth, config.channels);
    if (!buffer->alac || !set_decoder_info(*buffer->alac, config)) return nullptr;

    if (aeskey) {
        std::memcpy(buffer->aeskey, aeskey, sizeof buffer->aeskey);
        std::memcpy(buffer->aesiv, aesiv, sizeof buffer->aesiv);
        buffer->aes.reset(EVP_CIPHER_CTX_new());
        if (!buffer->aes ||
            EVP_DecryptInit_ex(buffer->aes.get(), EVP_aes_128_cbc(), nullptr, aeskey, aesiv) != 1 ||
            EVP_CIPHER_CTX_set_padding(buffer->aes.get(), 0) != 1)
            return nullptr;
    }
    buffer->is_empty = 1;
    return buffer.release();
}

void raop_buffer_destroy(raop_buffer_t *raop_buffer)
{
    delete raop_buffer;
}

const alac_config_t *raop_buffer_get_config(raop_buffer_t *raop_buffer)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    return &raop_buffer->alac_config;
}

int raop_buffer_queue(raop_buffer_t *raop_buffer, const unsigned char *data, unsigned short datalen,
                      int use_seqnum)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    if (datalen < kHeaderLength || datalen > kMaxPacketLength) return -1;
    RAOP_ASSERT("raop_buffer", data);

    const uint16_t seqnum = use_seqnum ? uint16_t((data[2] << 8) | data[3]) : raop_buffer->first_seqnum;
    if (!raop_buffer->is_empty && seqnum_cmp(seqnum, raop_buffer->first_seqnum) < 0) return 0;
    if (seqnum_cmp(seqnum, uint16_t(raop_buffer->first_seqnum + RAOP_BUFFER_LENGTH)) >= 0)
        raop_buffer_flush(raop_buffer, seqnum);

    raop_buffer_entry_t &entry = raop_buffer->entries[seqnum % RAOP_BUFFER_LENGTH];
    if (entry.filled && entry.seqnum == seqnum) return 0;

    entry.flags = data[0];
    entry.type = data[1];
    entry.seqnum = seqnum;
    entry.timestamp = read_be32(data + 4);
    entry.ssrc = read_be32(data + 8);
    entry.filled = 1;

    AlacDecoder &alac = *raop_buffer->alac;
    const int payload_length = datalen - kHeaderLength;
    int decoded = entry.audio_buffer_size;
    if (decrypt_payload(raop_buffer, data + kHeaderLength, payload_length, alac.input())) {
        alac.decode(payload_length, entry.audio_buffer, &decoded);
    } else {
        std::memset(entry.audio_buffer, 0, size_t(decoded));
    }
    entry.audio_buffer_len = decoded;

    if (raop_buffer->is_empty) {
        raop_buffer->first_seqnum = seqnum;
        raop_buffer->last_seqnum = seqnum;
        raop_buffer->is_empty = 0;
    }
    if (seqnum_cmp(seqnum, raop_buffer->last_seqnum) > 0) raop_buffer->last_seqnum = seqnum;
    return 1;
}

void *raop_buffer_dequeue(raop_buffer_t *raop_buffer, int *length, int no_resend)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    RAOP_ASSERT("raop_buffer", length);

    const int16_t window = int16_t(seqnum_cmp(raop_buffer->last_seqnum, raop_buffer->first_seqnum) + 1);
    if (raop_buffer->is_empty || window <= 0) return nullptr;

    raop_buffer_entry_t &entry = raop_buffer->entries[raop_buffer->first_seqnum % RAOP_BUFFER_LENGTH];
    if (!no_resend && !entry.filled && window < RAOP_BUFFER_LENGTH) return nullptr;
    raop_buffer->first_seqnum++;

    if (!entry.filled) {
        std::memset(entry.audio_buffer, 0, size_t(entry.audio_buffer_size));
        *length = entry.audio_buffer_size;
        return entry.audio_buffer;
    }
    entry.filled = 0;
    *length = entry.audio_buffer_len;
    entry.audio_buffer_len = 0;
    return entry.audio_buffer;
}

void *raop_buffer_dequeue_rtp(raop_buffer_t *raop_buffer, int *length, int no_resend, uint32_t *rtp)
{
    RAOP_ASSERT("raop_buffer", rtp);
    // The head's timestamp: its own when held, else counted back from the first held packet
    // behind it, else the one after the last frame handed out.
    uint32_t timestamp = raop_buffer->next_timestamp;
    const uint32_t frame_length = raop_buffer->alac_config.frame_length;
    if (!raop_buffer->is_empty) {
        const uint16_t head = raop_buffer->first_seqnum;
        for (uint16_t s = head; seqnum_cmp(s, raop_buffer->last_seqnum) <= 0; s++) {
            const raop_buffer_entry_t &entry = raop_buffer->entries[s % RAOP_BUFFER_LENGTH];
            if (entry.filled && entry.seqnum == s) {
                timestamp = entry.timestamp - uint32_t(seqnum_cmp(s, head)) * frame_length;
                break;
            }
        }
    }
    void *frame = raop_buffer_dequeue(raop_buffer, length, no_resend);
    if (frame) {
        *rtp = timestamp;
        raop_buffer->next_timestamp = timestamp + frame_length;
    }
    return frame;
}

void raop_buffer_handle_resends(raop_buffer_t *raop_buffer, raop_resend_cb_t resend_cb, void *opaque)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    RAOP_ASSERT("raop_buffer", resend_cb);

    if (seqnum_cmp(raop_buffer->first_seqnum, raop_buffer->last_seqnum) >= 0) return;
    uint16_t seqnum = raop_buffer->first_seqnum;
    while (seqnum_cmp(seqnum, raop_buffer->last_seqnum) < 0 &&
           !raop_buffer->entries[seqnum % RAOP_BUFFER_LENGTH].filled)
        seqnum++;
    if (seqnum != raop_buffer->first_seqnum)
        resend_cb(opaque, raop_buffer->first_seqnum, uint16_t(seqnum_cmp(seqnum, raop_buffer->first_seqnum)));
}

void raop_buffer_flush(raop_buffer_t *raop_buffer, int next_seq)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);

    for (raop_buffer_entry_t &entry : raop_buffer->entries) {
        entry.filled = 0;
        entry.audio_buffer_len = 0;
    }
    if (next_seq < 0 || next_seq > 0xffff) {
        raop_buffer->is_empty = 1;
    } else {
        raop_buffer->first_seqnum = uint16_t(next_seq);
        raop_buffer->last_seqnum = uint16_t(next_seq - 1);
    }
}
