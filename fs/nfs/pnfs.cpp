// Parallel NFS with file layouts: on a 4.1 server that hands out file
// layouts, a file's reads and writes go straight to the data servers the
// layout names, each stripe unit to the server its stripe index gives,
// under the file's open stateid. A layout or device the server describes
// badly is refused, and a failure of a data server sends the transfer
// back to the metadata server, so nothing is lost; the device is then left
// alone for a while and tried again. Unstable writes to a data server wait
// in their stripe's commit bucket for a COMMIT sent to that data server.
// fsync and the last close commit the size written through the data
// servers (LAYOUTCOMMIT); the last close also gives the layout back
// (LAYOUTRETURN). A device the server says changed or went is dropped.
#include <asm/atomic.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xprt.h>
#include <uapi/ulvek/in.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr u32 NFL4_UFLG_DENSE = 0x1, NFL4_UFLG_UNIT_MASK = 0xFFFFFFC0;
// A device whose data server failed is left alone this long, then tried again.
constexpr unsigned long PNFS_DEVICE_RETRY = 120 * HZ;

struct pnfs_ds {
    list_link link;
    pnfs_ds_addr addr;
    nfs_client* clp;
    bool dead;  // connect again once no transfer uses it
    int users;  // transfers in a call to it
};

struct pnfs_device_entry {
    list_link link;
    u8 id[NFS4_DEVICEID_SIZE];
    pnfs_file_device dev;
    int users;             // layouts that use it
    bool invalid;          // changed or deleted by the server: out of the cache
    bool unavailable;      // a data server of it failed at unavailable_since
    unsigned long unavailable_since;
};

// Unstable writes of one stripe, waiting for a COMMIT to its data server.
struct pnfs_commit_bucket {
    bool written;
    bool lost;  // the data server's verifier changed between two writes
    write_verifier verf;
};

struct pnfs_layout_hdr {
    list_link link;
    inode* ino;
    bool failed;  // use the metadata server for this file
    bool have;
    pnfs_file_layout l;
    pnfs_device_entry* dev;
    u64 written_end;  // past the last byte written through the data servers
    u32 commit_gen;   // names the bucket contents in the writes' verifiers
    pnfs_commit_bucket buckets[PNFS_MAX_STRIPES];
};

// Different for every bucket generation of every layout, so no write is
// taken as committed by the COMMIT of another generation.
constinit atomic_t pnfs_commit_gens = ATOMIC_INIT(0);

write_verifier commit_cookie(u32 gen) {
    write_verifier v = {{'p', 'N', 'F', 'S', static_cast<u8>(gen), static_cast<u8>(gen >> 8),
                         static_cast<u8>(gen >> 16), static_cast<u8>(gen >> 24)}};
    return v;
}

