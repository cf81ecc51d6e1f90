// Unix-domain sockets: the per-socket record, bound names, the socket table
// and the in-flight descriptor accounting.
#pragma once

#include <net/scm.h>
#include <net/sock.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/path.h>

constexpr unsigned UNIX_HASH_SIZE = 256;

// One bound name, shared with the sockets accepted from a listener.
struct unix_name_rec {
    atomic_t name_refs;
    int length;     // the address bytes, family included
    unsigned slot;  // abstract: hash ^ type; a path name: UNIX_HASH_SIZE
    char name[];    // sockaddr_un bytes
};

// What travels in a Unix message's ctl_buf.
struct unix_msg_cb {
    pid* sender_pid;
    u32 sender_uid;
    u32 sender_gid;
    scm_fp_list* passed_files;
    u32 bytes_read;
};
static inline unix_msg_cb* UNIXCB(skbuff* skb) { return reinterpret_cast<unix_msg_cb*>(skb->ctl_buf); }
static inline const unix_msg_cb* UNIXCB(const skbuff* skb) {
    return reinterpret_cast<const unix_msg_cb*>(skb->ctl_buf);
}

// gc_marks bits.
constexpr unsigned long UNIX_GC_CANDIDATE = 0;
constexpr unsigned long UNIX_GC_MAYBE_CYCLE = 1;

struct unix_sock {
    sock sk;
    unix_name_rec* bound_name;
    path bound_path;
    mutex readlock;  // guards: one reader at a time, bind, the peek offset
    struct sock* peer_sk;   // holds a reference
    list_link gc_link;
    atomic_t inflight_refs;
    spinlock state_lock;  // guards: peer_sk, names seen by readers, state and shutdown changes with the peer
    u8 pass_depth;
    unsigned long gc_marks;
    // Relays the peer's peer_wait wake-ups to this socket's sleepers while
    // a datagram poller waits for room at the peer; hooked on at most one
    // peer, whose reference this socket holds as peer_sk.
    waitqueue_entry peer_wake;
    struct sock* peer_wake_target;  // guards: peer_wake_target's peer_wait lock
    alignas(64) socket_wq peer_wq;
};

static inline unix_sock* unix_sk(struct sock* sk) { return reinterpret_cast<unix_sock*>(sk); }
static inline struct sock* unix_peer(struct sock* sk) { return unix_sk(sk)->peer_sk; }

extern "C" {
// Collector (in-flight descriptors).
struct sock* unix_get_socket(file* filp);
void unix_inflight(file* fp);
void unix_notinflight(file* fp);
void unix_gc();
void wait_for_unix_gc();
// Duplicates a queued message's passed files for a peeking reader, never
// while a collection may be freeing that message.
scm_fp_list* unix_peek_fds(scm_fp_list* fpl);

struct sock* unix_peer_get(struct sock* sk);
long unix_inq_len(struct sock* sk);
long unix_outq_len(struct sock* sk);
}

extern unsigned unix_tot_inflight;
