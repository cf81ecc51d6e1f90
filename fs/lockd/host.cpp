// The lock manager's hosts: one record per client that holds or waits for
// locks here, found by its address, the transport, the protocol version and
// the local address it called; the RPC client for calls back to it; and
// the clean-up when a client reboots or the service stops.
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "lockd.h"

namespace lockd {

// Held across a whole lookup, sweep included, so no host is freed between being found and being
// counted.
constinit DEFINE_MUTEX(nlm_host_mutex);  // guards: the host table, nrhosts

namespace {

constexpr int NLM_HOST_NRHASH = 32;
constexpr unsigned long NLM_HOST_REBIND = 60 * HZ;
constexpr unsigned long NLM_HOST_EXPIRE = 300 * HZ;
constexpr unsigned long NLM_HOST_COLLECT = 120 * HZ;

constinit list_link nlm_server_hosts[NLM_HOST_NRHASH];
constinit bool hosts_ready;
constinit unsigned long nrhosts;
constinit unsigned long next_gc;
constinit rpc_retrans_policy timeparms;  // filled from the time-out before each client is made

list_link* bucket_of(const sockaddr* sa) {
    u8 h = 0;
    if (sa->sa_family == AF_INET) {
        auto* b = reinterpret_cast<const u8*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        for (int i = 0; i < 4; i++) h ^= b[i];
    } else if (sa->sa_family == AF_INET6) {
        auto* b = reinterpret_cast<const u8*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        for (int i = 0; i < 16; i++) h ^= b[i];
    }
    return &nlm_server_hosts[h & (NLM_HOST_NRHASH - 1)];
}

// The list heads must be set up before any walk. Each entry point that walks the table calls this
// first, under nlm_host_mutex.
void tables_init() {
    if (hosts_ready) return;
    for (auto& l : nlm_server_hosts) INIT_LIST_HEAD(&l);
    hosts_ready = true;
}

void clear_port(svc_addr* a) {
    sockaddr* sa = svc_sa(a);
    if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = 0;
    if (sa->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = 0;
}

// The caller holds nlm_host_mutex and has checked that nobody uses the host. nsm_unmonitor takes
// the host, so it comes before the host's reference to its nsm handle is dropped.
void nlm_destroy_host_locked(nlm_host* host) {
    list_del(&host->hash_link);
    nsm_unmonitor(host);
    nsm_release(host->nsm);
    if (host->rpcclnt) rpc_shutdown_client(host->rpcclnt);
    kfree(host);
    nrhosts--;
}

// Mark and sweep, with nlm_host_mutex held. The marks are cleared first so that stale ones don't
// keep a host; a host then goes only if its count is zero, it is unmarked and its expiry has
// passed. No timer drives this: a host last taken at 0 s survives a sweep at 240 s and goes at the
// next one after 300 s.
void nlm_gc_hosts() {
    for (auto& b : nlm_server_hosts) {
        nlm_host* h;
        list_for_each_entry(h, &b, hash_link) h->in_use = false;
    }
    nlmsvc_mark_resources();
    for (auto& b : nlm_server_hosts) {
        nlm_host *h, *tmp;
        list_for_each_entry_safe(h, tmp, &b, hash_link) {
            if (atomic_read(&h->count) || h->in_use || time_before(jiffies, h->expires)) continue;
            nlm_destroy_host_locked(h);
        }
    }
    next_gc = jiffies + NLM_HOST_COLLECT;
}

}  // namespace

// Compares addresses without ports. Link-local IPv6 addresses (fe80::/10) are unique only per
// interface, so their scope must match too: fe80::1 on scopes 2 and 3 is two peers. Unknown
// families never match.
bool nlm_same_addr(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6) {
        auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        if (memcmp(&x->sin6_addr, &y->sin6_addr, 16)) return false;
        auto* b6 = reinterpret_cast<const u8*>(&x->sin6_addr);
        return !(b6[0] == 0xfe && (b6[1] & 0xc0) == 0x80) || x->sin6_scope_id == y->sin6_scope_id;
    }
    return false;
}

nlm_host* nlmsvc_lookup_host(svc_rqst* rqstp, const char* name, u32 len) {
    mutex_lock(&nlm_host_mutex);
    tables_init();
    if (time_after_eq(jiffies, next_gc)) nlm_gc_hosts();
    const sockaddr* peer = svc_addr_of(rqstp);
    const sockaddr* local = svc_sa(&rqstp->local_addr);
    list_link* chain = bucket_of(peer);
    nsm_handle* nsm = nullptr;
    nlm_host* host;
    list_for_each_entry(host, chain, hash_link) {
        if (!nlm_same_addr(svc_sa(&host->addr), peer)) continue;
        // Same address but perhaps another transport, version or local address: remember its
        // handle so that all hosts of one peer share it, which lets a reboot notice reach them
        // all.
        if (!nsm) nsm = host->nsm;
        if (host->proto != rqstp->protocol || host->version != rqstp->version_number ||
            !nlm_same_addr(svc_sa(&host->srcaddr), local))
            continue;
        // Moving the hit to the front shortens the next search. Changing the list inside the plain
        // iterator is fine only because the loop ends here.
        list_move(&host->hash_link, chain);
        nlm_get_host(host);
        mutex_unlock(&nlm_host_mutex);
        return host;
    }
    // A handle borrowed from another host needs its own reference. Either way one reference is now
    // owned here, passed to the new host or released if allocation fails.
    if (nsm)
        atomic_inc(&nsm->count);
    else
        nsm = nsm_get_handle(peer, rqstp->peer_len, name, len);
    host = nullptr;
    if (nsm) {
        host = static_cast<nlm_host*>(kzalloc(sizeof(nlm_host), GFP_KERNEL));
        if (!host) {
            nsm_release(nsm);
        } else {
            init_rwsem(&host->h_rwsem);
            init_waitqueue_head(&host->h_gracewait);
            memcpy(&host->addr, &rqstp->peer_addr, sizeof(host->addr));
            host->addrlen = rqstp->peer_len;
            clear_port(&host->addr);
            memcpy(&host->srcaddr, &rqstp->local_addr, sizeof(host->srcaddr));
            host->srclen = rqstp->local_len;
            // Borrowed from the handle, so it is valid only while the host keeps its nsm
            // reference.
            host->name = nsm->name;
            host->version = rqstp->version_number;
            host->proto = static_cast<u16>(rqstp->protocol);
            mutex_init(&host->h_mutex);
            // This first reference belongs to the caller, who gives it back with
            // nlmsvc_release_host.
            atomic_set(&host->count, 1);
            host->nextrebind = jiffies + NLM_HOST_REBIND;
            host->expires = jiffies + NLM_HOST_EXPIRE;
            host->nsm = nsm;
            list_add(&host->hash_link, chain);
            nrhosts++;
        }
    }
    mutex_unlock(&nlm_host_mutex);
    return host;
}

nlm_host* nlm_get_host(nlm_host* host) {
    if (host) {
        atomic_inc(&host->count);
        host->expires = jiffies + NLM_HOST_EXPIRE;
    }
    return host;
}

// Reaching zero frees nothing; the host stays for reuse until a sweep. Expiry runs from the last
// nlm_get_host, not from here, so a host held for 400 s may go at the next sweep.
void nlmsvc_release_host(nlm_host* host) {
    if (host) atomic_dec(&host->count);
}

// Returns the host's cached client, made on first use, or null on failure. h_mutex keeps two
// callers from each creating one. The client stays the host's, so callers must not shut it down.
rpc_clnt* nlm_bind_host(nlm_host* host) {
    mutex_lock(&host->h_mutex);
    rpc_clnt* clnt = host->rpcclnt;
    if (clnt) {
        if (time_after_eq(jiffies, host->nextrebind)) {
            rpc_force_rebind(clnt);
            host->nextrebind = jiffies + NLM_HOST_REBIND;
        }
    } else {
        // Linear back-off; the blocked-lock queue repeats failed grants itself.
        timeparms.initial_timeout = nlmsvc_timeout;
        // With a time-out of 10 s the first wait is 10 s and each retry adds 10 s, so the fifth
        // reaches the 60 s maximum.
        timeparms.increment = nlmsvc_timeout;
        timeparms.max_timeout = 6 * nlmsvc_timeout;
        timeparms.retry_count = 5;
        timeparms.exponential = 0;
        rpc_create_params args = {};
        args.net_ns = &init_net;
        args.protocol = host->proto;
        args.address = svc_sa(&host->addr);
        args.address_len = host->addrlen;
        args.source_address = host->srclen ? svc_sa(&host->srcaddr) : nullptr;
        args.retrans = &timeparms;
        args.server_name = host->name;
        args.program = &nlm_program;
        args.version = host->version;
        args.auth_flavor = 1;
        // The stored address has port 0, so the port is looked up when a call needs it; creation
        // itself sends nothing to test the peer.
        args.create_flags = CREATE_NO_PING | CREATE_AUTOBIND;
        clnt = rpc_create(&args);
        if (IS_ERR(clnt)) {
            printk("lockd: couldn't create RPC handle for %s\n", host->name);
            // host->rpcclnt stays null, so the next call tries again.
            clnt = nullptr;
        } else {
            host->rpcclnt = clnt;
        }
    }
    mutex_unlock(&host->h_mutex);
    return clnt;
}

// Shares nextrebind with nlm_bind_host, so repeated failures ask for the port at most once in 60
// s.
void nlm_rebind_host(nlm_host* host) {
    if (host->rpcclnt && time_after_eq(jiffies, host->nextrebind)) {
        rpc_force_rebind(host->rpcclnt);
        host->nextrebind = jiffies + NLM_HOST_REBIND;
    }
}

// Handles one host per pass and rescans from the start, because the mutex is dropped while locks
// are freed and the list may change. Storing the new state marks a host as done: two hosts going
// from state 5 to 7 take two passes, and a third finds none. A repeated notice therefore frees
// nothing again.
void nlm_host_rebooted(const nlm_reboot* info) {
    nsm_handle* nsm = nsm_reboot_lookup(info);
    if (!nsm) return;
    for (;;) {
        nlm_host* found = nullptr;
        mutex_lock(&nlm_host_mutex);
        tables_init();
        for (auto& b : nlm_server_hosts) {
            nlm_host* h;
            list_for_each_entry(h, &b, hash_link) {
                if (h->nsm != nsm || h->nsm_state == info->state) continue;
                h->nsm_state = info->state;
                // The reference keeps a sweep from freeing the host once the mutex is dropped.
                found = nlm_get_host(h);
                break;
            }
            if (found) break;
        }
        mutex_unlock(&nlm_host_mutex);
        if (!found) break;
        nlmsvc_free_host_resources(found);
        nlmsvc_release_host(found);
    }
    nlmclnt_rebooted(nsm, info->state);
    nsm_release(nsm);
}

void nlm_shutdown_hosts() {
    mutex_lock(&nlm_host_mutex);
    tables_init();
    for (auto& b : nlm_server_hosts) {
        nlm_host* h;
        list_for_each_entry(h, &b, hash_link) {
            // Puts the expiry in the past so that the sweep below isn't held back by time;
            // referenced or marked hosts still survive it and cause the warning.
            h->expires = jiffies - 1;
            if (h->rpcclnt) {
                rpc_shutdown_client(h->rpcclnt);
                // Cleared so that nlm_destroy_host_locked doesn't shut the client down a second
                // time.
                h->rpcclnt = nullptr;
            }
        }
    }
    nlm_gc_hosts();
    mutex_unlock(&nlm_host_mutex);
    if (nrhosts) pr_warn("lockd: couldn't shutdown host module!\n");
}

}  // namespace lockd
