// The only way UBI touches flash: reads with retries, writes, synchronous
// erases with an optional torture test, bad-block queries and marks, and the
// erase-counter and volume-identifier headers with their classification.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/hexdump.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <ulvek/wait.h>

#include "ubi.h"

namespace {

// The first two patterns are bitwise complements, so each cell is tested both programmed and left
// erased, and 0x0 programs every bit. torture_peb returns a literal 3 that has to match the number
// of entries here.
const u8 torture_patterns[] = {0xA5, 0x5A, 0x0};

// Valid PEB numbers run from 0 to peb_count - 1.
bool pnum_ok(const ubi_device* ubi, int pnum) { return pnum >= 0 && pnum < ubi->peb_count; }

// Does nothing unless chk_io is set. The positive "is bad" answer from ubi_io_is_bad is turned
// into -EINVAL, so a caller can treat any non-zero result as an error code to pass on, while query
// errors go through unchanged.
int self_check_not_bad(const ubi_device* ubi, int pnum) {
    if (!ubi->chk_io) return 0;
    int err = ubi_io_is_bad(ubi, pnum);
    if (!err) return 0;
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    dump_stack();
    return err > 0 ? -EINVAL : err;
}

int self_check_ec_hdr(ubi_device* ubi, int pnum, const ubi_ec_hdr* ec_hdr);
int self_check_vid_hdr(ubi_device* ubi, int pnum, const ubi_vid_hdr* vid_hdr);
int self_check_peb_ec_hdr(ubi_device* ubi, int pnum);
int self_check_peb_vid_hdr(ubi_device* ubi, int pnum);
int self_check_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len);

}  // namespace

// Logs the location and a stack trace, then returns, so execution goes on after a failed
// assertion.
extern "C" void ubi_assert_failed(const char* func, unsigned line) {
    pr_crit("UBI assert failed in %s at %u (pid %d)\n", func, line, current->pid);
    dump_stack();
}

// Goes further than a plain assertion: when a device is given it is also put into read-only mode.
// A null ubi gets the log output alone.
void ubi_guard_report(ubi_device* ubi, const char* func, unsigned line) {
    ubi_assert_failed(func, line);
    if (ubi) ubi_ro_mode(ubi);
}

// Allocates the whole aligned I/O buffer and returns a pointer vid_hdr_shift bytes into it, where
// the header lands when the buffer is read from vid_hdr_aloffset. The result is therefore not
// necessarily the start of the allocation and must be released with ubi_free_vid_hdr, not with
// kfree.
ubi_vid_hdr* ubi_zalloc_vid_hdr(const ubi_device* ubi, gfp_t gfp_flags) {
    char* buf = static_cast<char*>(kzalloc(ubi->vid_hdr_alsize, gfp_flags));
    if (!buf) return nullptr;
    return reinterpret_cast<ubi_vid_hdr*>(buf + ubi->vid_hdr_shift);
}

// Steps back by vid_hdr_shift to recover the address that kzalloc returned. The null test has to
// come first, because subtracting a shift from null would hand kfree a bogus pointer.
void ubi_free_vid_hdr(const ubi_device* ubi, ubi_vid_hdr* vid_hdr) {
    if (!vid_hdr) return;
    kfree(reinterpret_cast<char*>(vid_hdr) - ubi->vid_hdr_shift);
}

// Returns 0, UBI_READ_BITFLIPS when the data is good but was corrected, or a negative error. After
// an ECC error the buffer has been filled in full, which lets the header readers still judge its
// contents.
int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len) {
    // The bound is written as offset <= peb_size - len because offset + len could overflow an int.
    // With a peb_size of 131072 and a len of 2048, the last accepted offset is 129024.
    if (ubi_guard_failed(const_cast<ubi_device*>(ubi), pnum_ok(ubi, pnum) && offset >= 0 && len > 0 &&
                                                         offset <= ubi->peb_size - len))
        return -EINVAL;
    int err = self_check_not_bad(ubi, pnum);
    if (err) return err;

    // A driver that returns without touching the buffer must not pass for
    // one that read back what the buffer already held.
    u8* b = static_cast<u8*>(buf);
    b[0] ^= 0xFF;

    // The cast must come before the multiplication: PEB 20000 of 131072 bytes starts at
    // 2621440000, which no longer fits in a 32-bit int.
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_size + offset;
    size_t read = 0;
    for (int retries = 0;; retries++) {
        err = mtd_read(ubi->mtd, addr, len, &read, b);
        if (!err) break;
        // A corrected bit-flip ends the loop at once, since the data is already right. The
        // positive code tells the caller that the block is starting to wear or fade.
        if (mtd_is_bitflip(err)) {
            ubi_msg(ubi, "fixable bit-flip detected at PEB %d", pnum);
            ubi_assert(read == static_cast<size_t>(len));
            return UBI_READ_BITFLIPS;
        }
        // One first attempt plus UBI_FLASH_RETRIES repeats are made before the error is reported,
        // with a yield between them to let other tasks run.
        if (retries < UBI_FLASH_RETRIES) {
            ubi_warn(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read only %zd bytes, retry", err,
                     mtd_is_eccerr(err) ? " (ECC error)" : "", len, pnum, offset, read);
            yield();
            continue;
        }
        ubi_err(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read %zd bytes", err,
                mtd_is_eccerr(err) ? " (ECC error)" : "", len, pnum, offset, read);
        dump_stack();
        // Callers such as ubi_io_read_ec_hdr go on to parse the buffer after an ECC error. A short
        // read would leave part of it stale, so it is reported as -EIO, which they do not
        // tolerate.
        if (mtd_is_eccerr(err) && read != static_cast<size_t>(len)) {
            ubi_assert(0);
            err = -EIO;
        }
        return err;
    }
    ubi_assert(read == static_cast<size_t>(len));
    // Test aid: the data in the buffer is correct, and about one read in 200 merely claims to have
    // had bit-flips.
    if (ubi->tst_emulate_bitflips && ubi_prandom() % 200 == 0) return UBI_READ_BITFLIPS;
    return 0;
}

