// UBIFS mounting: opening the UBI volume, the mount sequence (superblock,
// master node, LEB properties, journal replay), reading inodes, and the
// super-block operations.
#include <ulvek/backing-dev.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/fs.h>
#include <ulvek/kstrtox.h>
#include <ulvek/kthread.h>
#include <ulvek/math64.h>
#include <ulvek/parser.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmalloc.h>

#include "../internal.h"
#include "ubifs.h"

namespace {

// Mounts, remounts and unmounts UBIFS volumes and turns on-flash inode nodes into VFS inodes. One
// ubifs_info carries the state: ubifs_mount allocates it, sb_set attaches it to the super block,
// ubifs_fill_super and mount_ubifs fill it, and kill_ubifs_super frees it last. The mount runs in
// stages, since sizes from the superblock and then the master node are needed by later steps.
// ro_mount decides which steps may write; remount_rw builds the write side later and remount_ro
// removes it. umount_mutex is held across the mount sequence, mode changes and teardown, which
// keeps the memory shrinker away.
constinit kmem_cache* ubifs_inode_slab = nullptr;

// ---- opening the volume ----

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// "ubiX_Y", "ubiY", "ubi:NAME", "ubiX:NAME" (or '!' for ':'), or a
// volume's device path.
ubi_volume_handle* open_ubi(const char* name, int mode) {
    // A device path is tried first; the name forms below are parsed whenever that fails, whatever
    // the error was.
    ubi_volume_handle* ubi = ubi_open_volume_path(name, mode);
    if (!IS_ERR(ubi)) return ubi;
    if (strncmp(name, "ubi", 3) != 0) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    // Without a device number the name is looked up on device 0. An empty name after the separator
    // falls through and is refused by the digit test.
    if ((name[3] == ':' || name[3] == '!') && name[4] != '\0') return ubi_open_volume_nm(0, name + 4, mode);
    if (!is_digit(name[3])) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    char* endptr;
    // Base 0 lets simple_strtoul accept hex and octal as well, so "ubi010" yields 8. A lone number
    // is a volume on device 0: "ubi3" opens volume 3 there.
    int dev = static_cast<int>(simple_strtoul(name + 3, &endptr, 0));
    if (*endptr == '\0') return ubi_open_volume(0, dev, mode);
    if (*endptr == '_' && is_digit(endptr[1])) {
        // "ubi1_4" gives device 1 and volume 4; "ubi1_4x" leaves endptr at the x and is refused.
        int vol = static_cast<int>(simple_strtoul(endptr + 1, &endptr, 0));
        if (*endptr != '\0') return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
        return ubi_open_volume(dev, vol, mode);
    }
    if ((*endptr == ':' || *endptr == '!') && endptr[1] != '\0') return ubi_open_volume_nm(dev, endptr + 1, mode);
    return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
}

// Sets up locks, lists and trees early, so that a failed mount can walk them while they are still
// empty. The UBI handle is used to fill in the volume and device facts and is not stored in c. A
// null result stands for either failure, and ubifs_mount reports both as -ENOMEM.
ubifs_info* alloc_ubifs_info(ubi_volume_handle* ubi) {
    auto* c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
    if (!c) return nullptr;
    spin_lock_init(&c->cnt_lock);
    spin_lock_init(&c->buds_lock);
    spin_lock_init(&c->cs_lock);
    spin_lock_init(&c->space_lock);
    init_rwsem(&c->commit_sem);
    mutex_init(&c->lp_mutex);
    mutex_init(&c->tnc_mutex);
    mutex_init(&c->log_mutex);
    mutex_init(&c->umount_mutex);
    c->buds = RB_ROOT;
    INIT_LIST_HEAD(&c->old_buds);
    INIT_LIST_HEAD(&c->mounted_link);
    INIT_LIST_HEAD(&c->uncategorized_list);
    INIT_LIST_HEAD(&c->empty_leb_list);
    INIT_LIST_HEAD(&c->freeable_leb_list);
    INIT_LIST_HEAD(&c->freeable_index_list);
    INIT_LIST_HEAD(&c->replay_list);
    INIT_LIST_HEAD(&c->replay_buds);
    INIT_LIST_HEAD(&c->unclean_leb_list);
    INIT_LIST_HEAD(&c->idx_gc);
    init_waitqueue_head(&c->cmt_wq);
    spin_lock_init(&c->orphan_lock);
    mutex_init(&c->write_reserve_mutex);
    mutex_init(&c->bu_mutex);
    c->orph_tree = RB_ROOT;
    c->size_tree = RB_ROOT;
    INIT_LIST_HEAD(&c->orph_list);
    INIT_LIST_HEAD(&c->orph_new);
    c->no_chk_data_crc = 1;
    c->highest_inum = UBIFS_FIRST_INO;
    c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
    ubi_get_volume_info(ubi, &c->vi);
    if (ubi_get_device_info(c->vi.ubi_num, &c->di)) {
        kfree(c);
        return nullptr;
    }
    return c;
}

// ---- the mount sequence ----

int init_constants_early(ubifs_info* c) {
    // Any of the next three conditions sets ro_media, and mount_ubifs then refuses a writable
    // mount.
    if (c->vi.corrupted) {
        ubifs_warn(c, "UBI volume is corrupted - read-only mode");
        c->ro_media = 1;
    }
    if (c->di.ro_mode) {
        ubifs_msg(c, "read-only UBI device");
        c->ro_media = 1;
    }
    if (c->vi.vol_type == UBI_STATIC_VOL) {
        ubifs_msg(c, "static UBI volume - read-only mode");
        c->ro_media = 1;
    }
    c->leb_cnt = c->vi.size;
    c->leb_size = c->vi.usable_leb_size;
    c->leb_start = c->di.leb_start;
    c->half_leb_size = c->leb_size / 2;
    c->min_io_size = c->di.min_io_size;
    c->min_io_shift = __builtin_ctz(c->min_io_size);
    c->max_write_size = c->di.max_write_size;
    c->max_write_shift = __builtin_ctz(c->max_write_size);

    if (c->leb_size < UBIFS_MIN_LEB_SZ) {
        ubifs_err(c, "too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ);
        return -EINVAL;
    }
    if (c->leb_cnt < UBIFS_MIN_LEB_CNT) {
        ubifs_err(c, "too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_CNT);
        return -EINVAL;
    }
    // The rounding masks need a power of two: x & (x - 1) is 0 for 2048 but not for 3000. Under
    // the same condition the trailing-zero count taken above is the exact logarithm, 11 for 2048.
    if (c->min_io_size <= 0 || (c->min_io_size & (c->min_io_size - 1))) {
        ubifs_err(c, "bad min. I/O size %d", c->min_io_size);
        return -EINVAL;
    }
    // The largest write must be a power-of-two multiple of the smallest one: 16384 goes with 2048,
    // while 1024 does not.
    if (c->max_write_size < c->min_io_size || c->max_write_size % c->min_io_size ||
        (c->max_write_size & (c->max_write_size - 1))) {
        ubifs_err(c, "bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
        return -EINVAL;
    }
    // NOR flash writes single bytes; nodes are 8-aligned anyway.
    if (c->min_io_size < 8) {
        c->min_io_size = 8;
        c->min_io_shift = 3;
        // Raising min_io_size must not leave max_write_size below it, which the check above has
        // just ruled out.
        if (c->max_write_size < 8) {
            c->max_write_size = 8;
            c->max_write_shift = 3;
        }
    }
    // Rounds up to the I/O unit: with 2048, 100 becomes 2048 and 2049 becomes 4096. It reads
    // min_io_size when called, so it must be used after the raise to 8.
    auto align_io = [c](int x) { return (x + c->min_io_size - 1) & ~(c->min_io_size - 1); };
    c->ref_node_alsz = align_io(UBIFS_REF_NODE_SZ);
    c->mst_node_alsz = align_io(UBIFS_MST_NODE_SZ);

    // Types given no maximum below keep 0; their single size is the one in ranges_min.
    for (int t = 0; t < UBIFS_NODE_TYPES_CNT; t++) c->ranges_max[t] = 0;
    c->ranges_min[UBIFS_PAD_NODE] = UBIFS_PAD_NODE_SZ;
    c->ranges_min[UBIFS_SB_NODE] = UBIFS_SB_NODE_SZ;
    c->ranges_min[UBIFS_MST_NODE] = UBIFS_MST_NODE_SZ;
    c->ranges_min[UBIFS_REF_NODE] = UBIFS_REF_NODE_SZ;
    c->ranges_min[UBIFS_TRUN_NODE] = UBIFS_TRUN_NODE_SZ;
    c->ranges_min[UBIFS_CS_NODE] = UBIFS_CS_NODE_SZ;
    c->ranges_min[UBIFS_INO_NODE] = UBIFS_INO_NODE_SZ;
    c->ranges_max[UBIFS_INO_NODE] = UBIFS_MAX_INO_NODE_SZ;
    // The smallest orphan node accepted carries one 64-bit entry after its fixed part.
    c->ranges_min[UBIFS_ORPH_NODE] = UBIFS_ORPH_NODE_SZ + sizeof(u64);
    c->ranges_max[UBIFS_ORPH_NODE] = c->leb_size;
    c->ranges_min[UBIFS_DENT_NODE] = UBIFS_DENT_NODE_SZ;
    c->ranges_max[UBIFS_DENT_NODE] = UBIFS_MAX_DENT_NODE_SZ;
    c->ranges_min[UBIFS_XENT_NODE] = UBIFS_DENT_NODE_SZ;
    c->ranges_max[UBIFS_XENT_NODE] = UBIFS_MAX_DENT_NODE_SZ;
    c->ranges_min[UBIFS_DATA_NODE] = UBIFS_DATA_NODE_SZ;
    c->ranges_max[UBIFS_DATA_NODE] = UBIFS_MAX_DATA_NODE_SZ;
    // Narrowed once the key length and fanout are known.
    c->ranges_min[UBIFS_IDX_NODE] = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ;
    c->ranges_max[UBIFS_IDX_NODE] = 0x7FFFFFFF;

    c->dead_wm = align_io(UBIFS_DATA_NODE_SZ + 8);
    // Covers the largest node, which is why check_free_space takes it as the least room for a
    // writable mount.
    c->dark_wm = align_io(UBIFS_MAX_NODE_SZ);
    // The tail lost when a LEB is packed with data nodes of maximum size. For a LEB of 126976
    // bytes and nodes of 4144, 30 nodes fit and 2656 bytes are left.
    c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    c->max_bu_buf_len = BULK_READ_MAX * UBIFS_MAX_DATA_NODE_SZ;
    // Capped at one LEB; bu_init may lower it further when memory is short.
    if (c->max_bu_buf_len > c->leb_size) c->max_bu_buf_len = c->leb_size;
    // The worst cases budgeting reserves: a full page, an inode, the longest entry.
    c->page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c->inode_budget = UBIFS_INO_NODE_SZ;
    c->dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    c->max_inode_sz = 1LL << (UBIFS_BLOCK_SHIFT + UBIFS_S_KEY_BLOCK_BITS);
    return 0;
}

// Second stage of the constants. It uses the LEB counts, fanout, key length, head count and
// journal limits of the superblock, so it has to follow ubifs_read_superblock.
int init_constants_sb(ubifs_info* c) {
    c->main_bytes = static_cast<long long>(c->main_lebs) * c->leb_size;
    c->max_znode_sz = sizeof(ubifs_znode) + c->fanout * sizeof(ubifs_zbranch);
    // An index node holds from one to fanout branches, each with its key. These exact limits
    // replace the loose ones set by init_constants_early.
    c->ranges_min[UBIFS_IDX_NODE] = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len;
    c->min_idx_node_sz = ubifs_align8(c->ranges_min[UBIFS_IDX_NODE]);
    c->ranges_max[UBIFS_IDX_NODE] = UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len) * c->fanout;
    c->max_idx_node_sz = ubifs_align8(c->ranges_max[UBIFS_IDX_NODE]);

    // A commit start node and one reference node for each journal head must fit together in a
    // single LEB.
    int tmp = (UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt + c->min_io_size - 1) & ~(c->min_io_size - 1);
    if (tmp > c->leb_size) {
        ubifs_err(c, "too small LEB size %d, at least %d needed", c->leb_size, tmp);
        return -EINVAL;
    }
    // With max_bud_bytes 8388608 and leb_size 126976 this gives 67 buds. If ref_node_alsz is 2048,
    // their references take 137216 bytes, or two LEBs, and the extra one makes the log at least 3
    // LEBs.
    c->max_bud_cnt = static_cast<int>(div_u64(c->max_bud_bytes + c->leb_size - 1, c->leb_size));
    tmp = static_cast<int>((static_cast<long long>(c->ref_node_alsz) * c->max_bud_cnt + c->leb_size - 1) /
                           c->leb_size) + 1;
    if (c->log_lebs < tmp) {
        ubifs_err(c, "too small log %d LEBs, required min. %d LEBs", c->log_lebs, tmp);
        return -EINVAL;
    }
    // The background commit threshold is 13/16 of the bud limit, 6815744 for 8388608, with a floor
    // of jhead_cnt + 1 LEBs and one byte. max_bud_bytes is then kept at least a LEB above that
    // floor, which leaves room for writing while a background commit gets going.
    c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
    long long min_bg = static_cast<long long>(c->jhead_cnt + 1) * c->leb_size + 1;
    if (c->bg_bud_bytes < min_bg) c->bg_bud_bytes = min_bg;
    if (c->max_bud_bytes < min_bg + c->leb_size) c->max_bud_bytes = min_bg + c->leb_size;
    int err = ubifs_calc_lpt_geom(c);
    if (err) return err;
    // A tail smaller than the largest index node may be unusable, so it is not counted as index
    // space.
    c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
    return 0;
}

// Last stage of the constants. ubifs_statfs reports block_cnt and report_rp_size, so these are
// estimates for users rather than exact capacity: block_cnt leaves out jhead_cnt + 3 main LEBs and
// the leb_overhead tail of the others.
void init_constants_master(ubifs_info* c) {
    c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    c->report_rp_size = ubifs_reported_space(c, c->rp_size);
    long long tmp64 = static_cast<long long>(c->main_lebs - 3 - c->jhead_cnt) * (c->leb_size - c->leb_overhead);
    c->block_cnt = static_cast<int>(ubifs_reported_space(c, tmp64) >> UBIFS_BLOCK_SHIFT);
}

// A head's write-buffer reached the flash: the bud's free space shrinks
// and padding becomes dirt.
int bud_wbuf_callback(ubifs_info* c, int lnum, int free, int pad) {
    return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

// On failure the heads built so far stay in c->jheads. kcalloc zeroed the remaining ones, so
// free_wbufs can run over the whole array.
int alloc_jheads(ubifs_info* c) {
    c->jheads = static_cast<ubifs_jhead*>(kcalloc(c->jhead_cnt, sizeof(ubifs_jhead), GFP_KERNEL));
    if (!c->jheads) return -ENOMEM;
    for (int i = 0; i < c->jhead_cnt; i++) {
        INIT_LIST_HEAD(&c->jheads[i].buds_list);
        int err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
        if (err) return err;
        c->jheads[i].wbuf.sync_callback = bud_wbuf_callback;
        c->jheads[i].wbuf.jhead = i;
        c->jheads[i].grouped = i != GCHD;
        // The garbage collector flushes its head itself.
        c->jheads[i].wbuf.no_timer = i == GCHD;
    }
    return 0;
}

// Copes with a mount that failed before alloc_jheads, and clears the pointer so that another call
// does nothing.
void free_wbufs(ubifs_info* c) {
    if (!c->jheads) return;
    for (int i = 0; i < c->jhead_cnt; i++) {
        kfree(c->jheads[i].wbuf.buf);
        kfree(c->jheads[i].wbuf.inodes);
    }
    kfree(c->jheads);
    c->jheads = nullptr;
}

// Marks the LEB reserved for garbage collection as taken, with leb_size bytes free and no dirt, so
// that it is accounted as taken and empty and is not handed out for other data. A gc_lnum of -1
// means that none is reserved.
int take_gc_lnum(ubifs_info* c) {
    if (c->gc_lnum == -1) {
        ubifs_err(c, "no LEB for GC");
        return -EINVAL;
    }
    return ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LEB_TAKEN, 0, 0);
}

// Drops the in-memory results of replay and recovery along with the index tree. A mount that
// failed before replay can call it too, since alloc_ubifs_info left these lists and trees empty.
void destroy_journal(ubifs_info* c) {
    ubifs_destroy_unclean_lebs(c);
    ubifs_destroy_size_tree(c);
    ubifs_destroy_idx_gc(c);
    ubifs_tnc_close(c);
    ubifs_destroy_buds(c);
}

// kthread_create leaves the new thread asleep, so c->bgt is set before the thread first runs.
int start_bgt(ubifs_info* c) {
    task_struct* t = kthread_create(ubifs_bg_thread, c, "%s", c->bgt_name);
    if (IS_ERR(t)) {
        int err = PTR_ERR(t);
        ubifs_err(c, "cannot spawn \"%s\", error %d", c->bgt_name, err);
        return err;
    }
    c->bgt = t;
    wake_up_process(t);
    return 0;
}

// kthread_stop waits until the thread has exited. Clearing bgt makes a repeated call harmless,
// which matters because ubifs_put_super and then free_mount_state both get here.
void stop_bgt(ubifs_info* c) {
    if (!c->bgt) return;
    kthread_stop(c->bgt);
    c->bgt = nullptr;
}

// A writable mount needs room for GC to make free LEBs from dirty ones.
int check_free_space(ubifs_info* c) {
    ubifs_assert(c->dark_wm > 0);
    if (c->lst.total_free + c->lst.total_dirty >= c->dark_wm) return 0;
    ubifs_err(c, "insufficient free space to mount in R/W mode");
    ubifs_dump_budg(c);
    ubifs_dump_lprops(c);
    return -ENOSPC;
}

// The shared bulk-read buffer; without memory for it bulk reads are off.
void bu_init(ubifs_info* c) {
    ubifs_assert(c->bulk_read == 1);
    // A buffer left by the mount or an earlier remount is kept.
    if (c->shared_bulk_info.buf) return;
    for (;;) {
        c->shared_bulk_info.buf = kmalloc(c->max_bu_buf_len, GFP_KERNEL | __GFP_NOWARN);
        if (c->shared_bulk_info.buf) break;
        // There are at most two attempts: the full length, then UBIFS_KMALLOC_OK. When the smaller
        // size fails as well, the option is recorded as no_bulk_read, so ubifs_show_options prints
        // what is in force.
        if (c->max_bu_buf_len <= UBIFS_KMALLOC_OK) {
            ubifs_warn(c, "cannot allocate %d bytes of memory for bulk-read, disabling it", c->max_bu_buf_len);
            c->mount_opts.bulk_read = 1;
            c->bulk_read = 0;
            return;
        }
        c->max_bu_buf_len = UBIFS_KMALLOC_OK;
    }
    c->bulk_read_buf_max = c->max_bu_buf_len;
}

// A remount can get here while files are being read, so bu_mutex keeps the shared buffer from
// being freed under its holder.
static void bu_free(ubifs_info* c) {
    mutex_lock(&c->bu_mutex);
    kfree(c->shared_bulk_info.buf);
    c->shared_bulk_info.buf = nullptr;
    mutex_unlock(&c->bu_mutex);
}

// Undoes mount_ubifs from whatever point it reached: buffers not yet allocated are null from
// kzalloc, which kfree and vfree accept. The background thread has to stop first, because it works
// on the structures released after it.
void free_mount_state(ubifs_info* c) {
    stop_bgt(c);
    destroy_journal(c);
    free_wbufs(c);
    ubifs_free_orphans(c);
    ubifs_lpt_free(c, 0);
    kfree(c->mst_node);
    c->mst_node = nullptr;
    kfree(c->commit_idx_buf);
    c->commit_idx_buf = nullptr;
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    bu_free(c);
    vfree(c->sbuf);
    c->sbuf = nullptr;
    kfree(c->bottom_up_buf);
    c->bottom_up_buf = nullptr;
}

// Expects umount_mutex held, and ro_mount, probing and the parsed options already set by
// ubifs_fill_super. Once allocation has begun, failures leave through out_free, or through
// out_list after c has joined ubifs_infos.
int mount_ubifs(ubifs_info* c) {
    int err = init_constants_early(c);
    if (err) return err;

    c->empty = 1;
    // One mapped LEB proves that the volume has content, so the search stops at the first. An
    // entirely unmapped volume would have to be formatted, which needs writing.
    for (int lnum = 0; lnum < c->leb_cnt; lnum++) {
        cond_resched();
        err = ubifs_is_mapped(c, lnum);
        if (err < 0) return err;
        if (err == 1) {
            c->empty = 0;
            break;
        }
    }
    if (c->empty && (c->ro_mount || c->ro_media)) {
        ubifs_err(c, "can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
        return -EROFS;
    }
    // A writable mount of read-only media fails outright; it is not quietly turned into a
    // read-only one.
    if (c->ro_media && !c->ro_mount) {
        ubifs_err(c, "cannot mount read-write - read-only media");
        return -EROFS;
    }

    // Set ahead so that the allocation checks below can jump straight to out_free.
    err = -ENOMEM;
    c->bottom_up_buf = static_cast<int*>(kmalloc(64 * sizeof(int), GFP_KERNEL));
    c->sbuf = vmalloc(c->leb_size);
    if (!c->bottom_up_buf || !c->sbuf) goto out_free;
    if (c->bulk_read) bu_init(c);
    if (!c->ro_mount) {
        c->write_reserve_buf = kmalloc(UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2, GFP_KERNEL);
        if (!c->write_reserve_buf) goto out_free;
    }

    c->mounting = 1;
    err = ubifs_read_superblock(c);
    // probing carries the silent mount flag and covers just the superblock read; later failures
    // concern a volume already recognised as UBIFS.
    c->probing = 0;
    if (err) goto out_free;
    // Checked up front, so that a missing compressor fails the mount and not some later write.
    if (!ubifs_compr_present(c->default_compr)) {
        ubifs_err(c, "'compressor \"%s\" is not compiled in", ubifs_compr_name(c->default_compr));
        err = -ENOTSUPP;
        goto out_free;
    }
    err = init_constants_sb(c);
    if (err) goto out_free;
    {
        // Room for one index node padded to the I/O unit plus a second one. With max_idx_node_sz
        // 3000 and 2048-byte units, 3000 rounds to 4096, the sum is 7096, and the buffer gets 8192
        // bytes.
        int sz = ubifs_align(ubifs_align(c->max_idx_node_sz, c->min_io_size) + c->max_idx_node_sz,
                             c->min_io_size);
        c->commit_idx_buf = kmalloc(sz, GFP_NOFS);
        err = -ENOMEM;
        if (!c->commit_idx_buf) goto out_free;
    }
    err = alloc_jheads(c);
    if (err) goto out_free;
    // The name is made for a read-only mount too, because remount_rw may start the thread later.
    snprintf(c->bgt_name, sizeof(c->bgt_name), "ubifs_bgt%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (!c->ro_mount) {
        err = start_bgt(c);
        if (err) goto out_free;
    }
    err = ubifs_read_master(c);
    if (err) goto out_free;
    init_constants_master(c);
    // A writable mount sets this flag and write_clean_master clears it, so finding it set means
    // that the last writer did not finish cleanly.
    if (c->mst_node->flags & UBIFS_MST_DIRTY) {
        ubifs_msg(c, "recovery needed");
        c->need_recovery = 1;
    }
    // Repairs write to flash. A read-only mount keeps need_recovery set and leaves them to
    // remount_rw.
    if (c->need_recovery && !c->ro_mount) {
        err = ubifs_recover_inl_heads(c, c->sbuf);
        if (err) goto out_free;
    }
    // The two flags ask for the read side and the write side. After a read-only mount, remount_rw
    // adds the missing half by passing 0 and 1.
    err = ubifs_lpt_init(c, 1, !c->ro_mount);
    if (err) goto out_free;
    if (!c->ro_mount && c->space_fixup) {
        // Before anything is written into the free space.
        err = ubifs_fixup_free_space(c);
        if (err) goto out_free;
    }
    if (!c->ro_mount) {
        // Dirty until a clean unmount: a stop before it is noticed.
        c->mst_node->flags |= UBIFS_MST_DIRTY;
        err = ubifs_write_master(c);
        if (err) goto out_free;
    }
    // Done before replay, while the index in use is still the one that the last commit wrote.
    err = dbg_check_idx_size(c, c->old_idx_sz);
    if (err) goto out_free;
    err = ubifs_replay_journal(c);
    if (err) goto out_free;
    // Replay has changed the index since init_constants_master worked this out, so it is computed
    // again.
    c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    err = ubifs_mount_orphans(c, c->need_recovery, c->ro_mount);
    if (err) goto out_free;
    if (!c->ro_mount) {
        err = check_free_space(c);
        if (err) goto out_free;
        if (ubifs_log_full(c)) {
            err = ubifs_consolidate_log(c);
            if (err) goto out_free;
        }
        if (c->need_recovery) {
            // The log has room now for the inodes whose sizes recovery writes.
            err = ubifs_recover_size(c);
            if (!err) err = ubifs_rcvry_gc_commit(c);
        } else {
            // After a clean unmount the reserved LEB just needs to be claimed. Unmapping it drops
            // any old contents, so that garbage collection starts with an erased LEB.
            err = take_gc_lnum(c);
            if (!err) err = ubifs_leb_unmap(c, c->gc_lnum);
        }
        if (!err) err = dbg_check_lprops(c);
        if (err) goto out_free;
    } else {
        // Even without writing, the GC LEB is marked as taken so that the free-space figures come
        // out right.
        err = c->need_recovery ? ubifs_recover_size(c) : take_gc_lnum(c);
        if (err) goto out_free;
    }
    // From here on the shrinker can find c, but its trylock of umount_mutex fails until
    // ubifs_fill_super lets go.
    spin_lock(&ubifs_infos_lock);
    list_add_tail(&c->mounted_link, &ubifs_infos);
    spin_unlock(&ubifs_infos_lock);
    if (c->need_recovery) {
        if (c->ro_mount) {
            ubifs_msg(c, "recovery deferred");
        } else {
            c->need_recovery = 0;
            ubifs_msg(c, "recovery completed");
            // Recovery's commit leaves the GC LEB taken and empty.
            ubifs_assert(c->lst.taken_empty_lebs > 0);
        }
    } else {
        ubifs_assert(c->lst.taken_empty_lebs > 0);
    }
    err = dbg_check_filesystem(c);
    if (!err) err = dbg_debugfs_init_fs(c);
    if (err) goto out_list;
    if (!c->ro_mount) {
        // A mount always commits: the journal replayed becomes the index.
        err = ubifs_run_commit(c);
        if (err) {
            // out_list does not remove the debugfs entries, because it is also reached when
            // creating them failed.
            dbg_debugfs_exit_fs(c);
            goto out_list;
        }
    }
    c->mounting = 0;

    ubifs_msg(c, "mounted UBI device %d, volume %d, name \"%s\"%s", c->vi.ubi_num, c->vi.vol_id, c->vi.name,
              c->ro_mount ? ", R/O mode" : "");
    ubifs_msg(c, "LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
              c->leb_size >> 10, c->min_io_size, c->max_write_size);
    ubifs_msg(c, "FS size: %lld bytes (%lld MiB, %d LEBs), journal size %lld bytes (%lld MiB, %d LEBs)",
              static_cast<long long>(c->main_lebs) * c->leb_size,
              (static_cast<long long>(c->main_lebs) * c->leb_size) >> 20, c->main_lebs,
              c->log_bytes + c->max_bud_bytes, (c->log_bytes + c->max_bud_bytes) >> 20,
              c->log_lebs + c->max_bud_cnt);
    ubifs_msg(c, "reserved for root: %llu bytes (%llu KiB)", static_cast<unsigned long long>(c->report_rp_size),
              static_cast<unsigned long long>(c->report_rp_size >> 10));
    {
        const u8* u = c->uuid;
        ubifs_msg(c, "media format: w%d/r%d (latest is w%d/r%d), UUID %02X%02X%02X%02X-%02X%02X-%02X%02X-"
                  "%02X%02X-%02X%02X%02X%02X%02X%02X%s",
                  c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15],
                  c->big_lpt ? ", big LPT model" : ", small LPT model");
    }
    return 0;

out_list:
    // c leaves the list before its tree is freed, so that the shrinker cannot come across it half
    // torn down.
    spin_lock(&ubifs_infos_lock);
    list_del(&c->mounted_link);
    spin_unlock(&ubifs_infos_lock);
out_free:
    c->mounting = 0;
    free_mount_state(c);
    return err;
}

// Both callers hold umount_mutex. This takes c away from the shrinker and releases the mounted
// state, while c itself, the UBI handle and the bdi remain for the caller to release.
void ubifs_umount(ubifs_info* c) {
    spin_lock(&ubifs_infos_lock);
    list_del(&c->mounted_link);
    spin_unlock(&ubifs_infos_lock);
    dbg_debugfs_exit_fs(c);
    free_mount_state(c);
}

// ---- mount options ----

enum { Opt_fast_unmount, Opt_norm_unmount, Opt_bulk_read, Opt_no_bulk_read, Opt_chk_data_crc,
       Opt_no_chk_data_crc, Opt_override_compr, Opt_err };

// match_token tries the patterns in order and returns the token of the null entry when none fits,
// so Opt_err has to stay last.
constexpr option_pattern tokens[] = {
    {Opt_fast_unmount, "fast_unmount"},
    {Opt_norm_unmount, "norm_unmount"},
    {Opt_bulk_read, "bulk_read"},
    {Opt_no_bulk_read, "no_bulk_read"},
    {Opt_chk_data_crc, "chk_data_crc"},
    {Opt_no_chk_data_crc, "no_chk_data_crc"},
    {Opt_override_compr, "compr=%s"},
    {Opt_err, nullptr},
};

// Splits the string in place, so the buffer is modified. In mount_opts 0 means not given, 1 the
// normal or off form and 2 the fast or on form, which lets ubifs_show_options print explicit
// choices; the separate flags in c are what takes effect. When options conflict, the last one
// wins.
int ubifs_parse_options(ubifs_info* c, char* options, int* sb_flags) {
    if (!options) return 0;
    char* p;
    while ((p = strsep(&options, ","))) {
        // Empty items, as in "bulk_read,,sync" or after a trailing comma, are skipped.
        if (!*p) continue;
        substring args[MAX_OPT_ARGS];
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_fast_unmount: c->mount_opts.unmount_mode = 2; break;
        case Opt_norm_unmount: c->mount_opts.unmount_mode = 1; break;
        case Opt_bulk_read:
            c->mount_opts.bulk_read = 2;
            c->bulk_read = 1;
            break;
        case Opt_no_bulk_read:
            c->mount_opts.bulk_read = 1;
            c->bulk_read = 0;
            break;
        case Opt_chk_data_crc:
            c->mount_opts.chk_data_crc = 2;
            c->no_chk_data_crc = 0;
            break;
        case Opt_no_chk_data_crc:
            c->mount_opts.chk_data_crc = 1;
            c->no_chk_data_crc = 1;
            break;
        case Opt_override_compr: {
            // match_strdup makes a terminated copy of the argument, which has to be freed on
            // success and on an unknown name alike.
            char* name = match_strdup(&args[0]);
            if (!name) return -ENOMEM;
            int type;
            if (!strcmp(name, "none")) type = UBIFS_COMPR_NONE;
            else if (!strcmp(name, "lzo")) type = UBIFS_COMPR_LZO;
            else if (!strcmp(name, "zlib")) type = UBIFS_COMPR_ZLIB;
            else {
                ubifs_err(c, "unknown compressor \"%s\"", name);
                kfree(name);
                return -EINVAL;
            }
            kfree(name);
            c->mount_opts.override_compr = 1;
            c->mount_opts.compr_type = type;
            c->default_compr = type;
            break;
        }
        default:
            ubifs_msg(c, "parse %s", p);
            // "sync" is a VFS flag rather than a UBIFS option, so it is passed back through
            // sb_flags for the caller to apply.
            if (!strcmp(p, "sync")) {
                *sb_flags |= MS_SYNCHRONOUS;
                break;
            }
            ubifs_err(c, "unrecognized mount option \"%s\" or missing value", p);
            return -EINVAL;
        }
    }
    return 0;
}

// Prints options that were set explicitly, plus the no_bulk_read that bu_init records when memory
// runs out. Untouched defaults print nothing.
int ubifs_show_options(seq_file* s, dentry* root) {
    ubifs_info* c = ubifs_sb_info(root->d_sb);
    if (c->mount_opts.unmount_mode == 2) seq_puts(s, ",fast_unmount");
    else if (c->mount_opts.unmount_mode == 1) seq_puts(s, ",norm_unmount");
    if (c->mount_opts.bulk_read == 2) seq_puts(s, ",bulk_read");
    else if (c->mount_opts.bulk_read == 1) seq_puts(s, ",no_bulk_read");
    if (c->mount_opts.chk_data_crc == 2) seq_puts(s, ",chk_data_crc");
    else if (c->mount_opts.chk_data_crc == 1) seq_puts(s, ",no_chk_data_crc");
    if (c->mount_opts.override_compr) {
        ubifs_assert(c->mount_opts.compr_type < UBIFS_COMPR_TYPES_CNT);
        seq_printf(s, ",compr=%s", ubifs_compr_name(c->mount_opts.compr_type));
    }
    return 0;
}

// ---- super operations ----

inode* ubifs_alloc_inode(super_block*) {
    auto* ui = static_cast<ubifs_inode*>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
    if (!ui) return nullptr;
    // The slab constructor prepares vfs_inode once per object, and clearing it here would destroy
    // that state. Starting at sizeof(inode) requires vfs_inode to be the first member of
    // ubifs_inode.
    memset(reinterpret_cast<u8*>(ui) + sizeof(inode), 0, sizeof(ubifs_inode) - sizeof(inode));
    mutex_init(&ui->ui_mutex);
    spin_lock_init(&ui->ui_lock);
    return &ui->vfs_inode;
}

// Runs after an RCU grace period, since lockless path walks may still be looking at the inode when
// it is destroyed.
void ubifs_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(ubifs_inode_slab, ubifs_inode_of(i));
}

void ubifs_destroy_inode(inode* i) {
    ubifs_inode* ui = ubifs_inode_of(i);
    kfree(ui->data);
    ui->data = nullptr;
    call_rcu(&i->i_rcu, ubifs_i_callback);
}

// The flag is set under ui_mutex, the lock under which ubifs_write_inode tests and clears it. A
// dirty inode is expected to have its budget reserved, because writing it back releases one.
void ubifs_dirty_inode(inode* i, int) {
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(mutex_is_locked(&ui->ui_mutex));
    if (!ui->dirty) ui->dirty = 1;
}

int ubifs_write_inode(inode* i, void*) {
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(!ui->xattr);
    if (is_bad_inode(i)) return 0;
    mutex_lock(&ui->ui_mutex);
    // The inode may have been cleaned while this call waited for ui_mutex. Leaving here also keeps
    // its budget from being released a second time.
    if (!ui->dirty) {
        mutex_unlock(&ui->ui_mutex);
        return 0;
    }
    int err = 0;
    // An inode without links is an orphan, deleted at eviction.
    if (i->i_nlink) {
        err = ubifs_jnl_write_inode(c, i);
        if (err) ubifs_err(c, "can't write inode %lu, error %d", i->i_ino, err);
        else err = dbg_check_inode_size(c, i, ui->ui_size);
    }
    // Cleared after a failed write as well, to match the budget released below; the caller learns
    // of the failure from err.
    ui->dirty = 0;
    mutex_unlock(&ui->ui_mutex);
    ubifs_release_dirty_inode_budget(c, ui);
    return err;
}

// Deletes an unlinked inode from flash once its last user is gone. Extended attribute inodes go
// straight to the budget step, while linked inodes and read-only mounts need nothing beyond
// dropping the cached pages.
void ubifs_evict_inode(inode* i) {
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    if (ui->xattr) goto done;
    ubifs_assert(!atomic_read(&i->i_count));
    truncate_inode_pages_final(&i->i_data);
    if (i->i_nlink || c->ro_mount) goto clear;
    // iget_failed marks an inode bad when ubifs_iget cannot read it. Its fields mean nothing then,
    // so no deletion is written for it.
    if (is_bad_inode(i)) goto done;
    ui->ui_size = i->i_size = 0;
    {
        int err = ubifs_jnl_delete_inode(c, i);
        // The orphan stays and goes at the next mount.
        if (err) ubifs_err(c, "can't delete inode %lu, error %d", i->i_ino, err);
    }
done:
    if (ui->dirty) {
        ubifs_release_dirty_inode_budget(c, ui);
    } else {
        // Something may have been deleted, so the remembered no-space verdicts are dropped and
        // budgeting looks at the real space again. The barrier orders these stores before later
        // ones.
        c->nospace = c->nospace_rp = 0;
        smp_wmb();
    }
clear:
    clear_inode(i);
}

// The VFS calls this first without wait and then with it, and the work is left to the second call.
// Order matters: the nodes buffered in the journal heads must reach flash before the commit
// indexes them, and ubi_sync comes last to flush the device below.
int ubifs_sync_fs(super_block* sb, int wait) {
    ubifs_info* c = ubifs_sb_info(sb);
    if (!wait || c->ro_mount) return 0;
    for (int n = 0; n < c->jhead_cnt; n++) {
        int err = ubifs_wbuf_sync(&c->jheads[n].wbuf);
        if (err) return err;
    }
    int err = ubifs_run_commit(c);
    if (err) return err;
    return ubi_sync(c->vi.ubi_num);
}

int ubifs_statfs(dentry* d, kstatfs* buf) {
    ubifs_info* c = ubifs_sb_info(d->d_sb);
    long long free = ubifs_get_free_space(c);
    buf->f_type = UBIFS_SUPER_MAGIC;
    buf->f_bsize = UBIFS_BLOCK_SIZE;
    buf->f_blocks = c->block_cnt;
    buf->f_bfree = free >> UBIFS_BLOCK_SHIFT;
    // The reserve is hidden from ordinary users: with 100 blocks free and 30 reserved, f_bfree is
    // 100 and f_bavail 70. A reserve larger than the free space gives 0 instead of a negative
    // number.
    buf->f_bavail = free > c->report_rp_size ? (free - c->report_rp_size) >> UBIFS_BLOCK_SHIFT : 0;
    // UBIFS has no fixed inode table, so there is no inode count or limit to report.
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = UBIFS_MAX_NLEN;
    // Reads four UUID bytes as a little-endian word on any CPU: 01 02 03 04 gives 0x04030201. XOR
    // then folds the four words into the two that f_fsid holds.
    auto word = [c](int i) {
        return static_cast<u32>(c->uuid[4 * i] | c->uuid[4 * i + 1] << 8 | c->uuid[4 * i + 2] << 16 |
                                static_cast<u32>(c->uuid[4 * i + 3]) << 24);
    };
    buf->f_fsid[0] = static_cast<int>(word(0) ^ word(2));
    buf->f_fsid[1] = static_cast<int>(word(1) ^ word(3));
    ubifs_assert(buf->f_bfree <= static_cast<u64>(c->block_cnt));
    return 0;
}

// The last writes of a read-write mount: the heads flushed and a clean
// master node, so that the next mount needs no recovery. A failure is
// logged and the unmount goes on; the next mount then recovers.
int write_clean_master(ubifs_info* c) {
    int err = 0;
    // The remaining heads are flushed even after one fails, to save as much data as possible; the
    // first error is the one returned.
    for (int n = 0; n < c->jhead_cnt; n++) {
        int e = ubifs_wbuf_sync(&c->jheads[n].wbuf);
        if (e) {
            ubifs_err(c, "cannot flush write-buffer of jhead %d, error %d", n, e);
            if (!err) err = e;
        }
    }
    // Returning before the master node is touched leaves UBIFS_MST_DIRTY set on flash, and that
    // flag is what triggers the next mount's recovery.
    if (err) return err;
    c->mst_node->flags &= ~UBIFS_MST_DIRTY;
    c->mst_node->flags |= UBIFS_MST_NO_ORPHS;
    // Saves the reserved LEB, so that take_gc_lnum has one to claim at the next mount.
    c->mst_node->gc_lnum = static_cast<u32>(c->gc_lnum);
    err = ubifs_write_master(c);
    if (err) ubifs_err(c, "failed to write master node, error %d", err);
    return err;
}

void ubifs_put_super(super_block* sb) {
    ubifs_info* c = ubifs_sb_info(sb);
    ubifs_msg(c, "un-mount UBI device %d, volume %d", c->vi.ubi_num, c->vi.vol_id);
    // The VFS has evicted the inodes by now, so no budget should be outstanding. After an error
    // some may not have been given back, and the check is skipped.
    if (!c->ro_error) {
        ubifs_assert(c->idx_growth == 0);
        ubifs_assert(c->dd_growth == 0);
        ubifs_assert(c->data_growth == 0);
    }
    // Held until the teardown is over. The shrinker merely tries this lock, so it passes over c
    // instead of waiting.
    mutex_lock(&c->umount_mutex);
    if (!c->ro_mount) {
        // The thread goes first, so that it cannot start a commit between the final flush and the
        // clean master node.
        stop_bgt(c);
        if (!c->ro_error) {
            c->umount_err = write_clean_master(c);
            if (c->umount_err)
                ubifs_err(c, "un-mount of UBI device %d, volume %d left no clean state, error %d; the next mount "
                          "recovers", c->vi.ubi_num, c->vi.vol_id, c->umount_err);
        } else {
            // After an error nothing more is written, but a timer still armed would fire on a
            // write-buffer that ubifs_umount is about to free.
            for (int n = 0; n < c->jhead_cnt; n++) hrtimer_cancel(&c->jheads[n].wbuf.timer);
        }
    }
    ubifs_umount(c);
    bdi_destroy(&c->bdi);
    ubi_close_volume(c->ubi);
    c->ubi = nullptr;
    mutex_unlock(&c->umount_mutex);
}

// A failure to leave a clean state on flash is reported to the caller
// once the file system is read-only all the same.
int remount_ro(ubifs_info* c) {
    ubifs_assert(!c->need_recovery && !c->ro_mount);
    mutex_lock(&c->umount_mutex);
    stop_bgt(c);
    dbg_save_space_info(c);
    int err = write_clean_master(c);
    if (err) ubifs_ro_mode(c, err);
    // These buffers serve writing alone; remount_rw allocates them again.
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    vfree(c->orph_buf);
    c->orph_buf = nullptr;
    // The argument 1 limits this to the write side of the LPT, since the mounted file system still
    // needs the read side.
    ubifs_lpt_free(c, 1);
    c->ro_mount = 1;
    // Nothing above may have changed the free space.
    int err1 = dbg_check_space_info(c);
    if (err1) ubifs_ro_mode(c, err1);
    mutex_unlock(&c->umount_mutex);
    return err;
}

int remount_rw(ubifs_info* c) {
    // Refusals that need no undoing come before the lock is taken. Failures after ro_mount is
    // cleared go through out, which puts the read-only state back.
    if (c->rw_incompat) {
        ubifs_err(c, "the file-system is not R/W-compatible");
        ubifs_msg(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                  c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
        return -EROFS;
    }
    if (!c->ubi_rw) {
        ubifs_msg(c, "cannot re-mount R/W - UBI volume is open read-only");
        return -EROFS;
    }
    mutex_lock(&c->umount_mutex);
    // Nothing below may change the free space unless recovery is pending.
    dbg_save_space_info(c);
    c->remounting_rw = 1;
    // Cleared this early because the steps below write to flash.
    c->ro_mount = 0;
    int err = 0;
    err = check_free_space(c);
    if (err) goto out;
    if (c->old_leb_cnt != c->leb_cnt) {
        // The volume grew while the file system was read-only: the
        // superblock takes the new size before anything uses it.
        ubifs_sb_node* sup = ubifs_read_sb_node(c);
        if (IS_ERR(sup)) {
            err = static_cast<int>(PTR_ERR(sup));
            goto out;
        }
        sup->leb_cnt = c->leb_cnt;
        err = ubifs_write_sb_node(c, sup);
        kfree(sup);
        if (err) goto out;
        c->old_leb_cnt = c->leb_cnt;
    }
    err = ubifs_lpt_init(c, 0, 1);
    if (err) goto out;
    if (c->space_fixup) {
        // Before anything is written into the free space.
        err = ubifs_fixup_free_space(c);
        if (err) goto out;
    }
    if (c->need_recovery) {
        // The repairs the read-only mount only recorded.
        ubifs_msg(c, "completing deferred recovery");
        err = ubifs_write_rcvrd_mst_node(c);
        if (!err) err = ubifs_recover_size(c);
        if (!err) err = ubifs_clean_lebs(c, c->sbuf);
        if (!err) err = ubifs_recover_inl_heads(c, c->sbuf);
        if (err) goto out;
    } else {
        // A read-only mount holds no orphans.
        ubifs_assert(c->tot_orphans == 0);
        err = ubifs_clear_orphans(c);
        if (err) goto out;
    }
    // As at mount, the mark has to be on flash before ordinary writing starts. A volume that was
    // not cleanly unmounted carries it already and is spared the extra write.
    if (!(c->mst_node->flags & UBIFS_MST_DIRTY)) {
        c->mst_node->flags |= UBIFS_MST_DIRTY;
        err = ubifs_write_master(c);
        if (err) goto out;
    }
    c->write_reserve_buf = kmalloc(UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2, GFP_KERNEL);
    c->orph_buf = vmalloc(c->leb_size);
    err = -ENOMEM;
    if (!c->write_reserve_buf || !c->orph_buf) goto out;
    // Started once the LPT write side and the buffers exist, because the thread can begin a commit
    // as soon as it runs.
    err = start_bgt(c);
    if (err) goto out;
    if (ubifs_log_full(c)) {
        err = ubifs_consolidate_log(c);
        if (err) goto out;
    }
    // Recovery has to provide a LEB for garbage collection and commit the repaired state.
    // Otherwise the LEB claimed at mount is still reserved and just needs unmapping.
    if (c->need_recovery) err = ubifs_rcvry_gc_commit(c);
    else err = ubifs_leb_unmap(c, c->gc_lnum);
    if (err) goto out;
    c->remounting_rw = 0;
    // need_recovery is reset after the last step that tests it. Recovery changes the free space,
    // so the comparison with the saved figures is made only when there was none.
    if (c->need_recovery) {
        c->need_recovery = 0;
        ubifs_msg(c, "deferred recovery completed");
    } else {
        err = dbg_check_space_info(c);
    }
    mutex_unlock(&c->umount_mutex);
    return err;

out:
    // Serves failures both before and after the allocations: stop_bgt accepts a thread that was
    // not started, and kfree and vfree accept null.
    c->ro_mount = 1;
    stop_bgt(c);
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    vfree(c->orph_buf);
    c->orph_buf = nullptr;
    ubifs_lpt_free(c, 1);
    c->remounting_rw = 0;
    mutex_unlock(&c->umount_mutex);
    return err;
}

int ubifs_remount_fs(super_block* sb, int* flags, char* data) {
    ubifs_info* c = ubifs_sb_info(sb);
    // Dirty data is written out while the file system may still be writable; after a switch to
    // read-only it would be too late.
    ignore_result(sync_filesystem(sb));
    int sb_flags = 0;
    int err = ubifs_parse_options(c, data, &sb_flags);
    if (err) {
        ubifs_err(c, "invalid or unknown remount parameter");
        return err;
    }
    // The flags the caller applies after the re-mount carry "sync" too.
    *flags |= sb_flags;
    // This test and the next compare the requested mode with ro_mount, so a remount that keeps the
    // mode just applies the options.
    if (c->ro_mount && !(*flags & MS_RDONLY)) {
        if (c->ro_error) {
            ubifs_msg(c, "cannot re-mount R/W due to prior errors");
            return -EROFS;
        }
        if (c->ro_media) {
            ubifs_msg(c, "cannot re-mount R/W - UBI volume is R/O");
            return -EROFS;
        }
        err = remount_rw(c);
        if (err) return err;
    }
    if (!c->ro_mount && (*flags & MS_RDONLY)) {
        if (c->ro_error) {
            ubifs_msg(c, "cannot re-mount R/O due to prior errors");
            return -EROFS;
        }
        err = remount_ro(c);
        if (err) return err;
    }
    // The options may have switched bulk reading either way, so the shared buffer is made or
    // dropped to match.
    if (c->bulk_read) bu_init(c);
    else bu_free(c);
    ubifs_assert(c->lst.taken_empty_lebs > 0);
    return 0;
}

constexpr super_operations ubifs_super_operations = {
    .alloc_inode = ubifs_alloc_inode,
    .destroy_inode = ubifs_destroy_inode,
    .dirty_inode = ubifs_dirty_inode,
    .write_inode = ubifs_write_inode,
    .evict_inode = ubifs_evict_inode,
    .put_super = ubifs_put_super,
    .sync_fs = ubifs_sync_fs,
    .statfs = ubifs_statfs,
    .remount_fs = ubifs_remount_fs,
    .show_options = ubifs_show_options,
};

int ubifs_fill_super(super_block* sb, void* data, int silent) {
    ubifs_info* c = ubifs_sb_info(sb);
    c->vfs_sb = sb;
    // Opened for writing so that a read-only mount can become writable;
    // a volume someone else writes is still mounted read-only.
    c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_MODE_READWRITE);
    // Remembered because remount_rw must refuse when this handle cannot write.
    c->ubi_rw = !IS_ERR(c->ubi);
    if (IS_ERR(c->ubi) && (sb->s_flags & MS_RDONLY))
        c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_MODE_READONLY);
    if (IS_ERR(c->ubi)) {
        int err = PTR_ERR(c->ubi);
        c->ubi = nullptr;
        return err;
    }
    int sb_flags = 0;
    // Named after the volume, so that each mounted volume's writeback
    // shows under a name of its own; no read-ahead (read_ahead_pages 0).
    c->bdi.name = "ubifs";
    c->bdi.caps = 0;
    int err = bdi_init(&c->bdi);
    if (err) goto out_close;
    err = bdi_register(&c->bdi, nullptr, "ubifs_%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (err) goto out_bdi;
    // Has to precede mount_ubifs, which acts on the parsed bulk-read and compressor settings.
    err = ubifs_parse_options(c, static_cast<char*>(data), &sb_flags);
    if (err) goto out_bdi;
    sb->s_flags |= sb_flags;
    sb->s_bdi = &c->bdi;
    sb->s_magic = UBIFS_SUPER_MAGIC;
    sb->s_blocksize = UBIFS_BLOCK_SIZE;
    sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
    sb->s_maxbytes = c->max_inode_sz = 1LL << (UBIFS_BLOCK_SHIFT + UBIFS_S_KEY_BLOCK_BITS);
    sb->s_op = &ubifs_super_operations;
    snprintf(sb->s_id, sizeof(sb->s_id), "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id);

    // Held until the root dentry exists, since mount_ubifs puts c on the shrinker's list before
    // the mount is complete.
    mutex_lock(&c->umount_mutex);
    c->ro_mount = !!(sb->s_flags & MS_RDONLY);
    c->probing = !!silent;
    err = mount_ubifs(c);
    // mount_ubifs has already released what it built, so this path goes past ubifs_umount.
    if (err) {
        mutex_unlock(&c->umount_mutex);
        goto out_bdi;
    }
    {
        inode* root = ubifs_iget(sb, UBIFS_ROOT_INO);
        if (IS_ERR(root)) {
            err = PTR_ERR(root);
            goto out_umount;
        }
        // On failure d_make_root drops the inode reference itself, so no iput is needed.
        sb->s_root = d_make_root(root);
        if (!sb->s_root) {
            err = -ENOMEM;
            goto out_umount;
        }
    }
    mutex_unlock(&c->umount_mutex);
    return 0;

out_umount:
    ubifs_umount(c);
    mutex_unlock(&c->umount_mutex);
out_bdi:
    bdi_destroy(&c->bdi);
out_close:
    ubi_close_volume(c->ubi);
    c->ubi = nullptr;
    return err;
}

// Tells sget whether an existing super block belongs to the same volume. The volume number alone
// would not do, because each UBI device numbers its own volumes.
int sb_test(super_block* sb, void* data) {
    const ubifs_info* c1 = static_cast<const ubifs_info*>(data);
    const ubifs_info* c = ubifs_sb_info(sb);
    return c->vi.cdev == c1->vi.cdev && c->vi.ubi_num == c1->vi.ubi_num && c->vi.vol_id == c1->vi.vol_id;
}

// sget calls this for a new super block. Once attached, the ubifs_info is freed by
// kill_ubifs_super.
int sb_set(super_block* sb, void* data) {
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

// The read-only handle opened here serves to identify the volume and is closed before returning.
// ubifs_fill_super opens another that lasts as long as the mount.
dentry* ubifs_mount(fs_type* type, int flags, const char* name, void* data) {
    ubi_volume_handle* ubi = open_ubi(name, UBI_MODE_READONLY);
    if (IS_ERR(ubi)) {
        if (!(flags & MS_SILENT))
            ubifs_err(nullptr, "cannot open \"%s\", error %d", name, static_cast<int>(PTR_ERR(ubi)));
        return static_cast<dentry*>(static_cast<void*>(ubi));
    }
    ubifs_info* c = alloc_ubifs_info(ubi);
    dentry* ret;
    if (!c) {
        ret = static_cast<dentry*>(ERR_PTR(-ENOMEM));
        goto out_close;
    }
    {
        super_block* sb = sget(type, sb_test, sb_set, flags, c);
        if (IS_ERR(sb)) {
            kfree(c);
            ret = static_cast<dentry*>(static_cast<void*>(sb));
            goto out_close;
        }
        // An existing root means that the volume is already mounted and sget kept the older
        // ubifs_info, so the new one is surplus. Both mounts share one super block and cannot
        // differ in read-only mode, hence -EBUSY.
        if (sb->s_root) {
            kfree(c);
            ubifs_info* c1 = ubifs_sb_info(sb);
            if (!!(flags & MS_RDONLY) != c1->ro_mount) {
                deactivate_locked_super(sb);
                ret = static_cast<dentry*>(ERR_PTR(-EBUSY));
                goto out_close;
            }
        } else {
            int err = ubifs_fill_super(sb, data, flags & MS_SILENT ? 1 : 0);
            if (err) {
                // This leads to kill_ubifs_super, which frees c; freeing it here as well would be
                // a double free.
                deactivate_locked_super(sb);
                ret = static_cast<dentry*>(ERR_PTR(err));
                goto out_close;
            }
            // MS_ACTIVE marks the super block as fully set up, and MS_NOATIME keeps reads from
            // causing access time updates.
            sb->s_flags |= MS_ACTIVE | MS_NOATIME;
        }
        // The caller releases s_umount.
        ret = dget(sb->s_root);
    }
out_close:
    ubi_close_volume(ubi);
    return ret;
}

// c is fetched before and freed after kill_anon_super, which calls ubifs_put_super for a mounted
// file system and so still needs it.
void kill_ubifs_super(super_block* sb) {
    ubifs_info* c = ubifs_sb_info(sb);
    kill_anon_super(sb);
    kfree(c);
}

constinit fs_type ubifs_fs_type = {
    .name = "ubifs",
    .mount = ubifs_mount,
    .kill_sb = kill_ubifs_super,
};

// Runs when the slab creates an object, not at each allocation; ubifs_alloc_inode resets the rest
// of the object each time.
void inode_slab_ctor(void* obj) { inode_init_once(&static_cast<ubifs_inode*>(obj)->vfs_inode); }

// The file system is registered last, because a mount may arrive at once and needs the inode slab,
// compressors and debugfs root. The labels undo the finished steps in reverse order.
int ubifs_init() {
    ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(ubifs_inode), 0, SLAB_RECLAIM_ACCOUNT,
                                         inode_slab_ctor);
    if (!ubifs_inode_slab) return -ENOMEM;
    int err = register_shrinker(&ubifs_shrinker_info);
    if (err) goto out_slab;
    err = ubifs_compressors_init();
    if (err) goto out_shrinker;
    err = dbg_debugfs_init();
    if (err) goto out_compr;
    err = register_filesystem(&ubifs_fs_type);
    if (!err) return 0;
    ubifs_err(nullptr, "cannot register file system, error %d", err);
    dbg_debugfs_exit();
out_compr:
    ubifs_compressors_exit();
out_shrinker:
    unregister_shrinker(&ubifs_shrinker_info);
out_slab:
    kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
    return err;
}
late_initcall(ubifs_init);

// ---- inodes ----

}  // namespace

void ubifs_set_inode_flags(inode* i) {
    int flags = ubifs_inode_of(i)->flags;
    // The bits are cleared before being set, so calling this again after a flag was removed also
    // works.
    i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC);
    if (flags & UBIFS_FLAG_SYNC) i->i_flags |= S_SYNC;
    if (flags & UBIFS_FLAG_APPEND) i->i_flags |= S_APPEND;
    if (flags & UBIFS_FLAG_IMMUTABLE) i->i_flags |= S_IMMUTABLE;
    if (flags & UBIFS_FLAG_DIRSYNC) i->i_flags |= S_DIRSYNC;
}

