// UBIFS input and output: the only road to the UBI volume. Failed writes
// switch the file system to read-only mode; nodes are checked on the way in
// and prepared (header, sequence number, CRC, padding) on the way out.
#include <ulvek/crc32.h>
#include <ulvek/hrtimer.h>
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubifs.h"

int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg) {
    int err = ubi_leb_read(c->ubi, lnum, static_cast<char*>(buf), offs, len, 0);
    if (err && (err != -EBADMSG || even_ebadmsg)) {
        ubifs_err(c, "reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
        dump_stack();
    }
    return err;
}

static bool may_write(ubifs_info* c) {
    ubifs_assert(!c->ro_media && !c->ro_mount);
    return !c->ro_error;
}

int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len) {
    if (!may_write(c)) return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_write(c, lnum, buf, offs, len) : ubi_leb_write(c->ubi, lnum, buf, offs, len);
    if (err) {
        ubifs_err(c, "writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len) {
    if (!may_write(c)) return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_change(c, lnum, buf, len) : ubi_leb_change(c->ubi, lnum, buf, len);
    if (err) {
        ubifs_err(c, "changing %d bytes in LEB %d failed, error %d", len, lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_unmap(ubifs_info* c, int lnum) {
    if (!may_write(c)) return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_unmap(c, lnum) : ubi_leb_unmap(c->ubi, lnum);
    if (err) {
        ubifs_err(c, "unmap LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_map(ubifs_info* c, int lnum) {
    if (!may_write(c)) return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_map(c, lnum) : ubi_leb_map(c->ubi, lnum);
    if (err) {
        ubifs_err(c, "mapping LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_is_mapped(const ubifs_info* c, int lnum) {
    int err = ubi_is_mapped(c->ubi, lnum);
    if (err < 0) {
        ubifs_err(c, "ubi_is_mapped failed for LEB %d, error %d", lnum, err);
        dump_stack();
    }
    return err;
}

// One way only: nothing but unmounting clears it.
void ubifs_ro_mode(ubifs_info* c, int err) {
    if (c->ro_error) return;
    c->ro_error = 1;
    c->no_chk_data_crc = 0;
    if (c->vfs_sb) c->vfs_sb->s_flags |= MS_RDONLY;
    ubifs_warn(c, "switched to read-only mode, error %d", err);
    dump_stack();
}

u64 next_sqnum(ubifs_info* c) {
    spin_lock(&c->cnt_lock);
    u64 sqnum = ++c->max_sqnum;
    spin_unlock(&c->cnt_lock);
    if (sqnum >= 0xFFFFFFFF00000000ULL) {
        if (sqnum >= 0xFFFFFFFFFF000000ULL) {
            ubifs_err(c, "sequence number overflow %llu, end of life", sqnum);
            ubifs_ro_mode(c, -EINVAL);
        }
        ubifs_warn(c, "running out of sequence numbers, end of life soon");
    }
    return sqnum;
}

static u32 node_crc(const void* node, int len) {
    return crc32_le(0xFFFFFFFF, static_cast<const u8*>(node) + 8, len - 8);
}

static bool len_in_range(const ubifs_info* c, int type, int len) {
    if (!c->ranges_max[type]) return len == c->ranges_min[type];
    return len >= c->ranges_min[type] && len <= c->ranges_max[type];
}

int ubifs_check_node(const ubifs_info* c, const void* buf, int lnum, int offs, int quiet, int must_chk_crc) {
    const ubifs_node_header* ch = static_cast<const ubifs_node_header*>(buf);
    int err = -EINVAL;
    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);

    if (ch->magic != UBIFS_NODE_MAGIC) {
        if (!quiet) ubifs_err(c, "bad magic %#08x, expected %#08x", ch->magic, UBIFS_NODE_MAGIC);
        err = -EUCLEAN;
        goto out;
    }
    if (ch->node_type >= UBIFS_NODE_TYPES_CNT) {
        if (!quiet) ubifs_err(c, "bad node type %d", ch->node_type);
        goto out;
    }
    {
        int node_len = static_cast<int>(ch->len);
        if (ch->len > static_cast<u32>(c->leb_size) || node_len + offs > c->leb_size ||
            !len_in_range(c, ch->node_type, node_len)) {
            if (!quiet) ubifs_err(c, "bad node length %d", node_len);
            goto out;
        }
        if (!must_chk_crc && ch->node_type == UBIFS_DATA_NODE && !c->mounting && !c->remounting_rw &&
            c->no_chk_data_crc)
            return 0;
        u32 crc = node_crc(buf, node_len);
        if (crc != ch->crc) {
            if (!quiet) ubifs_err(c, "bad CRC: calculated %#08x, read %#08x", crc, ch->crc);
            err = -EUCLEAN;
            goto out;
        }
    }
    return 0;

out:
    if (!quiet) {
        ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
        ubifs_dump_node(c, buf);
        dump_stack();
    }
    return err;
}

void ubifs_pad(const ubifs_info*, void* buf, int pad) {
    ubifs_assert(pad >= 0 && !(pad & 7));
    if (pad >= UBIFS_PAD_NODE_SZ) {
        ubifs_pad_node* pn = static_cast<ubifs_pad_node*>(buf);
        memset(pn, 0, UBIFS_PAD_NODE_SZ);
        pn->ch.magic = UBIFS_NODE_MAGIC;
        pn->ch.node_type = UBIFS_PAD_NODE;
        pn->ch.group_type = UBIFS_NO_NODE_GROUP;
        pn->ch.len = UBIFS_PAD_NODE_SZ;
        pn->pad_len = pad - UBIFS_PAD_NODE_SZ;
        pn->ch.crc = node_crc(pn, UBIFS_PAD_NODE_SZ);
        memset(static_cast<u8*>(buf) + UBIFS_PAD_NODE_SZ, 0, pad - UBIFS_PAD_NODE_SZ);
    } else if (pad > 0) {
        memset(buf, UBIFS_PADDING_BYTE, pad);
    }
}

static void prepare_header(ubifs_info* c, void* node, int len, int group) {
    ubifs_node_header* ch = static_cast<ubifs_node_header*>(node);
    ubifs_assert(len >= UBIFS_CH_SZ);
    ch->magic = UBIFS_NODE_MAGIC;
    ch->len = len;
    ch->group_type = group;
    ch->padding[0] = ch->padding[1] = 0;
    ch->sqnum = next_sqnum(c);
    ch->crc = node_crc(node, len);
}

void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last) {
    prepare_header(c, node, len, last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP);
}

void ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad) {
    prepare_header(c, node, len, UBIFS_NO_NODE_GROUP);
    if (pad) {
        int end = ubifs_align8(len);
        int padded = (end + c->min_io_size - 1) & ~(c->min_io_size - 1);
        ubifs_pad(c, static_cast<u8*>(node) + end, padded - end);
    }
}

// The checks after a node of known type and length was read: 0, 1 for a
// node of the wrong type or length, or the node check's error. quiet drops
// this function's own messages (a silent mount's probe); the node check
// still reports.
static int check_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs, bool quiet) {
    const ubifs_node_header* ch = static_cast<const ubifs_node_header*>(buf);
    if (ch->node_type != type) {
        if (!quiet) ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, type);
        return 1;
    }
    int err = ubifs_check_node(c, buf, lnum, offs, 0, 0);
    if (err) {
        if (!quiet) ubifs_err(c, "expected node type %d", type);
        return err;
    }
    if (static_cast<int>(ch->len) != len) {
        if (!quiet) ubifs_err(c, "bad node length %d, expected %d", ch->len, len);
        return 1;
    }
    return 0;
}

int ubifs_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs) {
    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(len >= UBIFS_CH_SZ && offs + len <= c->leb_size);
    ubifs_assert(!(offs & 7) && type >= 0 && type < UBIFS_NODE_TYPES_CNT);

    int err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
    if (err && err != -EBADMSG) return err;
    err = check_read_node(c, buf, type, len, lnum, offs, c->probing);
    if (err <= 0) return err;
    if (!c->probing) {
        ubifs_err(c, "bad node at LEB %d:%d, LEB mapping status %d", lnum, offs,
                  ubi_is_mapped(c->ubi, lnum));
        ubifs_dump_node(c, buf);
        dump_stack();
    }
    return -EINVAL;
}

int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int type, int len, int lnum, int offs) {
    const ubifs_info* c = wbuf->c;
    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0 && !(offs & 7));
    ubifs_assert(offs + len <= c->leb_size);

    spin_lock(&wbuf->lock);
    bool overlap = wbuf->lnum == lnum && offs + len > wbuf->offs;
    if (!overlap) {
        spin_unlock(&wbuf->lock);
        return ubifs_read_node(c, buf, type, len, lnum, offs);
    }
    // The part at and after the buffer's offset is still in memory.
    int rlen = wbuf->offs - offs;
    if (rlen < 0) rlen = 0;
    memcpy(static_cast<u8*>(buf) + rlen, static_cast<u8*>(wbuf->buf) + offs + rlen - wbuf->offs, len - rlen);
    spin_unlock(&wbuf->lock);

    if (rlen > 0) {
        int err = ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
        if (err && err != -EBADMSG) return err;
    }
    // A node still in a journal head's buffer is never a probe's: report.
    int err = check_read_node(c, buf, type, len, lnum, offs, false);
    if (err < 0) return err;
    if (err) {
        ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
        ubifs_dump_node(c, buf);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

int ubifs_write_node(ubifs_info* c, void* node, int len, int lnum, int offs) {
    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(offs % c->min_io_size == 0 && offs < c->leb_size);
    ubifs_assert(!c->ro_media && !c->ro_mount && !c->space_fixup);
    if (c->ro_error) return -EROFS;
    int buf_len = (ubifs_align8(len) + c->min_io_size - 1) & ~(c->min_io_size - 1);
    ubifs_prepare_node(c, node, len, 1);
    int err = ubifs_leb_write(c, lnum, node, offs, buf_len);
    if (err) ubifs_dump_node(c, node);
    return err;
}

// The buffer has waited long enough: the background thread flushes it.
static hrtimer_restart wbuf_timer_callback_nolock(hrtimer* timer) {
    ubifs_wbuf* wbuf = container_of(timer, ubifs_wbuf, timer);
    ubifs_info* c = wbuf->c;
    wbuf->need_sync = 1;
    c->need_wbuf_sync = 1;
    if (c->bgt && !c->need_bgt) {
        c->need_bgt = 1;
        wake_up_process(c->bgt);
    }
    return HRTIMER_NORESTART;
}

int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf) {
    wbuf->buf = kmalloc(c->max_write_size, GFP_KERNEL);
    if (!wbuf->buf) return -ENOMEM;
    int size = (c->max_write_size / UBIFS_CH_SZ + 1) * sizeof(u32);
    wbuf->inodes = static_cast<u32*>(kmalloc(size, GFP_KERNEL));
    if (!wbuf->inodes) {
        kfree(wbuf->buf);
        wbuf->buf = nullptr;
        return -ENOMEM;
    }
    wbuf->used = 0;
    wbuf->lnum = wbuf->offs = -1;
    wbuf->size = wbuf->avail = c->max_write_size - (c->leb_start % c->max_write_size);
    wbuf->sync_callback = nullptr;
    mutex_init(&wbuf->io_mutex);
    spin_lock_init(&wbuf->lock);
    wbuf->c = c;
    wbuf->next_ino = 0;
    hrtimer_init(&wbuf->timer, CLOCK_MONOTONIC, MODE_RELATIVE);
    wbuf->timer.callback = wbuf_timer_callback_nolock;
    wbuf->softlimit = 3000000000ULL;
    wbuf->delta = 2000000000ULL;
    return 0;
}

// Where a buffer at offs reaches before its next flush.
static int wbuf_size_at(const ubifs_info* c, int offs) {
    if (c->leb_size - offs < c->max_write_size) return c->leb_size - offs;
    if (offs & (c->max_write_size - 1)) return ((offs + c->max_write_size - 1) & ~(c->max_write_size - 1)) - offs;
    return c->max_write_size;
}

int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs) {
    const ubifs_info* c = wbuf->c;
    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0 && offs <= c->leb_size);
    ubifs_assert(offs % c->min_io_size == 0 && !(offs & 7));
    ubifs_assert(lnum != wbuf->lnum && wbuf->used == 0);
    spin_lock(&wbuf->lock);
    wbuf->lnum = lnum;
    wbuf->offs = offs;
    wbuf->size = wbuf_size_at(c, offs);
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
    spin_unlock(&wbuf->lock);
    return 0;
}

