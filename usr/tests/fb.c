/* The frame buffer from user space: /dev/fb0 of the board's display block
 * read and set through the FBIO ioctls and busybox's fbset, drawn through a
 * mapping, read and written through the file, panned, blanked and its
 * colour map exchanged; its attribute files; every ioctl with hostile
 * arguments from an unprivileged user; panning on one CPU while the other
 * reads. It leaves a picture for the host to check in the simulator's dump:
 * the visible screen is the second half of a 640x960 virtual screen at
 * 16 bits, in four quadrants red, green, blue and white.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

/* These structures repeat the layout the kernel copies in and out of the ioctls, so field order
   and widths must stay as they are. A bitfield is 12 bytes. */
struct bitfield { uint32_t offset, length, msb_right; };
/* 160 bytes of 32-bit fields with no padding, which is what lets hostile() compare two of them
   with memcmp. */
struct var_info {
	uint32_t xres, yres, xres_virtual, yres_virtual, xoffset, yoffset, bits_per_pixel, grayscale;
	struct bitfield red, green, blue, transp;
	uint32_t nonstd, activate, height, width, accel_flags;
	uint32_t pixclock, left_margin, right_margin, upper_margin, lower_margin, hsync_len, vsync_len, sync, vmode;
	uint32_t rotate, colorspace, reserved[4];
};
/* The kernel has smem_start and mmio_start as unsigned long, so 32 bits here fit a 32-bit kernel
   only. */
struct fix_info {
	char id[16];
	uint32_t smem_start, smem_len, type, type_aux, visual;
	uint16_t xpanstep, ypanstep, ywrapstep;
	uint32_t line_length, mmio_start, mmio_len, accel;
	uint16_t capabilities, reserved[2];
};
/* The colour fields hold user addresses in 32 bits; a transp of 0 is a null pointer, meaning no
   transparency table. */
struct cmap_user { uint32_t start, len, red, green, blue, transp; };
struct con2fb { uint32_t console, framebuffer; };

#define GET_VAR 0x4600
#define PUT_VAR 0x4601
#define GET_FIX 0x4602
#define GET_CMAP 0x4604
#define PUT_CMAP 0x4605
#define PAN 0x4606
#define CURSOR 0xC0484608u
#define GET_CON2FB 0x460F
#define PUT_CON2FB 0x4610
#define BLANK 0x4611
/* With this in the activate field, PUT_VAR adjusts the request and hands it back without setting
   the mode. */
#define ACTIVATE_TEST 2

/* RGB565 colours in the order top left, top right, bottom left, bottom right. */
static const uint16_t quadrant[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};

/* errno counts only when the call returned -1, so a value left by an earlier failure cannot
   satisfy the test. */
static int fails(long r, int e) { return r == -1 && errno == e; }

/* Returns the bytes read, or a negative value on failure. A failed open leaves buf untouched, so
   callers test the result before they compare the text. */
static int read_attr(const char *name, char *buf, size_t n)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/graphics/fb0/%s", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t r = read(fd, buf, n - 1);
	close(fd);
	/* The read stops at n - 1 bytes to leave room for this terminator: 6 bytes end at buf[6], a
	   failed read at buf[0]. */
	buf[r > 0 ? r : 0] = 0;
	return r;
}

/* Returns the bytes taken or -errno, so a caller can compare with 1 or with -EINVAL directly. */
static int write_attr(const char *name, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/graphics/fb0/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t r = write(fd, text, strlen(text));
	/* Saved first, since close may change errno. */
	int e = errno;
	close(fd);
	return r < 0 ? -e : (int)r;
}

/* The expected error depends on which limit is broken: one byte at the end is ENOSPC, an offset
   beyond the end is EFBIG, and a request longer than the whole memory is EFBIG even at the end.
   The oversized write at 0 is cut to smem_len and leaves the memory zeroed, so this runs before
   anything is drawn. */
