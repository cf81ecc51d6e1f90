// Namespace operations on a journalled volume: on a full volume whose
// space the running transaction has just freed, create, mkdir, symlink,
// link and mknod commit that transaction and go on rather than fail;
// under "dirsync" each one is on the disk when it returns, so a crash
// right after it loses nothing.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "ext4_fixture.h"
#include "tests/kernel/log-count.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_sync();
extern "C" long sys_renameat2(int olddfd, const char* oldname, int newdfd, const char* newname, unsigned flags);

namespace {

// Fills the volume with one file (1 KiB writes until it is full) and
// commits it; the file's size.
long fill(const char* path) {
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return fd;
    static char block[1024];
    memset(block, 0x5a, sizeof(block));
    long size = 0;
    for (;;) {
        const long n = sys_write(static_cast<unsigned>(fd), block, sizeof(block));
        if (n <= 0) break;
        size += n;
    }
    ignore_result(sys_fsync(static_cast<unsigned>(fd)));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_sync());
    return size;
}

}  // namespace

KTEST_SUITE(ext4_namespace_ops_retry_on_enospc) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "nsr", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0) == 0);
    char fillp[64], a[64];
    KT_ASSERT(t, fill(m.at("/fill", fillp, sizeof(fillp))) > 0);
    // Every block taken, names too: a new directory has no room now.
    for (int k = 0; k < 4096; k++) {
        snprintf(a, sizeof(a), "%s/pad%d", m.dir(), k);
        if (sys_mkdir(a, 0755) == -ENOSPC) break;
    }
    ignore_result(sys_sync());
    snprintf(a, sizeof(a), "%s/nd", m.dir());
    KT_ASSERT(t, sys_mkdir(a, 0755) == -ENOSPC);
    // The space comes back only with the commit of the unlink.
    KT_ASSERT(t, sys_unlink(fillp) == 0);
    KT_EXPECT_EQ(t, sys_mkdir(a, 0755), 0L);
    m.umount();
}

