/* System-call filters and socket filters on the box: a table of classic
 * programs the checker must refuse or take, socket filters dropping and
 * truncating UDP datagrams on the loopback device (with the lock and the
 * read-back), strict mode, every filter action with its result, filters
 * stacked and inherited across fork, the privilege rule, hostile pointers
 * and lengths, thread synchronisation, attaches racing on both CPUs, and
 * the cost of a filter per system call. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <filter.h>
#include <seccomp.h>
#include "check.h"
#include "netprog.h"
#include "sysfile.h"

#define NR_seccomp 4352
/* On MIPS, addresses from 0x80000000 up belong to the kernel, so a user pointer here must be
   refused with EFAULT and never followed. */
#define KERNEL_ADDR ((void *)0x80001000)
#define USER 1000

/* Works on true arrays only; on a pointer parameter it would divide the pointer's size, which is
   why install() and attach() take a count. */
#define LEN(a) (sizeof(a) / sizeof((a)[0]))

static long sc(unsigned op, unsigned flags, const void *args)
{
	/* Goes through syscall(), so a refusal comes back as -1 with the reason in errno. A
	   thread-synchronising install can also answer with a positive thread id, so callers compare
	   with 0, not just with -1. */
	return syscall(NR_seccomp, op, flags, args);
}

static long install(const struct sock_filter *insns, unsigned n, unsigned flags)
{
	/* The cast drops const only because the descriptor's field lacks it. The count is a 16-bit
	   field, which still holds the deliberately oversized 4097. */
	struct sock_fprog prog = { (unsigned short)n, (struct sock_filter *)insns };
	return sc(SECCOMP_SET_MODE_FILTER, flags, &prog);
}

/* A filter giving `action` to call `nr` and allowing the rest. */
static long install_rule_flags(int nr, unsigned action, unsigned flags)
{
	/* The word at offset 0 of the seccomp record is the call number. On a match the jump skips
	   nothing and reaches `action`; otherwise it skips one instruction and lands on the allow. */
	struct sock_filter f[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, action),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	return install(f, LEN(f), flags);
}

static long install_rule(int nr, unsigned action)
{
	return install_rule_flags(nr, action, 0);
}

/* Runs fn in a child with no_new_privs set; the child's wait status. */
static int in_child(int (*fn)(void))
{
	/* Flushed before the fork, or text still buffered would be copied into the child and could be
	   printed twice. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		/* The child counts its own checks from zero, so a function returning checks_failed reports
		   only what failed inside it, not failures inherited from the parent. */
		checks_run = checks_failed = 0;
		prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
		_exit(fn());
	}
	/* If waitpid fails, status stays -1, which exited_ok() does not accept as a clean exit. */
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

static int exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
static int killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

/* ---- The classic checker, through socket filters ---- */

struct case_prog {
	/* `len` is kept apart from the array so that a case can claim zero instructions while still
	   pointing at a real one. `err` is the expected errno, with 0 for a program that must be
	   accepted. */
	const char *name;
	struct sock_filter insns[6];
	unsigned len;
	int err;
};

