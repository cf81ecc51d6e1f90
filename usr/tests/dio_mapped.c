/* Direct writes to a file that another process maps and faults on:
 *   dio_mapped FILE read|futex SECONDS
 * makes FILE 4 pages long; a child maps it shared and, for SECONDS of
 * its clock, faults on the mapping from one thread (with "read", direct
 * reads of the file into its own mapping of it; with "futex", wakes on a
 * process-shared futex word in each page) while another thread maps and
 * unmaps an anonymous page, so that its map lock is taken for writing
 * all the time; the parent writes the file's pages with direct writes
 * meanwhile. Each direct write drops the pages the child has mapped.
 * Prints "dio_mapped MODE: writes W, faults F, remaps M" once both are
 * done, or the call that failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FUTEX_WAKE_SHARED 1 /* no private flag: keyed by the file page */
#define PAGES 4
#define PAGE 4096

static double seconds;
static int futex_mode;
static const char *path;
static char *map;
static volatile long faults, remaps;

/* O_DIRECT is set after the open: a user-space file system's daemon then
 * opens its own file plainly, and the transfers reach it whatever their
 * alignment in its buffers. */
static int open_direct(int flags)
{
	int fd = open(path, flags);
	if (fd >= 0 && fcntl(fd, F_SETFL, O_DIRECT)) {
		close(fd);
		return -1;
	}
	return fd;
}

static int over(const struct timespec *start)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - start->tv_sec) + (now.tv_nsec - start->tv_nsec) / 1e9 >= seconds;
}

static void *faulter(void *arg)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int fd = open_direct(O_RDONLY);
	if (fd < 0) {
		printf("child open: %s\n", strerror(errno));
		exit(1);
	}
	for (unsigned k = 0; !over(&start); k++) {
		char *to = map + (k % PAGES) * PAGE;
		if (futex_mode) {
			if (syscall(SYS_futex, (int *)to, FUTEX_WAKE_SHARED, 1, NULL, NULL, 0) < 0) {
				printf("futex wake: %s\n", strerror(errno));
				exit(1);
			}
		} else if (pread(fd, to, PAGE, ((k + 1) % PAGES) * PAGE) != PAGE) {
			printf("direct read into the mapping: %s\n", strerror(errno));
			exit(1);
		}
		faults++;
	}
	*(volatile int *)arg = 1;
	return NULL;
}

static void mapping_child(void)
{
	int fd = open(path, O_RDWR);
	if (fd < 0) {
		printf("child open: %s\n", strerror(errno));
		exit(1);
	}
	map = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		printf("mmap: %s\n", strerror(errno));
		exit(1);
	}
	volatile int done = 0;
	pthread_t t;
	if (pthread_create(&t, NULL, faulter, (void *)&done)) {
		printf("pthread_create failed\n");
		exit(1);
	}
	while (!done) {
		void *p = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			printf("anonymous mmap: %s\n", strerror(errno));
			exit(1);
		}
		munmap(p, PAGE);
		remaps++;
	}
	pthread_join(t, NULL);
	/* The counts go back through the exit status's pipe. */
	printf("%ld %ld\n", faults, remaps);
	exit(0);
}

int main(int argc, char **argv)
{
	if (argc != 4 || (strcmp(argv[2], "read") && strcmp(argv[2], "futex")))
		return 2;
	path = argv[1];
	futex_mode = !strcmp(argv[2], "futex");
	seconds = atof(argv[3]);
	char *buf = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (buf == MAP_FAILED)
		return 1;
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	for (int k = 0; fd >= 0 && k < PAGES; k++)
		if (write(fd, buf, PAGE) != PAGE) {
			printf("first write: %s\n", strerror(errno));
			return 1;
		}
	if (fd < 0 || close(fd) || (fd = open_direct(O_RDWR)) < 0) {
		printf("open: %s\n", strerror(errno));
		return 1;
	}
	int out[2];
	if (pipe(out))
		return 1;
	fflush(stdout);
	pid_t child = fork();
	if (child < 0)
		return 1;
	if (!child) {
		dup2(out[1], 1);
		close(out[0]);
		mapping_child();
	}
	close(out[1]);
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	long writes = 0;
	for (unsigned k = 0; !over(&start); k++) {
		memset(buf, 'a' + k % 26, PAGE);
		if (pwrite(fd, buf, PAGE, (k % PAGES) * PAGE) != PAGE) {
			printf("direct write: %s\n", strerror(errno));
			return 1;
		}
		writes++;
	}
	char line[64] = "";
	ssize_t n = read(out[0], line, sizeof(line) - 1);
	int status;
	if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) || n <= 0) {
		printf("child failed: %s", n > 0 ? line : "no report\n");
		return 1;
	}
	line[n] = 0;
	long f = 0, m = 0;
	sscanf(line, "%ld %ld", &f, &m);
	printf("dio_mapped %s: writes %ld, faults %ld, remaps %ld\n", argv[2], writes, f, m);
	return 0;
}
