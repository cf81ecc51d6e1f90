// The neighbour cache: network-layer addresses on a device mapped to
// link-layer addresses, with the reachability state machine, the queue of
// packets waiting for resolution, the output paths routes send through,
// garbage collection, proxy entries and the tables' configuration.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/jiffies.h>
#include <ulvek/list.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwlock.h>
#include <ulvek/seqlock.h>
#include <ulvek/skbuff.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct neighbour;
struct neigh_table;
struct ctl_table;
struct sysctl_header;
struct seq_file;
struct netlink_callback;
struct nlmsghdr;

// Neighbour states, one bit each.
enum : u8 {
    NUD_NONE = 0x00,
    NUD_INCOMPLETE = 0x01,
    NUD_REACHABLE = 0x02,
    NUD_STALE = 0x04,
    NUD_DELAY = 0x08,
    NUD_PROBE = 0x10,
    NUD_FAILED = 0x20,
    NUD_NOARP = 0x40,
    NUD_PERMANENT = 0x80,
};
constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;

// Entry flags; in netlink messages also the use and proxy requests.
constexpr u8 NTF_USE = 0x01;
constexpr u8 NTF_PROXY = 0x08;
constexpr u8 NTF_ROUTER = 0x80;

// neigh_update flags.
constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x00000001;
constexpr u32 NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x00000002;
constexpr u32 NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x00000004;
constexpr u32 NEIGH_UPDATE_F_ISROUTER = 0x40000000;
constexpr u32 NEIGH_UPDATE_F_ADMIN = 0x80000000;

// Parameters of a set, by index (times in jiffies).
enum : int {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    NEIGH_VAR_DATA_MAX,
};

// The true size of one full Ethernet frame's buffer: packets <-> bytes.
constexpr int NEIGH_QUEUE_LEN_PACKET_SIZE = 1898;

struct neigh_parms {
    net_device* dev;  // none for a table's defaults
    list_link list;   // in the table's sets, device sets after the defaults
    int (*neigh_setup)(neighbour* n);
    void (*neigh_cleanup)(neighbour* n);
    neigh_table* tbl;
    sysctl_header* sysctl_table;
    int dead;
    atomic_t refcnt;
    rcu_callback rcu_head;
    int reachable_time;
    int data[NEIGH_VAR_DATA_MAX];
    unsigned long data_state;  // bit per parameter: set explicitly
};

static inline int neigh_var(const neigh_parms* p, int index) { return read_once(p->data[index]); }
static inline void neigh_var_set(neigh_parms* p, int index, int val) {
    set_bit(index, &p->data_state);
    p->data[index] = val;
}

// A ready-made link-layer header, aligned to the end of its data area.
constexpr int HH_DATA_MOD = 16;
constexpr int HH_DATA_ALIGN(int len) { return (len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1); }
struct hh_cache {
    u16 hh_len;  // 0: empty
    seqlock hh_lock;
    unsigned long hh_data[96 / sizeof(long)];
};

struct neigh_ops {
    int family;
    void (*solicit)(neighbour* n, skbuff* skb);
    void (*error_report)(neighbour* n, skbuff* skb);
    int (*output)(neighbour* n, skbuff* skb);
    int (*connected_output)(neighbour* n, skbuff* skb);
};

struct neighbour {
    neighbour* next;
    neigh_table* tbl;
    neigh_parms* parms;
    unsigned long confirmed;
    unsigned long updated;
    rwlock lock;  // guards: state, address, pending queue, timer and output
    atomic_t refcnt;
    skbuff_queue arp_queue;
    unsigned arp_queue_len_bytes;
    timer_list timer;
    unsigned long used;
    atomic_t probes;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 dead;
    seqlock ha_lock;
    alignas(sizeof(long)) u8 ha[MAX_ADDR_LEN];
    hh_cache hh;
    int (*output)(neighbour* n, skbuff* skb);
    const neigh_ops* ops;
    rcu_callback rcu;
    net_device* dev;
    alignas(sizeof(long)) u8 primary_key[];
};

struct pneigh_entry {
    pneigh_entry* next;
    net_device* dev;  // none: any device
    u8 flags;
    alignas(sizeof(long)) u8 key[];
};

struct neigh_hash_table {
    neighbour** hash_buckets;
    unsigned hash_shift;
    u32 hash_rnd[4];  // each odd
    rcu_callback rcu;
};

struct neigh_statistics {
    unsigned long allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
        periodic_gc_runs, forced_gc_runs, unres_discards;
};

constexpr int PNEIGH_HASHMASK = 0xF;

struct neigh_table {
    int family;
    int entry_size;
    int key_len;
    u32 (*hash)(const void* pkey, const net_device* dev, const u32* hash_rnd);
    int (*constructor)(neighbour* n);
    int (*pconstructor)(pneigh_entry* n);
    void (*pdestructor)(pneigh_entry* n);
    void (*proxy_redo)(skbuff* skb);
    const char* id;
    neigh_parms parms;
    list_link parms_list;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_flush;
    delayed_work gc_work;
    timer_list proxy_timer;
    skbuff_queue proxy_queue;
    atomic_t entries;
    rwlock lock;  // guards: the hash table, the parameter sets and the proxy buckets
    unsigned long last_rand;
    neigh_statistics* stats;  // per-CPU
    neigh_hash_table* nht;    // published under RCU
    pneigh_entry** phash_buckets;
    void* stats_pde;
};

