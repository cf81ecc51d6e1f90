// Address spaces and their areas.
#pragma once

#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable-bits.h>
#include <asm/atomic.h>
#include <ulvek/cpumask.h>
#include <ulvek/list.h>
#include <ulvek/rbtree.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct file;
struct page;
struct vm_area_struct;
struct fault_request;
struct exec_format;
struct anon_vma;
struct anon_vma_chain;

// Top of user space (exclusive).
constexpr unsigned long USER_SPACE_SIZE = 0x7FFF8000;

// Area flags (vm_flags).
constexpr unsigned long AREA_READ = 0x1;
constexpr unsigned long AREA_WRITE = 0x2;
constexpr unsigned long AREA_EXEC = 0x4;
constexpr unsigned long AREA_SHARED = 0x8;
constexpr unsigned long AREA_MAY_READ = 0x10;
constexpr unsigned long AREA_MAY_WRITE = 0x20;
constexpr unsigned long AREA_MAY_EXEC = 0x40;
constexpr unsigned long AREA_MAY_SHARE = 0x80;
constexpr unsigned long AREA_GROWS_DOWN = 0x100;
constexpr unsigned long AREA_RAW_FRAMES = 0x400;
constexpr unsigned long AREA_DENY_WRITE = 0x800;
constexpr unsigned long AREA_LOCKED = 0x2000;
constexpr unsigned long AREA_IO = 0x4000;
constexpr unsigned long AREA_SEQ_ADVICE = 0x8000;
constexpr unsigned long AREA_RANDOM_ADVICE = 0x10000;
constexpr unsigned long AREA_NO_COPY = 0x20000;
constexpr unsigned long AREA_NO_EXPAND = 0x40000;
constexpr unsigned long AREA_ACCOUNTED = 0x100000;
constexpr unsigned long AREA_NO_RESERVE = 0x200000;
constexpr unsigned long AREA_HUGE_PAGES = 0x400000;
constexpr unsigned long AREA_ARCH_1 = 0x1000000;
constexpr unsigned long AREA_NO_DUMP = 0x4000000;
constexpr unsigned long AREA_MIXED_FRAMES = 0x10000000;
constexpr unsigned long AREA_HUGE_ADVICE = 0x20000000;
constexpr unsigned long AREA_NO_HUGE_ADVICE = 0x40000000;
constexpr unsigned long AREA_MERGE_ADVICE = 0x80000000;
// Areas with any of these are never merged and never locked.
constexpr unsigned long AREA_SPECIAL_MASK = AREA_IO | AREA_NO_EXPAND | AREA_RAW_FRAMES | AREA_MIXED_FRAMES;
static_assert(AREA_SPECIAL_MASK == 0x10044400);

// The operations of an area; any slot may be empty.
struct vm_operations_struct {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    int (*fault)(vm_area_struct* area, fault_request* req);
    void (*map_pages)(vm_area_struct* area, fault_request* req);
    int (*page_mkwrite)(vm_area_struct* area, fault_request* req);
    int (*access)(vm_area_struct* area, unsigned long addr, void* buf, int len, int write);
    const char* (*name)(vm_area_struct* area);
    page* (*lookup_special_page)(vm_area_struct* area, unsigned long addr);
};

// Fault flags.
constexpr unsigned FR_WRITE = 0x01;
constexpr unsigned FR_NOTIFY_WRITE = 0x02;
constexpr unsigned FR_MAY_RETRY = 0x04;
constexpr unsigned FR_RETRY_NO_WAIT = 0x08;
constexpr unsigned FR_KILLABLE = 0x10;
constexpr unsigned FR_SECOND_TRY = 0x20;
constexpr unsigned FR_FROM_USER = 0x40;

// Fault result bits.
constexpr int FAULT_RES_OOM = 0x0001;
constexpr int FAULT_RES_SIGBUS = 0x0002;
constexpr int FAULT_RES_MAJOR = 0x0004;
constexpr int FAULT_RES_WROTE = 0x0008;
constexpr int FAULT_RES_POISON = 0x0010;
constexpr int FAULT_RES_POISON_LARGE = 0x0020;
constexpr int FAULT_RES_SIGSEGV = 0x0040;
constexpr int FAULT_RES_NO_PAGE = 0x0100;
constexpr int FAULT_RES_LOCKED = 0x0200;
constexpr int FAULT_RES_RETRY = 0x0400;
constexpr int FAULT_RES_FALLBACK = 0x0800;
constexpr int FAULT_RES_ERROR = 0x0873;

