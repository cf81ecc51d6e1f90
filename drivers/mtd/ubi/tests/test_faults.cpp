// Damaged flash and failing operations: LEB copies a power cut left,
// crafted headers, a volume-table write that fails, a guard that catches a
// bad index, and power cuts at every flash operation of an atomic LEB change.
#include "fixture.h"
#include "tests/kernel/sysfs-files.h"

using namespace ubi_test;

namespace {

// The PEB that holds a LEB, and its page of data at `offset`.
unsigned data_page(ubi_volume* vol, int lnum, int offset = 0) {
    return vol->eba_tbl[lnum] * PAGES_PER_PEB + (vol->ubi->leb_start + offset) / PAGE;
}
unsigned vid_page(ubi_volume* vol, int lnum) { return vol->eba_tbl[lnum] * PAGES_PER_PEB + 1; }

// Rewrites a VID header in place on the RAM flash with a fresh CRC.
void rewrite_vid(ram_flash& f, unsigned page, void (*change)(ubi_vid_hdr*)) {
    auto* vh = reinterpret_cast<ubi_vid_hdr*>(f.page_data(page));
    change(vh);
    vh->hdr_crc.set(ubi_crc(vh, UBI_VID_HDR_SIZE_CRC));
}

}  // namespace

// Two copies of one LEB: the newer wins unless it is a copy whose data CRC
// fails (a change cut short). Both by a full scan (a flash too small for a
// fastmap) and from a fastmap's pool (the new copy was taken after the
// fastmap was written).
KTEST_SUITE(leb_copies) {
    u8* buf = static_cast<u8*>(vmalloc(LEB));
    KT_ASSERT(t, buf);
    fill_pattern(buf, 77, 0, LEB);
    const unsigned sizes[] = {60, 128};
    for (unsigned blocks : sizes) {
        for (int damage = 0; damage < 2; damage++) {
            ubi_fixture fx(blocks);
            KT_ASSERT(t, fx.ok());
            fx.load_volumes();
            KT_ASSERT(t, fx.attach() == 0);
            ubi_volume* vol = fx.ubi->volumes[0];
            ubi_volume_handle* h = fx.open(0);
            KT_ASSERT(t, !IS_ERR(h));
            KT_EXPECT_EQ(t, ubi_leb_map(h, 10), 0);  // fills the pools, writes a fastmap
            KT_EXPECT_EQ(t, ubi_wl_flush(fx.ubi, -1, -1), 0);
            // Keep the old copy on flash: no erasure, no new fastmap.
            fx.ubi->tst_disable_bgt = 1;
            int old_pnum = vol->eba_tbl[1];
            KT_EXPECT_EQ(t, ubi_leb_change(h, 1, buf, LEB), 0);
            int new_pnum = vol->eba_tbl[1];
            KT_EXPECT(t, new_pnum != old_pnum);
            unsigned bad_page = data_page(vol, 1, 4096);
            ubi_close_volume(h);
            fx.power_off();
            if (damage) fx.f.page_data(bad_page)[17] ^= 0x40;

            KT_ASSERT(t, fx.reattach() == 0);
            vol = fx.ubi->volumes[0];
            KT_EXPECT_EQ(t, vol->eba_tbl[1], damage ? old_pnum : new_pnum);
            h = fx.open(0);
            KT_ASSERT(t, !IS_ERR(h));
            if (damage)
                KT_EXPECT(t, leb_has_pattern(h, 1, 1, LEB, LEB));
            else
                KT_EXPECT(t, leb_has_pattern(h, 1, 77, 0, LEB));
            ubi_close_volume(h);
        }
    }
    vfree(buf);
}

