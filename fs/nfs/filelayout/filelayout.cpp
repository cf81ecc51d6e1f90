// The file layout driver (layout type 1): a file's bytes striped over the
// data servers of a device, each stripe unit to the server its stripe
// index gives (reached at the first of its addresses that answers), under
// the file's open stateid. A layout or device the server describes badly
// is refused; a data server's errors are read as the protocol gives them
// (a pause or state recovery, and the data server again), and otherwise
// the transfer goes back to the metadata server, so nothing is lost; a
// data server that cannot be reached is left alone for a while with its
// device, then tried again. Unstable writes to a data server wait in a
// commit bucket (the data server's for a sparse layout, the stripe's for
// a dense one) for a COMMIT sent there. A device the server says changed
// or went is dropped.
#include <asm/atomic.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xprt.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>

#include "../nfs4_fs.h"
#include "../pnfs.h"

namespace nfs {

// Two device entries name one data server when they list the same
// addresses in the same order (a link-local IPv6 one within the same
// scope).
bool pnfs_ds_addrs_equal(const pnfs_ds_addrs* x, const pnfs_ds_addrs* y) {
    if (x->n != y->n) return false;
    for (u32 k = 0; k < x->n; k++) {
        const pnfs_ds_addr& a = x->a[k];
        const pnfs_ds_addr& b = y->a[k];
        if (!nfs_sockaddr_match_ipaddr(&a.sa, &b.sa)) return false;
        const bool v4 = a.sa.sa_family == AF_INET;
        if ((v4 ? a.sin.sin_port : a.sin6.sin6_port) != (v4 ? b.sin.sin_port : b.sin6.sin6_port)) return false;
    }
    return true;
}

namespace {

constexpr u32 NFL4_UFLG_DENSE = 0x1, NFL4_UFLG_COMMIT_THRU_MDS = 0x2, NFL4_UFLG_UNIT_MASK = 0xFFFFFFC0;
// Data-server calls time out after this many tenths of a second and are
// sent this many times more before they fail (the transfer then goes
// through the metadata server).
constinit unsigned dataserver_timeo = 600, dataserver_retrans = 5;
// A device whose data server failed is left alone this long, then tried again.
constexpr unsigned long PNFS_DEVICE_RETRY = 120 * HZ;

// A data server of the client's devices, one for all those that list
// the same addresses; it goes, with its client, when the last of them
// goes.
struct pnfs_ds {
    list_link link;
    pnfs_ds_addrs addrs;
    nfs_client* clp;
    int refcount;  // devices that list it
    bool dead;  // connect again once no transfer uses it
    int users;  // transfers in a call to it
    unsigned long flags;  // DS_CONNECTING: one thread connects, the others wait
};

constexpr int DS_CONNECTING = 0;

struct pnfs_device_entry {
    list_link link;
    u8 id[NFS4_DEVICEID_SIZE];
    pnfs_file_device dev;
    pnfs_ds* ds[PNFS_MAX_DS];  // dev.ds's data servers, a reference each
    int users;             // segments that use it
    bool invalid;          // changed or deleted by the server: out of the cache
    bool unavailable;      // a data server of it failed at unavailable_since
    unsigned long unavailable_since;
};

struct filelayout_header {
    pnfs_layout generic;
    // Unstable writes waiting for a COMMIT to their data server: a bucket
    // per data server for a sparse layout, per stripe for a dense one.
    nfs_commit_buckets commit_info;
};
static_assert(PNFS_MAX_STRIPES <= NFS_COMMIT_BUCKETS && PNFS_MAX_DS <= NFS_COMMIT_BUCKETS);

struct filelayout_segment {
    pnfs_layout_segment generic;
    pnfs_file_layout l;
    pnfs_device_entry* dev;
};

filelayout_header* FL_HDR(pnfs_layout* lo) { return container_of(lo, filelayout_header, generic); }
filelayout_segment* FL_SEG(pnfs_layout_segment* s) { return container_of(s, filelayout_segment, generic); }

// Device entries and data servers have caches of their own, made with
// the first one.
constinit kmem_cache* pnfs_device_cache;
constinit kmem_cache* pnfs_ds_cache;

// The data server at ADDRS for a device that lists it, pnfs_mutex held:
// the one other devices share, or a new one (not yet connected).
pnfs_ds* ds_add(nfs4_client* c4, const pnfs_ds_addrs* addrs) {
    pnfs_ds* ds;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (pnfs_ds_addrs_equal(&ds->addrs, addrs)) {
            ds->refcount++;
            return ds;
        }
    }
    if (kmem_cache_create_once(&pnfs_ds_cache, "nfs4_pnfs_ds", sizeof(pnfs_ds), 0, 0, nullptr)) return nullptr;
    ds = static_cast<pnfs_ds*>(kmem_cache_alloc(pnfs_ds_cache, GFP_KERNEL));
    if (!ds) return nullptr;
    memset(ds, 0, sizeof(*ds));
    ds->addrs = *addrs;
    ds->refcount = 1;
    ds->dead = true;
    list_add(&ds->link, &c4->data_servers);
    return ds;
}

// A device's reference given up, pnfs_mutex held: the last moves the data
// server to GONE, for ds_free_gone once the mutex is dropped (its client
// may end its session on the wire).
void ds_put(pnfs_ds* ds, list_link* gone) {
    if (--ds->refcount == 0) list_move(&ds->link, gone);
}

void ds_free_gone(list_link* gone) {
    while (!list_empty(gone)) {
        pnfs_ds* ds = list_first_entry(gone, pnfs_ds, link);
        list_del(&ds->link);
        if (ds->clp) nfs_put_client(ds->clp);
        kmem_cache_free(pnfs_ds_cache, ds);
    }
}

pnfs_device_entry* alloc_device() {
    if (kmem_cache_create_once(&pnfs_device_cache, "nfs4_pnfs_device", sizeof(pnfs_device_entry), 0, 0, nullptr))
        return nullptr;
    auto* e = static_cast<pnfs_device_entry*>(kmem_cache_alloc(pnfs_device_cache, GFP_KERNEL));
    if (e) memset(e, 0, sizeof(*e));
    return e;
}

// With its data servers' references (pnfs_mutex held when it has any).
void free_device(pnfs_device_entry* e, list_link* gone) {
    for (pnfs_ds* ds : e->ds)
        if (ds) ds_put(ds, gone);
    kmem_cache_free(pnfs_device_cache, e);
}

// Devices no segment uses stay cached for the next layout that names
// them, but only so many: a server naming new devices without end must
// not have us keep them all.
constexpr u32 PNFS_MAX_UNUSED_DEVICES = 16;

// pnfs_mutex held; data servers no device lists any more go to GONE.
void put_device(nfs4_client* c4, pnfs_device_entry* e, list_link* gone) {
    if (--e->users) return;
    if (e->invalid) {
        free_device(e, gone);
        return;
    }
    u32 unused = 0;
    const pnfs_device_entry* x;
    list_for_each_entry(x, &c4->devices, link) unused += x->users == 0;
    if (unused > PNFS_MAX_UNUSED_DEVICES) {
        list_del(&e->link);
        free_device(e, gone);
    }
}

// Unavailable for the retry window, both ends included; then tried again.
bool device_unavailable(pnfs_device_entry* e) {
    if (!e->unavailable) return false;
    const unsigned long now = jiffies;
    if (time_after_eq(now, e->unavailable_since) && time_before_eq(now, e->unavailable_since + PNFS_DEVICE_RETRY))
        return true;
    e->unavailable = false;
    return false;
}

void mark_device_unavailable(pnfs_device_entry* e) {
    e->unavailable_since = jiffies;
    e->unavailable = true;
}

pnfs_device_entry* get_device(nfs4_client* c4, nfs_server* s, const u8* id, rpc_cred* cred) {
    pnfs_device_entry* e;
    mutex_lock(&c4->pnfs_mutex);
    list_for_each_entry(e, &c4->devices, link) {
        if (!memcmp(e->id, id, NFS4_DEVICEID_SIZE)) {
            e->users++;
            mutex_unlock(&c4->pnfs_mutex);
            return e;
        }
    }
    mutex_unlock(&c4->pnfs_mutex);
    e = alloc_device();
    if (!e) return nullptr;
    memcpy(e->id, id, NFS4_DEVICEID_SIZE);
    LIST_HEAD(gone);
    const int st = nfs4_proc_getdeviceinfo(s, e->id, &e->dev, cred);
    if (st) {
        pr_warn("NFS: pNFS device refused (%d): its files go through the server\n", st);
        free_device(e, &gone);
        return nullptr;
    }
    e->users = 1;
    mutex_lock(&c4->pnfs_mutex);
    // Another fetch of the same device may have won meanwhile: that one serves.
    pnfs_device_entry* other;
    list_for_each_entry(other, &c4->devices, link) {
        if (!memcmp(other->id, id, NFS4_DEVICEID_SIZE)) {
            other->users++;
            mutex_unlock(&c4->pnfs_mutex);
            free_device(e, &gone);
            return other;
        }
    }
    // Its data servers, each shared with the other devices that list it;
    // one that cannot be had refuses the device.
    for (u32 k = 0; k < e->dev.nds; k++) {
        e->ds[k] = ds_add(c4, &e->dev.ds[k]);
        if (!e->ds[k]) {
            free_device(e, &gone);
            e = nullptr;
            break;
        }
    }
    if (e) list_add(&e->link, &c4->devices);
    mutex_unlock(&c4->pnfs_mutex);
    ds_free_gone(&gone);
    return e;
}

// A client for a data server (EXCHANGE_ID and a session of its own) at
// the first of its addresses that answers; soft, so that a dead one fails
// the transfer. The record is named by the address it reaches, as
// /proc/net/nfsfs/servers shows it and RPCSEC_GSS names the service.
nfs_client* ds_connect(nfs4_client* c4, const pnfs_ds_addrs* addrs) {
    nfs_client_init_args args = {};
    args.version_record = c4->clp->version_record;
    args.proto = c4->clp->proto;
    args.minor_version = c4->clp->minor_version;
    args.own_address = c4->clp->own_address;
    const nfs_rpc_ops* ops = c4->clp->rpc_ops;
    for (u32 k = 0; k < addrs->n; k++) {
        const pnfs_ds_addr* a = &addrs->a[k];
        char name[49];
        if (!rpc_ntop(&a->sa, name, sizeof(name))) continue;
        args.hostname = name;
        args.addr = &a->sa;
        args.addr_len = a->len;
        nfs_client* clp = ops->alloc_client(&args);
        if (IS_ERR(clp)) return nullptr;
        rpc_retrans_policy to;
        nfs_init_timeout_values(&to, XPRT_TRANSPORT_TCP, read_once(dataserver_timeo), read_once(dataserver_retrans));
        clp = ops->init_client(clp, &to);
        if (IS_ERR(clp)) {
            pr_warn("NFS: pNFS data server %pISpc unreachable (%ld)\n", &a->sa, PTR_ERR(clp));
            continue;
        }
        clp->rpc->soft_timeouts = 1;
        return clp;
    }
    return nullptr;
}

// The client of a data server, made on first use and made again when one
// that failed is tried again; taken for one call (put_ds), pnfs_mutex held.
// None when it cannot be had; -EBUSY while calls on its failed client
// still run.
// The connection is made without the mutex (a data server that does not
// answer takes seconds); callers meanwhile wait for its outcome. The
// caller's segment keeps the device, and so the data server, meanwhile.
nfs4_client* get_ds(nfs4_client* c4, pnfs_ds* ds) {
    if (test_bit(DS_CONNECTING, &ds->flags)) {
        mutex_unlock(&c4->pnfs_mutex);
        const int err = out_of_line_wait_on_bit(&ds->flags, DS_CONNECTING, nfs_wait_bit_killable, TASK_KILLABLE);
        mutex_lock(&c4->pnfs_mutex);
        // A failed attempt is not made again at once.
        if (err || ds->dead) return nullptr;
    } else if (ds->dead) {
        // Calls still on the failed client finish before it goes.
        if (ds->users) return static_cast<nfs4_client*>(ERR_PTR(-EBUSY));
        nfs_client* old = ds->clp;
        ds->clp = nullptr;
        set_bit(DS_CONNECTING, &ds->flags);
        mutex_unlock(&c4->pnfs_mutex);
        if (old) nfs_put_client(old);
        nfs_client* clp = ds_connect(c4, &ds->addrs);
        mutex_lock(&c4->pnfs_mutex);
        ds->clp = clp;
        ds->dead = !clp;
        clear_bit_unlock(DS_CONNECTING, &ds->flags);
        smp_mb__after_atomic();
        wake_up_bit(&ds->flags, DS_CONNECTING);
        if (!clp) return nullptr;
    }
    ds->users++;
    return NFS4_CLIENT(ds->clp);
}

// The data server of a device for one call, pnfs_mutex held: none when
// the device is left alone, when the data server cannot be had (the
// device is then left alone for a while), or while it is being connected
// afresh (the call goes through the metadata server meanwhile).
nfs4_client* device_ds(nfs4_client* c4, pnfs_device_entry* dev, u32 k) {
    if (dev->invalid || device_unavailable(dev)) return nullptr;
    nfs4_client* dc4 = get_ds(c4, dev->ds[k]);
    if (IS_ERR(dc4)) return nullptr;
    if (!dc4) mark_device_unavailable(dev);
    return dc4;
}

// The end of one call's use of a data server (get_ds).
void put_ds(nfs4_client* c4, nfs4_client* dc4) {
    mutex_lock(&c4->pnfs_mutex);
    pnfs_ds* ds;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (ds->clp && NFS4_CLIENT(ds->clp) == dc4) ds->users--;
    }
    mutex_unlock(&c4->pnfs_mutex);
}

