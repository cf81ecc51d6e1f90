// The platform bus: naming, resource claiming, matching by name, id table or
// override, and the driver-side wrappers.
#include <ulvek/export.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/idr.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/platform_device.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/page.h>

#include "base.h"

device platform_bus = {.init_name = "platform"};

namespace {

constinit ida platform_devid_ida = IDA_INIT;

struct platform_object {
    platform_device pdev;
    char name[];
};

void platform_device_release(device* dev) {
    auto* pa = container_of(dev, platform_object, pdev.dev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource_);
    kfree(pa->pdev.driver_override);
    kfree(pa);
}

const platform_device_id* platform_match_id(const platform_device_id* id, platform_device* pdev) {
    for (; id->name[0]; ++id) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
    }
    return nullptr;
}

int platform_match(device* dev, device_driver* drv) {
    platform_device* pdev = to_platform_device(dev);
    platform_driver* pdrv = to_platform_driver(drv);
    if (pdev->driver_override) return strcmp(pdev->driver_override, drv->name) == 0;
    if (pdrv->id_table) return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(device* dev, kobj_uevent_env* env) {
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
}

int platform_drv_probe(device* _dev) {
    platform_driver* drv = to_platform_driver(_dev->driver);
    platform_device* dev = to_platform_device(_dev);
    int ret = drv->probe(dev);
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

int platform_drv_probe_fail(device*) { return -ENXIO; }

int platform_drv_remove(device* _dev) {
    return to_platform_driver(_dev->driver)->remove(to_platform_device(_dev));
}

void platform_drv_shutdown(device* _dev) { to_platform_driver(_dev->driver)->shutdown(to_platform_device(_dev)); }

// The legacy callbacks of drivers without power-management operations.
int platform_legacy(device* dev, int (*device_driver::*)(device*), int event) {
    device_driver* drv = dev->driver;
    if (!drv) return 0;
    platform_driver* pdrv = to_platform_driver(drv);
    platform_device* pdev = to_platform_device(dev);
    if (event >= 0) return pdrv->suspend ? pdrv->suspend(pdev, pm_message{event}) : 0;
    return pdrv->resume ? pdrv->resume(pdev) : 0;
}

int pm_slot(device* dev, int (*dev_pm_ops::*slot)(device*), int event) {
    device_driver* drv = dev->driver;
    if (!drv) return 0;
    if (drv->pm) return drv->pm->*slot ? (drv->pm->*slot)(dev) : 0;
    return platform_legacy(dev, nullptr, event);
}

constexpr int PM_RESUME = -1;  // the legacy resume member, not a suspend event
int platform_pm_suspend(device* d) { return pm_slot(d, &dev_pm_ops::suspend, PM_EVENT_SUSPEND); }
int platform_pm_resume(device* d) { return pm_slot(d, &dev_pm_ops::resume, PM_RESUME); }
int platform_pm_freeze(device* d) { return pm_slot(d, &dev_pm_ops::freeze, PM_EVENT_FREEZE); }
int platform_pm_thaw(device* d) { return pm_slot(d, &dev_pm_ops::thaw, PM_RESUME); }
int platform_pm_poweroff(device* d) { return pm_slot(d, &dev_pm_ops::poweroff, PM_EVENT_HIBERNATE); }
int platform_pm_restore(device* d) { return pm_slot(d, &dev_pm_ops::restore, PM_RESUME); }

const dev_pm_ops platform_dev_pm_ops = {
    .suspend = platform_pm_suspend,
    .resume = platform_pm_resume,
    .freeze = platform_pm_freeze,
    .thaw = platform_pm_thaw,
    .poweroff = platform_pm_poweroff,
    .restore = platform_pm_restore,
    .runtime_suspend = pm_generic_runtime_suspend,
    .runtime_resume = pm_generic_runtime_resume,
};

// Every resource that went into a tree, its own or a default one, comes
// out again, newest first.
void release_claimed(platform_device* pdev, unsigned upto) {
    while (upto-- > 0) {
        resource* r = &pdev->resource_[upto];
        if (r->parent) ignore_result(release_resource(r));
    }
}

long modalias_show(device* dev, device_attr*, char* buf) { return platform_modalias_show(dev, buf); }
long driver_override_show(device* dev, device_attr*, char* buf) {
    const char* o = to_platform_device(dev)->driver_override;
    return snprintf(buf, PAGE_SIZE, "%s\n", o ? o : "(null)");
}
long driver_override_store(device* dev, device_attr*, const char* buf, size_t count) {
    return platform_driver_override_store(dev, buf, count);
}
device_attr dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attr dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};
attribute* platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
const attribute_group platform_dev_group = {.name = nullptr, .is_visible = nullptr, .attrs = platform_dev_attrs,
                                            .bin_attrs = nullptr};
const attribute_group* platform_dev_groups[] = {&platform_dev_group, nullptr};

}  // namespace

bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .pm = &platform_dev_pm_ops,
};

long platform_modalias_show(device* dev, char* buf) {
    int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
    return len > static_cast<int>(PAGE_SIZE) - 1 ? PAGE_SIZE - 1 : len;
}

long platform_driver_override_store(device* dev, const char* buf, size_t count) {
    platform_device* pdev = to_platform_device(dev);
    if (count > PAGE_SIZE) return -EINVAL;
    char* driver_override = kstrndup(buf, count, gfp_kernel);
    if (!driver_override) return -ENOMEM;
    if (char* cp = strchr(driver_override, '\n')) *cp = '\0';
    char* old = pdev->driver_override;
    if (driver_override[0]) {
        pdev->driver_override = driver_override;
    } else {
        kfree(driver_override);
        pdev->driver_override = nullptr;
    }
    kfree(old);
    return count;
}

platform_device* platform_device_alloc(const char* name, int id) {
    size_t len = strlen(name) + 1;
    auto* pa = static_cast<platform_object*>(kzalloc(sizeof(platform_object) + len, gfp_kernel));
    if (!pa) return nullptr;
    memcpy(pa->name, name, len);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_release;
    return &pa->pdev;
}

int platform_device_add_resources(platform_device* pdev, const resource* res, unsigned num) {
    resource* r = nullptr;
    if (res) {
        r = static_cast<resource*>(kmemdup(res, sizeof(resource) * num, gfp_kernel));
        if (!r) return -ENOMEM;
    }
    kfree(pdev->resource_);
    pdev->resource_ = r;
    pdev->num_resources = num;
    return 0;
}

int platform_device_add_data(platform_device* pdev, const void* data, size_t size) {
    void* d = nullptr;
    if (data) {
        d = kmemdup(data, size, gfp_kernel);
        if (!d) return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

int platform_device_add(platform_device* pdev) {
    if (!pdev) return -EINVAL;
    if (!pdev->dev.parent) pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    int ret;
    switch (pdev->id) {
    default:
        ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PDEV_ID_NONE:
        ret = dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PDEV_ID_AUTO:
        ret = ida_simple_get(&platform_devid_ida, 0, 0, gfp_kernel);
        if (ret < 0) return ret;
        pdev->id = ret;
        pdev->id_auto = true;
        ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }
    unsigned i = 0;
    if (ret) goto failed;
    for (; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource_[i];
        if (!r->name) r->name = dev_name(&pdev->dev);
        resource* p = r->parent;
        if (!p) {
            if (resource_type_of(r) == IORESOURCE_MEM)
                p = &iomem_resource;
            else if (resource_type_of(r) == IORESOURCE_IO)
                p = &ioport_resource;
        }
        if (p && insert_resource(p, r)) {
            dev_err(&pdev->dev, "failed to claim resource %d\n", i);
            ret = -EBUSY;
            goto failed;
        }
    }
    ret = device_add(&pdev->dev);
    if (ret == 0) return 0;
failed:
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id = PDEV_ID_AUTO;
    }
    release_claimed(pdev, i);
    return ret;
}

int platform_device_register(platform_device* pdev) {
    device_initialize(&pdev->dev);
    return platform_device_add(pdev);
}

int platform_add_devices(platform_device** devs, int num) {
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0) platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

platform_device* platform_device_register_full(const platform_device_info* info) {
    platform_device* pdev = platform_device_alloc(info->name, info->id);
    if (!pdev) return static_cast<platform_device*>(ERR_PTR(-ENOMEM));
    pdev->dev.parent = info->parent;
    int ret = 0;
    if (info->dma_mask) {
        pdev->dev.dma_mask = static_cast<u64*>(kmalloc(sizeof(u64), gfp_kernel));
        if (!pdev->dev.dma_mask) ret = -ENOMEM;
        else {
            *pdev->dev.dma_mask = info->dma_mask;
            pdev->dev.coherent_dma_mask = info->dma_mask;
        }
    }
    if (!ret) ret = platform_device_add_resources(pdev, info->res, info->num_res);
    if (!ret) ret = platform_device_add_data(pdev, info->data, info->size_data);
    if (!ret) ret = platform_device_add(pdev);
    if (ret) {
        kfree(pdev->dev.dma_mask);
        platform_device_put(pdev);
        return static_cast<platform_device*>(ERR_PTR(ret));
    }
    return pdev;
}
EXPORT_SYMBOL(platform_device_register_full);

void platform_device_del(platform_device* pdev) {
    if (!pdev) return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id = PDEV_ID_AUTO;
    }
    release_claimed(pdev, pdev->num_resources);
}

