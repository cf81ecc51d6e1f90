// The inquiry cache's name bookkeeping, which the emulated air never
// orders: which devices are reported as wanting their name asked or as
// pairing the legacy way, and the order names are asked in (being asked
// first, then the strongest signal).
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

#include "../hci_internal.h"
#include "scripted_controller.h"

namespace {

inquiry_info info_of(u8 last) {
    inquiry_info i = {};
    i.bdaddr.b[0] = last;
    i.pscan_rep_mode = 0x01;
    return i;
}

// The last address bytes along the resolve list, as a number: 0x0302 is 2 then 3.
unsigned resolve_order(hci_dev* hdev) {
    unsigned v = 0, shift = 0;
    for (inquiry_entry* e : list_entries<&inquiry_entry::names>(&hdev->discovery.resolve)) {
        v |= unsigned(e->data.bdaddr.b[0]) << shift;
        shift += 8;
    }
    return v;
}

inquiry_entry* want_name(hci_dev* hdev, u8 last, s8 rssi) {
    inquiry_info i = info_of(last);
    hci_inquiry_cache_update(hdev, &i, rssi, 1, false);
    inquiry_entry* e = hci_inquiry_cache_lookup_unknown(hdev, &i.bdaddr);
    if (!e) return nullptr;
    e->name_state = NAME_NEEDED;
    hci_inquiry_cache_update_resolve(hdev, e);
    return e;
}

}  // namespace

KTEST_SUITE(inquiry_cache_flags) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    // SSP mode of this result and of the one before, name known: flags
    struct row {
        u8 ssp, ssp_before;
        bool known;
        u32 flags;
    } static constexpr rows[] = {
        {1, 0xff, false, MGMT_DEV_FOUND_CONFIRM_NAME},
        {0, 0xff, false, MGMT_DEV_FOUND_CONFIRM_NAME | MGMT_DEV_FOUND_LEGACY_PAIRING},
        {1, 0xff, true, 0},
        {1, 0, true, MGMT_DEV_FOUND_LEGACY_PAIRING},  // its earlier result said legacy
        {1, 1, false, MGMT_DEV_FOUND_CONFIRM_NAME},
    };
    for (const row& r : rows) {
        hci_inquiry_cache_flush(hdev);
        inquiry_info i = info_of(1);
        if (r.ssp_before != 0xff) hci_inquiry_cache_update(hdev, &i, -50, r.ssp_before, false);
        KT_EXPECT_EQ(t, hci_inquiry_cache_update(hdev, &i, -50, r.ssp, r.known), r.flags);
        KT_EXPECT_EQ(t, hci_inquiry_cache_lookup_unknown(hdev, &i.bdaddr) != nullptr, !r.known);
    }
    hci_inquiry_cache_flush(hdev);
    hci_free_dev(hdev);
}

KTEST_SUITE(inquiry_cache_resolve_order) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    KT_ASSERT(t, want_name(hdev, 1, -70));
    inquiry_entry* e2 = want_name(hdev, 2, -40);
    KT_ASSERT(t, e2);
    KT_ASSERT(t, want_name(hdev, 3, -60));
    KT_EXPECT_EQ(t, resolve_order(hdev), 0x010302u);
    // The strongest is asked first; the next wanted is the one after it.
    constexpr bdaddr_t any = {};
    KT_EXPECT(t, hci_inquiry_cache_lookup_resolve(hdev, &any, NAME_NEEDED) == e2);
    e2->name_state = NAME_PENDING;
    KT_EXPECT(t, hci_inquiry_cache_lookup_resolve(hdev, &any, NAME_PENDING) == e2);
    KT_EXPECT(t, hci_inquiry_cache_lookup_resolve(hdev, &any, NAME_NEEDED)->data.bdaddr.b[0] == 3);
    // A stronger result for a wanted name moves it up, but not before the
    // one being asked; a result with the name for that one leaves it asked.
    inquiry_info i1 = info_of(1);
    hci_inquiry_cache_update(hdev, &i1, -30, 1, false);
    KT_EXPECT_EQ(t, resolve_order(hdev), 0x030102u);
    inquiry_info i2 = info_of(2);
    KT_EXPECT_EQ(t, hci_inquiry_cache_update(hdev, &i2, -40, 1, true), 0u);
    KT_EXPECT_EQ(t, e2->name_state, NAME_PENDING);
    // A name arriving in a result takes a wanted one off the list.
    inquiry_info i3 = info_of(3);
    hci_inquiry_cache_update(hdev, &i3, -60, 1, true);
    KT_EXPECT_EQ(t, resolve_order(hdev), 0x0102u);
    hci_inquiry_cache_flush(hdev);
    KT_EXPECT(t, list_empty(&hdev->discovery.resolve) && list_empty(&hdev->discovery.unknown));
    hci_free_dev(hdev);
}

