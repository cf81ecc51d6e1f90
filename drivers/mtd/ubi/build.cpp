// UBI devices: attaching a flash device (geometry, attach information,
// volume table, character devices, sysfs, volumes, debug files and the
// background thread), detaching it, the registry of 32 device slots, volume
// notifications, and start-up from the "ubi.mtd=" parameters.
#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/fs.h>
#include <ulvek/namei.h>
#include <ulvek/params.h>
#include <ulvek/path.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubi.h"

namespace {

// Counts the terminating zero, so the longest value ubi_mtd_param_parse takes is 63 characters.
constexpr int MTD_PARAM_LEN_MAX = 64;
// The fields in order: flash device, VID header offset, bad block reserve per 1024, UBI device
// number. Those after the first may be left out.
constexpr int MTD_PARAM_MAX_COUNT = 4;

// One parsed "ubi.mtd=" value, kept until ubi_init can open the flash device it names. Parsing
// only records the request; nothing is attached at that point.
struct mtd_dev_param {
    char name[MTD_PARAM_LEN_MAX];
    // -1 when the field was omitted, which makes ubi_attach_mtd_dev pick the first free slot.
    int ubi_num;
    int vid_hdr_offs;
    // 0 when omitted; ubi_attach_mtd_dev then puts UBI_DEFAULT_BEB_PER1024 in its place.
    int max_beb_per1024;
};

constinit int mtd_devs;  // entries of mtd_dev_param in use
constinit mtd_dev_param mtd_dev_params[UBI_MAX_DEVICES];

// Indexed by UBI device number, null meaning a free slot. A device is entered as the last part of
// attaching and taken out before its teardown starts, so a lookup does not find one that is half
// built or half gone.
constinit ubi_device* ubi_devices[UBI_MAX_DEVICES];  // guards: ubi_devices_lock

}  // namespace

// Covers ref_count of the devices as well as the slots, which lets detach test the count and clear
// the slot as one step.
constinit spinlock ubi_devices_lock = SPINLOCK_UNLOCKED;
constinit DEFINE_MUTEX(ubi_devices_mutex);  // guards: attach, detach
constinit blocking_notifier_chain ubi_notifiers = BLOCKING_NOTIFIER_INIT(ubi_notifiers);
constinit kmem_cache* ubi_wl_entry_slab;
constinit class_* ubi_class;
// Copied, inverted, into fm_disabled by ubi_attach_mtd_dev, so a new value counts from the next
// attach.
constinit int ubi_fm_autoconvert = 1;

module_param_prefixed(ubi, fm_autoconvert, ubi_fm_autoconvert, bool, 0644);

namespace {

// The device attribute files, printed as "%d\n".
long dev_attribute_show(device* dev, device_attr* attr, char* buf);

// Defines dev_<n> and names the file after n. One show function serves them all and tells them
// apart by the attribute's address, so a new attribute also needs an entry in dev_attrs and a
// branch in dev_attribute_show.
#define UBI_DEV_ATTR(n) constinit device_attr dev_##n = {{#n, 0444}, dev_attribute_show, nullptr}
UBI_DEV_ATTR(eraseblock_size);
UBI_DEV_ATTR(avail_eraseblocks);
UBI_DEV_ATTR(total_eraseblocks);
UBI_DEV_ATTR(volumes_count);
UBI_DEV_ATTR(max_ec);
UBI_DEV_ATTR(reserved_for_bad);
UBI_DEV_ATTR(bad_peb_count);
UBI_DEV_ATTR(max_vol_count);
UBI_DEV_ATTR(min_io_size);
UBI_DEV_ATTR(bgt_enabled);
UBI_DEV_ATTR(mtd_num);
#undef UBI_DEV_ATTR

// Walked forwards when the files are created and backwards when they are removed.
device_attr* const dev_attrs[] = {&dev_eraseblock_size, &dev_avail_eraseblocks, &dev_total_eraseblocks,
                                  &dev_volumes_count,   &dev_max_ec,            &dev_reserved_for_bad,
                                  &dev_bad_peb_count,   &dev_max_vol_count,     &dev_min_io_size,
                                  &dev_bgt_enabled,     &dev_mtd_num};

long dev_attribute_show(device* dev, device_attr* attr, char* buf) {
    ubi_device* ubi = container_of(dev, ubi_device, dev);
    // Looks the device up again by number to take a reference. Once detach has cleared the slot
    // this gives null, and the read ends with -ENODEV instead of using fields that are being torn
    // down.
    ubi = ubi_get_device(ubi->ubi_num);
    if (!ubi) return -ENODEV;
    long ret;
    int v;
    if (attr == &dev_eraseblock_size)
        v = ubi->leb_size;
    else if (attr == &dev_avail_eraseblocks)
        v = ubi->avail_pebs;
    else if (attr == &dev_total_eraseblocks)
        v = ubi->good_peb_count;
    else if (attr == &dev_volumes_count)
        v = ubi->vol_count - UBI_INT_VOL_COUNT;
    else if (attr == &dev_max_ec)
        v = ubi->max_ec;
    else if (attr == &dev_reserved_for_bad)
        v = ubi->beb_rsvd_pebs;
    else if (attr == &dev_bad_peb_count)
        v = ubi->bad_peb_count;
    else if (attr == &dev_max_vol_count)
        v = ubi->vtbl_slots;
    else if (attr == &dev_min_io_size)
        v = ubi->min_io_size;
    else if (attr == &dev_bgt_enabled)
        v = ubi->thread_enabled;
    else if (attr == &dev_mtd_num)
        v = ubi->mtd->index;
    else {
        // Each way out from here on has to drop the reference taken above, or a later detach would
        // report the device as busy.
        ubi_put_device(ubi);
        return -EINVAL;
    }
    ret = sprintf(buf, "%d\n", v);
    ubi_put_device(ubi);
    return ret;
}

// Runs when the last reference to the embedded device is dropped. Once device_register has
// succeeded, the ubi_device is therefore freed through put_device and not by a direct kfree.
void dev_release(device* dev) {
    ubi_device* ubi = container_of(dev, ubi_device, dev);
    kfree(ubi);
}

}  // namespace

