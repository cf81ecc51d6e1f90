// UBIFS directories: looking names up and listing entries in hash order,
// the 29-bit name hash serving as the file position.
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/stat.h>
#include <uapi/ulvek/mount.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubifs.h"

// Directory positions that are not hashes: hashes are never below 3.
constexpr loff_t POS_DOT = 0, POS_DOTDOT = 1, POS_END = 2;

// Indexed by the type stored in a directory entry, so the order of the table must follow the
// UBIFS_ITYPE numbering. A type out of range stops the kernel rather than reading past the table.
static unsigned get_dent_type(int type) {
    static constexpr unsigned types[UBIFS_ITYPES_CNT] = {DT_REG, DT_DIR, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};
    if (type < 0 || type >= UBIFS_ITYPES_CNT) BUG();
    return types[type];
}

// Finds the inode number through the index and attaches the inode to the dentry. Returning null
// tells the VFS that the dentry passed in was used; errors come back as error pointers.
static dentry* ubifs_lookup(inode* dir, dentry* d, unsigned int) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    int len = static_cast<int>(d->d_name.len);
    if (len > UBIFS_MAX_NLEN) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    // The length of the entry is not known before the lookup, so the buffer has room for the
    // largest one.
    auto* dent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    ubifs_key key;
    dent_key_init(c, &key, dir->i_ino, name, len);
    // The key holds only a hash of the name, and two names may share it, so the name itself is
    // passed along to pick the right entry.
    int err = ubifs_tnc_lookup_nm(c, &key, dent, name, len);
    inode* i = nullptr;
    // A missing name is not an error: i stays null and d_add records a negative dentry.
    if (err == -ENOENT) goto done;
    if (err) {
        kfree(dent);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    i = ubifs_iget(dir->i_sb, static_cast<u32>(dent->inum));
    if (IS_ERR(i)) {
        // A name leading to an inode that cannot be read means the index contradicts itself, so
        // the file system goes read-only before more is written.
        err = PTR_ERR(i);
        ubifs_err(c, "dead directory entry '%s', error %d", name, err);
        ubifs_ro_mode(c, err);
        kfree(dent);
        return static_cast<dentry*>(ERR_PTR(err));
    }
done:
    kfree(dent);
    d_add(d, i);
    return nullptr;
}

