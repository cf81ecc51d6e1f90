/* Loadable keymaps from user space: keymap entries read, changed, made and
 * removed, Unicode keysyms by keyboard mode, function-key strings moved and
 * grown (and typed), the composition table, the keycode requests, busybox's
 * dumpkmap | loadkmap round trip, other users refused, and string changes
 * racing readers and key presses on both CPUs.
 *
 *   keymaps        run everything
 */
#define _GNU_SOURCE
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
#include "uinput-keyboard.h"

#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDGKBDIACR 0x4B4A
#define KDSKBDIACR 0x4B4B
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607

#define K_HOLE 0x200
#define K_ALLOCATED 0x27e
#define K_NOSUCHMAP 0x27f
#define KEY_F6 64

struct kbentry { unsigned char kb_table, kb_index; unsigned short kb_value; };
struct kbsentry { unsigned char kb_func; char kb_string[512]; };
struct kbdiacr { unsigned char diacr, base, result; };
struct kbdiacrs { unsigned kb_cnt; struct kbdiacr kbdiacr[256]; };
struct kbdiacruc { unsigned diacr, base, result; };
struct kbdiacrsuc { unsigned kb_cnt; struct kbdiacruc kbdiacruc[256]; };
struct kbkeycode { unsigned scancode, keycode; };

static int get_ent(int tty, int table, int index)
{
	struct kbentry e = { (unsigned char)table, (unsigned char)index, 0 };
	return ioctl(tty, KDGKBENT, &e) ? -errno : e.kb_value;
}

static int set_ent(int tty, int table, int index, int value)
{
	struct kbentry e = { (unsigned char)table, (unsigned char)index, (unsigned short)value };
	return ioctl(tty, KDSKBENT, &e) ? -errno : 0;
}

static int get_str(int tty, int func, char *out)
{
	struct kbsentry s;
	memset(&s, 0, sizeof(s));
	s.kb_func = (unsigned char)func;
	int r = ioctl(tty, KDGKBSENT, &s) ? -errno : 0;
	strcpy(out, s.kb_string);
	return r;
}

static int set_str(int tty, int func, const char *str)
{
	struct kbsentry s;
	memset(&s, 0, sizeof(s));
	s.kb_func = (unsigned char)func;
	strncpy(s.kb_string, str, sizeof(s.kb_string) - 1);
	return ioctl(tty, KDSKBSENT, &s) ? -errno : 0;
}

static void entries(int tty)
{
	/* 'a' is a letter in the plain map; a missing map reads as such. */
	CHECK(get_ent(tty, 0, 30) == 0x0b61, "plain a: %#x", get_ent(tty, 0, 30));
	CHECK(get_ent(tty, 3, 0) == K_NOSUCHMAP && get_ent(tty, 3, 5) == K_HOLE, "missing map");
	/* Index 0 only tests the value. */
	CHECK(set_ent(tty, 3, 0, 0x0061) == 0 && get_ent(tty, 3, 0) == K_NOSUCHMAP, "index 0 tests");
	CHECK(set_ent(tty, 0, 30, 0x0214) == -EINVAL, "special 20 out of range");
	CHECK(set_ent(tty, 0, 30, 0x0e0b) == -EINVAL, "Braille 11 out of range");
	/* A new map: entry 0 marks it allocated, the rest are holes. */
	CHECK(set_ent(tty, 3, 30, 0x0078) == 0, "new map");
	CHECK(get_ent(tty, 3, 0) == K_ALLOCATED && get_ent(tty, 3, 30) == 0x78 && get_ent(tty, 3, 31) == K_HOLE,
	      "new map entries %#x %#x", get_ent(tty, 3, 0), get_ent(tty, 3, 30));
	CHECK(set_ent(tty, 3, 0, K_NOSUCHMAP) == 0 && get_ent(tty, 3, 0) == K_NOSUCHMAP, "map removed");
	/* The plain map is never removed; a built-in one is detached. */
	CHECK(set_ent(tty, 0, 0, K_NOSUCHMAP) == 0 && get_ent(tty, 0, 30) == 0x0b61, "plain map stays");
	int saved[256];
	for (int k = 1; k < 256; k++)
		saved[k] = get_ent(tty, 12, k);
	CHECK(set_ent(tty, 12, 0, K_NOSUCHMAP) == 0 && get_ent(tty, 12, 0) == K_NOSUCHMAP, "built-in map detached");
	int same = 1;
	for (int k = 1; k < 256; k++)
		same &= set_ent(tty, 12, k, saved[k]) == 0;
	for (int k = 1; k < 256; k++)
		same &= get_ent(tty, 12, k) == saved[k];
	CHECK(same && get_ent(tty, 12, 0) == K_ALLOCATED, "map made again");
	/* Unicode keysyms: only in Unicode mode. */
	int mode = -1;
	ioctl(tty, KDGKBMODE, &mode);
	CHECK(ioctl(tty, KDSKBMODE, K_UNICODE) == 0 && set_ent(tty, 0, KEY_X, 0xf0e9) == 0 &&
	      get_ent(tty, 0, KEY_X) == 0xf0e9, "unicode keysym");
	CHECK(ioctl(tty, KDSKBMODE, K_XLATE) == 0 && get_ent(tty, 0, KEY_X) == K_HOLE &&
	      set_ent(tty, 0, KEY_X, 0xf0e8) == -EINVAL, "unicode keysym in translate mode");
	CHECK(ioctl(tty, KDSKBMODE, K_UNICODE) == 0, "back to unicode");
}

