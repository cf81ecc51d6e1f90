// Wait queues and bit waits.
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/wait.h>
#include <asm/bitops.h>

// Puts waiters on a locked list and wakes them through each entry's own function, then builds
// waits for a clear bit or a zero counter on top. A waiter queues its entry and sets its state,
// tests its condition again, sleeps, and finally unlinks the entry; a waker changes the condition
// first and then walks the list. The head's lock guards the links, and wake functions run with it
// held. Bit and counter waits share one hashed table of heads, so their wake functions compare
// keys before waking.
void __init_waitqueue_head(waitqueue_head* q, const char*, void*) {
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->entries);
}

// Non-exclusive entries go to the front and exclusive ones to the back, so a walk reaches the
// former before its exclusive count can stop it.
void add_wait_queue(waitqueue_head* q, waitqueue_entry* e) {
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_irqsave_guard g(&q->lock);
    list_add(&e->link, &q->entries);
}

void add_wait_queue_exclusive(waitqueue_head* q, waitqueue_entry* e) {
    e->flags |= WQ_FLAG_EXCLUSIVE;
    spin_irqsave_guard g(&q->lock);
    list_add_tail(&e->link, &q->entries);
}

void remove_wait_queue(waitqueue_head* q, waitqueue_entry* e) {
    spin_irqsave_guard g(&q->lock);
    list_del(&e->link);
}

