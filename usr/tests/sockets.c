/* Socket calls on the box: the errors and clamps of every call through the
 * direct entries and through socketcall, Unix-domain stream, datagram and
 * sequenced-packet sockets (names, echo, passed descriptors, credentials,
 * peer death, queue limits), the in-flight collector, /proc/net/unix, races
 * on both CPUs, and a seeded random-call run.
 *
 * "sockets NAME..." runs only the named cases; "sockets fuzz N SEED" runs
 * the random calls N times. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <netlink.h>
#include <filter.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include "check.h"
#include "netprog.h"
#include "sysfile.h"

#define BAD_PTR ((void *)0xc0000000)

static int reap(pid_t p)
{
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

/* A system call's result as a value or -errno. */
static long rc(long r) { return r < 0 ? -errno : r; }

static long socketcall(int call, unsigned long *args)
{
	return rc(syscall(SYS_socketcall, call, args));
}

static socklen_t abstract_addr(struct sockaddr_un *a, const char *name, size_t len)
{
	memset(a, 0, sizeof *a);
	a->sun_family = AF_UNIX;
	memcpy(a->sun_path + 1, name, len);
	return offsetof(struct sockaddr_un, sun_path) + 1 + len;
}

static int count_fds(void)
{
	DIR *d = opendir("/proc/self/fd");
	int n = 0;
	struct dirent *e;
	while (d && (e = readdir(d)))
		n += e->d_name[0] != '.';
	if (d)
		closedir(d);
	return n - 1; /* the directory's own descriptor */
}

/* socket() and socketcall's argument checks: each row through the direct
 * call and through the multiplexer. */
static void creation_errors(void)
{
	static const struct {
		int family, type, protocol, err;
	} rows[] = {
		{ 41, SOCK_STREAM, 0, EAFNOSUPPORT },
		{ -1, SOCK_STREAM, 0, EAFNOSUPPORT },
		{ AF_UNIX, 11, 0, EINVAL },
		{ AF_UNIX, SOCK_STREAM | 0x40, 0, EINVAL },
		{ AF_UNIX, SOCK_STREAM, 2, EPROTONOSUPPORT },
		{ AF_UNIX, SOCK_RDM, 0, ESOCKTNOSUPPORT },
		{ AF_UNIX, SOCK_STREAM, 0, 0 },
		{ AF_UNIX, SOCK_DGRAM, 1, 0 },
		{ AF_UNIX, SOCK_RAW, 0, 0 },
		{ AF_UNIX, SOCK_SEQPACKET, 0, 0 },
	};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		long d = rc(socket(rows[i].family, rows[i].type, rows[i].protocol));
		unsigned long args[3] = { rows[i].family, rows[i].type, rows[i].protocol };
		long m = socketcall(1, args);
		long want = -rows[i].err;
		CHECK(rows[i].err ? d == want : d >= 0, "row %u direct %ld", i, d);
		CHECK(rows[i].err ? m == want : m >= 0, "row %u socketcall %ld", i, m);
		if (d >= 0)
			close(d);
		if (m >= 0)
			close(m);
	}
	unsigned long args[6] = { 0 };
	CHECK(socketcall(0, args) == -EINVAL, "call 0");
	CHECK(socketcall(21, args) == -EINVAL, "call 21");
	CHECK(socketcall(1, BAD_PTR) == -EFAULT, "unreadable arguments");

	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	CHECK(s >= 0 && (fcntl(s, F_GETFD) & FD_CLOEXEC) && (fcntl(s, F_GETFL) & O_NONBLOCK),
	      "creation flags on %d", s);
	int type = 0;
	socklen_t len = sizeof type;
	CHECK(getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM, "type %d", type);
	close(s);
	s = socket(AF_UNIX, SOCK_RAW, 0);
	len = sizeof type;
	CHECK(getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM, "raw is datagram: %d", type);
	close(s);
	CHECK(rc(listen(0, 1)) == -ENOTSOCK, "listen on a non-socket");
	CHECK(rc(listen(999, 1)) == -EBADF, "listen on no descriptor");
}

/* The other calls' errors through the direct entry and through the
 * multiplexer alike; then a clamp and a cut name set through the
 * multiplexer. */
static void both_entries(void)
{
	unsigned long s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un a, nobody;
	socklen_t la = abstract_addr(&a, "both", 4), ln = abstract_addr(&nobody, "nobody", 6);
	int v = 1;
	socklen_t vl = sizeof v;
	unsigned long pa = (unsigned long)&a, pv = (unsigned long)&v, bad = (unsigned long)BAD_PTR;
	const struct {
		long direct;
		int call, err;
		unsigned long args[6];
	} rows[] = {
		{ SYS_bind, 2, EFAULT, { s, bad, 16 } },
		{ SYS_bind, 2, EINVAL, { s, pa, 1 } },
		{ SYS_connect, 3, ECONNREFUSED, { s, (unsigned long)&nobody, ln } },
		{ SYS_listen, 4, ENOTSOCK, { 0, 1 } },
		{ SYS_listen, 4, EBADF, { 999, 1 } },
		{ SYS_accept4, 18, EINVAL, { s, 0, 0, 0x40 } },
		{ SYS_getpeername, 7, ENOTCONN, { s, pa, (unsigned long)&vl } },
		{ SYS_shutdown, 13, EINVAL, { s, 3 } },
		{ SYS_setsockopt, 14, EINVAL, { s, SOL_SOCKET, SO_SNDBUF, pv, 3 } },
		{ SYS_getsockopt, 15, EFAULT, { s, SOL_SOCKET, SO_TYPE, pv, bad } },
		{ SYS_sendmsg, 16, EFAULT, { s, bad, 0 } },
		{ SYS_recvmsg, 17, EFAULT, { s, bad, MSG_DONTWAIT } },
		{ SYS_sendto, 11, ENOTCONN, { s, pv, 1, MSG_NOSIGNAL, 0, 0 } },
	};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		const unsigned long *x = rows[i].args;
		vl = sizeof v;
		long d = rc(syscall(rows[i].direct, x[0], x[1], x[2], x[3], x[4], x[5]));
		vl = sizeof v;
		long m = socketcall(rows[i].call, (unsigned long *)x);
		CHECK(d == -rows[i].err && m == -rows[i].err, "row %u: direct %ld, socketcall %ld, want %d", i, d, m,
		      -rows[i].err);
	}
	/* A receive-buffer floor and a cut name, through the multiplexer. */
	int zero = 0, got = -1;
	socklen_t gl = sizeof got;
	unsigned long so[5] = { s, SOL_SOCKET, SO_RCVBUF, (unsigned long)&zero, sizeof zero };
	CHECK(socketcall(14, so) == 0, "set SO_RCVBUF 0");
	unsigned long go[5] = { s, SOL_SOCKET, SO_RCVBUF, (unsigned long)&got, (unsigned long)&gl };
	CHECK(socketcall(15, go) == 0 && got == 2240, "SO_RCVBUF floor %d", got);
	unsigned long bo[3] = { s, pa, la };
	CHECK(socketcall(2, bo) == 0, "bind @both");
	char out[8] = { 0 };
	socklen_t ol = 4;
	unsigned long no[3] = { s, (unsigned long)out, (unsigned long)&ol };
	CHECK(socketcall(6, no) == 0 && ol == la && out[3] == 'b' && out[4] == 0, "cut name, len %u", ol);
	close(s);
}

/* Options of level SOL_SOCKET: what each value stores, errors and the
 * length rules. */
