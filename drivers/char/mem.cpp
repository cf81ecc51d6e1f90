// The memory devices of major 1: physical and kernel memory, the null, zero
// and full devices, the random devices and the kernel log device.
//
// One open routine serves the whole major and hands the file to the
// operations of its minor; the class "mem" announces the nodes with their modes.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <ulvek/bootmem.h>
#include <ulvek/cdev.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/syslog.h>
#include <ulvek/tty.h>
#include <ulvek/uio.h>
#include <ulvek/vmalloc.h>

namespace {

constexpr unsigned MEM_MAJOR = 1;
// Row count of devlist. memory_open and mem_devnode compare a minor with it before they index the
// table.
constexpr unsigned MEM_MINORS = 12;
// Checked against the 64-bit file position before it is narrowed to unsigned long. Where that type
// has 32 bits, position 4 GiB + 5 would otherwise turn into address 5.
constexpr u64 FOUR_GIB = 1ULL << 32;
constexpr u64 SEEK_LIMIT = 0xFFFFF001ULL;  // positions from here on would read as errors
// Bytes read_iter_zero clears between two looks at pending signals.
constexpr size_t ZERO_CHUNK = PAGE_SIZE;

// Bytes of physical memory the kernel maps directly.
unsigned long direct_mapped_size() { return max_low_pfn << PAGE_SHIFT; }

// Opening the mem and kmem devices takes CAP_SYS_RAWIO whatever the mode of the node. memory_open
// passes this result on as its own.
int open_port(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// Bytes from addr to the next page boundary, at most count.
size_t piece_of(unsigned long addr, size_t count) {
    // An aligned address gives a whole page, not zero. With 4096-byte pages, addr 0x1FF0 leaves 16
    // bytes, so a count of 100 is cut to 16 and the next piece starts at 0x2000.
    size_t sz = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
    return sz < count ? sz : count;
}

// Physical address p is read through the direct mapping at p + PAGE_OFFSET. The range must lie
// wholly inside that mapping, else nothing is copied; a read is not shortened to fit. A failed
// copy returns -EFAULT and leaves *ppos alone, even if earlier pages reached the user.
ssize_t read_mem(file*, char* buf, size_t count, loff_t* ppos) {
    u64 pos = static_cast<u64>(*ppos);
    if (pos >= FOUR_GIB) return 0;
    unsigned long p = static_cast<unsigned long>(pos);
    // The sum is taken in 64 bits, so a large count cannot wrap round and pass the limit.
    if (p + static_cast<u64>(count) > direct_mapped_size()) return -EFAULT;
    size_t done = 0;
    while (done < count) {
        size_t sz = piece_of(p, count - done);
        if (copy_to_user(buf + done, reinterpret_cast<void*>(p + PAGE_OFFSET), sz)) return -EFAULT;
        done += sz;
        p += sz;
    }
    *ppos += done;
    return done;
}

// Takes the same path as read_mem in the other direction, with other answers at the edges: a
// position of 4 GiB or more is -EFBIG instead of end of file, and a fault partway reports the
// bytes already stored.
ssize_t write_mem(file*, const char* buf, size_t count, loff_t* ppos) {
    u64 pos = static_cast<u64>(*ppos);
    if (pos >= FOUR_GIB) return -EFBIG;
    unsigned long p = static_cast<unsigned long>(pos);
    if (p + static_cast<u64>(count) > direct_mapped_size()) return -EFAULT;
    size_t written = 0;
    while (written < count) {
        size_t sz = piece_of(p, count - written);
        unsigned long left = copy_from_user(reinterpret_cast<void*>(p + PAGE_OFFSET), buf + written, sz);
        if (left) {
            // copy_from_user returns the bytes it did not copy. With sz 4096 and left 96, 4000
            // bytes arrived and count as written; -EFAULT is kept for the case where nothing was
            // written at all.
            written += sz - left;
            if (written) break;
            return -EFAULT;
        }
        written += sz;
        p += sz;
    }
    *ppos += written;
    return written;
}

// Kernel virtual addresses outside the direct map: the vmalloc area (which
// holds the modules too).
bool in_vmalloc_area(unsigned long a) { return is_vmalloc_or_module_addr(reinterpret_cast<void*>(a)); }

// First address past the direct mapping. Below it the kmem routines copy in place; from here on
// they go through a bounce page.
unsigned long low_end() { return PAGE_OFFSET + direct_mapped_size(); }

// Reads in two stages, so one call may start in the direct mapping and run on into the vmalloc
// area. The first stage uses up p and count as it goes, and the second takes over whatever count
// is left.
ssize_t read_kmem(file*, char* buf, size_t count, loff_t* ppos) {
    unsigned long p = static_cast<unsigned long>(*ppos);
    size_t read = 0;
    if (p < low_end()) {
        // Only the part below low_end() belongs to the first stage: if 100 bytes are left below it
        // and count is 300, low is 100 and 200 bytes remain for the second.
        size_t low = low_end() - p < count ? low_end() - p : count;
        while (low) {
            size_t sz = piece_of(p, low);
            if (copy_to_user(buf, reinterpret_cast<void*>(p), sz)) return -EFAULT;
            buf += sz;
            p += sz;
            read += sz;
            low -= sz;
            count -= sz;
        }
    }
    ssize_t err = 0;
    if (count) {
        // vread fills a kernel buffer, so the bytes reach the user in a second copy. One page is
        // enough because piece_of returns at most a page.
        char* kbuf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
        if (!kbuf) return -ENOMEM;
        while (count) {
            // Tested for each piece, since a long read can run off the end of the area.
            if (!in_vmalloc_area(p)) {
                err = -ENXIO;
                break;
            }
            // Holes and I/O mappings read as zeros; no area at all ends the read.
            size_t sz = vread(kbuf, reinterpret_cast<const char*>(p), piece_of(p, count));
            if (!sz) break;
            if (copy_to_user(buf, kbuf, sz)) {
                err = -EFAULT;
                break;
            }
            count -= sz;
            buf += sz;
            read += sz;
            p += sz;
        }
        kfree(kbuf);
    }
    *ppos = p;
    // An error is returned only if no byte was read. After a short read *ppos stands where the
    // reading stopped, so the next call meets the error there.
    return read ? static_cast<ssize_t>(read) : err;
}

// Writes in the same two stages as read_kmem. A fault in the first stage ends the call with a
// short count and does not go on to the second.
ssize_t write_kmem(file*, const char* buf, size_t count, loff_t* ppos) {
    unsigned long p = static_cast<unsigned long>(*ppos);
    size_t written = 0;
    if (p < low_end()) {
        size_t low = low_end() - p < count ? low_end() - p : count;
        size_t want = low;
        while (low) {
            size_t sz = piece_of(p, low);
            unsigned long left = copy_from_user(reinterpret_cast<void*>(p), buf, sz);
            if (left) {
                // The bytes that did arrive move both written and p, so that *ppos matches the
                // count returned.
                written += sz - left;
                p += sz - left;
                if (!written) return -EFAULT;
                break;
            }
            buf += sz;
            p += sz;
            written += sz;
            low -= sz;
        }
        // A shortfall here means the user's buffer faulted, so the rest is not attempted.
        if (written != want) {
            *ppos = p;
            return written;
        }
        count -= written;
    }
    ssize_t err = 0;
    if (count) {
        char* kbuf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
        if (!kbuf) return written ? static_cast<ssize_t>(written) : -ENOMEM;
        while (count) {
            if (!in_vmalloc_area(p)) {
                err = -ENXIO;
                break;
            }
            size_t sz = piece_of(p, count);
            if (copy_from_user(kbuf, buf, sz)) {
                err = -EFAULT;
                break;
            }
            // Only mapped pages take the bytes; holes and I/O mappings are passed over.
            ignore_result(vwrite(kbuf, reinterpret_cast<char*>(p), sz));
            // The whole piece counts as written whatever vwrite stored, so a hole does not end the
            // write.
            count -= sz;
            buf += sz;
            written += sz;
            p += sz;
        }
        kfree(kbuf);
    }
    *ppos = p;
    return written ? static_cast<ssize_t>(written) : err;
}

// SEEK_CUR adds the present position and falls through, so both kinds of seek share one check. The
// unsigned comparison also catches negative results: -1 gives -EOVERFLOW, while 0xFFFFF000 is the
// last position accepted. Other kinds, SEEK_END among them, give -EINVAL. The inode's mutex keeps
// reading and updating f_pos together against other seeks here.
loff_t memory_lseek(file* f, loff_t offset, int whence) {
    inode* i = file_inode(f);
    mutex_lock(&i->i_mutex);
    loff_t ret;
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        // Positions near the top would come back as error numbers.
        if (static_cast<u64>(offset) >= SEEK_LIMIT) {
            ret = -EOVERFLOW;
            break;
        }
        f->f_pos = offset;
        ret = f->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    mutex_unlock(&i->i_mutex);
    return ret;
}

// A result of 0 is end of file to the reader.
ssize_t read_null(file*, char*, size_t, loff_t*) { return 0; }
// Reports every byte as taken without touching the buffer, so even a bad user pointer succeeds.
// The zero device uses it too.
ssize_t write_null(file*, const char*, size_t count, loff_t*) { return count; }
ssize_t read_iter_null(kiocb*, iov_iter*) { return 0; }
ssize_t write_iter_null(kiocb*, iov_iter* from) {
    u32 n = iov_iter_count(from);
    // The iterator must be moved on as if the data had been consumed, to agree with the count
    // returned.
    iov_iter_advance(from, n);
    return n;
}
ssize_t splice_write_null(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags) {
    return splice_drain(pipe, out, ppos, len, flags);
}
// Any seek succeeds and puts the position back to 0, whatever offset was asked for.
loff_t null_lseek(file* f, loff_t, int) { return f->f_pos = 0; }

// Clears the user's buffer a page at a time, so that a huge read can be interrupted and lets other
// tasks run. Serves both the zero and the full device.
ssize_t read_iter_zero(kiocb*, iov_iter* iter) {
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter) < ZERO_CHUNK ? iov_iter_count(iter) : ZERO_CHUNK;
        size_t n = iov_iter_zero(chunk, iter);
        // No progress means the user memory cannot be written. Bytes already cleared are reported
        // first, and -EFAULT only if there are none.
        if (!n) return written ? static_cast<ssize_t>(written) : -EFAULT;
        written += n;
        if (signal_pending(current)) return written ? static_cast<ssize_t>(written) : -ERESTARTSYS;
        cond_resched();
    }
    return written;
}

