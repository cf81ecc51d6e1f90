// Read-copy-update grace periods and callbacks: the combining tree, the
// segmented per-CPU callback lists, the grace-period threads and the RCU
// soft interrupt that runs callbacks whose grace period has ended.
#include <ulvek/export.h>
#include "tree.h"

#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/suspend.h>

namespace rcu {

// The three marks form a loop with hysteresis. A CPU runs about ten callbacks per batch until its
// count passes its last recorded base by more than 10000. Its batches then lose their limit, and
// get it back only when the count has fallen to 100 or less.
constinit long blimit = 10;
constinit long qhimark = 10000;
constinit long qlowmark = 100;
// All ones: computed at start-up.
constinit unsigned long jiffies_till_first_fqs = ~0ul;
constinit unsigned long jiffies_till_next_fqs = ~0ul;
constinit unsigned long jiffies_till_sched_qs = 50;
constinit int kthread_prio = 0;
constinit int fanout_leaf = DEFAULT_FANOUT_LEAF;
// While this is false, callbacks whose grace period has ended stay queued, because process_flavor
// will not run them. rcu_spawn_gp_kthread sets it during boot.
constinit bool rcu_scheduler_fully_active = false;

module_param_prefixed(rcutree, blimit, blimit, long, 0444);
module_param_prefixed(rcutree, qhimark, qhimark, long, 0444);
module_param_prefixed(rcutree, qlowmark, qlowmark, long, 0444);
// The forcing intervals can be written at run time, so clamp_fqs reads and bounds them again at
// each use instead of trusting one check at start-up.
module_param_prefixed(rcutree, jiffies_till_first_fqs, jiffies_till_first_fqs, ulong, 0644);
module_param_prefixed(rcutree, jiffies_till_next_fqs, jiffies_till_next_fqs, ulong, 0644);
module_param_prefixed(rcutree, jiffies_till_sched_qs, jiffies_till_sched_qs, ulong, 0644);
module_param_prefixed(rcutree, kthread_prio, kthread_prio, int, 0644);
module_param_prefixed(rcutree, rcu_fanout_leaf, fanout_leaf, int, 0444);

namespace {
constinit per_cpu_var<rcu_cpu_data> sched_data;
constinit per_cpu_var<rcu_cpu_data> bh_data;
}  // namespace

constinit rcu_flavor sched_flavor = {.cpu_data = &sched_data, .queue_fn = call_rcu_sched, .flavor_name = "rcu_sched"};
constinit rcu_flavor bh_flavor = {.cpu_data = &bh_data, .queue_fn = call_rcu_bh, .flavor_name = "rcu_bh"};
// rcu_check_callbacks names the two in this order.
rcu_flavor* const flavors[2] = {&sched_flavor, &bh_flavor};

namespace {

// Geometry: nodes per level followed by the CPU count.
constinit int num_rcu_lvl[MAX_LEVELS + 1] = {1, NR_CPUS, 0, 0, 0};
constinit int rcu_num_lvls = BUILD_LEVELS;
constinit int rcu_num_nodes = BUILD_NODES;

// A CPU's callbacks form one linked list cut into consecutive segments. cb_tail[i] holds the
// address of the next field that ends segment i, and an empty segment has the same tail as the one
// before it. DONE is the first segment, so it is empty when its tail is still the list head
// itself.
inline bool done_has_callbacks(const rcu_cpu_data* rdp) { return rdp->cb_tail[SEG_DONE] != &rdp->cb_head; }
// Anything queued beyond the DONE segment.
inline bool waiting_callbacks(const rcu_cpu_data* rdp) { return *rdp->cb_tail[SEG_DONE] != nullptr; }

void init_callback_list(rcu_cpu_data* rdp) {
    rdp->cb_head = nullptr;
    // Every tail at the head means that every segment is empty. It also leaves the NEXT tail
    // non-null, which elsewhere is the sign that this CPU accepts callbacks.
    for (int i = 0; i < SEG_COUNT; i++) rdp->cb_tail[i] = &rdp->cb_head;
}

// Grace-period number new callbacks need, seen from rnp: the next one when
// the root shows none in progress, else the one after the next.
u32 new_gp_number(rcu_flavor* f, rcu_tree_node* rnp) {
    // With started and completed both 100 at the root, the next grace period, 101, begins after
    // the callback was queued and is enough. With started 101 and completed 100, period 101 may
    // have begun too early to cover it, so the answer is 102. A node below the root cannot tell
    // whether the root has moved on, so it also takes the later number.
    if (rnp == root(f) && rnp->gp_started == rnp->gp_completed) return rnp->gp_completed + 1;
    return rnp->gp_completed + 2;
}

// The second step of starting: asks the thread for a grace period.
bool request_gp(rcu_flavor* f, rcu_cpu_data* rdp) {
    // Before the thread exists nothing is requested and the callbacks simply stay queued. A true
    // result only says that the request is stored: the caller must wake the thread once it has
    // dropped the node lock.
    if (!f->gp_thread || !cpu_needs_another_gp(f, rdp)) return false;
    write_once(f->gp_request, static_cast<u16>(GP_REQ_START));
    return true;
}

// Requests grace period c for this CPU's callbacks (leaf lock held).
bool start_future_gp(rcu_flavor* f, rcu_tree_node* rnp, rcu_cpu_data* rdp) {
    u32 c = new_gp_number(f, rnp);
    // Requests are kept by the parity of the number, which is enough because only the next two
    // periods can be asked for: 101 uses slot 1 and 102 uses slot 0. A slot already set means that
    // someone has asked for this period.
    if (rnp->future_gp_wanted[c & 1]) return false;
    rcu_tree_node* rnp_root = root(f);
    // With a period running, the wish is only recorded and no wake-up is needed, since the thread
    // looks for further work in gp_cleanup when the period ends.
    if (rnp->gp_started != rnp->gp_completed || rnp_root->gp_started != rnp_root->gp_completed) {
        rnp->future_gp_wanted[c & 1]++;
        return false;
    }
    // This build's tree has one node: the leaf is the root, its lock held.
    c = new_gp_number(f, rnp_root);
    // The root may allow an earlier number than the leaf did, so segments labelled with a later
    // period are brought forward to c rather than waiting one period too long.
    for (int i = SEG_DONE; i < SEG_NEXT; i++)
        if (gp_after(rdp->cb_gp[i], c)) rdp->cb_gp[i] = c;
    if (rnp_root->future_gp_wanted[c & 1]) return false;
    rnp_root->future_gp_wanted[c & 1]++;
    if (rnp_root->gp_started != rnp_root->gp_completed) return false;
    return request_gp(f, rdp);
}

// Gives every callback that can wait for the next grace period its number
// (node lock held); true if the thread must be woken.
bool accelerate_cbs(rcu_flavor* f, rcu_tree_node* rnp, rcu_cpu_data* rdp) {
    // A null NEXT tail marks a CPU that takes no callbacks, so its other tails must not be used.
    if (!rdp->cb_tail[SEG_NEXT] || !waiting_callbacks(rdp)) return false;
    u32 c = new_gp_number(f, rnp);
    int i;
    // Searches from the newest segment back for one that holds callbacks due before c; those must
    // keep their number. Everything behind it is merged under c. If WAIT holds callbacks for 101
    // and c is 102, the search stops at WAIT and all later callbacks join the following segment
    // with 102.
    for (i = SEG_NEXT - 1; i > SEG_DONE; i--)
        if (!seg_empty(rdp, i) && !gp_after_eq(rdp->cb_gp[i], c)) break;
    // The last numbered segment is already taken by an earlier period, so there is no room for
    // another number. The newest callbacks stay unnumbered in NEXT until a later call.
    if (++i >= SEG_NEXT) return false;
    for (; i <= SEG_NEXT; i++) {
        rdp->cb_tail[i] = rdp->cb_tail[SEG_NEXT];
        rdp->cb_gp[i] = c;
    }
    return start_future_gp(f, rnp, rdp);
}

// Moves callbacks whose grace period has ended into DONE (node lock held).
bool advance_cbs(rcu_flavor* f, rcu_tree_node* rnp, rcu_cpu_data* rdp) {
    if (!rdp->cb_tail[SEG_NEXT] || !waiting_callbacks(rdp)) return false;
    int i, j;
    // Segments are in grace-period order, so the first one not yet finished ends the search. Each
    // finished one extends DONE just by moving DONE's tail, without touching the callbacks.
    for (i = SEG_WAIT; i < SEG_NEXT; i++) {
        if (!gp_after_eq(rnp->gp_completed, rdp->cb_gp[i])) break;
        rdp->cb_tail[SEG_DONE] = rdp->cb_tail[i];
    }
    // The absorbed segments must not keep tails that lie inside DONE, so they are made empty
    // first. The loop after it then moves the remaining segments down: if WAIT was due at 101 and
    // the next at 102, completing 101 leaves WAIT holding the callbacks for 102.
    for (j = SEG_WAIT; j < i; j++) rdp->cb_tail[j] = rdp->cb_tail[SEG_DONE];
    for (j = SEG_WAIT; i < SEG_NEXT; i++, j++) {
        if (rdp->cb_tail[j] == rdp->cb_tail[SEG_NEXT]) break;
        rdp->cb_tail[j] = rdp->cb_tail[i];
        rdp->cb_gp[j] = rdp->cb_gp[i];
    }
    return accelerate_cbs(f, rnp, rdp);
}

// Root lock held.
bool start_gp(rcu_flavor* f, rcu_cpu_data* rdp) {
    bool wake = advance_cbs(f, root(f), rdp);
    // request_gp stands first so that it runs even when advance_cbs has already asked for a
    // wake-up; the other order would skip it.
    return request_gp(f, rdp) || wake;
}

// Leaf lock held: catches this CPU up with its leaf.
bool __note_gp_changes(rcu_flavor* f, rcu_tree_node* rnp, rcu_cpu_data* rdp) {
    bool wake;
    // When the leaf has completed nothing new, no callback can have become ready and new ones only
    // need numbers. gp_wrap marks a CPU so far behind that comparing its numbers can no longer be
    // relied on, so it takes the full path even if they look equal.
    if (rdp->gp_completed == rnp->gp_completed && !read_once(rdp->gp_wrap)) {
        wake = accelerate_cbs(f, rnp, rdp);
    } else {
        wake = advance_cbs(f, rnp, rdp);
        rdp->gp_completed = rnp->gp_completed;
    }
    // A new grace period makes earlier quiescent states worthless: they may have come before it
    // began. The flag is cleared and the counter snapshot retaken, so only what happens from here
    // on counts. A CPU whose bit is not set in the leaf owes this period no report.
    if (rdp->gp_started != rnp->gp_started || read_once(rdp->gp_wrap)) {
        rdp->gp_started = rnp->gp_started;
        rdp->qs_passed = false;
        rdp->qs_counter_snap = per_cpu(rcu_qs_ctr, rdp->cpu);
        rdp->qs_wanted = (rnp->qs_needed & rdp->leaf_bit) != 0;
        write_once(rdp->gp_wrap, false);
    }
    return wake;
}

void note_gp_changes(rcu_flavor* f, rcu_cpu_data* rdp) {
    unsigned long flags;
    local_irq_save(flags);
    rcu_tree_node* rnp = rdp->leaf;
    // The numbers are compared without the lock, so the common case costs little. If they differ
    // but the lock is busy, giving up loses nothing: the CPU's copies stay out of date and the
    // next call tries again.
    if ((rdp->gp_started == read_once(rnp->gp_started) && rdp->gp_completed == read_once(rnp->gp_completed) &&
         !read_once(rdp->gp_wrap)) ||
        !spin_trylock(&rnp->node_lock)) {
        local_irq_restore(flags);
        return;
    }
    bool wake = __note_gp_changes(f, rnp, rdp);
    spin_unlock_irqrestore(&rnp->node_lock, flags);
    if (wake) wake_gp_thread(f);
}

// Reports this CPU's quiescent state, if the current grace period wants one.
void report_qs_rdp(rcu_flavor* f, rcu_cpu_data* rdp) {
    // This has to come first: it discards a quiescent state left over from an earlier period
    // before the tests below could take it for a current one.
    note_gp_changes(f, rdp);
    if (!rdp->qs_wanted) return;
    u32 ctr = per_cpu(rcu_qs_ctr, rdp->cpu);
    // Either sign will do: the flag set by a noted quiescent state, or a change in the CPU's
    // rcu_qs_ctr since the snapshot.
    if (!rdp->qs_passed && ctr == rdp->qs_counter_snap) return;
    rcu_tree_node* rnp = rdp->leaf;
    unsigned long flags;
    spin_lock_irqsave(&rnp->node_lock, flags);
    // Checked again under the lock, because the forcing pass may have reported for this CPU and
    // let the period end since the unlocked tests.
    if ((!rdp->qs_passed && ctr == rdp->qs_counter_snap) || rdp->gp_started != rnp->gp_started ||
        rnp->gp_completed == rnp->gp_started || rdp->gp_wrap) {
        // It belongs to a grace period that is over.
        rdp->qs_passed = false;
        rdp->qs_counter_snap = per_cpu(rcu_qs_ctr, rdp->cpu);
        spin_unlock_irqrestore(&rnp->node_lock, flags);
        return;
    }
    if (!(rnp->qs_needed & rdp->leaf_bit)) {
        spin_unlock_irqrestore(&rnp->node_lock, flags);
        return;
    }
    rdp->qs_wanted = false;
    // Done before reporting, while the lock is held and this CPU's own bit still keeps the period
    // open. report_qs_rnp releases the lock, so the leaf may not be used after it.
    bool wake = accelerate_cbs(f, rnp, rdp);
    report_qs_rnp(rdp->leaf_bit, f, rnp, flags);
    if (wake) wake_gp_thread(f);
}

// Detaches the DONE segment with interrupts off, runs it with interrupts as the caller had them so
// that callbacks may queue more, then puts back what the batch limit left over.
void invoke_batch(rcu_flavor* f, rcu_cpu_data* rdp) {
    unsigned long flags;
    local_irq_save(flags);
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));
    long bl = rdp->batch_limit;
    rcu_callback* list = rdp->cb_head;
    rcu_callback** tail = rdp->cb_tail[SEG_DONE];
    rdp->cb_head = *tail;
    *tail = nullptr;
    // Segments that ended where DONE did were empty, and their tails point into the detached part.
    // They are moved to the head, or the next callback queued would be linked onto the batch being
    // run.
    for (int i = SEG_NEXT; i >= SEG_DONE; i--)
        if (rdp->cb_tail[i] == tail) rdp->cb_tail[i] = &rdp->cb_head;
    local_irq_restore(flags);

