// The wireless core's rules on a small registered wiphy of the suite's own
// (channels 1, 6 and 13, four 802.11b rates, stations and an AP in one
// combination, monitors in software): key validation, interface
// combinations, the world domain's rules, the BSS table and element search.
#include <net/cfg80211.h>
#include <net/inet_common.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/net.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/notifier.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "net/wireless/core.h"
#include "net/wireless/mesh.h"
#include "net/wireless/nl80211-internal.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr u32 VENDOR_CIPHER = 0x00101010;
constexpr u32 ciphers[] = {WLAN_CIPHER_SUITE_WEP40, WLAN_CIPHER_SUITE_WEP104, WLAN_CIPHER_SUITE_CCMP, VENDOR_CIPHER};
constexpr ieee80211_iface_limit limits[] = {{2, 1u << NL80211_IFTYPE_STATION}, {1, 1u << NL80211_IFTYPE_AP}};
constexpr ieee80211_iface_combination combos[] = {{limits, 1, 3, 2, false, 0, 0}};
const cfg80211_ops no_ops = {};

struct fixture {
    const cfg80211_ops* ops = &no_ops;
    wiphy* w = nullptr;
    ieee80211_channel chans[3] = {};
    ieee80211_rate rates[4] = {};
    ieee80211_supported_band band = {};

    bool make() {
        w = wiphy_new(ops, 0);
        if (!w) return false;
        static constexpr u16 freqs[] = {2412, 2437, 2472};
        static constexpr u16 bitrates[] = {10, 20, 55, 110};
        for (int i = 0; i < 3; i++) chans[i].center_freq = freqs[i], chans[i].max_power = 20;
        for (int i = 0; i < 4; i++) rates[i].bitrate = bitrates[i];
        band = {chans, rates, NL80211_BAND_2GHZ, 3, 4, {}, {}};
        w->bands[0] = &band;
        w->interface_modes = (1u << NL80211_IFTYPE_STATION) | (1u << NL80211_IFTYPE_AP) | (1u << NL80211_IFTYPE_MONITOR);
        w->software_iftypes = 1u << NL80211_IFTYPE_MONITOR;
        w->iface_combinations = combos;
        w->n_iface_combinations = 1;
        w->cipher_suites = ciphers;
        w->n_cipher_suites = 4;
        w->signal_type = CFG80211_SIGNAL_TYPE_MBM;
        if (wiphy_register(w)) {
            wiphy_free(w);
            w = nullptr;
            return false;
        }
        return true;
    }
    ~fixture() {
        if (!w) return;
        wiphy_unregister(w);
        wiphy_free(w);
    }
};

// An interface of the fixture's wiphy, outside any registration: the
// handlers are called with it directly.
struct test_iface {
    net_device* dev = nullptr;
    wireless_dev wdev = {};

    bool make(wiphy* w, const char* name, nl80211_iftype type) {
        dev = alloc_netdev(0, name, 0, ether_setup);
        if (!dev) return false;
        wdev.wiphy = w;
        wdev.iftype = type;
        wdev.netdev = dev;
        mutex_init(&wdev.mtx);
        dev->ieee80211_ptr = &wdev;
        return true;
    }
    ~test_iface() {
        if (dev) free_netdev(dev);
    }
};

// A request's attributes, put into req from head on, parsed with the
// family's policy into tb, and the request addressed to w and target as
// the pre-handler would.
bool make_request(skbuff* req, const nlattr* head, nlattr** tb, genl_info* info, wiphy* w, void* target) {
    if (nla_parse(tb, nl80211_attr::max_attr, head, static_cast<int>(req->tail - reinterpret_cast<const u8*>(head)),
                  nl80211_impl::nl80211_policy))
        return false;
    *info = {};
    info->attrs = tb;
    info->user_ptr[0] = wiphy_to_rdev(w);
    info->user_ptr[1] = target;
    return true;
}

struct key_case {
    u32 cipher;
    int idx;
    bool pairwise;
    bool mac;
    int key_len;
    int seq_len;  // 0: none
    int want;
};

}  // namespace

KTEST_SUITE(wireless_keys) {
    fixture f;
    KT_ASSERT(t, f.make());
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    static constexpr key_case cases[] = {
        {WLAN_CIPHER_SUITE_WEP40, 2, true, true, 5, 0, 0},            // a pairwise WEP key may sit at 2
        {WLAN_CIPHER_SUITE_CCMP, 1, true, true, 16, 0, -EINVAL},      // a pairwise CCMP key may not
        {WLAN_CIPHER_SUITE_CCMP, 0, true, true, 16, 6, 0},
        {WLAN_CIPHER_SUITE_WEP40, 0, false, false, 5, 6, -EINVAL},    // WEP has no counter
        {WLAN_CIPHER_SUITE_CCMP, 1, false, false, 16, 5, -EINVAL},    // a known cipher's counter is 6 bytes
        {WLAN_CIPHER_SUITE_WEP104, 3, false, false, 5, 0, -EINVAL},   // length of the cipher's key
        {WLAN_CIPHER_SUITE_CCMP, 6, false, false, 16, 0, -EINVAL},    // six slots
        {WLAN_CIPHER_SUITE_CCMP, 1, true, false, 16, 0, -EINVAL},     // pairwise needs a peer
        {WLAN_CIPHER_SUITE_CCMP, 1, false, true, 16, 0, -EINVAL},     // a group key with a peer needs IBSS RSN
        {WLAN_CIPHER_SUITE_AES_CMAC, 4, true, true, 16, 0, -EINVAL},  // management ciphers are never pairwise
        {WLAN_CIPHER_SUITE_GCMP, 1, false, false, 16, 0, -EINVAL},    // not listed by the device
        {VENDOR_CIPHER, 1, false, false, 7, 3, 0},                    // any length of a listed vendor cipher
    };
    static const u8 bytes[32] = {1, 2, 3};
    static const u8 peer[6] = {2, 0, 0, 0, 0, 1};
    for (const key_case& c : cases) {
        key_params p = {bytes, c.seq_len ? bytes : nullptr, c.key_len, c.seq_len, c.cipher};
        KT_EXPECT_EQ(t, cfg80211_validate_key_settings(rdev, &p, c.idx, c.pairwise, c.mac ? peer : nullptr), c.want);
    }
}

// The keys a connect or an IBSS join carries, built as netlink attributes:
// any cipher the device takes at indexes 0 to 4, one default serving
// unicast and multicast, no default management key; WEP forbids HT.
namespace {

namespace K = nl80211_key_attr;
using nl80211_impl::nl80211_parse_connkeys;

struct connkey {
    u32 cipher;
    int idx;  // -1: none
    int key_len;
    enum : u8 { plain, def, def_unicast_only, defmgmt } kind;
};

// Appends one attribute (payload padded to 4 bytes); the new length.
size_t put_attr(u8* buf, size_t at, u16 type, const void* data, u16 len) {
    const u16 total = u16(4 + len);
    memcpy(buf + at, &total, 2);
    memcpy(buf + at + 2, &type, 2);
    if (len) memcpy(buf + at + 4, data, len);
    return at + ((total + 3u) & ~3u);
}

// A key list of `n` entries in `buf`; the list's own attribute.
nlattr* key_list(u8* buf, const connkey* keys, int n) {
    static const u8 bytes[32] = {9, 8, 7};
    size_t at = 4;
    for (int i = 0; i < n; i++) {
        u8 entry[96] = {};
        size_t e = put_attr(entry, 0, K::data, bytes, u16(keys[i].key_len));
        e = put_attr(entry, e, K::cipher, &keys[i].cipher, 4);
        if (keys[i].idx >= 0) {
            const u8 idx = u8(keys[i].idx);
            e = put_attr(entry, e, K::index, &idx, 1);
        }
        if (keys[i].kind == connkey::def || keys[i].kind == connkey::def_unicast_only)
            e = put_attr(entry, e, K::is_default, nullptr, 0);
        if (keys[i].kind == connkey::def_unicast_only) {
            u8 types[4];
            put_attr(types, 0, 1, nullptr, 0);  // unicast only
            e = put_attr(entry, e, K::default_types, types, 4);
        }
        if (keys[i].kind == connkey::defmgmt) e = put_attr(entry, e, K::is_default_mgmt, nullptr, 0);
        at = put_attr(buf, at, u16(i + 1), entry, u16(e));
    }
    const u16 total = u16(at);
    const u16 type = 81;
    memcpy(buf, &total, 2);
    memcpy(buf + 2, &type, 2);
    return reinterpret_cast<nlattr*>(buf);
}

}  // namespace

KTEST_SUITE(wireless_connect_keys) {
    fixture f;
    KT_ASSERT(t, f.make());
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    constexpr u32 WEP40 = WLAN_CIPHER_SUITE_WEP40, WEP104 = WLAN_CIPHER_SUITE_WEP104, CCMP = WLAN_CIPHER_SUITE_CCMP;
    static constexpr struct {
        connkey keys[2];
        int n;
        int want, def;
        bool no_ht;
    } cases[] = {
        {{{WEP104, 1, 13, connkey::def}}, 1, 0, 1, true},
        {{{CCMP, 4, 16, connkey::plain}, {WEP40, 0, 5, connkey::def}}, 2, 0, 0, true},
        {{{CCMP, 2, 16, connkey::def}}, 1, 0, 2, false},                             // not WEP: HT stays
        {{{WEP40, 0, 5, connkey::def}, {WEP40, 1, 5, connkey::def}}, 2, -EINVAL, 0, false},  // two defaults
        {{{WEP40, 0, 5, connkey::def_unicast_only}}, 1, -EINVAL, 0, false},          // default for unicast alone
        {{{CCMP, 4, 16, connkey::defmgmt}}, 1, -EINVAL, 0, false},
        {{{WEP40, 5, 5, connkey::plain}}, 1, -EINVAL, 0, false},                     // index 5
        {{{WEP40, -1, 5, connkey::plain}}, 1, -EINVAL, 0, false},                    // no index
        {{{WLAN_CIPHER_SUITE_GCMP, 1, 16, connkey::plain}}, 1, -EINVAL, 0, false},   // not the device's
        {{{WEP104, 1, 5, connkey::plain}}, 1, -EINVAL, 0, false},                    // wrong length
    };
    for (const auto& c : cases) {
        alignas(4) static u8 buf[256];
        memset(buf, 0, sizeof buf);
        cfg80211_cached_keys* keys = nullptr;
        bool no_ht = false;
        const int err = nl80211_parse_connkeys(rdev, key_list(buf, c.keys, c.n), &keys, &no_ht);
        if (!KT_EXPECT_EQ(t, err, c.want)) pr_info("connect keys: case of cipher %08x at %d\n", c.keys[0].cipher, c.keys[0].idx);
        if (err) continue;
        KT_EXPECT_EQ(t, keys->def, c.def);
        KT_EXPECT_EQ(t, keys->defmgmt, -1);
        KT_EXPECT_EQ(t, no_ht, c.no_ht);
        for (int i = 0; i < c.n; i++) {
            const key_params& p = keys->params[c.keys[i].idx];
            KT_EXPECT(t, p.cipher == c.keys[i].cipher && p.key_len == c.keys[i].key_len && p.key == keys->data[c.keys[i].idx] &&
                             p.key[0] == 9 && !p.seq);
        }
        kzfree(keys);
    }
}

// The core's start-up leaves a debugfs directory for per-wiphy files; a
// registered wiphy has its own there, which follows a rename and goes
// with the registration.
KTEST_SUITE(wireless_debugfs_dir) {
    sysfs_files dbg("/kt-wireless-dbg", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    auto is_dir = [](const char* path) {
        long fd = sys_openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0);
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
        return fd >= 0;
    };
    KT_EXPECT(t, is_dir("/kt-wireless-dbg/ieee80211"));
    char path[96];
    {
        fixture f;
        KT_ASSERT(t, f.make());
        snprintf(path, sizeof(path), "/kt-wireless-dbg/ieee80211/%s", wiphy_name(f.w));
        KT_EXPECT(t, is_dir(path));
        rtnl_lock();
        const int err = cfg80211_dev_rename(wiphy_to_rdev(f.w), "ktwiphy07");
        rtnl_unlock();
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT(t, !is_dir(path));
        KT_EXPECT(t, is_dir("/kt-wireless-dbg/ieee80211/ktwiphy07"));
    }
    KT_EXPECT(t, !is_dir("/kt-wireless-dbg/ieee80211/ktwiphy07"));
}

