// Domains drivers give the regulatory core, on a wiphy of the suite's own
// (2412, 5180, 5260 and 5500 MHz): a self-managed device's domain made its
// own at once under RTNL, applied to its channels (power, radar, a
// channel outside every rule disabled) and announced to the regulatory
// listeners as the device's own change, refused for other devices and for
// a domain without valid rules; the custom rules of an ordinary device;
// the DFS region lookup and the U-NII bands. And nl80211's commands as the
// generic-netlink controller lists them.
#include <net/cfg80211.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "net/wireless/core.h"
#include "net/wireless/nl80211-internal.h"

namespace {

// A generic netlink socket listening to nl80211's "regulatory" group, its
// number found the way user space finds it (the controller's family
// query).
struct reg_listener {
    socket* sock = nullptr;
    static constexpr int kBuf = 16384;  // the family's reply lists all its operations
    u8* buf = static_cast<u8*>(kmalloc(kBuf, GFP_KERNEL));

    static const nlattr* find(const u8* p, int len, u16 type) {
        while (len >= 4) {
            auto* a = reinterpret_cast<const nlattr*>(p);
            if (a->attr_len < 4 || a->attr_len > len) return nullptr;
            if ((a->attr_type & 0x3fff) == type) return a;
            int step = (a->attr_len + 3) & ~3;
            p += step;
            len -= step;
        }
        return nullptr;
    }
    // One message, or its length 0 when none came.
    int recv() {
        kvec v = {buf, kBuf};
        msghdr m = {};
        int n = kernel_recvmsg(sock, &m, &v, 1, kBuf, MSG_DONTWAIT);
        return n < 0 ? 0 : n;
    }
    // CTRL_CMD_GETFAMILY (3) for "nl80211": the reply's attributes and
    // their length, or none.
    const u8* query_family(int* len) {
        if (!buf || sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock)) return nullptr;
        sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
        if (kernel_bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) return nullptr;
        u8 req[32] = {};
        auto* h = reinterpret_cast<nlmsghdr*>(req);
        h->nlmsg_len = 16 + 4 + 4 + 8;
        h->nlmsg_type = 0x10;  // the controller
        h->nlmsg_flags = NLM_F_REQUEST;
        h->nlmsg_seq = 1;
        req[16] = 3;
        req[17] = 1;
        auto* a = reinterpret_cast<nlattr*>(req + 20);
        a->attr_len = 4 + 8;
        a->attr_type = 2;
        memcpy(req + 24, "nl80211", 8);
        sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        kvec v = {req, h->nlmsg_len};
        if (kernel_sendmsg(sock, &m, &v, 1, h->nlmsg_len) < 0) return nullptr;
        int n = recv();
        if (n < 20) return nullptr;
        *len = n - 20;
        return buf + 20;
    }
    // One attribute of the controller's answer, or none.
    const nlattr* family_attr(u16 type) {
        int len;
        const u8* attrs = query_family(&len);
        return attrs ? find(attrs, len, type) : nullptr;
    }
    // Joins the "regulatory" group: the family's groups (attribute 7),
    // each a name (1) and a number (2).
    bool open() {
        int len;
        const u8* attrs = query_family(&len);
        if (!attrs) return false;
        const nlattr* groups = find(attrs, len, 7);
        if (!groups) return false;
        const u8* g = reinterpret_cast<const u8*>(groups) + 4;
        int left = groups->attr_len - 4;
        while (left >= 4) {
            auto* entry = reinterpret_cast<const nlattr*>(g);
            if (entry->attr_len < 4 || entry->attr_len > left) break;
            const nlattr* name = find(g + 4, entry->attr_len - 4, 1);
            const nlattr* id = find(g + 4, entry->attr_len - 4, 2);
            if (name && id && !strcmp(reinterpret_cast<const char*>(name) + 4, "regulatory")) {
                u32 grp = *reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(id) + 4);
                return kernel_setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, reinterpret_cast<char*>(&grp),
                                         sizeof grp) == 0;
            }
            int step = (entry->attr_len + 3) & ~3;
            g += step;
            left -= step;
        }
        return false;
    }
    ~reg_listener() {
        if (sock) sock_release(sock);
        kfree(buf);
    }
};