// Headers that are sound by their CRC but lie about lengths or volumes
// are refused with a message, never followed.
KTEST_SUITE(crafted_headers) {
    struct {
        const char* what;
        void (*change)(ubi_vid_hdr*);
        const char* message;
    } cases[] = {
        {"copy longer than a LEB",
         [](ubi_vid_hdr* vh) {
             vh->copy_flag = 1;
             vh->data_size.set(0x7FFFFF00);
         },
         "bad data_size"},
        {"user volume id 128", [](ubi_vid_hdr* vh) { vh->vol_id.set(128); }, "bad vol_id"},
        {"negative LEB", [](ubi_vid_hdr* vh) { vh->lnum.set(0x80000000u); }, "negative values"},
        {"huge data_pad", [](ubi_vid_hdr* vh) { vh->data_pad.set(LEB); }, "bad data_pad"},
        {"internal volume of compat 3",
         [](ubi_vid_hdr* vh) {
             vh->vol_id.set(UBI_FIRST_INTERNAL_ID);
             vh->compat = 3;
         },
         "bad compat"},
        {"static LEB past used_ebs",
         [](ubi_vid_hdr* vh) {
             vh->vol_type = VID_TYPE_STATIC;
             vh->used_ebs.set(1);
             vh->lnum.set(1);
             vh->data_size.set(1);
         },
         "too high lnum"},
    };
    for (auto& c : cases) {
        ubi_fixture fx;
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        // PEB 2 holds rootfs LEB 0 in the image.
        rewrite_vid(fx.f, 2 * PAGES_PER_PEB + 1, c.change);
        int before = log_count(c.message);
        int err = fx.attach();
        if (!KT_EXPECT(t, err == -EINVAL)) pr_err("case: %s\n", c.what);
        KT_EXPECT(t, log_count(c.message) > before);
    }

    // A static LEB whose length runs past its volume's usable size.
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    unsigned page = vid_page(fx.ubi->volumes[1], 2);
    fx.detach();
    rewrite_vid(fx.f, page, [](ubi_vid_hdr* vh) { vh->data_size.set(LEB + 1); });
    KT_EXPECT_EQ(t, fx.attach(), -EINVAL);
}

// Erase-counter headers that are sound by their CRC but not valid, and the
// VID header offsets the geometry takes or refuses.
KTEST_SUITE(ec_headers_and_offsets) {
    struct {
        const char* what;
        void (*change)(ubi_ec_hdr*);
        const char* message;  // nullptr: the attach succeeds
    } cases[] = {
        {"counter 0x80000000", [](ubi_ec_hdr* eh) { eh->ec.set(0x80000000ull); }, "bad erase counter 2147483648"},
        {"counter at the limit", [](ubi_ec_hdr* eh) { eh->ec.set(UBI_EC_LIMIT); }, nullptr},
        {"another VID header offset", [](ubi_ec_hdr* eh) { eh->vid_hdr_offset.set(4096); },
         "bad VID header offset 4096, expected 2048"},
        {"another data offset", [](ubi_ec_hdr* eh) { eh->data_offset.set(6144); }, "bad data offset 6144, expected 4096"},
    };
    for (auto& c : cases) {
        printk("ktest: EC header: %s\n", c.what);
        ubi_fixture fx;
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        auto* eh = reinterpret_cast<ubi_ec_hdr*>(fx.f.page_data(2 * PAGES_PER_PEB));
        c.change(eh);
        eh->hdr_crc.set(ubi_crc(eh, UBI_EC_HDR_SIZE_CRC));
        int texts = c.message ? log_count(c.message) : 0;
        int failed = log_count("validation failed for PEB 2");
        if (!c.message) {
            KT_EXPECT_EQ(t, fx.attach(), 0);
            continue;
        }
        KT_EXPECT_EQ(t, fx.attach(), -EINVAL);
        KT_EXPECT_EQ(t, log_count(c.message), texts + 1);
        KT_EXPECT_EQ(t, log_count("validation failed for PEB 2"), failed + 1);
    }

    // A VID header 2 bytes into its unit is refused; 4 bytes in is taken,
    // the data then starting at the next page.
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    int shifts = log_count("unaligned VID header shift 2");
    KT_EXPECT_EQ(t, fx.attach(PAGE + 2), -EINVAL);
    KT_EXPECT_EQ(t, log_count("unaligned VID header shift 2"), shifts + 1);
    KT_ASSERT(t, fx.attach(PAGE + 4) == 0);
    KT_EXPECT_EQ(t, fx.ubi->vid_hdr_aloffset, static_cast<int>(PAGE));
    KT_EXPECT_EQ(t, fx.ubi->vid_hdr_shift, 4);
    KT_EXPECT_EQ(t, fx.ubi->leb_start, static_cast<int>(2 * PAGE));
}

