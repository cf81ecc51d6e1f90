// The FAT suites' image fixture on a loop unit, and the manifest check.
#include <asm/timex.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "../../tests/packed_image.h"
#include "fat_fixture.h"
#include "../../../tests/kernel/host-volume.h"

namespace {

// Unpacks a packed volume image into a file, puts a loop unit over it and mounts it for a test,
// then checks, walks, times or deliberately disturbs what is mounted. Control runs load(), then an
// optional patch(), then attach(), mount(), umount() and detach(), with the flags ok_, attached_
// and mounted_ recording how far it got. System calls are made directly from kernel code, so the
// functions open a kernel_ds_scope before passing kernel pointers. Unpacked images stay in one
// table shared by the fixtures, and the free functions below work on paths under the mount point.
constexpr unsigned LOOP_SET_FD = 0x4C00;
constexpr unsigned LOOP_CLR_FD = 0x4C01;
constexpr unsigned LOOP_MAJOR = 7;

constinit const fat_fixture_image bench_image = {"bench", fat_fixture_bench_start, fat_fixture_bench_end};

const fat_fixture_image* find_image(const char* name) {
    for (const auto& img : fat_fixture_images)
        if (!strcmp(img.name, name)) return &img;
    // strcmp gives nonzero for a different name, so a name that is neither in the table nor
    // "bench" yields null; the constructor then skips load() and ok() stays false.
    return strcmp(name, "bench") ? nullptr : &bench_image;
}

// The image's sparse body (chunk records), unpacked once per image.
struct unpacked_image {
    const u8* start;
    u8* data;
};
// Zero-initialized as a static, so a null start marks a free slot. The key is the address of the
// packed data, not the image's name.
unpacked_image unpacked[16];

const u8* unpack(const u8* start, const u8* end) {
    for (auto& u : unpacked)
        if (u.start == start) return u.data;
    u8* buf = unpack_packed_image(start, end);
    if (!buf) return nullptr;
    for (auto& u : unpacked)
        if (!u.start) {
            u = {start, buf};
            return buf;
        }
    // With all 16 slots taken the buffer has no owner, so it is freed and the image counts as not
    // unpacked.
    vfree(buf);
    return nullptr;
}

// Built byte by byte because boot sector fields sit at odd offsets such as 11 and 17.
u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is widened to u32 before the shift, since a value of 0x80 or more moved up 24 bits
// does not fit a signed int.
u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

}  // namespace

fat_image::fat_image(const char* image, const char* name, int unit, const char* store)
    : store_("fatstore", store), unit_(unit) {
    const fat_fixture_image* img = find_image(image);
    if (img) load(img->start, img->end, name);
}

fat_image::fat_image(const u8* start, const u8* end, const char* name, int unit) : store_("fatstore"), unit_(unit) {
    load(start, end, name);
}

