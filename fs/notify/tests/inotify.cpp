// inotify: the records an instance reads for a sequence of operations on
// a watched directory and file, names padded to 16 bytes, merging of
// identical consecutive events, rename cookies, ignored records, limits.
#include <ulvek/binfmts.h>
#include <ulvek/err.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>

#include "../../tests/fixture.h"

extern "C" {
// Drives the inotify and dnotify system calls from inside the kernel and compares what they report
// with exact expectations. inotify_sequence keeps one non-blocking instance throughout: operations
// queue records and a later read drains them, so a record left unread by one step would show up in
// the next. The parsing loops step from record to record by 16 plus the length in the header.
// dnotify_signals has no queue to read; it clears pending signals, acts on the directory and looks
// for SIGIO.
long sys_inotify_init1(int flags);
long sys_inotify_add_watch(int fd, const char* pathname, u32 mask);
long sys_inotify_rm_watch(int fd, int wd);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
}

namespace {

// The fixed header of a record, copied out with memcpy because the buffer is plain bytes. Four
// 4-byte fields make the 16 that the parsing adds by hand.
struct rec {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
};

struct expect {
    int which;  // 1: the directory's watch, 2: the file's
    u32 mask;
    const char* name;
    u32 len;
    int cookie_group;  // records with the same non-zero group share a cookie
};

}  // namespace

