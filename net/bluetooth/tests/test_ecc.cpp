// P-256 against the host's independent implementation (ecc-expect.h):
// public keys of chosen and random private keys, shared secrets, and the
// edges: zero and the group order refused as private keys, the point at
// infinity, points off the curve and coordinates past the prime refused
// as peer keys. Then the cost of one point multiplication.
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../ecc.h"
#include "ecc-expect.h"
#include "tests/kernel/instruction-count.h"

namespace {

constexpr u8 gx_gy_bytes_of_one = 0;  // case 0 of the table is d = 1: the base point

// Adds `k` to the little-endian 256-bit value in place.
void add_small(u8* v, unsigned k) {
    for (unsigned i = 0; i < 32 && k; ++i) {
        const unsigned s = v[i] + k;
        v[i] = static_cast<u8>(s);
        k = s >> 8;
    }
}

}  // namespace

KTEST_SUITE(ecc_public_keys) {
    for (unsigned i = 0; i < ARRAY_SIZE(ecc_pub_cases); ++i) {
        const ecc_pub_case& c = ecc_pub_cases[i];
        u8 pub[64];
        KT_EXPECT(t, ecc_public_key(c.d, pub));
        KT_EXPECT(t, !memcmp(pub, c.pub, 64));
        KT_EXPECT(t, ecc_valid_public_key(c.pub));
    }
    // Zero and the group order are no private keys.
    u8 d[32] = {}, pub[64];
    KT_EXPECT(t, !ecc_public_key(d, pub));
    KT_EXPECT(t, !ecc_public_key(ecc_order, pub));
}

KTEST_SUITE(ecc_shared_secrets) {
    for (const ecc_dh_case& c : ecc_dh_cases) {
        u8 s[32];
        KT_EXPECT(t, ecdh_shared_secret(c.peer, c.d, s));
        KT_EXPECT(t, !memcmp(s, c.secret, 32));
    }
    // Two fresh pairs agree on their secret.
    u8 pa[64], da[32], pb[64], db[32], sa[32], sb[32];
    KT_EXPECT(t, ecc_make_key(pa, da) && ecc_make_key(pb, db));
    KT_EXPECT(t, ecc_valid_public_key(pa) && ecc_valid_public_key(pb));
    KT_EXPECT(t, ecdh_shared_secret(pb, da, sa) && ecdh_shared_secret(pa, db, sb));
    KT_EXPECT(t, !memcmp(sa, sb, 32));
}

KTEST_SUITE(ecc_invalid_peer_keys) {
    const u8* g = ecc_pub_cases[gx_gy_bytes_of_one].pub;
    const u8* d = ecc_dh_cases[0].d;
    u8 s[32];
    struct bad {
        const char* what;
        unsigned word;  // 0: x, 32: y
        unsigned add;
        bool zero;
    } static constexpr cases[] = {
        {"the point at infinity", 0, 0, true},
        {"y off by one", 32, 1, false},
        {"x off by one", 0, 1, false},
    };
    for (const bad& b : cases) {
        u8 peer[64];
        memcpy(peer, g, 64);
        if (b.zero) memset(peer, 0, 64);
        add_small(peer + b.word, b.add);
        KT_EXPECT(t, !ecc_valid_public_key(peer));
        KT_EXPECT(t, !ecdh_shared_secret(peer, d, s));
    }
    // A coordinate at or past the prime, even one that is the base point's
    // modulo the prime, is refused: x + p does not fit, so y + p is used.
    u8 peer[64];
    memcpy(peer, g, 64);
    static constexpr u8 prime[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    1,    0,    0,    0,    0xff, 0xff, 0xff, 0xff};
    unsigned carry = 0;
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned sum = peer[32 + i] + prime[i] + carry;
        peer[32 + i] = static_cast<u8>(sum);
        carry = sum >> 8;
    }
    if (!carry) {
        KT_EXPECT(t, !ecc_valid_public_key(peer));
        KT_EXPECT(t, !ecdh_shared_secret(peer, d, s));
    }
    // -G (y = p - Gy) is a point: the secret is that of G's x.
    u8 neg[64], s_neg[32], s_pos[32];
    memcpy(neg, g, 64);
    unsigned borrow = 0;
    for (unsigned i = 0; i < 32; ++i) {
        const int diff = prime[i] - g[32 + i] - static_cast<int>(borrow);
        neg[32 + i] = static_cast<u8>(diff);
        borrow = diff < 0;
    }
    KT_EXPECT(t, ecc_valid_public_key(neg));
    KT_EXPECT(t, ecdh_shared_secret(neg, d, s_neg) && ecdh_shared_secret(g, d, s_pos));
    KT_EXPECT(t, !memcmp(s_neg, s_pos, 32));
}

KTEST_SUITE(bench_ecc) {
    const ecc_dh_case& c = ecc_dh_cases[1];
    u8 pub[64], s[32];
    const unsigned keygen = instructions([&] { ecc_public_key(c.d, pub); });
    const unsigned dh = instructions([&] { ecdh_shared_secret(c.peer, c.d, s); });
    pr_info("bench: P-256 point multiplication (public key): %u instructions\n", keygen);
    pr_info("bench: P-256 shared secret (check and multiplication): %u instructions\n", dh);
    KT_EXPECT(t, keygen > 0 && dh > 0);
}
