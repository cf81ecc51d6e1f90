// Strict string-to-integer conversions.
//
// The whole string must be one number in range, optionally followed by one
// newline: 0 and the value, or -EINVAL / -ERANGE with the destination left
// alone. Base 0 detects "0x" (hexadecimal) and "0" (octal).
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/types.h>

// Bit 31 is the top bit of a 32-bit unsigned int, the type _parse_integer returns, so the flag
// leaves the 31 bits below it free. The U suffix matters: the value is a positive 0x80000000.
#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {
// The base decides what a leading zero means: "010" stores 10 with base 10 but 8 with base 0. The
// result must be checked because a failure leaves *res as it was, possibly uninitialised.
__must_check int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
__must_check int kstrtoll(const char* s, unsigned int base, long long* res);
__must_check int _kstrtoul(const char* s, unsigned int base, unsigned long* res);
__must_check int _kstrtol(const char* s, unsigned int base, long* res);
__must_check int kstrtouint(const char* s, unsigned int base, unsigned int* res);
__must_check int kstrtoint(const char* s, unsigned int base, int* res);
__must_check int kstrtou16(const char* s, unsigned int base, u16* res);
__must_check int kstrtos16(const char* s, unsigned int base, s16* res);
// The range is that of the destination type: "255" followed by a newline stores 255, while "256"
// gives -ERANGE.
__must_check int kstrtou8(const char* s, unsigned int base, u8* res);
__must_check int kstrtos8(const char* s, unsigned int base, s8* res);

// Here count gives the length of the text explicitly, where the plain conversions get only the
// pointer.
__must_check int kstrtoull_from_user(const char* s, size_t count, unsigned int base, unsigned long long* res);
__must_check int kstrtoll_from_user(const char* s, size_t count, unsigned int base, long long* res);
__must_check int kstrtoul_from_user(const char* s, size_t count, unsigned int base, unsigned long* res);
__must_check int kstrtol_from_user(const char* s, size_t count, unsigned int base, long* res);
__must_check int kstrtouint_from_user(const char* s, size_t count, unsigned int base, unsigned int* res);
__must_check int kstrtoint_from_user(const char* s, size_t count, unsigned int base, int* res);
__must_check int kstrtou16_from_user(const char* s, size_t count, unsigned int base, u16* res);
__must_check int kstrtos16_from_user(const char* s, size_t count, unsigned int base, s16* res);
__must_check int kstrtou8_from_user(const char* s, size_t count, unsigned int base, u8* res);
__must_check int kstrtos8_from_user(const char* s, size_t count, unsigned int base, s8* res);

// Shared with the lenient conversions: radix detection and accumulation.
const char* _parse_integer_fixup_radix(const char* s, unsigned int* base);
// Takes the base by value, so a base of 0 must first be settled by _parse_integer_fixup_radix,
// which can replace it through its pointer and returns the position to read on from.
unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* res);
}

__must_check static inline int kstrtoul(const char* s, unsigned int base, unsigned long* res) {
    return _kstrtoul(s, base, res);
}
__must_check static inline int kstrtol(const char* s, unsigned int base, long* res) {
    return _kstrtol(s, base, res);
}
__must_check static inline int kstrtou32(const char* s, unsigned int base, u32* res) {
    return kstrtouint(s, base, res);
}
__must_check static inline int kstrtos32(const char* s, unsigned int base, s32* res) {
    return kstrtoint(s, base, res);
}
// The cast is needed where u64 is unsigned long: that is a different type from unsigned long long
// even at the same 64-bit width, and the pointers do not convert implicitly.
__must_check static inline int kstrtou64(const char* s, unsigned int base, u64* res) {
    return kstrtoull(s, base, reinterpret_cast<unsigned long long*>(res));
}
__must_check static inline int kstrtos64(const char* s, unsigned int base, s64* res) {
    return kstrtoll(s, base, reinterpret_cast<long long*>(res));
}