static void new_wbuf_timer_nolock(ubifs_wbuf* wbuf) {
    if (wbuf->no_timer) return;
    ubifs_assert(!hrtimer_active(&wbuf->timer));
    hrtimer_start_range_ns(&wbuf->timer, static_cast<ktime_t>(wbuf->softlimit), wbuf->delta, MODE_RELATIVE);
}

static void cancel_wbuf_timer_nolock(ubifs_wbuf* wbuf) {
    if (wbuf->no_timer) return;
    wbuf->need_sync = 0;
    hrtimer_cancel(&wbuf->timer);
}

static void check_wbuf(const ubifs_info* c, const ubifs_wbuf* wbuf) {
    ubifs_assert(wbuf->offs + wbuf->size <= c->leb_size);
    ubifs_assert(wbuf->size >= c->min_io_size && wbuf->size <= c->max_write_size);
    ubifs_assert(wbuf->size % c->min_io_size == 0);
    ubifs_assert(!c->ro_media && !c->ro_mount);
    // A buffer ends on a max_write_size boundary while the LEB has room.
    if (c->leb_size - wbuf->offs >= c->max_write_size)
        ubifs_assert(!((wbuf->offs + wbuf->size) % c->max_write_size));
}

// After a write or a flush: the buffer starts empty at the new offset.
static void reset_wbuf_at(ubifs_wbuf* wbuf, int offs, int used) {
    const ubifs_info* c = wbuf->c;
    spin_lock(&wbuf->lock);
    wbuf->offs = offs;
    wbuf->size = c->leb_size - offs < c->max_write_size ? c->leb_size - offs : c->max_write_size;
    wbuf->avail = wbuf->size - used;
    wbuf->used = used;
    wbuf->next_ino = 0;
    spin_unlock(&wbuf->lock);
}

