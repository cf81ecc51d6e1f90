// The net/ipv4 settings that are neither per interface nor owned by a
// transport: the system-wide table, the namespace's table with its port
// and ping-group ranges, and net/ipv4/route.
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_metrics.h>
#include <net/udp.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/seqlock.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>

#include "ipv4_internal.h"

// System-wide values read by the packet paths.
int sysctl_ip_default_ttl = 64;
// Loadable modules can link to the default TTL through this export, while writes to
// net/ipv4/ip_default_ttl are held to 1..255 by the table below.
EXPORT_SYMBOL(sysctl_ip_default_ttl);
int sysctl_ip_early_demux = 1;
int sysctl_ip_dynaddr = 0;
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
int sysctl_igmp_qrv = 2;
int inet_peer_threshold = 65536 + 128;
// Kept in ticks, as is inet_peer_maxttl. Their rows use proc_dointvec_jiffies, so the files show
// these defaults as 120 and 600 seconds whatever HZ is.
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;
// Half a second in ticks. Two rows of ipv4_route_table edit this one variable, in seconds and in
// milliseconds.
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
// Equal to ip_rt_redirect_load shifted left by ip_rt_redirect_number + 1 at their defaults: with
// HZ at 1000 that is 20 << 10 = 20480 ticks, about 20.5 seconds. It is worked out once, so writing
// either of the other two settings later does not move it.
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
// Cost and burst are both in ticks, and the default burst is five times the cost. Their rows use
// plain proc_dointvec, so the numbers seen in the files depend on HZ.
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_elasticity = 8;
// The largest int, so by default the size is in effect unlimited.
int ip_rt_max_size = 2147483647;
// Defined with the reassembly code; only its address is needed here, for the ipfrag_max_dist row.
extern int sysctl_ipfrag_max_dist;
// Accepted and shown for old tools; nothing reads it.
int ip4_frags_secret_interval_unused;

