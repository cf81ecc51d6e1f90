// Changing area bounds in place: merging a range with its neighbours,
// splitting an area in two, and copying an area for mremap.
#include <ulvek/fs.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/rmap.h>

#include "vma_internal.h"

namespace {

// old's anchor, when a (below) and b (above) could one day be one area:
// they touch, map the same file at continuing offsets, and differ at most
// in their access bits; and the anchor serves old alone, so sharing it
// adds no family to search.
anon_vma* reusable_anon_vma(vm_area_struct* old, vm_area_struct* a, vm_area_struct* b) {
    constexpr unsigned long ACCESS = AREA_READ | AREA_WRITE | AREA_EXEC;
    if (a->area_end != b->area_start || a->vm_file != b->vm_file) return nullptr;
    if ((a->vm_flags ^ b->vm_flags) & ~ACCESS) return nullptr;
    if (b->file_page != a->file_page + vma_pages(a)) return nullptr;
    // A fault in old may be setting its anchor under the read lock.
    anon_vma* av = read_once(old->anon_vma);
    return av && area_chain_singular(old) ? av : nullptr;
}

}  // namespace

anon_vma* find_mergeable_anon_vma(vm_area_struct* area) {
    if (vm_area_struct* next = area->next_area)
        if (anon_vma* av = reusable_anon_vma(next, area, next)) return av;
    if (vm_area_struct* prev = area->prev_area)
        if (anon_vma* av = reusable_anon_vma(prev, prev, area)) return av;
    return nullptr;
}

int vma_adjust(vm_area_struct* area, unsigned long start, unsigned long end, unsigned long file_page,
               vm_area_struct* insert) {
    mm_struct* mm = area->owner_space;
    vm_area_struct* next = area->next_area;
    int remove_next = 0;
    long adjust_next = 0;

    if (next && !insert) {
        if (end >= next->area_end) {
            // The area absorbs next (and, when end reaches past it, the one after).
            remove_next = 1 + (end > next->area_end);
            end = next->area_end;
        } else if (end > next->area_start) {
            adjust_next = static_cast<long>((end - next->area_start) >> PAGE_SHIFT);
        } else if (end < area->area_end) {
            adjust_next = -static_cast<long>((area->area_end - end) >> PAGE_SHIFT);
        }
    }

    // Pages that change area keep their anchor: the area taking them over
    // must be linked to the giver's anchors.
    {
        vm_area_struct* importer = nullptr;
        vm_area_struct* exporter = nullptr;
        if (remove_next || adjust_next > 0) {
            importer = area;
            exporter = next;
        } else if (adjust_next < 0) {
            importer = next;
            exporter = area;
        }
        if (exporter && exporter->anon_vma && !importer->anon_vma) {
            importer->anon_vma = exporter->anon_vma;
            if (anon_vma_clone(importer, exporter)) return -ENOMEM;
        }
        if (remove_next == 2) {
            vm_area_struct* after = next->next_area;
            if (after->anon_vma && !area->anon_vma) {
                area->anon_vma = after->anon_vma;
                if (anon_vma_clone(area, after)) return -ENOMEM;
            }
        }
    }

again:
    bool start_changed = start != area->area_start;
    bool end_changed = end != area->area_end;
    // The bounds key the area in its file's tree and its chains in their
    // anchors' trees: both trees are locked while the area is out of them,
    // so a walk of either sees the pages in one area or the other, never
    // in neither (a neighbour taking part is of the same file).
    address_space* mapping = area->vm_file ? area->vm_file->f_mapping : nullptr;
    if (mapping) {
        down_write(&mapping->i_mmap_rwsem);
        if (insert) __vma_link_file(insert);
    }
    anon_vma* anchor = area->anon_vma ? area->anon_vma : adjust_next ? next->anon_vma : nullptr;
    if (anchor) {
        down_write(&anchor->root_anchor->rwsem);
        anon_vma_interval_tree_pre_update_vma(area);
        if (adjust_next) anon_vma_interval_tree_pre_update_vma(next);
    }
    if (mapping) {
        vma_interval_tree_remove(area, &mapping->i_mmap);
        if (adjust_next) vma_interval_tree_remove(next, &mapping->i_mmap);
    }
    area->area_start = start;
    area->area_end = end;
    area->file_page = file_page;
    if (adjust_next) {
        next->area_start += adjust_next << PAGE_SHIFT;
        next->file_page += adjust_next;
    }
    if (mapping) {
        if (adjust_next) vma_interval_tree_insert(next, &mapping->i_mmap);
        vma_interval_tree_insert(area, &mapping->i_mmap);
    }

    if (remove_next) {
        vma_unlink(mm, next);
        if (mapping) __remove_shared_vm_struct(next, mapping);
    } else if (insert) {
        vm_area_struct* prev;
        rbtree_node** link;
        rbtree_node* parent;
        BUG_ON(find_link_place(mm, insert->area_start, insert->area_end, &prev, &link, &parent));
        __vma_link(mm, insert, prev, link, parent);
        mm->area_count++;
    } else {
        if (start_changed) vma_gap_update(area);
        if (end_changed) {
            if (!next) mm->highest_end = end;
            else vma_gap_update(next);
        }
    }
    if (adjust_next) vma_gap_update(next);

    if (anchor) {
        anon_vma_interval_tree_post_update_vma(area);
        if (adjust_next) anon_vma_interval_tree_post_update_vma(next);
        up_write(&anchor->root_anchor->rwsem);
    }
    if (mapping) up_write(&mapping->i_mmap_rwsem);

    if (remove_next) {
        area_file_put(next);
        unlink_anon_vmas(next);
        vm_area_free(next);
        next = area->next_area;
        if (remove_next == 2) {
            remove_next = 1;
            end = next->area_end;
            goto again;
        }
        if (next) vma_gap_update(next);
        else mm->highest_end = area->area_end;
    }
    return 0;
}

