// The platform bus: on-chip devices the board code declares by name,
// instance number and resources, and the drivers that bind to them.
#pragma once

#include <ulvek/device.h>
#include <ulvek/ioport.h>
#include <ulvek/module.h>

constexpr int PDEV_ID_NONE = -1;
constexpr int PDEV_ID_AUTO = -2;
constexpr unsigned PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    u32 driver_data;
};
static_assert(sizeof(platform_device_id) == 24);

struct platform_device {
    const char* name;
    int id;
    bool id_auto;
    device dev;
    u32 num_resources;
    resource* resource_;
    const platform_device_id* id_entry;
    char* driver_override;
    void* mfd_cell;
};

struct platform_driver {
    int (*probe)(platform_device* pdev);
    int (*remove)(platform_device* pdev);
    void (*shutdown)(platform_device* pdev);
    int (*suspend)(platform_device* pdev, pm_message_t state);
    int (*resume)(platform_device* pdev);
    device_driver driver;
    const platform_device_id* id_table;
    bool prevent_deferred_probe;
};

struct platform_device_info {
    device* parent;
    const char* name;
    int id;
    const resource* res;
    unsigned num_res;
    const void* data;
    size_t size_data;
    u64 dma_mask;
};

static inline platform_device* to_platform_device(device* dev) { return container_of(dev, platform_device, dev); }
static inline platform_driver* to_platform_driver(device_driver* drv) { return container_of(drv, platform_driver, driver); }
static inline void* platform_get_drvdata(const platform_device* pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(platform_device* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }

extern "C" {
extern device platform_bus;
extern bus_type platform_bus_type;

platform_device* platform_device_alloc(const char* name, int id);
__must_check int platform_device_add_resources(platform_device* pdev, const resource* res, unsigned num);
__must_check int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
__must_check int platform_device_add(platform_device* pdev);
__must_check int platform_device_register(platform_device* pdev);
__must_check int platform_add_devices(platform_device** devs, int num);
platform_device* platform_device_register_full(const platform_device_info* info);
void platform_device_del(platform_device* pdev);
void platform_device_unregister(platform_device* pdev);
void platform_device_put(platform_device* pdev);
resource* platform_get_resource(platform_device* dev, unsigned type, unsigned num);
resource* platform_get_resource_byname(platform_device* dev, unsigned type, const char* name);
int platform_get_irq(platform_device* dev, unsigned num);
int platform_get_irq_byname(platform_device* dev, const char* name);
__must_check int __platform_driver_register(platform_driver* drv, module* owner);
void platform_driver_unregister(platform_driver* drv);
__must_check int __platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*), module* owner);
platform_device* __platform_create_bundle(platform_driver* driver, int (*probe)(platform_device*),
                                          const resource* res, unsigned n_res, const void* data, size_t size,
                                          module* owner);
u64 dma_get_required_mask(device* dev);
// The "driver_override" and "modalias" files of a platform device.
long platform_driver_override_store(device* dev, const char* buf, size_t count);
long platform_modalias_show(device* dev, char* buf);
}

#define platform_driver_register(drv) __platform_driver_register((drv), THIS_MODULE)
#define platform_driver_probe(drv, probe) __platform_driver_probe((drv), (probe), THIS_MODULE)

static inline platform_device* platform_device_register_resndata(device* parent, const char* name, int id,
                                                                 const resource* res, unsigned num,
                                                                 const void* data, size_t size) {
    platform_device_info info = {parent, name, id, res, num, data, size, 0};
    return platform_device_register_full(&info);
}
