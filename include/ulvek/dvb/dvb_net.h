// Network interfaces over a demux PID: IP carried in MPE sections or in
// ULE packets, received as Ethernet frames. The bridge embeds a dvb_net.
#pragma once

#include <ulvek/dvb/demux.h>
#include <ulvek/dvb/dvbdev.h>
#include <ulvek/mutex.h>

struct net_device;

constexpr int DVB_NET_DEVICES_MAX = 10;

struct dvb_net {
    dvb_device* net_node;
    net_device* ifaces[DVB_NET_DEVICES_MAX];
    u32 iface_used[DVB_NET_DEVICES_MAX];
    unsigned closing : 1;
    demux_iface* demux_if;
    ::mutex ioctl_mutex;
};

struct dvbnet_if_arg {
    u16 pid;
    u16 if_index;
    u8 encapsulation;
};
static_assert(sizeof(dvbnet_if_arg) == 6);

struct dvbnet_if_arg_v0 {
    u16 pid;
    u16 if_index;
};
static_assert(sizeof(dvbnet_if_arg_v0) == 4);

enum : u8 { DVB_NET_ENCAP_MPE = 0, DVB_NET_ENCAP_ULE = 1 };

constexpr unsigned DVBNET_IF_ADD = 0xc0066f34;
constexpr unsigned DVBNET_IF_REMOVE = 0x20006f35;
constexpr unsigned DVBNET_IF_QUERY = 0xc0066f36;
constexpr unsigned DVBNET_IF_ADD_V0 = 0xc0046f34;
constexpr unsigned DVBNET_IF_QUERY_V0 = 0xc0046f36;

extern "C" {
int dvb_net_init(dvb_adapter* adap, dvb_net* dvbnet, demux_iface* dmx);
void dvb_net_release(dvb_net* dvbnet);
}
