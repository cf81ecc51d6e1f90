// The interface kernel users of UBI volumes call: opening a volume by
// number, name or device path with a mode, its geometry, and LEB reads,
// writes, atomic changes, maps and unmaps, each argument checked before any
// flash access.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/namei.h>
#include <ulvek/path.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "ubi.h"

void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di) {
    di->ubi_num = ubi->ubi_num;
    di->leb_size = ubi->leb_size;
    di->leb_start = ubi->leb_start;
    di->min_io_size = ubi->min_io_size;
    di->max_write_size = ubi->max_write_size;
    di->ro_mode = ubi->ro_mode;
    di->cdev = ubi->cdev.dev;
}
EXPORT_SYMBOL(ubi_do_get_device_info);

int ubi_get_device_info(int ubi_num, ubi_device_info* di) {
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES) return -EINVAL;
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi) return -ENODEV;
    ubi_do_get_device_info(ubi, di);
    ubi_put_device(ubi);
    return 0;
}
EXPORT_SYMBOL(ubi_get_device_info);

void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi) {
    vi->vol_id = vol->vol_id;
    vi->ubi_num = ubi->ubi_num;
    vi->size = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = vol->corrupted;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    vi->name = vol->name;
    vi->cdev = vol->cdev.dev;
}

void ubi_get_volume_info(ubi_volume_handle* desc, ubi_volume_info* vi) {
    ubi_do_get_volume_info(desc->vol->ubi, desc->vol, vi);
}
EXPORT_SYMBOL(ubi_get_volume_info);

ubi_volume_handle* ubi_open_volume(int ubi_num, int vol_id, int mode) {
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    if (mode != UBI_MODE_READONLY && mode != UBI_MODE_READWRITE && mode != UBI_MODE_EXCLUSIVE &&
        mode != UBI_MODE_METAONLY)
        return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi) return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));

    int err;
    ubi_volume* vol;
    ubi_volume_handle* desc;
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots) {
        err = -EINVAL;
        goto out_put_ubi;
    }
    desc = static_cast<ubi_volume_handle*>(kmalloc(sizeof(ubi_volume_handle), GFP_KERNEL));
    if (!desc) {
        err = -ENOMEM;
        goto out_put_ubi;
    }
    err = -ENODEV;
    spin_lock(&ubi->volumes_lock);
    vol = ubi->volumes[vol_id];
    if (!vol) goto out_unlock;
    err = -EBUSY;
    switch (mode) {
    case UBI_MODE_READONLY:
        if (vol->exclusive) goto out_unlock;
        vol->readers += 1;
        break;
    case UBI_MODE_READWRITE:
        if (vol->exclusive || vol->writers > 0) goto out_unlock;
        vol->writers += 1;
        break;
    case UBI_MODE_EXCLUSIVE:
        if (vol->exclusive || vol->writers || vol->readers || vol->metaonly) goto out_unlock;
        vol->exclusive = 1;
        break;
    case UBI_MODE_METAONLY:
        if (vol->metaonly || vol->exclusive) goto out_unlock;
        vol->metaonly = 1;
        break;
    }
    get_device(&vol->dev);
    vol->ref_count += 1;
    spin_unlock(&ubi->volumes_lock);

    desc->vol = vol;
    desc->mode = mode;

    mutex_lock(&ubi->ckvol_mutex);
    if (!vol->checked) {
        err = ubi_check_volume(ubi, vol_id);
        if (err < 0) {
            mutex_unlock(&ubi->ckvol_mutex);
            ubi_close_volume(desc);
            return static_cast<ubi_volume_handle*>(ERR_PTR(err));
        }
        if (err == 1) {
            ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
            vol->corrupted = 1;
        }
        vol->checked = 1;
    }
    mutex_unlock(&ubi->ckvol_mutex);
    return desc;

out_unlock:
    spin_unlock(&ubi->volumes_lock);
    kfree(desc);
out_put_ubi:
    ubi_err(ubi, "cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
    ubi_put_device(ubi);
    return static_cast<ubi_volume_handle*>(ERR_PTR(err));
}
EXPORT_SYMBOL(ubi_open_volume);

