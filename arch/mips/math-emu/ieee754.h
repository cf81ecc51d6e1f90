// Software IEEE 754 binary32 (sp) and binary64 (dp) arithmetic with the
// legacy MIPS NaN encoding (top fraction bit set = signalling). Values travel
// as raw bit patterns. Each routine clears the FCSR cause field of the
// running task and raises causes and flags there; it never traps: the
// emulator decides from the causes and enables.
#pragma once

#include <asm/fpu.h>
#include <ulvek/sched.h>
#include <ulvek/types.h>

using ieee754sp = u32;
using ieee754dp = u64;

// Classes, as ieee754sp_class/ieee754dp_class return them.
enum : int {
    IEEE754_CLASS_NORM = 0,
    IEEE754_CLASS_ZERO = 1,
    IEEE754_CLASS_DNORM = 2,
    IEEE754_CLASS_INF = 3,
    IEEE754_CLASS_SNAN = 4,
    IEEE754_CLASS_QNAN = 5,
};

// Relation mask bits for the compares.
enum : int {
    IEEE754_CLT = 0x01,
    IEEE754_CEQ = 0x02,
    IEEE754_CGT = 0x04,
    IEEE754_CUN = 0x08,
};

// Indices into the special-value tables.
enum : int {
    IEEE754_SPCVAL_PZERO,
    IEEE754_SPCVAL_NZERO,
    IEEE754_SPCVAL_PONE,
    IEEE754_SPCVAL_NONE,
    IEEE754_SPCVAL_PTEN,
    IEEE754_SPCVAL_NTEN,
    IEEE754_SPCVAL_PINFINITY,
    IEEE754_SPCVAL_NINFINITY,
    IEEE754_SPCVAL_INDEF,  // the default NaN
    IEEE754_SPCVAL_PMAX,
    IEEE754_SPCVAL_NMAX,
    IEEE754_SPCVAL_PMIN,
    IEEE754_SPCVAL_NMIN,
    IEEE754_SPCVAL_PMIND,
    IEEE754_SPCVAL_NMIND,
    IEEE754_SPCVAL_P1E31,
    IEEE754_SPCVAL_P1E63,
    IEEE754_SPCVAL_COUNT,
};

#define IEEE754_INDEF_SP 0x7FBFFFFFu
#define IEEE754_INDEF_DP 0x7FF7FFFFFFFFFFFFull
#define IEEE754_INDEF_W 0x7FFFFFFF
#define IEEE754_INDEF_L 0x7FFFFFFFFFFFFFFFll

extern "C" {
extern const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT];
extern const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT];
}

// The FCSR the library works on: the running task's.
static inline u32& ieee754_csr() { return current->thread.fpu.fcsr; }

int ieee754sp_class(ieee754sp x);
int ieee754dp_class(ieee754dp x);
int ieee754sp_isnan(ieee754sp x);
int ieee754dp_isnan(ieee754dp x);
ieee754sp ieee754sp_nanxcpt(ieee754sp r);
ieee754dp ieee754dp_nanxcpt(ieee754dp r);

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754sp ieee754sp_abs(ieee754sp x);
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, int sig);
s32 ieee754sp_tint(ieee754sp x);
s64 ieee754sp_tlong(ieee754sp x);
ieee754sp ieee754sp_fint(s32 x);
ieee754sp ieee754sp_flong(s64 x);
ieee754sp ieee754sp_fdp(ieee754dp x);

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(ieee754dp x);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754dp ieee754dp_abs(ieee754dp x);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, int sig);
s32 ieee754dp_tint(ieee754dp x);
s64 ieee754dp_tlong(ieee754dp x);
ieee754dp ieee754dp_fint(s32 x);
ieee754dp ieee754dp_flong(s64 x);
ieee754dp ieee754dp_fsp(ieee754sp x);
