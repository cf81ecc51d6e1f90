// Extended attributes: name/value pairs on inodes, dispatched by name
// prefix, and the attribute lists of in-memory file systems.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct dentry;
struct inode;

// Limits of the calls: a name fits a 256-byte buffer with its NUL.
constexpr size_t XATTR_NAME_MAX = 255;
constexpr size_t XATTR_SIZE_MAX = 65536;
constexpr size_t XATTR_LIST_MAX = 65536;

// Flags of the set calls.
constexpr int XATTR_CREATE = 0x1;   // fail if the attribute exists
constexpr int XATTR_REPLACE = 0x2;  // fail if it does not

constexpr char XATTR_SECURITY_PREFIX[] = "security.";
constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";
constexpr char XATTR_USER_PREFIX[] = "user.";
constexpr size_t XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;
constexpr size_t XATTR_SYSTEM_PREFIX_LEN = sizeof(XATTR_SYSTEM_PREFIX) - 1;
constexpr size_t XATTR_TRUSTED_PREFIX_LEN = sizeof(XATTR_TRUSTED_PREFIX) - 1;
constexpr size_t XATTR_USER_PREFIX_LEN = sizeof(XATTR_USER_PREFIX) - 1;

// The handler of one name prefix; a super block points to a null-terminated
// array of them (s_xattr). flags is handed back to the operations.
struct xattr_handler {
    const char* prefix;
    int flags;
    size_t (*list)(dentry*, char* list, size_t list_size, const char* name, size_t name_len, int flags);
    int (*get)(dentry*, const char* name, void* buffer, size_t size, int flags);
    // A null value removes the attribute.
    int (*set)(dentry*, const char* name, const void* value, size_t size, int xflags, int flags);
};

// The attribute list of an in-memory inode.
struct simple_xattr_head {
    list_link head;
    spinlock lock;  // guards: head
};

// One attribute: the value bytes follow the record in the same allocation.
struct simple_xattr {
    list_link list;
    char* name;  // a separate allocation
    u32 size;
    char value[];
};

static inline void simple_xattrs_init(simple_xattr_head* x) {
    INIT_LIST_HEAD(&x->head);
    spin_lock_init(&x->lock);
}

extern "C" {
__must_check int xattr_permission(inode* i, const char* name, int mask);
__must_check int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
__must_check int __vfs_setxattr_noperm(dentry* d, const char* name, const void* value, size_t size, int flags);
__must_check ssize_t vfs_getxattr(dentry* d, const char* name, void* value, size_t size);
__must_check ssize_t vfs_listxattr(dentry* d, char* list, size_t size);
__must_check int vfs_removexattr(dentry* d, const char* name);
__must_check ssize_t vfs_getxattr_alloc(dentry* d, const char* name, char** xattr_value, size_t xattr_size,
                                        gfp_t flags);
__must_check int vfs_xattr_cmp(dentry* d, const char* name, const char* value, size_t size, gfp_t flags);
// No security module: always -EOPNOTSUPP.
__must_check ssize_t xattr_getsecurity(inode* i, const char* name, void* value, size_t size);

// Fillers of the four inode slots for file systems with s_xattr handlers.
__must_check ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size);
__must_check ssize_t generic_listxattr(dentry* d, char* buffer, size_t buffer_size);
__must_check int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
__must_check int generic_removexattr(dentry* d, const char* name);

// In-memory lists.
simple_xattr* simple_xattr_alloc(const void* value, size_t size);
__must_check int simple_xattr_get(simple_xattr_head* xattrs, const char* name, void* buffer, size_t size);
__must_check int simple_xattr_set(simple_xattr_head* xattrs, const char* name, const void* value, size_t size,
                                  int flags);
__must_check int simple_xattr_remove(simple_xattr_head* xattrs, const char* name);
__must_check ssize_t simple_xattr_list(simple_xattr_head* xattrs, char* buffer, size_t size);
void simple_xattr_list_add(simple_xattr_head* xattrs, simple_xattr* new_xattr);
// Frees every attribute of a dying inode's list.
void simple_xattrs_free(simple_xattr_head* xattrs);
}
