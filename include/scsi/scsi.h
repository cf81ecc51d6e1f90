// SCSI constants shared by the mid-layer, the upper drivers and host
// drivers: opcodes, status, host and driver bytes of the result word, sense
// keys, dispositions, busy codes and the LUN encoding.
#pragma once

#include <ulvek/types.h>
#include <asm/dma-mapping.h>  // the data directions of a command

// Opcodes the kernel builds or looks at.
enum : u8 {
    TEST_UNIT_READY = 0x00,
    REQUEST_SENSE = 0x03,
    READ_6 = 0x08,
    WRITE_6 = 0x0a,
    INQUIRY = 0x12,
    MODE_SELECT = 0x15,
    MODE_SENSE = 0x1a,
    START_STOP = 0x1b,
    ALLOW_MEDIUM_REMOVAL = 0x1e,
    READ_CAPACITY = 0x25,
    READ_10 = 0x28,
    WRITE_10 = 0x2a,
    VERIFY = 0x2f,
    SYNCHRONIZE_CACHE = 0x35,
    WRITE_SAME = 0x41,
    UNMAP = 0x42,
    MODE_SELECT_10 = 0x55,
    MODE_SENSE_10 = 0x5a,
    VARIABLE_LENGTH_CMD = 0x7f,
    READ_16 = 0x88,
    WRITE_16 = 0x8a,
    WRITE_SAME_16 = 0x93,
    SERVICE_ACTION_IN_16 = 0x9e,
    REPORT_LUNS = 0xa0,
    MAINTENANCE_IN = 0xa3,
    READ_12 = 0xa8,
    WRITE_12 = 0xaa,
};
constexpr u8 SAI_READ_CAPACITY_16 = 0x10;
constexpr u8 MI_REPORT_SUPPORTED_OPERATION_CODES = 0x0c;

// SAM status bytes.
enum : u8 {
    SAM_STAT_GOOD = 0x00,
    SAM_STAT_CHECK_CONDITION = 0x02,
    SAM_STAT_CONDITION_MET = 0x04,
    SAM_STAT_BUSY = 0x08,
    SAM_STAT_INTERMEDIATE = 0x10,
    SAM_STAT_INTERMEDIATE_CONDITION_MET = 0x14,
    SAM_STAT_RESERVATION_CONFLICT = 0x18,
    SAM_STAT_COMMAND_TERMINATED = 0x22,
    SAM_STAT_TASK_SET_FULL = 0x28,
    SAM_STAT_ACA_ACTIVE = 0x30,
    SAM_STAT_TASK_ABORTED = 0x40,
};

// Status codes: the status byte shifted right by one.
enum : u8 {
    GOOD = 0x00,
    CHECK_CONDITION = 0x01,
    CONDITION_GOOD = 0x02,
    BUSY = 0x04,
    INTERMEDIATE_GOOD = 0x08,
    INTERMEDIATE_C_GOOD = 0x0a,
    RESERVATION_CONFLICT = 0x0c,
    COMMAND_TERMINATED = 0x11,
    QUEUE_FULL = 0x14,
    ACA_ACTIVE = 0x18,
    TASK_ABORTED = 0x20,
};

// Host bytes (bits 16-23 of the result).
enum : u8 {
    DID_OK = 0x00,
    DID_NO_CONNECT = 0x01,
    DID_BUS_BUSY = 0x02,
    DID_TIME_OUT = 0x03,
    DID_BAD_TARGET = 0x04,
    DID_ABORT = 0x05,
    DID_PARITY = 0x06,
    DID_ERROR = 0x07,
    DID_RESET = 0x08,
    DID_BAD_INTR = 0x09,
    DID_PASSTHROUGH = 0x0a,
    DID_SOFT_ERROR = 0x0b,
    DID_IMM_RETRY = 0x0c,
    DID_REQUEUE = 0x0d,
    DID_TRANSPORT_DISRUPTED = 0x0e,
    DID_TRANSPORT_FAILFAST = 0x0f,
    DID_TARGET_FAILURE = 0x10,
    DID_NEXUS_FAILURE = 0x11,
    DID_ALLOC_FAILURE = 0x12,
    DID_MEDIUM_ERROR = 0x13,
};

// Driver bytes (bits 24-31).
enum : u8 {
    DRIVER_OK = 0x00,
    DRIVER_ERROR = 0x04,
    DRIVER_TIMEOUT = 0x06,
    DRIVER_SENSE = 0x08,
};

