// Physical memory and the kernel's allocators.
#pragma once

#include <asm/addrspace.h>
#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/mmzone.h>
#include <ulvek/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)

struct mm_struct;
struct kobject;

// Byte written over the start-up sections when they are freed.
constexpr int POISON_FREE_INITMEM = 0xcc;

// Memory sections: 65536 frames (256 MiB) each, 128 of them.
constexpr unsigned PFN_SECTION_SHIFT = 16;
constexpr unsigned long PAGES_PER_SECTION = 1UL << PFN_SECTION_SHIFT;
constexpr unsigned NR_MEM_SECTIONS = 128;
constexpr unsigned long SECTION_MARKED_PRESENT = 1;
constexpr unsigned long SECTION_HAS_MEM_MAP = 2;
constexpr unsigned long SECTION_MAP_MASK = ~3UL;

struct section_record {
    unsigned long section_mem_map;  // encoded memory map and the two flag bits
    unsigned long* pageblock_flags;  // 64 blocks, 4 bits each
    // Frames from the section's start up to its last RAM frame: only these
    // have descriptors that stand for memory (a small box's RAM ends far
    // inside its one section).
    unsigned long ram_frames;
};

extern "C" {
extern section_record mem_section[NR_MEM_SECTIONS];
struct sysinfo;
extern unsigned long totalram_pages;
// RAM totals for sysinfo(2) and /proc/meminfo, in pages (mem_unit PAGE_SIZE).
void si_meminfo(sysinfo* val);
// The most memory the system promises under strict overcommit, in pages.
unsigned long vm_commit_limit();
// Pages promised to address spaces (the commit charge).
extern atomic_t vm_committed_as;
static inline unsigned long vm_memory_committed() {
    int n = atomic_read(&vm_committed_as);
    return n > 0 ? static_cast<unsigned long>(n) : 0;
}
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
// vm.overcommit_memory: 0 heuristic, 1 always grant, 2 never overcommit.
extern int sysctl_overcommit_memory;
// vm.legacy_va_layout: non-zero gives every new program the bottom-up layout.
extern int sysctl_legacy_va_layout;
// /sys/kernel/mm, where memory parts add their attributes.
extern kobject* mm_kobj;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
// The commit test: charges pages and grants (0) or refuses (-ENOMEM,
// the charge undone); is_admin waives the administrator's reserve.
int __vm_enough_memory(mm_struct* mm, long pages, int is_admin);
extern mm_struct init_mm;
}

static inline section_record* __pfn_to_section(unsigned long pfn) {
    unsigned long nr = pfn >> PFN_SECTION_SHIFT;
    return nr < NR_MEM_SECTIONS ? &mem_section[nr] : nullptr;
}
static inline bool pfn_valid(unsigned long pfn) {
    section_record* ms = __pfn_to_section(pfn);
    return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP) && (pfn & (PAGES_PER_SECTION - 1)) < ms->ram_frames;
}
static inline page* pfn_to_page(unsigned long pfn) {
    return reinterpret_cast<page*>(__pfn_to_section(pfn)->section_mem_map & SECTION_MAP_MASK) + pfn;
}
static inline unsigned long page_to_pfn(const page* p) {
    unsigned long nr = p->flags >> SECTION_SHIFT_IN_FLAGS;
    return static_cast<unsigned long>(p - reinterpret_cast<page*>(mem_section[nr].section_mem_map & SECTION_MAP_MASK));
}
static inline zone* page_zone(const page* p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
static inline void* page_address(const page* p) { return phys_to_virt(page_to_pfn(p) << PAGE_SHIFT); }
static inline page* virt_to_page(const void* v) { return pfn_to_page(virt_to_phys(v) >> PAGE_SHIFT); }
static inline page* virt_to_head_page(const void* v) { return compound_head(virt_to_page(v)); }
static inline unsigned long page_order(const page* p) { return p->private_; }

// Largest order that 2^order pages of `size` bytes need.
static inline unsigned get_order(unsigned long size) {
    unsigned order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        ++order;
        size >>= 1;
    }
    return order;
}

constexpr unsigned SHOW_MEM_FILTER_NODES = 1;

