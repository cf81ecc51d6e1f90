// Figures: instructions per character written to a virtual console through
// its terminal file (line discipline, write path and glyph placement), and
// for one scroll of the whole 80 x 25 screen (an index on the last row).
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/asm/ioctls.h>
#include <uapi/asm/termbits.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/input.h>
#include <uapi/ulvek/vt.h>

#include "tests/kernel/instruction-count.h"

KTEST_SUITE(bench_console_write) {
    const char* path = "/tmp/kt-vt-tty3";
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    sys_unlink(path);
    KT_EXPECT_EQ(t, sys_mknod(path, S_IFCHR | 0600, (4u << 8) | 3u), 0);
    file* fp = filp_open(path, O_RDWR | O_NOCTTY, 0);
    if (!KT_EXPECT(t, !IS_ERR(fp))) {
        set_fs(old);
        return;
    }
    static char text[1000];
    for (unsigned i = 0; i < sizeof(text); i++) text[i] = static_cast<char>('a' + i % 26);
    loff_t pos = 0;
    ssize_t done = 0;
    unsigned chars = instructions_sleeping([&] { done = vfs_write(fp, text, sizeof(text), &pos); });
    KT_EXPECT_EQ(t, done, static_cast<ssize_t>(sizeof(text)));
    printk(KERN_INFO "ktest_bench: virtual console, %u printable characters written: %u instructions per character\n",
           static_cast<unsigned>(sizeof(text)), chars / static_cast<unsigned>(sizeof(text)));
    // The same without output processing: the line discipline hands the
    // driver the whole buffer, so this is the emulator's own cost.
    termios tio;
    KT_EXPECT_EQ(t, fp->f_op->unlocked_ioctl(fp, TCGETS, reinterpret_cast<unsigned long>(&tio)), 0);
    tio.c_oflag &= ~OPOST;
    KT_EXPECT_EQ(t, fp->f_op->unlocked_ioctl(fp, TCSETS, reinterpret_cast<unsigned long>(&tio)), 0);
    unsigned raw = instructions_sleeping([&] { done = vfs_write(fp, text, sizeof(text), &pos); });
    KT_EXPECT_EQ(t, done, static_cast<ssize_t>(sizeof(text)));
    printk(KERN_INFO "ktest_bench: virtual console, %u printable characters written without output processing: "
           "%u instructions per character\n", static_cast<unsigned>(sizeof(text)), raw / static_cast<unsigned>(sizeof(text)));
    static const char to_bottom[] = "\033[25;1H";
    KT_EXPECT_EQ(t, vfs_write(fp, to_bottom, sizeof(to_bottom) - 1, &pos), static_cast<ssize_t>(sizeof(to_bottom) - 1));
    unsigned scroll = instructions_sleeping([&] { done = vfs_write(fp, "\033D", 2, &pos); });
    unsigned index_only = instructions_sleeping([&] { done = vfs_write(fp, "\033[1;1H\033D", 8, &pos); });
    KT_EXPECT_EQ(t, done, 8);
    printk(KERN_INFO "ktest_bench: virtual console, full-screen scroll (index on the last row): %u instructions "
           "(an index that does not scroll, with a cursor move: %u)\n", scroll, index_only);
    ignore_result(filp_close(fp, nullptr));
    sys_unlink(path);
    set_fs(old);
}

// Figure: one key typed on a keyboard (press and release, each closed by a
// report) from the driver's call through the input core and the console
// keyboard into the visible console's flip buffer.
KTEST_SUITE(bench_key_to_console) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(t, dev);
    dev->name = "kt-bench-keyboard";
    for (unsigned k = 1; k < 128; k++) input_set_capability(dev, EV_KEY, k);
    if (!KT_EXPECT_EQ(t, input_register_device(dev), 0)) {
        input_free_device(dev);
        return;
    }
    unsigned n = instructions([&] {
        input_report_key(dev, 30, 1);
        input_sync(dev);
        input_report_key(dev, 30, 0);
        input_sync(dev);
    });
    printk(KERN_INFO "ktest_bench: key typed (press and release) from the input core to the console's flip buffer: "
           "%u instructions\n", n);
    input_unregister_device(dev);
}