    long count = 0, lazy = 0;
    while (list) {
        // Read before the callback runs, since the callback usually frees the memory that holds
        // it.
        rcu_callback* next = list->next;
        auto fn = reinterpret_cast<unsigned long>(list->func);
        // kfree_call_rcu stores an offset in place of a function. With the head 16 bytes into its
        // object, func is 16 and the object to free starts at list - 16. No real function has an
        // address that low.
        if (fn < LAZY_OFFSET_LIMIT) {
            kfree(reinterpret_cast<char*>(list) - fn);
            lazy++;
        } else {
            list->func(list);
        }
        list = next;
        // The limit counts only when something else wants the CPU: an idle task with no reschedule
        // pending carries on past it. The test follows the call, so at least one callback runs per
        // batch.
        if (++count >= bl && (need_resched() || !is_idle_task(current))) break;
    }

    local_irq_save(flags);
    if (list) {
        *tail = rdp->cb_head;
        rdp->cb_head = list;
        // The leftovers go back in front of anything queued meanwhile. tail is still the last next
        // field of the detached part, which has not run. DONE and the empty segments after it must
        // end there; the first segment with a tail of its own stops the loop.
        for (int i = SEG_DONE; i < SEG_COUNT; i++) {
            if (rdp->cb_tail[i] != &rdp->cb_head) break;
            rdp->cb_tail[i] = tail;
        }
    }
    // Makes the effects of the callbacks visible before the smaller count, so that a CPU seeing
    // the count fall does not find their work still undone.
    smp_mb();
    rdp->lazy_count -= lazy;
    rdp->cb_count -= count;
    if (rdp->batch_limit == BATCH_UNLIMITED && rdp->cb_count <= qlowmark) rdp->batch_limit = blimit;
    // An empty list resets the base for the next flood. Otherwise the base follows only a fall of
    // more than qhimark: with a base of 25000, a count of 14000 is below 15000 and becomes the new
    // base.
    if (rdp->cb_count == 0 && rdp->count_at_last_force != 0) {
        rdp->count_at_last_force = 0;
        rdp->force_count_snap = f->force_count;
    } else if (rdp->cb_count < rdp->count_at_last_force - qhimark) {
        rdp->count_at_last_force = rdp->cb_count;
    }
    WARN_ON_ONCE((rdp->cb_head == nullptr) != (rdp->cb_count == 0));
    local_irq_restore(flags);
    // A batch cut short raises the soft interrupt again, so the rest need no new event to get run.
    if (done_has_callbacks(rdp) && cpu_online(smp_processor_id())) raise_softirq(RCU_SOFTIRQ);
}

