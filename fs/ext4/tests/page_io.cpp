// ext4 page I/O and its completion: unwritten runs converted to written
// only after their data reached the disk, a failed data write leaving the
// run unwritten (reading as zeroes, never the blocks' old bytes), pages of
// a converted run ended only after the conversion, and the bio builder's
// edges (holes inside a page, the tail past the end of the file).
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>

#include "ext4_fixture.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_fsync(unsigned int fd);

namespace {

long falloc(long fd, int mode, s64 off, s64 len) {
    return sys_fallocate(static_cast<int>(fd), mode, static_cast<u32>(off), static_cast<u32>(static_cast<u64>(off) >> 32),
                         static_cast<u32>(len), static_cast<u32>(static_cast<u64>(len) >> 32));
}

enum class blk_state { hole, unwritten, written, error };

// What FIEMAP says of the block holding byte off.
blk_state state_at(long fd, u64 off) {
    static u8 req[sizeof(fiemap) + sizeof(fiemap_extent)];
    auto* fm = reinterpret_cast<fiemap*>(req);
    memset(req, 0, sizeof(req));
    fm->fm_start = off;
    fm->fm_length = 1;
    fm->fm_extent_count = 1;
    if (sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(fm))) return blk_state::error;
    if (!fm->fm_mapped_extents) return blk_state::hole;
    return fm->fm_extents[0].fe_flags & FIEMAP_EXTENT_UNWRITTEN ? blk_state::unwritten : blk_state::written;
}

// The states of blocks 0 .. n - 1 as letters: '.' hole, 'u' unwritten,
// 'w' written, '?' error.
const char* states(long fd, unsigned bs, unsigned n) {
    static char out[65];
    for (unsigned k = 0; k < n && k < 64; k++) {
        blk_state s = state_at(fd, static_cast<u64>(k) * bs);
        out[k] = s == blk_state::hole ? '.' : s == blk_state::unwritten ? 'u' : s == blk_state::written ? 'w' : '?';
        out[k + 1] = 0;
    }
    return out;
}

unsigned block_size(long fd) {
    user_stat64 st = {};
    ignore_result(sys_fstat64(static_cast<unsigned long>(fd), &st));
    return static_cast<unsigned>(st.st_blksize);
}

// Converts bytes [off, off + len) of the open file with handles of the
// conversion's own.
int convert(long fd, loff_t off, ssize_t len) {
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) return -EBADF;
    int err = ext4_convert_unwritten_extents(nullptr, f->f_mapping->host, off, len);
    fput(f);
    return err;
}

// A byte range converted on its own: only the blocks it touches become
// written (the run split around them), a hole punched inside it stays a
// hole (nothing is allocated), and the result survives a remount.
void convert_range_on(ktest* t, const char* image) {
    ext4_image_fixture m(image, "cv", false);
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/cv", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    const unsigned bs = block_size(fd);
    KT_ASSERT(t, falloc(fd, 0, 0, 16 * bs) == 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uuuuuuuuuuuuuuuu"), 0);
    // From inside block 1 to inside block 3.
    KT_EXPECT_EQ(t, convert(fd, bs + 100, 2 * bs + 50), 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwuuuuuuuuuuuu"), 0);
    // Over a punched hole and into the written run: the hole stays.
    KT_ASSERT(t, falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8 * bs, 2 * bs) == 0);
    KT_EXPECT_EQ(t, convert(fd, 2 * bs, 9 * bs), 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwwwww..wuuuuu"), 0);
    // Nothing to do for an empty range; the last block alone.
    KT_EXPECT_EQ(t, convert(fd, 5 * bs, 0), 0);
    KT_EXPECT_EQ(t, convert(fd, 16 * bs - 1, 1), 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwwwww..wuuuuw"), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwwwww..wuuuuw"), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

}  // namespace

KTEST_SUITE(convert_unwritten_range) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("ext4", "ext4_journal", "csum_1k")) {
        unsigned before = t->failures;
        convert_range_on(t, image);
        if (t->failures != before) printk("  image %s\n", image);
    }
}
