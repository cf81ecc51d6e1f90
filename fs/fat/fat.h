// FAT12/16/32 volumes with the vfat (long names) and msdos (8.3 names)
// name spaces: on-disk records, the per-mount and per-inode records, and
// the routines the FAT files share.
#pragma once

#include <ulvek/bug.h>
#include <ulvek/buffer_head.h>
#include <ulvek/fs.h>
#include <ulvek/mutex.h>
#include <ulvek/nls.h>
#include <ulvek/ratelimit.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>

// ---- on disk (little-endian) ----

struct [[gnu::packed]] fat_boot_record {
    u8 ignored[3];       // jump and no-op
    u8 system_id[8];
    u8 sector_size[2];   // unaligned
    u8 sec_per_clus;
    u16 reserved;        // sectors before the first FAT
    u8 fats;
    u8 dir_entries[2];   // unaligned
    u8 sectors[2];       // unaligned; 0: total_sect applies
    u8 media;
    u16 fat_length;      // sectors per FAT (FAT12/16)
    u16 secs_track;
    u16 heads;
    u32 hidden;
    u32 total_sect;
    union [[gnu::packed]] {
        struct [[gnu::packed]] {
            u8 drive_number;
            u8 state;       // FAT_STATE_DIRTY
            u8 signature;
            u8 vol_id[4];
            u8 vol_label[11];
            u8 fs_type[8];
        } fat16;
        struct [[gnu::packed]] {
            u32 length;     // sectors per FAT
            u16 flags;
            u8 version[2];
            u32 root_cluster;
            u16 info_sector;
            u16 backup_boot;
            u16 reserved2[6];
            u8 drive_number;
            u8 state;
            u8 signature;
            u8 vol_id[4];
            u8 vol_label[11];
            u8 fs_type[8];
        } fat32;
    };
};
static_assert(offsetof(fat_boot_record, fat16.state) == 37);
static_assert(offsetof(fat_boot_record, fat16.vol_id) == 39);
static_assert(offsetof(fat_boot_record, fat32.root_cluster) == 44);
static_assert(offsetof(fat_boot_record, fat32.info_sector) == 48);
static_assert(offsetof(fat_boot_record, fat32.state) == 65);
static_assert(offsetof(fat_boot_record, fat32.vol_id) == 67);

struct [[gnu::packed]] fat_fsinfo_record {
    u32 signature1;  // FSINFO_SIG1
    u32 reserved1[120];
    u32 signature2;  // FSINFO_SIG2
    u32 free_clusters;  // 0xFFFFFFFF: unknown
    u32 next_cluster;   // where to start looking for a free one
    u32 reserved2[4];
};
static_assert(offsetof(fat_fsinfo_record, signature2) == 484);
static_assert(offsetof(fat_fsinfo_record, free_clusters) == 488);

constexpr u32 FSINFO_SIG1 = 0x41615252;
constexpr u32 FSINFO_SIG2 = 0x61417272;
constexpr u8 FAT_STATE_DIRTY = 0x01;

struct fat_dir_record {
    u8 name[11];  // 8.3, space-padded
    u8 attr;
    u8 lcase;     // CASE_LOWER_BASE, CASE_LOWER_EXT
    u8 ctime_cs;  // creation time, hundredths (0-199)
    u16 ctime;
    u16 cdate;
    u16 adate;
    u16 starthi;  // high 16 bits of the first cluster (FAT32)
    u16 time;
    u16 date;
    u16 start;
    u32 size;
};
static_assert(sizeof(fat_dir_record) == 32);

struct [[gnu::packed]] fat_lfn_record {
    u8 id;           // sequence number; LAST_LONG_ENTRY on the name's end
    u8 name0_4[10];
    u8 attr;         // ATTR_EXT
    u8 reserved;
    u8 alias_checksum;
    u8 name5_10[12];
    u16 start;
    u8 name11_12[4];
};
static_assert(sizeof(fat_lfn_record) == 32);

