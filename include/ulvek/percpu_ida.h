// Tag allocator: tags 0 .. n - 1 with a per-CPU cache of free tags, a
// global free stack, and stealing between CPUs.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/cpumask.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>

struct percpu_ida_cpu {
    spinlock lock;  // guards: free_count, freelist
    unsigned int free_count;
    unsigned int freelist[];
};

struct percpu_ida {
    unsigned int tag_count;
    unsigned int cpu_max;
    unsigned int move_batch;
    percpu_ida_cpu* cpu_caches;  // per-CPU
    cpumask cpus_with_tags;
    struct alignas(64) {
        spinlock lock;  // guards: last_stolen, free_count, free_stack (cpus_with_tags uses atomic bit operations)
        unsigned int last_stolen;
        waitqueue_head wait;  // allocators that sleep for a tag
        unsigned int free_count;
        unsigned int* free_stack;
    };
};

#define IDA_DEFAULT_PCPU_BATCH_MOVE 32U
#define IDA_DEFAULT_PCPU_SIZE ((IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2)
#define TASK_RUNNING 0

extern "C" {
__must_check int __percpu_ida_init(percpu_ida* pool, unsigned long nr_tags, unsigned long max_size, unsigned long batch_size);
void percpu_ida_destroy(percpu_ida* pool);
int percpu_ida_alloc(percpu_ida* pool, int state);
void percpu_ida_free(percpu_ida* pool, unsigned int tag);
int percpu_ida_for_each_free(percpu_ida* pool, int (*fn)(unsigned int tag, void* data), void* data);
unsigned int percpu_ida_free_tags(percpu_ida* pool, int cpu);
}

static inline int percpu_ida_init(percpu_ida* pool, unsigned long nr_tags) {
    return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
