// The flash character devices "mtd%d" and "mtd%dro" (major 90): reads and
// writes through a bounce buffer, and the commands flashing and inspection
// tools use (erase, spare-area I/O, geometry, bad blocks, locks, OTP, ECC
// layout and statistics, raw mode, partitions).
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/mtd-abi.h>

#include "mtdcore.h"

namespace {

// Gives user space file access to flash devices, with a small record per open file that holds the
// device and the current file mode. Open takes a device reference and stores the record in
// private_data, where the other operations find it; close gives both back. The mode, changed by
// commands, decides whether reads and writes reach the normal data, raw pages or an OTP area. Open
// and the commands are serialised by mtd_mutex, while reads and writes run outside it. Data passes
// between user memory and flash through kernel buffers.
struct mtdchar_file {
    mtd_device* device;
    int mode;
};

constinit DEFINE_MUTEX(mtd_mutex);  // guards: open and every command

mtdchar_file* mfi_of(file* f) { return static_cast<mtdchar_file*>(f->private_data); }

loff_t mtdchar_lseek(file* f, loff_t offset, int orig) {
    mtd_device* mtd = mfi_of(f)->device;
    // The device size serves both as the largest position and as the end of file, so SEEK_END
    // counts from the end of the flash.
    return generic_file_llseek_size(f, offset, orig, static_cast<loff_t>(mtd->size), static_cast<loff_t>(mtd->size));
}

int mtdchar_open(inode* i, file* f) {
    unsigned minor = iminor(i);
    // Two minors per device: minor 6 is device 3, and minor 7 is the same device in the form that
    // refuses to be opened for writing.
    int devnum = static_cast<int>(minor >> 1);
    if ((f->f_mode & FMODE_WRITE) && (minor & 1)) return -EACCES;
    mutex_guard g(&mtd_mutex);
    // The reference is kept until mtdchar_close. Failures after this point have to drop it, which
    // is why they are collected in ret and leave through one exit.
    mtd_device* mtd = get_mtd_device(nullptr, devnum);
    if (IS_ERR(mtd)) return static_cast<int>(PTR_ERR(mtd));
    int ret = 0;
    if (mtd->type == MTD_TYPE_ABSENT) ret = -ENODEV;
    else if ((f->f_mode & FMODE_WRITE) && !(mtd->flags & FLAG_WRITEABLE)) ret = -EACCES;
    mtdchar_file* mfi = nullptr;
    if (!ret) {
        mfi = static_cast<mtdchar_file*>(kzalloc(sizeof(*mfi), GFP_KERNEL));
        if (!mfi) ret = -ENOMEM;
    }
    if (ret) {
        put_mtd_device(mtd);
        return ret;
    }
    mfi->device = mtd;
    f->private_data = mfi;
    return 0;
}

int mtdchar_close(inode*, file* f) {
    mtdchar_file* mfi = mfi_of(f);
    // The sync has to come before the reference is dropped, because nothing here keeps the device
    // in place afterwards.
    if (f->f_mode & FMODE_WRITE) mtd_sync(mfi->device);
    put_mtd_device(mfi->device);
    f->private_data = nullptr;
    kfree(mfi);
    return 0;
}

// Reads by file mode. Corrected data is delivered as a full count; data
// that could not be corrected is delivered too, and the read then ends with
// -EBADMSG so that dump tools know it is damaged.
ssize_t mtdchar_read(file* f, char* buf, size_t count, loff_t* ppos) {
    mtdchar_file* mfi = mfi_of(f);
    mtd_device* mtd = mfi->device;
    // A position exactly at the end passes this test and gets count 0 below; both cases look like
    // end of file to the caller.
    if (*ppos < 0 || static_cast<u64>(*ppos) > mtd->size) return 0;
    if (static_cast<u64>(*ppos) + count > mtd->size) count = static_cast<size_t>(mtd->size - static_cast<u64>(*ppos));
    if (!count) return 0;
    size_t size = count;
    // size goes in as the wanted length and comes back as the length obtained, which may be
    // smaller. The loop then moves the data in pieces of that size.
    u8* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf) return -ENOMEM;
    ssize_t total = 0;
    bool damaged = false;
    while (count) {
        size_t len = min(count, size), retlen = 0;
        int ret;
        switch (mfi->mode) {
        case FILE_MODE_OTP_FACTORY: ret = mtd_read_fact_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
        case FILE_MODE_OTP_USER: ret = mtd_read_user_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
        case FILE_MODE_RAW: {
            // A raw read is a spare-area request without a spare buffer. It reports its count in
            // returned_length, which is copied to retlen so that the code after the switch can
            // treat the modes alike.
            mtd_oob_request ops = {OOB_RAW, static_cast<u32>(len), 0, 0, 0, 0, kbuf, nullptr};
            ret = mtd_read_oob(mtd, *ppos, &ops);
            retlen = ops.returned_length;
            break;
        }
        default: ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
        }
        // Both ECC outcomes go on, because the buffer then holds data to deliver. Other errors end
        // the read at once, even if earlier pieces have been copied out.
        if (ret && !mtd_is_bitflip_or_eccerr(ret)) {
            kfree(kbuf);
            return ret;
        }
        if (mtd_is_eccerr(ret)) damaged = true;
        *ppos += static_cast<loff_t>(retlen);
        if (copy_to_user(buf, kbuf, retlen)) {
            kfree(kbuf);
            return -EFAULT;
        }
        total += static_cast<ssize_t>(retlen);
        count -= retlen;
        buf += retlen;
        // A zero count would repeat forever at the same position. After a damaged piece the
        // position has already moved past it, so the next read continues behind the damage.
        if (!retlen || damaged) break;
    }
    kfree(kbuf);
    return damaged ? -EBADMSG : total;
}

