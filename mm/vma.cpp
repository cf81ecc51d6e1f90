// The areas of an address space: an address-ordered list, and a balanced
// tree keyed by address whose nodes also carry the largest free gap in
// their subtree, so that a free range is found without walking the list.
#include <asm/pgtable.h>
#include <ulvek/backing-dev.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/signal_group.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/rmap.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "memory_internal.h"
#include "vma_internal.h"

constinit int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
constinit kmem_cache* vm_area_cachep = nullptr;

namespace {

vm_area_struct* node_area(rbtree_node* n) { return n ? container_of(n, vm_area_struct, addr_node) : nullptr; }

// The gap below an area: from the previous area's end (0 for the first).
unsigned long own_gap(const vm_area_struct* a) {
    return a->area_start - (a->prev_area ? a->prev_area->area_end : 0);
}

unsigned long compute_max_gap(vm_area_struct* a) {
    unsigned long m = own_gap(a);
    if (vm_area_struct* l = node_area(a->addr_node.left)) m = max(m, vma_max_gap(l));
    if (vm_area_struct* r = node_area(a->addr_node.right)) m = max(m, vma_max_gap(r));
    return m;
}

void gap_propagate(rbtree_node* n, rbtree_node* stop) {
    while (n != stop) {
        vm_area_struct* a = node_area(n);
        unsigned long g = compute_max_gap(a);
        if (vma_max_gap(a) == g) break;
        vma_set_max_gap(a, g);
        n = rb_parent(n);
    }
}

void gap_copy(rbtree_node* old, rbtree_node* n) { node_area(n)->max_gap_pages = node_area(old)->max_gap_pages; }

void gap_rotate(rbtree_node* old, rbtree_node* n) {
    node_area(n)->max_gap_pages = node_area(old)->max_gap_pages;
    vma_set_max_gap(node_area(old), compute_max_gap(node_area(old)));
}

constexpr rb_augment_callbacks gap_callbacks = {gap_propagate, gap_copy, gap_rotate};

}  // namespace

void vma_gap_update(vm_area_struct* a) { gap_propagate(&a->addr_node, nullptr); }

int find_link_place(mm_struct* mm, unsigned long addr, unsigned long end, vm_area_struct** pprev,
                    rbtree_node*** plink, rbtree_node** pparent) {
    rbtree_node** link = &mm->area_tree.top_node;
    rbtree_node* parent = nullptr;
    vm_area_struct* prev = nullptr;
    while (*link) {
        parent = *link;
        vm_area_struct* a = node_area(parent);
        if (a->area_end > addr) {
            if (a->area_start < end) return -ENOMEM;
            link = &parent->left;
        } else {
            prev = a;
            link = &parent->right;
        }
    }
    *pprev = prev;
    *plink = link;
    *pparent = parent;
    return 0;
}

void __vma_link_rb(mm_struct* mm, vm_area_struct* a, rbtree_node** link, rbtree_node* parent) {
    if (a->next_area) vma_gap_update(a->next_area);
    else mm->highest_end = a->area_end;
    rb_link_node(&a->addr_node, parent, link);
    a->max_gap_pages = 0;
    vma_gap_update(a);
    __rb_insert_augmented(&a->addr_node, &mm->area_tree, gap_rotate);
}

void __vma_link_list(mm_struct* mm, vm_area_struct* a, vm_area_struct* prev) {
    a->prev_area = prev;
    vm_area_struct* next;
    if (prev) {
        next = prev->next_area;
        prev->next_area = a;
    } else {
        next = mm->area_list;
        mm->area_list = a;
    }
    a->next_area = next;
    if (next) next->prev_area = a;
}

namespace {

// What a linked area holds on its file: an executable's areas keep writes
// to it refused, and a shared one counts as a writable mapping.
void take_file_counts(vm_area_struct* a) {
    if (a->vm_flags & AREA_DENY_WRITE) atomic_dec(&file_inode(a->vm_file)->i_writecount);
    if (a->vm_flags & AREA_SHARED) atomic_inc(&a->vm_file->f_mapping->i_mmap_writable);
}

}  // namespace

void __vma_link_file(vm_area_struct* a) {
    if (!a->vm_file) return;
    take_file_counts(a);
    vma_interval_tree_insert(a, &a->vm_file->f_mapping->i_mmap);
}

void vma_link_file_after(vm_area_struct* a, vm_area_struct* prev) {
    address_space* mapping = a->vm_file->f_mapping;
    down_write(&mapping->i_mmap_rwsem);
    take_file_counts(a);
    vma_interval_tree_insert_after(a, prev, &mapping->i_mmap);
    up_write(&mapping->i_mmap_rwsem);
}

