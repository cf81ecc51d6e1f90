/* Release of the kernel these interface headers describe: 4.0.1. */
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define @OSU@_VERSION_CODE KERNEL_VERSION(4, 0, 1)
