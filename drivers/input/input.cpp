// The input core: device and handler registration, matching, handles, the
// event path (capability and state filtering, de-jittering, batching until
// a synchronisation, delivery to the open handles), software autorepeat and
// the scancode-to-keycode tables.
#include <asm/barrier.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cdev.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "input_internal.h"

constexpr int INPUT_MAJOR = 13;
constexpr unsigned INPUT_MAX_CHAR_DEVICES = 1024;
constexpr unsigned INPUT_FIRST_DYNAMIC_DEV = 256;

constinit DEFINE_MUTEX(input_mutex);
constinit list_link input_dev_list = LIST_HEAD_INIT(input_dev_list);
constinit list_link input_handler_list = LIST_HEAD_INIT(input_handler_list);
constinit unsigned input_devices_state;
constinit DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);

namespace {

constinit DEFINE_IDA(input_ida);
constinit unsigned long input_no;  // the next device's number; guards: input_no_lock
constinit DEFINE_SPINLOCK(input_no_lock);

// How one value is handled.
enum : unsigned {
    IGNORE = 0,
    TO_HANDLERS = 1,
    TO_DEVICE = 2,
    TO_ALL = TO_HANDLERS | TO_DEVICE,
    SLOT = 4,    // a slot selection goes before the value
    FLUSH = 8,   // the batch is complete
};

constexpr input_queued_value sync_value = {EV_SYN, SYN_REPORT, 1};

bool supported(unsigned code, const unsigned long* bm, unsigned max) {
    return code <= max && input_test_bit(code, bm);
}

int defuzz(int value, int old, int fuzz) {
    if (fuzz) {
        if (value > old - fuzz / 2 && value < old + fuzz / 2) return old;
        if (value > old - fuzz && value < old + fuzz) return (old * 3 + value) / 4;
        if (value > old - fuzz * 2 && value < old + fuzz * 2) return (old + value) / 2;
    }
    return value;
}

unsigned abs_disposition(input_dev* dev, unsigned code, int* pval) {
    input_mt* mt = dev->mt;
    if (code == ABS_MT_SLOT) {
        if (mt && *pval >= 0 && *pval < mt->num_slots) mt->slot = *pval;
        return IGNORE;
    }
    bool per_contact = input_is_mt_value(code);
    int* old = nullptr;
    if (per_contact) {
        if (mt) old = &mt->slots[mt->slot].abs[code - ABS_MT_FIRST];
    } else if (dev->absinfo) {
        old = &dev->absinfo[code].value;
    }
    if (old) {
        int fuzz = dev->absinfo ? dev->absinfo[code].fuzz : 0;
        *pval = defuzz(*pval, *old, fuzz);
        if (*pval == *old) return IGNORE;
        *old = *pval;
    }
    if (per_contact && mt && dev->absinfo && mt->slot != dev->absinfo[ABS_MT_SLOT].value) {
        dev->absinfo[ABS_MT_SLOT].value = mt->slot;
        return TO_HANDLERS | SLOT;
    }
    return TO_HANDLERS;
}

// Flips a state bit when the value's truth differs from it.
bool flip(unsigned code, unsigned long* state, int value) {
    if (input_test_bit(code, state) == (value != 0)) return false;
    input_change_bit(code, state);
    return true;
}

unsigned disposition(input_dev* dev, unsigned type, unsigned code, int* pval) {
    int value = *pval;
    switch (type) {
    case EV_SYN:
        if (code == SYN_REPORT) return TO_HANDLERS | FLUSH;
        if (code == SYN_CONFIG) return TO_ALL;
        if (code == SYN_MT_REPORT) return TO_HANDLERS;
        return IGNORE;
    case EV_KEY:
        if (!supported(code, dev->keybit, KEY_MAX)) return IGNORE;
        if (value == 2) return TO_HANDLERS;
        return flip(code, dev->key, value) ? TO_HANDLERS : IGNORE;
    case EV_SW:
        return supported(code, dev->swbit, SW_MAX) && flip(code, dev->sw, value) ? TO_HANDLERS : IGNORE;
    case EV_ABS:
        return supported(code, dev->absbit, ABS_MAX) ? abs_disposition(dev, code, pval) : IGNORE;
    case EV_REL:
        return supported(code, dev->relbit, REL_MAX) && value ? TO_HANDLERS : IGNORE;
    case EV_MSC:
        return supported(code, dev->mscbit, MSC_MAX) ? TO_ALL : IGNORE;
    case EV_LED:
        return supported(code, dev->ledbit, LED_MAX) && flip(code, dev->led, value) ? TO_ALL : IGNORE;
    case EV_SND:
        if (!supported(code, dev->sndbit, SND_MAX)) return IGNORE;
        flip(code, dev->snd, value);
        return TO_ALL;
    case EV_REP:
        if (code > REP_MAX || value < 0 || dev->rep[code] == value) return IGNORE;
        dev->rep[code] = value;
        return TO_ALL;
    case EV_FF:
        return value >= 0 ? TO_ALL : IGNORE;
    case EV_PWR:
        return TO_ALL;
    default:
        return IGNORE;
    }
}

// Offers a batch to one handle; returns what is left of it for the next.
unsigned handle_values(input_handle* handle, input_queued_value* vals, unsigned count) {
    input_handler* handler = handle->handler;
    if (handler->filter) {
        input_queued_value* end = vals;
        for (input_queued_value* v = vals; v != vals + count; v++)
            if (!handler->filter(handle, v->type, v->code, v->value)) *end++ = *v;
        count = static_cast<unsigned>(end - vals);
    }
    if (!count) return 0;
    if (handler->events) {
        handler->events(handle, vals, count);
    } else if (handler->event) {
        for (input_queued_value* v = vals; v != vals + count; v++) handler->event(handle, v->type, v->code, v->value);
    }
    return count;
}

void start_autorepeat(input_dev* dev, unsigned code);
void stop_autorepeat(input_dev* dev) { del_timer(&dev->timer); }

// Delivers a batch to the grab or to every open handle. Caller holds the
// event lock.
void pass_values(input_dev* dev, input_queued_value* vals, unsigned count) {
    if (!count) return;
    input_queued_value first = vals[0];
    {
        rcu_read_guard rcu;
        input_handle* grab = rcu_dereference(dev->grab);
        if (grab) {
            count = handle_values(grab, vals, count);
        } else {
            input_handle* handle;
            list_for_each_entry_rcu(handle, &dev->h_list, d_node) {
                if (!read_once(handle->open)) continue;
                count = handle_values(handle, vals, count);
                if (!count) break;
            }
        }
    }
    add_input_randomness(first.type, first.code, static_cast<unsigned>(first.value));
    if (!input_test_bit(EV_REP, dev->evbit) || !input_test_bit(EV_KEY, dev->evbit)) return;
    for (unsigned i = 0; i < count; i++) {
        if (vals[i].type != EV_KEY || vals[i].value == 2) continue;
        if (vals[i].value)
            start_autorepeat(dev, vals[i].code);
        else
            stop_autorepeat(dev);
    }
}

void pass_one(input_dev* dev, unsigned type, unsigned code, int value) {
    input_queued_value v = {static_cast<u16>(type), static_cast<u16>(code), value};
    pass_values(dev, &v, 1);
}

void repeat_key(unsigned long data) {
    auto* dev = reinterpret_cast<input_dev*>(data);
    spin_irqsave_guard guard(&dev->event_lock);
    if (input_test_bit(dev->repeat_key, dev->key) && supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
        input_queued_value vals[] = {{EV_KEY, static_cast<u16>(dev->repeat_key), 2}, sync_value};
        pass_values(dev, vals, 2);
        if (dev->rep[REP_PERIOD]) mod_timer(&dev->timer, jiffies + msecs_to_jiffies(dev->rep[REP_PERIOD]));
    }
}

void start_autorepeat(input_dev* dev, unsigned code) {
    if (input_test_bit(EV_REP, dev->evbit) && dev->rep[REP_DELAY] && dev->rep[REP_PERIOD] &&
        dev->timer.callback == repeat_key) {
        dev->repeat_key = code;
        mod_timer(&dev->timer, jiffies + msecs_to_jiffies(dev->rep[REP_DELAY]));
    }
}

void handle_event(input_dev* dev, unsigned type, unsigned code, int value) {
    unsigned disp = disposition(dev, type, code, &value);
    if ((disp & TO_DEVICE) && dev->event) dev->event(dev, type, code, value);
    if (!dev->vals) return;
    if (disp & TO_HANDLERS) {
        if (disp & SLOT) dev->vals[dev->num_vals++] = {EV_ABS, ABS_MT_SLOT, dev->mt->slot};
        dev->vals[dev->num_vals++] = {static_cast<u16>(type), static_cast<u16>(code), value};
    }
    if (disp & FLUSH) {
        if (dev->num_vals >= 2) pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    } else if (dev->num_vals >= dev->max_vals - 2) {
        dev->vals[dev->num_vals++] = sync_value;
        pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    }
}

// Caller holds the event lock.
void release_keys(input_dev* dev) {
    if (!input_test_bit(EV_KEY, dev->evbit)) return;
    for (unsigned code = 0; code <= KEY_MAX; code++) {
        if (supported(code, dev->keybit, KEY_MAX) && input_test_bit(code, dev->key)) {
            input_clear_bit(code, dev->key);
            pass_one(dev, EV_KEY, code, 0);
        }
    }
    pass_one(dev, EV_SYN, SYN_REPORT, 1);
}

// LED and sound state towards the driver. Caller holds the event lock.
void toggle_state(input_dev* dev, bool activate) {
    if (!dev->event) return;
    struct {
        unsigned type, max;
        unsigned long *bits, *state;
    } const kinds[] = {{EV_LED, LED_MAX, dev->ledbit, dev->led}, {EV_SND, SND_MAX, dev->sndbit, dev->snd}};
    for (const auto& k : kinds) {
        if (!input_test_bit(k.type, dev->evbit)) continue;
        for (unsigned code = 0; code < k.max; code++) {
            if (!input_test_bit(code, k.bits)) continue;
            bool on = input_test_bit(code, k.state);
            if (activate || on) dev->event(dev, k.type, code, activate ? on : 0);
        }
    }
    if (activate && input_test_bit(EV_REP, dev->evbit)) {
        dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
        dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
    }
}

// ---- keymaps ----

unsigned table_get(const input_dev* dev, unsigned index) {
    switch (dev->keycodesize) {
    case 1: return static_cast<const u8*>(dev->keycode)[index];
    case 2: return static_cast<const u16*>(dev->keycode)[index];
    default: return static_cast<const u32*>(dev->keycode)[index];
    }
}

void table_set(input_dev* dev, unsigned index, unsigned keycode) {
    switch (dev->keycodesize) {
    case 1: static_cast<u8*>(dev->keycode)[index] = static_cast<u8>(keycode); break;
    case 2: static_cast<u16*>(dev->keycode)[index] = static_cast<u16>(keycode); break;
    default: static_cast<u32*>(dev->keycode)[index] = keycode; break;
    }
}

int table_index(const input_dev* dev, const input_keymap_entry* ke, unsigned* index) {
    if (!dev->keycodesize) return -EINVAL;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        *index = ke->index;
    } else {
        int err = input_scancode_to_scalar(ke, index);
        if (err) return err;
    }
    return *index < dev->keycodemax ? 0 : -EINVAL;
}

