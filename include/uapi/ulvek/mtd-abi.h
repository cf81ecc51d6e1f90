// The flash character devices' commands and records, as user space sees
// them (little-endian, o32 layouts).
#pragma once

#include <ulvek/types.h>

// Fixes the byte layout of what passes between user programs and the flash drivers: records first,
// then the command numbers that go with them. Each static_assert pins a record's size, and where a
// record has an MTDIOC number that size is also encoded in the number, so a resized record no
// longer matches its command. User pointers travel as plain 32-bit or 64-bit integers, and
// alignment gaps are written out as pad fields.
struct mtd_info_reply {
    u8 type;
    u8 pad[3];
    u32 flags;
    u32 size;
    u32 erasesize;
    u32 writesize;
    u32 oobsize;
    u64 reserved;
};
static_assert(sizeof(mtd_info_reply) == 32);

struct erase_range32 {
    u32 start;
    u32 length;
};
static_assert(sizeof(erase_range32) == 8);

struct erase_range64 {
    u64 start;
    u64 length;
};
static_assert(sizeof(erase_range64) == 16);

struct oob_transfer32 {
    u32 start;
    u32 length;
    u32 ptr;
};
static_assert(sizeof(oob_transfer32) == 12);

struct oob_transfer64 {
    u64 start;
    // With this word, length falls at offset 12 and usr_ptr at 16, a multiple of eight as a 64-bit
    // field needs.
    u32 pad;
    u32 length;
    u64 usr_ptr;
};
static_assert(sizeof(oob_transfer64) == 24);

struct region_info_request {
    u32 offset;
    u32 erasesize;
    u32 numblocks;
    u32 regionindex;
};
static_assert(sizeof(region_info_request) == 16);

struct oob_selection {
    u32 useecc;
    u32 eccbytes;
    u32 oobfree[8][2];
    u32 eccpos[32];
};
static_assert(sizeof(oob_selection) == 200);

struct ecc_layout_reply {
    u32 eccbytes;
    u32 eccpos[64];
    u32 oobavail;
    struct {
        u32 offset;
        u32 length;
    } oobfree[8];
};
static_assert(sizeof(ecc_layout_reply) == 328);

struct write_request {
    u64 start;
    u64 len;
    u64 ooblen;
    u64 usr_data;
    u64 usr_oob;
    u8 mode;
    u8 padding[7];
};
static_assert(sizeof(write_request) == 48);

struct partition_control_arg {
    s32 op;
    s32 flags;
    s32 datalen;
    u32 data;  // user pointer
};
static_assert(sizeof(partition_control_arg) == 16);

struct partition_control_entry {
    s64 start;
    s64 length;
    s32 pno;
    char devname[64];
    char volname[64];
    // The named fields end at byte 148, and the s64 members round the size up to 152. Naming the
    // tail lets code clear it like any other field.
    u8 padding[4];
};
static_assert(sizeof(partition_control_entry) == 152);

// The top three bits give the direction (0x2 none, 0x4 to the user, 0x8 from the user), then come
// 13 bits of record size, a type byte and a command byte. Here 0x40204D01 means to the user, 0x20
// = 32 bytes (mtd_info_reply), type 0x4D, command 1.
constexpr unsigned MTDIOC_GET_INFO = 0x40204D01;
constexpr unsigned MTDIOC_ERASE = 0x80084D02;
constexpr unsigned MTDIOC_WRITE_OOB = 0xC00C4D03;
constexpr unsigned MTDIOC_READ_OOB = 0xC00C4D04;
constexpr unsigned MTDIOC_LOCK = 0x80084D05;
constexpr unsigned MTDIOC_UNLOCK = 0x80084D06;
constexpr unsigned MTDIOC_GET_REGION_COUNT = 0x40044D07;
constexpr unsigned MTDIOC_GET_REGION_INFO = 0xC0104D08;
constexpr unsigned MTDIOC_GET_OOB_SELECTION = 0x40C84D0A;
constexpr unsigned MTDIOC_GET_BAD_BLOCK = 0x80084D0B;
constexpr unsigned MTDIOC_SET_BAD_BLOCK = 0x80084D0C;
constexpr unsigned MTDIOC_OTP_SELECT = 0x40044D0D;
constexpr unsigned MTDIOC_OTP_GET_REGION_COUNT = 0x80044D0E;
constexpr unsigned MTDIOC_OTP_GET_REGION_INFO = 0x800C4D0F;
constexpr unsigned MTDIOC_OTP_LOCK = 0x400C4D10;
constexpr unsigned MTDIOC_GET_ECC_LAYOUT = 0x41484D11;
constexpr unsigned MTDIOC_GET_ECC_STATS = 0x40104D12;
constexpr unsigned MTDIOC_SET_FILE_MODE = 0x20004D13;
constexpr unsigned MTDIOC_ERASE64 = 0x80104D14;
constexpr unsigned MTDIOC_WRITE_OOB64 = 0xC0184D15;
constexpr unsigned MTDIOC_READ_OOB64 = 0xC0184D16;
constexpr unsigned MTDIOC_IS_LOCKED = 0x40084D17;
constexpr unsigned MTDIOC_WRITE = 0xC0304D18;
// The size bits are zero, so the number alone does not tell that a partition_control_arg goes with
// it.
constexpr unsigned BLK_PARTITION_CONTROL = 0x20001269;
constexpr unsigned BLK_REREAD_PARTITIONS = 0x2000125F;

// File modes of an open flash node.
enum : int { FILE_MODE_NORMAL = 0, FILE_MODE_OTP_FACTORY = 1, FILE_MODE_OTP_USER = 2, FILE_MODE_RAW = 3 };
