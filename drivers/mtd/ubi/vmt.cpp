// Volume management: creating, removing, resizing and renaming the volumes
// of an attached device, each a device-model device with a character device
// and read-only attributes.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/math64.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <uapi/mtd/ubi-user.h>

#include "ubi.h"

namespace {

// Declared ahead because the attribute objects below store its address, while its body compares
// against those same objects to learn which one is being read.
long vol_attribute_show(device* dev, device_attr* attr, char* buf);

// Each use makes a read-only attribute (mode 0444, no store callback) whose file name is the macro
// argument. The objects differ in nothing but that name, so vol_attribute_show tells them apart by
// address.
#define UBI_VOL_ATTR(n) constinit device_attr attr_vol_##n = {{#n, 0444}, vol_attribute_show, nullptr}
UBI_VOL_ATTR(reserved_ebs);
UBI_VOL_ATTR(type);
UBI_VOL_ATTR(name);
UBI_VOL_ATTR(corrupted);
UBI_VOL_ATTR(alignment);
UBI_VOL_ATTR(usable_eb_size);
UBI_VOL_ATTR(data_bytes);
UBI_VOL_ATTR(upd_marker);
#undef UBI_VOL_ATTR

// Creation walks this array forwards, removal backwards. An attribute added here also needs its
// own branch in vol_attribute_show, which otherwise answers -EINVAL.
device_attr* const vol_attrs[] = {&attr_vol_reserved_ebs, &attr_vol_type,           &attr_vol_name,
                                  &attr_vol_corrupted,    &attr_vol_alignment,      &attr_vol_usable_eb_size,
                                  &attr_vol_data_bytes,   &attr_vol_upd_marker};

// Looks the UBI device up again by number and takes a reference on it and then on the volume,
// formats the one value asked for, and gives both back. The result is the length of the text or a
// negative error.
long vol_attribute_show(device* dev, device_attr* attr, char* buf) {
    ubi_volume* vol = container_of(dev, ubi_volume, dev);
    ubi_device* ubi = ubi_get_device(vol->ubi->ubi_num);
    if (!ubi) return -ENODEV;
    spin_lock(&ubi->volumes_lock);
    // The slot is empty while ubi_create_volume has registered the volume but not yet published
    // it, and again once ubi_remove_volume has started. A read in either window gets -ENODEV.
    if (!ubi->volumes[vol->vol_id]) {
        spin_unlock(&ubi->volumes_lock);
        ubi_put_device(ubi);
        return -ENODEV;
    }
    // Raised under volumes_lock, the lock under which ubi_remove_volume and ubi_resize_volume test
    // for a count above one. A read that brings the count to 2 makes them return -EBUSY instead of
    // changing the volume underneath it.
    vol->ref_count += 1;
    spin_unlock(&ubi->volumes_lock);

    long ret;
    if (attr == &attr_vol_reserved_ebs)
        ret = sprintf(buf, "%d\n", vol->reserved_pebs);
    else if (attr == &attr_vol_type)
        ret = sprintf(buf, "%s\n", vol->vol_type == UBI_DYNAMIC_VOL ? "dynamic" : "static");
    else if (attr == &attr_vol_name)
        ret = sprintf(buf, "%s\n", vol->name);
    else if (attr == &attr_vol_corrupted)
        ret = sprintf(buf, "%d\n", vol->corrupted);
    else if (attr == &attr_vol_alignment)
        ret = sprintf(buf, "%d\n", vol->alignment);
    else if (attr == &attr_vol_usable_eb_size)
        ret = sprintf(buf, "%d\n", vol->usable_leb_size);
    else if (attr == &attr_vol_data_bytes)
        ret = sprintf(buf, "%lld\n", vol->used_bytes);
    else if (attr == &attr_vol_upd_marker)
        ret = sprintf(buf, "%d\n", vol->upd_marker);
    else
        ret = -EINVAL;

    // The volume's count goes first because the lock guarding it lives in the UBI device, which
    // must stay referenced until the unlock.
    spin_lock(&ubi->volumes_lock);
    vol->ref_count -= 1;
    ubi_assert(vol->ref_count >= 0);
    spin_unlock(&ubi->volumes_lock);
    ubi_put_device(ubi);
    return ret;
}

// Runs when the last reference to the embedded device is dropped. Since dev is part of the volume
// record, a volume whose device has been initialised has to be freed through put_device or
// device_unregister, not by a direct kfree. The LEB table may still be null here, which kfree
// accepts.
void vol_release(device* dev) {
    ubi_volume* vol = container_of(dev, ubi_volume, dev);
    kfree(vol->eba_tbl);
    kfree(vol);
}

// Stops at the first failure and leaves the files made so far; register_volume then cleans up with
// volume_sysfs_close.
int volume_sysfs_init(ubi_volume* vol) {
    for (device_attr* a : vol_attrs) {
        int err = device_create_file(&vol->dev, a);
        if (err) return err;
    }
    return 0;
}

// Removes the files and drops the reference that device_initialize created. Unless the caller
// holds another one, vol is freed by the time this returns.
void volume_sysfs_close(ubi_volume* vol) {
    for (int i = ARRAY_SIZE(vol_attrs) - 1; i >= 0; i--) device_remove_file(&vol->dev, vol_attrs[i]);
    device_unregister(&vol->dev);
}

// The minor number is the volume id plus one: volume 0 gets minor 1 and volume 5 gets minor 6, so
// no volume uses minor 0.
int add_volume_cdev(ubi_device* ubi, ubi_volume* vol) {
    cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
    return cdev_add(&vol->cdev, MKDEV(MAJOR(ubi->cdev.dev), vol->vol_id + 1), 1);
}

// Registers the device-model device of a volume whose character device was
// added, with its attributes. On failure the character device is deleted
// and the record, now the device's, is freed with it: callers must not
// touch it again.
int register_volume(ubi_device* ubi, ubi_volume* vol) {
    // Set before the first path that can call put_device, as dropping the last reference relies on
    // this callback to free the record.
    vol->dev.release = vol_release;
    vol->dev.parent = &ubi->dev;
    // The number was filled in by cdev_add, which is why the character device has to be added
    // before this function is called.
    vol->dev.devt = vol->cdev.dev;
    vol->dev.class_ = ubi_class;
    device_initialize(&vol->dev);
    int err = dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
    if (!err) err = device_add(&vol->dev);
    if (err) {
        ubi_err(ubi, "cannot register device");
        // The cdev is embedded in the volume, so it must be deleted before put_device drops the
        // last reference and frees the memory around it.
        cdev_del(&vol->cdev);
        put_device(&vol->dev);
        return err;
    }
    err = volume_sysfs_init(vol);
    if (err) {
        cdev_del(&vol->cdev);
        volume_sysfs_close(vol);
    }
    return err;
}

int self_check_volume(ubi_device* ubi, int vol_id);

// Installs a resized LEB table, copying the first `keep` entries; LEB map
// changes (fm_sem read) are kept out meanwhile.
void swap_eba_table(ubi_device* ubi, ubi_volume* vol, int* new_tbl, int keep) {
    down_write(&ubi->fm_sem);
    for (int i = 0; i < keep; i++) new_tbl[i] = vol->eba_tbl[i];
    int* old = vol->eba_tbl;
    vol->eba_tbl = new_tbl;
    up_write(&ubi->fm_sem);
    kfree(old);
}

}  // namespace

