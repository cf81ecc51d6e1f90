/* Shared memory: the 64-bit status (72 bytes) and limit records and the
 * commands. */
#ifndef ULVEK_SHM_H
#define ULVEK_SHM_H
#include "ipc.h"
#define SHM_RDONLY 010000
#define SHM_RND 020000
#define SHM_REMAP 040000
#define SHM_EXEC 0100000
#define SHM_HUGETLB 04000
/* The same bit as SHM_RDONLY, without conflict: this one is a flag of shmget, the other of shmat.
   Decode flags by call. */
#define SHM_NORESERVE 010000
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14
#define SHM_STAT_ANY 15
/* The high parts of the times have only 16 bits, packed together near the end, so a full time is
   48 bits: high << 32 | low. */
struct shmid64_ds {
	struct ipc64_perm shm_perm;
	uint32_t shm_segsz, shm_atime, shm_dtime, shm_ctime;
	int32_t shm_cpid, shm_lpid;
	uint32_t shm_nattch;
	uint16_t shm_atime_high, shm_dtime_high, shm_ctime_high, __unused1;
	uint32_t __unused2;
};
struct shminfo64 {
	uint32_t shmmax, shmmin, shmmni, shmseg, shmall, __unused1, __unused2, __unused3, __unused4;
};
struct shm_info {
	int used_ids;
	uint32_t shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
#endif
