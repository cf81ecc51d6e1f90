// Fastmap: a detach writes one, the next attach uses it and finds what a
// full scan finds; a damaged or lying fastmap falls back to a full scan.
#include "fixture.h"

using namespace ubi_test;

namespace {

// Every volume's LEB map, to compare two attaches.
// Kept off the stack: a test thread's stack is small.
struct leb_maps {
    int n = 0;
    int* pnum = static_cast<int*>(kmalloc(512 * sizeof(int), GFP_KERNEL));
    ~leb_maps() { kfree(pnum); }
    void take(const ubi_device* ubi) {
        n = 0;
        if (!pnum) return;
        for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
            const ubi_volume* vol = ubi->volumes[i];
            if (!vol) continue;
            for (int l = 0; l < vol->reserved_pebs && n < 512; l++) pnum[n++] = vol->eba_tbl[l];
        }
    }
    bool operator==(const leb_maps& o) const { return pnum && o.pnum && n == o.n && !memcmp(pnum, o.pnum, n * sizeof(int)); }
};

// The highest sequence number of any VID header on the flash, and whether
// two headers carry the same one.
struct sqnum_survey {
    unsigned long long max = 0;
    bool twice = false;
};
sqnum_survey survey_sqnums(ubi_fixture& fx) {
    sqnum_survey s;
    unsigned blocks = static_cast<unsigned>(fx.f.mtd.size / PEB);
    auto* seen = static_cast<unsigned long long*>(kmalloc(blocks * sizeof(unsigned long long), GFP_KERNEL));
    if (!seen) return s;
    unsigned n = 0;
    for (unsigned b = 0; b < blocks; b++) {
        const u8* h = fx.f.page_data(b * PAGES_PER_PEB + 1);
        if (h[0] != 'U' || h[1] != 'B' || h[2] != 'I' || h[3] != '!') continue;
        unsigned long long q = 0;
        for (int i = 0; i < 8; i++) q = q << 8 | h[40 + i];
        // Images made on the host number every header 0.
        for (unsigned k = 0; q && k < n; k++)
            if (seen[k] == q) s.twice = true;
        seen[n++] = q;
        if (q > s.max) s.max = q;
    }
    kfree(seen);
    return s;
}

// Writes through the kernel interface so that pools and the fastmap change.
void churn(ubi_fixture& fx, int rounds) {
    ubi_volume_handle* h = fx.open(0);
    if (IS_ERR(h)) return;
    u8* buf = static_cast<u8*>(vmalloc(LEB));
    for (int i = 0; buf && i < rounds; i++) {
        fill_pattern(buf, 100 + i, 0, LEB);
        ignore_result(ubi_leb_change(h, 3 + i % 4, buf, LEB));
    }
    vfree(buf);
    ubi_close_volume(h);
}

}  // namespace

KTEST_SUITE(fastmap_attach) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    KT_EXPECT(t, !fx.ubi->fm_disabled);
    churn(fx, 12);

    // The detach writes the fastmap; the next attach reads it.
    KT_ASSERT(t, fx.reattach() == 0);
    KT_ASSERT(t, fx.ubi->fm != nullptr);  // set at attach only by a fastmap read
    KT_EXPECT(t, log_count("attached by fastmap") > 0);
    fx.ubi->tst_disable_bgt = 1;  // no move changes the maps from here on
    leb_maps fast;
    fast.take(fx.ubi);
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT(t, leb_has_pattern(h, 0, 1, 0, LEB));
    KT_EXPECT(t, leb_has_pattern(h, 3 + 11 % 4, 111, 0, LEB));
    ubi_close_volume(h);

    // One flipped byte in that fastmap: a full scan, which finds the same.
    int anchor = fx.ubi->fm->e[0]->pnum;
    fx.ubi->fm_disabled = 1;  // keep the fastmap this attach read
    KT_ASSERT(t, fx.detach() == 0);
    fx.f.page_data(anchor * PAGES_PER_PEB + 2)[400] ^= 0x01;
    // The fastmap's headers carry the newest sequence numbers.
    sqnum_survey before = survey_sqnums(fx);
    unsigned long long newest = before.max;
    KT_EXPECT(t, !before.twice);
    KT_ASSERT(t, fx.attach() == 0);
    KT_EXPECT(t, fx.ubi->fm == nullptr);
    KT_EXPECT(t, log_count("Attach by fastmap failed, doing a full scan!") > 0);
    // The damaged fastmap waits for its erasure with its numbers: the scan
    // counted them, so none is handed out again.
    KT_EXPECT(t, fx.ubi->global_sqnum > newest);
    KT_EXPECT(t, !survey_sqnums(fx).twice);
    leb_maps scanned;
    scanned.take(fx.ubi);
    KT_EXPECT(t, scanned == fast);
}