const cfg80211_ops no_ops = {};

struct radio {
    wiphy* w = nullptr;
    ieee80211_channel ch2[1] = {}, ch5[3] = {};
    ieee80211_rate r2[4] = {}, r5[3] = {};
    ieee80211_supported_band b2 = {}, b5 = {};

    bool make(u32 reg_flags) {
        w = wiphy_new(&no_ops, 0);
        if (!w) return false;
        ch2[0].center_freq = 2412;
        ch2[0].band = NL80211_BAND_2GHZ;
        static constexpr u16 f5[] = {5180, 5260, 5500};
        for (int i = 0; i < 3; i++) ch5[i].center_freq = f5[i], ch5[i].band = NL80211_BAND_5GHZ;
        // Each band's mandatory rates.
        static constexpr u16 rate2[] = {10, 20, 55, 110}, rate5[] = {60, 120, 240};
        for (int i = 0; i < 4; i++) r2[i].bitrate = rate2[i];
        for (int i = 0; i < 3; i++) r5[i].bitrate = rate5[i];
        b2 = {ch2, r2, NL80211_BAND_2GHZ, 1, 4, {}, {}};
        b5 = {ch5, r5, NL80211_BAND_5GHZ, 3, 3, {}, {}};
        w->bands[NL80211_BAND_2GHZ] = &b2;
        w->bands[NL80211_BAND_5GHZ] = &b5;
        w->interface_modes = 1u << NL80211_IFTYPE_STATION;
        w->regulatory_flags = reg_flags;
        if (wiphy_register(w)) {
            wiphy_free(w);
            w = nullptr;
            return false;
        }
        return true;
    }
    ~radio() {
        if (!w) return;
        wiphy_unregister(w);
        wiphy_free(w);
    }
};

// "XY", FCC's DFS rules: 2.4 GHz at 20 dBm, 5170-5250 at 23 dBm, 5250-5330
// at 20 dBm with radar detection; nothing above.
ieee80211_regdomain* make_domain(bool valid) {
    auto* rd = static_cast<ieee80211_regdomain*>(kzalloc(sizeof(ieee80211_regdomain) + 3 * sizeof(ieee80211_reg_rule),
                                                         GFP_KERNEL));
    if (!rd) return nullptr;
    rd->n_reg_rules = 3;
    rd->alpha2[0] = 'X';
    rd->alpha2[1] = 'Y';
    rd->dfs_region = 1;
    const struct {
        u32 start, end, bw, eirp, flags;
    } rules[] = {{2402000, 2482000, 40000, 2000, 0},
                 {5170000, 5250000, 80000, 2300, 0},
                 {5250000, 5330000, 80000, 2000, NL80211_RRF_DFS}};
    for (int i = 0; i < 3; i++) {
        rd->reg_rules[i].freq_range = {rules[i].start, rules[i].end, rules[i].bw};
        rd->reg_rules[i].power_rule = {0, rules[i].eirp};
        rd->reg_rules[i].flags = rules[i].flags;
    }
    if (!valid) rd->reg_rules[1].freq_range.end_freq_khz = rd->reg_rules[1].freq_range.start_freq_khz;
    return rd;
}

struct rule_row {
    u32 start, end, bw, gain, eirp, flags, cac;
};

// A domain of the given rules, as the agent's answer would bring it.
template <size_t N>
ieee80211_regdomain* domain_of(const char* alpha2, u32 dfs_region, const rule_row (&rows)[N]) {
    auto* rd = static_cast<ieee80211_regdomain*>(
        kzalloc(sizeof(ieee80211_regdomain) + N * sizeof(ieee80211_reg_rule), GFP_KERNEL));
    if (!rd) return nullptr;
    rd->n_reg_rules = N;
    rd->alpha2[0] = alpha2[0];
    rd->alpha2[1] = alpha2[1];
    rd->dfs_region = dfs_region;
    for (size_t i = 0; i < N; i++) {
        rd->reg_rules[i].freq_range = {rows[i].start, rows[i].end, rows[i].bw};
        rd->reg_rules[i].power_rule = {rows[i].gain, rows[i].eirp};
        rd->reg_rules[i].flags = rows[i].flags;
        rd->reg_rules[i].dfs_cac_ms = rows[i].cac;
    }
    return rd;
}

