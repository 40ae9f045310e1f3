// SPDX-License-Identifier: MIT
// raop_buffer: a window of slots indexed by sequence number, fixed in size when the buffer is made.
// raop_buffer_queue decrypts a packet's whole 16-byte blocks and decodes it (libavcodec ALAC, into
// buffers made here once; L16 by turning each big-endian sample around) straight into a block of
// PCM that its slot holds until the packet is handed out; the blocks come from a pool that grows to
// the most packets held at once.
// raop_buffer_head / raop_buffer_take hand the head out in sequence order, silence of its own
// length for a packet that never came. Missing runs
// are asked for through the session's resend callback, again with back-off (first_retry_ns doubling
// up to longest_retry_ns). No lock: the session's receive thread is its only user while it runs.
#include "raop_buffer.h"

#include "av_ptr.h"
#include "c_ptr.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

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

constexpr int header_length = RAOP_BUFFER_MIN_PACKET;
constexpr int max_packet_length = RAOP_BUFFER_MAX_PACKET;
constexpr int fmtp_items = 12;
constexpr int record_length = 48;
constexpr int channel_count = 2;
constexpr size_t plane_align = 64;

// One slot of the window. It holds sequence number `seqnum` when `filled`, and then its decoded
// frames in `audio` (a block of the pool) unless it `failed`; a slot of the window that does not is
// a missing packet, asked for again from `next_request_ns` on.
struct raop_buffer_entry_t {
    bool filled = false;
    bool failed = false; // did not decode: silence for the frames its timestamps span
    uint16_t seqnum = 0;
    uint32_t timestamp = 0;
    int frames = 0;                  // decoded samples per channel
    int32_t request_interval_ns = 0; // at most longest_retry_ns
    int64_t next_request_ns = 0;
    int16_t *audio = nullptr; // frame_length interleaved stereo samples, owned by the pool
};

constexpr int32_t first_retry_ns = 25'000'000;    // a resend request is repeated after this
constexpr int32_t longest_retry_ns = 400'000'000; // and then at doubling intervals up to this
constexpr unsigned restart_after_refusals = 8;    // refused packets in a row that restart the window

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
class alac_decoder
{
  public:
    // A decoder for a bit depth and a channel count, or null. Only 16-bit stereo is built.
    static std::unique_ptr<alac_decoder> create(int bit_depth, int channels)
    {
        if (bit_depth != 16 || channels != channel_count) return nullptr;
        // The lookup walks libavcodec's codec list: once for the process, not once a session.
        static const AVCodec *const codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
        if (!codec) return nullptr;
        std::unique_ptr<alac_decoder> decoder(new (std::nothrow) alac_decoder);
        if (!decoder) return nullptr;
        decoder->context_.reset(avcodec_alloc_context3(codec));
        decoder->packet_.reset(av_packet_alloc());
        decoder->frame_.reset(av_frame_alloc());
        if (!decoder->context_ || !decoder->packet_ || !decoder->frame_) return nullptr;
        // Not zero-filled: each packet writes its payload there and decode() clears the padding
        // after it.
        decoder->packet_->buf = av_buffer_alloc(max_packet_length + AV_INPUT_BUFFER_PADDING_SIZE);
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
    bool configure(const unsigned char record[record_length])
    {
        frame_length_ = read_be32(record + 24);
        plane_stride_ =
            (size_t(frame_length_) * sizeof(int16_t) + plane_align - 1) / plane_align * plane_align;
        planes_.reset(av_buffer_allocz(plane_stride_ * channel_count));
        if (!planes_) return false;

        constexpr int atom_length = 12 + record_length - 24;
        auto *extradata = static_cast<uint8_t *>(av_mallocz(atom_length + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!extradata) return false;
        write_be32(extradata, atom_length);
        std::memcpy(extradata + 4, "alac", 4);
        std::memcpy(extradata + 12, record + 24, record_length - 24);
        AVCodecContext *ctx = context_.get();
        ctx->extradata = extradata; // freed with the context
        ctx->extradata_size = atom_length;
        ctx->sample_rate = int(std::min<uint32_t>(read_be32(record + 44), INT32_MAX));
        if (avcodec_open2(ctx, nullptr, nullptr) < 0) return false;
        return ctx->sample_fmt == AV_SAMPLE_FMT_S16P;
    }

    // The padded area the payload goes into before decode(): max_packet_length bytes.
    unsigned char *input() const { return packet_->buf->data; }

    // Decodes `size` bytes of input() into `out` (capacity *out_size bytes) as
    // interleaved 16-bit samples and sets *out_size to the bytes written. A frame that fails to
    // decode leaves a whole buffer of silence instead and returns false.
    bool decode(int size, unsigned char *out, int *out_size)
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
            return false;
        }
        const int samples = std::min(frame->nb_samples, capacity / int(channel_count * sizeof(int16_t)));
        const auto *left = reinterpret_cast<const int16_t *>(frame->data[0]);
        const auto *right = reinterpret_cast<const int16_t *>(frame->data[1]);
        auto *pcm = reinterpret_cast<int16_t *>(out);
        for (int i = 0; i < samples; i++) {
            pcm[2 * i] = left[i];
            pcm[2 * i + 1] = right[i];
        }
        *out_size = samples * channel_count * int(sizeof(int16_t));
        av_frame_unref(frame);
        return true;
    }