// A memory-guarding check that fails stops the operation and makes the
// device read-only instead of reading out of bounds.
KTEST_SUITE(guard_goes_read_only) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    ubi_volume* vol = fx.ubi->volumes[0];
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    int saved = vol->eba_tbl[0];
    vol->eba_tbl[0] = fx.ubi->peb_count + 1000;  // as a stray write into the table would
    char buf[64];
    int asserts = log_count("UBI assert failed");
    int told = log_count("failed and is now read-only: every write to its volumes fails");
    KT_EXPECT_EQ(t, ubi_leb_read(h, 0, buf, 0, sizeof(buf), 0), -EINVAL);
    KT_EXPECT_EQ(t, log_count("UBI assert failed"), asserts + 1);
    KT_EXPECT_EQ(t, fx.ubi->ro_mode, 1);
    // Said once, in plain words, naming the flash partition.
    KT_EXPECT_EQ(t, log_count("failed and is now read-only: every write to its volumes fails"), told + 1);
    KT_EXPECT_EQ(t, ubi_leb_write(h, 3, buf, 0, 0), 0);
    memset(buf, 0, sizeof(buf));
    vol->eba_tbl[0] = saved;
    KT_EXPECT_EQ(t, ubi_leb_change(h, 0, buf, 0), 0);  // nothing to do
    char* page = static_cast<char*>(kzalloc(PAGE, GFP_KERNEL));
    KT_ASSERT(t, page);
    KT_EXPECT_EQ(t, ubi_leb_change(h, 0, page, PAGE), -EROFS);
    kfree(page);
    ubi_close_volume(h);
}

// A volume-table write that fails leaves memory as flash has it: the
// volume the failed creation asked for exists in neither.
KTEST_SUITE(vtbl_write_failure) {
    for (int nth = 1; nth <= 4; nth++) {
        ubi_fixture fx;
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        // Without bad-block support a failed write is not retried elsewhere.
        fx.f.mtd.block_isbad = nullptr;
        KT_ASSERT(t, fx.attach() == 0);
        fx.ubi->tst_disable_bgt = 1;
        // The first PEB taken fills the pools and writes a fastmap: done
        // here, so that the armed write is one of the table's.
        ubi_volume_handle* h = fx.open(0);
        KT_ASSERT(t, !IS_ERR(h));
        KT_EXPECT_EQ(t, ubi_leb_map(h, 10), 0);
        ubi_close_volume(h);
        // Writes of the two copies: header and table of copy 0, then of copy 1.
        int avail = fx.ubi->avail_pebs, rsvd = fx.ubi->rsvd_pebs;
        fx.arm(nth, cut_kind::fail);
        int err = create_volume(fx.ubi, 5, LEB, UBI_DYNAMIC_VOL, "new");
        KT_EXPECT(t, err < 0);
        bool in_memory = fx.ubi->vtbl[5].reserved_pebs.get() != 0;
        KT_EXPECT(t, !fx.ubi->volumes[5]);
        // The unwound creation gave its PEBs back and left no device or
        // character device behind to clash with a later one.
        KT_EXPECT_EQ(t, fx.ubi->avail_pebs, avail);
        KT_EXPECT_EQ(t, fx.ubi->rsvd_pebs, rsvd);
        char name[16];
        snprintf(name, sizeof(name), "%s_5", fx.ubi->ubi_name);
        device* left = class_find_device(ubi_class, nullptr, name,
                                         [](device* d, const void* n) { return !strcmp(dev_name(d), static_cast<const char*>(n)) ? 1 : 0; });
        KT_EXPECT(t, !left);
        put_device(left);
        KT_ASSERT(t, fx.reattach() == 0);
        bool on_flash = fx.ubi->vtbl[5].reserved_pebs.get() != 0;
        if (!KT_EXPECT_EQ(t, in_memory, on_flash)) pr_err("failed write %d\n", nth);
    }
}

