// A power cut at every flash operation of an atomic LEB change, of a
// wear-levelling move and of a volume update, each followed by a new
// attach: a LEB holds its old or its new contents, never a mixture, and an
// update is either complete or marked unfinished.
#include <asm/uaccess.h>

#include "fixture.h"

using namespace ubi_test;

namespace {

enum class scenario { change, move, update };

constexpr int UPDATE_BYTES = 2 * LEB + 700;

// Runs the operation; the flash may die under it.
void run(ubi_fixture& fx, scenario what, u8* buf) {
    switch (what) {
    case scenario::change: {
        ubi_volume_handle* h = fx.open(0);
        if (IS_ERR(h)) return;
        ignore_result(ubi_leb_change(h, 2, buf, LEB));
        ubi_close_volume(h);
        break;
    }
    case scenario::move:
        // Scrubbing moves the LEB's data to another PEB.
        ignore_result(ubi_wl_scrub_peb(fx.ubi, fx.ubi->volumes[0]->eba_tbl[1]));
        break;
    case scenario::update: {
        ubi_volume* vol = fx.ubi->volumes[1];
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        if (!ubi_start_update(fx.ubi, vol, UPDATE_BYTES))
            ignore_result(ubi_more_update_data(fx.ubi, vol, buf, UPDATE_BYTES));
        set_fs(fs);
        // An update cut short is abandoned as a closed file would.
        vol->updating = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
        break;
    }
    }
    ignore_result(ubi_wl_flush(fx.ubi, -1, -1));
}

// What a new attach must find; false names the failure.
bool check(ktest* t, ubi_fixture& fx, scenario what, bool* was_new) {
    *was_new = false;
    switch (what) {
    case scenario::change: {
        ubi_volume_handle* h = fx.open(0);
        if (IS_ERR(h)) return false;
        bool is_old = leb_has_pattern(h, 2, 1, 2 * LEB, LEB);
        *was_new = leb_has_pattern(h, 2, 55, 0, LEB);
        ubi_close_volume(h);
        return KT_EXPECT(t, is_old || *was_new);
    }
    case scenario::move: {
        ubi_volume_handle* h = fx.open(0);
        if (IS_ERR(h)) return false;
        bool ok = true;
        for (int l = 0; l < 3; l++) ok &= KT_EXPECT(t, leb_has_pattern(h, l, 1, l * LEB, LEB));
        ubi_close_volume(h);
        return ok;
    }
    case scenario::update: {
        ubi_volume* vol = fx.ubi->volumes[1];
        if (vol->upd_marker) return true;  // unfinished, and known to be
        *was_new = vol->used_bytes == UPDATE_BYTES;
        ubi_volume_handle* h = fx.open(1, UBI_MODE_READONLY);
        if (IS_ERR(h)) return false;
        bool ok;
        if (*was_new)
            ok = leb_has_pattern(h, 0, 55, 0, LEB) && leb_has_pattern(h, 2, 55, 2 * LEB, 700);
        else
            ok = leb_has_pattern(h, 0, 2, 0, LEB) && leb_has_pattern(h, 2, 2, 2 * LEB, 5000);
        ubi_close_volume(h);
        return KT_EXPECT(t, ok && !vol->corrupted);
    }
    }
    return false;
}

void power_cut_loop(ktest* t, scenario what) {
    u8* buf = static_cast<u8*>(vmalloc(UPDATE_BYTES));
    KT_ASSERT(t, buf);
    fill_pattern(buf, 55, 0, UPDATE_BYTES);
    int cuts = 0, news = 0;
    for (int nth = 1;; nth++) {
        ubi_fixture fx;
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        KT_ASSERT(t, fx.attach() == 0);
        // Pools filled and erasures done first: the cut falls into the operation.
        ubi_volume_handle* h = fx.open(0);
        KT_ASSERT(t, !IS_ERR(h));
        KT_EXPECT_EQ(t, ubi_leb_map(h, 10), 0);
        ubi_close_volume(h);
        KT_EXPECT_EQ(t, ubi_wl_flush(fx.ubi, -1, -1), 0);
        fx.arm(nth, cut_kind::power);
        run(fx, what, buf);
        bool cut = faults.dead;
        fx.power_off();
        KT_ASSERT(t, fx.reattach() == 0);
        bool was_new;
        if (!check(t, fx, what, &was_new)) pr_err("power cut at operation %d\n", nth);
        news += was_new;
        if (!cut) {
            if (what != scenario::move) KT_EXPECT(t, was_new);
            break;
        }
        cuts++;
        KT_ASSERT(t, nth < 64);
    }
    KT_EXPECT(t, cuts > 0);
    vfree(buf);
}

}  // namespace

KTEST_SUITE(power_cut_atomic_change) { power_cut_loop(t, scenario::change); }
KTEST_SUITE(power_cut_wl_move) { power_cut_loop(t, scenario::move); }
KTEST_SUITE(power_cut_volume_update) { power_cut_loop(t, scenario::update); }