// Only a device that says it may leave its namespace is moved.
KTEST_SUITE(wireless_switch_netns) {
    fixture f;
    KT_ASSERT(t, f.make());
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    rtnl_lock();
    KT_EXPECT_EQ(t, cfg80211_switch_netns(rdev, &init_net), -EOPNOTSUPP);
    f.w->flags |= WIPHY_FLAG_NETNS_OK;
    KT_EXPECT_EQ(t, cfg80211_switch_netns(rdev, &init_net), 0);
    rtnl_unlock();
}

KTEST_SUITE(wireless_combinations) {
    fixture f;
    KT_ASSERT(t, f.make());
    struct combo_case {
        int sta, ap, monitor, channels;
        int want;
    };
    static constexpr combo_case cases[] = {
        {2, 1, 0, 1, 0},       {3, 0, 0, 1, -EBUSY}, {0, 2, 0, 1, -EBUSY}, {1, 1, 0, 2, -EBUSY},
        {1, 0, 1, 1, 0},       // a software monitor is in no limit, yet admitted
        {1, 0, 3, 1, -EBUSY},  // ... but it counts toward the total
    };
    for (const combo_case& c : cases) {
        int num[NUM_NL80211_IFTYPES] = {};
        num[NL80211_IFTYPE_STATION] = c.sta;
        num[NL80211_IFTYPE_AP] = c.ap;
        num[NL80211_IFTYPE_MONITOR] = c.monitor;
        KT_EXPECT_EQ(t, cfg80211_check_combinations(f.w, c.channels, 0, num), c.want);
    }
    // Radar detection asks for widths the combination does not have.
    int num[NUM_NL80211_IFTYPES] = {};
    num[NL80211_IFTYPE_AP] = 1;
    KT_EXPECT_EQ(t, cfg80211_check_combinations(f.w, 1, 1, num), -EBUSY);
}

// Channel admission's own rules, on an interface alone on its wiphy: one
// radar width at a time, no type beyond the last, a software interface
// always admitted but never for radar, a lone interface needing no
// combination unless it detects radar.
KTEST_SUITE(wireless_channel_admission) {
    fixture f;
    KT_ASSERT(t, f.make());
    test_iface ti;
    KT_ASSERT(t, ti.make(f.w, "ktadm%d", NL80211_IFTYPE_AP));
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    ieee80211_channel* chan = &f.chans[0];
    const struct row {
        nl80211_iftype type;
        u8 radar;
        int want;
    } rows[] = {
        {NL80211_IFTYPE_AP, 0, 0},
        {NL80211_IFTYPE_AP, 1u << NL80211_CHAN_WIDTH_20, -EBUSY},  // the combination detects none
        {NL80211_IFTYPE_AP, (1u << NL80211_CHAN_WIDTH_20) | (1u << NL80211_CHAN_WIDTH_40), -EINVAL},
        {NL80211_IFTYPE_MONITOR, 0, 0},
        {NL80211_IFTYPE_MONITOR, 1u << NL80211_CHAN_WIDTH_20, -EINVAL},
        {NUM_NL80211_IFTYPES, 0, -EINVAL},
    };
    rtnl_lock();
    for (const row& r : rows) {
        if (!KT_EXPECT_EQ(t, cfg80211_can_use_iftype_chan(rdev, &ti.wdev, r.type, chan, CHAN_MODE_SHARED, r.radar),
                          r.want))
            pr_err("wireless_channel_admission: type %d, radar %#x\n", r.type, r.radar);
    }
    rtnl_unlock();
}

KTEST_SUITE(wireless_world_rules) {
    fixture f;
    KT_ASSERT(t, f.make());
    rtnl_lock();
    const ieee80211_regdomain* rd = get_cfg80211_regdom();
    bool world = rd && rd->alpha2[0] == '0' && rd->alpha2[1] == '0';
    KT_EXPECT(t, world);
    if (world) {
        KT_EXPECT(t, freq_reg_info(f.w, 2412000) == &rd->reg_rules[0]);
        // 2484 MHz fits only the third rule: no OFDM, no initiating.
        const ieee80211_reg_rule* r = freq_reg_info(f.w, 2484000);
        KT_EXPECT(t, r == &rd->reg_rules[2]);
        const ieee80211_reg_rule* radar = freq_reg_info(f.w, 5260000);
        KT_EXPECT(t, !IS_ERR(radar) && (radar->flags & NL80211_RRF_DFS));
        KT_EXPECT_EQ(t, PTR_ERR(freq_reg_info(f.w, 30000000)), -ERANGE);  // no rule within 2 GHz
        KT_EXPECT_EQ(t, PTR_ERR(freq_reg_info(f.w, 2500000)), -EINVAL);  // in the band, in no rule
    }
    // The device's channels got the rules' flags at registration.
    KT_EXPECT_EQ(t, f.chans[0].flags & IEEE80211_CHAN_NO_IR, 0u);
    KT_EXPECT(t, f.chans[2].flags & IEEE80211_CHAN_NO_IR);
    rtnl_unlock();
}

KTEST_SUITE(wireless_bss_table) {
    fixture f;
    KT_ASSERT(t, f.make());
    static const u8 bssid[6] = {2, 0x42, 0, 0, 0, 1};
    // SSID "net" and a DS parameter naming channel 6.
    static const u8 ies[] = {0, 3, 'n', 'e', 't', 3, 1, 6};
    cfg80211_bss* b = cfg80211_inform_bss_width(f.w, &f.chans[0], 0, CFG80211_BSS_FTYPE_BEACON, bssid, 7,
                                                WLAN_CAPABILITY_ESS, 100, ies, sizeof ies, -4000, GFP_KERNEL);
    KT_ASSERT(t, b);
    KT_EXPECT_EQ(t, b->channel->center_freq, 2437);  // stored where the beacon says
    KT_EXPECT_EQ(t, b->signal, 0);                   // heard on another channel: no signal kept
    cfg80211_put_bss(f.w, b);
    cfg80211_bss* found = cfg80211_get_bss(f.w, nullptr, bssid, reinterpret_cast<const u8*>("net"), 3, 0, 0);
    KT_EXPECT(t, found == b);
    KT_EXPECT(t, !cfg80211_get_bss(f.w, nullptr, bssid, reinterpret_cast<const u8*>("ne"), 2, 0, 0));
    // A report whose channel is disabled is dropped.
    f.chans[1].flags |= IEEE80211_CHAN_DISABLED;
    static const u8 other[6] = {2, 0x42, 0, 0, 0, 2};
    KT_EXPECT(t, !cfg80211_inform_bss_width(f.w, &f.chans[0], 0, CFG80211_BSS_FTYPE_BEACON, other, 0,
                                            WLAN_CAPABILITY_ESS, 100, ies, sizeof ies, -4000, GFP_KERNEL));
    f.chans[1].flags &= ~IEEE80211_CHAN_DISABLED;
    // A held entry survives ageing; unheld, it leaves lookups and the table.
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    auto* ib = container_of(found, cfg80211_internal_bss, pub);
    atomic_inc(&ib->hold);
    cfg80211_bss_age(rdev, 31);
    cfg80211_bss_expire(rdev);
    KT_EXPECT(t, !list_empty(&rdev->bss_list));
    atomic_dec(&ib->hold);
    KT_EXPECT(t, !cfg80211_get_bss(f.w, nullptr, bssid, nullptr, 0, 0, 0));
    cfg80211_bss_expire(rdev);
    KT_EXPECT(t, list_empty(&rdev->bss_list));
    cfg80211_put_bss(f.w, found);
}

// A hidden access point: its beacon's SSID is zeros (or empty), its probe
// responses name the network. The entries group under the beacon's: a
// later beacon updates the beacon elements of both, a beacon naming the
// SSID to the probe response's entry is dropped, references on the
// probe response's entry hold the beacon's, and the beacon's entry stays
// while the group lasts. The same in the other order: a probe response
// first, then a beacon with an empty SSID.
KTEST_SUITE(wireless_bss_hidden_ssid) {
    fixture f;
    KT_ASSERT(t, f.make());
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    auto inform = [&](const u8* bssid, cfg80211_bss_frame_type type, const u8* ies, size_t len, u64 tsf) {
        return cfg80211_inform_bss_width(f.w, &f.chans[0], 0, type, bssid, tsf, WLAN_CAPABILITY_ESS, 100, ies, len,
                                         -4000, GFP_KERNEL);
    };
    auto listed = [&] {
        u32 n = 0;
        cfg80211_internal_bss* b;
        list_for_each_entry(b, &rdev->bss_list, list) n++;
        return n;
    };
    static const u8 ap[6] = {2, 0x42, 0, 0, 7, 1};
    static const u8 zeros[] = {0, 5, 0, 0, 0, 0, 0};
    static const u8 named[] = {0, 5, 'h', 'i', 'd', 'e', 'n'};
    cfg80211_bss* beacon = inform(ap, CFG80211_BSS_FTYPE_BEACON, zeros, sizeof zeros, 1);
    cfg80211_bss* presp = inform(ap, CFG80211_BSS_FTYPE_PRESP, named, sizeof named, 2);
    KT_ASSERT(t, beacon && presp && beacon != presp);
    KT_EXPECT_EQ(t, listed(), 2u);
    KT_EXPECT(t, presp->hidden_beacon_bss == beacon);
    KT_EXPECT(t, presp->beacon_ies == beacon->beacon_ies && presp->ies == presp->proberesp_ies);
    // A later beacon reaches both entries.
    cfg80211_bss* again = inform(ap, CFG80211_BSS_FTYPE_BEACON, zeros, sizeof zeros, 3);
    KT_EXPECT(t, again == beacon);
    KT_EXPECT(t, beacon->beacon_ies && beacon->beacon_ies->tsf == 3 && presp->beacon_ies == beacon->beacon_ies);
    cfg80211_put_bss(f.w, again);
    // A beacon that names the SSID itself matches the probe response's
    // entry, which hears beacons only through its group: dropped.
    KT_EXPECT(t, !inform(ap, CFG80211_BSS_FTYPE_BEACON, named, sizeof named, 4));
    KT_EXPECT(t, presp->beacon_ies->tsf == 3);
    // The group outlives the beacon's own references and its expiry.
    auto* ib = container_of(beacon, cfg80211_internal_bss, pub);
    cfg80211_put_bss(f.w, beacon);
    cfg80211_bss_age(rdev, 31);
    spin_lock_bh(&rdev->bss_lock);
    KT_EXPECT(t, !__cfg80211_unlink_bss(rdev, ib));
    spin_unlock_bh(&rdev->bss_lock);
    cfg80211_bss_expire(rdev);  // the beacon's entry first stays, the probe response's goes
    cfg80211_bss_expire(rdev);  // then the beacon's
    KT_EXPECT_EQ(t, listed(), 0u);
    // The caller's reference on the probe response's entry kept the
    // beacon's entry and its elements.
    KT_EXPECT_EQ(t, ib->refcount, 1ul);
    KT_EXPECT(t, presp->beacon_ies == nullptr && ib->pub.beacon_ies && ib->pub.beacon_ies->tsf == 3);
    cfg80211_put_bss(f.w, presp);

    // A probe response alone, then a hidden beacon with an empty SSID.
    static const u8 ap2[6] = {2, 0x42, 0, 0, 7, 2};
    static const u8 empty[] = {0, 0};
    cfg80211_bss* p2 = inform(ap2, CFG80211_BSS_FTYPE_PRESP, named, sizeof named, 5);
    KT_ASSERT(t, p2);
    KT_EXPECT(t, !p2->hidden_beacon_bss && !p2->beacon_ies);
    cfg80211_bss* b2 = inform(ap2, CFG80211_BSS_FTYPE_BEACON, empty, sizeof empty, 6);
    KT_ASSERT(t, b2 && b2 != p2);
    KT_EXPECT(t, p2->hidden_beacon_bss == b2 && p2->beacon_ies == b2->beacon_ies);
    cfg80211_put_bss(f.w, b2);
    cfg80211_put_bss(f.w, p2);
    cfg80211_bss_flush_all(rdev);
    KT_EXPECT_EQ(t, listed(), 0u);
}

