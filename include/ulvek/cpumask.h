// Sets of CPUs: a bitmap with one bit per CPU id.
//
// This box has two CPUs (the two thread processors), so a mask is one word
// of which bits 0 and 1 are used. The absence of a CPU is answered with a
// number >= nr_cpu_ids (__first_cpu and __next_cpu answer NR_CPUS exactly).
#pragma once

#include <ulvek/bitmap.h>
#include <ulvek/kernel.h>
#include <ulvek/types.h>

#define NR_CPUS 2

struct cpumask {
    unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};
static_assert(sizeof(cpumask) == 4);

using cpumask_var_t = cpumask[1];

#define cpumask_bits(m) ((m)->bits)
#define CPU_MASK_NONE {{0}}
#define CPU_MASK_ALL {{BITMAP_LAST_WORD_MASK(NR_CPUS)}}

extern "C" {
extern const cpumask* const cpu_possible_mask;
extern const cpumask* const cpu_online_mask;
extern const cpumask* const cpu_present_mask;
extern const cpumask* const cpu_active_mask;
extern unsigned int nr_cpu_ids;

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void setup_nr_cpu_ids();

int __first_cpu(const cpumask* srcp);
int __next_cpu(int n, const cpumask* srcp);
int cpumask_next_and(int n, const cpumask* a, const cpumask* b);
int cpumask_any_but(const cpumask* mask, unsigned int cpu);
int cpumask_set_cpu_local_first(int i, int numa_node, cpumask* dstp);
}

static inline bool cpumask_test_cpu(unsigned int cpu, const cpumask* m) {
    return cpu < NR_CPUS && bitmap_test(m->bits, cpu);
}
// Setting and clearing one CPU is atomic: other CPUs change other bits.
// (Out of line: the processor's bit operations need the CPU description,
// whose header needs this one.)
extern "C" {
void cpumask_set_cpu(unsigned int cpu, cpumask* m);
void cpumask_clear_cpu(unsigned int cpu, cpumask* m);
bool cpumask_test_and_set_cpu(unsigned int cpu, cpumask* m);
bool cpumask_test_and_clear_cpu(unsigned int cpu, cpumask* m);
}
static inline void cpumask_clear(cpumask* m) { bitmap_zero(m->bits, NR_CPUS); }
static inline void cpumask_setall(cpumask* m) { bitmap_fill(m->bits, NR_CPUS); }
static inline void cpumask_copy(cpumask* d, const cpumask* s) { bitmap_copy(d->bits, s->bits, NR_CPUS); }
static inline bool cpumask_empty(const cpumask* m) { return bitmap_empty(m->bits, NR_CPUS); }
static inline bool cpumask_equal(const cpumask* a, const cpumask* b) {
    return bitmap_equal(a->bits, b->bits, NR_CPUS);
}
static inline unsigned int cpumask_weight(const cpumask* m) { return bitmap_weight(m->bits, NR_CPUS); }
static inline bool cpumask_and(cpumask* d, const cpumask* a, const cpumask* b) {
    return bitmap_and(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline void cpumask_or(cpumask* d, const cpumask* a, const cpumask* b) {
    bitmap_or(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_andnot(cpumask* d, const cpumask* a, const cpumask* b) {
    return __bitmap_andnot(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_intersects(const cpumask* a, const cpumask* b) {
    return __bitmap_intersects(a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_subset(const cpumask* a, const cpumask* b) {
    return __bitmap_subset(a->bits, b->bits, NR_CPUS);
}
// The first CPU after n in a mask word, or nr_cpu_ids: one word holds
// every CPU, so the search is a few instructions in place of a call.
static inline unsigned int __cpumask_next_in(unsigned long word, int n) {
    unsigned int size = nr_cpu_ids, start = static_cast<unsigned int>(n + 1);
    if (start >= size) return size;
    word &= (~0ul << start) & BITMAP_LAST_WORD_MASK(size);
    return word ? static_cast<unsigned int>(__builtin_ctzl(word)) : size;
}
static inline unsigned int cpumask_first(const cpumask* m) { return __cpumask_next_in(m->bits[0], -1); }
static inline unsigned int cpumask_next(int n, const cpumask* m) { return __cpumask_next_in(m->bits[0], n); }
static inline unsigned int cpumask_last(const cpumask* m) { return find_last_bit(m->bits, nr_cpu_ids); }

#define for_each_cpu(cpu, mask) \
    for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), (cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, a, b) \
    for ((cpu) = -1; (cpu) = __cpumask_next_in((a)->bits[0] & (b)->bits[0], (cpu)), (cpu) < nr_cpu_ids;)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)

static inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
static inline unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }
static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
static inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
