/* The SMB client's control requests for its tests' scripts:
 *   smbctl getflags FILE|DIR   prints the flag word (0x0 when left alone)
 *   smbctl compress FILE       asks for the compressed flag
 *   smbctl copy SRC DST        the server copies SRC over DST
 *   smbctl noreplace OLD NEW   renames OLD to NEW unless NEW exists
 *   smbctl rename OLD NEW      renames OLD to NEW (replacing an empty
 *                              directory too)
 * Prints the result or "refused: <reason>". */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define GETFLAGS 0x40046601u
#define SETFLAGS 0x80046602u
#define COPYCHUNK 0x8004CF03u

static int refused(void)
{
	printf("refused: %s\n", strerror(errno));
	return 1;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "getflags")) {
		int fd = open(argv[2], O_RDONLY);
		unsigned flags = 0;
		if (fd < 0 || ioctl(fd, GETFLAGS, &flags) < 0)
			return refused();
		printf("0x%x\n", flags);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "compress")) {
		int fd = open(argv[2], O_RDWR);
		unsigned flags = 0x4;
		if (fd < 0 || ioctl(fd, SETFLAGS, &flags) < 0)
			return refused();
		printf("ok\n");
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "copy")) {
		int src = open(argv[2], O_RDONLY);
		int dst = open(argv[3], O_WRONLY | O_CREAT, 0644);
		if (src < 0 || dst < 0 || ioctl(dst, COPYCHUNK, src) < 0)
			return refused();
		printf("ok\n");
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "noreplace")) {
		if (syscall(SYS_renameat2, AT_FDCWD, argv[2], AT_FDCWD, argv[3], 1 /* RENAME_NOREPLACE */))
			return refused();
		printf("ok\n");
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "rename")) {
		if (rename(argv[2], argv[3]))
			return refused();
		printf("ok\n");
		return 0;
	}
	fprintf(stderr, "usage: smbctl getflags PATH | compress FILE | copy SRC DST | noreplace OLD NEW | rename OLD NEW\n");
	return 2;
}
