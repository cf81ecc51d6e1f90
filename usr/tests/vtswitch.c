/* Console switching from user space: VT_ACTIVATE and VT_WAITACTIVE, chvt,
 * the state and open queries, disallocation, process-controlled switching
 * with its release and acquire handshake, VT events, the display mode,
 * palette and font requests, and the same requests from another user and
 * racing on both CPUs.
 *
 *   vtswitch       run everything
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

/* The negation uses the value, so a function marked warn_unused_result draws no warning; with gcc
   a plain cast to void still would. */
#define ignore_result(x) ((void)!(x))

#define KDSETMODE 0x4B3A
#define KDGETMODE 0x4B3B
#define KDGKBTYPE 0x4B33
#define KDMKTONE 0x4B30
#define KDSIGACCEPT 0x4B4E
#define GIO_FONT 0x4B60
#define PIO_FONT 0x4B61
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_CMAP 0x4B70
#define PIO_CMAP 0x4B71
#define KDFONTOP 0x4B72
#define VT_OPENQRY 0x5600
#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_SENDSIG 0x5604
#define VT_RELDISP 0x5605
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZEX 0x560A
#define VT_LOCKSWITCH 0x560B
#define VT_UNLOCKSWITCH 0x560C
#define VT_WAITEVENT 0x560E
#define VT_SETACTIVATE 0x560F

#define KD_TEXT 0
#define KD_GRAPHICS 1
#define KD_TEXT1 3
#define VT_AUTO 0
#define VT_PROCESS 1
#define VT_ACKACQ 2

/* Two chars and three shorts pack into 8 bytes with no padding. The kernel reads and writes these
   records by offset, so field order and widths must stay as they are. */
struct vt_mode { char mode, waitv; short relsig, acqsig, frsig; };
struct vt_stat { unsigned short v_active, v_signal, v_state; };
struct vt_event { unsigned event, oldev, newev, pad[4]; };
struct vt_setactivate { unsigned console; struct vt_mode mode; };
struct vt_consize { unsigned short v_rows, v_cols, v_vlin, v_clin, v_vcol, v_ccol; };
/* The data address is held in 32 bits, so the record is 24 bytes long and the casts through
   uintptr_t keep the whole address only where pointers are 32 bits wide. */
struct console_font_op { unsigned op, flags, width, height, charcount; uint32_t data; };

/* Failures here are not reported: a node that could not be made shows up later, when a test opens
   it. Nodes run up to 12, which covers console 11, the highest one opened. */
static void make_nodes(void)
{
	/* A missing /sys/class means sysfs is not mounted yet; the vcs, active and parameter checks
	   all read from it. */
	if (access("/sys/class", F_OK))
		mount("sysfs", "/sys", "sysfs", 0, 0);
	char path[32];
	for (int i = 0; i <= 12; i++) {
		snprintf(path, sizeof(path), "/dev/tty%d", i);
		if (access(path, F_OK))
			mknod(path, S_IFCHR | 0600, makedev(4, i));
		snprintf(path, sizeof(path), "/dev/vcs%d", i);
		/* Number 0 is skipped for vcs because minor 0 of major 7 is the current console's
		   /dev/vcs, not a numbered one. For the tty nodes 0 is wanted: it is /dev/tty0, the
		   console in front. */
		if (i && access(path, F_OK))
			mknod(path, S_IFCHR | 0600, makedev(7, i));
	}
}

static void pause_ms(int ms)
{
	/* tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns. */
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	nanosleep(&ts, 0);
}

/* Returns the number of the console in front, or -1 on failure, which equals no console number and
   so fails every comparison made with it. */
static int active(int fd)
{
	struct vt_stat st;
	if (ioctl(fd, VT_GETSTATE, &st))
		return -1;
	return st.v_active;
}

/* VT_ACTIVATE only asks for the switch; VT_WAITACTIVE returns once it has happened, so the caller
   can check the result at once. A refused request skips the wait. Where a switch is expected not
   to happen, tests must issue VT_ACTIVATE alone, since the wait would block. */
static int activate(int fd, int n)
{
	return ioctl(fd, VT_ACTIVATE, n) || ioctl(fd, VT_WAITACTIVE, n) ? -1 : 0;
}

/* Leaves an empty string when the file can't be opened or read, so a comparison with the wanted
   text fails rather than seeing what an earlier call left in the buffer. One byte of size is kept
   for the terminator. */
static void read_attr(const char *path, char *buf, size_t size)
{
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	close(fd);
}