// Makes a single attempt, unlike the read and erase paths. With chk_io set, the target must be
// erased beforehand, and afterwards the written data is read back and the rest of the PEB is
// checked to be still erased.
int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len) {
    // Alignment is demanded to hdrs_min_io_size, not to the larger min_io_size, so that headers
    // can be written to a sub-page of their own.
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum) && offset >= 0 && len > 0 && offset <= ubi->peb_size - len &&
                                  offset % ubi->hdrs_min_io_size == 0 && len % ubi->hdrs_min_io_size == 0))
        return -EINVAL;
    if (ubi_ro(ubi)) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    int err = self_check_not_bad(ubi, pnum);
    if (err) return err;
    if (ubi->chk_io) {
        err = ubi_self_check_all_ff(ubi, pnum, offset, len);
        if (err) return err;
        // Data may be written only behind two valid headers. Writes that start below leb_start
        // skip this test, because they are the headers themselves or the whole-PEB patterns of
        // torture_peb, when no headers exist yet.
        if (offset >= ubi->leb_start) {
            err = self_check_peb_ec_hdr(ubi, pnum);
            if (err) return err;
            err = self_check_peb_vid_hdr(ubi, pnum);
            if (err) return err;
        }
    }
    if (ubi->tst_emulate_io_failures && ubi_prandom() % 500 == 0) {
        ubi_err(ubi, "cannot write %d bytes to PEB %d:%d (emulated)", len, pnum, offset);
        dump_stack();
        return -EIO;
    }

    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_size + offset;
    size_t written = 0;
    err = mtd_write(ubi->mtd, addr, len, &written, static_cast<const u8*>(buf));
    if (err) {
        ubi_err(ubi, "error %d while writing %d bytes to PEB %d:%d, written %zd bytes", err, len, pnum, offset,
                written);
        dump_stack();
        ubi_dump_flash(ubi, pnum, offset, len);
        return err;
    }
    ubi_assert(written == static_cast<size_t>(len));
    if (ubi->chk_io) {
        err = self_check_write(ubi, buf, pnum, offset, len);
        if (err) return err;
        // Moves on to the tail behind the written area. In a PEB of 131072 bytes, a write of 2048
        // at offset 4096 leaves 124928 bytes from offset 6144 to check. A write that ends at the
        // PEB boundary leaves a length of 0 and nothing to check.
        offset += len;
        len = ubi->peb_size - offset;
        if (len) err = ubi_self_check_all_ff(ubi, pnum, offset, len);
    }
    return err;
}

namespace {

// callback_data carries the address of the wait queue on do_sync_erase's stack. The sleeper
// rechecks the request state itself, so waking it is all that is needed here.
void erase_callback(erase_request* ei) {
    wake_up_interruptible(reinterpret_cast<waitqueue_head*>(ei->callback_data));
}

// Submits the erase and sleeps until the driver reports a final state. Both a refused submission
// and an erase that ends in ERASE_FAILED count against the same retry budget.
int do_sync_erase(ubi_device* ubi, int pnum) {
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum))) return -EINVAL;
    if (ubi_ro(ubi)) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    waitqueue_head wq;
    init_waitqueue_head(&wq);
    for (int retries = 0;; retries++) {
        // A fresh zeroed request is built for each attempt, so that the final state of a failed
        // one cannot satisfy the wait of the next.
        erase_request ei = {};
        ei.device = ubi->mtd;
        ei.address = static_cast<u64>(pnum) * ubi->peb_size;
        ei.length = ubi->peb_size;
        ei.callback = erase_callback;
        ei.callback_data = reinterpret_cast<unsigned long>(&wq);
        int err = mtd_erase(ubi->mtd, &ei);
        if (err) {
            if (retries < UBI_FLASH_RETRIES) {
                ubi_warn(ubi, "error %d while erasing PEB %d, retry", err, pnum);
                yield();
                continue;
            }
            ubi_err(ubi, "cannot erase PEB %d, error %d", pnum, err);
            dump_stack();
            return err;
        }
        err = wait_event_interruptible(wq, read_once(ei.state) == ERASE_DONE || read_once(ei.state) == ERASE_FAILED);
        // A signal ends the interruptible sleep while the erase may still be running. The second
        // wait cannot be interrupted, and -EINTR is returned even if the erase finished well in
        // the meantime.
        if (err) {
            // The request lives on this stack: wait for the driver to let go
            // of it before giving up.
            wait_event(wq, read_once(ei.state) == ERASE_DONE || read_once(ei.state) == ERASE_FAILED);
            ubi_err(ubi, "interrupted PEB %d erasure", pnum);
            return -EINTR;
        }
        if (ei.state == ERASE_FAILED) {
            if (retries < UBI_FLASH_RETRIES) {
                ubi_warn(ubi, "error while erasing PEB %d, retry", pnum);
                yield();
                continue;
            }
            ubi_err(ubi, "cannot erase PEB %d", pnum);
            dump_stack();
            return -EIO;
        }
        break;
    }
    int err = ubi->chk_io ? ubi_self_check_all_ff(ubi, pnum, 0, ubi->peb_size) : 0;
    if (err) return err;
    if (ubi->tst_emulate_io_failures && ubi_prandom() % 400 == 0) {
        ubi_err(ubi, "cannot erase PEB %d (emulated)", pnum);
        return -EIO;
    }
    return 0;
}

