// Directory entries added linearly: on a volume without hashed
// directories a directory that still carries the index mark loses it with
// the first name added, since its index (if any) no longer follows the
// entries.
#include <ulvek/ktest.h>

#include "ext4_fixture.h"


KTEST_SUITE(dir_add_clears_stale_index_mark) {
    kernel_ds_scope ds;
    ext4_image_fixture m("rev0", "staleidx", false);
    KT_ASSERT(t, m.mount(0) == 0);
    KT_ASSERT(t, !ext4_has_compat(m.info()->s_sb, COMPAT_HASHED_DIRS));
    char dir[80], file[96];
    m.at("/stale", dir, sizeof dir);
    KT_ASSERT(t, sys_mkdir(dir, 0755) == 0);
    inode* d = ext4_inode_of(dir);
    KT_ASSERT(t, d);
    ext4_set_inode_flag(d, IFL_HASH_INDEXED);
    snprintf(file, sizeof file, "%s/name", dir);
    long fd = sys_openat(AT_FDCWD, file, O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    sys_close(static_cast<unsigned>(fd));
    KT_EXPECT(t, !ext4_test_inode_flag(d, IFL_HASH_INDEXED));
    m.umount();
}
