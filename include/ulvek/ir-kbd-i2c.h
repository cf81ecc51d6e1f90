// The I2C infra-red receiver driver ("ir-kbd-i2c"): what a bridge driver
// may attach to the client it instantiates as platform data.
#pragma once

#include <ulvek/types.h>

struct i2c_client;
struct rc_dev;
struct ir_kbd_state;

// Get-key routines: 1 with a key (protocol, scancode, toggle filled), 0
// without one, or a negative error (-ENODEV ends polling for good).
using ir_get_key_fn = int (*)(ir_kbd_state* ir, unsigned* protocol, u32* scancode, u8* toggle);

// The read-out a bridge may choose instead of its address's.
enum ir_kbd_get_key_type : int {
    IR_KBD_GET_KEY_CUSTOM = 0,
    IR_KBD_GET_KEY_PIXELVIEW = 1,
    IR_KBD_GET_KEY_HAUP = 2,
    IR_KBD_GET_KEY_KNC1 = 3,
    IR_KBD_GET_KEY_FUSIONHDTV = 4,
    IR_KBD_GET_KEY_HAUP_XVR = 5,
    IR_KBD_GET_KEY_AVERMEDIA_CARDBUS = 6,
};

struct ir_kbd_init_data {
    const char* ir_codes;  // keymap name
    const char* name;
    u64 type;          // protocol mask; 0 keeps the address's default
    u32 polling_interval;  // ms; 0 keeps 100
    ir_get_key_fn get_key;  // with IR_KBD_GET_KEY_CUSTOM
    int internal_get_key_func;
    ::rc_dev* rc_dev;  // the bridge's own receiver, or none
};
