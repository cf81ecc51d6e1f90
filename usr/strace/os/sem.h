/* Semaphore sets: the 64-bit status record (56 bytes) and the commands. */
#ifndef ULVEK_SEM_H
#define ULVEK_SEM_H
#include "ipc.h"
#define SEM_UNDO 0x1000
/* These commands continue after the common ones of ipc.h, which apply to semaphore sets too. */
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19
#define SEM_STAT_ANY 20
struct sembuf {
	unsigned short sem_num;
	short sem_op;
	short sem_flg;
};
/* The high time words come after sem_nsems, not beside their low words, so a 64-bit time is joined
   from two separate places. */
struct semid64_ds {
	struct ipc64_perm sem_perm;
	uint32_t sem_otime, sem_ctime, sem_nsems;
	uint32_t sem_otime_high, sem_ctime_high;
};
struct seminfo {
	int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
#endif
