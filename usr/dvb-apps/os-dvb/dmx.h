/* The box's demux-node records and requests, under the names the DVB tools
 * use (o32 layouts; numbers as this processor encodes them). */
#ifndef ULVEK_DVB_DMX_H
#define ULVEK_DVB_DMX_H

#include <stdint.h>

#define DMX_FILTER_SIZE 16

typedef enum { DMX_OUT_DECODER, DMX_OUT_TAP, DMX_OUT_TS_TAP, DMX_OUT_TSDEMUX_TAP } dmx_output_t;
typedef enum { DMX_IN_FRONTEND, DMX_IN_DVR } dmx_input_t;
/* Decoder slots 0-4 of the first decoder set; 20 none. */
typedef enum {
	DMX_PES_AUDIO = 0,
	DMX_PES_VIDEO = 1,
	DMX_PES_TELETEXT = 2,
	DMX_PES_SUBTITLE = 3,
	DMX_PES_PCR = 4,
	DMX_PES_OTHER = 20
} dmx_pes_type_t;

struct dmx_filter {
	uint8_t filter[DMX_FILTER_SIZE];
	uint8_t mask[DMX_FILTER_SIZE];
	uint8_t mode[DMX_FILTER_SIZE];
};

struct dmx_sct_filter_params {
	uint16_t pid;
	struct dmx_filter filter;
	uint32_t timeout;
	uint32_t flags;
};

#define DMX_CHECK_CRC 1
#define DMX_ONESHOT 2
#define DMX_IMMEDIATE_START 4

struct dmx_pes_filter_params {
	uint16_t pid;
	dmx_input_t input;
	dmx_output_t output;
	dmx_pes_type_t pes_type;
	uint32_t flags;
};

struct dmx_stc {
	unsigned int num;
	unsigned int base;
	uint64_t stc;
};

#define DMX_START 0x20006f29u
#define DMX_STOP 0x20006f2au
#define DMX_SET_FILTER 0x803c6f2bu
#define DMX_SET_PES_FILTER 0x80146f2cu
#define DMX_SET_BUFFER_SIZE 0x20006f2du
#define DMX_GET_PES_PIDS 0x400a6f2fu
#define DMX_GET_STC 0xc0106f32u
#define DMX_ADD_PID 0x80026f33u
#define DMX_REMOVE_PID 0x80026f34u

_Static_assert(sizeof(struct dmx_sct_filter_params) == 60, "section filter record");
_Static_assert(sizeof(struct dmx_pes_filter_params) == 20, "PES filter record");

#endif