ubi_volume_handle* ubi_open_volume_nm(int ubi_num, const char* name, int mode) {
    if (!name) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    int len = strnlen(name, UBI_VOL_NAME_MAX + 1);
    if (len > UBI_VOL_NAME_MAX) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi) return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
    int vol_id = -1;
    spin_lock(&ubi->volumes_lock);
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (vol && len == vol->name_len && !strcmp(name, vol->name)) {
            vol_id = i;
            break;
        }
    }
    spin_unlock(&ubi->volumes_lock);
    ubi_volume_handle* ret;
    if (vol_id >= 0)
        ret = ubi_open_volume(ubi_num, vol_id, mode);
    else
        ret = static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
    ubi_put_device(ubi);
    return ret;
}
EXPORT_SYMBOL(ubi_open_volume_nm);

ubi_volume_handle* ubi_open_volume_path(const char* pathname, int mode) {
    if (!pathname || !*pathname) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    path p;
    int error = kern_path(pathname, WALK_FOLLOW, &p);
    if (error) return static_cast<ubi_volume_handle*>(ERR_PTR(error));
    inode* ino = d_backing_inode(p.dentry);
    u16 mod = ino->i_mode;
    int ubi_num = ubi_major2num(MAJOR(ino->i_rdev));
    int vol_id = MINOR(ino->i_rdev) - 1;
    path_put(&p);
    if (!S_ISCHR(mod)) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    if (vol_id >= 0 && ubi_num >= 0) return ubi_open_volume(ubi_num, vol_id, mode);
    return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
}
EXPORT_SYMBOL(ubi_open_volume_path);

void ubi_close_volume(ubi_volume_handle* desc) {
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    spin_lock(&ubi->volumes_lock);
    switch (desc->mode) {
    case UBI_MODE_READONLY:
        vol->readers -= 1;
        break;
    case UBI_MODE_READWRITE:
        vol->writers -= 1;
        break;
    case UBI_MODE_EXCLUSIVE:
        vol->exclusive = 0;
        break;
    case UBI_MODE_METAONLY:
        vol->metaonly = 0;
        break;
    }
    vol->ref_count -= 1;
    spin_unlock(&ubi->volumes_lock);
    kfree(desc);
    put_device(&vol->dev);
    ubi_put_device(ubi);
}
EXPORT_SYMBOL(ubi_close_volume);

namespace {

int leb_read_sanity_check(ubi_volume_handle* desc, int lnum, int offset, int len) {
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots || lnum < 0 || lnum >= vol->used_ebs || offset < 0 || len < 0 ||
        offset + len > vol->usable_leb_size)
        return -EINVAL;
    if (vol->vol_type == UBI_STATIC_VOL) {
        if (vol->used_ebs == 0) return -EINVAL;
        if (lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes) return -EINVAL;
    }
    if (vol->upd_marker) return -EBADF;
    return 0;
}

int leb_write_sanity_check(ubi_volume_handle* desc, int lnum, int offset, int len) {
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    if (vol->vol_id < 0 || vol->vol_id >= ubi->vtbl_slots) return -EINVAL;
    if (desc->mode == UBI_MODE_READONLY || vol->vol_type == UBI_STATIC_VOL) return -EROFS;
    if (lnum < 0 || lnum >= vol->reserved_pebs || offset < 0 || len < 0 || offset + len > vol->usable_leb_size ||
        offset & (ubi->min_io_size - 1) || len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker) return -EBADF;
    return 0;
}

int leb_change_sanity_check(ubi_volume_handle* desc, int lnum) {
    ubi_volume* vol = desc->vol;
    if (desc->mode == UBI_MODE_READONLY || vol->vol_type == UBI_STATIC_VOL) return -EROFS;
    if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
    if (vol->upd_marker) return -EBADF;
    return 0;
}

}  // namespace

int ubi_leb_read(ubi_volume_handle* desc, int lnum, char* buf, int offset, int len, int check) {
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int err = leb_read_sanity_check(desc, lnum, offset, len);
    if (err < 0) return err;
    if (len == 0) return 0;
    err = ubi_eba_read_leb(ubi, vol, lnum, buf, offset, len, check);
    if (err && mtd_is_eccerr(err) && vol->vol_type == UBI_STATIC_VOL) {
        ubi_warn(ubi, "mark volume %d as corrupted", vol->vol_id);
        vol->corrupted = 1;
    }
    return err;
}
EXPORT_SYMBOL(ubi_leb_read);