void platform_device_put(platform_device* pdev) {
    if (pdev) put_device(&pdev->dev);
}

void platform_device_unregister(platform_device* pdev) {
    platform_device_del(pdev);
    platform_device_put(pdev);
}
EXPORT_SYMBOL(platform_device_unregister);

resource* platform_get_resource(platform_device* dev, unsigned type, unsigned num) {
    for (unsigned i = 0; i < dev->num_resources; i++) {
        resource* r = &dev->resource_[i];
        if (type == resource_type_of(r) && num-- == 0) return r;
    }
    return nullptr;
}

resource* platform_get_resource_byname(platform_device* dev, unsigned type, const char* name) {
    for (unsigned i = 0; i < dev->num_resources; i++) {
        resource* r = &dev->resource_[i];
        if (!r->name) continue;
        if (type == resource_type_of(r) && strcmp(r->name, name) == 0) return r;
    }
    return nullptr;
}

int platform_get_irq(platform_device* dev, unsigned num) {
    resource* r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    return r ? static_cast<int>(r->start) : -ENXIO;
}

int platform_get_irq_byname(platform_device* dev, const char* name) {
    resource* r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    return r ? static_cast<int>(r->start) : -ENXIO;
}

int __platform_driver_register(platform_driver* drv, module* owner) {
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    if (drv->probe) drv->driver.probe = platform_drv_probe;
    if (drv->remove) drv->driver.remove = platform_drv_remove;
    if (drv->shutdown) drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver* drv) { driver_unregister(&drv->driver); }

int __platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*), module* owner) {
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    int retval = __platform_driver_register(drv, owner);
    int code = retval;
    {
        spin_guard guard(&drv->driver.bus->p->klist_drivers.lock);
        drv->probe = nullptr;
        if (code == 0 && list_empty(&drv->driver.p->klist_devices.list)) retval = -ENODEV;
        drv->driver.probe = platform_drv_probe_fail;
    }
    if (code != retval) platform_driver_unregister(drv);
    return retval;
}

platform_device* __platform_create_bundle(platform_driver* driver, int (*probe)(platform_device*),
                                          const resource* res, unsigned n_res, const void* data, size_t size,
                                          module* module) {
    int error = -ENOMEM;
    platform_device* pdev = platform_device_alloc(driver->driver.name, PDEV_ID_NONE);
    if (!pdev) goto err_out;
    error = platform_device_add_resources(pdev, res, n_res);
    if (!error) error = platform_device_add_data(pdev, data, size);
    if (error) goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error) goto err_pdev_put;
    error = __platform_driver_probe(driver, probe, module);
    if (error) goto err_pdev_del;
    return pdev;
err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
err_out:
    return static_cast<platform_device*>(ERR_PTR(error));
}

u64 dma_get_required_mask(device*) {
    u32 low_totalram = ((max_pfn - 1) << PAGE_SHIFT);
    u32 high_totalram = ((max_pfn - 1) >> (32 - PAGE_SHIFT));
    u64 mask;
    if (!high_totalram) {
        low_totalram = rounddown_pow_of_two(low_totalram);
        low_totalram += low_totalram - 1;
        mask = low_totalram;
    } else {
        high_totalram = rounddown_pow_of_two(high_totalram);
        high_totalram += high_totalram - 1;
        mask = ((static_cast<u64>(high_totalram)) << 32) + 0xffffffff;
    }
    return mask;
}

int platform_bus_init() {
    int error = device_register(&platform_bus);
    if (error) return error;
    error = bus_register(&platform_bus_type);
    if (error) device_unregister(&platform_bus);
    return error;
}
