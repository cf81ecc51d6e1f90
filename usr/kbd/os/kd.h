/* Console keyboard and display requests of the box's virtual consoles, as
 * the console tools include them. */
#ifndef ULVEK_KBD_KD_H
#define ULVEK_KBD_KD_H

/* Sound, LEDs and display mode. */
#define KIOCSOUND   0x4B2F
#define KDMKTONE    0x4B30
#define KDGETLED    0x4B31
#define KDSETLED    0x4B32
#define LED_SCR     0x01
#define LED_NUM     0x02
#define LED_CAP     0x04

#define KDGKBTYPE   0x4B33
#define KB_84       0x01
#define KB_101      0x02

#define KDSETMODE   0x4B3A
#define KDGETMODE   0x4B3B
#define KD_TEXT     0x00
#define KD_GRAPHICS 0x01

/* Keyboard mode. */
#define KDGKBMODE   0x4B44
#define KDSKBMODE   0x4B45
#define K_RAW       0x00
#define K_XLATE     0x01
#define K_MEDIUMRAW 0x02
#define K_UNICODE   0x03
#define K_OFF       0x04

#define KDGKBMETA   0x4B62
#define KDSKBMETA   0x4B63
#define K_METABIT   0x03
#define K_ESCPREFIX 0x04

/* Lock flags (low nibble) and their defaults (high nibble). */
#define KDGKBLED    0x4B64
#define KDSKBLED    0x4B65
#define K_SCROLLLOCK 0x01
#define K_NUMLOCK   0x02
#define K_CAPSLOCK  0x04

/* Keymap entries. */
struct kbentry {
	unsigned char kb_table;
	unsigned char kb_index;
	unsigned short kb_value;
};
#define KDGKBENT    0x4B46
#define KDSKBENT    0x4B47

/* Function-key strings. */
struct kbsentry {
	unsigned char kb_func;
	unsigned char kb_string[512];
};
#define KDGKBSENT   0x4B48
#define KDSKBSENT   0x4B49

/* The dead-key composition table, in 8-bit and in Unicode form. */
struct kbdiacr {
	unsigned char diacr, base, result;
};
struct kbdiacrs {
	unsigned int kb_cnt;
	struct kbdiacr kbdiacr[256];
};
#define KDGKBDIACR  0x4B4A
#define KDSKBDIACR  0x4B4B

struct kbdiacruc {
	unsigned int diacr, base, result;
};
struct kbdiacrsuc {
	unsigned int kb_cnt;
	struct kbdiacruc kbdiacruc[256];
};
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB

/* Scancode to key code. */
struct kbkeycode {
	unsigned int scancode, keycode;
};
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D

#define KDSIGACCEPT 0x4B4E

struct kbd_repeat {
	int delay;
	int period;
};
#define KDKBDREP    0x4B52

/* Fonts and maps. */
#define GIO_FONT    0x4B60
#define PIO_FONT    0x4B61
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_CMAP    0x4B70
#define PIO_CMAP    0x4B71

#endif
