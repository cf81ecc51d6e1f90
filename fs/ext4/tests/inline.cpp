// ext4 inline data read on a host-made image: files, a symbolic link and
// directories whose content lies in their inodes (the whole tree is
// checked by images_read_back); here a directory with names, read in
// small and large pieces, looked up, and damaged.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>

#include "ext4_fixture.h"

KTEST_SUITE(inline_directories) {
    kernel_ds_scope ds;
    ext4_image_fixture m("inline", "in", false);
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    char p[80];
    bool dup = false;
    const long names = EXT4_FIXTURE_INLINE_NAMES;
    for (size_t buf : values<size_t>(40, 4096)) {
        KT_EXPECT_EQ(t, ext4_count_entries(m.at("/inl", p, sizeof(p)), buf, &dup), names);
        KT_EXPECT(t, !dup);
    }
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/empty", p, sizeof(p)), 4096, &dup), 0L);
    user_stat64 st;
    for (long k = 0; k < names; k++) {
        char n[80];
        snprintf(n, sizeof(n), "%s/inl/name_%ld", m.dir(), k);
        KT_EXPECT_EQ(t, sys_lstat64(n, &st), 0L);
    }
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/inl/name_9", p, sizeof(p)), &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/inl/..", p, sizeof(p)), &st), 0L);
    KT_EXPECT_EQ(t, st.st_ino, 2ULL);
    // The names lie in the block-map area; the value is empty.
    path pt;
    KT_ASSERT(t, kern_path(m.at("/inl", p, sizeof(p)), 0, &pt) == 0);
    inode* dir = pt.dentry->d_inode;
    KT_EXPECT(t, ext4_has_inline_data(dir));
    KT_EXPECT_EQ(t, EXT4_I(dir)->i_inline_size, 60u);
    KT_EXPECT_EQ(t, dir->i_size, static_cast<loff_t>(EXT4_I(dir)->i_inline_size));
    ext4_iloc iloc;
    KT_ASSERT(t, __ext4_get_inode_loc(dir, &iloc, 0) == 0);
    u64 at = iloc.bh->b_blocknr * 4096 + iloc.offset;
    brelse(iloc.bh);
    path_put(&pt);
    m.umount();

    // Damaged entries end a listing and fail a lookup; nothing reads past
    // the content.
    for (u16 rec_len : values<u16>(0, 6, 0xFFFC)) {
        auto* raw = reinterpret_cast<ext4_disk_inode*>(m.disk() + at);
        u16 saved;
        u8* first = reinterpret_cast<u8*>(raw->i_block) + 4;  // after the parent's number
        memcpy(&saved, first + 4, 2);
        memcpy(first + 4, &rec_len, 2);
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        long got = ext4_count_entries(m.at("/inl", p, sizeof(p)), 4096, &dup);
        KT_EXPECT(t, got < names);
        KT_EXPECT(t, sys_lstat64(m.at("/inl/name_0", p, sizeof(p)), &st) < 0);
        m.umount();
        memcpy(first + 4, &saved, 2);
    }
}
