// The volume table: one record per volume slot, kept twice as LEBs 0 and 1
// of the internal layout volume. Attaching reads, checks and repairs the two
// copies (or creates the table on an empty device) and builds the volumes;
// changes rewrite copy 0, then copy 1, so that one of them is always sound.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubi.h"

namespace {

// An empty slot: 168 zero bytes and their CRC.
constinit ubi_vtbl_record empty_vtbl_record;

// Has to run before the table is read or built, because vtbl_check compares unused slots with this
// record byte by byte. The CRC does not cover its own field, so running it again for another
// device yields the same value.
void init_empty_record() { empty_vtbl_record.crc.set(ubi_crc(&empty_vtbl_record, UBI_VTBL_RECORD_SIZE_CRC)); }

// Rewrites both copies with the in-memory table, copy 0 first; *copy0_done
// tells whether copy 0 holds the new table.
int write_both_copies(ubi_device* ubi, bool* copy0_done) {
    ubi_volume* layout_vol = ubi->volumes[vol_id2idx(ubi, VTBL_VOLUME_ID)];
    *copy0_done = false;
    // If this is cut short between the copies, copy 0 is new and copy 1 old. process_lvol prefers
    // copy 0 and rewrites copy 1 from it at the next attach.
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = ubi_eba_atomic_leb_change(ubi, layout_vol, i, ubi->vtbl, ubi->vtbl_size);
        if (err) return err;
        if (i == 0) *copy0_done = true;
    }
    return 0;
}

// Writes the changed table; when that fails, memory and flash are made to
// agree again: the old table goes back to both, or, if flash cannot be put
// back, memory keeps what copy 0 now holds and the device goes read-only.
int commit_table(ubi_device* ubi, const ubi_vtbl_record* old_vtbl) {
    bool copy0_done;
    int err = write_both_copies(ubi, &copy0_done);
    if (!err) return 0;
    // Distinguishes a failure on copy 0, where flash still holds the old table in both places,
    // from one on copy 1, where copy 0 is already new and has to be written back.
    if (!copy0_done) {
        // The atomic change kept copy 0's old contents: only memory changed.
        memcpy(ubi->vtbl, old_vtbl, ubi->vtbl_size);
        return err;
    }
    // The in-memory table is the source for the write to flash, so the new contents are set aside
    // while the old ones are put in place to be written.
    auto* new_vtbl = static_cast<ubi_vtbl_record*>(vmalloc(ubi->vtbl_size));
    if (new_vtbl) memcpy(new_vtbl, ubi->vtbl, ubi->vtbl_size);
    memcpy(ubi->vtbl, old_vtbl, ubi->vtbl_size);
    ubi_volume* layout_vol = ubi->volumes[vol_id2idx(ubi, VTBL_VOLUME_ID)];
    if (!new_vtbl || ubi_eba_atomic_leb_change(ubi, layout_vol, 0, ubi->vtbl, ubi->vtbl_size)) {
        if (new_vtbl) memcpy(ubi->vtbl, new_vtbl, ubi->vtbl_size);
        ubi_ro_mode(ubi);
    }
    vfree(new_vtbl);
    // Reports the first write error even when the old table was restored, since the requested
    // change did not take effect.
    return err;
}

// Snapshot for commit_table to fall back on. The caller owns it and releases it with vfree; null
// means out of memory, and nothing has been changed yet.
ubi_vtbl_record* save_table(const ubi_device* ubi) {
    auto* old = static_cast<ubi_vtbl_record*>(vmalloc(ubi->vtbl_size));
    if (old) memcpy(old, ubi->vtbl, ubi->vtbl_size);
    return old;
}

}  // namespace

// Replaces one record in memory and commits the whole table. A null record clears the slot.
// Otherwise the CRC is computed here and stored in the caller's record, so callers need not fill
// it in.
int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec) {
    if (ubi_guard_failed(ubi, idx >= 0 && idx < ubi->vtbl_slots)) return -EINVAL;
    if (!vtbl_rec)
        vtbl_rec = &empty_vtbl_record;
    else
        vtbl_rec->crc.set(ubi_crc(vtbl_rec, UBI_VTBL_RECORD_SIZE_CRC));
    // Saved before the table is touched, so running out of memory leaves it unchanged.
    ubi_vtbl_record* old = save_table(ubi);
    if (!old) return -ENOMEM;
    memcpy(&ubi->vtbl[idx], vtbl_rec, sizeof(ubi_vtbl_record));
    int err = commit_table(ubi, old);
    vfree(old);
    // With general checks on, the committed table is validated once more. A table that fails is
    // already on flash, so the device is switched to read-only to stop further changes building on
    // it.
    if (!err && ubi->chk_gen && vtbl_check(ubi, ubi->vtbl)) {
        ubi_err(ubi, "self-check failed");
        ubi_ro_mode(ubi);
        return -EINVAL;
    }
    return err;
}