  private:
    alac_decoder() = default;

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
        pos += samples * channel_count * 16;
        const size_t needed = (pos + 3 + 7) / 8;
        if (needed > size_t(size) + 1) return size; // payload cut short: not only the tag is missing
        for (int i = 0; i < 3; i++, pos++)
            data[pos >> 3] |= uint8_t(0x80 >> (pos & 7));
        return std::max(size, int(needed));
    }

    static int get_buffer(AVCodecContext *ctx, AVFrame *frame, int)
    {
        auto *self = static_cast<alac_decoder *>(ctx->opaque);
        if (frame->format != AV_SAMPLE_FMT_S16P || frame->ch_layout.nb_channels != channel_count ||
            frame->nb_samples <= 0 || uint32_t(frame->nb_samples) > self->frame_length_)
            return AVERROR(EINVAL);
        frame->buf[0] = av_buffer_ref(self->planes_.get());
        if (!frame->buf[0]) return AVERROR(ENOMEM);
        for (int ch = 0; ch < channel_count; ch++)
            frame->data[ch] = self->planes_->data + size_t(ch) * self->plane_stride_;
        frame->extended_data = frame->data;
        frame->linesize[0] = int(self->plane_stride_);
        return 0;
    }

    codec_context_ptr context_;
    av_packet_ptr packet_;
    av_frame_ptr frame_;
    av_buffer_ptr planes_;
    uint32_t frame_length_ = 0;
    size_t plane_stride_ = 0;
};

// The PCM blocks of the entries that hold a decoded packet, one packet's frames each. A block is
// made the first time more packets are held at once than ever before and goes back to the free list
// when its packet is handed out, so that the memory follows the packets really held (never more
// than the window's) and a stream that keeps pace reuses one or two blocks without allocating.
class pcm_pool
{
  public:
    // Blocks of `samples` samples, at most `most` of them, the first made now (the stream's first
    // packet needs it). False when memory fails.
    bool init(size_t samples, unsigned most)
    {
        samples_ = samples;
        try {
            blocks_.reserve(most);
            free_.reserve(most);
        } catch (const std::bad_alloc &) {
            return false;
        }
        int16_t *first = acquire();
        release(first);
        return first != nullptr;
    }

    // A block, or null when `most` are in use or memory fails.
    int16_t *acquire()
    {
        if (!free_.empty()) {
            int16_t *block = free_.back();
            free_.pop_back();
            return block;
        }
        if (blocks_.size() == blocks_.capacity()) return nullptr;
        // Left uninitialised: the decoder writes every sample handed out.
        std::unique_ptr<int16_t[]> block(new (std::nothrow) int16_t[samples_]);
        if (!block) return nullptr;
        blocks_.push_back(std::move(block)); // within the capacity reserved: does not throw
        return blocks_.back().get();
    }

    // Null does nothing.
    void release(int16_t *block)
    {
        if (block) free_.push_back(block); // every block made fits the capacity reserved
    }

    unsigned made() const { return unsigned(blocks_.size()); }

  private:
    size_t samples_ = 0;
    std::vector<std::unique_ptr<int16_t[]>> blocks_; // every block made
    std::vector<int16_t *> free_;                    // those not held by an entry
};

} // namespace

struct raop_buffer_s {
    unsigned char aeskey[16];
    unsigned char aesiv[16];
    alac_config_t alac_config;
    std::unique_ptr<alac_decoder> alac;             // null for an L16 stream
    c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> aes; // null for an unencrypted stream

