// Copying a lower inode's size and attributes to the inode stacked on it.
#include <ulvek/fs_stack.h>

// The two i_locks are taken one after the other, never nested, so this function imposes no lock
// order between the two inodes. The block count crosses the gap in a local.
void fsstack_copy_inode_size(inode* dst, const inode* src) {
    loff_t size = i_size_read(src);
    spin_lock(const_cast<spinlock*>(&src->i_lock));
    u64 blocks = src->i_blocks;
    spin_unlock(const_cast<spinlock*>(&src->i_lock));
    spin_lock(&dst->i_lock);
    i_size_write(dst, size);
    dst->i_blocks = blocks;
    spin_unlock(&dst->i_lock);
}

// Size and block count are left to fsstack_copy_inode_size; no lock is taken here.
void fsstack_copy_attr_all(inode* dst, const inode* src) {
    dst->i_mode = src->i_mode;
    dst->i_uid = src->i_uid;
    dst->i_gid = src->i_gid;
    dst->i_rdev = src->i_rdev;
    dst->i_atime = src->i_atime;
    dst->i_mtime = src->i_mtime;
    dst->i_ctime = src->i_ctime;
    dst->i_blkbits = src->i_blkbits;
    dst->i_flags = src->i_flags;
    set_nlink(dst, src->i_nlink);
}