// Leaves ok_ false on any failure up to and including the device node. The scratch paths come
// first, because the image file and the loop node are both created inside store_.
void fat_image::load(const u8* start, const u8* end, const char* name) {
    snprintf(dir_, sizeof(dir_), "/fat_%s", name);
    store_.at("image", img_, sizeof(img_));
    store_.at("loop", dev_, sizeof(dev_));
    if (!store_.ok()) return;
    const u8* data = unpack(start, end);
    if (!data) return;
    kib_ = packed_word(data, 0);
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, img_, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    u32 recs = packed_word(data, 1);
    // Two header words (size in KiB, record count) precede the records; each record is a 4-byte
    // chunk index followed by PACKED_CHUNK bytes of content.
    const u8* r = data + 8;
    bool written = true;
    for (u32 k = 0; k < recs && written; k++, r += 4 + PACKED_CHUNK) {
        // Widened before multiplying so that a chunk beyond 4 GiB keeps its high bits; the call
        // below takes the offset as separate low and high halves.
        u64 off = static_cast<u64>(packed_word(r, 0)) * PACKED_CHUNK;
        written = sys_pwrite64(fd, reinterpret_cast<const char*>(r + 4), PACKED_CHUNK, 0, static_cast<u32>(off),
                               static_cast<u32>(off >> 32)) == PACKED_CHUNK;
    }
    u64 size = bytes();
    // Chunks without a record were never written and read back as zeroes. Setting the length
    // afterwards gives the file its full size even when the image ends in such chunks.
    written = written && sys_ftruncate64(fd, 0, static_cast<u32>(size), static_cast<u32>(size >> 32)) == 0;
    ignore_result(sys_close(fd));
    if (!written) return;
    if (sys_mknod(dev_, S_IFBLK | 0600, new_encode_dev(MKDEV(LOOP_MAJOR, unit_))) != 0) return;
    ignore_result(sys_mkdir(dir_, 0755));
    // Set before the boot sector is looked at, so an image that is not FAT is still usable and
    // just has no meaningful geometry.
    ok_ = true;
    // The geometry, for the damage tables (FAT images only).
    u8 bs[512];
    if (!peek(0, bs, sizeof(bs))) return;
    sector_size_ = le16(bs + 11);
    u32 spc = bs[13], reserved = le16(bs + 14), fats = bs[16], root_entries = le16(bs + 17);
    if (!sector_size_ || !spc) return;
    u32 fat_len = le16(bs + 22);
    fat_bits_ = 16;
    // A zero 16-bit FAT length marks FAT32, which keeps the length in a 32-bit field and its root
    // directory in a cluster chain.
    if (!fat_len) {
        fat_len = le32(bs + 36);
        fat_bits_ = 32;
        root_cluster_ = le32(bs + 44);
    }
    // Areas follow one another: reserved sectors, FATs, fixed root, data. With 512-byte sectors, 1
    // reserved, 2 FATs of 9 sectors and 224 root entries, the FAT starts at 512, the root at 9728
    // and the data at 16896, which is sector 33.
    cluster_bytes_ = spc * sector_size_;
    fat_offset_ = static_cast<u64>(reserved) * sector_size_;
    root_offset_ = fat_offset_ + static_cast<u64>(fats) * fat_len * sector_size_;
    data_offset_ = root_offset_ + root_entries * 32ULL;
    u32 total = le16(bs + 19) ? le16(bs + 19) : le32(bs + 32);
    // FAT12 and FAT16 differ only by cluster count, FAT12 having at most 4084. A 2880-sector
    // volume with data from sector 33 and one sector per cluster has 2847, so it is FAT12.
    if (fat_bits_ == 16 && (total - data_offset_ / sector_size_) / spc <= 0xFF4) fat_bits_ = 12;
}

// The order matters: the file system must let go of the loop device before the unit is cleared,
// and the mount point can be removed only once nothing is mounted on it. store_, which holds the
// image file, is destroyed after this body.
fat_image::~fat_image() {
    kernel_ds_scope ds;
    umount();
    detach();
    ignore_result(sys_rmdir(dir_));
}

// Writes to the backing file, not through the loop device, which is why it belongs before
// attach(). A short write counts as failure.
bool fat_image::patch(u64 offset, const void* bytes, size_t n) {
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, img_, O_RDWR, 0);
    if (fd < 0) return false;
    long w = sys_pwrite64(fd, static_cast<const char*>(bytes), n, 0, static_cast<u32>(offset), static_cast<u32>(offset >> 32));
    ignore_result(sys_close(fd));
    return w == static_cast<long>(n);
}

bool fat_image::peek(u64 offset, void* bytes, size_t n) {
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, img_, O_RDONLY, 0);
    if (fd < 0) return false;
    long got = sys_pread64(fd, static_cast<char*>(bytes), n, 0, static_cast<u32>(offset), static_cast<u32>(offset >> 32));
    ignore_result(sys_close(fd));
    return got == static_cast<long>(n);
}