// The order lets one pass do the most: adopted callbacks are in the list before numbers are given
// out, and reporting may move callbacks into DONE, which are then run at the end. Interrupts are
// off for the steps that look at the list, because an interrupt may queue callbacks.
void process_flavor(rcu_flavor* f, unsigned cpu) {
    rcu_cpu_data* rdp = rdp_of(f, cpu);
    WARN_ON_ONCE(!rdp->been_online);
    unsigned long flags;
    if (have_orphans(f)) {
        local_irq_save(flags);
        adopt_orphans(f);
        local_irq_restore(flags);
    }
    report_qs_rdp(f, rdp);
    local_irq_save(flags);
    if (cpu_needs_another_gp(f, rdp)) {
        spin_lock(&root(f)->node_lock);
        bool wake = start_gp(f, rdp);
        spin_unlock_irqrestore(&root(f)->node_lock, flags);
        if (wake) wake_gp_thread(f);
    } else {
        local_irq_restore(flags);
    }
    if (done_has_callbacks(rdp) && read_once(rcu_scheduler_fully_active)) invoke_batch(f, rdp);
}

void rcu_process_callbacks(softirq_action*) {
    unsigned cpu = smp_processor_id();
    if (!cpu_online(cpu)) return;
    for (rcu_flavor* f : flavors) process_flavor(f, cpu);
}

// Holds every callback of the offline CPU for an online one (adopt_lock held).
void queue_orphan(rcu_flavor* f, rcu_callback* head, bool lazy) {
    *f->orphans_waiting.tail = head;
    f->orphans_waiting.tail = &head->next;
    f->orphan_count++;
    if (lazy) f->orphan_lazy_count++;
}

void __call_rcu_core(rcu_flavor* f, rcu_cpu_data* rdp, rcu_callback* head) {
    // Nearly every call leaves here. From a base of 0, the 10001st queued callback is the first to
    // go on. Interrupts must be off already, which is why the root lock below is taken without
    // saving flags.
    if (rdp->cb_count <= rdp->count_at_last_force + qhimark) return;
    note_gp_changes(f, rdp);
    if (!gp_in_progress(f)) {
        rcu_tree_node* rnp_root = root(f);
        spin_lock(&rnp_root->node_lock);
        bool wake = start_gp(f, rdp);
        spin_unlock(&rnp_root->node_lock);
        if (wake) wake_gp_thread(f);
        return;
    }
    rdp->batch_limit = BATCH_UNLIMITED;
    // Forcing is skipped if a forcing pass has run since the last snapshot, or if the new callback
    // is the first one waiting: hurrying the current period would not help a callback that has to
    // wait for a later one.
    if (f->force_count == rdp->force_count_snap && *rdp->cb_tail[SEG_DONE] != head) force_quiescent_state(f);
    rdp->force_count_snap = f->force_count;
    rdp->count_at_last_force = rdp->cb_count;
}