static void typing(int tty, int ui)
{
	char buf[600];
	struct termios old = raw_input(tty, 3);
	/* The changed key types its new character. */
	tap(ui, KEY_X);
	int n = typed(tty, buf, sizeof(buf));
	CHECK(n == 2 && !memcmp(buf, "\303\251", 2), "typed %d bytes", n);
	/* A Unicode keysym types its UTF-8 form in translate mode too. */
	CHECK(ioctl(tty, KDSKBMODE, K_XLATE) == 0, "translate mode");
	tap(ui, KEY_X);
	n = typed(tty, buf, sizeof(buf));
	CHECK(n == 2 && !memcmp(buf, "\303\251", 2), "typed %d bytes in translate mode", n);
	CHECK(ioctl(tty, KDSKBMODE, K_UNICODE) == 0, "unicode mode again");
	CHECK(set_ent(tty, 0, KEY_X, 0x0b78) == 0, "x restored");
	/* A function key sends its new string. */
	CHECK(set_str(tty, 5, "hello") == 0, "F6 string");
	tap(ui, KEY_F6);
	n = typed(tty, buf, sizeof(buf));
	CHECK(n == 5 && !memcmp(buf, "hello", 5), "F6 typed %d: %s", n, buf);
	CHECK(set_str(tty, 5, "\033[17~") == 0, "F6 restored");
	tcsetattr(tty, TCSANOW, &old);
}

static void strings(int tty)
{
	static const char *const defaults[30] = {
		"\033[[A", "\033[[B", "\033[[C", "\033[[D", "\033[[E", "\033[17~", "\033[18~", "\033[19~", "\033[20~",
		"\033[21~", "\033[23~", "\033[24~", "\033[25~", "\033[26~", "\033[28~", "\033[29~", "\033[31~", "\033[32~",
		"\033[33~", "\033[34~", "\033[1~", "\033[2~", "\033[3~", "\033[4~", "\033[5~", "\033[6~", "\033[M", "", "",
		"\033[P",
	};
	char got[600];
	int same = 1;
	for (int i = 0; i < 30; i++)
		same &= get_str(tty, i, got) == 0 && !strcmp(got, defaults[i]);
	CHECK(same, "default strings");
	CHECK(get_str(tty, 50, got) == 0 && got[0] == 0, "no string: empty");
	/* Inserted before the next function's string; every other unchanged. */
	CHECK(set_str(tty, 27, "help!") == 0 && get_str(tty, 27, got) == 0 && !strcmp(got, "help!"), "27: %s", got);
	CHECK(set_str(tty, 0, "") == 0 && get_str(tty, 0, got) == 0 && got[0] == 0, "F1 emptied");
	/* Growing past the buffer moves every string to a larger one. */
	char big[512];
	memset(big, 'b', 400);
	big[400] = 0;
	CHECK(set_str(tty, 100, big) == 0 && get_str(tty, 100, got) == 0 && !strcmp(got, big), "400 bytes");
	memset(big, 'c', 511);
	big[511] = 0;
	CHECK(set_str(tty, 200, big) == 0 && get_str(tty, 200, got) == 0 && strlen(got) == 511, "511 bytes");
	same = 1;
	for (int i = 1; i < 30; i++)
		same &= get_str(tty, i, got) == 0 && !strcmp(got, i == 27 ? "help!" : defaults[i]);
	CHECK(same, "others kept through the moves");
	/* A string of 512 bytes is cut to 511. */
	struct kbsentry s;
	memset(&s, 'd', sizeof(s));
	s.kb_func = 201;
	CHECK(ioctl(tty, KDSKBSENT, &s) == 0 && get_str(tty, 201, got) == 0 && strlen(got) == 511, "cut: %zu",
	      strlen(got));
	CHECK(set_str(tty, 0, defaults[0]) == 0 && set_str(tty, 27, "") == 0 && set_str(tty, 100, "") == 0 &&
	      set_str(tty, 200, "") == 0 && set_str(tty, 201, "") == 0, "restored");
}

