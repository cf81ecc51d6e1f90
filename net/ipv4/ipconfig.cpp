// Boot-time IPv4 configuration: "ip=" settings, or an address asked of the
// network with DHCP, BOOTP or RARP before user space starts; the outcome
// is shown in /proc/net/pnp.
#include <asm/uaccess.h>
#include <net/arp.h>
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/inet_device.h>
#include <net/ipconfig.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in_route.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/random.h>
#include <ulvek/root_dev.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>


namespace {

constexpr u32 NONE = 0xFFFFFFFF;  // an address not known
constexpr u32 ANY = 0;
constexpr int IC_BOOTP = 0x1, IC_RARP = 0x2, IC_PROTO = 0xFF, IC_USE_DHCP = 0x100;
constexpr int CONF_NAMESERVERS_MAX = 3;
constexpr u16 ETH_P_RARP = 0x8035;
constexpr u16 ARPOP_RREQUEST = 3, ARPOP_RREPLY = 4;
constexpr u16 ARPHRD_IEEE1394 = 24, ARPHRD_FRAMES_AS_ETHER = 774;
constexpr int CONF_OPEN_RETRIES = 2;
constexpr int CONF_DEVICE_LOOKS = 12;
constexpr unsigned CONF_CARRIER_TIMEOUT_MS = 120000;
constexpr unsigned CONF_BASE_TIMEOUT = HZ * 2;
constexpr unsigned CONF_TIMEOUT_RANDOM = HZ;
constexpr unsigned CONF_TIMEOUT_MULT_NUM = 7, CONF_TIMEOUT_MULT_DEN = 4;
constexpr unsigned CONF_TIMEOUT_MAX = HZ * 30;
constexpr unsigned CONF_INTER_TIMEOUT = HZ / 2;
constexpr int CONF_SEND_RETRIES = 6;
constexpr unsigned BOOTP_MIN_MTU = 364;
constexpr int DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5;
constexpr u8 MAGIC_COOKIE[4] = {99, 130, 83, 99};

// Whether the root file system comes over the network: a failed
// configuration then retries for ever.
bool root_is_nfs() { return ROOT_DEV == ROOT_DEV_NFS; }

// The DHCP/BOOTP message as one IPv4/UDP datagram.
struct bootp_packet {
    iphdr iph;
    udphdr udph;
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    u32 xid;
    u16 secs;
    u16 flags;
    u32 client_ip;
    u32 your_ip;
    u32 server_ip;
    u32 relay_ip;
    u8 hw_addr[16];
    u8 serv_name[64];
    u8 boot_file[128];
    u8 exten[312];
};
static_assert(sizeof(bootp_packet) == 576);
constexpr unsigned BOOTP_FIXED = sizeof(udphdr) + 236;  // UDP header and fixed fields
static_assert(offsetof(bootp_packet, exten) == sizeof(iphdr) + BOOTP_FIXED);

struct autoconf_device {
    autoconf_device* next;
    net_device* dev;
    u16 flags;
    u16 able;
    u32 xid;
};

// Settings, filled by the boot options and by the receive handlers (the
// latter only until ic_got_reply is set, under ic_recv_lock).
u32 ic_myaddr = NONE, ic_netmask = NONE, ic_gateway = NONE, ic_servaddr = NONE, ic_addrservaddr = NONE;
u32 ic_nameservers[CONF_NAMESERVERS_MAX];
char ic_domain[64];
unsigned ic_dev_mtu;
char user_dev_name[IFNAMSIZ];
char vendor_class_identifier[253];
int ic_enable;
int ic_host_name_set;
int ic_proto_enabled = IC_BOOTP | IC_RARP | IC_USE_DHCP;
int ic_proto_have_if;
int ic_got_reply;
int ic_proto_used;
int ic_dhcp_msgtype;
u32 ic_dev_xid;
net_device* ic_dev;
constinit spinlock ic_recv_lock = SPINLOCK_UNLOCKED;  // guards: the settings while an answer may arrive
autoconf_device* ic_first_dev;  // guards: RTNL

void ic_nameservers_unset() {
    for (u32& ns : ic_nameservers) ns = NONE;
}

// ---- Boot options ----

// Applies a protocol word; false when it turns configuration off.
bool ic_proto_name(const char* name) {
    if (!strcmp(name, "on") || !strcmp(name, "any")) return true;
    if (!strcmp(name, "off") || !strcmp(name, "none")) return false;
    if (!strcmp(name, "dhcp")) {
        ic_proto_enabled &= ~IC_RARP;
        return true;
    }
    if (!strcmp(name, "bootp")) {
        ic_proto_enabled &= ~(IC_RARP | IC_USE_DHCP);
        return true;
    }
    if (!strcmp(name, "rarp")) {
        ic_proto_enabled &= ~(IC_BOOTP | IC_USE_DHCP);
        return true;
    }
    if (!strcmp(name, "both")) {
        ic_proto_enabled &= ~IC_USE_DHCP;
        return true;
    }
    return false;
}

// A dotted-quad field of "ip=": 0.0.0.0 counts as unset.
u32 ic_parse_addr(char* text) {
    u32 addr = root_nfs_parse_addr(text);
    return addr == ANY ? NONE : addr;
}

void copy_limited(char* dst, const char* src, size_t n, size_t size) {
    if (n > size - 1) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

int ip_auto_config_setup(char* addrs) {
    ic_enable = 1;
    if (ic_proto_name(addrs)) return 1;
    if (!*addrs || !strcmp(addrs, "off") || !strcmp(addrs, "none")) {
        ic_enable = 0;
        return 1;
    }
    ic_nameservers_unset();
    char* ip = addrs;
    for (int num = 0; ip && num < 9; num++) {
        char* cp = strchr(ip, ':');
        if (cp) *cp++ = 0;
        if (*ip) {
            switch (num) {
            case 0: ic_myaddr = ic_parse_addr(ip); break;
            case 1: ic_servaddr = ic_parse_addr(ip); break;
            case 2: ic_gateway = ic_parse_addr(ip); break;
            case 3: ic_netmask = ic_parse_addr(ip); break;
            case 4: {
                char* dot = strchr(ip, '.');
                if (dot) {
                    *dot = 0;
                    copy_limited(init_uts_ns.domainname, dot + 1, strlen(dot + 1), 65);
                }
                copy_limited(init_uts_ns.nodename, ip, strlen(ip), 65);
                ic_host_name_set = 1;
                break;
            }
            case 5: copy_limited(user_dev_name, ip, strlen(ip), sizeof(user_dev_name)); break;
            case 6:
                if (!ic_proto_name(ip) && ic_myaddr == NONE) ic_enable = 0;
                break;
            case 7: ic_nameservers[0] = ic_parse_addr(ip); break;
            case 8: ic_nameservers[1] = ic_parse_addr(ip); break;
            }
        }
        ip = cp;
    }
    return 1;
}

int nfsaddrs_config_setup(char* addrs) { return ip_auto_config_setup(addrs); }

int vendor_class_identifier_setup(char* addrs) {
    size_t n = strlcpy(vendor_class_identifier, addrs, sizeof(vendor_class_identifier));
    if (n >= sizeof(vendor_class_identifier))
        pr_warn("DHCP: vendorclass too long, truncated to \"%s\"\n", vendor_class_identifier);
    return 1;
}

// ---- Devices ----

bool ic_is_init_dev(const net_device* dev) {
    if (dev->flags & IFF_LOOPBACK) return false;
    if (user_dev_name[0]) return !strcmp(dev->name, user_dev_name);
    return (dev->flags & (IFF_POINTOPOINT | IFF_BROADCAST)) && strncmp(dev->name, "dummy", 5);
}

bool ic_is_init_dev_present() {
    rtnl_lock();
    bool found = false;
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if (ic_is_init_dev(dev)) {
            found = true;
            break;
        }
    }
    rtnl_unlock();
    return found;
}

bool ic_has_carrier() {
    rtnl_lock();
    bool up = false;
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if (ic_is_init_dev(dev) && netif_carrier_ok(dev)) {
            up = true;
            break;
        }
    }
    rtnl_unlock();
    return up;
}