void put_device(pnfs_device_entry* e) {
    if (--e->users == 0 && e->invalid) kfree(e);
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


pnfs_layout_hdr* find_hdr(nfs4_client* c4, inode* i) {
    pnfs_layout_hdr* h;
    list_for_each_entry(h, &c4->layouts, link) {
        if (h->ino == i) return h;
    }
    return nullptr;
}

// A layout we can use: a stripe unit, handles for every stripe or one
// for all, and indices inside the device's list.
bool layout_sane(const pnfs_file_layout* l, const pnfs_file_device* d) {
    const u32 unit = l->util & NFL4_UFLG_UNIT_MASK;
    if (unit == 0) return false;
    if (l->nfh != 1 && l->nfh != d->nstripes) return false;
    if (l->first_stripe_index >= d->nstripes) return false;
    if (l->pattern_offset > l->offset) return false;
    return true;
}

pnfs_device_entry* get_device(nfs4_client* c4, nfs_server* s, const u8* id) {
    pnfs_device_entry* e;
    list_for_each_entry(e, &c4->devices, link) {
        if (!memcmp(e->id, id, NFS4_DEVICEID_SIZE)) {
            e->users++;
            return e;
        }
    }
    e = static_cast<pnfs_device_entry*>(kzalloc(sizeof(*e), GFP_KERNEL));
    if (!e) return nullptr;
    memcpy(e->id, id, NFS4_DEVICEID_SIZE);
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_op* op = nfs4_add_op(&c, OP_GETDEVICEINFO);
    op->device.deviceid = e->id;
    op->device.dev = &e->dev;
    const int st = nfs4_call_sync(s, nullptr, &c, P4_GETDEVICEINFO, nullptr);
    if (st) {
        pr_warn("NFS: pNFS device refused (%d): its files go through the server\n", st);
        kfree(e);
        return nullptr;
    }
    e->users = 1;
    list_add(&e->link, &c4->devices);
    return e;
}

// Connects a data server (EXCHANGE_ID and a session of its own); soft,
// so that a dead one fails the transfer.
bool ds_connect(nfs4_client* c4, pnfs_ds* ds) {
    const pnfs_ds_addr* a = &ds->addr;
    nfs_sockaddr sa = {};
    sa.sin.sin_family = AF_INET;
    sa.sin.sin_addr.s_addr = htonl(a->addr);
    sa.sin.sin_port = htons(a->port);
    nfs_client_init_args args = {};
    args.hostname = "pnfs-ds";
    args.addr = &sa.sa;
    args.addr_len = sizeof(sa.sin);
    args.version_record = c4->clp->version_record;
    args.proto = c4->clp->proto;
    args.minor_version = c4->clp->minor_version;
    const nfs_rpc_ops* ops = c4->clp->rpc_ops;
    nfs_client* clp = ops->alloc_client(&args);
    if (IS_ERR(clp)) return false;
    rpc_retrans_policy to = {HZ, HZ, 0, 1, 0};
    clp = ops->init_client(clp, &to);
    if (IS_ERR(clp)) {
        pr_warn("NFS: pNFS data server %u.%u.%u.%u unreachable (%ld)\n", a->addr >> 24, (a->addr >> 16) & 0xff,
                (a->addr >> 8) & 0xff, a->addr & 0xff, PTR_ERR(clp));
        return false;
    }
    clp->rpc->soft_timeouts = 1;
    ds->clp = clp;
    ds->dead = false;
    return true;
}

// The client of a data server, made on first use and made again when one
// that failed is tried again; taken for one call (put_ds), pnfs_mutex held.
nfs4_client* get_ds(nfs4_client* c4, const pnfs_ds_addr* a) {
    pnfs_ds* ds;
    bool found = false;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (ds->addr.addr == a->addr && ds->addr.port == a->port) {
            found = true;
            break;
        }
    }
    if (!found) {
        ds = static_cast<pnfs_ds*>(kzalloc(sizeof(*ds), GFP_KERNEL));
        if (!ds) return nullptr;
        ds->addr = *a;
        ds->dead = true;
        list_add(&ds->link, &c4->data_servers);
    }
    if (ds->dead) {
        // Calls still on the failed client finish before it goes.
        if (ds->users) return nullptr;
        if (ds->clp) nfs_put_client(ds->clp);
        ds->clp = nullptr;
        if (!ds_connect(c4, ds)) return nullptr;
    }
    ds->users++;
    return NFS4_CLIENT(ds->clp);
}

void put_ds(nfs4_client* c4, nfs4_client* dc4) {
    pnfs_ds* ds;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (ds->clp && NFS4_CLIENT(ds->clp) == dc4) ds->users--;
    }
}

// A data server of the file's device failed: the device waits out its window.
void mark_unavailable(nfs4_client* c4, inode* i) {
    pnfs_layout_hdr* h = find_hdr(c4, i);
    if (h && h->dev) mark_device_unavailable(h->dev);
}

void mark_ds_dead(nfs4_client* c4, nfs4_client* dc4) {
    pnfs_ds* ds;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (ds->clp && NFS4_CLIENT(ds->clp) == dc4) {
            ds->dead = true;
            ds->users--;
        }
    }
    // Nothing more goes to it, not even the end of its session.
    dc4->lease_ok = false;
    dc4->renew_stopped = true;
}

