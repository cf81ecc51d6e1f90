// Configuration descriptor sets as devices in the field send them: each
// malformed set is repaired or refused with its message, and the tree the
// parser builds from it is checked.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

#include "drivers/usb/core/core.h"
#include "tests/kernel/log-count.h"

namespace {

// Feeds hand-built descriptor bytes to the USB parsers and checks the results, the messages logged
// and the lookups that run on the parsed data. The macros spell out descriptors, the byte arrays
// combine them into sets, and a table pairs each set with a speed, quirks, an expected return
// code, messages and a tree check. Four suites use them: one runs the table, the others cover BOS
// capabilities, tree lookups and the choice of configuration. Messages are checked by counting the
// log before and after a call, and parsed interface caches are released by the suite that made
// them.
#define CFG(nif) 9, 2, 0, 0, nif, 1, 0, 0x80, 50
// The arguments fill the interface number, alternate setting and endpoint count. The class triple
// 8, 6, 0x50 and the zero string index are fixed.
#define INTF(num, alt, neps) 9, 4, num, alt, neps, 8, 6, 0x50, 0
// The packet size is split into two bytes, low byte first, as USB sends it: 512 becomes 0x00,
// 0x02.
#define EP(addr, type, mps, interval) 7, 5, addr, type, (mps) & 0xFF, (mps) >> 8, interval
// Endpoint 1 IN, as bit 0x80 of the address marks the direction, and endpoint 2 OUT, both of
// transfer type 2, bulk.
#define BULK_PAIR(mps) EP(0x81, 2, mps, 0), EP(0x02, 2, mps, 0)

// The well-formed base of 9 + 9 + 7 + 7 = 32 bytes. Several broken sets are this one with
// something added, and two cases compare the trimmed length with its size.
const u8 good[] = {CFG(1), INTF(0, 0, 2), BULK_PAIR(512)};
const u8 runs_past[] = {CFG(1), INTF(0, 0, 2), BULK_PAIR(512), 0, 0, 0, 0};
// A single left-over byte cannot hold both the length and the type that open a descriptor.
const u8 one_byte_tail[] = {CFG(1), INTF(0, 0, 2), BULK_PAIR(512), 0};
// Declares two interfaces but sends one, numbered 5, so several mismatches are reported at once.
const u8 number_5_of_2[] = {CFG(2), INTF(5, 0, 2), BULK_PAIR(512)};
const u8 duplicate_alt[] = {CFG(1), INTF(0, 0, 2), BULK_PAIR(512), INTF(0, 0, 2), BULK_PAIR(512)};
// Settings 0 and 2 with a gap between them. Both are expected to be kept, with only the missing
// number 1 reported.
const u8 missing_alt[] = {CFG(1), INTF(0, 0, 0), INTF(0, 2, 0)};
// Serves two cases, with and without the linear_uframe_interval quirk, which read the same 32
// differently.
const u8 hs_interval_32[] = {CFG(1), INTF(0, 0, 1), EP(0x81, 3, 8, 32)};
const u8 ls_bulk[] = {CFG(1), INTF(0, 0, 1), EP(0x81, 2, 64, 0)};
const u8 fs_interval_0[] = {CFG(1), INTF(0, 0, 1), EP(0x81, 3, 8, 0)};
const u8 hs_bulk_64[] = {CFG(1), INTF(0, 0, 2), BULK_PAIR(64)};
const u8 bad_type[] = {9, 4, 0, 0, 1, 1, 0, 0x80, 50, INTF(0, 0, 0)};
const u8 short_cfg[] = {7, 2, 0, 0, 1, 1, 0, 0x80, 50};
// 0x80 is endpoint number 0 with the IN bit set. Number 0 belongs to the control endpoint and may
// not appear here.
const u8 endpoint_0[] = {CFG(1), INTF(0, 0, 2), EP(0x80, 2, 512, 0), EP(0x02, 2, 512, 0)};
const u8 short_endpoint[] = {CFG(1), INTF(0, 0, 2), 5, 5, 0x81, 2, 0, EP(0x02, 2, 512, 0)};
const u8 short_interface[] = {CFG(1), 5, 4, 0, 0, 2, INTF(0, 0, 1), EP(0x81, 2, 512, 0)};
// An 18-byte device descriptor placed before the first interface, so its bytes are expected among
// the extra bytes of the configuration.
const u8 stray_device[] = {CFG(1), 18, 1, 0, 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, INTF(0, 0, 0)};
// A length of 0 would never move the walk forward, so parsing has to stop there: 9 + 9 + 7 = 25
// bytes count and the last four are dropped.
const u8 zero_length[] = {CFG(1), INTF(0, 0, 1), EP(0x81, 2, 512, 0), 0, 5, 1, 2};
// Class descriptors of three different lengths at three levels: 4 bytes after the configuration, 3
// after the interface and 2 after the endpoint. The lengths show which level each was attached to.
const u8 extra_bytes[] = {CFG(1), 4, 0x21, 1, 2, INTF(0, 0, 1), 3, 0x24, 9, EP(0x81, 3, 8, 4), 2, 0x25};
const u8 more_than_declared[] = {CFG(1), INTF(0, 0, 0), INTF(1, 0, 0)};
const u8 no_interfaces[] = {CFG(0)};

// 31 endpoints declared and sent: 30 are kept.
u8 many_endpoints[9 + 9 + 31 * 7];
// Fills the array at run time, which has to happen before the table entry that points to it is
// parsed. The addresses cycle from 0x81 to 0x8F, so they repeat from the sixteenth endpoint on;
// the last of the 31 descriptors ends exactly at byte 235, the size of the array.
void make_many_endpoints() {
    const u8 head[] = {CFG(1), INTF(0, 0, 31)};
    memcpy(many_endpoints, head, sizeof head);
    for (int i = 0; i < 31; ++i) {
        const u8 ep[] = {EP(u8(0x81 + (i % 15)), 3, 8, 4)};
        memcpy(many_endpoints + sizeof head + 7 * i, ep, 7);
    }
}

// One row of the table. Unused message slots are null and skipped, and tree_ok is null for the
// sets that are to be refused, as there is no tree to inspect then.
struct parse_case {
    const char* name;
    const u8* bytes;
    int len;
    usb_device_speed speed;
    u32 quirks;
    int rc;
    const char* messages[4];  // each printed once
    bool (*tree_ok)(const usb_config* c);
};

// The arguments i and a are positions in the parsed arrays, not descriptor numbers. In the set
// with interface number 5, that interface is found at position 0.
const usb_altsetting* alt(const usb_config* c, int i, int a) { return &c->intf_cache[i]->altsetting[a]; }
const usb_endpoint_descriptor* ep(const usb_config* c, int e) { return &alt(c, 0, 0)->endpoint[e].desc; }

// Expands to the pointer and the length together. It must be given the array itself, since sizeof
// on a pointer would yield the pointer's size.
#define CASE(bytes) bytes, int(sizeof bytes)

const parse_case cases[] = {
    {"good", CASE(good), USB_SPEED_HIGH, 0, 0, {},
     [](const usb_config* c) {
         // The bytes carry 0 as total length, so a match with sizeof good shows that the parser
         // fills in the length it actually accepted.
         return c->desc.bNumInterfaces == 1 && c->desc.wTotalLength == sizeof good &&
                alt(c, 0, 0)->desc.bNumEndpoints == 2 && ep(c, 0)->bEndpointAddress == 0x81 &&
                ep(c, 1)->wMaxPacketSize == 512;
     }},
    {"runs past", CASE(runs_past), USB_SPEED_HIGH, 0, 0,
     {"config 1 has an invalid descriptor of length 0, skipping remainder of the config"},
     [](const usb_config* c) { return c->desc.wTotalLength == sizeof good && alt(c, 0, 0)->desc.bNumEndpoints == 2; }},
    {"one-byte tail", CASE(one_byte_tail), USB_SPEED_HIGH, 0, 0,
     {"config 1 descriptor has 1 excess byte, ignoring"},
     [](const usb_config* c) { return c->desc.wTotalLength == sizeof good; }},
    {"interface 5 of 2", CASE(number_5_of_2), USB_SPEED_HIGH, 0, 0,
     {"config 1 has an invalid interface number: 5 but max is 1",
      "config 1 has 1 interface, different from the descriptor's value: 2", "config 1 has no interface number 0"},
     [](const usb_config* c) { return c->desc.bNumInterfaces == 1 && alt(c, 0, 0)->desc.bInterfaceNumber == 5; }},
    {"duplicate setting", CASE(duplicate_alt), USB_SPEED_HIGH, 0, 0,
     {"Duplicate descriptor for config 1 interface 0 altsetting 0, skipping"},
     [](const usb_config* c) { return c->intf_cache[0]->num_altsetting == 1; }},
    {"missing setting", CASE(missing_alt), USB_SPEED_HIGH, 0, 0, {"config 1 interface 0 has no altsetting 1"},
     [](const usb_config* c) { return c->intf_cache[0]->num_altsetting == 2; }},
    {"high-speed bInterval 32", CASE(hs_interval_32), USB_SPEED_HIGH, 0, 0,
     {"config 1 interface 0 altsetting 0 endpoint 0x81 has an invalid bInterval 32, changing to 9"},
     [](const usb_config* c) { return ep(c, 0)->bInterval == 9; }},
    {"linear microframes", CASE(hs_interval_32), USB_SPEED_HIGH, usb_quirk::linear_uframe_interval, 0,
     {"endpoint 0x81 has an invalid bInterval 32, changing to 6"},
     [](const usb_config* c) { return ep(c, 0)->bInterval == 6; }},
    {"full-speed bInterval 0", CASE(fs_interval_0), USB_SPEED_FULL, 0, 0,
     {"endpoint 0x81 has an invalid bInterval 0, changing to 32"},
     [](const usb_config* c) { return ep(c, 0)->bInterval == 32; }},
    {"low-speed bulk", CASE(ls_bulk), USB_SPEED_LOW, 0, 0,
     {"config 1 interface 0 altsetting 0 endpoint 0x81 is Bulk; changing to Interrupt"},
     [](const usb_config* c) {
         // Low speed has no bulk transfers, so the endpoint is expected to come out rewritten as a
         // whole: interrupt type, packets cut from 64 to 8 bytes and an interval of 1.
         return usb_endpoint_type(ep(c, 0)) == USB_ENDPOINT_XFER_INT && ep(c, 0)->wMaxPacketSize == 8 &&
                ep(c, 0)->bInterval == 1;
     }},
    {"high-speed bulk of 64", CASE(hs_bulk_64), USB_SPEED_HIGH, 0, 0,
     {"config 1 interface 0 altsetting 0 bulk endpoint 0x81 has invalid maxpacket 64",
      "bulk endpoint 0x2 has invalid maxpacket 64"},
     [](const usb_config* c) { return ep(c, 0)->wMaxPacketSize == 64; }},
    {"not a configuration", CASE(bad_type), USB_SPEED_HIGH, 0, -EINVAL,
     {"invalid descriptor for config index 0: type = 0x4, length = 9"}, nullptr},
    {"short configuration", CASE(short_cfg), USB_SPEED_HIGH, 0, -EINVAL,
     {"invalid descriptor for config index 0: type = 0x2, length = 7"}, nullptr},
    {"endpoint 0", CASE(endpoint_0), USB_SPEED_HIGH, 0, 0,
     {"config 1 interface 0 altsetting 0 has an invalid endpoint with address 0x80, skipping"},
     [](const usb_config* c) { return alt(c, 0, 0)->desc.bNumEndpoints == 1 && ep(c, 0)->bEndpointAddress == 2; }},
    {"short endpoint", CASE(short_endpoint), USB_SPEED_HIGH, 0, 0,
     {"config 1 interface 0 altsetting 0 has an invalid endpoint descriptor of length 5, skipping"},
     [](const usb_config* c) { return alt(c, 0, 0)->desc.bNumEndpoints == 1; }},
    {"short interface", CASE(short_interface), USB_SPEED_HIGH, 0, 0,
     {"config 1 has an invalid interface descriptor of length 5, skipping"},
     [](const usb_config* c) { return c->intf_cache[0]->num_altsetting == 1 && alt(c, 0, 0)->desc.bNumEndpoints == 1; }},
    {"stray device descriptor", CASE(stray_device), USB_SPEED_HIGH, 0, 0,
     {"config 1 contains an unexpected descriptor of type 0x1, skipping"},
     [](const usb_config* c) { return c->extralen == 18 && c->desc.bNumInterfaces == 1; }},
    {"zero-length descriptor", CASE(zero_length), USB_SPEED_HIGH, 0, 0,
     {"config 1 has an invalid descriptor of length 0, skipping remainder of the config"},
     [](const usb_config* c) { return alt(c, 0, 0)->desc.bNumEndpoints == 1 && c->desc.wTotalLength == 9 + 9 + 7; }},
    {"class descriptors", CASE(extra_bytes), USB_SPEED_FULL, 0, 0, {},
     [](const usb_config* c) {
         // The lengths 4, 3 and 2 show that the extra bytes before the interface, after it and
         // after its endpoint each went to their own level.
         return c->extralen == 4 && alt(c, 0, 0)->extralen == 3 && alt(c, 0, 0)->endpoint[0].extralen == 2;
     }},
    {"more than declared", CASE(more_than_declared), USB_SPEED_HIGH, usb_quirk::trust_num_interfaces, 0,
     {"config 1 has more interface descriptors, than it declares in bNumInterfaces, ignoring interface number: 1"},
     [](const usb_config* c) { return c->desc.bNumInterfaces == 1; }},
    {"no interfaces", CASE(no_interfaces), USB_SPEED_HIGH, 0, 0, {"config 1 has no interfaces?"},
     [](const usb_config* c) { return c->desc.bNumInterfaces == 0; }},
    {"31 endpoints", CASE(many_endpoints), USB_SPEED_FULL, 0, 0,
     {"too many endpoints for config 1 interface 0 altsetting 0: 31, using maximum allowed: 30"},
     [](const usb_config* c) { return alt(c, 0, 0)->desc.bNumEndpoints == 30; }},
};

// The test devices have static storage, so there is nothing to free when their last reference
// goes.
void no_release(device*) {}

}  // namespace

