// POSIX access-control lists: validation, mode equivalence, the permission
// walk, the per-inode cache, inheritance at creation, chmod and the two
// "system.posix_acl_*" attribute handlers.
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fs_struct.h>
#include <ulvek/posix_acl.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/xattr.h>

#include "internal.h"

extern "C" posix_acl* posix_acl_alloc(u32 count, gfp_t flags) {
    auto* acl = static_cast<posix_acl*>(kmalloc(sizeof(posix_acl) + count * sizeof(posix_acl_entry), flags));
    if (acl) posix_acl_init(acl, count);
    return acl;
}

extern "C" void posix_acl_init(posix_acl* acl, u32 count) {
    atomic_set(&acl->a_refcount, 1);
    acl->a_count = count;
}

namespace {

void acl_free_rcu(rcu_callback* head) { kfree(container_of(head, posix_acl, a_rcu)); }

posix_acl* posix_acl_clone(const posix_acl* acl, gfp_t flags) {
    if (!acl) return nullptr;
    size_t size = sizeof(posix_acl) + acl->a_count * sizeof(posix_acl_entry);
    auto* clone = static_cast<posix_acl*>(kmemdup(acl, size, flags));
    if (clone) atomic_set(&clone->a_refcount, 1);
    return clone;
}

bool uid_valid(u32 id) { return id != ACL_UNDEFINED_ID; }

}  // namespace

extern "C" void posix_acl_release(posix_acl* acl) {
    // RCU walkers may still hold the published pointer.
    if (acl && atomic_dec_and_test(&acl->a_refcount)) call_rcu(&acl->a_rcu, acl_free_rcu);
}

extern "C" int posix_acl_valid(const posix_acl* acl) {
    u16 state = ACL_USER_OBJ;
    bool needs_mask = false;
    for (u32 n = 0; n < acl->a_count; n++) {
        const posix_acl_entry* pa = &acl->a_entries[n];
        if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE)) return -EINVAL;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (state != ACL_USER_OBJ) return -EINVAL;
            state = ACL_USER;
            break;
        case ACL_USER:
            if (state != ACL_USER || !uid_valid(pa->e_id)) return -EINVAL;
            needs_mask = true;
            break;
        case ACL_GROUP_OBJ:
            if (state != ACL_USER) return -EINVAL;
            state = ACL_GROUP;
            break;
        case ACL_GROUP:
            if (state != ACL_GROUP || !uid_valid(pa->e_id)) return -EINVAL;
            needs_mask = true;
            break;
        case ACL_MASK:
            if (state != ACL_GROUP) return -EINVAL;
            state = ACL_OTHER;
            break;
        case ACL_OTHER:
            if (state == ACL_OTHER || (state == ACL_GROUP && !needs_mask)) {
                state = 0;
                break;
            }
            return -EINVAL;
        default:
            return -EINVAL;
        }
    }
    return state == 0 ? 0 : -EINVAL;
}

extern "C" int posix_acl_equiv_mode(const posix_acl* acl, u16* mode_p) {
    if (!acl) return 0;
    u16 mode = 0;
    int not_equiv = 0;
    for (u32 n = 0; n < acl->a_count; n++) {
        const posix_acl_entry* pa = &acl->a_entries[n];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            mode |= (pa->e_perm & S_IRWXO) << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= (pa->e_perm & S_IRWXO) << 3;
            break;
        case ACL_OTHER:
            mode |= pa->e_perm & S_IRWXO;
            break;
        case ACL_MASK:
            mode = (mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3);
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    if (mode_p) *mode_p = (*mode_p & ~S_IRWXUGO) | mode;
    return not_equiv;
}

extern "C" posix_acl* posix_acl_from_mode(u16 mode, gfp_t flags) {
    posix_acl* acl = posix_acl_alloc(3, flags);
    if (!acl) return static_cast<posix_acl*>(ERR_PTR(-ENOMEM));
    acl->a_entries[0] = {ACL_USER_OBJ, static_cast<u16>((mode & S_IRWXU) >> 6), ACL_UNDEFINED_ID};
    acl->a_entries[1] = {ACL_GROUP_OBJ, static_cast<u16>((mode & S_IRWXG) >> 3), ACL_UNDEFINED_ID};
    acl->a_entries[2] = {ACL_OTHER, static_cast<u16>(mode & S_IRWXO), ACL_UNDEFINED_ID};
    return acl;
}

extern "C" int posix_acl_permission(inode* i, const posix_acl* acl, int want) {
    want &= PERM_READ | PERM_WRITE | PERM_EXEC;
    const posix_acl_entry* end = acl->a_entries + acl->a_count;
    bool found_group = false;
    const posix_acl_entry* pa = acl->a_entries;
    for (; pa < end; pa++) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (i->i_uid == current_fsuid()) goto check_perm;
            break;
        case ACL_USER:
            if (pa->e_id == current_fsuid()) goto mask;
            break;
        case ACL_GROUP_OBJ:
        case ACL_GROUP: {
            u32 gid = pa->e_tag == ACL_GROUP_OBJ ? i->i_gid : pa->e_id;
            if (in_group_p(gid)) {
                found_group = true;
                if ((pa->e_perm & want) == want) goto mask;
            }
            break;
        }
        case ACL_MASK:
            break;
        case ACL_OTHER:
            if (found_group) return -EACCES;
            goto check_perm;
        default:
            return -EIO;
        }
    }
    return -EIO;