extern "C" {
void mm_init_cpumask_clear(mm_struct* mm);
void setup_per_cpu_areas();
void build_all_zonelists(mem_node* node, zone* z);
void page_alloc_init();
void mem_init();
void kmem_cache_init();
void percpu_init_late();
void vmalloc_init();
void kmem_cache_init_late();
void setup_per_cpu_pageset();
void anon_vma_init();
struct user_struct;
constexpr int OVERCOMMIT_GUESS = 0, OVERCOMMIT_ALWAYS = 1, OVERCOMMIT_NEVER = 2;
// 1 when the caller may lock memory at all: a non-zero RLIMIT_MEMLOCK or
// the lock capability.
int can_do_mlock();
// Whether locking `pages` more would pass the caller's RLIMIT_MEMLOCK
// without the lock capability.
bool mlock_limit_exceeded(mm_struct* mm, unsigned long pages);
// The locked System V shared memory a user may hold (RLIMIT_MEMLOCK): 1 when
// size more bytes are allowed (and charged), else 0.
int user_shm_lock(size_t size, user_struct* user);
void user_shm_unlock(size_t size, user_struct* user);
void page_writeback_init();
// Boot-time allocator: zeroed memory, aligned, above `goal` where possible;
// panics when nothing fits.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
// Flags of alloc_large_system_hash: from boot memory; no smaller than
// 2^*hash_shift buckets, whatever the memory.
constexpr int HASH_EARLY = 1, HASH_SMALL = 2;
// A hash table of 2^shift buckets: numentries of them (rounded up to a power
// of two), or with 0 one per 2^scale bytes of kernel memory; logs its size
// and panics when nothing fits. Not zeroed.
void* alloc_large_system_hash(const char* name, unsigned long bucketsize, unsigned long numentries, int scale,
                              int flags, unsigned* hash_shift, unsigned* hash_mask, unsigned long low_limit,
                              unsigned long high_limit);

// The page allocator.
page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, zonelist* zl, void* nodemask);
unsigned long __get_free_pages(gfp_t gfp, unsigned order);
unsigned long get_zeroed_page(gfp_t gfp);
void* alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(void* addr, size_t size);
// One node: a node-bound request is an ordinary one.
static inline void* alloc_pages_exact_nid(int, size_t size, gfp_t gfp) { return alloc_pages_exact(size, gfp); }
void __free_pages(page* p, unsigned order);
void free_pages(unsigned long addr, unsigned order);
void free_hot_cold_page(page* p, bool cold);
void split_page(page* p, unsigned order);
page* alloc_kmem_pages(gfp_t gfp, unsigned order);
static inline page* alloc_kmem_pages_node(int, gfp_t gfp, unsigned order) { return alloc_kmem_pages(gfp, order); }
void __free_kmem_pages(page* p, unsigned order);
void free_kmem_pages(unsigned long addr, unsigned order);
void drain_local_pages(zone* z);
void drain_all_pages(zone* z);
bool zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone, int mode);
bool zone_watermark_ok_safe(zone* z, unsigned order, unsigned long mark, int classzone, int mode);
void adjust_managed_page_count(page* p, long count);
// Gives the pages of start..end to the page allocator, filled with poison
// (or left as they are when poison is negative); the page count.
unsigned long free_reserved_area(void* start, void* end, int poison, const char* s);
unsigned long nr_free_buffer_pages();
unsigned long nr_free_pagecache_pages();
void dump_page(page* p, const char* reason);
void dump_page_badflags(page* p, const char* reason, unsigned long badflags);
void warn_alloc_failed(gfp_t gfp, unsigned order, const char* fmt, ...);
void show_free_areas(unsigned filter);
// "Mem-Info:", the free areas, then the RAM, high-memory and reserved page totals;
// SHOW_MEM_FILTER_NODES limits the zones to the nodes the task may use.
void show_mem(unsigned filter);
void mem_init_print_info(const char* str);
void free_area_init_nodes(unsigned long* max_zone_pfn);
void __free_pages_bootmem(page* p, unsigned order);
void setup_per_zone_wmarks();
int init_per_zone_wmark_min();
// A field of a page block's four flag bits: the one ending at end_bit,
// `mask` wide (the block's class ends at bit 2 and is 3 bits wide).
constexpr unsigned long PB_migrate_end = 2;
constexpr unsigned long MIGRATETYPE_MASK = 7;
unsigned long get_pfnblock_flags_mask(const page* p, unsigned long pfn, unsigned long end_bit, unsigned long mask);
void set_pfnblock_flags_mask(page* p, unsigned long flags, unsigned long pfn, unsigned long end_bit,
                             unsigned long mask);
unsigned long get_pageblock_migratetype_pfn(unsigned long pfn);
void set_pageblock_migratetype(page* p, unsigned mt);
}

