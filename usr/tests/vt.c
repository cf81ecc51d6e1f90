/* Virtual consoles from user space: the terminal emulator's screens for a
 * table of escape and UTF-8 streams written to /dev/tty2 in small pieces
 * and read back through /dev/vcsa2 (each printed for the host to compare
 * with an independent emulator), answers sent back as input, the cases the
 * host's emulator decodes differently (checked here), and the screen
 * devices' reads, writes, seeks and polls, and the Unicode-to-glyph maps.
 *
 *   vt            run everything
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "uinput-keyboard.h"

#define ROWS 25
#define COLS 80
#define VCSA_SIZE (4 + ROWS * COLS * 2)

struct stream_case {
	const char *name;
	const char *bytes;
};

/* Written after a reset (ESC c), in pieces of 3 bytes so that sequences and
 * UTF-8 characters are split across writes. */
static const struct stream_case cases[] = {
	{ "text-and-wrap", "hello\r\nworld\r\n"
	  "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789" },
	{ "cursor-motion", "\033[5;10Hx\033[2Ay\033[3Bz\033[4Cw\033[6Dv\033[20Gu\033[12dt\033[Hs\033[3Er\033[Fq" },
	{ "erase-display", "line1\r\nline2\r\nline3\r\nline4\033[2;3H\033[J" },
	{ "erase-above", "line1\r\nline2\r\nline3\r\nline4\033[2;3H\033[1J" },
	{ "erase-line", "abcdefghij\033[5D\033[K\r\nabcdefghij\033[5D\033[1K\r\nabcdefghij\033[2K\r\nabcdefghij\033[3G\033[4X" },
	{ "insert-delete-chars", "abcdefghij\033[4G\033[2@XY\r\nabcdefghij\033[4G\033[3P" },
	{ "insert-delete-lines", "1\r\n2\r\n3\r\n4\r\n5\033[2;1H\033[2L\033[5;1H\033[1M" },
	{ "scroll-region", "\033[5;10r\033[10;1Ha\nb\nc\033[5;1H\033Md\033Me\033[r\033[20;1Hz" },
	{ "scroll-screen", "\033[25;1H1\n2\n3\n4\033[1;1H\033M\033Mtop" },
	{ "tabs", "a\tb\tc\r\n\033[3g\033[5G\033H\033[15G\033H\rx\ty\tz\r\n\033[5G\033[g\rp\tq" },
	{ "save-restore", "\033[3;4Hab\0337\033[10;10Hcd\0338ef\033[31m\0337\033[0m\033[12;1Hg\0338h" },
	{ "sgr-colours", "\033[31mred\033[42mongreen\033[1mbold\033[0m \033[7mrev\033[27m\033[34;47mbw\033[39mx\033[49my\033[0m" },
	{ "sgr-erase-colour", "0123456789\033[44m\033[5G\033[K\r\n\033[3Xblue\033[0m" },
	{ "utf8-latin", "caf\303\251 na\303\257ve \303\244\303\266\303\274 \303\237 \302\243 \302\261\302\260" },
	{ "utf8-box", "\342\224\214\342\224\200\342\224\220\r\n\342\224\202 \342\224\202\r\n\342\224\224\342\224\200\342\224\230" },
	{ "utf8-invalid-common", "a\200b\303c\376d\377e" },
	{ "charset-graphics", "\033(0lqqk\r\nx  x\r\nmqqj\033(B ok" },
	{ "autowrap-off", "\033[?7l01234567890123456789012345678901234567890123456789012345678901234567890123456789ABCDEF\033[?7h" },
	{ "insert-mode", "abcdef\033[3G\033[4hXYZ\033[4l!" },
	{ "origin-mode", "\033[10;15r\033[?6h\033[1;1Ho\033[3;3Hp\033[?6l\033[rq" },
	{ "alignment", "\033#8\033[12;40Hmid" },
	{ "index", "a\033Db\r\033Dc\033[24;1H\033D\033Dlast" },
};

static void make_nodes(void)
{
	if (access("/proc/self", F_OK))
		mount("proc", "/proc", "proc", 0, 0);
	if (access("/sys/class", F_OK))
		mount("sysfs", "/sys", "sysfs", 0, 0);
	static const struct { const char *path; int major, minor; } nodes[] = {
		{ "/dev/tty0", 4, 0 }, { "/dev/tty2", 4, 2 }, { "/dev/tty63", 4, 63 }, { "/dev/vcs", 7, 0 },
		{ "/dev/vcsa", 7, 128 }, { "/dev/vcs2", 7, 2 }, { "/dev/vcsa2", 7, 130 }, { "/dev/vcs5", 7, 5 },
		{ "/dev/vcs63", 7, 63 }, { "/dev/tty1", 4, 1 }, { "/dev/uinput", 10, 223 },
	};
	for (unsigned i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++)
		if (access(nodes[i].path, F_OK))
			mknod(nodes[i].path, S_IFCHR | 0600, makedev(nodes[i].major, nodes[i].minor));
}

