// Notifier chains and the die chain.
#include <ulvek/errno.h>
#include <ulvek/kdebug.h>
#include <ulvek/notifier.h>
#include <ulvek/panic.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwsem.h>

namespace {

// Blocks of equal priority run in registration order: the new block goes
// before the first one of lower priority. Its next is set before the link
// to it is published. A block already on the chain sits among those of
// its own priority, so the walk meets it (only_once: left as it is).
void chain_insert(notifier** nl, notifier* n, bool only_once = false) {
    // nl points at the link and not at the block, so placing a block at the head and in the middle
    // is the same step. Into priorities 10, 5, 5, 0 a new 5 walks past 10, 5 and 5 and lands
    // before the 0. Without only_once the block must not be on the chain yet, since its next is
    // overwritten.
    while (*nl && (*nl)->priority >= n->priority) {
        if (only_once && *nl == n) return;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    // Pairs with the acquire loads in chain_call: a walker that sees the new block also sees its
    // next.
    __atomic_store_n(nl, n, __ATOMIC_RELEASE);
}

// Unlinks n but leaves n->next alone, so a walker already standing on it can still go on. For the
// same reason n may not be reused until such walkers are gone; how that is ensured is up to each
// chain type. Returns -ENOENT if n is not on the chain.
int chain_remove(notifier** nl, notifier* n) {
    for (; *nl; nl = &(*nl)->next) {
        if (*nl == n) {
            __atomic_store_n(nl, n->next, __ATOMIC_RELEASE);
            return 0;
        }
    }
    return -ENOENT;
}

// next is read before the call, so a callback may unregister its own block.
int chain_call(notifier** nl, unsigned long event, void* data, int nr_to_call, int* nr_calls) {
    // This is the result for an empty chain or an nr_to_call of 0.
    int ret = NOTIFY_DONE;
    notifier* nb = __atomic_load_n(nl, __ATOMIC_ACQUIRE);
    // A negative count moves away from zero, so the -1 of the plain wrappers means the whole
    // chain.
    while (nb && nr_to_call) {
        notifier* next = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);
        ret = nb->notifier_call(nb, event, data);
        // Counts the call that stops the chain too. The counter is only added to, so the caller
        // sets its starting value.
        if (nr_calls) ++*nr_calls;
        // The value returned is that of the last callback run, stop bit included; earlier results
        // are dropped.
        if (ret & NOTIFY_STOP_MASK) break;
        nb = next;
        --nr_to_call;
    }
    return ret;
}

constinit atomic_notifier_chain die_chain = ATOMIC_NOTIFIER_INIT;

}  // namespace

int atomic_notifier_chain_register(atomic_notifier_chain* nh, notifier* n) {
    // The lock orders writers against each other only; walkers do not take it.
    spin_irqsave_guard g(&nh->lock);
    chain_insert(&nh->head, n);
    return 0;
}

int atomic_notifier_chain_unregister(atomic_notifier_chain* nh, notifier* n) {
    int ret;
    {
        // The inner scope drops the lock before the wait, because synchronize_sched sleeps and
        // must not run under a spinlock. The wait happens even when the block was not found.
        spin_irqsave_guard g(&nh->lock);
        ret = chain_remove(&nh->head, n);
    }
    // No caller may still be inside the block when we return.
    synchronize_sched();
    return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                                 int* nr_calls) {
    // The read section spans all callbacks, so none of them may sleep.
    rcu_read_guard g;
    return chain_call(&nh->head, event, data, nr_to_call, nr_calls);
}

int atomic_notifier_call_chain(atomic_notifier_chain* nh, unsigned long event, void* data) {
    return __atomic_notifier_call_chain(nh, event, data, -1, nullptr);
}

// The raw chain takes no lock and waits for nobody: keeping changes and walks apart is left to the
// caller.
int raw_notifier_chain_register(raw_notifier_chain* nh, notifier* n) {
    chain_insert(&nh->head, n);
    return 0;
}

int raw_notifier_chain_unregister(raw_notifier_chain* nh, notifier* n) {
    return chain_remove(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                              int* nr_calls) {
    return chain_call(&nh->head, event, data, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_chain* nh, unsigned long event, void* data) {
    return __raw_notifier_call_chain(nh, event, data, -1, nullptr);
}

void blocking_notifier_head_init(blocking_notifier_chain* nh) {
    __init_rwsem(&nh->rwsem, "&(nh)->rwsem", nullptr);
    nh->head = nullptr;
}

int blocking_notifier_chain_register(blocking_notifier_chain* nh, notifier* n) {
    // A walk holds the semaphore for reading until its last callback returns, so a writer waits
    // for it and unregister needs no grace period. A callback must therefore not register or
    // unregister on its own chain.
    down_write(&nh->rwsem);
    chain_insert(&nh->head, n);
    up_write(&nh->rwsem);
    return 0;
}

int blocking_notifier_chain_unregister(blocking_notifier_chain* nh, notifier* n) {
    down_write(&nh->rwsem);
    int ret = chain_remove(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_chain* nh, notifier* n) {
    down_write(&nh->rwsem);
    // Returns 0 as well when the block was already there.
    chain_insert(&nh->head, n, true);
    up_write(&nh->rwsem);
    return 0;
}

int __blocking_notifier_call_chain(blocking_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                                   int* nr_calls) {
    // An empty chain is read without the semaphore.
    if (!__atomic_load_n(&nh->head, __ATOMIC_ACQUIRE)) return NOTIFY_DONE;
    down_read(&nh->rwsem);
    int ret = chain_call(&nh->head, event, data, nr_to_call, nr_calls);
    up_read(&nh->rwsem);
    return ret;
}

int blocking_notifier_call_chain(blocking_notifier_chain* nh, unsigned long event, void* data) {
    return __blocking_notifier_call_chain(nh, event, data, -1, nullptr);
}

void srcu_init_notifier_head(srcu_notifier_chain* nh) {
    __mutex_init(&nh->lock, "&nh->mutex", nullptr);
    // The function returns nothing, so a failed setup cannot be reported to the caller and ends in
    // a panic.
    if (init_srcu_struct(&nh->srcu) < 0) panic("srcu_init_notifier_head: init_srcu_struct failed");
    nh->head = nullptr;
}

int srcu_notifier_chain_register(srcu_notifier_chain* nh, notifier* n) {
    mutex_guard g(&nh->lock);
    chain_insert(&nh->head, n);
    return 0;
}

int srcu_notifier_chain_unregister(srcu_notifier_chain* nh, notifier* n) {
    int ret;
    {
        mutex_guard g(&nh->lock);
        ret = chain_remove(&nh->head, n);
    }
    // No caller may still be inside the block when we return.
    synchronize_srcu(&nh->srcu);
    return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                               int* nr_calls) {
    // The index has to be handed back to the matching unlock. Callbacks may sleep in this kind of
    // read section.
    int idx = srcu_read_lock(&nh->srcu);
    int ret = chain_call(&nh->head, event, data, nr_to_call, nr_calls);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

int srcu_notifier_call_chain(srcu_notifier_chain* nh, unsigned long event, void* data) {
    return __srcu_notifier_call_chain(nh, event, data, -1, nullptr);
}

int register_die_notifier(notifier* nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(notifier* nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die(die_val val, const char* str, entry_regs* regs, long err, int trap, int sig) {
    // The arguments live on this stack frame, so a callback must not keep the data pointer after
    // it returns.
    die_event_data args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, val, &args);
}
