// The scsi bus and sysfs: hosts, targets and units in the device model,
// the unit class through which the generic driver hears of units, making
// units visible and removing them, and the host and unit attributes.
#include <ulvek/bsg.h>
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/jiffies.h>
#include <ulvek/kstrtox.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/transport_class.h>
#include <ulvek/sysfs.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace {

// Puts SCSI units into the device model as two embedded devices, sdev_gendev on the bus and
// sdev_dev in the unit class, and takes them out again. A unit passes through
// scsi_sysfs_device_initialize, scsi_sysfs_add_sdev and __scsi_remove_device in that order, and
// its memory goes when the last reference to sdev_gendev is dropped. host_lock guards the unit
// lists and the target's reap_ref, while scan_mutex keeps unit removal and state writes apart. The
// attribute handlers translate between text and host or unit fields, with timeouts held in
// jiffies.
constexpr const char* sdev_states[] = {nullptr,   "created", "running",           "cancel",  "deleted",
                                       "quiesce", "offline", "transport-offline", "blocked", "created-blocked"};
// Both name tables are indexed by state value, so their order must follow the enums. Entry 0 is
// null because state_from_text uses 0 for "no match".
constexpr const char* shost_states[] = {nullptr,   "created",  "running",         "cancel",
                                        "deleted", "recovery", "cancel/recovery", "deleted/recovery"};

// Targets and hosts are devices too, so the type is tested before to_scsi_device, which would
// compute a bogus pointer for them. Drivers are offered a unit only when its peripheral qualifier
// is 0 and no_uld_attach is clear.
int scsi_bus_match(device* dev, device_driver*) {
    if (!scsi_is_sdev_device(dev)) return 0;
    scsi_device* s = to_scsi_device(dev);
    if (s->no_uld_attach) return 0;
    return s->inq_periph_qual == 0;
}

int scsi_bus_uevent(device* dev, kobj_uevent_env* env) {
    if (!scsi_is_sdev_device(dev)) return 0;
    // Must give the same text as the modalias attribute below; type 5, for instance, gives
    // "scsi:t-0x05".
    return add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(dev)->type);
}

// sdev_dev is embedded in the unit, so nothing is freed here. This gives back the reference that
// scsi_sysfs_device_initialize took on sdev_gendev, which kept the unit's memory alive for the
// class device.
void scsi_device_cls_release(device* dev) { put_device(&class_to_sdev(dev)->sdev_gendev); }

void scsi_device_dev_release_usercontext(work_item* w) {
    scsi_device* s = container_of(w, scsi_device, ew);
    scsi_host* h = s->host;
    // Read now because s is already freed when the parent's reference is dropped at the end.
    device* parent = s->sdev_gendev.parent;
    {
        // The unit stays on the host and target lists until this point, well after
        // __scsi_remove_device, so code walking those lists can meet units that are already
        // deleted.
        spin_irqsave_guard g(h->host_lock);
        list_del(&s->siblings);
        list_del(&s->same_target_siblings);
        list_del(&s->starved_entry);
    }
    // This may sleep, so it comes after the spinlock is released. Once it returns the event work
    // is no longer running, and the list can be emptied without a lock.
    cancel_work_sync(&s->event_work);
    while (!list_empty(&s->event_list)) {
        scsi_event* e = list_first_entry(&s->event_list, scsi_event, node);
        list_del(&e->node);
        kfree(e);
    }
    if (s->request_queue) {
        blk_put_queue(s->request_queue);
        s->request_queue = nullptr;
    }
    kfree(s->vpd_pg83);
    kfree(s->vpd_pg80);
    kfree(s->inquiry);
    kfree(s);
    if (parent) put_device(parent);
}

// Parses "%10s %10s %16s" words: "-" is the wild card, else a C number.
int check_set(u64* val, const char* src) {
    if (!strcmp(src, "-")) {
        *val = SCAN_WILD_CARD_LUN;
        return 0;
    }
    // Base 0 accepts decimal, 0x hex and leading-zero octal. Any character left after the number,
    // as in "3x", gives -EINVAL.
    char* last;
    *val = simple_strtoull(src, &last, 0);
    return *last ? -EINVAL : 0;
}