// Compares the stored 11 bytes exactly, padding and case included, as in "README  TXT". A result
// of 0 can mean not found, a read error or an empty file that owns no cluster; *entry_offset is
// written only on a match.
u32 fat_image::root_entry(const char* name11, u64* entry_offset) {
    u8 e[32];
    // FAT12/16: the fixed root; FAT32: the root's chain, cluster by cluster.
    u32 cluster = fat_bits_ == 32 ? root_cluster_ : 0;
    u32 per_area = fat_bits_ == 32 ? cluster_bytes_ / 32 : 512;
    // The hop limit ends the search when a damaged FAT32 chain loops back on itself.
    for (int hops = 0; hops < 64; hops++) {
        u64 base = fat_bits_ == 32 ? cluster_offset(cluster) : root_offset_;
        for (u32 k = 0; k < per_area; k++) {
            u64 off = base + k * 32ULL;
            // A zero first byte marks the end of the directory, so nothing after it is examined.
            if (!peek(off, e, sizeof(e)) || !e[0]) return 0;
            if (!memcmp(e, name11, 11)) {
                if (entry_offset) *entry_offset = off;
                // FAT32 splits the cluster number: low half at 26, high half at 20. Halves of
                // 0x0002 and 0x0001 give 0x10002. On FAT12/16 the field at 20 is not part of the
                // number and is left out.
                return le16(e + 26) | (fat_bits_ == 32 ? static_cast<u32>(le16(e + 20)) << 16 : 0);
            }
        }
        if (fat_bits_ != 32) return 0;
        u32 next;
        if (!peek(fat_entry_offset(cluster), &next, 4)) return 0;
        // Only 28 bits of a FAT32 entry hold the cluster number; the top four are reserved.
        cluster = next & 0x0FFFFFFF;
        // Data clusters start at 2, and cluster_offset() subtracts 2, so smaller values must not
        // get through. Values from 0x0FFFFFF8 up end the chain.
        if (cluster < 2 || cluster >= 0x0FFFFFF8) return 0;
    }
    return 0;
}

bool fat_image::attach() {
    // Repeated calls return true without touching the unit; a fixture that failed to load returns
    // false.
    if (!ok_ || attached_) return attached_;
    kernel_ds_scope ds;
    long img_fd = sys_openat(AT_FDCWD, img_, O_RDWR, 0);
    if (img_fd < 0) return false;
    loop_fd_ = sys_openat(AT_FDCWD, dev_, O_RDWR, 0);
    if (loop_fd_ >= 0 && sys_ioctl(loop_fd_, LOOP_SET_FD, img_fd) == 0) {
        attached_ = true;
    } else if (loop_fd_ >= 0) {
        ignore_result(sys_close(loop_fd_));
        loop_fd_ = -1;
    }
    // The loop driver holds its own reference to the file, so this descriptor can go whether or
    // not the attach worked. loop_fd_ stays open because detach() issues its ioctl on it.
    ignore_result(sys_close(img_fd));
    return attached_;
}

void fat_image::detach() {
    if (!attached_) return;
    kernel_ds_scope ds;
    ignore_result(sys_ioctl(loop_fd_, LOOP_CLR_FD, 0));
    ignore_result(sys_close(loop_fd_));
    loop_fd_ = -1;
    attached_ = false;
}

// Attaches on first use, so patches have to be made before the first mount. Any attach failure is
// reported as -ENODEV; otherwise the result is that of sys_mount.
int fat_image::mount(const char* type, const char* opts, unsigned long flags) {
    if (!attach()) return -ENODEV;
    // A second call replaces the earlier mount, so that mounts do not stack on dir_ and a test can
    // remount with other options.
    if (mounted_) umount();
    kernel_ds_scope ds;
    int err = static_cast<int>(sys_mount(dev_, dir_, type, flags, opts));
    mounted_ = err == 0;
    return err;
}

void fat_image::umount() {
    if (!mounted_) return;
    kernel_ds_scope ds;
    ignore_result(sys_umount(dir_, 0));
    mounted_ = false;
}

