// Ports: the part of a line that outlives its opens (flip buffer, the open
// tty, the driver's activation hooks).
#include <ulvek/jiffies.h>
#include <ulvek/tty.h>

#include "tty_internal.h"

void tty_port_init(tty_port* port) {
    tty_buffer_init(port);
    spin_lock_init(&port->lock);
    mutex_init(&port->mutex);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    port->itty = nullptr;
    port->tty = nullptr;
    port->count = 0;
    port->close_delay = HZ / 2;
    port->closing_wait = 30 * HZ;
}

void tty_port_destroy(tty_port* port) { tty_buffer_cancel_work(port); }

void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index) {
    if (index < driver->lines && driver->port_table) driver->port_table[index] = port;
}

int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty) {
    tty->port = port;
    return tty_standard_install(driver, tty);
}

tty_struct* tty_port_tty_get(tty_port* port) {
    spin_irqsave_guard guard(&port->lock);
    return tty_kref_get(port->tty);
}

void tty_port_tty_set(tty_port* port, tty_struct* tty) {
    tty_struct* old;
    {
        spin_irqsave_guard guard(&port->lock);
        old = port->tty;
        port->tty = tty_kref_get(tty);
    }
    tty_kref_put(old);
}

void tty_port_tty_hangup(tty_port* port, bool check_clocal) {
    tty_struct* tty = tty_port_tty_get(port);
    if (tty && (!check_clocal || !C_CLOCAL(tty))) tty_hangup(tty);
    tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port* port) {
    tty_struct* tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}