static void option_clamps(void)
{
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	static const struct {
		int opt, set, want;
	} ints[] = {
		{ SO_SNDBUF, 1000, 4480 },	{ SO_SNDBUF, 100000, 200000 }, { SO_SNDBUF, 200000, 327680 },
		{ SO_SNDBUF, -1, 327680 },	{ SO_RCVBUF, 0, 2240 },	       { SO_RCVBUF, -1, 327680 },
		{ SO_RCVLOWAT, 0, 1 },		{ SO_RCVLOWAT, -3, 0x7fffffff }, { SO_PRIORITY, 6, 6 },
		{ SO_KEEPALIVE, 5, 1 },		{ SO_PASSCRED, 7, 1 },	       { SO_REUSEADDR, 2, 1 },
		{ SO_PEEK_OFF, 10, 10 },
	};
	for (unsigned i = 0; i < sizeof ints / sizeof ints[0]; i++) {
		int v = ints[i].set, got = -1;
		socklen_t len = sizeof got;
		int r = setsockopt(s, SOL_SOCKET, ints[i].opt, &v, sizeof v);
		CHECK(r == 0, "set row %u: %d", i, errno);
		r = getsockopt(s, SOL_SOCKET, ints[i].opt, &got, &len);
		CHECK(r == 0 && got == ints[i].want && len == sizeof got, "row %u stores %d (want %d)", i, got,
		      ints[i].want);
	}
	int v = 0;
	socklen_t len = sizeof v;
	CHECK(getsockopt(s, SOL_SOCKET, SO_SNDLOWAT, &v, &len) == 0 && v == 1, "sndlowat %d", v);
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_SNDLOWAT, &v, sizeof v)) == -ENOPROTOOPT, "sndlowat not settable");
	CHECK(rc(setsockopt(s, SOL_SOCKET, 999, &v, sizeof v)) == -ENOPROTOOPT, "unknown option");
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, 3)) == -EINVAL, "short value");
	CHECK(rc(syscall(SYS_setsockopt, s, SOL_SOCKET, SO_SNDBUF, &v, -1)) == -EINVAL, "negative length");
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_SNDBUF, BAD_PTR, 4)) == -EFAULT, "unreadable value");
	CHECK(rc(setsockopt(s, 6, 1, &v, sizeof v)) == -EOPNOTSUPP, "other level on a Unix socket");
	/* Program descriptors: a classic one is exactly 8 bytes; programs of
	 * the BPF call (a 4-byte number) are not supported. */
	struct { unsigned short len, pad; void *insns; } prog = { 1, 0, 0 };
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog + 4)) == -EINVAL, "long descriptor");
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog)) == -EINVAL, "no instructions");
	CHECK(rc(setsockopt(s, SOL_SOCKET, 50, &v, sizeof v)) == -EOPNOTSUPP, "BPF-call program");
	CHECK(rc(setsockopt(s, SOL_SOCKET, 50, &v, 8)) == -EINVAL, "BPF program number of 8 bytes");

	/* A bound device by name: "lo" exists, others do not; reading it back
	 * needs room for a whole name; a user without CAP_NET_RAW may not. */
	char dev[16] = { 0 };
	len = sizeof dev;
	CHECK(getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) == 0 && len == 0, "unbound: len %u", len);
	CHECK(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0, "bind to lo: %d", errno);
	len = sizeof dev;
	CHECK(getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) == 0 && len == 3 && !strcmp(dev, "lo"),
	      "bound to '%s' len %u", dev, len);
	len = 8;
	CHECK(rc(getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, &len)) == -EINVAL, "short name buffer");
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "nosuchdev0", 10)) == -ENODEV, "absent device");
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "lo", -1)) == -EINVAL, "negative name length");
	/* A name longer than 15 bytes is cut, not read past. */
	CHECK(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "lo\0ignored-tail-bytes", 22) == 0, "long name");
	pid_t user = fork();
	if (user == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		int r = rc(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "", 0));
		_exit(r == -EPERM ? 0 : 1);
	}
	int ust = reap(user);
	CHECK(WIFEXITED(ust) && WEXITSTATUS(ust) == 0, "a user may not bind to a device: %#x", ust);
	CHECK(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "", 0) == 0, "unbind");
	len = sizeof dev;
	CHECK(getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) == 0 && len == 0, "unbound again");

	/* A short buffer gets the first bytes and the cut length. */
	short two = 0;
	len = 2;
	CHECK(getsockopt(s, SOL_SOCKET, SO_TYPE, &two, &len) == 0 && len == 2 && two == SOCK_STREAM,
	      "SO_TYPE in 2 bytes: %d len %u", two, len);
	len = (socklen_t)-1;
	CHECK(rc(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len)) == -EINVAL, "negative length on get");
	CHECK(rc(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, BAD_PTR)) == -EFAULT, "unreadable length");

	/* Time-outs: microsecond rounding, negative seconds, bad microseconds. */
	static const struct {
		long sec, usec;
		int err;
		long got_sec, got_usec;
	} tos[] = {
		{ 0, 1, 0, 0, 1000 }, { -5, 0, 0, 0, 0 }, { 1, 1000000, EDOM, 0, 0 },
		{ 2, 500, 0, 2, 1000 }, { 0, 0, 0, 0, 0 },
	};
	for (unsigned i = 0; i < sizeof tos / sizeof tos[0]; i++) {
		struct timeval tv = { tos[i].sec, tos[i].usec }, out = { 9, 9 };
		int r = rc(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
		CHECK(r == -tos[i].err, "timeout row %u: %d", i, r);
		if (r)
			continue;
		len = sizeof out;
		getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &out, &len);
		CHECK(out.tv_sec == tos[i].got_sec && out.tv_usec == tos[i].got_usec, "timeout row %u reads %ld.%06ld",
		      i, (long)out.tv_sec, (long)out.tv_usec);
	}
	struct linger l = { 1, 3000000 };
	CHECK(setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0, "linger");
	len = sizeof l;
	CHECK(getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff == 1 && l.l_linger == 2147483,
	      "linger forever reads %d", l.l_linger);
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_LINGER, &l, 4)) == -EINVAL, "short linger");
	v = 1;
	CHECK(setsockopt(s, SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof v) == 0, "lock filter");
	v = 0;
	CHECK(rc(setsockopt(s, SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof v)) == -EPERM, "unlock refused");
	v = 1;
	CHECK(setsockopt(s, SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof v) == 0, "lock again");
	close(s);
}

/* Addresses: the name rules, truncation of a returned name, automatic and
 * abstract names. */
static void unix_names(void)
{
	struct sockaddr_un a, b;
	int s1 = socket(AF_UNIX, SOCK_STREAM, 0), s2 = socket(AF_UNIX, SOCK_STREAM, 0);
	int d1 = socket(AF_UNIX, SOCK_DGRAM, 0);
	socklen_t la = abstract_addr(&a, "abc", 3), lb = abstract_addr(&b, "abc\0", 4);
	CHECK(bind(s1, (struct sockaddr *)&a, la) == 0, "bind @abc: %d", errno);
	CHECK(bind(s2, (struct sockaddr *)&b, lb) == 0, "@abc\\0 is another name: %d", errno);
	CHECK(bind(d1, (struct sockaddr *)&a, la) == 0, "a datagram socket may share it: %d", errno);
	int s3 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(rc(bind(s3, (struct sockaddr *)&a, la)) == -EADDRINUSE, "second stream @abc");
	CHECK(rc(bind(s1, (struct sockaddr *)&b, lb)) == -EINVAL, "bound twice");
	/* A 4-byte buffer gets 4 bytes; the length word says 6. */
	char out[8] = { 0 };
	socklen_t len = 4;
	CHECK(getsockname(s1, (struct sockaddr *)out, &len) == 0 && len == la && out[2] == 0 && out[3] == 'a' &&
		      out[4] == 0,
	      "cut name, len %u", len);
	len = sizeof a;
	CHECK(rc(getpeername(s1, (struct sockaddr *)&a, &len)) == -ENOTCONN, "no peer");
	len = 4;
	CHECK(rc(getsockname(s1, (struct sockaddr *)&a, BAD_PTR)) == -EFAULT, "unreadable length");
	/* Automatic names: family only. */
	struct sockaddr_un an = { .sun_family = AF_UNIX };
	CHECK(bind(s3, (struct sockaddr *)&an, 2) == 0, "autobind %d", errno);
	len = sizeof an;
	getsockname(s3, (struct sockaddr *)&an, &len);
	CHECK(len == 8 && an.sun_path[0] == 0 && strspn(an.sun_path + 1, "0123456789abcdef") == 5, "auto name len %u",
	      len);
	int u = socket(AF_UNIX, SOCK_STREAM, 0);
	len = sizeof an;
	CHECK(getsockname(u, (struct sockaddr *)&an, &len) == 0 && len == 2, "unbound name len %u", len);
	/* Bad names. */
	struct sockaddr_un bad = { AF_UNIX + 1, "x" };
	CHECK(rc(bind(u, (struct sockaddr *)&bad, 4)) == -EINVAL, "family");
	CHECK(rc(bind(u, (struct sockaddr *)&a, 1)) == -EINVAL, "length 1");
	CHECK(rc(bind(u, (struct sockaddr *)&a, 129)) == -EINVAL, "length 129");
	CHECK(rc(bind(u, (struct sockaddr *)&a, 111)) == -EINVAL, "length 111");
	CHECK(rc(bind(u, BAD_PTR, 16)) == -EFAULT, "unreadable address");
	CHECK(rc(connect(u, (struct sockaddr *)&b, lb)) == -ECONNREFUSED, "not listening");
	abstract_addr(&b, "nobody", 6);
	CHECK(rc(connect(u, (struct sockaddr *)&b, abstract_addr(&b, "nobody", 6))) == -ECONNREFUSED, "no socket");
	/* A path name: bytes after the terminator do not count. */
	struct sockaddr_un p = { AF_UNIX, "/tmp/sock.p\0junk" };
	unlink("/tmp/sock.p");
	CHECK(bind(u, (struct sockaddr *)&p, sizeof p) == 0, "path bind %d", errno);
	struct stat st;
	CHECK(stat("/tmp/sock.p", &st) == 0 && S_ISSOCK(st.st_mode), "socket file");
	len = sizeof an;
	CHECK(getsockname(u, (struct sockaddr *)&an, &len) == 0 && len == 2 + strlen("/tmp/sock.p") + 1, "len %u",
	      len);
	int u2 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(rc(bind(u2, (struct sockaddr *)&p, sizeof p)) == -EADDRINUSE, "path taken");
	int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(rc(connect(dg, (struct sockaddr *)&p, sizeof p)) == -EPROTOTYPE, "other type behind the path");
	close(u);
	CHECK(rc(connect(u2, (struct sockaddr *)&p, sizeof p)) == -ECONNREFUSED, "released path");
	unlink("/tmp/sock.p");
	close(s1), close(s2), close(s3), close(d1), close(u2), close(dg);
}

