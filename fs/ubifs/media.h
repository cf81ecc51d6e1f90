// UBIFS on-flash formats: the common node header, the node layouts, keys
// and the two name hashes. Everything on flash is little-endian, which is
// this processor's order, so the records are read in place.
#pragma once

#include <stddef.h>
#include <ulvek/types.h>

// Fixes the byte layout of the UBIFS nodes, together with the area, key and size limits that the
// code reading and building them shares. Each node begins with ubifs_node_header, so its type and
// length can be read before the pointer is cast to the matching struct. The static_asserts pin the
// sizes and some offsets, so that a field moved by mistake stops the build instead of changing the
// flash format. Several structs end in an open array, and the matching SZ constants count only the
// fixed part before it.
constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;
constexpr u32 UBIFS_SUPER_MAGIC = 0x24051905;
constexpr u8 UBIFS_PADDING_BYTE = 0xCE;

constexpr int UBIFS_FORMAT_VERSION = 4;
constexpr int UBIFS_RO_COMPAT_VERSION = 0;
constexpr int UBIFS_MIN_FORMAT_VERSION = 3;

// LEBs of the fixed areas.
constexpr int UBIFS_SB_LNUM = 0;
constexpr int UBIFS_MST_LNUM = 1;
constexpr int UBIFS_LOG_LNUM = 3;
// The sum of the smallest areas: 1 superblock, 2 master, 2 log, 2 LPT, 1 orphan and 9 main LEBs.
constexpr int UBIFS_MIN_LEB_CNT = 17;
constexpr int UBIFS_MIN_LOG_LEBS = 2;
constexpr int UBIFS_MIN_LPT_LEBS = 2;
constexpr int UBIFS_MIN_ORPH_LEBS = 1;
constexpr int UBIFS_MIN_MAIN_LEBS = 9;
constexpr int UBIFS_MIN_BUD_LEBS = 3;
constexpr int UBIFS_MIN_LEB_SZ = 15 * 1024;
constexpr int UBIFS_MIN_FANOUT = 3;
constexpr int UBIFS_MAX_LEVELS = 512;
constexpr int UBIFS_ROOT_INO = 1;
constexpr int UBIFS_FIRST_INO = 64;

constexpr int UBIFS_BLOCK_SIZE = 4096;
// Must match the block size: 1 << 12 is 4096.
constexpr int UBIFS_BLOCK_SHIFT = 12;
constexpr int UBIFS_MAX_NLEN = 255;
constexpr int UBIFS_MAX_INO_DATA = UBIFS_BLOCK_SIZE;
constexpr int UBIFS_MAX_JHEADS = 1;
constexpr int UBIFS_SK_LEN = 8;  // simple key format
// Nodes reserve 16 bytes for a key although a simple key fills 8. key_write zeroes the rest, and
// key_write_idx writes just the 8.
constexpr int UBIFS_MAX_KEY_LEN = 16;
constexpr int UBIFS_MIN_COMPR_LEN = 128;
constexpr int UBIFS_MIN_COMPRESS_DIFF = 64;

// Journal heads.
constexpr int GCHD = 0;
constexpr int BASEHD = 1;
constexpr int DATAHD = 2;

// These values are stored in node_type on flash, so existing ones must keep their numbers.
enum : int {
    UBIFS_INO_NODE = 0,
    UBIFS_DATA_NODE = 1,
    UBIFS_DENT_NODE = 2,
    UBIFS_XENT_NODE = 3,
    UBIFS_TRUN_NODE = 4,
    UBIFS_PAD_NODE = 5,
    UBIFS_SB_NODE = 6,
    UBIFS_MST_NODE = 7,
    UBIFS_REF_NODE = 8,
    UBIFS_IDX_NODE = 9,
    UBIFS_CS_NODE = 10,
    UBIFS_ORPH_NODE = 11,
    UBIFS_NODE_TYPES_CNT = 12,
};

// Nodes of a group take effect together; the mark on the last one lets recovery tell a complete
// group from one cut short.
enum : int { UBIFS_NO_NODE_GROUP = 0, UBIFS_IN_NODE_GROUP = 1, UBIFS_LAST_OF_NODE_GROUP = 2 };

enum : int { UBIFS_COMPR_NONE = 0, UBIFS_COMPR_LZO = 1, UBIFS_COMPR_ZLIB = 2, UBIFS_COMPR_TYPES_CNT = 3 };

// Key types.
enum : int { UBIFS_INO_KEY = 0, UBIFS_DATA_KEY = 1, UBIFS_DENT_KEY = 2, UBIFS_XENT_KEY = 3,
             UBIFS_TRUN_KEY = 4, UBIFS_KEY_TYPES_CNT = 5 };
