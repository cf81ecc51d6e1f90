// UBI's character devices: the control device (attach, detach), one device
// per UBI device (create, remove, resize, rename volumes) and one per volume
// (read, update, atomic LEB change, direct writes and per-LEB commands).
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/math64.h>
#include <ulvek/miscdevice.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include <asm/uaccess.h>
#include <uapi/mtd/ubi-user.h>

#include "ubi.h"

namespace {

// Makes the handle the only opener while an update or LEB change runs.
int get_exclusive(ubi_volume_handle* desc) {
    // Returns the mode the handle had before, or -EBUSY if anyone else holds the volume, so
    // callers test for a negative result. The count check and the switch happen under one hold of
    // volumes_lock, so the counters and desc->mode change together.
    ubi_volume* vol = desc->vol;
    spin_guard lock(&vol->ubi->volumes_lock);
    // The caller's own handle is already counted in one of the four counters, so a sum of 1 means
    // it is alone. A single reader beside this writer makes the sum 2 and the request is refused.
    int users = vol->readers + vol->writers + vol->exclusive + vol->metaonly;
    ubi_assert(users > 0);
    if (users > 1) {
        ubi_err(vol->ubi, "%d users for volume %d", users, vol->vol_id);
        return -EBUSY;
    }
    vol->readers = vol->writers = vol->metaonly = 0;
    vol->exclusive = 1;
    int err = desc->mode;
    desc->mode = UBI_MODE_EXCLUSIVE;
    return err;
}

// Undoes get_exclusive() once the data is in. The handle comes back as read-write whatever its
// earlier mode; the update and LEB change commands turn read-only handles away before going
// exclusive, so none gains write access here.
void revoke_exclusive(ubi_volume_handle* desc) {
    ubi_volume* vol = desc->vol;
    spin_guard lock(&vol->ubi->volumes_lock);
    ubi_assert(vol->readers == 0 && vol->writers == 0 && vol->metaonly == 0);
    ubi_assert(vol->exclusive == 1 && desc->mode == UBI_MODE_EXCLUSIVE);
    vol->exclusive = 0;
    vol->writers = 1;
    desc->mode = UBI_MODE_READWRITE;
}

int vol_cdev_open(inode* ino, file* f) {
    int ubi_num = ubi_major2num(MAJOR(ino->i_rdev));
    if (ubi_num < 0) return ubi_num;
    int mode = (f->f_mode & FMODE_WRITE) ? UBI_MODE_READWRITE : UBI_MODE_READONLY;
    // Volume ids are shifted by one in the minor number: minor 1 is volume 0 and minor 4 is volume
    // 3.
    int vol_id = static_cast<int>(MINOR(ino->i_rdev)) - 1;
    ubi_volume_handle* desc = ubi_open_volume(ubi_num, vol_id, mode);
    if (IS_ERR(desc)) return PTR_ERR(desc);
    f->private_data = desc;
    return 0;
}

int vol_cdev_release(inode*, file* f) {
    auto* desc = static_cast<ubi_volume_handle*>(f->private_data);
    ubi_volume* vol = desc->vol;
    // Closing in the middle of an update abandons it. The flag and the buffer sit on the volume,
    // not on the handle, so they have to be reset here or the next opener would find the volume
    // still marked as updating.
    if (vol->updating) {
        ubi_warn(vol->ubi, "update of volume %d not finished, volume is damaged", vol->vol_id);
        ubi_assert(!vol->changing_leb);
        vol->updating = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
    } else if (vol->changing_leb) {
        // An abandoned LEB change loses just the data buffered so far. The change is atomic, so
        // the LEB keeps its old contents and no damage is reported.
        vol->changing_leb = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
    }
    ubi_close_volume(desc);
    return 0;
}

loff_t vol_cdev_llseek(file* f, loff_t offset, int origin) {
    auto* desc = static_cast<ubi_volume_handle*>(f->private_data);
    ubi_volume* vol = desc->vol;
    if (vol->updating) {
        ubi_err(vol->ubi, "updating");
        return -EBUSY;
    }
    // used_bytes serves both as the largest offset allowed and as the end that SEEK_END counts
    // from.
    return generic_file_llseek_size(f, offset, origin, vol->used_bytes, vol->used_bytes);
}

int vol_cdev_fsync(file* f, loff_t, loff_t, int) {
    auto* desc = static_cast<ubi_volume_handle*>(f->private_data);
    inode* ino = file_inode(f);
    mutex_lock(&ino->i_mutex);
    // This syncs the whole UBI device, not one volume, which is why the byte range passed to fsync
    // is ignored.
    int err = ubi_sync(desc->vol->ubi->ubi_num);
    mutex_unlock(&ino->i_mutex);
    return err;
}

// A transfer buffer: one LEB, or the request rounded up to the I/O unit.
void* alloc_xfer(const ubi_device* ubi, const ubi_volume* vol, size_t count, int* tbuf_size) {
    *tbuf_size = vol->usable_leb_size;
    // With a 126976-byte LEB and a 2048-byte I/O unit, a request for 5000 bytes gets a 6144-byte
    // buffer and one for 500000 bytes gets a single LEB. The comparison is done in size_t, so the
    // cast to int sees a count below the LEB size. The caller frees the buffer with vfree().
    if (count < static_cast<size_t>(*tbuf_size)) *tbuf_size = ALIGN_UP(static_cast<int>(count), ubi->min_io_size);
    return vmalloc(*tbuf_size);
}

ssize_t vol_cdev_read(file* f, char* buf, size_t count, loff_t* offp) {
    auto* desc = static_cast<ubi_volume_handle*>(f->private_data);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    if (vol->updating) {
        ubi_err(ubi, "updating");
        return -EBUSY;
    }
    if (vol->upd_marker) {
        ubi_err(ubi, "damaged volume, update marker is set");
        return -EBADF;
    }
    if (*offp < 0) return -EINVAL;
    // Reading at or past the end gives 0, the usual end of file. Returning early on a zero count
    // also matters because the do-while below runs its body before it tests count.
    if (*offp >= vol->used_bytes || count == 0) return 0;
    if (*offp + static_cast<long long>(count) > vol->used_bytes) count = vol->used_bytes - *offp;

    int tbuf_size;
    char* tbuf = static_cast<char*>(alloc_xfer(ubi, vol, count, &tbuf_size));
    if (!tbuf) return -ENOMEM;
    size_t count_save = count;
    int len = count > static_cast<size_t>(tbuf_size) ? tbuf_size : count;
    u32 off;
    // Splits the file offset into a LEB number and an offset inside it. With 126976 usable bytes
    // per LEB, offset 130000 becomes LEB 1, offset 3024.
    int lnum = static_cast<int>(div_u64_rem(*offp, vol->usable_leb_size, &off));
    int err = 0;
    do {
        cond_resched();
        // Keeps each pass inside one LEB. Reading 200000 bytes from LEB 1, offset 3024, first cuts
        // len from 126976 to 123952, then reads the other 76048 bytes from the start of LEB 2.
        if (off + len >= static_cast<u32>(vol->usable_leb_size)) len = vol->usable_leb_size - off;
        err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
        if (err) break;
        off += len;
        if (off == static_cast<u32>(vol->usable_leb_size)) {
            lnum += 1;
            off -= vol->usable_leb_size;
        }
        count -= len;
        *offp += len;
        if (copy_to_user(buf, tbuf, len)) {
            err = -EFAULT;
            break;
        }
        buf += len;
        len = count > static_cast<size_t>(tbuf_size) ? tbuf_size : count;
    } while (count);
    vfree(tbuf);
    // count now holds what is left, so the difference is the number of bytes delivered.
    return err ? err : count_save - count;
}

// Direct writes to a dynamic volume, in whole I/O units.
ssize_t vol_cdev_direct_write(file* f, const char* buf, size_t count, loff_t* offp) {
    auto* desc = static_cast<ubi_volume_handle*>(f->private_data);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    // Writes outside an update or LEB change need the property that UBI_CMD_SET_VOL_PROP sets on
    // the volume.
    if (!vol->direct_writes) return -EPERM;
    if (vol->vol_type == UBI_STATIC_VOL) return -EROFS;
    if (*offp < 0) return -EINVAL;
    u32 off;
    int lnum = static_cast<int>(div_u64_rem(*offp, vol->usable_leb_size, &off));
    // The mask works as a remainder because min_io_size is a power of two. With 2048, offset 6144
    // leaves 0 and passes, while 5000 leaves 904 and is refused.
    if (off & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned position");
        return -EINVAL;
    }
    if (*offp >= vol->used_bytes) return 0;
    if (*offp + static_cast<long long>(count) > vol->used_bytes) count = vol->used_bytes - *offp;
    // Tested after the clamp to used_bytes, so it is the shortened length that must be aligned.
    // With used_bytes 10240 and a 2048-byte unit, writing 4096 bytes at 8192 shrinks to 2048 and
    // passes.
    if (count & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned write length");
        return -EINVAL;
    }
    int tbuf_size;
    char* tbuf = static_cast<char*>(alloc_xfer(ubi, vol, count, &tbuf_size));
    if (!tbuf) return -ENOMEM;
    size_t count_save = count;
    int len = count > static_cast<size_t>(tbuf_size) ? tbuf_size : count;
    int err = 0;
    while (count) {
        cond_resched();
        if (off + len >= static_cast<u32>(vol->usable_leb_size)) len = vol->usable_leb_size - off;
        // The user copy comes before the flash write, so a bad pointer ends the loop with nothing
        // of this piece written.
        if (copy_from_user(tbuf, buf, len)) {
            err = -EFAULT;
            break;
        }
        err = ubi_eba_write_leb(ubi, vol, lnum, tbuf, off, len);
        if (err) break;
        off += len;
        if (off == static_cast<u32>(vol->usable_leb_size)) {
            lnum += 1;
            off -= vol->usable_leb_size;
        }
        count -= len;
        *offp += len;
        buf += len;
        len = count > static_cast<size_t>(tbuf_size) ? tbuf_size : count;
    }
    vfree(tbuf);
    return err ? err : count_save - count;
}

ssize_t vol_cdev_write(file* f, const char* buf, size_t count, loff_t* offp) {
    auto* desc = static_cast<ubi_volume_handle*>(f->private_data);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    // The volume's state picks the path. With no update or LEB change running, data goes to the
    // file offset; otherwise the bytes are fed in the order they arrive and the offset is neither
    // used nor moved.
    if (!vol->updating && !vol->changing_leb) return vol_cdev_direct_write(f, buf, count, offp);
    // The calls below report the bytes they took through an int, so count must fit in one. A
    // larger write is shortened, and the caller sees a short count.
    if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
    int err;
    // Taken now: completing clears the flag.
    const bool updating = vol->updating;
    if (updating)
        err = ubi_more_update_data(ubi, vol, buf, count);
    else
        err = ubi_more_leb_change_data(ubi, vol, buf, count);
    // A negative result is an error, zero means more data is still expected, and a positive one is
    // the number of bytes taken by the write that finished the job.
    if (err < 0) {
        ubi_err(ubi, "cannot accept more %zd bytes of data, error %d", count, err);
        return err;
    }
    if (err) {
        // The update or change is complete.
        count = err;
        if (!updating) {
            revoke_exclusive(desc);
            return count;
        }
        // A negative result means the check itself failed, a positive one that the contents are
        // bad. Bad contents are recorded in vol->corrupted, and the write still reports its byte
        // count.
        err = ubi_check_volume(ubi, vol->vol_id);
        if (err < 0) return err;
        if (err) {
            ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
            vol->corrupted = 1;
        }
        vol->checked = 1;
        // Sent while the handle is still exclusive and after the corrupted and checked flags are
        // settled, so listeners are told about a finished state.
        ubi_volume_notify(ubi, vol, UBI_NOTIFY_UPDATED);
        revoke_exclusive(desc);
    }
    return count;
}

long vol_cdev_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    auto* desc = static_cast<ubi_volume_handle*>(f->private_data);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    void* argp = reinterpret_cast<void*>(arg);
    int err = 0;
    switch (cmd) {
    case UBI_CMD_VOL_UPDATE: {
        s64 bytes;
        if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
        if (copy_from_user(&bytes, argp, sizeof(s64))) return -EFAULT;
        if (desc->mode == UBI_MODE_READONLY) return -EROFS;
        // The limit is the space reserved for the volume: 10 PEBs with 126976 usable bytes each
        // allow up to 1269760 bytes. Casting before the multiplication keeps the product in 64
        // bits.
        long long rsvd_bytes = static_cast<long long>(vol->reserved_pebs) * vol->usable_leb_size;
        if (bytes < 0 || bytes > rsvd_bytes) return -EINVAL;
        // Exclusive mode outlasts this command. The data follows through write(), and
        // vol_cdev_write() gives the mode up once the last byte is in.
        err = get_exclusive(desc);
        if (err < 0) return err;
        err = ubi_start_update(ubi, vol, bytes);
        // A zero-length update has no data to wait for, so no later write() would finish it. The
        // notification and the return to read-write happen here instead.
        if (bytes == 0) {
            ubi_volume_notify(ubi, vol, UBI_NOTIFY_UPDATED);
            revoke_exclusive(desc);
        }
        return err;
    }
    case UBI_CMD_LEB_CHANGE: {
        ubi_lebch_req req;
        if (copy_from_user(&req, argp, sizeof(ubi_lebch_req))) return -EFAULT;
        if (desc->mode == UBI_MODE_READONLY || vol->vol_type == UBI_STATIC_VOL) return -EROFS;
        // Valid LEB numbers run from 0 to reserved_pebs - 1. The new contents may be shorter than
        // the LEB but not longer.
        if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 || req.bytes > vol->usable_leb_size)
            return -EINVAL;
        err = get_exclusive(desc);
        if (err < 0) return err;
        err = ubi_start_leb_change(ubi, vol, &req);
        // As with an empty update, no write() will follow to end exclusive mode.
        if (req.bytes == 0) revoke_exclusive(desc);
        return err;
    }
    case UBI_CMD_LEB_ERASE: {
        s32 lnum;
        if (copy_from_user(&lnum, argp, sizeof(s32))) return -EFAULT;
        if (desc->mode == UBI_MODE_READONLY || vol->vol_type == UBI_STATIC_VOL) return -EROFS;
        if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
        err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err) return err;
        // Unmapping leaves the physical erase to UBI's background work. The flush makes the
        // command wait for it.
        return ubi_wl_flush(ubi, -1, -1);
    }
    case UBI_CMD_LEB_MAP: {
        ubi_lebmap_req req;
        if (copy_from_user(&req, argp, sizeof(ubi_lebmap_req))) return -EFAULT;
        // Map, unmap and is-mapped hand over the handle rather than the volume, so the mode and
        // the LEB number are judged inside those calls and not here.
        return ubi_leb_map(desc, req.lnum);
    }
    case UBI_CMD_LEB_UNMAP: {
        s32 lnum;
        if (copy_from_user(&lnum, argp, sizeof(s32))) return -EFAULT;
        return ubi_leb_unmap(desc, lnum);
    }
    case UBI_CMD_LEB_IS_MAPPED: {
        s32 lnum;
        if (copy_from_user(&lnum, argp, sizeof(s32))) return -EFAULT;
        return ubi_is_mapped(desc, lnum);
    }
    case UBI_CMD_SET_VOL_PROP: {
        ubi_volprop_req req;
        if (copy_from_user(&req, argp, sizeof(ubi_volprop_req))) return -EFAULT;
        // Allowing direct writes changes what the volume's writers may do:
        // only a writer of the volume or the administrator may.
        if (desc->mode == UBI_MODE_READONLY && !capable(CAP_SYS_RESOURCE)) return -EPERM;
        if (req.property != UBI_VOL_PROP_DIRECT_WRITE) return -EINVAL;
        mutex_lock(&ubi->device_mutex);
        // Any non-zero value is folded to 1. The setting belongs to the volume, so it applies to
        // its other handles as well as to this one.
        vol->direct_writes = !!req.value;
        mutex_unlock(&ubi->device_mutex);
        return 0;
    }
    case UBI_CMD_BLK_CREATE:
    case UBI_CMD_BLK_REMOVE:
        return -ENOSYS;
    default:
        return -ENOTTY;
    }
}

