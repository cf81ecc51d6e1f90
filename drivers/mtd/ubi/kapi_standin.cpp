// Stand-in for the UBI kernel interface (see kapi_standin.h).
#include <ulvek/err.h>
#include <ulvek/errno.h>

#include "kapi_standin.h"

// Answers UBI calls through a table of function pointers that is looked up afresh on every call,
// so a change to this pointer takes effect from the next one. While it is null, opens return an
// error pointer, int calls return -ENODEV and the void calls do nothing. The weak public names at
// the end resolve to these functions until a strong definition is linked, which the last function
// detects by comparing addresses.
constinit const ubi_standin_ops* ubi_standin_backend = nullptr;

// The name is stringized and joined to the prefix, so leb_read yields the alias target
// "ubi_standin_leb_read". The target must be defined in this translation unit under exactly that
// symbol, hence the C linkage below.
#define STANDIN_ALIAS(name) [[gnu::weak, gnu::alias("ubi_standin_" #name)]]

namespace {
// The error travels inside the pointer, so callers must test with IS_ERR; a null check would miss
// it.
ubi_volume_handle* no_device() { return static_cast<ubi_volume_handle*>(ERR_PTR(-ENODEV)); }
const ubi_standin_ops* be() { return ubi_standin_backend; }
}  // namespace

extern "C" {
ubi_volume_handle* ubi_standin_open_volume(int ubi_num, int vol_id, int mode) {
    return be() ? be()->open_volume(ubi_num, vol_id, mode) : no_device();
}
ubi_volume_handle* ubi_standin_open_volume_nm(int ubi_num, const char* name, int mode) {
    return be() ? be()->open_volume_nm(ubi_num, name, mode) : no_device();
}
// The operations table has no slot for paths, so this fails even with a backend set.
ubi_volume_handle* ubi_standin_open_volume_path(const char*, int) { return no_device(); }
void ubi_standin_close_volume(ubi_volume_handle* desc) {
    if (be()) be()->close_volume(desc);
}
// Without a backend, vi is left unwritten and the caller gets no error.
void ubi_standin_get_volume_info(ubi_volume_handle* desc, ubi_volume_info* vi) {
    if (be()) be()->get_volume_info(desc, vi);
}
int ubi_standin_get_device_info(int ubi_num, ubi_device_info* di) {
    return be() ? be()->get_device_info(ubi_num, di) : -ENODEV;
}
int ubi_standin_leb_read(ubi_volume_handle* desc, int lnum, char* buf, int offset, int len, int check) {
    return be() ? be()->leb_read(desc, lnum, buf, offset, len, check) : -ENODEV;
}
int ubi_standin_leb_write(ubi_volume_handle* desc, int lnum, const void* buf, int offset, int len) {
    return be() ? be()->leb_write(desc, lnum, buf, offset, len) : -ENODEV;
}
int ubi_standin_leb_change(ubi_volume_handle* desc, int lnum, const void* buf, int len) {
    return be() ? be()->leb_change(desc, lnum, buf, len) : -ENODEV;
}
int ubi_standin_leb_unmap(ubi_volume_handle* desc, int lnum) { return be() ? be()->leb_unmap(desc, lnum) : -ENODEV; }
// Backends supply no separate erase; the result is that of the unmap.
int ubi_standin_leb_erase(ubi_volume_handle* desc, int lnum) { return ubi_standin_leb_unmap(desc, lnum); }
int ubi_standin_leb_map(ubi_volume_handle* desc, int lnum) { return be() ? be()->leb_map(desc, lnum) : -ENODEV; }
int ubi_standin_is_mapped(ubi_volume_handle* desc, int lnum) { return be() ? be()->is_mapped(desc, lnum) : -ENODEV; }
// Success means only that a backend is set: nothing is forwarded, and the device number is
// ignored.
int ubi_standin_sync(int) { return be() ? 0 : -ENODEV; }

STANDIN_ALIAS(open_volume) ubi_volume_handle* ubi_open_volume(int, int, int);
STANDIN_ALIAS(open_volume_nm) ubi_volume_handle* ubi_open_volume_nm(int, const char*, int);
STANDIN_ALIAS(open_volume_path) ubi_volume_handle* ubi_open_volume_path(const char*, int);
STANDIN_ALIAS(close_volume) void ubi_close_volume(ubi_volume_handle*);
STANDIN_ALIAS(get_volume_info) void ubi_get_volume_info(ubi_volume_handle*, ubi_volume_info*);
STANDIN_ALIAS(get_device_info) int ubi_get_device_info(int, ubi_device_info*);
STANDIN_ALIAS(leb_read) int ubi_leb_read(ubi_volume_handle*, int, char*, int, int, int);
STANDIN_ALIAS(leb_write) int ubi_leb_write(ubi_volume_handle*, int, const void*, int, int);
STANDIN_ALIAS(leb_change) int ubi_leb_change(ubi_volume_handle*, int, const void*, int);
STANDIN_ALIAS(leb_erase) int ubi_leb_erase(ubi_volume_handle*, int);
STANDIN_ALIAS(leb_unmap) int ubi_leb_unmap(ubi_volume_handle*, int);
STANDIN_ALIAS(leb_map) int ubi_leb_map(ubi_volume_handle*, int);
STANDIN_ALIAS(is_mapped) int ubi_is_mapped(ubi_volume_handle*, int);
STANDIN_ALIAS(sync) int ubi_sync(int);

// An overriding definition replaces the alias: the addresses then differ.
bool ubi_standin_active() {
    // The volatile copy makes the comparison use a value loaded at run time, so the compiler
    // cannot settle it from the alias declaration. Only the read entry is compared, standing for
    // the whole interface.
    void* volatile entry = reinterpret_cast<void*>(&ubi_leb_read);
    return entry == reinterpret_cast<void*>(&ubi_standin_leb_read);
}
}
