// Ordinary compiled code: checksums, sorting, a sieve, 64-bit arithmetic,
// a jump table, recursion and calls through pointers. The exit status is
// derived from the results, so it also goes through both exit paths.
#include "isa.h"

static u8 buf[4096];
static u32 vals[600];
static u8 sieve[6000];

// Advances the state in place, modulo 2^32: from 1 it goes to 1103527590. main draws both data
// sets from one seed, so changing the size of buf changes vals as well.
static u32 lcg(u32 *s) {
    *s = *s * 1103515245u + 12345u;
    return *s;
}

// The register starts at all ones and is inverted at the end, so n = 0 gives 0.
static u32 crc32(const u8 *p, u32 n) {
    u32 c = 0xffffffffu;
    while (n--) {
        c ^= *p++;
        // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial goes
        // in without a branch.
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

static u64 fnv64(const u8 *p, u32 n) {
    u64 h = 0xcbf29ce484222325ull;
    while (n--) {
        h ^= *p++;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Quicksort in signed order, with lo and hi both inclusive. It recurses into the shorter part and
// loops on the longer one, which keeps the depth logarithmic: about ten calls for 600 values.
static void sort(u32 *a, int lo, int hi) {
    while (lo < hi) {
        u32 pivot = a[(lo + hi) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while ((s32)a[i] < (s32)pivot) i++;
            while ((s32)a[j] > (s32)pivot) j--;
            // Equality must pass here: with i == j on the pivot neither scan moves, and only this
            // step ends the loop.
            if (i <= j) {
                u32 t = a[i];
                a[i++] = a[j];
                a[j--] = t;
            }
        }
        if (j - lo < hi - i) {
            sort(a, lo, j);
            lo = i;
        } else {
            sort(a, i, hi);
            hi = j;
        }
    }
}

// Results grow as 2n + 3 for m = 2 and 2^(n+3) - 3 for m = 3, so main's calls give 9 and 61.
static u32 ack(u32 m, u32 n) {
    if (m == 0) return n + 1;
    if (n == 0) return ack(m - 1, 1);
    return ack(m - 1, ack(m, n - 1));
}

static u32 __attribute__((noinline)) op(u32 k, u32 a, u32 b) {
    switch (k) {  // dense: a jump table
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a & b;
    case 4: return a | ~b;
    case 5: return a ^ (b << 3);
    // The mask keeps the count within 0 to 31, as C leaves larger shifts undefined.
    case 6: return (s32)a >> (b & 31);
    // Setting bit 0 keeps the divisor nonzero, here and in the signed remainder below.
    case 7: return a / (b | 1);
    case 8: return (u32)((s32)a % ((s32)b | 1));
    default: return k;
    }
}

static u32 twice(u32 x) { return 2 * x; }
static u32 square(u32 x) { return x * x; }
static u32 (*const fns[])(u32) = {twice, square};

int main(void) {
    put_str("mixed\n");
    u32 seed = hide(1);
    for (u32 i = 0; i < sizeof buf; i++) buf[i] = (u8)(lcg(&seed) >> 16);
    u32 crc = crc32(buf, sizeof buf);
    show1("crc32", crc);
    u64 h = fnv64(buf, sizeof buf);
    show2("fnv64", (u32)(h >> 32), (u32)h);

    for (u32 i = 0; i < 600; i++) vals[i] = lcg(&seed) ^ (i << 20);
    sort(vals, 0, 599);
    u32 ordered = 1, mix = 0;
    for (u32 i = 0; i < 600; i++) {
        if (i && (s32)vals[i - 1] > (s32)vals[i]) ordered = 0;
        // Multiplying before adding makes mix depend on the order of the values, not just on their
        // sum.
        mix = mix * 31 + vals[i];
    }
    show3("sort", ordered, vals[0], mix);

    u32 primes = 0, last = 0;
    for (u32 i = 2; i < sizeof sieve; i++) {
        if (sieve[i]) continue;
        primes++;
        last = i;
        // Smaller multiples of i were already marked through a smaller factor. The square cannot
        // overflow, since i stays below 6000.
        for (u32 j = i * i; j < sizeof sieve; j += i) sieve[j] = 1;
    }
    show2("primes", primes, last);

    // 64-bit arithmetic the compiler expands inline: add with carry,
    // multiply, shifts across the halves, comparisons.
    u64 a = ((u64)hide(0x89abcdefu) << 32) | hide(0xfedcba98u), b = hide(0x12345u);
    for (u32 s = 0; s < 64; s += 9) {
        u64 sl = a << hide(s), sr = a >> hide(s);
        // The low word of sa, the part shown, differs from that of sr only from s = 36 on:
        // 0xf89abcde against 0x089abcde.
        s64 sa = (s64)a >> hide(s);
        show4("sh64", (u32)(sl >> 32), (u32)sl, (u32)(sr >> 32), (u32)sa);
    }
    // The low halves of the sum, 0xfedcba98 and 0xff6e5d4c, carry into the high half.
    u64 m = a * b, sum = a + (a >> 1);
    show4("mul64", (u32)(m >> 32), (u32)m, (u32)(sum >> 32), (u32)sum);
    show2("cmp64", a > b, (s64)a < (s64)b);

    u32 acc = 0;
    // k = 9 has no case and takes the default.
    for (u32 k = 0; k < 10; k++)
        for (int i = 0; i < n_edge; i += 3) acc = acc * 7 + op(hide(k), edge[i], edge[(i + 5) % n_edge]);
    show1("switch", acc);
    show2("ack", ack(2, 3), ack(3, 3));
    show2("calls", fns[hide(0)](21), fns[hide(1)](12));

    put_str("done\n");
    // Yields 64 to 127, so the status is never 0.
    return (int)((crc ^ mix ^ acc) & 0x3f) | 0x40;
}
