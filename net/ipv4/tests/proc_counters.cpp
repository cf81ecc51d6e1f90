// /proc/net/snmp's Tcp line counts up from 2^31 without turning negative,
// and /proc/net/sockstat opens with the socket layer's count.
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

// The file's text, or nullptr.
const char* read_file(const char* name) {
    static char text[4096];
    char path[48];
    snprintf(path, sizeof(path), "%s/net/%s", kProc, name);
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return nullptr;
    loff_t pos = 0;
    const ssize_t n = vfs_read(f, text, sizeof(text) - 1, &pos);
    fput(f);
    if (n <= 0) return nullptr;
    text[n] = 0;
    return text;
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
