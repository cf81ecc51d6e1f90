// Path names: copies from user space, permission checks, the path walk,
// open-time lookup and creation, and the directory-changing calls.
//
// The walk holds a reference on every position it stands on (the walk's
// path and root are its own); a caller that gets an error back has nothing
// left to drop.
#include <asm/uaccess.h>
#include <ulvek/fsnotify.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/filelock.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs_struct.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/pagemap.h>
#include <ulvek/posix_acl.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"
#include "mount.h"

int sysctl_protected_symlinks = 0;
int sysctl_protected_hardlinks = 0;

// ---- names ----

// Path-name buffers (PATH_MAX bytes): modules that build paths take theirs here too.
kmem_cache* names_cachep;
EXPORT_SYMBOL(names_cachep);

namespace {

// The room for a name inside its record; a name of 4076 characters or more
// moves to a buffer of its own.
constexpr long EMBEDDED_NAME_MAX = 4076;
static_assert(offsetof(filename, iname) + EMBEDDED_NAME_MAX <= PATH_MAX);

// A header of its own for a name too long for the inline room; the object
// then holds nothing but the text.
filename* make_separate(filename* whole) {
    auto* head = static_cast<filename*>(kzalloc(sizeof(filename), GFP_KERNEL));
    if (!head) {
        kmem_cache_free(names_cachep, whole);
        return static_cast<filename*>(ERR_PTR(-ENOMEM));
    }
    head->name = reinterpret_cast<char*>(whole);
    head->refcnt = 1;
    head->separate = true;
    return head;
}

void free_name(filename* name) {
    if (name->separate) {
        kmem_cache_free(names_cachep, const_cast<char*>(name->name));
        kfree(name);
    } else {
        kmem_cache_free(names_cachep, name);
    }
}

}  // namespace

void names_cache_init() {
    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

filename* getname_flags(const char* user_name, int flags, int* empty) {
    auto* result = static_cast<filename*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!result) return static_cast<filename*>(ERR_PTR(-ENOMEM));
    result->name = result->iname;
    result->refcnt = 1;
    result->separate = false;
    long len = strncpy_from_user(result->iname, user_name, EMBEDDED_NAME_MAX);
    if (len == EMBEDDED_NAME_MAX) {
        filename* head = make_separate(result);
        if (IS_ERR(head)) return head;
        result = head;
        len = strncpy_from_user(const_cast<char*>(result->name), user_name, PATH_MAX);
    }
    if (len < 0) {
        free_name(result);
        return static_cast<filename*>(ERR_PTR(len));
    }
    if (len == static_cast<long>(PATH_MAX)) {
        free_name(result);
        return static_cast<filename*>(ERR_PTR(-ENAMETOOLONG));
    }
    if (!len) {
        if (empty) *empty = 1;
        if (!(flags & WALK_EMPTY)) {
            free_name(result);
            return static_cast<filename*>(ERR_PTR(-ENOENT));
        }
    }
    result->uptr = user_name;
    return result;
}

filename* getname(const char* user_name) { return getname_flags(user_name, 0, nullptr); }

filename* getname_kernel(const char* name) {
    size_t len = strlen(name) + 1;
    if (len > PATH_MAX) return static_cast<filename*>(ERR_PTR(-ENAMETOOLONG));
    auto* result = static_cast<filename*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!result) return static_cast<filename*>(ERR_PTR(-ENOMEM));
    result->name = result->iname;
    result->separate = false;
    if (len > static_cast<size_t>(EMBEDDED_NAME_MAX)) {
        filename* head = make_separate(result);
        if (IS_ERR(head)) return head;
        result = head;
    }
    memcpy(const_cast<char*>(result->name), name, len);
    result->uptr = nullptr;
    result->refcnt = 1;
    return result;
}

void putname(filename* name) {
    BUG_ON(name->refcnt <= 0);
    if (--name->refcnt > 0) return;
    free_name(name);
}

// ---- permissions ----

namespace {

// The ACL step of the generic check: 0 or -EACCES from the access ACL,
// -EAGAIN when there is none (the group class decides), or an error.
int check_acl(inode* i, int mask) {
    if (mask & PERM_NOT_BLOCK) {
        posix_acl* acl = get_cached_acl_rcu(i, ACL_TYPE_ACCESS);
        if (!acl) return -EAGAIN;
        // Reading it from the file system could sleep.
        if (acl == ACL_NOT_CACHED) return -ECHILD;
        return posix_acl_permission(i, acl, mask & ~PERM_NOT_BLOCK);
    }
    posix_acl* acl = get_acl(i, ACL_TYPE_ACCESS);
    if (IS_ERR(acl)) return static_cast<int>(PTR_ERR(acl));
    if (!acl) return -EAGAIN;
    int error = posix_acl_permission(i, acl, mask);
    posix_acl_release(acl);
    return error;
}

// Owner, ACL, then group or other class: 0, -EACCES, or an error of the ACL.
int acl_permission_check(inode* i, int mask) {
    u32 mode = i->i_mode;
    if (current_fsuid() == i->i_uid) {
        mode >>= 6;
    } else {
        if ((i->i_sb->s_flags & MS_POSIXACL) && (mode & S_IRWXG)) {
            int error = check_acl(i, mask);
            if (error != -EAGAIN) return error;
        }
        if (in_group_p(i->i_gid)) mode >>= 3;
    }
    if ((mask & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0) return 0;
    return -EACCES;
}

}  // namespace

int generic_permission(inode* i, int mask) {
    int ret = acl_permission_check(i, mask);
    if (ret != -EACCES) return ret;
    if (S_ISDIR(i->i_mode)) {
        if (capable_wrt_inode_uidgid(i, CAP_DAC_OVERRIDE)) return 0;
        if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(i, CAP_DAC_READ_SEARCH)) return 0;
        return -EACCES;
    }
    // The superuser may not execute a file no one may execute.
    if (!(mask & PERM_EXEC) || (i->i_mode & S_IXUGO)) {
        if (capable_wrt_inode_uidgid(i, CAP_DAC_OVERRIDE)) return 0;
    }
    if ((mask & (PERM_READ | PERM_WRITE | PERM_EXEC)) == PERM_READ && capable_wrt_inode_uidgid(i, CAP_DAC_READ_SEARCH))
        return 0;
    return -EACCES;
}

int __inode_permission(inode* i, int mask) {
    if ((mask & PERM_WRITE) && IS_IMMUTABLE(i)) return -EACCES;
    if (i->i_op->permission) return i->i_op->permission(i, mask);
    return generic_permission(i, mask);
}

int inode_permission(inode* i, int mask) {
    if ((mask & PERM_WRITE) && IS_RDONLY(i) && (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)))
        return -EROFS;
    return __inode_permission(i, mask);
}

// A file system with POSIX ACLs applies the umask itself, and only where
// the directory has no default ACL.
static u16 mode_after_umask(const dentry* dir, u16 mode) {
    if (dir->d_sb->s_flags & MS_POSIXACL) return mode;
    return mode & ~current_umask();
}

void path_get(const path* p) {
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path* p) {
    dput(p->dentry);
    mntput(p->mnt);
}

// ---- the walk ----
//
// A lookup first walks in RCU mode: it takes no references and no locks and
// checks everything it read against the dentries' sequence counts, the mount
// table's and the fs_struct's. Where that mode cannot go on (a cache miss, a
// link, revalidation, a file system that must sleep) the walk takes
// references on where it stands and carries on in reference mode; where
// what it read changed under it, it gives up with -ECHILD and the lookup is
// run again in reference mode from the start.

namespace {

struct path_walk {
    path p;          // the position; in reference mode the walk owns its references
    qstr last;       // the component at hand
    path root;       // null mount: not taken yet; in reference mode owned too
    inode* in;       // p's inode
    unsigned flags;
    unsigned seq;    // p.dentry's d_seq as read (RCU mode)
    unsigned m_seq;  // mount_lock's sequence at the start (RCU mode)
    int last_type;
    unsigned depth;
    int total_link_count;
    file* base;      // the start descriptor's file, held while an RCU walk borrows its path
};

bool walk_is_rcu(const path_walk* nd) { return nd->flags & WALK_RCU; }

void release_base(path_walk* nd) {
    if (nd->base) fput(nd->base);
    nd->base = nullptr;
}

// Gives up everything the walk holds.
void terminate_walk(path_walk* nd) {
    if (walk_is_rcu(nd)) {
        nd->flags &= ~WALK_RCU;
        rcu_read_unlock();
    } else {
        if (nd->p.dentry) path_put(&nd->p);
        if (nd->root.mnt) path_put(&nd->root);
    }
    nd->p = {};
    nd->root = {};
    release_base(nd);
}

// The task's root, taken when first needed (absolute names, "..", absolute
// links).
void set_root(path_walk* nd) {
    if (nd->root.mnt) return;
    if (!walk_is_rcu(nd)) {
        get_fs_root(current->fs, &nd->root);
        return;
    }
    fs_struct* fs = current->fs;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        nd->root = fs->root;
    } while (read_seqcount_retry(&fs->seq, seq));
}

// References taken while leaving RCU mode; given back, outside the RCU
// section, when leaving fails.
class lazy_refs {
  public:
    // A reference on a mount found lock-free; false when the mount table
    // changed since m_seq.
    bool mnt(vfsmount* m, unsigned m_seq) {
        int r = legitimize_mnt(m, m_seq);
        if (r) mnts_[nmnts_++] = m;
        return r > 0;
    }
    // A reference on d unless it is dying; with seq, d must not have
    // changed since that count was read.
    bool dentry_at(dentry* d, const unsigned* seq) {
        if (!lockref_get_not_dead(&d->d_lockref)) return false;
        dentries_[ndentries_++] = d;
        return !seq || !read_seqcount_retry(&d->d_seq, *seq);
    }
    // The walk's root: the caller's own (referenced again), or the task's
    // root, which must not have changed.
    bool root(path_walk* nd) {
        if (!(nd->flags & WALK_ROOT)) {
            fs_struct* fs = current->fs;
            spin_guard g(&fs->lock);
            if (nd->root.mnt != fs->root.mnt || nd->root.dentry != fs->root.dentry) return false;
        }
        path_get(&nd->root);
        return true;
    }
    void keep() { rcu_read_unlock(); }
    int give_back() {
        rcu_read_unlock();
        for (int k = 0; k < ndentries_; k++) dput(dentries_[k]);
        for (int k = 0; k < nmnts_; k++) mntput(mnts_[k]);
        return -ECHILD;
    }

  private:
    vfsmount* mnts_[1];
    dentry* dentries_[2];
    int nmnts_ = 0, ndentries_ = 0;
};

