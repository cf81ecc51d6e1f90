// Names and attributes on a FUSE mount: lookup and revalidation with the
// daemon's lifetimes, attributes, permissions, the name-changing
// operations, directory listings, symbolic links and extended attributes.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/log2.h>
#include <ulvek/xattr.h>

#include "../libfs.h"

#include "fuse_i.h"

namespace fuse {

bool fuse_valid_type(u32 mode) {
    return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) ||
           S_ISSOCK(mode);
}

namespace {
bool invalid_nodeid(u64 nodeid) { return !nodeid || nodeid == ROOT_ID; }

// The 64-bit entry expiry lives in the dentry's time and private words.
void set_entry_expiry(dentry* d, u64 t) {
    d->d_time = static_cast<unsigned long>(t);
    d->d_fsdata = reinterpret_cast<void*>(static_cast<unsigned long>(t >> 32));
}
u64 entry_expiry(const dentry* d) {
    return static_cast<u64>(reinterpret_cast<unsigned long>(d->d_fsdata)) << 32 | d->d_time;
}
bool expired(u64 t) { return t < get_jiffies_64(); }
}  // namespace

u64 fuse_time_to_jiffies(u64 sec, u32 nsec) {
    u32 s = static_cast<u32>(sec);  // only the low word counts on this system
    if (!s && !nsec) return 0;
    u64 period = static_cast<u64>(s) * HZ + nsec / (1000000000 / HZ);
    if (!period) period = 1;
    return get_jiffies_64() + period;
}

void fuse_entry_time(dentry* d, const entry_out* o) { set_entry_expiry(d, fuse_time_to_jiffies(o->entry_valid, o->entry_valid_nsec)); }

void fuse_invalidate_attr(inode* i) { get_fuse_inode(i)->attr_valid_until = 0; }
void fuse_invalidate_atime(inode* i) {
    if (!IS_RDONLY(i)) fuse_invalidate_attr(i);
}
void fuse_invalidate_entry_cache(dentry* d) { set_entry_expiry(d, 0); }

namespace {
void invalidate_entry(dentry* d) {
    d_invalidate(d);
    fuse_invalidate_entry_cache(d);
}

void fill_entry_args(fuse_call_args* a, u64 nodeid, const qstr* name, entry_out* o) {
    memset(o, 0, sizeof(*o));
    a->opcode = OP_LOOKUP;
    a->node_id = nodeid;
    a->in_count = 1;
    a->in_args[0] = {name->len + 1, name->name};
    a->out_count = 1;
    a->out_args[0] = {sizeof(*o), o};
}

// Names handed to the daemon end in a NUL; dentry names need not.
struct name_buf {
    char s[NAME_MAX_LEN + 1];
};
}  // namespace

bool fuse_allow_current_process(fuse_conn* fc) {
    if (fc->mount_flags & MOUNT_ALLOW_OTHER) return true;
    const cred* c = current_cred();
    return c->euid == fc->user_id && c->suid == fc->user_id && c->uid == fc->user_id && c->egid == fc->group_id &&
           c->sgid == fc->group_id && c->gid == fc->group_id;
}

int fuse_lookup_name(super_block* sb, u64 nodeid, const qstr* name, entry_out* o, inode** inodep) {
    fuse_conn* fc = get_fuse_conn_super(sb);
    *inodep = nullptr;
    if (name->len > NAME_MAX_LEN) return -ENAMETOOLONG;
    forget_link* forget = fuse_alloc_forget();
    if (!forget) return -ENOMEM;
    u64 version = fuse_get_attr_version(fc);
    char* buf = static_cast<char*>(kmalloc(name->len + 1, GFP_KERNEL));
    int err = -ENOMEM;
    if (buf) {
        memcpy(buf, name->name, name->len);
        buf[name->len] = 0;
        qstr n = QSTR_INIT(buf, name->len);
        fuse_call_args a = {};
        fill_entry_args(&a, nodeid, &n, o);
        err = fuse_simple_request(fc, &a);
        kfree(buf);
    }
    if (err || !o->nodeid) goto out;
    err = -EIO;
    if (!fuse_valid_type(o->at.mode)) goto out;
    // Only "." and ".." (file-handle decoding) may name the root: any other
    // name given node id 1 is refused before the root inode could be
    // reached (and, with another file type, marked bad).
    if (o->nodeid == ROOT_ID && !(name->name[0] == '.' && (name->len == 1 || (name->len == 2 && name->name[1] == '.'))))
        goto out;
    *inodep = fuse_iget(sb, o->nodeid, o->generation, &o->at,
                        fuse_time_to_jiffies(o->attr_valid, o->attr_valid_nsec), version);
    err = -ENOMEM;
    if (!*inodep) {
        fuse_queue_forget(fc, forget, o->nodeid, 1);
        return err;
    }
    err = 0;
out:
    kfree(forget);
    return err;
}

dentry* fuse_lookup(inode* dir, dentry* d, unsigned) {
    entry_out o;
    inode* i;
    int err = fuse_lookup_name(dir->i_sb, get_node_id(dir), &d->d_name, &o, &i);
    if (err == -ENOENT) {
        o.entry_valid = 0;
        o.entry_valid_nsec = 0;
        i = nullptr;
    } else if (err) {
        return static_cast<dentry*>(ERR_PTR(err));
    }
    if (i && get_node_id(i) == ROOT_ID) {
        iput(i);
        return static_cast<dentry*>(ERR_PTR(-EIO));
    }
    dentry* newent = d_splice_alias(i, d);
    if (IS_ERR(newent)) return newent;
    dentry* e = newent ? newent : d;
    fuse_entry_time(e, &o);
    set_bit(advise_readdirplus, &get_fuse_inode(dir)->state_bits);
    return newent;
}