// Numbers in a fastmap are checked against the device: a fastmap whose CRC
// is right but whose entries name PEBs past the end is not followed.
KTEST_SUITE(fastmap_lies) {
    struct {
        const char* what;
        // Changes the image (whose super block is at 0) and returns false
        // when the image has no such record.
        bool (*change)(char* img, size_t size);
    } cases[] = {
        {"free entry past the device",
         [](char* img, size_t) {
             auto* hdr = reinterpret_cast<ubi_fm_header*>(img + sizeof(ubi_fm_super));
             if (hdr->free_peb_count.get() == 0) return false;
             auto* ec = reinterpret_cast<ubi_fm_ec_entry*>(img + sizeof(ubi_fm_super) + sizeof(ubi_fm_header) +
                                                          2 * sizeof(ubi_fm_pool_record));
             ec->pnum.set(100000);
             return true;
         }},
        {"huge free count",
         [](char* img, size_t) {
             auto* hdr = reinterpret_cast<ubi_fm_header*>(img + sizeof(ubi_fm_super));
             hdr->free_peb_count.set(0x40000000);
             return true;
         }},
        {"pool entry past the device",
         [](char* img, size_t) {
             auto* pool = reinterpret_cast<ubi_fm_pool_record*>(img + sizeof(ubi_fm_super) + sizeof(ubi_fm_header));
             pool->size.set(1);
             pool->pebs[0].set(0x7FFFFFF0);
             return true;
         }},
        {"EBA record longer than the image",
         [](char* img, size_t size) {
             auto* hdr = reinterpret_cast<ubi_fm_header*>(img + sizeof(ubi_fm_super));
             size_t pos = sizeof(ubi_fm_super) + sizeof(ubi_fm_header) + 2 * sizeof(ubi_fm_pool_record) +
                          sizeof(ubi_fm_ec_entry) * (hdr->free_peb_count.get() + hdr->used_peb_count.get() +
                                                     hdr->scrub_peb_count.get() + hdr->erase_peb_count.get());
             if (pos + 40 > size) return false;
             auto* eba = reinterpret_cast<ubi_fm_eba_record*>(img + pos + sizeof(ubi_fm_vol_header));
             eba->reserved_pebs.set(0x1000000);
             return true;
         }},
        {"pool size above the maximum",
         [](char* img, size_t) {
             auto* pool = reinterpret_cast<ubi_fm_pool_record*>(img + sizeof(ubi_fm_super) + sizeof(ubi_fm_header) +
                                                                sizeof(ubi_fm_pool_record));
             pool->size.set(300);
             return true;
         }},
    };
    for (auto& c : cases) {
        ubi_fixture fx;
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        KT_ASSERT(t, fx.attach() == 0);
        churn(fx, 2);
        KT_ASSERT(t, fx.detach() == 0);  // writes a fastmap

        // Attach from it, and keep it: no new fastmap at this detach.
        KT_ASSERT(t, fx.attach() == 0);
        KT_ASSERT(t, fx.ubi->fm && fx.ubi->fm->used_blocks == 1);
        int anchor = fx.ubi->fm->e[0]->pnum;
        size_t size = fx.ubi->fm_size;
        fx.ubi->tst_disable_bgt = 1;
        leb_maps before;
        before.take(fx.ubi);
        fx.ubi->fm_disabled = 1;
        KT_ASSERT(t, fx.detach() == 0);

        // Edit the image, with its CRC made right again.
        char* img = static_cast<char*>(vmalloc(size));
        KT_ASSERT(t, img);
        for (size_t p = 0; p < size / PAGE; p++) memcpy(img + p * PAGE, fx.f.page_data(anchor * PAGES_PER_PEB + 2 + p), PAGE);
        auto* sb = reinterpret_cast<ubi_fm_super*>(img);
        bool changed = c.change(img, size);
        if (changed) {
            sb->data_crc.set(0);
            sb->data_crc.set(ubi_crc(img, size));
            // Program the edited image on a freshly erased copy of the block.
            for (unsigned p = 2; p < PAGES_PER_PEB; p++) memset(fx.f.page_data(anchor * PAGES_PER_PEB + p), 0xFF, PAGE);
            for (size_t p = 0; p < size / PAGE; p++)
                memcpy(fx.f.page_data(anchor * PAGES_PER_PEB + 2 + p), img + p * PAGE, PAGE);
        }
        vfree(img);
        KT_ASSERT(t, fx.attach() == 0);
        if (changed && !KT_EXPECT(t, fx.ubi->fm == nullptr)) pr_err("case: %s\n", c.what);
        leb_maps after;
        after.take(fx.ubi);
        KT_EXPECT(t, after == before);
    }
}

