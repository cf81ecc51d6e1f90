/* The legacy binary NFS mount record, as an old mount program fills it:
 * records that must be refused (bad versions, handle lengths, names,
 * addresses) and, from a user without privilege, any record; then records
 * for versions 2 and 3 that carry the root handle of the test peer (the
 * inode number of the export's root, as the peer makes its handles) and
 * must mount the export, whose FILE then reads as through ROOT.
 *   nfs_mount_record SERVER_IP ROOT MNT FILE */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

struct record {
	uint32_t version, fd;
	uint8_t old_root[32];
	uint32_t flags, rsize, wsize, timeo, retrans, acregmin, acregmax, acdirmin, acdirmax;
	struct sockaddr_in addr;
	char hostname[256];
	uint32_t namlen, bsize;
	uint16_t root_size;
	uint8_t root_data[64];
	uint16_t pad;
	uint32_t pseudoflavor;
	char context[257];
};
_Static_assert(sizeof(struct sockaddr_in) == 16, "address field");

enum { SOFT = 0x1, TCP = 0x40, VER3 = 0x80, NONLM = 0x200, SECFLAVOUR = 0x2000 };

static struct record base(const char *ip, int port, int version, uint32_t flags, const uint8_t *fh, int fhlen)
{
	struct record r;

	memset(&r, 0, sizeof r);
	r.version = version;
	r.flags = flags;
	r.rsize = r.wsize = 8192;
	r.timeo = 30;
	r.retrans = 2;
	r.acregmin = 3, r.acregmax = 60, r.acdirmin = 30, r.acdirmax = 60;
	r.addr.sin_family = AF_INET;
	r.addr.sin_port = htons(port);
	inet_pton(AF_INET, ip, &r.addr.sin_addr);
	strcpy(r.hostname, ip);
	r.namlen = 255;
	memcpy(r.old_root, fh, 32);
	r.root_size = fhlen;
	memcpy(r.root_data, fh, fhlen > 64 ? 64 : fhlen);
	r.pseudoflavor = 1;
	return r;
}

static int same_file(const char *a, const char *b)
{
	static char x[65536], y[65536];
	int fa = open(a, O_RDONLY), fb = open(b, O_RDONLY), same = fa >= 0 && fb >= 0;

	while (same) {
		ssize_t n = read(fa, x, sizeof x), m = read(fb, y, sizeof y);
		if (n != m || n < 0 || memcmp(x, y, n))
			same = 0;
		if (n <= 0)
			break;
	}
	close(fa);
	close(fb);
	return same;
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: nfs_mount_record SERVER_IP ROOT MNT FILE\n");
		return 2;
	}
	const char *ip = argv[1], *mnt = argv[3];
	struct stat st;
	CHECK(stat(argv[2], &st) == 0, "stat %s errno %d", argv[2], errno);
	/* The peer's handle: the inode number and its mark, big-endian. */
	uint8_t fh[64] = { 0 };
	uint64_t ino = st.st_ino, mark = 0x4e465332;
	for (int k = 0; k < 8; k++) {
		fh[k] = ino >> (56 - 8 * k);
		fh[8 + k] = mark >> (56 - 8 * k);
	}
	char dev[64], path[512], want[512];
	snprintf(dev, sizeof dev, "%s:/export", ip);

	struct { const char *what; struct record r; } bad[] = {
		{ "version 6 with a handle of 0 bytes", base(ip, 3049, 6, TCP | VER3, fh, 0) },
		{ "version 6 with a handle of 65 bytes", base(ip, 3049, 6, TCP | VER3, fh, 65) },
		{ "version 3 asking for NFS version 3", base(ip, 3049, 3, TCP | VER3, fh, 16) },
		{ "version 4 naming a flavour", base(ip, 2049, 4, TCP | SECFLAVOUR, fh, 32) },
		{ "a host name without its end", base(ip, 3049, 6, TCP | VER3, fh, 16) },
		{ "no server address", base(ip, 3049, 6, TCP | VER3, fh, 16) },
		{ "an address of another family", base(ip, 3049, 6, TCP | VER3, fh, 16) },
		{ "a security context", base(ip, 3049, 6, TCP | VER3, fh, 16) },
	};
	memset(bad[4].r.hostname, 'h', sizeof bad[4].r.hostname);
	bad[5].r.addr.sin_addr.s_addr = 0;
	bad[6].r.addr.sin_family = AF_INET6;
	strcpy(bad[7].r.context, "system_u:object_r:nfs_t");
	for (unsigned k = 0; k < sizeof bad / sizeof bad[0]; k++) {
		errno = 0;
		int rc = mount(dev, mnt, "nfs", 0, &bad[k].r);
		CHECK(rc < 0 && errno == EINVAL, "%s: mount gave %d errno %d", bad[k].what, rc, errno);
		if (rc == 0)
			umount(mnt);
	}
	/* Without privilege no record gets as far as the file system. */
	pid_t pid = fork();
	if (pid == 0) {
		struct record r = base(ip, 3049, 6, TCP | VER3, fh, 16);
		if (setgid(1000) || setuid(1000))
			_exit(3);
		_exit(mount(dev, mnt, "nfs", 0, &r) < 0 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged mount: status %#x", status);

	struct { const char *what; struct record r; const char *vers; } good[] = {
		{ "version 6, NFS version 3", base(ip, 3049, 6, TCP | VER3 | NONLM, fh, 16), "vers=3" },
		{ "version 3, NFS version 2", base(ip, 2049, 3, TCP | NONLM, fh, 32), "vers=2" },
	};
	for (unsigned k = 0; k < sizeof good / sizeof good[0]; k++) {
		int rc = mount(dev, mnt, "nfs", 0, &good[k].r);
		if (!CHECK(rc == 0, "%s: mount errno %d", good[k].what, errno))
			continue;
		snprintf(path, sizeof path, "%s/%s", mnt, argv[4]);
		snprintf(want, sizeof want, "%s/%s", argv[2], argv[4]);
		CHECK(same_file(path, want), "%s: %s differs from %s", good[k].what, path, want);
		/* The mount says what it is. */
		FILE *m = fopen("/proc/mounts", "r");
		char line[1024];
		int shown = 0;
		while (m && fgets(line, sizeof line, m))
			if (strstr(line, mnt) && strstr(line, good[k].vers) && strstr(line, "local_lock=all"))
				shown = 1;
		if (m)
			fclose(m);
		CHECK(shown, "%s: /proc/mounts has no %s, local_lock=all line for %s", good[k].what, good[k].vers, mnt);
		CHECK(umount(mnt) == 0, "%s: umount errno %d", good[k].what, errno);
	}
	return finish("nfs_mount_record");
}
