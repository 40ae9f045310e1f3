// SPDX-License-Identifier: MIT
// Feeds arbitrary text to the PEM key reader, as it comes and wrapped in the begin and end lines of
// a PKCS #1 and of a PKCS #8 key, and reads every INTEGER the reader hands out.
#include "rsapem.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

void read_all(const std::string &text)
{
    rsapem_t *rsapem = rsapem_init(text.c_str());
    if (!rsapem) return;
    unsigned char *data = nullptr;
    int len;
    while ((len = rsapem_read_vector(rsapem, &data)) >= 0) {
        // Touch every byte handed out, so a short allocation shows.
        volatile unsigned char sink = 0;
        for (int i = 0; i < len; i++)
            sink = sink ^ data[i];
        free(data);
        data = nullptr;
    }
    if (data) abort();
    rsapem_destroy(rsapem);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    read_all(text);
    read_all("-----BEGIN RSA PRIVATE KEY-----\n" + text + "\n-----END RSA PRIVATE KEY-----\n");
    read_all("-----BEGIN PRIVATE KEY-----\n" + text + "\n-----END PRIVATE KEY-----\n");
    return 0;
}
