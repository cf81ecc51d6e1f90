// What socket diagnostics report of a socket beyond its addresses: the
// memory words (option memory among them) and the filter as its owner
// installed it, hidden from a caller without the right to see it.
#include <net/sock.h>
#include <net/sock_diag.h>
#include <uapi/ulvek/in.h>
#include <ulvek/filter.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

KTEST_SUITE(sock_diag_meminfo_and_filterinfo) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) == 0);
    struct sock* sk = s->sk;
    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    KT_ASSERT(t, skb);

    // No filter: nothing with permission, an empty attribute without.
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 7), 0);
    KT_EXPECT_EQ(t, skb->len, 0u);
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(false, sk, skb, 7), 0);
    KT_EXPECT_EQ(t, skb->len, static_cast<unsigned>(NLA_HDRLEN));
    skb_trim(skb, 0);

    static cbpf_insn prog[2];
    prog[0] = {0x28, 0, 0, 12};          // load the half-word at 12
    prog[1] = {0x06, 0, 0, 0xffffffff};  // keep the whole packet
    cbpf_fprog fprog = {2, 0, static_cast<u32>(reinterpret_cast<unsigned long>(prog))};
    KT_ASSERT(t, kernel_setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<char*>(&fprog),
                                   sizeof(fprog)) == 0);
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 7), 0);
    const auto* attr = static_cast<const nlattr*>(static_cast<void*>(skb->data));
    KT_EXPECT_EQ(t, attr->attr_type, 7);
    KT_EXPECT_EQ(t, nla_len(attr), static_cast<int>(sizeof(prog)));
    KT_EXPECT(t, memcmp(nla_data(attr), prog, sizeof(prog)) == 0);
    skb_trim(skb, 0);

    // The filter's charge is option memory, the seventh word; the eighth
    // is the backlog's length.
    KT_ASSERT(t, atomic_read(&sk->sk_omem_alloc) > 0);
    KT_EXPECT_EQ(t, sock_diag_put_meminfo(sk, skb, 4), 0);
    attr = static_cast<const nlattr*>(static_cast<void*>(skb->data));
    KT_ASSERT(t, nla_len(attr) == 32);
    const u32* mem = static_cast<const u32*>(nla_data(attr));
    KT_EXPECT_EQ(t, mem[1], static_cast<u32>(sk->sk_rcvbuf));
    KT_EXPECT_EQ(t, mem[6], static_cast<u32>(atomic_read(&sk->sk_omem_alloc)));
    KT_EXPECT_EQ(t, mem[7], static_cast<u32>(sk->sk_backlog_len));

    // No room: the filter does not fit.
    skb_trim(skb, 0);
    skb_put(skb, skb_tailroom(skb) - 8);
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, skb, 7), -EMSGSIZE);
    kfree_skb(skb);
    sock_release(s);
}
