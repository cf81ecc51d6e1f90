// Asynchronous calls: cookie order, waiting behind a cookie, groups.
#include <ulvek/async.h>
#include <ulvek/completion.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>

namespace {
struct gate {
    completion open;
    volatile int done;
    volatile bool was_async;
};
void gated(void* data, async_seq) {
    auto* g = static_cast<gate*>(data);
    g->was_async = current_is_async();
    wait_for_completion(&g->open);
    g->done = 1;
}
void quick(void* data, async_seq) { *static_cast<volatile int*>(data) = 1; }
}  // namespace

KTEST_SUITE(async_cookies_and_groups) {
    async_synchronize_full();  // nothing scheduled: returns
    KT_EXPECT(t, !current_is_async());

    // A later entry still runs while the wait for an earlier cookie ends.
    gate g1 = {}, g2 = {};
    init_completion(&g1.open);
    init_completion(&g2.open);
    async_seq c1 = async_schedule(gated, &g1);
    async_seq c2 = async_schedule(gated, &g2);
    KT_EXPECT_EQ(t, c2, c1 + 1);
    complete(&g1.open);
    async_synchronize_cookie(c2);  // waits for c1 only
    KT_EXPECT_EQ(t, g1.done, 1);
    KT_EXPECT_EQ(t, g2.done, 0);
    KT_EXPECT(t, g1.was_async);

    // An exclusive (unregistered) group is not waited for by the full wait.
    static ASYNC_DOMAIN_EXCLUSIVE(mine);
    gate g3 = {};
    init_completion(&g3.open);
    async_schedule_domain(gated, &g3, &mine);
    complete(&g2.open);
    async_synchronize_full();
    KT_EXPECT_EQ(t, g2.done, 1);
    KT_EXPECT_EQ(t, g3.done, 0);
    complete(&g3.open);
    async_synchronize_full_domain(&mine);
    KT_EXPECT_EQ(t, g3.done, 1);

    volatile int ran = 0;
    async_seq c4 = async_schedule(quick, const_cast<int*>(&ran));
    KT_EXPECT(t, c4 > c2 + 1);
    async_synchronize_cookie(c4 + 1);
    KT_EXPECT_EQ(t, ran, 1);
}
