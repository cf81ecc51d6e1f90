// Multi-touch slots: per-contact values the core de-jitters and selects
// slots for, tracking identifiers, unused-slot release at each frame and
// the single-pointer emulation derived from the contacts.
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "input_internal.h"

namespace {

void copy_abs(input_dev* dev, unsigned dst, unsigned src) {
    if (!dev->absinfo || !input_test_bit(src, dev->absbit)) return;
    dev->absinfo[dst] = dev->absinfo[src];
    dev->absinfo[dst].fuzz = 0;
    input_set_bit(dst, dev->absbit);
}

}  // namespace

int input_mt_init_slots(input_dev* dev, unsigned num_slots, unsigned flags) {
    if (!num_slots) return 0;
    if (dev->mt) return dev->mt->num_slots == static_cast<int>(num_slots) ? 0 : -EINVAL;
    if (num_slots > 1024) return -EINVAL;
    auto* mt = static_cast<input_mt*>(kzalloc(sizeof(input_mt) + num_slots * sizeof(input_mt_slot), GFP_KERNEL));
    if (!mt) return -ENOMEM;
    mt->num_slots = static_cast<int>(num_slots);
    mt->flags = flags;
    input_set_abs_params(dev, ABS_MT_SLOT, 0, static_cast<int>(num_slots) - 1, 0, 0);
    input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, 0xffff, 0, 0);
    if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
        input_set_capability(dev, EV_KEY, BTN_TOUCH);
        copy_abs(dev, ABS_X, ABS_MT_POSITION_X);
        copy_abs(dev, ABS_Y, ABS_MT_POSITION_Y);
        copy_abs(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
    }
    if (flags & INPUT_MT_POINTER) {
        input_set_capability(dev, EV_KEY, BTN_TOOL_FINGER);
        input_set_capability(dev, EV_KEY, BTN_TOOL_DOUBLETAP);
        if (num_slots >= 3) input_set_capability(dev, EV_KEY, BTN_TOOL_TRIPLETAP);
        if (num_slots >= 4) input_set_capability(dev, EV_KEY, BTN_TOOL_QUADTAP);
        if (num_slots >= 5) input_set_capability(dev, EV_KEY, BTN_TOOL_QUINTTAP);
        input_set_bit(INPUT_PROP_POINTER, dev->propbit);
    }
    if (flags & INPUT_MT_DIRECT) input_set_bit(INPUT_PROP_DIRECT, dev->propbit);
    if (flags & INPUT_MT_SEMI_MT) input_set_bit(INPUT_PROP_SEMI_MT, dev->propbit);
    if (flags & INPUT_MT_TRACK) {
        mt->red = static_cast<int*>(kcalloc(num_slots * num_slots, sizeof(int), GFP_KERNEL));
        if (!mt->red) {
            kfree(mt);
            return -ENOMEM;
        }
    }
    for (unsigned i = 0; i < num_slots; i++) input_mt_set_value(&mt->slots[i], ABS_MT_TRACKING_ID, -1);
    dev->mt = mt;
    return 0;
}

void input_mt_destroy_slots(input_dev* dev) {
    if (!dev->mt) return;
    kfree(dev->mt->red);
    kfree(dev->mt);
    dev->mt = nullptr;
}

void input_mt_report_slot_state(input_dev* dev, unsigned tool_type, bool active) {
    input_mt* mt = dev->mt;
    if (!mt) return;
    input_mt_slot* slot = &mt->slots[mt->slot];
    slot->frame = mt->frame;
    if (!active) {
        input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        return;
    }
    int id = input_mt_get_value(slot, ABS_MT_TRACKING_ID);
    if (id < 0 || input_mt_get_value(slot, ABS_MT_TOOL_TYPE) != static_cast<int>(tool_type))
        id = mt->trkid++ & 0xffff;
    input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, id);
    input_event(dev, EV_ABS, ABS_MT_TOOL_TYPE, static_cast<int>(tool_type));
}

void input_mt_report_finger_count(input_dev* dev, int count) {
    input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
    input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
    input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
    input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
    input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}

void input_mt_report_pointer_emulation(input_dev* dev, bool use_count) {
    input_mt* mt = dev->mt;
    if (!mt) return;
    input_mt_slot* oldest = nullptr;
    int oldid = mt->trkid;
    int count = 0;
    for (int i = 0; i < mt->num_slots; i++) {
        input_mt_slot* ps = &mt->slots[i];
        int id = input_mt_get_value(ps, ABS_MT_TRACKING_ID);
        if (id < 0) continue;
        if ((id - oldid) & 0x8000) {
            oldest = ps;
            oldid = id;
        }
        count++;
    }
    input_event(dev, EV_KEY, BTN_TOUCH, count > 0);
    if (use_count) input_mt_report_finger_count(dev, count);
    bool pressure = input_test_bit(ABS_MT_PRESSURE, dev->absbit);
    if (oldest) {
        input_event(dev, EV_ABS, ABS_X, input_mt_get_value(oldest, ABS_MT_POSITION_X));
        input_event(dev, EV_ABS, ABS_Y, input_mt_get_value(oldest, ABS_MT_POSITION_Y));
        if (pressure) input_event(dev, EV_ABS, ABS_PRESSURE, input_mt_get_value(oldest, ABS_MT_PRESSURE));
    } else if (pressure) {
        input_event(dev, EV_ABS, ABS_PRESSURE, 0);
    }
}

namespace {
void drop_unused(input_dev* dev, input_mt* mt) {
    for (int i = 0; i < mt->num_slots; i++) {
        if (mt->slots[i].frame == mt->frame) continue;
        input_event(dev, EV_ABS, ABS_MT_SLOT, i);
        input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
    }
}
}  // namespace

void input_mt_drop_unused(input_dev* dev) {
    input_mt* mt = dev->mt;
    if (!mt) return;
    drop_unused(dev, mt);
    mt->frame++;
}

void input_mt_sync_frame(input_dev* dev) {
    input_mt* mt = dev->mt;
    if (!mt) return;
    if (mt->flags & INPUT_MT_DROP_UNUSED) drop_unused(dev, mt);
    input_mt_report_pointer_emulation(dev, (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT));
    mt->frame++;
}

int input_mt_get_slot_by_key(input_dev* dev, int key) {
    input_mt* mt = dev->mt;
    if (!mt) return -1;
    for (int i = 0; i < mt->num_slots; i++)
        if (input_mt_is_active(&mt->slots[i]) && mt->slots[i].key == static_cast<unsigned>(key)) return i;
    for (int i = 0; i < mt->num_slots; i++) {
        if (!input_mt_is_active(&mt->slots[i])) {
            mt->slots[i].key = static_cast<unsigned>(key);
            return i;
        }
    }
    return -1;
}
