// Notification marks on a disk file system's inodes: a mark that only
// ignores events does not keep its inode in memory, and the inode's
// eviction takes the mark with it (the group then holds no mark that
// points at freed memory).
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/ktest.h>
#include <ulvek/syscalls.h>

#include "ext4_fixture.h"

extern "C" {
long sys_fanotify_init(unsigned flags, unsigned event_f_flags);
long sys_fanotify_mark(int fd, unsigned flags, u32 mask_lo, u32 mask_hi, int dfd, const char* pathname);
}

namespace {

constexpr unsigned FAN_ADD = 0x01, FAN_IGNORED = 0x20, FAN_SURV = 0x40;

int marks_of(int fan) {
    fd f = fdget(static_cast<unsigned>(fan));
    int n = atomic_read(&static_cast<notify_group*>(f.f->private_data)->num_marks);
    fdput(f);
    return n;
}

}  // namespace

KTEST_SUITE(ignore_only_mark_goes_with_its_inode) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "markev", false);
    KT_ASSERT(t, m.made() && m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/watched", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    int fan = static_cast<int>(sys_fanotify_init(0x04, O_RDONLY));
    KT_ASSERT(t, fan >= 0);
    KT_EXPECT_EQ(t, sys_fanotify_mark(fan, FAN_ADD | FAN_IGNORED | FAN_SURV, FS_ACCESS, 0, AT_FDCWD, p), 0L);
    KT_EXPECT_EQ(t, marks_of(fan), 1);
    inode* i = ext4_inode_of(p);
    KT_ASSERT(t, i);
    unsigned long ino = i->i_ino;
    super_block* sb = m.info()->s_sb;
    shrink_dcache_sb(sb);
    evict_inodes(sb);
    inode* again = ilookup(sb, ino);
    KT_EXPECT(t, !again);
    if (again) iput(again);
    KT_EXPECT_EQ(t, marks_of(fan), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fan)), 0L);
    m.umount();
}
