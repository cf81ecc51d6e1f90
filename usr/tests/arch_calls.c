/* The processor's own calls and traps. Hostile arguments from an
 * unprivileged user: cacheflush over unmapped and inaccessible ranges, and
 * system calls made with the stack pointer in kernel space (each case in a
 * child as uid 1000; the kernel must answer with an error and live). Then
 * the emulated pieces: the processor ID read from user mode, the FP-mode
 * prctl, an FP store to a read-only page, a tracer's view of the FP registers, and the "mips" debugfs files. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

#define ICACHE 1
#define DCACHE 2
#define BCACHE 3

static int drop_privileges(void)
{
	return setgid(1000) || setuid(1000);
}

/* Runs fn in a child as uid 1000 and returns its wait status. */
static int as_user(int (*fn)(void *), void *arg)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_privileges())
			_exit(99);
		_exit(fn(arg));
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

static long cacheflush_(void *addr, unsigned long bytes, int cache)
{
	long r = syscall(SYS_cacheflush, addr, bytes, cache);
	return r < 0 ? -errno : r;
}

static int cacheflush_cases(void *unused)
{
	(void)unused;
	int bad = 0;
	long page = sysconf(_SC_PAGESIZE);
	char *m = mmap(0, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		return 98;
	memset(m, 1, 3 * page);
	/* The middle page inaccessible, the last one unmapped. */
	mprotect(m + page, page, PROT_NONE);
	munmap(m + 2 * page, page);
	static const struct {
		long first, pages;
		int cache;
		long want;
	} cases[] = {
		{ 0, 1, ICACHE, 0 }, { 0, 1, DCACHE, 0 }, { 0, 1, BCACHE, 0 },
		{ 1, 1, ICACHE, -EFAULT }, { 1, 1, DCACHE, -EFAULT }, { 1, 1, BCACHE, -EFAULT },
		{ 2, 1, ICACHE, -EFAULT }, { 2, 1, DCACHE, -EFAULT }, { 2, 1, BCACHE, -EFAULT },
		{ 0, 3, ICACHE, -EFAULT }, { 0, 3, DCACHE, -EFAULT },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		long r = cacheflush_(m + cases[i].first * page, cases[i].pages * page, cases[i].cache);
		if (r != cases[i].want) {
			printf("cacheflush case %u: %ld, want %ld\n", i, r, cases[i].want);
			bad++;
		}
	}
	/* Kernel addresses, and a range that wraps into them. */
	if (cacheflush_((void *)0x80001000, 64, BCACHE) != -EFAULT ||
	    cacheflush_((void *)0x7ffffff0, 0x20, DCACHE) != -EFAULT) {
		printf("kernel range accepted\n");
		bad++;
	}
	/* Addresses that were never mapped at all. */
	if (cacheflush_((void *)0x10000, 256, ICACHE) != -EFAULT) {
		printf("unmapped low range accepted\n");
		bad++;
	}
	return bad;
}

/* A system call with sp at addr: o32 reads arguments 5 to 8 from sp + 16.
 * getpid ignores them, so only the argument fetch can fail. The previous
 * sp is kept in a static register the kernel restores. */
static long syscall_with_sp(uint32_t addr)
{
	long v0, a3;
	__asm__ __volatile__(
		"	move	$s0, $sp\n"
		"	move	$sp, %2\n"
		"	li	$v0, %3\n"
		"	syscall\n"
		"	move	$sp, $s0\n"
		"	move	%0, $v0\n"
		"	move	%1, $a3\n"
		: "=r"(v0), "=r"(a3)
		: "r"(addr), "i"(SYS_getpid)
		: "s0", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
		  "t8", "t9", "memory");
	return a3 ? -v0 : v0;
}

static int bad_stack_cases(void *unused)
{
	(void)unused;
	static const uint32_t sps[] = {
		0xbefffff0, /* the uncached segment: device registers */
		0x80000000, /* the cached segment */
		0x7ffffff0, /* the arguments reach past the user limit */
		0xffffffe0, /* wraps to a low address */
		0x00001000, /* user space, unmapped */
	};
	int bad = 0;
	for (unsigned i = 0; i < sizeof sps / sizeof sps[0]; i++) {
		long r = syscall_with_sp(sps[i]);
		if (r != -EFAULT) {
			printf("sp %#x: %ld\n", sps[i], r);
			bad++;
		}
	}
	/* A good stack still works. */
	static uint32_t stack[16];
	if (syscall_with_sp((uint32_t)&stack[8]) != getpid()) {
		printf("good stack failed\n");
		bad++;
	}
	return bad;
}

/* The processor ID, which user mode may read (the kernel completes the
 * privileged move): the core's company and implementation. */
static void processor_id(void)
{
	uint32_t prid = 0;
	__asm__ __volatile__("mfc0 %0, $15" : "=r"(prid));
	CHECK(((prid >> 8) & 0xffff) == 0x02a0, "PRId %#x", prid);
}

#ifndef PR_SET_FP_MODE
#define PR_SET_FP_MODE 45
#define PR_GET_FP_MODE 46
#endif

/* The emulator has the 32-bit register layout only: that mode is the one
 * reported and the one that can be set. */
static void fp_mode_prctl(void)
{
	CHECK(prctl(PR_GET_FP_MODE, 0, 0, 0, 0) == 0, "get: errno %d", errno);
	CHECK(prctl(PR_SET_FP_MODE, 0, 0, 0, 0) == 0, "set 0: errno %d", errno);
	static const unsigned long refused[] = { 1, 2, 3, 4 };
	for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++)
		CHECK(prctl(PR_SET_FP_MODE, refused[i], 0, 0, 0) == -1 && errno == EOPNOTSUPP, "set %lu: errno %d",
		      refused[i], errno);
	CHECK(prctl(PR_GET_FP_MODE, 0, 0, 0, 0) == 0, "mode kept");
}

