// ISO 9660 volumes (with High Sierra, Joliet and Rock Ridge): the on-disc
// records, the per-mount and per-inode records, and the routines the
// isofs files share. Everything here is read-only.
#pragma once
#include <ulvek/buffer_head.h>
#include <ulvek/fs.h>
#include <ulvek/nls.h>

// ---- on disc ----

// Numbers are stored in both byte orders; the little-endian half comes first.
static inline u16 isonum_721(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
static inline u32 isonum_731(const u8* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
static inline u16 isonum_723(const u8* p) { return isonum_721(p); }
static inline u32 isonum_733(const u8* p) { return isonum_731(p); }

constexpr unsigned ISOFS_BLOCK_BITS = 11;
constexpr unsigned ISOFS_BLOCK_SIZE = 2048;
constexpr u32 ISOFS_SUPER_MAGIC = 0x9660;

// A directory record; name and system-use area follow the fixed part.
struct iso_directory_record {
    u8 length;
    u8 ext_attr_length;
    u8 extent[8];
    u8 size[8];
    u8 date[7];
    u8 flags;  // High Sierra volumes keep them one byte earlier, in date[6]
    u8 file_unit_size;
    u8 interleave;
    u8 volume_sequence_number[4];
    u8 name_len;
    char name[];
};
static_assert(sizeof(iso_directory_record) == 33);
constexpr unsigned ISO_DIR_RECORD_MIN = 34;  // fixed part and a one-byte name

// Record flags.
constexpr u8 ISO_FLAG_HIDDEN = 0x01;
constexpr u8 ISO_FLAG_DIR = 0x02;
constexpr u8 ISO_FLAG_ASSOC = 0x04;
constexpr u8 ISO_FLAG_MULTI = 0x80;

// ---- in memory ----

constexpr u16 ISOFS_MODE_UNSET = 0xFFFF;

struct isofs_sb_info {
    unsigned long s_nzones;        // volume space size, logical blocks
    unsigned long s_firstdatazone; // the root directory's first block
    unsigned long s_max_size;
    unsigned long s_session_start; // where the volume's session starts, 2048-byte blocks
    unsigned s_log_zone_size;      // 9, 10 or 11
    int s_rock;                    // 0 off, 2 allowed but unseen, 1 seen; plain word stores
    int s_rock_offset;             // bytes skipped in every system-use area, -1 until an SP entry
    u8 s_joliet_level;
    u8 s_high_sierra;
    u8 s_mapping;                  // 'n', 'a' or 'o'
    u8 s_check;                    // 'r' or 's'
    bool s_cruft, s_hide, s_showassoc, s_nocompress, s_utf8, s_overriderockperm, s_uid_set, s_gid_set;
    u32 s_uid, s_gid;
    u16 s_fmode, s_dmode;          // 0777-masked, or ISOFS_MODE_UNSET
    nls_charset* s_nls_iocharset;  // Joliet names, or null (utf8 option)
    char* s_options;               // as given at mount, for show_options
};

struct isofs_inode_data {
    unsigned long i_iget5_block;   // the record's device block (identity)
    unsigned long i_iget5_offset;  // the record's offset in it (identity)
    unsigned i_first_extent;       // first data block
    bool i_relocated;              // a directory known by its Rock Ridge placeholder record
    unsigned long i_next_section_block;   // the next record of a multi-extent file; 0 none
    unsigned long i_next_section_offset;
    u32 i_section_size;            // data length of this record alone
    inode vfs_inode;
};

static inline isofs_sb_info* ISOFS_SB(const super_block* sb) { return static_cast<isofs_sb_info*>(sb->s_fs_info); }
static inline isofs_inode_data* ISOFS_I(const inode* i) {
    return container_of(const_cast<inode*>(i), isofs_inode_data, vfs_inode);
}
static inline u8* bh_data(const buffer_head* bh) { return reinterpret_cast<u8*>(bh->b_addr); }

// A record's flags, wherever the volume's format keeps them.
static inline u8 iso_flags(const isofs_sb_info* sbi, const iso_directory_record* de) {
    return sbi->s_high_sierra ? de->date[6] : de->flags;
}
// The inode number of the record at (block, offset): records are at least
// 32 bytes apart.
static inline unsigned long isofs_get_ino(unsigned long block, unsigned long offset, unsigned bufbits) {
    return (block << (bufbits - 5)) | (offset >> 5);
}
// Where a directory's identity lies: its own "." record.
static inline unsigned long isofs_dir_block(const iso_directory_record* de) {
    return isonum_733(de->extent) + de->ext_attr_length;
}
// Start of the system-use area.
static inline unsigned iso_su_start(const iso_directory_record* de) {
    unsigned len = sizeof(iso_directory_record) + de->name_len;
    return len + (len & 1);
}

// inode.cpp
inode* __isofs_iget(super_block* sb, unsigned long block, unsigned long offset, int relocated);
static inline inode* isofs_iget(super_block* sb, unsigned long block, unsigned long offset) {
    return __isofs_iget(sb, block, offset, 0);
}
// A throw-away inode read from the record at (block, offset), kept out of
// the inode cache: what a relocated directory's attributes come from.
inode* isofs_read_private(super_block* sb, unsigned long block, unsigned long offset);
int isofs_get_block(inode* i, sector_t iblock, buffer_head* bh, int create);
buffer_head* isofs_bread(inode* i, sector_t block);
extern const address_space_ops isofs_aops;
extern const address_space_ops isofs_symlink_aops;
extern const inode_operations isofs_dir_inode_operations;
extern const file_operations isofs_dir_operations;
extern const dentry_operations isofs_dentry_ops[3];
extern const export_operations isofs_export_ops;

// dir.cpp / namei.cpp
int isofs_name_translate(const iso_directory_record* de, char* out, inode* i);
int get_acorn_filename(const iso_directory_record* de, char* out, inode* i);
// Walks a directory's records holding one block at a time.
struct iso_dir_cursor {
    buffer_head* bh = nullptr;
    unsigned long lblock = 0;
    iso_dir_cursor() = default;
    iso_dir_cursor(const iso_dir_cursor&) = delete;
    iso_dir_cursor& operator=(const iso_dir_cursor&) = delete;
    ~iso_dir_cursor() { brelse(bh); }
};
// The record at a directory byte position, assembled in tmp when it crosses
// a block, with the device block and offset it starts at: null at a zero
// length byte; ERR_PTR(-ENXIO) when the block cannot be read, -EIO for a
// record shorter than its name.
iso_directory_record* isofs_dir_record(inode* dir, unsigned long pos, iso_dir_cursor* c, u8* tmp, unsigned long* block,
                                       unsigned long* offset);

// The name a record is found under (Rock Ridge, Joliet or the mapping),
// in name or at *p; 0 when it has none.
int isofs_lookup_name(inode* dir, const iso_directory_record* de, char* name, const char** p);

// joliet.cpp
int get_joliet_filename(const iso_directory_record* de, unsigned char* out, inode* i);

// rock.cpp
int parse_rock_ridge_inode(const iso_directory_record* de, inode* i, int relocated);
// Where a record's Rock Ridge relocation entry points: a relocated
// directory's ".." names its parent in the tree (PL), its placeholder names
// the directory itself (CL). 0 when the record has no such entry.
enum class rr_relocation { parent, child };
unsigned long get_rock_ridge_relocation(const iso_directory_record* de, inode* i, rr_relocation which);
int get_rock_ridge_filename(const iso_directory_record* de, char* out, inode* i);

// util.cpp
time64_t iso_date(const u8* p, int flag);
time64_t iso_date_long(const u8* p, long* nsec);
