// The IPv4 interface-address and route requests of the socket ioctls, as
// user space (and the kernel's own boot-time configuration) lays them out.
#pragma once

#include <stdint.h>
#include <uapi/ulvek/in.h>

enum : unsigned {
    SIOCADDRT = 0x890B,
    SIOCDELRT = 0x890C,
    SIOCGIFADDR = 0x8915,
    SIOCSIFADDR = 0x8916,
    SIOCGIFDSTADDR = 0x8917,
    SIOCSIFDSTADDR = 0x8918,
    SIOCGIFBRDADDR = 0x8919,
    SIOCSIFBRDADDR = 0x891A,
    SIOCGIFNETMASK = 0x891B,
    SIOCSIFNETMASK = 0x891C,
};

// One interface's IPv4 request: the interface name and an address (or the
// flags word, which overlays it).
struct ifreq_in {
    char ifr_name[16];
    union {
        sockaddr_in addr;
        short flags;
    };
};
static_assert(sizeof(ifreq_in) == 32);

// The route request.
struct rtentry {
    uint32_t rt_pad1;
    sockaddr_in rt_dst;
    sockaddr_in rt_gateway;
    sockaddr_in rt_genmask;
    uint16_t rt_flags;
    int16_t rt_pad2;
    uint32_t rt_pad3;
    uint32_t rt_pad4;
    int16_t rt_metric;
    int16_t rt_pad5;
    uint32_t rt_dev;  // user pointer to the device name
    uint32_t rt_mtu;
    uint32_t rt_window;
    uint16_t rt_irtt;
    uint16_t rt_pad6;
};
static_assert(sizeof(rtentry) == 84);

enum : uint16_t {
    RTF_UP = 0x1,
    RTF_GATEWAY = 0x2,
    RTF_HOST = 0x4,
    RTF_MTU = 0x40,
    RTF_WINDOW = 0x80,
    RTF_IRTT = 0x100,
    RTF_REJECT = 0x200,
};
