// The remote-control core: the keymap registry, receivers and their private
// keymaps, key state with its release timer, and the "rc" class with the
// protocol and filter files.
#include <asm/page.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/input.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/kstrtox.h>
#include <ulvek/leds.h>
#include <ulvek/log2.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "rc-core-priv.h"

int rc_core_debug;
module_param_prefixed(rc_core, debug, rc_core_debug, int, 0644);

namespace {

constexpr unsigned IR_TAB_MIN_SIZE = 256;   // bytes: the table never shrinks below
constexpr unsigned IR_TAB_MAX_SIZE = 8192;  // bytes: 1024 entries
constexpr unsigned IR_KEYPRESS_TIMEOUT_MS = 250;
constexpr unsigned IR_MAX_DEVICES = 256;
constexpr unsigned KEY_UNKNOWN_CODE = 240;

constinit LIST_HEAD(rc_maps);  // the named keymaps
constinit DEFINE_SPINLOCK(rc_map_lock);
constinit led_trigger* led_feedback;

// Receiver numbers in use.
constinit DEFINE_MUTEX(ir_dev_number_lock);
constinit DECLARE_BITMAP(ir_core_dev_number, IR_MAX_DEVICES);
constinit bool raw_init;  // guards: ir_dev_number_lock

// ---- keymap registry ----

rc_map_list* find_map(const char* name) {
    rc_map_list* m;
    list_for_each_entry(m, &rc_maps, list) {
        if (!strcmp(name, m->map.name)) return m;
    }
    return nullptr;
}

}  // namespace

int rc_map_register(rc_map_list* map) {
    spin_irqsave_guard g(&rc_map_lock);
    list_add_tail(&map->list, &rc_maps);
    return 0;
}
EXPORT_SYMBOL_GPL(rc_map_register);

void rc_map_unregister(rc_map_list* map) {
    spin_irqsave_guard g(&rc_map_lock);
    list_del(&map->list);
}
EXPORT_SYMBOL_GPL(rc_map_unregister);

rc_map* rc_map_get(const char* name) {
    rc_map_list* m;
    {
        spin_irqsave_guard g(&rc_map_lock);
        m = find_map(name);
    }
    if (!m) {
        pr_err("IR keymap %s not found\n", name);
        return nullptr;
    }
    pr_info("Registered IR keymap %s\n", m->map.name);
    return &m->map;
}
EXPORT_SYMBOL_GPL(rc_map_get);

