// Test radios: several software wiphys of the full-MAC kind on one
// simulated air. Each has a 2.4 GHz band (14 channels, HT) and a 5 GHz
// band, station, AP and monitor interfaces, and starts with one station
// interface "wlan<N>". A scan reports, after a short while, the virtual
// networks of the air that lie on the scanned channels, each with its
// information elements (SSID, rates, DS parameter, and RSN or country
// elements where the network has them), and the access points started on
// the other radios, from the beacon they were given. Keys are kept per
// interface so that they can be read back.
//
// A station interface joins such an access point by its SSID: the
// station hears that it is connected, the access point that a station
// came (with the station's association elements, from which its
// authenticator learns the security the station asked for). Then the
// air carries the link's Ethernet frames between the two, as a full-MAC
// radio hands them to the host. On a protected network only EAPOL
// passes until both ends have installed their keys (the pairwise key, or
// static WEP keys).
//
// Parameters:
//   radios    number of wiphys (1-4, default 2)
//   networks  how many of the air's virtual networks beacon (0-5, default 5)
//   sme       bit mask of the radios that leave the connection to the core:
//             they authenticate and associate on request (answering with
//             the frames a real peer sends) and have no connect
//             operation; their scans also hear networks that answer in
//             the ways the core must cope with (see sme_air)
//   ibss      bit mask of the radios that also join ad-hoc networks (at
//             once, on the channel given, reporting the BSSID given or
//             their own)
//   hw_kill   bit mask of the radios whose hardware kill switch is on;
//             writing it reports the change to the core
//   mesh      bit mask of the radios that also join meshes and OCB
//   p2p       bit mask of the radios that offer a P2P device
//             channels (at once, as asked)
//   ocb_noop  bit mask of the radios that offer OCB interfaces but have
//             no operations for them (a driver that forgot them)
//   radar     writing a frequency makes every radio hear radar there: a
//             channel availability check running on it is aborted, and
//             the core is told
//   bench     when non-zero, reports that many BSS entries to the first
//             radio at load (new ones, then updates of them) and prints
//             the guest instructions each report took (400 a microsecond)
//
// Every radio remains on a channel for user space when asked (reporting
// it ready at once and done after the time asked, or when cancelled),
// probes its access points' stations (answered when the station is
// there), tunes its monitors, runs channel availability checks for the
// time the core gives (finished unless radar is heard) and answers
// ethtool's driver information through the core, from its platform
// device "wltest_radio.N" (radio 0 names a firmware version). A frame
// sent by a station that joined nothing reaches the access points of the
// other radios as a stranger's.
#include <net/cfg80211.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ethtool.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

