// UBIFS journal writes: every change is a group of nodes written through
// one journal head's write-buffer, after which the in-memory index points
// at them. Nothing in the on-flash index changes until the next commit.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/fs.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <uapi/ulvek/mount.h>

#include "ubifs.h"

namespace {

// A reservation runs at most 129 commits before it gives up. The two -ENOSPC limits multiply:
// reserve_space asks the garbage collector up to three times per call, and make_reservation turns
// two -ENOSPC answers into -EAGAIN, so a collector that keeps finding nothing is asked nine times
// before the error is final.
constexpr int MAX_SPACE_RETRIES = 128;
constexpr int NOSPC_RETRIES = 2;
constexpr int GC_NOSPC_RETRIES = 2;

// Either the whole mount or the one directory can ask for synchronous directory changes. The
// callers then flush the write-buffer at once instead of recording inode numbers for a later
// flush.
bool dir_is_sync(const inode* dir) {
    return (dir->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (dir->i_flags & (S_SYNC | S_DIRSYNC));
}

void zero_ino_pad(ubifs_ino_node* ino) {
    memset(ino->padding1, 0, sizeof(ino->padding1));
    memset(ino->padding2, 0, sizeof(ino->padding2));
}

// Under the head's io_mutex: room for len bytes after the head's position.
int reserve_space(ubifs_info* c, int jhead, int len) {
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    int squeeze = jhead == BASEHD;
    int gc_retries = 0;
    ubifs_assert(!c->ro_media && !c->ro_mount);
again:
    mutex_lock(&wbuf->io_mutex);
    // Tested again on each pass through the label, because the lock was dropped for the collector
    // and another writer may have failed meanwhile.
    if (c->ro_error) {
        mutex_unlock(&wbuf->io_mutex);
        return -EROFS;
    }
    // A head with lnum -1 has no LEB yet. Bytes still in the buffer count as taken: with a LEB of
    // 1000 bytes, offs 800 and used 60, there is room for 140. Success returns with io_mutex held,
    // here and below; an error returns with it released.
    if (wbuf->lnum != -1 && c->leb_size - wbuf->offs - wbuf->used >= len) return 0;

    int offs = 0;
    int lnum = ubifs_find_free_space(c, len, &offs, squeeze);
    if (lnum == -ENOSPC) {
        // No LEB has the room: the garbage collector makes one, without
        // this head's lock (it flushes every head).
        mutex_unlock(&wbuf->io_mutex);
        lnum = ubifs_garbage_collect(c, 0);
        if (lnum < 0) {
            // Another writer may have moved the head meanwhile, or the
            // collector may find a LEB on a second look.
            if (lnum == -ENOSPC && gc_retries++ < GC_NOSPC_RETRIES) goto again;
            return lnum;
        }
        mutex_lock(&wbuf->io_mutex);
        // The head must be looked at afresh after the unlocked stretch. If it now has room, the
        // collected LEB is not needed, and clearing LEB_TAKEN lets others find it; otherwise two
        // LEBs would be tied up for one request.
        if (wbuf->lnum != -1 && c->leb_size - wbuf->offs - wbuf->used >= len) {
            // Another writer moved the head meanwhile.
            int err = ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0);
            if (err) mutex_unlock(&wbuf->io_mutex);
            return err;
        }
        offs = 0;
    } else if (lnum < 0) {
        mutex_unlock(&wbuf->io_mutex);
        return lnum;
    }
    // The old bud is complete on flash before the log names the new one.
    int err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err) err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
    if (err) {
        // The head did not move, so its would-be LEB goes back. A failure to give it back replaces
        // only -EAGAIN, since that would send make_reservation into another round and hide the
        // failure; a different first error is kept as the cause.
        int err1 = ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0);
        if (err1 && err == -EAGAIN) err = err1;
        mutex_unlock(&wbuf->io_mutex);
        return err;
    }
    // The head moves last, once the log knows the LEB, so nodes cannot land in a bud that the log
    // does not name.
    err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
    if (err) {
        mutex_unlock(&wbuf->io_mutex);
        return err;
    }
    return 0;
}

