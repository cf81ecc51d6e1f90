// POSIX access-control lists: the in-memory list, its checks and mode
// conversions, the per-inode cache and the extended-attribute form.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>

struct dentry;
struct inode;
struct xattr_handler;

// Entry tags.
constexpr u16 ACL_USER_OBJ = 0x01;
constexpr u16 ACL_USER = 0x02;
constexpr u16 ACL_GROUP_OBJ = 0x04;
constexpr u16 ACL_GROUP = 0x08;
constexpr u16 ACL_MASK = 0x10;
constexpr u16 ACL_OTHER = 0x20;

// Entry permissions.
constexpr u16 ACL_READ = 0x04;
constexpr u16 ACL_WRITE = 0x02;
constexpr u16 ACL_EXECUTE = 0x01;

constexpr int ACL_TYPE_ACCESS = 0x8000;
constexpr int ACL_TYPE_DEFAULT = 0x4000;

constexpr u32 ACL_UNDEFINED_ID = 0xFFFFFFFF;

struct posix_acl_entry {
    u16 e_tag;
    u16 e_perm;
    u32 e_id;  // uid for ACL_USER, gid for ACL_GROUP
};

// Immutable once published; freed a grace period after the last reference.
struct posix_acl {
    union {
        atomic_t a_refcount;
        rcu_callback a_rcu;
    };
    u32 a_count;
    posix_acl_entry a_entries[];
};

// The cache fields of an inode hold this when the file system must be asked.
#define ACL_NOT_CACHED (reinterpret_cast<posix_acl*>(-1))

// The extended-attribute form (little-endian).
constexpr u32 POSIX_ACL_XATTR_VERSION = 2;
constexpr char POSIX_ACL_XATTR_ACCESS[] = "system.posix_acl_access";
constexpr char POSIX_ACL_XATTR_DEFAULT[] = "system.posix_acl_default";

struct posix_acl_xattr_entry {
    u16 e_tag;
    u16 e_perm;
    u32 e_id;
};
struct posix_acl_xattr_header {
    u32 a_version;
};
static_assert(sizeof(posix_acl_xattr_entry) == 8 && sizeof(posix_acl_xattr_header) == 4);

static inline size_t posix_acl_xattr_size(u32 count) {
    return sizeof(posix_acl_xattr_header) + count * sizeof(posix_acl_xattr_entry);
}

extern "C" {
extern const xattr_handler posix_acl_access_xattr_handler;
extern const xattr_handler posix_acl_default_xattr_handler;

posix_acl* posix_acl_alloc(u32 count, gfp_t flags);
void posix_acl_init(posix_acl* acl, u32 count);
__must_check posix_acl* posix_acl_from_mode(u16 mode, gfp_t flags);
__must_check int posix_acl_valid(const posix_acl* acl);
__must_check int posix_acl_equiv_mode(const posix_acl* acl, u16* mode_p);
__must_check int posix_acl_create_masq(posix_acl* acl, u16* mode_p);
__must_check int __posix_acl_create(posix_acl** acl, gfp_t gfp, u16* mode_p);
__must_check int __posix_acl_chmod(posix_acl** acl, gfp_t gfp, u16 mode);
__must_check int posix_acl_permission(inode* i, const posix_acl* acl, int want);
__must_check posix_acl* posix_acl_from_xattr(void* user_ns, const void* value, size_t size);
__must_check int posix_acl_to_xattr(void* user_ns, const posix_acl* acl, void* buffer, size_t size);
// Map the ids of an ACL value between the caller's user namespace and the
// kernel's; with one user namespace there is nothing to map.
void posix_acl_fix_xattr_from_user(void* value, size_t size);
void posix_acl_fix_xattr_to_user(void* value, size_t size);
void posix_acl_release(posix_acl* acl);

posix_acl** acl_by_type(inode* i, int type);
posix_acl* get_cached_acl(inode* i, int type);
posix_acl* get_cached_acl_rcu(inode* i, int type);
void set_cached_acl(inode* i, int type, posix_acl* acl);
void forget_cached_acl(inode* i, int type);
void forget_all_cached_acls(inode* i);
// A new inode of a file system that keeps ACLs only in the cache has none.
void cache_no_acl(inode* i);

__must_check posix_acl* get_acl(inode* i, int type);
__must_check int posix_acl_create(inode* dir, u16* mode, posix_acl** default_acl, posix_acl** acl);
__must_check int posix_acl_chmod(inode* i, u16 mode);
__must_check int simple_set_acl(inode* i, posix_acl* acl, int type);
__must_check int simple_acl_create(inode* dir, inode* i);
}

static inline posix_acl* posix_acl_dup(posix_acl* acl) {
    if (acl) atomic_inc(&acl->a_refcount);
    return acl;
}
