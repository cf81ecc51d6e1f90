/* Stand-in for the kernel's error-number header, which iw includes: the
 * numbers are the C library's. */
#include <errno.h>
