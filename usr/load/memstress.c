/* Memory stressors with verification: each named stressor runs in worker
 * processes for a time, repeating one kind of memory operation and
 * checking every byte it wrote. A verify error, a worker killed by a
 * signal, or a stressor that completes no operation fails the run.
 *
 *   memstress [-t SECONDS] [-w WORKERS] STRESSOR...
 *
 * Stressors: mmap mremap fork brk stack memfd tmpfs shm. Output: one line
 * per stressor ("memstress: NAME: W workers, N ops in T s, R ops/s, E
 * verify errors"), then "memstress: S stressors, F failed". */
#include "load.h"
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { MAX_WORKERS = 16 };

struct result {
	long ops, errors;
};

static struct result *me; /* this worker's slot in the shared results */
static size_t ps;
static uint32_t rng;
static int64_t deadline;

static uint32_t rnd(uint32_t n)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng % n;
}

static int time_left(void)
{
	return now_ns() < deadline;
}

/* Counts a verify error; the first few say where. */
static void verify_failed(int line, const char *what)
{
	if (me->errors++ < 5)
		printf("memstress: pid %d line %d: verify failed: %s (errno %d)\n", getpid(), line, what,
		       errno);
}
#define VERIFY(cond, what) do { if (!(cond)) verify_failed(__LINE__, what); } while (0)

static uint32_t word_at(uint32_t seed, size_t i)
{
	return seed ^ (uint32_t)(i * 2654435761u);
}

static void fill(void *p, size_t bytes, uint32_t seed)
{
	uint32_t *w = p;

	for (size_t i = 0; i < bytes / 4; i++)
		w[i] = word_at(seed, i);
}

/* Whether P holds what fill(P, BYTES, SEED) wrote; SEED_OFFSET is the
 * word index P starts at within that fill. */
static int holds(const void *p, size_t bytes, uint32_t seed, size_t first_word)
{
	const uint32_t *w = p;

	for (size_t i = 0; i < bytes / 4; i++)
		if (w[i] != word_at(seed, first_word + i))
			return 0;
	return 1;
}

static int all_zero(const void *p, size_t bytes)
{
	const uint32_t *w = p;

	for (size_t i = 0; i < bytes / 4; i++)
		if (w[i])
			return 0;
	return 1;
}