/* Needs console 2 held open by main, and ends with console 2 in front, which the tests after it
   rely on. */
static void switching(int tty0)
{
	char buf[32];
	CHECK(ioctl(tty0, KDGKBTYPE, buf) == 0 && buf[0] == 2, "keyboard type %d", buf[0]);
	CHECK(ioctl(tty0, VT_ACTIVATE, 0) == -1 && errno == ENXIO, "activate 0: errno %d", errno);
	CHECK(ioctl(tty0, VT_ACTIVATE, 64) == -1 && errno == ENXIO, "activate 64: errno %d", errno);
	CHECK(ioctl(tty0, VT_WAITACTIVE, 64) == -1 && errno == ENXIO, "wait 64: errno %d", errno);
	/* An unallocated console is allocated by the switch to it. */
	CHECK(activate(tty0, 3) == 0 && active(tty0) == 3, "active %d", active(tty0));
	CHECK(access("/sys/class/vc/vcs3", F_OK) == 0, "vcs3 made for the new console");
	read_attr("/sys/class/tty/tty0/active", buf, sizeof(buf));
	CHECK(!strcmp(buf, "tty3\n"), "tty0 active: %s", buf);
	/* Waiting for the console already in front returns at once. */
	CHECK(ioctl(tty0, VT_WAITACTIVE, 3) == 0, "wait for 3");
	/* There is no pause before reading the active console, so this also depends on chvt waiting
	   for the switch before it exits. */
	CHECK(system("chvt 4") == 0 && active(tty0) == 4, "chvt 4: active %d", active(tty0));
	CHECK(system("chvt 2") == 0 && active(tty0) == 2, "chvt 2: active %d", active(tty0));

	struct vt_stat st;
	CHECK(ioctl(tty0, VT_GETSTATE, &st) == 0 && (st.v_state & 1), "state %#x", st.v_state);
	int t6 = open("/dev/tty6", O_RDWR | O_NOCTTY);
	int q = -2;
	/* Bit n of v_state stands for console n being open: tty6 gives 1 << 6, or 0x40. The field has
	   16 bits, so it can't show consoles above 15. */
	CHECK(ioctl(tty0, VT_GETSTATE, &st) == 0 && (st.v_state & (1 << 6)), "tty6 open: state %#x", st.v_state);
	/* q starts at -2, so a call that succeeds without storing an answer fails the range test.
	   Console 6 can't be the answer while t6 holds it open. */
	CHECK(ioctl(tty0, VT_OPENQRY, &q) == 0 && q >= 1 && q <= 63 && q != 6, "free console %d", q);
	/* Disallocation: not the visible console, not an open one. */
	CHECK(ioctl(tty0, VT_DISALLOCATE, 2) == -1 && errno == EBUSY, "visible: errno %d", errno);
	CHECK(ioctl(tty0, VT_DISALLOCATE, 6) == -1 && errno == EBUSY, "open: errno %d", errno);
	CHECK(ioctl(tty0, VT_DISALLOCATE, 64) == -1 && errno == ENXIO, "64: errno %d", errno);
	close(t6);
	/* The last close may finish a moment later. */
	int r = -1;
	/* Up to 50 tries 10 ms apart allow about half a second; r starts nonzero so that the loop runs
	   at least once. */
	for (int i = 0; i < 50 && r; i++) {
		r = ioctl(tty0, VT_DISALLOCATE, 6);
		if (r)
			pause_ms(10);
	}
	CHECK(r == 0, "closed console freed: errno %d", errno);
	int v6 = open("/dev/vcs6", O_RDONLY);
	/* The node made by make_nodes is still there, so the error is the driver's ENXIO for a missing
	   console and not ENOENT. */
	CHECK(v6 < 0 && errno == ENXIO, "vcs6 after freeing: %d errno %d", v6, errno);
	if (v6 >= 0)
		close(v6);
	CHECK(access("/sys/class/vc/vcs6", F_OK) != 0, "vcs6 gone from sysfs");
	/* Console 1 is never freed; 0 frees every console not in use. */
	CHECK(activate(tty0, 3) == 0 && activate(tty0, 2) == 0, "allocate 3");
	/* The two switches just before left 3 allocated but unused, which makes it a candidate for
	   freeing, while 2 is both in front and held open by main. */
	CHECK(ioctl(tty0, VT_DISALLOCATE, 0) == 0, "free all: errno %d", errno);
	CHECK(access("/sys/class/vc/vcs3", F_OK) != 0 && access("/sys/class/vc/vcs2", F_OK) == 0 &&
	      access("/sys/class/vc/vcs1", F_OK) == 0, "3 freed, 1 and 2 kept");
	r = ioctl(tty0, VT_DISALLOCATE, 1);
	/* Success and EBUSY are both accepted, as the answer may depend on whether console 1 is in
	   use; what must hold either way is that vcs1 remains. */
	CHECK(r == 0 || errno == EBUSY, "console 1: %d errno %d", r, errno);
	CHECK(access("/sys/class/vc/vcs1", F_OK) == 0, "console 1 kept");

	/* Locked switching refuses every switch. */
	CHECK(ioctl(tty0, VT_LOCKSWITCH) == 0, "lock");
	/* The request itself succeeds under the lock and only the switch is withheld. The 20 ms pause
	   gives a wrongly permitted switch time to show. */
	CHECK(ioctl(tty0, VT_ACTIVATE, 5) == 0, "activate while locked");
	pause_ms(20);
	CHECK(active(tty0) == 2, "locked: active %d", active(tty0));
	CHECK(ioctl(tty0, VT_UNLOCKSWITCH) == 0 && activate(tty0, 5) == 0, "unlocked");
	CHECK(activate(tty0, 2) == 0, "back to 2");
}

