// USB device records: names, port paths and route strings by position,
// device numbers on a bus with their wrap and exhaustion, the states
// (not attached is final), and the node name and uevent keys.
#include <ulvek/device.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/notifier.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/hub.h"

namespace {

void controller_release(device*) {}

int alloc_dev_calls;
int alloc_dev_result = 1;
int count_alloc_dev(usb_hcd*, usb_device*) {
    ++alloc_dev_calls;
    return alloc_dev_result;
}
constexpr hc_driver test_driver = {.description = "ktest_hcd", .flags = HCD_USB2, .alloc_dev = count_alloc_dev};

// Bus 1 of a controller record made as the glue makes one.
usb_bus no_bus;
usb_hcd* make_hcd(device& controller) {
    device_initialize(&controller);
    controller.release = controller_release;
    if (dev_set_name(&controller, "ktest-hc")) return nullptr;
    usb_hcd* hcd = usb_create_hcd(&test_driver, &controller, "ktest-hc");
    if (hcd) hcd->self.busnum = 1;
    return hcd;
}

struct test_bus {
    device controller = {};
    usb_hcd* hcd;
    usb_bus& bus;
    bool ok;
    test_bus() : hcd(make_hcd(controller)), bus(hcd ? hcd->self : no_bus), ok(hcd) {}
    ~test_bus() {
        usb_put_hcd(hcd);
        put_device(&controller);
    }
};

}  // namespace

KTEST_SUITE(names_and_routes) {
    test_bus tb;
    KT_ASSERT(t, tb.ok);
    usb_device* root = usb_alloc_dev(nullptr, &tb.bus, 0);
    KT_ASSERT(t, root);
    KT_EXPECT_STREQ(t, dev_name(&root->dev), "usb1");
    KT_EXPECT_STREQ(t, root->devpath, "0");
    KT_EXPECT_EQ(t, root->state, USB_STATE_ATTACHED);
    KT_EXPECT(t, root->ep_in[0] == &root->ep0 && root->ep0.desc.bDescriptorType == USB_DT_ENDPOINT);
    root->level = 0;
    usb_device* hub = usb_alloc_dev(root, &tb.bus, 2);
    KT_ASSERT(t, hub);
    hub->level = 1;
    usb_device* dev = usb_alloc_dev(hub, &tb.bus, 3);
    KT_ASSERT(t, dev);
    dev->level = 2;
    KT_EXPECT_STREQ(t, dev_name(&hub->dev), "1-2");
    KT_EXPECT_EQ(t, hub->route, 0u);
    KT_EXPECT_STREQ(t, dev_name(&dev->dev), "1-2.3");
    KT_EXPECT_STREQ(t, dev->devpath, "2.3");
    KT_EXPECT_EQ(t, dev->route, 0x3u);
    KT_EXPECT(t, dev->dev.parent == &hub->dev && dev->parent == hub && dev->portnum == 3);
    // Port 16 below a hub at level 2: the tier's digit stops at 15.
    usb_device* deep = usb_alloc_dev(dev, &tb.bus, 16);
    KT_ASSERT(t, deep);
    KT_EXPECT_STREQ(t, deep->devpath, "2.3.16");
    KT_EXPECT_EQ(t, deep->route, 0xF3u);
    usb_device* const all[] = {deep, dev, hub, root};
    for (usb_device* d : all) usb_put_dev(d);
}

// A device holds its controller record: a usbfs opener may keep it past
// the controller's removal, when the glue has dropped its own reference.
// The controller's alloc_dev slot runs for devices below the root hub,
// and its refusal fails the allocation.
KTEST_SUITE(controller_reference) {
    test_bus tb;
    KT_ASSERT(t, tb.ok);
    auto refs = [&] { return atomic_read(&tb.hcd->kref.refcount); };
    alloc_dev_calls = 0;
    alloc_dev_result = 1;
    usb_device* root = usb_alloc_dev(nullptr, &tb.bus, 0);
    KT_ASSERT(t, root);
    KT_EXPECT_EQ(t, alloc_dev_calls, 0);
    usb_device* dev = usb_alloc_dev(root, &tb.bus, 1);
    KT_ASSERT(t, dev);
    KT_EXPECT_EQ(t, alloc_dev_calls, 1);
    KT_EXPECT_EQ(t, refs(), 3);
    alloc_dev_result = 0;
    KT_EXPECT(t, !usb_alloc_dev(root, &tb.bus, 2));
    KT_EXPECT_EQ(t, refs(), 3);
    alloc_dev_result = 1;
    usb_put_dev(dev);
    usb_put_dev(root);
    KT_EXPECT_EQ(t, refs(), 1);
}

