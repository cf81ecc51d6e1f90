/* Stand-in: the C library has the mapping flags. */
#include <sys/mman.h>
