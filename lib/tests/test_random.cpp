// The LFSR113 generator: its recurrence, seeding minima and byte order.
#include <ulvek/ktest.h>
#include <ulvek/random.h>

KTEST_SUITE(prandom) {
    // All words at their minimum still give a live, non-zero sequence.
    prandom_state s;
    prandom_seed_state(&s, 0, 0, 0, 0);
    KT_EXPECT(t, s.z1 == 2 && s.z2 == 8 && s.z3 == 16 && s.z4 == 128);
    u32 first = prandom_u32_state(&s);
    // One step by hand from (2, 8, 16, 128).
    u32 z1 = ((2u & 0xFFFFFFFEu) << 18) ^ (((2u << 6) ^ 2u) >> 13);
    u32 z2 = ((8u & 0xFFFFFFF8u) << 2) ^ (((8u << 2) ^ 8u) >> 27);
    u32 z3 = ((16u & 0xFFFFFFF0u) << 7) ^ (((16u << 13) ^ 16u) >> 21);
    u32 z4 = ((128u & 0xFFFFFF80u) << 13) ^ (((128u << 3) ^ 128u) >> 12);
    KT_EXPECT_EQ(t, first, z1 ^ z2 ^ z3 ^ z4);
    bool nonzero = true;
    for (int i = 0; i < 1000; i++) nonzero &= prandom_u32_state(&s) != 0;
    KT_EXPECT(t, nonzero);

    // Seven bytes take exactly two steps, least significant byte first.
    prandom_state a, b;
    prandom_seed_state(&a, 11, 22, 33, 444);
    b = a;
    u8 out[8] = {0, 0, 0, 0, 0, 0, 0, 0xEE};
    prandom_bytes_state(&a, out, 7);
    u32 w0 = prandom_u32_state(&b), w1 = prandom_u32_state(&b);
    KT_EXPECT(t, out[0] == (w0 & 0xff) && out[3] == (w0 >> 24) && out[4] == (w1 & 0xff) && out[6] == ((w1 >> 16) & 0xff));
    KT_EXPECT_EQ(t, out[7], 0xEE);
    KT_EXPECT_EQ(t, prandom_u32_state(&a), prandom_u32_state(&b));

    // The per-CPU generator was seeded at start-up and moves.
    KT_EXPECT(t, prandom_u32() != prandom_u32());
}

// Reseeding from the entropy pool: the early one (made at start-up) is not
// repeated; a late one always is, and keeps every word at its minimum.
KTEST_SUITE(prandom_reseed) {
    prandom_state before = net_rand_state[0];
    __prandom_reseed(false);
    prandom_state after = net_rand_state[0];
    KT_EXPECT(t, after.z1 == before.z1 && after.z2 == before.z2 && after.z3 == before.z3 && after.z4 == before.z4);
    __prandom_reseed(true);
    after = net_rand_state[0];
    KT_EXPECT(t, after.z1 != before.z1 || after.z2 != before.z2 || after.z3 != before.z3 || after.z4 != before.z4);
    KT_EXPECT(t, after.z1 >= 2 && after.z2 >= 8 && after.z3 >= 16 && after.z4 >= 128);
}
