// Kernel threads: every thread after the first two is forked by kthreadd,
// so each starts with clean attributes; it reports back to its creator and
// sleeps until woken (or stopped).
#include <stdarg.h>

#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/freezer.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

namespace {

// Creates kernel threads on request and steers them through flag bits in a record on each thread's
// own stack. A creator queues a request and wakes kthreadd, which forks a thread into
// kthread_main; that thread publishes its record, reports back and sleeps until it is woken. Park,
// unpark and stop change the bits and wake the thread, and park and stop then wait on its
// completions, so a thread function has to poll for both requests. Worker queues are built on top:
// one thread takes items from a locked list, and a flush queues a marker item and waits for it to
// run.
enum kthread_bits { KTHREAD_IS_PER_CPU = 0, KTHREAD_SHOULD_STOP, KTHREAD_SHOULD_PARK, KTHREAD_IS_PARKED };

// Lives in kthread_main's stack frame and is reached through the task's kthread pointer. It is
// usable after the thread's exit only while a reference keeps the task and its stack.
struct kthread {
    unsigned long flags;
    unsigned int cpu;
    void* data;
    completion parked;
    completion exited;
};

// Shared by the creator and the new thread, with done as the token that settles ownership. Each
// side exchanges it for null: a thread that gets the pointer answers and leaves the freeing to the
// creator, while a thread that gets null knows the creator has gone and frees the request itself.
struct kthread_create_info {
    int (*threadfn)(void* data);
    void* data;
    int node;
    task_struct* result;
    completion* done;
    list_link list;
};

constinit DEFINE_SPINLOCK(kthread_create_lock);  // guards: kthread_create_list
constinit LIST_HEAD(kthread_create_list);

kthread* to_kthread(task_struct* k) { return static_cast<kthread*>(k->kthread); }

void __kthread_parkme(kthread* self) {
    __set_current_state(TASK_PARKED);
    while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
        // Signals once per park: a stray wakeup runs the loop again, finds the bit already set and
        // adds no second completion for a later kthread_park to trip over.
        if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags)) complete(&self->parked);
        schedule();
        __set_current_state(TASK_PARKED);
    }
    clear_bit(KTHREAD_IS_PARKED, &self->flags);
    __set_current_state(TASK_RUNNING);
}

void __kthread_bind(task_struct* p, unsigned int cpu, long state) {
    // The CPU mask may only be changed while the thread is off the CPU in the expected state. If
    // it is in another state, this warns and leaves the thread unbound.
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    cpumask one = CPU_MASK_NONE;
    cpumask_set_cpu(cpu, &one);
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    do_set_cpus_allowed(p, &one);
    p->flags |= PF_NO_SETAFFINITY;
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

void __kthread_unpark(task_struct* k, kthread* kt) {
    // The request goes first, so that the woken thread finds it gone and leaves its park loop.
    clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    if (test_and_clear_bit(KTHREAD_IS_PARKED, &kt->flags)) {
        // Must come before the wakeup, because __kthread_bind needs the thread still asleep in
        // TASK_PARKED.
        if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags)) __kthread_bind(k, kt->cpu, TASK_PARKED);
        wake_up_state(k, TASK_PARKED);
    }
}

int kthread_main(void* arg) {
    auto* create = static_cast<kthread_create_info*>(arg);
    int (*threadfn)(void*) = create->threadfn;
    void* data = create->data;
    kthread self;
    self.flags = 0;
    self.cpu = 0;
    self.data = data;
    init_completion(&self.exited);
    init_completion(&self.parked);
    // Nothing here completes exited by name: the exit path does it through this pointer, and
    // kthread_stop waits for that.
    current->vfork_done = &self.exited;
    current->kthread = &self;

    completion* done = xchg(&create->done, static_cast<completion*>(nullptr));
    if (!done) {
        kfree(create);
        do_exit(-EINTR);
    }
    // Set before the creator is told, so a wakeup that arrives between complete and schedule is
    // not lost. It is also the state kthread_bind expects of a new thread.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    complete(done);
    schedule();

    int ret = -EINTR;
    // A thread stopped before its first wakeup never runs threadfn, and kthread_stop returns
    // -EINTR for it.
    if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
        // Honours a park requested before threadfn has started, which is how kthread_create_on_cpu
        // gets its thread parked.
        __kthread_parkme(&self);
        ret = threadfn(data);
    }
    do_exit(ret);
}

