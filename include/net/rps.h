// Receive flow steering's socket side: the global table of the CPU that
// last read each flow, which the receive path steers the flow's frames to.
#pragma once

#include <net/sock.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>
#include <ulvek/types.h>

// Entries: the flow hash with its low bits (those of rps_cpu_mask)
// replaced by the reading CPU; RPS_NO_SOCK_CPU when none read it yet.
struct rps_sock_flow_table {
    u32 mask;
    rcu_head rcu;
    alignas(64) u32 ents[];
};
constexpr u32 RPS_NO_SOCK_CPU = 0xffff;
constexpr size_t RPS_SOCK_FLOW_TABLE_SIZE(size_t entries) { return sizeof(rps_sock_flow_table) + entries * sizeof(u32); }

extern "C" {
extern rps_sock_flow_table* rps_sock_flow_table_;  // read under RCU
extern u32 rps_cpu_mask;
// Steering is looked at only while some map or table exists.
extern atomic_t rps_needed;
}

static inline void rps_record_sock_flow(rps_sock_flow_table* table, u32 hash) {
    if (!table || !hash) return;
    const u32 index = hash & table->mask;
    const u32 val = (hash & ~rps_cpu_mask) | smp_processor_id();
    // Written only when it changes, so readers on one CPU do not keep
    // dirtying a line the receiving CPU reads.
    if (read_once(table->ents[index]) != val) write_once(table->ents[index], val);
}

// A socket's reader is on this CPU: its flow should be received here.
static inline void sock_rps_record_flow(const sock* sk) {
    if (!atomic_read(&rps_needed)) return;
    rcu_read_lock();
    rps_record_sock_flow(rcu_dereference(rps_sock_flow_table_), read_once(sk->sk_rxhash));
    rcu_read_unlock();
}

// The flow a socket's frames arrive on.
static inline void sock_rps_save_rxhash(sock* sk, const skbuff* skb) {
    if (unlikely(read_once(sk->sk_rxhash) != skb->flow_hash)) write_once(sk->sk_rxhash, skb->flow_hash);
}
