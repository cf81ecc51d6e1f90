// The UBIFS suites' volumes: a RAM flash, UBI attached to it, one volume
// holding a mkfs.ubifs image (see ubifs_mount_fixture.h).
#include <ulvek/crc32.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/ubi.h>
#include <ulvek/vmalloc.h>

#include <uapi/mtd/ubi-user.h>

#include "drivers/mtd/ubi/ubi.h"

#include "ubifs_mount_fixture.h"

namespace {

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

int volume_lebs(const ubifs_fixture_image* img, int leb_cnt) {
    if (leb_cnt) return leb_cnt;
    return img ? img->leb_cnt : 1;
}

// The packed image: LEB count, each LEB's kept length, the kept bytes.
bool unpack(const ubifs_fixture_image* img, ubifs_volume_image* v) {
    long size = static_cast<long>(v->leb_cnt) * v->leb_size;
    v->data = static_cast<u8*>(vmalloc(size));
    v->mapped = static_cast<bool*>(kzalloc(v->leb_cnt, GFP_KERNEL));
    if (!v->data || !v->mapped) return false;
    memset(v->data, 0xFF, size);
    const u8* p = img->start;
    int n = static_cast<int>(le32(p));
    const u8* bytes = p + 4 + 4 * n;
    for (int i = 0; i < n && i < v->leb_cnt; i++) {
        u32 len = le32(p + 4 + 4 * i);
        memcpy(v->leb(i), bytes, len);
        v->mapped[i] = len != 0;
        bytes += len;
    }
    return true;
}

}  // namespace

ubifs_mount_fixture::ubifs_mount_fixture(const char* image, const char* vol_name, bool do_mount, int leb_cnt,
                                         int ubi_num, int vol_id)
    : flash_("kt-ubifs", volume_lebs(ubifs_find_fixture(image), leb_cnt) + UBI_OVERHEAD_PEBS, PAGES_PER_PEB, PAGE, 64),
      vol_name_(vol_name) {
    snprintf(dir_, sizeof(dir_), "/%s", vol_name);
    ignore_result(sys_mkdir(dir_, 0755));
    const ubifs_fixture_image* img = ubifs_find_fixture(image);
    image_.leb_cnt = volume_lebs(img, leb_cnt);
    ready_ = img && set_up(img, vol_name, ubi_num, vol_id);
    snprintf(dev_, sizeof(dev_), "ubi%d:%s", ubi_num_, vol_name);
    if (ready_ && do_mount) err_ = mount();
}

ubifs_mount_fixture::~ubifs_mount_fixture() {
    umount();
    ignore_result(sys_rmdir(dir_));
    if (ubi_num_ >= 0) {
        mutex_lock(&ubi_devices_mutex);
        ignore_result(ubi_detach_mtd_dev(ubi_num_, 1));
        mutex_unlock(&ubi_devices_mutex);
    }
    vfree(image_.data);
    kfree(image_.mapped);
}

// A blank flash that UBI formats at attach, and one dynamic volume the size
// of the image's LEB count.
bool ubifs_mount_fixture::set_up(const ubifs_fixture_image* img, const char* vol_name, int ubi_num, int vol_id) {
    flash_.mtd.write_buffer_size = PAGE;
    if (!flash_.ok() || !unpack(img, &image_) || flash_.add()) return false;
    mtd_device* m = get_mtd_device(&flash_.mtd, -1);
    if (IS_ERR(m)) return false;
    mutex_lock(&ubi_devices_mutex);
    int num = ubi_attach_mtd_dev(&flash_.mtd, ubi_num, 0, 0);
    if (num == -EEXIST) num = ubi_attach_mtd_dev(&flash_.mtd, -1, 0, 0);
    mutex_unlock(&ubi_devices_mutex);
    if (num < 0) {
        put_mtd_device(m);
        return false;
    }
    ubi_num_ = num;

    ubi_device* ubi = ubi_get_device(num);
    if (!ubi) return false;
    ubi_mkvol_req req = {};
    req.vol_id = vol_id;
    req.alignment = 1;
    req.bytes = static_cast<s64>(image_.leb_cnt) * image_.leb_size;
    req.vol_type = UBI_DYNAMIC_VOL;
    req.name_len = static_cast<s16>(strlen(vol_name));
    strlcpy(req.name, vol_name, sizeof(req.name));
    mutex_lock(&ubi->device_mutex);
    int err = ubi_create_volume(ubi, &req);
    mutex_unlock(&ubi->device_mutex);
    ubi_put_device(ubi);
    if (err) {
        printk("ubifs fixture: creating volume \"%s\" failed, error %d\n", vol_name, err);
        return false;
    }
    vol_id_ = req.vol_id;
    return true;
}

