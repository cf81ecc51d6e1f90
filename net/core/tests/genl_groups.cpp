// A generic-netlink family's multicast to a group nobody joined answers
// -ESRCH, so that a sender can tell "no listener" from "sent"; a dump of a
// family that lives in a module holds the module until the dump ends.
#include <net/genetlink.h>
#include <net/netlink.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/net.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

#include "net/core/tests/netlink_request.h"

namespace {

const genl_multicast_group kt_groups[] = {{"ktgrp"}};

// A message of the family with no attributes.
skbuff* family_msg(const genl_family* fam) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (msg && !genlmsg_put(msg, 0, 0, fam, 0, 1)) {
        kfree_skb(msg);
        return nullptr;
    }
    if (msg) nlmsg_end(msg, nlmsg_hdr(msg));
    return msg;
}

}  // namespace

KTEST_SUITE(genl_multicast_results) {
    genl_family fam = {};
    strlcpy(fam.name, "ktgenl", GENL_NAMSIZ);
    fam.version = 1;
    fam.mcgrps = kt_groups;
    fam.n_mcgrps = 1;
    KT_ASSERT(t, __genl_register_family(&fam) == 0);
    skbuff* msg = family_msg(&fam);
    if (KT_EXPECT(t, msg)) KT_EXPECT_EQ(t, genlmsg_multicast_allns(&fam, msg, 0, 0, GFP_KERNEL), -ESRCH);
    KT_EXPECT_EQ(t, genl_unregister_family(&fam), 0);
}

namespace {

// Three parts of one message each, then the end.
int three_parts(skbuff* skb, netlink_callback* cb) {
    if (cb->args[0] == 3) return 0;
    nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, cb->nlh->nlmsg_type, 4,
                              NLM_F_MULTI);
    if (!nlh) return -EMSGSIZE;
    memset(nlmsg_data(nlh), 0, 4);
    nlmsg_end(skb, nlh);
    cb->args[0]++;
    return static_cast<int>(skb->len);
}

const genl_ops dump_ops[] = {{nullptr, nullptr, three_parts, nullptr, 1, 0, 0}};

module fake_owner;

// Sends a dump request for the family; the result of the send.
int ask_dump(socket* so, u16 type) {
    struct {
        nlmsghdr h;
        genlmsghdr g;
    } req = {};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.g.cmd = 1;
    return netlink_send_request(so, &req, sizeof req);
}

// The type of the next message read, or 0 when none is waiting.
u16 next_type(socket* so) {
    static u8 buf[8192];
    kvec v = {buf, sizeof buf};
    msghdr m = {};
    if (kernel_recvmsg(so, &m, &v, 1, sizeof buf, MSG_DONTWAIT) < static_cast<int>(sizeof(nlmsghdr))) return 0;
    return reinterpret_cast<nlmsghdr*>(buf)->nlmsg_type;
}

}  // namespace

KTEST_SUITE(genl_dump_holds_module) {
    fake_owner.load_state = MODULE_STATE_LIVE;
    atomic_set(&fake_owner.ref_count, 1);
    genl_family fam = {};
    strlcpy(fam.name, "ktdump", GENL_NAMSIZ);
    fam.version = 1;
    fam.ops = dump_ops;
    fam.n_ops = 1;
    fam.module = &fake_owner;
    KT_ASSERT(t, __genl_register_family(&fam) == 0);
    socket* so = nullptr;
    if (KT_EXPECT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &so), 0)) {
        // The first part is queued; the dump runs until the reader drains it.
        KT_EXPECT(t, ask_dump(so, fam.id) > 0);
        KT_EXPECT_EQ(t, module_refcount(&fake_owner), 1ul);
        int parts = 0;
        u16 type;
        while ((type = next_type(so)) == fam.id) parts++;
        KT_EXPECT_EQ(t, parts, 3);
        KT_EXPECT_EQ(t, type, u16{NLMSG_DONE});
        KT_EXPECT_EQ(t, module_refcount(&fake_owner), 0ul);
        // A module on its way out takes no new dump.
        fake_owner.load_state = MODULE_STATE_GOING;
        KT_EXPECT(t, ask_dump(so, fam.id) > 0);
        KT_EXPECT_EQ(t, next_type(so), u16{NLMSG_ERROR});
        fake_owner.load_state = MODULE_STATE_LIVE;
        // A socket closed in the middle of a dump gives the module back.
        KT_EXPECT(t, ask_dump(so, fam.id) > 0);
        KT_EXPECT_EQ(t, module_refcount(&fake_owner), 1ul);
        sock_release(so);
        KT_EXPECT_EQ(t, module_refcount(&fake_owner), 0ul);
    }
    KT_EXPECT_EQ(t, genl_unregister_family(&fam), 0);
}

// The request, acknowledgement and dump calls are there for families that
// live in modules.
KTEST_SUITE(netlink_calls_exported) {
    static const char* const names[] = {"__nlmsg_put",   "netlink_ack",        "netlink_rcv_skb",
                                        "__netlink_dump_start", "nlmsg_notify", "netlink_alloc_skb",
                                        "netlink_capable", "netlink_net_capable"};
    for (const char* name : names) {
        module* owner = nullptr;
        const u32* crc = nullptr;
        if (!KT_EXPECT(t, find_symbol(name, &owner, &crc, false))) printk("  %s not exported\n", name);
    }
    skbuff* skb = netlink_alloc_skb(nullptr, 300, 0, GFP_KERNEL);
    if (KT_EXPECT(t, skb)) {
        KT_EXPECT(t, skb_tailroom(skb) >= 300 && skb->len == 0);
        kfree_skb(skb);
    }
}
