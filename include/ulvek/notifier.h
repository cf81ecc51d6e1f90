// Notifier chains: priority-ordered lists of callbacks that one part of the
// kernel calls when an event happens and any other part may join.
//
// The kinds differ only in how registration and calls are protected:
// atomic chains are called from any context (walks are lock-free under
// RCU), blocking chains are called where sleeping is allowed, SRCU chains
// have sleeping callbacks with calls cheaper than a semaphore, and raw
// chains leave all serialisation to their owner.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/mutex.h>
#include <ulvek/rwsem.h>
#include <ulvek/srcu.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct notifier;
using notifier_fn_t = int (*)(notifier* nb, unsigned long event, void* data);

// The block a client embeds and keeps alive while it is registered.
struct notifier {
    notifier_fn_t notifier_call;
    notifier* next;
    int priority;  // higher runs earlier
};

struct atomic_notifier_chain {
    spinlock lock;  // guards: registration (calls walk without it)
    notifier* head;
};

struct raw_notifier_chain {
    notifier* head;
};

// Callbacks that may sleep: calls share the semaphore, registration owns it.
struct blocking_notifier_chain {
    rw_semaphore rwsem;  // guards: the chain
    notifier* head;
};

// Sleeping callbacks whose calls only enter the chain's own SRCU domain;
// unregistering waits out that domain's readers.
struct srcu_notifier_chain {
    mutex lock;  // guards: registration
    srcu_struct srcu;
    notifier* head;
};

#define ATOMIC_NOTIFIER_INIT {SPINLOCK_UNLOCKED, nullptr}
#define RAW_NOTIFIER_INIT {nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}

// Callback and chain results.
constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

// An error number carried through a chain, and back.
static inline int notifier_from_errno(int err) {
    return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}
static inline int notifier_to_errno(int ret) {
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

extern "C" {
int atomic_notifier_chain_register(atomic_notifier_chain* nh, notifier* nb);
__must_check int atomic_notifier_chain_unregister(atomic_notifier_chain* nh, notifier* nb);
int __atomic_notifier_call_chain(atomic_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                                 int* nr_calls);
int atomic_notifier_call_chain(atomic_notifier_chain* nh, unsigned long event, void* data);

int raw_notifier_chain_register(raw_notifier_chain* nh, notifier* nb);
__must_check int raw_notifier_chain_unregister(raw_notifier_chain* nh, notifier* nb);
int __raw_notifier_call_chain(raw_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                              int* nr_calls);
int raw_notifier_call_chain(raw_notifier_chain* nh, unsigned long event, void* data);

void blocking_notifier_head_init(blocking_notifier_chain* nh);
int blocking_notifier_chain_register(blocking_notifier_chain* nh, notifier* nb);
__must_check int blocking_notifier_chain_unregister(blocking_notifier_chain* nh, notifier* nb);
int blocking_notifier_call_chain(blocking_notifier_chain* nh, unsigned long event, void* data);
int __blocking_notifier_call_chain(blocking_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                                   int* nr_calls);
// Registers unless the block is already on the chain.
int blocking_notifier_chain_cond_register(blocking_notifier_chain* nh, notifier* nb);

void srcu_init_notifier_head(srcu_notifier_chain* nh);
int srcu_notifier_chain_register(srcu_notifier_chain* nh, notifier* nb);
__must_check int srcu_notifier_chain_unregister(srcu_notifier_chain* nh, notifier* nb);
int __srcu_notifier_call_chain(srcu_notifier_chain* nh, unsigned long event, void* data, int nr_to_call,
                               int* nr_calls);
int srcu_notifier_call_chain(srcu_notifier_chain* nh, unsigned long event, void* data);
}