int scsi_scan(scsi_host* h, const char* str) {
    // The buffers exceed the scan widths, leaving room for the terminating NUL. The fourth
    // conversion catches surplus input: "0 1 2" with a line end converts 3 items, while "0 1 2 3"
    // converts 4 and is refused.
    char s1[15], s2[15], s3[17], junk;
    int n = sscanf(str, "%10s %10s %16s %c", s1, s2, s3, &junk);
    if (n != 3) return -EINVAL;
    u64 channel, id, lun;
    if (check_set(&channel, s1) || check_set(&id, s2) || check_set(&lun, s3)) return -EINVAL;
    // The wild card from check_set is 64 bits wide, but channel and id are passed on as u32, so it
    // is exchanged for the 32-bit wild card. The LUN keeps its 64-bit form.
    u32 c = channel == SCAN_WILD_CARD_LUN ? SCAN_WILD_CARD : static_cast<u32>(channel);
    u32 i = id == SCAN_WILD_CARD_LUN ? SCAN_WILD_CARD : static_cast<u32>(id);
    // A transport with its own user_scan takes over the whole request; otherwise the generic host
    // scan runs.
    if (h->transportt->user_scan) return h->transportt->user_scan(h, c, i, lun);
    return scsi_scan_host_selected(h, c, i, lun, 1);
}

// The state whose name, followed by a line end, starts the text; 0 when none.
template <size_t N>
int state_from_text(const char* const (&names)[N], const char* buf) {
    for (size_t k = 1; k < N; k++) {
        // Requiring the line end right after the name keeps prefixes apart. "cancel/recovery\n"
        // agrees with "cancel" for 6 characters, but the next one is '/', so the loop goes on to
        // entry 6. Text without a line end matches nothing.
        size_t len = strlen(names[k]);
        if (!strncmp(names[k], buf, len) && buf[len] == '\n') return static_cast<int>(k);
    }
    return 0;
}

// ---- host attributes ----

scsi_host* class_to_shost(device* dev) { return container_of(dev, scsi_host, shost_dev); }

// The field name becomes both the sysfs file name and part of the function name. Each file made
// this way is read-only, and its output is bounded to 20 bytes including the NUL.
#define SHOST_SHOW(field, fmt, expr)                                                   \
    long show_##field(device* dev, device_attr*, char* buf) {                          \
        scsi_host* h = class_to_shost(dev);                                            \
        (void)h;                                                                       \
        return snprintf(buf, 20, fmt, expr);                                           \
    }                                                                                  \
    constinit device_attr dev_attr_##field = {{#field, 0444}, show_##field, nullptr};

SHOST_SHOW(use_blk_mq, "%d\n", static_cast<int>(h->use_blk_mq))
SHOST_SHOW(unique_id, "%u\n", h->unique_id)
SHOST_SHOW(host_busy, "%d\n", atomic_read(&h->host_busy))
SHOST_SHOW(cmd_per_lun, "%hd\n", h->cmd_per_lun)
SHOST_SHOW(can_queue, "%hd\n", static_cast<short>(h->can_queue))
SHOST_SHOW(sg_tablesize, "%hu\n", h->sg_tablesize)
SHOST_SHOW(sg_prot_tablesize, "%hu\n", h->sg_prot_tablesize)
SHOST_SHOW(unchecked_isa_dma, "%d\n", static_cast<int>(h->unchecked_isa_dma))
SHOST_SHOW(proc_name, "%s\n", h->hostt->proc_name)
SHOST_SHOW(prot_capabilities, "%u\n", h->prot_capabilities)
SHOST_SHOW(prot_guard_type, "%hd\n", static_cast<short>(h->prot_guard_type))

long mode_text(char* buf, unsigned mode) {
    int len = 0;
    if (mode & MODE_INITIATOR) len = snprintf(buf, 20, "%s", "Initiator");
    if (mode & MODE_TARGET) len += snprintf(buf + len, static_cast<size_t>(20 - len), "%s%s", len ? ", " : "", "Target");
    len += snprintf(buf + len, static_cast<size_t>(20 - len), "\n");
    return len;
}

long show_supported_mode(device* dev, device_attr*, char* buf) {
    unsigned mode = class_to_shost(dev)->hostt->supported_mode;
    // A template that leaves supported_mode at 0 is shown as an initiator, whereas
    // show_active_mode reports 0 as "unknown".
    return mode_text(buf, mode ? mode : static_cast<unsigned>(MODE_INITIATOR));
}
constinit device_attr dev_attr_supported_mode = {{"supported_mode", 0644}, show_supported_mode, nullptr};

long show_active_mode(device* dev, device_attr*, char* buf) {
    unsigned mode = class_to_shost(dev)->active_mode;
    if (!mode) return snprintf(buf, 20, "unknown\n");
    return mode_text(buf, mode);
}
constinit device_attr dev_attr_active_mode = {{"active_mode", 0644}, show_active_mode, nullptr};

long store_scan(device* dev, device_attr*, const char* buf, size_t count) {
    int r = scsi_scan(class_to_shost(dev), buf);
    // Returning count tells the writer that the whole text was consumed; a nonzero scan result is
    // passed through instead.
    return r ? r : static_cast<long>(count);
}
constinit device_attr dev_attr_scan = {{"scan", 0200}, nullptr, store_scan};


