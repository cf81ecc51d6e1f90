// The routing tables as text: /proc/net/route (the main table in the
// column format older tools parse), /proc/net/fib_trie (every table node
// by node) and /proc/net/fib_triestat (the shape of each trie).
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <ulvek/fs.h>
#include <ulvek/netdevice.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

#include "fib_internal.h"

namespace {

// Three seq_file views are produced here from the same trie records. For the node and route views,
// a start callback opens an RCU read section and positions an iterator kept in the file's private
// data, next moves it on, show prints one node or leaf, and stop closes the section. The node view
// walks depth first through the tables of each hash bucket, while the route view goes leaf by leaf
// through the main table and remembers a key to resume from. The statistics view does its whole
// pass in a single show call, reusing the depth-first walker with an iterator on the stack.
constexpr const char* rtn_type_names[RTN_MAX + 1] = {"UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST",
                                                      "MULTICAST", "BLACKHOLE", "UNREACHABLE", "PROHIBIT",
                                                      "THROW", "NAT", "XRESOLVE"};

void seq_scope(seq_file* seq, unsigned s) {
    switch (s) {
    case RT_SCOPE_UNIVERSE: seq_puts(seq, "universe"); break;
    case RT_SCOPE_SITE: seq_puts(seq, "site"); break;
    case RT_SCOPE_LINK: seq_puts(seq, "link"); break;
    case RT_SCOPE_HOST: seq_puts(seq, "host"); break;
    case RT_SCOPE_NOWHERE: seq_puts(seq, "nowhere"); break;
    default: seq_printf(seq, "scope=%d", s); break;
    }
}

// A type above RTN_MAX has no slot in the name table, so it is printed as a number instead of
// being read past the end: 11 gives XRESOLVE, 12 gives "type 12".
void seq_type(seq_file* seq, unsigned t) {
    if (t <= RTN_MAX)
        seq_puts(seq, rtn_type_names[t]);
    else
        seq_printf(seq, "type %u", t);
}

// Where a depth-first walk of the tables stands: the table, the internal
// node whose children are being visited, the next slot in it and the
// node's depth (1 at a root internal node, 0 for a root leaf).
struct fib_trie_iter {
    fib_table* tb;
    // Null for an empty table and also for a root that is a leaf, which makes fib_trie_get_next
    // end at once.
    tnode* cur;
    unsigned long index;
    unsigned depth;
    // Bucket that tb hangs in, kept so that the walk can go on to the later buckets once this
    // chain is used up.
    int bucket;
};

// The first node of tb's trie, or null for an empty table.
tnode* fib_trie_get_first(fib_trie_iter* it, fib_table* tb) {
    tnode* n = rcu_dereference(tb->root);
    it->tb = tb;
    it->index = 0;
    // A lone leaf has no children to visit, so it is returned as the sole node with a null cur,
    // and the next step ends the trie.
    if (!n || is_leaf(n)) {
        it->cur = nullptr;
        it->depth = 0;
    } else {
        it->cur = n;
        it->depth = 1;
    }
    return n;
}

// The next node of the current trie in depth-first slot order, or null
// once the walk is back past the root.
tnode* fib_trie_get_next(fib_trie_iter* it) {
    tnode* pn = it->cur;
    unsigned long cindex = it->index;
    while (pn) {
        while (cindex < child_length(pn)) {
            // The index moves past the slot before the child is looked at, so the value saved for
            // a leaf is already the next slot to try.
            tnode* n = rcu_dereference(pn->child[cindex++]);
            if (!n) continue;
            if (is_leaf(n)) {
                it->cur = pn;
                it->index = cindex;
            } else {
                // An internal node is returned ahead of its children: the walk enters it at slot
                // 0, one level deeper.
                it->cur = n;
                it->index = 0;
                it->depth++;
            }
            return n;
        }
        tnode* p = read_once(pn->parent);
        if (!p) break;
        // The slot this node came from is worked out again from its key, so the walk needs no
        // stack. With a parent of key 0 and pos 24 and a node of key 0x0A000000, the index is 10
        // and the walk goes on at slot 11.
        cindex = get_index(pn->key, p) + 1;
        pn = p;
        it->depth--;
    }
    // With cur cleared, a further call returns null as well instead of walking the trie again.
    it->cur = nullptr;
    it->index = 0;
    return nullptr;
}

fib_table* table_in(hash_list_link* n) { return n ? hlist_entry(n, fib_table, tb_hlist) : nullptr; }

// The first node of the first non-empty table from bucket h on, starting
// with the table at link n of that bucket.
tnode* fib_trie_table_from(fib_trie_iter* it, int h, hash_list_link* n) {
    for (;;) {
        for (; n; n = rcu_dereference(n->next)) {
            // Stored before the table is tried, because fib_trie_next_node resumes from this
            // bucket.
            it->bucket = h;
            if (tnode* first = fib_trie_get_first(it, table_in(n))) return first;
        }
        if (++h >= FIB_TABLE_HASHSZ) return nullptr;
        n = rcu_dereference(init_net.ipv4.fib_table_hash[h].first);
    }
}

tnode* fib_trie_first_node(fib_trie_iter* it) {
    return fib_trie_table_from(it, 0, rcu_dereference(init_net.ipv4.fib_table_hash[0].first));
}

// The next node over all tables: the rest of this trie, then the next
// table's.
tnode* fib_trie_next_node(fib_trie_iter* it) {
    if (tnode* n = fib_trie_get_next(it)) return n;
    // it->tb is still the table just finished, so its link gives the next one in the chain; a null
    // link sends the search to the following bucket.
    return fib_trie_table_from(it, it->bucket, rcu_dereference(it->tb->tb_hlist.next));
}

void* fib_trie_seq_start(seq_file* seq, loff_t* pos) {
    auto* it = static_cast<fib_trie_iter*>(seq->private_data);
    // Taken before anything else, since the stop callback unlocks without a condition.
    rcu_read_lock();
    tnode* n = fib_trie_first_node(it);
    // Positions count nodes over all tables, and each start steps there from the first node. If
    // the tries have shrunk below the position, n runs out and the read ends.
    for (loff_t i = 0; n && i < *pos; i++) n = fib_trie_next_node(it);
    return n;
}

void* fib_trie_seq_next(seq_file* seq, void*, loff_t* pos) {
    ++*pos;
    return fib_trie_next_node(static_cast<fib_trie_iter*>(seq->private_data));
}

// Ends the read section that start opened; nothing else to undo.
void fib_trie_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

void table_heading(seq_file* seq, const fib_table* tb) {
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", tb->tb_id);
}

void indent(seq_file* seq, unsigned n) {
    while (n--) seq_puts(seq, "   ");
}

int fib_trie_seq_show(seq_file* seq, void* v) {
    auto* it = static_cast<fib_trie_iter*>(seq->private_data);
    auto* n = static_cast<tnode*>(v);
    // A node without a parent is a root, the first one the walk gives for a table, so the heading
    // appears once and ahead of the other nodes.
    if (!read_once(n->parent)) table_heading(seq, it->tb);
    u32 key = __builtin_bswap32(n->key);
    if (!is_leaf(n)) {
        // A root internal node has depth 1 and must start at the margin, hence the minus one; its
        // leaves share that depth and come out one step further in.
        indent(seq, it->depth - 1);
        // The prefix length is what lies above the indexed bits: pos 24 and bits 4 give 32 - 24 -
        // 4 = 4. After it come the index bits, the full children and the empty ones.
        seq_printf(seq, "  +-- %pI4/%u %u %u %u\n", &key, 32u - n->pos - n->bits, n->bits, n->full_children,
                   n->empty_children);
        return 0;
    }
    indent(seq, it->depth);
    seq_printf(seq, "  |-- %pI4\n", &key);
    leaf_info* li;
    list_for_each_entry_rcu(li, &n->leaf, hlist) {
        fib_alias* fa;
        list_for_each_entry_rcu(fa, &li->falh, fa_list) {
            indent(seq, it->depth + 1);
            seq_printf(seq, "  /%d ", li->plen);
            seq_scope(seq, fa->fa_info->fib_scope);
            seq_putc(seq, ' ');
            seq_type(seq, fa->fa_type);
            if (fa->fa_tos) seq_printf(seq, " tos=%d", fa->fa_tos);
            seq_putc(seq, '\n');
        }
    }
    return 0;
}

int fib_triestat_seq_show(seq_file* seq, void*) {
    net* ns = &init_net;
    // Leaves are tnode records too, so the two sizes are the same.
    seq_printf(seq, "Basic info: size of leaf: %u bytes, size of tnode: %u bytes.\n",
               static_cast<unsigned>(sizeof(tnode)), static_cast<unsigned>(sizeof(tnode)));
    rcu_read_lock();
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        for (hash_list_link* hn = rcu_dereference(ns->ipv4.fib_table_hash[h].first); hn; hn = rcu_dereference(hn->next)) {
            fib_table* tb = table_in(hn);
            unsigned leaves = 0, totdepth = 0, maxdepth = 0, prefixes = 0, tnodes = 0, nullpointers = 0;
            unsigned nodesizes[32] = {};
            // A fresh iterator for each table, stepped with fib_trie_get_next, keeps the count
            // within this trie; fib_trie_next_node would run on into the next table.
            fib_trie_iter it = {};
            for (tnode* n = fib_trie_get_first(&it, tb); n; n = fib_trie_get_next(&it)) {
                if (is_leaf(n)) {
                    leaves++;
                    totdepth += it.depth;
                    if (it.depth > maxdepth) maxdepth = it.depth;
                    leaf_info* li;
                    list_for_each_entry_rcu(li, &n->leaf, hlist) prefixes++;
                } else {
                    tnodes++;
                    if (n->bits < 32) nodesizes[n->bits]++;
                    nullpointers += n->empty_children;
                }
            }
            table_heading(seq, tb);
            // Hundredths in whole numbers: a depth sum of 7 over 3 leaves gives 700 / 3 = 233,
            // printed as 2.33. A table without leaves gives 0 instead of a division by zero.
            unsigned avdepth = leaves ? totdepth * 100 / leaves : 0;
            seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
            seq_printf(seq, "\tMax depth:      %u\n", maxdepth);
            seq_printf(seq, "\tLeaves:         %u\n", leaves);
            seq_printf(seq, "\tPrefixes:       %u\n", prefixes);
            seq_printf(seq, "\tInternal nodes: %u\n\t", tnodes);
            // Finds the largest node size in use, where the list below stops. Slot 0 stays empty
            // because bits 0 marks a leaf.
            int max = 31;
            while (max > 0 && !nodesizes[max]) max--;
            unsigned pointers = 0;
            for (int i = 1; i <= max; i++) {
                if (!nodesizes[i]) continue;
                seq_printf(seq, "  %u: %u", i, nodesizes[i]);
                // A node with i index bits has 2^i child pointers, so two nodes of 3 bits add 16.
                pointers += (1u << i) * nodesizes[i];
            }
            seq_putc(seq, '\n');
            seq_printf(seq, "\tPointers: %u\n", pointers);
            seq_printf(seq, "Null ptrs: %u\n", nullpointers);
            // Child pointers are added separately because sizeof(tnode) does not include the
            // flexible array child[].
            unsigned bytes = leaves * sizeof(tnode) + prefixes * sizeof(leaf_info) + tnodes * sizeof(tnode) +
                             pointers * sizeof(tnode*);
            seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
        }
    }
    rcu_read_unlock();
    return 0;
}

