// The demux device: the demux node (one filter slot per open) and the
// recording node of an adapter, over one demultiplexer.
#pragma once

#include <ulvek/dvb/demux.h>
#include <ulvek/dvb/dvbdev.h>
#include <ulvek/dvb/ringbuffer.h>
#include <ulvek/timer.h>

// User records (the ioctl arguments).
struct dmxdev_section_params {
    u16 pid;
    u8 filter[16];
    u8 mask[16];
    u8 mode[16];
    u32 timeout;
    u32 flags;
};
static_assert(sizeof(dmxdev_section_params) == 60);

struct dmxdev_pes_params {
    u16 pid;
    u32 input;
    u32 output;
    u32 pes_type;
    u32 flags;
};
static_assert(sizeof(dmxdev_pes_params) == 20);

struct dmxdev_stc {
    u32 num;
    u32 base;
    u64 stc;
};
static_assert(sizeof(dmxdev_stc) == 16);

enum : u32 { DMXF_CHECK_CRC = 1, DMXF_ONESHOT = 2, DMXF_IMMEDIATE_START = 4 };
enum : u32 { DMXOUT_DECODER = 0, DMXOUT_TAP = 1, DMXOUT_TS_TAP = 2, DMXOUT_TSDEMUX_TAP = 3 };

constexpr unsigned DMXIOC_START = 0x20006F29;
constexpr unsigned DMXIOC_STOP = 0x20006F2A;
constexpr unsigned DMXIOC_SET_FILTER = 0x803C6F2B;
constexpr unsigned DMXIOC_SET_PES_FILTER = 0x80146F2C;
constexpr unsigned DMXIOC_SET_BUFFER_SIZE = 0x20006F2D;
constexpr unsigned DMXIOC_GET_PES_PIDS = 0x400A6F2F;
constexpr unsigned DMXIOC_GET_CAPS = 0x40086F30;
constexpr unsigned DMXIOC_SET_SOURCE = 0x80046F31;
constexpr unsigned DMXIOC_GET_STC = 0xC0106F32;
constexpr unsigned DMXIOC_ADD_PID = 0x80026F33;
constexpr unsigned DMXIOC_REMOVE_PID = 0x80026F34;

enum : int { DMXDEV_TYPE_NONE = 0, DMXDEV_TYPE_SEC = 1, DMXDEV_TYPE_PES = 2 };
enum : int {
    DMXDEV_STATE_FREE = 0,
    DMXDEV_STATE_ALLOCATED = 1,
    DMXDEV_STATE_SET = 2,
    DMXDEV_STATE_GO = 3,
    DMXDEV_STATE_DONE = 4,
    DMXDEV_STATE_TIMEDOUT = 5,
};
constexpr int DMXDEV_CAP_DUPLEX = 1;

constexpr size_t DVR_BUFFER_SIZE = 10 * 188 * 1024;
// The most a size request may ask of one buffer: a few seconds of a full
// multiplex, so that one opener cannot take the kernel's memory.
constexpr size_t DMXDEV_MAX_BUFFER_SIZE = 8u << 20;

struct dmxdev;

struct dmxdev_feed {
    u16 pid;
    dmx_ts_feed* ts;
    list_link next;
};

struct dmxdev_filter {
    union {
        dmx_section_filter* sec;
    } filter;
    union {
        list_link ts;
        dmx_section_feed* sec;
    } feed;
    union {
        dmxdev_section_params sec;
        dmxdev_pes_params pes;
    } params;
    int type;
    int state;
    dmxdev* dev;
    dvb_ringbuffer buffer;
    ::mutex mutex;
    timer_list timer;
    int section_left;
    u8 secheader[3];
};

struct dmxdev {
    dvb_device* dvbdev;
    dvb_device* dvr_dvbdev;
    dmxdev_filter* filter;
    demux_iface* demux;
    int filternum;
    int capabilities;
    unsigned exit : 1;
    dmx_frontend* dvr_orig_fe;
    dvb_ringbuffer dvr_buffer;
    ::mutex mutex;
    spinlock lock;
    // Held by recording reads and size changes: a read never copies from
    // storage that a size change frees.
    ::mutex dvr_read_mutex;
};

extern "C" {
int dvb_dmxdev_init(dmxdev* dmxdev, dvb_adapter* adap);
void dvb_dmxdev_release(dmxdev* dmxdev);
extern int (*dvb_dmxdev_init_hook)(dmxdev* dmxdev, dvb_adapter* adap);
extern void (*dvb_dmxdev_release_hook)(dmxdev* dmxdev);
}