// Reserves PEBs under volumes_lock, fills a private record, registers its devices, writes the
// volume table and publishes the volume in its slot last. Each failure jumps to the label that
// undoes the steps done so far. An id of -1 asks for the lowest free slot. As a precondition the
// other request fields hold valid values: the alignment is a divisor and the name length bounds a
// copy.
int ubi_create_volume(ubi_device* ubi, ubi_mkvol_req* req) {
    if (ubi->ro_mode) return -EROFS;
    auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol) return -ENOMEM;

    int vol_id = req->vol_id, reserved_pebs = 0, err;
    spin_lock(&ubi->volumes_lock);
    if (vol_id == -1) {
        for (int i = 0; i < ubi->vtbl_slots; i++)
            if (!ubi->volumes[i]) {
                vol_id = i;
                break;
            }
        if (vol_id == -1) {
            ubi_err(ubi, "out of volume IDs");
            err = -ENFILE;
            goto out_unlock;
        }
        // The chosen id is handed back to the caller through the request.
        req->vol_id = vol_id;
    }
    if (ubi->volumes[vol_id]) {
        ubi_err(ubi, "volume %d already exists", vol_id);
        err = -EEXIST;
        goto out_unlock;
    }
    // Names are unique within a device. Comparing the lengths first spares most string compares.
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        if (ubi->volumes[i] && ubi->volumes[i]->name_len == req->name_len &&
            !strcmp(ubi->volumes[i]->name, req->name)) {
            ubi_err(ubi, "volume \"%s\" exists (ID %d)", req->name, i);
            err = -EEXIST;
            goto out_unlock;
        }
    }
    // Usable size is the LEB size rounded down to the alignment, and the byte count is then
    // rounded up to whole LEBs. With 129024-byte LEBs and alignment 4096, 2048 bytes are lost and
    // 126976 remain; a request for 1000000 bytes gives (1000000 + 126975) / 126976 = 8 PEBs.
    vol->usable_leb_size = ubi->leb_size - ubi->leb_size % req->alignment;
    {
        u64 pebs = div_u64(req->bytes + vol->usable_leb_size - 1, vol->usable_leb_size);
        if (pebs > static_cast<u64>(ubi->avail_pebs)) {
            ubi_err(ubi, "not enough PEBs, only %d available", ubi->avail_pebs);
            if (ubi->corr_peb_count) ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
            err = -ENOSPC;
            goto out_unlock;
        }
        reserved_pebs = static_cast<int>(pebs);
    }
    vol->reserved_pebs = reserved_pebs;
    // Taken in the same lock hold as the check above, so two requests cannot both count on the
    // same free PEBs. The local reserved_pebs keeps the amount for error paths on which vol is
    // already gone.
    ubi->avail_pebs -= reserved_pebs;
    ubi->rsvd_pebs += reserved_pebs;
    spin_unlock(&ubi->volumes_lock);

    vol->vol_id = vol_id;
    vol->alignment = req->alignment;
    vol->data_pad = ubi->leb_size % vol->alignment;
    vol->vol_type = req->vol_type;
    vol->name_len = req->name_len;
    memcpy(vol->name, req->name, vol->name_len);
    vol->name[vol->name_len] = '\0';
    vol->ubi = ubi;

    // Old PEBs of a volume that had this id must be gone first.
    err = ubi_wl_flush(ubi, vol_id, -1);
    if (err) goto out_acc;
    vol->eba_tbl = static_cast<int*>(kmalloc_array(vol->reserved_pebs, sizeof(int), GFP_KERNEL));
    if (!vol->eba_tbl) {
        err = -ENOMEM;
        goto out_acc;
    }
    // No LEB is mapped to a PEB yet, and -1 marks that.
    for (int i = 0; i < vol->reserved_pebs; i++) vol->eba_tbl[i] = -1;
    // A dynamic volume counts as full from the start: 8 LEBs of 126976 bytes give used_bytes
    // 1015808. A static one starts with no data, and its used fields grow when contents are
    // written.
    if (vol->vol_type == UBI_DYNAMIC_VOL) {
        vol->used_ebs = vol->reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
    } else {
        vol->used_ebs = 0;
        vol->used_bytes = 0;
        vol->last_eb_bytes = vol->usable_leb_size;
    }

    err = add_volume_cdev(ubi, vol);
    if (err) {
        ubi_err(ubi, "cannot add character device");
        goto out_acc;
    }
    err = register_volume(ubi, vol);
    // register_volume has already freed vol here, so the target label must not touch it.
    if (err) goto out_freed;
    {
        // Starting from zeroes leaves the rest of the name field zero, which table checks depend
        // on. ubi_change_vtbl_record adds the CRC. Writing after registration means a failed
        // registration leaves the table on flash as it was.
        ubi_vtbl_record vtbl_rec;
        memset(&vtbl_rec, 0, sizeof(ubi_vtbl_record));
        vtbl_rec.reserved_pebs.set(vol->reserved_pebs);
        vtbl_rec.alignment.set(vol->alignment);
        vtbl_rec.data_pad.set(vol->data_pad);
        vtbl_rec.name_len.set(vol->name_len);
        vtbl_rec.vol_type = vol->vol_type == UBI_DYNAMIC_VOL ? VID_TYPE_DYNAMIC : VID_TYPE_STATIC;
        memcpy(vtbl_rec.name, vol->name, vol->name_len);
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err) goto out_sysfs;
    }
    // Filling the slot is what makes the volume visible to lookups, so it waits until flash and
    // devices are ready.
    spin_lock(&ubi->volumes_lock);
    ubi->volumes[vol_id] = vol;
    ubi->vol_count += 1;
    spin_unlock(&ubi->volumes_lock);
    ubi_volume_notify(ubi, vol, UBI_NOTIFY_ADDED);
    self_check_volumes(ubi);
    return 0;