namespace {

int radios = 2;
int networks = 5;
int bench = 0;
int sme = 0;
int ibss = 0;
int mesh = 0;
int p2p = 0;
int ocb_noop = 0;

constexpr int MAX_RADIOS = 4;
constexpr int N_CHAN_2G = 14;
constexpr int N_CHAN_5G = 8;

struct virtual_network {
    const char* ssid;
    u8 bssid[6];
    u16 freq;
    s32 signal_mbm;
    bool rsn;
    const char* country;  // the beacon's country element, or null
};
constexpr virtual_network air[] = {
    {"ulvek-open", {0x02, 0x55, 0x4c, 0x00, 0x00, 0x01}, 2412, -4500, false, nullptr},
    {"ulvek-wpa2", {0x02, 0x55, 0x4c, 0x00, 0x00, 0x02}, 2437, -6000, true, nullptr},
    {"ulvek-13", {0x02, 0x55, 0x4c, 0x00, 0x00, 0x03}, 2472, -7000, false, "DE"},
    {"ulvek-5g", {0x02, 0x55, 0x4c, 0x00, 0x00, 0x04}, 5180, -5500, true, "DE"},
    {"ulvek-far", {0x02, 0x55, 0x4c, 0x00, 0x00, 0x05}, 5745, -8500, false, nullptr},
};
constexpr int N_AIR = sizeof(air) / sizeof(air[0]);

// Heard only by the radios that leave the connection to the core.
enum class answer { ok, eap_only, refuse, mute_auth, mute_assoc, reject_assoc };
struct sme_network {
    virtual_network n;
    answer how;
};
constexpr sme_network sme_air[] = {
    {{"sme-eap", {0x02, 0x55, 0x4c, 0x00, 0x01, 0x01}, 2412, -5000, false, nullptr}, answer::eap_only},
    {{"sme-refuse", {0x02, 0x55, 0x4c, 0x00, 0x01, 0x02}, 2412, -5000, false, nullptr}, answer::refuse},
    {{"sme-mute", {0x02, 0x55, 0x4c, 0x00, 0x01, 0x03}, 2437, -5000, false, nullptr}, answer::mute_auth},
    {{"sme-slow", {0x02, 0x55, 0x4c, 0x00, 0x01, 0x04}, 2437, -5000, false, nullptr}, answer::mute_assoc},
    {{"sme-reject", {0x02, 0x55, 0x4c, 0x00, 0x01, 0x05}, 2462, -5000, false, nullptr}, answer::reject_assoc},
};

struct radio {
    wiphy* wiphy_;
    ieee80211_channel chans_2g[N_CHAN_2G];
    ieee80211_channel chans_5g[N_CHAN_5G];
    ieee80211_rate rates_2g[12];
    ieee80211_rate rates_5g[8];
    ieee80211_supported_band band_2g;
    ieee80211_supported_band band_5g;
    delayed_work scan_work;
    cfg80211_scan_request* scan_req;
    // A scheduled scan: the request, under RTNL, and the work that looks
    // at the air every interval.
    delayed_work sched_work;
    cfg80211_sched_scan_request* sched_req;
    int tx_power_mbm;
    int index;
    net_device* devs[8];  // its interfaces, under RTNL
    platform_device* pdev;
    cfg80211_chan_def monitor_chandef;
    // A mesh point's paths (a destination and its next hop; the first
    // path also stands for a proxy: its next hop proxies the destination's
    // neighbour 02:..:ff) and its parameters, under RTNL.
    struct {
        u8 dst[6], hop[6];
        bool used;
    } paths[4];
    mesh_config mesh_conf;
    // Its P2P device (no network interface), if made, and whether started.
    wireless_dev* p2p_wdev;
    bool p2p_on;
};

radio* radio_of(wiphy* w) { return *static_cast<radio**>(wiphy_priv(w)); }

struct stored_key {
    u32 cipher;
    int len;
    u8 data[32];
};

struct iface {
    wireless_dev wdev;
    radio* r;
    stored_key keys[6];
    int default_key;
    // While beaconing: the beacon's head (header, fixed fields, elements
    // before the traffic map) and tail (the elements after it).
    u8 head[256], tail[256];
    size_t head_len, tail_len;
    u16 ap_freq;
    // A connection in progress: the network found (or none).
    delayed_work connect_work;
    const virtual_network* joining;
    // A station's link to an access point of another radio: the one being
    // joined, then the one joined (under air_lock), and the elements of
    // its association request.
    iface* joining_ap;
    iface* ap;
    u8 req_ie[256];
    size_t req_ie_len;
    bool pairwise_key;  // the station's own
    bool ap_pairwise;   // the access point's, for this station
    // An access point's stations and whether its network is protected.
    iface* stations[4];
    bool privacy;
    // Its MAC access-control list (under RTNL): the policy (-1: none)
    // and the addresses.
    int acl_policy;
    int acl_n;
    u8 acl[10][6];
    // The core's connection on a radio without connect: the step the
    // peer is yet to answer (under the interface lock).
    enum class step { none, auth, assoc, deauth_rx } pending;
    delayed_work mlme_work;
    u8 peer[6];
    u32 auth_type;
    bool reassoc;
    cfg80211_bss* assoc_bss;
    answer how;
    // A remain-on-channel period for user space (cookie 0: none), and a
    // channel availability check.
    delayed_work roc_work;
    u64 roc_cookie;
    ieee80211_channel* roc_chan;
    delayed_work cac_work;
    cfg80211_chan_def cac_chandef;
    // The station's link tuning: its power save, its signal threshold
    // (0: none), the 2.4 GHz legacy rates it may send at, and a small PMK
    // cache that drops its oldest entry when full.
    bool ps;
    s32 cqm_thold;
    u32 cqm_hyst;
    u32 legacy_2g;
    struct {
        u8 bssid[6], pmkid[16];
    } pmksa[4];
    int n_pmksa;
};

DEFINE_SPINLOCK(air_lock);

// Every interface of every radio, for the air's beacons (under RTNL).
iface* beaconing[4 * 8];

radio* radio_list[MAX_RADIOS];

constexpr u16 rates_2g[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
constexpr u16 rates_5g[] = {60, 90, 120, 180, 240, 360, 480, 540};
constexpr u16 chans_5g[] = {5180, 5200, 5220, 5240, 5260, 5500, 5745, 5825};
constexpr u32 ciphers[] = {WLAN_CIPHER_SUITE_WEP40, WLAN_CIPHER_SUITE_WEP104, WLAN_CIPHER_SUITE_TKIP,
                           WLAN_CIPHER_SUITE_CCMP};
constexpr ieee80211_iface_limit limits[] = {
    {2, 1u << NL80211_IFTYPE_STATION},
    {1, 1u << NL80211_IFTYPE_AP},
};
constexpr ieee80211_iface_limit ap_alone[] = {{1, 1u << NL80211_IFTYPE_AP}};
// An access point alone on its channel may detect radar at 20 and 40 MHz.
constexpr u8 radar_widths = (1u << NL80211_CHAN_WIDTH_20_NOHT) | (1u << NL80211_CHAN_WIDTH_20) |
                             (1u << NL80211_CHAN_WIDTH_40);
constexpr ieee80211_iface_combination combos[] = {{limits, 1, 3, 2, true, 0, 0},
                                                  {ap_alone, 1, 1, 1, true, radar_widths, 0}};
constexpr ieee80211_iface_limit ibss_limits[] = {
    {2, (1u << NL80211_IFTYPE_STATION) | (1u << NL80211_IFTYPE_ADHOC)},
    {1, 1u << NL80211_IFTYPE_AP},
};
constexpr ieee80211_iface_combination ibss_combos[] = {{ibss_limits, 1, 3, 2, true, 0, 0},
                                                       {ap_alone, 1, 1, 1, true, radar_widths, 0}};

// ---- Network interfaces ----

void unlink_station(iface* sta, u16 reason, bool tell_station);
bool is_sme(const radio* r);
void mlme_work_fn(work_item* work);
void drop_stations(iface* ap, const u8* mac, u16 reason);

int wl_open(net_device*) { return 0; }
// Going down (RTNL held) ends the interface's scan, aborted, and its
// connection attempt.
int wl_stop(net_device* dev) {
    auto* ifc = static_cast<iface*>(netdev_priv(dev));
    radio* r = ifc->r;
    cancel_delayed_work(&ifc->connect_work);
    if (ifc->ap) unlink_station(ifc, 3, true);
    drop_stations(ifc, nullptr, 3);
    if (r->scan_req && r->scan_req->wdev == &ifc->wdev) {
        cfg80211_scan_request* req = r->scan_req;
        r->scan_req = nullptr;
        cancel_delayed_work(&r->scan_work);
        cfg80211_scan_done(req, true);
    }
    return 0;
}
bool has_wep_key(const iface* ifc) {
    for (const stored_key& k : ifc->keys)
        if (k.cipher == WLAN_CIPHER_SUITE_WEP40 || k.cipher == WLAN_CIPHER_SUITE_WEP104) return true;
    return false;
}

// Whether a station's link carries data frames (air_lock held).
bool link_keyed(const iface* sta) {
    const iface* ap = sta->ap;
    if (!ap->privacy) return true;
    return (sta->pairwise_key || has_wep_key(sta)) && (sta->ap_pairwise || has_wep_key(ap));
}

// One frame heard by a peer interface (air_lock held).
void hear(const skbuff* skb, iface* to, bool eapol, const iface* sta, net_device* from) {
    if (!eapol && !link_keyed(sta)) {
        from->stats.tx_dropped++;
        return;
    }
    net_device* dev = to->wdev.netdev;
    skbuff* copy = skb_copy(skb, GFP_ATOMIC);
    if (!copy) {
        dev->stats.rx_dropped++;
        return;
    }
    from->stats.tx_packets++;
    from->stats.tx_bytes += skb->len;
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += skb->len;
    copy->l3_proto = eth_type_trans(copy, dev);
    netif_rx(copy);
}

// A station's frames go to its access point; an access point's to the
// station they are addressed to, or to all of its stations.
netdev_tx_t wl_xmit(skbuff* skb, net_device* dev) {
    auto* ifc = static_cast<iface*>(netdev_priv(dev));
    bool delivered = false;
    if (skb->len >= ETH_HLEN) {
        const u8* eth = skb->data;
        bool eapol = eth[12] == 0x88 && eth[13] == 0x8e;
        unsigned long flags;
        spin_lock_irqsave(&air_lock, flags);
        if (ifc->ap) {
            hear(skb, ifc->ap, eapol, ifc, dev);
            delivered = true;
        }
        for (iface* sta : ifc->stations) {
            if (!sta || (!is_multicast_ether_addr(eth) && !ether_addr_equal(eth, sta->wdev.netdev->dev_addr)))
                continue;
            hear(skb, sta, eapol, sta, dev);
            delivered = true;
        }
        spin_unlock_irqrestore(&air_lock, flags);
        // A station that joined nothing: the access points of the other
        // radios hear a stranger.
        if (!delivered && ifc->wdev.iftype == NL80211_IFTYPE_STATION && !ifc->joining)
            for (iface* ap : beaconing)
                if (ap && ap->r != ifc->r) cfg80211_rx_spurious_frame(ap->wdev.netdev, dev->dev_addr, GFP_ATOMIC);
    }
    if (!delivered) dev->stats.tx_dropped++;
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
}

// Ends a station's link to its access point (or its attempt at one):
// the access point hears that the station left, the station that it is
// disconnected when `tell_station`.
void unlink_station(iface* sta, u16 reason, bool tell_station) {
    unsigned long flags;
    spin_lock_irqsave(&air_lock, flags);
    iface* ap = sta->ap;
    sta->ap = nullptr;
    sta->joining_ap = nullptr;
    sta->pairwise_key = sta->ap_pairwise = false;
    if (ap)
        for (iface*& s : ap->stations)
            if (s == sta) s = nullptr;
    spin_unlock_irqrestore(&air_lock, flags);
    if (!ap) return;
    cfg80211_del_sta(ap->wdev.netdev, sta->wdev.netdev->dev_addr, GFP_KERNEL);
    if (tell_station && is_sme(sta->r)) {
        // The access point's deauthentication reaches the station.
        memcpy(sta->peer, ap->head + 16, 6);
        sta->pending = iface::step::deauth_rx;
        schedule_delayed_work(&sta->mlme_work, 1);
    } else if (tell_station) {
        netif_carrier_off(sta->wdev.netdev);
        cfg80211_disconnected(sta->wdev.netdev, reason, nullptr, 0, GFP_KERNEL);
    }
}

// Every station of an access point leaves it.
void drop_stations(iface* ap, const u8* mac, u16 reason) {
    for (iface* sta : ap->stations)
        if (sta && (!mac || ether_addr_equal(mac, sta->wdev.netdev->dev_addr))) unlink_station(sta, reason, true);
}
const net_device_ops wl_netdev_ops = {.ndo_open = wl_open, .ndo_stop = wl_stop, .ndo_start_xmit = wl_xmit};

void connect_work_fn(work_item* work);
size_t inform_network(radio* r, const virtual_network& n, ieee80211_channel* chan, u8* ie);
void roc_work_fn(work_item* work);
void cac_work_fn(work_item* work);
void stop_iface_works(net_device* dev);

const ethtool_ops wl_ethtool_ops = {.get_drvinfo = cfg80211_get_drvinfo};

void wl_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &wl_netdev_ops;
    dev->ethtool_ops_ = &wl_ethtool_ops;
    dev->destructor = free_netdev;
}

// The association's answer, a little after the request.
void connect_work_fn(work_item* work) {
    iface* ifc = container_of(to_delayed_work(work), iface, connect_work);
    net_device* dev = ifc->wdev.netdev;
    if (iface* ap = ifc->joining_ap) {
        // The access point may have stopped, or be full, meanwhile.
        bool joined = false;
        unsigned long flags;
        spin_lock_irqsave(&air_lock, flags);
        for (iface* b : beaconing)
            if (b == ap) joined = true;
        if (joined) {
            joined = false;
            for (iface*& s : ap->stations) {
                if (!s && !joined) {
                    s = ifc;
                    joined = true;
                }
            }
        }
        if (joined) ifc->ap = ap;
        ifc->joining_ap = nullptr;
        spin_unlock_irqrestore(&air_lock, flags);
        if (!joined) {
            cfg80211_connect_result(dev, nullptr, nullptr, 0, nullptr, 0, 1, GFP_KERNEL);
            return;
        }
        netif_carrier_on(dev);
        cfg80211_connect_result(dev, ap->head + 16, ifc->req_ie, ifc->req_ie_len, nullptr, 0, 0, GFP_KERNEL);
        station_info sinfo = {};
        sinfo.assoc_req_ies = ifc->req_ie;
        sinfo.assoc_req_ies_len = ifc->req_ie_len;
        cfg80211_new_sta(ap->wdev.netdev, dev->dev_addr, &sinfo, GFP_KERNEL);
        return;
    }
    if (!ifc->joining) {
        cfg80211_connect_result(dev, nullptr, nullptr, 0, nullptr, 0, 1, GFP_KERNEL);
        return;
    }
    // The network joined is in the core's table even without a scan.
    if (ieee80211_channel* chan = ieee80211_get_channel(ifc->r->wiphy_, ifc->joining->freq)) {
        u8 ie[96];
        inform_network(ifc->r, *ifc->joining, chan, ie);
    }
    netif_carrier_on(dev);
    cfg80211_connect_result(dev, ifc->joining->bssid, nullptr, 0, nullptr, 0, 0, GFP_KERNEL);
}

// RTNL held (nl80211 or the module's start-up).
wireless_dev* add_iface(radio* r, const char* name, nl80211_iftype type) {
    int slot = 0;
    while (slot < 8 && r->devs[slot]) slot++;
    if (slot == 8) return static_cast<wireless_dev*>(ERR_PTR(-ENOSPC));
    net_device* dev = alloc_netdev(sizeof(iface), name, 3, wl_setup);
    if (!dev) return static_cast<wireless_dev*>(ERR_PTR(-ENOMEM));
    auto* ifc = static_cast<iface*>(netdev_priv(dev));
    ifc->r = r;
    ifc->wdev.wiphy = r->wiphy_;
    ifc->wdev.iftype = type;
    ifc->wdev.netdev = dev;
    INIT_DELAYED_WORK(&ifc->connect_work, connect_work_fn);
    INIT_DELAYED_WORK(&ifc->mlme_work, mlme_work_fn);
    INIT_DELAYED_WORK(&ifc->roc_work, roc_work_fn);
    INIT_DELAYED_WORK(&ifc->cac_work, cac_work_fn);
    INIT_LIST_HEAD(&ifc->wdev.list);
    dev->ieee80211_ptr = &ifc->wdev;
    SET_NETDEV_DEV(dev, &r->wiphy_->dev);
    eth_hw_addr_random(dev);
    if (int err = register_netdevice(dev)) {
        free_netdev(dev);
        return static_cast<wireless_dev*>(ERR_PTR(err));
    }
    r->devs[slot] = dev;
    return &ifc->wdev;
}

int wl_stop_ap(wiphy*, net_device* dev);

wireless_dev* wl_add_virtual_intf(wiphy* w, const char* name, unsigned char, nl80211_iftype type, u32*,
                                  interface_params* params) {
    radio* r = radio_of(w);
    if (type != NL80211_IFTYPE_P2P_DEVICE) return add_iface(r, name, type);
    if (r->p2p_wdev) return static_cast<wireless_dev*>(ERR_PTR(-EBUSY));
    auto* wdev = static_cast<wireless_dev*>(kzalloc(sizeof(wireless_dev), GFP_KERNEL));
    if (!wdev) return static_cast<wireless_dev*>(ERR_PTR(-ENOMEM));
    wdev->wiphy = w;
    wdev->iftype = type;
    if (params && !is_zero_ether_addr(params->macaddr)) memcpy(wdev->address, params->macaddr, 6);
    else eth_random_addr(wdev->address);
    r->p2p_wdev = wdev;
    return wdev;
}

void drop_p2p_device(radio* r) {
    cfg80211_unregister_wdev(r->p2p_wdev);
    kfree(r->p2p_wdev);
    r->p2p_wdev = nullptr;
}

int wl_p2p_device_start(wiphy* w, wireless_dev*) {
    radio_of(w)->p2p_on = true;
    return 0;
}
void wl_p2p_device_stop(wiphy* w, wireless_dev*) { radio_of(w)->p2p_on = false; }

int wl_del_virtual_intf(wiphy* w, wireless_dev* wdev) {
    radio* r = *static_cast<radio**>(wiphy_priv(w));
    if (!wdev->netdev) {
        drop_p2p_device(r);
        return 0;
    }
    stop_iface_works(wdev->netdev);
    unlink_station(static_cast<iface*>(netdev_priv(wdev->netdev)), 3, false);
    wl_stop_ap(w, wdev->netdev);
    for (net_device*& d : r->devs)
        if (d == wdev->netdev) d = nullptr;
    unregister_netdevice(wdev->netdev);
    return 0;
}

int wl_change_virtual_intf(wiphy*, net_device* dev, nl80211_iftype type, u32*, interface_params*) {
    static_cast<wireless_dev*>(dev->ieee80211_ptr)->iftype = type;
    return 0;
}

int wl_set_wiphy_params(wiphy*, u32) { return 0; }
// The simulated air has no contention to tune: the parameters are taken.
int wl_configure_tx_queue(wiphy*, net_device*, ieee80211_txq_params*) { return 0; }

// An ad-hoc network: started at once on the given channel (the BSSID
// given, or the radio's own), heard in the radio's own scan table, and
// reported joined.
int wl_join_ibss(wiphy* w, net_device* dev, cfg80211_ibss_params* p) {
    radio* r = *static_cast<radio**>(wiphy_priv(w));
    pr_info("wltest: ibss join: basic rates 0x%x, multicast rates %d %d %d\n", p->basic_rates, p->mcast_rate[0],
            p->mcast_rate[1], p->mcast_rate[2]);
    u8 bssid[6] = {0x02, 0x49, 0x42, 0x00, static_cast<u8>(r->index), 0x01};
    if (p->bssid) memcpy(bssid, p->bssid, 6);
    u8 ie[2 + 32];
    ie[0] = 0;
    ie[1] = p->ssid_len;
    memcpy(ie + 2, p->ssid, p->ssid_len);
    u16 capa = WLAN_CAPABILITY_IBSS | (p->privacy ? WLAN_CAPABILITY_PRIVACY : 0);
    cfg80211_bss* bss = cfg80211_inform_bss_width(w, p->chandef.chan, 0, CFG80211_BSS_FTYPE_BEACON, bssid, 0, capa,
                                                  p->beacon_interval, ie, 2u + p->ssid_len, -4000, GFP_KERNEL);
    if (!bss) return -ENOMEM;
    cfg80211_put_bss(w, bss);
    netif_carrier_on(dev);
    cfg80211_ibss_joined(dev, bssid, p->chandef.chan, GFP_KERNEL);
    return 0;
}
int wl_leave_ibss(wiphy*, net_device* dev) {
    netif_carrier_off(dev);
    return 0;
}

// The SSID element of a beacon's head, after the header and fixed fields.
bool beacon_has_ssid(const iface* ap, const u8* ssid, size_t len) {
    const u8* ie = cfg80211_find_ie(0, ap->head + 36, static_cast<int>(ap->head_len - 36));
    return ie && ie[1] == len && !memcmp(ie + 2, ssid, len);
}

// Whether an access point's list lets a station in.
bool acl_admits(const iface* ap, const u8* addr) {
    if (ap->acl_policy < 0) return true;
    bool listed = false;
    for (int k = 0; k < ap->acl_n; k++)
        if (ether_addr_equal(ap->acl[k], addr)) listed = true;
    return ap->acl_policy == 0 ? !listed : listed;
}

void set_acl(iface* ifc, const cfg80211_acl_data* acl) {
    ifc->acl_policy = acl ? acl->acl_policy : -1;
    ifc->acl_n = acl ? acl->n_acl_entries : 0;
    for (int k = 0; k < ifc->acl_n; k++) memcpy(ifc->acl[k], acl->mac_addrs[k].addr, 6);
}

int wl_configure_mac_acl(wiphy*, net_device* dev, const cfg80211_acl_data* acl) {
    set_acl(static_cast<iface*>(netdev_priv(dev)), acl);
    return 0;
}

// The BSS parameters are only logged: the air has no slot times.
int wl_modify_bss(wiphy*, net_device* dev, bss_parameters* p) {
    pr_info("wltest: %s bss: cts %d preamble %d slot %d isolate %d ht %d\n", dev->name, p->use_cts_prot,
            p->use_short_preamble, p->use_short_slot_time, p->ap_isolate, p->ht_opmode);
    return 0;
}

// Joins, by SSID (and BSSID when given), an access point of another
// radio or else a virtual network of the air; the virtual networks have
// no authenticator, so they carry no data.
int wl_connect(wiphy*, net_device* dev, cfg80211_connect_params* sme) {
    auto* ifc = static_cast<iface*>(netdev_priv(dev));
    ifc->joining = nullptr;
    ifc->joining_ap = nullptr;
    if (sme->ie_len > sizeof ifc->req_ie) return -EINVAL;
    memcpy(ifc->req_ie, sme->ie, sme->ie_len);
    ifc->req_ie_len = sme->ie_len;
    for (iface* ap : beaconing) {
        if (!ap || ap->r == ifc->r || !beacon_has_ssid(ap, sme->ssid, sme->ssid_len)) continue;
        if (sme->bssid && memcmp(sme->bssid, ap->head + 16, 6)) continue;
        if (!acl_admits(ap, dev->dev_addr)) continue;
        ifc->joining_ap = ap;
        schedule_delayed_work(&ifc->connect_work, msecs_to_jiffies(50));
        return 0;
    }
    for (int i = 0; i < networks && i < N_AIR; i++) {
        const virtual_network& n = air[i];
        if (strlen(n.ssid) != sme->ssid_len || memcmp(n.ssid, sme->ssid, sme->ssid_len)) continue;
        if (sme->bssid && memcmp(sme->bssid, n.bssid, 6)) continue;
        ifc->joining = &n;
    }
    schedule_delayed_work(&ifc->connect_work, msecs_to_jiffies(50));
    return 0;
}

int wl_disconnect(wiphy*, net_device* dev, u16 reason) {
    auto* ifc = static_cast<iface*>(netdev_priv(dev));
    cancel_delayed_work_sync(&ifc->connect_work);
    ifc->joining = nullptr;
    unlink_station(ifc, reason, false);
    netif_carrier_off(dev);
    cfg80211_disconnected(dev, reason, nullptr, 0, GFP_KERNEL);
    return 0;
}

iface* to_iface(net_device* dev) { return static_cast<iface*>(netdev_priv(dev)); }

int wl_add_key(wiphy*, net_device* dev, u8 idx, bool pairwise, const u8* mac, key_params* p) {
    iface* ifc = to_iface(dev);
    stored_key* k = &ifc->keys[idx];
    if (p->key_len > 32) return -EINVAL;
    if (pairwise) {
        // A station's own key, or an access point's for one station.
        unsigned long flags;
        spin_lock_irqsave(&air_lock, flags);
        if (ifc->ap) ifc->pairwise_key = true;
        for (iface* sta : ifc->stations)
            if (sta && mac && ether_addr_equal(mac, sta->wdev.netdev->dev_addr)) sta->ap_pairwise = true;
        spin_unlock_irqrestore(&air_lock, flags);
    }
    k->cipher = p->cipher;
    k->len = p->key_len;
    memcpy(k->data, p->key, static_cast<size_t>(p->key_len));
    return 0;
}
int wl_query_key(wiphy*, net_device* dev, u8 idx, bool, const u8*, void* cookie, void (*cb)(void*, key_params*)) {
    stored_key* k = &to_iface(dev)->keys[idx];
    if (!k->cipher) return -ENOENT;
    key_params p = {k->data, nullptr, k->len, 0, k->cipher};
    cb(cookie, &p);
    return 0;
}
int wl_del_key(wiphy*, net_device* dev, u8 idx, bool, const u8*) {
    stored_key* k = &to_iface(dev)->keys[idx];
    if (!k->cipher) return -ENOENT;
    memset(k, 0, sizeof(*k));
    return 0;
}
int wl_set_default_key(wiphy*, net_device* dev, u8 idx, bool, bool) {
    to_iface(dev)->default_key = idx;
    return 0;
}

// A beacon change may give a new head, a new tail or both.
int set_beacon(iface* ifc, const cfg80211_beacon_data* b) {
    if ((b->head && (b->head_len < 36 || b->head_len > sizeof ifc->head)) || b->tail_len > sizeof ifc->tail)
        return -EINVAL;
    if (b->head) {
        memcpy(ifc->head, b->head, b->head_len);
        ifc->head_len = b->head_len;
    }
    if (b->tail || !b->tail_len) {
        memcpy(ifc->tail, b->tail, b->tail_len);
        ifc->tail_len = b->tail_len;
    }
    return 0;
}
int wl_start_ap(wiphy*, net_device* dev, cfg80211_ap_settings* s) {
    iface* ifc = to_iface(dev);
    ifc->head_len = ifc->tail_len = 0;
    if (!s->beacon.head) return -EINVAL;
    if (int err = set_beacon(ifc, &s->beacon)) return err;
    ifc->privacy = s->privacy;
    ifc->ap_freq = s->chandef.chan->center_freq;
    set_acl(ifc, s->acl);
    for (iface*& slot : beaconing) {
        if (!slot) {
            slot = ifc;
            return 0;
        }
    }
    return -ENOSPC;
}
int wl_change_beacon(wiphy*, net_device* dev, cfg80211_beacon_data* b) { return set_beacon(to_iface(dev), b); }
int wl_stop_ap(wiphy*, net_device* dev) {
    unsigned long flags;
    spin_lock_irqsave(&air_lock, flags);
    for (iface*& slot : beaconing)
        if (slot == to_iface(dev)) slot = nullptr;
    spin_unlock_irqrestore(&air_lock, flags);
    drop_stations(to_iface(dev), nullptr, 3);
    return 0;
}
int wl_get_station(wiphy*, net_device* dev, const u8* mac, station_info* sinfo) {
    iface* ifc = to_iface(dev);
    for (iface* sta : ifc->stations) {
        if (sta && ether_addr_equal(mac, sta->wdev.netdev->dev_addr)) {
            sinfo->filled = 1u << 1;
            sinfo->inactive_time = 10;
            return 0;
        }
    }
    if (ifc->ap && ether_addr_equal(mac, ifc->ap->head + 16)) {
        sinfo->filled = (1u << 1) | (1u << 7);
        sinfo->inactive_time = 10;
        sinfo->signal = -30;
        return 0;
    }
    // A station's own access point, once joined.
    const virtual_network* n = to_iface(dev)->joining;
    if (!n || !netif_carrier_ok(dev) || memcmp(mac, n->bssid, 6)) return -ENOENT;
    sinfo->filled = (1u << 1) | (1u << 7);
    sinfo->inactive_time = 10;
    sinfo->signal = static_cast<s8>(n->signal_mbm / 100);
    return 0;
}
int wl_dump_station(wiphy*, net_device* dev, int idx, u8* mac, station_info* sinfo) {
    for (iface* sta : to_iface(dev)->stations) {
        if (sta && !idx--) {
            memcpy(mac, sta->wdev.netdev->dev_addr, 6);
            sinfo->filled = 1u << 1;
            sinfo->inactive_time = 10;
            return 0;
        }
    }
    return -ENOENT;
}
// Stations of the access point that user space manages: recorded only; a
// change is held against what such a station may change.
int wl_add_station(wiphy*, net_device* dev, const u8* mac, station_parameters* p) {
    pr_info("wltest: %s station %pM added: aid %u listen %d flags %x/%x\n", dev->name, mac, p->aid, p->listen_interval,
            p->sta_flags_mask, p->sta_flags_set);
    return 0;
}
int wl_change_station(wiphy* w, net_device* dev, const u8* mac, station_parameters* p) {
    int err = cfg80211_check_station_change(w, p, CFG80211_STA_AP_CLIENT);
    if (!err) pr_info("wltest: %s station %pM changed: flags %x/%x\n", dev->name, mac, p->sta_flags_mask, p->sta_flags_set);
    return err;
}
// The access point sends a station away (all of them without an address).
int wl_del_station(wiphy*, net_device* dev, station_del_params* params) {
    drop_stations(to_iface(dev), params->mac, params->reason_code);
    return 0;
}

// The signal of a station's link, when it has one.
bool link_signal(net_device* dev, int* dbm) {
    iface* ifc = to_iface(dev);
    if (!netif_carrier_ok(dev)) return false;
    if (ifc->ap) {
        *dbm = -30;
        return true;
    }
    if (!ifc->joining) return false;
    *dbm = ifc->joining->signal_mbm / 100;
    return true;
}

int wl_set_power_mgmt(wiphy*, net_device* dev, bool enabled, int) {
    to_iface(dev)->ps = enabled;
    return 0;
}

// A threshold set on a live link is reported at once on the side the
// signal lies; the air's signals do not change afterwards.
int wl_set_cqm_rssi_config(wiphy*, net_device* dev, s32 thold, u32 hyst) {
    iface* ifc = to_iface(dev);
    ifc->cqm_thold = thold;
    ifc->cqm_hyst = hyst;
    int dbm;
    if (thold && link_signal(dev, &dbm)) cfg80211_cqm_rssi_notify(dev, dbm < thold ? 0 : 1, GFP_KERNEL);
    return 0;
}

int wl_set_bitrate_mask(wiphy*, net_device* dev, const u8*, const cfg80211_bitrate_mask* mask) {
    to_iface(dev)->legacy_2g = mask->control[NL80211_BAND_2GHZ].legacy;
    return 0;
}

// Every channel of both bands: a fixed noise floor and the time the
// radio listened there; the link's channel is the one in use.
int wl_dump_survey(wiphy* w, net_device* dev, int idx, survey_info* s) {
    radio* r = *static_cast<radio**>(wiphy_priv(w));
    if (idx < 0 || idx >= N_CHAN_2G + N_CHAN_5G) return -ENOENT;
    s->channel = idx < N_CHAN_2G ? &r->chans_2g[idx] : &r->chans_5g[idx - N_CHAN_2G];
    s->noise = -92;
    s->time = 100;
    s->time_busy = 10 + static_cast<u64>(idx);
    s->filled = SURVEY_INFO_NOISE_DBM | SURVEY_INFO_TIME | SURVEY_INFO_TIME_BUSY;
    const virtual_network* n = to_iface(dev)->joining;
    if (n && netif_carrier_ok(dev) && n->freq == s->channel->center_freq) s->filled |= SURVEY_INFO_IN_USE;
    return 0;
}

int wl_add_pmksa(wiphy*, net_device* dev, cfg80211_pmksa* p) {
    iface* ifc = to_iface(dev);
    int i = 0;
    while (i < ifc->n_pmksa && !ether_addr_equal(ifc->pmksa[i].bssid, p->bssid)) i++;
    if (i == 4) {
        memmove(&ifc->pmksa[0], &ifc->pmksa[1], 3 * sizeof(ifc->pmksa[0]));
        i = 3;
    } else if (i == ifc->n_pmksa) {
        ifc->n_pmksa++;
    }
    memcpy(ifc->pmksa[i].bssid, p->bssid, 6);
    memcpy(ifc->pmksa[i].pmkid, p->pmkid, 16);
    return 0;
}
int wl_del_pmksa(wiphy*, net_device* dev, cfg80211_pmksa* p) {
    iface* ifc = to_iface(dev);
    for (int i = 0; i < ifc->n_pmksa; i++) {
        if (!ether_addr_equal(ifc->pmksa[i].bssid, p->bssid) || memcmp(ifc->pmksa[i].pmkid, p->pmkid, 16)) continue;
        memmove(&ifc->pmksa[i], &ifc->pmksa[i + 1], static_cast<size_t>(ifc->n_pmksa - i - 1) * sizeof(ifc->pmksa[0]));
        ifc->n_pmksa--;
        return 0;
    }
    return -ENOENT;
}
int wl_flush_pmksa(wiphy*, net_device* dev) {
    to_iface(dev)->n_pmksa = 0;
    return 0;
}

// Offloads the radio takes and keeps (the air needs none of them).
int wl_give_rekey_data(wiphy*, net_device*, cfg80211_gtk_rekey_data*) { return 0; }
int wl_configure_noack_map(wiphy*, net_device*, u16) { return 0; }
int wl_give_ft_ies(wiphy*, net_device*, cfg80211_update_ft_ies_params*) { return 0; }
int wl_start_critical_protocol(wiphy*, wireless_dev*, nl80211_crit_proto_id, u16) { return 0; }
void wl_stop_critical_protocol(wiphy*, wireless_dev*) {}
int wl_configure_multicast_rate(wiphy*, net_device*, int*) { return 0; }
int wl_configure_qos_map(wiphy*, net_device*, cfg80211_qos_map*) { return 0; }
int wl_add_traffic_stream(wiphy*, net_device*, u8, const u8*, u8, u16) { return 0; }
int wl_remove_traffic_stream(wiphy*, net_device*, u8, const u8*) { return 0; }
int wl_tdls_switch_channel(wiphy*, net_device*, const u8*, u8, cfg80211_chan_def*) { return 0; }
void wl_tdls_cancel_switch(wiphy*, net_device*, const u8*) {}

int wl_set_tx_power(wiphy* w, wireless_dev*, u32 type, int mbm) {
    radio* r = *static_cast<radio**>(wiphy_priv(w));
    r->tx_power_mbm = type == 0 ? 2000 : mbm;
    return 0;
}
int wl_query_tx_power(wiphy* w, wireless_dev*, int* dbm) {
    *dbm = (*static_cast<radio**>(wiphy_priv(w)))->tx_power_mbm / 100;
    return 0;
}

// ---- Scanning the air ----

size_t build_ies(const virtual_network& n, u8* ie) {
    u8* p = ie;
    size_t len = strlen(n.ssid);
    *p++ = 0;
    *p++ = static_cast<u8>(len);
    memcpy(p, n.ssid, len);
    p += len;
    bool is_2g = n.freq < 3000;
    *p++ = 1;  // supported rates, basic ones flagged
    if (is_2g) {
        static constexpr u8 r[] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
        *p++ = sizeof r;
        memcpy(p, r, sizeof r);
        p += sizeof r;
    } else {
        static constexpr u8 r[] = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        *p++ = sizeof r;
        memcpy(p, r, sizeof r);
        p += sizeof r;
    }
    *p++ = 3;  // DS parameter set
    *p++ = 1;
    *p++ = static_cast<u8>(ieee80211_frequency_to_channel(n.freq));
    if (n.country) {
        // Country: code, environment, then one triplet (first channel,
        // count, power).
        *p++ = 7;
        *p++ = 6;
        *p++ = static_cast<u8>(n.country[0]);
        *p++ = static_cast<u8>(n.country[1]);
        *p++ = ' ';
        *p++ = is_2g ? 1 : 36;
        *p++ = is_2g ? 13 : 4;
        *p++ = 20;
    }
    if (n.rsn) {
        // RSN: version 1, CCMP group and pairwise, PSK key management.
        static constexpr u8 rsn[] = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                                     1,  0,  0x00, 0x0f, 0xac, 2, 0, 0};
        memcpy(p, rsn, sizeof rsn);
        p += sizeof rsn;
    }
    return static_cast<size_t>(p - ie);
}

