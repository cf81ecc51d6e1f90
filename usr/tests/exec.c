/* Program execution seen from the program: the initial stack and auxiliary
 * vector, exec from a second thread, script loaders with arguments and the
 * interpreter depth limit, set-user-ID programs, and execs that fail before
 * the point of no return while the caller carries on. The program runs
 * itself again in helper roles chosen by ULVEK_EXEC_ROLE, which survives
 * the script loader (it rewrites argv, not the environment). */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

enum { PAGE = 4096, MAX_ARG_STRLEN = 131072 };

static char self[256];
static char dir[64];

/* A path in the test directory; the tables keep several at once. */
static const char *at(const char *name)
{
	char *path = malloc(strlen(dir) + strlen(name) + 2);
	sprintf(path, "%s/%s", dir, name);
	return path;
}

static int write_file(const char *path, const void *data, size_t len, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return -1;
	int ok = write(fd, data, len) == (ssize_t)len;
	close(fd);
	return ok ? 0 : -1;
}

/* ---- Helper roles (run after an exec; the exit status is the verdict) ---- */

/* The stack as the loader wrote it: argc, argv, envp and the vector in a row
 * from the 16-byte aligned stack pointer; the strings above them in the
 * order arguments, environment, file name, the file name ending four bytes
 * below a page boundary; the vector in the order the loader gives it, the
 * same words /proc/self/auxv shows. */
static int role_stack(int argc, char **argv, char **envp)
{
	CHECK(((uintptr_t)(argv - 1) & 15) == 0, "stack pointer %p", (void *)(argv - 1));
	CHECK(*(long *)(argv - 1) == argc, "argc word %ld, argc %d", *(long *)(argv - 1), argc);
	static const char *const want_argv[] = { "probe", "one", "", "three" };
	CHECK(argc == 4, "argc %d", argc);
	for (int i = 0; i < argc && i < 4; i++)
		CHECK(!strcmp(argv[i], want_argv[i]), "argv[%d] '%s'", i, argv[i]);
	CHECK(envp == argv + argc + 1 && envp[0] && envp[1] && !envp[2],
	      "envp %p, argv end %p", (void *)envp, (void *)(argv + argc + 1));

	/* Strings packed in order: each starts right after the previous NUL. */
	char *next = argv[0];
	for (int i = 0; i < argc; i++) {
		CHECK(argv[i] == next, "argv[%d] at %p, expected %p", i, argv[i], next);
		next = argv[i] + strlen(argv[i]) + 1;
	}
	for (int i = 0; envp[i]; i++) {
		CHECK(envp[i] == next, "envp[%d] at %p, expected %p", i, envp[i], next);
		next = envp[i] + strlen(envp[i]) + 1;
	}
	const char *execfn = (const char *)getauxval(AT_EXECFN);
	CHECK(execfn == next && !strcmp(execfn, self), "AT_EXECFN %p '%s', expected %p '%s'",
	      execfn, execfn ? execfn : "", next, self);
	if (execfn == next)
		CHECK(((uintptr_t)(execfn + strlen(execfn) + 1 + 4) & (PAGE - 1)) == 0,
		      "file name ends at %p", execfn + strlen(execfn) + 1);

	/* The vector right after the environment's null word. */
	unsigned long *av = (unsigned long *)(envp + 3);
	static const unsigned long order[] = {
		AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT, AT_PHNUM, AT_BASE, AT_FLAGS,
		AT_ENTRY, AT_UID, AT_EUID, AT_GID, AT_EGID, AT_SECURE, AT_RANDOM, AT_EXECFN,
	};
	int n = 0;
	while (av[2 * n] != AT_NULL && n < 40)
		n++;
	int expect_n = sizeof order / sizeof order[0];
	/* A processor with a platform string adds it last. */
	CHECK(n == expect_n || (n == expect_n + 1 && av[2 * expect_n] == AT_PLATFORM),
	      "%d vector entries", n);
	for (int i = 0; i < expect_n && i < n; i++)
		CHECK(av[2 * i] == order[i], "vector entry %d is type %lu, expected %lu", i,
		      av[2 * i], order[i]);
	const struct { unsigned long type, value; } values[] = {
		{ AT_HWCAP, 0 }, { AT_PAGESZ, PAGE }, { AT_CLKTCK, 100 },
		{ AT_PHENT, sizeof(Elf32_Phdr) }, { AT_BASE, 0 }, { AT_FLAGS, 0 },
		{ AT_UID, getuid() }, { AT_EUID, geteuid() }, { AT_GID, getgid() },
		{ AT_EGID, getegid() }, { AT_SECURE, 0 },
	};
	for (size_t i = 0; i < sizeof values / sizeof values[0]; i++)
		CHECK(getauxval(values[i].type) == values[i].value, "type %lu value %lu, expected %lu",
		      values[i].type, getauxval(values[i].type), values[i].value);

	/* The 16 random bytes sit between the vector and the strings. */
	uintptr_t rnd = getauxval(AT_RANDOM);
	CHECK(rnd >= (uintptr_t)(av + 2 * n + 2) && rnd + 16 <= (uintptr_t)argv[0],
	      "AT_RANDOM %#lx outside %p..%p", (unsigned long)rnd, (void *)(av + 2 * n + 2),
	      argv[0]);
	const char *parent_random = getenv("ULVEK_EXEC_RANDOM");
	char hex[33];
	for (int i = 0; i < 16; i++)
		snprintf(hex + 2 * i, 3, "%02x", ((unsigned char *)rnd)[i]);
	CHECK(parent_random && strcmp(parent_random, hex), "random bytes %s repeat the parent's",
	      hex);

	/* /proc/self/auxv holds the same words, up to and with the end pair. */
	unsigned long file[84];
	int fd = open("/proc/self/auxv", O_RDONLY);
	ssize_t got = fd >= 0 ? read(fd, file, sizeof file) : -1;
	close(fd);
	CHECK(got == (ssize_t)((2 * n + 2) * sizeof(long)) && !memcmp(file, av, got),
	      "/proc/self/auxv: %zd bytes, vector %zu", got, (2 * n + 2) * sizeof(long));

	/* The special page is mapped and the stack area is named. */
	char maps[4096];
	fd = open("/proc/self/maps", O_RDONLY);
	got = fd >= 0 ? read(fd, maps, sizeof maps - 1) : -1;
	close(fd);
	maps[got > 0 ? got : 0] = '\0';
	CHECK(strstr(maps, "[vdso]") && strstr(maps, "[stack]"), "maps:\n%s", maps);
	CHECK(personality(0xffffffff) == 0, "personality %#x", personality(0xffffffff));
	return checks_failed != 0;
}