out_sysfs:
    cdev_del(&vol->cdev);
    volume_sysfs_close(vol);
out_freed:
    // The record went with its device.
    spin_lock(&ubi->volumes_lock);
    // Uses the local count and id, since vol no longer exists.
    ubi->rsvd_pebs -= reserved_pebs;
    ubi->avail_pebs += reserved_pebs;
    spin_unlock(&ubi->volumes_lock);
    ubi_err(ubi, "cannot create volume %d, error %d", vol_id, err);
    return err;
// Takes the lock and falls through to out_unlock, which releases it; the jumps made straight to
// out_unlock already hold it and have reserved nothing.
out_acc:
    spin_lock(&ubi->volumes_lock);
    ubi->rsvd_pebs -= reserved_pebs;
    ubi->avail_pebs += reserved_pebs;
out_unlock:
    spin_unlock(&ubi->volumes_lock);
    // Still null from kzalloc when the failure came before the table was allocated.
    kfree(vol->eba_tbl);
    kfree(vol);
    ubi_err(ubi, "cannot create volume %d, error %d", vol_id, err);
    return err;
}

// Needs an exclusive handle. It empties the slot, clears the table record, unmaps the LEBs,
// removes the devices and then returns the PEBs to the pool. A nonzero keep_table says the record
// was already cleared, as ubi_rename_volumes does before calling.
int ubi_remove_volume(ubi_volume_handle* desc, int keep_table) {
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id, err;
    int reserved_pebs = vol->reserved_pebs;
    ubi_assert(desc->mode == UBI_MODE_EXCLUSIVE);
    ubi_assert(vol == ubi->volumes[vol_id]);
    if (ubi->ro_mode) return -EROFS;

    spin_lock(&ubi->volumes_lock);
    // One reference is allowed for the caller's handle; a higher count means someone else is using
    // the volume.
    if (vol->ref_count > 1) {
        spin_unlock(&ubi->volumes_lock);
        return -EBUSY;
    }
    ubi->volumes[vol_id] = nullptr;
    spin_unlock(&ubi->volumes_lock);

    if (!keep_table) {
        // The record goes before the data. If power fails between the two, the next attach finds
        // LEBs with no volume, and check_attaching_info drops them.
        err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
        if (err) goto out_err;
    }
    for (int i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err) goto out_err;
    }
    cdev_del(&vol->cdev);
    // The last handle's close frees the record.
    get_device(&vol->dev);
    volume_sysfs_close(vol);

    spin_lock(&ubi->volumes_lock);
    ubi->rsvd_pebs -= reserved_pebs;
    ubi->avail_pebs += reserved_pebs;
    ubi_update_reserved(ubi);
    ubi->vol_count -= 1;
    spin_unlock(&ubi->volumes_lock);

    ubi_volume_notify(ubi, vol, UBI_NOTIFY_REMOVED);
    // The extra reference kept vol valid for the notification after unregistering; vol is not used
    // past this point.
    put_device(&vol->dev);
    // During a rename, entries later in the list still have their old names in memory but new ones
    // in the table, so a check now would report a mismatch. ubi_rename_volumes checks once at the
    // end.
    if (!keep_table) self_check_volumes(ubi);
    return 0;