KTEST_SUITE(malformed_configurations) {
    make_many_endpoints();
    // One device serves the whole table; only its speed and quirks are changed from case to case.
    static usb_device udev;
    device_initialize(&udev.dev);
    udev.dev.release = no_release;
    KT_ASSERT(t, dev_set_name(&udev.dev, "ktest-usb") == 0);
    for (const parse_case& c : cases) {
        int before[4];
        // The log is not cleared between cases, and some sets produce the same message, so each
        // count is compared with the one taken just before the call.
        for (int m = 0; m < 4; ++m) before[m] = c.messages[m] ? log_count(c.messages[m]) : 0;
        // The parser works on a copy: the raw set stays with the device.
        u8* raw = static_cast<u8*>(kmalloc(c.len, GFP_KERNEL));
        KT_ASSERT(t, raw);
        memcpy(raw, c.bytes, c.len);
        udev.speed = c.speed;
        udev.quirks = c.quirks;
        // Zeroed for each case, so that the release loop below finds null in any cache slot the
        // parser did not fill, including after a refusal.
        usb_config config = {};
        int rc = usb_parse_configuration(&udev, 0, &config, raw, c.len);
        // The expectation alone would not tell which row of the table failed, so the case name is
        // printed as well.
        if (!KT_EXPECT_EQ(t, rc, c.rc)) printk("case: %s\n", c.name);
        for (int m = 0; m < 4; ++m)
            if (c.messages[m] && !KT_EXPECT_EQ(t, log_count(c.messages[m]) - before[m], 1))
                printk("case: %s, message %d\n", c.name, m);
        // The tree is looked at only after a successful parse; if a set that should be refused is
        // accepted, the null tree_ok keeps this line from being called through.
        if (rc == 0 && c.tree_ok && !KT_EXPECT(t, c.tree_ok(&config))) printk("case: %s\n", c.name);
        // Runs for refused sets too, so that caches built before an error are also released.
        for (int i = 0; i < USB_MAXINTERFACES; ++i)
            if (config.intf_cache[i]) kref_put(&config.intf_cache[i]->ref, usb_release_interface_cache);
        kfree(raw);
    }
    put_device(&udev.dev);
}

