// IPv4 configuration from user space: the box's inet_config program sets
// and reads addresses, masks, broadcasts and routes through the ioctls of
// an IPv4 socket, as root and as an unprivileged user.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

KTEST_SUITE(inet_config_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"inet_config", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/inet_config", argv), exited(0));
}
