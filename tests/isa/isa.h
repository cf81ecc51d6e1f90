// Shared by every corpus program. Each side's start file provides
// out_write() and calls main(); main's return value is the exit status.
// Results are printed as hex by hand: nothing from a C library or the
// compiler's runtime library is linked.
#pragma once

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;
typedef unsigned long long u64;
typedef long long s64;

// Side-specific, in the start files.
void out_write(const char *s, u32 n);
// The cycle counter where there is one (CP0 Count on the box), else 0.
u32 side_count(void);

// From here on, a conditional trap that fires counts in traps_taken and
// the program resumes after it (an exception handler on the box, a SIGTRAP
// handler under qemu). Traps with the divide-by-zero or overflow codes
// raise other signals under qemu and stay fatal.
void count_traps(void);
extern volatile u32 traps_taken;

// print.c
void put_str(const char *s);
void put_hex(u32 v);          // eight digits
void put_udec(u32 v);
void put_dec(s32 v);
void put_nl(void);
// "label v1 v2 ...\n" with each value as eight hex digits.
void show1(const char *label, u32 a);
void show2(const char *label, u32 a, u32 b);
void show3(const char *label, u32 a, u32 b, u32 c);
void show4(const char *label, u32 a, u32 b, u32 c, u32 d);

// Operand values the compiler cannot see through, so that the
// instruction under test really runs.
static inline u32 hide(u32 x) {
    __asm__ volatile("" : "+r"(x));
    return x;
}

// One instruction "op rd, rs, rt" or "op rd, rs, imm" on the given operands.
#define ASM_RR(op, a, b)                                                \
    ({                                                                  \
        u32 r_;                                                         \
        __asm__ volatile(op " %0, %1, %2" : "=r"(r_) : "r"(a), "r"(b)); \
        r_;                                                             \
    })
#define ASM_RI(op, a, imm)                                                \
    ({                                                                    \
        u32 r_;                                                           \
        __asm__ volatile(op " %0, %1, %2" : "=r"(r_) : "r"(a), "i"(imm)); \
        r_;                                                               \
    })

// Values where arithmetic, comparison and extension go wrong first.
extern const u32 edge[];
extern const int n_edge;