// Leaves RCU mode standing where the walk is, and holding child (just
// found, its count seq) too when given. 0, or -ECHILD with nothing held.
int unlazy_walk(path_walk* nd, dentry* child, unsigned seq) {
    BUG_ON(!walk_is_rcu(nd));
    nd->flags &= ~WALK_RCU;
    lazy_refs refs;
    bool ok = refs.mnt(nd->p.mnt, nd->m_seq) && refs.dentry_at(nd->p.dentry, child ? nullptr : &nd->seq) &&
              (!child || refs.dentry_at(child, &seq)) && (!nd->root.mnt || refs.root(nd));
    if (!ok) {
        nd->p = {};
        nd->root = {};
        return refs.give_back();
    }
    refs.keep();
    return 0;
}

// Ends the walk's RCU mode with references on where it stands. The root
// is not needed any more.
int legitimize_walk(path_walk* nd) {
    if (!walk_is_rcu(nd)) return 0;
    nd->flags &= ~WALK_RCU;
    nd->root = {};
    lazy_refs refs;
    if (!refs.mnt(nd->p.mnt, nd->m_seq) || !refs.dentry_at(nd->p.dentry, &nd->seq)) {
        nd->p = {};
        return refs.give_back();
    }
    refs.keep();
    return 0;
}

// Holds the result. A result the walk jumped to (a mount root, ".", "..",
// an absolute link) was never looked up by name in its directory, so a
// file system that must vouch for it is asked here.
int complete_walk(path_walk* nd) {
    int err = legitimize_walk(nd);
    if (err || !(nd->flags & WALK_JUMPED)) return err;
    dentry* d = nd->p.dentry;
    if (!(d->d_flags & DCACHE_OP_WEAK_REVALIDATE)) return 0;
    int status = d->d_op->d_weak_revalidate(d, nd->flags);
    if (status > 0) return 0;
    return status ? status : -ESTALE;
}

// Moves the walk onto p; in RCU mode i and seq are what was checked of it.
void path_to_walk(const path* p, path_walk* nd, inode* i, unsigned seq) {
    if (!walk_is_rcu(nd)) path_put(&nd->p);
    nd->p = *p;
    nd->in = i;
    nd->seq = seq;
}

// A regular file whose file system gives it a lookup operation holds
// named parts of itself (a resource fork): the walk may go through it,
// and reading the file is what it takes.
bool walks_into_file(const dentry* d) {
    return d_is_reg(d) && d->d_inode && d->d_inode->i_op && d->d_inode->i_op->lookup;
}

int may_lookup(path_walk* nd) {
    int mask = S_ISREG(nd->in->i_mode) ? PERM_READ : PERM_EXEC;
    if (walk_is_rcu(nd)) {
        int err = inode_permission(nd->in, mask | PERM_NOT_BLOCK);
        if (err != -ECHILD) return err;
        // The file system must sleep to answer.
        if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
    }
    return inode_permission(nd->in, mask);
}

// A trigger met as the last component mounts only when the caller goes
// into it (a directory, an open, a creation); a plain stat or readlink of a
// positive trigger looks at the trigger itself.
bool walk_wants_automount(const path_walk* nd, const dentry* d) {
    if (nd->flags & (WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT)) return true;
    return d_is_negative(d);
}

// Crosses every mount stacked on the path, letting the file system hold
// the walk back first where it manages the crossing, and mount on demand
// where the dentry is a trigger; the path's references move.
int follow_managed(path* p, path_walk* nd) {
    for (;;) {
        u32 managed = read_once(p->dentry->d_flags);
        if (nd && (managed & DCACHE_MANAGE_TRANSIT) && p->dentry->d_op && p->dentry->d_op->d_manage) {
            int err = p->dentry->d_op->d_manage(p->dentry, false);
            if (err == -EISDIR) return 0;  // stay on this directory
            if (err < 0) return err;
            managed = read_once(p->dentry->d_flags);
        }
        if (managed & DCACHE_MOUNTED) {
            vfsmount* m = lookup_mnt(p);
            if (m) {
                dput(p->dentry);
                mntput(p->mnt);
                p->mnt = m;
                p->dentry = dget(m->mnt_root);
                if (nd) nd->flags |= WALK_JUMPED;
                continue;
            }
        }
        if (!(managed & DCACHE_NEED_AUTOMOUNT)) return 0;
        if (!(p->dentry->d_op && p->dentry->d_op->d_automount)) return -EREMOTE;
        if (!nd || !walk_wants_automount(nd, p->dentry)) return 0;
        // Mounting on demand counts with the links against the walk's
        // limit, so triggers that lead to triggers cannot go on for ever.
        if (++nd->total_link_count >= MAX_LINK_COUNT) return -ELOOP;
        vfsmount* m = p->dentry->d_op->d_automount(p);
        if (IS_ERR(m)) {
            // EISDIR: the file system declines to mount and the walk stays
            // on the trigger, which only works where the walk ends there;
            // with components still to come they are out of reach.
            if (PTR_ERR(m) == -EISDIR) return (nd->flags & WALK_PARENT) ? -EREMOTE : 0;
            return PTR_ERR(m);
        }
        if (m) {
            int err = finish_automount(m, p);
            if (err == -EBUSY) continue;  // another task mounted first: cross its mount
            if (err) return err;
            continue;  // the loop moves onto the new mount's root
        }
        // Someone else mounted (or chose not to): cross what is there now,
        // but never ask again for a trigger that is still bare.
        if (!d_mountpoint(p->dentry)) return 0;
    }
}

// The same without references: false when reference mode must finish it
// (automounts, managed transit, or a mount table that changed).
bool follow_mount_rcu(path_walk* nd, path* p, inode** i, unsigned* seq) {
    for (;;) {
        u32 managed = read_once(p->dentry->d_flags);
        if (managed & DCACHE_MANAGE_TRANSIT) return false;
        if (!(managed & DCACHE_MOUNTED)) return !(managed & DCACHE_NEED_AUTOMOUNT);
        mount* m = __lookup_mnt(p->mnt, p->dentry);
        if (!m) return !read_seqretry(&mount_lock, nd->m_seq) && !(managed & DCACHE_NEED_AUTOMOUNT);
        p->mnt = &m->mnt;
        p->dentry = m->mnt.mnt_root;
        nd->flags |= WALK_JUMPED;
        *seq = read_seqcount_begin(&p->dentry->d_seq);
        *i = p->dentry->d_inode;
    }
}

void follow_mount(path* p) { ignore_result(follow_managed(p, nullptr)); }

int follow_dotdot(path_walk* nd) {
    set_root(nd);
    for (;;) {
        if (nd->p.dentry == nd->root.dentry && nd->p.mnt == nd->root.mnt) break;
        if (nd->p.dentry != nd->p.mnt->mnt_root) {
            dentry* parent = dget_parent(nd->p.dentry);
            dput(nd->p.dentry);
            nd->p.dentry = parent;
            break;
        }
        if (!follow_up(&nd->p)) break;
    }
    follow_mount(&nd->p);
    nd->in = nd->p.dentry->d_inode;
    return 0;
}

int follow_dotdot_rcu(path_walk* nd) {
    set_root(nd);
    for (;;) {
        if (nd->p.dentry == nd->root.dentry && nd->p.mnt == nd->root.mnt) break;
        dentry* old = nd->p.dentry;
        if (old != nd->p.mnt->mnt_root) {
            dentry* parent = read_once(old->d_parent);
            unsigned seq = read_seqcount_begin(&parent->d_seq);
            // A rename may have moved the child away from that parent.
            if (read_seqcount_retry(&old->d_seq, nd->seq)) return -ECHILD;
            nd->p.dentry = parent;
            nd->seq = seq;
            break;
        }
        mount* m = real_mount(nd->p.mnt);
        mount* parent = read_once(m->mnt_parent);
        if (parent == m) break;
        nd->p.dentry = read_once(m->mnt_mountpoint);
        nd->p.mnt = &parent->mnt;
        nd->seq = read_seqcount_begin(&nd->p.dentry->d_seq);
    }
    while (d_mountpoint(nd->p.dentry)) {
        mount* m = __lookup_mnt(nd->p.mnt, nd->p.dentry);
        if (!m) break;
        nd->p.mnt = &m->mnt;
        nd->p.dentry = m->mnt.mnt_root;
        nd->seq = read_seqcount_begin(&nd->p.dentry->d_seq);
    }
    nd->in = nd->p.dentry->d_inode;
    // Parents of mounts and what is mounted where are only as good as the
    // mount table they were read from; an unmount met here (a walk left at
    // the top of a detached mount) must not give an answer.
    if (read_seqcount_retry(&nd->p.dentry->d_seq, nd->seq) || read_seqretry(&mount_lock, nd->m_seq)) return -ECHILD;
    return 0;
}

int handle_dots(path_walk* nd, int type) {
    if (type != LASTC_DOTDOT) return 0;
    return walk_is_rcu(nd) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
}

// A lookup that the file system answers: d's inode, or another dentry.
dentry* lookup_real(inode* dir, dentry* d, unsigned flags) {
    if (unlikely(IS_DEADDIR(dir))) {
        dput(d);
        return static_cast<dentry*>(ERR_PTR(-ENOENT));
    }
    dentry* old = dir->i_op->lookup(dir, d, flags);
    if (unlikely(old)) {
        dput(d);
        d = old;
    }
    return d;
}

// The child under the directory lock as the cache has it (revalidated),
// or a fresh dentry that still needs the file system's lookup.
dentry* lookup_dcache(const qstr* name, dentry* base, unsigned flags, bool* need_lookup) {
    *need_lookup = false;
    dentry* d = d_lookup(base, name);
    if (d && (d->d_flags & DCACHE_OP_REVALIDATE)) {
        int err = d->d_op->d_revalidate(d, flags);
        if (err <= 0) {
            if (err < 0) {
                dput(d);
                return static_cast<dentry*>(ERR_PTR(err));
            }
            d_invalidate(d);
            dput(d);
            d = nullptr;
        }
    }
    if (d) return d;
    d = d_alloc(base, name);
    if (!d) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    *need_lookup = true;
    return d;
}

// The child under the directory lock: cached, revalidated, or asked of the
// file system.
dentry* lookup_hash(const qstr* name, dentry* base, unsigned flags) {
    inode* dir = base->d_inode;
    if (!dir->i_op->lookup) return static_cast<dentry*>(ERR_PTR(-ENOTDIR));
    bool need_lookup;
    dentry* d = lookup_dcache(name, base, flags, &need_lookup);
    if (IS_ERR(d) || !need_lookup) return d;
    return lookup_real(dir, d, flags);
}

