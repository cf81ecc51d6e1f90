// Layout headers and segments without a server: the driver table's
// refusals, segment order, which segments a request or a recall takes,
// segments still held when invalidated (freed only by their last
// holder), the layout stateid only moving forward, the I/O threshold
// hint, coalescing stopping at a segment's end, the reference a write
// owed a LAYOUTCOMMIT keeps on its segment, and the inode's mark of that
// debt with the one-at-a-time rule of sending it; the commit buckets'
// lists and the segment references they hold.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/pagelist.h"
#include "fs/nfs/pnfs.h"
#include <ulvek/sunrpc/auth.h>

using namespace nfs;

namespace {

int freed_segs;

void count_free(pnfs_layout_segment* seg) {
    freed_segs++;
    kfree(seg);
}

pnfs_layout_segment* no_alloc(pnfs_layout*, const pnfs_layoutget_res*, gfp_t) { return nullptr; }

// The test driver's data servers decline: the call's first segment asks for
// a fresh layout, or every segment does, or nothing is started.
enum class decline { first_retries, all_retry, none_started };
decline declining;
pnfs_layout_segment* first_seg;
int driver_calls;

pnfs_try_status picky_read(nfs_pgio_header* h) {
    driver_calls++;
    if (declining == decline::none_started) return PNFS_IO_NOT_STARTED;
    if (declining == decline::all_retry || h->args.lseg == first_seg) return PNFS_IO_RETRY_LAYOUT;
    h->res.count = h->args.count;
    return PNFS_IO_STARTED;
}

constinit pnfs_layout_driver test_driver = {
    .link = LIST_HEAD_INIT(test_driver.link),
    .id = 0x80000077,
    .name = "test",
    .alloc_lseg = no_alloc,
    .free_lseg = count_free,
    .read_pagelist = picky_read,
};

constinit const super_operations no_sops = {};

// A header on a server of a client, as far as the segment rules reach.
struct fixture {
    nfs4_client c4;
    nfs_client clp;
    nfs_server server;
    nfs4_server_info info;
    super_block sb;
    nfs_inode ni;
    pnfs_layout lo;
};

fixture* setup() {
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    if (!f) return nullptr;
    mutex_init(&f->c4.layout_mutex);
    init_waitqueue_head(&f->c4.layout_wait);
    INIT_LIST_HEAD(&f->c4.layouts);
    f->clp.v4 = &f->c4;
    f->server.owner_client = &f->clp;
    f->server.v4 = &f->info;
    f->info.layout_driver = &test_driver;
    pnfs_layout* lo = &f->lo;
    atomic_set(&lo->refcount, 1);  // the test's own
    INIT_LIST_HEAD(&lo->server_link);
    INIT_LIST_HEAD(&lo->bulk_link);
    INIT_LIST_HEAD(&lo->segments);
    lo->server = &f->server;
    lo->ino = &f->ni.base_inode;
    f->ni.layout = lo;
    // Unhashed: marked dirty, it joins no write-back list.
    f->sb.s_op = &no_sops;
    f->sb.s_fs_info = &f->server;
    f->ni.base_inode.i_sb = &f->sb;
    spin_lock_init(&f->ni.base_inode.i_lock);
    return f;
}

// A valid segment as a reply files it: one reference for the list, one
// for the caller.
pnfs_layout_segment* add(pnfs_layout* lo, u32 iomode, u64 off, u64 len) {
    auto* seg = static_cast<pnfs_layout_segment*>(kzalloc(sizeof(pnfs_layout_segment), GFP_KERNEL));
    INIT_LIST_HEAD(&seg->link);
    seg->range = {iomode, off, len};
    atomic_set(&seg->refcount, 2);
    seg->flags = 1ul << PNFS_SEG_VALID;
    seg->layout = lo;
    pnfs_insert_lseg(lo, seg);
    return seg;
}

// Invalidates every segment: how many were freed, or -1 when some are
// still held.
int drop_all(pnfs_layout* lo) {
    LIST_HEAD(free_list);
    freed_segs = 0;
    if (pnfs_mark_matching_lsegs_invalid(lo, &free_list, nullptr)) return -1;
    pnfs_free_lseg_list(&free_list);
    return freed_segs;
}

int listed(const pnfs_layout* lo) {
    int n = 0;
    const pnfs_layout_segment* s;
    list_for_each_entry(s, &lo->segments, link) n++;
    return n;
}

}  // namespace

