// Wear levelling: with the free PEBs worn close to the threshold and the
// data PEBs new, rewriting one LEB over and over makes the free PEBs cross
// it, and the data of the little-worn PEBs moves onto worn ones.
#include "fixture.h"

using namespace ubi_test;

KTEST_SUITE(wear_levelling) {
    constexpr int worn = UBI_WL_THRESHOLD - 6;
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    // Every PEB the image left empty gets an erase-counter header: worn.
    unsigned image_pebs = (ubi_img_volumes_end - ubi_img_volumes) / PEB;
    for (unsigned p = image_pebs; p < 128; p++) put_ec_hdr(fx.f, p, worn);
    KT_ASSERT(t, fx.attach() == 0);
    ubi_device* ubi = fx.ubi;
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    u8* buf = static_cast<u8*>(vmalloc(LEB));
    KT_ASSERT(t, buf);
    for (int i = 0; i < 600; i++) {
        fill_pattern(buf, i, 0, 4096);
        if (!KT_EXPECT_EQ(t, ubi_leb_change(h, 5, buf, 4096), 0)) break;
    }
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    // Let a queued move run too.
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);

    // No LEB still lies on a PEB the threshold below the most worn one, and
    // the counters spread less than the free-PEB limit.
    int min_ec = UBI_EC_LIMIT, max_ec = 0, min_data_ec = UBI_EC_LIMIT;
    for (int p = 0; p < ubi->peb_count; p++) {
        ubi_wl_entry* e = ubi->lookuptbl[p];
        if (!e) continue;
        min_ec = min(min_ec, e->ec);
        max_ec = max(max_ec, e->ec);
    }
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        ubi_volume* vol = ubi->volumes[i];
        for (int l = 0; vol && l < vol->reserved_pebs; l++)
            if (vol->eba_tbl[l] >= 0) min_data_ec = min(min_data_ec, ubi->lookuptbl[vol->eba_tbl[l]]->ec);
    }
    pr_info("wear: erase counters %d..%d, data PEBs from %d\n", min_ec, max_ec, min_data_ec);
    KT_EXPECT(t, max_ec > UBI_WL_THRESHOLD);
    KT_EXPECT(t, max_ec - min_data_ec < UBI_WL_THRESHOLD);
    KT_EXPECT(t, max_ec - min_ec < 2 * UBI_WL_THRESHOLD);
    KT_EXPECT(t, leb_has_pattern(h, 0, 1, 0, LEB));
    KT_EXPECT(t, leb_has_pattern(h, 5, 599, 0, 4096));
    ubi_close_volume(h);
    vfree(buf);
}
