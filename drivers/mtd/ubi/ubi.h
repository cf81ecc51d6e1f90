// UBI's private records: the attached device, its volumes, the attach
// information a scan or a fastmap produces, wear-levelling entries and jobs,
// and the functions the UBI files call in one another.
#pragma once

#include <ulvek/cdev.h>
#include <ulvek/crc32.h>
#include <ulvek/device.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/miscdevice.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/ubi.h>
#include <ulvek/mutex.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rbtree.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

#include "ubi-media.h"

struct dentry;
struct kmem_cache;

constexpr int UBI_MAX_DEVICES = 32;
constexpr int UBI_FLASH_RETRIES = 3;  // retries of a failed read, erase or write
constexpr int UBI_WL_THRESHOLD = 4096;
constexpr int UBI_PROT_QUEUE_LEN = 10;
constexpr int UBI_DFS_DIR_LEN = 6 + 1;
constexpr int UBI_DEFAULT_BEB_PER1024 = 20;
constexpr int UBI_MAX_BEB_PER1024 = 768;
constexpr int EC_UNKNOWN = -1;
constexpr int UBI_INT_VOL_COUNT = 1;  // internal volumes in the volume array: the layout volume

// Positive results of the reads.
constexpr int UBI_HDR_EMPTY = 1;
constexpr int UBI_HDR_EMPTY_BITFLIPS = 2;
constexpr int UBI_HDR_BAD = 3;
constexpr int UBI_HDR_BAD_ECC = 4;
constexpr int UBI_READ_BITFLIPS = 5;

// Results of ubi_eba_copy_leb.
constexpr int UBI_COPY_RACE = 1;
constexpr int UBI_COPY_SRC_READ_ERR = 2;
constexpr int UBI_COPY_DST_READ_ERR = 3;
constexpr int UBI_COPY_DST_WRITE_ERR = 4;
constexpr int UBI_COPY_DST_BITFLIPS = 5;
constexpr int UBI_COPY_RETRY = 6;

// Results of the fastmap search and read.
constexpr int UBI_NO_FASTMAP = 1;
constexpr int UBI_BAD_FASTMAP = 2;

struct ubi_device;

#define ubi_msg(ubi, fmt, ...) pr_notice("ubi%d: " fmt "\n", (ubi)->ubi_num, ##__VA_ARGS__)
#define ubi_warn(ubi, fmt, ...) pr_warn("ubi%d warning: %s: " fmt "\n", (ubi)->ubi_num, __func__, ##__VA_ARGS__)
#define ubi_err(ubi, fmt, ...) pr_err("ubi%d error: %s: " fmt "\n", (ubi)->ubi_num, __func__, ##__VA_ARGS__)
#define ubi_gen_err(fmt, ...) pr_err("UBI error: " fmt "\n", ##__VA_ARGS__)
#define ubi_gen_warn(fmt, ...) pr_warn("UBI warning: " fmt "\n", ##__VA_ARGS__)

extern "C" void ubi_assert_failed(const char* func, unsigned line);
// A consistency check that only reports.
#define ubi_assert(expr)                                          \
    do {                                                          \
        if (unlikely(!(expr))) ubi_assert_failed(__func__, __LINE__); \
    } while (0)
// A check that guards memory (an index or a length about to be used): it
// reports, switches the device to read-only mode and is true when it
// failed, so the caller fails the operation instead of going on.
#define ubi_guard_failed(ubi, expr) \
    (unlikely(!(expr)) ? (ubi_guard_report((ubi), __func__, __LINE__), true) : false)
void ubi_guard_report(ubi_device* ubi, const char* func, unsigned line);

// A volume as the device holds it.
struct ubi_volume {
    device dev;
    ::cdev cdev;
    ubi_device* ubi;
    int vol_id;
    int ref_count;
    int readers;
    int writers;
    int exclusive;
    int metaonly;

    int reserved_pebs;
    int vol_type;  // UBI_DYNAMIC_VOL or UBI_STATIC_VOL
    int usable_leb_size;
    int used_ebs;
    int last_eb_bytes;
    long long used_bytes;
    int alignment;
    int data_pad;
    int name_len;
    char name[UBI_VOL_NAME_MAX + 1];

