// The OHCI controller's debug files (debugfs usb/ohci/<bus>/): the
// registers and root hub as text, one snapshot per open; the periodic
// tree with the isochronous device's endpoints queued, each shown in full
// once however many branches hold it; the async lists.
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "ohci_iso.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr char kDir[] = "usb/ohci/ohci-brcm.0/";
char text[4097];

int count_of(const char* hay, const char* needle) {
    int n = 0;
    for (const char* p = hay; (p = strstr(p, needle)) != nullptr; p++) n++;
    return n;
}

// Two reads of one open, from the start: the same snapshot.
bool same_twice(const char* path, char* first, size_t size) {
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return false;
    static char second[4097];
    ssize_t a = kernel_read(f, 0, first, size - 1);
    ssize_t b = kernel_read(f, 0, second, sizeof second - 1);
    ignore_result(filp_close(f, nullptr));
    if (a <= 0 || a != b) return false;
    first[a] = second[b] = 0;
    return memcmp(first, second, size_t(a)) == 0;
}

}  // namespace

KTEST_SUITE(ohci_debug_files) {
    usb_device* udev = iso_device();
    KT_ASSERT(t, udev);
    sysfs_files dbg("/ohci-dbg", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    char path[96];
    snprintf(path, sizeof path, "/ohci-dbg/%sregisters", kDir);
    KT_ASSERT(t, same_twice(path, text, sizeof text));
    KT_EXPECT(t, strncmp(text, "bus platform, device ohci-brcm.0\nBroadcom STB OHCI\nohci_hcd\nOHCI 1.0, ", 69) == 0);
    KT_EXPECT(t, strstr(text, "rh state running\ncontrol 0x") != nullptr);
    KT_EXPECT(t, strstr(text, "HCFS=operational") != nullptr);
    KT_EXPECT(t, strstr(text, "\nintrenable 0x") && strstr(text, " MIE UE RD WDH\n"));
    KT_EXPECT(t, strstr(text, "\nhub poll timer ON\nroothub.a ") != nullptr);
    KT_EXPECT(t, strstr(text, "\nroothub.portstatus [0] 0x") != nullptr);
    // The iso device's port: connected and enabled.
    KT_EXPECT(t, count_of(text, " PPS") >= 1 && count_of(text, " PES CCS\n") == 1);
    const char* frame = strstr(text, "hcca frame 0x");
    KT_ASSERT(t, frame);
    char before[24];
    strlcpy(before, frame, sizeof before);
    // A new open is a new snapshot: the frame counter has moved on.
    msleep(20);
    char rel[80];
    snprintf(rel, sizeof rel, "%sregisters", kDir);
    KT_EXPECT(t, dbg.read(rel, text, sizeof text) > 0);
    frame = strstr(text, "hcca frame 0x");
    KT_EXPECT(t, frame && strncmp(frame, before, strlen(before)) != 0);

    // Isochronous URBs on 0x81 (every frame) and 0x83 (every second frame).
    completion c[2];
    urb* every = iso_urb(udev, 1, 64, 192, &c[0]);
    urb* second = iso_urb(udev, 3, 32, 64, &c[1]);
    KT_ASSERT(t, every && second);
    KT_ASSERT(t, usb_submit_urb(every, GFP_KERNEL) == 0);
    KT_ASSERT(t, usb_submit_urb(second, GFP_KERNEL) == 0);
    snprintf(rel, sizeof rel, "%speriodic", kDir);
    long n = dbg.read(rel, text, sizeof text);
    KT_EXPECT(t, n > 0 && strncmp(text, "size = 32\n", 10) == 0);
    // Every branch holds 0x81, every second one 0x83 in front of it; each
    // endpoint is described once, and a line stops at an endpoint shown
    // before.
    KT_EXPECT_EQ(t, count_of(text, "]:"), 32);
    KT_EXPECT_EQ(t, count_of(text, "ep1in-iso qlen 64 max 192"), 1);
    KT_EXPECT_EQ(t, count_of(text, "ep3in-iso qlen 32 max 64"), 1);
    KT_EXPECT_EQ(t, count_of(text, " ed2/"), 16);
    KT_EXPECT_EQ(t, count_of(text, " ed1/"), 17);
    // A control transfer in flight: the device's control endpoint on the
    // control list, with its setup, data and status stages.
    static u8 setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};  // GET_DESCRIPTOR (device)
    static u8 desc[18];
    completion cc;
    init_completion(&cc);
    urb* ctl = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(t, ctl);
    usb_fill_control_urb(ctl, udev, usb_rcvctrlpipe(udev, 0), setup, desc, 18, ohci_iso::iso_done, &cc);
    KT_ASSERT(t, usb_submit_urb(ctl, GFP_KERNEL) == 0);
    snprintf(rel, sizeof rel, "%sasync", kDir);
    KT_EXPECT(t, dbg.read(rel, text, sizeof text) > 0);
    KT_EXPECT(t, wait_done(&cc, 1000) && ctl->status == 0 && desc[1] == 1);
    usb_free_urb(ctl);
    KT_EXPECT_EQ(t, count_of(text, "fs dev2 ep0out max "), 1);
    KT_EXPECT(t, strstr(text, "\n\ttd ") && strstr(text, " setup 8 cc=") && strstr(text, " in 18 cc="));
    KT_EXPECT(t, wait_done(&c[0], 1000) && wait_done(&c[1], 1000));
    usb_free_urb(every);
    usb_free_urb(second);
    // Once they are done the tree is empty again.
    msleep(20);
    snprintf(rel, sizeof rel, "%speriodic", kDir);
    KT_EXPECT(t, dbg.read(rel, text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "size = 32\n");
}