static void *map_anon(size_t bytes, int prot)
{
	return mmap(0, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

/* Anonymous mappings split by mprotect and partial munmap, and a page
 * mapped again over a hole reads zero. */
static void stress_mmap(void)
{
	size_t n = 1 + rnd(64), bytes = n * ps;
	uint32_t seed = rnd(~0u);
	char *p = map_anon(bytes, PROT_READ | PROT_WRITE);

	if (p == MAP_FAILED)
		return verify_failed(__LINE__, "mmap");
	fill(p, bytes, seed);
	for (size_t i = 1; i < n; i += 2)
		VERIFY(mprotect(p + i * ps, ps, PROT_READ) == 0, "mprotect");
	VERIFY(holds(p, bytes, seed, 0), "contents after mprotect");
	for (size_t i = 0; i < n; i += 2)
		VERIFY(munmap(p + i * ps, ps) == 0, "munmap of one page");
	for (size_t i = 1; i < n; i += 2)
		VERIFY(holds(p + i * ps, ps, seed, i * ps / 4), "neighbours of an unmapped page");
	char *q = mmap(p, ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	VERIFY(q == p && all_zero(q, ps), "fresh page over a hole");
	VERIFY(munmap(p, bytes) == 0, "munmap");
	me->ops++;
}

/* Growing (moving if need be), shrinking and moving to a fixed place keep
 * the contents; the old place is gone after a move. */
static void stress_mremap(void)
{
	size_t n = 1 + rnd(32), m = (n + 1) / 2;
	uint32_t seed = rnd(~0u);
	char *p = map_anon(n * ps, PROT_READ | PROT_WRITE);

	if (p == MAP_FAILED)
		return verify_failed(__LINE__, "mmap");
	fill(p, n * ps, seed);
	char *q = mremap(p, n * ps, 2 * n * ps, MREMAP_MAYMOVE);
	if (q == MAP_FAILED) {
		munmap(p, n * ps);
		return verify_failed(__LINE__, "mremap grow");
	}
	VERIFY(holds(q, n * ps, seed, 0), "contents after growing");
	VERIFY(all_zero(q + n * ps, n * ps), "grown part is zero");
	char *r = mremap(q, 2 * n * ps, m * ps, 0);
	VERIFY(r == q, "shrink in place");
	VERIFY(holds(q, m * ps, seed, 0), "contents after shrinking");
	char *dest = map_anon(n * ps, PROT_NONE);
	if (dest == MAP_FAILED) {
		munmap(q, m * ps);
		return verify_failed(__LINE__, "mmap destination");
	}
	char *s = mremap(q, m * ps, m * ps, MREMAP_MAYMOVE | MREMAP_FIXED, dest);
	VERIFY(s == dest, "move to a fixed place");
	if (s == dest) {
		VERIFY(holds(s, m * ps, seed, 0), "contents after the move");
		VERIFY(msync(q, ps, MS_ASYNC) == -1 && errno == ENOMEM, "old place unmapped");
	}
	munmap(dest, n * ps);
	if (s != dest)
		munmap(q, m * ps);
	me->ops++;
}

/* A child sees the parent's memory and its own writes stay its own. */
static void stress_fork(void)
{
	static char *buf;
	static const size_t bytes = 16 * 4096;
	uint32_t seed = rnd(~0u);

	if (!buf && (buf = map_anon(bytes, PROT_READ | PROT_WRITE)) == MAP_FAILED) {
		buf = 0;
		return verify_failed(__LINE__, "mmap");
	}
	fill(buf, bytes, seed);
	pid_t pid = fork();
	if (pid == 0) {
		int ok = holds(buf, bytes, seed, 0);
		fill(buf, bytes, ~seed);
		ok = ok && holds(buf, bytes, ~seed, 0);
		_exit(ok ? 0 : 1);
	}
	if (pid < 0)
		return verify_failed(__LINE__, "fork");
	int status = -1;
	VERIFY(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "child saw the parent's memory");
	VERIFY(holds(buf, bytes, seed, 0), "parent's memory after the child wrote");
	me->ops++;
}

/* The break grows and shrinks a page at a time; pages that come back after
 * a shrink are zero. */
static void stress_brk(void)
{
	static uintptr_t base, cur;
	static uint32_t seed;
	enum { MAX_PAGES = 256 };

	if (!base) {
		uintptr_t b = (uintptr_t)syscall(SYS_brk, 0);
		base = cur = (b + ps - 1) & ~(uintptr_t)(ps - 1);
		if ((uintptr_t)syscall(SYS_brk, base) != base)
			return base = 0, verify_failed(__LINE__, "brk to a page boundary");
		seed = rnd(~0u);
	}
	size_t pages = (cur - base) / ps;
	if (pages + 16 < MAX_PAGES && rnd(4)) {
		size_t k = 1 + rnd(16);
		uintptr_t want = cur + k * ps;
		if ((uintptr_t)syscall(SYS_brk, want) != want)
			return verify_failed(__LINE__, "brk grow");
		VERIFY(all_zero((void *)cur, k * ps), "new break pages are zero");
		fill((void *)cur, k * ps, seed ^ (uint32_t)pages);
		for (size_t i = 0; i < k; i++)
			VERIFY(holds((char *)cur + i * ps, ps, seed ^ (uint32_t)pages, i * ps / 4),
			       "break page");
		cur = want;
	} else {
		uintptr_t want = base + rnd((uint32_t)pages + 1) * ps;
		VERIFY((uintptr_t)syscall(SYS_brk, want) == want, "brk shrink");
		cur = want;
	}
	me->ops++;
}

static sigjmp_buf stack_escape;
static volatile size_t stack_depth;

static void on_segv(int sig)
{
	(void)sig;
	siglongjmp(stack_escape, 1);
}

/* Each frame holds a page-sized pattern and checks it after the deeper
 * frames returned. */
__attribute__((noinline)) static long deepen(size_t depth, uint32_t seed)
{
	volatile uint32_t frame[1000];
	long bad = 0;

	stack_depth++;
	for (size_t i = 0; i < 1000; i++)
		frame[i] = word_at(seed, i);
	if (depth > 1)
		bad = deepen(depth - 1, seed + 1);
	for (size_t i = 0; i < 1000; i++)
		bad += frame[i] != word_at(seed, i);
	return bad;
}

enum { STACK_LIMIT = 512 * 1024 };

/* The stack grows page by page under its limit; past the limit the
 * process gets SIGSEGV on its alternate stack. */
static void stress_stack(void)
{
	static int ready;

	if (!ready) {
		static char alt[16384];
		stack_t ss = {.ss_sp = alt, .ss_size = sizeof(alt)};
		struct sigaction sa = {.sa_handler = on_segv, .sa_flags = SA_ONSTACK | SA_NODEFER};
		struct rlimit rl = {STACK_LIMIT, STACK_LIMIT};
		if (sigaltstack(&ss, 0) || sigaction(SIGSEGV, &sa, 0) || setrlimit(RLIMIT_STACK, &rl))
			return verify_failed(__LINE__, "stack set-up");
		ready = 1;
	}
	uint32_t seed = rnd(~0u);
	if (me->ops % 8 != 7) {
		VERIFY(deepen(1 + rnd(STACK_LIMIT / 4096 / 2), seed) == 0, "stack frames");
		me->ops++;
		return;
	}
	/* Past the limit: the signal must come, and not much before it. */
	stack_depth = 0;
	if (sigsetjmp(stack_escape, 1) == 0) {
		deepen((size_t)-1, seed);
		return verify_failed(__LINE__, "no SIGSEGV past the stack limit");
	}
	VERIFY(stack_depth * 4000 > STACK_LIMIT / 2, "stack grew to near its limit");
	me->ops++;
}

static int read_all(int fd, void *buf, size_t bytes, off_t at)
{
	return pread(fd, buf, bytes, at) == (ssize_t)bytes;
}

/* A buffer for reading files back, mapped once per worker. */
static char *scratch(void)
{
	static char *copy;

	if (!copy && (copy = map_anon(32 * ps, PROT_READ | PROT_WRITE)) == MAP_FAILED)
		copy = 0;
	return copy;
}

/* Sizes the file to BYTES and fills a shared mapping of it from SEED;
 * MAP_FAILED (counted) when that fails. */
static char *map_filled(int fd, size_t bytes, uint32_t seed)
{
	VERIFY(ftruncate(fd, (off_t)bytes) == 0, "ftruncate");
	char *p = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		verify_failed(__LINE__, "mmap shared");
	else
		fill(p, bytes, seed);
	return p;
}

/* A memory file: contents through its mapping and through read, a punched
 * hole, and the seals (size, and write only without writable mappings). */
static void stress_memfd(void)
{
	char *copy = scratch();
	size_t n = 2 + rnd(15), bytes = n * ps;
	uint32_t seed = rnd(~0u);

	if (!copy)
		return verify_failed(__LINE__, "mmap");
	int fd = memfd_create("memstress", MFD_ALLOW_SEALING);
	if (fd < 0)
		return verify_failed(__LINE__, "memfd_create");
	char *p = map_filled(fd, bytes, seed);
	if (p == MAP_FAILED) {
		close(fd);
		return;
	}
	VERIFY(read_all(fd, copy, bytes, 0) && holds(copy, bytes, seed, 0), "read sees mapped writes");
	VERIFY(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)ps, (off_t)ps) == 0,
	       "punch a hole");
	VERIFY(all_zero(p + ps, ps) && holds(p + 2 * ps, bytes - 2 * ps, seed, 2 * ps / 4),
	       "hole reads zero, the rest stays");
	VERIFY(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0, "seal size");
	VERIFY(ftruncate(fd, (off_t)ps) == -1 && errno == EPERM, "shrink refused");
	VERIFY(ftruncate(fd, (off_t)(bytes + ps)) == -1 && errno == EPERM, "grow refused");
	VERIFY(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == -1 && errno == EBUSY,
	       "write seal refused while mapped writable");
	munmap(p, bytes);
	VERIFY(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0, "write seal");
	VERIFY(pwrite(fd, "x", 1, 0) == -1 && errno == EPERM, "write refused");
	VERIFY(mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED &&
	       errno == EPERM, "writable mapping refused");
	VERIFY(fcntl(fd, F_GET_SEALS) == (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), "seals");
	close(fd);
	me->ops++;
}

/* A tmpfs file: shared-mapping writes reach the file, a private mapping
 * copies on write, fallocate grows it and a punched hole is skipped by
 * SEEK_DATA. */
static void stress_tmpfs(void)
{
	char *copy = scratch(), path[64];
	size_t n = 2 + rnd(15), bytes = n * ps;
	uint32_t seed = rnd(~0u);

	if (!copy)
		return verify_failed(__LINE__, "mmap");
	snprintf(path, sizeof(path), "/tmp/memstress-%d", getpid());
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return verify_failed(__LINE__, "open");
	char *p = map_filled(fd, bytes, seed);
	if (p != MAP_FAILED) {
		VERIFY(msync(p, bytes, MS_SYNC) == 0, "msync");
		munmap(p, bytes);
	}
	VERIFY(read_all(fd, copy, bytes, 0) && holds(copy, bytes, seed, 0), "file holds mapped writes");
	char *q = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	if (q != MAP_FAILED) {
		VERIFY(holds(q, bytes, seed, 0), "private mapping reads the file");
		fill(q, ps, ~seed);
		VERIFY(read_all(fd, copy, ps, 0) && holds(copy, ps, seed, 0),
		       "private writes stay out of the file");
		munmap(q, bytes);
	} else {
		verify_failed(__LINE__, "mmap private");
	}
	struct stat st;
	VERIFY(fallocate(fd, 0, (off_t)bytes, (off_t)ps) == 0 && fstat(fd, &st) == 0 &&
	       st.st_size == (off_t)(bytes + ps), "fallocate grows the file");
	VERIFY(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, (off_t)ps) == 0 &&
	       lseek(fd, 0, SEEK_DATA) == (off_t)ps, "SEEK_DATA skips the hole");
	close(fd);
	VERIFY(unlink(path) == 0, "unlink");
	me->ops++;
}