static inline page* alloc_pages(gfp_t gfp, unsigned order) {
    return __alloc_pages_nodemask(gfp, order, &contig_page_data.node_zonelists[0], nullptr);
}
static inline page* alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
static inline void __free_page(page* p) { __free_pages(p, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
extern "C" bool __get_page_tail(page* p);
// A reference on a tail frame goes to the compound page's head (and, for
// all but slab pages, is also pinned on the tail itself).
static inline void get_page(page* p) {
    if (unlikely(PageTail(p)) && likely(__get_page_tail(p))) return;
    atomic_inc(&p->_count);
}
static inline bool put_page_testzero(page* p) { return atomic_dec_and_test(&p->_count); }

// ---- User address spaces and their areas ----
#include <ulvek/mm_types.h>

struct task_struct;
struct file;

constexpr unsigned long DEFAULT_MAX_MAP_COUNT = 65530;
// An anonymous page's mapping word has this bit set.
constexpr unsigned long PAGE_MAPPING_ANON = 1;

static inline bool PageAnon(const page* p) { return reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_ANON; }
static inline int page_mapcount(const page* p) { return atomic_read(&p->_mapcount) + 1; }
static inline bool page_mapped(const page* p) { return page_mapcount(p) > 0; }

extern "C" {
extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern int randomize_va_space;
extern unsigned long fault_around_bytes;
extern page* zero_page;  // the shared zero page (one colour on this CPU)
extern void* high_memory;        // direct-mapped end of low memory
extern unsigned long max_mapnr;  // frames that have a page descriptor

// Drops a page reference; the last one frees the page.
void put_page(page* p);

void mmap_init();  // the area cache; called by the process caches set-up

// Address-space lifetime (fork, exec, exit).
__must_check mm_struct* mm_alloc();
void mmget(mm_struct* mm);
void mmput(mm_struct* mm);
// A reference to the record alone (its directory stays, its user space may
// go): what a task holds on the space it runs on without owning it (a
// kernel thread's borrowed space, an exiting task's after exit_mm).
void mmgrab(mm_struct* mm);
void mmdrop(mm_struct* mm);
__must_check mm_struct* dup_mm(task_struct* tsk);
__must_check int dup_mmap(mm_struct* mm, mm_struct* oldmm);
mm_struct* get_task_mm(task_struct* task);
// The task's address space if the caller may trace it in `mode` (its own
// always): null when it has none, ERR_PTR(-EACCES) or -EINTR otherwise.
mm_struct* mm_access(task_struct* task, unsigned mode);
void exit_mmap(mm_struct* mm);
// A kernel thread reaches mm's user memory between the two (it holds a
// user reference of its own meanwhile).
void use_mm(mm_struct* mm);
void unuse_mm(mm_struct* mm);
// Raises *maxrss (pages) to the space's peak resident set (getrusage's
// maximum: the group keeps it over exits and execs).
void setmax_mm_hiwater_rss(unsigned long* maxrss, mm_struct* mm);

// Areas.
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev);
vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr);
vm_area_struct* vmacache_find(mm_struct* mm, unsigned long addr);
// Appends " name[start+size]" of the file area that holds ip to a fault
// message (prefix first); nothing in atomic context or for an anonymous area.
void print_vma_addr(const char* prefix, unsigned long ip);
void vmacache_update(unsigned long addr, vm_area_struct* area);
void vmacache_flush_all(mm_struct* mm);
void vmacache_invalidate(mm_struct* mm);
void vmacache_flush(task_struct* tsk);
__must_check int insert_vm_struct(mm_struct* mm, vm_area_struct* area);
// Links and unlinks an area on its file (i_mmap_rwsem held for writing):
// the mapping's area tree, its writable count and the inode's write denial.
void __vma_link_file(vm_area_struct* area);
void __remove_shared_vm_struct(vm_area_struct* area, struct address_space* mapping);

// The areas of a file mapping (address_space.i_mmap), keyed by the page
// offsets each maps: [file_page, file_page + pages - 1].
void vma_interval_tree_insert(vm_area_struct* area, rbtree_root* root);
// Right after prev in the tree (a fork's copy of prev, same interval).
void vma_interval_tree_insert_after(vm_area_struct* area, vm_area_struct* prev, rbtree_root* root);
void vma_interval_tree_remove(vm_area_struct* area, rbtree_root* root);
// The areas mapping some page of [first, last], in order of their first page.
vm_area_struct* vma_interval_tree_iter_first(rbtree_root* root, unsigned long first, unsigned long last);
vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* area, unsigned long first, unsigned long last);
#define vma_interval_tree_foreach(area, root, first, last)                       \
    for (area = vma_interval_tree_iter_first(root, first, last); area;           \
         area = vma_interval_tree_iter_next(area, first, last))
