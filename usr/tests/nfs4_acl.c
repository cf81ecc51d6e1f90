/* The NFSv4 ACL attribute "system.nfs4_acl" from user space:
 *   nfs4_acl get FILE        its length (asked with no buffer), then the
 *                            value read with a buffer of that length: its
 *                            first 64 bytes in hex and a hash (FNV-1a) of all
 *   nfs4_acl short FILE      the value read into a buffer one byte short
 *   nfs4_acl set FILE HEX    replaces it
 *   nfs4_acl fill FILE N     replaces it with N bytes of a repeated ACE
 *   nfs4_acl name FILE NAME  getxattr of NAME
 *   nfs4_acl list FILE       the names listxattr gives
 * Each prints one line: the result or the error's text. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

static const char acl_name[] = "system.nfs4_acl";

static int fail(const char *what)
{
	printf("nfs4_acl: %s: %s\n", what, strerror(errno));
	return 1;
}

static int unhex(const char *s, unsigned char *out, size_t max)
{
	size_t n = strlen(s) / 2;
	if (n > max)
		return -1;
	for (size_t i = 0; i < n; i++) {
		unsigned v;
		if (sscanf(s + 2 * i, "%2x", &v) != 1)
			return -1;
		out[i] = (unsigned char)v;
	}
	return (int)n;
}

int main(int argc, char **argv)
{
	static unsigned char buf[80000];
	if (argc < 3)
		return 2;
	const char *cmd = argv[1], *file = argv[2];
	if (!strcmp(cmd, "get") || !strcmp(cmd, "short")) {
		ssize_t len = getxattr(file, acl_name, NULL, 0);
		if (len < 0)
			return fail("length");
		size_t want = !strcmp(cmd, "short") && len > 0 ? (size_t)len - 1 : (size_t)len;
		if (want > sizeof(buf))
			want = sizeof(buf);
		ssize_t got = getxattr(file, acl_name, buf, want);
		if (got < 0)
			return fail("value");
		unsigned hash = 2166136261u;
		for (ssize_t i = 0; i < got; i++)
			hash = (hash ^ buf[i]) * 16777619u;
		printf("nfs4_acl: %zd ", len);
		for (ssize_t i = 0; i < got && i < 64; i++)
			printf("%02x", buf[i]);
		printf("%s %08x\n", got > 64 ? "..." : "", hash);
		return 0;
	}
	if (!strcmp(cmd, "set") && argc == 4) {
		int n = unhex(argv[3], buf, sizeof(buf));
		if (n < 0 || setxattr(file, acl_name, buf, (size_t)n, 0))
			return fail("set");
		printf("nfs4_acl: set\n");
		return 0;
	}
	if (!strcmp(cmd, "fill") && argc == 4) {
		size_t n = strtoul(argv[3], NULL, 0);
		if (n > sizeof(buf))
			return 2;
		memset(buf, 0, n);
		if (setxattr(file, acl_name, buf, n, 0))
			return fail("fill");
		printf("nfs4_acl: filled\n");
		return 0;
	}
	if (!strcmp(cmd, "name") && argc == 4) {
		if (getxattr(file, argv[3], buf, sizeof(buf)) < 0)
			return fail("name");
		printf("nfs4_acl: got %s\n", argv[3]);
		return 0;
	}
	if (!strcmp(cmd, "list")) {
		ssize_t n = listxattr(file, (char *)buf, sizeof(buf));
		if (n < 0)
			return fail("list");
		printf("nfs4_acl: list");
		for (ssize_t i = 0; i < n; i += (ssize_t)strlen((char *)buf + i) + 1)
			printf(" %s", (char *)buf + i);
		printf("\n");
		return 0;
	}
	return 2;
}