KTEST_SUITE(device_numbers) {
    test_bus tb;
    KT_ASSERT(t, tb.ok);
    static usb_device devs[128];
    memset(devs, 0, sizeof devs);
    for (auto& d : devs) d.bus = &tb.bus;
    // Numbers go up from the next one; after 127 the search starts at 1.
    for (int i = 1; i < 128; ++i) {
        usb_choose_devnum(&devs[i]);
        if (!KT_EXPECT_EQ(t, devs[i].devnum, i)) break;
    }
    KT_EXPECT_EQ(t, tb.bus.devnum_next, 1);
    // All taken: the device stays at 0.
    usb_choose_devnum(&devs[0]);
    KT_EXPECT_EQ(t, devs[0].devnum, 0);
    usb_release_devnum(&devs[5]);
    usb_release_devnum(&devs[90]);
    KT_EXPECT_EQ(t, devs[5].devnum, -1);
    usb_choose_devnum(&devs[0]);
    KT_EXPECT_EQ(t, devs[0].devnum, 5);
    KT_EXPECT_EQ(t, tb.bus.devnum_next, 6);
    devs[5].devnum = 0;
    usb_choose_devnum(&devs[5]);
    KT_EXPECT_EQ(t, devs[5].devnum, 90);
    usb_release_devnum(&devs[127]);
    usb_choose_devnum(&devs[127]);
    KT_EXPECT_EQ(t, devs[127].devnum, 127);
    KT_EXPECT_EQ(t, tb.bus.devnum_next, 1);
}

KTEST_SUITE(states) {
    test_bus tb;
    KT_ASSERT(t, tb.ok);
    usb_device* root = usb_alloc_dev(nullptr, &tb.bus, 0);
    KT_ASSERT(t, root);
    usb_device* dev = usb_alloc_dev(root, &tb.bus, 1);
    KT_ASSERT(t, dev);
    const usb_device_state steps[] = {USB_STATE_POWERED, USB_STATE_DEFAULT, USB_STATE_ADDRESS};
    for (usb_device_state s : steps) {
        usb_set_device_state(dev, s);
        KT_EXPECT_EQ(t, dev->state, s);
    }
    usb_set_device_state(dev, USB_STATE_SUSPENDED);
    usb_set_device_state(dev, USB_STATE_NOTATTACHED);
    KT_EXPECT_EQ(t, dev->state, USB_STATE_NOTATTACHED);
    usb_set_device_state(dev, USB_STATE_CONFIGURED);
    KT_EXPECT_EQ(t, dev->state, USB_STATE_NOTATTACHED);
    // The node and the uevent name the bus and the device number.
    dev->devnum = 7;
    u16 mode = 0;
    u32 uid = 0, gid = 0;
    char* node = dev->dev.type->devnode(&dev->dev, &mode, &uid, &gid);
    KT_ASSERT(t, node);
    KT_EXPECT_STREQ(t, node, "bus/usb/001/007");
    kfree(node);
    static kobj_uevent_env env;
    env = {};
    KT_EXPECT_EQ(t, dev->dev.type->uevent(&dev->dev, &env), 0);
    bool bus_seen = false, dev_seen = false;
    for (int i = 0; i < env.envp_idx; ++i) {
        bus_seen |= !strcmp(env.envp[i], "BUSNUM=001");
        dev_seen |= !strcmp(env.envp[i], "DEVNUM=007");
    }
    KT_EXPECT(t, bus_seen && dev_seen);
    usb_put_dev(dev);
    usb_put_dev(root);
}

// A hub as the hub driver leaves one: its first interface's data is the
// hub record, whose ports name their children.
struct fake_hub {
    usb_config cfg = {};
    usb_interface intf = {};
    usb_hub hub = {};
    usb_port port[2] = {};
    usb_port* ports[2] = {};
    void attach(usb_device* hdev, usb_device* a, usb_device* b) {
        ports[0] = &port[0];
        ports[1] = &port[1];
        cfg.interface[0] = &intf;
        dev_set_drvdata(&intf.dev, &hub);
        hub.ports = ports;
        port[0].child = a;
        port[1].child = b;
        hdev->actconfig = &cfg;
        hdev->maxchild = 2;
    }
    static void detach(usb_device* hdev) {
        hdev->actconfig = nullptr;
        hdev->maxchild = 0;
    }
};

