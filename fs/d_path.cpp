// Path names from dentries: written right to left into the end of a
// buffer, across mounts up to a root.
#include <asm/uaccess.h>
#include <stdarg.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"
#include "mount.h"

namespace {

int prepend(char** buffer, int* buflen, const char* str, int namelen) {
    *buflen -= namelen;
    if (*buflen < 0) return -ENAMETOOLONG;
    *buffer -= namelen;
    memcpy(*buffer, str, namelen);
    return 0;
}

// "/" and the name, room made for the length the name had when it was
// read; the copy stops at a zero byte, so a name that a racing rename
// shortens is never read past (the caller's sequence check retries).
int prepend_name(char** buffer, int* buflen, const qstr* name) {
    const char* dname = reinterpret_cast<const char*>(read_once(name->name));
    u32 dlen = read_once(name->len);
    *buflen -= static_cast<int>(dlen) + 1;
    if (*buflen < 0) return -ENAMETOOLONG;
    char* p = *buffer -= dlen + 1;
    *p++ = '/';
    for (; dlen; dlen--) {
        char c = *dname++;
        if (!c) break;
        *p++ = c;
    }
    return 0;
}

// Returns 0 when root was met, 1 at the top of a tree in a namespace, 2
// at the top of a detached one, or ENAMETOOLONG. Lockless first; a pass
// that saw a rename or a mount change is done again holding that lock.
int prepend_path(const path* p, const path* root, char** buffer, int* buflen) {
    char* bptr;
    int blen, error;
    int mseq = 0, seq = 0;
    rcu_read_guard rcu;
restart_mnt:
    read_seqbegin_or_lock(&mount_lock, &mseq);
restart:
    bptr = *buffer;
    blen = *buflen;
    error = 0;
    {
        dentry* d = p->dentry;
        vfsmount* vfsmnt = p->mnt;
        mount* mnt = real_mount(vfsmnt);
        read_seqbegin_or_lock(&rename_lock, &seq);
        while (d != root->dentry || vfsmnt != root->mnt) {
            if (d == vfsmnt->mnt_root || IS_ROOT(d)) {
                mount* parent = read_once(mnt->mnt_parent);
                if (mnt != parent) {
                    d = read_once(mnt->mnt_mountpoint);
                    mnt = parent;
                    vfsmnt = &mnt->mnt;
                    continue;
                }
                if (IS_ROOT(d) && (d->d_name.len != 1 || d->d_name.name[0] != '/'))
                    // Reported where the dentry cache reports it, so log readers find it.
                    warn_slowpath_fmt("fs/dcache", 2906, "Root dentry has weird name <%.*s>\n",
                                      static_cast<int>(d->d_name.len), d->d_name.name);
                mnt_ns* ns = read_once(mnt->mnt_ns);
                error = (ns && ns != MNT_NS_INTERNAL && !IS_ERR(ns)) ? 1 : 2;
                break;
            }
            error = prepend_name(&bptr, &blen, &d->d_name);
            if (error) break;
            d = read_once(d->d_parent);
        }
    }
    if (need_seqretry(&rename_lock, seq)) {
        seq = 1;
        goto restart;
    }
    done_seqretry(&rename_lock, seq);
    if (need_seqretry(&mount_lock, mseq)) {
        mseq = 1;
        goto restart_mnt;
    }
    done_seqretry(&mount_lock, mseq);
    if (error >= 0 && bptr == *buffer) {
        if (--blen < 0) error = -ENAMETOOLONG;
        else *--bptr = '/';
    }
    *buffer = bptr;
    *buflen = blen;
    return error;
}

bool d_unlinked_now(const dentry* d) { return d_unhashed(d) && !IS_ROOT(d); }

}  // namespace

char* __d_path(const path* p, const path* root, char* buf, int buflen) {
    char* res = buf + buflen;
    ignore_result(prepend(&res, &buflen, "\0", 1));
    int error = prepend_path(p, root, &res, &buflen);
    if (error < 0) return static_cast<char*>(ERR_PTR(error));
    if (error > 0) return nullptr;
    return res;
}

char* d_absolute_path(const path* p, char* buf, int buflen) {
    path root = {};
    char* res = buf + buflen;
    ignore_result(prepend(&res, &buflen, "\0", 1));
    int error = prepend_path(p, &root, &res, &buflen);
    if (error > 1) error = -EINVAL;
    if (error < 0) return static_cast<char*>(ERR_PTR(error));
    return res;
}

