// Lazy time updates: a change of the times alone keeps them in memory
// (times-only dirty) until the inode's record is written anyway, by fsync,
// or when a neighbour in the same table block is written.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "ext4_fixture.h"

extern "C" {
long sys_fsync(unsigned int fd);
long sys_chmod(const char* filename, u16 mode);
}

namespace {

// The modification time the inode's record holds in the buffer cache.
u32 recorded_mtime(inode* i) {
    ext4_iloc iloc;
    if (__ext4_get_inode_loc(i, &iloc, 0)) return 0;
    u32 t = ext4_raw_inode(&iloc)->i_mtime;
    brelse(iloc.bh);
    return t;
}

// Rewrites the file's first bytes (no size change, no new block) so that
// only its times change; the pages go out, the record stays.
bool touch_content(long fd, inode* i) {
    if (sys_pwrite64(static_cast<unsigned>(fd), "x", 1, 0, 0, 0) != 1) return false;
    return filemap_write_and_wait(i->i_mapping) == 0;
}

}  // namespace

KTEST_SUITE(lazytime_updates) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "lt", false);
    KT_ASSERT(t, m.mount(0, "lazytime") == 0);
    super_block* sb = m.info()->s_sb;
    KT_EXPECT(t, sb->s_flags & MS_LAZYTIME);
    const unsigned per_block = static_cast<unsigned>(sb->s_blocksize) / m.info()->s_inode_size;
    // Files until two share a table block (a and b); c anywhere.
    char pa[80], pb[80], pc[80], names[8][80];
    long fd[8];
    int a = -1, b = -1;
    for (int k = 0; k < 8; k++) {
        char rel[16];
        snprintf(rel, sizeof(rel), "/lazy%d", k);
        fd[k] = sys_openat(AT_FDCWD, m.at(rel, names[k], sizeof(names[k])), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd[k] >= 0);
        KT_EXPECT_EQ(t, sys_write(fd[k], "content", 7), 7L);
        for (int j = 0; j < k && a < 0; j++)
            if ((ext4_inode_of(names[j])->i_ino - 1) / per_block == (ext4_inode_of(names[k])->i_ino - 1) / per_block) {
                a = j;
                b = k;
            }
    }
    KT_ASSERT(t, a >= 0);
    const int c = (b + 1) % 8 == a ? (b + 2) % 8 : (b + 1) % 8;
    memcpy(pa, names[a], sizeof(pa));
    memcpy(pb, names[b], sizeof(pb));
    memcpy(pc, names[c], sizeof(pc));
    sys_sync();
    inode* ia = ext4_inode_of(pa);
    inode* ic = ext4_inode_of(pc);
    const u32 was = recorded_mtime(ia);
    KT_EXPECT_EQ(t, was, static_cast<u32>(ia->i_mtime.tv_sec));
    // Later times: a second of virtual time passes.
    msleep(1100);

    // The rewrite leaves a's times dirty alone: the record keeps the old.
    KT_EXPECT(t, touch_content(fd[a], ia));
    KT_EXPECT(t, ia->i_state & I_DIRTY_TIME);
    KT_EXPECT(t, !(ia->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)));
    KT_EXPECT(t, static_cast<u32>(ia->i_mtime.tv_sec) > was);
    KT_EXPECT_EQ(t, recorded_mtime(ia), was);
    // b's record written (a mode change) carries a's times along.
    KT_EXPECT_EQ(t, sys_chmod(pb, 0600), 0L);
    KT_EXPECT_EQ(t, recorded_mtime(ia), static_cast<u32>(ia->i_mtime.tv_sec));
    KT_EXPECT(t, !(ia->i_state & I_DIRTY_TIME));
    // fsync writes times kept lazily.
    KT_EXPECT(t, touch_content(fd[c], ic));
    KT_EXPECT(t, ic->i_state & I_DIRTY_TIME);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd[c])), 0L);
    KT_EXPECT(t, !(ic->i_state & I_DIRTY_TIME));
    KT_EXPECT_EQ(t, recorded_mtime(ic), static_cast<u32>(ic->i_mtime.tv_sec));
    const u32 a_time = static_cast<u32>(ia->i_mtime.tv_sec), c_time = static_cast<u32>(ic->i_mtime.tv_sec);

    // Without lazy time updates the same rewrite dirties the record.
    KT_EXPECT_EQ(t, m.mount(MS_REMOUNT, "nolazytime"), 0);
    KT_EXPECT(t, !(sb->s_flags & MS_LAZYTIME));
    msleep(1100);
    KT_EXPECT(t, touch_content(fd[a], ia));
    KT_EXPECT(t, ia->i_state & I_DIRTY_SYNC);
    for (long x : fd) ignore_result(sys_close(static_cast<unsigned>(x)));

    // The records (checksums set over the neighbours' times) read back.
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(pa, &st), 0L);
    KT_EXPECT(t, static_cast<u32>(st.st_mtime) > a_time);
    KT_EXPECT_EQ(t, sys_lstat64(pc, &st), 0L);
    KT_EXPECT_EQ(t, static_cast<u32>(st.st_mtime), c_time);
    m.umount();
}
