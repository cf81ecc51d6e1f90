// A flash device in RAM for in-image tests of the flash core and of its
// users: NAND-like pages with spare areas, erase blocks that program only
// from 1 to 0, bad blocks, and bit-flips or failures injected on demand.
//
//   ram_flash f("kt-flash", 64, 16, 2048, 64);   // 64 blocks of 16 pages
//   f.flip(page, byte, bit);                      // corrected on the next read
//   f.fail_erase(block);                          // the next erase of it fails
//   KT_ASSERT(t, f.add() == 0); ... f.remove();
#pragma once

#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

// Keeps the chip in one allocation, each page followed directly by its spare bytes, and offers it
// through the embedded mtd, whose static slots find the object again through driver_data.
// read_slot copies stored bytes and undoes recorded flips in the copy, so storage stays damaged
// while the caller sees corrected data and a flip count. write_slot only clears bits and
// erase_slot sets blocks back to 0xff, and both drop the flip records of the pages they finish.
// Tests arm failures and inspect storage directly, once ok() has confirmed both allocations.
class ram_flash {
public:
    // Capacity of the flip record. A flip past it still changes the stored bit, but reads neither
    // correct nor count it.
    static constexpr unsigned max_flips = 32;

    ram_flash(const char* name, unsigned blocks, unsigned pages_per_block, unsigned page, unsigned oob,
              unsigned ecc_strength = 4)
        : blocks_(blocks), ppb_(pages_per_block), page_(page), oob_(oob), strength_(ecc_strength) {
        mtd = {};
        mtd.type = MTD_TYPE_NAND;
        mtd.flags = FLAG_WRITEABLE;
        mtd.size = static_cast<u64>(blocks) * pages_per_block * page;
        mtd.erasesize = pages_per_block * page;
        mtd.writesize = page;
        mtd.oobsize = oob;
        mtd.oob_available = oob > 2 ? oob - 2 : 0;  // the first two spare bytes hold the bad-block marker
        mtd.name = name;
        mtd.ecc_step_size = 512;
        mtd.ecc_strength = ecc_strength;
        mtd.read = read_slot;
        mtd.write = write_slot;
        mtd.erase = erase_slot;
        mtd.read_oob = read_oob_slot;
        mtd.write_oob = write_oob_slot;
        mtd.block_isbad = isbad_slot;
        mtd.block_markbad = markbad_slot;
        mtd.driver_data = this;
        data_ = static_cast<u8*>(vmalloc(static_cast<unsigned long>(blocks) * pages_per_block * (page + oob)));
        bad_ = static_cast<u8*>(vzalloc(blocks));
        // All ones is the erased state, so a new chip can be programmed without an erase first.
        // The fill covers the spare bytes too.
        if (data_) memset(data_, 0xff, static_cast<size_t>(blocks) * pages_per_block * (page + oob));
    }
    ~ram_flash() {
        // Unregistering comes before the frees because the slots of a registered device reach into
        // data_ and bad_. After an explicit remove() the flag is clear and nothing is unregistered
        // twice.
        if (added_) remove();
        vfree(data_);
        vfree(bad_);
    }
    // A copy would free the same buffers again, and its driver_data would still point at the
    // source object.
    ram_flash(const ram_flash&) = delete;
    ram_flash& operator=(const ram_flash&) = delete;

    bool ok() const { return data_ && bad_; }
    // Registers the device whole; 0 or add_mtd_device's 1.
    int add() {
        int r = add_mtd_device(&mtd);
        added_ = r == 0;
        return r;
    }
    int remove() {
        int r = del_mtd_device(&mtd);
        if (!r) added_ = false;
        return r;
    }

    // The stride includes the spare bytes: with 2048 + 64, page 9 starts at byte 9 * 2112 = 19008,
    // not at its flash offset of 18432.
    u8* page_data(unsigned page) { return data_ + static_cast<size_t>(page) * (page_ + oob_); }
    u8* page_oob(unsigned page) { return page_data(page) + page_; }
    // Leaves ecc_stats.bad_blocks alone, unlike markbad_slot, so a test that checks that count has
    // to set it itself.
    void set_bad(unsigned block, bool bad = true) { bad_[block] = bad; }
    // A correctable flip of one stored bit, reported on the next reads of
    // its page until the page is erased or rewritten.
    void flip(unsigned page, unsigned byte, unsigned bit) {
        if (nflips_ < max_flips) flips_[nflips_++] = {page, byte, bit};
        // Flipping the same bit twice restores the stored value, yet both records remain and a
        // read reports two flips.
        page_data(page)[byte] ^= static_cast<u8>(1u << bit);
    }
    // The next read of this page (or the next reads) fails uncorrectably
    // (data still delivered).
    void make_uncorrectable(unsigned page, int reads = 1) {
        // Only one page is armed at a time, so a second call replaces the first. Only read_slot
        // looks at it; spare-area reads do not.
        uncorrectable_page_ = static_cast<int>(page);
        uncorrectable_reads_ = reads;
    }
    void fail_erase(unsigned block) { fail_erase_block_ = static_cast<int>(block); }
    void fail_write(unsigned page) { fail_write_page_ = static_cast<int>(page); }

