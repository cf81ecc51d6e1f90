// Multi-touch slots: per-contact values the core de-jitters and selects
// slots for, tracking identifiers, unused-slot release at each frame and
// the single-pointer emulation derived from the contacts.
#include <ulvek/errno.h>
#include <ulvek/export.h>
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
EXPORT_SYMBOL(input_mt_init_slots);

void input_mt_destroy_slots(input_dev* dev) {
    if (!dev->mt) return;
    kfree(dev->mt->red);
    kfree(dev->mt);
    dev->mt = nullptr;
}
EXPORT_SYMBOL(input_mt_destroy_slots);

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
EXPORT_SYMBOL(input_mt_report_slot_state);

void input_mt_report_finger_count(input_dev* dev, int count) {
    input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
    input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
    input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
    input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
    input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}
EXPORT_SYMBOL(input_mt_report_finger_count);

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
EXPORT_SYMBOL(input_mt_report_pointer_emulation);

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
EXPORT_SYMBOL(input_mt_drop_unused);

void input_mt_sync_frame(input_dev* dev) {
    input_mt* mt = dev->mt;
    if (!mt) return;
    if (mt->flags & INPUT_MT_DROP_UNUSED) drop_unused(dev, mt);
    input_mt_report_pointer_emulation(dev, (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT));
    mt->frame++;
}
EXPORT_SYMBOL(input_mt_sync_frame);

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
EXPORT_SYMBOL(input_mt_get_slot_by_key);

namespace {

// One line of the reduction matrix (`n` values `step` apart): the smaller
// half of its two smallest values comes off every value. True when that
// settled the line (its one negative value, or none left).
bool adjust_dual(int* line, int step, int n, bool eq, int mu) {
    int f = 0x7fffffff, s = 0x7fffffff;  // the smallest value, the second smallest
    for (int i = 0; i < n; i++) {
        const int v = line[i * step];
        if (v < f) {
            s = f;
            f = v;
        } else if (v < s) {
            s = v;
        }
    }
    if (n == 1) s = f + 1;
    int c = (f + s + 1) / 2;
    if (c == 0 || (c > mu && !(eq && mu <= 0))) return false;
    if (s < 0 && mu <= 0) c *= 2;
    for (int i = 0; i < n; i++) line[i * step] -= c;
    return (c < s && s <= 0) || (0 <= f && f < c);
}

}  // namespace

// The slot for each new contact position: those near an active contact
// keep its slot (a reduction of the distances to a matching), the rest take
// free slots in order.
int input_mt_assign_slots(input_dev* dev, int* slots, const input_mt_pos* pos, int count, int dmax) {
    input_mt* mt = dev->mt;
    if (!mt || !mt->red) return -ENXIO;
    if (count > mt->num_slots) return -EINVAL;
    if (count < 1) return 0;
    const int mu = 2 * dmax * dmax;
    const int nr = count;  // columns: the positions
    int* w = mt->red;
    int nc = 0;  // rows: the active slots
    for (int k = 0; k < mt->num_slots; k++) {
        const input_mt_slot* sl = &mt->slots[k];
        if (!input_mt_is_active(sl)) continue;
        const int x = input_mt_get_value(sl, ABS_MT_POSITION_X), y = input_mt_get_value(sl, ABS_MT_POSITION_Y);
        for (int i = 0; i < nr; i++) {
            const int dx = x - pos[i].x, dy = y - pos[i].y;
            w[nc * nr + i] = dx * dx + dy * dy - mu;
        }
        nc++;
    }
    const int nrc = nr * nc;
    for (int round = 0; round < nrc; round++) {
        int sum = 0;
        for (int i = 0; i < nr; i++) sum += adjust_dual(w + i, nr, nc, nr <= nc, mu);
        for (int j = 0; j < nc; j++) sum += adjust_dual(w + j * nr, 1, nr, nc <= nr, mu);
        if (!sum) break;
    }
    for (int i = 0; i < count; i++) slots[i] = -1;
    int row = 0;
    for (int k = 0; k < mt->num_slots; k++) {
        if (!input_mt_is_active(&mt->slots[k])) continue;
        for (int i = 0; i < nr; i++)
            if (slots[i] < 0 && w[row * nr + i] < 0) {
                slots[i] = k;
                break;
            }
        row++;
    }
    for (int k = 0; k < mt->num_slots; k++) {
        if (input_mt_is_active(&mt->slots[k])) continue;
        for (int i = 0; i < count; i++)
            if (slots[i] < 0) {
                slots[i] = k;
                break;
            }
    }
    return 0;
}
EXPORT_SYMBOL(input_mt_assign_slots);
