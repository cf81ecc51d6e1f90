// pNFS core: the table of layout drivers by layout type, each file's
// layout header and its segments, LAYOUTGET and the layout stateid's
// rules (a reply older than the last recall or return is dropped),
// LAYOUTRETURN at eviction, return-on-close at the last close, and the
// recalls of one file's range, of a file system and of everything. No
// segment means the metadata server does the I/O.
#include "pnfs.h"

#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

#include "pagelist.h"
#include <ulvek/export.h>

namespace nfs {

namespace {

constinit list_link pnfs_modules_tbl = LIST_HEAD_INIT(pnfs_modules_tbl);
constinit DEFINE_SPINLOCK(pnfs_spinlock);  // guards: pnfs_modules_tbl

nfs4_client* layout_client(const pnfs_layout* lo) { return NFS4_CLIENT(lo->server); }

pnfs_layout_driver* find_locked(u32 id) {
    pnfs_layout_driver* ld;
    list_for_each_entry(ld, &pnfs_modules_tbl, link) {
        if (ld->id == id) return ld;
    }
    return nullptr;
}

unsigned fail_bit(u32 iomode) { return iomode == IOMODE_RW ? PNFS_LO_RW_FAILED : PNFS_LO_READ_FAILED; }

void set_fail_bit(pnfs_layout* lo, u32 iomode) {
    lo->retry_stamp = jiffies;
    if (!test_and_set_bit(fail_bit(iomode), &lo->flags)) atomic_inc(&lo->refcount);
}

// The caller holds a reference: this never frees.
void clear_fail_bit(pnfs_layout* lo, unsigned bit) {
    if (test_and_clear_bit(bit, &lo->flags)) atomic_dec(&lo->refcount);
}

// Within the window, both ends included; a stamp in the future (after
// wrap-around) is outside it.
bool fail_window_open(const pnfs_layout* lo) {
    const unsigned long now = jiffies;
    return time_after_eq(now, lo->retry_stamp) && time_before_eq(now, lo->retry_stamp + PNFS_LAYOUTGET_RETRY_TIMEOUT);
}

// layout_mutex held; the caller holds a header reference.
void remove_lseg(pnfs_layout* lo, pnfs_layout_segment* seg) {
    WARN_ON(test_bit(PNFS_SEG_VALID, &seg->flags));
    list_del_init(&seg->link);
    atomic_dec(&lo->refcount);
    if (list_empty(&lo->segments)) clear_bit(PNFS_LO_BULK_RECALL, &lo->flags);
    wake_up_all(&layout_client(lo)->layout_wait);
}

bool layoutgets_blocked(const pnfs_layout* lo, const layout_range* r, int allowed) {
    if (lo->get_block_count || test_bit(PNFS_LO_BULK_RECALL, &lo->flags)) return true;
    if (list_empty(&lo->segments) && atomic_read(&lo->outstanding_gets) > allowed) return true;
    return test_bit(PNFS_LO_RETURN, &lo->flags) && (lo->return_iomode == IOMODE_ANY || lo->return_iomode == r->iomode);
}

void io_set_failed(pnfs_layout* lo, u32 iomode) {
    nfs4_client* c4 = layout_client(lo);
    LIST_HEAD(free_list);
    const layout_range all = {iomode, 0, NFS4_MAX_UINT64};
    mutex_lock(&c4->layout_mutex);
    set_fail_bit(lo, iomode);
    ignore_result(pnfs_mark_matching_lsegs_invalid(lo, &free_list, &all));
    mutex_unlock(&c4->layout_mutex);
    pnfs_free_lseg_list(&free_list);
}

// The file's header with its client's layout_mutex held, or null (and
// not held) when the file has none or its server no layout driver.
pnfs_layout* lock_layout(inode* i, nfs4_client** c4p) {
    nfs_server* s = NFS_SERVER(i);
    if (!pnfs_server_driver(s)) return nullptr;
    nfs4_client* c4 = NFS4_CLIENT(s);
    *c4p = c4;
    mutex_lock(&c4->layout_mutex);
    pnfs_layout* lo = NFS_I(i)->layout;
    if (!lo) mutex_unlock(&c4->layout_mutex);
    return lo;
}

// Files a LAYOUTGET reply: the segment with a reference for the caller,
// null when the reply is dropped, or an error.
pnfs_layout_segment* layout_process(pnfs_layout* lo, const pnfs_layoutget_res* res, const layout_range* asked,
                                    gfp_t gfp) {
    const pnfs_layout_driver* ld = pnfs_server_driver(lo->server);
    pnfs_layout_segment* seg = ld->alloc_lseg(lo, res, gfp);
    if (!seg) return static_cast<pnfs_layout_segment*>(ERR_PTR(-ENOMEM));
    if (IS_ERR(seg)) return seg;
    INIT_LIST_HEAD(&seg->link);
    atomic_set(&seg->refcount, 1);
    seg->flags = 1ul << PNFS_SEG_VALID;
    seg->layout = lo;
    seg->range = res->range;
    nfs4_client* c4 = layout_client(lo);
    LIST_HEAD(free_list);
    mutex_lock(&c4->layout_mutex);
    if (test_bit(PNFS_LO_BULK_RECALL, &lo->flags) || layoutgets_blocked(lo, asked, 1)) goto drop;
    if (stateid_match_other(&res->stateid, &lo->stateid)) {
        // Sent before a recall or return that moved the barrier: stale.
        if (static_cast<s32>(res->stateid.seqid - lo->barrier) <= 0) goto drop;
        pnfs_set_layout_stateid(lo, &res->stateid, false);
    } else {
        // Another layout state: what we held of the old one is gone.
        ignore_result(pnfs_mark_matching_lsegs_invalid(lo, &free_list, nullptr));
        lo->stateid = res->stateid;
        lo->barrier = res->stateid.seqid;
    }
    clear_bit(PNFS_LO_STATEID_INVALID, &lo->flags);
    atomic_inc(&seg->refcount);
    pnfs_insert_lseg(lo, seg);
    if (res->return_on_close) {
        set_bit(PNFS_SEG_ROC, &seg->flags);
        set_bit(PNFS_LO_ROC, &lo->flags);
    }
    mutex_unlock(&c4->layout_mutex);
    pnfs_free_lseg_list(&free_list);
    return seg;
drop:
    mutex_unlock(&c4->layout_mutex);
    clear_bit(PNFS_SEG_VALID, &seg->flags);
    ld->free_lseg(seg);
    return nullptr;
}

// LAYOUTGET of the aligned range: under the layout stateid while segments
// are held, else under the open stateid.
[[gnu::noinline]] pnfs_layout_segment* send_layoutget(pnfs_layout* lo, const layout_range* r, gfp_t gfp) {
    inode* i = lo->ino;
    nfs4_client* c4 = layout_client(lo);
    const pnfs_layout_driver* ld = pnfs_server_driver(lo->server);
    auto* res = static_cast<pnfs_layoutget_res*>(kzalloc(sizeof(pnfs_layoutget_res), gfp));
    if (!res) return static_cast<pnfs_layout_segment*>(ERR_PTR(-ENOMEM));
    pnfs_layout_segment* seg = nullptr;
    const unsigned long stamp = jiffies;
    nfs4_exception ex = {};
    for (int attempt = 0;; attempt++) {
        nfs4_stateid sid, open_sid;
        mutex_lock(&c4->layout_mutex);
        const bool blocked = layoutgets_blocked(lo, r, 1);
        const bool use_open = list_empty(&lo->segments) || test_bit(PNFS_LO_STATEID_INVALID, &lo->flags);
        sid = lo->stateid;
        mutex_unlock(&c4->layout_mutex);
        if (blocked) break;
        if (use_open) {
            const nfs4_stateid* o = nfs4_select_rw_stateid(
                i, r->iomode == IOMODE_RW ? SHARE_ACCESS_WRITE : SHARE_ACCESS_READ, &open_sid);
            if (!o) break;
            sid = *o;
        }
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(i);
        nfs4_op* op = nfs4_add_op(&c, OP_LAYOUTGET);
        op->layout.type = ld->id;
        op->layout.iomode = r->iomode;
        op->layout.offset = r->offset;
        op->layout.length = r->length;
        op->layout.minlength = min(static_cast<u64>(4096), r->length);
        op->layout.stateid = &sid;
        op->layout.res = res;
        const int st = nfs4_call_sync(lo->server, nullptr, &c, P4_LAYOUTGET, lo->commit_cred);
        if ((st == -NFS4ERR_BAD_STATEID || st == -NFS4ERR_EXPIRED) && attempt == 0) {
            // The layout stateid is gone at the server: drop what we hold
            // of it and ask again under the open stateid.
            LIST_HEAD(free_list);
            mutex_lock(&c4->layout_mutex);
            const bool had = !list_empty(&lo->segments);
            ignore_result(pnfs_mark_matching_lsegs_invalid(lo, &free_list, nullptr));
            mutex_unlock(&c4->layout_mutex);
            pnfs_free_lseg_list(&free_list);
            if (had) continue;
        }
        if (st == -NFS4ERR_LAYOUTTRYLATER || st == -NFS4ERR_RECALLCONFLICT) {
            // Asked again, backing off, until the RPC client's major
            // time-out since the first try.
            const unsigned long now = jiffies, give_up = stamp + rpc_get_timeout(lo->server->rpc);
            if (time_before(now, give_up)) {
                msleep(jiffies_to_msecs(max(100ul, min(give_up - now - 1, now - stamp))));
                continue;
            }
        }
        if (st) {
            // A busy server, a grace period or a lost session is waited
            // for or recovered as for any call, then asked again: only
            // what remains marks the mode failed.
            int err = nfs4_handle_exception(lo->server, st, &ex);
            if (ex.retry) continue;
            // NFSv4 statuses lie past what an error pointer can carry.
            if (err >= 0 || err < -MAX_ERRNO) err = nfs4_stat_to_errno(st);
            seg = static_cast<pnfs_layout_segment*>(ERR_PTR(err));
            break;
        }
        if (res->type != ld->id) {
            seg = static_cast<pnfs_layout_segment*>(ERR_PTR(-EIO));
            break;
        }
        seg = layout_process(lo, res, r, gfp);
        break;
    }
    kfree(res);
    return seg;
}

// Sends LAYOUTRETURN of the whole file for the mode and consumes the
// caller's header reference; the return's block on LAYOUTGET ends here.
int send_layoutreturn(pnfs_layout* lo, const nfs4_stateid* sid, u32 iomode) {
    nfs4_client* c4 = layout_client(lo);
    const pnfs_layout_driver* ld = pnfs_server_driver(lo->server);
    nfs4_stateid got = {};
    bool present = false;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(lo->ino);
    nfs4_op* op = nfs4_add_op(&c, OP_LAYOUTRETURN);
    op->layout.type = ld ? ld->id : LAYOUT4_NFSV4_1_FILES;
    op->layout.iomode = iomode;
    op->layout.offset = 0;
    op->layout.length = NFS4_MAX_UINT64;
    op->layout.stateid = sid;
    op->layout.return_sid = &got;
    op->layout.return_sid_present = &present;
    // Errors are the server's to keep: the layout is given up all the same.
    const int st = nfs4_call_sync(lo->server, nullptr, &c, P4_LAYOUTRETURN, lo->commit_cred);
    mutex_lock(&c4->layout_mutex);
    if (!st && present) pnfs_set_layout_stateid(lo, &got, true);
    clear_bit(PNFS_LO_RETURN, &lo->flags);
    clear_bit(PNFS_LO_RETURN_AT_CLOSE, &lo->flags);
    lo->get_block_count--;
    mutex_unlock(&c4->layout_mutex);
    wake_up_all(&c4->layout_wait);
    pnfs_put_layout_hdr(lo);
    return st;
}

}  // namespace

// ---- the driver table ----

int pnfs_register_layoutdriver(pnfs_layout_driver* ld) {
    if (ld->id == 0) {
        pr_err("NFS: %s id 0 is reserved\n", __func__);
        return -EINVAL;
    }
    if (!ld->alloc_lseg || !ld->free_lseg) {
        pr_err("NFS: %s Layout driver must provide alloc_lseg and free_lseg.\n", __func__);
        return -EINVAL;
    }
    spin_lock(&pnfs_spinlock);
    if (find_locked(ld->id)) {
        spin_unlock(&pnfs_spinlock);
        pr_err("NFS: %s Module with id %d already loaded!\n", __func__, static_cast<int>(ld->id));
        return -EINVAL;
    }
    list_add(&ld->link, &pnfs_modules_tbl);
    spin_unlock(&pnfs_spinlock);
    return 0;
}

void pnfs_unregister_layoutdriver(pnfs_layout_driver* ld) {
    spin_lock(&pnfs_spinlock);
    list_del_init(&ld->link);
    spin_unlock(&pnfs_spinlock);
}

// With its module pinned (built-in drivers have none); a module on its
// way out gives none.
const pnfs_layout_driver* find_pnfs_driver(u32 id) {
    spin_lock(&pnfs_spinlock);
    const pnfs_layout_driver* ld = find_locked(id);
    if (ld && !try_module_get(ld->owner)) ld = nullptr;
    spin_unlock(&pnfs_spinlock);
    return ld;
}

const pnfs_layout_driver* pnfs_server_driver(const nfs_server* s) {
    const nfs4_server_info* info = NFS4_SERVER_INFO(s);
    return info ? info->layout_driver : nullptr;
}

void set_pnfs_layoutdriver(nfs_server* s, const nfs_fh* fh, u32 id) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    unset_pnfs_layoutdriver(s);
    if (id == 0 || !info) return;
    nfs4_client* c4 = NFS4_CLIENT(s);
    const u32 xflags = c4->exchange_flags;
    if (!(xflags & (EXCHGID4_FLAG_USE_NON_PNFS | EXCHGID4_FLAG_USE_PNFS_MDS))) {
        pr_err("NFS: %s: id %u cl_exchange_flags 0x%x\n", __func__, id, xflags);
        return;
    }
    const pnfs_layout_driver* ld = find_pnfs_driver(id);
    if (!ld) {
        ignore_result(request_module("%s-%u", "nfs-layouttype4", id));
        ld = find_pnfs_driver(id);
    }
    if (!ld) return;
    info->layout_driver = ld;
    if (ld->server_setup && ld->server_setup(s, fh)) {
        pr_err("NFS: %s: Error initializing pNFS layout driver %u.\n", __func__, id);
        info->layout_driver = nullptr;
        module_put(ld->owner);
        return;
    }
    mutex_lock(&c4->layout_mutex);
    c4->mds_server_count++;
    mutex_unlock(&c4->layout_mutex);
}