    mtd_device mtd;
    // Counted on entry, so refused calls count as well. The spare-area slots change none of these
    // counters.
    unsigned reads = 0, writes = 0, erases = 0;  // driver slot calls
    unsigned page_reads = 0;                      // pages the reads touched

private:
    struct flip_at {
        unsigned page, byte, bit;
    };

    static ram_flash* of(mtd_device* m) { return static_cast<ram_flash*>(m->driver_data); }
    unsigned page_of(loff_t ofs) const { return static_cast<unsigned>(static_cast<u64>(ofs) / page_); }

    // Flips on this page, corrected in the returned copy and counted.
    int correct(unsigned page, unsigned col, u8* out, size_t n) {
        // Returns the flips of the whole page, even those outside the bytes asked for, as ECC
        // would meet them. Only flips inside [col, col + n) are undone in out: for byte 9, bit 1,
        // a read from column 0 gets out[9] ^= 2, while one from column 100 is only told of the
        // flip.
        int count = 0;
        for (unsigned i = 0; i < nflips_; i++) {
            if (flips_[i].page != page) continue;
            count++;
            unsigned b = flips_[i].byte;
            if (b >= col && b < col + n) out[b - col] ^= static_cast<u8>(1u << flips_[i].bit);
        }
        return count;
    }
    void forget_flips(unsigned first_page, unsigned npages) {
        // Compacts in place and keeps the order. k never passes i, so no record is overwritten
        // before it has been examined.
        unsigned k = 0;
        for (unsigned i = 0; i < nflips_; i++)
            if (flips_[i].page < first_page || flips_[i].page >= first_page + npages) flips_[k++] = flips_[i];
        nflips_ = k;
    }

    static int read_slot(mtd_device* m, loff_t from, size_t len, size_t* retlen, u8* buf) {
        ram_flash* f = of(m);
        f->reads++;
        int max_flips_seen = 0;
        bool uncorrectable = false;
        u64 pos = static_cast<u64>(from);
        size_t done = 0;
        while (done < len) {
            unsigned page = f->page_of(static_cast<loff_t>(pos));
            unsigned col = static_cast<unsigned>(pos % f->page_);
            // The first piece may start inside a page and the last may end inside one. With
            // 2048-byte pages, 300 bytes from offset 2000 become 48 bytes of page 0 and 252 of
            // page 1.
            size_t n = min<size_t>(len - done, f->page_ - col);
            f->page_reads++;
            memcpy(buf + done, f->page_data(page) + col, n);
            int c = f->correct(page, col, buf + done, n);
            // With the default strength of 4, a fifth flip on one page fails the read. The loop
            // goes on regardless, so the caller still gets every byte and a full retlen.
            if (c > static_cast<int>(f->strength_)) uncorrectable = true;
            else max_flips_seen = max(max_flips_seen, c);
            if (f->uncorrectable_page_ == static_cast<int>(page)) {
                // Counts down once per read that touches the page: armed with 2, the first read
                // leaves 1 and the second disarms it.
                if (--f->uncorrectable_reads_ <= 0) f->uncorrectable_page_ = -1;
                uncorrectable = true;
            }
            done += n;
            pos += n;
        }
        *retlen = done;
        if (uncorrectable) {
            f->mtd.ecc_stats.failed++;
            return -EBADMSG;
        }
        // Adds the worst page's count, not the sum: pages with 1 and 3 flips add 3. A failed read
        // never gets here and adds nothing to corrected.
        f->mtd.ecc_stats.corrected += static_cast<u32>(max_flips_seen);
        return max_flips_seen;
    }

    // Programming only takes bits from 1 to 0. Whole pages from aligned
    // buffers (nearly every write) go a word at a time.
    static void program(u8* cell, const u8* src, size_t n) {
        // The OR has its low two bits clear only if both addresses and the length are multiples of
        // 4, so one test covers all three.
        if (!((reinterpret_cast<uintptr_t>(cell) | reinterpret_cast<uintptr_t>(src) | n) & 3)) {
            auto* c = reinterpret_cast<u32*>(cell);
            auto* s = reinterpret_cast<const u32*>(src);
            for (size_t i = 0; i < n / 4; i++) c[i] &= s[i];
            return;
        }
        for (size_t i = 0; i < n; i++) cell[i] &= src[i];
    }

    static int write_slot(mtd_device* m, loff_t to, size_t len, size_t* retlen, const u8* buf) {
        ram_flash* f = of(m);
        f->writes++;
        // One remainder checks both values, which relies on a power-of-two page size: offset 2048
        // with length 512 gives 2560 % 2048 = 512 and is refused.
        if ((static_cast<u64>(to) | len) % f->page_) return -EINVAL;
        for (size_t done = 0; done < len; done += f->page_) {
            unsigned page = f->page_of(to + static_cast<loff_t>(done));
            if (f->fail_write_page_ == static_cast<int>(page)) {
                // The failure fires once. Pages before this one stay programmed and are reported
                // in retlen, and this one is left untouched.
                f->fail_write_page_ = -1;
                *retlen = done;
                return -EIO;
            }
            program(f->page_data(page), buf + done, f->page_);
            f->forget_flips(page, 1);
        }
        *retlen = len;
        return 0;
    }