static void checker_table(void)
{
	/* Jump offsets count from the next instruction: a jump of 1 at index 0 of a two-instruction
	   program lands on index 2, just past the end. The code 0x106 has the low byte of a valid
	   constant return, so a checker looking at one byte would take it. In the last scratch case
	   the true branch stores at index 1 and jumps from 2 to 4, while the false branch stores at
	   index 3 and falls into 4, so word 2 is set either way. */
	static const struct case_prog cases[] = {
		{ "return only", { BPF_STMT(BPF_RET | BPF_K, 0xffff) }, 1, 0 },
		{ "jump past the end", { BPF_STMT(BPF_JMP | BPF_JA, 1), BPF_STMT(BPF_RET | BPF_K, 0) }, 2, EINVAL },
		{ "branch past the end",
		  { BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2), BPF_STMT(BPF_RET | BPF_K, 0),
		    BPF_STMT(BPF_RET | BPF_K, 1) }, 3, EINVAL },
		{ "division by constant zero",
		  { BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "remainder by constant zero",
		  { BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "division by a register", { BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, 0 },
		{ "no return at the end", { BPF_STMT(BPF_LD | BPF_IMM, 1) }, 1, EINVAL },
		{ "unknown code", { BPF_STMT(0xff, 0), BPF_STMT(BPF_RET | BPF_K, 0) }, 2, EINVAL },
		{ "code above a byte", { BPF_STMT(0x106, 0) }, 1, EINVAL },
		{ "return of X", { BPF_STMT(BPF_RET | BPF_X, 0) }, 1, EINVAL },
		{ "scratch word 16", { BPF_STMT(BPF_ST, 16), BPF_STMT(BPF_RET | BPF_K, 0) }, 2, EINVAL },
		{ "scratch read before write", { BPF_STMT(BPF_LD | BPF_MEM, 3), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "scratch written on one path only",
		  { BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), BPF_STMT(BPF_ST, 2),
		    BPF_STMT(BPF_LDX | BPF_MEM, 2), BPF_STMT(BPF_RET | BPF_A, 0) }, 4, EINVAL },
		{ "scratch written on both paths",
		  { BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2), BPF_STMT(BPF_ST, 2), BPF_STMT(BPF_JMP | BPF_JA, 1),
		    BPF_STMT(BPF_STX, 2), BPF_STMT(BPF_LD | BPF_MEM, 2), BPF_STMT(BPF_RET | BPF_A, 0) }, 6, 0 },
		{ "no instructions", { BPF_STMT(BPF_RET | BPF_K, 0) }, 0, EINVAL },
	};
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	for (unsigned i = 0; i < LEN(cases); i++) {
		/* One socket serves the whole table: an accepted program simply replaces the one attached
		   before it. */
		struct sock_fprog p = { (unsigned short)cases[i].len, (struct sock_filter *)cases[i].insns };
		int r = setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p));
		int err = r ? errno : 0;
		CHECK(err == cases[i].err, "%s: error %d, expected %d", cases[i].name, err, cases[i].err);
	}
	/* Too long, and hostile pointers and lengths. */
	static struct sock_filter big[BPF_MAXINSNS + 1];
	/* Each instruction is a valid return, so length is the only ground left for refusing the
	   program. */
	for (unsigned i = 0; i < LEN(big); i++)
		big[i] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, 0);
	struct sock_fprog p = { BPF_MAXINSNS + 1, big };
	CHECK(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p)) == -1 && errno == EINVAL, "4097: %d", errno);
	/* The longest program is longer than a socket's default option
	 * memory pays for: it is refused there, and accepted with room. */
	p.len = BPF_MAXINSNS;
	CHECK(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p)) == -1 && errno == ENOMEM, "4096 in 10 KiB: %d",
	      errno);
	/* 4096 instructions of 8 bytes take 32 KiB, more than the default allowance. The old value is
	   saved first because the setting belongs to the system and outlives this process. */
	const char *optmem = "/proc/sys/net/core/optmem_max";
	char was[32];
	CHECK(read_setting(optmem, was, sizeof was) > 0 && write_setting(optmem, "131072\n") == 0, "optmem_max raised");
	CHECK(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p)) == 0, "4096: %d", errno);
	write_setting(optmem, was);
	/* The length stays at 4096, which was just accepted, so the address of the instructions is
	   what fails here. The next call moves the bad address to the descriptor itself, and the last
	   gives an option length too short to hold a descriptor. */
	p.filter = KERNEL_ADDR;
	CHECK(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p)) == -1 && errno == EFAULT, "kernel: %d", errno);
	CHECK(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, KERNEL_ADDR, sizeof(p)) == -1 && errno == EFAULT,
	      "kernel descriptor: %d", errno);
	CHECK(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &p, 4) == -1 && errno == EINVAL, "short: %d", errno);
	close(s);
}

/* ---- Socket filters on UDP ---- */

static int udp_pair(int *rx, int *tx)
{
	/* The port is left at zero, so the kernel picks a free one at bind. getsockname then writes it
	   back into `a`, and only after that can the sender connect to it. The loopback device must
	   already be up. */
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t al = sizeof(a);
	*rx = socket(AF_INET, SOCK_DGRAM, 0);
	*tx = socket(AF_INET, SOCK_DGRAM, 0);
	if (bind(*rx, (struct sockaddr *)&a, sizeof(a)) || getsockname(*rx, (struct sockaddr *)&a, &al) ||
	    connect(*tx, (struct sockaddr *)&a, sizeof(a)))
		return -1;
	return 0;
}

static int attach(int s, const struct sock_filter *f, unsigned n)
{
	/* Gives the errno itself, or 0 on success, unlike install(), which gives -1 and leaves the
	   reason in errno. */
	struct sock_fprog p = { (unsigned short)n, (struct sock_filter *)f };
	return setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p)) ? errno : 0;
}

/* The next datagram's length, or -1 when none is queued. */
static int next_len(int s, char *buf, unsigned size)
{
	/* Does not wait: with an empty queue it fails with EAGAIN, which is how the tests tell that a
	   datagram was dropped. */
	return (int)recv(s, buf, size, MSG_DONTWAIT);
}

