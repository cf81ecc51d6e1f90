// HFS (the Hierarchical File System): the master directory block, the
// catalog and extents formats, the per-mount and per-inode records and the
// routines the hfs files share. The B-tree engine is HFS+'s, run with
// one-byte key lengths. All on-disk integers are big-endian.
#pragma once
#include "../hfsplus/hfsplus.h"

// ---- on disk ----

constexpr u16 HFS_SUPER_MAGIC = 0x4244;  // "BD"
constexpr u32 HFS_MDB_SECTOR = 2;
constexpr u32 HFS_MDB_SIZE = 162;

// MDB field offsets.
constexpr unsigned MDB_SIG = 0, MDB_CRDATE = 2, MDB_LSMOD = 6, MDB_ATRB = 10, MDB_NMFLS = 12, MDB_VBMST = 14,
                   MDB_NMALBLKS = 18, MDB_ALBLKSIZ = 20, MDB_CLPSIZ = 24, MDB_ALBLST = 28, MDB_NXTCNID = 30,
                   MDB_FREEBKS = 34, MDB_VN = 36, MDB_WRCNT = 70, MDB_XTCLPSIZE = 74, MDB_CTCLPSIZE = 78,
                   MDB_NMRTDIRS = 82, MDB_FILCNT = 84, MDB_DIRCNT = 88, MDB_XTFLSIZE = 130, MDB_XTEXTREC = 134,
                   MDB_CTFLSIZE = 146, MDB_CTEXTREC = 150;

constexpr u16 HFS_SB_ATTRIB_UNMNT = 1u << 8, HFS_SB_ATTRIB_INCNSTNT = 1u << 11, HFS_SB_ATTRIB_SLOCK = 1u << 15;

constexpr u32 HFS_ROOT_CNID = 2, HFS_EXT_CNID = 3, HFS_CAT_CNID = 4, HFS_FIRSTUSER_CNID = 16;

// Extents: descriptors of (first block, count), three to a record.
struct hfs_extent {
    u8 block[2];
    u8 count[2];
};
using hfs_extent_rec = hfs_extent[3];
static_assert(sizeof(hfs_extent_rec) == 12);

constexpr u8 HFS_FK_DATA = 0x00, HFS_FK_RSRC = 0xFF;
constexpr unsigned HFS_EXT_KEYLEN = 7, HFS_CAT_KEYLEN = 37, HFS_NAMELEN = 31;

struct hfs_cat_key {
    u8 key_len;
    u8 reserved;
    u8 parent[4];
    u8 name_len;
    u8 name[HFS_NAMELEN];
};
static_assert(sizeof(hfs_cat_key) == 38);

struct hfs_ext_key {
    u8 key_len;
    u8 fork_type;
    u8 file_id[4];
    u8 start[2];
};
static_assert(sizeof(hfs_ext_key) == 8);

// Catalog records.
constexpr u8 HFS_CDR_DIR = 1, HFS_CDR_FIL = 2, HFS_CDR_THD = 3, HFS_CDR_FTH = 4;
constexpr unsigned HFS_DIR_REC = 70, HFS_FILE_REC = 102, HFS_THREAD_REC = 46, HFS_MAX_CAT_REC = 102;
// Folder record offsets.
constexpr unsigned DIR_FLAGS = 2, DIR_VALENCE = 4, DIR_ID = 6, DIR_CRDATE = 10, DIR_MDDATE = 14, DIR_VIEW = 36;
// File record offsets.
constexpr unsigned FIL_FLAGS = 2, FIL_TYPE = 4, FIL_CREATOR = 8, FIL_ID = 20, FIL_DLEN = 26, FIL_DPLEN = 30,
                   FIL_RLEN = 36, FIL_RPLEN = 40, FIL_CRDATE = 44, FIL_MDDATE = 48, FIL_CLPSIZE = 72,
                   FIL_DEXT = 74, FIL_REXT = 86;
constexpr u8 HFS_FIL_LOCK = 0x01, HFS_FIL_THD = 0x02, HFS_FIL_USED = 0x80;
// Thread record offsets.
constexpr unsigned THD_PARENT = 10, THD_NAME = 14;

// ---- in memory ----

struct hfs_volume_info {
    buffer_head* mdb_buffer;
    u8* mdb;
    buffer_head* backup_mdb_buffer;
    u8* backup_mdb;
    u8* volume_bitmap;  // 8 KiB: a bit for each of up to 65536 blocks
    hfsplus_btree* extents_tree;
    hfsplus_btree* catalog_tree;
    u32 volume_file_count, volume_folder_count, next_cnid;
    u32 default_clump;
    u32 alloc_start_block;
    u32 partition_start;
    u16 root_file_count, root_folder_count, total_blocks, free_blocks;
    u32 alloc_block_size;
    int quiet;
    u8 default_type[4], default_creator[4];
    u16 file_umask, dir_umask;
    u32 uid, gid;
    int session, part;
    nls_charset* io_charset;
    nls_charset* disk_charset;
    mutex bitmap_lock;  // guards: volume_bitmap, free_blocks
    unsigned long volume_dirty;
    int blocks_per_alloc;
    super_block* super;
    // guards: next_cnid and the four file and folder counts, changed by
    // creates and removals in different folders at once
    spinlock counts_lock;
    int flush_queued;
    delayed_work mdb_flush_work;
    spinlock flush_lock;  // guards: flush_queued
};

