// Moving damaged packets of a mkudffs sparable (CD-RW) volume to spares:
// the relocation request's rights and refusals, a packet appended to the
// table and one inserted before it, both table copies rewritten alike and
// sealed, data written afterwards landing in the spare while the original
// packet keeps its bytes, and the move still in force after a remount
// through the second copy when the first is damaged; and a move while the
// file's pages are cached, their later writes and the packet's recorded
// blocks following it to the spare.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../ext4/tests/ext4_fixture.h"  // as_user
#include "../../fat/tests/fat_fixture.h"
#include "udf_fixtures.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr unsigned UDF_RELOCATE_BLOCKS = 0xC0046C43;
constexpr u32 BS = 2048;
constexpr u32 NBLK = 96;  // three packets' worth: at least one packet of nothing else

const udf_fixture_image& spar_image() {
    for (const auto& img : udf_fixture_images)
        if (!strcmp(img.name, "spar")) return img;
    return udf_fixture_images[0];
}

// File block b of version v: every block differs from every other.
void fill(u8* p, u32 v, u32 b) {
    for (u32 k = 0; k < BS; k++) p[k] = static_cast<u8>(k * 31 + v * 7 + (k >> 8) + b * 13);
    p[0] = static_cast<u8>(b);
    p[1] = static_cast<u8>(v);
}

u32 word_at(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

long put_version(const char* path, u32 v) {
    static u8 data[BS];
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return fd;
    long w = 0;
    for (u32 b = 0; b < NBLK && w >= 0; b++) {
        fill(data, v, b);
        long n = sys_write(fd, reinterpret_cast<const char*>(data), BS);
        w = n < 0 ? n : w + n;
    }
    ignore_result(sys_fsync(static_cast<unsigned>(fd)));
    ignore_result(sys_close(fd));
    return w;
}

long relocate(long fd, u32* block) { return sys_ioctl(static_cast<unsigned>(fd), UDF_RELOCATE_BLOCKS, reinterpret_cast<unsigned long>(block)); }

// Where each of the file's blocks lies and the two sparing tables, found
// by scanning the detached image.
struct layout {
    u32 dev[NBLK] = {}, tables[2] = {0, 0};
    int ntables = 0;
    // A packet holding nothing but the file's data, or 0.
    u32 data_packet() const {
        for (u32 k = 0; k < NBLK; k++) {
            u32 packet = dev[k] & ~31u, n = 0;
            for (u32 j = 0; j < NBLK; j++) n += dev[j] >= packet && dev[j] < packet + 32;
            if (n == 32) return packet;
        }
        return 0;
    }
};

layout scan(fat_image& img) {
    layout l;
    static u8 b[BS], want[BS];
    for (u32 k = 0; k < img.bytes() / BS; k++) {
        if (!img.peek(static_cast<u64>(k) * BS, b, BS)) break;
        for (u32 f = 0; f < NBLK; f++) {
            if (b[0] != f || b[1] != 1) continue;
            fill(want, 1, f);
            if (!memcmp(b, want, BS)) l.dev[f] = k;
        }
        if (b[0] == 0 && b[1] == 0 && !memcmp(b + 17, "*UDF Sparing Table", 18) && l.ntables < 2) l.tables[l.ntables++] = k;
    }
    return l;
}

u32 entry_word(fat_image& img, u32 table, unsigned k, unsigned word) {
    u8 w[4] = {};
    ignore_result(img.peek(static_cast<u64>(table) * BS + 56 + 8 * k + 4 * word, w, 4));
    return word_at(w);
}

// The image mounted writable, the file written as version 1 and the
// image detached and scanned: false when no packet holds only its data.
bool first_version(ktest* t, fat_image& img, char* p, size_t n, layout* l) {
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return false;
    kernel_ds_scope ds;
    img.at("/f", p, n);
    KT_EXPECT_EQ(t, put_version(p, 1), static_cast<long>(NBLK * BS));
    img.umount();
    img.detach();
    *l = scan(img);
    return KT_EXPECT(t, l->data_packet() != 0);
}

// Every block of the open file is version v.
bool reads_back(long fd, u32 v) {
    static u8 want[BS], got[BS];
    for (u32 k = 0; k < NBLK; k++) {
        fill(want, v, k);
        if (sys_read(fd, reinterpret_cast<char*>(got), BS) != static_cast<long>(BS) || memcmp(got, want, BS)) {
            printk("  block %u differs from version %u\n", k, v);
            return false;
        }
    }
    return true;
}

}  // namespace

