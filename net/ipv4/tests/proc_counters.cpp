// The counter files: /proc/net/snmp's Ip and ICMP lines, its Tcp line
// counting up from 2^31 without turning negative, and /proc/net/sockstat
// opening with the socket layer's count.
#include <net/inet_device.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/proc_fs.h>
#include <ulvek/string.h>

#include "net/ipv4/ipv4_internal.h"
#include "proc_read_fixture.h"

namespace {

constexpr const char* kProc = "/pcounters";

const char* read_file(const char* name) { return proc_read_fixture::read_text(kProc, name); }

// Walks the "PREFIX" line pairs of `text` (a line of labels, then one of
// values), calling fn(pair, label, label_length, value) for each entry.
// Returns the number of pairs, or -1 when a pair's two lines do not match.
template <typename F>
int walk_pairs(const char* text, const char* prefix, F fn) {
    const size_t plen = strlen(prefix);
    int pairs = 0;
    for (const char* line = text; line && *line;) {
        const char* end = strchr(line, '\n');
        if (!end) break;
        if (strncmp(line, prefix, plen) != 0) {
            line = end + 1;
            continue;
        }
        const char* labels = line + plen;
        const char* values = end + 1;
        if (strncmp(values, prefix, plen) != 0) return -1;
        values += plen;
        pairs++;
        for (;;) {
            while (*labels == ' ') labels++;
            while (*values == ' ') values++;
            const bool no_label = !*labels || *labels == '\n', no_value = !*values || *values == '\n';
            if (no_label || no_value) {
                if (no_label != no_value) return -1;
                break;
            }
            const char* label = labels;
            while (*labels && *labels != ' ' && *labels != '\n') labels++;
            char* after = nullptr;
            const long long value = simple_strtoll(values, &after, 10);
            if (after == values) return -1;
            values = after;
            fn(pairs, label, static_cast<size_t>(labels - label), value);
        }
        line = *values ? values + 1 : values;
    }
    return pairs;
}

// The value under `label` in the "PREFIX" pairs of `text`; -1 when absent.
long long field_of(const char* text, const char* prefix, const char* label) {
    long long found = -1;
    walk_pairs(text, prefix, [&](int, const char* l, size_t n, long long v) {
        if (n == strlen(label) && strncmp(l, label, n) == 0) found = v;
    });
    return found;
}

// The per-type counter index an IcmpMsg label names ("InType3": 3,
// "OutType0": 256), or -1.
int icmpmsg_index(const char* label, size_t n) {
    int base;
    if (n > 6 && strncmp(label, "InType", 6) == 0) {
        base = 0;
        label += 6, n -= 6;
    } else if (n > 7 && strncmp(label, "OutType", 7) == 0) {
        base = 256;
        label += 7, n -= 7;
    } else {
        return -1;
    }
    char* after = nullptr;
    const unsigned long type = simple_strtoul(label, &after, 10);
    return after == label + n && type < 256 ? base + static_cast<int>(type) : -1;
}

}  // namespace

KTEST_SUITE(ipv4_proc_counters) {
    proc_read_fixture::mounted_proc proc(kProc);
    KT_ASSERT(t, proc.ok);

    // OutRsts past 2^31: printed unsigned; only MaxConn shows "-1".
    constexpr long kBig = 0x40000000;
    tcp_stats_add(TCP_MIB_OUTRSTS, kBig);
    tcp_stats_add(TCP_MIB_OUTRSTS, kBig);
    const unsigned long want = static_cast<unsigned long>(tcp_stats_read(TCP_MIB_OUTRSTS));
    const char* snmp = read_file("snmp");
    tcp_stats_add(TCP_MIB_OUTRSTS, -kBig);
    tcp_stats_add(TCP_MIB_OUTRSTS, -kBig);
    KT_ASSERT(t, snmp);
    const char* labels = strstr(snmp, "\nTcp:");
    KT_ASSERT(t, labels);
    const char* values = strstr(labels + 1, "\nTcp:");
    KT_ASSERT(t, values);
    values += 5;
    int field = 0;
    unsigned long outrsts = 0;
    bool signs_ok = true;
    for (const char* p = values; *p && *p != '\n';) {
        while (*p == ' ') p++;
        field++;
        // Fields count from 1: MaxConn is the fourth, OutRsts the fourteenth.
        if (field != 4) signs_ok &= *p != '-';
        if (field == 14) outrsts = simple_strtoul(p, nullptr, 10);
        while (*p && *p != ' ' && *p != '\n') p++;
    }
    KT_EXPECT_EQ(t, field, 15);
    KT_EXPECT(t, signs_ok);
    KT_EXPECT_EQ(t, outrsts, want);
    KT_EXPECT(t, outrsts >= 0x80000000ul);

    // sockstat's first line is the socket layer's, and follows a new socket.
    const char* stat = read_file("sockstat");
    KT_ASSERT(t, stat);
    KT_ASSERT(t, strncmp(stat, "sockets: used ", 14) == 0);
    const long before = simple_strtol(stat + 14, nullptr, 10);
    KT_EXPECT_EQ(t, before, static_cast<long>(sockets_in_use_total()));
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) == 0);
    stat = read_file("sockstat");
    const long after = stat ? simple_strtol(stat + 14, nullptr, 10) : -1;
    sock_release(s);
    KT_EXPECT_EQ(t, after, before + 1);
    KT_EXPECT(t, strstr(stat ? stat : "", "\nTCP: inuse ") != nullptr);
}