/* Expects console 2 in front. What it changes (display mode, rows, palette, map) is put back as it
   goes, because later tests use the same console. */
static void modes(int tty0)
{
	int t2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
	int m = -1;
	CHECK(ioctl(t2, KDSETMODE, 5) == -1 && errno == EINVAL, "mode 5: errno %d", errno);
	/* The mode set as 3 reads back as 0: KD_TEXT1 is accepted as another name for text and not
	   stored as such. */
	CHECK(ioctl(t2, KDSETMODE, KD_TEXT1) == 0 && ioctl(t2, KDGETMODE, &m) == 0 && m == KD_TEXT, "text1 is text: %d", m);
	/* A visible console in graphics with automatic switching ignores switches. */
	CHECK(ioctl(t2, KDSETMODE, KD_GRAPHICS) == 0 && ioctl(t2, KDGETMODE, &m) == 0 && m == KD_GRAPHICS, "graphics");
	CHECK(ioctl(tty0, VT_ACTIVATE, 4) == 0, "activate 4 in graphics");
	pause_ms(20);
	CHECK(active(tty0) == 2, "graphics: active %d", active(tty0));
	/* The trip to 4 and back proves that switching works again and leaves 2 in front. */
	CHECK(ioctl(t2, KDSETMODE, KD_TEXT) == 0 && activate(tty0, 4) == 0 && activate(tty0, 2) == 0, "text again");

	struct vt_mode vm = { 2, 0, 0, 0, 0 };
	CHECK(ioctl(t2, VT_SETMODE, &vm) == -1 && errno == EINVAL, "switch mode 2: errno %d", errno);
	CHECK(ioctl(t2, VT_RELDISP, 1) == -1 && errno == EINVAL, "release in auto mode: errno %d", errno);
	CHECK(ioctl(t2, VT_SENDSIG, 0) == -1 && errno == ENOTTY, "sendsig: errno %d", errno);
	/* 400 scan lines at 16 per character make 25 rows, so asking for 24 contradicts the other two
	   values. */
	struct vt_consize cs = { 24, 0, 400, 16, 0, 0 };
	CHECK(ioctl(t2, VT_RESIZEX, &cs) == -1 && errno == EINVAL, "24 rows of 400/16: errno %d", errno);
	cs.v_clin = 33;
	/* With rows at 0 there is nothing for the scan lines to contradict, so the character height of
	   33 alone causes the refusal. */
	cs.v_rows = 0;
	CHECK(ioctl(t2, VT_RESIZEX, &cs) == -1 && errno == EINVAL, "clin 33: errno %d", errno);
	/* A scan-line count left 0 is this console's own, and every console
	 * takes it: console 11, made afresh, reports it once resized. */
	struct vt_consize sl = { 0, 0, 400, 0, 0, 0 };
	CHECK(ioctl(t2, VT_RESIZEX, &sl) == 0, "400 scan lines: errno %d", errno);
	/* The result is ignored, since console 11 may not exist; the point is that the open below then
	   makes it afresh. */
	ioctl(tty0, VT_DISALLOCATE, 11);
	int t11 = open("/dev/tty11", O_RDWR | O_NOCTTY);
	struct winsize ws, ws11 = { 0 };
	CHECK(t11 >= 0 && ioctl(t2, TIOCGWINSZ, &ws) == 0, "console 11: errno %d", errno);
	/* One row fewer than now makes this a real size change: 25 rows would become 24. The scan-line
	   field is 0 here, so the 400 read back from console 11 must come from the earlier call. */
	sl = (struct vt_consize){ (unsigned short)(ws.ws_row - 1), 0, 0, 0, 0, 0 };
	CHECK(ioctl(t2, VT_RESIZEX, &sl) == 0 && ioctl(t11, TIOCGWINSZ, &ws11) == 0 && ws11.ws_ypixel == 400 &&
	      ws11.ws_row == ws.ws_row - 1, "console 11 after the resize: %d rows, %d pixels", ws11.ws_row,
	      ws11.ws_ypixel);
	sl.v_rows = ws.ws_row;
	CHECK(ioctl(t2, VT_RESIZEX, &sl) == 0, "rows back: errno %d", errno);
	close(t11);
	/* Signal 9 is SIGKILL and 129 lies above the signal range; both are refused. */
	CHECK(ioctl(t2, KDSIGACCEPT, 9) == -1 && errno == EINVAL, "sigaccept 9: errno %d", errno);
	CHECK(ioctl(t2, KDSIGACCEPT, 129) == -1 && errno == EINVAL, "sigaccept 129: errno %d", errno);
	CHECK(ioctl(t2, KDSIGACCEPT, 10) == 0, "sigaccept 10: errno %d", errno);
	CHECK(ioctl(t2, KDMKTONE, 0x0000ffff) == 0, "silence");

	/* The palette: the default table, set, read back, restored. */
	static const unsigned char defaults[48] = {
		0, 0, 0, 170, 0, 0, 0, 170, 0, 170, 85, 0, 0, 0, 170, 170, 0, 170, 0, 170, 170, 170, 170, 170,
		85, 85, 85, 255, 85, 85, 85, 255, 85, 255, 255, 85, 85, 85, 255, 255, 85, 255, 85, 255, 255, 255, 255, 255,
	};
	unsigned char cmap[48], mine[48];
	CHECK(ioctl(t2, GIO_CMAP, cmap) == 0 && !memcmp(cmap, defaults, 48), "default palette");
	/* The values run from 0 to 235 in steps of 5, so none wraps and no two are equal: a swapped or
	   shifted entry would show. */
	for (int i = 0; i < 48; i++)
		mine[i] = (unsigned char)(i * 5);
	CHECK(ioctl(t2, PIO_CMAP, mine) == 0 && ioctl(t2, GIO_CMAP, cmap) == 0 && !memcmp(cmap, mine, 48), "palette set");
	/* Address 16 is not mapped. Reading the palette again afterwards shows that a failed copy left
	   no part of it altered. */
	CHECK(ioctl(t2, PIO_CMAP, (void *)16) == -1 && errno == EFAULT && ioctl(t2, GIO_CMAP, cmap) == 0 &&
	      !memcmp(cmap, mine, 48), "bad palette pointer changes nothing");
	CHECK(ioctl(t2, PIO_CMAP, defaults) == 0, "palette restored");

	/* The user map: loaded old-style and new-style, used by ESC ( K in
	 * 8-bit mode; cells read back through /dev/vcs2. */
	unsigned char map8[256], got8[256];
	unsigned short map16[256], got16[256];
	for (int i = 0; i < 256; i++)
		map8[i] = (unsigned char)i;
	CHECK(ioctl(t2, PIO_SCRNMAP, map8) == 0 && ioctl(t2, GIO_SCRNMAP, got8) == 0 && !memcmp(map8, got8, 256),
	      "identity map");
	/* A byte loaded old-style reads back new-style as 0xf000 plus the byte, so 0x41 gives 0xf041.
	   The loop below builds the same direct entries before 'A' is redirected. */
	CHECK(ioctl(t2, GIO_UNISCRNMAP, got16) == 0 && got16[0x41] == 0xf041, "direct entry %#x", got16[0x41]);
	for (int i = 0; i < 256; i++)
		map16[i] = (unsigned short)(0xf000 | i);
	map16['A'] = 0x263a; /* the font's glyph 1 */
	CHECK(ioctl(t2, PIO_UNISCRNMAP, map16) == 0 && ioctl(t2, GIO_UNISCRNMAP, got16) == 0 && got16['A'] == 0x263a,
	      "unicode map: errno %d, %#x", errno, got16['A']);
	CHECK(ioctl(t2, PIO_UNISCRNMAP, (void *)16) == -1 && errno == EFAULT && ioctl(t2, GIO_UNISCRNMAP, got16) == 0 &&
	      got16['A'] == 0x263a, "bad map pointer changes nothing");
	/* ESC c resets the console and homes the cursor, ESC % @ leaves UTF-8 and ESC ( K selects the
	   user map; with the three text bytes that is 2 + 3 + 3 + 3 = 11. */
	CHECK(write(t2, "\033c\033%@\033(KAB\202", 11) == 11, "8-bit text through the user map");
	int vcs = open("/dev/vcs2", O_RDONLY);
	unsigned char cells[3] = { 0 };
	/* 'A' comes back as glyph 1 through the changed entry, while 'B' and 0x82 pass through their
	   direct entries unchanged. */
	CHECK(vcs >= 0 && pread(vcs, cells, 3, 0) == 3 && cells[0] == 1 && cells[1] == 'B' && cells[2] == 0x82,
	      "cells %02x %02x %02x", cells[0], cells[1], cells[2]);
	if (vcs >= 0)
		close(vcs);
	/* The identity map undoes the entry for 'A'; the escapes then reselect the normal character
	   set and UTF-8 and reset the console, 3 + 3 + 2 = 8 bytes. */
	CHECK(ioctl(t2, PIO_SCRNMAP, map8) == 0 && write(t2, "\033(B\033%G\033c", 8) == 8, "map and modes restored");

	/* Fonts on the dummy screen: it keeps none. */
	static unsigned char glyphs[32 * 4 * 512];
	/* The buffer has room for 512 glyphs of 32 rows by 4 bytes, 65536 bytes. The sizes start
	   nonzero, so zeros afterwards prove that the call wrote the record. */
	struct console_font_op f = { 1, 0, 32, 32, 512, (uint32_t)(uintptr_t)glyphs };
	CHECK(ioctl(t2, KDFONTOP, &f) == 0 && f.width == 0 && f.height == 0 && f.charcount == 0, "get: %u %u %u",
	      f.width, f.height, f.charcount);
	/* Each row departs from an acceptable 8x16 font of 256 glyphs in one field, so a refusal can
	   be laid to that field. */
	struct console_font_op bad[] = {
		{ 0, 0, 8, 16, 513, (uint32_t)(uintptr_t)glyphs }, /* too many glyphs */
		{ 0, 0, 0, 16, 256, (uint32_t)(uintptr_t)glyphs }, /* width 0 */
		{ 0, 0, 33, 16, 256, (uint32_t)(uintptr_t)glyphs }, /* width 33 */
		{ 0, 0, 8, 0, 256, (uint32_t)(uintptr_t)glyphs },  /* height 0 without the old flag */
		{ 0, 0, 8, 16, 256, 0 },                           /* no data */
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(ioctl(t2, KDFONTOP, &bad[i]) == -1 && errno == EINVAL, "bad font %u: errno %d", i, errno);
	struct console_font_op fault = { 0, 0, 8, 16, 256, 0x10 };
	CHECK(ioctl(t2, KDFONTOP, &fault) == -1 && errno == EFAULT, "font at a bad address: errno %d", errno);
	/* For a copy, height carries the source console counted from 0: 40 names console 41, which is
	   not allocated, and 1 names console 2, the one asking. */
	struct console_font_op copy = { 3, 0, 0, 40, 0, 0 };
	CHECK(ioctl(t2, KDFONTOP, &copy) == -1 && errno == ENOTTY, "copy from unallocated: errno %d", errno);
	copy.height = 1;
	CHECK(ioctl(t2, KDFONTOP, &copy) == 0, "copy from itself: errno %d", errno);
	copy.op = 9;
	CHECK(ioctl(t2, KDFONTOP, &copy) == -1 && errno == ENOSYS, "op 9: errno %d", errno);
	/* The old interface guesses the height from the last row in use. */
	memset(glyphs, 0, sizeof(glyphs));
	CHECK(ioctl(t2, PIO_FONT, glyphs) == -1 && errno == EINVAL, "empty font: errno %d", errno);
	/* Each glyph takes 32 bytes, so this sets row 13 of glyph 7. Rows count from 0, which makes
	   the guessed height 14. */
	glyphs[32 * 7 + 13] = 0x18;
	CHECK(ioctl(t2, PIO_FONT, glyphs) == 0, "font of height 14: errno %d", errno);
	CHECK(ioctl(t2, GIO_FONT, glyphs) == -1 && errno == EIO, "no 8-wide font to read: errno %d", errno);
	close(t2);
}

/* A process takes console 5 under its control and answers switch requests. */
static void controller(int ready)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	/* Blocked before VT_SETMODE, so a request arriving early stays pending for sigtimedwait;
	   unblocked, SIGUSR1 or SIGUSR2 would kill the process by default. */
	sigprocmask(SIG_BLOCK, &set, 0);
	int t5 = open("/dev/tty5", O_RDWR | O_NOCTTY);
	struct vt_mode vm = { VT_PROCESS, 0, SIGUSR1, SIGUSR2, 7 };
	int ok = t5 >= 0 && ioctl(t5, VT_SETMODE, &vm) == 0;
	struct vt_mode got;
	/* frsig was set to 7 and must read back as 0. */
	ok &= ioctl(t5, VT_GETMODE, &got) == 0 && got.mode == VT_PROCESS && got.frsig == 0 && got.relsig == SIGUSR1;
	/* No switch pending: only an acknowledgement is accepted. */
	ok &= ioctl(t5, VT_RELDISP, 1) == -1 && errno == EINVAL;
	ok &= ioctl(t5, VT_RELDISP, VT_ACKACQ) == 0;
	/* Each stage sends one letter to the parent: r for ready, n for refused, a for acquired, or x
	   once something has failed. ok is never raised again, so an early failure also reaches the
	   exit status. */
	char c = ok ? 'r' : 'x';
	ignore_result(write(ready, &c, 1));
	struct timespec limit = { 5, 0 };
	/* First release request: refused. Second: granted. Then acquired. */
	int sig = sigtimedwait(&set, 0, &limit);
	/* The refusal is given before the letter is written, so the parent looks at the active console
	   only after the answer. */
	ok &= sig == SIGUSR1 && ioctl(t5, VT_RELDISP, 0) == 0;
	c = ok ? 'n' : 'x';
	ignore_result(write(ready, &c, 1));
	sig = sigtimedwait(&set, 0, &limit);
	/* Taking the console again with VT_SETACTIVATE keeps the switch away
	 * pending: the answer still completes it. */
	struct vt_setactivate sa = { 5, vm };
	ok &= sig == SIGUSR1 && ioctl(t5, VT_SETACTIVATE, &sa) == 0;
	if (ioctl(t5, VT_RELDISP, 1)) {
		/* The switch stays pending: the parent's wait times out. */
		printf("vtswitch: release after VT_SETACTIVATE refused: errno %d\n", errno);
		ok = 0;
	}
	sig = sigtimedwait(&set, 0, &limit);
	ok &= sig == SIGUSR2 && ioctl(t5, VT_RELDISP, VT_ACKACQ) == 0;
	c = ok ? 'a' : 'x';
	ignore_result(write(ready, &c, 1));
	_exit(ok ? 0 : 1);
}

