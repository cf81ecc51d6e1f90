// Inode writeback: dirty inodes on their device's lists in dirtying order,
// the flusher that writes them in batches (periodic, background, sync and
// on request), the single-inode writers and the per-super-block entry
// points of sync.
#include <ulvek/backing-dev.h>
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/vmstat.h>
#include <ulvek/wait.h>

void __bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long start_time);

#include "internal.h"

int dirtytime_expire_interval = 12 * 60 * 60;

namespace {

constexpr long MIN_WRITEBACK_PAGES = 1024;
constexpr unsigned long BATCH_SLICE = HZ / 10;

// One writeback request queued on a device.
struct writeback_work {
    long pages;
    super_block* sb;
    unsigned long* older_than;
    wb_sync_mode sync_mode;
    u32 flags;  // WBC_* of the same names
    wb_reason reason;
    list_link list;
    completion* done;  // null: the flusher frees the work
};

inode* wb_inode(list_link* l) { return list_entry(l, inode, i_wb_list); }

void __iget(inode* i) { atomic_inc(&i->i_count); }
bool inode_unhashed(inode* i) { return hlist_unhashed(&i->i_hash); }

// Pins a super block for the flusher unless it is being set up, torn
// down or its s_umount is busy.
bool trylock_super(super_block* sb) {
    if (!down_read_trylock(&sb->s_umount)) return false;
    if (sb->s_root && (sb->s_flags & MS_BORN)) return true;
    up_read(&sb->s_umount);
    return false;
}


bool is_bdev_sb(super_block* sb) { return sb_is_blkdev_sb(sb); }

// vm.block_dump: who dirtied which inode, by one of its names.
void block_dump_dirtied(inode* i) {
    dentry* d = d_find_alias(i);
    const char* name = "?";
    if (d) {
        spin_lock(&d->d_lock);
        name = reinterpret_cast<const char*>(d->d_name.name);
    }
    printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, task_pid_vnr(current), i->i_ino, name,
           i->i_sb->s_id);
    if (d) {
        spin_unlock(&d->d_lock);
        dput(d);
    }
}

void bdi_queue_work(backing_dev_info* bdi, writeback_work* work) {
    spin_lock_bh(&bdi->wb_lock);
    if (!test_bit(BDI_REGISTERED, &bdi->state)) {
        spin_unlock_bh(&bdi->wb_lock);
        if (work->done)
            complete(work->done);
        else
            kfree(work);
        return;
    }
    list_add_tail(&work->list, &bdi->work_list);
    spin_unlock_bh(&bdi->wb_lock);
    bdi_wakeup_thread(bdi);
}

void __bdi_start_writeback(backing_dev_info* bdi, long pages, u32 flags, wb_reason reason) {
    auto* work = static_cast<writeback_work*>(kzalloc(sizeof(writeback_work), GFP_ATOMIC));
    if (!work) {
        bdi_wakeup_thread(bdi);
        return;
    }
    work->pages = pages;
    work->sync_mode = SYNC_NO_WAIT;
    work->flags = flags;
    work->reason = reason;
    bdi_queue_work(bdi, work);
}

unsigned long nr_dirty_pages_and_inodes() {
    long n = global_page_state(NR_FILE_DIRTY);
    long u = global_page_state(NR_UNSTABLE_NFS);
    return (n < 0 ? 0 : n) + (u < 0 ? 0 : u) + get_nr_dirty_inodes();
}

void redirty_tail(inode* i, bdi_writeback* wb) {
    BUG_ON(!spin_is_locked(&wb->list_lock));
    if (!list_empty(&wb->b_dirty)) {
        inode* tail = wb_inode(wb->b_dirty.next);
        if (time_before(i->dirtied_when, tail->dirtied_when)) i->dirtied_when = jiffies;
    }
    list_move(&i->i_wb_list, &wb->b_dirty);
}

void requeue_io(inode* i, bdi_writeback* wb) {
    BUG_ON(!spin_is_locked(&wb->list_lock));
    list_move(&i->i_wb_list, &wb->b_more_io);
}