    int upd_ebs;
    int ch_lnum;
    long long upd_bytes;
    long long upd_received;
    void* upd_buf;

    int* eba_tbl;  // LEB -> PEB, -1 unmapped; changes under the LEB's write lock and fm_sem (read)
    unsigned checked : 1;
    unsigned corrupted : 1;
    unsigned upd_marker : 1;
    unsigned updating : 1;
    unsigned changing_leb : 1;
    unsigned direct_writes : 1;
};

struct ubi_volume_handle {
    ubi_volume* vol;
    int mode;
};

// One volume of a rename request.
struct ubi_rename_item {
    int new_name_len;
    char new_name[UBI_VOL_NAME_MAX + 1];
    int remove;  // removed because another volume takes its name
    ubi_volume_handle* desc;
    list_link list;
};

// Wear-levelling entry: one per good PEB wear levelling knows.
struct ubi_wl_entry {
    union {  // a tree node, or a link in a protection-queue slot
        rbtree_node rb;
        list_link list;
    };
    int ec;
    int pnum;
};

// A lock of one LEB, alive while somebody holds or waits for it.
struct ubi_ltree_entry {
    rbtree_node rb;
    int vol_id;
    int lnum;
    int users;
    rw_semaphore mutex;
};

// A pool of free PEBs handed out between two fastmap writes.
struct ubi_fm_pool {
    int pebs[FM_POOL_SIZE_MAX];
    int used;
    int size;
    int max_size;
};

// The fastmap on flash, as the device remembers it.
struct ubi_fm_layout {
    ubi_wl_entry* e[FM_BLOCK_LIMIT];
    int to_be_tortured[FM_BLOCK_LIMIT];
    int used_blocks;
    int max_pool_size;
    int max_wl_pool_size;
};

struct ubi_work {
    list_link list;
    int (*func)(ubi_device* ubi, ubi_work* wrk, int shutdown);
    ubi_wl_entry* e;
    int vol_id;
    int lnum;
    int torture;
    int anchor;
};

struct ubi_device {
    // Identity.
    ::cdev cdev;
    device dev;
    int ubi_num;
    char ubi_name[sizeof("ubi") + 5];
    int vol_count;
    ubi_volume* volumes[UBI_VOLUME_SLOTS + 1];
    spinlock volumes_lock;  // guards: volumes, vol_count, the PEB counts, every volume's ref_count and open counts
    int ref_count;          // guards: ubi_devices_lock
    int image_seq;

    // PEB accounting.
    int rsvd_pebs;
    int avail_pebs;
    int beb_rsvd_pebs;
    int beb_rsvd_level;
    int bad_peb_limit;

    // Volume table.
    int autoresize_vol_id;
    int vtbl_slots;
    int vtbl_size;
    ubi_vtbl_record* vtbl;
    mutex device_mutex;  // guards: volume-table changes and volume notifications

    int max_ec;
    int mean_ec;

    // Eraseblock association.
    unsigned long long global_sqnum;  // guards: ltree_lock
    spinlock ltree_lock;
    rbtree_root ltree;  // guards: ltree_lock
    mutex alc_mutex;

    // Fastmap.
    int fm_disabled;
    ubi_fm_layout* fm;
    ubi_fm_pool fm_pool;     // guards: wl_lock
    ubi_fm_pool fm_wl_pool;  // guards: wl_lock
    rw_semaphore fm_sem;     // read: LEB map changes; write: a fastmap being written
    mutex fm_mutex;          // one fastmap reader or writer
    void* fm_buf;
    size_t fm_size;
    work_item fm_work;
    int fm_wanted;  // guards: wl_lock. The first fastmap waits for free PEBs, an anchor among them

    // Wear levelling; every field guarded by wl_lock unless said otherwise.
    rbtree_root used;
    rbtree_root erroneous;
    rbtree_root free;
    int free_count;
    rbtree_root scrub;
    list_link pq[UBI_PROT_QUEUE_LEN];
    int pq_head;
    spinlock wl_lock;
    mutex move_mutex;
    rw_semaphore work_sem;
    int wl_scheduled;
    ubi_wl_entry** lookuptbl;
    ubi_wl_entry* move_from;
    ubi_wl_entry* move_to;
    int move_to_put;
    list_link works;
    int works_count;
    task_struct* bgt_thread;
    int thread_enabled;
    char bgt_name[sizeof("ubi_bgt%dd") + 2];

