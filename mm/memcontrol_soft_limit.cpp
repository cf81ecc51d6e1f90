// Soft limits of the memory control group: every zone keeps a tree of the
// groups over their soft limit, ordered by how far over they are, kept up
// to date every 1024 charge events; global reclaim takes the groups
// furthest over first and reclaims from them until they are back under.
#include <ulvek/memcontrol.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>

namespace {

struct soft_limit_tree {
    rb_root root;
    spinlock lock;  // guards: root, every group's on_tree and excess_pages for this zone
};

constinit soft_limit_tree trees[MAX_NR_ZONES] = {};

constexpr int MAX_RECLAIM_LOOPS = 100;
// Groups that give nothing are tried at most this many more times in one call.
constexpr int MAX_SOFT_LIMIT_RECLAIM_ROUNDS = 2;

soft_limit_tree* tree_of(zone* z) { return &trees[zone_idx(z)]; }

unsigned long soft_limit_excess(mem_cgroup* memcg) {
    unsigned long usage = page_counter_read(&memcg->mem_counter);
    return usage > memcg->soft_limit ? usage - memcg->soft_limit : 0;
}

// Tree lock held. An equal excess goes to the right of the nodes it meets.
void insert_node(soft_limit_tree* t, memcg_soft_limit_node* n, unsigned long excess) {
    if (n->on_tree) return;
    n->excess_pages = excess;
    rb_node** link = &t->root.top_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        auto* other = container_of(parent, memcg_soft_limit_node, node);
        link = excess < other->excess_pages ? &parent->left : &parent->right;
    }
    rb_link_node(&n->node, parent, link);
    rb_insert_color(&n->node, &t->root);
    n->on_tree = true;
}

void remove_node(soft_limit_tree* t, memcg_soft_limit_node* n) {
    if (!n->on_tree) return;
    rb_erase(&n->node, &t->root);
    n->on_tree = false;
}

void remove_locked(soft_limit_tree* t, memcg_soft_limit_node* n) {
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    remove_node(t, n);
    spin_unlock_irqrestore(&t->lock, flags);
}

// Takes the group furthest over its soft limit off the tree, with a
// reference; groups no longer over it (or going away) are dropped on the way.
mem_cgroup* largest_soft_limit_group(soft_limit_tree* t) {
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    mem_cgroup* found = nullptr;
    while (rb_node* last = rb_last(&t->root)) {
        auto* n = container_of(last, memcg_soft_limit_node, node);
        remove_node(t, n);
        mem_cgroup* memcg = n->memcg;
        if (soft_limit_excess(memcg) && css_tryget_online(&memcg->css)) {
            found = memcg;
            break;
        }
    }
    spin_unlock_irqrestore(&t->lock, flags);
    return found;
}

}  // namespace

void mem_cgroup_update_soft_limit_tree(mem_cgroup* memcg, zone* z) {
    soft_limit_tree* t = tree_of(z);
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        memcg_soft_limit_node* n = &memcg->soft_limit_nodes[zone_idx(z)];
        unsigned long excess = soft_limit_excess(memcg);
        if (!excess && !n->on_tree) continue;
        unsigned long flags;
        spin_lock_irqsave(&t->lock, flags);
        remove_node(t, n);
        if (excess) insert_node(t, n, excess);
        else n->excess_pages = 0;
        spin_unlock_irqrestore(&t->lock, flags);
    }
}

void mem_cgroup_remove_from_soft_limit_trees(mem_cgroup* memcg) {
    for (unsigned k = 0; k < MAX_NR_ZONES; k++) remove_locked(&trees[k], &memcg->soft_limit_nodes[k]);
}

unsigned long mem_cgroup_soft_limit_reclaim(zone* z, int order, gfp_t gfp, unsigned long* total_scanned) {
    if (order > 0) return 0;
    soft_limit_tree* t = tree_of(z);
    if (RB_EMPTY_ROOT(&t->root)) return 0;
    unsigned long total = 0;
    mem_cgroup* next = nullptr;
    for (int loop = 1;; loop++) {
        mem_cgroup* memcg = next ? next : largest_soft_limit_group(t);
        next = nullptr;
        if (!memcg) break;
        unsigned long excess = soft_limit_excess(memcg);
        unsigned long reclaimed = 0;
        // Its whole hierarchy, pass after pass, until it is back under.
        for (int pass = 0; pass <= MAX_RECLAIM_LOOPS; pass++) {
            unsigned long pass_reclaimed = 0;
            bool under = false;
            memcg_reclaim_cookie cookie = {z, 0, 0};
            for (mem_cgroup* m = mem_cgroup_iter(memcg, nullptr, &cookie); m; m = mem_cgroup_iter(memcg, m, &cookie)) {
                unsigned long scanned = 0;
                pass_reclaimed += mem_cgroup_shrink_node_zone(m, gfp, false, z, &scanned);
                *total_scanned += scanned;
                if (!soft_limit_excess(memcg)) {
                    mem_cgroup_iter_break(memcg, m);
                    under = true;
                    break;
                }
            }
            reclaimed += pass_reclaimed;
            if (under || (pass && (!pass_reclaimed || reclaimed >= excess / 4))) break;
        }
        total += reclaimed;
        // Off the tree before the next is chosen, so that it is not
        // chosen again; a group that gave nothing: the next one is tried.
        remove_locked(t, &memcg->soft_limit_nodes[zone_idx(z)]);
        if (!reclaimed) next = largest_soft_limit_group(t);
        mem_cgroup_update_soft_limit_tree(memcg, z);
        css_put(&memcg->css);
        if (total || !next || loop > MAX_SOFT_LIMIT_RECLAIM_ROUNDS) break;
    }
    if (next) css_put(&next->css);
    return total;
}
