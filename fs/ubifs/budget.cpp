// UBIFS space budgeting: every operation that will write reserves the
// worst case of its data and of the index growth it causes, and gets it
// only if that fits in the space provably available. When it does not, the
// file system writes back dirty inodes (their budgets were worst cases
// too), collects garbage and commits, asks again, then fails with ENOSPC. The reserved pool is kept
// for its owner and for tasks with the resource capability.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/sched.h>
#include <ulvek/writeback.h>

#include "ubifs.h"

namespace {

int calc_idx_growth(const ubifs_info* c, const ubifs_budget_req* req) {
    int znodes = req->new_ino + req->new_page + req->new_dent;
    return znodes * c->max_idx_node_sz;
}

int calc_data_growth(const ubifs_info* c, const ubifs_budget_req* req) {
    int growth = req->new_ino_d;
    if (req->new_ino) growth += c->inode_budget;
    if (req->new_page) growth += c->page_budget;
    if (req->new_dent) growth += c->dent_budget;
    return growth;
}

int calc_dd_growth(const ubifs_info* c, const ubifs_budget_req* req) {
    int growth = req->dirtied_ino_d;
    if (req->dirtied_page) growth += c->page_budget;
    // 1, 2, 4 or 8 inode budgets for 1 to 4 inodes.
    if (req->dirtied_ino) growth += c->inode_budget << (req->dirtied_ino - 1);
    if (req->mod_dent) growth += c->dent_budget;
    return growth;
}

bool can_use_rp(const ubifs_info* c) {
    const cred* cr = current_cred();
    if (cr->fsuid == c->rp_uid || capable(CAP_SYS_RESOURCE)) return true;
    return c->rp_gid && (cr->fsgid == c->rp_gid || groups_search(cr->group_info, c->rp_gid));
}

// Under space_lock: whether the totals, with the request added, still fit.
int do_budget_space(ubifs_info* c) {
    int min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    int rsvd = min_idx_lebs > c->lst.idx_lebs ? min_idx_lebs - c->lst.idx_lebs : 0;
    int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
    if (rsvd > lebs) return -ENOSPC;
    long long available = ubifs_calc_available(c, min_idx_lebs);
    long long outstanding = c->data_growth + c->dd_growth;
    if (available < outstanding) return -ENOSPC;
    if (available - outstanding <= c->rp_size && !can_use_rp(c)) return -ENOSPC;
    c->min_idx_lebs = min_idx_lebs;
    return 0;
}

long long get_liability(ubifs_info* c) {
    spin_lock(&c->space_lock);
    long long liab = c->idx_growth + c->data_growth + c->dd_growth;
    spin_unlock(&c->space_lock);
    return liab;
}

// Writing back dirty inodes and pages turns their worst-case budgets into
// what they really took; then garbage collection, then a commit.
int make_free_space(ubifs_info* c) {
    if (!c->vfs_sb) return -ENOSPC;
    for (int pass = 0; pass < 4; pass++) {
        long long liab1 = get_liability(c);
        down_read(&c->vfs_sb->s_umount);
        writeback_inodes_sb(c->vfs_sb, WBR_FS_FREE_SPACE);
        up_read(&c->vfs_sb->s_umount);
        long long liab2 = get_liability(c);
        if (liab2 < liab1) return -EAGAIN;
        if (c->ro_mount || c->ro_media) break;
        // The garbage collector turns dirty space into a free LEB.
        down_read(&c->commit_sem);
        int lnum = ubifs_garbage_collect(c, 1);
        up_read(&c->commit_sem);
        if (lnum >= 0) {
            int err = ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0);
            return err ? err : -EAGAIN;
        }
        if (lnum != -EAGAIN && lnum != -ENOSPC) return lnum;
        // A commit frees what the journal made obsolete and settles the
        // index's growth.
        int err = ubifs_run_commit(c);
        if (err) return err;
    }
    return -ENOSPC;
}