// The block number or name hash takes 29 bits of a 32-bit key word. The 3 bits left can hold eight
// types, of which five are used. At 4096 bytes a block, 2^29 blocks reach 2 TiB.
constexpr int UBIFS_S_KEY_BLOCK_BITS = 29;
constexpr u32 UBIFS_S_KEY_BLOCK_MASK = 0x1FFFFFFF;
constexpr u32 UBIFS_S_KEY_HASH_MASK = UBIFS_S_KEY_BLOCK_MASK;
constexpr int UBIFS_KEY_HASH_R5 = 0;
constexpr int UBIFS_KEY_HASH_TEST = 1;
constexpr int UBIFS_SIMPLE_KEY_FMT = 0;

// Inode flags.
constexpr u32 UBIFS_FLAG_COMPRESS = 0x01;
constexpr u32 UBIFS_FLAG_SYNC = 0x02;
constexpr u32 UBIFS_FLAG_IMMUTABLE = 0x04;
constexpr u32 UBIFS_FLAG_APPEND = 0x08;
constexpr u32 UBIFS_FLAG_DIRSYNC = 0x10;
constexpr u32 UBIFS_FLAG_XATTR = 0x20;

// Superblock and master flags.
constexpr u32 UBIFS_FLG_BIGLPT = 0x02;
constexpr u32 UBIFS_FLG_SPACE_FIXUP = 0x04;
// A separate set from the superblock flags above: 0x02 means a big LPT there and no orphans here.
constexpr u32 UBIFS_MST_DIRTY = 0x01;
constexpr u32 UBIFS_MST_NO_ORPHS = 0x02;
constexpr u32 UBIFS_MST_RCVRY = 0x04;

// Entry inode types.
enum : int { UBIFS_ITYPE_REG = 0, UBIFS_ITYPE_DIR = 1, UBIFS_ITYPE_LNK = 2, UBIFS_ITYPE_BLK = 3,
             UBIFS_ITYPE_CHR = 4, UBIFS_ITYPE_FIFO = 5, UBIFS_ITYPE_SOCK = 6, UBIFS_ITYPES_CNT = 7 };

// len counts the whole node with this header, so the size of an open array is len minus the fixed
// size of its node. Of two nodes for the same key, the one with the higher sqnum is newer.
struct ubifs_node_header {
    u32 magic;
    u32 crc;
    u64 sqnum;
    u32 len;
    u8 node_type;
    u8 group_type;
    u8 padding[2];
};
static_assert(sizeof(ubifs_node_header) == 24);

struct ubifs_ino_node {
    ubifs_node_header ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 creat_sqnum;
    u64 size;
    u64 atime_sec;
    u64 ctime_sec;
    u64 mtime_sec;
    u32 atime_nsec;
    u32 ctime_nsec;
    u32 mtime_nsec;
    u32 nlink;
    u32 uid;
    u32 gid;
    u32 mode;
    u32 flags;
    u32 data_len;
    u32 xattr_cnt;
    u32 xattr_size;
    u8 padding1[4];
    u32 xattr_names;
    u16 compr_type;
    u8 padding2[26];
    u8 data[];
};
static_assert(sizeof(ubifs_ino_node) == 160);
static_assert(offsetof(ubifs_ino_node, compr_type) == 132);

// size is the length after decompression. The stored length follows from the header: a ch.len of
// 1048 means 1000 bytes in data.
struct ubifs_data_node {
    ubifs_node_header ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u32 size;
    u16 compr_type;
    u8 padding[2];
    u8 data[];
};
static_assert(sizeof(ubifs_data_node) == 48);

// Used for directory entries and extended attribute entries alike. A zero byte follows the nlen
// bytes of the name.
struct ubifs_dent_node {
    ubifs_node_header ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 inum;
    u8 padding1;
    u8 type;
    u16 nlen;
    u8 padding2[4];
    u8 name[];
};
static_assert(sizeof(ubifs_dent_node) == 56);

struct ubifs_trun_node {
    ubifs_node_header ch;
    u32 inum;
    u8 padding[12];
    u64 old_size;
    u64 new_size;
};
static_assert(sizeof(ubifs_trun_node) == 56);

// 28 bytes: no room for the 8-byte alignment the header's sequence number
// would ask of the whole record.
struct [[gnu::packed, gnu::aligned(4)]] ubifs_pad_node {
    ubifs_node_header ch;
    u32 pad_len;
};
static_assert(sizeof(ubifs_pad_node) == 28);

struct ubifs_sb_node {
    ubifs_node_header ch;
    u8 padding[2];
    u8 key_hash;
    u8 key_fmt;
    u32 flags;
    u32 min_io_size;
    u32 leb_size;
    u32 leb_cnt;
    u32 max_leb_cnt;
    u64 max_bud_bytes;
    u32 log_lebs;
    u32 lpt_lebs;
    u32 orph_lebs;
    u32 jhead_cnt;
    u32 fanout;
    u32 lsave_cnt;
    u32 fmt_version;
    u16 default_compr;
    u8 padding1[2];
    u32 rp_uid;
    u32 rp_gid;
    u64 rp_size;
    u32 time_gran;
    u8 uuid[16];
    u32 ro_compat_version;
    u8 padding2[3968];
};
static_assert(sizeof(ubifs_sb_node) == 4096);
static_assert(offsetof(ubifs_sb_node, rp_size) == 96);
static_assert(offsetof(ubifs_sb_node, ro_compat_version) == 124);

