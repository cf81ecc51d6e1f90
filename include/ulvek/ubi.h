// The UBI kernel interface for volume users (the flash file system, the
// volume character devices): open a volume by number, name or device path,
// ask for its geometry, and read, write, atomically change, map and unmap
// its logical eraseblocks.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/kdev_t.h>
#include <ulvek/notifier.h>
#include <ulvek/scatterlist.h>
#include <ulvek/types.h>

enum : int { UBI_MODE_READONLY = 1, UBI_MODE_READWRITE = 2, UBI_MODE_EXCLUSIVE = 3, UBI_MODE_METAONLY = 4 };
enum : int { UBI_DYNAMIC_VOL = 3, UBI_STATIC_VOL = 4 };

struct ubi_volume;
struct ubi_volume_handle;

constexpr int UBI_MAX_SG_COUNT = 64;

// A position in a scatter list that successive reads fill.
struct ubi_sg_cursor {
    int list_pos;  // index of the current entry
    int page_pos;  // offset inside it
    scatterlist sg[UBI_MAX_SG_COUNT];
};

// Volume events on the notifier chain.
enum : int {
    UBI_NOTIFY_ADDED = 0,
    UBI_NOTIFY_REMOVED = 1,
    UBI_NOTIFY_RESIZED = 2,
    UBI_NOTIFY_RENAMED = 3,
    UBI_NOTIFY_UPDATED = 4
};

struct ubi_volume_info {
    int ubi_num;
    int vol_id;
    int size;
    long long used_bytes;
    int vol_type;
    int corrupted;
    int upd_marker;
    int alignment;
    int usable_leb_size;
    int name_len;
    const char* name;
    dev_t cdev;
};

struct ubi_device_info {
    int ubi_num;
    int leb_size;
    int leb_start;
    int min_io_size;
    int max_write_size;
    int ro_mode;
    dev_t cdev;
};

// What a volume event's listener is given.
struct ubi_notification {
    ubi_device_info di;
    ubi_volume_info vi;
};

extern "C" {
ubi_volume_handle* ubi_open_volume(int ubi_num, int vol_id, int mode);
ubi_volume_handle* ubi_open_volume_nm(int ubi_num, const char* name, int mode);
ubi_volume_handle* ubi_open_volume_path(const char* pathname, int mode);
void ubi_close_volume(ubi_volume_handle* desc);
void ubi_get_volume_info(ubi_volume_handle* desc, ubi_volume_info* vi);
int ubi_get_device_info(int ubi_num, ubi_device_info* di);
// The same from a device already held (a volume listener's device).
struct ubi_device;
void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di);
int ubi_leb_read(ubi_volume_handle* desc, int lnum, char* buf, int offset, int len, int check);
int ubi_leb_write(ubi_volume_handle* desc, int lnum, const void* buf, int offset, int len);
int ubi_leb_change(ubi_volume_handle* desc, int lnum, const void* buf, int len);
int ubi_leb_erase(ubi_volume_handle* desc, int lnum);
int ubi_leb_unmap(ubi_volume_handle* desc, int lnum);
int ubi_leb_map(ubi_volume_handle* desc, int lnum);
int ubi_is_mapped(ubi_volume_handle* desc, int lnum);
int ubi_sync(int ubi_num);
int ubi_leb_read_sg(ubi_volume_handle* desc, int lnum, ubi_sg_cursor* sgl, int offset, int len, int check);
int ubi_flush(int ubi_num, int vol_id, int lnum);
int ubi_register_volume_notifier(notifier* nb, int no_replay);
int ubi_unregister_volume_notifier(notifier* nb);
}
