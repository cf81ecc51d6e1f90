// CUBIC congestion control: after a loss the window follows a cubic curve
// of the time since the reduction, centred on the window where the loss
// happened, never slower than a Reno flow would grow; hybrid slow start
// (HyStart) leaves slow start early on ACK trains or a rising delay.
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <ulvek/init.h>
#include <ulvek/math64.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr int BICTCP_BETA_SCALE = 1024;
constexpr int HYSTART_ACK_TRAIN = 0x1;
constexpr int HYSTART_DELAY = 0x2;
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4 << 3;  // ms x 8
constexpr u32 HYSTART_DELAY_MAX = 16 << 3;
constexpr u32 BICTCP_HZ_SHIFT = 10;  // the curve's time unit is 1/1024 s
// Beyond this time from the curve's origin (about 256 s) the cube no
// longer fits 64 bits; the window it gives there is past any real one.
constexpr u64 CUBIC_MAX_OFFS = 1u << 18;

int fast_convergence = 1;
int beta = 717;  // 0.7 in 1/1024
int initial_ssthresh;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;
int hystart_ack_delta = 2;

// Derived at registration.
u32 beta_scale;
u32 cube_rtt_scale;
u64 cube_factor;

struct bictcp {
    u32 ack_divisor;  // cwnd grows by one per this many acknowledged segments
    u32 wmax;         // window before the last reduction
    u32 cwnd_at_loss;
    u32 calc_cwnd;  // cwnd when ack_divisor was last computed
    u32 calc_stamp;
    u32 origin_point;
    u32 cubic_k;     // epoch start to origin, 1/1024 s
    u32 min_delay8;  // smallest RTT seen, ms x 8
    u32 epoch_stamp;
    u32 epoch_acked;
    u32 reno_cwnd;
    u8 period_samples;
    u8 hystart_fired;
    u32 period_stamp;  // ms
    u32 period_end_seq;
    u32 train_stamp;  // ms
    u32 period_min_delay8;
};
static_assert(sizeof(bictcp) <= TCP_CA_PRIV_BYTES);

bictcp* ca_of(struct sock* sk) { return reinterpret_cast<bictcp*>(inet_csk(sk)->ca_priv); }

// The decrease factor in force: one that would not decrease (or would
// divide by zero below) falls back to the default.
u32 cubic_beta() { return beta > 0 && beta < BICTCP_BETA_SCALE ? static_cast<u32>(beta) : 717; }

u32 bictcp_clock_ms() { return jiffies_to_msecs(jiffies); }

void bictcp_reset(bictcp* ca) {
    ca->ack_divisor = ca->wmax = ca->calc_cwnd = ca->calc_stamp = 0;
    ca->origin_point = ca->cubic_k = ca->min_delay8 = 0;
    ca->epoch_stamp = ca->epoch_acked = ca->reno_cwnd = 0;
    ca->hystart_fired = 0;
}

void bictcp_hystart_reset(struct sock* sk) {
    bictcp* ca = ca_of(sk);
    ca->period_stamp = ca->train_stamp = bictcp_clock_ms();
    ca->period_end_seq = tcp_sk(sk)->send_next;
    ca->period_min_delay8 = 0;
    ca->period_samples = 0;
}

void bictcp_init(struct sock* sk) {
    bictcp* ca = ca_of(sk);
    bictcp_reset(ca);
    ca->cwnd_at_loss = 0;
    if (hystart)
        bictcp_hystart_reset(sk);
    else if (initial_ssthresh > 0)
        tcp_sk(sk)->ssthresh = static_cast<u32>(initial_ssthresh);
}

// The table of cbrt(x << 18) - 1 for x < 64, refined.
constexpr u8 cube_root_table[64] = {
    0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156, 157, 161, 164, 168, 170, 173,
    176, 179, 181, 185, 187, 190, 192, 194, 197, 199, 200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222,
    224, 225, 227, 229, 231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

}  // namespace

// The cube root of a 64-bit value: a table guess refined by one Newton
// step (64-bit division through the library, the core has none).
u32 cubic_root(u64 a) {
    u32 b = a ? 64 - static_cast<u32>(__builtin_clzll(a)) : 0;
    if (b < 7) return (static_cast<u32>(cube_root_table[static_cast<u32>(a)]) + 35) >> 6;
    b = ((b * 84) >> 8) - 1;
    u32 shift = static_cast<u32>(a >> (b * 3));
    u32 x = ((static_cast<u32>(cube_root_table[shift]) + 10) << b) >> 6;
    // x is at least 4 here (a >= 64), so the divisor is never 0.
    x = 2 * x + static_cast<u32>(div64_u64(a, static_cast<u64>(x) * (x - 1)));
    return (x * 341) >> 10;
}

