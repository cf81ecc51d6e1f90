// The store of an IPv4 routing table: a level-compressed binary trie over
// the destination key, read under RCU without locks and rebalanced by its
// writers (who hold RTNL) as routes come and go.
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <ulvek/bug.h>
#include <net/rtnetlink.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "fib_internal.h"

namespace {

kmem_cache* fn_alias_kmem;
kmem_cache* trie_leaf_kmem;

// Width of the key in bits. A node with this many index bits has position 0 and 2^32 slots, which
// needs special counting below.
constexpr int KEYLENGTH = 32;
// Upper limit on the inflate or halve steps of one resize() call, so that a single route change
// does a bounded amount of work per node.
constexpr int MAX_WORK = 10;
constexpr size_t TNODE_FREE_SYNC = 128 * 4096;  // pending frees before a forced grace period

// Bytes handed to call_rcu() since the last forced wait. It is a plain variable, so node_free()
// must run under RTNL.
size_t tnode_free_size;  // guards: RTNL

inline tnode* node_parent(const tnode* n) { return read_once(n->parent); }
// The barrier makes everything written to the new parent visible before a reader can climb into it
// through this pointer.
inline void node_set_parent(tnode* n, tnode* p) {
    smp_wmb();
    write_once(n->parent, p);
}

size_t tnode_size(unsigned bits) { return sizeof(tnode) + (sizeof(tnode*) << bits); }

// The zeroed position and bit count are what make this a leaf: the whole key is compared and no
// slot array follows. The caller sets the suffix length once a prefix is attached.
tnode* leaf_new(u32 key) {
    auto* l = static_cast<tnode*>(kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL));
    if (!l) return nullptr;
    memset(l, 0, sizeof(*l));
    l->key = key;
    INIT_LIST_HEAD(&l->leaf);
    return l;
}

tnode* tnode_new(u32 key, int pos, int bits) {
    size_t sz = tnode_size(static_cast<unsigned>(bits));
    // Large slot arrays come from vzalloc(), which needs no physically contiguous pages. With
    // 8-byte pointers, nine index bits already take 4096 bytes for the slots alone.
    // node_free_now() tells the two kinds apart by address.
    auto* tn = static_cast<tnode*>(sz <= 4096 ? kzalloc(sz, GFP_KERNEL) : vzalloc(sz));
    if (!tn) return nullptr;
    unsigned shift = static_cast<unsigned>(pos + bits);
    // Shifting a 32-bit value by 32 is undefined, so a node that indexes from the top bit gets key
    // 0 explicitly.
    tn->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
    tn->pos = static_cast<u8>(pos);
    tn->bits = static_cast<u8>(bits);
    tn->slen = static_cast<u8>(pos);
    INIT_LIST_HEAD(&tn->leaf);
    // 2^32 empty slots do not fit the 32-bit counter. It stays 0 and the carry is kept as one unit
    // in full_children.
    if (bits == KEYLENGTH)
        tn->full_children = 1;
    else
        tn->empty_children = 1u << bits;
    return tn;
}

// Frees at once, so the node must either have missed publication altogether or have outlived its
// grace period.
void node_free_now(tnode* n) {
    if (is_leaf(n))
        kmem_cache_free(trie_leaf_kmem, n);
    else if (is_vmalloc_addr(n))
        vfree(n);
    else
        kfree(n);
}

void node_free_rcu(rcu_callback* head) { node_free_now(container_of(head, tnode, rcu)); }

// Frees a node after a grace period; large rebuilds wait for one now and
// then so pending frees cannot pile up without bound.
void node_free(tnode* n) {
    tnode_free_size += is_leaf(n) ? sizeof(tnode) : tnode_size(n->bits);
    call_rcu(&n->rcu, node_free_rcu);
    // The running total is checked after queueing, so the node just added counts too. At 524288
    // bytes the caller sleeps in synchronize_rcu(), so this must not be called inside a read-side
    // section.
    if (tnode_free_size >= TNODE_FREE_SYNC) {
        tnode_free_size = 0;
        synchronize_rcu();
    }
}

// A child is full when its index bits follow directly on those of its parent, with no skipped bits
// between. For a parent at pos 8, a child with pos 5 and bits 3 is full, one with pos 4 and bits 3
// is not. Leaves do not count.
inline bool tnode_full(const tnode* tn, const tnode* n) { return n && n->pos + n->bits == tn->pos && !is_leaf(n); }

// A wrap to 0 means that all 2^32 slots are empty, and the carry moves into full_children.
// empty_child_dec() takes it back when the counter goes from 0 to 0xFFFFFFFF.
void empty_child_inc(tnode* n) {
    if (++n->empty_children == 0) n->full_children++;
}
void empty_child_dec(tnode* n) {
    if (n->empty_children-- == 0) n->full_children--;
}

