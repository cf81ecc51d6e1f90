// The file-handle part of the notification groups' fdinfo lines.
#include <ulvek/exportfs.h>
#include <ulvek/fs.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>

#include "fdinfo.h"

void show_mark_fhandle(seq_file* m, inode* i) {
    constexpr int kMaxHandleBytes = 128;
    u32 handle[kMaxHandleBytes / 4];
    int words = kMaxHandleBytes / 4;
    int type = exportfs_encode_inode_fh(i, handle, &words, nullptr);
    if (type < 0 || type == FILEID_INVALID) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Can't encode file handler for inotify: %d\n", type);
        }
        return;
    }
    int bytes = words * 4;
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, type);
    const auto* b = reinterpret_cast<const unsigned char*>(handle);
    for (int k = 0; k < bytes; k++) seq_printf(m, "%02x", b[k]);
}
