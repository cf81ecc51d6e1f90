// Server transports: one endpoint of a service (a listener, an accepted
// connection, a datagram socket or a client connection's backchannel),
// their classes, and requests deferred while a cache upcall is pending.
#pragma once

#include <asm/atomic.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/sched.h>

struct svc_serv;
struct svc_rqst;
struct svc_xprt;
struct module;
struct net;
struct cache_entry_head;
struct rpc_transport;

// Room for any socket address the server keeps (IPv4 or IPv6).
struct alignas(4) svc_addr {
    u8 bytes[128];
};
static inline sockaddr* svc_sa(svc_addr* a) { return reinterpret_cast<sockaddr*>(a->bytes); }
static inline const sockaddr* svc_sa(const svc_addr* a) { return reinterpret_cast<const sockaddr*>(a->bytes); }

struct svc_transport_ops {
    svc_xprt* (*create)(svc_serv* serv, net* ns, sockaddr* addr, int addrlen, int flags);
    svc_xprt* (*accept)(svc_xprt* listener);
    int (*has_wspace)(svc_xprt* xprt);
    int (*recvfrom)(svc_rqst* rqstp);
    void (*prep_reply_hdr)(svc_rqst* rqstp);
    int (*sendto)(svc_rqst* rqstp);
    void (*release_rqst)(svc_rqst* rqstp);
    void (*detach)(svc_xprt* xprt);
    void (*free)(svc_xprt* xprt);
    int (*secure_port)(svc_rqst* rqstp);
    void (*adjust_wspace)(svc_xprt* xprt);
};

struct svc_xprt_class {
    const char* name;
    module* owner;
    const svc_transport_ops* ops;
    list_link class_link;
    u32 max_payload;
    s32 transport_ident;
};

// Transport flags (state_bits).
enum : unsigned {
    XF_BUSY = 0,
    XF_CONN = 1,
    XF_CLOSE = 2,
    XF_DATA = 3,
    XF_TEMPORARY = 4,
    XF_DEAD = 6,
    XF_RESIZE_BUFS = 7,
    XF_DEFERRED = 8,
    XF_AGED = 9,
    XF_LISTENER = 10,
    XF_CACHES_AUTH = 11,
    XF_LOOPBACK = 12,
};

// A callback run once when its transport is deleted.
struct svc_xprt_user {
    list_link list;
    void (*callback)(svc_xprt_user* u);
};

struct svc_xprt {
    svc_xprt_class* xclass;
    const svc_transport_ops* xops;
    kref refs;
    list_link serv_link;   // in the service's transport lists; guards: the service lock
    list_link ready_link;  // in a pool's ready queue; guards: the pool lock
    unsigned long state_bits;
    svc_serv* server;
    atomic_t reserved_bytes;
    mutex xpt_mutex;  // serialises replies
    spinlock xlock;   // guards: deferred_list, users, auth_cache_entry
    cache_entry_head* auth_cache_entry;
    list_link deferred_list;
    svc_addr local_addr;
    u32 local_len;
    svc_addr peer_addr;
    u32 peer_len;
    rpc_wait_queue xpt_bc_pending;  // backchannel calls waiting to send; woken after every reply
    list_link users;
    net* ns;
    rpc_transport* backchannel;
};

struct svc_deferred_req {
    u32 protocol;
    svc_xprt* transport;
    svc_addr peer_addr;
    u32 peer_len;
    svc_addr local_addr;
    deferred_wait handle;
    u32 header_len;
    u32 arg_words;
    u32 args[];
};

extern "C" {
int svc_reg_xprt_class(svc_xprt_class* xcl);
void svc_unreg_xprt_class(svc_xprt_class* xcl);
int svc_print_xprts(char* buf, int maxlen);
void svc_xprt_init(net* ns, svc_xprt_class* xcl, svc_xprt* xprt, svc_serv* serv);
int svc_create_xprt(svc_serv* serv, const char* name, net* ns, int family, unsigned short port, int flags);
void svc_xprt_put(svc_xprt* xprt);
void svc_xprt_enqueue(svc_xprt* xprt);
void svc_xprt_received(svc_xprt* xprt);
void svc_add_new_perm_xprt(svc_serv* serv, svc_xprt* xprt);
void svc_reserve(svc_rqst* rqstp, int space);
int svc_recv(svc_rqst* rqstp, long timeout);
int svc_send(svc_rqst* rqstp);
void svc_drop(svc_rqst* rqstp);
void svc_close_xprt(svc_xprt* xprt);
void svc_close_net(svc_serv* serv, net* ns);
void svc_wake_up(svc_serv* serv);
svc_xprt* svc_find_xprt(svc_serv* serv, const char* xcl_name, net* ns, int af, unsigned short port);
int svc_xprt_names(svc_serv* serv, char* buf, int buflen);
void svc_xprt_copy_addrs(svc_rqst* rqstp, svc_xprt* xprt);
char* svc_print_addr(svc_rqst* rqstp, char* buf, size_t len);
bool svc_port_is_privileged(const sockaddr* sin);
int svc_add_xprt_user(svc_xprt* xprt, svc_xprt_user* u);
void svc_del_xprt_user(svc_xprt* xprt, svc_xprt_user* u);
}

static inline void svc_xprt_get(svc_xprt* xprt) { kref_get(&xprt->refs); }