static int write_pieces(int fd, const char *s, size_t len, size_t piece)
{
	while (len) {
		size_t n = len < piece ? len : piece;
		if (write(fd, s, n) != (ssize_t)n)
			return 0;
		s += n;
		len -= n;
	}
	return 1;
}

static int read_screen(unsigned char *buf)
{
	int fd = open("/dev/vcsa2", O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = pread(fd, buf, VCSA_SIZE, 0);
	close(fd);
	return n == VCSA_SIZE;
}

static void print_hex(const unsigned char *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < n; i++)
		putchar(digits[p[i] >> 4]), putchar(digits[p[i] & 15]);
	putchar('\n');
}

/* Every case's stream and screen, for the host; blank rows are left out. */
static void stream_table(int tty)
{
	static unsigned char screen[VCSA_SIZE];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct stream_case *c = &cases[i];
		size_t len = strlen(c->bytes);
		CHECK(write(tty, "\033c", 2) == 2, "reset");
		CHECK(write_pieces(tty, c->bytes, len, 3), "%s: write: errno %d", c->name, errno);
		if (!CHECK(read_screen(screen), "%s: vcsa2: errno %d", c->name, errno))
			continue;
		printf("vt-case %s ", c->name);
		print_hex((const unsigned char *)c->bytes, len);
		printf("vt-screen %s %d %d %d %d\n", c->name, screen[0], screen[1], screen[2], screen[3]);
		for (int r = 0; r < ROWS; r++) {
			const unsigned char *row = screen + 4 + r * COLS * 2;
			int blank = 1;
			for (int x = 0; x < COLS; x++)
				if (row[2 * x] != ' ' || row[2 * x + 1] != 0x07)
					blank = 0;
			if (blank)
				continue;
			printf("vt-row %s %d ", c->name, r);
			print_hex(row, COLS * 2);
		}
	}
	printf("vt-cases %u\n", (unsigned)(sizeof(cases) / sizeof(cases[0])));
}

/* Cells of the top row as (glyph, attribute) after a reset and a stream. */
static const unsigned char *top_row(int tty, const char *s)
{
	static unsigned char screen[VCSA_SIZE];
	memset(screen, 0, sizeof(screen));
	if (write(tty, "\033c", 2) != 2 || !write_pieces(tty, s, strlen(s), 1) || !read_screen(screen))
		return screen + 4;
	return screen + 4;
}

/* Decoding this emulator does its own way (one replacement per malformed
 * sequence), wide characters, zero-width characters, and 8-bit mode. */