// Waits on gp_wq for up to j jiffies until cond; true when it timed out.
template <typename Cond>
bool gp_wait_timeout(rcu_flavor* f, long j, Cond cond) {
    DEFINE_WAIT(w);
    long left = j;
    bool met = false;
    for (;;) {
        // The task is put on the queue before the condition is tested, so a wake-up arriving
        // between the test and the sleep is not lost. A timeout of 0 tests once and reports that
        // time ran out; a signal ends the wait but does not count as a timeout.
        prepare_to_wait(&f->gp_wq, &w, TASK_INTERRUPTIBLE);
        if ((met = cond())) break;
        if (left <= 0 || signal_pending(current)) break;
        left = schedule_timeout(left);
    }
    finish_wait(&f->gp_wq, &w);
    return !met && left <= 0;
}

// Starts a grace period in two steps: the flavour's number goes up under the root lock, then each
// node copies it and lists the CPUs to wait for. Returns false if there was no request, and the
// thread goes back to waiting.
bool gp_init(rcu_flavor* f) {
    f->gp_last_activity = jiffies;
    rcu_tree_node* rnp_root = root(f);
    spin_lock_irq(&rnp_root->node_lock);
    if (!f->gp_request) {
        spin_unlock_irq(&rnp_root->node_lock);
        return false;
    }
    f->gp_request = 0;
    if (WARN_ON_ONCE(gp_in_progress(f))) {
        spin_unlock_irq(&rnp_root->node_lock);
        return false;
    }
    // The stall deadline is set before the new number can be seen. The barrier keeps that order,
    // so a CPU that checks early does not measure the new period against the old deadline.
    record_gp_stall_check_time(f);
    smp_mb();
    write_once(f->gp_started, f->gp_started + 1);
    spin_unlock_irq(&rnp_root->node_lock);

    // Holds off prepare_cpu and cleanup_dead_cpu, so the set of online CPUs stays fixed while it
    // is copied into the nodes.
    mutex_lock(&f->hotplug_mutex);
    for (int n = 0; n < rcu_num_nodes; n++) {
        rcu_tree_node* rnp = &f->nodes[n];
        spin_lock_irq(&rnp->node_lock);
        WARN_ON_ONCE(rnp->qs_needed);
        // Only CPUs online at this moment are waited for. One that comes up later cannot hold
        // references from before the period began.
        rnp->qs_needed = rnp->qs_online;
        write_once(rnp->gp_started, f->gp_started);
        WARN_ON_ONCE(rnp->gp_completed != f->gp_completed);
        write_once(rnp->gp_completed, f->gp_completed);
        rcu_cpu_data* rdp = rdp_of(f, smp_processor_id());
        if (rnp == rdp->leaf) ignore_result(__note_gp_changes(f, rnp, rdp));
        spin_unlock_irq(&rnp->node_lock);
        rcu_all_qs_if_not_rescheduled();
        f->gp_last_activity = jiffies;
    }
    mutex_unlock(&f->hotplug_mutex);
    return true;
}

// Ends the period from the nodes upward: the flavour's own completed number is written last, so
// the period still counts as in progress until every node has its final number.
void gp_cleanup(rcu_flavor* f) {
    f->gp_last_activity = jiffies;
    bool needgp = false;
    for (int n = 0; n < rcu_num_nodes; n++) {
        rcu_tree_node* rnp = &f->nodes[n];
        spin_lock_irq(&rnp->node_lock);
        write_once(rnp->gp_completed, f->gp_started);
        rcu_cpu_data* rdp = rdp_of(f, smp_processor_id());
        // The call stands before the old value of needgp so that it is always made; it also moves
        // this CPU's callbacks.
        if (rnp == rdp->leaf) needgp = __note_gp_changes(f, rnp, rdp) || needgp;
        // Frees the parity slot for the period two later: once 101 is complete, slot 1 stands for
        // 103.
        rnp->future_gp_wanted[rnp->gp_completed & 1] = 0;
        spin_unlock_irq(&rnp->node_lock);
        rcu_all_qs_if_not_rescheduled();
        f->gp_last_activity = jiffies;
    }
    rcu_tree_node* rnp_root = root(f);
    spin_lock_irq(&rnp_root->node_lock);
    smp_mb();
    write_once(f->gp_completed, f->gp_started);
    rcu_cpu_data* rdp = rdp_of(f, smp_processor_id());
    needgp = advance_cbs(f, rnp_root, rdp) || needgp;
    // Asked for under the root lock. No wake-up is needed, because the thread runs this itself and
    // tests the request word before it next sleeps.
    if (needgp || cpu_needs_another_gp(f, rdp)) write_once(f->gp_request, static_cast<u16>(GP_REQ_START));
    spin_unlock_irq(&rnp_root->node_lock);
}

// Writes the bounded value back, so the parameter shows what is in force: 5000 becomes 1000. Later
// intervals use a lower bound of 1, as 0 would make the thread loop without sleeping.
unsigned long clamp_fqs(unsigned long* param, unsigned long lo) {
    unsigned long j = read_once(*param);
    if (j > 1000) write_once(*param, j = 1000);
    else if (j < lo) write_once(*param, j = lo);
    return j;
}

void force_qs_rnp(rcu_flavor* f, bool (*test)(rcu_cpu_data*)) {
    rcu_tree_node* leaves = f->level_first[rcu_num_lvls - 1];
    for (rcu_tree_node* rnp = leaves; rnp < f->nodes + rcu_num_nodes; rnp++) {
        rcu_all_qs_if_not_rescheduled();
        unsigned long flags;
        spin_lock_irqsave(&rnp->node_lock, flags);
        if (!gp_in_progress(f)) {
            spin_unlock_irqrestore(&rnp->node_lock, flags);
            return;
        }
        if (!rnp->qs_needed) {
            spin_unlock_irqrestore(&rnp->node_lock, flags);
            continue;
        }
        u32 mask = 0;
        u32 bit = 1;
        // Bit 0 stands for cpu_lo, so on a node starting at CPU 0, CPU 1 has bit 2. The test runs
        // only for CPUs still owing a report, since it also records snapshots and may ask the CPU
        // to reschedule.
        for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++, bit <<= 1)
            if ((rnp->qs_needed & bit) && test(rdp_of(f, cpu))) mask |= bit;
        if (mask)
            report_qs_rnp(mask, f, rnp, flags);
        else
            spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
}