static void advance_wbuf(ubifs_wbuf* wbuf, int n) {
    spin_lock(&wbuf->lock);
    wbuf->offs += n;
    spin_unlock(&wbuf->lock);
}

int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf) {
    ubifs_info* c = wbuf->c;
    cancel_wbuf_timer_nolock(wbuf);
    if (!wbuf->used || wbuf->lnum == -1) return 0;
    ubifs_assert(!(wbuf->avail & 7));
    check_wbuf(c, wbuf);
    if (c->ro_error) return -EROFS;

    int n = (wbuf->used + c->min_io_size - 1) & ~(c->min_io_size - 1);
    int dirt = n - wbuf->used;
    if (dirt) ubifs_pad(c, static_cast<u8*>(wbuf->buf) + wbuf->used, dirt);
    int err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, n);
    if (err) return err;

    spin_lock(&wbuf->lock);
    wbuf->offs += n;
    wbuf->size = wbuf_size_at(c, wbuf->offs);
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
    wbuf->next_ino = 0;
    spin_unlock(&wbuf->lock);
    if (wbuf->sync_callback) return wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs, dirt);
    return 0;
}

int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, void* buf, int len) {
    ubifs_info* c = wbuf->c;
    int aligned_len = ubifs_align8(len);
    int written = 0, err = 0;
    ubifs_assert(len > 0 && wbuf->lnum >= 0 && wbuf->lnum < c->leb_cnt && wbuf->offs >= 0);
    ubifs_assert(!(wbuf->offs & 7) && wbuf->offs % c->min_io_size == 0 && wbuf->offs <= c->leb_size);
    ubifs_assert(wbuf->avail > 0 && wbuf->avail <= wbuf->size);
    ubifs_assert(mutex_is_locked(&wbuf->io_mutex));
    ubifs_assert(!c->space_fixup);
    check_wbuf(c, wbuf);

    if (c->leb_size - wbuf->offs - wbuf->used < aligned_len) {
        err = -ENOSPC;
        goto out;
    }
    cancel_wbuf_timer_nolock(wbuf);
    if (c->ro_error) return -EROFS;

    if (aligned_len <= wbuf->avail) {
        // The node fits: the gap up to 8 bytes is padding.
        u8* to = static_cast<u8*>(wbuf->buf) + wbuf->used;
        memcpy(to, buf, len);
        memset(to + len, UBIFS_PADDING_BYTE, aligned_len - len);
        if (aligned_len == wbuf->avail) {
            err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
            if (err) goto out;
            reset_wbuf_at(wbuf, wbuf->offs + wbuf->size, 0);
        } else {
            spin_lock(&wbuf->lock);
            wbuf->avail -= aligned_len;
            wbuf->used += aligned_len;
            spin_unlock(&wbuf->lock);
        }
    } else {
        // The node spills over the buffer: whole units go straight from
        // the caller's memory, the tail stays in the buffer.
        if (wbuf->used) {
            memcpy(static_cast<u8*>(wbuf->buf) + wbuf->used, buf, wbuf->avail);
            err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
            if (err) goto out;
            written = wbuf->avail;
            advance_wbuf(wbuf, wbuf->size);
        } else if (wbuf->offs & (c->max_write_size - 1)) {
            err = ubifs_leb_write(c, wbuf->lnum, buf, wbuf->offs, wbuf->size);
            if (err) goto out;
            written = wbuf->size;
            advance_wbuf(wbuf, wbuf->size);
        }
        int rest = aligned_len - written;
        int whole = rest & ~(c->max_write_size - 1);
        if (whole) {
            // The last unit may reach past len: the node's alignment gap
            // comes from the caller's buffer, which is that long.
            err = ubifs_leb_write(c, wbuf->lnum, static_cast<u8*>(buf) + written, wbuf->offs, whole);
            if (err) goto out;
            advance_wbuf(wbuf, whole);
            written += whole;
        }
        rest = aligned_len - written;
        spin_lock(&wbuf->lock);
        if (rest) {
            int tail = len - written;
            if (tail > 0) memcpy(wbuf->buf, static_cast<u8*>(buf) + written, tail);
            else tail = 0;
            memset(static_cast<u8*>(wbuf->buf) + tail, UBIFS_PADDING_BYTE, rest - tail);
        }
        spin_unlock(&wbuf->lock);
        reset_wbuf_at(wbuf, wbuf->offs, rest);
    }
    if (wbuf->sync_callback) {
        err = wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs - wbuf->used, 0);
        if (err) goto out;
    }
    if (wbuf->used) new_wbuf_timer_nolock(wbuf);
    return 0;
