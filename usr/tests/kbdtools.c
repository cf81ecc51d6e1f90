/* The console keyboard driven by kbd's own tools with a uinput keyboard:
 * dumpkeys | loadkeys reads back the same tables, a loaded keymap changes
 * what a key types into /dev/tty1, setleds reaches the keyboard's LEDs,
 * showkey sees scancodes and key codes, chvt waits for the switch, and the
 * tools and hostile requests of another user change nothing.
 *
 *   kbdtools        run everything
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "uinput-keyboard.h"

#define KDGETLED 0x4B31
#define KDSETLED 0x4B32
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDSKBDIACR 0x4B4B
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB
#define VT_GETSTATE 0x5603
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607

#define K_NOSUCHMAP 0x27f
#define EV_LED 0x11
#define KEY_F6 64

struct kbentry { unsigned char kb_table, kb_index; unsigned short kb_value; };
struct kbsentry { unsigned char kb_func; char kb_string[512]; };
struct vt_stat { unsigned short v_active, v_signal, v_state; };

static int get_ent(int tty, int table, int index)
{
	struct kbentry e = { (unsigned char)table, (unsigned char)index, 0 };
	return ioctl(tty, KDGKBENT, &e) ? -errno : e.kb_value;
}

static int sh(const char *cmd)
{
	int st = system(cmd);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

/* The whole of a small file, zero-terminated. */
static int slurp(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY), total = 0, n;
	if (fd < 0)
		return -1;
	while (total < size - 1 && (n = read(fd, buf + total, size - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = 0;
	return total;
}

static int active_console(int tty)
{
	struct vt_stat st;
	return ioctl(tty, VT_GETSTATE, &st) ? -errno : st.v_active;
}

/* The console's keymaps, function strings and composition rules as the
 * keyboard requests read them. */
struct tables {
	int present[256];
	unsigned short map[256][256];
	char strings[256][512];
	struct { unsigned cnt; unsigned rules[256][3]; } diacr;
};

static void read_tables(int tty, struct tables *t)
{
	memset(t, 0, sizeof(*t));
	for (int m = 0; m < 256; m++) {
		t->present[m] = get_ent(tty, m, 0) != K_NOSUCHMAP;
		for (int k = 0; t->present[m] && k < 256; k++)
			t->map[m][k] = (unsigned short)get_ent(tty, m, k);
	}
	struct kbsentry s;
	for (int f = 0; f < 256; f++) {
		s.kb_func = (unsigned char)f;
		if (ioctl(tty, KDGKBSENT, &s) == 0)
			memcpy(t->strings[f], s.kb_string, sizeof(s.kb_string));
	}
	ioctl(tty, KDGKBDIACRUC, &t->diacr);
}

/* One keysym in two forms: an ASCII character as a Unicode keysym (which
 * the tools' files name as they name the Latin one) or as a Latin one. */
static int same_keysym(unsigned a, unsigned b)
{
	if ((a & 0xff00) == 0xf000 && a < 0xf080)
		a &= 0xff;
	if ((b & 0xff00) == 0xf000 && b < 0xf080)
		b &= 0xff;
	return a == b;
}

/* Where two reads of the tables differ, other than where a dump's line of
 * one keysym filled a hole (the tools' file format writes a key whose only
 * bindings are those of some maps as a line of one keysym and exceptions,
 * and a line of one keysym binds it in every map): the first difference,
 * or "" when none. */
static const char *tables_differ(const struct tables *a, const struct tables *b)
{
	static char what[100];
	for (int m = 0; m < 256; m++) {
		if (a->present[m] != b->present[m]) {
			snprintf(what, sizeof(what), "map %d %s", m, a->present[m] ? "gone" : "made");
			return what;
		}
		for (int k = 1; a->present[m] && k < 256; k++)
			if (!same_keysym(a->map[m][k], b->map[m][k]) && !(a->map[m][k] == 0x200 && b->map[m][k] == b->map[0][k])) {
				snprintf(what, sizeof(what), "map %d key %d: %#x then %#x", m, k, a->map[m][k], b->map[m][k]);
				return what;
			}
	}
	for (int f = 0; f < 256; f++)
		if (strcmp(a->strings[f], b->strings[f])) {
			snprintf(what, sizeof(what), "string %d", f);
			return what;
		}
	if (a->diacr.cnt != b->diacr.cnt || memcmp(a->diacr.rules, b->diacr.rules, a->diacr.cnt * 12))
		return "composition rules";
	return "";
}

/* dumpkeys | loadkeys: after a keymap changed keys, strings and composition
 * rules, loading the first dump brings back the tables it was made from,
 * and a dump of a loaded dump loads back to itself byte for byte. */
static void round_trip(int tty)
{
	static struct tables before, after;
	read_tables(tty, &before);
	CHECK(sh("dumpkeys -C /dev/tty1 > /tmp/kbd-dump1") == 0, "dumpkeys");
	static char buf[40000];
	CHECK(slurp("/tmp/kbd-dump1", buf, sizeof(buf)) > 1000, "dump of %zu bytes", strlen(buf));
	static const char *const lines[] = { "keycode  30 = +a", "string F6 = \"\\033[17~\"", "compose '`' 'A' to " };
	for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
		CHECK(strstr(buf, lines[i]), "no %s in the dump", lines[i]);
	CHECK(sh("printf 'keymaps 0-2,4-5,8,12\\nkeycode 16 = +z\\nstring F6 = \"changed\"\\n"
		 "compose \\047^\\047 \\047e\\047 to \\047x\\047\\n' | loadkeys -C /dev/tty1") == 0, "partial load");
	read_tables(tty, &after);
	CHECK(after.map[0][16] == 0x0b7a && !strcmp(after.strings[5], "changed") && after.diacr.cnt == 1,
	      "partial load: q %#x, F6 %s, %u rules", after.map[0][16], after.strings[5], after.diacr.cnt);
	CHECK(sh("loadkeys -C /dev/tty1 < /tmp/kbd-dump1") == 0, "dump loaded");
	read_tables(tty, &after);
	const char *d = tables_differ(&before, &after);
	CHECK(!*d, "tables after loading the dump: %s", d);
	CHECK(sh("dumpkeys -C /dev/tty1 | loadkeys -C /dev/tty1 && dumpkeys -C /dev/tty1 > /tmp/kbd-dump2 && "
		 "dumpkeys -C /dev/tty1 | loadkeys -C /dev/tty1 && dumpkeys -C /dev/tty1 | cmp - /tmp/kbd-dump2") == 0,
	      "dumpkeys | loadkeys is stable");
	read_tables(tty, &before);
	d = tables_differ(&after, &before);
	CHECK(!*d, "tables after dumpkeys | loadkeys: %s", d);
	/* The same in translate mode, where the Unicode keysyms read as holes. */
	int mode = -1;
	CHECK(ioctl(tty, KDGKBMODE, &mode) == 0 && ioctl(tty, KDSKBMODE, K_XLATE) == 0, "translate mode");
	read_tables(tty, &before);
	CHECK(sh("dumpkeys -C /dev/tty1 | loadkeys -C /dev/tty1") == 0, "dumpkeys | loadkeys in translate mode");
	read_tables(tty, &after);
	d = tables_differ(&before, &after);
	CHECK(!*d, "tables after dumpkeys | loadkeys in translate mode: %s", d);
	CHECK(ioctl(tty, KDSKBMODE, mode) == 0, "mode back");
}

/* dumpkeys -i finds the largest value of every key type by trying each
 * at index 0, which only tests a value and changes nothing. */
static void summary(int tty)
{
	static const unsigned max[15] = { 255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10 };
	char want[600] = "ranges of action codes supported by kernel:\n", out[4000];
	for (int t = 0; t < 15; t++)
		snprintf(want + strlen(want), sizeof(want) - strlen(want), "\t0x%04x - 0x%04x\n", t << 8, t << 8 | max[t]);
	int plain0 = get_ent(tty, 0, 0);
	CHECK(sh("dumpkeys -C /dev/tty1 -i > /tmp/kbd-info") == 0 && slurp("/tmp/kbd-info", out, sizeof(out)) > 0 &&
	      strstr(out, want) && strstr(out, "number of keymaps in actual use:                 7\n"),
	      "dumpkeys -i: %s", out);
	CHECK(get_ent(tty, 0, 0) == plain0, "plain map entry 0 %#x, was %#x", get_ent(tty, 0, 0), plain0);
}

/* A loaded keymap changes what keys type: a letter, a key in a map the load
 * made, a function string and a composed character through a dead key. */
static void typing(int tty, int ui)
{
	CHECK(sh("dumpkeys -C /dev/tty1 > /tmp/kbd-before") == 0, "dump before");
	CHECK(sh("printf 'keymaps 0-2,4-5,8,12,64\\nkeycode 45 = q\\nkeycode 46 = dead_circumflex\\n"
		 "string F6 = \"from loadkeys\"\\nkeycode 64 = F6\\n"
		 "compose \\047^\\047 \\047a\\047 to U+0175\\n' | loadkeys -C /dev/tty1") == 0, "load");
	char buf[200];
	struct termios old = raw_input(tty, 3);
	tap(ui, KEY_X);
	int n = typed(tty, buf, sizeof(buf));
	CHECK(n == 1 && buf[0] == 'q', "x types %d bytes: %s", n, buf);
	tap(ui, KEY_F6);
	n = typed(tty, buf, sizeof(buf));
	CHECK(n == 13 && !memcmp(buf, "from loadkeys", 13), "F6 types %d: %s", n, buf);
	tap(ui, KEY_C);
	tap(ui, KEY_A);
	n = typed(tty, buf, sizeof(buf));
	CHECK(n == 2 && !memcmp(buf, "\305\265", 2), "dead key then a: %d bytes %02x", n, (unsigned char)buf[0]);
	tcsetattr(tty, TCSANOW, &old);
	CHECK(sh("loadkeys -C /dev/tty1 < /tmp/kbd-before && dumpkeys -C /dev/tty1 | cmp -s - /tmp/kbd-before") == 0,
	      "restored");
	/* The map that only the load made is gone again after restoring. */
	CHECK(get_ent(tty, 64, 0) == K_NOSUCHMAP, "map 64 removed: %#x", get_ent(tty, 64, 0));
}

/* The keyboard's LEDs 0 to 2 as bits after the LED events it received
 * until none came for a while (the input core sends changes only), or -1
 * when none came at all. */
static int leds_seen(int ui)
{
	static int leds;
	struct ev e;
	struct pollfd p = { ui, POLLIN, 0 };
	int seen = 0;
	while (poll(&p, 1, 300) == 1 && read(ui, &e, sizeof(e)) == sizeof(e)) {
		if (e.type != EV_LED || e.code > 2)
			continue;
		seen = 1;
		leds = e.value ? leds | (1 << e.code) : leds & ~(1 << e.code);
	}
	return seen ? leds : -1;
}

/* setleds: -L shows a pattern on the LEDs alone; without it the console's
 * flags change (and the LEDs follow); -D changes the defaults. */
static void led_tool(int tty, int ui)
{
	leds_seen(ui);
	CHECK(sh("setleds -L +num +caps < /dev/tty1") == 0, "setleds -L");
	/* Num Lock is LED 0, Caps Lock LED 1, Scroll Lock LED 2. */
	int leds = leds_seen(ui);
	CHECK(leds == 3, "LEDs after -L +num +caps: %d", leds);
	unsigned char state = 0;
	CHECK(ioctl(tty, KDGETLED, &state) == 0 && state == 6, "KDGETLED %#x", state);
	CHECK(sh("setleds -L -caps < /dev/tty1") == 0 && leds_seen(ui) == 1, "caps off");
	CHECK(sh("setleds -L < /dev/tty1") == 0, "back to the flags");
	leds_seen(ui);
	CHECK(sh("setleds +scroll < /dev/tty1") == 0, "setleds +scroll");
	leds = leds_seen(ui);
	CHECK(leds == 4, "LEDs after +scroll: %d", leds);
	CHECK(sh("setleds < /dev/tty1 | grep -q 'ScrollLock on'") == 0, "setleds reports the flag");
	CHECK(sh("setleds -D +num < /dev/tty1 && setleds -F < /dev/tty1 | grep -q 'NumLock on'") == 0, "defaults");
	CHECK(sh("setleds -D -num -scroll < /dev/tty1") == 0, "flags back off");
	leds = leds_seen(ui);
	CHECK(leds == 0, "LEDs off: %d", leds);
}

/* showkey in one of its modes while keys are typed: its output. */
static int showkey(int tty, int ui, const char *mode, int want_mode, const int *keys, int nkeys, char *out, int size)
{
	int orig = -1;
	ioctl(tty, KDGKBMODE, &orig);
	char cmd[100];
	snprintf(cmd, sizeof(cmd), "exec showkey %s < /dev/tty1 > /tmp/kbd-showkey 2>&1", mode);
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", cmd, (char *)0);
		_exit(127);
	}
	int m = -1;
	for (int i = 0; i < 200 && m != want_mode; i++) {
		usleep(20000);
		ioctl(tty, KDGKBMODE, &m);
	}
	CHECK(m == want_mode, "showkey %s mode %d", mode, m);
	for (int i = 0; i < nkeys; i++)
		tap(ui, keys[i]);
	/* Stopped once it has read them, it puts the mode back (as it does
	 * on its own 10 s after the last key). */
	usleep(500000);
	kill(pid, SIGTERM);
	int st = -1;
	waitpid(pid, &st, 0);
	ioctl(tty, KDGKBMODE, &m);
	CHECK(m == orig, "mode %d back to %d", m, orig);
	return WIFEXITED(st) && slurp("/tmp/kbd-showkey", out, size) > 0;
}

static void showkey_modes(int tty, int ui)
{
	char out[2000];
	static const int keys[] = { KEY_A, KEY_UP, KEY_300 };
	/* Raw: the PC scancodes, 0xe0 before the extended ones; a key code
	 * without a scancode sends nothing. */
	if (CHECK(showkey(tty, ui, "-s", K_RAW, keys, 3, out, sizeof(out)), "showkey -s")) {
		char flat[2000];
		int j = 0;
		for (int i = 0; out[i]; i++)
			if (out[i] != '\n')
				flat[j++] = out[i];
		flat[j] = 0;
		CHECK(strstr(flat, "0x1e 0x9e 0xe0 0x48 0xe0 0xc8 ") != NULL, "raw: %s", out);
	}
	/* Medium raw: key codes, three bytes for one above 127. */
	if (CHECK(showkey(tty, ui, "-k", K_MEDIUMRAW, keys, 3, out, sizeof(out)), "showkey -k"))
		CHECK(strstr(out, "keycode  30 press\nkeycode  30 release\nkeycode 103 press\nkeycode 103 release\n"
				  "keycode 300 press\nkeycode 300 release\n") != NULL,
		      "medium raw: %s", out);
}

/* chvt switches and returns only once the console is in front; a waiter on
 * another console wakes when chvt reaches it. */
static void switching(int tty)
{
	CHECK(sh("chvt 2") == 0 && active_console(tty) == 2, "chvt 2: %d", active_console(tty));
	pid_t pid = fork();
	if (pid == 0)
		_exit(ioctl(tty, VT_WAITACTIVE, 3) == 0 && active_console(tty) == 3 ? 0 : 1);
	usleep(100000);
	int st = -1;
	CHECK(waitpid(pid, &st, WNOHANG) == 0, "waiter still waiting");
	CHECK(sh("chvt 3") == 0, "chvt 3");
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "waiter woke on 3: %#x", st);
	CHECK(sh("chvt 64") != 0 && active_console(tty) == 3, "chvt 64 refused");
	CHECK(sh("chvt 1") == 0 && active_console(tty) == 1, "back to 1");
}