// The scan's end. The request is claimed under RTNL, so that an interface
// going down (which aborts the scan under RTNL) and this end never both
// report it; country elements are hinted once RTNL is released.
// A network of the air into the core's table, as its beacon tells; the
// beacon's elements are left in ie.
size_t inform_network(radio* r, const virtual_network& n, ieee80211_channel* chan, u8* ie) {
    size_t len = build_ies(n, ie);
    u16 capa = WLAN_CAPABILITY_ESS | (n.rsn ? WLAN_CAPABILITY_PRIVACY : 0);
    u64 tsf = static_cast<u64>(jiffies) * 1000;
    cfg80211_bss* bss = cfg80211_inform_bss_width(r->wiphy_, chan, 0, CFG80211_BSS_FTYPE_BEACON, n.bssid, tsf, capa,
                                                  100, ie, len, n.signal_mbm, GFP_KERNEL);
    cfg80211_put_bss(r->wiphy_, bss);
    return len;
}

void scan_work_fn(work_item* work) {
    radio* r = container_of(to_delayed_work(work), radio, scan_work);
    struct hint {
        nl80211_band band;
        u8 country[6];
    } hints[N_AIR];
    int n_hints = 0;
    rtnl_lock();
    cfg80211_scan_request* req = r->scan_req;
    r->scan_req = nullptr;
    if (!req) {
        rtnl_unlock();
        return;
    }
    for (int i = 0; i < networks && i < N_AIR; i++) {
        const virtual_network& n = air[i];
        bool on = false;
        for (u32 c = 0; c < req->n_channels; c++)
            if (req->channels[c]->center_freq == n.freq) on = true;
        if (!on) continue;
        ieee80211_channel* chan = ieee80211_get_channel(r->wiphy_, n.freq);
        if (!chan) continue;
        u8 ie[96];
        size_t len = inform_network(r, n, chan, ie);
        if (const u8* country = cfg80211_find_ie(7, ie, static_cast<int>(len))) {
            hints[n_hints].band = chan->band;
            memcpy(hints[n_hints++].country, country + 2, 6);
        }
    }
    for (const sme_network& sn : sme_air) {
        const virtual_network& n = sn.n;
        bool on = false;
        for (u32 c = 0; c < req->n_channels && is_sme(r); c++)
            if (req->channels[c]->center_freq == n.freq) on = true;
        ieee80211_channel* chan = ieee80211_get_channel(r->wiphy_, n.freq);
        if (!on || !chan) continue;
        u8 ie[96];
        size_t len = build_ies(n, ie);
        cfg80211_bss* bss = cfg80211_inform_bss_width(r->wiphy_, chan, 0, CFG80211_BSS_FTYPE_BEACON, n.bssid,
                                                      static_cast<u64>(jiffies) * 1000, WLAN_CAPABILITY_ESS, 100, ie,
                                                      len, n.signal_mbm, GFP_KERNEL);
        cfg80211_put_bss(r->wiphy_, bss);
    }
    // The other radios' access points, by the beacon they send.
    for (iface* ap : beaconing) {
        if (!ap || ap->r == r) continue;
        bool on = false;
        for (u32 c = 0; c < req->n_channels; c++)
            if (req->channels[c]->center_freq == ap->ap_freq) on = true;
        ieee80211_channel* chan = ieee80211_get_channel(r->wiphy_, ap->ap_freq);
        if (!on || !chan) continue;
        u8 frame[512];
        memcpy(frame, ap->head, ap->head_len);
        memcpy(frame + ap->head_len, ap->tail, ap->tail_len);
        cfg80211_bss* bss = cfg80211_inform_bss_width_frame(r->wiphy_, chan, 0, frame, ap->head_len + ap->tail_len,
                                                            -3000, GFP_KERNEL);
        cfg80211_report_obss_beacon(r->wiphy_, frame, ap->head_len + ap->tail_len, ap->ap_freq, -30);
        cfg80211_put_bss(r->wiphy_, bss);
    }
    cfg80211_scan_done(req, false);
    rtnl_unlock();
    for (int i = 0; i < n_hints; i++) regulatory_hint_country_ie(r->wiphy_, hints[i].band, hints[i].country, 6);
}

