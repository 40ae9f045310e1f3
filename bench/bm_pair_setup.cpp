// SPDX-License-Identifier: MIT
// The receiver's share of a transient pair-setup against the SRP arithmetic it is made of:
//   BM_pair_setup        pair_setup::handle for M1 (a fresh salt and b, B sent) and for M3 (the
//                        client's A and proof checked, M4 and the channel keys), the machine made
//                        and destroyed with them; the client's side, computed here between the two
//                        (tests/srp_client.h), is not timed;
//   BM_pair_setup_floor  the four modular exponentiations srp_server does, with the same sizes and
//                        flags, in a hot loop: v = g^x and g^b for B, v^u and (A v^u)^b for S.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "c_ptr.h"
#include "pair_setup.h"
#include "srp_client.h"
#include "tlv8.h"

namespace
{

using Clock = std::chrono::steady_clock;
using srp_client::bytes;

const bytes transient_m1 = {0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x13, 0x01, 0x10};

bytes random_bytes(size_t length)
{
    bytes out(length);
    if (RAND_bytes(out.data(), int(out.size())) != 1) throw std::runtime_error("no random bytes");
    return out;
}

void BM_pair_setup(benchmark::State &state)
{
    const bytes a_secret = random_bytes(32);
    for (auto _ : state) {
        std::optional<pair_setup> pairing;
        const auto t0 = Clock::now();
        pairing.emplace();
        const pair_setup::answer m2 = pairing->handle(transient_m1);
        const auto t1 = Clock::now();

        const std::optional<std::vector<tlv8_item>> items = tlv8_decode(m2.body);
        const std::vector<uint8_t> *salt = items ? tlv8_find(*items, tlv_type::salt) : nullptr;
        const std::vector<uint8_t> *b_public = items ? tlv8_find(*items, tlv_type::public_key) : nullptr;
        if (m2.event != pair_setup_event::salt_sent || !salt || !b_public) {
            state.SkipWithError("M1 was not answered with the salt and B");
            break;
        }
        const srp_client::result client = srp_client::compute(*salt, *b_public, "3939", a_secret);
        const tlv8_item m3_items[] = {
            {tlv_type::state, {pair_state::m3}},
            {tlv_type::public_key, client.a_public},
            {tlv_type::proof, client.proof},
        };
        const std::optional<std::vector<uint8_t>> m3 = tlv8_encode(m3_items);
        if (!m3) throw std::runtime_error("out of memory");

        const auto t2 = Clock::now();
        const pair_setup::answer m4 = pairing->handle(*m3);
        const bool paired = m4.event == pair_setup_event::paired && pairing->keys().has_value();
        pairing.reset();
        const auto t3 = Clock::now();
        if (!paired) {
            state.SkipWithError("M3 was not accepted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
}
BENCHMARK(BM_pair_setup)->UseManualTime()->Unit(benchmark::kMicrosecond);

using bignum = c_ptr<BIGNUM, BN_clear_free>;

bignum number_of(const bytes &b)
{
    bignum n(BN_bin2bn(b.data(), int(b.size()), nullptr));
    if (!n) throw std::runtime_error("out of memory");
    return n;
}

void BM_pair_setup_floor(benchmark::State &state)
{
    c_ptr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    const bignum n(BN_get_rfc3526_prime_3072(nullptr)), g(BN_new());
    if (!ctx || !n || !g || BN_set_word(g.get(), 5) != 1) throw std::runtime_error("out of memory");
    // x = H(salt | H(I:P)) and u = H(A | B) have SHA-512's 64 bytes, b 32; the base of S, A v^u,
    // is a number below N. Secret ones are constant-time, as srp_server makes them.
    const bignum x = number_of(random_bytes(64)), b = number_of(random_bytes(32)),
                 u = number_of(random_bytes(64)), base(BN_new());
    const bignum v(BN_new()), gb(BN_new()), vu(BN_new()), s(BN_new());
    if (!base || !v || !gb || !vu || !s ||
        BN_mod(base.get(), number_of(random_bytes(384)).get(), n.get(), ctx.get()) != 1)
        throw std::runtime_error("out of memory");
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    for (auto _ : state) {
        if (BN_mod_exp(v.get(), g.get(), x.get(), n.get(), ctx.get()) != 1 ||
            BN_mod_exp(gb.get(), g.get(), b.get(), n.get(), ctx.get()) != 1 ||
            BN_mod_exp(vu.get(), v.get(), u.get(), n.get(), ctx.get()) != 1 ||
            BN_mod_exp(s.get(), base.get(), b.get(), n.get(), ctx.get()) != 1) {
            state.SkipWithError("BN_mod_exp failed");
            break;
        }
        benchmark::DoNotOptimize(s.get());
    }
}
BENCHMARK(BM_pair_setup_floor)->Unit(benchmark::kMicrosecond);

} // namespace
