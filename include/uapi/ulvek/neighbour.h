// Neighbour messages of routing netlink: the entry and table headers and
// their attribute numbers, as user programs see them.
#pragma once

#include <stdint.h>

// Lays out the neighbour (ARP and the like) part of routing netlink. An entry message is an ndmsg
// followed by NDA_ attributes, and a table message is an ndtmsg followed by NDTA_ attributes, some
// of which carry the fixed records below. The numbers and sizes are shared with user programs, so
// new attributes go at the end and existing ones keep their values.
struct ndmsg {
    uint8_t ndm_family;
    uint8_t ndm_pad1;
    uint16_t ndm_pad2;
    int32_t ndm_ifindex;
    uint16_t ndm_state;
    uint8_t ndm_flags;
    uint8_t ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

enum : int {
    NDA_UNSPEC,
    NDA_DST,
    NDA_LLADDR,
    NDA_CACHEINFO,
    NDA_PROBES,
    NDA_VLAN,
    NDA_PORT,
    NDA_VNI,
    NDA_IFINDEX,
    NDA_MASTER,
    NDA_LINK_NETNSID,
    // Equals the last attribute, 10. A parse table indexed by attribute number needs NDA_MAX + 1
    // slots, since number 0 is counted too.
    NDA_MAX = NDA_LINK_NETNSID,
};

struct nda_cacheinfo {
    uint32_t ndm_confirmed;
    uint32_t ndm_used;
    uint32_t ndm_updated;
    uint32_t ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16);

struct ndtmsg {
    uint8_t ndtm_family;
    uint8_t ndtm_pad1;
    uint16_t ndtm_pad2;
};
static_assert(sizeof(ndtmsg) == 4);

struct ndt_config {
    uint16_t ndtc_key_len;
    uint16_t ndtc_entry_size;
    uint32_t ndtc_entries;
    uint32_t ndtc_last_flush;
    uint32_t ndtc_last_rand;
    uint32_t ndtc_hash_rnd;
    uint32_t ndtc_hash_mask;
    uint32_t ndtc_hash_chain_gc;
    uint32_t ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

struct ndt_stats {
    uint64_t ndts_allocs;
    uint64_t ndts_destroys;
    uint64_t ndts_hash_grows;
    uint64_t ndts_res_failed;
    uint64_t ndts_lookups;
    uint64_t ndts_hits;
    uint64_t ndts_rcv_probes_mcast;
    uint64_t ndts_rcv_probes_ucast;
    uint64_t ndts_periodic_gc_runs;
    uint64_t ndts_forced_gc_runs;
};
static_assert(sizeof(ndt_stats) == 80);

enum : int {
    NDTA_UNSPEC,
    NDTA_NAME,
    NDTA_THRESH1,
    NDTA_THRESH2,
    NDTA_THRESH3,
    NDTA_CONFIG,
    NDTA_PARMS,
    NDTA_STATS,
    NDTA_GC_INTERVAL,
    NDTA_PAD,
    // Stays at 8 while NDTA_PAD is 9, so an array of NDTA_MAX + 1 entries has no slot for the pad
    // attribute.
    NDTA_MAX = NDTA_GC_INTERVAL,
};

// Numbers within the NDTA_PARMS nest. They start again from zero, so the same value means
// something else at the outer level: 1 is NDTPA_IFINDEX here and NDTA_NAME there.
enum : int {
    NDTPA_UNSPEC,
    NDTPA_IFINDEX,
    NDTPA_REFCNT,
    NDTPA_REACHABLE_TIME,
    NDTPA_BASE_REACHABLE_TIME,
    NDTPA_RETRANS_TIME,
    NDTPA_GC_STALETIME,
    NDTPA_DELAY_PROBE_TIME,
    NDTPA_QUEUE_LEN,
    NDTPA_APP_PROBES,
    NDTPA_UCAST_PROBES,
    NDTPA_MCAST_PROBES,
    NDTPA_ANYCAST_DELAY,
    NDTPA_PROXY_DELAY,
    NDTPA_PROXY_QLEN,
    NDTPA_LOCKTIME,
    NDTPA_QUEUE_LENBYTES,
    NDTPA_MAX = NDTPA_QUEUE_LENBYTES,
};