void __remove_shared_vm_struct(vm_area_struct* a, address_space* mapping) {
    if (a->vm_flags & AREA_DENY_WRITE) atomic_inc(&file_inode(a->vm_file)->i_writecount);
    if (a->vm_flags & AREA_SHARED) atomic_dec(&mapping->i_mmap_writable);
    vma_interval_tree_remove(a, &mapping->i_mmap);
    RB_CLEAR_NODE(&a->file_node.rb);
}

void unlink_file_vma(vm_area_struct* a) {
    // An area that failed before it was linked (a driver's mmap) has none.
    if (!a->vm_file || RB_EMPTY_NODE(&a->file_node.rb)) return;
    address_space* mapping = a->vm_file->f_mapping;
    down_write(&mapping->i_mmap_rwsem);
    __remove_shared_vm_struct(a, mapping);
    up_write(&mapping->i_mmap_rwsem);
}

void __vma_link(mm_struct* mm, vm_area_struct* a, vm_area_struct* prev, rbtree_node** link, rbtree_node* parent) {
    __vma_link_list(mm, a, prev);
    __vma_link_rb(mm, a, link, parent);
}

void vma_link(mm_struct* mm, vm_area_struct* a, vm_area_struct* prev, rbtree_node** link, rbtree_node* parent) {
    address_space* mapping = a->vm_file ? a->vm_file->f_mapping : nullptr;
    if (mapping) down_write(&mapping->i_mmap_rwsem);
    __vma_link(mm, a, prev, link, parent);
    __vma_link_file(a);
    if (mapping) up_write(&mapping->i_mmap_rwsem);
    mm->area_count++;
}

// Takes an area out of the tree and the list; the caller fixes the gaps.
void vma_unlink(mm_struct* mm, vm_area_struct* a) {
    vm_area_struct* prev = a->prev_area;
    vm_area_struct* next = a->next_area;
    rb_erase_augmented(&a->addr_node, &mm->area_tree, &gap_callbacks);
    if (prev) prev->next_area = next;
    else mm->area_list = next;
    if (next) {
        next->prev_area = prev;
        vma_gap_update(next);
    } else {
        mm->highest_end = prev ? prev->area_end : 0;
    }
    mm->area_count--;
    vmacache_invalidate(mm);
}

vm_area_struct* vm_area_alloc(mm_struct* mm) {
    auto* a = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, gfp_kernel));
    if (a) {
        a->owner_space = mm;
        RB_CLEAR_NODE(&a->file_node.rb);
    }
    return a;
}

void vm_area_free(vm_area_struct* a) { kmem_cache_free(vm_area_cachep, a); }

void area_file_get(vm_area_struct* a) {
    if (a->vm_file) get_file(a->vm_file);
}

void area_file_put(vm_area_struct* a) {
    if (a->vm_file) fput(a->vm_file);
}

vm_area_struct* remove_vma(vm_area_struct* a) {
    vm_area_struct* next = a->next_area;
    if (a->vm_ops && a->vm_ops->close) a->vm_ops->close(a);
    area_file_put(a);
    vm_area_free(a);
    return next;
}

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr) {
    if (vm_area_struct* a = vmacache_find(mm, addr)) return a;
    vm_area_struct* found = nullptr;
    rbtree_node* n = mm->area_tree.top_node;
    while (n) {
        vm_area_struct* a = node_area(n);
        if (a->area_end > addr) {
            found = a;
            if (a->area_start <= addr) break;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    if (found) vmacache_update(addr, found);
    return found;
}

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev) {
    vm_area_struct* a = find_vma(mm, addr);
    if (a) {
        *pprev = a->prev_area;
    } else {
        rbtree_node* last = rb_last(&mm->area_tree);
        *pprev = node_area(last);
    }
    return a;
}

int insert_vm_struct(mm_struct* mm, vm_area_struct* a) {
    if (!a->vm_file) {
        // Placed by address; an anchor would already key pages by offset.
        BUG_ON(a->anon_vma);
        a->file_page = a->area_start >> PAGE_SHIFT;
    }
    vm_area_struct* prev;
    rbtree_node** link;
    rbtree_node* parent;
    if (find_link_place(mm, a->area_start, a->area_end, &prev, &link, &parent)) return -ENOMEM;
    if ((a->vm_flags & AREA_ACCOUNTED) && vm_enough_memory_mm(mm, vma_pages(a))) return -ENOMEM;
    vma_link(mm, a, prev, link, parent);
    return 0;
}

pgprot_t vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & 0xf]; }

// A shared writable file mapping starts read-only when its file wants to
// hear of the first write (page_mkwrite) or its pages' dirtying is
// accounted: the write faults, and the page is dirtied where writeback
// finds it. Not for raw frames or an uncached protection a driver chose.
bool vma_wants_writenotify(const vm_area_struct* a) {
    if ((a->vm_flags & (AREA_WRITE | AREA_SHARED)) != (AREA_WRITE | AREA_SHARED)) return false;
    if (a->vm_ops && a->vm_ops->page_mkwrite) return true;
    if ((a->page_prot & _CACHE_MASK) == _CACHE_UNCACHED || (a->vm_flags & AREA_RAW_FRAMES)) return false;
    return a->vm_file && mapping_cap_account_dirty(a->vm_file->f_mapping);
}

