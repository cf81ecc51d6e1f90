// A mkfs.ubifs image in a UBI volume on a RAM flash, mounted at
// /<volume name> for one suite. The image is unpacked into memory first,
// where a suite may damage it; the first mount writes it into the volume
// through UBI, so every read goes through the real UBI and flash layers.
#pragma once

#include <ulvek/dcache.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/path.h>

#include "../../tests/fixture.h"
#include "../ubifs.h"
#include "drivers/mtd/tests/ram_flash.h"
#include "ubifs_fixtures.h"

inline const ubifs_fixture_image* ubifs_find_fixture(const char* image) {
    for (const auto& img : ubifs_fixture_images)
        if (!strcmp(img.name, image)) return &img;
    return nullptr;
}

// Reads a whole file through the page cache and sums it (CRC-32 started
// at all ones, not inverted, as the fixtures' manifest has it); the
// length read or a negative error.
inline long ubifs_file_crc(const char* path, u32* crc) { return file_crc(path, crc); }

// Every regular file of the fixtures' tree under the mount reads back with
// its size and checksum.
// The least of a file system that write-buffers, the log and scanning
// need, over an open volume, for suites that write without a mount.
ubifs_info* ubifs_bare_info(ubi_volume_handle* h);

class ubifs_mount_fixture;
struct ktest;
void ubifs_check_files(ktest* t, const ubifs_mount_fixture& m);

// The volume's contents before they reach the flash: leb_cnt LEBs, erased
// bytes 0xFF; an unmapped LEB is not written at all.
struct ubifs_volume_image {
    int leb_cnt = 0;
    int leb_size = UBIFS_FIXTURE_LEB_SIZE;
    u8* data = nullptr;
    bool* mapped = nullptr;
    u8* leb(int lnum) { return data + static_cast<long>(lnum) * leb_size; }
};

class ubifs_mount_fixture {
  public:
    // 2048-byte pages, 128 KiB eraseblocks: the box's NAND geometry.
    static constexpr unsigned PAGE = UBIFS_FIXTURE_MIN_IO;
    static constexpr unsigned PAGES_PER_PEB = 64;
    // Eraseblocks beyond the volume's LEBs: UBI's own volumes, its
    // wear-levelling and atomic-change reserves and the bad-block reserve.
    static constexpr int UBI_OVERHEAD_PEBS = 16;

    // With do_mount false only the volume is set up; mount() then mounts it.
    // leb_cnt 0 takes the image's volume size. The UBI device is ubi_num
    // when that is free (else the next free one), the volume vol_id (-1:
    // the first free one).
    ubifs_mount_fixture(const char* image, const char* vol_name, bool do_mount = true, int leb_cnt = 0,
                        int ubi_num = 0, int vol_id = -1);
    ~ubifs_mount_fixture();
    ubifs_mount_fixture(const ubifs_mount_fixture&) = delete;
    ubifs_mount_fixture& operator=(const ubifs_mount_fixture&) = delete;

    int mount(const char* dev = nullptr, unsigned long flags = MS_RDONLY, const char* opts = nullptr);
    void umount();
    bool ok() const { return ready_ && mounted_; }
    int err() const { return err_; }
    // The image to damage before the first mount; null if the set-up failed.
    ubifs_volume_image* volume() { return ready_ ? &image_ : nullptr; }
    int ubi_num() const { return ubi_num_; }
    int vol_id() const { return vol_id_; }
    const char* dir() const { return dir_; }
    const char* at(const char* rel, char* buf, size_t n) const {
        snprintf(buf, n, "%s%s", dir_, rel);
        return buf;
    }
    ubifs_info* info();
    // The RAM flash under UBI: its read counters.
    const ram_flash& flash() const { return flash_; }

  private:
    bool set_up(const ubifs_fixture_image* img, const char* vol_name, int ubi_num, int vol_id);
    int write_volume();

    ubifs_volume_image image_;
    ram_flash flash_;
    const char* vol_name_;
    int ubi_num_ = -1;
    int vol_id_ = -1;
    char dir_[64];
    char dev_[64];
    bool ready_ = false;
    bool written_ = false;
    bool mounted_ = false;
    int err_ = -ENODEV;
};

// Deterministic contents: compressible for odd seeds, random for even ones
// (from: the offset in the file of buf's first byte).
void fill(u8* buf, long n, u32 seed, long from = 0);
// Writes len bytes of the seed's contents at offset from (O_APPEND when
// append); the bytes written or an error.
long write_file(const char* path, u32 seed, long len, int flags = O_CREAT | O_WRONLY | O_TRUNC, long from = 0);
// Whether the file holds exactly the seed's first len bytes.
bool check_file(ktest* t, const char* path, u32 seed, long len);
bool absent(const char* path);
// The flash contents of a mounted volume copied into a fixture not yet
// mounted: what a power cut at this moment would leave.
bool copy_volume(ubifs_mount_fixture& from, ubifs_mount_fixture& to);

// The self-checks on for a suite's lifetime: the index and LEB-properties
// checks, and unless only those are asked for, the orphan check at every
// commit and the whole-file-system check at every mount (both walk the
// whole index, too slow for the long garbage-collection loops).
enum class ubifs_checks { all, index_and_lprops };
class ubifs_checks_scope {
  public:
    explicit ubifs_checks_scope(ubifs_checks which = ubifs_checks::all) : saved_(ubifs_dbg) {
        ubifs_dbg.chk_index = 1;
        ubifs_dbg.chk_lprops = 1;
        if (which == ubifs_checks::all) {
            ubifs_dbg.chk_orph = 1;
            ubifs_dbg.chk_fs = 1;
        }
    }
    ~ubifs_checks_scope() { ubifs_dbg = saved_; }
    ubifs_checks_scope(const ubifs_checks_scope&) = delete;
    ubifs_checks_scope& operator=(const ubifs_checks_scope&) = delete;

  private:
    ubifs_debug_switches saved_;
};
