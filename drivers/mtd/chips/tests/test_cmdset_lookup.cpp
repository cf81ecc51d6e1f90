// Handing a probed window to its command set: the sets of the image under
// every id that names them, and a set the image lacks found by its exported
// name "cfi_cmdset_XXXX".
#include <ulvek/export.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>

#include "drivers/mtd/chips/cfi.h"

namespace {

struct set_call {
    flash_map* map;
    int primary;
    int calls;
};
constinit set_call seen = {};
constinit mtd_device found = {};

}  // namespace

// A command set that only this test provides, as a module would.
extern "C" mtd_device* cfi_cmdset_0004(flash_map* map, int primary) {
    seen.map = map;
    seen.primary = primary;
    seen.calls++;
    return &found;
}
EXPORT_SYMBOL(cfi_cmdset_0004);

KTEST_SUITE(command_set_by_name) {
    // Each set is exported under all the ids that name it.
    struct {
        const char* name;
        void* entry;
    } names[] = {
        {"cfi_cmdset_0001", reinterpret_cast<void*>(cfi_cmdset_0001)},
        {"cfi_cmdset_0003", reinterpret_cast<void*>(cfi_cmdset_0001)},
        {"cfi_cmdset_0200", reinterpret_cast<void*>(cfi_cmdset_0001)},
        {"cfi_cmdset_0002", reinterpret_cast<void*>(cfi_cmdset_0002)},
        {"cfi_cmdset_0006", reinterpret_cast<void*>(cfi_cmdset_0002)},
        {"cfi_cmdset_0701", reinterpret_cast<void*>(cfi_cmdset_0002)},
        {"cfi_cmdset_0020", reinterpret_cast<void*>(cfi_cmdset_0020)},
    };
    for (auto& n : names) {
        void* got = __symbol_get(n.name);
        KT_EXPECT(t, got == n.entry);
        if (got) symbol_put_addr(got);
    }

    // The alternate id names a set the image lacks: it is found by name.
    u8 query[64] = {};
    cfi_q_set_u16(query, CFI_Q_PRI_ID, 0x0005);
    cfi_q_set_u16(query, CFI_Q_ALT_ID, 0x0004);
    cfi_probe_info cfi = {};
    cfi.query = query;
    flash_map map = {};
    map.name = "kt-cmdset";
    map.chip_data = &cfi;
    KT_EXPECT(t, check_cmd_set(&map, 0) == &found);
    KT_EXPECT(t, seen.calls == 1 && seen.map == &map && seen.primary == 0);
    // Nothing exports or loads a set for 0x0005: no device.
    KT_EXPECT(t, check_cmd_set(&map, 1) == nullptr);
    KT_EXPECT_EQ(t, seen.calls, 1);
}
