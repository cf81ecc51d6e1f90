// Reservation objects: shared lists replaced by copy and published under
// the sequence count, freed after a grace period; lockless readers that
// retry when a writer intervened or a fence they found is being freed.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/gfp.h>
#include <ulvek/rcupdate.h>
#include <ulvek/reservation.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

// Keeps one exclusive fence and a list of shared ones per object. A writer reserves a slot, which
// may stage a bigger list in obj->staged, then adds a shared fence in place or by publishing that
// list; an exclusive fence empties the shared list. The add functions bump obj->seq but take no
// lock, so callers must serialise writers. Readers sample seq, look under RCU and take a reference
// to a fence before handing it out or waiting on it.
const char reservation_seqcount_string[] = "reservation_seqcount";
EXPORT_SYMBOL(reservation_seqcount_string);

namespace {

constexpr u32 FIRST_SHARED_MAX = 4;

size_t list_bytes(u32 max) { return sizeof(reservation_object_list) + max * sizeof(fence*); }

// Frees the array alone: the fence references moved to the replacing list.
void free_list_rcu(rcu_callback* rcu) { kfree(container_of(rcu, reservation_object_list, rcu)); }

// The fence unless it is already on its way to being freed.
fence* get_rcu(fence* f) { return f ? fence_get_rcu(f) : nullptr; }

// A fence counts as done when marked, or when its provider says so.
bool done(fence* f) { return fence_is_signaled(f); }

// In place: the current list has room (the caller reserved it).
void add_shared_inplace(reservation_object* obj, reservation_object_list* list, fence* f) {
    fence* replaced = nullptr;
    write_seqcount_begin(&obj->seq);
    u32 i;
    for (i = 0; i < list->shared_count; i++) {
        // One slot per context, so a match swaps the fence and leaves the count alone.
        if (list->shared[i]->context == f->context) {
            replaced = list->shared[i];
            write_once(list->shared[i], f);
            break;
        }
    }
    if (i == list->shared_count) {
        BUG_ON(list->shared_count >= list->shared_max);
        list->shared[list->shared_count] = f;
        // The slot must be visible before the count that covers it.
        smp_wmb();
        list->shared_count++;
    }
    write_seqcount_end(&obj->seq);
    // Put outside the write section, so a provider's release does not hold readers up.
    fence_put(replaced);
}

// Into the staged list: filled completely before it is published, so
// readers of the old list never see a half-made one.
void add_shared_replace(reservation_object* obj, reservation_object_list* old, reservation_object_list* fresh,
                        fence* f) {
    fence* replaced = nullptr;
    u32 n = 0;
    if (old) {
        for (u32 i = 0; i < old->shared_count; i++) {
            fence* c = old->shared[i];
            // Contexts 7, 8, 9 and an f of context 8 give 7, f, 9; an f of context 10 is appended
            // as the fourth.
            if (!replaced && c->context == f->context) {
                replaced = c;
                fresh->shared[n++] = f;
            } else {
                // The reference moves with the pointer, so no get is taken.
                fresh->shared[n++] = c;
            }
        }
    }
    if (!replaced) fresh->shared[n++] = f;
    fresh->shared_count = n;
    write_seqcount_begin(&obj->seq);
    rcu_assign_pointer(obj->fence, fresh);
    write_seqcount_end(&obj->seq);
    if (old) call_rcu_sched(&old->rcu, free_list_rcu);
    fence_put(replaced);
}

}  // namespace

// Frees both lists at once, with no grace period, so no reader or writer may still use obj.
void reservation_object_fini(reservation_object* obj) {
    fence_put(obj->fence_excl);
    if (reservation_object_list* list = obj->fence) {
        for (u32 i = 0; i < list->shared_count; i++) fence_put(list->shared[i]);
        kfree(list);
    }
    kfree(obj->staged);
    obj->fence_excl = nullptr;
    obj->fence = obj->staged = nullptr;
}
EXPORT_SYMBOL(reservation_object_fini);

