/* The o32 statfs records as the box's kernel fills them (68 and 96 bytes). */
#ifndef ULVEK_ASM_STATFS_H
#define ULVEK_ASM_STATFS_H
#include <asm/posix_types.h>
/* Two layouts of the same file system figures: the block and file counts are 32-bit longs here and
   64-bit in statfs64. */
struct statfs {
	long f_type;
	long f_bsize;
	long f_frsize;
	long f_blocks;
	long f_bfree;
	long f_files;
	long f_ffree;
	long f_bavail;
	__kernel_fsid_t f_fsid;
	long f_namelen;
	long f_flags;
	long f_spare[5];
};
struct statfs64 {
	unsigned int f_type;
	unsigned int f_bsize;
	unsigned int f_frsize;
	/* Takes bytes 12 to 15, so that the 64-bit counts start at offset 16. */
	unsigned int __pad;
	unsigned long long f_blocks;
	unsigned long long f_bfree;
	unsigned long long f_files;
	unsigned long long f_ffree;
	unsigned long long f_bavail;
	__kernel_fsid_t f_fsid;
	unsigned int f_namelen;
	unsigned int f_flags;
	unsigned int f_spare[5];
	unsigned int __pad2;
};
#endif
