// Fences: signalling order of callbacks, single enabling, polling through the
// provider and the default wait.
#include <ulvek/errno.h>
#include <ulvek/fence.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "kt_fence.h"

namespace {

char order[32];
void record(fence*, fence_cb* cb) {
    size_t n = strlen(order);
    order[n] = *reinterpret_cast<const char*>(cb + 1);
    order[n + 1] = '\0';
}
struct named_cb {
    fence_cb cb;
    char name;
};

}  // namespace

KTEST_SUITE(fence_signalling) {
    unsigned c0 = fence_context_alloc(1);
    KT_EXPECT_EQ(t, fence_context_alloc(1), c0 + 1);
    kt_fence f = {};
    kt_fence_init(&f, c0, 1);
    named_cb a = {{}, 'a'}, b = {{}, 'b'}, c = {{}, 'c'};
    order[0] = '\0';
    KT_EXPECT_EQ(t, fence_add_callback(&f.base, &a.cb, record), 0);
    KT_EXPECT_EQ(t, fence_add_callback(&f.base, &b.cb, record), 0);
    KT_EXPECT_EQ(t, fence_add_callback(&f.base, &c.cb, record), 0);
    KT_EXPECT_EQ(t, f.enables, 1);  // enabled once, by the first callback
    KT_EXPECT(t, fence_remove_callback(&f.base, &b.cb));
    KT_EXPECT_EQ(t, fence_signal(&f.base), 0);
    KT_EXPECT_STREQ(t, order, "ac");
    KT_EXPECT(t, f.base.timestamp != 0);
    // A second signal runs nothing again; late callbacks are refused.
    KT_EXPECT_EQ(t, fence_signal(&f.base), -EINVAL);
    KT_EXPECT_STREQ(t, order, "ac");
    KT_EXPECT_EQ(t, fence_add_callback(&f.base, &b.cb, record), -ENOENT);
    KT_EXPECT(t, !fence_remove_callback(&f.base, &b.cb));
    KT_EXPECT_EQ(t, fence_default_wait(&f.base, true, 10), 10);

    // Polling: the provider's report signals the fence.
    kt_fence g = {};
    kt_fence_init(&g, c0, 2);
    KT_EXPECT_EQ(t, fence_wait_timeout(&g.base, false, 0), 0);
    g.done_by_hw = true;
    KT_EXPECT_EQ(t, fence_wait_timeout(&g.base, false, 0), 1);
    KT_EXPECT(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &g.base.flags));
    KT_EXPECT_EQ(t, fence_wait_timeout(&g.base, false, -1), -EINVAL);

    // The default wait times out, then returns what is left once signalled.
    kt_fence h = {};
    kt_fence_init(&h, c0, 3);
    KT_EXPECT_EQ(t, fence_wait_timeout(&h.base, false, 3), 0);
    KT_EXPECT_EQ(t, h.enables, 1);
    KT_EXPECT(t, list_empty(&h.base.cb_list));  // the waiter's callback is gone
    // A pending signal stops an interruptible wait before it sleeps.
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, fence_default_wait(&h.base, true, 100), -ERESTARTSYS);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    fence_put(&f.base);
    fence_put(&g.base);
    fence_put(&h.base);
}