namespace {

// The core's own keymap, the fallback of receivers whose keymap is missing.
constinit rc_keymap_entry empty_keys[] = {{0x2a, 152 /* Coffee */}};
constinit rc_map_list empty_map = {
    .list = {},
    .map = {.scan = empty_keys, .size = ARRAY_SIZE(empty_keys), .len = 0, .alloc = 0,
            .rc_type = RC_TYPE_UNKNOWN, .name = "rc-empty", .lock = {}},
};

// ---- the private keymap ----

int ir_create_table(rc_map* map, const char* name, unsigned rc_type, size_t size) {
    map->name = name;
    map->rc_type = rc_type;
    map->alloc = roundup_pow_of_two(static_cast<u32>(size * sizeof(rc_keymap_entry)));
    map->size = map->alloc / sizeof(rc_keymap_entry);
    map->len = 0;
    map->scan = static_cast<rc_keymap_entry*>(kmalloc(map->alloc, GFP_KERNEL));
    if (!map->scan) return -ENOMEM;
    IR_dprintk(1, "Allocated space for %u keycode entries (%u bytes)\n", map->size, map->alloc);
    return 0;
}

void ir_free_table(rc_map* map) {
    map->size = 0;
    map->len = 0;
    map->alloc = 0;
    kfree(map->scan);
    map->scan = nullptr;
}

// Grows a full table, shrinks a sparse one; non-sleeping (under the keymap lock).
int ir_resize_table(rc_map* map, gfp_t gfp) {
    unsigned oldalloc = map->alloc, newalloc = oldalloc;
    if (map->size == map->len) {
        if (map->alloc >= IR_TAB_MAX_SIZE) return -ENOMEM;
        newalloc *= 2;
        IR_dprintk(1, "Growing table to %u bytes\n", newalloc);
    }
    if (map->len * 3 < map->size && oldalloc > IR_TAB_MIN_SIZE) {
        newalloc /= 2;
        IR_dprintk(1, "Shrinking table to %u bytes\n", newalloc);
    }
    if (newalloc == oldalloc) return 0;
    auto* scan = static_cast<rc_keymap_entry*>(kmalloc(newalloc, gfp));
    if (!scan) {
        IR_dprintk(1, "Failed to kmalloc %u bytes\n", newalloc);
        return -ENOMEM;
    }
    memcpy(scan, map->scan, map->len * sizeof(rc_keymap_entry));
    kfree(map->scan);
    map->scan = scan;
    map->alloc = newalloc;
    map->size = newalloc / sizeof(rc_keymap_entry);
    return 0;
}

// Stores keycode at index (0 and the unknown key delete the entry) and
// returns the keycode it replaced. While a table is being filled it must
// not resize: a shrink after an early duplicate would leave no room for
// the pairs still to come.
u32 ir_update_mapping(rc_dev* dev, rc_map* map, unsigned index, u32 new_keycode, bool resize) {
    u32 old_keycode = map->scan[index].keycode;
    input_dev* in = dev->input_dev;
    if (new_keycode == KEY_RESERVED || new_keycode == KEY_UNKNOWN_CODE) {
        IR_dprintk(1, "#%d: Deleting scan 0x%04x\n", index, map->scan[index].scancode);
        map->len--;
        memmove(&map->scan[index], &map->scan[index + 1], (map->len - index) * sizeof(rc_keymap_entry));
    } else {
        IR_dprintk(1, "#%d: %s scan 0x%04x with key 0x%04x\n", index, old_keycode == KEY_RESERVED ? "New" : "Replacing",
                   map->scan[index].scancode, new_keycode);
        map->scan[index].keycode = new_keycode;
        input_set_bit(new_keycode, in->keybit);
    }
    if (old_keycode != KEY_RESERVED) {
        if (old_keycode <= KEY_MAX) {
            input_clear_bit(old_keycode, in->keybit);
            for (unsigned i = 0; i < map->len; i++) {
                if (map->scan[i].keycode == old_keycode) {
                    input_set_bit(old_keycode, in->keybit);
                    break;
                }
            }
        }
        if (resize) ignore_result(ir_resize_table(map, GFP_ATOMIC));
    }
    return old_keycode;
}

// The index of scancode's entry, inserting one (keycode 0) where it
// belongs; -1u when the table is full and may not or cannot grow.
unsigned ir_establish_scancode(rc_dev* dev, rc_map* map, u32 scancode, bool resize) {
    if (!map->scan) return -1u;  // freed by unregistration
    if (dev->scancode_mask) scancode &= dev->scancode_mask;
    unsigned i;
    for (i = 0; i < map->len; i++) {
        if (map->scan[i].scancode == scancode) return i;
        if (map->scan[i].scancode > scancode) break;
    }
    if (map->size == map->len) {
        if (!resize || ir_resize_table(map, GFP_ATOMIC)) return -1u;
    }
    if (i < map->len) memmove(&map->scan[i + 1], &map->scan[i], (map->len - i) * sizeof(rc_keymap_entry));
    map->scan[i].scancode = scancode;
    map->scan[i].keycode = KEY_RESERVED;
    map->len++;
    return i;
}

// The private copy of a named keymap: sorted, one entry per scancode (the
// last keycode given wins), no entry for keycode 0.
int ir_setkeytable(rc_dev* dev, const rc_map* from) {
    rc_map* map = &dev->rc_map;
    int rc = ir_create_table(map, from->name, from->rc_type, from->size);
    if (rc) return rc;
    for (unsigned i = 0; i < from->size; i++) {
        unsigned index = ir_establish_scancode(dev, map, from->scan[i].scancode, false);
        if (index == -1u) {
            rc = -ENOMEM;
            break;
        }
        ignore_result(ir_update_mapping(dev, map, index, from->scan[i].keycode, false));
    }
    if (rc) ir_free_table(map);
    return rc;
}

unsigned ir_lookup_by_scancode(const rc_map* map, u32 scancode) {
    int start = 0, end = static_cast<int>(map->len) - 1;
    while (start <= end) {
        int mid = (start + end) / 2;
        if (map->scan[mid].scancode < scancode)
            start = mid + 1;
        else if (map->scan[mid].scancode > scancode)
            end = mid - 1;
        else
            return static_cast<unsigned>(mid);
    }
    return -1u;
}

rc_dev* rc_of_input(input_dev* in) { return static_cast<rc_dev*>(input_get_drvdata(in)); }

// The entry a keymap request names: by index, or by scancode (inserted
// when `insert`); an index past the table when there is none.
int entry_index(rc_dev* dev, rc_map* map, const input_keymap_entry* ke, bool insert, unsigned* index) {
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        *index = ke->index;
        return 0;
    }
    unsigned scancode;
    if (int rc = input_scancode_to_scalar(ke, &scancode)) return rc;
    *index = insert ? ir_establish_scancode(dev, map, scancode, true) : ir_lookup_by_scancode(map, scancode);
    return 0;
}