// Edits all affected records in memory and commits once. Swapping the names of two volumes
// therefore never puts a table with a duplicate name on flash; the duplicate exists just in
// memory, between two passes of the loop. A failed commit is handled by commit_table with the
// saved copy.
int ubi_vtbl_rename_volumes(ubi_device* ubi, list_link* rename_list) {
    ubi_vtbl_record* old = save_table(ubi);
    if (!old) return -ENOMEM;
    ubi_rename_item* re;
    list_for_each_entry(re, rename_list, list) {
        ubi_volume* vol = re->desc->vol;
        ubi_vtbl_record* vtbl_rec = &ubi->vtbl[vol->vol_id];
        // Removal clears the record here, which is why ubi_rename_volumes later calls
        // ubi_remove_volume with keep_table set.
        if (re->remove) {
            memcpy(vtbl_rec, &empty_vtbl_record, sizeof(ubi_vtbl_record));
            continue;
        }
        vtbl_rec->name_len.set(re->new_name_len);
        memcpy(vtbl_rec->name, re->new_name, re->new_name_len);
        // Clears what is left of a longer old name. Turning "rootfs" into "data" would otherwise
        // leave "datafs", and vtbl_check would measure 5 characters against a length of 4. The new
        // length must not exceed UBI_VOL_NAME_MAX.
        memset(vtbl_rec->name + re->new_name_len, 0, UBI_VOL_NAME_MAX + 1 - re->new_name_len);
        vtbl_rec->crc.set(ubi_crc(vtbl_rec, UBI_VTBL_RECORD_SIZE_CRC));
    }
    int err = commit_table(ubi, old);
    vfree(old);
    return err;
}