bool rules_equal(const ieee80211_regdomain* rd, const rule_row* rows, u32 n) {
    if (!rd || rd->n_reg_rules != n) return false;
    for (u32 i = 0; i < n; i++) {
        const ieee80211_reg_rule& r = rd->reg_rules[i];
        const rule_row& w = rows[i];
        if (r.freq_range.start_freq_khz != w.start || r.freq_range.end_freq_khz != w.end ||
            r.freq_range.max_bandwidth_khz != w.bw || r.power_rule.max_antenna_gain != w.gain ||
            r.power_rule.max_eirp != w.eirp || r.flags != w.flags || r.dfs_cac_ms != w.cac)
            return false;
    }
    return true;
}

// Waits (RTNL held on return) until the regulatory work made a hint for
// the code the unanswered last request.
bool await_request(const char* alpha2) {
    for (int i = 0; i < 400; i++) {
        rtnl_lock();
        if (reg_is_valid_request(alpha2)) return true;
        rtnl_unlock();
        msleep(5);
    }
    rtnl_lock();
    return false;
}

// Answers an unanswered last request for the code in force (at start-up,
// the core's for the world domain) as the agent would. RTNL held.
void answer_with_current() {
    const regulatory_request* lr = get_last_request();
    const ieee80211_regdomain* cur = get_cfg80211_regdom();
    if (!lr || lr->processed || !cur || lr->alpha2[0] != cur->alpha2[0] || lr->alpha2[1] != cur->alpha2[1]) return;
    const size_t size = sizeof(ieee80211_regdomain) + cur->n_reg_rules * sizeof(ieee80211_reg_rule);
    if (auto* answer = static_cast<ieee80211_regdomain*>(kmemdup(cur, size, GFP_KERNEL))) set_regdom(answer);
}

}  // namespace