/* The interpreter of the script cases: prints its arguments, one a line. */
static int role_args(int argc, char **argv)
{
	for (int i = 0; i < argc; i++)
		printf("%s\n", argv[i]);
	return 0;
}

/* After an exec from a thread: one thread left, with the leader's ID. */
static int role_after_thread(void)
{
	const char *pid = getenv("ULVEK_EXEC_PID");
	CHECK(pid && atoi(pid) == getpid(), "pid %d, leader was %s", getpid(), pid ? pid : "?");
	CHECK(syscall(SYS_gettid) == getpid(), "tid %ld", (long)syscall(SYS_gettid));
	char status[1024];
	int fd = open("/proc/self/status", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
	close(fd);
	status[n > 0 ? n : 0] = '\0';
	CHECK(strstr(status, "\nThreads:\t1\n"), "status:\n%s", status);
	return checks_failed != 0;
}

/* A set-user-ID root program run by uid 1000: secure mode, not dumpable. */
static int role_secure(void)
{
	CHECK(getauxval(AT_SECURE) == 1, "AT_SECURE %lu", getauxval(AT_SECURE));
	CHECK(getuid() == 1000 && geteuid() == 0, "uid %d euid %d", getuid(), geteuid());
	CHECK(getauxval(AT_UID) == 1000 && getauxval(AT_EUID) == 0, "AT_UID %lu AT_EUID %lu",
	      getauxval(AT_UID), getauxval(AT_EUID));
	CHECK(prctl(PR_GET_DUMPABLE) == 0, "dumpable %d", prctl(PR_GET_DUMPABLE));
	return checks_failed != 0;
}

/* Run from a copy: the image may not be opened for writing while it runs;
 * with READ_IMPLIES_EXEC a readable mapping is executable. */
static int role_image(void)
{
	int fd = open("/proc/self/exe", O_WRONLY);
	CHECK(fd < 0 && errno == ETXTBSY, "own image opened for writing: fd %d, errno %d", fd, errno);
	CHECK(personality(READ_IMPLIES_EXEC) != -1, "personality: errno %d", errno);
	char *p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	static char maps[16384];
	int fd_maps = open("/proc/self/maps", O_RDONLY);
	ssize_t n = fd_maps >= 0 ? read(fd_maps, maps, sizeof maps - 1) : -1;
	close(fd_maps);
	maps[n > 0 ? n : 0] = 0;
	const char *perms = "";
	for (char *line = maps; *line;) {
		char *end;
		unsigned long lo = strtoul(line, &end, 16), hi = strtoul(end + 1, &end, 16);
		if ((unsigned long)p >= lo && (unsigned long)p < hi) {
			perms = end + 1;
			break;
		}
		line = strchr(line, '\n');
		if (!line)
			break;
		line++;
	}
	CHECK(!strncmp(perms, "r-x", 3), "a readable mapping with READ_IMPLIES_EXEC: '%.4s'", perms);
	return checks_failed != 0;
}

/* Started through a descriptor: the file name the program was given. */
static int role_execfn(void)
{
	const char *fn = (const char *)getauxval(AT_EXECFN);
	printf("%s\n", fn);
	return 0;
}

/* ---- The checks, run by the caller ---- */

/* Runs path with argv in a child whose environment selects a role; returns
 * the wait status, and what the child printed in out (if given). */
static int run_role(const char *path, char *const argv[], const char *role, const char *extra,
		    char *out, size_t outlen)
{
	char role_var[64], random_var[64] = "ULVEK_EXEC_RANDOM=";
	snprintf(role_var, sizeof role_var, "ULVEK_EXEC_ROLE=%s", role);
	const unsigned char *rnd = (const unsigned char *)getauxval(AT_RANDOM);
	for (int i = 0; i < 16; i++)
		snprintf(random_var + 18 + 2 * i, 3, "%02x", rnd[i]);
	char *envp[] = { role_var, random_var, (char *)extra, NULL };
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		close(p[0]);
		execve(path, argv, envp);
		_exit(100 + errno);
	}
	close(p[1]);
	size_t len = 0;
	ssize_t n;
	char sink[256];
	while ((n = read(p[0], out ? out + len : sink, out ? outlen - 1 - len : sizeof sink)) > 0)
		if (out)
			len += n;
	if (out)
		out[len] = '\0';
	close(p[0]);
	int status;
	waitpid(pid, &status, 0);
	return status;
}

