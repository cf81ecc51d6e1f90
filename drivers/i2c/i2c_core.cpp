// The I2C core: the bus type "i2c", adapters and their numbers, clients
// and their addresses, driver binding and detection, board descriptions,
// sysfs instantiation and the combined transfer with its retry loop.
#include <asm/irqflags.h>
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/i2c.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/preempt.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

constinit LIST_HEAD(__i2c_board_list);
constinit DECLARE_RWSEM(__i2c_board_lock);  // guards: __i2c_board_list, __i2c_first_dynamic_bus_num
constinit int __i2c_first_dynamic_bus_num;

namespace {

constinit DEFINE_MUTEX(core_lock);  // guards: i2c_adapter_idr, walks over drivers and adapters
constinit DEFINE_IDR(i2c_adapter_idr);
constinit class_compat* i2c_adapter_compat_class;
constinit int i2c_trace_msg;
constinit bool i2c_bus_registered;

// ---- Addresses ----

int check_client_address(u16 flags, u16 address) {
    if (flags & CLIENT_TEN) return address > 0x3ff ? -EINVAL : 0;
    return (address == 0 || address > 0x7f) ? -EINVAL : 0;
}

struct busy_probe {
    u16 address;
    bool bound_only;
};

int client_at(device* dev, void* data) {
    i2c_client* client = i2c_verify_client(dev);
    auto* p = static_cast<busy_probe*>(data);
    if (!client || client->address != p->address) return 0;
    if (p->bound_only && !dev->driver) return 0;
    return -EBUSY;
}

i2c_adapter* parent_adapter(i2c_adapter* adapter) {
    return adapter->dev.parent ? i2c_verify_adapter(adapter->dev.parent) : nullptr;
}

// Down the tree: this adapter's clients and those of every adapter below.
int busy_below(device* dev, void* data) {
    if (i2c_verify_adapter(dev)) return device_for_each_child(dev, data, busy_below);
    return client_at(dev, data);
}

// ---- The bus type ----

const i2c_id_entry* match_id(const i2c_id_entry* id, const i2c_client* client) {
    for (; id && id->name[0]; ++id)
        if (!strcmp(client->name, id->name)) return id;
    return nullptr;
}

int i2c_device_match(device* dev, device_driver* drv) {
    i2c_client* client = i2c_verify_client(dev);
    if (!client) return 0;
    return match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

int i2c_device_uevent(device* dev, kobj_uevent_env* env) {
    return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(dev)->name);
}

int i2c_device_probe(device* dev) {
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver) return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    if (!driver->probe || !driver->id_table) return -ENODEV;
    if (!dev->power.can_wakeup) device_init_wakeup(dev, client->flags & CLIENT_WAKE);
    int err = dev_pm_domain_attach(dev, true);
    if (err == -EPROBE_DEFER) return err;
    bool domain = err == 0;
    err = driver->probe(client, match_id(driver->id_table, client));
    if (err && domain) dev_pm_domain_detach(dev, true);
    return err;
}

int i2c_device_remove(device* dev) {
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver) return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    int status = driver->remove ? driver->remove(client) : 0;
    dev_pm_domain_detach(dev, true);
    return status;
}

void i2c_device_shutdown(device* dev) {
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver) return;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    if (driver->shutdown) driver->shutdown(client);
}

// ---- Attributes ----

long name_show(device* dev, device_attr*, char* buf) {
    i2c_client* client = i2c_verify_client(dev);
    return snprintf(buf, PAGE_SIZE, "%s\n", client ? client->name : to_i2c_adapter(dev)->name);
}

long modalias_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "i2c:%s\n", to_i2c_client(dev)->name);
}

// "%hi" and at most one character after it, which must be a newline.
int parse_address(device* dev, const char* what, const char* text, u16* address) {
    short value;
    char end;
    int res = sscanf(text, "%hi%c", &value, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", what);
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", what);
        return -EINVAL;
    }
    *address = static_cast<u16>(value);
    return 0;
}