void unset_pnfs_layoutdriver(nfs_server* s) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    if (!info || !info->layout_driver) return;
    const pnfs_layout_driver* ld = info->layout_driver;
    if (ld->server_teardown) ld->server_teardown(s);
    nfs4_client* c4 = NFS4_CLIENT(s);
    mutex_lock(&c4->layout_mutex);
    const bool last = --c4->mds_server_count == 0;
    mutex_unlock(&c4->layout_mutex);
    // No server of the client uses layouts any more: neither do its devices.
    if (last) pnfs_purge_devices(c4);
    info->layout_driver = nullptr;
    module_put(ld->owner);
}

// ---- ranges and segment order ----

u64 pnfs_end_offset(u64 start, u64 len) {
    const u64 end = start + len;
    return end >= start ? end : NFS4_MAX_UINT64;
}

bool pnfs_lseg_range_intersecting(const layout_range* a, const layout_range* b) {
    const u64 ea = pnfs_end_offset(a->offset, a->length), eb = pnfs_end_offset(b->offset, b->length);
    return (ea == NFS4_MAX_UINT64 || ea > b->offset) && (eb == NFS4_MAX_UINT64 || eb > a->offset);
}

bool pnfs_lseg_range_contained(const layout_range* a, const layout_range* b) {
    return a->offset <= b->offset &&
           pnfs_end_offset(a->offset, a->length) >= pnfs_end_offset(b->offset, b->length);
}

s64 pnfs_lseg_range_cmp(const layout_range* a, const layout_range* b) {
    if (a->offset != b->offset) return a->offset < b->offset ? -1 : 1;
    // The longer first; compared, not subtracted: a length of all-ones
    // (to the end of the file) would wrap.
    if (a->length != b->length) return a->length > b->length ? -1 : 1;
    return (a->iomode == IOMODE_READ ? 1 : 0) - (b->iomode == IOMODE_READ ? 1 : 0);  // RW first
}

bool pnfs_should_free_range(const pnfs_layout_segment* seg, const layout_range* recall) {
    return (recall->iomode == IOMODE_ANY || recall->iomode == seg->range.iomode) &&
           pnfs_lseg_range_intersecting(&seg->range, recall);
}

bool pnfs_lseg_serves(const pnfs_layout_segment* seg, const layout_range* req) {
    if (!test_bit(PNFS_SEG_VALID, &seg->flags) || test_bit(PNFS_SEG_RETURN, &seg->flags)) return false;
    if (req->iomode == IOMODE_RW && seg->range.iomode != IOMODE_RW) return false;
    const layout_range first = {req->iomode, req->offset, 1};
    return pnfs_lseg_range_intersecting(&seg->range, req) && pnfs_lseg_range_contained(&seg->range, &first);
}

void pnfs_insert_lseg(pnfs_layout* lo, pnfs_layout_segment* seg) {
    pnfs_layout_segment* l;
    list_for_each_entry(l, &lo->segments, link) {
        if (pnfs_lseg_range_cmp(&seg->range, &l->range) <= 0) {
            list_add_tail(&seg->link, &l->link);
            atomic_inc(&lo->refcount);
            return;
        }
    }
    list_add_tail(&seg->link, &lo->segments);
    atomic_inc(&lo->refcount);
}