void create_kthread(kthread_create_info* create) {
    int pid = kernel_thread(kthread_main, create, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid < 0) {
        // No thread exists to answer, so kthreadd answers in its place, under the same ownership
        // rule.
        completion* done = xchg(&create->done, static_cast<completion*>(nullptr));
        if (!done) {
            kfree(create);
            return;
        }
        create->result = static_cast<task_struct*>(ERR_PTR(pid));
        complete(done);
    }
}

}  // namespace

// Returns a thread that sleeps and has not entered threadfn; the caller wakes it when ready.
// Failure comes back as an error pointer, not as null.
task_struct* kthread_create_on_node(int (*threadfn)(void*), void* data, int node, const char* namefmt, ...) {
    DECLARE_COMPLETION(done);
    auto* create = static_cast<kthread_create_info*>(kmalloc(sizeof(kthread_create_info), GFP_KERNEL));
    if (!create) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->done = &done;
    {
        spin_irqsave_guard g(&kthread_create_lock);
        list_add_tail(&create->list, &kthread_create_list);
    }
    wake_up_process(kthreadd_task);
    if (wait_for_completion_killable(&done)) {
        // Killed: whoever still finds the request's completion frees it.
        if (xchg(&create->done, static_cast<completion*>(nullptr))) return static_cast<task_struct*>(ERR_PTR(-EINTR));
        // The other side already holds the pointer to done, which lies in this stack frame, so
        // returning now would let it write into a dead frame. The creation then counts as a
        // success in spite of the kill.
        wait_for_completion(&done);
    }
    task_struct* task = create->result;
    if (!IS_ERR(task)) {
        va_list args;
        va_start(args, namefmt);
        vsnprintf(task->comm, sizeof task->comm, namefmt, args);
        va_end(args);
        sched_setscheduler_nocheck(task, SCHED_NORMAL, 0);
        set_cpus_allowed_ptr(task, cpu_possible_mask);
    }
    kfree(create);
    return task;
}

// The CPU number is the one argument for namefmt: "name/%u" with cpu 3 gives "name/3". The thread
// is returned parked, and the binding itself happens in kthread_unpark.
task_struct* kthread_create_on_cpu(int (*threadfn)(void*), void* data, unsigned int cpu, const char* namefmt) {
    task_struct* p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(p)) return p;
    kthread* kt = to_kthread(p);
    set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
    kt->cpu = cpu;
    kthread_park(p);
    return p;
}

// Only for a thread that has been created but not yet woken.
void kthread_bind(task_struct* p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

bool kthread_should_stop() { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }
bool kthread_should_park() { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags); }
void kthread_parkme() { __kthread_parkme(to_kthread(current)); }
void* kthread_data(task_struct* k) { return to_kthread(k)->data; }

// For dumping any task: a user task has no kthread record. The record
// lives on the thread's stack, which stays with the task record the
// caller holds, so an exited thread's read is stale but never faults.
void* probe_kthread_data(task_struct* k) {
    auto* kt = static_cast<kthread*>(read_once(k->kthread));
    return kt ? read_once(kt->data) : nullptr;
}

// A thread that may be frozen between its work items: freezes here when
// asked and says whether it was.
bool kthread_freezable_should_stop(bool* was_frozen) {
    bool frozen = false;
    if (unlikely(freezing(current))) frozen = __refrigerator(true);
    if (was_frozen) *was_frozen = frozen;
    return kthread_should_stop();
}

// No memory node is preferred for what fork allocates.
int tsk_fork_get_node(task_struct*) { return -1; }

int kthread_park(task_struct* k) {
    kthread* kt = to_kthread(k);
    if (!kt) return -ENOSYS;
    if (!test_bit(KTHREAD_IS_PARKED, &kt->flags)) {
        set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
        // A thread that parks itself only sets the bit and goes on to its own kthread_parkme;
        // waiting here would be waiting for itself.
        if (k != current) {
            wake_up_process(k);
            wait_for_completion(&kt->parked);
        }
    }
    return 0;
}

void kthread_unpark(task_struct* k) {
    if (kthread* kt = to_kthread(k)) __kthread_unpark(k, kt);
}

int kthread_stop(task_struct* k) {
    // Keeps the task, its stack and exit_code readable after the thread has exited.
    get_task_struct(k);
    if (kthread* kt = to_kthread(k)) {
        completion* exited = &kt->exited;
        // Set before the unpark, so a parked thread that wakes up already sees the stop.
        set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
        __kthread_unpark(k, kt);
        wake_up_process(k);
        wait_for_completion(exited);
    }
    int ret = k->exit_code;
    put_task_struct(k);
    return ret;
}