// Each turn of the outer loop is one grace period: wait for a request, start it, force slow CPUs
// until the root waits for nobody, then clean up. This thread alone starts and completes periods,
// so the two never overlap.
int rcu_gp_kthread(void* arg) {
    auto* f = static_cast<rcu_flavor*>(arg);
    rcu_tree_node* rnp_root = root(f);
    for (;;) {
        for (;;) {
            write_once(f->gp_wait_state, static_cast<s16>(GP_WAIT_START));
            ignore_result(wait_event_interruptible(f->gp_wq, read_once(f->gp_request) & GP_REQ_START));
            if (gp_init(f)) break;
            rcu_all_qs_if_not_rescheduled();
            WARN_ON(signal_pending(current));
        }
        unsigned long j = clamp_fqs(&jiffies_till_first_fqs, 0);
        bool first = true, timed_out = true;
        for (;;) {
            // The deadline moves only after a wait that ran its full time, so an early wake-up
            // cannot keep postponing the forcing pass.
            if (timed_out) f->next_force_at = jiffies + j;
            write_once(f->gp_wait_state, static_cast<s16>(GP_WAIT_FORCE));
            timed_out = gp_wait_timeout(f, static_cast<long>(j), [&] {
                return (read_once(f->gp_request) & GP_REQ_FORCE) || !read_once(rnp_root->qs_needed);
            });
            if (!read_once(rnp_root->qs_needed)) break;
            bool forced = read_once(f->gp_request) & GP_REQ_FORCE;
            if (time_after_eq(jiffies, f->next_force_at) || forced) {
                f->gp_last_activity = jiffies;
                f->force_count++;
                // The first pass records each CPU's idle counter and accepts CPUs that are idle
                // now. Later passes compare with that record, so they must not come first.
                force_qs_rnp(f, first ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs);
                first = false;
                if (read_once(f->gp_request) & GP_REQ_FORCE) {
                    // force_quiescent_state changes the same word under this lock. Clearing the
                    // bit without it could lose a request stored at the same moment.
                    spin_lock_irq(&rnp_root->node_lock);
                    f->gp_request &= static_cast<u16>(~GP_REQ_FORCE);
                    spin_unlock_irq(&rnp_root->node_lock);
                }
                rcu_all_qs_if_not_rescheduled();
            } else {
                rcu_all_qs_if_not_rescheduled();
                WARN_ON(signal_pending(current));
            }
            j = clamp_fqs(&jiffies_till_next_fqs, 1);
        }
        gp_cleanup(f);
    }
    return 0;
}

void init_one(rcu_flavor* f, u8 bit) {
    if (rcu_num_lvls > BUILD_LEVELS) panic("rcu_init_one: rcu_num_lvls overflow");
    int cpus = static_cast<int>(nr_cpu_ids);
    for (int l = 0; l < rcu_num_lvls; l++) {
        f->level_count[l] = num_rcu_lvl[l];
        f->level_first[l] = l == 0 ? f->nodes : f->level_first[l - 1] + f->level_count[l - 1];
    }
    for (int l = rcu_num_lvls - 1; l >= 0; l--) {
        int below = num_rcu_lvl[l + 1];
        // Rounds up the number of children per node. One node over two CPUs gives (2 + 1 - 1) / 1
        // = 2. The entry after the last level holds the CPU count, so the leaves need no special
        // case.
        f->level_spread[l] = static_cast<u8>((below + f->level_count[l] - 1) / f->level_count[l]);
    }
    f->flavor_bit = bit;
    for (int l = 0; l < rcu_num_lvls; l++) {
        int stride = 1;
        // The product of the spreads from this level down is the number of CPUs one node covers.
        // With a single level and a spread of 2, node 0 covers CPUs 0 to 1.
        for (int k = l; k < rcu_num_lvls; k++) stride *= f->level_spread[k];
        for (int j = 0; j < f->level_count[l]; j++) {
            rcu_tree_node* rnp = f->level_first[l] + j;
            spin_lock_init(&rnp->node_lock);
            spin_lock_init(&rnp->fqs_lock);
            rnp->gp_started = f->gp_started;
            rnp->gp_completed = f->gp_completed;
            rnp->qs_needed = rnp->qs_online = 0;
            rnp->cpu_lo = j * stride;
            rnp->cpu_hi = (j + 1) * stride - 1;
            if (rnp->cpu_hi >= cpus) rnp->cpu_hi = cpus - 1;
            rnp->tree_level = static_cast<u8>(l);
            if (l == 0) {
                rnp->parent = nullptr;
                rnp->parent_index = 0;
                rnp->parent_bit = 0;
            } else {
                rnp->parent_index = static_cast<u8>(j % f->level_spread[l - 1]);
                rnp->parent_bit = 1u << rnp->parent_index;
                rnp->parent = f->level_first[l - 1] + j / f->level_spread[l - 1];
            }
        }
    }
    init_waitqueue_head(&f->gp_wq);
    spin_lock_init(&f->adopt_lock);
    // An empty orphan list has its tail at its own head, so appending needs no test for empty. The
    // address lies inside the flavour, so these lists cannot be set by copying another flavour's.
    f->orphans_waiting = {nullptr, &f->orphans_waiting.head};
    f->orphans_ready = {nullptr, &f->orphans_ready.head};
    mutex_init(&f->hotplug_mutex);
    mutex_init(&f->barrier_gate);
    init_completion(&f->barrier_done_event);
    rcu_tree_node* leaves = f->level_first[rcu_num_lvls - 1];
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        rcu_cpu_data* rdp = rdp_of(f, cpu);
        rcu_tree_node* leaf = leaves;
        while (cpu > leaf->cpu_hi) leaf++;
        rdp->leaf = leaf;
        rdp->leaf_bit = 1u << (cpu - leaf->cpu_lo);
        rdp->dynticks = &per_cpu(dynticks, cpu);
        WARN_ON_ONCE(rdp->dynticks->nesting != NEST_TASK_RUNNING);
        WARN_ON_ONCE(atomic_read(&rdp->dynticks->counter) != 1);
        rdp->cpu = cpu;
        rdp->flavor = f;
        init_callback_list(rdp);
        rdp->cb_tail[SEG_NEXT] = nullptr;  // not prepared yet: accepts nothing
    }
}

