// Backing devices: their records, registration, min/max shares of the
// dirty limit, congestion state and waits, and the flusher's timer.
#include <ulvek/backing-dev.h>
#include <ulvek/mmzone.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/debugfs.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/kstrtox.h>
#include <ulvek/seq_file.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <asm/uaccess.h>
#include <ulvek/wait.h>

// Memory-only file systems: nothing to write, nothing to count.
constinit backing_dev_info noop_backing_dev_info = {.caps = BDI_CAP_NO_ACCT_AND_WRITEBACK, .name = "noop"};
// Guards bdi_list, the sum of the minimum shares and each device's min and max ratio. It is taken
// with bottom halves disabled.
constinit spinlock bdi_lock = {};
LIST_HEAD(bdi_list);
unsigned bdi_min_ratio;  // sum of the reserved shares; guards: bdi_lock

namespace {

// Both queues are shared by all devices, so a waiter wakes when any device leaves congestion in
// its direction, not just the one it had in mind.
DECLARE_WAIT_QUEUE_HEAD(congestion_wqh_async);
DECLARE_WAIT_QUEUE_HEAD(congestion_wqh_sync);
// Number of congested devices, index 0 for async and 1 for sync. It moves only when a device's bit
// really changes, which lets wait_iff_congested skip the sleep without looking at the devices.
constinit atomic_t nr_bdi_congested[2] = {};
atomic_t bdi_seq;

waitqueue_head* congestion_wqh(int sync) { return sync ? &congestion_wqh_sync : &congestion_wqh_async; }

// A MiB holds 2^(20 - PAGE_CACHE_SHIFT) pages; with 4 KiB pages this is 100 << 8 = 25600 pages per
// second.
constexpr unsigned long DEFAULT_BW = 100 << (20 - PAGE_CACHE_SHIFT);  // 100 MiB/s in pages

}  // namespace

workqueue* bdi_wq;  // "writeback": unbound, freezable, with a rescuer

// ---- the "bdi" class and the debugfs statistics ----

namespace {

// Stays null until bdi_class_init succeeds. bdi_register tests it and, without a class, lists the
// record with no device or debugfs entries.
constinit class_* bdi_class = nullptr;
constinit dentry* bdi_debug_root = nullptr;

// The driver data is the record that bdi_register passed to device_create_vargs.
backing_dev_info* dev_bdi(device* dev) { return static_cast<backing_dev_info*>(dev_get_drvdata(dev)); }

long read_ahead_kb_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 4095, "%lld\n", static_cast<long long>(dev_bdi(dev)->read_ahead_pages) * 4);
}

// The division rounds down to whole 4 kB pages: writing 130 stores 32 pages and reads back as 128.
// Text that does not parse leaves the old value in place.
long read_ahead_kb_store(device* dev, device_attr*, const char* buf, size_t count) {
    unsigned long kb;
    int err = kstrtoul(buf, 10, &kb);
    if (err) return err;
    dev_bdi(dev)->read_ahead_pages = kb / 4;
    return count;
}

// Both ratio files take a plain percentage and leave the device as it was on refusal.
long store_ratio(device* dev, const char* buf, size_t count, int (*set)(backing_dev_info*, unsigned)) {
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    err = set(dev_bdi(dev), v);
    // A sysfs store reports the bytes it consumed, so success returns the full count and a refusal
    // the setter's error.
    return err ? err : static_cast<long>(count);
}

long min_ratio_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 4095, "%lld\n", static_cast<long long>(dev_bdi(dev)->min_ratio));
}

long min_ratio_store(device* dev, device_attr*, const char* buf, size_t count) {
    return store_ratio(dev, buf, count, bdi_set_min_ratio);
}

long max_ratio_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 4095, "%lld\n", static_cast<long long>(dev_bdi(dev)->max_ratio));
}

long max_ratio_store(device* dev, device_attr*, const char* buf, size_t count) {
    return store_ratio(dev, buf, count, bdi_set_max_ratio);
}