// Erases, checks for 0xFF, writes a pattern and reads it back, once per pattern. A positive result
// is the number of erasures done, which the caller adds to the wear count; a negative one means
// failure. The PEB is left filled with the last pattern, so it has to be erased again before use.
int torture_peb(ubi_device* ubi, int pnum) {
    ubi_msg(ubi, "run torture test for PEB %d", pnum);
    // peb_buf is shared by the whole device, so the lock is held for the entire test and released
    // on every return path.
    mutex_guard lock(&ubi->buf_mutex);
    u8* buf = static_cast<u8*>(ubi->peb_buf);
    int err = 0;
    for (u8 patt : torture_patterns) {
        err = do_sync_erase(ubi, pnum);
        if (err) return err;
        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
        // Bit-flips arrive here as a positive code, which ubi_io_sync_erase would take for an
        // erase count if it were returned as is. The shared exit turns it into -EIO.
        if (err) goto read_problem;
        if (!ubi_check_pattern(buf, 0xFF, ubi->peb_size)) {
            ubi_err(ubi, "erased PEB %d, but a non-0xFF byte found", pnum);
            return -EIO;
        }
        memset(buf, patt, ubi->peb_size);
        err = ubi_io_write(ubi, buf, pnum, 0, ubi->peb_size);
        if (err) return err;
        // Fills the buffer with the complement of the pattern, 0x5A for 0xA5, so that the
        // comparison below cannot succeed on data left over from the write.
        memset(buf, ~patt, ubi->peb_size);
        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
        if (err) goto read_problem;
        if (!ubi_check_pattern(buf, patt, ubi->peb_size)) {
            ubi_err(ubi, "pattern %x checking failed for PEB %d", patt, pnum);
            return -EIO;
        }
    }
    ubi_msg(ubi, "PEB %d passed torture test, do not mark it as bad", pnum);
    return 3;

read_problem:
    // On a block erased moments ago even correctable flips count as a defect, so both kinds of
    // read trouble become -EIO. Other errors keep their own code.
    if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err)) {
        ubi_err(ubi, "read problems on freshly erased PEB %d, must be bad", pnum);
        return -EIO;
    }
    return err;
}

// On NOR flash an erase cut short can leave headers that still read as
// valid: spoil them first, so that such a PEB is seen as garbage.
int nor_erase_prepare(ubi_device* ubi, int pnum) {
    const u32 zero = 0;
    size_t written;
    ubi_ec_hdr ec_hdr;
    int err = ubi_io_read_ec_hdr(ubi, pnum, &ec_hdr, 0);
    // A header that is already garbage or empty needs no spoiling. Any other outcome, including a
    // read error or an empty header with bit-flips, leads to the write. The EC header goes first,
    // so a power cut between the two writes does not leave a valid EC header beside a spoiled VID
    // header.
    if (err != UBI_HDR_BAD && err != UBI_HDR_BAD_ECC && err != UBI_HDR_EMPTY) {
        loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_size;
        err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<const u8*>(&zero));
        if (err) goto error;
    }
    {
        ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
        if (!vid_hdr) return -ENOMEM;
        err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 0);
        ubi_free_vid_hdr(ubi, vid_hdr);
        if (err != UBI_HDR_BAD && err != UBI_HDR_BAD_ECC && err != UBI_HDR_EMPTY) {
            loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_size + ubi->vid_hdr_aloffset;
            err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<const u8*>(&zero));
            if (err) goto error;
        }
    }
    return 0;
error:
    ubi_err(ubi, "cannot invalidate PEB %d, write returned %d", pnum, err);
    ubi_dump_flash(ubi, pnum, 0, ubi->peb_size);
    return -EIO;
}

}  // namespace