// Takes commit_sem for reading and the head's io_mutex with len bytes of
// room; a full journal or log commits and tries again.
int make_reservation(ubifs_info* c, int jhead, int len) {
    int cmt_retries = 0, nospc_retries = 0;
    for (;;) {
        // The lock order is commit_sem, then io_mutex. On success both stay held: the caller drops
        // the head with release_head after writing, but keeps commit_sem until the index is
        // updated, so that a commit cannot fall between the nodes and the index entries that point
        // at them.
        down_read(&c->commit_sem);
        int err = reserve_space(c, jhead, len);
        if (!err) return 0;
        up_read(&c->commit_sem);

        // Space may appear once a commit has run, so the first two -ENOSPC answers are handled
        // like a request for a commit.
        if (err == -ENOSPC && nospc_retries < NOSPC_RETRIES) {
            nospc_retries++;
            err = -EAGAIN;
        }
        if (err != -EAGAIN) {
            ubifs_err(c, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
            if (err == -ENOSPC) {
                // Taken for writing, so that operations holding a reservation are finished and the
                // figures printed do not change during the dump.
                down_write(&c->commit_sem);
                dump_stack();
                ubifs_dump_budg(c);
                ubifs_dump_lprops(c);
                // The check reports what it finds; the reservation has failed anyway.
                [[maybe_unused]] int check_err = dbg_check_lprops(c);
                up_write(&c->commit_sem);
            }
            return err;
        }
        // Reached after 129 commits that each succeeded yet left no room. Without this bound the
        // loop could run for ever. Warnings start earlier, from the count of 33.
        if (cmt_retries == MAX_SPACE_RETRIES + 1) {
            ubifs_err(c, "stuck in space allocation");
            return -ENOSPC;
        }
        if (cmt_retries > 32) ubifs_warn(c, "too many space allocation re-tries (%d)", cmt_retries);
        cmt_retries++;
        err = ubifs_run_commit(c);
        if (err) return err;
    }
}

void release_head(ubifs_info* c, int jhead) { mutex_unlock(&c->jheads[jhead].wbuf.io_mutex); }

// The end of a successful operation: the commit may run again, and the
// inodes written are clean.
void finish_reservation(ubifs_info* c) { up_read(&c->commit_sem); }

// The size now in the journal becomes the synced size, under ui_lock. The budget is given back
// only if the inode was dirty, and before the flag is cleared, so that it is not released twice.
void mark_inode_clean(ubifs_info* c, ubifs_inode* ui) {
    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    if (ui->dirty) ubifs_release_dirty_inode_budget(c, ui);
    ui->dirty = 0;
}

// Writes the buffer at the head's position and gives that position back.
int write_head(ubifs_info* c, int jhead, void* buf, int len, int* lnum, int* offs, bool sync) {
    // The position is taken before the write, because writing advances it. Buffered bytes belong
    // to it: with offs 2048 and used 104 the new node starts at 2152. The caller must hold the
    // head's io_mutex, as make_reservation leaves it.
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    *lnum = wbuf->lnum;
    *offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
    if (!err && sync) err = ubifs_wbuf_sync_nolock(wbuf);
    return err;
}

// Needs the head's io_mutex still held: the numbers must join the buffer that holds the nodes
// before another writer can move the head on.
void record_inodes(ubifs_info* c, int jhead, const u32* inums, int n) {
    for (int i = 0; i < n; i++) ubifs_wbuf_add_ino_nolock(&c->jheads[jhead].wbuf, inums[i]);
}

// Maps the file type bits of a mode to the type stored in a directory entry. A mode with no known
// type is a bug in the caller, not an input error.
int get_dent_type(int mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return UBIFS_ITYPE_REG;
    case S_IFDIR: return UBIFS_ITYPE_DIR;
    case S_IFLNK: return UBIFS_ITYPE_LNK;
    case S_IFBLK: return UBIFS_ITYPE_BLK;
    case S_IFCHR: return UBIFS_ITYPE_CHR;
    case S_IFIFO: return UBIFS_ITYPE_FIFO;
    case S_IFSOCK: return UBIFS_ITYPE_SOCK;
    default: BUG();
    }
    return 0;
}

// The caller must provide room for the name and a terminating zero, which is why entry lengths are
// UBIFS_DENT_NODE_SZ plus the name length plus 1. An inum of 0 makes the node a deletion entry.
// The common header is completed later by the prepare call, so the fields must be filled first.
void pack_dent(ubifs_dent_node* dent, int type, const ubifs_key* key, u64 inum, int itype,
               const qstr* nm) {
    dent->ch.node_type = static_cast<u8>(type);
    key_write(key, dent->key);
    dent->inum = inum;
    dent->padding1 = 0;
    dent->type = static_cast<u8>(itype);
    dent->nlen = static_cast<u16>(nm->len);
    memset(dent->padding2, 0, sizeof(dent->padding2));
    memcpy(dent->name, nm->name, nm->len);
    dent->name[nm->len] = '\0';
}

// For failures after a reservation was made; head_held tells whether release_head is still due.
// The file system turns read-only before commit_sem is dropped, so a waiting commit or writer does
// not go on with an index that disagrees with the journal.
void fail_op(ubifs_info* c, int jhead, bool head_held, int err) {
    if (head_held) release_head(c, jhead);
    ubifs_ro_mode(c, err);
    finish_reservation(c);
}