KTEST_SUITE(pnfs_driver_table) {
    const pnfs_layout_driver* fl = find_pnfs_driver(LAYOUT4_NFSV4_1_FILES);
    KT_EXPECT(t, fl && !strcmp(fl->name, "LAYOUT_NFSV4_1_FILES"));
    KT_EXPECT(t, !find_pnfs_driver(test_driver.id));
    static constinit pnfs_layout_driver id0 = {.link = LIST_HEAD_INIT(id0.link), .id = 0, .name = "zero",
                                               .alloc_lseg = no_alloc, .free_lseg = count_free};
    static constinit pnfs_layout_driver dup = {.link = LIST_HEAD_INIT(dup.link), .id = LAYOUT4_NFSV4_1_FILES,
                                               .name = "dup", .alloc_lseg = no_alloc, .free_lseg = count_free};
    static constinit pnfs_layout_driver partial = {.link = LIST_HEAD_INIT(partial.link), .id = 0x80000078,
                                                   .name = "partial", .alloc_lseg = no_alloc};
    KT_EXPECT_EQ(t, pnfs_register_layoutdriver(&id0), -EINVAL);
    KT_EXPECT_EQ(t, pnfs_register_layoutdriver(&dup), -EINVAL);
    KT_EXPECT_EQ(t, pnfs_register_layoutdriver(&partial), -EINVAL);
    KT_EXPECT(t, find_pnfs_driver(LAYOUT4_NFSV4_1_FILES) == fl);
    KT_EXPECT_EQ(t, pnfs_register_layoutdriver(&test_driver), 0);
    KT_EXPECT(t, find_pnfs_driver(test_driver.id) == &test_driver);
    pnfs_unregister_layoutdriver(&test_driver);
    KT_EXPECT(t, !find_pnfs_driver(test_driver.id));
}

namespace {

int setup_result;
int failing_setup(nfs_server*, const nfs_fh*) { return setup_result; }
void keep_hdr(pnfs_layout*) {}

}  // namespace

// A server's driver pins its module (one on its way out is not taken, and
// a refused setup lets go again); the client's last server to drop its
// driver takes the device cache with it.
KTEST_SUITE(pnfs_driver_owner) {
    auto* mod = static_cast<module*>(kzalloc(sizeof(module), GFP_KERNEL));
    fixture* f = setup();
    KT_ASSERT(t, mod && f);
    atomic_set(&mod->ref_count, 1);
    mod->load_state = MODULE_STATE_LIVE;
    static constinit pnfs_layout_driver owned = {.link = LIST_HEAD_INIT(owned.link), .id = 0x80000079,
                                                 .name = "owned", .server_setup = failing_setup,
                                                 .alloc_lseg = no_alloc, .free_lseg = count_free};
    owned.owner = mod;
    KT_ASSERT(t, pnfs_register_layoutdriver(&owned) == 0);
    mutex_init(&f->c4.pnfs_mutex);
    INIT_LIST_HEAD(&f->c4.devices);
    f->c4.exchange_flags = EXCHGID4_FLAG_USE_PNFS_MDS;
    f->info.layout_driver = nullptr;
    setup_result = -EIO;
    set_pnfs_layoutdriver(&f->server, nullptr, owned.id);
    KT_EXPECT(t, !pnfs_server_driver(&f->server));
    KT_EXPECT_EQ(t, atomic_read(&mod->ref_count), 1);
    setup_result = 0;
    set_pnfs_layoutdriver(&f->server, nullptr, owned.id);
    KT_EXPECT(t, pnfs_server_driver(&f->server) == &owned);
    KT_EXPECT_EQ(t, atomic_read(&mod->ref_count), 2);
    KT_EXPECT_EQ(t, f->c4.mds_server_count, 1);
    // A cached device (its entry starts with its link), unused.
    auto* dev = static_cast<list_link*>(kzalloc(512, GFP_KERNEL));
    KT_ASSERT(t, dev);
    list_add(dev, &f->c4.devices);
    unset_pnfs_layoutdriver(&f->server);
    KT_EXPECT(t, !pnfs_server_driver(&f->server));
    KT_EXPECT_EQ(t, atomic_read(&mod->ref_count), 1);
    KT_EXPECT(t, list_empty(&f->c4.devices));
    mod->load_state = MODULE_STATE_GOING;
    KT_EXPECT(t, !find_pnfs_driver(owned.id));
    pnfs_unregister_layoutdriver(&owned);
    kfree(mod);
    kfree(f);
}

