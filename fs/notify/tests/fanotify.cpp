// fanotify: the records an instance reads for events on marked files,
// directories and mounts (descriptors open on the object, merging by object
// and process, ignore lists, the overflow record), the call checks and
// limits, and the fdinfo lines.
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/namei.h>
#include <ulvek/syscalls.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "../../proc/tests/proc_fixture.h"

extern "C" {
long sys_fanotify_init(unsigned flags, unsigned event_f_flags);
long sys_fanotify_mark(int fd, unsigned flags, u32 mask_lo, u32 mask_hi, int dfd, const char* pathname);
long sys_inotify_init1(int flags);
long sys_inotify_add_watch(int fd, const char* pathname, u32 mask);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
}

namespace {

struct rec {
    u32 event_len;
    u8 vers;
    u8 reserved;
    u16 metadata_len;
    u64 mask;
    s32 fd;
    s32 pid;
};
static_assert(sizeof(rec) == 24);

constexpr unsigned ADD = 0x01, REMOVE = 0x02, DONT_FOLLOW = 0x04, ONLYDIR = 0x08, MOUNT = 0x10, IGNORED = 0x20,
                   SURV = 0x40, FLUSH = 0x80;
constexpr u32 ONDIR = 0x40000000, ON_CHILD = 0x08000000;

long mark(int fan, unsigned flags, u32 mask, const char* p) { return sys_fanotify_mark(fan, flags, mask, 0, AT_FDCWD, p); }

// Reads every queued record (non-blocking instance); returns the count.
int read_records(int fan, rec* out, int max) {
    long n = sys_read(fan, reinterpret_cast<char*>(out), max * sizeof(rec));
    return n < 0 ? 0 : static_cast<int>(n / sizeof(rec));
}

notify_group* group_of(int fan) {
    fd f = fdget(fan);
    auto* g = static_cast<notify_group*>(f.f->private_data);
    fdput(f);
    return g;
}

void open_close(const char* p, int flags = O_RDONLY) { ignore_result(sys_close(sys_openat(AT_FDCWD, p, flags, 0))); }

}  // namespace