namespace {

int fuse_dentry_revalidate(dentry* d, unsigned flags) {
    inode* i = read_once(d->d_inode);
    if (i && is_bad_inode(i)) return 0;
    if (!expired(entry_expiry(d)) && !(flags & WALK_REVAL)) {
        if (i) {
            fuse_inode* fi = get_fuse_inode(i);
            if (flags & WALK_RCU) {
                if (test_bit(init_readdirplus, &fi->state_bits)) return -ECHILD;
            } else if (test_and_clear_bit(init_readdirplus, &fi->state_bits)) {
                dentry* parent = dget_parent(d);
                set_bit(advise_readdirplus, &get_fuse_inode(parent->d_inode)->state_bits);
                dput(parent);
            }
        }
        return 1;
    }
    if (!i) return 0;
    if (flags & WALK_RCU) return -ECHILD;
    fuse_conn* fc = get_fuse_conn(i);
    forget_link* forget = fuse_alloc_forget();
    if (!forget) return -ENOMEM;
    u64 version = fuse_get_attr_version(fc);
    dentry* parent = dget_parent(d);
    entry_out o;
    fuse_call_args a = {};
    name_buf* nb = static_cast<name_buf*>(kmalloc(sizeof(name_buf), GFP_KERNEL));
    int ret = -ENOMEM;
    if (nb) {
        memcpy(nb->s, d->d_name.name, d->d_name.len);
        nb->s[d->d_name.len] = 0;
        qstr n = QSTR_INIT(nb->s, d->d_name.len);
        fill_entry_args(&a, get_node_id(parent->d_inode), &n, &o);
        ret = fuse_simple_request(fc, &a);
        kfree(nb);
    }
    dput(parent);
    if (!ret && !o.nodeid) ret = -ENOENT;
    if (!ret) {
        fuse_inode* fi = get_fuse_inode(i);
        if (o.nodeid != fi->node_id) {
            fuse_queue_forget(fc, forget, o.nodeid, 1);
            return 0;
        }
        spin_lock(&fc->conn_lock);
        fi->lookup_count++;
        spin_unlock(&fc->conn_lock);
    }
    kfree(forget);
    if (ret == -ENOMEM) return ret;
    if (ret || ((o.at.mode ^ i->i_mode) & S_IFMT)) return 0;
    fuse_change_attributes(i, &o.at, fuse_time_to_jiffies(o.attr_valid, o.attr_valid_nsec), version);
    fuse_entry_time(d, &o);
    return 1;
}

}  // namespace

const dentry_operations fuse_dentry_operations = {
    .d_revalidate = fuse_dentry_revalidate,
};

// ---- attributes ----

namespace {

void fill_stat(inode* i, const attr* at, stat_info* st) {
    fuse_conn* fc = get_fuse_conn(i);
    st->dev = i->i_sb->s_dev;
    st->ino = at->ino;
    st->mode = (i->i_mode & S_IFMT) | (at->mode & 07777);
    st->nlink = at->nlink;
    st->uid = at->uid;
    st->gid = at->gid;
    st->rdev = i->i_rdev;
    st->size = at->size;
    st->atime = {static_cast<long>(at->atime), static_cast<long>(at->atimensec)};
    st->mtime = {static_cast<long>(at->mtime), static_cast<long>(at->mtimensec)};
    st->ctime = {static_cast<long>(at->ctime), static_cast<long>(at->ctimensec)};
    if (fc->has_writeback_cache && S_ISREG(i->i_mode)) {
        st->size = i_size_read(i);
        st->mtime = i->i_mtime;
        st->ctime = i->i_ctime;
    }
    st->blocks = at->blocks;
    st->blksize = at->blksize ? 1u << ilog2(at->blksize) : i->i_sb->s_blocksize;
}

int fuse_do_getattr(inode* i, stat_info* st, file* f) {
    fuse_conn* fc = get_fuse_conn(i);
    u64 version = fuse_get_attr_version(fc);
    getattr_in in = {};
    if (f && S_ISREG(i->i_mode)) {
        auto* ff = static_cast<fuse_file*>(f->private_data);
        in.flags |= GETATTR_WITH_FH;
        in.fh = ff->daemon_handle;
    }
    attr_out o = {};
    fuse_call_args a = simple_args(OP_GETATTR, get_node_id(i), {sizeof(in), &in}, {sizeof(o), &o});
    int err = fuse_simple_request(fc, &a);
    if (err) return err;
    if ((i->i_mode ^ o.at.mode) & S_IFMT) {
        make_bad_inode(i);
        return -EIO;
    }
    fuse_change_attributes(i, &o.at, fuse_time_to_jiffies(o.attr_valid, o.attr_valid_nsec), version);
    if (st) fill_stat(i, &o.at, st);
    return 0;
}

}  // namespace

int fuse_update_attributes(inode* i, stat_info* st, file* f, bool* refreshed) {
    fuse_inode* fi = get_fuse_inode(i);
    int err = 0;
    bool r = false;
    if (expired(fi->attr_valid_until)) {
        r = true;
        err = fuse_do_getattr(i, st, f);
    } else if (st) {
        generic_fillattr(i, st);
        st->mode = fi->mode_as_sent;
        st->ino = fi->ino_as_sent;
    }
    if (refreshed) *refreshed = r;
    return err;
}