// Changes one slot and keeps the node's counters in step with it; resize() decides by these, so
// slots should not be written directly. The child's parent pointer is left to the caller.
void put_child(tnode* tn, unsigned long i, tnode* n) {
    BUG_ON(i >= child_length(tn));
    tnode* chi = tn->child[i];
    if (!n && chi)
        empty_child_inc(tn);
    else if (n && !chi)
        empty_child_dec(tn);
    bool wasfull = tnode_full(tn, chi), isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        tn->full_children--;
    else if (!wasfull && isfull)
        tn->full_children++;
    // The suffix length is only raised here. After a removal it may be too high until
    // update_suffix() recomputes it, which costs a lookup extra steps but hides no route.
    if (n && tn->slen < n->slen) tn->slen = n->slen;
    // Publication comes last: a reader may follow the pointer at once, so the child must be
    // completely filled in by now.
    rcu_assign_pointer(tn->child[i], n);
}

void put_child_root(fib_table* t, tnode* tp, u32 key, tnode* n) {
    if (tp)
        put_child(tp, get_index(key, tp), n);
    else
        rcu_assign_pointer(t->root, n);
}

void adopt_children(tnode* tn) {
    for (unsigned long i = 0; i < child_length(tn); i++)
        if (tn->child[i]) node_set_parent(tn->child[i], tn);
}

tnode* resize(fib_table* t, tnode* tn);

// Puts tn where old stood, frees old after a grace period and lets the
// full children (split or carried over) settle in turn.
void replace(fib_table* t, tnode* oldtnode, tnode* tn) {
    tnode* tp = node_parent(oldtnode);
    tn->parent = tp;
    adopt_children(tn);
    put_child_root(t, tp, tn->key, tn);
    node_free(oldtnode);
    // The slot is read afresh on each turn, since resize() may put another node in it, but it
    // changes no other slot of tn.
    for (unsigned long i = child_length(tn); i;) {
        tnode* inode = tn->child[--i];
        if (tnode_full(tn, inode)) resize(t, inode);
    }
}

void free_chain_now(tnode* chain) {
    while (chain) {
        tnode* n = chain;
        chain = n->next_free;
        node_free_now(n);
    }
}

void adopt_chain(tnode* chain) {
    for (; chain; chain = chain->next_free) adopt_children(chain);
}

// Doubles a node: its index gains the bit below its position; full
// children give up their top index bit to it. Nodes made here point up
// before anything points at them, so a reader backtracking through the
// new shape always reaches the root.
tnode* inflate(fib_table* t, tnode* oldtnode) {
    tnode* tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
    if (!tn) return nullptr;
    tn->parent = node_parent(oldtnode);
    tnode* made = nullptr;      // split nodes, freed on failure
    tnode* absorbed = nullptr;  // full children dissolved into tn, freed on success
    for (unsigned long i = child_length(oldtnode); i;) {
        tnode* inode = oldtnode->child[--i];
        if (!inode) continue;
        // A leaf, or a node that skips bits, has one fixed value for the newly indexed bit. It
        // therefore moves whole into one of the two slots, picked by its key.
        if (!tnode_full(oldtnode, inode)) {
            put_child(tn, get_index(inode->key, tn), inode);
            continue;
        }
        // With a single index bit, nothing would be left to index after giving it up, so the two
        // grandchildren go straight into tn.
        if (inode->bits == 1) {
            put_child(tn, 2 * i + 1, inode->child[1]);
            put_child(tn, 2 * i, inode->child[0]);
        } else {
            // The upper half gets the surrendered bit set in its key. A child with pos 5 and bits
            // 3 splits into two nodes with pos 5 and bits 2, and node1 has bit 7 set.
            tnode* node1 = tnode_new(inode->key | (1u << (inode->pos + inode->bits - 1)), inode->pos, inode->bits - 1);
            if (!node1) goto nomem;
            node1->next_free = made;
            made = node1;
            tnode* node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
            if (!node0) goto nomem;
            node0->next_free = made;
            made = node0;
            node1->parent = node0->parent = tn;
            unsigned long half = child_length(node0);
            // The halves are filled before they are put into tn, because put_child() copies the
            // suffix length of a child as it stands at that moment.
            for (unsigned long j = 0; j < half; j++) {
                put_child(node1, j, inode->child[j + half]);
                put_child(node0, j, inode->child[j]);
            }
            put_child(tn, 2 * i + 1, node1);
            put_child(tn, 2 * i, node0);
        }
        inode->next_free = absorbed;
        absorbed = inode;
    }
    // Grandchildren are pointed at the split nodes first. Those already point to tn, and tn to the
    // old parent, so the upward path is complete even before replace() publishes tn.
    adopt_chain(made);
    replace(t, oldtnode, tn);
    // The dissolved children could be reached through the old node until replace() took it out, so
    // they are queued for freeing only now. The link is read before node_free() hands the node
    // over.
    while (absorbed) {
        tnode* n = absorbed;
        absorbed = n->next_free;
        node_free(n);
    }
    return tn;
nomem:
    // Nothing old was changed: no parent pointer moved yet.
    free_chain_now(made);
    node_free_now(tn);
    return nullptr;
}