// The caller's use of it ends now, unless KEEP_USE (a task still on its
// client gives it up when released).
void mark_ds_dead(nfs4_client* c4, nfs4_client* dc4, bool keep_use = false) {
    pnfs_ds* ds;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (ds->clp && NFS4_CLIENT(ds->clp) == dc4) {
            ds->dead = true;
            if (!keep_use) ds->users--;
        }
    }
    // Nothing more goes to it, not even the end of its session.
    dc4->lease_ok = false;
    dc4->renew_stopped = true;
}

// Big-endian words of a layout body, bounded by its length.
struct body_reader {
    const u8* p;
    u32 left;
    bool get32(u32* v) {
        if (left < 4) return false;
        *v = static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
        p += 4;
        left -= 4;
        return true;
    }
    bool get64(u64* v) {
        u32 hi, lo;
        if (!get32(&hi) || !get32(&lo)) return false;
        *v = static_cast<u64>(hi) << 32 | lo;
        return true;
    }
    bool bytes(void* out, u32 n) {
        const u32 padded = XDR_QUADLEN(n) * 4;
        if (left < padded) return false;
        memcpy(out, p, n);
        p += padded;
        left -= padded;
        return true;
    }
};

// nfsv4_1_file_layout4: device, nfl_util, first stripe index, pattern
// offset and the data servers' handles.
bool decode_body(const pnfs_layoutget_res* res, pnfs_file_layout* l) {
    body_reader r = {res->body, res->body_len};
    if (!r.bytes(l->deviceid, NFS4_DEVICEID_SIZE) || !r.get32(&l->util) || !r.get32(&l->first_stripe_index) ||
        !r.get64(&l->pattern_offset) || !r.get32(&l->nfh))
        return false;
    if (l->nfh > PNFS_MAX_FH) return false;
    for (u32 k = 0; k < l->nfh; k++) {
        u32 len;
        if (!r.get32(&len) || len == 0) return false;
        if (len > NFS_MAXFHSIZE) {
            pr_err("NFS: Too big fh %d received %d\n", static_cast<int>(k), static_cast<int>(len));
            return false;
        }
        l->fh[k].length = static_cast<u16>(len);
        if (!r.bytes(l->fh[k].bytes, len)) return false;
    }
    return r.left == 0;
}

