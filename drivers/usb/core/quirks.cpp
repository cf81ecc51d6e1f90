// The built-in table of devices that break the rules in known ways, and
// the quirk bits it gives a device when it is read at enumeration.
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

namespace {

using namespace usb_quirk;

// Turns static match tables into the bits of udev->quirks. One walker serves every table and ORs
// together the bits of the rows that match. The device pass assigns its result and may add the AMD
// rows, while the interface pass only ORs more bits in, so the device pass has to come first or it
// would wipe the interface bits. The interface pass also needs udev->config filled in, since
// without it no row with interface fields can match.
constexpr usb_id_entry device_row(u16 vendor, u16 product, u32 quirks) {
    return {USB_ID_MATCH_DEVICE, vendor, product, 0, 0, 0, 0, 0, 0, 0, 0, 0, quirks};
}

// Row order carries no meaning, because the walk does not stop at a match. The empty last row
// does: its zero match_flags end the walk, which has no other bound.
constinit const usb_id_entry usb_quirk_list[] = {
    device_row(0x0204, 0x6025, resume_by_reset),
    device_row(0x03f0, 0x0701, no_255_string_fetch),
    device_row(0x041e, 0x3020, resume_by_reset),
    device_row(0x045e, 0x00e1, resume_by_reset),
    device_row(0x045e, 0x0770, resume_by_reset),
    device_row(0x046d, 0x082d, delay_after_config_read),
    device_row(0x046d, 0x0843, delay_after_config_read),
    device_row(0x046d, 0x08c1, resume_by_reset),
    device_row(0x046d, 0x08c2, resume_by_reset),
    device_row(0x046d, 0x08c3, resume_by_reset),
    device_row(0x046d, 0x08c5, resume_by_reset),
    device_row(0x046d, 0x08c6, resume_by_reset),
    device_row(0x046d, 0x08c7, resume_by_reset),
    device_row(0x046d, 0xc122, delay_after_config_read),
    device_row(0x0471, 0x0155, resume_by_reset),
    device_row(0x04b4, 0x0526, bad_config_strings),
    device_row(0x04d8, 0x000c, bad_config_strings),
    device_row(0x04e7, 0x0009, resume_by_reset),
    device_row(0x04e7, 0x0030, resume_by_reset),
    device_row(0x04e8, 0x6601, bad_config_strings),
    device_row(0x04f3, 0x0089, no_device_qualifier),
    device_row(0x04f3, 0x009b, no_device_qualifier),
    device_row(0x04f3, 0x010c, no_device_qualifier),
    device_row(0x04f3, 0x016f, no_device_qualifier),
    device_row(0x0582, 0x0007, resume_by_reset),
    device_row(0x0582, 0x0027, resume_by_reset),
    device_row(0x058f, 0x9254, resume_by_reset),
    device_row(0x05ac, 0x021a, resume_by_reset),
    device_row(0x0638, 0x0a13, no_255_string_fetch),
    device_row(0x06a3, 0x0006, bad_config_strings),
    device_row(0x06f8, 0x0804, resume_by_reset),
    device_row(0x06f8, 0x3005, resume_by_reset),
    device_row(0x0763, 0x0192, resume_by_reset),
    device_row(0x08ec, 0x1000, resume_by_reset),
    device_row(0x0926, 0x3333, bad_config_strings),
    device_row(0x0971, 0x2000, no_set_interface),
    device_row(0x0a5c, 0x2021, resume_by_reset),
    device_row(0x0a92, 0x0091, resume_by_reset),
    device_row(0x10d6, 0x2200, no_255_string_fetch),
    device_row(0x1516, 0x8628, resume_by_reset),
    device_row(0x1532, 0x0116, linear_uframe_interval),
    device_row(0x1908, 0x1315, trust_num_interfaces),
    device_row(0x8086, 0xf1a5, resume_by_reset),
    device_row(0x0424, 0x3503, resume_by_reset),
    device_row(0x0b05, 0x17e0, ignore_remote_wakeup),
    device_row(0x1a0a, 0x0200, linear_uframe_interval),
    {},
};
// Adding or dropping a row means changing the 46 too, or the build stops here.
static_assert(sizeof(usb_quirk_list) / sizeof(usb_quirk_list[0]) == 46 + 1);  // the rows and the end

// Video-class interfaces of one vendor's cameras.
constinit const usb_id_entry usb_interface_quirk_list[] = {
    {USB_ID_MATCH_VENDOR | USB_ID_MATCH_INT_INFO, 0x046d, 0, 0, 0, 0, 0, 0, 0x0E, 0x01, 0x00, 0, resume_by_reset},
    {},
};

// Devices that need a reset to resume on root ports of hosts with the AMD
// chipsets' remote-wakeup problem.
constinit const usb_id_entry usb_amd_resume_quirk_list[] = {
    device_row(0x17ef, 0x602e, resume_by_reset),
    device_row(0x093a, 0x2500, resume_by_reset),
    device_row(0x093a, 0x2510, resume_by_reset),
    device_row(0x093a, 0x2521, resume_by_reset),
    device_row(0x046d, 0xc05a, resume_by_reset),
    {},
};

// A row with interface fields matches when the first setting of some
// interface of some configuration does.
bool match_any_interface(const usb_device* udev, const usb_id_entry* id) {
    // With no configurations read yet, a row with interface fields counts as not matching.
    if (!udev->config) return false;
    for (int c = 0; c < udev->descriptor.bNumConfigurations; ++c) {
        const usb_config& cfg = udev->config[c];
        for (int i = 0; i < cfg.desc.bNumInterfaces; ++i) {
            const usb_intf_altsettings* cache = cfg.intf_cache[i];
            // An empty cache slot, or one without settings, is skipped before altsetting[0] is
            // touched; the first hit ends the search.
            if (cache && cache->num_altsetting && usb_match_one_id_intf(udev, &cache->altsetting[0], id)) return true;
        }
    }
    return false;
}

u32 __usb_detect_quirks(const usb_device* udev, const usb_id_entry* table) {
    u32 quirks = 0;
    for (const usb_id_entry* id = table; id->match_flags; ++id) {
        if (!usb_match_device(udev, id)) continue;
        // The device match alone does not settle a row with interface fields: a 0x046d device
        // passes it for the camera row, but gets the bits only if some interface is also
        // 0x0E/0x01/0x00.
        if ((id->match_flags & (USB_ID_MATCH_INT_INFO)) && !match_any_interface(udev, id)) continue;
        quirks |= u32(id->driver_info);
    }
    return quirks;
}

}  // namespace

// persist_enabled is only ever set here, never cleared, and is decided from the device-level bits
// alone.
void usb_detect_quirks(usb_device* udev) {
    udev->quirks = __usb_detect_quirks(udev, usb_quirk_list);
    // Level 1 is a device plugged straight into a root port. For example, 0x046d:0xc05a has no row
    // in the main table, so it gets resume_by_reset only there, on a host with amd_resume_bug;
    // behind an external hub it gets nothing.
    if (udev->level == 1 && bus_to_hcd(udev->bus)->amd_resume_bug)
        udev->quirks |= __usb_detect_quirks(udev, usb_amd_resume_quirk_list);
    // Devices keep their state over a suspend with power loss, unless a
    // reset would harm them.
    if (!(udev->quirks & avoid_reset)) udev->persist_enabled = 1;
}

void usb_detect_interface_quirks(usb_device* udev) {
    // ORed in, so that the bits found by the device pass survive.
    udev->quirks |= __usb_detect_quirks(udev, usb_interface_quirk_list);
}