// Halves a node: pairs of slots become one; two filled ones go into a new
// one-bit node.
tnode* halve(fib_table* t, tnode* oldtnode) {
    tnode* tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
    if (!tn) return nullptr;
    tn->parent = node_parent(oldtnode);
    tnode* made = nullptr;
    for (unsigned long i = child_length(oldtnode); i;) {
        tnode* node1 = oldtnode->child[--i];
        tnode* node0 = oldtnode->child[--i];
        // With at most one of the pair filled, the survivor moves up unchanged and simply skips
        // the lost bit. If both are empty, null is stored over null and no counter changes.
        if (!node1 || !node0) {
            put_child(tn, i / 2, node1 ? node1 : node0);
            continue;
        }
        // Both children differ in exactly the bit that the parent stops indexing, so a one-bit
        // node at the old position tells them apart. Its constructor clears the lower bits of
        // node0's key.
        tnode* inode = tnode_new(node0->key, oldtnode->pos, 1);
        if (!inode) {
            free_chain_now(made);
            node_free_now(tn);
            return nullptr;
        }
        inode->parent = tn;
        inode->next_free = made;
        made = inode;
        put_child(inode, 1, node1);
        put_child(inode, 0, node0);
        put_child(tn, i / 2, inode);
    }
    adopt_chain(made);
    replace(t, oldtnode, tn);
    return tn;
}

// Removes a node with at most one child and hangs that child, or null, in its place. Returns the
// parent, where rebalancing goes on.
tnode* collapse(fib_table* t, tnode* oldtnode) {
    tnode* n = nullptr;
    for (unsigned long i = child_length(oldtnode); !n && i;) n = oldtnode->child[--i];
    tnode* tp = node_parent(oldtnode);
    put_child_root(t, tp, oldtnode->key, n);
    // Until this runs, the child still points to the old node, whose own parent pointer leads to
    // the same tp, so climbing readers lose nothing.
    if (n) node_set_parent(n, tp);
    node_free(oldtnode);
    return tp;
}

// Full children count twice because inflating turns each into two filled slots. Example below the
// root with 8 slots: 2 empty and 2 full gives 8, and 50 * 8 >= 8 * 50 holds; with 1 full child it
// is 7 and fails. The root passes at a lower fill and so grows wider.
bool should_inflate(const tnode* tp, const tnode* tn) {
    unsigned long used = child_length(tn);
    unsigned long threshold = tp ? 50 : 30;
    used -= tn->empty_children;
    used += tn->full_children;
    return used > 1 && tn->pos && 50ull * used >= static_cast<unsigned long long>(child_length(tn)) * threshold;
}

// The thresholds lie well below those for inflating, so a node does not swing between both sizes.
// Example with 16 slots: below the root, 2 or 3 used slots trigger halving (300 < 400), while at
// the root only 2 do (200 < 240).
bool should_halve(const tnode* tp, const tnode* tn) {
    unsigned long used = child_length(tn);
    unsigned long threshold = tp ? 25 : 15;
    used -= tn->empty_children;
    return used > 1 && tn->bits > 1 && 100ull * used < static_cast<unsigned long long>(child_length(tn)) * threshold;
}

bool should_collapse(const tnode* tn) {
    unsigned long used = child_length(tn);
    used -= tn->empty_children;
    // A 32-bit node counts its slots modulo 2^32: the full count holds the
    // empty count's overflow, one more slot in use.
    if (tn->bits == KEYLENGTH && tn->full_children) used++;
    return used < 2;
}

