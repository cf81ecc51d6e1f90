// Writing dirty page-cache pages back: the control record of one writeback
// call, the dirty tunables, the per-inode writeback entry points and the
// dirty accounting and throttling that writers go through.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/percpu.h>
#include <ulvek/types.h>

struct backing_dev_info;
struct zone;

enum wb_sync_mode : u32 { SYNC_NO_WAIT = 0, SYNC_WAIT_ALL = 1 };

// wb_control flags.
constexpr u32 WBC_PERIODIC = 1u << 0;
constexpr u32 WBC_BACKGROUND = 1u << 1;
constexpr u32 WBC_TAGGED = 1u << 2;
constexpr u32 WBC_FROM_RECLAIM = 1u << 3;
constexpr u32 WBC_CYCLIC = 1u << 4;
constexpr u32 WBC_FROM_SYNC = 1u << 5;

constexpr loff_t WB_RANGE_MAX = 0x7fffffffffffffffLL;
constexpr long WB_PAGES_ALL = 0x7fffffffL;

// One writeback request handed to a mapping.
struct wb_control {
    long to_write;      // pages the callee may still write
    long skipped;       // pages skipped or put back to dirty
    loff_t range_start; // first byte
    loff_t range_end;   // last byte, inclusive
    wb_sync_mode sync_mode;
    u32 flags;          // WBC_*
};

// Why writeback was started.
enum wb_reason : int {
    WBR_BACKGROUND = 0,
    WBR_VMSCAN = 1,
    WBR_SYNC = 2,
    WBR_PERIODIC = 3,
    WBR_LAPTOP_TIMER = 4,
    WBR_FREE_MORE_MEM = 5,
    WBR_FS_FREE_SPACE = 6,
    WBR_RESCUER = 7,
};

// What a writepage callback returns for a page it left locked and unwritten.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;

// Tags of the page-cache index.
constexpr unsigned PCTAG_DIRTY = 0;
constexpr unsigned PCTAG_WRITEBACK = 1;
constexpr unsigned PCTAG_TOWRITE = 2;

// Dirty tunables (vm sysctl rows).
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern int dirty_writeback_interval;  // centiseconds
extern int dirty_expire_interval;     // centiseconds
extern int dirtytime_expire_interval; // seconds
// vm.dirtytime_expire_seconds was written: the periodic kick follows it at once.
void dirtytime_interval_changed();
extern int laptop_mode;
extern "C" {
// A request of the device finished while laptop mode is on: the write-out
// is pushed back to laptop_mode jiffies from now.
void laptop_io_completion(backing_dev_info* bdi);
// sync wrote everything: no device needs its laptop write-out.
void laptop_sync_completion();
// The laptop timer's function; data is the backing device.
void laptop_mode_timer_fn(unsigned long data);
}
extern int block_dump;
extern int ratelimit_pages;
extern unsigned long global_dirty_limit;
// Pages dirtied by tasks that exited before they were throttled: the next
// dirtier on the CPU takes them over.
DECLARE_PER_CPU(int, dirty_throttle_leaks);

using writepage_fn = int (*)(page*, wb_control*, void* data);

extern "C" {
// Page dirtying and its accounting.
int set_page_dirty(page* p);
int set_page_dirty_lock(page* p);
int __set_page_dirty_nobuffers(page* p);
void account_page_dirtied(page* p, address_space* mapping);
void account_page_redirty(page* p);
int redirty_page_for_writepage(wb_control* wbc, page* p);
void bdi_writeout_inc(backing_dev_info* bdi);

// Thresholds and throttling.
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);
unsigned long bdi_dirty_limit(backing_dev_info* bdi, unsigned long dirty);
bool zone_dirty_ok(zone* z);
void balance_dirty_pages_ratelimited(address_space* mapping);
void throttle_vm_writeout(gfp_t gfp);
void writeback_set_ratelimit();
void page_writeback_init();

// Writing a mapping's pages.
__must_check int write_cache_pages(address_space* mapping, wb_control* wbc, writepage_fn fn, void* data);
__must_check int generic_writepages(address_space* mapping, wb_control* wbc);
__must_check int do_writepages(address_space* mapping, wb_control* wbc);
__must_check int write_one_page(page* p, int wait);
int clear_page_dirty_for_io(page* p);
int __test_set_page_writeback(page* p, bool keep_towrite);
int test_clear_page_writeback(page* p);
void tag_pages_for_writeback(address_space* mapping, unsigned long start, unsigned long end);
void wait_for_stable_page(page* p);
bool mapping_tagged(address_space* mapping, unsigned tag);

// Inode writeback.
backing_dev_info* inode_to_bdi(inode* i);
bool writeback_in_progress(backing_dev_info* bdi);
void bdi_start_writeback(backing_dev_info* bdi, long nr_pages, wb_reason reason);
void bdi_start_background_writeback(backing_dev_info* bdi);
void wakeup_flusher_threads(long nr_pages, wb_reason reason);
void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
void writeback_inodes_sb(super_block* sb, wb_reason reason);
int try_to_writeback_inodes_sb(super_block* sb, wb_reason reason);
// Writes up to nr pages of the instance unless s_umount is busy (0) or its
// device is being written already (1).
int try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
void sync_inodes_sb(super_block* sb);
__must_check int write_inode_now(inode* i, int sync);
__must_check int sync_inode(inode* i, wb_control* wbc);
__must_check int sync_inode_metadata(inode* i, int wait);
void inode_wait_for_writeback(inode* i);
void inode_wb_list_del(inode* i);

}

// The vm dirty rows ("dirty_ratio", "dirty_writeback_centisecs", ...) for
// the sysctl tables: a write parses kernel text (the handler copies the
// user's bytes first) and applies the row's bounds and side effects;
// malformed, negative or out-of-bounds input is refused with -EINVAL and
// changes nothing. A read formats the value with a newline.
__must_check int vm_dirty_sysctl_write(const char* row, const char* text, size_t len);
struct ctl_table;
// vm.nr_pdflush_threads, kept for old tools.
int pdflush_proc_obsolete(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
__must_check int vm_dirty_sysctl_read(const char* row, char* buf, size_t len);