// The BOS walk keeps the last capability of each kind and skips what is
// not a device capability.
KTEST_SUITE(bos_capabilities) {
    static usb_device udev;
    device_initialize(&udev.dev);
    udev.dev.release = no_release;
    KT_ASSERT(t, dev_set_name(&udev.dev, "ktest-bos") == 0);
    // The header gives a total of 22 bytes, which is 5 + 7 + 3 + 7. The middle entry has
    // descriptor type 0x11 where a device capability has 0x10.
    static u8 set[] = {5, 0x0F, 22, 0, 4,                //
                       7, 0x10, 2, 2, 0, 0, 0,           // USB 2.0 extension
                       3, 0x11, 9,                       // not a capability
                       7, 0x10, 2, 6, 0, 0, 0};          // a second extension wins
    int before = log_count("descriptor type invalid, skip");
    usb_bos_info bos = {};
    usb_parse_bos(&udev, reinterpret_cast<usb_bos_descriptor*>(set), sizeof set, &bos);
    // The second extension starts at 5 + 7 + 3 = 15; a pointer to offset 5 would mean that the
    // first one was kept.
    KT_EXPECT(t, bos.ext_cap == set + 15);
    KT_EXPECT(t, bos.ss_cap == nullptr);
    // Only the entry of type 0x11 may be reported; replacing the first extension with the second
    // is silent as far as this message goes.
    KT_EXPECT_EQ(t, log_count("descriptor type invalid, skip") - before, 1);
    // Capabilities cut short are not kept: their fields lie past them.
    static u8 cut[] = {5, 0x0F, 11, 0, 2,  //
                       3, 0x10, 3,         // SuperSpeed capability of 3 bytes
                       3, 0x10, 2};        // USB 2.0 extension of 3 bytes
    // Cleared again so that the extension found in the first set cannot linger and blur the result
    // of the second.
    bos = {};
    usb_parse_bos(&udev, reinterpret_cast<usb_bos_descriptor*>(cut), sizeof cut, &bos);
    KT_EXPECT(t, bos.ss_cap == nullptr && bos.ext_cap == nullptr);
    put_device(&udev.dev);
}