void add_growth(ubifs_info* c, int idx, int data, int dd, int sign) {
    c->idx_growth += sign * idx;
    c->data_growth += sign * data;
    c->dd_growth += sign * dd;
}

// The bounds the request's fields are declared with.
void check_request(const ubifs_budget_req* req) {
    ubifs_assert(req->new_ino_d <= UBIFS_MAX_INO_DATA && req->dirtied_ino <= 4);
    ubifs_assert(req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
    ubifs_assert(!(req->new_ino_d & 7) && !(req->dirtied_ino_d & 7));
}

}  // namespace

int ubifs_budget_space(ubifs_info* c, ubifs_budget_req* req) {
    check_request(req);
    int data_growth = calc_data_growth(c, req);
    int dd_growth = calc_dd_growth(c, req);
    if (!data_growth && !dd_growth) return 0;
    int idx_growth = calc_idx_growth(c, req);
    bool retried = false;

    for (;;) {
        spin_lock(&c->space_lock);
        ubifs_assert(c->idx_growth >= 0 && c->data_growth >= 0 && c->dd_growth >= 0);
        if (c->nospace && (c->nospace_rp || !can_use_rp(c))) {
            spin_unlock(&c->space_lock);
            return -ENOSPC;
        }
        add_growth(c, idx_growth, data_growth, dd_growth, 1);
        int err = do_budget_space(c);
        if (!err) {
            req->idx_growth = idx_growth;
            req->data_growth = data_growth;
            req->dd_growth = dd_growth;
            spin_unlock(&c->space_lock);
            return 0;
        }
        add_growth(c, idx_growth, data_growth, dd_growth, -1);
        spin_unlock(&c->space_lock);
        if (req->no_retry) return -ENOSPC;

        err = make_free_space(c);
        cond_resched();
        if (err == -EAGAIN) continue;
        if (err == -ENOSPC && !retried) {
            retried = true;
            continue;
        }
        if (err == -ENOSPC) {
            spin_lock(&c->space_lock);
            c->nospace = 1;
            if (can_use_rp(c) || c->rp_size == 0) c->nospace_rp = 1;
            spin_unlock(&c->space_lock);
            return -ENOSPC;
        }
        ubifs_err(c, "cannot budget space, error %d", err);
        return err;
    }
}

void ubifs_release_budget(ubifs_info* c, ubifs_budget_req* req) {
    check_request(req);
    if (!req->recompute) ubifs_assert(req->idx_growth >= 0 && req->data_growth >= 0 && req->dd_growth >= 0);
    if (req->recompute) {
        req->data_growth = calc_data_growth(c, req);
        req->dd_growth = calc_dd_growth(c, req);
        req->idx_growth = calc_idx_growth(c, req);
    }
    if (!req->data_growth && !req->dd_growth) return;
    spin_lock(&c->space_lock);
    c->nospace = 0;
    c->nospace_rp = 0;
    add_growth(c, req->idx_growth, req->data_growth, req->dd_growth, -1);
    c->uncommitted_idx += req->idx_growth;
    c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    ubifs_assert(c->idx_growth >= 0 && c->data_growth >= 0 && c->dd_growth >= 0);
    ubifs_assert(c->min_idx_lebs < c->main_lebs);
    ubifs_assert(!(c->idx_growth & 7) && !(c->data_growth & 7) && !(c->dd_growth & 7));
    spin_unlock(&c->space_lock);
}

void ubifs_convert_page_budget(ubifs_info* c) {
    spin_lock(&c->space_lock);
    c->idx_growth -= c->max_idx_node_sz;
    c->data_growth -= c->page_budget;
    c->dd_growth += c->page_budget;
    c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    spin_unlock(&c->space_lock);
}

void ubifs_release_dirty_inode_budget(ubifs_info* c, ubifs_inode* ui) {
    ubifs_budget_req req{};
    req.dd_growth = c->inode_budget + ubifs_align8(ui->data_len);
    ubifs_release_budget(c, &req);
}
