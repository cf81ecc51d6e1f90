// Rewriting a volume through its character device: a whole-volume update
// guarded by the update marker in the volume table (a volume whose update
// did not complete stays marked damaged), and the atomic change of one LEB.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/math64.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include <asm/uaccess.h>
#include <uapi/mtd/ubi-user.h>

#include "ubi.h"

namespace {

int set_update_marker(ubi_device* ubi, ubi_volume* vol) {
    if (vol->upd_marker) {
        ubi_assert(ubi->vtbl[vol->vol_id].upd_marker);
        return 0;
    }
    ubi_vtbl_record vtbl_rec;
    memcpy(&vtbl_rec, &ubi->vtbl[vol->vol_id], sizeof(ubi_vtbl_record));
    vtbl_rec.upd_marker = 1;
    mutex_lock(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 1;
    mutex_unlock(&ubi->device_mutex);
    return err;
}

int clear_update_marker(ubi_device* ubi, ubi_volume* vol, long long bytes) {
    ubi_vtbl_record vtbl_rec;
    ubi_assert(vol->upd_marker && ubi->vtbl[vol->vol_id].upd_marker);
    memcpy(&vtbl_rec, &ubi->vtbl[vol->vol_id], sizeof(ubi_vtbl_record));
    vtbl_rec.upd_marker = 0;
    if (vol->vol_type == UBI_STATIC_VOL) {
        vol->corrupted = 0;
        vol->used_bytes = bytes;
        u32 rem;
        vol->used_ebs = static_cast<int>(div_u64_rem(bytes, vol->usable_leb_size, &rem));
        if (rem) {
            vol->used_ebs += 1;
            vol->last_eb_bytes = rem;
        } else {
            vol->last_eb_bytes = vol->usable_leb_size;
        }
    }
    mutex_lock(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 0;
    mutex_unlock(&ubi->device_mutex);
    return err;
}

void end_update(ubi_volume* vol) {
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
    vol->updating = 0;
}

int write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int len, int used_ebs) {
    if (vol->vol_type == UBI_DYNAMIC_VOL) {
        int l = ALIGN_UP(len, ubi->min_io_size);
        memset(static_cast<char*>(buf) + len, 0xFF, l - len);
        len = ubi_calc_data_len(ubi, buf, l);
        if (len == 0) return 0;
        return ubi_eba_write_leb(ubi, vol, lnum, buf, 0, len);
    }
    memset(static_cast<char*>(buf) + len, 0, vol->usable_leb_size - len);
    return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

}  // namespace

int ubi_start_update(ubi_device* ubi, ubi_volume* vol, long long bytes) {
    ubi_assert(!vol->updating && !vol->changing_leb);
    vol->updating = 1;
    vol->upd_buf = vmalloc(ubi->leb_size);
    if (!vol->upd_buf) return -ENOMEM;
    int err = set_update_marker(ubi, vol);
    if (err) return err;
    for (int i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err) return err;
    }
    if (bytes == 0) {
        err = ubi_wl_flush(ubi, -1, -1);
        if (err) return err;
        err = clear_update_marker(ubi, vol, 0);
        if (err) return err;
        end_update(vol);
        return 0;
    }
    vol->upd_ebs = static_cast<int>(div_u64(bytes + vol->usable_leb_size - 1, vol->usable_leb_size));
    vol->upd_bytes = bytes;
    vol->upd_received = 0;
    return 0;
}

int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_lebch_req* req) {
    ubi_assert(!vol->updating && !vol->changing_leb);
    if (req->bytes == 0) return ubi_eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);
    vol->upd_bytes = req->bytes;
    vol->upd_received = 0;
    vol->changing_leb = 1;
    vol->ch_lnum = req->lnum;
    vol->upd_buf = vmalloc(ALIGN_UP(req->bytes, ubi->min_io_size));
    if (!vol->upd_buf) return -ENOMEM;
    return 0;
}

int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const void* buf, int count) {
    if (ubi->ro_mode) return -EROFS;
    const char* ubuf = static_cast<const char*>(buf);
    u32 offs;
    int lnum = static_cast<int>(div_u64_rem(vol->upd_received, vol->usable_leb_size, &offs));
    if (vol->upd_received + count > vol->upd_bytes) count = static_cast<int>(vol->upd_bytes - vol->upd_received);
    int to_write = count, err;
    char* ubuffer = static_cast<char*>(vol->upd_buf);

    if (offs != 0) {
        int len = vol->usable_leb_size - offs;
        if (len > count) len = count;
        if (copy_from_user(ubuffer + offs, ubuf, len)) return -EFAULT;
        int flush_len = offs + len;
        if (offs + len == static_cast<u32>(vol->usable_leb_size) || vol->upd_received + len == vol->upd_bytes) {
            err = write_leb(ubi, vol, lnum, ubuffer, flush_len, vol->upd_ebs);
            if (err) return err;
        }
        vol->upd_received += len;
        count -= len;
        ubuf += len;
        lnum += 1;
    }
    while (count) {
        int len = count > vol->usable_leb_size ? vol->usable_leb_size : count;
        if (copy_from_user(ubuffer, ubuf, len)) return -EFAULT;
        if (len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
            err = write_leb(ubi, vol, lnum, ubuffer, len, vol->upd_ebs);
            if (err) return err;
        }
        vol->upd_received += len;
        count -= len;
        lnum += 1;
        ubuf += len;
    }
    ubi_assert(vol->upd_received <= vol->upd_bytes);
    if (vol->upd_received == vol->upd_bytes) {
        err = ubi_wl_flush(ubi, -1, -1);
        if (err) return err;
        err = clear_update_marker(ubi, vol, vol->upd_bytes);
        if (err) return err;
        end_update(vol);
        return to_write;
    }
    return 0;
}

int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const void* buf, int count) {
    if (ubi->ro_mode) return -EROFS;
    if (vol->upd_received + count > vol->upd_bytes) count = static_cast<int>(vol->upd_bytes - vol->upd_received);
    if (copy_from_user(static_cast<char*>(vol->upd_buf) + vol->upd_received, buf, count)) return -EFAULT;
    vol->upd_received += count;
    if (vol->upd_received == vol->upd_bytes) {
        int len = ALIGN_UP(static_cast<int>(vol->upd_bytes), ubi->min_io_size);
        memset(static_cast<char*>(vol->upd_buf) + vol->upd_bytes, 0xFF, len - vol->upd_bytes);
        len = ubi_calc_data_len(ubi, vol->upd_buf, len);
        int err = ubi_eba_atomic_leb_change(ubi, vol, vol->ch_lnum, vol->upd_buf, len);
        if (err) return err;
    }
    ubi_assert(vol->upd_received <= vol->upd_bytes);
    if (vol->upd_received == vol->upd_bytes) {
        vol->changing_leb = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
        return count;
    }
    return 0;
}