constexpr u8 ATTR_NONE = 0;
constexpr u8 ATTR_RO = 1;
constexpr u8 ATTR_HIDDEN = 2;
constexpr u8 ATTR_SYS = 4;
constexpr u8 ATTR_VOLUME = 8;
constexpr u8 ATTR_DIR = 16;
constexpr u8 ATTR_ARCH = 32;
constexpr u8 ATTR_UNUSED = ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN;
constexpr u8 ATTR_EXT = ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME;
constexpr u8 CASE_LOWER_BASE = 8;
constexpr u8 CASE_LOWER_EXT = 16;
constexpr u8 DELETED_FLAG = 0xE5;
constexpr u8 IS_FREE_0 = 0x00;
constexpr u8 LAST_LONG_ENTRY = 0x40;
constexpr unsigned MAX_LONG_SLOTS = 20;
constexpr unsigned MSDOS_NAME = 11;
constexpr unsigned MSDOS_SLOTS = 21;  // long-name slots and the short entry
constexpr unsigned FAT_LFN_LEN = 255;
constexpr unsigned FAT_MAX_SHORT_SIZE = (NLS_MAX_CHARSET_SIZE * 12) + 1;  // 73
constexpr unsigned FAT_MAX_DIR_SIZE = 1u << 21;  // 65536 entries
constexpr u32 FAT_MAX_FILE_SIZE = 0xFFFFFFFF;
constexpr u32 MSDOS_SUPER_MAGIC = 0x4D44;
constexpr unsigned long MSDOS_ROOT_INO = 1;
constexpr unsigned long MSDOS_FSINFO_INO = 2;
constexpr u32 FAT_START_ENT = 2;
constexpr u32 MAX_FAT12 = 0xFF4;
constexpr u32 MAX_FAT16 = 0xFFF4;
constexpr u32 MAX_FAT32 = 0x0FFFFFF6;
constexpr int FAT_ENT_FREE = 0;
constexpr int FAT_ENT_BAD = 0x0FFFFFF7;
constexpr int FAT_ENT_EOF = 0x0FFFFFFF;
constexpr unsigned FAT_HASH_BITS = 8;
constexpr unsigned FAT_HASH_SIZE = 1u << FAT_HASH_BITS;
constexpr unsigned FAT_MAX_CACHE = 8;
constexpr unsigned FAT_NAME_BUF = 4096;  // UTF-16 units of a long name, then its conversion

// Short-name rules.
constexpr u16 VFAT_SFN_DISPLAY_LOWER = 0x0001;
constexpr u16 VFAT_SFN_DISPLAY_WIN95 = 0x0002;
constexpr u16 VFAT_SFN_DISPLAY_WINNT = 0x0004;
constexpr u16 VFAT_SFN_CREATE_WIN95 = 0x0100;
constexpr u16 VFAT_SFN_CREATE_WINNT = 0x0200;

// The directory ioctls (both names, short name only) and the file ioctls.
constexpr unsigned VFAT_IOCTL_READDIR_BOTH = 0x42187201;
constexpr unsigned VFAT_IOCTL_READDIR_SHORT = 0x42187202;
constexpr unsigned FAT_IOCTL_GET_ATTRIBUTES = 0x40047210;
constexpr unsigned FAT_IOCTL_SET_ATTRIBUTES = 0x80047211;
constexpr unsigned FAT_IOCTL_GET_VOLUME_ID = 0x40047213;

struct fat_ioctl_dirent {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;  // the name's length
    char d_name[256];
};
static_assert(sizeof(fat_ioctl_dirent) == 268);

// ---- in memory ----

enum class fat_errors : u8 { cont = 1, panic = 2, remount_ro = 3 };

struct fat_options {
    u32 fs_uid, fs_gid;
    u16 fs_fmask, fs_dmask;
    u16 codepage;
    int time_offset;  // minutes
    char* iocharset;  // fat_default_iocharset or an allocated copy
    u16 shortname;    // VFAT_SFN_*
    char name_check;  // 'r', 'n' or 's'
    fat_errors errors;
    u8 nfs;           // 0, 1 stale_rw, 2 nostale_ro
    u16 allow_utime;
    bool quiet, showexec, sys_immutable, dotsOK, isvfat, utf8, unicode_xlate, numtail, flush, nocase,
        usefree, tz_set, rodir, discard, dos1xfloppy;
};

struct fat_ent_cursor;

struct fat_ent_ops {
    void (*ent_blocknr)(super_block*, int entry, int* offset, sector_t* blocknr);
    void (*ent_set_ptr)(fat_ent_cursor*, int offset);
    int (*ent_bread)(super_block*, fat_ent_cursor*, int offset, sector_t blocknr);
    int (*ent_get)(fat_ent_cursor*);
    void (*ent_put)(fat_ent_cursor*, int new_value);
    int (*ent_next)(fat_ent_cursor*);
};

