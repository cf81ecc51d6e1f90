// Quirks of USB HID devices: a static table by vendor and product, the
// entries of the "usbhid.quirks" parameter ("0xVENDOR:0xPRODUCT:0xQUIRKS",
// up to four) and one vendor's range of devices that must not be asked
// for reports at start.
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "usbhid.h"

namespace {

struct quirk_row {
    u16 vendor, product;
    u32 quirks;
};

constexpr u32 NO_GET = HIDQ_NO_GET, BAD_PAD = HIDQ_BAD_PAD, MULTI = HIDQ_MULTI_INPUT;

constexpr quirk_row hid_blacklist[] = {
    {0x1a2c, 0x0002, NO_GET}, {0x0557, 0x2004, NO_GET}, {0x0557, 0x2202, NO_GET}, {0x0557, 0x2204, NO_GET},
    {0x0557, 0x2205, NO_GET}, {0x0557, 0x2208, NO_GET}, {0x068e, 0x00f3, NO_GET}, {0x068e, 0x00f4, NO_GET},
    {0x068e, 0x0051, NO_GET}, {0x068e, 0x00ff, NO_GET}, {0x068e, 0x00f1, NO_GET}, {0x068e, 0x00f2, NO_GET},
    {0x068e, 0x00d3, NO_GET}, {0x068e, 0x001c, NO_GET}, {0x0c0b, 0x5fab, NO_GET}, {0x04e7, 0x0020, NO_GET},
    {0x15a2, 0x004f, NO_GET}, {0x0463, 0xffff, NO_GET}, {0x14e1, 0x1610, NO_GET}, {0x14e1, 0x1640, NO_GET},
    {0x05af, 0x3062, NO_GET}, {0x0408, 0x3001, NO_GET}, {0x0408, 0x3008, NO_GET}, {0x1395, 0x002c, NO_GET},
    {0x066f, 0x3780, NO_GET}, {0x0457, 0x9200, NO_GET}, {0x0457, 0x0817, NO_GET}, {0x0457, 0x1030, NO_GET},
    {0x0430, 0xcdab, NO_GET}, {0x05e0, 0x0800, NO_GET}, {0x05e0, 0x1300, NO_GET}, {0x25aa, 0x8883, NO_GET},
    {0x062a, 0x0201, NO_GET},
    {0x06d6, 0x0025, BAD_PAD}, {0x06d6, 0x0026, BAD_PAD}, {0x0433, 0x1101, BAD_PAD}, {0x05fe, 0x0014, BAD_PAD},
    {0x08b7, 0x0001, BAD_PAD}, {0x073e, 0x0301, BAD_PAD}, {0x06a3, 0xff17, BAD_PAD}, {0x0663, 0x0103, BAD_PAD},
    {0x8282, 0x3201, MULTI}, {0x1926, 0x0003, MULTI}, {0x2006, 0x0118, MULTI}, {0x22b9, 0x0006, MULTI},
    {0x22b9, 0x2968, MULTI}, {0x0e8f, 0x3013, MULTI}, {0x0b43, 0x0003, MULTI}, {0x1bfd, 0x1688, MULTI},
    {0x5543, 0x0042, MULTI}, {0x5543, 0x0003, MULTI}, {0x5543, 0x6001, MULTI}, {0x5543, 0x0064, MULTI},
    {0x5543, 0x0004, MULTI}, {0x5543, 0x0005, MULTI}, {0x172f, 0x0501, MULTI}, {0x172f, 0x0500, MULTI},
    {0x172f, 0x0502, MULTI}, {0x04f2, 0xb19d, MULTI}, {0x04f2, 0x0618, MULTI}, {0x0458, 0x5011, MULTI},
    {0x0458, 0x501a, MULTI}, {0x0458, 0x5013, MULTI},
    {0x0eef, 0x0001, MULTI | NO_GET}, {0x0925, 0x8800, MULTI | NO_GET}, {0x6677, 0x8802, MULTI | NO_GET},
    {0x078b, 0x0010, MULTI | BAD_PAD}, {0x078b, 0x0020, MULTI | BAD_PAD}, {0x078b, 0x0030, MULTI | BAD_PAD},
    {0x05f3, 0x00ff, HIDQ_HIDINPUT_FORCE},
    {0x04d9, 0xa096, HIDQ_NO_INIT_INPUT_REPORTS},
    {0x04f3, 0x0089, HIDQ_ALWAYS_POLL}, {0x04f3, 0x009b, HIDQ_ALWAYS_POLL}, {0x04f3, 0x0103, HIDQ_ALWAYS_POLL},
    {0x04f3, 0x010c, HIDQ_ALWAYS_POLL}, {0x04f3, 0x016f, HIDQ_ALWAYS_POLL}, {0x046d, 0xc007, HIDQ_ALWAYS_POLL},
    {0x093a, 0x2510, HIDQ_ALWAYS_POLL}, {0x0458, 0x0137, HIDQ_ALWAYS_POLL},
    {0x0810, 0x0001, HIDQ_SKIP_OUTPUT_REPORTS | MULTI},
    {0x15a4, 0x9016, HIDQ_FULLSPEED_INTERVAL},
    {0x147a, 0xe03e, HIDQ_NO_INIT_REPORTS}, {0x045e, 0x07dc, HIDQ_NO_INIT_REPORTS},
    {0x045e, 0x07dd, HIDQ_NO_INIT_REPORTS}, {0x1770, 0xff00, HIDQ_NO_INIT_REPORTS},
    {0x1870, 0x0110, HIDQ_NO_INIT_REPORTS}, {0x0603, 0x1602, HIDQ_NO_INIT_REPORTS},
    {0x093a, 0x8001, HIDQ_NO_INIT_REPORTS}, {0x093a, 0x8002, HIDQ_NO_INIT_REPORTS},
    {0x093a, 0x8003, HIDQ_NO_INIT_REPORTS}, {0x0bda, 0x0152, HIDQ_NO_INIT_REPORTS},
    {0x0457, 0x1013, HIDQ_NO_INIT_REPORTS}, {0x1c4f, 0x0002, HIDQ_NO_INIT_REPORTS},
    {0x1b96, 0x1500, HIDQ_NO_INIT_REPORTS}, {0x1a2c, 0x0023, HIDQ_NO_INIT_REPORTS},
    {0x06cb, 0x0af8, HIDQ_NO_INIT_REPORTS}, {0x06cb, 0x1d10, HIDQ_NO_INIT_REPORTS},
    {0x06cb, 0x0ac3, HIDQ_NO_INIT_REPORTS}, {0x06cb, 0x1ac3, HIDQ_NO_INIT_REPORTS},
    {0x06cb, 0x5710, HIDQ_NO_INIT_REPORTS},
};
static_assert(ARRAY_SIZE(hid_blacklist) == 100);

// One entry of the parameter.
struct quirks_list_struct {
    u16 vendor, product;
    u32 quirks;
    list_link node;
};

constinit LIST_HEAD(dquirks_list);  // guards: dquirks_rwsem
constinit DECLARE_RWSEM(dquirks_rwsem);

// Up to four entries, comma-separated. The text is kept as given and cut
// into entries at start.
constexpr unsigned kMaxQuirkParams = 4;
char quirks_text[4 * 32];
constinit param_string quirks_param = {sizeof quirks_text, quirks_text};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_usbhid_quirks = {
    "usbhid.quirks", &param_ops_string, 0444, -1, 0, &quirks_param};

// "0xVENDOR:0xPRODUCT:0xQUIRKS": true with the three numbers. An id wider
// than 16 bits is refused rather than cut to some other device's.
bool parse_quirk(const char* text, u16* vendor, u16* product, u32* quirks) {
    unsigned v = 0, p = 0, q = 0;
    int consumed = 0;
    if (sscanf(text, "0x%x:0x%x:0x%x%n", &v, &p, &q, &consumed) != 3) return false;
    if (text[consumed] || v > 0xffff || p > 0xffff) return false;
    *vendor = u16(v);
    *product = u16(p);
    *quirks = q;
    return true;
}

// The newest entry for a device replaces an older one in place.
int add_dynamic_quirk(u16 vendor, u16 product, u32 quirks) {
    if (!vendor) {
        hid_dbg_usb("hid-quirks", "Cannot add a quirk with idVendor = 0\n");
        return -EINVAL;
    }
    auto* q = static_cast<quirks_list_struct*>(kzalloc(sizeof(quirks_list_struct), GFP_KERNEL));
    if (!q) {
        hid_dbg_usb("hid-quirks", "Could not allocate quirks_list_struct\n");
        return -ENOMEM;
    }
    q->vendor = vendor;
    q->product = product;
    q->quirks = quirks;
    rwsem_write_guard guard(&dquirks_rwsem);
    quirks_list_struct* old;
    list_for_each_entry(old, &dquirks_list, node) {
        if (old->vendor == vendor && old->product == product) {
            old->quirks = quirks;
            kfree(q);
            return 0;
        }
    }
    list_add_tail(&q->node, &dquirks_list);
    return 0;
}

}  // namespace

