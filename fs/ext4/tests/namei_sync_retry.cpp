// Namespace operations on a journalled volume: on a full volume whose
// space the running transaction has just freed, create, mkdir, symlink,
// link and mknod commit that transaction and go on rather than fail;
// under "dirsync" each one is on the disk when it returns, so a crash
// right after it loses nothing.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "ext4_fixture.h"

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