out:
    ubifs_err(c, "cannot write %d bytes to LEB %d:%d, error %d", len, wbuf->lnum, wbuf->offs, err);
    ubifs_dump_node(c, buf);
    dump_stack();
    ubifs_dump_leb(c, wbuf->lnum);
    return err;
}

void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, u32 inum) {
    if (!wbuf->buf || !wbuf->used) return;
    spin_lock(&wbuf->lock);
    wbuf->inodes[wbuf->next_ino++] = inum;
    spin_unlock(&wbuf->lock);
}

static bool wbuf_has_ino(ubifs_wbuf* wbuf, u32 inum) {
    bool ret = false;
    spin_lock(&wbuf->lock);
    for (int i = 0; i < wbuf->next_ino; i++)
        if (wbuf->inodes[i] == inum) {
            ret = true;
            break;
        }
    spin_unlock(&wbuf->lock);
    return ret;
}

int ubifs_sync_wbufs_by_inode(ubifs_info* c, inode* i) {
    for (int n = 1; n < c->jhead_cnt; n++) {
        ubifs_wbuf* wbuf = &c->jheads[n].wbuf;
        if (!wbuf_has_ino(wbuf, static_cast<u32>(i->i_ino))) continue;
        mutex_lock(&wbuf->io_mutex);
        int err = 0;
        if (wbuf_has_ino(wbuf, static_cast<u32>(i->i_ino))) err = ubifs_wbuf_sync_nolock(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err) {
            ubifs_ro_mode(c, err);
            return err;
        }
    }
    return 0;
}

int ubifs_bg_wbufs_sync(ubifs_info* c) {
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (!c->need_wbuf_sync) return 0;
    c->need_wbuf_sync = 0;
    int err = 0;
    if (c->ro_error) {
        err = -EROFS;
    } else {
        for (int n = 0; n < c->jhead_cnt; n++) {
            ubifs_wbuf* wbuf = &c->jheads[n].wbuf;
            cond_resched();
            // A busy head's writer flushes it itself.
            if (mutex_is_locked(&wbuf->io_mutex)) continue;
            mutex_lock(&wbuf->io_mutex);
            if (wbuf->need_sync) err = ubifs_wbuf_sync_nolock(wbuf);
            mutex_unlock(&wbuf->io_mutex);
            if (err) {
                ubifs_err(c, "cannot sync write-buffer, error %d", err);
                ubifs_ro_mode(c, err);
                break;
            }
        }
        if (!err) return 0;
    }
    for (int n = 0; n < c->jhead_cnt; n++) {
        ubifs_wbuf* wbuf = &c->jheads[n].wbuf;
        mutex_lock(&wbuf->io_mutex);
        cancel_wbuf_timer_nolock(wbuf);
        mutex_unlock(&wbuf->io_mutex);
    }
    return err;
}
