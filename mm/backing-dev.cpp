// Backing devices: their records, registration, min/max shares of the
// dirty limit, congestion state and waits, and the flusher's timer.
#include <ulvek/backing-dev.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

// Memory-only file systems: nothing to write, nothing to count.
constinit backing_dev_info noop_backing_dev_info = {.caps = BDI_CAP_NO_ACCT_AND_WRITEBACK, .name = "noop"};
constinit spinlock bdi_lock = {};
LIST_HEAD(bdi_list);
unsigned bdi_min_ratio;  // sum of the reserved shares; guards: bdi_lock

namespace {

DECLARE_WAIT_QUEUE_HEAD(congestion_wqh_async);
DECLARE_WAIT_QUEUE_HEAD(congestion_wqh_sync);
constinit atomic_t nr_bdi_congested[2] = {};
atomic_t bdi_seq;

waitqueue_head* congestion_wqh(int sync) { return sync ? &congestion_wqh_sync : &congestion_wqh_async; }

constexpr unsigned long DEFAULT_BW = 100 << (20 - PAGE_CACHE_SHIFT);  // 100 MiB/s in pages

}  // namespace

workqueue* bdi_wq;  // "writeback": unbound, freezable, with a rescuer

int bdi_init(backing_dev_info* bdi) {
    bdi->dev = nullptr;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_fraction = 1024;
    spin_lock_init(&bdi->wb_lock);
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->work_list);
    bdi_writeback* wb = &bdi->wb;
    memset(wb, 0, sizeof(*wb));
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    spin_lock_init(&wb->list_lock);
    INIT_DELAYED_WORK(&wb->dwork, bdi_writeback_workfn);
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

int bdi_register(backing_dev_info* bdi, device* parent, const char* fmt, ...) {
    (void)parent;
    (void)fmt;
    // Devices of a "bdi" class come with the device model's class support;
    // the record is reachable through bdi_list meanwhile.
    if (test_bit(BDI_REGISTERED, &bdi->state)) return 0;
    set_bit(BDI_REGISTERED, &bdi->state);
    spin_lock_bh(&bdi_lock);
    list_add_tail(&bdi->bdi_list, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    return 0;
}

int bdi_register_dev(backing_dev_info* bdi, dev_t dev) { return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev)); }

int bdi_setup_and_register(backing_dev_info* bdi, const char* name) {
    bdi->name = name;
    bdi->caps = 0;
    int err = bdi_init(bdi);
    if (err) return err;
    err = bdi_register(bdi, nullptr, "%.28s-%ld", name, static_cast<long>(atomic_inc_return(&bdi_seq)));
    if (err) bdi_destroy(bdi);
    return err;
}

void bdi_unregister(backing_dev_info* bdi) {
    if (!test_bit(BDI_REGISTERED, &bdi->state)) {
        WARN_ON_ONCE(1);
        return;
    }
    // Lowering a share always succeeds.
    WARN_ON(bdi_set_min_ratio(bdi, 0));
}

void bdi_destroy(backing_dev_info* bdi) {
    spin_lock_bh(&bdi->wb_lock);
    bool was = test_and_clear_bit(BDI_REGISTERED, &bdi->state);
    spin_unlock_bh(&bdi->wb_lock);
    if (was) {
        spin_lock_bh(&bdi_lock);
        list_del_init(&bdi->bdi_list);
        spin_unlock_bh(&bdi_lock);
        // Run the flusher once more: off the list, it drains work_list.
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
        flush_delayed_work(&bdi->wb.dwork);
    }
    WARN_ON(!list_empty(&bdi->work_list));
    WARN_ON(delayed_work_pending(&bdi->wb.dwork));
    for (unsigned i = 0; i < NR_BDI_STAT_ITEMS; i++) percpu_counter_destroy(&bdi->stat[i]);
    fprop_local_destroy_percpu(&bdi->completions);
}

int bdi_set_min_ratio(backing_dev_info* bdi, unsigned ratio) {
    spin_bh_guard g(&bdi_lock);
    if (ratio > bdi->max_ratio) return -EINVAL;
    unsigned sum = bdi_min_ratio + (ratio - bdi->min_ratio);
    if (sum >= 100) return -EINVAL;
    bdi_min_ratio = sum;
    bdi->min_ratio = ratio;
    return 0;
}

int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio) {
    if (ratio > 100) return -EINVAL;
    spin_bh_guard g(&bdi_lock);
    if (bdi->min_ratio > ratio) return -EINVAL;
    bdi->max_ratio = ratio;
    bdi->max_fraction = ratio * 1024 / 100;
    return 0;
}

void set_bdi_congested(backing_dev_info* bdi, int sync) {
    unsigned bit = sync ? BDI_SYNC_CONGESTED : BDI_ASYNC_CONGESTED;
    if (!test_and_set_bit(bit, &bdi->state)) atomic_inc(&nr_bdi_congested[sync != 0]);
}

void clear_bdi_congested(backing_dev_info* bdi, int sync) {
    unsigned bit = sync ? BDI_SYNC_CONGESTED : BDI_ASYNC_CONGESTED;
    if (test_and_clear_bit(bit, &bdi->state)) atomic_dec(&nr_bdi_congested[sync != 0]);
    smp_mb();
    waitqueue_head* q = congestion_wqh(sync);
    if (waitqueue_active(q)) wake_up(q);
}

long congestion_wait(int sync, long timeout) {
    DEFINE_WAIT(wait);
    prepare_to_wait(congestion_wqh(sync), &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout(timeout);
    finish_wait(congestion_wqh(sync), &wait);
    return ret;
}

bool bdi_read_congested(backing_dev_info* bdi) {
    constexpr int bits = 1 << BDI_SYNC_CONGESTED;
    if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, bits);
    return bdi->state & bits;
}

bool bdi_has_dirty_io(backing_dev_info* bdi) {
    bdi_writeback* wb = &bdi->wb;
    return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

void bdi_wakeup_thread_delayed(backing_dev_info* bdi) {
    unsigned long delay = msecs_to_jiffies(static_cast<unsigned>(read_once(dirty_writeback_interval)) * 10);
    spin_bh_guard g(&bdi->wb_lock);
    if (!test_bit(BDI_REGISTERED, &bdi->state)) return;
    queue_delayed_work(bdi_wq, &bdi->wb.dwork, delay);  // a pending one keeps its time
}

void bdi_wakeup_thread(backing_dev_info* bdi) {
    spin_bh_guard g(&bdi->wb_lock);
    if (!test_bit(BDI_REGISTERED, &bdi->state)) return;
    mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
}

namespace {

int default_bdi_init() {
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq) return -ENOMEM;
    return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

}  // namespace
