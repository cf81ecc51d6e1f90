// /sys/class/net: one directory per interface with its attributes, and
// under "queues" one directory per receive and transmit queue in use, where
// steering and byte queue limits are set; the device events carry the
// interface's name and index.
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/cred.h>
#include <ulvek/dynamic_queue_limits.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ethtool.h>
#include <ulvek/jiffies.h>
#include <ulvek/device.h>
#include <ulvek/mm.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/kstrtox.h>
#include <ulvek/netdevice.h>
#include <ulvek/pm_runtime.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/export.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "dev_internal.h"

namespace {

// Registers the "net" device class and turns sysfs reads and writes into accesses to a net_device
// or one of its queues. Device attributes mostly pass through shared helpers: show_locked reads
// under dev_base_lock, while show_rtnl and netdev_store try for RTNL and restart the system call
// when it is busy. Queue attributes have their own sysfs_ops, which find the queue from its
// embedded kobject. Registration adds the device, then the "queues" set, then the queue
// directories; unregistration removes the queues before the device. Steering maps and flow tables
// are swapped under a spinlock and freed after an RCU grace period.
const char* const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

// Attribute reads see a registered device under the list lock, so an
// unregistration in progress shows nothing rather than stale values.
template <typename F>
long show_locked(device* d, char* buf, F format) {
    net_device* dev = to_net_dev(d);
    long ret = -EINVAL;
    read_lock(&dev_base_lock);
    // The states are ordered, so this admits a device that is registered or not yet there, and
    // refuses those past it with -EINVAL. The format function runs with a spinning lock held and
    // must not sleep.
    if (dev->reg_state <= NETREG_REGISTERED) ret = format(dev, buf);
    read_unlock(&dev_base_lock);
    return ret;
}

// The field's name becomes the function's name, and the newline is joined to fmt by literal
// concatenation, so fmt has to be a string literal that fits the field's type.
#define NETDEV_SHOW(field, fmt)                                                                   \
    long field##_show(device* d, device_attr*, char* buf) {                                      \
        return show_locked(d, buf, [](net_device* dev, char* b) -> long {                          \
            return snprintf(b, PAGE_SIZE, fmt "\n", dev->field);                                   \
        });                                                                                        \
    }

// Mode 0444 and the null store go together: the file offers no write.
#define NETDEV_SHOW_RO(field, fmt) \
    NETDEV_SHOW(field, fmt)        \
    device_attr dev_attr_##field = {{#field, 0444}, field##_show, nullptr};

// A read-write file: its change function runs through netdev_store.
#define NETDEV_SHOW_RW(field, fmt, name, change)                                             \
    NETDEV_SHOW(field, fmt)                                                                   \
    long field##_store(device* d, device_attr*, const char* buf, size_t len) {               \
        return netdev_store(d, buf, len, change);                                             \
    }                                                                                         \
    device_attr dev_attr_##field = {{name, 0644}, field##_show, field##_store};

// Restarts the system call from its entry once the caller is back in user
// mode: the file must not sleep on RTNL, whose holder may be waiting for
// this file's users to leave before unregistering the device.
long restart_syscall() {
    // The flag sends the return to user mode through signal handling, which is where the error
    // code is turned into a restart. Without it the code itself would come back to the caller.
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    return -ERESTARTNOINTR;
}

// Writes to a device's settings: an administrator's (the system has one
// namespace, so the initial namespace's right is the same), the number
// in any base, under RTNL; a device past registration changes nothing.
long netdev_store(device* d, const char* buf, size_t len, int (*change)(net_device* dev, unsigned long value)) {
    net_device* dev = to_net_dev(d);
    // Permission and number are checked before the lock is tried. A restarted call repeats both
    // checks, which does no harm because nothing has been changed by then.
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    unsigned long value;
    int err = kstrtoul(buf, 0, &value);
    if (err) return err;
    if (!rtnl_trylock()) return restart_syscall();
    // Stays 0 if the device is past registration and the change function is skipped. After a
    // successful change the whole length is returned, so the writer sees its input as consumed.
    long ret = 0;
    if (dev->reg_state <= NETREG_REGISTERED) {
        err = change(dev, value);
        ret = err ? err : static_cast<long>(len);
    }
    rtnl_unlock();
    return ret;
}

// The change functions run with RTNL held, on a device not past registration. They return 0 or a
// negative error, which netdev_store hands to the writer.
int change_group(net_device* dev, unsigned long value) {
    dev_set_group(dev, static_cast<int>(value));
    return 0;
}
int change_mtu(net_device* dev, unsigned long value) { return dev_set_mtu(dev, static_cast<int>(value)); }
int change_flags(net_device* dev, unsigned long value) { return dev_change_flags(dev, static_cast<unsigned>(value)); }
int change_tx_queue_len(net_device* dev, unsigned long value) {
    dev->tx_queue_len = value;
    return 0;
}
int change_gro_flush_timeout(net_device* dev, unsigned long value) {
    dev->gro_flush_timeout = value;
    return 0;
}
int change_carrier(net_device* dev, unsigned long value) {
    // Carrier can be set only while the interface is up. Below, any nonzero number means carrier
    // on.
    if (!netif_running(dev)) return -EINVAL;
    return dev_change_carrier(dev, value != 0);
}

