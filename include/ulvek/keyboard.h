// What the console keyboard tells code that watches its keystrokes.
#pragma once

#include <ulvek/notifier.h>
#include <ulvek/types.h>

struct vc_state;

// The events of the keyboard notifier chain, in the order a key meets them.
enum : unsigned long {
    KBD_KEYCODE = 1,          // a key code, before translation
    KBD_UNBOUND_KEYCODE = 2,  // a key code with no keymap, or whose KBD_KEYCODE was stopped
    KBD_UNICODE = 3,          // a Unicode keysym
    KBD_KEYSYM = 4,           // a typed keysym
    KBD_POST_KEYSYM = 5,      // after the keysym was handled
};

// Passed to every callback; one returning NOTIFY_STOP to KBD_KEYCODE,
// KBD_UNICODE or KBD_KEYSYM swallows the key there.
struct kbd_notifier_param {
    vc_state* vc;   // the foreground console
    int down;       // 0 release, 1 press, 2 autorepeat
    int shift;      // the effective modifiers
    int ledstate;   // the console's LED flags
    u32 value;      // the key code, Unicode value or keysym, by event
};

// Callbacks run with interrupts off, under the keyboard's lock: no sleeping.
extern "C" int register_keyboard_notifier(notifier* nb);
extern "C" int unregister_keyboard_notifier(notifier* nb);