// Brings one node into shape and returns its parent, so that trie_rebalance() can walk up to the
// root. A failed allocation just ends the loop: the trie stays correct, only less balanced.
tnode* resize(fib_table* t, tnode* tn) {
    tnode* tp = node_parent(tn);
    BUG_ON(tp ? tp->child[get_index(tn->key, tp)] != tn : t->root != tn);
    int max_work = MAX_WORK;
    while (should_inflate(tp, tn) && max_work) {
        tnode* n = inflate(t, tn);
        if (!n) break;
        max_work--;
        tn = n;
    }
    // After an inflate, the later steps are skipped: halving would undo the work, and replace()
    // has already passed the suffix length on through put_child().
    if (max_work != MAX_WORK) return tp;
    while (should_halve(tp, tn) && max_work) {
        tnode* n = halve(t, tn);
        if (!n) break;
        max_work--;
        tn = n;
    }
    if (should_collapse(tn)) return collapse(t, tn);
    if (max_work != MAX_WORK) return tp;
    // Recomputes a suffix length that may have gone stale, then raises the parent's. A parent
    // value that is too high is dealt with when the walk reaches the parent itself.
    if (tn->slen > tn->pos) {
        unsigned slen = update_suffix(tn);
        if (tp && slen > tp->slen) tp->slen = static_cast<u8>(slen);
    }
    return tp;
}

void trie_rebalance(fib_table* t, tnode* tn) {
    while (tn) tn = resize(t, tn);
}

// Call after a leaf's suffix length has shrunk. Each ancestor is recomputed until one is found
// that still needs more because of another child; from there up nothing changes.
void leaf_pull_suffix(tnode* l) {
    tnode* tp = node_parent(l);
    while (tp && tp->slen > tp->pos && tp->slen > l->slen) {
        if (update_suffix(tp) > l->slen) break;
        tp = node_parent(tp);
    }
}

// Counterpart for a grown suffix length. The climb stops at the first ancestor that is already
// long enough, since those above it cover at least as much.
void leaf_push_suffix(tnode* l) {
    tnode* tn = node_parent(l);
    while (tn && tn->slen < l->slen) {
        tn->slen = l->slen;
        tn = node_parent(tn);
    }
}

// ---- Leaf contents ----

leaf_info* find_leaf_info(tnode* l, int plen) {
    leaf_info* li;
    list_for_each_entry(li, &l->leaf, hlist) {
        if (li->plen == plen) return li;
    }
    return nullptr;
}

// Length 0 gets mask 0 explicitly, because a shift by 32 is undefined. Length 24 gives 0xFFFFFF00.
leaf_info* leaf_info_new(int plen) {
    auto* li = static_cast<leaf_info*>(kmalloc(sizeof(leaf_info), GFP_KERNEL));
    if (!li) return nullptr;
    li->plen = plen;
    li->mask_plen = plen ? ~0u << (KEYLENGTH - plen) : 0;
    INIT_LIST_HEAD(&li->falh);
    return li;
}

void leaf_info_free_rcu(rcu_callback* head) { kfree(container_of(head, leaf_info, rcu)); }

// Keeps the list sorted from longest to shortest prefix, so that a lookup meets the best match
// first. Adding 16 to a list of 24 and 8 puts it before the 8. The length must not be in the list
// yet.
void insert_leaf_info(tnode* l, leaf_info* new_li) {
    leaf_info* li;
    list_link* pos = &l->leaf;
    list_for_each_entry(li, &l->leaf, hlist) {
        if (new_li->plen > li->plen) {
            pos = &li->hlist;
            break;
        }
    }
    list_add_tail_rcu(&new_li->hlist, pos);
    // The suffix length of a leaf is 32 minus its shortest prefix: adding a /8 raises it to 24,
    // and the ancestors must learn of it or backtracking would pass this leaf by.
    if (static_cast<unsigned>(KEYLENGTH - new_li->plen) > l->slen) {
        l->slen = static_cast<u8>(KEYLENGTH - new_li->plen);
        leaf_push_suffix(l);
    }
}

// The first alias of a list to come after or at (tos, prio).
fib_alias* fib_find_alias(list_link* fah, u8 tos, u32 prio) {
    fib_alias* fa;
    list_for_each_entry(fa, fah, fa_list) {
        if (fa->fa_tos > tos) continue;
        if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos) return fa;
    }
    return nullptr;
}

void alias_free_rcu(rcu_callback* head) { kmem_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu)); }

// The trie key of a request: its destination in host order, which must
// have no bits below the prefix.
bool route_key(const fib_config* cfg, u32* key) {
    int plen = cfg->fc_dst_len;
    if (plen > KEYLENGTH) return false;
    *key = __builtin_bswap32(cfg->fc_dst);
    u32 mask = plen ? ~0u << (KEYLENGTH - plen) : 0;
    return !(*key & ~mask);
}

tnode* fib_find_node(fib_table* t, tnode** tp, u32 key) {
    tnode* pn = nullptr;
    tnode* n = t->root;
    while (n) {
        unsigned long index = get_index(key, n);
        if (index >> n->bits) return nullptr;  // also a leaf with another key
        if (is_leaf(n)) break;
        pn = n;
        n = n->child[index];
    }
    *tp = pn;
    return n;
}

