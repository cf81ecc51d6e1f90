// The raw infra-red path: receivers that only measure pulse and space
// durations queue their samples here, and one thread per receiver hands
// each sample to every registered decoder. No decoder is built in: they
// come as modules and register with ir_raw_handler_register.
#include <ulvek/err.h>
#include <ulvek/export.h>
#include <ulvek/errno.h>
#include <ulvek/input.h>
#include <ulvek/kfifo.h>
#include <ulvek/kthread.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>

#include "rc-core-priv.h"

// A receiver's raw state.
struct rc_raw_state {
    list_link list;  // in ir_raw_client_list
    task_struct* thread;
    spinlock lock;  // guards: the consumer side of kfifo, the thread's sleep
    kfifo fifo;     // of whole samples
    ktime_t last_event;
    unsigned last_type;
    rc_dev* dev;
    ir_raw_event prev_ev;
    ir_raw_event this_ev;  // accumulated by the filter
};

namespace {

constexpr unsigned MAX_IR_EVENT_SIZE = 512;  // samples

constinit DEFINE_MUTEX(ir_raw_handler_lock);  // guards: both lists, available_protocols; held while decoding
constinit LIST_HEAD(ir_raw_handler_list);
constinit LIST_HEAD(ir_raw_client_list);
constinit u64 available_protocols;

int ir_raw_event_thread(void* data) {
    auto* raw = static_cast<rc_raw_state*>(data);
    while (!kthread_should_stop()) {
        ir_raw_event ev;
        spin_lock_irq(&raw->lock);
        if (kfifo_len(&raw->fifo) < 1) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (kthread_should_stop()) set_current_state(TASK_RUNNING);
            spin_unlock_irq(&raw->lock);
            schedule();
            continue;
        }
        ignore_result(__kfifo_out(&raw->fifo, &ev, 1));
        spin_unlock_irq(&raw->lock);

        mutex_guard g(&ir_raw_handler_lock);
        ir_raw_handler* handler;
        list_for_each_entry(handler, &ir_raw_handler_list, list) {
            if (handler->decode) ignore_result(handler->decode(raw->dev, ev));
        }
        raw->prev_ev = ev;
    }
    return 0;
}

// Raw receivers take any protocol set: the decoders choose what they decode.
int change_protocol(rc_dev*, u64*) { return 0; }

}  // namespace