// Rules two domains both allow: each overlapping pair cut to the common
// range, the smaller bandwidth, power and gain, the longer CAC time, the
// flags of both; a rule another with the same flags holds adds nothing.
KTEST_SUITE(wireless_reg_intersect) {
    constexpr u32 DFS = NL80211_RRF_DFS, AUTO = NL80211_RRF_AUTO_BW, NOIR = NL80211_RRF_NO_IR;
    const rule_row a[] = {{2402000, 2482000, 40000, 600, 2000, 0, 0},
                          {5170000, 5250000, 80000, 0, 2300, AUTO, 0},
                          {5250000, 5330000, 80000, 0, 2300, AUTO | DFS, 0}};
    const rule_row b[] = {{2412000, 2462000, 40000, 300, 1700, NOIR, 0},
                          {2422000, 2452000, 20000, 300, 1700, NOIR, 0},  // inside the first: adds nothing
                          {5150000, 5350000, 160000, 0, 2000, AUTO | DFS, 30000}};
    const rule_row both[] = {{2412000, 2462000, 40000, 300, 1700, NOIR, 0},
                             // Automatic 160 MHz cut to the common 80 MHz range.
                             {5170000, 5250000, 80000, 0, 2000, AUTO | DFS, 30000},
                             {5250000, 5330000, 80000, 0, 2000, AUTO | DFS, 30000}};
    ieee80211_regdomain* ra = domain_of("XY", 1, a);
    ieee80211_regdomain* rb = domain_of("ZY", 1, b);
    const rule_row far[] = {{5735000, 5835000, 80000, 0, 2000, 0, 0}};
    ieee80211_regdomain* rfar = domain_of("ZZ", 2, far);
    KT_ASSERT(t, ra && rb && rfar);
    ieee80211_regdomain* r = regdom_intersect(ra, rb);
    KT_EXPECT(t, r && r->alpha2[0] == '9' && r->alpha2[1] == '8' && r->dfs_region == 1);
    KT_EXPECT(t, rules_equal(r, both, 3));
    kfree(r);
    // Nothing in common, or a side without rules: no domain.
    KT_EXPECT(t, !regdom_intersect(ra, rfar));
    KT_EXPECT(t, !regdom_intersect(ra, nullptr));

    // A driver's hint after the user's country: the rules both allow are
    // in force, the device keeps its driver's own; a driver's answer with
    // nothing in common fails and the world domain returns.
    radio plain;
    KT_ASSERT(t, plain.make(0));
    rtnl_lock();
    answer_with_current();
    rtnl_unlock();
    KT_EXPECT_EQ(t, regulatory_hint_user("XY", 0), 0);
    if (await_request("XY")) {
        KT_EXPECT_EQ(t, set_regdom(ra), 0);
        ra = nullptr;
    }
    KT_EXPECT(t, get_cfg80211_regdom() && get_cfg80211_regdom()->alpha2[0] == 'X');
    rtnl_unlock();
    KT_EXPECT_EQ(t, regulatory_hint(plain.w, "ZY"), 0);
    if (await_request("ZY")) {
        KT_EXPECT(t, get_last_request()->intersect);
        KT_EXPECT_EQ(t, set_regdom(rb), 0);
        KT_EXPECT(t, plain.w->regd == rb);
        rb = nullptr;
        const ieee80211_regdomain* cur = get_cfg80211_regdom();
        KT_EXPECT(t, cur && cur->alpha2[0] == '9' && cur->alpha2[1] == '8' && rules_equal(cur, both, 3));
        // The device's channels follow its own rules: 5180 MHz needs
        // radar detection.
        KT_EXPECT(t, plain.ch5[0].flags & IEEE80211_CHAN_RADAR);
    }
    rtnl_unlock();
    KT_EXPECT_EQ(t, regulatory_hint(plain.w, "ZZ"), 0);
    if (await_request("ZZ")) {
        KT_EXPECT_EQ(t, set_regdom(rfar), -EINVAL);
        rfar = nullptr;
        const ieee80211_regdomain* cur = get_cfg80211_regdom();
        KT_EXPECT(t, cur && cur->alpha2[0] == '0' && cur->alpha2[1] == '0');
    }
    rtnl_unlock();
    // The restore asks for the world domain, then the user's country
    // again: answered as the agent would, then left unanswered, so its
    // time-out forgets the user's choice and the world domain stays.
    KT_EXPECT(t, await_request("00"));
    answer_with_current();
    rtnl_unlock();
    KT_EXPECT(t, await_request("XY"));
    rtnl_unlock();
    msleep(3500);
    KT_EXPECT(t, await_request("00"));
    KT_EXPECT(t, get_cfg80211_regdom() && get_cfg80211_regdom()->alpha2[0] == '0');
    rtnl_unlock();
    kfree(ra);
    kfree(rb);
    kfree(rfar);
}

