// The "discard" mount option: blocks a file gave back are discarded on the
// device (at once without a journal, once the freeing commits with one);
// without the option they keep their bytes, and a device that turns
// discards down costs nothing but the message. Space discarded as it is
// freed leaves a trimmed group trimmed: the next trim skips it.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "ext4_fixture.h"

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

constexpr unsigned FITRIM = 0xC0185879;
constexpr u8 kFill = 0xC3;
constexpr u32 kBytes = 96 * 1024;

// 1 KiB chunks of the disk that hold nothing but the file's byte.
u32 filled_chunks(ext4_image_fixture& m) {
    u32 n = 0;
    for (u64 off = 0; off < m.disk_bytes(); off += 1024) {
        const u8* c = m.disk() + off;
        bool all = true;
        for (u32 k = 0; k < 1024 && all; k++) all = c[k] == kFill;
        n += all;
    }
    return n;
}

struct discard_case {
    const char* image;
    const char* opts;
    int discard_error;  // what the device answers discards with
    bool discarded;
};

constexpr discard_case cases[] = {
    {"csum_1k", "discard", 0, true},
    {"ext4_journal", "discard", 0, true},
    {"csum_1k", nullptr, 0, false},
    {"ext4_journal", "nodiscard", 0, false},
    {"csum_1k", "discard", -EIO, false},
};

}  // namespace

KTEST_SUITE(discard_option) {
    kernel_ds_scope ds;
    for (const auto& c : cases) {
        unsigned before = t->failures;
        ext4_image_fixture m(c.image, "disc", false);
        KT_ASSERT(t, m.made());
        ram_disk_set_caps(m.ram(), RAM_DISK_DISCARD);
        m.ram()->discard_error = c.discard_error;
        if (!KT_EXPECT_EQ(t, m.mount(0, c.opts), 0)) continue;
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/doomed", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT(t, ext4_pwrite_fill(fd, 0, kBytes, kFill));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        sys_sync();
        KT_EXPECT_EQ(t, filled_chunks(m), kBytes / 1024);
        u64 free_before = ext4_free_blocks_at(m.dir());
        // A whole-volume trim marks every group trimmed (the failing
        // device's case marks none).
        long dfd = sys_openat(AT_FDCWD, m.dir(), O_RDONLY, 0);
        KT_ASSERT(t, dfd >= 0);
        fstrim_range r = {0, ~0ULL, 0};
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dfd), FITRIM, reinterpret_cast<unsigned long>(&r)),
                     static_cast<long>(c.discard_error));
        m.ram()->discards = 0;
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        // The commit that frees the blocks (with a journal) and its discards.
        sys_sync();
        KT_EXPECT_EQ(t, filled_chunks(m), c.discarded ? 0u : kBytes / 1024);
        KT_EXPECT_EQ(t, m.ram()->discards > 0, c.discarded);
        if (!c.discard_error) {
            // Discarded as freed: nothing new to trim. Freed without the
            // option: the group is visited again, the file's space with it.
            r = {0, ~0ULL, 0};
            KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dfd), FITRIM, reinterpret_cast<unsigned long>(&r)), 0L);
            if (c.discarded) KT_EXPECT_EQ(t, r.len, 0ULL);
            else KT_EXPECT(t, r.len >= kBytes);
        }
        ignore_result(sys_close(static_cast<unsigned>(dfd)));
        // Freed either way.
        user_statfs64 sf;
        KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(sf), &sf), 0L);
        KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()) - free_before, kBytes / sf.f_bsize);
        m.umount();
        if (t->failures != before) printk("  case: %s %s %d\n", c.image, c.opts ? c.opts : "-", c.discard_error);
    }
}