static void file_edges(int fd, const struct fix_info *fix)
{
	char c = 0;
	size_t size = fix->smem_len;
	CHECK(pread(fd, &c, 1, size) == 0, "a read at the end gives nothing");
	CHECK(fails(pwrite(fd, &c, 1, size), ENOSPC), "a write at the end: errno %d", errno);
	CHECK(fails(pwrite(fd, &c, 1, size + 1), EFBIG), "a write past the end: errno %d", errno);
	char *big = calloc(1, size + 4096);
	CHECK(big && pwrite(fd, big, size + 4096, 0) == (ssize_t)size, "an oversized write fills the memory");
	CHECK(fails(pwrite(fd, big, size + 4096, size), EFBIG), "oversized at the end: errno %d", errno);
	free(big);
	CHECK(fails(pread(fd, (void *)0x80001000, 16, 0), EFAULT), "read into the kernel: errno %d", errno);
	CHECK(fails(pwrite(fd, (void *)0x80001000, 16, 0), EFAULT), "write from the kernel: errno %d", errno);
}

/* Sets the mode and draws the picture that the later steps rely on. It refreshes fix because the
   line length follows the mode. */
static void set_and_draw(int fd, struct fix_info *fix)
{
	struct var_info var, test;
	CHECK(ioctl(fd, GET_VAR, &var) == 0, "get var");
	test = var;
	test.bits_per_pixel = 12;
	test.activate = ACTIVATE_TEST;
	CHECK(ioctl(fd, PUT_VAR, &test) == 0 && test.bits_per_pixel == 16 && test.green.length == 6,
	      "a test request comes back adjusted: %u bits, green %u", test.bits_per_pixel, test.green.length);
	/* Expects the display still in a 32-bit mode, so nothing may set another depth before this. */
	CHECK(ioctl(fd, GET_VAR, &test) == 0 && test.bits_per_pixel == 32, "and changes nothing");

	/* The mode is set by fbset and checked through the ioctls. */
	CHECK(system("fbset -g 640 480 640 960 16") == 0, "fbset sets the mode");
	CHECK(ioctl(fd, GET_VAR, &var) == 0 && var.bits_per_pixel == 16 && var.yres_virtual == 960 &&
	      var.red.offset == 11, "the mode fbset asked for: %u bits, %u lines", var.bits_per_pixel, var.yres_virtual);
	/* 640 pixels of 2 bytes make 1280 bytes a line; 960 lines take 1,228,800 bytes, within the 2
	   MiB of memory. */
	CHECK(ioctl(fd, GET_FIX, fix) == 0 && fix->line_length == 1280, "stride %u", fix->line_length);
	FILE *p = popen("fbset", "r");
	char line[128];
	int seen = 0;
	while (p && fgets(line, sizeof(line), p))
		seen |= strstr(line, "geometry 640 480 640 960 16") != NULL;
	if (p)
		pclose(p);
	CHECK(seen, "fbset reads the mode back");

	uint8_t *mem = mmap(NULL, fix->smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!CHECK(mem != MAP_FAILED, "map the picture: errno %d", errno))
		return;
	for (int y = 0; y < 960; y++) {
		uint16_t *row = (uint16_t *)(mem + y * fix->line_length);
		for (int x = 0; x < 640; x++)
			row[x] = y < 480 ? 0x001F : quadrant[(y >= 720) * 2 + (x >= 320)];
	}
	uint16_t back[4];
	CHECK(pread(fd, back, sizeof(back), 600 * fix->line_length + 400 * 2) == sizeof(back) &&
	      back[0] == 0x07E0, "the file reads what the mapping drew: %04x", back[0]);
	munmap(mem, fix->smem_len);

	/* Past the picture, the register window: its first word names the block. */
	long page = sysconf(_SC_PAGESIZE);
	uint32_t *regs = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, fix->smem_len);
	CHECK(regs != MAP_FAILED && regs[0] == 0x50534944, "the registers after the picture");
	if (regs != MAP_FAILED)
		munmap(regs, page);
	/* The window is one page long: the mapping one page further on must be refused. */
	CHECK(mmap(NULL, page, PROT_READ, MAP_SHARED, fd, fix->smem_len + page) == MAP_FAILED,
	      "nothing after the registers");
}

