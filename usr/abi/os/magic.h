/* File-system magic numbers that user programs compare statfs results
 * with. */
#ifndef ULVEK_ABI_MAGIC_H
#define ULVEK_ABI_MAGIC_H

#define SYSFS_MAGIC 0x62656572
#define USBDEVICE_SUPER_MAGIC 0x9fa2

#endif