// A driver failing a segment's mode: that mode's segments go and its
// LAYOUTGETs wait out the window; the other mode is left alone. The
// header's last reference lets go of the open's credential.
KTEST_SUITE(pnfs_set_lo_fail) {
    fixture* f = setup();
    KT_ASSERT(t, f);
    pnfs_layout* lo = &f->lo;
    pnfs_layout_segment* rd = add(lo, IOMODE_READ, 0, NFS4_MAX_UINT64);
    pnfs_layout_segment* rw = add(lo, IOMODE_RW, 0, NFS4_MAX_UINT64);
    pnfs_set_lo_fail(rw);
    KT_EXPECT(t, test_bit(PNFS_LO_RW_FAILED, &lo->flags) && !test_bit(PNFS_LO_READ_FAILED, &lo->flags));
    KT_EXPECT(t, !test_bit(PNFS_SEG_VALID, &rw->flags) && test_bit(PNFS_SEG_VALID, &rd->flags));
    KT_EXPECT_EQ(t, atomic_read(&lo->refcount), 4);  // ours, two segments, the failure bit
    freed_segs = 0;
    pnfs_put_lseg(rw);
    KT_EXPECT_EQ(t, freed_segs, 1);
    pnfs_put_lseg(rd);
    KT_EXPECT_EQ(t, drop_all(lo), 1);
    clear_bit(PNFS_LO_RW_FAILED, &lo->flags);
    atomic_dec(&lo->refcount);
    // The header's last reference.
    static constinit pnfs_layout_driver keeping = {.link = LIST_HEAD_INIT(keeping.link), .id = 0x8000007a,
                                                   .name = "keeping", .free_layout_hdr = keep_hdr,
                                                   .alloc_lseg = no_alloc, .free_lseg = count_free};
    f->info.layout_driver = &keeping;
    rpc_cred cred = {};
    atomic_set(&cred.refcount, 2);
    lo->commit_cred = &cred;
    pnfs_put_layout_hdr(lo);
    KT_EXPECT_EQ(t, atomic_read(&cred.refcount), 1);
    KT_EXPECT(t, !f->ni.layout);
    kfree(f);
}

KTEST_SUITE(pnfs_segment_order) {
    constexpr u64 ALL = NFS4_MAX_UINT64;
    // Inserted in this order, listed in the order of the indices.
    static constexpr struct {
        layout_range in[3];
        int order[3];
    } cases[] = {
        {{{IOMODE_RW, 0, 4096}, {IOMODE_READ, 0, 4096}, {IOMODE_READ, 8192, 4096}}, {0, 1, 2}},
        {{{IOMODE_READ, 0, 4096}, {IOMODE_RW, 0, 4096}, {IOMODE_READ, 8192, 4096}}, {1, 0, 2}},
        {{{IOMODE_READ, 0, 4096}, {IOMODE_READ, 0, ALL}, {IOMODE_READ, 4096, 4096}}, {1, 0, 2}},
        {{{IOMODE_READ, 8192, 4096}, {IOMODE_READ, 4096, ALL}, {IOMODE_READ, 0, 4096}}, {2, 1, 0}},
    };
    for (const auto& c : cases) {
        fixture* f = setup();
        KT_ASSERT(t, f);
        pnfs_layout_segment* segs[3];
        for (int k = 0; k < 3; k++) segs[k] = add(&f->lo, c.in[k].iomode, c.in[k].offset, c.in[k].length);
        int at = 0;
        pnfs_layout_segment* s;
        list_for_each_entry(s, &f->lo.segments, link) KT_EXPECT(t, s == segs[c.order[at++]]);
        KT_EXPECT_EQ(t, atomic_read(&f->lo.refcount), 4);
        LIST_HEAD(free_list);
        freed_segs = 0;
        KT_EXPECT_EQ(t, pnfs_mark_matching_lsegs_invalid(&f->lo, &free_list, nullptr), 3);
        for (auto* seg : segs) pnfs_put_lseg(seg);
        KT_EXPECT_EQ(t, freed_segs, 3);
        KT_EXPECT_EQ(t, atomic_read(&f->lo.refcount), 1);
        kfree(f);
    }
}