ssize_t mtdchar_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    mtdchar_file* mfi = mfi_of(f);
    mtd_device* mtd = mfi->device;
    // Starting at the end is an error here, where a read would report end of file.
    if (*ppos < 0 || static_cast<u64>(*ppos) >= mtd->size) return -ENOSPC;
    if (static_cast<u64>(*ppos) + count > mtd->size) count = static_cast<size_t>(mtd->size - static_cast<u64>(*ppos));
    if (!count) return 0;
    size_t size = count;
    u8* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf) return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = min(count, size), retlen = 0;
        // Copied before the flash is touched, so a bad user address stops the write with no part
        // of this piece programmed.
        if (copy_from_user(kbuf, buf, len)) {
            kfree(kbuf);
            return -EFAULT;
        }
        int ret;
        switch (mfi->mode) {
        // The factory area can be read through this device but not written.
        case FILE_MODE_OTP_FACTORY: ret = -EROFS; break;
        case FILE_MODE_OTP_USER: ret = mtd_write_user_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
        case FILE_MODE_RAW: {
            mtd_oob_request ops = {OOB_RAW, static_cast<u32>(len), 0, 0, 0, 0, kbuf, nullptr};
            ret = mtd_write_oob(mtd, *ppos, &ops);
            retlen = ops.returned_length;
            break;
        }
        default: ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
        }
        // Running out of space after some pieces went through ends in a short count; with nothing
        // written yet, -ENOSPC itself is returned.
        if (ret == -ENOSPC && total) break;
        if (ret) {
            kfree(kbuf);
            return ret;
        }
        *ppos += static_cast<loff_t>(retlen);
        total += static_cast<ssize_t>(retlen);
        count -= retlen;
        buf += retlen;
    }
    kfree(kbuf);
    return total;
}

int do_erase(mtd_device* mtd, u64 start, u64 length) {
    auto* req = static_cast<erase_request*>(kzalloc(sizeof(erase_request), GFP_KERNEL));
    if (!req) return -ENOMEM;
    req->device = mtd;
    req->address = start;
    req->length = length;
    int ret = mtd_erase_wait(mtd, req);
    kfree(req);
    return ret;
}

int otp_select(mtd_device* mtd, mtdchar_file* mfi, int mode) {
    size_t retlen;
    switch (mode) {
    case FILE_MODE_OTP_FACTORY:
        // A read of length zero probes for the area. Just -EOPNOTSUPP counts as a refusal; with
        // other results, errors included, the mode is selected.
        if (mtd_read_fact_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP) return -EOPNOTSUPP;
        mfi->mode = FILE_MODE_OTP_FACTORY;
        return 0;
    case FILE_MODE_OTP_USER:
        if (mtd_read_user_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP) return -EOPNOTSUPP;
        mfi->mode = FILE_MODE_OTP_USER;
        return 0;
    // Nothing to do: the callers have already put the mode back to normal.
    case 0: return 0;
    default: return -EINVAL;
    }
}

