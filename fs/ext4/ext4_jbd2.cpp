// The journal glue: every metadata change runs inside a handle. Until the
// journal layer is present every volume runs without one: a handle is then
// a nesting count, buffers are simply marked dirty (and written at once for
// inodes that want synchronous writes), and freed metadata is forgotten.
#include <ulvek/bug.h>
#include <ulvek/errno.h>

#include "ext4.h"

namespace {

// Without a journal a handle carries no per-task state; nested starts all
// return the same count.
handle_t* nojournal_handle() { return reinterpret_cast<handle_t*>(1UL); }

}  // namespace

handle_t* __ext4_journal_start_sb(super_block* sb, unsigned, int, int, int) {
    if (sb->s_flags & MS_RDONLY) return ERR_PTR<handle_t>(-EROFS);
    if (EXT4_SB(sb)->s_mount_flags & MF_FS_ABORTED) return ERR_PTR<handle_t>(-EROFS);
    return nojournal_handle();
}

int __ext4_journal_stop(const char*, unsigned, handle_t* handle) {
    BUG_ON(ext4_handle_valid(handle));
    return 0;
}

int __ext4_journal_get_write_access(const char*, unsigned, handle_t*, buffer_head*) { return 0; }

int __ext4_journal_get_create_access(const char*, unsigned, handle_t*, buffer_head*) { return 0; }

int __ext4_forget(const char*, unsigned, handle_t*, int, inode*, buffer_head* bh, u64) {
    if (bh) __bforget(bh);
    return 0;
}

int __ext4_handle_dirty_metadata(const char* where, unsigned line, handle_t*, inode* i, buffer_head* bh) {
    set_buffer_flag(bh, BUF_META);
    set_buffer_flag(bh, BUF_PRIO);
    if (i) mark_buffer_dirty_inode(bh, i);
    else mark_buffer_dirty(bh);
    if (i && IS_SYNC(i)) {
        int err = sync_dirty_buffer(bh);
        if (err || !buffer_uptodate(bh)) {
            EXT4_SB(i->i_sb)->s_es->s_last_error_block = bh->b_blocknr;
            ext4_error_inode(i, where, line, bh->b_blocknr, "IO error syncing itable block");
            return -EIO;
        }
    }
    return 0;
}

int __ext4_handle_dirty_super(const char*, unsigned, handle_t*, super_block* sb) {
    ext4_superblock_csum_set(sb);
    mark_buffer_dirty(EXT4_SB(sb)->s_sbh);
    return 0;
}

int ext4_force_commit(super_block*) { return 0; }
