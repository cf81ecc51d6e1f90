// User-memory access: range checks against the thread's address limit, and
// inline wrappers around the copy, fill and string routines, whose faults on
// bad user addresses end at exception-table fix-ups, never in an oops.
#pragma once

// Offset of user_limit in thread_info, for the assembly routines.
#define TI_USER_LIMIT 24

#ifndef __ASSEMBLER__

#include <asm/thread_info.h>
#include <ulvek/compiler.h>
#include <ulvek/errno.h>
#include <ulvek/types.h>

static_assert(__builtin_offsetof(thread_info, user_limit) == TI_USER_LIMIT);

// The address-limit mask: an address, end or length with a bit of it set is
// refused. User callers get 0x80000000; 0 lets kernel addresses through.
struct mm_segment_t {
    unsigned long seg;
};
#define KERNEL_DS (mm_segment_t{0})
#define USER_DS (mm_segment_t{0x80000000UL})

static inline mm_segment_t get_fs() { return {current_thread_info()->user_limit}; }
static inline void set_fs(mm_segment_t s) { current_thread_info()->user_limit = s.seg; }

static inline bool access_ok(const void* addr, unsigned long size) {
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return ((a | (a + size) | size) & current_thread_info()->user_limit) == 0;
}

extern "C" {
// Assembly with their own register conventions (see arch/mips/lib): called
// only through the wrappers below.
void __copy_user();
void __copy_user_inatomic();
void __bzero();
long __strncpy_from_user_asm(char* dst, const char* src, long count);
long __strncpy_from_user_nocheck_asm(char* dst, const char* src, long count);
long __strlen_user_asm(const char* s);
long __strnlen_user_asm(const char* s, long n);
long __strnlen_user_nocheck_asm(const char* s, long n);
// The same entry points under the names modules link against for kernel memory.
long __strncpy_from_kernel_asm(char* dst, const char* src, long count);
long __strncpy_from_kernel_nocheck_asm(char* dst, const char* src, long count);
long __strlen_kernel_asm(const char* s);
long __strnlen_kernel_asm(const char* s, long n);
long __strnlen_kernel_nocheck_asm(const char* s, long n);
}

namespace mips_uaccess {

// a0, a1, a2 in; bytes not done back in a2. The routines touch only the
// argument and temporary registers, v0, v1 and AT.
template <void (*fn)()>
__always_inline unsigned long call3(void* a, const void* b, unsigned long n) {
    register void* r_a0 __asm__("$4") = a;
    register const void* r_a1 __asm__("$5") = b;
    register unsigned long r_a2 __asm__("$6") = n;
    // A module lives in mapped memory, out of a jal's reach of the image.
#ifdef ULVEK_MODULE
    __asm__ __volatile__("la	$25, %3\n\tjalr	$25"
#else
    __asm__ __volatile__("jal	%3"
#endif
                         : "+r"(r_a0), "+r"(r_a1), "+r"(r_a2)
                         : "i"(fn)
                         : "$1", "$2", "$3", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
                           "$15", "$24", "$25", "$31", "memory");
    return r_a2;
}

}  // namespace mips_uaccess

// Returns the bytes not copied; on a source fault the rest of the
// destination is zeroed.
static inline unsigned long __copy_from_user(void* to, const void* from, unsigned long n) {
    return mips_uaccess::call3<__copy_user>(to, from, n);
}
static inline unsigned long __copy_to_user(void* to, const void* from, unsigned long n) {
    return mips_uaccess::call3<__copy_user>(to, from, n);
}
// For atomic contexts: the destination's tail is left as it was.
static inline unsigned long __copy_from_user_inatomic(void* to, const void* from, unsigned long n) {
    return mips_uaccess::call3<__copy_user_inatomic>(to, from, n);
}

static inline unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
    if (likely(access_ok(from, n))) return __copy_from_user(to, from, n);
    // Nothing may leak from the kernel buffer's old contents.
    mips_uaccess::call3<__bzero>(to, nullptr, n);
    return n;
}

static inline unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
    if (likely(access_ok(to, n))) return __copy_to_user(to, from, n);
    return n;
}

static inline unsigned long copy_in_user(void* to, const void* from, unsigned long n) {
    if (likely(access_ok(to, n) && access_ok(from, n))) return __copy_from_user(to, from, n);
    return n;
}

