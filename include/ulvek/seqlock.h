// Sequence counters and sequence locks: writers make the count odd while
// they change the data; readers retry when the count was odd or moved.
#pragma once

#include <asm/barrier.h>
#include <ulvek/compiler.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct seqcount {
    unsigned sequence;
};
using seqcount_t = seqcount;

struct seqlock {
    ::seqcount seqcount;
    spinlock lock;  // serialises writers
};
using seqlock_t = seqlock;

#define SEQCNT_ZERO {0}
#define SEQLOCK_UNLOCKED {SEQCNT_ZERO, SPINLOCK_UNLOCKED}

static inline unsigned read_seqcount_begin(const seqcount* s) {
    unsigned ret;
    while ((ret = read_once(s->sequence)) & 1) barrier();
    smp_rmb();
    return ret;
}
static inline bool read_seqcount_retry(const seqcount* s, unsigned start) {
    smp_rmb();
    return read_once(s->sequence) != start;
}
static inline unsigned raw_read_seqcount(const seqcount* s) {
    unsigned ret = read_once(s->sequence);
    smp_rmb();
    return ret;
}
static inline void write_seqcount_begin(seqcount* s) {
    s->sequence++;
    smp_wmb();
}
static inline void write_seqcount_end(seqcount* s) {
    smp_wmb();
    s->sequence++;
}
static inline void raw_write_seqcount_latch(seqcount* s) {
    smp_wmb();
    s->sequence++;
    smp_wmb();
}

static inline unsigned read_seqbegin(const seqlock* sl) { return read_seqcount_begin(&sl->seqcount); }
static inline bool read_seqretry(const seqlock* sl, unsigned start) {
    return read_seqcount_retry(&sl->seqcount, start);
}
static inline void write_seqlock(seqlock* sl) {
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
static inline void write_sequnlock(seqlock* sl) {
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}

// A reader that does not bump the count: it holds the writers' lock, so its
// pass cannot be disturbed.
static inline void read_seqlock_excl(seqlock* sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock* sl) { spin_unlock(&sl->lock); }

// A lockless pass first (seq even on entry), then, once a pass saw a
// writer, one pass as an exclusive reader (seq made odd by the caller).
//     int seq = 0;
//     again: read_seqbegin_or_lock(sl, &seq); ...
//     if (need_seqretry(sl, seq)) { seq = 1; goto again; }
//     done_seqretry(sl, seq);
static inline void read_seqbegin_or_lock(seqlock* sl, int* seq) {
    if (!(*seq & 1)) *seq = static_cast<int>(read_seqbegin(sl));
    else read_seqlock_excl(sl);
}
static inline bool need_seqretry(const seqlock* sl, int seq) {
    return !(seq & 1) && read_seqretry(sl, static_cast<unsigned>(seq));
}
static inline void done_seqretry(seqlock* sl, int seq) {
    if (seq & 1) read_sequnlock_excl(sl);
}
