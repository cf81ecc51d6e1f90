// The SPI bus and its masters: the "spi" bus that binds drivers to devices
// by name, the "spi_master" class of controllers, master registration with
// dynamic bus numbers, devices created on a master's chip selects (from
// board descriptions kept for masters still to come, or by drivers), and
// device set-up against what the master supports.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/spi.h>
#include <ulvek/string.h>
#include <asm/atomic.h>
#include <asm/page.h>

#include "spi_internal.h"

namespace {

// Puts SPI controllers and the devices on their chip selects into the driver model, whichever of a
// board description and its master turns up first. Rows are copied into a list and tried against
// the masters already registered, and a master that registers later walks the same list. Each
// match goes through allocation, a chip-select check, mode set-up and addition to the bus, where a
// driver is matched by name. A device holds a reference on its master and a master one on its
// parent, given back in their release functions. The lists share one mutex, and additions are
// serialised by another.
struct boardinfo {
    list_link list;
    spi_board_info board_info;
};

constinit DEFINE_MUTEX(board_lock);  // guards: board_list, spi_master_list
constinit LIST_HEAD(board_list);
constinit LIST_HEAD(spi_master_list);
constinit DEFINE_MUTEX(spi_add_lock);  // makes the chip-select check and the addition one step
// Dynamic bus numbers count down from here: the first is 32766.
constinit atomic_t dyn_bus_id = {0x7fff};

// Runs when the last reference to a device goes, also for one that spi_add_device refused, so the
// cleanup hook may see a device whose setup hook never ran. The hook comes before the put because
// dropping the reference may free the master that holds it.
void spidev_release(device* dev) {
    spi_device* spi = to_spi_device(dev);
    if (spi->master->cleanup) spi->master->cleanup(spi);
    spi_master_put(spi->master);
    kfree(spi);
}

// The parent pointer lives inside the master, so the parent is put before the memory goes. The
// driver's private area is part of the same allocation and is freed with it.
void spi_master_release(device* dev) {
    spi_master* master = to_spi_master(dev);
    // The parent's reference taken at allocation.
    put_device(master->dev.parent);
    kfree(master);
}

constinit class_ spi_master_class = {.name = "spi_master", .owner = nullptr, .dev_release = spi_master_release};

// Gives the same string as MODALIAS in the uevent, so a device named "foo" reads as "spi:foo" in
// both places. The two formats have to change together.
long modalias_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}
device_attr dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
attribute* spi_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
// With no group name the attribute sits directly in the device's own directory instead of in a
// subdirectory.
const attribute_group spi_dev_group = {.name = nullptr, .is_visible = nullptr, .attrs = spi_dev_attrs,
                                       .bin_attrs = nullptr};
const attribute_group* spi_dev_groups[] = {&spi_dev_group, nullptr};

// The table must end with an entry whose name is empty, as that is the only thing that stops the
// walk. The entry returned is the driver's own, not a copy.
const spi_device_id* spi_match_id(const spi_device_id* id, const spi_device* sdev) {
    for (; id->name[0]; id++)
        if (strcmp(sdev->modalias, id->name) == 0) return id;
    return nullptr;
}

int spi_match_device(device* dev, device_driver* drv) {
    const spi_device* spi = to_spi_device(dev);
    const spi_driver* sdrv = to_spi_driver(drv);
    // A driver with an id table is matched by that table alone: its own name is not tried if no
    // entry fits. Without a table the modalias must equal the driver's name exactly.
    if (sdrv->id_table) return !!spi_match_id(sdrv->id_table, spi);
    return strcmp(spi->modalias, drv->name) == 0;
}

int spi_uevent(device* dev, kobj_uevent_env* env) {
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias) ? -ENOMEM : 0;
}