// The layout of the file for the mode, fetched on first use; null: the
// metadata server does the I/O. Out of line, with the decoded layout on
// the heap: its frame is not under every data-server call.
[[gnu::noinline]] pnfs_layout_hdr* get_layout(inode* i, bool write) {
    nfs_server* s = NFS_SERVER(i);
    nfs4_client* c4 = NFS4_CLIENT(s);
    pnfs_layout_hdr* h = find_hdr(c4, i);
    if (h && h->failed) return nullptr;
    // A layout on a device the server changed is fetched again.
    if (h && h->have && !h->dev->invalid && (h->l.iomode == IOMODE_RW || !write)) return h;
    if (!h) {
        h = static_cast<pnfs_layout_hdr*>(kzalloc(sizeof(*h), GFP_KERNEL));
        if (!h) return nullptr;
        h->ino = i;
        h->commit_gen = static_cast<u32>(atomic_inc_return(&pnfs_commit_gens));
        list_add(&h->link, &c4->layouts);
    }
    nfs4_stateid sid;
    const nfs4_stateid* open_sid = nfs4_select_rw_stateid(i, write ? SHARE_ACCESS_WRITE : SHARE_ACCESS_READ, &sid);
    auto* l = static_cast<pnfs_file_layout*>(kzalloc(sizeof(pnfs_file_layout), GFP_NOFS));
    if (!open_sid || !l) {
        kfree(l);
        h->failed = true;
        return nullptr;
    }
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(i);
    nfs4_op* op = nfs4_add_op(&c, OP_LAYOUTGET);
    op->layout.iomode = write ? IOMODE_RW : IOMODE_READ;
    op->layout.offset = 0;
    op->layout.length = ~0ULL;
    op->layout.stateid = h->have ? &h->l.stateid : open_sid;
    op->layout.layout = l;
    const int st = nfs4_call_sync(s, nullptr, &c, P4_LAYOUTGET, nullptr);
    if (st) {
        // No layout (or one we cannot read): the server does this file's I/O.
        if (st == -EIO || st == -EREMOTEIO) pr_warn("NFS: pNFS layout of inode %lu refused\n", i->i_ino);
        kfree(l);
        h->failed = true;
        return nullptr;
    }
    pnfs_device_entry* dev = get_device(c4, s, l->deviceid);
    if (!dev || !layout_sane(l, &dev->dev) || l->offset != 0 || l->length < static_cast<u64>(i_size_read(i))) {
        if (dev) {
            pr_warn("NFS: pNFS layout of inode %lu refused\n", i->i_ino);
            put_device(dev);
        }
        kfree(l);
        h->failed = true;
        return nullptr;
    }
    h->l = *l;
    kfree(l);
    if (h->dev) put_device(h->dev);
    h->dev = dev;
    h->have = true;
    return h;
}

// One transfer's snapshot of its layout and the records of its calls to
// the data servers. A handle list takes 2 KiB: on the stack it sat under
// the whole network path of every call, with write-back above it.
struct pnfs_io {
    pnfs_file_layout l;
    pnfs_file_device d;
    nfs4_compound c;
    rw_call_args sub;
    rw_call_res sr;
};

// The size written through the data servers goes to the metadata server:
// what is owed is taken, and put back if the call fails.
int layoutcommit(nfs4_client* c4, inode* i) {
    mutex_lock(&c4->pnfs_mutex);
    pnfs_layout_hdr* h = find_hdr(c4, i);
    const u64 end = h && h->have ? h->written_end : 0;
    nfs4_stateid sid = {};
    if (end) {
        sid = h->l.stateid;
        h->written_end = 0;
    }
    mutex_unlock(&c4->pnfs_mutex);
    if (!end) return 0;
    bool new_size = false;
    u64 size = 0;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(i);
    nfs4_op* op = nfs4_add_op(&c, OP_LAYOUTCOMMIT);
    op->layout.offset = 0;
    op->layout.length = ~0ULL;
    op->layout.stateid = &sid;
    op->layout.last_write = end - 1;
    op->layout.new_size = &new_size;
    op->layout.size = &size;
    const int st = nfs4_call_sync(NFS_SERVER(i), nullptr, &c, P4_LAYOUTCOMMIT, nullptr);
    if (st) {
        pr_warn("NFS: pNFS layout commit of inode %lu refused (%d)\n", i->i_ino, st);
        mutex_lock(&c4->pnfs_mutex);
        h = find_hdr(c4, i);
        if (h && end > h->written_end) h->written_end = end;
        mutex_unlock(&c4->pnfs_mutex);
    }
    return st;
}

}  // namespace