long new_device_store(device* dev, device_attr*, const char* buf, size_t count) {
    i2c_adapter* adapter = to_i2c_adapter(dev);
    i2c_board_info info = {};
    const char* blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    if (blank - buf > static_cast<long>(sizeof(info.type)) - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(info.type, buf, blank - buf);
    int err = parse_address(dev, "new_device", blank + 1, &info.addr);
    if (err) return err;
    i2c_client* client = i2c_new_device(adapter, &info);
    if (!client) return -EINVAL;
    {
        mutex_guard guard(&adapter->userspace_clients_lock);
        list_add_tail(&client->link, &adapter->userspace_clients);
    }
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return static_cast<long>(count);
}

long delete_device_store(device* dev, device_attr*, const char* buf, size_t count) {
    i2c_adapter* adapter = to_i2c_adapter(dev);
    u16 address;
    int err = parse_address(dev, "delete_device", buf, &address);
    if (err) return err;
    mutex_guard guard(&adapter->userspace_clients_lock);
    i2c_client* client;
    list_for_each_entry(client, &adapter->userspace_clients, link) {
        if (client->address != address) continue;
        dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->address);
        list_del(&client->link);
        i2c_unregister_device(client);
        return static_cast<long>(count);
    }
    dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return -ENOENT;
}

constinit device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
constinit device_attr dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
constinit device_attr dev_attr_new_device = {{"new_device", 0200}, nullptr, new_device_store};
constinit device_attr dev_attr_delete_device = {{"delete_device", 0200}, nullptr, delete_device_store};

constinit attribute* adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr,
                                        &dev_attr_delete_device.attr, nullptr};
constinit attribute* client_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
const attribute_group adapter_group = {.name = nullptr, .is_visible = nullptr, .attrs = adapter_attrs,
                                       .bin_attrs = nullptr};
const attribute_group client_group = {.name = nullptr, .is_visible = nullptr, .attrs = client_attrs,
                                      .bin_attrs = nullptr};
const attribute_group* adapter_groups[] = {&adapter_group, nullptr};
const attribute_group* client_groups[] = {&client_group, nullptr};

void i2c_client_dev_release(device* dev) { kfree(to_i2c_client(dev)); }
void i2c_adapter_dev_release(device* dev) { complete(&to_i2c_adapter(dev)->released); }

// ---- The dummy driver ----

int dummy_probe(i2c_client*, const i2c_id_entry*) { return 0; }
int dummy_remove(i2c_client*) { return 0; }
const i2c_id_entry dummy_id[] = {{"dummy", 0}, {"", 0}};
constinit i2c_driver dummy_driver = {
    .class_ = 0, .attach_adapter = nullptr, .probe = dummy_probe, .remove = dummy_remove,
    .shutdown = nullptr, .alert = nullptr, .command = nullptr, .driver = {.name = "dummy"},
    .id_table = dummy_id, .detect = nullptr, .address_list = nullptr, .detected_clients = {},
};

// ---- Detection ----

int i2c_default_probe(i2c_adapter* adapter, u16 address) {
    u32 funcs = adapter->ops->functionality ? adapter->ops->functionality(adapter) : 0;
    bool eeprom_range = (address >= 0x30 && address <= 0x37) || (address >= 0x50 && address <= 0x5f);
    int err;
    if (!eeprom_range && (funcs & FUNC_SMBUS_QUICK)) {
        err = i2c_smbus_xfer(adapter, address, 0, SMBUS_WRITE, 0, SMBUS_QUICK, nullptr);
    } else if (funcs & FUNC_SMBUS_READ_BYTE) {
        i2c_smbus_payload payload;
        err = i2c_smbus_xfer(adapter, address, 0, SMBUS_READ, 0, SMBUS_BYTE, &payload);
    } else {
        dev_warn(&adapter->dev, "No suitable probing method supported for address 0x%02X\n", address);
        err = -EOPNOTSUPP;
    }
    return err >= 0;
}

void i2c_detect_address(i2c_client* temp, i2c_driver* driver, int* stop) {
    i2c_adapter* adapter = temp->adapter;
    u16 address = temp->address;
    if (address < 0x08 || address > 0x77) {
        dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", address);
        *stop = 1;
        return;
    }
    if (i2c_check_addr_busy(adapter, address, false)) return;
    if (!i2c_default_probe(adapter, address)) return;
    i2c_board_info info = {};
    info.addr = address;
    int err = driver->detect(temp, &info);
    if (err == -ENODEV) return;
    if (err) {
        *stop = 1;
        return;
    }
    if (!info.type[0]) {
        dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, address);
        return;
    }
    if (adapter->class_ & CLASS_DEPRECATED)
        dev_warn(&adapter->dev,
                 "This adapter will soon drop class based instantiation of devices. Please make sure client 0x%02x "
                 "gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices' for details.\n",
                 info.addr);
    i2c_client* client = i2c_new_device(adapter, &info);
    if (client) list_add_tail(&client->link, &driver->detected_clients);
    else dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
}