namespace {

// Whether area x can take the range with these flags, file, offset and
// anchor. Without a common anchor only an area linked to its own alone
// may: one a fork cloned from its parent's family stays apart, so that the
// family's walks and locks do not grow with memory the child adds.
bool accepts(const vm_area_struct* x, unsigned long vm_flags, file* f, const anon_vma* av) {
    if (x->vm_flags != vm_flags || x->vm_file != f || (x->vm_ops && x->vm_ops->close)) return false;
    if (x->anon_vma == av) return true;
    return (!x->anon_vma || !av) && area_chain_singular(x);
}

}  // namespace

vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, void* range_anchor, file* f, unsigned long file_page) {
    auto* av = static_cast<const anon_vma*>(range_anchor);
    if (vm_flags & AREA_SPECIAL_MASK) return nullptr;
    vm_area_struct* next = prev ? prev->next_area : mm->area_list;
    vm_area_struct* area = next;
    if (next && next->area_end == end) next = next->next_area;
    unsigned long pages = (end - addr) >> PAGE_SHIFT;

    if (prev && prev->area_end == addr && accepts(prev, vm_flags, f, av) &&
        prev->file_page + vma_pages(prev) == file_page) {
        int err;
        if (next && end == next->area_start && accepts(next, vm_flags, f, av) &&
            anon_vmas_mergeable(prev->anon_vma, next->anon_vma) && next->file_page == file_page + pages)
            err = vma_adjust(prev, prev->area_start, next->area_end, prev->file_page, nullptr);
        else
            err = vma_adjust(prev, prev->area_start, end, prev->file_page, nullptr);
        return err ? nullptr : prev;
    }
    if (next && end == next->area_start && accepts(next, vm_flags, f, av) && next->file_page == file_page + pages) {
        int err;
        if (prev && addr < prev->area_end)
            err = vma_adjust(prev, prev->area_start, addr, prev->file_page, nullptr);
        else
            err = vma_adjust(area, addr, next->area_end, next->file_page - pages, nullptr);
        return err ? nullptr : area;
    }
    return nullptr;
}