// Returns 0 with *p found in the cache (its inode in *i, in RCU mode its
// count in *seq and no references held), 1 when the slow road is needed
// (the walk is then in reference mode), or an error. In RCU mode a
// negative entry gives -ENOENT here.
int lookup_fast(path_walk* nd, path* p, inode** i, unsigned* seq) {
    dentry* parent = nd->p.dentry;
    dentry* d;
    if (walk_is_rcu(nd)) {
        unsigned dseq;
        d = __d_lookup_rcu(parent, &nd->last, &dseq);
        if (!d) {
            if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
            return 1;
        }
        inode* di = d->d_inode;
        bool negative = d_is_negative(d);
        if (read_seqcount_retry(&d->d_seq, dseq)) return -ECHILD;
        // The parent may have been renamed or removed meanwhile.
        if (read_seqcount_retry(&parent->d_seq, nd->seq)) return -ECHILD;
        if (!(d->d_flags & DCACHE_OP_REVALIDATE)) {
            if (negative) return -ENOENT;
            p->mnt = nd->p.mnt;
            p->dentry = d;
            *i = di;
            *seq = dseq;
            if (follow_mount_rcu(nd, p, i, seq)) return 0;
        }
        // Revalidation and automounts run in reference mode.
        if (unlazy_walk(nd, d, dseq)) return -ECHILD;
    } else {
        d = __d_lookup(parent, &nd->last);
        if (!d) return 1;
    }
    if (d->d_flags & DCACHE_OP_REVALIDATE) {
        int status = d->d_op->d_revalidate(d, nd->flags);
        if (status <= 0) {
            if (status < 0) {
                dput(d);
                return status;
            }
            d_invalidate(d);
            dput(d);
            return 1;
        }
    }
    p->mnt = mntget(nd->p.mnt);
    p->dentry = d;
    int err = follow_managed(p, nd);
    if (err) {
        path_put(p);
        return err;
    }
    *i = p->dentry->d_inode;
    return 0;
}

int lookup_slow(path_walk* nd, path* p) {
    dentry* parent = nd->p.dentry;
    mutex_lock(&parent->d_inode->i_mutex);
    dentry* d = lookup_hash(&nd->last, parent, nd->flags);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (IS_ERR(d)) return PTR_ERR(d);
    p->mnt = mntget(nd->p.mnt);
    p->dentry = d;
    int err = follow_managed(p, nd);
    if (err) path_put(p);
    return err;
}

bool should_follow_link(const dentry* d, unsigned follow) { return d_is_symlink(d) && follow; }

// Resolves nd->last. Returns 0 having moved the walk onto it, 1 with a
// symbolic link to follow left in *p (links are followed in reference
// mode, so *p is referenced), or an error.
int walk_component(path_walk* nd, path* p, unsigned follow) {
    if (nd->last_type != LASTC_NORMAL) return handle_dots(nd, nd->last_type);
    inode* i;
    unsigned seq = 0;
    int err = lookup_fast(nd, p, &i, &seq);
    if (err > 0) {
        err = lookup_slow(nd, p);
        if (!err) i = p->dentry->d_inode;
    }
    if (err < 0) return err;
    if (!walk_is_rcu(nd) && d_is_negative(p->dentry)) {
        path_put(p);
        return -ENOENT;
    }
    if (should_follow_link(p->dentry, follow)) {
        if (walk_is_rcu(nd)) {
            // Nothing is mounted on a link, so it lies in the walk's mount.
            if (p->mnt != nd->p.mnt || unlazy_walk(nd, p->dentry, seq)) return -ECHILD;
            p->mnt = mntget(p->mnt);
        }
        return 1;
    }
    path_to_walk(p, nd, i, seq);
    return 0;
}

int link_path_walk(const char* name, path_walk* nd);

void put_link(path* link, void* cookie) {
    inode* i = link->dentry->d_inode;
    if (i->i_op->put_link) i->i_op->put_link(i, cookie);
    path_put(link);
}

// Walks the body of the link at *link; the last component of the body is
// left for the caller. On error the link is released. Reference mode only.
int follow_link(path* link, path_walk* nd, void** cookie) {
    *cookie = nullptr;
    if (++nd->total_link_count > MAX_LINK_COUNT) {
        path_put(link);
        return -ELOOP;
    }
    cond_resched();
    touch_atime(link);
    nd->last_type = LASTC_BIND;
    dentry* d = link->dentry;
    const char* body = d->d_inode->i_op->follow_link(d, cookie);
    if (IS_ERR(body)) {
        *cookie = nullptr;
        path_put(link);
        return PTR_ERR(body);
    }
    int error = 0;
    if (body) {
        if (*body == '/') {
            set_root(nd);
            path_put(&nd->p);
            nd->p = nd->root;
            path_get(&nd->root);
            nd->flags |= WALK_JUMPED;
        }
        nd->in = nd->p.dentry->d_inode;
        error = link_path_walk(body, nd);
    }
    if (error) put_link(link, *cookie);
    return error;
}