int default_getkeycode(input_dev* dev, input_keymap_entry* ke) {
    unsigned index;
    int err = table_index(dev, ke, &index);
    if (err) return err;
    ke->keycode = table_get(dev, index);
    ke->index = static_cast<u16>(index);
    ke->len = sizeof(index);
    memcpy(ke->scancode, &index, sizeof(index));
    return 0;
}

int default_setkeycode(input_dev* dev, const input_keymap_entry* ke, unsigned* old_keycode) {
    unsigned index;
    int err = table_index(dev, ke, &index);
    if (err) return err;
    if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8))) return -EINVAL;
    *old_keycode = table_get(dev, index);
    table_set(dev, index, ke->keycode);
    if (*old_keycode <= KEY_MAX) input_clear_bit(*old_keycode, dev->keybit);
    input_set_bit(ke->keycode, dev->keybit);
    for (unsigned i = 0; i < dev->keycodemax && *old_keycode <= KEY_MAX; i++) {
        if (table_get(dev, i) == *old_keycode) {
            input_set_bit(*old_keycode, dev->keybit);
            break;
        }
    }
    return 0;
}

// ---- matching ----

bool bitmap_subset(const unsigned long* want, const unsigned long* have, unsigned max) {
    for (unsigned i = 0; i < BITS_TO_LONGS(max); i++) {
        unsigned long mask = ~0UL;
        if ((i + 1) * BITS_PER_LONG > max) mask = (1UL << (max % BITS_PER_LONG)) - 1;
        if ((want[i] & mask) & ~have[i]) return false;
    }
    return true;
}