// Each mapped LEB up to its last programmed page.
int ubifs_mount_fixture::write_volume() {
    ubi_volume_handle* h = ubi_open_volume(ubi_num_, vol_id_, UBI_MODE_READWRITE);
    if (IS_ERR(h)) return PTR_ERR(h);
    int err = 0;
    for (int l = 0; l < image_.leb_cnt && !err; l++) {
        if (!image_.mapped[l]) continue;
        const u8* p = image_.leb(l);
        int len = image_.leb_size;
        // A word at a time first: the erased tail is most of a LEB.
        if (!((reinterpret_cast<uintptr_t>(p) | static_cast<unsigned>(len)) & 3))
            while (len >= 4 && *reinterpret_cast<const u32*>(p + len - 4) == 0xFFFFFFFF) len -= 4;
        while (len > 0 && p[len - 1] == 0xFF) len--;
        len = (len + PAGE - 1) / PAGE * PAGE;
        err = len ? ubi_leb_write(h, l, p, 0, len) : ubi_leb_map(h, l);
    }
    ubi_close_volume(h);
    return err;
}

int ubifs_mount_fixture::mount(const char* dev, unsigned long flags, const char* opts) {
    if (!ready_) return -ENODEV;
    if (!written_) {
        int err = write_volume();
        if (err) return err;
        written_ = true;
    }
    kernel_ds_scope ds;
    int err = static_cast<int>(sys_mount(dev ? dev : dev_, dir_, "ubifs", flags, opts));
    mounted_ = err == 0;
    return err;
}

void ubifs_mount_fixture::umount() {
    if (!mounted_) return;
    kernel_ds_scope ds;
    ignore_result(sys_umount(dir_, 0));
    mounted_ = false;
}

// The least of a file system that write-buffers and scanning need.
ubifs_info* ubifs_bare_info(ubi_volume_handle* h) {
    auto* c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
    if (!c) return nullptr;
    ubi_volume_info vi;
    ubi_get_volume_info(h, &vi);
    c->ubi = h;
    c->leb_size = vi.usable_leb_size;
    c->leb_cnt = vi.size;
    c->min_io_size = UBIFS_FIXTURE_MIN_IO;
    c->max_write_size = UBIFS_FIXTURE_MIN_IO;
    spin_lock_init(&c->cnt_lock);
    c->ranges_min[UBIFS_DATA_NODE] = UBIFS_DATA_NODE_SZ;
    c->ranges_max[UBIFS_DATA_NODE] = UBIFS_MAX_DATA_NODE_SZ;
    c->ranges_min[UBIFS_PAD_NODE] = UBIFS_PAD_NODE_SZ;
    c->ranges_min[UBIFS_REF_NODE] = UBIFS_REF_NODE_SZ;
    c->ranges_min[UBIFS_CS_NODE] = UBIFS_CS_NODE_SZ;
    spin_lock_init(&c->buds_lock);
    spin_lock_init(&c->cs_lock);
    mutex_init(&c->log_mutex);
    c->buds = RB_ROOT;
    INIT_LIST_HEAD(&c->old_buds);
    return c;
}

void ubifs_check_files(ktest* t, const ubifs_mount_fixture& m) {
    char p[1200];
    for (const auto& e : ubifs_fixture_tree) {
        if (e.type != 'f') continue;
        u32 crc = 0;
        if (!KT_EXPECT_EQ(t, ubifs_file_crc(m.at(e.path, p, sizeof(p)), &crc), static_cast<long>(e.size)) ||
            !KT_EXPECT_EQ(t, crc, e.crc))
            printk("  file: %s\n", e.path);
    }
}

ubifs_info* ubifs_mount_fixture::info() {
    path p;
    if (kern_path(dir_, WALK_FOLLOW, &p)) return nullptr;
    ubifs_info* c = ubifs_sb_info(p.dentry->d_sb);
    path_put(&p);
    return c;
}

constexpr long CHUNK = 10000;  // not a multiple of a block: writes straddle them