static void echo_child(int fd, int type)
{
	char buf[70000];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			_exit(n == 0 ? 0 : 2);
		for (ssize_t off = 0; off < n;) {
			ssize_t w = write(fd, buf + off, n - off);
			if (w <= 0)
				_exit(3);
			off += w;
			if (type != SOCK_STREAM && w != n)
				_exit(4);
		}
	}
}

/* Echo through a child on the other CPU, for each type, through a listener
 * (stream and seqpacket) or a pair. */
static void unix_echo(void)
{
	static const int types[] = { SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM };
	static char out[65536], in[65536];
	for (unsigned i = 0; i < sizeof out; i++)
		out[i] = (char)(i * 7 + 3);
	for (unsigned t = 0; t < 3; t++) {
		int type = types[t];
		int c;
		pid_t child;
		if (type == SOCK_DGRAM) {
			int sv[2];
			CHECK(socketpair(AF_UNIX, type, 0, sv) == 0, "pair %d", errno);
			child = fork();
			if (child == 0) {
				close(sv[0]);
				echo_child(sv[1], type);
			}
			close(sv[1]);
			c = sv[0];
		} else {
			struct sockaddr_un a;
			socklen_t la = abstract_addr(&a, "echo", 4);
			int l = socket(AF_UNIX, type, 0);
			CHECK(bind(l, (struct sockaddr *)&a, la) == 0 && listen(l, 0) == 0, "listener %d", errno);
			child = fork();
			if (child == 0) {
				int s = accept(l, NULL, NULL);
				close(l);
				echo_child(s, type);
			}
			c = socket(AF_UNIX, type, 0);
			CHECK(connect(c, (struct sockaddr *)&a, la) == 0, "connect %d", errno);
			close(l);
			int v = 0;
			socklen_t len = sizeof v;
			CHECK(getsockopt(c, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0 && v == 0, "not a listener");
		}
		static const size_t sizes[] = { 1, 64, 4000, 36672, 65536 };
		for (unsigned k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
			size_t n = sizes[k];
			if (type == SOCK_DGRAM && n > 65536)
				continue;
			ssize_t w = write(c, out, n);
			size_t got = 0;
			while (got < n) {
				ssize_t r = read(c, in + got, sizeof in - got);
				if (r <= 0)
					break;
				got += r;
				if (type != SOCK_STREAM)
					break;
			}
			if (getenv("SOCK_DEBUG")) printf("type %d size %zu ok\n", type, n);
			CHECK(w == (ssize_t)n && got == n && !memcmp(in, out, n), "type %d size %zu: wrote %zd got %zu",
			      type, n, w, got);
		}
		if (type == SOCK_DGRAM)
			send(c, "", 0, 0); /* a closed datagram peer wakes nobody: say goodbye */
		close(c);
		int st = reap(child);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "echo child type %d status %#x", type, st);
	}
}

static int send_fds(int s, const int *fds, int n)
{
	char cbuf[CMSG_SPACE(sizeof(int) * 300)];
	char byte = 'x';
	struct iovec iov = { &byte, 1 };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf,
			    .msg_controllen = CMSG_SPACE(sizeof(int) * n) };
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int) * n);
	memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
	return rc(sendmsg(s, &m, 0));
}

/* Passing descriptors: the limit per message, truncation closing what did
 * not fit, credentials and their rules. */
static void unix_rights(void)
{
	int sv[2], fds[254];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
	int f = open("/proc/self/stat", O_RDONLY);
	for (int i = 0; i < 254; i++)
		fds[i] = f;
	CHECK(send_fds(sv[0], fds, 253) == 1, "253 pass");
	CHECK(send_fds(sv[0], fds, 254) == -EINVAL, "254 refused");
	fds[3] = 999;
	CHECK(send_fds(sv[0], fds, 5) == -EBADF, "bad descriptor");
	fds[3] = f;
	int before = count_fds();
	/* 253 arrive into room for 3. */
	char cbuf[CMSG_SPACE(sizeof(int) * 3)];
	char byte;
	struct iovec iov = { &byte, 1 };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof cbuf };
	CHECK(recvmsg(sv[1], &m, 0) == 1 && (m.msg_flags & MSG_CTRUNC), "cut, flags %#x", m.msg_flags);
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	CHECK(c && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(3 * sizeof(int)), "three arrived");
	CHECK(count_fds() == before + 3, "the rest closed: %d vs %d", count_fds(), before);
	if (c)
		for (int i = 0; i < 3; i++)
			close(((int *)CMSG_DATA(c))[i]);
	/* No control buffer: MSG_CTRUNC, nothing installed. */
	CHECK(send_fds(sv[0], fds, 2) == 1, "send 2");
	struct msghdr m2 = { .msg_iov = &iov, .msg_iovlen = 1 };
	CHECK(recvmsg(sv[1], &m2, 0) == 1 && (m2.msg_flags & MSG_CTRUNC) && count_fds() == before,
	      "no room: flags %#x", m2.msg_flags);
	/* Two rights messages in one send count together (200 + 100 > 253);
	 * a message of another level between two is skipped. */
	{
		union {
			char b[2 * CMSG_SPACE(sizeof(int) * 200) + CMSG_SPACE(4)];
			struct cmsghdr align;
		} cu;
		memset(&cu, 0, sizeof cu);
		struct msghdr mm = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cu.b };
		int counts[3] = { 200, 0, 100 };
		for (int round = 0; round < 2; round++) {
			if (round)
				counts[0] = 2, counts[2] = 3;
			size_t used = 0;
			for (int k = 0; k < 3; k++) {
				struct cmsghdr *h = (struct cmsghdr *)(cu.b + used);
				int n = k == 1 ? 1 : counts[k];
				h->cmsg_level = k == 1 ? IPPROTO_IP : SOL_SOCKET;
				h->cmsg_type = SCM_RIGHTS;
				h->cmsg_len = CMSG_LEN(sizeof(int) * n);
				memcpy(CMSG_DATA(h), fds, sizeof(int) * n);
				used += CMSG_SPACE(sizeof(int) * n);
			}
			mm.msg_controllen = used;
			int r = rc(sendmsg(sv[0], &mm, 0));
			if (!round)
				CHECK(r == -EINVAL, "200 + 100 rights in one send: %d", r);
			else
				CHECK(r == 1, "rights around another level's message: %d", r);
		}
		char rb[CMSG_SPACE(sizeof(int) * 8)];
		struct msghdr mg = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = rb, .msg_controllen = sizeof rb };
		CHECK(recvmsg(sv[1], &mg, 0) == 1, "receive the five");
		struct cmsghdr *h = CMSG_FIRSTHDR(&mg);
		int nfd = h && h->cmsg_type == SCM_RIGHTS ? (int)((h->cmsg_len - CMSG_LEN(0)) / sizeof(int)) : 0;
		CHECK(nfd == 5 && !(mg.msg_flags & MSG_CTRUNC), "both rights messages honoured: %d", nfd);
		for (int i = 0; i < nfd; i++)
			close(((int *)CMSG_DATA(h))[i]);
	}
	/* Rights on an 11-byte control buffer are ignored on send. */
	char small[11] = { 0 };
	struct msghdr m3 = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = small, .msg_controllen = 11 };
	CHECK(sendmsg(sv[0], &m3, 0) == 1, "11-byte control ignored");
	recv(sv[1], &byte, 1, 0);

	/* Credentials: one's own pass, another process id only for root. */
	int on = 1;
	setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
	char cb2[CMSG_SPACE(sizeof(struct ucred))];
	struct msghdr mc = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cb2, .msg_controllen = sizeof cb2 };
	c = CMSG_FIRSTHDR(&mc);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_CREDENTIALS;
	c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
	struct ucred uc = { getpid(), getuid(), getgid() };
	memcpy(CMSG_DATA(c), &uc, sizeof uc);
	CHECK(sendmsg(sv[0], &mc, 0) == 1, "own credentials %d", errno);
	struct msghdr mr = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cb2, .msg_controllen = sizeof cb2 };
	CHECK(recvmsg(sv[1], &mr, 0) == 1, "receive creds");
	c = CMSG_FIRSTHDR(&mr);
	struct ucred got = { 0 };
	if (c && c->cmsg_type == SCM_CREDENTIALS)
		memcpy(&got, CMSG_DATA(c), sizeof got);
	CHECK(got.pid == getpid() && got.uid == getuid(), "creds %d %u", got.pid, got.uid);
	pid_t child = fork();
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		struct ucred other = { 1, 1000, 1000 };
		c = CMSG_FIRSTHDR(&mc);
		memcpy(CMSG_DATA(c), &other, sizeof other);
		int r1 = rc(sendmsg(sv[0], &mc, 0));
		other.pid = getpid();
		other.uid = 0;
		memcpy(CMSG_DATA(c), &other, sizeof other);
		int r2 = rc(sendmsg(sv[0], &mc, 0));
		_exit(r1 == -EPERM && r2 == -EPERM ? 0 : 1);
	}
	int st = reap(child);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a user cannot claim another's credentials: %#x", st);
	/* Credentials stamped for a receiver that asks are the sender's real ids. */
	child = fork();
	if (child == 0) {
		if (setresgid(1001, 0, 0) || setresuid(1000, 0, 0))
			_exit(9);
		_exit(write(sv[0], "c", 1) == 1 ? 0 : 1);
	}
	st = reap(child);
	mr.msg_control = cb2, mr.msg_controllen = sizeof cb2;
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0 && recvmsg(sv[1], &mr, 0) == 1, "stamped send %#x", st);
	c = CMSG_FIRSTHDR(&mr);
	memset(&got, 0, sizeof got);
	if (c && c->cmsg_type == SCM_CREDENTIALS)
		memcpy(&got, CMSG_DATA(c), sizeof got);
	CHECK(got.pid == child && got.uid == 1000 && got.gid == 1001, "stamped creds %d %u %u", got.pid, got.uid,
	      got.gid);
	/* Peer credentials of a pair are the creator's. */
	struct ucred pc;
	socklen_t len = sizeof pc;
	CHECK(getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &pc, &len) == 0 && pc.pid == getpid() && len == 12,
	      "peercred %d", pc.pid);
	/* Rights need a Unix socket: not checked here, there is no other family yet. */
	close(f), close(sv[0]), close(sv[1]);
}

