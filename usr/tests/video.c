/* The video-capture core on the test capture card (vidtest.ko loaded):
 * on /dev/video0 the control framework (rounding, menus, bitmasks, strings,
 * buttons, clusters, auto-clusters, queries), on /dev/video1 controls through
 * the driver's extended slots, the standards enumeration, standard and
 * priority checks, frames from read(); hostile sizes, pointers and counts
 * from uid 1000, and the card unplugged under an open file. With "bench N":
 * guest instructions per ioctl.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define NODE "/dev/video0"
#define NODE2 "/dev/video1"
#define NODE_DV "/dev/video2"
/* Packs a request code: three direction bits from bit 29 (1 none, 2 read, 4 write, 6 both), the
   argument size from bit 16, the letter 'V' and the number. IOC(6, 200, 8) gives 0xc00856c8, the
   value tracing() looks for in the log. Because the size is part of the code, a record of the
   wrong length makes a different request. */
#define IOC(dir, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ('V' << 8) | (nr))
#define VIDIOC_QUERYCAP IOC(2, 0, 104)
#define VIDIOC_G_FMT IOC(6, 4, 204)
#define VIDIOC_S_FMT IOC(6, 5, 204)
#define VIDIOC_QBUF IOC(6, 15, 68)
#define VIDIOC_G_STD IOC(2, 23, 8)
#define VIDIOC_S_STD IOC(4, 24, 8)
#define VIDIOC_ENUMSTD IOC(6, 25, 72)
#define VIDIOC_ENUMINPUT IOC(6, 26, 80)
#define VIDIOC_G_CTRL IOC(6, 27, 8)
#define VIDIOC_S_CTRL IOC(6, 28, 8)
#define VIDIOC_G_INPUT IOC(2, 38, 4)
#define VIDIOC_S_INPUT IOC(6, 39, 4)
#define VIDIOC_QUERYSTD IOC(2, 63, 8)
#define VIDIOC_G_PRIORITY IOC(2, 67, 4)
#define VIDIOC_S_PRIORITY IOC(4, 68, 4)
#define VIDIOC_G_EXT_CTRLS IOC(6, 71, 24)
#define VIDIOC_S_EXT_CTRLS IOC(6, 72, 24)
#define VIDIOC_G_EDID IOC(6, 40, 36)
#define VIDIOC_QUERYCTRL IOC(6, 36, 68)
#define VIDIOC_QUERYMENU IOC(6, 37, 44)
#define VIDIOC_TRY_EXT_CTRLS IOC(6, 73, 24)
#define VIDIOC_QUERY_EXT_CTRL IOC(6, 103, 232)
#define VIDIOC_DBG_G_REGISTER IOC(6, 80, 56)
/* The three VIDTEST switches belong to the card and steer the tests: this one takes a pointer to a
   64-bit mask of standards, the next takes no argument, and the last takes a pointer to a 32-bit
   change mask. */
#define VIDTEST_S_NORMS IOC(4, 192, 8)
#define VIDTEST_UNPLUG IOC(1, 193, 0)
#define VIDTEST_SRC_CHANGE IOC(4, 194, 4)
#define VIDIOC_S_TUNER IOC(4, 30, 84)
#define VIDIOC_S_PARM IOC(6, 22, 204)
#define VIDIOC_G_SLICED_VBI_CAP IOC(6, 69, 116)
/* The same code as VIDIOC_DBG_G_REGISTER. basics() uses that name to check the refusal,
   tracing_args() uses this one to check the trace line. */
#define VIDIOC_DBG_G_REGISTER_TRACE IOC(6, 80, 56)
#define VIDIOC_S_HW_FREQ_SEEK IOC(4, 82, 48)
#define VIDIOC_CREATE_BUFS IOC(6, 92, 248)
#define VIDIOC_S_SELECTION IOC(6, 95, 64)
#define VIDIOC_DECODER_CMD IOC(6, 96, 72)
#define VIDIOC_LOG_STATUS IOC(1, 70, 0)
#define VIDIOC_S_DV_TIMINGS IOC(6, 87, 132)
#define VIDIOC_G_DV_TIMINGS IOC(6, 88, 132)
#define VIDIOC_ENUM_DV_TIMINGS IOC(6, 98, 148)
#define VIDIOC_QUERY_DV_TIMINGS IOC(2, 99, 132)
#define VIDIOC_DV_TIMINGS_CAP IOC(6, 100, 144)
#define VIDIOC_DQEVENT IOC(2, 89, 128)
#define VIDIOC_SUBSCRIBE_EVENT IOC(4, 90, 32)
#define VIDIOC_UNSUBSCRIBE_EVENT IOC(4, 91, 32)

/* The explicit pad puts the 64-bit id at offset 8. The members add up to 68 bytes, and the
   alignment of id rounds the record up to the 72 that VIDIOC_ENUMSTD encodes. */
struct standard {
	uint32_t index, pad;
	uint64_t id;
	char name[24];
	uint32_t num, den, framelines, reserved[4];
};
struct input {
	uint32_t index;
	char name[32];
	uint32_t type, audioset, tuner;
	uint64_t std;
	uint32_t status, capabilities, reserved[3];
};
/* One list entry of 20 bytes. Packed, so that value sits at offset 12 and hi directly after it: a
   64-bit value is copied across both words with memcpy, and a string control stores its buffer's
   pointer starting at value. */
struct ext_ctrl {
	uint32_t id, size, reserved2;
	int32_t value;
	uint32_t hi;
} __attribute__((packed));
/* The list header: 24 bytes with 4-byte pointers, which is the size in the extended-control codes.
   error_idx comes back from the kernel and names the entry at fault, or equals count when no
   single entry is blamed. */
struct ext_ctrls {
	uint32_t ctrl_class, count, error_idx, reserved[2];
	struct ext_ctrl *controls;
};
/* Packed because the record starts at offset 4 inside struct dv_timings, which puts pixelclock at
   offset 20 there. Natural alignment would insert a gap and shift everything after it. */
struct bt {
	uint32_t width, height, interlaced, polarities;
	uint64_t pixelclock;
	uint32_t hfp, hsync, hbp, vfp, vsync, vbp, il_vfp, il_vsync, il_vbp, standards, flags, reserved[14];
} __attribute__((packed));
/* 4 + 124 + 4 = 132 bytes; the trailing pad fills the record up to the size encoded in the timing
   requests. */
struct dv_timings {
	uint32_t type;
	struct bt bt;
	uint32_t pad;
} __attribute__((packed));
struct enum_dv {
	uint32_t index, pad, reserved[2];
	struct dv_timings t;
} __attribute__((packed));
struct dv_cap {
	uint32_t type, pad, reserved[2];
	uint32_t min_w, max_w, min_h, max_h;
	uint64_t min_pclk, max_pclk;
	uint32_t standards, caps, reserved2[16], pad2[6];
} __attribute__((packed));
/* These sizes must equal the ones given to IOC above. A changed member would otherwise pass the
   compiler, and the kernel would read and write at other offsets than the test does. */
_Static_assert(sizeof(struct dv_timings) == 132 && sizeof(struct enum_dv) == 148 && sizeof(struct dv_cap) == 144,
	       "dv records");
_Static_assert(sizeof(struct standard) == 72, "standard");
_Static_assert(sizeof(struct input) == 80, "input");
_Static_assert(sizeof(struct ext_ctrl) == 20, "ext_ctrl");

/* The same id exists on two nodes with different handling: the first node rounds values to steps
   of 10, the second accepts 77 as it is and refuses 300. */
#define BRIGHTNESS 0x00980900

/* Turns an ioctl result into 0 or its errno, so that one expression can be compared with the
   expected error. The call has to be the direct argument, since any later library call may change
   errno. */
static int err_of(int r) { return r < 0 ? errno : 0; }

/* Works on the node's mask of standards, which it changes several times. The mask must be back at
   0xb0ff before the input checks at the end, because input 1 reports it. */
static void enumstd(int fd)
{
	/* Each mask with the names it must list, in order, joined by single spaces. A group name such
	   as PAL comes before its members, while 0x1000 alone gives just NTSC-M. A mask that matches
	   no name gives an empty list. */
	static const struct {
		uint64_t norms;
		const char *names;
	} cases[] = {
		{ 0xb0ff, "NTSC NTSC-M NTSC-M-JP NTSC-M-KR PAL PAL-BG PAL-H PAL-I PAL-DK" },
		{ 0x1000, "NTSC-M" },
		{ 0xff0000, "SECAM SECAM-B SECAM-G SECAM-H SECAM-DK SECAM-L SECAM-Lc" },
		{ 0x1000000, "" },
	};
	for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
		CHECK(ioctl(fd, VIDTEST_S_NORMS, &cases[c].norms) == 0, "set norms: %s", strerror(errno));
		char got[200] = "";
		struct standard s;
		unsigned i;
		for (i = 0; i < 20; i++) {
			/* Filled with 0xa5 before each call so that a field the kernel leaves alone shows up
			   in the checks below; only index is meant to be input. */
			memset(&s, 0xa5, sizeof s);
			s.index = i;
			if (ioctl(fd, VIDIOC_ENUMSTD, &s))
				break;
			/* Ids with a bit in 0xf900 must report a frame period of 1001/30000 and 525 lines, the
			   others 1/25 and 625. For the NTSC-M entry 0x1000 & 0xf900 is nonzero, so it takes
			   the first set. */
			int ntsc = (s.id & 0xf900) != 0;
			CHECK(s.num == (ntsc ? 1001u : 1u) && s.den == (ntsc ? 30000u : 25u) &&
			      s.framelines == (ntsc ? 525u : 625u), "%s: period %u/%u, %u lines", s.name, s.num, s.den,
			      s.framelines);
			/* Only the index came from the caller: the reserved words start zeroed. */
			CHECK(s.pad == 0 && !s.reserved[0] && !s.reserved[3], "%s: stale bytes passed through", s.name);
			/* Appends at the current end of got and limits the write to the space left. The %.24s
			   stops at the field's width should a name arrive without a terminator. */
			snprintf(got + strlen(got), sizeof got - strlen(got), "%s%.24s", i ? " " : "", s.name);
		}
		/* errno still belongs to the enumeration call that ended the loop. The empty list has to
		   end the same way, with EINVAL at index 0. */
		CHECK(errno == EINVAL, "end of list %#llx: %s", (unsigned long long)cases[c].norms, strerror(errno));
		CHECK(!strcmp(got, cases[c].names), "norms %#llx listed \"%s\"", (unsigned long long)cases[c].norms, got);
	}
	/* A zero mask is a different case from a mask without names: a node with no standards answers
	   ENODATA, not EINVAL. */
	uint64_t none = 0;
	struct standard s = { 0 };
	CHECK(ioctl(fd, VIDTEST_S_NORMS, &none) == 0 && ioctl(fd, VIDIOC_ENUMSTD, &s) < 0 && errno == ENODATA,
	      "no standards: %s", strerror(errno));

	/* A standard is masked with the node's before the driver sees it. */
	uint64_t norms = 0xb000, pal = 0xff, m = 0x1001, got = 0;
	ioctl(fd, VIDTEST_S_NORMS, &norms);
	/* 0xff & 0xb000 is 0, so nothing is left to set and the request is refused. */
	CHECK(ioctl(fd, VIDIOC_S_STD, &pal) < 0 && errno == EINVAL, "PAL on an NTSC node: %s", strerror(errno));
	/* 0x1001 & 0xb000 leaves 0x1000. Reading the standard back shows that the PAL bit was dropped
	   while the rest of the request went through. */
	CHECK(ioctl(fd, VIDIOC_S_STD, &m) == 0 && ioctl(fd, VIDIOC_G_STD, &got) == 0 && got == 0x1000,
	      "NTSC-M|PAL-B reached the driver as %#llx", (unsigned long long)got);
	CHECK(ioctl(fd, VIDIOC_QUERYSTD, &got) == 0 && got == 0x1000, "querystd %#llx", (unsigned long long)got);
	/* Puts back the mask that the check of input 1 below compares with in.std. */
	norms = 0xb0ff;
	ioctl(fd, VIDTEST_S_NORMS, &norms);

	/* Inputs: the core marks standards, the camera input takes the mark off. */
	struct input in = { .index = 0 };
	CHECK(ioctl(fd, VIDIOC_ENUMINPUT, &in) == 0 && !strcmp(in.name, "Camera") && !(in.capabilities & 4),
	      "input 0 %s caps %#x", in.name, in.capabilities);
	in.index = 1;
	CHECK(ioctl(fd, VIDIOC_ENUMINPUT, &in) == 0 && (in.capabilities & 4) && in.std == 0xb0ff,
	      "input 1 %s caps %#x std %#llx", in.name, in.capabilities, (unsigned long long)in.std);
	in.index = 2;
	CHECK(ioctl(fd, VIDIOC_ENUMINPUT, &in) < 0 && errno == EINVAL, "input 2: %s", strerror(errno));
}