out_err:
    ubi_err(ubi, "cannot remove volume %d, error %d", vol_id, err);
    spin_lock(&ubi->volumes_lock);
    ubi->volumes[vol_id] = vol;
    spin_unlock(&ubi->volumes_lock);
    return err;
}

// Growing reserves PEBs and installs a longer LEB table before the record is written; shrinking
// writes the record first and then unmaps the tail and installs the shorter table. The volume's
// own size fields change last.
int ubi_resize_volume(ubi_volume_handle* desc, int reserved_pebs) {
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;
    int pebs, err;
    if (ubi->ro_mode) return -EROFS;
    // A static volume cannot shrink below the LEBs that hold its data. The next test rejects zero,
    // which an empty static volume would pass here.
    if (vol->vol_type == UBI_STATIC_VOL && reserved_pebs < vol->used_ebs) {
        ubi_err(ubi, "too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
        return -EINVAL;
    }
    if (reserved_pebs <= 0) return -EINVAL;
    if (reserved_pebs == vol->reserved_pebs) return 0;

    int* new_eba_tbl = static_cast<int*>(kmalloc_array(reserved_pebs, sizeof(int), GFP_KERNEL));
    if (!new_eba_tbl) return -ENOMEM;
    for (int i = 0; i < reserved_pebs; i++) new_eba_tbl[i] = -1;

    spin_lock(&ubi->volumes_lock);
    if (vol->ref_count > 1) {
        spin_unlock(&ubi->volumes_lock);
        kfree(new_eba_tbl);
        return -EBUSY;
    }
    spin_unlock(&ubi->volumes_lock);

    // Signed difference: going from 10 to 6 gives -4, from 6 to 10 gives 4. Zero was ruled out by
    // the equal-size return above.
    pebs = reserved_pebs - vol->reserved_pebs;
    if (pebs > 0) {
        spin_lock(&ubi->volumes_lock);
        if (pebs > ubi->avail_pebs) {
            ubi_err(ubi, "not enough PEBs: requested %d, available %d", pebs, ubi->avail_pebs);
            if (ubi->corr_peb_count) ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
            spin_unlock(&ubi->volumes_lock);
            kfree(new_eba_tbl);
            return -ENOSPC;
        }
        ubi->avail_pebs -= pebs;
        ubi->rsvd_pebs += pebs;
        spin_unlock(&ubi->volumes_lock);
        // The new entries past the old size stay -1, so the added LEBs start unmapped. Clearing
        // the pointer marks ownership as passed to the volume, so the kfree on later paths does
        // nothing.
        swap_eba_table(ubi, vol, new_eba_tbl, vol->reserved_pebs);
        new_eba_tbl = nullptr;
    }

    {
        ubi_vtbl_record vtbl_rec;
        // Copying the current record preserves the name, flags and other fields; the CRC is
        // recomputed by ubi_change_vtbl_record.
        memcpy(&vtbl_rec, &ubi->vtbl[vol_id], sizeof(ubi_vtbl_record));
        vtbl_rec.reserved_pebs.set(reserved_pebs);
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err) goto out_acc;
    }
    if (pebs < 0) {
        // For 10 to 6 this unmaps LEBs 6 to 9. It needs the old, longer table, so the swap comes
        // afterwards.
        for (int i = 0; i < -pebs; i++) {
            err = ubi_eba_unmap_leb(ubi, vol, reserved_pebs + i);
            if (err) goto out_free;
        }
        spin_lock(&ubi->volumes_lock);
        // pebs is negative here: adding -4 lowers the reserved count by 4, and subtracting it
        // raises the available count by 4.
        ubi->rsvd_pebs += pebs;
        ubi->avail_pebs -= pebs;
        ubi_update_reserved(ubi);
        spin_unlock(&ubi->volumes_lock);
        swap_eba_table(ubi, vol, new_eba_tbl, reserved_pebs);
        new_eba_tbl = nullptr;
    }

    vol->reserved_pebs = reserved_pebs;
    // Static volumes keep their used fields, because resizing leaves the amount of data unchanged.
    if (vol->vol_type == UBI_DYNAMIC_VOL) {
        vol->used_ebs = reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
    }
    ubi_volume_notify(ubi, vol, UBI_NOTIFY_RESIZED);
    self_check_volumes(ubi);
    kfree(new_eba_tbl);
    return 0;

out_acc:
    // Only growth reserved anything before the record was written. The longer table stays
    // installed, with its extra entries at -1.
    if (pebs > 0) {
        spin_lock(&ubi->volumes_lock);
        ubi->rsvd_pebs -= pebs;
        ubi->avail_pebs += pebs;
        spin_unlock(&ubi->volumes_lock);
    }
out_free:
    kfree(new_eba_tbl);
    return err;
}