const input_match_entry* match_device(input_handler* handler, input_dev* dev) {
    for (const input_match_entry* id = handler->id_table; id->flags || id->driver_info; id++) {
        if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype) continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor) continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product) continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version) continue;
        // Only codes below each type's highest take part.
        if (!bitmap_subset(id->evbit, dev->evbit, EV_MAX) || !bitmap_subset(id->keybit, dev->keybit, KEY_MAX) ||
            !bitmap_subset(id->relbit, dev->relbit, REL_MAX) || !bitmap_subset(id->absbit, dev->absbit, ABS_MAX) ||
            !bitmap_subset(id->mscbit, dev->mscbit, MSC_MAX) || !bitmap_subset(id->ledbit, dev->ledbit, LED_MAX) ||
            !bitmap_subset(id->sndbit, dev->sndbit, SND_MAX) || !bitmap_subset(id->ffbit, dev->ffbit, FF_MAX) ||
            !bitmap_subset(id->swbit, dev->swbit, SW_MAX))
            continue;
        if (!handler->match || handler->match(handler, dev)) return id;
    }
    return nullptr;
}

// Caller holds input_mutex.
void input_attach_handler(input_dev* dev, input_handler* handler) {
    const input_match_entry* id = match_device(handler, dev);
    if (!id) return;
    int err = handler->connect(handler, dev, id);
    if (err && err != -ENODEV)
        pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name,
               kobject_name(&dev->dev.kobj), err);
}

