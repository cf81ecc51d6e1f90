/* Stand-in: strace names these requests from its own tables. */
#include "ioctl.h"
