// The ext4 suites' image fixture and the manifest check.
#include <asm/bitops.h>
#include <ulvek/bitmap.h>
#include <ulvek/crypto.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/errno.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/fiemap.h>

#include "../../tests/packed_image.h"
#include "../../../tests/kernel/cpu-pin.h"
#include "../../../tests/kernel/host-volume.h"
#include "ext4_fixture.h"

namespace {

// Reads the k-th 32-bit word from p in the CPU's byte order. The memcpy means p needs no
// alignment.
u32 word(const u8* p, u32 k) {
    u32 v;
    memcpy(&v, p + 4 * k, 4);
    return v;
}

constinit const ext4_fixture_image bench_image = {"bench", ext4_fixture_bench_start, ext4_fixture_bench_end,
                                                  EXT4_FIXTURE_BENCH_MANY};

const ext4_fixture_image* find_image(const char* name) {
    for (const auto& img : ext4_fixture_images)
        if (!strcmp(img.name, name)) return &img;
    for (const auto& img : ext4_fixture_replay_images)
        if (!strcmp(img.name, name)) return &img;
    return strcmp(name, "bench") ? nullptr : &bench_image;
}

// The images are stored compressed; each stays unpacked once used (all of
// them take about 16 MiB), as the suites come back to the same few images
// again and again.
constexpr size_t kImages = sizeof(ext4_fixture_images) / sizeof(ext4_fixture_images[0]) +
                           sizeof(ext4_fixture_replay_images) / sizeof(ext4_fixture_replay_images[0]) + 1;
// A slot with a null img is free. Slots fill from the front and are never emptied, so the first
// free one ends the search in unpack().
struct unpacked_image {
    const ext4_fixture_image* img;
    u8* data;
};
unpacked_image unpacked[kImages];

// Returns the unpacked bytes of img, unpacking them on first use. The buffer stays owned by the
// table, so callers must neither free nor change it: later fixtures of the same image read it
// again.
const u8* unpack(const ext4_fixture_image* img) {
    for (auto& u : unpacked) {
        if (u.img == img) return u.data;
        if (u.img) continue;
        u8* buf = unpack_packed_image(img->start, img->end);
        // A failed unpack leaves the slot free, so the next request for the image tries again
        // instead of finding a null buffer recorded.
        if (buf) u = {img, buf};
        return buf;
    }
    return nullptr;
}

// Disk memory of fixtures gone, kept for the next of the same size: only
// the pages that may hold bytes are cleared before an image is laid on it
// again, where a fresh disk would clear (and the allocator hand out) all of
// it. Large disks are not kept.
struct spare_memory {
    char* data;
    unsigned long* used;  // the pages that may hold non-zero bytes
    u32 kib;
};
constinit spare_memory spares[2];
unsigned next_spare;
constexpr u32 kSpareMaxKib = 32 * 1024;

constexpr u32 kKibPerPage = PAGE_SIZE / 1024;
// Rounds up, so a partly used last page still has its bit. With 4 KiB pages, 10 KiB gives (10 + 3)
// / 4 = 3 pages.
u32 pages_of(u32 kib) { return (kib + kKibPerPage - 1) / kKibPerPage; }

// Takes ownership of both data and used. The two slots are overwritten in turn, and whatever the
// chosen slot still held is freed first.
void keep_spare(char* data, unsigned long* used, u32 kib) {
    if (kib > kSpareMaxKib) {
        vfree(data);
        kfree(used);
        return;
    }
    spare_memory& s = spares[next_spare++ % 2];
    vfree(s.data);
    kfree(s.used);
    s = {data, used, kib};
}

// Hands over a spare of exactly this size. On false, the output pointers are left untouched.
bool take_spare(u32 kib, char** data, unsigned long** used) {
    for (spare_memory& s : spares)
        if (s.data && s.kib == kib) {
            *data = s.data;
            *used = s.used;
            // Emptying the slot completes the handover. Otherwise a later keep_spare() would free
            // memory that a live disk is using.
            s = {};
            return true;
        }
    return false;
}

}  // namespace