// A layout we can use: a pattern that starts at or before the segment, a
// stripe unit, indices inside the device's list, and the handles its
// kind needs: a dense layout one per stripe; a sparse one none (the
// metadata server's handle serves), one for all, or one per data server.
bool layout_sane(const pnfs_file_layout* l, const pnfs_file_device* d) {
    if (l->length == 0) return false;
    if (l->pattern_offset > l->offset) return false;
    if ((l->util & NFL4_UFLG_UNIT_MASK) == 0) return false;
    if (l->first_stripe_index >= d->nstripes) return false;
    if (l->util & NFL4_UFLG_DENSE) return l->nfh == d->nstripes;
    return l->nfh <= 1 || l->nfh == d->nds;
}

// The handle of the file on the data server of stripe index J.
const nfs_fh* ds_fh(const pnfs_file_layout& l, const pnfs_file_device& d, u32 j, inode* i) {
    if (l.util & NFL4_UFLG_DENSE) return &l.fh[j];
    if (l.nfh == 0) return NFS_FH(i);
    return &l.fh[l.nfh == 1 ? 0 : d.stripe_index[j]];
}

pnfs_layout* filelayout_alloc_layout_hdr(inode*, gfp_t gfp) {
    auto* h = static_cast<filelayout_header*>(kzalloc(sizeof(filelayout_header), gfp));
    if (!h) return nullptr;
    nfs_init_commit_buckets(&h->commit_info);
    return &h->generic;
}