int ir_raw_event_store(rc_dev* dev, ir_raw_event* ev) {
    if (!dev->raw) return -EINVAL;
    IR_dprintk(2, "sample: (%05dus %s)\n", static_cast<int>((ev->duration + 500) / 1000), ev->pulse ? "pulse" : "space");
    if (__kfifo_in(&dev->raw->fifo, ev, 1) != 1) return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL_GPL(ir_raw_event_store);

int ir_raw_event_store_edge(rc_dev* dev, unsigned type) {
    if (!dev->raw) return -EINVAL;
    rc_raw_state* raw = dev->raw;
    ktime_t now = ktime_get();
    s64 delta = now - raw->last_event;
    s64 delay = static_cast<s64>(dev->input_dev->rep[REP_DELAY]) * 1000000;
    int rc = 0;
    ir_raw_event ev = {};
    // A long silence (or none before) starts a new sequence.
    if (delta > delay || !raw->last_type) type |= IR_START_EVENT;
    if (type & IR_START_EVENT) {
        ev.reset = 1;
        ignore_result(ir_raw_event_store(dev, &ev));
        ir_raw_event_handle(dev);
    } else {
        ev.duration = static_cast<u32>(delta);
        if (raw->last_type & IR_SPACE) {
            ev.pulse = 0;
        } else if (raw->last_type & IR_PULSE) {
            ev.pulse = 1;
        } else {
            return 0;
        }
        rc = ir_raw_event_store(dev, &ev);
    }
    raw->last_event = now;
    raw->last_type = type;
    return rc;
}
EXPORT_SYMBOL_GPL(ir_raw_event_store_edge);

int ir_raw_event_store_with_filter(rc_dev* dev, ir_raw_event* ev) {
    if (!dev->raw) return -EINVAL;
    rc_raw_state* raw = dev->raw;
    if (dev->idle && !ev->pulse) return 0;
    if (dev->idle) ir_raw_event_set_idle(dev, false);

    if (!raw->this_ev.duration) {
        raw->this_ev = *ev;
    } else if (ev->pulse == raw->this_ev.pulse) {
        raw->this_ev.duration += ev->duration;
    } else {
        ignore_result(ir_raw_event_store(dev, &raw->this_ev));
        raw->this_ev = *ev;
    }
    // A space as long as the timeout ends the transmission.
    if (!raw->this_ev.pulse && dev->timeout && raw->this_ev.duration >= dev->timeout) ir_raw_event_set_idle(dev, true);
    return 1;
}
EXPORT_SYMBOL_GPL(ir_raw_event_store_with_filter);

void ir_raw_event_set_idle(rc_dev* dev, bool idle) {
    if (!dev->raw) return;
    IR_dprintk(2, "%s idle mode\n", idle ? "enter" : "leave");
    if (idle) {
        dev->raw->this_ev.timeout = 1;
        ignore_result(ir_raw_event_store(dev, &dev->raw->this_ev));
        dev->raw->this_ev = {};
    }
    if (dev->s_idle) dev->s_idle(dev, idle);
    dev->idle = idle;
}
EXPORT_SYMBOL_GPL(ir_raw_event_set_idle);

void ir_raw_event_handle(rc_dev* dev) {
    if (!dev->raw) return;
    spin_irqsave_guard g(&dev->raw->lock);
    wake_up_process(dev->raw->thread);
}
EXPORT_SYMBOL_GPL(ir_raw_event_handle);

u64 ir_raw_get_allowed_protocols() {
    mutex_guard g(&ir_raw_handler_lock);
    return available_protocols;
}

int ir_raw_event_register(rc_dev* dev) {
    if (!dev) return -EINVAL;
    auto* raw = static_cast<rc_raw_state*>(kzalloc(sizeof(rc_raw_state), GFP_KERNEL));
    if (!raw) return -ENOMEM;
    raw->dev = dev;
    spin_lock_init(&raw->lock);
    dev->raw = raw;
    dev->change_protocol = change_protocol;
    int rc = __kfifo_alloc(&raw->fifo, MAX_IR_EVENT_SIZE, sizeof(ir_raw_event), GFP_KERNEL);
    if (rc < 0) goto out;
    raw->thread = kthread_run(ir_raw_event_thread, raw, "rc%ld", dev->devno);
    if (IS_ERR(raw->thread)) {
        rc = static_cast<int>(PTR_ERR(raw->thread));
        __kfifo_free(&raw->fifo);
        goto out;
    }
    {
        mutex_guard g(&ir_raw_handler_lock);
        list_add_tail(&raw->list, &ir_raw_client_list);
        ir_raw_handler* handler;
        list_for_each_entry(handler, &ir_raw_handler_list, list) {
            if (handler->raw_register) ignore_result(handler->raw_register(dev));
        }
    }
    return 0;
out:
    kfree(raw);
    dev->raw = nullptr;
    return rc;
}

void ir_raw_event_unregister(rc_dev* dev) {
    if (!dev || !dev->raw) return;
    kthread_stop(dev->raw->thread);
    {
        mutex_guard g(&ir_raw_handler_lock);
        list_del(&dev->raw->list);
        ir_raw_handler* handler;
        list_for_each_entry(handler, &ir_raw_handler_list, list) {
            if (handler->raw_unregister) ignore_result(handler->raw_unregister(dev));
        }
    }
    __kfifo_free(&dev->raw->fifo);
    kfree(dev->raw);
    dev->raw = nullptr;
}

int ir_raw_handler_register(ir_raw_handler* handler) {
    mutex_guard g(&ir_raw_handler_lock);
    list_add_tail(&handler->list, &ir_raw_handler_list);
    if (handler->raw_register) {
        rc_raw_state* raw;
        list_for_each_entry(raw, &ir_raw_client_list, list) ignore_result(handler->raw_register(raw->dev));
    }
    available_protocols |= handler->protocols;
    return 0;
}
EXPORT_SYMBOL_GPL(ir_raw_handler_register);

void ir_raw_handler_unregister(ir_raw_handler* handler) {
    mutex_guard g(&ir_raw_handler_lock);
    list_del(&handler->list);
    if (handler->raw_unregister) {
        rc_raw_state* raw;
        list_for_each_entry(raw, &ir_raw_client_list, list) ignore_result(handler->raw_unregister(raw->dev));
    }
    available_protocols &= ~handler->protocols;
}
EXPORT_SYMBOL_GPL(ir_raw_handler_unregister);

// Run once before the first raw receiver registers: nothing to load, the
// decoders being modules that register themselves.
void ir_raw_init() {}