// Whether a link that is the walk's last component may be followed while
// fs.protected_symlinks is on: a link in a sticky world-writable directory
// is followed only by its owner or when the directory's owner owns it too.
// Refused, the link is let go.
int may_follow_link(path* link, const path_walk* nd) {
    if (!sysctl_protected_symlinks) return 0;
    const inode* i = link->dentry->d_inode;
    const inode* dir = nd->p.dentry->d_inode;
    if (current_fsuid() == i->i_uid) return 0;
    if ((dir->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
    if (dir->i_uid == i->i_uid) return 0;
    path_put(link);
    return -EACCES;
}

// Whether fs.protected_hardlinks lets the caller link to `src`: its owner
// may, and anyone may link a plain regular file (not set-user-ID, not
// set-group-ID with group execute) they can read and write, or hold
// CAP_FOWNER.
int may_linkat(const path* src) {
    if (!sysctl_protected_hardlinks) return 0;
    inode* i = src->dentry->d_inode;
    if (current_fsuid() == i->i_uid) return 0;
    const bool safe = S_ISREG(i->i_mode) && !(i->i_mode & S_ISUID) &&
                      (i->i_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
                      !inode_permission(i, PERM_READ | PERM_WRITE);
    if (safe || capable(CAP_FOWNER)) return 0;
    return -EPERM;
}

// A link met before the last component.
int nested_symlink(path* p, path_walk* nd) {
    if (nd->depth >= MAX_NESTED_LINKS) {
        path_put(p);
        return -ELOOP;
    }
    nd->depth++;
    int res;
    do {
        path link = *p;
        void* cookie;
        res = follow_link(&link, nd, &cookie);
        if (res) break;
        res = walk_component(nd, p, WALK_FOLLOW);
        put_link(&link, cookie);
    } while (res > 0);
    nd->depth--;
    return res;
}

// Walks every component but the last, which is left in nd->last.
int link_path_walk(const char* name, path_walk* nd) {
    while (*name == '/') name++;
    if (!*name) return 0;
    for (;;) {
        int err = may_lookup(nd);
        if (err) return err;
        qstr this_name;
        this_name.name = reinterpret_cast<const unsigned char*>(name);
        unsigned len = 0;
        while (name[len] && name[len] != '/') len++;
        this_name.len = len;
        this_name.hash = full_name_hash(this_name.name, len);
        int type = LASTC_NORMAL;
        if (name[0] == '.') {
            if (len == 1) type = LASTC_DOT;
            else if (len == 2 && name[1] == '.') {
                type = LASTC_DOTDOT;
                nd->flags |= WALK_JUMPED;
            }
        }
        if (type == LASTC_NORMAL) {
            nd->flags &= ~WALK_JUMPED;
            dentry* parent = nd->p.dentry;
            if (parent->d_flags & DCACHE_OP_HASH) {
                err = parent->d_op->d_hash(parent, &this_name);
                if (err < 0) return err;
            }
        }
        nd->last = this_name;
        nd->last_type = type;
        if (!name[len]) return 0;
        // Trailing slashes end the walk here too.
        unsigned next = len;
        while (name[next] == '/') next++;
        if (!name[next]) return 0;
        name += next;
        path p;
        err = walk_component(nd, &p, WALK_FOLLOW);
        if (err < 0) return err;
        if (err) {
            err = nested_symlink(&p, nd);
            if (err) return err;
        }
        if (!d_can_lookup(nd->p.dentry) && !walks_into_file(nd->p.dentry)) return -ENOTDIR;
    }
}

// Sets the walk up at its start (the root, the working directory or a
// descriptor's directory) and walks all but the last component. With
// WALK_RCU in flags the walk starts in RCU mode.
int path_init(int dfd, const char* name, unsigned flags, path_walk* nd, const path* given_root) {
    nd->last_type = LASTC_ROOT;
    nd->flags = flags | WALK_JUMPED | WALK_PARENT;
    nd->depth = 0;
    nd->total_link_count = 0;
    nd->p = {};
    nd->root = {};
    nd->base = nullptr;
    nd->seq = 0;
    if ((flags & WALK_ROOT) && *name) {
        if (!d_can_lookup(given_root->dentry)) return -ENOTDIR;
        int err = __inode_permission(given_root->dentry->d_inode, PERM_EXEC);
        if (err) return err;
    }
    bool rcu = flags & WALK_RCU;
    if (rcu) {
        rcu_read_lock();
        nd->m_seq = read_seqbegin(&mount_lock);
    }
    if (flags & WALK_ROOT) {
        nd->root = *given_root;
        nd->p = nd->root;
        if (!rcu) {
            path_get(&nd->root);
            path_get(&nd->p);
        }
    } else if (*name == '/') {
        set_root(nd);
        nd->p = nd->root;
        if (!rcu) path_get(&nd->p);
    } else if (dfd == AT_FDCWD) {
        if (rcu) {
            fs_struct* fs = current->fs;
            unsigned seq;
            do {
                seq = read_seqcount_begin(&fs->seq);
                nd->p = fs->pwd;
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(current->fs, &nd->p);
        }
    } else {
        fd f = fdget_raw(dfd);
        if (!f.f) return -EBADF;
        if (*name && !d_can_lookup(f.f->f_path.dentry)) {
            fdput(f);
            return -ENOTDIR;
        }
        nd->p = f.f->f_path;
        if (rcu) {
            // The file keeps the path; a shared table's file is held
            // until the walk ends.
            if (f.flags & FDPUT_FPUT) nd->base = f.f;
        } else {
            path_get(&nd->p);
            fdput(f);
        }
    }
    if (rcu) {
        nd->seq = read_seqcount_begin(&nd->p.dentry->d_seq);
        nd->in = nd->p.dentry->d_inode;
        if (read_seqcount_retry(&nd->p.dentry->d_seq, nd->seq)) return -ECHILD;
    } else {
        nd->in = nd->p.dentry->d_inode;
    }
    return link_path_walk(name, nd);
}

int lookup_last(path_walk* nd, path* p) {
    if (nd->last_type == LASTC_NORMAL && nd->last.name[nd->last.len]) nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
    nd->flags &= ~WALK_PARENT;
    return walk_component(nd, p, nd->flags & WALK_FOLLOW);
}

// The task's walk in progress while it lives, for nd_jump_link.
class walk_scope {
  public:
    explicit walk_scope(path_walk* nd) : saved_(current->fs_walk) { current->fs_walk = nd; }
    ~walk_scope() { current->fs_walk = saved_; }

  private:
    void* saved_;
};

int path_lookupat(int dfd, const char* name, unsigned flags, path_walk* nd, const path* root) {
    walk_scope scope(nd);
    int err = path_init(dfd, name, flags, nd, root);
    if (!err && !(flags & WALK_PARENT)) {
        path p;
        err = lookup_last(nd, &p);
        while (err > 0) {
            path link = p;
            void* cookie;
            nd->flags |= WALK_PARENT;
            err = may_follow_link(&link, nd);
            if (!err) err = follow_link(&link, nd, &cookie);
            if (err) break;
            err = lookup_last(nd, &p);
            put_link(&link, cookie);
        }
    }
    if (!err) err = complete_walk(nd);
    if (!err && (nd->flags & WALK_DIRECTORY) && !d_can_lookup(nd->p.dentry)) err = -ENOTDIR;
    if (err) terminate_walk(nd);
    else release_base(nd);
    return err;
}

// Looks a name up: in RCU mode, then in reference mode when that could not
// finish, then once more revalidating everything after a stale handle. On
// success the walk's position (and any root it holds) are the caller's.
int filename_lookup(int dfd, const char* name, unsigned flags, path_walk* nd, const path* root = nullptr) {
    int err = path_lookupat(dfd, name, flags | WALK_RCU, nd, root);
    if (err == -ECHILD) err = path_lookupat(dfd, name, flags, nd, root);
    if (err == -ESTALE) err = path_lookupat(dfd, name, flags | WALK_REVAL, nd, root);
    return err;
}

// The last component of a mount-point lookup, in reference mode: the
// dentry as the cache has it, not revalidated (a file system that cannot
// vouch for a mounted-on directory must not keep it from being
// unmounted), then every mount on it crossed, without automounts or the
// file system's say. 0 with *p referenced, 1 with a link to follow in *p,
// or an error.
int mountpoint_last(path_walk* nd, path* p) {
    if (walk_is_rcu(nd) && unlazy_walk(nd, nullptr, 0)) return -ECHILD;
    nd->flags &= ~WALK_PARENT;
    dentry* dir = nd->p.dentry;
    dentry* d;
    if (nd->last_type != LASTC_NORMAL) {
        int err = handle_dots(nd, nd->last_type);
        if (err) return err;
        d = dget(nd->p.dentry);
    } else {
        if (nd->last.name[nd->last.len]) nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
        mutex_lock(&dir->d_inode->i_mutex);
        d = d_lookup(dir, &nd->last);
        if (!d) {
            d = d_alloc(dir, &nd->last);
            d = d ? lookup_real(dir->d_inode, d, nd->flags) : static_cast<dentry*>(ERR_PTR(-ENOMEM));
        }
        mutex_unlock(&dir->d_inode->i_mutex);
        if (IS_ERR(d)) return PTR_ERR(d);
    }
    if (d_is_negative(d)) {
        dput(d);
        return -ENOENT;
    }
    p->mnt = mntget(nd->p.mnt);
    p->dentry = d;
    if (should_follow_link(d, nd->flags & WALK_FOLLOW)) return 1;
    follow_mount(p);
    return 0;
}

int path_mountpoint(int dfd, const char* name, path* result, unsigned flags) {
    path_walk nd;
    walk_scope scope(&nd);
    path p;
    int err = path_init(dfd, name, flags, &nd, nullptr);
    if (!err) err = mountpoint_last(&nd, &p);
    while (err > 0) {
        path link = p;
        void* cookie;
        nd.flags |= WALK_PARENT;
        err = may_follow_link(&link, &nd);
        if (!err) err = follow_link(&link, &nd, &cookie);
        if (err) break;
        err = mountpoint_last(&nd, &p);
        put_link(&link, cookie);
    }
    terminate_walk(&nd);
    if (!err) *result = p;
    return err;
}

int filename_mountpoint(int dfd, filename* name, path* result, unsigned flags) {
    if (IS_ERR(name)) return PTR_ERR(name);
    int err = path_mountpoint(dfd, name->name, result, flags | WALK_RCU);
    if (err == -ECHILD) err = path_mountpoint(dfd, name->name, result, flags);
    if (err == -ESTALE) err = path_mountpoint(dfd, name->name, result, flags | WALK_REVAL);
    putname(name);
    return err;
}

void drop_root(path_walk* nd) {
    if (nd->root.mnt) path_put(&nd->root);
    nd->root = {};
}

}  // namespace

// A link's follow operation moves the walk straight to p (taking over its
// references) and gives no body: for objects no name reaches.
void nd_jump_link(path* p) {
    auto* nd = static_cast<path_walk*>(current->fs_walk);
    path_put(&nd->p);
    nd->p = *p;
    nd->in = p->dentry->d_inode;
    nd->flags |= WALK_JUMPED;
}

int kern_path(const char* name, unsigned flags, path* result) {
    path_walk nd;
    int err = filename_lookup(AT_FDCWD, name, flags, &nd);
    if (!err) {
        drop_root(&nd);
        *result = nd.p;
    }
    return err;
}

int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path* result) {
    BUG_ON(flags & WALK_PARENT);
    path root = {mnt, d};
    path_walk nd;
    int err = filename_lookup(AT_FDCWD, name, flags | WALK_ROOT, &nd, &root);
    if (!err) {
        drop_root(&nd);
        *result = nd.p;
    }
    return err;
}

int user_path_at_empty(int dfd, const char* name, unsigned flags, path* result, int* empty) {
    filename* tmp = getname_flags(name, flags, empty);
    if (IS_ERR(tmp)) return PTR_ERR(tmp);
    BUG_ON(flags & WALK_PARENT);
    path_walk nd;
    int err = filename_lookup(dfd, tmp->name, flags, &nd);
    putname(tmp);
    if (!err) {
        drop_root(&nd);
        *result = nd.p;
    }
    return err;
}

int user_path_at(int dfd, const char* name, unsigned flags, path* result) {
    return user_path_at_empty(dfd, name, flags, result, nullptr);
}

// Lookups of a mount point for unmounting: the last component is taken
// as it stands and crossed to the mount on top of it.
int user_path_mountpoint_at(int dfd, const char* name, unsigned flags, path* result) {
    return filename_mountpoint(dfd, getname(name), result, flags);
}

int kern_path_mountpoint(int dfd, const char* name, path* result, unsigned flags) {
    return filename_mountpoint(dfd, getname_kernel(name), result, flags);
}

dentry* lookup_one_len(const char* name, dentry* base, int len) {
    // The caller holds the directory's lock: the lookup below relies on it.
    WARN_ON_ONCE_AT(!mutex_is_locked(&base->d_inode->i_mutex), "fs/namei", 2151);
    qstr this_name = {reinterpret_cast<const unsigned char*>(name), 0, static_cast<u32>(len)};
    if (!len) return static_cast<dentry*>(ERR_PTR(-EACCES));
    if (name[0] == '.' && (len < 2 || (len == 2 && name[1] == '.'))) return static_cast<dentry*>(ERR_PTR(-EACCES));
    for (int k = 0; k < len; k++)
        if (name[k] == '/' || !name[k]) return static_cast<dentry*>(ERR_PTR(-EACCES));
    this_name.hash = full_name_hash(this_name.name, len);
    if (base->d_flags & DCACHE_OP_HASH) {
        int err = base->d_op->d_hash(base, &this_name);
        if (err < 0) return static_cast<dentry*>(ERR_PTR(err));
    }
    int err = inode_permission(base->d_inode, PERM_EXEC);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    return lookup_hash(&this_name, base, 0);
}

// ---- creation and removal ----

namespace {

int may_create(inode* dir, dentry* child) {
    if (child->d_inode) return -EEXIST;
    if (IS_DEADDIR(dir)) return -ENOENT;
    return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

// Inside a sticky directory only the owner of a file, or of the directory,
// may remove or rename it: true when the caller may not.
bool __check_sticky(inode* dir, inode* i) {
    u32 fsuid = current_fsuid();
    if (i->i_uid == fsuid || dir->i_uid == fsuid) return false;
    return !capable_wrt_inode_uidgid(i, CAP_FOWNER);
}

bool check_sticky(inode* dir, inode* i) { return (dir->i_mode & S_ISVTX) && __check_sticky(dir, i); }

int may_delete(inode* dir, dentry* victim, bool isdir) {
    if (d_is_negative(victim)) return -ENOENT;
    inode* i = victim->d_inode;
    BUG_ON(victim->d_parent->d_inode != dir);
    int error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
    if (error) return error;
    if (IS_APPEND(dir)) return -EPERM;
    if (check_sticky(dir, i) || IS_APPEND(i) || IS_IMMUTABLE(i) || IS_SWAPFILE(i)) return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim)) return -ENOTDIR;
        if (IS_ROOT(victim)) return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir)) return -ENOENT;
    // A name a network file system moved aside while the file stays open.
    if (victim->d_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
    return 0;
}

// The parent of a name, with the last component in nd->last.
int filename_parentat(int dfd, filename* name, unsigned flags, path_walk* nd) {
    return filename_lookup(dfd, name->name, flags | WALK_PARENT, nd);
}

dentry* filename_create(int dfd, filename* name, path* result, unsigned lookup_flags) {
    bool is_dir = lookup_flags & WALK_DIRECTORY;
    path_walk nd;
    int err = filename_parentat(dfd, name, lookup_flags & WALK_REVAL, &nd);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    if (nd.last_type != LASTC_NORMAL) {
        terminate_walk(&nd);
        return static_cast<dentry*>(ERR_PTR(-EEXIST));
    }
    nd.flags &= ~WALK_PARENT;
    nd.flags |= WALK_CREATE | WALK_EXCL;
    int err2 = mnt_want_write(nd.p.mnt);
    mutex_lock(&nd.p.dentry->d_inode->i_mutex);
    dentry* d = lookup_hash(&nd.last, nd.p.dentry, nd.flags);
    if (IS_ERR(d)) goto unlock;
    err = -EEXIST;
    if (d_is_positive(d)) goto fail;
    // A name with a trailing slash names a directory.
    if (unlikely(!is_dir && nd.last.name[nd.last.len])) {
        err = -ENOENT;
        goto fail;
    }
    if (unlikely(err2)) {
        err = err2;
        goto fail;
    }
    drop_root(&nd);
    *result = nd.p;
    return d;
fail:
    dput(d);
    d = static_cast<dentry*>(ERR_PTR(err));
unlock:
    mutex_unlock(&nd.p.dentry->d_inode->i_mutex);
    if (!err2) mnt_drop_write(nd.p.mnt);
    terminate_walk(&nd);
    return d;
}

}  // namespace