void filelayout_free_layout_hdr(pnfs_layout* lo) { kfree(FL_HDR(lo)); }

// Refusals give no segment and no failure mark: the next I/O asks again.
pnfs_layout_segment* filelayout_alloc_lseg(pnfs_layout* lo, const pnfs_layoutget_res* res, gfp_t gfp) {
    auto* fl = static_cast<filelayout_segment*>(kzalloc(sizeof(filelayout_segment), gfp));
    if (!fl) return nullptr;
    pnfs_file_layout* l = &fl->l;
    l->offset = res->range.offset;
    l->length = res->range.length;
    l->iomode = res->range.iomode;
    l->stateid = res->stateid;
    l->return_on_close = res->return_on_close;
    // A refusal is said only for an oversized handle: a server handing
    // out layouts we cannot use must not fill the log with them.
    if (!decode_body(res, l)) {
        kfree(fl);
        return nullptr;
    }
    nfs4_client* c4 = NFS4_CLIENT(lo->server);
    pnfs_device_entry* dev = get_device(c4, lo->server, l->deviceid, lo->commit_cred);
    if (!dev) {
        kfree(fl);
        return nullptr;
    }
    LIST_HEAD(gone);
    mutex_lock(&c4->pnfs_mutex);
    const bool usable = !dev->invalid && !device_unavailable(dev) && layout_sane(l, &dev->dev);
    if (!usable) put_device(c4, dev, &gone);
    mutex_unlock(&c4->pnfs_mutex);
    ds_free_gone(&gone);
    if (!usable) {
        kfree(fl);
        return nullptr;
    }
    fl->dev = dev;
    return &fl->generic;
}

