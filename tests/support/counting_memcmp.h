// SPDX-License-Identifier: MIT
// The test executable's own CRYPTO_memcmp: linked in place of OpenSSL's for the module under test,
// it compares as OpenSSL's does (0 for equal bytes, in time that depends on the length alone) and
// counts the calls and the length of the last one. Include it in one file of an executable only:
// it defines the function.
#ifndef RAOP_TESTS_COUNTING_MEMCMP_H
#define RAOP_TESTS_COUNTING_MEMCMP_H

#include <atomic>
#include <cstddef>

namespace counting_memcmp
{
inline std::atomic<int> calls{0};
inline std::atomic<size_t> last_length{0};
} // namespace counting_memcmp

extern "C" int CRYPTO_memcmp(const void *in_a, const void *in_b, size_t len)
{
    counting_memcmp::calls++;
    counting_memcmp::last_length = len;
    const auto *a = static_cast<const unsigned char *>(in_a);
    const auto *b = static_cast<const unsigned char *>(in_b);
    unsigned char difference = 0;
    for (size_t i = 0; i < len; i++)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference;
}

#endif