dentry* kern_path_create(int dfd, const char* name, path* result, unsigned lookup_flags) {
    filename* n = getname_kernel(name);
    if (IS_ERR(n)) return static_cast<dentry*>(static_cast<void*>(n));
    dentry* d = filename_create(dfd, n, result, lookup_flags);
    putname(n);
    return d;
}

void done_path_create(path* p, dentry* d) {
    dput(d);
    mutex_unlock(&p->dentry->d_inode->i_mutex);
    mnt_drop_write(p->mnt);
    path_put(p);
}

dentry* user_path_create(int dfd, const char* name, path* result, unsigned lookup_flags) {
    filename* tmp = getname(name);
    if (IS_ERR(tmp)) return static_cast<dentry*>(static_cast<void*>(tmp));
    dentry* d = filename_create(dfd, tmp, result, lookup_flags);
    putname(tmp);
    return d;
}

// Whether i has as many links as its super block allows.
static bool link_limit_reached(const inode* i) {
    u32 max = i->i_sb->s_max_links;
    return max && i->i_nlink >= max;
}

int vfs_create(inode* dir, dentry* d, u16 mode, bool want_excl) {
    int error = may_create(dir, d);
    if (error) return error;
    if (!dir->i_op->create) return -EACCES;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    error = dir->i_op->create(dir, d, mode, want_excl);
    if (!error) fsnotify_create(dir, d);
    return error;
}

int vfs_mknod(inode* dir, dentry* d, u16 mode, dev_t dev) {
    int error = may_create(dir, d);
    if (error) return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD)) return -EPERM;
    if (!dir->i_op->mknod) return -EPERM;
    error = dir->i_op->mknod(dir, d, mode, dev);
    if (!error) fsnotify_create(dir, d);
    return error;
}

int vfs_mkdir(inode* dir, dentry* d, u16 mode) {
    int error = may_create(dir, d);
    if (error) return error;
    if (!dir->i_op->mkdir) return -EPERM;
    mode &= (S_IRWXUGO | S_ISVTX);
    if (link_limit_reached(dir)) return -EMLINK;
    error = dir->i_op->mkdir(dir, d, mode);
    if (!error) fsnotify_mkdir(dir, d);
    return error;
}

int vfs_symlink(inode* dir, dentry* d, const char* oldname) {
    int error = may_create(dir, d);
    if (error) return error;
    if (!dir->i_op->symlink) return -EPERM;
    error = dir->i_op->symlink(dir, d, oldname);
    if (!error) fsnotify_create(dir, d);
    return error;
}

int vfs_link(dentry* old, inode* dir, dentry* new_dentry, inode**) {
    inode* i = old->d_inode;
    if (!i) return -ENOENT;
    int error = may_create(dir, new_dentry);
    if (error) return error;
    if (dir->i_sb != i->i_sb) return -EXDEV;
    if (IS_APPEND(i) || IS_IMMUTABLE(i)) return -EPERM;
    if (!dir->i_op->link) return -EPERM;
    if (S_ISDIR(i->i_mode)) return -EPERM;
    mutex_lock(&i->i_mutex);
    if (i->i_nlink == 0 && !(i->i_state & I_LINKABLE)) error = -ENOENT;
    else if (link_limit_reached(i)) error = -EMLINK;
    else error = dir->i_op->link(old, dir, new_dentry);
    if (!error && (i->i_state & I_LINKABLE)) {
        spin_lock(&i->i_lock);
        i->i_state &= ~I_LINKABLE;
        spin_unlock(&i->i_lock);
    }
    mutex_unlock(&i->i_mutex);
    if (!error) fsnotify_link(dir, i, new_dentry);
    return error;
}

int vfs_rmdir(inode* dir, dentry* d) {
    int error = may_delete(dir, d, true);
    if (error) return error;
    // A directory named as its own child (a broken file system) would be
    // locked twice below.
    if (d->d_inode == dir) return -ELOOP;
    if (!dir->i_op->rmdir) return -EPERM;
    dget(d);
    mutex_lock(&d->d_inode->i_mutex);
    if (__is_local_mountpoint(d)) {
        error = -EBUSY;
    } else {
        shrink_dcache_parent(d);
        error = dir->i_op->rmdir(dir, d);
        if (!error) {
            d->d_inode->i_flags |= S_DEAD;
            dont_mount(d);
            if (d_mountpoint(d)) __detach_mounts(d);
        }
    }
    mutex_unlock(&d->d_inode->i_mutex);
    if (!error) {
        fsnotify_nameremove(d, true);
        fsnotify_inoderemove(d->d_inode);
        d_delete(d);
    }
    dput(d);
    return error;
}

int vfs_unlink(inode* dir, dentry* d, inode**) {
    inode* target = d->d_inode;
    int error = may_delete(dir, d, false);
    if (error) return error;
    if (!dir->i_op->unlink) return -EPERM;
    mutex_lock(&target->i_mutex);
    if (__is_local_mountpoint(d)) {
        error = -EBUSY;
    } else {
        error = dir->i_op->unlink(dir, d);
        if (!error) {
            dont_mount(d);
            if (d_mountpoint(d)) __detach_mounts(d);
        }
    }
    mutex_unlock(&target->i_mutex);
    // A name moved aside rather than removed still exists (its file
    // system reported the name the caller gave): it stays in the cache,
    // so that it is found busy rather than removed behind the open file.
    if (!error && !(d->d_flags & DCACHE_NFSFS_RENAMED)) {
        fsnotify_link_count(target);
        fsnotify_nameremove(d, false);
        if (target->i_nlink == 0) fsnotify_inoderemove(target);
        d_delete(d);
    }
    return error;
}

// Two names of one directory (which only a broken file system hands out)
// are that directory once: its lock is not taken twice.
static bool same_dir(dentry* p1, dentry* p2) { return p1 == p2 || p1->d_inode == p2->d_inode; }

dentry* lock_rename(dentry* p1, dentry* p2) {
    if (same_dir(p1, p2)) {
        mutex_lock(&p1->d_inode->i_mutex);
        return nullptr;
    }
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    dentry* p = d_ancestor(p2, p1);
    if (p) {
        mutex_lock(&p2->d_inode->i_mutex);
        mutex_lock(&p1->d_inode->i_mutex);
        return p;
    }
    p = d_ancestor(p1, p2);
    mutex_lock(&p1->d_inode->i_mutex);
    mutex_lock(&p2->d_inode->i_mutex);
    return p;
}

void unlock_rename(dentry* p1, dentry* p2) {
    mutex_unlock(&p1->d_inode->i_mutex);
    if (!same_dir(p1, p2)) {
        mutex_unlock(&p2->d_inode->i_mutex);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}

// Locks up to two inodes that are not directories (directories and nulls are
// skipped), the lower address first so that two such lockers cannot deadlock.
void lock_two_nondirectories(inode* a, inode* b) {
    if (a && S_ISDIR(a->i_mode)) a = nullptr;
    if (b && (S_ISDIR(b->i_mode) || b == a)) b = nullptr;
    if (a && b && b < a) {
        inode* t = a;
        a = b;
        b = t;
    }
    if (a) mutex_lock(&a->i_mutex);
    if (b) mutex_lock(&b->i_mutex);
}

void unlock_two_nondirectories(inode* a, inode* b) {
    if (a && !S_ISDIR(a->i_mode)) mutex_unlock(&a->i_mutex);
    if (b && b != a && !S_ISDIR(b->i_mode)) mutex_unlock(&b->i_mutex);
}

int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, inode**, unsigned int flags) {
    inode* source = old_dentry->d_inode;
    inode* target = new_dentry->d_inode;
    if (source == target) return 0;
    bool is_dir = d_is_dir(old_dentry);
    bool new_is_dir = false;
    int error = may_delete(old_dir, old_dentry, is_dir);
    if (error) return error;
    if (!target) {
        error = may_create(new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        error = may_delete(new_dir, new_dentry, (flags & RENAME_EXCHANGE) ? new_is_dir : is_dir);
    }
    if (error) return error;
    if (!old_dir->i_op->rename2) return -EPERM;
    // Moving a directory elsewhere rewrites its "..".
    if (new_dir != old_dir) {
        if (is_dir) {
            error = inode_permission(source, PERM_WRITE);
            if (error) return error;
        }
        if ((flags & RENAME_EXCHANGE) && new_is_dir) {
            error = inode_permission(target, PERM_WRITE);
            if (error) return error;
        }
    }
    dget(new_dentry);
    // A moved non-directory (or an exchange) locks both inodes as
    // non-directories; a moved directory locks the directory it replaces,
    // so that nothing is created in it while it goes (creation holds it).
    bool two_nondirs = !is_dir || (flags & RENAME_EXCHANGE);
    if (two_nondirs)
        lock_two_nondirectories(source, target);
    else if (target)
        mutex_lock(&target->i_mutex);
    error = -EBUSY;
    if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry)) goto out;
    // A directory that changes parent takes a link of its new one.
    error = -EMLINK;
    if (new_dir != old_dir) {
        if (is_dir && !new_is_dir && link_limit_reached(new_dir)) goto out;
        if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && link_limit_reached(old_dir)) goto out;
    }
    if (is_dir && !(flags & RENAME_EXCHANGE) && target) shrink_dcache_parent(new_dentry);
    {
        // The old name, for the event, before the move renames the dentry.
        char old_name_buf[NAME_MAX + 1];
        u32 old_len = old_dentry->d_name.len <= NAME_MAX ? old_dentry->d_name.len : NAME_MAX;
        memcpy(old_name_buf, old_dentry->d_name.name, old_len);
        old_name_buf[old_len] = 0;
        const unsigned char* old_name = reinterpret_cast<const unsigned char*>(old_name_buf);
        error = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
        if (error) goto out;
        if (!(flags & RENAME_EXCHANGE) && target) {
            if (is_dir) target->i_flags |= S_DEAD;
            dont_mount(new_dentry);
            if (d_mountpoint(new_dentry)) __detach_mounts(new_dentry);
        }
        if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
            if (flags & RENAME_EXCHANGE) d_exchange(old_dentry, new_dentry);
            else d_move(old_dentry, new_dentry);
        }
        fsnotify_move(old_dir, new_dir, old_name, is_dir, (flags & RENAME_EXCHANGE) ? nullptr : target, old_dentry);
        // An exchange moved the other name too: old_dentry now carries it.
        if (flags & RENAME_EXCHANGE)
            fsnotify_move(new_dir, old_dir, old_dentry->d_name.name, new_is_dir, nullptr, new_dentry);
    }
out:
    if (two_nondirs)
        unlock_two_nondirectories(source, target);
    else if (target)
        mutex_unlock(&target->i_mutex);
    dput(new_dentry);
    return error;
}

// ---- system calls that change directories ----