namespace {

// Recomputes how many acknowledged segments buy one more segment of window.
void bictcp_update(bictcp* ca, u32 cwnd, u32 acked) {
    u32 now = tcp_time_stamp();
    ca->epoch_acked += acked;
    if (ca->calc_cwnd == cwnd && static_cast<s32>(now - ca->calc_stamp) < 32) return;
    if (!(ca->epoch_stamp && ca->calc_stamp == now)) {
        ca->calc_cwnd = cwnd;
        ca->calc_stamp = now;
        if (!ca->epoch_stamp) {
            ca->epoch_stamp = now ? now : 1;  // 0 means no epoch
            ca->epoch_acked = acked;
            ca->reno_cwnd = cwnd;
            if (ca->wmax <= cwnd) {
                ca->cubic_k = 0;
                ca->origin_point = cwnd;
            } else {
                ca->cubic_k = cubic_root(cube_factor * (ca->wmax - cwnd));
                ca->origin_point = ca->wmax;
            }
        }
        u64 t = static_cast<u32>(static_cast<s32>(now - ca->epoch_stamp) > 0 ? now - ca->epoch_stamp : 0);
        t += msecs_to_jiffies(ca->min_delay8 >> 3);
        t = div_u64(t << BICTCP_HZ_SHIFT, HZ);
        u64 offs = t < ca->cubic_k ? ca->cubic_k - t : t - ca->cubic_k;
        if (offs > CUBIC_MAX_OFFS) offs = CUBIC_MAX_OFFS;
        u64 delta = (cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ_SHIFT);
        u64 target;
        if (t < ca->cubic_k)
            target = delta < ca->origin_point ? ca->origin_point - delta : 0;
        else
            target = ca->origin_point + delta;
        if (target > cwnd) {
            u64 cnt = cwnd / (target - cwnd);
            ca->ack_divisor = static_cast<u32>(cnt);
        } else {
            ca->ack_divisor = 100 * cwnd;
        }
        // Before any loss: at least 5 % growth per round trip.
        if (!ca->wmax && ca->ack_divisor > 20) ca->ack_divisor = 20;
    }
    if (tcp_friendliness) {
        u32 d = (cwnd * beta_scale) >> 3;
        if (!d) d = 1;
        // One segment per window's worth strictly exceeded: a count of
        // exactly d earns nothing yet.
        u32 n = ca->epoch_acked ? (ca->epoch_acked - 1) / d : 0;
        ca->epoch_acked -= n * d;
        ca->reno_cwnd += n;
        if (ca->reno_cwnd > cwnd) {
            u32 max_cnt = cwnd / (ca->reno_cwnd - cwnd);
            if (ca->ack_divisor > max_cnt) ca->ack_divisor = max_cnt;
        }
    }
    if (ca->ack_divisor < 2) ca->ack_divisor = 2;
}

void bictcp_cong_avoid(struct sock* sk, u32 ack, u32 acked) {
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    if (tcp_in_slow_start(tp)) {
        if (hystart && after(ack, ca->period_end_seq)) bictcp_hystart_reset(sk);
        acked = tcp_slow_start(tp, acked);
        if (!acked) return;
    }
    bictcp_update(ca, tp->cwnd, acked);
    tcp_cong_avoid_ai(tp, ca->ack_divisor, acked);
}

u32 bictcp_recalc_ssthresh(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    u32 b = cubic_beta();
    ca->epoch_stamp = 0;
    if (tp->cwnd < ca->wmax && fast_convergence)
        ca->wmax = static_cast<u32>((static_cast<u64>(tp->cwnd) * (BICTCP_BETA_SCALE + b)) / (2 * BICTCP_BETA_SCALE));
    else
        ca->wmax = tp->cwnd;
    ca->cwnd_at_loss = tp->cwnd;
    u32 ss = static_cast<u32>((static_cast<u64>(tp->cwnd) * b) / BICTCP_BETA_SCALE);
    return ss > 2 ? ss : 2;
}

u32 bictcp_undo_cwnd(struct sock* sk) {
    const bictcp* ca = ca_of(sk);
    u32 cwnd = tcp_sk(sk)->cwnd;
    return cwnd > ca->cwnd_at_loss ? cwnd : ca->cwnd_at_loss;
}

void bictcp_state(struct sock* sk, u8 new_state) {
    if (new_state != TCP_CA_LOSS) return;
    bictcp_reset(ca_of(sk));
    bictcp_hystart_reset(sk);
}

// Slow start ends early when the ACKs of one round come back as a train
// spanning half the minimum RTT (the pipe is full), or when the round's
// smallest delay rose clearly above the minimum (a queue builds).
void hystart_update(struct sock* sk, u32 delay) {
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    if (ca->hystart_fired & hystart_detect) return;
    if (hystart_detect & HYSTART_ACK_TRAIN) {
        u32 now = bictcp_clock_ms();
        if (static_cast<s32>(now - ca->train_stamp) <= hystart_ack_delta) {
            ca->train_stamp = now;
            if (static_cast<s32>(now - ca->period_stamp) > static_cast<s32>(ca->min_delay8 >> 4)) {
                ca->hystart_fired |= HYSTART_ACK_TRAIN;
                NET_INC_STATS(NET_MIB_TCPHYSTARTTRAINDETECT);
                net_stats_add(NET_MIB_TCPHYSTARTTRAINCWND, tp->cwnd);
                tp->ssthresh = tp->cwnd;
            }
        }
    }
    if (hystart_detect & HYSTART_DELAY) {
        if (ca->period_samples < HYSTART_MIN_SAMPLES) {
            if (!ca->period_min_delay8 || ca->period_min_delay8 > delay) ca->period_min_delay8 = delay;
            ca->period_samples++;
        } else {
            u32 thresh = ca->min_delay8 >> 3;
            if (thresh < HYSTART_DELAY_MIN) thresh = HYSTART_DELAY_MIN;
            if (thresh > HYSTART_DELAY_MAX) thresh = HYSTART_DELAY_MAX;
            if (ca->period_min_delay8 > ca->min_delay8 + thresh) {
                ca->hystart_fired |= HYSTART_DELAY;
                NET_INC_STATS(NET_MIB_TCPHYSTARTDELAYDETECT);
                net_stats_add(NET_MIB_TCPHYSTARTDELAYCWND, tp->cwnd);
                tp->ssthresh = tp->cwnd;
            }
        }
    }
}

void bictcp_acked(struct sock* sk, u32, s32 rtt_us) {
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    if (rtt_us < 0) return;
    // Just after a reduction the queue still drains: no honest sample.
    if (ca->epoch_stamp && static_cast<s32>(tcp_time_stamp() - ca->epoch_stamp) < static_cast<s32>(HZ)) return;
    // Samples never exceed the largest RTO; 32-bit arithmetic suffices then.
    constexpr s32 kMaxRttUs = 120000000;
    u32 delay = static_cast<u32>(rtt_us < kMaxRttUs ? rtt_us : kMaxRttUs) * 8 / 1000;
    if (!delay) delay = 1;
    if (!ca->min_delay8 || ca->min_delay8 > delay) ca->min_delay8 = delay;
    if (hystart && tcp_in_slow_start(tp) && tp->cwnd >= static_cast<u32>(hystart_low_window)) hystart_update(sk, delay);
}

tcp_cong_ops cubictcp = {
    .list = {nullptr, nullptr},
    .key = 0,
    .flags = 0,
    .init = bictcp_init,
    .release = nullptr,
    .recalc_ssthresh = bictcp_recalc_ssthresh,
    .cong_avoid = bictcp_cong_avoid,
    .set_state = bictcp_state,
    .cwnd_event = nullptr,
    .in_ack_event = nullptr,
    .undo_cwnd = bictcp_undo_cwnd,
    .pkts_acked = bictcp_acked,
    .get_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

int cubictcp_register() {
    u32 b = cubic_beta();
    beta_scale = 8 * (BICTCP_BETA_SCALE + b) / 3 / (BICTCP_BETA_SCALE - b);
    // A scale of 0 would flatten the curve and divide by zero.
    cube_rtt_scale = static_cast<u32>(bic_scale > 0 ? bic_scale : 41) * 10;
    cube_factor = div64_u64(1ull << (10 + 3 * BICTCP_HZ_SHIFT), cube_rtt_scale);
    return tcp_register_congestion_control(&cubictcp);
}

}  // namespace

module_param_prefixed(tcp_cubic, fast_convergence, fast_convergence, int, 0644);
module_param_prefixed(tcp_cubic, beta, beta, int, 0644);
module_param_prefixed(tcp_cubic, initial_ssthresh, initial_ssthresh, int, 0644);
module_param_prefixed(tcp_cubic, bic_scale, bic_scale, int, 0444);
module_param_prefixed(tcp_cubic, tcp_friendliness, tcp_friendliness, int, 0644);
module_param_prefixed(tcp_cubic, hystart, hystart, int, 0644);
module_param_prefixed(tcp_cubic, hystart_detect, hystart_detect, int, 0644);
module_param_prefixed(tcp_cubic, hystart_low_window, hystart_low_window, int, 0644);
module_param_prefixed(tcp_cubic, hystart_ack_delta, hystart_ack_delta, int, 0644);

device_initcall(cubictcp_register);
