// DVB network interfaces on a software demux: a feed lives only while its
// interface is up (a receive-mode change whose work runs after the
// interface went down leaves no feed behind, so removing the interface
// leaves the demux with no feed that still points at the freed device);
// the section filters of the receive modes; interface numbers and names.
#include <ulvek/compiler.h>
#include <ulvek/err.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/stat.h>

#include "../dvb_net_priv.h"
#include "demux_fixture.h"
#include "fs/tests/fixture.h"

using namespace dvbtest;

namespace {

constinit fixture fx{};
constexpr s16 any_adapter[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
constexpr const char* NODE = "/ktest-dvb-net";

long node_ioctl(file* f, unsigned cmd, void* arg) {
    kernel_ds_scope ds;
    return f->f_op->unlocked_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
}

// Opens the net node of `net` for writing, as the node requires.
file* open_node(dvb_net* net) {
    if (sys_mknod(NODE, S_IFCHR | 0600, new_encode_dev(MKDEV(DVB_MAJOR, unsigned(net->net_node->minor))))) return nullptr;
    file* f = filp_open(NODE, O_RDWR, 0);
    return IS_ERR(f) ? nullptr : f;
}

void close_node(file* f) {
    ignore_result(filp_close(f, nullptr));
    ignore_result(sys_unlink(NODE));
}

int add(file* f, u16 pid, u8 encapsulation) {
    dvbnet_if_arg arg = {.pid = pid, .if_index = 0xffff, .encapsulation = encapsulation};
    const long r = node_ioctl(f, DVBNET_IF_ADD, &arg);
    return r ? int(r) : arg.if_index;
}

long remove_if(file* f, unsigned n) { return node_ioctl(f, DVBNET_IF_REMOVE, reinterpret_cast<void*>(static_cast<unsigned long>(n))); }

// Up or down, or a receive-mode change, with the work it queues done.
void change(net_device* dev, int (*op)(net_device*, int), int inc) {
    rtnl_lock();
    ignore_result(op(dev, inc));
    rtnl_unlock();
    flush_work(&static_cast<dvb_net_iface*>(netdev_priv(dev))->mc_work);
}
int up(net_device* dev, int) { return dev_open(dev); }
int down(net_device* dev, int) { return dev_close(dev); }

// The filter's pattern on the destination MAC: section bytes 11, 10, 9,
// 8, 4, 3 carry MAC bytes 0 to 5.
bool filter_is(const dmx_section_filter* f, const u8* mac, const u8* mask) {
    static constexpr int at[6] = {11, 10, 9, 8, 4, 3};
    if (!f || f->filter_value[0] != 0x3e || f->filter_mask[0] != 0xff) return false;
    for (int i = 0; i < 6; i++)
        if (f->filter_mask[at[i]] != mask[i] || (f->filter_value[at[i]] & mask[i]) != (mac[i] & mask[i])) return false;
    return true;
}

// An adapter with a net node on the fixture's demux, the node open.
struct net_bed {
    dvb_adapter a;
    dvb_net net;
    file* f;
    bool setup(const u8* mac) {
        memset(this, 0, sizeof *this);
        if (!fx.init() || dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter) < 0) return false;
        memcpy(a.proposed_mac, mac, 6);
        if (dvb_net_init(&a, &net, fx.dmx())) return false;
        f = open_node(&net);
        return f != nullptr;
    }
    void teardown() {
        close_node(f);
        dvb_net_release(&net);
        dvb_unregister_adapter(&a);
        fx.release();
    }
};

constinit net_bed bed{};

int feeds_in_use() {
    int n = 0;
    for (int i = 0; i < fx.demux.feednum; i++) n += fx.demux.feed[i].state != DMX_STATE_FREE;
    return n;
}

}  // namespace

