// The damage suites' walk: every call's error is counted, none stops it.
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "hfs_fixture.h"

// Sums failures depth first. A failed stat counts as one and ends that branch; directories at
// depth 8 are still counted by stat but not listed, so a damaged tree that contains itself cannot
// recurse forever.
long hfs_walk_errors(const char* path, int depth) {
    kernel_ds_scope ds;
    user_stat64 st;
    if (sys_lstat64(path, &st) < 0) return 1;
    long errors = 0;
    if (S_ISREG(st.st_mode)) {
        u32 crc;
        errors += file_crc(path, &crc) < 0;
    } else if (S_ISLNK(st.st_mode)) {
        char target[256];
        errors += sys_readlink(path, target, sizeof(target)) < 0;
    } else if (S_ISDIR(st.st_mode) && depth < 8) {
        auto* names = static_cast<char*>(kmalloc(32768, GFP_KERNEL));
        auto* child = static_cast<char*>(kmalloc(1200, GFP_KERNEL));
        // A failed allocation gives -1 as well, so it counts as one error like a failed listing.
        long n = names && child ? fat_list(path, names, 32768) : -1;
        errors += n < 0;
        if (n > 0) {
            // Names are cut in place: "a\nb\n" visits a, then b, and stops at the terminating
            // zero.
            for (char* s = names; s && *s;) {
                char* nl = strchr(s, '\n');
                if (nl) *nl = 0;
                snprintf(child, 1200, "%s/%s", path, s);
                errors += hfs_walk_errors(child, depth + 1);
                s = nl ? nl + 1 : nullptr;
            }
        }
        kfree(child);
        kfree(names);
    }
    return errors;
}