void pnfs_set_layout_stateid(pnfs_layout* lo, const nfs4_stateid* sid, bool update_barrier) {
    const bool empty = list_empty(&lo->segments);
    const u32 oldseq = lo->stateid.seqid, newseq = sid->seqid;
    if (!empty && static_cast<s32>(newseq - oldseq) <= 0) return;
    lo->stateid = *sid;
    const u32 barrier = update_barrier ? newseq : newseq - static_cast<u32>(atomic_read(&lo->outstanding_gets));
    if (empty || static_cast<s32>(barrier - lo->barrier) > 0) lo->barrier = barrier;
}

int pnfs_mark_matching_lsegs_invalid(pnfs_layout* lo, list_link* free_list, const layout_range* r) {
    if (list_empty(&lo->segments)) return 0;
    int matching = 0, removed = 0;
    pnfs_layout_segment *seg, *next;
    list_for_each_entry_safe(seg, next, &lo->segments, link) {
        if (r && !pnfs_should_free_range(seg, r)) continue;
        matching++;
        if (test_and_clear_bit(PNFS_SEG_VALID, &seg->flags) && atomic_dec_and_test(&seg->refcount)) {
            remove_lseg(lo, seg);
            list_add_tail(&seg->link, free_list);
            removed++;
        }
    }
    return matching - removed;
}

void pnfs_free_lseg_list(list_link* free_list) {
    pnfs_layout_segment *seg, *next;
    list_for_each_entry_safe(seg, next, free_list, link) {
        list_del_init(&seg->link);
        pnfs_server_driver(seg->layout->server)->free_lseg(seg);
    }
}

// ---- references ----

void pnfs_get_layout_hdr(pnfs_layout* lo) { atomic_inc(&lo->refcount); }

// Never with layout_mutex held: the last reference detaches the header.
void pnfs_put_layout_hdr(pnfs_layout* lo) {
    nfs4_client* c4 = layout_client(lo);
    mutex_lock(&c4->layout_mutex);
    if (!atomic_dec_and_test(&lo->refcount)) {
        mutex_unlock(&c4->layout_mutex);
        return;
    }
    WARN_ONCE(!list_empty(&lo->segments), "NFS: BUG unfreed layout segments.\n");
    if (NFS_I(lo->ino)->layout == lo) {
        // Under the inode's lock too: the commit code finds the buckets
        // through it.
        spin_lock(&lo->ino->i_lock);
        NFS_I(lo->ino)->layout = nullptr;
        NFS_I(lo->ino)->read_io = NFS_I(lo->ino)->write_io = 0;
        spin_unlock(&lo->ino->i_lock);
    }
    list_del_init(&lo->server_link);
    mutex_unlock(&c4->layout_mutex);
    put_rpccred(lo->commit_cred);
    lo->commit_cred = nullptr;
    pnfs_server_driver(lo->server)->free_layout_hdr(lo);
}

void pnfs_put_lseg(pnfs_layout_segment* seg) {
    if (!seg) return;
    pnfs_layout* lo = seg->layout;
    nfs4_client* c4 = layout_client(lo);
    mutex_lock(&c4->layout_mutex);
    if (atomic_read(&seg->refcount) > 1) {
        atomic_dec(&seg->refcount);
        mutex_unlock(&c4->layout_mutex);
        return;
    }
    // The last holder of the last segment marked for return after an I/O
    // error sends the LAYOUTRETURN.
    if (test_bit(PNFS_SEG_RETURN, &seg->flags)) {
        bool others = false;
        pnfs_layout_segment* l;
        list_for_each_entry(l, &lo->segments, link) {
            if (l != seg && test_bit(PNFS_SEG_RETURN, &l->flags)) others = true;
        }
        if (!others) {
            clear_bit(PNFS_SEG_RETURN, &seg->flags);
            const nfs4_stateid sid = lo->stateid;
            const u32 mode = lo->return_iomode;
            lo->get_block_count++;
            lo->return_iomode = 0;
            pnfs_get_layout_hdr(lo);
            mutex_unlock(&c4->layout_mutex);
            ignore_result(send_layoutreturn(lo, &sid, mode));
            mutex_lock(&c4->layout_mutex);
        }
    }
    if (!atomic_dec_and_test(&seg->refcount)) {
        mutex_unlock(&c4->layout_mutex);
        return;
    }
    pnfs_get_layout_hdr(lo);
    remove_lseg(lo, seg);
    mutex_unlock(&c4->layout_mutex);
    pnfs_server_driver(lo->server)->free_lseg(seg);
    pnfs_put_layout_hdr(lo);
}

// A data server failed under the segment: its mode's segments are given
// back (once their holders let go) and no LAYOUTGET of that mode goes out
// for the failure window.
void pnfs_error_mark_layout_for_return(pnfs_layout_segment* seg) {
    pnfs_layout* lo = seg->layout;
    nfs4_client* c4 = layout_client(lo);
    const u32 mode = seg->range.iomode;
    const layout_range all = {mode, 0, NFS4_MAX_UINT64};
    LIST_HEAD(free_list);
    mutex_lock(&c4->layout_mutex);
    set_fail_bit(lo, mode);
    set_bit(PNFS_LO_RETURN, &lo->flags);
    if (!lo->return_iomode)
        lo->return_iomode = mode;
    else if (lo->return_iomode != mode)
        lo->return_iomode = IOMODE_ANY;
    pnfs_layout_segment *l, *next;
    list_for_each_entry_safe(l, next, &lo->segments, link) {
        if (!pnfs_should_free_range(l, &all)) continue;
        set_bit(PNFS_SEG_RETURN, &l->flags);
        if (test_and_clear_bit(PNFS_SEG_VALID, &l->flags) && atomic_dec_and_test(&l->refcount)) {
            remove_lseg(lo, l);
            list_add_tail(&l->link, &free_list);
        }
    }
    mutex_unlock(&c4->layout_mutex);
    pnfs_free_lseg_list(&free_list);
}

void pnfs_set_lo_fail(pnfs_layout_segment* seg) { io_set_failed(seg->layout, seg->range.iomode); }
EXPORT_SYMBOL(pnfs_set_lo_fail);

// GETDEVICEINFO of DEVICEID into DEV under CRED. A busy server, or one
// that wants our state recovered first, is waited for as for any other
// call; its last answer is the result.
int nfs4_proc_getdeviceinfo(nfs_server* s, const u8* deviceid, pnfs_file_device* dev, rpc_cred* cred) {
    nfs4_exception ex = {};
    int st;
    do {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs4_op* op = nfs4_add_op(&c, OP_GETDEVICEINFO);
        op->device.deviceid = deviceid;
        op->device.dev = dev;
        st = nfs4_handle_exception(s, nfs4_call_sync(s, nullptr, &c, P4_GETDEVICEINFO, cred), &ex);
    } while (ex.retry);
    return st;
}
EXPORT_SYMBOL(nfs4_proc_getdeviceinfo);

// ---- finding or fetching a segment ----

