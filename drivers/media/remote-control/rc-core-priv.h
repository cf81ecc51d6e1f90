// What the remote-control core's files share: the debug switch and the
// raw path's entry points for the core's registration.
#pragma once

#include <ulvek/printk.h>
#include <ulvek/rc-core.h>

// Debug messages of a level print when rc_core.debug is at least that level.
#define IR_dprintk(level, fmt, ...)                                          \
    do {                                                                     \
        if (rc_core_debug >= (level)) printk(KERN_DEBUG fmt, ##__VA_ARGS__); \
    } while (0)

int ir_raw_event_register(rc_dev* dev);
void ir_raw_event_unregister(rc_dev* dev);
u64 ir_raw_get_allowed_protocols();
void ir_raw_init();
