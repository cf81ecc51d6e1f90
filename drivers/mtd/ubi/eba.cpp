// Eraseblock association: which PEB holds each LEB of each volume, every
// read and write of LEB data under a per-LEB lock, atomic LEB changes,
// recovery of a failed write onto another PEB, and the copy wear levelling
// uses to move a LEB.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubi.h"

// Numbers the VID headers, so that of two copies of a LEB the one written later has the higher
// number. ubi_eba_init starts the counter one above the highest number found at attach: with
// max_sqnum 41 the first header gets 42. It takes ltree_lock itself, so it must not be called with
// that lock held.
unsigned long long ubi_next_sqnum(ubi_device* ubi) {
    spin_guard lock(&ubi->ltree_lock);
    return ubi->global_sqnum++;
}

// Only the first call logs and dumps the stack; later calls find the flag set and do nothing.
void ubi_ro_mode(ubi_device* ubi) {
    if (!ubi->ro_mode) {
        ubi->ro_mode = 1;
        pr_warn("ubi%d warning: ubi_ro_mode: switch to read-only mode\n", ubi->ubi_num);
        // Said plainly as well: the box keeps running, and nothing else
        // tells its user that writes to the flash now fail.
        pr_err("ubi%d error: flash partition \"%s\" (mtd%d) failed and is now read-only: every write to its volumes "
               "fails until it is repaired or made anew\n",
               ubi->ubi_num, ubi->mtd->name, ubi->mtd->index);
        dump_stack();
    }
}

// Used by ubi_eba_copy_leb when reading back from the target fails. 0 means that the error is
// passed on unchanged, 1 that it may be reported as UBI_COPY_DST_READ_ERR.
int is_error_sane(int err) {
    if (err == -EIO || err == -ENOMEM || err == UBI_HDR_BAD || err == UBI_HDR_BAD_ECC || err == -ETIMEDOUT) return 0;
    return 1;
}

namespace {

int vol_compat(const ubi_device* ubi, const ubi_volume* vol) {
    (void)ubi;
    return vol->vol_id == VTBL_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
}

// Finds the lock record of a LEB; ltree_lock held.
ubi_ltree_entry* ltree_lookup(ubi_device* ubi, int vol_id, int lnum) {
    // The tree is sorted by vol_id and then by lnum. The insertion walk in ltree_add_entry must
    // use the same order, or records would be missed here.
    rbtree_node* p = ubi->ltree.top_node;
    while (p) {
        ubi_ltree_entry* le = rb_entry(p, ubi_ltree_entry, rb);
        if (vol_id < le->vol_id)
            p = p->left;
        else if (vol_id > le->vol_id)
            p = p->right;
        else if (lnum < le->lnum)
            p = p->left;
        else if (lnum > le->lnum)
            p = p->right;
        else
            return le;
    }
    return nullptr;
}

// Returns the LEB's lock record, found or newly made, with its user count already raised. That
// count keeps the record alive while the caller, no longer holding ltree_lock, sleeps on the
// mutex. Failure comes back as an error pointer and not as null.
ubi_ltree_entry* ltree_add_entry(ubi_device* ubi, int vol_id, int lnum) {
    // Allocated before taking the spinlock because kmalloc may sleep here. If the LEB already has
    // a record, the spare one is freed again.
    auto* le = static_cast<ubi_ltree_entry*>(kmalloc(sizeof(ubi_ltree_entry), GFP_NOFS));
    if (!le) return static_cast<ubi_ltree_entry*>(ERR_PTR(-ENOMEM));
    le->users = 0;
    init_rwsem(&le->mutex);
    le->vol_id = vol_id;
    le->lnum = lnum;

    spin_lock(&ubi->ltree_lock);
    ubi_ltree_entry* le1 = ltree_lookup(ubi, vol_id, lnum);
    if (le1) {
        le1->users += 1;
        spin_unlock(&ubi->ltree_lock);
        kfree(le);
        return le1;
    }
    rbtree_node** p = &ubi->ltree.top_node;
    rbtree_node* parent = nullptr;
    // The lookup under this same lock found no equal key, so whatever is not smaller must be
    // greater.
    while (*p) {
        parent = *p;
        ubi_ltree_entry* l = rb_entry(parent, ubi_ltree_entry, rb);
        if (vol_id < l->vol_id || (vol_id == l->vol_id && lnum < l->lnum))
            p = &(*p)->left;
        else
            p = &(*p)->right;
    }
    rb_link_node(&le->rb, parent, p);
    rb_insert_color(&le->rb, &ubi->ltree);
    le->users += 1;
    spin_unlock(&ubi->ltree_lock);
    return le;
}

// On 0 the LEB is locked and must be released with leb_read_unlock. On error nothing is held, and
// the caller must not unlock.
int leb_read_lock(ubi_device* ubi, int vol_id, int lnum) {
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le)) return PTR_ERR(le);
    down_read(&le->mutex);
    return 0;
}