int ic_open_devs() {
    rtnl_lock();
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if ((dev->flags & IFF_LOOPBACK) && dev_change_flags(dev, dev->flags | IFF_UP) < 0)
            pr_err("IP-Config: Failed to open %s\n", dev->name);
    }
    autoconf_device** last = &ic_first_dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if (!ic_is_init_dev(dev)) continue;
        unsigned oflags = dev->flags;
        int able = 0;
        if (dev->mtu >= BOOTP_MIN_MTU)
            able |= IC_BOOTP;
        else
            pr_warn("DHCP/BOOTP: Ignoring device %s, MTU %d too small\n", dev->name, static_cast<int>(dev->mtu));
        if (!(dev->flags & IFF_NOARP)) able |= IC_RARP;
        able &= ic_proto_enabled;
        if (ic_proto_enabled && !able) continue;
        if (dev_change_flags(dev, oflags | IFF_UP) < 0) {
            pr_err("IP-Config: Failed to open %s\n", dev->name);
            continue;
        }
        auto* d = static_cast<autoconf_device*>(kmalloc(sizeof(autoconf_device), GFP_KERNEL));
        if (!d) {
            rtnl_unlock();
            return -ENOMEM;
        }
        d->next = nullptr;
        d->dev = dev;
        d->flags = static_cast<u16>(oflags);
        d->able = static_cast<u16>(able);
        d->xid = 0;
        if (able & IC_BOOTP) get_random_bytes(&d->xid, sizeof(d->xid));
        *last = d;
        last = &d->next;
        ic_proto_have_if |= able;
    }
    rtnl_unlock();

    if (ic_first_dev) {
        // Give the link time to come up: requests sent before it are lost.
        unsigned elapsed = 0;
        unsigned next_msg = 10000;
        while (elapsed < CONF_CARRIER_TIMEOUT_MS && !ic_has_carrier()) {
            msleep(1);
            elapsed++;
            if (elapsed >= next_msg) {
                pr_info("Waiting up to %d more seconds for network.\n",
                        static_cast<int>((CONF_CARRIER_TIMEOUT_MS + 500 - elapsed) / 1000));
                next_msg += 10000;
            }
        }
        return 0;
    }
    if (user_dev_name[0])
        pr_err("IP-Config: Device `%s' not found\n", user_dev_name);
    else
        pr_err("IP-Config: No network devices available\n");
    return -ENODEV;
}