char* d_path(const path* p, char* buf, int buflen) {
    dentry* d = p->dentry;
    if (d->d_op && d->d_op->d_dname && (!IS_ROOT(d) || d != p->mnt->mnt_root))
        return d->d_op->d_dname(d, buf, buflen);
    path root;
    get_fs_root(current->fs, &root);
    char* res = buf + buflen;
    int error;
    if (buflen > 0) error = prepend(&res, &buflen, "\0", 1);
    else error = 0, buflen = -1;
    if (!error && d_unlinked_now(d)) error = prepend(&res, &buflen, " (deleted)", 10);
    if (!error) error = prepend_path(p, &root, &res, &buflen);
    path_put(&root);
    if (error < 0) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
    return res;
}

char* dynamic_dname(dentry*, char* buffer, int buflen, const char* fmt, ...) {
    char temp[64];
    va_list args;
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > static_cast<int>(sizeof(temp)) || sz > buflen) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
    buffer += buflen - sz;
    return static_cast<char*>(memcpy(buffer, temp, sz));
}

// The name of a pseudo-file-system object: "/" + name + " (deleted)", as
// the naming rule gives it for these never-linked objects.
char* simple_dname(dentry* d, char* buffer, int buflen) {
    char* end = buffer + buflen;
    if (prepend(&end, &buflen, " (deleted)", 11) ||
        prepend(&end, &buflen, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len) ||
        prepend(&end, &buflen, "/", 1))
        end = static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
    return end;
}

// The path from the file system's root (the caller's buffer of at least
// two bytes); retried holding rename_lock if a rename raced the walk.
char* dentry_path_raw(dentry* d, char* buf, int buflen) {
    if (buflen < 2) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
    int seq = 0;
    char* end;
    char* retval;
    int len;
    rcu_read_guard rcu;
restart:
    end = buf + buflen;
    len = buflen;
    ignore_result(prepend(&end, &len, "\0", 1));
    retval = end - 1;
    *retval = '/';  // the answer for a root
    read_seqbegin_or_lock(&rename_lock, &seq);
    for (dentry* p = d; !IS_ROOT(p); p = read_once(p->d_parent)) {
        if (prepend_name(&end, &len, &p->d_name)) {
            done_seqretry(&rename_lock, seq);
            return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
        }
        retval = end;
    }
    if (need_seqretry(&rename_lock, seq)) {
        seq = 1;
        goto restart;
    }
    done_seqretry(&rename_lock, seq);
    return retval;
}

char* dentry_path(dentry* d, char* buf, int buflen) {
    char* p = nullptr;
    if (d_unlinked_now(d)) {
        if (buflen < 10) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
        p = buf + buflen - 10;
        memcpy(p, "//deleted", 10);
        buflen -= 9;
    }
    char* retval = dentry_path_raw(d, buf, buflen);
    if (!IS_ERR(retval) && p) *p = '/';
    return retval;
}

extern "C" long sys_getcwd(char* buf, unsigned long size) {
    char* page = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!page) return -ENOMEM;
    // One look at both: a chdir or chroot in between must not pair an old
    // root with a new directory.
    path pwd, root;
    fs_struct* fs = current->fs;
    spin_lock(&fs->lock);
    root = fs->root;
    path_get(&root);
    pwd = fs->pwd;
    path_get(&pwd);
    spin_unlock(&fs->lock);
    long error = -ENOENT;
    if (!d_unlinked_now(pwd.dentry)) {
        char* cwd = page + PATH_MAX;
        int buflen = PATH_MAX;
        ignore_result(prepend(&cwd, &buflen, "\0", 1));
        int e = prepend_path(&pwd, &root, &cwd, &buflen);
        if (e < 0) {
            error = -ENAMETOOLONG;
        } else {
            if (e > 0 && prepend(&cwd, &buflen, "(unreachable)", 13)) {
                error = -ENAMETOOLONG;
                goto out;
            }
            unsigned long len = PATH_MAX + page - cwd;
            error = -ERANGE;
            if (len <= size) {
                error = len;
                if (copy_to_user(buf, cwd, len)) error = -EFAULT;
            }
        }
    }
out:
    path_put(&pwd);
    path_put(&root);
    kmem_cache_free(names_cachep, page);
    return error;
}