// Values per packet the device's capabilities suggest.
unsigned estimate_events_per_packet(const input_dev* dev) {
    unsigned mt_slots = 0;
    if (dev->mt) {
        mt_slots = static_cast<unsigned>(dev->mt->num_slots);
    } else if (input_test_bit(ABS_MT_TRACKING_ID, dev->absbit) && dev->absinfo) {
        int n = dev->absinfo[ABS_MT_TRACKING_ID].maximum - dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
        mt_slots = static_cast<unsigned>(n < 2 ? 2 : n > 32 ? 32 : n);
    } else if (input_test_bit(ABS_MT_POSITION_X, dev->absbit)) {
        mt_slots = 2;
    }
    unsigned events = mt_slots + 1;
    if (input_test_bit(EV_ABS, dev->evbit)) {
        for (unsigned i = 0; i <= ABS_MAX; i++) {
            if (!input_test_bit(i, dev->absbit)) continue;
            events += (i >= ABS_MT_SLOT && i <= ABS_MT_LAST) ? mt_slots : 1;
        }
    }
    if (input_test_bit(EV_REL, dev->evbit)) {
        for (unsigned i = 0; i <= REL_MAX; i++) events += input_test_bit(i, dev->relbit);
    }
    return events + 7;
}

void cleanse_bitmasks(input_dev* dev) {
    struct {
        unsigned type;
        unsigned long* map;
        unsigned bits;
    } const maps[] = {
        {EV_KEY, dev->keybit, KEY_CNT}, {EV_REL, dev->relbit, REL_CNT}, {EV_ABS, dev->absbit, ABS_CNT},
        {EV_MSC, dev->mscbit, MSC_CNT}, {EV_LED, dev->ledbit, LED_CNT}, {EV_SND, dev->sndbit, SND_CNT},
        {EV_FF, dev->ffbit, FF_CNT},    {EV_SW, dev->swbit, SW_CNT},
    };
    for (const auto& m : maps)
        if (!input_test_bit(m.type, dev->evbit)) memset(m.map, 0, BITS_TO_LONGS(m.bits) * sizeof(unsigned long));
}

void devm_input_release(device*, void* res) {
    input_dev* dev = *static_cast<input_dev**>(res);
    input_put_device(dev);
}

void devm_input_unregister(device*, void* res) {
    input_dev* dev = *static_cast<input_dev**>(res);
    input_unregister_device(dev);
}

int devm_input_match(device*, void* res, void* data) { return *static_cast<input_dev**>(res) == data; }

