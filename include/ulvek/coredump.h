// Core dumps: what the signal code calls when a signal's default action
// dumps core, the request the executable format's writer fills, and the
// core-wait state that holds the other users of the address space still.
#pragma once

#include <asm/atomic.h>
#include <ulvek/binfmts.h>
#include <ulvek/completion.h>
#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct file;
struct siginfo;
struct entry_regs;
struct mm_struct;
struct task_struct;

// The largest core size ever allowed (RLIMIT_CORE is clipped to it).
constexpr unsigned long CORE_LIMIT_MAX = 0x7fffffff;
// Longest core pattern, NUL included.
constexpr unsigned CORENAME_MAX_SIZE = 128;

// Bits of an address space's flag word above the dumpable value: which
// kinds of memory a dump holds (shown to users shifted down by 2).
constexpr unsigned long MMF_DUMP_ANON_PRIVATE = 1UL << 2;
constexpr unsigned long MMF_DUMP_ANON_SHARED = 1UL << 3;
constexpr unsigned long MMF_DUMP_MAPPED_PRIVATE = 1UL << 4;
constexpr unsigned long MMF_DUMP_MAPPED_SHARED = 1UL << 5;
constexpr unsigned long MMF_DUMP_ELF_HEADERS = 1UL << 6;
constexpr unsigned long MMF_DUMP_HUGETLB_PRIVATE = 1UL << 7;
constexpr unsigned long MMF_DUMP_HUGETLB_SHARED = 1UL << 8;
constexpr unsigned MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned long MMF_DUMP_FILTER_MASK = 0x1fcUL;

// One dump in progress, on the dumper's stack.
struct coredump_request {
    const siginfo* info;
    entry_regs* regs;
    file* target;           // null until opened
    unsigned long limit;    // bytes the dump may take
    unsigned long mm_flags; // the address space's flags, sampled once
    loff_t written;
};

// A thread that stopped for the dump: the dumper is the head of the list.
struct core_thread {
    task_struct* task;
    core_thread* next;
};

// Attached to the address space while its dump runs.
struct core_state {
    atomic_t nr_threads;   // users still to stop
    core_thread dumper;
    completion startup;    // done when the last of them has stopped
};

// The core filter (and dumpable value) of address spaces made from nothing;
// "coredump_filter=" sets it at boot.
extern unsigned long default_dump_filter;
// What a new address space takes over from its creator's: dumpable and filter.
constexpr unsigned long MMF_INIT_MASK = MMF_DUMPABLE_MASK | MMF_DUMP_FILTER_MASK;

extern "C" {
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned core_pipe_limit;

// Called by the dying thread when its signal's default action dumps core.
void do_coredump(const siginfo* info);
// Called by an exiting thread with mm's mmap_sem held for reading (and
// returning with it held): while a dump of its address space runs, it
// joins the dumper's list and sleeps until the dump is over.
void coredump_exit_wait(mm_struct* mm);

// Output for the format's writer: false (and the dump ends) once a write
// fails, the size limit is reached or a signal is pending.
__must_check bool dump_emit(coredump_request* cprm, const void* addr, size_t nr);
__must_check bool dump_skip(coredump_request* cprm, size_t nr);
__must_check bool dump_align(coredump_request* cprm, size_t align);

// The ELF format's writer; non-zero once it began writing.
int elf_core_dump(coredump_request* cprm);

// Segments an architecture adds to every ELF core file after the areas':
// none on this one. The headers would go after the areas' headers, for
// data starting at `offset`, and the data after the areas' data; the
// writers return non-zero on success. Inline, so that they cost nothing.
inline int elf_core_extra_phdrs() { return 0; }
inline size_t elf_core_extra_data_size() { return 0; }
inline int elf_core_write_extra_phdrs(coredump_request*, loff_t) { return 1; }
inline int elf_core_write_extra_data(coredump_request*) { return 1; }
}
