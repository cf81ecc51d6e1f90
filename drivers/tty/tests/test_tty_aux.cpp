// /dev/tty and /dev/console: the aliases that open another line.
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/tty.h>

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

// Speeds to codes within 2 %, an exact speed where no code fits, and which
// differences between two settings the line itself must follow.
KTEST_SUITE(baud_rate_codes) {
    const struct {
        speed_t in, out;
        tcflag_t codes;  // CBAUD | CIBAUD after encoding
        speed_t reads;   // the output speed the codes give back
    } cases[] = {
        {115200, 115200, 0x1002, 115200},
        {100000, 100000, BOTHER, 100000},
        {1200, 9600, 0xD | (0x9 << 16), 9600},
        {9700, 9700, 0xD, 9600},
        {9600, 0, 0, 0},  // B0 drops the input speed too
    };
    for (const auto& c : cases) {
        ktermios k = {};
        k.c_cflag = CS8 | CREAD;
        tty_termios_encode_baud_rate(&k, c.in, c.out);
        bool ok = KT_EXPECT_EQ(t, k.c_cflag & (CBAUD | CIBAUD), c.codes);
        ok &= KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.reads);
        if (!ok) printk("  case: %u/%u\n", c.in, c.out);
    }
    ktermios a = {}, b = {};
    a.c_cflag = b.c_cflag = CS8 | CREAD;
    tty_termios_encode_baud_rate(&a, 9600, 9600);
    b = a;
    b.c_cflag ^= HUPCL | CLOCAL | CREAD;
    KT_EXPECT_EQ(t, tty_termios_hw_change(&a, &b), 0);
    b.c_cflag ^= CSTOPB;
    KT_EXPECT_EQ(t, tty_termios_hw_change(&a, &b), 1);
    b = a;
    b.c_ospeed = 19200;
    KT_EXPECT_EQ(t, tty_termios_hw_change(&a, &b), 1);
}