void unregister_now(input_dev* dev) {
    {
        mutex_guard guard(&dev->mutex);
        dev->going_away = true;
    }
    {
        spin_irqsave_guard guard(&dev->event_lock);
        release_keys(dev);
        input_handle* handle;
        list_for_each_entry(handle, &dev->h_list, d_node) write_once(handle->open, 0);
    }
    {
        mutex_guard guard(&input_mutex);
        input_handle *handle, *next;
        list_for_each_entry_safe(handle, next, &dev->h_list, d_node) handle->handler->disconnect(handle);
        WARN_ON(!list_empty(&dev->h_list));
        del_timer_sync(&dev->timer);
        list_del_init(&dev->node);
        input_core::devices_changed();
    }
    device_del(&dev->dev);
}

int input_init() {
    int err = class_register(&input_class);
    if (err) {
        pr_err("input: unable to register input_dev class\n");
        return err;
    }
    err = input_core::register_proc();
    if (err) {
        class_unregister(&input_class);
        return err;
    }
    err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MAX_CHAR_DEVICES, "input");
    if (err) {
        pr_err("input: unable to register char major %d\n", INPUT_MAJOR);
        input_core::unregister_proc();
        class_unregister(&input_class);
    }
    return err;
}
subsys_initcall(input_init);

}  // namespace

namespace input_core {

void devices_changed() {
    input_devices_state++;
    wake_up(&input_devices_poll_wait);
}

unsigned type_max(unsigned type) {
    switch (type) {
    case EV_SYN: return EV_MAX;  // the event-type bitmap stands in type 0's place
    case EV_KEY: return KEY_MAX;
    case EV_REL: return REL_MAX;
    case EV_ABS: return ABS_MAX;
    case EV_MSC: return MSC_MAX;
    case EV_SW: return SW_MAX;
    case EV_LED: return LED_MAX;
    case EV_SND: return SND_MAX;
    case EV_FF: return FF_MAX;
    default: return 0;
    }
}

unsigned long* type_bitmap(input_dev* dev, unsigned type) {
    switch (type) {
    case EV_SYN: return dev->evbit;
    case EV_KEY: return dev->keybit;
    case EV_REL: return dev->relbit;
    case EV_ABS: return dev->absbit;
    case EV_MSC: return dev->mscbit;
    case EV_SW: return dev->swbit;
    case EV_LED: return dev->ledbit;
    case EV_SND: return dev->sndbit;
    case EV_FF: return dev->ffbit;
    default: return nullptr;
    }
}

}  // namespace input_core

// ---- devices ----

input_dev* input_allocate_device() {
    auto* dev = static_cast<input_dev*>(kzalloc(sizeof(input_dev), GFP_KERNEL));
    if (!dev) return nullptr;
    dev->dev.type = &input_core::input_dev_type;
    dev->dev.class_ = &input_class;
    device_initialize(&dev->dev);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->event_lock);
    init_timer(&dev->timer);
    INIT_LIST_HEAD(&dev->h_list);
    INIT_LIST_HEAD(&dev->node);
    unsigned long n;
    {
        spin_guard guard(&input_no_lock);
        n = input_no++;
    }
    if (dev_set_name(&dev->dev, "input%lu", n)) {
        put_device(&dev->dev);
        return nullptr;
    }
    return dev;
}

input_dev* devm_input_allocate_device(device* parent) {
    auto** res = static_cast<input_dev**>(devres_alloc(devm_input_release, sizeof(input_dev*), GFP_KERNEL));
    if (!res) return nullptr;
    input_dev* dev = input_allocate_device();
    if (!dev) {
        devres_free(res);
        return nullptr;
    }
    dev->dev.parent = parent;
    dev->devres_managed = true;
    *res = dev;
    devres_add(parent, res);
    return dev;
}

void input_free_device(input_dev* dev) {
    if (!dev) return;
    if (dev->devres_managed)
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_release, devm_input_match, dev));
    input_put_device(dev);
}