/* Runs on the second node, where controls go through the driver's own slots and not through the
   framework that controls() exercises. Some checks build on the previous ones: the 77 set first is
   read again near the end. */
static void basics(int fd)
{
	/* 26 words are the 104 bytes of the record. The version is word 20, after 80 bytes of strings,
	   and the two capability words follow; they are tested under masks, so further bits may be
	   set. */
	uint32_t cap[26] = { 0 };
	CHECK(ioctl(fd, VIDIOC_QUERYCAP, cap) == 0 && !strcmp((char *)cap, "vidtest") && cap[20] == 0x00040001 &&
	      (cap[21] & 0x80200001) == 0x80200001 && (cap[22] & 0x00200001) == 0x00200001,
	      "querycap %s version %#x caps %#x/%#x", (char *)cap, cap[20], cap[21], cap[22]);
	/* A driver's format reaches the caller with the private magic and cleared extended fields. */
	uint32_t fmt[51];
	/* Every word starts as 0xee bytes, then the type is set and word 8 is cleared. The magic in
	   word 8 and the zeros in words 9 to 12 and 50 can therefore only come from the call. */
	memset(fmt, 0xee, sizeof fmt);
	fmt[0] = 1;
	fmt[8] = 0;
	CHECK(ioctl(fd, VIDIOC_S_FMT, fmt) == 0 && fmt[1] == 64 && fmt[8] == 0xfeedcafe && !fmt[9] && !fmt[10] &&
	      !fmt[11] && !fmt[12] && !fmt[50], "s_fmt: %ux%u priv %#x flags %#x tail %#x", fmt[1], fmt[2], fmt[8],
	      fmt[9], fmt[50]);
	fmt[0] = 2;  /* output on a capture node */
	CHECK(ioctl(fd, VIDIOC_G_FMT, fmt) < 0 && errno == EINVAL, "g_fmt output: %s", strerror(errno));

	/* Frames: the counter advances and the ramp moves one column. */
	static uint8_t a[64 * 48], b[64 * 48];
	/* Each read must return one whole 64 by 48 frame of 3072 bytes. Both go through the same
	   handle, one directly after the other, because the next check expects consecutive counters. */
	CHECK(read(fd, a, sizeof a) == (ssize_t)sizeof a && read(fd, b, sizeof b) == (ssize_t)sizeof b,
	      "read: %s", strerror(errno));
	uint32_t na, nb;
	memcpy(&na, a, 4);
	memcpy(&nb, b, 4);
	/* The first four bytes of a frame hold its counter, so the pixels are compared in the second
	   row: column 10 of the later frame equals column 11 of the earlier one. */
	CHECK(nb == na + 1 && b[64 + 10] == a[64 + 11], "frames %u %u, pixels %u %u", na, nb, b[74], a[75]);
	/* A buffer smaller than a frame is refused outright; no partial frame is returned. */
	CHECK(read(fd, a, 100) < 0 && errno == EINVAL, "short read: %s", strerror(errno));

	/* Single controls through the driver's extended slots. */
	struct { uint32_t id; int32_t value; } c = { BRIGHTNESS, 77 };
	CHECK(ioctl(fd, VIDIOC_S_CTRL, &c) == 0, "s_ctrl: %s", strerror(errno));
	/* Cleared first, so that the 77 checked next must have been written by the read. */
	c.value = 0;
	CHECK(ioctl(fd, VIDIOC_G_CTRL, &c) == 0 && c.value == 77, "g_ctrl: %d %s", c.value, strerror(errno));
	c.value = 300;
	/* This path answers ERANGE for 300, where the framework node clamps it to 250 and succeeds. */
	CHECK(ioctl(fd, VIDIOC_S_CTRL, &c) < 0 && errno == ERANGE, "s_ctrl 300: %s", strerror(errno));
	/* The card's private control, one at a time through the same slots. */
	c.id = 0x08000000;
	c.value = 0;
	/* 5 is the value expected before anything has written this control, so this read has to come
	   before the set of 9. */
	CHECK(ioctl(fd, VIDIOC_G_CTRL, &c) == 0 && c.value == 5, "g_ctrl private: %d %s", c.value, strerror(errno));
	c.value = 9;
	CHECK(ioctl(fd, VIDIOC_S_CTRL, &c) == 0, "s_ctrl private: %s", strerror(errno));
	c.value = 0;
	CHECK(ioctl(fd, VIDIOC_G_CTRL, &c) == 0 && c.value == 9, "g_ctrl private again: %d", c.value);
	/* Private controls are not reachable through the extended requests. */
	struct ext_ctrl e[2] = { { BRIGHTNESS, 0, 0, 0, 0 }, { 0x009a0901, 0, 0, 0, 0 } };
	struct ext_ctrls x = { 0x00980000, 2, 99, { 1, 1 }, e };
	/* The second id lies outside the class given in the header, and error_idx must name it as
	   entry 1. Starting error_idx at 99 shows that the kernel wrote it; the nonzero reserved words
	   are not what the request is refused for by this check. */
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) < 0 && errno == EINVAL && x.error_idx == 1,
	      "mixed classes: %s, error_idx %u", strerror(errno), x.error_idx);
	x = (struct ext_ctrls){ 0x08000000, 1, 0, { 0, 0 }, e };
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) < 0 && errno == EINVAL, "private class: %s", strerror(errno));
	x = (struct ext_ctrls){ 0x00980000, 1, 0, { 0, 0 }, e };
	/* Still 77: the refused 300 above did not touch the stored value. */
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) == 0 && e[0].value == 77, "g_ext: %d", e[0].value);

	/* Ioctls the card does not serve, and codes with a known number but another size. */
	uint8_t big[256] = { 0 };
	/* The fourth code has the number of VIDIOC_G_FMT with size 205 in place of 204, and the last
	   has that of VIDIOC_QUERYCAP with 100 in place of 104. A lookup by number alone would accept
	   them; ENOTTY shows that the size is compared too. */
	static const unsigned refused[] = { VIDIOC_QBUF, VIDIOC_DBG_G_REGISTER, VIDIOC_G_EDID, IOC(6, 4, 205),
					    IOC(6, 150, 8), IOC(2, 0, 100) };
	for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++)
		CHECK(ioctl(fd, refused[i], big) < 0 && errno == ENOTTY, "%#x: %s", refused[i], strerror(errno));
}

struct queryctrl {
	uint32_t id, type;
	char name[32];
	int32_t min, max, step, def;
	uint32_t flags, reserved[2];
};
struct querymenu {
	uint32_t id, index;
	char name[32];
	uint32_t reserved;
} __attribute__((packed));
_Static_assert(sizeof(struct queryctrl) == 68 && sizeof(struct querymenu) == 44, "query records");

#define CONTRAST 0x00980901
#define RED 0x0098090e
#define BLUE 0x0098090f
#define AUTO_WB 0x0098090c
#define WB_TEMP 0x0098091a
#define POWER_LINE 0x00980918
#define MIN_BUFFERS 0x00980927
#define T_BITMASK 0x00981901
#define T_STRING 0x00981902
#define T_BUTTON 0x00981903
#define T_INT64 0x00981904
/* Counts how often the card was asked to apply a value. The checks read it before and after a
   request and compare the difference, which shows what reached the driver and not just what reads
   back. */
#define T_APPLIES 0x00981905

struct ctrl { uint32_t id; int32_t value; };

/* Sets one control and returns 0 or the errno. The kernel writes the value it really took back
   into the record, and got receives it: on the first node setting 14 yields 10. The error is saved
   before got is filled. */
static int s_ctrl(int fd, uint32_t id, int32_t v, int32_t *got)
{
	struct ctrl c = { id, v };
	int e = err_of(ioctl(fd, VIDIOC_S_CTRL, &c));
	if (got)
		*got = c.value;
	return e;
}

/* Returns the value, or the negated errno on failure, in the same int. That suits the controls
   read here, whose expected values are not negative; the -12345 shows when a successful call left
   the value unwritten. */
static int32_t g_ctrl(int fd, uint32_t id)
{
	struct ctrl c = { id, -12345 };
	return ioctl(fd, VIDIOC_G_CTRL, &c) ? -errno : c.value;
}

/* A failed query returns all bits set, so a check that a flag is clear fails as well. */
static uint32_t qflags(int fd, uint32_t id)
{
	struct queryctrl q = { .id = id };
	return ioctl(fd, VIDIOC_QUERYCTRL, &q) ? 0xffffffff : q.flags;
}

