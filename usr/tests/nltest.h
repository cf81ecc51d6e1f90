/* Routing-netlink helpers for the box's test programs: sockets, sending
 * raw bytes, reading answers, building attributes, running a part as an
 * unprivileged user and a seeded generator for random messages. */
#ifndef ULVEK_TEST_NLTEST_H
#define ULVEK_TEST_NLTEST_H

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netlink.h>
#include <rtnetlink.h>

static char reply[65536];

static inline int nl_open(unsigned groups)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct sockaddr_nl a = { .nl_family = AF_NETLINK, .nl_groups = groups };
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) < 0)
		return -1;
	return s;
}

/* Sends raw bytes to the kernel. */
static inline int nl_send(int s, const void *msg, size_t len)
{
	struct sockaddr_nl k = { .nl_family = AF_NETLINK };
	return sendto(s, msg, len, 0, (struct sockaddr *)&k, sizeof k) == (ssize_t)len ? 0 : -errno;
}

/* The next datagram within the timeout (milliseconds): its length, or 0. */
static inline int nl_recv(int s, int timeout)
{
	struct pollfd p = { .fd = s, .events = POLLIN };
	if (poll(&p, 1, timeout) != 1)
		return 0;
	int n = recv(s, reply, sizeof reply, 0);
	return n < 0 ? -errno : n;
}

/* The error of the acknowledgement that answers a request, 1 when the
 * answer is data, 2 when nothing came. */
static inline int nl_answer(int s)
{
	int n = nl_recv(s, 2000);
	if (n <= 0)
		return 2;
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	if (h->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
	return 1;
}

/* Appends an attribute (its data copied when given) to a message whose
 * buffer has room; returns it, so that a nest's length can be set later. */
static inline struct rtattr *msg_attr(struct nlmsghdr *h, int type, const void *data, int len)
{
	struct rtattr *a = (struct rtattr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len));
	a->rta_type = type;
	a->rta_len = RTA_LENGTH(len);
	if (data)
		memcpy(RTA_DATA(a), data, len);
	h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
	return a;
}

/* Reads a dump to its end, handing each message of the expected type to
 * each(); the count of messages, or -1 on a stray type or a silence. */
static inline int dump_each(int s, int type, void (*each)(struct nlmsghdr *h, void *ctx), void *ctx)
{
	int count = 0;
	for (;;) {
		int n = nl_recv(s, 2000);
		if (n <= 0)
			return -1;
		for (struct nlmsghdr *h = (struct nlmsghdr *)reply; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_DONE)
				return count;
			if (h->nlmsg_type != type)
				return -1;
			count++;
			each(h, ctx);
		}
	}
}

static inline pid_t as_user(void)
{
	pid_t p = fork();
	if (p == 0 && (setgid(1000) || setuid(1000)))
		_exit(9);
	return p;
}

static inline int reap(pid_t p)
{
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

static unsigned long long rnd_state;
static inline unsigned rnd(void)
{
	rnd_state = rnd_state * 6364136223846793005ull + 1442695040888963407ull;
	return (unsigned)(rnd_state >> 33);
}

#endif
