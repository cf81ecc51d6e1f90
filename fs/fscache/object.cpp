// The cache object's state machine: one work item per object runs its
// states; events are bits raised from any context.
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/percpu.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "internal.h"

namespace fscache {
namespace {

// Drives each cache object from creation through lookup and service to its death. Raising an event
// queues the object, and fscache_object_sm_dispatcher then runs work states one after another
// until it reaches a wait state, a state asks to be run later, or the object is dead. Children
// wait on their parent's waiting_children list until it is available, and count themselves in the
// parent's op_count during lookup. A dying object stays until its operations, children and waiters
// are gone. Cookie flags tell users of the cookie how lookup and invalidation ended.
#define EVENT_BIT(e) (1UL << (e))

const fscache_state* fscache_initialise_object(fscache_object*, int);
const fscache_state* fscache_parent_ready(fscache_object*, int);
const fscache_state* fscache_abort_initialisation(fscache_object*, int);
const fscache_state* fscache_look_up_object(fscache_object*, int);
const fscache_state* fscache_object_available(fscache_object*, int);
const fscache_state* fscache_jumpstart_dependents(fscache_object*, int);
const fscache_state* fscache_invalidate_object(fscache_object*, int);
const fscache_state* fscache_update_object(fscache_object*, int);
const fscache_state* fscache_lookup_failure(fscache_object*, int);
const fscache_state* fscache_kill_object(fscache_object*, int);
const fscache_state* fscache_kill_dependents(fscache_object*, int);
const fscache_state* fscache_drop_object(fscache_object*, int);
// The dispatcher returns on OBJECT_DEAD before calling any work. The function still has to be
// there, because a state with a null work pointer is treated as a wait state.
const fscache_state* object_dead(fscache_object*, int) { BUG(); }

// Declared ahead because the transition tables point at states that are defined after them, and
// those states point back at the tables.
extern const fscache_state WAIT_FOR_INIT, INIT_OBJECT, PARENT_READY, ABORT_INIT, LOOK_UP_OBJECT,
    OBJECT_AVAILABLE, JUMPSTART_DEPS, WAIT_FOR_PARENT, WAIT_FOR_CMD, INVALIDATE_OBJECT,
    UPDATE_OBJECT, LOOKUP_FAILURE, KILL_OBJECT, KILL_DEPENDENTS, WAIT_FOR_CLEARANCE, DROP_OBJECT,
    OBJECT_DEAD;

// The result of a work state that wants to run again later.
const fscache_state* const NO_TRANSIT = nullptr;

constexpr unsigned long FAULT_OR_KILL = EVENT_BIT(EV_FAULT) | EVENT_BIT(EV_KILL);

// A zero event mask ends every transition table; the loops that walk them have no other bound.
constinit const fscache_transition wait_for_init_tr[] = {
    {EVENT_BIT(EV_CHILD_WAITING), &INIT_OBJECT}, {0, nullptr}};
constinit const fscache_transition wait_for_parent_tr[] = {
    {EVENT_BIT(EV_PARENT_READY), &PARENT_READY}, {0, nullptr}};
// The first matching row wins, so the order is a priority. With EV_INVALIDATE and EV_UPDATE both
// pending, the object invalidates first and the update bit stays set for a later pass.
constinit const fscache_transition wait_for_cmd_tr[] = {
    {EVENT_BIT(EV_INVALIDATE), &INVALIDATE_OBJECT},
    {EVENT_BIT(EV_UPDATE), &UPDATE_OBJECT},
    {EVENT_BIT(EV_CHILD_WAITING), &JUMPSTART_DEPS},
    {0, nullptr}};
// Leads back to KILL_OBJECT and not straight to DROP_OBJECT, because EV_ALL_CLEAR may be left over
// from an earlier moment when op_count touched zero. The kill state checks the counts again.
constinit const fscache_transition wait_for_clearance_tr[] = {
    {EVENT_BIT(EV_ALL_CLEAR), &KILL_OBJECT}, {0, nullptr}};

// The urgent table in force decides how a fault or kill unwinds: before lookup the object may need
// to leave its parent's waiting list, during lookup the count held on the parent must be ended,
// and afterwards the object can go directly to the kill state.
constinit const fscache_transition fscache_osm_init_oob[] = {{FAULT_OR_KILL, &ABORT_INIT}, {0, nullptr}};
constinit const fscache_transition fscache_osm_lookup_oob[] = {{FAULT_OR_KILL, &LOOKUP_FAILURE}, {0, nullptr}};
constinit const fscache_transition fscache_osm_run_oob[] = {{FAULT_OR_KILL, &KILL_OBJECT}, {0, nullptr}};

// A state has either a work function or a transition table, with the other pointer null; the
// dispatcher tells the two kinds apart by testing work.
#define WORK_STATE(n, sn, f) constinit const fscache_state n = {#n, sn, f, nullptr}
#define WAIT_STATE(n, sn, tr) constinit const fscache_state n = {#n, sn, nullptr, tr}
WAIT_STATE(WAIT_FOR_INIT, "?INI", wait_for_init_tr);
WORK_STATE(INIT_OBJECT, "INIT", fscache_initialise_object);
WORK_STATE(PARENT_READY, "PRDY", fscache_parent_ready);
WORK_STATE(ABORT_INIT, "ABRT", fscache_abort_initialisation);
WORK_STATE(LOOK_UP_OBJECT, "LOOK", fscache_look_up_object);
WORK_STATE(OBJECT_AVAILABLE, "AVBL", fscache_object_available);
WORK_STATE(JUMPSTART_DEPS, "JUMP", fscache_jumpstart_dependents);
WAIT_STATE(WAIT_FOR_PARENT, "?PRN", wait_for_parent_tr);
WAIT_STATE(WAIT_FOR_CMD, "?CMD", wait_for_cmd_tr);
WORK_STATE(INVALIDATE_OBJECT, "INVL", fscache_invalidate_object);
WORK_STATE(UPDATE_OBJECT, "UPDT", fscache_update_object);
WORK_STATE(LOOKUP_FAILURE, "LCFL", fscache_lookup_failure);
WORK_STATE(KILL_OBJECT, "KILL", fscache_kill_object);
WORK_STATE(KILL_DEPENDENTS, "KDEP", fscache_kill_dependents);
WAIT_STATE(WAIT_FOR_CLEARANCE, "?CLR", wait_for_clearance_tr);
WORK_STATE(DROP_OBJECT, "DROP", fscache_drop_object);
WORK_STATE(OBJECT_DEAD, "DEAD", object_dead);

DEFINE_PER_CPU(waitqueue_head, fscache_object_cong_wait);

void put_object(fscache_object* object) { object->cache->cache_ops->put_object_ref(object); }

// The highest-numbered event of a non-empty set.
int highest_event(unsigned long events) { return 31 - __builtin_clz(static_cast<u32>(events)); }

unsigned wait_state_mask(const fscache_state* state) {
    unsigned mask = 0;
    for (const fscache_transition* t = state->transitions; t->events; t++) mask |= t->events;
    return mask;
}

// Runs states until the object waits or dies.
void fscache_object_sm_dispatcher(fscache_object* object) {
    // Keeps the mask under which the object was last waiting; ordinary transitions are taken only
    // for events in it.
    unsigned long event_mask = object->listen_mask;
    const fscache_state* state;
    const fscache_state* new_state;
    unsigned long events;
    int event;
restart:
    // With nothing listened for, events raised while states run only set their bits and do not
    // queue the object again.
    object->listen_mask = 0;
    state = object->state;
restart_masked:
    events = object->pending_events;
    // Urgent events are tested before each state, so a kill gets in between two work states as
    // well as ending a wait.
    if (events & object->urgent_mask) {
        const fscache_transition* t;
        for (t = object->urgent_table; t->events; t++) {
            if (events & t->events) break;
        }
        FSC_ASSERT(t->events);
        new_state = t->transit_to;
        FSC_ASSERT(new_state->work);
        event = highest_event(events & t->events);
        // Stops the same event from taking the urgent path a second time. If both urgent events
        // were pending, the other bit stays set, and the states in the urgent tables zero the mask
        // themselves.
        object->urgent_mask &= ~(1u << event);
        clear_bit(event, &object->pending_events);
        object->state = state = new_state;
        goto execute_work_state;
    }
    if (state->work) {
        // A work state entered without an event of its own is told so by -1.
        event = -1;
        goto execute_work_state;
    }
    // A run that finds no event it was waiting for simply goes back to listening.
    if (!(events & event_mask)) goto unmask_events;
    {
        const fscache_transition* t;
        for (t = state->transitions; t->events; t++) {
            if (events & t->events) break;
        }
        FSC_ASSERT(t->events);
        new_state = t->transit_to;
        event = highest_event(events & t->events);
        // Only the one event handed to the state is consumed; other pending ones wait for a later
        // state.
        clear_bit(event, &object->pending_events);
        object->state = state = new_state;
    }
execute_work_state:
    if (state == &OBJECT_DEAD) return;
    new_state = state->work(object, event);
    event = -1;
    if (new_state == NO_TRANSIT) {
        // The state is left unchanged, so the next run calls the same work function again. Only
        // urgent events are listened for in the meantime.
        fscache_enqueue_object(object);
        event_mask = object->urgent_mask;
        goto unmask_events;
    }
    object->state = state = new_state;
    // Returns with listen_mask still 0, so later events no longer queue the dead object.
    if (state == &OBJECT_DEAD) return;
    if (state->work) goto restart_masked;
    event_mask = object->urgent_mask | wait_state_mask(state);
unmask_events:
    object->listen_mask = static_cast<unsigned>(event_mask);
    // Pairs with raise_event, which sets the event bit and then reads listen_mask. With the mask
    // stored before the events are read here, either the raiser sees the mask and queues the
    // object or this check sees the event. Without the barrier both could miss it and the object
    // would sleep on.
    smp_mb();
    events = object->pending_events;
    if (events & event_mask) goto restart;
}

// Ends the lookup the child counted on its parent.
void done_parent_op(fscache_object* object) {
    // Must run once for each fscache_parent_ready. fscache_object_available calls it with the
    // child's lock held, so the lock order is child before parent.
    fscache_object* parent = object->parent_object;
    spin_lock(&parent->object_lock);
    parent->child_lookup_ops--;
    parent->op_count--;
    // Raised inside the lock so that a parent on its way out, which takes the same lock in
    // fscache_drop_object, cannot get past it before this section ends.
    if (parent->op_count == 0) raise_event(parent, EV_ALL_CLEAR);
    spin_unlock(&parent->object_lock);
}

// Decides how a new object gets to its parent: drop out if the parent is absent or dying, go on if
// it is available, or else join its waiting list.
const fscache_state* fscache_initialise_object(fscache_object* object, int) {
    FSC_ASSERT(list_empty(&object->waiting_entry));
    fscache_object* parent = object->parent_object;
    if (!parent || !fscache_object_is_live(parent)) return &DROP_OBJECT;
    if (object_flag(parent, OBJ_AVAILABLE)) return &PARENT_READY;
    spin_lock(&parent->object_lock);
    bool success = false;
    // The check above was made without the lock, so it is repeated here; the parent may have begun
    // to die in between. The reference belongs to the list entry and is put by whoever removes it.
    if (fscache_object_is_live(parent) && object->cache->cache_ops->get_object_ref(object)) {
        list_add(&object->waiting_entry, &parent->waiting_children);
        success = true;
    }
    spin_unlock(&parent->object_lock);
    if (!success) return &DROP_OBJECT;
    // Starts a parent that is still in WAIT_FOR_INIT, so initialisation climbs the tree. It also
    // covers a parent that became available after the test above: in WAIT_FOR_CMD the event sends
    // it through JUMPSTART_DEPS again. If its answer comes before this object waits, the bit stays
    // pending and is found then.
    raise_event(parent, EV_CHILD_WAITING);
    return &WAIT_FOR_PARENT;
}

const fscache_state* fscache_parent_ready(fscache_object* object, int) {
    fscache_object* parent = object->parent_object;
    FSC_ASSERT(parent);
    spin_lock(&parent->object_lock);
    // The lookup counts as an operation on the parent, which cannot be dropped while op_count is
    // above zero.
    parent->op_count++;
    parent->child_lookup_ops++;
    object->lookup_start = jiffies;
    spin_unlock(&parent->object_lock);
    return &LOOK_UP_OBJECT;
}

const fscache_state* fscache_look_up_object(fscache_object* object, int) {
    object->urgent_table = fscache_osm_lookup_oob;
    fscache_object* parent = object->parent_object;
    FSC_ASSERT(parent);
    // Both counts were raised in fscache_parent_ready and must still be held, also when the state
    // is run again after a timeout.
    FSC_ASSERTCMP(parent->op_count, >, 0);
    FSC_ASSERTCMP(parent->child_lookup_ops, >, 0);
    FSC_ASSERT(object_flag(parent, OBJ_AVAILABLE));
    fscache_cookie* cookie = object->cookie;
    // The use of the cookie lasts only for the call into the cache. If it cannot be had, the
    // cookie is being given up and lookup fails.
    if (!fscache_object_is_live(parent) || fscache_cache_is_broken(object->cache) ||
        !use_cookie_if_live(cookie))
        return &LOOKUP_FAILURE;
    int ret = object->cache->cache_ops->look_up_object(object);
    unuse_cookie(cookie);
    // A timeout is not a failure: the object is queued again and repeats the lookup, leaving the
    // worker free for others.
    if (ret == -ETIMEDOUT) return NO_TRANSIT;
    if (ret < 0) return &LOOKUP_FAILURE;
    return &OBJECT_AVAILABLE;
}

const fscache_state* fscache_object_available(fscache_object* object, int) {
    object->urgent_table = fscache_osm_run_oob;
    spin_lock(&object->object_lock);
    done_parent_op(object);
    // Operations submitted since OBJ_LOOKED_UP was set may have been queued with nobody to start
    // them. If one is running already, fscache_op_complete starts the rest when ops_running
    // reaches zero.
    if (object->ops_running == 0) {
        if (object->op_count > 0) {
            // op_count covers this object's own operations and its children's lookups: two
            // operations and one child lookup make 3 against 1.
            FSC_ASSERTCMP(object->op_count, >=, object->child_lookup_ops);
            fscache_start_operations(object);
        } else {
            FSC_ASSERT(list_empty(&object->queued_ops));
        }
    }
    spin_unlock(&object->object_lock);
    object->cache->cache_ops->lookup_done(object);
    return &JUMPSTART_DEPS;
}

// Raises an event on every waiting child, giving up the processor between
// children when asked to.
bool release_waiting_children(fscache_object* object, unsigned event) {
    spin_lock(&object->object_lock);
    while (!list_empty(&object->waiting_children)) {
        auto* dep = list_first_entry(&object->waiting_children, fscache_object, waiting_entry);
        // Has to be the reinitialising form, because fscache_abort_initialisation tells from an
        // empty waiting_entry that the child is off the list.
        list_del_init(&dep->waiting_entry);
        raise_event(dep, event);
        // Puts the reference taken when the child joined the list, after the event has been
        // raised.
        put_object(dep);
        if (!list_empty(&object->waiting_children) && need_resched()) {
            spin_unlock(&object->object_lock);
            // The callers turn false into NO_TRANSIT, so the same state runs again and carries on
            // with the children left.
            return false;
        }
    }
    spin_unlock(&object->object_lock);
    return true;
}

const fscache_state* fscache_jumpstart_dependents(fscache_object* object, int) {
    if (!release_waiting_children(object, EV_PARENT_READY)) return NO_TRANSIT;
    return &WAIT_FOR_CMD;
}

const fscache_state* fscache_kill_dependents(fscache_object* object, int) {
    if (!release_waiting_children(object, EV_KILL)) return NO_TRANSIT;
    return &WAIT_FOR_CLEARANCE;
}

const fscache_state* fscache_update_object(fscache_object* object, int) {
    object->cache->cache_ops->update_object(object);
    return &WAIT_FOR_CMD;
}

const fscache_state* fscache_invalidate_object(fscache_object* object, int) {
    fscache_cookie* cookie = object->cookie;
    // No use can be had once the cookie's last user has gone. The object is then marked for
    // retirement and killed instead of being invalidated.
    if (!use_cookie_if_live(cookie)) {
        FSC_ASSERT(!cookie->store_tree.root_entry);
        set_bit(OBJ_RETIRE, &object->object_flags);
        return &KILL_OBJECT;
    }
    // Pending page writes go first, then the flag that says a write operation is queued, then the
    // queued operations. Those already running are left to finish, and the exclusive operation
    // waits for them.
    fscache_invalidate_writes(cookie);
    clear_bit(OBJ_WRITE_QUEUED, &object->object_flags);
    fscache_cancel_all_ops(object);

    auto* op = static_cast<fscache_operation*>(kzalloc(sizeof(fscache_operation), GFP_KERNEL));
    if (!op) goto nomem;
    fscache_operation_init(op, object->cache->cache_ops->invalidate_object, nullptr);
    // OP_HOLDS_USE hands the use taken above to the operation, and fscache_put_operation gives it
    // up when the last reference goes.
    op->op_flags = OP_POOL | (1UL << OP_EXCL) | (1UL << OP_HOLDS_USE);
    spin_lock(&cookie->cookie_lock);
    if (fscache_submit_exclusive_op(object, op) < 0) {
        spin_unlock(&cookie->cookie_lock);
        // A refused operation was neither queued nor counted, so it is freed directly; the use of
        // the cookie is then dropped at nomem.
        kfree(op);
        goto nomem;
    }
    spin_unlock(&cookie->cookie_lock);
    // Drops the reference from fscache_operation_init. The queue entry or the work item holds its
    // own.
    fscache_put_operation(op);
    // New reads and writes queue up behind the exclusive operation.
    set_bit(COOKIE_NO_DATA, &cookie->cookie_flags);
    if (test_and_clear_bit(COOKIE_INVALIDATING, &cookie->cookie_flags)) {
        smp_mb__after_atomic();
        wake_up_bit(&cookie->cookie_flags, COOKIE_INVALIDATING);
    }
    return &UPDATE_OBJECT;
nomem:
    // COOKIE_INVALIDATING is left set on this path; its waiters are woken in fscache_drop_object
    // when the cookie's last backer goes.
    clear_bit(OBJ_LIVE, &object->object_flags);
    unuse_cookie(cookie);
    return &KILL_OBJECT;
}

const fscache_state* fscache_lookup_failure(fscache_object* object, int) {
    // The object is already on its way out, so a further fault or kill must not divert it from the
    // remaining steps.
    object->urgent_mask = 0;
    object->cache->cache_ops->lookup_done(object);
    fscache_cookie* cookie = object->cookie;
    // Set before COOKIE_LOOKUP_PENDING is cleared, so that a task woken below can see that there
    // is no backing.
    set_bit(COOKIE_NO_BACKING, &cookie->cookie_flags);
    if (test_and_clear_bit(COOKIE_LOOKUP_PENDING, &cookie->cookie_flags)) {
        smp_mb__after_atomic();
        wake_up_bit(&cookie->cookie_flags, COOKIE_LOOKUP_PENDING);
    }
    done_parent_op(object);
    return &KILL_OBJECT;
}

const fscache_state* fscache_abort_initialisation(fscache_object* object, int) {
    object->urgent_mask = 0;
    fscache_object* parent = object->parent_object;
    // The first test is a cheap one without the lock. It is repeated under the lock because the
    // parent may be taking the child off at that moment, and then the parent puts the reference.
    if (!list_empty(&object->waiting_entry)) {
        spin_lock(&parent->object_lock);
        bool was_waiting = !list_empty(&object->waiting_entry);
        list_del_init(&object->waiting_entry);
        spin_unlock(&parent->object_lock);
        // The reference taken when it joined the list goes with it.
        if (was_waiting) put_object(object);
    }
    return &KILL_OBJECT;
}

// Reached on a fault or kill and again on each EV_ALL_CLEAR, so it must bear repeating. With one
// child left and no operations it goes to wait; once child_objects is 0 the next pass drops the
// object.
const fscache_state* fscache_kill_object(fscache_object* object, int) {
    clear_bit(OBJ_LIVE, &object->object_flags);
    object->urgent_mask = 0;
    spin_lock(&object->object_lock);
    bool waiting = !list_empty(&object->waiting_children);
    if (!waiting && object->op_count == 0 && object->child_objects == 0) {
        spin_unlock(&object->object_lock);
        return &DROP_OBJECT;
    }
    // Queued operations hold op_count up and would keep the object from clearing, so they are
    // started here if none is running to do it on completion.
    if (object->ops_running == 0 && object->op_count > 0) fscache_start_operations(object);
    spin_unlock(&object->object_lock);
    return waiting ? &KILL_DEPENDENTS : &WAIT_FOR_CLEARANCE;
}

const fscache_state* fscache_drop_object(fscache_object* object, int) {
    fscache_cookie* cookie = object->cookie;
    fscache_cache* cache = object->cache;
    FSC_ASSERT(cookie);
    FSC_ASSERT(!hlist_unhashed(&object->cookie_entry));

    spin_lock(&cookie->cookie_lock);
    hlist_del_init(&object->cookie_entry);
    // Only the last backer to leave clears the flag; while others remain, one of them may still
    // carry out the invalidation.
    bool awaken = hlist_empty(&cookie->backers) && test_and_clear_bit(COOKIE_INVALIDATING, &cookie->cookie_flags);
    spin_unlock(&cookie->cookie_lock);
    if (awaken) wake_up_bit(&cookie->cookie_flags, COOKIE_INVALIDATING);

    // A last child raising ALL_CLEAR finishes under this lock first.
    spin_lock(&object->object_lock);
    spin_unlock(&object->object_lock);

    spin_lock(&cache->all_objects_lock);
    list_del_init(&object->cache_entry);
    spin_unlock(&cache->all_objects_lock);

    cache->cache_ops->drop_object(object);

    fscache_object* parent = object->parent_object;
    if (parent) {
        spin_lock(&parent->object_lock);
        parent->child_objects--;
        // The parent may be waiting in WAIT_FOR_CLEARANCE for its last child; the event sends it
        // through the kill state again.
        if (parent->child_objects == 0) raise_event(parent, EV_ALL_CLEAR);
        spin_unlock(&parent->object_lock);
        object->parent_object = nullptr;
    }
    // fscache_object_work_func still holds the reference for this run, so the dispatcher can store
    // OBJECT_DEAD afterwards.
    put_object(object);
    return &OBJECT_DEAD;
}

}  // namespace

const fscache_state* const init_state = &WAIT_FOR_INIT;
const fscache_transition* const init_oob = fscache_osm_init_oob;

void fscache_object_work_func(work_item* work) {
    auto* object = container_of(work, fscache_object, object_work);
    fscache_object_sm_dispatcher(object);
    // Puts the reference that fscache_enqueue_object took for this run; the object may be gone
    // after this.
    put_object(object);
}

void init_object_cong_wait() {
    unsigned cpu;
    // Covers possible CPUs and not just those online, so one brought up later finds its queue
    // ready.
    for_each_possible_cpu(cpu) init_waitqueue_head(&per_cpu(fscache_object_cong_wait, cpu));
}

}  // namespace fscache