    // The window: first_seqnum is the head, last_seqnum the highest number held or missing.
    bool is_empty = true;
    uint16_t first_seqnum = 0;
    uint16_t last_seqnum = 0;
    unsigned slots = 0; // the most packets the window spans
    // The ring: the next power of two at or above `slots`, so that it divides 65536 and the
    // sequence numbers of a window that spans their wrap still fall in distinct entries.
    unsigned ring = 0;
    std::vector<raop_buffer_entry_t> entries; // entry of seqnum s: s & (ring - 1)
    pcm_pool pool;                            // the entries' audio, at most `slots` blocks
    std::vector<int16_t> silence;             // frame_length frames of zeros
    unsigned missing = 0;                     // slots of the window that hold no packet
    unsigned refusals = 0;                    // packets refused in a row (too old or too far ahead)

    // The timestamp the head is expected to have (the end of the last frame handed out) and
    // silence still to hand out before it (a gap longer than the window).
    bool have_next_timestamp = false;
    uint32_t next_timestamp = 0;
    int last_frames = 0;
    uint32_t pending_silence = 0;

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
    c_ptr<char, std::free> copy(strdup(fmtp));
    if (!copy) return -1;
    int items[fmtp_items];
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

bool set_decoder_info(alac_decoder &alac, const alac_config_t &config)
{
    unsigned char record[record_length] = {};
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

// Decodes an L16 payload into `audio` (frame_length frames) and returns its frames, or 0 when it
// holds none or more than frame_length. Only the whole frames are decrypted: their whole 16-byte
// blocks are the payload's, since a partial frame at the end is shorter than a block.
int decode_pcm(raop_buffer_t *buffer, const unsigned char *payload, int length, int16_t *audio)
{
    const int frame_bytes = int(buffer->alac_config.channels) * int(sizeof(int16_t));
    const int frames = length / frame_bytes;
    if (frames == 0 || uint32_t(frames) > buffer->alac_config.frame_length) return 0;
    const int bytes = frames * frame_bytes;
    auto *samples = reinterpret_cast<unsigned char *>(audio);
    if (!decrypt_payload(buffer, payload, bytes, samples)) return 0;
    for (int i = 0; i < bytes / 2; i++)
        audio[i] = int16_t(uint16_t((samples[2 * i] << 8) | samples[2 * i + 1]));
    return frames;
}

// Reads RAOP_BUFFER_PCM_FORMAT after its "L16/": rate, channels and frames per packet, each below
// 2^32.
bool read_pcm_format(const char *text, uint32_t (&values)[3])
{
    const char *cursor = text;
    const char *end = text + std::strlen(text);
    const char before[] = {'\0', '/', ' '}; // what stands before each number
    for (int i = 0; i < 3; i++) {
        if (before[i] != '\0') {
            if (cursor == end || *cursor != before[i]) return false;
            cursor++;
        }
        auto [next, error] = std::from_chars(cursor, end, values[i]);
        if (error != std::errc() || next == cursor) return false;
        cursor = next;
    }
    return cursor == end;
}

} // namespace

namespace
{

raop_buffer_entry_t &slot(raop_buffer_t *buffer, uint16_t seqnum)
{
    return buffer->entries[seqnum & (buffer->ring - 1)];
}

bool holds(raop_buffer_t *buffer, uint16_t seqnum)
{
    const raop_buffer_entry_t &entry = slot(buffer, seqnum);
    return entry.filled && entry.seqnum == seqnum;
}

// Empties an entry; its block goes back to the pool.
void drop(raop_buffer_t *buffer, raop_buffer_entry_t &entry)
{
    buffer->pool.release(entry.audio);
    entry.audio = nullptr;
    entry.filled = false;
}

// Packets in the window, held or missing.
unsigned window_span(const raop_buffer_t *buffer)
{
    if (buffer->is_empty) return 0;
    const int span = seqnum_cmp(buffer->last_seqnum, buffer->first_seqnum) + 1;
    return span > 0 ? unsigned(span) : 0;
}

// The first packet held after the head, within the window.
std::optional<uint16_t> next_held(raop_buffer_t *buffer)
{
    const unsigned span = window_span(buffer);
    for (unsigned i = 1; i < span; i++) {
        const uint16_t seqnum = uint16_t(buffer->first_seqnum + i);
        if (holds(buffer, seqnum)) return seqnum;
    }
    return std::nullopt;
}

// Empties the window; the next packet starts a new one.
void clear(raop_buffer_t *buffer)
{
    for (raop_buffer_entry_t &entry : buffer->entries)
        drop(buffer, entry);
    buffer->is_empty = true;
    buffer->missing = 0;
    buffer->have_next_timestamp = false;
    buffer->pending_silence = 0;
}

// Marks the numbers after last_seqnum up to `seqnum` (excluded) missing, to be asked for at once.
void extend_window(raop_buffer_t *buffer, uint16_t seqnum)
{
    for (uint16_t s = uint16_t(buffer->last_seqnum + 1); s != seqnum; s++) {
        raop_buffer_entry_t &entry = slot(buffer, s);
        drop(buffer, entry);
        entry.seqnum = s;
        entry.next_request_ns = INT64_MIN;
        entry.request_interval_ns = first_retry_ns;
        buffer->missing++;
    }
    buffer->last_seqnum = seqnum;
}

// Frames of silence for the missing head: its share of the timestamps up to the next packet held,
// or a whole frame_length when they say nothing usable.
int missing_frames(raop_buffer_t *buffer)
{
    const int frame_length = int(buffer->alac_config.frame_length);
    std::optional<uint16_t> next = next_held(buffer);
    if (!next || !buffer->have_next_timestamp) return frame_length;
    const int64_t span = int32_t(slot(buffer, *next).timestamp - buffer->next_timestamp);
    const int64_t count = seqnum_cmp(*next, buffer->first_seqnum);
    if (span < count || span > count * frame_length) return frame_length;
    return int(std::min<int64_t>(frame_length, span - (count - 1))); // at least one frame for each after it
}

// Frames a packet that did not decode stands for: the timestamps up to the next packet, or as many
// as the previous packet had.
int failed_frames(raop_buffer_t *buffer, const raop_buffer_entry_t &entry)
{
    const int frame_length = int(buffer->alac_config.frame_length);
    const uint16_t after = uint16_t(entry.seqnum + 1);
    if (window_span(buffer) > 1 && holds(buffer, after)) {
        const int64_t span = int32_t(slot(buffer, after).timestamp - entry.timestamp);
        if (span > 0 && span <= frame_length) return int(span);
    }
    return buffer->last_frames > 0 ? buffer->last_frames : frame_length;
}

// A packet beyond the window. Nothing held is dropped for it: while a packet waits in the window
// it is refused. Otherwise the window starts again at it, the numbers in between given up as
// silence for the frames their timestamps span (up to the window's size); a packet very far
// ahead does that only after several refused in a row, so that stray packets cannot move the
// stream.
bool restart_at(raop_buffer_t *buffer, uint16_t seqnum, uint32_t timestamp)
{
    const unsigned span = window_span(buffer);
    for (unsigned i = 0; i < span; i++)
        if (holds(buffer, uint16_t(buffer->first_seqnum + i))) return false;
    const int distance = seqnum_cmp(seqnum, buffer->first_seqnum);
    if (distance >= int(4 * buffer->slots) && buffer->refusals < restart_after_refusals) return false;
    const uint32_t frame_length = buffer->alac_config.frame_length;
    uint32_t silence = 0;
    if (buffer->have_next_timestamp) {
        const int64_t gap = int32_t(timestamp - buffer->next_timestamp);
        if (gap > 0 && gap <= int64_t(distance) * frame_length)
            silence = uint32_t(std::min<int64_t>(gap, int64_t(buffer->slots) * frame_length));
    }
    const bool timed = buffer->have_next_timestamp;
    const uint32_t next = buffer->next_timestamp;
    clear(buffer);
    buffer->pending_silence = silence;
    buffer->have_next_timestamp = timed && silence > 0;
    buffer->next_timestamp = next;
    return true;
}

} // namespace

namespace
{

// What every buffer needs once its format is in alac_config: the window, the pool, the cipher.
bool set_up(raop_buffer_t *buffer, const unsigned char *aeskey, const unsigned char *aesiv)
{
    const alac_config_t &config = buffer->alac_config;
    if (config.frame_length < RAOP_BUFFER_MIN_FRAME_LENGTH ||
        config.frame_length > RAOP_BUFFER_MAX_FRAME_LENGTH)
        return false;

    try {
        buffer->slots = (RAOP_BUFFER_CAPACITY_FRAMES + config.frame_length - 1) / config.frame_length;
        buffer->ring = std::bit_ceil(buffer->slots);
        buffer->entries.resize(buffer->ring);
        buffer->silence.resize(size_t(config.frame_length) * channel_count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!buffer->pool.init(size_t(config.frame_length) * channel_count, buffer->slots)) return false;

    if (aeskey) {
        std::memcpy(buffer->aeskey, aeskey, sizeof buffer->aeskey);
        std::memcpy(buffer->aesiv, aesiv, sizeof buffer->aesiv);
        buffer->aes.reset(EVP_CIPHER_CTX_new());
        if (!buffer->aes ||
            EVP_DecryptInit_ex(buffer->aes.get(), EVP_aes_128_cbc(), nullptr, aeskey, aesiv) != 1 ||
            EVP_CIPHER_CTX_set_padding(buffer->aes.get(), 0) != 1)
            return false;
    }
    return true;
}

constexpr char pcm_prefix[] = "L16/";

} // namespace

raop_buffer_t *raop_buffer_init(const char *fmtp, const unsigned char *aeskey, const unsigned char *aesiv)
{
    RAOP_ASSERT("raop_buffer", fmtp);
    if (aeskey || aesiv) {
        RAOP_ASSERT("raop_buffer", aeskey);
        RAOP_ASSERT("raop_buffer", aesiv);
    }
    if (std::strncmp(fmtp, pcm_prefix, sizeof pcm_prefix - 1) == 0) {
        uint32_t values[3] = {};
        if (!read_pcm_format(fmtp + sizeof pcm_prefix - 1, values)) return nullptr;
        return raop_buffer_init_pcm(values[0], values[1], values[2], aeskey, aesiv);
    }

    std::unique_ptr<raop_buffer_t> buffer(new (std::nothrow) raop_buffer_t{});
    if (!buffer) return nullptr;
    if (get_fmtp_info(&buffer->alac_config, fmtp) < 0) return nullptr;
    if (!set_up(buffer.get(), aeskey, aesiv)) return nullptr;
    const alac_config_t &config = buffer->alac_config;
    buffer->alac = alac_decoder::create(config.bit_depth, config.channels);
    if (!buffer->alac || !set_decoder_info(*buffer->alac, config)) return nullptr;
    return buffer.release();
}

raop_buffer_t *raop_buffer_init_pcm(uint32_t sample_rate, unsigned channels, uint32_t frame_length,
                                    const unsigned char *aeskey, const unsigned char *aesiv)
{
    if (aeskey || aesiv) {
        RAOP_ASSERT("raop_buffer", aeskey);
        RAOP_ASSERT("raop_buffer", aesiv);
    }
    if (channels != channel_count || sample_rate == 0) return nullptr;
    std::unique_ptr<raop_buffer_t> buffer(new (std::nothrow) raop_buffer_t{});
    if (!buffer) return nullptr;
    alac_config_t &config = buffer->alac_config;
    config.frame_length = frame_length;
    config.bit_depth = 16;
    config.channels = uint8_t(channels);
    config.sample_rate = sample_rate;
    if (!set_up(buffer.get(), aeskey, aesiv)) return nullptr;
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

unsigned raop_buffer_slots(raop_buffer_t *raop_buffer)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    return raop_buffer->slots;
}

unsigned raop_buffer_blocks(raop_buffer_t *raop_buffer)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    return raop_buffer->pool.made();
}

unsigned raop_buffer_room(raop_buffer_t *raop_buffer)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    return raop_buffer->slots - std::min(raop_buffer->slots, window_span(raop_buffer));
}