// Screens a request from user space before ubi_create_volume() sees it. Failures go through the
// bad label, which logs and dumps the request. Free space and clashes with existing volumes are
// not looked at here.
int verify_mkvol_req(const ubi_device* ubi, const ubi_mkvol_req* req) {
    int n, err = -EINVAL;
    if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0) goto bad;
    // An id of -1 asks UBI to pick a free one; any other id must fit the volume table.
    if ((req->vol_id < 0 || req->vol_id >= ubi->vtbl_slots) && req->vol_id != -1) goto bad;
    if (req->alignment == 0) goto bad;
    if (req->bytes == 0) goto bad;
    if (req->vol_type != UBI_DYNAMIC_VOL && req->vol_type != UBI_STATIC_VOL) goto bad;
    if (req->alignment > ubi->leb_size) goto bad;
    // Alignment must be a multiple of the I/O unit, with 1 as the exception. For a 2048-byte unit,
    // 1 and 4096 pass while 512 and 3000 fail.
    n = req->alignment & (ubi->min_io_size - 1);
    if (req->alignment != 1 && n) goto bad;
    if (!req->name[0] || !req->name_len) goto bad;
    if (req->name_len > UBI_VOL_NAME_MAX) {
        err = -ENAMETOOLONG;
        goto bad;
    }
    // Looks one byte past the claimed length to catch a mismatch either way: "abc" gives 3 both
    // for a name_len of 2 and for one of 5, and both are refused. The UBI_VOL_NAME_MAX test has to
    // come first because it bounds this scan.
    n = strnlen(req->name, req->name_len + 1);
    if (n != req->name_len) goto bad;
    return 0;
