// The key-retention service from user space: the box's own test program
// adds, reads, describes, times out, revokes and unlinks keys, fills a
// user's quota, requests keys through the upcall (playing the helper
// itself), watches negative keys expire and the collector unlink expired
// ones, and throws hostile arguments at the calls as root and as uid 1000.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(keys_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"/usr/lib/ulvek-tests/keys", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/keys", argv), exited(0));
}