int raop_buffer_queue(raop_buffer_t *raop_buffer, const unsigned char *data, unsigned short datalen,
                      int use_seqnum)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    raop_buffer_t *buffer = raop_buffer;
    if (datalen < header_length || datalen > max_packet_length) return -1;
    RAOP_ASSERT("raop_buffer", data);

    const uint32_t timestamp = read_be32(data + 4);
    uint16_t seqnum = uint16_t((data[2] << 8) | data[3]);
    if (!use_seqnum) seqnum = buffer->is_empty ? buffer->first_seqnum : uint16_t(buffer->last_seqnum + 1);
    if (!buffer->is_empty) {
        const int distance = seqnum_cmp(seqnum, buffer->first_seqnum);
        bool refused = distance < 0;
        if (distance >= int(buffer->slots) && !restart_at(buffer, seqnum, timestamp)) refused = true;
        if (refused) {
            buffer->refusals++;
            return 0;
        }
    }
    if (buffer->is_empty) {
        buffer->first_seqnum = seqnum;
        buffer->last_seqnum = uint16_t(seqnum - 1);
        buffer->is_empty = false;
        buffer->missing = 0;
    }
    buffer->refusals = 0;
    if (holds(buffer, seqnum)) return 0;
    // The window holds at most `slots` packets and the pool as many blocks, so a block is there
    // unless memory failed; then the packet stays missing.
    int16_t *audio = buffer->pool.acquire();
    if (!audio) return 0;
    if (seqnum_cmp(seqnum, buffer->last_seqnum) > 0) {
        extend_window(buffer, seqnum);
    } else {
        buffer->missing--; // a missing number within the window arrived
    }

    raop_buffer_entry_t &entry = slot(buffer, seqnum);
    drop(buffer, entry);
    entry.seqnum = seqnum;
    entry.timestamp = timestamp;
    entry.filled = true;

    const int payload_length = datalen - header_length;
    if (buffer->alac) {
        alac_decoder &alac = *buffer->alac;
        int decoded = int(buffer->alac_config.frame_length) * channel_count * int(sizeof(int16_t));
        entry.failed = !decrypt_payload(buffer, data + header_length, payload_length, alac.input()) ||
                       !alac.decode(payload_length, reinterpret_cast<unsigned char *>(audio), &decoded);
        entry.frames = entry.failed ? 0 : decoded / (channel_count * int(sizeof(int16_t)));
    } else {
        entry.frames = decode_pcm(buffer, data + header_length, payload_length, audio);
        entry.failed = entry.frames == 0;
    }
    if (entry.failed) {
        buffer->pool.release(audio); // its silence is the buffer's own
    } else {
        entry.audio = audio;
    }
    return 1;
}