KTEST_SUITE(fanotify_calls) {
    kernel_ds_scope ds;
    scratch_fs fs("fanot0");
    KT_ASSERT(t, fs.ok());
    const struct {
        unsigned flags, event_flags;
        long want;
    } inits[] = {
        {0x40, 0, -EINVAL},      // unknown init flag
        {0x0C, 0, -EINVAL},      // both classes
        {0, 3, -EINVAL},         // access mode 3
        {0, 0x100, -EINVAL},     // creat is no event-file flag
    };
    for (auto& c : inits) KT_EXPECT_EQ(t, sys_fanotify_init(c.flags, c.event_flags), c.want);
    {
        user_scope as(1000);
        KT_EXPECT_EQ(t, sys_fanotify_init(0, 0), -EPERM);
    }
    int fan = static_cast<int>(sys_fanotify_init(0x02, O_RDONLY));
    KT_ASSERT(t, fan >= 0);
    char f[64];
    KT_ASSERT(t, write_file(fs.at("f", f, sizeof(f)), "x") == 1);
    int plain = static_cast<int>(sys_openat(AT_FDCWD, f, O_RDONLY, 0));
    const struct {
        int fd;
        unsigned flags;
        u32 lo, hi;
        int dfd;
        const char* path;
        long want;
    } marks[] = {
        {fan, ADD, 0x20, 1, AT_FDCWD, f, -EINVAL},             // high word of the mask
        {fan, 0x100 | ADD, 0x20, 0, AT_FDCWD, f, -EINVAL},     // unknown flag
        {fan, ADD | REMOVE, 0x20, 0, AT_FDCWD, f, -EINVAL},    // two actions
        {fan, 0, 0x20, 0, AT_FDCWD, f, -EINVAL},               // no action
        {fan, ADD, 0, 0, AT_FDCWD, f, -EINVAL},                // empty mask
        {fan, FLUSH | IGNORED, 0, 0, AT_FDCWD, f, -EINVAL},    // flush takes only mount
        {fan, ADD, 0x10000, 0, AT_FDCWD, f, -EINVAL},          // no permission events
        {fan, ADD, 0x100, 0, AT_FDCWD, f, -EINVAL},            // create is not offered
        {99, ADD, 0x20, 0, AT_FDCWD, f, -EBADF},
        {plain, ADD, 0x20, 0, AT_FDCWD, f, -EINVAL},           // not an instance
        {fan, ADD, 0x20, 0, 99, nullptr, -EBADF},
        {fan, ADD | ONLYDIR, 0x20, 0, plain, nullptr, -ENOTDIR},
        {fan, ADD | ONLYDIR, 0x20, 0, AT_FDCWD, f, -ENOTDIR},
        {fan, ADD, 0x20, 0, AT_FDCWD, "/fanot0/none", -ENOENT},
        {fan, REMOVE, 0x20, 0, AT_FDCWD, f, -ENOENT},          // no mark yet
        {fan, ADD, 0x20, 0, plain, nullptr, 0},                // dirfd's own file
        {fan, REMOVE, 0x20, 0, AT_FDCWD, f, 0},
        {fan, REMOVE, 0x20, 0, AT_FDCWD, f, -ENOENT},          // emptied marks go
        {fan, FLUSH, 0, 0, AT_FDCWD, nullptr, 0},
    };
    for (auto& c : marks) KT_EXPECT_EQ(t, sys_fanotify_mark(c.fd, c.flags, c.lo, c.hi, c.dfd, c.path), c.want);
    KT_EXPECT_EQ(t, sys_write(fan, "x", 1), -EINVAL);
    // Reading needs room for one record, and a non-blocking empty read fails.
    char small[8];
    KT_EXPECT_EQ(t, sys_read(fan, small, sizeof(small)), -EAGAIN);
    KT_EXPECT_EQ(t, mark(fan, ADD, 0x20, f), 0);
    open_close(f);
    KT_EXPECT_EQ(t, sys_read(fan, small, sizeof(small)), -EINVAL);
    u32 ready = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fan, 0x467F, reinterpret_cast<unsigned long>(&ready)), 0);
    KT_EXPECT_EQ(t, ready, 24u);
    KT_EXPECT_EQ(t, sys_ioctl(fan, 0x5401, 0), -ENOTTY);
    ignore_result(sys_close(plain));
    KT_EXPECT_EQ(t, sys_close(fan), 0);

    // A user may hold 129 instances; the 130th is refused. Closing gives
    // them back.
    int fds[130];
    int made = 0;
    long last = 0;
    while (made < 130) {
        last = sys_fanotify_init(0, 0);
        if (last < 0) break;
        fds[made++] = static_cast<int>(last);
    }
    KT_EXPECT_EQ(t, made, 129);
    KT_EXPECT_EQ(t, last, -EMFILE);
    for (int k = 0; k < made; k++) ignore_result(sys_close(fds[k]));
    fan = static_cast<int>(sys_fanotify_init(0, 0));
    KT_EXPECT(t, fan >= 0);
    ignore_result(sys_close(fan));
}

