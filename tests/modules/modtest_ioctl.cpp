// Test module: the bridge and VLAN ioctl handlers (it answers to both
// module names the socket layer asks for). The bridge handler marks what it
// was asked and refuses a bridge named like an existing device; the VLAN
// handler reads the named device's IPv4 address through a kernel socket's
// ioctl and hands it back.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/ulvek/in_route.h>
#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

namespace {

constexpr unsigned SIOCGIFBR = 0x8940, SIOCBRADDBR = 0x89A0;
constexpr u32 BRIDGE_MARK = 0x62726467;

// What the VLAN requests of this module carry: a command, a device name and
// room for the answer.
struct vlan_args {
    int cmd;
    char device1[24];
    u32 addr;  // answer: the device's IPv4 address, network order
};

int modioctl_bridge(net* ns, unsigned cmd, void* arg) {
    if (cmd == SIOCGIFBR) return copy_to_user(arg, &BRIDGE_MARK, sizeof BRIDGE_MARK) ? -EFAULT : 0;
    if (cmd != SIOCBRADDBR) return -EOPNOTSUPP;
    char name[IFNAMSIZ];
    if (copy_from_user(name, arg, IFNAMSIZ)) return -EFAULT;
    name[IFNAMSIZ - 1] = 0;
    return __dev_get_by_name(ns, name) ? -EEXIST : 0;
}

int modioctl_vlan(net*, void* arg) {
    vlan_args a;
    if (copy_from_user(&a, arg, sizeof a)) return -EFAULT;
    socket* sock;
    int err = sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock);
    if (err) return err;
    ifreq_in ifr = {};
    memcpy(ifr.ifr_name, a.device1, IFNAMSIZ - 1);
    // Kernel memory as the argument: the kernel address limit lets it pass.
    err = kernel_sock_ioctl(sock, SIOCGIFADDR, reinterpret_cast<unsigned long>(&ifr));
    sock_release(sock);
    if (err) return err;
    a.addr = ifr.addr.sin_addr.s_addr;
    return copy_to_user(arg, &a, sizeof a) ? -EFAULT : 0;
}

int __init modtest_ioctl_init() {
    brioctl_set(modioctl_bridge);
    vlan_ioctl_set(modioctl_vlan);
    return 0;
}

void modtest_ioctl_exit() {
    brioctl_set(nullptr);
    vlan_ioctl_set(nullptr);
}

}  // namespace

MODULE_LICENSE("GPL");
MODULE_ALIAS("bridge");
MODULE_ALIAS("8021q");

module_init(modtest_ioctl_init);
module_exit(modtest_ioctl_exit);