// Each line here defines functions and, except for the last, an attribute; the file appears only
// once net_class_attrs lists it too. The field group is published as "netdev_group". The last line
// makes just the show function, because tx_queue_len has a store function of its own.
NETDEV_SHOW_RO(ifindex, "%d")
NETDEV_SHOW_RO(iflink, "%d")
NETDEV_SHOW_RO(type, "%d")
NETDEV_SHOW_RO(addr_len, "%d")
NETDEV_SHOW_RO(addr_assign_type, "%d")
NETDEV_SHOW_RO(dev_id, "%#x")
NETDEV_SHOW_RO(dev_port, "%d")
NETDEV_SHOW_RO(link_mode, "%d")
NETDEV_SHOW_RW(group, "%d", "netdev_group", change_group)
NETDEV_SHOW_RW(mtu, "%d", "mtu", change_mtu)
NETDEV_SHOW_RW(flags, "%#x", "flags", change_flags)
NETDEV_SHOW_RW(gro_flush_timeout, "%lu", "gro_flush_timeout", change_gro_flush_timeout)
NETDEV_SHOW(tx_queue_len, "%lu")

// The queue length and the flush timeout are the initial namespace's.
long tx_queue_len_store(device* d, device_attr*, const char* buf, size_t len) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    return netdev_store(d, buf, len, change_tx_queue_len);
}
device_attr dev_attr_tx_queue_len = {{"tx_queue_len", 0644}, tx_queue_len_show, tx_queue_len_store};

long name_assign_type_show(device* d, device_attr*, char* buf) {
    return show_locked(d, buf, [](net_device* dev, char* b) -> long {
        // An unknown origin reads as an error instead of a number.
        if (dev->name_assign_type == NET_NAME_UNKNOWN) return -EINVAL;
        return snprintf(b, PAGE_SIZE, "%d\n", dev->name_assign_type);
    });
}
device_attr dev_attr_name_assign_type = {{"name_assign_type", 0444}, name_assign_type_show, nullptr};


long address_show(device* d, device_attr*, char* buf) {
    return show_locked(d, buf, [](net_device* dev, char* b) { return sysfs_format_mac(b, dev->dev_addr, dev->addr_len); });
}
long broadcast_show(device* d, device_attr*, char* buf) {
    net_device* dev = to_net_dev(d);
    if (dev->reg_state > NETREG_REGISTERED) return -EINVAL;
    return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}
long carrier_show(device* d, device_attr*, char* buf) {
    net_device* dev = to_net_dev(d);
    // A device that is down has no carrier state to report, so the read fails rather than giving
    // 0.
    if (!netif_running(dev)) return -EINVAL;
    return snprintf(buf, PAGE_SIZE, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}
long carrier_store(device* d, device_attr*, const char* buf, size_t len) {
    return netdev_store(d, buf, len, change_carrier);
}
long dormant_show(device* d, device_attr*, char* buf) {
    net_device* dev = to_net_dev(d);
    if (!netif_running(dev)) return -EINVAL;
    return snprintf(buf, PAGE_SIZE, "%d\n", test_bit(__LINK_STATE_DORMANT, &dev->state) ? 1 : 0);
}
long carrier_changes_show(device* d, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&to_net_dev(d)->carrier_changes));
}
long operstate_show(device* d, device_attr*, char* buf) {
    net_device* dev = to_net_dev(d);
    read_lock(&dev_base_lock);
    unsigned state = dev->operstate;
    // An interface that is not running reads as "down", whatever operstate holds.
    if (!netif_running(dev)) state = IF_OPER_DOWN;
    read_unlock(&dev_base_lock);
    // The state indexes the name table: 6 gives "up", and 7 or more is refused before it can read
    // past the end.
    if (state >= sizeof(operstates) / sizeof(operstates[0])) return -EINVAL;
    return snprintf(buf, PAGE_SIZE, "%s\n", operstates[state]);
}

// Files read under RTNL, taken without sleeping (see restart_syscall).
template <typename F>
long show_rtnl(device* d, F read) {
    // Only the lock is handled here. The device's state is not checked, so a reader that depends
    // on it has to test it itself, as speed_show and phys_port_id_show do.
    if (!rtnl_trylock()) return restart_syscall();
    long ret = read(to_net_dev(d));
    rtnl_unlock();
    return ret;
}

