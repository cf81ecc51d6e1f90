// The test bridge's nodes from user space: the box's dvb program loads
// streams through the recording node and reads them back from section and
// packet filters, and tunes the front end, as root and as an unprivileged
// user; then the demodulator's log shows the zigzag's trials in order and
// the thread's power-down after the last writer closed.
#undef KTEST_GROUP
#define KTEST_GROUP "drivers-media-dvb-nodes"

#include <ulvek/delay.h>
#include <ulvek/fcntl.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/syscalls.h>

#include "tests/kernel/run-program.h"
#include "tests/modules/dvb_test_bridge.h"

extern "C" {
long sys_finit_module(int fdnum, const char* uargs, int flags);
long sys_delete_module(const char* name_user, unsigned int flags);
}

KTEST_SUITE(dvb_nodes_program) {
    using namespace ktest_programs;
    long fd = sys_open("/lib/modules/4.0.1/dvb_test_bridge.ko", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    const long r = sys_finit_module(static_cast<int>(fd), "", 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_ASSERT(t, r == 0);
    const char* const argv[] = {"dvb", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/dvb", argv), exited(0));

    auto* log = static_cast<const dvb_test_demod_log*>(__symbol_get("dvb_test_demod"));
    KT_ASSERT(t, log);
    // One cycle from offset 0, the inversion toggled between twins:
    // (0, I), (0, !I), then per step k: (+k, !I), (+k, I), (-k, I), (-k, !I);
    // the lock at -3 steps, inverted, ends the search.
    u32 inv = 0;
    int k = 0, sign = 0;
    const unsigned want = 14;
    KT_EXPECT(t, log->trials >= want);
    for (unsigned n = 0; n < want && n < log->trials; n++) {
        if (n == 0) {
            k = 0;
        } else if (n == 1) {
            inv ^= 1;
        } else {
            const unsigned m = (n - 2) % 4;
            if (m == 0) k = int(n - 2) / 4 + 1, sign = 1;
            if (m == 1 || m == 3) inv ^= 1;
            if (m == 2) sign = -1;
        }
        const u32 f = u32(int(DVB_TEST_REQUEST) + sign * k * DVB_TEST_STEP);
        if (!KT_EXPECT(t, log->frequency[n] == f && log->inversion[n] == inv)) break;
    }
    KT_EXPECT_EQ(t, log->frequency[want - 1], u32(int(DVB_TEST_REQUEST) + DVB_TEST_LOCK_OFFSET));
    // The thread ended with the last writer and powered the hardware down.
    KT_EXPECT(t, log->sleeps >= 1 && log->voltage_off >= 1);
    __symbol_put("dvb_test_demod");

    // The 1000-byte TPDU left in the fragments a 512-byte link allows.
    auto* cam = static_cast<const dvb_test_cam_log*>(__symbol_get("dvb_test_cam"));
    KT_ASSERT(t, cam);
    KT_EXPECT(t, cam->frags >= 2);
    KT_EXPECT(t, cam->frag_len[0] == 512 && cam->frag_flags[0] == 0x80);
    KT_EXPECT(t, cam->frag_len[1] == 492 && cam->frag_flags[1] == 0x00);
    __symbol_put("dvb_test_cam");

    // The bridge goes away: every node and interface is taken down and
    // nothing of the adapter stays reachable.
    KT_EXPECT_EQ(t, sys_delete_module("dvb_test_bridge", O_NONBLOCK), 0);
    KT_EXPECT(t, sys_open("/sys/class/dvb/dvb0.demux0/uevent", O_RDONLY, 0) < 0);
}