// Legacy sleep hooks take the power message; drivers with power
// operations get the generic path.
int spi_legacy_suspend(device* dev, pm_message_t mesg) {
    // A device with no driver bound, or whose driver lacks the hook, counts as suspended
    // successfully, so it does not hold up the sleep of the system.
    spi_driver* drv = dev->driver ? to_spi_driver(dev->driver) : nullptr;
    return drv && drv->suspend ? drv->suspend(to_spi_device(dev), mesg) : 0;
}
int spi_legacy_resume(device* dev) {
    spi_driver* drv = dev->driver ? to_spi_driver(dev->driver) : nullptr;
    return drv && drv->resume ? drv->resume(to_spi_device(dev)) : 0;
}
// This choice is made per driver, not per hook: once a driver has a pm table, its legacy suspend
// and resume are not called from here, even if the table leaves an operation out.
bool has_pm_ops(device* dev) { return dev->driver && dev->driver->pm; }
int spi_pm_suspend(device* dev) { return has_pm_ops(dev) ? pm_generic_suspend(dev) : spi_legacy_suspend(dev, PMSG_SUSPEND); }
int spi_pm_resume(device* dev) { return has_pm_ops(dev) ? pm_generic_resume(dev) : spi_legacy_resume(dev); }
int spi_pm_freeze(device* dev) { return has_pm_ops(dev) ? pm_generic_freeze(dev) : spi_legacy_suspend(dev, PMSG_FREEZE); }
int spi_pm_thaw(device* dev) { return has_pm_ops(dev) ? pm_generic_thaw(dev) : spi_legacy_resume(dev); }
int spi_pm_poweroff(device* dev) {
    return has_pm_ops(dev) ? pm_generic_poweroff(dev) : spi_legacy_suspend(dev, PMSG_HIBERNATE);
}
int spi_pm_restore(device* dev) { return has_pm_ops(dev) ? pm_generic_restore(dev) : spi_legacy_resume(dev); }

// Runtime power management has no legacy fallback, unlike the sleep operations.
constexpr dev_pm_ops spi_pm = {
    .suspend = spi_pm_suspend,
    .resume = spi_pm_resume,
    .freeze = spi_pm_freeze,
    .thaw = spi_pm_thaw,
    .poweroff = spi_pm_poweroff,
    .restore = spi_pm_restore,
    .runtime_suspend = pm_generic_runtime_suspend,
    .runtime_resume = pm_generic_runtime_resume,
};

int spi_drv_probe(device* dev) {
    spi_driver* sdrv = to_spi_driver(dev->driver);
    // Only a deferral stops the probe here, to be tried again later. Any other result of the
    // attach is ignored, so the driver is still probed when no power domain could be attached.
    int ret = dev_pm_domain_attach(dev, true);
    if (ret == -EPROBE_DEFER) return ret;
    ret = sdrv->probe(to_spi_device(dev));
    // A failed probe leaves the device unbound, so the attach is undone here; after a successful
    // one spi_drv_remove does it.
    if (ret) dev_pm_domain_detach(dev, true);
    return ret;
}

int spi_drv_remove(device* dev) {
    // The driver lets go of the device first, while its power domain is still attached, in the
    // reverse order of the probe.
    int ret = to_spi_driver(dev->driver)->remove(to_spi_device(dev));
    dev_pm_domain_detach(dev, true);
    return ret;
}

void spi_drv_shutdown(device* dev) { to_spi_driver(dev->driver)->shutdown(to_spi_device(dev)); }

// Creates the device a board row describes on a master of its bus.
void spi_match_master_to_boardinfo(spi_master* master, const spi_board_info* bi) {
    if (master->bus_num != bi->bus_num) return;
    if (!spi_new_device(master, bi)) dev_err(master->dev.parent, "can't create new device for %s\n", bi->modalias);
}

// A non-zero result ends the bus walk and becomes its return value, which spi_add_device takes as
// "in use". Chip selects are numbered per master, so spi0.1 and spi1.1 do not clash.
int spi_dev_check(device* dev, void* data) {
    spi_device* spi = to_spi_device(dev);
    spi_device* new_spi = static_cast<spi_device*>(data);
    if (spi->master == new_spi->master && spi->chip_select == new_spi->chip_select) return -EBUSY;
    return 0;
}

int spi_master_match_busnum(device* dev, const void* data) {
    return to_spi_master(dev)->bus_num == *static_cast<const u16*>(data);
}

// Returning 0 keeps the walk going, so that one call covers all the children.
int unregister_child(device* dev, void*) {
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

void devm_spi_unregister(device*, void* res) { spi_unregister_master(*static_cast<spi_master**>(res)); }

}  // namespace