KTEST_SUITE(inotify_sequence) {
    kernel_ds_scope ds;
    scratch_fs fs("inotify1");
    KT_ASSERT(t, fs.ok());
    KT_EXPECT_EQ(t, sys_inotify_init1(1), -EINVAL);
    int in = static_cast<int>(sys_inotify_init1(O_NONBLOCK));
    KT_ASSERT(t, in >= 0);
    KT_EXPECT_EQ(t, sys_inotify_add_watch(in, fs.dir(), 0x00100000), -EINVAL);
    KT_EXPECT_EQ(t, sys_inotify_add_watch(in, "/nonexistent", FS_CREATE), -ENOENT);
    int wd1 = static_cast<int>(sys_inotify_add_watch(in, fs.dir(), 0xfff));
    KT_ASSERT(t, wd1 > 0);
    KT_EXPECT_EQ(t, sys_inotify_add_watch(in, fs.dir(), 0xfff), wd1);  // same watch again

    char a[64], b[64];
    fs.at("fifteen_chars_n", a, sizeof(a));
    fs.at("sixteen_chars_nn", b, sizeof(b));
    int f = static_cast<int>(sys_openat(AT_FDCWD, a, O_WRONLY | O_CREAT, 0644));
    KT_ASSERT(t, f >= 0);
    KT_EXPECT_EQ(t, sys_write(f, "x", 1), 1);
    KT_EXPECT_EQ(t, sys_write(f, "y", 1), 1);  // merged with the previous one
    KT_EXPECT_EQ(t, sys_close(f), 0);
    int wd2 = static_cast<int>(sys_inotify_add_watch(in, a, 0xfff | FS_IN_ONESHOT));
    KT_ASSERT(t, wd2 > wd1);
    // A watch still one-shot would end after its first record, the FS_ATTRIB below, and the later
    // FS_MOVE_SELF for wd2 would be missing.
    KT_EXPECT_EQ(t, sys_inotify_add_watch(in, a, 0xfff), wd2);  // replaces the mask: no longer one-shot
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, a, 0600), 0);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, a, AT_FDCWD, b, 0), 0);
    // Starts at a value the ioctl must overwrite; the nine records queued by then take 272 bytes.
    u32 ready = 99;
    KT_EXPECT_EQ(t, sys_ioctl(in, 0x467F, reinterpret_cast<unsigned long>(&ready)), 0);
    KT_EXPECT_EQ(t, sys_unlink(b), 0);
    // Deleting the file already removed its watch, so wd2 is unknown by now; wd1 is removed by
    // hand, and both removals leave an FS_IN_IGNORED record.
    KT_EXPECT_EQ(t, sys_inotify_rm_watch(in, wd2), -EINVAL);
    KT_EXPECT_EQ(t, sys_inotify_rm_watch(in, wd1), 0);
    KT_EXPECT_EQ(t, sys_inotify_rm_watch(in, wd1), -EINVAL);

    // Fifteen characters and the zero fill 16 bytes exactly; sixteen need 17 and round up to 32.
    // The unlink reports FS_ATTRIB first because the link count changes before the inode goes.
    const expect want[] = {
        {1, FS_CREATE, "fifteen_chars_n", 16, 0},
        {1, FS_OPEN, "fifteen_chars_n", 16, 0},
        {1, FS_MODIFY, "fifteen_chars_n", 16, 0},
        {1, FS_CLOSE_WRITE, "fifteen_chars_n", 16, 0},
        {1, FS_ATTRIB, "fifteen_chars_n", 16, 0},
        {2, FS_ATTRIB, nullptr, 0, 0},
        {1, FS_MOVED_FROM, "fifteen_chars_n", 16, 1},
        {1, FS_MOVED_TO, "sixteen_chars_nn", 32, 1},
        {2, FS_MOVE_SELF, nullptr, 0, 0},
        {2, FS_ATTRIB, nullptr, 0, 0},
        {1, FS_DELETE, "sixteen_chars_nn", 32, 0},
        {2, FS_DELETE_SELF, nullptr, 0, 0},
        {2, FS_IN_IGNORED, nullptr, 0, 0},
        {1, FS_IN_IGNORED, nullptr, 0, 0},
    };
    // Everything up to the rename, as the bytes-ready ioctl saw it.
    KT_EXPECT_EQ(t, ready, 6u * 32 + 48 + 16 + 16);
    char* buf = static_cast<char*>(kmalloc(1024, GFP_KERNEL));
    KT_ASSERT(t, buf);
    KT_EXPECT_EQ(t, sys_read(in, buf, 16), -EINVAL);  // smaller than the first record
    long n = sys_read(in, buf, 1024);
    long off = 0;
    u32 cookie = 0;
    for (auto& w : want) {
        KT_ASSERT(t, off + 16 <= n);
        rec r;
        memcpy(&r, buf + off, sizeof(r));
        KT_EXPECT_EQ(t, r.wd, w.which == 1 ? wd1 : wd2);
        KT_EXPECT_EQ(t, r.mask, w.mask);
        KT_EXPECT_EQ(t, r.len, w.len);
        if (w.name) KT_EXPECT_STREQ(t, buf + off + 16, w.name);
        if (w.cookie_group) {
            // The first record of the pair sets the value, which must not be 0; the second must
            // repeat it.
            KT_EXPECT(t, r.cookie != 0 && (cookie == 0 || r.cookie == cookie));
            cookie = r.cookie;
        } else {
            KT_EXPECT_EQ(t, r.cookie, 0u);
        }
        off += 16 + r.len;
    }
    KT_EXPECT_EQ(t, off, n);
    KT_EXPECT_EQ(t, sys_read(in, buf, 1024), -EAGAIN);
    // Listing a directory is an access to it.
    int wd3 = static_cast<int>(sys_inotify_add_watch(in, fs.dir(), FS_ACCESS));
    KT_ASSERT(t, wd3 > 0);
    int d = static_cast<int>(sys_openat(AT_FDCWD, fs.dir(), O_RDONLY | O_DIRECTORY, 0));
    KT_ASSERT(t, d >= 0);
    // The entries go into the upper half of the buffer. Only FS_ACCESS is watched, so opening and
    // closing the directory add no records.
    KT_EXPECT(t, sys_getdents64(d, buf + 512, 512) > 0);
    KT_EXPECT_EQ(t, sys_close(d), 0);
    KT_ASSERT(t, sys_read(in, buf, 512) == 16);
    rec r;
    memcpy(&r, buf, sizeof(r));
    KT_EXPECT_EQ(t, r.wd, wd3);
    KT_EXPECT_EQ(t, r.mask, FS_ACCESS | FS_ISDIR);
    // Opening a program to run it is an open.
    char prog[64];
    fs.at("prog", prog, sizeof(prog));
    f = static_cast<int>(sys_openat(AT_FDCWD, prog, O_WRONLY | O_CREAT, 0755));
    KT_ASSERT(t, f >= 0);
    KT_EXPECT_EQ(t, sys_close(f), 0);
    // Adding the directory again replaces its mask and keeps wd3. Under the old mask, creating the
    // file queued nothing.
    KT_ASSERT(t, sys_inotify_add_watch(in, fs.dir(), FS_OPEN) == wd3);
    file* ex = open_exec(prog);
    KT_ASSERT(t, !IS_ERR(ex));
    allow_write_access(ex);
    fput(ex);
    KT_ASSERT(t, sys_read(in, buf, 512) == 32);
    memcpy(&r, buf, sizeof(r));
    KT_EXPECT_EQ(t, r.mask, FS_OPEN);
    KT_EXPECT_EQ(t, strcmp(buf + 16, "prog"), 0);
    // An exchange is two moves: each name's pair of records, with a cookie
    // of its own, and each inode moved.
    {
        char x[64], y[64];
        fs.at("x", x, sizeof(x));
        fs.at("y", y, sizeof(y));
        KT_ASSERT(t, write_file(x, "1") == 1 && write_file(y, "2") == 1);
        KT_ASSERT(t, sys_inotify_add_watch(in, fs.dir(), FS_MOVED_FROM | FS_MOVED_TO) == wd3);
        int wx = static_cast<int>(sys_inotify_add_watch(in, x, FS_MOVE_SELF));
        int wy = static_cast<int>(sys_inotify_add_watch(in, y, FS_MOVE_SELF));
        KT_ASSERT(t, wx > 0 && wy > 0);
        ignore_result(sys_read(in, buf, 1024));  // the two files' opens
        KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, x, AT_FDCWD, y, 2 /* RENAME_EXCHANGE */), 0);
        n = sys_read(in, buf, 1024);
        const struct {
            int wd;
            u32 mask;
            const char* name;
        } moves[] = {
            {wd3, FS_MOVED_FROM, "x"}, {wd3, FS_MOVED_TO, "y"}, {wx, FS_MOVE_SELF, nullptr},
            {wd3, FS_MOVED_FROM, "y"}, {wd3, FS_MOVED_TO, "x"}, {wy, FS_MOVE_SELF, nullptr},
        };
        off = 0;
        u32 cookies[2] = {};
        for (unsigned k = 0; k < ARRAY_SIZE(moves); k++) {
            KT_ASSERT(t, off + 16 <= n);
            memcpy(&r, buf + off, sizeof(r));
            KT_EXPECT_EQ(t, r.wd, moves[k].wd);
            KT_EXPECT_EQ(t, r.mask, moves[k].mask);
            if (moves[k].name) KT_EXPECT_STREQ(t, buf + off + 16, moves[k].name);
            if (moves[k].mask != FS_MOVE_SELF) {
                // Records 0 to 2 belong to the first inode moved and 3 to 5 to the second, so k /
                // 3 picks the cookie: k = 1 is compared with what k = 0 stored, and k = 3 starts
                // afresh.
                u32& c = cookies[k / 3];
                KT_EXPECT(t, r.cookie != 0 && (c == 0 || r.cookie == c));
                c = r.cookie;
            }
            off += 16 + r.len;
        }
        KT_EXPECT_EQ(t, off, n);
        KT_EXPECT(t, cookies[0] != cookies[1]);
    }
    kfree(buf);
    KT_EXPECT_EQ(t, sys_close(in), 0);
}

