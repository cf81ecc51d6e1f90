// The trie's records, shared by the table code and its /proc files.
#pragma once

#include <net/ip_fib.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>

// One node of a table's trie: a leaf (bits 0) holding the prefixes of one
// key, or an internal node indexing 2^bits children by key bits
// [pos, pos + bits).
struct tnode {
    u32 key;
    u8 bits;
    u8 pos;
    u8 slen;  // longest suffix below: 32 - shortest prefix length
    tnode* parent;
    rcu_callback rcu;
    tnode* next_free;  // chains nodes being replaced together
    list_link leaf;    // leaf: its leaf_info records, longest prefix first
    u32 empty_children;
    u32 full_children;
    tnode* child[];
};

struct leaf_info {
    list_link hlist;
    int plen;
    u32 mask_plen;  // host order
    list_link falh;  // fib_alias records
    rcu_callback rcu;
};

constexpr u8 FA_S_ACCESSED = 0x1;

struct fib_alias {
    list_link fa_list;
    fib_info* fa_info;
    u8 fa_tos;
    u8 fa_type;
    u8 fa_state;
    rcu_callback rcu;
};

static inline bool is_leaf(const tnode* n) { return !n->bits; }
static inline unsigned long long child_length(const tnode* n) { return 1ull << n->bits; }
// The child slot of key in n; any bit at or above n->bits is a mismatch.
static inline unsigned long get_index(u32 key, const tnode* n) { return (key ^ n->key) >> n->pos; }

unsigned update_suffix(tnode* tn);
// Leaves in key order (RCU or RTNL held).
tnode* trie_first_leaf(fib_table* t);
tnode* trie_leaf_after(tnode* l);
tnode* trie_next_leaf(tnode* p, unsigned long idx);
tnode* trie_find_leaf(fib_table* t, u32 key);

// The route-type names of /proc and the scope names.
const char* rtn_type_name(unsigned t, char* buf, size_t len);

struct net;
// /proc/net/route, fib_trie and fib_triestat of a namespace.
int fib_proc_init(net* ns);
// Routes of addresses that could not be added for want of memory.
unsigned long fib_route_add_failures();