// Marking a hub not attached marks every device below it at once, before
// any is disconnected; a suspended one's active time stops there.
KTEST_SUITE(not_attached_subtree) {
    test_bus tb;
    KT_ASSERT(t, tb.ok);
    usb_device* root = usb_alloc_dev(nullptr, &tb.bus, 0);
    KT_ASSERT(t, root);
    usb_device* hub = usb_alloc_dev(root, &tb.bus, 1);
    usb_device* other = usb_alloc_dev(root, &tb.bus, 2);
    usb_device* a = hub ? usb_alloc_dev(hub, &tb.bus, 1) : nullptr;
    usb_device* b = hub ? usb_alloc_dev(hub, &tb.bus, 2) : nullptr;
    static fake_hub root_hub, mid_hub;
    root_hub = {};
    mid_hub = {};
    if (KT_EXPECT(t, hub && other && a && b)) {
        root_hub.attach(root, hub, other);
        mid_hub.attach(hub, a, b);
        usb_device* const configured[] = {hub, other, a, b};
        for (usb_device* d : configured) usb_set_device_state(d, USB_STATE_CONFIGURED);
        usb_set_device_state(b, USB_STATE_SUSPENDED);
        usb_set_device_state(hub, USB_STATE_NOTATTACHED);
        KT_EXPECT_EQ(t, hub->state, USB_STATE_NOTATTACHED);
        KT_EXPECT_EQ(t, a->state, USB_STATE_NOTATTACHED);
        KT_EXPECT_EQ(t, b->state, USB_STATE_NOTATTACHED);
        KT_EXPECT_EQ(t, other->state, USB_STATE_CONFIGURED);
        KT_EXPECT_EQ(t, root->state, USB_STATE_ATTACHED);
        fake_hub::detach(hub);
        fake_hub::detach(root);
    }
    usb_device* const all[] = {b, a, other, hub, root};
    for (usb_device* d : all) usb_put_dev(d);
}

KTEST_SUITE(names_and_notifier) {
    KT_EXPECT_STREQ(t, usb_speed_string(USB_SPEED_HIGH), "high-speed");
    KT_EXPECT_STREQ(t, usb_speed_string(9), "UNKNOWN");
    KT_EXPECT_STREQ(t, usb_state_string(USB_STATE_ADDRESS), "addressed");
    KT_EXPECT_STREQ(t, usb_state_string(-1), "UNKNOWN");
    KT_EXPECT_STREQ(t, usb_otg_state_string(13), "a_vbus_err");
    KT_EXPECT_STREQ(t, usb_otg_state_string(0), "UNDEFINED");
    static unsigned long seen[4];
    static void* data[4];
    static int calls;
    calls = 0;
    static notifier nb = {};
    nb.notifier_call = [](notifier*, unsigned long event, void* d) {
        if (calls < 4) {
            seen[calls] = event;
            data[calls++] = d;
        }
        return 0;
    };
    usb_register_notify(&nb);
    static usb_device udev_dummy;
    INIT_LIST_HEAD(&udev_dummy.filelist);  // no usbfs openers, as for any new device
    static usb_bus bus_dummy;
    usb_notify_add_bus(&bus_dummy);
    usb_notify_add_device(&udev_dummy);
    usb_notify_remove_device(&udev_dummy);
    KT_EXPECT_EQ(t, usb_unregister_notify(&nb), 0);
    KT_EXPECT(t, usb_unregister_notify(&nb) != 0);
    usb_notify_remove_bus(&bus_dummy);
    KT_EXPECT_EQ(t, calls, 3);
    KT_EXPECT(t, seen[0] == USB_BUS_ADD && data[0] == &bus_dummy);
    KT_EXPECT(t, seen[1] == USB_DEVICE_ADD && seen[2] == USB_DEVICE_REMOVE && data[2] == &udev_dummy);
}

