// A host-made FAT image (or any packed image: the ISO 9660 suites use it
// too) in a file on a scratch ramfs, attached to a loop unit and mounted
// at /fat_<name> for one suite. The image may be damaged
// (patch) before it is attached; every read goes through the loop device.
#pragma once

#include "../../tests/fixture.h"
#include "fat_fixtures.h"

extern "C" {
long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi);
long sys_ftruncate64(unsigned int fd, long, u32 lo, u32 hi);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_statfs64(const char* pathname, size_t sz, user_statfs64* buf);
}

class fat_image {
  public:
    // The image file; unit: the loop unit used (0-7); store: the type of
    // the file system that holds the image file.
    fat_image(const char* image, const char* name, int unit = 7, const char* store = "ramfs");
    // A packed image carried by another suite.
    fat_image(const u8* start, const u8* end, const char* name, int unit = 7);
    ~fat_image();
    fat_image(const fat_image&) = delete;
    fat_image& operator=(const fat_image&) = delete;

    bool ok() const { return ok_; }
    // Writes bytes into the image file (before attach()).
    bool patch(u64 offset, const void* bytes, size_t n);
    bool patch_byte(u64 offset, u8 v) { return patch(offset, &v, 1); }
    // Reads bytes of the image file.
    bool peek(u64 offset, void* bytes, size_t n);
    bool attach();
    void detach();
    int mount(const char* type = "vfat", const char* opts = "umask=022,utf8", unsigned long flags = MS_RDONLY);
    void umount();
    const char* dir() const { return dir_; }
    const char* dev() const { return dev_; }
    const char* image() const { return img_; }  // the file behind the loop device
    const char* at(const char* rel, char* buf, size_t n) const {
        snprintf(buf, n, "%s%s", dir_, rel);
        return buf;
    }
    u64 bytes() const { return kib_ * 1024ULL; }

    // Geometry read from the image's boot sector, for the damage tables.
    u32 sector_size() const { return sector_size_; }
    u64 fat_offset() const { return fat_offset_; }      // bytes: the first FAT
    u64 root_offset() const { return root_offset_; }    // bytes: FAT12/16 root
    u64 cluster_offset(u32 cluster) const { return data_offset_ + static_cast<u64>(cluster - 2) * cluster_bytes_; }
    u32 fat_bits() const { return fat_bits_; }
    u32 root_cluster() const { return root_cluster_; }
    // Byte offset of a FAT entry in the first FAT (FAT16/32 only).
    u64 fat_entry_offset(u32 cluster) const { return fat_offset_ + cluster * (fat_bits_ / 8); }
    // The first cluster of a file named (8.3, stored form) in the root, or 0.
    u32 root_entry(const char* name11, u64* entry_offset);

  private:
    void load(const u8* start, const u8* end, const char* name);
    scratch_fs store_;
    char img_[48];
    char dir_[40];
    char dev_[48];
    int unit_;
    long loop_fd_ = -1;
    u32 kib_ = 0;
    bool ok_ = false;
    bool attached_ = false;
    bool mounted_ = false;
    u32 sector_size_ = 0, fat_bits_ = 0, root_cluster_ = 0, cluster_bytes_ = 0;
    u64 fat_offset_ = 0, root_offset_ = 0, data_offset_ = 0;
};

// Byte k of the seeded content s that the random-operation runs write.
inline u8 seeded_byte(u32 s, u32 k) { return static_cast<u8>((k * 167 + s * 13 + (k >> 10) * s) ^ (s >> 5)); }

// Writes bytes [from, to) of seeded content s into path (opened with
// flags): 0 or an error.
inline long put_seeded(const char* path, u32 s, u32 from, u32 to, int flags) {
    long fd = sys_openat(AT_FDCWD, path, flags, 0644);
    if (fd < 0) return fd;
    static char buf[3000];
    long r = 0;
    for (u32 off = from; off < to && r >= 0;) {
        u32 m = min(to - off, static_cast<u32>(sizeof(buf)));
        for (u32 j = 0; j < m; j++) buf[j] = static_cast<char>(seeded_byte(s, off + j));
        r = sys_pwrite64(fd, buf, m, 0, off, 0);
        if (r > 0) off += static_cast<u32>(r);
        else if (!r) r = -EIO;
    }
    long c = sys_close(fd);
    return r < 0 ? r : c;
}

// CRC-32 (started at all ones, not inverted) of size bytes: seeded
// content s up to `seeded`, zeros after.
inline u32 seeded_crc(u32 s, u32 seeded, u32 size) {
    u8 buf[256];
    u32 crc = 0xFFFFFFFF;
    for (u32 k = 0; k < size;) {
        u32 m = min(size - k, static_cast<u32>(sizeof(buf)));
        for (u32 j = 0; j < m; j++) buf[j] = k + j < seeded ? seeded_byte(s, k + j) : 0;
        crc = crc32_le(crc, buf, m);
        k += m;
    }
    return crc;
}

// seeded_crc of the contents last asked for: the models check every file
// after most operations, and a file seldom changes in between.
struct seeded_crc_memo {
    u32 s, seeded, size, crc;
    bool valid;
    u32 of(u32 s_, u32 seeded_, u32 size_) {
        if (!valid || s != s_ || seeded != seeded_ || size != size_) {
            *this = {s_, seeded_, size_, seeded_crc(s_, seeded_, size_), true};
        }
        return crc;
    }
};