KTEST_SUITE(net_feed_only_while_up) {
    static constexpr u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x07};
    KT_ASSERT(t, bed.setup(mac));
    file* f = bed.f;
    const int n = add(f, 0x50, DVB_NET_ENCAP_MPE);
    KT_ASSERT(t, n == 0);
    net_device* dev = bed.net.ifaces[n];
    auto* p = static_cast<dvb_net_iface*>(netdev_priv(dev));
    static constexpr u8 whole[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

    change(dev, up, 0);
    KT_EXPECT_EQ(t, feeds_in_use(), 1);
    KT_EXPECT(t, filter_is(p->own_filter, mac, whole));
    // All multicast: one more filter, for 01:00:5e:xx:xx:xx.
    change(dev, dev_set_allmulti, 1);
    KT_EXPECT_EQ(t, p->recv_mode, 2);
    KT_EXPECT_EQ(t, p->mc_count, 1);
    static constexpr u8 allmulti[6] = {0x01, 0x00, 0x5e, 0, 0, 0}, half[6] = {0xff, 0xff, 0xff, 0, 0, 0};
    KT_EXPECT(t, filter_is(p->own_filter, mac, whole));
    KT_EXPECT(t, filter_is(p->mc_filters[0], allmulti, half));
    // Promiscuous: one filter that asks nothing of the MAC.
    change(dev, dev_set_promiscuity, 1);
    KT_EXPECT_EQ(t, p->recv_mode, 3);
    KT_EXPECT_EQ(t, p->mc_count, 0);
    static constexpr u8 none[6] = {};
    KT_EXPECT(t, filter_is(p->own_filter, mac, none));
    KT_EXPECT_EQ(t, feeds_in_use(), 1);

    change(dev, down, 0);
    KT_EXPECT_EQ(t, feeds_in_use(), 0);
    // The work of a change made while up, running only now.
    dev->netdev_ops->ndo_set_rx_mode(dev);
    flush_work(&p->mc_work);
    KT_EXPECT(t, p->section_feed == nullptr);
    KT_EXPECT_EQ(t, feeds_in_use(), 0);
    KT_EXPECT_EQ(t, remove_if(f, unsigned(n)), 0);
    KT_EXPECT_EQ(t, feeds_in_use(), 0);
    bed.teardown();
}

KTEST_SUITE(net_numbers_and_names) {
    KT_ASSERT(t, fx.init());
    static constinit dvb_adapter a{};
    static constinit dvb_net nets[3]{};
    const int num = dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter);
    KT_ASSERT(t, num >= 0);
    for (dvb_net& n : nets) KT_ASSERT(t, dvb_net_init(&a, &n, fx.dmx()) == 0);
    // Ten interfaces, then none; a freed number is taken again.
    file* f = open_node(&nets[0]);
    KT_ASSERT(t, f);
    for (int i = 0; i < 10; i++) KT_EXPECT_EQ(t, add(f, u16(0x100 + i), DVB_NET_ENCAP_ULE), i);
    KT_EXPECT_EQ(t, add(f, 0x200, DVB_NET_ENCAP_ULE), -EINVAL);
    KT_EXPECT_EQ(t, remove_if(f, 3), 0);
    KT_EXPECT_EQ(t, remove_if(f, 3), -EINVAL);
    KT_EXPECT_EQ(t, remove_if(f, 10), -EINVAL);
    // The 4-byte form makes an MPE interface.
    dvbnet_if_arg_v0 v0 = {.pid = 0x300, .if_index = 0xffff};
    KT_EXPECT_EQ(t, node_ioctl(f, DVBNET_IF_ADD_V0, &v0), 0);
    KT_EXPECT_EQ(t, v0.if_index, 3);
    dvbnet_if_arg q = {.pid = 0, .if_index = 3, .encapsulation = 9};
    KT_EXPECT_EQ(t, node_ioctl(f, DVBNET_IF_QUERY, &q), 0);
    KT_EXPECT(t, q.pid == 0x300 && q.encapsulation == DVB_NET_ENCAP_MPE);
    char name[IFNAMSIZ];
    snprintf(name, sizeof name, "dvb%d_9", num);
    KT_EXPECT(t, !strcmp(nets[0].ifaces[9]->name, name));
    close_node(f);
    // On the adapter's third net node (instance id 2) the third interface
    // is dvb<adapter>22.
    KT_ASSERT(t, nets[2].net_node->id == 2);
    f = open_node(&nets[2]);
    KT_ASSERT(t, f);
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, add(f, u16(0x400 + i), DVB_NET_ENCAP_MPE), i);
    snprintf(name, sizeof name, "dvb%d22", num);
    KT_EXPECT(t, !strcmp(nets[2].ifaces[2]->name, name));
    close_node(f);
    for (dvb_net& n : nets) dvb_net_release(&n);
    dvb_unregister_adapter(&a);
    fx.release();
}