    // I/O and geometry.
    long long flash_size;
    int peb_count;
    int peb_size;
    int bad_peb_count;
    int good_peb_count;
    int corr_peb_count;
    int erroneous_peb_count;
    int max_erroneous;
    int min_io_size;
    int hdrs_min_io_size;
    int ro_mode;
    int leb_size;
    int leb_start;
    int ec_hdr_alsize;
    int vid_hdr_alsize;
    int vid_hdr_offset;
    int vid_hdr_aloffset;
    int vid_hdr_shift;
    unsigned bad_allowed : 1;
    unsigned nor_flash : 1;
    int max_write_size;
    mtd_device* mtd;
    void* peb_buf;  // one PEB, guarded by buf_mutex
    mutex buf_mutex;
    mutex ckvol_mutex;

    // Debugging knobs.
    unsigned chk_gen : 1;
    unsigned chk_io : 1;
    unsigned tst_disable_bgt : 1;
    unsigned tst_emulate_bitflips : 1;
    unsigned tst_emulate_io_failures : 1;
    char dfs_dir_name[UBI_DFS_DIR_LEN + 1];
    dentry* dfs_dir;
    dentry* dfs_files[5];
};

// Attach information: one PEB.
struct ubi_ainf_peb {
    int ec;
    int pnum;
    int vol_id;
    int lnum;
    unsigned scrub : 1;
    unsigned copy_flag : 1;
    unsigned long long sqnum;
    union {  // a node of its volume's tree, or a link in one of the lists
        rbtree_node rb;
        list_link list;
    };
};

// Attach information: one volume.
struct ubi_ainf_vol {
    int vol_id;
    int highest_lnum;
    int leb_count;
    int vol_type;
    int used_ebs;
    int last_data_size;
    int data_pad;
    int compat;
    rbtree_node rb;
    rbtree_root root;
};

struct ubi_attach_info {
    rbtree_root volumes;
    list_link corr;
    list_link free;
    list_link erase;
    list_link alien;
    int corr_peb_count;
    int empty_peb_count;
    int alien_peb_count;
    int bad_peb_count;
    int maybe_bad_peb_count;
    int vols_found;
    int highest_vol_id;
    int is_empty;
    int min_ec;
    int max_ec;
    unsigned long long max_sqnum;
    int mean_ec;
    u64 ec_sum;
    int ec_count;
    kmem_cache* aeb_slab_cache;
    ubi_ec_hdr* ech;  // the scan's header buffers
    void* vid_buf;
};

extern "C" {
// Registry (build.cpp).
extern spinlock ubi_devices_lock;
extern mutex ubi_devices_mutex;
extern blocking_notifier_chain ubi_notifiers;
extern kmem_cache* ubi_wl_entry_slab;
extern class_* ubi_class;
extern const file_operations ubi_vol_cdev_operations;
extern const file_operations ubi_cdev_operations;
extern const file_operations ubi_ctrl_cdev_operations;
extern miscdevice ubi_ctrl_cdev;
}

// io.cpp
int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len);
int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len);
int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture);
int ubi_io_is_bad(const ubi_device* ubi, int pnum);
int ubi_io_mark_bad(ubi_device* ubi, int pnum);
int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose);
int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr);
int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr, int verbose);
int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr);
int ubi_io_init(ubi_device* ubi, int max_beb_per1024);
int ubi_self_check_all_ff(ubi_device* ubi, int pnum, int offset, int len);
static inline int ubi_io_read_data(const ubi_device* ubi, void* buf, int pnum, int offset, int len) {
    return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_start, len);
}
static inline int ubi_io_write_data(ubi_device* ubi, const void* buf, int pnum, int offset, int len) {
    return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_start, len);
}
int ubi_vid_hdr_check(const ubi_device* ubi, const ubi_vid_hdr* vid_hdr);

