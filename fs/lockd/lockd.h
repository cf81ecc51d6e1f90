// The lock manager's server side: the "lockd" service, its hosts, the
// status monitor client, the files remote clients lock and the locks.
#pragma once

#include <asm/atomic.h>
#include <ulvek/filelock.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rwsem.h>
#include <ulvek/wait.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/lockd.h>

namespace lockd {

constexpr u32 NLM_PROGRAM = 100021;
constexpr u32 NSM_PROGRAM = 100024;
constexpr u32 NLM_MAXCOOKIELEN = 32;
constexpr u32 NLM_MAXSTRLEN = 1024;
constexpr u32 NLMSVC_XDRSIZE = 344;

// NLM statuses (host order; nlm_status() is the wire word).
enum : u32 {
    NLM_LCK_GRANTED = 0,
    NLM_LCK_DENIED = 1,
    NLM_LCK_DENIED_NOLOCKS = 2,
    NLM_LCK_BLOCKED = 3,
    NLM_LCK_DENIED_GRACE_PERIOD = 4,
    NLM_DEADLCK = 5,
    NLM_ROFS = 6,
    NLM_STALE_FH = 7,
    NLM_FBIG = 8,
    NLM_FAILED = 9,
    NLM_DROP_REPLY = 30000,
};
constexpr u32 nlm_status(u32 s) { return cpu_to_be32(s); }

struct nlm_cookie_buf {
    u8 data[NLM_MAXCOOKIELEN];
    u32 len;
};

struct nsm_handle {
    list_link link;
    atomic_t count;
    char* mon_name;
    char* name;
    svc_addr addr;
    size_t addrlen;
    bool monitored;
    bool sticky;
    u8 priv[16];
    char addrbuf[51];
};

struct nlm_host {
    list_link hash_link;
    svc_addr addr;
    size_t addrlen;
    svc_addr srcaddr;
    size_t srclen;
    rpc_clnt* rpcclnt;
    char* name;
    u32 version;
    u16 proto;
    bool in_use;
    bool reclaiming;  // a client host's reclaimer runs
    // A client host's reclaimer holds it for writing; a lock request holds
    // it for reading while it enters a grant locally, so that no grant
    // lands between the reclaimer's look at the granted locks and its end.
    rw_semaphore h_rwsem;
    // Lock requests held off while the host reclaims or is in its grace
    // period sleep here, in 5 s steps.
    waitqueue_head h_gracewait;
    bool dying;       // a client host's mount goes: its reclaimer stops
    u32 nsm_state;
    atomic_t count;
    mutex h_mutex;
    unsigned long nextrebind;
    unsigned long expires;
    nsm_handle* nsm;
};

// A lock as a request carries it.
struct nlm_lock_desc {
    const char* caller;
    u32 len;
    svc_fh_bytes fh;
    u32 oh_len;
    const u8* oh;
    u32 svid;
    bool bad_range;  // the wire's range is one no lock can hold
    file_lock fl;
};

struct nlm_call_args {
    nlm_cookie_buf cookie;
    nlm_lock_desc lock;
    u32 block;
    u32 reclaim;
    u32 state;
    u32 monitor;
    u32 fsm_access;
    u32 fsm_mode;
};

struct nlm_call_res {
    nlm_cookie_buf cookie;
    xdr_word status;
    nlm_lock_desc lock;
};

struct nlm_reboot {
    const char* mon;
    u32 len;
    u32 state;
    u8 priv[16];
};

// A call to a client: an asynchronous answer or a grant.
struct nlm_rqst {
    atomic_t count;
    nlm_host* host;
    nlm_call_args args;
    nlm_call_res res;
    struct nlm_block* block;
    u8 owner[74];  // a granted lock's owner handle when it fits (longer ones are allocated)
};

struct nlm_share {
    nlm_share* next;
    nlm_host* host;
    struct nlm_file* file;
    u32 oh_len;
    u32 access;
    u32 mode;
    u8 oh[];
};

struct nlm_file {
    list_link hash_link;
    svc_fh_bytes fh;
    file* f;
    nlm_share* shares;
    list_link blocks;
    u32 count;
    mutex f_mutex;
};

struct nlm_block {
    atomic_t count;
    list_link link;    // in the queue of blocked locks
    list_link flink;   // in its file's blocks
    nlm_rqst* call;
    svc_serv* serv;
    nlm_host* host;
    unsigned long when;
    bool granted;
    nlm_file* file;
    deferred_wait* deferred;  // the request parked for the file system's answer, or null
    u32 flags;                // B_*: the file system's answer to a parked request; guards: nlm_blocked_lock
};

// A request parked until the file system answers it (lm_grant), the
// answer came, and no answer came in time.
constexpr u32 B_QUEUED = 1, B_GOT_CALLBACK = 2, B_TIMED_OUT = 4;

constexpr unsigned long NLM_NEVER = ~0ul;

// Tunables.
extern unsigned long nlm_grace_period;
extern unsigned long nlm_timeout;
extern unsigned long nlmsvc_timeout;
extern int nsm_local_state;
extern int nsm_use_hostnames;
extern grace_registration lockd_grace;
extern mutex nlm_host_mutex;
extern svc_serv* nlmsvc_serv;

// Hosts.
nlm_host* nlmsvc_lookup_host(svc_rqst* rqstp, const char* name, u32 len);
nlm_host* nlm_get_host(nlm_host* host);
void nlmsvc_release_host(nlm_host* host);
rpc_clnt* nlm_bind_host(nlm_host* host);
void nlm_rebind_host(nlm_host* host);
void nlm_host_rebooted(const nlm_reboot* info);
void nlm_shutdown_hosts();
bool nlm_same_addr(const sockaddr* a, const sockaddr* b);

// Status monitor.
nsm_handle* nsm_get_handle(const sockaddr* sap, size_t salen, const char* hostname, size_t len);
nsm_handle* nsm_reboot_lookup(const nlm_reboot* info);
void nsm_release(nsm_handle* nsm);
int nsm_monitor(const nlm_host* host);
void nsm_unmonitor(const nlm_host* host);

// Files.
u32 nlm_lookup_file(svc_rqst* rqstp, nlm_file** result, const svc_fh_bytes* f);
void nlm_release_file(nlm_file* file);
void nlmsvc_mark_resources();
void nlmsvc_free_host_resources(nlm_host* host);
void nlmsvc_invalidate_all();
using nlm_host_match_fn_t = int (*)(nlm_host* lockhost, void* data);
int nlm_traverse_files(void* data, nlm_host_match_fn_t match, int (*is_failover_file)(void* data, nlm_file* file));

// Locks.
extern const lock_manager_ops nlmsvc_lock_operations;
u32 nlmsvc_lock(svc_rqst* rqstp, nlm_file* file, nlm_host* host, nlm_lock_desc* lock, int wait, nlm_cookie_buf* cookie,
                int reclaim);
u32 nlmsvc_testlock(svc_rqst* rqstp, nlm_file* file, nlm_host* host, nlm_lock_desc* lock, nlm_lock_desc* conflock);
u32 nlmsvc_cancel_blocked(nlm_file* file, nlm_lock_desc* lock);
u32 nlmsvc_unlock(nlm_file* file, nlm_lock_desc* lock);
void nlmsvc_grant_reply(nlm_cookie_buf* cookie, u32 status);
unsigned long nlmsvc_retry_blocked();
void nlmsvc_traverse_blocks(void* data, nlm_file* file, nlm_host_match_fn_t match);
u32 nlmsvc_share_file(nlm_host* host, nlm_file* file, nlm_call_args* argp);
u32 nlmsvc_unshare_file(nlm_host* host, nlm_file* file, nlm_call_args* argp);
void nlmsvc_traverse_shares(void* data, nlm_file* file, nlm_host_match_fn_t match);

// Calls to clients.
nlm_rqst* nlm_alloc_call(nlm_host* host);
void nlmsvc_release_call(nlm_rqst* call);
int nlm_async_call(nlm_rqst* req, u32 proc, const rpc_call_ops* ops);
int nlm_async_reply(nlm_rqst* req, u32 proc, const rpc_call_ops* ops);
void nlmclnt_next_cookie(nlm_cookie_buf* c);
extern const rpc_program nlm_program;

// The client side.
int nlm_stat_to_errno(u32 status);
// What a call's RPC error means to the lock's caller; an unreachable or
// refusing server gets its port asked for again at the next call.
int nlm_call_error(nlm_host* host, int status);
u32 nlmclnt_grant(const sockaddr* addr, const nlm_lock_desc* lock);
void nlmclnt_rebooted(nsm_handle* nsm, u32 state);

// Service versions.
extern const svc_version nlmsvc_version1;
extern const svc_version nlmsvc_version3;
extern const svc_version nlmsvc_version4;
// The lock client's calls (TEST, LOCK, CANCEL, UNLOCK), by procedure number.
extern rpc_proc_entry nlmclnt_procs[5];

}  // namespace lockd