// A scan dump's records: one built after the table changed since the
// dump's last record is marked as interrupted, so the reader knows to
// start again.
KTEST_SUITE(nl80211_scan_dump_interrupted) {
    fixture f;
    KT_ASSERT(t, f.make());
    test_iface iface;
    KT_ASSERT(t, iface.make(f.w, "wdump0", NL80211_IFTYPE_STATION));
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    static const u8 ies[] = {0, 3, 'n', 'e', 't'};
    auto inform = [&](u8 last) {
        const u8 bssid[6] = {2, 0x42, 0, 0, 9, last};
        cfg80211_bss* b = cfg80211_inform_bss_width(f.w, &f.chans[0], 0, CFG80211_BSS_FTYPE_BEACON, bssid, 0,
                                                    WLAN_CAPABILITY_ESS, 100, ies, sizeof ies, -4000, GFP_KERNEL);
        if (b) cfg80211_put_bss(f.w, b);
        return b != nullptr;
    };
    KT_ASSERT(t, inform(1));
    skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    KT_ASSERT(t, req && msg);
    netlink_callback cb = {};
    cb.skb = req;
    auto record = [&]() -> u16 {
        const u8* start = msg->tail;
        auto* bss = list_first_entry(&rdev->bss_list, cfg80211_internal_bss, list);
        cb.seq = rdev->bss_generation;  // as the dump sets it in each part
        if (nl80211_impl::nl80211_send_bss(msg, &cb, 1, NLM_F_MULTI, rdev, &iface.wdev, bss) < 0) return 0xffff;
        return reinterpret_cast<const nlmsghdr*>(start)->nlmsg_flags;
    };
    KT_EXPECT_EQ(t, record() & NLM_F_DUMP_INTR, 0);
    KT_EXPECT_EQ(t, record() & NLM_F_DUMP_INTR, 0);  // nothing changed
    KT_ASSERT(t, inform(2));
    KT_EXPECT(t, record() & NLM_F_DUMP_INTR);
    kfree_skb(msg);
    kfree_skb(req);
    cfg80211_bss_flush_all(rdev);
}

// Beacons of ever new BSSIDs: the table keeps its limit, the oldest entry
// nobody uses giving way, while an entry a connection holds and one a
// caller references stay, and the newest is found.
KTEST_SUITE(wireless_bss_table_bound) {
    fixture f;
    KT_ASSERT(t, f.make());
    static const u8 ies[] = {0, 3, 'n', 'e', 't'};
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    auto inform = [&](u32 i) {
        const u8 bssid[6] = {2, 0x42, 1, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)};
        return cfg80211_inform_bss_width(f.w, &f.chans[0], 0, CFG80211_BSS_FTYPE_BEACON, bssid, 0, WLAN_CAPABILITY_ESS,
                                         100, ies, sizeof ies, -4000, GFP_KERNEL);
    };
    cfg80211_bss* held = inform(0);
    KT_ASSERT(t, held);
    atomic_inc(&container_of(held, cfg80211_internal_bss, pub)->hold);
    cfg80211_bss* referenced = inform(1);
    KT_ASSERT(t, referenced);
    constexpr u32 n = CFG80211_BSS_ENTRIES_LIMIT + 500;
    u32 made = 0;
    for (u32 i = 2; i < n; i++) {
        if (cfg80211_bss* b = inform(i)) {
            made++;
            cfg80211_put_bss(f.w, b);
        }
    }
    KT_EXPECT_EQ(t, made, n - 2);
    u32 listed = 0;
    cfg80211_internal_bss* b;
    list_for_each_entry(b, &rdev->bss_list, list) listed++;
    KT_EXPECT_EQ(t, listed, CFG80211_BSS_ENTRIES_LIMIT);
    KT_EXPECT_EQ(t, rdev->bss_entries, CFG80211_BSS_ENTRIES_LIMIT);
    KT_EXPECT(t, !list_empty(&container_of(held, cfg80211_internal_bss, pub)->list));
    KT_EXPECT(t, !list_empty(&container_of(referenced, cfg80211_internal_bss, pub)->list));
    const u8 newest[6] = {2, 0x42, 1, static_cast<u8>((n - 1) >> 16), static_cast<u8>((n - 1) >> 8),
                          static_cast<u8>(n - 1)};
    cfg80211_bss* found = cfg80211_get_bss(f.w, nullptr, newest, nullptr, 0, 0, 0);
    KT_EXPECT(t, found);
    cfg80211_put_bss(f.w, found);
    atomic_dec(&container_of(held, cfg80211_internal_bss, pub)->hold);
    cfg80211_put_bss(f.w, held);
    cfg80211_put_bss(f.w, referenced);
}

KTEST_SUITE(wireless_element_search) {
    static const u8 ies[] = {0, 2, 'a', 'b', 221, 6, 0x00, 0x50, 0xf2, 1, 9, 9, 48, 10, 1};
    KT_EXPECT(t, cfg80211_find_ie(0, ies, sizeof ies) == ies);
    KT_EXPECT(t, cfg80211_find_ie(221, ies, sizeof ies) == ies + 4);
    KT_EXPECT(t, !cfg80211_find_ie(48, ies, sizeof ies));  // its length runs past the buffer
    // A last empty element of another id is not the one asked for.
    static const u8 tail[] = {1, 1, 0x82, 221, 0};
    KT_EXPECT(t, !cfg80211_find_ie(0, tail, sizeof tail));
    KT_EXPECT(t, cfg80211_find_ie(221, tail, sizeof tail) == tail + 3);
    KT_EXPECT(t, cfg80211_find_vendor_ie(0x0050f2, 1, ies, sizeof ies) == ies + 4);
    KT_EXPECT(t, !cfg80211_find_vendor_ie(0x0050f2, 2, ies, sizeof ies));
    KT_EXPECT_EQ(t, ieee80211_channel_to_frequency(14, NL80211_BAND_2GHZ), 2484);
    KT_EXPECT_EQ(t, ieee80211_channel_to_frequency(184, NL80211_BAND_5GHZ), 4920);
    KT_EXPECT_EQ(t, ieee80211_frequency_to_channel(4920), 184);
    KT_EXPECT_EQ(t, ieee80211_frequency_to_channel(58320), 1);
}

namespace {

// A socket's release reads the scheduled scan's owner under RCU alone while
// the scan stops on the other CPU: the reader holds the request it found
// across the stop and a same-sized allocation made just after it, and must
// still see the request as it was.
constexpr u32 RACE_OWNER = 4242;
constexpr size_t RACE_REQ_SIZE = sizeof(cfg80211_sched_scan_request) + 13 * sizeof(ieee80211_channel*);

struct sched_race {
    cfg80211_rdev* rdev;
    int seen = 0, reused = 0;
    u32 owner_read = 0;
    int stop_err = 1;
    completion reader_done, stopper_done;
};

bool wait_flag(int* flag) {
    unsigned long until = jiffies + HZ;
    while (!read_once(*flag)) {
        if (time_after(jiffies, until)) return false;
        cpu_relax();
    }
    return true;
}

int race_reader(void* data) {
    auto* r = static_cast<sched_race*>(data);
    rcu_read_lock();
    cfg80211_sched_scan_request* req = rcu_dereference(r->rdev->sched_scan_req);
    write_once(r->seen, 1);
    if (req && wait_flag(&r->reused)) r->owner_read = read_once(req->owner_nlportid);
    rcu_read_unlock();
    complete(&r->reader_done);
    return 0;
}

int race_stopper(void* data) {
    auto* r = static_cast<sched_race*>(data);
    void* reuse = nullptr;
    if (wait_flag(&r->seen)) {
        rtnl_lock();
        r->stop_err = __cfg80211_stop_sched_scan(r->rdev, true);
        reuse = kmalloc(RACE_REQ_SIZE, GFP_KERNEL);
        if (reuse) memset(reuse, 0xa5, RACE_REQ_SIZE);
        rtnl_unlock();
    }
    write_once(r->reused, 1);
    wait_for_completion(&r->reader_done);
    kfree(reuse);
    complete(&r->stopper_done);
    return 0;
}

}  // namespace

KTEST_SUITE(wireless_sched_scan_stop_vs_release) {
    KT_ASSERT(t, num_online_cpus() >= 2);
    fixture f;
    KT_ASSERT(t, f.make());
    net_device* dev = alloc_netdev(0, "wlrace", 0, ether_setup);
    KT_ASSERT(t, dev != nullptr);
    auto* req = static_cast<cfg80211_sched_scan_request*>(kzalloc(RACE_REQ_SIZE, GFP_KERNEL));
    KT_ASSERT(t, req != nullptr);
    req->wiphy = f.w;
    req->dev = dev;
    req->owner_nlportid = RACE_OWNER;
    static sched_race r;
    r.rdev = wiphy_to_rdev(f.w);
    r.seen = 0;
    r.reused = 0;
    r.owner_read = 0;
    r.stop_err = 1;
    init_completion(&r.reader_done);
    init_completion(&r.stopper_done);
    rtnl_lock();
    rcu_assign_pointer(r.rdev->sched_scan_req, req);
    rtnl_unlock();
    task_struct* reader = kthread_create(race_reader, &r, "ktest-ssr");
    task_struct* stopper = kthread_create(race_stopper, &r, "ktest-sss");
    KT_ASSERT(t, !IS_ERR(reader) && !IS_ERR(stopper));
    kthread_bind(reader, 1);
    kthread_bind(stopper, 0);
    wake_up_process(reader);
    wake_up_process(stopper);
    wait_for_completion(&r.stopper_done);
    KT_EXPECT_EQ(t, r.stop_err, 0);
    KT_EXPECT_EQ(t, r.owner_read, RACE_OWNER);
    KT_EXPECT(t, r.rdev->sched_scan_req == nullptr);
    rcu_barrier();
    free_netdev(dev);
}

namespace {

int wakeup_calls;
bool wakeup_last;
void count_set_wakeup(wiphy*, bool enabled) {
    wakeup_calls++;
    wakeup_last = enabled;
}

}  // namespace

// The driver hears of wake-on-WLAN only when it turns on or off: setting
// triggers again, or clearing none, leaves it alone.
KTEST_SUITE(wireless_wowlan_set_wakeup) {
    static cfg80211_ops ops = {};
    ops.set_wakeup = count_set_wakeup;
    static constexpr wiphy_wowlan_support sup = {WIPHY_WOWLAN_MAGIC_PKT | WIPHY_WOWLAN_DISCONNECT, 0, 0, 0, 0, 0,
                                                 nullptr};
    wiphy* w = wiphy_new(&ops, 0);
    KT_ASSERT(t, w);
    w->wowlan = &sup;
    skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    KT_ASSERT(t, skb);
    nlattr* trig = nla_nest_start(skb, nl80211_attr::wowlan_triggers);
    KT_ASSERT(t, trig && !nla_put_flag(skb, nl80211_impl::WOWLAN_TRIG_MAGIC_PKT));
    nla_nest_end(skb, trig);
    nlattr* attrs[nl80211_attr::max_attr + 1] = {};
    genl_info info = {};
    info.attrs = attrs;
    info.user_ptr[0] = wiphy_to_rdev(w);
    const struct {
        bool with_triggers;
        int calls;  // set_wakeup calls so far
        bool last;
    } steps[] = {{false, 0, false}, {true, 1, true}, {true, 1, true}, {false, 2, false}, {false, 2, false}};
    wakeup_calls = 0;
    for (const auto& s : steps) {
        attrs[nl80211_attr::wowlan_triggers] = s.with_triggers ? trig : nullptr;
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_set_wowlan(nullptr, &info), 0);
        KT_EXPECT_EQ(t, w->wowlan_config != nullptr, s.with_triggers);
        KT_EXPECT_EQ(t, wakeup_calls, s.calls);
        if (wakeup_calls) KT_EXPECT_EQ(t, wakeup_last, s.last);
    }
    kfree_skb(skb);
    wiphy_free(w);
}