KTEST_SUITE(pnfs_segment_ranges) {
    fixture* f = setup();
    KT_ASSERT(t, f);
    pnfs_layout* lo = &f->lo;
    pnfs_layout_segment* rd = add(lo, IOMODE_READ, 0, 65536);
    pnfs_layout_segment* rw = add(lo, IOMODE_RW, 65536, NFS4_MAX_UINT64);
    // Which segment serves a request: the mode and its first byte.
    const layout_range r_in = {IOMODE_READ, 4096, 100}, w_in = {IOMODE_RW, 4096, 100},
                       r_far = {IOMODE_READ, 1ULL << 40, 1}, r_edge = {IOMODE_READ, 65535, 2};
    KT_EXPECT(t, pnfs_lseg_serves(rd, &r_in));
    KT_EXPECT(t, !pnfs_lseg_serves(rd, &w_in));
    KT_EXPECT(t, pnfs_lseg_serves(rw, &r_far));
    KT_EXPECT(t, pnfs_lseg_serves(rd, &r_edge));
    KT_EXPECT(t, !pnfs_lseg_serves(rw, &r_in));
    // A READ recall leaves the RW segment; both are still held by their
    // callers, so neither is freed yet.
    LIST_HEAD(free_list);
    freed_segs = 0;
    const layout_range read_all = {IOMODE_READ, 0, NFS4_MAX_UINT64};
    KT_EXPECT_EQ(t, pnfs_mark_matching_lsegs_invalid(lo, &free_list, &read_all), 1);
    KT_EXPECT(t, list_empty(&free_list));
    KT_EXPECT(t, !pnfs_lseg_serves(rd, &r_in));
    KT_EXPECT(t, test_bit(PNFS_SEG_VALID, &rw->flags));
    pnfs_put_lseg(rd);  // the holder lets go: it leaves the header
    KT_EXPECT_EQ(t, freed_segs, 1);
    KT_EXPECT_EQ(t, listed(lo), 1);
    // A range ANY recall that misses the RW segment's bytes keeps it; one
    // that reaches them takes it, at once when nobody holds it.
    pnfs_put_lseg(rw);
    const layout_range any_low = {IOMODE_ANY, 0, 65536}, any_high = {IOMODE_ANY, 1ULL << 20, 4096};
    KT_EXPECT_EQ(t, pnfs_mark_matching_lsegs_invalid(lo, &free_list, &any_low), 0);
    KT_EXPECT_EQ(t, listed(lo), 1);
    KT_EXPECT_EQ(t, pnfs_mark_matching_lsegs_invalid(lo, &free_list, &any_high), 0);
    KT_EXPECT_EQ(t, listed(lo), 0);
    pnfs_free_lseg_list(&free_list);
    KT_EXPECT_EQ(t, freed_segs, 2);
    kfree(f);
}

KTEST_SUITE(pnfs_layout_stateid) {
    fixture* f = setup();
    KT_ASSERT(t, f);
    pnfs_layout* lo = &f->lo;
    nfs4_stateid sid = {5, {'L', 'A', 'Y'}};
    // Empty: taken whatever its sequence id, and the barrier with it.
    lo->barrier = 9;
    pnfs_set_layout_stateid(lo, &sid, false);
    KT_EXPECT_EQ(t, lo->stateid.seqid, 5u);
    KT_EXPECT_EQ(t, lo->barrier, 5u);
    pnfs_layout_segment* seg = add(lo, IOMODE_READ, 0, NFS4_MAX_UINT64);
    // With segments: an older or equal one is ignored.
    sid.seqid = 4;
    pnfs_set_layout_stateid(lo, &sid, true);
    KT_EXPECT_EQ(t, lo->stateid.seqid, 5u);
    // A newer one from a reply: the barrier allows for the LAYOUTGETs out.
    atomic_set(&lo->outstanding_gets, 2);
    sid.seqid = 8;
    pnfs_set_layout_stateid(lo, &sid, false);
    KT_EXPECT_EQ(t, lo->stateid.seqid, 8u);
    KT_EXPECT_EQ(t, lo->barrier, 6u);
    // From a recall or a return: the barrier is the new sequence id.
    sid.seqid = 10;
    pnfs_set_layout_stateid(lo, &sid, true);
    KT_EXPECT_EQ(t, lo->barrier, 10u);
    // Across the wrap of the sequence id.
    sid.seqid = 0xfffffff0u;
    pnfs_set_layout_stateid(lo, &sid, true);
    KT_EXPECT_EQ(t, lo->stateid.seqid, 10u);
    lo->stateid.seqid = 0xfffffffeu;
    lo->barrier = 0xfffffffeu;
    sid.seqid = 1;
    pnfs_set_layout_stateid(lo, &sid, true);
    KT_EXPECT_EQ(t, lo->stateid.seqid, 1u);
    KT_EXPECT_EQ(t, lo->barrier, 1u);
    LIST_HEAD(free_list);
    ignore_result(pnfs_mark_matching_lsegs_invalid(lo, &free_list, nullptr));
    pnfs_put_lseg(seg);
    kfree(f);
}

