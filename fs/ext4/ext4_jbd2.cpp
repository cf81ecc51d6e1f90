// The journal glue: every metadata change runs inside a handle. With a
// journal the handle is the journal's and buffers are declared to it
// before and after they change; without one a handle is a nesting count
// in the task's journal slot, buffers are simply marked dirty (and written
// at once for inodes that want synchronous writes), and freed metadata is
// forgotten.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "ext4.h"

namespace {

// The writer's credit estimates predate the journal: a handle is given at
// least this many (bounded by a quarter of a transaction), and a handle
// that still runs short is extended as it goes.
constexpr int EXT4_MIN_CREDITS = 64;

handle_t* nojournal_start() {
    auto ref = reinterpret_cast<unsigned long>(current->journal_info);
    BUG_ON(ref >= 4095);
    current->journal_info = reinterpret_cast<void*>(ref + 1);
    return reinterpret_cast<handle_t*>(ref + 1);
}

void ext4_journal_abort_handle(const char* where, unsigned line, const char* op, buffer_head*, handle_t* h, int err) {
    char nbuf[16];
    const char* msg = ext4_decode_error(nullptr, err, nbuf);
    BUG_ON(!ext4_handle_valid(h));
    if (!h->fs_error) h->fs_error = err;
    if (is_handle_aborted(h)) return;
    printk(KERN_ERR "EXT4-fs: %s:%d: aborting transaction: %s in %s\n", where, line, msg, op);
    jbd2_journal_abort_handle(h);
}

}  // namespace

int __ext4_journal_check_start(super_block* sb, unsigned line) {
    if (sb->s_flags & MS_RDONLY) return -EROFS;
    // Nothing may change a frozen volume: a handle now is a caller's bug.
    WARN_ON(sb->s_writers.frozen == SB_FREEZE_COMPLETE);
    if (EXT4_SB(sb)->s_mount_flags & MF_FS_ABORTED) return -EROFS;
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (j && is_journal_aborted(j)) {
        __ext4_abort(sb, __func__, line, "Detected aborted journal");
        return -EROFS;
    }
    return 0;
}

handle_t* __ext4_journal_start_sb(super_block* sb, unsigned line, int type, int credits, int rsv) {
    if (int err = __ext4_journal_check_start(sb, line)) return ERR_PTR<handle_t>(err);
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!j) return nojournal_start();
    int floor = EXT4_MIN_CREDITS < j->tx_max_blocks / 4 ? EXT4_MIN_CREDITS : j->tx_max_blocks / 4;
    if (credits < floor) credits = floor;
    return jbd2__journal_start(j, credits, rsv, GFP_NOFS, static_cast<unsigned>(type), line);
}

// Starts a handle reserved earlier (its credits were set aside when it was
// made); the volume is checked as for a new handle, and a handle that may
// not start is given back.
int __ext4_journal_start_reserved(handle_t* handle, unsigned line, int type) {
    if (!ext4_handle_valid(handle)) {
        nojournal_start();
        return 0;
    }
    auto* sb = static_cast<super_block*>(handle->reserved_journal->owner_data);
    if (__ext4_journal_check_start(sb, line)) {
        jbd2_journal_free_reserved(handle);
        return -EROFS;
    }
    return jbd2_journal_start_reserved(handle, static_cast<unsigned>(type), line);
}

int __ext4_journal_stop(const char* where, unsigned line, handle_t* handle) {
    if (!ext4_handle_valid(handle)) {
        auto ref = reinterpret_cast<unsigned long>(current->journal_info);
        BUG_ON(ref == 0);
        current->journal_info = reinterpret_cast<void*>(ref - 1);
        return 0;
    }
    super_block* sb = handle->tx ? static_cast<super_block*>(handle->tx->owner_journal->owner_data) : nullptr;
    int err = handle->fs_error;
    int rc = jbd2_journal_stop(handle);
    if (!err) err = rc;
    if (err && sb) __ext4_std_error(sb, where, line, err);
    return err;
}

int __ext4_journal_get_write_access(const char* where, unsigned line, handle_t* handle, buffer_head* bh) {
    if (!ext4_handle_valid(handle)) return 0;
    int err = jbd2_journal_get_write_access(handle, bh);
    if (err) ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
    return err;
}

int __ext4_journal_get_create_access(const char* where, unsigned line, handle_t* handle, buffer_head* bh) {
    if (!ext4_handle_valid(handle)) return 0;
    int err = jbd2_journal_get_create_access(handle, bh);
    if (err) ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
    return err;
}

bool ext4_should_journal_data(const inode* i) {
    super_block* sb = i->i_sb;
    if (!EXT4_SB(sb)->s_journal) return false;
    if (!S_ISREG(i->i_mode)) return true;
    if ((EXT4_SB(sb)->s_mount_opt & MNT_DATA_FLAGS) == MNT_JOURNAL_DATA) return true;
    return (EXT4_I(i)->i_flags & IFL_JOURNAL_DATA) && !test_opt(sb, MNT_DELALLOC);
}