namespace {

// The seed's contents as a stream from a given offset: a file written or
// read a chunk at a time goes on where the last chunk ended, instead of
// generating everything before each chunk again (which made a 1 MiB file
// cost its size squared over the chunk: 20 G guest instructions for one
// suite).
class seed_stream {
  public:
    seed_stream(u32 seed, long from) : odd_(seed & 1), x_(seed * 2654435761u | 1) {
        for (long i = 0; i < from; i++) step();
    }
    // The state in a local: a member would be reloaded after every byte
    // stored, as the buffer may alias it.
    void fill(u8* buf, long n) {
        u32 x = x_;
        if (odd_)
            for (long i = 0; i < n; i++) buf[i] = static_cast<u8>('A' + ((x = next(x)) & 15));
        else
            for (long i = 0; i < n; i++) buf[i] = static_cast<u8>(x = next(x));
        x_ = x;
    }
    // Whether buf holds the next n bytes, compared as they are made (a copy
    // to compare against cost as much again).
    bool same(const u8* buf, long n) {
        u32 x = x_;
        for (long i = 0; i < n; i++) {
            x = next(x);
            if (buf[i] != (odd_ ? static_cast<u8>('A' + (x & 15)) : static_cast<u8>(x))) return false;
        }
        x_ = x;
        return true;
    }

  private:
    static u32 next(u32 x) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    void step() { x_ = next(x_); }
    bool odd_;
    u32 x_;
};

}  // namespace

// Deterministic contents: compressible for odd seeds, random for even ones.
void fill(u8* buf, long n, u32 seed, long from) { seed_stream(seed, from).fill(buf, n); }

// Writes len bytes of the seed's contents at offset from (O_APPEND when
// append); the bytes written or an error.
long write_file(const char* path, u32 seed, long len, int flags, long from) {
    long fd = sys_openat(AT_FDCWD, path, flags, 0644);
    if (fd < 0) return fd;
    u8* buf = static_cast<u8*>(vmalloc(CHUNK));
    seed_stream contents(seed, from);
    long done = 0;
    while (buf && done < len) {
        long n = len - done < CHUNK ? len - done : CHUNK;
        contents.fill(buf, n);
        long w = sys_write(fd, reinterpret_cast<char*>(buf), n);
        if (w != n) {
            done = w < 0 ? w : done + w;
            break;
        }
        done += n;
    }
    vfree(buf);
    ignore_result(sys_close(fd));
    return buf ? done : -ENOMEM;
}

// Whether the file holds exactly the seed's first len bytes.
bool check_file(ktest* t, const char* path, u32 seed, long len) {
    user_stat64 st;
    if (!KT_EXPECT_EQ(t, sys_stat64(path, &st), 0) || !KT_EXPECT_EQ(t, static_cast<long>(st.st_size), len)) {
        printk("  file: %s\n", path);
        return false;
    }
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return false;
    u8* got = static_cast<u8*>(vmalloc(CHUNK));
    bool ok = got;
    seed_stream contents(seed, 0);
    for (long done = 0; ok && done < len; done += CHUNK) {
        long n = len - done < CHUNK ? len - done : CHUNK;
        long r = sys_read(fd, reinterpret_cast<char*>(got), n);
        ok = r == n && contents.same(got, n);
    }
    // Nothing after the end.
    if (ok) ok = sys_read(fd, reinterpret_cast<char*>(got), 1) == 0;
    vfree(got);
    ignore_result(sys_close(fd));
    if (!KT_EXPECT(t, ok)) printk("  contents of %s\n", path);
    return ok;
}

bool absent(const char* path) {
    user_stat64 st;
    return sys_lstat64(path, &st) == -ENOENT;
}

// The flash contents of a mounted volume copied into a fixture not yet
// mounted: what a power cut at this moment would leave.
bool copy_volume(ubifs_mount_fixture& from, ubifs_mount_fixture& to) {
    ubifs_volume_image* img = to.volume();
    if (!img) return false;
    ubi_volume_handle* h = ubi_open_volume(from.ubi_num(), from.vol_id(), UBI_MODE_READONLY);
    if (IS_ERR(h)) return false;
    bool ok = true;
    for (int lnum = 0; lnum < img->leb_cnt && ok; lnum++) {
        int mapped = ubi_is_mapped(h, lnum);
        ok = mapped >= 0;
        img->mapped[lnum] = mapped == 1;
        memset(img->leb(lnum), 0xFF, img->leb_size);
        if (mapped == 1) ok = ubi_leb_read(h, lnum, reinterpret_cast<char*>(img->leb(lnum)), 0, img->leb_size, 0) == 0;
    }
    ubi_close_volume(h);
    return ok;
}

