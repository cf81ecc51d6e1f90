// Test fences shared by the fence, reservation and shared-buffer suites.
#include "kt_fence.h"

namespace {
kt_fence* ktf(fence* f) { return container_of(f, kt_fence, base); }
const char* kt_name(fence*) { return "kt"; }
bool kt_enable(fence* f) {
    ktf(f)->enables++;
    return true;
}
bool kt_signaled(fence* f) { return ktf(f)->done_by_hw; }
void kt_release(fence*) {}  // on the test's stack
}  // namespace

constinit DEFINE_SPINLOCK(kt_fence_lock);

const fence_ops kt_fence_ops = {
    .get_driver_name = kt_name,
    .get_timeline_name = kt_name,
    .enable_signaling = kt_enable,
    .signaled = kt_signaled,
    .wait = fence_default_wait,
    .release = kt_release,
};