namespace {

// Bounds reach the handlers as pointers in extra1 and extra2, so each limit needs an object that
// lives as long as the tables. Several rows share these, so changing one value here changes the
// limit of every row that points at it.
int zero = 0;
int one = 1;
int ip_ttl_min = 1;
int ip_ttl_max = 255;
int tcp_retr1_max = 255;
int tcp_app_win_max = 31;  // a shift of the window
int tcp_adv_win_scale_min = -31;
int tcp_adv_win_scale_max = 31;
int tcp_syn_retries_min = 1;
int tcp_syn_retries_max = 127;
int four = 4;
int gso_max_segs = 65535;
// Both ends of a pair have the same limits. Port 0 is left out because binding to it means "choose
// one for me".
int ip_local_port_range_min[] = {1, 1};
int ip_local_port_range_max[] = {65535, 65535};
int ip_ping_group_range_min[] = {0, 0};
// The ids are handled as signed ints here, so the range stops at the largest positive one.
int ip_ping_group_range_max[] = {0x7FFFFFFF, 0x7FFFFFFF};

// A pair under the namespace's port-range lock, checked as a whole: a
// high value below the low one is refused and nothing changes.
int pair_under_lock(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, int* pair, int* minv,
                    int* maxv, bool clamp_to_empty) {
    // Both callers pass a pair that lives in init_net, so the lock taken below is the one that
    // belongs to the pair. The port range and the ping-group range share that lock.
    net* ns = &init_net;
    int range[2];
    unsigned seq;
    // Copy both ends from one and the same write. If 1000 2000 is being replaced by 30000 40000, a
    // plain copy could pick up 30000 2000; the sequence check sees the writer and copies again.
    do {
        seq = read_seqbegin(&ns->ipv4.ip_local_ports_lock);
        range[0] = pair[0];
        range[1] = pair[1];
    } while (read_seqretry(&ns->ipv4.ip_local_ports_lock, seq));
    // The row is shared by everyone who opens the file, so a private copy is pointed at the local
    // pair. The generic handler then prints from, or parses into, range[], and readers of the live
    // pair never see a half-parsed or unchecked value.
    ctl_table tmp = *table;
    tmp.data = range;
    tmp.maxlen = sizeof(range);
    tmp.extra1 = minv;
    tmp.extra2 = maxv;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    // A read, or a write the handler refused, such as a port of 70000, goes straight to the return
    // with the live pair untouched.
    if (write && ret == 0) {
        if (range[1] < range[0]) {
            // For ports, writing "60000 50000" ends here, before the lock is taken, so the old
            // range stays in force. With clamp_to_empty the same input is accepted and becomes the
            // empty range.
            if (!clamp_to_empty) return -EINVAL;
            // No id can be at least 1 and at most 0, so this pair matches nobody, group 0
            // included.
            range[0] = 1;
            range[1] = 0;
        }
        // Only the two stores are inside the lock; parsing is already done. The lock keeps other
        // writers out and moves the sequence on, which makes overlapping readers retry. Of two
        // writers at once, the later one leaves both of its ends in place.
        write_seqlock(&ns->ipv4.ip_local_ports_lock);
        pair[0] = range[0];
        pair[1] = range[1];
        write_sequnlock(&ns->ipv4.ip_local_ports_lock);
    }
    return ret;
}

// Passes false, so a reversed port range is an error to the writer and is not turned into an empty
// one.
int ipv4_local_port_range(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return pair_under_lock(table, write, buffer, lenp, ppos, init_net.ipv4.ip_local_ports, ip_local_port_range_min,
                           ip_local_port_range_max, false);
}

// Group ids of the one user namespace map to themselves; an empty or
// reversed range stores 1 0: nobody may open echo sockets.
int ipv4_ping_group_range(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // Passes true, so a write of "100 50" succeeds and is stored as 1 0, and the file then reads
    // back 1 0. "0 0" is not reversed and admits group 0 alone.
    return pair_under_lock(table, write, buffer, lenp, ppos, init_net.ipv4.ping_group_range, ip_ping_group_range_min,
                           ip_ping_group_range_max, true);
}

// The congestion-control names live in the registry; these handlers show
// and change them through a buffer of their own.
int proc_tcp_congestion_control(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // One byte more than the longest name buffer the registry uses, and zeroed, so the text is
    // terminated. The size set in tbl replaces the row's own maxlen for this call.
    char val[TCP_CA_NAME_MAX + 1] = {};
    ctl_table tbl = *ctl;
    tbl.data = val;
    tbl.maxlen = sizeof(val);
    // Loaded before the string handler runs because a read prints whatever val holds. On a write
    // the new name takes its place.
    tcp_get_default_congestion_control(val);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // The registry decides whether the name is acceptable, and its error becomes the result of the
    // write.
    if (write && ret == 0) ret = tcp_set_default_congestion_control(val);
    return ret;
}

// Size of the buffer for a whole list of names, used both for the allocation and as maxlen. It is
// too much for a kernel stack, so proc_tcp_ca_list takes it from the heap.
constexpr size_t TCP_CA_BUF_MAX = 2048;

// The Fast Open key as four hexadecimal words. Only root reaches the file
// (mode 0600); the key is never logged, and no copy stays on the stack.
int proc_tcp_fastopen_key(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // The printed key needs 4 * 8 digits, 3 dashes and a terminator, 36 bytes in all, so it fits
    // with room to spare.
    char val[64] = {};
    u32 key[4];
    ctl_table tbl = *ctl;
    tbl.data = val;
    tbl.maxlen = sizeof(val);
    tcp_fastopen_get_key(key);
    // Each word is padded to eight digits, so a word of 1 is shown as 00000001 and the text has a
    // fixed length. On a write this text is overwritten by the input.
    snprintf(val, sizeof(val), "%08x-%08x-%08x-%08x", key[0], key[1], key[2], key[3]);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        // All four words must be present: "1-2-3" converts only three and is refused. The words
        // already converted have gone only into the local array, so the key in use does not
        // change.
        if (sscanf(val, "%x-%x-%x-%x", &key[0], &key[1], &key[2], &key[3]) != 4) {
            ret = -EINVAL;
        } else {
            // The random first key is drawn now, so that it can never
            // replace the one written here later.
            tcp_fastopen_init_key_once(false);
            // The size is given in bytes, 16 for the four words. A failure to install the key is
            // returned to the writer.
            ret = tcp_fastopen_reset_cipher(key, sizeof(key));
        }
    }
    // Reads, refused writes and successful writes all pass through here, since errors above set
    // ret and do not return. Keep it so if a new check is added. The explicit form is needed
    // because an ordinary memset of variables about to go out of scope may be optimised away.
    memzero_explicit(val, sizeof(val));
    memzero_explicit(key, sizeof(key));
    return ret;
}