int ubi_leb_read_sg(ubi_volume_handle* desc, int lnum, ubi_sg_cursor* sgl, int offset, int len, int check) {
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int err = leb_read_sanity_check(desc, lnum, offset, len);
    if (err < 0) return err;
    if (len == 0) return 0;
    err = ubi_eba_read_leb_sg(ubi, vol, sgl, lnum, offset, len, check);
    if (err && mtd_is_eccerr(err) && vol->vol_type == UBI_STATIC_VOL) {
        ubi_warn(ubi, "mark volume %d as corrupted", vol->vol_id);
        vol->corrupted = 1;
    }
    return err;
}
EXPORT_SYMBOL(ubi_leb_read_sg);

int ubi_leb_write(ubi_volume_handle* desc, int lnum, const void* buf, int offset, int len) {
    int err = leb_write_sanity_check(desc, lnum, offset, len);
    if (err) return err;
    if (len == 0) return 0;
    return ubi_eba_write_leb(desc->vol->ubi, desc->vol, lnum, buf, offset, len);
}
EXPORT_SYMBOL(ubi_leb_write);

int ubi_leb_change(ubi_volume_handle* desc, int lnum, const void* buf, int len) {
    int err = leb_write_sanity_check(desc, lnum, 0, len);
    if (err) return err;
    if (len == 0) return 0;
    return ubi_eba_atomic_leb_change(desc->vol->ubi, desc->vol, lnum, buf, len);
}
EXPORT_SYMBOL(ubi_leb_change);

int ubi_leb_erase(ubi_volume_handle* desc, int lnum) {
    int err = leb_change_sanity_check(desc, lnum);
    if (err) return err;
    ubi_device* ubi = desc->vol->ubi;
    err = ubi_eba_unmap_leb(ubi, desc->vol, lnum);
    if (err) return err;
    return ubi_wl_flush(ubi, desc->vol->vol_id, lnum);
}
EXPORT_SYMBOL(ubi_leb_erase);

int ubi_leb_unmap(ubi_volume_handle* desc, int lnum) {
    int err = leb_change_sanity_check(desc, lnum);
    if (err) return err;
    return ubi_eba_unmap_leb(desc->vol->ubi, desc->vol, lnum);
}
EXPORT_SYMBOL(ubi_leb_unmap);

int ubi_leb_map(ubi_volume_handle* desc, int lnum) {
    int err = leb_change_sanity_check(desc, lnum);
    if (err) return err;
    if (desc->vol->eba_tbl[lnum] >= 0) return -EBADMSG;
    return ubi_eba_write_leb(desc->vol->ubi, desc->vol, lnum, nullptr, 0, 0);
}
EXPORT_SYMBOL(ubi_leb_map);

int ubi_is_mapped(ubi_volume_handle* desc, int lnum) {
    ubi_volume* vol = desc->vol;
    if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
    if (vol->upd_marker) return -EBADF;
    return vol->eba_tbl[lnum] >= 0;
}
EXPORT_SYMBOL(ubi_is_mapped);

int ubi_sync(int ubi_num) {
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi) return -ENODEV;
    mtd_sync(ubi->mtd);
    ubi_put_device(ubi);
    return 0;
}
EXPORT_SYMBOL(ubi_sync);

int ubi_flush(int ubi_num, int vol_id, int lnum) {
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi) return -ENODEV;
    int err = ubi_wl_flush(ubi, vol_id, lnum);
    ubi_put_device(ubi);
    return err;
}
EXPORT_SYMBOL(ubi_flush);

int ubi_register_volume_notifier(notifier* nb, int no_replay) {
    int err = blocking_notifier_chain_register(&ubi_notifiers, nb);
    if (err != 0) return err;
    if (no_replay) return 0;
    mutex_lock(&ubi_devices_mutex);
    ubi_enumerate_volumes(nb);
    mutex_unlock(&ubi_devices_mutex);
    return err;
}
EXPORT_SYMBOL(ubi_register_volume_notifier);

int ubi_unregister_volume_notifier(notifier* nb) {
    return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}
EXPORT_SYMBOL(ubi_unregister_volume_notifier);