int kthreadd(void*) {
    task_struct* tsk = current;
    strlcpy(tsk->comm, "kthreadd", sizeof tsk->comm);
    // Its children are reaped as they exit.
    ignore_signals(tsk);
    set_cpus_allowed_ptr(tsk, cpu_possible_mask);
    tsk->flags |= PF_NOFREEZE;
    for (;;) {
        // The state is set before the list is tested. A request added after the test comes with a
        // wakeup that makes the task runnable again, so schedule returns instead of sleeping on
        // it.
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list)) schedule();
        __set_current_state(TASK_RUNNING);
        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            auto* create = list_first_entry(&kthread_create_list, kthread_create_info, list);
            list_del_init(&create->list);
            // Forking can sleep, so the spinlock is dropped. The request is already off the list,
            // and it may be freed by the time create_kthread returns.
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

// kthread workers: a list of work items that one thread runs in order.
namespace {

void kthread_flush_work_fn(kthread_work* work);

// An item that only signals that the items before it have run.
struct kthread_flush_work {
    kthread_work work;
    completion done;
    kthread_flush_work() {
        init_kthread_work(&work, kthread_flush_work_fn);
        init_completion(&done);
    }
};

void kthread_flush_work_fn(kthread_work* work) { complete(&container_of(work, kthread_flush_work, work)->done); }

// The worker's lock is held.
void insert_kthread_work(kthread_worker* worker, kthread_work* work, list_link* pos) {
    // Inserts in front of pos. The list head as pos means the end of the list; with items A, B, C
    // and pos at C, the new item lands between B and C.
    list_add_tail(&work->node, pos);
    work->worker = worker;
    // A busy worker looks at the list again by itself, so only an idle one needs waking.
    if (!worker->current_work && worker->task) wake_up_process(worker->task);
}

}  // namespace

void __init_kthread_worker(kthread_worker* worker, const char*, void*) {
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    worker->task = nullptr;
    worker->current_work = nullptr;
}

int kthread_worker_fn(void* worker_ptr) {
    auto* worker = static_cast<kthread_worker*>(worker_ptr);
    WARN_ON(worker->task);
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        // Tested before the list, so a stop leaves queued items unrun; flush first if they have to
        // run.
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            spin_lock_irq(&worker->lock);
            worker->task = nullptr;
            spin_unlock_irq(&worker->lock);
            return 0;
        }
        kthread_work* work = nullptr;
        spin_lock_irq(&worker->lock);
        if (!list_empty(&worker->work_list)) {
            work = list_first_entry(&worker->work_list, kthread_work, node);
            list_del_init(&work->node);
        }
        // Stays set until the next pass and is only compared, never followed. The loop does not
        // touch an item after its function returns, so the function may free it.
        worker->current_work = work;
        spin_unlock_irq(&worker->lock);
        if (work) {
            __set_current_state(TASK_RUNNING);
            work->func(work);
        } else if (!freezing(current)) {
            schedule();
        }
        try_to_freeze();
    }
}

bool queue_kthread_work(kthread_worker* worker, kthread_work* work) {
    spin_irqsave_guard guard(&worker->lock);
    // A pending item is not queued twice. One that is already running has left the list and can be
    // queued again.
    if (!list_empty(&work->node)) return false;
    insert_kthread_work(worker, work, &worker->work_list);
    return true;
}

void flush_kthread_work(kthread_work* work) {
    kthread_flush_work fwork;
    for (;;) {
        kthread_worker* worker = read_once(work->worker);
        if (!worker) return;
        spin_irqsave_guard guard(&worker->lock);
        // The item may have moved to another worker before the lock was taken; then start over
        // with the new one.
        if (work->worker != worker) continue;
        // A pending item gets the marker right behind it, a running one gets it at the front of
        // the list. In neither case has the flush to wait for unrelated items further back.
        if (!list_empty(&work->node)) insert_kthread_work(worker, &fwork.work, work->node.next);
        else if (worker->current_work == work) insert_kthread_work(worker, &fwork.work, worker->work_list.next);
        else return;
        // The wait sleeps, so the lock must go first. The marker is in this stack frame, so the
        // function cannot return before it has run.
        guard.unlock();
        wait_for_completion(&fwork.done);
        return;
    }
}

// Waits for what was queued before the marker, not for later items. Called from the worker's own
// thread it would wait for itself.
void flush_kthread_worker(kthread_worker* worker) {
    kthread_flush_work fwork;
    ignore_result(queue_kthread_work(worker, &fwork.work));
    wait_for_completion(&fwork.done);
}
