// Parallel NFS with file layouts: on a 4.1 server that hands out file
// layouts, a file's reads and writes go straight to the data servers the
// layout names, each stripe unit to the server its stripe index gives,
// under the file's open stateid. A layout or device the server describes
// badly is refused, and any failure of a data server sends the transfer
// (and every later one of that layout) back to the metadata server, so
// nothing is lost. fsync and the last close commit the size written
// through the data servers (LAYOUTCOMMIT); the last close also gives the
// layout back (LAYOUTRETURN).
#include <ulvek/err.h>
#include <ulvek/errno.h>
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

struct pnfs_ds {
    list_link link;
    pnfs_ds_addr addr;
    nfs_client* clp;
    bool dead;
};

struct pnfs_device_entry {
    list_link link;
    u8 id[NFS4_DEVICEID_SIZE];
    pnfs_file_device dev;
};

struct pnfs_layout_hdr {
    list_link link;
    inode* ino;
    bool failed;  // use the metadata server for this file
    bool have;
    pnfs_file_layout l;
    pnfs_device_entry* dev;
    u64 written_end;  // past the last byte written through the data servers
};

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
        if (!memcmp(e->id, id, NFS4_DEVICEID_SIZE)) return e;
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
    list_add(&e->link, &c4->devices);
    return e;
}

// The client of a data server, made on first use (EXCHANGE_ID and a
// session of its own); soft, so that a dead one fails the transfer.
nfs4_client* get_ds(nfs4_client* c4, const pnfs_ds_addr* a) {
    pnfs_ds* ds;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (ds->addr.addr == a->addr && ds->addr.port == a->port) return ds->dead ? nullptr : NFS4_CLIENT(ds->clp);
    }
    ds = static_cast<pnfs_ds*>(kzalloc(sizeof(*ds), GFP_KERNEL));
    if (!ds) return nullptr;
    ds->addr = *a;
    list_add(&ds->link, &c4->data_servers);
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
    if (IS_ERR(clp)) {
        ds->dead = true;
        return nullptr;
    }
    rpc_retrans_policy to = {HZ, HZ, 0, 1, 0};
    clp = ops->init_client(clp, &to);
    if (IS_ERR(clp)) {
        pr_warn("NFS: pNFS data server %u.%u.%u.%u unreachable (%ld)\n", a->addr >> 24, (a->addr >> 16) & 0xff,
                (a->addr >> 8) & 0xff, a->addr & 0xff, PTR_ERR(clp));
        ds->dead = true;
        return nullptr;
    }
    clp->rpc->soft_timeouts = 1;
    ds->clp = clp;
    return NFS4_CLIENT(clp);
}

void mark_failed(nfs4_client* c4, inode* i) {
    pnfs_layout_hdr* h = find_hdr(c4, i);
    if (h) h->failed = true;
}

void mark_ds_dead(nfs4_client* c4, nfs4_client* dc4) {
    pnfs_ds* ds;
    list_for_each_entry(ds, &c4->data_servers, link) {
        if (ds->clp && NFS4_CLIENT(ds->clp) == dc4) ds->dead = true;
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
    if (h && (h->failed || (h->have && (h->l.iomode == IOMODE_RW || !write)))) return h->failed ? nullptr : h;
    if (!h) {
        h = static_cast<pnfs_layout_hdr*>(kzalloc(sizeof(*h), GFP_KERNEL));
        if (!h) return nullptr;
        h->ino = i;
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
        if (dev) pr_warn("NFS: pNFS layout of inode %lu refused\n", i->i_ino);
        kfree(l);
        h->failed = true;
        return nullptr;
    }
    h->l = *l;
    kfree(l);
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
    while (!err && done < a->count) {
        const u64 off = a->offset + done;
        const u64 rel = off - l.pattern_offset;
        const u64 stripe = rel / unit;
        const u32 idx = static_cast<u32>((stripe + l.first_stripe_index) % d.nstripes);
        const u64 seg = min(static_cast<u64>(a->count - done), (stripe + 1) * unit - rel);
        mutex_lock(&c4->pnfs_mutex);
        nfs4_client* dc4 = get_ds(c4, &d.ds[d.stripe_index[idx]]);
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
        sub.stable = 2;  // nothing left to commit on the data server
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
            mark_failed(c4, i);
            mutex_unlock(&c4->pnfs_mutex);
            err = -EAGAIN;
            break;
        }
        done += sr.count;
        if (write && sr.committed < 2) {
            // An unstable answer to a stable write: the server gets it again.
            mutex_lock(&c4->pnfs_mutex);
            mark_failed(c4, i);
            mutex_unlock(&c4->pnfs_mutex);
            err = -EAGAIN;
            break;
        }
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
    r->committed = 2;
    return static_cast<int>(done);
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
    if (h) list_del(&h->link);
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

// The client goes: its data servers' clients, devices and layouts too.
void pnfs_free_client(nfs4_client* c4) {
    while (!list_empty(&c4->layouts)) {
        pnfs_layout_hdr* h = list_first_entry(&c4->layouts, pnfs_layout_hdr, link);
        list_del(&h->link);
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
