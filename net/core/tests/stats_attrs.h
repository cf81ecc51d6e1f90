// Reading back statistics the dump functions wrote: the attribute of a type
// among a run of attributes, and the estimator options attribute.
#pragma once

#include <net/gen_stats.h>
#include <net/netlink.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace qdisc_test {

// The statistics attribute of a class or qdisc message.
constexpr int TCA_STATS2 = 7;

inline const nlattr* find_attr(const void* head, int len, int type) {
    const nlattr* pos;
    int rem;
    nla_for_each_attr(pos, static_cast<const nlattr*>(head), len, rem) {
        if (nla_type(pos) == type) return pos;
    }
    return nullptr;
}

inline const nlattr* find_nested(const nlattr* nest, int type) {
    return nest ? find_attr(nla_data(nest), nla_len(nest), type) : nullptr;
}

// Copies an attribute's payload out when it has exactly that size.
template <typename T>
bool attr_as(const nlattr* nla, T* out) {
    if (!nla || nla_len(nla) != static_cast<int>(sizeof(T))) return false;
    memcpy(out, nla_data(nla), sizeof(T));
    return true;
}

struct estimator_opt {
    nlattr hdr;
    gnet_estimator est;
    u8 pad[2];
    estimator_opt(int interval, int ewma_log, int payload = sizeof(gnet_estimator)) {
        hdr.attr_len = static_cast<u16>(NLA_HDRLEN + payload);
        hdr.attr_type = 5;
        est.interval = static_cast<s8>(interval);
        est.ewma_log = static_cast<u8>(ewma_log);
    }
};

}  // namespace qdisc_test
