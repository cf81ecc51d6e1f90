// The /proc file system's private records: registry entries, the inode
// that wraps the VFS inode, and the links between its parts.
#pragma once

#include <asm/atomic.h>
#include <ulvek/completion.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rbtree.h>
#include <ulvek/seq_file.h>
#include <ulvek/spinlock.h>

struct pid;
struct ctl_table;
struct sysctl_header;
struct proc_ns_ops;

// One file, directory or link of the registry.
struct proc_dir_entry {
    u32 low_ino;
    u16 mode;
    u32 nlink;
    u32 uid, gid;
    loff_t size;
    const inode_operations* proc_iops;
    const file_operations* proc_fops;
    proc_dir_entry* parent;
    rbtree_root subdir;
    rbtree_node subdir_node;
    void* data;
    atomic_t count;     // references; the record goes at 0
    atomic_t in_use;    // calls in progress; negative once removal began
    completion* pde_unload_completion;
    list_link pde_openers;  // guards: pde_unload_lock
    spinlock pde_unload_lock;
    u8 namelen;
    const char* name;  // the bytes follow the record in its allocation
};

// What the /proc mount keeps for its pid namespace.
struct proc_mount_state {
    vfsmount* proc_mnt;  // the namespace's internal mount, made with its first pid
    dentry* proc_self;
    dentry* proc_thread_self;
    u32 pid_gid;   // members of this group are exempt from hide_pid
    int hide_pid;  // 0, 1 or 2
};
extern proc_mount_state proc_mnt_state;

// A removal adds this bias to in_use; the count is then negative.
constexpr int PDE_BIAS = static_cast<int>(0x80000000u);

// One open of a regular file whose operations have a release.
struct proc_open_record {
    file* f;
    list_link lh;
    int closing;
    completion* c;
};

// A per-process file's way of producing its contents.
union proc_op {
    int (*proc_get_link)(dentry*, path*);
    int (*proc_show)(seq_file*, void* ns, pid*, void* task);
};

struct proc_inode {
    ::pid* pid_ref;  // the process a per-process inode follows
    int fd;
    proc_op op;
    proc_dir_entry* pde;
    sysctl_header* sysctl;
    ctl_table* sysctl_entry;
    const proc_ns_ops* ns_ops;
    inode vfs_inode;
};

static inline proc_inode* PROC_I(const inode* i) {
    return container_of(const_cast<inode*>(i), proc_inode, vfs_inode);
}
static inline proc_dir_entry* PDE(const inode* i) { return PROC_I(i)->pde; }

static inline bool S_ISDIR_PDE(const proc_dir_entry* de) { return S_ISDIR(de->mode); }
static inline proc_dir_entry* pde_get(proc_dir_entry* de) {
    atomic_inc(&de->count);
    return de;
}

extern proc_dir_entry proc_root;
extern spinlock proc_subdir_lock;
extern const file_operations proc_reg_file_ops;
extern const file_operations proc_dir_operations;
extern const inode_operations proc_dir_inode_operations;
extern const inode_operations proc_file_inode_operations;
extern const inode_operations proc_link_inode_operations;
extern const super_operations proc_sops;

// The file operations of a /proc file whose whole text one show function
// prints (a single-record file).
template <int (*Show)(seq_file*, void*)>
struct single_show_file {
    static int open(inode* i, file* f) { return single_open(f, Show, PDE_DATA(i)); }
    static constexpr file_operations fops = {
        .llseek = seq_lseek,
        .read = seq_read,
        .open = open,
        .release = single_release,
    };
};

extern "C" {
// generic.cpp
void pde_put(proc_dir_entry* de);
proc_dir_entry* proc_create_unlinked(const char* name, u16 mode, u32 nlink);
dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d);
int proc_readdir_de(proc_dir_entry* de, file* f, readdir_ctx* ctx);
dentry* proc_lookup(inode* dir, dentry* d, unsigned int flags);
int proc_readdir(file* f, readdir_ctx* ctx);
__must_check int proc_alloc_inum(unsigned* inum);
void proc_free_inum(unsigned inum);
bool proc_name_is_pid(const char* name, unsigned len);

// proc_sysctl.cpp: /proc/sys and the registry behind it
void proc_sys_init();
void sysctl_head_put(sysctl_header* h);

// inode.cpp
inode* proc_get_inode(super_block* sb, proc_dir_entry* de);
void proc_init_inodecache();
void proc_entry_rundown(proc_dir_entry* de);

// root.cpp
int proc_remount(super_block* sb, int* flags, char* data);
int proc_show_options(seq_file* m, dentry* root);

// the per-process directories (absent until processes are shown)
dentry* proc_pid_lookup(inode* dir, dentry* d, unsigned int flags);
int proc_pid_readdir(file* f, readdir_ctx* ctx);

// self.cpp
void proc_self_init();

// proc_net.cpp
void proc_net_init();
void proc_thread_self_init();
__must_check int proc_setup_self(super_block* sb);
__must_check int proc_setup_thread_self(super_block* sb);

// tty.cpp
void proc_tty_init();

// pid_mem.cpp: seeking in files indexed by address or frame number (from
// the start or the current position; they have no end to seek from)
loff_t mem_lseek(file* f, loff_t offset, int whence);

// page.cpp: the kpageflags word of a page descriptor (null: a hole)
u64 stable_page_flags(const page* p);
}
