// A UBI device over a RAM flash for the in-image suites: 2048-byte pages,
// 16 KiB eraseblocks, images made by the host's ubinize, and power cuts or
// write failures at a chosen flash operation.
#pragma once

#include <ulvek/ktest.h>
#include <ulvek/ubi.h>
#include <ulvek/mutex.h>
#include <ulvek/random.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include <uapi/mtd/ubi-user.h>

#include "drivers/mtd/tests/ram_flash.h"
#include "drivers/mtd/ubi/ubi.h"
#include "tests/kernel/log-count.h"

extern "C" const u8 ubi_img_volumes[], ubi_img_volumes_end[];
extern "C" const u8 ubi_img_full[], ubi_img_full_end[];

namespace ubi_test {

constexpr unsigned PAGE = 2048;
constexpr unsigned PAGES_PER_PEB = 8;
constexpr unsigned PEB = PAGE * PAGES_PER_PEB;
constexpr int LEB = PEB - 2 * PAGE;

// The bytes make-images.py puts into a volume's image.
inline u8 pattern(int seed, u32 i) { return static_cast<u8>(((i + seed * 7919u) * 2654435761u) >> 24); }
inline void fill_pattern(void* buf, int seed, u32 from, u32 n) {
    for (u32 i = 0; i < n; i++) static_cast<u8*>(buf)[i] = pattern(seed, from + i);
}
inline bool is_pattern(const void* buf, int seed, u32 from, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (static_cast<const u8*>(buf)[i] != pattern(seed, from + i)) return false;
    return true;
}

// What the flash does at the armed operation.
enum class cut_kind { none, fail, power };

struct fault_state {
    int countdown = 0;  // program and erase operations until the armed one (1: the next)
    int repeat = 0;     // operations after the armed one that fail too (cut_kind::fail)
    cut_kind kind = cut_kind::none;
    bool dead = false;  // power is gone: nothing more is programmed or erased
    unsigned ops = 0;   // program and erase operations seen
    int (*write)(mtd_device*, loff_t, size_t, size_t*, const u8*) = nullptr;
    int (*erase)(mtd_device*, erase_request*) = nullptr;
    int (*markbad)(mtd_device*, loff_t) = nullptr;
    ram_flash* flash = nullptr;
};
inline fault_state faults;

// Programs a random part of the page's 1 -> 0 transitions, as a program
// cut short leaves it.
inline void tear_page(u8* cell, const u8* src, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        u8 want = cell[i] & src[i];
        u8 mask = static_cast<u8>(prandom_u32());
        cell[i] = static_cast<u8>((cell[i] & ~mask) | (want & mask));
    }
}

// Writes a sound erase-counter header of the test images' geometry on a PEB.
inline void put_ec_hdr(ram_flash& f, unsigned peb, u64 ec) {
    auto* eh = reinterpret_cast<ubi_ec_hdr*>(f.page_data(peb * PAGES_PER_PEB));
    memset(eh, 0, UBI_EC_HDR_SIZE);
    eh->magic.set(EC_HEADER_MAGIC);
    eh->version = UBI_FORMAT_VERSION;
    eh->ec.set(ec);
    eh->vid_hdr_offset.set(PAGE);
    eh->data_offset.set(2 * PAGE);
    eh->image_seq.set(1234567);
    eh->hdr_crc.set(ubi_crc(eh, UBI_EC_HDR_SIZE_CRC));
}

class ubi_fixture {
public:
    explicit ubi_fixture(unsigned blocks = 128) : f("kt-ubi", blocks, PAGES_PER_PEB, PAGE, 64) {
        f.mtd.write_buffer_size = PAGE;
        faults = fault_state{};
        faults.write = f.mtd.write;
        faults.erase = f.mtd.erase;
        faults.markbad = f.mtd.block_markbad;
        faults.flash = &f;
        f.mtd.write = faulty_write;
        f.mtd.erase = faulty_erase;
        f.mtd.block_markbad = faulty_markbad;
    }
    ~ubi_fixture() {
        if (ubi_num >= 0) detach();
        faults = fault_state{};
    }

    bool ok() { return f.ok() && (f.add() == 0); }

    // Writes a ubinize image at the start of the flash; all-0xFF pages stay
    // erased, as a programmer would leave them.
    void load(const u8* img, const u8* end) {
        size_t len = end - img;
        for (size_t off = 0; off + PAGE <= len; off += PAGE) {
            bool ff = true;
            for (unsigned i = 0; i < PAGE && ff; i++) ff = img[off + i] == 0xFF;
            if (!ff) memcpy(f.page_data(off / PAGE), img + off, PAGE);
        }
    }
    void load_volumes() { load(ubi_img_volumes, ubi_img_volumes_end); }
    // The flash added, the image of volumes on it, and attached.
    bool attach_volumes() {
        if (!ok()) return false;
        load_volumes();
        return attach() == 0;
    }

