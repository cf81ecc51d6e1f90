// Concatenated flash devices: chips found one by one joined into one device
// whose address space is theirs one after the other. Every operation is
// split at the sub-devices' boundaries and passed to their checked
// operations, so each sub-device keeps serialising its own chip.
#include <ulvek/err.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/concat.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "mtdcore.h"

namespace {

// Makes several flash devices usable as one mtd_device by translating each address into a
// sub-device and an offset in it. mtd_concat_create checks that the sub-devices match, sums their
// sizes, merges their erase geometry and installs the operations; mtd_concat_destroy frees what it
// allocated. Range operations run through for_each_piece, which hands a callback one sub-device at
// a time, while operations on a single address use containing. The subdev array gives the address
// order and is filled once at creation, so the operations walk it without a lock of their own.
struct concat_device {
    mtd_device mtd;
    int num_subdev;
    mtd_device** subdev;  // the array allocated right behind the record
};

concat_device* concat_of(mtd_device* mtd) { return container_of(mtd, concat_device, mtd); }

// The pieces of [from, from + len): calls piece(sub-device, its start in the
// joined device, offset in it, length) in order until it returns non-zero
// (that value is returned); running out of sub-devices with length left is
// -EINVAL.
template <typename F>
int for_each_piece(concat_device* c, u64 from, u64 len, F piece) {
    u64 base = 0;
    for (int i = 0; i < c->num_subdev && len; i++) {
        mtd_device* sub = c->subdev[i];
        if (from >= sub->size) {
            // Passes over sub-devices in front of the range, making from relative to the next one.
            // With two 8 MiB chips, 2 MiB at 7 MiB becomes (chip 0, base 0, offset 7 MiB, 1 MiB)
            // and then (chip 1, base 8 MiB, offset 0, 1 MiB).
            from -= sub->size;
            base += sub->size;
            continue;
        }
        u64 size = min(len, sub->size - from);
        int ret = piece(sub, base, from, size);
        if (ret) return ret;
        len -= size;
        // Later pieces start at the beginning of their sub-device.
        from = 0;
        base += sub->size;
    }
    return len ? -EINVAL : 0;
}

// The ECC outcome of a piece kept across the pieces: an uncorrectable one
// wins over a corrected one and is never replaced.
void keep_ecc_result(concat_device* c, int ret, int* held) {
    if (mtd_is_eccerr(ret)) {
        // The joined device has its own counters, raised by one per affected piece, however many
        // pages of it were involved.
        c->mtd.ecc_stats.failed++;
        *held = ret;
    } else if (mtd_is_bitflip(ret)) {
        c->mtd.ecc_stats.corrected++;
        // Held just when nothing is held yet, so a corrected piece cannot displace an earlier
        // uncorrectable one.
        if (!*held) *held = ret;
    }
}

int concat_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    concat_device* c = concat_of(mtd);
    int held = 0;
    *retlen = 0;
    int ret = for_each_piece(c, static_cast<u64>(from), len, [&](mtd_device* sub, u64, u64 at, u64 size) {
        size_t got = 0;
        int r = mtd_read(sub, static_cast<loff_t>(at), static_cast<size_t>(size), &got, buf);
        *retlen += got;
        buf += size;
        // Returning an ECC outcome from here would stop the walk, so it is held and reported after
        // the last piece. Other errors stop the read, with the bytes so far counted in retlen.
        if (r && !mtd_is_bitflip_or_eccerr(r)) return r;
        keep_ecc_result(c, r, &held);
        return 0;
    });
    return ret ? ret : held;
}

int concat_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    *retlen = 0;
    return for_each_piece(concat_of(mtd), static_cast<u64>(to), len, [&](mtd_device* sub, u64, u64 at, u64 size) {
        size_t done = 0;
        int r = mtd_write(sub, static_cast<loff_t>(at), static_cast<size_t>(size), &done, buf);
        *retlen += done;
        buf += size;
        // The first failing sub-device ends the walk. retlen then includes whatever that device
        // reported as written.
        return r;
    });
}