long show_shost_state(device* dev, device_attr*, char* buf) {
    const char* name = scsi_host_state_name(class_to_shost(dev)->shost_state);
    if (!name) return -EINVAL;
    return snprintf(buf, 20, "%s\n", name);
}

long store_shost_state(device* dev, device_attr*, const char* buf, size_t count) {
    scsi_host* h = class_to_shost(dev);
    int state = state_from_text(shost_states, buf);
    if (!state) return -EINVAL;
    // The text is parsed before the lock is taken, so interrupts stay off just for the state
    // change. A refused transition is reported as -EINVAL whatever code scsi_host_set_state gave.
    spin_irqsave_guard g(h->host_lock);
    if (scsi_host_set_state(h, static_cast<scsi_host_state>(state))) return -EINVAL;
    return static_cast<long>(count);
}
// Hosts and units both have a file called "state"; the variable names differ because they share
// one namespace.
constinit device_attr dev_attr_state_host = {{"state", 0644}, show_shost_state, store_shost_state};

long store_host_reset(device* dev, device_attr*, const char* buf, size_t count) {
    scsi_host* h = class_to_shost(dev);
    size_t n = count;
    // One trailing line end is dropped so that the exact length can be compared. "adapter\n" has
    // count 8 and n becomes 7, which matches, while "adapters\n" leaves 8 and is refused.
    if (n && buf[n - 1] == '\n') n--;
    int kind;
    if (n == 7 && !strncmp(buf, "adapter", 7))
        kind = SCSI_ADAPTER_RESET;
    else if (n == 8 && !strncmp(buf, "firmware", 8))
        kind = SCSI_FIRMWARE_RESET;
    else
        return -EINVAL;
    if (!h->hostt->host_reset) return -EINVAL;
    int r = h->hostt->host_reset(h, kind);
    return r ? r : static_cast<long>(count);
}
constinit device_attr dev_attr_host_reset = {{"host_reset", 0200}, nullptr, store_host_reset};

long show_eh_deadline(device* dev, device_attr*, char* buf) {
    scsi_host* h = class_to_shost(dev);
    // The deadline is kept in jiffies, with -1 meaning off, and shown in seconds. At HZ 250 a
    // stored 2500 reads as 10.
    if (h->eh_deadline == -1) return snprintf(buf, 20, "off\n");
    return snprintf(buf, 20, "%u\n", static_cast<unsigned>(h->eh_deadline) / HZ);
}

long store_eh_deadline(device* dev, device_attr*, const char* buf, size_t count) {
    scsi_host* h = class_to_shost(dev);
    // A deadline is accepted only for a host that has eh_host_reset and whose transport does not
    // bring its own error handling strategy.
    if (h->transportt->eh_strategy_handler || !h->hostt->eh_host_reset) return -EINVAL;
    int deadline = -1;
    if (strncmp(buf, "off", 3)) {
        unsigned long v;
        int err = _kstrtoul(buf, 10, &v);
        if (err) return err;
        deadline = static_cast<int>(v * HZ);
    }
    spin_irqsave_guard g(h->host_lock);
    // The recovery test and the store share one hold of host_lock, so the deadline is not changed
    // here while the host is found in recovery.
    if (scsi_host_in_recovery(h)) return -EBUSY;
    h->eh_deadline = deadline;
    return static_cast<long>(count);
}
constinit device_attr dev_attr_eh_deadline = {{"eh_deadline", 0644}, show_eh_deadline, store_eh_deadline};

attribute* scsi_sysfs_shost_attrs[] = {
    &dev_attr_use_blk_mq.attr,   &dev_attr_unique_id.attr,         &dev_attr_host_busy.attr,
    &dev_attr_cmd_per_lun.attr,  &dev_attr_can_queue.attr,         &dev_attr_sg_tablesize.attr,
    &dev_attr_sg_prot_tablesize.attr, &dev_attr_unchecked_isa_dma.attr, &dev_attr_proc_name.attr,
    &dev_attr_scan.attr,         &dev_attr_state_host.attr,        &dev_attr_supported_mode.attr,
    &dev_attr_active_mode.attr,  &dev_attr_prot_capabilities.attr, &dev_attr_prot_guard_type.attr,
    &dev_attr_host_reset.attr,   &dev_attr_eh_deadline.attr,       nullptr,
};
// Reaches other files through scsi_shost_groups below, which lies outside the unnamed namespace
// and so has external linkage.
constinit attribute_group scsi_shost_attr_group = {.attrs = scsi_sysfs_shost_attrs};

// ---- unit attributes ----