void fat_check_tree(ktest* t, fat_image& m) {
    kernel_ds_scope ds;
    static char p[600];
    for (const auto& e : fat_fixture_tree) {
        m.at(e.path, p, sizeof(p));
        user_stat64 st;
        check_manifest_entry(t, p, e, st);
        // The time is compared only when lstat succeeded, since st would otherwise hold nothing
        // worth checking.
        if (KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0)) KT_EXPECT_EQ(t, static_cast<long>(st.st_mtime), FAT_FIXTURE_TIME);
    }
}

long fat_list(const char* dir, char* buf, size_t n) {
    kernel_ds_scope ds;
    size_t used = 0;
    if (buf && n) buf[0] = 0;
    long count = 0;
    long fd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return fd;
    // One buffer serves all calls. fat_walk_all() can still recurse, because each listing is
    // finished before it descends into a child.
    static char ents[2048];
    long len;
    while ((len = sys_getdents64(fd, ents, sizeof(ents))) > 0) {
        for (long off = 0; off < len;) {
            u16 reclen;
            // In a getdents64 record the length is at byte 16, after two 8-byte fields, and the
            // name at byte 19, after the type byte.
            memcpy(&reclen, ents + off + 16, 2);
            const char* name = ents + off + 19;
            if (strcmp(name, ".") && strcmp(name, "..")) {
                // snprintf returns the length it wanted, so used can pass n; the room then becomes
                // 0 and names are only counted. With n = 8, "alpha" and "beta" leave "alpha\nb",
                // used is 10, and the count still reaches 2.
                if (buf) used += snprintf(buf + used, used < n ? n - used : 0, "%s%s", count ? "\n" : "", name);
                count++;
            }
            off += reclen;
        }
    }
    ignore_result(sys_close(fd));
    // An error part-way through replaces the count, even if some names are already in buf.
    return len < 0 ? len : count;
}

// Returns how many objects could be stat'ed, path itself included. Read and listing errors are
// ignored because damaged images are expected to produce them.
long fat_walk_all(const char* path, int depth) {
    kernel_ds_scope ds;
    user_stat64 st;
    if (sys_lstat64(path, &st) < 0) return 0;
    long objects = 1;
    if (S_ISREG(st.st_mode)) {
        u32 crc;
        ignore_result(file_crc(path, &crc));
    } else if (S_ISDIR(st.st_mode) && depth < 8) {
        // Taken from the heap because every level of the recursion needs its own pair, which would
        // be too much for a kernel stack.
        char* names = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
        char* child = static_cast<char*>(kmalloc(1200, GFP_KERNEL));
        if (names && child && fat_list(path, names, 8192) > 0) {
            for (char* s = names; s && *s;) {
                // Names are cut apart in place: the newline becomes the terminator, and s moves
                // past it or becomes null after the last name.
                char* nl = strchr(s, '\n');
                if (nl) *nl = 0;
                snprintf(child, 1200, "%s/%s", path, s);
                objects += fat_walk_all(child, depth + 1);
                s = nl ? nl + 1 : nullptr;
            }
        }
        kfree(child);
        kfree(names);
    }
    return objects;
}

extern "C" {
long sys_name_to_handle_at(int dfd, const char* name, fs_handle* handle, int* mnt_id, int flag);
long sys_open_by_handle_at(int mountdirfd, fs_handle* handle, int flags);
}

long handle_of(const char* path, fs_handle* h, u32 room) {
    kernel_ds_scope ds;
    int mnt_id;
    h->handle_bytes = room;
    return sys_name_to_handle_at(AT_FDCWD, path, h, &mnt_id, 0);
}

// The directory descriptor only tells the kernel which mount the handle belongs to, so it is
// closed before returning. The caller owns the returned descriptor.
long open_handle(const char* dir, fs_handle* h, int flags) {
    kernel_ds_scope ds;
    long dirfd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    if (dirfd < 0) return dirfd;
    long fd = sys_open_by_handle_at(static_cast<int>(dirfd), h, flags);
    ignore_result(sys_close(dirfd));
    return fd;
}

