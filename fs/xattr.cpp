// Extended attributes: the twelve calls, the generic layer with its
// namespace rules, dispatch by name prefix and in-memory attribute lists.
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/security.h>
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/posix_acl.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <ulvek/xattr.h>

#include "internal.h"

namespace {

bool has_prefix(const char* name, const char* prefix, size_t len) { return !strncmp(name, prefix, len); }

void fsnotify_xattr(dentry* d) {
    inode* i = d->d_inode;
    u32 mask = FS_ATTRIB | fsnotify_isdir(i);
    ignore_result(fsnotify_parent(nullptr, d, mask));
    ignore_result(fsnotify(i, mask, i, FSNOTIFY_EVENT_INODE, nullptr, 0));
}

bool is_acl_name(const char* name) {
    return !strcmp(name, POSIX_ACL_XATTR_ACCESS) || !strcmp(name, POSIX_ACL_XATTR_DEFAULT);
}

bool owner_or_capable(const inode* i) { return current_fsuid() == i->i_uid || capable(CAP_FOWNER); }

}  // namespace

extern "C" int xattr_permission(inode* i, const char* name, int mask) {
    if (mask & PERM_WRITE) {
        if (IS_IMMUTABLE(i) || IS_APPEND(i)) return -EPERM;
    }
    // The file system and the capability hooks decide these.
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
        has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
        if (!capable(CAP_SYS_ADMIN)) return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
        // Only plain files and directories: elsewhere the permission bits
        // mean something else (a device's, a FIFO's).
        if (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode)) return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
        if (S_ISDIR(i->i_mode) && (i->i_mode & S_ISVTX) && (mask & PERM_WRITE) && !owner_or_capable(i))
            return -EPERM;
    }
    return inode_permission(i, mask);
}

extern "C" int __vfs_setxattr_noperm(dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* i = d->d_inode;
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) inode_set_flags(i, 0, S_NOSEC);
    if (!i->i_op->setxattr) return -EOPNOTSUPP;
    int error = i->i_op->setxattr(d, name, value, size, flags);
    if (!error) fsnotify_xattr(d);
    return error;
}

extern "C" int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* i = d->d_inode;
    int error = xattr_permission(i, name, PERM_WRITE);
    if (error) return error;
    mutex_guard g(&i->i_mutex);
    error = cap_inode_setxattr(d, name, value, size, flags);
    if (error) return error;
    return __vfs_setxattr_noperm(d, name, value, size, flags);
}

extern "C" ssize_t xattr_getsecurity(inode*, const char*, void*, size_t) { return -EOPNOTSUPP; }

extern "C" ssize_t vfs_getxattr(dentry* d, const char* name, void* value, size_t size) {
    inode* i = d->d_inode;
    int error = xattr_permission(i, name, PERM_READ);
    if (error) return error;
    if (!i->i_op->getxattr) return -EOPNOTSUPP;
    return i->i_op->getxattr(d, name, value, size);
}

extern "C" ssize_t vfs_getxattr_alloc(dentry* d, const char* name, char** xattr_value, size_t xattr_size,
                                      gfp_t flags) {
    inode* i = d->d_inode;
    int error = xattr_permission(i, name, PERM_READ);
    if (error) return error;
    if (!i->i_op->getxattr) return -EOPNOTSUPP;
    ssize_t len = i->i_op->getxattr(d, name, nullptr, 0);
    if (len < 0) return len;
    char* value = *xattr_value;
    if (!value || static_cast<size_t>(len) > xattr_size) {
        value = static_cast<char*>(krealloc(*xattr_value, len + 1, flags));
        if (!value) return -ENOMEM;
        memset(value, 0, len + 1);
    }
    len = i->i_op->getxattr(d, name, value, len);
    *xattr_value = value;
    return len;
}

extern "C" int vfs_xattr_cmp(dentry* d, const char* name, const char* value, size_t size, gfp_t flags) {
    char* xattr_value = nullptr;
    ssize_t rc = vfs_getxattr_alloc(d, name, &xattr_value, 0, flags);
    if (rc < 0) return static_cast<int>(rc);
    int result = (static_cast<size_t>(rc) != size || memcmp(xattr_value, value, rc)) ? -EINVAL : 0;
    kfree(xattr_value);
    return result;
}

extern "C" ssize_t vfs_listxattr(dentry* d, char* list, size_t size) {
    inode* i = d->d_inode;
    if (!i->i_op->listxattr) return 0;
    return i->i_op->listxattr(d, list, size);
}