int ir_setkeycode(input_dev* in, const input_keymap_entry* ke, unsigned* old_keycode) {
    rc_dev* dev = rc_of_input(in);
    rc_map* map = &dev->rc_map;
    spin_irqsave_guard g(&map->lock);
    unsigned index;
    if (int rc = entry_index(dev, map, ke, true, &index)) return rc;
    // Past the table: a bad index, or a table that could not grow.
    if (index >= map->len) return (ke->flags & INPUT_KEYMAP_BY_INDEX) ? -EINVAL : -ENOMEM;
    *old_keycode = ir_update_mapping(dev, map, index, ke->keycode, true);
    return 0;
}

int ir_getkeycode(input_dev* in, input_keymap_entry* ke) {
    rc_dev* dev = rc_of_input(in);
    rc_map* map = &dev->rc_map;
    spin_irqsave_guard g(&map->lock);
    unsigned index;
    if (int rc = entry_index(dev, map, ke, false, &index)) return rc;
    if (index < map->len) {
        const rc_keymap_entry* e = &map->scan[index];
        ke->index = static_cast<u16>(index);
        ke->keycode = e->keycode;
        ke->len = sizeof(e->scancode);
        memcpy(ke->scancode, &e->scancode, sizeof(e->scancode));
        return 0;
    }
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) return -EINVAL;
    // A scancode without an entry: no key, and no index.
    ke->index = static_cast<u16>(-1u);
    ke->keycode = KEY_RESERVED;
    return 0;
}

}  // namespace

u32 rc_g_keycode_from_table(rc_dev* dev, u32 scancode) {
    rc_map* map = &dev->rc_map;
    u32 keycode;
    {
        spin_irqsave_guard g(&map->lock);
        unsigned index = ir_lookup_by_scancode(map, scancode);
        keycode = index < map->len ? map->scan[index].keycode : KEY_RESERVED;
    }
    if (keycode != KEY_RESERVED)
        IR_dprintk(1, "%s: scancode 0x%04x keycode 0x%02x\n", dev->input_name, scancode, keycode);
    return keycode;
}
EXPORT_SYMBOL_GPL(rc_g_keycode_from_table);

// ---- key state ----

namespace {

// Caller holds keylock.
void ir_do_keyup(rc_dev* dev, bool sync) {
    if (!dev->keypressed) return;
    IR_dprintk(1, "keyup key 0x%04x\n", dev->last_keycode);
    input_report_key(dev->input_dev, dev->last_keycode, 0);
    led_trigger_event(led_feedback, LED_OFF);
    if (sync) input_sync(dev->input_dev);
    dev->keypressed = false;
}

// Caller holds keylock.
void ir_do_keydown(rc_dev* dev, unsigned protocol, u32 scancode, u32 keycode, u8 toggle) {
    bool new_event = !dev->keypressed || dev->last_protocol != protocol || dev->last_scancode != scancode ||
                     dev->last_toggle != toggle;
    if (new_event && dev->keypressed) ir_do_keyup(dev, false);
    input_event(dev->input_dev, EV_MSC, MSC_SCAN, static_cast<int>(scancode));
    if (new_event && keycode != KEY_RESERVED) {
        dev->keypressed = true;
        dev->last_protocol = protocol;
        dev->last_scancode = scancode;
        dev->last_toggle = toggle;
        dev->last_keycode = keycode;
        IR_dprintk(1, "%s: key down event, key 0x%04x, protocol 0x%04x, scancode 0x%08x\n", dev->input_name, keycode,
                   protocol, scancode);
        input_report_key(dev->input_dev, keycode, 1);
        led_trigger_event(led_feedback, LED_FULL);
    }
    input_sync(dev->input_dev);
}

void arm_keyup(rc_dev* dev) {
    dev->keyup_jiffies = jiffies + msecs_to_jiffies(IR_KEYPRESS_TIMEOUT_MS);
    mod_timer(&dev->timer_keyup, dev->keyup_jiffies);
}

void ir_timer_keyup(unsigned long data) {
    auto* dev = reinterpret_cast<rc_dev*>(data);
    spin_irqsave_guard g(&dev->keylock);
    // A key-down that moved the release later re-armed the timer.
    if (time_is_after_jiffies(dev->keyup_jiffies)) return;
    ir_do_keyup(dev, true);
}

}  // namespace