// Takes two references under one lock: ref_count, which makes an ordinary detach fail with -EBUSY,
// and the device reference, which keeps the memory in place. Pair it with ubi_put_device.
// Out-of-range numbers give null just like empty slots, so callers need no range check of their
// own.
ubi_device* ubi_get_device(int ubi_num) {
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES) return nullptr;
    spin_guard lock(&ubi_devices_lock);
    ubi_device* ubi = ubi_devices[ubi_num];
    if (ubi) {
        ubi_assert(ubi->ref_count >= 0);
        ubi->ref_count += 1;
        get_device(&ubi->dev);
    }
    return ubi;
}

// Drops both references of ubi_get_device or ubi_get_by_major. The device may be freed here if it
// was detached meanwhile, so the caller must not touch it afterwards.
void ubi_put_device(ubi_device* ubi) {
    spin_lock(&ubi_devices_lock);
    ubi->ref_count -= 1;
    put_device(&ubi->dev);
    spin_unlock(&ubi_devices_lock);
}

// Finds a device by the major number of its character device and takes the same two references as
// ubi_get_device, inside the same locked scan, so the match cannot be detached before it is
// counted.
ubi_device* ubi_get_by_major(int major) {
    spin_guard lock(&ubi_devices_lock);
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_devices[i];
        if (ubi && static_cast<int>(MAJOR(ubi->cdev.dev)) == major) {
            ubi_assert(ubi->ref_count >= 0);
            ubi->ref_count += 1;
            get_device(&ubi->dev);
            return ubi;
        }
    }
    return nullptr;
}

// Takes no reference: the device may be gone by the time the caller uses the number, so a
// following ubi_get_device can still return null.
int ubi_major2num(int major) {
    spin_guard lock(&ubi_devices_lock);
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_devices[i];
        if (ubi && static_cast<int>(MAJOR(ubi->cdev.dev)) == major) return ubi->ubi_num;
    }
    return -ENODEV;
}

// Reports a change to a single volume. Notifiers run even when the fastmap write fails, and the
// result is that of the notifier chain, not of the fastmap write.
int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, int ntype) {
    switch (ntype) {
    case UBI_NOTIFY_ADDED:
    case UBI_NOTIFY_REMOVED:
    case UBI_NOTIFY_RESIZED:
    case UBI_NOTIFY_RENAMED:
        // These four events change the set, size or name of volumes, which the fastmap on the
        // flash must reflect before anyone is told. If it cannot be written, the device goes
        // read-only so that flash and memory do not drift further apart.
        if (ubi_update_fastmap(ubi)) {
            ubi_err(ubi, "Unable to update fastmap!");
            ubi_ro_mode(ubi);
        }
        break;
    default:
        break;
    }
    // Lives on this stack, so a notifier that needs the data after it returns has to copy it.
    ubi_notification nt;
    ubi_do_get_device_info(ubi, &nt.di);
    ubi_do_get_volume_info(ubi, vol, &nt.vi);
    return blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
}

// Sends one event for each existing user volume, to nb alone if given and otherwise to the whole
// chain, and returns how many were sent. It calls the chain directly instead of going through
// ubi_volume_notify, so no fastmap is written per volume.
int ubi_notify_all(ubi_device* ubi, int ntype, notifier* nb) {
    int count = 0;
    ubi_notification nt;
    ubi_do_get_device_info(ubi, &nt.di);
    // Held across the callbacks to keep the volume table steady, so a notifier called from here
    // must not take device_mutex itself.
    mutex_guard lock(&ubi->device_mutex);
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        if (!ubi->volumes[i]) continue;
        ubi_do_get_volume_info(ubi, ubi->volumes[i], &nt.vi);
        if (nb)
            nb->notifier_call(nb, ntype, &nt);
        else
            blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
        count += 1;
    }
    return count;
}