// The cached next entry of an open directory lives in the file's private
// data; f_version 0 means the position was changed from outside.
static int ubifs_readdir(file* f, readdir_ctx* ctx) {
    inode* dir = file_inode(f);
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    auto* dent = static_cast<ubifs_dent_node*>(f->private_data);
    ubifs_key key;
    int err = 0;

    if (ctx->pos > UBIFS_S_KEY_HASH_MASK || ctx->pos == POS_END) return 0;
    // After a seek the cached entry no longer matches the position. It is dropped, and the lookup
    // below starts again from the hash in ctx->pos.
    if (f->f_version == 0) {
        kfree(dent);
        dent = nullptr;
        f->private_data = nullptr;
    }
    f->f_version = 1;

    if (ctx->pos < POS_END) {
        // Positions 0 and 1 are reached on a fresh open or by a seek, and the seek has just
        // dropped the cached entry.
        ubifs_assert(!dent);
        if (!dir_emit_dots(f, ctx)) return 0;
        dent_key_init_hash(&key, dir->i_ino, 0);
        // With no name given, the search returns the first entry at or after the key; hash 0
        // therefore finds the first entry of the directory.
        dent = static_cast<ubifs_dent_node*>(ubifs_tnc_next_ent(c, &key, nullptr, 0));
        if (IS_ERR(dent)) {
            err = PTR_ERR(dent);
            goto out;
        }
        key_read(dent->key, &key);
        // The position names the entry still to be emitted, so a listing cut short by a full
        // buffer resumes with that one.
        ctx->pos = key_hash(&key);
        f->private_data = dent;
    }
    // Reached after a seek into the middle. The hash asked for may no longer exist, so the
    // position moves on to the entry really found.
    if (!dent) {
        dent_key_init_hash(&key, dir->i_ino, static_cast<u32>(ctx->pos));
        dent = static_cast<ubifs_dent_node*>(ubifs_tnc_next_ent(c, &key, nullptr, 0));
        if (IS_ERR(dent)) {
            err = PTR_ERR(dent);
            goto out;
        }
        key_read(dent->key, &key);
        ctx->pos = key_hash(&key);
        f->private_data = dent;
    }
    for (;;) {
        // An entry older than the directory's own creation would belong to an earlier use of the
        // inode number.
        ubifs_assert(dent->ch.sqnum > ubifs_inode_of(dir)->creat_sqnum);
        // The caller's buffer is full. The entry stays cached in private_data with ctx->pos at its
        // hash, and the next call begins with it.
        if (!dir_emit(ctx, reinterpret_cast<const char*>(dent->name), dent->nlen, dent->inum,
                      get_dent_type(dent->type)))
            return 0;
        key_read(dent->key, &key);
        // The name is given as well as the key so that entries sharing one hash are stepped
        // through one after another.
        auto* next = static_cast<ubifs_dent_node*>(
            ubifs_tnc_next_ent(c, &key, reinterpret_cast<const char*>(dent->name), dent->nlen));
        if (IS_ERR(next)) {
            err = PTR_ERR(next);
            goto out;
        }
        // The old entry is freed only now, because the search above still read its name.
        kfree(f->private_data);
        dent = next;
        key_read(dent->key, &key);
        ctx->pos = key_hash(&key);
        f->private_data = dent;
        cond_resched();
    }

// Both the normal end and failures arrive here, since the index reports the end of the directory
// as -ENOENT. Only that case moves to POS_END, which makes further calls return at once.
out:
    kfree(f->private_data);
    f->private_data = nullptr;
    if (err != -ENOENT) {
        ubifs_err(c, "cannot find next direntry, error %d", err);
        return err;
    }
    ctx->pos = POS_END;
    return 0;
}

static int ubifs_dir_release(inode*, file* f) {
    // A listing abandoned before its end still owns the cached entry; kfree accepts null when
    // there is none.
    kfree(f->private_data);
    f->private_data = nullptr;
    return 0;
}

// ---- changing the name space ----

namespace {

void insert_inode_hash(inode* i) { __insert_inode_hash(i, i->i_ino); }

// The space an entry takes on flash: node header, name and terminating zero, rounded up to 8.
// Directory sizes are sums of these, so adding and removing a name must use the same figure.
int calc_dent_size(int nlen) { return ubifs_align8(UBIFS_DENT_NODE_SZ + nlen + 1); }
int dent_size(const dentry* d) { return calc_dent_size(static_cast<int>(d->d_name.len)); }

void inherit_flags(const inode* dir, inode* i, u16 mode) {
    ubifs_inode* ui = ubifs_inode_of(i);
    int flags = ubifs_inode_of(dir)->flags;
    if (!S_ISDIR(dir->i_mode)) {
        // An extended attribute's inode inherits nothing.
        ui->flags = 0;
        return;
    }
    // Only these flags pass to children, and DIRSYNC only to subdirectories, as it has no meaning
    // for other inodes.
    int keep = UBIFS_FLAG_COMPRESS | UBIFS_FLAG_SYNC;
    if (S_ISDIR(mode)) keep |= UBIFS_FLAG_DIRSYNC;
    ui->flags = flags & keep;
}

timespec fs_now(const super_block* sb) { return current_fs_time(sb); }

// Callers pass the directory first and the target second. Keeping that order everywhere is what
// prevents two threads from blocking each other.
void lock_2_inodes(inode* a, inode* b) {
    mutex_lock(&ubifs_inode_of(a)->ui_mutex);
    mutex_lock(&ubifs_inode_of(b)->ui_mutex);
}

void unlock_2_inodes(inode* a, inode* b) {
    mutex_unlock(&ubifs_inode_of(b)->ui_mutex);
    mutex_unlock(&ubifs_inode_of(a)->ui_mutex);
}

// Marking the inode bad before the last reference goes keeps it from being treated as a live file
// on eviction.
void drop_new_inode(inode* i) {
    make_bad_inode(i);
    iput(i);
}

// The first entry of a directory: -ENOTEMPTY, 0 when there is none, or an
// index error.
int check_dir_empty(ubifs_info* c, inode* dir) {
    ubifs_key key;
    dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), 0);
    // Hash 0 and no name ask for the first entry, so one search is enough however large the
    // directory is. The entry returned is the caller's to free.
    void* dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
    if (IS_ERR(dent)) {
        int err = PTR_ERR(dent);
        return err == -ENOENT ? 0 : err;
    }
    kfree(dent);
    return -ENOTEMPTY;
}