void leb_unlock(ubi_device* ubi, int vol_id, int lnum, bool write) {
    spin_lock(&ubi->ltree_lock);
    // The lookup finds the record because the caller's own count has kept it in the tree since
    // locking.
    ubi_ltree_entry* le = ltree_lookup(ubi, vol_id, lnum);
    le->users -= 1;
    ubi_assert(le->users >= 0);
    // The mutex is released before the record can be freed. Doing both under ltree_lock keeps
    // ltree_add_entry from picking up a record that is about to go away.
    if (write)
        up_write(&le->mutex);
    else
        up_read(&le->mutex);
    if (le->users == 0) {
        rb_erase(&le->rb, &ubi->ltree);
        kfree(le);
    }
    spin_unlock(&ubi->ltree_lock);
}

void leb_read_unlock(ubi_device* ubi, int vol_id, int lnum) { leb_unlock(ubi, vol_id, lnum, false); }
void leb_write_unlock(ubi_device* ubi, int vol_id, int lnum) { leb_unlock(ubi, vol_id, lnum, true); }

int leb_write_lock(ubi_device* ubi, int vol_id, int lnum) {
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le)) return PTR_ERR(le);
    down_write(&le->mutex);
    return 0;
}

// 0 when locked, 1 when somebody holds the LEB, or an error.
int leb_write_trylock(ubi_device* ubi, int vol_id, int lnum) {
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le)) return PTR_ERR(le);
    if (down_write_trylock(&le->mutex)) return 0;
    // The count was raised before the lock was tried, so it has to be given back. The holder may
    // have left in the meantime, which makes this the last user and the one to free the record.
    spin_lock(&ubi->ltree_lock);
    le->users -= 1;
    ubi_assert(le->users >= 0);
    if (le->users == 0) {
        rb_erase(&le->rb, &ubi->ltree);
        kfree(le);
    }
    spin_unlock(&ubi->ltree_lock);
    return 1;
}

// Called with the LEB's write lock held. Taking fm_sem for reading lets different LEBs be remapped
// side by side, while a holder of fm_sem for writing shuts out all these updates.
void set_eba(ubi_device* ubi, ubi_volume* vol, int lnum, int pnum) {
    down_read(&ubi->fm_sem);
    vol->eba_tbl[lnum] = pnum;
    up_read(&ubi->fm_sem);
}

}  // namespace

// Unmapping a LEB that has no PEB succeeds and does nothing.
int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum) {
    int vol_id = vol->vol_id;
    if (ubi_ro(ubi)) return -EROFS;
    if (ubi_guard_failed(ubi, lnum >= 0 && lnum < vol->reserved_pebs)) return -EINVAL;
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err) return err;
    int pnum = vol->eba_tbl[lnum];
    if (pnum >= 0) {
        // The table lets go of the PEB before it is handed back, so no entry points to a PEB that
        // may be erased. If handing back fails, the LEB stays unmapped and the error is returned.
        set_eba(ubi, vol, lnum, -1);
        err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
    }
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