/* The control framework on the first node. */
static void controls(int fd)
{
	/* Enumeration: the class control first, then ascending ids, then the end. */
	static const uint32_t order[] = { 0x980001, 0x980900, CONTRAST, AUTO_WB, RED, BLUE, POWER_LINE, WB_TEMP,
					  MIN_BUFFERS, T_BITMASK, T_STRING, T_BUTTON, T_INT64, T_APPLIES };
	/* The top bit asks for the first control after the given id. Starting from 0x80000000 yields
	   0x980001; asking with 0x80980001 then yields 0x980900. */
	struct queryctrl q = { .id = 0x80000000 };
	unsigned n = 0;
	while (!ioctl(fd, VIDIOC_QUERYCTRL, &q)) {
		/* The bound on n is tested first, which keeps order[n] inside the table if the card lists
		   more controls than expected. */
		CHECK(n < sizeof order / 4 && q.id == order[n], "control %u is %#x (%s)", n, q.id, q.name);
		n++;
		/* The kernel returns the plain id. Without the bit set again the next query would return
		   the same control for ever and the loop would not end. */
		q.id |= 0x80000000;
	}
	CHECK(n == sizeof order / 4 && errno == EINVAL, "%u controls listed, then %s", n, strerror(errno));
	q = (struct queryctrl){ .id = 0x980001 };
	CHECK(!ioctl(fd, VIDIOC_QUERYCTRL, &q) && q.type == 6 && (q.flags & 0x44) == 0x44 && !strcmp(q.name, "User Controls"),
	      "class control: type %u flags %#x %s", q.type, q.flags, q.name);

	/* Rounding of a 0-255 step 10 control. */
	static const int32_t in[] = { 14, 15, 251, 300, -5, 128 }, out[] = { 10, 20, 250, 250, 0, 130 };
	/* The value is first limited to 0-255 and then rounded to the nearest step that still fits: 14
	   goes to 10, 15 to 20, and 300 to 255 and then 250, as 260 would be out of range. The last
	   pair leaves 130 in the control, which the try check further down relies on. */
	for (unsigned i = 0; i < 6; i++) {
		int32_t got = -1;
		CHECK(s_ctrl(fd, BRIGHTNESS, in[i], &got) == 0 && got == out[i] && g_ctrl(fd, BRIGHTNESS) == out[i],
		      "brightness %d -> %d (reads %d)", in[i], got, g_ctrl(fd, BRIGHTNESS));
	}

	/* Menus: the skipped entry cannot be named nor set; past the end is a range error. */
	static const char *const names[] = { "Disabled", "50 Hz", NULL, "Auto" };
	for (unsigned i = 0; i < 5; i++) {
		/* reserved starts at 7, so the zero checked below must come from the kernel. */
		struct querymenu m = { POWER_LINE, i, "", 7 };
		int r = ioctl(fd, VIDIOC_QUERYMENU, &m);
		/* The test on i comes first because names has four entries. Index 2 is the skipped entry
		   and index 4 is past the end; naming either one fails with EINVAL. */
		if (i < 4 && names[i])
			CHECK(r == 0 && !strcmp(m.name, names[i]) && m.reserved == 0, "menu %u: %s", i, m.name);
		else
			CHECK(r < 0 && errno == EINVAL, "menu %u: %s", i, strerror(errno));
	}
	CHECK(s_ctrl(fd, POWER_LINE, 3, NULL) == 0 && g_ctrl(fd, POWER_LINE) == 3, "menu set 3");
	/* The set tells the two cases apart: a skipped entry inside the range gives EINVAL, a value
	   past the end gives ERANGE. The refused set leaves 3 in place. */
	CHECK(s_ctrl(fd, POWER_LINE, 2, NULL) == EINVAL && g_ctrl(fd, POWER_LINE) == 3, "menu set 2 (skipped)");
	CHECK(s_ctrl(fd, POWER_LINE, 4, NULL) == ERANGE, "menu set 4");

	/* Bitmask, read-only, write-only, private ids. */
	CHECK(s_ctrl(fd, T_BITMASK, 0xff, NULL) == 0 && g_ctrl(fd, T_BITMASK) == 0x0f, "bitmask %#x", g_ctrl(fd, T_BITMASK));
	/* The refused write leaves the read-only control at 2. */
	CHECK(s_ctrl(fd, MIN_BUFFERS, 3, NULL) == EACCES && g_ctrl(fd, MIN_BUFFERS) == 2, "read-only set");
	CHECK(g_ctrl(fd, T_BUTTON) == -EACCES, "button read");
	/* Private ids name the driver's own single-value user controls in order. */
	CHECK(g_ctrl(fd, 0x08000000) == 0x0f && g_ctrl(fd, 0x08000001) == -EACCES && g_ctrl(fd, 0x08000003) == -EINVAL,
	      "private controls %d %d %d", g_ctrl(fd, 0x08000000), g_ctrl(fd, 0x08000001), g_ctrl(fd, 0x08000003));
	CHECK(s_ctrl(fd, 0x00990900, 1, NULL) == EINVAL, "a control the card lacks");

	/* Buttons count as changed on every press; an unchanged value is not applied. */
	int32_t a0 = g_ctrl(fd, T_APPLIES);
	/* The value sent is the same both times and still counts twice, so a button is not compared
	   with an earlier value. */
	CHECK(s_ctrl(fd, T_BUTTON, 5, NULL) == 0 && s_ctrl(fd, T_BUTTON, 5, NULL) == 0 && g_ctrl(fd, T_APPLIES) == a0 + 2,
	      "two presses, %d applies", g_ctrl(fd, T_APPLIES) - a0);
	/* The presses moved the counter, so a new starting value is needed here. */
	a0 = g_ctrl(fd, T_APPLIES);
	/* Works only while the contrast still holds 50 from before; nothing earlier in this run may
	   set it to another value. */
	CHECK(s_ctrl(fd, CONTRAST, 50, NULL) == 0 && g_ctrl(fd, T_APPLIES) == a0, "unchanged value applied");

	/* A cluster changes together: both values in one request, one driver call. */
	struct ext_ctrl e[3] = { { RED, 0, 0, 10, 0 }, { BLUE, 0, 0, 20, 0 } };
	/* Only the first two of the three entries are part of the request. */
	struct ext_ctrls x = { 0x00980000, 2, 0, { 0, 0 }, e };
	a0 = g_ctrl(fd, T_APPLIES);
	/* The counter rises by 1 for two changed controls, which shows that the pair reached the
	   driver in one call. On success error_idx equals count, here 2. */
	CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &x) == 0 && g_ctrl(fd, RED) == 10 && g_ctrl(fd, BLUE) == 20 &&
	      g_ctrl(fd, T_APPLIES) == a0 + 1 && x.error_idx == 2, "cluster set: %d applies, error_idx %u",
	      g_ctrl(fd, T_APPLIES) - a0, x.error_idx);
	/* A read-only control in the list: nothing applied, error_idx = count on set, its index on try. */
	e[0].value = 30;
	e[1] = (struct ext_ctrl){ MIN_BUFFERS, 0, 0, 4, 0 };
	/* Class 0 lets the list name controls without tying them to one class. The first entry asks
	   for a valid 30; red must stay at 10, so a list is checked in full before any of it is
	   applied. */
	x = (struct ext_ctrls){ 0, 2, 0, { 0, 0 }, e };
	CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &x) < 0 && errno == EACCES && x.error_idx == 2 && g_ctrl(fd, RED) == 10,
	      "set with a read-only control: %s idx %u", strerror(errno), x.error_idx);
	/* The failed set left 2 here. Clearing it makes sure that the 1 expected below was written by
	   the try. */
	x.error_idx = 0;
	CHECK(ioctl(fd, VIDIOC_TRY_EXT_CTRLS, &x) < 0 && errno == EACCES && x.error_idx == 1,
	      "try with a read-only control: %s idx %u", strerror(errno), x.error_idx);
	/* Try rounds without applying. */
	e[0] = (struct ext_ctrl){ BRIGHTNESS, 0, 0, 14, 0 };
	x = (struct ext_ctrls){ 0x00980000, 1, 0, { 0, 0 }, e };
	/* The rounded 10 comes back in the list while the control itself still reads 130, the value
	   left by the rounding loop. */
	CHECK(ioctl(fd, VIDIOC_TRY_EXT_CTRLS, &x) == 0 && e[0].value == 10 && g_ctrl(fd, BRIGHTNESS) == 130,
	      "try 14: %d, current %d", e[0].value, g_ctrl(fd, BRIGHTNESS));

	/* Auto-cluster: the temperature is inactive while the balance is automatic. */
	CHECK(qflags(fd, AUTO_WB) & 0x08, "auto master without the update flag");
	/* Flag 0x10 marks an inactive control. This needs automatic balance to be on already, before
	   anything in the run has switched it. */
	CHECK(qflags(fd, WB_TEMP) & 0x10, "temperature active under auto: %#x", qflags(fd, WB_TEMP));
	CHECK(s_ctrl(fd, AUTO_WB, 0, NULL) == 0 && !(qflags(fd, WB_TEMP) & 0x10), "manual: %#x", qflags(fd, WB_TEMP));
	/* 5049 is taken as 5000. The set succeeds because the balance was made manual just before. */
	CHECK(s_ctrl(fd, WB_TEMP, 5049, NULL) == 0 && g_ctrl(fd, WB_TEMP) == 5000, "temperature %d", g_ctrl(fd, WB_TEMP));
	/* Any nonzero value counts as on, so 7 reads back as 1. Automatic must be left on here, since
	   events() expects an event when it switches it off. */
	CHECK(s_ctrl(fd, AUTO_WB, 7, NULL) == 0 && g_ctrl(fd, AUTO_WB) == 1 && (qflags(fd, WB_TEMP) & 0x10),
	      "back to auto: %#x", qflags(fd, WB_TEMP));

	/* Strings: too small a buffer is told the size; too long and too short strings are refused. */
	char str[16] = "";
	e[0] = (struct ext_ctrl){ T_STRING, 2, 0, 0, 0 };
	/* Stores the buffer's address in the bytes that begin at value. The entry is packed and has no
	   pointer member, so the address is copied byte by byte. */
	memcpy(&e[0].value, &(char *){ str }, sizeof(char *));
	x = (struct ext_ctrls){ 0, 1, 0, { 0, 0 }, e };
	/* The kernel writes the needed size into the entry: 11 bytes, for ten characters and the
	   terminator. */
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) < 0 && errno == ENOSPC && e[0].size == 11,
	      "short string buffer: %s size %u", strerror(errno), e[0].size);
	/* "0123456789A" has 11 characters, one more than fits in the 11 bytes reported above with the
	   terminator, and "a" is below the minimum length. "hello" comes first, so the final read can
	   show that the two refused strings did not replace it. */
	static const struct { const char *s; int err; } strs[] = { { "hello", 0 }, { "0123456789A", ERANGE }, { "a", ERANGE } };
	for (unsigned i = 0; i < 3; i++) {
		strcpy(str, strs[i].s);
		/* Set again before every request because the kernel may write size; the failed read above
		   left 11 in it. The header x still points to e and is used again unchanged. */
		e[0].size = sizeof str;
		CHECK(err_of(ioctl(fd, VIDIOC_S_EXT_CTRLS, &x)) == strs[i].err, "string \"%s\": %s", strs[i].s, strerror(errno));
	}
	memset(str, 0, sizeof str);
	e[0].size = sizeof str;
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) == 0 && !strcmp(str, "hello"), "string reads \"%s\"", str);

	/* 64-bit: the single-value query shows no range, the extended one does. */
	q = (struct queryctrl){ .id = T_INT64 };
	/* The 32-bit fields cannot hold this range, so they must read 0 and not a cut-off limit. */
	CHECK(!ioctl(fd, VIDIOC_QUERYCTRL, &q) && q.type == 5 && !q.min && !q.max && !q.step, "64-bit query %d..%d", q.min, q.max);
	/* 58 words are the 232 bytes of the extended record. After id, type and a 32-byte name the
	   64-bit minimum starts at word 10 and the maximum at word 12. */
	uint32_t qe[58] = { T_INT64 };
	int64_t mn, mx;
	CHECK(!ioctl(fd, VIDIOC_QUERY_EXT_CTRL, qe), "query_ext: %s", strerror(errno));
	memcpy(&mn, &qe[10], 8);
	memcpy(&mx, &qe[12], 8);
	CHECK(mn == -(1ll << 40) && mx == (1ll << 40), "64-bit range %lld..%lld", (long long)mn, (long long)mx);
	e[0] = (struct ext_ctrl){ T_INT64, 0, 0, 0, 0 };
	int64_t v = (1ll << 40) + 5;
	/* Fills value and hi together. Assigning to value alone would lose the upper half. */
	memcpy(&e[0].value, &v, 8);
	x = (struct ext_ctrls){ 0, 1, 0, { 0, 0 }, e };
	CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &x) == 0, "64-bit set: %s", strerror(errno));
	memcpy(&v, &e[0].value, 8);
	/* 2^40 + 5 is limited to 2^40, and the value really taken comes back in the entry as it does
	   for the smaller controls. */
	CHECK(v == (1ll << 40), "64-bit clamped to %lld", (long long)v);
	CHECK(g_ctrl(fd, T_INT64) == -EINVAL, "64-bit through the single-value ioctl");

	/* A request of no controls asks for a class. */
	x = (struct ext_ctrls){ 0x00980000, 0, 0, { 0, 0 }, e };
	/* With count 0 no entry is used: the call succeeds if the card has controls of that class and
	   fails with EINVAL if it has none. */
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) == 0, "user class: %s", strerror(errno));
	x.ctrl_class = 0x009a0000;
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) < 0 && errno == EINVAL, "camera class");
}