namespace {

int may_mknod(u16 mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0:
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

}  // namespace

long do_mknodat(int dfd, const char* filename, u16 mode, unsigned dev) {
    int error = may_mknod(mode);
    if (error) return error;
    return retry_estale(0, [&](unsigned lookup_flags) -> long {
        path p;
        dentry* d = user_path_create(dfd, filename, &p, lookup_flags);
        if (IS_ERR(d)) return PTR_ERR(d);
        u16 m = mode_after_umask(p.dentry, mode);
        inode* dir = p.dentry->d_inode;
        int err = 0;
        switch (m & S_IFMT) {
        case 0:
        case S_IFREG:
            err = vfs_create(dir, d, m, true);
            break;
        case S_IFCHR:
        case S_IFBLK:
            err = vfs_mknod(dir, d, m, new_decode_dev(dev));
            break;
        case S_IFIFO:
        case S_IFSOCK:
            err = vfs_mknod(dir, d, m, 0);
            break;
        }
        done_path_create(&p, d);
        return err;
    });
}

extern "C" long sys_mknodat(int dfd, const char* filename, u16 mode, unsigned dev) { return do_mknodat(dfd, filename, mode, dev); }
extern "C" long sys_mknod(const char* filename, u16 mode, unsigned dev) { return do_mknodat(AT_FDCWD, filename, mode, dev); }

long do_mkdirat(int dfd, const char* pathname, u16 mode) {
    return retry_estale(WALK_DIRECTORY, [&](unsigned lookup_flags) -> long {
        path p;
        dentry* d = user_path_create(dfd, pathname, &p, lookup_flags);
        if (IS_ERR(d)) return PTR_ERR(d);
        int error = vfs_mkdir(p.dentry->d_inode, d, mode_after_umask(p.dentry, mode));
        done_path_create(&p, d);
        return error;
    });
}

extern "C" long sys_mkdirat(int dfd, const char* pathname, u16 mode) { return do_mkdirat(dfd, pathname, mode); }
extern "C" long sys_mkdir(const char* pathname, u16 mode) { return do_mkdirat(AT_FDCWD, pathname, mode); }

namespace {

// The parent directory of a user name, with the last component.
int user_path_parent(int dfd, const char* pathname, path_walk* nd, filename** namep, unsigned lookup_flags) {
    filename* s = getname(pathname);
    if (IS_ERR(s)) return PTR_ERR(s);
    int error = filename_parentat(dfd, s, lookup_flags, nd);
    if (error) {
        putname(s);
        return error;
    }
    *namep = s;
    return 0;
}

}  // namespace

namespace {

long rmdir_once(int dfd, const char* pathname, unsigned lookup_flags) {
    path_walk nd;
    filename* name;
    int error = user_path_parent(dfd, pathname, &nd, &name, lookup_flags);
    if (error) return error;
    switch (nd.last_type) {
    case LASTC_DOTDOT:
        error = -ENOTEMPTY;
        goto exit1;
    case LASTC_DOT:
        error = -EINVAL;
        goto exit1;
    case LASTC_ROOT:
        error = -EBUSY;
        goto exit1;
    }
    nd.flags &= ~WALK_PARENT;
    error = mnt_want_write(nd.p.mnt);
    if (error) goto exit1;
    mutex_lock(&nd.p.dentry->d_inode->i_mutex);
    {
        dentry* d = lookup_hash(&nd.last, nd.p.dentry, nd.flags);
        error = PTR_ERR(d);
        if (!IS_ERR(d)) {
            if (d_is_negative(d)) error = -ENOENT;
            else error = vfs_rmdir(nd.p.dentry->d_inode, d);
            dput(d);
        }
    }
    mutex_unlock(&nd.p.dentry->d_inode->i_mutex);
    mnt_drop_write(nd.p.mnt);
exit1:
    terminate_walk(&nd);
    putname(name);
    return error;
}

}  // namespace

long do_rmdir(int dfd, const char* pathname) {
    return retry_estale(0, [&](unsigned lookup_flags) { return rmdir_once(dfd, pathname, lookup_flags); });
}

extern "C" long sys_rmdir(const char* pathname) { return do_rmdir(AT_FDCWD, pathname); }

namespace {

long unlink_once(int dfd, const char* pathname, unsigned lookup_flags) {
    path_walk nd;
    filename* name;
    inode* victim = nullptr;
    int error = user_path_parent(dfd, pathname, &nd, &name, lookup_flags);
    if (error) return error;
    if (nd.last_type != LASTC_NORMAL) {
        error = -EISDIR;
        goto exit1;
    }
    nd.flags &= ~WALK_PARENT;
    error = mnt_want_write(nd.p.mnt);
    if (error) goto exit1;
    mutex_lock(&nd.p.dentry->d_inode->i_mutex);
    {
        dentry* d = lookup_hash(&nd.last, nd.p.dentry, nd.flags);
        error = PTR_ERR(d);
        if (!IS_ERR(d)) {
            if (nd.last.name[nd.last.len]) {
                // "name/": only a directory could match, and unlink refuses those.
                error = d_is_negative(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
            } else if (d_is_negative(d)) {
                error = -ENOENT;
            } else {
                // Held past the unlock: the file's data is freed after the
                // directory is unlocked, not under it.
                victim = d->d_inode;
                ihold(victim);
                error = vfs_unlink(nd.p.dentry->d_inode, d, nullptr);
            }
            dput(d);
        }
    }
    mutex_unlock(&nd.p.dentry->d_inode->i_mutex);
    if (victim) iput(victim);
    mnt_drop_write(nd.p.mnt);
exit1:
    terminate_walk(&nd);
    putname(name);
    return error;
}

}  // namespace

long do_unlinkat(int dfd, const char* pathname) {
    return retry_estale(0, [&](unsigned lookup_flags) { return unlink_once(dfd, pathname, lookup_flags); });
}

extern "C" long sys_unlinkat(int dfd, const char* pathname, int flag) {
    if ((flag & ~AT_REMOVEDIR) != 0) return -EINVAL;
    if (flag & AT_REMOVEDIR) return do_rmdir(dfd, pathname);
    return do_unlinkat(dfd, pathname);
}

extern "C" long sys_unlink(const char* pathname) { return do_unlinkat(AT_FDCWD, pathname); }

long do_symlinkat(const char* oldname, int newdfd, const char* newname) {
    filename* from = getname(oldname);
    if (IS_ERR(from)) return PTR_ERR(from);
    long error = retry_estale(0, [&](unsigned lookup_flags) -> long {
        path p;
        dentry* d = user_path_create(newdfd, newname, &p, lookup_flags);
        if (IS_ERR(d)) return PTR_ERR(d);
        int err = vfs_symlink(p.dentry->d_inode, d, from->name);
        done_path_create(&p, d);
        return err;
    });
    putname(from);
    return error;
}

extern "C" long sys_symlinkat(const char* oldname, int newdfd, const char* newname) {
    return do_symlinkat(oldname, newdfd, newname);
}
extern "C" long sys_symlink(const char* oldname, const char* newname) { return do_symlinkat(oldname, AT_FDCWD, newname); }

long do_linkat(int olddfd, const char* oldname, int newdfd, const char* newname, int flags) {
    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) return -EINVAL;
    unsigned how = 0;
    // Linking an open file by its descriptor alone could give a name to a
    // file its holder was never meant to reach by one.
    if (flags & AT_EMPTY_PATH) {
        if (!capable(CAP_DAC_READ_SEARCH)) return -ENOENT;
        how = WALK_EMPTY;
    }
    if (flags & AT_SYMLINK_FOLLOW) how |= WALK_FOLLOW;
    return retry_estale(how, [&](unsigned lookup_flags) -> long {
        path old_path, new_path;
        int error = user_path_at(olddfd, oldname, lookup_flags, &old_path);
        if (error) return error;
        dentry* new_dentry = user_path_create(newdfd, newname, &new_path, lookup_flags & WALK_REVAL);
        error = PTR_ERR(new_dentry);
        if (!IS_ERR(new_dentry)) {
            error = -EXDEV;
            if (old_path.mnt == new_path.mnt) error = may_linkat(&old_path);
            if (!error) error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, nullptr);
            done_path_create(&new_path, new_dentry);
        }
        path_put(&old_path);
        return error;
    });
}

extern "C" long sys_linkat(int olddfd, const char* oldname, int newdfd, const char* newname, int flags) {
    return do_linkat(olddfd, oldname, newdfd, newname, flags);
}
extern "C" long sys_link(const char* oldname, const char* newname) {
    return do_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

namespace {

long rename_once(int olddfd, const char* oldname, int newdfd, const char* newname, unsigned flags,
                 unsigned lookup_flags) {
    path_walk oldnd, newnd;
    filename *from, *to;
    int error = user_path_parent(olddfd, oldname, &oldnd, &from, lookup_flags);
    if (error) return error;
    error = user_path_parent(newdfd, newname, &newnd, &to, lookup_flags);
    if (error) goto exit1;
    {
        error = -EXDEV;
        if (oldnd.p.mnt != newnd.p.mnt) goto exit2;
        dentry* old_dir = oldnd.p.dentry;
        error = -EBUSY;
        if (oldnd.last_type != LASTC_NORMAL) goto exit2;
        dentry* new_dir = newnd.p.dentry;
        if (flags & RENAME_NOREPLACE) error = -EEXIST;
        if (newnd.last_type != LASTC_NORMAL) goto exit2;
        error = mnt_want_write(oldnd.p.mnt);
        if (error) goto exit2;
        oldnd.flags &= ~WALK_PARENT;
        newnd.flags &= ~WALK_PARENT;
        if (!(flags & RENAME_EXCHANGE)) newnd.flags |= WALK_RENAME_TARGET;
        dentry* trap = lock_rename(new_dir, old_dir);
        dentry* old_dentry = lookup_hash(&oldnd.last, old_dir, oldnd.flags);
        error = PTR_ERR(old_dentry);
        if (IS_ERR(old_dentry)) goto exit3;
        {
            error = -ENOENT;
            if (d_is_negative(old_dentry)) goto exit4;
            dentry* new_dentry = lookup_hash(&newnd.last, new_dir, newnd.flags);
            error = PTR_ERR(new_dentry);
            if (IS_ERR(new_dentry)) goto exit4;
            error = -EEXIST;
            if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry)) goto exit5;
            if (flags & RENAME_EXCHANGE) {
                error = -ENOENT;
                if (d_is_negative(new_dentry)) goto exit5;
                if (!d_is_dir(new_dentry)) {
                    error = -ENOTDIR;
                    if (newnd.last.name[newnd.last.len]) goto exit5;
                }
            }
            if (!d_is_dir(old_dentry)) {
                error = -ENOTDIR;
                if (oldnd.last.name[oldnd.last.len]) goto exit5;
                if (!(flags & RENAME_EXCHANGE) && newnd.last.name[newnd.last.len]) goto exit5;
            }
            // The source may not be an ancestor of the target...
            error = -EINVAL;
            if (old_dentry == trap) goto exit5;
            // ...nor the target one of the source.
            if (!(flags & RENAME_EXCHANGE)) error = -ENOTEMPTY;
            if (new_dentry == trap) goto exit5;
            error = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry, nullptr, flags);
        exit5:
            dput(new_dentry);
        }
    exit4:
        dput(old_dentry);
    exit3:
        unlock_rename(new_dir, old_dir);
        mnt_drop_write(oldnd.p.mnt);
    }
