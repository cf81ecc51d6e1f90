// /dev/i2c-N: raw access to every adapter for user space. Each open file
// has an anonymous client whose address and flags the ioctls set; reads
// and writes are single segments, I2CDEV_RDWR a combined transfer and
// I2CDEV_SMBUS one SMBus transaction. Nodes follow the adapters through a
// notifier on the bus.
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/i2c.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/notifier.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <uapi/ulvek/i2c-dev.h>

namespace {

constexpr unsigned I2C_MAJOR = 89;
constexpr unsigned I2C_MINORS = 256;
constexpr unsigned MAX_BYTES = 8192;
constexpr int kIntMax = 0x7fffffff;

struct i2cdev_entry {
    list_link list;
    i2c_adapter* adapter;
    device* dev;
};

constinit LIST_HEAD(i2c_dev_list);
constinit DEFINE_SPINLOCK(i2c_dev_list_lock);  // guards: i2c_dev_list
constinit class_* i2c_dev_class;

// The entry of a node; the caller holds i2c_dev_list_lock.
i2cdev_entry* entry_by_minor(unsigned minor) {
    i2cdev_entry* e;
    list_for_each_entry(e, &i2c_dev_list, list) {
        if (e->adapter->number == static_cast<int>(minor)) return e;
    }
    return nullptr;
}

// Whether a node's adapter is still attached (it may go at any time after).
bool node_attached(unsigned minor) {
    spin_lock(&i2c_dev_list_lock);
    bool found = entry_by_minor(minor) != nullptr;
    spin_unlock(&i2c_dev_list_lock);
    return found;
}

long name_show(device* dev, device_attr*, char* buf) {
    spin_lock(&i2c_dev_list_lock);
    i2cdev_entry* e = entry_by_minor(MINOR(dev->devt));
    long n = e ? snprintf(buf, PAGE_SIZE, "%s\n", e->adapter->name) : -ENODEV;
    spin_unlock(&i2c_dev_list_lock);
    return n;
}
constinit device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
constinit attribute* i2c_attrs[] = {&dev_attr_name.attr, nullptr};
const attribute_group i2c_group = {.name = nullptr, .is_visible = nullptr, .attrs = i2c_attrs, .bin_attrs = nullptr};
const attribute_group* i2c_groups[] = {&i2c_group, nullptr};

i2c_client* file_client(file* f) { return static_cast<i2c_client*>(f->private_data); }

ssize_t i2cdev_read(file* f, char* buf, size_t count, loff_t*) {
    if (count > MAX_BYTES) count = MAX_BYTES;
    char* tmp = static_cast<char*>(kmalloc(count, GFP_KERNEL));
    if (!tmp) return -ENOMEM;
    int ret = i2c_master_recv(file_client(f), tmp, static_cast<int>(count));
    if (ret >= 0 && copy_to_user(buf, tmp, count)) ret = -EFAULT;
    kfree(tmp);
    return ret;
}

ssize_t i2cdev_write(file* f, const char* buf, size_t count, loff_t*) {
    if (count > MAX_BYTES) count = MAX_BYTES;
    void* tmp = memdup_user(buf, count);
    if (IS_ERR(tmp)) return PTR_ERR(tmp);
    int ret = i2c_master_send(file_client(f), static_cast<char*>(tmp), static_cast<int>(count));
    kfree(tmp);
    return ret;
}

int check_address(const i2c_client* client, unsigned long address) {
    if (address > 0x3ff || (!(client->flags & CLIENT_TEN) && address > 0x7f)) return -EINVAL;
    return 0;
}

long ioctl_rdwr(i2c_client* client, unsigned long arg) {
    i2cdev_rdwr_args args;
    if (copy_from_user(&args, reinterpret_cast<void*>(arg), sizeof(args))) return -EFAULT;
    if (args.count > I2CDEV_RDWR_MAX_SEGMENTS) return -EINVAL;
    auto* segs = static_cast<i2c_segment*>(memdup_user(args.segments, args.count * sizeof(i2c_segment)));
    if (IS_ERR(segs)) return PTR_ERR(segs);
    auto** user = static_cast<u8**>(kmalloc_array(args.count ? args.count : 1, sizeof(u8*), GFP_KERNEL));
    if (!user) {
        kfree(segs);
        return -ENOMEM;
    }
    long res = 0;
    unsigned i;
    for (i = 0; i < args.count; ++i) {
        i2c_segment& s = segs[i];
        if (s.length > MAX_BYTES) {
            res = -EINVAL;
            break;
        }
        user[i] = s.buffer;
        void* kbuf = memdup_user(s.buffer, s.length);
        if (IS_ERR(kbuf)) {
            res = PTR_ERR(kbuf);
            break;
        }
        s.buffer = static_cast<u8*>(kbuf);
        // A counted read: the user puts the extra bytes it expects past the
        // count in its first byte, and the buffer must hold the largest
        // block beyond them.
        if (s.flags & SEG_RECV_LEN) {
            if (!(s.flags & SEG_READ) || s.length < 1 || s.buffer[0] < 1 ||
                s.length < s.buffer[0] + SMBUS_BLOCK_MAX) {
                ++i;
                res = -EINVAL;
                break;
            }
            s.length = s.buffer[0];
        }
    }
    if (res < 0) {
        for (unsigned j = 0; j < i; ++j) kfree(segs[j].buffer);
        kfree(user);
        kfree(segs);
        return res;
    }
    res = i2c_transfer(client->adapter, segs, static_cast<int>(args.count));
    while (i-- > 0) {
        if (res >= 0 && (segs[i].flags & SEG_READ) && copy_to_user(user[i], segs[i].buffer, segs[i].length))
            res = -EFAULT;
        kfree(segs[i].buffer);
    }
    kfree(user);
    kfree(segs);
    return res;
}

long ioctl_smbus(i2c_client* client, unsigned long arg) {
    i2cdev_smbus_args args;
    if (copy_from_user(&args, reinterpret_cast<void*>(arg), sizeof(args))) return -EFAULT;
    if (args.kind > SMBUS_I2C_BLOCK_DATA) return -EINVAL;
    if (args.read_write != SMBUS_READ && args.read_write != SMBUS_WRITE) return -EINVAL;
    int kind = static_cast<int>(args.kind);
    if (kind == SMBUS_QUICK || (kind == SMBUS_BYTE && args.read_write == SMBUS_WRITE))
        return i2c_smbus_xfer(client->adapter, client->address, client->flags, static_cast<char>(args.read_write),
                              args.command, kind, nullptr);
    if (!args.payload) return -EINVAL;
    unsigned size = (kind == SMBUS_BYTE || kind == SMBUS_BYTE_DATA)     ? 1
                    : (kind == SMBUS_WORD_DATA || kind == SMBUS_PROC_CALL) ? 2
                                                                            : sizeof(i2c_smbus_payload);
    i2c_smbus_payload payload = {};
    if (kind == SMBUS_PROC_CALL || kind == SMBUS_BLOCK_PROC_CALL || kind == SMBUS_I2C_BLOCK_DATA ||
        args.read_write == SMBUS_WRITE) {
        if (copy_from_user(&payload, args.payload, size)) return -EFAULT;
    }
    if (kind == SMBUS_I2C_BLOCK_OLD) {
        kind = SMBUS_I2C_BLOCK_DATA;
        if (args.read_write == SMBUS_READ) payload.block[0] = SMBUS_BLOCK_MAX;
    }
    int res = i2c_smbus_xfer(client->adapter, client->address, client->flags, static_cast<char>(args.read_write),
                             args.command, kind, &payload);
    if (res) return res;
    if (kind == SMBUS_PROC_CALL || kind == SMBUS_BLOCK_PROC_CALL || args.read_write == SMBUS_READ) {
        if (copy_to_user(args.payload, &payload, size)) return -EFAULT;
    }
    return 0;
}

long i2cdev_ioctl(file* f, unsigned cmd, unsigned long arg) {
    i2c_client* client = file_client(f);
    switch (cmd) {
    case I2CDEV_RETRIES:
        // The adapter's retry count, for every user of the bus: a value
        // that would turn negative is refused.
        if (arg > static_cast<unsigned long>(kIntMax)) return -EINVAL;
        client->adapter->retries = static_cast<int>(arg);
        return 0;
    case I2CDEV_TIMEOUT: {
        // In units of 10 ms; the jiffies must stay a positive int.
        if (arg > static_cast<unsigned long>(kIntMax) / 10) return -EINVAL;
        unsigned long j = msecs_to_jiffies(static_cast<unsigned>(arg * 10));
        if (j > static_cast<unsigned long>(kIntMax)) return -EINVAL;
        client->adapter->timeout = static_cast<int>(j);
        return 0;
    }
    case I2CDEV_SET_ADDR:
    case I2CDEV_SET_ADDR_FORCE: {
        int err = check_address(client, arg);
        if (err) return err;
        if (cmd == I2CDEV_SET_ADDR && i2c_check_addr_busy(client->adapter, static_cast<u16>(arg), true))
            return -EBUSY;
        client->address = static_cast<u16>(arg);
        return 0;
    }
    case I2CDEV_TENBIT:
        if (arg) client->flags |= CLIENT_TEN;
        else client->flags &= static_cast<u16>(~CLIENT_TEN);
        return 0;
    case I2CDEV_PEC:
        if (arg) client->flags |= CLIENT_PEC;
        else client->flags &= static_cast<u16>(~CLIENT_PEC);
        return 0;
    case I2CDEV_FUNCS: {
        u32 funcs = client->adapter->ops->functionality ? client->adapter->ops->functionality(client->adapter) : 0;
        return copy_to_user(reinterpret_cast<void*>(arg), &funcs, sizeof(funcs)) ? -EFAULT : 0;
    }
    case I2CDEV_RDWR: return ioctl_rdwr(client, arg);
    case I2CDEV_SMBUS: return ioctl_smbus(client, arg);
    default: return -ENOTTY;
    }
}

int i2cdev_open(inode* ino, file* f) {
    // The number pins the adapter only while it is registered.
    if (!node_attached(iminor(ino))) return -ENODEV;
    i2c_adapter* adapter = i2c_get_adapter(static_cast<int>(iminor(ino)));
    if (!adapter) return -ENODEV;
    auto* client = static_cast<i2c_client*>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!client) {
        i2c_put_adapter(adapter);
        return -ENOMEM;
    }
    snprintf(client->name, sizeof(client->name), "i2c-dev %d", adapter->number);
    client->adapter = adapter;
    f->private_data = client;
    return 0;
}

