// UBI volumes in memory for the UBIFS suites (see ram_volume.h).
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/ubi.h>
#include <ulvek/vmalloc.h>

#include "../../../drivers/mtd/ubi/kapi_standin.h"
#include "ram_volume.h"
#include "ubifs_fixtures.h"

// What the handles these volumes hand out point at.
struct ram_handle {
    // Borrowed, not owned: closing a handle frees the handle alone and writes to the volume's
    // counters, so the volume has to outlive its handles.
    ram_volume* vol;
    int mode;
};

namespace {

constexpr int MAX_VOLUMES = 8;
// A null slot is free. Creation fills the first free one, destruction clears it, and both open
// calls search this table.
constinit ram_volume* volumes[MAX_VOLUMES] = {};

// The top byte is cast before its shift because a byte of 0x80 or more, promoted to int, would run
// into the sign bit. The bytes 10 27 00 00 give 0x2710, which is 10000.
u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

ubi_volume_handle* open(ram_volume* v, int mode) {
    if (!v) return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
    if (mode < UBI_MODE_READONLY || mode > UBI_MODE_METAONLY) return static_cast<ubi_volume_handle*>(ERR_PTR(-EINVAL));
    // Only a second read-write open is refused. The other modes count as readers and open beside a
    // writer.
    if (mode == UBI_MODE_READWRITE && v->writers) return static_cast<ubi_volume_handle*>(ERR_PTR(-EBUSY));
    auto* h = static_cast<ram_handle*>(kzalloc(sizeof(ram_handle), GFP_KERNEL));
    if (!h) return static_cast<ubi_volume_handle*>(ERR_PTR(-ENOMEM));
    h->vol = v;
    h->mode = mode;
    if (mode == UBI_MODE_READWRITE) v->writers++;
    else v->readers++;
    return reinterpret_cast<ubi_volume_handle*>(h);
}

ram_handle* H(ubi_volume_handle* d) { return reinterpret_cast<ram_handle*>(d); }

bool bad_leb(const ram_handle* h, int lnum) { return lnum < 0 || lnum >= h->vol->leb_cnt; }

}  // namespace

ram_volume* ram_volume_create(const ubifs_fixture_image* image, const char* name, int vol_id, int leb_cnt) {
    // The slot is looked up first but filled only at the end, so a creation that fails leaves
    // nothing in the table.
    int slot = 0;
    while (slot < MAX_VOLUMES && volumes[slot]) slot++;
    if (slot == MAX_VOLUMES) return nullptr;
    auto* v = static_cast<ram_volume*>(kzalloc(sizeof(ram_volume), GFP_KERNEL));
    if (!v) return nullptr;
    v->name = name;
    v->vol_id = vol_id;
    v->leb_cnt = leb_cnt ? leb_cnt : image->leb_cnt;
    v->leb_size = UBIFS_FIXTURE_LEB_SIZE;
    v->min_io = UBIFS_FIXTURE_MIN_IO;
    v->data = static_cast<u8*>(vmalloc(static_cast<unsigned long>(v->leb_cnt) * v->leb_size));
    v->mapped = static_cast<bool*>(kzalloc(v->leb_cnt, GFP_KERNEL));
    // Destroying a half-built volume works here: vfree and kfree accept null, and no slot points
    // at it yet.
    if (!v->data || !v->mapped) {
        ram_volume_destroy(v);
        return nullptr;
    }
    // Whatever the image does not fill, the tail of a LEB or a whole LEB past the image's count,
    // then reads as erased.
    memset(v->data, 0xFF, static_cast<unsigned long>(v->leb_cnt) * v->leb_size);
    // The packed image: LEB count, each LEB's kept length, the kept bytes.
    const u8* p = image->start;
    int n = static_cast<int>(le32(p));
    // With n = 3 the lengths sit at offsets 4, 8 and 12 and the kept bytes begin at 16. They are
    // packed without gaps, so this pointer advances by each length in turn.
    const u8* bytes = p + 4 + 4 * n;
    for (int i = 0; i < n && i < v->leb_cnt; i++) {
        u32 len = le32(p + 4 + 4 * i);
        memcpy(ram_volume_leb(v, i), bytes, len);
        // A LEB with no kept bytes starts out unmapped.
        v->mapped[i] = len != 0;
        bytes += len;
    }
    volumes[slot] = v;
    return v;
}

void ram_volume_destroy(ram_volume* v) {
    for (auto& slot : volumes)
        if (slot == v) slot = nullptr;
    vfree(v->data);
    kfree(v->mapped);
    kfree(v);
}

static ubi_volume_handle* ram_open_volume(int ubi_num, int vol_id, int mode) {
    if (ubi_num != 0) return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
    // If two volumes share an id, the one in the lower slot is opened.
    for (ram_volume* v : volumes)
        if (v && v->vol_id == vol_id) return open(v, mode);
    return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
}

static ubi_volume_handle* ram_open_volume_nm(int ubi_num, const char* name, int mode) {
    if (ubi_num != 0) return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
    for (ram_volume* v : volumes)
        if (v && !strcmp(v->name, name)) return open(v, mode);
    return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV));
}

