/* SCSI command nodes (/dev/bsg) on the test image's RAM unit: version-4
 * headers by SG_IO and by write, poll and read; header checks, the command
 * limit, and the command filter by the rights of the file's opener, not of
 * the task using it (a file opened by root used by a user, and a user's
 * file passed to root).
 *
 *   bsg MAJOR MINOR
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

#define NODE "/tmp/bsg-test-node"

struct hdr {
	unsigned guard, protocol, subprotocol, request_len;
	unsigned long long request, tag;
	unsigned attr, prio, extra, max_response_len;
	unsigned long long response;
	unsigned dout_iovs, dout_len, din_iovs, din_len;
	unsigned long long dout, din;
	unsigned timeout, flags;
	unsigned long long usr;
	unsigned spare_in, driver_status, transport_status, device_status, retry_delay, info, duration, response_len;
	int din_resid, dout_resid;
	unsigned long long gen_tag;
	unsigned spare_out, padding;
};

enum { SG_IO = 0x2285, SG_GET_COMMAND_Q = 0x2270, SG_SET_COMMAND_Q = 0x2271 };

static unsigned char data[512], sense[32];
static const unsigned char inq[6] = {0x12, 0, 0, 0, 96, 0}, tur[6] = {0}, vendor[6] = {0xd7};

static void fill(struct hdr *h, const unsigned char *cdb, unsigned in_len)
{
	memset(h, 0, sizeof(*h));
	h->guard = 'Q';
	h->request_len = 6;
	h->request = (uintptr_t)cdb;
	h->din_len = in_len;
	h->din = (uintptr_t)data;
	h->response = (uintptr_t)sense;
	h->max_response_len = sizeof(sense);
}

static int run(int fd, const unsigned char *cdb, unsigned in_len, struct hdr *out)
{
	struct hdr h;
	fill(&h, cdb, in_len);
	int r = ioctl(fd, SG_IO, &h);
	if (out)
		*out = h;
	return r;
}

static void as_root(int fd)
{
	struct hdr h;
	memset(data, 0, sizeof(data));
	CHECK(run(fd, inq, 96, &h) == 0 && h.device_status == 0 && h.info == 0, "inquiry: errno %d", errno);
	CHECK(!memcmp(data + 8, "ULVEK   RAM DISK", 16), "inquiry data %.16s", (char *)data + 8);
	CHECK(run(fd, vendor, 0, &h) == 0 && h.device_status == 2 && h.info == 1 && h.response_len == 18,
	      "vendor: status %u sense %u", h.device_status, h.response_len);

	/* Hostile headers: errors, never a crash. */
	fill(&h, tur, 0);
	h.guard = 'S';
	CHECK(ioctl(fd, SG_IO, &h) == -1 && errno == EINVAL, "guard S: errno %d", errno);
	fill(&h, tur, 0);
	h.subprotocol = 1;
	CHECK(ioctl(fd, SG_IO, &h) == -1 && errno == EINVAL, "subprotocol 1: errno %d", errno);
	fill(&h, tur, 0);
	h.dout_len = h.din_len = 512;
	h.dout = h.din = (uintptr_t)data;
	CHECK(ioctl(fd, SG_IO, &h) == -1 && errno == EOPNOTSUPP, "bidirectional: errno %d", errno);
	fill(&h, tur, 0);
	h.request = 0x10;
	CHECK(ioctl(fd, SG_IO, &h) == -1 && errno == EFAULT, "command at a bad address: errno %d", errno);
	fill(&h, inq, 96);
	h.din = 0x10;
	CHECK(ioctl(fd, SG_IO, &h) == -1 && errno == EFAULT, "data to a bad address: errno %d", errno);
	fill(&h, tur, 0);
	h.request_len = 100000;
	CHECK(ioctl(fd, SG_IO, &h) == -1 && errno == EINVAL, "a huge command: errno %d", errno);
	CHECK(ioctl(fd, SG_IO, (void *)0x10) == -1 && errno == EFAULT, "header at a bad address: errno %d", errno);

	/* The queue: one slot, two headers written, one taken. */
	char junk[100];
	CHECK(write(fd, junk, sizeof(junk)) == -1 && errno == EINVAL, "write of 100: errno %d", errno);
	int n = 0;
	CHECK(ioctl(fd, SG_SET_COMMAND_Q, &n) == -1 && errno == EINVAL, "limit 0: errno %d", errno);
	n = 1;
	CHECK(ioctl(fd, SG_SET_COMMAND_Q, &n) == 0 && ioctl(fd, SG_GET_COMMAND_Q, &n) == 0 && n == 1, "limit 1: %d", n);
	CHECK(read(fd, &h, sizeof(h)) == -1 && errno == EAGAIN, "read before any write: errno %d", errno);
	struct hdr two[2];
	fill(&two[0], inq, 96);
	fill(&two[1], tur, 0);
	memset(data, 0, sizeof(data));
	CHECK(write(fd, two, sizeof(two)) == (ssize_t)sizeof(struct hdr), "write of two: errno %d", errno);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLIN), "poll: %#x", p.revents);
	CHECK(read(fd, &h, sizeof(h)) == (ssize_t)sizeof(h) && h.device_status == 0 && data[8] == 'U',
	      "read: errno %d status %u", errno, h.device_status);
	CHECK(read(fd, &h, sizeof(h)) == -1 && errno == EAGAIN, "empty read: errno %d", errno);
	n = 64;
	CHECK(ioctl(fd, SG_SET_COMMAND_Q, &n) == 0, "limit 64");
	/* Commands left unread when the file closes are collected then,
	 * without writing into the closing task's memory. The buffer is
	 * unaligned, so copied: an aligned one is the queuing task's own
	 * pages, filled in place while the command runs. */
	memset(data, 0, sizeof(data));
	two[0].din = (uintptr_t)(data + 1);
	CHECK(write(fd, two, sizeof(two)) == (ssize_t)sizeof(two), "write to leave: errno %d", errno);
}

