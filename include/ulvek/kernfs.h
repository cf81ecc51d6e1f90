// kernfs: an in-memory tree of named directories, files and links that
// sysfs builds on. The VFS objects are made from the tree on demand; every
// call into an owner's operations runs under an active reference, so that
// removing a node waits for the calls in flight and refuses later ones.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/err.h>
#include <ulvek/idr.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rbtree.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct dentry;
struct file;
struct fs_type;
struct inode;
struct iattr;
struct seq_file;
struct super_block;
struct kernfs_root;
struct kernfs_file_ops;
struct kernfs_open_node;
struct kernfs_iattrs;

// Node kinds (flags bits 0-3).
enum kernfs_node_type : u16 {
    KERNFS_DIR = 0x0001,
    KERNFS_FILE = 0x0002,
    KERNFS_LINK = 0x0004,
};
constexpr u16 KERNFS_TYPE_MASK = 0x000f;

// Node flags.
constexpr u16 KERNFS_ACTIVATED = 0x0010;
constexpr u16 KERNFS_NS = 0x0020;
constexpr u16 KERNFS_HAS_SEQ_SHOW = 0x0040;
constexpr u16 KERNFS_HAS_MMAP = 0x0080;
constexpr u16 KERNFS_SUICIDAL = 0x0400;
constexpr u16 KERNFS_SUICIDED = 0x0800;

// The active count of a node nobody may use: INT_MIN + 1.
constexpr int KN_DEACTIVATED_BIAS = static_cast<int>(0x80000001u);

struct kernfs_elem_dir {
    unsigned long subdirs;
    rbtree_root children;
    kernfs_root* root;
};

struct kernfs_elem_symlink {
    struct kernfs_node* target_kn;
};

struct kernfs_elem_attr {
    const kernfs_file_ops* ops;
    kernfs_open_node* open;
    loff_t size;
    struct kernfs_node* notify_next;  // non-null exactly while on the notify list
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    kernfs_node* parent;
    const char* name;
    rbtree_node rb;
    const void* ns;
    unsigned int hash;
    union {
        kernfs_elem_dir dir;
        kernfs_elem_symlink symlink;
        kernfs_elem_attr attr;
    };
    void* priv;
    u16 flags;
    u16 mode;
    unsigned int ino;
    kernfs_iattrs* iattr;
};

struct kernfs_dir_ops {
    int (*remount_fs)(kernfs_root* root, int* flags, char* data);
    int (*show_options)(seq_file* sf, kernfs_root* root);
    int (*mkdir)(kernfs_node* parent, const char* name, u16 mode);
    int (*rmdir)(kernfs_node* kn);
    int (*rename)(kernfs_node* kn, kernfs_node* new_parent, const char* new_name);
};

// Root flags.
constexpr unsigned KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001;
constexpr unsigned KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002;

struct kernfs_root {
    kernfs_node* kn;
    unsigned int flags;
    ida ino_ida;
    const kernfs_dir_ops* syscall_ops;
    list_link supers;  // guards: kernfs_mutex
    waitqueue_head deactivate_waitq;
};

struct kernfs_open_file {
    kernfs_node* kn;
    ::file* file;
    void* priv;
    ::mutex mutex;  // guards: one open file's calls into the owner
    int event;
    list_link list;
    char* prealloc_buf;
    size_t atomic_write_len;
    bool mmapped;
    const void* vm_ops;
};

struct kernfs_file_ops {
    int (*seq_show)(seq_file* sf, void* v);
    void* (*seq_start)(seq_file* sf, loff_t* ppos);
    void* (*seq_next)(seq_file* sf, void* v, loff_t* ppos);
    void (*seq_stop)(seq_file* sf, void* v);
    ssize_t (*read)(kernfs_open_file* of, char* buf, size_t bytes, loff_t off);
    size_t atomic_write_len;
    bool prealloc;
    ssize_t (*write)(kernfs_open_file* of, char* buf, size_t bytes, loff_t off);
    int (*mmap)(kernfs_open_file* of, void* vma);
};

static inline kernfs_node_type kernfs_type(const kernfs_node* kn) {
    return static_cast<kernfs_node_type>(kn->flags & KERNFS_TYPE_MASK);
}
static inline bool kernfs_ns_enabled(const kernfs_node* kn) { return kn->flags & KERNFS_NS; }
static inline void kernfs_enable_ns(kernfs_node* kn) { kn->flags |= KERNFS_NS; }
static inline kernfs_root* kernfs_root_of(kernfs_node* kn) {
    if (kn->parent) kn = kn->parent;
    return kn->dir.root;
}

extern "C" {
extern mutex kernfs_mutex;

void kernfs_init();

kernfs_root* kernfs_create_root(const kernfs_dir_ops* scops, unsigned int flags, void* priv);
void kernfs_destroy_root(kernfs_root* root);

kernfs_node* kernfs_create_dir_ns(kernfs_node* parent, const char* name, u16 mode, void* priv, const void* ns);
kernfs_node* __kernfs_create_file(kernfs_node* parent, const char* name, u16 mode, loff_t size,
                                  const kernfs_file_ops* ops, void* priv, const void* ns);
kernfs_node* kernfs_create_link(kernfs_node* parent, const char* name, kernfs_node* target);
kernfs_node* kernfs_new_node(kernfs_node* parent, const char* name, u16 mode, unsigned flags);
__must_check int kernfs_add_one(kernfs_node* kn);
void kernfs_activate(kernfs_node* kn);
kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns);

void kernfs_get(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);
kernfs_node* kernfs_get_active(kernfs_node* kn);
void kernfs_put_active(kernfs_node* kn);
void kernfs_break_active_protection(kernfs_node* kn);
void kernfs_unbreak_active_protection(kernfs_node* kn);

void kernfs_remove(kernfs_node* kn);
int kernfs_remove_by_name_ns(kernfs_node* parent, const char* name, const void* ns);
bool kernfs_remove_self(kernfs_node* kn);
__must_check int kernfs_rename_ns(kernfs_node* kn, kernfs_node* new_parent, const char* new_name,
                                  const void* new_ns);

size_t kernfs_name(kernfs_node* kn, char* buf, size_t buflen);
char* kernfs_path(kernfs_node* kn, char* buf, size_t buflen);
void pr_cont_kernfs_name(kernfs_node* kn);
void pr_cont_kernfs_path(kernfs_node* kn);
kernfs_node* kernfs_get_parent(kernfs_node* kn);
kernfs_node* kernfs_node_from_dentry(dentry* d);

__must_check int kernfs_setattr(kernfs_node* kn, const iattr* iattr);
void kernfs_notify(kernfs_node* kn);

dentry* kernfs_mount_ns(fs_type* fs_type, int flags, kernfs_root* root, unsigned long magic, bool* new_sb_created,
                        const void* ns);
void kernfs_kill_sb(super_block* sb);
const void* kernfs_super_ns(super_block* sb);
kernfs_root* kernfs_root_from_sb(super_block* sb);
super_block* kernfs_pin_sb(kernfs_root* root, const void* ns);
}

static inline kernfs_node* kernfs_find_and_get(kernfs_node* kn, const char* name) {
    return kernfs_find_and_get_ns(kn, name, nullptr);
}
static inline kernfs_node* kernfs_create_dir(kernfs_node* parent, const char* name, u16 mode, void* priv) {
    return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}
static inline int kernfs_remove_by_name(kernfs_node* parent, const char* name) {
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}