extern "C" int vfs_removexattr(dentry* d, const char* name) {
    inode* i = d->d_inode;
    if (!i->i_op->removexattr) return -EOPNOTSUPP;
    int error = xattr_permission(i, name, PERM_WRITE);
    if (error) return error;
    {
        mutex_guard g(&i->i_mutex);
        error = cap_inode_removexattr(d, name);
        if (error) return error;
        error = i->i_op->removexattr(d, name);
    }
    if (!error) fsnotify_xattr(d);
    return error;
}

// ---- the calls ----

namespace {

// The name buffer of one call.
struct xattr_name {
    char name[XATTR_NAME_MAX + 1];
};

int copy_xattr_name(xattr_name* kname, const char* uname) {
    long len = strncpy_from_user(kname->name, uname, sizeof(kname->name));
    if (len < 0) return -EFAULT;
    if (len == 0 || static_cast<size_t>(len) >= sizeof(kname->name)) return -ERANGE;
    return 0;
}

// A value buffer: small ones from the object allocator, large ones from
// vmalloc when that fails.
void* alloc_value(size_t size) {
    void* p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
    return p ? p : vmalloc(size);
}

long setxattr(dentry* d, const char* uname, const void* uvalue, size_t size, int flags) {
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
    xattr_name kname;
    int error = copy_xattr_name(&kname, uname);
    if (error) return error;
    void* kvalue = nullptr;
    if (size) {
        if (size > XATTR_SIZE_MAX) return -E2BIG;
        kvalue = alloc_value(size);
        if (!kvalue) return -ENOMEM;
        if (copy_from_user(kvalue, uvalue, size)) {
            kvfree(kvalue);
            return -EFAULT;
        }
        if (is_acl_name(kname.name)) posix_acl_fix_xattr_from_user(kvalue, size);
    }
    error = vfs_setxattr(d, kname.name, kvalue, size, flags);
    kvfree(kvalue);
    return error;
}

long getxattr(dentry* d, const char* uname, void* uvalue, size_t size) {
    xattr_name kname;
    int error = copy_xattr_name(&kname, uname);
    if (error) return error;
    void* kvalue = nullptr;
    if (size) {
        if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
        kvalue = kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
        if (!kvalue) kvalue = vmalloc(size);
        if (!kvalue) return -ENOMEM;
    }
    ssize_t ret = vfs_getxattr(d, kname.name, kvalue, size);
    if (ret > 0) {
        if (size && is_acl_name(kname.name)) posix_acl_fix_xattr_to_user(kvalue, ret);
        if (size && copy_to_user(uvalue, kvalue, ret)) ret = -EFAULT;
    } else if (ret == -ERANGE && size >= XATTR_SIZE_MAX) {
        ret = -E2BIG;  // no value can be larger than the biggest buffer
    }
    kvfree(kvalue);
    return ret;
}

long listxattr(dentry* d, char* ulist, size_t size) {
    char* klist = nullptr;
    if (size) {
        if (size > XATTR_LIST_MAX) size = XATTR_LIST_MAX;
        klist = static_cast<char*>(alloc_value(size));
        if (!klist) return -ENOMEM;
    }
    ssize_t ret = vfs_listxattr(d, klist, size);
    if (ret > 0) {
        if (size && copy_to_user(ulist, klist, ret)) ret = -EFAULT;
    } else if (ret == -ERANGE && size >= XATTR_LIST_MAX) {
        ret = -E2BIG;
    }
    kvfree(klist);
    return ret;
}

long removexattr(dentry* d, const char* uname) {
    xattr_name kname;
    int error = copy_xattr_name(&kname, uname);
    if (error) return error;
    return vfs_removexattr(d, kname.name);
}

enum class xattr_write : bool { no, yes };

// Runs op on the named path (following a last symbolic link when asked),
// with mount write access for the changing calls; once more with forced
// revalidation on ESTALE.
template <typename Op>
long on_path(const char* pathname, unsigned follow, xattr_write write, Op op) {
    return retry_estale(follow, [&](unsigned lookup_flags) -> long {
        path p;
        long error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
        if (error) return error;
        if (write == xattr_write::yes) error = mnt_want_write(p.mnt);
        if (!error) {
            error = op(p.dentry);
            if (write == xattr_write::yes) mnt_drop_write(p.mnt);
        }
        path_put(&p);
        return error;
    });
}

template <typename Op>
long on_fd(int fdn, xattr_write write, Op op) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long error = 0;
    if (write == xattr_write::yes) error = mnt_want_write_file(f.f);
    if (!error) {
        error = op(f.f->f_path.dentry);
        if (write == xattr_write::yes) mnt_drop_write_file(f.f);
    }
    fdput(f);
    return error;
}

}  // namespace