/* A POSIX shared-memory object: a child's writes through its mapping are
 * the parent's, and the name is gone after unlinking. */
static void stress_shm(void)
{
	char name[64];
	size_t n = 1 + rnd(16), bytes = n * ps;
	uint32_t seed = rnd(~0u);

	snprintf(name, sizeof(name), "/memstress-%d-%ld", getpid(), me->ops);
	int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
	if (fd < 0)
		return verify_failed(__LINE__, "shm_open");
	char *p = map_filled(fd, bytes, seed);
	if (p != MAP_FAILED) {
		pid_t pid = fork();
		if (pid == 0) {
			int ok = holds(p, bytes, seed, 0);
			fill(p, bytes, ~seed);
			_exit(ok ? 0 : 1);
		}
		int status = -1;
		VERIFY(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		       WEXITSTATUS(status) == 0, "child saw the object");
		VERIFY(holds(p, bytes, ~seed, 0), "parent sees the child's writes");
		munmap(p, bytes);
	}
	close(fd);
	VERIFY(shm_unlink(name) == 0, "shm_unlink");
	VERIFY(shm_open(name, O_RDWR, 0) == -1 && errno == ENOENT, "name gone");
	me->ops++;
}

static const struct stressor {
	const char *name;
	void (*op)(void);
} stressors[] = {
	{"mmap", stress_mmap}, {"mremap", stress_mremap}, {"fork", stress_fork},
	{"brk", stress_brk},   {"stack", stress_stack},   {"memfd", stress_memfd},
	{"tmpfs", stress_tmpfs}, {"shm", stress_shm},
};