bad:
    ubi_err(ubi, "bad volume creation request");
    ubi_dump_mkvol_req(req);
    return err;
}

// Works in stages: check the request, list the volumes whose name really changes, add removals for
// names held by volumes outside the list, then apply the list in one call. No volume is changed
// before ubi_rename_volumes(), so an earlier failure just has to release the list. The count test
// comes first because it bounds the loops over ents.
int rename_volumes(ubi_device* ubi, ubi_rename_req* req) {
    if (req->count < 0 || req->count > UBI_MAX_RNVOL) return -EINVAL;
    if (req->count == 0) return 0;
    for (int i = 0; i < req->count; i++) {
        if (req->ents[i].vol_id < 0 || req->ents[i].vol_id >= ubi->vtbl_slots) return -EINVAL;
        if (req->ents[i].name_len < 0) return -EINVAL;
        if (req->ents[i].name_len > UBI_VOL_NAME_MAX) return -ENAMETOOLONG;
        // Terminated first so that strlen() stays inside the name. A length that still differs
        // means a NUL inside the claimed name: "ab" sent with name_len 4 gives 2 and is refused.
        req->ents[i].name[req->ents[i].name_len] = '\0';
        int n = strlen(req->ents[i].name);
        if (n != req->ents[i].name_len) return -EINVAL;
    }
    for (int i = 0; i < req->count - 1; i++) {
        for (int n = i + 1; n < req->count; n++) {
            if (req->ents[i].vol_id == req->ents[n].vol_id) {
                ubi_err(ubi, "duplicated volume id %d", req->ents[i].vol_id);
                return -EINVAL;
            }
            if (!strcmp(req->ents[i].name, req->ents[n].name)) {
                ubi_err(ubi, "duplicated volume name \"%s\"", req->ents[i].name);
                return -EINVAL;
            }
        }
    }

    list_link rename_list;
    INIT_LIST_HEAD(&rename_list);
    int err = 0;
    ubi_rename_item *re, *re1;
    for (int i = 0; i < req->count; i++) {
        int vol_id = req->ents[i].vol_id;
        int name_len = req->ents[i].name_len;
        const char* name = req->ents[i].name;
        re = static_cast<ubi_rename_item*>(kzalloc(sizeof(ubi_rename_item), GFP_KERNEL));
        if (!re) {
            err = -ENOMEM;
            goto out_free;
        }
        re->desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_MODE_METAONLY);
        if (IS_ERR(re->desc)) {
            err = PTR_ERR(re->desc);
            ubi_err(ubi, "cannot open volume %d, error %d", vol_id, err);
            // The item is not on rename_list yet, so the cleanup at out_free would miss it.
            kfree(re);
            goto out_free;
        }
        // A volume that already has the requested name needs no work and is left off the list. If
        // that holds for every entry, the list stays empty and the request succeeds without
        // touching the device.
        if (re->desc->vol->name_len == name_len && !memcmp(re->desc->vol->name, name, name_len)) {
            ubi_close_volume(re->desc);
            kfree(re);
            continue;
        }
        re->new_name_len = name_len;
        memcpy(re->new_name, name, name_len);
        list_add_tail(&re->list, &rename_list);
    }
    if (list_empty(&rename_list)) return 0;

    // A new name may already belong to another volume. If that volume is being renamed too, as
    // when A and B swap names, nothing needs removing. Otherwise it has to go: renaming "new" to
    // "root" removes the volume now called "root".
    list_for_each_entry(re, &rename_list, list) {
        bool no_remove_needed = false;
        list_for_each_entry(re1, &rename_list, list) {
            if (re->new_name_len == re1->desc->vol->name_len &&
                !memcmp(re->new_name, re1->desc->vol->name, re1->desc->vol->name_len)) {
                no_remove_needed = true;
                break;
            }
        }
        if (no_remove_needed) continue;
        // Opening exclusively makes the request fail if the volume to be replaced is in use.
        // -ENODEV just means that no volume has the name, so there is nothing to remove.
        ubi_volume_handle* desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_MODE_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            if (err == -ENODEV) {
                err = 0;
                continue;
            }
            ubi_err(ubi, "cannot open volume \"%s\", error %d", re->new_name, err);
            goto out_free;
        }
        re1 = static_cast<ubi_rename_item*>(kzalloc(sizeof(ubi_rename_item), GFP_KERNEL));
        if (!re1) {
            err = -ENOMEM;
            ubi_close_volume(desc);
            goto out_free;
        }
        re1->remove = 1;
        re1->desc = desc;
        // Put at the head, behind the outer walk, so the loop does not visit the removal item, and
        // the removal stands ahead of the renames in the list.
        list_add(&re1->list, &rename_list);
    }
    mutex_lock(&ubi->device_mutex);
    err = ubi_rename_volumes(ubi, &rename_list);
    mutex_unlock(&ubi->device_mutex);

