// Radio keys and the master radio switch of any input device drive the
// rfkill global states: a key press toggles its radio type's soft block,
// the master switch powers every radio off (an emergency power-off) or, on
// again, does what rfkill.master_switch_mode says. Events arrive with the
// device's event lock held, often in interrupt context: they only record
// what is wanted; one delayed work item applies it, at most once every
// 200 ms (a power-off goes at once).
#include "rfkill.h"

#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/input.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/rfkill.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

namespace {

enum rfkill_sched_op { RFKILL_GLOBAL_OP_EPO = 0, RFKILL_GLOBAL_OP_RESTORE, RFKILL_GLOBAL_OP_UNLOCK, RFKILL_GLOBAL_OP_UNBLOCK };

constinit unsigned rfkill_master_switch_mode = 2;  // unblock every radio
module_param_prefixed(rfkill, master_switch_mode, rfkill_master_switch_mode, uint, 0);

constexpr unsigned RFKILL_OPS_DELAY_MS = 200;

constinit spinlock rfkill_op_lock = SPINLOCK_UNLOCKED;
constinit bool rfkill_op_pending;
constinit rfkill_sched_op rfkill_op;
constinit rfkill_sched_op rfkill_master_switch_op;
constinit unsigned long rfkill_sw_pending[BITS_TO_LONGS(NUM_RFKILL_TYPES)];
constinit unsigned long rfkill_sw_state[BITS_TO_LONGS(NUM_RFKILL_TYPES)];  // parity: invert the global state
constinit unsigned long rfkill_last_scheduled;

void rfkill_op_handler(work_item* work);
constinit delayed_work rfkill_op_work;

void __rfkill_handle_global_op(rfkill_sched_op op) {
    switch (op) {
    case RFKILL_GLOBAL_OP_EPO: rfkill_epo(); break;
    case RFKILL_GLOBAL_OP_RESTORE: rfkill_restore_states(); break;
    case RFKILL_GLOBAL_OP_UNLOCK: rfkill_remove_epo_lock(); break;
    case RFKILL_GLOBAL_OP_UNBLOCK:
        rfkill_remove_epo_lock();
        for (int i = 0; i < NUM_RFKILL_TYPES; i++) rfkill_switch_all(static_cast<rfkill_type>(i), false);
        break;
    default:
        // A power-off is the safe answer to a request not understood.
        rfkill_epo();
        WARN(1, "Unknown requested operation %d! rfkill Emergency Power Off activated\n", op);
        break;
    }
}

void rfkill_op_handler(work_item*) {
    unsigned long flags;
    spin_lock_irqsave(&rfkill_op_lock, flags);
    do {
        while (rfkill_op_pending) {
            const rfkill_sched_op op = rfkill_op;
            rfkill_op_pending = false;
            // The global operation supersedes the toggles waiting: their
            // parity goes with them, or a later press would be taken as
            // the second of a pair and do nothing.
            for (auto& w : rfkill_sw_pending) w = 0;
            for (auto& w : rfkill_sw_state) w = 0;
            spin_unlock_irqrestore(&rfkill_op_lock, flags);
            __rfkill_handle_global_op(op);
            spin_lock_irqsave(&rfkill_op_lock, flags);
            // A new operation that came meanwhile goes first.
        }
        if (rfkill_is_epo_lock_active()) continue;
        for (int i = 0; i < NUM_RFKILL_TYPES; i++) {
            if (!test_and_clear_bit(i, rfkill_sw_pending)) continue;
            const bool invert = test_and_clear_bit(i, rfkill_sw_state);
            spin_unlock_irqrestore(&rfkill_op_lock, flags);
            const auto type = static_cast<rfkill_type>(i);
            rfkill_switch_all(type, rfkill_get_global_sw_state(type) != invert);
            spin_lock_irqsave(&rfkill_op_lock, flags);
        }
    } while (rfkill_op_pending);
    spin_unlock_irqrestore(&rfkill_op_lock, flags);
}

// At once when the last run was scheduled over 200 ms ago; an already
// queued run keeps its time. rfkill_op_lock held.
void rfkill_schedule_ratelimited() {
    if (delayed_work_pending(&rfkill_op_work)) return;
    const unsigned long limit = msecs_to_jiffies(RFKILL_OPS_DELAY_MS);
    const unsigned long delay = time_after(jiffies, rfkill_last_scheduled + limit) ? 0 : limit;
    if (schedule_delayed_work(&rfkill_op_work, delay)) rfkill_last_scheduled = jiffies;
}

void rfkill_schedule_global_op(rfkill_sched_op op) {
    unsigned long flags;
    spin_lock_irqsave(&rfkill_op_lock, flags);
    rfkill_op = op;
    rfkill_op_pending = true;
    if (op == RFKILL_GLOBAL_OP_EPO && !rfkill_is_epo_lock_active()) {
        // Radios off now, whatever ran just before.
        mod_delayed_work(system_wq, &rfkill_op_work, 0);
        rfkill_last_scheduled = jiffies;
    } else {
        rfkill_schedule_ratelimited();
    }
    spin_unlock_irqrestore(&rfkill_op_lock, flags);
}

void rfkill_schedule_toggle(rfkill_type type) {
    if (rfkill_is_epo_lock_active()) return;
    unsigned long flags;
    spin_lock_irqsave(&rfkill_op_lock, flags);
    if (!rfkill_op_pending) {
        set_bit(type, rfkill_sw_pending);
        change_bit(type, rfkill_sw_state);
        rfkill_schedule_ratelimited();
    }
    spin_unlock_irqrestore(&rfkill_op_lock, flags);
}

void rfkill_schedule_evsw_rfkillall(int state) {
    rfkill_schedule_global_op(state ? rfkill_master_switch_op : RFKILL_GLOBAL_OP_EPO);
}

void rfkill_event(input_handle*, unsigned type, unsigned code, int data) {
    if (type == EV_KEY && data == 1) {
        switch (code) {
        case KEY_WLAN: rfkill_schedule_toggle(RFKILL_TYPE_WLAN); break;
        case KEY_BLUETOOTH: rfkill_schedule_toggle(RFKILL_TYPE_BLUETOOTH); break;
        case KEY_UWB: rfkill_schedule_toggle(RFKILL_TYPE_UWB); break;
        case KEY_WIMAX: rfkill_schedule_toggle(RFKILL_TYPE_WIMAX); break;
        case KEY_RFKILL: rfkill_schedule_toggle(RFKILL_TYPE_ALL); break;
        default: break;
        }
    } else if (type == EV_SW && code == SW_RFKILL_ALL) {
        rfkill_schedule_evsw_rfkillall(data);
    }
}

int rfkill_connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    auto* handle = static_cast<input_handle*>(kzalloc(sizeof(input_handle), GFP_KERNEL));
    if (!handle) return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "rfkill";
    int err = input_register_handle(handle);
    if (err) {
        kfree(handle);
        return err;
    }
    err = input_open_device(handle);
    if (err) {
        input_unregister_handle(handle);
        kfree(handle);
        return err;
    }
    return 0;
}