// Holds the LEB's read lock throughout, so readers can share a LEB while its PEB cannot be
// exchanged under them. A checked read must cover all data_size bytes of the LEB, because the
// checksum is computed over exactly the len bytes read.
int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len, int check) {
    int vol_id = vol->vol_id;
    // Written as a subtraction so that a large offset plus len cannot overflow. With a leb_size of
    // 126976 and len 4096, the highest offset allowed is 122880.
    if (ubi_guard_failed(ubi, lnum >= 0 && lnum < vol->reserved_pebs && offset >= 0 && len >= 0 &&
                                  offset <= ubi->leb_size - len))
        return -EINVAL;
    int err = leb_read_lock(ubi, vol_id, lnum);
    if (err) return err;
    int pnum = vol->eba_tbl[lnum];
    // A LEB without a PEB reads like erased flash, all 0xFF, without touching the device. A static
    // volume is not expected to have such a LEB read.
    if (pnum < 0) {
        leb_read_unlock(ubi, vol_id, lnum);
        ubi_assert(vol->vol_type != UBI_STATIC_VOL);
        memset(buf, 0xFF, len);
        return 0;
    }
    // ubi_eba_write_leb stores no checksum for dynamic data and may later add to it in place, so
    // there is nothing dependable to check against.
    if (vol->vol_type == UBI_DYNAMIC_VOL) check = 0;
    ubi_vid_hdr* vid_hdr = nullptr;
    u32 crc = 0;
    // Set by an uncorrectable read too: the checked re-read may be clean,
    // and the PEB still needs moving.
    int scrub = 0;
retry:
    if (check) {
        if (!vid_hdr) vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
        if (!vid_hdr) {
            err = -ENOMEM;
            goto out_unlock;
        }
        err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 1);
        if (err && err != UBI_READ_BITFLIPS) {
            if (err > 0) {
                if (err == UBI_HDR_BAD || err == UBI_HDR_BAD_ECC) {
                    ubi_warn(ubi, "corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
                    err = -EBADMSG;
                } else {
                    // The table says that this PEB holds the LEB, yet the header read gives some
                    // other positive result. Table and flash disagree, so the device stops
                    // accepting writes.
                    err = -EINVAL;
                    ubi_ro_mode(ubi);
                }
            }
            goto out_free;
        } else if (err == UBI_READ_BITFLIPS) {
            scrub = 1;
        }
        ubi_assert(lnum < static_cast<int>(vid_hdr->used_ebs.get()));
        ubi_assert(len == static_cast<int>(vid_hdr->data_size.get()));
        crc = vid_hdr->data_crc.get();
    }
    err = ubi_io_read_data(ubi, buf, pnum, offset, len);
    if (err) {
        if (err == UBI_READ_BITFLIPS) {
            scrub = 1;
        } else if (mtd_is_eccerr(err)) {
            // Without a checksum nothing can show whether the data is still right, so the ECC
            // error goes to the caller.
            if (vol->vol_type == UBI_DYNAMIC_VOL) goto out_free;
            scrub = 1;
            // Static data has a checksum that can overrule the ECC error: it is read once more
            // with checking on, and accepted if the CRC matches. The second pass has check set and
            // cannot loop again.
            if (!check) {
                ubi_msg(ubi, "force data checking");
                check = 1;
                goto retry;
            }
        } else {
            goto out_free;
        }
    }
    // Drops a bit-flip or ECC code, which lives on in scrub. From here only a CRC mismatch or a
    // failing scrub request makes the read fail.
    err = 0;
    if (check) {
        u32 crc1 = ubi_crc(buf, len);
        if (crc1 != crc) {
            ubi_warn(ubi, "CRC error: calculated %#08x, must be %#08x", crc1, crc);
            err = -EBADMSG;
            goto out_free;
        }
    }
    // Reached only with data that is accepted. An error from the request becomes the result even
    // though buf has been filled.
    if (scrub) err = ubi_wl_scrub_peb(ubi, pnum);
out_free:
    ubi_free_vid_hdr(ubi, vid_hdr);
out_unlock:
    leb_read_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_read_leb_sg(ubi_device* ubi, ubi_volume* vol, ubi_sg_cursor* sgl, int lnum, int offset, int len,
                        int check) {
    // Spreads one LEB read over the segments of the list. The cursor keeps its place between
    // calls, so the next call goes on filling where this one stopped. After an error it stays at
    // the segment that failed.
    int ret = 0;
    for (;;) {
        if (ubi_guard_failed(ubi, sgl->list_pos >= 0 && sgl->list_pos < UBI_MAX_SG_COUNT)) return -EINVAL;
        scatterlist* sg = &sgl->sg[sgl->list_pos];
        // Takes the smaller of what is wanted and what the segment has left. With 4096-byte
        // segments, page_pos 1024 and len 5000, the first round reads 3072 bytes and the second
        // 1928, leaving page_pos at 1928.
        int to_read = len < static_cast<int>(sg->data_len) - sgl->page_pos ? len : sg->data_len - sgl->page_pos;
        ret = ubi_eba_read_leb(ubi, vol, lnum, static_cast<char*>(page_address(sg_page(sg))) + sg->data_offset + sgl->page_pos, offset, to_read,
                               check);
        if (ret < 0) return ret;
        offset += to_read;
        len -= to_read;
        if (!len) {
            sgl->page_pos += to_read;
            // A segment filled exactly to its end is stepped over now, or the next call would
            // begin with no room in it.
            if (sgl->page_pos == static_cast<int>(sg->data_len)) {
                sgl->list_pos++;
                sgl->page_pos = 0;
            }
            break;
        }
        sgl->list_pos++;
        sgl->page_pos = 0;
    }
    return ret;
}

namespace {

// Moves a LEB whose in-place write failed to a fresh PEB: the bytes before
// `offset` come from the old PEB, then the new data.
int try_recover_peb(ubi_volume* vol, int pnum, int lnum, const void* buf, int offset, int len,
                    ubi_vid_hdr* vid_hdr, bool* retry) {
    // Sets *retry only when writing to the new PEB failed, as another PEB may then do better; a
    // failure to read the old one would just repeat. On any error the LEB stays mapped to the old
    // PEB.
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;
    *retry = false;
    int new_pnum = ubi_wl_get_peb(ubi);
    if (new_pnum < 0) return new_pnum;
    ubi_msg(ubi, "recover PEB %d, move data to PEB %d", pnum, new_pnum);

    int err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 1);
    if (err && err != UBI_READ_BITFLIPS) {
        if (err > 0) err = -EIO;
        goto out_put;
    }
    // The old PEB still carries a header for the same LEB, so the new copy needs a higher number
    // to count as the later one.
    vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
    err = ubi_io_write_vid_hdr(ubi, new_pnum, vid_hdr);
    if (err) {
        *retry = true;
        goto out_put;
    }
    {
        // peb_buf is shared with ubi_eba_copy_leb. The guard also lets go of the mutex when a goto
        // leaves this block.
        mutex_guard lock(&ubi->buf_mutex);
        u8* pbuf = static_cast<u8*>(ubi->peb_buf);
        memset(pbuf + offset, 0xFF, len);
        if (offset > 0) {
            err = ubi_io_read_data(ubi, pbuf, pnum, 0, offset);
            if (err && err != UBI_READ_BITFLIPS) goto out_put;
        }
        memcpy(pbuf + offset, buf, len);
        // With offset 4096 and len 2048 this writes 6144 bytes, the first 4096 taken from the old
        // PEB. Anything lying beyond offset + len in the old PEB is not carried over.
        err = ubi_io_write_data(ubi, pbuf, new_pnum, 0, offset + len);
        if (err) {
            *retry = true;
            goto out_put;
        }
    }
    // The LEB is switched to the new PEB before the old one is given up, so the table keeps naming
    // a PEB that holds the data.
    set_eba(ubi, vol, lnum, new_pnum);
    ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
    ubi_msg(ubi, "data was successfully recovered");
    return 0;

out_put:
    if (*retry) ubi_warn(ubi, "failed to write to PEB %d", new_pnum);
    // The LEB was never mapped to the new PEB, so it can go straight back.
    ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
    return err;
}

int recover_peb(ubi_device* ubi, int pnum, int vol_id, int lnum, const void* buf, int offset, int len) {
    int idx = vol_id2idx(ubi, vol_id);
    if (ubi_guard_failed(ubi, idx >= 0 && idx < ubi->vtbl_slots + UBI_INT_VOL_COUNT && ubi->volumes[idx]))
        return -EINVAL;
    ubi_volume* vol = ubi->volumes[idx];
    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr) return -ENOMEM;
    int err = 0;
    // The bound is inclusive, giving at most UBI_FLASH_RETRIES + 1 attempts, each with another
    // PEB. The header buffer can be reused because every attempt reads it afresh from the old PEB.
    for (int i = 0; i <= UBI_FLASH_RETRIES; i++) {
        bool retry;
        err = try_recover_peb(vol, pnum, lnum, buf, offset, len, vid_hdr, &retry);
        if (!err || !retry || i == UBI_FLASH_RETRIES) break;
        ubi_msg(ubi, "try again");
    }
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

// How a failed data write is reported: a plain LEB write names the LEB
// and offset, a whole-LEB write (static or atomic) only the PEB.
enum class data_msg { leb_offset, whole_leb };

// Takes a PEB, writes the header and `len` bytes of data at `offset`, and
// maps the LEB; on -EIO with bad blocks possible, tries other PEBs.
int write_to_new_peb(ubi_device* ubi, ubi_volume* vol, int lnum, ubi_vid_hdr* vid_hdr, const void* buf, int offset,
                     int len, data_msg msg, int* new_pnum) {
    int vol_id = vol->vol_id;
    for (int tries = 0;; tries++) {
        int pnum = ubi_wl_get_peb(ubi);
        // Running out of PEBs is returned as it is, without switching to read-only mode; only
        // failed writes do that here.
        if (pnum < 0) return pnum;
        int err = ubi_io_write_vid_hdr(ubi, pnum, vid_hdr);
        if (err) {
            ubi_warn(ubi, "failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
        } else if (len) {
            err = ubi_io_write_data(ubi, buf, pnum, offset, len);
            if (err) {
                if (msg == data_msg::leb_offset)
                    ubi_warn(ubi, "failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset, vol_id,
                             lnum, pnum);
                else
                    ubi_warn(ubi, "failed to write %d bytes of data to PEB %d", len, pnum);
            }
        }
        if (!err) {
            *new_pnum = pnum;
            // The table itself is not touched here. Callers store the number with set_eba while
            // they still hold the LEB's write lock.
            return 0;
        }
        // Another PEB is tried only for an I/O error on flash that may have bad blocks. Any other
        // failure makes the device read-only at once.
        if (err != -EIO || !ubi->bad_allowed) {
            ubi_ro_mode(ubi);
            return err;
        }
        int err2 = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
        // tries counts from 0, so the last permitted attempt is number UBI_FLASH_RETRIES + 1. An
        // error in handing the PEB back takes precedence over the write error.
        if (err2 || tries == UBI_FLASH_RETRIES) {
            ubi_ro_mode(ubi);
            return err2 ? err2 : err;
        }
        // The failed PEB may already carry a header with the old number, so the next attempt must
        // not reuse it.
        vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
        ubi_msg(ubi, "try another PEB");
    }
}

}  // namespace

// Writes into the PEB the LEB already has, or maps a new one first. With len 0 an unmapped LEB
// gets a PEB holding just a header, which ubi_eba_atomic_leb_change relies on.
int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len) {
    int vol_id = vol->vol_id;
    if (ubi_ro(ubi)) return -EROFS;
    if (ubi_guard_failed(ubi, lnum >= 0 && lnum < vol->reserved_pebs && offset >= 0 && len >= 0 &&
                                  offset <= ubi->leb_size - len))
        return -EINVAL;
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err) return err;
    int pnum = vol->eba_tbl[lnum];
    if (pnum >= 0) {
        // Data goes straight into the mapped PEB; the header stays as it was when the LEB was
        // mapped.
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_warn(ubi, "failed to write data to PEB %d", pnum);
            // Recovery moves the LEB while its write lock is still held. If it is not possible, or
            // fails too, the device becomes read-only.
            if (err == -EIO && ubi->bad_allowed) err = recover_peb(ubi, pnum, vol_id, lnum, buf, offset, len);
            if (err) ubi_ro_mode(ubi);
        }
        leb_write_unlock(ubi, vol_id, lnum);
        return err;
    }

    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr) {
        leb_write_unlock(ubi, vol_id, lnum);
        return -ENOMEM;
    }
    vid_hdr->vol_type = VID_TYPE_DYNAMIC;
    // Drawn with the LEB locked, so the numbers given to one LEB rise in the order in which its
    // copies are written.
    vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
    vid_hdr->vol_id.set(vol_id);
    vid_hdr->lnum.set(lnum);
    vid_hdr->compat = vol_compat(ubi, vol);
    vid_hdr->data_pad.set(vol->data_pad);

    int new_pnum;
    err = write_to_new_peb(ubi, vol, lnum, vid_hdr, buf, offset, len, data_msg::leb_offset, &new_pnum);
    // After a failure the LEB simply remains unmapped.
    if (!err) set_eba(ubi, vol, lnum, new_pnum);
    ubi_free_vid_hdr(ubi, vid_hdr);
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, int used_ebs) {
    int vol_id = vol->vol_id;
    int data_size = len;
    if (ubi_ro(ubi)) return -EROFS;
    if (ubi_guard_failed(ubi, lnum >= 0 && lnum < vol->reserved_pebs && len > 0 && len <= vol->usable_leb_size))
        return -EINVAL;
    // Only the last LEB may have an odd length, and it is padded to whole I/O units. With 5000
    // bytes and a min_io_size of 2048, 6144 bytes are written, while data_size and the checksum in
    // the header still cover 5000.
    if (lnum == used_ebs - 1)
        len = ALIGN_UP(data_size, ubi->min_io_size);
    else
        ubi_assert(!(len & (ubi->min_io_size - 1)));
    // The caller's buffer holds a whole LEB, so the aligned tail is readable.
    if (len > vol->usable_leb_size) len = vol->usable_leb_size;

    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr) return -ENOMEM;
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err) {
        ubi_free_vid_hdr(ubi, vid_hdr);
        return err;
    }
    vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
    vid_hdr->vol_id.set(vol_id);
    vid_hdr->lnum.set(lnum);
    vid_hdr->compat = vol_compat(ubi, vol);
    vid_hdr->data_pad.set(vol->data_pad);
    vid_hdr->vol_type = VID_TYPE_STATIC;
    vid_hdr->data_size.set(data_size);
    vid_hdr->used_ebs.set(used_ebs);
    vid_hdr->data_crc.set(ubi_crc(buf, data_size));

    int new_pnum;
    err = write_to_new_peb(ubi, vol, lnum, vid_hdr, buf, 0, len, data_msg::whole_leb, &new_pnum);
    if (!err) {
        // A LEB of a static volume is expected to be unmapped when written: there is no old PEB to
        // give back, and one mapped here would be lost.
        ubi_assert(vol->eba_tbl[lnum] < 0);
        set_eba(ubi, vol, lnum, new_pnum);
    }
    leb_write_unlock(ubi, vol_id, lnum);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

