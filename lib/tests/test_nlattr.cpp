// Netlink attributes: the policy rules, parsing with left-over bytes, the
// typed copies and comparisons, and building attributes in a packet.
#include <net/netlink.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace {

// A stream built by hand: attributes of the given type and payload, each
// padded to 4 bytes.
struct stream {
    alignas(4) u8 buf[128] = {};
    int len = 0;
    nlattr* add(u16 type, const void* payload, int n) {
        auto* a = reinterpret_cast<nlattr*>(buf + len);
        a->attr_len = static_cast<u16>(NLA_HDRLEN + n);
        a->attr_type = type;
        if (n) memcpy(a + 1, payload, static_cast<size_t>(n));
        len += static_cast<int>(NLA_ALIGN(a->attr_len));
        return a;
    }
    const nlattr* head() const { return reinterpret_cast<const nlattr*>(buf); }
};

}  // namespace

KTEST_SUITE(nlattr_policy_rules) {
    // Each case: policy type and bound, payload, the result.
    static const struct {
        u16 type, bound;
        const char* payload;
        int n;
        int want;
    } cases[] = {
        {NLA_STRING, 3, "abc", 4, 0},          // "abc" and its NUL
        {NLA_STRING, 2, "abc", 4, -ERANGE},
        {NLA_STRING, 0, "", 0, -ERANGE},
        {NLA_FLAG, 0, "x", 1, -ERANGE},
        {NLA_FLAG, 0, "", 0, 0},
        {NLA_NESTED, 0, "", 0, 0},             // an empty nest
        {NLA_NESTED, 0, "ab", 2, -ERANGE},
        {NLA_NESTED, 8, "abcd", 4, -ERANGE},   // the bound counts for a nest too
        {NLA_U32, 0, "abc", 3, -ERANGE},
        {NLA_U32, 0, "abcd", 4, 0},
        {NLA_U16, 4, "ab", 2, -ERANGE},
        {NLA_MSECS, 0, "abcdefg", 7, -ERANGE},
        {NLA_NUL_STRING, 0, "abc", 3, -EINVAL},
        {NLA_NUL_STRING, 3, "abc\0", 4, 0},
        {NLA_NUL_STRING, 2, "abc\0", 4, -EINVAL},  // no NUL within the bound
        {NLA_NUL_STRING, 3, "ab\0\0xyz", 7, -ERANGE},  // then the string rule: too long
        {NLA_BINARY, 2, "abc", 3, -ERANGE},
        {NLA_BINARY, 0, "abcdefgh", 8, 0},
        {NLA_S8, 0, "", 0, -ERANGE},
    };
    for (const auto& c : cases) {
        stream s;
        s.add(1, c.payload, c.n);
        const nla_policy policy[2] = {{}, {c.type, c.bound}};
        int got = nla_validate(s.head(), s.len, 1, policy);
        if (got != c.want) pr_err("  policy type %u bound %u payload %d: %d, want %d\n", c.type, c.bound, c.n, got, c.want);
        KT_EXPECT_EQ(t, got, c.want);
    }

    // A structure of 6 bytes, then attributes: the first inner one must fit.
    u8 compat[16] = {};
    const nla_policy cp[2] = {{}, {NLA_NESTED_COMPAT, 6}};
    auto* inner = reinterpret_cast<nlattr*>(compat + 8);
    inner->attr_len = 8;
    inner->attr_type = 1;
    stream s;
    s.add(1, compat, 16);
    KT_EXPECT_EQ(t, nla_validate(s.head(), s.len, 1, cp), 0);
    inner->attr_len = 12;  // past the nest
    stream s2;
    s2.add(1, compat, 16);
    KT_EXPECT_EQ(t, nla_validate(s2.head(), s2.len, 1, cp), -ERANGE);
    stream s3;
    s3.add(1, compat, 10);  // room for the structure, not for a header
    KT_EXPECT_EQ(t, nla_validate(s3.head(), s3.len, 1, cp), -ERANGE);

    // The room a policy's attributes need.
    const nla_policy room[4] = {{NLA_U32, 0}, {NLA_STRING, 5}, {NLA_FLAG, 0}, {NLA_U8, 0}};
    KT_EXPECT_EQ(t, nla_policy_len(room, 4), 8 + 12 + 0 + 8);
}