namespace {

// set_wowlan for a wiphy with the given triggers nest (or none).
int set_wowlan_triggers(wiphy* w, nlattr* trig) {
    nlattr* attrs[nl80211_attr::max_attr + 1] = {};
    attrs[nl80211_attr::wowlan_triggers] = trig;
    genl_info info = {};
    info.attrs = attrs;
    info.user_ptr[0] = wiphy_to_rdev(w);
    return nl80211_impl::nl80211_set_wowlan(nullptr, &info);
}

}  // namespace

// The triggers a wiphy offers are the ones it may be given: a GTK rekey
// failure where supported, an EAP identity request not; the rekey
// capability is no trigger; net detect becomes a scheduled scan's request
// without a device (interval, the networks to look for).
KTEST_SUITE(wireless_wowlan_triggers) {
    static constexpr wiphy_wowlan_support sup = {WIPHY_WOWLAN_GTK_REKEY_FAILURE | WIPHY_WOWLAN_NET_DETECT, 0, 0, 0, 0,
                                                 1, nullptr};
    fixture f;
    KT_ASSERT(t, f.make());
    f.w->wowlan = &sup;
    f.w->max_match_sets = 1;
    namespace A = nl80211_attr;
    using namespace nl80211_impl;
    const struct {
        int flag;  // 0: net detect
        int err;
    } cases[] = {{WOWLAN_TRIG_GTK_REKEY_FAILURE, 0}, {WOWLAN_TRIG_EAP_IDENT_REQUEST, -EINVAL},
                 {WOWLAN_TRIG_GTK_REKEY_SUPPORTED, -EINVAL}, {0, 0}};
    for (const auto& c : cases) {
        skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, skb);
        nlattr* trig = nla_nest_start(skb, A::wowlan_triggers);
        KT_ASSERT(t, trig);
        if (c.flag) {
            KT_ASSERT(t, !nla_put_flag(skb, c.flag));
        } else {
            nlattr* nd = nla_nest_start(skb, WOWLAN_TRIG_NET_DETECT);
            KT_ASSERT(t, nd && !nla_put_u32(skb, A::scheduled_scan_interval, 3000));
            nlattr* sets = nla_nest_start(skb, A::scheduled_scan_match_sets);
            nlattr* one = sets ? nla_nest_start(skb, 0) : nullptr;
            KT_ASSERT(t, one && !nla_put(skb, 1, 3, "net"));
            nla_nest_end(skb, one);
            nla_nest_end(skb, sets);
            nla_nest_end(skb, nd);
        }
        nla_nest_end(skb, trig);
        KT_EXPECT_EQ(t, set_wowlan_triggers(f.w, trig), c.err);
        const cfg80211_wowlan* wow = f.w->wowlan_config;
        if (c.flag == WOWLAN_TRIG_GTK_REKEY_FAILURE) KT_EXPECT(t, wow && wow->gtk_rekey_failure && !wow->nd_config);
        if (!c.flag) {
            KT_EXPECT(t, wow && !wow->gtk_rekey_failure && wow->nd_config);
            if (wow && wow->nd_config) {
                KT_EXPECT_EQ(t, wow->nd_config->interval, 3000u);
                KT_EXPECT(t, wow->nd_config->n_match_sets == 1 && wow->nd_config->match_sets[0].ssid.ssid_len == 3);
                KT_EXPECT(t, !wow->nd_config->dev && wow->nd_config->n_channels == 3);
            }
        }
        kfree_skb(skb);
    }
}

// A wake-up TCP connection: checked against the device's limits, its
// source port held by a kernel TCP socket for as long as the
// configuration lasts (a second one on that port is refused, and the port
// is free again once the configuration goes).
KTEST_SUITE(wireless_wowlan_tcp) {
    static constexpr nl80211_wowlan_tcp_data_token_feature tok = {2, 4, 16};
    static constexpr wiphy_wowlan_tcp_support tcp = {&tok, 64, 30, 32, true};
    static constexpr wiphy_wowlan_support sup = {0, 0, 0, 0, 0, 0, &tcp};
    fixture f;
    KT_ASSERT(t, f.make());
    f.w->wowlan = &sup;
    namespace A = nl80211_attr;
    using namespace nl80211_impl;
    static const u8 mac[6] = {2, 0x42, 0, 0, 7, 7}, payload[16] = {1, 2, 3}, wake[9] = {0xee}, mask2[2] = {0xff, 1},
                    mask1[1] = {0xff};
    const nl80211_wowlan_tcp_data_seq seq_ok = {100, 4, 4}, seq_long = {100, 4, 5};
    struct tok_attr {  // the token record with its stream
        u32 offset, len;
        u8 stream[6];
    };
    const tok_attr tok_ok = {8, 3, {1, 2, 3, 4, 5, 6}}, tok_uneven = {8, 4, {1, 2, 3, 4, 5, 6}};
    const struct {
        u16 port;
        u32 interval;
        const u8* mask;
        int mask_len;
        const nl80211_wowlan_tcp_data_seq* seq;
        const tok_attr* token;
        int err;
    } cases[] = {
        {40001, 10, mask2, 2, &seq_ok, &tok_ok, 0},
        {40001, 10, mask2, 2, nullptr, nullptr, -EADDRINUSE},  // the port the configuration holds
        {40002, 0, mask2, 2, nullptr, nullptr, -EINVAL},       // no interval
        {40002, 31, mask2, 2, nullptr, nullptr, -EINVAL},      // past the device's
        {40002, 10, mask1, 1, nullptr, nullptr, -EINVAL},      // a mask bit for each wake byte
        {40002, 10, mask2, 2, &seq_long, nullptr, -EINVAL},
        {40002, 10, mask2, 2, nullptr, &tok_uneven, -EINVAL},  // tokens of 4 in a stream of 6
    };
    for (const auto& c : cases) {
        skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, skb);
        nlattr* trig = nla_nest_start(skb, A::wowlan_triggers);
        nlattr* n = trig ? nla_nest_start(skb, WOWLAN_TRIG_TCP_CONNECTION) : nullptr;
        KT_ASSERT(t, n && !nla_put_u32(skb, WOWLAN_TCP_SRC_IPV4, 0x0100000a) &&
                         !nla_put_u32(skb, WOWLAN_TCP_DST_IPV4, 0x0200000a) && !nla_put(skb, WOWLAN_TCP_DST_MAC, 6, mac) &&
                         !nla_put_u16(skb, WOWLAN_TCP_SRC_PORT, c.port) && !nla_put_u16(skb, WOWLAN_TCP_DST_PORT, 80) &&
                         !nla_put(skb, WOWLAN_TCP_DATA_PAYLOAD, sizeof payload, payload) &&
                         !nla_put_u32(skb, WOWLAN_TCP_DATA_INTERVAL, c.interval) &&
                         !nla_put(skb, WOWLAN_TCP_WAKE_PAYLOAD, sizeof wake, wake) &&
                         !nla_put(skb, WOWLAN_TCP_WAKE_MASK, c.mask_len, c.mask));
        if (c.seq) KT_ASSERT(t, !nla_put(skb, WOWLAN_TCP_DATA_PAYLOAD_SEQ, sizeof *c.seq, c.seq));
        if (c.token) KT_ASSERT(t, !nla_put(skb, WOWLAN_TCP_DATA_PAYLOAD_TOKEN, 8 + sizeof c.token->stream, c.token));
        nla_nest_end(skb, n);
        nla_nest_end(skb, trig);
        KT_EXPECT_EQ(t, set_wowlan_triggers(f.w, trig), c.err);
        kfree_skb(skb);
    }
    // The first configuration stayed through the refusals.
    const cfg80211_wowlan_tcp* cfg = f.w->wowlan_config ? f.w->wowlan_config->tcp : nullptr;
    KT_ASSERT(t, cfg);
    KT_EXPECT(t, cfg->src_port == 40001 && cfg->dst_port == 80 && cfg->data_interval == 10 && cfg->payload_len == 16);
    KT_EXPECT(t, cfg->payload_seq.len == 4 && cfg->payload_tok.len == 3 && cfg->tokens_size == 6 &&
                     cfg->payload_tok.token_stream[5] == 6 && cfg->wake_len == 9 && cfg->wake_mask[1] == 1);
    // Without triggers the configuration and its socket go: the port is
    // free for the next one.
    KT_EXPECT_EQ(t, set_wowlan_triggers(f.w, nullptr), 0);
    KT_EXPECT(t, !f.w->wowlan_config);
    socket* probe = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &probe) == 0);
    KT_EXPECT_EQ(t, inet_csk_get_port(probe->sk, 40001), 0);
    sock_release(probe);
    // The wiphy's description in a split dump gives the device's limits.
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    KT_ASSERT(t, msg);
    nl80211_dump_wiphy_state state = {};
    state.split = true;
    state.split_start = 6;
    KT_ASSERT(t, nl80211_send_wiphy(wiphy_to_rdev(f.w), nl80211_cmd::new_wiphy_event, msg, 0, 0, 0, &state) == 0);
    auto* head = reinterpret_cast<const nlattr*>(msg->data + NLMSG_HDRLEN + GENL_HDRLEN);
    nlattr* tb[A::max_attr + 1] = {};
    KT_ASSERT(t, nla_parse(tb, A::max_attr, head, static_cast<int>(msg->tail - reinterpret_cast<const u8*>(head)),
                           nullptr) == 0);
    KT_ASSERT(t, tb[A::wowlan_capabilities]);
    nlattr* caps[WOWLAN_TRIG_MAX + 1] = {};
    KT_ASSERT(t, nla_parse(caps, WOWLAN_TRIG_MAX, static_cast<nlattr*>(nla_data(tb[A::wowlan_capabilities])),
                           nla_len(tb[A::wowlan_capabilities]), nullptr) == 0);
    KT_ASSERT(t, caps[WOWLAN_TRIG_TCP_CONNECTION]);
    nlattr* lim[WOWLAN_TCP_MAX + 1] = {};
    KT_ASSERT(t, nla_parse(lim, WOWLAN_TCP_MAX, static_cast<nlattr*>(nla_data(caps[WOWLAN_TRIG_TCP_CONNECTION])),
                           nla_len(caps[WOWLAN_TRIG_TCP_CONNECTION]), nullptr) == 0);
    KT_EXPECT(t, lim[WOWLAN_TCP_DATA_PAYLOAD] && nla_get_u32(lim[WOWLAN_TCP_DATA_PAYLOAD]) == 64);
    KT_EXPECT(t, lim[WOWLAN_TCP_DATA_PAYLOAD_SEQ] && lim[WOWLAN_TCP_DATA_PAYLOAD_TOKEN] &&
                     nla_len(lim[WOWLAN_TCP_DATA_PAYLOAD_TOKEN]) == 12);
    KT_EXPECT(t, lim[WOWLAN_TCP_DATA_INTERVAL] && nla_get_u32(lim[WOWLAN_TCP_DATA_INTERVAL]) == 30);
    KT_EXPECT(t, lim[WOWLAN_TCP_WAKE_PAYLOAD] && nla_get_u32(lim[WOWLAN_TCP_WAKE_PAYLOAD]) == 32);
    kfree_skb(msg);
}