// Out of line: its LAYOUTGET frame is not under every data-server call.
[[gnu::noinline]] pnfs_layout_segment* pnfs_update_layout(inode* i, nfs_open_context* ctx, u64 pos, u64 count,
                                                           u32 iomode, gfp_t gfp) {
    nfs_server* s = NFS_SERVER(i);
    const pnfs_layout_driver* ld = pnfs_server_driver(s);
    if (!ld) return nullptr;
    if (ctx && ctx->pnfs_threshold) {
        spin_lock(&i->i_lock);
        const u64 rio = NFS_I(i)->read_io, wio = NFS_I(i)->write_io;
        spin_unlock(&i->i_lock);
        if (pnfs_within_mdsthreshold(ctx->pnfs_threshold, static_cast<u64>(i_size_read(i)), rio, wio, iomode))
            return nullptr;
    }
    nfs4_client* c4 = NFS4_CLIENT(s);
    nfs_inode* ni = NFS_I(i);
    const layout_range want = {iomode, pos, count};
    pnfs_layout* lo;
    bool first;
lookup:
    mutex_lock(&c4->layout_mutex);
    lo = ni->layout;
    if (!lo) {
        lo = ld->alloc_layout_hdr(i, gfp);
        if (!lo) {
            mutex_unlock(&c4->layout_mutex);
            return nullptr;
        }
        atomic_set(&lo->refcount, 0);
        INIT_LIST_HEAD(&lo->server_link);
        INIT_LIST_HEAD(&lo->bulk_link);
        INIT_LIST_HEAD(&lo->segments);
        lo->ino = i;
        lo->server = s;
        lo->commit_cred = ctx && ctx->opener_cred ? get_rpccred(ctx->opener_cred) : nullptr;
        spin_lock(&i->i_lock);
        ni->layout = lo;
        spin_unlock(&i->i_lock);
    }
    pnfs_get_layout_hdr(lo);
    if (test_bit(PNFS_LO_BULK_RECALL, &lo->flags)) goto out_unlock;
    if (test_bit(fail_bit(iomode), &lo->flags)) {
        if (!fail_window_open(lo))
            clear_fail_bit(lo, fail_bit(iomode));
        else if (!test_bit(PNFS_LO_GET_RETRY, &lo->flags))
            goto out_unlock;
    }
    first = list_empty(&lo->segments);
    if (first) {
        if (test_and_set_bit(PNFS_LO_FIRST_GET, &lo->flags)) {
            // Another thread's first LAYOUTGET is out: look again after it.
            mutex_unlock(&c4->layout_mutex);
            wait_event(c4->layout_wait, !test_bit(PNFS_LO_FIRST_GET, &lo->flags));
            pnfs_put_layout_hdr(lo);
            goto lookup;
        }
    } else {
        pnfs_layout_segment* seg;
        list_for_each_entry(seg, &lo->segments, link) {
            if (seg->range.offset > pos) break;
            if (pnfs_lseg_serves(seg, &want)) {
                atomic_inc(&seg->refcount);
                mutex_unlock(&c4->layout_mutex);
                pnfs_put_layout_hdr(lo);
                return seg;
            }
        }
    }
    if (test_bit(PNFS_LO_GET_RETRY, &lo->flags) && test_bit(PNFS_LO_RETURN, &lo->flags)) {
        // The return waits for segments a LAYOUTCOMMIT still owes: start
        // it, and leave this I/O to the metadata server meanwhile.
        if (first) clear_bit(PNFS_LO_FIRST_GET, &lo->flags);
        mutex_unlock(&c4->layout_mutex);
        if (first) wake_up_all(&c4->layout_wait);
        ignore_result(pnfs_layoutcommit_inode(i, false));
        pnfs_put_layout_hdr(lo);
        return nullptr;
    }
    if (layoutgets_blocked(lo, &want, 0)) {
        if (first) clear_bit(PNFS_LO_FIRST_GET, &lo->flags);
        goto out_unlock;
    }
    atomic_inc(&lo->outstanding_gets);
    if (list_empty(&lo->server_link)) list_add_tail(&lo->server_link, &c4->layouts);
    mutex_unlock(&c4->layout_mutex);
    {
        // Whole pages: the offset down to its page, the length up to one.
        layout_range r = want;
        const u64 p = pos & 4095;
        if (p) {
            r.offset = pos - p;
            if (r.length != NFS4_MAX_UINT64) r.length += p;
        }
        if (r.length != NFS4_MAX_UINT64) r.length = (r.length + 4095) & ~4095ULL;
        pnfs_layout_segment* seg = send_layoutget(lo, &r, gfp);
        if (IS_ERR(seg)) {
            const long err = PTR_ERR(seg);
            // A layout we could not take is no failure of the server's.
            if (err != -ENOMEM && err != -ERESTARTSYS) io_set_failed(lo, iomode);
            seg = nullptr;
        } else if (seg && !pnfs_lseg_serves(seg, &want)) {
            // Granted, but not where this I/O starts: kept for the I/O it
            // serves, and this one goes to the metadata server.
            pnfs_put_lseg(seg);
            seg = nullptr;
        } else {
            mutex_lock(&c4->layout_mutex);
            clear_fail_bit(lo, fail_bit(iomode));
            mutex_unlock(&c4->layout_mutex);
        }
        mutex_lock(&c4->layout_mutex);
        atomic_dec(&lo->outstanding_gets);
        if (first) clear_bit(PNFS_LO_FIRST_GET, &lo->flags);
        mutex_unlock(&c4->layout_mutex);
        if (first) wake_up_all(&c4->layout_wait);
        pnfs_put_layout_hdr(lo);
        return seg;
    }
out_unlock:
    mutex_unlock(&c4->layout_mutex);
    pnfs_put_layout_hdr(lo);
    return nullptr;
}

// ---- giving layouts back ----

namespace {

// layout_mutex held: the writes owed a LAYOUTCOMMIT are forgotten (the
// layout goes), and the references they held with them.
void drop_commit_pending(pnfs_layout* lo, list_link* free_list) {
    pnfs_layout_segment *seg, *next;
    list_for_each_entry_safe(seg, next, &lo->segments, link) {
        if (!test_and_clear_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags)) continue;
        if (atomic_dec_and_test(&seg->refcount)) {
            remove_lseg(lo, seg);
            list_add_tail(&seg->link, free_list);
        }
    }
    lo->last_write_end = 0;
    clear_bit(NI_LAYOUTCOMMIT_NEEDED, &NFS_I(lo->ino)->state_bits);
}

}  // namespace

// Eviction: every segment goes, and LAYOUTRETURN tells the server when
// there was any.
int _pnfs_return_layout(inode* i) {
    nfs4_client* c4;
    pnfs_layout* lo = lock_layout(i, &c4);
    if (!lo) return 0;
    const pnfs_layout_driver* ld = pnfs_server_driver(lo->server);
    LIST_HEAD(free_list);
    const nfs4_stateid sid = lo->stateid;
    pnfs_get_layout_hdr(lo);
    const bool empty = list_empty(&lo->segments);
    drop_commit_pending(lo, &free_list);
    ignore_result(pnfs_mark_matching_lsegs_invalid(lo, &free_list, nullptr));
    if (ld->return_range) {
        const layout_range all = {IOMODE_ANY, 0, NFS4_MAX_UINT64};
        ld->return_range(lo, &all);
    }
    if (empty) {
        mutex_unlock(&c4->layout_mutex);
        pnfs_put_layout_hdr(lo);
        return 0;
    }
    set_bit(PNFS_LO_STATEID_INVALID, &lo->flags);
    lo->get_block_count++;
    mutex_unlock(&c4->layout_mutex);
    pnfs_free_lseg_list(&free_list);
    return send_layoutreturn(lo, &sid, IOMODE_ANY);
}
EXPORT_SYMBOL(_pnfs_return_layout);

void pnfs_destroy_layout(inode* i) {
    nfs4_client* c4;
    pnfs_layout* lo = lock_layout(i, &c4);
    if (!lo) return;
    LIST_HEAD(free_list);
    lo->get_block_count++;  // for good: this header takes no more layouts
    drop_commit_pending(lo, &free_list);
    ignore_result(pnfs_mark_matching_lsegs_invalid(lo, &free_list, nullptr));
    pnfs_get_layout_hdr(lo);
    clear_fail_bit(lo, PNFS_LO_READ_FAILED);
    clear_fail_bit(lo, PNFS_LO_RW_FAILED);
    if (test_and_clear_bit(PNFS_LO_GET_RETRY, &lo->flags)) atomic_dec(&lo->refcount);
    mutex_unlock(&c4->layout_mutex);
    wake_up_all(&c4->layout_wait);
    pnfs_free_lseg_list(&free_list);
    pnfs_put_layout_hdr(lo);
}

// The last close: segments granted return-on-close go back with the CLOSE
// itself (the server takes them as returned), unless the file is still
// open here or a read delegation keeps it; the layout stateid's barrier
// covers LAYOUTGETs that were out meanwhile. A driver's return-at-close
// mark sends LAYOUTRETURN for the rest.
void pnfs_roc(inode* i) {
    nfs4_client* c4;
    pnfs_layout* lo = lock_layout(i, &c4);
    if (!lo) return;
    LIST_HEAD(free_list);
    pnfs_get_layout_hdr(lo);
    const bool roc = test_and_clear_bit(PNFS_LO_ROC, &lo->flags) && !test_bit(PNFS_LO_BULK_RECALL, &lo->flags) &&
                     !nfs4_have_delegation(i, FMODE_READ) && list_empty(&NFS_I(i)->open_states);
    if (roc) {
        pnfs_layout_segment *seg, *next;
        list_for_each_entry_safe(seg, next, &lo->segments, link) {
            if (!test_bit(PNFS_SEG_ROC, &seg->flags)) continue;
            if (test_and_clear_bit(PNFS_SEG_VALID, &seg->flags) && atomic_dec_and_test(&seg->refcount)) {
                remove_lseg(lo, seg);
                list_add_tail(&seg->link, &free_list);
            }
        }
        const u32 b = lo->stateid.seqid + static_cast<u32>(atomic_read(&lo->outstanding_gets));
        if (static_cast<s32>(b - lo->barrier) > 0) lo->barrier = b;
        if (list_empty(&lo->segments)) set_bit(PNFS_LO_STATEID_INVALID, &lo->flags);
    }
    const nfs4_stateid sid = lo->stateid;
    const bool at_close = test_and_clear_bit(PNFS_LO_RETURN_AT_CLOSE, &lo->flags);
    if (at_close) lo->get_block_count++;
    mutex_unlock(&c4->layout_mutex);
    pnfs_free_lseg_list(&free_list);
    if (at_close) {
        ignore_result(send_layoutreturn(lo, &sid, IOMODE_ANY));
        return;
    }
    pnfs_put_layout_hdr(lo);
}

// ---- recalls ----