// The new contents go to a separate PEB first, and the mapping changes only once they are
// completely written. If that write fails, the LEB still shows its old data.
int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len) {
    int vol_id = vol->vol_id;
    if (ubi_ro(ubi)) return -EROFS;
    if (ubi_guard_failed(ubi, lnum >= 0 && lnum < vol->reserved_pebs && len >= 0 && len <= ubi->leb_size))
        return -EINVAL;
    // An empty change leaves the LEB mapped to a PEB with a header and no data. Both calls lock
    // and unlock the LEB themselves, so this must happen before the locks below are taken.
    if (len == 0) {
        int err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err) return err;
        return ubi_eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
    }
    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr) return -ENOMEM;
    // A change occupies the old and the new PEB at the same time. Letting one change run at a time
    // means that the single PEB set aside in ubi_eba_init is enough. The order is alc_mutex first,
    // then the LEB lock.
    mutex_lock(&ubi->alc_mutex);
    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err) goto out_mutex;

    vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
    vid_hdr->vol_id.set(vol_id);
    vid_hdr->lnum.set(lnum);
    vid_hdr->compat = vol_compat(ubi, vol);
    vid_hdr->data_pad.set(vol->data_pad);
    vid_hdr->vol_type = VID_TYPE_DYNAMIC;
    vid_hdr->data_size.set(len);
    // The flag goes with the size and checksum around it, by which a complete copy can be told
    // from one that was cut short.
    vid_hdr->copy_flag = 1;
    vid_hdr->data_crc.set(ubi_crc(buf, len));

    {
        int new_pnum;
        err = write_to_new_peb(ubi, vol, lnum, vid_hdr, buf, 0, len, data_msg::whole_leb, &new_pnum);
        if (!err) {
            int old_pnum = vol->eba_tbl[lnum];
            if (old_pnum >= 0) {
                err = ubi_wl_put_peb(ubi, vol_id, lnum, old_pnum, 0);
                // The old PEB stays mapped when it cannot be given back.
                if (err) goto out_leb;
            }
            set_eba(ubi, vol, lnum, new_pnum);
        }
    }