// A zeroed buffer of len bytes and a reservation for it on the base head,
// or null with the error.
u8* alloc_reserved(ubifs_info* c, int len, int* err) {
    // GFP_NOFS keeps the allocation from re-entering the file system while the callers hold inode
    // mutexes. Zeroing matters because the gaps between aligned nodes are written too. Allocation
    // comes before the reservation, so its failure has no locks to undo. On success the caller
    // owes a kfree and the release of both the head and commit_sem.
    auto* buf = static_cast<u8*>(kzalloc(len, GFP_NOFS));
    if (!buf) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = make_reservation(c, BASEHD, len);
    if (*err) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

// The index could not take what was written: the file system goes
// read-only and an orphan added for the operation goes.
int fail_index(ubifs_info* c, const inode* orphan, int err) {
    // Called after write_group has released the head, so only commit_sem is left to drop. As in
    // fail_op, it is dropped after the switch to read-only.
    ubifs_ro_mode(c, err);
    if (orphan) ubifs_delete_orphan(c, static_cast<u32>(orphan->i_ino));
    finish_reservation(c);
    return err;
}

// Writes a group at the base head and releases the head; an inode losing
// its last link (orphan, or null) becomes an orphan first, until it is
// deleted, and the commit number tells whether its deletion must reach
// the flash. Without sync the inodes are recorded for a later flush. A
// failure has taken the fail path.
int write_group(ubifs_info* c, const inode* orphan, void* buf, int len, int* lnum, int* offs, bool sync,
                const u32* inums, int n) {
    int err = 0;
    // The head is reserved at this point, so commit_sem is held and cmt_no cannot move between
    // reading it and writing the group. ubifs_jnl_delete_inode later compares del_cmtno with the
    // current number.
    if (orphan) {
        err = ubifs_add_orphan(c, static_cast<u32>(orphan->i_ino));
        if (!err) ubifs_inode_of(orphan)->del_cmtno = c->cmt_no;
    }
    if (!err) {
        err = write_head(c, BASEHD, buf, len, lnum, offs, sync);
        if (err && orphan) ubifs_delete_orphan(c, static_cast<u32>(orphan->i_ino));
    }
    if (err) {
        fail_op(c, BASEHD, true, err);
        return err;
    }
    // A synchronous group is already on flash and needs no record. Otherwise the numbers go in
    // while the head is still locked.
    if (!sync) record_inodes(c, BASEHD, inums, n);
    release_head(c, BASEHD);
    return 0;
}

}  // namespace

// The buffer needs UBIFS_INO_NODE_SZ bytes, plus data_len if the inode still has links; callers
// compute their lengths by the same rule. last marks the end of the node group. Callers make their
// reservation first, because preparing the node gives it its sequence number, which should follow
// the order of writing.
void pack_inode(ubifs_info* c, ubifs_ino_node* ino, const inode* i, int last) {
    const ubifs_inode* ui = ubifs_inode_of(i);
    ino->ch.node_type = UBIFS_INO_NODE;
    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(i->i_ino));
    key_write(&key, ino->key);
    ino->creat_sqnum = ui->creat_sqnum;
    // Seconds pass through s64 so that the sign is extended: a time of -1, one second before 1970,
    // is stored as 64 one bits and reads back as -1.
    ino->atime_sec = static_cast<u64>(static_cast<s64>(i->i_atime.tv_sec));
    ino->atime_nsec = static_cast<u32>(i->i_atime.tv_nsec);
    ino->ctime_sec = static_cast<u64>(static_cast<s64>(i->i_ctime.tv_sec));
    ino->ctime_nsec = static_cast<u32>(i->i_ctime.tv_nsec);
    ino->mtime_sec = static_cast<u64>(static_cast<s64>(i->i_mtime.tv_sec));
    ino->mtime_nsec = static_cast<u32>(i->i_mtime.tv_nsec);
    ino->uid = i->i_uid;
    ino->gid = i->i_gid;
    ino->mode = i->i_mode;
    ino->flags = static_cast<u32>(ui->flags);
    ino->size = static_cast<u64>(ui->ui_size);
    ino->nlink = i->i_nlink;
    ino->compr_type = static_cast<u16>(ui->compr_type);
    ino->data_len = static_cast<u32>(ui->data_len);
    ino->xattr_cnt = ui->xattr_cnt;
    ino->xattr_size = ui->xattr_size;
    ino->xattr_names = ui->xattr_names;
    zero_ino_pad(ino);
    int data_len = 0;
    // A deleted inode needs no data: it only records the deletion.
    if (i->i_nlink) {
        memcpy(ino->data, ui->data, ui->data_len);
        data_len = ui->data_len;
    }
    // Comes after the fields and data are in place, since the checksum covers them.
    ubifs_prep_grp_node(c, ino, UBIFS_INO_NODE_SZ + data_len, last);
}

