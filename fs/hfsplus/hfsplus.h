// HFS+ (and its case-sensitive variant HFSX): the on-disk layouts, the
// per-mount, per-tree, per-node and per-inode records, and the routines
// the hfsplus files share. All on-disk integers are big-endian.
#pragma once
#include <asm/atomic.h>
#include <ulvek/buffer_head.h>
#include <ulvek/fs.h>
#include <ulvek/mutex.h>
#include <ulvek/nls.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

// ---- big-endian access ----

static inline u16 be16_at(const void* p) {
    auto* b = static_cast<const u8*>(p);
    return static_cast<u16>((b[0] << 8) | b[1]);
}
static inline u32 be32_at(const void* p) {
    auto* b = static_cast<const u8*>(p);
    return (static_cast<u32>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
static inline u64 be64_at(const void* p) {
    return (static_cast<u64>(be32_at(p)) << 32) | be32_at(static_cast<const u8*>(p) + 4);
}
static inline void put_be16(void* p, u16 v) {
    auto* b = static_cast<u8*>(p);
    b[0] = static_cast<u8>(v >> 8);
    b[1] = static_cast<u8>(v);
}
static inline void put_be32(void* p, u32 v) {
    auto* b = static_cast<u8*>(p);
    b[0] = static_cast<u8>(v >> 24);
    b[1] = static_cast<u8>(v >> 16);
    b[2] = static_cast<u8>(v >> 8);
    b[3] = static_cast<u8>(v);
}
static inline void put_be64(void* p, u64 v) {
    put_be32(p, static_cast<u32>(v >> 32));
    put_be32(static_cast<u8*>(p) + 4, static_cast<u32>(v));
}

// ---- on disk ----

constexpr u16 HFSPLUS_VOLHEAD_SIG = 0x482B;   // "H+"
constexpr u16 HFSPLUS_VOLHEAD_SIGX = 0x4858;  // "HX"
constexpr u16 HFSP_WRAP_SIG = 0x4244;         // "BD"
constexpr u32 HFSPLUS_SUPER_MAGIC = 0x482B;
constexpr u32 HFSPLUS_SECTOR_SHIFT = 9;
constexpr u32 HFSPLUS_VOLHEAD_SECTOR = 2;
constexpr s64 HFSPLUS_EPOCH_DELTA = 2082844800;  // 1904-01-01 to 1970-01-01

// Volume attribute bits.
constexpr u32 HFSPLUS_VOL_UNMNT = 1u << 8;
constexpr u32 HFSPLUS_VOL_INCNSTNT = 1u << 11;
constexpr u32 HFSPLUS_VOL_JOURNALED = 1u << 13;
constexpr u32 HFSPLUS_VOL_SOFTLOCK = 1u << 15;
constexpr u32 HFSPLUS_VOL_UNUSED_NODE_FIX = 1u << 31;

// Catalog node IDs of the special files.
constexpr u32 HFSPLUS_POR_CNID = 1;
constexpr u32 HFSPLUS_ROOT_CNID = 2;
constexpr u32 HFSPLUS_EXT_CNID = 3;
constexpr u32 HFSPLUS_CAT_CNID = 4;
constexpr u32 HFSPLUS_BAD_CNID = 5;
constexpr u32 HFSPLUS_ALLOC_CNID = 6;
constexpr u32 HFSPLUS_START_CNID = 7;
constexpr u32 HFSPLUS_ATTR_CNID = 8;
constexpr u32 HFSPLUS_FIRSTUSER_CNID = 16;

struct hfsplus_extent {
    u8 start_block[4];
    u8 block_count[4];
};
static_assert(sizeof(hfsplus_extent) == 8);
using hfsplus_extent_rec = hfsplus_extent[8];

struct hfsplus_fork_raw {
    u8 total_size[8];
    u8 clump_size[4];
    u8 total_blocks[4];
    hfsplus_extent_rec extents;
};
static_assert(sizeof(hfsplus_fork_raw) == 80);

struct hfsplus_vh {
    u8 signature[2];
    u8 version[2];
    u8 attributes[4];
    u8 last_mount_vers[4];
    u8 journal_info_block[4];
    u8 create_date[4];
    u8 modify_date[4];
    u8 backup_date[4];
    u8 checked_date[4];
    u8 file_count[4];
    u8 folder_count[4];
    u8 blocksize[4];
    u8 total_blocks[4];
    u8 free_blocks[4];
    u8 next_alloc[4];
    u8 rsrc_clump_sz[4];
    u8 data_clump_sz[4];
    u8 next_cnid[4];
    u8 write_count[4];
    u8 encodings_bmp[8];
    u8 finder_info[32];
    hfsplus_fork_raw alloc_file;
    hfsplus_fork_raw ext_file;
    hfsplus_fork_raw cat_file;
    hfsplus_fork_raw attr_file;
    hfsplus_fork_raw start_file;
};
static_assert(sizeof(hfsplus_vh) == 512);

// B-tree node descriptor and header record.
constexpr unsigned HFSPLUS_NODE_DESC_SIZE = 14;
constexpr s8 HFS_NODE_INDEX = 0;
constexpr s8 HFS_NODE_HEADER = 1;
constexpr s8 HFS_NODE_MAP = 2;
constexpr s8 HFS_NODE_LEAF = -1;
constexpr u32 HFS_TREE_BIGKEYS = 2;
constexpr u32 HFS_TREE_VARIDXKEYS = 4;
constexpr u8 HFSPLUS_KEY_CASEFOLDING = 0xCF;
constexpr u8 HFSPLUS_KEY_BINARY = 0xBC;

// Header record offsets inside node 0.
constexpr unsigned BTH_DEPTH = 14, BTH_ROOT = 16, BTH_LEAF_COUNT = 20, BTH_LEAF_HEAD = 24, BTH_LEAF_TAIL = 28,
                   BTH_NODE_SIZE = 32, BTH_MAX_KEY_LEN = 34, BTH_NODE_COUNT = 36, BTH_FREE_NODES = 40,
                   BTH_CLUMP_SIZE = 46, BTH_TYPE = 50, BTH_KEY_TYPE = 51, BTH_ATTRIBUTES = 52;

// Keys. Catalog: length, parent, name; extents: length, fork type, pad,
// CNID, start block; attributes: length, pad, CNID, start, name.
constexpr unsigned HFSPLUS_MAX_STRLEN = 255;
constexpr unsigned HFSPLUS_ATTR_MAX_STRLEN = 127;
constexpr unsigned HFSPLUS_CAT_KEYLEN = 6 + 2 * HFSPLUS_MAX_STRLEN;  // 516
constexpr unsigned HFSPLUS_EXT_KEYLEN = 10;
constexpr unsigned HFSPLUS_ATTR_KEYLEN = 266;
constexpr unsigned HFSPLUS_KEY_BUF = 2 + HFSPLUS_CAT_KEYLEN;  // the largest key with its length field

struct hfsplus_unistr {
    u8 length[2];
    u8 unicode[2 * HFSPLUS_MAX_STRLEN];
};

struct hfsplus_cat_key {
    u8 key_len[2];
    u8 parent[4];
    hfsplus_unistr name;
};
static_assert(sizeof(hfsplus_cat_key) == 518);

struct hfsplus_ext_key {
    u8 key_len[2];
    u8 fork_type;
    u8 pad;
    u8 cnid[4];
    u8 start_block[4];
};
static_assert(sizeof(hfsplus_ext_key) == 12);

struct hfsplus_attr_key {
    u8 key_len[2];
    u8 pad[2];
    u8 cnid[4];
    u8 start_block[4];
    u8 name_len[2];
    u8 name[2 * HFSPLUS_ATTR_MAX_STRLEN];
};
static_assert(sizeof(hfsplus_attr_key) == 268);

// Any tree's key, as the search cursor holds it.
union hfsplus_btree_key {
    u8 raw[HFSPLUS_KEY_BUF];
    hfsplus_cat_key cat;
    hfsplus_ext_key ext;
    hfsplus_attr_key attr;
};

constexpr u8 HFSPLUS_TYPE_DATA = 0x00;
constexpr u8 HFSPLUS_TYPE_RSRC = 0xFF;

// Catalog records.
constexpr u16 HFSPLUS_FOLDER = 1, HFSPLUS_FILE = 2, HFSPLUS_FOLDER_THREAD = 3, HFSPLUS_FILE_THREAD = 4;
constexpr unsigned HFSPLUS_FOLDER_REC_SIZE = 88, HFSPLUS_FILE_REC_SIZE = 248, HFSPLUS_MAX_CAT_REC = 520;
constexpr u16 HFSPLUS_FILE_LOCKED = 0x0001, HFSPLUS_FILE_THREAD_EXISTS = 0x0002, HFSPLUS_XATTR_EXISTS = 0x0004,
              HFSPLUS_ACL_EXISTS = 0x0008, HFSPLUS_HAS_FOLDER_COUNT = 0x0010;

// Offsets inside folder and file records.
constexpr unsigned CR_TYPE = 0, CR_FLAGS = 2, CR_VALENCE = 4, CR_ID = 8, CR_CREATE = 12, CR_CONTENT_MOD = 16,
                   CR_ATTR_MOD = 20, CR_ACCESS = 24, CR_BACKUP = 28, CR_PERMS = 32, CR_FINDER = 48,
                   CR_FINDER_FLAGS = 56, CR_SUBFOLDERS = 84, CR_DATA_FORK = 88, CR_RSRC_FORK = 168;
// Inside the BSD information.
constexpr unsigned BSD_OWNER = 0, BSD_GROUP = 4, BSD_ADMIN_FLAGS = 8, BSD_OWNER_FLAGS = 9, BSD_MODE = 10,
                   BSD_SPECIAL = 12;
constexpr u8 HFSPLUS_FLG_IMMUTABLE = 0x02, HFSPLUS_FLG_APPEND = 0x04, HFSPLUS_FLG_NODUMP = 0x01;
// Thread records: type, reserved, parent, name.
constexpr unsigned THREAD_PARENT = 4, THREAD_NAME = 8;

constexpr u32 HFSP_HARDLINK_TYPE = 0x686C6E6B;  // "hlnk"
constexpr u32 HFSP_HFSPLUS_CREATOR = 0x6866732B;  // "hfs+"
constexpr u32 HFSP_SYMLINK_TYPE = 0x736C6E6B;   // "slnk"
constexpr u32 HFSP_SYMLINK_CREATOR = 0x72686170;  // "rhap"

// ---- in memory ----

struct hfsplus_bnode;
struct hfsplus_btree;
struct hfsplus_find_cursor;

using btree_keycmp = int (*)(const hfsplus_btree_key*, const hfsplus_btree_key*);

// The B-tree engine serves HFS+ and HFS alike: HFS keys carry a one-byte
// length (a key then takes that length, made odd, plus one byte), HFS+
// keys a 16-bit one; each file system grows its tree files its own way.
struct hfsplus_btree {
    super_block* sb;
    inode* tree_inode;
    btree_keycmp keycmp;
    int (*grow)(hfsplus_btree* tree);  // until free_nodes > 0: 0 or an error
    u8 key_len_bytes;                  // 2 (HFS+) or 1 (HFS)
    bool zero_freed;                   // freed nodes are zeroed (HFS+ catalogs that say so)
    u32 cnid;
    u32 root, leaf_count, leaf_head, leaf_tail, node_count, free_nodes, attributes;
    unsigned node_size, node_size_shift, max_key_len, depth;
    mutex tree_lock;   // guards: every search and change of the tree's records and node bitmap
    unsigned pages_per_bnode;
    spinlock hash_lock;  // guards: node_hash, node_hash_cnt, each node's hash link
    hfsplus_bnode* node_hash[256];
    int node_hash_cnt;
};

// The file system a tree's messages name: HFS volumes share this code.
static inline const char* btree_fs_name(const hfsplus_btree* tree) {
    return tree->sb->s_magic == HFSP_WRAP_SIG ? "hfs" : "hfsplus";
}

constexpr unsigned HFS_BNODE_ERROR = 1, HFS_BNODE_NEW = 2, HFS_BNODE_DELETED = 4;
// Nodes a tree keeps in memory; idle ones are dropped beyond this.
constexpr int HFSPLUS_BNODE_CACHE_MAX = 64;

// A node held in memory; its bytes stay in the tree file's page cache and
// the node holds a reference on each of its pages while it lives.
struct hfsplus_bnode {
    hfsplus_btree* tree;
    u32 prev, this_, next, parent;
    u16 num_recs;
    s8 type;
    u8 height;
    hfsplus_bnode* next_hash;
    unsigned long flags;
    waitqueue_head lock_wq;
    atomic_t refcnt;
    unsigned page_offset;
    page* pages[];
};

struct hfsplus_mount_info {
    super_block* sb;
    void* s_vhdr_buf;
    hfsplus_vh* s_vhdr;
    void* s_backup_vhdr_buf;
    hfsplus_vh* s_backup_vhdr;
    hfsplus_btree* ext_tree;
    hfsplus_btree* cat_tree;
    hfsplus_btree* attr_tree;
    atomic_t attr_tree_state;
    inode* alloc_file;
    inode* hidden_dir;
    nls_charset* nls;

    sector_t blockoffset;   // the volume's first device block
    sector_t part_start;    // 512-byte sectors
    sector_t sect_count;
    int fs_shift;           // allocation blocks to device blocks

    u32 alloc_blksz;
    int alloc_blksz_shift;
    u32 total_blocks;
    u32 data_clump_blocks, rsrc_clump_blocks;

    mutex alloc_mutex;  // guards: free_blocks, the allocation bitmap
    u32 free_blocks;

    mutex vh_mutex;     // guards: next_cnid, file_count, folder_count
    u32 next_cnid;
    u32 file_count;
    u32 folder_count;

    u32 creator, type;
    u16 umask;
    u32 uid, gid;
    int part, session;
    unsigned long flags;

    int work_queued;
    spinlock work_lock;  // guards: work_queued
    delayed_work sync_work;
};

// Mount flag bits.
constexpr unsigned HFSPLUS_SB_WRITEBACKUP = 0, HFSPLUS_SB_NODECOMPOSE = 1, HFSPLUS_SB_FORCE = 2,
                   HFSPLUS_SB_HFSX = 3, HFSPLUS_SB_CASEFOLD = 4, HFSPLUS_SB_NOBARRIER = 5;

// A directory listing that stopped early: where it stopped (the key of
// the next entry to give and the position it has), so that the next call
// resumes there with one search.
struct hfsplus_dir_cursor {
    list_link list;
    file* f;
    loff_t pos;
    hfsplus_cat_key key;
};

struct hfsplus_inode_state {
    mutex extents_lock;  // guards: the fork state below
    hfsplus_extent_rec first_extents;
    u32 first_blocks;
    hfsplus_extent_rec cached_extents;
    u32 cached_start, cached_blocks;
    unsigned extent_state;
    u32 alloc_blocks;
    u32 clump_blocks;
    sector_t fs_blocks;
    loff_t phys_size;
    list_link open_dir_list;  // guards: the directory's i_mutex
    u32 linkid;
    u8 create_date[4];
    unsigned long flags;
    u8 userflags;
    atomic_t opencnt;
    u32 subfolders;
    inode vfs_inode;
};

constexpr unsigned HFSPLUS_EXT_DIRTY = 1, HFSPLUS_EXT_NEW = 2;
// Inode flag bits: which special files fsync must write.
constexpr unsigned HFSPLUS_I_CAT_DIRTY = 1, HFSPLUS_I_EXT_DIRTY = 2, HFSPLUS_I_ALLOC_DIRTY = 3,
                   HFSPLUS_I_ATTR_DIRTY = 4;

struct hfsplus_find_cursor {
    hfsplus_btree_key* search_key;
    hfsplus_btree_key* key;
    hfsplus_btree* tree;
    hfsplus_bnode* bnode;
    int record;
    int keyoffset, keylength;
    int entryoffset, entrylength;
};

using search_strategy_t = int (*)(hfsplus_bnode*, hfsplus_find_cursor*, int*, int*, int*);

static inline hfsplus_mount_info* HFSPLUS_SB(const super_block* sb) {
    return static_cast<hfsplus_mount_info*>(sb->s_fs_info);
}
static inline hfsplus_inode_state* HFSPLUS_I(const inode* i) {
    return container_of(const_cast<inode*>(i), hfsplus_inode_state, vfs_inode);
}

static inline u32 hfsp_now2mt() { return static_cast<u32>(get_seconds() + HFSPLUS_EPOCH_DELTA); }
static inline long hfsp_mt2ut(u32 t) { return static_cast<long>(static_cast<s64>(t) - HFSPLUS_EPOCH_DELTA); }
static inline u32 hfsp_ut2mt(long t) { return static_cast<u32>(static_cast<s64>(t) + HFSPLUS_EPOCH_DELTA); }

int hfsplus_brec_find_from(hfsplus_find_cursor* fd);

// A stopped listing's saved place (Reader: an hfsplus_dir_cursor or an HFS
// folder reader, each with list, f, pos and key), kept on the folder's
// list of open readers under its i_mutex.
template <class Reader>
void dir_reader_save(file* f, list_link* readers, const void* key, loff_t pos) {
    auto* r = static_cast<Reader*>(f->private_data);
    if (!r) {
        r = static_cast<Reader*>(kzalloc(sizeof(Reader), GFP_KERNEL));
        if (!r) return;
        r->f = f;
        f->private_data = r;
        list_add(&r->list, readers);
    }
    memcpy(&r->key, key, sizeof(r->key));
    r->pos = pos;
}

// Stands fd on the entry f's reader saved for position pos: 1 when it
// did, 0 without such a reader, or an error.
template <class Reader>
int dir_reader_resume(file* f, hfsplus_find_cursor* fd, loff_t pos) {
    auto* r = static_cast<Reader*>(f->private_data);
    if (!r || r->pos != pos) return 0;
    memcpy(fd->search_key->raw, &r->key, sizeof(r->key));
    int err = hfsplus_brec_find_from(fd);
    return err ? err : 1;
}

template <class Reader>
int dir_reader_release(inode* dir, file* f) {
    auto* r = static_cast<Reader*>(f->private_data);
    if (r) {
        mutex_lock(&dir->i_mutex);
        list_del(&r->list);
        mutex_unlock(&dir->i_mutex);
        kfree(r);
    }
    return 0;
}

// Bytes a key takes in a record, from its length field; the largest.
static inline unsigned btree_key_bytes(const hfsplus_btree* tree, const u8* key) {
    return tree->key_len_bytes == 2 ? be16_at(key) + 2u : (key[0] | 1u) + 1u;
}
static inline unsigned btree_max_key_bytes(const hfsplus_btree* tree) {
    return tree->max_key_len + tree->key_len_bytes;
}
static inline void btree_set_key_len(const hfsplus_btree* tree, u8* key, unsigned len) {
    if (tree->key_len_bytes == 2) put_be16(key, static_cast<u16>(len));
    else key[0] = static_cast<u8>(len);
}
unsigned hfsplus_bnode_key_bytes(hfsplus_bnode* node, int off);

// ---- wrapper.cpp ----
int hfsplus_read_wrapper(super_block* sb);
// Where the volume starts on a CD (session -1: the last one), in sectors;
// -EINVAL for a session that is no data track.
int hfs_session_start(super_block* sb, int session, const char* prefix, sector_t* start);
// Apple partition maps (new and old): the first HFS partition, or the one
// with index part, moves start and sets size; -ENOENT when there is none.
int hfs_part_find(super_block* sb, int part, sector_t* part_start, sector_t* part_size);
__must_check int hfsplus_submit_bio(super_block* sb, sector_t sector, void* buf, void** data, int rw);

// ---- super.cpp ----
void hfsplus_mark_mdb_dirty(super_block* sb);
int hfsplus_sync_fs(super_block* sb, int wait);

// ---- btree.cpp / bnode.cpp ----
hfsplus_btree* hfsplus_btree_open(super_block* sb, u32 id);
int hfsplus_grow_tree_file(hfsplus_btree* tree);
// The header record's values (node 0 at head) into the tree.
void hfsplus_btree_read_header(hfsplus_btree* tree, const u8* head);
void hfsplus_btree_close(hfsplus_btree* tree);
int hfsplus_btree_write(hfsplus_btree* tree);
hfsplus_bnode* hfsplus_bmap_alloc(hfsplus_btree* tree);
void hfsplus_bmap_free(hfsplus_bnode* node);
u32 hfsplus_calc_btree_clump_size(u32 block_size, u32 node_size, sector_t sectors, int cnid);

void hfsplus_bnode_read(hfsplus_bnode* node, void* buf, int off, int len);
u16 hfsplus_bnode_read_u16(hfsplus_bnode* node, int off);
u8 hfsplus_bnode_read_u8(hfsplus_bnode* node, int off);
void hfsplus_bnode_read_key(hfsplus_bnode* node, void* key, int off);
void hfsplus_bnode_write(hfsplus_bnode* node, const void* buf, int off, int len);
void hfsplus_bnode_write_u16(hfsplus_bnode* node, int off, u16 data);
void hfsplus_bnode_clear(hfsplus_bnode* node, int off, int len);
void hfsplus_bnode_copy(hfsplus_bnode* dst_node, int dst, hfsplus_bnode* src_node, int src, int len);
void hfsplus_bnode_move(hfsplus_bnode* node, int dst, int src, int len);
void hfsplus_bnode_unlink(hfsplus_bnode* node);
hfsplus_bnode* hfsplus_bnode_find(hfsplus_btree* tree, u32 num);
hfsplus_bnode* hfsplus_bnode_create(hfsplus_btree* tree, u32 num);
void hfsplus_bnode_get(hfsplus_bnode* node);
void hfsplus_bnode_put(hfsplus_bnode* node);
void hfsplus_bnode_drop_all(hfsplus_btree* tree);
int hfsplus_bnode_release_page(hfsplus_btree* tree, page* p);
bool hfs_bnode_need_zeroout(hfsplus_btree* tree);

// ---- bfind.cpp / brec.cpp ----
__must_check int hfsplus_find_init(hfsplus_btree* tree, hfsplus_find_cursor* fd);
void hfsplus_find_exit(hfsplus_find_cursor* fd);
int hfs_find_rec_by_key(hfsplus_bnode* bnode, hfsplus_find_cursor* fd, int* begin, int* end, int* cur_rec);
int hfs_find_1st_rec_by_cnid(hfsplus_bnode* bnode, hfsplus_find_cursor* fd, int* begin, int* end, int* cur_rec);
int __hfsplus_brec_find(hfsplus_bnode* bnode, hfsplus_find_cursor* fd, search_strategy_t rec_found);
int hfsplus_brec_find(hfsplus_find_cursor* fd, search_strategy_t do_key_compare);
// As hfsplus_brec_find, but a key below every key of the tree still ends
// in the first leaf (record -1), reached from the root so that each node on
// the way knows its parent: an insertion there rewrites and may split them.
int hfsplus_brec_find_leftmost(hfsplus_find_cursor* fd, search_strategy_t do_key_compare);
int hfsplus_brec_read(hfsplus_find_cursor* fd, void* rec, int rec_len);
int hfsplus_brec_goto(hfsplus_find_cursor* fd, int cnt);
// Stands fd on the record of its search key, or on the first after it when
// there is none (-ENOENT past the tree's last record).
int hfsplus_brec_find_from(hfsplus_find_cursor* fd);
u16 hfsplus_brec_lenoff(hfsplus_bnode* node, u16 rec, u16* off);
u16 hfsplus_brec_keylen(hfsplus_bnode* node, u16 rec);
int hfsplus_brec_insert(hfsplus_find_cursor* fd, const void* entry, int entry_len);
int hfsplus_brec_remove(hfsplus_find_cursor* fd);

// ---- unicode.cpp ----
int hfsplus_strcasecmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2);
int hfsplus_strcmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2);
int hfsplus_uni2asc(super_block* sb, const hfsplus_unistr* ustr, char* astr, int* len_p);
int hfsplus_asc2uni(super_block* sb, hfsplus_unistr* ustr, int max_unistr_len, const char* astr, int len);
extern const dentry_operations hfsplus_dentry_operations;

