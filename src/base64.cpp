// SPDX-License-Identifier: MIT
#include "base64.h"

#include "c_ptr.h"

#include <cstdlib>
#include <cstring>
#include <memory>

// Converts between bytes and base64 text, with a caller's 64-character alphabet or the standard
// one. A codec holds the alphabet for encoding and its inverse, charmap, for decoding; a null
// codec argument selects one shared static codec. Encoding needs only the alphabet, so base64_init
// leaves charmap zeroed and the first decode fills it, writing to the codec. Callers size the
// encoder's buffer with base64_encoded_length, while the decoder allocates its own result and
// hands it over.
struct base64_s {
    char alphabet[65];
    unsigned char charmap[256];
    int charmap_ready;
    int use_padding;
    int skip_spaces;
};

namespace
{

constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real digits map to 0 to 63, so 64 and 128 can't collide with one.
constexpr unsigned char pad_value = 64;
constexpr unsigned char invalid_value = 128;

constexpr void fill_charmap(unsigned char *charmap, const char *alphabet)
{
    for (int i = 0; i < 256; i++)
        charmap[i] = invalid_value;
    for (int i = 0; i < 64; i++)
        charmap[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    // Set last, over the invalid mark, so that '=' is told apart from both digits and foreign
    // characters.
    charmap[static_cast<unsigned char>('=')] = pad_value;
}

// The shared default codec is complete at compile time, so threads decoding through it at the
// same time only ever read it.
constexpr base64_t make_default_codec()
{
    base64_t codec{};
    for (int i = 0; i < 64; i++)
        codec.alphabet[i] = standard_alphabet[i];
    fill_charmap(codec.charmap, standard_alphabet);
    codec.charmap_ready = 1;
    codec.use_padding = 1;
    codec.skip_spaces = 0;
    return codec;
}

// Not const, because codec_or_default returns it through the same mutable pointer type as a
// caller's codec.
constinit base64_t default_base64 = make_default_codec();

base64_t *codec_or_default(base64_t *base64)
{
    return base64 ? base64 : &default_base64;
}

void initialize_charmap(base64_t *base64)
{
    fill_charmap(base64->charmap, base64->alphabet);
    base64->charmap_ready = 1;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes white space in place; returns the remaining length.
size_t remove_spaces(char *text)
{
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (!is_space(*in)) *out++ = *in;
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

} // namespace

base64_t *base64_init(const char *alphabet, int use_padding, int skip_spaces)
{
    if (!alphabet) alphabet = standard_alphabet;
    if (std::strlen(alphabet) != 64) return nullptr;
    for (int i = 0; i < 64; i++) {
        const unsigned char c = static_cast<unsigned char>(alphabet[i]);
        // '=' must stay free to mean padding.
        if (c == '\r' || c == '\n' || c == '=' || c >= 0x80) return nullptr;
    }
    // Zeroed memory supplies both the terminator in alphabet[64] and charmap_ready = 0.
    auto *base64 = static_cast<base64_t *>(std::calloc(1, sizeof(base64_t)));
    if (!base64) return nullptr;
    std::memcpy(base64->alphabet, alphabet, 64);
    base64->use_padding = use_padding;
    base64->skip_spaces = skip_spaces;
    return base64;
}

void base64_destroy(base64_t *base64)
{
    std::free(base64);
}

// The result counts the terminating NUL. For 4 bytes it is 6 / 3 * 4 + 1 = 9 with padding, and 4 +
// 2 + 1 = 7 without.
int base64_encoded_length(base64_t *base64, int srclen)
{
    RAOP_ASSERT("base64", srclen >= 0);
    const base64_t *codec = codec_or_default(base64);
    if (codec->use_padding) return (srclen + 2) / 3 * 4 + 1;
    static const int tail[3] = {0, 2, 3};
    return srclen / 3 * 4 + tail[srclen % 3] + 1;
}

// dst must have room for base64_encoded_length bytes; the returned length leaves out the NUL
// written at the end.
int base64_encode(base64_t *base64, char *dst, const unsigned char *src, int srclen)
{
    RAOP_ASSERT("base64", srclen >= 0);
    const base64_t *codec = codec_or_default(base64);
    const char *alphabet = codec->alphabet;
    char *out = dst;
    int i = 0;
    for (; i + 2 < srclen; i += 3) {
        *out++ = alphabet[src[i] >> 2];
        *out++ = alphabet[((src[i] & 0x03) << 4) | (src[i + 1] >> 4)];
        *out++ = alphabet[((src[i + 1] & 0x0f) << 2) | (src[i + 2] >> 6)];
        *out++ = alphabet[src[i + 2] & 0x3f];
    }
    // One leftover byte fills two digits, the second padded with zero bits: 0x41 gives 16 and 16,
    // "QQ" in the standard alphabet.
    if (srclen - i == 1) {
        *out++ = alphabet[src[i] >> 2];
        *out++ = alphabet[(src[i] & 0x03) << 4];
        if (codec->use_padding) {
            *out++ = '=';
            *out++ = '=';
        }
    } else if (srclen - i == 2) {
        *out++ = alphabet[src[i] >> 2];
        *out++ = alphabet[((src[i] & 0x03) << 4) | (src[i + 1] >> 4)];
        *out++ = alphabet[(src[i + 1] & 0x0f) << 2];
        if (codec->use_padding) *out++ = '=';
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}

// On success *dst is a malloc'd buffer the caller must free, and the result is its byte count.
// Each failure has its own negative code and leaves *dst untouched.
int base64_decode(base64_t *base64, unsigned char **dst, const char *src, int srclen)
{
    RAOP_ASSERT("base64", srclen >= 0);
    base64_t *codec = codec_or_default(base64);
    if (!codec->charmap_ready) initialize_charmap(codec);

    const size_t n = static_cast<size_t>(srclen);
    // Working on a copy keeps src unchanged while spaces are removed and padding is added. The 4
    // spare bytes cover at most two '=' and the NUL.
    c_ptr<char, std::free> copy(static_cast<char *>(std::malloc(n + 4)));
    if (!copy) return -1;
    char *text = copy.get();
    // With srclen 0, src is not touched and may be null.
    if (n > 0) std::memcpy(text, src, n);
    text[n] = '\0';
    // Either way the text ends at the first NUL, even when srclen reaches past it.
    size_t len = codec->skip_spaces ? remove_spaces(text) : std::strlen(text);

    // Restoring the omitted padding lets one loop serve both kinds of codec. A remainder of 1
    // carries only 6 bits, less than a byte, so it is refused.
    if (!codec->use_padding) {
        switch (len % 4) {
        case 1:
            return -2;
        case 2:
            text[len++] = '=';
            text[len++] = '=';
            break;
        case 3:
            text[len++] = '=';
            break;
        }
        text[len] = '\0';
    }
    if (len % 4 != 0) return -3;

    size_t expected = len / 4 * 3;
    // len is a multiple of 4 here, so a non-empty text has at least 4 characters and len - 2 is in
    // range.
    if (len > 0 && text[len - 1] == '=') {
        expected--;
        if (text[len - 2] == '=') expected--;
    }
    // One byte more than needed, so that an empty result is still a buffer to free.
    c_ptr<unsigned char, std::free> output(static_cast<unsigned char *>(std::malloc(expected + 1)));
    if (!output) return -4;

    const unsigned char *charmap = codec->charmap;
    unsigned char *out = output.get();
    // "QUI=" has digits 16, 20, 8 and a pad: 16 << 2 | 20 >> 4 is 65, 4 << 4 | 8 >> 2 is 66, then
    // v3 ends the loop with the 2 bytes expected.
    for (size_t i = 0; i < len; i += 4) {
        const unsigned char v0 = charmap[static_cast<unsigned char>(text[i])];
        const unsigned char v1 = charmap[static_cast<unsigned char>(text[i + 1])];
        const unsigned char v2 = charmap[static_cast<unsigned char>(text[i + 2])];
        const unsigned char v3 = charmap[static_cast<unsigned char>(text[i + 3])];
        if (v0 == invalid_value || v1 == invalid_value || v2 == invalid_value || v3 == invalid_value)
            return -5;
        if (v0 == pad_value || v1 == pad_value) return -6;
        *out++ = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
        if (v2 == pad_value) break;
        *out++ = static_cast<unsigned char>(((v1 & 0x0f) << 4) | (v2 >> 2));
        if (v3 == pad_value) break;
        *out++ = static_cast<unsigned char>(((v2 & 0x03) << 6) | v3);
    }
    // Catches padding before the end: "QQ==QUJD" stops after 1 byte although 6 were expected.
    if (static_cast<size_t>(out - output.get()) != expected) return -7;

    *dst = output.release();
    return static_cast<int>(expected);
}