KTEST_SUITE(fanotify_events) {
    kernel_ds_scope ds;
    scratch_fs fs("fanot1");
    KT_ASSERT(t, fs.ok());
    char a[64], b[64], d[64], c[64];
    KT_ASSERT(t, write_file(fs.at("a", a, sizeof(a)), "alpha") == 5);
    KT_ASSERT(t, write_file(fs.at("b", b, sizeof(b)), "beta") == 4);
    KT_ASSERT(t, sys_mkdir(fs.at("d", d, sizeof(d)), 0755) == 0);
    KT_ASSERT(t, write_file(fs.at("d/c", c, sizeof(c)), "gamma") == 5);
    int fan = static_cast<int>(sys_fanotify_init(0x02, O_RDONLY));
    KT_ASSERT(t, fan >= 0);
    rec r[8];

    // Two opens and a read of the same file by one process fold into one
    // record, with another file's record in between; the record's
    // descriptor reads the object, and reading through it raises nothing.
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN | FS_ACCESS | FS_CLOSE_NOWRITE, a), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN, b), 0);
    open_close(a);
    open_close(b);
    int fa = static_cast<int>(sys_openat(AT_FDCWD, a, O_RDONLY, 0));
    char buf[16];
    KT_EXPECT_EQ(t, sys_read(fa, buf, sizeof(buf)), 5);
    ignore_result(sys_close(fa));
    KT_ASSERT(t, read_records(fan, r, 8) == 2);
    KT_EXPECT_EQ(t, r[0].event_len, 24u);
    KT_EXPECT_EQ(t, r[0].vers, 3);
    KT_EXPECT_EQ(t, r[0].metadata_len, 24);
    KT_EXPECT_EQ(t, r[0].mask, static_cast<u64>(FS_OPEN | FS_ACCESS | FS_CLOSE_NOWRITE));
    KT_EXPECT_EQ(t, r[0].pid, task_tgid_vnr(current));
    KT_EXPECT_EQ(t, r[1].mask, static_cast<u64>(FS_OPEN));
    KT_EXPECT_EQ(t, sys_read(r[0].fd, buf, sizeof(buf)), 5);
    KT_EXPECT(t, memcmp(buf, "alpha", 5) == 0);
    KT_EXPECT_EQ(t, sys_close(r[0].fd), 0);
    KT_EXPECT_EQ(t, sys_close(r[1].fd), 0);
    KT_EXPECT_EQ(t, read_records(fan, r, 8), 0);

    // A directory is reported only with on-directory; a directory's mark
    // hears its children only with on-child.
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN, d), 0);
    open_close(d, O_RDONLY | O_DIRECTORY);
    open_close(c);
    KT_EXPECT_EQ(t, read_records(fan, r, 8), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN | ONDIR | ON_CHILD, d), 0);
    open_close(d, O_RDONLY | O_DIRECTORY);
    open_close(c);
    KT_ASSERT(t, read_records(fan, r, 8) == 2);
    KT_EXPECT_EQ(t, r[0].mask, static_cast<u64>(FS_OPEN));  // the directory bit is not shown
    user_stat64 st1 = {}, st2 = {};
    KT_EXPECT_EQ(t, sys_fstat64(r[1].fd, &st1), 0);
    KT_EXPECT_EQ(t, sys_stat64(c, &st2), 0);
    KT_EXPECT_EQ(t, st1.st_ino, st2.st_ino);  // the child's descriptor
    ignore_result(sys_close(r[0].fd));
    ignore_result(sys_close(r[1].fd));
    // Removing the last mask bits while an ignored mask remains keeps the mark.
    KT_EXPECT_EQ(t, mark(fan, ADD | IGNORED | SURV, FS_ACCESS, d), 0);
    KT_EXPECT_EQ(t, mark(fan, REMOVE, FS_OPEN | ONDIR | ON_CHILD, d), 0);
    KT_EXPECT_EQ(t, mark(fan, REMOVE | IGNORED, FS_ACCESS, d), 0);
    KT_EXPECT_EQ(t, mark(fan, REMOVE | IGNORED, FS_ACCESS, d), -ENOENT);

    // A mount mark hears every file below it once, even when an inode mark
    // of the same group and a directory watch of another listener see the
    // event too.
    KT_EXPECT_EQ(t, mark(fan, FLUSH, 0, nullptr), 0);
    int in = static_cast<int>(sys_inotify_init1(O_NONBLOCK));
    KT_ASSERT(t, in >= 0);
    KT_EXPECT(t, sys_inotify_add_watch(in, d, FS_OPEN) > 0);
    KT_EXPECT_EQ(t, mark(fan, ADD | MOUNT, FS_OPEN, fs.dir()), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN, c), 0);
    open_close(c);
    KT_ASSERT(t, read_records(fan, r, 8) == 1);
    ignore_result(sys_close(r[0].fd));
    ignore_result(sys_close(in));
    // An inode's ignore list silences the group's mount mark for it. Added
    // while the file is open for writing it is dropped, unless it survives
    // modify; a plain one is cleared by the next modify.
    int w = static_cast<int>(sys_openat(AT_FDCWD, a, O_WRONLY, 0));
    KT_EXPECT_EQ(t, mark(fan, ADD | IGNORED, FS_OPEN, a), 0);
    open_close(a);
    KT_ASSERT(t, read_records(fan, r, 8) == 1);
    ignore_result(sys_close(r[0].fd));
    KT_EXPECT_EQ(t, mark(fan, ADD | IGNORED | SURV, FS_OPEN, a), 0);
    KT_EXPECT_EQ(t, sys_write(w, "A", 1), 1);
    open_close(a);
    KT_EXPECT_EQ(t, read_records(fan, r, 8), 0);
    ignore_result(sys_close(w));
    KT_EXPECT_EQ(t, mark(fan, ADD | IGNORED, FS_OPEN, b), 0);
    open_close(b);
    KT_EXPECT_EQ(t, read_records(fan, r, 8), 0);
    KT_EXPECT_EQ(t, write_file(b, "B", O_WRONLY), 1);
    open_close(b);
    KT_ASSERT(t, read_records(fan, r, 8) == 1);  // open, then the write's open and close fold in
    KT_EXPECT(t, r[0].mask & FS_OPEN);
    ignore_result(sys_close(r[0].fd));

    // Symbolic links, devices and pipes are never reported.
    char l[64], n[64];
    KT_EXPECT_EQ(t, sys_symlink(a, fs.at("l", l, sizeof(l))), 0);
    KT_EXPECT_EQ(t, sys_mknod(fs.at("n", n, sizeof(n)), S_IFCHR | 0600, (1 << 8) | 3), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD | DONT_FOLLOW, FS_OPEN, l), 0);
    open_close(n);
    int fl = static_cast<int>(sys_openat(AT_FDCWD, l, O_PATH | O_NOFOLLOW, 0));
    ignore_result(sys_close(fl));
    KT_EXPECT_EQ(t, read_records(fan, r, 8), 0);

    // With a queue of one: the next event queues the overflow record, which
    // carries no descriptor and the creator's process; later ones are lost.
    KT_EXPECT_EQ(t, mark(fan, FLUSH | MOUNT, 0, nullptr), 0);
    KT_EXPECT_EQ(t, mark(fan, FLUSH, 0, nullptr), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD | MOUNT, FS_OPEN, fs.dir()), 0);
    group_of(fan)->max_events = 1;
    open_close(a);
    open_close(b);
    open_close(c);
    KT_ASSERT(t, read_records(fan, r, 8) == 2);
    KT_EXPECT_EQ(t, r[1].mask, static_cast<u64>(FS_Q_OVERFLOW));
    KT_EXPECT_EQ(t, r[1].fd, -1);
    KT_EXPECT_EQ(t, r[1].pid, task_tgid_vnr(current));
    ignore_result(sys_close(r[0].fd));
    KT_EXPECT_EQ(t, sys_close(fan), 0);
}