int concat_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen) {
    concat_device* c = concat_of(mtd);
    *retlen = 0;
    u64 total = 0;
    for (unsigned long i = 0; i < count; i++) total += vecs[i].iov_len;
    // The start and the total must be whole pages; the individual vectors need not be.
    if (mtd->writesize > 1 && (mtd_mod_by_ws(total, mtd) || mtd_mod_by_ws(static_cast<u64>(to), mtd)))
        return -EINVAL;
    // A private copy, because vectors are shortened and advanced at the boundaries and the
    // caller's are const. With a count of 0, a null copy is not a failure.
    kvec* v = static_cast<kvec*>(kmemdup(vecs, count * sizeof(kvec), GFP_KERNEL));
    if (!v && count) return -ENOMEM;
    unsigned long first = 0;
    int ret = for_each_piece(c, static_cast<u64>(to), total, [&](mtd_device* sub, u64, u64 at, u64 size) {
        // The vectors that cover this piece, the last one cut at its end.
        unsigned long last = first;
        u64 covered = 0;
        while (last < count && covered + v[last].iov_len < size) covered += v[last++].iov_len;
        size_t rest = 0;
        if (last < count) {
            // The part of the vector that lies beyond this piece. With vectors of 3072 and 1024
            // bytes and two pieces of 2048, the first piece takes 2048 bytes of vector 0 and
            // leaves a rest of 1024; the second takes that rest and all of vector 1.
            rest = static_cast<size_t>(v[last].iov_len - (size - covered));
            v[last].iov_len -= rest;
        }
        size_t done = 0;
        int r = mtd_writev(sub, v + first, min(last + 1, count) - first, static_cast<loff_t>(at), &done);
        *retlen += done;
        if (r) return r;
        if (last < count) {
            // That vector's remainder starts the next piece.
            v[last].iov_base = static_cast<u8*>(v[last].iov_base) + v[last].iov_len;
            v[last].iov_len = rest;
        }
        // The next piece starts with the cut vector again, even if its rest is 0; it is then
        // passed on as an empty vector.
        first = last;
        return 0;
    });
    kfree(v);
    return ret;
}

// Spare-area transfers: the caller's request is served piece by piece
// through a copy whose data and spare lengths are cut at each boundary.
int concat_oob_io(mtd_device* mtd, loff_t at, mtd_oob_request* req, bool write) {
    concat_device* c = concat_of(mtd);
    if (write && !(mtd->flags & FLAG_WRITEABLE)) return -EROFS;
    if (static_cast<u64>(at) >= mtd->size) return -EINVAL;
    // Lengths and buffer pointers move on in this copy. The caller's request changes just in its
    // two result counts, which sum up the pieces.
    mtd_oob_request ops = *req;
    req->returned_length = req->oob_returned_length = 0;
    int held = 0;
    // Without a data buffer the request does not say how many pages it spans, so the range runs to
    // the device's end and the callback stops the walk once the spare bytes are done.
    u64 span = req->data_buffer ? req->length : mtd->size - static_cast<u64>(at);
    u32 per_page = req->mode == OOB_AUTO ? mtd->oob_available : mtd->oobsize;
    int ret = for_each_piece(c, static_cast<u64>(at), span, [&](mtd_device* sub, u64, u64 off, u64 size) {
        if (ops.length > size) ops.length = static_cast<u32>(size);
        // Nor more spare bytes than the piece's pages hold: a chip is
        // never asked for pages past its end.
        u64 room = mtd_div_by_ws(size + mtd->writesize - 1, mtd) * static_cast<u64>(per_page);
        room = room > ops.oob_offset ? room - ops.oob_offset : 0;
        if (ops.oob_length > room) ops.oob_length = static_cast<u32>(room);
        int r = write ? mtd_write_oob(sub, static_cast<loff_t>(off), &ops)
                      : mtd_read_oob(sub, static_cast<loff_t>(off), &ops);
        req->returned_length += ops.returned_length;
        req->oob_returned_length += ops.oob_returned_length;
        // ECC outcomes are tolerated on reads; on a write, a non-zero result of any kind ends the
        // transfer.
        if (write ? r != 0 : r && !mtd_is_bitflip_or_eccerr(r)) return r;
        if (!write) keep_ecc_result(c, r, &held);
        bool more = false;
        if (req->data_buffer) {
            // Taken from the original request again, because the cut above shortened ops.length
            // for this piece alone.
            ops.length = req->length - req->returned_length;
            ops.data_buffer += ops.returned_length;
            more = ops.length != 0;
        }
        if (req->oob_buffer) {
            ops.oob_length = req->oob_length - req->oob_returned_length;
            ops.oob_buffer += ops.oob_returned_length;
            more = more || ops.oob_length != 0;
        }
        return more ? 0 : 1;  // 1: done before the range's end
    });
    // The 1 was the callback's stop signal and must not reach the caller as a result.
    if (ret == 1) ret = 0;
    return ret ? ret : held;
}