mask:
    for (const posix_acl_entry* mask_entry = pa + 1; mask_entry < end; mask_entry++) {
        if (mask_entry->e_tag == ACL_MASK) {
            if ((pa->e_perm & mask_entry->e_perm & want) == want) return 0;
            return -EACCES;
        }
    }

check_perm:
    if ((pa->e_perm & want) == want) return 0;
    return -EACCES;
}

extern "C" int posix_acl_create_masq(posix_acl* acl, u16* mode_p) {
    u16 mode = *mode_p;
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    int not_equiv = 0;
    if (acl->a_count == 0) return -EIO;
    for (u32 n = 0; n < acl->a_count; n++) {
        posix_acl_entry* pa = &acl->a_entries[n];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm &= (mode >> 6) | ~S_IRWXO;
            mode &= (pa->e_perm << 6) | ~S_IRWXU;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm &= mode | ~S_IRWXO;
            mode &= pa->e_perm | ~S_IRWXO;
            break;
        case ACL_MASK:
            mask_obj = pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    posix_acl_entry* group_bits = mask_obj ? mask_obj : group_obj;
    if (!group_bits) return -EIO;
    group_bits->e_perm &= (mode >> 3) | ~S_IRWXO;
    mode &= (group_bits->e_perm << 3) | ~S_IRWXG;
    *mode_p = (*mode_p & ~S_IRWXUGO) | (mode & S_IRWXUGO);
    return not_equiv;
}

namespace {

int posix_acl_chmod_masq(posix_acl* acl, u16 mode) {
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    for (u32 n = 0; n < acl->a_count; n++) {
        posix_acl_entry* pa = &acl->a_entries[n];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm = (mode & S_IRWXU) >> 6;
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_MASK:
            mask_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm = mode & S_IRWXO;
            break;
        default:
            return -EIO;
        }
    }
    posix_acl_entry* group_bits = mask_obj ? mask_obj : group_obj;
    if (!group_bits) return -EIO;
    group_bits->e_perm = (mode & S_IRWXG) >> 3;
    return 0;
}

}  // namespace

