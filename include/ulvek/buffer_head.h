// Buffer heads: one block of a block device or file as it lies in a page of
// the page cache, with its state, the lookup of device blocks, buffer I/O
// and the block-based page operations of disk file systems.
#pragma once

#include <asm/atomic.h>
#include <asm/bitops.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mm.h>
#include <ulvek/types.h>

struct buffer_head;
using bh_end_io_t = void (*)(buffer_head* bh, int uptodate);

struct buffer_head {
    unsigned long b_state;        // BUF_* bits, atomic
    buffer_head* b_page_next;     // next buffer of the page (a ring in offset order)
    page* b_owner_page;
    u64 b_blocknr;                // in units of b_size; all ones when unassigned
    u32 b_size;
    char* b_addr;                 // page address + offset
    bdev* b_dev;
    bh_end_io_t b_done;
    void* b_fs_data;
    list_link b_assoc_link;       // on an inode mapping's assoc_buffers
    address_space* b_assoc_owner;
    atomic_t b_refs;
};

enum buf_state : unsigned {
    BUF_UPTODATE, BUF_DIRTY, BUF_LOCKED, BUF_REQUESTED, BUF_PAGE_DONE_LOCK, BUF_MAPPED, BUF_NEW,
    BUF_ASYNC_READ, BUF_ASYNC_WRITE, BUF_DELAYED, BUF_BOUNDARY, BUF_WRITE_ERROR, BUF_UNWRITTEN,
    BUF_QUIET, BUF_META, BUF_PRIO, BUF_DEFER_COMPLETION, BUF_PRIVATE_START,
};

constexpr unsigned MAX_BUFS_PER_PAGE = 8;
constexpr u64 BLOCK_UNASSIGNED = ~0ULL;

static inline bool buffer_flag(const buffer_head* bh, buf_state bit) { return (bh->b_state >> bit) & 1; }
static inline void set_buffer_flag(buffer_head* bh, buf_state bit) { set_bit(bit, &bh->b_state); }
static inline void clear_buffer_flag(buffer_head* bh, buf_state bit) { clear_bit(bit, &bh->b_state); }
static inline bool test_set_buffer_flag(buffer_head* bh, buf_state bit) { return test_and_set_bit(bit, &bh->b_state); }
static inline bool test_clear_buffer_flag(buffer_head* bh, buf_state bit) { return test_and_clear_bit(bit, &bh->b_state); }
static inline bool buffer_uptodate(const buffer_head* bh) { return buffer_flag(bh, BUF_UPTODATE); }
static inline bool buffer_dirty(const buffer_head* bh) { return buffer_flag(bh, BUF_DIRTY); }
static inline bool buffer_locked(const buffer_head* bh) { return buffer_flag(bh, BUF_LOCKED); }
static inline bool buffer_mapped(const buffer_head* bh) { return buffer_flag(bh, BUF_MAPPED); }
static inline bool buffer_new(const buffer_head* bh) { return buffer_flag(bh, BUF_NEW); }

static inline void get_bh(buffer_head* bh) { atomic_inc(&bh->b_refs); }
static inline void put_bh(buffer_head* bh) { atomic_dec(&bh->b_refs); }

static inline bool page_has_buffers(const page* p) { return (p->flags >> PG_private) & 1; }
static inline buffer_head* page_buffers(page* p) { return reinterpret_cast<buffer_head*>(p->private_); }

// The mapping function of a file system: maps file block `block` of the
// inode into bh (b_size bytes wanted in, mapped out), allocating when
// create is set; 0 or a negative error.
struct fault_request;

using get_block_t = int (*)(inode* i, sector_t block, buffer_head* bh, int create);

// __getblk gives up after this many rounds of growing a page that keeps
// buffers of another size.
constexpr int GETBLK_MAX_RETRIES = 16;

// More buffer heads than a tenth of low memory holds: reclaim sheds the
// buffers of the pages it passes.
extern int buffer_heads_over_limit;

extern "C" {
// Records and page buffers.
buffer_head* alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head* bh);
buffer_head* alloc_page_buffers(page* p, unsigned long size, int retry);
void set_bh_page(buffer_head* bh, page* p, unsigned long offset);
void init_buffer(buffer_head* bh, bh_end_io_t done, void* fs_data);
void touch_buffer(buffer_head* bh);
void create_empty_buffers(page* p, unsigned long blocksize, unsigned long state_bits);
int try_to_free_buffers(page* p);
void buffer_check_dirty_writeback(page* p, bool* dirty, bool* writeback);
void buffer_init();

// Lookup and references.
buffer_head* __find_get_block(bdev* b, sector_t block, unsigned size);
buffer_head* __getblk_gfp(bdev* b, sector_t block, unsigned size, gfp_t gfp);
buffer_head* __getblk_slow(bdev* b, sector_t block, unsigned size, gfp_t gfp);
void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);
void invalidate_bh_lrus();