// Creates the entry of a new inode; the budget is the caller's.
int add_new_entry(ubifs_info* c, inode* dir, dentry* d, inode* i) {
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    int sz_change = dent_size(d);
    mutex_lock(&dir_ui->ui_mutex);
    // The size and times change before the journal call because that call writes the directory
    // inode along with the entry. On failure the size is taken back, still under ui_mutex.
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    int err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err) {
        dir->i_size -= sz_change;
        dir_ui->ui_size = dir->i_size;
    }
    mutex_unlock(&dir_ui->ui_mutex);
    return err;
}

// A budget, then a new inode; nothing is held when it fails.
inode* budget_new_inode(ubifs_info* c, inode* dir, u16 mode, ubifs_budget_req* req) {
    int err = ubifs_budget_space(c, req);
    if (err) return static_cast<inode*>(ERR_PTR(err));
    inode* i = ubifs_new_inode(c, dir, mode);
    // Without an inode the budget would have no user left, so it is returned here and callers need
    // only pass the error on.
    if (IS_ERR(i)) ubifs_release_budget(c, req);
    return i;
}

// The entry of a new inode written, or the inode dropped; the budget goes
// back either way.
int finish_create(ubifs_info* c, inode* dir, dentry* d, inode* i, ubifs_budget_req* req) {
    int err = add_new_entry(c, dir, d, i);
    if (err) {
        drop_new_inode(i);
        ubifs_release_budget(c, req);
        return err;
    }
    ubifs_release_budget(c, req);
    insert_inode_hash(i);
    d_instantiate(d, i);
    return 0;
}

}  // namespace

