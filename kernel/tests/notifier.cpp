// Notifier chains: order, stop, unregister, call limits, sleeping
// members; the taint string.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/notifier.h>
#include <ulvek/panic.h>
#include <ulvek/string.h>

#include "../sched/tests/kthread_fixture.h"

// Three suites call notifier chains and print the taint mask, then compare what happened with
// fixed strings. The chain suites share one log: a member's callback, record, adds its id as a
// digit to order, so the order of a walk reads as text such as "213". reset_order has to run
// before a walk whose text is compared, or the digits of the walk before stay in front. The last
// suite changes the kernel's own taint mask and puts it back.
extern "C" unsigned long tainted_mask;

namespace {

struct probe {
    notifier nb;
    int id;
    int result;
    bool unregister_self;
};

constinit raw_notifier_chain raw_chain = RAW_NOTIFIER_INIT;
// Eight bytes hold seven marks and the zero byte that ends the string. record does not check the
// bound; the walks here leave at most four marks between two resets.
constinit char order[8];
constinit int norder;

int record(notifier* nb, unsigned long, void*) {
    probe* p = container_of(nb, probe, nb);
    // One character per call, so ids must stay within 0 to 9.
    order[norder++] = static_cast<char>('0' + p->id);
    // Names raw_chain directly, so unregister_self only suits members of that chain. A failed
    // unregister adds '!', which turns the expected "45" into "4!5" and fails the comparison.
    if (p->unregister_self && raw_notifier_chain_unregister(&raw_chain, nb)) order[norder++] = '!';
    return p->result;
}

void reset_order() {
    memset(order, 0, sizeof(order));
    norder = 0;
}

}  // namespace

KTEST_SUITE(notifier_chains) {
    probe a = {{record, nullptr, 0}, 1, NOTIFY_OK, false};
    probe b = {{record, nullptr, 10}, 2, NOTIFY_OK, false};
    // c runs last and alone returns NOTIFY_DONE, so the result checked below can only be that of
    // the last member, not of the first or of a majority.
    probe c = {{record, nullptr, 0}, 3, NOTIFY_DONE, false};
    atomic_notifier_chain ac = ATOMIC_NOTIFIER_INIT;

    // Priority first, registration order among equals; the last result.
    KT_EXPECT_EQ(t, atomic_notifier_chain_register(&ac, &a.nb), 0);
    atomic_notifier_chain_register(&ac, &b.nb);
    atomic_notifier_chain_register(&ac, &c.nb);
    reset_order();
    KT_EXPECT_EQ(t, atomic_notifier_call_chain(&ac, 0, nullptr), NOTIFY_DONE);
    KT_EXPECT_STREQ(t, order, "213");

    // A stop result ends the walk and is the chain's result.
    a.result = NOTIFY_STOP;
    // b (2) runs first and returns NOTIFY_OK, a (1) stops the walk, and c is not reached: "21".
    reset_order();
    KT_EXPECT_EQ(t, atomic_notifier_call_chain(&ac, 0, nullptr), NOTIFY_STOP);
    KT_EXPECT_STREQ(t, order, "21");
    // Without this the walk after b's removal would end at a and give "1" instead of "13".
    a.result = NOTIFY_OK;

    // A call limit, and its counter.
    int calls = 0;
    reset_order();
    __atomic_notifier_call_chain(&ac, 0, nullptr, 2, &calls);
    KT_EXPECT_EQ(t, calls, 2);
    KT_EXPECT_STREQ(t, order, "21");

    KT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&ac, &b.nb), 0);
    KT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&ac, &b.nb), -ENOENT);
    reset_order();
    atomic_notifier_call_chain(&ac, 0, nullptr);
    KT_EXPECT_STREQ(t, order, "13");

    // A raw chain's member may take itself off during the call.
    probe d = {{record, nullptr, 5}, 4, NOTIFY_OK, true};
    // Priority 1 puts e behind d, so the walk has to get from a member that has just removed
    // itself to the next one.
    probe e = {{record, nullptr, 1}, 5, NOTIFY_OK, false};
    raw_notifier_chain_register(&raw_chain, &d.nb);
    raw_notifier_chain_register(&raw_chain, &e.nb);
    reset_order();
    raw_notifier_call_chain(&raw_chain, 0, nullptr);
    KT_EXPECT_STREQ(t, order, "45");
    reset_order();
    raw_notifier_call_chain(&raw_chain, 0, nullptr);
    KT_EXPECT_STREQ(t, order, "5");
    // raw_chain is static while e lives on this stack, so the chain must be empty before the suite
    // returns.
    KT_EXPECT_EQ(t, raw_notifier_chain_unregister(&raw_chain, &e.nb), 0);
    KT_EXPECT_EQ(t, raw_notifier_call_chain(&raw_chain, 0, nullptr), NOTIFY_DONE);

    // Errors travel through a chain and back.
    KT_EXPECT_EQ(t, notifier_from_errno(-ENOMEM), 0x800d);
    // 0x800d is the stop bit 0x8000 plus 13, which is NOTIFY_OK (1) plus ENOMEM (12). Decoding
    // drops the stop bit and takes the 1 off again, so plain NOTIFY_OK decodes to 0.
    KT_EXPECT_EQ(t, notifier_to_errno(0x800d), -ENOMEM);
    KT_EXPECT_EQ(t, notifier_to_errno(NOTIFY_OK), 0);
}

