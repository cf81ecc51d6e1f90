/* Memory limits and permissions as an ordinary user meets them: O_DIRECT
 * where no direct I/O exists, memory locking and its limit, executable
 * mappings of no-exec mounts, the address-space, data and stack limits,
 * commitment accounting, and exec with a large argument list.
 *
 * "limits oom" is the heavy part, run in a boot of its own: populating or
 * locking more than the box has gets the task killed, and the kill must
 * stop it faulting on. */
#define _GNU_SOURCE /* mremap */
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"
#include "sysfile.h"

#ifndef PROT_SEM
#define PROT_SEM 0x10
#endif

#define KiB 1024
#define MiB (1024 * 1024)
#define NOBODY 65534

static const char *self;
static long slab_objects(const char *cache);

static void set_limit(int which, rlim_t value)
{
	struct rlimit r = { value, value };
	if (setrlimit(which, &r))
		_exit(90);
}

/* Runs fn in a child as uid/gid `uid` (0: stays root); the child's exit
 * status, or 128 + the signal that ended it. */
static int as_user(uid_t uid, int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (uid && (setgid(uid) || setuid(uid)))
			_exit(91);
		checks_failed = 0;  /* the child reports its own */
		_exit(fn());
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

/* ---- O_DIRECT on file systems without direct I/O ---- */

static int direct_io_refused(void)
{
	char path[] = "/tmp/ulvek-direct-XXXXXX";
	int fd = mkstemp(path);
	if (!CHECK(fd >= 0, "mkstemp: errno %d", errno))
		return 1;
	CHECK(write(fd, "data", 4) == 4, "plain write");
	CHECK(fcntl(fd, F_SETFL, O_DIRECT) == -1 && errno == EINVAL, "F_SETFL O_DIRECT: errno %d", errno);
	close(fd);
	/* tmpfs, and the initial root that holds this program */
	const char *files[] = { path, self };
	for (int i = 0; i < 2; i++) {
		int flags[] = { O_RDONLY, O_WRONLY, O_RDWR };
		for (int f = 0; f < 3; f++) {
			if (i == 1 && f)
				continue;  /* the program is not ours to write */
			errno = 0;
			fd = open(files[i], flags[f] | O_DIRECT);
			CHECK(fd == -1 && errno == EINVAL, "open %s flags %d with O_DIRECT: fd %d errno %d",
			      files[i], flags[f], fd, errno);
			if (fd >= 0)
				close(fd);
		}
	}
	/* Nothing was left locked: a later writer goes through. */
	fd = open(path, O_WRONLY | O_APPEND);
	CHECK(fd >= 0 && write(fd, "more", 4) == 4, "write after the refusals: errno %d", errno);
	close(fd);
	unlink(path);
	return checks_failed;
}

/* ---- Memory locking: permission, limit, and the locked pages ---- */

static int lock_limits(void)
{
	set_limit(RLIMIT_MEMLOCK, 64 * KiB);
	char *p = mmap(NULL, MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(p != MAP_FAILED, "mmap"))
		return 1;
	CHECK(mlock(p, MiB) == -1 && errno == ENOMEM, "mlock over the limit: errno %d", errno);
	CHECK(mlockall(MCL_CURRENT) == -1 && errno == ENOMEM, "mlockall over the limit: errno %d", errno);
	void *q = mmap(NULL, MiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
	CHECK(q == MAP_FAILED && errno == EAGAIN, "MAP_LOCKED over the limit: %p errno %d", q, errno);
	CHECK(mlock(p, 32 * KiB) == 0, "mlock within the limit: errno %d", errno);
	CHECK(mlock(p + 32 * KiB, 48 * KiB) == -1 && errno == ENOMEM, "second mlock past the limit: errno %d",
	      errno);
	CHECK(munlock(p, MiB) == 0, "munlock: errno %d", errno);
	CHECK(mlock(p, 64 * KiB) == 0, "the limit is free again: errno %d", errno);
	CHECK(mremap(p, 64 * KiB, 128 * KiB, MREMAP_MAYMOVE) == MAP_FAILED && errno == EAGAIN,
	      "growing a locked range past the limit: errno %d", errno);
	CHECK(mlockall(MCL_FUTURE) == 0, "mlockall(MCL_FUTURE) alone: errno %d", errno);
	q = mmap(NULL, MiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(q == MAP_FAILED && errno == EAGAIN, "future mapping over the limit: errno %d", errno);
	CHECK(munlockall() == 0, "munlockall");

	set_limit(RLIMIT_MEMLOCK, 0);
	CHECK(mlock(p, 4096) == -1 && errno == EPERM, "mlock with no limit: errno %d", errno);
	CHECK(mlockall(MCL_CURRENT) == -1 && errno == EPERM, "mlockall with no limit: errno %d", errno);
	/* the system call itself: the C library reports EPERM here as ENOMEM */
	long r = syscall(SYS_mmap2, NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
	CHECK(r == -1 && errno == EPERM, "MAP_LOCKED with no limit: %ld errno %d", r, errno);
	CHECK(munlock(p, MiB) == 0, "munlock needs no permission: errno %d", errno);
	return checks_failed;
}

/* Root locks 2 MiB: the pages are resident and counted as Mlocked until
 * unlocked or unmapped. */
static int locked_pages(void)
{
	long before = get("/proc/meminfo", "Mlocked:");
	char *p = mmap(NULL, 2 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(p != MAP_FAILED && before >= 0, "mmap, meminfo %ld", before))
		return 1;
	CHECK(mlock(p, 2 * MiB) == 0, "mlock: errno %d", errno);
	unsigned char vec[512];
	CHECK(mincore(p, 2 * MiB, vec) == 0 && memchr(vec, 0, sizeof(vec)) == NULL, "locked pages not resident");
	/* the global count lags each CPU's by up to 16 pages */
	const long lag = 128;
	long locked = get("/proc/meminfo", "Mlocked:");
	CHECK(locked - before >= 2048 - lag, "Mlocked %ld kB -> %ld kB", before, locked);
	CHECK(munlock(p, MiB) == 0, "munlock half");
	long half = get("/proc/meminfo", "Mlocked:");
	CHECK(half - before >= 1024 - lag && half - before <= 1024 + lag, "after munlock of half: %ld kB -> %ld kB",
	      before, half);
	munmap(p, 2 * MiB);
	long after = get("/proc/meminfo", "Mlocked:");
	CHECK(after - before <= lag, "after munmap: %ld kB -> %ld kB", before, after);
	/* A locked mapping is populated and counted too. */
	p = mmap(NULL, MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
	CHECK(p != MAP_FAILED && get("/proc/meminfo", "Mlocked:") - after >= 1024 - lag,
	      "MAP_LOCKED pages not mlocked");
	munmap(p, MiB);
	return checks_failed;
}

/* ---- No-exec mounts ---- */

#define NX "/tmp/ulvek-noexec"

static int noexec_maps(void)
{
	int fd = open(NX "/code", O_RDONLY);
	if (!CHECK(fd >= 0, "open: errno %d", errno))
		return 1;
	void *p = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
	CHECK(p == MAP_FAILED && errno == EPERM, "PROT_EXEC on noexec: %p errno %d", p, errno);
	p = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
	CHECK(p == MAP_FAILED && errno == EPERM, "shared PROT_EXEC on noexec: %p errno %d", p, errno);
	p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	if (CHECK(p != MAP_FAILED, "read-only mapping: errno %d", errno)) {
		CHECK(mprotect(p, 4096, PROT_READ | PROT_EXEC) == -1 && errno == EACCES,
		      "mprotect to exec on noexec: errno %d", errno);
		CHECK(mprotect(p, 4096, PROT_READ | PROT_SEM) == 0, "PROT_SEM: errno %d", errno);
		munmap(p, 4096);
	}
	close(fd);
	return checks_failed;
}

static void noexec(void)
{
	mkdir(NX, 0755);
	if (!CHECK(mount("tmpfs", NX, "tmpfs", MS_NOEXEC, "mode=0755") == 0, "mount: errno %d", errno))
		return;
	int fd = open(NX "/code", O_WRONLY | O_CREAT, 0755);
	CHECK(fd >= 0 && write(fd, "\0\0\0\0", 4) == 4, "create: errno %d", errno);
	close(fd);
	CHECK(as_user(NOBODY, noexec_maps) == 0, "as an ordinary user");
	CHECK(as_user(0, noexec_maps) == 0, "as root");
	CHECK(umount(NX) == 0, "umount: errno %d", errno);
	rmdir(NX);
}

/* ---- Address-space, data and stack limits ---- */

static int address_space_limit(void)
{
	long vm_kb = get("/proc/self/status", "VmSize:");
	set_limit(RLIMIT_AS, (rlim_t)vm_kb * KiB + 8 * MiB);
	void *p = mmap(NULL, 32 * MiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM, "32 MiB under an 8 MiB allowance: errno %d", errno);
	p = mmap(NULL, 4 * MiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED, "4 MiB within it: errno %d", errno);
	/* a fixed mapping over existing pages needs no more room */
	p = mmap(p, 4 * MiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK(p != MAP_FAILED, "fixed replacement: errno %d", errno);
	return checks_failed;
}

static int data_limit(void)
{
	set_limit(RLIMIT_DATA, 1 * MiB);
	unsigned long start = syscall(SYS_brk, 0);
	unsigned long got = syscall(SYS_brk, start + 4 * MiB);
	CHECK(got == start, "brk past RLIMIT_DATA: %#lx -> %#lx", start, got);
	got = syscall(SYS_brk, start + 64 * KiB);
	CHECK(got == start + 64 * KiB, "brk within it: %#lx -> %#lx", start, got);
	return checks_failed;
}

/* Writes `bytes` of stack below this frame, page by page. */
static __attribute__((noinline)) int touch_stack(unsigned long bytes)
{
	uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
	for (unsigned long off = 4096; off < bytes; off += 4096)
		*(volatile char *)(sp - off) = 1;
	return 0;
}

static int stack_small(void)
{
	set_limit(RLIMIT_STACK, 256 * KiB);
	return touch_stack(1 * MiB);  /* must die */
}

static int stack_large(void)
{
	set_limit(RLIMIT_STACK, 32 * MiB);
	return touch_stack(12 * MiB);
}

/* ---- Commitment ---- */

static void commitment(void)
{
	char old[16];
	long mode = get("/proc/sys/vm/overcommit_memory", NULL);
	if (!CHECK(mode == 0, "vm.overcommit_memory reads %ld", mode))
		return;
	long committed = get("/proc/meminfo", "Committed_AS:");
	char *p = mmap(NULL, 16 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	long now = get("/proc/meminfo", "Committed_AS:");
	CHECK(p != MAP_FAILED && now - committed >= 16 * 1024, "Committed_AS %ld kB -> %ld kB", committed, now);
	munmap(p, 16 * MiB);

	/* far more than the box has: refused, unless not to be reserved */
	size_t huge = 1536UL * MiB;
	p = mmap(NULL, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM, "heuristic: 1.5 GiB private writable: errno %d", errno);
	p = mmap(NULL, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	CHECK(p != MAP_FAILED, "heuristic with MAP_NORESERVE: errno %d", errno);
	if (p != MAP_FAILED)
		munmap(p, huge);
	p = mmap(NULL, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED, "read-only is not charged: errno %d", errno);
	if (p != MAP_FAILED) {
		CHECK(mprotect(p, huge, PROT_READ | PROT_WRITE) == -1 && errno == ENOMEM,
		      "made writable: charged then: errno %d", errno);
		munmap(p, huge);
	}

	CHECK(put("/proc/sys/vm/overcommit_memory", "1"), "mode 1");
	p = mmap(NULL, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED, "always: errno %d", errno);
	if (p != MAP_FAILED)
		munmap(p, huge);

	CHECK(put("/proc/sys/vm/overcommit_memory", "2"), "mode 2");
	long limit = get("/proc/meminfo", "CommitLimit:");
	p = mmap(NULL, (size_t)limit * KiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM, "strict: the whole limit at once: errno %d", errno);
	p = mmap(NULL, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM, "strict ignores MAP_NORESERVE: errno %d", errno);
	p = mmap(NULL, MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED, "strict: a small mapping: errno %d", errno);
	if (p != MAP_FAILED)
		munmap(p, MiB);
	CHECK(!put("/proc/sys/vm/overcommit_memory", "3") && get("/proc/sys/vm/overcommit_memory", NULL) == 2,
	      "mode 3 refused");
	snprintf(old, sizeof(old), "%ld", mode);
	CHECK(put("/proc/sys/vm/overcommit_memory", old), "restore");
}

/* ---- Punching holes through a mapping; re-tuning a slab cache ---- */

static void remove_range(void)
{
	char path[] = "/tmp/ulvek-remove-XXXXXX";
	int fd = mkstemp(path);
	if (!CHECK(fd >= 0 && ftruncate(fd, 64 * KiB) == 0, "file: errno %d", errno))
		return;
	unlink(path);
	char *p = mmap(NULL, 64 * KiB, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char *q = mmap(NULL, 64 * KiB, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	if (CHECK(p != MAP_FAILED && q != MAP_FAILED, "mmap: errno %d", errno)) {
		memset(p, 'x', 64 * KiB);
		struct stat st0, st1;
		fstat(fd, &st0);
		CHECK(madvise(p + 16 * KiB, 16 * KiB, MADV_REMOVE) == 0, "MADV_REMOVE: errno %d", errno);
		fstat(fd, &st1);
		char buf[4];
		CHECK(p[16 * KiB] == 0 && p[32 * KiB - 1] == 0 && p[16 * KiB - 1] == 'x' && p[32 * KiB] == 'x',
		      "hole not seen through the mapping");
		CHECK(pread(fd, buf, 4, 20 * KiB) == 4 && !memcmp(buf, "\0\0\0\0", 4), "hole not seen by read");
		CHECK(st1.st_size == st0.st_size && st1.st_blocks < st0.st_blocks, "size %lld blocks %lld -> %lld",
		      (long long)st1.st_size, (long long)st0.st_blocks, (long long)st1.st_blocks);
		CHECK(madvise(q, 4096, MADV_REMOVE) == -1 && errno == EACCES, "on a private mapping: errno %d",
		      errno);
	}
	close(fd);
}

static void slab_retune(void)
{
	static char text[64 * 1024];
	int fd = open("/proc/slabinfo", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	unsigned limit = 0, batch = 0, shared = 0;
	close(fd);
	text[n > 0 ? n : 0] = 0;
	char *line = strstr(text, "\nkmalloc-128 ");
	char *tun = line ? strstr(line, "tunables") : NULL;
	if (!CHECK(tun && sscanf(tun, "tunables %u %u %u", &limit, &batch, &shared) == 3, "kmalloc-128 not found"))
		return;
	const char *huge[] = { "kmalloc-128 1073741824 1 0", "kmalloc-128 120 60 1073741824",
			       "kmalloc-128 2147483647 2147483647 8" };
	for (int i = 0; i < 3; i++) {
		fd = open("/proc/slabinfo", O_WRONLY);
		errno = 0;
		CHECK(write(fd, huge[i], strlen(huge[i])) == -1 && errno == ENOMEM, "'%s': errno %d", huge[i],
		      errno);
		close(fd);
	}
	char restore[64];
	snprintf(restore, sizeof(restore), "kmalloc-128 %u %u %u", limit, batch, shared);
	CHECK(put("/proc/slabinfo", restore), "restore: errno %d", errno);
	/* the caches still work */
	CHECK(slab_objects("kmalloc-128") > 0, "slabinfo after");
}

/* ---- exec with a large argument list ---- */

#define BIG_ARGS 80
#define BIG_ARG (120 * KiB)

static int big_exec(void)
{
	set_limit(RLIMIT_STACK, 64 * MiB);
	char **argv = calloc(BIG_ARGS + 3, sizeof(char *));
	char *arg = malloc(BIG_ARG);
	if (!argv || !arg)
		return 92;
	memset(arg, 'a', BIG_ARG - 1);
	arg[BIG_ARG - 1] = 0;
	argv[0] = (char *)self;
	argv[1] = "bigargs";
	for (int i = 0; i < BIG_ARGS; i++)
		argv[2 + i] = arg;
	execv(self, argv);
	return 93;
}

static int check_big_args(int argc, char **argv)
{
	if (argc != BIG_ARGS + 2)
		return 94;
	for (int i = 2; i < argc; i++)
		if (strlen(argv[i]) != BIG_ARG - 1)
			return 95;
	/* the new stack may grow past the default 8 MiB too */
	return touch_stack(12 * MiB);
}

/* ---- The legacy layout ---- */

/* Run as "limits maplow": 0 when a new mapping lands below 1 GiB (mappings
 * grow up from the legacy base), 1 when it lands above (top-down below the
 * stack's gap). */
static int check_map_low(void)
{
	void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return 2;
	return (uintptr_t)p < 0x40000000u ? 0 : 1;
}

static int exec_map_low(void)
{
	execl(self, self, "maplow", (char *)NULL);
	return 3;
}

static int exec_map_low_compat(void)
{
	if (personality(ADDR_COMPAT_LAYOUT) == -1)
		return 4;
	return exec_map_low();
}

static void legacy_layout(void)
{
	CHECK(as_user(NOBODY, exec_map_low) == 1, "top-down by default");
	CHECK(as_user(NOBODY, exec_map_low_compat) == 0, "bottom-up under ADDR_COMPAT_LAYOUT");
	CHECK(put("/proc/sys/vm/legacy_va_layout", "1"), "legacy_va_layout=1: errno %d", errno);
	CHECK(as_user(NOBODY, exec_map_low) == 0, "bottom-up under vm.legacy_va_layout");
	CHECK(put("/proc/sys/vm/legacy_va_layout", "0"), "legacy_va_layout=0: errno %d", errno);
	CHECK(as_user(NOBODY, exec_map_low) == 1, "top-down again");
}

/* ---- Out of memory while populating or locking ---- */

/* Touches every page of MiB mebibytes of fresh anonymous memory. */
static int fill(long mib)
{
	size_t len = (size_t)mib * 1024 * 1024;
	volatile char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return 96;
	for (size_t i = 0; i < len; i += 4096)
		p[i] = 1;
	return 0;
}

static int populate_all(void)
{
	long total = get("/proc/meminfo", "MemTotal:");
	put("/proc/self/oom_score_adj", "1000");
	void *p = mmap(NULL, (size_t)total * KiB, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	return p == MAP_FAILED ? 96 : 0;
}

static int lock_all(void)
{
	long total = get("/proc/meminfo", "MemTotal:");
	put("/proc/self/oom_score_adj", "1000");
	void *p = mmap(NULL, (size_t)total * KiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return 96;
	return mlock(p, (size_t)total * KiB) ? 97 : 0;
}

static int sleeper(void)
{
	usleep(200 * 1000);
	return 0;
}

/* Active objects of a slab cache, from /proc/slabinfo. */
static long slab_objects(const char *cache)
{
	static char text[64 * 1024];
	char key[64];
	int fd = open("/proc/slabinfo", O_RDONLY);
	ssize_t n = 0, r;

	if (fd < 0)
		return -1;
	while (n < (ssize_t)sizeof(text) - 1 && (r = read(fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	close(fd);
	text[n] = 0;
	snprintf(key, sizeof(key), "\n%s ", cache);
	char *at = strstr(text, key);
	return at ? strtol(at + strlen(key), NULL, 10) : -1;
}

static int visit(const char *path, const struct stat *st, int type, struct FTW *ftw)
{
	(void)path, (void)st, (void)type, (void)ftw;
	return 0;
}

static void out_of_memory(void)
{
	put("/proc/self/oom_score_adj", "-1000");
	CHECK(put("/proc/sys/vm/overcommit_memory", "1"), "mode 1");
	/* Looked-up names that nobody holds: memory reclaim takes them back. */
	mkdir("/sys", 0755);
	if (access("/sys/kernel", F_OK))
		mount("sysfs", "/sys", "sysfs", 0, NULL);
	long before = slab_objects("dentry");
	nftw("/sys", visit, 16, FTW_PHYS);
	nftw("/proc/sys", visit, 16, FTW_PHYS);
	/* and names that do not exist, remembered as such */
	for (int i = 0; i < 4000; i++) {
		char name[64];
		struct stat st;
		snprintf(name, sizeof(name), "/sys/kernel/absent-%d", i);
		stat(name, &st);
	}
	long walked = slab_objects("dentry");
	CHECK(before > 0 && walked - before > 4000, "dentries %ld -> %ld after the walk", before, walked);
	/* With no swap and little page cache, reclaim scans few pages: weigh
	 * the caches up so that one round of it reaches them. */
	CHECK(put("/proc/sys/vm/vfs_cache_pressure", "10000"), "vfs_cache_pressure");
	CHECK(as_user(0, populate_all) == 128 + SIGKILL, "MAP_POPULATE of all memory: not killed");
	put("/proc/sys/vm/vfs_cache_pressure", "100");
	long pressed = slab_objects("dentry");
	CHECK(pressed < before + (walked - before) / 2, "dentries %ld -> %ld -> %ld under pressure", before, walked,
	      pressed);
	CHECK(as_user(0, lock_all) == 128 + SIGKILL, "mlock of all memory: not killed");
	/* the box still works: a sleeping child wakes and reports */
	CHECK(as_user(0, sleeper) == 0, "after the kills");
	CHECK(put("/proc/sys/vm/overcommit_memory", "0"), "mode 0");
}

int main(int argc, char **argv)
{
	self = argv[0];
	if (access("/proc/meminfo", R_OK))
		mount("proc", "/proc", "proc", 0, NULL);
	if (argc > 1 && !strcmp(argv[1], "bigargs"))
		return check_big_args(argc, argv);
	if (argc > 1 && !strcmp(argv[1], "maplow"))
		return check_map_low();
	if (argc > 2 && !strcmp(argv[1], "fill"))
		return fill(atol(argv[2]));
	if (argc > 1 && !strcmp(argv[1], "oom")) {
		out_of_memory();
		return finish("limits oom");
	}
	CHECK(as_user(1000, direct_io_refused) == 0, "O_DIRECT as uid 1000");
	CHECK(as_user(NOBODY, lock_limits) == 0, "locking as an ordinary user");
	CHECK(as_user(0, locked_pages) == 0, "locked pages");
	noexec();
	CHECK(as_user(NOBODY, address_space_limit) == 0, "RLIMIT_AS");
	CHECK(as_user(NOBODY, data_limit) == 0, "RLIMIT_DATA");
	CHECK(as_user(NOBODY, stack_small) == 128 + SIGSEGV, "the stack past RLIMIT_STACK");
	CHECK(as_user(NOBODY, stack_large) == 0, "12 MiB of stack under a 32 MiB limit");
	CHECK(as_user(NOBODY, big_exec) == 0, "exec with 9.6 MiB of arguments");
	legacy_layout();
	commitment();
	remove_range();
	slab_retune();
	return finish("limits");
}
