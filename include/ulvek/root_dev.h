// The root file system's device and mount flags: preset by the platform at
// the firmware hand-off, changed by "root=", "ro" and "rw", used by the
// root mount.
#pragma once

#include <ulvek/kdev_t.h>

// The first partition of the first SCSI disk.
constexpr dev_t ROOT_DEV_FIRST_SCSI_PARTITION = MKDEV(8, 1);

extern "C" {
extern dev_t ROOT_DEV;
extern int root_mountflags;
}