namespace {

// The types of the attributes directly inside a nest, in order.
int nest_types(const nlattr* nest, int* out, int max) {
    int n = 0, rem;
    const nlattr* a;
    nla_for_each_nested(a, nest, rem) if (n < max) out[n++] = nla_type(a);
    return n;
}

const nlattr* find_attr(const nlattr* head, int len, int type) {
    int rem;
    const nlattr* a;
    nla_for_each_attr(a, const_cast<nlattr*>(head), len, rem) if (nla_type(a) == type) return a;
    return nullptr;
}

int suspend_calls;
bool suspend_had_config;
int suspend_refusals;  // answers of 1 still to give

int count_suspend(wiphy*, cfg80211_wowlan* conf) {
    suspend_calls++;
    suspend_had_config = conf != nullptr;
    if (suspend_refusals) {
        suspend_refusals--;
        return 1;
    }
    return 0;
}

int count_resume(wiphy*) { return 0; }

}  // namespace

// A system suspend through the class: a driver that refuses to keep the
// wake-up configuration (1) is asked again with none; resume ages the BSS
// table by the time asleep, so entries heard before a long sleep expire.
KTEST_SUITE(wireless_suspend_resume) {
    static cfg80211_ops ops = {};
    ops.suspend = count_suspend;
    ops.resume = count_resume;
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    static const u8 bssid[6] = {2, 0x42, 0, 0, 0, 9};
    static const u8 ies[] = {0, 3, 'n', 'e', 't'};
    cfg80211_bss* b = cfg80211_inform_bss_width(f.w, &f.chans[0], 0, CFG80211_BSS_FTYPE_BEACON, bssid, 7,
                                                WLAN_CAPABILITY_ESS, 100, ies, sizeof ies, -4000, GFP_KERNEL);
    KT_ASSERT(t, b);
    cfg80211_put_bss(f.w, b);
    cfg80211_wowlan conf = {};
    f.w->wowlan_config = &conf;
    suspend_calls = 0;
    suspend_refusals = 1;
    KT_EXPECT_EQ(t, f.w->dev.class_->suspend(&f.w->dev, PMSG_SUSPEND), 0);
    KT_EXPECT_EQ(t, suspend_calls, 2);
    KT_EXPECT(t, !suspend_had_config);
    f.w->wowlan_config = nullptr;
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    rdev->suspend_at -= 40;  // asleep for 40 s
    KT_EXPECT_EQ(t, f.w->dev.class_->resume(&f.w->dev), 0);
    cfg80211_bss_expire(rdev);
    KT_EXPECT(t, list_empty(&rdev->bss_list));
}

namespace {

int sched_stop_calls;
int count_sched_start(wiphy*, net_device*, cfg80211_sched_scan_request*) { return 0; }
int count_sched_stop(wiphy*, net_device*) {
    sched_stop_calls++;
    return 0;
}

}  // namespace

// A station's statistics go out in the order receivers read them, each
// only when the driver filled it; signals only on an mBm wiphy.
KTEST_SUITE(wireless_station_description) {
    fixture f;
    KT_ASSERT(t, f.make());
    static net_device dev;
    dev.ifindex = 7;
    static station_info s;
    s = {};
    s.filled = ~1u;  // every statistic, 1 to 31
    s.chains = 0x3;
    s.txrate = {RATE_INFO_FLAGS_VHT_MCS | RATE_INFO_FLAGS_SHORT_GI, 9, 0, 2, RATE_INFO_BW_80};
    s.rxrate = {RATE_INFO_FLAGS_MCS, 7, 0, 0, RATE_INFO_BW_40};
    s.pertid[0].filled = 0x1e;
    s.pertid[16].filled = 0x2;
    static const u8 mac[6] = {2, 0, 0, 0, 0, 1};
    static const int order[] = {16, 1, 2, 3, 23, 24, 4, 5, 6, 7, 13, 25, 26, 8, 14, 9, 10, 11, 12,
                                27, 18, 20, 21, 22, 15, 17, 19, 28, 29, 30, 31};
    static const int unsigned_order[] = {16, 1, 2, 3, 23, 24, 4, 5, 6, 25, 26, 8, 14, 9, 10, 11, 12,
                                         27, 18, 20, 21, 22, 15, 17, 19, 28, 29, 30, 31};
    const struct {
        nl80211_signal_type type;
        const int* want;
        int n;
    } rows[] = {{CFG80211_SIGNAL_TYPE_MBM, order, ARRAY_SIZE(order)},
                {CFG80211_SIGNAL_TYPE_UNSPEC, unsigned_order, ARRAY_SIZE(unsigned_order)}};
    for (const auto& r : rows) {
        f.w->signal_type = r.type;
        skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, skb);
        KT_ASSERT(t, nl80211_impl::nl80211_send_station(skb, 19, 0, 0, 0, wiphy_to_rdev(f.w), &dev, mac, &s) == 0);
        const nlmsghdr* nlh = nlmsg_hdr(skb);
        const nlattr* head = nlmsg_attrdata(nlh, GENL_HDRLEN);
        const int len = nlmsg_attrlen(nlh, GENL_HDRLEN);
        const nlattr* si = find_attr(head, len, nl80211_attr::station_info);
        KT_ASSERT(t, si);
        int got[40];
        const int n = nest_types(si, got, 40);
        KT_EXPECT_EQ(t, n, r.n);
        for (int i = 0; i < n && i < r.n; i++) KT_EXPECT_EQ(t, got[i], r.want[i]);
        // The transmit rate: bit rates, width, then the VHT index, streams and guard interval.
        const nlattr* tx = find_attr(static_cast<const nlattr*>(nla_data(si)), nla_len(si), 8);
        KT_ASSERT(t, tx);
        static const int rate_order[] = {5, 1, 8, 6, 7, 4};
        KT_EXPECT_EQ(t, nest_types(tx, got, 40), static_cast<int>(ARRAY_SIZE(rate_order)));
        for (unsigned i = 0; i < ARRAY_SIZE(rate_order); i++) KT_EXPECT_EQ(t, got[i], rate_order[i]);
        // Only the TIDs with counts, numbered from 1.
        const nlattr* tids = find_attr(static_cast<const nlattr*>(nla_data(si)), nla_len(si), 31);
        KT_ASSERT(t, tids);
        KT_EXPECT_EQ(t, nest_types(tids, got, 40), 2);
        KT_EXPECT(t, got[0] == 1 && got[1] == 17);
        kfree_skb(skb);
    }
}

// What a driver may let a change request do, by the kind of station it holds.
KTEST_SUITE(wireless_station_change_rules) {
    fixture f;
    KT_ASSERT(t, f.make());
    constexpr u32 AUTH = 1u << NL80211_STA_FLAG_AUTHORIZED, WME = 1u << NL80211_STA_FLAG_WME,
                  TDLS = 1u << NL80211_STA_FLAG_TDLS_PEER, AUTHED = 1u << NL80211_STA_FLAG_AUTHENTICATED,
                  MFP = 1u << NL80211_STA_FLAG_MFP;
    static const u8 rates[] = {2, 4};
    static net_device vlan;
    static const struct {
        cfg80211_station_type kind;
        u32 mask, set;
        int listen;
        u16 aid;
        bool rates, vlan;
        u8 plink_action;
        u32 modify;
        int want;
        u32 mask_after;
    } rows[] = {
        {CFG80211_STA_AP_MLME_CLIENT, 0, 0, -1, 0, false, false, 0, 0, -EOPNOTSUPP, 0},
        {CFG80211_STA_AP_MLME_CLIENT, AUTH, AUTH, -1, 0, false, false, 0, 0, 0, AUTH},
        {CFG80211_STA_TDLS_PEER_ACTIVE, 0, TDLS, -1, 0, false, false, 0, 0, -EINVAL, 0},
        {CFG80211_STA_TDLS_PEER_SETUP, AUTH | TDLS, AUTH | TDLS, -1, 0, false, false, 0, 0, -EINVAL, AUTH},
        {CFG80211_STA_TDLS_PEER_SETUP, AUTH | TDLS, AUTH | TDLS, -1, 5, true, false, 0, 0, 0, AUTH},
        {CFG80211_STA_TDLS_PEER_SETUP, AUTH, AUTH, -1, 0, true, false, 0, 0, -EINVAL, AUTH},
        {CFG80211_STA_AP_CLIENT, AUTH, AUTH, 5, 0, false, false, 0, 0, -EINVAL, AUTH},
        {CFG80211_STA_AP_CLIENT, AUTH, AUTH, -1, 3, false, false, 0, 0, -EINVAL, AUTH},
        {CFG80211_STA_AP_CLIENT, AUTH, AUTH, -1, 0, true, false, 0, 0, -EINVAL, AUTH},
        {CFG80211_STA_AP_CLIENT, AUTHED, AUTHED, -1, 0, false, false, 0, 0, -EINVAL, AUTHED},
        {CFG80211_STA_AP_CLIENT, AUTH | WME | MFP, AUTH, -1, 0, false, true, 0, 0, 0, AUTH | WME | MFP},
        {CFG80211_STA_AP_CLIENT, TDLS, TDLS, -1, 0, false, false, 0, 0, -EINVAL, TDLS},
        {CFG80211_STA_AP_STA, AUTH, AUTH, -1, 0, false, true, 0, 0, -EINVAL, AUTH},
        {CFG80211_STA_AP_STA, AUTH, AUTH, -1, 0, false, false, PLINK_ACTION_OPEN, 0, -EINVAL, AUTH},
        {CFG80211_STA_IBSS, WME, WME, -1, 0, false, false, 0, 0, -EINVAL, WME},
        {CFG80211_STA_IBSS, AUTH, AUTH, -1, 0, false, false, 0, 0, 0, AUTH},
        {CFG80211_STA_MESH_PEER_KERNEL, AUTH, AUTH, -1, 0, false, false, 0, STATION_PARAM_APPLY_PLINK_STATE, -EINVAL,
         AUTH},
        {CFG80211_STA_MESH_PEER_USER, AUTH, AUTH, -1, 0, false, false, PLINK_ACTION_OPEN, 0, -EINVAL, AUTH},
        {CFG80211_STA_MESH_PEER_USER, AUTH | AUTHED | MFP, AUTH, -1, 0, false, false, 0,
         STATION_PARAM_APPLY_PLINK_STATE, 0, AUTH | AUTHED | MFP},
        {CFG80211_STA_MESH_PEER_USER, WME, WME, -1, 0, false, false, 0, 0, -EINVAL, WME},
    };
    for (const auto& r : rows) {
        station_parameters p = {};
        p.sta_flags_mask = r.mask;
        p.sta_flags_set = r.set;
        p.listen_interval = r.listen;
        p.aid = r.aid;
        if (r.rates) p.supported_rates = rates, p.supported_rates_len = 2;
        p.vlan = r.vlan ? &vlan : nullptr;
        p.plink_action = r.plink_action;
        p.sta_modify_mask = r.modify;
        const int got = cfg80211_check_station_change(f.w, &p, r.kind);
        if (got != r.want) printk("ktest: station change kind %d mask %#x: %d, not %d\n", r.kind, r.mask, got, r.want);
        KT_EXPECT_EQ(t, got, r.want);
        if (!got) KT_EXPECT_EQ(t, p.sta_flags_mask, r.mask_after);
    }
}
// Closing the socket that started a scheduled scan: the scan is stopped in
// process context when its driver can stop one, and otherwise only loses
// its owner; another socket's closing leaves it alone.
KTEST_SUITE(wireless_sched_scan_owner_release) {
    static cfg80211_ops stoppable = {}, start_only = {};
    stoppable.start_scheduled_scan = start_only.start_scheduled_scan = count_sched_start;
    stoppable.stop_scheduled_scan = count_sched_stop;
    const struct {
        const cfg80211_ops* ops;
        u32 released;
        int stops;
        bool kept;
        u32 owner_after;
    } cases[] = {{&stoppable, 77, 1, false, 0}, {&stoppable, 78, 0, true, 77}, {&start_only, 77, 0, true, 0}};
    for (const auto& c : cases) {
        fixture f;
        f.ops = c.ops;
        KT_ASSERT(t, f.make());
        f.w->flags |= WIPHY_FLAG_SUPPORTS_SCHED_SCAN;
        cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
        net_device* dev = alloc_netdev(0, "wlsched", 0, ether_setup);
        auto* req = static_cast<cfg80211_sched_scan_request*>(kzalloc(sizeof(cfg80211_sched_scan_request), GFP_KERNEL));
        KT_ASSERT(t, dev && req);
        req->wiphy = f.w;
        req->dev = dev;
        req->owner_nlportid = 77;
        rtnl_lock();
        rcu_assign_pointer(rdev->sched_scan_req, req);
        rtnl_unlock();
        sched_stop_calls = 0;
        netlink_release_event ev = {&init_net, c.released, NETLINK_GENERIC};
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_netlink_notify(nullptr, NETLINK_URELEASE, &ev), NOTIFY_OK);
        flush_work(&rdev->sched_scan_stop_wk);
        KT_EXPECT_EQ(t, sched_stop_calls, c.stops);
        rtnl_lock();
        KT_EXPECT_EQ(t, rdev->sched_scan_req == req, c.kept);
        if (rdev->sched_scan_req == req) {
            KT_EXPECT_EQ(t, req->owner_nlportid, c.owner_after);
            KT_EXPECT_EQ(t, __cfg80211_stop_sched_scan(rdev, true), 0);
        }
        rtnl_unlock();
        rcu_barrier();
        free_netdev(dev);
    }
}

