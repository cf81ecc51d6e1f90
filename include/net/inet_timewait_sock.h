// Time-wait socks: what is left of a TCP connection in TIME-WAIT (or of an
// orphan in a short FIN-WAIT-2) once its full socket is gone. They sit in
// the established chains beside full socks, hold the local port in its
// bind bucket, answer late segments, and die on the death row.
#pragma once

#include <net/sock.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

#include <stddef.h>

struct inet_bind_bucket;
struct inet_hashinfo;
struct inet_timewait_sock;
struct skbuff;
struct tcphdr;

// What a protocol does with its time-wait socks. The cache is made when
// the protocol registers (named after it).
struct timewait_sock_ops {
    kmem_cache* twsk_slab;
    char twsk_slab_name[40];
    unsigned twsk_obj_size;
    // Whether a connect of `sk` may take over the four-tuple of `tw`
    // (`bound`: the user bound its port).
    bool (*twsk_unique)(struct sock* sk, inet_timewait_sock* tw, bool bound);
    void (*twsk_destructor)(struct sock* sk);
};

struct inet_timewait_sock {
    SOCK_COMMON_FIELDS  // sk_state is always TCP_TIME_WAIT
    unsigned long lifetime;  // TIME-WAIT's length once a FIN-WAIT-2 sock takes the FIN
    u8 final_state;          // TCP_TIME_WAIT or TCP_FIN_WAIT2
    u8 tw_recv_scale;        // the connection's receive window-scale shift
    u8 tw_was_transparent;
    u8 tw_tos_value;         // TOS of the replies
    u16 tw_sport;            // local port, network order
    unsigned long death_stamp;  // jiffies when it is due to die
    inet_bind_bucket* bind_owner;
    list_link death_link;  // on one death-row list; empty when not scheduled
    u32 tw_recv_next;
    u32 tw_send_next;
    u32 tw_recv_window;   // window still offered when the full sock went
    u32 tw_ts_shift;      // the closed sock's timestamp offset
    u32 tw_ts_echo;       // last timestamp value received
    u32 tw_oow_stamp;     // when an out-of-window segment was last answered (0: never)
    u32 tw_ts_sec;        // seconds clock when tw_ts_echo was stored; 0: no timestamps
};

// The head is the full sock's, field for field: a time-wait sock is found
// through the same links and read through the same names.
#define TW_SAME_AS_SOCK(f) static_assert(offsetof(inet_timewait_sock, f) == offsetof(struct sock, f))
TW_SAME_AS_SOCK(sk_daddr);
TW_SAME_AS_SOCK(sk_hash);
TW_SAME_AS_SOCK(sk_num);
TW_SAME_AS_SOCK(sk_state);
TW_SAME_AS_SOCK(sk_reuse);
TW_SAME_AS_SOCK(sk_bound_dev_if);
TW_SAME_AS_SOCK(sk_bind_node);
TW_SAME_AS_SOCK(sk_prot);
TW_SAME_AS_SOCK(sk_node);
TW_SAME_AS_SOCK(sk_refcnt);
TW_SAME_AS_SOCK(sk_cookie);
#undef TW_SAME_AS_SOCK

static inline inet_timewait_sock* inet_twsk(struct sock* sk) { return reinterpret_cast<inet_timewait_sock*>(sk); }
static inline const inet_timewait_sock* inet_twsk(const struct sock* sk) {
    return reinterpret_cast<const inet_timewait_sock*>(sk);
}
static inline struct sock* tw_as_sock(inet_timewait_sock* tw) { return reinterpret_cast<struct sock*>(tw); }

constexpr int INET_TWDR_TWKILL_SLOTS = 8;      // the slow wheel's cells
constexpr int INET_TWDR_RECYCLE_SLOTS = 32;    // the calendar's slots
constexpr int INET_TWDR_RECYCLE_TICK_LOG = 7;  // a calendar slot is 128 jiffies
constexpr int INET_TWDR_TWKILL_QUOTA = 100;    // kills a wheel turn makes before it hands over

// Where time-wait socks wait for their end: short lives on a calendar of
// 128-jiffy slots, the usual minute on a slow wheel of eight cells.
struct inet_timewait_death_row {
    int cal_hand;  // -1: the calendar is idle
    unsigned long cal_start;  // jiffies of the slot at cal_hand
    timer_list cal_timer;
    list_link cal_slots[INET_TWDR_RECYCLE_SLOTS];
    spinlock row_lock;  // guards: every list here, the counts, the hands
    int tw_total;       // time-wait socks scheduled
    unsigned long kill_period;
    u32 work_slots;  // wheel cells left to the work item
    work_item kill_work;
    timer_list kill_timer;
    int kill_slot;
    list_link kill_cells[INET_TWDR_TWKILL_SLOTS];
    inet_hashinfo* hashinfo;
};

extern inet_timewait_death_row tcp_death_row;

extern "C" {
// Sets the death row up (its lists, timers and work item) at TCP's start.
void inet_twdr_init(inet_timewait_death_row* twdr, inet_hashinfo* h);
// A time-wait sock with `sk`'s identity, in `state`, not yet visible; none
// when memory is short.
inet_timewait_sock* inet_twsk_alloc(const struct sock* sk, int state);
// Puts `tw` in `sk`'s place in the established chain and among its bind
// bucket's owners.
void __inet_twsk_hashdance(inet_timewait_sock* tw, struct sock* sk, inet_hashinfo* h);
// (Re)schedules its death in `timeo` jiffies (`timewait_len`: the full
// TIME-WAIT length, which goes to the slow wheel's last cell).
void inet_twsk_schedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr, unsigned long timeo,
                        unsigned long timewait_len);
// Takes it off the death row and out of the tables now.
void inet_twsk_deschedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr);
// Drops a reference; the last frees it (`inet_twsk_free`: the protocol's
// destructor, the cache, then the protocol module's reference).
void inet_twsk_put(inet_timewait_sock* tw);
void inet_twsk_free(inet_timewait_sock* tw);
// Remove its established-chain / bind-bucket link: 1 when one was removed.
int inet_twsk_unhash(inet_timewait_sock* tw);
int inet_twsk_bind_unhash(inet_timewait_sock* tw, inet_hashinfo* h);
}

// The reference a lookup gave, on a full or a time-wait sock.
static inline void sock_gen_put(struct sock* sk) {
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_put(inet_twsk(sk));
    else
        sock_put(sk);
}