// Makes room for one shared fence; call it before each add. Calls do not add up: with one slot
// free, two reserves still leave one. On -ENOMEM both lists stay as they were.
int reservation_object_reserve_shared(reservation_object* obj) {
    reservation_object_list* old = obj->fence;
    if (old && old->shared_max) {
        if (old->shared_count < old->shared_max) {
            // A leftover staged list would send the next add down the replacing path.
            kfree(obj->staged);
            obj->staged = nullptr;
            return 0;
        }
    }
    // No list gives 4 slots, a full list of 4 gives 8.
    u32 max = old && old->shared_max ? old->shared_max * 2 : FIRST_SHARED_MAX;
    // Reuses a list staged earlier but not published. shared_count and the slots stay unset until
    // add_shared_replace fills them.
    auto* fresh = static_cast<reservation_object_list*>(krealloc(obj->staged, list_bytes(max), GFP_KERNEL));
    if (!fresh) return -ENOMEM;
    fresh->shared_max = max;
    obj->staged = fresh;
    return 0;
}
EXPORT_SYMBOL(reservation_object_reserve_shared);

// Takes the object's own reference to f. With nothing staged, obj->fence must exist and have room
// or a fence of the same context.
void reservation_object_add_shared_fence(reservation_object* obj, fence* f) {
    reservation_object_list* fresh = obj->staged;
    obj->staged = nullptr;
    fence_get(f);
    if (!fresh)
        add_shared_inplace(obj, obj->fence, f);
    else
        add_shared_replace(obj, obj->fence, fresh, f);
}
EXPORT_SYMBOL(reservation_object_add_shared_fence);

void reservation_object_add_excl_fence(reservation_object* obj, fence* f) {
    fence* old_excl = obj->fence_excl;
    reservation_object_list* list = obj->fence;
    // Saved because the write section zeroes the count, while the puts below still need it.
    u32 dropped = list ? list->shared_count : 0;
    fence_get(f);
    write_seqcount_begin(&obj->seq);
    rcu_assign_pointer(obj->fence_excl, f);
    // The array itself stays allocated for later adds.
    if (list) list->shared_count = 0;
    write_seqcount_end(&obj->seq);
    // Readers that began before the section retry: the pointers stay valid
    // for them until the grace period of each fence's free.
    while (dropped) fence_put(list->shared[--dropped]);
    fence_put(old_excl);
}
EXPORT_SYMBOL(reservation_object_add_excl_fence);

// On success the caller must put each returned fence and kfree the array, which is null when there
// are no shared fences.
int reservation_object_get_fences_rcu(reservation_object* obj, fence** pfence_excl, unsigned* pshared_count,
                                      fence*** pshared) {
    fence** shared = nullptr;
    fence* excl;
    u32 count;
    for (;;) {
        unsigned seq = read_seqcount_begin(&obj->seq);
        rcu_read_lock();
        excl = rcu_dereference(obj->fence_excl);
        bool retry = excl && !get_rcu(excl);
        // No reference was gained, so the put before the next round must not see the pointer.
        if (retry) excl = nullptr;
        reservation_object_list* list = rcu_dereference(obj->fence);
        count = 0;
        if (!retry && list) {
            u32 max = read_once(list->shared_max);
            count = read_once(list->shared_count);
            if (count) {
                // Sleeping is not allowed in the read section, so try atomically first; the array
                // is kept across rounds.
                auto* bigger =
                    static_cast<fence**>(krealloc(shared, max * sizeof(fence*), GFP_ATOMIC | __GFP_NOWARN));
                if (!bigger) {
                    // Sleep for the memory outside the read section, then read again.
                    rcu_read_unlock();
                    fence_put(excl);
                    bigger = static_cast<fence**>(krealloc(shared, max * sizeof(fence*), GFP_KERNEL));
                    if (!bigger) {
                        kfree(shared);
                        *pshared_count = 0;
                        *pshared = nullptr;
                        *pfence_excl = nullptr;
                        return -ENOMEM;
                    }
                    shared = bigger;
                    continue;
                }
                shared = bigger;
                // Two separate loads may disagree; the array was sized by max.
                if (count > max) count = max;
                for (u32 i = 0; i < count; i++) {
                    shared[i] = rcu_dereference(list->shared[i]);
                    if (!get_rcu(shared[i])) {
                        while (i) fence_put(shared[--i]);
                        retry = true;
                        break;
                    }
                }
            }
        }
        // The copy stands only if no writer ran since seq was read.
        if (!retry && read_seqcount_retry(&obj->seq, seq)) {
            for (u32 i = 0; i < count; i++) fence_put(shared[i]);
            retry = true;
        }
        rcu_read_unlock();
        if (!retry) break;
        fence_put(excl);
    }
    // An earlier round may have left an array behind.
    if (!count) {
        kfree(shared);
        shared = nullptr;
    }
    *pshared_count = count;
    *pshared = shared;
    *pfence_excl = excl;
    return 0;
}
EXPORT_SYMBOL(reservation_object_get_fences_rcu);

