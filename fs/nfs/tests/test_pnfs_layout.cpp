// Layout headers and segments without a server: the driver table's
// refusals, segment order, which segments a request or a recall takes,
// segments still held when invalidated (freed only by their last
// holder), and the layout stateid only moving forward.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/pnfs.h"

using namespace nfs;

namespace {

int freed_segs;

void count_free(pnfs_layout_segment* seg) {
    freed_segs++;
    kfree(seg);
}

pnfs_layout_segment* no_alloc(pnfs_layout*, const pnfs_layoutget_res*, gfp_t) { return nullptr; }

constinit pnfs_layout_driver test_driver = {
    .link = LIST_HEAD_INIT(test_driver.link),
    .id = 0x80000077,
    .name = "test",
    .alloc_lseg = no_alloc,
    .free_lseg = count_free,
};

// A header on a server of a client, as far as the segment rules reach.
struct fixture {
    nfs4_client c4;
    nfs_client clp;
    nfs_server server;
    nfs4_server_info info;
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