KTEST_SUITE(pnfs_mds_threshold) {
    constexpr u64 KiB = 1024, MiB = 1024 * KiB;
    static constexpr struct {
        u32 bm;
        u64 rd_sz, wr_sz, rd_io_sz, wr_io_sz;
        u64 size, read_io, write_io;
        u32 iomode;
        bool within;
    } cases[] = {
        // The read-size hint alone decides for reads.
        {THRESHOLD_RD, MiB, 0, 0, 0, 100 * KiB, 0, 0, IOMODE_READ, true},
        {THRESHOLD_RD, MiB, 0, 0, 0, 2 * MiB, 0, 0, IOMODE_READ, false},
        {THRESHOLD_RD, MiB, 0, 0, 0, MiB, 0, 0, IOMODE_READ, false},  // below, not at
        // Both read hints: both must hold.
        {THRESHOLD_RD | THRESHOLD_RD_IO, MiB, 0, 64 * KiB, 0, 100 * KiB, 128 * KiB, 0, IOMODE_READ, false},
        {THRESHOLD_RD | THRESHOLD_RD_IO, MiB, 0, 64 * KiB, 0, 100 * KiB, 4 * KiB, 0, IOMODE_READ, true},
        {THRESHOLD_RD_IO, 0, 0, 64 * KiB, 0, 2 * MiB, 4 * KiB, 0, IOMODE_READ, true},
        // Read hints say nothing of writes, and write hints nothing of reads.
        {THRESHOLD_RD | THRESHOLD_RD_IO, MiB, 0, MiB, 0, 4 * KiB, 0, 0, IOMODE_RW, false},
        {THRESHOLD_WR, 0, MiB, 0, 0, 4 * KiB, 0, 0, IOMODE_READ, false},
        {THRESHOLD_WR, 0, MiB, 0, 0, 4 * KiB, 0, 0, IOMODE_RW, true},
        {THRESHOLD_WR | THRESHOLD_WR_IO, 0, MiB, 8 * KiB, 0, 4 * KiB, 0, 16 * KiB, IOMODE_RW, false},
        {THRESHOLD_WR_IO, 0, 0, 0, 8 * KiB, 4 * MiB, MiB, 4 * KiB, IOMODE_RW, true},
        // No hint, or another mode: never.
        {0, MiB, MiB, MiB, MiB, 0, 0, 0, IOMODE_READ, false},
        {THRESHOLD_RD | THRESHOLD_WR, MiB, MiB, 0, 0, 0, 0, 0, IOMODE_ANY, false},
        // Unsigned 64-bit sizes.
        {THRESHOLD_RD, ~0ULL, 0, 0, 0, 1ULL << 40, 0, 0, IOMODE_READ, true},
    };
    for (const auto& c : cases) {
        const mds_threshold th = {c.bm, LAYOUT4_NFSV4_1_FILES, c.rd_sz, c.wr_sz, c.rd_io_sz, c.wr_io_sz};
        KT_EXPECT_EQ(t, pnfs_within_mdsthreshold(&th, c.size, c.read_io, c.write_io, c.iomode), c.within);
    }
    KT_EXPECT(t, !pnfs_within_mdsthreshold(nullptr, 0, 0, 0, IOMODE_READ));
}

namespace {

nfs_page* page_req(u64 off, u32 len) {
    auto* r = static_cast<nfs_page*>(kzalloc(sizeof(nfs_page), GFP_KERNEL));
    INIT_LIST_HEAD(&r->queue_link);
    r->file_index = static_cast<u32>(off >> PAGE_SHIFT);
    r->file_offset = static_cast<u32>(off & ~PAGE_MASK);
    r->length = len;
    return r;
}

}  // namespace

// A segment ending mid-page: a request inside it is cut at its end, and
// one at or past the end does not join what is queued (its own call then
// starts on another segment).
KTEST_SUITE(pnfs_pg_test_segment_end) {
    fixture* f = setup();
    KT_ASSERT(t, f);
    pnfs_layout_segment* seg = add(&f->lo, IOMODE_READ, 0, 40960 + 512);
    nfs_pageio d = {};
    d.ops = &pnfs_generic_pg_read_ops;
    INIT_LIST_HEAD(&d.mirror.requests);
    d.mirror.max_bytes = 1 << 20;
    d.pg_lseg = seg;
    nfs_page* queued = page_req(0, 4096);
    list_add_tail(&queued->queue_link, &d.mirror.requests);
    d.mirror.queued_bytes = 4096;
    static constexpr struct {
        u64 off;
        u32 len, want;
    } cases[] = {
        {4096, 4096, 4096},    // inside
        {40960, 4096, 512},    // cut at the end
        {40960 + 512, 3584, 0},  // at the end
        {65536, 4096, 0},      // past it
    };
    for (const auto& c : cases) {
        nfs_page* r = page_req(c.off, c.len);
        KT_EXPECT_EQ(t, pnfs_generic_pg_test(&d, queued, r), c.want);
        kfree(r);
    }
    KT_EXPECT(t, d.pg_lseg == seg);  // not changed with requests queued
    pnfs_generic_pg_cleanup(&d);
    KT_EXPECT(t, !d.pg_lseg);
    kfree(queued);
    KT_EXPECT_EQ(t, drop_all(&f->lo), 1);
    kfree(f);
}

