// An mke2fs image on a RAM disk, mounted at /<name> for one suite. The
// image is unpacked onto a fresh disk, where a suite may damage it before
// mounting; every read goes through the block layer.
#pragma once

#include <ulvek/blkdev.h>
#include <ulvek/cred.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ram_disk.h>

#include "../../tests/fixture.h"
#include "../ext4.h"
#include "ext4_fixtures.h"

struct fiemap_extent;

class ext4_image_fixture {
  public:
    // With do_mount false only the disk is made; mount() then mounts it.
    ext4_image_fixture(const char* image, const char* name, bool do_mount = true, int minor = 200);
    ~ext4_image_fixture();
    ext4_image_fixture(const ext4_image_fixture&) = delete;
    ext4_image_fixture& operator=(const ext4_image_fixture&) = delete;

    int mount(unsigned long flags = MS_RDONLY, const char* opts = nullptr);
    void umount();
    // A fresh disk with the pristine image (nothing cached from before).
    bool reload();
    // From now on writes reach the disk no more (they end as if done): the
    // disk keeps the bytes it holds, as at a power cut.
    void cut_power();
    // A fresh disk with the bytes the old one holds (the volume unmounted),
    // as at the next power-on; writes reach it again.
    bool replug();
    bool ok() const { return disk_ && mounted_; }
    int err() const { return err_; }
    // Whether the disk was made.
    bool made() const { return disk_; }
    // The disk's bytes, to damage before mounting; null if the set-up failed.
    u8* disk() {
        raw_ = true;
        return disk_ ? reinterpret_cast<u8*>(disk_->data) : nullptr;
    }
    u64 disk_bytes() const { return kib_ * 1024ULL; }
    const char* dir() const { return dir_; }
    const char* dev() const { return dev_; }
    const char* at(const char* rel, char* buf, size_t n) const {
        snprintf(buf, n, "%s%s", dir_, rel);
        return buf;
    }
    // The chunks the image holds (1 KiB each): index k of count().
    u32 chunks() const;
    u32 chunk_index(u32 k) const;
    ext4_volume_info* info();
    ram_disk* ram() { return disk_; }

  private:
    // The disk's memory back from the disk (null without one), and a new
    // disk made on it (false, the memory freed, on failure).
    char* detach();
    bool attach(char* mem);

    const ext4_fixture_image* img_ = nullptr;
    const u8* data_ = nullptr;  // the image unpacked
    scratch_fs nodes_;
    ram_disk* disk_ = nullptr;
    unsigned long* used_ = nullptr;  // the disk's pages that may hold non-zero bytes
    bool raw_ = false;               // disk() handed out since the last reload
    int minor_;
    u32 kib_ = 0;
    char dir_[40];
    char dev_[48];
    char name_[24];
    bool mounted_ = false;
    int err_ = 0;
};

// An image and its mount options.
struct ext4_test_volume {
    const char* image;
    const char* opts;
};

// Runs fn on each volume, naming the volume after a failure.
template <size_t N>
void ext4_on_volumes(ktest* t, const ext4_test_volume (&volumes)[N], void (*fn)(ktest*, const char*, const char*)) {
    for (const ext4_test_volume& v : volumes) {
        unsigned before = t->failures;
        fn(t, v.image, v.opts);
        if (t->failures != before) printk("  image %s %s\n", v.image, v.opts ? v.opts : "");
    }
}

// The host-made volume (ktest_host_volume) as the node /ext4_flash_dev,
// with /ext4_flash to mount it on; false without it.
bool ext4_flash_node();

// Runs fn(a) here, pinned to CPU 0, and fn(b) at the same time in a kernel
// thread bound to CPU 1, and returns when both are done; false (nothing
// run) without a second CPU or when the thread cannot be made.
bool ext4_on_both_cpus(int (*fn)(void*), void* a, void* b);

// The whole manifest against a mounted image: types, modes, sizes,
// contents, link targets and device numbers.
void ext4_check_tree(ktest* t, ext4_image_fixture& m);
// The inode a path names (no reference kept: the dentry cache holds it),
// or null.
inode* ext4_inode_of(const char* path);
// The blocks the (root) caller may still allocate on the mounted image:
// the free count but the reserved pool (statfs's available count leaves
// out the root-reserved blocks as well, which root may use).
u64 ext4_allocatable_blocks(ext4_image_fixture& m);
// The free block count of the volume mounted at dir (statfs).
u64 ext4_free_blocks_at(const char* dir);
// The extent FIEMAP reports for the block holding byte off of the open
// file fd: 1 with it in *out, 0 for a hole, -1 for an error. With sync
// the file's dirty data is written first.
int ext4_extent_at(long fd, u64 off, fiemap_extent* out, bool sync = false);
// The FIEMAP flags (but LAST) of the run holding byte off of the open
// file fd: 0 for a written run, ~0u for a hole or an error.
u32 ext4_run_flags_at(long fd, u64 off);
// The extents FIEMAP reports for the whole open file (filefrag's count),
// ~0u for an error.
u32 ext4_extent_count(long fd);
// The disk byte behind byte off of the open file, 0 for a hole or an error.
u64 ext4_disk_byte_of(long fd, u64 off);
// Entries of a directory other than "." and "..", read with a buffer of
// buf_size bytes, each name seen at most once; or a negative error.
long ext4_count_entries(const char* path, size_t buf_size, bool* duplicates);
// Walks everything below path (stat, read, list, readlink) and gives the
// number of objects met; errors are tolerated, only a crash or hang fails.
long ext4_walk_all(const char* path, int depth);

