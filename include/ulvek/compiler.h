// Compiler helpers shared by all kernel code.
#pragma once

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __always_inline inline __attribute__((always_inline))
#define __noreturn __attribute__((noreturn))
#define __weak __attribute__((weak))
#define __used __attribute__((used))
#define __aligned(n) __attribute__((aligned(n)))
#define __section(s) __attribute__((section(s)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __cold __attribute__((cold))
// The tick's path, run every millisecond on each CPU, kept together in the
// text (fewer pages between its calls and returns); what only the duty CPU
// or every few ticks runs comes after it.
#define __tick_hot __section(".text.hot.tick")
#define __tick_hot_later __section(".text.hot.tick.later")
// A result that carries an error (-errno or ERR_PTR) must be looked at; a
// caller that means to drop one says so with ignore_result() (a cast to void
// does not silence the compiler).
#define __must_check __attribute__((warn_unused_result))

// Compiler-only barrier: forces memory to be re-read after it.
#define barrier() __asm__ __volatile__("" ::: "memory")

template <typename T>
static __always_inline T read_once(const T& x) {
    return *static_cast<const volatile T*>(&x);
}
template <typename T>
static __always_inline void write_once(T& x, T v) {
    *static_cast<volatile T*>(&x) = v;
}

template <typename T>
static __always_inline void ignore_result(const T&) {}