// Writes owed a LAYOUTCOMMIT hold their segment once, however many, and
// the furthest end is kept; returning the layout lets that hold go.
KTEST_SUITE(pnfs_layoutcommit_hold) {
    fixture* f = setup();
    KT_ASSERT(t, f);
    pnfs_layout_segment* seg = add(&f->lo, IOMODE_RW, 0, NFS4_MAX_UINT64);
    pnfs_set_layoutcommit(seg, 4096);
    pnfs_set_layoutcommit(seg, 1000);
    KT_EXPECT_EQ(t, f->lo.last_write_end, 4096ull);
    KT_EXPECT_EQ(t, atomic_read(&seg->refcount), 3);
    KT_EXPECT(t, test_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags));
    // Invalidated while owed: still held, so a recall hears "later".
    LIST_HEAD(free_list);
    pnfs_put_lseg(seg);
    KT_EXPECT_EQ(t, pnfs_mark_matching_lsegs_invalid(&f->lo, &free_list, nullptr), 1);
    KT_EXPECT_EQ(t, listed(&f->lo), 1);
    // The LAYOUTCOMMIT is over: the segment goes with its hold.
    freed_segs = 0;
    clear_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags);
    pnfs_put_lseg(seg);
    KT_EXPECT_EQ(t, freed_segs, 1);
    KT_EXPECT_EQ(t, listed(&f->lo), 0);
    kfree(f);
}

// A data server's COMMIT owes a LAYOUTCOMMIT up to the end of its
// furthest request; one to the metadata server owes none.
KTEST_SUITE(pnfs_commit_set_layoutcommit) {
    fixture* f = setup();
    auto* data = static_cast<nfs_commit_data*>(kzalloc(sizeof(nfs_commit_data), GFP_KERNEL));
    KT_ASSERT(t, f && data);
    pnfs_layout_segment* seg = add(&f->lo, IOMODE_RW, 0, NFS4_MAX_UINT64);
    INIT_LIST_HEAD(&data->requests);
    nfs_page* far = page_req(8192, 100);
    nfs_page* near = page_req(0, 4096);
    list_add_tail(&far->queue_link, &data->requests);
    list_add_tail(&near->queue_link, &data->requests);
    pnfs_commit_set_layoutcommit(data);  // no segment: the metadata server's
    KT_EXPECT(t, !test_bit(NI_LAYOUTCOMMIT_NEEDED, &f->ni.state_bits));
    data->lseg = seg;
    pnfs_commit_set_layoutcommit(data);
    KT_EXPECT(t, test_bit(NI_LAYOUTCOMMIT_NEEDED, &f->ni.state_bits));
    KT_EXPECT_EQ(t, f->lo.last_write_end, 8292ull);
    KT_EXPECT(t, test_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags));
    clear_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags);
    pnfs_put_lseg(seg);
    pnfs_put_lseg(seg);
    KT_EXPECT_EQ(t, drop_all(&f->lo), 1);
    kfree(far);
    kfree(near);
    kfree(data);
    kfree(f);
}

// What is owed is marked on the inode and leaves it dirty for write-back;
// a caller that does not wait, finding a LAYOUTCOMMIT running, gets
// -EAGAIN with the debt kept and the inode dirty again; one that finds
// the debt gone with its layout sends nothing.
KTEST_SUITE(pnfs_layoutcommit_owed) {
    fixture* f = setup();
    KT_ASSERT(t, f);
    inode* i = &f->ni.base_inode;
    unsigned long* bits = &f->ni.state_bits;
    KT_EXPECT_EQ(t, pnfs_layoutcommit_inode(i, true), 0);  // nothing owed, nothing sent
    pnfs_layout_segment* seg = add(&f->lo, IOMODE_RW, 0, NFS4_MAX_UINT64);
    pnfs_set_layoutcommit(seg, 8192);
    KT_EXPECT(t, test_bit(NI_LAYOUTCOMMIT_NEEDED, bits));
    KT_EXPECT(t, i->i_state & I_DIRTY_SYNC);
    // One is running: the write-back that does not wait comes back later.
    i->i_state = 0;
    set_bit(NI_LAYOUTCOMMIT_RUNNING, bits);
    KT_EXPECT_EQ(t, pnfs_layoutcommit_inode(i, false), -EAGAIN);
    KT_EXPECT(t, test_bit(NI_LAYOUTCOMMIT_NEEDED, bits));
    KT_EXPECT_EQ(t, f->lo.last_write_end, 8192ull);
    KT_EXPECT(t, test_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags));
    KT_EXPECT(t, i->i_state & I_DIRTY_SYNC);
    clear_bit(NI_LAYOUTCOMMIT_RUNNING, bits);
    // The layout went with the debt: the flag alone sends nothing.
    pnfs_put_lseg(seg);
    KT_EXPECT_EQ(t, drop_all(&f->lo), -1);  // held for the LAYOUTCOMMIT
    f->lo.last_write_end = 0;
    KT_EXPECT_EQ(t, pnfs_layoutcommit_inode(i, false), 0);
    KT_EXPECT(t, !test_bit(NI_LAYOUTCOMMIT_NEEDED, bits));
    KT_EXPECT(t, !test_bit(NI_LAYOUTCOMMIT_RUNNING, bits));
    clear_bit(PNFS_SEG_COMMIT_PENDING, &seg->flags);
    freed_segs = 0;
    pnfs_put_lseg(seg);
    KT_EXPECT_EQ(t, freed_segs, 1);
    kfree(f);
}