namespace {

// The validation failure number of an inode node, or 0.
int validate_inode(const ubifs_info* c, const inode* i, int node_len) {
    // Expects i and its ubifs_inode already filled in from the node. The numbers tell the log
    // which check failed, and ubifs_iget turns them into -EINVAL.
    const ubifs_inode* ui = ubifs_inode_of(i);
    if (i->i_size > c->max_inode_sz) {
        ubifs_err(c, "inode is too large (%lld)", static_cast<long long>(i->i_size));
        return 1;
    }
    if (ui->compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(c, "unknown compression type %d", ui->compr_type);
        return 2;
    }
    if (ui->xattr_names + ui->xattr_cnt > 65536) return 3;
    // The inline data must also lie inside the node read: what follows it
    // is not the inode's.
    if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA || ui->data_len > node_len - UBIFS_INO_NODE_SZ)
        return 4;
    if (ui->xattr && !S_ISREG(i->i_mode)) return 5;
    // A missing compressor brings just a warning, since the inode's attributes can be used without
    // unpacking any data.
    if (!ubifs_compr_present(ui->compr_type))
        ubifs_warn(c, "inode %lu uses '%s' compression, but it was not compiled in", i->i_ino,
                   ubifs_compr_name(ui->compr_type));
    return 0;
}

}  // namespace