// Returns the number of erasures performed, for the caller's erase counter: 1 for a plain erase,
// or 3 + 1 = 4 after a torture test.
int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture) {
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum))) return -EINVAL;
    int err = self_check_not_bad(ubi, pnum);
    if (err) return err;
    if (ubi_ro(ubi)) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    // Must run before the first erase, torture included. Any failure in it, even a failed
    // allocation, is reported as -EIO.
    if (ubi->nor_flash && nor_erase_prepare(ubi, pnum)) return -EIO;
    int ret = 0;
    if (torture) {
        ret = torture_peb(ubi, pnum);
        if (ret < 0) return ret;
    }
    // Needed after a torture test too, since that ends with a pattern still in the PEB.
    err = do_sync_erase(ubi, pnum);
    if (err) return err;
    return ret + 1;
}

// Returns a positive value for a bad PEB, 0 for a good one and a negative error if the query
// fails. Callers must keep the first and last apart.
int ubi_io_is_bad(const ubi_device* ubi, int pnum) {
    if (ubi_guard_failed(const_cast<ubi_device*>(ubi), pnum_ok(ubi, pnum))) return -EINVAL;
    if (!ubi->bad_allowed) return 0;
    int ret = mtd_block_isbad(ubi->mtd, static_cast<loff_t>(pnum) * ubi->peb_size);
    if (ret < 0) ubi_err(ubi, "error %d while checking if PEB %d is bad", ret, pnum);
    return ret;
}

// Read-only mode is tested before bad_allowed, so a read-only device gives -EROFS even where bad
// blocks do not exist. On a writable device without bad-block support the call succeeds and
// changes nothing.
int ubi_io_mark_bad(ubi_device* ubi, int pnum) {
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum))) return -EINVAL;
    if (ubi_ro(ubi)) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    if (!ubi->bad_allowed) return 0;
    int err = mtd_block_markbad(ubi->mtd, static_cast<loff_t>(pnum) * ubi->peb_size);
    if (err) ubi_err(ubi, "cannot mark PEB %d bad, error %d", pnum, err);
    return err;
}

namespace {

int validate_ec_hdr(const ubi_device* ubi, const ubi_ec_hdr* ec_hdr) {
    // A stored counter with its top bit set becomes negative here, which the ec < 0 test below
    // catches.
    long long ec = static_cast<long long>(ec_hdr->ec.get());
    int vid_hdr_offset = ec_hdr->vid_hdr_offset.get();
    int leb_start = ec_hdr->data_offset.get();
    if (ec_hdr->version != UBI_FORMAT_VERSION) {
        ubi_err(ubi, "node with incompatible UBI version found: this UBI version is %d, image version is %d",
                UBI_FORMAT_VERSION, ec_hdr->version);
        goto bad;
    }
    // The offsets stored on flash must equal those computed by ubi_io_init. An image made for
    // another layout would otherwise have its VID headers and data looked for in the wrong place.
    if (vid_hdr_offset != ubi->vid_hdr_offset) {
        ubi_err(ubi, "bad VID header offset %d, expected %d", vid_hdr_offset, ubi->vid_hdr_offset);
        goto bad;
    }
    if (leb_start != ubi->leb_start) {
        ubi_err(ubi, "bad data offset %d, expected %d", leb_start, ubi->leb_start);
        goto bad;
    }
    if (ec < 0 || ec > UBI_EC_LIMIT) {
        ubi_err(ubi, "bad erase counter %lld", ec);
        goto bad;
    }
    return 0;
bad:
    ubi_err(ubi, "bad EC header");
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return 1;
}

}  // namespace

// Returns 0 or UBI_READ_BITFLIPS for a usable header, a UBI_HDR_ code for an empty or damaged one,
// and a negative error for failed I/O or bad field values. The verbose flag silences the messages
// about empty or damaged headers, not those about failed validation.
int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose) {
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum))) return -EINVAL;
    int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    // Bit-flips and ECC errors do not stop the parse, because the damage may lie outside the
    // header. The magic number and CRC decide instead.
    if (read_err && read_err != UBI_READ_BITFLIPS && !mtd_is_eccerr(read_err)) return read_err;

    u32 magic = ec_hdr->magic.get();
    if (magic != EC_HEADER_MAGIC) {
        if (mtd_is_eccerr(read_err)) return UBI_HDR_BAD_ECC;
        if (ubi_check_pattern(ec_hdr, 0xFF, UBI_EC_HDR_SIZE)) {
            if (verbose) ubi_warn(ubi, "no EC header found at PEB %d, only 0xFF bytes", pnum);
            // ECC errors have already returned above, so a non-zero read_err here can only mean
            // bit-flips.
            return read_err ? UBI_HDR_EMPTY_BITFLIPS : UBI_HDR_EMPTY;
        }
        if (verbose) {
            ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, magic, EC_HEADER_MAGIC);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return UBI_HDR_BAD;
    }
    u32 crc = ubi_crc(ec_hdr, UBI_EC_HDR_SIZE_CRC);
    u32 hdr_crc = ec_hdr->hdr_crc.get();
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_warn(ubi, "bad EC header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_ec_hdr(ec_hdr);
        }
        // A wrong CRC counts as UBI_HDR_BAD_ECC after any read trouble, bit-flips included. Only a
        // cleanly read header with a wrong CRC is plain UBI_HDR_BAD.
        return read_err ? UBI_HDR_BAD_ECC : UBI_HDR_BAD;
    }
    // The CRC matched, so the header is as it was written and its values are what is unacceptable.
    // That is an error, not a damaged header.
    if (validate_ec_hdr(ubi, ec_hdr)) {
        ubi_err(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    // An ECC error is also downgraded to bit-flips at this point, because the matching CRC shows
    // that the header itself is intact.
    return read_err ? UBI_READ_BITFLIPS : 0;
}

// The caller supplies the erase counter, and the other fields set here are overwritten. The buffer
// must hold ec_hdr_alsize bytes, not just the structure, since the whole aligned length is
// written.
int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr) {
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum))) return -EINVAL;
    ec_hdr->magic.set(EC_HEADER_MAGIC);
    ec_hdr->version = UBI_FORMAT_VERSION;
    ec_hdr->vid_hdr_offset.set(ubi->vid_hdr_offset);
    ec_hdr->data_offset.set(ubi->leb_start);
    ec_hdr->image_seq.set(ubi->image_seq);
    // The CRC covers the fields set above, so it has to be computed last.
    ec_hdr->hdr_crc.set(ubi_crc(ec_hdr, UBI_EC_HDR_SIZE_CRC));
    int err = self_check_ec_hdr(ubi, pnum, ec_hdr);
    if (err) return err;
    return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_alsize);
}