namespace {

// A wake-up walk gives the lock (and interrupts) back after this many
// entries: waking a few hundred sleepers at once, as the last close of a
// pipe with many readers does, otherwise holds interrupts off for a
// millisecond and more.
constexpr int WAKE_BATCH = 16;
// Marks a waker's place in a batched walk: not a sleeper.
constexpr u32 WQ_FLAG_BOOKMARK = 0x80000000u;
// A real entry carrying the bookmark bit would be skipped by every walk, so the bit must not
// overlap the other flags.
static_assert(!(WQ_FLAG_BOOKMARK & (WQ_FLAG_EXCLUSIVE | WQ_FLAG_WOKEN)));

// The wake walk (head locked): every non-exclusive entry, and exclusive
// ones until nr_exclusive of them counted as woken (0 = all). With a
// bookmark the walk resumes after it when it is queued, and queues it in
// front of the next entry after a batch; returns the exclusive count left.
int __wake_up_common(waitqueue_head* q, unsigned mode, int nr_exclusive, int wake_flags, void* key,
                     waitqueue_entry* bookmark) {
    list_link* pos = q->entries.next;
    // An unqueued bookmark points at itself, which means a fresh walk from the head; a queued one
    // is taken out and the walk goes on from its successor.
    if (bookmark && !list_empty(&bookmark->link)) {
        pos = bookmark->link.next;
        list_del_init(&bookmark->link);
    }
    for (int visited = 0; pos != &q->entries; visited++) {
        // The loop condition has already ruled out the head, so a bookmark is queued only when
        // entries remain: a queue of exactly 16 ends without one. With 64 exclusive entries and a
        // count of 20, the first batch wakes 16 and returns 4, and the second wakes 4 and stops.
        if (bookmark && visited == WAKE_BATCH) {
            list_add_tail(&bookmark->link, pos);
            break;
        }
        // The successor and the flags are read before the wake function runs: it may unlink the
        // entry, and the woken task may then leave finish_wait without the lock and give up the
        // entry's storage.
        list_link* next = pos->next;
        waitqueue_entry* e = list_entry(pos, waitqueue_entry, link);
        u32 flags = e->flags;
        pos = next;
        if (flags & WQ_FLAG_BOOKMARK) continue;  // another waker's place
        // Only an exclusive entry whose function returned nonzero uses up the count. A count that
        // starts at 0 goes to -1 and further down, so it never stops the walk.
        if (e->wake_fn(e, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    }
    return nr_exclusive;
}

enum class waker_may_sleep : bool { no, yes };

// Takes the head's lock for each batch.
void wake_up_batched(waitqueue_head* q, unsigned mode, int nr_exclusive, int wake_flags, void* key,
                     waker_may_sleep may_sleep) {
    // The bookmark lives on the waker's stack, so this function may return only once it is off the
    // list. It has no wake function, which is why walks skip it before calling one.
    waitqueue_entry bookmark = {.flags = WQ_FLAG_BOOKMARK, .task = nullptr, .wake_fn = nullptr, .link = {}};
    INIT_LIST_HEAD(&bookmark.link);
    for (;;) {
        {
            spin_irqsave_guard g(&q->lock);
            nr_exclusive = __wake_up_common(q, mode, nr_exclusive, wake_flags, key, &bookmark);
        }
        // The walk leaves the bookmark unlinked when it reaches the end or uses up the exclusive
        // count; either way nothing is left to resume.
        if (list_empty(&bookmark.link)) break;
        // The kernel is not preempted: a task woken here that outranks the
        // waker runs only if the waker steps aside.
        if (may_sleep == waker_may_sleep::yes) cond_resched();
    }
}

}  // namespace

void __wake_up(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key) {
    wake_up_batched(q, mode, nr_exclusive, 0, key, waker_may_sleep::no);
}

void __wake_up_may_sleep(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key) {
    wake_up_batched(q, mode, nr_exclusive, 0, key, waker_may_sleep::yes);
}

// The caller holds the head's lock. Without a bookmark the whole walk runs in one go under it.
void __wake_up_locked(waitqueue_head* q, unsigned mode, int nr) {
    ignore_result(__wake_up_common(q, mode, nr, 0, nullptr, nullptr));
}
void __wake_up_locked_key(waitqueue_head* q, unsigned mode, void* key) {
    ignore_result(__wake_up_common(q, mode, 1, 0, key, nullptr));
}

void __wake_up_sync_key(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key) {
    if (!q) return;
    wake_up_batched(q, mode, nr_exclusive, nr_exclusive == 1 ? 1 : 0, key, waker_may_sleep::no);
}

void __wake_up_sync(waitqueue_head* q, unsigned mode, int nr) { __wake_up_sync_key(q, mode, nr, nullptr); }

// May be called again on each round of a wait loop: an entry still queued is not added twice. The
// state is set after queueing, so the caller must test its condition after this call, or a wake-up
// in between is lost.
void prepare_to_wait(waitqueue_head* q, waitqueue_entry* e, int state) {
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_irqsave_guard g(&q->lock);
    if (list_empty(&e->link)) list_add(&e->link, &q->entries);
    set_current_state(state);
}

void prepare_to_wait_exclusive(waitqueue_head* q, waitqueue_entry* e, int state) {
    e->flags |= WQ_FLAG_EXCLUSIVE;
    spin_irqsave_guard g(&q->lock);
    if (list_empty(&e->link)) list_add_tail(&e->link, &q->entries);
    set_current_state(state);
}

long prepare_to_wait_event(waitqueue_head* q, waitqueue_entry* e, int state) {
    // A pending signal returns before the queue is touched, so an entry queued by an earlier round
    // is still linked and the caller must remove it.
    if (signal_pending_state(state, current)) return -ERESTARTSYS;
    e->task = current;
    e->wake_fn = autoremove_wake_function;
    spin_irqsave_guard g(&q->lock);
    if (list_empty(&e->link)) {
        if (e->flags & WQ_FLAG_EXCLUSIVE) list_add_tail(&e->link, &q->entries);
        else list_add(&e->link, &q->entries);
    }
    set_current_state(state);
    return 0;
}

// An entry that a wake-up already unlinked points at itself both ways and
// needs no lock.
static bool entry_unlinked(waitqueue_entry* e) {
    // Both links are checked because the waker writes them one after the other. Returning on the
    // first alone could let the entry's storage be reused while the second is still being written.
    list_link* next = read_once(e->link.next);
    return next == &e->link && read_once(e->link.prev) == &e->link;
}

void finish_wait(waitqueue_head* q, waitqueue_entry* e) {
    __set_current_state(TASK_RUNNING);
    if (entry_unlinked(e)) return;
    spin_irqsave_guard g(&q->lock);
    list_del_init(&e->link);
}

void abort_exclusive_wait(waitqueue_head* q, waitqueue_entry* e, unsigned mode, void* key) {
    __set_current_state(TASK_RUNNING);
    spin_irqsave_guard g(&q->lock);
    // An entry already unlinked means a waker spent its exclusive wake-up on this task, which is
    // giving up. The wake-up is passed to another waiter, with the same key so that a keyed wake
    // function can match it.
    if (!list_empty(&e->link)) list_del_init(&e->link);
    else if (waitqueue_active(q)) __wake_up_locked_key(q, mode, key);
}

extern "C" int default_wake_function_task(task_struct* p, unsigned mode, int wake_flags);

int default_wake_function(waitqueue_entry* e, unsigned mode, int flags, void*) {
    return default_wake_function_task(static_cast<task_struct*>(e->task), mode, flags);
}

int autoremove_wake_function(waitqueue_entry* e, unsigned mode, int flags, void* key) {
    int ret = default_wake_function(e, mode, flags, key);
    // A wake function that woke nothing leaves the entry queued for a later wake-up.
    if (ret) list_del_init(&e->link);
    return ret;
}

int woken_wake_function(waitqueue_entry* e, unsigned mode, int flags, void* key) {
    // Orders the waker's earlier store to the condition before the flag, so a waiter that sees the
    // flag can also find the condition changed.
    smp_wmb();
    e->flags |= WQ_FLAG_WOKEN;
    return default_wake_function(e, mode, flags, key);
}

extern "C" bool kthread_should_stop();

// The entry stays queued between calls, and the flag remembers a wake-up that came before the
// sleep. In that case the timeout comes back unchanged.
long wait_woken(waitqueue_entry* e, unsigned mode, long timeout) {
    set_current_state(mode);
    if (!(e->flags & WQ_FLAG_WOKEN) && !((current->flags & PF_KTHREAD) && kthread_should_stop()))
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    e->flags &= ~WQ_FLAG_WOKEN;
    // The flag must be cleared before the caller tests its condition again; otherwise a wake-up
    // between the two could be wiped out unseen.
    smp_mb();
    return timeout;
}

// --- Bit waits ----------------------------------------------------------

namespace {
// One shared table of heads, hashed by word and bit (the per-zone tables
// come with the page allocator's zones).
constexpr unsigned BIT_WAIT_TABLE_BITS = 8;
constinit waitqueue_head bit_wait_table[1u << BIT_WAIT_TABLE_BITS];
constinit bool bit_wait_table_ready;
constinit DEFINE_SPINLOCK(bit_wait_table_lock);

// The product wraps at 32 bits and its top bits form the index: v = 1 with 8 bits gives 0x9e, or
// 158. A bits value of 0 would shift by 32, which is undefined.
inline u32 hash_u32(u32 v, unsigned bits) { return (v * 0x9e370001u) >> (32 - bits); }

// Out of line: every page unlock looks up its head, and the once-only set-up
// inline made each lookup save and restore the registers it needs.
[[gnu::noinline, gnu::cold]] void init_bit_wait_table() {
    spin_irqsave_guard g(&bit_wait_table_lock);
    // Tested again under the lock, since two CPUs may both have found the table not ready; a
    // second set-up would empty heads already in use.
    if (!bit_wait_table_ready) {
        for (auto& q : bit_wait_table) init_waitqueue_head(&q);
        smp_wmb();
        bit_wait_table_ready = true;
    }
}
}  // namespace

waitqueue_head* bit_waitqueue(void* word, int bit) {
    if (unlikely(!read_once(bit_wait_table_ready))) init_bit_wait_table();
    // The bit number, 0 to 31, fills the five low bits freed by the shift: word 0x1000 and bit 3
    // give 0x20003. Different pairs can still land on one head.
    u32 v = (reinterpret_cast<u32>(word) << 5) | static_cast<u32>(bit);
    return &bit_wait_table[hash_u32(v, BIT_WAIT_TABLE_BITS)];
}

static bool bit_is_set(const bit_wait_key* key) {
    return test_bit(key->bit_nr, static_cast<unsigned long*>(key->word));
}

int wake_bit_function(waitqueue_entry* e, unsigned mode, int flags, void* arg) {
    auto* key = static_cast<bit_wait_key*>(arg);
    auto* wb = container_of(e, bit_wait_queue, wait);
    // Returning 0 keeps a waiter for another key, or for a bit that was set again, asleep and does
    // not use up the waker's exclusive count.
    if (wb->key.word != key->word || wb->key.bit_nr != key->bit_nr || bit_is_set(key)) return 0;
    return autoremove_wake_function(e, mode, flags, key);
}

static int wake_atomic_t_function(waitqueue_entry* e, unsigned mode, int flags, void* arg) {
    auto* key = static_cast<bit_wait_key*>(arg);
    auto* wb = container_of(e, bit_wait_queue, wait);
    if (wb->key.word != key->word || wb->key.bit_nr != key->bit_nr ||
        atomic_read(static_cast<atomic_t*>(key->word)))
        return 0;
    return autoremove_wake_function(e, mode, flags, key);
}

void __wake_up_bit(waitqueue_head* q, void* word, int bit) {
    bit_wait_key key = {word, bit, 0};
    // The queue is looked at without its lock, so the caller must have made the cleared bit
    // visible first, or a waiter just queueing can be missed.
    if (waitqueue_active(q)) __wake_up(q, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_atomic_t(atomic_t* count) {
    waitqueue_head* q = bit_waitqueue(count, 0);
    // The head is looked up with bit 0 but the key carries -1, so waiters for bit 0 of the same
    // word do not match. The waiting side uses the same pair.
    bit_wait_key key = {count, -1, 0};
    if (waitqueue_active(q)) __wake_up(q, TASK_NORMAL, 1, &key);
}

int __wait_on_bit(waitqueue_head* q, bit_wait_queue* wb, wait_bit_action_f action, unsigned mode) {
    int ret = 0;
    do {
        prepare_to_wait(q, &wb->wait, mode);
        // Tested after queueing, so a bit cleared earlier skips the sleep. A nonzero result from
        // the action ends the wait and is returned, even if the bit has cleared meanwhile.
        if (bit_is_set(&wb->key)) ret = action(&wb->key);
    } while (bit_is_set(&wb->key) && !ret);
    finish_wait(q, &wb->wait);
    return ret;
}

static void init_bit_wait(bit_wait_queue* wb, void* word, int bit, wait_queue_func_t fn) {
    wb->key = {word, bit, 0};
    // The self-linked entry reads as unqueued, which the first prepare call needs in order to add
    // it.
    wb->wait = {0, current, fn, {&wb->wait.link, &wb->wait.link}};
}

int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned mode) {
    bit_wait_queue wb;
    init_bit_wait(&wb, word, bit, wake_bit_function);
    return __wait_on_bit(bit_waitqueue(word, bit), &wb, action, mode);
}

int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout) {
    bit_wait_queue wb;
    init_bit_wait(&wb, word, bit, wake_bit_function);
    // Set after the initialisation, which writes 0 here. The deadline is absolute, so repeated
    // sleeps do not extend it.
    wb.key.timeout = jiffies + timeout;
    return __wait_on_bit(bit_waitqueue(word, bit), &wb, action, mode);
}

int __wait_on_bit_lock(waitqueue_head* q, bit_wait_queue* wb, wait_bit_action_f action, unsigned mode) {
    for (;;) {
        prepare_to_wait_exclusive(q, &wb->wait, mode);
        if (bit_is_set(&wb->key)) {
            int ret = action(&wb->key);
            if (ret) {
                abort_exclusive_wait(q, &wb->wait, mode, &wb->key);
                return ret;
            }
        }
        // Seeing the bit clear is not ownership: another task may set it first, and then this one
        // queues again.
        if (!test_and_set_bit(wb->key.bit_nr, static_cast<unsigned long*>(wb->key.word))) break;
    }
    finish_wait(q, &wb->wait);
    return 0;
}

int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned mode) {
    bit_wait_queue wb;
    init_bit_wait(&wb, word, bit, wake_bit_function);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &wb, action, mode);
}