using namespace fscache;

void fscache_object_init(fscache_object* object, fscache_cookie* cookie, fscache_cache* cache) {
    atomic_inc(&cache->live_objects);
    object->state = init_state;
    object->urgent_table = init_oob;
    spin_lock_init(&object->object_lock);
    INIT_LIST_HEAD(&object->cache_entry);
    INIT_WORK(&object->object_work, fscache_object_work_func);
    INIT_LIST_HEAD(&object->waiting_children);
    INIT_LIST_HEAD(&object->waiting_entry);
    INIT_LIST_HEAD(&object->queued_ops);
    INIT_HLIST_NODE(&object->cookie_entry);
    object->object_flags = 1UL << OBJ_LIVE;
    object->child_objects = 0;
    object->op_count = 0;
    object->ops_running = 0;
    object->exclusive_ops = 0;
    // Cleared before the object can be queued; a stray bit here would be taken for a real event on
    // the first run.
    object->pending_events = 0;
    object->store_limit_pages = 0;
    object->store_limit_bytes = 0;
    object->cache = cache;
    // Set when the object is attached, which takes the reference that
    // fscache_object_destroy drops: an object discarded before (a lost
    // race, a refused cache's root) holds none.
    (void)cookie;
    object->cookie = nullptr;
    object->parent_object = nullptr;
    object->urgent_mask = FAULT_OR_KILL;
    // Has to equal the urgent mask plus the events of WAIT_FOR_INIT, because the first dispatcher
    // run accepts only what is in this mask. The first EV_CHILD_WAITING then queues the object and
    // leads to INIT_OBJECT.
    object->listen_mask = FAULT_OR_KILL | EVENT_BIT(EV_CHILD_WAITING);
}
EXPORT_SYMBOL(fscache_object_init);