int input_register_device(input_dev* dev) {
    input_dev** managed = nullptr;
    if (dev->devres_managed) {
        managed = static_cast<input_dev**>(devres_alloc(devm_input_unregister, sizeof(input_dev*), GFP_KERNEL));
        if (!managed) return -ENOMEM;
        *managed = dev;
    }
    input_set_bit(EV_SYN, dev->evbit);
    input_clear_bit(KEY_RESERVED, dev->keybit);
    cleanse_bitmasks(dev);

    unsigned packet = estimate_events_per_packet(dev);
    if (dev->hint_events_per_packet < packet) dev->hint_events_per_packet = packet;
    int err = -ENOMEM;
    unsigned max_vals = dev->hint_events_per_packet + 2;
    if (max_vals < dev->hint_events_per_packet || max_vals > 0x10000000u / sizeof(input_queued_value)) goto fail_managed;
    dev->max_vals = max_vals;
    dev->vals = static_cast<input_queued_value*>(kcalloc(max_vals, sizeof(input_queued_value), GFP_KERNEL));
    if (!dev->vals) goto fail_managed;

    if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
        setup_timer(&dev->timer, repeat_key, reinterpret_cast<unsigned long>(dev));
        dev->rep[REP_DELAY] = 250;
        dev->rep[REP_PERIOD] = 33;
    }
    if (!dev->getkeycode) dev->getkeycode = default_getkeycode;
    if (!dev->setkeycode) dev->setkeycode = default_setkeycode;

    err = device_add(&dev->dev);
    if (err) goto fail_vals;
    {
        char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
        pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
        kfree(path);
    }
    err = mutex_lock_interruptible(&input_mutex);
    if (err) goto fail_del;
    list_add_tail(&dev->node, &input_dev_list);
    {
        input_handler* handler;
        list_for_each_entry(handler, &input_handler_list, node) input_attach_handler(dev, handler);
    }
    input_core::devices_changed();
    mutex_unlock(&input_mutex);
    if (managed) devres_add(dev->dev.parent, managed);
    return 0;

fail_del:
    device_del(&dev->dev);
fail_vals:
    kfree(dev->vals);
    dev->vals = nullptr;
fail_managed:
    if (managed) devres_free(managed);
    return err;
}

void input_unregister_device(input_dev* dev) {
    if (dev->devres_managed) {
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_unregister, devm_input_match, dev));
        unregister_now(dev);
        // The allocation's managed release drops the reference.
    } else {
        unregister_now(dev);
        input_put_device(dev);
    }
}

void input_reset_device(input_dev* dev) {
    mutex_guard guard(&dev->mutex);
    spin_irqsave_guard lock(&dev->event_lock);
    toggle_state(dev, true);
    release_keys(dev);
}

void input_alloc_absinfo(input_dev* dev) {
    if (dev->absinfo) return;
    dev->absinfo = static_cast<input_axis_info*>(kcalloc(ABS_CNT, sizeof(input_axis_info), GFP_KERNEL));
    if (!dev->absinfo) pr_warn("%s(): kcalloc() failed?\n", __func__);
}

void input_set_abs_params(input_dev* dev, unsigned axis, int min, int max, int fuzz, int flat) {
    input_alloc_absinfo(dev);
    if (!dev->absinfo || axis > ABS_MAX) return;
    input_axis_info* a = &dev->absinfo[axis];
    a->minimum = min;
    a->maximum = max;
    a->fuzz = fuzz;
    a->flat = flat;
    input_set_bit(EV_ABS, dev->evbit);
    input_set_bit(axis, dev->absbit);
}

void input_set_capability(input_dev* dev, unsigned type, unsigned code) {
    if (type == EV_ABS) {
        input_alloc_absinfo(dev);
        if (!dev->absinfo) return;
    }
    if (type == EV_PWR) {
        input_set_bit(type, dev->evbit);
        return;
    }
    unsigned long* map = type == EV_SYN ? nullptr : input_core::type_bitmap(dev, type);
    if (!map || code > input_core::type_max(type)) {
        pr_err("input: input_set_capability: unknown type %u (code %u)\n", type, code);
        dump_stack();
        return;
    }
    input_set_bit(code, map);
    input_set_bit(type, dev->evbit);
}

// ---- events ----

void input_event(input_dev* dev, unsigned type, unsigned code, int value) {
    if (type > EV_MAX || !input_test_bit(type, dev->evbit)) return;
    spin_irqsave_guard guard(&dev->event_lock);
    handle_event(dev, type, code, value);
}

