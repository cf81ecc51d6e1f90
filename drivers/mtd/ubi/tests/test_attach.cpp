// Attaching images made by ubinize and an empty flash, and the kernel
// interface volume users call.
#include "fixture.h"

using namespace ubi_test;

namespace {

ubi_volume* vol_named(ubi_device* ubi, const char* name) {
    for (int i = 0; i < ubi->vtbl_slots; i++)
        if (ubi->volumes[i] && !strcmp(ubi->volumes[i]->name, name)) return ubi->volumes[i];
    return nullptr;
}

}  // namespace

// The volumes ubinize described: types, sizes, contents; the static
// volume's CRCs are checked; the auto-resize volume takes every available
// PEB and its flag is cleared on flash.
KTEST_SUITE(ubinize_image) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    ubi_device* ubi = fx.ubi;
    KT_EXPECT_EQ(t, ubi->leb_size, LEB);
    KT_EXPECT_EQ(t, ubi->vol_count - 1, 3);

    ubi_volume* rootfs = vol_named(ubi, "rootfs");
    ubi_volume* kernel = vol_named(ubi, "kernel");
    ubi_volume* data = vol_named(ubi, "data");
    KT_ASSERT(t, rootfs && kernel && data);
    KT_EXPECT_EQ(t, rootfs->vol_type, UBI_DYNAMIC_VOL);
    KT_EXPECT_EQ(t, rootfs->reserved_pebs, 20);
    KT_EXPECT_EQ(t, kernel->vol_type, UBI_STATIC_VOL);
    KT_EXPECT_EQ(t, kernel->used_ebs, 3);
    KT_EXPECT_EQ(t, kernel->used_bytes, 2LL * LEB + 5000);
    KT_EXPECT_EQ(t, kernel->last_eb_bytes, 5000);

    ubi_volume_handle* h = fx.open(kernel->vol_id, UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT(t, !kernel->corrupted && kernel->checked);
    KT_EXPECT(t, leb_has_pattern(h, 0, 2, 0, LEB));
    KT_EXPECT(t, leb_has_pattern(h, 2, 2, 2 * LEB, 5000));
    char b[16];
    KT_EXPECT_EQ(t, ubi_leb_read(h, 2, b, 5000 - 8, 16, 0), -EINVAL);  // past the static data
    ubi_close_volume(h);

    h = fx.open(rootfs->vol_id);
    KT_ASSERT(t, !IS_ERR(h));
    for (int l = 0; l < 3; l++) KT_EXPECT(t, leb_has_pattern(h, l, 1, l * LEB, LEB));
    KT_EXPECT_EQ(t, ubi_is_mapped(h, 3), 0);
    KT_EXPECT_EQ(t, ubi_leb_read(h, 3, b, 0, 16, 0), 0);
    KT_EXPECT(t, ubi_check_pattern(b, 0xFF, 16));
    ubi_close_volume(h);

    // 128 PEBs less the layout volume, rootfs, kernel and the reserves.
    KT_EXPECT_EQ(t, ubi->avail_pebs, 0);
    KT_EXPECT(t, data->reserved_pebs > 4);
    KT_EXPECT_EQ(t, ubi->vtbl[data->vol_id].flags & UBI_VTBL_AUTORESIZE, 0);
    int grown = data->reserved_pebs;

    // The same after a new attach, from the table now on flash.
    KT_ASSERT(t, fx.reattach() == 0);
    data = vol_named(fx.ubi, "data");
    KT_ASSERT(t, data);
    KT_EXPECT_EQ(t, data->reserved_pebs, grown);
    KT_EXPECT_EQ(t, fx.ubi->autoresize_vol_id, -1);
}

// An erased flash is formatted at attach; a volume created on it keeps its
// data across a new attach.
KTEST_SUITE(empty_flash) {
    ubi_fixture fx(80);
    KT_ASSERT(t, fx.ok());
    int empty = log_count("empty MTD device detected");
    KT_ASSERT(t, fx.attach() == 0);
    KT_EXPECT_EQ(t, log_count("empty MTD device detected"), empty + 1);
    KT_EXPECT(t, fx.ubi->image_seq != 0);
    KT_EXPECT_EQ(t, fx.ubi->vol_count, 1);

    KT_ASSERT(t, create_volume(fx.ubi, -1, 5 * LEB, UBI_DYNAMIC_VOL, "test") == 0);  // the first id

    u8* buf = static_cast<u8*>(vmalloc(LEB));
    KT_ASSERT(t, buf);
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    fill_pattern(buf, 9, 0, LEB);
    KT_EXPECT_EQ(t, ubi_leb_write(h, 4, buf, 0, LEB), 0);
    ubi_close_volume(h);

    KT_ASSERT(t, fx.reattach() == 0);
    h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT(t, leb_has_pattern(h, 4, 9, 0, LEB));
    ubi_close_volume(h);
    vfree(buf);
}