// Replays the present volumes as "added" events, so that a notifier registered late learns of
// them. The reference held around each device keeps a plain detach away during its callbacks.
int ubi_enumerate_volumes(notifier* nb) {
    int count = 0;
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_get_device(i);
        if (!ubi) continue;
        count += ubi_notify_all(ubi, UBI_NOTIFY_ADDED, nb);
        ubi_put_device(ubi);
    }
    return count;
}

// Internal volumes sit in the array right behind the user slots: with 128 slots they start at
// index 128. Clearing each entry makes a second call harmless.
void ubi_free_internal_volumes(ubi_device* ubi) {
    for (int i = ubi->vtbl_slots; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        if (!ubi->volumes[i]) continue;
        kfree(ubi->volumes[i]->eba_tbl);
        kfree(ubi->volumes[i]);
        ubi->volumes[i] = nullptr;
    }
}

namespace {

// For a failed attach only: frees user volumes that did not get a device of their own. Volumes
// with a registered device go through ubi_free_volume instead.
void free_user_volumes(ubi_device* ubi) {
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        if (!ubi->volumes[i]) continue;
        kfree(ubi->volumes[i]->eba_tbl);
        kfree(ubi->volumes[i]);
        ubi->volumes[i] = nullptr;
    }
}

void kill_volumes(ubi_device* ubi) {
    for (int i = 0; i < ubi->vtbl_slots; i++)
        if (ubi->volumes[i]) ubi_free_volume(ubi, ubi->volumes[i]);
}

// Sets *ref once device_register has succeeded. From then on the device's reference count owns the
// ubi_device, and the error paths of uif_init and ubi_attach_mtd_dev use the flag to choose
// between put_device and kfree.
int ubi_sysfs_init(ubi_device* ubi, int* ref) {
    ubi->dev.release = dev_release;
    ubi->dev.devt = ubi->cdev.dev;
    ubi->dev.class_ = ubi_class;
    int err = dev_set_name(&ubi->dev, "%s", ubi->ubi_name);
    if (err) return err;
    err = device_register(&ubi->dev);
    if (err) return err;
    *ref = 1;
    for (device_attr* a : dev_attrs) {
        err = device_create_file(&ubi->dev, a);
        if (err) return err;
    }
    return 0;
}

// device_unregister drops the registration's reference, which can be the last one. A caller that
// still needs ubi afterwards must hold a reference of its own.
void ubi_sysfs_close(ubi_device* ubi) {
    for (int i = ARRAY_SIZE(dev_attrs) - 1; i >= 0; i--) device_remove_file(&ubi->dev, dev_attrs[i]);
    device_unregister(&ubi->dev);
}

int uif_init(ubi_device* ubi, int* ref) {
    // Declared up here because the unwinding at out_volumes counts down from where the loop
    // stopped.
    int i;
    *ref = 0;
    snprintf(ubi->ubi_name, sizeof(ubi->ubi_name), "ubi%d", ubi->ubi_num);
    dev_t dev;
    // One minor for the device itself plus one for every user volume slot, so 128 slots take 129
    // minors under a single major. That major is what ubi_get_by_major searches for.
    int err = alloc_chrdev_region(&dev, 0, ubi->vtbl_slots + 1, ubi->ubi_name);
    if (err) {
        ubi_err(ubi, "cannot register UBI character devices");
        return err;
    }
    ubi_assert(MINOR(dev) == 0);
    cdev_init(&ubi->cdev, &ubi_cdev_operations);
    // Covers only the first minor, the device's own; the others are left for the volumes.
    err = cdev_add(&ubi->cdev, dev, 1);
    if (err) {
        ubi_err(ubi, "cannot add character device");
        goto out_unreg;
    }
    err = ubi_sysfs_init(ubi, ref);
    if (err) goto out_sysfs;
    for (i = 0; i < ubi->vtbl_slots; i++) {
        if (!ubi->volumes[i]) continue;
        err = ubi_add_volume(ubi, ubi->volumes[i]);
        if (err) {
            ubi_err(ubi, "cannot add volume %d", i);
            goto out_volumes;
        }
    }
    return 0;

out_volumes:
    // Only those added so far have devices; the rest are freed with the
    // attach information.
    while (--i >= 0)
        if (ubi->volumes[i]) ubi_free_volume(ubi, ubi->volumes[i]);
out_sysfs:
    // device_unregister below drops the registration's reference. This extra one keeps ubi alive
    // for the rest of the unwinding and is given back at the end of ubi_attach_mtd_dev.
    if (*ref) get_device(&ubi->dev);
    ubi_sysfs_close(ubi);
    cdev_del(&ubi->cdev);
out_unreg:
    unregister_chrdev_region(ubi->cdev.dev, ubi->vtbl_slots + 1);
    ubi_err(ubi, "cannot initialize UBI %s, error %d", ubi->ubi_name, err);
    return err;
}