#define SDEV_SHOW(field, fmt, expr)                                                    \
    long sdev_show_##field(device* dev, device_attr*, char* buf) {                     \
        scsi_device* s = to_scsi_device(dev);                                          \
        (void)s;                                                                       \
        return snprintf(buf, 20, fmt, expr);                                           \
    }                                                                                  \
    constinit device_attr dev_attr_##field = {{#field, 0444}, sdev_show_##field, nullptr};

// As with the host macro, the field name is also the file name. The precisions in the vendor,
// model and rev formats stop the read after 8, 16 and 4 bytes even if no NUL follows. The counters
// pass through u32 before widening, so a count that has gone negative prints as 0xffffffff and not
// with 16 digits; iocounterbits tells readers that width.
SDEV_SHOW(device_blocked, "%d\n", atomic_read(&s->device_blocked))
SDEV_SHOW(type, "%d\n", s->type)
SDEV_SHOW(scsi_level, "%d\n", s->scsi_level)
SDEV_SHOW(device_busy, "%d\n", atomic_read(&s->device_busy))
SDEV_SHOW(vendor, "%.8s\n", s->vendor)
SDEV_SHOW(model, "%.16s\n", s->model)
SDEV_SHOW(rev, "%.4s\n", s->rev)
SDEV_SHOW(iocounterbits, "%d\n", 32)
SDEV_SHOW(iorequest_cnt, "0x%llx\n", static_cast<unsigned long long>(static_cast<u32>(atomic_read(&s->iorequest_cnt))))
SDEV_SHOW(iodone_cnt, "0x%llx\n", static_cast<unsigned long long>(static_cast<u32>(atomic_read(&s->iodone_cnt))))
SDEV_SHOW(ioerr_cnt, "0x%llx\n", static_cast<unsigned long long>(static_cast<u32>(atomic_read(&s->ioerr_cnt))))
SDEV_SHOW(modalias, "scsi:t-0x%02x\n", s->type)

long store_rescan(device* dev, device_attr*, const char*, size_t count) {
    // The written text is ignored, so any write starts a rescan.
    scsi_rescan_device(dev);
    return static_cast<long>(count);
}
constinit device_attr dev_attr_rescan = {{"rescan", 0200}, nullptr, store_rescan};

// This runs inside the file's own write method, where an ordinary removal would wait for that very
// method to end. The self-removing call avoids the wait and returns true to a single writer, which
// then goes on to remove the unit under scan_mutex.
long store_delete(device* dev, device_attr* attr, const char*, size_t count) {
    // The attribute goes first, so that a second writer does not remove the unit twice.
    if (sysfs_remove_file_self(&dev->kobj, &attr->attr)) scsi_remove_device(to_scsi_device(dev));
    return static_cast<long>(count);
}
constinit device_attr dev_attr_delete = {{"delete", 0200}, nullptr, store_delete};

long show_state_field(device* dev, device_attr*, char* buf) {
    const char* name = scsi_device_state_name(to_scsi_device(dev)->sdev_state);
    if (!name) return -EINVAL;
    return snprintf(buf, 20, "%s\n", name);
}

long store_state_field(device* dev, device_attr*, const char* buf, size_t count) {
    int state = state_from_text(sdev_states, buf);
    if (!state) return -EINVAL;
    scsi_device* s = to_scsi_device(dev);
    // scsi_remove_device holds the same mutex, so a state written by the user cannot land in the
    // middle of a removal made through it.
    mutex_guard g(&s->host->scan_mutex);
    if (scsi_device_set_state(s, static_cast<scsi_device_state>(state))) return -EINVAL;
    return static_cast<long>(count);
}
constinit device_attr dev_attr_state = {{"state", 0644}, show_state_field, store_state_field};

long sdev_show_timeout(device* dev, device_attr*, char* buf) {
    // The queue holds the timeout in jiffies; the file shows whole seconds, rounded down.
    return snprintf(buf, 20, "%d\n", static_cast<int>(to_scsi_device(dev)->request_queue->default_timeout / HZ));
}
long sdev_store_timeout(device* dev, device_attr*, const char* buf, size_t count) {
    int timeout = static_cast<int>(simple_strtoul(buf, nullptr, 10));
    blk_queue_rq_timeout(to_scsi_device(dev)->request_queue, static_cast<unsigned long>(timeout) * HZ);
    return static_cast<long>(count);
}
constinit device_attr dev_attr_timeout = {{"timeout", 0644}, sdev_show_timeout, sdev_store_timeout};

