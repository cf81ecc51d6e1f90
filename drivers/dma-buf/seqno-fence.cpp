// Sequence-number fences: the operations forward to the creating driver's
// table; release also drops the buffer that holds the value.
#include <ulvek/export.h>
#include <ulvek/seqno-fence.h>

namespace {

// Wraps a driver's fence operations: each callback finds the seqno_fence around the base fence and
// calls the same entry in its ops table, while release also gives up the fence's hold on sync_buf.
seqno_fence* sf_of(fence* f) { return container_of(f, seqno_fence, base); }

const char* seqno_get_driver_name(fence* f) { return sf_of(f)->ops->get_driver_name(f); }
const char* seqno_get_timeline_name(fence* f) { return sf_of(f)->ops->get_timeline_name(f); }
bool seqno_enable_signaling(fence* f) { return sf_of(f)->ops->enable_signaling(f); }
bool seqno_signaled(fence* f) {
    seqno_fence* sf = sf_of(f);
    // A driver without a poll reports not signaled.
    return sf->ops->signaled && sf->ops->signaled(f);
}
long seqno_wait(fence* f, bool intr, long timeout) { return sf_of(f)->ops->wait(f, intr, timeout); }
void seqno_release(fence* f) {
    seqno_fence* sf = sf_of(f);
    // Must come first: the release below may free sf.
    dma_buf_put(sf->sync_buf);
    // A driver's own release takes the place of fence_free.
    if (sf->ops->release)
        sf->ops->release(f);
    else
        fence_free(f);
}

}  // namespace

const fence_ops seqno_fence_ops = {
    .get_driver_name = seqno_get_driver_name,
    .get_timeline_name = seqno_get_timeline_name,
    .enable_signaling = seqno_enable_signaling,
    .signaled = seqno_signaled,
    .wait = seqno_wait,
    .release = seqno_release,
};
EXPORT_SYMBOL(seqno_fence_ops);
