/* Message queues: the 64-bit status record (88 bytes) and the commands. */
#ifndef ULVEK_MSG_H
#define ULVEK_MSG_H
#include "ipc.h"
/* Each IPC family numbers its own commands from 11, so 11 is MSG_STAT here, GETPID in sem.h and
   SHM_LOCK in shm.h; a number means nothing without its call. */
#define MSG_STAT 11
#define MSG_INFO 12
#define MSG_STAT_ANY 13
#define MSG_NOERROR 010000
#define MSG_EXCEPT 020000
#define MSG_COPY 040000
struct msgbuf {
	long mtype;
	char mtext[1];
};
/* Permissions take 36 of the 88 bytes. Each time is a low word with its high word directly after
   it, unlike in semid64_ds. */
struct msqid64_ds {
	struct ipc64_perm msg_perm;
	uint32_t msg_stime, msg_stime_high, msg_rtime, msg_rtime_high, msg_ctime, msg_ctime_high;
	uint32_t msg_cbytes, msg_qnum, msg_qbytes;
	int32_t msg_lspid, msg_lrpid;
	uint32_t __unused4, __unused5;
};
struct msginfo {
	int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	unsigned short msgseg;
};
#endif
