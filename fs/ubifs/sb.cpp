// UBIFS superblock: creating the default file system on an empty volume,
// reading, checking and automatic growth to a larger volume.
#include <ulvek/errno.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "ubifs.h"

static int sb_buf_len(const ubifs_info* c) {
    return (UBIFS_SB_NODE_SZ + c->min_io_size - 1) & ~(c->min_io_size - 1);
}

ubifs_sb_node* ubifs_read_sb_node(ubifs_info* c) {
    auto* sup = static_cast<ubifs_sb_node*>(kmalloc(sb_buf_len(c), GFP_NOFS));
    if (!sup) return static_cast<ubifs_sb_node*>(ERR_PTR(-ENOMEM));
    int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
    if (err) {
        kfree(sup);
        return static_cast<ubifs_sb_node*>(ERR_PTR(err));
    }
    return sup;
}

int ubifs_write_sb_node(ubifs_info* c, ubifs_sb_node* sup) {
    ubifs_prepare_node(c, sup, UBIFS_SB_NODE_SZ, 1);
    return ubifs_leb_change(c, UBIFS_SB_LNUM, sup, sb_buf_len(c));
}

// ---- the default file system ----

// A new file system's journal: a share of the volume, at least the
// fewest LEBs a journal works with and at most a fixed size.
constexpr int DEFAULT_JNL_PERCENT = 5;
constexpr int MIN_JNL_LEBS = 5;
constexpr long long DEFAULT_MAX_JNL = 32 * 1024 * 1024;
// Space kept for the superuser: a share of the main area, at most a size.
constexpr int DEFAULT_RP_PERCENT = 5;
constexpr long long DEFAULT_MAX_RP_SIZE = 5 * 1024 * 1024;
constexpr int DEFAULT_LSAVE_CNT = 256;
constexpr int DEFAULT_FANOUT = 8;
constexpr int DEFAULT_JHEADS_CNT = 1;
constexpr u32 DEFAULT_TIME_GRAN = 1000000000;
// The first main-area LEBs: the root index node, the root inode, and the
// LEB kept for garbage collection.
constexpr int DEFAULT_IDX_LEB = 0;
constexpr int DEFAULT_DATA_LEB = 1;
constexpr int DEFAULT_GC_LEB = 2;

// The buffer zeroed for the next node of the new file system.
static void* new_node(void* buf, int buf_len, int type) {
    memset(buf, 0, buf_len);
    static_cast<ubifs_node_header*>(buf)->node_type = static_cast<u8>(type);
    return buf;
}