// Claiming an interface another driver holds changes nothing; a claim
// that works binds it with the driver's data.
KTEST_SUITE(claim_interface) {
    static usb_driver first = {.name = "ktest-first"}, second = {.name = "ktest-second"};
    static usb_interface intf;
    memset(&intf, 0, sizeof intf);
    device_initialize(&intf.dev);
    int priv1 = 1, priv2 = 2;
    KT_EXPECT_EQ(t, usb_driver_claim_interface(&first, &intf, &priv1), 0);
    KT_EXPECT_EQ(t, intf.condition, USB_INTERFACE_BOUND);
    KT_EXPECT(t, intf.dev.driver == &first.drvwrap.driver && usb_get_intfdata(&intf) == &priv1);
    KT_EXPECT_EQ(t, usb_driver_claim_interface(&second, &intf, &priv2), -EBUSY);
    KT_EXPECT(t, intf.dev.driver == &first.drvwrap.driver && usb_get_intfdata(&intf) == &priv1);
    KT_EXPECT_EQ(t, intf.condition, USB_INTERFACE_BOUND);
    // Releasing for a driver that does not hold it does nothing.
    usb_driver_release_interface(&second, &intf);
    KT_EXPECT(t, intf.dev.driver == &first.drvwrap.driver);
    intf.dev.driver = nullptr;
}

// Ids written to a driver's "new_id" bind it to interfaces its table does
// not name; a class limits the id to interfaces of that class, and a
// reference row lends its driver info.
KTEST_SUITE(dynamic_ids) {
    static const usb_id_entry table[] = {{.match_flags = USB_ID_MATCH_VENDOR | USB_ID_MATCH_PRODUCT,
                                          .idVendor = 0x1111, .idProduct = 0x2222, .driver_info = 7},
                                         {}};
    static usb_driver drv = {};
    drv.name = "ktest-dynid";
    drv.probe = [](usb_interface*, const usb_id_entry*) { return -ENODEV; };
    drv.disconnect = [](usb_interface*) {};
    drv.id_table = table;
    KT_ASSERT(t, usb_register_driver(&drv, nullptr, "ktest") == 0);
    device_driver* dd = &drv.drvwrap.driver;
    static const struct {
        const char* text;
        long result;  // 0: the count
    } writes[] = {
        {"1234 5678\n", 0}, {"1234 5678 ff\n", 0}, {"1234 5678 100\n", -EINVAL}, {"1234\n", -EINVAL},
        {"abcd ef01 0 1111 2222\n", 0}, {"abcd ef02 0 9999 9999\n", -ENODEV},
    };
    for (const auto& w : writes) {
        const long want = w.result ? w.result : long(strlen(w.text));
        KT_EXPECT_EQ(t, usb_store_new_id(&drv.dynids, table, dd, w.text, strlen(w.text)), want);
    }
    static char page[4096];
    long n = usb_show_dynids(&drv.dynids, page);
    KT_EXPECT(t, n > 0);
    page[n > 0 ? n : 0] = 0;
    KT_EXPECT_STREQ(t, page, "1234 5678\n1234 5678 ff\nabcd ef01\n");
    usb_dynamic_id* last = list_last_entry(&drv.dynids.list, usb_dynamic_id, node);
    KT_EXPECT_EQ(t, last->id.driver_info, 7ul);

    // An interface of class 3 on 1234:5678 matches through the first id
    // only; with that removed, only a class 0xFF interface does.
    static usb_device udev;
    static usb_interface intf;
    static usb_altsetting alt;
    memset(&udev, 0, sizeof udev);
    memset(&intf, 0, sizeof intf);
    memset(&alt, 0, sizeof alt);
    udev.descriptor.idVendor = 0x1234;
    udev.descriptor.idProduct = 0x5678;
    intf.dev.parent = &udev.dev;
    intf.dev.type = &usb_if_device_type;
    intf.cur_altsetting = &alt;
    alt.desc.bInterfaceClass = 3;
    KT_EXPECT_EQ(t, usb_bus_type.match(&intf.dev, dd), 1);
    KT_EXPECT_EQ(t, usb_remove_dynid(&drv.dynids, "1234 5678", 9), 9);
    KT_EXPECT_EQ(t, usb_bus_type.match(&intf.dev, dd), 0);
    alt.desc.bInterfaceClass = 0xFF;
    KT_EXPECT_EQ(t, usb_bus_type.match(&intf.dev, dd), 1);
    KT_EXPECT_EQ(t, usb_remove_dynid(&drv.dynids, "1234", 4), -EINVAL);
    usb_deregister(&drv);
    KT_EXPECT(t, list_empty(&drv.dynids.list));
}

