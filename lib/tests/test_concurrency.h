// Lock-free readers on one CPU while a writer changes a container on the
// other: what the container suites share.
//
// Test objects carry a magic word, their key, a generation and a check word
// computed from both. The writer fills them in before the container
// publishes them, and hands every object it removes to RCU; the callback,
// not the removal, poisons it and puts it back in the pool, where the
// writer soon reuses it. So a reader that is given an object finds one of:
// the whole object it asked for (fine), the poison (the container or the
// grace period let it keep a pointer past the grace period), a check word
// that does not match (it saw the object before it was filled in), another
// key's object, or a pointer that is no test object at all. Readers also
// keep what they found until their read-side section ends and look at it
// again then (a grace period that ends too early shows as poison), and
// some keys never leave the container, so a reader that misses one of
// them saw the container lose it.
//
// One role runs on each CPU (TP1 through the second-thread harness): the
// writer stops by itself after a fixed number of operations; the reader
// repeats its passes until then. Callbacks run on the writer's CPU (in its
// soft interrupts, or in its own rcu_barrier calls on TP1), so the pool's
// free list is touched by that CPU only.
#pragma once

#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>

#include "test_rng.h"
#include "tests/kernel/second-cpu-offline.h"
#include "tests/kernel/second-thread.h"

namespace race {

enum : u32 { MAGIC_LIVE = 0x4c495645, MAGIC_POISON = 0x6b6b6b6b };

struct object {
    u32 magic;
    u32 key;
    u32 gen;    // bumped on every reuse
    u32 check;  // check_of(key, gen) while live
    u32 refs;   // the writer's references; the last put poisons
    rcu_callback rcu;
    object* next_free;
    object** free_list;  // the pool it goes back to
};

constexpr u32 check_of(u32 key, u32 gen) {
    return (key * 0x9e3779b1u) ^ (gen * 0x85ebca6bu) ^ 0x5bd1e995u;
}

// Callbacks that have run: the reader sees grace periods end under it.
inline constinit volatile u32 callbacks_run = 0;
// Puts of an object that held no reference (freed twice).
inline constinit u32 bad_puts = 0;

// Drops one reference; the last one poisons the object and returns it to
// its pool. Runs after a grace period (RCU callbacks, or the container's
// own deferred free).
inline void put(object* o) {
    if (o->magic != MAGIC_LIVE || !o->refs) {
        bad_puts++;
        return;
    }
    if (--o->refs) return;
    write_once(o->magic, static_cast<u32>(MAGIC_POISON));
    write_once(o->check, ~o->check);
    o->next_free = *o->free_list;
    *o->free_list = o;
    callbacks_run = callbacks_run + 1;
}

inline void put_after_grace(rcu_callback* head) { put(container_of(head, object, rcu)); }

// Hands an object the writer removed to RCU.
inline void retire(object* o) { call_rcu_sched(&o->rcu, put_after_grace); }

// A fixed set of test records T, each holding a race::object named obj.
template <typename T, unsigned N>
struct pool {
    T items[N];
    object* free_list;

    void init() {
        free_list = nullptr;
        for (unsigned i = N; i-- > 0;) {
            object& o = items[i].obj;
            o = {};
            o.free_list = &free_list;
            o.next_free = free_list;
            free_list = &o;
        }
    }

    // A filled-in object under key, or null when the pool ran dry (the
    // writer then waits for a grace period and tries again).
    T* get(u32 key) {
        // Callbacks that put objects back may run in this CPU's soft
        // interrupts.
        local_bh_disable();
        object* o = free_list;
        if (o) free_list = o->next_free;
        local_bh_enable();
        if (!o) return nullptr;
        o->key = key;
        o->gen++;
        o->check = check_of(key, o->gen);
        o->refs = 1;
        o->magic = MAGIC_LIVE;
        return container_of(o, T, obj);
    }

    // The record p points at, if it is one of ours.
    const T* owner(const void* p) const {
        auto a = reinterpret_cast<unsigned long>(p), base = reinterpret_cast<unsigned long>(items);
        if (a < base || a >= base + sizeof(items) || (a - base) % sizeof(T)) return nullptr;
        return static_cast<const T*>(p);
    }