out_free:
    {
        // Success comes through here too. Each item owns an open handle, which is closed before
        // the item is freed, and n holds the next item because r is gone by the end of the pass.
        ubi_rename_item *r, *n;
        list_for_each_entry_safe(r, n, &rename_list, list) {
            ubi_close_volume(r->desc);
            list_del(&r->list);
            kfree(r);
        }
    }
    return err;
}

long ubi_cdev_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    void* argp = reinterpret_cast<void*>(arg);
    if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
    // The lookup takes a reference on the device. From here on, exits must break out of the switch
    // rather than return, so that ubi_put_device() is reached.
    ubi_device* ubi = ubi_get_by_major(MAJOR(file_inode(f)->i_rdev));
    if (!ubi) return -ENODEV;
    int err = 0;
    switch (cmd) {
    case UBI_CMD_CREATE_VOL: {
        ubi_mkvol_req req;
        if (copy_from_user(&req, argp, sizeof(ubi_mkvol_req))) {
            err = -EFAULT;
            break;
        }
        err = verify_mkvol_req(ubi, &req);
        if (err) break;
        mutex_lock(&ubi->device_mutex);
        err = ubi_create_volume(ubi, &req);
        mutex_unlock(&ubi->device_mutex);
        if (err) break;
        // When the request left the choice of id to UBI, this is how the caller learns it.
        if (copy_to_user(argp, &req.vol_id, sizeof(s32))) err = -EFAULT;
        break;
    }
    case UBI_CMD_REMOVE_VOL: {
        s32 vol_id;
        if (copy_from_user(&vol_id, argp, sizeof(s32))) {
            err = -EFAULT;
            break;
        }
        ubi_volume_handle* desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_MODE_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        mutex_lock(&ubi->device_mutex);
        err = ubi_remove_volume(desc, 0);
        mutex_unlock(&ubi->device_mutex);
        // The handle must be closed whether or not the removal worked.
        ubi_close_volume(desc);
        break;
    }
    case UBI_CMD_RESIZE_VOL: {
        ubi_resize_req req;
        if (copy_from_user(&req, argp, sizeof(ubi_resize_req))) {
            err = -EFAULT;
            break;
        }
        if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->vtbl_slots) {
            err = -EINVAL;
            break;
        }
        ubi_volume_handle* desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_MODE_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        // Rounds up to whole LEBs, so with 126976 usable bytes, 126976 bytes need 1 and 126977
        // need 2. The volume is opened first because the divisor is its own usable LEB size.
        u64 pebs = div_u64(req.bytes + desc->vol->usable_leb_size - 1, desc->vol->usable_leb_size);
        if (pebs > 0x7FFFFFFF) {
            err = -EINVAL;
        } else {
            mutex_lock(&ubi->device_mutex);
            err = ubi_resize_volume(desc, static_cast<int>(pebs));
            mutex_unlock(&ubi->device_mutex);
        }
        ubi_close_volume(desc);
        break;
    }
    case UBI_CMD_RENAME_VOLS: {
        // Allocated from the heap because the request holds an array of entries with full-length
        // names, too much for a kernel stack.
        auto* req = static_cast<ubi_rename_req*>(kmalloc(sizeof(ubi_rename_req), GFP_KERNEL));
        if (!req) {
            err = -ENOMEM;
            break;
        }
        if (copy_from_user(req, argp, sizeof(ubi_rename_req)))
            err = -EFAULT;
        else
            err = rename_volumes(ubi, req);
        kfree(req);
        break;
    }
    default:
        err = -ENOTTY;
        break;
    }
    ubi_put_device(ubi);
    return err;
}