static void process_switching(int tty0)
{
	int p[2];
	if (!CHECK(pipe(p) == 0, "pipe"))
		return;
	/* Console 5 must be in front before the controller takes it, as the switches away from it are
	   what the controller is asked about. */
	CHECK(activate(tty0, 5) == 0, "to 5");
	pid_t pid = fork();
	if (pid == 0)
		controller(p[1]);
	char c = 0;
	CHECK(read(p[0], &c, 1) == 1 && c == 'r', "controller ready: %c", c);
	/* The controller refuses the first switch away. */
	CHECK(ioctl(tty0, VT_ACTIVATE, 6) == 0, "ask for 6");
	/* The request above is a bare VT_ACTIVATE because it will be refused; this read is what tells
	   the parent that the answer has been given. */
	CHECK(read(p[0], &c, 1) == 1 && c == 'n', "refused: %c", c);
	CHECK(active(tty0) == 5, "still 5: %d", active(tty0));
	/* And grants the second; coming back sends the acquire signal. */
	CHECK(activate(tty0, 6) == 0 && active(tty0) == 6, "granted: %d", active(tty0));
	CHECK(activate(tty0, 5) == 0, "back to 5");
	CHECK(read(p[0], &c, 1) == 1 && c == 'a', "acquired: %c", c);
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "controller status %#x", status);
	/* Its controller gone, console 5 goes back to automatic switching. */
	CHECK(activate(tty0, 2) == 0 && active(tty0) == 2, "switched past the dead controller: %d", active(tty0));
	int t5 = open("/dev/tty5", O_RDWR | O_NOCTTY);
	struct vt_mode vm;
	int m = -1;
	CHECK(ioctl(t5, VT_GETMODE, &vm) == 0 && vm.mode == VT_AUTO && ioctl(t5, KDGETMODE, &m) == 0 && m == KD_TEXT,
	      "reset: mode %d display %d", vm.mode, m);
	close(t5);
	close(p[0]);
	close(p[1]);
}

