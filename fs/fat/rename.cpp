// The part of a rename both name spaces share: once the target's entry is
// known (an existing inode's or a new one), the inode moves to it, a moved
// directory's ".." follows, the old entry goes, and on failure everything is
// put back.
#include <ulvek/errno.h>

#include "fat.h"

// The old entry is removed last, so it is still there to fall back on if an earlier write fails.
// The error labels undo by stage, error_dotdot running on into error_inode. When new_inode is
// null, new_sinfo must describe the entry already made for the target. The result is 0 or the
// error that stopped the rename, not one met while undoing it.
int fat_rename_finish(const fat_rename* r) {
    inode* old_dir = r->old_dir;
    inode* new_dir = r->new_dir;
    inode* old_inode = r->old_inode;
    inode* new_inode = r->new_inode;
    int err, corrupt = 0;
    new_dir->i_version++;
    fat_detach(old_inode);
    fat_attach(old_inode, r->new_i_pos);
    if (r->set_hidden) {
        if (r->hidden)
            MSDOS_I(old_inode)->i_attrs |= ATTR_HIDDEN;
        else
            MSDOS_I(old_inode)->i_attrs &= ~ATTR_HIDDEN;
    }
    if (fat_dir_sync(new_dir)) {
        err = fat_sync_inode(old_inode);
        if (err) goto error_inode;
    } else {
        __mark_inode_dirty(old_inode, I_DIRTY_SYNC);
    }
    if (r->update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(new_dir)->i_logstart);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        if (fat_dir_sync(new_dir)) {
            err = fat_sync_bhs(const_cast<buffer_head**>(&r->dotdot_bh), 1);
            if (err) goto error_dotdot;
        }
        drop_nlink(old_dir);
        // A replaced directory's ".." was already counted in new_dir, so the moved one takes over
        // that link.
        if (!new_inode) inc_nlink(new_dir);
    }
    err = fat_remove_entries(old_dir, r->old_sinfo);
    if (err) goto error_dotdot;
    old_dir->i_version++;
    old_dir->i_ctime = old_dir->i_mtime = r->ts;
    // The old entry is gone by now, so a failed sync no longer turns the rename back.
    if (fat_dir_sync(old_dir))
        ignore_result(fat_sync_inode(old_dir));
    else
        __mark_inode_dirty(old_dir, I_DIRTY_SYNC);
    if (new_inode) {
        drop_nlink(new_inode);
        // A directory loses a second link, the one its own "." held.
        if (S_ISDIR(old_inode->i_mode)) drop_nlink(new_inode);
        new_inode->i_ctime = r->ts;
    }
    return 0;

error_dotdot:
    // From here the undo is synced too. A failed write ORs in a negative errno and the sign stays:
    // 1 | -5 is -5 and gets reported, 1 | 0 is 1 and does not.
    corrupt = 1;
    if (r->update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(old_dir)->i_logstart);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        corrupt |= fat_sync_bhs(const_cast<buffer_head**>(&r->dotdot_bh), 1);
    }
error_inode:
    fat_detach(old_inode);
    fat_attach(old_inode, r->old_sinfo->i_pos);
    if (r->set_hidden) MSDOS_I(old_inode)->i_attrs = r->old_attrs;
    if (new_inode) {
        fat_attach(new_inode, r->new_i_pos);
        if (corrupt) corrupt |= fat_sync_inode(new_inode);
    } else {
        // The new entry goes again.
        int err2 = fat_remove_entries(new_dir, r->new_sinfo);
        if (corrupt) corrupt |= err2;
    }
    if (corrupt < 0)
        fat_fs_error(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", r->who, static_cast<long long>(r->new_i_pos));
    return err;
}