// Positions are pairs of LEB number and offset, and the totals are bytes of the main area.
// ubifs_read_master turns the unsigned totals into signed ones, which is why the validator tests
// for negative values.
struct ubifs_mst_node {
    ubifs_node_header ch;
    u64 highest_inum;
    u64 cmt_no;
    u32 flags;
    u32 log_lnum;
    u32 root_lnum;
    u32 root_offs;
    u32 root_len;
    u32 gc_lnum;
    u32 ihead_lnum;
    u32 ihead_offs;
    u64 index_size;
    u64 total_free;
    u64 total_dirty;
    u64 total_used;
    u64 total_dead;
    u64 total_dark;
    u32 lpt_lnum;
    u32 lpt_offs;
    u32 nhead_lnum;
    u32 nhead_offs;
    u32 ltab_lnum;
    u32 ltab_offs;
    u32 lsave_lnum;
    u32 lsave_offs;
    u32 lscan_lnum;
    u32 empty_lebs;
    u32 idx_lebs;
    u32 leb_cnt;
    u8 padding[344];
};
static_assert(sizeof(ubifs_mst_node) == 512);
static_assert(offsetof(ubifs_mst_node, leb_cnt) == 164);

// A log record: LEB lnum, from offs on, belongs to journal head jhead, and replay has to read it.
struct ubifs_ref_node {
    ubifs_node_header ch;
    u32 lnum;
    u32 offs;
    u32 jhead;
    u8 padding[28];
};
static_assert(sizeof(ubifs_ref_node) == 64);

struct ubifs_cs_node {
    ubifs_node_header ch;
    u64 cmt_no;
};
static_assert(sizeof(ubifs_cs_node) == 32);

// No count is stored: it is (ch.len - 32) / 8, so a ch.len of 56 means three inode numbers. The
// top bit of cmt_no marks the last node of a commit.
struct ubifs_orph_node {
    ubifs_node_header ch;
    u64 cmt_no;
    u64 inos[];
};
static_assert(sizeof(ubifs_orph_node) == 32);

// One branch of an index node: position and length of the child, then the
// key in key_len bytes.
struct ubifs_branch {
    u32 lnum;
    u32 offs;
    u32 len;
    u8 key[];
};
static_assert(sizeof(ubifs_branch) == 12);

// Holds child_cnt branches, each 12 bytes plus its key. With 8-byte keys that is a step of 20, so
// a branch must be found by byte offset and not by indexing an array of ubifs_branch. Packing
// keeps the fixed part at 28 bytes, where 8-byte alignment would round it up to 32.
struct [[gnu::packed, gnu::aligned(4)]] ubifs_idx_node {
    ubifs_node_header ch;
    u16 child_cnt;
    u16 level;
    u8 branches[];
};
static_assert(sizeof(ubifs_idx_node) == 28);

constexpr int UBIFS_CH_SZ = sizeof(ubifs_node_header);
constexpr int UBIFS_INO_NODE_SZ = sizeof(ubifs_ino_node);
constexpr int UBIFS_DATA_NODE_SZ = sizeof(ubifs_data_node);
constexpr int UBIFS_DENT_NODE_SZ = sizeof(ubifs_dent_node);
constexpr int UBIFS_TRUN_NODE_SZ = sizeof(ubifs_trun_node);
constexpr int UBIFS_PAD_NODE_SZ = sizeof(ubifs_pad_node);
constexpr int UBIFS_SB_NODE_SZ = sizeof(ubifs_sb_node);
constexpr int UBIFS_MST_NODE_SZ = sizeof(ubifs_mst_node);
constexpr int UBIFS_REF_NODE_SZ = sizeof(ubifs_ref_node);
constexpr int UBIFS_IDX_NODE_SZ = sizeof(ubifs_idx_node);
constexpr int UBIFS_CS_NODE_SZ = sizeof(ubifs_cs_node);
constexpr int UBIFS_ORPH_NODE_SZ = sizeof(ubifs_orph_node);
constexpr int UBIFS_BRANCH_SZ = sizeof(ubifs_branch);
constexpr int UBIFS_MAX_DATA_NODE_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;
constexpr int UBIFS_MAX_INO_NODE_SZ = UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA;
// 56 + 255 + 1 = 312; the extra byte is the terminating zero of the name.
constexpr int UBIFS_MAX_DENT_NODE_SZ = UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1;
// 160 + 4096 = 4256, above the largest data node (4144) and the superblock (4096). Orphan nodes
// are not covered: one may fill a whole LEB.
constexpr int UBIFS_MAX_NODE_SZ = UBIFS_MAX_INO_NODE_SZ;

// 28 becomes 32, and 32 stays 32.
static inline constexpr int ubifs_align8(int x) { return (x + 7) & ~7; }
// x rounded up to a power-of-two a.
static inline constexpr int ubifs_align(int x, int a) { return (x + a - 1) & ~(a - 1); }