u32 pnfs_recall_file_layout(nfs4_client* c4, const nfs_fh* fh, const layout_range* r, const nfs4_stateid* sid) {
    pnfs_layout* lo = nullptr;
    inode* i = nullptr;
    mutex_lock(&c4->layout_mutex);
    pnfs_layout* l;
    list_for_each_entry(l, &c4->layouts, server_link) {
        if (!stateid_match_other(&l->stateid, sid) || !fh_equal(NFS_FH(l->ino), fh)) continue;
        if (NFS_I(l->ino)->layout != l) continue;
        i = igrab(l->ino);
        if (!i) continue;
        lo = l;
        pnfs_get_layout_hdr(lo);
        break;
    }
    if (!lo) {
        mutex_unlock(&c4->layout_mutex);
        return NFS4ERR_NOMATCHING_LAYOUT;
    }
    pnfs_set_layout_stateid(lo, sid, true);
    mutex_unlock(&c4->layout_mutex);
    // What went to the data servers reaches the server's size before the
    // layout goes back: the segments that carried it stay held (so the
    // recall is answered "later") until that LAYOUTCOMMIT is over.
    ignore_result(pnfs_layoutcommit_inode(i, false));
    mutex_lock(&c4->layout_mutex);
    LIST_HEAD(free_list);
    u32 st = NFS4ERR_NOMATCHING_LAYOUT;
    // Segments still in use go when their I/O ends; the server asks again.
    if (test_bit(PNFS_LO_BULK_RECALL, &lo->flags) || pnfs_mark_matching_lsegs_invalid(lo, &free_list, r)) {
        st = NFS4ERR_DELAY;
    } else {
        const pnfs_layout_driver* ld = pnfs_server_driver(lo->server);
        if (ld->return_range) ld->return_range(lo, r);
    }
    mutex_unlock(&c4->layout_mutex);
    pnfs_free_lseg_list(&free_list);
    pnfs_put_layout_hdr(lo);
    iput(i);
    return st;
}

namespace {

// Every header of the client (or of one file system), taken off the
// client's list: no LAYOUTGET on it succeeds any more, and its segments go
// once their I/O ends. -EAGAIN while some are still in use.
int destroy_layouts(nfs4_client* c4, bool by_fsid, u64 major, u64 minor, bool is_recall) {
    LIST_HEAD(bulk);
    mutex_lock(&c4->layout_mutex);
    pnfs_layout *lo, *next;
    list_for_each_entry_safe(lo, next, &c4->layouts, server_link) {
        if (by_fsid && (lo->server->fsid.major != major || lo->server->fsid.minor != minor)) continue;
        if (!list_empty(&lo->bulk_link) || NFS_I(lo->ino)->layout != lo) continue;
        if (!igrab(lo->ino)) continue;
        list_del_init(&lo->server_link);
        pnfs_get_layout_hdr(lo);
        list_add(&lo->bulk_link, &bulk);
    }
    mutex_unlock(&c4->layout_mutex);
    int busy = 0;
    list_for_each_entry_safe(lo, next, &bulk, bulk_link) {
        inode* i = lo->ino;
        ignore_result(pnfs_layoutcommit_inode(i, false));
        LIST_HEAD(free_list);
        const layout_range all = {IOMODE_ANY, 0, NFS4_MAX_UINT64};
        mutex_lock(&c4->layout_mutex);
        list_del_init(&lo->bulk_link);
        lo->get_block_count++;
        if (is_recall) set_bit(PNFS_LO_BULK_RECALL, &lo->flags);
        if (pnfs_mark_matching_lsegs_invalid(lo, &free_list, &all)) busy = -EAGAIN;
        mutex_unlock(&c4->layout_mutex);
        pnfs_free_lseg_list(&free_list);
        pnfs_put_layout_hdr(lo);
        iput(i);
    }
    return busy;
}

}  // namespace

int pnfs_destroy_layouts_byfsid(nfs4_client* c4, u64 major, u64 minor, bool is_recall) {
    return destroy_layouts(c4, true, major, minor, is_recall);
}

int pnfs_destroy_layouts_byclid(nfs4_client* c4, bool is_recall) { return destroy_layouts(c4, false, 0, 0, is_recall); }

// A new lease: the layouts and devices of the old one mean nothing now.
void pnfs_destroy_all_layouts(nfs4_client* c4) {
    pnfs_purge_devices(c4);
    ignore_result(pnfs_destroy_layouts_byclid(c4, false));
}

u32 pnfs_recall_bulk(nfs4_client* c4, bool by_fsid, u64 major, u64 minor) {
    const int busy = by_fsid ? pnfs_destroy_layouts_byfsid(c4, major, minor, true)
                             : pnfs_destroy_layouts_byclid(c4, true);
    return busy ? NFS4ERR_DELAY : NFS4ERR_NOMATCHING_LAYOUT;
}

}  // namespace nfs

// ---- the I/O paths' glue ----

namespace nfs {

// ---- the I/O threshold ----

mds_threshold* pnfs_mdsthreshold_alloc() {
    return static_cast<mds_threshold*>(kzalloc(sizeof(mds_threshold), GFP_NOFS));
}

bool pnfs_within_mdsthreshold(const mds_threshold* t, u64 file_size, u64 read_io, u64 write_io, u32 iomode) {
    if (!t) return false;
    u32 size_bit, io_bit;
    u64 size_limit, io_limit, io_done;
    if (iomode == IOMODE_READ) {
        size_bit = THRESHOLD_RD, io_bit = THRESHOLD_RD_IO;
        size_limit = t->rd_sz, io_limit = t->rd_io_sz, io_done = read_io;
    } else if (iomode == IOMODE_RW) {
        size_bit = THRESHOLD_WR, io_bit = THRESHOLD_WR_IO;
        size_limit = t->wr_sz, io_limit = t->wr_io_sz, io_done = write_io;
    } else {
        return false;
    }
    const bool size_hint = t->bm & size_bit, io_hint = t->bm & io_bit;
    const bool size_in = file_size < size_limit, io_in = io_done < io_limit;
    if (size_hint && io_hint) return size_in && io_in;
    if (size_hint) return size_in;
    if (io_hint) return io_in;
    return false;
}

mds_threshold* nfs4_threshold_for_open(nfs_server* s) {
    const nfs4_server_info* info = NFS4_SERVER_INFO(s);
    if (!info || !info->layout_driver) return nullptr;
    if (!(info->supported.w[FA_MDSTHRESHOLD / 32] & (1u << (FA_MDSTHRESHOLD % 32)))) return nullptr;
    return pnfs_mdsthreshold_alloc();
}

// A hint for another layout type than ours, or none at all, is dropped.
void nfs4_threshold_to_context(nfs_server* s, nfs_open_context* ctx, mds_threshold* t) {
    const pnfs_layout_driver* ld = pnfs_server_driver(s);
    if (!t || !t->bm || !ld || ld->id != t->layout_type) {
        kfree(t);
        return;
    }
    kfree(ctx->pnfs_threshold);
    ctx->pnfs_threshold = t;
}

// ---- page I/O through a layout ----

namespace {

nfs_page* first_queued(nfs_pageio* d) {
    return list_empty(&d->mirror.requests) ? nullptr : container_of(d->mirror.requests.next, nfs_page, queue_link);
}

// No segment: this descriptor's calls go to the metadata server.
void pageio_reset_mds(nfs_pageio* d) {
    pnfs_generic_pg_cleanup(d);
    d->ops = &nfs_pgio_rw_ops;
}

// The descriptor's segment still serves a call starting at req.
bool lseg_covers(const pnfs_layout_segment* seg, const nfs_page* req) {
    const u64 off = req_offset(req);
    return off >= seg->range.offset && off < pnfs_end_offset(seg->range.offset, seg->range.length);
}

void pg_init(nfs_pageio* d, nfs_page* req, u64 size, u32 iomode, gfp_t gfp) {
    if (d->pg_lseg && lseg_covers(d->pg_lseg, req)) return;
    pnfs_generic_pg_cleanup(d);
    d->pg_lseg = pnfs_update_layout(d->ino, req->open_ctx, req_offset(req), size, iomode, gfp);
    if (!d->pg_lseg) pageio_reset_mds(d);
}

}  // namespace

// A read asks for what is left of a direct read, else for the rest of
// the file.
void pnfs_generic_pg_init_read(nfs_pageio* d, nfs_page* req) {
    const u64 off = req_offset(req);
    u64 size;
    if (d->direct_req) {
        size = nfs_dreq_bytes_left(d->direct_req);
    } else {
        const u64 isize = static_cast<u64>(i_size_read(d->ino));
        size = isize > off ? isize - off : req->length;
    }
    pg_init(d, req, size, IOMODE_READ, GFP_KERNEL);
}
EXPORT_SYMBOL(pnfs_generic_pg_init_read);

// A buffered write does not know how far it goes: to the end of the file.
void pnfs_generic_pg_init_write(nfs_pageio* d, nfs_page* req) {
    const u64 size = d->direct_req ? nfs_dreq_bytes_left(d->direct_req) : NFS4_MAX_UINT64;
    pg_init(d, req, size, IOMODE_RW, GFP_NOFS);
}
EXPORT_SYMBOL(pnfs_generic_pg_init_write);

// Nothing joins a call past its segment's end: that request waits for
// the next call, whose start (pg_init) moves the descriptor to a segment
// covering it. The segment changes only with nothing queued, so no call
// goes out through a segment that does not cover it.
u32 pnfs_generic_pg_test(nfs_pageio* d, nfs_page* prev, nfs_page* req) {
    const u32 size = nfs_generic_pg_test(d, prev, req);
    if (!size || !d->pg_lseg) return size;
    const u64 off = req_offset(req);
    const u64 end = pnfs_end_offset(d->pg_lseg->range.offset, d->pg_lseg->range.length);
    if (off >= end || off < d->pg_lseg->range.offset) {
        if (first_queued(d)) return 0;
        // Nothing queued and not covered: pg_init did not run for it. It
        // leaves a segment that covers it, or the metadata server's ops.
        d->ops->pg_init(d, req);
        if (!d->pg_lseg) return d->ops->pg_test(d, prev, req);
        return static_cast<u32>(min(static_cast<u64>(size), pnfs_end_offset(d->pg_lseg->range.offset,
                                                                             d->pg_lseg->range.length) - off));
    }
    return static_cast<u32>(min(static_cast<u64>(size), end - off));
}
EXPORT_SYMBOL(pnfs_generic_pg_test);

void pnfs_generic_pg_cleanup(nfs_pageio* d) {
    pnfs_put_lseg(d->pg_lseg);
    d->pg_lseg = nullptr;
}
EXPORT_SYMBOL(pnfs_generic_pg_cleanup);

// A call through the descriptor's segment goes to the layout driver; one
// it did not start puts its requests back, and the descriptor, switched
// to the metadata server, coalesces them again in calls of that server's
// size.
int pnfs_generic_pg_pgios(nfs_pageio* d) {
    if (!d->pg_lseg) return nfs_generic_pg_pgios(d);
    nfs_pgio_header* h = nfs_pgio_build(d);
    if (!h) return -ENOMEM;
    if (pnfs_pgio_try(h, d->io_flags) == PNFS_IO_STARTED) return 0;
    pageio_reset_mds(d);
    nfs_pageio_requeue(d, h);
    return 0;
}

const nfs_pageio_ops pnfs_generic_pg_read_ops = {
    .pg_init = pnfs_generic_pg_init_read,
    .pg_test = pnfs_generic_pg_test,
    .pg_doio = pnfs_generic_pg_pgios,
    .pg_cleanup = pnfs_generic_pg_cleanup,
};

const nfs_pageio_ops pnfs_generic_pg_write_ops = {
    .pg_init = pnfs_generic_pg_init_write,
    .pg_test = pnfs_generic_pg_test,
    .pg_doio = pnfs_generic_pg_pgios,
    .pg_cleanup = pnfs_generic_pg_cleanup,
};

const nfs_pageio_ops* pnfs_pageio_ops(inode* i, bool write) {
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(i));
    const nfs_pageio_ops* ops = ld ? (write ? ld->pg_write_ops : ld->pg_read_ops) : nullptr;
    return ops ? ops : &nfs_pgio_rw_ops;
}

