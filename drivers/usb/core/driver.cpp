// Matching USB devices and their interfaces against the rows of id tables.
#include <ulvek/usb.h>

bool usb_match_device(const usb_device* dev, const usb_id_entry* id) {
    const usb_device_descriptor& d = dev->descriptor;
    const u16 f = id->match_flags;
    if ((f & USB_ID_MATCH_VENDOR) && id->idVendor != d.idVendor) return false;
    if ((f & USB_ID_MATCH_PRODUCT) && id->idProduct != d.idProduct) return false;
    if ((f & USB_ID_MATCH_DEV_LO) && id->bcdDevice_lo > d.bcdDevice) return false;
    if ((f & USB_ID_MATCH_DEV_HI) && id->bcdDevice_hi < d.bcdDevice) return false;
    if ((f & USB_ID_MATCH_DEV_CLASS) && id->bDeviceClass != d.bDeviceClass) return false;
    if ((f & USB_ID_MATCH_DEV_SUBCLASS) && id->bDeviceSubClass != d.bDeviceSubClass) return false;
    if ((f & USB_ID_MATCH_DEV_PROTOCOL) && id->bDeviceProtocol != d.bDeviceProtocol) return false;
    return true;
}

bool usb_match_one_id_intf(const usb_device* dev, const usb_altsetting* alt, const usb_id_entry* id) {
    const u16 f = id->match_flags;
    // What a vendor-specific device's interfaces mean is known only
    // together with the vendor.
    if (dev->descriptor.bDeviceClass == 0xFF && !(f & USB_ID_MATCH_VENDOR) &&
        (f & (USB_ID_MATCH_INT_INFO | USB_ID_MATCH_INT_NUMBER)))
        return false;
    const usb_interface_descriptor& d = alt->desc;
    if ((f & USB_ID_MATCH_INT_CLASS) && id->bInterfaceClass != d.bInterfaceClass) return false;
    if ((f & USB_ID_MATCH_INT_SUBCLASS) && id->bInterfaceSubClass != d.bInterfaceSubClass) return false;
    if ((f & USB_ID_MATCH_INT_PROTOCOL) && id->bInterfaceProtocol != d.bInterfaceProtocol) return false;
    if ((f & USB_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != d.bInterfaceNumber) return false;
    return true;
}