namespace {

int fuse_getattr(vfsmount*, dentry* d, stat_info* st) {
    inode* i = d->d_inode;
    if (!fuse_allow_current_process(get_fuse_conn(i))) return -EACCES;
    return fuse_update_attributes(i, st, nullptr, nullptr);
}

int fuse_access(inode* i, int mask) {
    fuse_conn* fc = get_fuse_conn(i);
    if (fc->lacks_access) return 0;
    access_in in = {static_cast<u32>(mask & (PERM_READ | PERM_WRITE | PERM_EXEC)), 0};
    fuse_call_args a = simple_args(OP_ACCESS, get_node_id(i), {sizeof(in), &in});
    int err = fuse_simple_request(fc, &a);
    if (err == -ENOSYS) {
        fc->lacks_access = true;
        err = 0;
    }
    return err;
}

int fuse_perm_getattr(inode* i, int mask) {
    if (mask & PERM_NOT_BLOCK) return -ECHILD;
    return fuse_do_getattr(i, nullptr, nullptr);
}

int fuse_permission(inode* i, int mask) {
    fuse_conn* fc = get_fuse_conn(i);
    if (!fuse_allow_current_process(fc)) return -EACCES;
    bool refreshed = false;
    int err = 0;
    if ((fc->mount_flags & MOUNT_DEFAULT_PERMISSIONS) || ((mask & PERM_EXEC) && S_ISREG(i->i_mode))) {
        if (expired(get_fuse_inode(i)->attr_valid_until)) {
            refreshed = true;
            err = fuse_perm_getattr(i, mask);
            if (err) return err;
        }
    }
    if (fc->mount_flags & MOUNT_DEFAULT_PERMISSIONS) {
        err = generic_permission(i, mask);
        if (err == -EACCES && !refreshed) {
            err = fuse_perm_getattr(i, mask);
            if (!err) err = generic_permission(i, mask);
        }
    } else if (mask & (PERM_ACCESS | PERM_CHDIR)) {
        err = fuse_access(i, mask);
    } else if ((mask & PERM_EXEC) && S_ISREG(i->i_mode)) {
        if (!(i->i_mode & 0111)) {
            if (refreshed) return -EACCES;
            err = fuse_perm_getattr(i, mask);
            if (!err && !(i->i_mode & 0111)) return -EACCES;
        }
    }
    return err;
}

}  // namespace

void fuse_set_nowrite(inode* i) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock(&fc->conn_lock);
    fi->write_counter += NOWRITE_BIAS;
    spin_unlock(&fc->conn_lock);
    wait_event(fi->page_waitq, read_once(fi->write_counter) == NOWRITE_BIAS);
}

void fuse_release_nowrite(inode* i) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock(&fc->conn_lock);
    fi->write_counter = 0;
    fuse_flush_writepages(i);
    spin_unlock(&fc->conn_lock);
}

int fuse_do_setattr(inode* i, iattr* at, file* f) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    bool is_truncate = false;
    bool is_wb = fc->has_writeback_cache && S_ISREG(i->i_mode);
    if (!(fc->mount_flags & MOUNT_DEFAULT_PERMISSIONS)) at->ia_valid |= ATTR_FORCE;
    int err = inode_change_ok(i, at);
    if (err) return err;
    if (at->ia_valid & ATTR_OPEN) {
        if (fc->has_atomic_trunc) return 0;
        f = nullptr;
    }
    if (at->ia_valid & ATTR_SIZE) {
        is_truncate = true;
        fuse_set_nowrite(i);
        set_bit(size_unstable, &fi->state_bits);
        if (is_wb && at->ia_size != i_size_read(i)) at->ia_valid |= ATTR_MTIME | ATTR_CTIME;
    }
    setattr_in in = {};
    u32 v = at->ia_valid;
    if (v & ATTR_MODE) in.valid |= SET_MODE, in.mode = at->ia_mode;
    if (v & ATTR_UID) in.valid |= SET_UID, in.uid = at->ia_uid;
    if (v & ATTR_GID) in.valid |= SET_GID, in.gid = at->ia_gid;
    if (v & ATTR_SIZE) in.valid |= SET_SIZE, in.size = at->ia_size;
    if (v & ATTR_ATIME) {
        in.valid |= SET_ATIME;
        in.atime = at->ia_atime.tv_sec;
        in.atimensec = at->ia_atime.tv_nsec;
        if (!(v & ATTR_ATIME_SET)) in.valid |= SET_ATIME_NOW;
    }
    bool trunc_only = (v & ATTR_SIZE) && ((v & ATTR_OPEN) || (v & ATTR_FILE));
    if ((v & ATTR_MTIME) && (!trunc_only || (v & ATTR_MTIME_SET) || is_wb)) {
        in.valid |= SET_MTIME;
        in.mtime = at->ia_mtime.tv_sec;
        in.mtimensec = at->ia_mtime.tv_nsec;
        if (!(v & ATTR_MTIME_SET) && !is_wb) in.valid |= SET_MTIME_NOW;
    }
    if ((v & ATTR_CTIME) && is_wb) {
        in.valid |= SET_CTIME;
        in.ctime = at->ia_ctime.tv_sec;
        in.ctimensec = at->ia_ctime.tv_nsec;
    }
    if (f) {
        in.valid |= SET_FH;
        in.fh = static_cast<fuse_file*>(f->private_data)->daemon_handle;
    }
    if (v & ATTR_SIZE) {
        in.valid |= SET_LOCKOWNER;
        in.lock_owner = fuse_lock_owner_id(fc, current->files);
    }
    attr_out o = {};
    fuse_call_args a = simple_args(OP_SETATTR, get_node_id(i), {sizeof(in), &in}, {sizeof(o), &o});
    err = fuse_simple_request(fc, &a);
    if (!err && ((i->i_mode ^ o.at.mode) & S_IFMT)) {
        make_bad_inode(i);
        err = -EIO;
    }
    if (err) {
        if (err == -EINTR) fuse_invalidate_attr(i);
        if (is_truncate) fuse_release_nowrite(i);
        clear_bit(size_unstable, &fi->state_bits);
        return err;
    }
    spin_lock(&fc->conn_lock);
    if (is_wb) {
        if (v & ATTR_MTIME) i->i_mtime = at->ia_mtime;
        if (v & ATTR_CTIME) i->i_ctime = at->ia_ctime;
    }
    fuse_change_attributes_common(i, &o.at, fuse_time_to_jiffies(o.attr_valid, o.attr_valid_nsec));
    loff_t oldsize = i_size_read(i);
    if (!is_wb || is_truncate || !S_ISREG(i->i_mode)) i_size_write(i, o.at.size);
    if (is_truncate) {
        fi->write_counter = 0;
        fuse_flush_writepages(i);
    }
    spin_unlock(&fc->conn_lock);
    if (S_ISREG(i->i_mode) && (is_truncate || !is_wb) && oldsize != static_cast<loff_t>(o.at.size)) {
        truncate_pagecache(i, o.at.size);
        ignore_result(invalidate_inode_pages2(i->i_mapping));
    }
    clear_bit(size_unstable, &fi->state_bits);
    return 0;
}