    // Objects filled in and not yet poisoned.
    unsigned live() const {
        unsigned n = 0;
        for (const T& x : items) n += x.obj.magic == MAGIC_LIVE;
        return n;
    }
};

// What a reader counts. Everything from poisoned on must stay 0.
struct reader_stats {
    u32 passes, lookups, hits;
    u32 writer_moved;  // passes during which the writer made progress
    u32 poisoned;      // an object after its grace period
    u32 torn;          // an object not (or no longer) filled in
    u32 wrong_key;     // another key's object
    u32 foreign;       // not a test object at all
    u32 missing;       // a key the writer never removes was not found
    u32 disorder;      // a walk that should go up went back
};

// Classifies what a lookup of key returned.
template <typename Pool>
void check_object(reader_stats& s, const Pool& pool, const void* p, u32 key) {
    s.lookups++;
    if (!p) return;
    const auto* x = pool.owner(p);
    if (!x) {
        s.foreign++;
        return;
    }
    const object& o = x->obj;
    u32 magic = read_once(o.magic), k = read_once(o.key), gen = read_once(o.gen),
        check = read_once(o.check);
    if (magic == MAGIC_POISON)
        s.poisoned++;
    else if (magic != MAGIC_LIVE || check != check_of(k, gen))
        s.torn++;
    else if (k != key)
        s.wrong_key++;
    else
        s.hits++;
}

// Checks an object a walk returned; the object, if it is a whole one.
template <typename Pool>
const object* check_walked(reader_stats& s, const Pool& pool, const void* p) {
    const auto* x = pool.owner(p);
    if (!x) {
        s.lookups++;
        s.foreign++;
        return nullptr;
    }
    u32 hits = s.hits;
    check_object(s, pool, p, read_once(x->obj.key));
    return s.hits != hits ? &x->obj : nullptr;
}

// What a reader got in its current read-side section, with the generation
// it saw: until the section ends, nothing may poison or reuse any of it.
// recheck() goes over them once more just before the section ends.
template <typename Pool, unsigned M = 32>
class held_objects {
public:
    held_objects(const Pool& pool, reader_stats& s) : pool_(pool), s_(s) {}

    void hold(const void* p) {
        const auto* x = pool_.owner(p);
        if (!x || n_ == M) return;
        objects_[n_] = &x->obj;
        gens_[n_++] = read_once(x->obj.gen);
    }

    void recheck() {
        for (unsigned k = 0; k < n_; k++)
            if (read_once(objects_[k]->magic) != MAGIC_LIVE ||
                read_once(objects_[k]->gen) != gens_[k])
                s_.poisoned++;
    }

private:
    const Pool& pool_;
    reader_stats& s_;
    const object* objects_[M];
    u32 gens_[M];
    unsigned n_ = 0;
};

// Nothing a reader saw was wrong.
inline void expect_clean(ktest* t, const reader_stats& s) {
    KT_EXPECT_EQ(t, s.poisoned, 0u);
    KT_EXPECT_EQ(t, s.torn, 0u);
    KT_EXPECT_EQ(t, s.wrong_key, 0u);
    KT_EXPECT_EQ(t, s.foreign, 0u);
    KT_EXPECT_EQ(t, s.missing, 0u);
    KT_EXPECT_EQ(t, s.disorder, 0u);
}

// Shared between the two roles.
struct run_state {
    volatile u32 writer_ops;
    volatile u32 writer_done;
    volatile u32 go;
    const volatile u32* tp1_state;  // the harness's job state
    // The writer's complaints about results the container gave it.
    u32 writer_errors;
    const char* first_error;
    u32 first_error_key;

    // Records a failed change; false.
    bool fail(const char* what, u32 key) {
        if (!writer_errors++) {
            first_error = what;
            first_error_key = key;
        }
        return false;
    }

    // TP1 trapped: the other side stops instead of waiting for it forever.
    bool aborted() const { return *tp1_state == TP1_TRAPPED; }
    void wait_go() const {
        while (!go && !aborted()) second_thread_pause();
    }
    // The writer's drain point: a grace period, then the callbacks.
    void drain() const {
        if (!aborted()) rcu_barrier();
    }
};

// A writer over a table of K keys whose first S keys stay in the container
// from start to end (they are never replaced either): fill phases insert
// (and sometimes replace) until every key is in, drain phases delete (and
// sometimes replace) until only the S are left, so the container keeps
// going between its largest and its smallest shape. D provides, for key
// number i (under its own lock):
//   bool insert(unsigned i, T* x), bool replace(unsigned i, T* old, T* x),
//   bool erase(unsigned i, T* old), void* find(unsigned i) (a reader), and
//   u32 key_of(unsigned i); kContainerFrees when the container itself hands
//   replaced and deleted objects back (through put) after a grace period.
template <typename D, typename T, unsigned N, unsigned K, unsigned S = 1>
class keyed_writer {
    static_assert(S >= 1 && S < 32 && S < K);

public:
    static constexpr u32 kAllStable = (1u << S) - 1;

