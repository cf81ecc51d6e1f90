// What the System V IPC files share among themselves.
#pragma once

#include <ulvek/ipc.h>
#include <ulvek/types.h>

struct timespec;

void sem_init();
void msg_init();
void shm_init_ns();
void shm_init();
void shm_destroy_orphaned(ipc_ns* ns);

long sys_semget(int key, int nsems, int semflg);
long sys_semtimedop(int semid, void* tsops, unsigned nsops, const timespec* timeout);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_msgget(int key, int msgflg);
long do_msgsnd(int msqid, long mtype, const void* mtext, size_t msgsz, int msgflg);
long sys_msgsnd(int msqid, const void* msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, void* msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, void* buf);
long sys_shmget(int key, size_t size, int shmflg);
long do_shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr, unsigned long shmlba);
long sys_shmdt(char* shmaddr);
long sys_shmctl(int shmid, int cmd, void* buf);

// Seconds of the wall clock, as the records show them.
u32 ipc_now();
