// Access-pattern advice on an open file: the read-ahead window and mode,
// reading ahead, and dropping clean cached pages nobody maps.
#include <ulvek/backing-dev.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/pagemap.h>
#include <ulvek/swap.h>
#include <ulvek/writeback.h>

namespace {

enum fadvise_advice : int {
    POSIX_FADV_NORMAL = 0,
    POSIX_FADV_RANDOM = 1,
    POSIX_FADV_SEQUENTIAL = 2,
    POSIX_FADV_WILLNEED = 3,
    POSIX_FADV_DONTNEED = 4,
    POSIX_FADV_NOREUSE = 5,
};

constexpr loff_t LAST_BYTE_OF_FILE = -1;  // all ones: up to the end

long fadvise(file* f, loff_t offset, loff_t len, int advice) {
    inode* ino = file_inode(f);
    if (S_ISFIFO(ino->i_mode)) return -ESPIPE;
    address_space* mapping = f->f_mapping;
    if (!mapping || len < 0) return -EINVAL;
    loff_t endbyte = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(len));
    if (!len || endbyte < len) endbyte = LAST_BYTE_OF_FILE;
    else endbyte--;
    backing_dev_info* bdi = inode_to_bdi(mapping->host);

    switch (advice) {
    case POSIX_FADV_NORMAL:
    case POSIX_FADV_SEQUENTIAL: {
        unsigned window = static_cast<unsigned>(bdi->read_ahead_pages);
        f->f_ra.max_pages = advice == POSIX_FADV_SEQUENTIAL ? window * 2 : window;
        spin_guard g(&f->f_lock);  // guards: f_mode
        f->f_mode &= ~FMODE_RANDOM;
        break;
    }
    case POSIX_FADV_RANDOM: {
        spin_guard g(&f->f_lock);  // guards: f_mode
        f->f_mode |= FMODE_RANDOM;
        break;
    }
    case POSIX_FADV_WILLNEED: {
        unsigned long start_index = static_cast<unsigned long>(offset >> PAGE_CACHE_SHIFT);
        unsigned long end_index = static_cast<unsigned long>(static_cast<u64>(endbyte) >> PAGE_CACHE_SHIFT);
        unsigned long nr_pages = end_index - start_index + 1;
        if (!nr_pages) nr_pages = ~0UL;  // the whole file from the offset
        // Read-ahead is a hint: its failure is no error of the call.
        ignore_result(force_page_cache_readahead(mapping, f, start_index, nr_pages));
        break;
    }
    case POSIX_FADV_NOREUSE:
        break;
    case POSIX_FADV_DONTNEED: {
        if (!bdi_write_congested(bdi)) ignore_result(__filemap_fdatawrite_range(mapping, offset, endbyte, SYNC_NO_WAIT));
        // Only whole pages inside the range go.
        unsigned long start_index = static_cast<unsigned long>((offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
        unsigned long end_index = static_cast<unsigned long>(static_cast<u64>(endbyte) >> PAGE_CACHE_SHIFT);
        if (end_index >= start_index) {
            unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
            // Pages still in another CPU's LRU batch cannot be taken: put
            // them on the lists and try once more. (Compared without the
            // + 1: a range to the end of the file would wrap it to 0.)
            if (count <= end_index - start_index) {
                lru_add_drain_all();
                invalidate_mapping_pages(mapping, start_index, end_index);
            }
        }
        break;
    }
    default:
        return -EINVAL;
    }
    return 0;
}

}  // namespace

// o32 passes each 64-bit value in an aligned register or stack pair.
extern "C" long sys_fadvise64_64(int fdn, long, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, int advice) {
    fd f = fdget(static_cast<unsigned>(fdn));
    if (!f.f) return -EBADF;
    long ret = fadvise(f.f, static_cast<loff_t>((static_cast<u64>(off_hi) << 32) | off_lo),
                       static_cast<loff_t>((static_cast<u64>(len_hi) << 32) | len_lo), advice);
    fdput(f);
    return ret;
}
