// Warnings and fatal assertions.
//
// A warning prints the "cut here" report and goes on; a failed assertion
// stops the kernel with a full oops report; callers only use the macros
// below.
#pragma once

#include <ulvek/compiler.h>

extern "C" {
__cold void warn_slowpath_null(const char* file, int line);
__cold __printf(3, 4) void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...);
__noreturn __cold void bug_slowpath(const char* file, int line);
// Called once an oops report is printed: the report of a failed assertion
// ends in a panic.
void bug_report_done();
}

#define WARN_ON(cond) WARN_ON_AT(cond, __FILE__, __LINE__)

#define WARN(cond, fmt, ...)                                                       \
    ({                                                                             \
        bool __w = !!(cond);                                                       \
        if (unlikely(__w)) warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__); \
        __w;                                                                       \
    })

#define WARN_ON_ONCE(cond) WARN_ON_ONCE_AT(cond, __FILE__, __LINE__)

#define WARN_ONCE(cond, fmt, ...) WARN_ONCE_AT(cond, __FILE__, __LINE__, fmt, ##__VA_ARGS__)

// WARN_ON, WARN, WARN_ON_ONCE and WARN_ONCE reported at a named place (the source path and
// line that the logs are read for) rather than at the line of the check.
#define WARN_ON_AT(cond, file, line)                                   \
    ({                                                                 \
        bool __w = !!(cond);                                           \
        if (unlikely(__w)) warn_slowpath_null(file, line);             \
        __w;                                                           \
    })

#define WARN_AT(cond, file, line, fmt, ...)                                      \
    ({                                                                           \
        bool __w = !!(cond);                                                     \
        if (unlikely(__w)) warn_slowpath_fmt(file, line, fmt, ##__VA_ARGS__);    \
        __w;                                                                     \
    })

#define WARN_ON_ONCE_AT(cond, file, line)                              \
    ({                                                                 \
        static bool __warned;                                          \
        bool __w = !!(cond);                                           \
        if (unlikely(__w) && !__warned) {                              \
            __warned = true;                                           \
            warn_slowpath_null(file, line);                            \
        }                                                              \
        __w;                                                           \
    })

#define WARN_ONCE_AT(cond, file, line, fmt, ...)                                   \
    ({                                                                             \
        static bool __warned;                                                      \
        bool __w = !!(cond);                                                       \
        if (unlikely(__w) && !__warned) {                                          \
            __warned = true;                                                       \
            warn_slowpath_fmt(file, line, fmt, ##__VA_ARGS__);                     \
        }                                                                          \
        __w;                                                                       \
    })

#define BUG() bug_slowpath(__FILE__, __LINE__)
#define BUG_ON(cond)                   \
    do {                               \
        if (unlikely(cond)) BUG();     \
    } while (0)