namespace {

// An SNDU: the length field with the D bit, the type, the destination
// when the D bit is clear, `len` payload bytes and the CRC; its size.
size_t sndu(u8* s, bool dbit, u16 type, const u8* dest, size_t len) {
    const size_t sndu_len = (dbit ? 0 : 6) + len + 4;
    s[0] = u8((dbit ? 0x80 : 0) | sndu_len >> 8);
    s[1] = u8(sndu_len);
    s[2] = u8(type >> 8);
    s[3] = u8(type);
    size_t at = 4;
    if (!dbit) {
        memcpy(s + at, dest, 6);
        at += 6;
    }
    for (size_t i = 0; i < len; i++) s[at++] = u8(0x45 + i);
    const u32 crc = crc32_be(~0u, s, at);
    for (int i = 0; i < 4; i++) s[at++] = u8(crc >> (24 - 8 * i));
    return at;
}

}  // namespace

// Test SNDUs and unknown mandatory extensions are discarded without a
// count; the destination filter drops foreign unicast unless promiscuous.
KTEST_SUITE(ule_discards_and_destinations) {
    static constexpr u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x08}, other[6] = {0x02, 0, 0, 0, 0, 0x99};
    KT_ASSERT(t, bed.setup(mac));
    file* f = bed.f;
    const int n = add(f, 0x60, DVB_NET_ENCAP_ULE);
    KT_ASSERT(t, n == 0);
    net_device* dev = bed.net.ifaces[n];
    change(dev, up, 0);
    static constexpr struct {
        bool dbit;
        u16 type;
        const u8* dest;
        bool promisc;
        unsigned long packets;
    } cases[] = {
        {true, 0x0000, nullptr, false, 0},  // test SNDU
        {true, 0x0002, nullptr, false, 0},  // mandatory extension without a handler
        {true, 0x0800, nullptr, false, 1},
        {false, 0x0800, mac, false, 1},
        {false, 0x0800, other, false, 0},
        {false, 0x0800, other, true, 1},
    };
    static constinit u8 cell[TS], units[4 * TS];
    u8 cc = 0;
    for (const auto& c : cases) {
        if (c.promisc) change(dev, dev_set_promiscuity, 1);
        const unsigned long before = dev->stats.rx_packets;
        packetise(cell, 0x60, cc++, units, sndu(units, c.dbit, c.type, c.dest, 20));
        dvb_dmx_swfilter_packets(&fx.demux, cell, 1);
        KT_EXPECT_EQ(t, dev->stats.rx_packets - before, c.packets);
        KT_EXPECT_EQ(t, dev->stats.rx_errors, 0ul);
        if (c.promisc) {
            change(dev, dev_set_promiscuity, -1);
            cc = 0;  // the feed was started again: the decoder waits for a start
        }
    }
    // Reassembly: an SNDU of 20 bytes (D bit) across two cells behind one
    // of 170; two in one cell before 0xff padding; a continuity gap drops
    // the partial SNDU, counts a framing error, and the cell after the
    // gap, starting a unit, is decoded at once.
    static constinit u8 cells[4 * TS];
    size_t len = sndu(units, true, 0x0800, nullptr, 162);
    len += sndu(units + len, true, 0x0800, nullptr, 16);
    KT_EXPECT_EQ(t, packetise(cells, 0x60, 0, units, len), 2u);
    unsigned long before = dev->stats.rx_packets;
    dvb_dmx_swfilter_packets(&fx.demux, cells, 2);
    KT_EXPECT_EQ(t, dev->stats.rx_packets - before, 2ul);
    len = sndu(units, true, 0x0800, nullptr, 30);
    len += sndu(units + len, true, 0x86dd, nullptr, 40);
    packetise(cells, 0x60, 2, units, len);
    before = dev->stats.rx_packets;
    dvb_dmx_swfilter_packets(&fx.demux, cells, 1);
    KT_EXPECT_EQ(t, dev->stats.rx_packets - before, 2ul);
    len = sndu(units, true, 0x0800, nullptr, 400);  // three cells, the second lost
    packetise(cells, 0x60, 3, units, len);
    packetise(cells + TS, 0x60, 5, units, sndu(units, true, 0x0800, nullptr, 20));
    before = dev->stats.rx_packets;
    dvb_dmx_swfilter_packets(&fx.demux, cells, 2);
    KT_EXPECT_EQ(t, dev->stats.rx_packets - before, 1ul);
    KT_EXPECT_EQ(t, dev->stats.rx_frame_errors, 1ul);
    KT_EXPECT_EQ(t, dev->stats.rx_errors, 1ul);

    // An SNDU cut off by the interface going down is freed with its feed,
    // not dropped on the floor at the next start.
    static constinit u8 start_of_long[TS];
    u8 unit[184];
    memset(unit, 0x11, sizeof unit);
    unit[0] = 0;
    unit[1] = 0x80 | (300 >> 8);
    unit[2] = u8(300);
    unit[3] = 0x08;
    unit[4] = 0x00;
    packet(start_of_long, 0x60, true, 0, unit, sizeof unit);
    dvb_dmx_swfilter_packets(&fx.demux, start_of_long, 1);
    auto* p = static_cast<dvb_net_iface*>(netdev_priv(dev));
    KT_EXPECT(t, p->sndu_buf != nullptr);
    change(dev, down, 0);
    KT_EXPECT(t, p->sndu_buf == nullptr);
    KT_EXPECT_EQ(t, remove_if(f, unsigned(n)), 0);
    bed.teardown();
}