/* A 128-byte event: 8 bytes of header, a payload of 64 and the common tail. The payload is laid
   out for control events; source-change events use just its first word, which is why changes
   serves for both kinds. */
struct event {
	uint32_t type, pad;
	uint32_t changes, ctype;
	int32_t value, value_hi;
	uint32_t flags;
	int32_t min, max, step, def;
	uint32_t payload_rest[7];
	uint32_t pending, sequence;
	int32_t sec, nsec;
	uint32_t id, reserved[8], pad2;
};
_Static_assert(sizeof(struct event) == 128, "event");

/* Subscribes to one type and id, here 3 for controls and 5 for source changes. Flag 1 asks for an
   event with the present state at once, flag 2 lets a handle receive the changes it makes itself. */
static int subscribe(int fd, uint32_t type, uint32_t id, uint32_t flags)
{
	uint32_t sub[8] = { type, id, flags };
	return err_of(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, sub));
}

/* Takes one event and returns 0 or the errno. Callers pass a handle opened with O_NONBLOCK, so an
   empty queue answers ENOENT; on a blocking handle the call would wait. The 0xa5 fill exposes
   fields that are not written. */
static int dq(int fd, struct event *ev)
{
	memset(ev, 0xa5, sizeof *ev);
	return err_of(ioctl(fd, VIDIOC_DQEVENT, ev));
}

/* Control events reach each subscriber once per change; source changes fold. */
static void events(void)
{
	/* Two handles are needed because a change is not reported to the handle that made it. a
	   subscribes and reads, b makes most of the changes. */
	int a = open(NODE, O_RDWR | O_NONBLOCK), b = open(NODE, O_RDWR);
	struct event ev;
	CHECK(subscribe(a, 3, BRIGHTNESS, 1) == 0, "subscribe");
	/* The first event carries both change bits, value and flags, hence 3. The step and the maximum
	   come from the control's description. */
	CHECK(dq(a, &ev) == 0 && ev.type == 3 && ev.id == BRIGHTNESS && ev.changes == 3 && ev.value == g_ctrl(a, BRIGHTNESS) &&
	      ev.max == 255 && ev.step == 10 && ev.pending == 0, "initial event: type %u changes %#x value %d",
	      ev.type, ev.changes, ev.value);
	/* Kept to show that the next event delivered to this handle carries the following number. */
	uint32_t seq = ev.sequence;
	CHECK(dq(a, &ev) == ENOENT, "second initial event");
	CHECK(s_ctrl(b, BRIGHTNESS, 40, NULL) == 0, "set by another handle");
	CHECK(dq(a, &ev) == 0 && ev.changes == 1 && ev.value == 40 && ev.sequence == seq + 1, "change event: %#x %d seq %u",
	      ev.changes, ev.value, ev.sequence);
	CHECK(dq(a, &ev) == ENOENT, "one event per change");
	/* 44 rounds to 40, the value already held, so nothing changed and nothing is sent. The
	   comparison is made after rounding. */
	CHECK(s_ctrl(b, BRIGHTNESS, 44, NULL) == 0 && dq(a, &ev) == ENOENT, "an unchanged value sent an event");
	CHECK(s_ctrl(a, BRIGHTNESS, 60, NULL) == 0 && dq(a, &ev) == ENOENT, "own change fed back");
	/* Flag 2 is what makes the handle's own change arrive here, unlike in the check before. */
	CHECK(subscribe(a, 3, CONTRAST, 2) == 0 && s_ctrl(a, CONTRAST, 60, NULL) == 0 && dq(a, &ev) == 0 &&
	      ev.id == CONTRAST && ev.value == 60, "allowed feedback: %u %d", ev.id, ev.value);
	/* An auto-cluster switch tells the manual control's subscribers about its flags. */
	CHECK(subscribe(a, 3, WB_TEMP, 0) == 0 && s_ctrl(b, AUTO_WB, 0, NULL) == 0 && dq(a, &ev) == 0 && ev.id == WB_TEMP &&
	      ev.changes == 2 && !(ev.flags & 0x10), "flags event: %#x id %#x flags %#x", ev.changes, ev.id, ev.flags);
	/* Switches automatic back on and reads the event it causes. The queue must be empty again for
	   the poll below to return 0. */
	CHECK(s_ctrl(b, AUTO_WB, 1, NULL) == 0 && dq(a, &ev) == 0 && (ev.flags & 0x10), "back to auto: %#x", ev.flags);
	struct pollfd p = { a, POLLPRI, 0 };
	CHECK(poll(&p, 1, 0) == 0, "poll with nothing queued: %#x", p.revents);
	/* One slot: two source changes before reading come as one. */
	CHECK(subscribe(a, 5, 0, 0) == 0, "source change subscribe");
	/* Masks 1 and 2 are sent separately and must arrive as one event with changes 3, with none
	   pending behind it. */
	uint32_t ch = 1;
	ioctl(b, VIDTEST_SRC_CHANGE, &ch);
	ch = 2;
	ioctl(b, VIDTEST_SRC_CHANGE, &ch);
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLPRI), "poll with an event: %#x", p.revents);
	CHECK(dq(a, &ev) == 0 && ev.type == 5 && ev.changes == 3 && ev.pending == 0, "folded: changes %#x pending %u",
	      ev.changes, ev.pending);
	/* Unsubscribing everything drops what was queued. */
	CHECK(s_ctrl(b, BRIGHTNESS, 100, NULL) == 0, "set");
	/* An all-zero record, type 0, means every subscription of the handle. Type 0 is valid for
	   unsubscribing only, as the check of bad subscriptions shows. */
	uint32_t all[8] = { 0 };
	CHECK(ioctl(a, VIDIOC_UNSUBSCRIBE_EVENT, all) == 0 && dq(a, &ev) == ENOENT, "after unsubscribing all");
	CHECK(subscribe(a, 0, 0, 0) == EINVAL && subscribe(a, 3, 0x00990900, 0) == EINVAL, "bad subscriptions");
	close(a);
	close(b);
}

/* The decoder's own node: its controls, events and private ioctl. */
static void subdev(void)
{
	int fd = open("/dev/vqx-subdev0", O_RDWR | O_NONBLOCK);
	if (!CHECK(fd >= 0, "open the sub-device node: %s", strerror(errno)))
		return;
	int32_t got = 0;
	/* Expects the untouched initial value, so this must run before the set to 100 below and before
	   any race run. */
	CHECK(g_ctrl(fd, 0x980902) == 64, "saturation %d", g_ctrl(fd, 0x980902));
	/* This control rounds as well: 5 is taken as 4, and the set reports the value really used. */
	CHECK(s_ctrl(fd, 0x980903, 5, &got) == 0 && got == 4, "hue 5 -> %d", got);
	/* The decoder has its own set of controls, so an id that exists on the card's node is unknown
	   here. */
	CHECK(g_ctrl(fd, BRIGHTNESS) == -EINVAL, "the card's control on the decoder");
	struct pollfd p = { fd, POLLPRI, 0 };
	CHECK(poll(&p, 1, 0) == 0, "poll: %#x", p.revents);
	/* A second handle makes the change, since the subscription does not ask for feedback of its
	   own changes. */
	int other = open("/dev/vqx-subdev0", O_RDWR);
	struct event ev;
	CHECK(subscribe(fd, 3, 0x980902, 0) == 0 && s_ctrl(other, 0x980902, 100, NULL) == 0 && dq(fd, &ev) == 0 &&
	      ev.value == 100 && dq(fd, &ev) == ENOENT, "decoder event %d", ev.value);
	close(other);
	uint32_t v = 41;
	/* IOC has the letter 'V' built in, so it is taken out and 'v' put in its place. The ioctl adds
	   1 to the argument: 41 comes back as 42. */
	CHECK(ioctl(fd, IOC(6, 1, 4) - ('V' << 8) + ('v' << 8), &v) == 0 && v == 42, "private ioctl: %u", v);
	CHECK(err_of(ioctl(fd, VIDIOC_QUERYCAP, (uint32_t[26]){ 0 })) == ENOTTY, "querycap on a sub-device node");
	CHECK(err_of(ioctl(fd, VIDIOC_G_CTRL, NULL)) == EFAULT, "g_ctrl at 0");
	close(fd);
}

/* Two threads subscribe to and unsubscribe from one control's events on
   one handle of the decoder's node while a third changes the control (run
   as uid 1000): every subscription is linked or freed whole, and a later
   subscriber still gets one event per change. */