int usbhid_quirks_load() {
    char copy[sizeof quirks_text];
    strlcpy(copy, quirks_text, sizeof copy);
    char* entries[kMaxQuirkParams] = {};
    unsigned n = 0;
    for (char *p = copy, *comma; *p && n < kMaxQuirkParams; p = comma + 1) {
        entries[n++] = p;
        comma = strchr(p, ',');
        if (!comma) break;
        *comma = 0;
    }
    return usbhid_quirks_init(entries, n);
}

int usbhid_quirks_init(char* const* texts, unsigned count) {
    for (unsigned i = 0; i < count && texts[i]; ++i) {
        u16 vendor, product;
        u32 quirks;
        if (!parse_quirk(texts[i], &vendor, &product, &quirks) || add_dynamic_quirk(vendor, product, quirks))
            pr_warn("Could not parse HID quirk module param %s\n", texts[i]);
    }
    return 0;
}

void usbhid_quirks_exit() {
    rwsem_write_guard guard(&dquirks_rwsem);
    quirks_list_struct *q, *next;
    list_for_each_entry_safe(q, next, &dquirks_list, node) {
        list_del(&q->node);
        kfree(q);
    }
}

u32 usbhid_lookup_quirk(u16 vendor, u16 product) {
    if (vendor == 0x0404 && product >= 0x0300 && product <= 0x03ff) return HIDQ_NO_INIT_REPORTS;
    {
        rwsem_read_guard guard(&dquirks_rwsem);
        quirks_list_struct* q;
        list_for_each_entry(q, &dquirks_list, node) {
            if (q->vendor == vendor && q->product == product) {
                hid_dbg_usb("hid-quirks", "Found dynamic quirk 0x%x for USB HID vendor 0x%hx prod 0x%hx\n", q->quirks, vendor,
                            product);
                return q->quirks;
            }
        }
    }
    u32 found = 0;
    for (const quirk_row& r : hid_blacklist)
        if (r.vendor == vendor && r.product == product) found = r.quirks;
    if (found) hid_dbg_usb("hid-quirks", "Found squirk 0x%x for USB HID vendor 0x%hx prod 0x%hx\n", found, vendor, product);
    return found;
}