void i2c_detect(i2c_adapter* adapter, i2c_driver* driver) {
    if (!driver->detect || !driver->address_list) return;
    if (adapter->class_ == CLASS_DEPRECATED) return;
    if (!(adapter->class_ & driver->class_)) return;
    auto* temp = static_cast<i2c_client*>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!temp) return;
    temp->adapter = adapter;
    int stop = 0;
    for (const u16* a = driver->address_list; *a != ADDR_LIST_END && !stop; ++a) {
        temp->address = *a;
        i2c_detect_address(temp, driver, &stop);
    }
    kfree(temp);
}

void process_new_adapter(i2c_driver* driver, i2c_adapter* adapter) {
    i2c_detect(adapter, driver);
    if (driver->attach_adapter) {
        dev_warn(&adapter->dev, "%s: attach_adapter method is deprecated\n", driver->driver.name);
        dev_warn(&adapter->dev, "Please use another way to instantiate your i2c_client\n");
        driver->attach_adapter(adapter);
    }
}

int __process_new_adapter(device_driver* drv, void* data) {
    process_new_adapter(to_i2c_driver(drv), static_cast<i2c_adapter*>(data));
    return 0;
}

int __process_new_driver(device* dev, void* data) {
    if (i2c_adapter* adapter = i2c_verify_adapter(dev)) process_new_adapter(static_cast<i2c_driver*>(data), adapter);
    return 0;
}

// Unregisters the clients the driver detected on this adapter.
int i2c_do_del_adapter(i2c_driver* driver, i2c_adapter* adapter) {
    i2c_client *client, *next;
    list_for_each_entry_safe(client, next, &driver->detected_clients, link) {
        if (client->adapter != adapter) continue;
        list_del(&client->link);
        i2c_unregister_device(client);
    }
    return 0;
}

int __process_removed_adapter(device_driver* drv, void* data) {
    return i2c_do_del_adapter(to_i2c_driver(drv), static_cast<i2c_adapter*>(data));
}

int __process_removed_driver(device* dev, void* data) {
    if (i2c_adapter* adapter = i2c_verify_adapter(dev)) i2c_do_del_adapter(static_cast<i2c_driver*>(data), adapter);
    return 0;
}

// ---- Adapters ----

void scan_static_board_info(i2c_adapter* adapter) {
    down_read(&__i2c_board_lock);
    i2c_board_entry* entry;
    list_for_each_entry(entry, &__i2c_board_list, link) {
        if (entry->busnum != adapter->number) continue;
        if (!i2c_new_device(adapter, &entry->info))
            dev_err(&adapter->dev, "Can't create device at 0x%02x\n", entry->info.addr);
    }
    up_read(&__i2c_board_lock);
}

void give_number_back(i2c_adapter* adapter) {
    mutex_guard guard(&core_lock);
    idr_remove(&i2c_adapter_idr, adapter->number);
}

