// The initial root file system's archive reader: start-up's private interface.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

// One archive member, as the reader hands it over.
struct cpio_entry {
    const char* name;  // NUL-terminated, inside the archive
    u32 ino, mode, uid, gid, nlink, mtime;
    u32 dev_major, dev_minor;    // of the file system the member came from
    u32 rdev_major, rdev_minor;  // device nodes
    const u8* data;              // file contents or symbolic-link target
    u32 size;
};

// Where the members go: the real one creates them in rootfs, tests record them.
struct cpio_sink_ops {
    int (*directory)(void* ctx, const cpio_entry* e);
    int (*regular)(void* ctx, const cpio_entry* e);
    int (*hard_link)(void* ctx, const cpio_entry* e, const char* target);
    int (*symlink)(void* ctx, const cpio_entry* e);
    int (*special)(void* ctx, const cpio_entry* e);  // devices, pipes, sockets
};

// Reads an archive (or several back to back, with zero padding between) and
// hands each member to ops. Returns null, or the message that names why the
// archive was refused; members before the fault stay created.
const char* unpack_cpio(const u8* buf, u32 len, const cpio_sink_ops* ops, void* ctx);

// The sink that creates the members in the root file system, by their names.
extern const cpio_sink_ops rootfs_cpio_sink;