int concat_read_oob(mtd_device* mtd, loff_t from, mtd_oob_request* req) { return concat_oob_io(mtd, from, req, false); }
int concat_write_oob(mtd_device* mtd, loff_t to, mtd_oob_request* req) { return concat_oob_io(mtd, to, req, true); }

// The erase region that holds `at`: the last whose offset is not past it.
const erase_region* region_at(const mtd_device* mtd, u64 at) {
    const erase_region* found = nullptr;
    // Relies on the regions being sorted by rising offset, which is how mtd_concat_create lays
    // them out. With no regions the result is null.
    for (int i = 0; i < mtd->numeraseregions; i++)
        if (mtd->erase_regions[i].offset <= at) found = &mtd->erase_regions[i];
    return found;
}

int concat_erase(mtd_device* mtd, erase_request* req) {
    concat_device* c = concat_of(mtd);
    if (!mtd->numeraseregions) {
        if (mtd_mod_by_eb(req->address, mtd) || mtd_mod_by_eb(req->length, mtd)) return -EINVAL;
    } else {
        // Start and end are each checked against the block size at their own place. With 8 blocks
        // of 8 KiB followed by 64 KiB blocks, an erase from 0xe000 to 0x20000 passes: 0xe000 is a
        // multiple of 0x2000, and 0x20000 lies one 64 KiB block past the second region's offset,
        // 0x10000.
        const erase_region* start = region_at(mtd, req->address);
        const erase_region* end = region_at(mtd, req->address + req->length);
        if (!start || (req->address - start->offset) % start->erasesize) return -EINVAL;
        if (!end || (req->address + req->length - end->offset) % end->erasesize) return -EINVAL;
    }
    // The sub-devices work on a copy with local addresses, so the caller's address and length stay
    // as given and its callback runs once, after the last piece.
    auto* copy = static_cast<erase_request*>(kmemdup(req, sizeof *req, GFP_KERNEL));
    if (!copy) return -ENOMEM;
    int ret = for_each_piece(c, req->address, req->length, [&](mtd_device* sub, u64 base, u64 at, u64 size) {
        copy->address = at;
        copy->length = size;
        int r = mtd_erase_wait(sub, copy);
        // The failing address is local to the sub-device; adding base turns it into an address of
        // the joined device.
        if (r && copy->fail_address != FAIL_ADDRESS_UNKNOWN) req->fail_address = copy->fail_address + base;
        return r;
    });
    req->state = copy->state;
    kfree(copy);
    // On failure the caller learns of it from the return value and req->state; the callback is not
    // run from here.
    if (ret) return ret;
    mtd_erase_callback(req);
    return 0;
}

int concat_lock(mtd_device* mtd, loff_t ofs, u64 len) {
    // A failure ends the walk, and the sub-devices before it stay locked.
    return for_each_piece(concat_of(mtd), static_cast<u64>(ofs), len, [](mtd_device* sub, u64, u64 at, u64 size) {
        return mtd_lock(sub, static_cast<loff_t>(at), size);
    });
}

int concat_unlock(mtd_device* mtd, loff_t ofs, u64 len) {
    return for_each_piece(concat_of(mtd), static_cast<u64>(ofs), len, [](mtd_device* sub, u64, u64 at, u64 size) {
        return mtd_unlock(sub, static_cast<loff_t>(at), size);
    });
}

// The sub-device holding one byte, and the byte's offset in it.
mtd_device* containing(concat_device* c, u64 ofs, u64* at) {
    for (int i = 0; i < c->num_subdev; i++) {
        if (ofs < c->subdev[i]->size) {
            *at = ofs;
            return c->subdev[i];
        }
        // Makes the offset relative to the next sub-device. One past the last sub-device falls out
        // of the loop and gives null.
        ofs -= c->subdev[i]->size;
    }
    return nullptr;
}