int raop_buffer_head(raop_buffer_t *raop_buffer, uint32_t *timestamp)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    RAOP_ASSERT("raop_buffer", timestamp);
    raop_buffer_t *buffer = raop_buffer;
    if (buffer->pending_silence > 0) {
        *timestamp = buffer->next_timestamp;
        return RAOP_BUFFER_READY;
    }
    if (window_span(buffer) == 0) return RAOP_BUFFER_EMPTY;
    if (holds(buffer, buffer->first_seqnum)) {
        const raop_buffer_entry_t &entry = slot(buffer, buffer->first_seqnum);
        *timestamp = entry.timestamp;
        const bool unsized = entry.failed && buffer->last_frames == 0 &&
                             !(window_span(buffer) > 1 && holds(buffer, uint16_t(entry.seqnum + 1)));
        return unsized ? RAOP_BUFFER_UNSIZED : RAOP_BUFFER_READY;
    }
    if (buffer->have_next_timestamp) {
        *timestamp = buffer->next_timestamp;
    } else {
        // Counted back from the next packet held, a frame_length a packet.
        const uint16_t next = next_held(buffer).value_or(buffer->last_seqnum);
        *timestamp = slot(buffer, next).timestamp -
                     uint32_t(seqnum_cmp(next, buffer->first_seqnum)) * buffer->alac_config.frame_length;
    }
    return RAOP_BUFFER_MISSING;
}

