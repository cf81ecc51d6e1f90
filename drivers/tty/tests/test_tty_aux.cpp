// /dev/tty and /dev/console: the aliases that open another line.
#include <ulvek/cdev.h>
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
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
    KT_EXPECT_EQ(t, poll_events(fd, POLLPRI, 0), 0);

    static console con = {};
    strlcpy(con.name, "ktactive", sizeof(con.name));
    con.write = drop_write;
    con.flags = CONSOLE_F_ENABLED;
    register_console(&con);
    KT_EXPECT(t, poll_events(fd, POLLPRI, 2000) & POLLPRI);

    // Reading again takes the change in; the removal is a second one.
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 0, 0), 0);
    KT_EXPECT(t, sys_read(fd, buf, sizeof(buf)) > 0);
    KT_EXPECT_EQ(t, poll_events(fd, POLLPRI, 0), 0);
    KT_EXPECT_EQ(t, unregister_console(&con), 0);
    KT_EXPECT(t, poll_events(fd, POLLPRI, 2000) & POLLPRI);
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

namespace {

int match_devt(device* dev, const void* data) { return dev->devt == *static_cast<const dev_t*>(data); }

// Whether the class "tty" holds a device of this number; drops the lookup's reference.
bool tty_device_present(dev_t devt) {
    device* d = class_find_device(tty_class, nullptr, &devt, match_devt);
    if (d) put_device(d);
    return d != nullptr;
}

constexpr tty_ops kt_reg_ops = {};

tty_driver* kt_driver(unsigned lines, u32 flags, const char* stem, short type, short subtype) {
    tty_driver* d = __tty_alloc_driver(lines, nullptr, flags);
    if (IS_ERR(d)) return d;
    d->title = stem;
    d->name = stem;
    d->type = type;
    d->subtype = subtype;
    d->initial_termios = tty_std_termios;
    tty_set_operations(d, &kt_reg_ops);
    return d;
}

}  // namespace