// Spare bytes of one page, to or from user memory. A read keeps its ECC
// outcome (-EUCLEAN, -EBADMSG) for the caller.
int oob_io(file* f, mtd_device* mtd, bool write, u64 start, u32 length, void* ubuf, u32* retp) {
    mtdchar_file* mfi = mfi_of(f);
    // Tested here because needs_write_access does not list the spare-area writes.
    if (write && !(f->f_mode & FMODE_WRITE)) return -EPERM;
    // Limits the kernel buffer, whose size comes from user space.
    if (length > 4096) return -EINVAL;
    if (write ? !mtd->write_oob : !mtd->read_oob) return -EOPNOTSUPP;
    if (!access_ok(ubuf, length)) return -EFAULT;
    mtd_oob_request ops = {};
    ops.oob_length = length;
    // start carries two values: its low bits are the offset in the spare area, the rest selects
    // the page. With 2048-byte pages, 0x1810 means offset 0x10 in the spare area of the page at
    // 0x1800.
    ops.oob_offset = static_cast<u32>(start & (mtd->writesize - 1));
    ops.mode = mfi->mode == FILE_MODE_RAW ? OOB_RAW : OOB_PLACE;
    if (ops.oob_offset && length > mtd->oobsize - ops.oob_offset) return -EINVAL;
    // At least one byte, so that a length of zero still gets a real buffer.
    u8* kbuf = static_cast<u8*>(kmalloc(max<u32>(length, 1), GFP_KERNEL));
    if (!kbuf) return -ENOMEM;
    ops.oob_buffer = kbuf;
    loff_t page = static_cast<loff_t>(start & ~static_cast<u64>(mtd->writesize - 1));
    int ret;
    if (write) {
        if (copy_from_user(kbuf, ubuf, length)) {
            kfree(kbuf);
            return -EFAULT;
        }
        ret = mtd_write_oob(mtd, page, &ops);
    } else {
        ret = mtd_read_oob(mtd, page, &ops);
    }
    // Runs whatever the flash call returned, so spare bytes read with an ECC outcome still reach
    // the user. A failed copy is the one thing that replaces that outcome.
    if (put_user(ops.oob_returned_length, retp) ||
        (!write && ops.oob_returned_length && copy_to_user(ubuf, kbuf, ops.oob_returned_length)))
        ret = -EFAULT;
    kfree(kbuf);
    return ret;
}

int otp_info(mtd_device* mtd, mtdchar_file* mfi, bool count_only, void* argp) {
    u8* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    size_t retlen = 0;
    int ret;
    auto* regions = reinterpret_cast<otp_region_info*>(buf);
    if (mfi->mode == FILE_MODE_OTP_FACTORY) ret = mtd_get_fact_prot_info(mtd, 4096, &retlen, regions);
    else if (mfi->mode == FILE_MODE_OTP_USER) ret = mtd_get_user_prot_info(mtd, 4096, &retlen, regions);
    else ret = -EINVAL;
    if (!ret) {
        if (count_only) {
            // The count is derived from the bytes filled in: if a record takes 12 bytes, a retlen
            // of 36 means 3 regions.
            int n = static_cast<int>(retlen / sizeof(otp_region_info));
            if (copy_to_user(argp, &n, sizeof n)) ret = -EFAULT;
        } else if (copy_to_user(argp, buf, retlen)) {
            ret = -EFAULT;
        }
    }
    kfree(buf);
    return ret;
}

int ecc_layout(mtd_device* mtd, void* argp) {
    const nand_oob_layout* l = mtd->oob_layout;
    if (!l) return -EOPNOTSUPP;
    // Zeroed because the whole reply is copied out, while the loops below may fill just a part of
    // it.
    auto* r = static_cast<ecc_layout_reply*>(kzalloc(sizeof(ecc_layout_reply), GFP_KERNEL));
    if (!r) return -ENOMEM;
    r->eccbytes = static_cast<int>(l->ecc_byte_count) < 64 ? l->ecc_byte_count : 64;
    for (u32 i = 0; i < r->eccbytes; i++) r->eccpos[i] = l->ecc_positions[i];
    for (int i = 0; i < 8; i++) {
        // An entry with neither offset nor length ends the list. oobavail sums the lengths before
        // it: regions of 2 and 38 bytes give 40.
        if (!l->free_regions[i].offset && !l->free_regions[i].length) break;
        r->oobavail += l->free_regions[i].length;
        r->oobfree[i].offset = l->free_regions[i].offset;
        r->oobfree[i].length = l->free_regions[i].length;
    }
    int ret = copy_to_user(argp, r, sizeof *r) ? -EFAULT : 0;
    kfree(r);
    return ret;
}