// Starts a header's call through its layout segment. A driver that did
// not start it leaves the call to the metadata server (the redo bit says
// so from then on); one that asks for a fresh layout gets one try with
// it (reads).
pnfs_try_status pnfs_pgio_try(nfs_pgio_header* h, int how) {
    inode* i = h->ino;
    rw_call_args* a = &h->args;
    const bool write = h->rw_ops->io_mode == 2;
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(i));
    if (!ld || !a->lseg || a->pnfs_redo) return PNFS_IO_NOT_STARTED;
    pnfs_try_status st = write ? ld->write_pagelist(h, how) : ld->read_pagelist(h);
    if (st == PNFS_IO_RETRY_LAYOUT && !write) {
        st = PNFS_IO_NOT_STARTED;
        pnfs_layout_segment* fresh = pnfs_update_layout(i, a->ctx, a->offset, a->count, IOMODE_READ, GFP_KERNEL);
        if (fresh) {
            pnfs_put_lseg(a->lseg);
            a->lseg = fresh;
            st = ld->read_pagelist(h);
        }
    }
    if (st != PNFS_IO_STARTED) {
        a->pnfs_redo = true;
        return PNFS_IO_NOT_STARTED;
    }
    nfs_inc_stats(NFS_SERVER(i), write ? EV_PNFS_WRITE : EV_PNFS_READ);
    return PNFS_IO_STARTED;
}

// The end of a data server's call: the driver's word on it, and a failed
// one goes again through the metadata server, at most once per header.
// Non-zero when the reply needs no more looking at.
int pnfs_ld_pgio_done(rpc_task* task, nfs_pgio_header* h) {
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(h->ino));
    if (!ld || !ld->pgio_done) return 0;
    const int st = ld->pgio_done(task, h);
    if (st <= 0 || st == PNFS_DS_RETRY) return st;
    if (h->args.pnfs_redo) {
        if (task->status >= 0) task->status = -EIO;
        return 0;
    }
    h->args.pnfs_redo = true;
    set_bit(HDR_RESEND_MDS, &h->hdr_flags);
    task->status = 0;
    return 1;
}

void pnfs_ld_pgio_release(nfs_pgio_header* h) {
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(h->ino));
    if (ld && ld->pgio_release) ld->pgio_release(h);
}

// ---- commit buckets ----

nfs_commit_buckets* pnfs_get_ds_info(inode* i) {
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(i));
    if (!ld || !ld->get_ds_info) return nullptr;
    // Set and cleared under the inode's lock too, and a header whose
    // buckets hold requests holds their segments, so it stays.
    pnfs_layout* lo = NFS_I(i)->layout;
    return lo ? ld->get_ds_info(lo) : nullptr;
}

namespace {

nfs_commit_buckets* buckets_of(pnfs_layout_segment* seg, nfs_commit_scope* scope) {
    if (scope->ds) return scope->ds;
    const pnfs_layout_driver* ld = pnfs_server_driver(seg->layout->server);
    return ld->get_ds_info ? ld->get_ds_info(seg->layout) : nullptr;
}

// Every bucket from FROM on: its committing requests wait again.
void retry_buckets(nfs_commit_scope* scope, nfs_commit_buckets* b, u32 from) {
    for (u32 k = from; k < NFS_COMMIT_BUCKETS; k++) {
        nfs_commit_bucket* bk = &b->bucket[k];
        spin_lock(scope->scope_lock);
        if (list_empty(&bk->committing)) {
            spin_unlock(scope->scope_lock);
            continue;
        }
        LIST_HEAD(reqs);
        list_splice_init(&bk->committing, &reqs);
        pnfs_layout_segment* seg = bk->clseg;
        bk->clseg = nullptr;
        spin_unlock(scope->scope_lock);
        nfs_retry_commit(&reqs, seg, scope, k);
        pnfs_put_lseg(seg);
    }
}

}  // namespace

void pnfs_layout_mark_request_commit(nfs_page* req, pnfs_layout_segment* seg, nfs_commit_scope* scope, u32 index) {
    spin_lock(scope->scope_lock);
    nfs_commit_buckets* b = seg ? buckets_of(seg, scope) : nullptr;
    if (!b || index >= NFS_COMMIT_BUCKETS) {
        // No bucket to wait in: the metadata server is asked to commit
        // it, which fails its verifier, so the write goes again.
        spin_unlock(scope->scope_lock);
        nfs_request_add_commit_list(req, &scope->queue->waiting, scope);
        return;
    }
    nfs_commit_bucket* bk = &b->bucket[index];
    if (list_empty(&bk->written)) {
        WARN_ON_ONCE(bk->wlseg != nullptr);
        if (!bk->wlseg) {
            pnfs_get_lseg(seg);
            bk->wlseg = seg;
        }
    }
    set_bit(REQ_LAYOUT_COMMIT, &req->req_flags);
    b->nwritten++;
    nfs_request_add_commit_list_locked(req, &bk->written, scope);
    spin_unlock(scope->scope_lock);
    nfs_commit_account_page(req, scope);
}
EXPORT_SYMBOL(pnfs_layout_mark_request_commit);

int pnfs_generic_scan_commit_lists(nfs_commit_scope* scope, nfs_commit_buckets* b, int max, nfs_lseg_puts* puts) {
    int total = 0;
    // A direct request's are all taken, whatever MAX says.
    for (u32 k = 0; k < NFS_COMMIT_BUCKETS && (max > 0 || scope->direct_req); k++) {
        nfs_commit_bucket* bk = &b->bucket[k];
        if (list_empty(&bk->written)) continue;
        // Ours for the committing list, whatever clears the written one
        // while the scan gives way.
        pnfs_layout_segment* seg = bk->wlseg;
        if (seg) pnfs_get_lseg(seg);
        const int n = nfs_scan_commit_list(&bk->written, &bk->committing, scope, max);
        if (n == 0) {
            nfs_lseg_put_later(puts, seg);
            continue;
        }
        b->nwritten -= n;
        b->ncommitting += n;
        nfs_lseg_put_later(puts, bk->clseg);  // none but after a failed start
        bk->clseg = seg;
        if (list_empty(&bk->written) && bk->wlseg) {
            nfs_lseg_put_later(puts, bk->wlseg);
            bk->wlseg = nullptr;
        }
        max -= n;
        total += n;
    }
    return total;
}
EXPORT_SYMBOL(pnfs_generic_scan_commit_lists);