static void socket_filters(void)
{
	int rx, tx;
	char buf[64];
	if (!CHECK(udp_pair(&rx, &tx) == 0, "udp pair: %d", errno))
		return;
	/* Drop datagrams whose first byte is 'D': the IP header's length from
	 * its first byte (MSH), then the payload behind the UDP header. */
	struct sock_filter drop_d[] = {
		BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, (unsigned)SKF_NET_OFF),
		BPF_STMT(BPF_LD | BPF_B | BPF_IND, (unsigned)SKF_NET_OFF + 8),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 'D', 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 0),
		BPF_STMT(BPF_LD | BPF_B | BPF_ABS, (unsigned)SKF_NET_OFF + 9),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
		BPF_STMT(BPF_RET | BPF_K, 0),
	};
	/* With a plain 20-byte IP header X is 20, so the indexed load reads byte 28 of the packet, the
	   first one behind the 8-byte UDP header. A 'D' falls into the return of 0, which drops the
	   datagram; other datagrams go on to the protocol byte, and for UDP the huge return value
	   keeps them whole. */
	CHECK(attach(rx, drop_d, LEN(drop_d)) == 0, "attach: %d", errno);
	send(tx, "Drop me", 7, 0);
	send(tx, "Keep me", 7, 0);
	/* The datagram sent second must come out first, which shows that the earlier one never entered
	   the queue. */
	int n = next_len(rx, buf, sizeof buf);
	CHECK(n == 7 && memcmp(buf, "Keep me", 7) == 0, "first kept: %d %.7s", n, buf);
	CHECK(next_len(rx, buf, sizeof buf) == -1 && errno == EAGAIN, "dropped datagram arrived");

	/* Truncate: keep all but the last 3 bytes; a negative constant
	 * compared as unsigned. */
	struct sock_filter trunc[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0xfffffff0, 2, 0),
		BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 3),
		BPF_STMT(BPF_RET | BPF_A, 0),
		BPF_STMT(BPF_RET | BPF_K, 0),
	};
	/* This replaces drop_d on the same socket. The jump to the dropping return needs a length of
	   at least 0xfffffff0 unsigned. Read as signed that constant is -16, every ordinary length
	   would pass the test, and the ten-byte datagram would vanish instead of arriving as seven
	   bytes. */
	CHECK(attach(rx, trunc, LEN(trunc)) == 0, "attach truncate: %d", errno);
	send(tx, "0123456789", 10, 0);
	n = next_len(rx, buf, sizeof buf);
	CHECK(n == 7 && memcmp(buf, "0123456", 7) == 0, "truncated to %d", n);
	/* Datagrams larger than a page, cut near their end and deep inside. */
	static char big[40000], big_in[40000];
	for (unsigned i = 0; i < sizeof big; i++)
		big[i] = (char)(i * 7);
	/* Asks for 256 KiB of buffer, since a datagram that does not fit in the receive buffer is
	   dropped and would look like the filter's doing. */
	int rcvbuf = 1 << 18;
	setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
	CHECK(send(tx, big, 20000, 0) == 20000, "send big: %d", errno);
	n = next_len(rx, big_in, sizeof big_in);
	CHECK(n == 20000 - 3 && memcmp(big, big_in, (size_t)n) == 0, "big truncated to %d", n);
	/* A local datagram socket has no IP or UDP headers, so the length the program sees is the
	   payload alone, and it runs the same filter on sizes up to the full 40000 bytes. */
	int pair[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
	setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
	setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
	CHECK(attach(pair[1], trunc, LEN(trunc)) == 0, "attach to a local socket: %d", errno);
	/* Each size is what must remain: cuts[i] + 3 bytes are sent and the filter takes off 3. The
	   first entry therefore sends the whole 40000-byte array and expects 39997. */
	unsigned cuts[] = { sizeof big - 3, 30000, 19000, 100 };
	for (unsigned i = 0; i < LEN(cuts); i++) {
		CHECK(send(pair[0], big, cuts[i] + 3, 0) == (int)cuts[i] + 3, "local send: %d", errno);
		n = next_len(pair[1], big_in, sizeof big_in);
		CHECK(n == (int)cuts[i] && memcmp(big, big_in, (size_t)n) == 0, "local %u truncated to %d", cuts[i], n);
	}
	close(pair[0]);
	close(pair[1]);

	/* Read back, lock, detach. */
	struct sock_filter back[8];
	/* A length of 0 only asks for the size, and nothing is copied to `back`. The answer counts
	   instructions, not bytes: 5 for `trunc`. */
	socklen_t len = 0;
	CHECK(getsockopt(rx, SOL_SOCKET, SO_GET_FILTER, back, &len) == 0 && len == LEN(trunc), "count %u", len);
	/* Room for 8 instructions, again not bytes. The comparison shows that the program is handed
	   back exactly as it was attached. */
	len = LEN(back);
	CHECK(getsockopt(rx, SOL_SOCKET, SO_GET_FILTER, back, &len) == 0 && len == LEN(trunc) &&
	      memcmp(back, trunc, sizeof trunc) == 0, "read back %u", len);
	int one = 1, zero = 0;
	/* The lock cannot be undone on this socket: attaching, detaching and unlocking all fail with
	   EPERM afterwards. That is why the detach tests below start from a new pair. */
	CHECK(setsockopt(rx, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) == 0, "lock");
	CHECK(attach(rx, drop_d, LEN(drop_d)) == EPERM, "attach while locked");
	CHECK(setsockopt(rx, SOL_SOCKET, SO_DETACH_FILTER, &one, sizeof one) == -1 && errno == EPERM, "detach locked");
	CHECK(setsockopt(rx, SOL_SOCKET, SO_LOCK_FILTER, &zero, sizeof zero) == -1 && errno == EPERM, "unlock");
	close(rx);
	close(tx);
	udp_pair(&rx, &tx);
	CHECK(setsockopt(rx, SOL_SOCKET, SO_DETACH_FILTER, &one, sizeof one) == -1 && errno == ENOENT, "detach none");
	CHECK(attach(rx, drop_d, LEN(drop_d)) == 0 &&
	      setsockopt(rx, SOL_SOCKET, SO_DETACH_FILTER, &one, sizeof one) == 0, "detach: %d", errno);
	/* drop_d would have discarded this datagram, so its arrival shows that the filter is really
	   gone. */
	send(tx, "Drop me", 7, 0);
	CHECK(next_len(rx, buf, sizeof buf) == 7, "after detach");
	close(rx);
	close(tx);
}