static void composition(int tty)
{
	static struct kbdiacrsuc saved, uc;
	static struct kbdiacrs d8;
	CHECK(ioctl(tty, KDGKBDIACRUC, &saved) == 0 && saved.kb_cnt == 68, "68 rules: %u", saved.kb_cnt);
	CHECK(saved.kbdiacruc[0].diacr == '`' && saved.kbdiacruc[0].base == 'A' && saved.kbdiacruc[0].result == 0xc0,
	      "first rule");
	CHECK(ioctl(tty, KDGKBDIACR, &d8) == 0 && d8.kb_cnt == 68 && d8.kbdiacr[0].result == 0xc0, "8-bit rules");
	memset(&uc, 0, sizeof(uc));
	uc.kb_cnt = 256;
	CHECK(ioctl(tty, KDSKBDIACRUC, &uc) == -1 && errno == EINVAL, "256 rules: errno %d", errno);
	uc.kb_cnt = 255;
	for (int i = 0; i < 255; i++)
		uc.kbdiacruc[i] = (struct kbdiacruc){ '^', (unsigned)('A' + i % 26), 0x100u + (unsigned)i };
	CHECK(ioctl(tty, KDSKBDIACRUC, &uc) == 0, "255 rules");
	CHECK(ioctl(tty, KDGKBDIACR, &d8) == 0 && d8.kb_cnt == 255 && d8.kbdiacr[3].result == 0xff &&
	      d8.kbdiacr[3].base == 'D', "no 8-bit form reads as 0xff");
	d8.kb_cnt = 1;
	d8.kbdiacr[0] = (struct kbdiacr){ '~', 'n', 0xf1 };
	CHECK(ioctl(tty, KDSKBDIACR, &d8) == 0 && ioctl(tty, KDGKBDIACRUC, &uc) == 0 && uc.kb_cnt == 1 &&
	      uc.kbdiacruc[0].result == 0xf1, "8-bit rule set");
	d8.kb_cnt = 0;
	CHECK(ioctl(tty, KDSKBDIACR, &d8) == 0 && ioctl(tty, KDGKBDIACRUC, &uc) == 0 && uc.kb_cnt == 0, "emptied");
	CHECK(ioctl(tty, KDSKBDIACRUC, &saved) == 0, "restored");
	/* Keycodes: the uinput keyboard keeps no scancode table. */
	struct kbkeycode kc = { 30, 0 };
	CHECK(ioctl(tty, KDGETKEYCODE, &kc) == -1, "no scancode table");
}

/* busybox's keymap dump loads back: a changed key returns with the file,
 * and loading a dump and dumping again is stable. */
static void dump_and_load(int tty)
{
	mkdir("/tmp", 0777);
	CHECK(set_ent(tty, 0, KEY_X, 0x0b79) == 0 && system("dumpkmap > /tmp/kmap1") == 0, "dump");
	CHECK(set_ent(tty, 0, KEY_X, 0x0b78) == 0, "x again");
	CHECK(system("loadkmap < /tmp/kmap1 && dumpkmap > /tmp/kmap2 && loadkmap < /tmp/kmap2 && dumpkmap > /tmp/kmap3 "
		     "&& cmp /tmp/kmap2 /tmp/kmap3") == 0,
	      "load, dump, load, dump");
	CHECK(get_ent(tty, 0, KEY_X) == 0x0b79, "key from the file: %#x", get_ent(tty, 0, KEY_X));
	struct stat st;
	CHECK(stat("/tmp/kmap1", &st) == 0 && st.st_size == 7 + 256 + 10 * 256, "keymap file of %ld bytes",
	      (long)st.st_size);
	/* The maps the load made where the dump had none go again. */
	CHECK(set_ent(tty, 0, KEY_X, 0x0b78) == 0 && set_ent(tty, 6, 0, K_NOSUCHMAP) == 0 &&
	      set_ent(tty, 9, 0, K_NOSUCHMAP) == 0 && set_ent(tty, 10, 0, K_NOSUCHMAP) == 0, "restored");
}