    static int erase_slot(mtd_device* m, erase_request* req) {
        ram_flash* f = of(m);
        f->erases++;
        if ((req->address | req->length) % m->erasesize) return -EINVAL;
        for (u64 a = req->address; a < req->address + req->length; a += m->erasesize) {
            unsigned block = static_cast<unsigned>(a / m->erasesize);
            if (f->bad_[block] || f->fail_erase_block_ == static_cast<int>(block)) {
                // A refused request is not completed through the callback.
                f->fail_erase_block_ = -1;
                // Blocks before this address are already erased and stay so; the failing block
                // keeps its contents.
                req->fail_address = a;
                req->state = ERASE_FAILED;
                return -EIO;
            }
            memset(f->page_data(block * f->ppb_), 0xff, static_cast<size_t>(f->ppb_) * (f->page_ + f->oob_));
            f->forget_flips(block * f->ppb_, f->ppb_);
        }
        // The state is set first so that the callback already finds the request finished.
        req->state = ERASE_DONE;
        mtd_erase_callback(req);
        return 0;
    }

    // One page at a time: data (optional) and spare bytes placed at the
    // request's offset (OOB_PLACE/OOB_RAW) or after the marker (OOB_AUTO).
    static int oob_io(mtd_device* m, loff_t at, mtd_oob_request* req, bool write) {
        ram_flash* f = of(m);
        if (static_cast<u64>(at) % f->page_ || req->length % f->page_) return -EINVAL;
        unsigned first = req->mode == OOB_AUTO ? 2 : 0;
        // OOB_AUTO hides the two marker bytes: of 64 spare bytes 62 are usable, and offset 62 is
        // already refused.
        unsigned room = f->oob_ - first;
        if (req->oob_buffer && req->oob_offset >= room) return -EINVAL;
        unsigned page = f->page_of(at);
        u32 oob_left = req->oob_buffer ? req->oob_length : 0, data_left = req->data_buffer ? req->length : 0;
        unsigned col = first + req->oob_offset;
        int flips = 0;
        while (oob_left || data_left) {
            // Running off the end fails only on reaching it. Earlier pages have been transferred,
            // and the returned lengths say how much.
            if (page >= f->blocks_ * f->ppb_) return -EINVAL;
            if (data_left) {
                u8* dst = req->data_buffer + req->returned_length;
                if (write) program(f->page_data(page), dst, f->page_);
                else {
                    memcpy(dst, f->page_data(page), f->page_);
                    flips = max(flips, f->correct(page, 0, dst, f->page_));
                }
                req->returned_length += f->page_;
                data_left -= f->page_;
            }
            if (oob_left) {
                // With n of 0 the range test in correct() never passes, so the null pointer is not
                // used and only the page's flip count comes back.
                if (!write) flips = max(flips, f->correct(page, 0, nullptr, 0));
                u32 n = min<u32>(oob_left, f->oob_ - col);
                u8* o = req->oob_buffer + req->oob_returned_length;
                if (write) program(f->page_oob(page) + col, o, n);
                else memcpy(o, f->page_oob(page) + col, n);
                req->oob_returned_length += n;
                oob_left -= n;
                // The request's offset applies to the first page only. OOB_AUTO with offset 10 and
                // length 100 on 64-byte areas moves 52 bytes from column 12, then 48 from column 2
                // of the next page.
                col = first;
            }
            page++;
        }
        // The largest per-page count is returned without comparing it with strength_ and without
        // touching ecc_stats.
        return write ? 0 : flips;
    }
    static int read_oob_slot(mtd_device* m, loff_t from, mtd_oob_request* req) { return oob_io(m, from, req, false); }
    static int write_oob_slot(mtd_device* m, loff_t to, mtd_oob_request* req) { return oob_io(m, to, req, true); }
    static int isbad_slot(mtd_device* m, loff_t ofs) {
        return of(m)->bad_[static_cast<u64>(ofs) / m->erasesize];
    }
    static int markbad_slot(mtd_device* m, loff_t ofs) {
        of(m)->bad_[static_cast<u64>(ofs) / m->erasesize] = 1;
        m->ecc_stats.bad_blocks++;
        return 0;
    }

    unsigned blocks_, ppb_, page_, oob_, strength_;
    u8* data_;
    // One byte per block, kept apart from the marker bytes in the spare area, so an erase cannot
    // clear it. Erases and isbad_slot consult it; reads and writes do not.
    u8* bad_;
    flip_at flips_[max_flips] = {};
    unsigned nflips_ = 0;
    // -1 means nothing is armed, because 0 is a valid page and block number.
    int uncorrectable_page_ = -1, fail_erase_block_ = -1, fail_write_page_ = -1;
    int uncorrectable_reads_ = 0;
    bool added_ = false;
};