static void decoding(int tty)
{
	const unsigned char *r;
	/* Malformed and unknown input shows U+FFFD: glyph 0xfe of the font. */
	r = top_row(tty, "\300\200x");  /* overlong NUL */
	CHECK(r[0] == 0xfe && r[1] == 0x07 && r[2] == 'x', "overlong: %02x %02x %02x", r[0], r[1], r[2]);
	r = top_row(tty, "\355\240\200x");  /* a surrogate */
	CHECK(r[0] == 0xfe && r[1] == 0x07 && r[2] == 'x', "surrogate: %02x %02x", r[0], r[2]);
	r = top_row(tty, "\370\210\200\200\200x");  /* 5-byte U+200000 */
	CHECK(r[0] == 0xfe && r[2] == 'x', "5-byte form: %02x %02x", r[0], r[2]);
	/* A wide character takes two cells; at the last column it wraps. */
	r = top_row(tty, "\344\270\200x");
	CHECK(r[0] == 0xfe && r[2] == ' ' && r[4] == 'x', "wide: %02x %02x %02x", r[0], r[2], r[4]);
	/* U+200B shows nothing. */
	r = top_row(tty, "a\342\200\213b");
	CHECK(r[0] == 'a' && r[2] == 'b', "zero width: %02x %02x", r[0], r[2]);
	/* 8-bit mode: bytes go through the Latin-1 map (é is cp437 0x82), and
	 * 0x01 is a glyph-less character. */
	r = top_row(tty, "\033%@\351\001z\033%G");
	CHECK(r[0] == 0x82 && r[2] == 'z', "8-bit: %02x %02x", r[0], r[2]);
	/* Code page 437 through SGR 11 shows byte 0x01 as glyph 1. */
	r = top_row(tty, "\033%@\033[11m\001\033[10m\033%G");
	CHECK(r[0] == 0x01, "ibm map: %02x", r[0]);
	/* Extended colours: 196 is bright red (hue 4, bold); 21 is blue in the
	 * background; a direct colour with one value skips only its selector. */
	r = top_row(tty, "\033[38;5;196ma\033[0m\033[48;5;21mb\033[0m\033[38;2;255mc");
	CHECK(r[1] == 0x0c && r[3] == 0x17 && r[5] == 0x07, "extended: %02x %02x %02x", r[1], r[3], r[5]);
	/* Half-bright uses colour 8, italic the italic colour (2). */
	r = top_row(tty, "\033[2ma\033[0;3;4mb");
	CHECK(r[1] == 0x08 && r[3] == 0x02, "half and italic: %02x %02x", r[1], r[3]);
	/* Seventeen parameters: the 16th ";" ends the sequence, the rest shows. */
	r = top_row(tty, "\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m");
	CHECK(r[0] == '1' && r[2] == '7' && r[4] == 'm', "17 parameters: %c%c%c", r[0], r[2], r[4]);
	/* Erasing the whole screen uses the current background. */
	r = top_row(tty, "\033[44m\033[2J\033[0m");
	CHECK(r[0] == ' ' && r[1] == 0x17 && r[159] == 0x17, "background erase: %02x %02x", r[1], r[159]);
	/* ESC E is a new line; CSI s and u save and restore the cursor. */
	r = top_row(tty, "ab\033Ec\033[H\033[1;5Hd\033[s\033[10;10Hx\033[ue");
	CHECK(r[0] == 'a' && r[8] == 'd' && r[10] == 'e', "save with CSI s: %c %c %c", r[0], r[8], r[10]);
	/* An operating-system command is swallowed up to BEL. */
	r = top_row(tty, "\033]0;title\007t");
	CHECK(r[0] == 't' && r[2] == ' ', "osc: %02x", r[0]);
}

#define GIO_UNIMAP 0x4b66
#define PIO_UNIMAP 0x4b67
#define PIO_UNIMAPCLR 0x4b68
#define GIO_UNISCRNMAP 0x4b69
#define PIO_UNISCRNMAP 0x4b6a
#define PIO_FONTRESET 0x4b6d
#ifndef KDGKBDIACR
#define KDGKBDIACR 0x4b4a
#endif

struct unipair { unsigned short unicode, fontpos; };
struct unimapdesc { unsigned short entry_ct; struct unipair *entries; };
struct unimapinit { unsigned short size, step, level; };

static int get_unimap(int fd, struct unipair *list, unsigned short cap, unsigned short *count)
{
	struct unimapdesc d = { cap, list };
	int r = ioctl(fd, GIO_UNIMAP, &d);
	*count = d.entry_ct;
	return r;
}

/* The Unicode-to-glyph maps: the default one, loading, clearing and
 * reading back (tty1 keeps its map while tty2 changes a shared one), UTF-8
 * output through the map, hostile counts and addresses, and another user. */