// Returns 0 for a valid table, 1 for a bad CRC and a negative error for contents that break a rule
// despite a good CRC. process_lvol relies on the difference: after 1 it tries the other copy,
// after a negative value it gives up.
int vtbl_check(const ubi_device* ubi, const ubi_vtbl_record* vtbl) {
    int i, err = 0;
    for (i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();
        int reserved_pebs = vtbl[i].reserved_pebs.get();
        int alignment = vtbl[i].alignment.get();
        int data_pad = vtbl[i].data_pad.get();
        int upd_marker = vtbl[i].upd_marker;
        int vol_type = vtbl[i].vol_type;
        int name_len = vtbl[i].name_len.get();
        const char* name = vtbl[i].name;

        u32 crc = ubi_crc(&vtbl[i], UBI_VTBL_RECORD_SIZE_CRC);
        if (vtbl[i].crc.get() != crc) {
            ubi_err(ubi, "bad CRC at record %u: %#08x, not %#08x", i, crc, vtbl[i].crc.get());
            ubi_dump_vtbl_record(&vtbl[i], i);
            return 1;
        }
        // No reserved PEBs means an unused slot, which must match the empty record exactly, so
        // stray data in it is an error. The remaining checks apply to used slots.
        if (reserved_pebs == 0) {
            if (memcmp(&vtbl[i], &empty_vtbl_record, UBI_VTBL_RECORD_SIZE)) {
                err = 2;
                goto bad;
            }
            continue;
        }
        if (reserved_pebs < 0 || alignment < 0 || data_pad < 0 || name_len < 0) {
            err = 3;
            goto bad;
        }
        if (alignment > ubi->leb_size || alignment == 0) {
            err = 4;
            goto bad;
        }
        // Alignment 1 means no alignment demand and is exempt from the multiple-of-I/O-unit rule.
        if (alignment != 1 && alignment % ubi->min_io_size) {
            err = 5;
            goto bad;
        }
        // The padding is what the alignment leaves over: 129024-byte LEBs with alignment 4096 need
        // data_pad 2048.
        if (ubi->leb_size % alignment != data_pad) {
            ubi_err(ubi, "bad data_pad, has to be %d", ubi->leb_size % alignment);
            err = 6;
            goto bad;
        }
        if (vol_type != VID_TYPE_DYNAMIC && vol_type != VID_TYPE_STATIC) {
            err = 7;
            goto bad;
        }
        if (upd_marker != 0 && upd_marker != 1) {
            err = 8;
            goto bad;
        }
        if (reserved_pebs > ubi->good_peb_count) {
            ubi_err(ubi, "too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
            err = 9;
            goto bad;
        }
        if (name_len > UBI_VOL_NAME_MAX) {
            err = 10;
            goto bad;
        }
        if (name[0] == '\0') {
            err = 11;
            goto bad;
        }
        // The name must end exactly at its stated length. A length of 0 fails too, as the first
        // character was just found to be nonzero and the count gives 1.
        if (name_len != static_cast<int>(strnlen(name, name_len + 1))) {
            err = 12;
            goto bad;
        }
    }
    // Runs after each record has passed on its own, so the lengths used here are within bounds.
    for (i = 0; i < ubi->vtbl_slots - 1; i++) {
        for (int n = i + 1; n < ubi->vtbl_slots; n++) {
            int len1 = vtbl[i].name_len.get();
            int len2 = vtbl[n].name_len.get();
            // Empty slots have length 0 and are skipped. Names of different length cannot be
            // equal, so "data" and "data2" do not clash.
            if (len1 > 0 && len1 == len2 && !strncmp(vtbl[i].name, vtbl[n].name, len1)) {
                ubi_err(ubi, "volumes %d and %d have the same name \"%s\"", i, n, vtbl[i].name);
                ubi_dump_vtbl_record(&vtbl[i], i);
                ubi_dump_vtbl_record(&vtbl[n], n);
                return -EINVAL;
            }
        }
    }
    return 0;
bad:
    // The number from 2 to 12 serves the log, where it tells which rule failed; the caller gets
    // -EINVAL for all of them.
    ubi_err(ubi, "volume table check failed: record %d, error %d", i, err);
    ubi_dump_vtbl_record(&vtbl[i], i);
    return -EINVAL;
}

namespace {

// Writes one copy of the table to a fresh PEB during attach and records that PEB in the attach
// information. It works directly on PEBs through the early allocator, and vtbl must hold vtbl_size
// bytes.
int create_vtbl(ubi_device* ubi, ubi_attach_info* ai, int copy, const void* vtbl) {
    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
    if (!vid_hdr) return -ENOMEM;
    int tries = 0, err;
    ubi_ainf_peb* new_aeb;
retry:
    new_aeb = ubi_early_get_peb(ubi, ai);
    if (IS_ERR(new_aeb)) {
        err = PTR_ERR(new_aeb);
        goto out_free;
    }
    vid_hdr->vol_type = VID_TYPE_DYNAMIC;
    vid_hdr->vol_id.set(VTBL_VOLUME_ID);
    vid_hdr->compat = UBI_LAYOUT_VOLUME_COMPAT;
    vid_hdr->data_size.set(0);
    vid_hdr->used_ebs.set(0);
    vid_hdr->data_pad.set(0);
    vid_hdr->lnum.set(copy);
    // Raised for each attempt, so the new PEB carries a higher sequence number than any found so
    // far and counts as the newer holder of this LEB.
    vid_hdr->sqnum.set(++ai->max_sqnum);
    // The header goes out before the data. If power fails in between, the copy does not pass its
    // CRC check at the next attach and the other copy is used.
    err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vid_hdr);
    if (err) goto write_error;
    err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_size);
    if (err) goto write_error;
    // Just the PEB number and erase counter are passed on, so the temporary entry is freed whether
    // or not this succeeds.
    err = ubi_add_to_av(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
    ubi_free_aeb(ai, new_aeb);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;

write_error:
    // Five retries allow six attempts in all. On a retry the erase list takes over the entry, so
    // it must not be freed here; other errors end the loop and free it below.
    if (err == -EIO && ++tries <= 5) {
        // A bad block: give it to the erase list and take another.
        list_add(&new_aeb->list, &ai->erase);
        goto retry;
    }
    ubi_free_aeb(ai, new_aeb);
out_free:
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

// Loads whichever copies were found, picks a valid one and rewrites the other if it is missing or
// different. The caller receives the chosen table and must vfree it; failures come back as an
// error pointer.
ubi_vtbl_record* process_lvol(ubi_device* ubi, ubi_attach_info* ai, ubi_ainf_vol* av) {
    ubi_vtbl_record* leb[UBI_LAYOUT_VOLUME_EBS] = {nullptr, nullptr};
    // Both start as corrupted, so a copy that was not found is treated like a damaged one.
    int leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};
    int err;
    for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root)) {
        // Only the two copies exist; a PEB claiming another LEB of the
        // layout volume is never taken for a copy.
        if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS) continue;
        leb[aeb->lnum] = static_cast<ubi_vtbl_record*>(vzalloc(ubi->vtbl_size));
        if (!leb[aeb->lnum]) {
            err = -ENOMEM;
            goto out_free;
        }
        err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_size);
        // Bit flips and ECC errors do not end the attach: the PEB is marked for scrubbing and the
        // CRC decides whether the data is usable.
        if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err))
            aeb->scrub = 1;
        else if (err)
            goto out_free;
    }
    // Covers the exits below that set no error of their own: a table that breaks a rule, and two
    // damaged copies.
    err = -EINVAL;
    if (leb[0]) {
        leb_corrupted[0] = vtbl_check(ubi, leb[0]);
        if (leb_corrupted[0] < 0) goto out_free;
    }
    // Copy 0 is written first, so when it is valid it is at least as new as copy 1 and wins even
    // if copy 1 is valid too. Any difference, padding included, causes copy 1 to be rewritten.
    if (!leb_corrupted[0]) {
        if (!leb[1])
            leb_corrupted[1] = 1;
        else
            leb_corrupted[1] = memcmp(leb[0], leb[1], ubi->vtbl_size);
        if (leb_corrupted[1]) {
            ubi_warn(ubi, "volume table copy #2 is corrupted");
            err = create_vtbl(ubi, ai, 1, leb[0]);
            if (err) goto out_free;
            ubi_msg(ubi, "volume table was restored");
        }
        vfree(leb[1]);
        return leb[0];
    }
    // Reached when copy 0 is missing or has a bad CRC, leaving copy 1 as the last candidate.
    if (leb[1]) {
        leb_corrupted[1] = vtbl_check(ubi, leb[1]);
        if (leb_corrupted[1] < 0) goto out_free;
    }
    if (leb_corrupted[1]) {
        ubi_err(ubi, "both volume tables are corrupted");
        goto out_free;
    }
    ubi_warn(ubi, "volume table copy #1 is corrupted");
    // The attach fails if the repair cannot be written, so it does not go on with a single copy.
    err = create_vtbl(ubi, ai, 0, leb[1]);
    if (err) goto out_free;
    ubi_msg(ubi, "volume table was restored");
    vfree(leb[0]);
    return leb[1];