// Returns an inode with its number assigned but not hashed and not written. The caller must hold a
// budget for it, and must drop it when a later step fails.
inode* ubifs_new_inode(ubifs_info* c, const inode* dir, u16 mode) {
    inode* i = new_inode(c->vfs_sb);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    ubifs_inode* ui = ubifs_inode_of(i);
    // Every clean-to-dirty change of an inode is budgeted here, so the
    // generic paths must not touch the times themselves; access times are
    // not kept, as for inodes read from flash.
    i->i_flags |= S_NOCMTIME | S_NOATIME;
    inode_init_owner(i, dir, mode);
    i->i_mtime = i->i_atime = i->i_ctime = fs_now(i->i_sb);
    i->i_mapping->nrpages = 0;
    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_mapping->a_ops = &ubifs_file_address_operations;
        i->i_op = &ubifs_file_inode_operations;
        i->i_fop = &ubifs_file_operations;
        break;
    case S_IFDIR:
        i->i_op = &ubifs_dir_inode_operations;
        i->i_fop = &ubifs_dir_operations;
        i->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
        break;
    case S_IFLNK: i->i_op = &ubifs_symlink_inode_operations; break;
    case S_IFSOCK:
    case S_IFIFO:
    case S_IFBLK:
    case S_IFCHR: i->i_op = &ubifs_file_inode_operations; break;
    default: BUG();
    }
    inherit_flags(dir, i, mode);
    ubifs_set_inode_flags(i);
    // Only file data goes through the compressor, so other inodes are marked as uncompressed.
    ui->compr_type = S_ISREG(mode) ? c->default_compr : static_cast<unsigned>(UBIFS_COMPR_NONE);
    // Nothing is on flash yet; ubifs_writepage compares against this size to decide whether the
    // inode must be written before the data.
    ui->synced_i_size = 0;

    // cnt_lock makes the inode number and the sequence number unique among concurrent creators.
    spin_lock(&c->cnt_lock);
    // Numbers only count upwards here, so reaching the watermark ends creation for good. The lock
    // is dropped first because drop_new_inode calls into the VFS.
    if (c->highest_inum >= INUM_WATERMARK) {
        spin_unlock(&c->cnt_lock);
        ubifs_err(c, "out of inode numbers");
        drop_new_inode(i);
        return static_cast<inode*>(ERR_PTR(-EINVAL));
    }
    if (c->highest_inum >= INUM_WARN_WATERMARK)
        ubifs_warn(c, "running out of inode numbers (current %lu, max %u)",
                   static_cast<unsigned long>(c->highest_inum), INUM_WATERMARK);
    i->i_ino = static_cast<unsigned long>(++c->highest_inum);
    // Nodes of this inode get later sequence numbers, which lets readers assert that a node
    // belongs to this inode and not to an older one.
    ui->creat_sqnum = ++c->max_sqnum;
    spin_unlock(&c->cnt_lock);
    return i;
}

static int ubifs_create(inode* dir, dentry* d, u16 mode, bool) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    ubifs_budget_req req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;
    inode* i = budget_new_inode(c, dir, mode, &req);
    if (IS_ERR(i)) return PTR_ERR(i);
    int err;
    err = finish_create(c, dir, d, i, &req);
    if (err) ubifs_err(c, "cannot create regular file, error %d", err);
    return err;
}

static int ubifs_mkdir(inode* dir, dentry* d, u16 mode) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    ubifs_budget_req req{};
    req.new_ino = 1;
    req.new_dent = 1;
    inode* i = budget_new_inode(c, dir, S_IFDIR | mode, &req);
    if (IS_ERR(i)) return PTR_ERR(i);
    int err;
    int sz_change = dent_size(d);
    mutex_lock(&dir_ui->ui_mutex);
    insert_inode_hash(i);
    // A directory has two links from the start, its name and its own "."; the parent gains one for
    // the child's "..".
    inc_nlink(i);
    inc_nlink(dir);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err) {
        ubifs_err(c, "cannot create directory, error %d", err);
        dir->i_size -= sz_change;
        dir_ui->ui_size = dir->i_size;
        // Only the parent's count is restored, because the new inode is thrown away as a whole.
        drop_nlink(dir);
        mutex_unlock(&dir_ui->ui_mutex);
        drop_new_inode(i);
        ubifs_release_budget(c, &req);
        return err;
    }
    mutex_unlock(&dir_ui->ui_mutex);
    ubifs_release_budget(c, &req);
    d_instantiate(d, i);
    return 0;
}

// Device nodes keep their number as inode data; fifos and sockets have devlen 0 and no data at
// all.
static int ubifs_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    void* dev = nullptr;
    int devlen = 0;
    if (S_ISBLK(mode) || S_ISCHR(mode)) {
        dev = kmalloc(8, GFP_NOFS);
        if (!dev) return -ENOMEM;
        u32 v = new_encode_dev(rdev);
        memcpy(dev, &v, 4);
        devlen = 4;
    }
    ubifs_budget_req req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.new_ino_d = ubifs_align8(devlen);
    req.dirtied_ino = 1;
    inode* i = budget_new_inode(c, dir, mode, &req);
    if (IS_ERR(i)) {
        // The inode does not own the buffer yet, so it must be freed here. Once ui->data is set it
        // goes with the inode.
        kfree(dev);
        return PTR_ERR(i);
    }
    init_special_inode(i, i->i_mode, rdev);
    ubifs_inode* ui = ubifs_inode_of(i);
    i->i_size = ui->ui_size = devlen;
    ui->data = dev;
    ui->data_len = devlen;
    return finish_create(c, dir, d, i, &req);
}