// With test_all the exclusive fence is consulted only when no shared fences are listed; an empty
// object counts as signaled.
bool reservation_object_test_signaled_rcu(reservation_object* obj, bool test_all) {
    for (;;) {
        unsigned seq = read_seqcount_begin(&obj->seq);
        rcu_read_lock();
        bool ret = true, retry = false;
        u32 count = 0;
        if (test_all) {
            reservation_object_list* list = rcu_dereference(obj->fence);
            if (list) count = read_once(list->shared_count);
            for (u32 i = 0; i < count && ret; i++) {
                fence* f = get_rcu(rcu_dereference(list->shared[i]));
                if (!f) {
                    retry = true;
                    break;
                }
                ret = done(f);
                fence_put(f);
            }
        }
        if (!retry && !count) {
            fence* excl = rcu_dereference(obj->fence_excl);
            if (excl) {
                fence* f = get_rcu(excl);
                if (!f) {
                    retry = true;
                } else {
                    ret = done(f);
                    fence_put(f);
                }
            }
        }
        if (!retry && read_seqcount_retry(&obj->seq, seq)) retry = true;
        rcu_read_unlock();
        if (!retry) return ret;
    }
}
EXPORT_SYMBOL(reservation_object_test_signaled_rcu);

// Returns the time left, 0 on timeout or a negative error from the wait; a zero timeout only tests
// and gives 1 or 0.
long reservation_object_wait_timeout_rcu(reservation_object* obj, bool wait_all, bool intr, unsigned long timeout) {
    if (!timeout) return reservation_object_test_signaled_rcu(obj, wait_all);
    long left = static_cast<long>(timeout);
    for (;;) {
        fence* pending = nullptr;
        // last_shared stays true for the exclusive fence, whose wait ends the call.
        bool last_shared = true, retry = false;
        unsigned seq = read_seqcount_begin(&obj->seq);
        rcu_read_lock();
        u32 count = 0;
        if (wait_all) {
            reservation_object_list* list = rcu_dereference(obj->fence);
            if (list) count = read_once(list->shared_count);
            for (u32 i = 0; i < count; i++) {
                fence* f = rcu_dereference(list->shared[i]);
                if (test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) continue;
                fence* got = get_rcu(f);
                if (!got) {
                    retry = true;
                    break;
                }
                if (done(got)) {
                    fence_put(got);
                    continue;
                }
                pending = got;
                // With count 3, a wait on slot 1 loops to look again, while one on slot 2 ends the
                // call.
                last_shared = i + 1 == count;
                break;
            }
        }
        if (!retry && !count) {
            fence* f = rcu_dereference(obj->fence_excl);
            if (f && !test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) {
                pending = get_rcu(f);
                if (!pending)
                    retry = true;
                else if (done(pending)) {
                    fence_put(pending);
                    pending = nullptr;
                }
            }
        }
        rcu_read_unlock();
        // Finding nothing pending ends the call, so it holds only if no writer ran meanwhile.
        if (!retry && !pending && read_seqcount_retry(&obj->seq, seq)) retry = true;
        if (retry) continue;
        if (!pending) return left;
        left = fence_wait_timeout(pending, intr, left);
        fence_put(pending);
        if (left > 0 && wait_all && !last_shared) continue;
        return left;
    }
}
EXPORT_SYMBOL(reservation_object_wait_timeout_rcu);