// A read the driver sends back for a fresh layout goes once more through
// the segment that now serves it; declined again, or not started, the
// call and every later round of it go to the metadata server.
KTEST_SUITE(pnfs_read_resend) {
    static constexpr struct {
        decline how;
        int want, calls, calls_after;
        bool on_fresh;
    } cases[] = {
        {decline::first_retries, 4096, 2, 3, true},
        {decline::all_retry, -EAGAIN, 2, 2, true},
        {decline::none_started, -EAGAIN, 1, 1, false},
    };
    for (const auto& c : cases) {
        fixture* f = setup();
        KT_ASSERT(t, f);
        auto* sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
        f->server.io_stats = static_cast<nfs_iostats*>(kzalloc(sizeof(nfs_iostats), GFP_KERNEL));
        KT_ASSERT(t, sb && f->server.io_stats);
        sb->s_fs_info = &f->server;
        f->ni.base_inode.i_sb = sb;
        // The call's segment, and a longer one listed before it that the
        // lookup for a fresh layout finds.
        first_seg = add(&f->lo, IOMODE_READ, 0, 8192);
        pnfs_layout_segment* fresh = add(&f->lo, IOMODE_READ, 0, NFS4_MAX_UINT64);
        pnfs_put_lseg(fresh);
        declining = c.how;
        driver_calls = 0;
        auto* h = static_cast<nfs_pgio_header*>(kzalloc(sizeof(nfs_pgio_header), GFP_KERNEL));
        KT_ASSERT(t, h);
        h->ino = &f->ni.base_inode;
        h->rw_ops = &nfs_rw_read_ops;
        rw_call_args& a = h->args;
        a.count = 4096;
        a.lseg = first_seg;  // the call's reference
        const pnfs_try_status st = pnfs_pgio_try(h, 0);
        KT_EXPECT_EQ(t, st == PNFS_IO_STARTED ? static_cast<int>(h->res.count) : -EAGAIN, c.want);
        KT_EXPECT_EQ(t, driver_calls, c.calls);
        KT_EXPECT_EQ(t, a.lseg == fresh, c.on_fresh);
        KT_EXPECT_EQ(t, a.pnfs_redo, c.want < 0);
        // A later round of the same call: the server's, once declined.
        ignore_result(pnfs_pgio_try(h, 0));
        KT_EXPECT_EQ(t, driver_calls, c.calls_after);
        pnfs_put_lseg(a.lseg);
        kfree(h);
        KT_EXPECT_EQ(t, drop_all(&f->lo), 2);
        kfree(f->server.io_stats);
        kfree(sb);
        kfree(f);
    }
}

