// /dev/tty and /dev/console: the aliases that open another line.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>

#include "tty_files.h"

using namespace tty_test;

KTEST_SUITE(tty_aux_devices) {
    kernel_ds_scope ds;
    KT_ASSERT(t, make_node("/ttyt/tty", 5, 0) == 0);
    KT_ASSERT(t, make_node("/ttyt/console", 5, 1) == 0);
    // No controlling terminal: /dev/tty has nothing to open.
    KT_ASSERT(t, current->signal->tty == nullptr);
    KT_EXPECT_EQ(t, sys_open("/ttyt/tty", O_RDWR, 0), -ENXIO);
    // /dev/console opens the console's line and never becomes a controlling terminal.
    long fd = sys_open("/ttyt/console", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    termios tio;
    KT_EXPECT_EQ(t, ioctl(fd, TCGETS, &tio), 0);
    KT_EXPECT(t, current->signal->tty == nullptr);
    unsigned dev = 0;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCGDEV, &dev), 0);
    KT_EXPECT_EQ(t, dev, user_dev(4, 64));
    KT_EXPECT_EQ(t, write_str(fd, "console write through the file\n"), 31);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}