// volume_dirty bits.
constexpr unsigned HFS_FLG_BITMAP_DIRTY = 0, HFS_FLG_MDB_DIRTY = 1, HFS_FLG_ALT_MDB_DIRTY = 2;

// A folder listing that stopped early: the key of the entry it reached
// and that entry's position, where the next call resumes by one search.
struct hfs_dir_reader {
    list_link list;
    file* f;
    loff_t pos;
    hfs_cat_key key;
};

struct hfs_inode_private {
    atomic_t open_count;
    unsigned long flags;
    int tz_offset;
    hfs_cat_key catalog_key;
    list_link readers;  // guards: the folder's i_mutex
    inode* fork_partner;
    mutex extents_lock;  // guards: the fork state below
    u16 allocated_blocks, clump;
    sector_t device_blocks;
    hfs_extent_rec catalog_extents;
    u16 catalog_extent_blocks;
    hfs_extent_rec overflow_extents;
    u16 overflow_start, overflow_blocks;
    loff_t physical_size;
    inode vfs_inode;
};

// hfs_inode_private flag bits.
constexpr unsigned HFS_FLG_RSRC = 0, HFS_FLG_EXT_DIRTY = 1, HFS_FLG_EXT_NEW = 2;

static inline hfs_volume_info* HFS_SB(const super_block* sb) { return static_cast<hfs_volume_info*>(sb->s_fs_info); }
static inline hfs_inode_private* HFS_I(const inode* i) {
    return container_of(const_cast<inode*>(i), hfs_inode_private, vfs_inode);
}
static inline bool hfs_is_rsrc(const inode* i) { return test_bit(HFS_FLG_RSRC, &HFS_I(i)->flags); }

// The system time zone (settimeofday's), which Mac dates follow.
struct timezone {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};
extern timezone sys_tz;

// Mac dates: seconds from 1904 in local time.
u32 hfs_u_to_mtime(long t);
long hfs_m_to_utime(u32 t);

// ---- super.cpp ----
void hfs_mark_mdb_dirty(super_block* sb);
void hfs_mdb_commit(super_block* sb);
// The trees' headers and nodes, the MDB and the bitmap, then the drive's
// write cache: what the volume changed is on the medium when it returns.
int hfs_sync_volume(super_block* sb);

// ---- btree.cpp ----
hfsplus_btree* hfs_btree_open(super_block* sb, u32 id);
extern const address_space_ops hfs_btree_aops;

// ---- catalog.cpp ----
int hfs_cat_keycmp(const hfsplus_btree_key* a, const hfsplus_btree_key* b);
int hfs_strcmp(const u8* s1, unsigned len1, const u8* s2, unsigned len2);
void hfs_cat_build_key(super_block* sb, hfsplus_btree_key* key, u32 parent, const qstr* name);
int hfs_cat_create(u32 cnid, inode* dir, const qstr* name, inode* i);
int hfs_cat_delete(u32 cnid, inode* dir, const qstr* name);
int hfs_cat_move(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name);
int hfs_cat_find_brec(super_block* sb, u32 cnid, hfsplus_find_cursor* fd);
int hfs_mac2asc(super_block* sb, char* out, const u8* mac_name);
void hfs_asc2mac(super_block* sb, u8* mac_name, const qstr* name);
extern const dentry_operations hfs_dentry_operations;

// ---- extent.cpp ----
int hfs_ext_keycmp(const hfsplus_btree_key* a, const hfsplus_btree_key* b);
int hfs_ext_write_extent(inode* i);
int hfs_get_block(inode* i, sector_t block, buffer_head* bh, int create);
int hfs_extend_file(inode* i);
void hfs_file_truncate(inode* i);
int hfs_free_fork(super_block* sb, const u8* file_rec, u8 type);
u16 hfs_vbm_search_free(super_block* sb, u32 goal, u32* count);
int hfs_clear_vbm_bits(super_block* sb, u16 start, u16 count);
u16 hfs_ext_count(const hfs_extent* ext);

// ---- inode.cpp ----
inode* hfs_iget(super_block* sb, const hfs_cat_key* key, const u8* rec);
void hfs_inode_read_fork(inode* i, const hfs_extent* ext, u32 logical, u32 physical, u32 clump_bytes);
void hfs_inode_write_fork(inode* i, hfs_extent* ext, u8* logical, u8* physical);
inode* hfs_new_inode(inode* dir, const qstr* name, u16 mode);
void hfs_delete_inode(inode* i);
int hfs_write_inode(inode* i, void* wbc);
void hfs_evict_inode(inode* i);
inode* hfs_alloc_inode(super_block* sb);
void hfs_destroy_inode(inode* i);
int hfs_init_inode_cache();
ssize_t hfs_listxattr(dentry* d, char* buffer, size_t size);
extern const address_space_ops hfs_aops;
extern const inode_operations hfs_file_inode_operations;
extern const file_operations hfs_file_operations;

// ---- dir.cpp ----
int hfs_inode_setattr(dentry* d, iattr* attr);
extern const inode_operations hfs_dir_inode_operations;
extern const file_operations hfs_dir_operations;
