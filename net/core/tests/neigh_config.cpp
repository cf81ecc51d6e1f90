// Neighbour configuration: the sysctl directories of a table's defaults and
// of a device's set, their units and the passing on of default values, the
// statistics file, and the netlink neighbour messages from user space.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>

#include "neigh_fixture.h"
#include "tests/kernel/run-program.h"
#include "tests/kernel/sysfs-files.h"

using namespace neigh_test;

namespace {

long read_int(sysfs_files& proc, const char* rel) {
    char buf[32];
    if (proc.read(rel, buf, sizeof buf) < 0) return -1000000;
    long v = 0;
    if (kstrtol(buf, 10, &v)) {
        buf[strcspn(buf, "\n")] = 0;
        if (kstrtol(buf, 10, &v)) return -1000001;
    }
    return v;
}

}  // namespace

KTEST_SUITE(neigh_sysctl) {
    table_up();
    net_device* dev = dev_up();
    KT_ASSERT(t, dev);
    neigh_parms* p = neigh_parms_alloc(dev, &table);
    KT_ASSERT(t, p);
    KT_ASSERT(t, neigh_sysctl_register(nullptr, &table.parms, nullptr) == 0);
    KT_ASSERT(t, neigh_sysctl_register(dev, p, nullptr) == 0);
    {
        sysfs_files proc("/tmp/ntproc", "proc");
        KT_ASSERT(t, proc.mounted());
        char devdir[64];
        auto at = [&](const char* name) {
            snprintf(devdir, sizeof devdir, "sys/net/ipv6/neigh/%s/%s", dev->name, name);
            return devdir;
        };
        // Units: seconds, clock ticks, milliseconds.
        KT_EXPECT_EQ(t, read_int(proc, "sys/net/ipv6/neigh/default/base_reachable_time"), 1);
        KT_EXPECT_EQ(t, read_int(proc, "sys/net/ipv6/neigh/default/base_reachable_time_ms"), 1000);
        KT_EXPECT_EQ(t, read_int(proc, "sys/net/ipv6/neigh/default/retrans_time"), 20);
        KT_EXPECT_EQ(t, read_int(proc, "sys/net/ipv6/neigh/default/gc_thresh3"), 1024);
        // Packets of 1898 bytes.
        KT_EXPECT(t, proc.write(at("unres_qlen"), "100") > 0);
        KT_EXPECT_EQ(t, read_int(proc, at("unres_qlen_bytes")), 189800);
        KT_EXPECT_EQ(t, p->data[NEIGH_VAR_QUEUE_LEN_BYTES], 189800);
        // The device directory has no table rows.
        char buf[16];
        KT_EXPECT(t, proc.read(at("gc_thresh1"), buf, sizeof buf) < 0);

        // The device sets its own base reachable time; gc_stale_time and
        // mcast_solicit it never set (a refused write does not count).
        KT_EXPECT(t, proc.write(at("base_reachable_time"), "9") > 0);
        KT_EXPECT(t, proc.write(at("mcast_solicit"), "-1") < 0);
        KT_EXPECT(t, !test_bit(NEIGH_VAR_MCAST_PROBES, &p->data_state));
        KT_EXPECT(t, proc.write("sys/net/ipv6/neigh/default/base_reachable_time", "7") > 0);
        KT_EXPECT(t, proc.write("sys/net/ipv6/neigh/default/gc_stale_time", "33") > 0);
        KT_EXPECT(t, proc.write("sys/net/ipv6/neigh/default/mcast_solicit", "5") > 0);
        KT_EXPECT_EQ(t, p->data[NEIGH_VAR_BASE_REACHABLE_TIME], 9 * HZ);
        KT_EXPECT_EQ(t, p->data[NEIGH_VAR_GC_STALETIME], 33 * HZ);
        KT_EXPECT_EQ(t, p->data[NEIGH_VAR_MCAST_PROBES], 5);
        KT_EXPECT_EQ(t, read_int(proc, at("gc_stale_time")), 33);
        // The default's reachable time was drawn again from the new base.
        int reach = table.parms.reachable_time;
        KT_EXPECT(t, reach >= 7 * HZ / 2 && reach < 7 * HZ * 3 / 2);
        reach = p->reachable_time;
        KT_EXPECT(t, reach >= 9 * HZ / 2 && reach < 9 * HZ * 3 / 2);
        // Out of range values are refused and change nothing.
        KT_EXPECT(t, proc.write("sys/net/ipv6/neigh/default/unres_qlen", "2000000") < 0);
        KT_EXPECT(t, proc.write("sys/net/ipv6/neigh/default/gc_thresh1", "-3") < 0);
        KT_EXPECT_EQ(t, table.gc_thresh1, 128);

        // The statistics file: a header and a line per possible CPU.
        static char text[1024];
        KT_ASSERT(t, proc.read("net/stat/ntest_cache", text, sizeof text) > 0);
        KT_EXPECT(t, !strncmp(text, "entries  allocs destroys hash_grows  lookups hits  res_failed", 60));
        int lines = 0;
        for (const char* c = text; *c; c++) lines += *c == '\n';
        KT_EXPECT_EQ(t, lines, 1 + static_cast<int>(num_possible_cpus()));
    }
    neigh_sysctl_unregister(p);
    neigh_sysctl_unregister(&table.parms);
    neigh_parms_release(&table, p);
    table_down();
    dev_down(dev);
}

// The box's neighbours program against this table and a test device: adds,
// dumps, proxy entries, deletes, table dumps and changes, notifications,
// the rights of an unprivileged user, malformed requests and a random run.
KTEST_SUITE(neigh_netlink_program) {
    table_up();
    net_device* dev = dev_up("nlt%d");
    KT_ASSERT(t, dev);
    neigh_parms* p = neigh_parms_alloc(dev, &table);
    KT_ASSERT(t, p);
    char ifindex[16];
    snprintf(ifindex, sizeof ifindex, "%d", dev->ifindex);
    using namespace ktest_programs;
    const char* const argv[] = {"neighbours", ifindex, nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/neighbours", argv), exited(0));
    neigh_parms_release(&table, p);
    table_down();
    dev_down(dev);
}