// Goes through the working directory: enter fd, then ask for the current path. The caller's
// working directory is not restored but ends up as "/". Success gives a positive length.
long path_of_dir(long fd, char* buf, size_t n) {
    kernel_ds_scope ds;
    long err = sys_fchdir(static_cast<unsigned>(fd));
    if (!err) err = sys_getcwd(buf, n);
    ignore_result(sys_chdir("/"));
    return err;
}

// A listing stopped part-way, then entries added and removed before and
// after where it stood: every entry that stayed comes exactly once, and one
// added behind the stop point comes too.
namespace {

long touch_file(const char* p) {
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
    return fd < 0 ? fd : sys_close(static_cast<unsigned>(fd));
}

// Counts the entries named m<nn> of one getdents64 batch into seen[nn],
// and those named z<nn> into *late.
long count_batch(long fd, int* seen, int n, int* late) {
    // Kept small so that one call cannot return the whole folder. A three-letter name takes 19 + 4
    // bytes, rounded up to 24, so about twelve entries fit in a batch.
    static char ents[300];
    long len = sys_getdents64(fd, ents, sizeof(ents));
    for (long off = 0; off < len;) {
        u16 reclen;
        memcpy(&reclen, ents + off + 16, 2);
        const char* name = ents + off + 19;
        if (name[0] == 'z') ++*late;
        if (name[0] == 'm') {
            // The base is given as 10 so that "08" is not taken for octal.
            int k = static_cast<int>(simple_strtoul(name + 1, nullptr, 10));
            if (k >= 0 && k < n) seen[k]++;
        }
        off += reclen;
    }
    return len;
}

}  // namespace

// Needs unit to be at most 4096, as four units must fit in buf, and a multiple of what O_DIRECT
// accepts; the buffer is page-aligned for the same reason. With unit 512, 'a' fills 0-1023, the
// gap is 1024-1535 and 'b' fills 1536-2047.
void check_direct_io_gap(ktest* t, fat_image& img, const char* fs, u32 unit) {
    kernel_ds_scope ds;
    alignas(4096) static char buf[16384];
    const u32 n = 4 * unit;  // two units, a gap of one, one more
    char p[100];
    long fd = sys_openat(AT_FDCWD, img.at("/dio.bin", p, sizeof(p)), O_RDWR | O_CREAT | O_DIRECT, 0644);
    if (KT_EXPECT(t, fd >= 0)) {
        memset(buf, 'a', 2 * unit);
        KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), buf, 2 * unit, 0, 0, 0), static_cast<long>(2 * unit));
        memset(buf, 'b', unit);
        KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), buf, unit, 0, 3 * unit, 0), static_cast<long>(unit));
        // Filled with ones so that a gap the read left untouched cannot pass for zeroes.
        memset(buf, 1, sizeof(buf));
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), buf, n, 0, 0, 0), static_cast<long>(n));
        bool ok = true;
        for (u32 k = 0; k < n; k++) ok &= buf[k] == (k < 2 * unit ? 'a' : k < 3 * unit ? 0 : 'b');
        KT_EXPECT(t, ok);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    // Unmounting drops what was cached for the file, so the second read shows what reached the
    // image.
    img.umount();
    KT_ASSERT(t, img.mount(fs, "", MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    if (KT_EXPECT(t, fd >= 0)) {
        memset(buf, 1, sizeof(buf));
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), buf, n, 0, 0, 0), static_cast<long>(n));
        KT_EXPECT(t, buf[0] == 'a' && buf[2 * unit] == 0 && buf[3 * unit - 1] == 0 && buf[n - 1] == 'b');
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
}