/* Needs the 640x960 virtual mode from set_and_draw(). With 480 visible lines the largest yoffset
   is 480, as 481 + 480 is 961. */
static void pan_cmap_blank(int fd)
{
	struct var_info var;
	CHECK(ioctl(fd, GET_VAR, &var) == 0, "get var");
	var.yoffset = 481;
	CHECK(fails(ioctl(fd, PAN, &var), EINVAL), "pan past the virtual screen: errno %d", errno);
	var.yoffset = 480;
	CHECK(ioctl(fd, PAN, &var) == 0, "pan to the second screen: errno %d", errno);
	CHECK(ioctl(fd, GET_VAR, &var) == 0 && var.yoffset == 480, "the offset stays: %u", var.yoffset);

	uint16_t r[16], g[16], b[16];
	struct cmap_user c = {0, 16, (uintptr_t)r, (uintptr_t)g, (uintptr_t)b, 0};
	CHECK(ioctl(fd, GET_CMAP, &c) == 0 && r[12] == 0xffff && g[6] == 0x5555, "the default palette");
	r[1] = 0x1234;
	CHECK(ioctl(fd, PUT_CMAP, &c) == 0, "put the palette");
	/* Cleared so that 0x1234 can only come back from the kernel. */
	r[1] = 0;
	CHECK(ioctl(fd, GET_CMAP, &c) == 0 && r[1] == 0x1234, "and read it back: %04x", r[1]);

	/* Level 7 lies above FB_BLANK_POWERDOWN (4) and is still expected to succeed. The second call
	   turns the screen on again. */
	CHECK(ioctl(fd, BLANK, 7) == 0 && ioctl(fd, BLANK, 0) == 0, "blank and unblank");
	char text[64];
	CHECK(read_attr("pan", text, sizeof(text)) > 0 && !strcmp(text, "0,480\n"), "pan attribute %s", text);
	CHECK(read_attr("name", text, sizeof(text)) > 0 && !strcmp(text, "ulvekfb\n"), "name attribute %s", text);
	CHECK(read_attr("stride", text, sizeof(text)) > 0 && !strcmp(text, "1280\n"), "stride attribute %s", text);
	CHECK(write_attr("virtual_size", "640\n") == -EINVAL, "half a size");
	/* A suspended frame buffer refuses reads and writes until it resumes. */
	uint16_t px;
	CHECK(write_attr("state", "1") == 1, "suspend");
	CHECK(fails(pread(fd, &px, 2, 0), EPERM), "read while suspended: errno %d", errno);
	CHECK(fails(pwrite(fd, &px, 2, 0), EPERM), "write while suspended: errno %d", errno);
	/* The resume has to happen here, because pan_race() reads through the same descriptor and
	   would get EPERM. */
	CHECK(write_attr("state", "0") == 1 && pread(fd, &px, 2, 0) == 2, "resume");
}

/* Every ioctl with arguments an attacker would pick, from uid 1000 on a
 * descriptor root opened: errors, and the mode left alone. */
