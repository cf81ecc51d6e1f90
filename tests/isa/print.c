/*
 * Holds the boundary values the tests loop over and turns labels and numbers into text for
 * out_write. The numbered show functions gather their arguments into an array for one shared
 * routine, which prints a label and then each value in hex on a single line. Nothing is buffered
 * here, so one line takes several out_write calls.
 */
#include "isa.h"

const u32 edge[] = {
    0x00000000, 0x00000001, 0x00000002, 0x0000007f, 0x00000080, 0x000000ff,
    0x00007fff, 0x00008000, 0x0000ffff, 0x00010000, 0x12345678, 0x7ffffffe,
    0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff, 0xdeadbeef,
};
const int n_edge = sizeof edge / sizeof edge[0];

// Volatile, so that a test comparing it before and after a trap instruction really reads it twice.
volatile u32 traps_taken;

// The compiler may turn loops into calls to these.
void *memset(void *d, int c, unsigned long n) {
    u8 *p = d;
    while (n--) *p++ = (u8)c;
    return d;
}

void *memcpy(void *d, const void *s, unsigned long n) {
    u8 *p = d;
    const u8 *q = s;
    while (n--) *p++ = *q++;
    return d;
}

void put_str(const char *s) {
    u32 n = 0;
    while (s[n]) n++;
    out_write(s, n);
}

void put_nl(void) { out_write("\n", 1); }

// Digits are filled in from the right and leading zeros stay: 0x7f prints as 0000007f.
void put_hex(u32 v) {
    char b[8];
    for (int i = 7; i >= 0; i--) {
        b[i] = "0123456789abcdef"[v & 15];
        v >>= 4;
    }
    out_write(b, 8);
}

void put_udec(u32 v) {
    // Ten digits are enough for the largest value, 4294967295.
    char b[10];
    int i = 10;
    do {
        b[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    out_write(b + i, (u32)(10 - i));
}

void put_dec(s32 v) {
    if (v < 0) {
        out_write("-", 1);
        // Negating as unsigned also works for INT_MIN, which becomes 2147483648.
        put_udec(0u - (u32)v);
    } else {
        put_udec((u32)v);
    }
}

static void show(const char *label, const u32 *v, int n) {
    put_str(label);
    for (int i = 0; i < n; i++) {
        out_write(" ", 1);
        put_hex(v[i]);
    }
    put_nl();
}

void show1(const char *label, u32 a) { show(label, &a, 1); }

void show2(const char *label, u32 a, u32 b) {
    u32 v[] = {a, b};
    show(label, v, 2);
}

void show3(const char *label, u32 a, u32 b, u32 c) {
    u32 v[] = {a, b, c};
    show(label, v, 3);
}

void show4(const char *label, u32 a, u32 b, u32 c, u32 d) {
    u32 v[] = {a, b, c, d};
    show(label, v, 4);
}
