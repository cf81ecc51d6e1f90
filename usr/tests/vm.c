/* Virtual memory seen from a program on the box: copies between
 * processes with the permission rule, file advice through the o32
 * register pairs, and a memory control group's out-of-memory handling.
 * Box only: the host's user-mode emulator has none of these. */
#define _GNU_SOURCE /* process_vm_readv */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"
#include "sysfile.h"

/* A child holds a pattern; the parent reads and writes it from outside,
 * and a child running as another user may not. */
static void cross_process(void)
{
	static char area[8192];
	int ready[2], done[2];
	char byte;

	if (!CHECK(pipe(ready) == 0 && pipe(done) == 0, "pipe"))
		return;
	pid_t child = fork();
	if (child == 0) {
		memset(area, 'c', sizeof(area));
		write(ready[1], "r", 1);
		read(done[0], &byte, 1);
		_exit(0);
	}
	CHECK(read(ready[0], &byte, 1) == 1, "child ready");

	char local[64] = "";
	struct iovec l = {local, 10}, r = {area + 4090, 100};
	CHECK(process_vm_readv(child, &l, 1, &r, 1, 0) == 10 && local[9] == 'c' && local[10] == 0,
	      "readv: local buffer bounds the copy");
	struct iovec w = {"written", 7}, wr = {area + 4093, 7};
	CHECK(process_vm_writev(child, &w, 1, &wr, 1, 0) == 7, "writev across a page: errno %d", errno);
	l.iov_len = 9;
	r.iov_base = area + 4092;
	r.iov_len = 9;
	CHECK(process_vm_readv(child, &l, 1, &r, 1, 0) == 9 && !memcmp(local, "cwrittenc", 9),
	      "read back %.9s", local);
	CHECK(process_vm_readv(child, &l, 1, &r, 1, 1) == -1 && errno == EINVAL, "flags: errno %d", errno);

	pid_t other = fork();
	if (other == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		_exit(process_vm_readv(child, &l, 1, &r, 1, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(other, &status, 0) == other && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "another user's read: status %#x", status);
	write(done[1], "d", 1);
	waitpid(child, &status, 0);
	close(ready[0]);
	close(ready[1]);
	close(done[0]);
	close(done[1]);
}

/* Advice on files: the 64-bit offset and length reach the kernel in their
 * register pairs, and bad advice or a pipe is refused. */
static void file_advice(void)
{
	char path[] = "/tmp/ulvek-advice-XXXXXX";
	int fd = mkstemp(path);
	int p[2];

	if (!CHECK(fd >= 0 && pipe(p) == 0, "mkstemp/pipe: errno %d", errno))
		return;
	unlink(path);
	CHECK(write(fd, "data", 4) == 4, "write");
	CHECK(posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED) == 0, "will need");
	CHECK(posix_fadvise(fd, 1LL << 32, 4096, POSIX_FADV_DONTNEED) == 0, "don't need far away");
	CHECK(posix_fadvise(fd, 0, -1, POSIX_FADV_NORMAL) == EINVAL, "negative length");
	CHECK(posix_fadvise(fd, 0, 0, 6) == EINVAL, "unknown advice");
	CHECK(posix_fadvise(p[0], 0, 0, POSIX_FADV_NORMAL) == ESPIPE, "pipe");
	close(fd);
	close(p[0]);
	close(p[1]);
}

#define CG "/tmp/ulvek-cg"

/* A child that touches 8 MiB in a group limited to 1 MiB: killed by the
 * group's OOM killer while the parent lives on; with the killer disabled
 * it waits under OOM until the limit is raised. */
static void group_oom(void)
{
	char pid[16];
	int status;

	mkdir(CG, 0755);
	if (!CHECK(mount("cgroup", CG, "cgroup", 0, "memory") == 0, "mount: errno %d", errno))
		return;
	CHECK(mkdir(CG "/box", 0755) == 0 && put(CG "/box/memory.limit_in_bytes", "1M"), "group set-up");
	for (int disable = 0; disable <= 1; disable++) {
		put(CG "/box/memory.oom_control", disable ? "1" : "0");
		pid_t child = fork();
		if (child == 0) {
			snprintf(pid, sizeof(pid), "%d", getpid());
			if (!put(CG "/box/tasks", pid))
				_exit(2);
			char *p = malloc(8 << 20);
			for (int i = 0; p && i < 8 << 20; i += 4096)
				p[i] = 1;
			_exit(0);
		}
		if (disable) {
			int waited = 0;
			while (get(CG "/box/memory.oom_control", "under_oom ") != 1 && waited++ < 2000)
				usleep(1000);
			CHECK(waited < 2000, "the child never waited under OOM");
			CHECK(waitpid(child, &status, WNOHANG) == 0, "the child went on under OOM");
			put(CG "/box/memory.limit_in_bytes", "64M");
			CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
			      "child after the limit was raised: status %#x", status);
			put(CG "/box/memory.limit_in_bytes", "1M");
		} else {
			CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
			      "child over the limit: status %#x", status);
		}
	}
	CHECK(get(CG "/box/memory.failcnt", NULL) > 0, "failcnt");
	CHECK(get(CG "/box/memory.oom_control", "under_oom ") == 0, "under_oom after");
	CHECK(rmdir(CG "/box") == 0, "rmdir: errno %d", errno);
	CHECK(umount(CG) == 0, "umount: errno %d", errno);
	rmdir(CG);
}

/* A media buffer in the reserved bmem memory, mapped from /dev/mem as a
 * player maps it, is pinned like ordinary memory by whatever pins user
 * pages: here process_vm_readv and process_vm_writev on its own mapping. A
 * read-only mapping is not written. (The default command line reserves
 * bmem.0; the in-image suites' boots do not.) */
static void bmem_buffer_pinned(void)
{
	FILE *f = fopen("/proc/iomem", "r");
	char line[128];
	unsigned long start = 0;
	while (f && fgets(line, sizeof line, f))
		if (strstr(line, ": bmem.0"))
			start = strtoul(line, NULL, 16);
	if (f)
		fclose(f);
	/* A box booted without reserved memory has none to map. */
	if (!start)
		return;
	int fd = open("/dev/mem", O_RDWR | O_SYNC);
	char *buf = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
	if (!CHECK(buf != MAP_FAILED, "map bmem.0 at %#lx: errno %d", start, errno))
		return;
	for (int i = 0; i < 8192; i++)
		buf[i] = (char)(i * 7);
	static char local[8192];
	struct iovec l = {local, sizeof local}, r = {buf, 8192};
	CHECK(process_vm_readv(getpid(), &l, 1, &r, 1, 0) == 8192 && !memcmp(local, buf, 8192),
	      "readv of the bmem buffer: errno %d", errno);
	memset(local, 'z', sizeof local);
	CHECK(process_vm_writev(getpid(), &l, 1, &r, 1, 0) == 8192 && buf[0] == 'z' && buf[8191] == 'z',
	      "writev into the bmem buffer: errno %d", errno);
	char *ro = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, start);
	struct iovec rr = {ro, 4096};
	CHECK(ro != MAP_FAILED && process_vm_writev(getpid(), &l, 1, &rr, 1, 0) == -1 && errno == EFAULT,
	      "writev into a read-only mapping of it: errno %d", errno);
	munmap(ro, 4096);
	munmap(buf, 8192);
	close(fd);
}

int main(void)
{
	cross_process();
	bmem_buffer_pinned();
	file_advice();
	group_oom();
	return finish("vm");
}