void input_inject_event(input_handle* handle, unsigned type, unsigned code, int value) {
    input_dev* dev = handle->dev;
    if (type > EV_MAX || !input_test_bit(type, dev->evbit)) return;
    spin_irqsave_guard guard(&dev->event_lock);
    rcu_read_guard rcu;
    input_handle* grab = rcu_dereference(dev->grab);
    if (!grab || grab == handle) handle_event(dev, type, code, value);
}

// ---- handlers and handles ----

int input_register_handler(input_handler* handler) {
    int err = mutex_lock_interruptible(&input_mutex);
    if (err) return err;
    INIT_LIST_HEAD(&handler->h_list);
    list_add_tail(&handler->node, &input_handler_list);
    input_dev* dev;
    list_for_each_entry(dev, &input_dev_list, node) input_attach_handler(dev, handler);
    input_core::devices_changed();
    mutex_unlock(&input_mutex);
    return 0;
}

void input_unregister_handler(input_handler* handler) {
    mutex_guard guard(&input_mutex);
    input_handle *handle, *next;
    list_for_each_entry_safe(handle, next, &handler->h_list, h_node) handler->disconnect(handle);
    WARN_ON(!list_empty(&handler->h_list));
    list_del_init(&handler->node);
    input_core::devices_changed();
}

int input_handler_for_each_handle(input_handler* handler, void* data, int (*fn)(input_handle*, void*)) {
    rcu_read_guard rcu;
    input_handle* handle;
    list_for_each_entry_rcu(handle, &handler->h_list, h_node) {
        int r = fn(handle, data);
        if (r) return r;
    }
    return 0;
}

int input_register_handle(input_handle* handle) {
    input_handler* handler = handle->handler;
    input_dev* dev = handle->dev;
    int err = mutex_lock_interruptible(&dev->mutex);
    if (err) return err;
    // Event delivery walks the list under RCU, without the mutex.
    if (handler->filter)
        list_add_rcu(&handle->d_node, &dev->h_list);
    else
        list_add_tail_rcu(&handle->d_node, &dev->h_list);
    mutex_unlock(&dev->mutex);
    // So do the handler's users (the keyboard's LED and tone updates).
    list_add_tail_rcu(&handle->h_node, &handler->h_list);
    if (handler->start) handler->start(handle);
    return 0;
}

void input_unregister_handle(input_handle* handle) {
    input_dev* dev = handle->dev;
    list_del_rcu(&handle->h_node);
    {
        mutex_guard guard(&dev->mutex);
        list_del_rcu(&handle->d_node);
    }
    synchronize_sched();
}

int input_open_device(input_handle* handle) {
    input_dev* dev = handle->dev;
    int err = mutex_lock_interruptible(&dev->mutex);
    if (err) return err;
    if (dev->going_away) {
        err = -ENODEV;
    } else {
        write_once(handle->open, handle->open + 1);
        if (!dev->users++ && dev->open) {
            err = dev->open(dev);
            if (err) {
                dev->users--;
                write_once(handle->open, handle->open - 1);
                if (!handle->open) synchronize_sched();
            }
        }
    }
    mutex_unlock(&dev->mutex);
    return err;
}

namespace {
// Caller holds the device's mutex. The other open handles are started
// again so that their handlers can catch up with what they missed.
void release_grab(input_dev* dev, input_handle* handle) {
    if (dev->grab != handle) return;
    rcu_assign_pointer(dev->grab, nullptr);
    synchronize_sched();
    input_handle* h;
    list_for_each_entry(h, &dev->h_list, d_node)
        if (h->open && h->handler->start) h->handler->start(h);
}
}  // namespace

void input_close_device(input_handle* handle) {
    input_dev* dev = handle->dev;
    mutex_guard guard(&dev->mutex);
    release_grab(dev, handle);
    if (!--dev->users && dev->close) dev->close(dev);
    write_once(handle->open, handle->open - 1);
    // No value reaches the handle once its close returns.
    if (!handle->open) synchronize_sched();
}

int input_grab_device(input_handle* handle) {
    input_dev* dev = handle->dev;
    int err = mutex_lock_interruptible(&dev->mutex);
    if (err) return err;
    if (dev->grab) {
        err = -EBUSY;
    } else {
        rcu_assign_pointer(dev->grab, handle);
    }
    mutex_unlock(&dev->mutex);
    return err;
}