/* Peer death, shutdown and the datagram queue limit. */
static void unix_peer_rules(void)
{
	int sv[2];
	char buf[16];
	signal(SIGPIPE, SIG_IGN);
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	close(sv[1]);
	CHECK(rc(write(sv[0], "x", 1)) == -EPIPE, "write after close");
	CHECK(read(sv[0], buf, 1) == 0, "read after close");
	close(sv[0]);
	/* Unread data left behind: ECONNRESET once. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	write(sv[0], "abc", 3);
	close(sv[1]);
	CHECK(rc(read(sv[0], buf, 1)) == -ECONNRESET && read(sv[0], buf, 1) == 0, "reset once");
	close(sv[0]);
	/* SIGPIPE unless MSG_NOSIGNAL. */
	pid_t child = fork();
	if (child == 0) {
		signal(SIGPIPE, SIG_DFL);
		socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
		close(sv[1]);
		if (send(sv[0], "x", 1, MSG_NOSIGNAL) != -1 || errno != EPIPE)
			_exit(1);
		write(sv[0], "x", 1);
		_exit(2);
	}
	int st = reap(child);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE, "SIGPIPE: %#x", st);
	/* Shutdown. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	CHECK(rc(shutdown(sv[0], 3)) == -EINVAL, "how 3");
	shutdown(sv[0], SHUT_WR);
	CHECK(read(sv[1], buf, 1) == 0, "end of stream after shutdown");
	struct pollfd pf = { .fd = sv[1], .events = POLLIN | POLLRDHUP };
	CHECK(poll(&pf, 1, 0) == 1 && (pf.revents & POLLRDHUP), "rdhup %#x", pf.revents);
	close(sv[0]), close(sv[1]);
	/* Seqpacket: peer shut down, non-blocking read gives 0. */
	socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
	shutdown(sv[1], SHUT_WR);
	CHECK(recv(sv[0], buf, 1, MSG_DONTWAIT) == 0, "seqpacket end");
	close(sv[0]), close(sv[1]);
	/* Datagram queue limit: 11 queue, the 12th waits. */
	struct sockaddr_un a;
	socklen_t la = abstract_addr(&a, "qlimit", 6);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), w = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind(r, (struct sockaddr *)&a, la);
	int sent = 0;
	while (sent < 20 && sendto(w, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, la) == 1)
		sent++;
	CHECK(sent == 11 && errno == EAGAIN, "queued %d", sent);
	/* The limit comes from net.unix.max_dgram_qlen when a socket is made. */
	char qlen[8] = { 0 };
	int q = open("/proc/sys/net/unix/max_dgram_qlen", O_RDWR);
	CHECK(q >= 0 && read(q, qlen, sizeof qlen - 1) == 3 && !strcmp(qlen, "10\n"), "max_dgram_qlen %d '%s'", q, qlen);
	CHECK(pwrite(q, "2", 1, 0) == 1, "max_dgram_qlen write %d", errno);
	int r2 = socket(AF_UNIX, SOCK_DGRAM, 0);
	la = abstract_addr(&a, "qlimit2", 7);
	bind(r2, (struct sockaddr *)&a, la);
	pwrite(q, "10", 2, 0);
	close(q);
	sent = 0;
	while (sent < 20 && sendto(w, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, la) == 1)
		sent++;
	CHECK(sent == 3 && errno == EAGAIN, "queued at limit 2: %d", sent);
	close(r2);
	la = abstract_addr(&a, "qlimit", 6);
	/* A pair is not held to the queue length, only to send memory. */
	int pr[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, pr);
	sent = 0;
	while (sent < 20 && send(pr[0], "d", 1, MSG_DONTWAIT) == 1)
		sent++;
	CHECK(sent == 20, "pair queued %d", sent);
	close(pr[0]), close(pr[1]);
	/* Reconnecting to the same peer keeps what is queued here; to another,
	 * or with family 0, purges it, and an old peer connected back is told. */
	struct sockaddr_un ra[3];
	socklen_t rl[3];
	int d[3];
	for (int i = 0; i < 3; i++) {
		d[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
		rl[i] = abstract_addr(&ra[i], (const char[][4]){ "rc0", "rc1", "rc2" }[i], 3);
		bind(d[i], (struct sockaddr *)&ra[i], rl[i]);
	}
	connect(d[0], (struct sockaddr *)&ra[1], rl[1]);
	connect(d[1], (struct sockaddr *)&ra[0], rl[0]);
	send(d[1], "m", 1, 0);
	int qd = -1, soerr = 0;
	socklen_t el = sizeof soerr;
	CHECK(connect(d[0], (struct sockaddr *)&ra[1], rl[1]) == 0 && ioctl(d[0], FIONREAD, &qd) == 0 && qd == 1,
	      "same peer keeps %d", qd);
	CHECK(connect(d[0], (struct sockaddr *)&ra[2], rl[2]) == 0 && ioctl(d[0], FIONREAD, &qd) == 0 && qd == 0,
	      "another peer purges %d", qd);
	CHECK(getsockopt(d[1], SOL_SOCKET, SO_ERROR, &soerr, &el) == 0 && soerr == ECONNRESET, "old peer told %d",
	      soerr);
	CHECK(sendto(d[2], "n", 1, 0, (struct sockaddr *)&ra[0], rl[0]) == 1 && ioctl(d[0], FIONREAD, &qd) == 0 &&
		      qd == 1,
	      "queued again %d", qd);
	struct sockaddr unspec = { .sa_family = AF_UNSPEC };
	CHECK(connect(d[0], &unspec, sizeof unspec) == 0 && ioctl(d[0], FIONREAD, &qd) == 0 && qd == 0,
	      "family 0 purges %d", qd);
	CHECK(sendto(d[1], "o", 1, 0, (struct sockaddr *)&ra[0], rl[0]) == 1, "unconnected again: %d", errno);
	for (int i = 0; i < 3; i++)
		close(d[i]);
	/* Truncation, MSG_TRUNC and FIONREAD of the next datagram. */
	char big[100];
	memset(big, 'z', sizeof big);
	int p2[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, p2);
	send(p2[0], big, 100, 0);
	send(p2[0], big, 7, 0);
	int avail = -1;
	CHECK(ioctl(p2[1], FIONREAD, &avail) == 0 && avail == 100, "fionread %d", avail);
	struct iovec iov = { buf, 10 };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1 };
	CHECK(recvmsg(p2[1], &m, 0) == 10 && (m.msg_flags & MSG_TRUNC), "cut datagram");
	CHECK(recv(p2[1], buf, 3, MSG_TRUNC) == 7, "whole length");
	/* Connected elsewhere: EPERM; peer gone: ECONNREFUSED then ENOTCONN. */
	int x = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un xa;
	socklen_t lx = abstract_addr(&xa, "xpeer", 5);
	bind(x, (struct sockaddr *)&xa, lx);
	connect(r, (struct sockaddr *)&xa, lx);
	CHECK(rc(sendto(w, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&a, la)) == -EPERM, "connected elsewhere");
	connect(w, (struct sockaddr *)&xa, lx);
	close(x);
	CHECK(rc(send(w, "d", 1, 0)) == -ECONNREFUSED && rc(send(w, "d", 1, 0)) == -ENOTCONN, "dead peer");
	/* Stream: a write of 100,000 bytes reads back whole. */
	close(r), close(w), close(p2[0]), close(p2[1]);
	/* Datagram size limit: the send buffer less 32. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
	int sb = 0;
	socklen_t sl = sizeof sb;
	getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sb, &sl);
	char *huge = calloc(1, sb);
	CHECK(send(sv[0], huge, sb - 32, MSG_DONTWAIT) == sb - 32, "largest datagram %d", errno);
	CHECK(rc(send(sv[0], huge, sb - 31, MSG_DONTWAIT)) == -EMSGSIZE, "one byte more");
	free(huge);
	close(sv[0]), close(sv[1]);
}

/* Calls on the message paths: segment limits, batched calls, zero-length
 * reads and positioned I/O. */
