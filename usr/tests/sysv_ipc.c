/* System V IPC from user space (every call goes through the ipc multiplexer
 * on this machine): the limits files under /proc/sys/kernel, their effect on
 * new objects, and the permission rules seen by an unprivileged user (uid
 * and gid 1000) on objects that root made. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

/* Runs as root in two stages: the limit files first, then access by uid 1000. The limit stage is
   driven by two tables: one holds the default text, used both to verify each file and to put it
   back, the other pairs a written value with a call and its expected result. The access stage
   creates objects whose ids sit in static variables, so forked children find them, and each child
   gives up root for good and reports through its exit status. Root changes a queue's ownership
   between the two children, so their order matters. */
static int read_sysctl(const char *name, char *buf, size_t len)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/sys/kernel/%s", name);
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, len - 1) : -1;
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	return n > 0 ? 0 : -1;
}

/* Returns 0 or -errno of the write. */
static int write_sysctl(const char *name, const char *value)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/sys/kernel/%s", name);
	int fd = open(path, O_WRONLY);
	int r = write(fd, value, strlen(value)) == (ssize_t)strlen(value) ? 0 : -errno;
	close(fd);
	return r;
}

/* The text must match what the kernel prints byte for byte, tabs and final newline included,
   because it is compared with strcmp. The same text is written back after a case. */
static const struct {
	const char *name, *text;
} defaults[] = {
	{ "shmmax", "4278190079\n" },
	{ "shmall", "4278190079\n" },
	{ "shmmni", "4096\n" },
	{ "shm_rmid_forced", "0\n" },
	{ "msgmax", "8192\n" },
	{ "msgmni", "32000\n" },
	{ "auto_msgmni", "0\n" },
	{ "msgmnb", "16384\n" },
	{ "sem", "32000\t1024000000\t500\t32000\n" },
};

struct msg {
	long type;
	char text[256];
};

