/* Extended attributes for the network file-system tests' scripts:
 *   xattrs get PATH NAME [SIZE]    the value (a buffer of SIZE bytes,
 *                                  default 4096; 0 asks only for the size)
 *   xattrs list PATH [SIZE]        the names, one a line (or the size)
 *   xattrs set PATH NAME VALUE     set it
 *   xattrs remove PATH NAME        remove it
 *   (lget, llist, lset, lremove: the same on a symbolic link itself)
 * Prints what it got, "size N" for a size query, or "refused: <reason>". */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

static int refused(void)
{
	printf("refused: %s\n", strerror(errno));
	return 1;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: xattrs get|list|set|remove PATH [NAME [VALUE|SIZE]]\n");
		return 2;
	}
	const char *op = argv[1], *path = argv[2];
	int nofollow = op[0] == 'l' && op[1] != 'i';
	if (nofollow) op++;
	static char buf[70000];
	if (!strcmp(op, "get") && argc >= 4) {
		size_t size = argc > 4 ? strtoul(argv[4], NULL, 0) : 4096;
		ssize_t n = (nofollow ? lgetxattr : getxattr)(path, argv[3], size ? buf : NULL, size);
		if (n < 0) return refused();
		if (!size) printf("size %zd\n", n);
		else printf("%.*s\n", (int)n, buf);
		return 0;
	}
	if (!strcmp(op, "list")) {
		size_t size = argc > 3 ? strtoul(argv[3], NULL, 0) : 4096;
		ssize_t n = (nofollow ? llistxattr : listxattr)(path, size ? buf : NULL, size);
		if (n < 0) return refused();
		if (!size) {
			printf("size %zd\n", n);
			return 0;
		}
		for (ssize_t at = 0; at < n; at += strlen(buf + at) + 1) printf("%s\n", buf + at);
		return 0;
	}
	if (!strcmp(op, "set") && argc >= 5) {
		if ((nofollow ? lsetxattr : setxattr)(path, argv[3], argv[4], strlen(argv[4]), 0) < 0) return refused();
		return 0;
	}
	if (!strcmp(op, "remove") && argc >= 4) {
		if ((nofollow ? lremovexattr : removexattr)(path, argv[3]) < 0) return refused();
		return 0;
	}
	fprintf(stderr, "xattrs: bad arguments\n");
	return 2;
}
