/* System sleep as user space drives it: /sys/power's files and their
 * refusals, the PM QoS devices, suspend to standby and to memory (S3) with
 * the wake-up timer waking the box while a task keeps working on the other
 * CPU, and an unprivileged user's writes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

#define PLAT "/sys/devices/platform/brcmstb/"
#define DEBUG "/tmp/suspend-debugfs"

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

static double now(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int stat_value(const char *name)
{
	static char buf[1024];
	if (get(DEBUG "/suspend_stats", buf, sizeof(buf)) < 0)
		return -1;
	char key[64];
	snprintf(key, sizeof(key), "\n%s: ", name);
	const char *p = strncmp(buf, key + 1, strlen(key + 1)) ? strstr(buf, key) : buf - 1;
	return p ? atoi(p + strlen(key)) : -1;
}

static void files(void)
{
	char buf[128];
	CHECK(get("/sys/power/state", buf, sizeof(buf)) > 0 && !strcmp(buf, "freeze standby mem disk\n"),
	      "state reads '%s'", buf);
	static const struct {
		const char *file, *text;
		int err;
	} table[] = {
		{"/sys/power/state", "memx", EINVAL},
		{"/sys/power/state", "me", EINVAL},
		{"/sys/power/state", "on", EINVAL},
		/* No swap area is active: the image is made, then thrown away. */
		{"/sys/power/state", "disk\n", ENODEV},
		{"/sys/power/disk", "platform", EINVAL},
		{"/sys/power/disk", "shutdownx", EINVAL},
		{"/sys/power/disk", "reboot\n", 0},
		{"/sys/power/disk", "shutdown", 0},
		{"/sys/power/image_size", "x", EINVAL},
		{"/sys/power/resume", "/dev/nosuchdisk", EINVAL},
		{"/sys/power/pm_async", "2", EINVAL},
		{"/sys/power/pm_async", "x", EINVAL},
		{"/sys/power/pm_async", "0", 0},
		{"/sys/power/pm_async", "1\n", 0},
		{"/sys/power/pm_freeze_timeout", "-5", EINVAL},
		{"/sys/power/pm_freeze_timeout", "20000", 0},
		{"/sys/power/wakeup_count", "junk", EINVAL},
	};
	for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		int err = put_text(table[i].file, table[i].text);
		CHECK(err == table[i].err, "%s <- '%s': errno %d, want %d", table[i].file, table[i].text, err,
		      table[i].err);
	}
	CHECK(get("/sys/power/pm_async", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"), "pm_async '%s'", buf);
	CHECK(get("/sys/power/disk", buf, sizeof(buf)) > 0 && !strcmp(buf, "[shutdown] reboot suspend \n"),
	      "disk reads '%s'", buf);
	/* A count other than the current one is refused; the current one arms the check. */
	CHECK(get("/sys/power/wakeup_count", buf, sizeof(buf)) > 0, "wakeup_count unreadable");
	unsigned count = strtoul(buf, 0, 10);
	char text[32];
	snprintf(text, sizeof(text), "%u", count + 1);
	CHECK(put_text("/sys/power/wakeup_count", text) == EINVAL, "stale wakeup count accepted");
	snprintf(text, sizeof(text), "%u\n", count);
	CHECK(put_text("/sys/power/wakeup_count", text) == 0, "current wakeup count refused");
}

static int32_t qos_read(int fd)
{
	int32_t v = -1;
	lseek(fd, 0, SEEK_SET);
	return read(fd, &v, 4) == 4 ? v : -1;
}

static void qos(void)
{
	int a = open("/dev/cpu_dma_latency", O_RDWR);
	CHECK(a >= 0, "open cpu_dma_latency: %s", strerror(errno));
	if (a < 0)
		return;
	CHECK(qos_read(a) == 2000000000, "default %d", qos_read(a));
	int32_t zero = 0;
	CHECK(write(a, &zero, 4) == 4 && qos_read(a) == 0, "raw 0 gives %d", qos_read(a));
	CHECK(write(a, "1f", 2) == 2 && qos_read(a) == 31, "text 1f gives %d", qos_read(a));
	CHECK(write(a, "10\n", 3) == 3 && qos_read(a) == 16, "text 10 gives %d", qos_read(a));
	CHECK(write(a, "zz", 2) < 0 && errno == EINVAL, "bad text: errno %d", errno);
	char two[8];
	lseek(a, 4, SEEK_SET);
	CHECK(read(a, two, 8) == 0, "a read at 4 returns data");
	close(a);
	a = open("/dev/cpu_dma_latency", O_RDONLY);
	CHECK(qos_read(a) == 2000000000, "closing kept the request: %d", qos_read(a));
	close(a);

	static const struct {
		const char *dev;
		int32_t want;
	} agg[] = {{"/dev/network_throughput", 9}, {"/dev/memory_bandwidth", 14}, {"/dev/network_latency", 5}};
	for (size_t i = 0; i < 3; i++) {
		int x = open(agg[i].dev, O_RDWR), y = open(agg[i].dev, O_RDWR);
		int32_t five = 5, nine = 9;
		CHECK(x >= 0 && y >= 0 && write(x, &five, 4) == 4 && write(y, &nine, 4) == 4, "%s", agg[i].dev);
		CHECK(qos_read(x) == agg[i].want, "%s: 5 and 9 give %d, want %d", agg[i].dev, qos_read(x), agg[i].want);
		close(x);
		close(y);
	}
}

/* As uid 1000 nothing of /sys/power nor the QoS devices opens for writing. */
static void unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		static const char *const paths[] = {"/sys/power/state", "/sys/power/pm_async",
						    "/sys/power/wakeup_count", "/sys/power/pm_freeze_timeout",
						    "/dev/cpu_dma_latency", PLAT "standby_flags", "/sys/power/disk",
						    "/sys/power/resume", "/sys/power/image_size"};
		int bad = 0;
		for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
			int e = put_text(paths[i], "mem");
			if (e != EACCES) {
				printf("uid 1000 writing %s: errno %d\n", paths[i], e);
				bad++;
			}
		}
		_exit(bad);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged writes: status %#x", status);
}