// Undoes uif_init in reverse. It still reads ubi after the device is unregistered, so both callers
// take a device reference first.
void uif_close(ubi_device* ubi) {
    kill_volumes(ubi);
    ubi_sysfs_close(ubi);
    cdev_del(&ubi->cdev);
    unregister_chrdev_region(ubi->cdev.dev, ubi->vtbl_slots + 1);
}

// Grows the one volume marked for auto-resize over all PEBs still available. It happens once in
// the life of an image, because the flag is cleared on the flash as well.
int autoresize(ubi_device* ubi, int vol_id) {
    ubi_volume* vol = ubi->volumes[vol_id];
    // Returns success with the flag still set, so attaching goes on and a later writable attach
    // can do the resize.
    if (ubi->ro_mode) {
        ubi_warn(ubi, "skip auto-resize because of R/O mode");
        return 0;
    }
    // Clear the flag in the table record; resizing writes the table.
    ubi->vtbl[vol_id].flags &= ~UBI_VTBL_AUTORESIZE;
    int old_reserved_pebs = vol->reserved_pebs;
    int err;
    // There is nothing to grow into, but the cleared flag must still reach the flash; otherwise
    // the resize would be tried again at the next attach.
    if (ubi->avail_pebs == 0) {
        ubi_vtbl_record vtbl_rec;
        memcpy(&vtbl_rec, &ubi->vtbl[vol_id], sizeof(ubi_vtbl_record));
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err) ubi_err(ubi, "cannot clean auto-resize flag for volume %d", vol_id);
    } else {
        ubi_volume_handle desc = {vol, UBI_MODE_EXCLUSIVE};
        // With 10 PEBs reserved and 30 available the new size is 40.
        err = ubi_resize_volume(&desc, old_reserved_pebs + ubi->avail_pebs);
        if (err) ubi_err(ubi, "cannot auto-resize volume %d", vol_id);
    }
    if (err) return err;
    ubi_msg(ubi, "volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old_reserved_pebs,
            vol->reserved_pebs);
    return 0;
}

}  // namespace