void fscache_enqueue_object(fscache_object* object) {
    BUG_ON(!object);
    if (!object->cache->cache_ops->get_object_ref(object)) return;
    // False means the work is already pending with a reference of its own, so the extra one is
    // returned. After a success the object is not touched again, as the work may already have run.
    if (!queue_work(fscache_object_wq, &object->object_work)) {
        put_object(object);
    } else {
        int cpu = get_cpu();
        // Sleepers wait to hear that the queue is busy, not that it has room.
        if (workqueue_congested(cpu, fscache_object_wq)) wake_up(&per_cpu(fscache_object_cong_wait, cpu));
        put_cpu();
    }
}
EXPORT_SYMBOL(fscache_enqueue_object);

// What follows depends on the urgent table in force. If urgent_mask is already zero the bit is
// only recorded.
void fscache_abort_object(fscache_object* object) { raise_event(object, EV_FAULT); }
EXPORT_SYMBOL(fscache_abort_object);

// Returns true if the queue is congested, at once or after the sleep. timeoutp is given in jiffies
// and receives what is left of it; a signal ends the sleep early.
bool fscache_object_sleep_till_congested(long* timeoutp) {
    if (workqueue_congested(WORK_CPU_UNBOUND, fscache_object_wq)) return true;
    DEFINE_WAIT(wait);
    // The task may move to another CPU after put_cpu; it just goes on waiting on the queue it
    // picked.
    waitqueue_head* cong_wq = &per_cpu(fscache_object_cong_wait, get_cpu());
    put_cpu();
    prepare_to_wait_exclusive(cong_wq, &wait, TASK_INTERRUPTIBLE);
    // Checked again once on the wait queue, so that congestion setting in just before is not slept
    // through.
    if (!workqueue_congested(WORK_CPU_UNBOUND, fscache_object_wq)) *timeoutp = schedule_timeout(*timeoutp);
    finish_wait(cong_wq, &wait);
    return workqueue_congested(WORK_CPU_UNBOUND, fscache_object_wq);
}
EXPORT_SYMBOL(fscache_object_sleep_till_congested);

