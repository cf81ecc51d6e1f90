/* Loop devices: files on tmpfs attached through the ioctls and busybox
 * losetup, read and written through /dev/loopN, with offsets, size limits,
 * the XOR transfer, read-only units, detaching while open, the control
 * device, units made by opening their number, discards and busybox mount -o loop. "loop partitions" (booted
 * with loop.max_part=15) checks a partition table on a loop device instead. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

/* Drives loop units with raw ioctls, shell commands and reads of sysfs, and judges the data by a
   byte pattern computed from each offset. The default run goes through its tests in a fixed order
   on a tmpfs mounted at DIR; they share IMG, which a test rebuilds before it attaches it, and
   mostly unit 0. What a test binds it must also detach, since later ones attach to the same unit
   or expect it to be the first free one. With the argument "partitions" only the partition checks
   run, on unit 1, and they count on units that own 16 minors. */
#define DIR "/tmp/loop"
#define IMG DIR "/img"

/* Request numbers and flag bits of the loop driver under shortened names, as linux/loop.h is not
   included. */
enum {
	SET_FD = 0x4C00, CLR_FD = 0x4C01, SET_STATUS = 0x4C02, GET_STATUS = 0x4C03,
	SET_STATUS64 = 0x4C04, GET_STATUS64 = 0x4C05, CHANGE_FD = 0x4C06, SET_CAPACITY = 0x4C07,
	CTL_ADD = 0x4C80, CTL_REMOVE = 0x4C81, CTL_GET_FREE = 0x4C82,
	F_RO = 1, F_AUTOCLEAR = 4, F_PARTSCAN = 8,
};
#ifndef BLKDISCARD
#define BLKDISCARD 0x20001277
#endif

/* Must match the kernel's record byte for byte: five 64-bit fields take 40 bytes, four 32-bit ones
   bring it to 56, the names to 184, the key to 216 and init to 232, with no padding. */
struct info64 {
	uint64_t device, inode, rdevice, offset, sizelimit;
	uint32_t number, encrypt_type, key_size, flags;
	char file_name[64], crypt_name[64];
	unsigned char key[32];
	uint64_t init[2];
};
/* The older record keeps the offset in a signed int and has no size limit. Its 32-bit inode and
   init words match the kernel's layout only where long is 32 bits wide. */
struct info_old {
	int number;
	uint32_t device, inode, rdevice;
	int offset, encrypt_type, key_size, flags;
	char name[64];
	unsigned char key[32];
	uint32_t init[2];
	char reserved[4];
};
/* These request numbers carry no record size, so the kernel copies its own full length whatever
   was passed. A struct that came out smaller would be written past its end, so a wrong layout
   stops the build instead. */
_Static_assert(sizeof(struct info64) == 232, "loop_info64");
_Static_assert(sizeof(struct info_old) == 140, "loop_info");

/* The product alone repeats every 256 bytes, which would hide a read from the wrong sector; adding
   the sector number tells neighbours apart. Bytes 0, 512 and 1024 give 0, 1 and 2. The whole
   pattern repeats after 128 KiB. */
static char pattern(long i) { return (char)(i * 7 + (i >> 9)); }

/* A file of size bytes filled with pattern(). */
static void make_file(const char *path, long size)
{
	char buf[4096];
	/* O_TRUNC matters because IMG is reused: status() leaves it at 131072 bytes and xor_transfer()
	   then wants 8192. */
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	for (long done = 0; done < size; done += sizeof buf) {
		/* The last chunk may be short: a size of 5000 is written as 4096 and then 904 bytes. */
		long n = size - done < (long)sizeof buf ? size - done : (long)sizeof buf;
		for (long i = 0; i < n; i++)
			buf[i] = pattern(done + i);
		if (write(fd, buf, n) != n)
			break;
	}
	close(fd);
}

/* Binds path to the unit behind dev. The flags of this open decide whether the unit is writable,
   not the way dev was opened. The kernel keeps its own reference to the file, so the descriptor
   can be closed at once. */
static int attach(int dev, const char *path, int flags)
{
	int fd = open(path, flags);
	int r = ioctl(dev, SET_FD, fd);
	/* Callers check errno after a refused attach, and close() may overwrite it. */
	int e = errno;
	close(fd);
	errno = e;
	return r;
}