// Records the adding or removal of a name as one group: the entry, the inode it names and the
// directory. For an extended attribute, xent is set and dir is the inode that owns the attribute.
// The group keeps the link count and the directory size in step with the entry if the power fails.
// The caller holds the directory's ui_mutex.
int ubifs_jnl_update(ubifs_info* c, const inode* dir, const qstr* nm, const inode* i, int deletion, int xent) {
    ubifs_inode* host_ui = ubifs_inode_of(dir);
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(mutex_is_locked(&host_ui->ui_mutex));
    int dlen = UBIFS_DENT_NODE_SZ + static_cast<int>(nm->len) + 1;
    // When the last link goes, pack_inode leaves out the inline data, so ilen must leave it out
    // too. Such an inode also has no say in whether the write is synchronous; only the directory
    // decides.
    bool last_reference = deletion && i->i_nlink == 0;
    int ilen = UBIFS_INO_NODE_SZ + (last_reference ? 0 : ui->data_len);
    bool sync = dir_is_sync(dir) || (!last_reference && IS_SYNC(i));
    int aligned_dlen = ubifs_align8(dlen);
    // Nodes start at multiples of 8: one of 62 bytes takes 64. The index is given the true length,
    // and the aligned one only places the next node. The directory's node ends the group and needs
    // no rounding here.
    int aligned_ilen = ubifs_align8(ilen);
    int hlen = UBIFS_INO_NODE_SZ + host_ui->data_len;
    int len = aligned_dlen + aligned_ilen + hlen;

    int err;
    u8* buf = alloc_reserved(c, len, &err);
    if (!buf) return err;
    auto* dent = reinterpret_cast<ubifs_dent_node*>(buf);
    ubifs_key dent_key;
    if (xent) xent_key_init(c, &dent_key, static_cast<u32>(dir->i_ino), reinterpret_cast<const char*>(nm->name),
                            static_cast<int>(nm->len));
    else dent_key_init(c, &dent_key, static_cast<u32>(dir->i_ino), reinterpret_cast<const char*>(nm->name),
                       static_cast<int>(nm->len));
    pack_dent(dent, xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE, &dent_key, deletion ? 0 : i->i_ino,
              get_dent_type(i->i_mode), nm);
    ubifs_prep_grp_node(c, dent, dlen, 0);
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(buf + aligned_dlen), i, 0);
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(buf + aligned_dlen + aligned_ilen), dir, 1);

    int lnum, offs;
    const u32 inums[2] = {static_cast<u32>(i->i_ino), static_cast<u32>(dir->i_ino)};
    err = write_group(c, last_reference ? i : nullptr, buf, len, &lnum, &offs, sync, inums, 2);
    kfree(buf);
    if (err) return err;

    // A deletion entry is of use to replay but the index does not point at it, so its bytes count
    // as dirt at once. An added name is instead entered with the position of its node.
    if (deletion) {
        err = ubifs_tnc_remove_nm(c, &dent_key, reinterpret_cast<const char*>(nm->name), static_cast<int>(nm->len));
        if (!err) err = ubifs_add_dirt(c, lnum, dlen);
    } else {
        err = ubifs_tnc_add_nm(c, &dent_key, lnum, offs, dlen, reinterpret_cast<const char*>(nm->name),
                               static_cast<int>(nm->len));
    }
    if (err) goto out_ro;
    {
        // The inode's new node is indexed even when its last link is gone; the orphan entry made
        // by write_group stands until the inode itself is deleted. The offsets repeat the layout
        // of the buffer.
        ubifs_key ino_key;
        ino_key_init(&ino_key, static_cast<u32>(i->i_ino));
        err = ubifs_tnc_add(c, &ino_key, lnum, offs + aligned_dlen, ilen);
        if (err) goto out_ro;
        ino_key_init(&ino_key, static_cast<u32>(dir->i_ino));
        err = ubifs_tnc_add(c, &ino_key, lnum, offs + aligned_dlen + aligned_ilen, hlen);
        if (err) goto out_ro;
    }
    finish_reservation(c);
    mark_inode_clean(c, ui);
    mark_inode_clean(c, host_ui);
    return 0;

out_ro:
    return fail_index(c, last_reference ? i : nullptr, err);
}

int ubifs_jnl_write_data(ubifs_info* c, const inode* i, const ubifs_key* key, const void* buf, int len) {
    ubifs_assert(len > 0 && len <= UBIFS_BLOCK_SIZE);
    // The compressor may need more room than the input, so the output area is two blocks long,
    // though the result must fit in one.
    constexpr int dlen = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2;
    bool reserved = false;
    auto* data = static_cast<ubifs_data_node*>(kmalloc(dlen, GFP_NOFS | __GFP_NOWARN));
    if (!data) {
        // Write-back under memory pressure must go on: one buffer is kept.
        reserved = true;
        mutex_lock(&c->write_reserve_mutex);
        data = static_cast<ubifs_data_node*>(c->write_reserve_buf);
    }
    data->ch.node_type = UBIFS_DATA_NODE;
    key_write(key, data->key);
    data->size = static_cast<u32>(len);
    data->padding[0] = data->padding[1] = 0;
    const ubifs_inode* ui = ubifs_inode_of(i);
    // ubifs_compress can change the type it is given, so the type is stored in the node after the
    // call. size keeps the uncompressed length: 4096 bytes packed into 1500 give size 4096 and a
    // node of UBIFS_DATA_NODE_SZ + 1500 bytes.
    int compr_type = (ui->flags & UBIFS_FLAG_COMPRESS) ? static_cast<int>(ui->compr_type) : UBIFS_COMPR_NONE;
    int out_len = dlen - UBIFS_DATA_NODE_SZ;
    ubifs_compress(buf, len, data->data, &out_len, &compr_type);
    ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);
    int nlen = UBIFS_DATA_NODE_SZ + out_len;
    data->compr_type = static_cast<u16>(compr_type);

    // The node's length is known only after compression, and compressing first keeps commit_sem
    // and the head free during that work.
    int err = make_reservation(c, DATAHD, nlen);
    if (err) goto out_free;
    {
        ubifs_prepare_node(c, data, nlen, 0);
        int lnum, offs;
        err = write_head(c, DATAHD, data, nlen, &lnum, &offs, false);
        if (err) {
            fail_op(c, DATAHD, true, err);
            goto out_free;
        }
        // Data is not flushed here, even for a synchronous inode. The record ties the buffer to
        // the inode, so that a later sync of it knows to flush this head.
        ubifs_wbuf_add_ino_nolock(&c->jheads[DATAHD].wbuf, key_inum(key));
        release_head(c, DATAHD);
        err = ubifs_tnc_add(c, key, lnum, offs, nlen);
        if (err) {
            fail_op(c, DATAHD, false, err);
            goto out_free;
        }
        finish_reservation(c);
    }