const void *raop_buffer_take(raop_buffer_t *raop_buffer, int *length, uint32_t *timestamp)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    RAOP_ASSERT("raop_buffer", length);
    RAOP_ASSERT("raop_buffer", timestamp);
    raop_buffer_t *buffer = raop_buffer;
    const int state = raop_buffer_head(buffer, timestamp);
    if (state == RAOP_BUFFER_EMPTY) return nullptr;
    const int16_t *frames = buffer->silence.data();
    int count;
    if (buffer->pending_silence > 0) {
        count = int(std::min(buffer->pending_silence, buffer->alac_config.frame_length));
        buffer->pending_silence -= uint32_t(count);
    } else {
        raop_buffer_entry_t &entry = slot(buffer, buffer->first_seqnum);
        if (state != RAOP_BUFFER_MISSING) {
            count = entry.failed ? failed_frames(buffer, entry) : entry.frames;
            // The block goes back to the pool with its frames, which the next queue or take may
            // overwrite, not sooner.
            if (!entry.failed) frames = entry.audio;
            drop(buffer, entry);
        } else {
            count = missing_frames(buffer);
            buffer->missing--;
        }
        buffer->first_seqnum++;
        buffer->last_frames = count;
    }
    buffer->have_next_timestamp = true;
    buffer->next_timestamp = *timestamp + uint32_t(count);
    *length = count * channel_count * int(sizeof(int16_t));
    return frames;
}