// Returns a referenced inode or an ERR_PTR, not null.
inode* ubifs_iget(super_block* sb, unsigned long inum) {
    ubifs_info* c = ubifs_sb_info(sb);
    inode* i = iget_locked(sb, inum);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    // A cached inode is returned as it is. With I_NEW set it is locked and still blank, and this
    // call must end in unlock_new_inode or iget_failed, or others looking it up would wait
    // forever.
    if (!(i->i_state & I_NEW)) return i;
    ubifs_inode* ui = ubifs_inode_of(i);
    int err = 0;
    // Sized for the largest inode node including inline data, as the node's real length is not
    // known before the lookup.
    ubifs_ino_node* ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    ubifs_key key;
    if (!ino) {
        err = -ENOMEM;
        goto out;
    }
    ino_key_init(&key, inum);
    err = ubifs_tnc_locate(c, &key, ino, nullptr, nullptr);
    if (err) goto out_ino;

    // UBIFS maintains the timestamps itself, so the VFS is told not to update them.
    i->i_flags |= S_NOCMTIME | S_NOATIME;
    set_nlink(i, ino->nlink);
    i->i_uid = ino->uid;
    i->i_gid = ino->gid;
    i->i_atime.tv_sec = static_cast<long>(static_cast<s64>(ino->atime_sec));
    i->i_atime.tv_nsec = ino->atime_nsec;
    i->i_mtime.tv_sec = static_cast<long>(static_cast<s64>(ino->mtime_sec));
    i->i_mtime.tv_nsec = ino->mtime_nsec;
    i->i_ctime.tv_sec = static_cast<long>(static_cast<s64>(ino->ctime_sec));
    i->i_ctime.tv_nsec = ino->ctime_nsec;
    i->i_mode = static_cast<u16>(ino->mode);
    i->i_size = static_cast<loff_t>(ino->size);
    ui->data_len = static_cast<int>(ino->data_len);
    ui->flags = static_cast<int>(ino->flags);
    // An unknown type is stored as 0, so the inode in memory holds a valid value when it is dumped
    // after the check below rejects the node.
    ui->compr_type = ino->compr_type < UBIFS_COMPR_TYPES_CNT ? ino->compr_type : 0;
    ui->creat_sqnum = ino->creat_sqnum;
    ui->xattr_cnt = ino->xattr_cnt;
    ui->xattr_size = ino->xattr_size;
    ui->xattr_names = ino->xattr_names;
    // The sizes start out equal, as nothing is waiting to be written for a freshly read inode.
    ui->synced_i_size = ui->ui_size = i->i_size;
    ui->xattr = !!(ui->flags & UBIFS_FLAG_XATTR);

    if (ino->compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(c, "unknown compression type %d", ino->compr_type);
        err = 2;
        goto out_invalid;
    }
    err = validate_inode(c, i, static_cast<int>(ino->ch.len));
    if (!err) err = dbg_check_dir(c, i);
    if (err) goto out_invalid;

    switch (i->i_mode & S_IFMT) {
    case S_IFREG:
        i->i_mapping->a_ops = &ubifs_file_address_operations;
        i->i_op = &ubifs_file_inode_operations;
        i->i_fop = &ubifs_file_operations;
        if (ui->xattr) {
            // The extra byte holds a terminating NUL that data_len does not count.
            ui->data = kmalloc(ui->data_len + 1, GFP_NOFS);
            if (!ui->data) {
                err = -ENOMEM;
                // Running out of memory is not the node's fault, so this skips the validation
                // report and the dumps.
                goto out_ino;
            }
            memcpy(ui->data, ino->data, ui->data_len);
            static_cast<char*>(ui->data)[ui->data_len] = '\0';
        } else if (ui->data_len != 0) {
            // File contents live in data nodes, so a regular file with inline data is invalid.
            err = 10;
            goto out_invalid;
        }
        break;
    case S_IFDIR:
        i->i_op = &ubifs_dir_inode_operations;
        i->i_fop = &ubifs_dir_operations;
        if (ui->data_len != 0) {
            err = 11;
            goto out_invalid;
        }
        break;
    case S_IFLNK:
        i->i_op = &ubifs_symlink_inode_operations;
        // The target is stored inline, so a symlink without any data has nowhere to point and is
        // refused.
        if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA) {
            err = 12;
            goto out_invalid;
        }
        ui->data = kmalloc(ui->data_len + 1, GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
        }
        memcpy(ui->data, ino->data, ui->data_len);
        // The stored target has no terminator, and path lookup reads it as a string.
        static_cast<char*>(ui->data)[ui->data_len] = '\0';
        break;
    case S_IFBLK:
    case S_IFCHR: {
        dev_t rdev;
        if (ui->data_len == 4) {
            u32 v;
            memcpy(&v, ino->data, 4);
            // The major number is in bits 8 to 19 and the minor is split around it. For v =
            // 0x00100803 the major is 8 and the minor is 0x03 | 0x100, or 259.
            rdev = MKDEV((v >> 8) & 0xfff, (v & 0xff) | ((v >> 12) & 0xfff00));
        } else if (ui->data_len == 8) {
            u32 v;
            memcpy(&v, ino->data, 4);  // the low word, read the same way
            rdev = MKDEV((v >> 8) & 0xfff, (v & 0xff) | ((v >> 12) & 0xfff00));
        } else {
            err = 13;
            goto out_invalid;
        }
        // The encoded bytes are kept as they were read, next to the decoded number given to the
        // VFS.
        ui->data = kmemdup(ino->data, ui->data_len, GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
        }
        i->i_op = &ubifs_file_inode_operations;
        init_special_inode(i, i->i_mode, rdev);
        break;
    }
    case S_IFSOCK:
    case S_IFIFO:
        i->i_op = &ubifs_file_inode_operations;
        init_special_inode(i, i->i_mode, 0);
        if (ui->data_len != 0) {
            err = 14;
            goto out_invalid;
        }
        break;
    default:
        err = 15;
        goto out_invalid;
    }
    kfree(ino);
    // Done before unlock_new_inode, since lookups waiting for this inode may use it as soon as it
    // is unlocked.
    ubifs_set_inode_flags(i);
    unlock_new_inode(i);
    return i;

out_invalid:
    ubifs_err(c, "inode %lu validation failed, error %d", i->i_ino, err);
    ubifs_dump_node(c, ino);
    ubifs_dump_inode(c, i);
    // The positive check numbers are meant for the log; ERR_PTR needs a negative errno for IS_ERR
    // to recognise it.
    err = -EINVAL;
out_ino:
    kfree(ino);
out:
    ubifs_err(c, "failed to read inode %lu, error %d", i->i_ino, err);
    // Marks the inode bad, unlocks it and drops the reference, so that waiting lookups wake up and
    // do not mistake it for a valid one.
    iget_failed(i);
    return static_cast<inode*>(ERR_PTR(err));
}