exit2:
    terminate_walk(&newnd);
    putname(to);
exit1:
    terminate_walk(&oldnd);
    putname(from);
    return error;
}

}  // namespace

long do_renameat2(int olddfd, const char* oldname, int newdfd, const char* newname, unsigned flags) {
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE)) return -EINVAL;
    // A whiteout is a device node left behind.
    if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD)) return -EPERM;
    return retry_estale(0, [&](unsigned lookup_flags) {
        return rename_once(olddfd, oldname, newdfd, newname, flags, lookup_flags);
    });
}

extern "C" long sys_renameat2(int olddfd, const char* oldname, int newdfd, const char* newname, unsigned flags) {
    return do_renameat2(olddfd, oldname, newdfd, newname, flags);
}
extern "C" long sys_renameat(int olddfd, const char* oldname, int newdfd, const char* newname) {
    return do_renameat2(olddfd, oldname, newdfd, newname, 0);
}
extern "C" long sys_rename(const char* oldname, const char* newname) {
    return do_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

// ---- symbolic links ----

int readlink_copy(char* buffer, int buflen, const char* link) {
    int len = PTR_ERR(link);
    if (IS_ERR(link)) return len;
    len = strlen(link);
    if (len > buflen) len = buflen;
    if (copy_to_user(buffer, link, len)) return -EFAULT;
    return len;
}

int vfs_readlink(dentry*, char* buffer, int buflen, const char* link) { return readlink_copy(buffer, buflen, link); }

int generic_readlink(dentry* d, char* buffer, int buflen) {
    void* cookie = nullptr;
    inode* i = d->d_inode;
    const char* link = i->i_op->follow_link(d, &cookie);
    int res = readlink_copy(buffer, buflen, link);
    if (!IS_ERR(link) && i->i_op->put_link) i->i_op->put_link(i, cookie);
    return res;
}

const char* page_follow_link_light(dentry* d, void** cookie) {
    inode* i = d->d_inode;
    page* p = read_mapping_page(i->i_mapping, 0, nullptr);
    if (IS_ERR(p)) return static_cast<const char*>(static_cast<void*>(p));
    *cookie = p;
    char* kaddr = static_cast<char*>(page_address(p));
    loff_t size = i_size_read(i);
    kaddr[size < static_cast<loff_t>(PAGE_CACHE_SIZE) ? size : PAGE_CACHE_SIZE - 1] = 0;
    return kaddr;
}

void page_put_link(inode*, void* cookie) { page_cache_release(static_cast<page*>(cookie)); }

int page_readlink(dentry* d, char* buffer, int buflen) { return generic_readlink(d, buffer, buflen); }

// Stores a link's target (len counts the terminating zero) in its first page.
// Writes a new link's body (len counts its NUL, which is not stored).
int __page_symlink(inode* i, const char* symname, int len, bool nofs) {
    address_space* mapping = i->i_mapping;
    if (len > static_cast<int>(PAGE_CACHE_SIZE)) return -ENAMETOOLONG;
    unsigned flags = AOP_FLAG_UNINTERRUPTIBLE | (nofs ? AOP_FLAG_NOFS : 0);
    const unsigned n = static_cast<unsigned>(len - 1);
    int err;
    do {
        page* p;
        void* fsdata = nullptr;
        err = pagecache_write_begin(nullptr, mapping, 0, n, flags, &p, &fsdata);
        if (err) return err;
        memcpy(page_address(p), symname, n);
        err = pagecache_write_end(nullptr, mapping, 0, n, n, p, fsdata);
        if (err < 0) return err;
        // A short write (the page was not ready) is written again whole.
    } while (static_cast<unsigned>(err) < n);
    __mark_inode_dirty(i, I_DIRTY);
    return 0;
}

int page_symlink(inode* i, const char* symname, int len) {
    return __page_symlink(i, symname, len, !(mapping_gfp_mask(i->i_mapping) & __GFP_FS));
}

const inode_operations page_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};

const char* simple_follow_link(dentry* d, void**) { return d->d_inode->i_link; }

const inode_operations simple_symlink_inode_operations = {
    .follow_link = simple_follow_link,
    .readlink = generic_readlink,
};

// ---- open-time lookup ----

namespace {

int may_open(const path* p, int acc_mode, int flag) {
    if (!acc_mode) return 0;
    dentry* d = p->dentry;
    inode* i = d->d_inode;
    if (!i) return -ENOENT;
    switch (i->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & PERM_WRITE) return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (p->mnt->mnt_flags & MNT_NODEV) return -EACCES;
        // A device, FIFO or socket has no data of its own to truncate.
        flag &= ~O_TRUNC;
        break;
    case S_IFIFO:
    case S_IFSOCK:
        flag &= ~O_TRUNC;
        break;
    default:
        break;
    }
    int error = inode_permission(i, acc_mode);
    if (error) return error;
    if (IS_APPEND(i)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
        if (flag & O_TRUNC) return -EPERM;
    }
    if ((flag & O_NOATIME) && !inode_owner_or_capable(i)) return -EPERM;
    return 0;
}

int handle_truncate(file* filp) {
    const path* p = &filp->f_path;
    inode* i = p->dentry->d_inode;
    int error = get_write_access(i);
    if (error) return error;
    if (mandatory_lock(i)) error = locks_mandatory_locked(filp);
    if (!error) error = do_truncate(p->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
    put_write_access(i);
    return error;
}

// What f_path.dentry holds until a file system's atomic_open sets it.
dentry* dentry_not_set() { return reinterpret_cast<dentry*>(~0UL); }

// The caller of an atomic open may create in the directory.
int may_o_create(inode* dir) {
    if (IS_RDONLY(dir)) return -EROFS;
    return __inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

// The file system looks d up, creates and opens it in one call. Returns 0
// with the file open, 1 with the dentry in *p (referenced), or an error;
// d's reference is consumed. A create the mount or the directory forbids
// is not asked for; its error is kept for the case the name turns out
// missing, else the open goes on and reports what fits the existing file.
int atomic_open(path_walk* nd, dentry* d, path* p, file* f, const open_flags* op, bool got_write, bool need_lookup,
                int* opened) {
    inode* dir = nd->p.dentry->d_inode;
    unsigned open_flag = op->open_flag;
    int create_error = 0;
    int error;
    if (unlikely(IS_DEADDIR(dir))) {
        dput(d);
        return -ENOENT;
    }
    if ((open_flag & O_ACCMODE) == 3) open_flag = (open_flag & ~O_ACCMODE) | O_RDWR;
    u16 mode = op->mode;
    if (open_flag & O_CREAT) mode = mode_after_umask(nd->p.dentry, mode);
    const bool excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
    if (excl) open_flag &= ~O_TRUNC;
    if (((open_flag & (O_CREAT | O_TRUNC)) || (open_flag & O_ACCMODE)) && !got_write) {
        if (!(open_flag & O_CREAT)) goto no_open;
        create_error = -EROFS;
        if (open_flag & (O_EXCL | O_TRUNC)) goto no_open;
        open_flag &= ~O_CREAT;
    }
    if (open_flag & O_CREAT) {
        error = may_o_create(dir);
        if (error) {
            create_error = error;
            if (open_flag & O_EXCL) goto no_open;
            open_flag &= ~O_CREAT;
        }
    }
    if (nd->flags & WALK_DIRECTORY) open_flag |= O_DIRECTORY;
    f->f_path.mnt = nd->p.mnt;
    f->f_path.dentry = dentry_not_set();
    error = dir->i_op->atomic_open(dir, d, f, open_flag, mode, opened);
    if (error < 0) {
        if (create_error && error == -ENOENT) error = create_error;
        goto out;
    }
    if (error == 0) {
        int acc_mode = op->acc_mode;
        if (*opened & FILE_CREATED) {
            WARN_ON_AT(!(open_flag & O_CREAT), "fs/namei", 2789);
            fsnotify_create(dir, f->f_path.dentry);
            acc_mode = PERM_OPEN;
        }
        error = may_open(&f->f_path, acc_mode, open_flag);
        if (error) fput(f);
        goto out;
    }
    // Found, not opened.
    if (WARN_ON_AT(f->f_path.dentry == dentry_not_set(), "fs/namei", 2758)) {
        f->f_path.dentry = nullptr;
        error = -EIO;
        goto out;
    }
    if (f->f_path.dentry) {
        dput(d);
        d = f->f_path.dentry;
    }
    f->f_path.dentry = nullptr;
    if (*opened & FILE_CREATED) fsnotify_create(dir, d);
    if (!d->d_inode && create_error) {
        WARN_ON_AT(*opened & FILE_CREATED, "fs/namei", 2769);
        error = create_error;
        goto out;
    }
    if (excl && d->d_inode && !(*opened & FILE_CREATED)) {
        error = -EEXIST;
        goto out;
    }
    goto looked_up;
no_open:
    if (need_lookup) {
        d = lookup_real(dir, d, nd->flags);
        if (IS_ERR(d)) return PTR_ERR(d);
    }
    if (create_error && !d->d_inode) {
        error = create_error;
        goto out;
    }
    if (create_error && !(open_flag & O_EXCL) && d_is_reg(d) && (open_flag & O_TRUNC)) {
        error = create_error;
        goto out;
    }
looked_up:
    p->dentry = d;
    p->mnt = mntget(nd->p.mnt);
    return 1;
out:
    dput(d);
    return error;
}

// Looks the last component up under the directory lock, creating it for
// O_CREAT, or lets the file system do all in one with the open. Returns
// 0 with the file open, 1 with the dentry in *p (referenced), or an error.
int lookup_open(path_walk* nd, path* p, file* f, const open_flags* op, bool got_write, int* opened) {
    dentry* dir = nd->p.dentry;
    inode* dir_inode = dir->d_inode;
    *opened &= ~FILE_CREATED;
    if (!dir_inode->i_op->lookup) return -ENOTDIR;
    bool need_lookup;
    dentry* d = lookup_dcache(&nd->last, dir, nd->flags, &need_lookup);
    if (IS_ERR(d)) return PTR_ERR(d);
    if (need_lookup || !d->d_inode) {
        if ((nd->flags & WALK_OPEN) && dir_inode->i_op->atomic_open)
            return atomic_open(nd, d, p, f, op, got_write, need_lookup, opened);
        if (need_lookup) {
            d = lookup_real(dir_inode, d, nd->flags);
            if (IS_ERR(d)) return PTR_ERR(d);
        }
        if (!d->d_inode && (op->open_flag & O_CREAT)) {
            u16 mode = mode_after_umask(dir, op->mode);
            int error = got_write ? 0 : -EROFS;
            if (!error) {
                *opened |= FILE_CREATED;
                error = vfs_create(dir_inode, d, mode, nd->flags & WALK_EXCL);
            }
            if (error) {
                dput(d);
                return error;
            }
        }
    }
    p->dentry = d;
    p->mnt = mntget(nd->p.mnt);
    return 1;
}

// Opens the last component. Returns 0 with the file open, 1 with a
// trailing link to follow in *p, or an error.
int do_last(path_walk* nd, path* p, file* f, const open_flags* op, int* opened) {
    int open_flag = op->open_flag;
    bool will_truncate = open_flag & O_TRUNC;
    int acc_mode = op->acc_mode;
    bool got_write = false;
    bool retried = false;
    dentry* save_parent = nullptr;  // held for looking the name up again
    int error;
    nd->flags &= ~WALK_PARENT;
    nd->flags |= op->intent;
    if (nd->last_type != LASTC_NORMAL) {
        error = handle_dots(nd, nd->last_type);
        if (error) return error;
        goto finish_open;
    }
    if (!(open_flag & O_CREAT)) {
        if (nd->last.name[nd->last.len]) nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
        inode* unused_inode;
        unsigned unused_seq;
        error = lookup_fast(nd, p, &unused_inode, &unused_seq);
        if (error < 0) return error;
        if (error == 0) goto finish_lookup;
    } else if (nd->last.name[nd->last.len]) {
        // "name/" cannot be a regular file to create.
        return -EISDIR;
    }
retry_lookup:
    if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) got_write = !mnt_want_write(nd->p.mnt);
    mutex_lock(&nd->p.dentry->d_inode->i_mutex);
    error = lookup_open(nd, p, f, op, got_write, opened);
    mutex_unlock(&nd->p.dentry->d_inode->i_mutex);
    if (error == 0) {
        // Opened by the file system: a file it just made needs no truncation.
        if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(f)->i_mode)) will_truncate = false;
        goto file_opened;
    }
    if (error < 0) goto out_drop;
    if (*opened & FILE_CREATED) {
        // Fresh file: nothing to truncate, and the creator may open it
        // whatever mode it was given.
        will_truncate = false;
        acc_mode = 0;
        path_to_walk(p, nd, p->dentry->d_inode, 0);
        goto finish_open_created;
    }
    if (d_is_positive(p->dentry) && (open_flag & O_EXCL) && (open_flag & O_CREAT)) {
        path_put(p);
        error = -EEXIST;
        goto out_drop;
    }
    if (got_write) {
        mnt_drop_write(nd->p.mnt);
        got_write = false;
    }
    error = follow_managed(p, nd);
    if (error) {
        path_put(p);
        return error;
    }
