// Busy polling: a reader about to sleep for data polls the device receive
// context its socket's packets last came from instead, for up to the
// socket's busy-read time ("busy_read", SO_BUSY_POLL), and poll and select
// spin over their sockets for up to "busy_poll" microseconds.
#pragma once

#include <net/sock.h>
#include <ulvek/netdevice.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

// In a poll request's key: the caller would spin; in a poll result: this
// file may be spun on.
constexpr unsigned long POLL_BUSY_LOOP = 0x8000;

// Microseconds, near enough: the end of a spin is no finer.
static inline unsigned long busy_loop_us_clock() { return static_cast<unsigned long>(local_clock() >> 10); }

static inline bool net_busy_loop_on() { return sysctl_net_busy_poll != 0; }

static inline unsigned long busy_loop_end_time() { return busy_loop_us_clock() + read_once(sysctl_net_busy_poll); }

static inline bool busy_loop_timeout(unsigned long end_time) {
    return static_cast<long>(busy_loop_us_clock() - end_time) > 0;
}

static inline bool sk_can_busy_loop(const struct sock* sk) {
    return sk->sk_ll_usec && sk->sk_napi_id && !need_resched() && !signal_pending(current);
}

// Drivers whose operations busy-poll mark what they take in.
static inline void skb_mark_napi_id(skbuff* skb, const napi_struct* napi) { skb->napi_id = napi->napi_id; }

static inline void sk_mark_napi_id(struct sock* sk, const skbuff* skb) { sk->sk_napi_id = skb->napi_id; }

// Polls the socket's receive context (only once when `nonblock`); true
// when data wait on the receive queue afterwards.
bool sk_busy_loop(struct sock* sk, int nonblock);