ext4_image_fixture::ext4_image_fixture(const char* image, const char* name, bool do_mount, int minor)
    : nodes_("ext4nodes"), minor_(minor) {
    snprintf(name_, sizeof(name_), "%s", name);
    snprintf(dir_, sizeof(dir_), "/ext4_%s", name);
    nodes_.at(name, dev_, sizeof(dev_));
    img_ = find_image(image);
    if (!img_ || !nodes_.ok()) return;
    data_ = unpack(img_);
    if (!data_) return;
    kib_ = word(data_, 0);
    // The disk has to exist before its node is made and mounted. This first reload() finds no disk
    // to detach, so it obtains memory from a spare or from the allocator.
    if (!reload()) return;
    kernel_ds_scope ds;
    ignore_result(sys_mkdir(dir_, 0755));
    // Without a node the disk can't be mounted, so it is dropped here; mount() then answers
    // -ENODEV because disk_ is null.
    if (sys_mknod(dev_, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, minor_))) != 0) {
        ram_disk_destroy(disk_);
        disk_ = nullptr;
        return;
    }
    // err_ records only this mount. Callers that pass do_mount as false call mount() themselves
    // and get the result directly.
    if (do_mount) err_ = mount();
}

ext4_image_fixture::~ext4_image_fixture() {
    kernel_ds_scope ds;
    // The volume must be unmounted before detach() takes the memory from under its disk. If a test
    // has already unmounted it, this does nothing.
    umount();
    ignore_result(sys_unlink(dev_));
    ignore_result(sys_rmdir(dir_));
    char* mem = detach();
    // The memory and its page bitmap go to the spares as a pair, since the next user clears only
    // the pages marked there. With no disk left, only the bitmap remains to be freed.
    if (mem)
        keep_spare(mem, used_, kib_);
    else
        kfree(used_);
}

// Destroys the disk but keeps its memory, which the caller then owns. used_ stays with the fixture
// and still describes that memory. Returns null if there is no disk.
char* ext4_image_fixture::detach() {
    if (!disk_) return nullptr;
    char* mem = ram_disk_destroy_keep(disk_);
    disk_ = nullptr;
    // Bytes stored through disk() are not tracked: any page may hold some.
    if (raw_) bitmap_fill(used_, pages_of(kib_));
    raw_ = false;
    return mem;
}

// Puts a new disk over mem and consumes mem either way: on failure it is freed here, while used_
// stays with the fixture. The size is passed in 512-byte sectors, so 1024 KiB becomes 2048.
bool ext4_image_fixture::attach(char* mem) {
    char dname[16];
    snprintf(dname, sizeof(dname), "e4%s", name_);
    disk_ = ram_disk_create_on(dname, minor_, static_cast<sector_t>(kib_) * 2, 512, mem, used_);
    if (disk_) return true;
    vfree(mem);
    return false;
}