// A LEB change in flight while a fastmap is written: its PEB is taken, so
// listed as used, but no LEB table names it yet. A power cut after the
// change ends and before the next fastmap leaves the flash so. The attach
// still goes by the fastmap and reads that PEB's headers: written, it holds
// the LEB; never written, it is free.
KTEST_SUITE(fastmap_change_in_flight) {
    for (int written = 1; written >= 0; written--) {
        ubi_fixture fx;
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        KT_ASSERT(t, fx.attach() == 0);
        churn(fx, 12);  // frees PEBs a fastmap's anchor can take
        KT_ASSERT(t, fx.reattach() == 0 && fx.ubi->fm);
        ubi_device* ubi = fx.ubi;
        ubi->tst_disable_bgt = 1;
        ubi_volume* vol = ubi->volumes[0];
        KT_ASSERT(t, vol && vol->vol_id == 0);
        int lnum = 0;
        while (lnum < vol->reserved_pebs && vol->eba_tbl[lnum] >= 0) lnum++;
        KT_ASSERT(t, lnum < vol->reserved_pebs);

        int pnum = ubi_wl_get_peb(ubi);
        KT_ASSERT(t, pnum >= 0);
        if (written) {
            ubi_vid_hdr* vh = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
            u8* buf = static_cast<u8*>(vmalloc(LEB));
            KT_ASSERT(t, vh && buf);
            vh->vol_type = VID_TYPE_DYNAMIC;
            vh->sqnum.set(ubi_next_sqnum(ubi));
            vh->vol_id.set(0);
            vh->lnum.set(lnum);
            vh->data_pad.set(vol->data_pad);
            fill_pattern(buf, 77, 0, LEB);
            KT_EXPECT(t, ubi_io_write_vid_hdr(ubi, pnum, vh) == 0);
            KT_EXPECT(t, ubi_io_write_data(ubi, buf, pnum, 0, LEB) == 0);
            ubi_free_vid_hdr(ubi, vh);
            vfree(buf);
        }
        KT_ASSERT(t, ubi_update_fastmap(ubi) == 0);
        if (written) vol->eba_tbl[lnum] = pnum;  // the change ends
        ubi->fm_disabled = 1;                    // and the power goes
        KT_ASSERT(t, fx.detach() == 0);

        int fallbacks = log_count("Attach by fastmap failed, doing a full scan!");
        KT_ASSERT(t, fx.attach() == 0);
        KT_EXPECT(t, fx.ubi->fm != nullptr);
        KT_EXPECT_EQ(t, log_count("Attach by fastmap failed, doing a full scan!"), fallbacks);
        ubi_volume_handle* h = fx.open(0);
        KT_ASSERT(t, !IS_ERR(h));
        if (written) KT_EXPECT(t, leb_has_pattern(h, lnum, 77, 0, LEB));
        else KT_EXPECT_EQ(t, ubi_is_mapped(h, lnum), 0);
        ubi_close_volume(h);
    }
}