void input_release_device(input_handle* handle) {
    input_dev* dev = handle->dev;
    mutex_guard guard(&dev->mutex);
    release_grab(dev, handle);
}

int input_flush_device(input_handle* handle, file* f) {
    input_dev* dev = handle->dev;
    int err = mutex_lock_interruptible(&dev->mutex);
    if (err) return err;
    if (dev->flush) err = dev->flush(dev, f);
    mutex_unlock(&dev->mutex);
    return err;
}

int input_get_new_minor(int legacy_base, unsigned legacy_num, bool allow_dynamic) {
    if (legacy_base >= 0) {
        int minor = ida_simple_get(&input_ida, static_cast<unsigned>(legacy_base),
                                   static_cast<unsigned>(legacy_base) + legacy_num, GFP_KERNEL);
        if (minor >= 0 || !allow_dynamic) return minor;
    }
    return ida_simple_get(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_MAX_CHAR_DEVICES, GFP_KERNEL);
}

void input_free_minor(unsigned minor) { ida_simple_remove(&input_ida, minor); }

// ---- keymaps ----

int input_scancode_to_scalar(const input_keymap_entry* ke, unsigned* scancode) {
    switch (ke->len) {
    case 1: *scancode = ke->scancode[0]; return 0;
    case 2: {
        u16 v;
        memcpy(&v, ke->scancode, sizeof(v));
        *scancode = v;
        return 0;
    }
    case 4: memcpy(scancode, ke->scancode, sizeof(*scancode)); return 0;
    default: return -EINVAL;
    }
}

int input_get_keycode(input_dev* dev, input_keymap_entry* ke) {
    spin_irqsave_guard guard(&dev->event_lock);
    return dev->getkeycode(dev, ke);
}

int input_set_keycode(input_dev* dev, const input_keymap_entry* ke) {
    if (ke->keycode > KEY_MAX) return -EINVAL;
    spin_irqsave_guard guard(&dev->event_lock);
    unsigned old = 0;
    int err = dev->setkeycode(dev, ke, &old);
    if (err) return err;
    input_clear_bit(KEY_RESERVED, dev->keybit);
    // A key no longer in the map must not stay down for ever.
    if (input_test_bit(EV_KEY, dev->evbit) && old <= KEY_MAX && !input_test_bit(old, dev->keybit) &&
        input_test_bit(old, dev->key)) {
        input_clear_bit(old, dev->key);
        input_queued_value vals[] = {{EV_KEY, static_cast<u16>(old), 0}, sync_value};
        pass_values(dev, vals, 2);
    }
    return 0;
}

// ---- user records ----

int input_event_from_user(const char* buffer, input_event_user* event) {
    return copy_from_user(event, buffer, sizeof(*event)) ? -EFAULT : 0;
}

int input_event_to_user(char* buffer, const input_event_user* event) {
    return copy_to_user(buffer, event, sizeof(*event)) ? -EFAULT : 0;
}

int input_ff_effect_from_user(const char* buffer, size_t size, ff_effect* effect) {
    if (size != sizeof(ff_effect)) return -EINVAL;
    return copy_from_user(effect, buffer, sizeof(*effect)) ? -EFAULT : 0;
}

// Power management of the device: keys released on the way down, LEDs and
// sounds switched off, and given back on the way up.
namespace input_core {
namespace {
void suspend_state(input_dev* dev) {
    release_keys(dev);
    toggle_state(dev, false);
}
void resume_state(input_dev* dev) { toggle_state(dev, true); }
void poweroff_state(input_dev* dev) { toggle_state(dev, false); }

template <void (*Change)(input_dev*)>
int pm_change(device* d) {
    input_dev* dev = to_input_dev(d);
    spin_irqsave_guard guard(&dev->event_lock);
    Change(dev);
    return 0;
}
}  // namespace
extern const dev_pm_ops input_dev_pm_ops;
constinit const dev_pm_ops input_dev_pm_ops = {
    .suspend = pm_change<suspend_state>,
    .resume = pm_change<resume_state>,
    .freeze = pm_change<release_keys>,
    .poweroff = pm_change<poweroff_state>,
    .restore = pm_change<resume_state>,
};
}  // namespace input_core
