/* Control groups and CPU sets as user space sees them: mounting the cpuset
 * hierarchy, groups as directories, moving tasks through "tasks" and
 * "cgroup.procs", a CPU set confining a task (its own affinity and the CPU
 * it runs on), /proc/<pid>/cgroup, /proc/<pid>/cpuset and /proc/cgroups,
 * the release agent, and what an unprivileged user may not do. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

#define WORK "/tmp/cgroups-test"
#define ROOT WORK "/cg"

static int put_int(const char *path, long v)
{
	char text[24];
	snprintf(text, sizeof(text), "%ld\n", v);
	return put_text(path, text);
}

static int get(const char *path, char *buf, size_t len)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, len - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n < 0 ? -1 : (int)n;
}

/* Whether a PID list file lists pid. */
static int lists(const char *path, int pid)
{
	char buf[1024];
	if (get(path, buf, sizeof(buf)) < 0)
		return 0;
	for (char *p = buf; *p;) {
		if (atoi(p) == pid)
			return 1;
		char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	return 0;
}

/* A child that sleeps until killed. */
static pid_t sleeper(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* In a set of CPU 1 alone: the task's affinity is CPU 1, asking for CPU 0
 * is refused, and it runs on CPU 1. */
static int confined_child(int cpu)
{
	if (put_text(ROOT "/one/tasks", "0"))
		return 10;
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) || !CPU_ISSET(cpu, &set) || CPU_ISSET(!cpu, &set))
		return 11;
	CPU_ZERO(&set);
	CPU_SET(!cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set) == 0 || errno != EINVAL)
		return 12;
	for (int i = 0; i < 50; i++) {
		sched_yield();
		if (sched_getcpu() != cpu)
			return 13;
	}
	char buf[256];
	if (get("/proc/self/cpuset", buf, sizeof(buf)) < 0 || strcmp(buf, "/one\n"))
		return 14;
	if (get("/proc/self/cgroup", buf, sizeof(buf)) < 0 || !strstr(buf, ":cpuset:/one\n"))
		return 15;
	return 0;
}

/* As uid 1000: moving its own task into a group whose "tasks" it owns
 * works; moving root's task, bad PIDs and unknown PIDs are refused. */
static int unprivileged_child(pid_t roots)
{
	if (setgid(1000) || setuid(1000))
		return 20;
	if (put_int(ROOT "/mine/tasks", roots) != EACCES)
		return 21;
	if (put_text(ROOT "/mine/tasks", "-1") != EINVAL || put_text(ROOT "/mine/tasks", "abc") != EINVAL)
		return 22;
	if (put_text(ROOT "/mine/tasks", "99999") != ESRCH)
		return 23;
	if (put_int(ROOT "/mine/tasks", getpid()))
		return 24;
	if (!lists(ROOT "/mine/tasks", getpid()))
		return 25;
	/* Not its files: the top group's "tasks" and a new group. */
	if (put_int(ROOT "/tasks", getpid()) != EACCES)
		return 26;
	if (mkdir(ROOT "/mine/sub", 0755) == 0 || errno != EACCES)
		return 27;
	return 0;
}

