// The SCSI generic device's user ABI: the request and reply records and
// the ioctl numbers (o32 layouts).
#pragma once

#include <ulvek/types.h>

struct sg_io_request {
    s32 interface_id;  // 'S'
    s32 direction;     // SG_DXFER_*
    u8 cmd_len;
    u8 max_sense_len;
    u16 iovec_count;
    u32 data_len;
    u32 data_ptr;
    u32 cmd_ptr;
    u32 sense_ptr;
    u32 timeout_ms;
    u32 flags;
    s32 pack_id;
    u32 user_ptr;
    u8 status;
    u8 masked_status;
    u8 msg_status;
    u8 sense_written;
    u16 host_status;
    u16 driver_status;
    s32 resid;
    u32 duration;
    u32 info;
};
static_assert(sizeof(sg_io_request) == 64);

// The older request header, followed by the command and outgoing data.
struct sg_legacy_header {
    s32 pack_len;
    s32 reply_len;
    s32 pack_id;
    s32 result;
    u32 bits;  // twelve_byte:1, target_status:5, host_status:8, driver_status:8
    u8 sense_buffer[16];
};
static_assert(sizeof(sg_legacy_header) == 36);

struct sg_device_id {
    s32 host_no, channel, scsi_id, lun, scsi_type;
    s16 h_cmd_per_lun, d_queue_depth;
    s32 unused[2];
};
static_assert(sizeof(sg_device_id) == 32);

struct sg_request_info {
    u8 req_state, orphan, sg_io_owned, problem;
    s32 pack_id;
    u32 usr_ptr;
    u32 duration;
    s32 unused;
};
static_assert(sizeof(sg_request_info) == 20);

constexpr s32 SG_DXFER_NONE = -1, SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3, SG_DXFER_TO_FROM_DEV = -4,
              SG_DXFER_UNKNOWN = -5;
constexpr u32 SG_FLAG_DIRECT_IO = 1, SG_FLAG_MMAP_IO = 4, SG_FLAG_NO_DXFER = 0x10000, SG_FLAG_Q_AT_TAIL = 0x10;
constexpr u32 SG_INFO_CHECK = 1, SG_INFO_DIRECT_IO = 2;

enum : unsigned {
    SG_SET_TIMEOUT = 0x2201,
    SG_GET_TIMEOUT = 0x2202,
    SG_EMULATED_HOST = 0x2203,
    SG_GET_TRANSFORM = 0x2205,
    SG_GET_COMMAND_Q = 0x2270,
    SG_SET_COMMAND_Q = 0x2271,
    SG_GET_RESERVED_SIZE = 0x2272,
    SG_SET_RESERVED_SIZE = 0x2275,
    SG_GET_SCSI_ID = 0x2276,
    SG_SET_FORCE_LOW_DMA = 0x2279,
    SG_GET_LOW_DMA = 0x227a,
    SG_SET_FORCE_PACK_ID = 0x227b,
    SG_GET_PACK_ID = 0x227c,
    SG_GET_NUM_WAITING = 0x227d,
    SG_SET_DEBUG = 0x227e,
    SG_GET_SG_TABLESIZE = 0x227f,
    SG_GET_VERSION_NUM = 0x2282,
    SG_NEXT_CMD_LEN = 0x2283,
    SG_SCSI_RESET = 0x2284,
    SG_IO = 0x2285,
    SG_GET_REQUEST_TABLE = 0x2286,
    SG_SET_KEEP_ORPHAN = 0x2287,
    SG_GET_KEEP_ORPHAN = 0x2288,
    SG_GET_ACCESS_COUNT = 0x2289,
    SCSI_IOCTL_SEND_COMMAND = 1,
    SCSI_IOCTL_GET_IDLUN = 0x5382,
    SCSI_IOCTL_PROBE_HOST = 0x5385,
    SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
};