constexpr u8 status_byte(u32 result) { return (result >> 1) & 0x7f; }
constexpr u8 msg_byte(u32 result) { return (result >> 8) & 0xff; }
constexpr u8 host_byte(u32 result) { return (result >> 16) & 0xff; }
constexpr u8 driver_byte(u32 result) { return (result >> 24) & 0xff; }
constexpr u32 host_result(u8 host) { return static_cast<u32>(host) << 16; }

// Sense keys.
enum : u8 {
    NO_SENSE = 0x0,
    RECOVERED_ERROR = 0x1,
    NOT_READY = 0x2,
    MEDIUM_ERROR = 0x3,
    HARDWARE_ERROR = 0x4,
    ILLEGAL_REQUEST = 0x5,
    UNIT_ATTENTION = 0x6,
    DATA_PROTECT = 0x7,
    BLANK_CHECK = 0x8,
    COPY_ABORTED = 0xa,
    ABORTED_COMMAND = 0xb,
    VOLUME_OVERFLOW = 0xd,
    MISCOMPARE = 0xe,
};

constexpr unsigned SCSI_SENSE_BUFFERSIZE = 96;
constexpr unsigned MAX_COMMAND_SIZE = 16;

// Dispositions of a finished command, also the results of recovery steps.
enum : int {
    NEEDS_RETRY = 0x2001,
    SUCCESS = 0x2002,
    FAILED = 0x2003,
    QUEUED = 0x2004,
    SOFT_ERROR = 0x2005,
    ADD_TO_MLQUEUE = 0x2006,
    TIMEOUT_ERROR = 0x2007,
    RETURN_NOT_HANDLED = 0x2008,
    FAST_IO_FAIL = 0x2009,
};

// What queuecommand and the request path answer when a command cannot go now.
enum : int {
    SCSI_MLQUEUE_HOST_BUSY = 0x1055,
    SCSI_MLQUEUE_DEVICE_BUSY = 0x1056,
    SCSI_MLQUEUE_EH_RETRY = 0x1057,
    SCSI_MLQUEUE_TARGET_BUSY = 0x1058,
};


// Peripheral device types.
enum : u8 {
    TYPE_DISK = 0x00,
    TYPE_TAPE = 0x01,
    TYPE_PROCESSOR = 0x03,
    TYPE_WORM = 0x04,
    TYPE_ROM = 0x05,
    TYPE_MOD = 0x07,
    TYPE_RBC = 0x0e,
    TYPE_WLUN = 0x1e,
    TYPE_NO_LUN = 0x7f,
};

// SCSI levels as the scanner derives them.
enum : s8 { SCSI_UNKNOWN = 0, SCSI_1 = 1, SCSI_1_CCS = 2, SCSI_2 = 3, SCSI_3 = 4, SCSI_SPC_2 = 5, SCSI_SPC_3 = 6 };

// The command length by the opcode's group (top three bits); exported to
// modules, defined in block/scsi_ioctl.cpp.
extern "C" const u8 scsi_command_size_tbl[8];
static inline unsigned scsi_command_size(const u8* cmnd) {
    return cmnd[0] == VARIABLE_LENGTH_CMD ? 8u + cmnd[7] : scsi_command_size_tbl[(cmnd[0] >> 5) & 7];
}

// An 8-byte SAM LUN as it travels on the wire.
struct scsi_lun {
    u8 scsi_lun[8];
};
static_assert(sizeof(scsi_lun) == 8);

constexpr u32 SCAN_WILD_CARD = ~0u;
constexpr u64 SCAN_WILD_CARD_LUN = ~0ull;

extern "C" {
u64 scsilun_to_int(const scsi_lun* l);
void int_to_scsilun(u64 lun, scsi_lun* l);
}
static inline bool scsi_is_wlun(u64 lun) { return (lun & 0xff00) == 0xc100; }

static inline u32 get_be32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}
static inline u64 get_be64(const u8* p) { return (static_cast<u64>(get_be32(p)) << 32) | get_be32(p + 4); }
static inline u16 get_be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
static inline void put_be32(u32 v, u8* p) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
static inline void put_be64(u64 v, u8* p) {
    put_be32(static_cast<u32>(v >> 32), p);
    put_be32(static_cast<u32>(v), p + 4);
}
static inline void put_be16(u16 v, u8* p) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