// Lookups over a parsed tree: settings by number, class descriptors among
// the extra bytes, and the walk that stops at a descriptor of length 1.
KTEST_SUITE(tree_lookups) {
    static usb_device udev;
    device_initialize(&udev.dev);
    udev.dev.release = no_release;
    KT_ASSERT(t, dev_set_name(&udev.dev, "ktest-lookups") == 0);
    udev.speed = USB_SPEED_FULL;
    // Room for the 34 bytes of the first set and the 27 of the second, less the 9 of the second's
    // configuration header: 52 in all.
    static u8 raw[sizeof extra_bytes + sizeof missing_alt - 9];
    // The class-descriptor set, then a second interface with settings 0 and 2.
    memcpy(raw, extra_bytes, sizeof extra_bytes);
    // The + 9 skips that header, leaving only the two interface descriptors.
    memcpy(raw + sizeof extra_bytes, missing_alt + 9, sizeof missing_alt - 9);
    // Byte 2 of an interface descriptor is its number. The two copied settings start at 34 and 43,
    // so bytes 36 and 45 are changed from 0 to 1.
    raw[sizeof extra_bytes + 2] = 1;      // interface number 1
    raw[sizeof extra_bytes + 9 + 2] = 1;  // both of its settings
    // Byte 4 of the configuration descriptor is bNumInterfaces, raised to match the interface just
    // added.
    raw[4] = 2;
    usb_config config = {};
    KT_ASSERT(t, usb_parse_configuration(&udev, 0, &config, raw, sizeof raw) == 0);
    // Setting 2 is the second entry of its interface, so this succeeds only if the search compares
    // the numbers and does not use them as positions.
    usb_altsetting* a = usb_find_alt_setting(&config, 1, 2);
    KT_EXPECT(t, a && a->desc.bInterfaceNumber == 1 && a->desc.bAlternateSetting == 2);
    // The gap at setting 1, an unknown interface number and a null configuration must each give
    // null, not a neighbouring entry.
    KT_EXPECT(t, usb_find_alt_setting(&config, 1, 1) == nullptr);
    KT_EXPECT(t, usb_find_alt_setting(&config, 7, 0) == nullptr);
    KT_EXPECT(t, usb_find_alt_setting(nullptr, 0, 0) == nullptr);
    void* found = nullptr;
    KT_EXPECT_EQ(t, __usb_get_extra_descriptor(config.extra, config.extralen, 0x21, &found), 0);
    KT_EXPECT(t, found == config.extra);
    usb_altsetting* a0 = usb_find_alt_setting(&config, 0, 0);
    KT_ASSERT(t, a0);
    KT_EXPECT_EQ(t, __usb_get_extra_descriptor(a0->extra, a0->extralen, 0x24, &found), 0);
    // Type 0x21 is present only among the extra bytes of the configuration. A search in those of
    // the setting must therefore fail with -1 and not stray into another level.
    KT_EXPECT_EQ(t, __usb_get_extra_descriptor(a0->extra, a0->extralen, 0x21, &found), -1);
    // The first length, 1, is shorter than the two-byte header. A well-formed descriptor of the
    // wanted type follows at offset 2, but the walk must stop before it. The 33 in the message is
    // 0x21 in decimal.
    static u8 bogus[] = {1, 0x21, 4, 0x21, 0, 0};
    int before = log_count("usbcore: bogus descriptor, type 33 length 1");
    KT_EXPECT_EQ(t, __usb_get_extra_descriptor(bogus, sizeof bogus, 0x21, &found), -1);
    KT_EXPECT_EQ(t, log_count("usbcore: bogus descriptor, type 33 length 1") - before, 1);
    for (int i = 0; i < USB_MAXINTERFACES; ++i)
        if (config.intf_cache[i]) kref_put(&config.intf_cache[i]->ref, usb_release_interface_cache);
    put_device(&udev.dev);
}