static int ubifs_symlink(inode* dir, dentry* d, const char* symname) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    int len = static_cast<int>(strlen(symname));
    // The target is stored inside the inode node, which limits its length.
    if (len > UBIFS_MAX_INO_DATA) return -ENAMETOOLONG;
    ubifs_budget_req req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.new_ino_d = ubifs_align8(len);
    req.dirtied_ino = 1;
    inode* i = budget_new_inode(c, dir, S_IFLNK | S_IRWXUGO, &req);
    if (IS_ERR(i)) return PTR_ERR(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    ui->data = kmalloc(len + 1, GFP_NOFS);
    if (!ui->data) {
        drop_new_inode(i);
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    memcpy(ui->data, symname, len);
    // The terminating zero is for readers in memory such as ubifs_follow_link; data_len leaves it
    // out.
    static_cast<char*>(ui->data)[len] = '\0';
    ui->data_len = len;
    i->i_size = ui->ui_size = len;
    return finish_create(c, dir, d, i, &req);
}

static int ubifs_link(dentry* old_dentry, inode* dir, dentry* d) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    inode* i = old_dentry->d_inode;
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    ubifs_assert(mutex_is_locked(&dir->i_mutex) && mutex_is_locked(&i->i_mutex));
    int err = dbg_check_synced_i_size(c, i);
    if (err) return err;
    ubifs_budget_req req{};
    req.new_dent = 1;
    // Two inodes change, the directory and the target; the target is rewritten with its inline
    // data, hence dirtied_ino_d.
    req.dirtied_ino = 2;
    req.dirtied_ino_d = ubifs_align8(ui->data_len);
    err = ubifs_budget_space(c, &req);
    if (err) return err;
    int sz_change = dent_size(d);
    lock_2_inodes(dir, i);
    inc_nlink(i);
    // The new dentry needs a reference of its own. d_instantiate takes it over on success, and the
    // failure path gives it back with iput.
    ihold(i);
    i->i_ctime = fs_now(i->i_sb);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
    if (err) {
        dir->i_size -= sz_change;
        dir_ui->ui_size = dir->i_size;
        drop_nlink(i);
        unlock_2_inodes(dir, i);
        ubifs_release_budget(c, &req);
        iput(i);
        return err;
    }
    unlock_2_inodes(dir, i);
    ubifs_release_budget(c, &req);
    d_instantiate(d, i);
    return 0;
}

// Budgets a removal; on a full file system the removal goes ahead without
// one (1 is returned then), since it frees space.
static int budget_removal(ubifs_info* c, ubifs_budget_req* req) {
    req->mod_dent = 1;
    req->dirtied_ino = 2;
    int err = ubifs_budget_space(c, req);
    if (err == -ENOSPC) return 1;
    return err;
}

// unbudgeted is the result of budget_removal: 0 means a budget has to go back, 1 means there is
// none.
static void end_removal(ubifs_info* c, ubifs_budget_req* req, int unbudgeted) {
    if (!unbudgeted) {
        ubifs_release_budget(c, req);
        return;
    }
    // The removal may have freed space, so the remembered "no space" state is cleared and later
    // budget requests try again.
    c->nospace = c->nospace_rp = 0;
    smp_wmb();
}