KTEST_SUITE(nlattr_parse_and_copies) {
    stream s;
    s.add(1, "hello", 5);  // 9 bytes, 12 with padding
    KT_EXPECT_EQ(t, s.len, 12);
    s.add(2, "abcd", 4);
    s.add(0, "bad", 3);                // type 0: never validated
    s.add(7, "way too long", 12);      // above maxtype: the same
    s.add(2, "efgh", 4);               // replaces the first of type 2
    const int whole = s.len;
    // A last header claiming 12 bytes where 6 are left.
    auto* tail = reinterpret_cast<nlattr*>(s.buf + s.len);
    tail->attr_len = 12;
    tail->attr_type = 1;
    s.len += 6;
    const nla_policy policy[3] = {{}, {NLA_STRING, 8}, {NLA_U32, 0}};
    const nla_policy strict[8] = {{}, {NLA_STRING, 8}, {NLA_U32, 0}, {}, {}, {}, {}, {NLA_U8, 0}};
    nlattr* tb[3];
    KT_EXPECT_EQ(t, nla_parse(tb, 2, s.head(), s.len, policy), 0);
    KT_ASSERT(t, tb[1] && tb[2]);
    KT_EXPECT_EQ(t, nla_memcmp(tb[2], "efgh", 4), 0);
    KT_EXPECT(t, nla_memcmp(tb[2], "efg", 3) > 0);
    KT_EXPECT(t, nla_find(s.head(), s.len, 2) == reinterpret_cast<nlattr*>(s.buf + 12));
    KT_EXPECT_EQ(t, nla_validate(s.head(), whole, 7, strict), 0);
    // With maxtype 7 the type-7 attribute is checked: 12 bytes are no flag.
    const nla_policy flag7[8] = {{}, {NLA_STRING, 8}, {NLA_U32, 0}, {}, {}, {}, {}, {NLA_FLAG, 0}};
    KT_EXPECT_EQ(t, nla_validate(s.head(), whole, 7, flag7), -ERANGE);

    char dst[4];
    KT_EXPECT_EQ(t, nla_strlcpy(dst, tb[1], sizeof dst), 5u);
    KT_EXPECT_STREQ(t, dst, "hel");
    KT_EXPECT_EQ(t, nla_strcmp(tb[1], "hello"), 0);
    KT_EXPECT(t, nla_strcmp(tb[1], "hell") > 0);
    char big[8];
    memset(big, '#', sizeof big);
    KT_EXPECT_EQ(t, nla_memcpy(big, tb[1], sizeof big), 5);
    KT_EXPECT(t, !memcmp(big, "hello\0\0\0", 8));
}

KTEST_SUITE(nlattr_building) {
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    u32 room = skb_tailroom(skb);
    KT_EXPECT_EQ(t, nla_put(skb, 3, 5, "abcde"), 0);
    auto* a = reinterpret_cast<nlattr*>(skb->data);
    KT_EXPECT_EQ(t, a->attr_len, 9u);
    KT_EXPECT_EQ(t, skb->len, 12u);
    KT_EXPECT(t, !memcmp(a + 1, "abcde\0\0\0", 8));
    KT_EXPECT_EQ(t, nla_put_nohdr(skb, 3, "xyz"), 0);
    KT_EXPECT_EQ(t, skb->len, 16u);
    KT_EXPECT(t, !memcmp(skb->data + 12, "xyz\0", 4));
    KT_EXPECT_EQ(t, nla_append(skb, 3, "pqr"), 0);  // no padding
    KT_EXPECT_EQ(t, skb->len, 19u);
    nlattr* r = nla_reserve(skb, 4, 2);
    KT_ASSERT(t, r);
    KT_EXPECT_EQ(t, r->attr_len, 6u);
    KT_EXPECT_EQ(t, skb->len, 27u);
    // Out of room: null and -EMSGSIZE, the packet unchanged.
    int left = static_cast<int>(skb_tailroom(skb));
    KT_EXPECT(t, room > 27u);
    KT_EXPECT(t, nla_reserve(skb, 5, left) == nullptr);
    KT_EXPECT(t, nla_reserve_nohdr(skb, left + 1) == nullptr);
    KT_EXPECT_EQ(t, nla_put(skb, 5, left, skb->data), -EMSGSIZE);
    KT_EXPECT_EQ(t, nla_append(skb, left + 1, skb->data), -EMSGSIZE);
    KT_EXPECT_EQ(t, skb->len, 27u);
    kfree_skb(skb);
}
