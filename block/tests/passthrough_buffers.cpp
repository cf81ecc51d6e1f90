// Kernel buffers of passthrough commands: an aligned buffer off the stack
// is handed to the device in place; one on the caller's stack, or one the
// queue's alignment refuses, goes through fresh pages, and a read's data
// still reaches the caller's buffer. A buffer past the queue's maximum is
// refused.
#include <ulvek/bio.h>
#include <ulvek/blkqueue.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>

#include <scsi/scsi.h>

#include "../../drivers/scsi/tests/scsi_fixture.h"

namespace {

// Maps the buffer into a fresh read request, then drops it unexecuted.
struct map_result {
    int err;
    bool in_place;  // the bio points at the buffer's own page
    bool copied;    // the request is marked as bounced
};
map_result map_and_drop(blkdev_queue* q, void* buf, unsigned len) {
    map_result r = {};
    request* rq = blk_get_request(q, 0, GFP_KERNEL);
    if (IS_ERR(rq)) return {static_cast<int>(PTR_ERR(rq)), false, false};
    blk_rq_set_block_pc(rq);
    r.err = blk_rq_map_kern(q, rq, buf, len, GFP_KERNEL);
    if (!r.err) {
        bio* b = rq->bio;
        r.in_place = b->segments[0].page == virt_to_page(buf);
        r.copied = (rq->flags & RQ_COPY_USER) != 0;
        rq->bio = rq->biotail = nullptr;
        bio_endio(b, -EIO);
    }
    blk_put_request(rq);
    return r;
}

// READ(10) or WRITE(10) of one 512-byte block through the mid-layer's
// internal command path.
int rw10(scsi_device* s, bool write, u32 lba, void* buf) {
    u8 cdb[10] = {static_cast<u8>(write ? 0x2a : 0x28), 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16),
                  static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0, 0, 1, 0};
    return scsi_execute(s, cdb, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 1, 0,
                        nullptr);
}

}  // namespace

KTEST_SUITE(passthrough_kernel_buffers_copied_or_in_place) {
    heap_fixture<one_disk_state> st;
    KT_ASSERT(t, st && st->start(2048, 64 * 512));
    scsi_device* s = st->sdev();
    blkdev_queue* q = s->request_queue;

    auto* heap = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    KT_ASSERT(t, heap);
    u8 stack[512] __attribute__((aligned(512)));
    struct map_case {
        u8* buf;
        unsigned len;
        int err;
        bool in_place;
    };
    const u32 max_bytes = queue_max_hw_sectors(q) << 9;
    const map_case cases[] = {
        {heap, 512, 0, true},
        {heap + 1, 512, 0, false},  // off the queue's DMA alignment
        {stack, 512, 0, false},     // on the caller's stack, though aligned
        {heap, 0, -EINVAL, false},
        {nullptr, 512, -EINVAL, false},
    };
    for (const map_case& c : cases) {
        map_result r = map_and_drop(q, c.buf, c.len);
        KT_EXPECT_EQ(t, r.err, c.err);
        if (c.err) continue;
        KT_EXPECT_EQ(t, r.in_place, c.in_place);
        KT_EXPECT_EQ(t, r.copied, !c.in_place);
    }
    KT_EXPECT_EQ(t, map_and_drop(q, heap, max_bytes + 1).err, -EINVAL);

    // Through the copies: a write from the stack reaches the medium, and a
    // read into the stack and into a misaligned buffer brings it back.
    for (int i = 0; i < 512; i++) stack[i] = static_cast<u8>(i * 7 + 3);
    KT_EXPECT_EQ(t, rw10(s, true, 5, stack), 0);
    KT_EXPECT(t, !memcmp(st->lun.data + 5 * 512, stack, 512));
    memset(stack, 0, sizeof(stack));
    KT_EXPECT_EQ(t, rw10(s, false, 5, stack), 0);
    KT_EXPECT(t, !memcmp(st->lun.data + 5 * 512, stack, 512));
    memset(heap, 0, PAGE_SIZE);
    KT_EXPECT_EQ(t, rw10(s, false, 5, heap + 1), 0);
    KT_EXPECT(t, !memcmp(st->lun.data + 5 * 512, heap + 1, 512));
    kfree(heap);
}