// Checks that the fields agree with each other and with the device layout, and returns 0 or 1.
// Magic number, CRC and version are left to the callers.
int ubi_vid_hdr_check(const ubi_device* ubi, const ubi_vid_hdr* vid_hdr) {
    int vol_type = vid_hdr->vol_type;
    int copy_flag = vid_hdr->copy_flag;
    // The unsigned on-flash values are cast to int so that anything with the top bit set shows up
    // in the single test for negative values below.
    int vol_id = static_cast<int>(vid_hdr->vol_id.get());
    int lnum = static_cast<int>(vid_hdr->lnum.get());
    int compat = vid_hdr->compat;
    int data_size = static_cast<int>(vid_hdr->data_size.get());
    int used_ebs = static_cast<int>(vid_hdr->used_ebs.get());
    int data_pad = static_cast<int>(vid_hdr->data_pad.get());
    int data_crc = static_cast<int>(vid_hdr->data_crc.get());
    // Computed before data_pad has been checked, so it must not be relied on until the data_pad
    // tests below have passed. With a leb_size of 126976 and a data_pad of 1024 it is 125952.
    int usable_leb_size = ubi->leb_size - data_pad;

    if (copy_flag != 0 && copy_flag != 1) {
        ubi_err(ubi, "bad copy_flag");
        goto bad;
    }
    if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0) {
        ubi_err(ubi, "negative values");
        goto bad;
    }
    // Volume ids form two ranges, user volumes below UBI_VOLUME_SLOTS and internal ones from
    // UBI_FIRST_INTERNAL_ID up. The gap between them is invalid, and compat may be non-zero only
    // for the internal range.
    if (vol_id >= UBI_VOLUME_SLOTS && vol_id < UBI_FIRST_INTERNAL_ID) {
        ubi_err(ubi, "bad vol_id");
        goto bad;
    }
    if (vol_id < UBI_FIRST_INTERNAL_ID && compat != 0) {
        ubi_err(ubi, "bad compat");
        goto bad;
    }
    if (vol_id >= UBI_FIRST_INTERNAL_ID && compat != COMPAT_DELETE && compat != COMPAT_READ_ONLY &&
        compat != COMPAT_PRESERVE && compat != COMPAT_REJECT) {
        ubi_err(ubi, "bad compat");
        goto bad;
    }
    if (vol_type != VID_TYPE_DYNAMIC && vol_type != VID_TYPE_STATIC) {
        ubi_err(ubi, "bad vol_type");
        goto bad;
    }
    if (data_pad >= ubi->leb_size / 2) {
        ubi_err(ubi, "bad data_pad");
        goto bad;
    }
    // The data area bounds every length read into a PEB-sized buffer.
    if (data_size > usable_leb_size) {
        ubi_err(ubi, "bad data_size");
        goto bad;
    }
    if (vol_type == VID_TYPE_STATIC) {
        if (used_ebs == 0) {
            ubi_err(ubi, "zero used_ebs");
            goto bad;
        }
        if (data_size == 0) {
            ubi_err(ubi, "zero data_size");
            goto bad;
        }
        // In a static volume every block but the last must be full. With used_ebs of 3, blocks 0
        // and 1 need data_size equal to usable_leb_size, block 2 may hold less but not zero, and
        // block 3 is rejected.
        if (lnum < used_ebs - 1) {
            if (data_size != usable_leb_size) {
                ubi_err(ubi, "bad data_size");
                goto bad;
            }
        } else if (lnum > used_ebs - 1) {
            ubi_err(ubi, "too high lnum");
            goto bad;
        }
    } else {
        // A dynamic volume records size and CRC only for a block that was copied, so that the copy
        // can be verified. An ordinary block must have both at zero, and a copy must have a size.
        if (copy_flag == 0) {
            if (data_crc != 0) {
                ubi_err(ubi, "non-zero data CRC");
                goto bad;
            }
            if (data_size != 0) {
                ubi_err(ubi, "non-zero data_size");
                goto bad;
            }
        } else if (data_size == 0) {
            ubi_err(ubi, "zero data_size of copy");
            goto bad;
        }
        if (used_ebs != 0) {
            ubi_err(ubi, "bad used_ebs");
            goto bad;
        }
    }
    return 0;