int combined_write(mtd_device* mtd, void* argp) {
    write_request req;
    if (copy_from_user(&req, argp, sizeof req)) return -EFAULT;
    void* udata = reinterpret_cast<void*>(static_cast<uintptr_t>(req.usr_data));
    void* uoob = reinterpret_cast<void*>(static_cast<uintptr_t>(req.usr_oob));
    if (!access_ok(udata, static_cast<unsigned long>(req.len)) ||
        !access_ok(uoob, static_cast<unsigned long>(req.ooblen)))
        return -EFAULT;
    if (!mtd->write_oob) return -EOPNOTSUPP;
    // Refused before anything is copied: lengths no page range of the
    // device could take (they would only size a kernel allocation), and
    // modes the flash layer does not know (its own code for them is not
    // one user space has).
    if (req.mode != OOB_PLACE && req.mode != OOB_AUTO && req.mode != OOB_RAW) return -EINVAL;
    // start is tested first so that the subtraction cannot wrap, and len is compared with the
    // space left so that no sum can overflow. The spare length may cover the pages left plus one:
    // 128 KiB left, 2048-byte pages and 64 spare bytes allow 65 * 64 = 4160.
    if (req.start >= mtd->size || req.len > mtd->size - req.start ||
        req.ooblen > (static_cast<u64>(mtd_div_by_ws(mtd->size - req.start, mtd)) + 1) * mtd->oobsize)
        return -EINVAL;
    mtd_oob_request ops = {};
    ops.mode = req.mode;
    ops.length = static_cast<u32>(req.len);
    ops.oob_length = static_cast<u32>(req.ooblen);
    // A zero user pointer means that part is absent. Its buffer then stays null, which the kfree
    // calls below accept.
    if (req.usr_data) {
        ops.data_buffer = static_cast<u8*>(memdup_user(udata, ops.length));
        if (IS_ERR(ops.data_buffer)) return static_cast<int>(PTR_ERR(ops.data_buffer));
    }
    if (req.usr_oob) {
        ops.oob_buffer = static_cast<u8*>(memdup_user(uoob, ops.oob_length));
        if (IS_ERR(ops.oob_buffer)) {
            // The data copy is already owned here, so it has to be freed before this early return.
            kfree(ops.data_buffer);
            return static_cast<int>(PTR_ERR(ops.oob_buffer));
        }
    }
    int ret = mtd_write_oob(mtd, static_cast<loff_t>(req.start), &ops);
    kfree(ops.data_buffer);
    kfree(ops.oob_buffer);
    return ret;
}

int partition_control(mtd_device* mtd, void* argp) {
    // Partition changes depend on the caller's capability, not on how the descriptor was opened.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    partition_control_arg a;
    partition_control_entry p;
    if (copy_from_user(&a, argp, sizeof a)) return -EFAULT;
    if (copy_from_user(&p, reinterpret_cast<void*>(static_cast<uintptr_t>(a.data)), sizeof p)) return -EFAULT;
    switch (a.op) {
    case 1:
        // New partitions are accepted on a whole device, not on another partition.
        if (mtd_is_partition(mtd)) return -EINVAL;
        // The name comes from user space and may lack a terminator.
        p.devname[63] = 0;
        return mtd_add_partition(mtd, p.devname, p.start, p.length);
    case 2:
        if (p.pno < 0) return -EINVAL;
        return mtd_del_partition(mtd, p.pno);
    default: return -EINVAL;
    }
}

// Commands that change the flash need a descriptor opened for writing.
bool needs_write_access(unsigned cmd) {
    switch (cmd) {
    case MTDIOC_ERASE:
    case MTDIOC_ERASE64:
    case MTDIOC_LOCK:
    case MTDIOC_UNLOCK:
    case MTDIOC_SET_BAD_BLOCK:
    case MTDIOC_OTP_LOCK:
    case MTDIOC_WRITE: return true;
    // Spare-area writes end up here and are checked in oob_io; partition changes are checked in
    // partition_control. A new command that changes the flash must be listed above or make its own
    // check.
    default: return false;
    }
}