static void message_calls(void)
{
	int sv[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
	static struct iovec iov[1025];
	static char byte;
	for (int i = 0; i < 1025; i++)
		iov[i] = (struct iovec){ &byte, 1 };
	struct msghdr m = { .msg_iov = iov, .msg_iovlen = 1025 };
	CHECK(rc(sendmsg(sv[0], &m, 0)) == -EMSGSIZE, "1025 segments");
	m.msg_iovlen = 1024;
	CHECK(sendmsg(sv[0], &m, 0) == 1024, "1024 segments");
	char buf[2048];
	CHECK(recv(sv[1], buf, sizeof buf, 0) == 1024, "whole");
	CHECK(rc(sendmsg(sv[0], BAD_PTR, 0)) == -EFAULT, "unreadable header");
	m.msg_iov = BAD_PTR;
	CHECK(rc(sendmsg(sv[0], &m, 0)) == -EFAULT, "unreadable segments");
	m.msg_iov = iov;
	m.msg_iovlen = 1;
	m.msg_controllen = 0x80000000u;
	m.msg_control = buf;
	CHECK(rc(sendmsg(sv[0], &m, 0)) == -ENOBUFS, "huge control length");
	/* A 200-byte name buffer gets at most 128 bytes of address. */
	struct sockaddr_un a;
	socklen_t la = abstract_addr(&a, "n", 1);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), w = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind(w, (struct sockaddr *)&a, la);
	abstract_addr(&a, "m", 1);
	bind(r, (struct sockaddr *)&a, la);
	sendto(w, "q", 1, 0, (struct sockaddr *)&a, la);
	char name[200];
	struct iovec one = { buf, 10 };
	struct msghdr rm = { .msg_name = name, .msg_namelen = 200, .msg_iov = &one, .msg_iovlen = 1 };
	CHECK(recvmsg(r, &rm, 0) == 1 && rm.msg_namelen == la && name[3] == 'n', "sender name len %u",
	      rm.msg_namelen);
	/* sendmmsg: 0 returns at once, 2000 stop at 1024. */
	int big = 16 << 20;
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
	static struct mmsghdr mm[2000];
	for (int i = 0; i < 2000; i++)
		mm[i] = (struct mmsghdr){ .msg_hdr = { .msg_iov = iov, .msg_iovlen = 1 } };
	CHECK(sendmmsg(sv[0], mm, 0, 0) == 0, "count 0");
	int n = sendmmsg(sv[0], mm, 2000, MSG_DONTWAIT);
	CHECK(n == 1024 && mm[0].msg_len == 1, "sendmmsg sent %d", n);
	/* recvmmsg with MSG_WAITFORONE takes what is there. */
	static struct mmsghdr rmm[8];
	static char rb[8];
	static struct iovec riov[8];
	for (int i = 0; i < 8; i++) {
		riov[i] = (struct iovec){ &rb[i], 1 };
		rmm[i] = (struct mmsghdr){ .msg_hdr = { .msg_iov = &riov[i], .msg_iovlen = 1 } };
	}
	CHECK(recvmmsg(sv[1], rmm, 8, MSG_WAITFORONE, NULL) == 8, "recvmmsg 8");
	/* Zero-length read, positioned I/O. */
	CHECK(read(sv[1], buf, 0) == 0, "zero-length read");
	CHECK(rc(pread(sv[1], buf, 1, 5)) == -ESPIPE, "pread");
	CHECK(rc(lseek(sv[1], 0, SEEK_SET)) == -ESPIPE, "lseek");
	/* The sockets-in-use line and the file's protocol name. */
	char pname[32] = { 0 };
	CHECK(fgetxattr(sv[0], "system.sockprotoname", pname, sizeof pname) == 5 && !strcmp(pname, "UNIX"),
	      "protocol name %s", pname);
	struct statfs sfs;
	CHECK(fstatfs(sv[0], &sfs) == 0 && sfs.f_type == 0x534F434B, "fstatfs type %lx", (unsigned long)sfs.f_type);
	close(sv[0]), close(sv[1]), close(r), close(w);
}

/* Stream specifics: segments of one writer read in one go, partial reads,
 * peeking with an offset, FIONREAD, the listener's backlog. */
static void unix_stream_rules(void)
{
	int sv[2];
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	int sb = 100000;
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
	static char out[100000], in[100000];
	memset(out, 'a', sizeof out);
	CHECK(write(sv[0], out, sizeof out) == sizeof out, "write 100000");
	int avail = 0;
	ioctl(sv[1], FIONREAD, &avail);
	CHECK(avail == 100000, "fionread %d", avail);
	CHECK(read(sv[1], in, sizeof in) == sizeof in, "one read gets all");
	write(sv[0], "0123456789abcdef", 16);
	CHECK(read(sv[1], in, 5) == 5, "partial");
	ioctl(sv[1], FIONREAD, &avail);
	CHECK(avail == 11, "unread %d", avail);
	read(sv[1], in, 11);
	write(sv[0], "AAAAAAAA", 8);
	write(sv[0], "BBBBBBBB", 8);
	int off = 10;
	setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off);
	memset(in, 0, 8);
	CHECK(recv(sv[1], in, 4, MSG_PEEK) == 4 && !memcmp(in, "BBBB", 4), "peek from offset: %.4s", in);
	socklen_t sl = sizeof off;
	getsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, &sl);
	CHECK(off == 14, "peek offset moved to %d", off);
	close(sv[0]), close(sv[1]);
	/* A reader that asks for credentials never gets two writers' bytes in one
	 * read; passed descriptors end a read at their segment. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	int on = 1;
	setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
	write(sv[0], "aaaa", 4);
	pid_t child = fork();
	if (child == 0)
		_exit(write(sv[0], "bbbb", 4) == 4 ? 0 : 1);
	reap(child);
	memset(in, 0, 8);
	CHECK(read(sv[1], in, 8) == 4 && !memcmp(in, "aaaa", 4), "first writer only: %.8s", in);
	CHECK(read(sv[1], in, 8) == 4 && !memcmp(in, "bbbb", 4), "then the second: %.8s", in);
	on = 0;
	setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
	int before = count_fds();
	CHECK(send_fds(sv[0], &sv[0], 1) == 1 && write(sv[0], "yz", 2) == 2, "rights on a stream");
	CHECK(read(sv[1], in, 8) == 1 && in[0] == 'x' && count_fds() == before, "a read without room for rights");
	CHECK(read(sv[1], in, 8) == 2, "the rest");
	CHECK(send_fds(sv[0], &sv[0], 1) == 1 && write(sv[0], "yz", 2) == 2, "rights again");
	char cbuf[CMSG_SPACE(sizeof(int))];
	struct iovec iov = { in, 8 };
	struct msghdr mg = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof cbuf };
	CHECK(recvmsg(sv[1], &mg, 0) == 1 && !(mg.msg_flags & MSG_CTRUNC) && CMSG_FIRSTHDR(&mg) &&
		      CMSG_FIRSTHDR(&mg)->cmsg_type == SCM_RIGHTS,
	      "rights end the read: flags %#x", mg.msg_flags);
	close(*(int *)CMSG_DATA(CMSG_FIRSTHDR(&mg)));
	close(sv[0]), close(sv[1]);
	/* A listener's backlog: one connection queues even at 0; then EAGAIN. */
	struct sockaddr_un a;
	socklen_t la = abstract_addr(&a, "backlog", 7);
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	bind(l, (struct sockaddr *)&a, la);
	CHECK(listen(l, -1) == 0, "listen -1");
	int v = 0;
	socklen_t len = sizeof v;
	CHECK(getsockopt(l, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0 && v == 1, "acceptconn");
	listen(l, 0);
	int c1 = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0), c2 = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(connect(c1, (struct sockaddr *)&a, la) == 0, "first fits %d", errno);
	CHECK(rc(connect(c2, (struct sockaddr *)&a, la)) == -EAGAIN, "backlog full");
	ioctl(l, FIONREAD, &avail);
	CHECK(rc(ioctl(l, FIONREAD, &avail)) == -EINVAL, "fionread on a listener");
	/* accept4's flags and the peer's name. */
	struct sockaddr_un pa;
	socklen_t pl = sizeof pa;
	/* (The C library retries a refused accept4 as accept: call it directly.) */
	CHECK(rc(syscall(SYS_accept4, l, NULL, NULL, 0x40)) == -EINVAL, "accept4 bad flags");
	int s = accept4(l, (struct sockaddr *)&pa, &pl, SOCK_CLOEXEC);
	CHECK(s >= 0 && (fcntl(s, F_GETFD) & FD_CLOEXEC) && pl == 2, "accept4 %d, len %u", s, pl);
	CHECK(rc(connect(c1, (struct sockaddr *)&a, la)) == -EISCONN, "connected already");
	/* /proc/net/unix: the listener's flags and name. */
	FILE *f = fopen("/proc/net/unix", "r");
	char line[256];
	int header = 0, listener = 0;
	while (f && fgets(line, sizeof line, f)) {
		if (getenv("SOCK_DEBUG")) fputs(line, stdout);
		header |= !strcmp(line, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		listener |= strstr(line, " 00010000 0002 01 ") && strstr(line, " @backlog\n");
	}
	if (f)
		fclose(f);
	CHECK(header && listener, "/proc/net/unix header %d listener %d", header, listener);
	close(s), close(c1), close(c2), close(l);
}