out_free:
    // The reserve buffer is shared, so its mutex is held from filling the node until the node has
    // been handed to the write-buffer, and on error paths too.
    if (reserved) mutex_unlock(&c->write_reserve_mutex);
    else kfree(data);
    return err;
}

// Writes one inode as a group of its own. With no links left, the same node serves as the deletion
// record and the inode leaves the index instead of being updated.
int ubifs_jnl_write_inode(ubifs_info* c, const inode* i) {
    ubifs_inode* ui = ubifs_inode_of(i);
    bool last_reference = i->i_nlink == 0;
    int len = UBIFS_INO_NODE_SZ + (last_reference ? 0 : ui->data_len);
    bool sync = !last_reference && IS_SYNC(i);
    int err;
    auto* ino = reinterpret_cast<ubifs_ino_node*>(alloc_reserved(c, len, &err));
    if (!ino) return err;
    pack_inode(c, ino, i, 1);
    int lnum, offs;
    err = write_head(c, BASEHD, ino, len, &lnum, &offs, sync);
    if (err) {
        fail_op(c, BASEHD, true, err);
        kfree(ino);
        return err;
    }
    if (!sync) ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, static_cast<u32>(i->i_ino));
    release_head(c, BASEHD);
    kfree(ino);

    // Removing the inode also drops its other keys, such as data blocks. Once the deletion is in
    // the journal the orphan entry has done its work. The node just written is not indexed, so its
    // full length is dirt.
    if (last_reference) {
        err = ubifs_tnc_remove_ino(c, static_cast<u32>(i->i_ino));
        if (!err) {
            ubifs_delete_orphan(c, static_cast<u32>(i->i_ino));
            err = ubifs_add_dirt(c, lnum, len);
        }
    } else {
        ubifs_key key;
        ino_key_init(&key, static_cast<u32>(i->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs, len);
    }
    if (err) {
        fail_op(c, BASEHD, false, err);
        return err;
    }
    finish_reservation(c);
    // Unlike mark_inode_clean, this leaves the dirty flag and the budget alone; both stay with the
    // caller.
    spin_lock(&ui->ui_lock);
    ui->synced_i_size = ui->ui_size;
    spin_unlock(&ui->ui_lock);
    return 0;
}

// Chooses between writing a deletion node and merely cleaning the index. If the last link went in
// commit 7 and cmt_no is still 7, the index alone is cleaned; if it is now 8,
// ubifs_jnl_write_inode records the deletion.
int ubifs_jnl_delete_inode(ubifs_info* c, const inode* i) {
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(i->i_nlink == 0);
    // After a commit the deletion must reach flash: the committed index
    // knows the inode.
    if (ui->del_cmtno != c->cmt_no) return ubifs_jnl_write_inode(c, i);
    // The first test ran without the lock and a commit may have slipped in, so the number is
    // tested again with commits held off. The lock is dropped before ubifs_jnl_write_inode, which
    // takes it again through make_reservation; a writer waiting in between would deadlock a nested
    // read lock.
    down_read(&c->commit_sem);
    if (ui->del_cmtno != c->cmt_no) {
        up_read(&c->commit_sem);
        return ubifs_jnl_write_inode(c, i);
    }
    int err = ubifs_tnc_remove_ino(c, static_cast<u32>(i->i_ino));
    if (err) ubifs_ro_mode(c, err);
    else ubifs_delete_orphan(c, static_cast<u32>(i->i_ino));
    up_read(&c->commit_sem);
    return err;
}

