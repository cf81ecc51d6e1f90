// Interrupt handlers owned by a device: freed with its other managed
// resources when the driver lets go of it.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/slab.h>

namespace {

// Ties a requested interrupt line to a device, so that tearing the device down also frees the
// line. Both request functions go through one template that allocates a record, runs the real
// request and hands the record to the device only if that succeeded. The record keeps the number
// and cookie, which the release callback passes to free_irq and the match callback compares.
struct irq_devres {
    unsigned int irq;
    void* cookie;
};

void devm_irq_release(device*, void* res) {
    auto* dr = static_cast<irq_devres*>(res);
    free_irq(dr->irq, dr->cookie);
}

// Both must agree, because a shared line can carry several handlers that differ only in their
// cookie.
int devm_irq_match(device*, void* res, void* data) {
    auto* dr = static_cast<irq_devres*>(res);
    auto* want = static_cast<irq_devres*>(data);
    return dr->irq == want->irq && dr->cookie == want->cookie;
}

// The resource is made first so that a granted line always has its owner.
template <typename Request>
int devm_request(device* dev, unsigned int irq, void* cookie, Request request) {
    auto* dr = static_cast<irq_devres*>(devres_alloc(devm_irq_release, sizeof(irq_devres), gfp_kernel));
    if (!dr) return -ENOMEM;
    int rc = request();
    // Only negative values are failures; request_any_context_irq also reports its choice of
    // context through non-negative ones, so rc is returned unchanged.
    if (rc < 0) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->cookie = cookie;
    devres_add(dev, dr);
    return rc;
}

}  // namespace

int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long flags, const char* name, void* cookie) {
    return devm_request(dev, irq, cookie,
                        [&] { return request_threaded_irq(irq, handler, thread_fn, flags, name, cookie); });
}
EXPORT_SYMBOL(devm_request_threaded_irq);

int devm_request_any_context_irq(device* dev, unsigned int irq, irq_handler_t handler, unsigned long flags,
                                 const char* name, void* cookie) {
    return devm_request(dev, irq, cookie, [&] { return request_any_context_irq(irq, handler, flags, name, cookie); });
}
EXPORT_SYMBOL(devm_request_any_context_irq);

void devm_free_irq(device* dev, unsigned int irq, void* cookie) {
    irq_devres match = {irq, cookie};
    // The record goes before the line is freed, so the device's teardown cannot free it a second
    // time. Finding no record warns, but free_irq still runs.
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
    free_irq(irq, cookie);
}
EXPORT_SYMBOL(devm_free_irq);