void pnfs_generic_recover_commit_reqs(list_link* dst, nfs_commit_scope* scope, nfs_commit_buckets* b,
                                      nfs_lseg_puts* puts) {
    for (u32 k = 0; k < NFS_COMMIT_BUCKETS; k++) {
        nfs_commit_bucket* bk = &b->bucket[k];
        if (list_empty(&bk->written)) continue;
        const int n = nfs_scan_commit_list(&bk->written, dst, scope, 0x7fffffff);
        b->nwritten -= n;
        if (list_empty(&bk->written) && bk->wlseg) {
            nfs_lseg_put_later(puts, bk->wlseg);
            bk->wlseg = nullptr;
        }
    }
}
EXPORT_SYMBOL(pnfs_generic_recover_commit_reqs);

int pnfs_generic_commit_pagelist(inode* i, list_link* mds_list, int how, nfs_commit_scope* scope,
                                 nfs_commit_buckets* b, int (*start)(nfs_commit_data*, int how)) {
    LIST_HEAD(records);
    u32 nrec = 0;
    nfs_commit_data* mds = nullptr;
    if (!list_empty(mds_list)) {
        mds = nfs_commitdata_alloc();
        if (!mds) {
            nfs_retry_commit(mds_list, nullptr, scope, 0);
            retry_buckets(scope, b, 0);
            spin_lock(scope->scope_lock);
            b->ncommitting = 0;
            spin_unlock(scope->scope_lock);
            scope->completion_ops->on_error(i);
            return -ENOMEM;
        }
        list_add_tail(&mds->records_link, &records);
        nrec++;
    }
    u32 k = 0;
    for (; k < NFS_COMMIT_BUCKETS; k++) {
        nfs_commit_bucket* bk = &b->bucket[k];
        if (list_empty(&bk->committing)) continue;
        if (!bk->clseg) {
            // No segment to reach its data server through: asked of the
            // metadata server later, whose verifier sends them again.
            LIST_HEAD(reqs);
            spin_lock(scope->scope_lock);
            list_splice_init(&bk->committing, &reqs);
            spin_unlock(scope->scope_lock);
            nfs_retry_commit(&reqs, nullptr, scope, 0);
            continue;
        }
        nfs_commit_data* data = nfs_commitdata_alloc();
        if (!data) break;
        data->ds_commit_index = k;
        spin_lock(scope->scope_lock);
        data->lseg = bk->clseg;
        bk->clseg = nullptr;
        spin_unlock(scope->scope_lock);
        list_add_tail(&data->records_link, &records);
        nrec++;
    }
    retry_buckets(scope, b, k);
    if (nrec == 0) {
        scope->completion_ops->on_error(i);
        return 0;
    }
    atomic_add(static_cast<int>(nrec), &scope->queue->rpcs_in_flight);
    while (!list_empty(&records)) {
        nfs_commit_data* data = list_first_entry(&records, nfs_commit_data, records_link);
        list_del_init(&data->records_link);
        if (data == mds) {
            nfs_init_commit(data, mds_list, nullptr, scope);
            ignore_result(nfs_initiate_commit(NFS_CLIENT(i), data, how, 0));
            continue;
        }
        nfs_commit_bucket* bk = &b->bucket[data->ds_commit_index];
        spin_lock(scope->scope_lock);
        LIST_HEAD(reqs);
        list_splice_init(&bk->committing, &reqs);
        spin_unlock(scope->scope_lock);
        nfs_init_commit(data, &reqs, data->lseg, scope);
        ignore_result(start(data, how));
    }
    spin_lock(scope->scope_lock);
    b->ncommitting = 0;
    spin_unlock(scope->scope_lock);
    return 0;
}
EXPORT_SYMBOL(pnfs_generic_commit_pagelist);

int pnfs_commit_list(inode* i, list_link* mds_list, int how, nfs_commit_scope* scope, nfs_commit_buckets* b) {
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(i));
    return ld->commit_pagelist(i, mds_list, how, scope, b);
}

void pnfs_generic_prepare_to_resend_writes(nfs_commit_data* data) {
    data->task.status = 0;
    if (list_empty(&data->requests)) return;
    const nfs_page* first = list_first_entry(&data->requests, nfs_page, queue_link);
    data->res.verf = first->write_cookie;
    data->res.verf.data[0]++;
}
EXPORT_SYMBOL(pnfs_generic_prepare_to_resend_writes);

void pnfs_commit_release(nfs_commit_data* data) {
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(data->ino));
    if (ld && ld->commit_release) ld->commit_release(data);
    pnfs_put_lseg(data->lseg);
    data->lseg = nullptr;
}

void pnfs_set_layoutcommit(pnfs_layout_segment* seg, u64 end) {
    pnfs_layout* lo = seg->layout;
    inode* i = lo->ino;
    nfs4_client* c4 = layout_client(lo);
    mutex_lock(&c4->layout_mutex);
    const bool owed = test_and_set_bit(NI_LAYOUTCOMMIT_NEEDED, &NFS_I(i)->state_bits);
    // The segment is held until the LAYOUTCOMMIT that covers its writes.
    if (!test_and_set_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags)) pnfs_get_lseg(seg);
    if (static_cast<s64>(end) > static_cast<s64>(lo->last_write_end)) lo->last_write_end = end;
    mutex_unlock(&c4->layout_mutex);
    // Write-back of the inode sends it, with or without fsync or close.
    if (!owed) __mark_inode_dirty(i, I_DIRTY_SYNC);
}
EXPORT_SYMBOL(pnfs_set_layoutcommit);

void pnfs_commit_set_layoutcommit(nfs_commit_data* data) {
    if (!data->lseg) return;
    u64 end = 0;
    const nfs_page* req;
    list_for_each_entry(req, &data->requests, queue_link) end = max(end, req_offset(req) + req->length);
    if (end) pnfs_set_layoutcommit(data->lseg, end);
}
EXPORT_SYMBOL(pnfs_commit_set_layoutcommit);

namespace {

// One LAYOUTCOMMIT: what it took from the header, the segments it holds
// until it is over, and its COMPOUND (PUTFH, LAYOUTCOMMIT, GETATTR of the
// attributes a write changes), which lives as long as its task.
struct layoutcommit_call {
    inode* ino;  // counted when the caller does not wait
    pnfs_layout* lo;  // counted
    list_link carried;
    nfs4_stateid sid;
    u64 end;
    bool new_size;
    u64 size;
    nfs_fattr fattr;
    nfs4_compound c;
    nfs4_exception e;
    unsigned long sent;
};

// What a write through the layout changes: the attributes LAYOUTCOMMIT's
// reply brings back.
constexpr nfs4_bitmap layoutcommit_attrs = bitmap_of(FA_CHANGE, FA_SIZE, FA_TIME_METADATA, FA_TIME_MODIFY);

void clear_layoutcommit_running(inode* i) {
    unsigned long* w = &NFS_I(i)->state_bits;
    clear_bit_unlock(NI_LAYOUTCOMMIT_RUNNING, w);
    smp_mb__after_atomic();
    wake_up_bit(w, NI_LAYOUTCOMMIT_RUNNING);
}

void nfs4_layoutcommit_prepare(rpc_task* task, void* data) {
    auto* call = static_cast<layoutcommit_call*>(data);
    inode* i = call->lo->ino;
    nfs_server* s = NFS_SERVER(i);
    nfs4_client* c4 = NFS4_CLIENT(s);
    nfs4_compound* c = &call->c;
    nfs4_compound_restart(c, c4);
    nfs4_add_op(c, OP_PUTFH)->fh = NFS_FH(i);
    nfs4_op* op = nfs4_add_op(c, OP_LAYOUTCOMMIT);
    op->layout.offset = 0;
    op->layout.length = NFS4_MAX_UINT64;
    op->layout.stateid = &call->sid;
    op->layout.last_write = call->end - 1;
    op->layout.new_size = &call->new_size;
    op->layout.size = &call->size;
    op = nfs4_add_op(c, OP_GETATTR);
    nfs4_bitmap mask = layoutcommit_attrs;
    for (u32 k = 0; k < NFS4_BITMAP_WORDS; k++) mask.w[k] &= NFS4_SERVER_INFO(s)->supported.w[k];
    op->getattr.mask = mask;
    op->getattr.fattr = &call->fattr;
    nfs_fattr_init(&call->fattr);
    call->sent = jiffies;
    // Its reply is kept by the server for a resend to find.
    if (c4->session && nfs4_setup_sequence_async(c4, &c->seq, true, task)) return;
    rpc_call_start(task);
}

void nfs4_layoutcommit_done(rpc_task* task, void* data) {
    auto* call = static_cast<layoutcommit_call*>(data);
    inode* i = call->lo->ino;
    nfs_server* s = NFS_SERVER(i);
    nfs4_client* c4 = NFS4_CLIENT(s);
    if (!nfs4_sequence_done(task, c4, &call->c.seq)) return;
    int st = task->status;
    nfs4_call_finish(c4, &call->c, P4_LAYOUTCOMMIT, st, call->sent);
    call->c.seq.done = false;
    // The layout was recalled meanwhile or never covered writes, or the
    // server is in its grace period: nothing to send again.
    if (st == -NFS4ERR_BADLAYOUT || st == -NFS4ERR_BADIOMODE || st == -NFS4ERR_DELEG_REVOKED || st == -NFS4ERR_GRACE) {
        task->status = 0;
        return;
    }
    if (st < 0 && nfs4_async_handle_exception(task, s, st, &call->e)) return;
    if (st < 0) {
        // The size is still owed: the next write-back of the inode tries again.
        pr_warn("NFS: pNFS layout commit of inode %lu refused (%d)\n", i->i_ino, st);
        mutex_lock(&c4->layout_mutex);
        if (static_cast<s64>(call->end) > static_cast<s64>(call->lo->last_write_end))
            call->lo->last_write_end = call->end;
        set_bit(NI_LAYOUTCOMMIT_NEEDED, &NFS_I(i)->state_bits);
        mutex_unlock(&c4->layout_mutex);
        __mark_inode_dirty(i, I_DIRTY_SYNC);
    }
}

void pnfs_cleanup_layoutcommit(layoutcommit_call* call) {
    inode* i = call->lo->ino;
    const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(i));
    if (ld && ld->commit_cleanup) ld->commit_cleanup(call->lo);
    while (!list_empty(&call->carried)) {
        pnfs_layout_segment* seg = list_first_entry(&call->carried, pnfs_layout_segment, commit_link);
        list_del_init(&seg->commit_link);
        pnfs_put_lseg(seg);
    }
    clear_layoutcommit_running(i);
}