static int race_fd, race_rounds;
/* Volatile, so that change_ctrl() reads it again on each pass. It is set after both subscribing
   threads have been joined, which keeps the control changing for as long as they run. */
static volatile int race_stop;
static void *sub_unsub(void *arg)
{
	(void)arg;
	/* Each thread has its own record but both name the same control on the same handle, so they
	   contend for one subscription. */
	uint32_t sub[8] = { 3, 0x980902, 0 };
	/* Results are not checked: either thread may find that the other has already added or removed
	   the subscription. */
	for (int i = 0; i < race_rounds; i++) {
		ioctl(race_fd, VIDIOC_SUBSCRIBE_EVENT, sub);
		ioctl(race_fd, VIDIOC_UNSUBSCRIBE_EVENT, sub);
	}
	return NULL;
}
/* Changes the control through a handle of its own until told to stop. The argument points to a
   local variable of event_race(), which joins this thread before it returns. */
static void *change_ctrl(void *arg)
{
	int fd = *(int *)arg;
	/* Values stay within 0 to 49, so the 100 that event_race() sets afterwards is a real change
	   and must produce an event. */
	for (int v = 0; !race_stop; v = (v + 1) % 50)
		s_ctrl(fd, 0x980902, v, NULL);
	return NULL;
}
/* Needs the privileges already dropped by main(). The changing thread starts first and is stopped
   last, so subscriptions come and go while events are being sent. */
static void event_race(int rounds)
{
	CHECK(getuid() == 1000, "uid %d", (int)getuid());
	race_fd = open("/dev/vqx-subdev0", O_RDWR | O_NONBLOCK);
	int setter = open("/dev/vqx-subdev0", O_RDWR);
	if (!CHECK(race_fd >= 0 && setter >= 0, "open the sub-device node: %s", strerror(errno)))
		return;
	/* Set before any thread starts, since the threads read it without a lock. */
	race_rounds = rounds;
	pthread_t t[3];
	pthread_create(&t[2], NULL, change_ctrl, &setter);
	pthread_create(&t[0], NULL, sub_unsub, NULL);
	pthread_create(&t[1], NULL, sub_unsub, NULL);
	pthread_join(t[0], NULL);
	pthread_join(t[1], NULL);
	race_stop = 1;
	pthread_join(t[2], NULL);
	uint32_t all[8] = { 0 };
	struct event ev;
	/* With the threads gone, dropping every subscription must leave the queue empty. An event that
	   stayed linked would be read here. */
	CHECK(ioctl(race_fd, VIDIOC_UNSUBSCRIBE_EVENT, all) == 0 && dq(race_fd, &ev) == ENOENT, "nothing left queued");
	/* A fresh handle shows that the control's list of subscribers still works after the race and
	   delivers one event, not several. */
	int fresh = open("/dev/vqx-subdev0", O_RDWR | O_NONBLOCK);
	CHECK(subscribe(fresh, 3, 0x980902, 0) == 0 && s_ctrl(setter, 0x980902, 100, NULL) == 0 && dq(fresh, &ev) == 0 &&
	      ev.value == 100 && dq(fresh, &ev) == ENOENT, "one event for a later subscriber: %d", ev.value);
	close(fresh);
	close(race_fd);
	close(setter);
}

/* Priority belongs to the open handle. a rises above b, b is then refused changes but not queries,
   and closing a must give the node back to b. */
static void priorities(void)
{
	int a = open(NODE, O_RDWR), b = open(NODE, O_RDWR);
	uint32_t p = 0;
	/* 2 is the level of a new handle; 3, set next, is the highest accepted. */
	CHECK(ioctl(a, VIDIOC_G_PRIORITY, &p) == 0 && p == 2, "new handles interactive: %u", p);
	p = 3;
	CHECK(ioctl(a, VIDIOC_S_PRIORITY, &p) == 0, "record: %s", strerror(errno));
	uint32_t in = 1;
	/* b is still at 2 while a holds 3, so a request that changes the node answers EBUSY. */
	CHECK(ioctl(b, VIDIOC_S_INPUT, &in) < 0 && errno == EBUSY, "s_input below record: %s", strerror(errno));
	CHECK(ioctl(b, VIDIOC_G_INPUT, &in) == 0, "g_input is not a priority ioctl: %s", strerror(errno));
	CHECK(ioctl(a, VIDIOC_S_INPUT, &in) == 0, "s_input by the recorder: %s", strerror(errno));
	/* One below the valid range of 1 to 3, one above it, and the largest 32-bit value. */
	static const uint32_t bad[] = { 0, 4, 0xffffffff };
	for (unsigned i = 0; i < 3; i++)
		CHECK(ioctl(a, VIDIOC_S_PRIORITY, &bad[i]) < 0 && errno == EINVAL, "priority %u: %s", bad[i],
		      strerror(errno));
	/* Closing the file is the only thing that gives up the raised priority here; there is no
	   explicit reset. */
	close(a);
	CHECK(ioctl(b, VIDIOC_G_PRIORITY, &p) == 0 && p == 2, "after the recorder closed: %u", p);
	in = 0;
	CHECK(ioctl(b, VIDIOC_S_INPUT, &in) == 0, "s_input after: %s", strerror(errno));
	close(b);
}

/* Runs in the child that main() has switched to uid 1000. Each request must fail with a definite
   error, and the card has to stay usable, because unplug() needs it afterwards. */
static void hostile(void)
{
	int fd = open(NODE, O_RDWR);
	if (!CHECK(fd >= 0, "open %s: %s", NODE, strerror(errno)))
		return;
	/* A zero-filled page that can be read but not written: the kernel can fetch a request from it,
	   and fails only when it stores the result. */
	void *ro = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *kernel = (void *)0x80001000;
	static const unsigned cmds[] = { VIDIOC_QUERYCAP, VIDIOC_ENUMSTD, VIDIOC_ENUMINPUT, VIDIOC_G_CTRL,
					 VIDIOC_S_CTRL, VIDIOC_G_STD, VIDIOC_S_FMT, VIDIOC_G_EXT_CTRLS,
					 VIDIOC_S_EXT_CTRLS, VIDIOC_QUERYCTRL, VIDIOC_QUERYMENU, VIDIOC_QUERY_EXT_CTRL,
					 VIDIOC_SUBSCRIBE_EVENT };
	/* Three bad addresses for each request: zero, the kernel's half, and a record at the very top
	   of the user half. */
	for (unsigned i = 0; i < sizeof cmds / sizeof cmds[0]; i++) {
		CHECK(err_of(ioctl(fd, cmds[i], NULL)) == EFAULT, "%#x at 0: %s", cmds[i], strerror(errno));
		CHECK(err_of(ioctl(fd, cmds[i], kernel)) == EFAULT, "%#x at a kernel address: %s", cmds[i],
		      strerror(errno));
		/* 0x7ffffff8 lies 8 bytes below 0x80000000. A 104-byte querycap record would run on into
		   kernel addresses, while an 8-byte control record ends exactly at the boundary and must
		   fail too. */
		CHECK(err_of(ioctl(fd, cmds[i], (char *)0x7ffffff8)) == EFAULT, "%#x across the top: %s", cmds[i],
		      strerror(errno));
	}
	/* Results into a read-only page. */
	CHECK(err_of(ioctl(fd, VIDIOC_QUERYCAP, ro)) == EFAULT, "querycap into a read-only page: %s",
	      strerror(errno));
	CHECK(err_of(ioctl(fd, VIDIOC_G_STD, ro)) == EFAULT, "g_std into a read-only page: %s", strerror(errno));

	/* Control arrays: up to 1024 elements, then refused before the driver. */
	static struct ext_ctrl e[1025];
	for (unsigned i = 0; i < 1025; i++)
		e[i] = (struct ext_ctrl){ BRIGHTNESS, 0, 0, -1, 0 };
	/* 1024 entries is the largest list accepted. All name the same control and start at -1, so a
	   last value that is not negative shows that the whole array was processed and copied back. */
	struct ext_ctrls x = { 0x00980000, 1024, 0, { 0, 0 }, e };
	CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x) == 0 && e[1023].value >= 0, "1024 controls: %s", strerror(errno));
	x.count = 1025;
	CHECK(err_of(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x)) == EINVAL, "1025 controls: %s", strerror(errno));
	/* With 20 bytes an entry these counts overflow a 32-bit byte size: 0x40000000 * 20 is
	   0x500000000, whose low word is 0. The count must therefore be checked before it is
	   multiplied. */
	static const uint32_t huge[] = { 0x40000000, 0x80000000, 0xffffffff };
	for (unsigned i = 0; i < 3; i++) {
		x.count = huge[i];
		CHECK(err_of(ioctl(fd, VIDIOC_S_EXT_CTRLS, &x)) == EINVAL, "%u controls: %s", huge[i], strerror(errno));
	}
	/* The array's pointer bad: the record still comes back, with error_idx = count. */
	x = (struct ext_ctrls){ 0x00980000, 1024, 0, { 0, 0 }, (struct ext_ctrl *)kernel };
	CHECK(err_of(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x)) == EFAULT, "array at a kernel address: %s", strerror(errno));
	/* The first entry fills the last 20 bytes of the page and the second starts just past its end,
	   so the fault comes in the middle of the array. */
	x = (struct ext_ctrls){ 0x00980000, 2, 0, { 0, 0 }, (struct ext_ctrl *)((char *)ro + 4096 - 20) };
	CHECK(err_of(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x)) == EFAULT, "array past a page: %s", strerror(errno));
	x = (struct ext_ctrls){ 0x00980000, 1, 0, { 0, 0 }, (struct ext_ctrl *)ro };
	CHECK(err_of(ioctl(fd, VIDIOC_G_EXT_CTRLS, &x)) == EFAULT, "array in a read-only page: %s", strerror(errno));

	/* Index and value extremes. */
	struct standard s = { .index = 0xffffffff };
	CHECK(err_of(ioctl(fd, VIDIOC_ENUMSTD, &s)) == EINVAL, "enumstd ~0: %s", strerror(errno));
	struct input in = { .index = 0x80000000 };
	CHECK(err_of(ioctl(fd, VIDIOC_ENUMINPUT, &in)) == EINVAL, "enuminput 2^31: %s", strerror(errno));
	uint32_t bad_input = 0xffffffff;
	/* The largest index, which would be negative if it were compared as a signed number. */
	CHECK(err_of(ioctl(fd, VIDIOC_S_INPUT, &bad_input)) == EINVAL, "s_input ~0: %s", strerror(errno));
	/* The test switches are the card's, but sizes are still checked by the core's copies. */
	CHECK(err_of(ioctl(fd, VIDTEST_S_NORMS, NULL)) == EFAULT, "norms at 0: %s", strerror(errno));
	/* Every number of the table with the largest size and each direction. */
	for (unsigned nr = 0; nr < 256; nr++)
		for (unsigned dir = 1; dir <= 6; dir++) {
			if (nr == 193)
				continue; /* the unplug switch */
			/* 0x1fff is the largest size the 13-bit field holds. 255 numbers with 6 directions
			   make 1530 calls, and with a null argument none of them may succeed. */
			int r = ioctl(fd, IOC(dir, nr, 0x1fff), NULL);
			CHECK(r < 0 && (errno == ENOTTY || errno == EFAULT || errno == ENOMEM), "%#x: %d %s",
			      IOC(dir, nr, 0x1fff), r, strerror(errno));
		}
	close(fd);
}