long stable_pages_required_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 4095, "%d\n", (dev_bdi(dev)->caps & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

device_attr dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
device_attr dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
device_attr dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
device_attr dev_attr_stable_pages_required = {{"stable_pages_required", 0444}, stable_pages_required_show, nullptr};

attribute* bdi_dev_attrs[] = {&dev_attr_read_ahead_kb.attr, &dev_attr_min_ratio.attr, &dev_attr_max_ratio.attr,
                              &dev_attr_stable_pages_required.attr, nullptr};
const attribute_group bdi_dev_group = {nullptr, nullptr, bdi_dev_attrs, nullptr};
const attribute_group* bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// Walks the whole list, so the caller must hold the lock that guards it; an empty head gives 0.
unsigned long count_list(list_link* head) {
    unsigned long n = 0;
    for (list_link* l = head->next; l != head; l = l->next) n++;
    return n;
}

int bdi_debug_stats_show(seq_file* m, void*) {
    auto* bdi = static_cast<backing_dev_info*>(m->private_data);
    bdi_writeback* wb = &bdi->wb;
    unsigned long nr_dirty, nr_io, nr_more_io, nr_dirty_time = 0;
    {
        // One hold of list_lock covers all four counts, so an inode moving between lists is not
        // counted twice or missed.
        spin_guard g(&wb->list_lock);
        nr_dirty = count_list(&wb->b_dirty);
        nr_io = count_list(&wb->b_io);
        nr_more_io = count_list(&wb->b_more_io);
        inode* i;
        list_for_each_entry(i, &wb->b_dirty_time, i_wb_list) {
            // Only inodes that still carry the flag are counted, so this figure can be smaller
            // than the length of the list.
            if (i->i_state & I_DIRTY_TIME) nr_dirty_time++;
        }
    }
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    unsigned long bdi_thresh = bdi_dirty_limit(bdi, dirty);
    // Membership is found by walking bdi_list under its lock, which shows the real state of the
    // list rather than the BDI_REGISTERED bit.
    bool listed = false;
    {
        spin_bh_guard g(&bdi_lock);
        backing_dev_info* b;
        list_for_each_entry(b, &bdi_list, bdi_list) listed |= b == bdi;
    }
    // Page figures are multiplied by 4 to give kB. The inode counts, the list flag and the state
    // word are printed as they are.
    seq_printf(m,
               "BdiWriteback:       %10lu kB\nBdiReclaimable:     %10lu kB\nBdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\nBackgroundThresh:   %10lu kB\nBdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\nBdiWriteBandwidth:  %10lu kBps\nb_dirty:            %10lu\n"
               "b_io:               %10lu\nb_more_io:          %10lu\nb_dirty_time:       %10lu\n"
               "bdi_list:           %10u\nstate:              %10lx\n",
               static_cast<unsigned long>(bdi_stat(bdi, BDI_WRITEBACK)) * 4,
               static_cast<unsigned long>(bdi_stat(bdi, BDI_RECLAIMABLE)) * 4, bdi_thresh * 4, dirty * 4,
               background * 4, static_cast<unsigned long>(bdi_stat(bdi, BDI_DIRTIED)) * 4,
               static_cast<unsigned long>(bdi_stat(bdi, BDI_WRITTEN)) * 4, bdi->write_bw * 4, nr_dirty, nr_io,
               nr_more_io, nr_dirty_time, listed ? 1u : 0u, bdi->state);
    return 0;
}

// i_private is the record given to debugfs_create_file, and single_open hands it on as the
// seq_file's private data.
int bdi_debug_stats_open(inode* i, file* f) { return single_open(f, bdi_debug_stats_show, i->i_private); }

const file_operations bdi_debug_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

// On failure the error pointer is replaced by null, because bdi_register takes any non-null class
// as usable. As a postcore initcall this runs before default_bdi_init, a subsys one.
int bdi_class_init() {
    bdi_class = class_create(nullptr, "bdi");
    if (IS_ERR(bdi_class)) {
        int err = PTR_ERR(bdi_class);
        bdi_class = nullptr;
        return err;
    }
    bdi_class->dev_groups = bdi_dev_groups;
    bdi_debug_root = debugfs_create_dir("bdi", nullptr);
    return 0;
}
postcore_initcall(bdi_class_init);

}  // namespace