KTEST_SUITE(wireless_self_managed_regd) {
    radio self, plain;
    KT_ASSERT(t, self.make(REGULATORY_WIPHY_SELF_MANAGED) && plain.make(0));
    reg_listener events;
    KT_ASSERT(t, events.open());
    while (events.recv()) {
    }
    ieee80211_regdomain* rd = make_domain(true);
    ieee80211_regdomain* bad = make_domain(false);
    KT_ASSERT(t, rd && bad);
    rtnl_lock();
    const u32 global_dfs = reg_get_dfs_region(plain.w);
    // Only a self-managed device sets its own domain, and only a valid one.
    KT_EXPECT_EQ(t, regulatory_set_wiphy_regd_sync_rtnl(plain.w, rd), -EPERM);
    KT_EXPECT_EQ(t, regulatory_set_wiphy_regd_sync_rtnl(self.w, bad), -EINVAL);
    KT_EXPECT(t, !self.w->regd);
    KT_EXPECT_EQ(t, regulatory_set_wiphy_regd_sync_rtnl(self.w, rd), 0);
    const ieee80211_regdomain* own = self.w->regd;
    KT_ASSERT(t, own && own != rd);  // a copy: the caller keeps its record
    KT_EXPECT(t, own->alpha2[0] == 'X' && own->alpha2[1] == 'Y');
    KT_EXPECT_EQ(t, reg_get_dfs_region(self.w), 1u);
    KT_EXPECT_EQ(t, reg_get_dfs_region(plain.w), global_dfs);
    // Its channels under the domain, by table.
    const struct {
        ieee80211_channel* c;
        bool disabled, radar;
        int power;
    } chans[] = {{&self.ch2[0], false, false, 20},
                 {&self.ch5[0], false, false, 23},
                 {&self.ch5[1], false, true, 20},
                 {&self.ch5[2], true, false, -1}};
    for (const auto& c : chans) {
        KT_EXPECT_EQ(t, !!(c.c->flags & IEEE80211_CHAN_DISABLED), c.disabled);
        KT_EXPECT_EQ(t, !!(c.c->flags & IEEE80211_CHAN_RADAR), c.radar);
        if (c.power >= 0) KT_EXPECT_EQ(t, c.c->max_power, c.power);
    }
    KT_EXPECT(t, !plain.w->regd);  // the refused device has none of its own
    rtnl_unlock();
    // The one change was announced as the device's own (command 113):
    // its index, set by its driver, the country, self-managed.
    // (The global domain's own changes, command 36, may come between.)
    int n;
    while ((n = events.recv()) >= 20 && events.buf[16] == 36) {
    }
    KT_ASSERT(t, n >= 20);
    KT_EXPECT_EQ(t, events.buf[16], 113);
    const u8* attrs = events.buf + 20;
    const nlattr* idx = reg_listener::find(attrs, n - 20, 1);
    const nlattr* init = reg_listener::find(attrs, n - 20, 48);
    const nlattr* type = reg_listener::find(attrs, n - 20, 49);
    const nlattr* cc = reg_listener::find(attrs, n - 20, 33);
    KT_EXPECT(t, idx && *reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(idx) + 4) ==
                            static_cast<u32>(get_wiphy_idx(self.w)));
    KT_EXPECT(t, init && reinterpret_cast<const u8*>(init)[4] == NL80211_REGDOM_SET_BY_DRIVER);
    KT_EXPECT(t, type && reinterpret_cast<const u8*>(type)[4] == 0);
    KT_EXPECT(t, cc && !memcmp(reinterpret_cast<const u8*>(cc) + 4, "XY", 3));
    KT_EXPECT(t, reg_listener::find(attrs, n - 20, 216));
    // And nothing for the refused ones.
    while ((n = events.recv()) >= 20 && events.buf[16] == 36) {
    }
    KT_EXPECT_EQ(t, n, 0);

    // An indoor hint (nl80211's user hint type 2) names no country: the
    // regulatory work notes that the devices are indoors. Hints wait while
    // the last request is unanswered (no agent runs here): it is answered
    // as the agent would, with the rules in force.
    KT_EXPECT_EQ(t, regulatory_hint_indoor_user(), 0);
    rtnl_lock();
    const regulatory_request* lr = get_last_request();
    const ieee80211_regdomain* cur = get_cfg80211_regdom();
    if (lr && !lr->processed && cur && lr->alpha2[0] == cur->alpha2[0] && lr->alpha2[1] == cur->alpha2[1]) {
        const size_t size = sizeof(ieee80211_regdomain) + cur->n_reg_rules * sizeof(ieee80211_reg_rule);
        auto* answer = static_cast<ieee80211_regdomain*>(kmemdup(cur, size, GFP_KERNEL));
        KT_ASSERT(t, answer);
        set_regdom(answer);
    }
    rtnl_unlock();
    for (int i = 0; i < 400 && !regulatory_indoor_allowed(); i++) msleep(5);
    KT_EXPECT(t, regulatory_indoor_allowed());

    // Custom rules on an ordinary device: channels outside them disabled
    // for good (in the declared flags too).
    radio custom;
    KT_ASSERT(t, custom.make(REGULATORY_CUSTOM_REG));
    wiphy_apply_custom_regulatory(custom.w, rd);
    KT_EXPECT(t, custom.ch5[2].orig_flags & IEEE80211_CHAN_DISABLED);
    KT_EXPECT(t, custom.ch5[1].flags & IEEE80211_CHAN_RADAR);
    KT_EXPECT_EQ(t, custom.ch5[0].max_power, 23);
    kfree(rd);
    kfree(bad);

    const struct {
        int freq, unii;
    } unii[] = {{5150, 0}, {5250, 0}, {5251, 1}, {5350, 1}, {5470, 2}, {5500, 3}, {5725, 3},
                {5726, 4}, {5825, 4}, {5826, -EINVAL}, {2412, -EINVAL}};
    for (const auto& u : unii) KT_EXPECT_EQ(t, cfg80211_get_unii(u.freq), u.unii);

    // The names drivers print for who set the domain.
    const char* const names[] = {"core", "user", "driver", "country IE"};
    for (u32 i = 0; i < 4; i++) KT_EXPECT_STREQ(t, reg_initiator_name(static_cast<nl80211_reg_initiator>(i)), names[i]);
}