// Argument and mode checks of the kernel interface, as a table.
KTEST_SUITE(kapi_checks) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    ubi_device* ubi = fx.ubi;

    // Open modes: a second writer, an exclusive opener beside others, ids.
    ubi_volume_handle* w = fx.open(0, UBI_MODE_READWRITE);
    KT_ASSERT(t, !IS_ERR(w));
    ubi_volume_handle* r = fx.open(0, UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(r));
    ubi_volume_handle* m = fx.open(0, UBI_MODE_METAONLY);
    KT_ASSERT(t, !IS_ERR(m));
    struct {
        int ubi_num, vol_id, mode, err;
    } opens[] = {
        {fx.ubi_num, 0, UBI_MODE_READWRITE, -EBUSY},
        {fx.ubi_num, 0, UBI_MODE_EXCLUSIVE, -EBUSY},
        {fx.ubi_num, 0, UBI_MODE_METAONLY, -EBUSY},
        {fx.ubi_num, ubi->vtbl_slots, UBI_MODE_READONLY, -EINVAL},  // the layout volume's index
        {fx.ubi_num, -1, UBI_MODE_READONLY, -EINVAL},
        {fx.ubi_num, 5, UBI_MODE_READONLY, -ENODEV},
        {fx.ubi_num, 0, 0, -EINVAL},
        {fx.ubi_num, 0, 5, -EINVAL},
        {UBI_MAX_DEVICES, 0, UBI_MODE_READONLY, -EINVAL},
        {fx.ubi_num + 1, 0, UBI_MODE_READONLY, -ENODEV},
    };
    for (auto& o : opens) {
        ubi_volume_handle* h = ubi_open_volume(o.ubi_num, o.vol_id, o.mode);
        KT_EXPECT_EQ(t, IS_ERR(h) ? PTR_ERR(h) : 0L, static_cast<long>(o.err));
        if (!IS_ERR(h)) ubi_close_volume(h);
    }
    KT_EXPECT_EQ(t, PTR_ERR(ubi_open_volume_nm(fx.ubi_num, "nosuch", UBI_MODE_READONLY)), -ENODEV);
    ubi_volume_handle* k = ubi_open_volume_nm(fx.ubi_num, "kernel", UBI_MODE_READWRITE);
    KT_ASSERT(t, !IS_ERR(k));

    const int buf_size = 2 * PAGE;
    char* buf = static_cast<char*>(kmalloc(buf_size, GFP_KERNEL));
    KT_ASSERT(t, buf);
    memset(buf, 0x5A, buf_size);
    int leb_count = ubi->volumes[0]->reserved_pebs;
    struct {
        ubi_volume_handle* h;
        int lnum, offset, len, err;
    } writes[] = {
        {w, 5, 0, PAGE, 0},
        {w, 6, 0, 100, -EINVAL},             // not a whole I/O unit
        {w, 6, 100, PAGE, -EINVAL},          // unaligned offset
        {w, leb_count, 0, PAGE, -EINVAL},    // past the volume
        {w, -1, 0, PAGE, -EINVAL},
        {w, 6, LEB - PAGE, 2 * PAGE, -EINVAL},  // past the LEB
        {w, 7, 0, 0, 0},                     // nothing written, nothing mapped
        {r, 5, 0, PAGE, -EROFS},             // read-only handle
        {k, 0, 0, PAGE, -EROFS},             // static volume
    };
    for (auto& c : writes) KT_EXPECT_EQ(t, ubi_leb_write(c.h, c.lnum, buf, c.offset, c.len), c.err);
    KT_EXPECT_EQ(t, ubi_is_mapped(w, 5), 1);
    KT_EXPECT_EQ(t, ubi_is_mapped(w, 7), 0);
    KT_EXPECT_EQ(t, ubi_is_mapped(w, leb_count), -EINVAL);

    KT_EXPECT_EQ(t, ubi_leb_map(w, 7), 0);
    KT_EXPECT_EQ(t, ubi_leb_map(w, 7), -EBADMSG);
    KT_EXPECT_EQ(t, ubi_leb_read(w, 7, buf, 0, PAGE, 0), 0);
    KT_EXPECT(t, ubi_check_pattern(buf, 0xFF, PAGE));
    KT_EXPECT_EQ(t, ubi_leb_unmap(r, 7), -EROFS);
    KT_EXPECT_EQ(t, ubi_leb_erase(w, 7), 0);
    KT_EXPECT_EQ(t, ubi_is_mapped(w, 7), 0);

    // A change replaces the whole LEB.
    fill_pattern(buf, 3, 0, buf_size);
    KT_EXPECT_EQ(t, ubi_leb_change(w, 5, buf, buf_size), 0);
    KT_EXPECT(t, leb_has_pattern(w, 5, 3, 0, buf_size));
    KT_EXPECT_EQ(t, ubi_leb_read(w, 5, buf, buf_size, PAGE, 0), 0);
    KT_EXPECT(t, ubi_check_pattern(buf, 0xFF, PAGE));

    // Interface records.
    ubi_volume_info vi;
    ubi_get_volume_info(k, &vi);
    KT_EXPECT_EQ(t, vi.vol_type, UBI_STATIC_VOL);
    KT_EXPECT_EQ(t, vi.used_bytes, 2LL * LEB + 5000);
    KT_EXPECT_STREQ(t, vi.name, "kernel");
    ubi_device_info di;
    KT_EXPECT_EQ(t, ubi_get_device_info(fx.ubi_num, &di), 0);
    KT_EXPECT_EQ(t, di.leb_size, LEB);
    KT_EXPECT_EQ(t, di.min_io_size, static_cast<int>(PAGE));
    KT_EXPECT_EQ(t, ubi_get_device_info(-1, &di), -EINVAL);

    // A held device is not detached without force.
    mutex_lock(&ubi_devices_mutex);
    KT_EXPECT_EQ(t, ubi_detach_mtd_dev(fx.ubi_num, 0), -EBUSY);
    KT_EXPECT_EQ(t, ubi_attach_mtd_dev(&fx.f.mtd, -1, 0, 0), -EEXIST);
    KT_EXPECT_EQ(t, ubi_attach_mtd_dev(&fx.f.mtd, -1, 0, 769), -EINVAL);
    mutex_unlock(&ubi_devices_mutex);
    kfree(buf);
    ubi_volume_handle* handles[] = {w, r, m, k};
    for (ubi_volume_handle* h : handles) ubi_close_volume(h);
}