// Shared body of the two list files: all selects every registered algorithm, otherwise only the
// allowed ones. The current list is put in the buffer first, so a read prints it and a write
// replaces it.
int proc_tcp_ca_list(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos, bool all) {
    char* val = static_cast<char*>(kmalloc(TCP_CA_BUF_MAX, GFP_KERNEL));
    if (!val) return -ENOMEM;
    ctl_table tbl = *ctl;
    tbl.data = val;
    tbl.maxlen = TCP_CA_BUF_MAX;
    if (all)
        tcp_get_available_congestion_control(val, TCP_CA_BUF_MAX);
    else
        tcp_get_allowed_congestion_control(val, TCP_CA_BUF_MAX);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // Only the allowed list can be changed. For the available list any text would be dropped with
    // the buffer, and its row is read-only (0444) anyway.
    if (write && ret == 0 && !all) ret = tcp_set_allowed_congestion_control(val);
    // Nothing returns between the allocation and this point, so one kfree covers every outcome.
    kfree(val);
    return ret;
}

// The handler signature in a ctl_table has no place for the all flag, hence one thin wrapper for
// each file.
int proc_tcp_available_congestion_control(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return proc_tcp_ca_list(ctl, write, buffer, lenp, ppos, true);
}

int proc_tcp_allowed_congestion_control(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return proc_tcp_ca_list(ctl, write, buffer, lenp, ppos, false);
}

// A row for a single int, readable by everyone and writable by root. The size is fixed at
// sizeof(int), so var has to be an int. The handler picks the unit: proc_dointvec takes the number
// as it is, the _jiffies form takes seconds and the _ms_jiffies form milliseconds. No bounds are
// set.
#define INT_ROW(name, var, handler) \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr, .proc_handler = handler}
// As INT_ROW, but a write outside lo..hi is refused. Both are pointers, and nullptr leaves that
// side open. They may point at a live variable, in which case the limit follows its current value.
#define MINMAX_ROW(name, var, lo, hi)                                                                           \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr,                  \
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = lo, .extra2 = hi}

