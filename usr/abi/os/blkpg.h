/* The partition-control command of block and flash devices. */
#ifndef ULVEK_ABI_BLKPG_H
#define ULVEK_ABI_BLKPG_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

#define BLKPG _IO(0x12, 105)

/* 16 bytes. */
struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};

#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2

#define BLKPG_DEVNAMELTH 64
#define BLKPG_VOLNAMELTH 64

/* 152 bytes. */
struct blkpg_partition {
	/* The members add up to 148 bytes (8 + 8 + 4 + 64 + 64); the 8-byte alignment of long long
	   rounds the record up to 152. */
	long long start;
	long long length;
	int pno;
	char devname[BLKPG_DEVNAMELTH];
	char volname[BLKPG_VOLNAMELTH];
};

#endif