// Brings the disk back to the image's contents, reusing the current memory if there is a disk. It
// refuses while mounted, as the file system would find its blocks changed beneath it.
bool ext4_image_fixture::reload() {
    if (mounted_) return false;
    char* mem = detach();
    if (!mem) {
        // A bitmap left from an earlier failure describes memory that is gone. It is freed before
        // take_spare() or the allocation below replaces the pointer.
        kfree(used_);
        used_ = nullptr;
        if (!take_spare(kib_, &mem, &used_)) {
            used_ = static_cast<unsigned long*>(kzalloc(BITS_TO_LONGS(pages_of(kib_)) * sizeof(long), GFP_KERNEL));
            mem = static_cast<char*>(vzalloc(static_cast<size_t>(kib_) * 1024));
            // Either allocation may have failed. The memory is released here, while a bitmap that
            // was obtained stays in used_ for the next reload() or the destructor to free.
            if (!used_ || !mem) {
                vfree(mem);
                return false;
            }
        }
    }
    // Back to the image: the pages that may hold bytes cleared, then its
    // chunks laid down.
    u32 pages = pages_of(kib_);
    unsigned long pg;
    for_each_set_bit(pg, used_, pages) memset(mem + (static_cast<u64>(pg) << PAGE_SHIFT), 0, PAGE_SIZE);
    // The bitmap restarts empty only after the loop above has used it; the chunks laid down below
    // then mark their own pages.
    bitmap_zero(used_, pages);
    u32 recs = word(data_, 1);
    // After the two header words (size in KiB, number of records) come the records: a 4-byte chunk
    // index, then the 1024 bytes of that chunk. Chunks without a record stay zero.
    const u8* r = data_ + 8;
    for (u32 k = 0; k < recs; k++, r += 4 + 1024) {
        u32 at = word(r, 0);
        memcpy(mem + static_cast<u64>(at) * 1024, r + 4, 1024);
        // Several chunks share a page. With 4 KiB pages, chunk 10 lands at byte 10240 and marks
        // page 10 / 4 = 2.
        set_bit(at / kKibPerPage, used_);
    }
    return attach(mem);
}

void ext4_image_fixture::cut_power() {
    if (disk_) write_once(disk_->lose_writes, true);
}

// Unlike reload(), keeps the bytes as they are and only replaces the disk over them, so a test can
// mount what an earlier mount left behind. False while mounted, without a disk, or if the new disk
// can't be made.
bool ext4_image_fixture::replug() {
    if (mounted_) return false;
    char* mem = detach();
    return mem && attach(mem);
}

u32 ext4_image_fixture::chunks() const { return data_ ? word(data_, 1) : 0; }
// k must be below chunks(); it isn't checked. Record 2, for example, starts at byte 8 + 2 * 1028 =
// 2064.
u32 ext4_image_fixture::chunk_index(u32 k) const { return word(data_ + 8 + k * (4 + 1024), 0); }

int ext4_image_fixture::mount(unsigned long flags, const char* opts) {
    if (!disk_) return -ENODEV;
    kernel_ds_scope ds;
    int err = static_cast<int>(sys_mount(dev_, dir_, "ext4", flags, opts));
    // Only a successful mount sets the flag, so umount() after a failed one does nothing.
    mounted_ = err == 0;
    return err;
}

void ext4_image_fixture::umount() {
    if (!mounted_) return;
    kernel_ds_scope ds;
    ignore_result(sys_umount(dir_, 0));
    mounted_ = false;
}

// Finds the volume through the mount point, so call it only while mounted: otherwise the path
// leads to the directory beneath, which belongs to another file system.
ext4_volume_info* ext4_image_fixture::info() {
    path p;
    if (kern_path(dir_, WALK_FOLLOW, &p)) return nullptr;
    ext4_volume_info* sbi = EXT4_SB(p.dentry->d_sb);
    path_put(&p);
    return sbi;
}

namespace {

struct cpu1_job {
    int (*fn)(void*);
    void* arg;
    bool done;
};

int cpu1_thread(void* p) {
    auto* job = static_cast<cpu1_job*>(p);
    job->fn(job->arg);
    // Set last, after fn has returned, because the waiting side takes it as proof that the work on
    // b is over.
    write_once(job->done, true);
    return 0;
}

}  // namespace

// Runs fn(a) on CPU 0 and fn(b) on CPU 1 at the same time and returns once both are done. The
// results of fn are dropped. False means that neither call was made.
bool ext4_on_both_cpus(int (*fn)(void*), void* a, void* b) {
    if (num_online_cpus() < 2) return false;
    cpu_pin pin(0);
    if (!pin.pinned()) return false;
    // There is one static job, so two calls must not overlap.
    static cpu1_job job;
    job = {fn, b, false};
    task_struct* k = kthread_create(cpu1_thread, &job, "ext4-cpu1");
    if (IS_ERR(k)) return false;
    // Binding comes before the wake-up, so the thread can't start on another CPU.
    kthread_bind(k, 1);
    wake_up_process(k);
    fn(a);
    while (!read_once(job.done)) schedule();
    return true;
}

