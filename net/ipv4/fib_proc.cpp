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

void seq_type(seq_file* seq, unsigned t) {
    if (t <= RTN_MAX)
        seq_puts(seq, rtn_type_names[t]);
    else
        seq_printf(seq, "type %u", t);
}

// Visits every node depth-first: fn(node, depth).
template <typename F>
void trie_walk(fib_table* tb, F fn) {
    tnode* n = rcu_dereference(tb->root);
    if (!n) return;
    if (is_leaf(n)) {
        fn(n, 0u);
        return;
    }
    unsigned depth = 1;
    fn(n, depth);
    tnode* p = n;
    unsigned long idx = 0;
    while (p) {
        while (idx < child_length(p)) {
            tnode* c = rcu_dereference(p->child[idx++]);
            if (!c) continue;
            if (is_leaf(c)) {
                fn(c, depth);
                continue;
            }
            depth++;
            fn(c, depth);
            p = c;
            idx = 0;
        }
        tnode* c = p;
        p = read_once(c->parent);
        if (!p) break;
        depth--;
        idx = get_index(c->key, p) + 1;
    }
}

void table_heading(seq_file* seq, const fib_table* tb) {
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", tb->tb_id);
}

template <typename F>
void for_each_table(net* ns, F fn) {
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++)
        for (hash_list_link* n = rcu_dereference(ns->ipv4.fib_table_hash[h].first); n; n = rcu_dereference(n->next))
            fn(hlist_entry(n, fib_table, tb_hlist));
}

void indent(seq_file* seq, unsigned n) {
    while (n--) seq_puts(seq, "   ");
}

int fib_trie_seq_show(seq_file* seq, void*) {
    net* ns = &init_net;
    rcu_read_lock();
    for_each_table(ns, [&](fib_table* tb) {
        if (!tb->root) return;
        table_heading(seq, tb);
        trie_walk(tb, [&](tnode* n, unsigned depth) {
            u32 key = __builtin_bswap32(n->key);
            if (!is_leaf(n)) {
                indent(seq, depth - 1);
                seq_printf(seq, "  +-- %pI4/%u %u %u %u\n", &key, 32u - n->pos - n->bits, n->bits, n->full_children,
                           n->empty_children);
                return;
            }
            indent(seq, depth);
            seq_printf(seq, "  |-- %pI4\n", &key);
            leaf_info* li;
            list_for_each_entry_rcu(li, &n->leaf, hlist) {
                fib_alias* fa;
                list_for_each_entry_rcu(fa, &li->falh, fa_list) {
                    indent(seq, depth + 1);
                    seq_printf(seq, "  /%d ", li->plen);
                    seq_scope(seq, fa->fa_info->fib_scope);
                    seq_putc(seq, ' ');
                    seq_type(seq, fa->fa_type);
                    if (fa->fa_tos) seq_printf(seq, " tos=%d", fa->fa_tos);
                    seq_putc(seq, '\n');
                }
            }
        });
    });
    rcu_read_unlock();
    return 0;
}

