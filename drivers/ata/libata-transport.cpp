// The ATA transport classes: every port, link and device gets a node of
// its own below the host controller (port "ataN", links "linkN" or
// "linkN.P" behind a multiplier, devices "devN.D" or "devN.P.0"), shown
// with its attributes in /sys/class/ata_port, ata_link and ata_device.
#include <ulvek/libata.h>

#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "libata.h"

namespace {

// The node is embedded in the port, link or device as `tdev`, so each helper is valid only for a
// node of its own kind; nothing checks this at run time. The show functions rely on it, as their
// attributes belong to the matching class.
ata_port* tport_of(device* dev) { return container_of(dev, ata_port, tdev); }
ata_link* tlink_of(device* dev) { return container_of(dev, ata_link, tdev); }
ata_device* tdev_of(device* dev) { return container_of(dev, ata_device, tdev); }

// Each node holds a reference on its parent for as long as it lives.
void ata_tnode_release(device* dev) { put_device(dev->parent); }

// ---------------------------------------------------------------- ports

long show_nr_pmp_links(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", tport_of(dev)->nr_pmp_links);
}
long show_port_no(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", tport_of(dev)->local_port_no);
}
// Interrupts a taskfile port had nothing to do with.
long show_idle_irq(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", tport_of(dev)->idle_irq);
}
// Mode 0444 and the null store function make the attribute read-only, as are all the others below.
constinit device_attr dev_attr_nr_pmp_links = {{"nr_pmp_links", 0444}, show_nr_pmp_links, nullptr};
constinit device_attr dev_attr_port_no = {{"port_no", 0444}, show_port_no, nullptr};
constinit device_attr dev_attr_idle_irq = {{"idle_irq", 0444}, show_idle_irq, nullptr};
constinit attribute* ata_port_attrs[] = {&dev_attr_nr_pmp_links.attr, &dev_attr_idle_irq.attr,
                                         &dev_attr_port_no.attr, nullptr};
// A group without a name puts its files directly into the node's directory instead of a
// subdirectory. Both the attribute array and the group array must end in a null pointer, which is
// how sysfs finds their end.
constinit attribute_group ata_port_group = {.name = nullptr, .attrs = ata_port_attrs};
constinit const attribute_group* ata_port_groups[] = {&ata_port_group, nullptr};

// ---------------------------------------------------------------- links

// Speed masks are named by their highest bit.
long show_spd(char* buf, u32 mask) {
    // Counts up to the highest set bit: mask 0x7 has 29 leading zeros and gives 3. Zero is handled
    // apart because __builtin_clz is undefined for it.
    unsigned spd = mask ? 32 - unsigned(__builtin_clz(mask)) : 0;
    return snprintf(buf, PAGE_SIZE, "%s\n", sata_spd_string(spd));
}
long show_hw_sata_spd_limit(device* dev, device_attr*, char* buf) {
    return show_spd(buf, tlink_of(dev)->hw_sata_spd_limit);
}
long show_sata_spd_limit(device* dev, device_attr*, char* buf) {
    return show_spd(buf, tlink_of(dev)->sata_spd_limit);
}
long show_sata_spd(device* dev, device_attr*, char* buf) {
    u32 spd = tlink_of(dev)->sata_spd;
    // The current speed is a number, not a mask, so it is turned into a single bit that show_spd
    // converts back: 2 becomes 0x2 and then 2 again. Zero must skip the shift, whose count would
    // otherwise wrap around.
    return show_spd(buf, spd ? 1u << (spd - 1) : 0);
}
constinit device_attr dev_attr_hw_sata_spd_limit = {{"hw_sata_spd_limit", 0444}, show_hw_sata_spd_limit, nullptr};
constinit device_attr dev_attr_sata_spd_limit = {{"sata_spd_limit", 0444}, show_sata_spd_limit, nullptr};
constinit device_attr dev_attr_sata_spd = {{"sata_spd", 0444}, show_sata_spd, nullptr};
constinit attribute* ata_link_attrs[] = {&dev_attr_hw_sata_spd_limit.attr, &dev_attr_sata_spd_limit.attr,
                                         &dev_attr_sata_spd.attr, nullptr};
constinit attribute_group ata_link_group = {.name = nullptr, .attrs = ata_link_attrs};
constinit const attribute_group* ata_link_groups[] = {&ata_link_group, nullptr};

// ---------------------------------------------------------------- devices

constexpr const char* ata_class_names[] = {"unknown", "ata", "ata", "atapi", "atapi", "pmp",
                                           "pmp",     "semb", "semb", "zac", "none"};
// Stops the build when classes are added or removed before class_none without a matching change to
// the names.
static_assert(ARRAY_SIZE(ata_class_names) == class_none + 1);

struct xfer_name {
    u8 mode;
    const char* name;
};
constexpr xfer_name ata_xfer_names[] = {
    {0x47, "XFER_UDMA_7"},   {0x46, "XFER_UDMA_6"},   {0x45, "XFER_UDMA_5"},   {0x44, "XFER_UDMA_4"},
    {0x43, "XFER_UDMA_3"},   {0x42, "XFER_UDMA_2"},   {0x41, "XFER_UDMA_1"},   {0x40, "XFER_UDMA_0"},
    {0x24, "XFER_MW_DMA_4"}, {0x23, "XFER_MW_DMA_3"}, {0x22, "XFER_MW_DMA_2"}, {0x21, "XFER_MW_DMA_1"},
    {0x20, "XFER_MW_DMA_0"}, {0x12, "XFER_SW_DMA_2"}, {0x11, "XFER_SW_DMA_1"}, {0x10, "XFER_SW_DMA_0"},
    {0x0e, "XFER_PIO_6"},    {0x0d, "XFER_PIO_5"},    {0x0c, "XFER_PIO_4"},    {0x0b, "XFER_PIO_3"},
    {0x0a, "XFER_PIO_2"},    {0x09, "XFER_PIO_1"},    {0x08, "XFER_PIO_0"},    {0x00, "XFER_PIO_SLOW"},
};

// A mode missing from the table, such as 0xff, reads as an empty line, not as an error.
long show_mode(char* buf, u8 mode) {
    for (const xfer_name& x : ata_xfer_names)
        if (x.mode == mode) return snprintf(buf, PAGE_SIZE, "%s\n", x.name);
    return snprintf(buf, PAGE_SIZE, "\n");
}
long show_class(device* dev, device_attr*, char* buf) {
    u32 c = tdev_of(dev)->class_;
    // The value is unsigned, so this one comparison keeps every index inside the table; anything
    // beyond it reads as an empty line.
    return snprintf(buf, PAGE_SIZE, "%s\n", c < ARRAY_SIZE(ata_class_names) ? ata_class_names[c] : "");
}
long show_pio_mode(device* dev, device_attr*, char* buf) { return show_mode(buf, tdev_of(dev)->pio_mode); }
long show_dma_mode(device* dev, device_attr*, char* buf) { return show_mode(buf, tdev_of(dev)->dma_mode); }
long show_xfer_mode(device* dev, device_attr*, char* buf) { return show_mode(buf, tdev_of(dev)->xfer_mode); }
long show_spdn_cnt(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", tdev_of(dev)->spdn_cnt);
}

// Error-mask bits by name, in bit order.
constexpr const char* ata_err_names[] = {"DeviceError", "HostStateMachineError", "Timeout", "MediaError",
                                         "BusError",    "HostBusError",          "SystemError", "InvalidArg",
                                         "Unknown",     "NoDeviceHint",          "NCQError"};

// Carries the output position from one ering_line call to the next, as the ring is walked one
// record at a time. `len` counts the characters written so far, without the terminating zero.
struct ering_text {
    char* buf;
    long len;
};
// One line per record, newest first: its time, then what went wrong.
int ering_line(ata_ering_slot* ent, void* arg) {
    auto* t = static_cast<ering_text*>(arg);
    // scnprintf returns what it really stored, so `len` stays below PAGE_SIZE and this never
    // reaches zero or wraps. Once the page is full, further records are cut off.
    auto room = [t] { return PAGE_SIZE - size_t(t->len); };
    u64 ticks = ent->timestamp - INITIAL_JIFFIES;  // since boot
    // The remainder of a second, scaled to microseconds: with HZ at 250, 1001 ticks print as 4
    // seconds and 1 * 4000 = 004000.
    unsigned long usec = (unsigned long)(ticks % HZ) * (1000000 / HZ);
    t->len += scnprintf(t->buf + t->len, room(), "[%5lu.%06lu]", (unsigned long)(ticks / HZ), usec);
    const char* sep = "";
    for (unsigned bit = 0; bit < ARRAY_SIZE(ata_err_names); bit++) {
        // Several bits may be set in one record; their names are joined by commas. Bits beyond the
        // table are left out, and a mask without known bits leaves only the time on the line.
        if (!(ent->err_mask & (1u << bit))) continue;
        t->len += scnprintf(t->buf + t->len, room(), "%s%s", sep, ata_err_names[bit]);
        sep = ", ";
    }
    t->len += scnprintf(t->buf + t->len, room(), "\n");
    return 0;
}
long show_ering(device* dev, device_attr*, char* buf) {
    ering_text t = {buf, 0};
    ata_ering_map(&tdev_of(dev)->ering, ering_line, &t);
    return t.len;
}

// `n` words of `bytes` bytes each, `per_line` to a line.
long show_words(char* buf, const ata_device* d, unsigned n, unsigned per_line, bool words32) {
    // `words32` selects the 32-bit registers in gscr, otherwise the 16-bit words in id are
    // printed. snprintf returns the untruncated length, so the caller must choose `n` such that
    // all the text fits into one page: 256 identity words take 5 characters each, 1280 in all.
    long len = 0;
    for (unsigned i = 0; i < n; i++) {
        // The last word of a line is followed by a newline instead of a space: with 8 to a line, i
        // = 7 gives 8 % 8 = 0.
        char sep = (i + 1) % per_line ? ' ' : '\n';
        len += words32 ? snprintf(buf + len, PAGE_SIZE - size_t(len), "%08x%c", d->gscr[i], sep)
                       : snprintf(buf + len, PAGE_SIZE - size_t(len), "%04x%c", d->id[i], sep);
    }
    return len;
}
// A multiplier's storage holds its registers, anything else's its identity.
long show_id(device* dev, device_attr*, char* buf) {
    ata_device* d = tdev_of(dev);
    // Returning 0 makes the file read as empty for a multiplier; show_gscr does the reverse, so at
    // most one of the two files has content.
    return d->class_ == class_pmp ? 0 : show_words(buf, d, ATA_ID_WORDS, 8, false);
}
long show_gscr(device* dev, device_attr*, char* buf) {
    ata_device* d = tdev_of(dev);
    // Registers are twice as wide as identity words, so half the count covers the same number of
    // bytes.
    return d->class_ != class_pmp ? 0 : show_words(buf, d, ATA_ID_WORDS / 2, 4, true);
}
constinit device_attr dev_attr_class = {{"class", 0444}, show_class, nullptr};
constinit device_attr dev_attr_pio_mode = {{"pio_mode", 0444}, show_pio_mode, nullptr};
constinit device_attr dev_attr_dma_mode = {{"dma_mode", 0444}, show_dma_mode, nullptr};
constinit device_attr dev_attr_xfer_mode = {{"xfer_mode", 0444}, show_xfer_mode, nullptr};
constinit device_attr dev_attr_spdn_cnt = {{"spdn_cnt", 0444}, show_spdn_cnt, nullptr};
constinit device_attr dev_attr_ering = {{"ering", 0444}, show_ering, nullptr};
constinit device_attr dev_attr_id = {{"id", 0444}, show_id, nullptr};
constinit device_attr dev_attr_gscr = {{"gscr", 0444}, show_gscr, nullptr};
constinit attribute* ata_dev_attrs[] = {&dev_attr_class.attr,     &dev_attr_pio_mode.attr, &dev_attr_dma_mode.attr,
                                        &dev_attr_xfer_mode.attr, &dev_attr_spdn_cnt.attr, &dev_attr_ering.attr,
                                        &dev_attr_id.attr,        &dev_attr_gscr.attr,     nullptr};
constinit attribute_group ata_dev_group = {.name = nullptr, .attrs = ata_dev_attrs};
constinit const attribute_group* ata_dev_groups[] = {&ata_dev_group, nullptr};

// The groups hang on the class, so device_add creates the attribute files together with the node
// and no separate step is needed for them.
constinit class_ ata_port_class = {.name = "ata_port", .dev_groups = ata_port_groups};
constinit class_ ata_link_class = {.name = "ata_link", .dev_groups = ata_link_groups};
constinit class_ ata_dev_class = {.name = "ata_device", .dev_groups = ata_dev_groups};

// Adds `dev` below `parent` in `cls`; on failure the node is released.
int ata_tnode_add(device* dev, device* parent, class_* cls, const device_type* type = nullptr) {
    // The name must have been set by the caller, since device_add needs one. After
    // device_initialize the node is reference counted and may only be given up through put_device.
    device_initialize(dev);
    dev->type = type;
    // Pairs with the put_device in ata_tnode_release, which also runs on the failure path below.
    // The parent and the release function must therefore both be set before device_add can fail.
    dev->parent = get_device(parent);
    dev->release = ata_tnode_release;
    dev->class_ = cls;
    int rc = device_add(dev);
    if (rc) put_device(dev);
    return rc;
}

// Takes the node out of sysfs, then drops the reference from device_initialize. The release
// function runs when the last reference goes, which may be later if someone else still holds one.
void ata_tnode_delete(device* dev) {
    device_del(dev);
    put_device(dev);
}

// The link's node must already be added, as it becomes the parent. On port 3 the second device of
// the host link is "dev3.1", while the device behind multiplier port 2 is "dev3.2.0".
int ata_tdev_add(ata_device* d) {
    ata_link* link = d->link;
    ata_port* ap = link->ap;
    int rc = ata_is_host_link(link) ? dev_set_name(&d->tdev, "dev%u.%u", ap->print_id, d->devno)
                                    : dev_set_name(&d->tdev, "dev%u.%d.0", ap->print_id, link->pmp);
    return rc ? rc : ata_tnode_add(&d->tdev, &link->tdev, &ata_dev_class);
}

// A fan-out link carries one device.
unsigned ata_tlink_slots(const ata_link* link) { return ata_is_host_link(link) ? ATA_MAX_DEVICES : 1; }

}  // namespace