// The directory may be left from an earlier call, so its result is ignored. The node must be new:
// if it already exists, the answer is false.
bool ext4_flash_node() {
    kernel_ds_scope ds;
    dev_t dev = ktest_host_volume();
    if (!dev) return false;
    ignore_result(sys_mkdir("/ext4_flash", 0755));
    return sys_mknod("/ext4_flash_dev", S_IFBLK | 0600, new_encode_dev(dev)) == 0;
}

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);

u64 ext4_free_blocks_at(const char* dir) {
    kernel_ds_scope ds;
    // Zeroed first, so a failed statfs reads as no free blocks.
    user_statfs64 sf = {};
    ignore_result(sys_statfs64(dir, sizeof(sf), &sf));
    return sf.f_bfree;
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

// Returns 1 with the extent that holds byte off, 0 for a hole, or -1 if the ioctl fails. The whole
// extent is reported, so its fe_logical may lie before off. The request buffer is static, so calls
// must not overlap.
int ext4_extent_at(long fd, u64 off, fiemap_extent* out, bool sync) {
    kernel_ds_scope ds;
    static u8 req[sizeof(fiemap) + sizeof(fiemap_extent)];
    auto* fm = reinterpret_cast<fiemap*>(req);
    memset(req, 0, sizeof(req));
    fm->fm_start = off;
    fm->fm_length = 1;
    fm->fm_flags = sync ? FIEMAP_FLAG_SYNC : 0;
    fm->fm_extent_count = 1;
    if (sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(fm))) return -1;
    if (fm->fm_mapped_extents != 1) return 0;
    *out = fm->fm_extents[0];
    return 1;
}

u32 ext4_run_flags_at(long fd, u64 off) {
    fiemap_extent e;
    // The LAST flag tells where the extent lies in the file, not what state it is in, so it is
    // masked out. A hole and a failure both give ~0u.
    return ext4_extent_at(fd, off, &e, true) > 0 ? e.fe_flags & ~FIEMAP_EXTENT_LAST : ~0u;
}

u32 ext4_extent_count(long fd) {
    kernel_ds_scope ds;
    // With fm_extent_count left at zero, FIEMAP stores no extents and only counts them, so no
    // array is needed.
    fiemap fm = {};
    fm.fm_length = ~0ULL;
    fm.fm_flags = FIEMAP_FLAG_SYNC;
    if (sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(&fm))) return ~0u;
    return fm.fm_mapped_extents;
}

u64 ext4_disk_byte_of(long fd, u64 off) {
    fiemap_extent e;
    // For an extent at logical 8192 and physical 1048576, offset 9000 gives 1048576 + 808 =
    // 1049384. Zero stands for a hole or a failure.
    return ext4_extent_at(fd, off, &e) > 0 ? e.fe_physical + (off - e.fe_logical) : 0;
}

u64 ext4_allocatable_blocks(ext4_image_fixture& m) {
    kernel_ds_scope ds;
    user_statfs64 sf = {};
    if (sys_statfs64(m.dir(), sizeof(sf), &sf)) return 0;
    const ext4_volume_info* sbi = m.info();
    // The reserve is counted in clusters and f_bfree in blocks. With 16 blocks to a cluster, the
    // shift by 4 turns 100 clusters into 1600 blocks.
    u64 pool = static_cast<u64>(atomic64_read(&sbi->s_resv_clusters)) << sbi->s_cluster_bits;
    return sf.f_bfree > pool ? sf.f_bfree - pool : 0;
}

