// /dev/tty and /dev/console: the aliases that open another line.
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>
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

namespace {

extern "C" long sys_poll(void* ufds, unsigned int nfds, int timeout_msecs);

struct kt_pollfd {
    int fd;
    s16 events, revents;
};

void drop_write(console*, const char*, unsigned) {}

}  // namespace

// The console's "active" attribute: pollers learn that the console list
// changed, both when a console comes and when it goes.
KTEST_SUITE(console_active_attribute) {
    kernel_ds_scope ds;
    scratch_fs sys("ttysys", "sysfs");
    KT_ASSERT(t, sys.ok());
    long fd = sys_open("/ttysys/class/tty/console/active", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    char buf[128];
    KT_EXPECT(t, sys_read(fd, buf, sizeof(buf)) > 0);
    kt_pollfd p = {static_cast<int>(fd), static_cast<s16>(POLLPRI), 0};
    KT_EXPECT_EQ(t, sys_poll(&p, 1, 0), 0);

    static console con = {};
    strlcpy(con.name, "ktactive", sizeof(con.name));
    con.write = drop_write;
    con.flags = CONSOLE_F_ENABLED;
    register_console(&con);
    p.revents = 0;
    KT_EXPECT_EQ(t, sys_poll(&p, 1, 2000), 1);
    KT_EXPECT(t, p.revents & POLLPRI);

    // Reading again takes the change in; the removal is a second one.
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 0, 0), 0);
    KT_EXPECT(t, sys_read(fd, buf, sizeof(buf)) > 0);
    p.revents = 0;
    KT_EXPECT_EQ(t, sys_poll(&p, 1, 0), 0);
    KT_EXPECT_EQ(t, unregister_console(&con), 0);
    p.revents = 0;
    KT_EXPECT_EQ(t, sys_poll(&p, 1, 2000), 1);
    KT_EXPECT(t, p.revents & POLLPRI);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}
