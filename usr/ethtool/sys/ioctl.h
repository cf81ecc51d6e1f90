/* ioctl numbers for ethtool: the C library's definitions. */
#include <sys/ioctl.h>