int i2c_register_adapter(i2c_adapter* adapter) {
    if (WARN_ON(!i2c_bus_registered)) {
        give_number_back(adapter);
        return -EAGAIN;
    }
    if (!adapter->name[0]) {
        pr_err("i2c-core: Attempt to register an adapter with no name!\n");
        give_number_back(adapter);
        return -EINVAL;
    }
    if (!adapter->ops) {
        pr_err("i2c-core: Attempt to register adapter '%s' with no algo!\n", adapter->name);
        give_number_back(adapter);
        return -EINVAL;
    }
    rt_mutex_init(&adapter->xfer_lock);
    mutex_init(&adapter->userspace_clients_lock);
    INIT_LIST_HEAD(&adapter->userspace_clients);
    init_completion(&adapter->released);
    if (adapter->timeout == 0) adapter->timeout = HZ;

    int err = dev_set_name(&adapter->dev, "i2c-%d", adapter->number);
    if (err) {
        give_number_back(adapter);
        return err;
    }
    adapter->dev.bus = &i2c_bus_type;
    adapter->dev.type = &i2c_adapter_type;
    err = device_register(&adapter->dev);
    if (err) {
        pr_err("i2c-core: Failed to register i2c adapter %s (%d)\n", adapter->name, err);
        put_device(&adapter->dev);
        give_number_back(adapter);
        return err;
    }
    if (class_compat_create_link(i2c_adapter_compat_class, &adapter->dev, adapter->dev.parent))
        dev_warn(&adapter->dev, "Failed to create compatibility class link\n");

    if (i2c_recovery_info* r = adapter->recovery) {
        if (!r->recover_bus) {
            dev_err(&adapter->dev, "No recover_bus() found, not using recovery\n");
            adapter->recovery = nullptr;
        } else if (r->recover_bus == i2c_generic_gpio_recovery) {
            dev_err(&adapter->dev, "Invalid SCL gpio, not using recovery\n");
            adapter->recovery = nullptr;
        } else if (!r->set_scl || !r->get_scl) {
            dev_err(&adapter->dev, "No {get|set}_gpio() found, not using recovery\n");
            adapter->recovery = nullptr;
        }
    }

    if (adapter->number < __i2c_first_dynamic_bus_num) scan_static_board_info(adapter);
    mutex_guard guard(&core_lock);
    ignore_result(bus_for_each_drv(&i2c_bus_type, nullptr, adapter, __process_new_adapter));
    return 0;
}

int unregister_client(device* dev, void* dummies) {
    i2c_client* client = i2c_verify_client(dev);
    if (client && (dummies || strcmp(client->name, "dummy"))) i2c_unregister_device(client);
    return 0;
}

int trace_reg_count(int delta) { return i2c_trace_msg += delta; }

}  // namespace

bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .uevent = nullptr,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};
const device_type i2c_adapter_type = {
    .name = "i2c_adapter", .groups = adapter_groups, .uevent = nullptr, .devnode = nullptr,
    .release = i2c_adapter_dev_release, .pm = nullptr,
};
const device_type i2c_client_type = {
    .name = "i2c_client", .groups = client_groups, .uevent = i2c_device_uevent, .devnode = nullptr,
    .release = i2c_client_dev_release, .pm = nullptr,
};
EXPORT_SYMBOL(i2c_bus_type);
EXPORT_SYMBOL(i2c_adapter_type);
EXPORT_SYMBOL(i2c_client_type);
EXPORT_SYMBOL(__i2c_board_list);
EXPORT_SYMBOL(__i2c_board_lock);
EXPORT_SYMBOL(__i2c_first_dynamic_bus_num);

i2c_adapter* i2c_verify_adapter(device* dev) {
    return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}
EXPORT_SYMBOL(i2c_verify_adapter);

i2c_client* i2c_verify_client(device* dev) { return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr; }
EXPORT_SYMBOL(i2c_verify_client);

i2c_adapter* i2c_root_adapter(i2c_adapter* adapter) {
    while (i2c_adapter* parent = parent_adapter(adapter)) adapter = parent;
    return adapter;
}
EXPORT_SYMBOL(i2c_root_adapter);

// One address space for a whole mux tree: a client on any segment (above,
// below or beside this one) makes the address busy, since every segment's
// traffic reaches the root's wires.
int i2c_check_addr_busy(i2c_adapter* adapter, u16 address, bool bound_only) {
    busy_probe probe = {address, bound_only};
    return device_for_each_child(&i2c_root_adapter(adapter)->dev, &probe, busy_below);
}
EXPORT_SYMBOL(i2c_check_addr_busy);