KTEST_SUITE(fanotify_marks_and_fdinfo) {
    kernel_ds_scope ds;
    scratch_fs fs("fanot2");
    KT_ASSERT(t, fs.ok());
    proc_mount_scope proc("/fanproc");
    KT_ASSERT(t, proc.ok);
    char p[4][64];
    const char* names[] = {"m0", "m1", "m2", "m3"};
    for (int k = 0; k < 4; k++) KT_ASSERT(t, write_file(fs.at(names[k], p[k], sizeof(p[k])), "") == 0);
    int fan = static_cast<int>(sys_fanotify_init(0x04 | 0x10, O_RDWR | O_LARGEFILE));
    KT_ASSERT(t, fan >= 0);
    // With a limit of two marks, a third is still accepted and a fourth refused.
    group_of(fan)->fanotify_data.max_marks = 2;
    for (int k = 0; k < 3; k++) KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN, p[k]), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN, p[3]), -ENOSPC);
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_MODIFY, p[0]), 0);  // an existing mark grows
    KT_EXPECT_EQ(t, mark(fan, FLUSH, 0, nullptr), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD | IGNORED | SURV, FS_ACCESS, p[1]), 0);
    KT_EXPECT_EQ(t, mark(fan, ADD | MOUNT, FS_CLOSE_WRITE, fs.dir()), 0);

    char path[64], text[512], want[512];
    snprintf(path, sizeof(path), "/fanproc/self/fdinfo/%d", fan);
    KT_ASSERT(t, read_file(path, text, sizeof(text)) > 0);
    user_stat64 st = {};
    KT_EXPECT_EQ(t, sys_stat64(p[1], &st), 0);
    // After the generic lines, the instance line, then newest mark first:
    // the mount, then the inode.
    KT_EXPECT(t, strstr(text, "\nfanotify flags:14 event-flags:2002\nfanotify mnt_id:") != nullptr);
    snprintf(want, sizeof(want), " mflags:0 mask:8 ignored_mask:0\nfanotify ino:%llx sdev:",
             static_cast<unsigned long long>(st.st_ino));
    KT_EXPECT(t, strstr(text, want) != nullptr);
    // The inode's export handle ends each inode line: here its number and
    // generation, 8 bytes.
    const char* last = strstr(text, " mflags:40 mask:0 ignored_mask:1 fhandle-bytes:8 fhandle-type:1 f_handle:");
    KT_ASSERT(t, last);
    last = strstr(last, "f_handle:") + strlen("f_handle:");
    snprintf(want, sizeof(want), "%02x%02x%02x%02x", static_cast<unsigned>(st.st_ino & 0xff),
             static_cast<unsigned>((st.st_ino >> 8) & 0xff), static_cast<unsigned>((st.st_ino >> 16) & 0xff),
             static_cast<unsigned>((st.st_ino >> 24) & 0xff));
    KT_EXPECT(t, !strncmp(last, want, 8) && strlen(last) == 17 && last[16] == '\n');
    KT_EXPECT_EQ(t, sys_close(fan), 0);
}