// ---- catalog.cpp ----
int hfsplus_cat_case_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);
int hfsplus_cat_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);
int hfsplus_cat_build_key(super_block* sb, hfsplus_btree_key* key, u32 parent, const qstr* str);
void hfsplus_cat_build_key_with_cnid(super_block* sb, hfsplus_btree_key* key, u32 parent);
int hfsplus_find_cat(super_block* sb, u32 cnid, hfsplus_find_cursor* fd);
int hfsplus_create_cat(u32 cnid, inode* dir, const qstr* str, inode* i);
int hfsplus_delete_cat(u32 cnid, inode* dir, const qstr* str);
int hfsplus_rename_cat(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name);
void hfsplus_cat_set_perms(inode* i, u8* perms);

// ---- extents.cpp / bitmap.cpp ----
int hfsplus_ext_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);
int hfsplus_ext_write_extent(inode* i);
int hfsplus_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create);
// Direct I/O of a fork, which has no holes: a write that starts past its
// backed end (`backed` bytes) would leave a gap only the buffered path fills
// with zeroes, so it is sent there (0 written); a failed write past the
// size is handed to write_failed.
ssize_t hfs_fork_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset, loff_t backed, get_block_t get_block,
                           void (*write_failed)(address_space* mapping, loff_t to));
int hfsplus_free_fork(super_block* sb, u32 cnid, const hfsplus_fork_raw* fork, int type);
int hfsplus_file_extend(inode* i, bool zeroout);
void hfsplus_file_truncate(inode* i);
void hfsplus_inode_read_fork(inode* i, const hfsplus_fork_raw* fork);
void hfsplus_inode_write_fork(inode* i, hfsplus_fork_raw* fork);
u32 hfsplus_block_allocate(super_block* sb, u32 size, u32 offset, u32* max);
int hfsplus_block_free(super_block* sb, u32 offset, u32 count);