// A freshly flashed image whose data fills every PEB an anchor may take, as
// the box's own image does: the first fastmap has no anchor at attach and
// waits, without an error, until wear levelling has moved data off one and
// erased it; then it is written, and the next attach goes by it.
KTEST_SUITE(fastmap_first_waits_for_anchor) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load(ubi_img_full, ubi_img_full_end);
    const char* mark = "ubi-test: first fastmap";
    pr_info("%s\n", mark);
    KT_ASSERT(t, fx.attach() == 0);
    ubi_device* ubi = fx.ubi;
    KT_EXPECT(t, ubi->volumes[0] && ubi->volumes[0]->reserved_pebs > 64);  // auto-resized
    for (int round = 0; round < 8 && !ubi->fm; round++) {
        KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
        flush_work(&ubi->fm_work);
    }
    KT_ASSERT(t, ubi->fm != nullptr);
    KT_EXPECT(t, ubi->fm->e[0]->pnum < FM_ANCHOR_LIMIT);
    KT_EXPECT_EQ(t, log_count("could not find any anchor PEB", mark), 0);
    KT_EXPECT_EQ(t, log_count("Unable to write new fastmap", mark), 0);

    ubi->tst_disable_bgt = 1;
    leb_maps before;
    before.take(ubi);
    ubi->fm_disabled = 1;  // the next attach reads the fastmap written above
    KT_ASSERT(t, fx.detach() == 0);
    pr_info("%s: reattach\n", mark);
    KT_ASSERT(t, fx.attach() == 0);
    KT_EXPECT_EQ(t, log_count("attached by fastmap", mark), 1);
    leb_maps after;
    after.take(fx.ubi);
    KT_EXPECT(t, after == before);
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT(t, leb_has_pattern(h, 0, 3, 0, LEB) && leb_has_pattern(h, 63, 3, 63 * LEB, LEB));
    ubi_close_volume(h);
}

// A fastmap write that fails after its new anchor was taken: the old anchor
// has gone back for erasure but still holds the old fastmap, whose pools do
// not list the PEBs refilled since. The new anchor voids it, so the next
// attach scans and finds a LEB written after the failure.
KTEST_SUITE(fastmap_write_fails_after_new_anchor) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    churn(fx, 12);  // frees PEBs a new anchor can take
    KT_ASSERT(t, fx.reattach() == 0 && fx.ubi->fm);
    ubi_device* ubi = fx.ubi;
    ubi->tst_disable_bgt = 1;  // the old anchor waits for its erasure
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    int old_anchor = ubi->fm->e[0]->pnum;

    fx.arm(1, cut_kind::fail);  // the new anchor's VID header
    KT_EXPECT_EQ(t, ubi_update_fastmap(ubi), 0);
    KT_EXPECT(t, !ubi->ro_mode);
    KT_EXPECT(t, ubi->fm && ubi->fm->e[0] && ubi->fm->e[0]->pnum != old_anchor);
    churn(fx, 1);  // LEB 3 in a PEB from the refilled pool

    ubi->fm_disabled = 1;  // no new fastmap hides the voided one
    KT_ASSERT(t, fx.detach() == 0);
    const char* mark = "ubi-test: attach after a failed fastmap write";
    pr_info("%s\n", mark);
    KT_ASSERT(t, fx.attach() == 0);
    KT_EXPECT_EQ(t, log_count("Attach by fastmap failed, doing a full scan!", mark), 1);
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT(t, leb_has_pattern(h, 3, 100, 0, LEB));
    ubi_close_volume(h);
}