// A zeroed VID header buffer of vid_hdr_alsize bytes; the header starts
// vid_hdr_shift bytes into it.
ubi_vid_hdr* ubi_zalloc_vid_hdr(const ubi_device* ubi, gfp_t gfp_flags);
void ubi_free_vid_hdr(const ubi_device* ubi, ubi_vid_hdr* vid_hdr);

// attach.cpp
int ubi_attach(ubi_device* ubi, int force_scan);
int ubi_add_to_av(ubi_device* ubi, ubi_attach_info* ai, int pnum, int ec, const ubi_vid_hdr* vid_hdr, int bitflips);
int ubi_compare_lebs(ubi_device* ubi, const ubi_ainf_peb* aeb, int pnum, const ubi_vid_hdr* vid_hdr);
ubi_ainf_vol* ubi_find_av(const ubi_attach_info* ai, int vol_id);
void ubi_remove_av(ubi_attach_info* ai, ubi_ainf_vol* av);
ubi_ainf_peb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_info* ai);
void ubi_calculate_reserved(ubi_device* ubi);
void ubi_update_reserved(ubi_device* ubi);
int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length);
int ubi_check_volume(ubi_device* ubi, int vol_id);
int ubi_check_pattern(const void* buf, u8 patt, int size);
int ubi_calc_bad_peb_limit(ubi_device* ubi, int max_beb_per1024);
ubi_attach_info* ubi_alloc_ai(const char* slab_name);
void ubi_destroy_ai(ubi_attach_info* ai);
// Gives `dst` the contents of `src` (which is freed), dropping its own.
void ubi_ai_replace(ubi_attach_info* dst, ubi_attach_info* src);
int scan_peb(ubi_device* ubi, ubi_attach_info* ai, int pnum, int* vid, unsigned long long* sqnum);
int scan_all(ubi_device* ubi, ubi_attach_info* ai, int start);
void ubi_free_aeb(ubi_attach_info* ai, ubi_ainf_peb* aeb);
ubi_ainf_peb* ubi_alloc_aeb(ubi_attach_info* ai, int pnum, int ec);
ubi_ainf_vol* ubi_add_av(ubi_attach_info* ai, int vol_id, int* created);

// vtbl.cpp
int ubi_read_volume_table(ubi_device* ubi, ubi_attach_info* ai);
int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec);
int ubi_vtbl_rename_volumes(ubi_device* ubi, list_link* rename_list);
int vtbl_check(const ubi_device* ubi, const ubi_vtbl_record* vtbl);

// eba.cpp
unsigned long long ubi_next_sqnum(ubi_device* ubi);
int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum);
int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len, int check);
int ubi_eba_read_leb_sg(ubi_device* ubi, ubi_volume* vol, ubi_sg_cursor* sgl, int lnum, int offset, int len,
                        int check);
int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len);
int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, int used_ebs);
int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len);
int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, ubi_vid_hdr* vid_hdr);
int ubi_eba_init(ubi_device* ubi, ubi_attach_info* ai);
int self_check_eba(ubi_device* ubi, ubi_attach_info* ai_fastmap, ubi_attach_info* ai_scan);
int is_error_sane(int err);
void ubi_ro_mode(ubi_device* ubi);

// wl.cpp
int ubi_wl_get_peb(ubi_device* ubi);
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture);
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum);
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum);
int ubi_wl_init(ubi_device* ubi, ubi_attach_info* ai);
void ubi_wl_close(ubi_device* ubi);
int ubi_thread(void* u);
void ubi_refill_pools(ubi_device* ubi);
ubi_wl_entry* ubi_wl_get_fm_peb(ubi_device* ubi, int anchor);
int ubi_wl_put_fm_peb(ubi_device* ubi, ubi_wl_entry* fm_e, int lnum, int torture);
int ubi_ensure_anchor_pebs(ubi_device* ubi);
bool ubi_wl_fm_pebs_free(ubi_device* ubi, int blocks);
int ubi_is_erase_work(const ubi_work* wrk);
void update_fastmap_work_fn(work_item* wrk);
// Free-tree and protection-queue walks for the fastmap writer (wl_lock held).
ubi_wl_entry* ubi_wl_first(rbtree_root* root);