// Writes an empty file system into a volume with nothing mapped: the
// superblock, both master nodes, an index of one node pointing at the
// root directory's inode, the LPT and a log holding a commit start.
// Nothing is undone on failure: the volume is no longer empty and the
// next mount rejects or recovers it.
static int create_default_filesystem(ubifs_info* c) {
    c->key_len = UBIFS_SK_LEN;

    int jnl_lebs = c->leb_cnt < 0x7FFFFFFF / DEFAULT_JNL_PERCENT ? c->leb_cnt * DEFAULT_JNL_PERCENT / 100
                                                                 : c->leb_cnt / 100 * DEFAULT_JNL_PERCENT;
    if (jnl_lebs < MIN_JNL_LEBS) jnl_lebs = MIN_JNL_LEBS;
    if (static_cast<long long>(jnl_lebs) * c->leb_size > DEFAULT_MAX_JNL)
        jnl_lebs = static_cast<int>(DEFAULT_MAX_JNL / c->leb_size);

    // The log holds a reference per bud twice over (it is only freed at
    // commit), and a LEB more; a larger volume gets one more again.
    long long refs = 2LL * c->ref_node_alsz * jnl_lebs;
    int log_lebs = static_cast<int>((refs + c->leb_size - 1) / c->leb_size) + 1;
    int min_leb_cnt = UBIFS_MIN_LEB_CNT;
    if (c->leb_cnt - min_leb_cnt > 8) {
        log_lebs++;
        min_leb_cnt++;
    }
    int max_buds = jnl_lebs - log_lebs;
    if (max_buds < UBIFS_MIN_BUD_LEBS) max_buds = UBIFS_MIN_BUD_LEBS;
    int orph_lebs = UBIFS_MIN_ORPH_LEBS;
    if (c->leb_cnt - min_leb_cnt > 1) orph_lebs++;

    // The LPT takes its LEBs out of what is left for the main area.
    int main_lebs = c->leb_cnt - UBIFS_LOG_LNUM - log_lebs - orph_lebs;
    c->lsave_cnt = DEFAULT_LSAVE_CNT;
    c->max_leb_cnt = c->leb_cnt;
    int lpt_lebs = 0, big_lpt = 0;
    int err = ubifs_create_dflt_lpt(c, &main_lebs, UBIFS_LOG_LNUM + log_lebs, &lpt_lebs, &big_lpt);
    if (err) return err;
    int main_first = c->leb_cnt - main_lebs;
    long long main_bytes = static_cast<long long>(main_lebs) * c->leb_size;

    // One buffer serves every node: the superblock is the largest.
    int buf_len = sb_buf_len(c);
    void* buf = kmalloc(buf_len, GFP_NOFS);
    if (!buf) return -ENOMEM;

    auto* sup = static_cast<ubifs_sb_node*>(new_node(buf, buf_len, UBIFS_SB_NODE));
    sup->key_hash = UBIFS_KEY_HASH_R5;
    sup->key_fmt = UBIFS_SIMPLE_KEY_FMT;
    sup->flags = big_lpt ? UBIFS_FLG_BIGLPT : 0;
    sup->min_io_size = c->min_io_size;
    sup->leb_size = c->leb_size;
    sup->leb_cnt = c->leb_cnt;
    sup->max_leb_cnt = c->leb_cnt;
    sup->max_bud_bytes = static_cast<u64>(max_buds) * c->leb_size;
    sup->log_lebs = log_lebs;
    sup->lpt_lebs = lpt_lebs;
    sup->orph_lebs = orph_lebs;
    sup->jhead_cnt = DEFAULT_JHEADS_CNT;
    sup->fanout = DEFAULT_FANOUT;
    sup->lsave_cnt = DEFAULT_LSAVE_CNT;
    sup->fmt_version = UBIFS_FORMAT_VERSION;
    sup->time_gran = DEFAULT_TIME_GRAN;
    sup->default_compr = UBIFS_COMPR_LZO;
    if (c->mount_opts.override_compr) sup->default_compr = c->mount_opts.compr_type;
    get_random_bytes(sup->uuid, sizeof(sup->uuid));
    long long rp = main_bytes * DEFAULT_RP_PERCENT / 100;
    sup->rp_size = rp < DEFAULT_MAX_RP_SIZE ? rp : DEFAULT_MAX_RP_SIZE;
    sup->ro_compat_version = UBIFS_RO_COMPAT_VERSION;
    err = ubifs_write_node(c, sup, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
    if (err) goto out;

    {
        int idx_len = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len;
        int idx_alen = ubifs_align(idx_len, c->min_io_size);
        int ino_alen = ubifs_align(UBIFS_INO_NODE_SZ, c->min_io_size);

        auto* mst = static_cast<ubifs_mst_node*>(new_node(buf, buf_len, UBIFS_MST_NODE));
        mst->highest_inum = UBIFS_FIRST_INO;
        mst->log_lnum = UBIFS_LOG_LNUM;
        mst->root_lnum = main_first + DEFAULT_IDX_LEB;
        mst->root_len = idx_len;
        mst->gc_lnum = main_first + DEFAULT_GC_LEB;
        mst->ihead_lnum = main_first + DEFAULT_IDX_LEB;
        mst->ihead_offs = idx_alen;
        mst->index_size = ubifs_align8(idx_len);
        mst->lpt_lnum = c->lpt_lnum;
        mst->lpt_offs = c->lpt_offs;
        mst->nhead_lnum = c->nhead_lnum;
        mst->nhead_offs = c->nhead_offs;
        mst->ltab_lnum = c->ltab_lnum;
        mst->ltab_offs = c->ltab_offs;
        mst->lsave_lnum = c->lsave_lnum;
        mst->lsave_offs = c->lsave_offs;
        mst->lscan_lnum = main_first;
        mst->empty_lebs = main_lebs - 2;
        mst->idx_lebs = 1;
        mst->leb_cnt = c->leb_cnt;
        mst->total_free = main_bytes - idx_alen - ino_alen;
        mst->total_dirty = idx_alen + (ino_alen - UBIFS_INO_NODE_SZ) - ubifs_align8(idx_len);
        mst->total_used = UBIFS_INO_NODE_SZ;
        // The index LEB has no dark space.
        mst->total_dark = static_cast<u64>(main_lebs - 1) * c->dark_wm;
        for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM && !err; lnum++)
            err = ubifs_write_node(c, mst, UBIFS_MST_NODE_SZ, lnum, 0);
        if (err) goto out;

        c->key_fmt = UBIFS_SIMPLE_KEY_FMT;
        c->key_hash = key_r5_hash;
        c->key_hash_type = UBIFS_KEY_HASH_R5;
        ubifs_key key;
        ino_key_init(&key, UBIFS_ROOT_INO);

        auto* idx = static_cast<ubifs_idx_node*>(new_node(buf, buf_len, UBIFS_IDX_NODE));
        idx->child_cnt = 1;
        idx->level = 0;
        auto* br = reinterpret_cast<ubifs_branch*>(idx->branches);
        br->lnum = main_first + DEFAULT_DATA_LEB;
        br->offs = 0;
        br->len = UBIFS_INO_NODE_SZ;
        key_write_idx(&key, br->key);
        err = ubifs_write_node(c, idx, idx_len, main_first + DEFAULT_IDX_LEB, 0);
        if (err) goto out;

        auto* ino = static_cast<ubifs_ino_node*>(new_node(buf, buf_len, UBIFS_INO_NODE));
        key_write(&key, ino->key);
        ino->creat_sqnum = next_sqnum(c);
        ino->nlink = 2;
        u64 now = static_cast<u64>(ktime_get_real_seconds());
        ino->atime_sec = ino->ctime_sec = ino->mtime_sec = now;
        ino->mode = S_IFDIR | 0755;
        ino->size = UBIFS_INO_NODE_SZ;
        ino->flags = UBIFS_FLAG_COMPRESS;
        err = ubifs_write_node(c, ino, UBIFS_INO_NODE_SZ, main_first + DEFAULT_DATA_LEB, 0);
        if (err) goto out;

        new_node(buf, buf_len, UBIFS_CS_NODE);
        err = ubifs_write_node(c, buf, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM, 0);
        if (err) goto out;
    }
    ubifs_msg(c, "default file-system created");
out:
    kfree(buf);
    return err;
}

