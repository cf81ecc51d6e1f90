/* Stand-in: the request-number macros are the processor's. */
#include <asm/ioctl.h>