/* Another user: the tools fail and the tables stay; hostile requests get
 * errors. */
static void other_user(int tty)
{
	CHECK(sh("dumpkeys -C /dev/tty1 > /tmp/kbd-root") == 0, "dump");
	chmod("/dev/tty1", 0666);
	chmod("/tmp/kbd-root", 0644);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		int ok = 1, fd = open("/dev/tty1", O_RDWR | O_NOCTTY);
		ok &= fd >= 0;
		/* Reading is allowed; loading is not, and says so. */
		ok &= sh("dumpkeys -C /dev/tty1 | cmp -s - /tmp/kbd-root") == 0;
		ok &= sh("echo 'keycode 30 = b' | loadkeys -C /dev/tty1 2>/dev/null") != 0;
		ok &= sh("loadkeys -C /dev/tty1 < /tmp/kbd-root 2>/dev/null") != 0;
		ok &= sh("setleds -D +caps < /dev/tty1 2>/dev/null") != 0;
		/* Every table and index, set and removed. */
		for (int t = 0; t < 256; t += 51)
			for (int i = 0; i < 256; i += 85) {
				struct kbentry e = { (unsigned char)t, (unsigned char)i, K_NOSUCHMAP };
				ok &= ioctl(fd, KDSKBENT, &e) == -1 && errno == EPERM;
				e.kb_value = 0x0b62;
				ok &= ioctl(fd, KDSKBENT, &e) == -1 && errno == EPERM;
			}
		struct kbsentry s;
		memset(&s, 'x', sizeof(s));
		for (int f = 0; f < 256; f += 85) {
			s.kb_func = (unsigned char)f;
			ok &= ioctl(fd, KDSKBSENT, &s) == -1 && errno == EPERM;
		}
		static unsigned char diacr[4 + 3 * 256];
		for (unsigned cnt = 0; cnt < 600; cnt += 255) {
			memcpy(diacr, &cnt, 4);
			ok &= ioctl(fd, KDSKBDIACR, diacr) == -1 && errno == EPERM;
			ok &= ioctl(fd, KDSKBDIACRUC, diacr) == -1 && errno == EPERM;
		}
		ok &= ioctl(fd, KDSETLED, 7) == -1 && errno == EPERM;
		ok &= ioctl(fd, KDSKBMODE, K_RAW) == -1 && errno == EPERM;
		/* Reads of every table and function number. */
		for (int t = 0; t < 256; t++)
			ok &= get_ent(fd, t, 255) >= 0;
		for (int f = 0; f < 256; f += 17) {
			s.kb_func = (unsigned char)f;
			ok &= ioctl(fd, KDGKBSENT, &s) == 0 && strlen(s.kb_string) < 512;
		}
		_exit(ok ? 0 : 1);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "other user: %#x", st);
	chmod("/dev/tty1", 0600);
	CHECK(sh("dumpkeys -C /dev/tty1 | cmp -s - /tmp/kbd-root") == 0, "tables unchanged");
	CHECK(get_ent(tty, 0, 30) == 0x0b61, "a still a");
}