namespace {

// Looks in both the thread group's queue and the task's own, so the answer does not depend on
// which of them the signal was sent to.
bool sigio_pending() {
    return sigismember(&current->signal->shared_pending.signal, SIGIO) || sigismember(&current->pending.signal, SIGIO);
}

}  // namespace

KTEST_SUITE(dnotify_signals) {
    kernel_ds_scope ds;
    scratch_fs fs("dnotify1");
    KT_ASSERT(t, fs.ok());
    sigset_t mask, old;
    sigemptyset(&mask);
    // SIGIO is blocked during the test so that it stays pending, where sigio_pending can see it,
    // instead of being delivered.
    sigaddset(&mask, SIGIO);
    ignore_result(sigprocmask(1, &mask, &old));
    int d = static_cast<int>(sys_openat(AT_FDCWD, fs.dir(), O_RDONLY, 0));
    char p[64], q[64];
    KT_ASSERT(t, write_file(fs.at("plain", p, sizeof(p)), "x") == 1);
    int f = static_cast<int>(sys_openat(AT_FDCWD, p, O_RDONLY, 0));
    KT_EXPECT_EQ(t, sys_fcntl(f, 1026, 0x4), -ENOTDIR);
    // One shot: the first creation signals, the second does not.
    KT_EXPECT_EQ(t, sys_fcntl(d, 1026, 0x4), 0);
    // Signals left from earlier steps would satisfy the next check by themselves, so they are
    // flushed before each action that is checked.
    flush_signals(current);
    KT_EXPECT_EQ(t, write_file(fs.at("one", q, sizeof(q)), ""), 0);
    KT_EXPECT(t, sigio_pending());
    flush_signals(current);
    KT_EXPECT_EQ(t, write_file(fs.at("two", q, sizeof(q)), ""), 0);
    KT_EXPECT(t, !sigio_pending());
    // Multishot with rename: every rename inside the directory signals.
    KT_EXPECT_EQ(t, sys_fcntl(d, 1026, 0x10 | 0x80000000), 0);
    // The first pass renames two to three and the second renames it back, so the name two exists
    // again for the rename after the close. Both paths are in use in one call and need separate
    // buffers.
    for (int k = 0; k < 2; k++) {
        flush_signals(current);
        KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, k ? fs.at("three", q, sizeof(q)) : fs.at("two", q, sizeof(q)),
                                      AT_FDCWD, k ? fs.at("two", p, sizeof(p)) : fs.at("three", p, sizeof(p)), 0),
                     0);
        KT_EXPECT(t, sigio_pending());
    }
    // Closing the descriptor ends the registration.
    KT_EXPECT_EQ(t, sys_close(d), 0);
    flush_signals(current);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, fs.at("two", q, sizeof(q)), AT_FDCWD, fs.at("four", p, sizeof(p)), 0), 0);
    KT_EXPECT(t, !sigio_pending());
    ignore_result(sys_close(f));
    // Drops a pending SIGIO before the old mask comes back, so that none is delivered to the
    // test's own thread.
    flush_signals(current);
    ignore_result(sigprocmask(3, &old, nullptr));
}