// Commits all renames and removals to the volume table in one step, then brings the in-memory
// volumes into line one by one. It stops at the first removal that fails, and the final check is
// then skipped.
int ubi_rename_volumes(ubi_device* ubi, list_link* rename_list) {
    int err = ubi_vtbl_rename_volumes(ubi, rename_list);
    if (err) return err;
    ubi_rename_item* re;
    list_for_each_entry(re, rename_list, list) {
        if (re->remove) {
            err = ubi_remove_volume(re->desc, 1);
            if (err) break;
        } else {
            ubi_volume* vol = re->desc->vol;
            // Length and name change together under the lock, so the duplicate-name search in
            // ubi_create_volume does not see a mixed pair. The extra byte copied is the
            // terminator.
            spin_lock(&ubi->volumes_lock);
            vol->name_len = re->new_name_len;
            memcpy(vol->name, re->new_name, re->new_name_len + 1);
            spin_unlock(&ubi->volumes_lock);
            ubi_volume_notify(ubi, vol, UBI_NOTIFY_RENAMED);
        }
    }
    if (!err) self_check_volumes(ubi);
    return err;
}

// Gives a volume built at attach time its devices. The two failures differ in ownership: without a
// character device the record stays in its slot for the caller, whereas after a failed
// registration it has been freed and the slot is cleared.
int ubi_add_volume(ubi_device* ubi, ubi_volume* vol) {
    int vol_id = vol->vol_id;
    int err = add_volume_cdev(ubi, vol);
    if (err) {
        ubi_err(ubi, "cannot add character device for volume %d, error %d", vol_id, err);
        return err;
    }
    err = register_volume(ubi, vol);
    if (err) {
        // Freed with its device: no longer the device's to free at detach.
        ubi->volumes[vol_id] = nullptr;
        return err;
    }
    self_check_volumes(ubi);
    return 0;
}

