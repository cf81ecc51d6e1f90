// Notifier chains: order, stop, unregister, call limits; the taint string.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/notifier.h>
#include <ulvek/panic.h>
#include <ulvek/string.h>

extern "C" unsigned long tainted_mask;

namespace {

struct probe {
    notifier_block nb;
    int id;
    int result;
    bool unregister_self;
};

constinit raw_notifier_head raw_chain = RAW_NOTIFIER_INIT;
constinit char order[8];
constinit int norder;

int record(notifier_block* nb, unsigned long, void*) {
    probe* p = container_of(nb, probe, nb);
    order[norder++] = static_cast<char>('0' + p->id);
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
    probe c = {{record, nullptr, 0}, 3, NOTIFY_DONE, false};
    atomic_notifier_head ac = ATOMIC_NOTIFIER_INIT;

    // Priority first, registration order among equals; the last result.
    KT_EXPECT_EQ(t, atomic_notifier_chain_register(&ac, &a.nb), 0);
    atomic_notifier_chain_register(&ac, &b.nb);
    atomic_notifier_chain_register(&ac, &c.nb);
    reset_order();
    KT_EXPECT_EQ(t, atomic_notifier_call_chain(&ac, 0, nullptr), NOTIFY_DONE);
    KT_EXPECT_STREQ(t, order, "213");

    // A stop result ends the walk and is the chain's result.
    a.result = NOTIFY_STOP;
    reset_order();
    KT_EXPECT_EQ(t, atomic_notifier_call_chain(&ac, 0, nullptr), NOTIFY_STOP);
    KT_EXPECT_STREQ(t, order, "21");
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
    probe e = {{record, nullptr, 1}, 5, NOTIFY_OK, false};
    raw_notifier_chain_register(&raw_chain, &d.nb);
    raw_notifier_chain_register(&raw_chain, &e.nb);
    reset_order();
    raw_notifier_call_chain(&raw_chain, 0, nullptr);
    KT_EXPECT_STREQ(t, order, "45");
    reset_order();
    raw_notifier_call_chain(&raw_chain, 0, nullptr);
    KT_EXPECT_STREQ(t, order, "5");
    KT_EXPECT_EQ(t, raw_notifier_chain_unregister(&raw_chain, &e.nb), 0);
    KT_EXPECT_EQ(t, raw_notifier_call_chain(&raw_chain, 0, nullptr), NOTIFY_DONE);

    // Errors travel through a chain and back.
    KT_EXPECT_EQ(t, notifier_from_errno(-ENOMEM), 0x800d);
    KT_EXPECT_EQ(t, notifier_to_errno(0x800d), -ENOMEM);
    KT_EXPECT_EQ(t, notifier_to_errno(NOTIFY_OK), 0);
}

KTEST_SUITE(taint_string) {
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    KT_EXPECT_STREQ(t, print_tainted(), "Not tainted");
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    KT_EXPECT_STREQ(t, print_tainted(), "Tainted:         W      ");
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_STILL_OK);
    add_taint(TAINT_LIVEPATCH, LOCKDEP_STILL_OK);
    KT_EXPECT_STREQ(t, print_tainted(), "Tainted: F       W     K");
    KT_EXPECT(t, test_taint(TAINT_WARN));
    KT_EXPECT(t, !test_taint(TAINT_DIE));
    tainted_mask = saved;
}