int i2c_add_adapter(i2c_adapter* adapter) {
    int id;
    {
        mutex_guard guard(&core_lock);
        id = idr_alloc(&i2c_adapter_idr, adapter, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
    }
    if (id < 0) return id;
    adapter->number = id;
    return i2c_register_adapter(adapter);
}
EXPORT_SYMBOL(i2c_add_adapter);

int i2c_add_numbered_adapter(i2c_adapter* adapter) {
    if (adapter->number == -1) return i2c_add_adapter(adapter);
    int id;
    {
        mutex_guard guard(&core_lock);
        id = idr_alloc(&i2c_adapter_idr, adapter, adapter->number, adapter->number + 1, GFP_KERNEL);
    }
    if (id < 0) return id == -ENOSPC ? -EBUSY : id;
    return i2c_register_adapter(adapter);
}
EXPORT_SYMBOL(i2c_add_numbered_adapter);

void i2c_del_adapter(i2c_adapter* adapter) {
    {
        mutex_guard guard(&core_lock);
        if (idr_find(&i2c_adapter_idr, adapter->number) != adapter) {
            pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adapter->name);
            return;
        }
    }
    {
        mutex_guard guard(&core_lock);
        ignore_result(bus_for_each_drv(&i2c_bus_type, nullptr, adapter, __process_removed_adapter));
    }
    {
        mutex_guard guard(&adapter->userspace_clients_lock);
        i2c_client *client, *next;
        list_for_each_entry_safe(client, next, &adapter->userspace_clients, link) {
            list_del(&client->link);
            i2c_unregister_device(client);
        }
    }
    device_for_each_child(&adapter->dev, nullptr, unregister_client);
    device_for_each_child(&adapter->dev, adapter, unregister_client);

    class_compat_remove_link(i2c_adapter_compat_class, &adapter->dev, adapter->dev.parent);
    reinit_completion(&adapter->released);
    device_unregister(&adapter->dev);
    wait_for_completion(&adapter->released);
    {
        mutex_guard guard(&core_lock);
        idr_remove(&i2c_adapter_idr, adapter->number);
    }
    memset(&adapter->dev, 0, sizeof(adapter->dev));
}
EXPORT_SYMBOL(i2c_del_adapter);

i2c_adapter* i2c_get_adapter(int number) {
    mutex_guard guard(&core_lock);
    auto* adapter = static_cast<i2c_adapter*>(number < 0 ? nullptr : idr_find(&i2c_adapter_idr, number));
    if (adapter && adapter->owner && !try_module_get(adapter->owner)) adapter = nullptr;
    return adapter;
}
EXPORT_SYMBOL(i2c_get_adapter);

void i2c_put_adapter(i2c_adapter* adapter) {
    if (adapter && adapter->owner) module_put(adapter->owner);
}
EXPORT_SYMBOL(i2c_put_adapter);

void i2c_lock_adapter(i2c_adapter* adapter) { rt_mutex_lock(&i2c_root_adapter(adapter)->xfer_lock); }
EXPORT_SYMBOL(i2c_lock_adapter);

void i2c_unlock_adapter(i2c_adapter* adapter) { rt_mutex_unlock(&i2c_root_adapter(adapter)->xfer_lock); }
EXPORT_SYMBOL(i2c_unlock_adapter);

int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data)) {
    mutex_guard guard(&core_lock);
    return bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
}
EXPORT_SYMBOL(i2c_for_each_dev);

namespace {

struct client_command {
    unsigned cmd;
    void* arg;
};

int do_client_command(device* dev, void* data) {
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver) return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    auto* c = static_cast<client_command*>(data);
    if (driver->command) driver->command(client, c->cmd, c->arg);
    return 0;
}

}  // namespace

void i2c_clients_command(i2c_adapter* adapter, unsigned cmd, void* arg) {
    client_command c = {cmd, arg};
    device_for_each_child(&adapter->dev, &c, do_client_command);
}
EXPORT_SYMBOL(i2c_clients_command);

// ---- Clients ----

i2c_client* i2c_new_device(i2c_adapter* adapter, const i2c_board_info* info) {
    auto* client = static_cast<i2c_client*>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!client) return nullptr;
    client->adapter = adapter;
    client->dev.platform_data = info->platform_data;
    if (info->archdata) client->dev.archdata = *info->archdata;
    client->flags = info->flags;
    client->address = info->addr;
    client->irq = info->irq;
    strlcpy(client->name, info->type, sizeof(client->name));

    if (check_client_address(client->flags, client->address)) {
        dev_err(&adapter->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & CLIENT_TEN ? 10 : 7,
                client->address);
        kfree(client);
        return nullptr;
    }
    int err = i2c_check_addr_busy(adapter, client->address, false);
    if (!err) {
        client->dev.parent = &adapter->dev;
        client->dev.bus = &i2c_bus_type;
        client->dev.type = &i2c_client_type;
        client->dev.of_node = info->of_node;
        u16 shown = client->flags & CLIENT_TEN ? client->address | 0xa000 : client->address;
        err = dev_set_name(&client->dev, "%d-%04x", adapter->number, shown);
        if (!err) {
            err = device_register(&client->dev);
            if (!err) return client;
            dev_err(&adapter->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
                    client->address, err);
            // The device's release frees the client.
            put_device(&client->dev);
            return nullptr;
        }
    }
    dev_err(&adapter->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->address, err);
    kfree(client);
    return nullptr;
}
EXPORT_SYMBOL(i2c_new_device);

