// Raw sockets on receive: a multicast datagram reaches only the sockets
// whose source filter admits it, and a socket asking for packet
// information learns the interface and local address it came in on.
// /proc/net/raw lists every socket of the table, read in small pieces.
#include <net/inet_sock.h>
#include <ulvek/err.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>
#include <ulvek/socket.h>

#include "packet_fixture.h"
#include "proc_read_fixture.h"

namespace {

using namespace packet_fixture;

constexpr u8 kProto = 252;

// IP_PKTINFO as user space reads it.
struct in_pktinfo_user {
    int ipi_ifindex;
    u32 ipi_spec_dst;
    u32 ipi_addr;
};
static_assert(sizeof(in_pktinfo_user) == 12);

socket* raw_socket() {
    socket* s = nullptr;
    return sock_create_kern(AF_INET, SOCK_RAW, kProto, &s) == 0 ? s : nullptr;
}

// One queued datagram's length and, when asked, its packet information.
int recv_one(socket* s, in_pktinfo_user* info) {
    u8 buf[256];
    alignas(4) u8 cbuf[64] = {};
    msghdr m = {};
    m.msg_control = cbuf;
    m.msg_controllen = sizeof(cbuf);
    kvec v = {buf, sizeof(buf)};
    int n = kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 || !info) return n;
    u32 used = sizeof(cbuf) - m.msg_controllen;
    for (u32 off = 0; off + sizeof(cmsghdr) <= used;) {
        auto* cm = reinterpret_cast<cmsghdr*>(cbuf + off);
        if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_PKTINFO) memcpy(info, cm + 1, sizeof(*info));
        off += (cm->cmsg_len + 3) & ~3u;
        if (!cm->cmsg_len) break;
    }
    return n;
}

}  // namespace

KTEST_SUITE(raw_receive_filters_and_pktinfo) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("rrx%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* all = raw_socket();
    socket* joined_only = raw_socket();
    KT_ASSERT(t, all && joined_only);
    int off = 0, on = 1;
    KT_EXPECT_EQ(t, kernel_setsockopt(joined_only, SOL_IP, IP_MULTICAST_ALL, reinterpret_cast<char*>(&off), 4), 0);
    KT_EXPECT_EQ(t, kernel_setsockopt(all, SOL_IP, IP_PKTINFO, reinterpret_cast<char*>(&on), 4), 0);

    // To the all-hosts group, which neither socket joined.
    ip_spec mc;
    mc.protocol = kProto;
    mc.daddr = be(0xE0000001);
    feed(dev, make(mc, nullptr, 40));
    in_pktinfo_user info = {};
    KT_EXPECT_EQ(t, recv_one(all, &info), 60);
    KT_EXPECT_EQ(t, recv_one(joined_only, nullptr), -EAGAIN);

    // Unicast: both get it, and the information names the device.
    ip_spec uc;
    uc.protocol = kProto;
    skbuff* skb = make(uc, nullptr, 40);
    KT_ASSERT(t, skb);
    skb->in_ifindex = dev->ifindex;  // as the device's receive path sets it
    feed(dev, skb);
    info = {};
    KT_EXPECT_EQ(t, recv_one(all, &info), 60);
    KT_EXPECT_EQ(t, info.ipi_ifindex, dev->ifindex);
    KT_EXPECT_EQ(t, info.ipi_spec_dst, net9(1));
    KT_EXPECT_EQ(t, info.ipi_addr, net9(1));
    KT_EXPECT_EQ(t, recv_one(joined_only, nullptr), 60);

    // Both listed, after the header, however small the reads.
    {
        proc_read_fixture::mounted_proc proc("/praw");
        KT_ASSERT(t, proc.ok);
        static char text[4096];
        file* f = filp_open("/praw/net/raw", O_RDONLY, 0);
        KT_ASSERT(t, !IS_ERR(f));
        long len = proc_read_fixture::read_all(f, text, sizeof(text), 37, 128, 1000, [] {});
        ignore_result(filp_close(f, nullptr));
        KT_ASSERT(t, len > 0);
        KT_EXPECT(t, !strncmp(text, "  sl  local_address rem_address   st tx_queue", 45));
        int ours = 0;
        for (const char* p = strstr(text, "00000000:00FC"); p; p = strstr(p + 1, "00000000:00FC")) ours++;
        KT_EXPECT_EQ(t, ours, 2);
    }

    sock_release(all);
    sock_release(joined_only);
    down(dev);
}