long speed_show(device* d, device_attr*, char* buf) {
    return show_rtnl(d, [buf](net_device* dev) -> long {
        ethtool_cmd cmd = {};
        if (!netif_running(dev) || __ethtool_get_settings(dev, &cmd)) return -EINVAL;
        // The speed is split over two 16-bit halves. For 100000, speed_hi is 1 and speed is 34464,
        // and 65536 + 34464 gives the value back.
        return snprintf(buf, PAGE_SIZE, "%u\n", static_cast<u32>(cmd.speed) | static_cast<u32>(cmd.speed_hi) << 16);
    });
}
long duplex_show(device* d, device_attr*, char* buf) {
    return show_rtnl(d, [buf](net_device* dev) -> long {
        ethtool_cmd cmd = {};
        if (!netif_running(dev) || __ethtool_get_settings(dev, &cmd)) return -EINVAL;
        const char* duplex = cmd.duplex == 0 ? "half" : cmd.duplex == 1 ? "full" : "unknown";
        return snprintf(buf, PAGE_SIZE, "%s\n", duplex);
    });
}
long ifalias_show(device* d, device_attr*, char* buf) {
    return show_rtnl(d, [buf](net_device* dev) -> long {
        // Without an alias the file reads as empty, not as an error.
        return dev->ifalias ? snprintf(buf, PAGE_SIZE, "%s\n", dev->ifalias) : 0;
    });
}
long ifalias_store(device* d, device_attr*, const char* buf, size_t len) {
    net_device* dev = to_net_dev(d);
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    size_t count = len;
    // A trailing newline, as echo writes it, is not part of the alias, yet the full length is
    // returned at the end. "uplink" and a newline are 7 bytes: 6 are stored and 7 reported, so the
    // writer does not send the newline again.
    if (count && buf[count - 1] == '\n') count--;
    if (!rtnl_trylock()) return restart_syscall();
    int ret = dev_set_alias(dev, buf, count);
    rtnl_unlock();
    return ret < 0 ? ret : static_cast<long>(len);
}
long phys_port_id_show(device* d, device_attr*, char* buf) {
    return show_rtnl(d, [buf](net_device* dev) -> long {
        if (dev->reg_state > NETREG_REGISTERED) return -EINVAL;
        netdev_phys_item_id ppid;
        int err = dev_get_phys_port_id(dev, &ppid);
        if (err) return err;
        long n = 0;
        // n is both the length so far and the place for the next two digits, so the bytes 00 1b 21
        // come out as 001b21. The newline is added after the last one.
        for (int i = 0; i < ppid.id_len; i++) n += snprintf(buf + n, PAGE_SIZE - n, "%02x", ppid.id[i]);
        return n + snprintf(buf + n, PAGE_SIZE - n, "\n");
    });
}
long phys_switch_id_show(device* d, device_attr*, char* buf) {
    (void)buf;
    // No switch device is supported: only the liveness differs.
    return show_rtnl(d, [](net_device* dev) -> long {
        return dev->reg_state > NETREG_REGISTERED ? -EINVAL : -EOPNOTSUPP;
    });
}

device_attr dev_attr_address = {{"address", 0444}, address_show, nullptr};
device_attr dev_attr_broadcast = {{"broadcast", 0444}, broadcast_show, nullptr};
device_attr dev_attr_speed = {{"speed", 0444}, speed_show, nullptr};
device_attr dev_attr_duplex = {{"duplex", 0444}, duplex_show, nullptr};
device_attr dev_attr_dormant = {{"dormant", 0444}, dormant_show, nullptr};
device_attr dev_attr_operstate = {{"operstate", 0444}, operstate_show, nullptr};
device_attr dev_attr_carrier_changes = {{"carrier_changes", 0444}, carrier_changes_show, nullptr};
device_attr dev_attr_ifalias = {{"ifalias", 0644}, ifalias_show, ifalias_store};
device_attr dev_attr_carrier = {{"carrier", 0644}, carrier_show, carrier_store};
device_attr dev_attr_phys_port_id = {{"phys_port_id", 0444}, phys_port_id_show, nullptr};
device_attr dev_attr_phys_switch_id = {{"phys_switch_id", 0444}, phys_switch_id_show, nullptr};

// The null entry ends the list; sysfs reads up to it.
attribute* net_class_attrs[] = {
    &dev_attr_group.attr,           &dev_attr_type.attr,           &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr,        &dev_attr_iflink.attr,         &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr, &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,       &dev_attr_address.attr,        &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,           &dev_attr_duplex.attr,         &dev_attr_dormant.attr,
    &dev_attr_operstate.attr,       &dev_attr_carrier_changes.attr, &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,         &dev_attr_mtu.attr,            &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,    &dev_attr_gro_flush_timeout.attr, &dev_attr_phys_port_id.attr,
    &dev_attr_phys_switch_id.attr,  nullptr,
};
// With no group name, the files go straight into the interface's directory. The named groups
// further down become subdirectories.
const attribute_group net_class_group = {nullptr, nullptr, net_class_attrs, nullptr};
const attribute_group* net_class_groups[] = {&net_class_group, nullptr};

// ---- statistics/ and wireless/ ----

// One counter: the n-th field of the 64-bit statistics.
struct netstat_attr {
    device_attr attr;
    unsigned index;
};

