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

// The system's life cycle, in system_state.
enum system_states : int {
    SYSTEM_BOOTING = 0,
    SYSTEM_RUNNING = 1,
    SYSTEM_HALT = 2,
    SYSTEM_POWER_OFF = 3,
    SYSTEM_RESTART = 4,
};

extern "C" {
extern int system_state;
__noreturn __cold __printf(1, 2) void panic(const char* fmt, ...);
extern int panic_timeout;
extern int oops_in_progress;
// Set while start-up runs with interrupts off, before they are first enabled.
extern bool early_boot_irqs_disabled;
}

#include <stdarg.h>

// A format and its arguments, printed in place by "%pV".
struct format_args {
    const char* fmt;
    va_list* va;
};

extern "C" {
// The formatter: the result counts the whole output even where the buffer
// cut it; at most size - 1 characters and a NUL are stored.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
__printf(3, 4) int snprintf(char* buf, size_t size, const char* fmt, ...);
// The same, but the result is what was actually stored.
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
__printf(3, 4) int scnprintf(char* buf, size_t size, const char* fmt, ...);
int vsprintf(char* buf, const char* fmt, va_list args);
__printf(2, 3) int sprintf(char* buf, const char* fmt, ...);
// Decimal digits of num (no NUL); 0 when they do not fit in size.
int num_to_str(char* buf, int size, unsigned long long num);
// Policy for "%pK": 0 shows addresses, 1 only to privileged readers, 2 never.
extern int kptr_restrict;
// While the current task formats text for a file that any reader may open
// (/proc, sysfs, debugfs shows), a plain "%p" of a kernel address prints as
// zeros, whatever kptr_restrict says; "%pK" keeps its policy.
bool reader_text_begin();
void reader_text_end(bool was_set);

// Newly allocated formatted text, or null.
__printf(2, 0) char* kvasprintf(gfp_t gfp, const char* fmt, va_list args);
__printf(2, 3) char* kasprintf(gfp_t gfp, const char* fmt, ...);

// Lenient conversions: no overflow check, trailing text allowed.
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
int vsscanf(const char* buf, const char* fmt, va_list args);
__attribute__((format(scanf, 2, 3))) int sscanf(const char* buf, const char* fmt, ...);

// Boot-option values.
int get_option(char** str, int* pint);
char* get_options(const char* str, int nints, int* ints);
unsigned long long memparse(const char* ptr, char** retptr);
bool parse_option_str(const char* str, const char* option);
}

// Scope of reader_text_begin/reader_text_end.
struct reader_text_scope {
    reader_text_scope() : was_(reader_text_begin()) {}
    ~reader_text_scope() { reader_text_end(was_); }
    reader_text_scope(const reader_text_scope&) = delete;
    reader_text_scope& operator=(const reader_text_scope&) = delete;

private:
    bool was_;
};
