// The root file system's device and mount flags: preset by the platform at
// the firmware hand-off, changed by "root=", "ro" and "rw", used by the
// root mount.
#pragma once

#include <ulvek/kdev_t.h>

// The first partition of the first SCSI disk.
constexpr dev_t ROOT_DEV_FIRST_SCSI_PARTITION = MKDEV(8, 1);
// The root over NFS ("root=/dev/nfs" or "nfsroot=").
constexpr dev_t ROOT_DEV_NFS = MKDEV(0, 255);

extern "C" {
extern dev_t ROOT_DEV;
extern int root_mountflags;
// The NFS root's device name and option text (start-up buffers): 0, or -1
// with the reason logged.
int nfs_root_data(char** root_device, char** root_data);
}