/* Failure gives the largest 64-bit value rather than 0, because 0 is a real size here: status()
   expects it for an offset past the end of the file. */
static uint64_t dev_size(int dev)
{
	uint64_t size = 0;
	return ioctl(dev, BLKGETSIZE64, &size) ? (uint64_t)-1 : size;
}

/* Gives the command's exit status, or 128 when the shell was killed or system() itself failed, so
   a caller that wants 0 sees both as failures. */
static int run(const char *cmd)
{
	int st = system(cmd);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

/* Compares the whole content, so want needs the newline that sysfs adds. A file that can't be
   opened or read counts as empty and matches no non-empty want. */
static int file_says(const char *path, const char *want)
{
	char buf[256] = "";
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n >= 0)
		buf[n] = 0;
	return !strcmp(buf, want);
}

/* Whole image through the device and back. */
static void round_trip(void)
{
	make_file(IMG, 1 << 20);
	int dev = open("/dev/loop0", O_RDWR);
	CHECK(dev >= 0, "open loop0: errno %d", errno);
	CHECK(attach(dev, IMG, O_RDWR) == 0, "attach: errno %d", errno);
	CHECK(dev_size(dev) == 1 << 20, "size %llu", (unsigned long long)dev_size(dev));
	CHECK(file_says("/sys/block/loop0/loop/backing_file", IMG "\n"), "backing_file");
	/* Static because 1 MiB is a lot to ask of the stack. */
	static char buf[1 << 20];
	CHECK(pread(dev, buf, sizeof buf, 0) == sizeof buf, "read: errno %d", errno);
	long bad = -1;
	for (long i = 0; i < (long)sizeof buf && bad < 0; i++)
		if (buf[i] != pattern(i))
			bad = i;
	CHECK(bad < 0, "device byte %ld differs from the file", bad);
	/* A write reaches the file once synced. */
	memset(buf, 0x5a, 8192);
	/* The write lands in the device's page cache first. Without the fsync, the read of IMG through
	   its own descriptor could still find the old pattern. */
	CHECK(pwrite(dev, buf, 8192, 12288) == 8192 && fsync(dev) == 0, "write: errno %d", errno);
	int f = open(IMG, O_RDONLY);
	char back[8192];
	CHECK(pread(f, back, sizeof back, 12288) == 8192 && !memcmp(back, buf, 8192), "the file holds the write");
	close(f);

	/* Self-attach, an unbound link in the chain, a busy unit. */
	CHECK(attach(dev, "/dev/loop0", O_RDWR) == -1 && errno == EBUSY, "self-attach: errno %d", errno);
	int dev1 = open("/dev/loop1", O_RDWR);
	CHECK(attach(dev1, "/dev/loop3", O_RDWR) == -1 && errno == EINVAL, "unbound link: errno %d", errno);
	CHECK(attach(dev1, "/dev/loop0", O_RDWR) == 0, "loop1 on loop0: errno %d", errno);
	CHECK(attach(dev, "/dev/loop1", O_RDWR) == -1 && errno == EBUSY, "loop0 on loop1: errno %d", errno);
	/* A directory can't back a unit in any case; EBUSY rather than EINVAL shows that the bound
	   state is looked at before the kind of file. */
	CHECK(attach(dev, DIR, O_RDONLY) == -1 && errno == EBUSY, "bound: errno %d", errno);
	/* loop1 holds loop0 open as its backing file. It has to go first, or the closes of dev and
	   second below would not be the last ones on loop0. */
	CHECK(ioctl(dev1, CLR_FD, 0) == 0, "detach loop1: errno %d", errno);
	close(dev1);

	/* Detaching with a second opener sets auto-clear; the last close detaches. */
	int second = open("/dev/loop0", O_RDONLY);
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach while open: errno %d", errno);
	CHECK(file_says("/sys/block/loop0/loop/autoclear", "1\n"), "autoclear set");
	struct info64 st;
	CHECK(ioctl(second, GET_STATUS64, &st) == 0 && (st.flags & F_AUTOCLEAR), "still bound: errno %d", errno);
	close(dev);
	close(second);
	dev = open("/dev/loop0", O_RDONLY);
	CHECK(ioctl(dev, GET_STATUS64, &st) == -1 && errno == ENXIO, "detached at last close: errno %d", errno);
	CHECK(ioctl(dev, CLR_FD, 0) == -1 && errno == ENXIO, "second detach: errno %d", errno);
	close(dev);
}