// Writes a rename as one group: the new entry, a deletion entry for the old name, the replaced
// inode if there is one, the old directory, and the new directory if it differs. Replay therefore
// sees the file under one name or the other. The ui_mutex of both directories and of the replaced
// inode must be held.
int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const dentry* old_dentry, const inode* new_dir,
                     const dentry* new_dentry, int sync) {
    const inode* old_inode = old_dentry->d_inode;
    const inode* new_inode = new_dentry->d_inode;
    ubifs_inode* old_dir_ui = ubifs_inode_of(old_dir);
    ubifs_inode* new_dir_ui = ubifs_inode_of(new_dir);
    ubifs_assert(old_dir_ui->data_len == 0 && new_dir_ui->data_len == 0);
    ubifs_assert(mutex_is_locked(&old_dir_ui->ui_mutex) && mutex_is_locked(&new_dir_ui->ui_mutex));
    ubifs_assert(!new_inode || mutex_is_locked(&ubifs_inode_of(new_inode)->ui_mutex));
    bool last_reference = new_inode && new_inode->i_nlink == 0;
    bool move = old_dir != new_dir;
    const qstr* old_nm = &old_dentry->d_name;
    const qstr* new_nm = &new_dentry->d_name;

    // dlen1 belongs to the new name and dlen2 to the old one, matching the order in the buffer.
    // Directories carry no inline data, as asserted above, so plen is the bare inode node.
    int dlen1 = UBIFS_DENT_NODE_SZ + static_cast<int>(new_nm->len) + 1;
    int dlen2 = UBIFS_DENT_NODE_SZ + static_cast<int>(old_nm->len) + 1;
    int ilen = 0;
    if (new_inode) ilen = UBIFS_INO_NODE_SZ + (last_reference ? 0 : ubifs_inode_of(new_inode)->data_len);
    int aligned_dlen1 = ubifs_align8(dlen1);
    int aligned_dlen2 = ubifs_align8(dlen2);
    int aligned_ilen = ubifs_align8(ilen);
    int plen = UBIFS_INO_NODE_SZ;
    int len = aligned_dlen1 + aligned_dlen2 + aligned_ilen + plen + (move ? plen : 0);

    int err;
    u8* buf = alloc_reserved(c, len, &err);
    if (!buf) return err;
    ubifs_key new_key, old_key;
    dent_key_init(c, &new_key, static_cast<u32>(new_dir->i_ino), reinterpret_cast<const char*>(new_nm->name),
                  static_cast<int>(new_nm->len));
    dent_key_init(c, &old_key, static_cast<u32>(old_dir->i_ino), reinterpret_cast<const char*>(old_nm->name),
                  static_cast<int>(old_nm->len));
    auto* dent = reinterpret_cast<ubifs_dent_node*>(buf);
    pack_dent(dent, UBIFS_DENT_NODE, &new_key, old_inode->i_ino, get_dent_type(old_inode->i_mode), new_nm);
    ubifs_prep_grp_node(c, dent, dlen1, 0);
    auto* dent2 = reinterpret_cast<ubifs_dent_node*>(buf + aligned_dlen1);
    // Inode number 0 under the old key tells replay that this name is gone; the type does not
    // matter then and is 0.
    pack_dent(dent2, UBIFS_DENT_NODE, &old_key, 0, 0, old_nm);
    ubifs_prep_grp_node(c, dent2, dlen2, 0);
    u8* p = buf + aligned_dlen1 + aligned_dlen2;
    if (new_inode) {
        pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), new_inode, 0);
        p += aligned_ilen;
    }
    // The end-of-group mark must be on the final node alone, so old_dir carries it only when no
    // second directory follows.
    if (!move) {
        pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), old_dir, 1);
    } else {
        pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), old_dir, 0);
        pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p + ubifs_align8(plen)), new_dir, 1);
    }

    int lnum, offs;
    // Without a replaced inode the third slot holds 0, and the count of 2 keeps it from being
    // recorded.
    const u32 inums[3] = {static_cast<u32>(new_dir->i_ino), static_cast<u32>(old_dir->i_ino),
                          new_inode ? static_cast<u32>(new_inode->i_ino) : 0};
    err = write_group(c, last_reference ? new_inode : nullptr, buf, len, &lnum, &offs, sync, inums,
                      new_inode ? 3 : 2);
    kfree(buf);
    if (err) return err;

    // The new name is entered before the old one is removed. If a step fails the later ones are
    // skipped, and fail_index stops further writes. The deletion entry's dlen2 bytes are dirt,
    // since the index does not point at it.
    err = ubifs_tnc_add_nm(c, &new_key, lnum, offs, dlen1, reinterpret_cast<const char*>(new_nm->name),
                           static_cast<int>(new_nm->len));
    if (!err) err = ubifs_add_dirt(c, lnum, dlen2);
    if (!err)
        err = ubifs_tnc_remove_nm(c, &old_key, reinterpret_cast<const char*>(old_nm->name),
                                  static_cast<int>(old_nm->len));
    // From here offs walks the inode nodes exactly as p did while the buffer was filled; a change
    // to one layout needs the same change in the other.
    offs += aligned_dlen1 + aligned_dlen2;
    if (!err && new_inode) {
        ubifs_key key;
        ino_key_init(&key, static_cast<u32>(new_inode->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs, ilen);
        offs += aligned_ilen;
    }
    if (!err) {
        ubifs_key key;
        ino_key_init(&key, static_cast<u32>(old_dir->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs, plen);
        if (!err && move) {
            ino_key_init(&key, static_cast<u32>(new_dir->i_ino));
            err = ubifs_tnc_add(c, &key, lnum, offs + ubifs_align8(plen), plen);
        }
    }
    if (err) goto out_ro;
    finish_reservation(c);
    if (new_inode) mark_inode_clean(c, ubifs_inode_of(new_inode));
    mark_inode_clean(c, old_dir_ui);
    if (move) mark_inode_clean(c, new_dir_ui);
    return 0;

out_ro:
    return fail_index(c, last_reference ? new_inode : nullptr, err);
}

// The last remaining block cut at the new size, recompressed: the node
// length, 0 when nothing is to be cut, or a negative error.
static int recomp_data_node(ubifs_info* c, const inode* i, u32 blk, ubifs_data_node* dn, int new_len) {
    // size is the uncompressed length. A block holding 500 bytes needs no work for a cut at 904,
    // because it already ends before that point.
    int len = static_cast<int>(dn->size);
    if (len <= new_len) return 0;
    int compr_type = dn->compr_type;
    if (compr_type != UBIFS_COMPR_NONE) {
        // At least a full block is allocated, because ubifs_decompress is told it may fill
        // UBIFS_BLOCK_SIZE bytes.
        auto* tmp = static_cast<u8*>(kmalloc(len * 2 > UBIFS_BLOCK_SIZE ? len * 2 : UBIFS_BLOCK_SIZE, GFP_NOFS));
        if (!tmp) return -ENOMEM;
        int out_len = UBIFS_BLOCK_SIZE;
        int dlen = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
        int err = ubifs_decompress(dn->data, dlen, tmp, &out_len, compr_type);
        // A node that holds fewer bytes than its size says is refused, as
        // reading refuses it: the cut block would take the rest from
        // uninitialised memory.
        if (!err && out_len != len) {
            ubifs_err(c, "bad data node (block %u, inode %lu)", blk, i->i_ino);
            ubifs_dump_node(c, dn);
            err = -EINVAL;
        }
        if (err) {
            kfree(tmp);
            return err;
        }
        // The result overwrites the old data in dn, so the caller's buffer must have two blocks of
        // room behind the node header.
        out_len = UBIFS_BLOCK_SIZE * 2;
        ubifs_compress(tmp, new_len, dn->data, &out_len, &compr_type);
        kfree(tmp);
        ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);
        dn->compr_type = static_cast<u16>(compr_type);
        dn->size = static_cast<u32>(new_len);
        return UBIFS_DATA_NODE_SZ + out_len;
    }
    // Uncompressed data is cut by shortening the node; the bytes that stay are already in place.
    dn->size = static_cast<u32>(new_len);
    return UBIFS_DATA_NODE_SZ + new_len;
}