long sdev_show_eh_timeout(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", static_cast<unsigned>(to_scsi_device(dev)->eh_timeout / HZ));
}
long sdev_store_eh_timeout(device* dev, device_attr*, const char* buf, size_t count) {
    // The capability is checked besides the file mode, so a process that merely got hold of a
    // writable descriptor is still refused.
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    // Widened before multiplying, so the product is computed in unsigned long. At HZ 250, "10" is
    // stored as 2500.
    to_scsi_device(dev)->eh_timeout = static_cast<unsigned long>(v) * HZ;
    return static_cast<long>(count);
}
constinit device_attr dev_attr_eh_timeout = {{"eh_timeout", 0644}, sdev_show_eh_timeout, sdev_store_eh_timeout};

long sdev_show_queue_depth(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%d\n", to_scsi_device(dev)->queue_depth);
}
long sdev_store_queue_depth(device* dev, device_attr*, const char* buf, size_t count) {
    scsi_device* s = to_scsi_device(dev);
    const scsi_driver_template* t = s->host->hostt;
    if (!t->change_queue_depth) return -EINVAL;
    int depth = static_cast<int>(simple_strtoul(buf, nullptr, 0));
    // The depth must lie between 1 and the template's can_queue. With can_queue at 32, both "0"
    // and "33" are refused before the hook is called.
    if (depth < 1 || depth > t->can_queue) return -EINVAL;
    int r = t->change_queue_depth(s, depth);
    if (r < 0) return r;
    // The ceiling is taken from the unit and not from the request, since the hook may settle on
    // another value. If 64 is asked for and queue_depth ends up at 32, the ceiling becomes 32.
    s->max_queue_depth = s->queue_depth;
    return static_cast<long>(count);
}
constinit device_attr dev_attr_queue_depth = {{"queue_depth", 0644}, sdev_show_queue_depth, sdev_store_queue_depth};

long sdev_show_queue_type(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%s\n", to_scsi_device(dev)->simple_tags ? "simple" : "none");
}
long sdev_store_queue_type(device* dev, device_attr*, const char*, size_t count) {
    scsi_device* s = to_scsi_device(dev);
    if (!s->tagged_supported) return -EINVAL;
    // The write reports success but changes nothing, so simple_tags keeps its value. Units without
    // tagged support get -EINVAL instead.
    sdev_printk(KERN_INFO, s, "ignoring write to deprecated queue_type attribute");
    return static_cast<long>(count);
}
constinit device_attr dev_attr_queue_type = {{"queue_type", 0644}, sdev_show_queue_type, sdev_store_queue_type};

long sdev_show_ramp(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", jiffies_to_msecs(to_scsi_device(dev)->queue_ramp_up_period));
}
long sdev_store_ramp(device* dev, device_attr*, const char* buf, size_t count) {
    unsigned v;
    // Every parse error, overflow included, is reported as -EINVAL. The file speaks milliseconds
    // and the field holds jiffies: at HZ 250, 120000 becomes 30000.
    if (kstrtouint(buf, 10, &v)) return -EINVAL;
    to_scsi_device(dev)->queue_ramp_up_period = msecs_to_jiffies(v);
    return static_cast<long>(count);
}
constinit device_attr dev_attr_queue_ramp_up_period = {{"queue_ramp_up_period", 0644}, sdev_show_ramp, sdev_store_ramp};

// Makes a file named "evt_" plus the name for one bit of supported_events. The store handler takes
// 0 or 1 and refuses other numbers with -EINVAL. set_bit and clear_bit are atomic, so changes to
// neighbouring bits of the same word are not lost.
#define SDEV_EVT(name, bit)                                                                            \
    long sdev_show_evt_##name(device* dev, device_attr*, char* buf) {                                  \
        return snprintf(buf, 20, "%d\n", test_bit(bit, &to_scsi_device(dev)->supported_events) ? 1 : 0); \
    }                                                                                                  \
    long sdev_store_evt_##name(device* dev, device_attr*, const char* buf, size_t count) {              \
        unsigned long v = simple_strtoul(buf, nullptr, 0);                                              \
        if (v == 0)                                                                                     \
            clear_bit(bit, &to_scsi_device(dev)->supported_events);                                     \
        else if (v == 1)                                                                                \
            set_bit(bit, &to_scsi_device(dev)->supported_events);                                       \
        else                                                                                            \
            return -EINVAL;                                                                             \
        return static_cast<long>(count);                                                                \
    }                                                                                                  \
    constinit device_attr dev_attr_evt_##name = {{"evt_" #name, 0444}, sdev_show_evt_##name, sdev_store_evt_##name};

SDEV_EVT(media_change, SDEV_EVT_MEDIA_CHANGE)
SDEV_EVT(inquiry_change_reported, SDEV_EVT_INQUIRY_CHANGE_REPORTED)
SDEV_EVT(capacity_change_reported, SDEV_EVT_CAPACITY_CHANGE_REPORTED)
SDEV_EVT(soft_threshold_reached, SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED)
SDEV_EVT(mode_parameter_change_reported, SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED)
SDEV_EVT(lun_change_reported, SDEV_EVT_LUN_CHANGE_REPORTED)