// The configuration a new device gets: RNDIS first of several is passed
// over, alone it is taken; a configuration the port cannot power is
// rejected and counted, and with none left there is no choice.
KTEST_SUITE(configuration_choice) {
    static usb_device udev;
    device_initialize(&udev.dev);
    udev.dev.release = no_release;
    KT_ASSERT(t, dev_set_name(&udev.dev, "ktest-choice") == 0);
    udev.speed = USB_SPEED_HIGH;
    udev.bus_mA = 500;
    // Three complete sets of 18 bytes, one interface each, with configuration values 1, 2 and 3,
    // so the number returned tells which was chosen. At 2 mA per unit the first two ask for 100 mA
    // and the last, with 250, for 500 mA.
    static const u8 rndis[] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 2, 2, 0xff, 0};
    static const u8 cdc[] = {9, 2, 18, 0, 1, 2, 0, 0x80, 50, 9, 4, 0, 0, 0, 2, 6, 0, 0};
    static const u8 hungry[] = {9, 2, 18, 0, 1, 3, 0, 0x80, 250, 9, 4, 0, 0, 0, 8, 6, 0x50, 0};
    static usb_config configs[2];
    static u8 raw[2][18];
    // Parses one or two sets into the shared device, asks for a choice and cleans up. A null
    // second set ends the loop early and gives a count of 1.
    auto choose = [&](const u8* a, const u8* b, u16 mA) {
        // Without the clearing, a slot unused in this run would still hold a cache pointer
        // released in the previous one.
        memset(configs, 0, sizeof configs);
        const u8* sets[2] = {a, b};
        int n = 0;
        for (; n < 2 && sets[n]; ++n) {
            memcpy(raw[n], sets[n], 18);
            // The value -100 lies outside both the configuration values and the -1 for no choice,
            // so a failed parse cannot pass for either result.
            if (usb_parse_configuration(&udev, n, &configs[n], raw[n], 18)) return -100;
        }
        udev.config = configs;
        udev.descriptor.bNumConfigurations = u8(n);
        udev.bus_mA = mA;
        // The result is kept in a local because the trees it was chosen from are released before
        // returning.
        int c = usb_choose_configuration(&udev);
        // Slot 0 is enough, as each of the sets has a single interface.
        for (auto& cf : configs)
            if (cf.intf_cache[0]) kref_put(&cf.intf_cache[0]->ref, usb_release_interface_cache);
        udev.config = nullptr;
        return c;
    };
    KT_EXPECT_EQ(t, choose(rndis, cdc, 500), 2);
    KT_EXPECT_EQ(t, choose(rndis, nullptr, 500), 1);
    const int rejected = log_count("rejected 1 configuration due to insufficient available bus power");
    const int none = log_count("no configuration chosen from 1 choice");
    // The set asks for 500 mA and the port offers 100, so nothing is left to choose from.
    KT_EXPECT_EQ(t, choose(hungry, nullptr, 100), -1);
    KT_EXPECT_EQ(t, log_count("rejected 1 configuration due to insufficient available bus power") - rejected, 1);
    KT_EXPECT_EQ(t, log_count("no configuration chosen from 1 choice") - none, 1);
    // The first set is over the limit and the second needs exactly 100 mA, so this also checks
    // that a need equal to the supply is accepted.
    KT_EXPECT_EQ(t, choose(hungry, cdc, 100), 2);
    put_device(&udev.dev);
}
