// Netlink attributes: parsing a stream against a policy, and appending
// attributes and messages to a buffer.
#include <net/netlink.h>
#include <ulvek/export.h>
#include <ulvek/errno.h>
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

namespace {

constexpr u8 nla_attr_minlen[] = {
    0, 1, 2, 4, 8, 0, 0, 8, 4, 0, 0, 0, 1, 2, 4, 8,
};

constinit rate_limit_state leftover_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// One attribute against its policy entry: types 0 and above maxtype pass.
int validate_nla(const nlattr* nla, int maxtype, const nla_policy* policy) {
    int type = nla_type(nla);
    if (type <= 0 || type > maxtype || !policy) return 0;
    const nla_policy* pt = &policy[type];
    BUG_ON(pt->data_type >= sizeof(nla_attr_minlen));
    int attrlen = nla_len(nla);
    auto* data = static_cast<const char*>(nla_data(nla));
    switch (pt->data_type) {
    case NLA_FLAG:
        if (attrlen > 0) return -ERANGE;
        break;
    case NLA_NUL_STRING: {
        int minlen = pt->len_bound ? min(static_cast<int>(pt->len_bound) + 1, attrlen) : attrlen;
        if (!minlen || memchr(data, '\0', static_cast<size_t>(minlen)) == nullptr) return -EINVAL;
        [[fallthrough]];
    }
    case NLA_STRING:
        if (attrlen < 1) return -ERANGE;
        if (pt->len_bound) {
            if (data[attrlen - 1] == '\0') attrlen--;
            if (attrlen > pt->len_bound) return -ERANGE;
        }
        break;
    case NLA_BINARY:
        if (pt->len_bound && attrlen > pt->len_bound) return -ERANGE;
        break;
    case NLA_NESTED_COMPAT: {
        // A leading structure, then possibly attributes: the first must fit.
        if (attrlen < pt->len_bound) return -ERANGE;
        int skip = static_cast<int>(NLA_ALIGN(pt->len_bound));
        if (attrlen < skip) break;
        if (attrlen < skip + static_cast<int>(NLA_HDRLEN)) return -ERANGE;
        auto* inner = reinterpret_cast<const nlattr*>(data + skip);
        if (attrlen < skip + inner->attr_len) return -ERANGE;
        break;
    }
    case NLA_NESTED:
        // An empty nest is allowed; a non-empty one must hold a header.
        if (attrlen == 0) break;
        [[fallthrough]];
    default:
        if (pt->len_bound)
            return attrlen < pt->len_bound ? -ERANGE : 0;
        else if (attrlen < nla_attr_minlen[pt->data_type])
            return -ERANGE;
    }
    return 0;
}

}  // namespace

int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy) {
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0) return err;
    }
    return 0;
}

int nla_policy_len(const nla_policy* p, int n) {
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len_bound)
            len += nla_total_size(p->len_bound);
        else if (p->data_type < sizeof(nla_attr_minlen) && nla_attr_minlen[p->data_type])
            len += nla_total_size(nla_attr_minlen[p->data_type]);
    }
    return len;
}

int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy) {
    memset(tb, 0, sizeof(nlattr*) * static_cast<size_t>(maxtype + 1));
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        if (type > 0 && type <= maxtype) {
            int err = validate_nla(nla, maxtype, policy);
            if (err < 0) return err;
            tb[type] = const_cast<nlattr*>(nla);
        }
    }
    // Bytes that do not form an attribute are not an error, but a sender
    // that leaves them is told (the last attribute's padding is not counted).
    if (unlikely(rem > 0) && __ratelimit(&leftover_rs))
        pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem, current->comm);
    return 0;
}

nlattr* nla_find(const nlattr* head, int len, int attrtype) {
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        if (nla_type(nla) == attrtype) return const_cast<nlattr*>(nla);
    }
    return nullptr;
}

size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize) {
    size_t srclen = static_cast<size_t>(nla_len(nla));
    auto* src = static_cast<const char*>(nla_data(nla));
    if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
    if (dstsize > 0) {
        size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
        memset(dst, 0, dstsize);
        memcpy(dst, src, len);
    }
    return srclen;
}

int nla_memcpy(void* dest, const nlattr* src, int count) {
    int minlen = min(count, nla_len(src));
    memcpy(dest, nla_data(src), static_cast<size_t>(minlen));
    if (count > minlen) memset(static_cast<char*>(dest) + minlen, 0, static_cast<size_t>(count - minlen));
    return minlen;
}

int nla_memcmp(const nlattr* nla, const void* data, size_t size) {
    int d = nla_len(nla) - static_cast<int>(size);
    if (d == 0) d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const nlattr* nla, const char* str) {
    int len = static_cast<int>(strlen(str));
    auto* buf = static_cast<const char*>(nla_data(nla));
    int attrlen = nla_len(nla);
    if (attrlen > 0 && buf[attrlen - 1] == '\0') attrlen--;
    int d = attrlen - len;
    if (d == 0) d = memcmp(nla_data(nla), str, static_cast<size_t>(len));
    return d;
}

