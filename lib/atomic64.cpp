// 64-bit atomics through 16 hashed spinlocks, each on its own cache line.
#include <ulvek/atomic64.h>
#include <ulvek/export.h>
#include <ulvek/spinlock.h>

namespace {

struct alignas(64) padded_lock {
    spinlock lock;  // guards: the 64-bit values whose addresses hash to it
};
constinit padded_lock atomic64_lock[16];

spinlock* lock_for(const atomic64_t* v) {
    unsigned long a = reinterpret_cast<unsigned long>(v);
    return &atomic64_lock[((a >> 6) ^ (a >> 14) ^ (a >> 22)) & 15].lock;
}

// Runs op on the value under its lock; returns what op returns.
template <typename Op>
s64 locked(const atomic64_t* v, Op op) {
    spin_irqsave_guard guard(lock_for(v));
    return op(const_cast<atomic64_t*>(v));
}

}  // namespace

spinlock* atomic64_lock_addr(const atomic64_t* v) { return lock_for(v); }

s64 atomic64_read(const atomic64_t* v) {
    return locked(v, [](atomic64_t* x) { return x->counter; });
}
EXPORT_SYMBOL(atomic64_read);
void atomic64_set(atomic64_t* v, s64 i) {
    locked(v, [i](atomic64_t* x) { return x->counter = i; });
}
EXPORT_SYMBOL(atomic64_set);
void atomic64_add(s64 a, atomic64_t* v) { atomic64_add_return(a, v); }
EXPORT_SYMBOL(atomic64_add);
void atomic64_sub(s64 a, atomic64_t* v) { atomic64_add_return(-a, v); }
EXPORT_SYMBOL(atomic64_sub);
s64 atomic64_add_return(s64 a, atomic64_t* v) {
    return locked(v, [a](atomic64_t* x) { return x->counter += a; });
}
EXPORT_SYMBOL(atomic64_add_return);
s64 atomic64_sub_return(s64 a, atomic64_t* v) { return atomic64_add_return(-a, v); }
EXPORT_SYMBOL(atomic64_sub_return);
s64 atomic64_xchg(atomic64_t* v, s64 n) {
    return locked(v, [n](atomic64_t* x) {
        s64 old = x->counter;
        x->counter = n;
        return old;
    });
}
EXPORT_SYMBOL(atomic64_xchg);
s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n) {
    return locked(v, [o, n](atomic64_t* x) {
        s64 old = x->counter;
        if (old == o) x->counter = n;
        return old;
    });
}
EXPORT_SYMBOL(atomic64_cmpxchg);
s64 atomic64_dec_if_positive(atomic64_t* v) {
    return locked(v, [](atomic64_t* x) {
        s64 r = x->counter - 1;
        if (r >= 0) x->counter = r;
        return r;
    });
}
EXPORT_SYMBOL(atomic64_dec_if_positive);
int atomic64_add_unless(atomic64_t* v, s64 a, s64 u) {
    return static_cast<int>(locked(v, [a, u](atomic64_t* x) -> s64 {
        if (x->counter == u) return 0;
        x->counter += a;
        return 1;
    }));
}
EXPORT_SYMBOL(atomic64_add_unless);