void ic_close_devs() {
    rtnl_lock();
    autoconf_device* next = ic_first_dev;
    while (autoconf_device* d = next) {
        next = d->next;
        if (d->dev != ic_dev) {
            if (dev_change_flags(d->dev, d->flags) < 0) pr_debug("IP-Config: %s not restored\n", d->dev->name);
        }
        kfree(d);
    }
    ic_first_dev = nullptr;
    rtnl_unlock();
}

autoconf_device* ic_find_dev(const net_device* dev) {
    for (autoconf_device* d = ic_first_dev; d; d = d->next)
        if (d->dev == dev) return d;
    return nullptr;
}

// ---- Applying the result through the ordinary interface requests ----

int ic_devinet_ioctl(unsigned cmd, u32 addr) {
    ifreq_in ir = {};
    strlcpy(ir.ifr_name, ic_dev->name, sizeof(ir.ifr_name));
    ir.addr.sin_family = AF_INET;
    ir.addr.sin_addr.s_addr = addr;
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int res = devinet_ioctl(&init_net, cmd, &ir);
    set_fs(oldfs);
    return res;
}

int ic_route_ioctl(rtentry* rm) {
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int res = ip_rt_ioctl(&init_net, SIOCADDRT, rm);
    set_fs(oldfs);
    return res;
}

int ic_setup_if() {
    int err = ic_devinet_ioctl(SIOCSIFADDR, ic_myaddr);
    if (err < 0) {
        pr_err("IP-Config: Unable to set interface address (%d)\n", err);
        return -1;
    }
    err = ic_devinet_ioctl(SIOCSIFNETMASK, ic_netmask);
    if (err < 0) {
        pr_err("IP-Config: Unable to set interface netmask (%d)\n", err);
        return -1;
    }
    err = ic_devinet_ioctl(SIOCSIFBRDADDR, ic_myaddr | ~ic_netmask);
    if (err < 0) {
        pr_err("IP-Config: Unable to set interface broadcast address (%d)\n", err);
        return -1;
    }
    if (ic_dev_mtu) {
        rtnl_lock();
        err = dev_set_mtu(ic_dev, static_cast<int>(ic_dev_mtu));
        rtnl_unlock();
        if (err < 0) pr_err("IP-Config: Unable to set interface mtu to %d (%d)\n", static_cast<int>(ic_dev_mtu), err);
    }
    return 0;
}

int ic_setup_routes() {
    if (ic_gateway == NONE) return 0;
    if ((ic_gateway ^ ic_myaddr) & ic_netmask) {
        pr_err("IP-Config: Gateway not on directly connected network\n");
        return -1;
    }
    rtentry rm = {};
    rm.rt_dst.sin_family = AF_INET;
    rm.rt_genmask.sin_family = AF_INET;
    rm.rt_gateway.sin_family = AF_INET;
    rm.rt_gateway.sin_addr.s_addr = ic_gateway;
    rm.rt_flags = RTF_UP | RTF_GATEWAY;
    int err = ic_route_ioctl(&rm);
    if (err < 0) {
        pr_err("IP-Config: Cannot add default route (%d)\n", err);
        return -1;
    }
    return 0;
}

