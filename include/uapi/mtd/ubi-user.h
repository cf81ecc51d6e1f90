// The UBI character devices' commands and their argument records as user
// space sees them on this processor (little-endian, o32 layout).
#pragma once

#include <ulvek/types.h>

// Control device "ubi_ctrl".
constexpr unsigned UBI_CMD_ATTACH = 0x80186F40;
constexpr unsigned UBI_CMD_DETACH = 0x80046F41;
// UBI device "ubi%d".
constexpr unsigned UBI_CMD_CREATE_VOL = 0x80986F00;
constexpr unsigned UBI_CMD_REMOVE_VOL = 0x80046F01;
constexpr unsigned UBI_CMD_RESIZE_VOL = 0x800C6F02;
constexpr unsigned UBI_CMD_RENAME_VOLS = 0x91106F03;
// Volume device "ubi%d_%d".
constexpr unsigned UBI_CMD_VOL_UPDATE = 0x80084F00;
constexpr unsigned UBI_CMD_LEB_ERASE = 0x80044F01;
constexpr unsigned UBI_CMD_LEB_CHANGE = 0x80044F02;  // reads all 16 bytes of ubi_lebch_req
constexpr unsigned UBI_CMD_LEB_MAP = 0x80084F03;
constexpr unsigned UBI_CMD_LEB_UNMAP = 0x80044F04;
constexpr unsigned UBI_CMD_LEB_IS_MAPPED = 0x40044F05;  // the kernel reads its argument
constexpr unsigned UBI_CMD_SET_VOL_PROP = 0x80104F06;
constexpr unsigned UBI_CMD_BLK_CREATE = 0x80804F07;
constexpr unsigned UBI_CMD_BLK_REMOVE = 0x20004F08;

constexpr int UBI_VOL_PROP_DIRECT_WRITE = 1;
constexpr int UBI_MAX_RNVOL = 32;
constexpr int UBI_MAX_VOLUME_NAME = 127;

struct ubi_attach_mtd_req {
    s32 ubi_num;
    s32 mtd_num;
    s32 vid_hdr_offset;
    s16 max_beb_per1024;
    s8 padding[10];
};
static_assert(sizeof(ubi_attach_mtd_req) == 24);

struct ubi_mkvol_req {
    s32 vol_id;
    s32 alignment;
    s64 bytes;
    s8 vol_type;
    s8 flags;
    s16 name_len;
    s8 padding2[4];
    char name[UBI_MAX_VOLUME_NAME + 1];
} __attribute__((packed));
static_assert(sizeof(ubi_mkvol_req) == 152);

struct ubi_resize_req {
    s64 bytes;
    s32 vol_id;
} __attribute__((packed));
static_assert(sizeof(ubi_resize_req) == 12);

struct ubi_rename_req_entry {
    s32 vol_id;
    s16 name_len;
    s8 padding2[2];
    char name[UBI_MAX_VOLUME_NAME + 1];
};
static_assert(sizeof(ubi_rename_req_entry) == 136);

struct ubi_rename_req {
    s32 count;
    s8 padding1[12];
    ubi_rename_req_entry ents[UBI_MAX_RNVOL];
};
static_assert(sizeof(ubi_rename_req) == 4368);

struct ubi_lebch_req {
    s32 lnum;
    s32 bytes;
    s8 dtype;
    s8 padding[7];
};
static_assert(sizeof(ubi_lebch_req) == 16);

struct ubi_lebmap_req {
    s32 lnum;
    s8 dtype;
    s8 padding[3];
};
static_assert(sizeof(ubi_lebmap_req) == 8);

struct ubi_volprop_req {
    u8 property;
    u8 padding[7];
    u64 value;
} __attribute__((packed));
static_assert(sizeof(ubi_volprop_req) == 16);

// The block-device request: its size is in the command number, but the
// kernel never reads it (there are no block devices on volumes).
struct ubi_blkdev_req {
    s8 padding[128];
};
static_assert(sizeof(ubi_blkdev_req) == 128);