/* ---- seccomp: program checks, modes and actions ---- */

static int seccomp_table(void)
{
	/* Each of these must be refused. The seccomp record is 64 bytes long and is read in aligned
	   32-bit words, so the last valid offset is 60: 62 is misaligned and 64 lies past the end. The
	   header-length load is fine in a socket filter, as drop_d shows, but has no meaning for a
	   system call. */
	static const struct case_prog cases[] = {
		{ "8-bit load", { BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "word at 62", { BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 62), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "word at 64", { BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 64), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "indexed load", { BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "remainder", { BPF_STMT(BPF_ALU | BPF_MOD | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "header length", { BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0), BPF_STMT(BPF_RET | BPF_A, 0) }, 2, EINVAL },
		{ "bad jump", { BPF_STMT(BPF_JMP | BPF_JA, 3), BPF_STMT(BPF_RET | BPF_K, 0) }, 2, EINVAL },
		{ "no instructions", { BPF_STMT(BPF_RET | BPF_K, 0) }, 0, EINVAL },
	};
	for (unsigned i = 0; i < LEN(cases); i++) {
		long r = install(cases[i].insns, cases[i].len, 0);
		int err = r ? errno : 0;
		CHECK(err == cases[i].err, "%s: error %d, expected %d", cases[i].name, err, cases[i].err);
	}
	/* Filled with plain allows, so that only the count of 4097 can be the reason for refusal. */
	static struct sock_filter big[BPF_MAXINSNS + 1];
	for (unsigned i = 0; i < LEN(big); i++)
		big[i] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	CHECK(install(big, BPF_MAXINSNS + 1, 0) == -1 && errno == EINVAL, "4097: %d", errno);
	/* The count is valid and the descriptor readable, so the fault must come from fetching the
	   instructions. */
	struct sock_fprog p = { 1, KERNEL_ADDR };
	CHECK(sc(SECCOMP_SET_MODE_FILTER, 0, &p) == -1 && errno == EFAULT, "kernel program: %d", errno);
	CHECK(sc(SECCOMP_SET_MODE_FILTER, 0, NULL) == -1 && errno == EFAULT, "null descriptor: %d", errno);
	CHECK(sc(SECCOMP_SET_MODE_FILTER, 0, KERNEL_ADDR) == -1 && errno == EFAULT, "kernel descriptor");
	/* `p` still points into the kernel, yet EINVAL is expected rather than EFAULT: the flags have
	   to be checked before the program is fetched. */
	CHECK(sc(SECCOMP_SET_MODE_FILTER, 2, &p) == -1 && errno == EINVAL, "flags: %d", errno);
	CHECK(sc(7, 0, NULL) == -1 && errno == EINVAL, "op 7: %d", errno);
	CHECK(sc(SECCOMP_SET_MODE_STRICT, 1, NULL) == -1 && errno == EINVAL, "strict with flags: %d", errno);
	CHECK(prctl(PR_SET_SECCOMP, 3, 0, 0, 0) == -1 && errno == EINVAL, "prctl mode 3");
	/* None of the refused installs may have switched the mode. This has to come before the long
	   filters below, since an installed filter cannot be removed. */
	CHECK(prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 0, "mode after refusals");

	/* A chain may hold 32768 converted instructions (each older link
	 * counting 4 more): long programs that jump straight to their end. */
	for (unsigned i = 0; i < BPF_MAXINSNS; i++)
		big[i] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_IMM, 0);
	/* From index 0 a jump of 4094 lands on index 4095, the final return. Each call runs only two
	   instructions of every link, however long the chain grows. */
	big[0] = (struct sock_filter)BPF_STMT(BPF_JMP | BPF_JA, BPF_MAXINSNS - 2);
	big[BPF_MAXINSNS - 1] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	int installed = 0;
	/* Eight programs of 4096 already make 32768, and the 4 extra for each of the seven older links
	   push the sum past the limit, so the eighth must fail. The bound of 10 ends the loop should
	   the limit not be enforced. errno is still that of the failed install when it is checked
	   next. */
	while (installed < 10 && install(big, BPF_MAXINSNS, 0) == 0)
		installed++;
	CHECK(installed == 7 && errno == ENOMEM, "installed %d long filters, then %d", installed, errno);
	CHECK(prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2, "mode");
	/* Once a filter is installed the process is in filter mode, and a change to strict mode is
	   refused. */
	CHECK(sc(SECCOMP_SET_MODE_STRICT, 0, NULL) == -1 && errno == EINVAL, "strict after filter");
	return checks_failed;
}

/* Shared with the child across the fork, so it must be filled before in_child() is called. */
static int pipe_fds[2];

static int strict_child(void)
{
	/* The program argument is ignored in strict mode. */
	if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0x1234, 0, 0))
		return 2;
	char c;
	/* The child reads its own "s" back, which tries both calls that strict mode permits, and
	   leaves only "t" for the parent. */
	if (write(pipe_fds[1], "s", 1) != 1 || read(pipe_fds[0], &c, 1) != 1 || write(pipe_fds[1], "t", 1) != 1)
		return 3;
	/* getpid is not among the calls strict mode permits, so SIGKILL is expected here. */
	syscall(SYS_getpid);
	return 4;
}

