// The console keyboard: the input handler "kbd" turns key events of every
// keyboard-like device into the byte stream of the visible console through
// the keymaps (modifiers, Caps and Num Lock, dead keys, function-key
// strings, cursor and keypad keys, Meta, typed character codes), or passes
// key codes on in the raw modes, and drives the keyboards' LEDs.
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/input.h>
#include <ulvek/cred.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/keyboard.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/panic.h>
#include <ulvek/reboot.h>
#include <ulvek/signal.h>
#include <ulvek/pid.h>
#include <ulvek/sched.h>
#include <ulvek/timer.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

namespace {

// The byte-sized table, index and function numbers in the ioctl structures further down cannot
// exceed 255, so these sizes of 256 let the ioctl code index key_maps, a keymap and func_table
// without a range check. Shrinking one would make such checks necessary.
constexpr unsigned NR_KEYS = 256;
constexpr unsigned MAX_NR_KEYMAPS = 256;
constexpr unsigned MAX_NR_FUNC = 256;
constexpr unsigned MAX_DIACR = 256;

// An entry holds a type plus 0xf0 in its high byte and a value in its low byte. kbd_keycode splits
// 0xf702 into type 7, KT_SHIFT, and value 2, KG_CTRL. A high byte below 0xf0 marks a plain Unicode
// character instead. This map serves keys pressed without modifiers, and do_compute_shiftstate
// looks up held modifiers in it.
constinit u16 keymap_0[NR_KEYS] = {
    0xf200, 0xf01b, 0xf031, 0xf032, 0xf033, 0xf034, 0xf035, 0xf036,
    0xf037, 0xf038, 0xf039, 0xf030, 0xf02d, 0xf03d, 0xf07f, 0xf009,
    0xfb71, 0xfb77, 0xfb65, 0xfb72, 0xfb74, 0xfb79, 0xfb75, 0xfb69,
    0xfb6f, 0xfb70, 0xf05b, 0xf05d, 0xf201, 0xf702, 0xfb61, 0xfb73,
    0xfb64, 0xfb66, 0xfb67, 0xfb68, 0xfb6a, 0xfb6b, 0xfb6c, 0xf03b,
    0xf027, 0xf060, 0xf700, 0xf05c, 0xfb7a, 0xfb78, 0xfb63, 0xfb76,
    0xfb62, 0xfb6e, 0xfb6d, 0xf02c, 0xf02e, 0xf02f, 0xf700, 0xf30c,
    0xf703, 0xf020, 0xf207, 0xf100, 0xf101, 0xf102, 0xf103, 0xf104,
    0xf105, 0xf106, 0xf107, 0xf108, 0xf109, 0xf208, 0xf209, 0xf307,
    0xf308, 0xf309, 0xf30b, 0xf304, 0xf305, 0xf306, 0xf30a, 0xf301,
    0xf302, 0xf303, 0xf300, 0xf310, 0xf206, 0xf200, 0xf03c, 0xf10a,
    0xf10b, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf30e, 0xf702, 0xf30d, 0xf01c, 0xf701, 0xf205, 0xf114, 0xf603,
    0xf118, 0xf601, 0xf602, 0xf117, 0xf600, 0xf119, 0xf115, 0xf116,
    0xf11a, 0xf10c, 0xf10d, 0xf11b, 0xf11c, 0xf110, 0xf311, 0xf11d,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
};
// A map's slot in key_maps is the mask of active modifiers, bit n standing for the KG_ value n.
// Shift is bit 0, so this map is slot 1.
constinit u16 keymap_1[NR_KEYS] = {
    0xf200, 0xf01b, 0xf021, 0xf040, 0xf023, 0xf024, 0xf025, 0xf05e,
    0xf026, 0xf02a, 0xf028, 0xf029, 0xf05f, 0xf02b, 0xf07f, 0xf009,
    0xfb51, 0xfb57, 0xfb45, 0xfb52, 0xfb54, 0xfb59, 0xfb55, 0xfb49,
    0xfb4f, 0xfb50, 0xf07b, 0xf07d, 0xf201, 0xf702, 0xfb41, 0xfb53,
    0xfb44, 0xfb46, 0xfb47, 0xfb48, 0xfb4a, 0xfb4b, 0xfb4c, 0xf03a,
    0xf022, 0xf07e, 0xf700, 0xf07c, 0xfb5a, 0xfb58, 0xfb43, 0xfb56,
    0xfb42, 0xfb4e, 0xfb4d, 0xf03c, 0xf03e, 0xf03f, 0xf700, 0xf30c,
    0xf703, 0xf020, 0xf207, 0xf10a, 0xf10b, 0xf10c, 0xf10d, 0xf10e,
    0xf10f, 0xf110, 0xf111, 0xf112, 0xf113, 0xf213, 0xf203, 0xf307,
    0xf308, 0xf309, 0xf30b, 0xf304, 0xf305, 0xf306, 0xf30a, 0xf301,
    0xf302, 0xf303, 0xf300, 0xf310, 0xf206, 0xf200, 0xf03e, 0xf10a,
    0xf10b, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf30e, 0xf702, 0xf30d, 0xf200, 0xf701, 0xf205, 0xf114, 0xf603,
    0xf20b, 0xf601, 0xf602, 0xf117, 0xf600, 0xf20a, 0xf115, 0xf116,
    0xf11a, 0xf10c, 0xf10d, 0xf11b, 0xf11c, 0xf110, 0xf311, 0xf11d,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
};
constinit u16 keymap_2[NR_KEYS] = {
    0xf200, 0xf200, 0xf200, 0xf040, 0xf200, 0xf024, 0xf200, 0xf200,
    0xf07b, 0xf05b, 0xf05d, 0xf07d, 0xf05c, 0xf200, 0xf200, 0xf200,
    0xfb71, 0xfb77, 0xf918, 0xfb72, 0xfb74, 0xfb79, 0xfb75, 0xfb69,
    0xfb6f, 0xfb70, 0xf200, 0xf07e, 0xf201, 0xf702, 0xf914, 0xfb73,
    0xf917, 0xf919, 0xfb67, 0xfb68, 0xfb6a, 0xfb6b, 0xfb6c, 0xf200,
    0xf200, 0xf200, 0xf700, 0xf200, 0xfb7a, 0xfb78, 0xf916, 0xfb76,
    0xf915, 0xfb6e, 0xfb6d, 0xf200, 0xf200, 0xf200, 0xf700, 0xf30c,
    0xf703, 0xf200, 0xf207, 0xf50c, 0xf50d, 0xf50e, 0xf50f, 0xf510,
    0xf511, 0xf512, 0xf513, 0xf514, 0xf515, 0xf208, 0xf202, 0xf911,
    0xf912, 0xf913, 0xf30b, 0xf90e, 0xf90f, 0xf910, 0xf30a, 0xf90b,
    0xf90c, 0xf90d, 0xf90a, 0xf310, 0xf206, 0xf200, 0xf07c, 0xf516,
    0xf517, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf30e, 0xf702, 0xf30d, 0xf200, 0xf701, 0xf205, 0xf114, 0xf603,
    0xf118, 0xf601, 0xf602, 0xf117, 0xf600, 0xf119, 0xf115, 0xf116,
    0xf11a, 0xf10c, 0xf10d, 0xf11b, 0xf11c, 0xf110, 0xf311, 0xf11d,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
};
constinit u16 keymap_4[NR_KEYS] = {
    0xf200, 0xf200, 0xf200, 0xf000, 0xf01b, 0xf01c, 0xf01d, 0xf01e,
    0xf01f, 0xf07f, 0xf200, 0xf200, 0xf01f, 0xf200, 0xf008, 0xf200,
    0xf011, 0xf017, 0xf005, 0xf012, 0xf014, 0xf019, 0xf015, 0xf009,
    0xf00f, 0xf010, 0xf01b, 0xf01d, 0xf201, 0xf702, 0xf001, 0xf013,
    0xf004, 0xf006, 0xf007, 0xf008, 0xf00a, 0xf00b, 0xf00c, 0xf200,
    0xf007, 0xf000, 0xf700, 0xf01c, 0xf01a, 0xf018, 0xf003, 0xf016,
    0xf002, 0xf00e, 0xf00d, 0xf200, 0xf20e, 0xf07f, 0xf700, 0xf30c,
    0xf703, 0xf000, 0xf207, 0xf100, 0xf101, 0xf102, 0xf103, 0xf104,
    0xf105, 0xf106, 0xf107, 0xf108, 0xf109, 0xf208, 0xf204, 0xf307,
    0xf308, 0xf309, 0xf30b, 0xf304, 0xf305, 0xf306, 0xf30a, 0xf301,
    0xf302, 0xf303, 0xf300, 0xf310, 0xf206, 0xf200, 0xf200, 0xf10a,
    0xf10b, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf30e, 0xf702, 0xf30d, 0xf01c, 0xf701, 0xf205, 0xf114, 0xf603,
    0xf118, 0xf601, 0xf602, 0xf117, 0xf600, 0xf119, 0xf115, 0xf116,
    0xf11a, 0xf10c, 0xf10d, 0xf11b, 0xf11c, 0xf110, 0xf311, 0xf11d,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
};
constinit u16 keymap_5[NR_KEYS] = {
    0xf200, 0xf200, 0xf200, 0xf000, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf01f, 0xf200, 0xf200, 0xf200,
    0xf011, 0xf017, 0xf005, 0xf012, 0xf014, 0xf019, 0xf015, 0xf009,
    0xf00f, 0xf010, 0xf200, 0xf200, 0xf201, 0xf702, 0xf001, 0xf013,
    0xf004, 0xf006, 0xf007, 0xf008, 0xf00a, 0xf00b, 0xf00c, 0xf200,
    0xf200, 0xf200, 0xf700, 0xf200, 0xf01a, 0xf018, 0xf003, 0xf016,
    0xf002, 0xf00e, 0xf00d, 0xf200, 0xf200, 0xf200, 0xf700, 0xf30c,
    0xf703, 0xf200, 0xf207, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf208, 0xf200, 0xf307,
    0xf308, 0xf309, 0xf30b, 0xf304, 0xf305, 0xf306, 0xf30a, 0xf301,
    0xf302, 0xf303, 0xf300, 0xf310, 0xf206, 0xf200, 0xf200, 0xf200,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf30e, 0xf702, 0xf30d, 0xf200, 0xf701, 0xf205, 0xf114, 0xf603,
    0xf118, 0xf601, 0xf602, 0xf117, 0xf600, 0xf119, 0xf115, 0xf116,
    0xf11a, 0xf10c, 0xf10d, 0xf11b, 0xf11c, 0xf110, 0xf311, 0xf11d,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
};
constinit u16 keymap_8[NR_KEYS] = {
    0xf200, 0xf81b, 0xf831, 0xf832, 0xf833, 0xf834, 0xf835, 0xf836,
    0xf837, 0xf838, 0xf839, 0xf830, 0xf82d, 0xf83d, 0xf87f, 0xf809,
    0xf871, 0xf877, 0xf865, 0xf872, 0xf874, 0xf879, 0xf875, 0xf869,
    0xf86f, 0xf870, 0xf85b, 0xf85d, 0xf80d, 0xf702, 0xf861, 0xf873,
    0xf864, 0xf866, 0xf867, 0xf868, 0xf86a, 0xf86b, 0xf86c, 0xf83b,
    0xf827, 0xf860, 0xf700, 0xf85c, 0xf87a, 0xf878, 0xf863, 0xf876,
    0xf862, 0xf86e, 0xf86d, 0xf82c, 0xf82e, 0xf82f, 0xf700, 0xf30c,
    0xf703, 0xf820, 0xf207, 0xf500, 0xf501, 0xf502, 0xf503, 0xf504,
    0xf505, 0xf506, 0xf507, 0xf508, 0xf509, 0xf208, 0xf209, 0xf907,
    0xf908, 0xf909, 0xf30b, 0xf904, 0xf905, 0xf906, 0xf30a, 0xf901,
    0xf902, 0xf903, 0xf900, 0xf310, 0xf206, 0xf200, 0xf83c, 0xf50a,
    0xf50b, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf30e, 0xf702, 0xf30d, 0xf01c, 0xf701, 0xf205, 0xf114, 0xf603,
    0xf118, 0xf210, 0xf211, 0xf117, 0xf600, 0xf119, 0xf115, 0xf116,
    0xf11a, 0xf10c, 0xf10d, 0xf11b, 0xf11c, 0xf110, 0xf311, 0xf11d,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
};
// Slot 12 is 4 + 8, the bits of KG_CTRL and KG_ALT together.
constinit u16 keymap_12[NR_KEYS] = {
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf811, 0xf817, 0xf805, 0xf812, 0xf814, 0xf819, 0xf815, 0xf809,
    0xf80f, 0xf810, 0xf200, 0xf200, 0xf201, 0xf702, 0xf801, 0xf813,
    0xf804, 0xf806, 0xf807, 0xf808, 0xf80a, 0xf80b, 0xf80c, 0xf200,
    0xf200, 0xf200, 0xf700, 0xf200, 0xf81a, 0xf818, 0xf803, 0xf816,
    0xf802, 0xf80e, 0xf80d, 0xf200, 0xf200, 0xf200, 0xf700, 0xf30c,
    0xf703, 0xf200, 0xf207, 0xf500, 0xf501, 0xf502, 0xf503, 0xf504,
    0xf505, 0xf506, 0xf507, 0xf508, 0xf509, 0xf208, 0xf200, 0xf307,
    0xf308, 0xf309, 0xf30b, 0xf304, 0xf305, 0xf306, 0xf30a, 0xf301,
    0xf302, 0xf303, 0xf300, 0xf20c, 0xf206, 0xf200, 0xf200, 0xf50a,
    0xf50b, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
    0xf30e, 0xf702, 0xf30d, 0xf200, 0xf701, 0xf205, 0xf114, 0xf603,
    0xf118, 0xf601, 0xf602, 0xf117, 0xf600, 0xf119, 0xf115, 0xf20c,
    0xf11a, 0xf10c, 0xf10d, 0xf11b, 0xf11c, 0xf110, 0xf311, 0xf11d,
    0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200,
};

// Indexed by key code, for emulate_raw. The low seven bits are the scan code, 0x100 asks for an
// 0xe0 prefix byte, and 0 means that the key has no emulation.
constexpr u16 x86_keycodes[256] = {
    0x000, 0x001, 0x002, 0x003, 0x004, 0x005, 0x006, 0x007, 0x008, 0x009, 0x00a, 0x00b, 0x00c, 0x00d, 0x00e, 0x00f,
    0x010, 0x011, 0x012, 0x013, 0x014, 0x015, 0x016, 0x017, 0x018, 0x019, 0x01a, 0x01b, 0x01c, 0x01d, 0x01e, 0x01f,
    0x020, 0x021, 0x022, 0x023, 0x024, 0x025, 0x026, 0x027, 0x028, 0x029, 0x02a, 0x02b, 0x02c, 0x02d, 0x02e, 0x02f,
    0x030, 0x031, 0x032, 0x033, 0x034, 0x035, 0x036, 0x037, 0x038, 0x039, 0x03a, 0x03b, 0x03c, 0x03d, 0x03e, 0x03f,
    0x040, 0x041, 0x042, 0x043, 0x044, 0x045, 0x046, 0x047, 0x048, 0x049, 0x04a, 0x04b, 0x04c, 0x04d, 0x04e, 0x04f,
    0x050, 0x051, 0x052, 0x053, 0x054, 0x076, 0x056, 0x057, 0x058, 0x073, 0x078, 0x077, 0x079, 0x070, 0x07b, 0x05c,
    0x11c, 0x11d, 0x135, 0x000, 0x138, 0x05b, 0x147, 0x148, 0x149, 0x14b, 0x14d, 0x14f, 0x150, 0x151, 0x152, 0x153,
    0x16f, 0x120, 0x12e, 0x130, 0x15e, 0x059, 0x14e, 0x146, 0x10b, 0x07e, 0x10c, 0x10d, 0x07d, 0x15b, 0x15c, 0x15d,
    0x168, 0x105, 0x106, 0x107, 0x10c, 0x178, 0x064, 0x065, 0x141, 0x13c, 0x175, 0x11e, 0x121, 0x066, 0x15f, 0x163,
    0x067, 0x068, 0x069, 0x113, 0x11f, 0x117, 0x102, 0x06a, 0x112, 0x06b, 0x126, 0x16c, 0x166, 0x16b, 0x16a, 0x169,
    0x123, 0x06c, 0x17d, 0x119, 0x122, 0x110, 0x124, 0x131, 0x118, 0x063, 0x070, 0x101, 0x132, 0x167, 0x071, 0x072,
    0x108, 0x075, 0x10f, 0x176, 0x17b, 0x109, 0x10a, 0x05d, 0x05e, 0x05f, 0x055, 0x103, 0x177, 0x104, 0x05a, 0x074,
    0x179, 0x06d, 0x06f, 0x115, 0x116, 0x11a, 0x11b, 0x127, 0x128, 0x129, 0x12b, 0x12c, 0x12d, 0x125, 0x12f, 0x133,
    0x134, 0x136, 0x139, 0x13a, 0x13b, 0x13d, 0x13e, 0x13f, 0x140, 0x165, 0x142, 0x143, 0x144, 0x145, 0x114, 0x14a,
    0x14c, 0x154, 0x16d, 0x156, 0x157, 0x158, 0x159, 0x15a, 0x164, 0x10e, 0x155, 0x170, 0x171, 0x172, 0x173, 0x174,
    0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000,
};

// guards (kbd_event_lock): key_maps, keymap_count and the maps' entries.
// Entries 128 to 255 of the built-in maps are 0 (U+0000).
constinit u16* key_maps[MAX_NR_KEYMAPS] = {keymap_0, keymap_1, keymap_2, nullptr, keymap_4, keymap_5, nullptr, nullptr,
                                           keymap_8, nullptr, nullptr, nullptr, keymap_12};
// Starts at the seven built-in maps. kdskbent raises it for a map it allocates and lowers it when
// it frees one; detaching a built-in map leaves it as it is. It is compared with MAX_NR_KEYMAPS
// before a map is added.
constinit unsigned keymap_count = 7;

// A keysym of the maps above for key k under modifier combination m.
u16 map_entry(unsigned m, unsigned k) {
    // A missing map reads as 0, which callers cannot tell from a stored U+0000. kbd_keycode
    // therefore asks has_map first, while do_compute_shiftstate uses map 0, which kdskbent refuses
    // to remove.
    if (m >= MAX_NR_KEYMAPS || !key_maps[m]) return 0;
    return k < NR_KEYS ? key_maps[m][k] : 0;
}
bool has_map(unsigned m) { return m < MAX_NR_KEYMAPS && key_maps[m]; }

// These are the keysym's high byte less 0xf0. The numbering also indexes max_vals, so a new type
// needs an entry there and a larger NR_TYPES.
enum : unsigned {
    KT_LATIN = 0, KT_FN = 1, KT_SPEC = 2, KT_PAD = 3, KT_DEAD = 4, KT_CONS = 5, KT_CUR = 6, KT_SHIFT = 7,
    KT_META = 8, KT_ASCII = 9, KT_LOCK = 10, KT_LETTER = 11, KT_SLOCK = 12, KT_DEAD2 = 13, KT_BRL = 14,
};
// Bit numbers in shift_state and indexes into shift_down. KG_CAPSSHIFT never gets a bit of its
// own, because k_shift and do_compute_shiftstate turn it into KG_SHIFT.
enum : unsigned { KG_SHIFT = 0, KG_ALTGR = 1, KG_CTRL = 2, KG_ALT = 3, KG_CAPSSHIFT = 8 };
constexpr unsigned NR_SHIFT = 9;
// Positions of the carriage return, comma and dot in pad_chars, which k_pad treats specially.
constexpr unsigned KVAL_ENTER = 14, KVAL_COMMA = 15, KVAL_DOT = 16;
// The Braille keys have no keymap entries: dot N gives KT_BRL with value N.
constexpr unsigned KEY_BRL_DOT1 = 0x1f1, KEY_BRL_DOT8 = 0x1f8;

// The function-key strings lie packed, each with its zero, in one buffer:
// the static one below until a change needs more room. guards
// (kbd_event_lock): func_table, funcbufptr, funcbufsize, funcbufleft.
constinit char func_buf[] =
    "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
    "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
    "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0\033[M\0\033[P";
// The offsets in func_table are written out by hand and depend on this exact layout: five strings
// of 5 bytes, fifteen of 6, six of 5 and two of 4, each with its zero, make 25 + 90 + 30 + 8 =
// 153.
static_assert(sizeof(func_buf) == 153);
constinit char* funcbufptr = func_buf;
constinit unsigned funcbufsize = sizeof(func_buf);
// The static buffer starts full, so the first change that needs even one more byte makes
// set_func_string allocate a new buffer.
constinit unsigned funcbufleft;
// Strings must lie in the buffer in the order of their indexes. set_func_string takes the next
// non-null entry as the start of all that follows and moves that tail as one block. Null entries
// have no bytes in the buffer.
constinit char* func_table[MAX_NR_FUNC] = {
    func_buf + 0, func_buf + 5, func_buf + 10, func_buf + 15, func_buf + 20, func_buf + 25,
    func_buf + 31, func_buf + 37, func_buf + 43, func_buf + 49, func_buf + 55, func_buf + 61,
    func_buf + 67, func_buf + 73, func_buf + 79, func_buf + 85, func_buf + 91, func_buf + 97,
    func_buf + 103, func_buf + 109, func_buf + 115, func_buf + 120, func_buf + 125, func_buf + 130,
    func_buf + 135, func_buf + 140, func_buf + 145, nullptr, nullptr, func_buf + 149,
};
// Indexed by the keypad value, as is app_map. Both hold 21 characters, so the single bound in
// k_pad covers the two of them.
constexpr char pad_chars[] = "0123456789+-*/\015,.?()#";
constexpr char app_map[] = "pqrstuvwxylSRQMnnmPQS";
// Final letters of the cursor sequences for values 0 to 3: down, left, right, up.
constexpr char cur_chars[] = "BDCA";
constexpr u8 ret_diacr[] = {'`', '\'', '^', '~', '"', ','};

// Composition rules: diacritic + base = result (Latin-1).
struct kbdiacruc {
    u32 diacr, base, result;
};
// The table is copied to and from user memory as it stands, so the size of a rule is part of the
// ioctl interface.
static_assert(sizeof(kbdiacruc) == 12);
// guards (kbd_event_lock): accent_table, accent_table_size
constinit kbdiacruc accent_table[MAX_DIACR] = {
    {'`', 'A', 0xc0}, {'`', 'a', 0xe0}, {'\'', 'A', 0xc1}, {'\'', 'a', 0xe1}, {'^', 'A', 0xc2}, {'^', 'a', 0xe2},
    {'~', 'A', 0xc3}, {'~', 'a', 0xe3}, {'"', 'A', 0xc4}, {'"', 'a', 0xe4}, {'O', 'A', 0xc5}, {'o', 'a', 0xe5},
    {'0', 'A', 0xc5}, {'0', 'a', 0xe5}, {'A', 'A', 0xc5}, {'a', 'a', 0xe5}, {'A', 'E', 0xc6}, {'a', 'e', 0xe6},
    {',', 'C', 0xc7}, {',', 'c', 0xe7}, {'`', 'E', 0xc8}, {'`', 'e', 0xe8}, {'\'', 'E', 0xc9}, {'\'', 'e', 0xe9},
    {'^', 'E', 0xca}, {'^', 'e', 0xea}, {'"', 'E', 0xcb}, {'"', 'e', 0xeb}, {'`', 'I', 0xcc}, {'`', 'i', 0xec},
    {'\'', 'I', 0xcd}, {'\'', 'i', 0xed}, {'^', 'I', 0xce}, {'^', 'i', 0xee}, {'"', 'I', 0xcf}, {'"', 'i', 0xef},
    {'-', 'D', 0xd0}, {'-', 'd', 0xf0}, {'~', 'N', 0xd1}, {'~', 'n', 0xf1}, {'`', 'O', 0xd2}, {'`', 'o', 0xf2},
    {'\'', 'O', 0xd3}, {'\'', 'o', 0xf3}, {'^', 'O', 0xd4}, {'^', 'o', 0xf4}, {'~', 'O', 0xd5}, {'~', 'o', 0xf5},
    {'"', 'O', 0xd6}, {'"', 'o', 0xf6}, {'/', 'O', 0xd8}, {'/', 'o', 0xf8}, {'`', 'U', 0xd9}, {'`', 'u', 0xf9},
    {'\'', 'U', 0xda}, {'\'', 'u', 0xfa}, {'^', 'U', 0xdb}, {'^', 'u', 0xfb}, {'"', 'U', 0xdc}, {'"', 'u', 0xfc},
    {'\'', 'Y', 0xdd}, {'\'', 'y', 0xfd}, {'T', 'H', 0xde}, {'t', 'h', 0xfe}, {'s', 's', 0xdf}, {'"', 'y', 0xff},
    {'s', 'z', 0xdf}, {'i', 'j', 0xff},
};
// Rules in use. The slots above this count are not searched, and set_diacrs may replace the table
// and the count together.
constinit unsigned accent_table_size = 68;

// guards: everything below but the LED state; taken with interrupts off
constinit DEFINE_SPINLOCK(kbd_event_lock);
// guards: ledioctl, ledstate and the LED fields of every console state
constinit DEFINE_SPINLOCK(led_lock);

// The state of the console that the current key goes to. kbd_keycode sets it from fg_console
// before any handler runs, and the handlers use it without looking the console up again.
constinit kbd_console_state* kbd = &kbd_table[0];
// A mask with one bit for each modifier whose count in shift_down is not zero.
constinit unsigned shift_state;
// Counts the held keys of each modifier. With both Shift keys down the count is 2, so releasing
// one of them leaves Shift active.
constinit u8 shift_down[NR_SHIFT];
// Keys now down, by key code, over all keyboards. It is kept up to date in every mode, which lets
// do_compute_shiftstate rebuild the modifiers from nothing.
constinit unsigned long key_down[BITS_TO_LONGS(KEY_CNT)];
// True while the event in hand is an autorepeat. Handlers that toggle or count look at it, since a
// held key would otherwise flip its lock again and again.
constinit bool rep;
// The dead key waiting for its base character, or 0 when none waits.
constinit unsigned diacr;
// Set by the compose function; the next character then becomes the dead key in diacr instead of
// going out.
constinit bool dead_key_next;
// The number being typed with the KT_ASCII keys. -1 means that none was begun, as 0 is a number
// that can be typed.
constinit int npadch = -1;
// The LED bits last sent to the keyboards. 0xff means that none were sent yet; it makes the first
// kbd_bh run send them and kbd_start skip its update.
constinit u8 ledstate = 0xff;
// One value shared by all consoles. It is shown while the foreground console has led_mode 1.
constinit u8 ledioctl;
constinit tasklet_struct keyboard_tasklet;

// ---- output ----

void put_queue(vc_state* vc, int ch) {
    // Only the low byte of ch is queued, and it is pushed at once. Handlers that send several
    // bytes through here rely on kbd_event_lock to keep other output from falling between them.
    tty_insert_flip_char(&vc->port, static_cast<u8>(ch), 0);
    tty_flip_buffer_push(&vc->port);
}

// Pushes once, after the whole string. The string ends at its first zero byte, so it cannot carry
// a zero itself.
void puts_queue(vc_state* vc, const char* cp) {
    while (*cp) tty_insert_flip_char(&vc->port, static_cast<u8>(*cp++), 0);
    tty_flip_buffer_push(&vc->port);
}

// Sends ESC, then 'O' when mode is true or '[' when it is false, then the key's letter. With 'A'
// and mode false the result is ESC [ A.
void applkey(vc_state* vc, int key, bool mode) {
    // The fourth byte stays zero and ends the string for puts_queue.
    char buf[] = {0x1b, 'O', 0, 0};
    buf[1] = mode ? 'O' : '[';
    buf[2] = static_cast<char>(key);
    puts_queue(vc, buf);
}

// Picks the shortest UTF-8 form. For 0xe9 the two-byte branch gives 0xc0 | 3 = 0xc3 and 0x80 |
// 0x29 = 0xa9. Values from 0x110000 up match no branch and send nothing.
void to_utf8(vc_state* vc, unsigned c) {
    if (c < 0x80) {
        put_queue(vc, static_cast<int>(c));
    } else if (c < 0x800) {
        put_queue(vc, static_cast<int>(0xc0 | (c >> 6)));
        put_queue(vc, static_cast<int>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        // Surrogates are not characters and have no valid UTF-8 form, so they are dropped, as is
        // 0xffff.
        if ((c >= 0xd800 && c < 0xe000) || c == 0xffff) return;
        put_queue(vc, static_cast<int>(0xe0 | (c >> 12)));
        put_queue(vc, static_cast<int>(0x80 | ((c >> 6) & 0x3f)));
        put_queue(vc, static_cast<int>(0x80 | (c & 0x3f)));
    } else if (c < 0x110000) {
        put_queue(vc, static_cast<int>(0xf0 | (c >> 18)));
        put_queue(vc, static_cast<int>(0x80 | ((c >> 12) & 0x3f)));
        put_queue(vc, static_cast<int>(0x80 | ((c >> 6) & 0x3f)));
        put_queue(vc, static_cast<int>(0x80 | (c & 0x3f)));
    }
}

void emit_char(vc_state* vc, unsigned ch) {
    if (kbd->kbd_mode == VC_UNICODE) {
        to_utf8(vc, ch);
    } else {
        // Outside Unicode mode the character must exist in the 8-bit set. If it does not,
        // conv_uni_to_8bit gives -1 and the key produces no output.
        int c = conv_uni_to_8bit(ch);
        if (c != -1) put_queue(vc, c);
    }
}

// A pending dead key with a new character: the composed character, or the
// dead key emitted and the character returned.
unsigned handle_diacr(vc_state* vc, unsigned ch) {
    unsigned d = diacr;
    // Cleared before anything else, so every way out leaves no dead key pending unless the caller
    // stores the result again, as k_deadunicode does.
    diacr = 0;
    // Braille patterns fill one block of 256 whose low byte holds the dots, so two of them combine
    // by OR: 0x2801 with 0x2802 gives 0x2803. They do not use accent_table.
    if ((d & ~0xffu) == 0x2800) {
        if ((ch & ~0xffu) == 0x2800) return d | ch;
    } else {
        for (unsigned i = 0; i < accent_table_size; i++)
            if (accent_table[i].diacr == d && accent_table[i].base == ch) return accent_table[i].result;
    }
    // A space, a blank Braille pattern or the same character again stands for the dead key itself:
    // '^' and then a space yields a single '^'.
    if (ch == ' ' || ch == 0x2800 || ch == d) return d;
    // No rule fits, so both characters must appear in the order typed. The dead key goes out here,
    // and the caller deals with ch.
    emit_char(vc, d);
    return ch;
}

// ---- the handlers of each keysym type ----

void do_compute_shiftstate() {
    // Rebuilds the mask and the counts from key_down and the plain map. It is needed whenever
    // presses or releases of modifiers may not have reached k_shift. The caller holds
    // kbd_event_lock.
    shift_state = 0;
    memset(shift_down, 0, sizeof(shift_down));
    for (unsigned k = 0; k < 256; k++) {
        if (!input_test_bit(k, key_down)) continue;
        u16 sym = map_entry(0, k);
        unsigned type = (sym >> 8) - 0xf0;
        // The high byte is tested first because the subtraction above wraps round for Unicode
        // entries. Sticky modifier keys count as held modifiers here, just as k_slock passes them
        // on to k_shift.
        if ((sym >> 8) < 0xf0 || (type != KT_SHIFT && type != KT_SLOCK)) continue;
        unsigned val = sym & 0xff;
        if (val == KG_CAPSSHIFT) val = KG_SHIFT;
        if (val >= NR_SHIFT) continue;
        shift_down[val]++;
        shift_state |= 1u << val;
    }
}

// A character first settles a pending dead key. Then it either becomes the next dead key itself,
// after the compose function, or goes out. Compose, 'o', 'a' stores 'o' in diacr and then finds
// the rule that gives 0xe5.
void k_unicode(vc_state* vc, unsigned value, bool up) {
    if (up) return;
    if (diacr) value = handle_diacr(vc, value);
    if (dead_key_next) {
        dead_key_next = false;
        diacr = value;
        return;
    }
    emit_char(vc, value);
}

void k_deadunicode(vc_state* vc, unsigned value, bool up) {
    if (up) return;
    // Two dead keys in a row go through the composition rules, and the result stays pending. If no
    // rule fits, the first one is sent and the second waits.
    diacr = diacr ? handle_diacr(vc, value) : value;
}

void set_vc_kbd_led(kbd_console_state* k, unsigned flag) { k->led_flags = static_cast<u8>(k->led_flags | (1u << flag)); }
void chg_vc_kbd_led(kbd_console_state* k, unsigned flag) { k->led_flags = static_cast<u8>(k->led_flags ^ (1u << flag)); }
bool vc_kbd_led(const kbd_console_state* k, unsigned flag) { return (k->led_flags >> flag) & 1; }
bool vc_kbd_mode(const kbd_console_state* k, unsigned flag) { return (k->mode_flags >> flag) & 1; }

void fn_enter(vc_state* vc) {
    // A dead key still waiting goes out before the line ends, uncomposed, rather than attaching
    // itself to the next line's first character.
    if (diacr) {
        emit_char(vc, diacr);
        diacr = 0;
    }
    put_queue(vc, '\r');
    if (vc_kbd_mode(kbd, VC_CRLF)) put_queue(vc, '\n');
}

// Called on the key path with kbd_event_lock held, so led_lock is always the inner of the two
// locks. Only the flag changes here; the tasklet that kbd_event schedules later sends it to the
// keyboards.
void toggle_led(unsigned flag) {
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    chg_vc_kbd_led(kbd, flag);
    spin_unlock_irqrestore(&led_lock, flags);
}

void fn_bare_num() {
    if (!rep) toggle_led(VC_NUMLOCK);
}

// The next or previous allocated console from the one a switch heads for.
void step_console(int dir) {
    // Starting from a switch still under way lets quick presses add up: two steps from console 1,
    // taken before the first switch is done, head for console 3 when both are allocated.
    int cur = want_console != -1 ? want_console : fg_console;
    int i = cur;
    // Wraps at both ends and stops at the starting console when no other is allocated, so the loop
    // ends in every case. The index is signed because a step back from 0 gives -1.
    do {
        i += dir;
        if (i < 0) i = MAX_NR_CONSOLES - 1;
        if (i >= static_cast<int>(MAX_NR_CONSOLES)) i = 0;
    } while (i != cur && !vc_cons_allocated(static_cast<unsigned>(i)));
    ignore_result(set_console(i));
}

// Declared here because fn_spec needs it; the definition stands further down beside the lock and
// the process it uses.
void fn_spawn_con();

void fn_spec(vc_state* vc, unsigned value) {
    switch (value) {
    // Value 0 is what K_HOLE stores, so pressing a key with an empty slot also rebuilds the
    // modifier state.
    case 0: do_compute_shiftstate(); return;
    case 1: fn_enter(vc); return;
    case 5:  // break
        // A break is a flagged entry with a zero byte, which sets it apart from a typed NUL.
        tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
        tty_flip_buffer_push(&vc->port);
        return;
    case 7:
        if (!rep) toggle_led(VC_CAPSLOCK);
        return;
    case 8:
        // In application mode the key sends ESC O P in place of toggling Num Lock. Value 19
        // toggles the lock in either mode.
        if (vc_kbd_mode(kbd, VC_APPLIC))
            applkey(vc, 'P', true);
        else
            fn_bare_num();
        return;
    case 9: {  // hold: stop or restart the console's output
        tty_struct* tty = vc->port.tty;
        // Autorepeat is ignored because a held key would stop and restart the output in turn.
        if (rep || !tty) return;
        if (tty->stopped)
            start_tty(tty);
        else
            stop_tty(tty);
        return;
    }
    // Only ever sets Caps Lock. A key mapped to KG_CAPSSHIFT clears it again, in k_shift.
    case 13:
        if (!rep) {
            unsigned long flags;
            spin_lock_irqsave(&led_lock, flags);
            set_vc_kbd_led(kbd, VC_CAPSLOCK);
            spin_unlock_irqrestore(&led_lock, flags);
        }
        return;
    case 2:  // the registers of the interrupted context, when a key came from an interrupt
        // irq_regs is null when no interrupt was being handled, and then there is nothing to show.
        if (entry_regs* regs = current_thread_info()->irq_regs) show_regs(regs);
        return;
    case 3: show_mem(0); return;
    case 4: show_state_filter(0); return;
    case 6: ignore_result(set_console(last_console)); return;
    case 10: scrollfront(vc, 0); return;
    case 11: scrollback(vc, 0); return;
    case 12: ctrl_alt_del(); return;
    case 14: dead_key_next = true; return;
    case 15: vt_queue_sak(); return;
    case 16: step_console(-1); return;
    case 17: step_console(1); return;
    case 18: fn_spawn_con(); return;
    case 19: fn_bare_num(); return;
    default: return;
    }
}

void k_fn(vc_state* vc, unsigned value, bool up) {
    if (up) return;
    // An empty slot sends nothing. The string is read under kbd_event_lock, which set_func_string
    // holds while it moves strings about.
    if (value < MAX_NR_FUNC && func_table[value]) puts_queue(vc, func_table[value]);
}

// VC_CKMODE selects the form: the up key sends ESC O A with it set and ESC [ A without.
void k_cur(vc_state* vc, unsigned value, bool up) {
    if (up || value > 3) return;
    applkey(vc, cur_chars[value], vc_kbd_mode(kbd, VC_CKMODE));
}

void k_pad(vc_state* vc, unsigned value, bool up) {
    if (up || value >= sizeof(pad_chars) - 1) return;
    // Shift bypasses application mode, so digits or editing keys stay within reach. Otherwise each
    // keypad key sends ESC O and its letter from app_map.
    if (vc_kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
        applkey(vc, app_map[value], true);
        return;
    }
    // Without Num Lock the digits, comma and dot act as cursor and editing keys. Value 7 sends
    // function string 20, "\033[1~". Other values, such as 10 for '+', match no case and go on to
    // send their character.
    if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
        switch (value) {
        case KVAL_COMMA:
        case KVAL_DOT: k_fn(vc, 22, false); return;  // Remove
        case 0: k_fn(vc, 21, false); return;         // Insert
        case 1: k_fn(vc, 23, false); return;         // Select
        case 2: k_cur(vc, 0, false); return;
        case 3: k_fn(vc, 25, false); return;  // Next
        case 4: k_cur(vc, 1, false); return;
        // VC_APPLIC can still be set at this point only if Shift is held, since the test above has
        // dealt with the other case.
        case 5: applkey(vc, 'G', vc_kbd_mode(kbd, VC_APPLIC)); return;
        case 6: k_cur(vc, 2, false); return;
        case 7: k_fn(vc, 20, false); return;  // Find
        case 8: k_cur(vc, 3, false); return;
        case 9: k_fn(vc, 24, false); return;  // Prior
        }
    }
    put_queue(vc, pad_chars[value]);
    if (value == KVAL_ENTER && vc_kbd_mode(kbd, VC_CRLF)) put_queue(vc, '\n');
}

// Keeps shift_down and shift_state in step for one modifier key. kbd_keycode calls it in the raw
// modes too, so the modifiers stay right for a later return to translated input.
void k_shift(vc_state* vc, unsigned value, bool up) {
    // A repeat is not a new press. Counting it would leave the modifier stuck after its single
    // release.
    if (rep) return;
    unsigned old_state = shift_state;
    // Such a key works as an ordinary Shift, and its press also turns Caps Lock off.
    if (value == KG_CAPSSHIFT) {
        value = KG_SHIFT;
        if (!up) {
            unsigned long flags;
            spin_lock_irqsave(&led_lock, flags);
            kbd->led_flags = static_cast<u8>(kbd->led_flags & ~(1u << VC_CAPSLOCK));
            spin_unlock_irqrestore(&led_lock, flags);
        }
    }
    if (value >= NR_SHIFT) return;
    if (up) {
        // The count may already be 0 if do_compute_shiftstate ran while the key was down and did
        // not count it. Without the test the u8 would wrap to 255 and the modifier would seem
        // held.
        if (shift_down[value]) shift_down[value]--;
    } else {
        shift_down[value]++;
    }
    if (shift_down[value])
        shift_state |= 1u << value;
    else
        shift_state &= ~(1u << value);
    // A number typed on the keypad with Alt or AltGr goes out when the
    // modifier is released.
    if (up && shift_state != old_state && npadch != -1) {
        if (kbd->kbd_mode == VC_UNICODE)
            to_utf8(vc, static_cast<unsigned>(npadch));
        else
            put_queue(vc, npadch & 0xff);
        npadch = -1;
    }
}

// With VC_META set, value 0x61 goes out as ESC and 0x61; without it, as the single byte 0xe1.
void k_meta(vc_state* vc, unsigned value, bool up) {
    if (up) return;
    if (vc_kbd_mode(kbd, VC_META)) {
        put_queue(vc, 0x1b);
        put_queue(vc, static_cast<int>(value));
    } else {
        put_queue(vc, static_cast<int>(value | 0x80));
    }
}

// Values 0 to 9 are decimal digits, and 10 to 25 are the hexadecimal digits 0 to 15. Typing 6 and
// 5 gives 6 * 10 + 5 = 65; values 14 and 11 give 4 * 16 + 1, also 65. k_shift sends the number
// when the modifier goes up.
void k_ascii(unsigned value, bool up) {
    if (up) return;
    unsigned base;
    if (value < 10) {
        base = 10;
    } else {
        value -= 10;
        base = 16;
    }
    npadch = npadch == -1 ? static_cast<int>(value) : npadch * static_cast<int>(base) + static_cast<int>(value);
}

// Flips the modifier's lock bit. kbd_keycode XORs the locks into the mask, so holding the same
// modifier while it is locked selects the unlocked map.
void k_lock(unsigned value, bool up) {
    if (up || rep) return;
    kbd->lock_state = static_cast<u8>(kbd->lock_state ^ (1u << value));
}

// Makes a modifier stick for one further key. The key also counts as held through k_shift while it
// is down. Pressing it a second time removes the stickiness.
void k_slock(vc_state* vc, unsigned value, bool up) {
    k_shift(vc, value, up);
    if (up || rep) return;
    kbd->sticky_lock_state = static_cast<u8>(kbd->sticky_lock_state ^ (1u << value));
    // Sticky modifiers add up only while a keymap exists for the sum. Otherwise the newest one
    // stays alone, so that the next key does not land on a missing map.
    if (!has_map(kbd->lock_state ^ kbd->sticky_lock_state)) kbd->sticky_lock_state = static_cast<u8>(1u << value);
}

// ---- Braille chords ----

// Milliseconds within which the releases of one chord's dots count as one;
// 0 takes the chord as pressed when its first dot is released.
constinit unsigned brl_timeout = 300;
// Chords that make one pattern; 0 makes each chord a dead key.
constinit unsigned brl_nbchords = 1;
// Mode 0644 lets root change both settings at run time, so k_brl and k_brlcommit may see a new
// value in the middle of a chord.
module_param_prefixed(keyboard, brl_timeout, brl_timeout, uint, 0644);
module_param_prefixed(keyboard, brl_nbchords, brl_nbchords, uint, 0644);

// brl_pressed holds the dots now down and brl_committing the dots of the chord being released.
// brl_committed gathers finished chords until brl_chords reaches brl_nbchords.
constinit unsigned brl_pressed, brl_committing, brl_chords, brl_committed;
constinit unsigned long brl_releasestart;

void k_brlcommit(vc_state* vc, unsigned pattern, bool up) {
    // As a dead key, the pattern waits in diacr and is ORed with the next Braille pattern by
    // handle_diacr.
    if (!brl_nbchords) {
        k_deadunicode(vc, 0x2800 | pattern, up);
        return;
    }
    brl_committed |= pattern;
    // With brl_nbchords at 2, a chord 0x01 followed by 0x08 gives the one character U+2809. Both
    // counters are then cleared for the next group.
    if (++brl_chords == brl_nbchords) {
        k_unicode(vc, 0x2800 | brl_committed, up);
        brl_committed = 0;
        brl_chords = 0;
    }
}

// Turns dot presses and releases into chords. A chord is only known once dots are released, since
// its dots are seldom pressed at the same moment.
void k_brl(vc_state* vc, unsigned value, bool up) {
    if (kbd->kbd_mode != VC_UNICODE) {
        if (!up) pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
        return;
    }
    // Value 0 is the blank pattern, sent directly without any chord.
    if (!value) {
        k_unicode(vc, 0x2800, up);
        return;
    }
    if (value > 8) return;
    // Dot n is bit n - 1, so dots 1 and 4 give 0x01 | 0x08 = 0x09, the low byte of U+2809.
    const unsigned dot = 1u << (value - 1);
    if (!up) {
        brl_pressed |= dot;
        // Without a timeout every press takes a fresh copy of the chord. The first release sends
        // it and clears the copy, so the releases that follow send nothing.
        if (!brl_timeout) brl_committing = brl_pressed;
    } else if (brl_timeout) {
        // The first release records all dots still down, and so does one that comes too late. With
        // dots 1 and 2 down, releasing 1 records 0x03. If 2 follows within the time, U+2803 goes
        // out; if it comes later, the record is replaced by 0x02 and only U+2802 goes out.
        if (!brl_committing || time_after(jiffies, brl_releasestart + msecs_to_jiffies(brl_timeout))) {
            brl_committing = brl_pressed;
            brl_releasestart = jiffies;
        }
        // Cleared after the record was taken, so that the chord includes the dot just released.
        brl_pressed &= ~dot;
        if (!brl_pressed && brl_committing) {
            k_brlcommit(vc, brl_committing, false);
            brl_committing = 0;
        }
    } else {
        if (brl_committing) {
            k_brlcommit(vc, brl_committing, false);
            brl_committing = 0;
        }
        brl_pressed &= ~dot;
    }
}

// Sends a keysym to the handler of its type. Most handlers return at once on a release; k_shift,
// k_slock and k_brl also work on it.
void handle_keysym(vc_state* vc, unsigned type, unsigned value, bool up) {
    switch (type) {
    case KT_LATIN: k_unicode(vc, conv_8bit_to_uni(value), up); return;
    case KT_FN: k_fn(vc, value, up); return;
    case KT_SPEC:
        if (up || value >= 20) return;
        // In raw, medium raw and off mode the program reads the keys itself or gets none, so only
        // special function 15, which queues the SAK, still works.
        if (kbd->kbd_mode == VC_RAW || kbd->kbd_mode == VC_MEDIUMRAW || kbd->kbd_mode == VC_OFF) {
            if (value != 15) return;
        }
        fn_spec(vc, value);
        return;
    case KT_PAD: k_pad(vc, value, up); return;
    case KT_DEAD:
        if (value < sizeof(ret_diacr)) k_deadunicode(vc, ret_diacr[value], up);
        return;
    case KT_DEAD2: k_deadunicode(vc, value, up); return;
    case KT_CONS:
        if (!up) ignore_result(set_console(static_cast<int>(value)));
        return;
    case KT_CUR: k_cur(vc, value, up); return;
    case KT_SHIFT: k_shift(vc, value, up); return;
    case KT_META: k_meta(vc, value, up); return;
    case KT_ASCII: k_ascii(value, up); return;
    case KT_LOCK: k_lock(value, up); return;
    case KT_SLOCK: k_slock(vc, value, up); return;
    case KT_BRL: k_brl(vc, value, up); return;
    // kbd_keycode has changed this type to KT_LATIN before the call.
    case KT_LETTER: pr_err("keyboard: k_lowercase was called - impossible\n"); return;
    default: return;
    }
}

// ---- raw modes ----

bool emulate_raw(vc_state* vc, unsigned keycode, int up_flag) {
    // x86_keycodes has 256 entries, so a larger key code must not get past this line. up_flag is 0
    // for a press and 0x80 for a release, and is ORed into the scan code bytes but not into the
    // prefixes.
    if (keycode > 255) return false;
    // This key has a three-byte sequence that the table cannot express: e1 1d 45 when pressed and
    // e1 9d c5 when released.
    if (keycode == 119) {  // Pause
        put_queue(vc, 0xe1);
        put_queue(vc, 0x1d | up_flag);
        put_queue(vc, 0x45 | up_flag);
        return true;
    }
    if (keycode == 122 || keycode == 123) {  // Hangeul, Hanja: a press only
        if (!up_flag) put_queue(vc, keycode == 122 ? 0xf2 : 0xf1);
        return true;
    }
    if (keycode == 99) {  // SysRq
        // Key codes 56 and 100 are the two Alt keys. With either one down the key has a
        // single-byte code; otherwise it sends a prefixed pair.
        if (input_test_bit(56, key_down) || input_test_bit(100, key_down)) {
            put_queue(vc, 0x54 | up_flag);
        } else {
            put_queue(vc, 0xe0);
            put_queue(vc, 0x2a | up_flag);
            put_queue(vc, 0xe0);
            put_queue(vc, 0x37 | up_flag);
        }
        return true;
    }
    u16 code = x86_keycodes[keycode];
    if (!code) {
        // The warning is rate-limited because a held or repeated key could otherwise flood the
        // log.
        if (__printk_ratelimit(__func__)) pr_warn("keyboard: can't emulate rawmode for keycode %d\n", static_cast<int>(keycode));
        return false;
    }
    // Key code 96 has entry 0x11c, so a press sends e0 1c and a release e0 9c.
    if (code & 0x100) put_queue(vc, 0xe0);
    put_queue(vc, (code & 0x7f) | up_flag);
    return true;
}

constinit atomic_notifier_chain keyboard_notifier_list = ATOMIC_NOTIFIER_INIT;

// True when a callback swallowed the key.
bool notify_keyboard(unsigned long event, kbd_notifier_param* param, u32 value) {
    // Callbacks run under kbd_event_lock with interrupts off, so they must not sleep. The value is
    // passed by copy: a callback can swallow a key, but writing to param does not change the
    // keysym that kbd_keycode goes on to use.
    param->value = value;
    return atomic_notifier_call_chain(&keyboard_notifier_list, event, param) == NOTIFY_STOP;
}

// Handles one key event: raw output if the mode asks for it, the key_down update, the choice of
// keymap from the modifiers, the notifiers, and last the handler. down is 0 for a release, 1 for a
// press and 2 for a repeat. The caller holds kbd_event_lock.
void kbd_keycode(unsigned keycode, int down, bool hw_raw) {
    vc_state* vc = vc_cons[fg_console].d;
    if (!vc) return;
    tty_struct* tty = vc->port.tty;
    if (tty && !tty->driver_priv) tty->driver_priv = vc;
    kbd = &kbd_table[fg_console];
    rep = down == 2;
    bool raw_mode = kbd->kbd_mode == VC_RAW;
    // A controller that supplies its own scan codes has them queued by kbd_event; emulating them
    // as well would send each key twice.
    if (raw_mode && !hw_raw) emulate_raw(vc, keycode, down ? 0 : 0x80);
    if (kbd->kbd_mode == VC_MEDIUMRAW) {
        if (keycode < 128) {
            put_queue(vc, static_cast<int>(keycode | (down ? 0 : 0x80)));
        } else {
            // Key codes from 128 up need three bytes: the up flag, then the code's high and low
            // seven bits, each with 0x80 set. Pressing 200 sends 00 81 c8 and releasing it 80 81
            // c8.
            put_queue(vc, down ? 0 : 0x80);
            put_queue(vc, static_cast<int>((keycode >> 7) | 0x80));
            put_queue(vc, static_cast<int>((keycode & 0x7f) | 0x80));
        }
        // From here on medium raw is treated like raw, so no character follows the bytes just
        // sent.
        raw_mode = true;
    }
    // Recorded before any of the early returns below, so that do_compute_shiftstate also sees keys
    // that were swallowed or had no map. The bitmap ends at KEY_MAX.
    if (keycode <= KEY_MAX) {
        if (down)
            input_set_bit(keycode, key_down);
        else
            input_clear_bit(keycode, key_down);
    }
    // A held key repeats only while the program keeps up: with echo off and
    // output still waiting, the repeats would pile up unseen.
    if (rep && (!vc_kbd_mode(kbd, VC_REPEAT) || (tty && !L_ECHO(tty) && tty_chars_in_buffer(tty)))) return;
    // Held and sticky modifiers add up, and locks invert the sum. Shift held while Shift is locked
    // gives 1 ^ 1 = 0, the plain map.
    unsigned shift_final = (shift_state | kbd->sticky_lock_state) ^ kbd->lock_state;
    kbd_notifier_param param = {vc, down, static_cast<int>(shift_final), kbd->led_flags, keycode};
    bool stopped = notify_keyboard(KBD_KEYCODE, &param, keycode);
    // A modifier key is itself looked up in the current map, so without a map its release would be
    // lost. With Shift and AltGr held, mask 3 has no built-in map; releasing Shift comes here, and
    // the rebuild from key_down leaves the mask at 2.
    if (stopped || !has_map(shift_final)) {
        notify_keyboard(KBD_UNBOUND_KEYCODE, &param, keycode);
        do_compute_shiftstate();
        kbd->sticky_lock_state = 0;
        return;
    }
    u16 keysym;
    if (keycode < 256)
        keysym = map_entry(shift_final, keycode);
    else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
        keysym = static_cast<u16>((0xf0 + KT_BRL) << 8 | (keycode - KEY_BRL_DOT1 + 1));
    else
        return;
    unsigned type = keysym >> 8;
    if (type < 0xf0) {
        // A Unicode keysym goes out as UTF-8 whatever the mode, past any dead key.
        if (!notify_keyboard(KBD_UNICODE, &param, keysym) && down && !raw_mode) to_utf8(vc, keysym);
        return;
    }
    type -= 0xf0;
    // For letters Caps Lock acts as if Shift were inverted. With mask 0 it takes the keysym from
    // map 1, and with Shift held from map 0. If that map is missing, the first keysym stays.
    if (type == KT_LETTER) {
        type = KT_LATIN;
        if (vc_kbd_led(kbd, VC_CAPSLOCK) && has_map(shift_final ^ (1u << KG_SHIFT)))
            keysym = map_entry(shift_final ^ (1u << KG_SHIFT), keycode);
    }
    if (notify_keyboard(KBD_KEYSYM, &param, keysym)) return;
    // Modifiers are still tracked while a program reads raw keys. Special keys pass as well, and
    // handle_keysym lets just one of them act in these modes.
    if ((raw_mode || kbd->kbd_mode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT) return;
    handle_keysym(vc, type, keysym & 0xff, !down);
    // The handler may have toggled a lock, so the callbacks get the flags as they now are.
    param.ledstate = kbd->led_flags;
    notify_keyboard(KBD_POST_KEYSYM, &param, keysym);
    // A sticky modifier lasts until a keysym of another type has been handled. The sticky key's
    // own release is KT_SLOCK too and does not end it.
    if (type != KT_SLOCK) kbd->sticky_lock_state = 0;
}

// ---- LEDs ----

u8 getleds() {
    // The caller holds led_lock, which keeps led_mode, led_flags and ledioctl consistent with one
    // another.
    kbd_console_state* k = &kbd_table[fg_console];
    if (k->led_mode == 1) return ledioctl;
    return k->led_flags;
}

constinit input_handler kbd_handler_record;

int kbd_update_leds_helper(input_handle* handle, void* data) {
    // The mask has Scroll, Num and Caps Lock in bits 0, 1 and 2, whereas the input layer numbers
    // these LEDs 2, 0 and 1. The closing SYN_REPORT makes the three one update, and returning 0
    // carries the walk on to the next device.
    unsigned leds = *static_cast<unsigned*>(data);
    if (!input_test_bit(EV_LED, handle->dev->evbit)) return 0;
    input_inject_event(handle, EV_LED, 2, !!(leds & 0x01));  // Scroll Lock
    input_inject_event(handle, EV_LED, 0, !!(leds & 0x02));  // Num Lock
    input_inject_event(handle, EV_LED, 1, !!(leds & 0x04));  // Caps Lock
    input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
    return 0;
}

// The tasklet that brings the keyboards in line with the foreground console. led_lock covers just
// the reading; the devices are driven after it is released. Comparing with ledstate makes
// scheduling it for every event cheap.
void kbd_bh(unsigned long) {
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    unsigned leds = getleds();
    spin_unlock_irqrestore(&led_lock, flags);
    if (leds != ledstate) {
        input_handler_for_each_handle(&kbd_handler_record, &leds, kbd_update_leds_helper);
        ledstate = static_cast<u8>(leds);
    }
}

// ---- the input handler ----

// A keyboard controller of the PC kind hands its own scan codes up; the
// raw mode gives those instead of emulated ones.
constexpr unsigned MSC_RAW = 3, BUS_I8042 = 0x11;
bool sends_hw_scancodes(const input_dev* dev) {
    return input_test_bit(EV_MSC, dev->evbit) && input_test_bit(MSC_RAW, dev->mscbit) &&
           dev->id.bustype == BUS_I8042 && dev->id.vendor == 1 && dev->id.product == 1;
}

void kbd_event(input_handle* handle, unsigned type, unsigned code, int value) {
    // The input core calls with interrupts off.
    spin_lock(&kbd_event_lock);
    // Scan codes of the controller arrive as separate events beside the key events. They are
    // queued only if the foreground console is in raw mode.
    if (type == EV_MSC && code == MSC_RAW && sends_hw_scancodes(handle->dev)) {
        vc_state* vc = vc_cons[fg_console].d;
        if (vc && kbd_table[fg_console].kbd_mode == VC_RAW) put_queue(vc, value & 0xff);
    }
    if (type == EV_KEY) kbd_keycode(code, value, sends_hw_scancodes(handle->dev));
    spin_unlock(&kbd_event_lock);
    // The handlers change only LED flags in memory; this makes the change visible on the devices,
    // outside kbd_event_lock.
    tasklet_schedule(&keyboard_tasklet);
    // Any keyboard event is activity: it unblanks the screen and restarts
    // the blank timer (from the console work: the console lock may sleep).
    request_poke_blanked_console();
}

bool kbd_match(input_handler*, input_dev* dev) {
    // Devices that can only make sounds are taken as well, since kd_mksound reaches its beeper
    // through this handler's handles.
    if (input_test_bit(EV_SND, dev->evbit)) return true;
    if (!input_test_bit(EV_KEY, dev->evbit)) return false;
    // At least one key within the keymaps, or a Braille dot in the loop below, is required. This
    // leaves out devices such as mice, whose buttons lie above 255.
    for (unsigned i = 0; i < 256; i++)
        if (input_test_bit(i, dev->keybit)) return true;
    for (unsigned i = 0x1f1; i <= 0x1fa; i++)
        if (input_test_bit(i, dev->keybit)) return true;
    return false;
}

// Registers the handle before opening the device and undoes the steps in reverse when one fails.
// On success the handle belongs to the connection, and kbd_disconnect frees it.
int kbd_connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    auto* handle = static_cast<input_handle*>(kzalloc(sizeof(input_handle), GFP_KERNEL));
    if (!handle) return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "kbd";
    int err = input_register_handle(handle);
    if (err) {
        kfree(handle);
        return err;
    }
    err = input_open_device(handle);
    if (err) {
        input_unregister_handle(handle);
        kfree(handle);
    }
    return err;
}

void kbd_disconnect(input_handle* handle) {
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

// Gives a newly attached keyboard the LEDs the others already show. kbd_bh would not do so, as it
// sends only when the state differs from ledstate. The tasklet is held off meanwhile, so that it
// does not change the state during the update.
void kbd_start(input_handle* handle) {
    tasklet_disable_nosync(&keyboard_tasklet);
    if (ledstate != 0xff) {
        unsigned leds = ledstate;
        kbd_update_leds_helper(handle, &leds);
    }
    tasklet_enable(&keyboard_tasklet);
}

const input_match_entry kbd_ids[] = {
    {.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << EV_KEY}},
    {.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << EV_SND}},
    {},
};

}  // namespace