bool inode_dirtied_after(inode* i, unsigned long t) {
    // A dirtied_when in the future counts as old, so a wrapped time
    // cannot block the list.
    return time_after(i->dirtied_when, t) && !time_after(i->dirtied_when, jiffies);
}

void move_expired_inodes(list_link* from, list_link* to, writeback_work* work, bool time_only) {
    LIST_HEAD(tmp);
    super_block* sb = nullptr;
    bool several = false;
    bool limited = true;
    unsigned long limit = 0;
    if (!time_only) {
        limit = *work->older_than;
    } else if (work->flags & WBC_FROM_SYNC) {
        limited = false;
    } else {
        limit = jiffies - static_cast<unsigned long>(dirtytime_expire_interval) * HZ;
    }
    while (!list_empty(from)) {
        inode* i = wb_inode(from->prev);
        if (limited && inode_dirtied_after(i, limit)) break;
        list_move(&i->i_wb_list, &tmp);
        if (time_only) {
            spin_guard g(&i->i_lock);
            i->i_state |= I_DIRTY_TIME_EXPIRED;
        }
        if (is_bdev_sb(i->i_sb)) continue;
        if (sb && sb != i->i_sb) several = true;
        sb = i->i_sb;
    }
    if (!several) {
        list_splice(&tmp, to);
        return;
    }
    // Group by super block so one pass pins each only once.
    while (!list_empty(&tmp)) {
        super_block* s = wb_inode(tmp.prev)->i_sb;
        list_link* pos = tmp.prev;
        while (pos != &tmp) {
            list_link* prev = pos->prev;
            inode* i = wb_inode(pos);
            if (i->i_sb == s) list_move(&i->i_wb_list, to);
            pos = prev;
        }
    }
}

void queue_io(bdi_writeback* wb, writeback_work* work) {
    BUG_ON(!spin_is_locked(&wb->list_lock));
    list_splice_init(&wb->b_more_io, &wb->b_io);
    move_expired_inodes(&wb->b_dirty, &wb->b_io, work, false);
    move_expired_inodes(&wb->b_dirty_time, &wb->b_io, work, true);
}

// Sleeps once until the inode's writeback ends; entered with i_lock held,
// returns without it.
void inode_sleep_on_writeback(inode* i) {
    waitqueue_head* wqh = bit_waitqueue(&i->i_state, __I_SYNC);
    DEFINE_WAIT(wait);
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    bool sleep = i->i_state & I_SYNC;
    spin_unlock(&i->i_lock);
    if (sleep) schedule();
    finish_wait(wqh, &wait);
}

void __inode_wait_for_writeback(inode* i) {
    while (i->i_state & I_SYNC) {
        spin_unlock(&i->i_lock);
        out_of_line_wait_on_bit(&i->i_state, __I_SYNC, bit_wait, TASK_UNINTERRUPTIBLE);
        spin_lock(&i->i_lock);
    }
}

// Ends an inode's writeback: wakes the waiters of I_SYNC. Caller holds i_lock.
void inode_sync_complete(inode* i) {
    i->i_state &= ~I_SYNC;
    inode_add_lru(i);
    smp_mb();
    wake_up_bit(&i->i_state, __I_SYNC);
}

