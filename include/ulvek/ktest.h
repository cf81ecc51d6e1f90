// In-image test suites.
//
// A suite is a function that makes checks through a ktest context:
//
//   KTEST_SUITE(strings) {
//       KT_EXPECT_EQ(t, strlen("abc"), 3u);
//   }
//
// Suites are collected in a linker section and run at boot by the test
// image only; each prints one result line, and the run ends with a line
// "N passed, N failed" and the box's exit status.
#pragma once

#include <ulvek/types.h>

struct ktest {
    const char* suite;
    unsigned checks;
    unsigned failures;
};

struct ktest_suite {
    const char* group;  // the folder the suite's file belongs to ("lib", ...)
    const char* name;
    void (*run)(ktest* t);
    bool named_only;  // runs only when "ktest=" names it as group.name
};

extern "C" {
// Records one check; prints the expression, file and line when it failed.
bool ktest_check(ktest* t, bool ok, const char* expr, const char* file, int line);
bool ktest_check_eq(ktest* t, bool ok, const char* expr, long long a, long long b,
                    const char* file, int line);
bool ktest_check_streq(ktest* t, const char* a, const char* b, const char* expr,
                       const char* file, int line);
}

#ifndef KTEST_GROUP
#define KTEST_GROUP "misc"
#endif

#define KTEST_SUITE(sname)                                                               \
    static void ktest_body_##sname(ktest* t);                                           \
    [[gnu::used, gnu::section(".ktest_suites." KTEST_GROUP)]] static constinit const     \
        ktest_suite ktest_suite_##sname = {KTEST_GROUP, #sname, ktest_body_##sname};    \
    static void ktest_body_##sname([[maybe_unused]] ktest* t)

// A suite too long for its group's run, or one that warns on purpose: it
// runs in a run of its own, whose "ktest=" names it
// ("ktest=kernel-time.wheel_level5").
#define KTEST_LONG_SUITE(sname)                                                          \
    static void ktest_body_##sname(ktest* t);                                           \
    [[gnu::used, gnu::section(".ktest_suites." KTEST_GROUP)]] static constinit const     \
        ktest_suite ktest_suite_##sname = {KTEST_GROUP, #sname, ktest_body_##sname, true}; \
    static void ktest_body_##sname([[maybe_unused]] ktest* t)

#define KT_EXPECT(t, cond) ktest_check((t), !!(cond), #cond, __FILE__, __LINE__)

#define KT_EXPECT_EQ(t, a, b)                                                            \
    ({                                                                                  \
        auto __a = (a);                                                                 \
        auto __b = (b);                                                                 \
        ktest_check_eq((t), __a == __b, #a " == " #b, (long long)__a, (long long)__b,  \
                       __FILE__, __LINE__);                                             \
    })

#define KT_EXPECT_STREQ(t, a, b) ktest_check_streq((t), (a), (b), #a " == " #b, __FILE__, __LINE__)

// Stops the suite at the first failed precondition.
#define KT_ASSERT(t, cond)                                                               \
    do {                                                                                \
        if (!KT_EXPECT(t, cond)) return;                                                \
    } while (0)