long netstat_show(device* d, device_attr* a, char* buf) {
    // The callback is given only the inner device_attr, so the index is read from the structure
    // around it. One function can thus serve every counter.
    unsigned index = container_of(a, netstat_attr, attr)->index;
    return show_locked(d, buf, [index](net_device* dev, char* b) -> long {
        rtnl_link_stats64 stats;
        // Reads the statistics as an array of 64-bit values that starts at rx_packets, which must
        // therefore stay the first field. The pointer returned by dev_get_stats is used, not stats
        // directly.
        const u64* counters = &dev_get_stats(dev, &stats)->rx_packets;
        return snprintf(b, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(counters[index]));
    });
}

// The index is the field's byte offset divided by 8: offset 0 gives 0, and offset 16 gives 2.
#define NETSTAT_ENTRY(name) \
    netstat_attr dev_attr_##name = {{{#name, 0444}, netstat_show, nullptr}, __builtin_offsetof(rtnl_link_stats64, name) / 8};
NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)

attribute* netstat_attrs[] = {
    &dev_attr_rx_packets.attr.attr,        &dev_attr_tx_packets.attr.attr,        &dev_attr_rx_bytes.attr.attr,
    &dev_attr_tx_bytes.attr.attr,          &dev_attr_rx_errors.attr.attr,         &dev_attr_tx_errors.attr.attr,
    &dev_attr_rx_dropped.attr.attr,        &dev_attr_tx_dropped.attr.attr,        &dev_attr_multicast.attr.attr,
    &dev_attr_collisions.attr.attr,        &dev_attr_rx_length_errors.attr.attr,  &dev_attr_rx_over_errors.attr.attr,
    &dev_attr_rx_crc_errors.attr.attr,     &dev_attr_rx_frame_errors.attr.attr,   &dev_attr_rx_fifo_errors.attr.attr,
    &dev_attr_rx_missed_errors.attr.attr,  &dev_attr_tx_aborted_errors.attr.attr, &dev_attr_tx_carrier_errors.attr.attr,
    &dev_attr_tx_fifo_errors.attr.attr,    &dev_attr_tx_heartbeat_errors.attr.attr,
    &dev_attr_tx_window_errors.attr.attr,  &dev_attr_rx_compressed.attr.attr,     &dev_attr_tx_compressed.attr.attr,
    nullptr,
};
// The extra one is the terminating null. A counter added to the structure without an entry in this
// list stops the build.
static_assert(sizeof(netstat_attrs) / sizeof(netstat_attrs[0]) == sizeof(rtnl_link_stats64) / 8 + 1);
const attribute_group netstat_group = {"statistics", nullptr, netstat_attrs, nullptr};

// Holds only the terminator, so the group gives a "wireless" directory without files.
attribute* wireless_attrs[] = {nullptr};
const attribute_group wireless_group = {"wireless", nullptr, wireless_attrs, nullptr};

int netdev_uevent(device* d, kobj_uevent_env* env) {
    net_device* dev = to_net_dev(d);
    int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (ret) return ret;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The last reference to the device-model object frees the whole block.
void netdev_release(device* d) {
    net_device* dev = to_net_dev(d);
    // Freeing a device that has not finished unregistering would leave others with dangling
    // pointers, so this stops the system instead.
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    dev_addr_flush(dev);
    // The device may start some bytes inside its allocation, and padded is that distance. The
    // block has to be freed from its real start: with padded at 16, that is 16 bytes before dev.
    kvfree(reinterpret_cast<char*>(dev) - dev->padded);
}

// dev_groups applies to each device of the class. Groups that differ between devices are put in
// sysfs_groups by netdev_register_kobject.
class_ net_class = {.name = "net", .dev_groups = net_class_groups, .dev_uevent = netdev_uevent,
                    .dev_release = netdev_release};

// ---- Queue directories: rx-<n> and tx-<n> ----

// An attribute of a queue directory; Q is the queue that embeds the kobject.
template <typename Q>
struct queue_attribute {
    // sysfs passes around a pointer to this member, and the two dispatch functions below get from
    // it to the handlers with container_of.
    attribute attr;
    long (*show)(Q* queue, char* buf);
    long (*store)(Q* queue, const char* buf, size_t len);
};
using rx_queue_attribute = queue_attribute<netdev_rx_queue>;
using netdev_queue_attribute = queue_attribute<netdev_queue>;

template <typename Q>
Q* to_queue(kobject* kobj) {
    return container_of(kobj, Q, kobj);
}

template <typename Q>
long queue_attr_show(kobject* kobj, attribute* attr, char* buf) {
    auto* a = container_of(attr, queue_attribute<Q>, attr);
    // A file without a handler for the operation answers -EIO.
    return a->show ? a->show(to_queue<Q>(kobj), buf) : -EIO;
}
template <typename Q>
long queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len) {
    auto* a = container_of(attr, queue_attribute<Q>, attr);
    return a->store ? a->store(to_queue<Q>(kobj), buf, len) : -EIO;
}
const sysfs_ops rx_queue_sysfs_ops = {queue_attr_show<netdev_rx_queue>, queue_attr_store<netdev_rx_queue>};
const sysfs_ops netdev_queue_sysfs_ops = {queue_attr_show<netdev_queue>, queue_attr_store<netdev_queue>};