// A shared mapping needs an object behind it that several processes can see, which shmem supplies.
// A private one needs no setup here.
int mmap_zero(file*, void* area) {
    auto* vma = static_cast<vm_area_struct*>(area);
    if (vma->vm_flags & AREA_SHARED) return shmem_zero_setup(vma);
    return 0;  // private: plain anonymous memory
}

ssize_t write_full(file*, const char*, size_t, loff_t*) { return -ENOSPC; }

// Mappings of /dev/mem are raw frames: nothing to fault in, no page counts.
constexpr vm_operations_struct mmap_mem_ops = {};

// The area's page offset is the first physical frame.
int mmap_mem(file* f, void* area) {
    auto* vma = static_cast<vm_area_struct*>(area);
    unsigned long size = vma->area_end - vma->area_start;
    // The caching mode has to be settled before remap_pfn_range, which is given page_prot for the
    // entries it builds.
    if (__uncached_access(f, vma->file_page << PAGE_SHIFT)) vma->page_prot = pgprot_noncached(vma->page_prot);
    vma->vm_ops = &mmap_mem_ops;
    if (remap_pfn_range(vma, vma->area_start, vma->file_page, size, vma->page_prot)) return -EAGAIN;
    return 0;
}

// The area's page offset is a kernel virtual page of the direct mapping.
int mmap_kmem(file* f, void* area) {
    auto* vma = static_cast<vm_area_struct*>(area);
    // Turns a virtual page number into a frame number: page (PAGE_OFFSET >> PAGE_SHIFT) + 5 is
    // frame 5. mmap_mem expects the frame in file_page, so it is stored there before the call.
    unsigned long pfn = vma->file_page - (PAGE_OFFSET >> PAGE_SHIFT);
    if (!pfn_valid(pfn)) return -EIO;
    vma->file_page = pfn;
    return mmap_mem(f, vma);
}