int __writeback_single_inode(inode* i, wb_control* wbc) {
    address_space* mapping = i->i_mapping;
    WARN_ON_AT(!(i->i_state & I_SYNC), "fs/fs-writeback", 494);
    int ret = do_writepages(mapping, wbc);
    if (wbc->sync_mode == SYNC_WAIT_ALL && !(wbc->flags & WBC_FROM_SYNC)) {
        int err = filemap_fdatawait(mapping);
        if (!ret) ret = err;
    }
    spin_lock(&i->i_lock);
    u32 dirty = i->i_state & I_DIRTY;
    if (i->i_state & I_DIRTY_TIME) {
        if ((dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) || (i->i_state & I_DIRTY_TIME_EXPIRED) ||
            time_after(jiffies, i->dirtied_time_when + static_cast<unsigned long>(dirtytime_expire_interval) * HZ)) {
            dirty |= I_DIRTY_TIME | I_DIRTY_TIME_EXPIRED;
        }
    } else {
        i->i_state &= ~I_DIRTY_TIME_EXPIRED;
    }
    i->i_state &= ~dirty;
    smp_mb();
    if (mapping_tagged(mapping, PCTAG_DIRTY)) i->i_state |= I_DIRTY_PAGES;
    spin_unlock(&i->i_lock);
    if (dirty & I_DIRTY_TIME) __mark_inode_dirty(i, I_DIRTY_SYNC);
    if (dirty & ~I_DIRTY_PAGES) {
        // A bad inode's fields no longer describe what is on the medium.
        if (i->i_sb->s_op->write_inode && !is_bad_inode(i)) {
            int err = i->i_sb->s_op->write_inode(i, wbc);
            if (!ret) ret = err;
        }
    }
    return ret;
}

int writeback_single_inode(inode* i, bdi_writeback* wb, wb_control* wbc) {
    spin_lock(&i->i_lock);
    if (!atomic_read(&i->i_count))
        WARN_ON_AT(!(i->i_state & (I_WILL_FREE | I_FREEING)), "fs/fs-writeback", 580);
    else
        WARN_ON_AT(i->i_state & I_WILL_FREE, "fs/fs-writeback", 582);
    if (i->i_state & I_SYNC) {
        if (wbc->sync_mode != SYNC_WAIT_ALL) {
            spin_unlock(&i->i_lock);
            return 0;
        }
        __inode_wait_for_writeback(i);
        WARN_ON_AT(i->i_state & I_SYNC, "fs/fs-writeback", 594);
    }
    if (!(i->i_state & I_DIRTY_ALL) &&
        (wbc->sync_mode != SYNC_WAIT_ALL || !mapping_tagged(i->i_mapping, PCTAG_WRITEBACK))) {
        spin_unlock(&i->i_lock);
        return 0;
    }
    i->i_state |= I_SYNC;
    spin_unlock(&i->i_lock);
    int ret = __writeback_single_inode(i, wbc);
    spin_lock(&wb->list_lock);
    spin_lock(&i->i_lock);
    if (!(i->i_state & I_DIRTY_ALL)) list_del_init(&i->i_wb_list);
    spin_unlock(&wb->list_lock);
    inode_sync_complete(i);
    spin_unlock(&i->i_lock);
    return ret;
}