// Rows for system-wide variables, which every namespace shares. The empty row at the end stops the
// walk over the table, so new rows go before it. Rows whose data is nullptr depend on a handler
// that supplies its own buffer; giving them a generic handler would leave it nothing to work on.
// The tcp_mem and udp_mem rows use the unsigned long handler, so the type of the variable and the
// handler must be changed together.
ctl_table ipv4_table[] = {
    MINMAX_ROW("ip_default_ttl", sysctl_ip_default_ttl, &ip_ttl_min, &ip_ttl_max),
    INT_ROW("ip_early_demux", sysctl_ip_early_demux, proc_dointvec),
    INT_ROW("ip_dynaddr", sysctl_ip_dynaddr, proc_dointvec),
    INT_ROW("igmp_max_memberships", sysctl_igmp_max_memberships, proc_dointvec),
    INT_ROW("igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
    MINMAX_ROW("igmp_qrv", sysctl_igmp_qrv, &one, nullptr),
    INT_ROW("inet_peer_threshold", inet_peer_threshold, proc_dointvec),
    INT_ROW("inet_peer_minttl", inet_peer_minttl, proc_dointvec_jiffies),
    INT_ROW("inet_peer_maxttl", inet_peer_maxttl, proc_dointvec_jiffies),
    MINMAX_ROW("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, &zero, nullptr),
    MINMAX_ROW("icmp_msgs_burst", sysctl_icmp_msgs_burst, &zero, nullptr),
    // The transports' rows.
    INT_ROW("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec),
    INT_ROW("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec),
    INT_ROW("tcp_sack", sysctl_tcp_sack, proc_dointvec),
    INT_ROW("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec),
    MINMAX_ROW("tcp_syn_retries", sysctl_tcp_syn_retries, &tcp_syn_retries_min, &tcp_syn_retries_max),
    INT_ROW("tcp_synack_retries", sysctl_tcp_synack_retries, proc_dointvec),
    INT_ROW("tcp_max_orphans", sysctl_tcp_max_orphans, proc_dointvec),
    INT_ROW("tcp_max_tw_buckets", sysctl_tcp_max_tw_buckets, proc_dointvec),
    INT_ROW("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
    INT_ROW("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, proc_dointvec),
    INT_ROW("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
    MINMAX_ROW("tcp_retries1", sysctl_tcp_retries1, nullptr, &tcp_retr1_max),
    INT_ROW("tcp_retries2", sysctl_tcp_retries2, proc_dointvec),
    INT_ROW("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
    INT_ROW("tcp_syncookies", sysctl_tcp_syncookies, proc_dointvec),
    INT_ROW("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
    {.procname = "tcp_fastopen_key", .data = nullptr, .maxlen = 42, .mode = 0600, .child = nullptr,
     .proc_handler = proc_tcp_fastopen_key},
    INT_ROW("tcp_tw_recycle", sysctl_tcp_tw_recycle, proc_dointvec),
    INT_ROW("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec),
    INT_ROW("tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec),
    INT_ROW("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec),
    INT_ROW("tcp_max_syn_backlog", sysctl_max_syn_backlog, proc_dointvec),
    INT_ROW("tcp_orphan_retries", sysctl_tcp_orphan_retries, proc_dointvec),
    INT_ROW("tcp_fack", sysctl_tcp_fack, proc_dointvec),
    INT_ROW("tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
    INT_ROW("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec),
    INT_ROW("tcp_dsack", sysctl_tcp_dsack, proc_dointvec),
    {.procname = "tcp_mem", .data = &sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem), .mode = 0644,
     .child = nullptr, .proc_handler = proc_doulongvec_minmax},
    {.procname = "tcp_wmem", .data = &sysctl_tcp_wmem, .maxlen = sizeof(sysctl_tcp_wmem), .mode = 0644,
     .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &one, .extra2 = nullptr},
    {.procname = "tcp_rmem", .data = &sysctl_tcp_rmem, .maxlen = sizeof(sysctl_tcp_rmem), .mode = 0644,
     .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &one, .extra2 = nullptr},
    INT_ROW("tcp_notsent_lowat", sysctl_tcp_notsent_lowat, proc_dointvec),
    MINMAX_ROW("tcp_app_win", sysctl_tcp_app_win, &zero, &tcp_app_win_max),
    MINMAX_ROW("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &tcp_adv_win_scale_min, &tcp_adv_win_scale_max),
    INT_ROW("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec),
    INT_ROW("tcp_frto", sysctl_tcp_frto, proc_dointvec),
    INT_ROW("tcp_low_latency", sysctl_tcp_low_latency, proc_dointvec),
    INT_ROW("tcp_no_metrics_save", sysctl_tcp_no_metrics_save, proc_dointvec),
    INT_ROW("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec),
    INT_ROW("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec),
    {.procname = "tcp_congestion_control", .data = nullptr, .maxlen = TCP_CA_NAME_MAX, .mode = 0644,
     .child = nullptr, .proc_handler = proc_tcp_congestion_control},
    INT_ROW("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, proc_dointvec),
    INT_ROW("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
    INT_ROW("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
    INT_ROW("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec),
    {.procname = "tcp_available_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0444,
     .child = nullptr, .proc_handler = proc_tcp_available_congestion_control},
    {.procname = "tcp_allowed_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0644,
     .child = nullptr, .proc_handler = proc_tcp_allowed_congestion_control},
    INT_ROW("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, proc_dointvec),
    INT_ROW("tcp_thin_dupack", sysctl_tcp_thin_dupack, proc_dointvec),
    MINMAX_ROW("tcp_early_retrans", sysctl_tcp_early_retrans, &zero, &four),
    MINMAX_ROW("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, &zero, &gso_max_segs),
    MINMAX_ROW("tcp_autocorking", sysctl_tcp_autocorking, &zero, &one),
    INT_ROW("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
    {.procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
     .child = nullptr, .proc_handler = proc_doulongvec_minmax},
    MINMAX_ROW("udp_rmem_min", sysctl_udp_rmem_min, &one, nullptr),
    MINMAX_ROW("udp_wmem_min", sysctl_udp_wmem_min, &one, nullptr),
    {},
};

// The rows hold addresses inside init_net, so it is that namespace's values they show and change.
// For the two ranges the handlers ignore data and maxlen and go through pair_under_lock.
// ip_local_reserved_ports differs twice: its data is the address of a pointer to the bitmap, not
// the bitmap, and its maxlen counts bits, one for each of the 65536 ports.
ctl_table ipv4_net_table[] = {
    INT_ROW("icmp_echo_ignore_all", init_net.ipv4.sysctl_icmp_echo_ignore_all, proc_dointvec),
    INT_ROW("icmp_echo_ignore_broadcasts", init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts, proc_dointvec),
    INT_ROW("icmp_ignore_bogus_error_responses", init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses,
            proc_dointvec),
    INT_ROW("icmp_errors_use_inbound_ifaddr", init_net.ipv4.sysctl_icmp_errors_use_inbound_ifaddr, proc_dointvec),
    INT_ROW("icmp_ratelimit", init_net.ipv4.sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
    INT_ROW("icmp_ratemask", init_net.ipv4.sysctl_icmp_ratemask, proc_dointvec),
    {.procname = "ping_group_range", .data = &init_net.ipv4.ping_group_range, .maxlen = 2 * sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = ipv4_ping_group_range},
    INT_ROW("tcp_ecn", init_net.ipv4.sysctl_tcp_ecn, proc_dointvec),
    {.procname = "ip_local_port_range", .data = &init_net.ipv4.ip_local_ports, .maxlen = 2 * sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = ipv4_local_port_range},
    {.procname = "ip_local_reserved_ports", .data = &init_net.ipv4.sysctl_local_reserved_ports, .maxlen = 65536,
     .mode = 0644, .child = nullptr, .proc_handler = proc_do_large_bitmap},
    INT_ROW("ip_no_pmtu_disc", init_net.ipv4.sysctl_ip_no_pmtu_disc, proc_dointvec),
    INT_ROW("ip_forward_use_pmtu", init_net.ipv4.sysctl_ip_fwd_use_pmtu, proc_dointvec),
    INT_ROW("ip_nonlocal_bind", init_net.ipv4.sysctl_ip_nonlocal_bind, proc_dointvec),
    INT_ROW("fwmark_reflect", init_net.ipv4.sysctl_fwmark_reflect, proc_dointvec),
    INT_ROW("tcp_fwmark_accept", init_net.ipv4.sysctl_tcp_fwmark_accept, proc_dointvec),
    INT_ROW("tcp_mtu_probing", init_net.ipv4.sysctl_tcp_mtu_probing, proc_dointvec),
    INT_ROW("tcp_base_mss", init_net.ipv4.sysctl_tcp_base_mss, proc_dointvec),
    {},
};

// Reassembly: the system-wide rows and the namespace's, each bound by
// the other threshold as it stands.
ctl_table ip4_frags_ctl_table[] = {
    INT_ROW("ipfrag_secret_interval", ip4_frags_secret_interval_unused, proc_dointvec_jiffies),
    MINMAX_ROW("ipfrag_max_dist", sysctl_ipfrag_max_dist, &zero, nullptr),
    {},
};

// Since each threshold limits the other, the order of writes matters. Going from low 3000 and high
// 4000 to 5000 and 6000, high must be written first, as a low of 5000 is refused while high is
// 4000. To bring both below the present low, write low first.
ctl_table ip4_frags_ns_ctl_table[] = {
    MINMAX_ROW("ipfrag_high_thresh", init_net.ipv4.frags.high_thresh, &init_net.ipv4.frags.low_thresh, nullptr),
    MINMAX_ROW("ipfrag_low_thresh", init_net.ipv4.frags.low_thresh, &zero, &init_net.ipv4.frags.high_thresh),
    INT_ROW("ipfrag_time", init_net.ipv4.frags.timeout, proc_dointvec_jiffies),
    {},
};

// net.ipv4.route.flush: any write invalidates every cached route and every
// next-hop exception; there is nothing to read.
int ipv4_sysctl_rtcache_flush(ctl_table* table, int write, void*, size_t*, loff_t*) {
    // The written text is never looked at, so writing 0 flushes just as 1 does.
    if (!write) return -EINVAL;
    // In this row extra1 carries the namespace and is not a lower bound, so the row must not be
    // given a minmax handler.
    net* ns = static_cast<net*>(table->extra1);
    rt_cache_flush(ns);
    // No list of exceptions is walked here: moving the generation on is what makes those recorded
    // under the old number stale.
    atomic_inc(&ns->ipv4.fnhe_genid);
    return 0;
}

// Units differ between rows. The gc times and mtu_expires are in seconds, while the redirect and
// error rows are raw ticks. gc_min_interval and gc_min_interval_ms are two views of one variable:
// the default of HZ / 2 reads as 0 in the first and 500 in the second, and a write to either
// changes both.
ctl_table ipv4_route_table[] = {
    {.procname = "gc_thresh", .data = &ipv4_dst_ops.gc_thresh, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .proc_handler = proc_dointvec},
    INT_ROW("max_size", ip_rt_max_size, proc_dointvec),
    INT_ROW("gc_min_interval", ip_rt_gc_min_interval, proc_dointvec_jiffies),
    INT_ROW("gc_min_interval_ms", ip_rt_gc_min_interval, proc_dointvec_ms_jiffies),
    INT_ROW("gc_timeout", ip_rt_gc_timeout, proc_dointvec_jiffies),
    INT_ROW("gc_interval", ip_rt_gc_interval, proc_dointvec_jiffies),
    INT_ROW("redirect_load", ip_rt_redirect_load, proc_dointvec),
    INT_ROW("redirect_number", ip_rt_redirect_number, proc_dointvec),
    INT_ROW("redirect_silence", ip_rt_redirect_silence, proc_dointvec),
    INT_ROW("error_cost", ip_rt_error_cost, proc_dointvec),
    INT_ROW("error_burst", ip_rt_error_burst, proc_dointvec),
    INT_ROW("gc_elasticity", ip_rt_gc_elasticity, proc_dointvec),
    INT_ROW("mtu_expires", ip_rt_mtu_expires, proc_dointvec_jiffies),
    INT_ROW("min_pmtu", ip_rt_min_pmtu, proc_dointvec),
    INT_ROW("min_adv_mss", ip_rt_min_advmss, proc_dointvec),
    {},
};

// Write-only (0200), in line with the handler's refusal of reads. It is apart from
// ipv4_route_table because it is registered for a given namespace, though both appear under
// net/ipv4/route.
ctl_table ipv4_route_flush_table[] = {
    {.procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200, .child = nullptr,
     .proc_handler = ipv4_sysctl_rtcache_flush, .poll = nullptr, .extra1 = &init_net, .extra2 = nullptr},
    {},
};

}  // namespace

// A failure is only logged, as there is no caller to report to. The routing code then runs on the
// defaults above, which just cannot be changed through these files.
void ip_static_sysctl_init() {
    if (!register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table)) pr_err("IPv4: net/ipv4/route not registered\n");
}

// The system-wide tables go to init_net, the others to ns. The result is 0, or -ENOMEM at the
// first step that fails.
int ipv4_sysctl_register(net* ns) {
    if (!register_net_sysctl(&init_net, "net/ipv4", ipv4_table)) return -ENOMEM;
    if (!register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table)) return -ENOMEM;
    if (!register_net_sysctl(ns, "net/ipv4", ip4_frags_ns_ctl_table)) return -ENOMEM;
    if (!register_net_sysctl(ns, "net/ipv4/route", ipv4_route_flush_table)) return -ENOMEM;
    // Every port free for automatic choice until the table says otherwise.
    ns->ipv4.sysctl_local_reserved_ports = static_cast<unsigned long*>(kzalloc(65536 / 8, GFP_KERNEL));
    // The bitmap takes 65536 / 8 = 8192 bytes, one bit for each port, matching the maxlen of its
    // row.
    if (!ns->ipv4.sysctl_local_reserved_ports) return -ENOMEM;
    // Registered after the bitmap exists, because the files can be opened as soon as this returns
    // and the ip_local_reserved_ports handler works through that pointer. The handle is kept in
    // the namespace.
    ns->ipv4.ipv4_hdr = register_net_sysctl(ns, "net/ipv4", ipv4_net_table);
    if (!ns->ipv4.ipv4_hdr) {
        // With no table there is no file to change the bitmap through, so it is given back, and
        // the pointer is cleared so that nothing follows it into freed memory.
        kfree(ns->ipv4.sysctl_local_reserved_ports);
        ns->ipv4.sysctl_local_reserved_ports = nullptr;
        return -ENOMEM;
    }
    return 0;
}