// Adds the link's node and then those of its devices; the port's node must exist before. It either
// succeeds completely or leaves no node behind.
int ata_tlink_add(ata_link* link) {
    ata_port* ap = link->ap;
    int rc = ata_is_host_link(link) ? dev_set_name(&link->tdev, "link%u", ap->print_id)
                                    : dev_set_name(&link->tdev, "link%u.%d", ap->print_id, link->pmp);
    if (!rc) rc = ata_tnode_add(&link->tdev, &ap->tdev, &ata_link_class);
    if (rc) return rc;
    for (unsigned i = 0; i < ata_tlink_slots(link); i++) {
        rc = ata_tdev_add(&link->device[i]);
        // The device that failed has no node left to delete, so the rollback starts with the one
        // before it and removes the link last, after its children.
        if (rc) {
            while (i-- > 0) ata_tnode_delete(&link->device[i].tdev);
            ata_tnode_delete(&link->tdev);
            return rc;
        }
    }
    return 0;
}

// Only for a link that ata_tlink_add added successfully, since each slot is deleted without a
// check. Children go before their parent.
void ata_tlink_delete(ata_link* link) {
    for (unsigned i = 0; i < ata_tlink_slots(link); i++) ata_tnode_delete(&link->device[i].tdev);
    ata_tnode_delete(&link->tdev);
}