int wl_scan(wiphy* w, cfg80211_scan_request* req) {
    radio* r = *static_cast<radio**>(wiphy_priv(w));
    if (r->scan_req) return -EBUSY;
    r->scan_req = req;
    // A real radio dwells on each channel for a while (and a caller such
    // as iw starts listening for the end only after its request).
    schedule_delayed_work(&r->scan_work, msecs_to_jiffies(50 * req->n_channels));
    return 0;
}

// A scheduled scan reports the air's networks on its channels that one of
// its match sets names (any, without match sets), each interval.
bool sched_matches(const cfg80211_sched_scan_request* req, const virtual_network& n) {
    if (!req->n_match_sets) return true;
    for (int k = 0; k < req->n_match_sets; k++) {
        const cfg80211_match_set& m = req->match_sets[k];
        bool ssid_ok = !m.ssid.ssid_len || (m.ssid.ssid_len == strlen(n.ssid) && !memcmp(m.ssid.ssid, n.ssid, m.ssid.ssid_len));
        if (ssid_ok && n.signal_mbm / 100 >= m.rssi_thold) return true;
    }
    return false;
}

void sched_work_fn(work_item* work) {
    radio* r = container_of(to_delayed_work(work), radio, sched_work);
    rtnl_lock();
    cfg80211_sched_scan_request* req = r->sched_req;
    if (req) {
        bool found = false;
        for (int i = 0; i < networks && i < N_AIR; i++) {
            const virtual_network& n = air[i];
            ieee80211_channel* chan = ieee80211_get_channel(r->wiphy_, n.freq);
            bool on = false;
            for (u32 c = 0; c < req->n_channels; c++)
                if (req->channels[c] == chan) on = true;
            if (!on || !sched_matches(req, n)) continue;
            u8 ie[96];
            inform_network(r, n, chan, ie);
            found = true;
        }
        if (found) cfg80211_sched_scan_results(r->wiphy_);
        schedule_delayed_work(&r->sched_work, msecs_to_jiffies(req->interval));
    }
    rtnl_unlock();
}