static void hostile(int fd)
{
	void *kernel = (void *)0x80001000, *unmapped = (void *)0x1000;
	/* BLANK is left out because its argument is a plain value, not an address; CURSOR is tried
	   further down. */
	unsigned cmds[] = {GET_VAR, PUT_VAR, GET_FIX, GET_CMAP, PUT_CMAP, PAN, GET_CON2FB, PUT_CON2FB};
	for (unsigned i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
		CHECK(fails(ioctl(fd, cmds[i], kernel), EFAULT), "ioctl %#x on kernel memory: errno %d", cmds[i], errno);
		CHECK(fails(ioctl(fd, cmds[i], unmapped), EFAULT), "ioctl %#x on nothing: errno %d", cmds[i], errno);
	}
	struct var_info var, bad;
	ioctl(fd, GET_VAR, &var);
	/* Each row breaks one rule. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so a size
	   check on a wrapped product would let it through; 4096 * 4096 at 32 bits needs 64 MiB. */
	struct { uint32_t xres, yres, xv, yv, bpp; } sizes[] = {
		{0xFFFFFFFF, 480, 0, 0, 16}, {640, 480, 65536, 65536, 16}, {640, 480, 0, 0, 0},
		{640, 480, 0, 0, 0xFFFFFFFF}, {4096, 4096, 4096, 4096, 32}, {0, 0, 0, 0, 16},
	};
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		/* Starts again from the current mode, so only the fields of this row can cause the
		   refusal. */
		bad = var;
		bad.xres = sizes[i].xres, bad.yres = sizes[i].yres;
		bad.xres_virtual = sizes[i].xv, bad.yres_virtual = sizes[i].yv;
		bad.bits_per_pixel = sizes[i].bpp;
		CHECK(fails(ioctl(fd, PUT_VAR, &bad), EINVAL), "mode %u: errno %d", i, errno);
	}
	bad = var;
	/* In 32 bits 0xFFFFFFFF + 480 wraps to 479, which looks as if it were inside the 960 lines. */
	bad.yoffset = 0xFFFFFFFF;
	CHECK(fails(ioctl(fd, PAN, &bad), EINVAL), "pan to -1: errno %d", errno);
	bad.yoffset = 0, bad.xoffset = 0x80000000;
	CHECK(fails(ioctl(fd, PAN, &bad), EINVAL), "pan far right: errno %d", errno);

	uint16_t v[4] = {0};
	/* 0x7FFFFFFF entries of 2 bytes are 0xFFFFFFFE bytes, negative as an int. The next length,
	   0x3FFFFFFF, gives 0x7FFFFFFE, which stays positive, so there any error will do. */
	struct cmap_user c = {0, 0x7FFFFFFF, (uintptr_t)v, (uintptr_t)v, (uintptr_t)v, 0};
	CHECK(fails(ioctl(fd, PUT_CMAP, &c), E2BIG), "a palette of 2^31 entries: errno %d", errno);
	c.len = 0x3FFFFFFF;
	CHECK(ioctl(fd, PUT_CMAP, &c) == -1, "a palette of 2^30 entries");
	c.len = 4, c.start = 0x80000000;
	CHECK(fails(ioctl(fd, PUT_CMAP, &c), EINVAL), "a negative start: errno %d", errno);
	c.start = 0, c.red = 0x80001000;
	CHECK(fails(ioctl(fd, PUT_CMAP, &c), EFAULT), "a palette from the kernel: errno %d", errno);
	CHECK(fails(ioctl(fd, GET_CMAP, &c), EFAULT), "a palette into the kernel: errno %d", errno);
	/* The good address is put back, so the start beyond the palette is the only reason left for an
	   error. */
	c.red = (uintptr_t)v, c.start = 1000;
	CHECK(fails(ioctl(fd, GET_CMAP, &c), EINVAL), "no overlap: errno %d", errno);

	/* Consoles count from 1 to 63 and frame buffers from 0 to 31, so each pair has one number just
	   outside its range or far from it. */
	struct con2fb m[] = {{0, 0}, {64, 0}, {1, 32}, {1, 0xFFFFFFFF}};
	for (unsigned i = 0; i < 4; i++)
		CHECK(fails(ioctl(fd, PUT_CON2FB, &m[i]), EINVAL), "console map %u: errno %d", i, errno);
	CHECK(fails(ioctl(fd, GET_CON2FB, &m[1]), EINVAL), "console 64: errno %d", errno);
	CHECK(fails(ioctl(fd, CURSOR, v), EINVAL), "cursor: errno %d", errno);
	CHECK(fails(ioctl(fd, 0x46FF, v), ENOTTY), "unknown ioctl: errno %d", errno);
	CHECK(write_attr("bits_per_pixel", "8") == -EACCES, "attributes are root's");
	/* Permission is checked at open: the inherited descriptor keeps working after the change of
	   user, while a new open is judged as uid 1000. */
	CHECK(open("/dev/fb0", O_RDWR) == -1 && errno == EACCES, "the node is root's");

	struct var_info after;
	CHECK(ioctl(fd, GET_VAR, &after) == 0 && !memcmp(&after, &var, sizeof(var)), "the mode is as it was");
}