out_free:
    // Either pointer may be null, which vfree ignores.
    vfree(leb[0]);
    vfree(leb[1]);
    return static_cast<ubi_vtbl_record*>(ERR_PTR(err));
}

// Builds a table of unused slots for an empty device and writes both copies. The caller owns the
// returned memory.
ubi_vtbl_record* create_empty_lvol(ubi_device* ubi, ubi_attach_info* ai) {
    auto* vtbl = static_cast<ubi_vtbl_record*>(vzalloc(ubi->vtbl_size));
    if (!vtbl) return static_cast<ubi_vtbl_record*>(ERR_PTR(-ENOMEM));
    // Zeroed memory alone would not do, because each record needs its CRC to pass vtbl_check.
    for (int i = 0; i < ubi->vtbl_slots; i++) memcpy(&vtbl[i], &empty_vtbl_record, UBI_VTBL_RECORD_SIZE);
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = create_vtbl(ubi, ai, i, vtbl);
        if (err) {
            vfree(vtbl);
            return static_cast<ubi_vtbl_record*>(ERR_PTR(err));
        }
    }
    return vtbl;
}

// Creates a volume in memory for each used record, plus the layout volume, and reserves their
// PEBs. On error the volumes already placed in slots are left for ubi_read_volume_table to free;
// one not yet placed is freed here.
int init_volumes(ubi_device* ubi, const ubi_attach_info* ai, const ubi_vtbl_record* vtbl) {
    int reserved_pebs = 0;
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();
        if (vtbl[i].reserved_pebs.get() == 0) continue;
        auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
        if (!vol) return -ENOMEM;
        vol->reserved_pebs = vtbl[i].reserved_pebs.get();
        vol->alignment = vtbl[i].alignment.get();
        vol->data_pad = vtbl[i].data_pad.get();
        vol->upd_marker = vtbl[i].upd_marker;
        vol->vol_type = vtbl[i].vol_type == VID_TYPE_DYNAMIC ? UBI_DYNAMIC_VOL : UBI_STATIC_VOL;
        vol->name_len = vtbl[i].name_len.get();
        vol->usable_leb_size = ubi->leb_size - vol->data_pad;
        memcpy(vol->name, vtbl[i].name, vol->name_len);
        vol->name[vol->name_len] = '\0';
        vol->vol_id = i;
        if (vtbl[i].flags & UBI_VTBL_AUTORESIZE) {
            // A value of -1 means none has been found yet; a device may have one auto-resize
            // volume at most.
            if (ubi->autoresize_vol_id != -1) {
                ubi_err(ubi, "more than one auto-resize volume (%d and %d)", ubi->autoresize_vol_id, i);
                kfree(vol);
                return -EINVAL;
            }
            ubi->autoresize_vol_id = i;
        }
        ubi_assert(!ubi->volumes[i]);
        ubi->volumes[i] = vol;
        ubi->vol_count += 1;
        vol->ubi = ubi;
        reserved_pebs += vol->reserved_pebs;

        if (vol->vol_type == UBI_DYNAMIC_VOL) {
            vol->used_ebs = vol->reserved_pebs;
            vol->last_eb_bytes = vol->usable_leb_size;
            vol->used_bytes = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
            continue;
        }
        const ubi_ainf_vol* av = ubi_find_av(ai, i);
        // A static volume without LEBs on flash is simply empty: its used fields stay zero from
        // kzalloc.
        if (!av || !av->leb_count) continue;
        // The LEBs themselves state how many there should be. If 5 were written and 4 were found,
        // contents are missing, so the volume is marked corrupted and its used fields stay zero.
        if (av->leb_count != av->used_ebs) {
            ubi_warn(ubi, "static volume %d misses %d LEBs - corrupted", av->vol_id, av->used_ebs - av->leb_count);
            vol->corrupted = 1;
            continue;
        }
        vol->used_ebs = av->used_ebs;
        // A static volume's last LEB cannot hold more than one LEB.
        vol->last_eb_bytes = min(av->last_data_size, vol->usable_leb_size);
        // All LEBs but the last are full. With 3 LEBs of 126976 bytes and 5000 bytes in the last,
        // the total is 2 * 126976 + 5000 = 258952.
        vol->used_bytes = static_cast<long long>(vol->used_ebs - 1) * vol->usable_leb_size;
        vol->used_bytes += vol->last_eb_bytes;
    }

    auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol) return -ENOMEM;
    // The layout volume has no record in the table it stores, so its fields are set by hand. Its
    // data_pad stays 0 from kzalloc, which matches alignment 1.
    vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
    vol->alignment = 1;
    vol->vol_type = UBI_DYNAMIC_VOL;
    vol->name_len = sizeof("layout volume") - 1;
    memcpy(vol->name, "layout volume", vol->name_len + 1);
    vol->usable_leb_size = ubi->leb_size;
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = ubi->leb_size;
    vol->used_bytes = static_cast<long long>(vol->used_ebs) * (ubi->leb_size - vol->data_pad);
    vol->vol_id = VTBL_VOLUME_ID;
    // Starts with a reference that no handle stands for, unlike the user volumes, which start at
    // zero.
    vol->ref_count = 1;
    ubi_assert(!ubi->volumes[vol_id2idx(ubi, vol->vol_id)]);
    ubi->volumes[vol_id2idx(ubi, vol->vol_id)] = vol;
    reserved_pebs += vol->reserved_pebs;
    ubi->vol_count += 1;
    vol->ubi = ubi;

    if (reserved_pebs > ubi->avail_pebs) {
        ubi_err(ubi, "not enough PEBs, required %d, available %d", reserved_pebs, ubi->avail_pebs);
        if (ubi->corr_peb_count) ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
    }
    ubi->rsvd_pebs += reserved_pebs;
    ubi->avail_pebs -= reserved_pebs;
    return 0;
}