// Shortens a regular file: an inode node, a truncation node and, if the cut falls inside a stored
// block, that block's shortened copy form one group. The index then drops the blocks past the new
// end. The caller holds ui_mutex and has already put the new size in the inode, since pack_inode
// stores ui_size.
int ubifs_jnl_truncate(ubifs_info* c, const inode* i, loff_t old_size, loff_t new_size) {
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(!ui->data_len && S_ISREG(i->i_mode) && mutex_is_locked(&ui->ui_mutex));
    bool sync = IS_SYNC(i);
    u32 inum = static_cast<u32>(i->i_ino);
    constexpr int sz = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + UBIFS_MAX_DATA_NODE_SZ * 2;
    auto* buf = static_cast<u8*>(kzalloc(sz, GFP_NOFS));
    if (!buf) return -ENOMEM;
    auto* ino = reinterpret_cast<ubifs_ino_node*>(buf);
    auto* trun = reinterpret_cast<ubifs_trun_node*>(buf + UBIFS_INO_NODE_SZ);
    auto* dn = reinterpret_cast<ubifs_data_node*>(buf + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ);
    trun->ch.node_type = UBIFS_TRUN_NODE;
    trun->inum = inum;
    trun->old_size = static_cast<u64>(old_size);
    trun->new_size = static_cast<u64>(new_size);

    int dlen = 0;
    // With 4096-byte blocks, a new size of 5000 gives bit 904 in block 1. A size on a block
    // boundary gives 0, and no block has to be rewritten.
    int bit = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
    ubifs_key key;
    if (bit) {
        u32 blk = static_cast<u32>(new_size >> UBIFS_BLOCK_SHIFT);
        data_key_init(&key, inum, blk);
        int err = ubifs_tnc_locate(c, &key, dn, nullptr, nullptr);
        // A hole has no node to shorten, so the group ends with the truncation node.
        if (err == -ENOENT) {
            dlen = 0;
        } else if (err) {
            kfree(buf);
            return err;
        } else {
            dlen = recomp_data_node(c, i, blk, dn, bit);
            if (dlen < 0) {
                kfree(buf);
                return dlen;
            }
            // The shorter node leaves bytes of the old one behind it; the padding up to the next
            // multiple of 8 is cleared of them.
            if (dlen) memset(reinterpret_cast<u8*>(dn) + dlen, 0, ubifs_align8(dlen) - dlen);
        }
    }
    int len = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + dlen;
    int err = make_reservation(c, BASEHD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    pack_inode(c, ino, i, 0);
    // The group ends here unless a data node follows. Preparing waits until the reservation is
    // held, for the sequence numbers.
    ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
    if (dlen) ubifs_prep_grp_node(c, dn, dlen, 1);
    int lnum, offs;
    err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
    if (err) {
        fail_op(c, BASEHD, true, err);
        kfree(buf);
        return err;
    }
    if (!sync) ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, inum);
    release_head(c, BASEHD);
    kfree(buf);

    // key was set only if bit was nonzero, and dlen can be nonzero only in that case, so it is not
    // used unset.
    if (dlen) err = ubifs_tnc_add(c, &key, lnum, offs + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ, dlen);
    if (!err) {
        ubifs_key ikey;
        ino_key_init(&ikey, inum);
        err = ubifs_tnc_add(c, &ikey, lnum, offs, UBIFS_INO_NODE_SZ);
    }
    if (!err) err = ubifs_add_dirt(c, lnum, UBIFS_TRUN_NODE_SZ);
    if (!err) {
        // from is the first block wholly past the new end and to the last block of the old size.
        // With 4096-byte blocks, cutting 10000 to 5000 gives from 2 and to 2. Cutting 8192 to 5000
        // gives from 2 and to 1: nothing to remove, as block 1 was only shortened.
        u32 from = static_cast<u32>((new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
        u32 to = static_cast<u32>(old_size >> UBIFS_BLOCK_SHIFT) - ((old_size & (UBIFS_BLOCK_SIZE - 1)) ? 0 : 1);
        // An old size of 0 would make to wrap round to the largest u32, hence the separate test.
        if (old_size > 0 && from <= to) {
            ubifs_assert(to <= UBIFS_S_KEY_BLOCK_MASK);
            ubifs_key from_key, to_key;
            data_key_init(&from_key, inum, from);
            data_key_init(&to_key, inum, to);
            err = ubifs_tnc_remove_range(c, &from_key, &to_key);
        }
    }
    if (err) {
        fail_op(c, BASEHD, false, err);
        return err;
    }
    finish_reservation(c);
    mark_inode_clean(c, ui);
    return 0;
}

// Removes an extended attribute as one group: a deletion entry for its name, the attribute's inode
// without links, and the host with its updated counts. No orphan is needed, because the inode's
// deletion is recorded together with that of its name.
int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* i, const qstr* nm) {
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_assert(i->i_nlink == 0 && mutex_is_locked(&host_ui->ui_mutex));
    bool sync = dir_is_sync(host);
    int xlen = UBIFS_DENT_NODE_SZ + static_cast<int>(nm->len) + 1;
    int aligned_xlen = ubifs_align8(xlen);
    int hlen = UBIFS_INO_NODE_SZ + host_ui->data_len;
    int len = aligned_xlen + UBIFS_INO_NODE_SZ + ubifs_align8(hlen);

    int err;
    u8* buf = alloc_reserved(c, len, &err);
    if (!buf) return err;
    auto* xent = reinterpret_cast<ubifs_dent_node*>(buf);
    ubifs_key xent_key;
    xent_key_init(c, &xent_key, static_cast<u32>(host->i_ino), reinterpret_cast<const char*>(nm->name),
                  static_cast<int>(nm->len));
    pack_dent(xent, UBIFS_XENT_NODE, &xent_key, 0, get_dent_type(i->i_mode), nm);
    ubifs_prep_grp_node(c, xent, xlen, 0);
    // The attribute inode's node records its deletion: no data follows.
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(buf + aligned_xlen), i, 0);
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(buf + aligned_xlen + UBIFS_INO_NODE_SZ), host, 1);

    int lnum, offs;
    // Only the host is recorded for a later flush; the attribute's inode ceases to exist here.
    const u32 inums[1] = {static_cast<u32>(host->i_ino)};
    err = write_group(c, nullptr, buf, len, &lnum, &offs, sync, inums, 1);
    kfree(buf);
    if (err) return err;

    err = ubifs_tnc_remove_nm(c, &xent_key, reinterpret_cast<const char*>(nm->name), static_cast<int>(nm->len));
    if (!err) err = ubifs_add_dirt(c, lnum, xlen);
    if (!err) {
        // The range runs over the whole key space of the attribute's inode: the first word is its
        // number, and the second goes from the lowest value to all ones. Its deletion node stays
        // unindexed and is counted as dirt below.
        ubifs_key from, to;
        key_make(&from, static_cast<u32>(i->i_ino), 0, 0);
        to.u32_[0] = static_cast<u32>(i->i_ino);
        to.u32_[1] = 0xFFFFFFFFu;
        err = ubifs_tnc_remove_range(c, &from, &to);
    }
    if (!err) err = ubifs_add_dirt(c, lnum, UBIFS_INO_NODE_SZ);
    if (!err) {
        ubifs_key key;
        ino_key_init(&key, static_cast<u32>(host->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs + aligned_xlen + UBIFS_INO_NODE_SZ, hlen);
    }
    if (err) return fail_index(c, nullptr, err);
    finish_reservation(c);
    mark_inode_clean(c, host_ui);
    return 0;
}