KTEST_SUITE(ext4_dirsync_survives_a_crash) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "nds", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(MS_DIRSYNC) == 0);
    char p[64], q[64];
    KT_ASSERT(t, sys_mkdir(m.at("/d", p, sizeof(p)), 0755) == 0);
    long fd = sys_openat(AT_FDCWD, m.at("/d/f", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_ASSERT(t, sys_symlink("f", m.at("/d/l", q, sizeof(q))) == 0);
    KT_ASSERT(t, sys_renameat2(AT_FDCWD, m.at("/d/f", p, sizeof(p)), AT_FDCWD, m.at("/d/g", q, sizeof(q)), 0) == 0);
    m.cut_power();
    m.umount();
    KT_ASSERT(t, m.replug());
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    const char* const present[] = {"/d", "/d/g", "/d/l"};
    for (const char* name : present) {
        fd = sys_openat(AT_FDCWD, m.at(name, p, sizeof(p)), O_RDONLY | O_PATH | O_NOFOLLOW, 0);
        if (!KT_EXPECT(t, fd >= 0)) pr_err("ext4_dirsync_survives_a_crash: %s lost\n", name);
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    m.umount();
}

// Namespace changes on a damaged volume or one whose features changed: a
// moved directory whose ".." names another directory is refused with -EIO
// (and moves once it is mended), and with hashed directories turned off a
// changed directory loses its index mark.
KTEST_SUITE(ext4_namespace_damage_and_features) {
    kernel_ds_scope ds;
    ext4_image_fixture m("small_inodes_2k", "nsdx", false);
    KT_ASSERT(t, m.made() && m.mount(0) == 0);
    char a[80], b[80], sub[80], moved[80], c[80], d[96];
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/a", a, sizeof(a)), 0755), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/b", b, sizeof(b)), 0755), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/c", c, sizeof(c)), 0755), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/a/sub", sub, sizeof(sub)), 0755), 0L);
    m.at("/b/sub", moved, sizeof(moved));
    inode* si = ext4_inode_of(sub);
    KT_ASSERT(t, si);
    buffer_head* bh = ext4_bread(nullptr, si, 0, 0);
    KT_ASSERT(t, !IS_ERR_OR_NULL(bh));
    ext4_dirent* dotdot = ext4_next_entry(reinterpret_cast<ext4_dirent*>(bh->b_addr), static_cast<unsigned>(bh->b_size));
    const u32 parent = dotdot->inode;
    KT_EXPECT_EQ(t, parent, static_cast<u32>(ext4_inode_of(a)->i_ino));
    dotdot->inode = static_cast<u32>(ext4_inode_of(c)->i_ino);
    KT_EXPECT_EQ(t, sys_rename(sub, moved), static_cast<long>(-EIO));
    dotdot->inode = parent;
    KT_EXPECT_EQ(t, sys_rename(sub, moved), 0L);
    brelse(bh);
    // A directory of more than one block carries an index.
    for (int k = 0; k < 120; k++) {
        snprintf(d, sizeof(d), "%s/a/name_with_some_length_%03d", m.dir(), k);
        KT_EXPECT_EQ(t, sys_mkdir(d, 0755), 0L);
    }
    inode* ai = ext4_inode_of(a);
    KT_ASSERT(t, ai);
    KT_EXPECT(t, ext4_test_inode_flag(ai, IFL_HASH_INDEXED));
    ext4_disk_super* es = m.info()->s_es;
    es->s_feature_compat &= ~COMPAT_HASHED_DIRS;
    snprintf(d, sizeof(d), "%s/a/name_with_some_length_%03d", m.dir(), 7);
    KT_EXPECT_EQ(t, sys_rmdir(d), 0L);
    KT_EXPECT(t, !ext4_test_inode_flag(ai, IFL_HASH_INDEXED));
    es->s_feature_compat |= COMPAT_HASHED_DIRS;
    m.umount();
}

namespace {

// Points the directory entry of `name` on the disk at inode `ino`.
bool point_entry(u8* disk, u64 bytes, const char* name, u32 ino) {
    const size_t len = strlen(name);
    for (u64 off = 8; off + len <= bytes; off++) {
        if (memcmp(disk + off, name, len) || disk[off - 2] != len) continue;
        memcpy(disk + off - 8, &ino, 4);
        return true;
    }
    return false;
}

}  // namespace

// An entry naming a reserved inode the system uses gets -EIO from the
// inode's reading alone; one naming an inode that cannot exist is also a
// volume error.
KTEST_SUITE(ext4_lookup_reserved_inode_numbers) {
    kernel_ds_scope ds;
    static constexpr struct {
        const char* name;
        u32 ino;
        int bad_number_reports;
    } cases[] = {{"names_the_resize_inode", 7, 0}, {"names_inode_one_of_none", 1, 1}};
    ext4_image_fixture m("small_inodes_2k", "nsrv", false);
    KT_ASSERT(t, m.made() && m.mount(0, "errors=continue") == 0);
    char p[96];
    for (const auto& c : cases) {
        snprintf(p, sizeof(p), "%s/%s", m.dir(), c.name);
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    sys_sync();
    m.cut_power();
    m.umount();
    KT_ASSERT(t, m.replug());
    for (const auto& c : cases) KT_ASSERT(t, point_entry(m.disk(), m.disk_bytes(), c.name, c.ino));
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    for (const auto& c : cases) {
        char mark[96];
        snprintf(mark, sizeof(mark), "ext4 test: looking up %s", c.name);
        printk(KERN_INFO "%s\n", mark);
        snprintf(p, sizeof(p), "%s/%s", m.dir(), c.name);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(p, &st), static_cast<long>(-EIO));
        KT_EXPECT_EQ(t, log_count("bad inode number", mark), c.bad_number_reports);
    }
    m.umount();
}