// Buffer I/O.
void __lock_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
__must_check int submit_bh(int rw, buffer_head* bh);
int _submit_bh(int rw, buffer_head* bh, unsigned long bio_flags);
buffer_head* __bread_gfp(bdev* b, sector_t block, unsigned size, gfp_t gfp);
void __breadahead(bdev* b, sector_t block, unsigned size);
__must_check int bh_submit_read(buffer_head* bh);
// 1 if the buffer is up to date; else 0 with it locked for bh_submit_read.
int bh_uptodate_or_lock(buffer_head* bh);
void ll_rw_block(int rw, int nr, buffer_head* bhs[]);
void write_dirty_buffer(buffer_head* bh, int rw);
__must_check int __sync_dirty_buffer(buffer_head* bh, int rw);
__must_check int sync_dirty_buffer(buffer_head* bh);
void mark_buffer_dirty(buffer_head* bh);
int __set_page_dirty_buffers(page* p);
void mark_buffer_async_write(buffer_head* bh);
void unmap_underlying_metadata(bdev* b, sector_t block);
void end_buffer_read_sync(buffer_head* bh, int uptodate);
void end_buffer_write_sync(buffer_head* bh, int uptodate);
void end_buffer_async_write(buffer_head* bh, int uptodate);
void write_boundary_block(bdev* b, sector_t block, unsigned size);

// Block-based page operations.
__must_check int block_read_full_page(page* p, get_block_t get_block);
__must_check int block_write_full_page(page* p, get_block_t get_block, wb_control* wbc);
__must_check int __block_write_begin(page* p, loff_t pos, unsigned len, get_block_t get_block);
__must_check int block_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                                   page** pagep, get_block_t get_block);
int block_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                    void* fsdata);
int generic_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                      void* fsdata);
void page_zero_new_buffers(page* p, unsigned from, unsigned to);
// write_begin of file systems without holes: zero-fills the file from
// *bytes (how far it is initialised) up to pos first.
__must_check int cont_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                                  page** pagep, void** fsdata, get_block_t get_block, loff_t* bytes);
// Extends a file to size by writing nothing there.
__must_check int generic_cont_expand_simple(inode* i, loff_t size);
// page_mkwrite of block-based files: maps (allocating) the blocks of the
// faulting page inside the file and dirties it. The first returns 0 with
// the page locked or an error; the second, the fault result bits.
__must_check int __block_page_mkwrite(vm_area_struct* area, fault_request* req, get_block_t get_block);
int block_page_mkwrite(vm_area_struct* area, fault_request* req, get_block_t get_block);
// The fault result for __block_page_mkwrite's 0 or error.
int block_page_mkwrite_return(int err);
// The disk block behind a file block for a bmap operation; 0 for a hole.
sector_t generic_block_bmap(address_space* mapping, sector_t block, get_block_t get_block);
int block_commit_write(page* p, unsigned from, unsigned to);
// Forgets a buffer a truncation passes over: clean, unmapped, not new.
void discard_buffer(buffer_head* bh);
void block_invalidatepage(page* p, unsigned offset, unsigned length);
int block_is_partially_uptodate(page* p, unsigned long from, unsigned long count);
__must_check int block_truncate_page(address_space* mapping, loff_t from, get_block_t get_block);
// The buffer of the locked page p holding byte offset (buffers made when
// it has none), mapped without allocating and read: 1 when it is ready to
// change, 0 for a hole, else the error.
__must_check int block_partial_buffer(page* p, unsigned offset, get_block_t get_block, buffer_head** bhp);

// Pages written without persistent buffers.
__must_check int nobh_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                                  page** pagep, void** fsdata, get_block_t get_block);
int nobh_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                   void* fsdata);

// Multi-page I/O.
int mpage_readpages(address_space* mapping, list_link* pages, unsigned nr_pages, get_block_t get_block);
int mpage_readpage(page* p, get_block_t get_block);
__must_check int mpage_writepages(address_space* mapping, wb_control* wbc, get_block_t get_block);
__must_check int mpage_writepage(page* p, get_block_t get_block, wb_control* wbc);
__must_check int nobh_writepage(page* p, get_block_t get_block, wb_control* wbc);
__must_check int nobh_truncate_page(address_space* mapping, loff_t from, get_block_t get_block);

// Buffers associated with inodes.
void mark_buffer_dirty_inode(buffer_head* bh, inode* i);
int inode_has_buffers(inode* i);
__must_check int sync_mapping_buffers(address_space* mapping);
void invalidate_inode_buffers(inode* i);
int remove_inode_buffers(inode* i);
}

static inline void lock_buffer(buffer_head* bh) {
    if (test_set_buffer_flag(bh, BUF_LOCKED)) __lock_buffer(bh);
}
static inline bool trylock_buffer(buffer_head* bh) { return !test_set_buffer_flag(bh, BUF_LOCKED); }
static inline void wait_on_buffer(buffer_head* bh) {
    if (buffer_locked(bh)) __wait_on_buffer(bh);
}
static inline void brelse(buffer_head* bh) {
    if (bh) __brelse(bh);
}
static inline buffer_head* __getblk(bdev* b, sector_t block, unsigned size) { return __getblk_gfp(b, block, size, 0); }
static inline buffer_head* __bread(bdev* b, sector_t block, unsigned size) { return __bread_gfp(b, block, size, 0); }