struct fault_request {
    unsigned request_flags;
    unsigned long file_page;
    unsigned long fault_address;
    page* copy_target;
    page* result_page;
    unsigned long last_offset;
    pte_t* entry_slot;
};

struct vm_area_struct {
    unsigned long area_start, area_end;
    struct mm_struct* owner_space;
    unsigned long vm_flags;
    vm_area_struct *next_area, *prev_area;
    rbtree_node addr_node;
    // The entries' protection lies below the frame number and every gap is
    // page-aligned, so the two share a word: max_gap_pages is the largest
    // gap in this node's subtree, in pages (vma_max_gap gives bytes).
    pgprot_t page_prot : PAGE_SHIFT;
    u32 max_gap_pages : 32 - PAGE_SHIFT;
    const vm_operations_struct* vm_ops;
    unsigned long file_page;
    file* vm_file;
    void* owner_data;
    struct {
        rbtree_node rb;                  // in the file mapping's i_mmap
        unsigned long file_subtree_last; // largest last page offset below this node
    } file_node;
    struct anon_vma* anon_vma;  // where new anonymous pages of the area are anchored
    // The newest of the area's anon_vma_chain records, which hang in a ring
    // through their same_vma_link (rmap.h walks it); none when empty.
    struct anon_vma_chain* chain_list;
};
// Areas share their slabs with the other records of this size class.
static_assert(sizeof(vm_area_struct) == 80);
static_assert(_PFN_SHIFT <= PAGE_SHIFT, "protection bits must fit below the gap's");

static inline unsigned long vma_max_gap(const vm_area_struct* v) {
    return static_cast<unsigned long>(v->max_gap_pages) << PAGE_SHIFT;
}
static inline void vma_set_max_gap(vm_area_struct* v, unsigned long gap) { v->max_gap_pages = gap >> PAGE_SHIFT; }

enum rss_kind { RSS_FILE, RSS_ANON, RSS_SWAP, NR_RSS_KINDS };

constexpr unsigned AUX_VECTOR_WORDS = 42;

using range_chooser_fn = unsigned long (*)(file* f, unsigned long addr, unsigned long len,
                                           unsigned long file_page, unsigned long flags);

struct kmem_cache;
// The "mm_struct" cache (made by proc_caches_init).
extern kmem_cache* mm_cachep;

struct mm_struct {
    pgd_t* page_dir;
    mm_arch_context context;
    cpumask cpu_vm_mask;  // CPUs on which this address space is loaded
    vm_area_struct* area_list;
    rbtree_root area_tree;
    u32 area_cache_seq;
    range_chooser_fn range_chooser;
    unsigned long top_down_base, bottom_up_base;
    unsigned long user_space_size;
    unsigned long highest_end;
    atomic_t user_count;   // users of the user space
    atomic_t holder_count; // references to the record (all users hold one)
    atomic_t nr_ptes;
    int area_count;
    spinlock table_lock;  // guards: page-table population and entries, stack growth
    rw_semaphore mmap_sem;  // guards: the area list and tree, area bounds and flags
    unsigned long peak_resident, peak_total;
    unsigned long total_vm, locked_pages, pinned_pages, shared_pages, exec_pages, stack_pages;
    unsigned long default_flags;
    unsigned long code_start, code_end, data_start, data_end;
    unsigned long heap_start, heap_break, stack_start;
    unsigned long args_start, args_end, environ_start, environ_end;
    unsigned long aux_vector[AUX_VECTOR_WORDS];
    atomic_t resident_counts[NR_RSS_KINDS];
    unsigned long flags;
    exec_format* binfmt;  // the loader of the running image (core dumps ask it)
    struct file* exe_file;  // the program exec ran (guards: mmap_sem, or sole ownership)
    struct core_state* core_state;  // set while a core dump of this space runs (guards: mmap_sem)
    list_link swap_list_link;  // on the list of spaces holding swap entries; guards: mmlist_lock
    // Asynchronous-I/O contexts of the space (read under RCU).
    spinlock ioctx_lock;  // guards: ioctx_table replacement and its slots
    struct aio_context_table* ioctx_table;
    // The task whose memory group is charged for the space's pages (reads
    // under RCU; a new owner is chosen when it leaves: mm_update_next_owner).
    struct task_struct* owner;
};

static inline cpumask* mm_cpumask(mm_struct* mm) { return &mm->cpu_vm_mask; }

static inline unsigned long vma_pages(const vm_area_struct* v) { return (v->area_end - v->area_start) >> PAGE_SHIFT; }