// A volume whose device cannot be registered (its name is taken in the
// class): an attach fails cleanly, unregistering only the volumes that got
// a device, and succeeds once the name is free again; so does a creation.
KTEST_SUITE(attach_volume_registration_fails) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    int num = fx.ubi_num;
    KT_ASSERT(t, fx.detach() == 0);
    device* squatter = device_create(ubi_class, nullptr, 0, nullptr, "ubi%d_1", num);
    KT_ASSERT(t, !IS_ERR(squatter));
    int cannot = log_count("cannot add volume 1");
    KT_EXPECT(t, fx.attach() != 0);
    KT_EXPECT_EQ(t, log_count("cannot add volume 1"), cannot + 1);
    KT_EXPECT(t, !ubi_get_device(num));
    device_unregister(squatter);
    KT_ASSERT(t, fx.attach() == 0);
    KT_EXPECT_EQ(t, fx.ubi->vol_count - UBI_INT_VOL_COUNT, 3);
    ubi_volume_handle* h = fx.open(1, UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT(t, leb_has_pattern(h, 0, 2, 0, LEB));
    ubi_close_volume(h);

    // The same for a new volume: refused, its PEBs given back, and made
    // once the name is free.
    h = fx.open(2, UBI_MODE_EXCLUSIVE);  // the volume that took the free PEBs
    KT_ASSERT(t, !IS_ERR(h));
    mutex_lock(&fx.ubi->device_mutex);
    KT_EXPECT_EQ(t, ubi_resize_volume(h, 4), 0);
    mutex_unlock(&fx.ubi->device_mutex);
    ubi_close_volume(h);
    squatter = device_create(ubi_class, nullptr, 0, nullptr, "ubi%d_5", fx.ubi_num);
    KT_ASSERT(t, !IS_ERR(squatter));
    int avail = fx.ubi->avail_pebs;
    int cannot_register = log_count("cannot register device");
    KT_EXPECT(t, create_volume(fx.ubi, 5, LEB, UBI_DYNAMIC_VOL, "new") < 0);
    KT_EXPECT(t, !fx.ubi->volumes[5] && fx.ubi->avail_pebs == avail);
    KT_EXPECT_EQ(t, log_count("cannot register device"), cannot_register + 1);
    device_unregister(squatter);
    KT_EXPECT_EQ(t, create_volume(fx.ubi, 5, LEB, UBI_DYNAMIC_VOL, "new"), 5);
    KT_EXPECT(t, fx.ubi->volumes[5] != nullptr);
}

namespace {

// Volume 0 of an attached fixture opened for writing, with the pools
// filled (and the fastmap written) so that the next programs are a
// write's own; an unmapped LEB of it (-1 if none) and a page of the
// seed's pattern to write there.
struct leb_write_case {
    explicit leb_write_case(int seed) {
        buf = static_cast<u8*>(vmalloc(PAGE));
        if (!buf || !fx.attach_volumes()) return;
        fill_pattern(buf, seed, 0, PAGE);
        fx.ubi->tst_disable_bgt = 1;
        ubi_volume* vol = fx.ubi->volumes[0];
        h = fx.open(0);
        if (IS_ERR(h)) {
            h = nullptr;
            return;
        }
        if (ubi_leb_map(h, 10)) return;
        // Erasures the map queued (the old fastmap's blocks) run now, not
        // in the middle of the write the case counts programs of.
        if (ubi_wl_flush(fx.ubi, -1, -1)) return;
        int l = 11;
        while (l < vol->reserved_pebs && vol->eba_tbl[l] >= 0) l++;
        if (l < vol->reserved_pebs) lnum = l;
    }
    ~leb_write_case() {
        if (h) ubi_close_volume(h);
        vfree(buf);
    }
    leb_write_case(const leb_write_case&) = delete;
    leb_write_case& operator=(const leb_write_case&) = delete;
    int write(int offset) { return ubi_leb_write(h, lnum, reinterpret_cast<const char*>(buf), offset, PAGE); }

    ubi_fixture fx;
    ubi_volume_handle* h = nullptr;
    int lnum = -1;
    u8* buf = nullptr;
};

}  // namespace

