// The usb_storage.quirks parameter: the first entry naming the device
// replaces its letter-settable flags and keeps the others; letters in
// either case, unknown ones ignored; other devices are left alone.
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "drivers/usb/mass-storage/usb_storage.h"

KTEST_SUITE(quirks_parameter) {
    static usb_device udev;
    udev.descriptor.idVendor = 0x22b8;
    udev.descriptor.idProduct = 0x3010;
    const u32 row = us_fl::FIX_CAPACITY | us_fl::SCM_MULT_TARG;
    struct {
        const char* param;
        u32 want;
    } const cases[] = {
        {"22b8:3010:uw", us_fl::SCM_MULT_TARG | us_fl::IGNORE_UAS | us_fl::NO_WP_DETECT},
        {"22B8:3010:UW", us_fl::SCM_MULT_TARG | us_fl::IGNORE_UAS | us_fl::NO_WP_DETECT},
        {"22b8:3010:", us_fl::SCM_MULT_TARG},                                 // empty: letters cleared
        {"22b8:3010:,22b8:3010:c", us_fl::SCM_MULT_TARG},                     // the first entry wins
        {"1234:5678:s,22b8:3010:sr", us_fl::SCM_MULT_TARG | us_fl::SINGLE_LUN | us_fl::IGNORE_RESIDUE},
        {"22b8:3011:s", row},                                                // another device
        {"22b8:3010:z!c", us_fl::SCM_MULT_TARG | us_fl::FIX_CAPACITY},       // unknown letters ignored
        {"xyz,22b8:3010:i", us_fl::SCM_MULT_TARG | us_fl::IGNORE_DEVICE},    // a malformed entry skipped
        {"", row},
    };
    for (auto& c : cases) {
        strlcpy(usb_storage_quirks, c.param, sizeof usb_storage_quirks);
        u32 flags = row;
        usb_stor_adjust_quirks(&udev, &flags);
        KT_EXPECT_EQ(t, flags, c.want);
    }
    usb_storage_quirks[0] = 0;
}