// A channel definition as events and interface descriptions write it: the
// legacy channel type only for the widths that have one (40 MHz: 3 with the
// secondary channel above, 2 below), the second centre only when set; an
// invalid definition is refused with a warning.
namespace {

// The channel a driver reports for an interface: HT40 above 2437 MHz.
int query_ht40_plus(wiphy* w, wireless_dev*, cfg80211_chan_def* def) {
    *def = {&w->bands[0]->channels[1], NL80211_CHAN_WIDTH_40, 2447, 0};
    return 0;
}
constexpr cfg80211_ops make_query_ops() {
    cfg80211_ops o = {};
    o.query_channel = query_ht40_plus;
    return o;
}
constexpr cfg80211_ops query_ops = make_query_ops();

}  // namespace

// An interface's description carries the driver's channel as channel
// definitions go out everywhere: with the legacy channel type.
KTEST_SUITE(nl80211_interface_description_channel) {
    fixture f;
    f.ops = &query_ops;
    KT_ASSERT(t, f.make());
    test_iface iface;
    KT_ASSERT(t, iface.make(f.w, "wdesc0", NL80211_IFTYPE_STATION));
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    KT_ASSERT(t, msg);
    KT_EXPECT_EQ(t, nl80211_impl::nl80211_send_iface(msg, 0, 0, 0, wiphy_to_rdev(f.w), &iface.wdev, false), 0);
    namespace A = nl80211_attr;
    auto* head = reinterpret_cast<const nlattr*>(msg->data + NLMSG_HDRLEN + GENL_HDRLEN);
    nlattr* tb[A::max_attr + 1] = {};
    KT_ASSERT(t, nla_parse(tb, A::max_attr, head, static_cast<int>(msg->tail - reinterpret_cast<const u8*>(head)),
                           nullptr) == 0);
    KT_EXPECT(t, tb[A::frequency] && nla_get_u32(tb[A::frequency]) == 2437);
    KT_EXPECT(t, tb[A::channel_type] && nla_get_u32(tb[A::channel_type]) == 3);
    KT_EXPECT(t, tb[A::channel_width] && nla_get_u32(tb[A::channel_width]) == NL80211_CHAN_WIDTH_40);
    KT_EXPECT(t, tb[A::center_frequency_1] && nla_get_u32(tb[A::center_frequency_1]) == 2447);
    kfree_skb(msg);
}

KTEST_SUITE(nl80211_channel_definition_out) {
    fixture f;
    KT_ASSERT(t, f.make());
    ieee80211_channel* c6 = &f.chans[1];  // 2437 MHz
    const struct {
        cfg80211_chan_def def;
        int err;
        int type;  // -1: none
    } cases[] = {
        {{c6, NL80211_CHAN_WIDTH_20_NOHT, 2437, 0}, 0, 0}, {{c6, NL80211_CHAN_WIDTH_20, 2437, 0}, 0, 1},
        {{c6, NL80211_CHAN_WIDTH_40, 2447, 0}, 0, 3},      {{c6, NL80211_CHAN_WIDTH_40, 2427, 0}, 0, 2},
        {{c6, NL80211_CHAN_WIDTH_80, 2467, 0}, 0, -1},     {{c6, NL80211_CHAN_WIDTH_80P80, 2467, 5775}, 0, -1},
        {{c6, NL80211_CHAN_WIDTH_40, 2437, 0}, -EINVAL, -1},
    };
    namespace A = nl80211_attr;
    for (const auto& c : cases) {
        skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, skb);
        auto* head = reinterpret_cast<const nlattr*>(skb->tail);
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_send_chandef(skb, &c.def), c.err);
        int len = static_cast<int>(skb->tail - reinterpret_cast<const u8*>(head));
        nlattr* tb[A::max_attr + 1] = {};
        KT_ASSERT(t, nla_parse(tb, A::max_attr, head, len, nullptr) == 0);
        if (c.err) {
            KT_EXPECT_EQ(t, len, 0);
        } else {
            KT_EXPECT(t, tb[A::frequency] && nla_get_u32(tb[A::frequency]) == 2437);
            KT_EXPECT_EQ(t, tb[A::channel_type] ? static_cast<int>(nla_get_u32(tb[A::channel_type])) : -1, c.type);
            KT_EXPECT(t, tb[A::channel_width] && nla_get_u32(tb[A::channel_width]) == c.def.width);
            KT_EXPECT(t, tb[A::center_frequency_1] && nla_get_u32(tb[A::center_frequency_1]) == c.def.center_freq1);
            KT_EXPECT_EQ(t, tb[A::center_frequency_2] ? nla_get_u32(tb[A::center_frequency_2]) : 0u,
                         c.def.center_freq2);
        }
        kfree_skb(skb);
    }
    // Definitions read from a request: 5 and 10 MHz only where the wiphy
    // has them.
    skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    KT_ASSERT(t, req);
    auto* head = reinterpret_cast<const nlattr*>(req->tail);
    KT_ASSERT(t, !nla_put_u32(req, A::frequency, 2437) && !nla_put_u32(req, A::channel_width, NL80211_CHAN_WIDTH_5));
    nlattr* tb[A::max_attr + 1] = {};
    KT_ASSERT(t, nla_parse(tb, A::max_attr, head, static_cast<int>(req->tail - reinterpret_cast<const u8*>(head)),
                           nullptr) == 0);
    cfg80211_chan_def def;
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    KT_EXPECT_EQ(t, nl80211_impl::nl80211_parse_chandef(rdev, tb, &def), -EINVAL);
    f.w->flags |= WIPHY_FLAG_SUPPORTS_5_10_MHZ;
    KT_EXPECT_EQ(t, nl80211_impl::nl80211_parse_chandef(rdev, tb, &def), 0);
    KT_EXPECT_EQ(t, def.width, NL80211_CHAN_WIDTH_5);
    kfree_skb(req);
}

namespace {

int width_calls;
u32 width_seen;
int count_change_ap_width(wiphy*, net_device*, cfg80211_chan_def* chandef) {
    width_calls++;
    width_seen = chandef->width;
    return 0;
}

}  // namespace

// An access point's channel set ahead of its start; once it beacons, only
// a driver that can change the width keeps the control channel and
// changes the width in place.
KTEST_SUITE(nl80211_ap_channel_width) {
    static cfg80211_ops ops = {};
    ops.change_ap_width = count_change_ap_width;
    namespace A = nl80211_attr;
    const struct {
        bool driver_can, beaconing;
        u32 freq;
        int err, calls;
    } cases[] = {{false, false, 2437, 0, 0},
                 {false, true, 2437, -EBUSY, 0},
                 {true, true, 2437, 0, 1},
                 {true, true, 2412, -EBUSY, 0}};
    for (const auto& c : cases) {
        fixture f;
        if (c.driver_can) f.ops = &ops;
        KT_ASSERT(t, f.make());
        f.band.ht_cap.ht_supported = true;
        if (c.driver_can) f.w->features |= NL80211_FEATURE_AP_MODE_CHAN_WIDTH_CHANGE;
        wireless_dev wdev = {};
        wdev.wiphy = f.w;
        wdev.iftype = NL80211_IFTYPE_AP;
        wdev.preset_chandef = {&f.chans[1], NL80211_CHAN_WIDTH_20_NOHT, 2437, 0};
        wdev.beacon_interval = c.beaconing ? 100 : 0;
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* head = reinterpret_cast<const nlattr*>(req->tail);
        KT_ASSERT(t, !nla_put_u32(req, A::frequency, c.freq) && !nla_put_u32(req, A::channel_type, 1));  // HT20
        nlattr* tb[A::max_attr + 1] = {};
        KT_ASSERT(t, nla_parse(tb, A::max_attr, head, static_cast<int>(req->tail - reinterpret_cast<const u8*>(head)),
                               nullptr) == 0);
        width_calls = 0;
        KT_EXPECT_EQ(t, nl80211_impl::__nl80211_set_channel(wiphy_to_rdev(f.w), &wdev, tb), c.err);
        KT_EXPECT_EQ(t, width_calls, c.calls);
        if (c.calls) KT_EXPECT_EQ(t, width_seen, static_cast<u32>(NL80211_CHAN_WIDTH_20));
        KT_EXPECT_EQ(t, wdev.preset_chandef.width, static_cast<u32>(c.err ? NL80211_CHAN_WIDTH_20_NOHT : NL80211_CHAN_WIDTH_20));
        kfree_skb(req);
    }
}

namespace {

int add_key_calls, add_key_idx;
int count_add_key(wiphy*, net_device*, u8 idx, bool, const u8*, key_params*) {
    add_key_calls++;
    add_key_idx = idx;
    return 0;
}

}  // namespace

// A group key installed on an access point through the key command: it
// must name its slot; a peer key or both defaults at once are refused
// before the driver hears of it.
KTEST_SUITE(nl80211_new_key_rules) {
    static cfg80211_ops ops = {};
    ops.add_key = count_add_key;
    ops.del_key = [](wiphy*, net_device*, u8, bool, const u8*) { return 0; };  // the paired operations
    ops.set_default_key = [](wiphy*, net_device*, u8, bool, bool) { return 0; };
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    test_iface i;
    KT_ASSERT(t, i.make(f.w, "wlkey", NL80211_IFTYPE_AP));
    net_device* dev = i.dev;
    namespace A = nl80211_attr;
    static const u8 key[16] = {7};
    const struct {
        int idx;  // -1: none
        int kind;  // -1: none
        bool both_defaults;
        int err;
    } cases[] = {{1, -1, false, 0}, {-1, -1, false, -EINVAL}, {1, 2, false, -EINVAL}, {1, -1, true, -EINVAL}};
    for (const auto& c : cases) {
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* head = reinterpret_cast<const nlattr*>(req->tail);
        KT_ASSERT(t, !nla_put(req, A::key_material, sizeof key, key) &&
                         !nla_put_u32(req, A::key_cipher_suite, WLAN_CIPHER_SUITE_CCMP));
        if (c.idx >= 0) KT_ASSERT(t, !nla_put_u8(req, A::key_index, static_cast<u8>(c.idx)));
        if (c.kind >= 0) KT_ASSERT(t, !nla_put_u32(req, A::key_kind, static_cast<u32>(c.kind)));
        if (c.both_defaults)
            KT_ASSERT(t, !nl80211_impl::nla_put_flag(req, A::key_is_default) &&
                             !nl80211_impl::nla_put_flag(req, A::key_is_default_mgmt));
        nlattr* tb[A::max_attr + 1] = {};
        KT_ASSERT(t, nla_parse(tb, A::max_attr, head, static_cast<int>(req->tail - reinterpret_cast<const u8*>(head)),
                               nullptr) == 0);
        genl_info info = {};
        info.attrs = tb;
        info.user_ptr[0] = wiphy_to_rdev(f.w);
        info.user_ptr[1] = dev;
        add_key_calls = 0;
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_new_key(nullptr, &info), c.err);
        KT_EXPECT_EQ(t, add_key_calls, c.err ? 0 : 1);
        if (add_key_calls) KT_EXPECT_EQ(t, add_key_idx, c.idx);
        kfree_skb(req);
    }
}