// Returns the UBI device number, which may be 0, or a negative error. The caller holds
// ubi_devices_mutex, since the slots are examined here without the spinlock. On success the device
// keeps the caller's reference to mtd until it is detached; on failure the caller still owns it
// and has to put it.
int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024) {
    if (max_beb_per1024 < 0 || max_beb_per1024 > UBI_MAX_BEB_PER1024) return -EINVAL;
    if (!max_beb_per1024) max_beb_per1024 = UBI_DEFAULT_BEB_PER1024;

    // Two UBI devices on one flash device would each move and erase blocks behind the other's
    // back.
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* u = ubi_devices[i];
        if (u && mtd->index == u->mtd->index) {
            ubi_gen_err("mtd%d is already attached to ubi%d", mtd->index, i);
            return -EEXIST;
        }
    }
    // This flash device is itself made from a UBI volume, so attaching it would stack UBI on UBI.
    if (mtd->type == MTD_TYPE_UBI) {
        ubi_gen_err("refuse attaching mtd%d - it is already emulated on top of UBI", mtd->index);
        return -EINVAL;
    }
    if (ubi_num == -1) {
        for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
            if (!ubi_devices[ubi_num]) break;
        if (ubi_num == UBI_MAX_DEVICES) {
            ubi_gen_err("only %d UBI devices may be created", UBI_MAX_DEVICES);
            return -ENFILE;
        }
    } else {
        if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES) return -EINVAL;
        if (ubi_devices[ubi_num]) {
            ubi_gen_err("ubi%d already exists", ubi_num);
            return -EEXIST;
        }
    }

    auto* ubi = static_cast<ubi_device*>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
    if (!ubi) return -ENOMEM;
    ubi->mtd = mtd;
    ubi->ubi_num = ubi_num;
    ubi->vid_hdr_offset = vid_hdr_offset;
    // -1 means no volume asks for a resize; it is tested again after ubi_attach.
    ubi->autoresize_vol_id = -1;
    ubi->fm_pool.used = ubi->fm_pool.size = 0;
    ubi->fm_wl_pool.used = ubi->fm_wl_pool.size = 0;
    {
        int peb_count = static_cast<int>(mtd->size / mtd->erasesize);
        // Five PEBs for every full hundred, kept within the two limits: 2048 PEBs give 20 * 5 =
        // 100 before limiting. Below 100 PEBs the division gives 0, and the minimum applies.
        ubi->fm_pool.max_size = min((peb_count / 100) * 5, FM_POOL_SIZE_MAX);
        if (ubi->fm_pool.max_size < FM_POOL_SIZE_MIN) ubi->fm_pool.max_size = FM_POOL_SIZE_MIN;
        ubi->fm_wl_pool.max_size = FM_WL_POOL_SIZE;
        ubi->fm_disabled = !ubi_fm_autoconvert;
        // With this few PEBs the fastmap is switched off for this device even though the parameter
        // asks for it; the attach itself goes on.
        if (ubi_fm_autoconvert && peb_count <= FM_ANCHOR_LIMIT) {
            ubi_err(ubi, "More than %i PEBs are needed for fastmap, sorry.", FM_ANCHOR_LIMIT);
            ubi->fm_disabled = 1;
        }
    }
    ubi_msg(ubi, "default fastmap pool size: %d", ubi->fm_pool.max_size);
    ubi_msg(ubi, "default fastmap WL pool size: %d", ubi->fm_wl_pool.max_size);

    mutex_init(&ubi->buf_mutex);
    mutex_init(&ubi->ckvol_mutex);
    mutex_init(&ubi->device_mutex);
    spin_lock_init(&ubi->volumes_lock);
    init_rwsem(&ubi->fm_sem);
    mutex_init(&ubi->fm_mutex);
    // Fields the error paths look at before their owners set them up.
    spin_lock_init(&ubi->wl_lock);
    INIT_LIST_HEAD(&ubi->works);
    init_rwsem(&ubi->work_sem);
    spin_lock_init(&ubi->ltree_lock);
    mutex_init(&ubi->alc_mutex);
    mutex_init(&ubi->move_mutex);
    ubi_msg(ubi, "attaching mtd%d", mtd->index);

    // Has to come before the buffers below, as it works out the geometry, including peb_size.
    int err = ubi_io_init(ubi, max_beb_per1024);
    // Stays 0 until the embedded device is registered and decides at the end of the error path how
    // ubi is freed.
    int ref = 0;
    if (err) goto out_free;
    err = -ENOMEM;
    ubi->peb_buf = vmalloc(ubi->peb_size);
    if (!ubi->peb_buf) goto out_free;
    ubi->fm_size = ubi_calc_fm_size(ubi);
    ubi->fm_buf = vzalloc(ubi->fm_size);
    if (!ubi->fm_buf) goto out_free;

    err = ubi_attach(ubi, 0);
    if (err) {
        ubi_err(ubi, "failed to attach mtd%d, error %d", mtd->index, err);
        goto out_free;
    }
    // Done before uif_init, so the volume devices and the "added" events already see the final
    // size.
    if (ubi->autoresize_vol_id != -1) {
        err = autoresize(ubi, ubi->autoresize_vol_id);
        if (err) goto out_detach;
    }
    err = uif_init(ubi, &ref);
    if (err) goto out_detach;
    err = ubi_debugfs_init_dev(ubi);
    if (err) goto out_uif;
    // The new thread does not run until wake_up_process below, so a failure to create it can be
    // unwound with no background work in flight.
    ubi->bgt_thread = kthread_create(ubi_thread, ubi, "%s", ubi->bgt_name);
    if (IS_ERR(ubi->bgt_thread)) {
        err = PTR_ERR(ubi->bgt_thread);
        // Leaves null instead of an error pointer for code that tests this field, as detach does
        // before stopping the thread.
        ubi->bgt_thread = nullptr;
        ubi_err(ubi, "cannot spawn \"%s\", error %d", ubi->bgt_name, err);
        goto out_debugfs;
    }

    ubi_msg(ubi, "attached mtd%d (name \"%s\", size %llu MiB)", mtd->index, mtd->name,
            static_cast<unsigned long long>(ubi->flash_size >> 20));
    ubi_msg(ubi, "PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_size, ubi->peb_size >> 10,
            ubi->leb_size);
    ubi_msg(ubi, "min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size, ubi->max_write_size,
            ubi->hdrs_min_io_size);
    ubi_msg(ubi, "VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset, ubi->vid_hdr_aloffset,
            ubi->leb_start);
    ubi_msg(ubi, "good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count, ubi->bad_peb_count,
            ubi->corr_peb_count);
    ubi_msg(ubi, "user volume: %d, internal volumes: %d, max. volumes count: %d", ubi->vol_count - UBI_INT_VOL_COUNT,
            UBI_INT_VOL_COUNT, ubi->vtbl_slots);
    ubi_msg(ubi, "max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec,
            ubi->mean_ec, UBI_WL_THRESHOLD, static_cast<unsigned>(ubi->image_seq));
    ubi_msg(ubi, "available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
            ubi->avail_pebs, ubi->rsvd_pebs, ubi->beb_rsvd_pebs);

    spin_lock(&ubi->wl_lock);
    ubi->thread_enabled = 1;
    wake_up_process(ubi->bgt_thread);
    spin_unlock(&ubi->wl_lock);

    // Publishing comes last: from here on other contexts can find the device and take references,
    // and no step after this can fail.
    spin_lock(&ubi_devices_lock);
    ubi_devices[ubi_num] = ubi;
    spin_unlock(&ubi_devices_lock);
    ubi_notify_all(ubi, UBI_NOTIFY_ADDED, nullptr);
    return ubi_num;

