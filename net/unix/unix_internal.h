// What the Unix-domain socket files share inside net/unix.
#pragma once

#include <net/af_unix.h>
#include <uapi/ulvek/un.h>

constexpr unsigned UNIX_TABLE_SLOTS = 2 * UNIX_HASH_SIZE;
constexpr int UNIX_MAX_PASS_DEPTH = 4;

extern hash_list_head unix_socket_table[UNIX_TABLE_SLOTS];
extern spinlock unix_table_lock;  // guards: unix_socket_table, bound names seen by lookups

// Two sockets' state locks: the lower address first.
void unix_state_double_lock(struct sock* a, struct sock* b);
void unix_state_double_unlock(struct sock* a, struct sock* b);
static inline void unix_state_lock(struct sock* sk) { spin_lock(&unix_sk(sk)->state_lock); }
static inline void unix_state_unlock(struct sock* sk) { spin_unlock(&unix_sk(sk)->state_lock); }

// A writer may go on while what it has queued but not yet had consumed
// stays within a quarter of its send buffer.
static inline bool unix_writable(const struct sock* sk) {
    return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf;
}

struct sock* unix_create1(net* ns, socket* sock);
void af_unix_exit();
// net.unix: 0 or -ENOMEM.
[[nodiscard]] int unix_sysctl_register(net* ns);
void unix_sysctl_unregister(net* ns);
void unix_release_sock(struct sock* sk, int embryo);
[[nodiscard]] int unix_mkname(sockaddr_un* sunaddr, int len, unsigned* hashp);
[[nodiscard]] int unix_autobind(socket* sock);
struct sock* unix_find_other(net* ns, sockaddr_un* sunname, int len, int type, unsigned hash, int* error);
void unix_copy_addr(msghdr* m, struct sock* sk);
bool unix_may_send(struct sock* sk, struct sock* osk);
bool unix_recvq_full(const struct sock* sk);

// Message control data: credentials and passed files.
void init_peercred(struct sock* sk);
void copy_peercred(struct sock* sk, struct sock* peersk);
[[nodiscard]] int unix_scm_to_skb(scm_data* scm, skbuff* skb, bool send_fds);
void maybe_add_creds(skbuff* skb, const socket* sock, const struct sock* other);
void unix_destruct_scm(skbuff* skb);
void unix_peek_fds_into(scm_data* scm, skbuff* skb);
void unix_take_fds(scm_data* scm, skbuff* skb);
void unix_recv_control(socket* sock, msghdr* m, scm_data* scm, bool creds_taken);
long unix_wait_for_peer(struct sock* other, long timeo);
void unix_write_space(struct sock* sk);
void unix_dgram_peer_wake_disconnect(struct sock* sk, struct sock* other);
int unix_dgram_peer_wake_relay(waitqueue_entry* q, unsigned mode, int flags, void* key);

// Socket calls shared by the three kinds.
int unix_release(socket* sock);
int unix_bind(socket* sock, sockaddr* uaddr, int addr_len);
int unix_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer);
int unix_ioctl(socket* sock, unsigned cmd, unsigned long arg);
int unix_shutdown(socket* sock, int mode);
int unix_socketpair(socket* a, socket* b);
int unix_set_peek_off(struct sock* sk, int val);

// Stream and connected kinds.
int unix_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int unix_accept(socket* sock, socket* newsock, int flags);
int unix_listen(socket* sock, int backlog);
unsigned unix_poll(file* f, socket* sock, poll_wait_table* wait);
int unix_stream_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int unix_stream_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);

// Datagram and sequenced-packet kinds.
int unix_dgram_connect(socket* sock, sockaddr* addr, int alen, int flags);
unsigned unix_dgram_poll(file* f, socket* sock, poll_wait_table* wait);
int unix_dgram_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int unix_dgram_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);
int unix_seqpacket_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int unix_seqpacket_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);