// Counts the names other than "." and ".." and returns a negative error if opening, allocating or
// reading fails. buf_size sets how much each getdents64 call may return, so tests can vary how the
// listing is split.
long ext4_count_entries(const char* path, size_t buf_size, bool* duplicates) {
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return fd;
    char* buf = static_cast<char*>(kmalloc(buf_size, GFP_KERNEL));
    // One bit per "entry_N" name, to see each exactly once.
    constexpr u32 SEEN_BITS = 1u << 20;
    auto* seen = static_cast<unsigned long*>(vzalloc(SEEN_BITS / 8));
    // len starts as the error for a failed allocation. Once the loop runs, it holds the last
    // getdents64 result: 0 at the end of the directory, or an error.
    long count = 0, len = -ENOMEM;
    *duplicates = false;
    if (buf && seen) {
        while ((len = sys_getdents64(fd, buf, buf_size)) > 0) {
            for (long off = 0; off < len;) {
                u16 reclen;
                // In a linux_dirent64 the record length sits at byte 16, after two 8-byte fields,
                // and the name at byte 19, after the type byte.
                memcpy(&reclen, buf + off + 16, 2);
                const char* name = buf + off + 19;
                if (strcmp(name, ".") && strcmp(name, "..")) {
                    count++;
                    if (!strncmp(name, "entry_", 6)) {
                        // Numbers wrap at 1048576, so entry_1048576 would count as a duplicate of
                        // entry_0. N has to stay below that.
                        u32 n = static_cast<u32>(simple_strtoul(name + 6, nullptr, 10)) % SEEN_BITS;
                        if (test_and_set_bit(n, seen)) *duplicates = true;
                    }
                }
                off += reclen;
            }
        }
    }
    kfree(buf);
    vfree(seen);
    ignore_result(sys_close(fd));
    return len < 0 ? len : count;
}

void ext4_check_tree(ktest* t, ext4_image_fixture& m) {
    kernel_ds_scope ds;
    static char p[1200];
    for (const auto& e : ext4_fixture_tree) {
        m.at(e.path, p, sizeof(p));
        user_stat64 st;
        // Entries that the shared check deals with end here; the switch takes the types it leaves
        // over.
        if (check_manifest_entry(t, p, e, st)) continue;
        switch (e.type) {
        case 'h': {
            // Both ends of a file above 4 GiB, and a hole in its middle.
            KT_EXPECT(t, S_ISREG(st.st_mode));
            KT_EXPECT_EQ(t, st.st_size, static_cast<s64>(e.size));
            static char buf[EXT4_FIXTURE_EDGE];
            long fd = sys_openat(AT_FDCWD, p, O_RDONLY | O_LARGEFILE, 0);
            if (!KT_EXPECT(t, fd >= 0)) break;
            loff_t offs[2] = {0, static_cast<loff_t>(e.size - EXT4_FIXTURE_EDGE)};
            u32 want[2] = {e.crc, e.tail_crc};
            for (int k = 0; k < 2; k++) {
                // The 64-bit offset travels as low and high halves. The 0 before them fills the
                // slot that keeps the pair aligned in registers.
                long n = sys_pread64(fd, buf, sizeof(buf), 0, static_cast<u32>(offs[k]), static_cast<u32>(offs[k] >> 32));
                KT_EXPECT_EQ(t, n, static_cast<long>(sizeof(buf)));
                KT_EXPECT_EQ(t, crc32_le(~0u, reinterpret_cast<u8*>(buf), sizeof(buf)), want[k]);
            }
            loff_t mid = static_cast<loff_t>(e.size / 2);
            long n = sys_pread64(fd, buf, 4096, 0, static_cast<u32>(mid), static_cast<u32>(mid >> 32));
            KT_EXPECT_EQ(t, n, 4096L);
            bool zero = true;
            for (int k = 0; k < 4096; k++) zero &= buf[k] == 0;
            KT_EXPECT(t, zero);
            ignore_result(sys_close(fd));
            break;
        }
        case 'c':
        case 'b':
            KT_EXPECT(t, e.type == 'c' ? S_ISCHR(st.st_mode) : S_ISBLK(st.st_mode));
            KT_EXPECT_EQ(t, st.st_rdev, e.rdev);
            break;
        }
    }
}