/* Panning on one CPU while the other reads the picture and the mode. */
static void pan_race(int fd)
{
	cpu_set_t one;
	pid_t pid = fork();
	if (pid == 0) {
		CPU_ZERO(&one);
		CPU_SET(1, &one);
		sched_setaffinity(0, sizeof(one), &one);
		struct var_info var;
		ioctl(fd, GET_VAR, &var);
		for (int i = 0; i < 300; i++) {
			/* Even rounds pan to 480 and odd ones to 0; the last, 299, leaves the offset at 0, and
			   main() pans back for the host's picture. */
			var.yoffset = (i & 1) ? 0 : 480;
			if (ioctl(fd, PAN, &var))
				_exit(1);
		}
		/* _exit skips the stdio buffers copied by fork, which would otherwise be printed twice. */
		_exit(0);
	}
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	sched_setaffinity(0, sizeof(one), &one);
	int bad = 0;
	for (int i = 0; i < 300; i++) {
		struct var_info var;
		uint16_t px;
		/* Panning moves what is shown, not what is stored, so offset 0 must read blue throughout
		   and the offset must be one of the two values the child sets. */
		if (ioctl(fd, GET_VAR, &var) || (var.yoffset != 0 && var.yoffset != 480) ||
		    pread(fd, &px, 2, 0) != 2 || px != 0x001F)
			bad++;
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(!bad && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%d bad readings, status %#x", bad, status);
}

int main(void)
{
	/* The results are not tested, as the directory and the mount may already exist. */
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	if (access("/dev/fb0", F_OK))
		mknod("/dev/fb0", S_IFCHR | 0600, makedev(29, 0));
	/* Numbers past the table, and numbers nothing registered. */
	mknod("/dev/fb-32", S_IFCHR | 0600, makedev(29, 32));
	mknod("/dev/fb-3", S_IFCHR | 0600, makedev(29, 3));
	CHECK(open("/dev/fb-32", O_RDWR) == -1 && errno == ENODEV, "minor 32: errno %d", errno);
	CHECK(open("/dev/fb-3", O_RDWR) == -1 && errno == ENODEV, "minor 3: errno %d", errno);
	unlink("/dev/fb-32");
	unlink("/dev/fb-3");
	int fd = open("/dev/fb0", O_RDWR);
	if (fd < 0 && errno == ENODEV) {
		/* A board without the display block (the suite's host script
		 * checks the picture, so a missing display fails there). */
		return finish("fb");
	}
	if (!CHECK(fd >= 0, "open /dev/fb0: errno %d", errno))
		return finish("fb");
	struct fix_info fix;
	CHECK(ioctl(fd, GET_FIX, &fix) == 0 && !strcmp(fix.id, "ulvekfb") && fix.smem_len == 2u << 20,
	      "the board's display: %.16s, %u bytes", fix.id, fix.smem_len);
	/* The order matters: file_edges() wipes the memory, set_and_draw() sets the mode and the
	   picture, and the two after it depend on both. */
	file_edges(fd, &fix);
	set_and_draw(fd, &fix);
	pan_cmap_blank(fd);
	pan_race(fd);
	struct var_info var;
	ioctl(fd, GET_VAR, &var);
	var.yoffset = 480;
	CHECK(ioctl(fd, PAN, &var) == 0, "back to the second screen");

	pid_t pid = fork();
	if (pid == 0) {
		/* The group goes first, because after setuid the process may no longer change it. */
		if (setgid(1000) || setuid(1000))
			_exit(2);
		hostile(fd);
		/* The child counts its failures in its own copy of memory, so the exit status is how they
		   reach the parent. */
		_exit(finish("fb (uid 1000)"));
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the unprivileged part: status %#x", status);
	close(fd);
	return finish("fb");
}
