// The test bridge's nodes from user space: the box's dvb program loads
// streams through the recording node and reads them back from section and
// packet filters, as root and as an unprivileged user.
#undef KTEST_GROUP
#define KTEST_GROUP "drivers-media-dvb-nodes"

#include <ulvek/fcntl.h>
#include <ulvek/ktest.h>
#include <ulvek/syscalls.h>

#include "tests/kernel/run-program.h"

extern "C" long sys_finit_module(int fdnum, const char* uargs, int flags);

KTEST_SUITE(dvb_nodes_program) {
    using namespace ktest_programs;
    long fd = sys_open("/lib/modules/4.0.1/dvb_test_bridge.ko", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    const long r = sys_finit_module(static_cast<int>(fd), "", 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_ASSERT(t, r == 0);
    const char* const argv[] = {"dvb", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/dvb", argv), exited(0));
}