void filelayout_free_lseg(pnfs_layout_segment* seg) {
    filelayout_segment* fl = FL_SEG(seg);
    nfs4_client* c4 = NFS4_CLIENT(seg->layout->server);
    LIST_HEAD(gone);
    mutex_lock(&c4->pnfs_mutex);
    put_device(c4, fl->dev, &gone);
    mutex_unlock(&c4->pnfs_mutex);
    ds_free_gone(&gone);
    kfree(fl);
}

// Starts a header's call on the data server of its stripe (the header
// lies within one stripe unit: see filelayout_pg_test); not started (the
// metadata server does it) when the device or the data server is not to
// be had.
pnfs_try_status filelayout_start(nfs_pgio_header* h, int how) {
    rw_call_args* a = &h->args;
    pnfs_layout_segment* seg = a->lseg;
    filelayout_segment* fl = FL_SEG(seg);
    nfs4_client* c4 = NFS4_CLIENT(seg->layout->server);
    // The data servers hold only the segment's range.
    if (a->offset < seg->range.offset ||
        a->offset + a->count > pnfs_end_offset(seg->range.offset, seg->range.length))
        return PNFS_IO_NOT_STARTED;
    // The segment's layout and device do not change while it is held.
    const pnfs_file_layout& l = fl->l;
    const pnfs_file_device& d = fl->dev->dev;
    const u64 unit = l.util & NFL4_UFLG_UNIT_MASK;
    const u64 rel = a->offset - l.pattern_offset;
    const u64 stripe = rel / unit;
    const u32 idx = static_cast<u32>((stripe + l.first_stripe_index) % d.nstripes);
    if (a->count > (stripe + 1) * unit - rel) return PNFS_IO_NOT_STARTED;
    nfs4_stateid sid;
    if (!nfs4_select_rw_stateid(h->ino, h->rw_ops->io_mode == 2 ? SHARE_ACCESS_WRITE : SHARE_ACCESS_READ, &sid))
        return PNFS_IO_NOT_STARTED;
    mutex_lock(&c4->pnfs_mutex);
    nfs4_client* dc4 = device_ds(c4, fl->dev, d.stripe_index[idx]);
    mutex_unlock(&c4->pnfs_mutex);
    if (!dc4) return PNFS_IO_NOT_STARTED;
    // The data go under the mount's own flavour.
    rpc_clnt* clnt = nfs4_find_or_create_ds_client(dc4->clp, h->ino);
    if (IS_ERR(clnt)) {
        put_ds(c4, dc4);
        return PNFS_IO_NOT_STARTED;
    }
    const bool dense = l.util & NFL4_UFLG_DENSE;
    const u64 ds_off = dense ? (stripe / d.nstripes) * unit + rel % unit : a->offset;
    h->ds = {dc4, ds_fh(l, d, idx, h->ino), static_cast<s64>(ds_off - a->offset),
             dense ? idx : d.stripe_index[idx], true};
    // A data server that cannot be reached fails the call at once: the
    // metadata server takes it.
    ignore_result(nfs_initiate_pgio(clnt, h, h->cred, how, TF_SOFT_CONNECT));
    return PNFS_IO_STARTED;
}