// Test access to the start-up table of "ubi.mtd=" (build.cpp).
int ubi_mtd_param_count();
void ubi_mtd_param_reset();
int ubi_mtd_param_test(const char* val);
void ubi_mtd_param_get(int i, const char** name, int* vid_hdr_offs, int* max_beb, int* ubi_num);

// "ubi.mtd=" values: the fields kept, and each refusal with its text and
// nothing stored. The table is read only at start-up, which is over.
KTEST_SUITE(mtd_parameter) {
    static const struct {
        const char* val;
        int ret;
        const char* name;  // stored entry, or the text of the refusal
        int offs, beb, num;
    } cases[] = {
        {"rootfs", 0, "rootfs", 0, 0, -1},
        {"3,2048,25,1", 0, "3", 2048, 25, 1},
        {"rootfs,1K", 0, "rootfs", 1024, 0, -1},
        {"/dev/mtd2,0x800,20\n", 0, "/dev/mtd2", 2048, 20, -1},
        {"a,1,2,3,4", -EINVAL, "too many arguments at \"a,1,2,3,4\"", 0, 0, 0},
        {"rootfs,12Q", -EINVAL, "incorrect bytes count: \"12Q\"", 0, 0, 0},
        {"rootfs,2048M", -EINVAL, nullptr, 0, 0, 0},
        {"rootfs,0,x", -EINVAL, "bad value for max_beb_per1024 parameter: x", 0, 0, 0},
        {"rootfs,0,20,y", -EINVAL, "bad value for ubi_num parameter: y", 0, 0, 0},
        {"0123456789012345678901234567890123456789012345678901234567890123", -EINVAL, "is too long, max. is 64", 0,
         0, 0},
        {"", 0, "empty 'mtd=' parameter - ignored", 0, 0, 0},
    };
    ubi_mtd_param_reset();
    KT_EXPECT_EQ(t, ubi_mtd_param_test(nullptr), -EINVAL);
    for (const auto& c : cases) {
        printk("ktest: ubi.mtd=%s\n", c.val);
        int before = ubi_mtd_param_count();
        int seen = c.ret || !*c.val ? log_count(c.name ? c.name : "\x01") : 0;
        KT_EXPECT_EQ(t, ubi_mtd_param_test(c.val), c.ret);
        if (c.ret || !*c.val) {
            KT_EXPECT_EQ(t, ubi_mtd_param_count(), before);
            if (c.name) KT_EXPECT_EQ(t, log_count(c.name), seen + 1);
            continue;
        }
        KT_ASSERT(t, ubi_mtd_param_count() == before + 1);
        const char* name;
        int offs, beb, num;
        ubi_mtd_param_get(before, &name, &offs, &beb, &num);
        KT_EXPECT_STREQ(t, name, c.name);
        KT_EXPECT_EQ(t, offs, c.offs);
        KT_EXPECT_EQ(t, beb, c.beb);
        KT_EXPECT_EQ(t, num, c.num);
    }
    // At most 32 entries.
    while (ubi_mtd_param_count() < UBI_MAX_DEVICES) KT_ASSERT(t, ubi_mtd_param_test("rootfs") == 0);
    KT_EXPECT_EQ(t, ubi_mtd_param_test("rootfs"), -EINVAL);
    KT_EXPECT_EQ(t, log_count("too many parameters, max. is 32"), 1);
    ubi_mtd_param_reset();
}