/* Each limit written, then the call it governs; the default comes back. */
static void limits(void)
{
	char text[64];
	for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; i++) {
		CHECK(read_sysctl(defaults[i].name, text, sizeof text) == 0 &&
		      !strcmp(text, defaults[i].text), "%s reads '%s'", defaults[i].name, text);
	}

	/* Made while msgmnb still has its default, so the 'q' case can show that a lower limit leaves
	   this queue at 16384 bytes. */
	int old_q = msgget(IPC_PRIVATE, 0600);
	struct msg m = { 1, "" };
	/* Any prefix of these runs without waiting: two increments, then a decrement they already
	   cover. A call with three can therefore fail on the count, not block on the value. */
	struct sembuf ops[3] = { { 0, 1, 0 }, { 0, 1, 0 }, { 0, -1, 0 } };
	/* A 'w' row expects the write itself to be refused; the others expect it to succeed and then
	   judge a call. Most limits are tried on both sides: with msgmax at 100, sending 101 bytes
	   gives EINVAL and 100 passes. The four sem numbers are semaphores per set, semaphores in
	   total, operations per call and number of sets. */
	const struct {
		const char *file, *value;
		int kind;
		int arg, err; /* the call's size or count, and its -errno (0: allowed) */
	} cases[] = {
		{ "msgmax", "100", 'm', 101, -EINVAL },
		{ "msgmax", "100", 'm', 100, 0 },
		{ "msgmnb", "200", 'q', 200, 0 },      /* new queue's size limit */
		{ "sem", "5 10 2 3", 's', 6, -EINVAL }, /* semaphores per set */
		{ "sem", "5 10 2 3", 's', 5, 0 },
		{ "sem", "5 10 2 3", 'o', 3, -E2BIG }, /* operations per call */
		{ "sem", "5 10 2 3", 'o', 2, 0 },
		{ "shmmax", "8192", 'h', 8193, -EINVAL },
		{ "shmmax", "8192", 'h', 8192, 0 },
		/* no range on shmmni: a negative value stops every creation */
		{ "shmmni", "-1", 'h', 4096, -ENOSPC },
		{ "shm_rmid_forced", "2", 'w', 0, -EINVAL },
		{ "auto_msgmni", "2", 'w', 0, -EINVAL },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int w = write_sysctl(cases[i].file, cases[i].value), r = 0, id;
		if (cases[i].kind == 'w') {
			CHECK(w == cases[i].err, "%s=%s: write %d", cases[i].file, cases[i].value, w);
			/* A refused write changed nothing, so there is no default to restore. */
			continue;
		}
		CHECK(w == 0, "%s=%s: write %d", cases[i].file, cases[i].value, w);
		switch (cases[i].kind) {
		case 'm':
			r = msgsnd(old_q, &m, cases[i].arg, IPC_NOWAIT) ? -errno : 0;
			break;
		case 'q': {
			struct msqid_ds ds;
			id = msgget(IPC_PRIVATE, 0600);
			msgctl(id, IPC_STAT, &ds);
			/* A wrong size is reported below -1000, out of the errno range: a queue still at 16384
			   would give -17384. */
			r = ds.msg_qbytes == (msglen_t)cases[i].arg ? 0 : -1000 - (int)ds.msg_qbytes;
			msgctl(old_q, IPC_STAT, &ds);
			CHECK(ds.msg_qbytes == 16384, "an existing queue changed to %lu",
			      (unsigned long)ds.msg_qbytes);
			msgctl(id, IPC_RMID, NULL);
			break;
		}
		case 's':
			id = semget(IPC_PRIVATE, cases[i].arg, 0600);
			/* The result is taken before the cleanup, which can overwrite errno. After a refused
			   creation the removal gets id -1 and its failure is ignored. */
			r = id < 0 ? -errno : 0;
			semctl(id, 0, IPC_RMID);
			break;
		case 'o':
			id = semget(IPC_PRIVATE, 1, 0600);
			r = semop(id, ops, cases[i].arg) ? -errno : 0;
			semctl(id, 0, IPC_RMID);
			break;
		case 'h':
			id = shmget(IPC_PRIVATE, cases[i].arg, 0600);
			r = id < 0 ? -errno : 0;
			shmctl(id, IPC_RMID, NULL);
			break;
		}
		CHECK(r == cases[i].err, "%s=%s, size %d: %d, expected %d", cases[i].file,
		      cases[i].value, cases[i].arg, r, cases[i].err);
		/* Restoring after each row keeps a small limit from leaking into the next one, which may
		   test a different file. */
		for (size_t d = 0; d < sizeof defaults / sizeof defaults[0]; d++)
			if (!strcmp(defaults[d].name, cases[i].file))
				write_sysctl(cases[i].file, defaults[d].text);
	}
	msgctl(old_q, IPC_RMID, NULL);
	/* Writing 1 is accepted but has no lasting effect: the file still reads 0. */
	CHECK(read_sysctl("auto_msgmni", text, sizeof text) == 0 && !strcmp(text, "0\n") &&
	      write_sysctl("auto_msgmni", "1") == 0 && read_sysctl("auto_msgmni", text, 8) == 0 &&
	      !strcmp(text, "0\n"), "auto_msgmni keeps reading 0: '%s'", text);
	CHECK(syscall(SYS_ipc, 99, 0, 0, 0, 0, 0) == -1 && errno == ENOSYS,
	      "unknown ipc call: errno %d", errno);
}

/* Objects root made, with the modes and groups of the table below. */
static int q_other, q_group, sem_id, shm_id;

enum op { OP_MSGSND, OP_MSGRCV, OP_MSG_STAT, OP_MSG_RMID, OP_SEMOP, OP_SEM_GETVAL, OP_SEM_RMID,
	  OP_SHMAT_RO, OP_SHMAT_RW, OP_SHM_STAT, OP_SHM_RMID, OP_MSG_SET };

/* Folds each call's own success value (a byte count, a semaphore value, an address) into 0, so one
   table can compare results. IPC_NOWAIT turns a full or empty queue into an error instead of a
   hang. */