i2c_client* i2c_new_dummy(i2c_adapter* adapter, u16 address) {
    i2c_board_info info = {};
    strlcpy(info.type, "dummy", sizeof(info.type));
    info.addr = address;
    return i2c_new_device(adapter, &info);
}
EXPORT_SYMBOL(i2c_new_dummy);

i2c_client* i2c_new_probed_device(i2c_adapter* adapter, i2c_board_info* info, const u16* address_list,
                                  int (*probe)(i2c_adapter* adapter, u16 address)) {
    if (!probe) probe = i2c_default_probe;
    for (; *address_list != ADDR_LIST_END; ++address_list) {
        u16 a = *address_list;
        if (a < 0x08 || a > 0x77) {
            dev_warn(&adapter->dev, "Invalid 7-bit address 0x%02x\n", a);
            continue;
        }
        if (i2c_check_addr_busy(adapter, a, false)) continue;
        if (probe(adapter, a)) {
            info->addr = a;
            return i2c_new_device(adapter, info);
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(i2c_new_probed_device);

int i2c_probe_func_quick_read(i2c_adapter* adapter, u16 address) {
    return i2c_smbus_xfer(adapter, address, 0, SMBUS_READ, 0, SMBUS_QUICK, nullptr) >= 0;
}
EXPORT_SYMBOL(i2c_probe_func_quick_read);

void i2c_unregister_device(i2c_client* client) { device_unregister(&client->dev); }
EXPORT_SYMBOL(i2c_unregister_device);

i2c_client* i2c_use_client(i2c_client* client) {
    if (client && get_device(&client->dev)) return client;
    return nullptr;
}
EXPORT_SYMBOL(i2c_use_client);

void i2c_release_client(i2c_client* client) {
    if (client) put_device(&client->dev);
}
EXPORT_SYMBOL(i2c_release_client);

// ---- Drivers ----

int i2c_register_driver(module* owner, i2c_driver* driver) {
    if (WARN_ON(!i2c_bus_registered)) return -EAGAIN;
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    INIT_LIST_HEAD(&driver->detected_clients);
    int err = driver_register(&driver->driver);
    if (err) return err;
    pr_debug("i2c-core: driver [%s] registered\n", driver->driver.name);
    mutex_guard guard(&core_lock);
    bus_for_each_dev(&i2c_bus_type, nullptr, driver, __process_new_driver);
    return 0;
}
EXPORT_SYMBOL(i2c_register_driver);

void i2c_del_driver(i2c_driver* driver) {
    {
        mutex_guard guard(&core_lock);
        bus_for_each_dev(&i2c_bus_type, nullptr, driver, __process_removed_driver);
    }
    driver_unregister(&driver->driver);
}
EXPORT_SYMBOL(i2c_del_driver);

// ---- Transfers ----

// Negative retries (a driver's bad value) still make one attempt: a
// transfer that was never tried must not come back as "0 segments done".
int __i2c_transfer(i2c_adapter* adapter, i2c_segment* segments, int count) {
    unsigned long start = jiffies;
    int attempts = adapter->retries > 0 ? adapter->retries + 1 : 1;
    int ret = -EAGAIN;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        ret = adapter->ops->master_xfer(adapter, segments, count);
        if (ret != -EAGAIN) break;
        if (time_after(jiffies, start + static_cast<unsigned long>(adapter->timeout))) break;
    }
    return ret;
}
EXPORT_SYMBOL(__i2c_transfer);

int i2c_transfer(i2c_adapter* adapter, i2c_segment* segments, int count) {
    if (!adapter->ops->master_xfer) {
        dev_dbg(&adapter->dev, "I2C level transfers not supported\n");
        return -EOPNOTSUPP;
    }
    rt_mutex* lock = &i2c_root_adapter(adapter)->xfer_lock;
    if (preempt_count() || irqs_disabled()) {
        if (!rt_mutex_trylock(lock)) return -EAGAIN;
    } else {
        rt_mutex_lock(lock);
    }
    int ret = __i2c_transfer(adapter, segments, count);
    rt_mutex_unlock(lock);
    return ret;
}
EXPORT_SYMBOL(i2c_transfer);

int i2c_master_send(const i2c_client* client, const char* buffer, int count) {
    i2c_segment seg = {client->address, static_cast<u16>(client->flags & CLIENT_TEN), static_cast<u16>(count),
                       reinterpret_cast<u8*>(const_cast<char*>(buffer))};
    int ret = i2c_transfer(client->adapter, &seg, 1);
    return ret == 1 ? count : ret;
}
EXPORT_SYMBOL(i2c_master_send);

int i2c_master_recv(const i2c_client* client, char* buffer, int count) {
    i2c_segment seg = {client->address, static_cast<u16>((client->flags & CLIENT_TEN) | SEG_READ),
                       static_cast<u16>(count), reinterpret_cast<u8*>(buffer)};
    int ret = i2c_transfer(client->adapter, &seg, 1);
    return ret == 1 ? count : ret;
}
EXPORT_SYMBOL(i2c_master_recv);

void i2c_transfer_trace_reg() { trace_reg_count(1); }
EXPORT_SYMBOL(i2c_transfer_trace_reg);
void i2c_transfer_trace_unreg() { trace_reg_count(-1); }
EXPORT_SYMBOL(i2c_transfer_trace_unreg);

// ---- Board information ----

int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned count) {
    down_write(&__i2c_board_lock);
    if (busnum >= __i2c_first_dynamic_bus_num) __i2c_first_dynamic_bus_num = busnum + 1;
    int status = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto* entry = static_cast<i2c_board_entry*>(kzalloc(sizeof(i2c_board_entry), GFP_KERNEL));
        if (!entry) {
            status = -ENOMEM;
            break;
        }
        entry->busnum = busnum;
        entry->info = info[i];
        list_add_tail(&entry->link, &__i2c_board_list);
    }
    up_write(&__i2c_board_lock);
    return status;
}
EXPORT_SYMBOL(i2c_register_board_info);

