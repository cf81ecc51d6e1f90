// The IPv4 counters as text: /proc/net/snmp, /proc/net/netstat and
// /proc/net/sockstat.
#include <net/inet_device.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <ulvek/fs.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>

#include "ipv4_internal.h"

extern proto raw_prot;

namespace {

struct snmp_label {
    const char* name;
    int entry;
};

constexpr snmp_label snmp4_ipstats_list[] = {
    {"InReceives", IPSTATS_MIB_INPKTS},       {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS}, {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS}, {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS},   {"OutRequests", IPSTATS_MIB_OUTPKTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS}, {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT}, {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS},       {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS},         {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

constexpr snmp_label snmp4_ipextstats_list[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES},     {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},   {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},   {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS},         {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS}, {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS}, {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"InCsumErrors", IPSTATS_MIB_CSUMERRORS},   {"InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"InECT1Pkts", IPSTATS_MIB_ECT1PKTS},       {"InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"InCEPkts", IPSTATS_MIB_CEPKTS},
};

constexpr snmp_label icmpmibmap[] = {
    {"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12}, {"SrcQuenchs", 4}, {"Redirects", 5}, {"Echos", 8},
    {"EchoReps", 0},     {"Timestamps", 13}, {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

constexpr const char* snmp4_tcp_list[] = {"RtoAlgorithm", "RtoMin",      "RtoMax",  "MaxConn",    "ActiveOpens",
                                          "PassiveOpens", "AttemptFails", "EstabResets", "CurrEstab", "InSegs",
                                          "OutSegs",      "RetransSegs", "InErrs",  "OutRsts",    "InCsumErrors"};
constexpr const char* snmp4_udp_list[] = {"InDatagrams",  "NoPorts",      "InErrors",     "OutDatagrams",
                                          "RcvbufErrors", "SndbufErrors", "InCsumErrors", "IgnoredMulti"};

constexpr const char* snmp4_net_list[] = {
    "SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
    "OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
    "PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost",
    "ListenOverflows", "ListenDrops", "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue",
    "TCPPrequeueDropped", "TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery",
    "TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder",
    "TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPLossUndo", "TCPLostRetransmit", "TCPRenoFailures",
    "TCPSackFailures", "TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans",
    "TCPTimeouts", "TCPLossProbes", "TCPLossProbeRecovery", "TCPRenoRecoveryFail", "TCPSackRecoveryFail",
    "TCPSchedulerFailed", "TCPRcvCollapsed", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv",
    "TCPDSACKOfoRecv", "TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout",
    "TCPAbortOnLinger", "TCPAbortFailed", "TCPMemoryPressures", "TCPSACKDiscard", "TCPDSACKIgnoredOld",
    "TCPDSACKIgnoredNoUndo", "TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected", "TCPSackShifted",
    "TCPSackMerged", "TCPSackShiftFallback", "TCPBacklogDrop", "TCPMinTTLDrop", "TCPDeferAcceptDrop",
    "IPReversePathFilter", "TCPTimeWaitOverflow", "TCPReqQFullDoCookies", "TCPReqQFullDrop", "TCPRetransFail",
    "TCPRcvCoalesce", "TCPOFOQueue", "TCPOFODrop", "TCPOFOMerge", "TCPChallengeACK", "TCPSYNChallenge",
    "TCPFastOpenActive", "TCPFastOpenActiveFail", "TCPFastOpenPassive", "TCPFastOpenPassiveFail",
    "TCPFastOpenListenOverflow", "TCPFastOpenCookieReqd", "TCPSpuriousRtxHostQueues", "BusyPollRxPackets",
    "TCPAutoCorking", "TCPFromZeroWindowAdv", "TCPToZeroWindowAdv", "TCPWantZeroWindowAdv", "TCPSynRetrans",
    "TCPOrigDataSent", "TCPHystartTrainDetect", "TCPHystartTrainCwnd", "TCPHystartDelayDetect",
    "TCPHystartDelayCwnd", "TCPACKSkippedSynRecv", "TCPACKSkippedPAWS", "TCPACKSkippedSeq",
    "TCPACKSkippedFinWait2", "TCPACKSkippedTimeWait", "TCPACKSkippedChallenge"};
static_assert(sizeof(snmp4_net_list) / sizeof(snmp4_net_list[0]) == NET_MIB_MAX - 1);

void icmpmsg_put(seq_file* seq) {
    constexpr int PERLINE = 16;
    int type[PERLINE];
    unsigned long vals[PERLINE];
    int count = 0;
    auto flush = [&]() {
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; j++) seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; j++) seq_printf(seq, " %lu", vals[j]);
        count = 0;
    };
    for (int i = 0; i < 512; i++) {
        unsigned long val = static_cast<unsigned long>(atomic_read(&icmpmsg_statistics[i]));
        if (!val) continue;
        type[count] = i;
        vals[count++] = val;
        if (count == PERLINE) flush();
    }
    if (count) flush();
}

int snmp_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    for (const auto& l : snmp4_ipstats_list) seq_printf(seq, " %s", l.name);
    seq_printf(seq, "\nIp: %d %d", ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] ? 1 : 2,
               sysctl_ip_default_ttl);
    for (const auto& l : snmp4_ipstats_list)
        seq_printf(seq, " %llu", static_cast<unsigned long long>(ip_stats_read(l.entry)));
    seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (const auto& l : icmpmibmap) seq_printf(seq, " In%s", l.name);
    seq_puts(seq, " OutMsgs OutErrors");
    for (const auto& l : icmpmibmap) seq_printf(seq, " Out%s", l.name);
    seq_printf(seq, "\nIcmp: %lu %lu %lu", icmp_stats_read(ICMP_MIB_INMSGS), icmp_stats_read(ICMP_MIB_INERRORS),
               icmp_stats_read(ICMP_MIB_CSUMERRORS));
    for (const auto& l : icmpmibmap)
        seq_printf(seq, " %lu", static_cast<unsigned long>(atomic_read(&icmpmsg_statistics[l.entry])));
    seq_printf(seq, " %lu %lu", icmp_stats_read(ICMP_MIB_OUTMSGS), icmp_stats_read(ICMP_MIB_OUTERRORS));
    for (const auto& l : icmpmibmap)
        seq_printf(seq, " %lu", static_cast<unsigned long>(atomic_read(&icmpmsg_statistics[l.entry + 256])));
    icmpmsg_put(seq);
    seq_puts(seq, "\nTcp:");
    for (const char* l : snmp4_tcp_list) seq_printf(seq, " %s", l);
    seq_puts(seq, "\nTcp:");
    // Only MaxConn may be negative (-1: no limit); the rest count up.
    for (int i = TCP_MIB_RTOALGORITHM; i < TCP_MIB_MAX; i++) {
        if (i == TCP_MIB_MAXCONN)
            seq_printf(seq, " %ld", tcp_stats_read(i));
        else
            seq_printf(seq, " %lu", static_cast<unsigned long>(tcp_stats_read(i)));
    }
    static constexpr const char* udp_lines[] = {"Udp", "UdpLite"};
    for (int lite = 0; lite < 2; lite++) {
        seq_printf(seq, "\n%s:", udp_lines[lite]);
        for (const char* l : snmp4_udp_list) seq_printf(seq, " %s", l);
        seq_printf(seq, "\n%s:", udp_lines[lite]);
        for (int i = 0; i < UDP_MIB_MAX; i++) seq_printf(seq, " %lu", udp_stats_read(lite != 0, i));
    }
    seq_putc(seq, '\n');
    return 0;
}

int netstat_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "TcpExt:");
    for (const char* l : snmp4_net_list) seq_printf(seq, " %s", l);
    seq_puts(seq, "\nTcpExt:");
    for (int i = 1; i < NET_MIB_MAX; i++) seq_printf(seq, " %lu", net_stats_read(i));
    seq_puts(seq, "\nIpExt:");
    for (const auto& l : snmp4_ipextstats_list) seq_printf(seq, " %s", l.name);
    seq_puts(seq, "\nIpExt:");
    for (const auto& l : snmp4_ipextstats_list)
        seq_printf(seq, " %llu", static_cast<unsigned long long>(ip_stats_read(l.entry)));
    seq_putc(seq, '\n');
    return 0;
}