pnfs_try_status filelayout_read_pagelist(nfs_pgio_header* h) { return filelayout_start(h, 0); }

pnfs_try_status filelayout_write_pagelist(nfs_pgio_header* h, int how) { return filelayout_start(h, how); }

// What a data server's error makes of its call: a pause, or the metadata
// server's state recovered first, and the call goes to the data server
// again (PNFS_DS_RETRY); else it goes through the metadata server. A
// session the data server lost is made afresh with the next call to it;
// a layout the server no longer stands by is dropped; a data server that
// cannot be reached (or answered what cannot be) is left alone for a
// while, with its device, and the layout given back.
int ds_error(int st, pnfs_layout_segment* seg, nfs4_client* dc4) {
    nfs4_client* c4 = NFS4_CLIENT(seg->layout->server);
    switch (st) {
    case -NFS4ERR_DELAY: case -NFS4ERR_GRACE: case -NFS4ERR_RETRY_UNCACHED_REP:
    case -NFS4ERR_DELEG_REVOKED: case -NFS4ERR_ADMIN_REVOKED: case -NFS4ERR_BAD_STATEID:
    case -NFS4ERR_OPENMODE: case -NFS4ERR_EXPIRED:
        return PNFS_DS_RETRY;
    case -NFS4ERR_BADSESSION: case -NFS4ERR_BADSLOT: case -NFS4ERR_BAD_HIGH_SLOT: case -NFS4ERR_DEADSESSION:
    case -NFS4ERR_CONN_NOT_BOUND_TO_SESSION: case -NFS4ERR_SEQ_FALSE_RETRY: case -NFS4ERR_SEQ_MISORDERED:
        pr_warn("NFS: pNFS data server session lost (%d): I/O goes through the server\n", st);
        mutex_lock(&c4->pnfs_mutex);
        mark_ds_dead(c4, dc4, true);
        mutex_unlock(&c4->pnfs_mutex);
        return PNFS_DS_RESEND_MDS;
    case -NFS4ERR_PNFS_NO_LAYOUT: case -NFS4ERR_FHEXPIRED: case -NFS4ERR_WRONG_TYPE:
    case -ESTALE: case -EBADHANDLE: case -EISDIR:
        pr_warn("NFS: pNFS data server does not know the file (%d): layout dropped\n", st);
        pnfs_destroy_layout(seg->layout->ino);
        return PNFS_DS_RESEND_MDS;
    case -ECONNREFUSED: case -ECONNRESET: case -ECONNABORTED: case -ENOTCONN:
    case -EHOSTDOWN: case -EHOSTUNREACH: case -ENETUNREACH: case -ENETDOWN:
    case -EIO: case -ETIMEDOUT: case -EPIPE:
        pr_warn("NFS: pNFS data server failed (%d): I/O goes through the server\n", st);
        mutex_lock(&c4->pnfs_mutex);
        mark_ds_dead(c4, dc4, true);
        mark_device_unavailable(FL_SEG(seg)->dev);
        mutex_unlock(&c4->pnfs_mutex);
        pnfs_error_mark_layout_for_return(seg);
        return PNFS_DS_RESEND_MDS;
    default:
        pr_warn("NFS: pNFS data server refused the I/O (%d): it goes through the server\n", st);
        return PNFS_DS_RESEND_MDS;
    }
}