// A write to an unmapped LEB whose data program fails with -EIO: the
// warning says which LEB and offset were lost on that PEB, and the write is
// done again on another PEB.
KTEST_SUITE(leb_write_retried_elsewhere) {
    leb_write_case w(5);
    KT_ASSERT(t, w.lnum >= 0);
    w.fx.arm(2, cut_kind::fail);  // the VID header goes, the data program fails
    KT_EXPECT_EQ(t, w.write(0), 0);
    char want[80];
    snprintf(want, sizeof want, "failed to write %d bytes at offset 0 of LEB 0:%d, PEB ", PAGE, w.lnum);
    // The failed write's dumps fill the log window: the lines are found by
    // their own text (this LEB number is written nowhere else).
    KT_EXPECT(t, log_count(want) == 1);
    KT_EXPECT(t, log_count("try another PEB", want) == 1);
    KT_EXPECT(t, leb_has_pattern(w.h, w.lnum, 5, 0, PAGE));
    KT_EXPECT(t, !w.fx.ubi->ro_mode);
}

// A program into a mapped LEB that fails, and every PEB the data is then
// moved to failing as well: recovery gives up after its last attempt and
// returns the error, without announcing another.
KTEST_SUITE(leb_recovery_gives_up) {
    leb_write_case w(6);
    KT_ASSERT(t, w.lnum >= 0);
    KT_EXPECT_EQ(t, w.write(0), 0);
    w.fx.arm(1, cut_kind::fail, 64);
    KT_EXPECT_EQ(t, w.write(PAGE), -EIO);
    faults.kind = cut_kind::none;
    // The failures' dumps fill the log window: the last attempt's warning
    // is found by its own text, and nothing more is announced after it.
    KT_EXPECT(t, log_count("failed to write to PEB") >= 1);
    KT_EXPECT_EQ(t, log_count("try again", "try_recover_peb: failed to write to PEB"), 0);
}

// A static volume's LEB that reads uncorrectably is read again with its
// data CRC checked and its PEB is scrubbed, also when the second read is
// clean; a dynamic volume's LEB gives the error to its user.
KTEST_SUITE(uncorrectable_leb_reads) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    u8* buf = static_cast<u8*>(vmalloc(LEB));
    KT_ASSERT(t, buf);
    const int reads = UBI_FLASH_RETRIES + 1;  // every attempt of the first read fails

    ubi_volume_handle* h = fx.open(1, UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(h));
    ubi_volume* vol = fx.ubi->volumes[1];
    int old_pnum = vol->eba_tbl[0];
    fx.f.make_uncorrectable(data_page(vol, 0), reads);
    KT_EXPECT_EQ(t, ubi_leb_read(h, 0, reinterpret_cast<char*>(buf), 0, LEB, 0), 0);
    KT_EXPECT(t, is_pattern(buf, 2, 0, LEB));
    for (int i = 0; i < 8 && fx.ubi->works_count; i++) KT_EXPECT_EQ(t, ubi_wl_flush(fx.ubi, -1, -1), 0);
    KT_EXPECT(t, vol->eba_tbl[0] >= 0 && vol->eba_tbl[0] != old_pnum);
    ubi_close_volume(h);

    h = fx.open(0, UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(h));
    vol = fx.ubi->volumes[0];
    old_pnum = vol->eba_tbl[0];
    fx.f.make_uncorrectable(data_page(vol, 0), reads);
    KT_EXPECT_EQ(t, ubi_leb_read(h, 0, reinterpret_cast<char*>(buf), 0, LEB, 0), -EBADMSG);
    KT_EXPECT_EQ(t, ubi_wl_flush(fx.ubi, -1, -1), 0);
    KT_EXPECT_EQ(t, vol->eba_tbl[0], old_pnum);
    ubi_close_volume(h);
    vfree(buf);
}

