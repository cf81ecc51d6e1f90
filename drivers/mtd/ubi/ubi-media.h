// UBI's on-flash records: the erase-counter and volume-identifier headers at
// the start of every eraseblock, the volume-table record and the fastmap
// image. Every multi-byte field is big-endian on flash; every CRC is
// crc32_le seeded with 0xFFFFFFFF and not inverted.
#pragma once

#include <ulvek/types.h>

// A big-endian field: read and written through get() and set() only, so
// no code can use the raw bytes as a native number by mistake.
template <typename T>
struct ubi_be {
    T raw;
    static constexpr T swap(T v) {
        if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
        else return __builtin_bswap64(v);
    }
    constexpr T get() const { return swap(raw); }
    constexpr void set(T v) { raw = swap(v); }
};
using be16 = ubi_be<u16>;
using be32 = ubi_be<u32>;
using be64 = ubi_be<u64>;

constexpr u32 UBI_CRC_SEED = 0xFFFFFFFF;
constexpr int UBI_FORMAT_VERSION = 1;

constexpr u32 EC_HEADER_MAGIC = 0x55424923;   // "UBI#"
constexpr u32 VID_HEADER_MAGIC = 0x55424921;  // "UBI!"

// Volume types as headers and the volume table store them.
constexpr u8 VID_TYPE_DYNAMIC = 1;
constexpr u8 VID_TYPE_STATIC = 2;

// How an attacher that does not know an internal volume treats it.
constexpr u8 COMPAT_DELETE = 1;
constexpr u8 COMPAT_READ_ONLY = 2;
constexpr u8 COMPAT_PRESERVE = 4;
constexpr u8 COMPAT_REJECT = 5;

constexpr int UBI_VOLUME_SLOTS = 128;
constexpr int UBI_FIRST_INTERNAL_ID = 0x7FFFFFFF - 4096;  // 0x7FFFEFFF
constexpr int VTBL_VOLUME_ID = UBI_FIRST_INTERNAL_ID;
constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
constexpr int UBI_LAYOUT_VOLUME_COMPAT = COMPAT_REJECT;
constexpr long long UBI_EC_LIMIT = 0x7FFFFFFF;

constexpr int UBI_EC_HDR_SIZE = 64;
constexpr int UBI_VID_HDR_SIZE = 64;
constexpr int UBI_EC_HDR_SIZE_CRC = UBI_EC_HDR_SIZE - 4;
constexpr int UBI_VID_HDR_SIZE_CRC = UBI_VID_HDR_SIZE - 4;

struct ubi_ec_hdr {
    be32 magic;
    u8 version;
    u8 padding1[3];
    be64 ec;
    be32 vid_hdr_offset;
    be32 data_offset;
    be32 image_seq;
    u8 padding2[32];
    be32 hdr_crc;
} __attribute__((packed));
static_assert(sizeof(ubi_ec_hdr) == 64);

struct ubi_vid_hdr {
    be32 magic;
    u8 version;
    u8 vol_type;
    u8 copy_flag;
    u8 compat;
    be32 vol_id;
    be32 lnum;
    u8 padding1[4];
    be32 data_size;
    be32 used_ebs;
    be32 data_pad;
    be32 data_crc;
    u8 padding2[4];
    be64 sqnum;
    u8 padding3[12];
    be32 hdr_crc;
} __attribute__((packed));
static_assert(sizeof(ubi_vid_hdr) == 64);

constexpr int UBI_VOL_NAME_MAX = 127;
constexpr u8 UBI_VTBL_AUTORESIZE = 0x01;

struct ubi_vtbl_record {
    be32 reserved_pebs;
    be32 alignment;
    be32 data_pad;
    u8 vol_type;
    u8 upd_marker;
    be16 name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    u8 flags;
    u8 padding[23];
    be32 crc;
} __attribute__((packed));
static_assert(sizeof(ubi_vtbl_record) == 172);
constexpr int UBI_VTBL_RECORD_SIZE = sizeof(ubi_vtbl_record);
constexpr int UBI_VTBL_RECORD_SIZE_CRC = UBI_VTBL_RECORD_SIZE - 4;

// Fastmap.
constexpr int FM_SUPER_VOLUME_ID = VTBL_VOLUME_ID + 1;    // 0x7FFFF000, the anchor
constexpr int FM_DATA_VOLUME_ID = VTBL_VOLUME_ID + 2;  // 0x7FFFF001
constexpr int FM_FORMAT_VERSION = 1;
constexpr int FM_ANCHOR_LIMIT = 64;   // the anchor lies in PEBs 0 .. 63
constexpr int FM_BLOCK_LIMIT = 32;  // PEBs of one fastmap
constexpr int FM_POOL_SIZE_MAX = 256;
constexpr int FM_POOL_SIZE_MIN = 8;
constexpr int FM_WL_POOL_SIZE = 25;

constexpr u32 FM_SUPER_MAGIC = 0x7B11D69F;
constexpr u32 FM_HEADER_MAGIC = 0xD4B82EF7;
constexpr u32 FM_POOL_MAGIC = 0x67AF4D08;
constexpr u32 FM_VOLUME_MAGIC = 0xFA370ED1;
constexpr u32 FM_EBA_MAGIC = 0xF0C040A8;

struct ubi_fm_super {
    be32 magic;
    u8 version;
    u8 padding1[3];
    be32 data_crc;
    be32 used_blocks;
    be32 block_loc[FM_BLOCK_LIMIT];
    be32 block_ec[FM_BLOCK_LIMIT];
    be64 sqnum;
    u8 padding2[32];
} __attribute__((packed));
static_assert(sizeof(ubi_fm_super) == 312);

struct ubi_fm_header {
    be32 magic;
    be32 free_peb_count;
    be32 used_peb_count;
    be32 scrub_peb_count;
    be32 bad_peb_count;
    be32 erase_peb_count;
    be32 vol_count;
    u8 padding[4];
} __attribute__((packed));
static_assert(sizeof(ubi_fm_header) == 32);

struct ubi_fm_pool_record {
    be32 magic;
    be16 size;
    be16 max_size;
    be32 pebs[FM_POOL_SIZE_MAX];
    u8 padding[16];
} __attribute__((packed));
static_assert(sizeof(ubi_fm_pool_record) == 1048);

struct ubi_fm_ec_entry {
    be32 pnum;
    be32 ec;
} __attribute__((packed));
static_assert(sizeof(ubi_fm_ec_entry) == 8);

struct ubi_fm_vol_header {
    be32 magic;
    be32 vol_id;
    u8 vol_type;
    u8 padding1[3];
    be32 data_pad;
    be32 used_ebs;
    be32 last_eb_bytes;
    u8 padding2[8];
} __attribute__((packed));
static_assert(sizeof(ubi_fm_vol_header) == 32);

struct ubi_fm_eba_record {
    be32 magic;
    be32 reserved_pebs;
    be32 pnum[];
} __attribute__((packed));
static_assert(sizeof(ubi_fm_eba_record) == 8);
