// SPDX-License-Identifier: MIT
// The two private-key operations of a stream's handshake beside OpenSSL's raw RSA private
// operation on the same 2048-bit key: the signature and the unwrap should cost little more.
#include "rsakey.h"

#include "support/test_key.h"

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// The process's shared test key, in OpenSSL's and in our form.
struct BenchKey {
    EVP_PKEY *pkey = nullptr; // owned by support::shared_key
    rsakey_t *rsakey = nullptr;
    std::string challenge; // Base64 of 16 bytes, unpadded
    std::string wrapped;   // Base64 of an OAEP-wrapped 16-byte key
};

BenchKey make_key()
{
    const support::Key &generated = support::shared_key(2048);
    BenchKey key;
    key.pkey = generated.pkey();
    key.rsakey = rsakey_init_pem(generated.pem().c_str());
    if (!key.rsakey) abort();
    unsigned char random[16];
    RAND_bytes(random, sizeof(random));
    key.challenge = support::base64_unpadded(random, sizeof(random));
    key.wrapped = generated.wrap(support::Bytes(random, random + sizeof(random)));
    return key;
}

const BenchKey &bench_key()
{
    static const BenchKey key = make_key();
    return key;
}

void BM_rsakey_sign(benchmark::State &state)
{
    const BenchKey &key = bench_key();
    const unsigned char ipaddr[4] = {192, 168, 1, 20};
    const unsigned char hwaddr[6] = {0x00, 0x1b, 0x63, 0x84, 0x5a, 0x01};
    char response[512];
    for (auto _ : state) {
        int result = rsakey_sign(key.rsakey, response, sizeof(response), key.challenge.c_str(), ipaddr,
                                 sizeof(ipaddr), hwaddr, sizeof(hwaddr));
        if (result != 0) state.SkipWithError("rsakey_sign failed");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_rsakey_sign);

void BM_rsakey_decrypt(benchmark::State &state)
{
    const BenchKey &key = bench_key();
    unsigned char aeskey[16];
    for (auto _ : state) {
        int result = rsakey_decrypt(key.rsakey, aeskey, sizeof(aeskey), key.wrapped.c_str());
        if (result != 16) state.SkipWithError("rsakey_decrypt failed");
        benchmark::DoNotOptimize(aeskey);
    }
}
BENCHMARK(BM_rsakey_decrypt);

// OpenSSL's raw private operation (no padding, blinding on) on a block below the modulus.
void BM_openssl_rsa_private_raw(benchmark::State &state)
{
    const BenchKey &key = bench_key();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr);
    if (!ctx || EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1)
        abort();
    std::vector<unsigned char> in(256), out(256);
    RAND_bytes(in.data(), static_cast<int>(in.size()));
    in[0] = 0;
    for (auto _ : state) {
        size_t out_len = out.size();
        if (EVP_PKEY_decrypt(ctx, out.data(), &out_len, in.data(), in.size()) != 1)
            state.SkipWithError("EVP_PKEY_decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_openssl_rsa_private_raw);

} // namespace