/* Takes the result of system(), which the tests do not judge; module_loaded() tells what really
   happened. */
static void ignore(int r) { (void)r; }

/* Looks for the module at the start of a line. The space after the name keeps a module with a
   longer name from matching. If /proc/modules cannot be opened the answer is 0. */
static int module_loaded(void)
{
	char line[128];
	int found = 0;
	FILE *f = fopen("/proc/modules", "r");
	while (f && fgets(line, sizeof line, f))
		found |= !strncmp(line, "vidtest ", 8);
	if (f)
		fclose(f);
	return found;
}

/* The card goes away under an open file that keeps calling. */
static void unplug(void)
{
	int fd = open(NODE, O_RDWR);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno)))
		return;
	CHECK(ioctl(fd, VIDTEST_UNPLUG) == 0, "unplug: %s", strerror(errno));
	uint32_t in = 0;
	uint8_t buf[64 * 48];
	/* Repeated to show that the error is lasting and that calls on a removed card do not disturb
	   later ones. */
	for (int i = 0; i < 3; i++) {
		CHECK(err_of(ioctl(fd, VIDIOC_G_INPUT, &in)) == ENODEV, "g_input after unplug: %s", strerror(errno));
		CHECK(read(fd, buf, sizeof buf) < 0 && errno == ENODEV, "read after unplug: %s", strerror(errno));
	}
	struct pollfd p = { fd, POLLIN, 0 };
	/* poll() reports POLLHUP without being asked for it, and with a timeout of 0 it must be there
	   at once. */
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP), "poll after unplug: %x", p.revents);
	CHECK(open(NODE, O_RDWR) < 0, "reopened after unplug");
	CHECK(access("/sys/class/video4ulvek/video0", F_OK) < 0 && access("/dev/vqx-subdev0", F_OK) < 0,
	      "nodes kept after unplug");
	/* busybox's rmmod says nothing in its status: /proc/modules does. */
	ignore(system("rmmod vidtest 2>/dev/null"));
	/* The open file holds a reference to the module, so the first rmmod must have had no effect. */
	CHECK(module_loaded(), "module unloaded under an open file");
	/* The last reference goes here. The second rmmod can succeed only after this close, and only
	   if main() has closed its own handles. */
	close(fd);
	ignore(system("rmmod vidtest"));
	CHECK(!module_loaded(), "module kept after the last close");
}

static void sysfs(void)
{
	char buf[64] = "";
	FILE *f = fopen("/sys/class/video4ulvek/video0/name", "r");
	CHECK(f && fgets(buf, sizeof buf, f) && !strcmp(buf, "Ulvek test capture\n"), "name: %s", buf);
	if (f)
		fclose(f);
	/* Each text written, whether it is accepted, and what the file reads afterwards. 0x1f is read
	   back in decimal as 31, the two refused texts leave 31 in place, and the last row switches
	   tracing off again for the tests that follow. */
	static const struct {
		const char *in;
		int ok;
		const char *after;
	} cases[] = { { "0x1f", 1, "31\n" }, { "70000", 0, "31\n" }, { "junk", 0, "31\n" }, { "0", 1, "0\n" } };
	for (unsigned i = 0; i < 4; i++) {
		int fd = open("/sys/class/video4ulvek/video0/dev_debug", O_RDWR);
		ssize_t w = write(fd, cases[i].in, strlen(cases[i].in));
		CHECK((w > 0) == cases[i].ok, "dev_debug %s: %zd %s", cases[i].in, w, strerror(errno));
		/* Clears the buffer because read() adds no terminator and strcmp() needs one. */
		memset(buf, 0, sizeof buf);
		/* The write moved the file position. Without going back to the start the read would begin
		   behind the text. */
		lseek(fd, 0, SEEK_SET);
		CHECK(read(fd, buf, sizeof buf) > 0 && !strcmp(buf, cases[i].after), "after %s: %s", cases[i].in, buf);
		close(fd);
	}
}

/* The digital-video node: its input, the standard modes within its
 * capability (640x480 to 800x600, 25 to 50 MHz, progressive) in table
 * order, measured timings snapped to a standard mode, frames of its size. */
static void dv(void)
{
	int fd = open(NODE_DV, O_RDWR);
	if (!CHECK(fd >= 0, "open %s: %s", NODE_DV, strerror(errno)))
		return;
	struct input in = { .index = 0 };
	CHECK(ioctl(fd, VIDIOC_ENUMINPUT, &in) == 0 && !strcmp(in.name, "HDMI") && in.capabilities == 0x2,
	      "HDMI input: %s %#x", in.name, in.capabilities);
	struct dv_cap cap;
	memset(&cap, 0xa5, sizeof cap);
	CHECK(ioctl(fd, VIDIOC_DV_TIMINGS_CAP, &cap) == 0 && cap.min_w == 640 && cap.max_w == 800 &&
	      cap.max_pclk == 50000000 && cap.caps == 2, "capability %u-%u", cap.min_w, cap.max_w);
	/* The order is the core's table order, not sorted by clock: 50 MHz comes before 49.5. Two rows
	   look the same because two modes share that size and clock. The limits are inclusive, since
	   800 by 600 at 50 MHz is listed. */
	static const struct {
		uint32_t w, h;
		uint64_t pclk;
	} modes[] = { { 640, 480, 25175000 }, { 720, 480, 27000000 }, { 720, 576, 27000000 }, { 640, 480, 31500000 },
		      { 640, 480, 31500000 }, { 640, 480, 36000000 }, { 800, 600, 36000000 }, { 800, 600, 40000000 },
		      { 800, 600, 50000000 }, { 800, 600, 49500000 } };
	struct enum_dv e;
	unsigned n = 0;
	/* n counts the modes accepted and, at the break, is also the index that failed. */
	for (;; n++) {
		memset(&e, 0, sizeof e);
		e.index = n;
		if (ioctl(fd, VIDIOC_ENUM_DV_TIMINGS, &e))
			break;
		/* The bound on n is tested first so that an eleventh mode fails the check without reading
		   past modes. */
		CHECK(n < 10 && e.t.bt.width == modes[n].w && e.t.bt.height == modes[n].h &&
		      e.t.bt.pixelclock == modes[n].pclk && !e.t.bt.interlaced,
		      "mode %u: %ux%u %llu", n, e.t.bt.width, e.t.bt.height, (unsigned long long)e.t.bt.pixelclock);
	}
	CHECK(n == 10 && errno == EINVAL, "%u modes, then %s", n, strerror(errno));
	struct dv_timings t;
	CHECK(ioctl(fd, VIDIOC_QUERY_DV_TIMINGS, &t) == 0 && t.bt.width == 640 && t.bt.pixelclock == 25175000,
	      "query: %ux%u", t.bt.width, t.bt.height);
	/* 800x600 at 60 Hz, measured 20 kHz fast: the standard mode is taken. */
	e.index = 7;
	CHECK(ioctl(fd, VIDIOC_ENUM_DV_TIMINGS, &e) == 0, "mode 7");
	t = e.t;
	/* 40,020,000 Hz, 0.05 % above the standard clock. Clearing standards as well shows that the
	   whole standard record is returned: both the clock and the 2 in standards must come back from
	   the table. */
	t.bt.pixelclock += 20000;
	t.bt.standards = 0;
	CHECK(ioctl(fd, VIDIOC_S_DV_TIMINGS, &t) == 0 && t.bt.pixelclock == 40000000 && t.bt.standards == 2,
	      "set measured: %llu %#x", (unsigned long long)t.bt.pixelclock, t.bt.standards);
	memset(&t, 0, sizeof t);
	CHECK(ioctl(fd, VIDIOC_G_DV_TIMINGS, &t) == 0 && t.bt.width == 800 && t.bt.pixelclock == 40000000, "get: %ux%u",
	      t.bt.width, t.bt.height);
	uint32_t f[51] = { 1 };
	/* Setting the timings changes the format too. 800 * 600 at one byte a pixel gives the 480000
	   bytes of word 6. */
	CHECK(ioctl(fd, VIDIOC_G_FMT, f) == 0 && f[1] == 800 && f[2] == 600 && f[6] == 480000, "format %ux%u", f[1], f[2]);
	static uint8_t frame[800 * 600];
	CHECK(read(fd, frame, sizeof frame) == (ssize_t)sizeof frame, "frame of the mode's size: %s", strerror(errno));
	/* Both the size and the clock are beyond the node's 800 by 600 and 50 MHz. */
	t.bt.width = 1920, t.bt.height = 1080, t.bt.pixelclock = 148500000;
	CHECK(ioctl(fd, VIDIOC_S_DV_TIMINGS, &t) == -1 && errno == EINVAL, "1080p refused: %s", strerror(errno));
	/* The size fits but the clock is 100 kHz off the standard 40 MHz. The 20 kHz above were
	   accepted, so the tolerance lies between the two. */
	t.bt.width = 800, t.bt.height = 600, t.bt.pixelclock = 40100000;
	CHECK(ioctl(fd, VIDIOC_S_DV_TIMINGS, &t) == -1 && errno == EINVAL, "0.25 %% off refused: %s", strerror(errno));
	/* Setting what the node measures returns it to 640x480, the mode hostile_dv() expects to find. */
	CHECK(ioctl(fd, VIDIOC_QUERY_DV_TIMINGS, &t) == 0 && ioctl(fd, VIDIOC_S_DV_TIMINGS, &t) == 0, "back to 640x480");
	close(fd);
}

/* The digital-video ioctls from uid 1000: bad pointers, absurd indexes,
 * types and timings get clear errors and leave the mode as it was. */