// What attaching refuses, or keeps out of use, rather than guess: PEBs of a
// sound erase counter whose VID header is corrupt over data (kept, up to a
// twentieth of the device), two copies of a LEB of one sequence number, a
// flash of nothing but empty PEBs and ECC errors, and a static volume with
// a LEB missing (attached, marked corrupted). A device of 60 PEBs, so that
// no fastmap stands in for the scan.
KTEST_SUITE(attach_refusals) {
    constexpr unsigned blocks = 60;
    const unsigned image_pebs = (ubi_img_volumes_end - ubi_img_volumes + PEB - 1) / PEB;
    KT_ASSERT(t, image_pebs + 4 <= 40);

    // 60 / 20 = 3 corrupted PEBs are too many; 2 are kept untouched.
    static constexpr unsigned corrupted[] = {2, 3};
    for (unsigned n : corrupted) {
        ubi_fixture fx(blocks);
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        for (unsigned i = 0; i < n; i++) {
            unsigned peb = 40 + i;
            put_ec_hdr(fx.f, peb, 1);
            memset(fx.f.page_data(peb * PAGES_PER_PEB + 1), 0x5A, PAGE);
            memset(fx.f.page_data(peb * PAGES_PER_PEB + 2), 0x33, PAGE);
        }
        int refused = log_count("too many corrupted PEBs, refusing");
        if (n == 3) {
            KT_EXPECT_EQ(t, fx.attach(), -EINVAL);
            KT_EXPECT_EQ(t, log_count("too many corrupted PEBs, refusing"), refused + 1);
            continue;
        }
        KT_ASSERT(t, fx.attach() == 0);
        KT_EXPECT_EQ(t, fx.ubi->corr_peb_count, 2);
        KT_EXPECT_EQ(t, ubi_wl_flush(fx.ubi, -1, -1), 0);
        KT_EXPECT(t, fx.f.page_data(40 * PAGES_PER_PEB + 2)[100] == 0x33 &&
                         fx.f.page_data(41 * PAGES_PER_PEB + 2)[100] == 0x33);
    }

    // A LEB found twice with one sequence number, then with 0 in both.
    static constexpr unsigned copies[] = {2, 45};
    for (int zero = 0; zero < 2; zero++) {
        ubi_fixture fx(blocks);
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        // PEB 2 holds rootfs LEB 0 in the image.
        for (unsigned pg = 0; pg < PAGES_PER_PEB; pg++)
            memcpy(fx.f.page_data(45 * PAGES_PER_PEB + pg), fx.f.page_data(2 * PAGES_PER_PEB + pg), PAGE);
        // (ubinize writes every header with sequence number 0.)
        auto numbered = [](ubi_vid_hdr* vh) { vh->sqnum.set(77); };
        auto zeroed = [](ubi_vid_hdr* vh) { vh->sqnum.set(0); };
        for (unsigned peb : copies) rewrite_vid(fx.f, peb * PAGES_PER_PEB + 1, zero ? +zeroed : +numbered);
        const char* text = zero ? "unsupported on-flash UBI format" : "two LEBs with same sequence number";
        int before = log_count(text);
        KT_EXPECT_EQ(t, fx.attach(), -EINVAL);
        KT_EXPECT_EQ(t, log_count(text), before + 1);
    }

    // Nothing but empty PEBs and, on both headers, ECC errors: with 3 such
    // PEBs the flash is not taken for empty (it may hold other data), with
    // 2 it is formatted.
    static constexpr unsigned ecc_errors[] = {3, 2};
    for (unsigned n : ecc_errors) {
        ubi_fixture fx(blocks);
        KT_ASSERT(t, fx.ok());
        for (unsigned i = 0; i < n; i++)
            for (unsigned pg = 0; pg < 2; pg++)
                for (unsigned b = 0; b < 5; b++) fx.f.flip((10 + i) * PAGES_PER_PEB + pg, b, 0);
        const char* text = n == 3 ? "is not UBI-formatted" : "empty MTD device detected";
        int before = log_count(text);
        KT_EXPECT_EQ(t, fx.attach(), n == 3 ? -EINVAL : 0);
        KT_EXPECT_EQ(t, log_count(text), before + 1);
    }

    // A static volume with one of its LEBs gone.
    ubi_fixture fx(blocks);
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    int pnum = fx.ubi->volumes[1]->eba_tbl[0];
    fx.detach();
    for (unsigned pg = 0; pg < PAGES_PER_PEB; pg++) memset(fx.f.page_data(pnum * PAGES_PER_PEB + pg), 0xFF, PAGE);
    int misses = log_count("static volume 1 misses 1 LEBs - corrupted");
    KT_ASSERT(t, fx.attach() == 0);
    KT_EXPECT_EQ(t, log_count("static volume 1 misses 1 LEBs - corrupted"), misses + 1);
    KT_EXPECT_EQ(t, fx.ubi->volumes[1]->corrupted, 1u);
}