struct fat_fs_info {
    u16 sec_per_clus;
    u16 cluster_bits;
    u32 cluster_size;
    u8 fats, fat_bits;
    u16 fat_start;
    u32 fat_length;
    u32 dir_start;    // FAT12/16 root directory's first sector
    u16 dir_entries;  // FAT12/16 root directory's size in entries
    u32 data_start;   // first sector of cluster 2
    u32 max_cluster;  // valid clusters: 2 .. max_cluster - 1
    u32 root_cluster;
    u32 fsinfo_sector;
    mutex fat_lock;              // guards: every FAT change, free_clusters, prev_free, free_clus_valid
    mutex nfs_build_inode_lock;  // guards: building inodes from file handles
    mutex s_lock;                // guards: directory changes, readdir, FSINFO writes
    u32 prev_free;
    u32 free_clusters;  // 0xFFFFFFFF: unknown
    u32 free_clus_valid;
    fat_options options;
    nls_charset* nls_disk;  // "cp<codepage>"
    nls_charset* nls_io;    // vfat only
    // Printable ASCII passes both character sets unchanged (and the disk
    // one lowers it to ASCII): names of such bytes compare without
    // conversion (fat_search_long).
    bool disk_ascii, io_ascii;
    const inode_operations* dir_ops;
    int dir_per_block;
    int dir_per_block_bits;
    u32 vol_id;
    int fatent_shift;
    const fat_ent_ops* fatent_ops;
    inode* fat_inode;     // holds the dirty FAT buffers
    inode* fsinfo_inode;
    rate_limit_state ratelimit;
    spinlock inode_hash_lock;  // guards: inode_hashtable, every inode's i_pos
    hash_list_head inode_hashtable[FAT_HASH_SIZE];
    spinlock dir_hash_lock;    // guards: dir_hashtable
    hash_list_head dir_hashtable[FAT_HASH_SIZE];
    u32 dirty;  // FAT_STATE_DIRTY as found at mount
    rcu_callback rcu;
};

struct fat_inode_info {
    spinlock cache_lru_lock;  // guards: cache_lru, nr_caches, cache_valid_id
    list_link cache_lru;
    int nr_caches;
    u32 cache_valid_id;
    loff_t mmu_private;  // bytes with clusters allocated and zero-filled
    int i_start;         // first cluster; 0 when none
    int i_logstart;      // the value written to the entry
    int i_attrs;         // attribute bits without a permission equivalent
    loff_t i_pos;        // short entry's position: 0 none, 1 the root
    hash_list_link i_fat_hash;
    hash_list_link i_dir_hash;
    rw_semaphore truncate_lock;
    inode vfs_inode;
};

// A search result: the short entry and where its slots start.
struct fat_slot_ref {
    loff_t i_pos;
    loff_t slot_off;
    int nr_slots;
    fat_dir_record* de;
    buffer_head* bh;
};

static inline fat_fs_info* MSDOS_SB(const super_block* sb) { return static_cast<fat_fs_info*>(sb->s_fs_info); }
static inline fat_inode_info* MSDOS_I(const inode* i) {
    return container_of(const_cast<inode*>(i), fat_inode_info, vfs_inode);
}

static inline bool is_fat12(const fat_fs_info* sbi) { return sbi->fat_bits == 12; }
static inline bool is_fat16(const fat_fs_info* sbi) { return sbi->fat_bits == 16; }
static inline bool is_fat32(const fat_fs_info* sbi) { return sbi->fat_bits == 32; }