int i2cdev_release(inode*, file* f) {
    i2c_client* client = file_client(f);
    i2c_put_adapter(client->adapter);
    kfree(client);
    f->private_data = nullptr;
    return 0;
}

const file_operations i2cdev_fops = {
    .llseek = no_llseek,
    .read = i2cdev_read,
    .write = i2cdev_write,
    .unlocked_ioctl = i2cdev_ioctl,
    .open = i2cdev_open,
    .release = i2cdev_release,
};

int i2cdev_attach_adapter(device* dev, void*) {
    i2c_adapter* adapter = i2c_verify_adapter(dev);
    if (!adapter) return 0;
    if (adapter->number >= static_cast<int>(I2C_MINORS)) {
        pr_err("i2c-dev: Out of device minors (%d)\n", adapter->number);
        return -ENODEV;
    }
    auto* e = static_cast<i2cdev_entry*>(kzalloc(sizeof(i2cdev_entry), GFP_KERNEL));
    if (!e) return -ENOMEM;
    e->adapter = adapter;
    spin_lock(&i2c_dev_list_lock);
    list_add_tail(&e->list, &i2c_dev_list);
    spin_unlock(&i2c_dev_list_lock);
    e->dev = device_create(i2c_dev_class, &adapter->dev, MKDEV(I2C_MAJOR, adapter->number), nullptr, "i2c-%d",
                           adapter->number);
    if (IS_ERR(e->dev)) {
        int err = static_cast<int>(PTR_ERR(e->dev));
        spin_lock(&i2c_dev_list_lock);
        list_del(&e->list);
        spin_unlock(&i2c_dev_list_lock);
        kfree(e);
        return err;
    }
    return 0;
}