    keyed_writer(pool<T, N>& objects, u32 seed, u32 ops)
        : objects_(objects), rng_(seed), ops_(ops) {}

    void write(run_state& st) {
        constexpr unsigned churn = K - S;
        bool filling = true;
        for (u32 op = 0; op < ops_ && !st.aborted(); op++) {
            unsigned i = S + rng_.below(churn);
            // Mostly a key the phase wants to change; now and then any.
            if (rng_.below(4))
                while ((model_[i] != nullptr) == filling) i = S + (i - S + 1) % churn;
            bool ok;
            if (!model_[i])
                ok = add(i) || st.fail("insert", self().key_of(i));
            else if (filling || rng_.below(4) == 0)
                ok = swap(i) || st.fail("replace", self().key_of(i));
            else
                ok = drop(i) || st.fail("delete", self().key_of(i));
            if (present_ == churn) filling = false;
            if (present_ == 0) filling = true;
            self().after_write();
            st.writer_ops = st.writer_ops + 1;
            if (op % 8 == 7 || !ok) st.drain();
        }
    }

    // Before the run: the stable keys go in.
    bool start(ktest* t) {
        objects_.init();
        for (unsigned i = 0; i < S; i++)
            if (!KT_EXPECT(t, add(i))) return false;
        return true;
    }

    // After the run: the container holds exactly the model; then it is
    // emptied and every object comes back poisoned.
    void finish(ktest* t) {
        for (unsigned i = 0; i < K; i++) {
            rcu_read_guard rcu;
            KT_EXPECT(t, self().find(i) == model_[i]);
        }
        KT_EXPECT_EQ(t, objects_.live(), present());
        for (unsigned i = 0; i < K; i++)
            if (model_[i]) KT_EXPECT(t, drop(i));
        rcu_barrier();
        KT_EXPECT_EQ(t, objects_.live(), 0u);
    }

    // Keys in the model.
    unsigned present() const { return S + present_; }

    // A reader's lookups of key numbers first, first + 1, ... (count of
    // them, wrapping round), each followed by a stable key, in one
    // read-side section: stable keys must be found, and what was found must
    // still be whole when the section ends.
    void look_up_run(reader_stats& s, unsigned first, unsigned count) {
        held_objects<pool<T, N>> held(objects_, s);
        rcu_read_guard rcu;
        for (unsigned k = 0; k < count; k++) {
            held.hold(look_up(s, (first + k) % K));
            held.hold(look_up(s, (first + k) % S));
        }
        held.recheck();
    }

    // The bit of a stable key in a walk's record of those seen (0 for others).
    u32 stable_bit(u32 key) {
        for (unsigned i = 0; i < S; i++)
            if (self().key_of(i) == key) return 1u << i;
        return 0;
    }

protected:
    void after_write() {}

    pool<T, N>& objects_;
    T* model_[K] = {};
    unsigned present_ = 0;  // besides the stable keys

private:
    D& self() { return static_cast<D&>(*this); }

    // One lookup of key number i, within the caller's read-side section.
    void* look_up(reader_stats& s, unsigned i) {
        void* p = self().find(i);
        check_object(s, objects_, p, self().key_of(i));
        if (i < S && !p) s.missing++;
        return p;
    }

    // An object for key i; when the pool ran dry, after the callbacks.
    T* take(unsigned i) {
        T* x = objects_.get(self().key_of(i));
        if (!x) {
            rcu_barrier();
            x = objects_.get(self().key_of(i));
        }
        return x;
    }

    void release(T* old) {
        if (!D::kContainerFrees) retire(&old->obj);
    }

    bool add(unsigned i) {
        T* x = take(i);
        if (!x || !self().insert(i, x)) return false;
        model_[i] = x;
        present_ += i >= S;
        return true;
    }

    bool swap(unsigned i) {
        T* x = take(i);
        if (!x || !self().replace(i, model_[i], x)) return false;
        release(model_[i]);
        model_[i] = x;
        return true;
    }

    bool drop(unsigned i) {
        if (!self().erase(i, model_[i])) return false;
        release(model_[i]);
        model_[i] = nullptr;
        present_ -= i >= S;
        return true;
    }

