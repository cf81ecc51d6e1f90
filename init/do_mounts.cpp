// Mounting the root file system.
#include <ulvek/mount.h>
#include <ulvek/root_dev.h>

#include "do_mounts.h"

extern "C" {
constinit dev_t ROOT_DEV;
// Read-only until the platform says otherwise; silent, so that probing the
// file-system types one after the other does not log each failure.
constinit int root_mountflags = MS_RDONLY | MS_SILENT;
}

// Filled by the file systems: mounts the root named by "root=" and "rootfstype=".
void prepare_namespace() {}
