// SPDX-License-Identifier: MIT
// Runs the three key operations on arbitrary text with a key generated at start-up. The first
// byte picks the address lengths, the second the output buffer sizes; the rest is the text.
#include "rsakey.h"

#include "support/test_key.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Set once by LLVMFuzzerInitialize and shared by every input.
rsakey_t *fuzz_key;
int fuzz_keylen;

rsakey_t *generate_key()
{
    const support::Key &generated = support::shared_key(1024);
    rsakey_t *key = rsakey_init_pem(generated.pem().c_str());
    fuzz_keylen = static_cast<int>(generated.size());
    if (!key) abort();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_key = generate_key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    static const unsigned char address[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                              2,    0x1b, 0x63, 0xff, 0xfe, 0x84, 0x5a, 1};
    const int ipaddrlen = (data[0] & 1) ? 16 : 4;
    // Gives 0 to 6, so the empty hardware address is tried as well.
    const int hwaddrlen = (data[0] >> 1) % 7;
    // Gives 160 to 191, always within sig[192].
    const int sign_size = 160 + (data[1] & 31);
    // Gives 0 to 31, always within out[32], including a buffer size of zero.
    const int out_size = data[1] >> 3;
    // The copy adds the terminator that c_str() needs; a zero byte inside the input ends the text
    // early for the key operations.
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    // Length of unpadded Base64: a 128-byte key gives 42 * 4 = 168, plus 3 for the 2 bytes left
    // over, so 171.
    const int sig_len = fuzz_keylen / 3 * 4 + (fuzz_keylen % 3 ? fuzz_keylen % 3 + 1 : 0);
    char sig[192];
    // The fill lets the check below see that a failed signing left the first byte of the buffer
    // untouched.
    memset(sig, 0x5a, sizeof(sig));
    int result = rsakey_sign(fuzz_key, sig, sign_size, text.c_str(), address, ipaddrlen, address, hwaddrlen);
    if (result < -3 || result > 0) abort();
    if (result == 0 && strlen(sig) != static_cast<size_t>(sig_len)) abort();
    if (result < 0 && sig[0] != 0x5a) abort();

    unsigned char out[32];
    result = rsakey_decrypt(fuzz_key, out, out_size, text.c_str());
    if (result < -5 || result > out_size) abort();
    result = rsakey_parseiv(fuzz_key, out, out_size, text.c_str());
    if (result < -2 || result > out_size) abort();
    return 0;
}