void vma_set_page_prot(vm_area_struct* a) {
    pgprot_t cache = a->page_prot & _CACHE_MASK;
    unsigned long flags = a->vm_flags;
    if (vma_wants_writenotify(a)) flags &= ~AREA_SHARED;
    pgprot_t prot = vm_get_page_prot(flags);
    // An uncached attribute a driver chose survives.
    if (cache == _CACHE_UNCACHED) prot = (prot & ~_CACHE_MASK) | cache;
    a->page_prot = prot;
}

void vm_stat_account(mm_struct* mm, unsigned long flags, file* f, long pages) {
    mm->total_vm += pages;
    if (f) {
        mm->shared_pages += pages;
        if ((flags & (AREA_EXEC | AREA_WRITE)) == AREA_EXEC) mm->exec_pages += pages;
    } else if (flags & AREA_GROWS_DOWN) {
        mm->stack_pages += pages;
    }
}

bool may_expand_vm(mm_struct* mm, unsigned long pages) {
    unsigned long limit = read_once(current->signal->rlim[RLIMIT_AS].rlim_cur);
    unsigned long total = mm->total_vm + pages;
    if (total < mm->total_vm) return false;
    return limit == RLIM_INFINITY || total <= (limit >> PAGE_SHIFT);
}

// The commit counter: pages of accounted areas.
constinit atomic_t vm_committed_as = {0};
constinit int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
constinit int sysctl_legacy_va_layout = 0;
constinit unsigned long sysctl_user_reserve_kbytes = 1UL << 17;  // 128 MiB, set at start-up
constinit unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;  // 8 MiB, set at start-up

int __vm_enough_memory(mm_struct* mm, long pages, int is_admin) {
    // Charge first: concurrent callers see the charge without a lock.
    atomic_add(static_cast<int>(pages), &vm_committed_as);
    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS) return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        // Only a request for more than the box has in RAM and swap is an
        // obvious overcommit. Weighing it against the free and cached
        // pages of the moment refused the stack of an exec (which kills
        // the program, past the point of no return) on a small box whose
        // memory was briefly held by writes on their way to the disk; a
        // real shortage is the page allocator's and the OOM killer's.
        if (pages <= static_cast<long>(totalram_pages + max(total_swap_pages, 0L))) return 0;
    } else {
        long allowed = static_cast<long>(vm_commit_limit());
        if (!is_admin) allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) allowed -= static_cast<long>(min(mm->total_vm / 32, sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10)));
        if (max(atomic_read(&vm_committed_as), 0) < allowed) return 0;
    }
    atomic_sub(static_cast<int>(pages), &vm_committed_as);
    return -ENOMEM;
}

int vm_enough_memory_mm(mm_struct* mm, unsigned long pages) { return cap_vm_enough_memory(mm, static_cast<long>(pages)); }

// The reserves follow the memory there is: 1/32 of what is free at start-up.
namespace {
unsigned long free_kbytes() { return global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10); }

int __init init_admin_reserve() {
    sysctl_admin_reserve_kbytes = min(free_kbytes() / 32, 1UL << 13);
    return 0;
}
subsys_initcall(init_admin_reserve);

int __init init_user_reserve() {
    sysctl_user_reserve_kbytes = min(free_kbytes() / 32, 1UL << 17);
    return 0;
}
subsys_initcall(init_user_reserve);
}  // namespace

void vm_unacct_memory(unsigned long pages) { atomic_sub(static_cast<int>(pages), &vm_committed_as); }

void mmap_init() {
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC, nullptr);
}

// Names the file mapping that holds ip in a fault report: its file's last
// path component, the area's start and size.
void print_vma_addr(const char* prefix, unsigned long ip) {
    // The report may come from where the map lock cannot be slept on.
    if (preempt_count()) return;
    mm_struct* mm = current->mm;
    if (!mm) return;
    down_read(&mm->mmap_sem);
    vm_area_struct* area = find_vma(mm, ip);
    if (area && area->area_start <= ip && area->vm_file) {
        unsigned long buf = __get_free_page(gfp_kernel);
        if (buf) {
            const char* name = d_path(&area->vm_file->f_path, reinterpret_cast<char*>(buf), PAGE_SIZE);
            if (IS_ERR(name)) name = "?";
            const char* slash = strrchr(name, '/');
            if (slash) name = slash + 1;
            printk(KERN_CONT "%s%s[%lx+%lx]", prefix, name, area->area_start, area->area_end - area->area_start);
            free_page(buf);
        }
    }
    up_read(&mm->mmap_sem);
}
EXPORT_SYMBOL(print_vma_addr);
