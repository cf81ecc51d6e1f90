/* Names on a mounted ext4 volume: renames that exchange two names (files
 * and directories, in one directory and across two) or leave a whiteout
 * behind, and unnamed files that a link names later or that go at their
 * close.
 *
 * "ext4_names DIR user" runs the cases any user may (in DIR, which the
 * user may write); "ext4_names DIR root" the whiteout, which needs the
 * device-node capability, and a handle of DIR/bad, a directory whose
 * parent entry names no directory. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "check.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE 2
#endif
#ifndef RENAME_WHITEOUT
#define RENAME_WHITEOUT 4
#endif

static char top[256];

static const char *at(const char *name)
{
	static char buf[4][512];
	static int n;
	char *p = buf[n++ & 3];
	snprintf(p, 512, "%s/%s", top, name);
	return p;
}

static int rename2(const char *from, const char *to, unsigned flags)
{
	return syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags) ? errno : 0;
}

static void put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text), "%s: errno %d", path, errno);
	close(fd);
}

static int has(const char *path, const char *text)
{
	char buf[64] = {0};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	return n == (ssize_t)strlen(text) && !memcmp(buf, text, n);
}

static nlink_t links(const char *path)
{
	struct stat st;
	return stat(path, &st) ? 0 : st.st_nlink;
}

static ino_t ino(const char *path)
{
	struct stat st;
	return stat(path, &st) ? 0 : st.st_ino;
}

static void exchange(void)
{
	/* Two files of one directory. */
	mkdir(at("x"), 0755);
	put(at("x/one"), "1");
	put(at("x/two"), "2");
	int err = rename2(at("x/one"), at("x/two"), RENAME_EXCHANGE);
	CHECK(!err && has(at("x/one"), "2") && has(at("x/two"), "1"), "two files: errno %d", err);
	/* A directory and a file of two directories: the directory's link to
	 * its parent moves with it. */
	mkdir(at("p"), 0755);
	mkdir(at("q"), 0755);
	mkdir(at("q/d"), 0755);
	put(at("q/d/in"), "in");
	put(at("p/f"), "f");
	nlink_t p = links(at("p")), q = links(at("q"));
	err = rename2(at("p/f"), at("q/d"), RENAME_EXCHANGE);
	CHECK(!err, "directory and file: errno %d", err);
	CHECK(has(at("p/f/in"), "in") && has(at("q/d"), "f"), "the names do not follow the exchange");
	CHECK(links(at("p")) == p + 1 && links(at("q")) == q - 1, "links %lu %lu, were %lu %lu",
	      (unsigned long)links(at("p")), (unsigned long)links(at("q")), (unsigned long)p, (unsigned long)q);
	CHECK(ino(at("p/f/..")) == ino(at("p")), "the moved directory's parent is %lu, want %lu",
	      (unsigned long)ino(at("p/f/..")), (unsigned long)ino(at("p")));
	/* Two directories of two directories: both parents change. */
	mkdir(at("q/e"), 0755);
	err = rename2(at("p/f"), at("q/e"), RENAME_EXCHANGE);
	CHECK(!err && ino(at("q/e/..")) == ino(at("q")) && ino(at("p/f/..")) == ino(at("p")) &&
	      has(at("q/e/in"), "in"), "two directories: errno %d", err);
	err = rename2(at("p/none"), at("q/e"), RENAME_EXCHANGE);
	CHECK(err == ENOENT, "a missing name: errno %d", err);
	err = rename2(at("x/one"), at("x/two"), RENAME_EXCHANGE | RENAME_WHITEOUT);
	CHECK(err == EINVAL, "exchange with whiteout: errno %d", err);
	err = rename2(at("x/one"), at("x/three"), RENAME_WHITEOUT);
	CHECK(err == EPERM, "a whiteout by a user: errno %d", err);
}

static void unnamed(void)
{
	int fd = open(top, O_TMPFILE | O_RDWR, 0600);
	if (!CHECK(fd >= 0, "O_TMPFILE: errno %d", errno))
		return;
	CHECK(write(fd, "kept", 4) == 4, "write: errno %d", errno);
	char self[64];
	snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	CHECK(!linkat(AT_FDCWD, self, AT_FDCWD, at("kept"), AT_SYMLINK_FOLLOW), "linkat: errno %d", errno);
	close(fd);
	CHECK(has(at("kept"), "kept") && links(at("kept")) == 1, "the linked file");
	/* One never named goes at its close. */
	fd = open(top, O_TMPFILE | O_RDWR, 0600);
	CHECK(fd >= 0 && write(fd, "gone", 4) == 4, "second O_TMPFILE: errno %d", errno);
	close(fd);
	fd = open(top, O_TMPFILE | O_RDWR | O_EXCL, 0600);
	snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	CHECK(fd >= 0 && linkat(AT_FDCWD, self, AT_FDCWD, at("never"), AT_SYMLINK_FOLLOW) == -1,
	      "an O_EXCL file was linked: errno %d", errno);
	close(fd);
}

static void whiteout(void)
{
	mkdir(at("w"), 0755);
	put(at("w/old"), "old");
	int err = rename2(at("w/old"), at("w/new"), RENAME_WHITEOUT);
	CHECK(!err, "rename with whiteout: errno %d", err);
	struct stat st;
	CHECK(!lstat(at("w/old"), &st) && S_ISCHR(st.st_mode) && !(st.st_mode & 07777) && st.st_rdev == makedev(0, 0),
	      "the whiteout: mode %o rdev %lx", st.st_mode, (unsigned long)st.st_rdev);
	CHECK(has(at("w/new"), "old"), "the renamed file");
	/* Over an existing name too. */
	put(at("w/a"), "a");
	put(at("w/b"), "b");
	err = rename2(at("w/a"), at("w/b"), RENAME_WHITEOUT);
	CHECK(!err && has(at("w/b"), "a") && !lstat(at("w/a"), &st) && S_ISCHR(st.st_mode), "over a name: errno %d",
	      err);
}

/* A handle of DIR/bad, whose ".." names no directory: opened again with
 * nothing cached, the search for its parent fails as damage (EIO). */
static void bad_parent(void)
{
	struct {
		struct file_handle fh;
		unsigned char bytes[MAX_HANDLE_SZ];
	} h;
	h.fh.handle_bytes = MAX_HANDLE_SZ;
	int mount_id;
	if (!CHECK(!name_to_handle_at(AT_FDCWD, at("bad"), &h.fh, &mount_id, 0), "name_to_handle_at: errno %d", errno))
		return;
	int mfd = open(top, O_RDONLY | O_DIRECTORY);
	CHECK(!put_text("/proc/sys/vm/drop_caches", "3"), "drop_caches: errno %d", errno);
	int fd = open_by_handle_at(mfd, &h.fh, O_RDONLY | O_DIRECTORY);
	CHECK(fd == -1 && errno == EIO, "open_by_handle_at: fd %d errno %d", fd, errno);
	if (fd >= 0)
		close(fd);
	close(mfd);
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		printf("usage: ext4_names DIR user|root\n");
		return 2;
	}
	snprintf(top, sizeof top, "%s", argv[1]);
	if (!strcmp(argv[2], "root")) {
		whiteout();
		bad_parent();
	} else {
		exchange();
		unnamed();
	}
	return finish("ext4_names");
}
