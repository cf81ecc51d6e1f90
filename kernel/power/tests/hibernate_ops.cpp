// Platform hibernation operations of the test's own: what /sys/power/disk
// offers with and without them, a table missing a slot refused, and the
// unwinding of a platform power-down whose prepare step fails.
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>

#include "tests/kernel/sysfs-files.h"

namespace {

char calls[128];
bool entering_at_prepare;
void note(const char* what) {
    strlcat(calls, what, sizeof(calls));
    strlcat(calls, " ", sizeof(calls));
}

int begin() { return note("begin"), 0; }
void end() { note("end"); }
int pre_snapshot() { return note("pre_snapshot"), 0; }
void finish() { note("finish"); }
int prepare() {
    note("prepare");
    entering_at_prepare = system_entering_hibernation();
    return -EIO;
}
int enter() { return note("enter"), 0; }
void leave() { note("leave"); }
int pre_restore() { return note("pre_restore"), 0; }
void restore_cleanup() { note("restore_cleanup"); }

constexpr platform_hibernation_ops test_ops = {
    .begin = begin, .end = end, .pre_snapshot = pre_snapshot, .finish = finish, .prepare = prepare,
    .enter = enter, .leave = leave, .pre_restore = pre_restore, .restore_cleanup = restore_cleanup,
    .recover = nullptr,
};
constexpr platform_hibernation_ops no_leave = {
    .begin = begin, .end = end, .pre_snapshot = pre_snapshot, .finish = finish, .prepare = prepare,
    .enter = enter, .leave = nullptr, .pre_restore = pre_restore, .restore_cleanup = restore_cleanup,
    .recover = nullptr,
};

}  // namespace

KTEST_SUITE(hibernation_platform_ops) {
    sysfs_files sys("/kthib_sys");
    KT_ASSERT(t, sys.mounted());
    char buf[96];
    KT_EXPECT(t, sys.read("power/disk", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "[shutdown] reboot suspend \n");
    KT_EXPECT_EQ(t, sys.write("power/disk", "platform"), -EINVAL);
    KT_EXPECT_EQ(t, hibernation_platform_enter(), -ENOSYS);

    // A table without a mandatory slot is not installed.
    hibernation_set_ops(&no_leave);
    KT_EXPECT(t, sys.read("power/disk", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "[shutdown] reboot suspend \n");

    hibernation_set_ops(&test_ops);
    KT_EXPECT(t, sys.read("power/disk", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "[platform] shutdown reboot suspend \n");
    KT_EXPECT_EQ(t, sys.write("power/disk", "reboot\n"), 7);
    KT_EXPECT_EQ(t, sys.write("power/disk", "platform"), 8);
    // A refused prepare: the devices come back, the platform hears finish
    // and end, and the entering flag is down again.
    calls[0] = 0;
    freezer_do_not_count();
    int err = hibernation_platform_enter();
    freezer_count();
    KT_EXPECT_EQ(t, err, -EIO);
    KT_EXPECT_STREQ(t, calls, "begin prepare finish end ");
    KT_EXPECT(t, entering_at_prepare && !system_entering_hibernation());
    KT_EXPECT_EQ(t, num_online_cpus(), 2u);

    // Removing the table turns the platform mode back into shutdown.
    hibernation_set_ops(nullptr);
    KT_EXPECT(t, sys.read("power/disk", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "[shutdown] reboot suspend \n");
}