// Prepares a record for bdi_register. The caps, name and state are not touched, so the caller must
// have set them. On error the counters made here are already released and bdi_destroy must not be
// called.
int bdi_init(backing_dev_info* bdi) {
    bdi->dev = nullptr;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    // The maximum share in units of 1/1024, so 1024 matches the 100 percent above;
    // bdi_set_max_ratio keeps the two in step.
    bdi->max_fraction = 1024;
    spin_lock_init(&bdi->wb_lock);
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->work_list);
    setup_timer(&bdi->laptop_timer, laptop_mode_timer_fn, reinterpret_cast<unsigned long>(bdi));
    bdi_writeback* wb = &bdi->wb;
    // The clearing has to come before the list heads, lock and work are set up, since it would
    // wipe them.
    memset(wb, 0, sizeof(*wb));
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    spin_lock_init(&wb->list_lock);
    INIT_DELAYED_WORK(&wb->dwork, bdi_writeback_workfn);
    // A failure at index i undoes only the counters before it: if the third fails, i is 2 and
    // counters 1 and 0 are destroyed.
    for (unsigned i = 0; i < NR_BDI_STAT_ITEMS; i++) {
        int err = percpu_counter_init(&bdi->stat[i], 0, GFP_KERNEL);
        if (err) {
            while (i--) percpu_counter_destroy(&bdi->stat[i]);
            return err;
        }
    }
    bdi->dirty_exceeded = 0;
    bdi->bw_stamp = jiffies;
    bdi->written_stamp = 0;
    // All four rates start from the same assumed bandwidth, so they have a nonzero value before
    // anything has been measured.
    bdi->balanced_rate_limit = DEFAULT_BW;
    bdi->dirty_rate_limit = DEFAULT_BW;
    bdi->write_bw = DEFAULT_BW;
    bdi->avg_write_bw = DEFAULT_BW;
    int err = fprop_local_init_percpu(&bdi->completions, GFP_KERNEL);
    if (err) {
        for (unsigned i = 0; i < NR_BDI_STAT_ITEMS; i++) percpu_counter_destroy(&bdi->stat[i]);
    }
    return err;
}

// Makes the device and its debugfs files, then publishes the record. A record that already has a
// device returns 0 unchanged. If creating the device fails, the record is neither marked
// registered nor listed.
int bdi_register(backing_dev_info* bdi, device* parent, const char* fmt, ...) {
    if (bdi->dev) return 0;
    if (bdi_class) {
        va_list args;
        va_start(args, fmt);
        device* dev = device_create_vargs(bdi_class, parent, 0, bdi, fmt, args);
        va_end(args);
        if (IS_ERR(dev)) return PTR_ERR(dev);
        bdi->dev = dev;
        bdi->debug_dir = debugfs_create_dir(dev_name(dev), bdi_debug_root);
        bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
    }
    // From here on the wakeup functions accept the device; while the bit is clear they return
    // without queueing work.
    set_bit(BDI_REGISTERED, &bdi->state);
    spin_lock_bh(&bdi_lock);
    list_add_tail(&bdi->bdi_list, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    return 0;
}

int bdi_register_dev(backing_dev_info* bdi, dev_t dev) { return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev)); }

// The name pointer is stored, not copied, so the string must live as long as the record. The
// device name takes at most 28 characters of it plus a running number, so the first caller with
// "abc" gets "abc-1" and two devices with equal names do not clash.
int bdi_setup_and_register(backing_dev_info* bdi, const char* name) {
    bdi->name = name;
    bdi->caps = 0;
    int err = bdi_init(bdi);
    if (err) return err;
    err = bdi_register(bdi, nullptr, "%.28s-%ld", name, static_cast<long>(atomic_inc_return(&bdi_seq)));
    if (err) bdi_destroy(bdi);
    return err;
}

namespace {

// Does nothing once the device is gone, so bdi_destroy can call it whether or not bdi_unregister
// ran before. The stats file is removed before the directory that holds it.
void bdi_remove_device(backing_dev_info* bdi) {
    if (!bdi->dev) return;
    debugfs_remove(bdi->debug_stats);
    debugfs_remove(bdi->debug_dir);
    device_unregister(bdi->dev);
    bdi->dev = nullptr;
}

}  // namespace

void bdi_unregister(backing_dev_info* bdi) {
    if (WARN_ON_ONCE_AT(!bdi->dev, "mm/backing-dev", 372)) return;
    // Lowering a share always succeeds.
    WARN_ON(bdi_set_min_ratio(bdi, 0));
    // The name goes now: a disk removed while open keeps its queue (and
    // this record) until its last close, and a new disk may take the
    // number meanwhile.
    bdi_remove_device(bdi);
}