static void strict_mode(void)
{
	pipe(pipe_fds);
	int status = in_child(strict_child);
	char got[3] = { 0 };
	/* Two bytes are asked for and exactly one must come: a second would mean that the child had
	   not consumed its "s". */
	CHECK(read(pipe_fds[0], got, 2) == 1 && got[0] == 't', "pipe: %s", got);
	CHECK(killed_by(status, SIGKILL), "status %#x", status);
	close(pipe_fds[0]);
	close(pipe_fds[1]);
}

/* Written by the signal handler and read by the normal flow, hence volatile. */
static volatile siginfo_t trap_info;
static void on_sigsys(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	trap_info = *si;
}

static int actions_child(void)
{
	/* The low 16 bits of a return value carry data: the errno to report, the message for a tracer
	   or the si_errno of the signal. 0x1234 is 4660, above the largest errno, so the check below
	   expects 4095. Adding 100 to a failed install's errno keeps it apart from the other exit
	   codes. */
	if (install_rule(SYS_getppid, SECCOMP_RET_ERRNO | 5) || install_rule(SYS_getuid, SECCOMP_RET_ERRNO | 0x1234) ||
	    install_rule(SYS_getgid, SECCOMP_RET_ERRNO | 0) || install_rule(SYS_geteuid, SECCOMP_RET_TRACE | 1) ||
	    install_rule(SYS_getegid, SECCOMP_RET_TRAP | 77))
		return 100 + errno;
	errno = 0;
	CHECK(syscall(SYS_getppid) == -1 && errno == 5, "errno 5: %d", errno);
	CHECK(syscall(SYS_getuid) == -1 && errno == 4095, "errno clamp: %d", errno);
	/* The call before left 4095 in errno, and a successful result does not clear it. With data 0
	   the call is skipped and appears to return 0, which would be root's group too. */
	errno = 0;
	CHECK(syscall(SYS_getgid) == 0 && errno == 0, "errno 0");
	CHECK(syscall(SYS_geteuid) == -1 && errno == ENOSYS, "trace without tracer: %d", errno);
	/* The handler must be in place before getegid is called, because SIGSYS ends the process by
	   default. */
	struct sigaction sa = { .sa_sigaction = on_sigsys, .sa_flags = SA_SIGINFO };
	sigaction(SIGSYS, &sa, NULL);
	syscall(SYS_getegid);
	/* The 77 is the data part of the filter's return value, delivered as si_errno. The call number
	   and architecture let a handler tell which call was stopped. */
	CHECK(trap_info.si_signo == SIGSYS && trap_info.si_code == 1 && trap_info.si_errno == 77 &&
	      trap_info.si_syscall == SYS_getegid && trap_info.si_arch == AUDIT_ARCH_MIPSEL && trap_info.si_call_addr,
	      "trap: signo %d code %d errno %d syscall %d arch %#x", trap_info.si_signo, trap_info.si_code,
	      trap_info.si_errno, trap_info.si_syscall, trap_info.si_arch);

	/* The record: arch, and arguments 1, 5 and 6 (from the stack). */
	struct sock_filter args[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_MIPSEL, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpid, 0, 7),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 42, 0, 5),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16 + 4 * 8),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 5, 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16 + 5 * 8),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 21),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	/* Arguments start at byte 16 and take 8 bytes each, so the first, fifth and sixth lie at 16,
	   48 and 56. On this little-endian machine the low word comes first. Each failed comparison
	   jumps to the final allow, so only a getpid with 42, 5 and 6 in those places gets errno 21. */
	CHECK(install(args, LEN(args), 0) == 0, "argument filter: %d", errno);
	CHECK(syscall(SYS_getpid, 42, 2, 3, 4, 5, 6) == -1 && errno == 21, "arguments matched: %d", errno);
	/* Here and in the next call a single argument is changed, which shows that each is really
	   compared. The real getpid then runs and gives a positive number. */
	CHECK(syscall(SYS_getpid, 42, 2, 3, 4, 5, 7) > 0, "sixth argument differs");
	CHECK(syscall(SYS_getpid, 41, 2, 3, 4, 5, 6) > 0, "first argument differs");

	/* Newer and older: the lower action wins, the newer data among equals. */
	CHECK(install_rule(SYS_getppid, SECCOMP_RET_ERRNO | 6) == 0, "second errno");
	/* The older rule returns errno 5 for the same call. Both have the same action, so the data of
	   the newer one counts. */
	CHECK(syscall(SYS_getppid) == -1 && errno == 6, "newer errno: %d", errno);
	CHECK(install_rule(SYS_getppid, SECCOMP_RET_ALLOW) == 0, "allow");
	CHECK(syscall(SYS_getppid) == -1 && errno == 6, "allow over errno: %d", errno);

	/* Inherited across fork; the child's own filters stay its own. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		/* Seeing errno 6 here proves that the child started with the parent's whole chain, both
		   getppid errno rules and the allow included. */
		int bad = !(syscall(SYS_getppid) == -1 && errno == 6);
		bad |= install_rule(SYS_getpgrp, SECCOMP_RET_ERRNO | 9) != 0;
		bad |= !(syscall(SYS_getpgrp) == -1 && errno == 9);
		_exit(bad);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(exited_ok(status), "forked child: %#x", status);
	/* getpgrp is filtered only in the forked child, so here it must still run normally. */
	CHECK(syscall(SYS_getpgrp) != -1, "child's filter reached the parent");

	/* A newer allow does not save a call an older filter kills. */
	install_rule(SYS_getppid, SECCOMP_RET_KILL);
	/* The process is about to be killed, and buffered text would be lost with it. */
	fflush(stdout);
	if (install_rule(SYS_getsid, SECCOMP_RET_KILL) == 0 && install_rule(SYS_getsid, SECCOMP_RET_ALLOW) == 0)
		syscall(SYS_getsid, 0);
	/* Reached only if getsid was not fatal; main() expects death by SIGSYS, so any exit code
	   counts as a failure. */
	return 200;
}

