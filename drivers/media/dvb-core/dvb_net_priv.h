// A DVB network interface's own state, shared by the interface code
// (dvb_net.cpp) and the decapsulators (dvb_net_decap.cpp).
#pragma once

#include <ulvek/dvb/dvb_net.h>
#include <ulvek/workqueue.h>

struct skbuff;

constexpr int DVB_NET_MULTICAST_MAX = 10;
enum : int { RX_MODE_UNI = 0, RX_MODE_MULTI = 1, RX_MODE_ALL_MULTI = 2, RX_MODE_PROMISC = 3 };

struct dvb_net_iface {
    int open_count;
    u16 pid;
    net_device* netdev;
    demux_iface* demux_if;
    dmx_section_feed* section_feed;
    dmx_section_filter* own_filter;
    dmx_ts_feed* ts_feed;
    int mc_count;
    dmx_section_filter* mc_filters[DVB_NET_MULTICAST_MAX];
    u8 mc_addrs[DVB_NET_MULTICAST_MAX][6];
    int recv_mode;
    work_item mc_work;
    work_item restart_work;
    u8 encapsulation;
    // ULE reassembly.
    int await_pusi;
    u8 expected_cc;
    skbuff* sndu_buf;
    u8* ext_cursor;
    u16 sndu_len;
    u16 sndu_type;
    u8 type_half;
    u8 dbit;
    u8 bridged;
    int sndu_missing;
    unsigned long cell_count;
    ::mutex mutex;
};

void reset_ule(dvb_net_iface* priv);
int dvb_net_ts_callback(const u8* buf1, size_t len1, const u8* buf2, size_t len2, dmx_ts_feed* feed);
int dvb_net_sec_callback(const u8* buf1, size_t len1, const u8* buf2, size_t len2, dmx_section_filter* filter);
