/* The o32 stat records as the box's kernel fills them (144 and 104 bytes). */
#ifndef ULVEK_ASM_STAT_H
#define ULVEK_ASM_STAT_H
#include <asm/posix_types.h>
/* Both records are matched to kernel memory by offset, so the padding counts as much as the named
   fields. The first holds size and block count in 32 bits, the second in 64. */
struct stat {
	unsigned int st_dev;
	long st_pad1[3];
	ino_t st_ino;
	mode_t st_mode;
	unsigned int st_nlink;
	uid_t st_uid;
	gid_t st_gid;
	unsigned int st_rdev;
	long st_pad2[2];
	off_t st_size;
	long st_pad3;
	time_t st_atime;
	long st_atime_nsec;
	time_t st_mtime;
	long st_mtime_nsec;
	time_t st_ctime;
	long st_ctime_nsec;
	long st_blksize;
	long st_blocks;
	long st_pad4[14];
};
struct stat64 {
	unsigned long st_dev;
	unsigned long st_pad0[3];
	unsigned long long st_ino;
	mode_t st_mode;
	unsigned int st_nlink;
	uid_t st_uid;
	gid_t st_gid;
	unsigned long st_rdev;
	/* Ends at offset 56, so the 64-bit st_size falls on an eight-byte boundary. */
	unsigned long st_pad1[3];
	long long st_size;
	time_t st_atime;
	unsigned long st_atime_nsec;
	time_t st_mtime;
	unsigned long st_mtime_nsec;
	time_t st_ctime;
	unsigned long st_ctime_nsec;
	unsigned long st_blksize;
	/* Fills offset 92 so that st_blocks starts at 96. */
	unsigned long st_pad2;
	long long st_blocks;
};
#endif