int concat_block_isbad(mtd_device* mtd, loff_t ofs) {
    concat_device* c = concat_of(mtd);
    // If the first sub-device cannot answer the query, every block is reported good; an offset
    // past the end is too.
    if (!c->subdev[0]->block_isbad) return 0;
    u64 at;
    mtd_device* sub = containing(c, static_cast<u64>(ofs), &at);
    return sub ? mtd_block_isbad(sub, static_cast<loff_t>(at)) : 0;
}

int concat_block_markbad(mtd_device* mtd, loff_t ofs) {
    concat_device* c = concat_of(mtd);
    u64 at;
    mtd_device* sub = containing(c, static_cast<u64>(ofs), &at);
    if (!sub) return -EINVAL;
    int ret = mtd_block_markbad(sub, static_cast<loff_t>(at));
    // The total was summed from the sub-devices at creation, so it has to be kept in step here.
    if (!ret) mtd->ecc_stats.bad_blocks++;
    return ret;
}

unsigned long concat_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags) {
    u64 at;
    mtd_device* sub = containing(concat_of(mtd), offset, &at);
    // The error code travels in the address that is returned.
    if (!sub) return static_cast<unsigned long>(-ENOSYS);
    return mtd_get_unmapped_area(sub, len, static_cast<unsigned long>(at), flags);
}

void concat_sync(mtd_device* mtd) {
    concat_device* c = concat_of(mtd);
    for (int i = 0; i < c->num_subdev; i++) mtd_sync(c->subdev[i]);
}

int concat_suspend(mtd_device* mtd) {
    concat_device* c = concat_of(mtd);
    int ret = 0;
    for (int i = 0; i < c->num_subdev; i++) {
        ret = mtd_suspend(c->subdev[i]);
        if (ret < 0) return ret;
    }
    return ret;
}

void concat_resume(mtd_device* mtd) {
    concat_device* c = concat_of(mtd);
    for (int i = 0; i < c->num_subdev; i++) mtd_resume(c->subdev[i]);
}

// Walks the erase geometry of the sub-devices in order, each as one uniform
// block size or as its list of regions, and calls run(size, length) for
// every stretch of one block size (runs of equal sizes merged).
template <typename F>
void walk_erase_runs(mtd_device* const* subdev, int count, F run) {
    // Reads the first entry without a test, so count must be at least 1.
    u32 size = subdev[0]->erasesize;
    u64 length = 0;
    auto stretch = [&](u32 s, u64 len) {
        if (s != size) {
            // A run is reported when a different block size follows it. length is still 0 if the
            // first region's block size differs from its device's erasesize, and an empty run must
            // not be reported.
            if (length) run(size, length);
            size = s;
            length = 0;
        }
        length += len;
    };
    for (int i = 0; i < count; i++) {
        mtd_device* sub = subdev[i];
        if (!sub->numeraseregions) {
            stretch(sub->erasesize, sub->size);
            continue;
        }
        for (int j = 0; j < sub->numeraseregions; j++)
            stretch(sub->erase_regions[j].erasesize,
                    static_cast<u64>(sub->erase_regions[j].numblocks) * sub->erase_regions[j].erasesize);
    }
    // No further stretch follows to push out the last run, so it is reported here.
    run(size, length);
}

bool compatible(const mtd_device* first, const mtd_device* sub) {
    if (sub->type != first->type) {
        printk("Incompatible device type on \"%s\"\n", sub->name);
        return false;
    }
    // The XOR leaves the flag bits that differ; a difference in writeability alone is accepted.
    if ((sub->flags ^ first->flags) & ~FLAG_WRITEABLE) {
        printk("Incompatible device flags on \"%s\"\n", sub->name);
        return false;
    }
    // The negations reduce the function pointers to present or absent, so sub-devices with
    // different drivers can still match.
    if (sub->writesize != first->writesize || sub->subpage_shift != first->subpage_shift ||
        sub->oobsize != first->oobsize || !sub->read_oob != !first->read_oob ||
        !sub->write_oob != !first->write_oob) {
        printk("Incompatible OOB or ECC data on \"%s\"\n", sub->name);
        return false;
    }
    return true;
}

}  // namespace

