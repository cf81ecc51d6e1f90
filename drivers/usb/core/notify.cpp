// The USB notifier chain: listeners such as usbfs hear of devices and
// buses as they come and go.
#include <ulvek/notifier.h>
#include <ulvek/usb.h>

#include "core.h"

namespace {
constinit blocking_notifier_chain usb_notifier_list = BLOCKING_NOTIFIER_INIT(usb_notifier_list);
}

void usb_register_notify(notifier* nb) { blocking_notifier_chain_register(&usb_notifier_list, nb); }

int usb_unregister_notify(notifier* nb) { return blocking_notifier_chain_unregister(&usb_notifier_list, nb); }

void usb_notify_add_device(usb_device* udev) { blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev); }
// Under usbfs_mutex, so that no usbfs open finds the device half gone.
void usb_notify_remove_device(usb_device* udev) {
    mutex_lock(&usbfs_mutex);
    blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
    mutex_unlock(&usbfs_mutex);
}
void usb_notify_add_bus(usb_bus* ubus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, ubus); }
void usb_notify_remove_bus(usb_bus* ubus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, ubus); }