static inline int fat_get_start(const fat_fs_info* sbi, const fat_dir_record* de) {
    int cluster = de->start;
    if (is_fat32(sbi)) cluster |= de->starthi << 16;
    return cluster;
}
static inline void fat_set_start(fat_dir_record* de, int cluster) {
    de->start = static_cast<u16>(cluster);
    de->starthi = static_cast<u16>(cluster >> 16);
}
static inline sector_t fat_clus_to_blknr(const fat_fs_info* sbi, int clus) {
    return static_cast<sector_t>(clus - FAT_START_ENT) * sbi->sec_per_clus + sbi->data_start;
}
static inline bool fat_valid_cluster(const fat_fs_info* sbi, u32 clus) {
    return clus >= FAT_START_ENT && clus < sbi->max_cluster;
}
// Whether an inode may carry the read-only attribute.
static inline bool fat_mode_can_hold_ro(const inode* i) {
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    u16 mask;
    if (S_ISDIR(i->i_mode)) {
        if (!sbi->options.rodir) return false;
        mask = ~sbi->options.fs_dmask;
    } else {
        mask = ~sbi->options.fs_fmask;
    }
    return (mask & 0222) != 0;
}
static inline u16 fat_make_mode(const fat_fs_info* sbi, u8 attrs, u16 mode) {
    if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !sbi->options.rodir)) mode &= ~0222;
    if (attrs & ATTR_DIR) return (mode & ~sbi->options.fs_dmask) | S_IFDIR;
    return (mode & ~sbi->options.fs_fmask) | S_IFREG;
}
static inline u8 fat_make_attrs(const inode* i) {
    u8 attrs = static_cast<u8>(MSDOS_I(i)->i_attrs);
    if (S_ISDIR(i->i_mode)) attrs |= ATTR_DIR;
    if (fat_mode_can_hold_ro(i) && !(i->i_mode & 0222)) attrs |= ATTR_RO;
    return attrs;
}
static inline void fat_save_attrs(inode* i, u8 attrs) {
    MSDOS_I(i)->i_attrs = attrs & (fat_mode_can_hold_ro(i) ? ATTR_UNUSED : ATTR_UNUSED | ATTR_RO);
}
static inline bool fat_inode_needs_sync(const inode* i) { return inode_needs_sync(i); }
static inline bool fat_dir_sync(const inode* dir) { return (dir->i_flags & S_DIRSYNC) || (dir->i_sb->s_flags & MS_DIRSYNC) || IS_SYNC(dir); }
// Now, in whole seconds: what the entries keep of a change time.
static inline timespec fat_now(super_block* sb) {
    timespec ts = current_fs_time(sb);
    ts.tv_nsec = 0;
    return ts;
}
static inline u8 fat_checksum(const u8* name) {
    u8 s = name[0];
    for (unsigned k = 1; k < MSDOS_NAME; k++) s = static_cast<u8>(((s & 1) << 7) + (s >> 1) + name[k]);
    return s;
}

static inline u8* bh_data(const buffer_head* bh) { return reinterpret_cast<u8*>(bh->b_addr); }

// ---- the cursor over FAT entries (fatent.cpp) ----

struct fat_ent_cursor {
    int entry;
    union {
        u8* ent12_p[2];
        u16* ent16_p;
        u32* ent32_p;
    } u;
    int nr_bhs;
    buffer_head* bhs[2];
    inode* fat_inode;
};

static inline void fatent_init(fat_ent_cursor* fe) {
    fe->nr_bhs = 0;
    fe->entry = 0;
    fe->u.ent32_p = nullptr;
    fe->fat_inode = nullptr;
}
static inline void fatent_set_entry(fat_ent_cursor* fe, int entry) {
    fe->entry = entry;
    fe->u.ent32_p = nullptr;
}
static inline void fatent_brelse(fat_ent_cursor* fe) {
    fe->u.ent32_p = nullptr;
    for (int k = 0; k < fe->nr_bhs; k++) brelse(fe->bhs[k]);
    fe->nr_bhs = 0;
    fe->bhs[0] = fe->bhs[1] = nullptr;
    fe->fat_inode = nullptr;
}

// fatent.cpp
void fat_ent_access_init(super_block* sb);
__must_check int fat_ent_read(inode* i, fat_ent_cursor* fatent, int entry);
__must_check int fat_ent_write(inode* i, fat_ent_cursor* fatent, int new_value, int wait);
__must_check int fat_alloc_clusters(inode* i, int* cluster, int nr_cluster);
extern "C" __must_check int fat_free_clusters(inode* i, int cluster);
__must_check int fat_count_free_clusters(super_block* sb);
__must_check int fat_sync_bhs(buffer_head** bhs, int nr_bhs);
int fat_file_fsync(file* f, loff_t start, loff_t end, int datasync);

// cache.cpp
void fat_cache_inval_inode(inode* i);
__must_check int fat_get_cluster(inode* i, int cluster, int* fclus, int* dclus);
__must_check int fat_bmap(inode* i, sector_t sector, sector_t* phys, unsigned long* mapped_blocks, int create);
int fat_cache_init();
void fat_cache_destroy();
void fat_cache_inode_init_once(fat_inode_info* ei);