static void stack_and_vector(void)
{
	char *argv[] = { "probe", "one", "", "three", NULL };
	char out[2048];
	int st = run_role(self, argv, "stack", NULL, out, sizeof out);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "stack probe: status %#x\n%s", st, out);
}

static void *exec_from_thread(void *arg)
{
	char **envp = arg;
	char *argv[] = { "after-thread", NULL };
	execve(self, argv, envp);
	_exit(100 + errno);
}

static __attribute__((noreturn)) void *block(void *arg)
{
	(void)arg;
	for (;;)
		pause();
}

/* The exec comes from a second thread (the leader must go, the caller takes
 * its ID) or from the leader while another thread runs. */
static void exec_with_threads(void)
{
	for (int from_thread = 0; from_thread < 2; from_thread++) {
		pid_t pid = fork();
		if (pid == 0) {
			static char pid_var[32], role[] = "ULVEK_EXEC_ROLE=after-thread";
			snprintf(pid_var, sizeof pid_var, "ULVEK_EXEC_PID=%d", getpid());
			static char *envp[] = { role, pid_var, NULL };
			pthread_t t;
			if (from_thread) {
				pthread_create(&t, NULL, exec_from_thread, envp);
				block(NULL);
			}
			pthread_create(&t, NULL, block, NULL);
			exec_from_thread(envp);
		}
		int st;
		CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0,
		      "exec %s: status %#x", from_thread ? "from a second thread" : "beside a thread",
		      st);
	}
}

