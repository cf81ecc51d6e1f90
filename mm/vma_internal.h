// What the files of the area machinery share among themselves.
#pragma once

#include <ulvek/mm.h>
#include <ulvek/slab.h>

extern "C" {
extern kmem_cache* vm_area_cachep;
}

void vma_gap_update(vm_area_struct* a);
// The place for [addr, end): predecessor, tree link and parent; -ENOMEM on overlap.
int find_link_place(mm_struct* mm, unsigned long addr, unsigned long end, vm_area_struct** pprev,
                    rbtree_node*** plink, rbtree_node** pparent);
void __vma_link_rb(mm_struct* mm, vm_area_struct* a, rbtree_node** link, rbtree_node* parent);
void __vma_link_list(mm_struct* mm, vm_area_struct* a, vm_area_struct* prev);
// Whether writes to the shared writable area must fault first.
bool vma_wants_writenotify(const vm_area_struct* a);
// Into the list and the address tree only (the file's side apart).
void __vma_link(mm_struct* mm, vm_area_struct* a, vm_area_struct* prev, rbtree_node** link, rbtree_node* parent);
// A fork's copy of prev onto their file, right after prev.
void vma_link_file_after(vm_area_struct* a, vm_area_struct* prev);
void vma_link(mm_struct* mm, vm_area_struct* a, vm_area_struct* prev, rbtree_node** link, rbtree_node* parent);
void vma_unlink(mm_struct* mm, vm_area_struct* a);
vm_area_struct* vm_area_alloc(mm_struct* mm);
void vm_area_free(vm_area_struct* a);
// Closes an area, drops its file and frees it; the next area.
vm_area_struct* remove_vma(vm_area_struct* a);
int vm_enough_memory_mm(mm_struct* mm, unsigned long pages);
void vm_unacct_memory(unsigned long pages);
