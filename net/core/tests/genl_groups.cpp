// A generic-netlink family's multicast to a group nobody joined answers
// -ESRCH, so that a sender can tell "no listener" from "sent".
#include <net/genetlink.h>
#include <net/netlink.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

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