// The runs' random numbers.
inline u32 lcg_next(u32* s) {
    *s = *s * 1664525 + 1013904223;
    return *s >> 9;
}

// Makes dev the block device of the host-made volume (ktest_host_volume:
// the SATA disk or the flash's "rootfs" partition) and mounts it as fs at
// dir (made if need be): 0 or an error.
long mount_rootfs_partition(const char* fs, const char* dir, const char* dev);

// A file handle as name_to_handle_at gives it.
struct fs_handle {
    u32 handle_bytes;
    int handle_type;
    unsigned char f_handle[128];
};
// The handle of path with `room` bytes offered (0 or an error).
long handle_of(const char* path, fs_handle* h, u32 room = 128);
// Opens what a handle names on the mount at dir: a descriptor or an error.
long open_handle(const char* dir, fs_handle* h, int flags);
// The path the kernel gives an open directory (its dentry's path), in buf.
long path_of_dir(long fd, char* buf, size_t n);

// Handles made on one mount of img (mounted as fs_type) against a fresh
// mount, nothing cached: every file handle has `type` and three words (two
// words of room give EOVERFLOW and ask for three), each file reads back
// whole with the size and CRC its manifest entry gives (entry_of(path)),
// each directory is joined to the tree again under the path it was named
// by. img is left mounted.
template <class EntryOf, size_t NF, size_t ND>
void check_handles_across_mounts(ktest* t, fat_image& img, const char* fs_type, int type,
                                 const char* const (&files)[NF], const char* const (&dirs)[ND], EntryOf entry_of) {
    static fs_handle fh[NF], dh[ND];
    char p[300];
    for (size_t k = 0; k < NF; k++) {
        KT_EXPECT_EQ(t, handle_of(img.at(files[k], p, sizeof(p)), &fh[k]), 0L);
        KT_EXPECT_EQ(t, fh[k].handle_type, type);
        KT_EXPECT_EQ(t, fh[k].handle_bytes, 12u);
    }
    for (size_t k = 0; k < ND; k++) KT_EXPECT_EQ(t, handle_of(img.at(dirs[k], p, sizeof(p)), &dh[k]), 0L);
    fs_handle small;
    KT_EXPECT_EQ(t, handle_of(img.at(files[0], p, sizeof(p)), &small, 8), static_cast<long>(-EOVERFLOW));
    KT_EXPECT_EQ(t, small.handle_bytes, 12u);

    img.umount();
    KT_ASSERT(t, img.mount(fs_type, "") == 0);
    kernel_ds_scope ds;
    for (size_t k = 0; k < NF; k++) {
        long fd = open_handle(img.dir(), &fh[k], O_RDONLY);
        if (!KT_EXPECT(t, fd >= 0)) {
            printk("  file: %s (%ld)\n", files[k], fd);
            continue;
        }
        const auto* e = entry_of(files[k]);
        u32 crc = 0;
        long total = fd_crc(fd, &crc);
        if (KT_EXPECT(t, e != nullptr)) {
            KT_EXPECT_EQ(t, total, static_cast<long>(e->size));
            KT_EXPECT_EQ(t, crc, e->crc);
        }
    }
    for (size_t k = 0; k < ND; k++) {
        long fd = open_handle(img.dir(), &dh[k], O_RDONLY | O_DIRECTORY);
        if (!KT_EXPECT(t, fd >= 0)) {
            printk("  directory: %s (%ld)\n", dirs[k], fd);
            continue;
        }
        char got[300], want[300];
        KT_EXPECT(t, path_of_dir(fd, got, sizeof(got)) > 0);
        snprintf(want, sizeof(want), "%s%s", img.dir(), strcmp(dirs[k], "/") ? dirs[k] : "");
        if (!KT_EXPECT_STREQ(t, got, want)) printk("  directory: %s\n", dirs[k]);
        ignore_result(sys_close(fd));
    }
}

// The whole manifest against a mounted image (names as UTF-8).
void fat_check_tree(ktest* t, fat_image& m);
// The names of a directory, "\n"-joined in readdir order, into buf (or
// only counted with a null buf); their number or an error.
long fat_list(const char* dir, char* buf, size_t n);
// Walks everything below path (stat, read, list); only a crash or hang fails.
long fat_walk_all(const char* path, int depth);
// In a new folder "ls" of the writable mounted img: forty names listed in
// part, three that sort first added, two listed ones removed and one that
// sorts last added, then the listing finished: each of the forty that
// stayed is given once, the late one too.
void check_listing_resumes(ktest* t, fat_image& img);
// On the writable mounted img: a file written and read with O_DIRECT in
// units of `unit` bytes (two, then one after a gap of one), the gap
// reading as zeroes, and the content read back after a remount read-only
// as type fs.
void check_direct_io_gap(ktest* t, fat_image& img, const char* fs, u32 unit);
// The figures of a mounted bench image: the sequential read of /seq.bin
// (1 MiB), lookups of names met for the first time in /big, a folder of
// `many` names (exact_fmt, and other_fmt in another case), and its listing.
void bench_read_lookup_list(ktest* t, fat_image& img, const char* fs, unsigned many, const char* exact_fmt,
                            const char* other_fmt);