long writeback_chunk_size(backing_dev_info* bdi, writeback_work* work) {
    if (work->sync_mode == SYNC_WAIT_ALL || (work->flags & WBC_TAGGED)) return WB_PAGES_ALL;
    long pages = min<long>(bdi->avg_write_bw / 2, global_dirty_limit / 8);
    pages = min(pages, work->pages);
    return (pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES * MIN_WRITEBACK_PAGES;
}

long writeback_sb_inodes(super_block* sb, bdi_writeback* wb, writeback_work* work) {
    wb_control wbc = {0, 0, 0, WB_RANGE_MAX, work->sync_mode,
                      work->flags & (WBC_TAGGED | WBC_PERIODIC | WBC_BACKGROUND | WBC_FROM_SYNC | WBC_CYCLIC)};
    unsigned long start = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        inode* i = wb_inode(wb->b_io.prev);
        if (i->i_sb != sb) {
            if (work->sb) {
                redirty_tail(i, wb);
                continue;
            }
            break;  // the caller pins the next super block
        }
        spin_lock(&i->i_lock);
        if (i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&i->i_lock);
            redirty_tail(i, wb);
            continue;
        }
        if ((i->i_state & I_SYNC) && wbc.sync_mode != SYNC_WAIT_ALL) {
            spin_unlock(&i->i_lock);
            requeue_io(i, wb);
            continue;
        }
        spin_unlock(&wb->list_lock);
        if (i->i_state & I_SYNC) {
            inode_sleep_on_writeback(i);
            spin_lock(&wb->list_lock);
            continue;
        }
        i->i_state |= I_SYNC;
        spin_unlock(&i->i_lock);
        long chunk = writeback_chunk_size(wb->bdi, work);
        wbc.to_write = chunk;
        wbc.skipped = 0;
        (void)__writeback_single_inode(i, &wbc);
        long written = chunk - wbc.to_write;
        work->pages -= written;
        wrote += written;
        spin_lock(&wb->list_lock);
        spin_lock(&i->i_lock);
        if (!(i->i_state & I_DIRTY_ALL)) wrote++;
        if (!(i->i_state & I_FREEING)) {
            if ((i->i_state & I_DIRTY) && (wbc.sync_mode == SYNC_WAIT_ALL || (wbc.flags & WBC_TAGGED)))
                i->dirtied_when = jiffies;
            if (wbc.skipped) {
                redirty_tail(i, wb);
            } else if (mapping_tagged(i->i_mapping, PCTAG_DIRTY)) {
                if (wbc.to_write <= 0)
                    requeue_io(i, wb);
                else
                    redirty_tail(i, wb);
            } else if (i->i_state & I_DIRTY) {
                redirty_tail(i, wb);
            } else if (i->i_state & I_DIRTY_TIME) {
                i->dirtied_when = jiffies;
                list_move(&i->i_wb_list, &wb->b_dirty_time);
            } else {
                list_del_init(&i->i_wb_list);
            }
        }
        inode_sync_complete(i);
        spin_unlock(&i->i_lock);
        if (need_resched()) {
            spin_unlock(&wb->list_lock);
            cond_resched();
            spin_lock(&wb->list_lock);
        }
        if (wrote && (time_after(jiffies, start + BATCH_SLICE) || work->pages <= 0)) break;
    }
    return wrote;
}

long __writeback_inodes_wb(bdi_writeback* wb, writeback_work* work) {
    unsigned long start = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        inode* i = wb_inode(wb->b_io.prev);
        super_block* sb = i->i_sb;
        if (!trylock_super(sb)) {
            redirty_tail(i, wb);
            continue;
        }
        wrote += writeback_sb_inodes(sb, wb, work);
        up_read(&sb->s_umount);
        if (wrote && (time_after(jiffies, start + BATCH_SLICE) || work->pages <= 0)) break;
    }
    return wrote;
}

bool over_bground_thresh(backing_dev_info* bdi) {
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    long n = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
    if (n > static_cast<long>(background)) return true;
    return static_cast<unsigned long>(bdi_stat(bdi, BDI_RECLAIMABLE)) > bdi_dirty_limit(bdi, background);
}

long wb_writeback(bdi_writeback* wb, writeback_work* work) {
    backing_dev_info* bdi = wb->bdi;
    unsigned long start = jiffies;
    unsigned long oldest = jiffies;
    long nr_pages = work->pages;
    work->older_than = &oldest;
    spin_lock(&wb->list_lock);
    while (work->pages > 0) {
        if ((work->flags & WBC_BACKGROUND) && (!list_empty(&bdi->work_list) || !over_bground_thresh(bdi))) break;
        if ((work->flags & WBC_PERIODIC) && !(work->flags & WBC_BACKGROUND) && !list_empty(&bdi->work_list)) break;
        if (work->flags & WBC_PERIODIC)
            oldest = jiffies - msecs_to_jiffies(static_cast<unsigned>(dirty_expire_interval) * 10);
        else if (work->flags & WBC_BACKGROUND)
            oldest = jiffies;
        if (list_empty(&wb->b_io)) queue_io(wb, work);
        long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);
        __bdi_update_bandwidth(bdi, 0, 0, 0, 0, 0, start);
        if (progress) continue;
        if (list_empty(&wb->b_more_io)) break;
        inode* i = wb_inode(wb->b_more_io.prev);
        spin_lock(&i->i_lock);
        spin_unlock(&wb->list_lock);
        inode_sleep_on_writeback(i);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
    return nr_pages - work->pages;
}

