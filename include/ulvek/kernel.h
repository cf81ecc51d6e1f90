// Small helpers every subsystem uses.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/printk.h>
#include <ulvek/types.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

namespace ulvek_detail {
template <typename T> struct strip_cv { using unqual = T; };
template <typename T> struct strip_cv<const T> { using unqual = T; };
template <typename T> struct strip_cv<volatile T> { using unqual = T; };
template <typename T> struct strip_cv<const volatile T> { using unqual = T; };
template <typename A, typename B>
constexpr bool same_unqualified = __is_same(typename strip_cv<A>::unqual, typename strip_cv<B>::unqual);
}  // namespace ulvek_detail

// The enclosing record of an embedded member; checked at compile time.
#define container_of(ptr, type, member)                                                  \
    ({                                                                                  \
        static_assert(ulvek_detail::same_unqualified<__typeof__(*(ptr)),                \
                                                     __typeof__(((type*)0)->member)>,    \
                      "container_of: pointer type does not match the member");          \
        reinterpret_cast<type*>(reinterpret_cast<char*>(const_cast<                     \
                                    typename ulvek_detail::strip_cv<__typeof__(*(ptr))>::unqual*>(ptr)) - \
                                __builtin_offsetof(type, member));                       \
    })

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }

#define ALIGN_UP(x, a) (((x) + ((a)-1)) & ~((a)-1))
#define ALIGN_DOWN(x, a) ((x) & ~((a)-1))

extern "C" {
__noreturn __cold __printf(1, 2) void panic(const char* fmt, ...);
extern int panic_timeout;
extern int oops_in_progress;
}

#include <stdarg.h>

extern "C" {
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
__printf(3, 4) int snprintf(char* buf, size_t size, const char* fmt, ...);
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
__printf(3, 4) int scnprintf(char* buf, size_t size, const char* fmt, ...);
__printf(2, 3) int sprintf(char* buf, const char* fmt, ...);
}