// Drivers: line counts, allocated majors, the names of line devices, and a
// registration that fails half-way leaving nothing behind.
KTEST_SUITE(tty_driver_registration) {
    KT_EXPECT_EQ(t, PTR_ERR(__tty_alloc_driver(0, nullptr, 0)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(__tty_alloc_driver(2, nullptr, TTYDF_UNNUMBERED)), -EINVAL);
    char buf[64];
    KT_EXPECT(t, !strcmp(tty_name(nullptr, buf), "NULL tty"));

    // Line 0x23 of each driver: its device's name, and one past the end refused.
    const struct {
        u32 flags;
        unsigned lines;
        const char* stem;
        short type, subtype;
        unsigned index;
        const char* name;
    } names[] = {
        {TTYDF_OWN_DEVICES, 0x24, "ktslv", TTYKIND_PTY, PTYSIDE_SLAVE, 0x23, "ttyr3"},
        {TTYDF_OWN_DEVICES, 0x24, "ktpty", TTYKIND_PTY, PTYSIDE_MASTER, 0x23, "ktptyr3"},
        {TTYDF_OWN_DEVICES, 0x24, "ktser", TTYKIND_SERIAL, SERIAL_TYPE_NORMAL, 0x23, "ktser35"},
        {TTYDF_OWN_DEVICES | TTYDF_UNNUMBERED, 1, "ktone", TTYKIND_SYSTEM, 0, 0, "ktone"},
        {TTYDF_OWN_DEVICES | TTYDF_ONE_CDEV, 4, "ktshr", TTYKIND_SERIAL, SERIAL_TYPE_NORMAL, 3, "ktshr3"},
    };
    for (const auto& c : names) {
        tty_driver* d = kt_driver(c.lines, c.flags, c.stem, c.type, c.subtype);
        KT_ASSERT(t, !IS_ERR(d));
        bool ok = KT_EXPECT_EQ(t, tty_register_driver(d), 0);
        ok &= KT_EXPECT(t, d->major > 0);  // major 0 asked for one
        device* dev = tty_register_device(d, c.index, nullptr);
        ok &= KT_EXPECT(t, !IS_ERR(dev));
        if (!IS_ERR(dev)) {
            ok &= KT_EXPECT(t, !strcmp(dev_name(dev), c.name));
            ok &= KT_EXPECT_EQ(t, dev->devt, MKDEV(d->major, d->first_minor) + c.index);
            tty_unregister_device(d, c.index);
        }
        ok &= KT_EXPECT_EQ(t, PTR_ERR(tty_register_device(d, c.lines, nullptr)), -EINVAL);
        ok &= KT_EXPECT(t, !tty_device_present(MKDEV(d->major, d->first_minor) + c.index));
        if (!ok) printk("  case: %s\n", c.name);
        KT_EXPECT_EQ(t, tty_unregister_driver(d), 0);
        put_tty_driver(d);
    }

    // A name taken in the class makes line 5 fail: lines 0-4, the list entry
    // and the numbers all go again.
    dev_t blocker_devt = MKDEV(0, 0);
    device* blocker = device_create(tty_class, nullptr, blocker_devt, nullptr, "ktfail5");
    KT_ASSERT(t, !IS_ERR(blocker));
    tty_driver* d = kt_driver(8, 0, "ktfail", TTYKIND_SERIAL, SERIAL_TYPE_NORMAL);
    KT_ASSERT(t, !IS_ERR(d));
    KT_EXPECT(t, tty_register_driver(d) < 0);
    dev_t base = MKDEV(d->major, d->first_minor);  // the allocated range, stored before the failure
    KT_EXPECT(t, d->major > 0);
    for (unsigned i = 0; i < 5; i++) KT_EXPECT(t, !tty_device_present(base + i));
    bool listed = false;
    tty_driver* p;
    {
        mutex_guard guard(&tty_mutex);
        list_for_each_entry(p, &tty_drivers, driver_link) listed |= p == d;
    }
    KT_EXPECT(t, !listed);
    KT_EXPECT(t, !(d->flags & TTYDF_REGISTERED));
    KT_EXPECT_EQ(t, register_chrdev_region(base, 8, "ktfail"), 0);
    unregister_chrdev_region(base, 8);
    put_tty_driver(d);
    device_unregister(blocker);
    // With the name free the same driver registers every line.
    d = kt_driver(8, 0, "ktfail", TTYKIND_SERIAL, SERIAL_TYPE_NORMAL);
    KT_ASSERT(t, !IS_ERR(d));
    KT_ASSERT(t, tty_register_driver(d) == 0);
    KT_EXPECT(t, tty_device_present(MKDEV(d->major, d->first_minor) + 7));
    dev_t last = MKDEV(d->major, d->first_minor) + 7;
    KT_EXPECT_EQ(t, tty_unregister_driver(d), 0);
    put_tty_driver(d);
    KT_EXPECT(t, !tty_device_present(last));
}

namespace {

int noport_messages;

void count_noport(console*, const char* s, unsigned n) {
    constexpr char kText[] = "does not set tty->port";
    for (unsigned i = 0; i + sizeof kText - 1 <= n; i++)
        if (!memcmp(s + i, kText, sizeof kText - 1)) noport_messages++;
}

int kt_open(tty_struct*, file*) { return 0; }
constexpr tty_ops kt_open_ops = {.open = kt_open};

}  // namespace

// A driver that gives its lines no port: every open is refused, and the
// complaint about it does not flood the log.
KTEST_SUITE(tty_open_without_port) {
    kernel_ds_scope ds;
    tty_driver* d = kt_driver(1, 0, "ktnoport", TTYKIND_SERIAL, SERIAL_TYPE_NORMAL);
    KT_ASSERT(t, !IS_ERR(d));
    tty_set_operations(d, &kt_open_ops);
    KT_ASSERT(t, tty_register_driver(d) == 0);
    KT_ASSERT(t, make_node("/ttyt/noport", static_cast<unsigned>(d->major), static_cast<unsigned>(d->first_minor)) == 0);
    static console counter = {};
    strlcpy(counter.name, "ktnoport", sizeof(counter.name));
    counter.write = count_noport;
    counter.flags = CONSOLE_F_ENABLED;
    register_console(&counter);
    noport_messages = 0;
    for (int i = 0; i < 20; i++)
        KT_EXPECT_EQ(t, sys_open("/ttyt/noport", O_RDWR | O_NOCTTY | O_NONBLOCK, 0), -EINVAL);
    KT_EXPECT_EQ(t, unregister_console(&counter), 0);
    KT_EXPECT(t, noport_messages >= 1 && noport_messages <= 10);
    KT_EXPECT_EQ(t, sys_unlink("/ttyt/noport"), 0);
    KT_EXPECT_EQ(t, tty_unregister_driver(d), 0);
    put_tty_driver(d);
}
