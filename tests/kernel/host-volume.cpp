/*
 * Notes the boot option's choice at start-up, then looks the device up anew on each call and
 * returns only its number, having dropped the reference the lookup took.
 */
#include "host-volume.h"

#include <ulvek/async.h>
#include <ulvek/err.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mtd/blktrans.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/string.h>

namespace {

bool on_disk;

int host_volume_setup(char* s) {
    // Any value other than "disk" selects the flash, without a message.
    on_disk = strcmp(s, "disk") == 0;
    return 1;
}

}  // namespace

__setup("host_volume=", host_volume_setup);

dev_t ktest_host_volume() {
    if (on_disk) {
        async_synchronize_full();  // the port's probe
        const dev_t sda = MKDEV(8, 0);
        gendisk* d = get_gendisk(sda);
        if (!d) return 0;
        put_disk(d);
        return sda;
    }
    mtd_device* mtd = get_mtd_device_nm("rootfs");
    if (IS_ERR(mtd)) return 0;
    dev_t dev = MKDEV(MTD_BLOCK_MAJOR, mtd->index);
    put_mtd_device(mtd);
    return dev;
}