// The family's commands as the controller lists them to user space, in
// the table's order: each an entry of the operations list (attribute 6)
// with the command (1) and its flags (2: 1 administrators only, 2 request,
// 4 dump, 8 validated). Most are administrators' requests.
KTEST_SUITE(nl80211_command_listing) {
    static constexpr u8 order[] = {
        1,  2,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17,  18,  19, 20,  21, 107, 22,  23,  24,
        25, 31, 26, 27, 28, 29, 33, 32, 75, 76, 37, 38, 39, 40,  43,  44, 46,  48, 49,  50,  52,  53,
        54, 55, 56, 57, 58, 59, 67, 61, 62, 63, 65, 66, 68, 69,  108, 109, 73, 74, 79,  82,  81,  83,
        84, 85, 87, 89, 90, 92, 93, 94, 95, 96, 98, 99, 100, 101, 102, 103, 104, 105, 106, 111, 112};
    const struct {
        u8 cmd;
        u32 flags;
    } others[] = {{1, 14}, {5, 14}, {17, 14}, {21, 15}, {107, 15}, {31, 14}, {28, 10},
                  {32, 12}, {50, 12}, {62, 10}, {73, 10}, {95, 10}, {100, 10}};
    reg_listener ctl;
    const nlattr* ops = ctl.family_attr(6);
    KT_ASSERT(t, ops);
    const u8* p = reinterpret_cast<const u8*>(ops) + 4;
    int left = ops->attr_len - 4;
    size_t i = 0;
    for (; left >= 4 && i < sizeof order; i++) {
        auto* op = reinterpret_cast<const nlattr*>(p);
        const nlattr* cmd = reg_listener::find(p + 4, op->attr_len - 4, 1);
        const nlattr* flags = reg_listener::find(p + 4, op->attr_len - 4, 2);
        KT_ASSERT(t, cmd && flags);
        u32 c = *reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(cmd) + 4);
        u32 f = *reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(flags) + 4);
        u32 want = 11;
        for (const auto& o : others)
            if (o.cmd == order[i]) want = o.flags;
        KT_EXPECT_EQ(t, c, static_cast<u32>(order[i]));
        KT_EXPECT_EQ(t, f, want);
        int step = (op->attr_len + 3) & ~3;
        p += step;
        left -= step;
    }
    KT_EXPECT_EQ(t, i, sizeof order);
    KT_EXPECT_EQ(t, left, 0);
}