// The netmask of an address's class, for settings that gave none.
int ic_defaults() {
    if (!ic_host_name_set) snprintf(init_uts_ns.nodename, sizeof(init_uts_ns.nodename), "%pI4", &ic_myaddr);
    if (root_server_addr == NONE) root_server_addr = ic_servaddr;
    if (ic_netmask == NONE) {
        u32 a = ntohl(ic_myaddr);
        if (!(a & 0x80000000))
            ic_netmask = htonl(0xFF000000);
        else if ((a & 0xC0000000) == 0x80000000)
            ic_netmask = htonl(0xFFFF0000);
        else if ((a & 0xE0000000) == 0xC0000000)
            ic_netmask = htonl(0xFFFFFF00);
        else {
            pr_err("IP-Config: Unable to guess netmask for address %pI4\n", &ic_myaddr);
            return -1;
        }
        pr_notice("IP-Config: Guessing netmask %pI4\n", &ic_netmask);
    }
    return 0;
}

// ---- RARP ----

int ic_rarp_recv(skbuff* skb, net_device* dev, packet_type*, net_device*) {
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!n) return NET_RX_DROP;
        skb = n;
    }
    const u8* p;
    const arphdr* rarp;
    if (skb_headlen(skb) < sizeof(arphdr)) goto drop;
    rarp = reinterpret_cast<const arphdr*>(skb->data);
    if (rarp->ar_hln != dev->addr_len || ntohs(rarp->ar_hrd) != dev->type || rarp->ar_op != htons(ARPOP_RREPLY) ||
        rarp->ar_pro != htons(ETH_P_IP) || rarp->ar_pln != 4)
        goto drop;
    if (skb_headlen(skb) < sizeof(arphdr) + 2 * (dev->addr_len + 4u)) goto drop;
    p = reinterpret_cast<const u8*>(rarp + 1);
    spin_lock(&ic_recv_lock);
    if (!ic_got_reply && ic_find_dev(dev)) {
        const u8* sha = p;
        u32 sip, tip;
        memcpy(&sip, sha + dev->addr_len, 4);
        const u8* tha = sha + dev->addr_len + 4;
        memcpy(&tip, tha + dev->addr_len, 4);
        if (!memcmp(tha, dev->dev_addr, dev->addr_len) && (ic_servaddr == NONE || ic_servaddr == sip)) {
            ic_dev = dev;
            if (ic_myaddr == NONE) ic_myaddr = tip;
            ic_servaddr = sip;
            ic_addrservaddr = sip;
            ic_got_reply = IC_RARP;
        }
    }
    spin_unlock(&ic_recv_lock);
drop:
    kfree_skb(skb);
    return 0;
}

packet_type rarp_packet_type = {.type = htons(ETH_P_RARP), .dev = nullptr, .func = ic_rarp_recv,
                                .af_packet_priv = nullptr, .list = {}};

void ic_rarp_send_if(autoconf_device* d) {
    net_device* dev = d->dev;
    arp_send(ARPOP_RREQUEST, ETH_P_RARP, 0, dev, 0, nullptr, dev->dev_addr, dev->dev_addr);
}

// ---- BOOTP and DHCP ----

unsigned long ic_start_jiffies;

u8* put_option(u8* e, u8 code, u8 len) {
    *e++ = code;
    *e++ = len;
    return e;
}

void ic_dhcp_init_options(u8* options) {
    u8 mt = (ic_servaddr == NONE) ? DHCPDISCOVER : DHCPREQUEST;
    u8* e = options;
    memcpy(e, MAGIC_COOKIE, 4);
    e += 4;
    e = put_option(e, 53, 1);
    *e++ = mt;
    if (mt == DHCPREQUEST) {
        e = put_option(e, 54, 4);
        memcpy(e, &ic_servaddr, 4);
        e += 4;
        e = put_option(e, 50, 4);
        memcpy(e, &ic_myaddr, 4);
        e += 4;
    }
    static constexpr u8 ic_req_params[] = {1, 3, 6, 12, 15, 17, 26, 40};
    e = put_option(e, 55, sizeof(ic_req_params));
    memcpy(e, ic_req_params, sizeof(ic_req_params));
    e += sizeof(ic_req_params);
    if (ic_host_name_set) {
        size_t len = strlen(init_uts_ns.nodename);
        e = put_option(e, 12, static_cast<u8>(len));
        memcpy(e, init_uts_ns.nodename, len);
        e += len;
    }
    if (vendor_class_identifier[0]) {
        pr_info("DHCP: sending class identifier \"%s\"\n", vendor_class_identifier);
        size_t len = strlen(vendor_class_identifier);
        e = put_option(e, 60, static_cast<u8>(len));
        memcpy(e, vendor_class_identifier, len);
        e += len;
    }
    *e = 255;
}