namespace {

int __split_vma(mm_struct* mm, vm_area_struct* area, unsigned long addr, int lower_part) {
    vm_area_struct* copy = vm_area_alloc(mm);
    if (!copy) return -ENOMEM;
    *copy = *area;
    copy->next_area = copy->prev_area = nullptr;
    RB_CLEAR_NODE(&copy->addr_node);
    RB_CLEAR_NODE(&copy->file_node.rb);
    copy->chain_list = nullptr;
    // Its bounds first: they key its chains in the anchors' trees.
    if (lower_part) {
        copy->area_end = addr;
    } else {
        copy->area_start = addr;
        copy->file_page += (addr - area->area_start) >> PAGE_SHIFT;
    }
    if (anon_vma_clone(copy, area)) {
        vm_area_free(copy);
        return -ENOMEM;
    }
    area_file_get(copy);
    if (copy->vm_ops && copy->vm_ops->open) copy->vm_ops->open(copy);

    int err;
    if (lower_part)
        err = vma_adjust(area, addr, area->area_end,
                         area->file_page + ((addr - copy->area_start) >> PAGE_SHIFT), copy);
    else
        err = vma_adjust(area, area->area_start, addr, area->file_page, copy);
    if (!err) return 0;
    if (copy->vm_ops && copy->vm_ops->close) copy->vm_ops->close(copy);
    area_file_put(copy);
    unlink_anon_vmas(copy);
    vm_area_free(copy);
    return err;
}

}  // namespace

int split_vma_nolimit(mm_struct* mm, vm_area_struct* area, unsigned long addr, int lower_part) {
    return __split_vma(mm, area, addr, lower_part);
}

int split_vma(mm_struct* mm, vm_area_struct* area, unsigned long addr, int lower_part) {
    if (mm->area_count >= sysctl_max_map_count) return -ENOMEM;
    return __split_vma(mm, area, addr, lower_part);
}

vm_area_struct* copy_vma(vm_area_struct** areap, unsigned long addr, unsigned long len, unsigned long file_page,
                         bool* needs_map_locks) {
    vm_area_struct* area = *areap;
    mm_struct* mm = area->owner_space;
    // A private anonymous area is placed by address, so its copy follows
    // it; once it has pages, they keep their offsets and so does the copy.
    if (!area->vm_file && !area->anon_vma) file_page = addr >> PAGE_SHIFT;
    vm_area_struct* prev;
    rbtree_node** link;
    rbtree_node* parent;
    if (find_link_place(mm, addr, addr + len, &prev, &link, &parent)) return nullptr;
    vm_area_struct* merged =
        vma_merge(mm, prev, addr, addr + len, area->vm_flags, area->anon_vma, area->vm_file, file_page);
    if (merged) {
        if (merged->area_start <= area->area_start && area->area_start < merged->area_end) *areap = merged;
        *needs_map_locks = merged->file_page <= area->file_page;
        return merged;
    }
    vm_area_struct* copy = vm_area_alloc(mm);
    if (!copy) return nullptr;
    *copy = *area;
    copy->next_area = copy->prev_area = nullptr;
    copy->area_start = addr;
    copy->area_end = addr + len;
    copy->file_page = file_page;
    RB_CLEAR_NODE(&copy->file_node.rb);
    copy->chain_list = nullptr;
    if (anon_vma_clone(copy, area)) {
        vm_area_free(copy);
        return nullptr;
    }
    area_file_get(copy);
    if (copy->vm_ops && copy->vm_ops->open) copy->vm_ops->open(copy);
    vma_link(mm, copy, prev, link, parent);
    *needs_map_locks = false;
    return copy;
}