/* A task on CPU 1 counts while the box sleeps; it must go on afterwards. */
static pid_t spinner(int *rd)
{
	int fds[2];
	pipe(fds);
	pid_t pid = fork();
	if (pid == 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(1, &set);
		sched_setaffinity(0, sizeof(set), &set);
		uint32_t n = 0;
		for (;;) {
			n++;
			if (!(n & 0xffff))
				write(fds[1], &n, 4);
		}
	}
	close(fds[1]);
	*rd = fds[0];
	return pid;
}

static int sleep_once(const char *state, int timeout)
{
	char t[16];
	snprintf(t, sizeof(t), "%d", timeout);
	put_text(PLAT "standby_timeout", t);
	put_text(PLAT "standby_flags", "0x1");
	return put_text("/sys/power/state", state);
}

static void cycle(const char *state)
{
	int rd;
	pid_t pid = spinner(&rd);
	uint32_t before = 0, after = 0;
	CHECK(read(rd, &before, 4) == 4, "spinner silent before %s", state);
	int ok0 = stat_value("success");
	double t0 = now(CLOCK_REALTIME), m0 = now(CLOCK_MONOTONIC), b0 = now(CLOCK_BOOTTIME);
	int err = sleep_once(state, 3);
	double slept = now(CLOCK_REALTIME) - t0, awake = now(CLOCK_MONOTONIC) - m0;
	/* The time asleep counts in boot time and the wall clock only. */
	double asleep = (now(CLOCK_BOOTTIME) - b0) - awake;
	CHECK(err == 0, "%s: errno %d", state, err);
	printf("suspend: %s with a 3 s alarm returned after %.3f s\n", state, slept);
	/* The wake-up timer counts whole seconds: an alarm 3 counts ahead
	 * comes 2 to 3 s later. */
	CHECK(slept >= 2.0 && slept < 30, "%s: woke after %.2f s (timer set for 3)", state, slept);
	printf("suspend: %s: %.3f s asleep (boot time less monotonic time)\n", state, asleep);
	/* Monotonic time runs only while the box is awake: the way down and back up. */
	printf("figure: %s suspend to resume: %.1f ms of virtual time awake\n", state, awake * 1000);
	CHECK(asleep >= 1.0 && asleep <= slept + 0.01, "%s: %.3f s of %.3f s left out of monotonic time", state,
	      asleep, slept);
	CHECK(stat_value("success") == ok0 + 1, "%s: success %d, was %d", state, stat_value("success"), ok0);
	/* The spinner runs again, on CPU 1. */
	for (int i = 0; i < 3; i++)
		CHECK(read(rd, &after, 4) == 4, "spinner silent after %s", state);
	CHECK(after > before, "%s: spinner stuck at %u", state, after);
	char buf[32];
	CHECK(get("/sys/devices/system/cpu/online", buf, sizeof(buf)) > 0 && !strcmp(buf, "0-1\n"),
	      "%s: online CPUs '%s'", state, buf);
	kill(pid, SIGKILL);
	waitpid(pid, 0, 0);
	close(rd);
}

/* Two requests from both CPUs at once: one sleeps, the other is refused
 * with EBUSY or sleeps after it; the box comes back either way. */
static void race(void)
{
	pid_t pids[2];
	for (int i = 0; i < 2; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			cpu_set_t set;
			CPU_ZERO(&set);
			CPU_SET(i, &set);
			sched_setaffinity(0, sizeof(set), &set);
			_exit(put_text("/sys/power/state", "mem"));
		}
	}
	int ok = 0, busy = 0;
	for (int i = 0; i < 2; i++) {
		int status;
		waitpid(pids[i], &status, 0);
		int e = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		ok += e == 0;
		busy += e == EBUSY;
	}
	CHECK(ok >= 1 && ok + busy == 2, "racing suspends: %d slept, %d busy", ok, busy);
}

/* The QoS devices' nodes, made from the numbers the misc class shows. */
static void make_nodes(void)
{
	static const char *const names[] = {"cpu_dma_latency", "network_latency", "network_throughput",
					    "memory_bandwidth"};
	for (size_t i = 0; i < 4; i++) {
		char path[96], buf[32];
		snprintf(path, sizeof(path), "/sys/class/misc/%s/dev", names[i]);
		unsigned maj, min;
		if (get(path, buf, sizeof(buf)) <= 0 || sscanf(buf, "%u:%u", &maj, &min) != 2)
			continue;
		snprintf(path, sizeof(path), "/dev/%s", names[i]);
		if (access(path, F_OK))
			mknod(path, S_IFCHR | 0600, makedev(maj, min));
	}
}

int main(void)
{
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	mkdir("/tmp", 01777);
	mkdir(DEBUG, 0755);
	mount("debugfs", DEBUG, "debugfs", 0, 0);
	make_nodes();
	files();
	qos();
	unprivileged();
	cycle("standby");
	cycle("mem");
	put_text(PLAT "standby_timeout", "2");
	race();
	put_text(PLAT "standby_flags", "0");
	printf("suspend: %d suspends, %d failed\n", stat_value("success"), stat_value("fail"));
	return finish("suspend");
}
