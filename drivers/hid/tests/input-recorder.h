// An input handler for the HID tests: it opens every input device whose
// name holds `watched` and hands their events to the test's callback.
#pragma once

#include <ulvek/errno.h>
#include <ulvek/input.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace kt_recorder {

inline constinit const char* watched = nullptr;
using event_fn = void (*)(unsigned type, unsigned code, int value);
inline constinit event_fn on_event = nullptr;

inline void event(input_handle*, unsigned type, unsigned code, int value) {
    if (on_event) on_event(type, code, value);
}

inline int connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    if (!watched || !dev->name || !strstr(dev->name, watched)) return -ENODEV;
    auto* h = static_cast<input_handle*>(kzalloc(sizeof(input_handle), GFP_KERNEL));
    if (!h) return -ENOMEM;
    h->dev = dev;
    h->handler = handler;
    h->name = "kt-recorder";
    if (input_register_handle(h) || input_open_device(h)) {
        kfree(h);
        return -EINVAL;
    }
    return 0;
}

inline void disconnect(input_handle* h) {
    input_close_device(h);
    input_unregister_handle(h);
    kfree(h);
}

inline constexpr input_match_entry ids[] = {{.driver_info = 1}, {}};  // every device, by name above
inline constinit input_handler handler = {.event = event, .connect = connect, .disconnect = disconnect,
                                          .name = "kt-recorder", .id_table = ids};

// Records the events of devices named `name` until stop().
inline int start(const char* name, event_fn fn) {
    watched = name;
    on_event = fn;
    return input_register_handler(&handler);
}

inline void stop() {
    input_unregister_handler(&handler);
    watched = nullptr;
    on_event = nullptr;
}

}  // namespace kt_recorder