// The debug view of the cache: every field of a result, the device's
// simple-pairing mode among them.
KTEST_SUITE(inquiry_cache_view) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    inquiry_info i = info_of(0x0a);
    i.pscan_period_mode = 2;
    i.dev_class[0] = 0x0c, i.dev_class[1] = 0x02, i.dev_class[2] = 0x5a;
    i.clock_offset = 0x1234;
    hci_inquiry_cache_update(hdev, &i, -42, 1, true);
    inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &i.bdaddr);
    KT_ASSERT(t, e);
    e->timestamp = 77;
    char buf[128] = {}, want[128];
    seq_file m;
    seq_init(&m, buf, sizeof buf - 1);
    hci_inquiry_cache_show(hdev, &m);
    snprintf(want, sizeof want, "00:00:00:00:00:0A 1 2 0 0x5a020c 0x1234 -42 1 77\n");
    KT_EXPECT(t, m.count == strlen(want) && !memcmp(buf, want, m.count));
    hci_inquiry_cache_flush(hdev);
    hci_free_dev(hdev);
}

namespace {

// An Extended Inquiry Result from the device ending in `last`, its EIR
// data holding a field of `type` and `len` bytes at `at` (after filler).
void eir_result(hci_dev* hdev, u8 last, unsigned at, u8 len, u8 type) {
    u8 ev[255] = {1};
    ev[1] = last;
    ev[1 + 6] = 0x01;  // page-scan repetition mode
    u8* eir = ev + 1 + 14;
    if (at) eir[0] = static_cast<u8>(at - 1), eir[1] = 0xff;  // a field of filler before it
    eir[at] = len;
    eir[at + 1] = type;
    ctl_event(hdev, 0x2f, ev, sizeof ev);
}

bool name_unknown(hci_dev* hdev, u8 last) {
    inquiry_info i = info_of(last);
    mutex_lock(&hdev->lock);
    bool unknown = hci_inquiry_cache_lookup_unknown(hdev, &i.bdaddr) != nullptr;
    mutex_unlock(&hdev->lock);
    return unknown;
}

}  // namespace

// The name in an Extended Inquiry Result: only a complete-name field that
// ends within the EIR data counts, and without the management interface
// every result counts as named.
KTEST_SUITE(inquiry_cache_eir_name) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_MGMT, &hdev->dev_flags);
    eir_result(hdev, 1, 0, 5, 0x09);
    eir_result(hdev, 2, 0, 5, 0x08);    // a shortened name only
    eir_result(hdev, 3, 236, 9, 0x09);  // runs past the 240 bytes
    KT_EXPECT(t, !name_unknown(hdev, 1));
    KT_EXPECT(t, name_unknown(hdev, 2));
    KT_EXPECT(t, name_unknown(hdev, 3));
    clear_bit(HCI_MGMT, &hdev->dev_flags);
    eir_result(hdev, 4, 0, 5, 0x08);
    KT_EXPECT(t, !name_unknown(hdev, 4));
    mutex_lock(&hdev->lock);
    hci_inquiry_cache_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// However many devices answer an inquiry, the cache keeps at most 255 of
// them (as many as an inquiry request can return); the rest are still
// reported, as wanting their names.
KTEST_SUITE(inquiry_cache_bounded) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    unsigned kept = 0, reported_unnamed = 0;
    for (unsigned n = 0; n < 1000; n++) {
        inquiry_info i = info_of(static_cast<u8>(n));
        i.bdaddr.b[1] = static_cast<u8>(n >> 8);
        u32 flags = hci_inquiry_cache_update(hdev, &i, -50, 1, false);
        reported_unnamed += (flags & MGMT_DEV_FOUND_CONFIRM_NAME) != 0;
    }
    for (inquiry_entry* e : list_entries<&inquiry_entry::all>(&hdev->discovery.all)) kept += e != nullptr;
    KT_EXPECT_EQ(t, kept, 255u);
    KT_EXPECT_EQ(t, reported_unnamed, 1000u);
    // An address already kept is still updated.
    inquiry_info first = info_of(0);
    hci_inquiry_cache_update(hdev, &first, -20, 1, true);
    KT_EXPECT(t, hci_inquiry_cache_lookup(hdev, &first.bdaddr)->rssi == -20);
    hci_inquiry_cache_flush(hdev);
    // After a flush the cache fills again.
    inquiry_info again = info_of(7);
    hci_inquiry_cache_update(hdev, &again, -50, 1, false);
    KT_EXPECT(t, hci_inquiry_cache_lookup(hdev, &again.bdaddr) != nullptr);
    hci_inquiry_cache_flush(hdev);
    hci_free_dev(hdev);
}