static void scripts(void)
{
	char text[512], want[1024], out[2048];
	const char *s1 = at("s1"), *s2 = at("s2");
	/* A first line past byte 127 is cut there, not refused. */
	char long_arg[200], cut_arg[200];
	memset(long_arg, 'L', sizeof long_arg - 1);
	long_arg[sizeof long_arg - 1] = '\0';
	snprintf(cut_arg, sizeof cut_arg, "%.*s", 127 - 3 - (int)strlen(self), long_arg);
	const struct {
		const char *what, *line; /* printf format of (interpreter, long_arg) */
		const char *arg;         /* the one optional argument the interpreter gets */
	} cases[] = {
		{ "no argument", "#!%s\n", NULL },
		{ "one argument", "#!%s -x\n", "-x" },
		/* blanks around the name go; inner blanks stay in the one argument */
		{ "blanks", "#! \t%s  -x -y \t\n", "-x -y" },
		{ "long line", "#!%s %s\n", cut_arg },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		snprintf(text, sizeof text, cases[i].line, self, long_arg);
		CHECK(write_file(s1, text, strlen(text), 0755) == 0, "write %s", s1);
		char *argv[] = { "ignored", "a b", "c", NULL };
		int st = run_role(s1, argv, "args", NULL, out, sizeof out);
		snprintf(want, sizeof want, "%s\n%s%s%s\na b\nc\n", self,
			 cases[i].arg ? cases[i].arg : "", cases[i].arg ? "\n" : "", s1);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0 && !strcmp(out, want),
		      "%s: status %#x, got\n%swant\n%s", cases[i].what, st, out, want);
	}

	/* A script as interpreter: each level puts its own name in front. */
	snprintf(text, sizeof text, "#!%s inner\n", self);
	write_file(s1, text, strlen(text), 0755);
	snprintf(text, sizeof text, "#!%s outer\n", s1);
	write_file(s2, text, strlen(text), 0755);
	char *argv[] = { "ignored", "c", NULL };
	int st = run_role(s2, argv, "args", NULL, out, sizeof out);
	snprintf(want, sizeof want, "%s\ninner\n%s\nouter\n%s\nc\n", self, s1, s2);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0 && !strcmp(out, want),
	      "nested: status %#x, got\n%swant\n%s", st, out, want);

	/* Five scripts may precede the program; a sixth is too deep (the
	 * failing exec returns to its caller, here the child). */
	for (int depth = 1; depth <= 6; depth++) {
		char name[16], prev[16];
		snprintf(name, sizeof name, "c%d", depth);
		snprintf(prev, sizeof prev, "c%d", depth - 1);
		snprintf(text, sizeof text, "#!%s\n", depth == 1 ? self : at(prev));
		write_file(at(name), text, strlen(text), 0755);
	}
	st = run_role(at("c5"), argv, "args", NULL, out, sizeof out);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "five scripts: status %#x", st);
	st = run_role(at("c6"), argv, "args", NULL, NULL, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 100 + ELOOP, "six scripts: status %#x", st);
}

/* Failures before the point of no return: execve returns in the caller.
 * Every target would run this program in a role that fails, so an exec
 * that wrongly succeeds still shows. */