// An inode mark holds its inode only once it has a mask: one that only
// ignores events leaves the inode's count alone, the first mask pins it,
// and the mark's removal lets it go.
KTEST_SUITE(fanotify_mark_pins_with_a_mask) {
    kernel_ds_scope ds;
    scratch_fs fs("fanot3");
    KT_ASSERT(t, fs.ok());
    char p[64];
    KT_ASSERT(t, write_file(fs.at("pin", p, sizeof(p)), "") == 0);
    path at;
    KT_ASSERT(t, kern_path(p, WALK_FOLLOW, &at) == 0);
    inode* i = at.dentry->d_inode;
    const int base = atomic_read(&i->i_count);
    int fan = static_cast<int>(sys_fanotify_init(0x04, O_RDONLY));
    KT_ASSERT(t, fan >= 0);
    KT_EXPECT_EQ(t, mark(fan, ADD | IGNORED | SURV, FS_ACCESS, p), 0);
    KT_EXPECT_EQ(t, atomic_read(&i->i_count), base);
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_OPEN, p), 0);
    KT_EXPECT_EQ(t, atomic_read(&i->i_count), base + 1);
    KT_EXPECT_EQ(t, mark(fan, ADD, FS_MODIFY, p), 0);  // pinned once
    KT_EXPECT_EQ(t, atomic_read(&i->i_count), base + 1);
    KT_EXPECT_EQ(t, mark(fan, REMOVE, FS_OPEN | FS_MODIFY, p), 0);
    KT_EXPECT_EQ(t, mark(fan, REMOVE | IGNORED, FS_ACCESS, p), 0);  // the mark goes
    KT_EXPECT_EQ(t, atomic_read(&i->i_count), base);
    // An ignore-only mark that outlives its file's last name goes with it.
    KT_EXPECT_EQ(t, mark(fan, ADD | IGNORED | SURV, FS_ACCESS, p), 0);
    path_put(&at);
    KT_EXPECT_EQ(t, sys_unlink(p), 0);
    KT_EXPECT_EQ(t, sys_close(fan), 0);
}