// Checks that what the scan found on flash fits the volume described by the table. A mismatch
// fails the attach with -EINVAL, and the logged number tells which test it was.
int check_av(const ubi_volume* vol, const ubi_ainf_vol* av) {
    int err;
    // LEB numbers start at 0, so a volume with 10 reserved PEBs may have 9 as its highest.
    if (av->highest_lnum >= vol->reserved_pebs) {
        err = 1;
        goto bad;
    }
    if (av->leb_count > vol->reserved_pebs) {
        err = 2;
        goto bad;
    }
    if (av->vol_type != vol->vol_type) {
        err = 3;
        goto bad;
    }
    if (av->used_ebs > vol->reserved_pebs) {
        err = 4;
        goto bad;
    }
    if (av->data_pad != vol->data_pad) {
        err = 5;
        goto bad;
    }
    return 0;
bad:
    ubi_err(vol->ubi, "bad attaching information, error %d", err);
    ubi_dump_av(av);
    ubi_dump_vol_info(vol);
    return -EINVAL;
}

// Compares the scan result with the volumes from init_volumes, so it must run after that. It also
// changes the scan result by dropping data that belongs to no volume.
int check_attaching_info(const ubi_device* ubi, ubi_attach_info* ai) {
    if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->vtbl_slots) {
        ubi_err(ubi, "found %d volumes while attaching, maximum is %d + %d", ai->vols_found, UBI_INT_VOL_COUNT,
                ubi->vtbl_slots);
        return -EINVAL;
    }
    // Ids past the table's slots and below the internal range cannot belong to any volume.
    if (ai->highest_vol_id >= ubi->vtbl_slots + UBI_INT_VOL_COUNT && ai->highest_vol_id < UBI_FIRST_INTERNAL_ID) {
        ubi_err(ubi, "too large volume ID %d found", ai->highest_vol_id);
        return -EINVAL;
    }
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        cond_resched();
        ubi_ainf_vol* av = ubi_find_av(ai, idx2vol_id(ubi, i));
        ubi_volume* vol = ubi->volumes[i];
        if (!vol) {
            // LEBs without a volume are what remains when ubi_remove_volume cleared the record but
            // did not get to unmap everything. Dropping them here completes that removal.
            if (av) ubi_remove_av(ai, av);
            continue;
        }
        if (vol->reserved_pebs == 0) {
            ubi_assert(i < ubi->vtbl_slots);
            if (!av) continue;
            ubi_msg(ubi, "finish volume %d removal", av->vol_id);
            ubi_remove_av(ai, av);
        } else if (av) {
            int err = check_av(vol, av);
            if (err) return err;
        }
    }
    return 0;
}

}  // namespace