// Visits what lies under path and returns how many objects it could stat. Errors while reading are
// passed over, so the walk carries on over a damaged tree. Regular files of 1 MiB or more are
// counted but not read, and directories at depth 8 are counted but not entered.
long ext4_walk_all(const char* path, int depth) {
    kernel_ds_scope ds;
    user_stat64 st;
    if (sys_lstat64(path, &st) < 0) return 0;
    long objects = 1;
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
        u32 crc;
        ignore_result(file_crc(path, &crc));
    } else if (S_ISLNK(st.st_mode)) {
        static char target[1100];
        ignore_result(sys_readlink(path, target, sizeof(target)));
    } else if (S_ISDIR(st.st_mode) && depth < 8) {
        long fd = sys_openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0) return objects;
        // Names are collected first: the walk below reuses the buffers.
        char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
        char* names = static_cast<char*>(kmalloc(16384, GFP_KERNEL));
        size_t used = 0;
        long len;
        while (buf && names && (len = sys_getdents64(fd, buf, 4096)) > 0) {
            for (long off = 0; off < len;) {
                u16 reclen;
                memcpy(&reclen, buf + off + 16, 2);
                const char* name = buf + off + 19;
                size_t nl = strlen(name) + 1;
                // Names that no longer fit in the 16 KiB buffer are left out, so they are neither
                // visited nor counted.
                if (strcmp(name, ".") && strcmp(name, "..") && used + nl < 16384) {
                    memcpy(names + used, name, nl);
                    used += nl;
                }
                off += reclen;
            }
        }
        // Closed before descending, so the walk holds one directory open at a time, however deep
        // it goes.
        ignore_result(sys_close(fd));
        char* child = static_cast<char*>(kmalloc(1600, GFP_KERNEL));
        for (size_t k = 0; child && k < used; k += strlen(names + k) + 1) {
            snprintf(child, 1600, "%s/%s", path, names + k);
            objects += ext4_walk_all(child, depth + 1);
        }
        kfree(child);
        kfree(names);
        kfree(buf);
    }
    return objects;
}

inode* ext4_inode_of(const char* p) {
    path pt;
    if (kern_path(p, 0, &pt)) return nullptr;
    inode* i = pt.dentry->d_inode;
    path_put(&pt);
    return i;
}

// Passes each 64-bit value as two 32-bit halves, low first. An offset of 5 GiB becomes 0x40000000
// and 1.
long ext4_falloc(long fd, int mode, s64 off, s64 len) {
    return sys_fallocate(static_cast<int>(fd), mode, static_cast<u32>(off), static_cast<u32>(static_cast<u64>(off) >> 32),
                         static_cast<u32>(len), static_cast<u32>(static_cast<u64>(len) >> 32));
}

// True if all n bytes from off equal byte. A short read counts as a mismatch, so the range must
// lie within the file.
bool ext4_reads_as(long fd, u64 off, u32 n, u8 byte) {
    static char buf[4096];
    while (n) {
        u32 k = n < sizeof(buf) ? n : sizeof(buf);
        if (sys_pread64(static_cast<unsigned>(fd), buf, k, 0, static_cast<u32>(off), static_cast<u32>(off >> 32)) !=
            static_cast<long>(k))
            return false;
        if (memchr_inv(buf, byte, k)) return false;
        off += k;
        n -= k;
    }
    return true;
}

// A buffer passed in must hold 4096 bytes, since all of it is filled even for a smaller n. On
// false, the pieces before the failing one have already been written.
bool ext4_pwrite_fill(long fd, u64 off, u32 n, u8 byte, char* buf) {
    static char own[4096];
    if (!buf) buf = own;
    memset(buf, byte, sizeof(own));
    while (n) {
        u32 k = n < sizeof(own) ? n : sizeof(own);
        if (sys_pwrite64(static_cast<unsigned>(fd), buf, k, 0, static_cast<u32>(off), static_cast<u32>(off >> 32)) !=
            static_cast<long>(k))
            return false;
        off += k;
        n -= k;
    }
    return true;
}