// Removes a name (and with it a directory, which must be empty); the
// link counts and sizes change in memory and are put back when the
// journal refuses.
static int remove_entry(inode* dir, dentry* d, bool is_dir) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    inode* i = d->d_inode;
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    unsigned int saved_nlink = i->i_nlink;
    ubifs_assert(mutex_is_locked(&dir->i_mutex) && mutex_is_locked(&i->i_mutex));
    // Checked before anything is budgeted or changed, so these failures need no undoing.
    int err = is_dir ? check_dir_empty(c, i) : dbg_check_synced_i_size(c, i);
    if (err) return err;
    ubifs_budget_req req{};
    int unbudgeted = budget_removal(c, &req);
    if (unbudgeted < 0) return unbudgeted;
    int sz_change = dent_size(d);
    lock_2_inodes(dir, i);
    i->i_ctime = fs_now(dir->i_sb);
    if (is_dir) {
        // An empty directory loses both its name and its "." link at once, and the parent loses
        // the link from "..".
        clear_nlink(i);
        drop_nlink(dir);
    } else {
        drop_nlink(i);
    }
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, i, 1, 0);
    if (err) {
        dir->i_size += sz_change;
        dir_ui->ui_size = dir->i_size;
        // The saved count is set rather than incremented, because clear_nlink may have dropped it
        // from 2 to 0.
        set_nlink(i, saved_nlink);
        if (is_dir) inc_nlink(dir);
    }
    unlock_2_inodes(dir, i);
    end_removal(c, &req, unbudgeted);
    return err;
}

static int ubifs_unlink(inode* dir, dentry* d) { return remove_entry(dir, d, false); }

static int ubifs_rmdir(inode* dir, dentry* d) { return remove_entry(dir, d, true); }

static bool inode_is_sync(const inode* i) { return IS_SYNC(i); }

