// Declarations shared by the tmpfs files only.
#pragma once

#include <ulvek/mm.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/swap.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/falloc.h>

// A directory grows by this much per entry.
constexpr loff_t BOGO_DIRENT_SIZE = 20;
constexpr loff_t BOGO_DIR_SIZE = 40;
// Entries handled per batch by truncation, seeking and pin scans.
constexpr unsigned SHMEM_BATCH = 14;

// Published through the inode's private pointer (under i_lock) while a
// fallocate or a hole punch runs on it.
struct falloc_progress {
    waitqueue_head* punch_waitq;  // a punch; null during allocation
    unsigned long start;          // first page index
    unsigned long next;           // first index not yet reached
    unsigned long pages_allocated;
    unsigned long pages_unswapped;
};

// A page pushed out to swap leaves its slot in the file's tree as an
// exceptional entry: the entry value times 4, plus 2.
static inline void* swp_to_radix_entry(swap_entry e) { return reinterpret_cast<void*>((e.val << 2) | 2); }
static inline swap_entry radix_to_swp_entry(void* entry) { return {reinterpret_cast<unsigned long>(entry) >> 2}; }

extern "C" {
extern const vm_operations_struct shmem_vm_ops;
extern const address_space_ops shmem_aops;

// Page accounting against the mount and the commit charge.
bool shmem_charge_mount_page(inode* i);
void shmem_uncharge_mount_pages(inode* i, long pages);
int shmem_acct_block(unsigned long flags);
void shmem_unacct_blocks(unsigned long flags, long pages);
void shmem_recalc_inode(inode* i);  // info->lock held

__must_check int shmem_mmap(file* f, void* area);
__must_check ssize_t shmem_file_read_iter(kiocb* iocb, iov_iter* to);
__must_check ssize_t shmem_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
loff_t shmem_file_llseek(file* f, loff_t offset, int whence);
__must_check long shmem_fallocate(file* f, int mode, loff_t offset, loff_t len);
void shmem_undo_range(inode* i, loff_t lstart, loff_t lend, bool unfalloc);
// Removes user mappings of the file's bytes [start, start + len) (len 0:
// to the end); private copies too when even_cows.
void shmem_unmap_range(inode* i, loff_t start, loff_t len, bool even_cows);
void shmem_unmap_pages(inode* i, unsigned long first, unsigned long last, bool even_cows);

// Swap: the write-page operation reclaim calls, putting a page back in
// place of its swap entry, freeing an entry the file no longer needs, and
// leaving the list swapoff searches.
__must_check int shmem_writepage(page* p, wb_control* wbc);
__must_check int shmem_add_to_page_cache(page* p, address_space* mapping, unsigned long index, void* expected);
__must_check int shmem_free_swap(address_space* mapping, unsigned long index, void* radswap);
bool shmem_confirm_swap(address_space* mapping, unsigned long index, swap_entry e);
void shmem_swaplist_remove(inode* i);
}