void check_listing_resumes(ktest* t, fat_image& img) {
    kernel_ds_scope ds;
    constexpr int N = 40;
    char dir[64], p[96];
    snprintf(dir, sizeof(dir), "%s/ls", img.dir());
    KT_ASSERT(t, sys_mkdir(dir, 0755) == 0);
    for (int k = 0; k < N; k++) {
        snprintf(p, sizeof(p), "%s/m%02d", dir, k);
        KT_EXPECT_EQ(t, touch_file(p), 0L);
    }
    long fd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    int seen[N] = {}, late = 0;
    // fd stays open from here to the end, since its position is what must survive the changes to
    // the folder.
    KT_EXPECT(t, count_batch(fd, seen, N, &late) > 0);
    // Counts the unbroken run of names already listed from m00 on. At least three are needed so
    // that m00 and m01, removed below, have been given already, and enough must remain for the
    // listing to have something to resume.
    int first = 0;
    while (first < N && seen[first]) first++;
    KT_EXPECT(t, first >= 3 && first < N - 5);
    // Three names that sort first arrive, two listed ones go, and one
    // after the stop point arrives.
    for (int k = 0; k < 3; k++) {
        snprintf(p, sizeof(p), "%s/a%02d", dir, k);
        KT_EXPECT_EQ(t, touch_file(p), 0L);
    }
    for (int k = 0; k < 2; k++) {
        snprintf(p, sizeof(p), "%s/m%02d", dir, k);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    }
    snprintf(p, sizeof(p), "%s/z00", dir);
    KT_EXPECT_EQ(t, touch_file(p), 0L);
    long len;
    while ((len = count_batch(fd, seen, N, &late)) > 0) {
    }
    KT_EXPECT_EQ(t, len, 0L);
    ignore_result(sys_close(fd));
    // The two removed names are included, as they were listed before they went. A 0 means an entry
    // was skipped, a 2 that it was repeated.
    for (int k = 0; k < N; k++)
        if (!KT_EXPECT_EQ(t, seen[k], 1)) printk("  entry: m%02d\n", k);
    KT_EXPECT_EQ(t, late, 1);
}

namespace {

void time_folder_lookups(ktest* t, fat_image& img, const char* fs, unsigned many, const char* how, const char* fmt) {
    constexpr unsigned kLookups = 30;
    char path_fmt[48];
    // The doubled percent sign leaves a %s for the mount directory: a fmt of "f%03u" becomes
    // "%s/big/f%03u".
    snprintf(path_fmt, sizeof(path_fmt), "%%s/big/%s", fmt);
    u32 spent;
    unsigned found = time_lookups(path_fmt, img.dir(), many, kLookups, &spent);
    KT_EXPECT_EQ(t, found, kLookups);
    char what[64];
    snprintf(what, sizeof(what), "lookup in the directory (%s)", how);
    bench_report(fs, what, spent, kLookups, "lookup");
}

}  // namespace

void bench_read_lookup_list(ktest* t, fat_image& img, const char* fs, unsigned many, const char* exact_fmt,
                            const char* other_fmt) {
    kernel_ds_scope ds;
    char p[80];
    constexpr unsigned long kPages = 256;  // the 1 MiB file
    bench_sequential_read(t, fs, img.at("/seq.bin", p, sizeof(p)), kPages);
    time_folder_lookups(t, img, fs, many, "exact", exact_fmt);
    time_folder_lookups(t, img, fs, many, "other case", other_fmt);
    u32 start = static_cast<u32>(get_cycles());
    long n = fat_list(img.at("/big", p, sizeof(p)), nullptr, 0);
    // Unsigned subtraction stays right across one wrap of the 32-bit counter: from 0xFFFFFFF0 to
    // 0x10 gives 0x20.
    u32 listing = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, n, static_cast<long>(many));
    // An empty or failed listing is reported as one entry, so that the count passed on is never
    // zero or negative.
    bench_report(fs, "directory reading", listing, static_cast<unsigned long>(n > 0 ? n : 1), "entry");
    printk(KERN_INFO "bench: %s directory of %u names\n", fs, many);
}

long mount_rootfs_partition(const char* fs, const char* dir, const char* dev) {
    kernel_ds_scope ds;
    dev_t volume = ktest_host_volume();
    if (!volume) return -ENODEV;
    // The result is ignored because the directory may already exist; an error from making the
    // device node is returned, and nothing is mounted then.
    ignore_result(sys_mkdir(dir, 0755));
    long r = sys_mknod(dev, S_IFBLK | 0600, new_encode_dev(volume));
    return r ? r : sys_mount(dev, dir, fs, 0, nullptr);
}