// One transfer through the data servers, split at stripe-unit edges: its
// byte count, or -EAGAIN when the metadata server must do it.
int pnfs_do_io(inode* i, rw_call_args* a, rw_call_res* r, bool write) {
    nfs_server* s = NFS_SERVER(i);
    if (!(s->caps & CAP_PNFS)) return -EAGAIN;
    nfs4_client* c4 = NFS4_CLIENT(s);
    // Without memory for it the metadata server does the transfer.
    auto* io = static_cast<pnfs_io*>(kmalloc(sizeof(pnfs_io), GFP_NOFS));
    if (!io) return -EAGAIN;
    mutex_lock(&c4->pnfs_mutex);
    pnfs_layout_hdr* h = get_layout(i, write);
    if (h && device_unavailable(h->dev)) h = nullptr;
    if (h) {
        io->l = h->l;
        io->d = h->dev->dev;
    }
    mutex_unlock(&c4->pnfs_mutex);
    if (!h) {
        kfree(io);
        return -EAGAIN;
    }
    // Data servers' clients live as long as ours: the calls go without
    // the mutex.
    const pnfs_file_layout& l = io->l;
    const pnfs_file_device& d = io->d;
    const u64 unit = l.util & NFL4_UFLG_UNIT_MASK;
    const bool dense = l.util & NFL4_UFLG_DENSE;
    nfs4_stateid sid;
    const nfs4_stateid* open_sid = nfs4_select_rw_stateid(i, write ? SHARE_ACCESS_WRITE : SHARE_ACCESS_READ, &sid);
    u32 done = 0;
    int err = open_sid ? 0 : -EAGAIN;
    bool eof = false;
    u32 committed = 2;
    bool gen_set = false, torn = false;
    u32 gen = 0;
    while (!err && done < a->count) {
        const u64 off = a->offset + done;
        const u64 rel = off - l.pattern_offset;
        const u64 stripe = rel / unit;
        const u32 idx = static_cast<u32>((stripe + l.first_stripe_index) % d.nstripes);
        const u64 seg = min(static_cast<u64>(a->count - done), (stripe + 1) * unit - rel);
        mutex_lock(&c4->pnfs_mutex);
        nfs4_client* dc4 = get_ds(c4, &d.ds[d.stripe_index[idx]]);
        if (!dc4) mark_unavailable(c4, i);
        mutex_unlock(&c4->pnfs_mutex);
        if (!dc4) {
            err = -EAGAIN;
            break;
        }
        rw_call_args& sub = io->sub;
        sub = *a;
        sub.offset = dense ? (stripe / d.nstripes) * unit + rel % unit : off;
        sub.count = static_cast<u32>(seg);
        sub.pgbase = a->pgbase + done;
        rw_call_res& sr = io->sr;
        sr = {};
        sr.fattr = r->fattr;
        nfs4_compound* c = &io->c;
        nfs4_compound_init(c, nullptr, 0);
        nfs4_add_op(c, OP_PUTFH)->fh = &l.fh[l.nfh == 1 ? 0 : idx];
        nfs4_op* op = nfs4_add_op(c, write ? OP_WRITE : OP_READ);
        op->rw.stateid = open_sid;
        op->rw.args = &sub;
        op->rw.res = &sr;
        const int st = nfs4_call(dc4, nullptr, c, write ? P4_WRITE : P4_READ, nullptr);
        if (st || sr.count > seg || (write && sr.count == 0)) {
            pr_warn("NFS: pNFS data server failed (%d): I/O goes through the server\n", st);
            mutex_lock(&c4->pnfs_mutex);
            mark_ds_dead(c4, dc4);
            mark_unavailable(c4, i);
            mutex_unlock(&c4->pnfs_mutex);
            err = -EAGAIN;
            break;
        }
        done += sr.count;
        mutex_lock(&c4->pnfs_mutex);
        put_ds(c4, dc4);
        if (write && sr.committed < 2) {
            // Waits in its stripe's bucket for a COMMIT to this data server.
            pnfs_layout_hdr* hh = find_hdr(c4, i);
            if (!hh) {
                torn = true;
            } else {
                pnfs_commit_bucket& b = hh->buckets[idx];
                if (!b.written) {
                    b.written = true;
                    b.verf = sr.verf;
                } else if (memcmp(b.verf.data, sr.verf.data, sizeof(b.verf.data))) {
                    b.lost = true;
                }
                if (!gen_set) gen = hh->commit_gen;
                // A COMMIT that started amid the transfer took only a part.
                if (gen_set && gen != hh->commit_gen) torn = true;
                gen_set = true;
            }
            committed = min(committed, sr.committed);
        }
        mutex_unlock(&c4->pnfs_mutex);
        if (!write && sr.count < seg) {
            eof = sr.eof;
            break;
        }
    }
    kfree(io);
    if (err) return err;
    if (write) {
        mutex_lock(&c4->pnfs_mutex);
        pnfs_layout_hdr* hh = find_hdr(c4, i);
        if (hh && a->offset + done > hh->written_end) hh->written_end = a->offset + done;
        mutex_unlock(&c4->pnfs_mutex);
    }
    r->count = done;
    r->eof = eof;
    r->committed = committed;
    if (committed < 2) {
        r->ds_commit = true;
        r->verf = commit_cookie(gen);
        if (torn) r->verf.data[0] ^= 0xff;  // never matches: sent again
    }
    return static_cast<int>(done);
}