// Moves the entry, replacing new_inode if the target name exists. All counts and sizes are changed
// in memory first and reversed in the same pattern if the journal refuses.
static int ubifs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned int flags) {
    if (flags) return -EINVAL;
    ubifs_info* c = ubifs_sb_info(old_dir->i_sb);
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    ubifs_inode* old_dir_ui = ubifs_inode_of(old_dir);
    ubifs_inode* new_dir_ui = ubifs_inode_of(new_dir);
    ubifs_inode* old_ui = ubifs_inode_of(old_inode);
    bool is_dir = S_ISDIR(old_inode->i_mode);
    bool move = new_dir != old_dir;
    int new_sz = dent_size(new_dentry);
    int old_sz = dent_size(old_dentry);
    unsigned int saved_nlink = 0;
    ubifs_assert(mutex_is_locked(&old_dir->i_mutex) && mutex_is_locked(&new_dir->i_mutex));
    ubifs_assert(!new_inode || mutex_is_locked(&new_inode->i_mutex));

    if (new_inode && is_dir) {
        int err = check_dir_empty(c, new_inode);
        if (err) return err;
    }
    ubifs_budget_req req{};
    req.new_dent = 1;
    req.mod_dent = 1;
    // At most three inodes are written with the move: both directories and the replaced inode.
    req.dirtied_ino = 3;
    // A separate request, because it may have to outlive the rename: it pays for the renamed
    // inode, which is only marked dirty here and written later.
    ubifs_budget_req ino_req{};
    ino_req.dirtied_ino = 1;
    ino_req.dirtied_ino_d = ubifs_align8(old_ui->data_len);
    int err = ubifs_budget_space(c, &req);
    if (err) return err;
    err = ubifs_budget_space(c, &ino_req);
    if (err) {
        ubifs_release_budget(c, &req);
        return err;
    }

    mutex_lock(&old_dir_ui->ui_mutex);
    // With a rename inside one directory both pointers name the same mutex, and taking it twice
    // would deadlock.
    if (move) mutex_lock(&new_dir_ui->ui_mutex);
    if (new_inode) mutex_lock(&ubifs_inode_of(new_inode)->ui_mutex);

    timespec now = fs_now(old_dir->i_sb);
    old_inode->i_ctime = now;
    // The link from the moved directory's ".." changes parent. Without a target, old_dir loses one
    // and new_dir gains one. With a target, new_dir stays level, since the replaced directory's
    // ".." goes away. Within one directory only a replacement costs a link.
    if (is_dir) {
        if (move) {
            drop_nlink(old_dir);
            if (!new_inode) inc_nlink(new_dir);
        } else if (new_inode) {
            drop_nlink(old_dir);
        }
    }
    old_dir->i_size -= old_sz;
    old_dir_ui->ui_size = old_dir->i_size;
    old_dir->i_mtime = old_dir->i_ctime = now;
    new_dir->i_mtime = new_dir->i_ctime = now;
    // Replacing reuses the existing entry, so new_dir grows only when the name is new.
    if (new_inode) {
        saved_nlink = new_inode->i_nlink;
        if (is_dir) clear_nlink(new_inode);
        else drop_nlink(new_inode);
        new_inode->i_ctime = now;
    } else {
        new_dir->i_size += new_sz;
        new_dir_ui->ui_size = new_dir->i_size;
    }
    int sync = 0;
    // The journal is asked to sync only if the renamed inode is synchronous, and then if either
    // directory or the replaced inode wants it too.
    if (inode_is_sync(old_inode)) {
        sync = (old_dir->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) ||
               (old_dir->i_flags & (S_SYNC | S_DIRSYNC)) || (new_dir->i_flags & (S_SYNC | S_DIRSYNC));
        if (new_inode && inode_is_sync(new_inode)) sync = 1;
    }
    err = ubifs_jnl_rename(c, old_dir, old_dentry, new_dir, new_dentry, sync);
    if (err) {
        if (new_inode) {
            set_nlink(new_inode, saved_nlink);
        } else {
            new_dir->i_size -= new_sz;
            new_dir_ui->ui_size = new_dir->i_size;
        }
        old_dir->i_size += old_sz;
        old_dir_ui->ui_size = old_dir->i_size;
        if (is_dir) {
            if (move) {
                inc_nlink(old_dir);
                if (!new_inode) drop_nlink(new_dir);
            } else if (new_inode) {
                inc_nlink(old_dir);
            }
        }
    }
    if (new_inode) mutex_unlock(&ubifs_inode_of(new_inode)->ui_mutex);
    if (move) mutex_unlock(&new_dir_ui->ui_mutex);
    mutex_unlock(&old_dir_ui->ui_mutex);
    if (err) {
        ubifs_release_budget(c, &ino_req);
        ubifs_release_budget(c, &req);
        return err;
    }
    ubifs_release_budget(c, &req);
    // The renamed inode's change time changed but the journal did not
    // write it: it is dirty now, with the budget taken for that.
    mutex_lock(&old_ui->ui_mutex);
    // An inode that was already dirty holds a budget from before, so ino_req is surplus and
    // returned. Otherwise it stays with the inode until that is written.
    bool release = old_ui->dirty;
    __mark_inode_dirty(old_inode, I_DIRTY_SYNC);
    mutex_unlock(&old_ui->ui_mutex);
    if (release) ubifs_release_budget(c, &ino_req);
    // A synchronous inode may not stay dirty, so its new change time is written before returning.
    if (IS_SYNC(old_inode)) return old_inode->i_sb->s_op->write_inode(old_inode, nullptr);
    return 0;
}

const file_operations ubifs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = ubifs_readdir,
    .unlocked_ioctl = ubifs_ioctl,
    .release = ubifs_dir_release,
    .fsync = ubifs_fsync,
};

// Creation and removal go through the handlers above; attributes and extended attributes share the
// handlers used for files.
const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .create = ubifs_create,
    .link = ubifs_link,
    .unlink = ubifs_unlink,
    .symlink = ubifs_symlink,
    .mkdir = ubifs_mkdir,
    .rmdir = ubifs_rmdir,
    .mknod = ubifs_mknod,
    .rename2 = ubifs_rename,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};