int fib_triestat_seq_show(seq_file* seq, void*) {
    net* ns = &init_net;
    seq_printf(seq, "Basic info: size of leaf: %u bytes, size of tnode: %u bytes.\n",
               static_cast<unsigned>(sizeof(tnode)), static_cast<unsigned>(sizeof(tnode)));
    rcu_read_lock();
    for_each_table(ns, [&](fib_table* tb) {
        unsigned leaves = 0, totdepth = 0, maxdepth = 0, prefixes = 0, tnodes = 0, nullpointers = 0;
        unsigned nodesizes[32] = {};
        trie_walk(tb, [&](tnode* n, unsigned depth) {
            if (is_leaf(n)) {
                leaves++;
                totdepth += depth;
                if (depth > maxdepth) maxdepth = depth;
                leaf_info* li;
                list_for_each_entry_rcu(li, &n->leaf, hlist) prefixes++;
            } else {
                tnodes++;
                if (n->bits < 32) nodesizes[n->bits]++;
                nullpointers += n->empty_children;
            }
        });
        table_heading(seq, tb);
        unsigned avdepth = leaves ? totdepth * 100 / leaves : 0;
        seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
        seq_printf(seq, "\tMax depth:      %u\n", maxdepth);
        seq_printf(seq, "\tLeaves:         %u\n", leaves);
        seq_printf(seq, "\tPrefixes:       %u\n", prefixes);
        seq_printf(seq, "\tInternal nodes: %u\n\t", tnodes);
        int max = 31;
        while (max > 0 && !nodesizes[max]) max--;
        unsigned pointers = 0;
        for (int i = 1; i <= max; i++) {
            if (!nodesizes[i]) continue;
            seq_printf(seq, "  %u: %u", i, nodesizes[i]);
            pointers += (1u << i) * nodesizes[i];
        }
        seq_putc(seq, '\n');
        seq_printf(seq, "\tPointers: %u\n", pointers);
        seq_printf(seq, "Null ptrs: %u\n", nullpointers);
        unsigned bytes = leaves * sizeof(tnode) + prefixes * sizeof(leaf_info) + tnodes * sizeof(tnode) +
                         pointers * sizeof(tnode*);
        seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
    });
    rcu_read_unlock();
    return 0;
}

unsigned fib_flag_trans(int type, u32 mask, const fib_info* fi) {
    unsigned flags = 0x0001;  // up
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT) flags = 0x0200;
    if (fi && fi->fib_nh_.nh_gw) flags |= 0x0002;
    if (mask == 0xFFFFFFFF) flags |= 0x0004;
    return flags;
}

int fib_route_seq_show(seq_file* seq, void*) {
    net* ns = &init_net;
    rcu_read_lock();
    fib_table* tb = fib_get_table(ns, RT_TABLE_MAIN);
    if (!tb) {
        rcu_read_unlock();
        return 0;
    }
    seq_printf(seq, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    for (tnode* l = trie_first_leaf(tb); l; l = trie_leaf_after(l)) {
        leaf_info* li;
        list_for_each_entry_rcu(li, &l->leaf, hlist) {
            u32 mask = __builtin_bswap32(li->mask_plen);
            u32 prefix = __builtin_bswap32(l->key);
            fib_alias* fa;
            list_for_each_entry_rcu(fa, &li->falh, fa_list) {
                const fib_info* fi = fa->fa_info;
                if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST) continue;
                unsigned flags = fib_flag_trans(fa->fa_type, mask, fi);
                size_t start = seq->count;
                if (fi) {
                    u32 mss = fi->fib_metrics[RTAX_ADVMSS - 1];
                    seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                               fi->fib_nh_.nh_dev ? fi->fib_nh_.nh_dev->name : "*", prefix, fi->fib_nh_.nh_gw, flags,
                               0, 0u, static_cast<int>(fi->fib_priority), mask, mss ? static_cast<int>(mss + 40) : 0,
                               fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1] >> 3);
                } else {
                    seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0, 0u, 0,
                               mask, 0, 0u, 0u);
                }
                while (seq->count < start + 127 && seq->count < seq->size) seq_putc(seq, ' ');
                seq_putc(seq, '\n');
            }
        }
    }
    rcu_read_unlock();
    return 0;
}

template <int (*Show)(seq_file*, void*)>
int open_with(inode*, file* f) {
    return single_open_size(f, Show, nullptr, 16384);
}

template <int (*Show)(seq_file*, void*)>
constexpr file_operations fops_of = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_with<Show>,
    .release = single_release,
};

}  // namespace

int fib_proc_init(net*) {
    static constexpr const char* names[] = {"net/fib_trie", "net/fib_triestat", "net/route"};
    static const file_operations* const fops[] = {&fops_of<fib_trie_seq_show>, &fops_of<fib_triestat_seq_show>,
                                                  &fops_of<fib_route_seq_show>};
    for (int i = 0; i < 3; i++) {
        if (!proc_create(names[i], 0444, nullptr, fops[i])) {
            while (i--) remove_proc_entry(names[i], nullptr);
            return -ENOMEM;
        }
    }
    return 0;
}