// The area bounds that follow from the superblock's counts.
static void set_area_bounds(ubifs_info* c) {
    c->log_bytes = static_cast<long long>(c->log_lebs) * c->leb_size;
    c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
    c->lpt_first = c->log_last + 1;
    c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
    c->orph_first = c->lpt_last + 1;
    c->orph_last = c->orph_first + c->orph_lebs - 1;
    c->main_lebs = c->leb_cnt - UBIFS_SB_LNUM - 1 - 2 - c->log_lebs - c->lpt_lebs - c->orph_lebs;
    c->main_first = c->leb_cnt - c->main_lebs;
}

int ubifs_validate_sb(ubifs_info* c, const ubifs_sb_node* sup) {
    int err = 1;
    const char* why = "sizes inconsistent with the volume";  // the line above says which
    long long main_bytes = static_cast<long long>(c->main_lebs) * c->leb_size;
    int min_leb_cnt = UBIFS_SB_LNUM + 1 + 2 + c->log_lebs + c->lpt_lebs + c->orph_lebs + c->jhead_cnt + 6;

    if (!c->key_hash) {
        err = 2;
        why = "unknown key hash function";
        goto failed;
    }
    if (sup->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        err = 3;
        why = "unsupported key format";
        goto failed;
    }
    if (static_cast<int>(sup->min_io_size) != c->min_io_size) {
        ubifs_err(c, "min. I/O unit mismatch: %d in superblock, %d real", sup->min_io_size, c->min_io_size);
        goto failed;
    }
    if (static_cast<int>(sup->leb_size) != c->leb_size) {
        ubifs_err(c, "LEB size mismatch: %d in superblock, %d real", sup->leb_size, c->leb_size);
        goto failed;
    }
    if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS ||
        c->orph_lebs < UBIFS_MIN_ORPH_LEBS || c->main_lebs < UBIFS_MIN_MAIN_LEBS) {
        err = 4;
        why = "too few LEBs in the log, LPT, orphan or main area";
        goto failed;
    }
    if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->vi.size) {
        ubifs_err(c, "bad LEB count: %d in superblock, %d on UBI volume, %d minimum required", c->leb_cnt,
                  c->vi.size, min_leb_cnt);
        goto failed;
    }
    if (c->max_leb_cnt < c->leb_cnt) {
        ubifs_err(c, "max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
        goto failed;
    }
    if (c->max_bud_bytes < static_cast<long long>(c->leb_size) * UBIFS_MIN_BUD_LEBS) {
        ubifs_err(c, "too small journal (%lld bytes), must be at least %lld bytes", c->max_bud_bytes,
                  static_cast<long long>(c->leb_size) * UBIFS_MIN_BUD_LEBS);
        goto failed;
    }
    if (c->max_bud_bytes > main_bytes) {
        ubifs_err(c, "too large journal size (%lld bytes), only %lld bytes available in the main area",
                  c->max_bud_bytes, main_bytes);
        goto failed;
    }
    if (c->jhead_cnt != UBIFS_MAX_JHEADS + 2) {
        err = 9;
        why = "wrong number of journal heads";
        goto failed;
    }
    if (c->fanout < UBIFS_MIN_FANOUT ||
        UBIFS_IDX_NODE_SZ + static_cast<long long>(c->fanout) * (UBIFS_BRANCH_SZ + c->key_len) > c->leb_size) {
        err = 10;
        why = "fan-out out of range";
        goto failed;
    }
    if (c->lsave_cnt < 0 ||
        (c->lsave_cnt > LPT_HEAP_SZ &&
         c->lsave_cnt > c->max_leb_cnt - UBIFS_SB_LNUM - 1 - 2 - c->log_lebs - c->lpt_lebs - c->orph_lebs)) {
        err = 11;
        why = "LPT save count out of range";
        goto failed;
    }
    if (sup->default_compr >= UBIFS_COMPR_TYPES_CNT) {
        err = 13;
        why = "unknown default compressor";
        goto failed;
    }
    if (c->rp_size < 0 || c->rp_size > main_bytes) {
        err = 14;
        why = "reserved pool size out of range";
        goto failed;
    }
    if (sup->time_gran < 1 || sup->time_gran > 1000000000) {
        err = 15;
        why = "time granularity out of range";
        goto failed;
    }
    return 0;

failed:
    ubifs_err(c, "bad superblock, error %d", err);
    ubifs_err(c, "superblock LEB %d: %s", UBIFS_SB_LNUM, why);
    ubifs_dump_node(c, sup);
    return -EINVAL;
}