namespace {

int start_ap_calls;
cfg80211_ap_settings start_ap_seen;
int count_start_ap(wiphy*, net_device*, cfg80211_ap_settings* s) {
    start_ap_calls++;
    start_ap_seen = *s;
    return 0;
}

}  // namespace

// Starting an access point: without a channel of its own it takes the one
// another access point of the wiphy has set; the group-owner parameters
// are refused on a plain access point and spatial-multiplexing power save
// needs the device's feature.
namespace {

cfg80211_connect_params connect_seen;
int record_connect(wiphy*, net_device*, cfg80211_connect_params* p) {
    connect_seen = *p;
    return -EIO;  // nothing stays connected
}

}  // namespace

// A connection request's BSSID and frequency bind the connection; the
// hints, given alone, only tell the driver what user space prefers.
KTEST_SUITE(nl80211_connect_hints) {
    static cfg80211_ops ops = {};
    ops.connect = record_connect;
    ops.disconnect = [](wiphy*, net_device*, u16) { return 0; };
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    test_iface iface;
    KT_ASSERT(t, iface.make(f.w, "wconn0", NL80211_IFTYPE_STATION));
    namespace A = nl80211_attr;
    static const u8 bssid[6] = {2, 0x42, 0, 0, 5, 1};
    const struct {
        int bssid_attr, freq_attr;  // the attribute carrying each
    } cases[] = {{A::mac_address, A::frequency}, {A::bssid_hint, A::frequency_hint}};
    for (const auto& c : cases) {
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* first = reinterpret_cast<const nlattr*>(req->tail);
        KT_ASSERT(t, !nla_put(req, A::ssid, 3, "net") && !nla_put(req, c.bssid_attr, 6, bssid) &&
                         !nla_put_u32(req, c.freq_attr, 2437));
        nlattr* tb[A::max_attr + 1] = {};
        genl_info info;
        KT_ASSERT(t, make_request(req, first, tb, &info, f.w, iface.dev));
        connect_seen = {};
        rtnl_lock();
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_connect(nullptr, &info), -EIO);
        rtnl_unlock();
        const bool binding = c.bssid_attr == A::mac_address;
        KT_EXPECT(t, (connect_seen.bssid != nullptr) == binding && (connect_seen.bssid_hint != nullptr) == !binding);
        ieee80211_channel* ch = binding ? connect_seen.channel : connect_seen.channel_hint;
        KT_EXPECT(t, ch == &f.chans[1]);
        KT_EXPECT(t, (binding ? connect_seen.channel_hint : connect_seen.channel) == nullptr);
        kfree_skb(req);
    }
}

namespace {

int stop_ap_calls;
int count_stop_ap(wiphy*, net_device*) {
    stop_ap_calls++;
    return 0;
}

}  // namespace

// The channel check after a change of rules: an access point beaconing on
// a channel the rules now disable leaves it, one on an allowed channel
// stays; a wiphy that asks to be left alone is.
KTEST_SUITE(wireless_reg_check_channels) {
    static cfg80211_ops ops = {};
    ops.stop_ap = count_stop_ap;
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    test_iface stale, fine;
    KT_ASSERT(t, stale.make(f.w, "wstale0", NL80211_IFTYPE_AP) && fine.make(f.w, "wfine0", NL80211_IFTYPE_AP));
    stale.wdev.chandef = {&f.chans[0], NL80211_CHAN_WIDTH_20_NOHT, 2412, 0};
    fine.wdev.chandef = {&f.chans[1], NL80211_CHAN_WIDTH_20_NOHT, 2437, 0};
    test_iface* both[] = {&stale, &fine};
    for (test_iface* i : both) {
        i->wdev.beacon_interval = 100;
        set_bit(__LINK_STATE_START, &i->dev->state);
    }
    rtnl_lock();
    list_add_rcu(&stale.wdev.list, &rdev->wdev_list);
    list_add_rcu(&fine.wdev.list, &rdev->wdev_list);
    rtnl_unlock();
    const u32 saved = f.chans[0].flags;
    f.chans[0].flags |= IEEE80211_CHAN_DISABLED;  // as new rules would leave it
    f.w->regulatory_flags |= REGULATORY_IGNORE_STALE_KICKOFF;
    stop_ap_calls = 0;
    reg_check_chans_work(nullptr);
    KT_EXPECT_EQ(t, stop_ap_calls, 0);
    f.w->regulatory_flags &= ~REGULATORY_IGNORE_STALE_KICKOFF;
    reg_check_chans_work(nullptr);
    KT_EXPECT_EQ(t, stop_ap_calls, 1);
    KT_EXPECT_EQ(t, stale.wdev.beacon_interval, 0);
    KT_EXPECT_EQ(t, fine.wdev.beacon_interval, 100);
    f.chans[0].flags = saved;
    rtnl_lock();
    list_del_rcu(&stale.wdev.list);
    list_del_rcu(&fine.wdev.list);
    rtnl_unlock();
    synchronize_rcu();
    for (test_iface* i : both) clear_bit(__LINK_STATE_START, &i->dev->state);
}

KTEST_SUITE(nl80211_start_ap_settings) {
    static cfg80211_ops ops = {};
    ops.start_ap = count_start_ap;
    ops.stop_ap = [](wiphy*, net_device*) { return 0; };
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    f.w->features |= NL80211_FEATURE_DYNAMIC_SMPS;
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    net_device* dev = alloc_netdev(0, "wlap", 0, ether_setup);
    KT_ASSERT(t, dev);
    wireless_dev wdev = {}, other = {};
    wdev.wiphy = other.wiphy = f.w;
    wdev.iftype = other.iftype = NL80211_IFTYPE_AP;
    wdev.netdev = dev;
    mutex_init(&wdev.mtx);
    dev->ieee80211_ptr = &wdev;
    other.preset_chandef = {&f.chans[0], NL80211_CHAN_WIDTH_20_NOHT, 2412, 0};
    rtnl_lock();
    list_add_rcu(&other.list, &rdev->wdev_list);
    rtnl_unlock();
    namespace A = nl80211_attr;
    static const u8 head[24] = {0x80};
    const struct {
        int ctwindow, smps;  // -1: not given
        int err;
    } cases[] = {{-1, -1, 0}, {10, -1, -EINVAL}, {-1, 1, -EINVAL}, {-1, 2, 0}};
    for (const auto& c : cases) {
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* first = reinterpret_cast<const nlattr*>(req->tail);
        KT_ASSERT(t, !nla_put_u32(req, A::beacon_interval, 100) && !nla_put_u32(req, A::dtim_period, 2) &&
                         !nla_put(req, A::beacon_head, sizeof head, head));
        if (c.ctwindow >= 0) KT_ASSERT(t, !nla_put_u8(req, A::p2p_ct_window, static_cast<u8>(c.ctwindow)));
        if (c.smps >= 0) KT_ASSERT(t, !nla_put_u8(req, A::smps_mode, static_cast<u8>(c.smps)));
        nlattr* tb[A::max_attr + 1] = {};
        KT_ASSERT(t, nla_parse(tb, A::max_attr, first, static_cast<int>(req->tail - reinterpret_cast<const u8*>(first)),
                               nullptr) == 0);
        genl_info info = {};
        info.attrs = tb;
        info.user_ptr[0] = rdev;
        info.user_ptr[1] = dev;
        start_ap_calls = 0;
        rtnl_lock();
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_start_ap(nullptr, &info), c.err);
        rtnl_unlock();
        KT_EXPECT_EQ(t, start_ap_calls, c.err ? 0 : 1);
        if (start_ap_calls) {
            KT_EXPECT(t, start_ap_seen.chandef.chan == &f.chans[0]);
            KT_EXPECT_EQ(t, start_ap_seen.smps_mode, static_cast<u8>(c.smps < 0 ? 0 : c.smps));
        }
        wdev.beacon_interval = 0;  // stopped again
        wdev.preset_chandef = {};
        kfree_skb(req);
    }
    rtnl_lock();
    list_del_rcu(&other.list);
    rtnl_unlock();
    synchronize_rcu();
    free_netdev(dev);
}

namespace {

int switch_calls;
int count_channel_switch(wiphy*, net_device*, cfg80211_csa_settings*) {
    switch_calls++;
    return 0;
}

}  // namespace

// A channel switch: an access point must give the switch beacon with the
// offsets of its count bytes (a whole list, each on the count, no more than
// the device keeps unless it names no limit; probe-response offsets the
// same); a joined IBSS switches without beacons, a mesh that has not joined
// cannot.
KTEST_SUITE(nl80211_channel_switch_rules) {
    static cfg80211_ops ops = {};
    ops.channel_switch = count_channel_switch;
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    f.w->flags |= WIPHY_FLAG_HAS_CHANNEL_SWITCH;
    test_iface i;
    KT_ASSERT(t, i.make(f.w, "wlcsa", NL80211_IFTYPE_AP));
    net_device* dev = i.dev;
    wireless_dev& wdev = i.wdev;
    namespace A = nl80211_attr;
    static const u8 head[24] = {0x80}, tail[] = {37, 3, 0, 0, 5}, presp[] = {0x50, 0, 37, 3, 0, 0, 5};
    static const u16 one[] = {4}, two[] = {4, 4}, wrong[] = {3};
    const struct {
        nl80211_iftype type;
        bool beacons;
        const u16* offsets;  // or none
        int n_offsets, max_counters;
        const u16* presp_offsets;
        int err;
    } cases[] = {
        {NL80211_IFTYPE_AP, true, one, 1, 0, nullptr, 0},
        {NL80211_IFTYPE_AP, true, nullptr, 0, 0, nullptr, -EINVAL},
        {NL80211_IFTYPE_AP, true, two, 2, 0, nullptr, 0},
        {NL80211_IFTYPE_AP, true, two, 2, 1, nullptr, -EINVAL},
        {NL80211_IFTYPE_AP, true, one, 1, 0, wrong, -EINVAL},
        {NL80211_IFTYPE_AP, true, one, 1, 0, one, -EINVAL},  // the probe response's count is at 6
        {NL80211_IFTYPE_ADHOC, false, nullptr, 0, 0, nullptr, 0},
        {NL80211_IFTYPE_MESH_POINT, false, nullptr, 0, 0, nullptr, -ENOTCONN},
    };
    for (const auto& c : cases) {
        wdev.iftype = c.type;
        wdev.beacon_interval = c.type == NL80211_IFTYPE_AP ? 100 : 0;
        wdev.ssid_len = c.type == NL80211_IFTYPE_ADHOC ? 3 : 0;
        f.w->max_num_csa_counters = static_cast<u8>(c.max_counters);
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* first = reinterpret_cast<const nlattr*>(req->tail);
        KT_ASSERT(t, !nla_put_u32(req, A::frequency, 2437) && !nla_put_u32(req, A::switch_count, 5));
        if (c.beacons) {
            KT_ASSERT(t, !nla_put(req, A::beacon_head, sizeof head, head));
            nlattr* nest = nla_nest_start(req, A::csa_beacon);
            KT_ASSERT(t, nest && !nla_put(req, A::beacon_head, sizeof head, head) &&
                             !nla_put(req, A::beacon_tail, sizeof tail, tail) &&
                             !nla_put(req, A::probe_response, sizeof presp, presp));
            if (c.offsets)
                KT_ASSERT(t, !nla_put(req, A::csa_counter_offsets_beacon, c.n_offsets * 2, c.offsets));
            if (c.presp_offsets) KT_ASSERT(t, !nla_put(req, A::csa_counter_offsets_probe_response, 2, c.presp_offsets));
            nla_nest_end(req, nest);
        }
        nlattr* tb[A::max_attr + 1] = {};
        KT_ASSERT(t, nla_parse(tb, A::max_attr, first, static_cast<int>(req->tail - reinterpret_cast<const u8*>(first)),
                               nullptr) == 0);
        genl_info info = {};
        info.attrs = tb;
        info.user_ptr[0] = wiphy_to_rdev(f.w);
        info.user_ptr[1] = dev;
        switch_calls = 0;
        rtnl_lock();
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_channel_switch(nullptr, &info), c.err);
        rtnl_unlock();
        KT_EXPECT_EQ(t, switch_calls, c.err ? 0 : 1);
        kfree_skb(req);
    }
}