mtd_device* mtd_concat_create(mtd_device* const* subdev, int num_devs, const char* name) {
    pr_notice("Concatenating MTD devices:\n");
    for (int i = 0; i < num_devs; i++) pr_notice("(%d): \"%s\"\n", i, subdev[i]->name);
    pr_notice("into device \"%s\"\n", name);
    if (num_devs <= 0) return nullptr;

    // The record and the pointer array share one zeroed allocation, so a single kfree releases
    // both.
    auto* c = static_cast<concat_device*>(
        kzalloc(sizeof(concat_device) + static_cast<size_t>(num_devs) * sizeof(mtd_device*), GFP_KERNEL));
    if (!c) {
        printk("memory allocation error while creating concatenated device \"%s\"\n", name);
        return nullptr;
    }
    c->subdev = reinterpret_cast<mtd_device**>(c + 1);
    mtd_device* mtd = &c->mtd;
    const mtd_device* first = subdev[0];
    mtd->type = first->type;
    mtd->flags = first->flags;
    mtd->size = first->size;
    mtd->writesize = first->writesize;
    mtd->write_buffer_size = first->write_buffer_size;
    mtd->oobsize = first->oobsize;
    mtd->oob_available = first->oob_available;
    mtd->subpage_shift = first->subpage_shift;
    mtd->oob_layout = first->oob_layout;
    mtd->ecc_stats.bad_blocks = first->ecc_stats.bad_blocks;
    // Just the pointer is stored, so the caller's string has to outlive the joined device.
    mtd->name = name;
    c->subdev[0] = subdev[0];
    for (int i = 1; i < num_devs; i++) {
        mtd_device* sub = subdev[i];
        if (!compatible(first, sub)) {
            kfree(c);
            return nullptr;
        }
        // One writeable sub-device is enough to make the joined device writeable.
        mtd->flags |= sub->flags & FLAG_WRITEABLE;
        mtd->size += sub->size;
        mtd->write_buffer_size = max(mtd->write_buffer_size, sub->write_buffer_size);
        mtd->ecc_stats.bad_blocks += sub->ecc_stats.bad_blocks;
        c->subdev[i] = sub;
    }
    c->num_subdev = num_devs;

    mtd->erase = concat_erase;
    mtd->read = concat_read;
    mtd->write = concat_write;
    mtd->sync = concat_sync;
    mtd->lock = concat_lock;
    mtd->unlock = concat_unlock;
    mtd->suspend = concat_suspend;
    mtd->resume = concat_resume;
    mtd->get_unmapped_area = concat_get_unmapped_area;
    // The optional operations follow the first sub-device. For the spare-area ones, compatible has
    // already ensured that the others agree.
    if (first->writev) mtd->writev = concat_writev;
    if (first->read_oob) mtd->read_oob = concat_read_oob;
    if (first->write_oob) mtd->write_oob = concat_write_oob;
    if (first->block_isbad) mtd->block_isbad = concat_block_isbad;
    if (first->block_markbad) mtd->block_markbad = concat_block_markbad;

    // One block size throughout: no regions. Otherwise a region per run of
    // one size, and the largest size as the device's.
    int runs = 0;
    u32 largest = 0;
    // The first pass counts the runs so that the region array can be allocated at its exact size.
    walk_erase_runs(c->subdev, num_devs, [&](u32 size, u64) {
        runs++;
        largest = max(largest, size);
    });
    mtd->erasesize = largest;
    if (runs > 1) {
        auto* regions = static_cast<erase_region*>(kcalloc(static_cast<size_t>(runs), sizeof(erase_region), GFP_KERNEL));
        if (!regions) {
            printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
            kfree(c);
            return nullptr;
        }
        int n = 0;
        u64 offset = 0;
        // Walks the same devices in the same way as the first pass, so n stays below runs. 8
        // blocks of 8 KiB followed by 15 of 64 KiB give the regions (offset 0, 8 KiB, 8) and
        // (offset 0x10000, 64 KiB, 15).
        walk_erase_runs(c->subdev, num_devs, [&](u32 size, u64 length) {
            regions[n].offset = offset;
            regions[n].erasesize = size;
            regions[n].numblocks = static_cast<u32>(length / size);
            offset += length;
            n++;
        });
        // A non-zero count is what makes concat_erase check alignment by region and not by
        // erasesize.
        mtd->numeraseregions = runs;
        mtd->erase_regions = regions;
    }
    return mtd;
}

void mtd_concat_destroy(mtd_device* mtd) {
    concat_device* c = concat_of(mtd);
    // Freed first because the pointer is stored inside c; it is null for a device with one block
    // size. The sub-devices themselves are not released here.
    kfree(mtd->erase_regions);
    kfree(c);
}