    int attach(int vid_hdr_offset = 0) {
        mtd_device* m = get_mtd_device(&f.mtd, -1);
        if (IS_ERR(m)) return PTR_ERR(m);
        mutex_lock(&ubi_devices_mutex);
        int r = ubi_attach_mtd_dev(&f.mtd, -1, vid_hdr_offset, 0);
        mutex_unlock(&ubi_devices_mutex);
        if (r < 0) {
            put_mtd_device(m);
            return r;
        }
        ubi_num = r;
        ubi = ubi_devices_peek(r);
        return 0;
    }
    int detach() {
        mutex_lock(&ubi_devices_mutex);
        int r = ubi_detach_mtd_dev(ubi_num, 1);
        mutex_unlock(&ubi_devices_mutex);
        ubi_num = -1;
        ubi = nullptr;
        return r;
    }
    // The power goes: nothing more reaches the flash, and UBI is dropped.
    void power_off() {
        faults.dead = true;
        if (ubi_num >= 0) detach();
    }
    // A power cycle: the flash works again and UBI attaches afresh.
    int reattach() {
        if (ubi_num >= 0) detach();
        faults.dead = false;
        faults.kind = cut_kind::none;
        return attach();
    }

    // The n-th program or erase from now fails (cut_kind::fail; with more
    // than once, so do the ones right after it) or is cut by a power loss
    // (cut_kind::power: torn, and nothing after it happens).
    void arm(int n, cut_kind kind, int times = 1) {
        faults.countdown = n;
        faults.kind = kind;
        faults.repeat = times - 1;
    }

    ubi_volume_handle* open(int vol_id, int mode = UBI_MODE_READWRITE) { return ubi_open_volume(ubi_num, vol_id, mode); }

    ram_flash f;
    int ubi_num = -1;
    ubi_device* ubi = nullptr;

private:
    static ubi_device* ubi_devices_peek(int num) {
        ubi_device* u = ubi_get_device(num);
        if (u) ubi_put_device(u);
        return u;
    }
    // Whether this operation is the armed one; counts it.
    static bool hit() {
        faults.ops++;
        if (faults.kind == cut_kind::none || faults.countdown <= 0) return false;
        if (--faults.countdown) return false;
        if (faults.repeat > 0) {
            faults.repeat--;
            faults.countdown = 1;
        }
        return true;
    }
    static int faulty_write(mtd_device* m, loff_t to, size_t len, size_t* retlen, const u8* buf) {
        if (faults.dead) {
            *retlen = 0;
            return -EIO;
        }
        if (hit()) {
            *retlen = 0;
            if (faults.kind == cut_kind::power) {
                ram_flash* rf = faults.flash;
                // Whole pages before the cut, then one torn page.
                size_t pages = len / PAGE;
                size_t done = pages ? prandom_u32() % pages : 0;
                for (size_t p = 0; p < done; p++) {
                    u8* cell = rf->page_data((to + p * PAGE) / PAGE);
                    for (unsigned i = 0; i < PAGE; i++) cell[i] &= buf[p * PAGE + i];
                }
                if (done < pages) tear_page(rf->page_data((to + done * PAGE) / PAGE), buf + done * PAGE, PAGE);
                faults.dead = true;
            }
            return -EIO;
        }
        return faults.write(m, to, len, retlen, buf);
    }
    static int faulty_erase(mtd_device* m, erase_request* req) {
        if (faults.dead || hit()) {
            if (!faults.dead && faults.kind == cut_kind::power) {
                // Part of the block erased: some pages, and random bits of one.
                ram_flash* rf = faults.flash;
                unsigned first = static_cast<unsigned>(req->address / PAGE);
                unsigned n = prandom_u32() % PAGES_PER_PEB;
                for (unsigned p = 0; p < n; p++) memset(rf->page_data(first + p), 0xFF, PAGE + 64);
                u8* cell = rf->page_data(first + n);
                for (unsigned i = 0; i < PAGE; i++) cell[i] |= static_cast<u8>(prandom_u32());
                faults.dead = true;
            }
            req->state = ERASE_FAILED;
            mtd_erase_callback(req);
            return 0;
        }
        return faults.erase(m, req);
    }
    static int faulty_markbad(mtd_device* m, loff_t ofs) {
        if (faults.dead) return -EIO;
        return faults.markbad(m, ofs);
    }
};

// Creates a volume of `bytes` (alignment 1) under the device mutex, as the
// creation command does after its checks: the new volume's id, or an error.
inline int create_volume(ubi_device* ubi, int vol_id, long long bytes, int type, const char* name) {
    ubi_mkvol_req req = {};
    req.vol_id = vol_id;
    req.alignment = 1;
    req.bytes = bytes;
    req.vol_type = static_cast<s8>(type);
    req.name_len = static_cast<s16>(strlen(name));
    strcpy(req.name, name);
    mutex_lock(&ubi->device_mutex);
    int err = ubi_create_volume(ubi, &req);
    mutex_unlock(&ubi->device_mutex);
    return err ? err : req.vol_id;
}

// A LEB read through the kernel interface, compared with a pattern.
inline bool leb_has_pattern(ubi_volume_handle* h, int lnum, int seed, u32 from, int len) {
    u8* buf = static_cast<u8*>(vmalloc(len));
    if (!buf) return false;
    bool ok = ubi_leb_read(h, lnum, reinterpret_cast<char*>(buf), 0, len, 1) == 0 && is_pattern(buf, seed, from, len);
    vfree(buf);
    return ok;
}

}  // namespace ubi_test