// One state per virtual console. kbd_keycode points kbd at the foreground entry, and the functions
// below may change any entry while its console is in the background.
constinit kbd_console_state kbd_table[MAX_NR_CONSOLES];

// The console's answers to queries join typed input in the console's flip
// queue, which takes one producer at a time: the keyboard's lock keeps the
// two apart.
void respond_string(const char* p, tty_port* port) {
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    while (*p) tty_insert_flip_char(port, static_cast<u8>(*p++), 0);
    tty_flip_buffer_push(port);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_reset_keyboard(int console) {
    kbd_console_state* k = &kbd_table[console];
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    // Repeat comes on; the cursor-key, keypad and CR-LF modes go off. The Meta bit and kbd_mode
    // are left alone, the latter being the task of vt_reset_unicode.
    k->mode_flags = static_cast<u8>((k->mode_flags | (1u << VC_REPEAT)) &
                                    ~((1u << VC_CKMODE) | (1u << VC_APPLIC) | (1u << VC_CRLF)));
    k->lock_state = 0;
    k->sticky_lock_state = 0;
    // Interrupts are already off, so the plain lock will do. It is taken inside kbd_event_lock,
    // the same order as on the key path; the reverse order could deadlock.
    spin_lock(&led_lock);
    k->led_mode = 0;
    k->led_flags = k->default_led_flags;
    spin_unlock(&led_lock);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_reset_unicode(int console) {
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].kbd_mode = default_utf8 ? VC_UNICODE : VC_XLATE;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

// LEDs 0 to 7 set by hand override what the keyboard's locks show; any
// other value gives the LEDs back to the locks.
void setledstate(kbd_console_state* k, unsigned led) {
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    if (led <= 7) {
        // The value is shared, while led_mode belongs to one console. A console with led_mode 1
        // therefore shows the value set last, whichever console it was set for.
        ledioctl = static_cast<u8>(led);
        k->led_mode = 1;
    } else {
        k->led_mode = 0;
    }
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

void vt_set_led_state(int console, unsigned led) { setledstate(&kbd_table[console], led); }

// flag is a bit number such as VC_NUMLOCK, not a mask; the result is 0 or 1.
extern "C" int vt_get_leds(int console, int flag) {
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    int on = vc_kbd_led(&kbd_table[console], static_cast<unsigned>(flag));
    spin_unlock_irqrestore(&led_lock, flags);
    return on;
}
EXPORT_SYMBOL(vt_get_leds);

// Shows stopped output on the Scroll Lock LED. vt_kbd_con_start clears it when the output goes on.
void vt_kbd_con_stop(int console) {
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    set_vc_kbd_led(&kbd_table[console], VC_SCROLLOCK);
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

void vt_kbd_con_start(int console) {
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    kbd_table[console].led_flags = static_cast<u8>(kbd_table[console].led_flags & ~(1u << VC_SCROLLOCK));
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

bool vt_get_kbd_mode_bit(int console, int bit) { return vc_kbd_mode(&kbd_table[console], static_cast<unsigned>(bit)); }

void vt_set_kbd_mode_bit(int console, int bit) {
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    // The modes share one byte, so this read and write must be under the lock or a concurrent
    // change of another bit could be lost.
    kbd_table[console].mode_flags = static_cast<u8>(kbd_table[console].mode_flags | (1u << bit));
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_clr_kbd_mode_bit(int console, int bit) {
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].mode_flags = static_cast<u8>(kbd_table[console].mode_flags & ~(1u << bit));
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

// The ioctls' mode numbers to the internal ones and back.
namespace {
// Indexed by the ioctl's number, while to_published is indexed by the internal one. The two must
// stay inverse to each other, or a program that saves and restores the mode would end up in
// another one.
constexpr u8 from_published[] = {VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE, VC_OFF};
constexpr int to_published[] = {1, 2, 0, 3, 4};
}  // namespace

int vt_do_kdskbmode(int console, unsigned mode) {
    if (mode > 4) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].kbd_mode = from_published[mode];
    // Sticky modifier keys are not handled in the raw and off modes, so the state is rebuilt from
    // the keys that are really down when translation starts.
    if (from_published[mode] == VC_XLATE || from_published[mode] == VC_UNICODE) do_compute_shiftstate();
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return 0;
}

int vt_do_kdgkbmode(int console) {
    unsigned m = kbd_table[console].kbd_mode;
    // An internal value outside the table is reported as 1, the number that stands for VC_XLATE.
    return m <= 4 ? to_published[m] : 1;
}

// The ioctl's value 3 makes Meta set the high bit, and 4 makes it send an ESC prefix; see k_meta.
int vt_do_kdskbmeta(int console, unsigned meta) {
    if (meta == 3)
        vt_clr_kbd_mode_bit(console, VC_META);
    else if (meta == 4)
        vt_set_kbd_mode_bit(console, VC_META);
    else
        return -EINVAL;
    return 0;
}

int vt_do_kdgkbmeta(int console) { return vt_get_kbd_mode_bit(console, VC_META) ? 4 : 3; }

void kd_mksound_init();

// The consoles' states, the tasklet and the sound timer must be ready before the handler is
// registered, because from then on devices can connect and events arrive.
int kbd_init() {
    for (kbd_console_state& k : kbd_table) {
        k.led_flags = 0;
        k.default_led_flags = 0;
        k.led_mode = 0;
        k.lock_state = 0;
        k.sticky_lock_state = 0;
        k.mode_flags = (1u << VC_REPEAT) | (1u << VC_META);
        k.kbd_mode = default_utf8 ? VC_UNICODE : VC_XLATE;
    }
    tasklet_init(&keyboard_tasklet, kbd_bh, 0);
    kd_mksound_init();
    kbd_handler_record.event = kbd_event;
    kbd_handler_record.match = kbd_match;
    kbd_handler_record.connect = kbd_connect;
    kbd_handler_record.disconnect = kbd_disconnect;
    kbd_handler_record.start = kbd_start;
    kbd_handler_record.name = "kbd";
    kbd_handler_record.id_table = kbd_ids;
    int err = input_register_handler(&kbd_handler_record);
    if (err) return err;
    // Sends the first LED state: ledstate is still 0xff, so kbd_bh finds a difference.
    tasklet_schedule(&keyboard_tasklet);
    return 0;
}

// Commands it does not know return -ENOIOCTLCMD, which tells the caller that the request was not
// handled here. Only the two commands that change something need perm.
int vt_do_kdskled(int console, unsigned cmd, unsigned long arg, bool perm) {
    kbd_console_state* k = &kbd_table[console];
    unsigned long flags;
    switch (cmd) {
    case 0x4b64: {  // KDGKBLED
        spin_lock_irqsave(&kbd_event_lock, flags);
        // The current flags go in the low half and the defaults in the high half: flags 2 with
        // defaults 1 read as 0x12.
        u8 v = static_cast<u8>(k->led_flags | (k->default_led_flags << 4));
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        return put_user(v, reinterpret_cast<u8*>(arg)) ? -EFAULT : 0;
    }
    case 0x4b65:  // KDSKBLED
        if (!perm) return -EPERM;
        // Three bits in each half may be set; a request with any other bit is refused as a whole.
        // led_mode does not change, so LEDs set by hand stay in force.
        if (arg & ~0x77ul) return -EINVAL;
        spin_lock_irqsave(&led_lock, flags);
        k->led_flags = arg & 7;
        k->default_led_flags = (arg >> 4) & 7;
        spin_unlock_irqrestore(&led_lock, flags);
        tasklet_schedule(&keyboard_tasklet);
        return 0;
    case 0x4b31:  // KDGETLED
        // Reports what was last sent to the keyboards, not the flags of this console; before the
        // first update that is 0xff.
        return put_user(ledstate, reinterpret_cast<u8*>(arg)) ? -EFAULT : 0;
    case 0x4b32:  // KDSETLED
        if (!perm) return -EPERM;
        // Large values are clamped before the cast. Otherwise a 64-bit argument with its low half
        // zero would become 0 and switch the LEDs off by hand, where a value above 7 is meant to
        // give them back to the locks.
        setledstate(k, static_cast<unsigned>(arg > 0xff ? 0xff : arg));
        return 0;
    }
    return -ENOIOCTLCMD;
}

// ---- tone, repeat rate, spawn-console signal, shift state ----

namespace {

constexpr unsigned SND_BELL = 1, SND_TONE = 2;

void kd_nosound(unsigned long);
constinit timer_list kd_mksound_timer;
// Set once the timer is set up. kd_mksound does nothing before that, so an early beep does not
// touch an unprepared timer.
constinit bool kd_mksound_timer_ready;

// Prefers a real tone and falls back on the bell, which is just on or off. With hz 0 it goes on
// after the tone and silences the bell as well, if the device has both. Returning 0 lets the walk
// reach every device.
int kd_sound_helper(input_handle* handle, void* data) {
    unsigned hz = *static_cast<unsigned*>(data);
    input_dev* dev = handle->dev;
    if (!input_test_bit(EV_SND, dev->evbit)) return 0;
    if (input_test_bit(SND_TONE, dev->sndbit)) {
        input_inject_event(handle, EV_SND, SND_TONE, static_cast<int>(hz));
        if (hz) return 0;
    }
    if (input_test_bit(SND_BELL, dev->sndbit)) input_inject_event(handle, EV_SND, SND_BELL, hz ? 1 : 0);
    return 0;
}

// The timer's callback ends a timed tone by sending frequency 0 to the devices.
void kd_nosound(unsigned long) {
    unsigned zero = 0;
    input_handler_for_each_handle(&kbd_handler_record, &zero, kd_sound_helper);
}

// rate[0] is the request and rate[1] the answer. A delay or period that is not positive leaves the
// device's own value alone. The answer is read after the change, and with several keyboards the
// last one visited sets it.
int kbd_rate_helper(input_handle* handle, void* data) {
    auto* rate = static_cast<kbd_repeat*>(data);
    input_dev* dev = handle->dev;
    if (!input_test_bit(EV_REP, dev->evbit)) return 0;
    if (rate[0].delay > 0) input_inject_event(handle, EV_REP, REP_DELAY, rate[0].delay);
    if (rate[0].period > 0) input_inject_event(handle, EV_REP, REP_PERIOD, rate[0].period);
    rate[1].delay = dev->rep[REP_DELAY];
    rate[1].period = dev->rep[REP_PERIOD];
    return 0;
}

}  // namespace

void kd_mksound_init() {
    setup_timer(&kd_mksound_timer, kd_nosound, 0);
    write_once(kd_mksound_timer_ready, true);
}

namespace {

// guards: spawn_pid, spawn_sig
constinit DEFINE_SPINLOCK(vt_spawn_con_lock);
// Holds its own reference on the process, so the entry stays valid after the process exits.
// fn_spawn_con drops it once a signal cannot be delivered.
constinit pid* spawn_pid;
constinit int spawn_sig;

}  // namespace

// Starts a tone of hz for the given ticks. A frequency of 0 stops the sound, and 0 ticks let the
// tone go on until the next call.
extern "C" void kd_mksound(unsigned hz, unsigned long ticks) {
    if (!read_once(kd_mksound_timer_ready)) return;  // before the keyboard starts
    // The timer of an earlier tone must be gone first, or it would cut the new tone short.
    del_timer_sync(&kd_mksound_timer);
    input_handler_for_each_handle(&kbd_handler_record, &hz, kd_sound_helper);
    if (hz && ticks) mod_timer(&kd_mksound_timer, jiffies + ticks);
}
EXPORT_SYMBOL(kd_mksound);

int kbd_rate(kbd_repeat* rate) {
    // The second element collects the rates in effect and is what the caller gets back. It stays
    // {0, 0} if no keyboard supports repeating.
    kbd_repeat pair[2] = {*rate, {0, 0}};
    input_handler_for_each_handle(&kbd_handler_record, pair, kbd_rate_helper);
    *rate = pair[1];
    return 0;
}

namespace {
void fn_spawn_con() {
    // The plain lock is enough because this runs on the key path with interrupts off;
    // vt_set_spawn_signal has to disable them itself.
    spin_lock(&vt_spawn_con_lock);
    // A nonzero result means that the signal could not be sent, for instance because the process
    // has gone. It is then forgotten, and later presses do nothing until another process
    // registers.
    if (spawn_pid && kill_pid(spawn_pid, spawn_sig, 1)) {
        put_pid(spawn_pid);
        spawn_pid = nullptr;
    }
    spin_unlock(&vt_spawn_con_lock);
}
}  // namespace

// Makes the calling process the one that is signalled when the spawn-console key is pressed.
// Pointer and signal number change together under the lock, and the previous reference is dropped
// after it.
void vt_set_spawn_signal(int sig) {
    unsigned long flags;
    spin_lock_irqsave(&vt_spawn_con_lock, flags);
    pid* old = spawn_pid;
    spawn_pid = get_pid(task_pid(current));
    spawn_sig = sig;
    spin_unlock_irqrestore(&vt_spawn_con_lock, flags);
    put_pid(old);
}

void compute_shiftstate() {
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    do_compute_shiftstate();
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_kbd_refresh_leds() { tasklet_schedule(&keyboard_tasklet); }

// ---- keymaps, function strings, composition and scancodes ----

namespace {

// Published keysyms have the type in the high byte without the 0xf0: K_HOLE is 0x200 and is stored
// as 0x200 ^ 0xf000 = 0xf200. K_ALLOCATED in entry 0 marks a map that kdskbent allocated; its
// value 0x7e lies above the limit for type 2, so kdskbent does not accept it from a user.
constexpr u16 K_HOLE = 0x200, K_ALLOCATED = 0x27e, K_NOSUCHMAP = 0x27f, K_SAK = 0x20f;
constexpr unsigned NR_TYPES = 15;
// The largest value that kdskbent accepts for each type, indexed by the KT_ numbers.
constexpr u8 max_vals[NR_TYPES] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10};
constexpr int CAP_SYS_TTY_CONFIG = 26;

// The stored form of a published keysym, and back.
constexpr u16 U(u16 v) { return v ^ 0xf000; }

// This structure and those below are laid out as user programs pass them; the assertions catch any
// padding that would shift a field.
struct kbentry {
    u8 kb_table, kb_index;
    u16 kb_value;
};
static_assert(sizeof(kbentry) == 4);

struct kbsentry {
    u8 kb_func;
    u8 kb_string[512];
};
static_assert(sizeof(kbsentry) == 513);

struct kbdiacr {
    u8 diacr, base, result;
};
struct kbdiacrs {
    u32 kb_cnt;
    kbdiacr rules[MAX_DIACR];
};
static_assert(sizeof(kbdiacrs) == 772);
struct kbdiacrsuc {
    u32 kb_cnt;
    kbdiacruc rules[MAX_DIACR];
};
static_assert(sizeof(kbdiacrsuc) == 3076);

struct kbkeycode {
    u32 scancode, keycode;
};
static_assert(sizeof(kbkeycode) == 8);

// guards: one rewrite of the function strings at a time; the key-event
// path and readers see each rewrite whole under kbd_event_lock.
constinit DEFINE_MUTEX(func_buf_lock);

// Reads one keymap entry. Index 0 of a missing map gives K_NOSUCHMAP, which lets a program find
// out which maps exist; other indexes of such a map read as holes.
int kdgkbent(kbentry* user, unsigned console) {
    kbentry e;
    if (copy_from_user(&e, user, sizeof(e))) return -EFAULT;
    u16 val;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    if (u16* map = key_maps[e.kb_table]) {
        val = U(map[e.kb_index]);
        // A program working in an 8-bit mode does not expect Unicode keysyms, so such entries are
        // shown as holes.
        if (kbd_table[console].kbd_mode != VC_UNICODE && (val >> 8) >= NR_TYPES) val = K_HOLE;
    } else {
        val = e.kb_index ? K_HOLE : K_NOSUCHMAP;
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    // User memory is touched only after the lock is released, because the access may fault and
    // sleep.
    return put_user(val, &user->kb_value) ? -EFAULT : 0;
}

int kdskbent(kbentry* user, bool perm, unsigned console) {
    kbentry e;
    if (copy_from_user(&e, user, sizeof(e))) return -EFAULT;
    if (!perm || !capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
    const unsigned t = e.kb_table, i = e.kb_index;
    const u16 v = e.kb_value;
    unsigned long flags;
    // Writing K_NOSUCHMAP to index 0 removes a whole map.
    if (!i && v == K_NOSUCHMAP) {
        if (!t) return 0;  // the plain map stays
        u16* freed = nullptr;
        spin_lock_irqsave(&kbd_event_lock, flags);
        if (u16* map = key_maps[t]) {
            key_maps[t] = nullptr;
            // Only maps made here are freed; built-in ones are detached.
            if (map[0] == U(K_ALLOCATED)) {
                freed = map;
                keymap_count--;
            }
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        // Once the slot is null and the lock released, the key path can no longer reach the map.
        // freed is still null if nothing was allocated, and kfree accepts that.
        kfree(freed);
        return 0;
    }
    // A type below NR_TYPES is checked against its limit. Anything above counts as a Unicode
    // character and is accepted only while the console is in Unicode mode.
    if ((v >> 8) < NR_TYPES) {
        if ((v & 0xff) > max_vals[v >> 8]) return -EINVAL;
    } else if (kbd_table[console].kbd_mode != VC_UNICODE) {
        return -EINVAL;
    }
    if (!i) return 0;  // index 0 only tests the value
    const bool may_exceed = capable(CAP_SYS_RESOURCE);
    const bool may_sak = capable(CAP_SYS_ADMIN);
    // Allocated before the spinlock is taken, since GFP_KERNEL may sleep, and even if the map
    // turns out to exist already. In that case the buffer is freed at the end unused.
    auto* fresh = static_cast<u16*>(kmalloc(NR_KEYS * sizeof(u16), GFP_KERNEL));
    if (!fresh) return -ENOMEM;
    int ret = 0;
    spin_lock_irqsave(&kbd_event_lock, flags);
    if (!key_maps[t]) {
        if (keymap_count >= MAX_NR_KEYMAPS && !may_exceed) {
            ret = -EPERM;
            goto out;
        }
        fresh[0] = U(K_ALLOCATED);
        for (unsigned k = 1; k < NR_KEYS; k++) fresh[k] = U(K_HOLE);
        key_maps[t] = fresh;
        // The map now belongs to key_maps; clearing the pointer keeps the kfree at the end from
        // releasing it.
        fresh = nullptr;
        keymap_count++;
    }
    {
        u16 ov = U(key_maps[t][i]);
        if (ov == v) goto out;
        // Placing or removing the SAK key needs CAP_SYS_ADMIN, beyond the capability checked at
        // the start.
        if ((ov == K_SAK || v == K_SAK) && !may_sak) {
            ret = -EPERM;
            goto out;
        }
        key_maps[t][i] = U(v);
        // Held modifiers are looked up in map 0, so a change of a modifier key there can alter
        // what the keys now down mean.
        if (!t && ((ov >> 8) == KT_SHIFT || (v >> 8) == KT_SHIFT)) do_compute_shiftstate();
    }
out:
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    kfree(fresh);
    return ret;
}

// Reads the function number from the user's structure and writes back only the string. An empty
// slot gives an empty string.
int kdgkbsent(kbsentry* user) {
    auto* kbs = static_cast<kbsentry*>(kmalloc(sizeof(kbsentry), GFP_KERNEL));
    if (!kbs) return -ENOMEM;
    int ret = 0;
    if (copy_from_user(kbs, user, sizeof(kbsentry))) {
        ret = -EFAULT;
    } else {
        unsigned len = 0;
        bool overflow = false;
        unsigned long flags;
        spin_lock_irqsave(&kbd_event_lock, flags);
        if (const char* p = func_table[kbs->kb_func]) {
            // Stops at 511 characters to leave room for the zero. A longer string is still
            // delivered cut off, together with -EOVERFLOW.
            for (; p[len] && len < sizeof(kbs->kb_string) - 1; len++) kbs->kb_string[len] = static_cast<u8>(p[len]);
            overflow = p[len] != 0;
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kbs->kb_string[len] = 0;
        if (copy_to_user(user->kb_string, kbs->kb_string, len + 1))
            ret = -EFAULT;
        else if (overflow)
            ret = -EOVERFLOW;
    }
    kfree(kbs);
    return ret;
}

// Replaces function i's string by s. The new buffer, when one is needed,
// is allocated before kbd_event_lock is taken; the strings and pointers
// change under it, so a key press or a reader never sees them half moved.
int set_func_string(unsigned i, const char* s) {
    mutex_guard writers(&func_buf_lock);
    // The table and the buffer's fields can be read without kbd_event_lock here, because every
    // change to them is made in this function under the mutex.
    char* q = func_table[i];
    char* first_free = funcbufptr + (funcbufsize - funcbufleft);
    // Finds the next function that has a string. Its start, or the first free byte if there is
    // none, is where the part to be moved begins.
    unsigned j = i + 1;
    while (j < MAX_NR_FUNC && !func_table[j]) j++;
    char* fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
    // The bytes by which the buffer grows, negative if it shrinks. Replacing "a" by "abc" gives 2;
    // an empty slot also needs the zero, so "abc" there gives 4.
    int delta = q ? static_cast<int>(strlen(s)) - static_cast<int>(strlen(q)) : static_cast<int>(strlen(s)) + 1;
    unsigned long flags;
    if (delta <= static_cast<int>(funcbufleft)) {
        spin_lock_irqsave(&kbd_event_lock, flags);
        if (j < MAX_NR_FUNC) {
            // Source and target overlap, so this must be memmove. It comes before the strcpy,
            // which would otherwise overwrite the start of the next string.
            memmove(fj + delta, fj, static_cast<size_t>(first_free - fj));
            for (unsigned k = j; k < MAX_NR_FUNC; k++)
                if (func_table[k]) func_table[k] += delta;
        }
        // An empty slot gets the gap just opened at fj, which keeps the strings in index order.
        if (!q) func_table[i] = fj;
        funcbufleft = static_cast<unsigned>(static_cast<int>(funcbufleft) - delta);
        strcpy(func_table[i], s);
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        return 0;
    }
    unsigned used = funcbufsize - funcbufleft;
    // Sizes double from 256. The first growth, from 153 bytes used by 2 more, still fits in 256.
    unsigned sz = 256;
    while (sz < used + static_cast<unsigned>(delta)) sz <<= 1;
    char* fnw = static_cast<char*>(kmalloc(sz, GFP_KERNEL));
    if (!fnw) return -ENOMEM;
    spin_lock_irqsave(&kbd_event_lock, flags);
    char* old = funcbufptr;
    if (!q) func_table[i] = fj;
    // Copies everything up to fj, including the old string i, which the strcpy below replaces.
    memcpy(fnw, old, static_cast<size_t>(fj - old));
    // Strings before the gap keep their offset in the new buffer, while those from j on move up by
    // delta. Slot i lies below j, so this loop also rebases the pointer set just above.
    for (unsigned k = 0; k < j; k++)
        if (func_table[k]) func_table[k] = fnw + (func_table[k] - old);
    if (first_free > fj) {
        memcpy(fnw + (fj - old) + delta, fj, static_cast<size_t>(first_free - fj));
        for (unsigned k = j; k < MAX_NR_FUNC; k++)
            if (func_table[k]) func_table[k] = fnw + (func_table[k] - old) + delta;
    }
    funcbufptr = fnw;
    // The free space shrinks by delta and gains what the new buffer adds. For the first growth by
    // 2 that is 0 - 2 + 256 - 153 = 101, which is 256 less the 155 bytes in use; the unsigned wrap
    // on the way cancels out.
    funcbufleft = funcbufleft - static_cast<unsigned>(delta) + sz - funcbufsize;
    funcbufsize = sz;
    strcpy(func_table[i], s);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    // The first buffer is static and must not be passed to kfree. Later ones can go now, since no
    // pointer in the table leads to them any more.
    if (old != func_buf) kfree(old);
    return 0;
}

int kdskbsent(kbsentry* user, bool perm) {
    if (!perm || !capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
    auto* kbs = static_cast<kbsentry*>(kmalloc(sizeof(kbsentry), GFP_KERNEL));
    if (!kbs) return -ENOMEM;
    int ret;
    if (copy_from_user(kbs, user, sizeof(kbsentry))) {
        ret = -EFAULT;
    } else {
        // The user's string may lack its zero. Without this, strlen in set_func_string could run
        // past the buffer.
        kbs->kb_string[sizeof(kbs->kb_string) - 1] = 0;
        ret = set_func_string(kbs->kb_func, reinterpret_cast<const char*>(kbs->kb_string));
    }
    kfree(kbs);
    return ret;
}

int get_diacrs(unsigned cmd, void* user) {
    auto* buf = static_cast<kbdiacruc*>(kmalloc(sizeof(kbdiacruc) * MAX_DIACR, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    unsigned long flags;
    // The table is copied under the lock and handed out from the copy, because writing to user
    // memory may sleep.
    spin_lock_irqsave(&kbd_event_lock, flags);
    unsigned count = accent_table_size;
    memcpy(buf, accent_table, count * sizeof(kbdiacruc));
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    int ret = 0;
    if (cmd == KDGKBDIACRUC) {
        auto* out = static_cast<kbdiacrsuc*>(user);
        if (put_user(count, &out->kb_cnt) || copy_to_user(out->rules, buf, count * sizeof(kbdiacruc))) ret = -EFAULT;
    } else {
        // 8-bit forms are written in place over the wider rules.
        auto* narrow = reinterpret_cast<kbdiacr*>(buf);
        auto to8 = [](u32 c) { int b = conv_uni_to_8bit(c); return static_cast<u8>(b < 0 ? 0xff : b); };
        for (unsigned k = 0; k < count; k++) {
            // The copy is needed for rule 0, where source and target start at the same byte. For
            // later ones the target ends before the source begins: rule 1 is written to bytes 3 to
            // 5 and read from 12 on.
            kbdiacruc r = buf[k];
            narrow[k] = {to8(r.diacr), to8(r.base), to8(r.result)};
        }
        auto* out = static_cast<kbdiacrs*>(user);
        if (put_user(count, &out->kb_cnt) || copy_to_user(out->rules, narrow, count * sizeof(kbdiacr))) ret = -EFAULT;
    }
    kfree(buf);
    return ret;
}

int set_diacrs(unsigned cmd, void* user, bool perm) {
    if (!perm) return -EPERM;
    u32 count;
    // The count comes first in both forms of the structure, so one read serves the two commands.
    if (get_user(count, static_cast<u32*>(user))) return -EFAULT;
    if (count >= MAX_DIACR) return -EINVAL;
    auto* buf = static_cast<kbdiacruc*>(kmalloc(sizeof(kbdiacruc) * MAX_DIACR, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int ret = 0;
    if (cmd == KDSKBDIACRUC) {
        if (copy_from_user(buf, static_cast<kbdiacrsuc*>(user)->rules, count * sizeof(kbdiacruc))) ret = -EFAULT;
    } else {
        auto* narrow = static_cast<kbdiacr*>(kmalloc(sizeof(kbdiacr) * MAX_DIACR, GFP_KERNEL));
        if (!narrow) {
            ret = -ENOMEM;
        } else if (copy_from_user(narrow, static_cast<kbdiacrs*>(user)->rules, count * sizeof(kbdiacr))) {
            ret = -EFAULT;
        } else {
            for (unsigned k = 0; k < count; k++)
                buf[k] = {conv_8bit_to_uni(narrow[k].diacr), conv_8bit_to_uni(narrow[k].base),
                          conv_8bit_to_uni(narrow[k].result)};
        }
        kfree(narrow);
    }
    // The table changes only when all rules were read and converted, so a failed call leaves the
    // old rules in place. A count of 0 empties the table.
    if (!ret) {
        unsigned long flags;
        spin_lock_irqsave(&kbd_event_lock, flags);
        memcpy(accent_table, buf, count * sizeof(kbdiacruc));
        accent_table_size = count;
        spin_unlock_irqrestore(&kbd_event_lock, flags);
    }
    kfree(buf);
    return ret;
}

// What kbkeycode_ioctl passes through the walk over the devices; error holds the result of the
// last device asked.
struct keycode_request {
    input_keymap_entry ke;
    bool set;
    int error;
};

int keycode_helper(input_handle* handle, void* data) {
    auto* r = static_cast<keycode_request*>(data);
    r->error = r->set ? input_set_keycode(handle->dev, &r->ke) : input_get_keycode(handle->dev, &r->ke);
    return r->error == 0;  // the first device that answers ends the walk
}

int kbkeycode_ioctl(unsigned cmd, kbkeycode* user, bool perm) {
    kbkeycode tmp;
    if (copy_from_user(&tmp, user, sizeof(tmp))) return -EFAULT;
    keycode_request r = {};
    r.ke.len = sizeof(tmp.scancode);
    memcpy(r.ke.scancode, &tmp.scancode, sizeof(tmp.scancode));
    r.ke.keycode = tmp.keycode;
    // Remains the result when no device is attached. Otherwise keycode_helper overwrites it, and
    // if every device refuses, the last one's error is returned.
    r.error = -ENODEV;
    if (cmd == KDSETKEYCODE) {
        if (!perm) return -EPERM;
        r.set = true;
        input_handler_for_each_handle(&kbd_handler_record, &r, keycode_helper);
        return r.error;
    }
    input_handler_for_each_handle(&kbd_handler_record, &r, keycode_helper);
    if (r.error) return r.error;
    return put_user(r.ke.keycode, &user->keycode) ? -EFAULT : 0;
}

}  // namespace

// KDGKBENT and KDSKBENT.
int vt_do_kdsk_ioctl(unsigned cmd, void* user, bool perm, unsigned console) {
    auto* e = static_cast<kbentry*>(user);
    return cmd == KDSKBENT ? kdskbent(e, perm, console) : kdgkbent(e, console);
}

// KDGKBSENT and KDSKBSENT.
int vt_do_kdgkb_ioctl(unsigned cmd, void* user, bool perm) {
    auto* e = static_cast<kbsentry*>(user);
    return cmd == KDSKBSENT ? kdskbsent(e, perm) : kdgkbsent(e);
}

// The four composition-table commands.
int vt_do_diacrit(unsigned cmd, void* user, bool perm) {
    // Reading the composition rules needs no permission, so perm goes only to the commands that
    // set them.
    return cmd == KDSKBDIACR || cmd == KDSKBDIACRUC ? set_diacrs(cmd, user, perm) : get_diacrs(cmd, user);
}

// KDGETKEYCODE and KDSETKEYCODE.
int vt_do_kbkeycode_ioctl(unsigned cmd, void* user, bool perm) {
    return kbkeycode_ioctl(cmd, static_cast<kbkeycode*>(user), perm);
}

// Reads the mask without the lock, so it may already be out of date when the caller uses it.
// Sticky and locked modifiers are not included.
unsigned vt_get_shift_state() { return read_once(shift_state); }

// Callbacks on this list see every event that kbd_keycode reports and can swallow keys by
// returning NOTIFY_STOP.
int register_keyboard_notifier(notifier* nb) {
    return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(register_keyboard_notifier);

int unregister_keyboard_notifier(notifier* nb) {
    return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_keyboard_notifier);