int fuse_flush_times(inode* i, fuse_file* ff) {
    fuse_conn* fc = get_fuse_conn(i);
    setattr_in in = {};
    in.valid = SET_MTIME;
    in.mtime = i->i_mtime.tv_sec;
    in.mtimensec = i->i_mtime.tv_nsec;
    if (fc->proto_minor >= 23) {
        in.valid |= SET_CTIME;
        in.ctime = i->i_ctime.tv_sec;
        in.ctimensec = i->i_ctime.tv_nsec;
    }
    if (ff) {
        in.valid |= SET_FH;
        in.fh = ff->daemon_handle;
    }
    attr_out o;
    fuse_call_args a = simple_args(OP_SETATTR, get_node_id(i), {sizeof(in), &in}, {sizeof(o), &o});
    return fuse_simple_request(fc, &a);
}

void fuse_update_ctime(inode* i) {
    if (!(i->i_flags & S_NOCMTIME)) {
        i->i_ctime = current_fs_time(i->i_sb);
        __mark_inode_dirty(i, I_DIRTY_SYNC);
    }
}

namespace {

int fuse_setattr(dentry* d, iattr* at) {
    inode* i = d->d_inode;
    if (!fuse_allow_current_process(get_fuse_conn(i))) return -EACCES;
    return fuse_do_setattr(i, at, (at->ia_valid & ATTR_FILE) ? at->ia_file : nullptr);
}

// ---- creating, removing and renaming names ----

// Makes a name in dir with a request of two in arguments whose entry reply
// must name a node of the file type in mode.
int create_new_entry(inode* dir, dentry* d, u16 mode, u32 opcode, arg_slot first, arg_slot second) {
    fuse_conn* fc = get_fuse_conn(dir);
    forget_link* forget = fuse_alloc_forget();
    if (!forget) return -ENOMEM;
    entry_out o = {};
    fuse_call_args a = simple_args(opcode, get_node_id(dir), first, {sizeof(o), &o});
    a.in_count = 2;
    a.in_args[1] = second;
    int err = fuse_simple_request(fc, &a);
    if (err) goto out;
    err = -EIO;
    if (invalid_nodeid(o.nodeid) || ((o.at.mode ^ mode) & S_IFMT)) goto out;
    {
        inode* i = fuse_iget(dir->i_sb, o.nodeid, o.generation, &o.at,
                             fuse_time_to_jiffies(o.attr_valid, o.attr_valid_nsec), 0);
        if (!i) {
            fuse_queue_forget(fc, forget, o.nodeid, 1);
            return -ENOMEM;
        }
        kfree(forget);
        if (S_ISDIR(i->i_mode)) {
            // A directory may have one name only.
            dentry* alias = d_find_alias(i);
            if (alias) {
                dput(alias);
                iput(i);
                return -EBUSY;
            }
        }
        d_instantiate(d, i);
        fuse_entry_time(d, &o);
        fuse_invalidate_attr(dir);
        return 0;
    }
out:
    kfree(forget);
    return err;
}

// The dentry's name, NUL-terminated, for one request.
struct req_name {
    char* s;
    u32 len;
    explicit req_name(const qstr* q) : s(static_cast<char*>(kmalloc(q->len + 1, GFP_KERNEL))), len(q->len + 1) {
        if (s) {
            memcpy(s, q->name, q->len);
            s[q->len] = 0;
        }
    }
    ~req_name() { kfree(s); }
};

// The kernel applies the umask unless the daemon asked to do it itself.
u16 masked_mode(inode* dir, u16 mode, u32 umask) { return get_fuse_conn(dir)->keeps_umask ? mode : mode & ~umask; }

int fuse_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev) {
    req_name n(&d->d_name);
    if (!n.s) return -ENOMEM;
    u32 umask = current_umask();
    mode = masked_mode(dir, mode, umask);
    mknod_in in = {mode, static_cast<u32>((MINOR(rdev) & 0xff) | (MAJOR(rdev) << 8) | ((MINOR(rdev) & ~0xffu) << 12)),
                   umask, 0};
    return create_new_entry(dir, d, mode, OP_MKNOD, {sizeof(in), &in}, {n.len, n.s});
}