bad:
    ubi_err(ubi, "bad VID header");
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return 1;
}

// Classifies the result in the same way as ubi_io_read_ec_hdr. The pointer must come from
// ubi_zalloc_vid_hdr or have the same layout, because the read begins vid_hdr_shift bytes before
// it and fills vid_hdr_alsize bytes.
int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr, int verbose) {
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum))) return -EINVAL;
    char* p = reinterpret_cast<char*>(vid_hdr) - ubi->vid_hdr_shift;
    int read_err = ubi_io_read(ubi, p, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
    if (read_err && read_err != UBI_READ_BITFLIPS && !mtd_is_eccerr(read_err)) return read_err;

    u32 magic = vid_hdr->magic.get();
    if (magic != VID_HEADER_MAGIC) {
        if (mtd_is_eccerr(read_err)) return UBI_HDR_BAD_ECC;
        if (ubi_check_pattern(vid_hdr, 0xFF, UBI_VID_HDR_SIZE)) {
            if (verbose) ubi_warn(ubi, "no VID header found at PEB %d, only 0xFF bytes", pnum);
            return read_err ? UBI_HDR_EMPTY_BITFLIPS : UBI_HDR_EMPTY;
        }
        if (verbose) {
            ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, magic, VID_HEADER_MAGIC);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return UBI_HDR_BAD;
    }
    u32 crc = ubi_crc(vid_hdr, UBI_VID_HDR_SIZE_CRC);
    u32 hdr_crc = vid_hdr->hdr_crc.get();
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_warn(ubi, "bad CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return read_err ? UBI_HDR_BAD_ECC : UBI_HDR_BAD;
    }
    if (vid_hdr->version != UBI_FORMAT_VERSION || ubi_vid_hdr_check(ubi, vid_hdr)) {
        ubi_err(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    return read_err ? UBI_READ_BITFLIPS : 0;
}

// The EC header must already be on flash; with chk_io set this is verified first. The caller fills
// in the volume fields, and the buffer needs the same layout as for reading.
int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr) {
    if (ubi_guard_failed(ubi, pnum_ok(ubi, pnum))) return -EINVAL;
    int err = self_check_peb_ec_hdr(ubi, pnum);
    if (err) return err;
    vid_hdr->magic.set(VID_HEADER_MAGIC);
    vid_hdr->version = UBI_FORMAT_VERSION;
    vid_hdr->hdr_crc.set(ubi_crc(vid_hdr, UBI_VID_HDR_SIZE_CRC));
    err = self_check_vid_hdr(ubi, pnum, vid_hdr);
    if (err) return err;
    char* p = reinterpret_cast<char*>(vid_hdr) - ubi->vid_hdr_shift;
    return ubi_io_write(ubi, p, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
}

// Derives the PEB layout that the other functions here rely on, so it has to succeed before any of
// them is used. A vid_hdr_offset of 0 on entry asks for the default position, and a positive one
// is kept as given.
int ubi_io_init(ubi_device* ubi, int max_beb_per1024) {
    mtd_device* mtd = ubi->mtd;
    if (mtd->numeraseregions != 0) {
        ubi_err(ubi, "multiple regions, not implemented");
        return -EINVAL;
    }
    if (ubi->vid_hdr_offset < 0) return -EINVAL;

    ubi->peb_size = mtd->erasesize;
    ubi->peb_count = static_cast<int>(mtd->size / mtd->erasesize);
    ubi->flash_size = mtd->size;
    if (mtd->block_isbad) {
        ubi->bad_allowed = 1;
        ubi->bad_peb_limit = ubi_calc_bad_peb_limit(ubi, max_beb_per1024);
    }
    if (mtd->type == MTD_TYPE_NOR) {
        ubi_assert(mtd->writesize == 1);
        ubi->nor_flash = 1;
    }
    ubi->min_io_size = mtd->writesize;
    // With 2048-byte pages and a subpage_shift of 2, headers can be written in units of 512 bytes.
    ubi->hdrs_min_io_size = mtd->writesize >> mtd->subpage_shift;
    // A power of two has a single bit set: 2048 & 2047 is 0, while 3072 & 3071 is 2048. The masks
    // used for rounding further down depend on this.
    if (ubi->min_io_size <= 0 || (ubi->min_io_size & (ubi->min_io_size - 1))) {
        ubi_err(ubi, "min. I/O unit (%d) is not power of 2", ubi->min_io_size);
        return -EINVAL;
    }
    if (ubi_guard_failed(ubi, ubi->hdrs_min_io_size > 0 && ubi->hdrs_min_io_size <= ubi->min_io_size &&
                                  ubi->min_io_size % ubi->hdrs_min_io_size == 0))
        return -EINVAL;

    ubi->max_write_size = mtd->write_buffer_size;
    if (ubi->max_write_size < ubi->min_io_size || ubi->max_write_size % ubi->min_io_size ||
        (ubi->max_write_size & (ubi->max_write_size - 1))) {
        ubi_err(ubi, "bad write buffer size %d for %d min. I/O unit", ubi->max_write_size, ubi->min_io_size);
        return -EINVAL;
    }
    ubi->ec_hdr_alsize = ALIGN_UP(UBI_EC_HDR_SIZE, ubi->hdrs_min_io_size);
    ubi->vid_hdr_alsize = ALIGN_UP(UBI_VID_HDR_SIZE, ubi->hdrs_min_io_size);
    if (ubi->vid_hdr_offset) {
        // Splits a requested offset into an aligned start and a remainder. With 512-byte units,
        // offset 600 gives an aligned offset of 512 and a shift of 88.
        ubi->vid_hdr_aloffset = ubi->vid_hdr_offset & ~(ubi->hdrs_min_io_size - 1);
        ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aloffset;
    } else {
        ubi->vid_hdr_offset = ubi->vid_hdr_aloffset = ubi->ec_hdr_alsize;
        ubi->vid_hdr_shift = 0;
    }
    // Data starts at the first full page after the VID header. For 64-byte headers, 2048-byte
    // pages and 512-byte sub-pages, the default VID offset is 512 and 576 rounds up to 2048;
    // without sub-pages the values are 2048 and 4096.
    ubi->leb_start = ALIGN_UP(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);
    // The header is accessed in place at this shift inside its buffer, so the shift must keep its
    // 32-bit fields aligned.
    if (ubi->vid_hdr_shift % 4) {
        ubi_err(ubi, "unaligned VID header shift %d", ubi->vid_hdr_shift);
        return -EINVAL;
    }
    if (ubi->vid_hdr_offset < UBI_EC_HDR_SIZE || ubi->leb_start < ubi->vid_hdr_offset + UBI_VID_HDR_SIZE ||
        ubi->leb_start > ubi->peb_size - UBI_VID_HDR_SIZE || ubi->leb_start & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset, ubi->leb_start);
        return -EINVAL;
    }
    // A shifted header must still fit in its buffer.
    if (ubi->vid_hdr_shift + UBI_VID_HDR_SIZE > ubi->vid_hdr_alsize)
        ubi->vid_hdr_alsize = ALIGN_UP(ubi->vid_hdr_shift + UBI_VID_HDR_SIZE, ubi->hdrs_min_io_size);
    // A tenth of the PEBs, but at least 16: 1000 PEBs give 100, while 100 PEBs give 16 instead of
    // 10.
    ubi->max_erroneous = ubi->peb_count / 10;
    if (ubi->max_erroneous < 16) ubi->max_erroneous = 16;
    // The VID header is written after the EC header, which would mean programming the same unit
    // twice. For example, a 64-byte header at offset 1984 in a 2048-byte unit ends exactly at 2048
    // and forces read-only mode.
    if (ubi->vid_hdr_offset + UBI_VID_HDR_SIZE <= ubi->hdrs_min_io_size) {
        ubi_warn(ubi, "EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
        ubi->ro_mode = 1;
    }
    ubi->leb_size = ubi->peb_size - ubi->leb_start;
    if (!(mtd->flags & FLAG_WRITEABLE)) {
        ubi_msg(ubi, "MTD device %d is write-protected, attach in read-only mode", mtd->index);
        ubi->ro_mode = 1;
    }
    return 0;
}

// Reads through mtd_read, so the emulated bit-flips and retries of ubi_io_read do not apply. It
// allocates its own buffer because torture_peb reaches it while using peb_buf.
int ubi_self_check_all_ff(ubi_device* ubi, int pnum, int offset, int len) {
    if (!ubi->chk_io) return 0;
    u8* buf = static_cast<u8*>(vmalloc(len));
    if (!buf) {
        ubi_err(ubi, "cannot allocate memory to check for 0xFFs");
        // Running out of memory skips the check and does not fail the I/O being checked.
        return 0;
    }
    size_t read = 0;
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_size + offset;
    int err = mtd_read(ubi->mtd, addr, len, &read, buf);
    // Corrected bit-flips are accepted, since the data returned is what should be compared.
    if (err && !mtd_is_bitflip(err)) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset, read);
        dump_stack();
        vfree(buf);
        return err;
    }
    err = 0;
    if (!ubi_check_pattern(buf, 0xFF, len)) {
        ubi_err(ubi, "flash region at PEB %d:%d, length %d does not contain all 0xFF bytes", pnum, offset, len);
        ubi_err(ubi, "self-check failed for PEB %d", pnum);
        ubi_msg(ubi, "hex dump of the %d-%d region", offset, offset + len);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, len, 1);
        dump_stack();
        err = -EINVAL;
    }
    vfree(buf);
    return err;
}

