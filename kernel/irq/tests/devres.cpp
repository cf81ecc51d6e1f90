// Handlers a device owns: they go with its managed resources, a failed
// request leaves none behind, and giving one back early frees it once.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "fixture.h"

namespace {

unsigned handled;

irqreturn_t count_handler(int, void*) {
    handled++;
    return IRQ_RET_HANDLED;
}

device* make_owner() {
    auto* d = static_cast<device*>(kzalloc(sizeof(device), gfp_kernel));
    if (!d) return nullptr;
    device_initialize(d);
    d->release = [](device* x) { kfree(x); };
    return d;
}

}  // namespace

KTEST_SUITE(devm_irq_handlers) {
    counting_line line(handle_level_irq);
    device* dev = make_owner();
    KT_ASSERT(t, dev != nullptr);
    int cookie_a, cookie_b;

    // Released with the device's resources: the line has no handler left.
    KT_ASSERT(t, devm_request_threaded_irq(dev, line.irq, count_handler, nullptr, IRQA_SHARED, "kt-devm", &cookie_a) == 0);
    KT_EXPECT_EQ(t, devm_request_any_context_irq(dev, line.irq, count_handler, IRQA_SHARED, "kt-devm", &cookie_b), 0);
    handled = 0;
    line.fire();
    KT_EXPECT_EQ(t, handled, 2u);
    KT_EXPECT_EQ(t, devres_release_all(dev), 2);
    KT_EXPECT(t, line.desc()->action == nullptr);

    // A refused request (a thread-only line that is not one-shot, a line
    // that does not exist) keeps no resource.
    KT_EXPECT_EQ(t, devm_request_threaded_irq(dev, line.irq, nullptr, count_handler, 0, "kt-devm", &cookie_a), -EINVAL);
    KT_EXPECT_EQ(t, devm_request_threaded_irq(dev, NR_IRQS + 5, count_handler, nullptr, 0, "kt-devm", &cookie_a), -EINVAL);
    KT_EXPECT_EQ(t, devres_release_all(dev), 0);

    // Given back early: the handler and its resource go, the other stays.
    KT_ASSERT(t, devm_request_threaded_irq(dev, line.irq, count_handler, nullptr, IRQA_SHARED, "kt-devm", &cookie_a) == 0);
    KT_ASSERT(t, devm_request_threaded_irq(dev, line.irq, count_handler, nullptr, IRQA_SHARED, "kt-devm", &cookie_b) == 0);
    devm_free_irq(dev, line.irq, &cookie_a);
    handled = 0;
    line.fire();
    KT_EXPECT_EQ(t, handled, 1u);
    KT_EXPECT(t, line.desc()->action != nullptr && line.desc()->action->cookie == &cookie_b);
    KT_EXPECT_EQ(t, devres_release_all(dev), 1);
    KT_EXPECT(t, line.desc()->action == nullptr);
    put_device(dev);
}