static void unimaps(int tty)
{
	static struct unipair dflt[512], pairs[65535];
	unsigned short n = 0;
	const unsigned char *r = top_row(tty, "\303\251\342\224\200\357\277\275\303\200");  /* é ─ U+FFFD À */
	CHECK(r[0] == 0x82 && r[2] == 0xc4 && r[4] == 0xfe && r[6] == 'A', "default map: %02x %02x %02x %02x",
	      r[0], r[2], r[4], r[6]);
	/* A short list gets its first pairs and the whole count. */
	errno = 0;
	CHECK(get_unimap(tty, dflt, 10, &n) == -1 && errno == ENOMEM && n == 303, "capacity 10: errno %d, %u", errno, n);
	CHECK(dflt[0].unicode == 0 && dflt[9].unicode == 0x28 && dflt[9].fontpos == 0x28, "first pairs: %04x %04x",
	      dflt[9].unicode, dflt[9].fontpos);
	CHECK(get_unimap(tty, dflt, 512, &n) == 0 && n == 303, "default: %u", n);

	/* Clear and load a small map of this console's own. */
	struct unimapinit adv = { 0, 0, 0 };
	CHECK(ioctl(tty, PIO_UNIMAPCLR, &adv) == 0, "clear: errno %d", errno);
	CHECK(get_unimap(tty, pairs, 8, &n) == 0 && n == 0, "cleared: %u", n);
	struct unipair mine[] = { { 0x2603, 0x01 }, { 0x41, 0x41 }, { 0xe9, 0x02 }, { 0x20, 0x20 }, { 0x263a, 600 } };
	struct unimapdesc d = { 5, mine };
	CHECK(ioctl(tty, PIO_UNIMAP, &d) == 0, "load: errno %d", errno);
	/* Read back in character order; glyph 600 is beyond the font. */
	CHECK(get_unimap(tty, pairs, 8, &n) == 0 && n == 4 && pairs[0].unicode == 0x20 && pairs[1].unicode == 0x41 &&
	      pairs[2].unicode == 0xe9 && pairs[2].fontpos == 2 && pairs[3].unicode == 0x2603, "read back: %u", n);
	r = top_row(tty, "\342\230\203\303\251AB");  /* snowman é A B */
	CHECK(r[0] == 0x01 && r[2] == 0x02 && r[4] == 'A' && r[6] == 'B', "own map: %02x %02x %02x %02x",
	      r[0], r[2], r[4], r[6]);
	int tty1 = open("/dev/tty1", O_RDWR | O_NOCTTY);
	CHECK(tty1 >= 0 && get_unimap(tty1, pairs, 512, &n) == 0 && n == 303, "tty1 kept the default: %u", n);
	/* A font reset gives the visible console (tty1) the default map back. */
	CHECK(ioctl(tty1, PIO_UNIMAPCLR, &adv) == 0 && get_unimap(tty1, pairs, 512, &n) == 0 && n == 0,
	      "tty1 cleared: %u", n);
	CHECK(ioctl(tty1, PIO_FONTRESET, 0) == 0 && get_unimap(tty1, pairs, 512, &n) == 0 && n == 303,
	      "font reset: errno %d, %u", errno, n);
	close(tty1);

	/* Hostile descriptors: errors, no crash, and the map is unchanged. */
	struct unimapdesc bad = { 0xffff, (struct unipair *)0x80000000 };
	CHECK(ioctl(tty, PIO_UNIMAP, &bad) == -1 && errno == EFAULT, "kernel list: errno %d", errno);
	CHECK(ioctl(tty, GIO_UNIMAP, &bad) == -1 && errno == EFAULT, "kernel list out: errno %d", errno);
	bad.entries = (struct unipair *)0x10;
	CHECK(ioctl(tty, PIO_UNIMAP, &bad) == -1 && errno == EFAULT, "unmapped list: errno %d", errno);
	CHECK(ioctl(tty, PIO_UNIMAP, (void *)0x10) == -1 && errno == EFAULT, "bad descriptor: errno %d", errno);
	CHECK(ioctl(tty, PIO_UNIMAPCLR, (void *)0x10) == -1 && errno == EFAULT, "bad advice: errno %d", errno);
	/* The largest count: every character but U+FFFF. */
	for (unsigned i = 0; i < 65535; i++)
		pairs[i] = (struct unipair){ (unsigned short)i, (unsigned short)(i & 0xff) };
	d = (struct unimapdesc){ 65535, pairs };
	CHECK(ioctl(tty, PIO_UNIMAPCLR, &adv) == 0 && ioctl(tty, PIO_UNIMAP, &d) == 0, "65535 pairs: errno %d", errno);
	CHECK(get_unimap(tty, pairs, 65535, &n) == 0 && n == 65535 && pairs[0x4e00].fontpos == 0x00, "65535 back: %u", n);
	r = top_row(tty, "\344\270\201");  /* U+4E01 is glyph 1 now */
	CHECK(r[0] == 0x01, "full map: %02x", r[0]);

	/* The user translation table round trip. */
	unsigned short scrn[256], back[256];
	CHECK(ioctl(tty, GIO_UNISCRNMAP, scrn) == 0 && scrn[0x41] == 0xf041, "user table: %04x", scrn[0x41]);
	CHECK(ioctl(tty, PIO_UNISCRNMAP, scrn) == 0 && ioctl(tty, GIO_UNISCRNMAP, back) == 0 &&
	      !memcmp(scrn, back, sizeof(scrn)), "user table round trip");
	/* The keyboard's 8-bit forms follow the user table: with byte 0x80
	 * standing for U+00C0, the rule ` A gives 0x80 rather than 0xc0. */
	static struct { unsigned kb_cnt; struct { unsigned char diacr, base, result; } rules[256]; } d8;
	scrn[0x80] = 0x00c0;
	CHECK(ioctl(tty, PIO_UNISCRNMAP, scrn) == 0 && ioctl(tty, KDGKBDIACR, &d8) == 0 && d8.rules[0].base == 'A' &&
	      d8.rules[0].result == 0x80, "8-bit through the user table: %02x", d8.rules[0].result);
	scrn[0x80] = 0xf080;
	CHECK(ioctl(tty, PIO_UNISCRNMAP, scrn) == 0 && ioctl(tty, KDGKBDIACR, &d8) == 0 && d8.rules[0].result == 0xc0,
	      "8-bit restored: %02x", d8.rules[0].result);

	/* Another user may change none of it on a console not its own. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		int ok = ioctl(tty, PIO_UNIMAPCLR, &adv) == -1 && errno == EPERM;
		ok &= ioctl(tty, PIO_UNIMAP, &d) == -1 && errno == EPERM;
		ok &= ioctl(tty, PIO_UNISCRNMAP, scrn) == -1 && errno == EPERM;
		ok &= get_unimap(tty, pairs, 4, &n) == -1 && errno == EPERM;  /* tty2 is not in front */
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged: status %#x", status);

	/* Loading the default pairs again gives the default glyphs back. */
	d = (struct unimapdesc){ 303, dflt };
	CHECK(ioctl(tty, PIO_UNIMAPCLR, &adv) == 0 && ioctl(tty, PIO_UNIMAP, &d) == 0, "restore: errno %d", errno);
	r = top_row(tty, "\303\251\357\277\275");
	CHECK(r[0] == 0x82 && r[2] == 0xfe, "restored: %02x %02x", r[0], r[2]);
}

