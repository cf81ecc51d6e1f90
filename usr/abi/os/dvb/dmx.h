/* Digital-TV demux node (/dev/dvb/adapterN/demuxN): section and PES filter
 * records, the node's capabilities and input source, and their request
 * numbers (o32 layouts). */
#ifndef ULVEK_ABI_DVB_DMX_H
#define ULVEK_ABI_DVB_DMX_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

#define DMX_FILTER_SIZE 16

enum dmx_output {
	DMX_OUT_DECODER,
	DMX_OUT_TAP,
	DMX_OUT_TS_TAP,
	DMX_OUT_TSDEMUX_TAP,
};

enum dmx_input {
	DMX_IN_FRONTEND,
	DMX_IN_DVR,
};

/* 0 to 19 feed a decoder slot (five kinds for each of four decoders); 20 none. */
enum dmx_ts_pes {
	DMX_PES_AUDIO0, DMX_PES_VIDEO0, DMX_PES_TELETEXT0, DMX_PES_SUBTITLE0, DMX_PES_PCR0,
	DMX_PES_AUDIO1, DMX_PES_VIDEO1, DMX_PES_TELETEXT1, DMX_PES_SUBTITLE1, DMX_PES_PCR1,
	DMX_PES_AUDIO2, DMX_PES_VIDEO2, DMX_PES_TELETEXT2, DMX_PES_SUBTITLE2, DMX_PES_PCR2,
	DMX_PES_AUDIO3, DMX_PES_VIDEO3, DMX_PES_TELETEXT3, DMX_PES_SUBTITLE3, DMX_PES_PCR3,
	DMX_PES_OTHER,
};
#define DMX_PES_AUDIO DMX_PES_AUDIO0
#define DMX_PES_VIDEO DMX_PES_VIDEO0
#define DMX_PES_TELETEXT DMX_PES_TELETEXT0
#define DMX_PES_SUBTITLE DMX_PES_SUBTITLE0
#define DMX_PES_PCR DMX_PES_PCR0

/* A section passes where (byte & mask) equals (filter & mask) on the bits
 * whose mode is 1, and differs on at least one bit whose mode is 0. Byte 0
 * is the table id, the next ones follow the section length field. */
struct dmx_filter {
	__u8 filter[DMX_FILTER_SIZE];
	__u8 mask[DMX_FILTER_SIZE];
	__u8 mode[DMX_FILTER_SIZE];
};

struct dmx_sct_filter_params {
	__u16 pid;
	struct dmx_filter filter;
	__u32 timeout;
	__u32 flags;
};
#define DMX_CHECK_CRC 1
#define DMX_ONESHOT 2
#define DMX_IMMEDIATE_START 4

struct dmx_pes_filter_params {
	__u16 pid;
	enum dmx_input input;
	enum dmx_output output;
	enum dmx_ts_pes pes_type;
	__u32 flags;
};

struct dmx_stc {
	unsigned int num;
	unsigned int base;
	__u64 stc;
};

struct dmx_caps {
	__u32 caps;
	int num_decoders;
};

enum dmx_source {
	DMX_SOURCE_FRONT0 = 0,
	DMX_SOURCE_FRONT1,
	DMX_SOURCE_FRONT2,
	DMX_SOURCE_FRONT3,
	DMX_SOURCE_DVR0 = 16,
	DMX_SOURCE_DVR1,
	DMX_SOURCE_DVR2,
	DMX_SOURCE_DVR3,
};

typedef enum dmx_output dmx_output_t;
typedef enum dmx_input dmx_input_t;
typedef enum dmx_ts_pes dmx_pes_type_t;
typedef enum dmx_source dmx_source_t;
typedef struct dmx_caps dmx_caps_t;
typedef struct dmx_filter dmx_filter_t;

#define DMX_START _IO('o', 41)
#define DMX_STOP _IO('o', 42)
#define DMX_SET_FILTER _IOW('o', 43, struct dmx_sct_filter_params)
#define DMX_SET_PES_FILTER _IOW('o', 44, struct dmx_pes_filter_params)
#define DMX_SET_BUFFER_SIZE _IO('o', 45)
#define DMX_GET_PES_PIDS _IOR('o', 47, __u16[5])
#define DMX_GET_CAPS _IOR('o', 48, struct dmx_caps)
#define DMX_SET_SOURCE _IOW('o', 49, enum dmx_source)
#define DMX_GET_STC _IOWR('o', 50, struct dmx_stc)
#define DMX_ADD_PID _IOW('o', 51, __u16)
#define DMX_REMOVE_PID _IOW('o', 52, __u16)

#endif