// The counter files come as one set: when one of them cannot be made, the
// ones made before it go again.
KTEST_SUITE(ipv4_proc_files_all_or_none) {
    proc_read_fixture::mounted_proc proc(kProc);
    KT_ASSERT(t, proc.ok);
    // With "netstat" standing in the way, a second set-up must fail whole.
    remove_proc_entry("net/sockstat", nullptr);
    remove_proc_entry("net/snmp", nullptr);
    KT_EXPECT_EQ(t, ip_proc_init(), -ENOMEM);
    KT_EXPECT(t, !read_file("sockstat"));
    KT_EXPECT(t, !read_file("snmp"));
    KT_EXPECT(t, read_file("netstat"));
    // Out of the way, the set is made again.
    remove_proc_entry("net/netstat", nullptr);
    KT_EXPECT_EQ(t, ip_proc_init(), 0);
    KT_EXPECT(t, read_file("sockstat") && read_file("snmp") && read_file("netstat"));
}

// The Ip line names the forwarding state (1 on, 2 off) and the default
// TTL; the per-type ICMP counters that are not zero come 16 to an IcmpMsg
// pair, in counter order, and echo requests in and replies out also show
// on the Icmp line.
KTEST_SUITE(ipv4_snmp_ip_and_icmp_lines) {
    proc_read_fixture::mounted_proc proc(kProc);
    KT_ASSERT(t, proc.ok);

    int& forwarding = ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1];
    const int was_forwarding = forwarding, ttl = sysctl_ip_default_ttl;
    sysctl_ip_default_ttl = 77;
    for (int on = 0; on < 2; on++) {
        forwarding = on;
        const char* snmp = read_file("snmp");
        KT_ASSERT(t, snmp);
        KT_EXPECT_EQ(t, field_of(snmp, "Ip:", "Forwarding"), on ? 1ll : 2ll);
        KT_EXPECT_EQ(t, field_of(snmp, "Ip:", "DefaultTTL"), 77ll);
    }
    forwarding = was_forwarding;
    sysctl_ip_default_ttl = ttl;

    // Echo requests in (8) and replies out (256 + 0), then types no message
    // has: 17 counters at least, so two IcmpMsg pairs at least.
    constexpr int kPlanted[] = {8, 19, 20, 21, 22, 23, 24, 25, 26, 256, 275, 276, 277, 278, 279, 280, 281};
    constexpr int kCount = sizeof(kPlanted) / sizeof(kPlanted[0]);
    long long want[kCount];
    for (int i = 0; i < kCount; i++) {
        const int delta = 100000 + i * 1000;
        want[i] = atomic_read(&icmpmsg_statistics[kPlanted[i]]) + delta;
        atomic_add(delta, &icmpmsg_statistics[kPlanted[i]]);
    }
    const char* snmp = read_file("snmp");
    for (int i = 0; i < kCount; i++) atomic_add(-(100000 + i * 1000), &icmpmsg_statistics[kPlanted[i]]);
    KT_ASSERT(t, snmp);

    long long shown[kCount];
    for (long long& v : shown) v = -1;
    int entries = 0, last_index = -1, per_pair[32] = {};
    bool labels_ok = true, ascending = true;
    const int pairs = walk_pairs(snmp, "IcmpMsg:", [&](int pair, const char* l, size_t n, long long v) {
        const int index = icmpmsg_index(l, n);
        labels_ok &= index >= 0 && v > 0;
        ascending &= index > last_index;
        last_index = index;
        entries++;
        if (pair < 32) per_pair[pair]++;
        for (int i = 0; i < kCount; i++) {
            if (kPlanted[i] == index) shown[i] = v;
        }
    });
    KT_EXPECT(t, labels_ok);
    KT_EXPECT(t, ascending);
    KT_ASSERT(t, entries >= kCount);
    KT_EXPECT_EQ(t, pairs, (entries + 15) / 16);
    bool split_ok = true;
    for (int p = 1; p <= pairs && p < 32; p++) split_ok &= per_pair[p] == (p < pairs ? 16 : entries - 16 * (pairs - 1));
    KT_EXPECT(t, split_ok);
    for (int i = 0; i < kCount; i++) {
        // Traffic of the moment may add a little, never take away.
        KT_EXPECT(t, shown[i] >= want[i] && shown[i] < want[i] + 1000);
    }
    KT_EXPECT(t, field_of(snmp, "Icmp:", "InEchos") >= want[0]);
    KT_EXPECT(t, field_of(snmp, "Icmp:", "OutEchoReps") >= want[9]);
}