// Boot-time geometry from rcu_fanout_leaf.
void init_geometry() {
    // With two CPUs both intervals become 3 jiffies. All ones means not given at boot; any other
    // value is kept and bounded later by clamp_fqs.
    unsigned long d = 3 + nr_cpu_ids / 256;
    if (jiffies_till_first_fqs == ~0ul) jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == ~0ul) jiffies_till_next_fqs = d;
    int cpus = static_cast<int>(nr_cpu_ids);
    if (fanout_leaf == DEFAULT_FANOUT_LEAF && cpus == NR_CPUS) return;
    pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", fanout_leaf, cpus);
    // capacity[i] is the number of CPUs that a tree of i levels can cover; entry 0 is a single
    // CPU, which makes the last level computed below come out as the CPU count.
    long capacity[MAX_LEVELS + 1] = {1, fanout_leaf};
    for (int i = 2; i <= MAX_LEVELS; i++) capacity[i] = capacity[i - 1] * FANOUT;
    // Values the node masks or the level limit cannot hold are refused with a warning, and the
    // geometry fixed at build time stays in use.
    if (fanout_leaf < DEFAULT_FANOUT_LEAF || fanout_leaf > FANOUT || cpus > capacity[MAX_LEVELS]) {
        WARN_ON(1);
        return;
    }
    int levels = 1;
    while (cpus > capacity[levels]) levels++;
    int nodes = 0;
    for (int j = 0; j <= MAX_LEVELS; j++) {
        // Rounded-up division by what one node at level j covers. Two CPUs and a leaf capacity of
        // 32 give (2 + 31) / 32 = 1 node, then 2 for the CPUs themselves. Unused levels become 0.
        num_rcu_lvl[j] = j <= levels ? static_cast<int>((cpus + capacity[levels - j] - 1) / capacity[levels - j]) : 0;
        if (j < levels) nodes += num_rcu_lvl[j];
    }
    rcu_num_lvls = levels;
    rcu_num_nodes = nodes;
}

constinit notifier rcu_cpu_nb = {.notifier_call = nullptr, .next = nullptr, .priority = 0};
constinit notifier rcu_pm_nb = {.notifier_call = rcu_pm_notify, .next = nullptr, .priority = 0};

int rcu_spawn_gp_kthread() {
    int prio = kthread_prio;
    if (prio < 0) prio = 0;
    if (prio > 99) prio = 99;
    if (prio != kthread_prio) pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", prio, kthread_prio);
    kthread_prio = prio;
    write_once(rcu_scheduler_fully_active, true);
    for (rcu_flavor* f : flavors) {
        task_struct* t = kthread_create(rcu_gp_kthread, f, "%s", f->flavor_name);
        BUG_ON(IS_ERR(t));
        // request_gp tests gp_thread under this lock, so it sees either no thread or a usable one.
        // The priority is set before the first wake-up, so the thread never runs its loop at
        // another one.
        spin_lock_irq(&root(f)->node_lock);
        f->gp_thread = t;
        if (prio) ignore_result(sched_setscheduler_nocheck(t, SCHED_FIFO, prio));
        spin_unlock_irq(&root(f)->node_lock);
        wake_up_process(t);
    }
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);

}  // namespace

bool cpu_has_callbacks(rcu_cpu_data* rdp) { return rdp->cb_head != nullptr; }


void wake_gp_thread(rcu_flavor* f) {
    task_struct* t = read_once(f->gp_thread);
    // There is nothing to wake for with an empty request word: a thread in its forcing wait then
    // finds the finished root when its interval runs out. The thread also has no need to wake
    // itself.
    if (!t || current == t || !read_once(f->gp_request)) return;
    wake_up(&f->gp_wq);
}

// Entered with rnp's lock held and always returns with it released and flags restored. Clears bits
// upward as long as each node has nobody left to wait for. If needed is 3, a report of 2 leaves 1
// and stops; the later report of 1 empties the node and moves on to the parent.
void report_qs_rnp(u32 mask, rcu_flavor* f, rcu_tree_node* rnp, unsigned long flags) {
    for (;;) {
        if (!(rnp->qs_needed & mask)) {
            spin_unlock_irqrestore(&rnp->node_lock, flags);
            return;
        }
        rnp->qs_needed &= ~mask;
        if (rnp->qs_needed) {
            spin_unlock_irqrestore(&rnp->node_lock, flags);
            return;
        }
        // Read while the lock is still held, then the child is released before the parent is
        // locked, so the climb holds one node lock at a time.
        mask = rnp->parent_bit;
        if (!rnp->parent) break;
        spin_unlock_irqrestore(&rnp->node_lock, flags);
        rnp = rnp->parent;
        spin_lock_irqsave(&rnp->node_lock, flags);
    }
    WARN_ON(!gp_in_progress(f));
    spin_unlock_irqrestore(&rnp->node_lock, flags);
    wake_gp_thread(f);
}

void force_quiescent_state(rcu_flavor* f) {
    if (read_once(f->gp_request) & GP_REQ_FORCE) return;
    unsigned long flags;
    local_irq_save(flags);
    // One node: the funnel is the root's fqs_lock alone.
    rcu_tree_node* rnp_root = root(f);
    // A busy lock means another CPU is already making the same request, so this one can leave. The
    // node lock is taken before fqs_lock is released, which keeps later callers turning away while
    // this one waits.
    if (!spin_trylock(&rnp_root->fqs_lock)) {
        local_irq_restore(flags);
        return;
    }
    spin_lock(&rnp_root->node_lock);
    spin_unlock(&rnp_root->fqs_lock);
    if (f->gp_request & GP_REQ_FORCE) {
        spin_unlock_irqrestore(&rnp_root->node_lock, flags);
        return;
    }
    // Adds the bit to the word instead of replacing it, so a pending request to start is kept.
    write_once(f->gp_request, static_cast<u16>(f->gp_request | GP_REQ_FORCE));
    spin_unlock_irqrestore(&rnp_root->node_lock, flags);
    wake_gp_thread(f);
}

void __call_rcu(rcu_callback* head, void (*func)(rcu_callback*), rcu_flavor* f, bool lazy) {
    // An odd address is reported because callback heads are expected to be aligned.
    WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & 1);
    head->func = func;
    head->next = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = smp_processor_id();
    rcu_cpu_data* rdp = rdp_of(f, cpu);
    // A bare CPU's callbacks go to a queue of their own, not to the flavour's segments.
    if (rdp->bare) {
        bare_queue_callback(head);
        local_irq_restore(flags);
        return;
    }
    if (!rdp->cb_tail[SEG_NEXT]) {
        // This CPU runs no callbacks: an online CPU adopts the callback at
        // its next RCU soft interrupt, so no barrier or wait can miss it.
        spin_lock(&f->adopt_lock);
        queue_orphan(f, head, lazy);
        spin_unlock(&f->adopt_lock);
        local_irq_restore(flags);
        return;
    }
    // Counted before it is linked, with the barrier between, so another CPU cannot find a callback
    // in the list while the count still leaves it out. invoke_batch keeps the matching order when
    // it takes callbacks away.
    rdp->cb_count++;
    if (lazy) rdp->lazy_count++;
    smp_mb();
    *rdp->cb_tail[SEG_NEXT] = head;
    rdp->cb_tail[SEG_NEXT] = &head->next;
    bool online = cpu_online(cpu);
    // A CPU that RCU takes for idle might not look at its list soon, so the soft interrupt is
    // raised to make it notice the callback.
    if (!__rcu_is_watching() && online) __raise_softirq_irqoff(RCU_SOFTIRQ);
    // flags holds the caller's state. A caller with interrupts off may hold locks that waking the
    // thread would need, so for it the callback is only queued.
    if (!arch_irqs_disabled_flags(flags) && online) __call_rcu_core(f, rdp, head);
    local_irq_restore(flags);
}