static const struct stressor *find(const char *name)
{
	for (size_t i = 0; i < sizeof(stressors) / sizeof(stressors[0]); i++)
		if (!strcmp(stressors[i].name, name))
			return &stressors[i];
	return 0;
}

/* Runs one stressor in WORKERS processes for SECONDS; 1 when it failed. */
static int run(const struct stressor *s, int workers, long seconds, struct result *results)
{
	pid_t pids[MAX_WORKERS];
	int failed = 0;
	int64_t start = now_ns();

	memset(results, 0, sizeof(*results) * MAX_WORKERS);
	deadline = start + seconds * NSEC_PER_SEC;
	for (int i = 0; i < workers; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			me = &results[i];
			rng = (uint32_t)getpid() * 2246822519u + 1;
			while (time_left())
				s->op();
			_exit(0);
		}
		if (pids[i] < 0) {
			printf("memstress: %s: fork: %s\n", s->name, strerror(errno));
			workers = i;
			failed = 1;
			break;
		}
	}
	long ops = 0, errors = 0;
	for (int i = 0; i < workers; i++) {
		int status = -1;
		if (waitpid(pids[i], &status, 0) != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status)) {
			printf("memstress: %s: worker %d ended with status %#x\n", s->name, pids[i], status);
			failed = 1;
		}
		ops += results[i].ops;
		errors += results[i].errors;
	}
	int64_t took = now_ns() - start;
	long ms = (long)(took / 1000000);
	printf("memstress: %s: %d workers, %ld ops in %ld.%03ld s, %lld ops/s, %ld verify errors\n",
	       s->name, workers, ops, ms / 1000, ms % 1000,
	       took ? (long long)ops * NSEC_PER_SEC / took : 0LL, errors);
	return failed || errors || ops == 0;
}

