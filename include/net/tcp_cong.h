// Pluggable TCP congestion control: the algorithm record, the registry with
// its default and the set unprivileged users may choose, and the shared
// slow-start and additive-increase steps the algorithms build on.
#pragma once

#include <ulvek/list.h>
#include <ulvek/types.h>

struct dst;
struct sock;
struct tcp_sock;
struct module;

constexpr int TCP_CA_NAME_MAX = 16;
constexpr unsigned TCP_CA_PRIV_BYTES = 64;

// ops flags.
constexpr u32 TCP_CONG_NON_RESTRICTED = 0x1;  // anyone may choose it
constexpr u32 TCP_CONG_NEEDS_ECN = 0x2;

// Congestion states (the connection socket's state byte).
enum : u8 { TCP_CA_OPEN = 0, TCP_CA_DISORDER = 1, TCP_CA_CWR = 2, TCP_CA_RECOVERY = 3, TCP_CA_LOSS = 4 };

// What an ACK was, given to in_ack_event.
enum : u32 { CA_ACK_SLOWPATH = 1, CA_ACK_WIN_UPDATE = 2, CA_ACK_ECE = 4 };

// Events given to cwnd_event.
enum : int {
    CA_EVENT_TX_START = 0,
    CA_EVENT_CWND_RESTART = 1,
    CA_EVENT_COMPLETE_CWR = 2,
    CA_EVENT_LOSS = 3,
    CA_EVENT_ECN_NO_CE = 4,
    CA_EVENT_ECN_IS_CE = 5,
    CA_EVENT_DELAYED_ACK = 6,
    CA_EVENT_NON_DELAYED_ACK = 7,
};

struct tcp_cong_ops {
    list_link list;
    u32 key;  // hash of the name; 0 is never valid
    u32 flags;
    void (*init)(struct sock* sk);
    void (*release)(struct sock* sk);
    u32 (*recalc_ssthresh)(struct sock* sk);
    void (*cong_avoid)(struct sock* sk, u32 ack, u32 acked);
    void (*set_state)(struct sock* sk, u8 new_state);
    void (*cwnd_event)(struct sock* sk, int event);
    void (*in_ack_event)(struct sock* sk, u32 flags);
    u32 (*undo_cwnd)(struct sock* sk);
    // acked segments and the RTT sample in microseconds (-1: none).
    void (*pkts_acked)(struct sock* sk, u32 acked, s32 rtt_us);
    unsigned (*get_info)(struct sock* sk, u32 ext, int* attr, void* info);
    char name[TCP_CA_NAME_MAX];
    module* owner;
};

extern tcp_cong_ops tcp_reno;

extern "C" [[nodiscard]] int tcp_register_congestion_control(tcp_cong_ops* ca);
extern "C" void tcp_unregister_congestion_control(tcp_cong_ops* ca);
tcp_cong_ops* tcp_ca_find(const char* name);
tcp_cong_ops* tcp_ca_find_key(u32 key);
u32 tcp_ca_get_key_by_name(const char* name);
char* tcp_ca_get_name_by_key(u32 key, char* buffer);

[[nodiscard]] int tcp_set_default_congestion_control(const char* name);
void tcp_get_default_congestion_control(char* name);
void tcp_get_available_congestion_control(char* buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char* buf, size_t maxlen);
[[nodiscard]] int tcp_set_allowed_congestion_control(const char* val);

void tcp_assign_congestion_control(struct sock* sk);
// A child takes its listener's algorithm when it can hold a reference.
void tcp_copy_congestion_control(struct sock* child, const struct sock* parent);
void tcp_init_congestion_control(struct sock* sk);
void tcp_cleanup_congestion_control(struct sock* sk);
// The congestion control the route `d` names (its key metric), when one
// is registered and can be held, replaces the socket's; whether the route
// locked that choice is noted.
void tcp_ca_dst_init(struct sock* sk, const dst* d);
// The socket's congestion control marks its segments ECN-capable.
bool tcp_ca_needs_ecn(const struct sock* sk);
[[nodiscard]] int tcp_set_congestion_control(struct sock* sk, const char* name);

extern "C" u32 tcp_slow_start(tcp_sock* tp, u32 acked);
extern "C" void tcp_cong_avoid_ai(tcp_sock* tp, u32 w, u32 acked);
extern "C" u32 tcp_reno_ssthresh(struct sock* sk);
extern "C" void tcp_reno_cong_avoid(struct sock* sk, u32 ack, u32 acked);

// Registers Reno (TCP start-up).
void tcp_cong_init();

// CUBIC's integer cube root (exposed for its tests).
u32 cubic_root(u64 a);