/* Does nothing by design: with a handler installed, SIGALRM interrupts the wait, where the default
   action would kill the process. */
static void on_alarm(int sig)
{
	(void)sig;
}

static void events(int tty0)
{
	struct vt_event ev = { .event = 0x10 };
	CHECK(ioctl(tty0, VT_WAITEVENT, &ev) == -1 && errno == EINVAL, "event 0x10: errno %d", errno);
	int p[2];
	if (!CHECK(pipe(p) == 0, "pipe"))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		/* Waits for two kinds of event at once; the record that comes back must name just the one
		   that happened, with the old and new console. */
		struct vt_event e = { .event = 0x3 };
		ignore_result(write(p[1], "w", 1));
		int r = ioctl(tty0, VT_WAITEVENT, &e);
		_exit(r == 0 && e.event == 1 && e.oldev == 2 && e.newev == 4 ? 0 : 1);
	}
	char c;
	CHECK(read(p[0], &c, 1) == 1, "waiter started");
	/* The byte says only that the child is about to wait, so the pause gives it time to enter the
	   ioctl. An event that comes earlier would be missed. */
	pause_ms(20);
	CHECK(activate(tty0, 4) == 0, "to 4");
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "switch event: status %#x", status);
	/* A signal ends the wait with EINTR. */
	pid = fork();
	if (pid == 0) {
		struct sigaction sa;
		/* Zeroed flags leave out SA_RESTART, so the interrupted call returns EINTR to the child. */
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_alarm;
		sigaction(SIGALRM, &sa, 0);
		struct vt_event e = { .event = 0x8 };
		alarm(1);
		int r = ioctl(tty0, VT_WAITEVENT, &e);
		_exit(r == -1 && errno == EINTR ? 0 : 1);
	}
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "interrupted wait: status %#x", status);
	CHECK(activate(tty0, 2) == 0, "back to 2");
	/* A console's new size wakes a waiter for resizes. */
	pid = fork();
	if (pid == 0) {
		struct vt_event e = { .event = 0x8 };
		ignore_result(write(p[1], "w", 1));
		int r = ioctl(tty0, VT_WAITEVENT, &e);
		_exit(r == 0 && e.event == 0x8 && e.newev == 2 ? 0 : 1);
	}
	CHECK(read(p[0], &c, 1) == 1, "resize waiter started");
	pause_ms(20);
	int t2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
	struct winsize ws, bigger;
	CHECK(ioctl(t2, TIOCGWINSZ, &ws) == 0, "size of 2");
	/* One more row makes the size differ, and the saved copy restores it once the waiter has
	   exited. */
	bigger = ws;
	bigger.ws_row++;
	CHECK(ioctl(t2, TIOCSWINSZ, &bigger) == 0, "resize 2");
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "resize event: status %#x", status);
	CHECK(ioctl(t2, TIOCSWINSZ, &ws) == 0, "size of 2 back");
	close(t2);
	close(p[0]);
	close(p[1]);
}

