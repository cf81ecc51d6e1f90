// TCP over the loopback interface from user space: the box's tcp program
// checks the handshake, data both ways, orderly and aborting closes,
// resets for closed ports, the listen backlog and /proc/net/tcp.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(tcp_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"tcp", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/tcp", argv), exited(0));
}