// Puts a new leaf for key into the trie.
tnode* fib_insert_node(fib_table* t, u32 key, leaf_info* li) {
    tnode* l = leaf_new(key);
    if (!l) return nullptr;
    tnode* tp = nullptr;
    tnode* n = t->root;
    while (n) {
        unsigned long index = get_index(key, n);
        if (index >> n->bits) break;
        tp = n;
        n = n->child[index];
    }
    if (n) {
        // n disagrees with key above its index: a one-bit node at the
        // highest differing bit takes both.
        int pos = 31 - __builtin_clz(key ^ n->key);
        tnode* tn = tnode_new(key, pos, 1);
        if (!tn) {
            kmem_cache_free(trie_leaf_kmem, l);
            return nullptr;
        }
        tn->parent = tp;
        put_child(tn, get_index(key, tn) ^ 1, n);
        put_child_root(t, tp, key, tn);
        node_set_parent(n, tn);
        tp = tn;
    }
    // Parent, prefix and suffix length are all set before the leaf is published: readers may
    // arrive at once, and put_child() reads the suffix length.
    l->parent = tp;
    list_add_rcu(&li->hlist, &l->leaf);
    l->slen = static_cast<u8>(KEYLENGTH - li->plen);
    put_child_root(t, tp, key, l);
    trie_rebalance(t, tp);
    return l;
}

// The leaf is unlinked first, then its ancestors may halve or collapse around the gap. Readers
// that already hold the leaf can still climb from it, as it is freed after a grace period.
void trie_leaf_remove(fib_table* t, tnode* l) {
    tnode* tp = node_parent(l);
    put_child_root(t, tp, l->key, nullptr);
    trie_rebalance(t, tp);
    node_free(l);
}

}  // namespace

// ---- Helpers shared with /proc ----

unsigned update_suffix(tnode* tn) {
    unsigned slen = tn->pos;
    unsigned long long stride = 2;
    for (unsigned long long i = 0; i < child_length(tn); i += stride) {
        tnode* n = tn->child[i];
        if (!n || n->slen <= slen) continue;
        stride <<= (n->slen - slen);
        slen = n->slen;
        i &= ~(stride - 1);
        // Only slot 0 can hold a suffix of pos + bits or more, and it is looked at first. For the
        // others pos + bits - 1 is the limit, so the search can end.
        if (slen + 1 >= static_cast<unsigned>(tn->pos + tn->bits)) break;
    }
    tn->slen = static_cast<u8>(slen);
    return slen;
}

// Walks in rising key order: down into each inner node from slot 0, and up again when its slots
// are used up. The key of the finished node tells which slot of its parent it filled, so no stack
// is needed.
tnode* trie_next_leaf(tnode* p, unsigned long idx) {
    while (p) {
        while (idx < child_length(p)) {
            tnode* n = rcu_dereference(p->child[idx++]);
            if (!n) continue;
            if (is_leaf(n)) return n;
            p = n;
            idx = 0;
        }
        tnode* c = p;
        p = node_parent(c);
        if (!p) return nullptr;
        idx = get_index(c->key, p) + 1;
    }
    return nullptr;
}

tnode* trie_first_leaf(fib_table* t) {
    tnode* n = rcu_dereference(t->root);
    if (!n || is_leaf(n)) return n;
    return trie_next_leaf(n, 0);
}

// A leaf at the root has no parent and thus no successor.
tnode* trie_leaf_after(tnode* l) {
    tnode* p = node_parent(l);
    return p ? trie_next_leaf(p, get_index(l->key, p) + 1) : nullptr;
}

tnode* trie_find_leaf(fib_table* t, u32 key) {
    tnode* tp;
    return fib_find_node(t, &tp, key);
}

// ---- The table operations ----

