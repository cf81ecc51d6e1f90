// Per-namespace sets with generic data: ids handed out in turn, the
// namespace's array grown past its first length with every block kept, a
// set whose init fails leaving its id to the next, and unregistration
// running the exit and freeing the block. Peer-namespace ids, an error
// set on a routing-netlink group, and what a group member is charged for
// a notification.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/rtnetlink.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/errno.h>
#include <ulvek/idr.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>

#include "tests/kernel/log-count.h"

namespace {

int exits;
int init_ok(net*) { return 0; }
int init_fails(net*) { return -ENOSPC; }
void exit_counted(net*) { exits++; }

pernet_operations set_with(unsigned* id, int (*init)(net*)) {
    return {.list = {}, .init = init, .exit = exit_counted, .exit_batch = nullptr, .id = id, .size = 8};
}

}  // namespace

KTEST_SUITE(pernet_generic_ids) {
    // More sets than the 13 slots a namespace's array starts with.
    constexpr int N = 14;
    static unsigned ids[N];
    static pernet_operations sets[N];
    int registered = 0;
    for (; registered < N; registered++) {
        sets[registered] = set_with(&ids[registered], init_ok);
        if (register_pernet_subsys(&sets[registered])) break;
    }
    KT_ASSERT(t, registered == N);
    for (int i = 1; i < N; i++) KT_EXPECT_EQ(t, ids[i], ids[0] + i);
    KT_EXPECT(t, init_net.gen->len >= ids[N - 1]);
    for (int i = 0; i < N; i++) {
        auto* block = static_cast<u64*>(net_generic_ptr(&init_net, ids[i]));
        KT_EXPECT(t, block && *block == 0);
        if (block) *block = ids[i];
    }
    // The blocks moved with each longer array.
    for (int i = 0; i < N; i++) KT_EXPECT_EQ(t, *static_cast<u64*>(net_generic_ptr(&init_net, ids[i])), u64{ids[i]});

    unsigned failed_id = 0, next_id = 0;
    pernet_operations failing = set_with(&failed_id, init_fails);
    pernet_operations next = set_with(&next_id, init_ok);
    KT_EXPECT_EQ(t, register_pernet_subsys(&failing), -ENOSPC);
    KT_EXPECT_EQ(t, failed_id, 0u);
    KT_EXPECT_EQ(t, register_pernet_subsys(&next), 0);
    KT_EXPECT_EQ(t, next_id, ids[N - 1] + 1);

    exits = 0;
    const unsigned last = next_id;
    unregister_pernet_subsys(&next);
    KT_EXPECT(t, init_net.gen->len < last || !net_generic_ptr(&init_net, last));
    for (int i = 0; i < N; i++) unregister_pernet_subsys(&sets[i]);
    KT_EXPECT_EQ(t, exits, N + 1);
    KT_EXPECT_EQ(t, ids[0], 0u);
}

// Peer ids live in a namespace record of the test's own, so that the
// initial namespace's table stays as the user-space checks find it.
KTEST_SUITE(peer_namespace_ids) {
    auto* ns = static_cast<net*>(kzalloc(sizeof(net), GFP_KERNEL));
    KT_ASSERT(t, ns);
    idr_init(&ns->netns_ids);
    KT_EXPECT(t, !get_net_ns_by_id(ns, 0));
    rtnl_lock();
    KT_EXPECT_EQ(t, peernet2id(ns, &init_net), 0);
    KT_EXPECT_EQ(t, peernet2id(ns, &init_net), 0);
    rtnl_unlock();
    KT_EXPECT(t, get_net_ns_by_id(ns, 0) == &init_net);
    KT_EXPECT(t, !get_net_ns_by_id(ns, -1) && !get_net_ns_by_id(ns, 1));
    // Asked without RTNL it says so, and still answers.
    int before = log_count("RTNL: assertion failed at net/core/net_namespace (");
    KT_EXPECT_EQ(t, peernet2id(ns, &init_net), 0);
    KT_EXPECT_EQ(t, log_count("RTNL: assertion failed at net/core/net_namespace ("), before + 1);
    idr_destroy(&ns->netns_ids);
    kfree(ns);
}

namespace {

// A routing-netlink socket of the kernel's own, a member of group 1.
socket* link_group_member() {
    socket* so = nullptr;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &so)) return nullptr;
    sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1u << (RTNLGRP_LINK - 1);
    if (kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

int receive_error(socket* so) {
    static u8 buf[256];
    kvec v = {buf, sizeof buf};
    msghdr m = {};
    return kernel_recvmsg(so, &m, &v, 1, sizeof buf, MSG_DONTWAIT);
}

}  // namespace

// A notification that could not be built is told to the group's members as
// ENOBUFS on their next receive; members that suppress it are counted.
KTEST_SUITE(group_error_reaches_members) {
    socket* so = link_group_member();
    KT_ASSERT(t, so);
    KT_EXPECT_EQ(t, netlink_set_err(init_net.rtnl, 0, RTNLGRP_LINK, -ENOBUFS), 0);
    KT_EXPECT_EQ(t, receive_error(so), -ENOBUFS);
    KT_EXPECT_EQ(t, receive_error(so), -EAGAIN);  // told once
    int on = 1;
    KT_ASSERT(t, kernel_setsockopt(so, SOL_NETLINK, NETLINK_NO_ENOBUFS, reinterpret_cast<char*>(&on), sizeof on) == 0);
    KT_EXPECT_EQ(t, netlink_set_err(init_net.rtnl, 0, RTNLGRP_LINK, -ENOBUFS), 1);
    KT_EXPECT_EQ(t, receive_error(so), -EAGAIN);
    // Other errors reach it all the same.
    KT_EXPECT_EQ(t, netlink_set_err(init_net.rtnl, 0, RTNLGRP_LINK, -EMSGSIZE), 0);
    KT_EXPECT_EQ(t, receive_error(so), -EMSGSIZE);
    sock_release(so);
}

// A small notification built in a large buffer costs its receivers about
// its size, also when the buffer is held twice (as for a notification that
// is echoed to its requester too).
KTEST_SUITE(group_member_charged_for_message) {
    socket* so = link_group_member();
    KT_ASSERT(t, so);
    constexpr bool holds[] = {false, true};
    for (bool held_twice : holds) {
        skbuff* skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
        KT_ASSERT(t, skb);
        KT_ASSERT(t, nlmsg_put(skb, 0, 1, RTM_NEWLINK, 20, 0));
        if (held_twice) skb_get(skb);
        KT_EXPECT_EQ(t, netlink_broadcast(init_net.rtnl, skb, 0, RTNLGRP_LINK, GFP_KERNEL), 0);
        int charged = atomic_read(&so->sk->sk_rmem_alloc);
        KT_EXPECT(t, charged > 0 && charged < 1024);
        if (held_twice) kfree_skb(skb);
        KT_EXPECT_EQ(t, receive_error(so), 36);
        KT_EXPECT_EQ(t, atomic_read(&so->sk->sk_rmem_alloc), 0);
    }
    sock_release(so);
}
