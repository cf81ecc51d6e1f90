// The page cache beyond what every file system needs: lookups with flags,
// gang and tagged lookups, page waits, writeback waits and error reports,
// readahead, truncation and invalidation.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/writeback.h>

// pagecache_get_page flags.
constexpr int PCGET_ACCESSED = 0x01;
constexpr int PCGET_LOCK = 0x02;
constexpr int PCGET_CREATE = 0x04;
constexpr int PCGET_WRITE = 0x08;
constexpr int PCGET_NOFS = 0x10;
constexpr int PCGET_NOWAIT = 0x20;

// What a readpage may return after it dropped a page it found truncated.
constexpr int PAGE_OP_TRUNCATED = 0x80001;

constexpr unsigned MAX_SANE_READAHEAD = 512;

// The file mapping of a page; null for anonymous pages, whose mapping
// word holds their reverse-map anchor.
static inline address_space* page_file_mapping(const page* p) {
    return PageAnon(p) ? nullptr : static_cast<address_space*>(p->mapping);
}

static inline gfp_t mapping_alloc_mask(const address_space* m) { return m->flags & MAPPING_GFP_MASK; }

extern "C" {
page* pagecache_get_page(address_space* mapping, unsigned long index, int flags, gfp_t gfp);
page* find_get_entry(address_space* mapping, unsigned long index);
page* find_lock_entry(address_space* mapping, unsigned long index);
unsigned find_get_pages(address_space* mapping, unsigned long start, unsigned nr, page** pages);
// Pages (referenced) and shadow entries (not) from start on, with the
// index of each; the number found.
unsigned find_get_entries(address_space* mapping, unsigned long start, unsigned nr, page** entries,
                          unsigned long* indices);
unsigned find_get_pages_contig(address_space* mapping, unsigned long start, unsigned nr, page** pages);
unsigned find_get_pages_tag(address_space* mapping, unsigned long* index, unsigned tag, unsigned nr, page** pages);
unsigned long page_cache_next_hole(address_space* mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_hole(address_space* mapping, unsigned long index, unsigned long max_scan);
int try_to_release_page(page* p, gfp_t gfp);

// Page waits.
void __lock_page(page* p);
__must_check int __lock_page_killable(page* p);
static inline bool trylock_page(page* p) { return !test_and_set_bit(PG_locked, &p->flags); }
__must_check int lock_page_killable(page* p);
void wait_on_page_bit(page* p, int bit);
// 0 once the bit is clear, -EINTR on a fatal signal (-EAGAIN: the timeout
// in jiffies passed first).
__must_check int wait_on_page_bit_killable(page* p, int bit);
__must_check int wait_on_page_bit_killable_timeout(page* p, int bit, unsigned long timeout);
static inline __must_check int wait_on_page_locked_killable(page* p) {
    return wait_on_page_bit_killable(p, PG_locked);
}
// The hashed queue the page's lock and writeback waiters sleep on.
waitqueue_head* page_waitqueue(page* p);
// Adds a waiter with its own wake function to the queue of the page's lock.
void add_page_wait_queue(page* p, waitqueue_entry* waiter);
// The fault-time lock: 1 with the page locked; 0 without it, the map lock
// released unless the fault flags forbid waiting (see FR_MAY_RETRY).
__must_check int __lock_page_or_retry(page* p, mm_struct* mm, unsigned fault_flags);
static inline __must_check int lock_page_or_retry(page* p, mm_struct* mm, unsigned fault_flags) {
    return trylock_page(p) || __lock_page_or_retry(p, mm, fault_flags);
}
static inline void wait_on_page_locked(page* p) { wait_on_page_bit(p, PG_locked); }
static inline void wait_on_page_writeback(page* p) { wait_on_page_bit(p, PG_writeback); }
void end_page_writeback(page* p);
void page_endio(page* p, int rw, int err);

// Writing back and waiting.
__must_check int filemap_check_errors(address_space* mapping);
__must_check int filemap_fdatawrite(address_space* mapping);
__must_check int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end);
// Starts (SYNC_NO_WAIT) or does (SYNC_WAIT_ALL) writeback of the byte range.
int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, wb_sync_mode mode);
__must_check int filemap_flush(address_space* mapping);
__must_check int filemap_fdatawait(address_space* mapping);
__must_check int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end);
// Waits for writeback without taking the mapping's recorded errors: sync's
// own waits leave them for the files' fsync.
void filemap_fdatawait_keep_errors(address_space* mapping);
__must_check int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end);
// Records a write error for the files of a mapping (every opener's next
// fsync sees it once) and for filemap_check_errors.
void mapping_set_error(address_space* mapping, int err);
// The error a file has not seen yet, reported once to that file.
__must_check int file_check_and_advance_wb_err(file* f);
__must_check int file_write_and_wait_range(file* f, loff_t start, loff_t end);