int wl_start_sched_scan(wiphy* w, net_device*, cfg80211_sched_scan_request* req) {
    radio* r = radio_of(w);
    if (r->sched_req) return -EBUSY;
    r->sched_req = req;
    schedule_delayed_work(&r->sched_work, msecs_to_jiffies(req->delay * 1000 + req->interval));
    return 0;
}

// Under RTNL, which the work takes: it finds no request and stops.
int wl_stop_sched_scan(wiphy* w, net_device*) {
    radio* r = radio_of(w);
    r->sched_req = nullptr;
    cancel_delayed_work(&r->sched_work);
    return 0;
}

// Vendor commands of the test radios (OUI 02:57:4c): 1 answers with its
// data reversed; 2, on a running interface, reports its data as vendor
// event 0 and answers nothing.
constexpr u32 WLTEST_OUI = 0x02574c;
int vendor_reverse(wiphy* w, wireless_dev*, const void* data, int len) {
    skbuff* reply = cfg80211_vendor_cmd_alloc_reply_skb(w, len);
    if (!reply) return -ENOMEM;
    if (skb_tailroom(reply) < static_cast<u32>(len)) {
        kfree_skb(reply);
        return -ENOBUFS;
    }
    u8* out = skb_put(reply, static_cast<u32>(len));
    for (int i = 0; i < len; i++) out[i] = static_cast<const u8*>(data)[len - 1 - i];
    return cfg80211_vendor_cmd_reply(reply);
}
int vendor_event_cmd(wiphy* w, wireless_dev*, const void* data, int len) {
    skbuff* ev = cfg80211_vendor_event_alloc(w, len, 0, GFP_KERNEL);
    if (!ev) return -ENOMEM;
    memcpy(skb_put(ev, static_cast<u32>(len)), data, len);
    cfg80211_vendor_event(ev, GFP_KERNEL);
    return 0;
}
constexpr wiphy_vendor_command vendor_cmds[] = {
    {{WLTEST_OUI, 1}, 0, vendor_reverse},
    {{WLTEST_OUI, 2}, WIPHY_VENDOR_CMD_NEED_NETDEV | WIPHY_VENDOR_CMD_NEED_RUNNING, vendor_event_cmd},
};
constexpr nl80211_vendor_cmd_info vendor_evs[] = {{WLTEST_OUI, 1}};

// ---- Authentication and association on request (the core's own
// connection) ----

bool is_sme(const radio* r) { return sme & (1 << r->index); }

// The peer a BSSID names: an access point of another radio, a virtual
// network (whose answer comes from its kind), or nobody.
iface* find_ap(const iface* ifc, const u8* bssid) {
    for (iface* ap : beaconing)
        if (ap && ap->r != ifc->r && !memcmp(ap->head + 16, bssid, 6)) return ap;
    return nullptr;
}
const virtual_network* find_net(const u8* bssid, answer* how) {
    for (int i = 0; i < networks && i < N_AIR; i++)
        if (!memcmp(air[i].bssid, bssid, 6)) {
            *how = answer::ok;
            return &air[i];
        }
    for (const sme_network& n : sme_air)
        if (!memcmp(n.n.bssid, bssid, 6)) {
            *how = n.how;
            return &n.n;
        }
    return nullptr;
}

// A management frame between the station and its peer.
size_t mgmt_frame(u8* f, u16 fc, const u8* da, const u8* sa, const u8* bssid) {
    memset(f, 0, 24);
    f[0] = static_cast<u8>(fc);
    f[1] = static_cast<u8>(fc >> 8);
    memcpy(f + 4, da, 6);
    memcpy(f + 10, sa, 6);
    memcpy(f + 16, bssid, 6);
    return 24;
}
void put_le16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

// The peer's answer, a little after the request (interface lock taken
// here: the core calls the operations with it held).
void mlme_work_fn(work_item* work) {
    iface* ifc = container_of(to_delayed_work(work), iface, mlme_work);
    net_device* dev = ifc->wdev.netdev;
    mutex_lock(&ifc->wdev.mtx);
    auto step = ifc->pending;
    ifc->pending = iface::step::none;
    u8 f[64];
    size_t len = mgmt_frame(f, 0, dev->dev_addr, ifc->peer, ifc->peer);
    answer how = ifc->how;
    switch (step) {
    case iface::step::auth: {
        if (how == answer::mute_auth) {
            cfg80211_auth_timeout(dev, ifc->peer);
            break;
        }
        u16 status = 0;
        if (how == answer::refuse || (how == answer::eap_only && ifc->auth_type != 3)) status = 13;
        f[0] = 0xB0;
        put_le16(f + 24, static_cast<u16>(ifc->auth_type));
        put_le16(f + 26, 2);
        put_le16(f + 28, status);
        cfg80211_rx_mlme_mgmt(dev, f, len + 6);
        break;
    }
    case iface::step::assoc: {
        cfg80211_bss* bss = ifc->assoc_bss;
        ifc->assoc_bss = nullptr;
        if (how == answer::mute_assoc) {
            cfg80211_assoc_timeout(dev, bss);
            break;
        }
        // This radio does not reassociate: the station asks again.
        u16 status = ifc->reassoc ? 1 : how == answer::reject_assoc ? 17 : 0;
        iface* ap = status ? nullptr : find_ap(ifc, ifc->peer);
        if (ap) {
            bool joined = false;
            unsigned long flags;
            spin_lock_irqsave(&air_lock, flags);
            for (iface*& st : ap->stations)
                if (!st && !joined) {
                    st = ifc;
                    joined = true;
                }
            if (joined) ifc->ap = ap;
            spin_unlock_irqrestore(&air_lock, flags);
            if (!joined) status = 17;
        } else if (!status) {
            ifc->joining = find_net(ifc->peer, &how);
        }
        f[0] = ifc->reassoc ? 0x30 : 0x10;
        put_le16(f + 24, WLAN_CAPABILITY_ESS);
        put_le16(f + 26, status);
        put_le16(f + 28, 0xC001);
        static constexpr u8 rates[] = {1, 4, 0x82, 0x84, 0x8b, 0x96};
        memcpy(f + 30, rates, sizeof rates);
        if (!status) netif_carrier_on(dev);
        // Every access category may use U-APSD on this air.
        cfg80211_rx_assoc_resp(dev, bss, f, 30 + sizeof rates, 0x0f);
        if (ap) {
            station_info sinfo = {};
            sinfo.assoc_req_ies = ifc->req_ie;
            sinfo.assoc_req_ies_len = ifc->req_ie_len;
            cfg80211_new_sta(ap->wdev.netdev, dev->dev_addr, &sinfo, GFP_KERNEL);
        }
        break;
    }
    case iface::step::deauth_rx:
        f[0] = 0xC0;
        put_le16(f + 24, 2);
        netif_carrier_off(dev);
        cfg80211_rx_mlme_mgmt(dev, f, len + 2);
        break;
    default:
        break;
    }
    mutex_unlock(&ifc->wdev.mtx);
}

int wl_auth(wiphy*, net_device* dev, cfg80211_auth_request* req) {
    iface* ifc = to_iface(dev);
    answer how = answer::ok;
    if (!find_ap(ifc, req->bss->bssid) && !find_net(req->bss->bssid, &how)) return -ENOENT;
    memcpy(ifc->peer, req->bss->bssid, 6);
    ifc->how = how;
    ifc->auth_type = req->auth_type;
    ifc->pending = iface::step::auth;
    schedule_delayed_work(&ifc->mlme_work, msecs_to_jiffies(how == answer::mute_auth ? 300 : 20));
    return 0;
}

int wl_assoc(wiphy*, net_device* dev, cfg80211_assoc_request* req) {
    iface* ifc = to_iface(dev);
    if (ifc->pending != iface::step::none || memcmp(ifc->peer, req->bss->bssid, 6)) return -ENOLINK;
    if (req->ie_len > sizeof ifc->req_ie) return -EINVAL;
    memcpy(ifc->req_ie, req->ie, req->ie_len);
    ifc->req_ie_len = req->ie_len;
    ifc->reassoc = req->prev_bssid != nullptr;
    ifc->assoc_bss = req->bss;
    ifc->pending = iface::step::assoc;
    schedule_delayed_work(&ifc->mlme_work, msecs_to_jiffies(ifc->how == answer::mute_assoc ? 300 : 20));
    return 0;
}

