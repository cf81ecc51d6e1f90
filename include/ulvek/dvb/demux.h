// The demultiplexer interface its clients (the demux device, the network
// interfaces) see, and the software demultiplexer that bridges embed.
#pragma once

#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>

constexpr int DMX_MAX_FILTER_SIZE = 18;
constexpr int DMX_MAX_SECTION_SIZE = 4096;
constexpr int DMX_MAX_SECFEED_SIZE = DMX_MAX_SECTION_SIZE + 188;
constexpr int DMX_MAX_PID = 0x1fff;
constexpr u16 DMX_ALL_PIDS = 0x2000;

// TS feed types.
enum : int { TSF_PACKET = 1, TSF_PAYLOAD_ONLY = 2, TSF_DECODER = 4, TSF_DEMUX = 8 };
constexpr int DMX_PES_OTHER = 20;

struct demux_iface;
struct dmx_ts_feed;
struct dmx_section_feed;
struct dmx_section_filter;

using dmx_ts_cb = int (*)(const u8* buf1, size_t len1, const u8* buf2, size_t len2, dmx_ts_feed* source);
using dmx_section_cb = int (*)(const u8* buf1, size_t len1, const u8* buf2, size_t len2, dmx_section_filter* source);

struct ktime_spec {
    long sec;
    long nsec;
};

struct dmx_ts_feed {
    int is_filtering;
    demux_iface* parent;
    void* priv;
    int (*set)(dmx_ts_feed* feed, u16 pid, int type, int pes_type, size_t circular_buffer_size, ktime_spec timeout);
    int (*start_filtering)(dmx_ts_feed* feed);
    int (*stop_filtering)(dmx_ts_feed* feed);
};

struct dmx_section_filter {
    u8 filter_value[DMX_MAX_FILTER_SIZE];
    u8 filter_mask[DMX_MAX_FILTER_SIZE];
    u8 filter_mode[DMX_MAX_FILTER_SIZE];
    dmx_section_feed* parent;
    void* priv;
};

struct dmx_section_feed {
    int is_filtering;
    demux_iface* parent;
    void* priv;
    int check_crc;
    u32 crc_val;
    u8* secbuf;
    u8 secbuf_base[DMX_MAX_SECFEED_SIZE];
    u16 secbufp, seclen, tsfeedp;
    int (*set)(dmx_section_feed* feed, u16 pid, size_t circular_buffer_size, int check_crc);
    int (*allocate_filter)(dmx_section_feed* feed, dmx_section_filter** filter);
    int (*release_filter)(dmx_section_feed* feed, dmx_section_filter* filter);
    int (*start_filtering)(dmx_section_feed* feed);
    int (*stop_filtering)(dmx_section_feed* feed);
};

// An input of the demux: 0 the memory input (data written by user space).
enum : int { DMX_MEMORY_FE = 0, DMX_FRONTEND_0 = 1 };
struct dmx_frontend {
    list_link connectivity_list;
    int source;
};

struct demux_iface {
    int capabilities;
    dmx_frontend* frontend;
    void* priv;
    int (*open)(demux_iface* demux);
    int (*close)(demux_iface* demux);
    int (*write)(demux_iface* demux, const char* buf, size_t count);
    int (*allocate_ts_feed)(demux_iface* demux, dmx_ts_feed** feed, dmx_ts_cb callback);
    int (*release_ts_feed)(demux_iface* demux, dmx_ts_feed* feed);
    int (*allocate_section_feed)(demux_iface* demux, dmx_section_feed** feed, dmx_section_cb callback);
    int (*release_section_feed)(demux_iface* demux, dmx_section_feed* feed);
    int (*add_frontend)(demux_iface* demux, dmx_frontend* frontend);
    int (*remove_frontend)(demux_iface* demux, dmx_frontend* frontend);
    list_link* (*get_frontends)(demux_iface* demux);
    int (*connect_frontend)(demux_iface* demux, dmx_frontend* frontend);
    int (*disconnect_frontend)(demux_iface* demux);
    int (*get_pes_pids)(demux_iface* demux, u16* pids);
    int (*get_caps)(demux_iface* demux, void* caps);
    int (*set_source)(demux_iface* demux, const u32* src);
    int (*get_stc)(demux_iface* demux, unsigned num, u64* stc, unsigned* base);
};

// The software demultiplexer.
enum : int { DMX_TYPE_TS = 0, DMX_TYPE_SEC = 1 };
enum : int { DMX_STATE_FREE = 0, DMX_STATE_ALLOCATED = 1, DMX_STATE_READY = 3, DMX_STATE_GO = 4 };
constexpr int DMX_TS_PES_COUNT = 20;

struct dvb_demux_feed;

struct dvb_demux_filter {
    dmx_section_filter filter;
    u8 maskandmode[DMX_MAX_FILTER_SIZE];
    u8 maskandnotmode[DMX_MAX_FILTER_SIZE];
    int doneq;
    dvb_demux_filter* next;
    dvb_demux_feed* feed;
    int index;
    int state;
    int type;
    u16 hw_handle;
    timer_list timer;
};

struct dvb_demux_feed {
    union {
        dmx_ts_feed ts;
        dmx_section_feed sec;
    } feed;
    union {
        dmx_ts_cb ts;
        dmx_section_cb sec;
    } cb;
    struct dvb_demux* demux;
    void* priv;
    int type;
    int state;
    u16 pid;
    u8* buffer;
    int buffer_size;
    ktime_spec timeout;
    dvb_demux_filter* filter;
    int ts_type;
    int pes_type;
    int cc;
    int pusi_seen;
    u16 peslen;
    list_link list_head;
    unsigned index;
};

struct dvb_demux {
    demux_iface dmx;
    void* priv;
    int filternum;
    int feednum;
    int (*start_feed)(dvb_demux_feed* feed);
    int (*stop_feed)(dvb_demux_feed* feed);
    int (*write_to_decoder)(dvb_demux_feed* feed, const u8* buf, size_t len);
    u32 (*check_crc32)(dvb_demux_feed* feed, const u8* buf, size_t len);
    void (*memcopy)(dvb_demux_feed* feed, u8* dst, const u8* src, size_t len);
    int users;
    dvb_demux_filter* filter;
    dvb_demux_feed* feed;
    list_link frontend_list;
    dvb_demux_feed* pesfilter[DMX_TS_PES_COUNT];
    u16 pids[DMX_TS_PES_COUNT];
    list_link feed_list;
    u8 tsbuf[204];
    int tsbufp;
    ::mutex mutex;
    spinlock lock;
    u8* cnt_storage;
    ktime_spec speed_last_time;
    u32 speed_pkts_cnt;
};

extern "C" {
int dvb_dmx_init(dvb_demux* demux);
void dvb_dmx_release(dvb_demux* demux);
void dvb_dmx_swfilter_packets(dvb_demux* demux, const u8* buf, size_t count);
void dvb_dmx_swfilter(dvb_demux* demux, const u8* buf, size_t count);
void dvb_dmx_swfilter_204(dvb_demux* demux, const u8* buf, size_t count);
void dvb_dmx_swfilter_raw(dvb_demux* demux, const u8* buf, size_t count);
u32 dvb_dmx_crc32(dvb_demux_feed* feed, const u8* buf, size_t len);
void dvb_dmx_memcopy(dvb_demux_feed* feed, u8* dst, const u8* src, size_t len);
extern int (*dmx_swfilter_hook)(dvb_demux* demux, const u8* buf, size_t count);
}

// Section length from a section's first 3 bytes (header included).
static inline u16 section_length(const u8* buf) { return u16(3 + ((buf[1] & 0x0f) << 8 | buf[2])); }
