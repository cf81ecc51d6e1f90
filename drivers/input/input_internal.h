// What the input core's files share among themselves.
#pragma once

#include <ulvek/errno.h>
#include <ulvek/input.h>
#include <ulvek/mutex.h>
#include <ulvek/wait.h>

extern "C" {
// guards: input_dev_list, input_handler_list, matching, connect and disconnect
extern ::mutex input_mutex;
extern list_link input_dev_list;
extern list_link input_handler_list;
extern unsigned input_devices_state;  // bumped on every change of either list
extern waitqueue_head input_devices_poll_wait;
}

namespace input_core {

// Highest code of each event type that has codes (0 for the others).
unsigned type_max(unsigned type);
// The capability bitmap of an event type, or null.
unsigned long* type_bitmap(input_dev* dev, unsigned type);

// The printed forms: words highest first, leading zero words skipped.
int format_bitmap(char* buf, int size, const unsigned long* map, unsigned max, bool newline);
int format_modalias(char* buf, int size, const input_dev* dev, bool newline);

int register_proc();
void unregister_proc();
void devices_changed();

extern const device_type input_dev_type;

// A handler's device node (event, mouse): the first opener opens the input
// handle and the last closer closes it, while the node exists. `Node` has
// `open`, `exist`, `mutex` and `handle`.
template <typename Node>
int node_open_device(Node* n) {
    int err = mutex_lock_interruptible(&n->mutex);
    if (err) return err;
    if (!n->exist) {
        err = -ENODEV;
    } else if (!n->open++) {
        err = input_open_device(&n->handle);
        if (err) n->open--;
    }
    mutex_unlock(&n->mutex);
    return err;
}

template <typename Node>
void node_close_device(Node* n) {
    mutex_guard guard(&n->mutex);
    if (n->exist && !--n->open) input_close_device(&n->handle);
}

}  // namespace input_core