int fib_table_lookup(fib_table* tb, const ipv4_flow_key* flp, fib_lookup_result* res, int fib_flags) {
    const u32 key = __builtin_bswap32(flp->daddr);
    tnode* n = rcu_dereference(tb->root);
    if (!n) return -EAGAIN;
    tnode* pn = n;
    unsigned long cindex = 0;

    // Descend while the key agrees with each node's skipped bits,
    // remembering the deepest node below which shorter prefixes lie.
    for (;;) {
        unsigned long index = get_index(key, n);
        if (index >> n->bits) break;
        if (is_leaf(n)) goto found;
        // Nodes whose suffix length equals their position hold no prefix that ends within or above
        // their index, so coming back to them would be useless.
        if (n->slen > n->pos) {
            pn = n;
            cindex = index;
        }
        n = rcu_dereference(n->child[index]);
        if (!n) goto backtrace;
    }

    for (;;) {
        // Only the all-zero branch can hold a shorter covering prefix.
        for (;;) {
            u32 prefix = n->key;
            if ((key ^ prefix) & (prefix | (0u - prefix)) || n->slen == n->pos) goto backtrace;
            if (is_leaf(n)) goto found;
            n = rcu_dereference(n->child[0]);
            if (!n) goto backtrace;
        }

    found : {
        leaf_info* li;
        list_for_each_entry_rcu(li, &n->leaf, hlist) {
            // One leaf holds several lengths for one key, and on a backtrack only the shorter ones
            // may cover the address.
            if ((key ^ n->key) & li->mask_plen) continue;
            fib_alias* fa;
            list_for_each_entry_rcu(fa, &li->falh, fa_list) {
                fib_info* fi = fa->fa_info;
                // An alias with TOS 0 matches any request, and since it sorts last, a specific TOS
                // wins.
                if (fa->fa_tos && fa->fa_tos != flp->tos) continue;
                if (fi->fib_dead) continue;
                if (fi->fib_scope < flp->scope) continue;
                // Testing first avoids writing to a shared cache line on each lookup. Insert and
                // delete read the flag to decide on flushing the route cache.
                if (!(fa->fa_state & FA_S_ACCESSED)) fa->fa_state |= FA_S_ACCESSED;
                int err = fib_props[fa->fa_type].error;
                if (err < 0) return err;
                if (fi->fib_flags & RTNH_F_DEAD) continue;
                const fib_nh* nh = &fi->fib_nh_;
                if (nh->nh_flags & RTNH_F_DEAD) continue;
                if (flp->oif && flp->oif != nh->nh_oif) continue;
                // The caller owns this reference and must drop it; with FIB_LOOKUP_NOREF the
                // record may be used only inside the read-side section.
                if (!(fib_flags & FIB_LOOKUP_NOREF)) atomic_inc(&fi->fib_clntref);
                res->prefixlen = static_cast<u8>(li->plen);
                res->nh_sel = 0;
                res->type = fa->fa_type;
                res->scope = fi->fib_scope;
                res->fi = fi;
                res->table = tb;
                res->fa_head = &li->falh;
                return 0;
            }
        }
    }

    backtrace:
        // No bit is left to clear at this level, so climb until a node was entered through a
        // nonzero slot. Passing the root means that no prefix covers the address.
        while (!cindex) {
            u32 pkey = pn->key;
            pn = node_parent(pn);
            if (!pn) return -EAGAIN;
            cindex = get_index(pkey, pn);
        }
        // The next slot of the backtrack point with one low index bit less.
        cindex &= cindex - 1;
        n = rcu_dereference(pn->child[cindex]);
        if (!n) goto backtrace;
    }
}

int fib_table_insert(fib_table* tb, fib_config* cfg) {
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    u32 key;
    if (!route_key(cfg, &key)) return -EINVAL;

    // From here on this function holds a reference on the record. A new alias takes it over; all
    // other exits drop it at out.
    fib_info* fi = fib_create_info(cfg);
    if (IS_ERR(fi)) return static_cast<int>(PTR_ERR(fi));

    int err;
    tnode* tp;
    tnode* l = fib_find_node(tb, &tp, key);
    leaf_info* li = l ? find_leaf_info(l, plen) : nullptr;
    list_link* fa_head = li ? &li->falh : nullptr;
    fib_alias* fa = fa_head ? fib_find_alias(fa_head, tos, fi->fib_priority) : nullptr;
    fib_alias* new_fa;

    if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL) goto out;
        // An exact match: same type and the very same shared record.
        fib_alias* fa_first = fa;
        fib_alias* fa_match = nullptr;
        // Looks through the aliases of the same TOS and priority only; they are adjacent thanks to
        // the sort order.
        for (fib_alias* f = fa; &f->fa_list != fa_head; f = list_next_entry(f, fa_list)) {
            if (f->fa_tos != tos || f->fa_info->fib_priority != fi->fib_priority) break;
            if (f->fa_type == cfg->fc_type && f->fa_info == fi) {
                fa_match = f;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            fa = fa_first;
            // If the first alias of the group is already identical, the replacement succeeds
            // without a change. An identical one further down would become a duplicate, hence
            // -EEXIST.
            if (fa_match) {
                err = fa == fa_match ? 0 : -EEXIST;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = static_cast<fib_alias*>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
            if (!new_fa) goto out;
            fib_info* fi_drop = fa->fa_info;
            new_fa->fa_tos = fa->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            u8 state = fa->fa_state;
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            // Readers see either the old alias or the complete new one, with no gap in between.
            // The old one is freed after a grace period.
            list_replace_rcu(&fa->fa_list, &new_fa->fa_list);
            call_rcu(&fa->rcu, alias_free_rcu);
            fib_release_info(fi_drop);
            if (state & FA_S_ACCESSED) rt_cache_flush(cfg->fc_nlnet);
            rtmsg_fib(RTM_NEWROUTE, __builtin_bswap32(key), new_fa->fa_type, new_fa->fa_tos, fi, plen, tb->tb_id, cfg,
                      NLM_F_REPLACE);
            return 0;
        }
        if (fa_match) goto out;
        if (cfg->fc_nlflags & NLM_F_APPEND) {
            // After the group: the next alias of another TOS or priority.
            fib_alias* f = fa;
            while (&f->fa_list != fa_head && f->fa_tos == tos && f->fa_info->fib_priority == fi->fib_priority)
                f = list_next_entry(f, fa_list);
            fa = &f->fa_list == fa_head ? nullptr : f;
        } else {
            // Without NLM_F_APPEND the new alias goes before its equals and is therefore tried
            // first.
            fa = fa_first;
        }
    }
    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE)) goto out;

    err = -ENOBUFS;
    new_fa = static_cast<fib_alias*>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
    if (!new_fa) goto out;
    new_fa->fa_info = fi;
    new_fa->fa_tos = tos;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;

    if (!fa_head) {
        leaf_info* nli = leaf_info_new(plen);
        err = -ENOMEM;
        if (!nli) {
            kmem_cache_free(fn_alias_kmem, new_fa);
            goto out;
        }
        if (l) {
            insert_leaf_info(l, nli);
        } else if (!fib_insert_node(tb, key, nli)) {
            kfree(nli);
            kmem_cache_free(fn_alias_kmem, new_fa);
            goto out;
        }
        fa_head = &nli->falh;
    }
    if (!plen) tb->tb_num_default++;
    smp_wmb();
    // Adding at the tail of an element means inserting before it, so the new alias lands ahead of
    // fa, or at the end of the list if fa is null. Until now readers could find the prefix entry
    // empty, which they take as no match.
    list_add_tail_rcu(&new_fa->fa_list, fa ? &fa->fa_list : fa_head);
    rt_cache_flush(cfg->fc_nlnet);
    rtmsg_fib(RTM_NEWROUTE, __builtin_bswap32(key), new_fa->fa_type, tos, fi, plen, tb->tb_id, cfg, 0);
    return 0;