// Empties the slot while vol can still be read, since volume_sysfs_close may free it.
void ubi_free_volume(ubi_device* ubi, ubi_volume* vol) {
    ubi->volumes[vol->vol_id] = nullptr;
    cdev_del(&vol->cdev);
    volume_sysfs_close(vol);
}

namespace {

// Compares one volume in memory with its own rules and with its table record. The caller holds
// volumes_lock, so neither the slot nor the name changes meanwhile.
int self_check_volume(ubi_device* ubi, int vol_id) {
    int idx = vol_id2idx(ubi, vol_id);
    ubi_volume* vol = ubi->volumes[idx];
    int reserved_pebs = ubi->vtbl[vol_id].reserved_pebs.get();
    // An empty slot agrees with the table just when its record reserves no PEBs.
    if (!vol) {
        if (reserved_pebs) {
            ubi_err(ubi, "no volume info, but volume exists");
            goto fail;
        }
        return 0;
    }
    {
        long long n;
        if (vol->reserved_pebs < 0 || vol->alignment < 0 || vol->data_pad < 0 || vol->name_len < 0) {
            ubi_err(ubi, "negative values");
            goto fail;
        }
        if (vol->alignment > ubi->leb_size || vol->alignment == 0) {
            ubi_err(ubi, "bad alignment");
            goto fail;
        }
        // The mask works because the minimum I/O unit is a power of two. With a unit of 2048,
        // alignment 4096 leaves 0, while 3072 leaves 1024 and is refused. Alignment 1 is exempt.
        n = vol->alignment & (ubi->min_io_size - 1);
        if (vol->alignment != 1 && n) {
            ubi_err(ubi, "alignment is not multiple of min I/O unit");
            goto fail;
        }
        n = ubi->leb_size % vol->alignment;
        if (vol->data_pad != n) {
            ubi_err(ubi, "bad data_pad, has to be %lld", n);
            goto fail;
        }
        if (vol->vol_type != UBI_DYNAMIC_VOL && vol->vol_type != UBI_STATIC_VOL) {
            ubi_err(ubi, "bad vol_type");
            goto fail;
        }
        if (vol->upd_marker && vol->corrupted) {
            ubi_err(ubi, "update marker and corrupted simultaneously");
            goto fail;
        }
        if (vol->reserved_pebs > ubi->good_peb_count) {
            ubi_err(ubi, "too large reserved_pebs");
            goto fail;
        }
        n = ubi->leb_size - vol->data_pad;
        if (vol->usable_leb_size != ubi->leb_size - vol->data_pad) {
            ubi_err(ubi, "bad usable_leb_size, has to be %lld", n);
            goto fail;
        }
        if (vol->name_len > UBI_VOL_NAME_MAX) {
            ubi_err(ubi, "too long volume name, max is %d", UBI_VOL_NAME_MAX);
            goto fail;
        }
        // Reading one byte beyond the stated length catches errors both ways. For length 4, "data"
        // gives 4, "da" gives 2 and "database" gives 5.
        n = strnlen(vol->name, vol->name_len + 1);
        if (n != vol->name_len) {
            ubi_err(ubi, "bad name_len %lld", n);
            goto fail;
        }
        n = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
        if (vol->vol_type == UBI_DYNAMIC_VOL) {
            if (vol->corrupted) {
                ubi_err(ubi, "corrupted dynamic volume");
                goto fail;
            }
            if (vol->used_ebs != vol->reserved_pebs) {
                ubi_err(ubi, "bad used_ebs");
                goto fail;
            }
            if (vol->last_eb_bytes != vol->usable_leb_size) {
                ubi_err(ubi, "bad last_eb_bytes");
                goto fail;
            }
            if (vol->used_bytes != n) {
                ubi_err(ubi, "bad used_bytes");
                goto fail;
            }
        } else {
            if (vol->used_ebs < 0 || vol->used_ebs > vol->reserved_pebs) {
                ubi_err(ubi, "bad used_ebs");
                goto fail;
            }
            if (vol->last_eb_bytes < 0 || vol->last_eb_bytes > vol->usable_leb_size) {
                ubi_err(ubi, "bad last_eb_bytes");
                goto fail;
            }
            // The last used LEB may be partly filled, so the total lies within one LEB of the
            // maximum. With 3 LEBs of 1000 bytes it must be 2000 to 3000; with none it must be 0.
            if (vol->used_bytes < 0 || vol->used_bytes > n || vol->used_bytes < n - vol->usable_leb_size) {
                ubi_err(ubi, "bad used_bytes");
                goto fail;
            }
        }
        const ubi_vtbl_record* r = &ubi->vtbl[vol_id];
        // Flash and memory use different constants for the type, so the record's value is
        // translated before comparing.
        int vol_type = r->vol_type == VID_TYPE_DYNAMIC ? UBI_DYNAMIC_VOL : UBI_STATIC_VOL;
        if (static_cast<int>(r->alignment.get()) != vol->alignment ||
            static_cast<int>(r->data_pad.get()) != vol->data_pad || r->upd_marker != vol->upd_marker ||
            vol_type != vol->vol_type || r->name_len.get() != vol->name_len ||
            strncmp(r->name, vol->name, vol->name_len)) {
            ubi_err(ubi, "volume info is different");
            goto fail;
        }
    }
    return 0;
fail:
    ubi_err(ubi, "self-check failed for volume %d", vol_id);
    // Null when the record exists but the volume does not.
    if (vol) ubi_dump_vol_info(vol);
    ubi_dump_vtbl_record(&ubi->vtbl[vol_id], vol_id);
    dump_stack();
    return -EINVAL;
}

}  // namespace

// Does nothing unless general checks are enabled. It takes volumes_lock itself, so callers must
// have released it. The callers in this file ignore the result: a mismatch is logged but undoes
// nothing.
int self_check_volumes(ubi_device* ubi) {
    if (!ubi->chk_gen) return 0;
    spin_guard lock(&ubi->volumes_lock);
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        int err = self_check_volume(ubi, i);
        if (err) return err;
    }
    return 0;
}