out_debugfs:
    ubi_debugfs_exit_dev(ubi);
out_uif:
    // uif_close drops the registration's reference. This one keeps ubi valid for the steps below,
    // until the final put_device.
    get_device(&ubi->dev);
    uif_close(ubi);
out_detach:
    ubi_wl_close(ubi);
    free_user_volumes(ubi);
    ubi_free_internal_volumes(ubi);
    vfree(ubi->vtbl);
// Reached with any of the buffers still unallocated. The structure came zeroed from kzalloc, and
// vfree and kfree accept null.
out_free:
    vfree(ubi->peb_buf);
    vfree(ubi->fm_buf);
    kfree(ubi->fm);
    // A registered device is freed by dev_release once its last reference goes; one that was not
    // registered has no such owner and is freed directly.
    if (ref)
        put_device(&ubi->dev);
    else
        kfree(ubi);
    return err;
}

// Takes a device out of service. With "anyway" set it goes ahead although others still hold
// references; their device references then keep the structure's memory, but not its volumes and
// buffers.
int ubi_detach_mtd_dev(int ubi_num, int anyway) {
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES) return -EINVAL;
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi) return -EINVAL;

    spin_lock(&ubi_devices_lock);
    // Gives back the reference just taken by ubi_get_device, so the count shows other users only.
    // The registration still holds the device, so ubi stays valid. One other user leaves 1, which
    // means -EBUSY unless "anyway" is set.
    put_device(&ubi->dev);
    ubi->ref_count -= 1;
    if (ubi->ref_count) {
        if (!anyway) {
            spin_unlock(&ubi_devices_lock);
            return -EBUSY;
        }
        ubi_err(ubi, "%s reference count %d, destroy anyway", ubi->ubi_name, ubi->ref_count);
    }
    // Cleared under the same lock as the count test, so nobody can take a new reference between
    // the two.
    ubi_devices[ubi_num] = nullptr;
    spin_unlock(&ubi_devices_lock);

    ubi_assert(ubi_num == ubi->ubi_num);
    // Sent while the volumes still exist, so notifiers can be given their details and let go of
    // them.
    ubi_notify_all(ubi, UBI_NOTIFY_REMOVED, nullptr);
    ubi_msg(ubi, "detaching mtd%d", ubi->mtd->index);
    // Pending erasures first: the flash is left with no half-erased PEB
    // waiting, and the last fastmap finds free PEBs to be written on.
    if (!ubi->ro_mode) ignore_result(ubi_wl_flush(ubi, -1, -1));
    ignore_result(ubi_update_fastmap(ubi));
    // Stopped before any teardown, so the background thread cannot work on structures that are
    // about to be freed.
    if (ubi->bgt_thread) kthread_stop(ubi->bgt_thread);
    // The jobs above may have queued a fastmap write; run after the volumes
    // are gone it would leave a fastmap without them on the flash.
    cancel_work_sync(&ubi->fm_work);

    // Keeps ubi alive past the device_unregister inside uif_close; the matching put_device is the
    // last step.
    get_device(&ubi->dev);
    ubi_debugfs_exit_dev(ubi);
    uif_close(ubi);
    ubi_wl_close(ubi);
    ubi_free_internal_volumes(ubi);
    vfree(ubi->vtbl);
    vfree(ubi->peb_buf);
    vfree(ubi->fm_buf);
    // The fastmap's entries for its own blocks come from the wear-levelling slab and are returned
    // there one by one before the descriptor is freed.
    if (ubi->fm) {
        for (int i = 0; i < ubi->fm->used_blocks; i++) kmem_cache_free(ubi_wl_entry_slab, ubi->fm->e[i]);
        kfree(ubi->fm);
        ubi->fm = nullptr;
    }
    ubi_msg(ubi, "mtd%d is detached", ubi->mtd->index);
    // Ends the reference the device has held since it was attached. The index is printed before
    // this, while mtd is still ours.
    put_mtd_device(ubi->mtd);
    put_device(&ubi->dev);
    return 0;
}

