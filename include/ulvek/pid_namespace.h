// The one pid namespace and its number bitmap.
#pragma once

#include <asm/atomic.h>
#include <ulvek/types.h>

struct kmem_cache;
struct task_struct;

struct pidmap {
    atomic_t nr_free;
    void* page;  // 32768 bits: bit n set = number n of this page in use
};

constexpr int PIDMAP_ENTRIES = 1;
constexpr u32 PIDNS_HASH_ADDING = 1u << 31;

struct pid_namespace {
    atomic_t kref;
    struct pidmap pidmap[PIDMAP_ENTRIES];
    int last_pid;
    u32 nr_hashed;  // bit 31: adding allowed; bits 0-30: numbers of this namespace in the hash
    task_struct* child_reaper;
    kmem_cache* pid_cachep;
    unsigned int level;
    pid_namespace* parent;
};

extern "C" {
extern pid_namespace init_pid_ns;
}