/* A file that shrinks under a unit: what is still there reads as it is,
 * the rest as zeroes. */
static void short_read(void)
{
	make_file(IMG, 16384);
	int dev = open("/dev/loop0", O_RDWR);
	CHECK(attach(dev, IMG, O_RDWR) == 0, "attach: errno %d", errno);
	/* Leaves 13312 bytes, which is 26 sectors but 3.25 pages, so the last page mixes 1024 bytes of
	   pattern with 3072 of zeroes. The unit keeps its size of 16384 because nobody asks for a new
	   capacity, and the full read still succeeds. */
	CHECK(truncate(IMG, 16384 - 3072) == 0, "truncate");
	char buf[16384];
	CHECK(pread(dev, buf, sizeof buf, 0) == sizeof buf, "read: errno %d", errno);
	long bad = -1;
	for (long i = 0; i < (long)sizeof buf && bad < 0; i++)
		if (buf[i] != (i < 16384 - 3072 ? pattern(i) : 0))
			bad = i;
	CHECK(bad < 0, "byte %ld of a short read is wrong (0x%02x)", bad, bad >= 0 ? buf[bad] & 0xff : 0);
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach");
	close(dev);
}

/* Status records: offsets and limits, bounds, the old form, permissions. */
static void status(void)
{
	make_file(IMG, 65536);
	int dev = open("/dev/loop0", O_RDWR);
	struct info64 st;
	CHECK(ioctl(dev, SET_STATUS64, &st) == -1 && errno == ENXIO, "unbound: errno %d", errno);
	CHECK(attach(dev, IMG, O_RDWR) == 0, "attach: errno %d", errno);
	memset(&st, 0, sizeof st);
	st.offset = 1024;
	st.sizelimit = 4096;
	strcpy(st.file_name, "named by the caller");
	CHECK(ioctl(dev, SET_STATUS64, &st) == 0, "offset and limit: errno %d", errno);
	/* The smaller of limit and remainder counts: 65536 - 1024 leaves 64512 bytes, and the limit
	   cuts that to 4096. */
	CHECK(dev_size(dev) == 4096, "size %llu", (unsigned long long)dev_size(dev));
	CHECK(file_says("/sys/block/loop0/loop/offset", "1024\n") &&
	      file_says("/sys/block/loop0/loop/sizelimit", "4096\n"), "sysfs offset, sizelimit");
	char c;
	/* pattern(1024) is 2 while pattern(0) is 0, so an ignored offset would show. */
	CHECK(pread(dev, &c, 1, 0) == 1 && c == pattern(1024), "the device starts at the offset");
	/* Cleared so that the values compared next can only come from the kernel. */
	memset(&st, 0, sizeof st);
	CHECK(ioctl(dev, GET_STATUS64, &st) == 0 && st.offset == 1024 && st.sizelimit == 4096 &&
	      !strcmp(st.file_name, "named by the caller") && st.number == 0, "status read back");
	struct info_old old;
	CHECK(ioctl(dev, GET_STATUS, &old) == 0 && old.offset == 1024 && !strcmp(old.name, "named by the caller"),
	      "old status: errno %d", errno);
	/* A null pointer has its own answer, EINVAL, and not the EFAULT of a bad address. */
	CHECK(ioctl(dev, GET_STATUS64, 0) == -1 && errno == EINVAL, "null record: errno %d", errno);

	/* An offset past the file leaves nothing; one of 2 GiB does not fit the old record. */
	st.offset = 3ull << 30;
	/* Zero means no limit, so the size of 0 comes from the offset alone. 3 GiB is 3221225472, more
	   than the 2147483647 an int holds, so the 64-bit form takes it and the old form can't report
	   it. */
	st.sizelimit = 0;
	CHECK(ioctl(dev, SET_STATUS64, &st) == 0 && dev_size(dev) == 0, "offset past the end");
	CHECK(ioctl(dev, GET_STATUS, &old) == -1 && errno == EOVERFLOW, "old status of 3 GiB: errno %d", errno);
	/* Negative old-form offsets are widened with their sign: the unit reads nothing. */
	struct { int n; uint32_t v; int err; const char *what; } cases[] = {
		{ 0, 33, EINVAL, "key size 33" },
		{ 1, 0, EINVAL, "XOR without a key" },
		{ 7, 0, EINVAL, "unregistered transfer 7" },
		{ 20, 0, EINVAL, "transfer 20" },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		/* Starting from zeroes leaves one thing wrong per case: n goes into the transfer type and
		   v into the key size, where 33 is one more than the key field holds. */
		memset(&st, 0, sizeof st);
		st.encrypt_type = cases[i].n;
		st.key_size = cases[i].v;
		CHECK(ioctl(dev, SET_STATUS64, &st) == -1 && errno == cases[i].err, "%s: errno %d", cases[i].what, errno);
	}
	memset(&st, 0, sizeof st);
	/* The zeroed record also takes back the 3 GiB offset, which the checks below rely on. */
	CHECK(ioctl(dev, SET_STATUS64, &st) == 0 && dev_size(dev) == 65536, "back to the whole file");

	/* Another user with the node opened read-only may not change it. */
	chmod("/dev/loop0", 0666);
	pid_t pid = fork();
	if (pid == 0) {
		/* The group goes first, since uid 65534 may no longer change it. The parent takes any
		   non-zero exit as a failure, including the 2 for a user that was never switched. */
		if (setgid(65534) || setuid(65534))
			_exit(2);
		/* The chmod lets this open succeed, so the refusal has to come from the ioctls. Were the
		   open to fail, they would give EBADF and the check for EPERM would not pass. */
		int ro = open("/dev/loop0", O_RDONLY);
		struct info64 s = { .offset = 512 };
		_exit(ioctl(ro, SET_STATUS64, &s) == -1 && errno == EPERM &&
		      ioctl(ro, SET_CAPACITY, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int ws;
	CHECK(waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0, "unprivileged set status refused");
	/* Had the child's offset of 512 been taken, this would be 65024. */
	CHECK(dev_size(dev) == 65536, "size unchanged");

	/* LOOP_SET_CAPACITY follows a grown file. */
	CHECK(truncate(IMG, 131072) == 0 && ioctl(dev, SET_CAPACITY, 0) == 0 && dev_size(dev) == 131072,
	      "capacity %llu", (unsigned long long)dev_size(dev));
	CHECK(ioctl(dev, 0x4C42, 0) == -1 && errno == EINVAL, "unknown command: errno %d", errno);
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach");
	close(dev);
}

/* The XOR transfer: the file holds the data XORed with the key. */
static void xor_transfer(void)
{
	make_file(IMG, 8192);
	int dev = open("/dev/loop0", O_RDWR);
	CHECK(attach(dev, IMG, O_RDWR) == 0, "attach: errno %d", errno);
	struct info64 st = { .encrypt_type = 1, .key_size = 3 };
	memcpy(st.key, "k3y", 3);
	CHECK(ioctl(dev, SET_STATUS64, &st) == 0, "set XOR: errno %d", errno);
	char buf[4096], raw[4096];
	CHECK(pread(dev, buf, sizeof buf, 4096) == sizeof buf, "read");
	int bad = 0;
	/* The key starts over in each sector, and a length of 3 makes that visible because it does not
	   divide 512: byte 512 uses 'k' again, where a key running on would use 'y'. The read began at
	   4096, a sector boundary, so i gives the place in the sector directly. */
	for (int i = 0; i < 4096; i++)
		bad += buf[i] != (char)(pattern(4096 + i) ^ "k3y"[(i % 512) % 3]);
	CHECK(!bad, "%d bytes read through the key differ", bad);
	memset(buf, 'A', sizeof buf);
	CHECK(pwrite(dev, buf, sizeof buf, 0) == sizeof buf && fsync(dev) == 0, "write");
	int f = open(IMG, O_RDONLY);
	CHECK(pread(f, raw, sizeof raw, 0) == sizeof raw, "read the file");
	close(f);
	bad = 0;
	/* Both operands are below 128, so the result fits a char of either sign and needs no cast,
	   unlike the comparison above. */
	for (int i = 0; i < 4096; i++)
		bad += raw[i] != ('A' ^ "k3y"[(i % 512) % 3]);
	CHECK(!bad, "%d bytes of the file are not the data XOR the key", bad);
	memset(&st, 0, sizeof st);
	CHECK(ioctl(dev, GET_STATUS64, &st) == 0 && st.encrypt_type == 1 && st.key_size == 3 &&
	      !memcmp(st.key, "k3y", 3), "status shows the key to the administrator");
	/* Discard stays announced from before the key, but a keyed unit refuses it. */
	uint64_t range[2] = { 0, 4096 };
	/* A hole would read back through the key as the key's own bytes, not as zeroes. */
	CHECK(ioctl(dev, BLKDISCARD, range) == -1 && errno == EIO, "discard with a key: errno %d", errno);
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach");
	close(dev);
}

/* Read-only units, discards punching holes, a changed backing file. */
static void read_only_and_discard(void)
{
	make_file(IMG, 262144);
	int dev = open("/dev/loop0", O_RDWR);
	CHECK(attach(dev, IMG, O_RDONLY) == 0, "attach read-only: errno %d", errno);
	struct info64 st;
	CHECK(ioctl(dev, GET_STATUS64, &st) == 0 && (st.flags & F_RO), "flags 0x%x", st.flags);
	CHECK(file_says("/sys/block/loop0/ro", "1\n"), "sysfs ro");
	char buf[4096];
	memset(buf, 1, sizeof buf);
	int w = open("/dev/loop0", O_WRONLY | O_SYNC);
	/* The refusal may come at the open, the write or the sync, and any of them will do. */
	CHECK(w < 0 || pwrite(w, buf, sizeof buf, 0) < 0 || fsync(w) < 0, "a write to a read-only unit failed");
	if (w >= 0)
		close(w);
	/* The same size in another file replaces the backing file. */
	make_file(DIR "/img2", 262144);
	int f = open(DIR "/img2", O_RDWR);
	/* img2 carries the same pattern as IMG, so only this mark tells the two apart. */
	pwrite(f, "second", 6, 0);
	CHECK(ioctl(dev, CHANGE_FD, f) == 0, "change fd: errno %d", errno);
	close(f);
	/* Drops the device's cached pages; without it the read below could be answered with data of
	   the old file. */
	ioctl(dev, BLKFLSBUF, 0);
	CHECK(pread(dev, buf, 6, 0) == 6 && !memcmp(buf, "second", 6), "reads the new file");
	make_file(DIR "/img3", 4096);
	f = open(DIR "/img3", O_RDONLY);
	CHECK(ioctl(dev, CHANGE_FD, f) == -1 && errno == EINVAL, "another size: errno %d", errno);
	close(f);
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach");

	/* A writable unit on tmpfs takes discards as holes. */
	make_file(IMG, 262144);
	/* dev was the only opener, so the detach took effect at once and the same descriptor can bind
	   the unit again. */
	CHECK(attach(dev, IMG, O_RDWR) == 0, "attach: errno %d", errno);
	CHECK(ioctl(dev, CHANGE_FD, 0) == -1 && errno == EINVAL, "change fd of a writable unit: errno %d", errno);
	memset(&st, 0, sizeof st);
	CHECK(ioctl(dev, SET_STATUS64, &st) == 0, "set status announces discard");
	struct stat before, after;
	stat(IMG, &before);
	uint64_t range[2] = { 65536, 131072 };
	CHECK(ioctl(dev, BLKDISCARD, range) == 0, "discard: errno %d", errno);
	stat(IMG, &after);
	/* The range is a start and a length in bytes. st_blocks counts 512-byte blocks, so punching
	   131072 bytes must free at least 256 of them, while the file size stays as it was. */
	CHECK(after.st_blocks + 256 <= before.st_blocks && after.st_size == 262144, "blocks %lld -> %lld",
	      (long long)before.st_blocks, (long long)after.st_blocks);
	f = open(IMG, O_RDONLY);
	/* Before the discard the pattern had 128 at both of these positions, so zeroes can only come
	   from the hole. */
	CHECK(pread(f, buf, sizeof buf, 65536) == sizeof buf && !buf[0] && !buf[4095], "the hole reads as zeroes");
	close(f);
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach");
	close(dev);
}

/* Makes and removes units 9 and 12, which must not exist beforehand, and leaves neither behind. It
   also needs unit 0 unbound, so the earlier tests must have detached it. */
static void control(void)
{
	int ctl = open("/dev/loop-control", O_RDWR);
	CHECK(ctl >= 0, "open loop-control: errno %d", errno);
	/* The first open of a unit's number makes the unit. */
	struct stat st;
	CHECK(stat("/dev/loop1", &st) == 0, "stat loop1: errno %d", errno);
	/* Unit 1's first minor equals the number of minors per unit. With 1 per unit loop9 is minor 9,
	   with 16 it is minor 144. */
	unsigned per_unit = minor(st.st_rdev);
	CHECK(access("/sys/block/loop9", F_OK) == -1, "no loop9 at start");
	CHECK(mknod(DIR "/loop9", S_IFBLK | 0600, makedev(7, 9 * per_unit)) == 0, "mknod: errno %d", errno);
	int nine = open(DIR "/loop9", O_RDONLY);
	CHECK(nine >= 0 && access("/sys/block/loop9", F_OK) == 0, "open loop9: errno %d", errno);
	close(nine);
	/* Removal answers with the unit's number, not 0, and works only once the unit is closed, as
	   the EBUSY for unit 12 shows. */
	CHECK(ioctl(ctl, CTL_REMOVE, 9) == 9, "remove 9: errno %d", errno);
	unlink(DIR "/loop9");
	CHECK(ioctl(ctl, CTL_ADD, 12) == 12, "add 12: errno %d", errno);
	CHECK(ioctl(ctl, CTL_ADD, 12) == -1 && errno == EEXIST, "add 12 again: errno %d", errno);
	int dev = open("/dev/loop12", O_RDONLY);
	CHECK(dev >= 0, "open loop12: errno %d", errno);
	CHECK(ioctl(ctl, CTL_REMOVE, 12) == -1 && errno == EBUSY, "remove while open: errno %d", errno);
	close(dev);
	CHECK(ioctl(ctl, CTL_REMOVE, 12) == 12, "remove: errno %d", errno);
	CHECK(ioctl(ctl, CTL_REMOVE, 12) == -1 && errno == ENODEV, "remove again: errno %d", errno);
	CHECK(access("/sys/block/loop12", F_OK) == -1, "loop12 gone from sysfs");
	/* The 0 is the number of the free unit, not a plain success. */
	CHECK(ioctl(ctl, CTL_GET_FREE, 0) == 0, "first free unit");
	/* The control device answers ENOSYS to an unknown request, where a unit answers EINVAL. */
	CHECK(ioctl(ctl, 0x4C83, 0) == -1 && errno == ENOSYS, "unknown: errno %d", errno);
	close(ctl);
}

/* busybox losetup: find a free unit, attach with an offset, list, detach. */
static void losetup(void)
{
	make_file(IMG, 65536);
	CHECK(run("losetup -f > " DIR "/free && grep -qx /dev/loop0 " DIR "/free") == 0, "losetup -f");
	CHECK(run("losetup -o 2048 /dev/loop2 " IMG) == 0, "losetup -o");
	CHECK(run("losetup /dev/loop2 | grep -q '" IMG "' && losetup -a | grep -q '^/dev/loop2:'") == 0, "losetup shows it");
	/* 65536 - 2048 leaves 63488 bytes, or 124 sectors of 512. */
	CHECK(file_says("/sys/block/loop2/size", "124\n"), "size in sectors");
	CHECK(run("losetup -d /dev/loop2") == 0, "losetup -d");
	CHECK(run("losetup /dev/loop2 2>/dev/null") != 0, "loop2 is free again");
	CHECK(run("losetup -r /dev/loop3 " IMG " && losetup -d /dev/loop3") == 0, "losetup -r");

	/* busybox mount -o loop: a FAT made in a file by mkfs.fat, written
	 * through the mount; the unit frees itself at the unmount (auto-clear),
	 * and fsck.fat finds the file clean. */
	CHECK(run("PATH=/usr/sbin:/usr/bin:/sbin:/bin; cd " DIR " && mkfs.fat -C fat.img 1024 >/dev/null && mkdir -p mnt &&"
		  " mount -o loop fat.img mnt && losetup -a | grep -q fat.img && echo written >mnt/f && umount mnt &&"
		  " ! losetup -a | grep -q fat.img && mount -o loop,ro fat.img mnt && grep -qx written mnt/f &&"
		  " ! touch mnt/g 2>/dev/null && ! mount -o remount,rw mnt 2>/dev/null && ! touch mnt/g 2>/dev/null &&"
		  " umount mnt && ! losetup -a | grep -q fat.img &&"
		  " fsck.fat -n fat.img >/dev/null") == 0, "mount -o loop");
}

/* One MBR entry: type, first sector and length. */
static void mbr_entry(unsigned char *sector, int i, int type, unsigned start, unsigned len)
{
	/* The table starts at byte 446 with 16 bytes per entry, so entry 1 is at 462. Start and length
	   are stored low byte first: 1024 becomes 00 04 00 00. The entry's other bytes stay as they
	   are, so callers pass a zeroed sector. */
	unsigned char *e = sector + 446 + 16 * i;
	e[4] = type;
	for (int b = 0; b < 4; b++) {
		e[8 + b] = start >> (8 * b);
		e[12 + b] = len >> (8 * b);
	}
	/* Without this signature the sector isn't taken for a partition table. */
	sector[510] = 0x55;
	sector[511] = 0xaa;
}

/* Twenty partitions on a unit of 16 minors: an extended partition from
 * sector 64 holds sixteen logical ones (5-20), each of 8 sectors after its
 * own table sector; 16 and up take numbers of major 259, and read as the
 * others do. */
static void many_partitions(void)
{
	enum { EXT = 64, STEP = 16, LOGICAL = 16 };
	unsigned char sector[512];
	char path[64], want[16], got[16];
	int f;

	make_file(IMG, 1 << 20);
	f = open(IMG, O_RDWR);
	memset(sector, 0, sizeof sector);
	mbr_entry(sector, 0, 0x05, EXT, 2048 - EXT);
	pwrite(f, sector, sizeof sector, 0);
	for (int k = 0; k < LOGICAL; k++) {
		/* Table sectors fall at 64, 80 and so on up to 304. */
		unsigned ebr = EXT + k * STEP;
		memset(sector, 0, sizeof sector);
		/* The two entries count from different places: data from this table sector, the link from
		   the start of the extended partition. For k = 0 the table is in sector 64, the data in 65
		   to 72, and the link's 16 means sector 80. The last table has no link, which ends the
		   chain. */
		mbr_entry(sector, 0, 0x83, 1, 8);
		if (k + 1 < LOGICAL)
			mbr_entry(sector, 1, 0x05, (k + 1) * STEP, STEP);
		pwrite(f, sector, sizeof sector, ebr * 512);
		/* Text and terminator fill 13 of the 16 bytes, but all 16 are written and later compared.
		   It works because the reading loop uses the same buffer, whose last three bytes never
		   change. */
		snprintf(want, sizeof want, "partition %02d", k + 5);
		pwrite(f, want, sizeof want, (ebr + 1) * 512);
	}
	close(f);
	int dev = open("/dev/loop1", O_RDWR);
	CHECK(attach(dev, IMG, O_RDWR) == 0, "attach: errno %d", errno);
	/* Unit 1 owns minors 16 to 31, so partition 15 takes the last one; partition 16 would need 32,
	   which belongs to unit 2. */
	CHECK(file_says("/sys/block/loop1/loop1p15/dev", "7:31\n"), "loop1p15 within the unit's minors");
	CHECK(run("grep -q '^259:[0-9]*$' /sys/block/loop1/loop1p16/dev && grep -q '^259:' /sys/block/loop1/loop1p20/dev")
	      == 0, "loop1p16 and loop1p20 take numbers of major 259");
	CHECK(run("grep -q '^ 259 .* loop1p20$' /proc/partitions") == 0, "loop1p20 in /proc/partitions");
	/* Tries 15 and 20, one partition from each of the two numbering schemes. */
	for (int n = 15; n <= 20; n += 5) {
		snprintf(path, sizeof path, "/dev/loop1p%d", n);
		snprintf(want, sizeof want, "partition %02d", n);
		int p = open(path, O_RDONLY);
		CHECK(p >= 0 && read(p, got, sizeof got) == sizeof got && !memcmp(got, want, sizeof got),
		      "read %s: errno %d", path, errno);
		if (p >= 0)
			close(p);
	}
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach");
	close(dev);
	CHECK(access("/sys/block/loop1/loop1p20", F_OK) == -1, "partitions gone at detach");
}

/* A partition table on a loop device (units have 16 minors). */
static void partitions(void)
{
	make_file(IMG, 1 << 20);
	unsigned char mbr[512] = { 0 };
	/* Two primary partitions of the 2048-sector image: 1-1023 and 1024-2047. */
	const struct { unsigned start, len; } p[2] = { { 1, 1023 }, { 1024, 1024 } };
	for (int i = 0; i < 2; i++) {
		unsigned char *e = mbr + 446 + 16 * i;
		e[4] = 0x83;
		for (int b = 0; b < 4; b++) {
			e[8 + b] = p[i].start >> (8 * b);
			e[12 + b] = p[i].len >> (8 * b);
		}
	}
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	int f = open(IMG, O_RDWR);
	pwrite(f, mbr, sizeof mbr, 0);
	pwrite(f, "second partition", 16, 1024 * 512);
	close(f);
	int dev = open("/dev/loop1", O_RDWR);
	/* The table has to be in the file by now: the attach scans it, and nothing here asks for
	   another scan. */
	CHECK(attach(dev, IMG, O_RDWR) == 0, "attach: errno %d", errno);
	CHECK(file_says("/sys/block/loop1/loop/partscan", "1\n"), "partscan");
	CHECK(file_says("/sys/block/loop1/dev", "7:16\n"), "loop1 is 7:16");
	CHECK(file_says("/sys/block/loop1/loop1p2/start", "1024\n") &&
	      file_says("/sys/block/loop1/loop1p2/size", "1024\n"), "loop1p2 in sysfs");
	/* Minor 17 is the unit's 16 plus 1. This list counts in KiB, so 1023 sectors show as 511,
	   rounded down. */
	CHECK(run("grep -q '^   7       17        511 loop1p1$' /proc/partitions") == 0, "/proc/partitions");
	char buf[16];
	int p2 = open("/dev/loop1p2", O_RDONLY);
	CHECK(p2 >= 0 && read(p2, buf, 16) == 16 && !memcmp(buf, "second partition", 16), "read loop1p2");
	/* A partition open keeps the unit bound; its last close detaches. */
	CHECK(ioctl(dev, CLR_FD, 0) == 0, "detach with a partition open");
	close(dev);
	/* This close has to come before many_partitions(), which attaches a new image to the same
	   unit. */
	close(p2);
	CHECK(access("/sys/block/loop1/loop1p1", F_OK) == -1, "partitions gone at detach");
	many_partitions();
}

int main(int argc, char **argv)
{
	/* Unbuffered, so the child forked in status() has no copy of pending output and nothing is
	   lost if the program dies. */
	setvbuf(stdout, 0, _IONBF, 0);
	if (access("/dev/loop0", F_OK))
		mount("devtmpfs", "/dev", "devtmpfs", 0, 0);
	if (access("/proc/partitions", F_OK))
		mount("proc", "/proc", "proc", 0, 0);
	if (access("/sys/block", F_OK))
		mount("sysfs", "/sys", "sysfs", 0, 0);
	/* An existing directory is fine, so the result is ignored; the mount that follows is checked. */
	mkdir(DIR, 0755);
	CHECK(mount("tmpfs", DIR, "tmpfs", 0, 0) == 0, "mount tmpfs: errno %d", errno);
	if (argc > 1 && !strcmp(argv[1], "partitions")) {
		partitions();
	} else {
		round_trip();
		short_read();
		status();
		xor_transfer();
		read_only_and_discard();
		control();
		losetup();
	}
	/* A unit still bound would hold its backing file open and keep this mount busy. */
	umount(DIR);
	return finish("loop");
}