extern "C" int __posix_acl_create(posix_acl** acl, gfp_t gfp, u16* mode_p) {
    posix_acl* clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_create_masq(clone, mode_p);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

extern "C" int __posix_acl_chmod(posix_acl** acl, gfp_t gfp, u16 mode) {
    posix_acl* clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_chmod_masq(clone, mode);
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// ---- the per-inode cache ----

extern "C" posix_acl** acl_by_type(inode* i, int type) {
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &i->i_acl;
    case ACL_TYPE_DEFAULT:
        return &i->i_default_acl;
    default:
        BUG();
    }
}

extern "C" posix_acl* get_cached_acl(inode* i, int type) {
    posix_acl** p = acl_by_type(i, type);
    posix_acl* acl = read_once(*p);
    if (acl) {
        spin_guard g(&i->i_lock);
        acl = *p;
        if (acl != ACL_NOT_CACHED) acl = posix_acl_dup(acl);
    }
    return acl;
}

extern "C" posix_acl* get_cached_acl_rcu(inode* i, int type) { return rcu_dereference(*acl_by_type(i, type)); }

namespace {

// Stores acl (no reference taken here) and gives back the old value.
posix_acl* swap_cached_acl(inode* i, int type, posix_acl* acl) {
    posix_acl** p = acl_by_type(i, type);
    spin_guard g(&i->i_lock);
    posix_acl* old = *p;
    rcu_assign_pointer(*p, acl);
    return old;
}

void release_cached(posix_acl* old) {
    if (old && old != ACL_NOT_CACHED) posix_acl_release(old);
}

}  // namespace

extern "C" void set_cached_acl(inode* i, int type, posix_acl* acl) {
    release_cached(swap_cached_acl(i, type, posix_acl_dup(acl)));
}

extern "C" void forget_cached_acl(inode* i, int type) { release_cached(swap_cached_acl(i, type, ACL_NOT_CACHED)); }

extern "C" void forget_all_cached_acls(inode* i) {
    forget_cached_acl(i, ACL_TYPE_ACCESS);
    forget_cached_acl(i, ACL_TYPE_DEFAULT);
}

extern "C" void cache_no_acl(inode* i) {
    i->i_acl = nullptr;
    i->i_default_acl = nullptr;
}

extern "C" posix_acl* get_acl(inode* i, int type) {
    posix_acl* acl = get_cached_acl(i, type);
    if (acl != ACL_NOT_CACHED) return acl;
    if (!(i->i_sb->s_flags & MS_POSIXACL)) return nullptr;
    if (!i->i_op->get_acl) {
        set_cached_acl(i, type, nullptr);
        return nullptr;
    }
    return i->i_op->get_acl(i, type);
}

extern "C" int posix_acl_create(inode* dir, u16* mode, posix_acl** default_acl, posix_acl** acl) {
    *acl = nullptr;
    *default_acl = nullptr;
    if (S_ISLNK(*mode) || !(dir->i_sb->s_flags & MS_POSIXACL)) return 0;
    posix_acl* p = get_acl(dir, ACL_TYPE_DEFAULT);
    if (IS_ERR(p)) {
        if (PTR_ERR(p) != -EOPNOTSUPP) return static_cast<int>(PTR_ERR(p));
        p = nullptr;
    }
    if (!p) {
        *mode &= ~current_umask();
        return 0;
    }
    posix_acl* clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int ret = posix_acl_create_masq(clone, mode);
    if (ret < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return -ENOMEM;
    }
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    if (S_ISDIR(*mode))
        *default_acl = p;
    else
        posix_acl_release(p);
    return 0;
}

extern "C" int posix_acl_chmod(inode* i, u16 mode) {
    if (!(i->i_sb->s_flags & MS_POSIXACL)) return 0;
    if (!i->i_op->set_acl) return -EOPNOTSUPP;
    posix_acl* acl = get_acl(i, ACL_TYPE_ACCESS);
    if (IS_ERR(acl)) return PTR_ERR(acl) == -EOPNOTSUPP ? 0 : static_cast<int>(PTR_ERR(acl));
    if (!acl) return 0;
    int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    if (ret) return ret;
    ret = i->i_op->set_acl(i, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}

extern "C" int simple_set_acl(inode* i, posix_acl* acl, int type) {
    if (type == ACL_TYPE_ACCESS) {
        u16 mode = i->i_mode;
        int error = posix_acl_equiv_mode(acl, &mode);
        if (error < 0) return 0;
        // An ACL the mode bits say in full is not kept.
        if (error == 0) acl = nullptr;
        i->i_mode = mode;
    }
    i->i_ctime = current_fs_time(i->i_sb);
    set_cached_acl(i, type, acl);
    return 0;
}

extern "C" int simple_acl_create(inode* dir, inode* i) {
    posix_acl *default_acl, *acl;
    int error = posix_acl_create(dir, &i->i_mode, &default_acl, &acl);
    if (error) return error;
    set_cached_acl(i, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(i, ACL_TYPE_ACCESS, acl);
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

// ---- the attribute form ----

extern "C" posix_acl* posix_acl_from_xattr(void*, const void* value, size_t size) {
    if (!value) return nullptr;
    if (size < sizeof(posix_acl_xattr_header)) return static_cast<posix_acl*>(ERR_PTR(-EINVAL));
    posix_acl_xattr_header header;
    memcpy(&header, value, sizeof(header));
    if (header.a_version != POSIX_ACL_XATTR_VERSION) return static_cast<posix_acl*>(ERR_PTR(-EOPNOTSUPP));
    size_t body = size - sizeof(header);
    if (body % sizeof(posix_acl_xattr_entry)) return static_cast<posix_acl*>(ERR_PTR(-EINVAL));
    auto count = static_cast<u32>(body / sizeof(posix_acl_xattr_entry));
    if (count == 0) return nullptr;
    posix_acl* acl = posix_acl_alloc(count, GFP_NOFS);
    if (!acl) return static_cast<posix_acl*>(ERR_PTR(-ENOMEM));
    const auto* src = static_cast<const char*>(value) + sizeof(header);
    for (u32 n = 0; n < count; n++) {
        posix_acl_xattr_entry e;
        memcpy(&e, src + n * sizeof(e), sizeof(e));
        posix_acl_entry* acl_e = &acl->a_entries[n];
        acl_e->e_tag = e.e_tag;
        acl_e->e_perm = e.e_perm;
        switch (e.e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            acl_e->e_id = ACL_UNDEFINED_ID;
            break;
        case ACL_USER:
        case ACL_GROUP:
            if (e.e_id == ACL_UNDEFINED_ID) goto fail;
            acl_e->e_id = e.e_id;
            break;
        default:
            goto fail;
        }
    }
    return acl;
fail:
    posix_acl_release(acl);
    return static_cast<posix_acl*>(ERR_PTR(-EINVAL));
}

extern "C" void posix_acl_fix_xattr_from_user(void*, size_t) {}
extern "C" void posix_acl_fix_xattr_to_user(void*, size_t) {}

extern "C" int posix_acl_to_xattr(void*, const posix_acl* acl, void* buffer, size_t size) {
    size_t real_size = posix_acl_xattr_size(acl->a_count);
    if (!buffer) return static_cast<int>(real_size);
    if (real_size > size) return -ERANGE;
    auto* out = static_cast<char*>(buffer);
    posix_acl_xattr_header header = {POSIX_ACL_XATTR_VERSION};
    memcpy(out, &header, sizeof(header));
    for (u32 n = 0; n < acl->a_count; n++) {
        const posix_acl_entry* acl_e = &acl->a_entries[n];
        posix_acl_xattr_entry e = {acl_e->e_tag, acl_e->e_perm,
                                   (acl_e->e_tag == ACL_USER || acl_e->e_tag == ACL_GROUP) ? acl_e->e_id : ACL_UNDEFINED_ID};
        memcpy(out + sizeof(header) + n * sizeof(e), &e, sizeof(e));
    }
    return static_cast<int>(real_size);
}

// ---- the two handlers ----

namespace {

bool acl_capable_inode(const inode* i) { return (i->i_sb->s_flags & MS_POSIXACL) && !S_ISLNK(i->i_mode); }

size_t posix_acl_xattr_list(dentry* d, char* list, size_t list_size, const char*, size_t, int type) {
    if (!acl_capable_inode(d->d_inode)) return static_cast<size_t>(-EOPNOTSUPP);
    const char* xname = type == ACL_TYPE_ACCESS ? POSIX_ACL_XATTR_ACCESS : POSIX_ACL_XATTR_DEFAULT;
    size_t size = strlen(xname) + 1;
    if (list && size <= list_size) memcpy(list, xname, size);
    return size;
}

int posix_acl_xattr_get(dentry* d, const char*, void* value, size_t size, int type) {
    inode* i = d->d_inode;
    if (!acl_capable_inode(i)) return -EOPNOTSUPP;
    posix_acl* acl = get_acl(i, type);
    if (IS_ERR(acl)) return static_cast<int>(PTR_ERR(acl));
    if (!acl) return -ENODATA;
    int error = posix_acl_to_xattr(nullptr, acl, value, size);
    posix_acl_release(acl);
    return error;
}

int posix_acl_xattr_set(dentry* d, const char*, const void* value, size_t size, int, int type) {
    inode* i = d->d_inode;
    if (!(i->i_sb->s_flags & MS_POSIXACL) || !i->i_op->set_acl) return -EOPNOTSUPP;
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(i->i_mode)) return value ? -EACCES : 0;
    if (current_fsuid() != i->i_uid && !capable(CAP_FOWNER)) return -EPERM;
    posix_acl* acl = nullptr;
    if (value) {
        acl = posix_acl_from_xattr(nullptr, value, size);
        if (IS_ERR(acl)) return static_cast<int>(PTR_ERR(acl));
        if (acl) {
            int ret = posix_acl_valid(acl);
            if (ret) {
                posix_acl_release(acl);
                return ret;
            }
        }
    }
    int ret = i->i_op->set_acl(i, acl, type);
    posix_acl_release(acl);
    return ret;
}

}  // namespace

extern "C" constinit const xattr_handler posix_acl_access_xattr_handler = {
    .prefix = POSIX_ACL_XATTR_ACCESS,
    .flags = ACL_TYPE_ACCESS,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};

extern "C" constinit const xattr_handler posix_acl_default_xattr_handler = {
    .prefix = POSIX_ACL_XATTR_DEFAULT,
    .flags = ACL_TYPE_DEFAULT,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};
