// The Security Manager's confirm and key functions against the host's
// computation from their definitions (smp-expect.h): the worked examples
// of c1 and s1, and random inputs to c1, s1, f4, f5, f6, g2, ah and h6. Both sides of a
// pairing use these same functions, so only this catches a byte turned
// the wrong way.
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../smp.h"
#include "smp-expect.h"

KTEST_SUITE(smp_legacy_functions) {
    for (const smp_c1_case& c : smp_c1_cases) {
        u8 res[16];
        KT_EXPECT(t, smp_c1(c.k, c.r, c.preq, c.pres, c.iat, reinterpret_cast<const bdaddr_t*>(c.ia), c.rat,
                            reinterpret_cast<const bdaddr_t*>(c.ra), res) == 0);
        KT_EXPECT(t, !memcmp(res, c.res, 16));
    }
    for (const smp_s1_case& c : smp_s1_cases) {
        u8 res[16];
        KT_EXPECT(t, smp_s1(c.k, c.r1, c.r2, res) == 0);
        KT_EXPECT(t, !memcmp(res, c.res, 16));
    }
}

KTEST_SUITE(smp_secure_connections_functions) {
    for (const smp_f_case& c : smp_f_cases) {
        u8 f4[16], mackey[16], ltk[16], f6[16];
        KT_EXPECT(t, smp_f4(c.u, c.v, c.x, c.z, f4) == 0);
        KT_EXPECT(t, !memcmp(f4, c.f4, 16));
        KT_EXPECT(t, smp_f5(c.w, c.n1, c.n2, c.a1, c.a2, mackey, ltk) == 0);
        KT_EXPECT(t, !memcmp(mackey, c.mackey, 16) && !memcmp(ltk, c.ltk, 16));
        KT_EXPECT(t, smp_f6(c.mackey, c.n1, c.n2, c.r, c.io, c.a1, c.a2, f6) == 0);
        KT_EXPECT(t, !memcmp(f6, c.f6, 16));
    }
    // The six digits both users compare.
    for (const smp_g2_case& c : smp_g2_cases) {
        u32 val = ~0u;
        KT_EXPECT(t, smp_g2(c.u, c.v, c.x, c.y, &val) == 0);
        KT_EXPECT(t, val == c.val);
    }
    // Keys carried from one transport to the other, under each key ID.
    for (const smp_h6_case& c : smp_h6_cases) {
        u8 res[16];
        KT_EXPECT(t, smp_h6(c.w, c.key_id, res) == 0);
        KT_EXPECT(t, !memcmp(res, c.res, 16));
    }
}

// Private addresses: the hash against the host's, and an address made
// with a key resolves with that key alone.
KTEST_SUITE(smp_private_addresses) {
    for (const smp_ah_case& c : smp_ah_cases) {
        u8 res[3];
        KT_EXPECT(t, smp_ah(c.k, c.r, res) == 0);
        KT_EXPECT(t, !memcmp(res, c.res, 3));
    }
    const u8* irk = smp_ah_cases[0].k;
    const u8* other = smp_ah_cases[1].k;
    bdaddr_t rpa;
    KT_EXPECT(t, smp_generate_rpa(irk, &rpa) == 0);
    KT_EXPECT(t, (rpa.b[5] & 0xc0) == 0x40);
    KT_EXPECT(t, smp_irk_matches(irk, &rpa));
    KT_EXPECT(t, !smp_irk_matches(other, &rpa));
    rpa.b[0] ^= 1;
    KT_EXPECT(t, !smp_irk_matches(irk, &rpa));
}