// The call is over: its segments go, the next LAYOUTCOMMIT may start, and
// the inode takes the size and times the server now has (the server's
// change of them is ours: no cache to drop).
void nfs4_layoutcommit_release(void* data) {
    auto* call = static_cast<layoutcommit_call*>(data);
    inode* i = call->lo->ino;
    pnfs_cleanup_layoutcommit(call);
    if (call->fattr.present) ignore_result(nfs_post_op_update_inode_force_wcc(i, &call->fattr));
    pnfs_put_layout_hdr(call->lo);
    // Last: a final iput evicts, and eviction commits synchronously.
    if (call->ino) {
        inode* held = call->ino;
        kfree(call);
        iput(held);
        return;
    }
    kfree(call);
}

constexpr rpc_call_ops nfs4_layoutcommit_ops = {nfs4_layoutcommit_prepare, nfs4_layoutcommit_done, nullptr,
                                                 nfs4_layoutcommit_release};

// One LAYOUTCOMMIT on the server's transport. Not waiting, the call runs
// as a task of its own, holding the inode until it is over.
int nfs4_proc_layoutcommit(layoutcommit_call* call, bool sync) {
    inode* i = call->lo->ino;
    nfs_server* s = NFS_SERVER(i);
    nfs4_client* c4 = NFS4_CLIENT(s);
    if (!sync && !(call->ino = igrab(i))) {
        // The inode is going: its eviction sends what is owed.
        nfs4_layoutcommit_release(call);
        return -EAGAIN;
    }
    nfs4_compound* c = &call->c;
    nfs4_compound_init(c, nullptr, c4->clp->minor_version);
    c->client = c4;
    if (nfs4_is_state_manager(c4)) c->seq.privileged = true;
    rpc_message msg = {&nfs4_procedures[P4_LAYOUTCOMMIT], c, c, call->lo->commit_cred};
    rpc_task_params p = {};
    p.client = s->rpc;
    p.message = &msg;
    p.call_ops = &nfs4_layoutcommit_ops;
    p.call_data = call;
    if (!sync) p.flags = TF_ASYNC;
    rpc_task* task = rpc_run_task(&p);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    const int st = sync ? task->status : 0;
    rpc_put_task(task);
    return st;
}

// Takes what is owed; null when nothing is.
layoutcommit_call* take_layoutcommit(inode* i, layoutcommit_call* call) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    mutex_lock(&c4->layout_mutex);
    pnfs_layout* lo = NFS_I(i)->layout;
    const bool owed = test_and_clear_bit(NI_LAYOUTCOMMIT_NEEDED, &NFS_I(i)->state_bits);
    if (!owed || !lo || !lo->last_write_end) {
        mutex_unlock(&c4->layout_mutex);
        return nullptr;
    }
    INIT_LIST_HEAD(&call->carried);
    call->lo = lo;
    pnfs_get_layout_hdr(lo);
    call->sid = lo->stateid;
    call->end = lo->last_write_end;
    lo->last_write_end = 0;
    pnfs_layout_segment* seg;
    list_for_each_entry(seg, &lo->segments, link) {
        if (seg->range.iomode == IOMODE_RW && test_and_clear_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags))
            list_add_tail(&seg->commit_link, &call->carried);
    }
    mutex_unlock(&c4->layout_mutex);
    return call;
}

}  // namespace

// The size written through the data servers goes to the metadata server,
// one LAYOUTCOMMIT per file at a time. Not waiting, the call runs from a
// work item; a LAYOUTCOMMIT already running gives -EAGAIN. Any failure
// leaves the inode dirty, so write-back calls again.
int pnfs_layoutcommit_inode(inode* i, bool sync) {
    if (!pnfs_server_driver(NFS_SERVER(i))) return 0;
    unsigned long* w = &NFS_I(i)->state_bits;
    if (!test_bit(NI_LAYOUTCOMMIT_NEEDED, w) && !test_bit(NI_LAYOUTCOMMIT_RUNNING, w)) return 0;
    int st = 0;
    if (test_and_set_bit_lock(NI_LAYOUTCOMMIT_RUNNING, w)) {
        st = sync ? out_of_line_wait_on_bit_lock(w, NI_LAYOUTCOMMIT_RUNNING, nfs_wait_bit_killable, TASK_KILLABLE)
                  : -EAGAIN;
        if (st) goto out;
    }
    {
        auto* fresh = static_cast<layoutcommit_call*>(kzalloc(sizeof(layoutcommit_call), GFP_NOFS));
        if (!fresh) {
            clear_layoutcommit_running(i);
            st = -ENOMEM;
            goto out;
        }
        layoutcommit_call* call = take_layoutcommit(i, fresh);
        if (!call) {
            kfree(fresh);
            clear_layoutcommit_running(i);
            return 0;
        }
        const pnfs_layout_driver* ld = pnfs_server_driver(NFS_SERVER(i));
        if (ld && ld->commit_prepare && (st = ld->commit_prepare(call->lo))) {
            // The driver cannot send it now: it stays owed.
            nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
            mutex_lock(&c4->layout_mutex);
            if (static_cast<s64>(call->end) > static_cast<s64>(call->lo->last_write_end))
                call->lo->last_write_end = call->end;
            set_bit(NI_LAYOUTCOMMIT_NEEDED, &NFS_I(i)->state_bits);
            mutex_unlock(&c4->layout_mutex);
            nfs4_layoutcommit_release(call);
        } else {
            st = nfs4_proc_layoutcommit(call, sync);
            // Dirty until it is over: a sync that comes meanwhile (its
            // write-back of this inode started it) waits for it.
            if (!sync && !st) __mark_inode_dirty(i, I_DIRTY_SYNC);
        }
    }
out:
    if (st) __mark_inode_dirty(i, I_DIRTY_SYNC);
    return st;
}
EXPORT_SYMBOL(pnfs_layoutcommit_inode);

// The last close: the size written through the data servers goes to the
// metadata server, and return-on-close segments go with the CLOSE.
void pnfs_close_layout(inode* i) {
    if (!pnfs_server_driver(NFS_SERVER(i))) return;
    ignore_result(pnfs_layoutcommit_inode(i, true));
    pnfs_roc(i);
}

// Eviction: the layout goes back to the server, and the header with it.
void pnfs_evict_layout(inode* i) {
    if (!pnfs_server_driver(NFS_SERVER(i))) return;
    ignore_result(pnfs_layoutcommit_inode(i, true));
    ignore_result(_pnfs_return_layout(i));
    pnfs_destroy_layout(i);
}

// The client goes: every header was detached when its inode went; what
// the drivers keep per client goes now.
void pnfs_free_client(nfs4_client* c4) {
    WARN_ON(!list_empty(&c4->layouts));
    // Not under the table's lock: a driver drops its data servers' clients
    // here, whose own teardown comes back through this.
    constexpr int MAX_DRIVERS = 8;
    const pnfs_layout_driver* found[MAX_DRIVERS];
    int n = 0;
    spin_lock(&pnfs_spinlock);
    pnfs_layout_driver* ld;
    list_for_each_entry(ld, &pnfs_modules_tbl, link) {
        if (ld->free_client && n < MAX_DRIVERS) found[n++] = ld;
    }
    spin_unlock(&pnfs_spinlock);
    for (int k = 0; k < n; k++) found[k]->free_client(c4);
}

}  // namespace nfs
