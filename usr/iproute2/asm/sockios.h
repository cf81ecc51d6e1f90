/* Socket ioctls whose numbers differ by processor: the C library has them. */
#ifndef ULVEK_ASM_SOCKIOS_H
#define ULVEK_ASM_SOCKIOS_H
#include <sys/ioctl.h>
#ifndef SIOCGSTAMP
#define SIOCGSTAMP 0x8906
#define SIOCGSTAMPNS 0x8907
#endif
#endif
