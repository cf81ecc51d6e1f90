// Quirk bits from the built-in tables: device rows, the interface row
// that needs the configurations, the AMD rows only on root ports of such
// hosts; and the interface matching rule for vendor-specific devices.
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

namespace {

void no_release(device*) {}

// A device with one configuration whose only interface has the class triple given.
struct quirk_device {
    usb_device udev = {};
    usb_config config = {};
    usb_hcd* host = static_cast<usb_hcd*>(kzalloc(sizeof(usb_hcd), GFP_KERNEL));
    u8 raw[18];
    bool ok = false;
    quirk_device(u16 vendor, u16 product, u8 dev_class, u8 if_class, u8 if_sub, u8 if_proto) {
        device_initialize(&udev.dev);
        udev.dev.release = no_release;
        ok = host && dev_set_name(&udev.dev, "ktest-quirks") == 0;
        if (host) udev.bus = &host->self;
        udev.descriptor.idVendor = vendor;
        udev.descriptor.idProduct = product;
        udev.descriptor.bDeviceClass = dev_class;
        udev.descriptor.bNumConfigurations = 1;
        udev.speed = USB_SPEED_HIGH;
        const u8 set[18] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, if_class, if_sub, if_proto, 0};
        memcpy(raw, set, sizeof raw);
        ok = ok && usb_parse_configuration(&udev, 0, &config, raw, sizeof raw) == 0;
        udev.config = &config;
    }
    ~quirk_device() {
        if (config.intf_cache[0]) kref_put(&config.intf_cache[0]->ref, usb_release_interface_cache);
        put_device(&udev.dev);
        kfree(host);
    }
};

}  // namespace

KTEST_SUITE(quirk_tables) {
    struct {
        u16 vendor, product;
        u8 level;
        bool amd_host;
        u32 quirks;
    } const cases[] = {
        {0x046d, 0xc122, 1, false, usb_quirk::delay_after_config_read},
        {0x0971, 0x2000, 2, false, usb_quirk::no_set_interface},
        {0x1a0a, 0x0200, 1, false, usb_quirk::linear_uframe_interval},
        {0x0b05, 0x17e0, 1, false, usb_quirk::ignore_remote_wakeup},
        {0x1209, 0x7501, 1, true, 0},
        {0x17ef, 0x602e, 1, true, usb_quirk::resume_by_reset},  // AMD row on a root port
        {0x17ef, 0x602e, 2, true, 0},                           // behind a hub
        {0x17ef, 0x602e, 1, false, 0},                          // another host
    };
    for (auto& c : cases) {
        quirk_device q(c.vendor, c.product, 0, 8, 6, 0x50);
        KT_ASSERT(t, q.ok);
        q.udev.level = c.level;
        q.host->amd_resume_bug = c.amd_host;
        usb_detect_quirks(&q.udev);
        if (!KT_EXPECT_EQ(t, q.udev.quirks, c.quirks)) printk("device %04x:%04x\n", c.vendor, c.product);
        KT_EXPECT_EQ(t, q.udev.persist_enabled, 1u);
    }
    // The video interface row needs the configurations.
    quirk_device cam(0x046d, 0x0999, 0xEF, 0x0E, 0x01, 0x00);
    KT_ASSERT(t, cam.ok);
    usb_detect_quirks(&cam.udev);
    KT_EXPECT_EQ(t, cam.udev.quirks, 0u);
    usb_detect_interface_quirks(&cam.udev);
    KT_EXPECT_EQ(t, cam.udev.quirks, u32(usb_quirk::resume_by_reset));
    quirk_device other(0x046d, 0x0999, 0xEF, 0x0E, 0x02, 0x00);
    usb_detect_interface_quirks(&other.udev);
    KT_EXPECT_EQ(t, other.udev.quirks, 0u);
    // A vendor-specific device's interface matches interface fields only
    // together with its vendor.
    quirk_device vs(0x1209, 0x0001, 0xFF, 0x08, 0x06, 0x50);
    KT_ASSERT(t, vs.ok);
    const usb_altsetting* alt = &vs.config.intf_cache[0]->altsetting[0];
    usb_id_entry by_class = {USB_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0};
    usb_id_entry with_vendor = by_class;
    with_vendor.match_flags |= USB_ID_MATCH_VENDOR;
    with_vendor.idVendor = 0x1209;
    KT_EXPECT(t, !usb_match_one_id_intf(&vs.udev, alt, &by_class));
    KT_EXPECT(t, usb_match_one_id_intf(&vs.udev, alt, &with_vendor) && usb_match_device(&vs.udev, &with_vendor));
    vs.udev.descriptor.bDeviceClass = 0;
    KT_EXPECT(t, usb_match_one_id_intf(&vs.udev, alt, &by_class));
    // Release bounds.
    usb_id_entry range = {USB_ID_MATCH_DEV_LO | USB_ID_MATCH_DEV_HI, 0, 0, 0x0100, 0x0199, 0, 0, 0, 0, 0, 0, 0, 0};
    vs.udev.descriptor.bcdDevice = 0x0150;
    KT_EXPECT(t, usb_match_device(&vs.udev, &range));
    vs.udev.descriptor.bcdDevice = 0x0200;
    KT_EXPECT(t, !usb_match_device(&vs.udev, &range));
}