out:
    fib_release_info(fi);
    return err;
}

int fib_table_delete(fib_table* tb, fib_config* cfg) {
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    u32 key;
    if (!route_key(cfg, &key)) return -EINVAL;

    tnode* tp;
    tnode* l = fib_find_node(tb, &tp, key);
    if (!l) return -ESRCH;
    leaf_info* li = find_leaf_info(l, plen);
    if (!li) return -ESRCH;
    // Priority 0 is the lowest, so this gives the first alias of the TOS, or one of a lower TOS,
    // which the loop below turns down.
    fib_alias* fa = fib_find_alias(&li->falh, tos, 0);
    if (!fa) return -ESRCH;

    fib_alias* fa_to_delete = nullptr;
    for (fib_alias* f = fa; &f->fa_list != &li->falh; f = list_next_entry(f, fa_list)) {
        fib_info* fi = f->fa_info;
        if (f->fa_tos != tos) break;
        // Zero for type, preferred source or protocol, and RT_SCOPE_NOWHERE for scope, mean that
        // any value fits. The first alias to pass is the one removed.
        if ((!cfg->fc_type || f->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi) == 0) {
            fa_to_delete = f;
            break;
        }
    }
    if (!fa_to_delete) return -ESRCH;
    fa = fa_to_delete;
    rtmsg_fib(RTM_DELROUTE, __builtin_bswap32(key), fa->fa_type, fa->fa_tos, fa->fa_info, plen, tb->tb_id, cfg, 0);

    list_del_rcu(&fa->fa_list);
    if (!plen) tb->tb_num_default--;
    if (list_empty(&li->falh)) {
        // Must be asked before the entry is unlinked. Only the loss of the last entry, the
        // shortest prefix, can lower the leaf's suffix length.
        bool was_shortest = list_is_last(&li->hlist, &l->leaf);
        list_del_rcu(&li->hlist);
        call_rcu(&li->rcu, leaf_info_free_rcu);
        if (list_empty(&l->leaf)) {
            trie_leaf_remove(tb, l);
        } else if (was_shortest) {
            leaf_info* last = list_last_entry(&l->leaf, leaf_info, hlist);
            l->slen = static_cast<u8>(KEYLENGTH - last->plen);
            leaf_pull_suffix(l);
        }
    }
    if (fa->fa_state & FA_S_ACCESSED) rt_cache_flush(cfg->fc_nlnet);
    fib_release_info(fa->fa_info);
    call_rcu(&fa->rcu, alias_free_rcu);
    return 0;
}