/* Another user: reading is allowed, changing is not, and nothing crashes. */
static void unprivileged(int t2)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* Group first, since after setuid the process may no longer change it. This happens in the
		   child so that the parent stays root. The descriptor was opened by root, so the refusals
		   below depend on who calls. */
		if (setgid(1000) || setuid(1000))
			_exit(3);
		struct vt_mode vm = { VT_PROCESS, 0, SIGUSR1, SIGUSR2, 0 };
		struct vt_stat st;
		unsigned char cmap[48];
		int ok = t2 >= 0 && ioctl(t2, VT_GETSTATE, &st) == 0 && st.v_active == 2;
		ok &= ioctl(t2, GIO_CMAP, cmap) == 0;
		ok &= ioctl(t2, VT_ACTIVATE, 3) == -1 && errno == EPERM;
		ok &= ioctl(t2, VT_SETMODE, &vm) == -1 && errno == EPERM;
		ok &= ioctl(t2, KDSETMODE, KD_GRAPHICS) == -1 && errno == EPERM;
		ok &= ioctl(t2, PIO_CMAP, cmap) == -1 && errno == EPERM;
		ok &= ioctl(t2, VT_LOCKSWITCH) == -1 && errno == EPERM;
		ok &= ioctl(t2, VT_WAITACTIVE, 2) == -1 && errno == EPERM;
		/* The data address is 0, which earns root EINVAL in modes; EPERM here shows that
		   permission is checked first. */
		struct console_font_op f = { 0, 0, 8, 16, 256, 0 };
		ok &= ioctl(t2, KDFONTOP, &f) == -1 && errno == EPERM;
		/* Hostile records and pointers. */
		static const unsigned long ptrs[] = { 0, 1, 0x10, 0x7ffffff0, 0x80000000, 0xfffffff0 };
		static const unsigned cmds[] = { VT_GETSTATE, VT_OPENQRY, VT_GETMODE, VT_WAITEVENT, KDFONTOP, GIO_FONT,
						 GIO_CMAP, KDGETMODE, KDGKBTYPE, 0x4B6B /* GIO_FONTX */ };
		/* Tries each command with each pointer, 60 calls. Just the failure is required, not a
		   particular errno, and the state query after the loops shows that the console still
		   answers. */
		for (unsigned c = 0; c < sizeof(cmds) / sizeof(cmds[0]); c++)
			for (unsigned a = 0; a < sizeof(ptrs) / sizeof(ptrs[0]); a++)
				ok &= ioctl(t2, cmds[c], ptrs[a]) == -1;
		ok &= ioctl(t2, VT_GETSTATE, &st) == 0 && st.v_active == 2;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged: status %#x", status);
}