static void failed_execs(void)
{
	static char big[MAX_ARG_STRLEN + 1], fits[MAX_ARG_STRLEN];
	memset(big, 'q', MAX_ARG_STRLEN);
	memset(fits, 'q', MAX_ARG_STRLEN - 1);
	char *too_long[] = { "x", big, NULL }, *longest[] = { "true", fits, NULL };
	/* 17 strings of 128 KiB exceed a quarter of the 8 MiB stack limit. */
	struct rlimit stack = { 8 << 20, RLIM_INFINITY };
	CHECK(setrlimit(RLIMIT_STACK, &stack) == 0, "setrlimit: errno %d", errno);
	char *too_many[20] = { "x" };
	for (int i = 1; i < 18; i++)
		too_many[i] = fits;
	char *plain[] = { "x", NULL }, role[] = "ULVEK_EXEC_ROLE=unexpected";
	char *envp[] = { role, NULL };

	unsigned char header[64];
	int fd = open(self, O_RDONLY);
	CHECK(read(fd, header, sizeof header) == sizeof header, "read own header");
	close(fd);
	write_file(at("short-elf"), header, 30, 0755);
	unsigned char bad_class[sizeof header];
	memcpy(bad_class, header, sizeof header);
	bad_class[EI_CLASS] = ELFCLASS64;
	write_file(at("elf64"), bad_class, sizeof bad_class, 0755);
	write_file(at("text"), "echo hello\n", 11, 0755);
	write_file(at("empty"), "", 0, 0755);
	char script[300];
	snprintf(script, sizeof script, "#!%s\n", self);
	write_file(at("noexec"), script, strlen(script), 0644);
	write_file(at("busy"), script, strlen(script), 0755);
	mkdir(at("dir"), 0755);
	int busy = open(at("busy"), O_WRONLY);

	const struct {
		const char *what, *path;
		char **argv;
		int err;
	} cases[] = {
		{ "string of 131072 characters", self, too_long, E2BIG },
		{ "strings past a quarter of the stack limit", self, too_many, E2BIG },
		{ "truncated ELF header", at("short-elf"), plain, ENOEXEC },
		{ "64-bit ELF class", at("elf64"), plain, ENOEXEC },
		{ "text without #!", at("text"), plain, ENOEXEC },
		{ "empty file", at("empty"), plain, ENOEXEC },
		{ "no execute permission", at("noexec"), plain, EACCES },
		{ "directory", at("dir"), plain, EACCES },
		{ "open for writing", at("busy"), plain, ETXTBSY },
		{ "argv not readable", self, (char **)16, EFAULT },
	};
	pid_t me = getpid();
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		errno = 0;
		int r = execve(cases[i].path, cases[i].argv, envp);
		CHECK(r == -1 && errno == cases[i].err, "%s: errno %d, expected %d", cases[i].what,
		      errno, cases[i].err);
	}
	CHECK(getpid() == me, "the caller is still itself");
	close(busy);
	/* One string of 131071 characters still fits. */
	int st = run_role("/bin/true", longest, "none", NULL, NULL, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "131071 characters: status %#x", st);
}

/* With no stack limit an exec may gather 16 MiB of strings (one string of
 * 128 KiB named 128 times): while it does, they count as the caller's
 * resident memory, which is what the OOM killer weighs. */
static void strings_charged(void)
{
	static char one[MAX_ARG_STRLEN];
	static char *argv[130];
	memset(one, 's', sizeof one - 1);
	argv[0] = "true";
	for (int i = 1; i < 129; i++)
		argv[i] = one;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit unlimited = { RLIM_INFINITY, RLIM_INFINITY };
		setrlimit(RLIMIT_STACK, &unlimited);
		execv("/bin/true", argv);
		_exit(100 + errno);
	}
	char path[48], text[128];
	snprintf(path, sizeof path, "/proc/%d/statm", pid);
	long most = 0;
	int st = 0, reaped = 0;
	for (int round = 0; round < 100000 && !reaped; round++) {
		int fd = open(path, O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
		if (fd >= 0)
			close(fd);
		if (n <= 0)
			break;
		text[n] = 0;
		char *end;
		strtol(text, &end, 10);
		long resident = strtol(end, NULL, 10);
		if (resident > most)
			most = resident;
		if (most > 2048)
			break;
		reaped = waitpid(pid, &st, WNOHANG) == pid;
	}
	if (!reaped)
		waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "16 MiB of strings: status %#x", st);
	CHECK(most > 2048, "resident pages seen during the copy: %ld", most);
}

/* execveat with a relative name of the longest length a path may have: the
 * program's file name, "/dev/fd/N/" and that name, is longer still and
 * reaches the program whole. */