// A data server's answer to a READ or WRITE (its errors as ds_error
// says); an unstable write waits in its bucket for a COMMIT to it.
int filelayout_pgio_done(rpc_task* task, nfs_pgio_header* h) {
    pnfs_layout_segment* seg = h->args.lseg;
    const bool write = h->rw_ops->io_mode == 2;
    rw_call_res* r = &h->res;
    if (task->status < 0) return ds_error(task->status, seg, h->ds.clp);
    if (r->count > h->args.count || (write && r->count == 0)) return ds_error(-EIO, seg, h->ds.clp);
    if (!write) return 0;
    // Unstable: it waits in its bucket for a COMMIT to the data server,
    // unless the layout has the metadata server commit what its data
    // servers were sent.
    r->ds_commit = r->committed < 2 && !(FL_SEG(seg)->l.util & NFL4_UFLG_COMMIT_THRU_MDS);
    pnfs_set_layoutcommit(seg, h->args.offset + r->count);
    return 0;
}

void filelayout_pgio_release(nfs_pgio_header* h) {
    if (!h->ds.held) return;
    nfs4_client* c4 = NFS4_CLIENT(h->args.lseg->layout->server);
    put_ds(c4, h->ds.clp);
    h->ds.held = false;
}

// Calls never cross a stripe unit: each goes to one data server.
u32 filelayout_pg_test(nfs_pageio* d, nfs_page* prev, nfs_page* req) {
    const u32 size = pnfs_generic_pg_test(d, prev, req);
    if (!size || !d->pg_lseg) return size;
    const pnfs_file_layout& l = FL_SEG(d->pg_lseg)->l;
    const u64 unit = l.util & NFL4_UFLG_UNIT_MASK;
    if (!unit) return size;
    const u64 rel = req_offset(req) - l.pattern_offset;
    if (prev && (req_offset(prev) - l.pattern_offset) / unit != rel / unit) return 0;
    return static_cast<u32>(min(static_cast<u64>(size), unit - rel % unit));
}

const nfs_pageio_ops filelayout_pg_read_ops = {
    .pg_init = pnfs_generic_pg_init_read,
    .pg_test = filelayout_pg_test,
    .pg_doio = pnfs_generic_pg_pgios,
    .pg_cleanup = pnfs_generic_pg_cleanup,
};

const nfs_pageio_ops filelayout_pg_write_ops = {
    .pg_init = pnfs_generic_pg_init_write,
    .pg_test = filelayout_pg_test,
    .pg_doio = pnfs_generic_pg_pgios,
    .pg_cleanup = pnfs_generic_pg_cleanup,
};

nfs_commit_buckets* filelayout_get_ds_info(pnfs_layout* lo) { return &FL_HDR(lo)->commit_info; }

// A data server's reply to its COMMIT: a pause or lost state goes as for
// the metadata server's own COMMIT; any other error (ds_error) has the
// writes it held sent again.
int filelayout_commit_done_cb(rpc_task* task, nfs_commit_data* data) {
    if (task->status >= 0) return 0;
    const int r = ds_error(task->status, data->lseg, data->ds.clp);
    if (r == PNFS_DS_RETRY) return r;
    pnfs_generic_prepare_to_resend_writes(data);
    return 0;
}

// The data server of the record's bucket with the handle of the file
// there; the COMMIT goes to it as a task of its own that fails at once
// when the data server cannot be reached.
int filelayout_initiate_commit(nfs_commit_data* data, int how) {
    filelayout_segment* fl = FL_SEG(data->lseg);
    nfs4_client* c4 = NFS4_CLIENT(data->lseg->layout->server);
    const pnfs_file_layout& l = fl->l;
    const pnfs_file_device& d = fl->dev->dev;
    const u32 k = data->ds_commit_index;
    // Sparse buckets are the data servers' (the handle of the first
    // stripe it holds), dense ones the stripes'.
    u32 stripe = k, ds = k;
    if (l.util & NFL4_UFLG_DENSE) {
        ds = k < d.nstripes ? d.stripe_index[k] : PNFS_MAX_DS;
    } else {
        for (stripe = 0; stripe < d.nstripes && d.stripe_index[stripe] != k; stripe++) {
        }
    }
    nfs4_client* dc4 = nullptr;
    mutex_lock(&c4->pnfs_mutex);
    if (stripe < d.nstripes && ds < d.nds) dc4 = device_ds(c4, fl->dev, ds);
    mutex_unlock(&c4->pnfs_mutex);
    rpc_clnt* clnt = dc4 ? nfs4_find_or_create_ds_client(dc4->clp, data->ino) : nullptr;
    if (dc4 && IS_ERR(clnt)) put_ds(c4, dc4);
    if (IS_ERR_OR_NULL(clnt)) {
        pnfs_generic_prepare_to_resend_writes(data);
        nfs_commit_release_unsent(data);
        return -EAGAIN;
    }
    data->ds = {dc4, ds_fh(l, d, stripe, data->ino), true};
    data->done_cb = filelayout_commit_done_cb;
    return nfs_initiate_commit(clnt, data, how, TF_SOFT_CONNECT);
}