    test_rng rng_;
    u32 ops_;
};

// TP1's stack: one run at a time, and too big for the suite's own stack.
alignas(8) inline constinit u8 tp1_stack[8192] = {};

// A container under test provides:
//   void write(run_state&)                  the writer, from start to end;
//   void read(run_state&, reader_stats&)    one reader pass.
template <typename F>
class race_run {
public:
    explicit race_run(F& f) : f_(f) {}

    // Runs the writer on TP1 and the reader on TP0, or the other way
    // round; false (with the reason reported) when the run went wrong.
    bool run(ktest* t, bool writer_on_tp1) {
        // Nothing queued by earlier suites may run on the writer's CPU.
        rcu_barrier();
        unsigned failures_before = t->failures;
        st_ = {};
        rs_ = {};
        callbacks_run = 0;
        bad_puts = 0;
        u32 callbacks_mid = 0;
        // TP1 as a bare job: its rcu_barrier calls end as soon as the
        // reader leaves its section, so a run of thousands of changes with
        // a drain every few takes a moment.
        second_cpu_offline bare_tp1;
        second_thread tp1;
        st_.tp1_state = &tp1.job().state;
        if (!KT_EXPECT(t, tp1.start(writer_on_tp1 ? tp1_writer : tp1_reader, this, tp1_stack,
                                    sizeof(tp1_stack))))
            return false;
        if (!KT_EXPECT(t, tp1.wait_running(20000000))) return false;
        st_.go = 1;
        if (writer_on_tp1) {
            while (!st_.writer_done && !st_.aborted()) {
                read_pass();
                second_thread_pause();
            }
            callbacks_mid = callbacks_run;
        } else {
            f_.write(st_);
            callbacks_mid = callbacks_run;
            st_.writer_done = 1;
        }
        u32 state = tp1.wait(400000000);
        if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE))) {
            pr_err("race: TP1 state %u cause %08x epc %08x bad address %08x\n", state,
                   tp1.job().cause, tp1.job().epc, tp1.job().badvaddr);
            return false;
        }
        rcu_barrier();

        if (!KT_EXPECT_EQ(t, st_.writer_errors, 0u))
            pr_err("race: first failed change: %s of key %#x\n", st_.first_error,
                   st_.first_error_key);
        KT_EXPECT_EQ(t, bad_puts, 0u);
        expect_clean(t, rs_);
        // The two really overlapped: the reader saw the writer move many
        // times, found objects, and grace periods ended while it read.
        KT_EXPECT(t, rs_.writer_moved >= 20);
        KT_EXPECT(t, rs_.hits > 0 && rs_.hits < rs_.lookups);
        KT_EXPECT(t, callbacks_mid > 0);
        if (t->failures == failures_before) return true;
        pr_err(
            "race: writer on TP%d: %u writes, %u callbacks; reader: %u passes, "
            "%u lookups, %u hits, %u passes saw the writer move\n",
            writer_on_tp1 ? 1 : 0, st_.writer_ops, callbacks_mid, rs_.passes, rs_.lookups, rs_.hits,
            rs_.writer_moved);
        return false;
    }

private:
    void read_pass() {
        u32 before = st_.writer_ops;
        f_.read(st_, rs_);
        rs_.passes++;
        if (st_.writer_ops != before) rs_.writer_moved++;
    }

    static void tp1_writer(void* arg) {
        auto* r = static_cast<race_run*>(arg);
        r->st_.wait_go();
        r->f_.write(r->st_);
        r->st_.writer_done = 1;
    }

    static void tp1_reader(void* arg) {
        auto* r = static_cast<race_run*>(arg);
        r->st_.wait_go();
        while (!r->st_.writer_done) {
            r->read_pass();
            second_thread_pause();
        }
    }

    F& f_;
    run_state st_ = {};
    reader_stats rs_ = {};
};

// Each way round: the writer on TP1, then on TP0; F(seed, ops) is the
// container's fixture (start, write, read, finish).
template <typename F>
void run_both_ways(ktest* t, u32 seed, u32 ops) {
    for (bool writer_on_tp1 : values<bool>(true, false)) {
        F f(seed + writer_on_tp1, ops);
        if (!f.start(t)) return;
        race_run<F> run(f);
        if (!run.run(t, writer_on_tp1)) return;
        f.finish(t);
    }
}

}  // namespace race
