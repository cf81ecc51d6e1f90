// Reverse mapping: from a page to the page-table entries that map it.
// Anonymous pages reach their areas through an anon_vma anchor shared by
// the areas that may hold copies after fork; chains link areas and anchors
// many-to-many.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/mm.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwsem.h>

// Anchors come from a type-stable cache: a freed one may serve again at
// once, but its memory stays an anchor until no reader under RCU can see
// it, so a lookup from a page may pin or lock one being released and then
// checks that the page still names it. The constructor's rwsem and empty
// tree outlive each use; ref_count is 0 while the record is free.
struct anon_vma {
    anon_vma* root_anchor;    // oldest ancestor; every anchor of a family locks through it
    rw_semaphore rwsem;       // guards: the chains of every anchor of the family (root only)
    atomic_t ref_count;
    unsigned link_degree;     // areas using it as their own + child anchors naming it as parent
    anon_vma* parent_anchor;
    rbtree_root chain_tree;   // chains of the areas that may map its pages, by page-offset interval
};

struct anon_vma_chain {
    vm_area_struct* chain_vma;
    anon_vma* chain_anchor;
    list_link same_vma_link;  // in the ring of the area's chains
    rbtree_node tree_node;    // in the anchor's chain_tree
    unsigned long tree_subtree_last;
};

// An area's chains form a ring through same_vma_link; the area's
// chain_list names the newest, whose prev is the oldest.
static inline anon_vma_chain* chain_of(list_link* l) { return container_of(l, anon_vma_chain, same_vma_link); }

// Puts c at the head of the area's chains (the newest).
static inline void area_chain_add(vm_area_struct* area, anon_vma_chain* c) {
    if (anon_vma_chain* head = area->chain_list) {
        list_add_tail(&c->same_vma_link, &head->same_vma_link);
    } else {
        INIT_LIST_HEAD(&c->same_vma_link);
    }
    area->chain_list = c;
}

static inline void area_chain_del(vm_area_struct* area, anon_vma_chain* c) {
    list_link* next = c->same_vma_link.next;
    if (area->chain_list == c) area->chain_list = next == &c->same_vma_link ? nullptr : chain_of(next);
    list_del(&c->same_vma_link);
}

static inline bool area_chain_singular(const vm_area_struct* area) {
    const anon_vma_chain* head = area->chain_list;
    return head && head->same_vma_link.next == &head->same_vma_link;
}

// The area's chains newest first (oldest first when reversed); the one
// being visited may be removed with area_chain_del.
class area_chains {
public:
    explicit area_chains(const vm_area_struct* area, bool oldest_first = false)
        : head_(area->chain_list), back_(oldest_first) {}
    class iterator {
    public:
        iterator(anon_vma_chain* cur, anon_vma_chain* last, bool back) : cur_(cur), last_(last), back_(back) {
            next_ = step();
        }
        anon_vma_chain* operator*() const { return cur_; }
        iterator& operator++() {
            cur_ = next_;
            next_ = step();
            return *this;
        }
        bool operator!=(const iterator& o) const { return cur_ != o.cur_; }

    private:
        anon_vma_chain* step() const {
            if (!cur_ || cur_ == last_) return nullptr;
            return chain_of(back_ ? cur_->same_vma_link.prev : cur_->same_vma_link.next);
        }
        anon_vma_chain* cur_;
        anon_vma_chain* last_;
        anon_vma_chain* next_;
        bool back_;
    };
    iterator begin() const {
        if (!head_) return end();
        anon_vma_chain* oldest = chain_of(head_->same_vma_link.prev);
        return back_ ? iterator(oldest, head_, true) : iterator(head_, oldest, false);
    }
    iterator end() const { return iterator(nullptr, nullptr, back_); }

private:
    anon_vma_chain* head_;
    bool back_;
};