int mtdchar_ioctl_locked(file* f, unsigned cmd, unsigned long arg) {
    mtdchar_file* mfi = mfi_of(f);
    mtd_device* mtd = mfi->device;
    void* argp = reinterpret_cast<void*>(arg);
    // The command number carries the transfer direction in its top three bits and the argument
    // size in the next thirteen: 0x40084d02 splits into dir 2 and size 8.
    u32 dir = cmd >> 29, size = (cmd >> 16) & 0x1fff;
    // Covers just the argument itself. Pointers stored inside it are checked by the helpers that
    // follow them.
    if ((dir & 6) && !access_ok(argp, size)) return -EFAULT;
    if (needs_write_access(cmd) && !(f->f_mode & FMODE_WRITE)) return -EPERM;

    switch (cmd) {
    case MTDIOC_GET_INFO: {
        mtd_info_reply r = {};
        r.type = mtd->type;
        r.flags = mtd->flags;
        r.size = static_cast<u32>(mtd->size);
        r.erasesize = mtd->erasesize;
        r.writesize = mtd->writesize;
        r.oobsize = mtd->oobsize;
        return copy_to_user(argp, &r, sizeof r) ? -EFAULT : 0;
    }
    case MTDIOC_ERASE:
    case MTDIOC_ERASE64: {
        // Both argument layouts are widened to 64 bits so that one erase path serves them.
        u64 start, length;
        if (cmd == MTDIOC_ERASE64) {
            erase_range64 e;
            if (copy_from_user(&e, argp, sizeof e)) return -EFAULT;
            start = e.start;
            length = e.length;
        } else {
            erase_range32 e;
            if (copy_from_user(&e, argp, sizeof e)) return -EFAULT;
            start = e.start;
            length = e.length;
        }
        return do_erase(mtd, start, length);
    }
    case MTDIOC_WRITE_OOB:
    case MTDIOC_READ_OOB: {
        oob_transfer32 b;
        if (copy_from_user(&b, argp, sizeof b)) return -EFAULT;
        auto* user = static_cast<oob_transfer32*>(argp);
        bool write = cmd == MTDIOC_WRITE_OOB;
        // The transferred count goes back into a different field by direction: length for a write,
        // start for a read. The 64-bit form below uses length for both.
        return oob_io(f, mtd, write, b.start, b.length, reinterpret_cast<void*>(static_cast<uintptr_t>(b.ptr)),
                      write ? &user->length : &user->start);
    }
    case MTDIOC_WRITE_OOB64:
    case MTDIOC_READ_OOB64: {
        oob_transfer64 b;
        if (copy_from_user(&b, argp, sizeof b)) return -EFAULT;
        auto* user = static_cast<oob_transfer64*>(argp);
        return oob_io(f, mtd, cmd == MTDIOC_WRITE_OOB64, b.start, b.length,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(b.usr_ptr)), &user->length);
    }
    case MTDIOC_WRITE: return combined_write(mtd, argp);
    case MTDIOC_LOCK:
    case MTDIOC_UNLOCK:
    case MTDIOC_IS_LOCKED: {
        erase_range32 e;
        if (copy_from_user(&e, argp, sizeof e)) return -EFAULT;
        if (cmd == MTDIOC_LOCK) return mtd_lock(mtd, e.start, e.length);
        if (cmd == MTDIOC_UNLOCK) return mtd_unlock(mtd, e.start, e.length);
        return mtd_is_locked(mtd, e.start, e.length);
    }
    case MTDIOC_GET_REGION_COUNT:
        return copy_to_user(argp, &mtd->numeraseregions, sizeof(int)) ? -EFAULT : 0;
    case MTDIOC_GET_REGION_INFO: {
        region_info_request r;
        if (copy_from_user(&r, argp, sizeof r)) return -EFAULT;
        // Also refuses index 0 on a device with one block size, where the region count is 0.
        if (r.regionindex >= static_cast<u32>(mtd->numeraseregions)) return -EINVAL;
        const erase_region& e = mtd->erase_regions[r.regionindex];
        r.offset = static_cast<u32>(e.offset);
        r.erasesize = e.erasesize;
        r.numblocks = e.numblocks;
        return copy_to_user(argp, &r, sizeof r) ? -EFAULT : 0;
    }
    case MTDIOC_GET_OOB_SELECTION: {
        const nand_oob_layout* l = mtd->oob_layout;
        if (!l) return -EOPNOTSUPP;
        // This reply has room for 32 ECC positions, and a larger layout is refused.
        // MTDIOC_GET_ECC_LAYOUT reports up to 64 and cuts the rest.
        if (l->ecc_byte_count > 32) return -EINVAL;
        oob_selection s = {};
        s.useecc = 2;
        s.eccbytes = l->ecc_byte_count;
        for (u32 i = 0; i < 32; i++) s.eccpos[i] = l->ecc_positions[i];
        for (int i = 0; i < 8; i++) {
            s.oobfree[i][0] = l->free_regions[i].offset;
            s.oobfree[i][1] = l->free_regions[i].length;
        }
        return copy_to_user(argp, &s, sizeof s) ? -EFAULT : 0;
    }
    case MTDIOC_GET_BAD_BLOCK:
    case MTDIOC_SET_BAD_BLOCK: {
        s64 offs;
        if (copy_from_user(&offs, argp, sizeof offs)) return -EFAULT;
        // The answer to the query is the command's return value; nothing is copied back.
        return cmd == MTDIOC_GET_BAD_BLOCK ? mtd_block_isbad(mtd, offs) : mtd_block_markbad(mtd, offs);
    }
    case MTDIOC_OTP_SELECT: {
        int mode;
        if (copy_from_user(&mode, argp, sizeof mode)) return -EFAULT;
        // Reset first, so a refused selection leaves the file in normal mode and not in its
        // previous one.
        mfi->mode = FILE_MODE_NORMAL;
        int ret = otp_select(mtd, mfi, mode);
        // A position in one area means nothing in another, so the file starts again at 0, even
        // after a refused selection.
        f->f_pos = 0;
        return ret;
    }
    case MTDIOC_OTP_GET_REGION_COUNT: return otp_info(mtd, mfi, true, argp);
    case MTDIOC_OTP_GET_REGION_INFO: return otp_info(mtd, mfi, false, argp);
    case MTDIOC_OTP_LOCK: {
        otp_region_info o;
        if (copy_from_user(&o, argp, sizeof o)) return -EFAULT;
        // The user area has to be selected on this descriptor before a part of it can be locked.
        if (mfi->mode != FILE_MODE_OTP_USER) return -EINVAL;
        return mtd_lock_user_prot_reg(mtd, o.start, o.length);
    }
    case MTDIOC_GET_ECC_LAYOUT: return ecc_layout(mtd, argp);
    case MTDIOC_GET_ECC_STATS:
        return copy_to_user(argp, &mtd->ecc_stats, sizeof(mtd_ecc_stats)) ? -EFAULT : 0;
    case MTDIOC_SET_FILE_MODE: {
        mfi->mode = FILE_MODE_NORMAL;
        int ret = 0;
        // Here arg is the mode itself, whereas MTDIOC_OTP_SELECT takes a pointer to it.
        switch (static_cast<long>(arg)) {
        case FILE_MODE_OTP_FACTORY:
        case FILE_MODE_OTP_USER: ret = otp_select(mtd, mfi, static_cast<int>(arg)); break;
        case FILE_MODE_RAW:
            // Raw reads and writes go through the spare-area calls, so a device without a spare
            // area cannot offer this mode.
            if (!mtd_has_oob(mtd)) return -EOPNOTSUPP;
            mfi->mode = FILE_MODE_RAW;
            break;
        case FILE_MODE_NORMAL: break;
        default: ret = -EINVAL;
        }
        f->f_pos = 0;
        return ret;
    }
    case BLK_PARTITION_CONTROL: return partition_control(mtd, argp);
    // Reports success without doing anything.
    case BLK_REREAD_PARTITIONS: return 0;
    default: return -ENOTTY;
    }
}

long mtdchar_unlocked_ioctl(file* f, unsigned cmd, unsigned long arg) {
    // Held for the whole command, so a mode change and its position reset are one step to other
    // commands. The mutex is shared by all devices: a long erase on one also delays opens and
    // commands on the others.
    mutex_guard g(&mtd_mutex);
    return mtdchar_ioctl_locked(f, cmd, arg);
}

int mtdchar_mmap(file*, void*) { return -ENODEV; }

constexpr file_operations mtd_fops = {
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .unlocked_ioctl = mtdchar_unlocked_ioctl,
    .mmap = mtdchar_mmap,
    .open = mtdchar_open,
    .release = mtdchar_close,
};

}  // namespace

int init_mtdchar() {
    // Claims the whole minor range at once. Devices that appear later need no registration here,
    // because mtdchar_open looks them up by number.
    int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd", &mtd_fops);
    if (ret < 0) {
        pr_err("Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
        return ret;
    }
    return 0;
}

// The range has to match the one registered in init_mtdchar.
void cleanup_mtdchar() { __unregister_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd"); }