int sockstat_seq_show(seq_file* seq, void*) {
    socket_seq_show(seq);
    // The two counts move in soft interrupts; a sum caught mid-update can
    // read below zero, which is shown as none.
    local_bh_disable();
    const int orphans = atomic_read(&tcp_orphan_count), allocated = atomic_read(&tcp_sockets_allocated);
    local_bh_enable();
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(&tcp_prot),
               orphans < 0 ? 0 : orphans, tcp_tw_count(), allocated < 0 ? 0 : allocated,
               static_cast<long>(atomic_read(tcp_prot.memory_allocated)));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(&udp_prot),
               static_cast<long>(atomic_read(&udp_memory_allocated)));
    seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(&udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(&raw_prot));
    // Both figures come from the one reading of the reassembly charge.
    const unsigned mem = static_cast<unsigned>(ip_frag_mem(&init_net));
    seq_printf(seq, "FRAG: inuse %u memory %u\n", mem ? 1u : 0u, mem);
    return 0;
}

}  // namespace

void ip_seq_sock_header(seq_file* seq) {
    static constexpr char header[] =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
        "pointer drops";
    seq_printf(seq, "%s%*s\n", header, static_cast<int>(127 - (sizeof(header) - 1)), "");
}

void ip_seq_sock_line(seq_file* seq, int bucket, sock* sk) {
    size_t start = seq->count;
    seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d", bucket,
               sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, ntohs(sk->sk_dport), sk->sk_state,
               sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, sock_i_uid(sk), 0, sock_i_ino(sk),
               atomic_read(&sk->sk_refcnt), sk, atomic_read(&sk->sk_drops));
    size_t used = seq->count - start;
    if (used < 127) seq_printf(seq, "%*s", static_cast<int>(127 - used), "");
    seq_putc(seq, '\n');
}

// The three files come together or not at all.
int ip_proc_init() {
    if (!proc_create("net/sockstat", 0444, nullptr, &single_show_fops<sockstat_seq_show>)) return -ENOMEM;
    if (!proc_create("net/netstat", 0444, nullptr, &single_show_fops<netstat_seq_show>)) goto out_netstat;
    if (!proc_create("net/snmp", 0444, nullptr, &single_show_fops<snmp_seq_show>)) goto out_snmp;
    return 0;
out_snmp:
    remove_proc_entry("net/netstat", nullptr);
out_netstat:
    remove_proc_entry("net/sockstat", nullptr);
    return -ENOMEM;
}
