// Stand-in for the UBI kernel interface while UBI itself is not built in:
// each entry point is a weak alias of a stand-in that forwards to the
// backend set here (a test's in-memory volumes), or reports no device.
// The real interface, once linked, overrides every alias.
#pragma once

#include <ulvek/ubi.h>

struct ubi_standin_ops {
    ubi_volume_handle* (*open_volume)(int ubi_num, int vol_id, int mode);
    ubi_volume_handle* (*open_volume_nm)(int ubi_num, const char* name, int mode);
    void (*close_volume)(ubi_volume_handle* desc);
    void (*get_volume_info)(ubi_volume_handle* desc, ubi_volume_info* vi);
    int (*get_device_info)(int ubi_num, ubi_device_info* di);
    int (*leb_read)(ubi_volume_handle* desc, int lnum, char* buf, int offset, int len, int check);
    int (*leb_write)(ubi_volume_handle* desc, int lnum, const void* buf, int offset, int len);
    int (*leb_change)(ubi_volume_handle* desc, int lnum, const void* buf, int len);
    int (*leb_unmap)(ubi_volume_handle* desc, int lnum);
    int (*leb_map)(ubi_volume_handle* desc, int lnum);
    int (*is_mapped)(ubi_volume_handle* desc, int lnum);
};

extern "C" {
extern const ubi_standin_ops* ubi_standin_backend;
// True while the stand-in answers for UBI (no real interface is linked).
bool ubi_standin_active();
}
