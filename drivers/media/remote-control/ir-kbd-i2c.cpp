// The I2C infra-red receivers of TV cards: a small microcontroller on the
// card's bus decodes the remote and offers the last key when read. This
// driver polls it (every 100 ms, or as the bridge says) on the system
// workqueue and reports each key's scancode to the remote-control core.
// The read-out follows the chip, chosen by its address or by the bridge.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/init.h>
#include <ulvek/ir-kbd-i2c.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/rc-core.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

namespace {

int debug;

#define dprintk(level, fmt, ...)                                                            \
    do {                                                                                    \
        if (debug >= (level)) printk(KERN_DEBUG "ir-kbd-i2c: " fmt, ##__VA_ARGS__);         \
    } while (0)

constexpr u16 BUS_I2C = 0x18;
constexpr u32 DEFAULT_POLLING_INTERVAL = 100;  // ms

}  // namespace

struct ir_kbd_state {
    const char* ir_codes;
    i2c_client* c;
    rc_dev* rc;
    u32 polling_interval;
    delayed_work work;
    char name[32];
    char phys[32];
    ir_get_key_fn get_key;
    // The last key reported: what a chip that only says "still pressed" means.
    bool have_last;
    unsigned last_protocol;
    u32 last_scancode;
    u8 last_toggle;
};

namespace {

int recv(ir_kbd_state* ir, u8* buf, int n) {
    if (i2c_master_recv(ir->c, reinterpret_cast<char*>(buf), n) != n) {
        dprintk(1, "read error\n");
        return -EIO;
    }
    return 0;
}

// RC-5 as the Hauppauge receivers give it, from two bytes at buf.
int get_key_haup_common(const u8* buf, unsigned* protocol, u32* scancode, u8* toggle) {
    u8 c0 = buf[0], c1 = buf[1];
    unsigned start = (c0 >> 7) & 1, range = (c0 >> 6) & 1, tog = (c0 >> 5) & 1;
    unsigned dev = c0 & 0x1f, code = (c1 >> 2) & 0x3f;
    if (!start) return 0;
    if (((start << 12) | (tog << 11) | (dev << 6) | code) == 0x1fff) return 0;  // all bits set: none
    if (!range) code += 64;
    dprintk(1, "ir hauppauge (rc5): s%d r%d t%d dev=%d code=%d\n", start, range, tog, dev, code);
    *protocol = RC_TYPE_RC5;
    *scancode = dev << 8 | code;
    *toggle = static_cast<u8>(tog);
    return 1;
}

int get_key_haup(ir_kbd_state* ir, unsigned* protocol, u32* scancode, u8* toggle) {
    u8 buf[3];
    if (int err = recv(ir, buf, 3)) return err;
    return get_key_haup_common(buf, protocol, scancode, toggle);
}

int get_key_haup_xvr(ir_kbd_state* ir, unsigned* protocol, u32* scancode, u8* toggle) {
    char cmd = 0;
    int ret = i2c_master_send(ir->c, &cmd, 1);
    if (ret != 1) return ret < 0 ? ret : -EINVAL;
    u8 buf[6];
    if (int err = recv(ir, buf, 6)) return err;
    return get_key_haup_common(buf + 3, protocol, scancode, toggle);
}

int get_key_pixelview(ir_kbd_state* ir, unsigned* protocol, u32* scancode, u8* toggle) {
    u8 b;
    if (int err = recv(ir, &b, 1)) return err;
    *protocol = RC_TYPE_OTHER;
    *scancode = b;
    *toggle = 0;
    return 1;
}

int get_key_fusionhdtv(ir_kbd_state* ir, unsigned* protocol, u32* scancode, u8* toggle) {
    u8 buf[4];
    if (int err = recv(ir, buf, 4)) return err;
    if (buf[0] || buf[1] || buf[2] || buf[3])
        dprintk(2, "%s: 0x%2x 0x%2x 0x%2x 0x%2x\n", __func__, buf[0], buf[1], buf[2], buf[3]);
    if (buf[0] != 0x1 || buf[1] != 0xfe) return 0;
    *protocol = RC_TYPE_UNKNOWN;
    *scancode = buf[2];
    *toggle = 0;
    return 1;
}

int get_key_knc1(ir_kbd_state* ir, unsigned* protocol, u32* scancode, u8* toggle) {
    u8 b;
    if (int err = recv(ir, &b, 1)) return err;
    dprintk(2, "key %02x\n", b);
    if (b == 0xff) return 0;
    if (b == 0xfe) {
        // The button is still down but the chip does not say which: the
        // last key reported (the poll's values) goes on; none before, no key.
        return ir->have_last ? 1 : 0;
    }
    *protocol = RC_TYPE_UNKNOWN;
    *scancode = b;
    *toggle = 0;
    return 1;
}

// One combined transfer: write the register number, read its byte.
int read_register(ir_kbd_state* ir, u8 reg, u8* value) {
    i2c_segment segs[2] = {
        {ir->c->address, 0, 1, &reg},
        {ir->c->address, SEG_READ, 1, value},
    };
    if (i2c_transfer(ir->c->adapter, segs, 2) != 2) {
        dprintk(1, "read error\n");
        return -EIO;
    }
    return 0;
}

int get_key_avermedia_cardbus(ir_kbd_state* ir, unsigned* protocol, u32* scancode, u8* toggle) {
    u8 key, group;
    if (read_register(ir, 0x0d, &key)) return -EIO;
    if (key == 0xff) return 0;
    if (read_register(ir, 0x0b, &group)) return -EIO;
    if (group == 0xff) return 0;
    dprintk(1, "read key 0x%02x/0x%02x\n", key, group);
    if (group < 2 || group > 4)
        dprintk(1, "warning: invalid key group 0x%02x for key 0x%02x\n", group, key);
    u32 code = key | (group & 1) << 6;
    if (ir->c->address == 0x41) code |= static_cast<u32>(group) << 8;
    *protocol = RC_TYPE_UNKNOWN;
    *scancode = code;
    *toggle = 0;
    return 1;
}

void ir_work(work_item* work) {
    auto* ir = container_of(to_delayed_work(work), ir_kbd_state, work);
    dprintk(3, "%s\n", "ir_key_poll");
    // A routine that reports a key without naming it leaves the last one.
    unsigned protocol = ir->last_protocol;
    u32 scancode = ir->last_scancode;
    u8 toggle = ir->last_toggle;
    int rc = ir->get_key(ir, &protocol, &scancode, &toggle);
    if (rc < 0) {
        dprintk(2, "error\n");
        if (rc == -ENODEV) {
            rc_unregister_device(ir->rc);
            ir->rc = nullptr;
            return;
        }
    } else if (rc == 1) {
        dprintk(1, "%s: proto = 0x%04x, scancode = 0x%08x\n", __func__, protocol, scancode);
        ir->have_last = true;
        ir->last_protocol = protocol;
        ir->last_scancode = scancode;
        ir->last_toggle = toggle;
        rc_keydown(ir->rc, protocol, scancode, toggle);
    }
    schedule_delayed_work(&ir->work, msecs_to_jiffies(ir->polling_interval));
}

struct address_default {
    u16 address;
    const char* name;
    ir_get_key_fn get_key;
    u64 type;
    const char* ir_codes;
};
constexpr address_default defaults[] = {
    {0x64, "Pixelview", get_key_pixelview, RC_BIT_OTHER, "rc-empty"},
    {0x18, "Hauppauge", get_key_haup, RC_BIT_RC5, "rc-hauppauge"},
    {0x1a, "Hauppauge", get_key_haup, RC_BIT_RC5, "rc-hauppauge"},
    {0x1f, "Hauppauge", get_key_haup, RC_BIT_RC5, "rc-hauppauge"},
    {0x30, "KNC One", get_key_knc1, RC_BIT_OTHER, "rc-empty"},
    {0x6b, "FusionHDTV", get_key_fusionhdtv, RC_BIT_UNKNOWN, "rc-fusionhdtv-mce"},
    {0x40, "AVerMedia Cardbus remote", get_key_avermedia_cardbus, RC_BIT_OTHER, "rc-avermedia-cardbus"},
    {0x41, "AVerMedia EM78P153", get_key_avermedia_cardbus, RC_BIT_OTHER, "rc-avermedia-m733a-rm-k6"},
    {0x71, "Hauppauge/Zilog Z8", get_key_haup_xvr, RC_BIT_RC5, "rc-hauppauge"},
};

constexpr ir_get_key_fn by_selector[] = {
    nullptr, get_key_pixelview, get_key_haup, get_key_knc1, get_key_fusionhdtv, get_key_haup_xvr,
    get_key_avermedia_cardbus,
};

int ir_probe(i2c_client* client, const i2c_id_entry*) {
    auto* ir = static_cast<ir_kbd_state*>(devm_kzalloc(&client->dev, sizeof(ir_kbd_state), GFP_KERNEL));
    if (!ir) return -ENOMEM;
    ir->c = client;
    ir->polling_interval = DEFAULT_POLLING_INTERVAL;
    i2c_set_clientdata(client, ir);

    const char* name = nullptr;
    u64 type = RC_BIT_UNKNOWN;
    for (const address_default& d : defaults) {
        if (d.address == client->address) {
            name = d.name;
            ir->get_key = d.get_key;
            type = d.type;
            ir->ir_codes = d.ir_codes;
            break;
        }
    }
    rc_dev* rc = nullptr;
    if (auto* init = static_cast<const ir_kbd_init_data*>(client->dev.platform_data)) {
        ir->ir_codes = init->ir_codes;
        name = init->name;
        rc = init->rc_dev;
        if (init->type) type = init->type;
        if (init->polling_interval) ir->polling_interval = init->polling_interval;
        int sel = init->internal_get_key_func;
        if (sel == IR_KBD_GET_KEY_CUSTOM)
            ir->get_key = init->get_key;
        else if (sel > 0 && sel < static_cast<int>(ARRAY_SIZE(by_selector)))
            ir->get_key = by_selector[sel];
    }
    if (!rc) {
        rc = rc_allocate_device();
        if (!rc) return -ENOMEM;
    }
    ir->rc = rc;
    if (!name || !ir->get_key || !type || !ir->ir_codes) {
        dprintk(1, ": Unsupported device at address 0x%02x\n", client->address);
        rc_free_device(rc);
        return -ENODEV;
    }
    snprintf(ir->name, sizeof ir->name, "i2c IR (%s)", name);
    snprintf(ir->phys, sizeof ir->phys, "%s/%s/ir0", dev_name(&client->adapter->dev), dev_name(&client->dev));
    rc->input_name = ir->name;
    rc->input_phys = ir->phys;
    rc->input_id.bustype = BUS_I2C;
    rc->map_name = ir->ir_codes;
    rc->allowed_protocols = type;
    rc->enabled_protocols = type;
    if (!rc->driver_name) rc->driver_name = "ir-kbd-i2c";
    int err = rc_register_device(rc);
    if (err) {
        rc_free_device(rc);
        ir->rc = nullptr;
        return err;
    }
    printk("ir-kbd-i2c: %s detected at %s [%s]\n", ir->name, ir->phys, client->adapter->name);
    INIT_DELAYED_WORK(&ir->work, ir_work);
    schedule_delayed_work(&ir->work, 0);
    return 0;
}

int ir_remove(i2c_client* client) {
    auto* ir = static_cast<ir_kbd_state*>(i2c_get_clientdata(client));
    cancel_delayed_work_sync(&ir->work);
    rc_unregister_device(ir->rc);  // none once polling ended for good
    return 0;
}

const i2c_id_entry ir_kbd_id[] = {
    {"ir_video", 0}, {"ir_rx_z8f0811_haup", 0}, {"ir_rx_z8f0811_hdpvr", 0}, {"", 0},
};

constinit i2c_driver ir_kbd_driver = {
    .class_ = 0, .attach_adapter = nullptr, .probe = ir_probe, .remove = ir_remove,
    .shutdown = nullptr, .alert = nullptr, .command = nullptr,
    .driver = {.name = "ir-kbd-i2c"},
    .id_table = ir_kbd_id, .detect = nullptr, .address_list = nullptr, .detected_clients = {},
};

int __init ir_kbd_driver_init() { return i2c_add_driver(&ir_kbd_driver); }

[[maybe_unused]] void ir_kbd_driver_exit() { i2c_del_driver(&ir_kbd_driver); }

}  // namespace

module_param_prefixed(ir_kbd_i2c, debug, debug, int, 0644);
device_initcall(ir_kbd_driver_init);