// MPE sections as the demux hands them over (CRC checked already): what
// each kind of bad one counts, and the good ones, plain and with LLC/SNAP.
KTEST_SUITE(mpe_section_counters) {
    static constexpr u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x09};
    KT_ASSERT(t, bed.setup(mac));
    const int n = add(bed.f, 0x70, DVB_NET_ENCAP_MPE);
    KT_ASSERT(t, n == 0);
    net_device* dev = bed.net.ifaces[n];
    dmx_section_filter filter{};
    filter.priv = dev;
    static constexpr u8 snap_ok[8] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00}, snap_bad[8] = {0xaa, 0xaa, 0x03, 1};
    static constexpr struct {
        size_t len;
        u8 flags, last;
        const u8* snap;
        unsigned long net_device_stats::*counter;
    } cases[] = {
        {15, 0, 0, nullptr, &net_device_stats::rx_length_errors},
        {60, 0x04, 0, nullptr, &net_device_stats::rx_crc_errors},
        {60, 0x02, 0, snap_bad, &net_device_stats::rx_dropped},
        {60, 0, 1, nullptr, &net_device_stats::rx_frame_errors},
        {60, 0, 0, nullptr, &net_device_stats::rx_packets},
        {60, 0x02, 0, snap_ok, &net_device_stats::rx_packets},
    };
    u8 sec[64];
    for (const auto& c : cases) {
        memset(sec, 0x45, sizeof sec);
        sec[0] = 0x3e;
        sec[1] = u8(0xb0 | (c.len - 3) >> 8);
        sec[2] = u8(c.len - 3);
        sec[3] = mac[5];
        sec[4] = mac[4];
        sec[5] = c.flags;
        sec[6] = 0;
        sec[7] = c.last;
        for (int i = 0; i < 4; i++) sec[8 + i] = mac[3 - i];
        if (c.snap) memcpy(sec + 12, c.snap, 8);
        const unsigned long before = dev->stats.*c.counter;
        KT_EXPECT_EQ(t, dvb_net_sec_callback(sec, c.len, nullptr, 0, &filter), 0);
        KT_EXPECT_EQ(t, dev->stats.*c.counter - before, 1ul);
    }
    KT_EXPECT_EQ(t, dev->stats.rx_errors, 3ul);
    KT_EXPECT_EQ(t, remove_if(bed.f, unsigned(n)), 0);
    bed.teardown();
}