namespace {

// Covers magic number and fields but not the CRC, which self_check_peb_ec_hdr verifies itself for
// a header read from flash.
int self_check_ec_hdr(ubi_device* ubi, int pnum, const ubi_ec_hdr* ec_hdr) {
    if (!ubi->chk_io) return 0;
    u32 magic = ec_hdr->magic.get();
    if (magic != EC_HEADER_MAGIC) {
        ubi_err(ubi, "bad magic %#08x, must be %#08x", magic, EC_HEADER_MAGIC);
        goto fail;
    }
    if (validate_ec_hdr(ubi, ec_hdr)) goto fail;
    return 0;
fail:
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return -EINVAL;
}

int self_check_peb_ec_hdr(ubi_device* ubi, int pnum) {
    if (!ubi->chk_io) return 0;
    ubi_ec_hdr* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_NOFS));
    if (!ec_hdr) return -ENOMEM;
    int err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    // As in the regular header reader, an ECC error alone is not fatal and the CRC decides.
    if (err && err != UBI_READ_BITFLIPS && !mtd_is_eccerr(err)) goto out;
    {
        u32 crc = ubi_crc(ec_hdr, UBI_EC_HDR_SIZE_CRC);
        u32 hdr_crc = ec_hdr->hdr_crc.get();
        if (hdr_crc != crc) {
            ubi_err(ubi, "bad CRC, calculated %#08x, read %#08x", crc, hdr_crc);
            ubi_err(ubi, "self-check failed for PEB %d", pnum);
            ubi_dump_ec_hdr(ec_hdr);
            dump_stack();
            err = -EINVAL;
            goto out;
        }
    }
    // Overwrites any tolerated read code, so a header that passes yields 0 and ubi_io_write does
    // not mistake a bit-flip for a failure.
    err = self_check_ec_hdr(ubi, pnum, ec_hdr);