// Takes callbacks left by other CPUs into this CPU's list; interrupts must be off. Ready ones go
// at the end of DONE, the others at the very end without a number, so they wait for a full new
// grace period.
void adopt_orphans(rcu_flavor* f) {
    rcu_cpu_data* rdp = rdp_of(f, smp_processor_id());
    if (!rdp->cb_tail[SEG_NEXT] || rdp->bare) return;
    spin_lock(&f->adopt_lock);
    rdp->lazy_count += f->orphan_lazy_count;
    rdp->cb_count += f->orphan_count;
    f->orphan_lazy_count = 0;
    f->orphan_count = 0;
    if (f->orphans_ready.head) {
        *f->orphans_ready.tail = *rdp->cb_tail[SEG_DONE];
        *rdp->cb_tail[SEG_DONE] = f->orphans_ready.head;
        // Runs from NEXT down because DONE's tail is what the others are compared with. Were it
        // changed first, the empty segments after it would no longer match and would keep tails
        // inside DONE.
        for (int i = SEG_NEXT; i >= SEG_DONE; i--)
            if (rdp->cb_tail[i] == rdp->cb_tail[SEG_DONE]) rdp->cb_tail[i] = f->orphans_ready.tail;
        f->orphans_ready = {nullptr, &f->orphans_ready.head};
    }
    if (f->orphans_waiting.head) {
        *rdp->cb_tail[SEG_NEXT] = f->orphans_waiting.head;
        rdp->cb_tail[SEG_NEXT] = f->orphans_waiting.tail;
        f->orphans_waiting = {nullptr, &f->orphans_waiting.head};
    }
    spin_unlock(&f->adopt_lock);
    if (done_has_callbacks(rdp)) __raise_softirq_irqoff(RCU_SOFTIRQ);
}

void prepare_cpu(rcu_flavor* f, unsigned cpu) {
    rcu_cpu_data* rdp = rdp_of(f, cpu);
    mutex_lock(&f->hotplug_mutex);
    rcu_tree_node* rnp_root = root(f);
    unsigned long flags;
    spin_lock_irqsave(&rnp_root->node_lock, flags);
    rdp->been_online = true;
    rdp->count_at_last_force = 0;
    rdp->force_count_snap = f->force_count;
    rdp->batch_limit = blimit;
    // A list that is already set up may hold callbacks, and resetting it would lose them.
    if (!rdp->cb_tail[SEG_NEXT]) init_callback_list(rdp);
    rdp->dynticks->nesting = NEST_TASK_RUNNING;
    // An odd counter means that the CPU is not idle. It is moved on only when even, so a CPU
    // already marked busy stays so.
    if (!(atomic_read(&rdp->dynticks->counter) & 1)) atomic_inc(&rdp->dynticks->counter);
    spin_unlock(&rnp_root->node_lock);

    u32 mask = rdp->leaf_bit;
    // Marks the CPU online up the tree and stops at the first node that already had the bit, since
    // its ancestors then have theirs.
    for (rcu_tree_node* rnp = rdp->leaf; rnp; rnp = rnp->parent) {
        spin_lock(&rnp->node_lock);
        u32 had = rnp->qs_online & mask;
        rnp->qs_online |= mask;
        if (rnp == rdp->leaf) {
            // Both numbers start from the completed one. With the leaf at 101 started and 100
            // completed, the CPU begins at 100 and 100, notices 101 later, and finds that its
            // report is not wanted there.
            rdp->gp_started = rdp->gp_completed = rnp->gp_completed;
            rdp->qs_passed = false;
            rdp->qs_counter_snap = per_cpu(rcu_qs_ctr, cpu);
            rdp->qs_wanted = false;
        }
        mask = rnp->parent_bit;
        spin_unlock(&rnp->node_lock);
        if (had) break;
    }
    local_irq_restore(flags);
    mutex_unlock(&f->hotplug_mutex);
}

void cleanup_dead_cpu(rcu_flavor* f, unsigned cpu) {
    rcu_cpu_data* rdp = rdp_of(f, cpu);
    mutex_lock(&f->hotplug_mutex);
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&f->adopt_lock);
    // The waiting part is cut off first, so what remains at the head is exactly the DONE segment.
    // The counts move as a whole, because both parts go to the orphan lists under the same lock.
    if (rdp->cb_tail[SEG_NEXT] && rdp->cb_head) {
        f->orphan_lazy_count += rdp->lazy_count;
        f->orphan_count += rdp->cb_count;
        rdp->lazy_count = rdp->cb_count = 0;
        // Waiting callbacks start over; ready ones run at once where adopted.
        if (waiting_callbacks(rdp)) {
            *f->orphans_waiting.tail = *rdp->cb_tail[SEG_DONE];
            f->orphans_waiting.tail = rdp->cb_tail[SEG_NEXT];
            *rdp->cb_tail[SEG_DONE] = nullptr;
        }
        if (rdp->cb_head) {
            *f->orphans_ready.tail = rdp->cb_head;
            f->orphans_ready.tail = rdp->cb_tail[SEG_DONE];
        }
        init_callback_list(rdp);
    }
    spin_unlock(&f->adopt_lock);
    // Called after adopt_lock is released, since it takes that lock itself. The callbacks normally
    // land on the CPU doing the cleanup.
    adopt_orphans(f);
    local_irq_restore(flags);

    rcu_tree_node* rnp = rdp->leaf;
    spin_lock_irqsave(&rnp->node_lock, flags);
    u32 mask = rdp->leaf_bit;
    rnp->qs_online &= ~mask;
    // A node without online CPUs must leave its parent's mask too, or the next grace period would
    // wait for a node that nobody can report for. The climb stops at the first ancestor with CPUs
    // left.
    for (rcu_tree_node* child = rnp; !child->qs_online && child->parent;) {
        rcu_tree_node* parent = child->parent;
        spin_lock(&parent->node_lock);
        parent->qs_online &= ~child->parent_bit;
        spin_unlock(&parent->node_lock);
        child = parent;
    }
    // Reports on behalf of the dead CPU, which can no longer do so itself; a period already
    // waiting for it would otherwise hang. This also releases the leaf lock.
    report_qs_rnp(mask, f, rnp, flags);
    WARN_ONCE(rdp->cb_count != 0 || rdp->cb_head != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              static_cast<unsigned long>(rdp->cb_count), rdp->cb_head);
    init_callback_list(rdp);
    rdp->cb_tail[SEG_NEXT] = nullptr;
    mutex_unlock(&f->hotplug_mutex);
}