int ata_tport_add(device* parent, ata_port* ap) {
    int rc = dev_set_name(&ap->tdev, "ata%u", ap->print_id);
    if (!rc) rc = ata_tnode_add(&ap->tdev, parent, &ata_port_class, &ata_port_type);
    if (rc) return rc;
    // The port may sleep on its own only once user space allows it. What
    // keeps it awake are the commands sent to it, which wake it when it
    // sleeps, not the state of the SCSI nodes below it.
    ap->tdev.power.async_suspend = 1;
    ap->tdev.power.ignore_children = 1;
    // The status has to be set before runtime power management is enabled, because the call is
    // refused afterwards. The port thus starts out as active instead of suspended.
    ignore_result(pm_runtime_set_active(&ap->tdev));
    pm_runtime_enable(&ap->tdev);
    pm_runtime_forbid(&ap->tdev);
    rc = ata_tlink_add(&ap->link);
    // ata_tlink_add has already removed its own nodes, so only the port's is left.
    if (rc) ata_tnode_delete(&ap->tdev);
    return rc;
}

// ata_tport_add creates only the host link. Once ap->pmp_link is set, all SATA_PMP_MAX_PORTS links
// in it must have been added with ata_tlink_add before this runs, as each is deleted. A null
// pmp_link skips the loop.
void ata_tport_delete(ata_port* ap) {
    for (int i = 0; ap->pmp_link && i < SATA_PMP_MAX_PORTS; i++) ata_tlink_delete(&ap->pmp_link[i]);
    ata_tlink_delete(&ap->link);
    ata_tnode_delete(&ap->tdev);
}

namespace {
// A failure unregisters the classes registered so far in reverse order, by falling through the
// labels, and returns the first error.
int libata_transport_init() {
    int rc = class_register(&ata_link_class);
    if (rc) return rc;
    rc = class_register(&ata_port_class);
    if (rc) goto fail_link;
    rc = class_register(&ata_dev_class);
    if (rc) goto fail_port;
    return 0;
fail_port:
    class_unregister(&ata_port_class);
fail_link:
    class_unregister(&ata_link_class);
    return rc;
}
}  // namespace

// When built in, this runs ahead of the device-level initcalls, so the classes exist before
// drivers started there add their ports.
subsys_initcall(libata_transport_init);