int main(int argc, char **argv)
{
	long seconds = 2;
	int workers = 2, opt;

	while ((opt = getopt(argc, argv, "t:w:")) != -1) {
		switch (opt) {
		case 't': seconds = opt_num("memstress", opt, optarg, 1, 86400); break;
		case 'w': workers = opt_num("memstress", opt, optarg, 1, MAX_WORKERS); break;
		default:
			goto usage;
		}
	}
	if (optind == argc)
		goto usage;
	for (int i = optind; i < argc; i++)
		if (!find(argv[i])) {
			fprintf(stderr, "memstress: no stressor '%s'\n", argv[i]);
			goto usage;
		}
	ps = (size_t)sysconf(_SC_PAGESIZE);
	struct result *results = mmap(0, sizeof(*results) * MAX_WORKERS, PROT_READ | PROT_WRITE,
				      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (results == MAP_FAILED) {
		perror("memstress: mmap");
		return 1;
	}
	setvbuf(stdout, 0, _IOLBF, 0);
	int failed = 0;
	for (int i = optind; i < argc; i++)
		failed += run(find(argv[i]), workers, seconds, results);
	printf("memstress: %d stressors, %d failed\n", argc - optind, failed);
	return failed ? 1 : 0;
usage:
	fprintf(stderr, "usage: memstress [-t seconds] [-w workers] stressor...\n"
		"stressors: mmap mremap fork brk stack memfd tmpfs shm\n");
	return 2;
}