namespace {

// Record `idx` of the volume-table copy on a PEB (the table starts the
// data area, its first records in one page).
ubi_vtbl_record* vtbl_record(ram_flash& f, int pnum, int idx) {
    return reinterpret_cast<ubi_vtbl_record*>(f.page_data(pnum * PAGES_PER_PEB + 2)) + idx;
}
void reseal(ubi_vtbl_record* r) { r->crc.set(ubi_crc(r, UBI_VTBL_RECORD_SIZE_CRC)); }

}  // namespace

// The two copies of the volume table: one lost or with a bad record CRC is
// rewritten from the other; both bad, two volumes of one name or an empty
// slot that is not all zeros refuse the attach. 60 PEBs: no fastmap.
KTEST_SUITE(vtbl_copies) {
    enum class harm { copy1_gone, copy0_crc, both_crc, same_name, dirty_empty_slot };
    static const struct {
        harm what;
        int ret;
        const char* text;
        const char* text2;
        int times2;  // how often text2 is printed
    } cases[] = {
        {harm::copy1_gone, 0, "volume table copy #2 is corrupted", "volume table was restored", 1},
        {harm::copy0_crc, 0, "volume table copy #1 is corrupted", "bad CRC at record 0", 1},
        {harm::both_crc, -EINVAL, "both volume tables are corrupted", "bad CRC at record 0", 2},
        {harm::same_name, -EINVAL, "volumes 0 and 2 have the same name \"rootfs\"", nullptr, 0},
        {harm::dirty_empty_slot, -EINVAL, "volume table check failed: record 5, error 2", nullptr, 0},
    };
    for (const auto& c : cases) {
        printk("ktest: volume table case %d\n", static_cast<int>(c.what));
        ubi_fixture fx(60);
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        KT_ASSERT(t, fx.attach() == 0);
        ubi_volume* layout = fx.ubi->volumes[fx.ubi->vtbl_slots];
        int copy[2] = {layout->eba_tbl[0], layout->eba_tbl[1]};
        fx.detach();
        switch (c.what) {
        case harm::copy1_gone:
            for (unsigned pg = 0; pg < PAGES_PER_PEB; pg++) memset(fx.f.page_data(copy[1] * PAGES_PER_PEB + pg), 0xFF, PAGE);
            break;
        case harm::copy0_crc: vtbl_record(fx.f, copy[0], 0)->reserved_pebs.set(7); break;
        case harm::both_crc:
            for (int p : copy) vtbl_record(fx.f, p, 0)->reserved_pebs.set(7);
            break;
        case harm::same_name:
            for (int p : copy) {
                ubi_vtbl_record* r = vtbl_record(fx.f, p, 2);
                memset(r->name, 0, sizeof r->name);
                strcpy(r->name, "rootfs");
                r->name_len.set(6);
                reseal(r);
            }
            break;
        case harm::dirty_empty_slot:
            for (int p : copy) {
                ubi_vtbl_record* r = vtbl_record(fx.f, p, 5);
                r->flags = 1;
                reseal(r);
            }
            break;
        }
        int n1 = log_count(c.text), n2 = c.text2 ? log_count(c.text2) : 0;
        KT_EXPECT_EQ(t, fx.attach(), c.ret);
        KT_EXPECT_EQ(t, log_count(c.text), n1 + 1);
        if (c.text2) KT_EXPECT_EQ(t, log_count(c.text2), n2 + c.times2);
        if (c.ret) continue;
        // Repaired: both copies sound on flash, the volumes as they were.
        KT_EXPECT_EQ(t, fx.ubi->volumes[0]->reserved_pebs, 20);
        KT_EXPECT(t, !strcmp(fx.ubi->volumes[1]->name, "kernel"));
        fx.detach();
        int again = log_count("is corrupted");
        KT_ASSERT(t, fx.attach() == 0);
        KT_EXPECT_EQ(t, log_count("is corrupted"), again);
        layout = fx.ubi->volumes[fx.ubi->vtbl_slots];
        KT_EXPECT(t, layout->eba_tbl[0] >= 0 && layout->eba_tbl[1] >= 0);
    }
}