namespace {

int path_calls;
u8 path_hop[6];
int count_path(wiphy*, net_device*, const u8*, const u8* hop) {
    path_calls++;
    memcpy(path_hop, hop, 6);
    return 0;
}

}  // namespace

// A mesh path's next hop is an address: one shorter than six bytes is
// refused before the driver reads six from it.
KTEST_SUITE(nl80211_mesh_path_next_hop) {
    static cfg80211_ops ops = {};
    ops.create_mesh_path = count_path;
    ops.modify_mesh_path = count_path;
    ops.remove_mesh_path = [](wiphy*, net_device*, const u8*) { return 0; };  // the paired operation
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    test_iface i;
    KT_ASSERT(t, i.make(f.w, "wlpath", NL80211_IFTYPE_MESH_POINT));
    net_device* dev = i.dev;
    namespace A = nl80211_attr;
    static const u8 dst[6] = {2, 0, 0, 0, 0, 1}, hop[6] = {2, 0, 0, 0, 0, 2};
    const struct {
        bool create;
        int hop_len, err;
    } cases[] = {{true, 6, 0}, {true, 4, -EINVAL}, {false, 4, -EINVAL}, {false, 6, 0}};
    for (const auto& c : cases) {
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* head = reinterpret_cast<const nlattr*>(req->tail);
        KT_ASSERT(t, !nla_put(req, A::mac_address, 6, dst) && !nla_put(req, A::mesh_path_next_hop, c.hop_len, hop));
        nlattr* tb[A::max_attr + 1] = {};
        genl_info info;
        KT_ASSERT(t, make_request(req, head, tb, &info, f.w, dev));
        path_calls = 0;
        memset(path_hop, 0, sizeof path_hop);
        KT_EXPECT_EQ(t, c.create ? nl80211_impl::nl80211_new_mpath(nullptr, &info)
                                 : nl80211_impl::nl80211_set_mpath(nullptr, &info),
                     c.err);
        KT_EXPECT_EQ(t, path_calls, c.err ? 0 : 1);
        if (path_calls) KT_EXPECT_EQ(t, memcmp(path_hop, hop, 6), 0);
        kfree_skb(req);
    }
}

namespace {

int checked_calls;

}  // namespace

// Direct-link and critical-protocol requests: what each requires, and the
// 16-bit attributes the policy leaves unchecked refused when shorter than
// that, before they are read past.
KTEST_SUITE(nl80211_tdls_and_critical_requests) {
    static cfg80211_ops ops = {};
    ops.tdls_mgmt = [](wiphy*, net_device*, const u8*, u8, u8, u16, u32, bool, const u8*, size_t) {
        checked_calls++;
        return 0;
    };
    ops.tdls_oper = [](wiphy*, net_device*, const u8*, int) {
        checked_calls++;
        return 0;
    };
    ops.start_critical_protocol = [](wiphy*, wireless_dev*, nl80211_crit_proto_id, u16) {
        checked_calls++;
        return 0;
    };
    ops.stop_critical_protocol = [](wiphy*, wireless_dev*) {};
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    f.w->flags |= 0x8000;  // direct links, set up by the driver itself
    cfg80211_rdev* rdev = wiphy_to_rdev(f.w);
    test_iface i;
    KT_ASSERT(t, i.make(f.w, "wlchk", NL80211_IFTYPE_STATION));
    namespace A = nl80211_attr;
    enum { MGMT, OPER, CRIT };
    static const u8 peer[6] = {2, 0, 0, 0, 0, 3};
    const struct {
        int kind;
        int len;  // of status code, or of protocol and duration: 2 or 1
        int short_attr;  // CRIT: which of the two is short
        bool ies;  // MGMT
        int err;
    } cases[] = {{MGMT, 2, 0, true, 0},
                 {MGMT, 2, 0, false, -EINVAL},
                 {MGMT, 1, 0, true, -EINVAL},
                 {OPER, 0, 0, false, 0},
                 {CRIT, 2, 0, false, 0},
                 {CRIT, 1, A::critical_protocol, false, -EINVAL},
                 {CRIT, 1, A::critical_protocol_duration, false, -EINVAL}};
    for (const auto& c : cases) {
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* head = reinterpret_cast<const nlattr*>(req->tail);
        static const u8 two[2] = {1, 0};
        if (c.kind == MGMT) {
            KT_ASSERT(t, !nla_put(req, A::mac_address, 6, peer) && !nla_put_u8(req, A::tdls_action_code, 0) &&
                             !nla_put_u8(req, A::tdls_dialog_token, 1) && !nla_put(req, A::status_code, c.len, two));
            if (c.ies) KT_ASSERT(t, !nla_put(req, A::information_elements, 0, two));
        } else if (c.kind == OPER) {
            KT_ASSERT(t, !nla_put(req, A::mac_address, 6, peer) && !nla_put_u8(req, A::tdls_operation, 3));
        } else {
            KT_ASSERT(t, !nla_put(req, A::critical_protocol, c.short_attr == A::critical_protocol ? c.len : 2, two) &&
                             !nla_put(req, A::critical_protocol_duration,
                                      c.short_attr == A::critical_protocol_duration ? c.len : 2, two));
        }
        nlattr* tb[A::max_attr + 1] = {};
        genl_info info;
        KT_ASSERT(t, make_request(req, head, tb, &info, f.w,
                                  c.kind == CRIT ? static_cast<void*>(&i.wdev) : static_cast<void*>(i.dev)));
        info.snd_portid = 77;
        checked_calls = 0;
        rdev->crit_proto_nlportid = 0;
        int err = c.kind == MGMT   ? nl80211_impl::nl80211_tdls_mgmt(nullptr, &info)
                  : c.kind == OPER ? nl80211_impl::nl80211_tdls_oper(nullptr, &info)
                                   : nl80211_impl::nl80211_crit_protocol_start(nullptr, &info);
        KT_EXPECT_EQ(t, err, c.err);
        KT_EXPECT_EQ(t, checked_calls, c.err ? 0 : 1);
        kfree_skb(req);
    }
    rdev->crit_proto_nlportid = 0;
}

namespace {

mesh_setup joined_setup;
bool joined_auto_open;
int joins;

}  // namespace

// Joining a mesh: the setup choices reach the driver (the vendor's methods
// where named, user space's peering and what it implies), and the ones a
// request may not make are refused.
KTEST_SUITE(nl80211_mesh_join_setup) {
    static cfg80211_ops ops = {};
    ops.join_mesh = [](wiphy*, net_device*, const mesh_config* conf, const mesh_setup* setup) {
        joins++;
        joined_setup = *setup;
        joined_auto_open = conf->auto_open_plinks;
        return 0;
    };
    ops.leave_mesh = [](wiphy*, net_device*) { return 0; };
    fixture f;
    f.ops = &ops;
    KT_ASSERT(t, f.make());
    f.w->flags |= 0x0400;  // secure meshes
    test_iface i;
    KT_ASSERT(t, i.make(f.w, "wlmesh", NL80211_IFTYPE_MESH_POINT));
    namespace A = nl80211_attr;
    enum : u32 { NONE = 0, VENDOR_ALL = 1, AUTH_PROTO = 2, AMPE = 4, MPM = 8, BAD_IES = 16 };
    const struct {
        u32 setup;  // what the setup nest holds
        u32 mcast_rate;  // 100 kbit/s, 0: none
        int err;
        u8 method;  // of all three
        bool user_mpm, secure, auto_open;
        int mcast_index;  // band 0's, plus one
    } cases[] = {
        {NONE, 0, 0, 1, false, false, true, 0},
        {VENDOR_ALL, 0, 0, 255, false, false, true, 0},
        {AMPE, 55, 0, 1, true, true, false, 3},
        {AMPE | AUTH_PROTO, 0, 0, 1, true, true, false, 0},
        {AUTH_PROTO, 0, -EINVAL},
        {MPM, 0, -EINVAL},  // the wiphy leaves peering to the kernel
        {BAD_IES, 0, -EINVAL},
        {NONE, 60, -EINVAL},  // a rate no band has
    };
    for (const auto& c : cases) {
        skbuff* req = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        KT_ASSERT(t, req);
        auto* head = reinterpret_cast<const nlattr*>(req->tail);
        KT_ASSERT(t, !nla_put(req, A::mesh_id, 4, "mesh"));
        if (c.mcast_rate) KT_ASSERT(t, !nla_put_u32(req, A::multicast_rate, c.mcast_rate));
        if (c.setup) {
            nlattr* nest = nla_nest_start(req, A::mesh_setup);
            KT_ASSERT(t, nest);
            if (c.setup & VENDOR_ALL)
                KT_ASSERT(t, !nla_put_u8(req, 1, 1) && !nla_put_u8(req, 2, 1) && !nla_put_u8(req, 6, 1));
            if (c.setup & AUTH_PROTO) KT_ASSERT(t, !nla_put_u8(req, 8, 1));
            if (c.setup & AMPE) KT_ASSERT(t, !nl80211_impl::nla_put_flag(req, 5));
            if (c.setup & MPM) KT_ASSERT(t, !nl80211_impl::nla_put_flag(req, 7));
            if (c.setup & BAD_IES) KT_ASSERT(t, !nla_put(req, 3, 1, "\xdd"));
            nla_nest_end(req, nest);
        }
        nlattr* tb[A::max_attr + 1] = {};
        genl_info info;
        KT_ASSERT(t, make_request(req, head, tb, &info, f.w, i.dev));
        joins = 0;
        joined_setup = {};
        i.wdev.mesh_id_len = 0;  // left by the previous join
        KT_EXPECT_EQ(t, nl80211_impl::nl80211_join_mesh(nullptr, &info), c.err);
        KT_EXPECT_EQ(t, joins, c.err ? 0 : 1);
        if (joins) {
            KT_EXPECT_EQ(t, joined_setup.sync_method, c.method);
            KT_EXPECT_EQ(t, joined_setup.path_sel_proto, c.method);
            KT_EXPECT_EQ(t, joined_setup.path_metric, c.method);
            KT_EXPECT_EQ(t, joined_setup.user_mpm, c.user_mpm);
            KT_EXPECT_EQ(t, joined_setup.is_secure, c.secure);
            KT_EXPECT_EQ(t, joined_auto_open, c.auto_open);
            KT_EXPECT_EQ(t, joined_setup.mcast_rate[0], c.mcast_index);
            KT_EXPECT_EQ(t, joined_setup.auth_id, (c.setup & AUTH_PROTO) ? 1 : 0);
        }
        kfree_skb(req);
    }
    i.wdev.mesh_id_len = 0;
}