// A wiphy dump for a requester that cannot take split descriptions: the
// main description, then extended capabilities, coalescing, the vendor
// lists and the last limits, each in a message of its own; the vendor
// lists hold each command's and event's OUI and sub-command.
KTEST_SUITE(nl80211_wiphy_dump_unsplit) {
    static const wiphy_vendor_command vcmds[] = {{{0x001122, 1}, 0, nullptr}, {{0x001122, 7}, 0, nullptr}};
    static const nl80211_vendor_cmd_info vevents[] = {{0x334455, 9}};
    radio r;
    KT_ASSERT(t, r.make(0));
    r.w->vendor_commands = vcmds;
    r.w->n_vendor_commands = 2;
    r.w->vendor_events = vevents;
    r.w->n_vendor_events = 1;
    reg_listener ctl;
    const nlattr* id = ctl.family_attr(1);
    KT_ASSERT(t, id);
    u8 req[28] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(req);
    h->nlmsg_len = sizeof req;
    h->nlmsg_type = *reinterpret_cast<const u16*>(reinterpret_cast<const u8*>(id) + 4);
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = 2;
    req[16] = 1;  // get_wiphy
    req[17] = 1;
    auto* a = reinterpret_cast<nlattr*>(req + 20);
    a->attr_len = 8;
    a->attr_type = 1;  // wiphy_index: this radio only
    u32 idx = static_cast<u32>(get_wiphy_idx(r.w));
    memcpy(req + 24, &idx, 4);
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    kvec v = {req, sizeof req};
    KT_ASSERT(t, kernel_sendmsg(ctl.sock, &m, &v, 1, sizeof req) == static_cast<int>(sizeof req));
    int descriptions = 0, vendor_cmds = -1, vendor_evs = -1;
    bool done = false;
    for (int tries = 0; tries < 32 && !done; tries++) {
        int n = ctl.recv();
        if (!n) break;
        for (const u8* p = ctl.buf; n >= 16 && !done;) {
            auto* mh = reinterpret_cast<const nlmsghdr*>(p);
            if (mh->nlmsg_len < 16 || static_cast<int>(mh->nlmsg_len) > n) break;
            if (mh->nlmsg_type == NLMSG_DONE || mh->nlmsg_type == 2) {
                done = true;
                break;
            }
            if (mh->nlmsg_len >= 20 && p[16] == 3) {
                descriptions++;
                int alen = static_cast<int>(mh->nlmsg_len) - 20;
                // Entries of a vendor list, each OUI and sub-command.
                auto count = [&](u16 type, const nl80211_vendor_cmd_info* want) {
                    const nlattr* l = reg_listener::find(p + 20, alen, type);
                    if (!l) return -1;
                    int k = 0;
                    for (int off = 4; off + 12 <= l->attr_len; off += 12, k++) {
                        auto* e = reinterpret_cast<const nlattr*>(reinterpret_cast<const u8*>(l) + off);
                        if (e->attr_len != 12 || e->attr_type != k + 1 || memcmp(e + 1, &want[k], 8)) return -2;
                    }
                    return k;
                };
                static const nl80211_vendor_cmd_info want_cmds[] = {vcmds[0].info, vcmds[1].info};
                if (int k = count(197, want_cmds); k != -1) vendor_cmds = k;
                if (int k = count(198, vevents); k != -1) vendor_evs = k;
            }
            int step = (static_cast<int>(mh->nlmsg_len) + 3) & ~3;
            p += step;
            n -= step;
        }
    }
    KT_EXPECT(t, done);
    KT_EXPECT_EQ(t, descriptions, 5);
    KT_EXPECT_EQ(t, vendor_cmds, 2);
    KT_EXPECT_EQ(t, vendor_evs, 1);
}

// A domain as user space reads it: a rule stored without a bandwidth
// reports the widest its contiguous neighbours allow (here 5170 to 5330
// MHz: 160 MHz), the others their own.
KTEST_SUITE(nl80211_regdom_rules_out) {
    ieee80211_regdomain* rd = make_domain(true);
    KT_ASSERT(t, rd);
    rd->reg_rules[1].freq_range.max_bandwidth_khz = 0;
    skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    KT_ASSERT(t, skb);
    auto* head = reinterpret_cast<const u8*>(skb->tail);
    KT_ASSERT(t, nl80211_impl::nl80211_put_regdom(rd, skb) == 0);
    int len = static_cast<int>(skb->tail - head);
    const nlattr* rules = reg_listener::find(head, len, 34);
    KT_ASSERT(t, rules);
    static constexpr u32 want[] = {40000, 160000, 80000};
    const u8* p = reinterpret_cast<const u8*>(rules) + 4;
    int left = rules->attr_len - 4;
    int i = 0;
    for (; left >= 4 && i < 3; i++) {
        auto* rule = reinterpret_cast<const nlattr*>(p);
        const nlattr* bw = reg_listener::find(p + 4, rule->attr_len - 4, 4);  // maximum bandwidth
        KT_EXPECT(t, bw && *reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(bw) + 4) == want[i]);
        int step = (rule->attr_len + 3) & ~3;
        p += step;
        left -= step;
    }
    KT_EXPECT_EQ(t, i, 3);
    kfree_skb(skb);
    kfree(rd);
}
