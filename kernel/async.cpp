// Asynchronous function calls on the unbound system workqueue, waited for by
// cookie order.
#include <asm/irqflags.h>
#include <ulvek/async.h>
#include <ulvek/bug.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

#include "workqueue_internal.h"

namespace {
constexpr async_seq ASYNC_COOKIE_MAX = ~0ULL;
constexpr int MAX_WORK = 32768;

struct async_entry {
    list_link group_link;
    list_link global_link;
    work_item work;
    async_seq cookie;
    async_func_t func;
    void* data;
    async_group* group;
};

constinit async_seq next_cookie = 1;
constinit spinlock async_lock = SPINLOCK_UNLOCKED;  // guards: next_cookie, every pending list
constinit list_link async_global_pending = LIST_HEAD_INIT(async_global_pending);
constinit atomic_t entry_count = ATOMIC_INIT(0);
constinit DECLARE_WAIT_QUEUE_HEAD(async_done);
constinit ASYNC_DOMAIN(async_dfl_domain);

async_seq lowest_in_progress(async_group* group) {
    async_seq ret = ASYNC_COOKIE_MAX;
    spin_irqsave_guard guard(&async_lock);
    if (group) {
        if (!list_empty(&group->pending)) ret = list_first_entry(&group->pending, async_entry, group_link)->cookie;
    } else if (!list_empty(&async_global_pending)) {
        ret = list_first_entry(&async_global_pending, async_entry, global_link)->cookie;
    }
    return ret;
}

void async_run_entry_fn(work_item* work) {
    auto* entry = container_of(work, async_entry, work);
    entry->func(entry->data, entry->cookie);
    {
        spin_irqsave_guard guard(&async_lock);
        list_del_init(&entry->group_link);
        list_del_init(&entry->global_link);
        kfree(entry);
        atomic_dec(&entry_count);
    }
    wake_up_all(&async_done);
}

async_seq __async_schedule(async_func_t func, void* data, async_group* group) {
    auto* entry = static_cast<async_entry*>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
    async_seq cookie;
    // Short of memory or of patience: run it now, still with a cookie.
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        {
            spin_irqsave_guard guard(&async_lock);
            cookie = next_cookie++;
        }
        func(data, cookie);
        return cookie;
    }
    INIT_LIST_HEAD(&entry->group_link);
    INIT_LIST_HEAD(&entry->global_link);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->group = group;
    {
        spin_irqsave_guard guard(&async_lock);
        cookie = entry->cookie = next_cookie++;
        list_add_tail(&entry->group_link, &group->pending);
        if (group->registered) list_add_tail(&entry->global_link, &async_global_pending);
        atomic_inc(&entry_count);
    }
    current->flags |= PF_USED_ASYNC;
    queue_work(system_unbound_wq, &entry->work);
    return cookie;
}
}  // namespace

async_seq async_schedule(async_func_t func, void* data) {
    return __async_schedule(func, data, &async_dfl_domain);
}
async_seq async_schedule_domain(async_func_t func, void* data, async_group* group) {
    return __async_schedule(func, data, group);
}

void async_synchronize_cookie_domain(async_seq cookie, async_group* group) {
    wait_event(async_done, lowest_in_progress(group) >= cookie);
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }
void async_synchronize_full_domain(async_group* group) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, group); }
void async_synchronize_cookie(async_seq cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_unregister_domain(async_group* group) {
    spin_irqsave_guard guard(&async_lock);
    WARN_ON(!group->registered || !list_empty(&group->pending));
    group->registered = 0;
}

bool current_is_async() { return current_work_func() == async_run_entry_fn; }