writeback_work* get_next_work_item(backing_dev_info* bdi) {
    spin_bh_guard g(&bdi->wb_lock);
    if (list_empty(&bdi->work_list)) return nullptr;
    writeback_work* work = list_entry(bdi->work_list.next, writeback_work, list);
    list_del_init(&work->list);
    return work;
}

void wb_check_old_data_flush(bdi_writeback* wb) {
    if (!dirty_writeback_interval) return;
    unsigned long expired = wb->last_old_flush + msecs_to_jiffies(static_cast<unsigned>(dirty_writeback_interval) * 10);
    if (time_before(jiffies, expired)) return;
    wb->last_old_flush = jiffies;
    long pages = nr_dirty_pages_and_inodes();
    if (pages) {
        writeback_work work = {pages, nullptr, nullptr, SYNC_NO_WAIT, WBC_PERIODIC | WBC_CYCLIC, WBR_PERIODIC, {}, nullptr};
        wb_writeback(wb, &work);
    }
}

void wb_check_background_flush(bdi_writeback* wb) {
    if (!over_bground_thresh(wb->bdi)) return;
    writeback_work work = {WB_PAGES_ALL, nullptr, nullptr, SYNC_NO_WAIT, WBC_BACKGROUND | WBC_CYCLIC, WBR_BACKGROUND, {}, nullptr};
    wb_writeback(wb, &work);
}

void wb_do_writeback(bdi_writeback* wb) {
    backing_dev_info* bdi = wb->bdi;
    set_bit(BDI_WB_RUNNING, &bdi->state);
    while (writeback_work* work = get_next_work_item(bdi)) {
        wb_writeback(wb, work);
        if (work->done)
            complete(work->done);
        else
            kfree(work);
    }
    wb_check_old_data_flush(wb);
    wb_check_background_flush(wb);
    clear_bit(BDI_WB_RUNNING, &bdi->state);
}

}  // namespace

void bdi_writeback_workfn(work_item* w) {
    bdi_writeback* wb = container_of(to_delayed_work(w), bdi_writeback, dwork);
    backing_dev_info* bdi = wb->bdi;
    set_worker_desc("flush-%s", bdi->name ? bdi->name : "");
    current->flags |= PF_SWAPWRITE;
    if (current_is_workqueue_rescuer() && test_bit(BDI_REGISTERED, &bdi->state)) {
        // No worker could be made (memory is short): write one small
        // chunk so the rescuer is soon free for the queue's other work.
        unsigned long now = jiffies;
        writeback_work work = {MIN_WRITEBACK_PAGES, nullptr, &now, SYNC_NO_WAIT, WBC_CYCLIC, WBR_RESCUER, {}, nullptr};
        spin_lock(&wb->list_lock);
        if (list_empty(&wb->b_io)) queue_io(wb, &work);
        __writeback_inodes_wb(wb, &work);
        spin_unlock(&wb->list_lock);
    } else {
        do {
            wb_do_writeback(wb);
        } while (!list_empty(&bdi->work_list));
    }
    if (!list_empty(&bdi->work_list))
        bdi_wakeup_thread(bdi);
    else if (bdi_has_dirty_io(bdi) && dirty_writeback_interval)
        bdi_wakeup_thread_delayed(bdi);
    current->flags &= ~PF_SWAPWRITE;
}

backing_dev_info* inode_to_bdi(inode* i) {
    if (!i) return &noop_backing_dev_info;
    super_block* sb = i->i_sb;
    if (sb_is_blkdev_sb(sb)) {
        bdev* b = I_BDEV(i);
        if (b->bd_disk && b->bd_disk->io_queue) return &b->bd_disk->io_queue->backing_info;
        return &noop_backing_dev_info;
    }
    return sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info;
}