out:
    kfree(ec_hdr);
    return err;
}

int self_check_vid_hdr(ubi_device* ubi, int pnum, const ubi_vid_hdr* vid_hdr) {
    if (!ubi->chk_io) return 0;
    u32 magic = vid_hdr->magic.get();
    if (magic != VID_HEADER_MAGIC) {
        ubi_err(ubi, "bad VID header magic %#08x at PEB %d, must be %#08x", magic, pnum, VID_HEADER_MAGIC);
        goto fail;
    }
    if (ubi_vid_hdr_check(ubi, vid_hdr)) goto fail;
    return 0;
fail:
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return -EINVAL;
}

// Mirrors self_check_peb_ec_hdr, but reads the full aligned area into a shifted buffer. Unlike the
// 0xFF and write checks, both header checks return -ENOMEM when allocation fails, and that stops
// the write.
int self_check_peb_vid_hdr(ubi_device* ubi, int pnum) {
    if (!ubi->chk_io) return 0;
    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr) return -ENOMEM;
    char* p = reinterpret_cast<char*>(vid_hdr) - ubi->vid_hdr_shift;
    int err = ubi_io_read(ubi, p, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
    if (err && err != UBI_READ_BITFLIPS && !mtd_is_eccerr(err)) goto out;
    {
        u32 crc = ubi_crc(vid_hdr, UBI_VID_HDR_SIZE_CRC);
        u32 hdr_crc = vid_hdr->hdr_crc.get();
        if (hdr_crc != crc) {
            ubi_err(ubi, "bad VID header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_err(ubi, "self-check failed for PEB %d", pnum);
            ubi_dump_vid_hdr(vid_hdr);
            dump_stack();
            err = -EINVAL;
            goto out;
        }
    }
    err = self_check_vid_hdr(ubi, pnum, vid_hdr);
out:
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

// Reads the area back and compares it with the caller's buffer, stopping at the first difference.
// It does not test chk_io itself and relies on ubi_io_write to do so.
int self_check_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len) {
    u8* buf1 = static_cast<u8*>(vmalloc(len));
    if (!buf1) {
        ubi_err(ubi, "cannot allocate memory to check writes");
        return 0;
    }
    size_t read = 0;
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_size + offset;
    int err = mtd_read(ubi->mtd, addr, len, &read, buf1);
    if (err && !mtd_is_bitflip(err)) {
        vfree(buf1);
        return err;
    }
    err = 0;
    const u8* b = static_cast<const u8*>(buf);
    for (int i = 0; i < len; i++) {
        if (b[i] == buf1[i]) continue;
        ubi_err(ubi, "self-check failed for PEB %d:%d, len %d", pnum, offset, len);
        ubi_msg(ubi, "data differ at position %d", i);
        int dump_len = max(128, len - i);
        if (dump_len > len - i) dump_len = len - i;
        ubi_msg(ubi, "hex dump of the original buffer from %d to %d", i, i + dump_len);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, b + i, dump_len, 1);
        ubi_msg(ubi, "hex dump of the read buffer from %d to %d", i, i + dump_len);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf1 + i, dump_len, 1);
        dump_stack();
        err = -EINVAL;
        break;
    }
    vfree(buf1);
    return err;
}

}  // namespace
