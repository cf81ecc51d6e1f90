// RPC statistics: per-program counters of clients and services, shown in
// /proc/net/rpc, and the per-procedure metrics of each client.
#pragma once

#include <ulvek/ktime.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct net;
struct seq_file;
struct file_operations;
struct proc_dir_entry;
struct rpc_program;
struct rpc_clnt;
struct rpc_task;
struct svc_program;

struct rpc_program_stats {
    const rpc_program* program;
    u32 packets;
    u32 udp_packets;
    u32 tcp_packets;
    u32 tcp_connections;
    u32 reconnects;
    u32 calls;
    u32 retransmits;
    u32 auth_refreshes;
    u32 garbage;
};

struct svc_program_stats {
    svc_program* program;
    u32 packets;
    u32 udp_packets;
    u32 tcp_packets;
    u32 tcp_connections;
    u32 calls;
    u32 bad_format;
    u32 bad_auth;
    u32 bad_client;
};

struct alignas(32) rpc_iostats {
    spinlock lock;
    u32 ops;
    u32 transmissions;
    u32 major_timeouts;
    u64 bytes_sent;
    u64 bytes_received;
    ktime_t queue_time;
    ktime_t rtt_time;
    ktime_t execute_time;
};

extern "C" {
rpc_iostats* rpc_alloc_iostats(rpc_clnt* clnt);
void rpc_free_iostats(rpc_iostats* stats);
void rpc_count_iostats(const rpc_task* task, rpc_iostats* stats);
void rpc_count_iostats_metrics(const rpc_task* task, rpc_iostats* op_metrics);
void rpc_print_iostats(seq_file* seq, rpc_clnt* clnt);

proc_dir_entry* rpc_proc_register(net* ns, rpc_program_stats* stats);
void rpc_proc_unregister(net* ns, const char* name);
proc_dir_entry* svc_proc_register(net* ns, svc_program_stats* stats,
                                  const file_operations* fops);
void svc_proc_unregister(net* ns, const char* name);
void svc_seq_show(seq_file* seq, const svc_program_stats* stats);

int rpc_proc_init(net* ns);
void rpc_proc_exit(net* ns);
}
