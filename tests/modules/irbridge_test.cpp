// Test bridge for the I2C infra-red receiver driver: instantiates an
// "ir_video" client at 0x2c (an address with no receiver type of its own)
// on bus `bus`, with platform data as a TV card's bridge gives it: its own
// name, keymap, protocol mask, polling interval and read-out routine. The
// routine follows a script per poll: nothing for five polls, a key (NEC
// 0x12), a read error, the key again three times, then "no such device",
// after which the driver must stop polling. `polls` counts the routine's
// calls.
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/ir-kbd-i2c.h>
#include <ulvek/module.h>
#include <ulvek/rc-core.h>
#include <ulvek/string.h>

namespace {

int bus;
int polls;

int scripted_key(ir_kbd_state*, unsigned* protocol, u32* scancode, u8* toggle) {
    int n = polls++;
    if (n < 5) return 0;
    if (n == 6) return -EIO;
    if (n == 10) return -ENODEV;
    *protocol = RC_TYPE_NEC;
    *scancode = 0x12;
    *toggle = 0;
    return 1;
}

constinit ir_kbd_init_data init_data = {
    .ir_codes = "rc-evga-indtube",
    .name = "Test bridge",
    .type = RC_BIT_NEC,
    .polling_interval = 100,
    .get_key = scripted_key,
    .internal_get_key_func = IR_KBD_GET_KEY_CUSTOM,
    .rc_dev = nullptr,
};

i2c_client* client;

int __init irbridge_init() {
    i2c_adapter* adapter = i2c_get_adapter(bus);
    if (!adapter) return -ENODEV;
    i2c_board_info info = {};
    strlcpy(info.type, "ir_video", sizeof info.type);
    info.addr = 0x2c;
    info.platform_data = &init_data;
    client = i2c_new_device(adapter, &info);
    i2c_put_adapter(adapter);
    return client ? 0 : -ENODEV;
}

void irbridge_exit() { i2c_unregister_device(client); }

}  // namespace

module_param(bus, int, 0444);
MODULE_PARM_DESC(bus, "I2C bus of the receiver client");
module_param(polls, int, 0444);
MODULE_PARM_DESC(polls, "calls of the read-out routine so far");
MODULE_LICENSE("GPL");
module_init(irbridge_init);
module_exit(irbridge_exit);