void *raop_buffer_dequeue(raop_buffer_t *raop_buffer, int *length, int no_resend)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    RAOP_ASSERT("raop_buffer", length);
    uint32_t timestamp = 0;
    const int state = raop_buffer_head(raop_buffer, &timestamp);
    if (state == RAOP_BUFFER_EMPTY || (state == RAOP_BUFFER_MISSING && !no_resend)) return nullptr;
    return const_cast<void *>(raop_buffer_take(raop_buffer, length, &timestamp));
}

int64_t raop_buffer_request_resends(raop_buffer_t *raop_buffer, int64_t now_ns, raop_resend_cb_t resend_cb,
                                    void *opaque)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    RAOP_ASSERT("raop_buffer", resend_cb);
    raop_buffer_t *buffer = raop_buffer;
    int64_t next = INT64_MAX;
    if (buffer->missing == 0) return next;
    const unsigned span = window_span(buffer);
    unsigned run = 0; // missing numbers due now, ending before `i`
    for (unsigned i = 0; i <= span; i++) {
        const uint16_t seqnum = uint16_t(buffer->first_seqnum + i);
        bool due = false;
        if (i < span && !holds(buffer, seqnum)) {
            raop_buffer_entry_t &entry = slot(buffer, seqnum);
            if (entry.next_request_ns <= now_ns) {
                due = true;
                entry.next_request_ns = now_ns + entry.request_interval_ns;
                entry.request_interval_ns = std::min(entry.request_interval_ns * 2, longest_retry_ns);
            }
            next = std::min(next, entry.next_request_ns);
        }
        if (due) {
            run++;
        } else if (run > 0) {
            resend_cb(opaque, uint16_t(seqnum - run), uint16_t(run));
            run = 0;
        }
    }
    return next;
}

void raop_buffer_flush(raop_buffer_t *raop_buffer, int next_seq)
{
    RAOP_ASSERT("raop_buffer", raop_buffer);
    raop_buffer_t *buffer = raop_buffer;
    if (next_seq < 0 || next_seq > 0xffff || buffer->is_empty) {
        clear(buffer);
        if (next_seq >= 0 && next_seq <= 0xffff) {
            buffer->first_seqnum = uint16_t(next_seq);
            buffer->last_seqnum = uint16_t(next_seq - 1);
        }
        return;
    }
    // The packets held from next_seq on, within a window's span of it, stay; every other goes.
    const uint16_t head = uint16_t(next_seq);
    const uint16_t old_first = buffer->first_seqnum;
    const unsigned old_span = window_span(buffer);
    uint16_t last = uint16_t(head - 1);
    for (unsigned i = 0; i < old_span; i++) {
        const uint16_t seqnum = uint16_t(old_first + i);
        if (!holds(buffer, seqnum)) continue;
        const int ahead = seqnum_cmp(seqnum, head);
        if (ahead < 0 || ahead >= int(buffer->slots)) {
            drop(buffer, slot(buffer, seqnum));
        } else if (seqnum_cmp(seqnum, last) > 0) {
            last = seqnum;
        }
    }
    // The window runs from next_seq to the last packet kept. A number in it that is not held is
    // missing: one that was missing already keeps its requests' back-off, one new to the window
    // (next_seq behind the old head) is asked for at once.
    buffer->first_seqnum = head;
    buffer->last_seqnum = last;
    buffer->missing = 0;
    const unsigned span = window_span(buffer);
    for (unsigned i = 0; i < span; i++) {
        const uint16_t seqnum = uint16_t(head + i);
        if (holds(buffer, seqnum)) continue;
        buffer->missing++;
        const unsigned old_index = unsigned(uint16_t(seqnum - old_first));
        raop_buffer_entry_t &entry = slot(buffer, seqnum);
        if (old_index < old_span && entry.seqnum == seqnum) continue;
        drop(buffer, entry);
        entry.seqnum = seqnum;
        entry.next_request_ns = INT64_MIN;
        entry.request_interval_ns = first_retry_ns;
    }
    // What was to come before the head (its expected timestamp, silence for a gap) was before next_seq.
    buffer->have_next_timestamp = false;
    buffer->pending_silence = 0;
}
