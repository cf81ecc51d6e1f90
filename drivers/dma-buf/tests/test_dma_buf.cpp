// Shared DMA buffers: export, descriptors and seeking, counted kernel
// mappings, polling on the fences, and a poller that closes the buffer
// while its callback is still queued.
#include <asm/page.h>
#include <ulvek/dma-buf.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/mm_types.h>
#include <ulvek/platform_device.h>
#include <ulvek/poll.h>
#include <ulvek/seqno-fence.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/fcntl.h>

#include "kt_fence.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// Drives the shared-buffer interface through a fake exporter that counts its callbacks, so each
// test can tell when a buffer is mapped, unmapped or destroyed. The exporter sits on the test's
// stack and reaches the callbacks as the buffer's priv pointer. The tests cover export,
// descriptors and mappings, then polling against a pending exclusive fence, a sequence-number
// fence that keeps its buffer alive, and the debugfs listing. Each buffer must be released before
// its test returns, since release writes to the exporter.
struct exporter {
    int vmaps, vunmaps, releases;
    char backing[64];
};

exporter* exp_of(dma_buf* b) { return static_cast<exporter*>(b->priv); }
// No test here maps an attachment, so there is no table to give.
sg_table* map(dma_buf_attachment*, dma_data_direction) { return nullptr; }
void unmap(dma_buf_attachment*, sg_table*, dma_data_direction) {}
void release(dma_buf* b) { exp_of(b)->releases++; }
void* kmap(dma_buf* b, unsigned long) { return exp_of(b)->backing; }
int mmap(dma_buf*, vm_area_struct*) { return 0; }
void* vmap(dma_buf* b) {
    exp_of(b)->vmaps++;
    return exp_of(b)->backing;
}
void vunmap(dma_buf* b, void*) { exp_of(b)->vunmaps++; }

const dma_buf_ops kt_ops = {
    .map_dma_buf = map,
    .unmap_dma_buf = unmap,
    .release = release,
    .kmap_atomic = kmap,
    .kmap = kmap,
    .mmap = mmap,
    .vmap = vmap,
    .vunmap = vunmap,
};

// Calls the file's poll directly with no queueing function, so it returns the ready bits without
// waiting.
unsigned poll_mask(dma_buf* b, unsigned events) {
    poll_wait_table pt = {nullptr, events};
    return b->file->f_op->poll(b->file, &pt);
}

}  // namespace

KTEST_SUITE(dma_buf_export_and_map) {
    exporter e = {};
    // A copy with one operation missing: export must refuse it.
    dma_buf_ops no_mmap = kt_ops;
    no_mmap.mmap = nullptr;
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_export(&e, &no_mmap, 8192, O_RDWR, nullptr)), static_cast<long>(-EINVAL));

    dma_buf* b = dma_buf_export(&e, &kt_ops, 8192, O_RDWR, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    int fd = dma_buf_fd(b, O_CLOEXEC);
    KT_ASSERT(t, fd >= 0);
    // Takes a second reference, put near the end; the first now belongs to fd.
    KT_EXPECT_EQ(t, dma_buf_get(fd), b);
    // Seeking serves to learn the size: offset 0 from either end works, a relative seek or other
    // offset is refused.
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_END), 8192L);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0L);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_lseek(fd, 4, SEEK_END), static_cast<long>(-EINVAL));

    // Two kernel mappings share one exporter mapping.
    void* p = dma_buf_vmap(b);
    KT_EXPECT_EQ(t, p, static_cast<void*>(e.backing));
    KT_EXPECT_EQ(t, dma_buf_vmap(b), p);
    dma_buf_vunmap(b, p);
    // The first unmap only lowers the count; the exporter hears of the last.
    KT_EXPECT_EQ(t, e.vunmaps, 0);
    dma_buf_vunmap(b, p);
    KT_EXPECT(t, e.vmaps == 1 && e.vunmaps == 1);

    // A user mapping may not run past the end.
    vm_area_struct area = {};
    area.area_end = 2 * PAGE_SIZE;
    // Two pages from page 1 would end at page 3; with 4096-byte pages the buffer has 2. From page
    // 0 they fit exactly.
    area.file_page = 1;
    KT_EXPECT_EQ(t, b->file->f_op->mmap(b->file, &area), -EINVAL);
    KT_EXPECT_EQ(t, dma_buf_mmap(b, &area, 0), 0);
    KT_EXPECT_EQ(t, area.vm_file, b->file);
    // dma_buf_mmap left a file reference in the area, which would keep the buffer alive.
    fput(area.vm_file);

    dma_buf_put(b);  // from dma_buf_get
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT_EQ(t, e.releases, 1);
}