/* The collector: an A<->B cycle of bound sockets whose descriptors are all
 * closed is freed by the next release, and the names become free. */
static void unix_collector(void)
{
	for (int round = 0; round < 3; round++) {
		int a[2], b[2];
		struct sockaddr_un na, nb;
		socklen_t la = abstract_addr(&na, "gcA", 3), lb = abstract_addr(&nb, "gcB", 3);
		socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
		socketpair(AF_UNIX, SOCK_DGRAM, 0, b);
		CHECK(bind(a[0], (struct sockaddr *)&na, la) == 0, "round %d bind A %d", round, errno);
		CHECK(bind(b[0], (struct sockaddr *)&nb, lb) == 0, "round %d bind B %d", round, errno);
		/* A rides on B's queue and B on A's; one socket passed to itself too. */
		CHECK(send_fds(b[1], &a[0], 1) == 1 && send_fds(a[1], &b[0], 1) == 1, "pass");
		CHECK(send_fds(a[0], &a[1], 1) == 1, "pass to itself");
		close(a[0]), close(a[1]), close(b[0]), close(b[1]);
		int t = socket(AF_UNIX, SOCK_STREAM, 0);
		close(t); /* a release runs the collector */
	}
	/* Something still open keeps what it reaches. */
	int a[2], keep[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
	socketpair(AF_UNIX, SOCK_DGRAM, 0, keep);
	send_fds(keep[0], &a[0], 1);
	close(a[0]);
	close(socket(AF_UNIX, SOCK_DGRAM, 0));
	char cbuf[CMSG_SPACE(sizeof(int))], byte;
	struct iovec iov = { &byte, 1 };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof cbuf };
	CHECK(recvmsg(keep[1], &m, 0) == 1, "reachable message kept");
	int got = *(int *)CMSG_DATA(CMSG_FIRSTHDR(&m));
	CHECK(write(a[1], "z", 1) == 1 && read(got, &byte, 1) == 1 && byte == 'z', "passed socket alive");
	close(got), close(a[1]), close(keep[0]), close(keep[1]);
	/* A listener passed on a connection it has not accepted yet is reached
	 * only through its own queue: collected, and its name is free again. */
	struct sockaddr_un ln;
	socklen_t ll = abstract_addr(&ln, "gcListen", 8);
	int l = socket(AF_UNIX, SOCK_STREAM, 0), cl = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(l, (struct sockaddr *)&ln, ll) == 0 && listen(l, 1) == 0 &&
		      connect(cl, (struct sockaddr *)&ln, ll) == 0 && send_fds(cl, &l, 1) == 1,
	      "listener in flight %d", errno);
	close(l), close(cl);
	close(socket(AF_UNIX, SOCK_DGRAM, 0));
	int l2 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(l2, (struct sockaddr *)&ln, ll) == 0, "listener collected: %d", errno);
	close(l2);
	/* Nesting deeper than 4 levels of sockets in flight. */
	int s[7][2];
	for (int i = 0; i < 7; i++)
		socketpair(AF_UNIX, SOCK_DGRAM, 0, s[i]);
	int r = 0;
	for (int i = 1; i < 7 && r >= 0; i++)
		r = send_fds(s[i][0], &s[i - 1][1], 1);
	CHECK(r == -ETOOMANYREFS, "nesting: %d", r);
	for (int i = 0; i < 7; i++)
		close(s[i][0]), close(s[i][1]);
}

/* Races on both CPUs: peeking at passed descriptors while cycles are
 * collected, and datagram pollers whose peer goes away. */
static void unix_races(void)
{
	pid_t child = fork();
	if (child == 0) {
		for (int i = 0; i < 150; i++) {
			int a[2], b[2];
			socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
			socketpair(AF_UNIX, SOCK_DGRAM, 0, b);
			send_fds(b[1], &a[0], 1);
			send_fds(a[1], &b[0], 1);
			close(a[0]), close(a[1]), close(b[0]), close(b[1]);
			close(socket(AF_UNIX, SOCK_DGRAM, 0));
		}
		_exit(0);
	}
	int keep[2], x[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, keep);
	socketpair(AF_UNIX, SOCK_DGRAM, 0, x);
	send_fds(keep[0], &x[0], 1);
	int bad = 0;
	for (int i = 0; i < 300; i++) {
		char cbuf[CMSG_SPACE(sizeof(int))], byte;
		struct iovec iov = { &byte, 1 };
		struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf,
				    .msg_controllen = sizeof cbuf };
		if (recvmsg(keep[1], &m, MSG_PEEK) != 1) {
			bad++;
			continue;
		}
		struct cmsghdr *c = CMSG_FIRSTHDR(&m);
		if (c && c->cmsg_type == SCM_RIGHTS)
			close(*(int *)CMSG_DATA(c));
		else
			bad++;
	}
	int st = reap(child);
	CHECK(!bad && WIFEXITED(st) && WEXITSTATUS(st) == 0, "peek race: %d bad, child %#x", bad, st);
	close(keep[0]), close(keep[1]), close(x[0]), close(x[1]);

	/* Pollers wait for room at a full peer that is closed under them. */
	struct sockaddr_un a;
	socklen_t la = abstract_addr(&a, "pollpeer", 8);
	for (int round = 0; round < 40; round++) {
		int r = socket(AF_UNIX, SOCK_DGRAM, 0), w = socket(AF_UNIX, SOCK_DGRAM, 0);
		CHECK(bind(r, (struct sockaddr *)&a, la) == 0, "bind %d", errno);
		connect(w, (struct sockaddr *)&a, la);
		while (send(w, "x", 1, MSG_DONTWAIT) == 1)
			;
		pid_t closer = fork();
		if (closer == 0) {
			sched_yield();
			close(r);
			_exit(0);
		}
		close(r);
		struct pollfd pf = { .fd = w, .events = POLLOUT };
		poll(&pf, 1, 50);
		poll(&pf, 1, 0);
		reap(closer);
		close(w);
	}
}

/* Netlink: the calls' rules on the uevent and user-to-user units, and
 * uevents reaching a listener that is not root. */
static int nl_socket(int unit, unsigned groups)
{
	int s = socket(AF_NETLINK, SOCK_DGRAM, unit);
	struct sockaddr_nl a = { .nl_family = AF_NETLINK, .nl_groups = groups };
	if (s >= 0 && bind(s, (struct sockaddr *)&a, sizeof a)) {
		close(s);
		return -1;
	}
	return s;
}