// The COMMIT of the writes waiting in the file's buckets, each sent to its
// stripe's data server: *verf is what those writes' requests must carry
// to count as committed (none does when a data server lost or refused
// them: they are sent again).
int pnfs_commit_ds(inode* i, write_verifier* verf) {
    *verf = {};
    nfs_server* s = NFS_SERVER(i);
    if (!(s->caps & CAP_PNFS)) return 0;
    nfs4_client* c4 = NFS4_CLIENT(s);
    struct ds_commit {
        pnfs_commit_bucket b[PNFS_MAX_STRIPES];
        nfs_fh fh;
        nfs4_compound c;
        commit_call_args a;
        commit_call_res r;
    };
    auto* dc = static_cast<ds_commit*>(kzalloc(sizeof(ds_commit), GFP_NOFS));
    if (!dc) return -ENOMEM;
    mutex_lock(&c4->pnfs_mutex);
    pnfs_layout_hdr* h = find_hdr(c4, i);
    if (!h) {
        mutex_unlock(&c4->pnfs_mutex);
        kfree(dc);
        return 0;
    }
    // Writes from now on belong to the next generation.
    const u32 gen = h->commit_gen;
    h->commit_gen = static_cast<u32>(atomic_inc_return(&pnfs_commit_gens));
    memcpy(dc->b, h->buckets, sizeof(dc->b));
    memset(h->buckets, 0, sizeof(h->buckets));
    mutex_unlock(&c4->pnfs_mutex);
    bool ok = true;
    for (u32 idx = 0; idx < PNFS_MAX_STRIPES && ok; idx++) {
        if (!dc->b[idx].written) continue;
        if (dc->b[idx].lost) {
            ok = false;
            break;
        }
        mutex_lock(&c4->pnfs_mutex);
        h = find_hdr(c4, i);
        nfs4_client* dc4 = nullptr;
        if (h && h->dev && idx < h->dev->dev.nstripes) {
            dc->fh = h->l.fh[h->l.nfh == 1 ? 0 : idx];
            dc4 = get_ds(c4, &h->dev->dev.ds[h->dev->dev.stripe_index[idx]]);
        }
        mutex_unlock(&c4->pnfs_mutex);
        if (!dc4) {
            ok = false;
            break;
        }
        nfs4_compound_init(&dc->c, nullptr, 0);
        nfs4_add_op(&dc->c, OP_PUTFH)->fh = &dc->fh;
        nfs4_op* op = nfs4_add_op(&dc->c, OP_COMMIT);
        dc->a = {&dc->fh, 0, 0};
        dc->r = {};
        op->commit.args = &dc->a;
        op->commit.res = &dc->r;
        const int st = nfs4_call(dc4, nullptr, &dc->c, P4_COMMIT, nullptr);
        mutex_lock(&c4->pnfs_mutex);
        if (st) {
            pr_warn("NFS: pNFS data server commit failed (%d): writes go again\n", st);
            mark_ds_dead(c4, dc4);
            mark_unavailable(c4, i);
            ok = false;
        } else {
            put_ds(c4, dc4);
            // A data server that restarted since the writes lost them.
            if (memcmp(dc->r.verf.data, dc->b[idx].verf.data, sizeof(dc->r.verf.data))) ok = false;
        }
        mutex_unlock(&c4->pnfs_mutex);
    }
    kfree(dc);
    if (ok) *verf = commit_cookie(gen);
    return 0;
}