nlattr* __nla_reserve(skbuff* skb, int attrtype, int attrlen) {
    u32 total = static_cast<u32>(nla_total_size(attrlen));
    auto* nla = reinterpret_cast<nlattr*>(skb_put(skb, total));
    nla->attr_type = static_cast<u16>(attrtype);
    nla->attr_len = static_cast<u16>(NLA_HDRLEN + static_cast<u32>(attrlen));
    memset(static_cast<u8*>(nla_data(nla)) + attrlen, 0, total - nla->attr_len);
    return nla;
}

void* __nla_reserve_nohdr(skbuff* skb, int attrlen) {
    u32 n = NLA_ALIGN(static_cast<u32>(attrlen));
    void* start = skb_put(skb, n);
    memset(start, 0, n);
    return start;
}

nlattr* nla_reserve(skbuff* skb, int attrtype, int attrlen) {
    if (unlikely(skb_tailroom(skb) < static_cast<u32>(nla_total_size(attrlen)))) return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

void* nla_reserve_nohdr(skbuff* skb, int attrlen) {
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(static_cast<u32>(attrlen)))) return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(skbuff* skb, int attrtype, int attrlen, const void* data) {
    nlattr* nla = __nla_reserve(skb, attrtype, attrlen);
    if (attrlen) memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

void __nla_put_nohdr(skbuff* skb, int attrlen, const void* data) {
    void* start = __nla_reserve_nohdr(skb, attrlen);
    if (attrlen) memcpy(start, data, static_cast<size_t>(attrlen));
}

int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data) {
    if (unlikely(skb_tailroom(skb) < static_cast<u32>(nla_total_size(attrlen)))) return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_nohdr(skbuff* skb, int attrlen, const void* data) {
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(static_cast<u32>(attrlen)))) return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(skbuff* skb, int attrlen, const void* data) {
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(static_cast<u32>(attrlen)))) return -EMSGSIZE;
    memcpy(skb_put(skb, static_cast<u32>(attrlen)), data, static_cast<size_t>(attrlen));
    return 0;
}

nlattr* nla_nest_start(skbuff* skb, int attrtype) {
    auto* start = reinterpret_cast<nlattr*>(skb->tail);
    if (nla_put(skb, attrtype | NLA_F_NESTED, 0, nullptr) < 0) return nullptr;
    return start;
}

int nla_nest_end(skbuff* skb, nlattr* start) {
    start->attr_len = static_cast<u16>(skb->tail - reinterpret_cast<u8*>(start));
    return static_cast<int>(skb->len);
}

void nla_nest_cancel(skbuff* skb, nlattr* start) {
    if (start) skb_trim(skb, static_cast<u32>(reinterpret_cast<u8*>(start) - skb->data));
}

nlmsghdr* __nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int len, int flags) {
    int size = nlmsg_msg_size(len);
    auto* nlh = reinterpret_cast<nlmsghdr*>(skb_put(skb, NLMSG_ALIGN(static_cast<u32>(size))));
    nlh->nlmsg_type = static_cast<u16>(type);
    nlh->nlmsg_len = static_cast<u32>(size);
    nlh->nlmsg_flags = static_cast<u16>(flags);
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    if (NLMSG_ALIGN(static_cast<u32>(size)) != static_cast<u32>(size))
        memset(reinterpret_cast<u8*>(nlmsg_data(nlh)) + len, 0, NLMSG_ALIGN(static_cast<u32>(size)) - static_cast<u32>(size));
    return nlh;
}

nlmsghdr* nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int payload, int flags) {
    if (skb_tailroom(skb) < static_cast<u32>(nlmsg_total_size(payload))) return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

void nlmsg_end(skbuff* skb, nlmsghdr* nlh) { nlh->nlmsg_len = static_cast<u32>(skb->tail - reinterpret_cast<u8*>(nlh)); }

void nlmsg_cancel(skbuff* skb, nlmsghdr* nlh) { skb_trim(skb, static_cast<u32>(reinterpret_cast<u8*>(nlh) - skb->data)); }

skbuff* nlmsg_new(size_t payload, gfp_t flags) {
    return alloc_skb(static_cast<u32>(nlmsg_total_size(static_cast<int>(payload))), flags);
}
EXPORT_SYMBOL(nla_append);
EXPORT_SYMBOL(nla_find);
EXPORT_SYMBOL(nla_memcmp);
EXPORT_SYMBOL(nla_memcpy);
EXPORT_SYMBOL(nla_parse);
EXPORT_SYMBOL(nla_policy_len);
EXPORT_SYMBOL(__nla_put);
EXPORT_SYMBOL(nla_put);
EXPORT_SYMBOL(__nla_put_nohdr);
EXPORT_SYMBOL(nla_put_nohdr);
EXPORT_SYMBOL(__nla_reserve);
EXPORT_SYMBOL(nla_reserve);
EXPORT_SYMBOL(__nla_reserve_nohdr);
EXPORT_SYMBOL(nla_reserve_nohdr);
EXPORT_SYMBOL(nla_strcmp);
EXPORT_SYMBOL(nla_strlcpy);
EXPORT_SYMBOL(nla_validate);
