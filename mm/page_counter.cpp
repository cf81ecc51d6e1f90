// Page counters for the memory control group: lock-free, atomic on the
// usage, statistics (peak, failures) kept with plain stores.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/page_counter.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

namespace {

void raise_peak(page_counter* c, int now) {
    if (static_cast<u32>(now) > c->peak_usage) c->peak_usage = static_cast<u32>(now);
}

}  // namespace

// Uncharging more than was charged is a caller's bug; a negative count would
// then let the group run past its limit by as much, so it stops at zero.
void page_counter_cancel(page_counter* c, u32 nr_pages) {
    int n = static_cast<int>(nr_pages);
    int old = atomic_read(&c->usage);
    for (;;) {
        int want = old - n;
        bool under = want < 0;
        if (under) want = 0;
        int seen = atomic_cmpxchg(&c->usage, old, want);
        if (seen == old) {
            WARN_ON_ONCE_AT(under, "mm/page_counter", 26);
            return;
        }
        old = seen;
    }
}

void page_counter_charge(page_counter* c, u32 nr_pages) {
    for (; c; c = c->parent_counter) raise_peak(c, atomic_add_return(static_cast<int>(nr_pages), &c->usage));
}

int page_counter_try_charge(page_counter* counter, u32 nr_pages, page_counter** failing) {
    for (page_counter* c = counter; c; c = c->parent_counter) {
        int now = atomic_add_return(static_cast<int>(nr_pages), &c->usage);
        if (static_cast<u32>(now) > c->limit_pages) {
            atomic_sub(static_cast<int>(nr_pages), &c->usage);
            c->failcnt++;
            *failing = c;
            for (page_counter* u = counter; u != c; u = u->parent_counter) page_counter_cancel(u, nr_pages);
            return -ENOMEM;
        }
        raise_peak(c, now);
    }
    return 0;
}

void page_counter_uncharge(page_counter* c, u32 nr_pages) {
    for (; c; c = c->parent_counter) page_counter_cancel(c, nr_pages);
}

int page_counter_limit(page_counter* c, u32 limit) {
    for (;;) {
        int count = atomic_read(&c->usage);
        if (static_cast<u32>(count) > limit) return -EBUSY;
        u32 old = xchg(&c->limit_pages, limit);
        if (atomic_read(&c->usage) <= count) return 0;
        // A charge raced past the new limit: undo and look again.
        c->limit_pages = old;
        cond_resched();
    }
}

int page_counter_memparse(const char* text, const char* max_word, u32* nr_pages) {
    if (!strcmp(text, max_word)) {
        *nr_pages = PAGE_COUNT_UNLIMITED;
        return 0;
    }
    char* end;
    unsigned long long bytes = memparse(text, &end);
    if (*end != '\0') return -EINVAL;
    unsigned long long pages = bytes / 4096;
    *nr_pages = pages > PAGE_COUNT_UNLIMITED ? PAGE_COUNT_UNLIMITED : static_cast<u32>(pages);
    return 0;
}
