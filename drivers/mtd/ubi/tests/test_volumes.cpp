// Volume management through the kernel calls: the PEBs a creation reserves,
// running out of volume ids, a new static volume's attributes, resizes that
// are refused or have nothing to do, and which LEBs an update or an atomic
// change leaves mapped.
#include <asm/uaccess.h>

#include "fixture.h"
#include "tests/kernel/sysfs-files.h"

using namespace ubi_test;

namespace {

// A whole update of the volume fed in the given pieces (0 ends them).
int update(ubi_device* ubi, ubi_volume* vol, const u8* data, int bytes, const int* pieces) {
    int err = ubi_start_update(ubi, vol, bytes);
    for (int done = 0; !err && done < bytes; pieces++) {
        int n = min(*pieces ? *pieces : bytes, bytes - done);
        err = ubi_more_update_data(ubi, vol, data + done, n);
        done += n;
        if (err > 0) err = done == bytes ? 0 : -EIO;  // complete too early
    }
    return err;
}

}  // namespace

KTEST_SUITE(volume_create_sizes_and_ids) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    KT_ASSERT(t, fx.attach() == 0);
    ubi_device* ubi = fx.ubi;
    char name[16];
    int made = 0;
    const struct {
        long long bytes;
        int pebs;
    } sizes[] = {{1, 1}, {LEB - 1, 1}, {LEB, 1}, {3 * LEB, 3}, {3LL * LEB + 1, 4}};
    for (auto& c : sizes) {
        snprintf(name, sizeof name, "v%d", made++);
        int avail = ubi->avail_pebs;
        int id = create_volume(ubi, -1, c.bytes, UBI_DYNAMIC_VOL, name);
        KT_ASSERT(t, id >= 0);
        KT_EXPECT_EQ(t, ubi->volumes[id]->reserved_pebs, c.pebs);
        KT_EXPECT_EQ(t, ubi->avail_pebs, avail - c.pebs);
        KT_EXPECT_EQ(t, ubi->volumes[id]->used_bytes, static_cast<long long>(c.pebs) * LEB);
    }

    // A static volume holds no data until its first update.
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    {
        sysfs_files sys("/kt-ubi-sys");
        KT_ASSERT(t, sys.mounted());
        int id = create_volume(ubi, -1, 2 * LEB, UBI_STATIC_VOL, "st");
        KT_ASSERT(t, id >= 0);
        made++;
        const struct {
            const char* attr;
            const char* text;
        } attrs[] = {{"data_bytes", "0\n"}, {"reserved_ebs", "2\n"}, {"type", "static\n"},
                     {"name", "st\n"},      {"upd_marker", "0\n"},   {"usable_eb_size", "12288\n"}};
        for (auto& a : attrs) {
            char path[64], buf[32];
            snprintf(path, sizeof path, "class/ubi/%s_%d/%s", ubi->ubi_name, id, a.attr);
            KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
            if (!KT_EXPECT_STREQ(t, buf, a.text)) pr_err("attribute %s\n", a.attr);
        }
    }
    set_fs(fs);

    // Every slot taken: the next volume asking for any id gets none.
    int err = 0;
    while (made < ubi->vtbl_slots) {
        snprintf(name, sizeof name, "v%d", made);
        err = create_volume(ubi, -1, 1, UBI_DYNAMIC_VOL, name);
        if (err < 0) break;
        made++;
    }
    KT_EXPECT_EQ(t, made, ubi->vtbl_slots);
    int out = log_count("out of volume IDs");
    int avail = ubi->avail_pebs;
    KT_EXPECT_EQ(t, create_volume(ubi, -1, 1, UBI_DYNAMIC_VOL, "one-more"), -ENFILE);
    KT_EXPECT_EQ(t, log_count("out of volume IDs"), out + 1);
    KT_EXPECT_EQ(t, ubi->avail_pebs, avail);
}

