// The helpers that the compiler calls for operations the MIPS32 release-1
// core has no instruction for (no compiler runtime library is linked).
// None of them may use the operation it implements: that would compile
// back into a call to itself.
#include <ulvek/export.h>
#include <ulvek/math64.h>

namespace {

union dw {
    u64 u;
    s64 s;
    struct {
        u32 lo, hi;
    } w;
};

u64 neg_if(u64 x, bool neg) { return neg ? 0 - x : x; }

}  // namespace

extern "C" {

u64 __udivdi3(u64 a, u64 b) { return div64_u64(a, b); }

u64 __umoddi3(u64 a, u64 b) {
    u64 rem;
    div64_u64_rem(a, b, &rem);
    return rem;
}

u64 __udivmoddi4(u64 a, u64 b, u64* rem) {
    u64 r;
    u64 q = div64_u64_rem(a, b, &r);
    if (rem) *rem = r;
    return q;
}

// Quotients round toward zero; the remainder takes the dividend's sign.
s64 __divdi3(s64 a, s64 b) { return div64_s64(a, b); }

s64 __moddi3(s64 a, s64 b) {
    u64 rem;
    div64_u64_rem(neg_if(a, a < 0), neg_if(b, b < 0), &rem);
    return static_cast<s64>(neg_if(rem, a < 0));
}

u64 __ashldi3(u64 a, int b) {
    dw x{a}, r;
    if (b == 0) return a;
    if (b >= 32) {
        r.w.lo = 0;
        r.w.hi = x.w.lo << (b - 32);
    } else {
        r.w.lo = x.w.lo << b;
        r.w.hi = (x.w.hi << b) | (x.w.lo >> (32 - b));
    }
    return r.u;
}

u64 __lshrdi3(u64 a, int b) {
    dw x{a}, r;
    if (b == 0) return a;
    if (b >= 32) {
        r.w.hi = 0;
        r.w.lo = x.w.hi >> (b - 32);
    } else {
        r.w.hi = x.w.hi >> b;
        r.w.lo = (x.w.lo >> b) | (x.w.hi << (32 - b));
    }
    return r.u;
}

s64 __ashrdi3(s64 a, int b) {
    dw x, r;
    x.s = a;
    if (b == 0) return a;
    s32 hi = static_cast<s32>(x.w.hi);
    if (b >= 32) {
        r.w.hi = static_cast<u32>(hi >> 31);
        r.w.lo = static_cast<u32>(hi >> (b - 32));
    } else {
        r.w.hi = static_cast<u32>(hi >> b);
        r.w.lo = (x.w.lo >> b) | (x.w.hi << (32 - b));
    }
    return r.s;
}

// Low 64 bits of the product, from 32-bit halves.
u64 __muldi3(u64 a, u64 b) {
    dw x{a}, y{b}, r;
    r.u = static_cast<u64>(x.w.lo) * y.w.lo;
    r.w.hi += x.w.lo * y.w.hi + x.w.hi * y.w.lo;
    return r.u;
}

int __clzsi2(u32 x) {
    int n = 0;
    if (!(x & 0xFFFF0000)) n += 16, x <<= 16;
    if (!(x & 0xFF000000)) n += 8, x <<= 8;
    if (!(x & 0xF0000000)) n += 4, x <<= 4;
    if (!(x & 0xC0000000)) n += 2, x <<= 2;
    if (!(x & 0x80000000)) n += 1, x <<= 1;
    return x ? n : 32;
}

int __ctzsi2(u32 x) {
    int n = 0;
    if (!(x & 0xFFFF)) n += 16, x >>= 16;
    if (!(x & 0xFF)) n += 8, x >>= 8;
    if (!(x & 0xF)) n += 4, x >>= 4;
    if (!(x & 0x3)) n += 2, x >>= 2;
    if (!(x & 0x1)) n += 1, x >>= 1;
    return x ? n : 32;
}

int __clzdi2(u64 a) {
    dw x{a};
    return x.w.hi ? __clzsi2(x.w.hi) : 32 + __clzsi2(x.w.lo);
}

int __ctzdi2(u64 a) {
    dw x{a};
    return x.w.lo ? __ctzsi2(x.w.lo) : 32 + __ctzsi2(x.w.hi);
}

int __ffssi2(u32 x) { return x ? __ctzsi2(x) + 1 : 0; }
int __ffsdi2(u64 a) { return a ? __ctzdi2(a) + 1 : 0; }

int __popcountsi2(u32 x) {
    x = x - ((x >> 1) & 0x55555555);
    x = (x & 0x33333333) + ((x >> 2) & 0x33333333);
    x = (x + (x >> 4)) & 0x0F0F0F0F;
    return static_cast<int>((x * 0x01010101) >> 24);
}

int __popcountdi2(u64 a) {
    dw x{a};
    return __popcountsi2(x.w.lo) + __popcountsi2(x.w.hi);
}

int __paritysi2(u32 x) {
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    return (0x6996 >> (x & 0xF)) & 1;
}

int __paritydi2(u64 a) {
    dw x{a};
    return __paritysi2(x.w.lo ^ x.w.hi);
}

// Built from halfword swaps through a mask so the compiler does not see a
// byte-swap idiom (which it would turn back into a call here).
u32 __bswapsi2(u32 x) {
    u32 m = 0x00FF00FF;
    __asm__("" : "+r"(m));
    x = ((x & m) << 8) | ((x >> 8) & m);
    return (x << 16) | (x >> 16);
}

u64 __bswapdi2(u64 a) {
    dw x{a}, r;
    r.w.lo = __bswapsi2(x.w.hi);
    r.w.hi = __bswapsi2(x.w.lo);
    return r.u;
}
EXPORT_SYMBOL(__bswapsi2);
EXPORT_SYMBOL(__bswapdi2);

int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : a > b ? 2 : 1; }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : a > b ? 2 : 1; }

}  // extern "C"