// The station leaves: the frame it sends is reported at once.
void leave_peer(iface* ifc, u16 fc, const u8* bssid, u16 reason) {
    net_device* dev = ifc->wdev.netdev;
    cancel_delayed_work(&ifc->mlme_work);
    if (ifc->pending == iface::step::assoc && ifc->assoc_bss) cfg80211_abandon_assoc(dev, ifc->assoc_bss);
    ifc->assoc_bss = nullptr;
    ifc->pending = iface::step::none;
    ifc->joining = nullptr;
    unlink_station(ifc, reason, false);
    netif_carrier_off(dev);
    u8 f[26];
    mgmt_frame(f, fc, bssid, dev->dev_addr, bssid);
    put_le16(f + 24, reason);
    cfg80211_tx_mlme_mgmt(dev, f, sizeof f);
}
int wl_deauth(wiphy*, net_device* dev, cfg80211_deauth_request* req) {
    leave_peer(to_iface(dev), 0xC0, req->bssid, req->reason_code);
    return 0;
}
int wl_disassoc(wiphy*, net_device* dev, cfg80211_disassoc_request* req) {
    leave_peer(to_iface(dev), 0xA0, req->bss->bssid, req->reason_code);
    return 0;
}

// A management frame from user space reaches the up interfaces of the
// other radios it is addressed to (or all of them when broadcast); it is
// acknowledged when one of their listeners took it. Under RTNL.
u64 mgmt_cookie;
int wl_mgmt_tx(wiphy* w, wireless_dev* wdev, cfg80211_mgmt_tx_params* params, u64* cookie) {
    radio* from = *static_cast<radio**>(wiphy_priv(w));
    const u8* da = params->buf + 4;
    int freq = params->chan ? params->chan->center_freq : 2412;
    bool acked = false;
    for (radio* r : radio_list) {
        if (!r || r == from) continue;
        for (net_device* d : r->devs) {
            if (!d || !netif_running(d) || (!is_broadcast_ether_addr(da) && !ether_addr_equal(da, d->dev_addr)))
                continue;
            if (cfg80211_rx_mgmt(static_cast<wireless_dev*>(d->ieee80211_ptr), freq, -4000, params->buf, params->len, 0)) acked = true;
        }
    }
    *cookie = ++mgmt_cookie;
    if (!params->dont_wait_for_ack) cfg80211_mgmt_tx_status(wdev, *cookie, params->buf, params->len, acked, GFP_KERNEL);
    return 0;
}

// ---- Meshes, OCB, off-channel periods, probes, monitors and radar ----

// A mesh or OCB channel is taken at once; the carrier says so.
int wl_join_mesh(wiphy* w, net_device* dev, const mesh_config* conf, const mesh_setup* setup) {
    if (!setup->mesh_id_len || !setup->basic_rates) return -EINVAL;
    (*static_cast<radio**>(wiphy_priv(w)))->mesh_conf = *conf;
    netif_carrier_on(dev);
    return 0;
}

int find_path(radio* r, const u8* dst) {
    for (int k = 0; k < static_cast<int>(ARRAY_SIZE(r->paths)); k++)
        if (r->paths[k].used && ether_addr_equal(r->paths[k].dst, dst)) return k;
    return -1;
}

void fill_path(radio* r, int k, mpath_info* pinfo) {
    pinfo->filled = MPATH_INFO_SN | MPATH_INFO_METRIC | MPATH_INFO_FLAGS;
    pinfo->sn = static_cast<u32>(k + 1);
    pinfo->metric = 100u * static_cast<u32>(k + 1);
    pinfo->flags = 0x01;  // active
    pinfo->generation = r->index;
}

int wl_create_mesh_path(wiphy* w, net_device*, const u8* dst, const u8* hop) {
    radio* r = radio_of(w);
    if (find_path(r, dst) >= 0) return -EEXIST;
    for (auto& p : r->paths)
        if (!p.used) {
            memcpy(p.dst, dst, 6);
            memcpy(p.hop, hop, 6);
            p.used = true;
            return 0;
        }
    return -ENOSPC;
}
int wl_modify_mesh_path(wiphy* w, net_device*, const u8* dst, const u8* hop) {
    radio* r = radio_of(w);
    int k = find_path(r, dst);
    if (k < 0) return -ENOENT;
    memcpy(r->paths[k].hop, hop, 6);
    return 0;
}
int wl_remove_mesh_path(wiphy* w, net_device*, const u8* dst) {
    radio* r = radio_of(w);
    if (!dst) {
        for (auto& p : r->paths) p.used = false;
        return 0;
    }
    int k = find_path(r, dst);
    if (k < 0) return -ENOENT;
    r->paths[k].used = false;
    return 0;
}
int wl_query_mesh_path(wiphy* w, net_device*, const u8* dst, u8* hop, mpath_info* pinfo) {
    radio* r = radio_of(w);
    int k = find_path(r, dst);
    if (k < 0) return -ENOENT;
    memcpy(hop, r->paths[k].hop, 6);
    fill_path(r, k, pinfo);
    return 0;
}
int wl_walk_mesh_paths(wiphy* w, net_device*, int idx, u8* dst, u8* hop, mpath_info* pinfo) {
    radio* r = radio_of(w);
    for (int k = 0; k < static_cast<int>(ARRAY_SIZE(r->paths)); k++) {
        if (!r->paths[k].used || idx--) continue;
        memcpy(dst, r->paths[k].dst, 6);
        memcpy(hop, r->paths[k].hop, 6);
        fill_path(r, k, pinfo);
        return 0;
    }
    return -ENOENT;
}
// The proxy the first path stands for: its destination's neighbour.
bool first_proxy(radio* r, u8* dst, u8* mpp) {
    for (auto& p : r->paths)
        if (p.used) {
            memcpy(dst, p.dst, 6);
            dst[5] = 0xff;
            memcpy(mpp, p.hop, 6);
            return true;
        }
    return false;
}
int wl_query_mesh_proxy(wiphy* w, net_device*, const u8* dst, u8* mpp, mpath_info* pinfo) {
    u8 d[6];
    if (!first_proxy(radio_of(w), d, mpp) || !ether_addr_equal(d, dst)) return -ENOENT;
    pinfo->generation = radio_of(w)->index;
    return 0;
}
int wl_walk_mesh_proxies(wiphy* w, net_device*, int idx, u8* dst, u8* mpp, mpath_info* pinfo) {
    if (idx || !first_proxy(radio_of(w), dst, mpp)) return -ENOENT;
    pinfo->generation = radio_of(w)->index;
    return 0;
}
int wl_read_mesh_parameters(wiphy* w, net_device*, mesh_config* conf) {
    *conf = radio_of(w)->mesh_conf;
    return 0;
}
// Only the TTLs and the peer-link limit are kept apart; the rest is taken
// as given.
int wl_write_mesh_parameters(wiphy* w, net_device*, u32 mask, const mesh_config* conf) {
    radio* r = radio_of(w);
    if (mask & (1u << 5)) r->mesh_conf.dot11MeshTTL = conf->dot11MeshTTL;
    if (mask & (1u << 14)) r->mesh_conf.element_ttl = conf->element_ttl;
    if (mask & (1u << 3)) r->mesh_conf.dot11MeshMaxPeerLinks = conf->dot11MeshMaxPeerLinks;
    if (mask & (1u << 19)) r->mesh_conf.rssi_threshold = conf->rssi_threshold;
    return 0;
}
int wl_join_ocb(wiphy*, net_device* dev, ocb_setup*) {
    netif_carrier_on(dev);
    return 0;
}
int wl_leave(wiphy*, net_device* dev) {
    netif_carrier_off(dev);
    return 0;
}

void roc_work_fn(work_item* work) {
    iface* ifc = container_of(to_delayed_work(work), iface, roc_work);
    u64 cookie = ifc->roc_cookie;
    ifc->roc_cookie = 0;
    if (cookie) cfg80211_remain_on_channel_expired(&ifc->wdev, cookie, ifc->roc_chan, GFP_KERNEL);
}
u64 roc_cookies;
int wl_remain_on_channel(wiphy*, wireless_dev* wdev, ieee80211_channel* chan, unsigned int duration, u64* cookie) {
    iface* ifc = container_of(wdev, iface, wdev);
    if (ifc->roc_cookie) return -EBUSY;
    ifc->roc_cookie = *cookie = ++roc_cookies;
    ifc->roc_chan = chan;
    cfg80211_ready_on_channel(wdev, *cookie, chan, duration, GFP_KERNEL);
    schedule_delayed_work(&ifc->roc_work, msecs_to_jiffies(duration));
    return 0;
}
int wl_cancel_remain_on_channel(wiphy*, wireless_dev* wdev, u64 cookie) {
    iface* ifc = container_of(wdev, iface, wdev);
    if (!cookie || cookie != ifc->roc_cookie) return -ENOENT;
    cancel_delayed_work_sync(&ifc->roc_work);
    roc_work_fn(&ifc->roc_work.work);
    return 0;
}
// Frames are acknowledged at once, so no wait is ever left to cancel.
int wl_mgmt_tx_cancel_wait(wiphy*, wireless_dev*, u64) { return -ENOENT; }

// A probe of an access point's station is acknowledged when it is there.
u64 probe_cookies;
int wl_probe_client(wiphy*, net_device* dev, const u8* peer, u64* cookie) {
    bool there = false;
    unsigned long flags;
    spin_lock_irqsave(&air_lock, flags);
    for (iface* sta : to_iface(dev)->stations)
        if (sta && ether_addr_equal(peer, sta->wdev.netdev->dev_addr)) there = true;
    spin_unlock_irqrestore(&air_lock, flags);
    *cookie = ++probe_cookies;
    cfg80211_probe_status(dev, peer, *cookie, there, GFP_KERNEL);
    return 0;
}

int wl_set_monitor_channel(wiphy* w, cfg80211_chan_def* chandef) {
    (*static_cast<radio**>(wiphy_priv(w)))->monitor_chandef = *chandef;
    return 0;
}
int wl_query_channel(wiphy* w, wireless_dev* wdev, cfg80211_chan_def* chandef) {
    radio* r = *static_cast<radio**>(wiphy_priv(w));
    *chandef = wdev->iftype == NL80211_IFTYPE_MONITOR ? r->monitor_chandef : wdev->chandef;
    return chandef->chan ? 0 : -ENODATA;
}

// The check ends, finished, after the time the core gave, unless radar
// was heard meanwhile.
void cac_work_fn(work_item* work) {
    iface* ifc = container_of(to_delayed_work(work), iface, cac_work);
    cfg80211_cac_event(ifc->wdev.netdev, &ifc->cac_chandef, NL80211_RADAR_CAC_FINISHED, GFP_KERNEL);
}
int wl_start_radar_detection(wiphy*, net_device* dev, cfg80211_chan_def* chandef, u32 cac_time_ms) {
    iface* ifc = to_iface(dev);
    ifc->cac_chandef = *chandef;
    schedule_delayed_work(&ifc->cac_work, msecs_to_jiffies(cac_time_ms));
    return 0;
}