void rc_keyup(rc_dev* dev) {
    spin_irqsave_guard g(&dev->keylock);
    ir_do_keyup(dev, true);
}
EXPORT_SYMBOL_GPL(rc_keyup);

void rc_repeat(rc_dev* dev) {
    spin_irqsave_guard g(&dev->keylock);
    input_event(dev->input_dev, EV_MSC, MSC_SCAN, static_cast<int>(dev->last_scancode));
    input_sync(dev->input_dev);
    if (dev->keypressed) arm_keyup(dev);
}
EXPORT_SYMBOL_GPL(rc_repeat);

namespace {

// The lookup comes first: the keymap lock is never taken inside the key lock.
void keydown(rc_dev* dev, unsigned protocol, u32 scancode, u8 toggle, bool timeout) {
    u32 keycode = rc_g_keycode_from_table(dev, scancode);
    spin_irqsave_guard g(&dev->keylock);
    ir_do_keydown(dev, protocol, scancode, keycode, toggle);
    if (timeout && dev->keypressed) arm_keyup(dev);
}

}  // namespace

void rc_keydown(rc_dev* dev, unsigned protocol, u32 scancode, u8 toggle) {
    keydown(dev, protocol, scancode, toggle, true);
}
EXPORT_SYMBOL_GPL(rc_keydown);

void rc_keydown_notimeout(rc_dev* dev, unsigned protocol, u32 scancode, u8 toggle) {
    keydown(dev, protocol, scancode, toggle, false);
}
EXPORT_SYMBOL_GPL(rc_keydown_notimeout);

// ---- open and close ----