static void privilege_rule(void)
{
	/* Forks by hand instead of using in_child(), which would set no_new_privs first and hide the
	   refusal being tested. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		/* The group goes first: once the user id is dropped, the process no longer has the right
		   to change its groups. */
		if (setresgid(USER, USER, USER) || setresuid(USER, USER, USER))
			_exit(3);
		/* Without privilege and without no_new_privs the install must fail with EACCES and leave
		   the mode at 0. The same install is then repeated after the prctl and must both succeed
		   and take effect. */
		int bad = !(install_rule(SYS_getppid, SECCOMP_RET_ERRNO | 1) == -1 && errno == EACCES);
		bad |= prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0;
		prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
		bad |= install_rule(SYS_getppid, SECCOMP_RET_ERRNO | 1) != 0;
		bad |= !(syscall(SYS_getppid) == -1 && errno == 1);
		_exit(bad ? 4 : 0);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(exited_ok(status), "unprivileged user: status %#x", status);
}

/* ---- The trace action under a tracer ---- */

#define EVENT_SECCOMP 7
/* A ptrace option bit is the event's number as a shift, here 1 << 7. */
#define O_TRACESECCOMP (1 << EVENT_SECCOMP)
/* MIPS general registers are poked by number: $2 carries the call number in and the result out,
   and $7 is the error flag on return. */
#define REG_V0 2
#define REG_A3 7

/* Set to the tracer's own pid before the fork, so the child inherits the value its getppid should
   give. */
static pid_t getppid_before;

static void traced_child(void)
{
	/* The stop gives the tracer time to set its options. Without the seccomp option in place, the
	   traced calls would fail with ENOSYS instead of reporting an event. */
	ptrace(PTRACE_TRACEME, 0, 0, 0);
	raise(SIGSTOP);
	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	if (install_rule(SYS_getppid, SECCOMP_RET_TRACE | 0x42) || install_rule(SYS_close, SECCOMP_RET_TRACE | 0x43))
		_exit(2);
	int bad = syscall(SYS_getppid) != getppid_before;
	/* The tracer skips close by giving it a negative number: the result
	 * registers stay as it left them (v0 -1, no error flag). */
	errno = 0;
	/* The raw -1 is taken by the C library as a negated error number, and error 1 is EPERM. Had
	   the call really run, a bad descriptor would have given EBADF. This failure goes into bit 1,
	   and the final shift by 2 gives exit codes 4, 8 or 12, distinct from the 2 for a failed
	   install. */
	bad |= (close(-1) != -1 || errno != EPERM) << 1;
	_exit(bad << 2);
}

