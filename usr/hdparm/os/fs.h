/* Block-device requests for hdparm: the C library has them in sys/mount.h;
 * the two file-mapping requests it lacks are the box's own. Users of this
 * header also expect the path limits with it. */
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#ifndef FIBMAP
#define FIBMAP _IO(0x00, 1)
#endif
#ifndef FIGETBSZ
#define FIGETBSZ _IO(0x00, 2)
#endif