void ic_bootp_init_ext(u8* e) {
    memcpy(e, MAGIC_COOKIE, 4);
    e += 4;
    static constexpr u8 requests[][2] = {{1, 4}, {3, 4}, {5, 8}, {12, 32}, {40, 32}, {17, 40}};
    for (const auto& r : requests) {
        e = put_option(e, r[0], r[1]);
        e += r[1];  // zero-filled: a request, not a value
    }
    e = put_option(e, 57, 2);
    *e++ = 1;  // 406, big-endian
    *e++ = 150;
    *e = 255;
}

void ic_bootp_send_if(autoconf_device* d, unsigned long jiffies_diff) {
    net_device* dev = d->dev;
    unsigned hlen = ip_ll_reserved_space(dev);
    skbuff* skb = alloc_skb(sizeof(bootp_packet) + hlen + dev->needed_tailroom + 15, GFP_KERNEL);
    if (!skb) return;
    skb_reserve(skb, hlen);
    auto* b = reinterpret_cast<bootp_packet*>(skb_put(skb, sizeof(bootp_packet)));
    memset(b, 0, sizeof(*b));
    skb_reset_network_header(skb);
    iphdr* h = &b->iph;
    h->version = 4;
    h->ihl = 5;
    h->tot_len = htons(sizeof(bootp_packet));
    h->frag_off = htons(IP_DF);
    h->ttl = 64;
    h->protocol = IPPROTO_UDP;
    h->daddr = htonl(0xFFFFFFFF);
    ip_send_check(h);
    b->udph.source = htons(68);
    b->udph.dest = htons(67);
    b->udph.len = htons(sizeof(bootp_packet) - sizeof(iphdr));
    b->op = 1;
    if (dev->type < 256)
        b->htype = static_cast<u8>(dev->type);
    else if (dev->type == ARPHRD_FRAMES_AS_ETHER)
        b->htype = ARPHRD_ETHER;
    else {
        pr_warn("Unknown ARP type 0x%04x for device %s\n", dev->type, dev->name);
        b->htype = static_cast<u8>(dev->type);
    }
    b->hlen = dev->addr_len;
    memcpy(b->hw_addr, dev->dev_addr, dev->addr_len < 16 ? dev->addr_len : 16);
    b->secs = htons(static_cast<u16>(jiffies_diff / HZ));
    b->xid = d->xid;
    if (ic_proto_enabled & IC_USE_DHCP)
        ic_dhcp_init_options(b->exten);
    else
        ic_bootp_init_ext(b->exten);
    skb->dev = dev;
    skb->l3_proto = htons(ETH_P_IP);
    if (dev_hard_header(skb, dev, ETH_P_IP, dev->broadcast, dev->dev_addr, skb->len) < 0) {
        kfree_skb(skb);
        pr_cont("E");
        return;
    }
    if (dev_queue_xmit(skb) < 0) pr_cont("E");
}

// Copies a string option, terminated, into a buffer of `max` bytes.
void ic_bootp_string(char* dest, const u8* src, int len, int max) {
    if (!len) return;
    if (len > max - 1) len = max - 1;
    memcpy(dest, src, static_cast<size_t>(len));
    dest[len] = 0;
}

// Applies one option of an accepted answer. Fixed-size values are taken
// only from options long enough to hold them: a shorter one would have
// its value read from beyond the option, and possibly the datagram.
void ic_do_bootp_ext(const u8* ext) {
    u8 code = *ext++;
    u8 len = *ext++;
    switch (code) {
    case 1:
        if (len >= 4 && ic_netmask == NONE) memcpy(&ic_netmask, ext, 4);
        break;
    case 3:
        if (len >= 4 && ic_gateway == NONE) memcpy(&ic_gateway, ext, 4);
        break;
    case 6: {
        int servers = len / 4;
        if (servers > CONF_NAMESERVERS_MAX) servers = CONF_NAMESERVERS_MAX;
        for (int i = 0; i < servers; i++)
            if (ic_nameservers[i] == NONE) memcpy(&ic_nameservers[i], ext + 4 * i, 4);
        break;
    }
    case 12:
        ic_bootp_string(init_uts_ns.nodename, ext, len, 64);
        ic_host_name_set = 1;
        break;
    case 15: ic_bootp_string(ic_domain, ext, len, sizeof(ic_domain)); break;
    case 17:
        if (!root_server_path[0]) ic_bootp_string(root_server_path, ext, len, sizeof(root_server_path));
        break;
    case 26:
        if (len >= 2) {
            u16 mtu;
            memcpy(&mtu, ext, 2);
            ic_dev_mtu = ntohs(mtu);
        }
        break;
    case 40: ic_bootp_string(init_uts_ns.domainname, ext, len, 64); break;
    }
}