static void trace_action(void)
{
	getppid_before = getpid();
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		traced_child();
	int status, events = 0;
	unsigned long msgs = 0;
	/* Collects the child's SIGSTOP. The option has to be set while the child is stopped, and
	   before it goes on to install its filters. */
	waitpid(pid, &status, 0);
	ptrace(PTRACE_SETOPTIONS, pid, 0, O_TRACESECCOMP);
	ptrace(PTRACE_CONT, pid, 0, 0);
	while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
		int sig = 0;
		/* A seccomp event is a SIGTRAP stop with the event number in the next byte, so the shifted
		   status is 0x705. */
		if (status >> 8 == (SIGTRAP | EVENT_SECCOMP << 8)) {
			unsigned long msg = 0;
			ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg);
			/* Keeps the order as well as the values: 0x42 followed by 0x43 gives 0x4243, while the
			   reverse order would give 0x4342. */
			msgs = msgs << 8 | msg;
			events++;
			if (msg == 0x43) {
				/* A negative call number makes the kernel skip the call, and the same register
				   then serves as its result. Clearing the other one makes that result look free of
				   error. */
				ptrace(PTRACE_POKEUSER, pid, (void *)REG_V0, (void *)-1L);
				ptrace(PTRACE_POKEUSER, pid, (void *)REG_A3, 0);
			}
		} else {
			/* Any other stop is a signal meant for the child and is passed on when it resumes; a
			   seccomp event resumes with signal 0. */
			sig = WSTOPSIG(status);
		}
		ptrace(PTRACE_CONT, pid, 0, (void *)(long)sig);
	}
	CHECK(events == 2 && msgs == 0x4243, "%d trace events, messages %#lx", events, msgs);
	CHECK(exited_ok(status), "traced child: status %#x", status);
}

/* ---- Threads: synchronisation and races on both CPUs ---- */

static volatile int stop_threads;
static volatile pid_t sibling_tid;

static void *sibling_with_own_filter(void *arg)
{
	(void)arg;
	/* The filter goes in before the thread id is published: the main thread takes a nonzero id to
	   mean that this thread's chain already differs from its own. */
	install_rule(SYS_getpgrp, SECCOMP_RET_ERRNO | 3);
	sibling_tid = (pid_t)syscall(SYS_gettid);
	/* The thread has to stay alive, as only running threads take part in a synchronised install. */
	while (!stop_threads)
		usleep(1000);
	return NULL;
}

static volatile int go_check;

/* A thread that had no filter of its own: after its sibling synchronised,
 * the sibling's rule holds for it too. */
static void *synchronised_thread(void *arg)
{
	(void)arg;
	/* Holds the call back until the synchronised install has finished; made earlier, it would run
	   unfiltered. */
	while (!go_check)
		usleep(1000);
	long r = syscall(SYS_getpgrp);
	return (void *)(long)(r == -1 && errno == 8);
}

static void *caller_loop(void *arg)
{
	(void)arg;
	/* Keeps system calls entering the kernel while another thread replaces the filter chain under
	   them. */
	while (!stop_threads)
		syscall(SYS_getpid);
	return NULL;
}

static int tsync_child(void)
{
	pthread_t t;
	pthread_create(&t, NULL, sibling_with_own_filter, NULL);
	while (!sibling_tid)
		usleep(1000);
	/* Now each thread has a filter that the other lacks, so neither chain is an extension of the
	   other and they cannot be synchronised. */
	long r = install_rule(SYS_getppid, SECCOMP_RET_ERRNO | 4);
	CHECK(r == 0, "own filter: %ld", r);
	/* Synchronising onto a sibling with an unrelated chain names it and
	 * installs nothing. */
	struct sock_filter allow[] = { BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) };
	r = install(allow, 1, SECCOMP_FILTER_FLAG_TSYNC);
	/* The answer is the id of the thread that stood in the way, not -1, so a caller testing only
	   for -1 would miss the refusal. */
	CHECK(r == sibling_tid, "tsync answer %ld, sibling %d", r, sibling_tid);
	/* The sibling must be gone before the next part, or its own chain would make every
	   synchronised install fail again. */
	stop_threads = 1;
	pthread_join(t, NULL);

	/* Threads with no filter take the caller's; both CPUs race installs
	 * against running calls. */
	stop_threads = 0;
	pthread_t loops[2];
	for (int i = 0; i < 2; i++)
		pthread_create(&loops[i], NULL, caller_loop, NULL);
	int ok = 0;
	/* Each install adds one more link to the chain and moves both looping threads onto it. All 40
	   must succeed, since those threads have no filters of their own that differ from the
	   caller's. */
	for (int i = 0; i < 40; i++)
		ok += install(allow, 1, SECCOMP_FILTER_FLAG_TSYNC) == 0;
	CHECK(ok == 40, "synchronised installs: %d of 40", ok);
	stop_threads = 1;
	for (int i = 0; i < 2; i++)
		pthread_join(loops[i], NULL);
	pthread_t checker;
	void *took = NULL;
	/* Created before the rule is installed, so it can get the rule only through synchronisation,
	   not by inheriting it at creation. */
	pthread_create(&checker, NULL, synchronised_thread, NULL);
	CHECK(install_rule_flags(SYS_getpgrp, SECCOMP_RET_ERRNO | 8, SECCOMP_FILTER_FLAG_TSYNC) == 0, "tsync rule");
	go_check = 1;
	pthread_join(checker, &took);
	CHECK(took == (void *)1, "the other thread did not take the rule");
	return checks_failed;
}