static sigjmp_buf fault_jump;
static volatile int fault_code;

static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	fault_code = si->si_code;
	siglongjmp(fault_jump, 1);
}

/* An emulated FP store to a read-only page is an access error, as an
 * integer store there is; one to no mapping at all is a mapping error. */
static void fp_store_faults(void)
{
	struct sigaction sa = { 0 }, old;
	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSEGV, &sa, &old);
	char *ro = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct {
		void *addr;
		int code;
	} cases[] = { { ro, SEGV_ACCERR }, { (void *)0x10000, SEGV_MAPERR } };
	for (unsigned i = 0; i < 2; i++) {
		fault_code = 0;
		if (!sigsetjmp(fault_jump, 1))
			__asm__ __volatile__("swc1 $f0, 0(%0)" : : "r"(cases[i].addr) : "memory");
		CHECK(fault_code == cases[i].code, "case %u: si_code %d", i, fault_code);
	}
	sigaction(SIGSEGV, &old, 0);
	munmap(ro, 4096);
}

/* A tracer reads the FP registers the traced program set, and writing one
 * of them changes only that one. */
static void traced_fp_registers(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		uint32_t a = 0x3fc00000, b = 0x40490fdb;
		__asm__ __volatile__("mtc1 %0, $f2\n\tmtc1 %1, $f3" : : "r"(a), "r"(b) : "$f2", "$f3");
		raise(SIGSTOP);
		uint32_t x, y;
		__asm__ __volatile__("mfc1 %0, $f2\n\tmfc1 %1, $f3" : "=r"(x), "=r"(y));
		_exit(x == 0x11111111 && y == b ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFSTOPPED(status), "stopped %#x", status);
	errno = 0;
	long f2 = ptrace(PTRACE_PEEKUSER, pid, (void *)(32 + 2), 0);
	long f3 = ptrace(PTRACE_PEEKUSER, pid, (void *)(32 + 3), 0);
	CHECK(errno == 0 && (uint32_t)f2 == 0x3fc00000 && (uint32_t)f3 == 0x40490fdb, "peek %#lx %#lx", f2, f3);
	uint32_t block[66];
	memset(block, 0, sizeof block);
	CHECK(ptrace(PTRACE_GETFPREGS, pid, 0, block) == 0, "getfpregs: errno %d", errno);
	CHECK(block[4] == 0x3fc00000 && block[5] == 0x40490fdb, "block %#x %#x", block[4], block[5]);
	CHECK(ptrace(PTRACE_POKEUSER, pid, (void *)(32 + 2), (void *)0x11111111) == 0, "poke: errno %d", errno);
	ptrace(PTRACE_CONT, pid, 0, 0);
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child saw its registers: %#x", status);
}

