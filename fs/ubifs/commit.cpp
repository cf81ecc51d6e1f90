// UBIFS commit: the journal's changes become the on-flash index and
// LEB-properties tree, a new master node points at them, and the log is
// cut back. The commit state says what asks for a commit and how urgently;
// a per-mount background thread runs background commits and flushes
// write-buffers whose timers expired.
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "ubifs.h"

// Moves the commit through its states under cs_lock and carries out the commit itself. A request
// raises the state: a background request turns resting into COMMIT_BACKGROUND and wakes the
// thread, while a required one overrides that or marks a running background commit as required.
// The thread or a caller of ubifs_run_commit then takes commit_sem for writing, sets a running
// state and enters do_commit. That ends in COMMIT_RESTING, or in COMMIT_BROKEN with the file
// system read-only, and wakes the waiters on cmt_wq.
void ubifs_commit_required(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    switch (c->cmt_state) {
    case COMMIT_RESTING:
    case COMMIT_BACKGROUND: c->cmt_state = COMMIT_REQUIRED; break;
    case COMMIT_RUNNING_BACKGROUND: c->cmt_state = COMMIT_RUNNING_REQUIRED; break;
    default: break;
    }
    spin_unlock(&c->cs_lock);
}

// A request that arrives while a commit is already asked for, running or broken changes nothing.
// need_bgt is set before the wake-up, because the thread tests it on waking and would go straight
// back to sleep without it.
void ubifs_request_bg_commit(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_RESTING) {
        c->cmt_state = COMMIT_BACKGROUND;
        spin_unlock(&c->cs_lock);
        if (c->bgt && !c->need_bgt) {
            c->need_bgt = 1;
            wake_up_process(c->bgt);
        }
        return;
    }
    spin_unlock(&c->cs_lock);
}

// A pending background request is raised to a required one first, so both kinds answer yes. A
// resting, running or broken state gives 0 and stays as it is.
int ubifs_gc_should_commit(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_BACKGROUND) c->cmt_state = COMMIT_REQUIRED;
    int ret = c->cmt_state == COMMIT_REQUIRED;
    spin_unlock(&c->cs_lock);
    return ret;
}

static void set_cmt_state(ubifs_info* c, int state) {
    spin_lock(&c->cs_lock);
    c->cmt_state = state;
    wake_up_all(&c->cmt_wq);
    spin_unlock(&c->cs_lock);
}

// Entered with commit_sem held for writing and the state running.
static int do_commit(ubifs_info* c) {
    int err, new_ltail_lnum, old_ltail_lnum;
    ubifs_zbranch root_branch;
    ubifs_lp_stats lst;
    ubifs_mst_node* mst;

    if (c->ro_error) {
        err = -EROFS;
        goto out_up;
    }
    // With neither tree dirty there is nothing to write, so the commit ends here with cmt_no
    // unchanged. A mount or a remount to read-write goes on even then.
    if (!c->mounting && !c->remounting_rw && (!c->root_branch.znode || !ubifs_zn_dirty(c->root_branch.znode)) &&
        (!c->nroot || !(c->nroot->flags & (1UL << DIRTY_CNODE)))) {
        ubifs_assert(c->dirty_zn_cnt == 0 && c->dirty_pn_cnt == 0 && c->dirty_nn_cnt == 0);
        up_write(&c->commit_sem);
        set_cmt_state(c, COMMIT_RESTING);
        return 0;
    }
    for (int i = 0; i < c->jhead_cnt; i++) {
        err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err) goto out_up;
    }
    c->cmt_no++;
    // The chain stops at the first failure. It runs under commit_sem so that the steps fix one
    // picture of the file system: the new log tail in new_ltail_lnum, the new index root in
    // root_branch and the LEB statistics in lst.
    err = ubifs_gc_start_commit(c);
    if (!err) err = dbg_check_lprops(c);
    if (!err) err = ubifs_log_start_commit(c, &new_ltail_lnum);
    if (!err) err = ubifs_tnc_start_commit(c, &root_branch);
    if (!err) err = ubifs_lpt_start_commit(c);
    if (!err) err = ubifs_orphan_start_commit(c);
    if (err) goto out_up;
    ubifs_get_lp_stats(c, &lst);
    // Others may take commit_sem again while the end steps run. The master node below therefore
    // gets its root, log tail and statistics from the locals filled above, not from live values.
    up_write(&c->commit_sem);

    err = ubifs_tnc_end_commit(c);
    if (!err) err = ubifs_lpt_end_commit(c);
    if (!err) err = ubifs_orphan_end_commit(c);
    if (!err) err = dbg_check_old_index(c, &root_branch);
    if (err) goto out;

    // The master node is filled only after the end steps have succeeded, since it points at what
    // they wrote.
    mst = c->mst_node;
    mst->cmt_no = c->cmt_no;
    mst->log_lnum = static_cast<u32>(new_ltail_lnum);
    mst->gc_lnum = static_cast<u32>(c->gc_lnum);
    mst->root_lnum = static_cast<u32>(root_branch.lnum);
    mst->root_offs = static_cast<u32>(root_branch.offs);
    mst->root_len = static_cast<u32>(root_branch.len);
    mst->ihead_lnum = static_cast<u32>(c->ihead_lnum);
    mst->ihead_offs = static_cast<u32>(c->ihead_offs);
    mst->index_size = static_cast<u64>(c->old_idx_sz);
    mst->lpt_lnum = static_cast<u32>(c->lpt_lnum);
    mst->lpt_offs = static_cast<u32>(c->lpt_offs);
    mst->nhead_lnum = static_cast<u32>(c->nhead_lnum);
    mst->nhead_offs = static_cast<u32>(c->nhead_offs);
    mst->ltab_lnum = static_cast<u32>(c->ltab_lnum);
    mst->ltab_offs = static_cast<u32>(c->ltab_offs);
    mst->lsave_lnum = static_cast<u32>(c->lsave_lnum);
    mst->lsave_offs = static_cast<u32>(c->lsave_offs);
    mst->lscan_lnum = static_cast<u32>(c->lscan_lnum);
    mst->empty_lebs = static_cast<u32>(lst.empty_lebs);
    mst->idx_lebs = static_cast<u32>(lst.idx_lebs);
    mst->total_free = static_cast<u64>(lst.total_free);
    mst->total_dirty = static_cast<u64>(lst.total_dirty);
    mst->total_used = static_cast<u64>(lst.total_used);
    mst->total_dead = static_cast<u64>(lst.total_dead);
    mst->total_dark = static_cast<u64>(lst.total_dark);
    if (c->no_orphs) mst->flags |= UBIFS_MST_NO_ORPHS;
    else mst->flags &= ~UBIFS_MST_NO_ORPHS;

    old_ltail_lnum = c->ltail_lnum;
    err = ubifs_log_end_commit(c, new_ltail_lnum);
    if (!err) err = ubifs_log_post_commit(c, old_ltail_lnum);
    if (!err) err = ubifs_gc_end_commit(c);
    if (!err) err = ubifs_lpt_post_commit(c);
    if (err) goto out;
    set_cmt_state(c, COMMIT_RESTING);
    return 0;