static void long_name_through_fd(void)
{
	enum { DEPTH = 15 };
	char comp[256];
	memset(comp, 'd', 255);
	comp[255] = '\0';
	static char rel[4096];
	int fds[DEPTH + 1];
	fds[0] = open(dir, O_DIRECTORY | O_RDONLY);
	size_t len = 0;
	for (int i = 0; i < DEPTH; i++) {
		CHECK(mkdirat(fds[i], comp, 0755) == 0, "mkdirat level %d: errno %d", i, errno);
		fds[i + 1] = openat(fds[i], comp, O_DIRECTORY | O_RDONLY);
		memcpy(rel + len, comp, 255);
		rel[len + 255] = '/';
		len += 256;
	}
	CHECK(symlinkat(self, fds[DEPTH], comp) == 0, "symlinkat: errno %d", errno);
	memcpy(rel + len, comp, 255);
	len += 255;
	rel[len] = '\0';

	char *argv[] = { "execfn", NULL }, role[] = "ULVEK_EXEC_ROLE=execfn";
	char *envp[] = { role, NULL };
	int p[2];
	CHECK(pipe(p) == 0, "pipe");
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		syscall(SYS_execveat, fds[0], rel, argv, envp, 0);
		_exit(100 + errno);
	}
	close(p[1]);
	static char out[8192], want[8192];
	size_t got = 0;
	ssize_t n;
	while ((n = read(p[0], out + got, sizeof out - 1 - got)) > 0)
		got += n;
	out[got] = '\0';
	close(p[0]);
	int st;
	waitpid(pid, &st, 0);
	snprintf(want, sizeof want, "/dev/fd/%d/%s\n", fds[0], rel);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0 && !strcmp(out, want),
	      "long name: status %#x, %zu bytes back, expected %zu", st, got, strlen(want));

	unlinkat(fds[DEPTH], comp, 0);
	for (int i = DEPTH; i > 0; i--) {
		close(fds[i]);
		unlinkat(fds[i - 1], comp, AT_REMOVEDIR);
	}
	close(fds[0]);
}

/* A copy of this program at path, mode 0755. */
static void copy_self(const char *path)
{
	int in = open(self, O_RDONLY), out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	char buf[4096];
	ssize_t n;
	while ((n = read(in, buf, sizeof buf)) > 0)
		write(out, buf, n);
	close(in);
	close(out);
}

/* A program's image stays closed to writers while it runs (its own image
 * too), and opens to them once it has gone. */
static void running_image(void)
{
	int fd = open(self, O_WRONLY);
	CHECK(fd < 0 && errno == ETXTBSY, "the running image opened for writing: fd %d, errno %d", fd, errno);
	const char *copy = at("image");
	copy_self(copy);
	char *argv[] = { "image", NULL };
	int st = run_role(copy, argv, "image", NULL, NULL, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the copy's checks: status %#x", st);
	fd = open(copy, O_WRONLY);
	CHECK(fd >= 0, "the image after its run opened for writing: errno %d", errno);
	close(fd);
	/* Forks that came and went took and gave back their own denials. */
	fd = open(self, O_WRONLY);
	CHECK(fd < 0 && errno == ETXTBSY, "the running image after forks: fd %d, errno %d", fd, errno);
}

/* A set-user-ID copy of this program, owned by root, run by uid 1000. */
static void set_user_id(void)
{
	const char *copy = at("suid");
	copy_self(copy);
	CHECK(chown(copy, 0, 0) == 0 && chmod(copy, 04755) == 0, "chmod: errno %d", errno);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(80);
		char *argv[] = { "suid", NULL }, role[] = "ULVEK_EXEC_ROLE=secure";
		char *envp[] = { role, NULL };
		execve(copy, argv, envp);
		_exit(100 + errno);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "set-user-ID run: status %#x", st);
}

int main(int argc, char **argv, char **envp)
{
	const char *role = getenv("ULVEK_EXEC_ROLE");
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	self[n > 0 ? n : 0] = '\0';
	if (role) {
		if (!strcmp(role, "stack"))
			return role_stack(argc, argv, envp);
		if (!strcmp(role, "args"))
			return role_args(argc, argv);
		if (!strcmp(role, "after-thread"))
			return role_after_thread();
		if (!strcmp(role, "secure"))
			return role_secure();
		if (!strcmp(role, "image"))
			return role_image();
		if (!strcmp(role, "execfn"))
			return role_execfn();
		printf("exec: unexpected run as '%s'\n", role);
		return 99;
	}
	const char *tmp = getenv("TMPDIR");
	snprintf(dir, sizeof dir, "%s/exec.XXXXXX", tmp ? tmp : "/tmp");
	/* uid 1000 runs a program from here: the directory must be searchable */
	if (!mkdtemp(dir) || chmod(dir, 0755)) {
		perror("mkdtemp");
		return 1;
	}
	stack_and_vector();
	exec_with_threads();
	scripts();
	failed_execs();
	set_user_id();
	running_image();
	long_name_through_fd();
	strings_charged();
	char cmd[96];
	snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
	system(cmd);
	return finish("exec");
}