/* Answers the console sends back as input: identification, status and the
 * cursor position (row 3, column 5 -> ESC [ 4 ; 6 R). */
static void answers(int tty)
{
	struct termios old = raw_input(tty, 10);
	static const struct { const char *ask, *answer; } table[] = {
		{ "\033[4;6H\033[6n", "\033[4;6R" },
		{ "\033[5n", "\033[0n" },
		{ "\033[c", "\033[?6c" },
		{ "\033Z", "\033[?6c" },
		{ "\033[3;8r\033[?6h\033[2;2H\033[6n\033[?6l\033[r", "\033[2;2R" },
	};
	for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		char got[32] = "";
		CHECK(write(tty, table[i].ask, strlen(table[i].ask)) == (ssize_t)strlen(table[i].ask), "ask");
		ssize_t n = read(tty, got, sizeof(got) - 1);
		got[n > 0 ? n : 0] = 0;
		CHECK(!strcmp(got, table[i].answer), "answer %u: \"%s\"", i, got + (got[0] == 033));
	}
	tcsetattr(tty, TCSANOW, &old);
}

/* The screen devices themselves. */
static void screen_devices(int tty)
{
	int fd = open("/dev/vcsa2", O_RDWR);
	int cfd = open("/dev/vcs2", O_RDWR);
	if (!CHECK(fd >= 0 && cfd >= 0, "open vcs2/vcsa2: errno %d", errno))
		return;
	CHECK(lseek(cfd, 0, SEEK_END) == 2000 && lseek(fd, 0, SEEK_END) == VCSA_SIZE, "sizes");
	CHECK(lseek(fd, 5000, SEEK_SET) == -1 && errno == EINVAL, "seek past the end: errno %d", errno);
	CHECK(write(tty, "\033c\033[3;5HAB", 10) == 10, "write");
	unsigned char b[16];
	CHECK(pread(fd, b, 3, 3) == 3 && b[0] == 2 && b[1] == ' ' && b[2] == 0x07, "3 at 3: %d %02x %02x", b[0], b[1],
	      b[2]);
	CHECK(pread(fd, b, 4, 0) == 4 && b[0] == 25 && b[1] == 80 && b[2] == 6 && b[3] == 2, "header %d %d %d %d", b[0],
	      b[1], b[2], b[3]);
	off_t ab = 4 + (2 * 80 + 4) * 2;
	CHECK(pread(fd, b, 4, ab) == 4 && b[0] == 'A' && b[1] == 7 && b[2] == 'B', "cells %02x %02x", b[0], b[2]);
	CHECK(pread(fd, b, 1, ab + 1) == 1 && b[0] == 7, "odd offset reads the attribute: %02x", b[0]);
	CHECK(pread(cfd, b, 2, 2 * 80 + 4) == 2 && b[0] == 'A' && b[1] == 'B', "vcs cells %c%c", b[0], b[1]);
	/* One byte at an odd offset changes only the attribute; at an even one
	 * only the character. */
	CHECK(pwrite(fd, "\x1e", 1, ab + 1) == 1 && pwrite(fd, "Z", 1, ab + 2) == 1, "single bytes");
	CHECK(pread(fd, b, 4, ab) == 4 && b[0] == 'A' && b[1] == 0x1e && b[2] == 'Z' && b[3] == 7, "after: %02x %02x %02x %02x",
	      b[0], b[1], b[2], b[3]);
	/* Writing the header's cursor bytes moves console 2's cursor. */
	CHECK(pwrite(fd, "\x0a\x07", 2, 2) == 2, "cursor write");
	CHECK(pread(fd, b, 4, 0) == 4 && b[2] == 10 && b[3] == 7, "cursor moved to %d,%d", b[2], b[3]);
	CHECK(pwrite(fd, "0123456789", 10, VCSA_SIZE - 4) == 4, "write at the end");
	CHECK(pwrite(fd, "x", 1, VCSA_SIZE + 1) == -1 && errno == EINVAL, "write past the end: errno %d", errno);
	CHECK(pwrite(cfd, "hi", 2, 0) == 2 && pread(cfd, b, 2, 0) == 2 && b[0] == 'h' && b[1] == 'i', "vcs write");
	CHECK(pread(fd, b, 1, -1) == -1, "negative position");
	/* Poll: changed until read, then quiet until the console changes. */
	struct pollfd p = { fd, POLLIN | POLLPRI | POLLOUT, 0 };
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLPRI | POLLOUT | POLLERR), "first poll %#x", p.revents);
	CHECK(pread(fd, b, 1, 0) == 1, "read");
	p.revents = 0;
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLOUT), "after read %#x", p.revents);
	CHECK(write(tty, "!", 1) == 1, "output");
	p.revents = 0;
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLPRI), "after output %#x", p.revents);
	close(fd);
	close(cfd);
	/* A console not allocated has no screen device; opening its terminal
	 * allocates it. */
	CHECK(open("/dev/vcs5", O_RDONLY) == -1 && errno == ENXIO, "vcs5: errno %d", errno);
	CHECK(open("/dev/vcs63", O_RDONLY) == -1 && errno == ENXIO, "vcs63 before: errno %d", errno);
	int t63 = open("/dev/tty63", O_RDWR | O_NOCTTY);
	CHECK(t63 >= 0, "tty63: errno %d", errno);
	int v63 = open("/dev/vcs63", O_RDONLY);
	CHECK(v63 >= 0, "vcs63 after: errno %d", errno);
	close(v63);
	close(t63);
	/* A console made again starts from the keyboard's default mode, not
	 * the one its predecessor left. */
	t63 = open("/dev/tty63", O_RDWR | O_NOCTTY);
	CHECK(t63 >= 0 && ioctl(t63, KDSKBMODE, K_RAW) == 0, "tty63 raw: errno %d", errno);
	close(t63);
	CHECK(ioctl(tty, 0x5608 /* VT_DISALLOCATE */, 63) == 0, "disallocate 63: errno %d", errno);
	t63 = open("/dev/tty63", O_RDWR | O_NOCTTY);
	int m63 = -1;
	CHECK(t63 >= 0 && ioctl(t63, KDGKBMODE, &m63) == 0 && m63 == K_UNICODE, "tty63 made again: mode %d", m63);
	close(t63);
	/* /dev/vcs follows the visible console (1) and tty0 is that console. */
	char active[16] = "";
	int a = open("/sys/class/tty/tty0/active", O_RDONLY);
	CHECK(a >= 0 && read(a, active, sizeof(active) - 1) > 0 && !strcmp(active, "tty1\n"), "active: %s", active);
	close(a);
	int t0 = open("/dev/tty0", O_RDWR | O_NOCTTY);
	CHECK(t0 >= 0 && write(t0, "\033c\033[2;2Hvisible", 17) == 17, "tty0: errno %d", errno);
	int v = open("/dev/vcs", O_RDONLY);
	CHECK(v >= 0 && pread(v, b, 7, 81) == 7 && !memcmp(b, "visible", 7), "vcs follows the visible console");
	close(v);
	close(t0);
	/* The screen driver's registry: the dummy console, built in and bound. */
	char name[64] = "";
	int fd_name = open("/sys/class/vtconsole/vtcon0/name", O_RDONLY);
	CHECK(fd_name >= 0 && read(fd_name, name, sizeof(name) - 1) > 0 && !strcmp(name, "(S) dummy device\n"), "vtcon0: %s",
	      name);
	close(fd_name);
	int fd_bind = open("/sys/class/vtconsole/vtcon0/bind", O_RDWR);
	CHECK(fd_bind >= 0 && write(fd_bind, "0\n", 2) == 2 && pread(fd_bind, name, 2, 0) == 2 && name[0] == '1',
	      "bind: errno %d", errno);
	close(fd_bind);
	/* The terminal's window size is the console's. */
	struct winsize ws;
	CHECK(ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_row == 25 && ws.ws_col == 80, "window %dx%d", ws.ws_col, ws.ws_row);
}