// Removes the aliases whose record is marked RTNH_F_DEAD, then the prefix entries and leaves this
// empties, and returns the number of aliases removed. The next leaf stays valid because
// rebalancing replaces inner nodes, not leaves.
int fib_table_flush(fib_table* tb) {
    int found = 0;
    tnode* l = trie_first_leaf(tb);
    while (l) {
        // The next leaf is found before this one may go.
        tnode* next = trie_leaf_after(l);
        leaf_info* li;
        leaf_info* tmp;
        list_for_each_entry_safe(li, tmp, &l->leaf, hlist) {
            fib_alias* fa;
            fib_alias* fa2;
            list_for_each_entry_safe(fa, fa2, &li->falh, fa_list) {
                fib_info* fi = fa->fa_info;
                if (fi && (fi->fib_flags & RTNH_F_DEAD)) {
                    list_del_rcu(&fa->fa_list);
                    fib_release_info(fi);
                    call_rcu(&fa->rcu, alias_free_rcu);
                    found++;
                }
            }
            if (list_empty(&li->falh)) {
                list_del_rcu(&li->hlist);
                call_rcu(&li->rcu, leaf_info_free_rcu);
            }
        }
        if (list_empty(&l->leaf)) {
            l->slen = 0;
            trie_leaf_remove(tb, l);
        } else {
            leaf_info* last = list_last_entry(&l->leaf, leaf_info, hlist);
            l->slen = static_cast<u8>(KEYLENGTH - last->plen);
            leaf_pull_suffix(l);
        }
        l = next;
    }
    return found;
}

// Resumable dump. Between calls cb->args holds the leaf key (2), the number of finished leaves
// (3), and the prefix entries (4) and aliases (5) already sent from the current leaf.
int fib_table_dump(fib_table* tb, skbuff* skb, netlink_callback* cb) {
    u32 key = static_cast<u32>(cb->args[2]);
    long count = cb->args[3];
    rcu_read_lock();
    tnode* l;
    if (count == 0) {
        l = trie_first_leaf(tb);
    } else {
        l = trie_find_leaf(tb, key);
        if (!l) {
            // The leaf went away: start again and skip what was sent.
            l = trie_first_leaf(tb);
            for (long i = 0; l && i < count; i++) l = trie_leaf_after(l);
        }
    }
    while (l) {
        cb->args[2] = l->key;
        long i = 0;
        leaf_info* li;
        list_for_each_entry_rcu(li, &l->leaf, hlist) {
            if (i < cb->args[4]) {
                i++;
                continue;
            }
            // The alias offset belongs to the one entry where the last call stopped; later entries
            // start from their first alias.
            if (i > cb->args[4]) cb->args[5] = 0;
            // An insert links the prefix entry before its first alias, so a reader can meet an
            // empty one.
            if (list_empty(&li->falh)) {
                i++;
                continue;
            }
            long a = 0;
            fib_alias* fa;
            list_for_each_entry_rcu(fa, &li->falh, fa_list) {
                if (a < cb->args[5]) {
                    a++;
                    continue;
                }
                if (fib_dump_info(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id,
                                  fa->fa_type, __builtin_bswap32(l->key), li->plen, fa->fa_tos, fa->fa_info,
                                  NLM_F_MULTI) < 0) {
                    // The alias that did not fit is not counted as sent, so the next call begins
                    // with it.
                    cb->args[4] = i;
                    cb->args[5] = a;
                    rcu_read_unlock();
                    return -1;
                }
                a++;
            }
            i++;
            cb->args[5] = 0;
        }
        cb->args[4] = 0;
        cb->args[5] = 0;
        // The count grows only once a leaf is complete; after an interruption in the first leaf it
        // is still 0 and the dump starts from the first leaf again.
        cb->args[3] = ++count;
        l = trie_leaf_after(l);
    }
    rcu_read_unlock();
    return static_cast<int>(skb->len);
}

fib_table* fib_trie_table(u32 id) {
    auto* tb = static_cast<fib_table*>(kzalloc(sizeof(fib_table), GFP_KERNEL));
    if (!tb) return nullptr;
    tb->tb_id = id;
    tb->tb_default = -1;
    tb->tb_num_default = 0;
    tb->root = nullptr;
    return tb;
}

// Frees the table record alone, not what hangs below its root, and waits for no reader; the caller
// must have seen to both.
void fib_free_table(fib_table* tb) { kfree(tb); }

// Must run before the first route is added, since leaves and aliases come from these caches.
// Leaves are sized without a slot array, unlike inner nodes.
void fib_trie_init() {
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", sizeof(tnode), 0, SLAB_PANIC, nullptr);
    if (!fn_alias_kmem || !trie_leaf_kmem) panic("IPv4: FIB caches could not be made\n");
}
