// The two interval trees of the reverse map: a file's areas on its
// mapping, and an anchor's chains. Both are keyed by the page offsets the
// area maps, so a page's mappings are found without visiting areas that
// map other parts of the file or of the anchor's family.
#include <ulvek/interval_tree_generic.h>
#include <ulvek/mm.h>
#include <ulvek/rmap.h>

namespace {

unsigned long area_first(const vm_area_struct* a) { return a->file_page; }
unsigned long area_last(const vm_area_struct* a) { return a->file_page + vma_pages(a) - 1; }

struct file_area_traits {
    using type = vm_area_struct;
    static rbtree_node* node(vm_area_struct* a) { return &a->file_node.rb; }
    static vm_area_struct* entry(rbtree_node* n) { return container_of(n, vm_area_struct, file_node.rb); }
    static unsigned long& subtree_last(vm_area_struct* a) { return a->file_node.file_subtree_last; }
    static unsigned long start(const vm_area_struct* a) { return area_first(a); }
    static unsigned long last(const vm_area_struct* a) { return area_last(a); }
};

struct chain_traits {
    using type = anon_vma_chain;
    static rbtree_node* node(anon_vma_chain* c) { return &c->tree_node; }
    static anon_vma_chain* entry(rbtree_node* n) { return container_of(n, anon_vma_chain, tree_node); }
    static unsigned long& subtree_last(anon_vma_chain* c) { return c->tree_subtree_last; }
    static unsigned long start(const anon_vma_chain* c) { return area_first(c->chain_vma); }
    static unsigned long last(const anon_vma_chain* c) { return area_last(c->chain_vma); }
};

using file_tree = interval_tree<file_area_traits>;
using chain_tree = interval_tree<chain_traits>;

}  // namespace

void vma_interval_tree_insert(vm_area_struct* area, rbtree_root* root) { file_tree::insert(area, root); }

void vma_interval_tree_insert_after(vm_area_struct* area, vm_area_struct* prev, rbtree_root* root) {
    file_tree::insert_after(area, prev, root);
}

void vma_interval_tree_remove(vm_area_struct* area, rbtree_root* root) { file_tree::remove(area, root); }

vm_area_struct* vma_interval_tree_iter_first(rbtree_root* root, unsigned long first, unsigned long last) {
    return file_tree::iter_first(root, first, last);
}

vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* area, unsigned long first, unsigned long last) {
    return file_tree::iter_next(area, first, last);
}

void anon_vma_interval_tree_insert(anon_vma_chain* c, rbtree_root* root) { chain_tree::insert(c, root); }

void anon_vma_interval_tree_remove(anon_vma_chain* c, rbtree_root* root) { chain_tree::remove(c, root); }

anon_vma_chain* anon_vma_interval_tree_iter_first(rbtree_root* root, unsigned long first, unsigned long last) {
    return chain_tree::iter_first(root, first, last);
}

anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* c, unsigned long first, unsigned long last) {
    return chain_tree::iter_next(c, first, last);
}

void anon_vma_interval_tree_pre_update_vma(vm_area_struct* area) {
    for (anon_vma_chain* c : area_chains(area)) anon_vma_interval_tree_remove(c, &c->chain_anchor->chain_tree);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct* area) {
    for (anon_vma_chain* c : area_chains(area)) anon_vma_interval_tree_insert(c, &c->chain_anchor->chain_tree);
}