int rc_open(rc_dev* dev) {
    if (!dev) return -EINVAL;
    mutex_guard g(&dev->lock);
    if (!dev->users++ && dev->open) {
        int rval = dev->open(dev);
        if (rval) {
            dev->users--;
            return rval;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(rc_open);

void rc_close(rc_dev* dev) {
    if (!dev) return;
    mutex_guard g(&dev->lock);
    if (!--dev->users && dev->close) dev->close(dev);
}
EXPORT_SYMBOL_GPL(rc_close);

namespace {

int ir_open(input_dev* in) { return rc_open(rc_of_input(in)); }
void ir_close(input_dev* in) { rc_close(rc_of_input(in)); }

// ---- sysfs: protocols and filters ----

struct proto_name {
    u64 type;
    const char* name;
};
// Searched and printed in this order.
constexpr proto_name proto_names[] = {
    {RC_BIT_NONE, "none"},
    {RC_BIT_OTHER, "other"},
    {RC_BIT_UNKNOWN, "unknown"},
    {rc_bit(RC_TYPE_RC5) | rc_bit(RC_TYPE_RC5X), "rc-5"},
    {RC_BIT_NEC, "nec"},
    {rc_bit(RC_TYPE_RC6_0) | rc_bit(RC_TYPE_RC6_6A_20) | rc_bit(RC_TYPE_RC6_6A_24) | rc_bit(RC_TYPE_RC6_6A_32) |
         rc_bit(RC_TYPE_RC6_MCE),
     "rc-6"},
    {rc_bit(RC_TYPE_JVC), "jvc"},
    {rc_bit(RC_TYPE_SONY12) | rc_bit(RC_TYPE_SONY15) | rc_bit(RC_TYPE_SONY20), "sony"},
    {rc_bit(RC_TYPE_RC5_SZ), "rc-5-sz"},
    {rc_bit(RC_TYPE_SANYO), "sanyo"},
    {rc_bit(RC_TYPE_SHARP), "sharp"},
    {rc_bit(RC_TYPE_MCE_KBD), "mce_kbd"},
    {RC_BIT_TUMO, "tumo"},
    {rc_bit(RC_TYPE_XMP), "xmp"},
};
static_assert(ARRAY_SIZE(proto_names) == 14);

// Which files an attribute is: the wakeup kind or the normal one, and for
// the filters, data or mask.
struct rc_attr {
    device_attr attr;
    bool wakeup;
    bool mask;
};

const rc_attr* rc_attr_of(device_attr* a) { return container_of(a, rc_attr, attr); }

long show_protocols(device* device, device_attr* mattr, char* buf) {
    rc_dev* dev = to_rc_dev(device);
    bool wakeup = rc_attr_of(mattr)->wakeup;
    u64 allowed, enabled;
    {
        mutex_guard g(&dev->lock);
        if (wakeup) {
            allowed = dev->allowed_wakeup_protocols;
            enabled = dev->enabled_wakeup_protocols;
        } else {
            allowed = dev->allowed_protocols;
            enabled = dev->enabled_protocols;
            if (dev->raw && !allowed) allowed = ir_raw_get_allowed_protocols();
        }
    }
    IR_dprintk(1, "%s: allowed - 0x%llx, enabled - 0x%llx\n", "show_protocols", static_cast<unsigned long long>(allowed),
               static_cast<unsigned long long>(enabled));
    char* tmp = buf;
    for (const proto_name& p : proto_names) {
        if (allowed & enabled & p.type)
            tmp += sprintf(tmp, "[%s] ", p.name);
        else if (allowed & p.type)
            tmp += sprintf(tmp, "%s ", p.name);
        if (allowed & p.type) allowed &= ~p.type;
    }
    if (tmp != buf) tmp--;
    *tmp = '\n';
    return tmp + 1 - buf;
}

long store_protocols(device* device, device_attr* mattr, const char* data, size_t len) {
    rc_dev* dev = to_rc_dev(device);
    bool wakeup = rc_attr_of(mattr)->wakeup;
    IR_dprintk(1, "%s protocol change requested\n", wakeup ? "Wakeup" : "Normal");
    int (*change)(rc_dev*, u64*) = wakeup ? dev->change_wakeup_protocol : dev->change_protocol;
    int (*set_filter)(rc_dev*, rc_scancode_filter*) = wakeup ? dev->s_wakeup_filter : dev->s_filter;
    if (!change) {
        IR_dprintk(1, "Protocol switching not supported\n");
        return -EINVAL;
    }
    char* copy = kstrndup(data, len, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    long rc;
    {
        mutex_guard g(&dev->lock);
        u64* current_protocols = wakeup ? &dev->enabled_wakeup_protocols : &dev->enabled_protocols;
        rc_scancode_filter* filter = wakeup ? &dev->scancode_wakeup_filter : &dev->scancode_filter;
        u64 old_type = *current_protocols, type = old_type;
        unsigned count = 0;
        char* cursor = copy;
        char* word;
        rc = 0;
        while ((word = strsep(&cursor, " \n")) && *word) {
            bool enable = false, disable = false;
            if (*word == '+') {
                enable = true;
                word++;
            } else if (*word == '-') {
                disable = true;
                word++;
            }
            const proto_name* found = nullptr;
            for (const proto_name& p : proto_names) {
                if (!strcasecmp(word, p.name)) {
                    found = &p;
                    break;
                }
            }
            if (!found) {
                IR_dprintk(1, "Unknown protocol: '%s'\n", word);
                rc = -EINVAL;
                break;
            }
            count++;
            if (enable)
                type |= found->type;
            else if (disable)
                type &= ~found->type;
            else
                type = found->type;
        }
        if (!rc && !count) {
            IR_dprintk(1, "Protocol not specified\n");
            rc = -EINVAL;
        }
        if (!rc) {
            rc = change(dev, &type);
            if (rc < 0) {
                IR_dprintk(1, "Error setting protocols to 0x%llx\n", static_cast<unsigned long long>(type));
            } else {
                if (type != old_type) {
                    *current_protocols = type;
                    IR_dprintk(1, "Protocols changed to 0x%llx\n", static_cast<unsigned long long>(type));
                }
                // A filter the new protocols cannot honour goes.
                if (set_filter && filter->mask && (!type || set_filter(dev, filter) < 0)) {
                    filter->data = 0;
                    filter->mask = 0;
                    ignore_result(set_filter(dev, filter));
                }
                rc = static_cast<long>(len);
            }
        }
    }
    kfree(copy);
    return rc;
}

long show_filter(device* device, device_attr* attr, char* buf) {
    rc_dev* dev = to_rc_dev(device);
    const rc_attr* a = rc_attr_of(attr);
    u32 val;
    {
        mutex_guard g(&dev->lock);
        const rc_scancode_filter* f = a->wakeup ? &dev->scancode_wakeup_filter : &dev->scancode_filter;
        val = a->mask ? f->mask : f->data;
    }
    return sprintf(buf, "%#x\n", val);
}

long store_filter(device* device, device_attr* attr, const char* buf, size_t len) {
    rc_dev* dev = to_rc_dev(device);
    const rc_attr* a = rc_attr_of(attr);
    unsigned long val;
    if (int ret = kstrtoul(buf, 0, &val)) return ret;
    int (*set_filter)(rc_dev*, rc_scancode_filter*) = a->wakeup ? dev->s_wakeup_filter : dev->s_filter;
    if (!set_filter) return -EINVAL;
    mutex_guard g(&dev->lock);
    rc_scancode_filter* f = a->wakeup ? &dev->scancode_wakeup_filter : &dev->scancode_filter;
    rc_scancode_filter new_filter = *f;
    if (a->mask)
        new_filter.mask = static_cast<u32>(val);
    else
        new_filter.data = static_cast<u32>(val);
    u64 enabled = a->wakeup ? dev->enabled_wakeup_protocols : dev->enabled_protocols;
    if (!enabled && val) return -EINVAL;
    if (int ret = set_filter(dev, &new_filter); ret < 0) return ret;
    *f = new_filter;
    return static_cast<long>(len);
}

constinit rc_attr dev_attr_protocols = {{{"protocols", 0644}, show_protocols, store_protocols}, false, false};
constinit rc_attr dev_attr_wakeup_protocols = {{{"wakeup_protocols", 0644}, show_protocols, store_protocols}, true, false};
constinit rc_attr dev_attr_filter = {{{"filter", 0644}, show_filter, store_filter}, false, false};
constinit rc_attr dev_attr_filter_mask = {{{"filter_mask", 0644}, show_filter, store_filter}, false, true};
constinit rc_attr dev_attr_wakeup_filter = {{{"wakeup_filter", 0644}, show_filter, store_filter}, true, false};
constinit rc_attr dev_attr_wakeup_filter_mask = {{{"wakeup_filter_mask", 0644}, show_filter, store_filter}, true, true};

constinit attribute* rc_protocol_attrs[] = {&dev_attr_protocols.attr.attr, nullptr};
constinit attribute* rc_wakeup_protocol_attrs[] = {&dev_attr_wakeup_protocols.attr.attr, nullptr};
constinit attribute* rc_filter_attrs[] = {&dev_attr_filter.attr.attr, &dev_attr_filter_mask.attr.attr, nullptr};
constinit attribute* rc_wakeup_filter_attrs[] = {&dev_attr_wakeup_filter.attr.attr,
                                                 &dev_attr_wakeup_filter_mask.attr.attr, nullptr};
constinit const attribute_group rc_dev_protocol_attr_grp = {nullptr, nullptr, rc_protocol_attrs, nullptr};
constinit const attribute_group rc_dev_wakeup_protocol_attr_grp = {nullptr, nullptr, rc_wakeup_protocol_attrs, nullptr};
constinit const attribute_group rc_dev_filter_attr_grp = {nullptr, nullptr, rc_filter_attrs, nullptr};
constinit const attribute_group rc_dev_wakeup_filter_attr_grp = {nullptr, nullptr, rc_wakeup_filter_attrs, nullptr};

// ---- the class ----

int rc_dev_uevent(device* device, kobj_uevent_env* env) {
    rc_dev* dev = to_rc_dev(device);
    if (!dev->input_dev) return -ENODEV;
    if (dev->rc_map.name) {
        if (int rc = add_uevent_var(env, "NAME=%s", dev->rc_map.name)) return rc;
    }
    if (dev->driver_name) {
        if (int rc = add_uevent_var(env, "DRV_NAME=%s", dev->driver_name)) return rc;
    }
    return 0;
}

char* rc_devnode(device* dev, u16*) { return kasprintf(GFP_KERNEL, "rc/%s", dev_name(dev)); }

// The record lives as long as its device: the input device and any open
// event node keep the receiver as their parent.
void rc_dev_release(device* device) { kfree(to_rc_dev(device)); }

constinit const device_type rc_dev_type = {
    .name = nullptr, .groups = nullptr, .uevent = rc_dev_uevent, .devnode = nullptr, .release = rc_dev_release, .pm = nullptr};

constinit class_ rc_class = {.name = "rc", .devnode = rc_devnode};

}  // namespace

// ---- receivers ----

rc_dev* rc_allocate_device() {
    auto* dev = static_cast<rc_dev*>(kzalloc(sizeof(rc_dev), GFP_KERNEL));
    if (!dev) return nullptr;
    dev->input_dev = input_allocate_device();
    if (!dev->input_dev) {
        kfree(dev);
        return nullptr;
    }
    dev->input_dev->getkeycode = ir_getkeycode;
    dev->input_dev->setkeycode = ir_setkeycode;
    input_set_drvdata(dev->input_dev, dev);
    spin_lock_init(&dev->rc_map.lock);
    spin_lock_init(&dev->keylock);
    mutex_init(&dev->lock);
    setup_timer(&dev->timer_keyup, ir_timer_keyup, reinterpret_cast<unsigned long>(dev));
    dev->dev.type = &rc_dev_type;
    dev->dev.class_ = &rc_class;
    device_initialize(&dev->dev);
    return dev;
}
EXPORT_SYMBOL_GPL(rc_allocate_device);

void rc_free_device(rc_dev* dev) {
    if (!dev) return;
    input_free_device(dev->input_dev);
    dev->input_dev = nullptr;
    put_device(&dev->dev);
}
EXPORT_SYMBOL_GPL(rc_free_device);

namespace {

void release_number(unsigned long devno) {
    mutex_guard g(&ir_dev_number_lock);
    ir_core_dev_number[devno / BITS_PER_LONG] &= ~(1UL << (devno % BITS_PER_LONG));
}

}  // namespace

int rc_register_device(rc_dev* dev) {
    if (!dev || !dev->map_name) return -EINVAL;
    rc_map* from = rc_map_get(dev->map_name);
    if (!from) from = rc_map_get("rc-empty");
    if (!from || !from->scan || !from->size) return -EINVAL;

    input_dev* in = dev->input_dev;
    input_set_bit(EV_KEY, in->evbit);
    input_set_bit(EV_REP, in->evbit);
    input_set_bit(EV_MSC, in->evbit);
    input_set_bit(MSC_SCAN, in->mscbit);
    if (dev->open) in->open = ir_open;
    if (dev->close) in->close = ir_close;

    unsigned long devno;
    {
        mutex_guard g(&ir_dev_number_lock);
        devno = find_first_zero_bit(ir_core_dev_number, IR_MAX_DEVICES);
        if (devno >= IR_MAX_DEVICES) return -ENOMEM;
        ir_core_dev_number[devno / BITS_PER_LONG] |= 1UL << (devno % BITS_PER_LONG);
    }

    unsigned ngroups = 0;
    dev->sysfs_groups[ngroups++] = &rc_dev_protocol_attr_grp;
    if (dev->s_filter) dev->sysfs_groups[ngroups++] = &rc_dev_filter_attr_grp;
    if (dev->s_wakeup_filter) dev->sysfs_groups[ngroups++] = &rc_dev_wakeup_filter_attr_grp;
    if (dev->change_wakeup_protocol) dev->sysfs_groups[ngroups++] = &rc_dev_wakeup_protocol_attr_grp;
    dev->sysfs_groups[ngroups] = nullptr;
    dev->dev.groups = dev->sysfs_groups;

    int rc;
    mutex_lock(&dev->lock);
    dev->devno = devno;
    rc = dev_set_name(&dev->dev, "rc%ld", dev->devno);
    dev_set_drvdata(&dev->dev, dev);
    if (!rc) rc = device_add(&dev->dev);
    if (rc) goto out_unlock;

    rc = ir_setkeytable(dev, from);
    if (rc) goto out_dev;

    in->dev.parent = &dev->dev;
    in->id = dev->input_id;
    in->phys = dev->input_phys;
    in->name = dev->input_name;
    mutex_unlock(&dev->lock);
    rc = input_register_device(in);
    mutex_lock(&dev->lock);
    if (rc) goto out_table;

    // After registration, so that the input core's own autorepeat uses them.
    in->rep[REP_DELAY] = 500;
    in->rep[REP_PERIOD] = 125;

    {
        char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
        pr_info("%s: %s as %s\n", dev_name(&dev->dev), dev->input_name ? dev->input_name : "Unspecified device",
                path ? path : "N/A");
        kfree(path);
    }

    if (dev->driver_type == RC_DRIVER_IR_RAW) {
        {
            mutex_guard g(&ir_dev_number_lock);
            if (!raw_init) {
                IR_dprintk(1, "Loading raw decoders\n");
                ir_raw_init();
                raw_init = true;
            }
        }
        mutex_unlock(&dev->lock);
        rc = ir_raw_event_register(dev);
        mutex_lock(&dev->lock);
        if (rc < 0) goto out_input;
    }

    if (dev->change_protocol) {
        u64 rc_type = rc_bit(dev->rc_map.rc_type);
        if (dev->driver_type == RC_DRIVER_IR_RAW) rc_type |= RC_BIT_TUMO;
        rc = dev->change_protocol(dev, &rc_type);
        if (rc < 0) goto out_raw;
        dev->enabled_protocols = rc_type;
    }
    mutex_unlock(&dev->lock);

    IR_dprintk(1, "Registered rc%ld (driver: %s, remote: %s, mode %s)\n", dev->devno,
               dev->driver_name ? dev->driver_name : "unknown", dev->rc_map.name ? dev->rc_map.name : "unknown",
               dev->driver_type == RC_DRIVER_IR_RAW ? "raw" : "cooked");
    return 0;

out_raw:
    if (dev->driver_type == RC_DRIVER_IR_RAW) {
        mutex_unlock(&dev->lock);
        ir_raw_event_unregister(dev);
        mutex_lock(&dev->lock);
    }
out_input:
    mutex_unlock(&dev->lock);
    input_unregister_device(in);
    mutex_lock(&dev->lock);
    dev->input_dev = nullptr;
out_table:
    ir_free_table(&dev->rc_map);
out_dev:
    device_del(&dev->dev);
out_unlock:
    mutex_unlock(&dev->lock);
    release_number(devno);
    return rc;
}
EXPORT_SYMBOL_GPL(rc_register_device);

void rc_unregister_device(rc_dev* dev) {
    if (!dev) return;
    release_number(dev->devno);
    if (dev->driver_type == RC_DRIVER_IR_RAW) ir_raw_event_unregister(dev);
    // After the raw thread has stopped: a decoder finishing a frame may
    // still have reported a key and armed the release.
    del_timer_sync(&dev->timer_keyup);
    {
        spin_irqsave_guard g(&dev->rc_map.lock);
        ir_free_table(&dev->rc_map);
    }
    IR_dprintk(1, "Freed keycode table\n");
    input_unregister_device(dev->input_dev);
    dev->input_dev = nullptr;
    device_del(&dev->dev);
    rc_free_device(dev);
}
EXPORT_SYMBOL_GPL(rc_unregister_device);

namespace {

int __init rc_core_init() {
    int rc = class_register(&rc_class);
    if (rc) {
        pr_err("rc_core: unable to register rc class\n");
        return rc;
    }
    led_trigger_register_simple("rc-feedback", &led_feedback);
    ignore_result(rc_map_register(&empty_map));
    return 0;
}
subsys_initcall(rc_core_init);

}  // namespace