static int run_op(enum op op, int id)
{
	struct msg m = { 1, "x" };
	struct msqid_ds mds;
	struct shmid_ds sds;
	struct sembuf up = { 0, 1, IPC_NOWAIT };
	void *p;
	switch (op) {
	case OP_MSGSND:
		return msgsnd(id, &m, 1, IPC_NOWAIT) ? -errno : 0;
	case OP_MSGRCV:
		return msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT) < 0 ? -errno : 0;
	case OP_MSG_STAT:
		return msgctl(id, IPC_STAT, &mds) ? -errno : 0;
	case OP_MSG_RMID:
		return msgctl(id, IPC_RMID, NULL) ? -errno : 0;
	case OP_MSG_SET:
		msgctl(id, IPC_STAT, &mds);
		mds.msg_perm.mode = 0666;
		return msgctl(id, IPC_SET, &mds) ? -errno : 0;
	case OP_SEMOP:
		return semop(id, &up, 1) ? -errno : 0;
	case OP_SEM_GETVAL:
		return semctl(id, 0, GETVAL) < 0 ? -errno : 0;
	case OP_SEM_RMID:
		return semctl(id, 0, IPC_RMID) ? -errno : 0;
	case OP_SHMAT_RO:
	case OP_SHMAT_RW:
		p = shmat(id, NULL, op == OP_SHMAT_RO ? SHM_RDONLY : 0);
		if (p == (void *)-1)
			return -errno;
		/* root wrote a greeting there */
		int ok = !strcmp(p, "from root");
		/* The text is compared before this, as the address is invalid once detached. */
		shmdt(p);
		return ok ? 0 : -1000;
	case OP_SHM_STAT:
		return shmctl(id, IPC_STAT, &sds) ? -errno : 0;
	case OP_SHM_RMID:
		return shmctl(id, IPC_RMID, NULL) ? -errno : 0;
	}
	return -1;
}

/* Drops to uid and gid 1000 with no supplementary groups (root's group 0
 * would grant the group bits of root's objects). */
static int become_user(void)
{
	/* Groups go first, then gid, then uid: after setuid the process no longer has the privilege to
	   change the others. */
	setgroups(0, NULL);
	return setgid(1000) || setuid(1000);
}

static int as_user(void)
{
	if (become_user())
		return 1;
	/* Denied mode bits give EACCES, while IPC_SET and IPC_RMID ask for the owner or creator and
	   give EPERM. The send to the group's queue must precede the receive, which would otherwise
	   find it empty. */
	const struct {
		const char *what;
		enum op op;
		int *id;
		int err;
	} cases[] = {
		/* queue 0640 owned by root:root: no bits for others */
		{ "send to a 0640 queue", OP_MSGSND, &q_other, -EACCES },
		{ "receive from a 0640 queue", OP_MSGRCV, &q_other, -EACCES },
		{ "stat a 0640 queue", OP_MSG_STAT, &q_other, -EACCES },
		{ "change a root queue", OP_MSG_SET, &q_other, -EPERM },
		{ "remove a root queue", OP_MSG_RMID, &q_other, -EPERM },
		/* queue 0060 of group 1000: the group bits apply */
		{ "send to the group's queue", OP_MSGSND, &q_group, 0 },
		{ "receive from the group's queue", OP_MSGRCV, &q_group, 0 },
		/* semaphore set 0600 */
		{ "semop on a 0600 set", OP_SEMOP, &sem_id, -EACCES },
		{ "GETVAL on a 0600 set", OP_SEM_GETVAL, &sem_id, -EACCES },
		{ "remove a root set", OP_SEM_RMID, &sem_id, -EPERM },
		/* segment 0644: read-only attach only */
		{ "attach 0644 read-only", OP_SHMAT_RO, &shm_id, 0 },
		{ "attach 0644 read-write", OP_SHMAT_RW, &shm_id, -EACCES },
		{ "stat a 0644 segment", OP_SHM_STAT, &shm_id, 0 },
		{ "remove a root segment", OP_SHM_RMID, &shm_id, -EPERM },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int r = run_op(cases[i].op, *cases[i].id);
		CHECK(r == cases[i].err, "uid 1000: %s: %d, expected %d", cases[i].what, r,
		      cases[i].err);
	}
	/* Looking an object up asks only for the access its flags name. */
	CHECK(msgget(0x5eed0001, 0) == q_other, "msgget with no access: errno %d", errno);
	/* Asking for read access is checked against the bits for others, which 0640 leaves empty. */
	CHECK(msgget(0x5eed0001, 0400) == -1 && errno == EACCES, "msgget for reading: errno %d",
	      errno);
	return checks_failed;
}