extern "C" long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi);
extern "C" long sys_pread64(unsigned int fd, char* buf, size_t count, u32, u32 lo, u32 hi);
extern "C" long sys_ftruncate64(unsigned int fd, long, u32 lo, u32 hi);
extern "C" long sys_fallocate(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi);
extern "C" long sys_rename(const char* oldname, const char* newname);

// fallocate with 64-bit offset and length.
long ext4_falloc(long fd, int mode, s64 off, s64 len);
// True when bytes [off, off + n) of the file are all `byte`.
bool ext4_reads_as(long fd, u64 off, u32 n, u8 byte);
// Writes n bytes `byte` at off, 4 KiB at a time from buf (a 4 KiB buffer
// of the caller's, when it runs beside another CPU) or a buffer of its own.
bool ext4_pwrite_fill(long fd, u64 off, u32 n, u8 byte, char* buf = nullptr);

// The fixed write workload under root (a mounted volume) and the check of
// what it leaves, before and after a remount. has_many: the volume holds
// the image's indexed /many directory of `many` names, which the workload
// changes too.
void ext4_rw_workload(ktest* t, const char* root, bool has_many);
void ext4_rw_check(ktest* t, const char* root, bool has_many, long many);

// The attributes a host tool set under root/xa, checked and changed (for
// the host to read back); nothing when the volume has no /xa.
void ext4_xattr_host_volume(ktest* t, const char* root);
// The records in XA/g made on a volume that wants more extra bytes than
// they have (xattr-host.py): they grow, or keep their size, as they change.
void ext4_grown_records_host_volume(ktest* t, const char* xa);

// On a volume with inline data: attributes that take an inline file's
// room, and writes through mappings of files becoming inline, racing a
// writer on the other CPU (inline.cpp); the check reads it all back after
// a remount. Nothing on other volumes.
void ext4_inline_host_volume(ktest* t, const char* root);
void ext4_inline_host_check(ktest* t, const char* root);

// A preallocated file /prealloc under root for the host to check.
void ext4_prealloc_host_volume(ktest* t, const char* root);
// Both CPUs allocating, truncating and freeing under root/buddy_a and
// root/buddy_b, every group's buddy checked against its disk bitmap before
// and after the frees commit and after a trim (buddy.cpp).
void ext4_buddy_two_cpus_volume(ktest* t, const char* root);
// A file moved onto a donor's blocks, /moved and /moved_donor under root,
// for the host to check.
void ext4_moved_host_volume(ktest* t, const char* root);
// Files switched between extents and the indirect map under root, for the
// host to check (migrate.cpp).
void ext4_migrated_host_volume(ktest* t, const char* root);
// A file under root swapped with the boot-loader inode, which keeps its
// blocks, for the host to check (ioctl.cpp).
void ext4_swapped_boot_host_volume(ktest* t, const char* root);
// On a volume of clusters: a hole of a file's own cluster written while no
// cluster is left to reserve (bigalloc.cpp); nothing on other volumes.
void ext4_full_cluster_host_volume(ktest* t, const char* root);
// Holes punched inside and across runs, truncations inside runs, partly
// punched clusters and a hole across the leaves of a tree (removal.cpp),
// each checked against a model of the file.
void ext4_removal_host_volume(ktest* t, const char* root);

// Files written with O_DIRECT under root/dio for the host to check: grown
// from nothing, holes inside the size filled, a preallocated run partly
// written, and a write whose buffer ends part-way (direct_io.cpp).
void ext4_dio_host_volume(ktest* t, const char* root);

// Writes into preallocated space whose small unwritten pieces are zeroed
// and converted with them, under root for the host to check (zeroout.cpp).
void ext4_zeroout_host_volume(ktest* t, const char* root);

// Seeded random operations under root against a model of the tree, checked
// as they go; the returned model checks the tree again (after a remount)
// and must be freed.
void* ext4_random_ops(ktest* t, const char* root, u32 seed, unsigned ops);
void ext4_random_check(ktest* t, void* state);
void ext4_random_free(void* state);
// The model as console lines for the host ("random model file PATH SIZE
// CRC", "random model dir PATH FILES"), the paths without their first skip
// characters (the mount point).
void ext4_random_print(void* state, size_t skip);

// Acting as uid and gid 1000 with no capabilities.
struct as_user {
    const cred* saved;
    as_user() {
        cred* c = prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->gid = c->egid = c->sgid = c->fsgid = 1000;
        c->cap_effective = c->cap_permitted = {};
        saved = override_creds(c);
        put_cred(c);
    }
    ~as_user() { revert_creds(saved); }
    as_user(const as_user&) = delete;
    as_user& operator=(const as_user&) = delete;
};