// Where /proc/net/route stands: the main table, the position last
// returned and its leaf's key, so that the next read resumes there by key.
struct fib_route_iter {
    fib_table* main_tb;
    // Position 0 is the column heading, so leaves count from 1 and a 0 here means there is nothing
    // to resume from.
    loff_t pos;
    u32 key;
};

// Returns the leaf at pos. If the saved position is not beyond pos, only the difference is
// stepped: from 40 to 42 takes two steps instead of 41 from the first leaf. If the saved leaf is
// gone, counting starts from the first one.
tnode* fib_route_get_idx(fib_route_iter* iter, loff_t pos) {
    tnode* l = nullptr;
    loff_t at = 1;
    if (iter->pos > 0 && pos >= iter->pos) {
        l = trie_find_leaf(iter->main_tb, iter->key);
        // Moved only when the leaf was found; otherwise it must stay 1 to agree with the first
        // leaf taken below.
        if (l) at = iter->pos;
    }
    if (!l) l = trie_first_leaf(iter->main_tb);
    for (; l && at < pos; at++) l = trie_leaf_after(l);
    if (l) {
        iter->pos = pos;
        iter->key = l->key;
    } else {
        iter->pos = 0;
    }
    return l;
}

void* fib_route_seq_start(seq_file* seq, loff_t* pos) {
    auto* iter = static_cast<fib_route_iter*>(seq->private_data);
    rcu_read_lock();
    iter->main_tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    // Without a main table not even the heading is printed; the read section stays open for stop
    // to close.
    if (!iter->main_tb) return nullptr;
    if (!*pos) return SEQ_HEAD_TOKEN;
    return fib_route_get_idx(iter, *pos);
}