int fuse_create(inode* dir, dentry* d, u16 mode, bool) { return fuse_mknod(dir, d, mode, 0); }

// CREATE: the name made and opened in one round trip.
int fuse_create_open(inode* dir, dentry* d, file* f, unsigned flags, u16 mode, int* opened) {
    fuse_conn* fc = get_fuse_conn(dir);
    req_name n(&d->d_name);
    forget_link* forget = n.s ? fuse_alloc_forget() : nullptr;
    fuse_file* ff = forget ? fuse_file_alloc(fc) : nullptr;
    if (!ff) {
        kfree(forget);
        return -ENOMEM;
    }
    u32 umask = current_umask();
    create_in in = {flags & ~O_NOCTTY, masked_mode(dir, S_IFREG | (mode & 07777), umask), umask, 0};
    entry_out o = {};
    open_out oo = {};
    fuse_call_args a = simple_args(OP_CREATE, get_node_id(dir), {sizeof(in), &in}, {sizeof(o), &o});
    a.in_count = 2;
    a.in_args[1] = {n.len, n.s};
    a.out_count = 2;
    a.out_args[1] = {sizeof(oo), &oo};
    int err = fuse_simple_request(fc, &a);
    if (!err && (!S_ISREG(o.at.mode) || invalid_nodeid(o.nodeid))) err = -EIO;
    if (err) {
        fuse_file_free(ff);
        kfree(forget);
        return err;
    }
    ff->daemon_handle = oo.fh;
    ff->node_id = o.nodeid;
    ff->open_reply_flags = oo.open_flags;
    inode* i = fuse_iget(dir->i_sb, o.nodeid, o.generation, &o.at,
                         fuse_time_to_jiffies(o.attr_valid, o.attr_valid_nsec), 0);
    if (!i) {
        fuse_sync_release(ff, flags & ~(O_CREAT | O_EXCL | O_TRUNC));
        fuse_queue_forget(fc, forget, o.nodeid, 1);
        return -ENOMEM;
    }
    kfree(forget);
    d_instantiate(d, i);
    fuse_entry_time(d, &o);
    fuse_invalidate_attr(dir);
    err = finish_open(f, d, generic_file_open, opened);
    if (err) {
        fuse_sync_release(ff, flags);
        return err;
    }
    f->private_data = fuse_file_get(ff);
    fuse_finish_open(i, f);
    return 0;
}

int fuse_atomic_open(inode* dir, dentry* d, file* f, unsigned flags, u16 mode, int* opened) {
    fuse_conn* fc = get_fuse_conn(dir);
    dentry* res = nullptr;
    if (d_unhashed(d)) {
        res = fuse_lookup(dir, d, 0);
        if (IS_ERR(res)) return static_cast<int>(PTR_ERR(res));
        if (res) d = res;
    }
    if (!(flags & O_CREAT) || d->d_inode) return finish_no_open(f, res);
    // The name is missing: this open makes it.
    *opened |= FILE_CREATED;
    int err = -ENOSYS;
    if (!fc->lacks_create) {
        err = fuse_create_open(dir, d, f, flags, mode, opened);
        if (err == -ENOSYS) fc->lacks_create = true;
    }
    if (err == -ENOSYS) {
        err = fuse_mknod(dir, d, mode, 0);
        if (!err) return finish_no_open(f, res);
    }
    dput(res);
    return err;
}

int fuse_mkdir(inode* dir, dentry* d, u16 mode) {
    req_name n(&d->d_name);
    if (!n.s) return -ENOMEM;
    u32 umask = current_umask();
    mkdir_in in = {masked_mode(dir, mode, umask), umask};
    return create_new_entry(dir, d, S_IFDIR, OP_MKDIR, {sizeof(in), &in}, {n.len, n.s});
}

int fuse_symlink(inode* dir, dentry* d, const char* target) {
    req_name n(&d->d_name);
    if (!n.s) return -ENOMEM;
    return create_new_entry(dir, d, S_IFLNK, OP_SYMLINK, {n.len, n.s}, {static_cast<u32>(strlen(target) + 1), target});
}

int fuse_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    fuse_conn* fc = get_fuse_conn(i);
    req_name n(&d->d_name);
    if (!n.s) return -ENOMEM;
    link_in in = {get_node_id(i)};
    int err = create_new_entry(dir, d, i->i_mode, OP_LINK, {sizeof(in), &in}, {n.len, n.s});
    if (!err) {
        spin_lock(&fc->conn_lock);
        fuse_update_attr_stamp(fc, get_fuse_inode(i));
        inc_nlink(i);
        spin_unlock(&fc->conn_lock);
        fuse_invalidate_attr(i);
        fuse_update_ctime(i);
    } else if (err == -EINTR) {
        fuse_invalidate_attr(i);
    }
    return err;
}

int simple_name_op(inode* dir, dentry* d, u32 opcode) {
    fuse_conn* fc = get_fuse_conn(dir);
    req_name n(&d->d_name);
    if (!n.s) return -ENOMEM;
    fuse_call_args a = simple_args(opcode, get_node_id(dir), {n.len, n.s});
    return fuse_simple_request(fc, &a);
}