// Reads the counts without locks, so while callbacks are being queued, run or moved the sum is
// only an estimate. Orphans are included because they belong to no CPU's count.
long total_callbacks(rcu_flavor* f) {
    long n = read_once(f->orphan_count);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) n += read_once(rdp_of(f, cpu)->cb_count);
    return n;
}

}  // namespace rcu

using namespace rcu;

void call_rcu_sched(rcu_callback* head, void (*func)(rcu_callback*)) { __call_rcu(head, func, &sched_flavor, false); }
EXPORT_SYMBOL(call_rcu_sched);
void call_rcu_bh(rcu_callback* head, void (*func)(rcu_callback*)) { __call_rcu(head, func, &bh_flavor, false); }
EXPORT_SYMBOL(call_rcu_bh);
// This kernel does not pre-empt readers: rcu_sched is the general flavour.
void call_rcu(rcu_callback* head, void (*func)(rcu_callback*)) { __call_rcu(head, func, &sched_flavor, false); }

void kfree_call_rcu(rcu_callback* head, unsigned long offset) {
    // The offset travels in the function's place and is recognised in invoke_batch by being small.
    // The lazy flag keeps it in a separate count as well.
    __call_rcu(head, reinterpret_cast<void (*)(rcu_callback*)>(offset), &sched_flavor, true);
}
EXPORT_SYMBOL(kfree_call_rcu);

unsigned long rcu_batches_started_sched() { return read_once(sched_flavor.gp_started); }
unsigned long rcu_batches_started_bh() { return read_once(bh_flavor.gp_started); }
unsigned long rcu_batches_started() { return rcu_batches_started_sched(); }
unsigned long rcu_batches_completed_sched() { return read_once(sched_flavor.gp_completed); }
unsigned long rcu_batches_completed_bh() { return read_once(bh_flavor.gp_completed); }
unsigned long rcu_batches_completed() { return rcu_batches_completed_sched(); }

unsigned long get_state_synchronize_rcu() {
    // Orders the caller's earlier changes before the read, so any grace period with a number after
    // the returned one began after those changes.
    smp_mb();
    return read_once(sched_flavor.gp_started);
}

// For a torture tester: a flavour's request word and numbers (type 0 or 2:
// rcu_sched, 1: rcu_bh, others: zeros), and its test phase and progress.
void rcutorture_get_gp_data(int type, int* flags, unsigned long* gp_started, unsigned long* gp_completed) {
    rcu_flavor* f = type == 0 || type == 2 ? &sched_flavor : type == 1 ? &bh_flavor : nullptr;
    *flags = f ? read_once(f->gp_request) : 0;
    *gp_started = f ? read_once(f->gp_started) : 0;
    *gp_completed = f ? read_once(f->gp_completed) : 0;
}

namespace {
constinit unsigned long torture_test_seq, torture_progress;
}  // namespace

void rcutorture_record_test_transition() {
    torture_test_seq++;
    torture_progress = 0;
}
void rcutorture_record_progress() { torture_progress++; }
void do_trace_rcu_torture_read(const char*, rcu_callback*, unsigned long, unsigned long, unsigned long) {}
void rcu_early_boot_tests() {}

void rcu_sched_force_quiescent_state() { force_quiescent_state(&sched_flavor); }
void rcu_force_quiescent_state() { force_quiescent_state(&sched_flavor); }
void rcu_bh_force_quiescent_state() { force_quiescent_state(&bh_flavor); }

unsigned long rcu_pending_callbacks() {
    return static_cast<unsigned long>(total_callbacks(&sched_flavor) + total_callbacks(&bh_flavor) + bare_queued());
}

void exit_rcu() {}

namespace {
int rcu_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    auto cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    // The frozen bit is masked off, so CPUs taken down and brought up around suspend go through
    // the same steps. A cancelled start is undone as if the CPU had died.
    switch (action & ~static_cast<unsigned long>(CPU_TASKS_FROZEN)) {
    case CPU_UP_PREPARE:
        for (rcu_flavor* f : flavors) prepare_cpu(f, cpu);
        break;
    case CPU_DEAD:
    case CPU_UP_CANCELED:
        for (rcu_flavor* f : flavors) cleanup_dead_cpu(f, cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}
}  // namespace

void rcu_bare_cpu_start(unsigned int cpu) {
    for (rcu_flavor* f : flavors) {
        // The CPU enters the tree like any other, so grace periods wait for it. Only then does the
        // flag turn its callbacks away from the segmented list.
        prepare_cpu(f, cpu);
        rdp_of(f, cpu)->bare = true;
    }
}

void rcu_bare_cpu_stop(unsigned int cpu) {
    // The separate queue is emptied before the CPU leaves the tree, and the flag is dropped last,
    // so a callback cannot slip into the segmented list during the cleanup.
    bare_hand_over(cpu);
    for (rcu_flavor* f : flavors) {
        cleanup_dead_cpu(f, cpu);
        rdp_of(f, cpu)->bare = false;
    }
}

void rcu_init() {
    pr_info("Hierarchical RCU implementation.\n");
    if (fanout_leaf != DEFAULT_FANOUT_LEAF) pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", fanout_leaf);
    if (nr_cpu_ids != NR_CPUS)
        pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS, nr_cpu_ids);
    // The level sizes must be final before init_one lays out the nodes and ties each CPU to its
    // leaf.
    init_geometry();
    init_one(&bh_flavor, 1);
    init_one(&sched_flavor, 2);
    open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
    rcu_cpu_nb.notifier_call = rcu_cpu_notify;
    register_cpu_notifier(&rcu_cpu_nb);
    ignore_result(register_pm_notifier(&rcu_pm_nb));
    unsigned cpu;
    // These CPUs were up before the notifier was registered and got no prepare event, so they are
    // prepared by hand. Until then their lists accept nothing and callbacks go to the orphans.
    for_each_online_cpu(cpu) for (rcu_flavor* f : flavors) prepare_cpu(f, cpu);
}

void rcu_scheduler_starting() {
    WARN_ON(num_online_cpus() != 1);
    WARN_ON(nr_context_switches() > 0);
}