void* fib_route_seq_next(seq_file* seq, void* v, loff_t* pos) {
    auto* iter = static_cast<fib_route_iter*>(seq->private_data);
    ++*pos;
    // The token stands for position 0, so the first leaf follows it; in the other case v is the
    // leaf returned last.
    tnode* l = v == SEQ_HEAD_TOKEN ? trie_first_leaf(iter->main_tb) : trie_leaf_after(static_cast<tnode*>(v));
    if (l) {
        iter->pos = *pos;
        iter->key = l->key;
    } else {
        iter->pos = 0;
    }
    return l;
}

// Ends the read section that start opened; nothing else to undo.
void fib_route_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

// RTF_UP always; RTF_REJECT, RTF_GATEWAY and RTF_HOST as the route says.
unsigned fib_flag_trans(int type, u32 mask, const fib_info* fi) {
    unsigned flags = 0x0001;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT) flags |= 0x0200;
    if (fi && fi->fib_nh_.nh_gw) flags |= 0x0002;
    // A host route through a gateway ends up with 0x0001 | 0x0002 | 0x0004 = 0x0007.
    if (mask == 0xFFFFFFFF) flags |= 0x0004;
    return flags;
}

// Width of the text before the newline, the same 127 that the heading's format uses, so each line
// takes 128 characters.
constexpr size_t route_line_len = 127;