int fuse_unlink(inode* dir, dentry* d) {
    int err = simple_name_op(dir, d, OP_UNLINK);
    if (!err) {
        inode* i = d->d_inode;
        fuse_conn* fc = get_fuse_conn(i);
        spin_lock(&fc->conn_lock);
        fuse_update_attr_stamp(fc, get_fuse_inode(i));
        if (i->i_nlink > 0) drop_nlink(i);
        spin_unlock(&fc->conn_lock);
        fuse_invalidate_attr(i);
        fuse_invalidate_attr(dir);
        fuse_invalidate_entry_cache(d);
        fuse_update_ctime(i);
    } else if (err == -EINTR) {
        invalidate_entry(d);
    }
    return err;
}

int fuse_rmdir(inode* dir, dentry* d) {
    int err = simple_name_op(dir, d, OP_RMDIR);
    if (!err) {
        clear_nlink(d->d_inode);
        fuse_invalidate_attr(dir);
        fuse_invalidate_entry_cache(d);
    } else if (err == -EINTR) {
        invalidate_entry(d);
    }
    return err;
}

int fuse_rename_common(inode* olddir, dentry* oldent, inode* newdir, dentry* newent, unsigned flags, u32 opcode,
                       u32 argsize) {
    fuse_conn* fc = get_fuse_conn(olddir);
    req_name on(&oldent->d_name), nn(&newent->d_name);
    if (!on.s || !nn.s) return -ENOMEM;
    rename2_in in = {get_node_id(newdir), flags, 0};
    fuse_call_args a = {};
    a.opcode = opcode;
    a.node_id = get_node_id(olddir);
    a.in_count = 3;
    a.in_args[0] = {argsize, &in};
    a.in_args[1] = {on.len, on.s};
    a.in_args[2] = {nn.len, nn.s};
    int err = fuse_simple_request(fc, &a);
    if (!err) {
        fuse_invalidate_attr(oldent->d_inode);
        fuse_update_ctime(oldent->d_inode);
        if ((flags & 0x2) && newent->d_inode) {
            fuse_invalidate_attr(newent->d_inode);
            fuse_update_ctime(newent->d_inode);
        }
        fuse_invalidate_attr(olddir);
        if (olddir != newdir) fuse_invalidate_attr(newdir);
        if (!(flags & 0x2) && newent->d_inode) {
            fuse_invalidate_attr(newent->d_inode);
            fuse_invalidate_entry_cache(newent);
            fuse_update_ctime(newent->d_inode);
        }
    } else if (err == -EINTR) {
        invalidate_entry(oldent);
        if (newent->d_inode) invalidate_entry(newent);
    }
    return err;
}

int fuse_rename2(inode* olddir, dentry* oldent, inode* newdir, dentry* newent, unsigned flags) {
    fuse_conn* fc = get_fuse_conn(olddir);
    if (flags & ~3u) return -EINVAL;
    if (!flags) return fuse_rename_common(olddir, oldent, newdir, newent, 0, OP_RENAME, sizeof(rename_in));
    if (fc->proto_minor < 23 || fc->lacks_rename2) return -EINVAL;
    int err = fuse_rename_common(olddir, oldent, newdir, newent, flags, OP_RENAME2, sizeof(rename2_in));
    if (err == -ENOSYS) {
        fc->lacks_rename2 = true;
        err = -EINVAL;
    }
    return err;
}

// ---- listings ----

int link_dirplus(file* f, const direntplus_rec* rec, u64 version) {
    const entry_out* o = &rec->entry;
    if (!o->nodeid) return 0;
    const char* nm = rec->dirent.name;
    u32 len = rec->dirent.namelen;
    if ((len == 1 && nm[0] == '.') || (len == 2 && nm[0] == '.' && nm[1] == '.')) return 0;
    if (invalid_nodeid(o->nodeid) || !fuse_valid_type(o->at.mode)) return -EIO;
    dentry* parent = f->f_path.dentry;
    inode* dir = parent->d_inode;
    fuse_conn* fc = get_fuse_conn(dir);
    qstr name = QSTR_INIT(nm, len);
    name.hash = full_name_hash(name.name, len);
    u64 attr_valid = fuse_time_to_jiffies(o->attr_valid, o->attr_valid_nsec);
    dentry* d = d_lookup(parent, &name);
    if (d) {
        inode* i = d->d_inode;
        if (!i) {
            d_drop(d);
        } else if (get_node_id(i) != o->nodeid || ((o->at.mode ^ i->i_mode) & S_IFMT)) {
            d_invalidate(d);
        } else if (is_bad_inode(i)) {
            dput(d);
            return -EIO;
        } else {
            fuse_inode* fi = get_fuse_inode(i);
            spin_lock(&fc->conn_lock);
            fi->lookup_count++;
            spin_unlock(&fc->conn_lock);
            fuse_change_attributes(i, &o->at, attr_valid, version);
            goto found;
        }
        dput(d);
    }
    {
        d = d_alloc(parent, &name);
        if (!d) return -ENOMEM;
        inode* i = fuse_iget(dir->i_sb, o->nodeid, o->generation, &o->at, attr_valid, version);
        if (!i) {
            dput(d);
            return -ENOMEM;
        }
        dentry* alias = d_splice_alias(i, d);
        if (IS_ERR(alias)) {
            dput(d);
            return PTR_ERR(alias);
        }
        if (alias) {
            dput(d);
            d = alias;
        }
    }
found:
    if (fc->has_readdirplus_auto) set_bit(init_readdirplus, &get_fuse_inode(d->d_inode)->state_bits);
    fuse_entry_time(d, o);
    dput(d);
    return 0;
}