// Takes the record out of use in a fixed order: stop the timer, refuse new wakeups, leave the
// list, finish the flusher, cut leftover inodes, then free the counters. The record itself still
// belongs to the caller.
void bdi_destroy(backing_dev_info* bdi) {
    del_timer_sync(&bdi->laptop_timer);
    // The wakeup functions test the bit and queue work under this same lock, so once it is dropped
    // none of them can queue the flusher again.
    spin_lock_bh(&bdi->wb_lock);
    bool was = test_and_clear_bit(BDI_REGISTERED, &bdi->state);
    spin_unlock_bh(&bdi->wb_lock);
    // A record that was initialised but never registered is on no list and skips the flusher run,
    // as when bdi_setup_and_register cleans up.
    if (was) {
        spin_lock_bh(&bdi_lock);
        list_del_init(&bdi->bdi_list);
        spin_unlock_bh(&bdi_lock);
        // Run the flusher once more: off the list, it drains work_list.
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
        // Waits for the run to end, so the work function is no longer using the record when the
        // teardown below begins.
        flush_delayed_work(&bdi->wb.dwork);
    }
    WARN_ON_AT(!list_empty(&bdi->work_list), "mm/backing-dev", 447);
    WARN_ON_AT(delayed_work_pending(&bdi->wb.dwork), "mm/backing-dev", 448);
    // An inode left on the lists would keep links into this record once
    // it is freed, and its next move would write into freed memory: the
    // owner's fault, reported, and the links are cut.
    bool listed = false;
    bdi_writeback* wb = &bdi->wb;
    list_link* lists[] = {&wb->b_dirty, &wb->b_io, &wb->b_more_io, &wb->b_dirty_time};
    spin_lock(&wb->list_lock);
    for (list_link* l : lists) {
        while (!list_empty(l)) {
            listed = true;
            // The removed link is left pointing at itself, so a later removal of that inode
            // touches only the inode. The warning waits until the lock is released.
            list_del_init(l->next);
        }
    }
    spin_unlock(&wb->list_lock);
    // After bdi_unregister there is no device to name, so the record's own name is used, or an
    // empty string if it has none.
    WARN(listed, "backing device %s destroyed with inodes on its writeback lists\n",
         bdi->dev ? dev_name(bdi->dev) : (bdi->name ? bdi->name : ""));
    // The stats file reads the per-cpu counters, so it has to go before they are destroyed.
    bdi_remove_device(bdi);
    for (unsigned i = 0; i < NR_BDI_STAT_ITEMS; i++) percpu_counter_destroy(&bdi->stat[i]);
    fprop_local_destroy_percpu(&bdi->completions);
}

// Reserves a minimum share. A device's minimum may not exceed its maximum, and the shares of all
// devices together stay below 100 percent. A refusal changes nothing.
int bdi_set_min_ratio(backing_dev_info* bdi, unsigned ratio) {
    spin_bh_guard g(&bdi_lock);
    if (ratio > bdi->max_ratio) return -EINVAL;
    // The unsigned difference may wrap, and the addition wraps it back: with a sum of 30, going
    // from 10 to 4 gives 24. Going from 10 to 80 gives 100, which is refused.
    unsigned sum = bdi_min_ratio + (ratio - bdi->min_ratio);
    if (sum >= 100) return -EINVAL;
    bdi_min_ratio = sum;
    bdi->min_ratio = ratio;
    return 0;
}

int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio) {
    if (ratio > 100) return -EINVAL;
    spin_bh_guard g(&bdi_lock);
    // The other half of the rule in bdi_set_min_ratio: the maximum cannot drop below the share
    // already reserved.
    if (bdi->min_ratio > ratio) return -EINVAL;
    bdi->max_ratio = ratio;
    // Rounds down: 33 percent becomes 33792 / 100 = 337 of 1024.
    bdi->max_fraction = ratio * 1024 / 100;
    return 0;
}

void set_bdi_congested(backing_dev_info* bdi, int sync) {
    unsigned bit = sync ? BDI_SYNC_CONGESTED : BDI_ASYNC_CONGESTED;
    // Only the caller that turns the bit on raises the count, so repeated calls for a congested
    // device count once.
    if (!test_and_set_bit(bit, &bdi->state)) atomic_inc(&nr_bdi_congested[sync != 0]);
}

void clear_bdi_congested(backing_dev_info* bdi, int sync) {
    unsigned bit = sync ? BDI_SYNC_CONGESTED : BDI_ASYNC_CONGESTED;
    if (test_and_clear_bit(bit, &bdi->state)) atomic_dec(&nr_bdi_congested[sync != 0]);
    // Makes the cleared bit visible before the queue is checked without its lock; otherwise the
    // check could run early and miss a task that has just queued itself.
    smp_mb();
    waitqueue_head* q = congestion_wqh(sync);
    if (waitqueue_active(q)) wake_up(q);
}