// A queue's directory holds a device reference from before it is added
// until its release; a failed add is released at once.
int queue_add_kobject(net_device* dev, kobject* kobj, const kobj_type* type, const char* fmt, unsigned index,
                      const attribute_group* group) {
    kobj->kset = dev->queues_kset;
    // Must come before the kobject is set up, because both release functions drop a device
    // reference. If the add fails, kobject_put runs the release, and the count is balanced again.
    dev_hold(dev);
    int err = kobject_init_and_add(kobj, type, nullptr, fmt, index);
    if (!err && group) err = sysfs_create_group(kobj, group);
    if (err) {
        kobject_put(kobj);
        return err;
    }
    // Sent only after the group exists, so a listener that reacts to the event finds the files in
    // place.
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
}

// Directories for queues old..new-1 appear, or those new..old-1 go (the
// newest first); a failure takes back what this call added.
template <typename Add, typename Remove>
int update_queue_kobjects(unsigned old_num, unsigned new_num, Add add, Remove remove) {
    int err = 0;
    unsigned i;
    // Growing from 0 to 4 with a failure at 2 sets new_num back to 0, and the loop below removes 1
    // and 0; queue 2 has already been released by its own add. Shrinking from 4 to 1 skips this
    // loop and removes 3, 2 and 1. After a full success, i equals new_num and nothing is removed.
    for (i = old_num; i < new_num; i++) {
        err = add(i);
        if (err) {
            new_num = old_num;
            break;
        }
    }
    while (i-- > new_num) remove(i);
    return err;
}

// guards: replacing a receive queue's steering map, and its flow table
constinit DEFINE_SPINLOCK(rps_map_lock);
constinit DEFINE_SPINLOCK(rps_dev_flow_lock);

// A CPU mask as steering files print it: hexadecimal over the CPU ids.
long format_cpumask(char* buf, const cpumask* mask) {
    long n = snprintf(buf, PAGE_SIZE, "%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(mask));
    // snprintf returns the length it would have needed, so a result of PAGE_SIZE or more means the
    // text was cut. Such a read fails instead of showing part of a mask.
    return n < static_cast<long>(PAGE_SIZE) ? n : -EINVAL;
}

long show_rps_map(netdev_rx_queue* queue, char* buf) {
    // The map is gathered into a local mask under RCU, and the text is made after the read section
    // has ended.
    cpumask mask = CPU_MASK_NONE;
    rcu_read_lock();
    if (const rps_map* map = rcu_dereference(queue->rps_map_))
        for (unsigned i = 0; i < map->len; i++) cpumask_set_cpu(map->cpus[i], &mask);
    rcu_read_unlock();
    return format_cpumask(buf, &mask);
}

long store_rps_map(netdev_rx_queue* queue, const char* buf, size_t len) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    cpumask mask;
    int err = bitmap_parse(buf, static_cast<unsigned>(len), cpumask_bits(&mask), static_cast<int>(nr_cpu_ids));
    if (err) return err;
    // Sized for each CPU in the mask, online or not, so the loop below cannot overrun it. For mask
    // f with CPU 3 offline there is room for four entries and len becomes 3. Small maps are still
    // given 64 bytes.
    auto* map = static_cast<rps_map*>(
        kzalloc(max<size_t>(RPS_MAP_SIZE(cpumask_weight(&mask)), 64), GFP_KERNEL));
    if (!map) return -ENOMEM;
    unsigned i = 0;
    unsigned cpu;
    for_each_cpu_and(cpu, &mask, cpu_online_mask) map->cpus[i++] = static_cast<u16>(cpu);
    // If no CPU of the mask is online, a null pointer is published, which switches steering off
    // for this queue. An empty mask takes the same path.
    if (i) {
        map->len = i;
    } else {
        kfree(map);
        map = nullptr;
    }
    spin_lock(&rps_map_lock);
    rps_map* old = queue->rps_map_;
    rcu_assign_pointer(queue->rps_map_, map);
    spin_unlock(&rps_map_lock);
    // The new map is counted before the old one is discounted, so a replacement does not let the
    // count touch zero in between.
    if (map) rps_needed_inc();
    if (old) {
        kfree_rcu(old, rcu);
        rps_needed_dec();
    }
    return static_cast<long>(len);
}

long show_rps_dev_flow_table_cnt(netdev_rx_queue* queue, char* buf) {
    unsigned long n = 0;
    rcu_read_lock();
    // The table stores its size as a mask, so 127 reads back as 128. The long constant widens the
    // sum before the addition.
    if (const rps_dev_flow_table* t = rcu_dereference(queue->rps_flow_table)) n = t->mask + 1ul;
    rcu_read_unlock();
    return snprintf(buf, PAGE_SIZE, "%lu\n", n);
}