out_up:
    up_write(&c->commit_sem);
out:
    ubifs_err(c, "commit failed, error %d", err);
    // This also wakes the waiters, who would sleep forever if the state stayed running.
    set_cmt_state(c, COMMIT_BROKEN);
    ubifs_ro_mode(c, err);
    return err;
}

// Runs a commit, or waits for the one already running. The state is tested again after down_write,
// because another task may have started or broken a commit while this one slept there.
int ubifs_run_commit(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_BROKEN) {
        spin_unlock(&c->cs_lock);
        return -EROFS;
    }
    if (c->cmt_state == COMMIT_RUNNING_BACKGROUND) c->cmt_state = COMMIT_RUNNING_REQUIRED;
    if (c->cmt_state == COMMIT_RUNNING_REQUIRED) {
        spin_unlock(&c->cs_lock);
        goto wait;
    }
    spin_unlock(&c->cs_lock);

    down_write(&c->commit_sem);
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_BROKEN) {
        spin_unlock(&c->cs_lock);
        up_write(&c->commit_sem);
        return -EROFS;
    }
    if (c->cmt_state == COMMIT_RUNNING_BACKGROUND) c->cmt_state = COMMIT_RUNNING_REQUIRED;
    if (c->cmt_state == COMMIT_RUNNING_REQUIRED) {
        up_write(&c->commit_sem);
        spin_unlock(&c->cs_lock);
        goto wait;
    }
    c->cmt_state = COMMIT_RUNNING_REQUIRED;
    spin_unlock(&c->cs_lock);
    return do_commit(c);

wait:
    wait_event(c->cmt_wq, ({
        spin_lock(&c->cs_lock);
        bool done = c->cmt_state != COMMIT_RUNNING_BACKGROUND && c->cmt_state != COMMIT_RUNNING_REQUIRED;
        spin_unlock(&c->cs_lock);
        done;
    }));
    return 0;
}

// Unlike ubifs_run_commit, this does not start a commit nobody asks for: if the request was served
// while it waited for commit_sem, it releases the semaphore and returns.
static void run_bg_commit(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    if (c->cmt_state != COMMIT_BACKGROUND && c->cmt_state != COMMIT_REQUIRED) {
        spin_unlock(&c->cs_lock);
        return;
    }
    spin_unlock(&c->cs_lock);
    down_write(&c->commit_sem);
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_REQUIRED) c->cmt_state = COMMIT_RUNNING_REQUIRED;
    else if (c->cmt_state == COMMIT_BACKGROUND) c->cmt_state = COMMIT_RUNNING_BACKGROUND;
    else {
        spin_unlock(&c->cs_lock);
        up_write(&c->commit_sem);
        return;
    }
    spin_unlock(&c->cs_lock);
    // A failure has already made the file system read-only.
    ignore_result(do_commit(c));
}

int ubifs_bg_thread(void* info) {
    auto* c = static_cast<ubifs_info*>(info);
    ubifs_msg(c, "background thread \"%s\" started, PID %d", c->bgt_name, current->pid);
    // A suspend must not find it half-way through a commit or a flush.
    ignore_result(set_freezable());
    for (;;) {
        if (kthread_should_stop()) break;
        if (try_to_freeze()) continue;
        // The task state is set before need_bgt is tested. A wake-up that arrives between the test
        // and schedule() then makes the thread runnable again, and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!c->need_bgt) {
            // A stop asked for between the test above and the sleep is
            // seen here, before sleeping.
            if (kthread_should_stop()) break;
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        // Cleared before the work, so that a request made meanwhile sets it again and brings
        // another round.
        c->need_bgt = 0;
        int err = ubifs_bg_wbufs_sync(c);
        if (err) ubifs_ro_mode(c, err);
        run_bg_commit(c);
        cond_resched();
    }
    __set_current_state(TASK_RUNNING);
    ubifs_msg(c, "background thread \"%s\" stops", c->bgt_name);
    return 0;
}