int __ext4_forget(const char* where, unsigned line, handle_t* handle, int is_metadata, inode* i, buffer_head* bh,
                  u64 blocknr) {
    if (!ext4_handle_valid(handle)) {
        if (bh) __bforget(bh);
        return 0;
    }
    bool journal_data_mode = (EXT4_SB(i->i_sb)->s_mount_opt & MNT_DATA_FLAGS) == MNT_JOURNAL_DATA;
    if (journal_data_mode || (!is_metadata && !ext4_should_journal_data(i))) {
        if (!bh) return 0;
        int err = jbd2_journal_forget(handle, bh);
        if (err) ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
        return err;
    }
    int err = jbd2_journal_revoke(handle, blocknr, bh);
    if (err) {
        ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
        __ext4_abort(i->i_sb, where, line, "error %d when attempting revoke", err);
    }
    return err;
}

int __ext4_handle_dirty_metadata(const char* where, unsigned line, handle_t* handle, inode* i, buffer_head* bh) {
    set_buffer_flag(bh, BUF_META);
    set_buffer_flag(bh, BUF_PRIO);
    if (ext4_handle_valid(handle)) {
        if (handle->credits < 1 && !is_handle_aborted(handle)) ignore_result(jbd2_journal_extend(handle, 32));
        // Some paths of the writer change a buffer before declaring it:
        // declare it now, so the journal owns it in this transaction.
        int err = 0;
        if (journal_head* jh = jbd2_journal_grab_journal_head(bh)) {
            bool owned = jh->b_transaction == handle->tx || jh->b_next_transaction == handle->tx;
            jbd2_journal_put_journal_head(jh);
            if (!owned) err = jbd2_journal_get_write_access(handle, bh);
        } else {
            err = jbd2_journal_get_write_access(handle, bh);
        }
        if (!err) err = jbd2_journal_dirty_metadata(handle, bh);
        if (err && !is_handle_aborted(handle)) {
            WARN_ON_ONCE(1);
            ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
            if (!i) {
                printk(KERN_ERR "EXT4: jbd2_journal_dirty_metadata failed: handle type %u started at line %u, "
                       "credits %u/%u, errcode %d\n",
                       handle->op_type, handle->op_line, handle->credits_asked, handle->credits, err);
            } else {
                ext4_error_inode(i, where, line, bh->b_blocknr,
                                 "journal_dirty_metadata failed: handle type %u started at line %u, credits %u/%u, "
                                 "errcode %d",
                                 handle->op_type, handle->op_line, handle->credits_asked, handle->credits, err);
            }
        }
        return err;
    }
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

int __ext4_handle_dirty_super(const char* where, unsigned line, handle_t* handle, super_block* sb) {
    buffer_head* bh = EXT4_SB(sb)->s_sbh;
    if (ext4_handle_valid(handle)) {
        ext4_superblock_csum_set(sb);
        return __ext4_handle_dirty_metadata(where, line, handle, nullptr, bh);
    }
    // Without a journal the buffer may be under a write: the checksum waits
    // for it (see ext4_commit_super).
    lock_buffer(bh);
    ext4_superblock_csum_set(sb);
    unlock_buffer(bh);
    mark_buffer_dirty(bh);
    return 0;
}

int ext4_force_commit(super_block* sb) {
    if (sb->s_flags & MS_RDONLY) return 0;
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!j) return 0;
    return jbd2_journal_force_commit(j);
}

// Data blocks a handle allocated reach the disk before the metadata that
// points at them commits (data=ordered).
int ext4_jbd2_file_inode(handle_t* handle, inode* i) {
    if (!ext4_handle_valid(handle) || !S_ISREG(i->i_mode)) return 0;
    if ((EXT4_SB(i->i_sb)->s_mount_opt & MNT_DATA_FLAGS) != MNT_ORDERED_DATA) return 0;
    // Journalled data commits with the metadata: nothing to send first.
    if (ext4_should_journal_data(i)) return 0;
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->jinode) {
        auto* ji = static_cast<jbd2_inode*>(kmem_cache_alloc(jbd2_inode_cache, GFP_NOFS));
        if (!ji) return -ENOMEM;
        jbd2_journal_init_jbd_inode(ji, i);
        spin_lock(&i->i_lock);
        if (!ei->jinode) {
            ei->jinode = ji;
            ji = nullptr;
        }
        spin_unlock(&i->i_lock);
        if (ji) kmem_cache_free(jbd2_inode_cache, ji);
    }
    return jbd2_journal_file_inode(handle, ei->jinode);
}

void ext4_release_jinode(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->jinode) return;
    jbd2_journal_release_jbd_inode(EXT4_SB(i->i_sb)->s_journal, ei->jinode);
    kmem_cache_free(jbd2_inode_cache, ei->jinode);
    ei->jinode = nullptr;
}