// ---- inode.cpp ----
inode* hfsplus_iget(super_block* sb, unsigned long ino);
inode* hfsplus_new_inode(super_block* sb, u16 mode);
void hfsplus_delete_inode(inode* i);
int hfsplus_cat_read_inode(inode* i, hfsplus_find_cursor* fd);
int hfsplus_cat_write_inode(inode* i);
int hfsplus_write_inode(inode* i, void* wbc);
void hfsplus_evict_inode(inode* i);
int hfsplus_file_fsync(file* f, loff_t start, loff_t end, int datasync);
long hfsplus_ioctl(file* f, unsigned int cmd, unsigned long arg);
inode* hfsplus_alloc_inode(super_block* sb);
void hfsplus_destroy_inode(inode* i);
int hfsplus_init_inode_cache();
[[nodiscard]] int hfsplus_create_attr_tree_cache();
extern const address_space_ops hfsplus_aops;
extern const address_space_ops hfsplus_btree_aops;
extern const inode_operations hfsplus_file_inode_operations;
extern const file_operations hfsplus_file_operations;

// ---- dir.cpp ----
// A name's dentry carries the CNID of the catalog record it was found by
// (the link record's for a hard link).
static inline void set_dentry_cnid(dentry* d, u32 cnid) {
    d->d_fsdata = reinterpret_cast<void*>(static_cast<unsigned long>(cnid));
}
static inline u32 dentry_cnid(const dentry* d) { return static_cast<u32>(reinterpret_cast<unsigned long>(d->d_fsdata)); }
extern const inode_operations hfsplus_dir_inode_operations;
extern const file_operations hfsplus_dir_operations;

