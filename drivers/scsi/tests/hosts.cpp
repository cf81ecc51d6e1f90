// Host records: defaults from a bare template, the refused registration of
// a host that queues nothing, the host state table, lookups by number; the
// buffer helpers host drivers call on a command's data.
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>

#include "drivers/scsi/scsi_priv.h"
#include "tests/kernel/log-count.h"

namespace {
int refuse_all(scsi_host*, scsi_command* c) {
    c->result = host_result(DID_NO_CONNECT);
    c->scsi_done(c);
    return 0;
}
int host_reset_ok(scsi_command*) { return SUCCESS; }
constinit scsi_driver_template bare = {.name = "bare", .queuecommand = refuse_all, .can_queue = 0, .this_id = -1};
constinit scsi_driver_template with_reset = {
    .name = "with_reset", .queuecommand = refuse_all, .eh_host_reset = host_reset_ok, .can_queue = 1, .this_id = -1};
}  // namespace

KTEST_SUITE(host_records) {
    scsi_host* h = scsi_host_alloc(&bare, 16);
    KT_ASSERT(t, h);
    KT_EXPECT_EQ(t, h->max_sectors, 1024u);
    KT_EXPECT_EQ(t, h->dma_boundary, 0xffffffffu);
    KT_EXPECT_EQ(t, h->max_host_blocked, 7u);
    KT_EXPECT_EQ(t, h->eh_deadline, -1);
    KT_EXPECT_EQ(t, h->shost_state, SHOST_CREATED);
    char name[24];
    snprintf(name, sizeof(name), "scsi_eh_%u", h->host_no);
    KT_EXPECT(t, h->eh_thread && !strcmp(h->eh_thread->comm, name));
    int refusals = log_count("can_queue = 0 no longer supported");
    KT_EXPECT_EQ(t, scsi_add_host(h, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, log_count("can_queue = 0 no longer supported") - refusals, 1);
    scsi_host_put(h);  // the caller frees a host that was refused

    // The state table; removal twice is harmless; a removed number is not found.
    h = scsi_host_alloc(&with_reset, 0);
    KT_ASSERT(t, h);
    KT_EXPECT_EQ(t, h->eh_deadline, -1);  // the parameter is off
    KT_EXPECT_EQ(t, scsi_add_host(h, nullptr), 0);
    u32 no = h->host_no;
    scsi_host* found = scsi_host_lookup(static_cast<u16>(no));
    KT_EXPECT(t, found == h);
    if (found) scsi_host_put(found);
    {
        spin_irqsave_guard g(h->host_lock);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_CREATED), -EINVAL);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_DEL), -EINVAL);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_RECOVERY), 0);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_RUNNING), 0);
    }
    scsi_remove_host(h);
    KT_EXPECT_EQ(t, h->shost_state, SHOST_DEL);
    scsi_remove_host(h);
    KT_EXPECT(t, scsi_host_lookup(static_cast<u16>(no)) == nullptr);
    scsi_host_put(h);

    // A registration that fails after the class device was added leaves
    // the caller's reference the only one: its put frees the host (and
    // stops its error-handler thread).
    static constinit transport_template greedy = {.host_size = 0x7fffffff};
    h = scsi_host_alloc(&with_reset, 0);
    KT_ASSERT(t, h);
    h->transportt = &greedy;
    KT_EXPECT_EQ(t, scsi_add_host(h, nullptr), -ENOMEM);
    KT_EXPECT_EQ(t, atomic_read(&h->shost_gendev.kobj.kref.refcount), 1);
    scsi_host_put(h);
}

namespace {
alignas(PAGE_SIZE) constinit u8 host_dma_buf[2 * PAGE_SIZE] = {};
}

// A driver that maps a command's data gets bus addresses and the cache
// maintenance of the transfer's direction: the box's devices do not snoop
// the caches. The CPU's window on one page of a list clips to that page, and
// an offset past the list's end is refused with a message. A unit's queue
// takes its bounce limit from the adapter.
KTEST_SUITE(host_buffer_helpers) {
    scsi_host* h = scsi_host_alloc(&with_reset, 0);
    KT_ASSERT(t, h);
    auto* s = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    auto* c = static_cast<scsi_command*>(kzalloc(sizeof(scsi_command), GFP_KERNEL));
    KT_ASSERT(t, s && c);
    s->host = h;
    c->device = s;
    KT_EXPECT_EQ(t, scsi_dma_map(c), 0);  // no data: nothing to map

    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_init_one(&sg[0], host_dma_buf + 40, 100);  // three 64-byte lines
    c->sdb.table.first = sg;
    c->sdb.table.used = 1;
    c->sc_data_direction = DMA_TO_DEVICE;
    cache_op_counts before = cache_ops;
    KT_EXPECT_EQ(t, scsi_dma_map(c), 1);
    KT_EXPECT_EQ(t, sg[0].bus_addr, static_cast<u32>(reinterpret_cast<unsigned long>(host_dma_buf + 40) - 0x80000000u));
    KT_EXPECT_EQ(t, cache_ops.dcache_lines - before.dcache_lines, 3u);
    scsi_dma_unmap(c);

    // Two entries: 100 bytes in the first page, a whole page after it.
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], virt_to_page(host_dma_buf), 100, 40);
    sg_set_page(&sg[1], virt_to_page(host_dma_buf + PAGE_SIZE), PAGE_SIZE, 0);
    size_t off = 100 + 10, len = PAGE_SIZE;
    unsigned long flags;
    local_irq_save(flags);
    void* p = scsi_kmap_atomic_sg(sg, 2, &off, &len);
    KT_EXPECT(t, p == host_dma_buf + PAGE_SIZE);
    KT_EXPECT_EQ(t, off, size_t{10});
    KT_EXPECT_EQ(t, len, size_t{PAGE_SIZE - 10});
    if (p) scsi_kunmap_atomic_sg(p);
    int said = log_count("scsi_kmap_atomic_sg: Bytes in sg: 4196, requested offset 5000, elements 2");
    off = 5000;
    len = 16;
    p = scsi_kmap_atomic_sg(sg, 2, &off, &len);
    local_irq_restore(flags);
    KT_EXPECT(t, p == nullptr);
    KT_EXPECT_EQ(t, log_count("scsi_kmap_atomic_sg: Bytes in sg: 4196, requested offset 5000, elements 2") - said, 1);

    // A unit's queue bounces what the adapter cannot reach: its parent's
    // DMA mask, or the low 16 MB of an ISA adapter.
    u64 mask = 0x0fffffffull;
    device parent = {};
    parent.dma_mask = &mask;
    h->shost_gendev.parent = &parent;
    blkdev_queue* q = scsi_alloc_queue(s);
    KT_ASSERT(t, q);
    KT_EXPECT_EQ(t, q->dev_limits.bounce_limit, 0x0ffffu);
    blk_cleanup_queue(q);
    h->unchecked_isa_dma = 1;
    q = scsi_alloc_queue(s);
    KT_ASSERT(t, q);
    KT_EXPECT_EQ(t, q->dev_limits.bounce_limit, 0x00fffu);
    blk_cleanup_queue(q);
    h->unchecked_isa_dma = 0;
    h->shost_gendev.parent = nullptr;
    kfree(c);
    kfree(s);
    scsi_host_put(h);
}