namespace {

// A device node made under /tmp and opened, with the kernel's address
// space as the user one (the caller has set KERNEL_DS).
file* open_node(const char* path, unsigned major, unsigned minor) {
    sys_unlink(path);
    if (sys_mknod(path, S_IFCHR | 0600, (major << 8) | minor)) return nullptr;
    file* fp = filp_open(path, O_RDWR | O_NOCTTY, 0);
    return IS_ERR(fp) ? nullptr : fp;
}

struct kb_entry {
    u8 table, index;
    u16 value;
};

}  // namespace

// Figure: one key event (press or release with its report) written to a
// uinput keyboard, through the input core and the console keyboard with a
// loaded keymap (a map made at run time, a Unicode keysym, a function
// string) into the visible console's flip buffer.
KTEST_SUITE(bench_uinput_key_with_keymap) {
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    file* ui = open_node("/tmp/kt-bench-uinput", 10, 223);
    file* tty = open_node("/tmp/kt-bench-tty1", 4, 1);
    if (!KT_EXPECT(t, ui && tty)) {
        if (ui) ignore_result(filp_close(ui, nullptr));
        if (tty) ignore_result(filp_close(tty, nullptr));
        set_fs(old);
        return;
    }
    auto ui_ioctl = [&](unsigned cmd, unsigned long arg) { return ui->f_op->unlocked_ioctl(ui, cmd, arg); };
    auto kd = [&](unsigned cmd, unsigned long arg) { return tty->f_op->unlocked_ioctl(tty, cmd, arg); };
    KT_EXPECT_EQ(t, ui_ioctl(UI_SET_EVBIT, EV_KEY), 0);
    for (unsigned k = 1; k < 128; k++) ui_ioctl(UI_SET_KEYBIT, k);
    static uinput_user_dev setup;
    strcpy(setup.name, "kt-bench-uinput");
    loff_t pos = 0;
    KT_EXPECT_EQ(t, vfs_write(ui, reinterpret_cast<const char*>(&setup), sizeof(setup), &pos),
                 static_cast<ssize_t>(sizeof(setup)));
    KT_EXPECT_EQ(t, ui_ioctl(UI_DEV_CREATE, 0), 0);
    // The keymap: x types U+00E9 in Unicode mode, Control-Alt-Shift x
    // (a map that does not exist yet) a function string.
    int mode = 0;
    KT_EXPECT_EQ(t, kd(KDGKBMODE, reinterpret_cast<unsigned long>(&mode)), 0);
    KT_EXPECT_EQ(t, kd(KDSKBMODE, 3), 0);
    kb_entry uni = {0, 45, 0xf0e9}, made = {13, 45, 0x0114};
    KT_EXPECT_EQ(t, kd(KDSKBENT, reinterpret_cast<unsigned long>(&uni)), 0);
    KT_EXPECT_EQ(t, kd(KDSKBENT, reinterpret_cast<unsigned long>(&made)), 0);
    auto events = [&](unsigned code, int value) {
        input_event_user e[2] = {{0, 0, EV_KEY, static_cast<u16>(code), value}, {0, 0, EV_SYN, 0, 0}};
        loff_t p = 0;
        return vfs_write(ui, reinterpret_cast<const char*>(e), sizeof(e), &p);
    };
    ssize_t done = 0;
    unsigned both = instructions_sleeping([&] {
        events(45, 1);
        done = events(45, 0);
    });
    KT_EXPECT_EQ(t, done, static_cast<ssize_t>(2 * sizeof(input_event_user)));
    printk(KERN_INFO "ktest_bench: key written to uinput (press and release, each with its report) through the "
           "console keyboard with a loaded keymap (Unicode keysym) to the console's flip buffer: %u instructions, "
           "%u per key event\n", both, both / 2);
    uni.value = 0x0b78;
    made.index = 0;
    made.value = 0x27f;
    KT_EXPECT_EQ(t, kd(KDSKBENT, reinterpret_cast<unsigned long>(&uni)), 0);
    KT_EXPECT_EQ(t, kd(KDSKBENT, reinterpret_cast<unsigned long>(&made)), 0);
    KT_EXPECT_EQ(t, kd(KDSKBMODE, static_cast<unsigned long>(mode)), 0);
    KT_EXPECT_EQ(t, ui_ioctl(UI_DEV_DESTROY, 0), 0);
    ignore_result(filp_close(ui, nullptr));
    ignore_result(filp_close(tty, nullptr));
    sys_unlink("/tmp/kt-bench-uinput");
    sys_unlink("/tmp/kt-bench-tty1");
    set_fs(old);
}
