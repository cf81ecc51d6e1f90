// What the input core's files share among themselves.
#pragma once

#include <ulvek/input.h>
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

}  // namespace input_core