// Rewrites an attribute's inode, which holds the value as inline data, together with its host, so
// the sizes kept in the host cannot disagree with the value after a power cut. The name entry is
// unchanged and is not written. Both inodes must still have links, which also means pack_inode
// copies their data and the lengths below hold.
int ubifs_jnl_change_xattr(ubifs_info* c, const inode* i, const inode* host) {
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_assert(host->i_nlink > 0 && i->i_nlink > 0 && mutex_is_locked(&host_ui->ui_mutex));
    bool sync = dir_is_sync(host);
    int len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
    int len2 = UBIFS_INO_NODE_SZ + ubifs_inode_of(i)->data_len;
    int aligned_len1 = ubifs_align8(len1);
    int len = aligned_len1 + ubifs_align8(len2);

    int err;
    u8* buf = alloc_reserved(c, len, &err);
    if (!buf) return err;
    // The host comes first and the attribute closes the group; the index updates below use the
    // same order and offsets.
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(buf), host, 0);
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(buf + aligned_len1), i, 1);

    int lnum, offs;
    const u32 inums[2] = {static_cast<u32>(host->i_ino), static_cast<u32>(i->i_ino)};
    err = write_group(c, nullptr, buf, len, &lnum, &offs, sync, inums, 2);
    kfree(buf);
    if (err) return err;

    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(host->i_ino));
    err = ubifs_tnc_add(c, &key, lnum, offs, len1);
    if (!err) {
        ino_key_init(&key, static_cast<u32>(i->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs + aligned_len1, len2);
    }
    if (err) return fail_index(c, nullptr, err);
    finish_reservation(c);
    mark_inode_clean(c, host_ui);
    return 0;
}