// Walks the options from `ext` to `end`, calling `fn` on each one that
// lies wholly before the end.
template <typename Fn>
void ic_walk_options(const u8* ext, const u8* end, Fn fn) {
    while (ext < end && *ext != 0xFF) {
        const u8* opt = ext;
        if (*ext == 0) {
            ext++;
            continue;
        }
        if (ext + 1 >= end) break;
        ext += 2 + ext[1];
        if (ext >= end) break;
        fn(opt);
    }
}

int ic_bootp_recv(skbuff* skb, net_device* dev, packet_type*, net_device*) {
    if (skb->rx_kind == PACKET_OTHERHOST) goto drop;
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!n) return NET_RX_DROP;
        skb = n;
    }
    {
        if (skb_headlen(skb) < sizeof(iphdr) + sizeof(udphdr)) goto drop;
        auto* b = reinterpret_cast<bootp_packet*>(skb->data);
        const iphdr* h = &b->iph;
        if (h->ihl != 5 || h->version != 4 || h->protocol != IPPROTO_UDP) goto drop;
        if (ip_is_fragment(h)) {
            if (net_ratelimit()) pr_err("DHCP/BOOTP: Ignoring fragmented reply\n");
            goto drop;
        }
        unsigned tot_len = ntohs(h->tot_len);
        unsigned ulen = ntohs(b->udph.len);
        if (skb->len < tot_len || ip_fast_csum(h, h->ihl) || b->udph.source != htons(67) ||
            b->udph.dest != htons(68) || tot_len < ulen + sizeof(iphdr) || ulen < BOOTP_FIXED)
            goto drop;
        unsigned ext_len = ulen - BOOTP_FIXED;
        // Everything read below lies within the datagram's total length:
        // bring all of it into the linear part first.
        if (skb_linearize(skb)) goto drop;
        b = reinterpret_cast<bootp_packet*>(skb->data);
        h = &b->iph;
        const u8* end = skb->data + tot_len;

        spin_lock(&ic_recv_lock);
        autoconf_device* d = ic_got_reply ? nullptr : ic_find_dev(dev);
        if (!d) goto unlock;
        if (b->op != 2 || b->xid != d->xid) {
            if (net_ratelimit()) pr_err("DHCP/BOOTP: Reply not for us, op[%x] xid[%x]\n", b->op, ntohl(b->xid));
            goto unlock;
        }
        if (b->xid != ic_dev_xid) {
            if (net_ratelimit()) pr_err("DHCP/BOOTP: Ignoring delayed packet\n");
            goto unlock;
        }
        if (ext_len >= 4 && !memcmp(b->exten, MAGIC_COOKIE, 4)) {
            const u8* ext = b->exten + 4;
            if (ic_proto_enabled & IC_USE_DHCP) {
                int mt = 0;
                u32 server_id = NONE;
                ic_walk_options(ext, end, [&](const u8* opt) {
                    if (opt[0] == 53 && opt[1] != 0)
                        mt = opt[2];
                    else if (opt[0] == 54 && opt[1] >= 4)
                        memcpy(&server_id, opt + 2, 4);
                });
                switch (mt) {
                case DHCPOFFER:
                    if (ic_myaddr != NONE) goto unlock;
                    ic_myaddr = b->your_ip;
                    ic_servaddr = server_id;
                    if (ic_servaddr != NONE && ic_servaddr != b->server_ip) b->server_ip = ic_servaddr;
                    break;
                case DHCPACK:
                    if (memcmp(dev->dev_addr, b->hw_addr, dev->addr_len)) goto unlock;
                    break;
                default:
                    ic_myaddr = NONE;
                    ic_servaddr = NONE;
                    goto unlock;
                }
                ic_dhcp_msgtype = mt;
            }
            ic_walk_options(ext, end, [](const u8* opt) { ic_do_bootp_ext(opt); });
        }
        ic_myaddr = b->your_ip;
        ic_servaddr = b->server_ip;
        ic_addrservaddr = h->saddr;
        if (ic_gateway == NONE && b->relay_ip) ic_gateway = b->relay_ip;
        if (ic_nameservers[0] == NONE) ic_nameservers[0] = ic_servaddr;
        ic_got_reply = IC_BOOTP;
        ic_dev = dev;
    unlock:
        spin_unlock(&ic_recv_lock);
    }
drop:
    kfree_skb(skb);
    return 0;
}