namespace {

// Finds the flash device a parameter names: a number, a name, or the path
// of its character device.
mtd_device* open_mtd_by_chdev(const char* mtd_dev) {
    path p;
    int err = kern_path(mtd_dev, WALK_FOLLOW, &p);
    if (err) return static_cast<mtd_device*>(ERR_PTR(err));
    inode* ino = d_backing_inode(p.dentry);
    // Mode and device number are copied out first, because the inode may go away once the path is
    // put.
    u16 mode = ino->i_mode;
    dev_t rdev = ino->i_rdev;
    path_put(&p);
    if (MAJOR(rdev) != MTD_CHAR_MAJOR || !S_ISCHR(mode)) return static_cast<mtd_device*>(ERR_PTR(-EINVAL));
    int minor = MINOR(rdev);
    // Each flash device has two character minors, the even one for normal access and the odd one
    // read-only. Only the even one is accepted, so minor 6 means mtd3 and minor 7 is refused.
    if (minor & 1) return static_cast<mtd_device*>(ERR_PTR(-EINVAL));
    return get_mtd_device(nullptr, minor / 2);
}

// A decimal number wins over a name, so "3" means mtd3 even if some device is called "3". The path
// lookup is tried only when no device has that name; other errors are returned as they are. On
// success the caller owns a reference to the device.
mtd_device* open_mtd_device(const char* mtd_dev) {
    int mtd_num;
    if (!kstrtoint(mtd_dev, 10, &mtd_num)) return get_mtd_device(nullptr, mtd_num);
    mtd_device* mtd = get_mtd_device_nm(mtd_dev);
    if (IS_ERR(mtd) && PTR_ERR(mtd) == -ENODEV) mtd = open_mtd_by_chdev(mtd_dev);
    return mtd;
}

int bytes_str_to_int(const char* str) {
    char* endp;
    unsigned long result = simple_strtoul(str, &endp, 0);
    if (str == endp || result >= 0x7FFFFFFF) {
        ubi_gen_err("incorrect bytes count: \"%s\"", str);
        return -EINVAL;
    }
    // The cases fall through so that each larger unit picks up the factors of the smaller ones:
    // "2K" is 2 * 1024 = 2048, and "1M" passes through two multiplications to reach 1048576.
    switch (*endp) {
    case 'G':
        result *= 1024;
        [[fallthrough]];
    case 'M':
        result *= 1024;
        [[fallthrough]];
    case 'K':
        result *= 1024;
        break;
    case '\0':
        break;
    default:
        ubi_gen_err("incorrect bytes count: \"%s\"", str);
        return -EINVAL;
    }
    if (static_cast<int>(result) < 0) return -EINVAL;
    return static_cast<int>(result);
}

// Handles one value and may run several times, each success adding a table entry. For example
// "mtd0,0,20,3" asks for flash device mtd0, VID header offset 0, a reserve of 20 per 1024 and the
// number ubi3.
int ubi_mtd_param_parse(const char* val, const kernel_param*) {
    if (!val) return -EINVAL;
    if (mtd_devs == UBI_MAX_DEVICES) {
        ubi_gen_err("too many parameters, max. is %d", UBI_MAX_DEVICES);
        return -EINVAL;
    }
    int len = strnlen(val, MTD_PARAM_LEN_MAX);
    if (len == MTD_PARAM_LEN_MAX) {
        ubi_gen_err("parameter \"%s\" is too long, max. is %d", val, MTD_PARAM_LEN_MAX);
        return -EINVAL;
    }
    if (len == 0) {
        pr_warn("UBI warning: empty 'mtd=' parameter - ignored\n");
        return 0;
    }
    char buf[MTD_PARAM_LEN_MAX];
    strcpy(buf, val);
    // A value written with a trailing newline would otherwise carry it into its last field.
    if (buf[len - 1] == '\n') buf[len - 1] = '\0';

    char* tokens[MTD_PARAM_MAX_COUNT] = {};
    char* pbuf = buf;
    // strsep sets pbuf to null after the last field and then returns null, so omitted fields stay
    // null. If pbuf is still set after four fields, there was a fifth.
    for (int i = 0; i < MTD_PARAM_MAX_COUNT; i++) tokens[i] = strsep(&pbuf, ",");
    if (pbuf) {
        ubi_gen_err("too many arguments at \"%s\"", val);
        return -EINVAL;
    }
    mtd_dev_param p = {};
    strcpy(p.name, tokens[0]);
    // An empty field is an error here, unlike the two after it, so a value that skips the offset
    // to reach a later field has to write 0.
    if (tokens[1]) {
        p.vid_hdr_offs = bytes_str_to_int(tokens[1]);
        if (p.vid_hdr_offs < 0) return p.vid_hdr_offs;
    }
    if (tokens[2] && *tokens[2]) {
        if (kstrtoint(tokens[2], 10, &p.max_beb_per1024)) {
            ubi_gen_err("bad value for max_beb_per1024 parameter: %s", tokens[2]);
            return -EINVAL;
        }
    }
    p.ubi_num = -1;
    if (tokens[3] && *tokens[3]) {
        if (kstrtoint(tokens[3], 10, &p.ubi_num)) {
            ubi_gen_err("bad value for ubi_num parameter: %s", tokens[3]);
            return -EINVAL;
        }
    }
    // Stored only after every field has parsed, so a rejected value leaves the table and its count
    // as they were.
    mtd_dev_params[mtd_devs++] = p;
    return 0;
}

const param_ops ubi_mtd_param_ops = {0, ubi_mtd_param_parse, nullptr, nullptr};

}  // namespace