/* One instance is shared by both racing threads, which only read it. */
struct race_arg {
	int sock;
	int rounds;
};

static void *attach_loop(void *p)
{
	struct race_arg *a = p;
	struct sock_filter keep[] = { BPF_STMT(BPF_RET | BPF_K, 0xffff) };
	struct sock_filter drop[] = { BPF_STMT(BPF_LD | BPF_IMM, 0), BPF_STMT(BPF_RET | BPF_A, 0) };
	for (int i = 0; i < a->rounds; i++) {
		/* Odd rounds keep the datagram and even ones drop it, through a program that returns 0.
		   Results are ignored, because a detach may find that the other thread has already removed
		   the filter. */
		attach(a->sock, i & 1 ? keep : drop, i & 1 ? 1 : 2);
		if (i % 3 == 0)
			setsockopt(a->sock, SOL_SOCKET, SO_DETACH_FILTER, &i, sizeof i);
	}
	return NULL;
}

static void socket_filter_race(void)
{
	int rx, tx;
	char buf[16];
	if (udp_pair(&rx, &tx))
		return;
	struct race_arg a = { rx, 200 };
	pthread_t t[2];
	for (int i = 0; i < 2; i++)
		pthread_create(&t[i], NULL, attach_loop, &a);
	int got = 0;
	for (int i = 0; i < 200; i++) {
		send(tx, "x", 1, 0);
		/* Empties the queue after each send, so a full receive buffer does not add losses of its
		   own. */
		while (next_len(rx, buf, sizeof buf) == 1)
			got++;
	}
	for (int i = 0; i < 2; i++)
		pthread_join(t[i], NULL);
	/* How many arrive depends on which filter was attached at each moment, so only the upper bound
	   can be checked. The main point is that the kernel survives filters being swapped while they
	   run. */
	CHECK(got <= 200, "received %d of 200", got);
	close(rx);
	close(tx);
}

/* ---- Figure: a filter's cost per call ---- */

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	/* The long long constant forces 64-bit arithmetic; in 32 signed bits, three seconds in
	   nanoseconds would already overflow. */
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

#define ROUNDS 2000
/* Set by main() before each fork and read by the child; 0 stands for the baseline run without a
   filter. */
static unsigned filter_len;

/* Guest instructions per getpid (400 a microsecond of virtual time), the
 * best of three runs. */
static int measure_child(void)
{
	static struct sock_filter f[32];
	/* The loads only make the program longer. With a length of 32 there are 31 of them before the
	   return, and all are executed on every call. */
	for (unsigned i = 0; i + 1 < filter_len; i++)
		f[i] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0);
	f[filter_len - 1] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	if (filter_len && install(f, filter_len, 0))
		return 1;
	long long best = -1;
	for (int r = 0; r < 3; r++) {
		long long t0 = now_ns();
		for (int i = 0; i < ROUNDS; i++)
			syscall(SYS_getpid);
		long long d = now_ns() - t0;
		if (best < 0 || d < best)
			best = d;
	}
	/* Multiplied before dividing, to keep precision. A best run of 1,000,000 ns is 400,000
	   instructions, or 200 for each of the 2000 calls. */
	long long per_call = best * 400 / 1000 / ROUNDS;
	if (filter_len)
		printf("figure: getpid with a %u-instruction filter: %lld guest instructions\n", filter_len, per_call);
	else
		printf("figure: getpid without a filter: %lld guest instructions\n", per_call);
	return 0;
}

int main(void)
{
	/* Children leave through _exit, which does not flush stdio. Line buffering gets each finished
	   line out even when stdout is not a terminal. */
	setvbuf(stdout, NULL, _IOLBF, 0);
	CHECK(lo_set(1) == 0, "lo up");
	checker_table();
	socket_filters();
	socket_filter_race();
	/* Seccomp filters cannot be removed, so these tests run in children and main() stays free to
	   start the next one unfiltered. */
	CHECK(exited_ok(in_child(seccomp_table)), "seccomp program checks");
	strict_mode();
	int status = in_child(actions_child);
	/* Death by SIGSYS is the success here: it is how the last step of actions_child must end. */
	CHECK(killed_by(status, SIGSYS), "actions: status %#x", status);
	privilege_rule();
	trace_action();
	CHECK(exited_ok(in_child(tsync_child)), "thread synchronisation");
	CHECK(prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 0, "the test itself stays unfiltered");
	unsigned lens[] = { 0, 1, 32 };
	for (unsigned i = 0; i < LEN(lens); i++) {
		filter_len = lens[i];
		CHECK(exited_ok(in_child(measure_child)), "measure %u", lens[i]);
	}
	lo_set(0);
	return finish("seccomp");
}