/* Two processes (one a CPU) queue and collect commands on one shared queue. */
static void shared_queue(void)
{
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0, "open shared: errno %d", errno);
	pid_t pid = fork();
	int got = 0;
	for (int i = 0; i < 40; i++) {
		struct hdr h;
		fill(&h, i & 1 ? tur : inq, i & 1 ? 0 : 96);
		if (write(fd, &h, sizeof(h)) != (ssize_t)sizeof(h))
			break;
		if (read(fd, &h, sizeof(h)) != (ssize_t)sizeof(h) || h.device_status)
			break;
		got++;
	}
	if (pid == 0)
		_exit(got == 40 ? 0 : 1);
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(got == 40 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "shared queue: %d, child %#x", got, status);
	close(fd);
}

static int pass_fd(int sock, int fd)
{
	char c = 0;
	struct iovec iov = {&c, 1};
	union {
		struct cmsghdr h;
		char buf[CMSG_SPACE(sizeof(int))];
	} u;
	struct msghdr m;
	memset(&m, 0, sizeof(m));
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = u.buf;
	m.msg_controllen = sizeof(u.buf);
	if (fd >= 0) {
		struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		cm->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(cm), &fd, sizeof(int));
		return sendmsg(sock, &m, 0) == 1 ? 0 : -1;
	}
	if (recvmsg(sock, &m, 0) != 1)
		return -1;
	struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
	if (!cm || cm->cmsg_type != SCM_RIGHTS)
		return -1;
	memcpy(&fd, CMSG_DATA(cm), sizeof(int));
	return fd;
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	unlink(NODE);
	if (mknod(NODE, S_IFCHR | 0666, makedev(atoi(argv[1]), atoi(argv[2]))) || chmod(NODE, 0666)) {
		printf("bsg: mknod: errno %d\n", errno);
		return 1;
	}
	int fd = open(NODE, O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0, "open: errno %d", errno);
	as_root(fd);
	close(fd);
	CHECK(data[1 + 8] == 0, "data of an unread command copied at close: %#x", data[1 + 8]);
	shared_queue();

	fd = open(NODE, O_RDWR);
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair: errno %d", errno);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		/* Root's file keeps root's rights in a user's hands... */
		struct hdr h;
		CHECK(run(fd, vendor, 0, &h) == 0 && h.device_status == 2, "user on root's file: errno %d", errno);
		/* ...while the user's own file does not have them, in anyone's hands. */
		int mine = open(NODE, O_RDWR);
		CHECK(mine >= 0 && run(mine, vendor, 0, 0) == -1 && errno == EPERM, "user's file: errno %d", errno);
		struct hdr t;
		fill(&t, tur, 0);
		t.subprotocol = 2;
		CHECK(ioctl(mine, SG_IO, &t) == -1 && errno == EPERM, "transport command: errno %d", errno);
		CHECK(pass_fd(sv[1], mine) == 0, "send: errno %d", errno);
		_exit(finish("bsg (user)"));
	}
	int theirs = pass_fd(sv[0], -1);
	CHECK(theirs >= 0, "receive: errno %d", errno);
	CHECK(run(theirs, vendor, 0, 0) == -1 && errno == EPERM, "root on the user's file: errno %d", errno);
	CHECK(run(theirs, inq, 96, 0) == 0, "root reads on the user's file: errno %d", errno);
	struct hdr w;
	fill(&w, vendor, 0);
	CHECK(write(theirs, &w, sizeof(w)) == -1 && errno == EPERM, "queued on the user's file: errno %d", errno);
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user part: status %#x", status);
	close(theirs);
	close(fd);
	unlink(NODE);
	return finish("bsg");
}