ssize_t read_vpd(scsi_device* s, const u8* page, int len, char* buf, loff_t off, size_t count) {
    if (!page) return -EINVAL;
    if (off >= len) return 0;
    if (count > static_cast<size_t>(len - off)) count = static_cast<size_t>(len - off);
    memcpy(buf, page + off, count);
    (void)s;
    return static_cast<ssize_t>(count);
}
ssize_t show_vpd_pg83(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count) {
    scsi_device* s = to_scsi_device(kobj_to_dev(kobj));
    return read_vpd(s, s->vpd_pg83, s->vpd_pg83_len, buf, off, count);
}
ssize_t show_vpd_pg80(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count) {
    scsi_device* s = to_scsi_device(kobj_to_dev(kobj));
    return read_vpd(s, s->vpd_pg80, s->vpd_pg80_len, buf, off, count);
}
// The size is left at 0 because the page length varies from unit to unit; read_vpd applies the
// real limit.
constinit bin_attribute dev_attr_vpd_pg83 = {{"vpd_pg83", 0444}, 0, nullptr, show_vpd_pg83, nullptr, nullptr};
constinit bin_attribute dev_attr_vpd_pg80 = {{"vpd_pg80", 0444}, 0, nullptr, show_vpd_pg80, nullptr, nullptr};

attribute* scsi_sdev_attrs[] = {
    &dev_attr_device_blocked.attr,
    &dev_attr_type.attr,
    &dev_attr_scsi_level.attr,
    &dev_attr_device_busy.attr,
    &dev_attr_vendor.attr,
    &dev_attr_model.attr,
    &dev_attr_rev.attr,
    &dev_attr_rescan.attr,
    &dev_attr_delete.attr,
    &dev_attr_state.attr,
    &dev_attr_timeout.attr,
    &dev_attr_eh_timeout.attr,
    &dev_attr_iocounterbits.attr,
    &dev_attr_iorequest_cnt.attr,
    &dev_attr_iodone_cnt.attr,
    &dev_attr_ioerr_cnt.attr,
    &dev_attr_modalias.attr,
    &dev_attr_queue_depth.attr,
    &dev_attr_queue_type.attr,
    &dev_attr_queue_ramp_up_period.attr,
    &dev_attr_evt_media_change.attr,
    &dev_attr_evt_inquiry_change_reported.attr,
    &dev_attr_evt_capacity_change_reported.attr,
    &dev_attr_evt_soft_threshold_reached.attr,
    &dev_attr_evt_mode_parameter_change_reported.attr,
    &dev_attr_evt_lun_change_reported.attr,
    nullptr,
};
bin_attribute* scsi_sdev_bin_attrs[] = {&dev_attr_vpd_pg83, &dev_attr_vpd_pg80, nullptr};

// Decides the mode of a unit's files when they are created. Without a change_queue_depth hook,
// queue_depth becomes read-only, and queue_ramp_up_period gets mode 0, which leaves the file out
// altogether.
u16 scsi_sdev_attr_is_visible(kobject* kobj, attribute* attr, int) {
    scsi_device* s = to_scsi_device(kobj_to_dev(kobj));
    bool can_change = s->host->hostt->change_queue_depth != nullptr;
    if (attr == &dev_attr_queue_depth.attr && !can_change) return 0444;
    if (attr == &dev_attr_queue_ramp_up_period.attr && !can_change) return 0;
    return attr->mode;
}

constinit attribute_group scsi_sdev_attr_group = {
    .is_visible = scsi_sdev_attr_is_visible, .attrs = scsi_sdev_attrs, .bin_attrs = scsi_sdev_bin_attrs};
const attribute_group* scsi_sdev_attr_groups[] = {&scsi_sdev_attr_group, nullptr};

}  // namespace

const attribute_group* scsi_shost_groups[] = {&scsi_shost_attr_group, nullptr};

// Called when the last reference to sdev_gendev goes, in whatever context that happens. The work
// item is part of the unit, which stays allocated until the work function frees it, so nothing has
// to be allocated here.
void scsi_device_dev_release(device* dev) {
    scsi_device* s = to_scsi_device(dev);
    // Needed on the direct path too in form only: the function finds the unit from the address of
    // ew by container_of, so both paths pass the same pointer.
    INIT_WORK(&s->ew, scsi_device_dev_release_usercontext);
    // The release sleeps: from interrupt context it runs from a work item.
    if (in_interrupt())
        schedule_work(&s->ew);
    else
        scsi_device_dev_release_usercontext(&s->ew);
}