finish_lookup:
    if (d_is_negative(p->dentry)) {
        path_put(p);
        return -ENOENT;
    }
    if (should_follow_link(p->dentry, nd->flags & WALK_FOLLOW)) return 1;
    if (d_is_symlink(p->dentry) && !(open_flag & O_PATH)) {
        path_put(p);
        return -ELOOP;
    }
    if (p->mnt == nd->p.mnt) {
        // The file system may find the child stale when it opens it: keep
        // the directory to look the name up again from.
        mntput(p->mnt);
        save_parent = nd->p.dentry;
        nd->p.dentry = p->dentry;
        nd->in = p->dentry->d_inode;
    } else {
        path_to_walk(p, nd, p->dentry->d_inode, 0);
    }
finish_open:
    error = complete_walk(nd);
    if (error) goto out_drop;
    error = -EISDIR;
    if ((open_flag & O_CREAT) && d_is_dir(nd->p.dentry)) goto out_drop;
    error = -ENOTDIR;
    if ((nd->flags & WALK_DIRECTORY) && !d_can_lookup(nd->p.dentry)) goto out_drop;
    error = 0;
    if (!d_is_reg(nd->p.dentry)) will_truncate = false;
    if (will_truncate) {
        error = mnt_want_write(nd->p.mnt);
        if (error) goto out_drop;
        got_write = true;
    }
finish_open_created:
    if (!(open_flag & O_PATH)) {
        error = may_open(&nd->p, acc_mode, open_flag);
        if (error) goto out_drop;
    }
    f->f_path.mnt = nd->p.mnt;
    f->f_path.dentry = nd->p.dentry;
    error = vfs_open(&nd->p, f);
    if (error) {
        f->f_path = {};
        if (error == -EOPENSTALE && save_parent && !retried) {
            retried = true;
            dput(nd->p.dentry);
            nd->p.dentry = save_parent;
            nd->in = save_parent->d_inode;
            save_parent = nullptr;
            if (got_write) {
                mnt_drop_write(nd->p.mnt);
                got_write = false;
            }
            goto retry_lookup;
        }
        goto out_drop;
    }
    *opened |= FILE_OPENED;
file_opened:
    error = open_check_o_direct(f);
    if (!error && will_truncate) error = handle_truncate(f);
out_drop:
    if (got_write) mnt_drop_write(nd->p.mnt);
    if (save_parent) dput(save_parent);
    return error;
}

// An unnamed regular file in the named directory (O_TMPFILE): it may be
// given a name later by linkat unless O_EXCL was asked.
int do_tmpfile(int dfd, filename* name, path_walk* nd, unsigned flags, const open_flags* op, file* f,
               int* opened, const path* root) {
    int error = path_lookupat(dfd, name->name, (flags & ~WALK_RCU) | WALK_DIRECTORY, nd, root);
    if (error) return error;
    error = mnt_want_write(nd->p.mnt);
    if (error) return error;
    inode* dir = nd->p.dentry->d_inode;
    if (IS_RDONLY(dir)) error = -EROFS;
    if (!error) error = __inode_permission(dir, PERM_WRITE | PERM_EXEC);
    if (!error && !dir->i_op->tmpfile) error = -EOPNOTSUPP;
    dentry* child = nullptr;
    if (!error) {
        static const qstr slash = QSTR_INIT("/", 1);
        child = d_alloc(nd->p.dentry, &slash);
        if (!child) error = -ENOMEM;
    }
    if (!error) {
        // The new dentry becomes the walk's position.
        nd->flags &= ~WALK_DIRECTORY;
        nd->flags |= op->intent;
        dput(nd->p.dentry);
        nd->p.dentry = child;
        error = dir->i_op->tmpfile(dir, child, op->mode);
    }
    if (!error) error = may_open(&nd->p, PERM_OPEN, op->open_flag);
    if (!error) {
        f->f_path.mnt = nd->p.mnt;
        error = finish_open(f, child, nullptr, opened);
    }
    if (!error) error = open_check_o_direct(f);
    if (!error && !(op->open_flag & O_EXCL)) {
        inode* i = child->d_inode;
        spin_guard guard(&i->i_lock);
        i->i_state |= I_LINKABLE;
    }
    mnt_drop_write(nd->p.mnt);
    return error;
}

file* path_openat(int dfd, filename* name, const open_flags* op, unsigned flags, const path* root) {
    file* f = get_empty_filp();
    if (IS_ERR(f)) return f;
    f->f_flags = op->open_flag;
    path_walk nd;
    walk_scope scope(&nd);
    int opened = 0;
    int error;
    if (op->open_flag & __O_TMPFILE) {
        error = do_tmpfile(dfd, name, &nd, flags, op, f, &opened, root);
        goto out;
    }
    error = path_init(dfd, name->name, flags | WALK_PARENT, &nd, root);
    // The last component is opened in reference mode.
    if (!error) error = legitimize_walk(&nd);
    if (!error) {
        path p;
        error = do_last(&nd, &p, f, op, &opened);
        while (error > 0) {
            path link = p;
            void* cookie;
            nd.flags |= WALK_PARENT;
            nd.flags &= ~(WALK_OPEN | WALK_CREATE | WALK_EXCL);
            error = may_follow_link(&link, &nd);
            if (!error) error = follow_link(&link, &nd, &cookie);
            if (error) break;
            error = do_last(&nd, &p, f, op, &opened);
            put_link(&link, cookie);
        }
    }
out:
    terminate_walk(&nd);
    // A dentry still stale after the retry within this attempt: the next
    // attempt walks in reference mode, or revalidates everything.
    if (error == -EOPENSTALE) error = (flags & WALK_RCU) ? -ECHILD : -ESTALE;
    if (!(opened & FILE_OPENED)) {
        // Nothing to release: just the record.
        file_free(f);
        return static_cast<file*>(ERR_PTR(error ? error : -ENOENT));
    }
    if (error) {
        fput(f);
        return static_cast<file*>(ERR_PTR(error));
    }
    return f;
}

}  // namespace

file* do_filp_open(int dfd, filename* name, const open_flags* op) {
    unsigned flags = op->lookup_flags;
    file* f = path_openat(dfd, name, op, flags | WALK_RCU, nullptr);
    if (f == ERR_PTR(-ECHILD)) f = path_openat(dfd, name, op, flags, nullptr);
    if (f == ERR_PTR(-ESTALE)) f = path_openat(dfd, name, op, flags | WALK_REVAL, nullptr);
    return f;
}

file* do_file_open_root(dentry* d, vfsmount* mnt, const char* name, const open_flags* op) {
    path root = {mnt, d};
    if (d_is_symlink(d) && op->intent & WALK_OPEN) return static_cast<file*>(ERR_PTR(-ELOOP));
    filename* n = getname_kernel(name);
    if (IS_ERR(n)) return static_cast<file*>(static_cast<void*>(n));
    unsigned flags = op->lookup_flags | WALK_ROOT;
    file* f = path_openat(AT_FDCWD, n, op, flags | WALK_RCU, &root);
    if (f == ERR_PTR(-ECHILD)) f = path_openat(AT_FDCWD, n, op, flags, &root);
    if (f == ERR_PTR(-ESTALE)) f = path_openat(AT_FDCWD, n, op, flags | WALK_REVAL, &root);
    putname(n);
    return f;
}

dentry* kern_path_locked(const char* name, path* result) {
    filename* n = getname_kernel(name);
    if (IS_ERR(n)) return static_cast<dentry*>(static_cast<void*>(n));
    path_walk nd;
    int err = filename_parentat(AT_FDCWD, n, 0, &nd);
    putname(n);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    if (nd.last_type != LASTC_NORMAL) {
        terminate_walk(&nd);
        return static_cast<dentry*>(ERR_PTR(-EINVAL));
    }
    mutex_lock(&nd.p.dentry->d_inode->i_mutex);
    dentry* d = lookup_hash(&nd.last, nd.p.dentry, 0);
    if (IS_ERR(d)) {
        mutex_unlock(&nd.p.dentry->d_inode->i_mutex);
        terminate_walk(&nd);
        return d;
    }
    drop_root(&nd);
    *result = nd.p;
    return d;
}