extern "C" {

constinit bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
    .pm = &spi_pm,
};

spi_master* spi_alloc_master(device* dev, unsigned size) {
    if (!dev) return nullptr;
    // One zeroed block holds the master and, right behind it, size bytes for the driver. The
    // driver data is set to &master[1], the first byte after the structure.
    auto* master = static_cast<spi_master*>(kzalloc(sizeof(spi_master) + size, gfp_kernel));
    if (!master) return nullptr;
    device_initialize(&master->dev);
    // A negative number asks registration to pick one; a driver with a fixed bus number sets it
    // before registering. The single chip select is a default too, which leaves only chip select 0
    // usable until the driver raises it.
    master->bus_num = -1;
    master->num_chipselect = 1;
    master->dev.class_ = &spi_master_class;
    master->dev.parent = get_device(dev);
    dev_set_drvdata(&master->dev, &master[1]);
    return master;
}
EXPORT_SYMBOL_GPL(spi_alloc_master);

int spi_register_master(spi_master* master) {
    device* dev = master->dev.parent;
    if (!dev) return -ENODEV;
    if (master->num_chipselect == 0) return -EINVAL;
    if (master->bus_num < 0) master->bus_num = static_cast<s16>(atomic_dec_return(&dyn_bus_id));

    INIT_LIST_HEAD(&master->queue);
    spin_lock_init(&master->queue_lock);
    spin_lock_init(&master->bus_lock_spinlock);
    mutex_init(&master->bus_lock_mutex);
    master->bus_lock_flag = false;
    init_completion(&master->xfer_completion);
    // A driver's own limit has to be set before registration; zero is taken as "not set".
    if (!master->max_dma_len) master->max_dma_len = 0x7fffffff;

    int status = dev_set_name(&master->dev, "spi%u", static_cast<unsigned>(master->bus_num));
    if (!status) status = device_add(&master->dev);
    if (status < 0) return status;

    // A master with its own transfer method does its own queueing; the others get the common
    // queue. That queue is set up before the board rows are matched, since the new devices'
    // drivers may start transfers as soon as they probe.
    if (master->transfer) {
        dev_info(dev, "master is unqueued, this is deprecated\n");
    } else {
        status = spi_master_initialize_queue(master);
        if (status) {
            device_del(&master->dev);
            return status;
        }
    }

    // Listing the master and walking the rows under one lock pairs each row with each master once:
    // a row added earlier is found here, one added later finds the master in the list. The devices
    // are created with board_lock held and take spi_add_lock inside it, so the two must not be
    // nested the other way round.
    mutex_lock(&board_lock);
    list_add_tail(&master->list, &spi_master_list);
    boardinfo* bi;
    list_for_each_entry(bi, &board_list, list) spi_match_master_to_boardinfo(master, &bi->board_info);
    mutex_unlock(&board_lock);
    return 0;
}
EXPORT_SYMBOL_GPL(spi_register_master);

int devm_spi_register_master(device* dev, spi_master* master) {
    // The record is allocated first, so that nothing can fail once the master is registered. It
    // holds just the pointer, which devm_spi_unregister reads back when dev's resources are
    // released.
    auto** ptr = static_cast<spi_master**>(devres_alloc(devm_spi_unregister, sizeof(spi_master*), gfp_kernel));
    if (!ptr) return -ENOMEM;
    int ret = spi_register_master(master);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = master;
    devres_add(dev, ptr);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_spi_register_master);

void spi_unregister_master(spi_master* master) {
    // Teardown runs from the queue outwards. Leaving the list comes before the children are
    // removed, or a board row registered in between could add a new device to a master on its way
    // out.
    if (master->queued && spi_destroy_queue(master)) dev_err(&master->dev, "queue remove failed\n");
    mutex_lock(&board_lock);
    list_del(&master->list);
    mutex_unlock(&board_lock);
    ignore_result(device_for_each_child(&master->dev, nullptr, unregister_child));
    device_unregister(&master->dev);
}
EXPORT_SYMBOL_GPL(spi_unregister_master);