/* ---- the console keyboard, typed through a uinput device ---- */

static int led_event(int ui, int code, int value)
{
	struct pollfd p = { ui, POLLIN, 0 };
	struct ev e;
	while (poll(&p, 1, 1000) == 1 && read(ui, &e, sizeof(e)) == sizeof(e))
		if (e.type == 0x11 && e.code == code && e.value == value)
			return 1;
	return 0;
}

static void keyboard(void)
{
	int tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
	int ui = uinput_keyboard();
	if (!CHECK(tty >= 0 && ui >= 0, "tty1 %d, keyboard %d: errno %d", tty, ui, errno))
		return;
	/* Keys typed while no one had the terminal open wait in its buffer:
	 * the flush drops them. */
	struct termios old = raw_input(tty, 3);
	char buf[64];
	static const struct { const char *name; int keys[8]; const char *want; } table[] = {
		/* key codes; negative: press only, 1000 + k: release only */
		{ "letters", { KEY_A, KEY_X }, "ax" },
		{ "shift", { -KEY_LEFTSHIFT, KEY_A, 1000 + KEY_LEFTSHIFT }, "A" },
		{ "control", { -KEY_LEFTCTRL, KEY_C, 1000 + KEY_LEFTCTRL }, "\003" },
		{ "meta sends escape", { -KEY_LEFTALT, KEY_X, 1000 + KEY_LEFTALT }, "\033x" },
		{ "enter and escape", { KEY_ENTER, KEY_ESC }, "\r\033" },
		{ "function key", { KEY_F1 }, "\033[[A" },
		{ "cursor key", { KEY_UP }, "\033[A" },
		{ "alt keypad 65", { -KEY_LEFTALT, KEY_KP6, KEY_KP5, 1000 + KEY_LEFTALT }, "A" },
	};
	for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		for (int j = 0; j < 8 && table[i].keys[j]; j++) {
			int k = table[i].keys[j];
			if (k < 0)
				key(ui, -k, 1);
			else if (k >= 1000)
				key(ui, k - 1000, 0);
			else
				tap(ui, k);
		}
		typed(tty, buf, sizeof(buf));
		CHECK(!strcmp(buf, table[i].want), "%s: got \"%s\"", table[i].name, buf[0] == 033 ? buf + 1 : buf);
	}
	/* Caps Lock: the flag turns the LED on, letters come capital and Shift
	 * gives them small again. */
	tap(ui, KEY_CAPSLOCK);
	CHECK(led_event(ui, 1, 1), "Caps Lock LED on");
	tap(ui, KEY_A);
	key(ui, KEY_LEFTSHIFT, 1);
	tap(ui, KEY_A);
	key(ui, KEY_LEFTSHIFT, 0);
	typed(tty, buf, sizeof(buf));
	CHECK(!strcmp(buf, "Aa"), "caps: %s", buf);
	unsigned char leds = 0;
	CHECK(ioctl(tty, KDGKBLED, &leds) == 0 && leds == 0x04, "flags %#x", leds);
	tap(ui, KEY_CAPSLOCK);
	CHECK(led_event(ui, 1, 0), "Caps Lock LED off");
	/* setleds: the flags from the ioctl, bad bits refused. */
	CHECK(ioctl(tty, KDSKBLED, 0x80) == -1 && errno == EINVAL, "KDSKBLED 0x80: errno %d", errno);
	CHECK(ioctl(tty, KDSKBLED, 0x02) == 0 && led_event(ui, 0, 1), "Num Lock by ioctl");
	CHECK(ioctl(tty, KDSKBLED, 0) == 0 && led_event(ui, 0, 0), "LEDs off");
	/* Raw and medium-raw modes. */
	int mode = -1;
	CHECK(ioctl(tty, KDGKBMODE, &mode) == 0 && mode == K_UNICODE, "mode %d", mode);
	CHECK(ioctl(tty, KDSKBMODE, K_RAW) == 0, "raw");
	tap(ui, KEY_A);
	int n = typed(tty, buf, sizeof(buf));
	CHECK(n == 2 && (unsigned char)buf[0] == 0x1e && (unsigned char)buf[1] == 0x9e, "raw: %d bytes", n);
	CHECK(ioctl(tty, KDSKBMODE, K_MEDIUMRAW) == 0, "medium raw");
	tap(ui, KEY_300);
	n = typed(tty, buf, sizeof(buf));
	CHECK(n == 6 && !memcmp(buf, "\x00\x82\xac\x80\x82\xac", 6), "medium raw 300: %d bytes", n);
	CHECK(ioctl(tty, KDSKBMODE, 7) == -1 && errno == EINVAL, "mode 7: errno %d", errno);
	CHECK(ioctl(tty, KDSKBMODE, K_UNICODE) == 0, "unicode");
	/* Another user may read the mode but not change it. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		int m;
		int ok = ioctl(tty, KDGKBMODE, &m) == 0 && m == K_UNICODE;
		ok &= ioctl(tty, KDSKBMODE, K_RAW) == -1 && errno == EPERM;
		ok &= ioctl(tty, KDSKBLED, 4) == -1 && errno == EPERM;
		ok &= ioctl(tty, KDGKBMODE, (void *)0x10) == -1 && errno == EFAULT;
		/* No pushing input into a terminal that is not one's own. */
		ok &= ioctl(tty, TIOCSTI, "x") == -1 && errno == EPERM;
		/* Every keyboard and VT ioctl number with hostile arguments:
		 * errors, never a change of mode or a crash. */
		static const unsigned long args[] = { 0, 1, 0x10, 0x7fffffff, 0x80000000, 0xffffffff };
		for (unsigned type = 'K'; type <= 'V'; type += 'V' - 'K') {
			for (unsigned nr = 0; nr < 256; nr++) {
				unsigned cmd = type << 8 | nr;
				for (unsigned a = 0; a < sizeof(args) / sizeof(args[0]); a++)
					ioctl(tty, cmd, args[a]);
			}
		}
		ok &= ioctl(tty, KDGKBMODE, &m) == 0 && m == K_UNICODE;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged: status %#x", status);
	tcsetattr(tty, TCSANOW, &old);
	close(ui);
	close(tty);
}