// Readahead.
void file_ra_state_init(file_ra_state* ra, address_space* mapping);
void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, file* f, unsigned long index,
                               unsigned long req_pages);
void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, file* f, page* p,
                                unsigned long index, unsigned long req_pages);
int __do_page_cache_readahead(address_space* mapping, file* f, unsigned long index, unsigned long nr_pages,
                              unsigned long lookahead);
__must_check int force_page_cache_readahead(address_space* mapping, file* f, unsigned long index,
                                            unsigned long nr_pages);
static inline unsigned long max_sane_readahead(unsigned long n) { return n < MAX_SANE_READAHEAD ? n : MAX_SANE_READAHEAD; }
__must_check int read_cache_pages(address_space* mapping, list_link* pages, int (*filler)(void*, page*), void* data);
long sys_readahead(int fd, loff_t offset, size_t count);

// Reading through a filler.
page* read_cache_page(address_space* mapping, unsigned long index, int (*filler)(void*, page*), void* data);
page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp);

// Writing.
__must_check int generic_write_checks(file* f, loff_t* pos, size_t* count, int isblk);
__must_check ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from);
__must_check ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from, loff_t pos);

// The owner's write_begin and write_end, for kernel code writing file pages.
__must_check int pagecache_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                                       page** pagep, void** fsdata);
int pagecache_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                        void* fsdata);

// Truncation and invalidation.
void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend);
// Punches [lstart, lend] out of the cache: the whole pages leave (and user
// mappings of them), the partial ones are zeroed there.
void truncate_pagecache_range(inode* i, loff_t lstart, loff_t lend);
// Removes one locked page of the mapping (-EIO if it already left).
__must_check int truncate_inode_page(address_space* mapping, page* p);
// The error_remove_page of file systems: regular files only (-EIO).
int generic_error_remove_page(address_space* mapping, page* p);
// 1 if the locked page was clean, unmapped and idle and left the cache.
int invalidate_inode_page(page* p);
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
__must_check int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end);
__must_check int invalidate_inode_pages2(address_space* mapping);
void do_invalidatepage(page* p, unsigned offset, unsigned length);
void pagecache_isize_extended(inode* i, loff_t from, loff_t to);
// The page cache's own handlers of a file mapping, for file systems
// that map files their own way but fault pages in as usual: faults read
// the page cache.
int filemap_fault(vm_area_struct* area, fault_request* req);
void filemap_map_pages(vm_area_struct* area, fault_request* req);
// The first write to a page through a shared mapping: the page is dirtied
// and returned locked.
int filemap_page_mkwrite(vm_area_struct* area, fault_request* req);
// Write-protects and cleans every shared mapping of a locked page; the
// number of entries that were dirty or writable, each a way the page may
// have been or be written behind the caller's back.
int page_mkclean(page* p);
void __delete_from_page_cache(page* p, void* shadow);
// Puts the locked new page in the locked old page's place (same mapping and
// index; the old page leaves the cache); 0 or the node preload's error.
__must_check int replace_page_cache_page(page* old, page* np, gfp_t gfp);
}

// Takes the file pages of [holebegin, holebegin + holelen) (0: to the end)
// out of every area mapping the file; private copies stay unless even_cows.
void unmap_mapping_range(address_space* mapping, loff_t holebegin, loff_t holelen, int even_cows);
extern "C" __must_check int generic_file_readonly_mmap(file* f, void* vma);