// Sleeps once, until a wakeup or the timeout, and returns the jiffies left, 0 if the time ran out.
// Congestion is not tested before or after, so a caller that depends on it must check for itself.
long congestion_wait(int sync, long timeout) {
    DEFINE_WAIT(wait);
    // Queueing and setting the task state come before the sleep, so a wakeup in between makes the
    // schedule call return early instead of being lost.
    prepare_to_wait(congestion_wqh(sync), &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout(timeout);
    finish_wait(congestion_wqh(sync), &wait);
    return ret;
}

long wait_iff_congested(zone* z, int sync, long timeout) {
    unsigned long start = jiffies;
    // Nothing congested, or reclaim has not seen this zone congested: a
    // sleep would only stall the caller.
    if (!atomic_read(&nr_bdi_congested[sync != 0]) || !test_bit(ZONE_CONGESTED, &z->flags)) {
        cond_resched();
        // Yielding may have taken time, so it is charged to the timeout: of 10 jiffies with 3
        // elapsed 7 remain, and with 12 elapsed the result is 0, not negative.
        long left = timeout - static_cast<long>(jiffies - start);
        return left > 0 ? left : 0;
    }
    return congestion_wait(sync, timeout);
}

// Writes are judged by the async bit and reads by the sync bit. A device with its own
// congested_test is answered by that callback alone, and its state word is not consulted.
bool bdi_write_congested(backing_dev_info* bdi) {
    constexpr int bits = 1 << BDI_ASYNC_CONGESTED;
    if (bdi->congested_test) return bdi->congested_test(bdi->congested_arg, bits);
    return bdi->state & bits;
}

bool bdi_read_congested(backing_dev_info* bdi) {
    constexpr int bits = 1 << BDI_SYNC_CONGESTED;
    if (bdi->congested_test) return bdi->congested_test(bdi->congested_arg, bits);
    return bdi->state & bits;
}

// Inodes on b_dirty_time do not count here. The lists are read without list_lock, so the answer
// may be out of date by the time it is used.
bool bdi_has_dirty_io(backing_dev_info* bdi) {
    bdi_writeback* wb = &bdi->wb;
    return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

void bdi_wakeup_thread_delayed(backing_dev_info* bdi) {
    // The interval is in hundredths of a second, so times 10 gives milliseconds: 500 becomes 5000
    // ms. It is read once because the setting can change at run time.
    unsigned long delay = msecs_to_jiffies(static_cast<unsigned>(read_once(dirty_writeback_interval)) * 10);
    spin_bh_guard g(&bdi->wb_lock);
    // Tested under wb_lock, so bdi_destroy cannot clear the bit between this test and the
    // queueing.
    if (!test_bit(BDI_REGISTERED, &bdi->state)) return;
    queue_delayed_work(bdi_wq, &bdi->wb.dwork, delay);  // a pending one keeps its time
}

void bdi_wakeup_thread(backing_dev_info* bdi) {
    spin_bh_guard g(&bdi->wb_lock);
    if (!test_bit(BDI_REGISTERED, &bdi->state)) return;
    // Unlike the delayed variant, this pulls a pending run forward to now.
    mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
}

namespace {

// Creates the queue that the wakeup functions and bdi_destroy use. The no-op device is initialised
// but not registered here, so wakeups for it queue nothing.
int default_bdi_init() {
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq) return -ENOMEM;
    return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

}  // namespace

// vm.nr_pdflush_threads: kept for old tools; always reads 0.
int pdflush_proc_obsolete(ctl_table* table, int, void* buffer, size_t* lenp, loff_t* ppos) {
    static const char kbuf[] = "0\n";
    static bool warned;
    // The copy includes the terminating zero, so the buffer needs room for 3 bytes although the
    // length reported is 2. A read from a nonzero position gets length 0, which ends the file
    // after the first read.
    if (*ppos || *lenp < sizeof(kbuf)) {
        *lenp = 0;
        return 0;
    }
    if (copy_to_user(buffer, kbuf, sizeof(kbuf))) return -EFAULT;
    if (!warned) {
        warned = true;
        pr_warn("%s exported in /proc is scheduled for removal\n", table->procname);
    }
    *lenp = 2;
    *ppos += 2;
    return 2;
}