namespace {

// A sleeping member of an SRCU chain, called from a thread of its own.
struct sleeper {
    notifier nb;
    completion entered;
    volatile bool left;
    srcu_notifier_chain* chain;
};

int sleep_in_call(notifier* nb, unsigned long, void*) {
    sleeper* s = container_of(nb, sleeper, nb);
    // Signalled before the sleep, so the suite starts its unregister while this call is still
    // under way.
    complete(&s->entered);
    msleep(20);
    // Set after the sleep: an unregister that returned without waiting would find it still false.
    s->left = true;
    return NOTIFY_OK;
}

int call_srcu_chain(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    return srcu_notifier_call_chain(s->chain, 0, nullptr);
}

}  // namespace

// SRCU and blocking chains: order, limits and counters, registering once,
// and an unregister that waits for a member still sleeping in a call.
KTEST_SUITE(sleeping_chains) {
    probe a = {{record, nullptr, 0}, 1, NOTIFY_OK, false};
    probe b = {{record, nullptr, 10}, 2, NOTIFY_OK, false};
    probe c = {{record, nullptr, 0}, 3, NOTIFY_OK, false};
    srcu_notifier_chain sc;
    srcu_init_notifier_head(&sc);
    KT_EXPECT_EQ(t, srcu_notifier_call_chain(&sc, 0, nullptr), NOTIFY_DONE);
    srcu_notifier_chain_register(&sc, &a.nb);
    srcu_notifier_chain_register(&sc, &b.nb);
    srcu_notifier_chain_register(&sc, &c.nb);
    reset_order();
    KT_EXPECT_EQ(t, srcu_notifier_call_chain(&sc, 0, nullptr), NOTIFY_OK);
    KT_EXPECT_STREQ(t, order, "213");
    // Starts at 1 to show that the call adds to the counter instead of setting it: 1 + 2 calls =
    // 3.
    int calls = 1;
    reset_order();
    __srcu_notifier_call_chain(&sc, 0, nullptr, 2, &calls);
    KT_EXPECT_EQ(t, calls, 3);
    KT_EXPECT_STREQ(t, order, "21");
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sc, &b.nb), 0);
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sc, &b.nb), -ENOENT);

    sleeper s = {};
    s.nb.notifier_call = sleep_in_call;
    // Above b's 10 and the 0 of a and c, so the sleeper is the first member called.
    s.nb.priority = 20;
    s.chain = &sc;
    init_completion(&s.entered);
    srcu_notifier_chain_register(&sc, &s.nb);
    task_struct* k = ktest_threads::start(call_srcu_chain, &s, "ktest-srcu-call");
    KT_ASSERT(t, k != nullptr);
    wait_for_completion(&s.entered);
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sc, &s.nb), 0);
    KT_EXPECT(t, s.left);
    // After the sleeper the thread's walk still goes on to a and c, which write to order. It has
    // to end before they are taken off, the SRCU state is cleaned up and order is used again.
    ktest_threads::finish(k);
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sc, &a.nb), 0);
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sc, &c.nb), 0);
    cleanup_srcu_struct(&sc.srcu);

    // Registered once however often asked, in its priority's place.
    blocking_notifier_chain bc;
    blocking_notifier_head_init(&bc);
    KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&bc, &a.nb), 0);
    KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&bc, &b.nb), 0);
    // Asking again for a registered member also returns 0, so the result alone does not show a
    // duplicate; the count of 2 and the text "21" below do.
    KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&bc, &a.nb), 0);
    KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&bc, &b.nb), 0);
    calls = 0;
    reset_order();
    // A limit of -1 means no limit.
    KT_EXPECT_EQ(t, __blocking_notifier_call_chain(&bc, 0, nullptr, -1, &calls), NOTIFY_OK);
    KT_EXPECT_EQ(t, calls, 2);
    KT_EXPECT_STREQ(t, order, "21");
    calls = 0;
    reset_order();
    __blocking_notifier_call_chain(&bc, 0, nullptr, 1, &calls);
    KT_EXPECT_EQ(t, calls, 1);
    KT_EXPECT_STREQ(t, order, "2");
    KT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&bc, &a.nb), 0);
    KT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&bc, &b.nb), 0);
    KT_EXPECT_EQ(t, blocking_notifier_call_chain(&bc, 0, nullptr), NOTIFY_DONE);
}

KTEST_SUITE(taint_string) {
    // Flags set earlier in this boot would show up in the strings, so the mask is cleared for the
    // test and restored at the end.
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    KT_EXPECT_STREQ(t, print_tainted(), "Not tainted");
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    KT_EXPECT_STREQ(t, print_tainted(), "Tainted:         W      ");
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_STILL_OK);
    add_taint(TAINT_LIVEPATCH, LOCKDEP_STILL_OK);
    // Each flag has a fixed column that is blank while it is clear: W stays where it was when F
    // and K join it.
    KT_EXPECT_STREQ(t, print_tainted(), "Tainted: F       W     K");
    KT_EXPECT(t, test_taint(TAINT_WARN));
    KT_EXPECT(t, !test_taint(TAINT_DIE));
    tainted_mask = saved;
}