// An anchor's chains, keyed by the page offsets of each chain's area.
void anon_vma_interval_tree_insert(anon_vma_chain* c, rbtree_root* root);
void anon_vma_interval_tree_remove(anon_vma_chain* c, rbtree_root* root);
anon_vma_chain* anon_vma_interval_tree_iter_first(rbtree_root* root, unsigned long first, unsigned long last);
anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* c, unsigned long first, unsigned long last);
// Around a change of an area's bounds or page offset, which key its chains:
// they leave their anchors' trees and come back (the root's rwsem held
// for writing).
void anon_vma_interval_tree_pre_update_vma(vm_area_struct* area);
void anon_vma_interval_tree_post_update_vma(vm_area_struct* area);
#define anon_vma_interval_tree_foreach(c, root, first, last)                       \
    for (c = anon_vma_interval_tree_iter_first(root, first, last); c;              \
         c = anon_vma_interval_tree_iter_next(c, first, last))

enum rmap_result : int { RMAP_SUCCESS = 0, RMAP_AGAIN = 1, RMAP_FAIL = 2, RMAP_MLOCK = 3 };

// try_to_unmap flags.
constexpr unsigned UNMAP_FOR_RECLAIM = 0x1;
constexpr unsigned UNMAP_FOR_MIGRATION = 0x2;
constexpr unsigned UNMAP_FOR_MUNLOCK = 0x4;
constexpr unsigned UNMAP_SKIP_MLOCK = 0x100;
constexpr unsigned UNMAP_SKIP_ACCESS = 0x200;
constexpr unsigned UNMAP_SKIP_HWPOISON = 0x400;

struct rmap_walker {
    void* walk_arg;
    rmap_result (*visit_one)(page* p, vm_area_struct* area, unsigned long addr, void* arg);
    bool (*walk_done)(page* p);
    anon_vma* (*lock_anon)(page* p);
    bool (*skip_area)(vm_area_struct* area, void* arg);
};

extern "C" {
// Anchors and chains; mmap_sem held.
__must_check int anon_vma_prepare(vm_area_struct* area);
__must_check int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src);
__must_check int anon_vma_fork(vm_area_struct* child, vm_area_struct* parent);
void unlink_anon_vmas(vm_area_struct* area);
void __put_anon_vma(anon_vma* av);
// Whether two areas' anchors allow them to become one area.
bool anon_vmas_mergeable(const anon_vma* a, const anon_vma* b);
// A neighbour's anchor that area may take as its own, or none.
anon_vma* find_mergeable_anon_vma(vm_area_struct* area);

// Map counting; the page-table lock held.
void page_add_new_anon_rmap(page* p, vm_area_struct* area, unsigned long addr);
void page_add_anon_rmap(page* p, vm_area_struct* area, unsigned long addr);
void do_page_add_anon_rmap(page* p, vm_area_struct* area, unsigned long addr, int exclusive);
void page_add_file_rmap(page* p);
void page_dup_rmap(page* p);
// Drops one mapping; false when the count went below zero (a bad entry).
bool page_remove_rmap(page* p);
void page_move_anon_rmap(page* p, vm_area_struct* area, unsigned long addr);

anon_vma* page_anon_vma(const page* p);
anon_vma* page_get_anon_vma(page* p);
anon_vma* page_lock_anon_vma_read(page* p);
void page_unlock_anon_vma_read(anon_vma* av);

rmap_result rmap_walk(page* p, rmap_walker* w);
int page_referenced(page* p, int is_locked, void* memcg, unsigned long* vm_flags);
rmap_result try_to_unmap(page* p, unsigned flags);
rmap_result try_to_munlock(page* p);
unsigned long page_address_in_vma(page* p, vm_area_struct* area);
pte_t* __page_check_address(page* p, mm_struct* mm, unsigned long addr, spinlock** ptl, int sync);
}

static inline void get_anon_vma(anon_vma* av) { atomic_inc(&av->ref_count); }
static inline void put_anon_vma(anon_vma* av) {
    if (atomic_dec_and_test(&av->ref_count)) __put_anon_vma(av);
}

// Pages of locked areas (mlock.cpp): kept off the evictable lists.
extern "C" {
void mlock_vma_page(page* p);
void clear_page_mlock(page* p);
}