int out_of_line_wait_on_atomic_t(atomic_t* count, int (*action)(atomic_t*), unsigned mode) {
    bit_wait_queue wb;
    init_bit_wait(&wb, count, -1, wake_atomic_t_function);
    waitqueue_head* q = bit_waitqueue(count, 0);
    int ret = 0;
    do {
        prepare_to_wait(q, &wb.wait, mode);
        if (atomic_read(count)) ret = action(count);
    } while (atomic_read(count) && !ret);
    finish_wait(q, &wb.wait);
    return ret;
}

int __sched bit_wait(bit_wait_key*) {
    // Uses the state set when the wait was prepared, so a signal ends only waits whose mode allows
    // it, with 1 rather than an error code.
    if (signal_pending_state(current->state, current)) return 1;
    schedule();
    return 0;
}

int __sched bit_wait_io(bit_wait_key*) {
    if (signal_pending_state(current->state, current)) return 1;
    io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
    return 0;
}

namespace {
// The timed actions give up with -EAGAIN once the key's deadline has passed.
int bit_wait_until(bit_wait_key* key, long (*sleep)(long)) {
    if (signal_pending_state(current->state, current)) return 1;
    // The signed difference survives a wrap of jiffies: a deadline of 5 at jiffies 0xfffffffb
    // leaves 10 ticks.
    long left = static_cast<long>(key->timeout - jiffies);
    if (left <= 0) return -EAGAIN;
    sleep(left);
    return 0;
}
}  // namespace

int __sched bit_wait_timeout(bit_wait_key* key) { return bit_wait_until(key, schedule_timeout); }
int __sched bit_wait_io_timeout(bit_wait_key* key) { return bit_wait_until(key, io_schedule_timeout); }