// Maps a null-terminated list of kernel pages (which must outlive the area).
__must_check int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, page** pages);
// The same with a name for the area: the record outlives the area.
struct special_mapping {
    const char* label;
    page** page_array;  // ends with a null entry
};
vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const special_mapping* sm);
// The program's file: the mapping that holds the start of its code (a reference), or null.
file* get_mm_exe_file(mm_struct* mm);
void set_mm_exe_file(mm_struct* mm, file* f);
// Copies that end with -EFAULT where an address is not mapped.
extern "C" long __probe_kernel_read(void* dst, const void* src, size_t size);
extern "C" long probe_kernel_write(void* dst, const void* src, size_t size);
task_struct* task_of_stack(task_struct* task, vm_area_struct* area, bool in_group);
struct address_space* page_mapping(page* p);
// A task's command line read from its memory (bytes stored; 0 without one).
int get_cmdline(task_struct* task, char* buffer, int buflen);

// The architecture's name for an area it placed ("[vdso]"), or null.
const char* arch_vma_name(vm_area_struct* area);
// A zeroed area of mm from the area cache (exec's stack), and its release.
vm_area_struct* vm_area_alloc(mm_struct* mm);
void vm_area_free(vm_area_struct* area);
// A further area over an existing area's file (a copy, a split, a fork's):
// its file reference (linking the area takes the write denial).
void area_file_get(vm_area_struct* area);
void area_file_put(vm_area_struct* area);
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void vma_set_page_prot(vm_area_struct* area);
void vm_stat_account(mm_struct* mm, unsigned long flags, file* f, long pages);
bool may_expand_vm(mm_struct* mm, unsigned long pages);
__must_check int split_vma(mm_struct* mm, vm_area_struct* area, unsigned long addr, int lower_part);
__must_check int vma_adjust(vm_area_struct* area, unsigned long start, unsigned long end,
                            unsigned long file_page, vm_area_struct* insert);
vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, void* anon_vma, file* f, unsigned long file_page);
vm_area_struct* copy_vma(vm_area_struct** area, unsigned long addr, unsigned long len,
                         unsigned long file_page, bool* needs_map_locks);

// Free-range search.
struct unmapped_area_request {
    unsigned long search_flags;  // bit 0: top-down
    unsigned long request_length;
    unsigned long low_bound, high_bound;
    unsigned long alignment_mask, alignment_offset;
};
unsigned long unmapped_area(mm_struct* mm, const unmapped_area_request* req);
unsigned long unmapped_area_topdown(mm_struct* mm, const unmapped_area_request* req);
unsigned long get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long file_page,
                                unsigned long flags);

// Mapping and unmapping.
unsigned long do_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long file_page, unsigned long* populate);
// Faults in what do_mmap_pgoff said to populate, without mmap_sem held.
void mm_populate(unsigned long start, unsigned long len);
unsigned long mmap_region(file* f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long file_page);
__must_check int do_munmap(mm_struct* mm, unsigned long start, size_t len);
unsigned long do_brk(unsigned long addr, unsigned long len);
unsigned long vm_mmap(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset);
int vm_munmap(unsigned long start, size_t len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
__must_check int expand_stack(vm_area_struct* area, unsigned long address);
__must_check int expand_downwards(vm_area_struct* area, unsigned long address);
int mprotect_fixup(vm_area_struct* area, vm_area_struct** pprev, unsigned long start, unsigned long end,
                   unsigned long new_flags);
unsigned long change_protection(vm_area_struct* area, unsigned long start, unsigned long end,
                                pgprot_t prot, int keep_dirty_writable, int prot_numa);

// Faults and page tables.
int handle_mm_fault(mm_struct* mm, vm_area_struct* area, unsigned long address, unsigned flags);
__must_check int __pte_alloc(mm_struct* mm, vm_area_struct* area, pgd_t* dir, unsigned long address);
page* vm_normal_page(vm_area_struct* area, unsigned long address, pte_t entry);
void do_set_pte(vm_area_struct* area, unsigned long addr, page* p, pte_t* ptep, bool write, bool anon);
// do_set_pte for a read-only file page mapped around a fault (map_pages):
// the entry is set and accounted, the TLB left to the page's first access.
void map_page_pte(vm_area_struct* area, unsigned long addr, page* p, pte_t* ptep);
// Maps a page the caller filled through the kernel's address as a new
// anonymous page of a private writable area, charged and accounted as a
// fault's own; the caller's reference goes to the mapping. Fails with
// nothing mapped (the page stays the caller's) when the entry is taken or
// memory runs out.
__must_check int install_anon_page(vm_area_struct* area, unsigned long addr, page* p);
__must_check int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* area);
void zap_page_range(vm_area_struct* area, unsigned long start, unsigned long size);
// Removes a driver's raw-frame entries of [address, address + size): 0, or
// -1 for a range outside the area or an area of ordinary pages.
int zap_vma_ptes(vm_area_struct* area, unsigned long address, unsigned long size);

