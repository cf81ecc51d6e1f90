/* Helpers of the box's network test programs: counters of the /proc/net
 * statistics files and the loopback interface's state. */
#ifndef ULVEK_TEST_NETPROG_H
#define ULVEK_TEST_NETPROG_H

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <errno.h>
#include <fcntl.h>

/* The value of LABEL on the line pair starting with PREFIX (e.g. "Ip:"),
 * or -1. */
__attribute__((unused)) static long long counter_in(const char *file, const char *prefix, const char *label)
{
	FILE *f = fopen(file, "r");
	char names[4096], values[4096];
	long long v = -1;

	if (!f)
		return -1;
	while (fgets(names, sizeof(names), f)) {
		if (strncmp(names, prefix, strlen(prefix)))
			continue;
		if (!fgets(values, sizeof(values), f))
			break;
		char *np = names + strlen(prefix), *vp = values + strlen(prefix);
		char *ns, *vs;
		char *n = strtok_r(np, " \n", &ns);
		char *val = strtok_r(vp, " \n", &vs);
		while (n && val) {
			if (!strcmp(n, label)) {
				v = atoll(val);
				break;
			}
			n = strtok_r(NULL, " \n", &ns);
			val = strtok_r(NULL, " \n", &vs);
		}
		break;
	}
	fclose(f);
	return v;
}

/* Reads and writes an entry of /proc/sys/net/ipv4: bytes read, 0 written,
 * or -errno. */
__attribute__((unused)) static int sysctl_read(const char *name, char *buf, int size)
{
	char path[96];
	int fd, n;

	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

__attribute__((unused)) static int sysctl_write(const char *name, const char *val)
{
	char path[96];
	int fd, n;

	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
	fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	n = write(fd, val, strlen(val));
	n = n < 0 ? -errno : 0;
	close(fd);
	return n;
}

/* Brings lo up or down again (later programs expect it down). */
static int lo_set(int up)
{
	struct ifreq ifr = { .ifr_name = "lo" };
	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	ioctl(ctl, SIOCGIFFLAGS, &ifr);
	if (up)
		ifr.ifr_flags |= IFF_UP;
	else
		ifr.ifr_flags &= ~IFF_UP;
	int ret = ioctl(ctl, SIOCSIFFLAGS, &ifr) ? -errno : 0;
	close(ctl);
	return ret;
}

/* Busy CPU time of all CPUs from /proc/stat, in clock ticks. */
__attribute__((unused)) static long long busy_ticks(void)
{
	long long v[8] = {0};
	FILE *f = fopen("/proc/stat", "r");
	if (!f || fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
			 &v[6], &v[7]) != 8)
		v[3] = 0;
	if (f)
		fclose(f);
	return v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
}

/* The box's clock (virtual time on the simulator), in seconds. */
__attribute__((unused)) static double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

#endif