// ---- Bus recovery ----

int i2c_recover_bus(i2c_adapter* adapter) {
    if (!adapter->recovery) return -EOPNOTSUPP;
    return adapter->recovery->recover_bus(adapter);
}
EXPORT_SYMBOL(i2c_recover_bus);

int i2c_generic_scl_recovery(i2c_adapter* adapter) {
    i2c_recovery_info* r = adapter->recovery;
    r->set_scl(adapter, 1);
    if (r->prepare_recovery) r->prepare_recovery(r);
    int val = 1, ret = 0;
    for (int i = 0; i < 18; ++i) {
        if (val) {
            if (r->get_sda && r->get_sda(adapter)) break;
            if (!r->get_scl(adapter)) {
                dev_err(&adapter->dev, "SCL is stuck low, exit recovery\n");
                ret = -EBUSY;
                break;
            }
        }
        val = !val;
        r->set_scl(adapter, val);
        ndelay(5000);
    }
    if (r->unprepare_recovery) r->unprepare_recovery(r);
    return ret;
}
EXPORT_SYMBOL(i2c_generic_scl_recovery);

int i2c_generic_gpio_recovery(i2c_adapter* adapter) {
    dev_warn(&adapter->dev, "Can't get SCL gpio: %d\n", adapter->recovery->scl_gpio);
    return -ENOSYS;
}
EXPORT_SYMBOL(i2c_generic_gpio_recovery);

// ---- Start and stop ----

namespace {

int i2c_init() {
    int err = bus_register(&i2c_bus_type);
    if (err) return err;
    i2c_bus_registered = true;
    i2c_adapter_compat_class = class_compat_register("i2c-adapter");
    if (!i2c_adapter_compat_class) {
        err = -ENOMEM;
        goto bus_err;
    }
    err = i2c_add_driver(&dummy_driver);
    if (err) goto class_err;
    return 0;
class_err:
    class_compat_unregister(i2c_adapter_compat_class);
bus_err:
    i2c_bus_registered = false;
    bus_unregister(&i2c_bus_type);
    return err;
}

[[maybe_unused]] void i2c_exit() {
    i2c_del_driver(&dummy_driver);
    class_compat_unregister(i2c_adapter_compat_class);
    bus_unregister(&i2c_bus_type);
    i2c_bus_registered = false;
    synchronize_sched();
}

}  // namespace

postcore_initcall(i2c_init);