int ubifs_read_superblock(ubifs_info* c) {
    if (c->empty) {
        int err = create_default_filesystem(c);
        if (err) return err;
    }
    ubifs_sb_node* sup = ubifs_read_sb_node(c);
    if (IS_ERR(sup)) return PTR_ERR(sup);
    int err = 0;

    c->fmt_version = sup->fmt_version;
    c->ro_compat_version = sup->ro_compat_version;
    if (c->fmt_version > UBIFS_FORMAT_VERSION) {
        ubifs_assert(!c->ro_media || c->ro_mount);
        if (!c->ro_mount || c->ro_compat_version > UBIFS_RO_COMPAT_VERSION) {
            ubifs_err(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                      c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
            if (c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
                ubifs_msg(c, "only R/O mounting is possible");
                err = -EROFS;
            } else {
                err = -EINVAL;
            }
            goto out;
        }
        c->rw_incompat = 1;
    }
    if (c->fmt_version < UBIFS_MIN_FORMAT_VERSION) {
        ubifs_err(c, "on-flash format version %d is not supported", c->fmt_version);
        err = -EINVAL;
        goto out;
    }

    switch (sup->key_hash) {
    case UBIFS_KEY_HASH_R5:
        c->key_hash = key_r5_hash;
        c->key_hash_type = UBIFS_KEY_HASH_R5;
        break;
    case UBIFS_KEY_HASH_TEST:
        c->key_hash = key_test_hash;
        c->key_hash_type = UBIFS_KEY_HASH_TEST;
        break;
    default:
        c->key_hash = nullptr;
        break;
    }
    c->key_fmt = sup->key_fmt;
    if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        ubifs_err(c, "unsupported key format");
        err = -EINVAL;
        goto out;
    }
    c->key_len = UBIFS_SK_LEN;

    c->leb_cnt = sup->leb_cnt;
    c->max_leb_cnt = sup->max_leb_cnt;
    c->max_bud_bytes = static_cast<long long>(sup->max_bud_bytes);
    c->log_lebs = sup->log_lebs;
    c->lpt_lebs = sup->lpt_lebs;
    c->orph_lebs = sup->orph_lebs;
    c->jhead_cnt = sup->jhead_cnt + 2;
    c->fanout = sup->fanout;
    c->lsave_cnt = sup->lsave_cnt;
    c->rp_size = static_cast<long long>(sup->rp_size);
    c->rp_uid = sup->rp_uid;
    c->rp_gid = sup->rp_gid;
    if (!c->mount_opts.override_compr) c->default_compr = sup->default_compr < UBIFS_COMPR_TYPES_CNT ? sup->default_compr : 0;
    if (c->vfs_sb) c->vfs_sb->s_time_gran = sup->time_gran;
    memcpy(c->uuid, sup->uuid, 16);
    c->big_lpt = !!(sup->flags & UBIFS_FLG_BIGLPT);
    c->space_fixup = !!(sup->flags & UBIFS_FLG_SPACE_FIXUP);

    // A volume made larger than the file system: grow into it.
    c->old_leb_cnt = c->leb_cnt;
    if (c->leb_cnt < c->vi.size && c->leb_cnt < c->max_leb_cnt) {
        c->leb_cnt = c->max_leb_cnt < c->vi.size ? c->max_leb_cnt : c->vi.size;
        if (!c->ro_mount) {
            sup->leb_cnt = c->leb_cnt;
            err = ubifs_write_sb_node(c, sup);
            if (err) goto out;
            c->old_leb_cnt = c->leb_cnt;
        }
    }
    set_area_bounds(c);
    err = ubifs_validate_sb(c, sup);
out:
    kfree(sup);
    return err;
}