constinit bus_type scsi_bus_type = {
    .name = "scsi", .match = scsi_bus_match, .uevent = scsi_bus_uevent, .pm = &scsi_bus_pm_ops};
constinit class_ sdev_class = {.name = "scsi_device", .dev_release = scsi_device_cls_release};
// The address of this object is what marks a device as a unit. Its groups make the attribute files
// appear as part of device_add.
constinit const device_type scsi_dev_type = {
    .name = "scsi_device", .groups = scsi_sdev_attr_groups, .release = scsi_device_dev_release};

bool scsi_is_sdev_device(const device* dev) { return dev->type == &scsi_dev_type; }

// Values outside the named range give null, which show_state_field turns into -EINVAL; the test
// also keeps the index inside the table.
const char* scsi_device_state_name(scsi_device_state state) {
    return state >= SDEV_CREATED && state <= SDEV_CREATED_BLOCK ? sdev_states[state] : nullptr;
}

const char* scsi_host_state_name(scsi_host_state state) {
    return state >= SHOST_CREATED && state <= SHOST_DEL_RECOVERY ? shost_states[state] : nullptr;
}

int scsi_sysfs_register() {
    int err = bus_register(&scsi_bus_type);
    if (err) return err;
    err = class_register(&sdev_class);
    // The bus is taken back when the class fails, so a failed call leaves nothing registered.
    // scsi_sysfs_unregister undoes both in reverse order.
    if (err) bus_unregister(&scsi_bus_type);
    return err;
}

void scsi_sysfs_unregister() {
    class_unregister(&sdev_class);
    bus_unregister(&scsi_bus_type);
}

int scsi_register_driver(device_driver* drv) {
    // Set here so that callers need not know the bus, whose match function then decides which
    // units the driver is offered.
    drv->bus = &scsi_bus_type;
    return driver_register(drv);
}

int scsi_register_interface(class_interface* intf) {
    // Ties the interface to the unit class, so its callbacks follow sdev_dev: they run when
    // scsi_sysfs_add_sdev adds that device and when removal unregisters it.
    intf->class_ = &sdev_class;
    return class_interface_register(intf);
}

// Prepares both devices without making them visible. From here on the unit is reference counted
// and must be given up through put_device, not by a plain kfree. Host 2, channel 0, id 1 and LUN 0
// give both devices the name "2:0:1:0".
void scsi_sysfs_device_initialize(scsi_device* s) {
    scsi_host* h = s->host;
    scsi_target* t = s->sdev_target;
    device_initialize(&s->sdev_gendev);
    s->sdev_gendev.bus = &scsi_bus_type;
    s->sdev_gendev.type = &scsi_dev_type;
    ignore_result(dev_set_name(&s->sdev_gendev, "%u:%u:%u:%llu", h->host_no, s->channel, s->id,
                               static_cast<unsigned long long>(s->lun)));
    device_initialize(&s->sdev_dev);
    // The parent reference is given back by scsi_device_cls_release.
    s->sdev_dev.parent = get_device(&s->sdev_gendev);
    s->sdev_dev.class_ = &sdev_class;
    ignore_result(dev_set_name(&s->sdev_dev, "%u:%u:%u:%llu", h->host_no, s->channel, s->id,
                               static_cast<unsigned long long>(s->lun)));
    s->scsi_level = t->scsi_level;
    // The LUN goes into the command block for levels up to SCSI_2, unless the host opts out. The
    // separate test keeps units of unknown level from being counted among the old ones.
    s->lun_in_cdb = s->scsi_level <= SCSI_2 && s->scsi_level != SCSI_UNKNOWN && !h->no_scsi2_lun_in_cdb;
    transport_setup_device(&s->sdev_gendev);
    {
        spin_irqsave_guard g(h->host_lock);
        list_add_tail(&s->same_target_siblings, &t->devices);
        list_add_tail(&s->siblings, &h->devices);
        // The caller must already hold a count on the target. The unit adds its own, which
        // scsi_target_reap gives back in __scsi_remove_device.
        WARN_ON_ONCE(!t->reap_ref);
        t->reap_ref++;
    }
}

