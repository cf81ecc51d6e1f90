// Interface requests on any socket: the request numbers and the records
// programs exchange with them (o32 layouts). The PHY requests and hardware
// time stamping are numbered with the PHY layer (ulvek/mii.h).
#pragma once

#include <stdint.h>

enum : unsigned {
    SIOCGIFNAME = 0x8910,
    SIOCGIFCONF = 0x8912,
    SIOCGIFFLAGS = 0x8913,
    SIOCSIFFLAGS = 0x8914,
    SIOCGIFMETRIC = 0x891D,
    SIOCSIFMETRIC = 0x891E,
    SIOCGIFMTU = 0x8921,
    SIOCSIFMTU = 0x8922,
    SIOCSIFNAME = 0x8923,
    SIOCSIFHWADDR = 0x8924,
    SIOCGIFHWADDR = 0x8927,
    SIOCGIFSLAVE = 0x8929,
    SIOCSIFSLAVE = 0x8930,
    SIOCADDMULTI = 0x8931,
    SIOCDELMULTI = 0x8932,
    SIOCGIFINDEX = 0x8933,
    SIOCSIFHWBROADCAST = 0x8937,
    SIOCGIFTXQLEN = 0x8942,
    SIOCSIFTXQLEN = 0x8943,
    SIOCETHTOOL = 0x8946,
    SIOCWANDEV = 0x894A,
    SIOCGIFMAP = 0x8970,
    SIOCSIFMAP = 0x8971,
    SIOCBONDENSLAVE = 0x8990,
    SIOCBONDRELEASE = 0x8991,
    SIOCBONDSETHWADDR = 0x8992,
    SIOCBONDSLAVEINFOQUERY = 0x8993,
    SIOCBONDINFOQUERY = 0x8994,
    SIOCBONDCHANGEACTIVE = 0x8995,
    SIOCBRADDIF = 0x89A2,
    SIOCBRDELIF = 0x89A3,
    SIOCGHWTSTAMP = 0x89B1,
    SIOCDEVPRIVATE = 0x89F0,  // to 0x89FF: the driver's own
    SIOCIWFIRST = 0x8B00,     // to 0x8BFF: wireless extensions
    SIOCIWLAST = 0x8BFF,
};

struct interface_map {
    uint32_t mem_start;
    uint32_t mem_end;
    uint16_t base_addr;
    uint8_t irq;
    uint8_t dma;
    uint8_t port;
    uint8_t pad[3];
};
static_assert(sizeof(interface_map) == 16);

constexpr int IFR_NAMESIZ = 16;

// One interface's request: its name, then one of the union's members.
struct interface_request {
    char name[IFR_NAMESIZ];
    union {
        int16_t flags;
        int32_t ivalue;  // index, metric, MTU, queue length
        struct {
            uint16_t family;
            uint8_t data[14];
        } hwaddr;
        interface_map map;
        char newname[IFR_NAMESIZ];
        uint32_t data;  // user pointer to further data
    };
};
static_assert(sizeof(interface_request) == 32);

struct interface_list_request {
    int32_t len;
    uint32_t buf;  // user address; 0 asks for the length needed
};
static_assert(sizeof(interface_list_request) == 8);

// Hardware time-stamping configuration (SIOCSHWTSTAMP).
struct hwtstamp_config {
    int32_t flags;
    int32_t tx_type;
    int32_t rx_filter;
};