KTEST_SUITE(volume_update_and_resize) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    ubi_device* ubi = fx.ubi;
    fx.ubi->tst_disable_bgt = 1;
    const int bytes = 2 * LEB + 100;
    u8* data = static_cast<u8*>(vmalloc(bytes));
    KT_ASSERT(t, data);
    fill_pattern(data, 41, 0, bytes);
    memset(data + LEB, 0xFF, LEB);
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);

    // Pieces across the LEB ends: the all-0xFF LEB of a dynamic volume is
    // left unmapped, the partial last one written once the count is reached.
    ubi_volume_handle* h = fx.open(2, UBI_MODE_EXCLUSIVE);
    KT_ASSERT(t, !IS_ERR(h));
    ubi_volume* vol = h->vol;
    const int pieces[] = {5000, LEB, 0};
    KT_EXPECT_EQ(t, update(ubi, vol, data, bytes, pieces), 0);
    KT_EXPECT(t, vol->eba_tbl[0] >= 0 && vol->eba_tbl[1] < 0 && vol->eba_tbl[2] >= 0 && vol->eba_tbl[3] < 0);
    KT_EXPECT(t, !vol->upd_marker && !vol->updating);
    KT_EXPECT(t, leb_has_pattern(h, 2, 41, 2 * LEB, 100));

    // An atomic change to all 0xFF maps the LEB to a fresh erased PEB.
    ubi_lebch_req ch = {};
    ch.lnum = 3;
    ch.bytes = 300;
    KT_EXPECT_EQ(t, ubi_start_leb_change(ubi, vol, &ch), 0);
    KT_EXPECT_EQ(t, ubi_more_leb_change_data(ubi, vol, data + LEB, 300), 300);
    KT_EXPECT(t, vol->eba_tbl[3] >= 0 && !vol->changing_leb);
    u8 back[64];
    KT_EXPECT_EQ(t, ubi_leb_read(h, 3, reinterpret_cast<char*>(back), 0, sizeof back, 1), 0);
    KT_EXPECT(t, ubi_check_pattern(back, 0xFF, sizeof back));

    // An update of 0 bytes empties the volume and leaves no marker.
    KT_EXPECT_EQ(t, ubi_start_update(ubi, vol, 0), 0);
    for (int l = 0; l < vol->reserved_pebs; l++) KT_EXPECT(t, vol->eba_tbl[l] < 0);
    KT_EXPECT(t, !vol->upd_marker && !ubi->vtbl[2].upd_marker && !vol->updating);
    ubi_close_volume(h);

    // A static volume with two LEBs of data: no shrinking below them, and
    // its own size again writes nothing.
    h = fx.open(1, UBI_MODE_EXCLUSIVE);
    KT_ASSERT(t, !IS_ERR(h));
    vol = h->vol;
    KT_EXPECT_EQ(t, update(ubi, vol, data, LEB + 10, pieces), 0);
    KT_EXPECT_EQ(t, vol->used_ebs, 2);
    KT_EXPECT_EQ(t, vol->used_bytes, static_cast<long long>(LEB + 10));
    KT_EXPECT_EQ(t, vol->last_eb_bytes, 10);
    int small = log_count("too small size 1, 2 LEBs contain data");
    KT_EXPECT_EQ(t, ubi_resize_volume(h, 1), -EINVAL);
    KT_EXPECT_EQ(t, log_count("too small size 1, 2 LEBs contain data"), small + 1);
    unsigned ops = faults.ops;
    KT_EXPECT_EQ(t, ubi_resize_volume(h, vol->reserved_pebs), 0);
    KT_EXPECT_EQ(t, faults.ops, ops);
    int avail = ubi->avail_pebs, was = vol->reserved_pebs;
    KT_EXPECT_EQ(t, ubi_resize_volume(h, 2), 0);
    KT_EXPECT_EQ(t, ubi->avail_pebs, avail + was - 2);
    KT_EXPECT_EQ(t, static_cast<int>(ubi->vtbl[1].reserved_pebs.get()), 2);
    ubi_close_volume(h);

    set_fs(fs);
    vfree(data);
}
