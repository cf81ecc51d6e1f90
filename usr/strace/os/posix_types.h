/* Stand-in: the basic kernel types are the processor's. */
#include <asm/posix_types.h>