static void ram_close_volume(ubi_volume_handle* d) {
    ram_handle* h = H(d);
    // Must mirror the choice made at open, or a later read-write open would be refused with
    // -EBUSY.
    if (h->mode == UBI_MODE_READWRITE) h->vol->writers--;
    else h->vol->readers--;
    kfree(h);
}

static void ram_get_volume_info(ubi_volume_handle* d, ubi_volume_info* vi) {
    ram_handle* h = H(d);
    memset(vi, 0, sizeof(*vi));
    vi->ubi_num = 0;
    vi->vol_id = h->vol->vol_id;
    vi->size = h->vol->leb_cnt;
    vi->used_bytes = static_cast<long long>(h->vol->leb_cnt) * h->vol->leb_size;
    vi->vol_type = UBI_DYNAMIC_VOL;
    vi->alignment = 1;
    vi->usable_leb_size = h->vol->leb_size;
    vi->name_len = static_cast<int>(strlen(h->vol->name));
    vi->name = h->vol->name;
    // Minor 0 belongs to the device itself, so volume 0 gets minor 1.
    vi->cdev = MKDEV(250, h->vol->vol_id + 1);
}

static int ram_get_device_info(int ubi_num, ubi_device_info* di) {
    if (ubi_num != 0) return -ENODEV;
    memset(di, 0, sizeof(*di));
    di->leb_size = UBIFS_FIXTURE_LEB_SIZE;
    di->leb_start = 2 * UBIFS_FIXTURE_MIN_IO;
    di->min_io_size = UBIFS_FIXTURE_MIN_IO;
    di->max_write_size = UBIFS_FIXTURE_MIN_IO;
    di->cdev = MKDEV(250, 0);
    return 0;
}

static int ram_leb_read(ubi_volume_handle* d, int lnum, char* buf, int offset, int len, int) {
    ram_handle* h = H(d);
    // A read may end exactly at the LEB's end. The mapped flag is not consulted: an unmapped LEB
    // reads as 0xFF because creation and unmapping fill it so.
    if (bad_leb(h, lnum) || offset < 0 || len < 0 || offset + len > h->vol->leb_size) return -EINVAL;
    memcpy(buf, ram_volume_leb(h->vol, lnum) + offset, len);
    return 0;
}

static int ram_leb_write(ubi_volume_handle* d, int lnum, const void* buf, int offset, int len) {
    ram_handle* h = H(d);
    if (h->mode == UBI_MODE_READONLY) return -EROFS;
    if (bad_leb(h, lnum) || offset < 0 || len < 0 || offset + len > h->vol->leb_size || offset % h->vol->min_io ||
        len % h->vol->min_io)
        return -EINVAL;
    // Returning before the flag is set keeps an unmapped LEB unmapped after an empty write.
    if (!len) return 0;
    memcpy(ram_volume_leb(h->vol, lnum) + offset, buf, len);
    h->vol->mapped[lnum] = true;
    return 0;
}

static int ram_leb_unmap(ubi_volume_handle* d, int lnum) {
    ram_handle* h = H(d);
    if (h->mode == UBI_MODE_READONLY) return -EROFS;
    if (bad_leb(h, lnum)) return -EINVAL;
    // The bytes are wiped at once, which lets mapping the LEB again just set its flag.
    memset(ram_volume_leb(h->vol, lnum), 0xFF, h->vol->leb_size);
    h->vol->mapped[lnum] = false;
    return 0;
}

static int ram_leb_change(ubi_volume_handle* d, int lnum, const void* buf, int len) {
    // Unmapping first checks the mode and LEB number and erases the old content, so bytes past the
    // new length read as 0xFF. A length of 0 leaves the LEB unmapped.
    int err = ram_leb_unmap(d, lnum);
    if (err) return err;
    if (!len) return 0;
    return ram_leb_write(d, lnum, buf, 0, len);
}

static int ram_leb_map(ubi_volume_handle* d, int lnum) {
    ram_handle* h = H(d);
    if (h->mode == UBI_MODE_READONLY) return -EROFS;
    if (bad_leb(h, lnum)) return -EINVAL;
    if (h->vol->mapped[lnum]) return -EBADMSG;
    h->vol->mapped[lnum] = true;
    return 0;
}

static int ram_is_mapped(ubi_volume_handle* d, int lnum) {
    ram_handle* h = H(d);
    if (bad_leb(h, lnum)) return -EINVAL;
    // Gives 1 or 0, while a bad LEB number gives a negative error, so callers can't treat every
    // nonzero result as mapped.
    return h->vol->mapped[lnum];
}

static constexpr ubi_standin_ops ram_ops = {
    .open_volume = ram_open_volume,
    .open_volume_nm = ram_open_volume_nm,
    .close_volume = ram_close_volume,
    .get_volume_info = ram_get_volume_info,
    .get_device_info = ram_get_device_info,
    .leb_read = ram_leb_read,
    .leb_write = ram_leb_write,
    .leb_change = ram_leb_change,
    .leb_unmap = ram_leb_unmap,
    .leb_map = ram_leb_map,
    .is_mapped = ram_is_mapped,
};

bool ram_volumes_usable() {
    if (!ubi_standin_active()) return false;
    // Only the pointer is stored, which is why the table has static storage. Repeated calls store
    // the same pointer.
    ubi_standin_backend = &ram_ops;
    return true;
}