const file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .mmap = mmap_mem,
    .open = open_port,
};

const file_operations kmem_fops = {
    .llseek = memory_lseek,
    .read = read_kmem,
    .write = write_kmem,
    .mmap = mmap_kmem,
    .open = open_port,
};

const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    .splice_write = splice_write_null,
};

const file_operations zero_fops = {
    .llseek = null_lseek,
    .read = new_sync_read,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .mmap = mmap_zero,
};

// Reads give zeros as on the zero device, but each write fails with -ENOSPC, which lets programs
// try out their handling of a full disk.
const file_operations full_fops = {
    .llseek = null_lseek,
    .read = new_sync_read,
    .write = write_full,
    .read_iter = read_iter_zero,
};

// One row per minor. A null name means no node is created, a mode of 0 leaves the node's mode to
// the default, and fmode is added to the file's f_mode at open.
struct memdev {
    const char* name;
    u16 mode;
    const file_operations* fops;
    u32 fmode;
};

// Indexed by minor; a row without operations cannot be opened.
constinit const memdev devlist[MEM_MINORS] = {
    {},
    {"mem", 0, &mem_fops, FMODE_UNSIGNED_OFFSET},
    {"kmem", 0, &kmem_fops, FMODE_UNSIGNED_OFFSET},
    {"null", 0666, &null_fops, 0},
    {},
    {"zero", 0666, &zero_fops, 0},
    {},
    {"full", 0666, &full_fops, 0},
    {"random", 0666, &random_fops, 0},
    {"urandom", 0666, &urandom_fops, 0},
    {},
    {"kmsg", 0644, &kmsg_fops, 0},
};

