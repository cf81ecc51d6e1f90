// Shared memory (tmpfs): memory-backed files, shared anonymous mappings,
// System V segments and memfd files.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/spinlock.h>
#include <ulvek/xattr.h>

struct vm_area_struct;
struct vfsmount;
struct user_struct;

// Seal bits (memfd); user-visible values.
constexpr unsigned seal_no_more_seals = 0x1;
constexpr unsigned seal_no_shrink = 0x2;
constexpr unsigned seal_no_grow = 0x4;
constexpr unsigned seal_no_write = 0x8;
constexpr unsigned seal_all = 0xf;

// fcntl commands handled by tmpfs.
constexpr unsigned F_ADD_SEALS = 1033;
constexpr unsigned F_GET_SEALS = 1034;

// memfd_create flags.
constexpr unsigned MFD_CLOEXEC = 0x1;
constexpr unsigned MFD_ALLOW_SEALING = 0x2;

constexpr unsigned long TMPFS_MAGIC = 0x01021994;

// The per-inode record; the VFS inode is embedded at the end.
struct shmem_inode {
    spinlock lock;  // guards: allocated_pages, swapped_pages, flags
    unsigned seals;
    unsigned long flags;  // AREA_NO_RESERVE, and AREA_LOCKED while locked
    unsigned long allocated_pages;  // in the page cache or in swap
    unsigned long swapped_pages;
    list_link swaplist_link;
    simple_xattr_head xattrs;  // "security." and "trusted." attributes
    inode vfs_inode;
};

struct shmem_mount_info {
    unsigned long page_limit;  // 0: unlimited
    percpu_counter pages_used;
    unsigned long inode_limit;  // 0: unlimited
    unsigned long inodes_left;
    spinlock limits_lock;  // guards: the limits, inodes_left
    u32 root_uid, root_gid;
    u16 root_mode;
    void* policy;  // always null: no memory policies
};

static inline shmem_inode* SHMEM_I(inode* i) { return container_of(i, shmem_inode, vfs_inode); }
static inline shmem_mount_info* SHMEM_SB(super_block* sb) { return static_cast<shmem_mount_info*>(sb->s_fs_info); }

// Modes of shmem_getpage_gfp.
enum sgp_type : int {
    GETPAGE_READ,    // holes and preallocated pages give no page
    GETPAGE_CACHE,   // holes are allocated, cleared and up to date
    GETPAGE_DIRTY,   // as cache, and the page is dirtied
    GETPAGE_WRITE,   // beyond the end allowed, new pages not cleared
    GETPAGE_FALLOC,  // beyond the end allowed, new pages not up to date
};

extern "C" {
extern vfsmount* shm_mnt;
extern const file_operations shmem_file_operations;

int shmem_init();  // start-up ignores the result: later users see it in shm_mnt
int shmem_fill_super(super_block* sb, void* data, int silent);
__must_check file* shmem_file_setup(const char* name, loff_t size, unsigned long flags);
__must_check file* shmem_kernel_file_setup(const char* name, loff_t size, unsigned long flags);
__must_check int shmem_zero_setup(vm_area_struct* area);
bool shmem_mapping(address_space* mapping);
// Pages of the file that are in memory.
unsigned long shmem_file_resident_pages(file* f);
// Pages of the file that are out in swap.
unsigned long shmem_file_swapped_pages(file* f);
void shmem_truncate_range(inode* i, loff_t lstart, loff_t lend);
__must_check int shmem_getpage_gfp(inode* i, unsigned long index, page** pagep, sgp_type sgp, gfp_t gfp,
                                   int* fault_type);
__must_check page* shmem_read_mapping_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
__must_check int shmem_lock(file* f, int lock, user_struct* user);
void shmem_unlock_mapping(address_space* mapping);

// Seals and memfd.
__must_check long shmem_fcntl(file* f, unsigned int cmd, unsigned long arg);
__must_check int shmem_add_seals(file* f, unsigned seals);
__must_check int shmem_get_seals(file* f);
long sys_memfd_create(const char* uname, unsigned int flags);
}

struct vm_area_struct;
// Backs a shared mapping with a fresh zero-filled shared-memory object.
int shmem_zero_setup(vm_area_struct* area);