static void hostile_dv(void)
{
	int fd = open(NODE_DV, O_RDWR);
	if (!CHECK(fd >= 0, "open %s: %s", NODE_DV, strerror(errno)))
		return;
	static const unsigned cmds[] = { VIDIOC_S_DV_TIMINGS, VIDIOC_G_DV_TIMINGS, VIDIOC_ENUM_DV_TIMINGS,
					 VIDIOC_QUERY_DV_TIMINGS, VIDIOC_DV_TIMINGS_CAP };
	for (unsigned i = 0; i < sizeof cmds / sizeof cmds[0]; i++)
		CHECK(err_of(ioctl(fd, cmds[i], (void *)0x80001000)) == EFAULT, "%#x at a kernel address: %s",
		      cmds[i], strerror(errno));
	struct enum_dv e = { .index = 0xffffffff };
	CHECK(err_of(ioctl(fd, VIDIOC_ENUM_DV_TIMINGS, &e)) == EINVAL, "enum ~0: %s", strerror(errno));
	struct dv_timings cur, t;
	CHECK(ioctl(fd, VIDIOC_G_DV_TIMINGS, &cur) == 0, "current mode");
	/* Each row spoils one field of a valid 640x480 mode: the type, the width, the height,
	   interlacing, then a clock that is far too high and one of zero. */
	static const struct {
		uint32_t type, w, h, interlaced;
		uint64_t pclk;
	} bad[] = { { 1, 640, 480, 0, 25175000 },       { 0, 0xffffffff, 480, 0, 25175000 },
		    { 0, 640, 0xffffffff, 0, 25175000 }, { 0, 640, 480, 1, 25175000 },
		    { 0, 640, 480, 0, ~0ull },           { 0, 640, 480, 0, 0 } };
	for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		/* Starts from the current mode each time, so the blanking values stay valid and the one
		   spoiled field is the reason for the refusal. */
		t = cur;
		t.type = bad[i].type, t.bt.width = bad[i].w, t.bt.height = bad[i].h;
		t.bt.interlaced = bad[i].interlaced, t.bt.pixelclock = bad[i].pclk;
		CHECK(err_of(ioctl(fd, VIDIOC_S_DV_TIMINGS, &t)) == EINVAL, "bad timings %u: %s", i, strerror(errno));
	}
	/* Compares the whole record as returned before and after, so a refused request that changed
	   just part of the mode would be noticed. */
	CHECK(ioctl(fd, VIDIOC_G_DV_TIMINGS, &t) == 0 && !memcmp(&t, &cur, sizeof t), "mode kept");
	close(fd);
}

/* Writes the trace mask of one node. Each test that turns tracing on has to set it back to 0,
   because the mask belongs to the node and outlasts the handle. */
static void set_debug(const char *node, const char *v)
{
	char path[64];
	snprintf(path, sizeof path, "/sys/class/video4ulvek/%s/dev_debug", node);
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0 && write(fd, v, strlen(v)) == (ssize_t)strlen(v), "dev_debug %s: %s", v, strerror(errno));
	close(fd);
}

/* With dev_debug 1 every ioctl's name and error reach the kernel log; buffer
 * ioctls only with the streaming flag as well. */
static void tracing(void)
{
	int fd = open(NODE2, O_RDWR);
	uint32_t cap[26], in = 0;
	uint8_t buf[68] = { 0 };
	set_debug("video1", "1");
	ioctl(fd, VIDIOC_QUERYCAP, cap);
	ioctl(fd, VIDIOC_G_INPUT, &in);
	/* Number 200 is not in the core's table, and the code after it has the letter 'T' in place of
	   'V'. Both fail with ENOTTY and must still be logged, each in its own wording. */
	ioctl(fd, IOC(6, 200, 8), buf);
	ioctl(fd, 0x20005400, 0);
	/* Traced only with the streaming flag, which is not set here, so its name must be missing from
	   the log. */
	ioctl(fd, VIDIOC_QBUF, buf);
	set_debug("video1", "0");
	/* Made after tracing is off, to show that the switch takes effect at once. */
	ioctl(fd, VIDIOC_G_STD, buf);
	close(fd);
	static char log[1 << 17];
	/* Action 3 reads the kernel log without clearing it, so lines from earlier calls stay in it.
	   One byte is kept back for the terminator, and a failed read gives an empty string. */
	int n = klogctl(3, log, sizeof log - 1);
	log[n > 0 ? n : 0] = 0;
	CHECK(strstr(log, "video1: VIDIOC_QUERYCAP\n") && strstr(log, "video1: VIDIOC_G_INPUT\n"), "names not logged");
	CHECK(strstr(log, "video1: vqx2 ioctl 'V', dir=rw, #200 (0xc00856c8): error -25\n"), "unknown ioctl not logged");
	CHECK(strstr(log, "video1: unknown ioctl 'T', dir=--, #0 (0x20005400): error -25\n"), "foreign ioctl not logged");
	/* Searches the whole log, so no earlier call may have traced a QBUF or G_STD on this node. */
	CHECK(!strstr(log, "video1: VIDIOC_QBUF") && !strstr(log, "video1: VIDIOC_G_STD"), "traced without the flags");
}

/* With dev_debug 3 the trace lines carry the decoded arguments: write-only
 * records print what the caller gave, unknown types print "unknown",
 * extended-control lists print each entry, events add their payload on a
 * line of their own. */
static void tracing_args(void)
{
	int fd = open(NODE2, O_RDWR), fd0 = open(NODE, O_RDWR | O_NONBLOCK), dvfd = open(NODE_DV, O_RDWR);
	/* 11 is the 3 that prints names and arguments plus the streaming flag 8. The second node needs
	   it because QBUF is among the requests traced there. */
	set_debug("video1", "11");
	set_debug("video0", "3");
	set_debug("video2", "3");
	uint32_t in = 0, tuner[21] = { 3 };
	/* Word 14 of the record is printed as audmode. */
	tuner[14] = 2;
	ioctl(fd, VIDIOC_G_INPUT, &in);
	ioctl(fd, VIDIOC_S_TUNER, tuner);
	/* Type 42 does not exist, so the line must say "unknown", and memory 0 has no name either. */
	uint32_t buf[17] = { 0, 42 };
	ioctl(fd, VIDIOC_QBUF, buf);
	/* Records of ioctls the node does not serve: traced as given. A
	 * two-plane buffer, its planes fetched by the core; a time stamp of
	 * 1 h 2 min 3 s and a time code. */
	uint32_t planes[2][15] = { { 100, 200, 0x1000, 4 }, { 300, 400, 0x2000, 8 } };
	/* 3723 seconds are 1 * 3600 + 2 * 60 + 3, printed as 01:02:03. The packed word holds frames 5,
	   seconds 4, minutes 3 and hours 2 from the lowest byte up, printed as 02:03:04. The planes'
	   address is stored as a 32-bit word, followed by their number. */
	uint32_t mp[17] = { 1, 9, 0, 1, 1, 3723, 500, 1, 0, 5 | 4 << 8 | 3 << 16 | 2 << 24, 0x11223344, 7, 2,
			    (uint32_t)(uintptr_t)planes, 2 };
	ioctl(fd, VIDIOC_QBUF, mp);
	uint32_t parm[51] = { 1, 0x1000, 0, 1, 25, 0, 2 };
	ioctl(fd, VIDIOC_S_PARM, parm);
	uint32_t dec[18] = { 1, 2, 123456789 };
	ioctl(fd, VIDIOC_DECODER_CMD, dec);
	uint32_t reg[14] = { 1 };
	/* Eight bytes copy the name with its terminator into the 32-byte field that starts at word 1. */
	memcpy(&reg[1], "vidtest", 8);
	reg[10] = 0x10;
	ioctl(fd, VIDIOC_DBG_G_REGISTER_TRACE, reg);
	uint32_t seek[12] = { 0, 2, 1, 1, 50000, 1000, 2000 };
	ioctl(fd, VIDIOC_S_HW_FREQ_SEEK, seek);
	/* The pixel format is four letters with the first in the lowest byte, printed as GREY. 3072 is
	   64 * 48, the image size at one byte a pixel. */
	uint32_t create[62] = { 0, 2, 1, 1, 64, 48, 'G' | 'R' << 8 | 'E' << 16 | 'Y' << 24, 1, 64, 3072, 1 };
	ioctl(fd, VIDIOC_CREATE_BUFS, create);
	uint32_t sel[16] = { 1, 0x100, 1, 2, 3, 640, 480 };
	ioctl(fd, VIDIOC_S_SELECTION, sel);
	uint16_t vbi[58] = { 0x1234 };
	vbi[1 + 5] = 0x10, vbi[1 + 24 + 5] = 0x20, vbi[50] = 6;
	ioctl(fd, VIDIOC_G_SLICED_VBI_CAP, vbi);
	struct ext_ctrl items[2] = { { BRIGHTNESS, 0, 0, 0, 0 }, { BRIGHTNESS, 0, 0, 0, 0 } };
	struct ext_ctrls cs = { 0x980000, 0, 0, { 0, 0 }, items };
	ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs);
	cs.count = 2;
	/* 77 is 0x4d, the value both entries of the next list must show. Naming the same control twice
	   gives two entries on one line. */
	ioctl(fd, VIDIOC_S_CTRL, (uint32_t[2]){ BRIGHTNESS, 77 });
	ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs);
	ioctl(fd, 0x40046401, &in);
	struct enum_dv e = { .index = 0 };
	ioctl(dvfd, VIDIOC_ENUM_DV_TIMINGS, &e);
	struct dv_cap cap;
	ioctl(dvfd, VIDIOC_DV_TIMINGS_CAP, &cap);
	struct event ev;
	/* Set to 0 before subscribing, so that 30 is sure to be a change and no event for the 0 is
	   queued. Flag 2 is needed because the same handle makes the change. */
	s_ctrl(fd0, BRIGHTNESS, 0, NULL);
	subscribe(fd0, 3, BRIGHTNESS, 2);
	s_ctrl(fd0, BRIGHTNESS, 30, NULL);
	dq(fd0, &ev);
	/* Prints the card's controls to the log; the last expected line relies on the 30 set above. */
	ioctl(fd0, VIDIOC_LOG_STATUS);
	/* Tracing goes off before the log is read, and before other tests use the nodes. */
	set_debug("video1", "0");
	set_debug("video0", "0");
	set_debug("video2", "0");
	close(fd);
	close(fd0);
	close(dvfd);
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof log - 1);
	log[n > 0 ? n : 0] = 0;
	/* Fragments of the log, looked up one by one and in no fixed order. The DQEVENT entry stops at
	   "sequence=" because the number and the time after it vary; the payload line has an entry of
	   its own. */
	static const char *const lines[] = {
		"video1: VIDIOC_G_INPUT: value=0\n",
		"video1: VIDIOC_S_TUNER: error -25: index=3, audmode=2\n",
		"video1: VIDIOC_QBUF: error -25: 00:00:00.00000000 index=0, type=unknown, flags=0x00000000, field=any, "
		"sequence=0, memory=(null), bytesused=0, offset/userptr=0x0, length=0\n",
		"timecode=00:00:00 type=0, flags=0x00000000, frames=0, userbits=0x00000000\n",
		"video1: VIDIOC_QBUF: error -25: 01:02:03.00000500 index=1, type=vid-cap-mplane, flags=0x00000001, "
		"field=none, sequence=7, memory=userptr\n",
		"plane 0: bytesused=100, data_offset=0x00000004, offset/userptr=0x1000, length=200\n",
		"plane 1: bytesused=300, data_offset=0x00000008, offset/userptr=0x2000, length=400\n",
		"timecode=02:03:04 type=1, flags=0x00000000, frames=5, userbits=0x11223344\n",
		"video1: VIDIOC_S_PARM: error -25: type=vid-cap, capability=0x1000, capturemode=0x0, timeperframe=1/25, "
		"extendedmode=0, readbuffers=2\n",
		"video1: VIDIOC_DECODER_CMD: error -25: cmd=1, flags=0x2\n",
		"pts=123456789\n",
		"video1: VIDIOC_DBG_G_REGISTER: error -25: type=1, name=vidtest, reg=0x10, val=0x0\n",
		"video1: VIDIOC_S_HW_FREQ_SEEK: error -25: tuner=0, type=2, seek_upward=1, wrap_around=1, spacing=50000, "
		"rangelow=1000, rangehigh=2000\n",
		"video1: VIDIOC_CREATE_BUFS: error -25: index=0, count=2, memory=mmap, type=vid-cap, width=64, height=48, "
		"pixelformat=GREY, field=none, bytesperline=64, sizeimage=3072, colorspace=1, flags 0, ycbcr_enc=0, "
		"quantization=0\n",
		"video1: VIDIOC_S_SELECTION: error -25: type=vid-cap, target=256, flags=0x1, wxh=640x480, x,y=2,3\n",
		"video1: VIDIOC_G_SLICED_VBI_CAP: error -25: type=sliced-vbi-cap, service_set=0x00001234\n",
		"line[05]=0x0010, 0x0020\n",
		"video1: VIDIOC_G_EXT_CTRLS: class=0x980000, count=0, error_idx=0\n",
		"video1: VIDIOC_G_EXT_CTRLS: class=0x980000, count=2, error_idx=2, id/val=0x980900/0x4d, "
		"id/val=0x980900/0x4d\n",
		"video1: vqx2_int ioctl 'd', dir=r-, #1 (0x40046401): error -25: driver-specific ioctl\n",
		"video2: VIDIOC_ENUM_DV_TIMINGS: index=0, type=bt-656/1120, interlaced=0, pixelclock=25175000, width=640, "
		"height=480, polarities=0x0, hfrontporch=16, hsync=96, hbackporch=48, vfrontporch=10, vsync=2, "
		"vbackporch=33, il_vfrontporch=0, il_vsync=0, il_vbackporch=0, standards=0x3, flags=0x0\n",
		"video2: VIDIOC_DV_TIMINGS_CAP: type=bt-656/1120, width=640-800, height=480-600, "
		"pixelclock=25000000-50000000, standards=0x3, capabilities=0x2\n",
		"video0: VIDIOC_DQEVENT: type=0x3, pending=0, sequence=",
		"changes=0x1, type=1, value=30, flags=0x20, minimum=0, maximum=255, step=10, default_value=128\n",
		"video0: VIDIOC_LOG_STATUS\n",
		"vidtest: Brightness: 30\n",
	};
	for (unsigned i = 0; i < sizeof lines / sizeof *lines; i++) {
		if (CHECK(strstr(log, lines[i]) != NULL, "trace line missing: %s", lines[i]))
			continue;
		/* What came instead: the last line starting the same way. */
		char key[25];
		/* Keeps the first 24 characters, enough to find a line of the same node and request. */
		snprintf(key, sizeof key, "%s", lines[i]);
		const char *got = NULL;
		/* The log also holds lines from earlier tests, so the last match is taken as the most
		   recent. */
		for (const char *p = strstr(log, key); p; p = strstr(p + 1, key))
			got = p;
		if (got)
			printf("  instead: %.*s\n", (int)strcspn(got, "\n"), got);
	}
}