void fscache_object_lookup_negative(fscache_object* object) {
    fscache_cookie* cookie = object->cookie;
    // Only the first report of a lookup result changes the cookie. After a negative one,
    // fscache_obtained_object leaves COOKIE_NO_DATA set and just marks the object available.
    if (!test_and_set_bit(OBJ_LOOKED_UP, &object->object_flags)) {
        set_bit(COOKIE_NO_DATA, &cookie->cookie_flags);
        clear_bit(COOKIE_NO_BACKING, &cookie->cookie_flags);
        clear_bit_and_wake(COOKIE_LOOKUP_PENDING, &cookie->cookie_flags);
    }
}
EXPORT_SYMBOL(fscache_object_lookup_negative);

void fscache_obtained_object(fscache_object* object) {
    fscache_cookie* cookie = object->cookie;
    if (!test_and_set_bit(OBJ_LOOKED_UP, &object->object_flags)) {
        clear_bit(COOKIE_NO_DATA, &cookie->cookie_flags);
        clear_bit(COOKIE_NO_BACKING, &cookie->cookie_flags);
        clear_bit_and_wake(COOKIE_LOOKUP_PENDING, &cookie->cookie_flags);
    }
    // Outside the test because it must also be set for an object that was first reported negative
    // and has since been created.
    set_bit(OBJ_AVAILABLE, &object->object_flags);
}
EXPORT_SYMBOL(fscache_obtained_object);

void fscache_object_destroy(fscache_object* object) {
    // The cookie is null if the object was never attached. Clearing it afterwards means a second
    // call puts nothing.
    if (object->cookie) {
        cookie_ref_put(object->cookie);
        object->cookie = nullptr;
    }
}
EXPORT_SYMBOL(fscache_object_destroy);