static void unprivileged(int tty)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		char got[600];
		static struct kbdiacrs d8;
		int ok = get_ent(tty, 0, 30) == 0x0b61;
		ok &= set_ent(tty, 0, 30, 0x0078) == -EPERM;
		ok &= set_ent(tty, 0, 0, K_NOSUCHMAP) == -EPERM;
		ok &= get_str(tty, 1, got) == 0 && !strcmp(got, "\033[[B");
		ok &= set_str(tty, 1, "rm -rf /\r") == -EPERM;
		ok &= ioctl(tty, KDGKBDIACR, &d8) == 0;
		ok &= ioctl(tty, KDSKBDIACR, &d8) == -1 && errno == EPERM;
		struct kbkeycode kc = { 30, 31 };
		ok &= ioctl(tty, KDSETKEYCODE, &kc) == -1 && errno == EPERM;
		/* Bad pointers. */
		static const unsigned long ptrs[] = { 0, 1, 0x10, 0x7ffffff0, 0x80000000, 0xfffffff0 };
		static const unsigned cmds[] = { KDGKBENT, KDGKBSENT, KDGKBDIACR, KDGKBDIACRUC, KDGETKEYCODE };
		for (unsigned c = 0; c < sizeof(cmds) / sizeof(cmds[0]); c++)
			for (unsigned a = 0; a < sizeof(ptrs) / sizeof(ptrs[0]); a++)
				ok &= ioctl(tty, cmds[c], ptrs[a]) == -1;
		ok &= get_str(tty, 1, got) == 0 && !strcmp(got, "\033[[B") && get_ent(tty, 0, 30) == 0x0b61;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged: status %#x", status);
}

/* String changes against readers and key presses on the other CPU: every
 * reader sees each string whole, and the neighbours never change. */
static void races(int tty, int ui)
{
	pid_t pids[3];
	for (int k = 0; k < 3; k++) {
		pids[k] = fork();
		if (pids[k])
			continue;
		int ok = 1;
		char got[600], big[300];
		memset(big, 'z', 299);
		big[299] = 0;
		for (int i = 0; i < 200; i++) {
			if (k == 0) {
				ok &= set_str(tty, 5, i & 1 ? big : "short") == 0;
				ok &= set_str(tty, 120 + (i & 7), i & 2 ? big : "") == 0;
			} else if (k == 1) {
				ok &= get_str(tty, 6, got) == 0 && !strcmp(got, "\033[18~");
				ok &= get_str(tty, 5, got) == 0 && (!strcmp(got, "short") || !strcmp(got, big) ||
								    !strcmp(got, "\033[17~"));
			} else {
				tap(ui, KEY_F6);
			}
		}
		_exit(ok ? 0 : 1);
	}
	int ok = 1;
	for (int k = 0; k < 3; k++) {
		int status = -1;
		waitpid(pids[k], &status, 0);
		ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}
	CHECK(ok, "strings seen whole under the race");
	char got[600];
	CHECK(set_str(tty, 5, "\033[17~") == 0 && get_str(tty, 6, got) == 0 && !strcmp(got, "\033[18~"), "after");
	for (int i = 120; i < 128; i++)
		set_str(tty, i, "");
	tcflush(tty, TCIFLUSH);
}

int main(void)
{
	if (access("/dev/tty1", F_OK))
		mknod("/dev/tty1", S_IFCHR | 0600, makedev(4, 1));
	if (access("/dev/tty0", F_OK))
		mknod("/dev/tty0", S_IFCHR | 0600, makedev(4, 0));
	if (access("/dev/uinput", F_OK))
		mknod("/dev/uinput", S_IFCHR | 0600, makedev(10, 223));
	int tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!CHECK(tty >= 0, "open /dev/tty1: errno %d", errno))
		return finish("keymaps");
	/* Keys go to the visible console. */
	CHECK(ioctl(tty, VT_ACTIVATE, 1) == 0 && ioctl(tty, VT_WAITACTIVE, 1) == 0, "console 1 in front");
	int ui = uinput_keyboard();
	CHECK(ui >= 0, "uinput keyboard: errno %d", errno);
	entries(tty);
	if (ui >= 0)
		typing(tty, ui);
	strings(tty);
	composition(tty);
	dump_and_load(tty);
	unprivileged(tty);
	if (ui >= 0)
		races(tty, ui);
	close(ui);
	close(tty);
	return finish("keymaps");
}