long ctrl_cdev_ioctl(file*, unsigned int cmd, unsigned long arg) {
    void* argp = reinterpret_cast<void*>(arg);
    if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
    switch (cmd) {
    case UBI_CMD_ATTACH: {
        ubi_attach_mtd_req req;
        if (copy_from_user(&req, argp, sizeof(ubi_attach_mtd_req))) return -EFAULT;
        if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != -1)) return -EINVAL;
        mtd_device* mtd = get_mtd_device(nullptr, req.mtd_num);
        if (IS_ERR(mtd)) return PTR_ERR(mtd);
        // Attach and detach both run under this mutex, so they cannot overlap.
        mutex_lock(&ubi_devices_mutex);
        int err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024);
        mutex_unlock(&ubi_devices_mutex);
        // After a successful attach the MTD reference stays with the new UBI device; on failure it
        // has to be dropped here.
        if (err < 0) {
            put_mtd_device(mtd);
            return err;
        }
        // A non-negative result is the number of the new device, and 0 is a valid one. It goes
        // back through argp, while the ioctl itself returns 0.
        s32 num = err;
        if (copy_to_user(argp, &num, sizeof(s32))) return -EFAULT;
        return 0;
    }
    case UBI_CMD_DETACH: {
        s32 ubi_num;
        if (copy_from_user(&ubi_num, argp, sizeof(s32))) return -EFAULT;
        mutex_lock(&ubi_devices_mutex);
        int err = ubi_detach_mtd_dev(ubi_num, 0);
        mutex_unlock(&ubi_devices_mutex);
        return err;
    }
    default:
        return -ENOTTY;
    }
}

}  // namespace

const file_operations ubi_vol_cdev_operations = {
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .unlocked_ioctl = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .fsync = vol_cdev_fsync,
};

// There is no open or release because no per-file state is kept: each ioctl finds its device from
// the major number.
const file_operations ubi_cdev_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ubi_cdev_ioctl,
};

const file_operations ubi_ctrl_cdev_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ctrl_cdev_ioctl,
};

// The minor is assigned at registration, so user space has to find the node by its name, not by a
// fixed number.
miscdevice ubi_ctrl_cdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "ubi_ctrl",
    .fops = &ubi_ctrl_cdev_operations,
};