static int exit_status(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(void)
{
	char buf[512];
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/tmp", 01777);
	mkdir(WORK, 0755);
	if (!CHECK(mount("tmpfs", WORK, "tmpfs", 0, "mode=0755") == 0, "tmpfs: errno %d", errno))
		return finish("cgroups");
	mkdir(ROOT, 0755);
	/* "noprefix" names cpuset's files without the prefix. */
	CHECK(mount("cgroup", ROOT, "cgroup", 0, "cpuset,noprefix") == 0, "noprefix mount: errno %d", errno);
	CHECK(access(ROOT "/cpus", F_OK) == 0 && access(ROOT "/cpuset.cpus", F_OK) != 0, "noprefix names");
	CHECK(umount(ROOT) == 0, "umount");
	if (!CHECK(mount("cgroup", ROOT, "cgroup", 0, "cpuset") == 0, "mount: errno %d", errno))
		return finish("cgroups");
	CHECK(get("/proc/cgroups", buf, sizeof(buf)) > 0 && strstr(buf, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n") &&
		      strstr(buf, "\nmemory\t0\t1\t1\n"),
	      "/proc/cgroups: %s", buf);

	/* Groups and their CPU lists. */
	CHECK(mkdir(ROOT "/one", 0755) == 0, "mkdir: errno %d", errno);
	CHECK(put_text(ROOT "/one/cpuset.cpus", "1") == 0 && put_text(ROOT "/one/cpuset.mems", "0") == 0, "cpus/mems");
	CHECK(get(ROOT "/one/cpuset.cpus", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"), "cpus read %s", buf);
	CHECK(put_text(ROOT "/cpuset.cpus", "0") == EACCES, "top cpus writable");
	CHECK(put_text(ROOT "/one/cpuset.cpus", "0-7") == ERANGE, "cpus beyond the box");
	CHECK(put_text(ROOT "/one/cpuset.cpus", "x") == EINVAL, "bad list");
	CHECK(mkdir(ROOT "/a\nb", 0755) == -1 && errno == EINVAL, "newline in a name: errno %d", errno);
	CHECK(get("/proc/cgroups", buf, sizeof(buf)) > 0 && strstr(buf, "\ncpuset\t"), "/proc/cgroups: %s", buf);

	/* Confinement to either CPU, seen from the task and from the scheduler. */
	pid_t c;
	int st;
	for (int cpu = 1; cpu >= 0; cpu--) {
		char cpus[2] = {(char)('0' + cpu), 0};
		CHECK(put_text(ROOT "/one/cpuset.cpus", cpus) == 0, "cpus %s", cpus);
		c = fork();
		if (c == 0)
			_exit(confined_child(cpu));
		st = exit_status(c);
		CHECK(st == 0, "child confined to CPU %d: %d", cpu, st);
	}
	CHECK(put_text(ROOT "/one/cpuset.cpus", "1") == 0, "cpus back to 1");

	/* A group with a task keeps its CPUs and cannot go; the task moves
	 * with "cgroup.procs", which lists it once. */
	pid_t s = sleeper();
	CHECK(put_int(ROOT "/one/cgroup.procs", s) == 0, "procs write");
	CHECK(lists(ROOT "/one/cgroup.procs", s) && lists(ROOT "/one/tasks", s), "listed");
	CHECK(put_text(ROOT "/one/cpuset.cpus", "") == ENOSPC, "emptied under a task");
	CHECK(rmdir(ROOT "/one") == -1 && errno == EBUSY, "rmdir with a task: errno %d", errno);
	CHECK(put_text(ROOT "/tasks", "2") == EINVAL, "kthreadd moved");
	reap(s);
	CHECK(put_text(ROOT "/one/cpuset.cpus", "") == 0, "emptied once empty");
	/* A move into a set without CPUs is refused. */
	s = sleeper();
	CHECK(put_int(ROOT "/one/tasks", s) == ENOSPC, "move into an empty set");
	reap(s);

	/* An unprivileged user owns a group's "tasks" file. */
	CHECK(mkdir(ROOT "/mine", 0755) == 0, "mkdir mine");
	CHECK(put_text(ROOT "/mine/cpuset.cpus", "0-1") == 0 && put_text(ROOT "/mine/cpuset.mems", "0") == 0, "mine cpus");
	CHECK(chown(ROOT "/mine/tasks", 1000, 1000) == 0, "chown: errno %d", errno);
	s = sleeper();
	c = fork();
	if (c == 0)
		_exit(unprivileged_child(s));
	st = exit_status(c);
	CHECK(st == 0, "unprivileged child: %d", st);
	reap(s);

	/* The release agent runs with the emptied group's path. */
	unlink(WORK "/released");
	int fd = open(WORK "/agent", O_WRONLY | O_CREAT | O_TRUNC, 0755);
	const char agent[] = "#!/bin/sh\necho \"$1\" > " WORK "/released.new && mv " WORK "/released.new " WORK "/released\n";
	CHECK(fd >= 0 && write(fd, agent, sizeof(agent) - 1) == (ssize_t)sizeof(agent) - 1, "agent");
	close(fd);
	CHECK(put_text(ROOT "/release_agent", WORK "/agent  \n") == 0, "release_agent write");
	CHECK(get(ROOT "/release_agent", buf, sizeof(buf)) > 0 && !strcmp(buf, WORK "/agent\n"), "agent %s", buf);
	CHECK(put_text(ROOT "/mine/notify_on_release", "1") == 0, "notify_on_release");
	s = sleeper();
	CHECK(put_int(ROOT "/mine/tasks", s) == 0, "into mine");
	reap(s);
	int waited = 0;
	while (get(WORK "/released", buf, sizeof(buf)) <= 0 && waited++ < 100)
		usleep(20000);
	CHECK(!strcmp(buf, "/mine\n"), "release agent got \"%s\" after %d polls", buf, waited);

	CHECK(rmdir(ROOT "/mine") == 0 && rmdir(ROOT "/one") == 0, "rmdir: errno %d", errno);
	/* Removed groups hold the hierarchy until they are freed (its group
	 * count falls back to 1): then the unmount takes it along. */
	for (int i = 0; i < 200; i++) {
		if (get("/proc/cgroups", buf, sizeof(buf)) > 0 && strstr(buf, "\ncpuset\t") &&
		    atoi(strchr(strstr(buf, "\ncpuset\t") + 8, '\t') + 1) == 1)
			break;
		usleep(5000);
	}
	CHECK(umount(ROOT) == 0, "umount: errno %d", errno);

	umount(WORK);
	return finish("cgroups");
}