void stop_iface_works(net_device* dev) {
    iface* ifc = to_iface(dev);
    cancel_delayed_work_sync(&ifc->connect_work);
    cancel_delayed_work_sync(&ifc->mlme_work);
    cancel_delayed_work_sync(&ifc->roc_work);
    cancel_delayed_work_sync(&ifc->cac_work);
}

// Stations and access points hand probe requests and action frames to
// user space and send any management frame.
ieee80211_txrx_stypes wl_mgmt_stypes[NUM_NL80211_IFTYPES];

const cfg80211_ops wl_ops = {
    .add_virtual_intf = wl_add_virtual_intf,
    .del_virtual_intf = wl_del_virtual_intf,
    .change_virtual_intf = wl_change_virtual_intf,
    .add_key = wl_add_key,
    .query_key = wl_query_key,
    .del_key = wl_del_key,
    .set_default_key = wl_set_default_key,
    .start_ap = wl_start_ap,
    .change_beacon = wl_change_beacon,
    .stop_ap = wl_stop_ap,
    .add_station = wl_add_station,
    .del_station = wl_del_station,
    .change_station = wl_change_station,
    .get_station = wl_get_station,
    .dump_station = wl_dump_station,
    .modify_bss = wl_modify_bss,
    .configure_tx_queue = wl_configure_tx_queue,
    .set_monitor_channel = wl_set_monitor_channel,
    .scan = wl_scan,
    .connect = wl_connect,
    .disconnect = wl_disconnect,
    .set_wiphy_params = wl_set_wiphy_params,
    .set_tx_power = wl_set_tx_power,
    .query_tx_power = wl_query_tx_power,
    .set_bitrate_mask = wl_set_bitrate_mask,
    .dump_survey = wl_dump_survey,
    .add_pmksa_entry = wl_add_pmksa,
    .remove_pmksa_entry = wl_del_pmksa,
    .clear_pmksa_cache = wl_flush_pmksa,
    .remain_on_channel = wl_remain_on_channel,
    .cancel_remain_on_channel = wl_cancel_remain_on_channel,
    .mgmt_tx = wl_mgmt_tx,
    .cancel_mgmt_tx_wait = wl_mgmt_tx_cancel_wait,
    .set_power_mgmt = wl_set_power_mgmt,
    .set_cqm_rssi_config = wl_set_cqm_rssi_config,
    .start_scheduled_scan = wl_start_sched_scan,
    .stop_scheduled_scan = wl_stop_sched_scan,
    .give_rekey_data = wl_give_rekey_data,
    .probe_station = wl_probe_client,
    .configure_noack_map = wl_configure_noack_map,
    .query_channel = wl_query_channel,
    .configure_mac_acl = wl_configure_mac_acl,
    .start_radar_detection = wl_start_radar_detection,
    .give_ft_ies = wl_give_ft_ies,
    .start_critical_protocol = wl_start_critical_protocol,
    .stop_critical_protocol = wl_stop_critical_protocol,
    .configure_qos_map = wl_configure_qos_map,
};

constexpr cfg80211_ops make_sme_ops() {
    cfg80211_ops o = wl_ops;
    o.connect = nullptr;
    o.disconnect = nullptr;
    o.auth = wl_auth;
    o.assoc = wl_assoc;
    o.deauth = wl_deauth;
    o.disassoc = wl_disassoc;
    // Admitted streams and direct-link channel switches, as bookkeeping.
    o.add_traffic_stream = wl_add_traffic_stream;
    o.remove_traffic_stream = wl_remove_traffic_stream;
    o.tdls_switch_channel = wl_tdls_switch_channel;
    o.tdls_cancel_switch = wl_tdls_cancel_switch;
    return o;
}
const cfg80211_ops wl_sme_ops = make_sme_ops();

// Each radio's table: its personality's, with ad-hoc networks when asked.
cfg80211_ops radio_ops[MAX_RADIOS];

void fill_bands(radio* r) {
    for (int i = 0; i < N_CHAN_2G; i++) {
        r->chans_2g[i].center_freq = static_cast<u16>(ieee80211_channel_to_frequency(i + 1, NL80211_BAND_2GHZ));
        r->chans_2g[i].hw_value = static_cast<u16>(i + 1);
        r->chans_2g[i].max_power = 20;
    }
    for (int i = 0; i < N_CHAN_5G; i++) {
        r->chans_5g[i].center_freq = chans_5g[i];
        r->chans_5g[i].hw_value = static_cast<u16>(ieee80211_frequency_to_channel(chans_5g[i]));
        r->chans_5g[i].max_power = 20;
    }
    for (int i = 0; i < 12; i++) {
        r->rates_2g[i].bitrate = rates_2g[i];
        if (rates_2g[i] == 20 || rates_2g[i] == 55 || rates_2g[i] == 110) r->rates_2g[i].flags = IEEE80211_RATE_SHORT_PREAMBLE;
    }
    for (int i = 0; i < 8; i++) r->rates_5g[i].bitrate = rates_5g[i];
    r->band_2g = {r->chans_2g, r->rates_2g, NL80211_BAND_2GHZ, N_CHAN_2G, 12, {}, {}};
    r->band_2g.ht_cap.ht_supported = true;
    r->band_2g.ht_cap.cap = (1u << 1) | (1u << 5) | (1u << 6);
    r->band_2g.ht_cap.ampdu_factor = 3;
    r->band_2g.ht_cap.ampdu_density = 6;
    r->band_2g.ht_cap.mcs[0] = 0xff;
    r->band_5g = {r->chans_5g, r->rates_5g, NL80211_BAND_5GHZ, N_CHAN_5G, 8, {}, {}};
    r->band_5g.ht_cap = r->band_2g.ht_cap;
}

void remove_radio(radio* r) {
    if (!r) return;
    cancel_delayed_work_sync(&r->scan_work);
    cancel_delayed_work_sync(&r->sched_work);
    rtnl_lock();
    if (r->scan_req) {
        cfg80211_scan_done(r->scan_req, true);
        r->scan_req = nullptr;
    }
    rtnl_unlock();
    rtnl_lock();
    if (r->p2p_wdev) drop_p2p_device(r);
    for (net_device*& d : r->devs) {
        if (!d) continue;
        stop_iface_works(d);
        unregister_netdevice(d);
        d = nullptr;
    }
    rtnl_unlock();
    if (r->wiphy_->registered) wiphy_unregister(r->wiphy_);
    wiphy_free(r->wiphy_);
    if (r->pdev) platform_device_unregister(r->pdev);
}

int new_radio(int index) {
    radio_ops[index] = (sme & (1 << index)) ? wl_sme_ops : wl_ops;
    if (ibss & (1 << index)) {
        radio_ops[index].join_ibss = wl_join_ibss;
        radio_ops[index].leave_ibss = wl_leave_ibss;
        radio_ops[index].configure_multicast_rate = wl_configure_multicast_rate;
    }
    if (p2p & (1 << index)) {
        radio_ops[index].p2p_device_start = wl_p2p_device_start;
        radio_ops[index].p2p_device_stop = wl_p2p_device_stop;
    }
    if (mesh & (1 << index)) {
        radio_ops[index].join_mesh = wl_join_mesh;
        radio_ops[index].leave_mesh = wl_leave;
        radio_ops[index].create_mesh_path = wl_create_mesh_path;
        radio_ops[index].modify_mesh_path = wl_modify_mesh_path;
        radio_ops[index].remove_mesh_path = wl_remove_mesh_path;
        radio_ops[index].query_mesh_path = wl_query_mesh_path;
        radio_ops[index].walk_mesh_paths = wl_walk_mesh_paths;
        radio_ops[index].query_mesh_proxy = wl_query_mesh_proxy;
        radio_ops[index].walk_mesh_proxies = wl_walk_mesh_proxies;
        radio_ops[index].read_mesh_parameters = wl_read_mesh_parameters;
        radio_ops[index].write_mesh_parameters = wl_write_mesh_parameters;
        radio_ops[index].join_ocb = wl_join_ocb;
        radio_ops[index].leave_ocb = wl_leave;
    }
    wiphy* w = wiphy_new(&radio_ops[index], sizeof(radio*));
    if (!w) return -ENOMEM;
    auto* r = static_cast<radio*>(kzalloc(sizeof(radio), GFP_KERNEL));
    if (!r) {
        wiphy_free(w);
        return -ENOMEM;
    }
    *static_cast<radio**>(wiphy_priv(w)) = r;
    r->wiphy_ = w;
    r->index = index;
    r->tx_power_mbm = 2000;
    INIT_DELAYED_WORK(&r->scan_work, scan_work_fn);
    INIT_DELAYED_WORK(&r->sched_work, sched_work_fn);
    fill_bands(r);
    // The radio's own device, bound to the module's driver, for ethtool.
    r->pdev = platform_device_register_resndata(nullptr, "wltest_radio", index, nullptr, 0, nullptr, 0);
    if (IS_ERR(r->pdev)) {
        int err = static_cast<int>(PTR_ERR(r->pdev));
        r->pdev = nullptr;
        return err;
    }
    set_wiphy_dev(w, &r->pdev->dev);
    if (index == 0) strlcpy(w->fw_version, "wltest 1.0", sizeof w->fw_version);
    u8 addr[6] = {0x02, 0x57, 0x4c, 0x00, static_cast<u8>(index), 0x00};
    memcpy(w->perm_addr, addr, 6);
    w->interface_modes = (1u << NL80211_IFTYPE_STATION) | (1u << NL80211_IFTYPE_AP) | (1u << NL80211_IFTYPE_MONITOR);
    w->software_iftypes = 1u << NL80211_IFTYPE_MONITOR;
    w->iface_combinations = combos;
    w->n_iface_combinations = 2;
    if (ibss & (1 << index)) {
        w->interface_modes |= 1u << NL80211_IFTYPE_ADHOC;
        w->iface_combinations = ibss_combos;
    }
    if ((mesh | ocb_noop) & (1 << index)) w->interface_modes |= 1u << NL80211_IFTYPE_OCB;
    if (mesh & (1 << index)) w->interface_modes |= 1u << NL80211_IFTYPE_MESH_POINT;
    if (p2p & (1 << index)) w->interface_modes |= 1u << NL80211_IFTYPE_P2P_DEVICE;
    w->bands[NL80211_BAND_2GHZ] = &r->band_2g;
    w->bands[NL80211_BAND_5GHZ] = &r->band_5g;
    if (sme & (1 << index)) w->features |= 0x4000000 | 0x10000000;  // WMM admission, TDLS channel switching
    w->signal_type = CFG80211_SIGNAL_TYPE_MBM;
    // The radio associates stations itself; its host runs only the
    // authenticator.
    w->flags |= WIPHY_FLAG_HAVE_AP_SME | WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL;
    w->max_remain_on_channel_duration = 5000;
    w->max_scan_ssids = 4;
    w->max_scan_ie_len = 512;
    w->flags |= WIPHY_FLAG_SUPPORTS_SCHED_SCAN | WIPHY_FLAG_REPORTS_OBSS;
    w->flags |= WIPHY_FLAG_SUPPORTS_5_10_MHZ;  // narrow OCB channels
    w->max_acl_mac_addrs = 10;
    w->vendor_commands = vendor_cmds;
    w->n_vendor_commands = ARRAY_SIZE(vendor_cmds);
    w->vendor_events = vendor_evs;
    w->n_vendor_events = ARRAY_SIZE(vendor_evs);
    w->max_sched_scan_ssids = 4;
    w->max_match_sets = 4;
    w->max_sched_scan_ie_len = 256;
    w->cipher_suites = ciphers;
    w->n_cipher_suites = sizeof(ciphers) / sizeof(ciphers[0]);
    w->available_antennas_tx = 0x3;
    w->available_antennas_rx = 0x3;
    wl_mgmt_stypes[NL80211_IFTYPE_STATION] = {0xffff, (1u << 4) | (1u << 13)};
    wl_mgmt_stypes[NL80211_IFTYPE_AP] = wl_mgmt_stypes[NL80211_IFTYPE_STATION];
    w->mgmt_stypes = wl_mgmt_stypes;
    radio_list[index] = r;
    if (int err = wiphy_register(w)) return err;
    char name[IFNAMSIZ];
    snprintf(name, sizeof name, "wlan%d", index);
    rtnl_lock();
    wireless_dev* wdev = add_iface(r, name, NL80211_IFTYPE_STATION);
    rtnl_unlock();
    if (IS_ERR(wdev)) return static_cast<int>(PTR_ERR(wdev));
    pr_info("wltest_radio: %s with %s\n", wiphy_name(w), name);
    return 0;
}