out_leb:
    leb_write_unlock(ubi, vol_id, lnum);
out_mutex:
    mutex_unlock(&ubi->alc_mutex);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

// Copies a LEB from one PEB to another, reads it back, and only then remaps it. On any result
// other than 0 the table still points to the source. The caller's header is modified on the way,
// and neither PEB is handed back here.
int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, ubi_vid_hdr* vid_hdr) {
    int vol_id = vid_hdr->vol_id.get();
    int lnum = vid_hdr->lnum.get();
    int data_size, aldata_size;
    if (vid_hdr->vol_type == VID_TYPE_STATIC) {
        data_size = vid_hdr->data_size.get();
        aldata_size = ALIGN_UP(data_size, ubi->min_io_size);
    } else {
        // The header of dynamic data need not state a size, so the whole LEB except its padding is
        // taken for now and cut down after reading.
        data_size = aldata_size = ubi->leb_size - static_cast<int>(vid_hdr->data_pad.get());
    }
    // Lengths come from flash: the data area bounds them.
    if (data_size < 0 || aldata_size > ubi->leb_size) return UBI_COPY_SRC_READ_ERR;

    int idx = vol_id2idx(ubi, vol_id);
    ubi_volume* vol = nullptr;
    // The volume may have been removed since the PEB was chosen, which counts as a race and not as
    // an error.
    spin_lock(&ubi->volumes_lock);
    if (idx >= 0 && idx < ubi->vtbl_slots + UBI_INT_VOL_COUNT) vol = ubi->volumes[idx];
    spin_unlock(&ubi->volumes_lock);
    if (!vol) return UBI_COPY_RACE;
    if (lnum < 0 || lnum >= vol->reserved_pebs) return UBI_COPY_RACE;

    // Does not wait for a LEB that is in use. Every failure becomes UBI_COPY_RETRY, lack of memory
    // for the lock record included.
    int err = leb_write_trylock(ubi, vol_id, lnum);
    if (err) return UBI_COPY_RETRY;
    // Before the lock was held the LEB could have been unmapped or given another PEB, which makes
    // the contents of `from` out of date.
    if (vol->eba_tbl[lnum] != from) {
        leb_write_unlock(ubi, vol_id, lnum);
        return UBI_COPY_RACE;
    }

    // Taken after the LEB lock, in the same order as in try_recover_peb. It is held to the end
    // because peb_buf first carries the source data and later what is read back.
    mutex_lock(&ubi->buf_mutex);
    err = ubi_io_read_data(ubi, ubi->peb_buf, from, 0, aldata_size);
    if (err && err != UBI_READ_BITFLIPS) {
        ubi_warn(ubi, "error %d while reading data from PEB %d", err, from);
        err = UBI_COPY_SRC_READ_ERR;
        goto out_unlock_buf;
    }
    if (vid_hdr->vol_type == VID_TYPE_DYNAMIC)
        aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buf, data_size);
    cond_resched();
    {
        u32 crc = ubi_crc(ubi->peb_buf, data_size);
        cond_resched();
        // Dynamic data can shrink to length 0. Then just the header is copied, with its copy
        // fields left as they were, and the data steps below are skipped.
        if (data_size > 0) {
            vid_hdr->copy_flag = 1;
            vid_hdr->data_size.set(data_size);
            vid_hdr->data_crc.set(crc);
        }
        vid_hdr->sqnum.set(ubi_next_sqnum(ubi));

        err = ubi_io_write_vid_hdr(ubi, to, vid_hdr);
        if (err) {
            if (err == -EIO) err = UBI_COPY_DST_WRITE_ERR;
            goto out_unlock_buf;
        }
        cond_resched();
        // Overwrites vid_hdr with what the target really holds. Even a correctable bit-flip ends
        // the copy, since a fresh PEB that already shows them is a poor place to move to.
        err = ubi_io_read_vid_hdr(ubi, to, vid_hdr, 1);
        if (err) {
            if (err != UBI_READ_BITFLIPS) {
                ubi_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
                // Errors such as -EIO or -ENOMEM keep their own code here; the rest are blamed on
                // the target.
                if (is_error_sane(err)) err = UBI_COPY_DST_READ_ERR;
            } else {
                err = UBI_COPY_DST_BITFLIPS;
            }
            goto out_unlock_buf;
        }
        if (data_size > 0) {
            err = ubi_io_write_data(ubi, ubi->peb_buf, to, 0, aldata_size);
            if (err) {
                if (err == -EIO) err = UBI_COPY_DST_WRITE_ERR;
                goto out_unlock_buf;
            }
            cond_resched();
            // Wipes the source data first. If the read left the buffer untouched, the old bytes
            // would otherwise match the checksum and hide the failure.
            memset(ubi->peb_buf, 0xFF, aldata_size);
            err = ubi_io_read_data(ubi, ubi->peb_buf, to, 0, aldata_size);
            if (err) {
                if (err != UBI_READ_BITFLIPS) {
                    ubi_warn(ubi, "error %d while reading data back from PEB %d", err, to);
                    if (is_error_sane(err)) err = UBI_COPY_DST_READ_ERR;
                } else {
                    err = UBI_COPY_DST_BITFLIPS;
                }
                goto out_unlock_buf;
            }
            cond_resched();
            // Compares with the checksum of the source data, so this covers both the write and the
            // read back.
            if (crc != ubi_crc(ubi->peb_buf, data_size)) {
                ubi_warn(ubi, "read data back from PEB %d and it is different", to);
                err = -EINVAL;
                goto out_unlock_buf;
            }
        }
    }
    ubi_assert(vol->eba_tbl[lnum] == from);
    // The LEB lock has been held since the check against `from`, so no other mapping can be
    // overwritten here.
    set_eba(ubi, vol, lnum, to);
    err = 0;
