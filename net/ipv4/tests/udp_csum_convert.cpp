// The packet-sum control message of a UDP reader: a datagram whose
// checksum was checked on arrival (a short one from a device that sums
// nothing) keeps the full-packet sum that the check proved, so the reader
// gets the sum of its payload; a datagram without a checksum, one checked
// only while it is copied, or a reader that turned the message off again
// gets none.
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "csum_check.h"
#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

constexpr u16 kPort = 9321, kPeerPort = 7001;

// A datagram from the peer to kPort with `len` payload bytes; with
// `sum` its checksum is right, else the field is 0 (none sent).
skbuff* datagram_in(const u8* payload, u32 len, bool sum) {
    static u8 seg[8 + 512];
    seg[0] = kPeerPort >> 8;
    seg[1] = kPeerPort & 0xff;
    seg[2] = kPort >> 8;
    seg[3] = kPort & 0xff;
    seg[4] = static_cast<u8>((8 + len) >> 8);
    seg[5] = static_cast<u8>(8 + len);
    seg[6] = seg[7] = 0;
    memcpy(seg + 8, payload, len);
    if (sum) {
        u16 c = static_cast<u16>(~csum_check::fold(
            csum_check::add(csum_check::pseudo(net9(2), net9(1), IPPROTO_UDP, 8 + len), seg, 8 + len)));
        if (!c) c = 0xffff;
        seg[6] = static_cast<u8>(c >> 8);
        seg[7] = static_cast<u8>(c);
    }
    ip_spec s;
    s.protocol = IPPROTO_UDP;
    return make(s, seg, 8 + len);
}

struct reading {
    int len = -1;
    bool has_sum = false;
    __wsum sum = 0;
};

reading read_one(socket* s, u8* buf, u32 cap) {
    reading r;
    alignas(4) u8 control[64] = {};
    msghdr m = {};
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    kvec v = {buf, cap};
    r.len = kernel_recvmsg(s, &m, &v, 1, cap, MSG_DONTWAIT);
    const u32 used = sizeof(control) - static_cast<u32>(m.msg_controllen);
    for (u32 at = 0; at + sizeof(cmsghdr) <= used;) {
        cmsghdr h;
        memcpy(&h, control + at, sizeof(h));
        if (h.cmsg_len < sizeof(cmsghdr)) break;
        if (h.cmsg_level == SOL_IP && h.cmsg_type == IP_CHECKSUM && h.cmsg_len == CMSG_LEN(sizeof(__wsum))) {
            r.has_sum = true;
            memcpy(&r.sum, control + at + sizeof(cmsghdr), sizeof(__wsum));
        }
        at += CMSG_ALIGN(h.cmsg_len);
    }
    return r;
}

int set_checksum_option(socket* s, int on) {
    return kernel_setsockopt(s, SOL_IP, IP_CHECKSUM, reinterpret_cast<char*>(&on), sizeof(on));
}

}  // namespace

KTEST_SUITE(udp_checksum_conversion) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("ucsum%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = dgram_bound(0, kPort);
    KT_ASSERT(t, s);
    static u8 payload[300], got[300];
    for (u32 i = 0; i < sizeof(payload); i++) payload[i] = static_cast<u8>(i * 7 + 13);
    struct {
        u32 len;
        bool sum;
        int option_calls;  // 1: on; 3: on, on again, off
        bool expect_sum;
    } cases[] = {
        {40, true, 1, true},    // checked on arrival: the sum is kept
        {40, false, 1, false},  // no checksum was sent
        {200, true, 1, false},  // checked only while copied
        {40, true, 3, false},   // the option off again
    };
    for (const auto& c : cases) {
        for (int i = 0; i < c.option_calls; i++) KT_ASSERT(t, set_checksum_option(s, i < 2) == 0);
        KT_EXPECT_EQ(t, inet_sk(s->sk)->convert_csum, c.option_calls == 1 ? 1 : 0);
        skbuff* skb = datagram_in(payload, c.len, c.sum);
        KT_ASSERT(t, skb);
        feed(dev, skb);
        reading r = read_one(s, got, sizeof(got));
        KT_EXPECT_EQ(t, r.len, static_cast<int>(c.len));
        KT_EXPECT(t, !memcmp(got, payload, c.len));
        KT_EXPECT_EQ(t, r.has_sum, c.expect_sum);
        if (r.has_sum) KT_EXPECT_EQ(t, csum_fold(r.sum), csum_fold(csum_partial(payload, static_cast<int>(c.len), 0)));
        ignore_result(set_checksum_option(s, 0));
    }
    sock_release(s);
    down(dev);
}
