// The console keyboard's state, shared with the keyboard ioctls.
#pragma once

#include <ulvek/vt_kern.h>

// Internal keyboard modes (the ioctls number them differently).
enum : u8 { VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3, VC_OFF = 4 };

// Mode flags of a console's keyboard.
enum : u8 {
    VC_APPLIC = 0,   // application keypad
    VC_CKMODE = 1,   // cursor keys in application mode
    VC_REPEAT = 2,   // autorepeat allowed
    VC_CRLF = 3,     // Enter sends CR LF
    VC_META = 4,     // Meta sends an ESC prefix
};

// LED flags.
enum : u8 { VC_SCROLLOCK = 0, VC_NUMLOCK = 1, VC_CAPSLOCK = 2, VC_KANALOCK = 3 };

struct kbd_console_state {
    u8 lock_state;
    u8 sticky_lock_state;
    u8 led_mode : 1;
    u8 led_flags : 4;
    u8 default_led_flags : 4;
    u8 kbd_mode : 3;
    u8 mode_flags : 5;
};

extern kbd_console_state kbd_table[MAX_NR_CONSOLES];

int kbd_init();
void vt_reset_keyboard(int console);
void vt_reset_unicode(int console);
void vt_kbd_con_start(int console);
void vt_kbd_con_stop(int console);
void setledstate(kbd_console_state* k, unsigned led);
void vt_set_led_state(int console, unsigned led);
extern "C" int vt_get_leds(int console, int flag);
bool vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
int vt_do_kdskbmode(int console, unsigned mode);
int vt_do_kdgkbmode(int console);
int vt_do_kdskbmeta(int console, unsigned meta);
int vt_do_kdgkbmeta(int console);
int vt_do_kdskled(int console, unsigned cmd, unsigned long arg, bool perm);

struct kbd_repeat;
extern "C" void kd_mksound(unsigned hz, unsigned long ticks);
int kbd_rate(kbd_repeat* rate);
void vt_set_spawn_signal(int sig);
void compute_shiftstate();
void vt_kbd_refresh_leds();
int vt_do_kdsk_ioctl(unsigned cmd, void* user, bool perm, unsigned console);
int vt_do_kdgkb_ioctl(unsigned cmd, void* user, bool perm);
int vt_do_diacrit(unsigned cmd, void* user, bool perm);
int vt_do_kbkeycode_ioctl(unsigned cmd, void* user, bool perm);
unsigned vt_get_shift_state();