// Works out the table's size, loads or creates it, builds the volumes and checks them against the
// scan. On success ubi->vtbl and the volumes belong to the device; on failure both are freed and
// their pointers reset to null.
int ubi_read_volume_table(ubi_device* ubi, ubi_attach_info* ai) {
    init_empty_record();
    // As many records as fit in one LEB, up to the maximum, with the size rounded up to whole I/O
    // units. A 15872-byte LEB holds 92 records of 172 bytes, or 15824 bytes, which a 512-byte unit
    // rounds up to 15872.
    ubi->vtbl_slots = ubi->leb_size / UBI_VTBL_RECORD_SIZE;
    if (ubi->vtbl_slots > UBI_VOLUME_SLOTS) ubi->vtbl_slots = UBI_VOLUME_SLOTS;
    ubi->vtbl_size = ALIGN_UP(ubi->vtbl_slots * UBI_VTBL_RECORD_SIZE, ubi->min_io_size);

    ubi_ainf_vol* av = ubi_find_av(ai, VTBL_VOLUME_ID);
    int err;
    if (!av) {
        // A new table is made just for an empty device. Where other data exists, a missing layout
        // volume is an error, since an empty table would disown that data.
        if (ai->is_empty) {
            ubi->vtbl = create_empty_lvol(ubi, ai);
            if (IS_ERR(ubi->vtbl)) {
                err = PTR_ERR(ubi->vtbl);
                // Replaces the error pointer, so later code that tests or frees the table does not
                // take it for memory.
                ubi->vtbl = nullptr;
                return err;
            }
        } else {
            ubi_err(ubi, "the layout volume was not found");
            return -EINVAL;
        }
    } else {
        if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
            ubi_err(ubi, "too many LEBs (%d) in layout volume", av->leb_count);
            return -EINVAL;
        }
        ubi->vtbl = process_lvol(ubi, ai, av);
        if (IS_ERR(ubi->vtbl)) {
            err = PTR_ERR(ubi->vtbl);
            ubi->vtbl = nullptr;
            return err;
        }
    }
    // Must precede init_volumes, which subtracts the reserved PEBs from this figure.
    ubi->avail_pebs = ubi->good_peb_count - ubi->corr_peb_count;

    err = init_volumes(ubi, ai, ubi->vtbl);
    if (err) goto out_free;
    err = check_attaching_info(ubi, ai);
    if (err) goto out_free;
    return 0;

out_free:
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        // A plain kfree is enough at this stage, because these volumes have no initialised device
        // and no LEB table yet. Empty slots are null, which kfree accepts.
        kfree(ubi->volumes[i]);
        ubi->volumes[i] = nullptr;
    }
    ubi->vol_count = 0;
    return err;
}