int scsi_sysfs_add_sdev(scsi_device* s) {
    scsi_target* t = s->sdev_target;
    int err = scsi_device_set_state(s, SDEV_RUNNING);
    if (err) return err;
    // The first unit brings its target into sysfs, because a parent has to be added before its
    // children. If that fails the state stays STARGET_CREATED, so the next unit tries again.
    if (t->state == STARGET_CREATED) {
        err = device_add(&t->dev);
        if (err) {
            dev_err(&t->dev, "target device_add failed, error %d\n", err);
            return err;
        }
        transport_add_device(&t->dev);
        t->state = STARGET_RUNNING;
        ignore_result(pm_runtime_set_active(&t->dev));
        pm_runtime_enable(&t->dev);
        t->dev.power.async_suspend = 1;
    }
    transport_configure_device(&t->dev);
    // A unit starts awake with runtime suspend forbidden: user space allows
    // it through power/control. The reference taken here covers the rest of
    // the addition and is kept when it fails.
    s->sdev_gendev.power.async_suspend = 1;
    scsi_autopm_get_target(t);
    // The active status can be set only while runtime PM is still disabled, and it needs an active
    // parent; hence the hold on the target and the enable call coming afterwards.
    ignore_result(pm_runtime_set_active(&s->sdev_gendev));
    pm_runtime_forbid(&s->sdev_gendev);
    pm_runtime_enable(&s->sdev_gendev);
    scsi_autopm_put_target(t);
    ignore_result(scsi_autopm_get_device(s));
    // From here the unit is visible on the bus, and drivers may be probed before the call returns.
    err = device_add(&s->sdev_gendev);
    if (err) {
        sdev_printk(KERN_INFO, s, "failed to add device: %d\n", err);
        return err;
    }
    s->sdev_dev.power.async_suspend = 1;
    err = device_add(&s->sdev_dev);
    if (err) {
        sdev_printk(KERN_INFO, s, "failed to add class device: %d\n", err);
        // Takes back the first addition. is_visible is still 0, so a later __scsi_remove_device
        // just drops the class device's reference and does not unregister what was never added.
        device_del(&s->sdev_gendev);
        return err;
    }
    transport_add_device(&s->sdev_gendev);
    // Set once both devices are in place; it selects the full teardown in __scsi_remove_device.
    s->is_visible = 1;
    err = bsg_register_queue(s->request_queue, &s->sdev_gendev, dev_name(&s->sdev_gendev), nullptr);
    // A missing bsg node is logged and not treated as a failure; err is overwritten or ignored
    // afterwards.
    if (err) sdev_printk(KERN_INFO, s, "Failed to register bsg queue, errno=%d\n", err);
    if (const device_attr* const* extra = s->host->hostt->sdev_attrs) {
        for (; *extra; extra++) {
            err = device_create_file(&s->sdev_gendev, *extra);
            // is_visible is already 1 here, so a unit that fails at this step goes through the
            // full teardown when it is removed.
            if (err) return err;
        }
    }
    scsi_autopm_put_device(s);
    return 0;
}

int scsi_sysfs_add_host(scsi_host* h) {
    // The template's extra files are a null-terminated list and come first; if one fails, the
    // transport steps below are not reached.
    if (const device_attr* const* extra = h->hostt->shost_attrs) {
        for (; *extra; extra++) {
            int err = device_create_file(&h->shost_dev, *extra);
            if (err) return err;
        }
    }
    transport_register_device(&h->shost_gendev);
    transport_configure_device(&h->shost_gendev);
    return 0;
}

// The caller must hold scan_mutex, as scsi_remove_device does. The visible branch undoes
// scsi_sysfs_add_sdev from the last step back to the first, children before parents.
void __scsi_remove_device(scsi_device* s) {
    if (s->is_visible) {
        // When the change to SDEV_CANCEL is refused, the unit is left as it stands and none of the
        // references below are dropped.
        if (scsi_device_set_state(s, SDEV_CANCEL)) return;
        bsg_unregister_queue(s->request_queue);
        device_unregister(&s->sdev_dev);
        transport_remove_device(&s->sdev_gendev);
        device_del(&s->sdev_gendev);
    } else {
        // Drops the initial reference of a class device that was not added. If it was the last
        // one, scsi_device_cls_release runs and releases its hold on sdev_gendev.
        put_device(&s->sdev_dev);
    }
    ignore_result(scsi_device_set_state(s, SDEV_DEL));
    // The order matters: the state is already SDEV_DEL when the queue is shut down, and the
    // requeue work is stopped before slave_destroy lets the driver discard its data for the unit.
    blk_cleanup_queue(s->request_queue);
    cancel_work_sync(&s->requeue_work);
    if (s->host->hostt->slave_destroy) s->host->hostt->slave_destroy(s);
    transport_destroy_device(&s->sdev_gendev);
    scsi_target_reap(starget_of(s));
    // Gives up the reference from device_initialize. The unit may be freed inside this call, so s
    // must not be touched afterwards.
    put_device(&s->sdev_gendev);
}

void scsi_remove_device(scsi_device* s) {
    scsi_host* h = s->host;
    // The guard unlocks through the host's mutex and not through s, which may be gone by the time
    // this function returns.
    mutex_guard g(&h->scan_mutex);
    __scsi_remove_device(s);
}