static inline unsigned long __clear_user(void* to, unsigned long n) {
    return mips_uaccess::call3<__bzero>(to, nullptr, n);
}

static inline unsigned long clear_user(void* to, unsigned long n) {
    if (likely(access_ok(to, n))) return __clear_user(to, n);
    return n;
}

static inline long strncpy_from_user(char* dst, const char* src, long count) {
    if (count <= 0) return 0;
    return __strncpy_from_user_asm(dst, src, count);
}
static inline long strnlen_user(const char* s, long n) { return __strnlen_user_asm(s, n); }
static inline long strlen_user(const char* s) { return __strlen_user_asm(s); }

// Single values: one load or store with its own exception-table row.
namespace mips_uaccess {

template <int n>
struct int_c {};

#define MIPS_UACCESS_ONE(size, ld, st)                                                     \
    __always_inline int get(u32& v, const volatile void* p, int_c<size>) {                \
        int err = 0;                                                                       \
        __asm__ __volatile__("1:	" ld "	%1, 0(%2)\n"                                        \
                             "2:\n"                                                        \
                             "	.section .fixup, \"ax\"\n"                                 \
                             "3:	li	%0, %3\n"                                               \
                             "	move	%1, $0\n"                                          \
                             "	j	2b\n"                                                 \
                             "	.previous\n"                                               \
                             "	.section __ex_table, \"a\"\n"                              \
                             "	.word	1b, 3b\n"                                          \
                             "	.previous\n"                                               \
                             : "+r"(err), "=&r"(v)                                         \
                             : "r"(p), "i"(-EFAULT));                                      \
        return err;                                                                        \
    }                                                                                      \
    __always_inline int put(u32 v, volatile void* p, int_c<size>) {                       \
        int err = 0;                                                                       \
        __asm__ __volatile__("1:	" st "	%z1, 0(%2)\n"                                       \
                             "2:\n"                                                        \
                             "	.section .fixup, \"ax\"\n"                                 \
                             "3:	li	%0, %3\n"                                               \
                             "	j	2b\n"                                                 \
                             "	.previous\n"                                               \
                             "	.section __ex_table, \"a\"\n"                              \
                             "	.word	1b, 3b\n"                                          \
                             "	.previous\n"                                               \
                             : "+r"(err)                                                   \
                             : "Jr"(v), "r"(p), "i"(-EFAULT)                               \
                             : "memory");                                                  \
        return err;                                                                        \
    }

MIPS_UACCESS_ONE(1, "lbu", "sb")
MIPS_UACCESS_ONE(2, "lhu", "sh")
MIPS_UACCESS_ONE(4, "lw", "sw")
#undef MIPS_UACCESS_ONE

}  // namespace mips_uaccess

// Without the range check: the caller has done access_ok.
template <typename T>
static __always_inline int __get_user(T& x, const T* ptr) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    u32 v;
    int err = mips_uaccess::get(v, ptr, mips_uaccess::int_c<sizeof(T)>{});
    if constexpr (sizeof(T) == 1)
        x = __builtin_bit_cast(T, static_cast<u8>(v));
    else if constexpr (sizeof(T) == 2)
        x = __builtin_bit_cast(T, static_cast<u16>(v));
    else
        x = __builtin_bit_cast(T, v);
    return err;
}

template <typename T, typename V>
static __always_inline int __put_user(V value, T* ptr) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    T x = static_cast<T>(value);
    u32 v;
    if constexpr (sizeof(T) == 1)
        v = __builtin_bit_cast(u8, x);
    else if constexpr (sizeof(T) == 2)
        v = __builtin_bit_cast(u16, x);
    else
        v = __builtin_bit_cast(u32, x);
    return mips_uaccess::put(v, ptr, mips_uaccess::int_c<sizeof(T)>{});
}

// 0 or -EFAULT; a failed get_user stores 0 in x.
template <typename T>
static __always_inline int get_user(T& x, const T* ptr) {
    if (likely(access_ok(ptr, sizeof(T)))) return __get_user(x, ptr);
    x = T{};
    return -EFAULT;
}

template <typename T, typename V>
static __always_inline int put_user(V value, T* ptr) {
    if (likely(access_ok(ptr, sizeof(T)))) return __put_user(value, ptr);
    return -EFAULT;
}

#endif  // __ASSEMBLER__