// Replaces the operations of the major with those of the minor, so later calls on the file go
// straight to the device. The device's own open runs last, with f_op and f_mode already set, and
// its error becomes the result.
int memory_open(inode* i, file* f) {
    unsigned minor = iminor(i);
    if (minor >= MEM_MINORS) return -ENXIO;
    const memdev& dev = devlist[minor];
    if (!dev.fops) return -ENXIO;
    f->f_op = dev.fops;
    f->f_mode |= dev.fmode;
    return dev.fops->open ? dev.fops->open(i, f) : 0;
}

// In force just until memory_open has put the minor's operations in their place.
const file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

// Supplies the node's mode from devlist. The null return leaves the name to the default, and mode
// may be null when the caller wants only the name.
char* mem_devnode(device* dev, u16* mode) {
    unsigned minor = MINOR(dev->devt);
    if (mode && minor < MEM_MINORS && devlist[minor].mode) *mode = devlist[minor].mode;
    return nullptr;
}

constinit class_* mem_class;

int chr_dev_init() {
    // Failure is reported but does not stop the setup: the class, the nodes and the tty devices
    // are still attempted.
    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops))
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);
    mem_class = class_create(nullptr, "mem");
    if (IS_ERR(mem_class)) return PTR_ERR(mem_class);
    // Set before the first device_create, so that the nodes made below get their modes from it.
    mem_class->devnode = mem_devnode;
    for (unsigned minor = 1; minor < MEM_MINORS; minor++) {
        const memdev& d = devlist[minor];
        if (!d.name) continue;
        ignore_result(device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", d.name));
    }
    tty_init();  // /dev/tty and /dev/console
    return 0;
}
fs_initcall(chr_dev_init);

}  // namespace
