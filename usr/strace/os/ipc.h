/* System V IPC as the box's kernel takes it: the 64-bit permission record
 * and the plain command numbers (the C library's carry the IPC_64 bit). */
#ifndef ULVEK_IPC_H
#define ULVEK_IPC_H
#include <stdint.h>
#define IPC_PRIVATE 0
#define IPC_CREAT 00001000
#define IPC_EXCL 00002000
#define IPC_NOWAIT 00004000
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
#define IPC_64 0x0100
struct ipc64_perm {
	int32_t key;
	uint32_t uid, gid, cuid, cgid;
	uint32_t mode;
	uint16_t seq;
	uint16_t __pad1;
	uint32_t __unused1, __unused2;
};
#endif