static void netlink_calls(void)
{
	CHECK(rc(socket(AF_NETLINK, SOCK_STREAM, 15)) == -ESOCKTNOSUPPORT, "stream");
	CHECK(rc(socket(AF_NETLINK, SOCK_DGRAM, 32)) == -EPROTONOSUPPORT, "unit 32");
	CHECK(rc(socket(AF_NETLINK, SOCK_DGRAM, 7)) == -EPROTONOSUPPORT, "unit without a kernel socket");
	int s = socket(AF_NETLINK, SOCK_RAW, 15);
	struct sockaddr_nl a = { .nl_family = AF_NETLINK };
	CHECK(rc(bind(s, (struct sockaddr *)&a, 8)) == -EINVAL, "short address");
	a.nl_family = AF_UNIX;
	CHECK(rc(bind(s, (struct sockaddr *)&a, sizeof a)) == -EINVAL, "family");
	a.nl_family = AF_NETLINK;
	CHECK(bind(s, (struct sockaddr *)&a, sizeof a) == 0, "autobind %d", errno);
	socklen_t len = sizeof a;
	getsockname(s, (struct sockaddr *)&a, &len);
	CHECK(len == 12 && a.nl_pid == (unsigned)getpid(), "first port id is the process: %u", a.nl_pid);
	int s2 = socket(AF_NETLINK, SOCK_RAW, 15);
	struct sockaddr_nl b = { .nl_family = AF_NETLINK, .nl_pid = a.nl_pid };
	CHECK(rc(bind(s2, (struct sockaddr *)&b, sizeof b)) == -EADDRINUSE, "port id taken");
	b.nl_pid = 0;
	CHECK(bind(s2, (struct sockaddr *)&b, sizeof b) == 0, "then automatic");
	len = sizeof b;
	getsockname(s2, (struct sockaddr *)&b, &len);
	CHECK((int)b.nl_pid <= -4097, "rover port id %d", (int)b.nl_pid);
	b.nl_pid = 12345;
	CHECK(rc(bind(s2, (struct sockaddr *)&b, sizeof b)) == -EINVAL, "rebind to another id");
	int g = 0;
	CHECK(rc(setsockopt(s, 270, 1, &g, sizeof g)) == -EINVAL, "join group 0");
	g = 33;
	CHECK(rc(setsockopt(s, 270, 1, &g, sizeof g)) == -EINVAL, "join group 33");
	g = 1;
	CHECK(setsockopt(s, 270, 1, &g, sizeof g) == 0 && setsockopt(s, 270, 1, &g, sizeof g) == 0, "join twice");
	int v = 7;
	len = 3;
	CHECK(rc(getsockopt(s, 270, 3, &v, &len)) == -EINVAL, "3-byte option");
	len = 4;
	CHECK(getsockopt(s, 270, 3, &v, &len) == 0 && v == 0 && len == 4, "pktinfo off");
	/* Nothing in the kernel reads unit 15. */
	CHECK(rc(send(s, "x", 1, 0)) == -ECONNREFUSED, "send to the kernel");
	int sb = 0;
	len = sizeof sb;
	getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sb, &len);
	char *big = calloc(1, sb);
	CHECK(rc(send(s, big, sb - 31, 0)) == -EMSGSIZE, "one byte over");
	free(big);
	close(s), close(s2);

	/* User to user on unit 2: unicast by port id, truncation. */
	int u1 = nl_socket(2, 0), u2 = nl_socket(2, 0);
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	len = sizeof to;
	getsockname(u2, (struct sockaddr *)&to, &len);
	CHECK(sendto(u1, "hello", 5, 0, (struct sockaddr *)&to, sizeof to) == 5, "unicast %d", errno);
	char buf[8];
	struct iovec iov = { buf, 3 };
	struct sockaddr_nl from;
	struct msghdr m = { .msg_name = &from, .msg_namelen = sizeof from, .msg_iov = &iov, .msg_iovlen = 1 };
	CHECK(recvmsg(u2, &m, 0) == 3 && (m.msg_flags & MSG_TRUNC) && m.msg_namelen == 12, "truncated, flags %#x",
	      m.msg_flags);
	close(u1), close(u2);

	/* Replies built in large buffers are charged at their own size: a
	 * reader with a small receive buffer holds many controller answers
	 * before the rest are dropped. */
	int gs = socket(AF_NETLINK, SOCK_DGRAM, 16);
	int rb = 4096;
	setsockopt(gs, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
	struct {
		struct nlmsghdr h;
		unsigned char cmd, version;
		unsigned short reserved;
		unsigned short alen, atype;
		char name[8];
	} gq = { { sizeof gq, 0x10, NLM_F_REQUEST, 1, 0 }, 3, 1, 0, 4 + 7, 2, "nlctrl" };
	for (int i = 0; i < 16; i++)
		send(gs, &gq, sizeof gq, 0);
	int answers = 0, got;
	while ((got = recv(gs, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC)) > 0 || (got < 0 && errno == ENOBUFS))
		answers += got > 0;
	CHECK(answers >= 8, "controller answers held by a 4 KB receive buffer: %d (%d)", answers, errno);
	close(gs);

	/* A uevent reaches a listener that is not root. */
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	int pipefd[2];
	pipe(pipefd);
	pid_t child = fork();
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		int l = nl_socket(15, 1);
		if (l < 0)
			_exit(8);
		write(pipefd[1], "r", 1);
		static char ev[4096];
		struct pollfd pf = { .fd = l, .events = POLLIN };
		if (poll(&pf, 1, 5000) != 1)
			_exit(7);
		ssize_t n = recv(l, ev, sizeof ev - 1, 0);
		if (n <= 0)
			_exit(6);
		ev[n] = 0;
		int ok = !strncmp(ev, "change@/devices/", 16);
		for (char *p = ev; p < ev + n; p += strlen(p) + 1)
			ok += !strcmp(p, "ACTION=change") + !strcmp(p, "SUBSYSTEM=tty") + !strncmp(p, "SEQNUM=", 7);
		_exit(ok == 4 ? 0 : 5);
	}
	char r;
	read(pipefd[0], &r, 1);
	int fd = open("/sys/class/tty/ttyS1/uevent", O_WRONLY);
	CHECK(fd >= 0 && write(fd, "change", 6) == 6, "trigger %d", errno);
	close(fd);
	int st = reap(child);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uevent listener: %#x", st);
	close(pipefd[0]), close(pipefd[1]);
}

/* Random calls with random arguments on a few sockets: nothing may crash
 * the kernel; results are not judged. */
static unsigned long rnd_state;
static unsigned long rnd(void)
{
	rnd_state = rnd_state * 1103515245u + 12345u;
	return rnd_state >> 8;
}

static void fuzz(unsigned long rounds, unsigned long seed)
{
	rnd_state = seed;
	/* A random write to a stream whose peer is gone raises SIGPIPE, as it
	 * should; the run goes on past it. */
	void (*was)(int) = signal(SIGPIPE, SIG_IGN);
	static char buf[4096];
	int fds[6];
	for (int i = 0; i < 6; i++)
		fds[i] = socket(AF_UNIX, (int[]){ SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET }[i % 3] | SOCK_NONBLOCK, 0);
	static const void *ptrs[] = { buf, NULL, BAD_PTR, buf + 4000, (void *)1 };
	for (unsigned long n = 0; n < rounds; n++) {
		unsigned long args[6];
		for (int i = 0; i < 6; i++) {
			unsigned long k = rnd() % 6;
			args[i] = k < 2 ? (unsigned long)fds[rnd() % 6]
				: k < 4 ? (unsigned long)ptrs[rnd() % 5]
				: k == 4 ? rnd() % 300 : rnd() * 2654435761u;
		}
		/* Valid addresses some of the time, so binds and connects succeed. */
		if (rnd() % 4 == 0) {
			struct sockaddr_un *a = (struct sockaddr_un *)buf;
			a->sun_family = AF_UNIX;
			a->sun_path[0] = 0;
			snprintf(a->sun_path + 1, 8, "f%lu", rnd() % 4);
			args[1] = (unsigned long)buf;
			args[2] = 5;
		}
		int call = 1 + rnd() % 20;
		if (call == 5 || call == 18)
			args[0] = fds[rnd() % 6]; /* accept: never block on a foreign descriptor */
		socketcall(call, args);
		if (rnd() % 50 == 0) {
			int i = rnd() % 6;
			close(fds[i]);
			fds[i] = socket(AF_UNIX, (int[]){ SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET }[rnd() % 3] | SOCK_NONBLOCK, 0);
		}
		/* Anything received may carry descriptors: keep the table small. */
		for (int fd = 3; fd < 64; fd++) {
			int mine = 0;
			for (int i = 0; i < 6; i++)
				mine |= fds[i] == fd;
			if (!mine)
				close(fd);
		}
	}
	for (int i = 0; i < 6; i++)
		close(fds[i]);
	/* The layer still works afterwards. */
	int sv[2];
	char c = 0;
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && write(sv[0], "k", 1) == 1 && read(sv[1], &c, 1) == 1 &&
		      c == 'k',
	      "sockets work after %lu random calls", rounds);
	close(sv[0]), close(sv[1]);
	signal(SIGPIPE, was);
}

static void fuzz_sample(void) { fuzz(10000, 7); }



/* A program of n "return 0xffff" instructions attached to s: 0 or -errno. */
static int attach_returns(int s, unsigned n)
{
	static struct sock_filter code[4096];
	for (unsigned i = 0; i < n; i++)
		code[i] = (struct sock_filter){ BPF_RET | BPF_K, 0, 0, 0xffff };
	struct sock_fprog prog = { (unsigned short)n, code };
	return setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) ? -errno : 0;
}

/* Filters are paid for out of the socket's option memory (optmem_max,
 * 10240 bytes by default): a program that does not fit is refused, a
 * replacement must fit beside the filter it replaces, and detaching gives
 * the memory back. An unprivileged user's socket is held to it. */
static void filter_charge(void)
{
	pid_t p = fork();
	if (p == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(99);
		int s = socket(AF_INET, SOCK_DGRAM, 0);
		/* The exit status names the first step that went wrong. */
		int step = 0;
#define STEP(cond)            \
	do {                  \
		step++;       \
		if (!(cond))  \
			_exit(step); \
	} while (0)
		STEP(attach_returns(s, 4096) == -ENOMEM); /* well above the limit */
		STEP(attach_returns(s, 500) == 0);	  /* about 8 KiB */
		STEP(attach_returns(s, 500) == -ENOMEM);  /* not beside the first */
		STEP(attach_returns(s, 1) == 0);	  /* a small one fits beside */
		STEP(attach_returns(s, 500) == 0);	  /* the first's charge is back */
		STEP(setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, &(int){ 0 }, sizeof(int)) == 0);
		STEP(attach_returns(s, 500) == 0); /* and so is this one's */
		STEP(setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, &(int){ 0 }, sizeof(int)) == 0);
		STEP(setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, &(int){ 0 }, sizeof(int)) < 0 && errno == ENOENT);
#undef STEP
		_exit(0);
	}
	int status = reap(p);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "filter charges as uid 1000: status %x", status);
}

/* The core settings: the receive-hash key read only, the log rate limit
 * (message_cost in seconds, message_burst), the receive stamping point
 * and the compatibility knob, each writable by root alone. */