out_unlock_buf:
    mutex_unlock(&ubi->buf_mutex);
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

// Builds one table per volume from each of the two attach results and compares them LEB by LEB. A
// mismatch is logged and gives -EINVAL, but the loop goes on so that the others are reported too.
int self_check_eba(ubi_device* ubi, ubi_attach_info* ai_fastmap, ubi_attach_info* ai_scan) {
    int num_volumes = ubi->vtbl_slots + UBI_INT_VOL_COUNT;
    int** scan_eba = static_cast<int**>(kcalloc(num_volumes, sizeof(int*), GFP_KERNEL));
    int** fm_eba = static_cast<int**>(kcalloc(num_volumes, sizeof(int*), GFP_KERNEL));
    int ret = 0;
    if (!scan_eba || !fm_eba) {
        ret = -ENOMEM;
        goto out;
    }
    for (int i = 0; i < num_volumes; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol) continue;
        scan_eba[i] = static_cast<int*>(kmalloc_array(vol->reserved_pebs, sizeof(int), GFP_KERNEL));
        fm_eba[i] = static_cast<int*>(kmalloc_array(vol->reserved_pebs, sizeof(int), GFP_KERNEL));
        if (!scan_eba[i] || !fm_eba[i]) {
            ret = -ENOMEM;
            goto out;
        }
        // -1 stands for a LEB that the attach result does not mention, as in eba_tbl.
        for (int j = 0; j < vol->reserved_pebs; j++) scan_eba[i][j] = fm_eba[i][j] = -1;
        const ubi_ainf_vol* av = ubi_find_av(ai_scan, idx2vol_id(ubi, i));
        if (!av) continue;
        for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root))
            if (aeb->lnum >= 0 && aeb->lnum < vol->reserved_pebs) scan_eba[i][aeb->lnum] = aeb->pnum;
        av = ubi_find_av(ai_fastmap, idx2vol_id(ubi, i));
        if (!av) continue;
        for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root))
            if (aeb->lnum >= 0 && aeb->lnum < vol->reserved_pebs) fm_eba[i][aeb->lnum] = aeb->pnum;
        for (int j = 0; j < vol->reserved_pebs; j++) {
            if (scan_eba[i][j] != fm_eba[i][j]) {
                // A LEB known to only one side is tolerated; only two different PEBs for the same
                // LEB count as a mismatch.
                if (scan_eba[i][j] == -1 || fm_eba[i][j] == -1) continue;
                ubi_err(ubi, "LEB:%i:%i is PEB:%i instead of %i!", vol->vol_id, j, fm_eba[i][j], scan_eba[i][j]);
                ubi_assert(0);
                ret = -EINVAL;
            }
        }
    }
