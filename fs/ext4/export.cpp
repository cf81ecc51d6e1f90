// ext4 file handles: the inode number and generation (and the parent's),
// checked against the inode table's range so that a forged handle names
// nothing rather than a block outside it; a directory's parent is its ".."
// entry.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/writeback.h>

#include "ext4.h"

namespace {

// Returns a referenced inode or an error pointer. With s_first_ino 11 and 8192 inodes, 2 (the
// root) and 11 to 8192 pass, while 8 and 8193 are stale.
inode* ext4_nfs_get_inode(super_block* sb, u64 ino, u32 generation) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if ((ino < static_cast<u64>(sbi->s_first_ino) && ino != EXT4_ROOT_INO) || ino > sbi->s_es->s_inodes_count)
        return ERR_PTR<inode>(-ESTALE);
    inode* i = ext4_iget_normal(sb, static_cast<unsigned long>(ino));
    // Running out of memory says nothing about the handle, so -ENOMEM stays distinct; other
    // failures mean it names no usable inode.
    if (IS_ERR(i)) return ERR_PTR<inode>(PTR_ERR(i) == -ENOMEM ? -ENOMEM : -ESTALE);
    // A differing generation means the number was reused for another file. Generation 0 in the
    // handle skips this test.
    if (generation && i->i_generation != generation) {
        iput(i);
        return ERR_PTR<inode>(-ESTALE);
    }
    return i;
}

dentry* ext4_fh_to_dentry(super_block* sb, u32* fid, int fh_len, int fh_type) {
    return generic_fh_to_dentry(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

dentry* ext4_fh_to_parent(super_block* sb, u32* fid, int fh_len, int fh_type) {
    return generic_fh_to_parent(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

dentry* ext4_get_parent(dentry* child) {
    static const unsigned char dotdot_name[] = "..";
    qstr dotdot = {dotdot_name, 0, 2};
    ext4_dirent* de;
    buffer_head* bh = ext4_find_entry(child->d_inode, &dotdot, &de);
    if (IS_ERR(bh)) return ERR_PTR<dentry>(PTR_ERR(bh));
    if (!bh) return ERR_PTR<dentry>(-ENOENT);
    // Copied out before brelse, since de points into the buffer.
    u32 ino = de->inode;
    brelse(bh);
    // This number was read from the volume, not from a handle, so a bad one is reported as damage,
    // with -EIO instead of -ESTALE.
    if (!ext4_valid_inum(child->d_sb, ino)) {
        EXT4_ERROR_INODE(child->d_inode, "bad parent inode number: %u", ino);
        return ERR_PTR<dentry>(-EIO);
    }
    // An error pointer from the lookup is passed on untested, and the inode reference is handed
    // over too.
    return d_obtain_alias(ext4_iget_normal(child->d_sb, ino));
}

int ext4_commit_metadata(inode* i) { return sync_inode_metadata(i, 1); }

}  // namespace

// The null entries leave exportfs to its defaults, whose handle layout the generic_fh helpers
// decode.
const export_operations ext4_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = ext4_fh_to_dentry,
    .fh_to_parent = ext4_fh_to_parent,
    .get_name = nullptr,
    .get_parent = ext4_get_parent,
    .commit_metadata = ext4_commit_metadata,
};
