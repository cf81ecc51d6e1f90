// The "physmap-flash" platform driver: each memory resource the board
// declares becomes a flash window, probed by the chip drivers in turn; the
// windows are joined into one device and registered with the board's
// partitions.
#include <asm/ioremap.h>
#include <ulvek/init.h>
#include <ulvek/ioport.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/concat.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

namespace {

constexpr int kMaxResources = 4;

struct physmap_info {
    mtd_device* mtd[kMaxResources];
    mtd_device* cmtd;
    flash_map map[kMaxResources];
    void* mapped[kMaxResources];
    resource* region[kMaxResources];
    spinlock vpp_lock;
    int vpp_refcnt;  // guards: vpp_lock
};

constexpr const char* rom_probe_types[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom"};
constexpr const char* part_probe_types[] = {"cmdlinepart", "RedBoot", "afs", nullptr};

void physmap_set_vpp(flash_map* map, int on) {
    auto* pdev = reinterpret_cast<platform_device*>(map->priv_1);
    auto* pd = static_cast<physmap_board_data*>(dev_get_platdata(&pdev->dev));
    if (!pd->set_vpp) return;
    auto* info = static_cast<physmap_info*>(platform_get_drvdata(pdev));
    unsigned long flags;
    spin_lock_irqsave(&info->vpp_lock, flags);
    if (on) {
        if (++info->vpp_refcnt == 1) pd->set_vpp(pdev, 1);
    } else {
        if (--info->vpp_refcnt == 0) pd->set_vpp(pdev, 0);
    }
    spin_unlock_irqrestore(&info->vpp_lock, flags);
}

int physmap_flash_remove(platform_device* dev) {
    auto* info = static_cast<physmap_info*>(platform_get_drvdata(dev));
    if (!info) return 0;
    auto* pd = static_cast<physmap_board_data*>(dev_get_platdata(&dev->dev));
    if (info->cmtd) {
        ignore_result(mtd_device_unregister(info->cmtd));
        if (info->cmtd != info->mtd[0]) mtd_concat_destroy(info->cmtd);
    }
    for (int i = 0; i < kMaxResources; i++) {
        if (info->mtd[i]) map_destroy(info->mtd[i]);
        if (info->mapped[i]) iounmap(info->mapped[i]);
        if (info->region[i]) release_mem_region(info->region[i]->start, resource_size(info->region[i]));
    }
    if (pd->exit) pd->exit(dev);
    platform_set_drvdata(dev, nullptr);
    kfree(info);
    return 0;
}

int physmap_flash_probe(platform_device* dev) {
    auto* pd = static_cast<physmap_board_data*>(dev_get_platdata(&dev->dev));
    if (!pd) return -ENODEV;
    auto* info = static_cast<physmap_info*>(kzalloc(sizeof(physmap_info), GFP_KERNEL));
    if (!info) return -ENOMEM;
    if (pd->init) {
        int err = pd->init(dev);
        if (err) {
            kfree(info);
            return err;
        }
    }
    platform_set_drvdata(dev, info);
    spin_lock_init(&info->vpp_lock);

    int err = 0, devices = 0;
    for (int i = 0; i < static_cast<int>(dev->num_resources) && i < kMaxResources; i++) {
        const resource* res = platform_get_resource(dev, IORESOURCE_MEM, static_cast<unsigned>(i));
        if (!res) break;
        pr_notice("physmap platform flash device: %.8llx at %.8llx\n",
                  static_cast<unsigned long long>(resource_size(res)), static_cast<unsigned long long>(res->start));
        info->region[i] = request_mem_region(res->start, resource_size(res), dev_name(&dev->dev));
        if (!info->region[i]) {
            dev_err(&dev->dev, "Could not reserve memory region\n");
            err = -ENOMEM;
            goto fail;
        }
        flash_map* map = &info->map[i];
        map->name = dev_name(&dev->dev);
        map->phys = res->start;
        map->size = resource_size(res);
        map->bankwidth = pd->width;
        map->set_vpp = physmap_set_vpp;
        map->priv_1 = reinterpret_cast<unsigned long>(dev);
        map->virt = info->mapped[i] = ioremap_nocache(map->phys, map->size);
        if (!map->virt) {
            dev_err(&dev->dev, "Failed to ioremap flash region\n");
            err = -EIO;
            goto fail;
        }
        if (map->bankwidth != 1 && map->bankwidth != 2 && map->bankwidth != 4) {
            dev_err(&dev->dev, "bank width %d not supported\n", map->bankwidth);
            err = -EINVAL;
            goto fail;
        }
        if (pd->probe_name) {
            info->mtd[i] = do_map_probe(pd->probe_name, map);
        } else {
            for (const char* name : rom_probe_types)
                if ((info->mtd[i] = do_map_probe(name, map))) break;
        }
        if (!info->mtd[i]) {
            dev_err(&dev->dev, "map_probe failed\n");
            err = -ENXIO;
            goto fail;
        }
        info->mtd[i]->owner_module = nullptr;
        info->mtd[i]->device.parent = &dev->dev;
        devices++;
    }
    if (!devices) {
        err = -ENODEV;
        goto fail;
    }
    if (devices == 1) {
        info->cmtd = info->mtd[0];
    } else {
        info->cmtd = mtd_concat_create(info->mtd, devices, dev_name(&dev->dev));
        if (!info->cmtd) {
            err = -ENXIO;
            goto fail;
        }
    }
    ignore_result(mtd_device_parse_register(info->cmtd, pd->parser_names ? pd->parser_names : part_probe_types,
                                            nullptr, pd->part_table, static_cast<int>(pd->part_count)));
    return 0;
fail:
    physmap_flash_remove(dev);
    return err;
}

void physmap_flash_shutdown(platform_device* dev) {
    auto* info = static_cast<physmap_info*>(platform_get_drvdata(dev));
    for (int i = 0; info && i < kMaxResources && info->mtd[i]; i++)
        if (mtd_suspend(info->mtd[i]) == 0) mtd_resume(info->mtd[i]);
}

constinit platform_driver physmap_flash_driver = {
    .probe = physmap_flash_probe,
    .remove = physmap_flash_remove,
    .shutdown = physmap_flash_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "physmap-flash"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init physmap_init() { return platform_driver_register(&physmap_flash_driver); }
device_initcall(physmap_init);

}  // namespace
