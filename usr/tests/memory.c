/* Memory: anonymous and file mappings, protection changes and the fault
 * they cause, remapping, and the allocator on top of brk and mmap. */
#define _GNU_SOURCE /* mremap */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

#define MiB (1024 * 1024)

static void anonymous(void)
{
	unsigned char *p = mmap(NULL, 4 * MiB, PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(p != MAP_FAILED, "mmap: errno %d", errno))
		return;
	CHECK(((uintptr_t)p & 4095) == 0, "unaligned mapping %p", (void *)p);
	CHECK(p[0] == 0 && p[4 * MiB - 1] == 0, "fresh memory is zero");
	for (size_t i = 0; i < 4 * MiB; i += 4096)
		p[i] = (unsigned char)(i >> 12);
	int ok = 1;
	for (size_t i = 0; i < 4 * MiB; i += 4096)
		ok &= p[i] == (unsigned char)(i >> 12);
	CHECK(ok, "pattern lost");

	unsigned char *q = mremap(p, 4 * MiB, 8 * MiB, MREMAP_MAYMOVE);
	CHECK(q != MAP_FAILED && q[4096] == 1 && q[8 * MiB - 1] == 0, "mremap grow");
	CHECK(munmap(q != MAP_FAILED ? q : p, 8 * MiB) == 0, "munmap");
}

/* A child writes to read-only memory and must die of SIGSEGV. */
static void protection(void)
{
	unsigned char *p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(p != MAP_FAILED, "mmap"))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		*(volatile unsigned char *)p = 1;
		_exit(0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "child status %#x", status);
	CHECK(mprotect(p, 4096, PROT_READ | PROT_WRITE) == 0, "mprotect: errno %d", errno);
	p[5] = 7;
	CHECK(p[5] == 7, "write after mprotect");
	munmap(p, 4096);
}

static void file_mapping(void)
{
	const char *tmp = getenv("TMPDIR");
	char path[256], buf[16];

	snprintf(path, sizeof path, "%s/ulvek-memory-XXXXXX", tmp && *tmp ? tmp : "/tmp");
	int fd = mkstemp(path);
	if (!CHECK(fd >= 0, "mkstemp: errno %d", errno))
		return;
	unlink(path);
	CHECK(ftruncate(fd, 8192) == 0, "ftruncate");
	char *m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (CHECK(m != MAP_FAILED, "mmap file: errno %d", errno)) {
		memcpy(m + 4096, "shared", 6);
		CHECK(msync(m, 8192, MS_SYNC) == 0, "msync");
		CHECK(msync(m + 1, 4096, MS_SYNC) == -1 && errno == EINVAL, "unaligned msync: %d", errno);
		CHECK(msync(m, 4096, MS_SYNC | MS_ASYNC) == -1 && errno == EINVAL,
		      "msync with both modes: %d", errno);
		CHECK(pread(fd, buf, 6, 4096) == 6 && !memcmp(buf, "shared", 6),
		      "write through the mapping not seen by read");
		CHECK(pwrite(fd, "W", 1, 0) == 1 && m[0] == 'W', "write not seen in the mapping");
		munmap(m, 8192);
	}
	close(fd);
}

static void allocator(void)
{
	void *small[256];
	int ok = 1;

	for (int i = 0; i < 256; i++) {
		small[i] = malloc((size_t)(i * 37 + 1));
		if (small[i])
			memset(small[i], i, (size_t)(i * 37 + 1));
		ok &= small[i] != NULL;
	}
	for (int i = 0; i < 256; i++)
		ok &= small[i] && ((unsigned char *)small[i])[i * 37] == (unsigned char)i;
	for (int i = 0; i < 256; i += 2)
		free(small[i]);
	CHECK(ok, "small blocks");
	char *big = malloc(16 * MiB);
	if (CHECK(big != NULL, "16 MiB malloc")) {
		big[0] = 1;
		big[16 * MiB - 1] = 2;
		big = realloc(big, 32 * MiB);
		CHECK(big && big[0] == 1 && big[16 * MiB - 1] == 2, "realloc kept the contents");
		free(big);
	}
	for (int i = 1; i < 256; i += 2)
		free(small[i]);
	CHECK(sbrk(0) != (void *)-1, "sbrk(0)");
}

int main(void)
{
	anonymous();
	protection();
	file_mapping();
	allocator();
	return finish("memory");
}