KTEST_SUITE(dma_buf_poll_on_fences) {
    exporter e = {};
    dma_buf* b = dma_buf_export(&e, &kt_ops, 4096, O_RDWR, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_EXPECT_EQ(t, poll_mask(b, POLLIN | POLLOUT), POLLIN | POLLOUT);  // no fences

    kt_fence excl;
    kt_fence_init(&excl, fence_context_alloc(1), 1);
    // Writers of the reservation object must hold its lock.
    mutex_lock(&b->resv->lock.base);
    reservation_object_add_excl_fence(b->resv, &excl.base);
    mutex_unlock(&b->resv->lock.base);
    KT_EXPECT_EQ(t, poll_mask(b, POLLIN), 0u);
    KT_EXPECT_EQ(t, poll_mask(b, POLLIN | POLLOUT), 0u);  // joins the queued callback
    // next->next being the head proves a single entry: the second poll queued no callback of its
    // own.
    KT_EXPECT(t, !list_empty(&excl.base.cb_list) && excl.base.cb_list.next->next == &excl.base.cb_list);  // one callback
    KT_EXPECT_EQ(t, b->cb_excl.active, POLLIN | POLLOUT);

    // The poller goes away with the callback queued: the buffer stays
    // until the fence signals and the callback lets go of it.
    dma_buf_put(b);
    KT_EXPECT_EQ(t, e.releases, 0);
    KT_EXPECT_EQ(t, fence_signal(&excl.base), 0);
    // Let queued work finish before counting releases.
    flush_scheduled_work();
    KT_EXPECT_EQ(t, e.releases, 1);
    // Only the reference from kt_fence_init is left.
    KT_EXPECT_EQ(t, atomic_read(&excl.base.refcount.refcount), 1);
}

namespace {
const char* drv_name(fence*) { return "kt-seqno"; }
bool drv_enable(fence*) { return true; }
// With no release entry, seqno_release falls back to fence_free.
const fence_ops driver_ops = {
    .get_driver_name = drv_name,
    .get_timeline_name = drv_name,
    .enable_signaling = drv_enable,
    .signaled = nullptr,
    .wait = fence_default_wait,
};
}  // namespace

KTEST_SUITE(seqno_fence_holds_its_buffer) {
    exporter e = {};
    dma_buf* b = dma_buf_export(&e, &kt_ops, 4096, O_RDWR, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    // On the heap, because the last put frees it.
    auto* sf = static_cast<seqno_fence*>(kzalloc(sizeof(seqno_fence), GFP_KERNEL));
    KT_ASSERT(t, sf);
    seqno_fence_init(sf, &kt_fence_lock, b, fence_context_alloc(1), 16, 3, &driver_ops);
    KT_EXPECT_EQ(t, to_seqno_fence(&sf->base), sf);
    KT_EXPECT(t, !fence_is_signaled(&sf->base));  // the driver has no poll: not done
    // The fence now holds the only reference to the buffer.
    dma_buf_put(b);
    KT_EXPECT_EQ(t, e.releases, 0);
    fence_put(&sf->base);  // the buffer goes with the fence
    KT_EXPECT_EQ(t, e.releases, 1);
    rcu_barrier();
}

// The debugfs listing: one line per buffer with its exporter, then its
// attached devices and their count, then the totals.
KTEST_SUITE(dma_buf_bufinfo_listing) {
    sysfs_files dbg("/kt-dmabuf-dbg", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    exporter e = {};
    dma_buf* b = dma_buf_export_named(&e, &kt_ops, 12288, O_RDWR, "kt-exporter", nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    platform_device* pdev = platform_device_register_resndata(nullptr, "kt-dmabuf-user", -1, nullptr, 0, nullptr, 0);
    KT_ASSERT(t, !IS_ERR(pdev));
    dma_buf_attachment* at = dma_buf_attach(b, &pdev->dev);
    KT_ASSERT(t, !IS_ERR(at));
    // Static to spare the kernel stack 4096 bytes.
    static char text[4096];
    KT_EXPECT(t, dbg.read("dma_buf/bufinfo", text, sizeof text) > 0);
    const char head[] = "\nDma-buf Objects:\nsize\tflags\tmode\tcount\texp_name\n";
    KT_EXPECT(t, !strncmp(text, head, sizeof head - 1));
    char want[160];
    // 12288 prints as eight decimal digits, 00012288; flags and mode come from the file itself.
    snprintf(want, sizeof want,
             "00012288\t%08x\t%08x\t00000001\tkt-exporter\n\tAttached Devices:\n\tkt-dmabuf-user\nTotal 1 devices "
             "attached\n\n",
             b->file->f_flags, b->file->f_mode);
    KT_EXPECT(t, strstr(text, want) != nullptr);
    // Other buffers may be listed too, so the totals are checked only by shape.
    KT_EXPECT(t, strstr(text, "\nTotal ") && strstr(text, " objects, ") && text[strlen(text) - 1] == '\n');
    dma_buf_detach(b, at);
    KT_EXPECT(t, dbg.read("dma_buf/bufinfo", text, sizeof text) > 0);
    KT_EXPECT(t, strstr(text, "kt-exporter\n\tAttached Devices:\nTotal 0 devices attached\n\n") != nullptr);
    platform_device_unregister(pdev);
    dma_buf_put(b);
    KT_EXPECT_EQ(t, e.releases, 1);
}