// fsync: the size written through the data servers reaches the metadata
// server now, not only at the last close.
int pnfs_layoutcommit_inode(inode* i) {
    nfs_server* s = NFS_SERVER(i);
    if (!(s->caps & CAP_PNFS)) return 0;
    return layoutcommit(NFS4_CLIENT(s), i);
}

// The last close: the size written through the data servers goes to the
// metadata server, and the layout back.
void pnfs_return_layout(inode* i) {
    nfs_server* s = NFS_SERVER(i);
    if (!(s->caps & CAP_PNFS)) return;
    nfs4_client* c4 = NFS4_CLIENT(s);
    ignore_result(layoutcommit(c4, i));
    mutex_lock(&c4->pnfs_mutex);
    pnfs_layout_hdr* h = find_hdr(c4, i);
    if (h) {
        list_del(&h->link);
        if (h->dev) put_device(h->dev);
    }
    mutex_unlock(&c4->pnfs_mutex);
    if (!h) return;
    if (h->have) {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(i);
        nfs4_op* op = nfs4_add_op(&c, OP_LAYOUTRETURN);
        op->layout.offset = 0;
        op->layout.length = ~0ULL;
        op->layout.stateid = &h->l.stateid;
        ignore_result(nfs4_call_sync(s, nullptr, &c, P4_LAYOUTRETURN, nullptr));
    }
    kfree(h);
}

// The server recalls a file's layout (FH and the layout stateid's other
// part), or all of them (FH null): the layouts are no longer used, later
// I/O goes through the metadata server. Whether any matched.
bool pnfs_recall_layouts(nfs4_client* c4, const nfs_fh* fh, const u8* other) {
    bool any = false;
    mutex_lock(&c4->pnfs_mutex);
    pnfs_layout_hdr* h;
    list_for_each_entry(h, &c4->layouts, link) {
        if (!h->have) continue;
        if (fh && (!fh_equal(NFS_FH(h->ino), fh) || memcmp(h->l.stateid.other, other, NFS4_OTHER_SIZE))) continue;
        h->failed = true;
        any = true;
    }
    mutex_unlock(&c4->pnfs_mutex);
    return any;
}

// The server changed or deleted a device: it leaves the cache, and layouts
// on it are fetched again (with the device) before their next transfer.
void pnfs_forget_device(nfs4_client* c4, const u8* id) {
    mutex_lock(&c4->pnfs_mutex);
    pnfs_device_entry* e;
    list_for_each_entry(e, &c4->devices, link) {
        if (memcmp(e->id, id, NFS4_DEVICEID_SIZE)) continue;
        list_del(&e->link);
        e->invalid = true;
        if (e->users == 0) kfree(e);
        break;
    }
    mutex_unlock(&c4->pnfs_mutex);
}

// The client goes: its data servers' clients, devices and layouts too.
void pnfs_free_client(nfs4_client* c4) {
    while (!list_empty(&c4->layouts)) {
        pnfs_layout_hdr* h = list_first_entry(&c4->layouts, pnfs_layout_hdr, link);
        list_del(&h->link);
        // Devices still cached go below; the others with their last layout.
        if (h->dev && h->dev->invalid) put_device(h->dev);
        kfree(h);
    }
    while (!list_empty(&c4->devices)) {
        pnfs_device_entry* e = list_first_entry(&c4->devices, pnfs_device_entry, link);
        list_del(&e->link);
        kfree(e);
    }
    while (!list_empty(&c4->data_servers)) {
        pnfs_ds* ds = list_first_entry(&c4->data_servers, pnfs_ds, link);
        list_del(&ds->link);
        if (ds->clp) nfs_put_client(ds->clp);
        kfree(ds);
    }
}

}  // namespace nfs