// A device with the master switch says where it stands when attached.
void rfkill_start(input_handle* handle) {
    input_dev* dev = handle->dev;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    if (test_bit(EV_SW, dev->evbit) && test_bit(SW_RFKILL_ALL, dev->swbit))
        rfkill_schedule_evsw_rfkillall(test_bit(SW_RFKILL_ALL, dev->sw));
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

void rfkill_disconnect(input_handle* handle) {
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

constexpr input_match_entry key_row(unsigned key) {
    input_match_entry id = {};
    id.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT;
    id.evbit[0] = 1ul << EV_KEY;
    id.keybit[key / BITS_PER_LONG] = 1ul << (key % BITS_PER_LONG);
    return id;
}

constexpr input_match_entry switch_row(unsigned sw) {
    input_match_entry id = {};
    id.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_SWBIT;
    id.evbit[0] = 1ul << EV_SW;
    id.swbit[sw / BITS_PER_LONG] = 1ul << (sw % BITS_PER_LONG);
    return id;
}

constinit const input_match_entry rfkill_ids[] = {
    key_row(KEY_WLAN), key_row(KEY_BLUETOOTH), key_row(KEY_UWB), key_row(KEY_WIMAX), key_row(KEY_RFKILL),
    switch_row(SW_RFKILL_ALL), {},
};

constinit input_handler rfkill_handler = {
    .event = rfkill_event,
    .connect = rfkill_connect,
    .disconnect = rfkill_disconnect,
    .start = rfkill_start,
    .name = "rfkill",
    .id_table = rfkill_ids,
};

}  // namespace

int rfkill_handler_init() {
    switch (rfkill_master_switch_mode) {
    case 2: rfkill_master_switch_op = RFKILL_GLOBAL_OP_UNBLOCK; break;
    case 1: rfkill_master_switch_op = RFKILL_GLOBAL_OP_RESTORE; break;
    case 0: rfkill_master_switch_op = RFKILL_GLOBAL_OP_UNLOCK; break;
    default: return -EINVAL;
    }
    INIT_DELAYED_WORK(&rfkill_op_work, rfkill_op_handler);
    // The first request runs without waiting.
    rfkill_last_scheduled = jiffies - msecs_to_jiffies(RFKILL_OPS_DELAY_MS) - 1;
    return input_register_handler(&rfkill_handler);
}

void rfkill_handler_exit() {
    input_unregister_handler(&rfkill_handler);
    cancel_delayed_work_sync(&rfkill_op_work);
}