spi_master* spi_busnum_to_master(u16 bus_num) {
    // Nothing is put here, so a reference taken by the class lookup passes to the caller.
    device* dev = class_find_device(&spi_master_class, nullptr, &bus_num, spi_master_match_busnum);
    return dev ? to_spi_master(dev) : nullptr;
}
EXPORT_SYMBOL_GPL(spi_busnum_to_master);

int spi_master_suspend(spi_master* master) {
    // A master that does its own queueing has nothing to stop here, and its driver must quiesce
    // it.
    if (!master->queued) return 0;
    int ret = spi_stop_queue(master);
    if (ret) dev_err(&master->dev, "queue stop failed\n");
    return ret;
}
EXPORT_SYMBOL_GPL(spi_master_suspend);

int spi_master_resume(spi_master* master) {
    if (!master->queued) return 0;
    int ret = spi_start_queue(master);
    if (ret) dev_err(&master->dev, "queue restart failed\n");
    return ret;
}
EXPORT_SYMBOL_GPL(spi_master_resume);

spi_device* spi_alloc_device(spi_master* master) {
    // This reference keeps the master alive as long as the device. Until device_initialize has run
    // there is no release function to rely on, so the failure path below puts it by hand.
    if (!spi_master_get(master)) return nullptr;
    auto* spi = static_cast<spi_device*>(kzalloc(sizeof(spi_device), gfp_kernel));
    if (!spi) {
        spi_master_put(master);
        return nullptr;
    }
    spi->master = master;
    spi->dev.parent = &master->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spidev_release;
    // Means "no GPIO chip select"; spi_add_device replaces it if the master has a table of them.
    spi->cs_gpio = -ENOENT;
    device_initialize(&spi->dev);
    return spi;
}
EXPORT_SYMBOL_GPL(spi_alloc_device);

int spi_add_device(spi_device* spi) {
    spi_master* master = spi->master;
    device* dev = master->dev.parent;
    // Also bounds the index into cs_gpios further down. With num_chipselect 4, chip selects 0 to 3
    // pass and 4 is refused.
    if (spi->chip_select >= master->num_chipselect) {
        dev_err(dev, "cs%d >= max %d\n", spi->chip_select, master->num_chipselect);
        return -EINVAL;
    }
    int status = dev_set_name(&spi->dev, "%s.%u", dev_name(&master->dev), spi->chip_select);
    if (status) return status;

    // Held until return, so that two callers cannot both find the same chip select free. The new
    // device is not on the bus yet and so cannot clash with itself.
    mutex_guard guard(&spi_add_lock);
    if (bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check)) {
        dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
        return -EBUSY;
    }
    if (master->cs_gpios) spi->cs_gpio = master->cs_gpios[spi->chip_select];
    // Set-up comes before device_add, because adding the device can bind a driver at once, and
    // that driver expects mode, word size and speed to be settled.
    status = spi_setup(spi);
    if (status < 0) {
        dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
        return status;
    }
    status = device_add(&spi->dev);
    if (status < 0) dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
    return status;
}
EXPORT_SYMBOL_GPL(spi_add_device);

spi_device* spi_new_device(spi_master* master, const spi_board_info* chip) {
    spi_device* proxy = spi_alloc_device(master);
    if (!proxy) return nullptr;
    // Only warns: a name that is too long is cut by the strlcpy below and may then match no
    // driver.
    WARN_ON(strnlen(chip->modalias, sizeof(chip->modalias)) >= sizeof(proxy->modalias));
    proxy->chip_select = static_cast<u8>(chip->chip_select);
    proxy->max_speed_hz = chip->max_speed_hz;
    proxy->mode = chip->mode;
    proxy->irq = chip->irq;
    strlcpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
    // Only the pointer is taken, so the board's platform data must outlive the device.
    proxy->dev.platform_data = const_cast<void*>(chip->platform_data);
    proxy->controller_data = chip->controller_data;
    proxy->controller_state = nullptr;
    if (spi_add_device(proxy) < 0) {
        // Once initialised, the device is given up by a put and not by kfree, so that its release
        // function also returns the master's reference.
        spi_dev_put(proxy);
        return nullptr;
    }
    return proxy;
}
EXPORT_SYMBOL_GPL(spi_new_device);