/* Switches, disallocation and opens racing on both CPUs. */
static void races(int tty0)
{
	/* Results inside the loops are ignored, because who wins is a matter of timing. The test is
	   that the three children exit normally and that switching still works afterwards. */
	pid_t pids[3];
	for (int k = 0; k < 3; k++) {
		pids[k] = fork();
		if (pids[k])
			continue;
		for (int i = 0; i < 150; i++) {
			if (k == 0) {
				ioctl(tty0, VT_ACTIVATE, 7 + (i & 1));
			} else if (k == 1) {
				ioctl(tty0, VT_DISALLOCATE, 0);
				ioctl(tty0, VT_DISALLOCATE, 7 + (i & 1));
			} else {
				/* Odd steps open tty7 while the switcher asks for 8 on its odd steps, so at equal
				   steps the two work on different consoles. */
				int fd = open(i & 1 ? "/dev/tty7" : "/dev/tty8", O_RDWR | O_NOCTTY);
				if (fd >= 0) {
					ignore_result(write(fd, "x\r\n", 3));
					close(fd);
				}
			}
		}
		_exit(0);
	}
	int ok = 1;
	for (int k = 0; k < 3; k++) {
		int status = -1;
		waitpid(pids[k], &status, 0);
		ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}
	CHECK(ok, "racers exited");
	CHECK(activate(tty0, 2) == 0 && active(tty0) == 2, "switching works after the race: %d", active(tty0));
}