int i2cdev_detach_adapter(device* dev, void*) {
    i2c_adapter* adapter = i2c_verify_adapter(dev);
    if (!adapter) return 0;
    spin_lock(&i2c_dev_list_lock);
    i2cdev_entry* e = entry_by_minor(static_cast<unsigned>(adapter->number));
    if (e && e->adapter == adapter) list_del(&e->list);
    spin_unlock(&i2c_dev_list_lock);
    if (!e || e->adapter != adapter) return 0;
    device_destroy(i2c_dev_class, MKDEV(I2C_MAJOR, adapter->number));
    kfree(e);
    return 0;
}

int i2cdev_notifier_call(notifier*, unsigned long action, void* data) {
    auto* dev = static_cast<device*>(data);
    switch (action) {
    case BUS_EV_ADD_DEVICE: return i2cdev_attach_adapter(dev, nullptr);
    case BUS_EV_DEL_DEVICE: return i2cdev_detach_adapter(dev, nullptr);
    }
    return 0;
}

constinit notifier i2cdev_notifier = {.notifier_call = i2cdev_notifier_call, .next = nullptr, .priority = 0};

int i2c_dev_init() {
    pr_info("i2c /dev entries driver\n");
    int err = __register_chrdev(I2C_MAJOR, 0, I2C_MINORS, "i2c", &i2cdev_fops);
    if (err) goto out;
    i2c_dev_class = class_create(nullptr, "i2c-dev");
    if (IS_ERR(i2c_dev_class)) {
        err = static_cast<int>(PTR_ERR(i2c_dev_class));
        goto out_unreg;
    }
    i2c_dev_class->dev_groups = i2c_groups;
    err = bus_register_notifier(&i2c_bus_type, &i2cdev_notifier);
    if (err) goto out_class;
    i2c_for_each_dev(nullptr, i2cdev_attach_adapter);
    return 0;
out_class:
    class_destroy(i2c_dev_class);
out_unreg:
    __unregister_chrdev(I2C_MAJOR, 0, I2C_MINORS, "i2c");
out:
    pr_err("%s: Driver Initialisation failed\n", "drivers/i2c/i2c-dev");
    return err;
}

[[maybe_unused]] void i2c_dev_exit() {
    bus_unregister_notifier(&i2c_bus_type, &i2cdev_notifier);
    i2c_for_each_dev(nullptr, i2cdev_detach_adapter);
    class_destroy(i2c_dev_class);
    __unregister_chrdev(I2C_MAJOR, 0, I2C_MINORS, "i2c");
}

}  // namespace

device_initcall(i2c_dev_init);