static long read_number(const char *path)
{
	char text[32] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	return n > 0 ? strtol(text, 0, 10) : -1;
}

static void unaligned_accesses(long count_before);

/* The architecture's debugfs files: the unaligned-access policy and count,
 * and the emulator's statistics, which count what was just emulated. */
static void mips_debugfs(void)
{
	mkdir("/tmp/dbg", 0700);
	if (!CHECK(mount("none", "/tmp/dbg", "debugfs", 0, 0) == 0, "mount debugfs: errno %d", errno))
		return;
	CHECK(read_number("/tmp/dbg/mips/unaligned_action") == 0, "unaligned_action");
	long unaligned = read_number("/tmp/dbg/mips/unaligned_instructions");
	CHECK(unaligned >= 0, "unaligned_instructions");
	unaligned_accesses(unaligned);
	long before = read_number("/tmp/dbg/mips/fpuemustats/emulated");
	volatile double x = 1.0;
	for (int i = 0; i < 10; i++)
		x = x * 1.5;
	long after = read_number("/tmp/dbg/mips/fpuemustats/emulated");
	CHECK(before >= 0 && after >= before + 10, "emulated %ld -> %ld", before, after);
	CHECK(read_number("/tmp/dbg/mips/fpuemustats/ieee754_invalidop") >= 0, "invalidop");
	umount("/tmp/dbg");
}

/* An unaligned word load: the kernel emulates it (counted in the debugfs
 * file) for every program from the start, as a user's child inherits it;
 * after sysmips(MIPS_FIXADE, 0) the same load gets SIGBUS. */
static int unaligned_load(void *arg)
{
	static uint8_t bytes[8] = {0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0};
	if (arg && syscall(SYS_sysmips, 7, 0, 0, 0) != 0)
		return 3;
	uint32_t v;
	/* A plain lw: the compiler would split a load it knows is unaligned. */
	__asm__ volatile("lw %0, 0(%1)" : "=r"(v) : "r"(bytes + 1) : "memory");
	return v == 0x44332211 ? 0 : 2;
}

static void unaligned_accesses(long count_before)
{
	int status = as_user(unaligned_load, NULL);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unaligned load of a new program: status %#x", status);
	long after = read_number("/tmp/dbg/mips/unaligned_instructions");
	CHECK(after > count_before, "unaligned_instructions %ld -> %ld", count_before, after);
	status = as_user(unaligned_load, "no fix-up");
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS, "without the fix-up: status %#x", status);
}

/* The board's Ethernet MAC is declared to the device model for its
 * driver, with its register window and both interrupt lines. */
static void platform_devices(void)
{
	struct stat st;
	mkdir("/tmp/sys", 0700);
	if (!CHECK(mount("sysfs", "/tmp/sys", "sysfs", 0, 0) == 0, "mount sysfs: errno %d", errno))
		return;
	CHECK(stat("/tmp/sys/bus/platform/devices/bcmgenet.0", &st) == 0, "bcmgenet.0: errno %d", errno);
	CHECK(stat("/tmp/sys/bus/platform/devices/bcmgenet.1", &st) == -1, "no second port");
	umount("/tmp/sys");
}

int main(void)
{
	int status = as_user(cacheflush_cases, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "cacheflush cases: status %#x", status);
	status = as_user(bad_stack_cases, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "bad stack cases: status %#x", status);
	processor_id();
	fp_mode_prctl();
	fp_store_faults();
	traced_fp_registers();
	mips_debugfs();
	platform_devices();
	return finish("arch_calls");
}