static long long now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000ll + t.tv_nsec;
}

/* Guest instructions per call (400 a microsecond of virtual time), best of three. */
static long long per_call(int fd, unsigned cmd, void *arg, int rounds)
{
	/* -1 marks that no run has been timed yet; after that the shortest of three is kept, which
	   drops runs that were disturbed. */
	long long best = -1;
	for (int r = 0; r < 3; r++) {
		long long t0 = now_ns();
		for (int i = 0; i < rounds; i++)
			if (fd < 0)
				syscall(SYS_getpid);
			else
				ioctl(fd, cmd, arg);
		long long d = now_ns() - t0;
		if (best < 0 || d < best)
			best = d;
	}
	/* Nanoseconds to instructions, then per call: 1,000,000 ns over 1000 rounds are 400,000
	   instructions, 400 a call. */
	return best * 400 / 1000 / rounds;
}

/* rounds must be at least 10: the traced run below uses rounds / 10, and per_call() divides by the
   number it is given. */
static void bench(int rounds)
{
	int fd = open(NODE, O_RDWR);
	uint32_t in = 0;
	struct { uint32_t id; int32_t value; } c = { BRIGHTNESS, 5 };
	long long base = per_call(-1, 0, 0, rounds);
	printf("figure: getpid: %lld guest instructions\n", base);
	printf("figure: VIDIOC_G_INPUT (dispatch to a driver slot): %lld guest instructions\n",
	       per_call(fd, VIDIOC_G_INPUT, &in, rounds));
	printf("figure: VIDIOC_QBUF refused (not valid on the node): %lld guest instructions\n",
	       per_call(fd, VIDIOC_QBUF, (uint8_t[68]){ 0 }, rounds));
	printf("figure: VIDIOC_G_CTRL of a framework control: %lld guest instructions\n",
	       per_call(fd, VIDIOC_G_CTRL, &c, rounds));
	/* The first round takes 5 as 10 and writes 10 back into c. The later rounds therefore set the
	   value the control already holds, and the figure is mostly the cost of such an unchanged set. */
	c.value = 5;
	printf("figure: VIDIOC_S_CTRL of a framework control (a 0-255 step 10 integer): %lld guest instructions\n",
	       per_call(fd, VIDIOC_S_CTRL, &c, rounds));
	CHECK(ioctl(fd, VIDIOC_G_CTRL, &c) == 0 && c.value == 10, "bench control %d", c.value);
	close(fd);
	fd = open(NODE2, O_RDWR);
	printf("figure: VIDIOC_G_CTRL through a driver's extended slot: %lld guest instructions\n",
	       per_call(fd, VIDIOC_G_CTRL, &c, rounds));
	/* The reads before this left the second node's own value in c. */
	c.value = 5;
	printf("figure: VIDIOC_S_CTRL through a driver's extended slot: %lld guest instructions\n",
	       per_call(fd, VIDIOC_S_CTRL, &c, rounds));
	/* Measures the cost of formatting and logging a line, with a tenth of the rounds. */
	set_debug("video1", "3");
	printf("figure: VIDIOC_G_INPUT traced with its argument (dev_debug 3): %lld guest instructions\n",
	       per_call(fd, VIDIOC_G_INPUT, &in, rounds / 10));
	set_debug("video1", "0");
	close(fd);
	fd = open(NODE_DV, O_RDWR);
	struct dv_cap cap;
	printf("figure: VIDIOC_DV_TIMINGS_CAP: %lld guest instructions\n", per_call(fd, VIDIOC_DV_TIMINGS_CAP, &cap, rounds));
	struct enum_dv e = { .index = 9 };
	printf("figure: VIDIOC_ENUM_DV_TIMINGS of the last fitting mode (index 9, 26 rows checked): %lld guest "
	       "instructions\n", per_call(fd, VIDIOC_ENUM_DV_TIMINGS, &e, rounds));
	/* Confirms that the calls timed above really succeeded and returned the last mode of the list
	   in dv(). */
	CHECK(e.t.bt.width == 800 && e.t.bt.pixelclock == 49500000, "bench mode 9: %ux%u", e.t.bt.width, e.t.bt.height);
	e.index = 200;
	printf("figure: VIDIOC_ENUM_DV_TIMINGS past the end (all 111 rows): %lld guest instructions\n",
	       per_call(fd, VIDIOC_ENUM_DV_TIMINGS, &e, rounds));
	/* The failed enumeration left no usable timings in e, so mode 7 is read again; its e.t is then
	   the argument of the set. */
	e.index = 7;
	ioctl(fd, VIDIOC_ENUM_DV_TIMINGS, &e);
	printf("figure: VIDIOC_S_DV_TIMINGS of 800x600p60 (found at row 24): %lld guest instructions\n",
	       per_call(fd, VIDIOC_S_DV_TIMINGS, &e.t, rounds));
	struct dv_timings t;
	printf("figure: VIDIOC_G_DV_TIMINGS: %lld guest instructions\n", per_call(fd, VIDIOC_G_DV_TIMINGS, &t, rounds));
	close(fd);
}

/* With "race N" or "bench N" it runs just that part. Otherwise it runs the whole test, whose order
   matters: early parts rely on initial control values, and the last one removes the card, so the
   module must be loaded again before another run. */
int main(int argc, char **argv)
{
	if (argc > 2 && !strcmp(argv[1], "race")) {
		/* The group is changed first, since a process that has given up root can no longer change
		   its group. */
		if (setgid(1000) || setuid(1000))
			return 2;
		event_race(atoi(argv[2]));
		return finish("video race");
	}
	if (argc > 2 && !strcmp(argv[1], "bench")) {
		bench(atoi(argv[2]));
		return finish("video bench");
	}
	int fd = open(NODE, O_RDWR), fd2 = open(NODE2, O_RDWR);
	/* Without both nodes nothing else can be tested, so the run ends here with the failure
	   counted. */
	if (!CHECK(fd >= 0 && fd2 >= 0, "open: %s", strerror(errno)))
		return finish("video");
	/* Goes first because it expects the controls at their initial values, and it leaves automatic
	   white balance on for events(). */
	controls(fd);
	events();
	subdev();
	basics(fd2);
	enumstd(fd2);
	/* Both handles must be closed before unplug(), which expects the module to go once its own
	   file is closed. */
	close(fd);
	close(fd2);
	priorities();
	sysfs();
	/* Has to come before tracing_args(), which writes QBUF lines for the same node into the log;
	   this part checks that there are none. */
	tracing();
	tracing_args();
	dv();
	/* Opened up for the unprivileged user, as a device rule would. */
	CHECK(chmod(NODE, 0666) == 0 && chmod(NODE_DV, 0666) == 0, "chmod: %s", strerror(errno));
	/* The child gives up root for good, while the parent keeps it for removing the module at the
	   end. */
	pid_t pid = fork();
	if (pid == 0) {
		/* If the change of user fails the child stops with 2, so the hostile calls never run as
		   root and the parent reports the failure. */
		if (setgid(1000) || setuid(1000))
			_exit(2);
		hostile();
		hostile_dv();
		_exit(finish("video (uid 1000)"));
	}
	int st = 0;
	waitpid(pid, &st, 0);
	/* The child's own result arrives through its exit status. WIFEXITED also catches a child
	   killed by a signal, whose status would otherwise be misread. */
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1000 child status %x", st);
	unplug();
	return finish("video");
}