// fastmap.cpp
size_t ubi_calc_fm_size(const ubi_device* ubi);
int ubi_scan_fastmap(ubi_device* ubi, ubi_attach_info* ai, int fm_anchor);
int ubi_update_fastmap(ubi_device* ubi);

// build.cpp
int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024);
int ubi_detach_mtd_dev(int ubi_num, int anyway);
ubi_device* ubi_get_device(int ubi_num);
void ubi_put_device(ubi_device* ubi);
ubi_device* ubi_get_by_major(int major);
int ubi_major2num(int major);
int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, int ntype);
int ubi_notify_all(ubi_device* ubi, int ntype, notifier* nb);
int ubi_enumerate_volumes(notifier* nb);
void ubi_free_internal_volumes(ubi_device* ubi);
extern int ubi_fm_autoconvert;

// kapi.cpp
void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi);

// vmt.cpp
struct ubi_mkvol_req;
int ubi_create_volume(ubi_device* ubi, ubi_mkvol_req* req);
int ubi_remove_volume(ubi_volume_handle* desc, int keep_table);
int ubi_resize_volume(ubi_volume_handle* desc, int reserved_pebs);
int ubi_rename_volumes(ubi_device* ubi, list_link* rename_list);
int ubi_add_volume(ubi_device* ubi, ubi_volume* vol);
void ubi_free_volume(ubi_device* ubi, ubi_volume* vol);
int self_check_volumes(ubi_device* ubi);

// upd.cpp
int ubi_start_update(ubi_device* ubi, ubi_volume* vol, long long bytes);
int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const void* buf, int count);
struct ubi_lebch_req;
int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_lebch_req* req);
int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const void* buf, int count);

// debug.cpp
int ubi_debugfs_init();
void ubi_debugfs_exit();
int ubi_debugfs_init_dev(ubi_device* ubi);
void ubi_debugfs_exit_dev(ubi_device* ubi);
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len);
void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr);
void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr);
void ubi_dump_vol_info(const ubi_volume* vol);
void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx);
void ubi_dump_av(const ubi_ainf_vol* av);
void ubi_dump_aeb(const ubi_ainf_peb* aeb, int type);
void ubi_dump_mkvol_req(const ubi_mkvol_req* req);
u32 ubi_prandom();

// Index of a volume id in the device's volume array.
static inline int vol_id2idx(const ubi_device* ubi, int vol_id) {
    if (vol_id >= UBI_FIRST_INTERNAL_ID) return vol_id - UBI_FIRST_INTERNAL_ID + ubi->vtbl_slots;
    return vol_id;
}
static inline int idx2vol_id(const ubi_device* ubi, int idx) {
    if (idx >= ubi->vtbl_slots) return idx - ubi->vtbl_slots + UBI_FIRST_INTERNAL_ID;
    return idx;
}
// The volume array slot of an id, or -1 for an id the device cannot hold.
static inline int ubi_vol_index(const ubi_device* ubi, int vol_id) {
    if (vol_id >= 0 && vol_id < ubi->vtbl_slots) return vol_id;
    if (vol_id == VTBL_VOLUME_ID) return ubi->vtbl_slots;
    return -1;
}

static inline int ubi_is_fm_vol(int vol_id) {
    return vol_id == FM_SUPER_VOLUME_ID || vol_id == FM_DATA_VOLUME_ID;
}

// The CRC of every UBI record.
static inline u32 ubi_crc(const void* p, size_t len) { return crc32(UBI_CRC_SEED, p, len); }

// Whether a PEB belongs to the current fastmap.
static inline bool ubi_is_fm_block(const ubi_device* ubi, int pnum) {
    if (!ubi->fm) return false;
    for (int i = 0; i < ubi->fm->used_blocks; i++)
        if (ubi->fm->e[i]->pnum == pnum) return true;
    return false;
}

// Checks the device's `ro_mode` flag.
static inline bool ubi_ro(const ubi_device* ubi) { return read_once(ubi->ro_mode); }
