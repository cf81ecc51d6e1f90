/* A keyboard made through uinput for the box's console tests: typing keys
 * and reading what the console's terminal received. */
#ifndef ULVEK_TEST_UINPUT_KEYBOARD_H
#define ULVEK_TEST_UINPUT_KEYBOARD_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

/* Raw input that a read waits for at most tenths / 10 s, with pending
 * input dropped; the settings before. */
static struct termios raw_input(int tty, int tenths)
{
	struct termios old, raw;
	tcgetattr(tty, &old);
	raw = old;
	cfmakeraw(&raw);
	raw.c_cc[VMIN] = 0;
	raw.c_cc[VTIME] = tenths;
	tcsetattr(tty, TCSANOW, &raw);
	tcflush(tty, TCIFLUSH);
	return old;
}

struct ev { int tv_sec, tv_usec; unsigned short type, code; int value; };
struct uinput_setup_record { char name[80]; unsigned short id[4]; unsigned ff; int abs[4][64]; };
#define UI_SET_EVBIT 0x80045564
#define UI_SET_KEYBIT 0x80045565
#define UI_SET_LEDBIT 0x80045569
#define UI_DEV_CREATE 0x20005501
#define KDGKBMODE 0x4b44
#define KDSKBMODE 0x4b45
#define KDGKBLED 0x4b64
#define KDSKBLED 0x4b65
enum { K_RAW = 0, K_XLATE = 1, K_MEDIUMRAW = 2, K_UNICODE = 3 };
enum { KEY_ESC = 1, KEY_A = 30, KEY_X = 45, KEY_C = 46, KEY_ENTER = 28, KEY_LEFTSHIFT = 42, KEY_LEFTCTRL = 29,
       KEY_LEFTALT = 56, KEY_CAPSLOCK = 58, KEY_F1 = 59, KEY_KP5 = 76, KEY_KP6 = 77, KEY_UP = 103, KEY_300 = 300 };

static int uinput_keyboard(void)
{
	int ui = open("/dev/uinput", O_RDWR);
	if (ui < 0)
		return -1;
	ioctl(ui, UI_SET_EVBIT, 1);
	ioctl(ui, UI_SET_EVBIT, 0x11);
	for (int k = 1; k < 128; k++)
		ioctl(ui, UI_SET_KEYBIT, k);
	ioctl(ui, UI_SET_KEYBIT, KEY_300);
	ioctl(ui, UI_SET_LEDBIT, 0);
	ioctl(ui, UI_SET_LEDBIT, 1);
	ioctl(ui, UI_SET_LEDBIT, 2);
	struct uinput_setup_record u;
	memset(&u, 0, sizeof(u));
	strcpy(u.name, "ulvek console keyboard");
	u.id[0] = 6;
	if (write(ui, &u, sizeof(u)) != sizeof(u) || ioctl(ui, UI_DEV_CREATE)) {
		close(ui);
		return -1;
	}
	return ui;
}

static void key(int ui, int code, int value)
{
	struct ev e[2] = { { 0, 0, 1, code, value }, { 0, 0, 0, 0, 0 } };
	if (write(ui, e, sizeof(e)) != sizeof(e))
		printf("vt: key write failed: errno %d\n", errno);
}

static void tap(int ui, int code)
{
	key(ui, code, 1);
	key(ui, code, 0);
}

/* What the console's terminal received, waiting a little for the flip. */
static int typed(int tty, char *buf, int size)
{
	int total = 0, n;
	while (total < size - 1 && (n = read(tty, buf + total, size - 1 - total)) > 0)
		total += n;
	buf[total] = 0;
	return total;
}

#endif