static int as_new_owner(void)
{
	if (become_user())
		return 1;
	/* root handed the queue over: its owner may use and remove it */
	CHECK(run_op(OP_MSGSND, q_other) == 0, "send as the new owner: errno %d", errno);
	CHECK(run_op(OP_MSG_RMID, q_other) == 0, "remove as the new owner: errno %d", errno);
	return checks_failed;
}

/* Failures are reduced to exit status 1, since a status keeps only eight bits and a count of 256
   would read as 0. Death by a signal gives 128 plus its number, so SIGSEGV (11) returns 139. */
static int in_child(int (*fn)(void))
{
	/* Output still buffered at the fork would be copied into the child and could appear twice. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn() ? 1 : 0);
	int st;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static void two_users(void)
{
	/* A fixed key lets the child look the queue up by key; IPC_EXCL makes a leftover queue with
	   that key an error. */
	q_other = msgget(0x5eed0001, IPC_CREAT | IPC_EXCL | 0640);
	q_group = msgget(IPC_PRIVATE, 0060);
	sem_id = semget(IPC_PRIVATE, 1, 0600);
	shm_id = shmget(IPC_PRIVATE, 4096, 0644);
	CHECK(q_other >= 0 && q_group >= 0 && sem_id >= 0 && shm_id >= 0, "create: errno %d", errno);
	struct msqid_ds ds;
	/* IPC_SET takes owner, group, mode and size limit together, so the current values are read
	   first and only the group is changed. */
	msgctl(q_group, IPC_STAT, &ds);
	ds.msg_perm.gid = 1000;
	CHECK(msgctl(q_group, IPC_SET, &ds) == 0, "IPC_SET gid: errno %d", errno);
	char *p = shmat(shm_id, NULL, 0);
	strcpy(p, "from root");
	shmdt(p);

	CHECK(in_child(as_user) == 0, "the unprivileged user's view");

	/* /proc/sysvipc/msg shows the queue with its key, mode and owner. */
	char text[2048], want[128];
	int fd = open("/proc/sysvipc/msg", O_RDONLY);
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	text[n > 0 ? n : 0] = '\0';
	/* The zero byte count, message count and process ids also show that the child's refused calls
	   left no trace on the queue. The key is printed in decimal, 1592590337, and the row is
	   compared only up to the times, which vary. */
	snprintf(want, sizeof want, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u ",
		 0x5eed0001, q_other, 0640, 0ul, 0ul, 0u, 0u, 0u, 0u, 0u, 0u);
	CHECK(strstr(text, "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n") == text &&
	      strstr(text, want), "/proc/sysvipc/msg:\n%s\nwant:\n%s", text, want);

	/* Read afresh, because ds still holds the other queue's values. */
	msgctl(q_other, IPC_STAT, &ds);
	ds.msg_perm.uid = 1000;
	/* With bits for the owner alone, the child's send can succeed only through the new uid. */
	ds.msg_perm.mode = 0600;
	CHECK(msgctl(q_other, IPC_SET, &ds) == 0, "hand over: errno %d", errno);
	CHECK(in_child(as_new_owner) == 0, "the new owner's view");
	/* EINVAL shows that the child's removal took effect for the whole system; the other three
	   objects outlive the process unless removed here. */
	CHECK(msgctl(q_other, IPC_STAT, &ds) == -1 && errno == EINVAL, "queue still there");
	msgctl(q_group, IPC_RMID, NULL);
	semctl(sem_id, 0, IPC_RMID);
	shmctl(shm_id, IPC_RMID, NULL);
}

int main(void)
{
	limits();
	two_users();
	return finish("sysv_ipc");
}
