// A mkfs.ubifs image in a memory-held UBI volume, mounted read-only at
// /<volume name> for one suite.
#pragma once

#include <ulvek/dcache.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/path.h>

#include "../../tests/fixture.h"
#include "../ubifs.h"
#include "ram_volume.h"
#include "ubifs_fixtures.h"

inline const ubifs_fixture_image* ubifs_find_fixture(const char* image) {
    for (const auto& img : ubifs_fixture_images)
        if (!strcmp(img.name, image)) return &img;
    return nullptr;
}

// The in-memory volumes stand in for UBI only while the kernel has none of
// its own; with the real one linked, these suites run on flash instead.
#define UBIFS_NEEDS_RAM_VOLUMES()                                                      \
    do {                                                                              \
        if (!ram_volumes_usable()) {                                                  \
            printk("ubifs: %s: the kernel's UBI is linked, in-memory volumes unused\n", __func__); \
            return;                                                                   \
        }                                                                             \
    } while (0)

class ubifs_mount_fixture {
  public:
    // With mount false only the volume is set up; mount() then mounts it.
    ubifs_mount_fixture(const char* image, const char* vol_name, bool do_mount = true, int leb_cnt = 0) {
        snprintf(dir_, sizeof(dir_), "/%s", vol_name);
        snprintf(dev_, sizeof(dev_), "ubi0:%s", vol_name);
        const ubifs_fixture_image* img = ubifs_find_fixture(image);
        if (!ram_volumes_usable()) img = nullptr;
        vol_ = img ? ram_volume_create(img, vol_name, next_vol_id++, leb_cnt) : nullptr;
        ignore_result(sys_mkdir(dir_, 0755));
        if (vol_ && do_mount) err_ = mount();
    }
    ~ubifs_mount_fixture() {
        umount();
        ignore_result(sys_rmdir(dir_));
        if (vol_) ram_volume_destroy(vol_);
    }
    int mount(const char* dev = nullptr, unsigned long flags = MS_RDONLY, const char* opts = nullptr) {
        kernel_ds_scope ds;
        int err = static_cast<int>(sys_mount(dev ? dev : dev_, dir_, "ubifs", flags, opts));
        mounted_ = err == 0;
        return err;
    }
    void umount() {
        if (!mounted_) return;
        kernel_ds_scope ds;
        ignore_result(sys_umount(dir_, 0));
        mounted_ = false;
    }
    bool ok() const { return vol_ && mounted_; }
    int err() const { return err_; }
    ram_volume* volume() { return vol_; }
    const char* dir() const { return dir_; }
    const char* at(const char* rel, char* buf, size_t n) const {
        snprintf(buf, n, "%s%s", dir_, rel);
        return buf;
    }
    ubifs_info* info() {
        path p;
        if (kern_path(dir_, WALK_FOLLOW, &p)) return nullptr;
        ubifs_info* c = ubifs_sb_info(p.dentry->d_sb);
        path_put(&p);
        return c;
    }

  private:
    static inline int next_vol_id = 0;
    char dir_[64];
    char dev_[64];
    ram_volume* vol_ = nullptr;
    bool mounted_ = false;
    int err_ = -ENODEV;
};