// Flow tables come from vmalloc; they go after readers in soft interrupts
// are done with them.
void rps_dev_flow_table_release(rcu_head* rcu) { vfree(container_of(rcu, rps_dev_flow_table, rcu)); }

// The largest mask whose table size still fits in 32 bits.
constexpr unsigned long RPS_DEV_FLOW_MASK_MAX = 0x1FFFFFFDul;

long store_rps_dev_flow_table_cnt(netdev_rx_queue* queue, const char* buf, size_t len) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    unsigned long count;
    int err = kstrtoul(buf, 0, &count);
    if (err) return err;
    rps_dev_flow_table* table = nullptr;
    // Writing 0 leaves table null, and the swap below then removes the queue's flow table.
    if (count) {
        // Rounded up to a power of two without overflowing.
        unsigned long mask = count - 1;
        // Copies the highest set bit into all lower ones. A count of 100 starts as 99 (binary
        // 1100011) and ends as 127, so the table gets 128 entries; a count of 128 also gives 127,
        // and a count of 1 gives mask 0 and one entry.
        for (unsigned shift = 1; shift < 32; shift <<= 1) mask |= mask >> shift;
        // Masks are one less than a power of two here, so the largest one accepted is 0x0FFFFFFF.
        // A count of 268435456 passes, and one more becomes 0x1FFFFFFF and is refused.
        if (mask > RPS_DEV_FLOW_MASK_MAX) return -EINVAL;
        table = static_cast<rps_dev_flow_table*>(vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1)));
        if (!table) return -ENOMEM;
        table->mask = static_cast<unsigned>(mask);
        // vmalloc does not clear memory, so each entry is set to "no CPU, no filter" before the
        // table is published and readers can see it.
        for (unsigned long i = 0; i <= mask; i++) table->flows[i] = {RPS_NO_CPU, RPS_NO_FILTER, 0};
    }
    spin_lock(&rps_dev_flow_lock);
    // The old pointer is read under the same lock that guards the swap, so two writers at once
    // cannot both take and free the same table.
    rps_dev_flow_table* old = queue->rps_flow_table;
    rcu_assign_pointer(queue->rps_flow_table, table);
    spin_unlock(&rps_dev_flow_lock);
    if (old) call_rcu_sched(&old->rcu, rps_dev_flow_table_release);
    return static_cast<long>(len);
}

rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", 0644}, show_rps_map, store_rps_map};
rx_queue_attribute rps_dev_flow_table_cnt_attribute = {{"rps_flow_cnt", 0644}, show_rps_dev_flow_table_cnt,
                                                       store_rps_dev_flow_table_cnt};
attribute* rx_queue_default_attrs[] = {&rps_cpus_attribute.attr, &rps_dev_flow_table_cnt_attribute.attr, nullptr};

// The directory is gone: the steering state goes with it, after readers
// on the receive path are done.
void rx_queue_release(kobject* kobj) {
    netdev_rx_queue* queue = to_queue<netdev_rx_queue>(kobj);
    if (rps_map* map = queue->rps_map_) {
        // The queue outlives its directory and can be given a new one when the queue count grows
        // again, so it must not keep a pointer to a freed map.
        RCU_INIT_POINTER(queue->rps_map_, nullptr);
        kfree_rcu(map, rcu);
        rps_needed_dec();
    }
    if (rps_dev_flow_table* table = queue->rps_flow_table) {
        RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
        call_rcu_sched(&table->rcu, rps_dev_flow_table_release);
    }
    // A later kobject_init_and_add on this queue needs a blank object; one that still looks
    // initialized draws a complaint. The device reference goes last, since the queue is part of
    // what it protects.
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const kobj_type rx_queue_ktype = {rx_queue_release, &rx_queue_sysfs_ops, rx_queue_default_attrs, nullptr, nullptr};

int rx_queue_add_kobject(net_device* dev, unsigned index) {
    return queue_add_kobject(dev, &dev->_rx[index].kobj, &rx_queue_ktype, "rx-%u", index, nullptr);
}

// ---- Transmit queues: tx-<n> and its byte_queue_limits ----

long show_trans_timeout(netdev_queue* queue, char* buf) {
    // The counter is copied under the queue's transmit lock and formatted after it is released.
    spin_lock_irq(&queue->_xmit_lock);
    unsigned long n = queue->trans_timeout;
    spin_unlock_irq(&queue->_xmit_lock);
    return snprintf(buf, PAGE_SIZE, "%lu", n);
}

unsigned queue_index(netdev_queue* queue) {
    net_device* dev = queue->dev;
    // The index is the queue's place in the device's _tx array. A pointer outside that array is a
    // broken invariant and stops the system.
    const unsigned i = static_cast<unsigned>(queue - dev->_tx);
    BUG_ON(i >= dev->num_tx_queues);
    return i;
}

long show_xps_map(netdev_queue* queue, char* buf) {
    net_device* dev = queue->dev;
    const unsigned index = queue_index(queue);
    cpumask mask = CPU_MASK_NONE;
    rcu_read_lock();
    if (const xps_dev_maps* maps = rcu_dereference(dev->xps_maps)) {
        unsigned cpu;
        // The table is kept the other way round, from CPU to queues, so each possible CPU's list
        // is searched for this index. One match is enough to set the CPU's bit.
        for_each_possible_cpu(cpu) {
            const xps_map* map = rcu_dereference(maps->cpu_map[cpu]);
            if (!map) continue;
            for (unsigned j = 0; j < map->len; j++)
                if (map->queues[j] == index) {
                    cpumask_set_cpu(cpu, &mask);
                    break;
                }
        }
    }
    rcu_read_unlock();
    return format_cpumask(buf, &mask);
}

long store_xps_map(netdev_queue* queue, const char* buf, size_t len) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    // The device's table knows queues by number, so the number has to be found from the queue
    // before the mask is handed on.
    const unsigned index = queue_index(queue);
    cpumask mask;
    int err = bitmap_parse(buf, static_cast<unsigned>(len), cpumask_bits(&mask), static_cast<int>(nr_cpu_ids));
    if (err) return err;
    err = netif_set_xps_queue(queue->dev, &mask, static_cast<u16>(index));
    return err ? err : static_cast<long>(len);
}

netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, show_trans_timeout, nullptr};
netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", 0644}, show_xps_map, store_xps_map};
attribute* netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &xps_cpus_attribute.attr, nullptr};

// Byte queue limits: the limits take "max" or a number up to it; the
// hold time is in milliseconds. Only root may write (the files' mode).
long bql_show_uint(char* buf, unsigned value) { return snprintf(buf, PAGE_SIZE, "%u\n", value); }

long bql_set(const char* buf, size_t len, unsigned* field) {
    unsigned value;
    // The newline that echo adds is part of the buffer, so both forms are compared.
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        value = DQL_MAX_LIMIT;
    } else {
        // Decimal only, unlike netdev_store, which takes any base. On an error the field keeps its
        // old value, because it is written only after the checks.
        int err = kstrtouint(buf, 10, &value);
        if (err) return err;
        if (value > DQL_MAX_LIMIT) return -EINVAL;
    }
    *field = value;
    return static_cast<long>(len);
}

// The first argument names the file and the functions, the second the field in dql. They differ
// for two of the three: limit_max sets limit_ceiling and limit_min sets limit_floor.
#define BQL_LIMIT_ATTR(name, field)                                                                         \
    long bql_show_##name(netdev_queue* queue, char* buf) { return bql_show_uint(buf, queue->dql.field); } \
    long bql_set_##name(netdev_queue* queue, const char* buf, size_t len) {                                \
        return bql_set(buf, len, &queue->dql.field);                                                        \
    }                                                                                                       \
    netdev_queue_attribute bql_##name##_attribute = {{#name, 0644}, bql_show_##name, bql_set_##name};

BQL_LIMIT_ATTR(limit, limit)
BQL_LIMIT_ATTR(limit_max, limit_ceiling)
BQL_LIMIT_ATTR(limit_min, limit_floor)

long bql_show_hold_time(netdev_queue* queue, char* buf) {
    return bql_show_uint(buf, jiffies_to_msecs(queue->dql.hold_period_length));
}
long bql_set_hold_time(netdev_queue* queue, const char* buf, size_t len) {
    unsigned ms;
    int err = kstrtouint(buf, 10, &ms);
    if (err) return err;
    // Kept in jiffies, so a value can read back changed: with HZ at 250, writing 1 stores one
    // jiffy, which reads as 4.
    queue->dql.hold_period_length = static_cast<unsigned>(msecs_to_jiffies(ms));
    return static_cast<long>(len);
}
long bql_show_inflight(netdev_queue* queue, char* buf) {
    // Both totals run freely and may wrap; the unsigned difference is still right. With 5 queued
    // after a wrap and 4294967290 completed, it gives 11.
    return bql_show_uint(buf, queue->dql.queued_total - queue->dql.completed_total);
}
netdev_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};
netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

attribute* dql_attrs[] = {&bql_limit_attribute.attr,     &bql_limit_max_attribute.attr,
                          &bql_limit_min_attribute.attr, &bql_hold_time_attribute.attr,
                          &bql_inflight_attribute.attr,  nullptr};
const attribute_group dql_group = {"byte_queue_limits", nullptr, dql_attrs, nullptr};