// dir.cpp
extern const file_operations fat_dir_operations;
extern "C" __must_check int fat_search_long(inode* dir, const unsigned char* name, int name_len, fat_slot_ref* sinfo);
void fat_check_ascii(fat_fs_info* sbi);
extern "C" __must_check int fat_dir_empty(inode* dir);
int fat_subdirs(inode* dir);
extern "C" __must_check int fat_scan(inode* dir, const unsigned char* name, fat_slot_ref* sinfo);
__must_check int fat_scan_logstart(inode* dir, int logstart, fat_slot_ref* sinfo);
extern "C" __must_check int fat_get_dotdot_entry(inode* dir, buffer_head** bh, fat_dir_record** de);
extern "C" __must_check int fat_add_entries(inode* dir, void* slots, int nr_slots, fat_slot_ref* sinfo);
extern "C" __must_check int fat_remove_entries(inode* dir, fat_slot_ref* sinfo);
extern "C" __must_check int fat_alloc_new_dir(inode* dir, timespec* ts);

// file.cpp
extern const file_operations fat_file_operations;
extern const inode_operations fat_file_inode_operations;
extern const address_space_ops fat_aops;
extern "C" int fat_setattr(dentry* d, iattr* attr);
extern "C" int fat_getattr(vfsmount* mnt, dentry* d, stat_info* stat);
long fat_generic_ioctl(file* f, unsigned cmd, unsigned long arg);
__must_check int fat_calc_dir_size(inode* i);
__must_check int fat_chain_add(inode* i, int new_dclus, int nr_cluster);
void fat_truncate_blocks(inode* i, loff_t offset);

// inode.cpp
extern "C" void fat_attach(inode* i, loff_t i_pos);
extern "C" void fat_detach(inode* i);
inode* fat_iget(super_block* sb, loff_t i_pos);
// The cached directory whose first cluster is logstart (hashed with "nfs"), referenced.
inode* fat_dget(super_block* sb, int logstart);
// A directory inode of no position, filled from an entry: what a scan of
// a directory not in the cache starts from.
inode* fat_dir_inode_from_entry(super_block* sb, fat_dir_record* de);
extern "C" inode* fat_build_inode(super_block* sb, fat_dir_record* de, loff_t i_pos);
extern "C" __must_check int fat_sync_inode(inode* i);
extern "C" int fat_flush_inodes(super_block* sb, inode* i1, inode* i2);
extern "C" __must_check int fat_fill_super(super_block* sb, void* data, int silent, bool isvfat, void (*setup)(super_block*));

// misc.cpp
extern "C" __printf(3, 4) void __fat_fs_error(super_block* sb, int report, const char* fmt, ...);
#define fat_fs_error(sb, fmt, ...) __fat_fs_error(sb, 1, fmt, ##__VA_ARGS__)
#define fat_fs_error_ratelimit(sb, fmt, ...) \
    __fat_fs_error(sb, __ratelimit(&MSDOS_SB(sb)->ratelimit), fmt, ##__VA_ARGS__)
__printf(3, 4) void fat_msg(super_block* sb, const char* level, const char* fmt, ...);
#define fat_msg_ratelimit(sb, level, fmt, ...)                           \
    do {                                                                 \
        if (__ratelimit(&MSDOS_SB(sb)->ratelimit)) fat_msg(sb, level, fmt, ##__VA_ARGS__); \
    } while (0)
void fat_time_fat2unix(const fat_fs_info* sbi, timespec* ts, u16 time, u16 date, u8 time_cs);
extern "C" void fat_time_unix2fat(const fat_fs_info* sbi, const timespec* ts, u16* time, u16* date, u8* time_cs);

// rename.cpp: what a rename shares once the target's entry is known.
struct fat_rename {
    inode* old_dir;
    inode* new_dir;
    inode* old_inode;
    inode* new_inode;          // a replaced target, or null
    fat_slot_ref* old_sinfo;  // the old entry
    fat_slot_ref* new_sinfo;  // the entry added for the name (no replaced target)
    buffer_head* dotdot_bh;    // a moved directory's ".." (update_dotdot)
    fat_dir_record* dotdot_de;
    bool update_dotdot;
    loff_t new_i_pos;
    timespec ts;
    bool set_hidden, hidden;   // msdos: the hidden attribute follows the new name
    int old_attrs;
    const char* who;           // named in a corruption report
};
__must_check int fat_rename_finish(const fat_rename* r);

// nfs.cpp
extern const export_operations fat_export_ops;
extern const export_operations fat_export_ops_nostale;

// namei_vfat.cpp / namei_msdos.cpp
extern const dentry_operations vfat_dentry_ops;
extern const dentry_operations vfat_ci_dentry_ops;