int filelayout_commit_pagelist(inode* i, list_link* mds_list, int how, nfs_commit_scope* scope,
                               nfs_commit_buckets* b) {
    return pnfs_generic_commit_pagelist(i, mds_list, how, scope, b, filelayout_initiate_commit);
}

void filelayout_commit_release(nfs_commit_data* data) {
    if (!data->ds.held) return;
    nfs4_client* c4 = NFS4_CLIENT(data->lseg->layout->server);
    put_ds(c4, data->ds.clp);
    data->ds.held = false;
}

// The client goes: its devices, and with them its data servers and
// their clients, too.
void filelayout_free_client(nfs4_client* c4) {
    LIST_HEAD(gone);
    while (!list_empty(&c4->devices)) {
        pnfs_device_entry* e = list_first_entry(&c4->devices, pnfs_device_entry, link);
        list_del(&e->link);
        free_device(e, &gone);
    }
    WARN_ON_ONCE(!list_empty(&c4->data_servers));
    ds_free_gone(&gone);
}

constinit pnfs_layout_driver filelayout_type = {
    .link = LIST_HEAD_INIT(filelayout_type.link),
    .id = LAYOUT4_NFSV4_1_FILES,
    .name = "LAYOUT_NFSV4_1_FILES",
    .flags = 0,
    .server_setup = nullptr,
    .server_teardown = nullptr,
    .alloc_layout_hdr = filelayout_alloc_layout_hdr,
    .free_layout_hdr = filelayout_free_layout_hdr,
    .alloc_lseg = filelayout_alloc_lseg,
    .free_lseg = filelayout_free_lseg,
    .return_range = nullptr,
    .pg_read_ops = &filelayout_pg_read_ops,
    .pg_write_ops = &filelayout_pg_write_ops,
    .read_pagelist = filelayout_read_pagelist,
    .write_pagelist = filelayout_write_pagelist,
    .pgio_done = filelayout_pgio_done,
    .pgio_release = filelayout_pgio_release,
    .get_ds_info = filelayout_get_ds_info,
    .commit_pagelist = filelayout_commit_pagelist,
    .commit_release = filelayout_commit_release,
    .free_client = filelayout_free_client,
};

int nfs4filelayout_init() {
    pr_info("%s: NFSv4 File Layout Driver Registering...\n", __func__);
    return pnfs_register_layoutdriver(&filelayout_type);
}
device_initcall(nfs4filelayout_init);

}  // namespace

// The server changed or deleted a device: it leaves the cache, and no
// transfer goes through layouts on it any more.
void pnfs_forget_device(nfs4_client* c4, const u8* id) {
    LIST_HEAD(gone);
    mutex_lock(&c4->pnfs_mutex);
    pnfs_device_entry* e;
    list_for_each_entry(e, &c4->devices, link) {
        if (memcmp(e->id, id, NFS4_DEVICEID_SIZE)) continue;
        list_del(&e->link);
        e->invalid = true;
        if (e->users == 0) free_device(e, &gone);
        break;
    }
    mutex_unlock(&c4->pnfs_mutex);
    ds_free_gone(&gone);
}

// A new lease: every device the client knew is dropped, and fetched again
// by the next layout that names it.
void pnfs_purge_devices(nfs4_client* c4) {
    LIST_HEAD(gone);
    mutex_lock(&c4->pnfs_mutex);
    while (!list_empty(&c4->devices)) {
        pnfs_device_entry* e = list_first_entry(&c4->devices, pnfs_device_entry, link);
        list_del(&e->link);
        e->invalid = true;
        if (e->users == 0) free_device(e, &gone);
    }
    mutex_unlock(&c4->pnfs_mutex);
    ds_free_gone(&gone);
}

}  // namespace nfs

module_param_prefixed(nfs_layout_nfsv41_files, dataserver_timeo, nfs::dataserver_timeo, uint, 0644);
module_param_prefixed(nfs_layout_nfsv41_files, dataserver_retrans, nfs::dataserver_retrans, uint, 0644);