// The USB misc major: minors from the class driver's first one up to 255,
// class devices named after the format's last '/' with the node path from
// the driver's callback, opens reaching the owner's operations.
KTEST_SUITE(misc_minors) {
    static int opens;
    static const file_operations fops = {.open = [](inode*, file*) {
        ++opens;
        return 0;
    }};
    static const usb_class_driver drv = {
        .name = "usb/ktmisc%d",
        .devnode = [](device* dev, u16*) { return kasprintf(GFP_KERNEL, "usb/%s", dev_name(dev)); },
        .fops = &fops,
        .minor_base = 250,
    };
    constexpr int N = 7;
    static usb_interface intf[N];
    opens = 0;
    for (int i = 0; i < N; i++) {
        memset(&intf[i], 0, sizeof intf[i]);
        intf[i].minor = -1;
        device_initialize(&intf[i].dev);
        intf[i].dev.release = controller_release;
        KT_ASSERT(t, dev_set_name(&intf[i].dev, "ktest-misc.%d", i) == 0 && device_add(&intf[i].dev) == 0);
    }
    for (int i = 0; i < N - 1; i++) {
        KT_EXPECT_EQ(t, usb_register_dev(&intf[i], &drv), 0);
        KT_EXPECT_EQ(t, intf[i].minor, 250 + i);
    }
    KT_EXPECT_EQ(t, usb_register_dev(&intf[N - 1], &drv), -EXFULL);
    KT_EXPECT_EQ(t, intf[N - 1].minor, -1);
    KT_EXPECT_EQ(t, usb_register_dev(&intf[0], &drv), -EADDRINUSE);
    static const usb_class_driver no_fops = {.name = "ktnone%d"};
    KT_EXPECT_EQ(t, usb_register_dev(&intf[N - 1], &no_fops), -EINVAL);

    device* cdev = intf[1].usb_dev;
    KT_ASSERT(t, cdev);
    KT_EXPECT_STREQ(t, dev_name(cdev), "ktmisc1");
    KT_EXPECT(t, cdev->class_ && !strcmp(cdev->class_->name, "usbmisc") && cdev->parent == &intf[1].dev);
    KT_EXPECT_EQ(t, cdev->devt, MKDEV(180, 251));
    u16 mode = 0;
    u32 uid = 0, gid = 0;
    const char* tmp = nullptr;
    const char* node = device_get_devnode(cdev, &mode, &uid, &gid, &tmp);
    KT_EXPECT(t, node && !strcmp(node, "usb/ktmisc1"));
    kfree(tmp);

    // An owned minor opens with its driver's operations; one nobody owns
    // does not.
    ignore_result(sys_unlink("/ktest-usbmisc"));
    KT_ASSERT(t, sys_mknod("/ktest-usbmisc", S_IFCHR | 0600, new_encode_dev(MKDEV(180, 251))) == 0);
    long fd = sys_open("/ktest-usbmisc", O_RDONLY, 0);
    KT_EXPECT(t, fd >= 0 && opens == 1);
    if (fd >= 0) ignore_result(sys_close(fd));
    ignore_result(sys_unlink("/ktest-usbmisc"));
    KT_ASSERT(t, sys_mknod("/ktest-usbmisc", S_IFCHR | 0600, new_encode_dev(MKDEV(180, 249))) == 0);
    KT_EXPECT_EQ(t, sys_open("/ktest-usbmisc", O_RDONLY, 0), -ENODEV);
    ignore_result(sys_unlink("/ktest-usbmisc"));

    // A minor given back is the first free one again.
    usb_deregister_dev(&intf[2], &drv);
    KT_EXPECT(t, intf[2].minor == -1 && !intf[2].usb_dev);
    KT_EXPECT_EQ(t, usb_register_dev(&intf[N - 1], &drv), 0);
    KT_EXPECT_EQ(t, intf[N - 1].minor, 252);
    KT_EXPECT_STREQ(t, dev_name(intf[N - 1].usb_dev), "ktmisc2");
    for (int i = 0; i < N; i++) {
        usb_deregister_dev(&intf[i], &drv);
        device_del(&intf[i].dev);
        put_device(&intf[i].dev);
    }
}