bool writeback_in_progress(backing_dev_info* bdi) { return test_bit(BDI_WB_RUNNING, &bdi->state); }

void bdi_start_writeback(backing_dev_info* bdi, long nr_pages, wb_reason reason) {
    __bdi_start_writeback(bdi, nr_pages, WBC_CYCLIC, reason);
}

void bdi_start_background_writeback(backing_dev_info* bdi) { bdi_wakeup_thread(bdi); }

void wakeup_flusher_threads(long nr_pages, wb_reason reason) {
    if (!nr_pages) nr_pages = nr_dirty_pages_and_inodes();
    spin_bh_guard list_guard(&bdi_lock);
    backing_dev_info* bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) {
        if (!bdi_has_dirty_io(bdi)) continue;
        __bdi_start_writeback(bdi, nr_pages, 0, reason);
    }
}

void __mark_inode_dirty(inode* i, int flags) {
    super_block* sb = i->i_sb;
    if ((flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_TIME)) && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(i, flags);
    if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) flags &= ~I_DIRTY_TIME;
    bool time_only = flags & I_DIRTY_TIME;
    smp_mb();
    if ((i->i_state & flags) == static_cast<u32>(flags)) return;
    if (time_only && (i->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))) return;
    if (block_dump && (i->i_ino || strcmp(sb->s_id, "bdev"))) block_dump_dirtied(i);
    spin_lock(&i->i_lock);
    if (time_only && (i->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))) {
        spin_unlock(&i->i_lock);
        return;
    }
    if ((i->i_state & flags) == static_cast<u32>(flags)) {
        spin_unlock(&i->i_lock);
        return;
    }
    u32 was_dirty = i->i_state & I_DIRTY;
    if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) i->i_state &= ~I_DIRTY_TIME;
    i->i_state |= flags;
    // The writer requeues an inode it is writing; an unhashed inode is not
    // written at all; an inode already dirty keeps its place in time order.
    if ((i->i_state & I_SYNC) || (inode_unhashed(i) && !S_ISBLK(i->i_mode)) || (i->i_state & I_FREEING) ||
        was_dirty) {
        spin_unlock(&i->i_lock);
        return;
    }
    backing_dev_info* bdi = inode_to_bdi(i);
    spin_unlock(&i->i_lock);
    if (!bdi_cap_writeback_dirty(bdi)) return;
    bool wakeup = false;
    {
        spin_guard g(&bdi->wb.list_lock);
        if (!test_bit(BDI_REGISTERED, &bdi->state))
            warn_slowpath_fmt("fs/fs-writeback", 1326, "bdi-%s not registered\n", bdi->name);
        wakeup = !bdi_has_dirty_io(bdi);
        i->dirtied_when = jiffies;
        if (time_only) i->dirtied_time_when = jiffies;
        if (i->i_state & I_DIRTY)
            list_move(&i->i_wb_list, &bdi->wb.b_dirty);
        else
            list_move(&i->i_wb_list, &bdi->wb.b_dirty_time);
    }
    if (wakeup) bdi_wakeup_thread_delayed(bdi);
}

void inode_wait_for_writeback(inode* i) {
    spin_lock(&i->i_lock);
    __inode_wait_for_writeback(i);
    spin_unlock(&i->i_lock);
}

void inode_wb_list_del(inode* i) {
    backing_dev_info* bdi = inode_to_bdi(i);
    spin_guard g(&bdi->wb.list_lock);
    list_del_init(&i->i_wb_list);
}

int write_inode_now(inode* i, int sync) {
    backing_dev_info* bdi = inode_to_bdi(i);
    wb_control wbc = {bdi_cap_writeback_dirty(bdi) ? WB_PAGES_ALL : 0, 0, 0, WB_RANGE_MAX,
                      sync ? SYNC_WAIT_ALL : SYNC_NO_WAIT, 0};
    return writeback_single_inode(i, &bdi->wb, &wbc);
}

int sync_inode(inode* i, wb_control* wbc) { return writeback_single_inode(i, &inode_to_bdi(i)->wb, wbc); }