// A proxied packet's control block while it waits in the proxy queue; the
// protocol's redo sees the flag and knows the packet was delayed.
struct neighbour_cb {
    unsigned long sched_next;
    unsigned flags;
};
constexpr unsigned LOCALLY_ENQUEUED = 0x1;
static inline neighbour_cb* NEIGH_CB(skbuff* skb) { return reinterpret_cast<neighbour_cb*>(skb->ctl_buf); }
static_assert(sizeof(neighbour_cb) <= sizeof(skbuff::ctl_buf));

// Table slots.
enum : int { NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_DN_TABLE = 2, NEIGH_NR_TABLES };

// neigh_seq_start flags.
constexpr unsigned NEIGH_SEQ_NEIGH_ONLY = 0x1;
constexpr unsigned NEIGH_SEQ_IS_PNEIGH = 0x2;
constexpr unsigned NEIGH_SEQ_SKIP_NOARP = 0x4;

// The iterator state a protocol's text file keeps in its seq_file private area.
struct neigh_seq_state {
    neigh_table* tbl;
    neigh_hash_table* nht;
    unsigned bucket;
    unsigned flags;
};

extern "C" {
extern neigh_table* neigh_tables[NEIGH_NR_TABLES];

void neigh_table_init(int index, neigh_table* tbl);
int neigh_table_clear(int index, neigh_table* tbl);

neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev);
neighbour* neigh_lookup_nodev(neigh_table* tbl, const void* pkey);
neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref);
neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, const void* saddr, net_device* dev);
void neigh_destroy(neighbour* n);
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags);
int __neigh_event_send(neighbour* n, skbuff* skb);
void __neigh_set_probe_once(neighbour* n);
void neigh_changeaddr(neigh_table* tbl, net_device* dev);
int neigh_ifdown(neigh_table* tbl, net_device* dev);
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie);
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*));
void neigh_app_ns(neighbour* n);

int neigh_resolve_output(neighbour* n, skbuff* skb);
int neigh_connected_output(neighbour* n, skbuff* skb);
int neigh_direct_output(neighbour* n, skbuff* skb);
int neigh_compat_output(neighbour* n, skbuff* skb);
int neigh_blackhole(neighbour* n, skbuff* skb);

neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms);
unsigned long neigh_rand_reach_time(unsigned long base);

void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, skbuff* skb);
pneigh_entry* pneigh_lookup(neigh_table* tbl, const void* key, net_device* dev, int creat);
pneigh_entry* __pneigh_lookup(neigh_table* tbl, const void* key, net_device* dev);
int pneigh_delete(neigh_table* tbl, const void* key, net_device* dev);

// Configuration: sysctl directories, text-file iteration, notifications.
int neigh_sysctl_register(net_device* dev, neigh_parms* p, int (*handler)(ctl_table*, int, void*, size_t*, loff_t*));
void neigh_sysctl_unregister(neigh_parms* p);
int neigh_proc_dointvec(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int neigh_proc_dointvec_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int neigh_proc_dointvec_ms_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
void* neigh_seq_start(seq_file* seq, loff_t* pos, neigh_table* tbl, unsigned neigh_seq_flags);
void* neigh_seq_next(seq_file* seq, void* v, loff_t* pos);
void neigh_seq_stop(seq_file* seq, void* v);
void __neigh_notify(neighbour* n, int type, int flags);
}

static inline void neigh_release(neighbour* n) {
    if (atomic_dec_and_test(&n->refcnt)) neigh_destroy(n);
}
static inline neighbour* neigh_clone(neighbour* n) {
    if (n) atomic_inc(&n->refcnt);
    return n;
}
#define neigh_hold(n) atomic_inc(&(n)->refcnt)

static inline neigh_parms* neigh_parms_clone(neigh_parms* p) {
    atomic_inc(&p->refcnt);
    return p;
}

static inline neighbour* neigh_create(neigh_table* tbl, const void* pkey, net_device* dev) {
    return __neigh_create(tbl, pkey, dev, true);
}

static inline int neigh_event_send(neighbour* n, skbuff* skb) {
    unsigned long now = jiffies;
    if (n->used != now) n->used = now;
    if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) return __neigh_event_send(n, skb);
    return 0;
}

static inline void neigh_confirm(neighbour* n) {
    if (n) {
        unsigned long now = jiffies;
        if (n->confirmed != now) n->confirmed = now;
    }
}

// Sends through the header cache when it is filled, else through the
// entry's output function.
int neigh_hh_output(const hh_cache* hh, skbuff* skb);
static inline int neigh_output(neighbour* n, skbuff* skb) {
    const hh_cache* hh = &n->hh;
    if ((n->nud_state & NUD_CONNECTED) && hh->hh_len) return neigh_hh_output(hh, skb);
    return n->output(n, skb);
}

static inline void neigh_ha_snapshot(u8* dst, const neighbour* n, const net_device* dev) {
    unsigned seq;
    do {
        seq = read_seqbegin(&n->ha_lock);
        memcpy(dst, n->ha, dev->addr_len);
    } while (read_seqretry(&n->ha_lock, seq));
}

static inline neigh_statistics* neigh_stats_this_cpu(neigh_table* tbl) { return this_cpu_ptr(tbl->stats); }
#define NEIGH_CACHE_STAT_INC(tbl, field) (this_cpu_ptr((tbl)->stats)->field++)