static void core_settings(void)
{
	static const struct {
		const char *name, *initial, *changed;
	} knobs[] = {
		{ "message_cost", "5\n", "2\n" },
		{ "message_burst", "10\n", "25\n" },
		{ "netdev_tstamp_prequeue", "1\n", "0\n" },
		{ "warnings", "0\n", "1\n" },
	};
	char path[96], buf[256];
	struct stat st;
	for (unsigned i = 0; i < sizeof knobs / sizeof knobs[0]; i++) {
		snprintf(path, sizeof path, "/proc/sys/net/core/%s", knobs[i].name);
		CHECK(stat(path, &st) == 0 && (st.st_mode & 07777) == 0644, "%s: mode %o", knobs[i].name,
		      (unsigned)st.st_mode);
		CHECK(read_setting(path, buf, sizeof buf) > 0 && !strcmp(buf, knobs[i].initial), "%s reads %s",
		      knobs[i].name, buf);
		CHECK(write_setting(path, knobs[i].changed) == 0 && read_setting(path, buf, sizeof buf) > 0 &&
			      !strcmp(buf, knobs[i].changed),
		      "%s written by root: %s", knobs[i].name, buf);
		pid_t p = fork();
		if (p == 0) {
			if (setgid(1000) || setuid(1000))
				_exit(9);
			int bad = write_setting(path, knobs[i].initial) != -EACCES;
			bad |= (read_setting(path, buf, sizeof buf) <= 0 || strcmp(buf, knobs[i].changed)) << 1;
			_exit(bad);
		}
		int status = reap(p);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s as uid 1000: status %x", knobs[i].name,
		      status);
		CHECK(write_setting(path, knobs[i].initial) == 0, "%s set back", knobs[i].name);
	}
	CHECK(write_setting("/proc/sys/net/core/message_cost", "five\n") == -EINVAL, "message_cost takes numbers only");
	const char *key = "/proc/sys/net/core/netdev_rss_key";
	CHECK(stat(key, &st) == 0 && (st.st_mode & 07777) == 0444, "rss key: mode %o", (unsigned)st.st_mode);
	int n = read_setting(key, buf, sizeof buf);
	int shape = n == 52 * 3;
	for (int i = 0; shape && i < 52 * 3; i++)
		shape = i % 3 == 2 ? buf[i] == (i == 52 * 3 - 1 ? '\n' : ':') :
				     ((buf[i] >= '0' && buf[i] <= '9') || (buf[i] >= 'a' && buf[i] <= 'f'));
	CHECK(shape, "rss key: 52 colon-separated bytes (%d: %.20s)", n, buf);
	CHECK(write_setting(key, "00\n") == -EACCES, "rss key refuses root's write");
}

/* Receive stamps: SIOCGSTAMP(NS) on IPv4 and packet sockets, and the
 * software receive report of SO_TIMESTAMPING without SO_TIMESTAMP. The
 * kernel's 32-bit time layouts and numbers, not the C library's. */
static void receive_stamps(void)
{
	enum { K_SIOCGSTAMP = 0x8906, K_SIOCGSTAMPNS = 0x8907, K_SO_TIMESTAMPING = 37 };
	struct { int32_t sec, sub; } tv, ts;
	CHECK(lo_set(1) == 0, "lo up");
	int r = socket(AF_INET, SOCK_DGRAM, 0), w = socket(AF_INET, SOCK_DGRAM, 0);
	int pk = socket(AF_PACKET, SOCK_DGRAM, 0);
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t al = sizeof a;
	CHECK(bind(r, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(r, (struct sockaddr *)&a, &al) == 0,
	      "bind: %d", errno);
	CHECK(rc(ioctl(r, K_SIOCGSTAMP, &tv)) == -ENOENT, "no packet read yet: %d", errno);
	CHECK(rc(ioctl(pk, K_SIOCGSTAMPNS, &ts)) == -ENOENT, "packet socket, nothing read: %d", errno);
	struct ifreq ifr = { .ifr_name = "lo" };
	CHECK(ioctl(pk, SIOCGIFADDR, &ifr) == 0 &&
		      ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK),
	      "packet socket passes interface requests on: %d", errno);

	int flags = 0x8 | 0x10; /* receive software stamps, report them */
	CHECK(setsockopt(r, SOL_SOCKET, K_SO_TIMESTAMPING, &flags, sizeof flags) == 0, "timestamping: %d", errno);
	CHECK(sendto(w, "x", 1, 0, (struct sockaddr *)&a, sizeof a) == 1, "send: %d", errno);
	char data[4], ctl[128];
	struct iovec iov = { data, sizeof data };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl };
	CHECK(recvmsg(r, &m, 0) == 1, "recv: %d", errno);
	int n = 0, shape = 0;
	int32_t rec[6] = { 0 };
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c), n++)
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == K_SO_TIMESTAMPING && c->cmsg_len == CMSG_LEN(24)) {
			memcpy(rec, CMSG_DATA(c), sizeof rec);
			shape = (rec[0] || rec[1]) && !rec[2] && !rec[3] && !rec[4] && !rec[5];
		}
	CHECK(n == 1 && shape, "one 24-byte report, software stamp first: %d messages, %d", n, shape);
	CHECK(ioctl(r, K_SIOCGSTAMPNS, &ts) == 0 && ts.sec == rec[0] && ts.sub == rec[1],
	      "SIOCGSTAMPNS is the read packet's stamp: %d.%09d vs %d.%09d", ts.sec, ts.sub, rec[0], rec[1]);
	CHECK(ioctl(r, K_SIOCGSTAMP, &tv) == 0 && tv.sec == rec[0] && tv.sub == rec[1] / 1000,
	      "SIOCGSTAMP in microseconds: %d.%06d", tv.sec, tv.sub);
	CHECK(rc(ioctl(r, K_SIOCGSTAMP, BAD_PTR)) == -EFAULT, "unwritable stamp");

	/* A raw frame's software transmit stamp comes back on the packet
	 * socket's error queue: the frame, its extended error (level 263,
	 * type 16) and the stamp. */
	int raw = socket(AF_PACKET, SOCK_RAW, htons(0x88b5));
	struct { unsigned short family, proto; int ifindex; unsigned short hatype; unsigned char pkttype, halen, addr[8]; }
		ll = { AF_PACKET, htons(0x88b5), (int)if_nametoindex("lo"), 0, 0, 0, { 0 } };
	CHECK(bind(raw, (struct sockaddr *)&ll, sizeof ll) == 0, "bind packet socket to lo: %d", errno);
	flags = 0x2 | 0x10; /* transmit software stamps, report them */
	CHECK(setsockopt(raw, SOL_SOCKET, K_SO_TIMESTAMPING, &flags, sizeof flags) == 0, "tx stamping: %d", errno);
	unsigned char frame[60] = { 0 };
	frame[12] = 0x88, frame[13] = 0xb5;
	CHECK(send(raw, frame, sizeof frame, 0) == sizeof frame, "send frame: %d", errno);
	unsigned char back[64];
	struct iovec biov = { back, sizeof back };
	struct msghdr em = { .msg_iov = &biov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl };
	long got = rc(recvmsg(raw, &em, MSG_ERRQUEUE | MSG_DONTWAIT));
	int report = 0, stamp = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&em); got > 0 && c; c = CMSG_NXTHDR(&em, c)) {
		if (c->cmsg_level == 263 && c->cmsg_type == 16 && c->cmsg_len == CMSG_LEN(16)) {
			uint32_t ee_errno;
			memcpy(&ee_errno, CMSG_DATA(c), 4);
			report = ee_errno == ENOMSG && CMSG_DATA(c)[4] == 4;
		}
		stamp |= c->cmsg_level == SOL_SOCKET && c->cmsg_type == K_SO_TIMESTAMPING;
	}
	CHECK(got == sizeof frame && (em.msg_flags & MSG_ERRQUEUE) && report && stamp,
	      "transmit report: %ld bytes, flags %#x, report %d, stamp %d", got, em.msg_flags, report, stamp);
	CHECK(rc(recvmsg(raw, &em, MSG_ERRQUEUE | MSG_DONTWAIT)) == -EAGAIN, "one report only");
	close(raw);
	close(r);
	close(w);
	close(pk);
}

static const struct {
	const char *name;
	void (*run)(void);
} cases[] = {
	{ "creation", creation_errors },   { "entries", both_entries },	 { "options", option_clamps },
	{ "names", unix_names },	   { "echo", unix_echo },		 { "rights", unix_rights },
	{ "peer", unix_peer_rules },	   { "messages", message_calls },	 { "stream", unix_stream_rules },
	{ "collector", unix_collector },   { "races", unix_races },		 { "netlink", netlink_calls },
	{ "fuzz-sample", fuzz_sample },	   { "core-settings", core_settings },
	{ "filter-charge", filter_charge }, { "stamps", receive_stamps },
};

int main(int argc, char **argv)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	mkdir("/tmp", 01777);
	if (argc == 4 && !strcmp(argv[1], "fuzz")) {
		fuzz(strtoul(argv[2], 0, 0), strtoul(argv[3], 0, 0));
		return finish("sockets");
	}
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int wanted = argc < 2;
		for (int a = 1; a < argc; a++)
			wanted |= !strcmp(argv[a], cases[i].name);
		if (wanted)
			cases[i].run();
	}
	return finish("sockets");
}