int fib_route_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_HEAD_TOKEN) {
        seq_printf(seq, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        return 0;
    }
    auto* l = static_cast<tnode*>(v);
    u32 prefix = __builtin_bswap32(l->key);
    leaf_info* li;
    list_for_each_entry_rcu(li, &l->leaf, hlist) {
        u32 mask = __builtin_bswap32(li->mask_plen);
        fib_alias* fa;
        list_for_each_entry_rcu(fa, &li->falh, fa_list) {
            const fib_info* fi = fa->fa_info;
            if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST) continue;
            unsigned flags = fib_flag_trans(fa->fa_type, mask, fi);
            // Must be set before the line is printed, as it is measured from where the line
            // starts; seq_pad then fills up to it.
            seq->pad_end = seq->count + route_line_len;
            if (fi) {
                u32 mss = fi->fib_metrics[RTAX_ADVMSS - 1];
                // RefCnt and Use are printed as 0. The MTU column is the advertised segment size
                // plus 40 bytes of IP and TCP headers, so 1460 shows as 1500, and an unset size
                // stays 0.
                seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                           fi->fib_nh_.nh_dev ? fi->fib_nh_.nh_dev->name : "*", prefix, fi->fib_nh_.nh_gw, flags, 0,
                           0u, static_cast<int>(fi->fib_priority), mask, mss ? static_cast<int>(mss + 40) : 0,
                           fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1] >> 3);
            } else {
                seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0, 0u, 0,
                           mask, 0, 0u, 0u);
            }
            seq_pad(seq, '\n');
        }
    }
    return 0;
}

constexpr seq_operations fib_trie_seq_ops = {
    .start = fib_trie_seq_start,
    .stop = fib_trie_seq_stop,
    .next = fib_trie_seq_next,
    .show = fib_trie_seq_show,
};

constexpr seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

int fib_trie_seq_open(inode* i, file* f) { return seq_open_net(i, f, &fib_trie_seq_ops, sizeof(fib_trie_iter)); }

// The iterator is allocated zeroed as private data and lives until seq_release_net, so the
// position saved by one read is there for the next.
int fib_route_seq_open(inode* i, file* f) { return seq_open_net(i, f, &fib_route_seq_ops, sizeof(fib_route_iter)); }

int fib_triestat_seq_open(inode* i, file* f) { return single_open_net(i, f, fib_triestat_seq_show); }

constexpr file_operations fib_trie_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_trie_seq_open,
    .release = seq_release_net,
};

constexpr file_operations fib_route_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_route_seq_open,
    .release = seq_release_net,
};

constexpr file_operations fib_triestat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_triestat_seq_open,
    .release = single_release_net,
};

}  // namespace

int fib_proc_init(net*) {
    // Names and operations are paired by index, so both arrays must keep the same order.
    static constexpr const char* names[] = {"net/fib_trie", "net/fib_triestat", "net/route"};
    static const file_operations* const fops[] = {&fib_trie_fops, &fib_triestat_fops, &fib_route_fops};
    for (int i = 0; i < 3; i++) {
        // On failure i is the entry that could not be made, so counting down from it removes just
        // the earlier ones: a failure at 2 removes 1 and 0.
        if (!proc_create(names[i], 0444, nullptr, fops[i])) {
            while (i--) remove_proc_entry(names[i], nullptr);
            return -ENOMEM;
        }
    }
    return 0;
}