extern "C" long sys_setxattr(const char* pathname, const char* name, const void* value, size_t size, int flags) {
    return on_path(pathname, WALK_FOLLOW, xattr_write::yes, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}
extern "C" long sys_lsetxattr(const char* pathname, const char* name, const void* value, size_t size, int flags) {
    return on_path(pathname, 0, xattr_write::yes, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}
extern "C" long sys_fsetxattr(int fdn, const char* name, const void* value, size_t size, int flags) {
    return on_fd(fdn, xattr_write::yes, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}

extern "C" long sys_getxattr(const char* pathname, const char* name, void* value, size_t size) {
    return on_path(pathname, WALK_FOLLOW, xattr_write::no, [&](dentry* d) { return getxattr(d, name, value, size); });
}
extern "C" long sys_lgetxattr(const char* pathname, const char* name, void* value, size_t size) {
    return on_path(pathname, 0, xattr_write::no, [&](dentry* d) { return getxattr(d, name, value, size); });
}
extern "C" long sys_fgetxattr(int fdn, const char* name, void* value, size_t size) {
    return on_fd(fdn, xattr_write::no, [&](dentry* d) { return getxattr(d, name, value, size); });
}

extern "C" long sys_listxattr(const char* pathname, char* list, size_t size) {
    return on_path(pathname, WALK_FOLLOW, xattr_write::no, [&](dentry* d) { return listxattr(d, list, size); });
}
extern "C" long sys_llistxattr(const char* pathname, char* list, size_t size) {
    return on_path(pathname, 0, xattr_write::no, [&](dentry* d) { return listxattr(d, list, size); });
}
extern "C" long sys_flistxattr(int fdn, char* list, size_t size) {
    return on_fd(fdn, xattr_write::no, [&](dentry* d) { return listxattr(d, list, size); });
}

extern "C" long sys_removexattr(const char* pathname, const char* name) {
    return on_path(pathname, WALK_FOLLOW, xattr_write::yes, [&](dentry* d) { return removexattr(d, name); });
}
extern "C" long sys_lremovexattr(const char* pathname, const char* name) {
    return on_path(pathname, 0, xattr_write::yes, [&](dentry* d) { return removexattr(d, name); });
}
extern "C" long sys_fremovexattr(int fdn, const char* name) {
    return on_fd(fdn, xattr_write::yes, [&](dentry* d) { return removexattr(d, name); });
}

// ---- dispatch by prefix ----

namespace {

// The first handler whose prefix starts the name; *name then points past it.
const xattr_handler* xattr_resolve_name(const xattr_handler* const* handlers, const char** name) {
    if (!*name || !handlers) return nullptr;
    for (; *handlers; handlers++) {
        const xattr_handler* h = *handlers;
        size_t len = strlen(h->prefix);
        if (!strncmp(*name, h->prefix, len)) {
            *name += len;
            return h;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size) {
    const xattr_handler* h = xattr_resolve_name(d->d_sb->s_xattr, &name);
    if (!h) return -EOPNOTSUPP;
    return h->get(d, name, buffer, size, h->flags);
}

extern "C" ssize_t generic_listxattr(dentry* d, char* buffer, size_t buffer_size) {
    const xattr_handler* const* handlers = d->d_sb->s_xattr;
    if (!handlers) return 0;
    // A handler with nothing to offer here (ACLs on a symbolic link) reports
    // an error through its unsigned result: it then adds no names.
    size_t total = 0;
    for (; *handlers; handlers++) {
        const xattr_handler* h = *handlers;
        auto got = static_cast<ssize_t>(h->list(d, buffer ? buffer + total : nullptr, buffer ? buffer_size - total : 0,
                                                nullptr, 0, h->flags));
        if (got < 0) continue;
        if (buffer && static_cast<size_t>(got) > buffer_size - total) return -ERANGE;
        total += got;
    }
    return total;
}

extern "C" int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
    const xattr_handler* h = xattr_resolve_name(d->d_sb->s_xattr, &name);
    if (!h) return -EOPNOTSUPP;
    if (size == 0) value = "";  // a zero-length value, not a removal
    return h->set(d, name, value, size, flags, h->flags);
}

extern "C" int generic_removexattr(dentry* d, const char* name) {
    const xattr_handler* h = xattr_resolve_name(d->d_sb->s_xattr, &name);
    if (!h) return -EOPNOTSUPP;
    return h->set(d, name, nullptr, 0, XATTR_REPLACE, h->flags);
}

// ---- in-memory lists ----

extern "C" simple_xattr* simple_xattr_alloc(const void* value, size_t size) {
    // The record with its value would overflow the allocation size.
    if (size >= 0xFFFFFFF0u) return nullptr;
    auto* x = static_cast<simple_xattr*>(kmalloc(sizeof(simple_xattr) + size, GFP_KERNEL));
    if (!x) return nullptr;
    x->name = nullptr;
    x->size = static_cast<u32>(size);
    memcpy(x->value, value, size);
    return x;
}

namespace {

void free_xattr(simple_xattr* x) {
    if (!x) return;
    kfree(x->name);
    kfree(x);
}

simple_xattr* find_xattr(simple_xattr_head* xattrs, const char* name) {
    for (list_link* l = xattrs->head.next; l != &xattrs->head; l = l->next) {
        auto* x = container_of(l, simple_xattr, list);
        if (!strcmp(name, x->name)) return x;
    }
    return nullptr;
}

int __simple_xattr_set(simple_xattr_head* xattrs, const char* name, const void* value, size_t size, int flags) {
    simple_xattr* new_xattr = nullptr;
    if (value) {
        new_xattr = simple_xattr_alloc(value, size);
        if (!new_xattr) return -ENOMEM;
        new_xattr->name = kstrdup(name, GFP_KERNEL);
        if (!new_xattr->name) {
            kfree(new_xattr);
            return -ENOMEM;
        }
    }
    simple_xattr* unused = nullptr;
    int err = 0;
    {
        spin_guard g(&xattrs->lock);
        simple_xattr* old = find_xattr(xattrs, name);
        if (old) {
            if (flags & XATTR_CREATE) {
                unused = new_xattr;
                err = -EEXIST;
            } else {
                if (new_xattr)
                    list_replace(&old->list, &new_xattr->list);
                else
                    list_del(&old->list);
                unused = old;
            }
        } else if (flags & XATTR_REPLACE) {
            unused = new_xattr;
            err = -ENODATA;
        } else {
            list_add(&new_xattr->list, &xattrs->head);
        }
    }
    free_xattr(unused);
    return err;
}

}  // namespace

extern "C" int simple_xattr_get(simple_xattr_head* xattrs, const char* name, void* buffer, size_t size) {
    spin_guard g(&xattrs->lock);
    simple_xattr* x = find_xattr(xattrs, name);
    if (!x) return -ENODATA;
    if (buffer) {
        if (size < x->size) return -ERANGE;
        memcpy(buffer, x->value, x->size);
    }
    return static_cast<int>(x->size);
}

extern "C" int simple_xattr_set(simple_xattr_head* xattrs, const char* name, const void* value, size_t size,
                                int flags) {
    if (size == 0) value = "";  // an empty value, not a removal
    return __simple_xattr_set(xattrs, name, value, size, flags);
}

extern "C" int simple_xattr_remove(simple_xattr_head* xattrs, const char* name) {
    return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_REPLACE);
}

extern "C" ssize_t simple_xattr_list(simple_xattr_head* xattrs, char* buffer, size_t size) {
    bool trusted = capable(CAP_SYS_ADMIN);  // decided once, outside the lock
    size_t used = 0;
    spin_guard g(&xattrs->lock);
    for (list_link* l = xattrs->head.next; l != &xattrs->head; l = l->next) {
        auto* x = container_of(l, simple_xattr, list);
        if (!trusted && has_prefix(x->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) continue;
        size_t len = strlen(x->name) + 1;
        if (buffer) {
            if (size - used < len) return -ERANGE;
            memcpy(buffer + used, x->name, len);
        }
        used += len;
    }
    return used;
}

extern "C" void simple_xattr_list_add(simple_xattr_head* xattrs, simple_xattr* new_xattr) {
    spin_guard g(&xattrs->lock);
    list_add(&new_xattr->list, &xattrs->head);
}

extern "C" void simple_xattrs_free(simple_xattr_head* xattrs) {
    list_link* l = xattrs->head.next;
    while (l != &xattrs->head) {
        auto* x = container_of(l, simple_xattr, list);
        l = l->next;
        free_xattr(x);
    }
    INIT_LIST_HEAD(&xattrs->head);
}