int parse_dirfile(const char* buf, u32 n, file* f, readdir_ctx* ctx) {
    while (n >= sizeof(dirent_rec)) {
        auto* de = reinterpret_cast<const dirent_rec*>(buf);
        if (!de->namelen || de->namelen > NAME_MAX_LEN) return -EIO;
        u32 reclen = dirent_size(de->namelen);
        if (reclen > n) break;
        if (memchr(de->name, '/', de->namelen)) return -EIO;
        if (!dir_emit(ctx, de->name, de->namelen, de->ino, de->type)) break;
        buf += reclen;
        n -= reclen;
        ctx->pos = de->off;
    }
    (void)f;
    return 0;
}

int parse_dirplusfile(const char* buf, u32 n, file* f, readdir_ctx* ctx, u64 version) {
    bool over = false;
    while (n >= sizeof(direntplus_rec)) {
        auto* rec = reinterpret_cast<const direntplus_rec*>(buf);
        const dirent_rec* de = &rec->dirent;
        if (!de->namelen || de->namelen > NAME_MAX_LEN) return -EIO;
        u32 reclen = direntplus_size(de->namelen);
        if (reclen > n) break;
        if (memchr(de->name, '/', de->namelen)) return -EIO;
        if (!over) {
            over = !dir_emit(ctx, de->name, de->namelen, de->ino, de->type);
            if (!over) ctx->pos = de->off;
        }
        buf += reclen;
        n -= reclen;
        if (link_dirplus(f, rec, version)) fuse_force_forget(f, rec->entry.nodeid);
    }
    return 0;
}

int fuse_readdir(file* f, readdir_ctx* ctx) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    if (is_bad_inode(i)) return -EIO;
    fuse_request* req = fuse_get_req(fc, 1);
    if (IS_ERR(req)) return PTR_ERR(req);
    page* p = alloc_page(GFP_KERNEL);
    if (!p) {
        fuse_put_request(fc, req);
        return -ENOMEM;
    }
    fuse_inode* fi = get_fuse_inode(i);
    bool plus = fc->has_readdirplus &&
                (!fc->has_readdirplus_auto || test_and_clear_bit(advise_readdirplus, &fi->state_bits) || ctx->pos == 0);
    req->out_last_is_pages = true;
    req->page_count = 1;
    req->page_array[0] = p;
    req->page_slices[0] = {PAGE_SIZE, 0};
    u64 version = 0;
    if (plus) version = fuse_get_attr_version(fc);
    fuse_read_fill(req, f, ctx->pos, PAGE_SIZE, plus ? OP_READDIRPLUS : OP_READDIR);
    fuse_request_send(fc, req);
    int err = req->out_h.error;
    u32 nbytes = req->out_args[0].size;
    fuse_put_request(fc, req);
    if (!err) {
        const char* buf = static_cast<const char*>(page_address(p));
        err = plus ? parse_dirplusfile(buf, nbytes, f, ctx, version) : parse_dirfile(buf, nbytes, f, ctx);
    }
    __free_page(p);
    fuse_invalidate_atime(i);
    return err;
}

int fuse_dir_open(inode* i, file* f) { return fuse_open_common(i, f, true); }
int fuse_dir_release(inode*, file* f) {
    fuse_release_common(f, OP_RELEASEDIR);
    return 0;
}
int fuse_dir_fsync(file* f, loff_t start, loff_t end, int datasync) {
    return fuse_fsync_common(f, start, end, datasync, true);
}
long fuse_dir_ioctl(file* f, unsigned cmd, unsigned long arg) { return fuse_ioctl_common(f, cmd, arg, IOCTL_DIR); }

// ---- symbolic links ----

const char* fuse_follow_link(dentry* d, void** cookie) {
    inode* i = d->d_inode;
    fuse_conn* fc = get_fuse_conn(i);
    char* link = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!link) return static_cast<const char*>(ERR_PTR(-ENOMEM));
    fuse_call_args a = {};
    a.opcode = OP_READLINK;
    a.node_id = get_node_id(i);
    a.out_last_variable = true;
    a.out_count = 1;
    a.out_args[0] = {PAGE_SIZE - 1, link};
    ssize_t n = fuse_simple_request(fc, &a);
    fuse_invalidate_atime(i);
    if (n < 0) {
        kfree(link);
        return static_cast<const char*>(ERR_PTR(n));
    }
    link[n] = 0;
    *cookie = link;
    return link;
}

void fuse_put_link(inode*, void* cookie) { kfree(cookie); }

// ---- extended attributes ----

ssize_t xattr_get(inode* i, const char* name, void* value, size_t size, u32 opcode, bool* lacks) {
    fuse_conn* fc = get_fuse_conn(i);
    if (*lacks) return -EOPNOTSUPP;
    getxattr_in in = {static_cast<u32>(size), 0};
    getxattr_out o = {};
    fuse_call_args a = simple_args(opcode, get_node_id(i), {sizeof(in), &in});
    if (name) {
        a.in_count = 2;
        a.in_args[1] = {static_cast<u32>(strlen(name) + 1), name};
    }
    a.out_count = 1;
    if (size) {
        a.out_last_variable = true;
        a.out_args[0] = {static_cast<u32>(size), value};
    } else {
        a.out_args[0] = {sizeof(o), &o};
    }
    ssize_t ret = fuse_simple_request(fc, &a);
    if (!ret && !size) ret = o.size;
    if (ret == -ENOSYS) {
        *lacks = true;
        ret = -EOPNOTSUPP;
    }
    return ret;
}

