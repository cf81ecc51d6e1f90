// The Internet checksum (arch/mips/lib/csum_partial.S).
//
// The routines return a 32-bit partial sum with end-around carry: the
// ones'-complement sum of the bytes taken as 16-bit little-endian words (a
// trailing odd byte as the low byte), not folded, with the caller's sum
// added. Partial sums of consecutive pieces add up with csum_add; folded to
// 16 bits and complemented (csum_fold) it is the checksum a header carries.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

typedef u32 __wsum;
typedef u16 __sum16;

extern "C" {
__wsum csum_partial(const void* buff, int len, __wsum sum);

// Copies len bytes while summing them. Kernel buffers only: no fault is
// expected, none is reported.
__wsum csum_partial_copy_nocheck(const void* src, void* dst, int len, __wsum sum);

// The same copy with every access allowed to fault (one body, three
// names; the caller has checked a user range against the address limit).
// A source fault copies and sums what was readable, zeroes the rest of the
// destination and stores -EFAULT through err_ptr; a destination fault
// stores -EFAULT and returns 0xFFFFFFFF. err_ptr is left alone otherwise.
__wsum __csum_partial_copy_kernel(const void* src, void* dst, int len, __wsum sum, int* err_ptr);
__wsum __csum_partial_copy_from_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr);
__wsum __csum_partial_copy_to_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr);
}

// One's-complement addition of two partial sums.
static inline __wsum csum_add(__wsum a, __wsum b) {
    __wsum s = a + b;
    return s + (s < b);
}

// Folds a partial sum to 16 bits and complements it.
static inline __sum16 csum_fold(__wsum sum) {
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<__sum16>(~sum);
}