// Placed by hand in the section the kernel walks for parameters. Nothing refers to it by name,
// hence "used", and the alignment lets the entries be read as an array. The parser stores into its
// own table, so no argument pointer is needed.
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_ubi_mtd = {
    "ubi.mtd", &ubi_mtd_param_ops, 0, -1, 0, nullptr};

// Test access to the boot parameter table.
int ubi_mtd_param_count() { return mtd_devs; }
// Only the count goes back to zero; old entries stay until later values overwrite them.
void ubi_mtd_param_reset() { mtd_devs = 0; }
int ubi_mtd_param_test(const char* val) { return ubi_mtd_param_parse(val, nullptr); }
// The index is not checked and must be below ubi_mtd_param_count(). The name points into the
// table, so it changes if the entry is parsed anew.
void ubi_mtd_param_get(int i, const char** name, int* vid_hdr_offs, int* max_beb, int* ubi_num) {
    *name = mtd_dev_params[i].name;
    *vid_hdr_offs = mtd_dev_params[i].vid_hdr_offs;
    *max_beb = mtd_dev_params[i].max_beb_per1024;
    *ubi_num = mtd_dev_params[i].ubi_num;
}

namespace {

// The class's "version" file: the on-flash format this code speaks.
long version_show(class_*, class_attr*, char* buf) { return sprintf(buf, "%d\n", UBI_FORMAT_VERSION); }
const class_attr ubi_version = {{"version", 0444}, version_show, nullptr};

// Sets up what all UBI devices share, then attaches the flash devices named at boot. Failure of
// the shared setup undoes it and is returned, while a flash device that cannot be opened or
// attached is only logged, so one bad entry does not stop the rest.
int __init ubi_init() {
    int err;
    if (mtd_devs > UBI_MAX_DEVICES) {
        ubi_gen_err("too many MTD devices, maximum is %d", UBI_MAX_DEVICES);
        return -EINVAL;
    }
    ubi_class = class_create(nullptr, "ubi");
    if (IS_ERR(ubi_class)) {
        err = PTR_ERR(ubi_class);
        // Leaves null and not an error pointer in the shared variable.
        ubi_class = nullptr;
        ubi_gen_err("cannot create UBI class");
        goto out;
    }
    err = class_create_file(ubi_class, &ubi_version);
    if (err) {
        ubi_gen_err("cannot create sysfs file");
        goto out_class;
    }
    err = misc_register(&ubi_ctrl_cdev);
    if (err) {
        ubi_gen_err("cannot register device");
        goto out_version;
    }
    // Must exist before the first attach, which allocates wear-levelling entries from it.
    ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
    if (!ubi_wl_entry_slab) {
        err = -ENOMEM;
        goto out_dev_unreg;
    }
    err = ubi_debugfs_init();
    if (err) goto out_slab;

    for (int i = 0; i < mtd_devs; i++) {
        mtd_dev_param* p = &mtd_dev_params[i];
        cond_resched();
        mtd_device* mtd = open_mtd_device(p->name);
        if (IS_ERR(mtd)) {
            const int e = static_cast<int>(PTR_ERR(mtd));
            // A box without that flash (or a boot from RAM without any) is
            // no error: there is just nothing to attach.
            if (e == -ENOENT || e == -ENODEV) pr_info("UBI: no mtd %s to attach\n", p->name);
            else pr_err("UBI error: cannot open mtd %s, error %d\n", p->name, e);
            continue;
        }
        mutex_lock(&ubi_devices_mutex);
        err = ubi_attach_mtd_dev(mtd, p->ubi_num, p->vid_hdr_offs, p->max_beb_per1024);
        mutex_unlock(&ubi_devices_mutex);
        // Zero and above are device numbers, so only a negative value is a failure. The reference
        // from open_mtd_device is then still ours to drop; after a successful attach,
        // ubi_detach_mtd_dev drops it.
        if (err < 0) {
            pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
            put_mtd_device(mtd);
        }
    }
    return 0;

// The labels undo the setup in reverse order, each jump entering at the last step that succeeded.
out_slab:
    kmem_cache_destroy(ubi_wl_entry_slab);
out_dev_unreg:
    misc_deregister(&ubi_ctrl_cdev);
out_version:
    class_remove_file(ubi_class, &ubi_version);
out_class:
    class_destroy(ubi_class);
    ubi_class = nullptr;
out:
    ubi_gen_err("cannot initialize UBI, error %d", err);
    return err;
}
// Runs late so that flash drivers using the ordinary device init level have registered their
// devices before they are looked up.
late_initcall(ubi_init);

}  // namespace