void netdev_queue_release(kobject* kobj) {
    netdev_queue* queue = to_queue<netdev_queue>(kobj);
    // Cleared for reuse, as in rx_queue_release. Only the embedded kobject is wiped, so queue->dev
    // is still valid for the put.
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const kobj_type netdev_queue_ktype = {netdev_queue_release, &netdev_queue_sysfs_ops, netdev_queue_default_attrs,
                                      nullptr, nullptr};

// Unlike a receive queue, a transmit queue passes a group here, and whoever removes the directory
// has to take that group away first.
int netdev_queue_add_kobject(net_device* dev, unsigned index) {
    return queue_add_kobject(dev, &netdev_get_tx_queue(dev, index)->kobj, &netdev_queue_ktype, "tx-%u", index,
                             &dql_group);
}

}  // namespace

// One call serves both directions: an old count of 0 builds all directories, and a new count of 0
// removes them all. The error is nonzero only when an add fails, so callers that shrink can ignore
// it.
int net_rx_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num) {
    return update_queue_kobjects(
        old_num, new_num, [dev](unsigned i) { return rx_queue_add_kobject(dev, i); },
        [dev](unsigned i) { kobject_put(&dev->_rx[i].kobj); });
}

int netdev_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num) {
    return update_queue_kobjects(
        old_num, new_num, [dev](unsigned i) { return netdev_queue_add_kobject(dev, i); },
        [dev](unsigned i) {
            netdev_queue* queue = netdev_get_tx_queue(dev, i);
            // The group was added apart from the type's default files, so it is removed explicitly
            // while the directory is still there.
            sysfs_remove_group(&queue->kobj, &dql_group);
            kobject_put(&queue->kobj);
        });
}

// Has to succeed before the first device is registered, since device_add puts the device into this
// class.
int netdev_kobject_init() { return class_register(&net_class); }

// Files of /sys/class/net itself, for modules.
int netdev_class_create_file_ns(const class_attr* class_attr, const void* ns) {
    return class_create_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_create_file_ns);

void netdev_class_remove_file_ns(const class_attr* class_attr, const void* ns) {
    class_remove_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_remove_file_ns);

int netdev_register_kobject(net_device* ndev) {
    device* d = &ndev->dev;
    device_initialize(d);
    d->class_ = &net_class;
    d->platform_data = ndev;
    // Only the array's address is stored here. Its entries are filled in below, which is early
    // enough because device_add is what reads them.
    d->groups = ndev->sysfs_groups;
    int err = dev_set_name(d, "%s", ndev->name);
    if (err) return err;
    {
        const attribute_group** groups = ndev->sysfs_groups;
        // A driver may have set the first slot, and the groups then follow it. With a driver group
        // and wireless support the order is driver, statistics, wireless, and a null slot must
        // remain behind them as the end mark.
        if (*groups) groups++;  // the driver's own
        *groups++ = &netstat_group;
        // Wireless configuration or wireless-extension handlers alike.
        if (ndev->ieee80211_ptr || ndev->wireless_handlers) *groups++ = &wireless_group;
    }
    err = device_add(d);
    if (err) return err;
    // The set has to exist before any queue directory, because queue_add_kobject makes it their
    // parent. It sits under the device's own kobject, hence after device_add.
    ndev->queues_kset = kset_create_and_add("queues", nullptr, &d->kobj);
    if (!ndev->queues_kset) {
        device_del(d);
        return -ENOMEM;
    }
    err = net_rx_queue_update_kobjects(ndev, 0, ndev->real_num_rx_queues);
    if (!err) {
        err = netdev_queue_update_kobjects(ndev, 0, ndev->real_num_tx_queues);
        // A failed transmit update has already taken back its own directories, so only the receive
        // ones are left to remove.
        if (err) ignore_result(net_rx_queue_update_kobjects(ndev, ndev->real_num_rx_queues, 0));
    }
    if (err) {
        kset_unregister(ndev->queues_kset);
        // Cleared so that netdev_unregister_kobject, which tests this pointer, does not take the
        // queues down a second time.
        ndev->queues_kset = nullptr;
        device_del(d);
        return err;
    }
    // Its power management must not recurse into I/O (swap over a network
    // device would need this device).
    pm_runtime_set_memalloc_noio(d, true);
    // One reference for the registry (dropped when unregistration ends),
    // one for the owner (dropped by free_netdev).
    get_device(d);
    return 0;
}

void netdev_unregister_kobject(net_device* ndev) {
    device* d = &ndev->dev;
    // Held until the put at the end, so the device cannot be released while the function still
    // works on it.
    get_device(d);
    if (ndev->queues_kset) {
        // The queue directories go before the set that contains them, and the set before the
        // device it hangs under, the reverse of registration.
        ignore_result(net_rx_queue_update_kobjects(ndev, ndev->real_num_rx_queues, 0));
        ignore_result(netdev_queue_update_kobjects(ndev, ndev->real_num_tx_queues, 0));
        kset_unregister(ndev->queues_kset);
        ndev->queues_kset = nullptr;
    }
    // Undoes the setting made at registration, while the device is still in the device model.
    pm_runtime_set_memalloc_noio(d, false);
    device_del(d);
    put_device(d);
}
