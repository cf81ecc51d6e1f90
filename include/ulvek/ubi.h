// The UBI kernel interface for volume users.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/kdev_t.h>
#include <ulvek/types.h>

enum : int { UBI_MODE_READONLY = 1, UBI_MODE_READWRITE = 2, UBI_MODE_EXCLUSIVE = 3, UBI_MODE_METAONLY = 4 };
enum : int { UBI_DYNAMIC_VOL = 3, UBI_STATIC_VOL = 4 };

struct ubi_volume;
struct ubi_volume_handle;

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

extern "C" {
ubi_volume_handle* ubi_open_volume(int ubi_num, int vol_id, int mode);
ubi_volume_handle* ubi_open_volume_nm(int ubi_num, const char* name, int mode);
ubi_volume_handle* ubi_open_volume_path(const char* pathname, int mode);
void ubi_close_volume(ubi_volume_handle* desc);
void ubi_get_volume_info(ubi_volume_handle* desc, ubi_volume_info* vi);
int ubi_get_device_info(int ubi_num, ubi_device_info* di);
int ubi_leb_read(ubi_volume_handle* desc, int lnum, char* buf, int offset, int len, int check);
int ubi_leb_write(ubi_volume_handle* desc, int lnum, const void* buf, int offset, int len);
int ubi_leb_change(ubi_volume_handle* desc, int lnum, const void* buf, int len);
int ubi_leb_erase(ubi_volume_handle* desc, int lnum);
int ubi_leb_unmap(ubi_volume_handle* desc, int lnum);
int ubi_leb_map(ubi_volume_handle* desc, int lnum);
int ubi_is_mapped(ubi_volume_handle* desc, int lnum);
int ubi_sync(int ubi_num);
}
