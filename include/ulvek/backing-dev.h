// Backing devices: where a mapping's dirty pages are written, with the
// per-device writeback lists and flusher, statistics, bandwidth estimate,
// dirty-limit share and congestion state.
#pragma once

#include <ulvek/list.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/proportions.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>
#include <ulvek/writeback.h>

struct device;

// Capabilities (caps).
constexpr u32 BDI_CAP_NO_DIRTY_ACCT = 0x1;   // no dirty-page accounting
constexpr u32 BDI_CAP_NO_WRITEBACK = 0x2;    // pages are never written back
constexpr u32 BDI_CAP_NO_WB_ACCT = 0x4;      // no writeback-page accounting
constexpr u32 BDI_CAP_STABLE_WRITES = 0x8;   // pages must not change under writeback
constexpr u32 BDI_CAP_STRICT_LIMIT = 0x10;   // throttled by its own share alone
constexpr u32 BDI_CAP_NO_ACCT_AND_WRITEBACK = BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_DIRTY_ACCT | BDI_CAP_NO_WB_ACCT;

// state bits (the debugfs stats file shows the word).
constexpr unsigned BDI_ASYNC_CONGESTED = 0;
constexpr unsigned BDI_SYNC_CONGESTED = 1;
constexpr unsigned BDI_REGISTERED = 2;
constexpr unsigned BDI_WB_RUNNING = 3;

enum bdi_stat_item : unsigned { BDI_RECLAIMABLE, BDI_WRITEBACK, BDI_DIRTIED, BDI_WRITTEN, NR_BDI_STAT_ITEMS };

constexpr s32 BDI_STAT_BATCH = 16;
// How far a quick read of a device counter may be off: a batch per CPU id.
constexpr long bdi_stat_error = 2 * BDI_STAT_BATCH;

// The writeback state of one device: its four inode lists and flusher.
struct bdi_writeback {
    backing_dev_info* bdi;
    unsigned long last_old_flush;  // jiffies of the last periodic write-out
    delayed_work dwork;      // the flusher, on bdi_wq
    list_link b_dirty;       // dirty inodes, most recently dirtied first
    list_link b_io;          // the current pass, taken from the tail
    list_link b_more_io;     // inodes that need another pass
    list_link b_dirty_time;  // inodes with only their timestamps dirty
    spinlock list_lock;      // guards: the four lists, i_wb_list of their inodes
};

struct backing_dev_info {
    list_link bdi_list;           // on bdi_list; guards: bdi_lock (walkers hold it too)
    unsigned long read_ahead_pages;
    unsigned long state;          // BDI_* bits, atomic
    u32 caps;
    int (*congested_test)(void* data, int bits);
    void* congested_arg;
    const char* name;
    percpu_counter stat[NR_BDI_STAT_ITEMS];
    unsigned long bw_stamp;
    unsigned long dirtied_stamp;
    unsigned long written_stamp;
    unsigned long write_bw;       // pages per second
    unsigned long avg_write_bw;
    unsigned long dirty_rate_limit;
    unsigned long balanced_rate_limit;
    fprop_local_percpu completions;
    int dirty_exceeded;
    unsigned min_ratio;
    unsigned max_ratio, max_fraction;
    bdi_writeback wb;
    spinlock wb_lock;             // guards: queueing against BDI_REGISTERED
    list_link work_list;          // writeback_work requests; guards: wb_lock
    device* dev;
    dentry* debug_dir;            // debugfs bdi/<name>
    dentry* debug_stats;
    // Laptop mode: writes everything dirty once the disk has been idle for
    // laptop_mode jiffies after its last request (armed by completions).
    timer_list laptop_timer;
};

extern backing_dev_info noop_backing_dev_info;
extern workqueue* bdi_wq;
extern spinlock bdi_lock;
extern list_link bdi_list;

static inline void __add_bdi_stat(backing_dev_info* bdi, bdi_stat_item item, s64 amount) {
    __percpu_counter_add(&bdi->stat[item], amount, BDI_STAT_BATCH);
}
static inline void __inc_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, 1); }
static inline void __dec_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, -1); }
static inline void inc_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, 1); }
static inline void dec_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, -1); }
static inline s64 bdi_stat(backing_dev_info* bdi, bdi_stat_item item) {
    s64 v = percpu_counter_read(&bdi->stat[item]);
    return v < 0 ? 0 : v;
}
static inline s64 bdi_stat_sum(backing_dev_info* bdi, bdi_stat_item item) {
    s64 v = __percpu_counter_sum(&bdi->stat[item]);
    return v < 0 ? 0 : v;
}
static inline bool bdi_cap_writeback_dirty(const backing_dev_info* bdi) { return !(bdi->caps & BDI_CAP_NO_WRITEBACK); }
static inline bool bdi_cap_account_dirty(const backing_dev_info* bdi) { return !(bdi->caps & BDI_CAP_NO_DIRTY_ACCT); }
static inline bool bdi_cap_account_writeback(const backing_dev_info* bdi) {
    return !(bdi->caps & (BDI_CAP_NO_WB_ACCT | BDI_CAP_NO_WRITEBACK));
}
static inline bool mapping_cap_account_dirty(address_space* m) { return bdi_cap_account_dirty(inode_to_bdi(m->host)); }
static inline bool mapping_cap_writeback_dirty(address_space* m) { return bdi_cap_writeback_dirty(inode_to_bdi(m->host)); }

extern "C" {
__must_check int bdi_init(backing_dev_info* bdi);
__must_check int bdi_register(backing_dev_info* bdi, device* parent, const char* fmt, ...);
__must_check int bdi_register_dev(backing_dev_info* bdi, dev_t dev);
__must_check int bdi_setup_and_register(backing_dev_info* bdi, const char* name);
void bdi_unregister(backing_dev_info* bdi);
void bdi_destroy(backing_dev_info* bdi);
__must_check int bdi_set_min_ratio(backing_dev_info* bdi, unsigned ratio);
__must_check int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio);
void set_bdi_congested(backing_dev_info* bdi, int sync);
void clear_bdi_congested(backing_dev_info* bdi, int sync);
long congestion_wait(int sync, long timeout);
// As congestion_wait, but only while some device is congested and reclaim
// found the zone congested; else returns the timeout left at once.
long wait_iff_congested(zone* z, int sync, long timeout);
bool bdi_read_congested(backing_dev_info* bdi);
bool bdi_write_congested(backing_dev_info* bdi);
bool bdi_has_dirty_io(backing_dev_info* bdi);
void bdi_wakeup_thread_delayed(backing_dev_info* bdi);
// Queues the flusher now (work requests, background write-out).
void bdi_wakeup_thread(backing_dev_info* bdi);
void bdi_writeback_workfn(work_item* work);
}