/* The consoles' boot parameters, under /sys/module/vt, with their defaults
 * (the cursor's is set once a console has been made). */
static void parameters(void)
{
	/* The wanted text includes the newline that sysfs adds; a missing parameter reads as an empty
	   string and fails. */
	static const char *const want[][2] = {
		{ "default_utf8", "1\n" }, { "global_cursor_default", "1\n" }, { "cur_default", "2\n" },
		{ "color", "7\n" }, { "italic", "2\n" }, { "underline", "3\n" },
		{ "default_red", "0,170,0,170,0,170,0,170,85,255,85,255,85,255,85,255\n" },
	};
	for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		char path[96], buf[128];
		snprintf(path, sizeof(path), "/sys/module/vt/parameters/%s", want[i][0]);
		read_attr(path, buf, sizeof(buf));
		CHECK(strcmp(buf, want[i][1]) == 0, "vt.%s: '%s'", want[i][0], buf);
	}
}

int main(void)
{
	/* The nodes must exist before the opens below. */
	make_nodes();
	int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY);
	if (!CHECK(tty0 >= 0, "open /dev/tty0: errno %d", errno))
		return finish("vtswitch");
	/* Keep console 2 open so that it stays allocated. */
	int t2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
	parameters();
	/* Order matters from here: this leaves console 2 in front, and each later test starts from
	   there and leaves it so. */
	switching(tty0);
	modes(tty0);
	process_switching(tty0);
	events(tty0);
	unprivileged(tty0);
	races(tty0);
	CHECK(activate(tty0, 1) == 0, "back to 1");
	close(t2);
	close(tty0);
	return finish("vtswitch");
}