packet_type bootp_packet_type = {.type = htons(ETH_P_IP), .dev = nullptr, .func = ic_bootp_recv,
                                 .af_packet_priv = nullptr, .list = {}};

int ic_reply_seen() {
    spin_lock_bh(&ic_recv_lock);
    int got = ic_got_reply;
    spin_unlock_bh(&ic_recv_lock);
    return got;
}

int ic_dynamic() {
    bool do_bootp = ic_proto_have_if & IC_BOOTP;
    bool do_rarp = ic_proto_have_if & IC_RARP;
    if (!ic_proto_enabled) {
        pr_err("IP-Config: Incomplete network configuration information\n");
        return -1;
    }
    if ((ic_proto_enabled ^ ic_proto_have_if) & IC_BOOTP) pr_err("DHCP/BOOTP: No suitable device found\n");
    if ((ic_proto_enabled ^ ic_proto_have_if) & IC_RARP) pr_err("RARP: No suitable device found\n");
    if (!ic_proto_have_if) return -1;

    if (do_bootp) {
        ic_nameservers_unset();
        dev_add_pack(&bootp_packet_type);
    }
    if (do_rarp) dev_add_pack(&rarp_packet_type);

    pr_notice("Sending %s%s%s requests .", do_bootp ? ((ic_proto_enabled & IC_USE_DHCP) ? "DHCP" : "BOOTP") : "",
              (do_bootp && do_rarp) ? " and " : "", do_rarp ? "RARP" : "");

    ic_start_jiffies = jiffies;
    unsigned timeout = CONF_BASE_TIMEOUT + (prandom_u32() % CONF_TIMEOUT_RANDOM);
    int retries = CONF_SEND_RETRIES;
    autoconf_device* d = ic_first_dev;
    for (;;) {
        spin_lock_bh(&ic_recv_lock);
        ic_dev_xid = d->xid;
        spin_unlock_bh(&ic_recv_lock);
        if (do_bootp && (d->able & IC_BOOTP)) ic_bootp_send_if(d, jiffies - ic_start_jiffies);
        if (do_rarp && (d->able & IC_RARP)) ic_rarp_send_if(d);

        unsigned long start = jiffies;
        unsigned wait = d->next ? CONF_INTER_TIMEOUT : timeout;
        while (time_before(jiffies, start + wait) && !ic_reply_seen()) schedule_timeout_uninterruptible(1);

        spin_lock_bh(&ic_recv_lock);
        if ((ic_got_reply & IC_BOOTP) && (ic_proto_enabled & IC_USE_DHCP) && ic_dhcp_msgtype != DHCPACK) {
            // An offer: ask for it (the offer set the server) on the same device.
            ic_got_reply = 0;
            spin_unlock_bh(&ic_recv_lock);
            pr_cont(",");
            continue;
        }
        int got = ic_got_reply;
        spin_unlock_bh(&ic_recv_lock);
        if (got) {
            pr_cont(" OK\n");
            break;
        }
        if ((d = d->next)) continue;
        if (!--retries) {
            pr_cont(" timed out!\n");
            break;
        }
        d = ic_first_dev;
        timeout = timeout * CONF_TIMEOUT_MULT_NUM / CONF_TIMEOUT_MULT_DEN;
        if (timeout > CONF_TIMEOUT_MAX) timeout = CONF_TIMEOUT_MAX;
        pr_cont(".");
    }

    if (do_bootp) dev_remove_pack(&bootp_packet_type);
    if (do_rarp) dev_remove_pack(&rarp_packet_type);

    if (!ic_reply_seen()) {
        ic_myaddr = NONE;
        return -1;
    }
    pr_info("IP-Config: Got %s answer from %pI4, ",
            (ic_got_reply & IC_RARP) ? "RARP" : (ic_proto_enabled & IC_USE_DHCP) ? "DHCP" : "BOOTP",
            &ic_addrservaddr);
    pr_cont("my address is %pI4\n", &ic_myaddr);
    return 0;
}

// ---- /proc/net/pnp ----

int pnp_seq_show(seq_file* seq, void*) {
    if (!(ic_proto_used & IC_PROTO))
        seq_puts(seq, "#MANUAL\n");
    else
        seq_printf(seq, "#PROTO: %s\n",
                   (ic_proto_used & IC_RARP) ? "RARP" : (ic_proto_used & IC_USE_DHCP) ? "DHCP" : "BOOTP");
    if (ic_domain[0]) seq_printf(seq, "domain %s\n", ic_domain);
    for (u32 ns : ic_nameservers)
        if (ns != NONE) seq_printf(seq, "nameserver %pI4\n", &ns);
    if (ic_servaddr != NONE) seq_printf(seq, "bootserver %pI4\n", &ic_servaddr);
    return 0;
}

