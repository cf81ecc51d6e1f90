/* A background write-back for the network file-system tests' scripts:
 *   bgwrite <DATA >&FD
 * copies standard input into standard output (a file whose pages the
 * kernel may cache), then starts the write-back of those pages without
 * waiting for it (posix_fadvise POSIX_FADV_DONTNEED), as the kernel's
 * flusher does. Its exit still waits for that write-back: every close
 * of a network file writes back and waits. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
	char buf[4096];
	ssize_t n;
	while ((n = read(0, buf, sizeof(buf))) > 0) {
		for (ssize_t at = 0; at < n;) {
			ssize_t w = write(1, buf + at, n - at);
			if (w < 0) {
				perror("bgwrite: write");
				return 1;
			}
			at += w;
		}
	}
	int rc = posix_fadvise(1, 0, 0, POSIX_FADV_DONTNEED);
	if (n < 0 || rc) {
		fprintf(stderr, "bgwrite: %s\n", n < 0 ? "read failed" : strerror(rc));
		return 1;
	}
	return 0;
}
