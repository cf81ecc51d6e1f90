// Free-range search over the gap-augmented area tree: each node knows the
// largest gap below any area of its subtree, so whole subtrees without a
// large enough gap are skipped.
#include <asm/mman.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>

namespace {

vm_area_struct* node_area(rbtree_node* n) { return n ? container_of(n, vm_area_struct, addr_node) : nullptr; }
unsigned long gap_start_of(const vm_area_struct* a) { return a->prev_area ? a->prev_area->area_end : 0; }

}  // namespace

unsigned long unmapped_area(mm_struct* mm, const unmapped_area_request* r) {
    unsigned long need = r->request_length + r->alignment_mask;
    if (need < r->request_length || need > r->high_bound || r->low_bound > r->high_bound - need)
        return -ENOMEM;
    unsigned long top = r->high_bound - need;
    unsigned long bottom = r->low_bound + need;
    unsigned long gap_start;

    vm_area_struct* a = node_area(mm->area_tree.top_node);
    if (!a || vma_max_gap(a) < need) goto highest;
    for (;;) {
        // Descend left while a low enough gap may lie there.
        vm_area_struct* left;
        if (a->area_start >= bottom && (left = node_area(a->addr_node.left)) && vma_max_gap(left) >= need) {
            a = left;
            continue;
        }
    check:
        gap_start = gap_start_of(a);
        if (gap_start > top) return -ENOMEM;
        if (a->area_start >= bottom && a->area_start - gap_start >= need) goto found;
        if (vm_area_struct* right = node_area(a->addr_node.right); right && vma_max_gap(right) >= need) {
            a = right;
            continue;
        }
        // Climb until arriving from a left child; that parent's gap is next.
        for (;;) {
            rbtree_node* prev = &a->addr_node;
            rbtree_node* up = rb_parent(prev);
            if (!up) goto highest;
            a = node_area(up);
            if (prev == up->left) goto check;
        }
    }
highest:
    gap_start = mm->highest_end;
    if (gap_start > top) return -ENOMEM;
found:
    if (gap_start < r->low_bound) gap_start = r->low_bound;
    gap_start += (r->alignment_offset - gap_start) & r->alignment_mask;
    return gap_start;
}

unsigned long unmapped_area_topdown(mm_struct* mm, const unmapped_area_request* r) {
    unsigned long need = r->request_length + r->alignment_mask;
    if (need < r->request_length || need > r->high_bound || r->low_bound > r->high_bound - need)
        return -ENOMEM;
    unsigned long top = r->high_bound - need;
    unsigned long bottom = r->low_bound + need;
    unsigned long gap_end;

    if (mm->highest_end <= top) {
        gap_end = r->high_bound;
        goto found;
    }
    {
        vm_area_struct* a = node_area(mm->area_tree.top_node);
        if (!a || vma_max_gap(a) < need) return -ENOMEM;
        for (;;) {
            vm_area_struct* right;
            if (gap_start_of(a) <= top && (right = node_area(a->addr_node.right)) && vma_max_gap(right) >= need) {
                a = right;
                continue;
            }
        check:
            if (a->area_start < bottom) return -ENOMEM;
            if (gap_start_of(a) <= top && a->area_start - gap_start_of(a) >= need) {
                gap_end = min(a->area_start, r->high_bound);
                goto found;
            }
            if (vm_area_struct* left = node_area(a->addr_node.left); left && vma_max_gap(left) >= need) {
                a = left;
                continue;
            }
            for (;;) {
                rbtree_node* prev = &a->addr_node;
                rbtree_node* up = rb_parent(prev);
                if (!up) return -ENOMEM;
                a = node_area(up);
                if (prev == up->right) goto check;
            }
        }
    }
found:
    gap_end -= r->request_length;
    gap_end -= (gap_end - r->alignment_offset) & r->alignment_mask;
    return gap_end;
}

constinit unsigned long mmap_min_addr = 4096;

unsigned long get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long file_page,
                                unsigned long flags) {
    if (len > USER_SPACE_SIZE) return -ENOMEM;
    mm_struct* mm = current->mm;
    range_chooser_fn choose = mm->range_chooser ? mm->range_chooser : arch_get_unmapped_area;
    addr = choose(f, addr, len, file_page, flags);
    if (IS_ERR_VALUE(addr)) return addr;
    if (len > USER_SPACE_SIZE - addr) return -ENOMEM;
    if (addr & ~PAGE_MASK) return -EINVAL;
    // Below the minimum address only with CAP_SYS_RAWIO.
    int err = cap_mmap_addr(addr);
    if (err) return static_cast<unsigned long>(err);
    return addr;
}
