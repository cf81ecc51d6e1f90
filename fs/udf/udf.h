// UDF volumes (DVD and Blu-ray discs, UDF-formatted drives): the on-disc
// layouts as byte offsets, the per-mount and per-inode records, and the
// routines the udf files share. Every number on the medium is
// little-endian and may sit at any alignment: fields are read and written
// through the le* helpers, never through casts.
#pragma once
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/fs.h>
#include <ulvek/mutex.h>
#include <ulvek/nls.h>
#include <ulvek/rwlock.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

// ---- byte access ----

static inline u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
static inline u32 le32(const u8* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
static inline u64 le64(const u8* p) { return le32(p) | (static_cast<u64>(le32(p + 4)) << 32); }
static inline void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
static inline void put32(u8* p, u32 v) {
    put16(p, static_cast<u16>(v));
    put16(p + 2, static_cast<u16>(v >> 16));
}
static inline void put64(u8* p, u64 v) {
    put32(p, static_cast<u32>(v));
    put32(p + 4, static_cast<u32>(v >> 32));
}

static inline u8* bh_data(const buffer_head* bh) { return reinterpret_cast<u8*>(bh->b_addr); }

// ---- descriptor tags ----

constexpr unsigned UDF_TAG_SIZE = 16;
enum : u16 {
    TAG_SPARING_TABLE = 0,
    TAG_PVD = 1,
    TAG_AVDP = 2,
    TAG_VDP = 3,
    TAG_IUVD = 4,
    TAG_PD = 5,
    TAG_LVD = 6,
    TAG_USD = 7,
    TAG_TD = 8,
    TAG_LVID = 9,
    TAG_FSD = 256,
    TAG_FID = 257,
    TAG_AED = 258,
    TAG_IE = 259,
    TAG_FE = 261,
    TAG_EAHD = 262,
    TAG_USE = 263,
    TAG_SBD = 264,
    TAG_EFE = 266,
};
// Tag field offsets.
constexpr unsigned TAG_IDENT = 0, TAG_VERSION = 2, TAG_CHECKSUM = 4, TAG_SERIAL = 6, TAG_CRC = 8, TAG_CRC_LEN = 10,
                   TAG_LOCATION = 12;

// A logical block address: block within a partition, and the partition.
struct udf_lb_addr {
    u32 block;
    u16 part;
};

// ---- file entries (ICBs) ----

constexpr unsigned FE_FIXED = 176, EFE_FIXED = 216, USE_FIXED = 40;
// ICB tag fields, relative to entry offset 16.
constexpr unsigned ICB_STRATEGY = 16 + 4, ICB_STRATEGY_PARAM = 16 + 6, ICB_MAX_ENTRIES = 16 + 8,
                   ICB_FILE_TYPE = 16 + 11, ICB_FLAGS = 16 + 18;
constexpr u16 ICB_AD_MASK = 7, ICB_SETUID = 1 << 6, ICB_SETGID = 1 << 7, ICB_STICKY = 1 << 8;
enum : u8 { AD_SHORT = 0, AD_LONG = 1, AD_EXTENDED = 2, AD_IN_ICB = 3 };
enum : u8 {
    FT_UNSPEC = 0,
    FT_DIRECTORY = 4,
    FT_REGULAR = 5,
    FT_BLOCK = 6,
    FT_CHAR = 7,
    FT_FIFO = 9,
    FT_SOCKET = 10,
    FT_SYMLINK = 12,
    FT_REALTIME = 248,
    FT_VAT = 249,
    FT_METADATA = 250,
    FT_METADATA_MIRROR = 251,
    FT_METADATA_BITMAP = 252,
};

// Extent length word: kind in bits 30-31.
constexpr u32 EXT_LEN_MASK = 0x3FFFFFFF;
enum : u32 { EXT_RECORDED = 0, EXT_NOT_RECORDED = 1, EXT_HOLE = 2, EXT_NEXT = 3 };
constexpr unsigned AED_HEADER = 24;

// File Identifier Descriptor.
constexpr unsigned FID_FIXED = 38;
constexpr u8 FID_HIDDEN = 0x01, FID_DIRECTORY = 0x02, FID_DELETED = 0x04, FID_PARENT = 0x08;

// ---- in memory ----

constexpr u32 UDF_SUPER_MAGIC = 0x15013346;
constexpr u16 UDF_MODE_UNSET = 0xFFFF;
constexpr u32 UDF_INVALID_BLOCK = 0xFFFFFFFF;
constexpr unsigned UDF_NAME_LEN = 254;
constexpr unsigned UDF_NAME_BUF = 256;

// Mount flags.
enum : u32 {
    uflag_use_efe = 1u << 0,
    uflag_short_ad = 1u << 2,
    uflag_in_icb = 1u << 3,
    uflag_strict = 1u << 5,
    uflag_undelete = 1u << 6,
    uflag_unhide = 1u << 7,
    uflag_packet_gaps = 1u << 8,
    uflag_charset = 1u << 9,
    uflag_utf8 = 1u << 10,
    uflag_uid_forget = 1u << 11,
    uflag_uid_ignore = 1u << 12,
    uflag_gid_forget = 1u << 13,
    uflag_gid_ignore = 1u << 14,
    uflag_uid_given = 1u << 15,
    uflag_gid_given = 1u << 16,
    uflag_session_given = 1u << 17,
    uflag_lastblock_given = 1u << 18,
    uflag_bs_given = 1u << 19,
};

enum : u16 { PT_NONE = 0, PT_PHYSICAL, PT_VIRTUAL15, PT_VIRTUAL20, PT_SPARABLE, PT_METADATA };
enum : u16 {
    pflag_unalloc_bitmap = 0x01,
    pflag_unalloc_table = 0x02,
    pflag_freed_bitmap = 0x04,
    pflag_freed_table = 0x08,
    pflag_read_only = 0x10,
    pflag_write_once = 0x20,
    pflag_rewritable = 0x40,
    pflag_overwritable = 0x80,
};

struct udf_space_bitmap {
    u32 ext_position;  // block of the Space Bitmap Descriptor in the file-set partition
    u32 group_count;   // bitmap blocks
    buffer_head* group_bufs[];  // read on first use, kept until unmount
};

struct udf_partition;
using udf_translate_t = u32 (*)(super_block*, u32 block, u16 part, u32 offset);

struct udf_partition {
    union {
        udf_space_bitmap* bitmap;
        inode* table;
    } unalloc_space, freed_space;
    u32 start_block;
    u32 block_count;
    u16 map_type;
    u16 part_number;
    // sparable
    u16 packet_len;
    buffer_head* sparing_bufs[4];
    // virtual
    u32 vat_entries;
    u16 vat_start;
    // metadata
    u32 meta_file_loc, mirror_file_loc, bitmap_file_loc;
    u32 alloc_unit;
    u16 align_unit;
    u8 meta_flags;  // META_DUPLICATE, META_MIRROR_LOADED
    inode* meta_inode;
    inode* mirror_inode;
    inode* bitmap_inode;
    udf_translate_t translate;
    u16 vol_seq;
    u16 part_flags;
};
constexpr u8 META_DUPLICATE = 1, META_MIRROR_LOADED = 2;

struct udf_sb_info {
    udf_partition* maps;
    char vol_id[32];
    u16 nr_maps;
    u16 fs_part;
    s32 session_start;
    u32 anchor_block;
    u32 final_block;
    buffer_head* integrity_buf;
    u16 umask_bits;
    u32 owner_gid, owner_uid;
    u16 file_mode, dir_mode;
    rwlock owner_lock;  // guards: the owner, mode and umask fields and opt_flags against remount
    timespec volume_time;
    u16 fsd_serial;
    u16 write_rev;
    unsigned long opt_flags;
    nls_charset* charset;
    inode* vat;
    mutex s_alloc_mutex;  // guards: space maps, free counts, the integrity descriptor
    bool integrity_dirty;
    // Where the file set is: found by the descriptor sequence.
    udf_lb_addr fileset;
    udf_lb_addr root;
};

// One extent-walk cursor: in the entry's area (bh null) or in an AED block.
struct ad_position {
    buffer_head* bh;
    u32 offset;  // 0: the area's start
    udf_lb_addr block;  // the AED's (or the entry's) address
    unsigned hops;      // continuation blocks followed
    u32 mark;           // the block seen at the last power-of-two hop: finds a loop
    bool broken;        // the chain ended at a loop or an unreadable block
};

struct udf_inode {
    timespec create_time;
    udf_lb_addr icb_loc;
    u64 unique_id;
    u32 ea_len;
    u32 ad_len;
    u64 extents_len;
    u32 last_alloc_block;
    u32 last_alloc_goal;
    u32 checkpoint;
    u8 alloc_kind;
    bool is_efe;
    bool is_use;
    bool strategy_4096;
    u8* ext_area;  // the entry from the end of its fixed part to the end of its block
    rw_semaphore i_data_sem;  // guards: ext_area, ad_len, the descriptors
    spinlock cache_lock;      // guards: the extent cache
    ad_position cache_pos;
    loff_t cache_start;  // -1: empty
    inode vfs_inode;
};

static inline udf_sb_info* UDF_SB(const super_block* sb) { return static_cast<udf_sb_info*>(sb->s_fs_info); }
static inline udf_inode* UDF_I(const inode* i) { return container_of(const_cast<inode*>(i), udf_inode, vfs_inode); }
static inline bool udf_flag(const super_block* sb, u32 f) { return UDF_SB(sb)->opt_flags & f; }
static inline unsigned udf_fixed(const udf_inode* ui) {
    return ui->is_use ? USE_FIXED : ui->is_efe ? EFE_FIXED : FE_FIXED;
}
// Where the descriptors or in-entry data begin, from the entry's start.
static inline unsigned udf_data_start(const udf_inode* ui) {
    return ui->is_use ? USE_FIXED : udf_fixed(ui) + ui->ea_len;
}

static inline void udf_dirty(inode* i) { __mark_inode_dirty(i, I_DIRTY_SYNC); }

// ---- misc.cpp: blocks, tags, times ----
// The device block of a file-system block (around packet gaps).
u32 udf_device_block(super_block* sb, u32 block);
buffer_head* udf_tread(super_block* sb, u32 block);
buffer_head* udf_tgetblk(super_block* sb, u32 block);
u8 udf_tag_checksum(const u8* tag);
void udf_new_tag(u8* data, u16 ident, u16 version, u16 serial, u32 location, unsigned length);
void udf_update_tag(u8* data, unsigned length);
u16 udf_tag_version(super_block* sb);
buffer_head* udf_read_tagged(super_block* sb, u32 block, u32 location, u16* ident);
bool udf_disk_stamp_to_time(timespec* dest, const u8* stamp);
void udf_time_to_disk_stamp(u8* dest, timespec t);
void _udf_err(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void _udf_warn(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define udf_err(sb, ...) _udf_err(sb, __func__, __VA_ARGS__)
#define udf_warn(sb, ...) _udf_warn(sb, __func__, __VA_ARGS__)

// ---- unicode.cpp: names ----
struct udf_name_buf {
    u8 cmp_id;
    u8 chars[UDF_NAME_LEN];
    u8 len;
};
static_assert(sizeof(udf_name_buf) == UDF_NAME_BUF);
int udf_build_ustr(udf_name_buf* dest, const u8* field, unsigned size);
int udf_CS0toUTF8(udf_name_buf* out, const udf_name_buf* in);
int udf_get_filename(super_block* sb, const u8* name, int length, u8* out, int room);
// The same with the caller's two work records (listing and lookup loops).
int udf_get_filename_with(super_block* sb, const u8* name, int length, u8* out, int room, udf_name_buf* work);
int udf_put_filename(super_block* sb, const u8* name, int length, u8* out);

// ---- super.cpp: the integrity descriptor ----
u8* udf_sb_lvidiu(super_block* sb);
void udf_mark_integrity_dirty(super_block* sb);
// sync and fsync: the integrity descriptor, then (waiting) the volume's
// buffers and the drive's write cache.
int udf_sync_fs(super_block* sb, int wait);
u64 lvid_get_unique_id(super_block* sb);

// ---- partition.cpp: maps and translation ----
u32 udf_get_pblock(super_block* sb, u32 block, u16 part, u32 offset);
buffer_head* udf_read_ptagged(super_block* sb, udf_lb_addr loc, u32 offset, u16* ident);
int udf_load_logicalvol(super_block* sb, const u8* lvd);
int udf_load_partdesc(super_block* sb, u32 block);
void udf_sb_free_partitions(super_block* sb);
u32 udf_compute_nr_groups(super_block* sb, u16 part);
[[nodiscard]] int udf_relocate_blocks(super_block* sb, u32 old_block, u32* new_block);

// ---- balloc.cpp: free space ----
// A block of partition part near goal: the block, or 0 with *err set
// (-ENOSPC, -EIO). An inode given is charged one block.
u32 udf_new_block(super_block* sb, inode* i, u16 part, u32 goal, int* err);
void udf_free_blocks(super_block* sb, inode* i, udf_lb_addr loc, u32 offset, u32 count);
// Up to count blocks of partition part starting exactly at first (a run
// ends at the first used block): the number taken. An inode given is
// charged for them.
u32 udf_prealloc_blocks(super_block* sb, inode* i, u16 part, u32 first, u32 count);

// ---- ea.cpp: extended attributes ----
// The attribute of type and subtype in the entry's attribute area, or null.
u8* udf_get_extendedattr(inode* i, u32 type, u8 subtype);
// size bytes of zeroed room for a new attribute of type (the caller fills
// it), the area's header made when missing; null when it does not fit,
// bit 0 of loc is clear, or the header does not verify.
u8* udf_add_extendedattr(inode* i, u32 size, u32 type, u8 loc);

// ---- extents.cpp: changing extents ----
// Grows a kmalloc'd array to hold at least want elements (doubling, 16 at
// first), keeping its contents: false without memory.
template <typename T>
bool udf_grow_array(T*& arr, unsigned& cap, unsigned want) {
    if (want <= cap) return true;
    unsigned c = max(want, cap ? 2 * cap : 16u);
    auto* na = static_cast<T*>(kmalloc(c * sizeof(T), GFP_NOFS));
    if (!na) return false;
    if (cap) memcpy(na, arr, cap * sizeof(T));
    kfree(arr);
    arr = na;
    cap = c;
    return true;
}

u32 udf_getblk_create(inode* i, sector_t block, int* err, bool* created);
// report_tail: the last writer's trim, which reports a recorded extent that
// ran past the size by a block or more, or one that followed it.
int udf_extents_to_size(inode* i, u64 size, bool report_tail = false);
int udf_expand_in_entry(inode* i);

// ---- inode.cpp: entries, descriptors, mapping ----
inode* __udf_iget(super_block* sb, udf_lb_addr loc, bool system);
static inline inode* udf_iget(super_block* sb, udf_lb_addr loc) { return __udf_iget(sb, loc, false); }
int udf_current_aext(inode* i, ad_position* pos, udf_lb_addr* loc, u32* len, bool advance);
int udf_next_aext(inode* i, ad_position* pos, udf_lb_addr* loc, u32* len, bool advance);
int inode_bmap(inode* i, sector_t block, ad_position* pos, udf_lb_addr* loc, u32* len, u32* offset);
u32 udf_block_map(inode* i, sector_t block);
int udf_get_block_read(inode* i, sector_t iblock, buffer_head* bh);
int udf_get_block(inode* i, sector_t iblock, buffer_head* bh, int create);
int udf_write_inode(inode* i, void* wbc);
int udf_update_inode(inode* i, bool sync);
inode* udf_new_inode(inode* dir, u16 mode);
int udf_setsize(inode* i, loff_t size);
void udf_evict_inode(inode* i);
buffer_head* udf_bread(inode* i, sector_t block);
void udf_clear_extent_cache(inode* i);
// Points the extent cache at the descriptor `at` of the extent that
// starts at byte `start` of the file.
void udf_set_extent_cache(inode* i, const ad_position& at, u64 start);
void udf_release_pos(ad_position* pos);
long udf_dir_ioctl(file* f, unsigned cmd, unsigned long arg);
int udf_dir_fsync(file* f, loff_t start, loff_t end, int datasync);
extern const address_space_ops udf_aops;
extern const address_space_ops udf_adinicb_aops;
extern const file_operations udf_file_operations;
extern const inode_operations udf_file_inode_operations;

// ---- dir.cpp / namei.cpp ----
struct udf_fid {
    u8 hdr[FID_FIXED];  // the header, copied out of the stream
    u32 size;           // the whole descriptor, padding included
    loff_t pos;         // where it starts in the directory's stream
};
// Reads a directory's stream: from its entry, or block by block keeping
// the current block (a descriptor may cross a block end).
struct udf_dir_reader {
    inode* dir;
    buffer_head* bh = nullptr;
    sector_t lblock = 0;
    bool read_failed = false;  // the last -EIO was a block the device could not read
    // len bytes at stream position pos: 0 or -EIO.
    int read(loff_t pos, u8* buf, unsigned len);
    // The FID at pos: 1, 0 at the stream's end, or -EIO (damaged).
    int next(loff_t pos, udf_fid* fid);
    // The FID's recorded name (fid_name_len bytes) into out.
    int name(const udf_fid* fid, u8* out);
    void release();
};
static inline u8 fid_chars(const udf_fid* f) { return f->hdr[18]; }
static inline u8 fid_name_len(const udf_fid* f) { return f->hdr[19]; }
static inline u16 fid_iu_len(const udf_fid* f) { return le16(f->hdr + 36); }
static inline udf_lb_addr fid_icb(const udf_fid* f) { return {le32(f->hdr + 24), le16(f->hdr + 28)}; }
extern const file_operations udf_dir_operations;
extern const inode_operations udf_dir_inode_operations;
extern const inode_operations udf_symlink_inode_operations;
extern const address_space_ops udf_symlink_aops;
extern const export_operations udf_export_ops;
int udf_find_entry(inode* dir, const qstr* name, udf_fid* fid);
