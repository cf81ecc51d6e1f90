// A suite that fails on purpose: proves that a failing check fails the run.
// It runs only when its group is named ("ktest=selftest").
#define KTEST_GROUP "selftest"
#include <ulvek/ktest.h>

KTEST_SUITE(must_fail) {
    KT_EXPECT_EQ(t, 1 + 1, 3);
}

// Passes: with must_fail left out ("ktest=selftest,-selftest.must_fail"),
// the run passes.
KTEST_SUITE(must_pass) {
    KT_EXPECT_EQ(t, 1 + 1, 2);
}