// Driver mappings, from a driver's mmap or fault operation: a range of raw
// frames (remap_pfn_range; vm_iomap_memory takes bytes of physical address
// space from the area's file offset on), single kernel pages, single frames.
using pte_fn_t = int (*)(pte_t* pte, page* table, unsigned long addr, void* data);
__must_check int remap_pfn_range(vm_area_struct* area, unsigned long addr, unsigned long pfn, unsigned long size,
                                 pgprot_t prot);
__must_check int vm_iomap_memory(vm_area_struct* area, phys_addr_t start, unsigned long len);
__must_check int vm_insert_page(vm_area_struct* area, unsigned long addr, page* p);
__must_check int vm_insert_pfn(vm_area_struct* area, unsigned long addr, unsigned long pfn);
__must_check int vm_insert_mixed(vm_area_struct* area, unsigned long addr, unsigned long pfn);
// The entry of addr with the table lock held (*ptl), a table made if
// needed; null without memory.
pte_t* __get_locked_pte(mm_struct* mm, unsigned long addr, spinlock** ptl);
// Calls fn for every entry of the range, making tables as needed (init_mm:
// kernel addresses); 0, -ENOMEM or fn's first non-zero result.
__must_check int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data);
__must_check int follow_pfn(vm_area_struct* area, unsigned long address, unsigned long* pfn);
void free_pgd_range_all(mm_struct* mm);
unsigned long move_page_tables(vm_area_struct* area, unsigned long old_addr, vm_area_struct* new_area,
                               unsigned long new_addr, unsigned long len, bool needs_map_locks);
void unmap_region(mm_struct* mm, vm_area_struct* area, vm_area_struct* prev, unsigned long start,
                  unsigned long end);

// Pinning and remote access.
long get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                    int write, int force, page** pages, vm_area_struct** areas);
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);
// Like get_user_pages, but a fault may drop mmap_sem to wait for I/O:
// *locked (1 on entry) is 0 on return when the lock was dropped on the way
// (and is no longer held).
long get_user_pages_locked(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                           int write, int force, page** pages, int* locked);
// get_user_pages taking the space's mmap_sem (for reading) itself, and
// letting faults drop it while they wait; -EINTR when killed waiting for
// it. The first form takes the lookup flags (pin_flags) to add.
long __get_user_pages_unlocked(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                               int write, int force, page** pages, unsigned pin_flags);
long get_user_pages_unlocked(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                             int write, int force, page** pages);
// Resolves one fault at address (request flags FR_*) as if tsk had
// touched it: 0, -EFAULT, -ENOMEM or -EHWPOISON. Caller holds mmap_sem
// for reading.
int fixup_user_fault(task_struct* tsk, mm_struct* mm, unsigned long address, unsigned request_flags);
page* get_dump_page(unsigned long addr);
bool vma_has_anon_pages(vm_area_struct* area);
int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write);
int __access_remote_vm(task_struct* tsk, mm_struct* mm, unsigned long addr, void* buf, int len, int write);
// __access_remote_vm charging no task's fault counters (/proc's readers).
int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, int write);

// Architecture: the address-space layout.
void arch_pick_mmap_layout(mm_struct* mm);
unsigned long arch_get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long file_page,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file* f, unsigned long addr, unsigned long len,
                                             unsigned long file_page, unsigned long flags);
unsigned long arch_randomize_brk(mm_struct* mm);
void copy_user_highpage(page* to, page* from, unsigned long vaddr, vm_area_struct* area);
void clear_user_highpage(page* p, unsigned long vaddr);
// Copies into or out of page `p`, mapped at `uaddr` in another address
// space, so that the user's view of it stays coherent.
void copy_to_user_page(vm_area_struct* area, page* p, unsigned long uaddr, const void* src, size_t len);
void copy_from_user_page(vm_area_struct* area, page* p, unsigned long uaddr, void* dst, size_t len);
}