/* Braille dots pressed as one chord go out as their pattern, in UTF-8,
 * when the last dot is released; outside Unicode mode they type nothing. */
static void braille(void)
{
	int tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
	int ui = open("/dev/uinput", O_RDWR);
	struct uinput_setup_record u;
	memset(&u, 0, sizeof(u));
	strcpy(u.name, "ulvek braille keyboard");
	u.id[0] = 6;
	if (ui >= 0) {
		ioctl(ui, UI_SET_EVBIT, 1);
		for (int k = 0x1f1; k <= 0x1f8; k++)
			ioctl(ui, UI_SET_KEYBIT, k);
	}
	if (!CHECK(tty >= 0 && ui >= 0 && write(ui, &u, sizeof(u)) == sizeof(u) && ioctl(ui, UI_DEV_CREATE) == 0,
		   "braille keyboard: errno %d", errno))
		return;
	struct termios old = raw_input(tty, 3);
	char buf[16];
	key(ui, 0x1f1, 1);
	key(ui, 0x1f2, 1);
	key(ui, 0x1f1, 0);
	key(ui, 0x1f2, 0);
	int n = typed(tty, buf, sizeof(buf));
	CHECK(n == 3 && !memcmp(buf, "\342\240\203", 3), "dots 1 and 2: %d bytes", n);
	CHECK(ioctl(tty, KDSKBMODE, K_XLATE) == 0, "translate");
	tap(ui, 0x1f1);
	n = typed(tty, buf, sizeof(buf));
	CHECK(n == 0, "a dot in translate mode: %d bytes", n);
	CHECK(ioctl(tty, KDSKBMODE, K_UNICODE) == 0, "unicode");
	tcsetattr(tty, TCSANOW, &old);
	close(ui);
	close(tty);
}

int main(void)
{
	make_nodes();
	int tty = open("/dev/tty2", O_RDWR | O_NOCTTY);
	if (!CHECK(tty >= 0, "open /dev/tty2: errno %d", errno))
		return finish("vt");
	/* Output exactly as written: no newline translation. */
	struct termios t;
	tcgetattr(tty, &t);
	t.c_oflag &= ~OPOST;
	tcsetattr(tty, TCSANOW, &t);
	stream_table(tty);
	decoding(tty);
	unimaps(tty);
	answers(tty);
	screen_devices(tty);
	close(tty);
	keyboard();
	braille();
	return finish("vt");
}