// PEBs that go bad on erasure are marked bad and paid for from the bad-PEB
// reserve; with the reserve spent and no PEB available, the device goes
// read-only. 60 PEBs: a reserve of 2, none available after the auto-resize.
KTEST_SUITE(erase_goes_bad) {
    ubi_fixture fx(60);
    KT_ASSERT(t, fx.attach_volumes());
    ubi_device* ubi = fx.ubi;
    KT_ASSERT(t, ubi->beb_rsvd_pebs == 2 && ubi->avail_pebs == 0);
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    static const struct {
        const char* text;
        int reserve, ro;
    } steps[] = {
        {"1 PEBs left in the reserve", 1, 0},
        {"last PEB from the reserve was used", 0, 0},
        {"no reserved/available physical eraseblocks", 0, 1},
    };
    int lnum = 0;
    for (const auto& s : steps) {
        int good = ubi->good_peb_count, bad = ubi->bad_peb_count;
        int pnum = fx.ubi->volumes[0]->eba_tbl[lnum];
        KT_ASSERT(t, pnum >= 0);
        fx.f.set_bad(pnum);  // its erasures fail from now on
        int told = log_count(s.text);
        KT_EXPECT_EQ(t, ubi_leb_unmap(h, lnum++), 0);
        ignore_result(ubi_wl_flush(ubi, -1, -1));
        KT_EXPECT_EQ(t, log_count(s.text), told + 1);
        KT_EXPECT_EQ(t, ubi->beb_rsvd_pebs, s.reserve);
        KT_EXPECT_EQ(t, ubi->ro_mode, s.ro);
        KT_EXPECT_EQ(t, ubi->bad_peb_count, bad + (s.ro ? 0 : 1));
        KT_EXPECT_EQ(t, ubi->good_peb_count, good - (s.ro ? 0 : 1));
    }
    ubi_close_volume(h);
}

// The debug knobs through their files: read as a digit and a newline, set
// by a leading "1" or "0" with the whole write taken, anything else EINVAL;
// with chk_io on, a write over bytes already written is caught.
KTEST_SUITE(debug_knobs) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    sysfs_files dbg("/kt-ubi-dbg", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    char path[64], text[16];
    auto knob = [&](const char* name) {
        snprintf(path, sizeof path, "ubi/ubi%d/%s", fx.ubi_num, name);
        return path;
    };
    KT_EXPECT_EQ(t, dbg.read(knob("tst_disable_bgt"), text, sizeof text), 2);
    KT_EXPECT_STREQ(t, text, "0\n");
    KT_EXPECT_EQ(t, dbg.write(knob("chk_io"), "1\n"), 2);
    KT_EXPECT_EQ(t, fx.ubi->chk_io, 1u);
    KT_EXPECT_EQ(t, dbg.write(knob("chk_io"), "x"), -EINVAL);
    KT_EXPECT_EQ(t, fx.ubi->chk_io, 1u);
    KT_EXPECT_EQ(t, dbg.read(knob("chk_io"), text, sizeof text), 2);
    KT_EXPECT_STREQ(t, text, "1\n");
    char long_write[101];
    memset(long_write, 'z', 100);
    long_write[0] = '0';
    long_write[100] = 0;
    KT_EXPECT_EQ(t, dbg.write(knob("chk_gen"), long_write), 100);
    KT_EXPECT_EQ(t, fx.ubi->chk_gen, 0u);

    // LEB 3 of rootfs is written once, then again over the same page.
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    u8* page = static_cast<u8*>(kmalloc(PAGE, GFP_KERNEL));
    KT_ASSERT(t, page);
    memset(page, 0x42, PAGE);
    KT_EXPECT_EQ(t, ubi_leb_write(h, 3, page, 0, PAGE), 0);
    int caught = log_count("does not contain all 0xFF bytes");
    KT_EXPECT_EQ(t, ubi_leb_write(h, 3, page, 0, PAGE), -EINVAL);
    KT_EXPECT_EQ(t, log_count("does not contain all 0xFF bytes"), caught + 1);
    kfree(page);
    ubi_close_volume(h);
}