int pnp_seq_open(inode*, file* f) { return single_open(f, pnp_seq_show, nullptr); }

constexpr file_operations pnp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pnp_seq_open,
    .release = single_release,
};

void ic_report() {
    pr_info("IP-Config: Complete:\n");
    pr_info("     device=%s, hwaddr=%*phC, ipaddr=%pI4, mask=%pI4, gw=%pI4\n", ic_dev->name,
            static_cast<int>(ic_dev->addr_len), ic_dev->dev_addr, &ic_myaddr, &ic_netmask, &ic_gateway);
    pr_info("     host=%s, domain=%s, nis-domain=%s\n", init_uts_ns.nodename, ic_domain, init_uts_ns.domainname);
    pr_info("     bootserver=%pI4, rootserver=%pI4, rootpath=%s", &ic_servaddr, &root_server_addr,
            root_server_path);
    if (ic_dev_mtu) pr_cont(", mtu=%d", static_cast<int>(ic_dev_mtu));
    bool first = true;
    for (int i = 0; i < CONF_NAMESERVERS_MAX; i++) {
        if (ic_nameservers[i] == NONE) continue;
        if (first)
            pr_cont("\n     nameserver%d=%pI4", i, &ic_nameservers[i]);
        else
            pr_cont(", nameserver%d=%pI4", i, &ic_nameservers[i]);
        first = false;
    }
    pr_cont("\n");
}

}  // namespace

u32 root_server_addr = NONE;
char root_server_path[256];

// The address at the start of a root path ("address:path"); the path is
// moved to the start of the buffer. Unset (and the text untouched) when
// the text does not begin so.
u32 root_nfs_parse_addr(char* name) {
    char* cp = name;
    int octets = 0;
    u8 bytes[4];
    while (octets < 4) {
        if (!(*cp >= '0' && *cp <= '9')) break;
        char* start = cp;
        unsigned v = 0;
        while (*cp >= '0' && *cp <= '9') v = v * 10 + static_cast<unsigned>(*cp++ - '0');
        if (cp - start > 3 || v > 255) break;
        bytes[octets] = static_cast<u8>(v);
        octets++;
        if ((*cp == '.' && octets < 4) || (*cp == ':' && octets == 4) || (*cp == 0 && octets == 4)) {
            if (*cp == '.') cp++;
            continue;
        }
        break;
    }
    if (octets == 4 && (*cp == ':' || *cp == 0)) {
        if (*cp == ':') cp++;
        memmove(name, cp, strlen(cp) + 1);
        u32 addr;
        memcpy(&addr, bytes, 4);
        return addr;
    }
    return NONE;
}

int ip_auto_config() {
    if (!proc_create("net/pnp", 0444, nullptr, &pnp_seq_fops)) pr_err("IP-Config: /proc/net/pnp not created\n");
    if (!ic_enable) return 0;

    int retries = CONF_OPEN_RETRIES;
    for (;;) {
        int looks = 0;
        while (!ic_is_init_dev_present()) {
            if (++looks >= CONF_DEVICE_LOOKS) return -ENODEV;
            msleep(1000);
        }
        int err = ic_open_devs();
        if (err) return err;
        msleep(10);

        if (ic_myaddr != NONE && (root_server_addr != NONE || ic_servaddr != NONE || !root_is_nfs()) &&
            ic_first_dev && !ic_first_dev->next) {
            ic_dev = ic_first_dev->dev;
            break;
        }
        if (ic_dynamic() == 0) break;
        ic_close_devs();
        if (root_is_nfs()) {
            pr_err("IP-Config: Retrying forever (NFS root)...\n");
            continue;
        }
        if (!--retries) {
            pr_err("IP-Config: Auto-configuration of network failed\n");
            return -1;
        }
        pr_err("IP-Config: Reopening network devices...\n");
    }

    u32 addr = root_nfs_parse_addr(root_server_path);
    if (root_server_addr == NONE) root_server_addr = addr;
    if (ic_defaults() < 0) return -1;
    ic_close_devs();
    if (ic_setup_if() < 0 || ic_setup_routes() < 0) return -1;
    ic_proto_used = ic_got_reply | (ic_proto_enabled & IC_USE_DHCP);
    ic_report();
    return 0;
}

late_initcall(ip_auto_config);
__setup("ip=", ip_auto_config_setup);
__setup("nfsaddrs=", nfsaddrs_config_setup);
__setup("dhcpclass=", vendor_class_identifier_setup);