// ---- free-space fixup ----

// Rewrites the LEB with only its first len bytes (none: unmapped), so that
// the rest is erased flash; one atomic change either way.
static int fixup_leb(ubifs_info* c, int lnum, int len) {
    ubifs_assert(len >= 0 && len % c->min_io_size == 0 && len < c->leb_size);
    if (len == 0) return ubifs_leb_unmap(c, lnum);
    int err = ubifs_leb_read(c, lnum, c->sbuf, 0, len, 1);
    if (err) return err;
    return ubifs_leb_change(c, lnum, c->sbuf, len);
}

static int fixup_lebs(ubifs_info* c) {
    // The master LEBs up to the end of the current master node.
    for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
        int err = fixup_leb(c, lnum, c->mst_offs + c->mst_node_alsz);
        if (err) return err;
    }
    // The log: nothing after the head up to the tail, and of the head only
    // its commit-start node.
    int lnum = c->lhead_lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : c->lhead_lnum + 1;
    for (; lnum != c->ltail_lnum; lnum = lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : lnum + 1) {
        int err = fixup_leb(c, lnum, 0);
        if (err) return err;
    }
    int err = fixup_leb(c, c->lhead_lnum, ubifs_align(UBIFS_CS_NODE_SZ, c->min_io_size));
    if (err) return err;
    for (int l = c->lpt_first; l <= c->lpt_last; l++) {
        int free = c->ltab[l - c->lpt_first].free;
        if (free > 0) {
            err = fixup_leb(c, l, c->leb_size - free);
            if (err) return err;
        }
    }
    for (int l = c->orph_first; l <= c->orph_last; l++) {
        err = fixup_leb(c, l, 0);
        if (err) return err;
    }
    for (int l = c->main_first; l < c->leb_cnt; l++) {
        const leb_props* lp = ubifs_lpt_lookup(c, l);
        if (IS_ERR(lp)) return PTR_ERR(lp);
        if (lp->free > 0) {
            err = fixup_leb(c, l, c->leb_size - lp->free);
            if (err) return err;
        }
    }
    return 0;
}

// An image made for flashing by tools that write its free space as data:
// rewriting every partly used LEB with its used part alone, and unmapping
// every empty one, makes all free space erased; the flag then goes, so
// this runs once. Every step is atomic, so a power cut only makes the next
// writable mount repeat it.
int ubifs_fixup_free_space(ubifs_info* c) {
    ubifs_assert(c->space_fixup && !c->ro_mount);
    ubifs_msg(c, "start fixing up free space");
    mutex_lock(&c->lp_mutex);
    int err = fixup_lebs(c);
    ubifs_release_lprops(c);
    if (err) return err;
    ubifs_sb_node* sup = ubifs_read_sb_node(c);
    if (IS_ERR(sup)) return PTR_ERR(sup);
    c->space_fixup = 0;
    sup->flags &= ~UBIFS_FLG_SPACE_FIXUP;
    err = ubifs_write_sb_node(c, sup);
    kfree(sup);
    if (!err) ubifs_msg(c, "free space fixup complete");
    return err;
}