int main(void)
{
	static const struct { const char *path; int major, minor; } nodes[] = {
		{ "/dev/tty0", 4, 0 }, { "/dev/tty1", 4, 1 }, { "/dev/tty2", 4, 2 },
		{ "/dev/tty3", 4, 3 }, { "/dev/uinput", 10, 223 },
	};
	for (unsigned i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++)
		if (access(nodes[i].path, F_OK))
			mknod(nodes[i].path, S_IFCHR | 0600, makedev(nodes[i].major, nodes[i].minor));
	mkdir("/tmp", 01777);
	/* The test image keeps the tools beside the test programs, ahead of
	 * busybox's applets of the same names. */
	char path[512];
	snprintf(path, sizeof(path), "/usr/lib/ulvek-tests/kbd:%s", getenv("PATH") ? getenv("PATH") : "/bin:/usr/bin");
	setenv("PATH", path, 1);
	int tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!CHECK(tty >= 0, "open /dev/tty1: errno %d", errno))
		return finish("kbdtools");
	CHECK(ioctl(tty, VT_ACTIVATE, 1) == 0 && ioctl(tty, VT_WAITACTIVE, 1) == 0, "console 1 in front");
	int ui = uinput_keyboard();
	CHECK(ui >= 0, "uinput keyboard: errno %d", errno);
	round_trip(tty);
	summary(tty);
	switching(tty);
	other_user(tty);
	if (ui >= 0) {
		typing(tty, ui);
		led_tool(tty, ui);
		showkey_modes(tty, ui);
	}
	close(ui);
	close(tty);
	return finish("kbdtools");
}