// ---- xattr.cpp ----
ssize_t hfsplus_listxattr(dentry* d, char* buffer, size_t size);
extern const xattr_handler* const hfsplus_xattr_handlers[];
int hfsplus_init_inode_security(inode* i, inode* dir, const qstr* qstr);
int hfsplus_delete_all_attrs(inode* dir, u32 cnid);
int hfsplus_attr_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2);
int hfsplus_attr_build_key(super_block* sb, hfsplus_btree_key* key, u32 cnid, const char* name);
// Without a name: the first record of cnid (-ENOENT when it has none).
int hfsplus_find_attr(super_block* sb, u32 cnid, const char* name, hfsplus_find_cursor* fd);
int hfsplus_attr_exists(inode* i, const char* name);
int hfsplus_create_attr(inode* i, const char* name, const void* value, size_t size);
int hfsplus_delete_attr(inode* i, const char* name);
int __hfsplus_delete_attr(inode* i, u32 cnid, hfsplus_find_cursor* fd);
ssize_t __hfsplus_getxattr(inode* i, const char* name, void* value, size_t size);
// No value removes the attribute.
int __hfsplus_setxattr(inode* i, const char* name, const void* value, size_t size, int flags);
int hfsplus_init_security(inode* i, inode* dir, const qstr* qstr);

static inline sector_t hfsplus_min_io_size(super_block* sb) {
    (void)sb;
    return 512;
}

static inline void mark_inode_dirty(inode* i) { __mark_inode_dirty(i, I_DIRTY); }
static inline void hfsplus_set_bytes(inode* i, loff_t bytes) {
    i->i_blocks = static_cast<u64>(bytes) >> 9;
    i->i_bytes = static_cast<u16>(bytes & 511);
}