ssize_t fuse_getxattr(dentry* d, const char* name, void* value, size_t size) {
    inode* i = d->d_inode;
    fuse_conn* fc = get_fuse_conn(i);
    bool lacks = fc->lacks_getxattr;
    ssize_t r = xattr_get(i, name, value, size, OP_GETXATTR, &lacks);
    if (lacks) fc->lacks_getxattr = true;  // only ever set: a racing reader may have set it
    return r;
}

ssize_t fuse_listxattr(dentry* d, char* list, size_t size) {
    inode* i = d->d_inode;
    fuse_conn* fc = get_fuse_conn(i);
    if (!fuse_allow_current_process(fc)) return -EACCES;
    bool lacks = fc->lacks_listxattr;
    ssize_t r = xattr_get(i, nullptr, list, size, OP_LISTXATTR, &lacks);
    if (lacks) fc->lacks_listxattr = true;  // only ever set: a racing reader may have set it
    return r;
}

// Sends a change of a node's extended attributes. A daemon that lacks the
// opcode (ENOSYS) is remembered in *lacks and the answer is EOPNOTSUPP.
int xattr_change(inode* i, fuse_call_args* a, bool* lacks) {
    int err = fuse_simple_request(get_fuse_conn(i), a);
    if (err == -ENOSYS) {
        *lacks = true;
        err = -EOPNOTSUPP;
    }
    if (!err) {
        fuse_invalidate_attr(i);
        fuse_update_ctime(i);
    }
    return err;
}

int fuse_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* i = d->d_inode;
    fuse_conn* fc = get_fuse_conn(i);
    if (fc->lacks_setxattr) return -EOPNOTSUPP;
    setxattr_in in = {static_cast<u32>(size), static_cast<u32>(flags)};
    fuse_call_args a = simple_args(OP_SETXATTR, get_node_id(i), {sizeof(in), &in});
    a.in_count = 3;
    a.in_args[1] = {static_cast<u32>(strlen(name) + 1), name};
    a.in_args[2] = {static_cast<u32>(size), value};
    bool lacks = false;
    int err = xattr_change(i, &a, &lacks);
    if (lacks) fc->lacks_setxattr = true;
    return err;
}

int fuse_removexattr(dentry* d, const char* name) {
    inode* i = d->d_inode;
    fuse_conn* fc = get_fuse_conn(i);
    if (fc->lacks_removexattr) return -EOPNOTSUPP;
    fuse_call_args a = simple_args(OP_REMOVEXATTR, get_node_id(i), {static_cast<u32>(strlen(name) + 1), name});
    bool lacks = false;
    int err = xattr_change(i, &a, &lacks);
    if (lacks) fc->lacks_removexattr = true;
    return err;
}

const inode_operations fuse_dir_inode_operations = {
    .lookup = fuse_lookup,
    .permission = fuse_permission,
    .create = fuse_create,
    .link = fuse_link,
    .unlink = fuse_unlink,
    .symlink = fuse_symlink,
    .mkdir = fuse_mkdir,
    .rmdir = fuse_rmdir,
    .mknod = fuse_mknod,
    .rename2 = fuse_rename2,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .atomic_open = fuse_atomic_open,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
};

const inode_operations fuse_common_inode_operations = {
    .permission = fuse_permission,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
};

const inode_operations fuse_symlink_inode_operations = {
    .follow_link = fuse_follow_link,
    .readlink = generic_readlink,
    .put_link = fuse_put_link,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
};

const file_operations fuse_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = fuse_readdir,
    .unlocked_ioctl = fuse_dir_ioctl,
    .open = fuse_dir_open,
    .release = fuse_dir_release,
    .fsync = fuse_dir_fsync,
};

}  // namespace

void fuse_init_common(inode* i) { i->i_op = &fuse_common_inode_operations; }
void fuse_init_dir(inode* i) {
    i->i_op = &fuse_dir_inode_operations;
    i->i_fop = &fuse_dir_operations;
}
void fuse_init_symlink(inode* i) { i->i_op = &fuse_symlink_inode_operations; }

int fuse_reverse_inval_entry(super_block* sb, u64 parent_nodeid, u64 child_nodeid, const qstr* name) {
    fuse_conn* fc = get_fuse_conn_super(sb);
    inode* parent = fuse_ilookup(fc, parent_nodeid);
    if (!parent) return -ENOENT;
    int err;
    mutex_lock(&parent->i_mutex);
    dentry* dir = nullptr;
    dentry* entry = nullptr;
    err = -ENOTDIR;
    if (!S_ISDIR(parent->i_mode)) goto unlock;
    err = -ENOENT;
    dir = d_find_alias(parent);
    if (!dir) goto unlock;
    entry = d_lookup(dir, name);
    dput(dir);
    if (!entry) goto unlock;
    fuse_invalidate_attr(parent);
    invalidate_entry(entry);
    err = 0;
    if (child_nodeid && entry->d_inode) {
        inode* ci = entry->d_inode;
        mutex_lock(&ci->i_mutex);
        if (get_node_id(ci) != child_nodeid) {
            err = -ENOENT;
        } else if (d_mountpoint(entry)) {
            err = -EBUSY;
        } else if (S_ISDIR(ci->i_mode)) {
            shrink_dcache_parent(entry);
            if (!simple_empty(entry)) err = -ENOTEMPTY;
            else ci->i_flags |= S_DEAD;
        }
        if (!err) {
            dont_mount(entry);
            clear_nlink(ci);
        }
        mutex_unlock(&ci->i_mutex);
        if (!err) d_delete(entry);
    }
    dput(entry);
unlock:
    mutex_unlock(&parent->i_mutex);
    iput(parent);
    return err;
}

}  // namespace fuse
