// klist: reference-counted list nodes that survive removal while iterated.
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/klist.h>
#include <ulvek/sched.h>

namespace {

constexpr unsigned long kDead = 1;

struct klist_waiter {
    list_link link;
    klist_node* node;
    task_struct* task;
    int woken;
};

LIST_HEAD(klist_remove_waiters);
// guards: klist_remove_waiters and each waiter's woken flag
DEFINE_SPINLOCK(klist_remove_lock);

inline klist* owner_of(const klist_node* n) { return reinterpret_cast<klist*>(n->owner & ~kDead); }
inline bool is_dead(const klist_node* n) { return n->owner & kDead; }
inline void mark_dead(klist_node* n) { n->owner |= kDead; }

void node_init(klist* k, klist_node* n) {
    INIT_LIST_HEAD(&n->link);
    kref_init(&n->refs);
    n->owner = reinterpret_cast<unsigned long>(k);
    WARN_ON(n->owner & kDead);
    if (k->get) k->get(n);
}

// The release step of a node whose count reached zero (list lock held).
void release(kref* r) {
    klist_node* n = container_of(r, klist_node, refs);
    WARN_ON(!is_dead(n));
    list_del(&n->link);
    {
        spin_guard guard(&klist_remove_lock);
        for (klist_waiter* w : list_entries_safe<&klist_waiter::link>(&klist_remove_waiters)) {
            if (w->node != n) continue;
            list_del(&w->link);
            // Once the flag is seen the waiter may return and its record
            // (on its stack) go: take the task first, and hold it.
            task_struct* t = w->task;
            get_task_struct(t);
            w->woken = 1;
            smp_mb();
            wake_up_process(t);
            put_task_struct(t);
        }
    }
    n->owner = 0;
}


// Whether dropping a reference also unlinks the node for good.
enum class put_mode { keep_node, kill_node };

// Drops one reference; with kill_node, marks the node dead first. Returns
// true when the count reached zero (the caller then runs the put callback).
bool put_ref(klist_node* n, put_mode mode) {
    klist* k = owner_of(n);
    spin_guard guard(&k->lock);
    if (mode == put_mode::kill_node) {
        WARN_ON(is_dead(n));
        mark_dead(n);
    }
    if (!atomic_dec_and_test(&n->refs.refcount)) return false;
    release(&n->refs);
    return true;
}

void put(klist_node* n, put_mode mode) {
    void (*put_fn)(klist_node*) = owner_of(n)->put;
    if (put_ref(n, mode) && put_fn) put_fn(n);
}

}  // namespace

void klist_init(klist* k, void (*get)(klist_node*), void (*put_fn)(klist_node*)) {
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->lock);
    k->get = get;
    k->put = put_fn;
}
EXPORT_SYMBOL(klist_init);

void klist_add_head(klist_node* n, klist* k) {
    node_init(k, n);
    spin_guard guard(&k->lock);
    list_add(&n->link, &k->list);
}
EXPORT_SYMBOL(klist_add_head);

void klist_add_tail(klist_node* n, klist* k) {
    node_init(k, n);
    spin_guard guard(&k->lock);
    list_add_tail(&n->link, &k->list);
}
EXPORT_SYMBOL(klist_add_tail);

void klist_add_behind(klist_node* n, klist_node* pos) {
    klist* k = owner_of(pos);
    node_init(k, n);
    spin_guard guard(&k->lock);
    list_add(&n->link, &pos->link);
}
EXPORT_SYMBOL(klist_add_behind);

void klist_add_before(klist_node* n, klist_node* pos) {
    klist* k = owner_of(pos);
    node_init(k, n);
    spin_guard guard(&k->lock);
    list_add_tail(&n->link, &pos->link);
}
EXPORT_SYMBOL(klist_add_before);

void klist_del(klist_node* n) { put(n, put_mode::kill_node); }
EXPORT_SYMBOL(klist_del);

void klist_remove(klist_node* n) {
    klist_waiter w;
    w.node = n;
    w.task = current;
    w.woken = 0;
    {
        spin_guard guard(&klist_remove_lock);
        list_add(&w.link, &klist_remove_waiters);
    }
    klist_del(n);
    // Sleep until the last iterator has moved on: its release sets the flag
    // and wakes us. Set the state before the test, so a release between
    // the two still finds us to wake.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (read_once(w.woken)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}
EXPORT_SYMBOL(klist_remove);

int klist_node_attached(klist_node* n) { return n->owner != 0; }
EXPORT_SYMBOL(klist_node_attached);

void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n) {
    i->list = k;
    i->node = nullptr;
    if (n && atomic_inc_return(&n->refs.refcount) == 1) WARN_ON_ONCE(true);
    i->node = n;
}
EXPORT_SYMBOL(klist_iter_init_node);

void klist_iter_init(klist* k, klist_iter* i) { klist_iter_init_node(k, i, nullptr); }
EXPORT_SYMBOL(klist_iter_init);

klist_node* klist_next(klist_iter* i) {
    void (*put_fn)(klist_node*) = i->list->put;
    klist_node* last = i->node;
    bool released = false;
    list_link* next;
    {
        spin_guard guard(&i->list->lock);
        if (last) {
            next = last->link.next;
            if (atomic_dec_and_test(&last->refs.refcount)) {
                release(&last->refs);
                released = true;
            }
        } else {
            next = i->list->list.next;
        }
        i->node = nullptr;
        for (; next != &i->list->list; next = next->next) {
            klist_node* n = container_of(next, klist_node, link);
            if (is_dead(n)) continue;
            if (atomic_inc_return(&n->refs.refcount) == 1) WARN_ON(true);
            i->node = n;
            break;
        }
    }
    if (released && put_fn) put_fn(last);
    return i->node;
}
EXPORT_SYMBOL(klist_next);

void klist_iter_exit(klist_iter* i) {
    if (i->node) {
        put(i->node, put_mode::keep_node);
        i->node = nullptr;
    }
}
EXPORT_SYMBOL(klist_iter_exit);