int spi_setup(spi_device* spi) {
    u16 mode = spi->mode;
    if (((mode & SPI_TX_DUAL) && (mode & SPI_TX_QUAD)) || ((mode & SPI_RX_DUAL) && (mode & SPI_RX_QUAD))) {
        dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
        return -EINVAL;
    }
    if ((mode & SPI_3WIRE) && (mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD))) return -EINVAL;
    constexpr u16 multi = SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD;
    u16 bad = mode & ~spi->master->mode_bits;
    // Extra data lines only add speed, so unsupported ones are dropped and the device falls back
    // to single-line transfers. Any other unsupported bit changes the signalling and is refused.
    // For example, quad receive on a master without it is cleared with a warning, while an
    // unsupported clock polarity gives -EINVAL.
    if (bad & multi) {
        dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", bad & multi);
        spi->mode &= static_cast<u16>(~(bad & multi));
        bad &= static_cast<u16>(~multi);
    }
    if (bad) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
        return -EINVAL;
    }
    // Zero means "not given": 8-bit words and the master's top speed are filled in before the
    // setup hook sees the device.
    if (!spi->bits_per_word) spi->bits_per_word = 8;
    if (!spi->max_speed_hz) spi->max_speed_hz = spi->master->max_speed_hz;
    return spi->master->setup ? spi->master->setup(spi) : 0;
}
EXPORT_SYMBOL_GPL(spi_setup);

int spi_register_board_info(const spi_board_info* info, unsigned n) {
    if (!n) return -EINVAL;
    // The rows are allocated as one array but linked one by one, and they stay listed for masters
    // still to come, so a single row must not be freed. Each is a copy, which lets the caller's
    // table go away, though not the data it points to.
    auto* bi = static_cast<boardinfo*>(kcalloc(n, sizeof(boardinfo), gfp_kernel));
    if (!bi) return -ENOMEM;
    for (unsigned i = 0; i < n; i++, bi++, info++) {
        bi->board_info = *info;
        mutex_guard guard(&board_lock);
        list_add_tail(&bi->list, &board_list);
        spi_master* master;
        list_for_each_entry(master, &spi_master_list, list) spi_match_master_to_boardinfo(master, &bi->board_info);
    }
    return 0;
}

int spi_register_driver(spi_driver* sdrv) {
    // A wrapper is installed only where the driver has the matching hook, which is why the
    // wrappers call it without a null check.
    sdrv->driver.bus = &spi_bus_type;
    if (sdrv->probe) sdrv->driver.probe = spi_drv_probe;
    if (sdrv->remove) sdrv->driver.remove = spi_drv_remove;
    if (sdrv->shutdown) sdrv->driver.shutdown = spi_drv_shutdown;
    return driver_register(&sdrv->driver);
}
EXPORT_SYMBOL_GPL(spi_register_driver);

const spi_device_id* spi_get_device_id(const spi_device* sdev) {
    const device_driver* drv = sdev->dev.driver;
    // An unbound device has no table to look in. Null also comes back when the driver was matched
    // by its name alone, so drivers without an id table must expect it.
    if (!drv) return nullptr;
    const spi_driver* sdrv = container_of(drv, spi_driver, driver);
    return sdrv->id_table ? spi_match_id(sdrv->id_table, sdev) : nullptr;
}
EXPORT_SYMBOL_GPL(spi_get_device_id);

}  // extern "C"

EXPORT_SYMBOL_GPL(spi_bus_type);

namespace {

// The bus and the class have to exist before a driver or master registers, hence the early
// initcall. Each failure undoes the steps already done, in reverse order.
int __init spi_init() {
    int status = spi_buffer_init();
    if (status) return status;
    status = bus_register(&spi_bus_type);
    if (status < 0) {
        spi_buffer_exit();
        return status;
    }
    status = class_register(&spi_master_class);
    if (status < 0) {
        bus_unregister(&spi_bus_type);
        spi_buffer_exit();
        return status;
    }
    return 0;
}
postcore_initcall(spi_init);

}  // namespace
