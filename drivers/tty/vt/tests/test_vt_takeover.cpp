// Screen drivers taking consoles over: the test module's driver takes
// consoles 2 and 3 (tty2, tty3), redraws and draws what tty2 is sent while
// tty1 stays on the dummy, shows in the "vtconsole" class, keeps its module
// loaded while bound, and gives the consoles back; the registry's 16 slots,
// the default driver and the debugger's hooks.
#include <asm/uaccess.h>
#include <ulvek/console.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/fcntl.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "../vt_internal.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"
#include "tests/modules/modtest_con.h"

extern "C" {
long sys_finit_module(int fdnum, const char* uargs, int flags);
long sys_delete_module(const char* name_user, unsigned int flags);
}

namespace {

// Writes to /dev/ttyN through a node of the suite's own (the suite may run
// before /dev is populated).
long write_tty(unsigned n, const char* text) {
    char path[24];
    snprintf(path, sizeof path, "/ktvt_tty%u", n);
    ignore_result(sys_mknod(path, S_IFCHR | 0600, new_encode_dev(MKDEV(VT_TTY_MAJOR, n))));
    long fd = sys_open(path, O_WRONLY | O_NOCTTY, 0);
    ignore_result(sys_unlink(path));
    if (fd < 0) return fd;
    long r = sys_write(static_cast<unsigned>(fd), text, strlen(text));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

long load_modtest_con() {
    long fd = sys_open("/lib/modules/4.0.1/modtest_con.ko", O_RDONLY, 0);
    if (fd < 0) return fd;
    long r = sys_finit_module(static_cast<int>(fd), "", 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

// Whether a row of cells starts with the text (glyph bytes only).
bool row_reads(const u16* cells, const char* text) {
    for (unsigned i = 0; text[i]; i++)
        if ((cells[i] & 0xff) != static_cast<u8>(text[i])) return false;
    return true;
}

// A console's row in its buffer, under the console lock.
bool console_row_reads(unsigned num, unsigned row, const char* text) {
    console_lock();
    vc_state* vc = vc_cons[num].d;
    bool ok = vc && row < vc->rows && row_reads(reinterpret_cast<u16*>(vc->origin) + row * vc->cols, text);
    console_unlock();
    return ok;
}

int take_over(const consw* csw, int first, int last, int deflt) {
    console_lock();
    int r = do_take_over_console(csw, first, last, deflt);
    console_unlock();
    return r;
}

int unregister_driver(const consw* csw) {
    console_lock();
    int r = do_unregister_con_driver(csw);
    console_unlock();
    return r;
}

// The write as uid 1000 without capabilities.
long write_unprivileged(sysfs_files& sys, const char* rel, const char* text) {
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    c->uid = c->euid = c->suid = c->fsuid = 1000;
    c->gid = c->egid = c->sgid = c->fsgid = 1000;
    c->cap_effective = c->cap_permitted = kernel_cap_t{};
    const cred* old = override_creds(c);
    long r = sys.write(rel, text);
    revert_creds(old);
    put_cred(c);
    return r;
}

}  // namespace

KTEST_SUITE(screen_driver_takeover) {
    kernel_ds_scope ds;
    sysfs_files sys("/ktvt_sys");
    KT_ASSERT(t, sys.mounted());
    char buf[64];
    KT_EXPECT(t, sys.read("class/vtconsole/vtcon0/name", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "(S) dummy device\n");

    // tty2 holds text and is visible when the driver takes it.
    KT_EXPECT_EQ(t, write_tty(2, "\033[H\033[Jbefore\r\n"), 14);
    int prev = vt_move_to_console(1, 1);
    KT_ASSERT(t, prev >= 0);
    KT_ASSERT(t, load_modtest_con() == 0);
    KT_EXPECT_EQ(t, log_count("Console: switching consoles 2-3 to mono modtest screen 40x12"), 1);
    auto* sw = static_cast<const consw*>(__symbol_get("modtest_con"));
    auto* rec = static_cast<modtest_con_drawn*>(__symbol_get("modtest_con_record"));
    KT_ASSERT(t, sw && rec);
    // The symbols' references go: the bound consoles alone keep it loaded.
    __symbol_put("modtest_con");
    __symbol_put("modtest_con_record");

    console_lock();
    vc_state* vc1 = vc_cons[1].d;
    KT_EXPECT(t, vc1->sw == sw && vc1->cols == MODTEST_CON_COLS && vc1->rows == MODTEST_CON_ROWS);
    KT_EXPECT(t, vc_cons[0].d->sw == &dummy_con && con_driver_for(3) == &dummy_con);
    KT_EXPECT_EQ(t, con_is_bound(sw), 1);
    console_unlock();
    KT_EXPECT_EQ(t, rec->inits, 1u);
    KT_EXPECT(t, row_reads(rec->screen[1][0], "before"));  // redrawn on the new driver

    KT_EXPECT_EQ(t, write_tty(2, "hello"), 5);
    KT_EXPECT(t, row_reads(rec->screen[1][1], "hello"));
    // tty1 stays on the dummy: writing there draws nothing of the module's.
    KT_EXPECT_EQ(t, vt_move_to_console(0, 0), 1);
    unsigned cells = rec->cells;
    KT_EXPECT_EQ(t, write_tty(1, "dummy"), 5);
    KT_EXPECT_EQ(t, rec->cells, cells);
    // Switching back redraws the whole screen through the module.
    memset(rec->screen[1], 0, sizeof rec->screen[1]);
    KT_EXPECT_EQ(t, vt_move_to_console(1, 0), 0);
    KT_EXPECT(t, row_reads(rec->screen[1][0], "before") && row_reads(rec->screen[1][1], "hello"));
    // tty3, made later, is made on the module's driver.
    KT_EXPECT_EQ(t, write_tty(3, "three"), 5);
    console_lock();
    KT_EXPECT(t, vc_cons[2].d && vc_cons[2].d->sw == sw && vc_cons[2].d->cols == MODTEST_CON_COLS);
    console_unlock();
    KT_EXPECT_EQ(t, rec->inits, 2u);

    KT_EXPECT(t, sys.read("class/vtconsole/vtcon1/name", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "(M) modtest screen\n");
    KT_EXPECT(t, sys.read("class/vtconsole/vtcon1/bind", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    // A written number is taken and changes nothing; only root may write.
    KT_EXPECT_EQ(t, sys.write("class/vtconsole/vtcon1/bind", "0"), 1);
    KT_EXPECT_EQ(t, write_unprivileged(sys, "class/vtconsole/vtcon1/bind", "0"), -EACCES);
    KT_EXPECT_EQ(t, write_unprivileged(sys, "class/vtconsole/vtcon1/name", "x"), -EACCES);
    KT_EXPECT(t, sys.read("class/vtconsole/vtcon1/bind", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");

    // Taking over again binds again in the same slot.
    KT_EXPECT_EQ(t, take_over(sw, 2, 2, 0), 0);
    KT_EXPECT_EQ(t, sys.read("class/vtconsole/vtcon2/name", buf, sizeof buf), -ENOENT);
    KT_EXPECT(t, rec->deinits == 1 && rec->inits == 3);

    // Debugger: text mode while it holds the display, then as it was.
    console_lock();
    vc1->mode = KD_GRAPHICS;
    KT_EXPECT_EQ(t, con_debug_enter(vc1), 0);
    KT_EXPECT(t, vc1->mode == KD_TEXT && rec->debug_entries == 1);
    KT_EXPECT_EQ(t, con_debug_leave(), 0);
    KT_EXPECT(t, vc1->mode == KD_GRAPHICS && fg_console == 1);
    vc1->mode = KD_TEXT;
    console_unlock();

    // Bound: neither unregistered nor unloaded.
    KT_EXPECT_EQ(t, unregister_driver(sw), -EBUSY);
    KT_EXPECT_EQ(t, sys_delete_module("modtest_con", O_NONBLOCK), -EWOULDBLOCK);

    // Handed back to the dummy: 80 x 25 again, the text kept, the driver idle.
    KT_EXPECT_EQ(t, take_over(&dummy_con, 1, 2, 0), 0);
    console_lock();
    KT_EXPECT(t, vc1->sw == &dummy_con && vc1->cols == 80 && vc1->rows == 25);
    KT_EXPECT(t, vc_cons[2].d && vc_cons[2].d->sw == &dummy_con);
    KT_EXPECT_EQ(t, con_is_bound(sw), 0);
    console_unlock();
    KT_EXPECT_EQ(t, rec->deinits, 3u);
    KT_EXPECT(t, console_row_reads(1, 0, "before") && console_row_reads(1, 1, "hello"));
    cells = rec->cells;
    KT_EXPECT_EQ(t, write_tty(2, "!"), 1);
    KT_EXPECT_EQ(t, rec->cells, cells);
    KT_EXPECT(t, console_row_reads(1, 1, "hello!"));
    KT_EXPECT(t, sys.read("class/vtconsole/vtcon1/bind", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");

    // Unbound, it unloads and its exit gives the slot up.
    KT_EXPECT_EQ(t, sys_delete_module("modtest_con", O_NONBLOCK), 0);
    KT_EXPECT_EQ(t, sys.read("class/vtconsole/vtcon1/name", buf, sizeof buf), -ENOENT);
    KT_EXPECT_EQ(t, vt_move_to_console(static_cast<unsigned>(prev), 0), 1);
}

namespace {

const char* extra_startup() { return "extra screen"; }
const char* absent_startup() { return nullptr; }

}  // namespace

KTEST_SUITE(screen_driver_slots) {
    kernel_ds_scope ds;
    sysfs_files sys("/ktvt_sys");
    KT_ASSERT(t, sys.mounted());
    static consw extra[MAX_NR_CON_DRIVER];
    for (auto& e : extra) {
        e = dummy_con;
        e.startup = extra_startup;
    }
    // Slot 0 is the dummy's: the 16th table finds none free. An empty
    // range binds nothing.
    unsigned registered = 0;
    int r = 0;
    while (registered < MAX_NR_CON_DRIVER && (r = take_over(&extra[registered], 1, 0, 0)) == 0) registered++;
    KT_EXPECT_EQ(t, r, -EINVAL);
    KT_EXPECT_EQ(t, registered, MAX_NR_CON_DRIVER - 1);
    char buf[64];
    KT_EXPECT(t, sys.read("class/vtconsole/vtcon15/name", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "(M) extra screen\n");
    KT_EXPECT(t, sys.read("class/vtconsole/vtcon15/bind", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");

    // The default driver cannot go, bound or not.
    KT_EXPECT_EQ(t, take_over(&extra[0], 1, 0, 1), 0);
    KT_EXPECT(t, conswitchp == &extra[0]);
    KT_EXPECT_EQ(t, unregister_driver(&extra[0]), -EINVAL);
    KT_EXPECT_EQ(t, take_over(&dummy_con, 1, 0, 1), 0);
    KT_EXPECT(t, conswitchp == &dummy_con);

    for (unsigned i = 0; i < registered; i++) KT_EXPECT_EQ(t, unregister_driver(&extra[i]), 0);
    KT_EXPECT_EQ(t, unregister_driver(&extra[0]), -ENODEV);
    KT_EXPECT_EQ(t, sys.read("class/vtconsole/vtcon1/name", buf, sizeof buf), -ENOENT);
    KT_EXPECT_EQ(t, unregister_driver(&dummy_con), -EBUSY);

    // A driver without a description is not registered.
    consw absent = dummy_con;
    absent.startup = absent_startup;
    KT_EXPECT_EQ(t, take_over(&absent, 1, 2, 0), 0);
    KT_EXPECT_EQ(t, unregister_driver(&absent), -ENODEV);
    KT_EXPECT_EQ(t, con_is_bound(&absent), 0);
}
