/* The random pools after boot: getrandom answers once interrupts have seeded
 * them, the /proc/sys/kernel/random rows, and the bytes this boot drew
 * (printed, so that boots with different timing can be compared). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "check.h"

#define RANDOM_DIR "/proc/sys/kernel/random/"

static long getrandom_call(void *buf, size_t n, unsigned flags)
{
	return syscall(SYS_getrandom, buf, n, flags);
}

static int read_text(const char *name, char *buf, size_t size)
{
	char path[128];
	snprintf(path, sizeof path, RANDOM_DIR "%s", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n < 0 ? -errno : (int)n;
}

static int write_text(const char *name, const char *text)
{
	char path[128];
	snprintf(path, sizeof path, RANDOM_DIR "%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

static void seeded_after_boot(void)
{
	unsigned char a[16], b[16];
	/* Blocks only until the interrupts of the boot have credited enough. */
	CHECK(getrandom_call(a, sizeof a, 0) == 16, "getrandom: errno %d", errno);
	CHECK(getrandom_call(b, sizeof b, 1) == 16, "getrandom non-blocking: errno %d", errno);
	CHECK(memcmp(a, b, 16) != 0, "two draws alike");
	CHECK(getrandom_call(a, sizeof a, 4) == -1 && errno == EINVAL, "flags 4: errno %d", errno);
	printf("entropy: boot bytes ");
	for (int i = 0; i < 16; i++)
		printf("%02x", a[i]);
	printf("\n");
}

static void sysctl_rows(void)
{
	char t[80], u[80];
	CHECK(read_text("poolsize", t, sizeof t) > 0 && !strcmp(t, "4096\n"), "poolsize %s", t);
	int avail = read_text("entropy_avail", t, sizeof t) > 0 ? atoi(t) : -1;
	CHECK(avail >= 0 && avail <= 4096, "entropy_avail %d", avail);
	CHECK(read_text("read_wakeup_threshold", t, sizeof t) > 0 && !strcmp(t, "64\n"), "read threshold %s", t);
	CHECK(read_text("write_wakeup_threshold", t, sizeof t) > 0 && !strcmp(t, "896\n"), "write threshold %s", t);
	CHECK(read_text("urandom_min_reseed_secs", t, sizeof t) > 0 && !strcmp(t, "60\n"), "reseed %s", t);
	/* The range checks refuse out-of-range thresholds. */
	CHECK(write_text("read_wakeup_threshold", "4") == -EINVAL, "read threshold 4 accepted");
	CHECK(write_text("write_wakeup_threshold", "5000") == -EINVAL, "write threshold 5000 accepted");
	CHECK(read_text("read_wakeup_threshold", t, sizeof t) > 0 && !strcmp(t, "64\n"), "read threshold now %s", t);
	/* uuid: fresh each time, version 4; boot_id: one for the boot. */
	read_text("uuid", t, sizeof t);
	read_text("uuid", u, sizeof u);
	CHECK(strlen(t) == 37 && t[14] == '4' && strcmp(t, u), "uuids %s %s", t, u);
	read_text("boot_id", t, sizeof t);
	read_text("boot_id", u, sizeof u);
	CHECK(strlen(t) == 37 && t[14] == '4' && !strcmp(t, u), "boot ids %s %s", t, u);
	/* Writing to /dev/random mixes, credits nothing. */
	mknod("/tmp/entropy-random", S_IFCHR | 0666, (1 << 8) | 8);
	int fd = open("/tmp/entropy-random", O_WRONLY);
	int before = -1, after = -2;
	ioctl(fd, 0x40045200, &before); /* RNDGETENTCNT */
	CHECK(write(fd, "not very random at all", 22) == 22, "write: errno %d", errno);
	ioctl(fd, 0x40045200, &after);
	CHECK(after <= before, "entropy %d -> %d after a write", before, after);
	close(fd);
	unlink("/tmp/entropy-random");
}

static volatile int sigio_count, sigio_code;

static void on_sigio(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	sigio_count++;
	sigio_code = si->si_code;
}

/* A reader that asked for SIGIO on /dev/random hears when credited
 * entropy makes the pool readable; after it lets go it hears nothing. */
static void async_notice(void)
{
	struct sigaction sa = { .sa_sigaction = on_sigio, .sa_flags = SA_SIGINFO };
	sigaction(SIGIO, &sa, NULL);
	mknod("/tmp/entropy-async", S_IFCHR | 0600, (1 << 8) | 8);
	int fd = open("/tmp/entropy-async", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0, "open /dev/random: errno %d", errno);
	/* With SIGIO chosen by F_SETSIG the signal carries the band. */
	CHECK(fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETSIG, SIGIO) == 0 &&
		      fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) == 0,
	      "ask for SIGIO: errno %d", errno);
	struct {
		int bits, size;
		unsigned words[4];
	} add = { 128, 16, { 0x9e3779b9, 0x7f4a7c15, 0xf39cc060, 0x5ced1a37 } };
	CHECK(ioctl(fd, 0x80085203, &add) == 0, "RNDADDENTROPY: errno %d", errno); /* MIPS _IOW */
	CHECK(sigio_count > 0 && sigio_code == POLL_IN, "SIGIO after a credit: %d (code %d)", sigio_count,
	      sigio_code);
	CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == 0, "stop SIGIO");
	int heard = sigio_count;
	CHECK(ioctl(fd, 0x80085203, &add) == 0, "RNDADDENTROPY again");
	CHECK(sigio_count == heard, "SIGIO after letting go: %d -> %d", heard, sigio_count);
	close(fd);
	unlink("/tmp/entropy-async");
	signal(SIGIO, SIG_DFL);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	seeded_after_boot();
	sysctl_rows();
	async_notice();
	return finish("entropy");
}