out:
    // kcalloc zeroed both outer arrays, so rows never reached are null and can be passed to kfree.
    // The loop is skipped if either outer array is missing.
    for (int i = 0; scan_eba && fm_eba && i < num_volumes; i++) {
        kfree(scan_eba[i]);
        kfree(fm_eba[i]);
    }
    kfree(scan_eba);
    kfree(fm_eba);
    return ret;
}

// Builds the mapping tables from the attach result, then sets PEBs aside. It needs ubi->volumes to
// be filled in already, and sets up the locks and sequence counter the other functions here depend
// on.
int ubi_eba_init(ubi_device* ubi, ubi_attach_info* ai) {
    spin_lock_init(&ubi->ltree_lock);
    mutex_init(&ubi->alc_mutex);
    ubi->ltree = RB_ROOT;
    ubi->global_sqnum = ai->max_sqnum + 1;
    int num_volumes = ubi->vtbl_slots + UBI_INT_VOL_COUNT;
    int err = -ENOMEM;
    for (int i = 0; i < num_volumes; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol) continue;
        cond_resched();
        vol->eba_tbl = static_cast<int*>(kmalloc_array(vol->reserved_pebs, sizeof(int), GFP_KERNEL));
        if (!vol->eba_tbl) goto out_free;
        for (int j = 0; j < vol->reserved_pebs; j++) vol->eba_tbl[j] = -1;
        ubi_ainf_vol* av = ubi_find_av(ai, idx2vol_id(ubi, i));
        if (!av) continue;
        for (rbtree_node *rb = rb_first(&av->root), *next; rb; rb = next) {
            // Fetched before the body runs, because rb_erase below may take the current node out
            // of the tree.
            next = rb_next(rb);
            ubi_ainf_peb* aeb = rb_entry(rb, ubi_ainf_peb, rb);
            if (aeb->lnum < 0) continue;
            if (aeb->lnum >= vol->reserved_pebs) {
                // Left over from a resize a power cut interrupted.
                rb_erase(&aeb->rb, &av->root);
                list_add_tail(&aeb->list, &ai->erase);
                continue;
            }
            vol->eba_tbl[aeb->lnum] = aeb->pnum;
        }
    }
    // One PEB is kept back for ubi_eba_atomic_leb_change, which needs a second PEB while the old
    // one is still in use.
    if (ubi->avail_pebs < 1) {
        ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, 1);
        if (ubi->corr_peb_count) ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
        err = -ENOSPC;
        goto out_free;
    }
    ubi->avail_pebs -= 1;
    ubi->rsvd_pebs += 1;
    if (ubi->bad_allowed) {
        ubi_calculate_reserved(ubi);
        // Too few PEBs for the bad block reserve is not fatal: whatever is left is taken, and
        // avail_pebs drops to 0.
        if (ubi->avail_pebs < ubi->beb_rsvd_level) {
            ubi->beb_rsvd_pebs = ubi->avail_pebs;
            bool old_image = ai->max_sqnum > (1ull << 18);
            // An image with a high sequence number may have used up part of its reserve, so it is
            // warned about only at a tenth or less. With a level of 40 the limit is 4: 5 PEBs left
            // pass quietly, 4 give the warning. A newer image is warned about at any shortage.
            if (!(old_image && ubi->beb_rsvd_pebs > max(1, ubi->beb_rsvd_level / 10))) {
                ubi_warn(ubi, "cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d",
                         ubi->beb_rsvd_pebs, ubi->beb_rsvd_level);
                if (ubi->corr_peb_count)
                    ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
            }
        } else {
            ubi->beb_rsvd_pebs = ubi->beb_rsvd_level;
        }
        ubi->avail_pebs -= ubi->beb_rsvd_pebs;
        ubi->rsvd_pebs += ubi->beb_rsvd_pebs;
    }
    return 0;

out_free:
    // Covers volumes the loop above never reached as well, so their eba_tbl must be null or
    // freeable on entry. Clearing the pointers prevents a second free later.
    for (int i = 0; i < num_volumes; i++) {
        if (!ubi->volumes[i]) continue;
        kfree(ubi->volumes[i]->eba_tbl);
        ubi->volumes[i]->eba_tbl = nullptr;
    }
    return err;
}