KTEST_SUITE(sparing_relocation) {
    fat_image img(spar_image().start, spar_image().end, "udfspar");
    char p[80];
    layout l;
    if (!first_version(t, img, p, sizeof(p), &l) || !KT_EXPECT_EQ(t, l.ntables, 2)) return;
    kernel_ds_scope ds;
    static u8 want[BS], got[BS];
    const u32 packet = l.data_packet();
    const u32 spare0 = entry_word(img, l.tables[0], 0, 1), spare1 = entry_word(img, l.tables[0], 1, 1);
    KT_EXPECT_EQ(t, entry_word(img, l.tables[0], 0, 0), 0xFFFFFFFFu);
    // A block in a packet of only this file's data (the partition and the
    // spares start on packet bounds), and one in a free packet far above.
    const u32 within = 5, bad = packet + within, above = bad + 8 * 32;
    u32 bad_file_block = 0;
    while (l.dev[bad_file_block] != bad) bad_file_block++;

    KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0);
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return;
    u32 b = bad;
    {
        as_user user;
        KT_EXPECT_EQ(t, relocate(fd, &b), static_cast<long>(-EPERM));
    }
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), UDF_RELOCATE_BLOCKS, 0), static_cast<long>(-EINVAL));
    // Outside the partition (the volume's first blocks) nothing can move.
    b = 20;
    KT_EXPECT_EQ(t, relocate(fd, &b), static_cast<long>(-EINVAL));
    // The higher packet goes first and takes the first spare; the file's,
    // lower, is inserted before it and takes the second; asking again for
    // either changes nothing.
    b = above;
    KT_EXPECT_EQ(t, relocate(fd, &b), 0L);
    KT_EXPECT_EQ(t, b, spare0 + within);
    b = bad;
    KT_EXPECT_EQ(t, relocate(fd, &b), 0L);
    const u32 moved = b;
    KT_EXPECT_EQ(t, moved, spare1 + within);
    b = above;
    KT_EXPECT_EQ(t, relocate(fd, &b), 0L);
    KT_EXPECT_EQ(t, b, spare0 + within);
    b = bad;
    KT_EXPECT_EQ(t, relocate(fd, &b), 0L);
    KT_EXPECT_EQ(t, b, moved);
    ignore_result(sys_close(fd));
    img.umount();
    img.detach();

    // Both copies: sorted, the spares swapped into place, sealed alike.
    for (int c = 0; c < 2; c++) {
        u32 tb = l.tables[c];
        KT_EXPECT(t, entry_word(img, tb, 0, 0) < entry_word(img, tb, 1, 0));
        KT_EXPECT_EQ(t, entry_word(img, tb, 0, 1), spare1);
        KT_EXPECT_EQ(t, entry_word(img, tb, 1, 1), spare0);
        KT_EXPECT_EQ(t, entry_word(img, tb, 2, 0), 0xFFFFFFFFu);
    }
    u8 h0[16], h1[16];
    KT_EXPECT(t, img.peek(static_cast<u64>(l.tables[0]) * BS, h0, 16) && img.peek(static_cast<u64>(l.tables[1]) * BS, h1, 16));
    KT_EXPECT(t, !memcmp(h0 + 8, h1 + 8, 4));  // the same CRC over the same length

    // Written again after the move, the file's blocks in that packet go to
    // the spare and the damaged packet keeps its old bytes.
    KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0);
    KT_EXPECT_EQ(t, put_version(p, 2), static_cast<long>(NBLK * BS));
    img.umount();
    img.detach();
    fill(want, 2, bad_file_block);
    KT_EXPECT(t, img.peek(static_cast<u64>(moved) * BS, got, BS) && !memcmp(got, want, BS));
    fill(want, 1, bad_file_block);
    KT_EXPECT(t, img.peek(static_cast<u64>(bad) * BS, got, BS) && !memcmp(got, want, BS));

    // Read back after a remount, and again with the first copy damaged:
    // the second copy still maps the packet.
    for (int damaged = 0; damaged < 2; damaged++) {
        if (damaged) KT_EXPECT(t, img.patch_byte(static_cast<u64>(l.tables[0]) * BS + 60, 0x55));
        if (!KT_EXPECT_EQ(t, img.mount("udf", ""), 0)) continue;
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        if (!KT_EXPECT(t, fd >= 0 && reads_back(fd, 2))) printk("  first copy damaged: %d\n", damaged);
        if (fd >= 0) ignore_result(sys_close(fd));
        img.umount();
        img.detach();
    }
}

// A packet moved while the file's pages are cached: writes through those
// pages land in the spare, not the damaged packet; and a packet moved
// with nothing rewritten afterwards keeps its data, copied to the spare.
KTEST_SUITE(sparing_relocation_cached) {
    fat_image img(spar_image().start, spar_image().end, "udfspar2");
    char p[80];
    layout l;
    if (!first_version(t, img, p, sizeof(p), &l)) return;
    kernel_ds_scope ds;
    static u8 want[BS], got[BS];
    const u32 packet = l.data_packet();
    const u32 bad = packet + 3;
    // A second packet holding some of the file, moved later with nothing
    // rewritten.
    u32 other = 0;
    for (u32 k = 0; k < NBLK && !other; k++)
        if ((l.dev[k] & ~31u) != packet) other = l.dev[k];
    if (!KT_EXPECT(t, other != 0)) return;

    KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0);
    // Version 2 maps the file's pages onto the packets as they are.
    KT_EXPECT_EQ(t, put_version(p, 2), static_cast<long>(NBLK * BS));
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return;
    u32 b = bad;
    KT_EXPECT_EQ(t, relocate(fd, &b), 0L);
    const u32 moved = b;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, put_version(p, 3), static_cast<long>(NBLK * BS));
    img.umount();
    img.detach();
    u32 bad_file_block = 0;
    while (l.dev[bad_file_block] != bad) bad_file_block++;
    fill(want, 3, bad_file_block);
    KT_EXPECT(t, img.peek(static_cast<u64>(moved) * BS, got, BS) && !memcmp(got, want, BS));

    for (int round = 0; round < 2; round++) {
        if (!KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return;
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        if (!KT_EXPECT(t, fd >= 0 && reads_back(fd, 3))) printk("  round %d\n", round);
        // The file now read into the cache; its other packet moves.
        if (!round && fd >= 0) {
            b = other;
            KT_EXPECT_EQ(t, relocate(fd, &b), 0L);
            KT_EXPECT(t, b != other);
        }
        if (fd >= 0) ignore_result(sys_close(fd));
        img.umount();
        img.detach();
    }
}