int sync_inode_metadata(inode* i, int wait) {
    wb_control wbc = {0, 0, 0, 0, wait ? SYNC_WAIT_ALL : SYNC_NO_WAIT, 0};
    return sync_inode(i, &wbc);
}

void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason) {
    if (!sb->s_bdi || sb->s_bdi == &noop_backing_dev_info) return;
    // The caller keeps the instance from going away under the flusher.
    WARN_ON_AT(!rwsem_is_locked(&sb->s_umount), "fs/fs-writeback", 1440);
    completion done;
    init_completion(&done);
    writeback_work work = {static_cast<long>(nr), sb, nullptr, SYNC_NO_WAIT, WBC_TAGGED, reason, {}, &done};
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
}

void writeback_inodes_sb(super_block* sb, wb_reason reason) { writeback_inodes_sb_nr(sb, nr_dirty_pages_and_inodes(), reason); }

int try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason) {
    if (sb->s_bdi && writeback_in_progress(sb->s_bdi)) return 1;
    if (!down_read_trylock(&sb->s_umount)) return 0;
    writeback_inodes_sb_nr(sb, nr, reason);
    up_read(&sb->s_umount);
    return 1;
}

int try_to_writeback_inodes_sb(super_block* sb, wb_reason reason) {
    return try_to_writeback_inodes_sb_nr(sb, nr_dirty_pages_and_inodes(), reason);
}

namespace {

// Waits for every inode's writeback without taking the recorded errors:
// they stay for the files' own fsync.
void wait_sb_inodes(super_block* sb) {
    WARN_ON_AT(!rwsem_is_locked(&sb->s_umount), "fs/fs-writeback", 1369);
    inode* old = nullptr;
    spin_lock(&inode_sb_list_lock);
    inode* i;
    list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
        address_space* mapping = i->i_mapping;
        spin_lock(&i->i_lock);
        if ((i->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !mapping->nrpages) {
            spin_unlock(&i->i_lock);
            continue;
        }
        __iget(i);
        spin_unlock(&i->i_lock);
        spin_unlock(&inode_sb_list_lock);
        if (old) iput(old);
        old = i;
        filemap_fdatawait_keep_errors(mapping);
        cond_resched();
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (old) iput(old);
}

}  // namespace

void sync_inodes_sb(super_block* sb) {
    if (!sb->s_bdi || sb->s_bdi == &noop_backing_dev_info) return;
    WARN_ON_AT(!rwsem_is_locked(&sb->s_umount), "fs/fs-writeback", 1523);
    completion done;
    init_completion(&done);
    writeback_work work = {WB_PAGES_ALL, sb, nullptr, SYNC_WAIT_ALL, WBC_FROM_SYNC, WBR_SYNC, {}, &done};
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
    wait_sb_inodes(sb);
}

namespace {

// Kicks the flushers of devices holding inodes with only their
// timestamps dirty, so expired ones get written; runs again after the
// expiry interval.
delayed_work dirtytime_work;

void wakeup_dirtytime_writeback(work_item*) {
    {
        spin_bh_guard list_guard(&bdi_lock);
        backing_dev_info* bdi;
        list_for_each_entry(bdi, &bdi_list, bdi_list) {
            if (!list_empty(&bdi->wb.b_dirty_time)) bdi_wakeup_thread(bdi);
        }
    }
    schedule_delayed_work(&dirtytime_work, static_cast<unsigned long>(dirtytime_expire_interval) * HZ);
}

int start_dirtytime_writeback() {
    INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
    schedule_delayed_work(&dirtytime_work, static_cast<unsigned long>(dirtytime_expire_interval) * HZ);
    return 0;
}
device_initcall(start_dirtytime_writeback);

}  // namespace

void dirtytime_interval_changed() {
    // The pending kick was timed by the old interval: run it now, and it
    // times the next one by the new.
    mod_delayed_work(system_wq, &dirtytime_work, 0);
}