// Commit buckets: a bucket holds one reference on its segment while its
// written list has requests; a scan hands it to the committing list (the
// written list keeping one of its own while requests are left there);
// the last request cleared or recovered off a written list gives it
// back. Requests moved lose their data-server mark.
KTEST_SUITE(pnfs_commit_buckets) {
    fixture* f = setup();
    auto* b = static_cast<nfs_commit_buckets*>(kzalloc(sizeof(nfs_commit_buckets), GFP_KERNEL));
    auto* reqs = static_cast<nfs_page*>(kzalloc(5 * sizeof(nfs_page), GFP_KERNEL));
    KT_ASSERT(t, f && b && reqs);
    pnfs_layout_segment* seg = add(&f->lo, IOMODE_RW, 0, NFS4_MAX_UINT64);
    nfs_init_commit_buckets(b);
    nfs_commit_queue q = {};
    INIT_LIST_HEAD(&q.waiting);
    spinlock_t* lock = &f->ni.base_inode.i_lock;
    // A direct request's scope: its own buckets, no page accounting.
    nfs_commit_scope scope = {lock, &q, b, nullptr, &f->ni.base_inode, b};
    nfs_page *r0 = &reqs[0], *r1 = &reqs[1], *r2 = &reqs[2], *r3 = &reqs[3];
    for (int k = 0; k < 5; k++) {
        INIT_LIST_HEAD(&reqs[k].queue_link);
        atomic_set(&reqs[k].refcount, 1);
    }
    auto refs = [&] { return atomic_read(&seg->refcount); };
    nfs_lseg_puts puts = {};
    auto clear = [&](nfs_page* r) {
        spin_lock(lock);
        nfs_clear_request_commit(r, &scope, &puts);
        spin_unlock(lock);
        const u32 n = puts.n;
        nfs_lseg_put_all(&puts);
        return n;
    };
    pnfs_layout_mark_request_commit(r0, seg, &scope, 0);
    pnfs_layout_mark_request_commit(r1, seg, &scope, 0);
    pnfs_layout_mark_request_commit(r2, seg, &scope, 3);
    KT_EXPECT_EQ(t, refs(), 4);  // the list's, ours, one per bucket in use
    KT_EXPECT_EQ(t, b->nwritten, 3);
    KT_EXPECT_EQ(t, q.waiting_count, 3ul);
    KT_EXPECT(t, test_bit(REQ_LAYOUT_COMMIT, &r0->req_flags) && test_bit(REQ_ON_COMMIT_LIST, &r0->req_flags));
    // Bucket 0 keeps its segment while r1 waits in it, and gives it back
    // with r1.
    KT_EXPECT_EQ(t, clear(r0), 0u);
    KT_EXPECT_EQ(t, clear(r1), 1u);
    KT_EXPECT_EQ(t, refs(), 3);
    KT_EXPECT(t, !b->bucket[0].wlseg && list_empty(&b->bucket[0].written));
    KT_EXPECT(t, !test_bit(REQ_ON_COMMIT_LIST, &r1->req_flags) && !test_bit(REQ_LAYOUT_COMMIT, &r1->req_flags));
    KT_EXPECT_EQ(t, b->nwritten, 1);
    KT_EXPECT_EQ(t, q.waiting_count, 1ul);
    // A scan (all of them: a direct request's) hands each bucket's
    // reference to its committing list.
    pnfs_layout_mark_request_commit(r0, seg, &scope, 0);
    pnfs_layout_mark_request_commit(r1, seg, &scope, 0);
    auto scan = [&] {
        spin_lock(lock);
        const int moved = pnfs_generic_scan_commit_lists(&scope, b, 1, &puts);
        spin_unlock(lock);
        nfs_lseg_put_all(&puts);
        return moved;
    };
    KT_EXPECT_EQ(t, scan(), 3);
    KT_EXPECT_EQ(t, refs(), 4);
    KT_EXPECT(t, !b->bucket[0].wlseg && !b->bucket[3].wlseg);
    KT_EXPECT(t, b->bucket[0].clseg == seg && b->bucket[3].clseg == seg);
    KT_EXPECT(t, !test_bit(REQ_LAYOUT_COMMIT, &r0->req_flags) && !test_bit(REQ_ON_COMMIT_LIST, &r0->req_flags));
    KT_EXPECT_EQ(t, b->nwritten, 0);
    KT_EXPECT_EQ(t, b->ncommitting, 3);
    KT_EXPECT_EQ(t, q.waiting_count, 0ul);
    // Written again beside a committing list: both hold the segment; a
    // second scan leaves one reference for the one committing list.
    pnfs_layout_mark_request_commit(r3, seg, &scope, 0);
    KT_EXPECT(t, b->bucket[0].wlseg == seg && b->bucket[0].clseg == seg);
    KT_EXPECT_EQ(t, refs(), 5);
    KT_EXPECT_EQ(t, scan(), 1);
    KT_EXPECT_EQ(t, refs(), 4);
    KT_EXPECT_EQ(t, b->ncommitting, 4);
    r3 = &reqs[4];
    // Recovering takes the written requests and their segment, not the
    // committing ones.
    pnfs_layout_mark_request_commit(r3, seg, &scope, 1);
    KT_EXPECT_EQ(t, refs(), 5);
    LIST_HEAD(dst);
    spin_lock(lock);
    pnfs_generic_recover_commit_reqs(&dst, &scope, b, &puts);
    spin_unlock(lock);
    nfs_lseg_put_all(&puts);
    KT_EXPECT(t, dst.next == &r3->queue_link && dst.prev == &r3->queue_link);
    KT_EXPECT_EQ(t, refs(), 4);
    KT_EXPECT(t, !list_empty(&b->bucket[0].committing) && !list_empty(&b->bucket[3].committing));
    for (nfs_commit_bucket& bk : b->bucket) {
        if (bk.clseg) pnfs_put_lseg(bk.clseg);
    }
    KT_EXPECT_EQ(t, refs(), 2);
    pnfs_put_lseg(seg);
    KT_EXPECT_EQ(t, drop_all(&f->lo), 1);
    kfree(reqs);
    kfree(b);
    kfree(f);
}