// Reports `bench` distinct networks on channel 1 twice: the first round
// adds each to the table, the second updates it.
void run_bench(radio* r) {
    ieee80211_channel* chan = ieee80211_get_channel(r->wiphy_, 2412);
    u8 ie[96];
    virtual_network n = air[0];
    size_t len = build_ies(n, ie);
    for (int round = 0; round < 2; round++) {
        ktime_t t0 = ktime_get();
        for (int i = 0; i < bench; i++) {
            n.bssid[4] = static_cast<u8>(i >> 8);
            n.bssid[5] = static_cast<u8>(i);
            cfg80211_bss* bss = cfg80211_inform_bss_width(r->wiphy_, chan, 0, CFG80211_BSS_FTYPE_BEACON, n.bssid, 0,
                                                          WLAN_CAPABILITY_ESS, 100, ie, len, -5000, GFP_KERNEL);
            cfg80211_put_bss(r->wiphy_, bss);
        }
        // Under four seconds: 32-bit arithmetic (the image has no 64-bit
        // division).
        u32 insns = static_cast<u32>(ktime_get() - t0) / 5 * 2;
        pr_info("figure: BSS report (%s, %d entries): %u guest instructions\n", round ? "update" : "new entry",
                bench, insns / static_cast<u32>(bench));
    }
}

// The radios' hardware kill switches, as a writable parameter.
int hw_kill = 0;
int set_hw_kill(const char* val, const kernel_param* kp) {
    if (int err = param_ops_int.set(val, kp)) return err;
    for (radio* r : radio_list) {
        if (r && r->wiphy_->registered) wiphy_rfkill_set_hw_state(r->wiphy_, hw_kill & (1 << r->index));
    }
    return 0;
}
int get_hw_kill(char* buf, const kernel_param* kp) { return param_ops_int.get(buf, kp); }
const param_ops param_ops_hw_kill = {0, set_hw_kill, get_hw_kill, nullptr};

// Radar heard at a frequency: a check running there ends, aborted, and
// the core takes the channel out of service.
int radar = 0;
int set_radar(const char* val, const kernel_param* kp) {
    if (int err = param_ops_int.set(val, kp)) return err;
    for (radio* r : radio_list) {
        ieee80211_channel* chan = r ? ieee80211_get_channel(r->wiphy_, radar) : nullptr;
        if (!chan || !(chan->flags & IEEE80211_CHAN_RADAR)) continue;
        rtnl_lock();
        for (net_device* d : r->devs) {
            iface* ifc = d ? to_iface(d) : nullptr;
            if (!ifc || !ifc->wdev.cac_started || ifc->cac_chandef.chan != chan) continue;
            cancel_delayed_work_sync(&ifc->cac_work);
            cfg80211_cac_event(d, &ifc->cac_chandef, NL80211_RADAR_CAC_ABORTED, GFP_KERNEL);
        }
        rtnl_unlock();
        cfg80211_chan_def chandef;
        cfg80211_chandef_create(&chandef, chan, 0);
        cfg80211_radar_event(r->wiphy_, &chandef, GFP_KERNEL);
    }
    return 0;
}
const param_ops param_ops_radar = {0, set_radar, get_hw_kill, nullptr};

// The core's reports a driver makes, on radio 0's first interface, one
// per word written: for tests that listen to what user space is told.
int report_one(const char* val) {
    radio* r = radio_list[0];
    net_device* dev = r ? r->devs[0] : nullptr;
    if (!dev) return -ENODEV;
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    static constexpr u8 peer[6] = {0x02, 0x55, 0x4c, 0x00, 0x00, 0x77};
    static constexpr u8 ies[] = {0, 4, 'w', 'l', 't', 'r'};
    auto is = [val](const char* word) { return !strncmp(val, word, strlen(word)); };
    if (is("chsw")) {
        cfg80211_chan_def chandef;
        cfg80211_chandef_create(&chandef, ieee80211_get_channel(r->wiphy_, 2437), 0);
        cfg80211_ch_switch_started_notify(dev, &chandef, 5);
    } else if (is("peer")) {
        cfg80211_notify_new_peer_candidate(dev, peer, ies, sizeof ies, GFP_KERNEL);
    } else if (is("ft")) {
        cfg80211_ft_event_params ft = {ies, sizeof ies, peer, nullptr, 0};
        cfg80211_ft_event(dev, &ft);
    } else if (is("pmksa")) {
        cfg80211_pmksa_candidate_notify(dev, 2, peer, true, GFP_KERNEL);
    } else if (is("unprot")) {
        u8 frame[26] = {0xC0, 0};  // a deauthentication, reason 7
        memcpy(frame + 10, peer, 6);
        frame[24] = 7;
        cfg80211_rx_unprot_mlme_mgmt(dev, frame, sizeof frame);
        frame[0] = 0xA0;  // a disassociation
        cfg80211_rx_unprot_mlme_mgmt(dev, frame, sizeof frame);
    } else if (is("wake")) {
        cfg80211_wowlan_wakeup wake = {};
        wake.magic_pkt = true;
        wake.pattern_idx = 3;
        cfg80211_report_wowlan_wakeup(wdev, &wake, GFP_KERNEL);
        cfg80211_report_wowlan_wakeup(wdev, nullptr, GFP_KERNEL);
    } else if (is("mic")) {
        // A group key's failure with its index and counter, then a
        // pairwise one without either.
        static constexpr u8 tsc[6] = {1, 2, 3, 4, 5, 6};
        cfg80211_michael_mic_failure(dev, peer, 0 /* group */, 2, tsc, GFP_KERNEL);
        cfg80211_michael_mic_failure(dev, peer, 1 /* pairwise */, -1, nullptr, GFP_KERNEL);
    } else if (is("roam")) {
        // A roam the radio made on its own to the joined network's entry,
        // named by its channel and address.
        cfg80211_bss* bss = wdev->ssid_len ? cfg80211_get_bss(r->wiphy_, nullptr, nullptr, wdev->ssid, wdev->ssid_len,
                                                              WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS)
                                           : nullptr;
        if (!bss) return -ENOLINK;
        u8 bssid[6];
        memcpy(bssid, bss->bssid, 6);
        ieee80211_channel* chan = bss->channel;
        cfg80211_put_bss(r->wiphy_, bss);
        cfg80211_roamed(dev, chan, bssid, ies, sizeof ies, nullptr, 0, GFP_KERNEL);
    } else if (is("station")) {
        // The joined access point as the driver describes it, and the
        // SSID element of its BSS entry.
        station_info sinfo = {};
        u8 bssid[6];
        memcpy(bssid, peer, 6);
        char ssid[33] = "";
        cfg80211_bss* bss = wdev->ssid_len ? cfg80211_get_bss(r->wiphy_, nullptr, nullptr, wdev->ssid, wdev->ssid_len,
                                                              WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS)
                                           : nullptr;
        if (bss) {
            memcpy(bssid, bss->bssid, 6);
            rcu_read_lock();
            if (const u8* e = ieee80211_bss_get_ie(bss, 0)) memcpy(ssid, e + 2, e[1] < 32 ? e[1] : 32);
            rcu_read_unlock();
            cfg80211_put_bss(r->wiphy_, bss);
        }
        int err = cfg80211_get_station(dev, bssid, &sinfo);
        pr_info("wltest: get_station %pM: %d, signal %d\n", bssid, err, sinfo.signal);
        pr_info("wltest: BSS SSID element: '%s'\n", ssid);
    } else {
        return -EINVAL;
    }
    return 0;
}
int set_report(const char* val, const kernel_param*) {
    rtnl_lock();
    int err = report_one(val);
    rtnl_unlock();
    return err;
}
const param_ops param_ops_report = {0, set_report, nullptr, nullptr};
int report;

int wl_probe(platform_device*) { return 0; }
platform_driver wl_driver = {.probe = wl_probe, .driver = {.name = "wltest_radio"}};

void wltest_exit() {
    for (radio*& r : radio_list) {
        remove_radio(r);
        kfree(r);
        r = nullptr;
    }
    platform_driver_unregister(&wl_driver);
}

int __init wltest_init() {
    if (radios < 1 || radios > MAX_RADIOS || networks < 0 || networks > N_AIR) return -EINVAL;
    if (int err = platform_driver_register(&wl_driver)) return err;
    for (int i = 0; i < radios; i++) {
        if (int err = new_radio(i)) {
            wltest_exit();
            return err;
        }
    }
    if (bench > 0) run_bench(radio_list[0]);
    return 0;
}

}  // namespace

module_param(radios, int, 0444);
module_param(networks, int, 0444);
module_param(bench, int, 0444);
module_param(sme, int, 0444);
module_param(ibss, int, 0444);
module_param(hw_kill, hw_kill, 0644);
module_param(mesh, int, 0444);
module_param(p2p, int, 0444);
module_param(ocb_noop, int, 0444);
module_param(radar, radar, 0200);
module_param(report, report, 0200);
MODULE_LICENSE("GPL");
module_init(wltest_init);
module_exit(wltest_exit);
