// How input devices show themselves: the class "input", the device
// attributes in sysfs ("name", "id/", "capabilities/", "modalias"...), the
// uevent variables, and /proc/bus/input/devices and handlers.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/poll.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "input_internal.h"

namespace input_core {

int format_bitmap(char* buf, int size, const unsigned long* map, unsigned max, bool newline) {
    int len = 0;
    bool leading = true;
    for (int i = static_cast<int>(BITS_TO_LONGS(max + 1)) - 1; i >= 0; i--) {
        if (leading && !map[i] && i) continue;
        leading = false;
        len += scnprintf(buf + len, static_cast<size_t>(size - len), "%s%lx", len ? " " : "", map[i]);
    }
    if (newline) len += scnprintf(buf + len, static_cast<size_t>(size - len), "\n");
    return len;
}

int format_modalias(char* buf, int size, const input_dev* dev, bool newline) {
    int len = scnprintf(buf, static_cast<size_t>(size), "input:b%04Xv%04Xp%04Xe%04X-", dev->id.bustype,
                        dev->id.vendor, dev->id.product, dev->id.version);
    struct {
        char letter;
        const unsigned long* map;
        unsigned min, max;
    } const parts[] = {
        {'e', dev->evbit, 0, EV_MAX},   {'k', dev->keybit, KEY_MIN_INTERESTING, KEY_MAX},
        {'r', dev->relbit, 0, REL_MAX}, {'a', dev->absbit, 0, ABS_MAX},
        {'m', dev->mscbit, 0, MSC_MAX}, {'l', dev->ledbit, 0, LED_MAX},
        {'s', dev->sndbit, 0, SND_MAX}, {'f', dev->ffbit, 0, FF_MAX},
        {'w', dev->swbit, 0, SW_MAX},
    };
    for (const auto& p : parts) {
        len += scnprintf(buf + len, static_cast<size_t>(size - len), "%c", p.letter);
        for (unsigned i = p.min; i < p.max; i++)
            if (input_test_bit(i, p.map)) len += scnprintf(buf + len, static_cast<size_t>(size - len), "%X,", i);
    }
    if (newline) len += scnprintf(buf + len, static_cast<size_t>(size - len), "\n");
    return len;
}

namespace {

// The capability bitmaps in their printed order, with their labels.
struct cap_map {
    const char* label;
    unsigned type;
};
constexpr cap_map cap_maps[] = {
    {"KEY", EV_KEY}, {"REL", EV_REL}, {"ABS", EV_ABS}, {"MSC", EV_MSC}, {"LED", EV_LED},
    {"SND", EV_SND}, {"FF", EV_FF},   {"SW", EV_SW},
};

long show_string(const char* s, char* buf) { return scnprintf(buf, PAGE_SIZE, "%s\n", s ? s : ""); }
long name_show(device* d, device_attr*, char* buf) { return show_string(to_input_dev(d)->name, buf); }
long phys_show(device* d, device_attr*, char* buf) { return show_string(to_input_dev(d)->phys, buf); }
long uniq_show(device* d, device_attr*, char* buf) { return show_string(to_input_dev(d)->uniq, buf); }
long modalias_show(device* d, device_attr*, char* buf) {
    return format_modalias(buf, PAGE_SIZE, to_input_dev(d), true);
}
long properties_show(device* d, device_attr*, char* buf) {
    return format_bitmap(buf, PAGE_SIZE, to_input_dev(d)->propbit, INPUT_PROP_MAX, true);
}

device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attr dev_attr_phys = {{"phys", 0444}, phys_show, nullptr};
device_attr dev_attr_uniq = {{"uniq", 0444}, uniq_show, nullptr};
device_attr dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attr dev_attr_properties = {{"properties", 0444}, properties_show, nullptr};
attribute* plain_attrs[] = {&dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
                            &dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr};
const attribute_group plain_group = {.attrs = plain_attrs};

template <unsigned Field>
long id_show(device* d, device_attr*, char* buf) {
    const input_id& id = to_input_dev(d)->id;
    const u16 values[] = {id.bustype, id.vendor, id.product, id.version};
    return scnprintf(buf, PAGE_SIZE, "%04x\n", values[Field]);
}
device_attr dev_attr_bustype = {{"bustype", 0444}, id_show<0>, nullptr};
device_attr dev_attr_vendor = {{"vendor", 0444}, id_show<1>, nullptr};
device_attr dev_attr_product = {{"product", 0444}, id_show<2>, nullptr};
device_attr dev_attr_version = {{"version", 0444}, id_show<3>, nullptr};
attribute* id_attrs[] = {&dev_attr_bustype.attr, &dev_attr_vendor.attr, &dev_attr_product.attr,
                         &dev_attr_version.attr, nullptr};
const attribute_group id_group = {.name = "id", .attrs = id_attrs};

template <unsigned Type>
long cap_show(device* d, device_attr*, char* buf) {
    return format_bitmap(buf, PAGE_SIZE, type_bitmap(to_input_dev(d), Type), type_max(Type), true);
}
device_attr dev_attr_ev = {{"ev", 0444}, cap_show<EV_SYN>, nullptr};
device_attr dev_attr_key = {{"key", 0444}, cap_show<EV_KEY>, nullptr};
device_attr dev_attr_rel = {{"rel", 0444}, cap_show<EV_REL>, nullptr};
device_attr dev_attr_abs = {{"abs", 0444}, cap_show<EV_ABS>, nullptr};
device_attr dev_attr_msc = {{"msc", 0444}, cap_show<EV_MSC>, nullptr};
device_attr dev_attr_led = {{"led", 0444}, cap_show<EV_LED>, nullptr};
device_attr dev_attr_snd = {{"snd", 0444}, cap_show<EV_SND>, nullptr};
device_attr dev_attr_ff = {{"ff", 0444}, cap_show<EV_FF>, nullptr};
device_attr dev_attr_sw = {{"sw", 0444}, cap_show<EV_SW>, nullptr};
attribute* cap_attrs[] = {&dev_attr_ev.attr,  &dev_attr_key.attr, &dev_attr_rel.attr,
                          &dev_attr_abs.attr, &dev_attr_msc.attr, &dev_attr_led.attr,
                          &dev_attr_snd.attr, &dev_attr_ff.attr,  &dev_attr_sw.attr, nullptr};
const attribute_group cap_group = {.name = "capabilities", .attrs = cap_attrs};

const attribute_group* dev_groups[] = {&plain_group, &id_group, &cap_group, nullptr};

int add_bitmap_var(kobj_uevent_env* env, const char* label, const unsigned long* map, unsigned max, char* tmp) {
    format_bitmap(tmp, PAGE_SIZE, map, max, false);
    return add_uevent_var(env, "%s=%s", label, tmp);
}

int dev_uevent(device* d, kobj_uevent_env* env) {
    input_dev* dev = to_input_dev(d);
    int err = add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
                             dev->id.version);
    if (!err && dev->name) err = add_uevent_var(env, "NAME=\"%s\"", dev->name);
    if (!err && dev->phys) err = add_uevent_var(env, "PHYS=\"%s\"", dev->phys);
    if (!err && dev->uniq) err = add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq);
    if (err) return -ENOMEM;
    char* tmp = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!tmp) return -ENOMEM;
    err = add_bitmap_var(env, "PROP", dev->propbit, INPUT_PROP_MAX, tmp);
    if (!err) err = add_bitmap_var(env, "EV", dev->evbit, EV_MAX, tmp);
    for (const cap_map& m : cap_maps) {
        if (err || !input_test_bit(m.type, dev->evbit)) continue;
        err = add_bitmap_var(env, m.label, type_bitmap(dev, m.type), type_max(m.type), tmp);
    }
    if (!err) {
        format_modalias(tmp, PAGE_SIZE, dev, false);
        err = add_uevent_var(env, "MODALIAS=%s", tmp);
    }
    kfree(tmp);
    return err ? -ENOMEM : 0;
}

void dev_release(device* d) {
    input_dev* dev = to_input_dev(d);
    if (dev->ff) input_ff_destroy(dev);
    input_mt_destroy_slots(dev);
    kfree(dev->absinfo);
    kfree(dev->vals);
    kfree(dev);
}

char* devnode(device* d, u16*) { return kasprintf(GFP_KERNEL, "input/%s", dev_name(d)); }

// ---- /proc/bus/input ----

struct proc_state {
    unsigned seen;  // input_devices_state when the file last read or polled
    bool locked;
};

list_link* nth(list_link* head, loff_t n) {
    for (list_link* l = head->next; l != head; l = l->next)
        if (n-- == 0) return l;
    return nullptr;
}

void* list_start(seq_file* m, list_link* head, loff_t* pos) {
    auto* st = static_cast<proc_state*>(m->private_data);
    int err = mutex_lock_interruptible(&input_mutex);
    if (err) return ERR_PTR(err);
    st->locked = true;
    st->seen = input_devices_state;
    return nth(head, *pos);
}

void* list_next(list_link* head, void* v, loff_t* pos) {
    ++*pos;
    list_link* next = static_cast<list_link*>(v)->next;
    return next == head ? nullptr : next;
}

void list_stop(seq_file* m, void*) {
    auto* st = static_cast<proc_state*>(m->private_data);
    if (st->locked) mutex_unlock(&input_mutex);
    st->locked = false;
}

void* devices_start(seq_file* m, loff_t* pos) { return list_start(m, &input_dev_list, pos); }
void* devices_next(seq_file*, void* v, loff_t* pos) { return list_next(&input_dev_list, v, pos); }

void show_proc_bitmap(seq_file* m, const char* label, const unsigned long* map, unsigned max) {
    char buf[BITS_TO_LONGS(KEY_CNT) * 9 + 2];
    format_bitmap(buf, sizeof(buf), map, max, false);
    seq_printf(m, "B: %s=%s\n", label, buf);
}

int devices_show(seq_file* m, void* v) {
    input_dev* dev = list_entry(static_cast<list_link*>(v), input_dev, node);
    char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
    seq_printf(m, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
               dev->id.product, dev->id.version);
    seq_printf(m, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
    seq_printf(m, "P: Phys=%s\n", dev->phys ? dev->phys : "");
    seq_printf(m, "S: Sysfs=%s\n", path ? path : "");
    seq_printf(m, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
    seq_puts(m, "H: Handlers=");
    input_handle* handle;
    list_for_each_entry(handle, &dev->h_list, d_node) seq_printf(m, "%s ", handle->name);
    seq_putc(m, '\n');
    show_proc_bitmap(m, "PROP", dev->propbit, INPUT_PROP_MAX);
    show_proc_bitmap(m, "EV", dev->evbit, EV_MAX);
    for (const cap_map& c : cap_maps)
        if (input_test_bit(c.type, dev->evbit)) show_proc_bitmap(m, c.label, type_bitmap(dev, c.type), type_max(c.type));
    seq_putc(m, '\n');
    kfree(path);
    return 0;
}

const seq_operations devices_seq_ops = {
    .start = devices_start,
    .stop = list_stop,
    .next = devices_next,
    .show = devices_show,
};

void* handlers_start(seq_file* m, loff_t* pos) { return list_start(m, &input_handler_list, pos); }
void* handlers_next(seq_file*, void* v, loff_t* pos) { return list_next(&input_handler_list, v, pos); }

int handlers_show(seq_file* m, void* v) {
    input_handler* handler = list_entry(static_cast<list_link*>(v), input_handler, node);
    unsigned number = 0;
    for (list_link* l = input_handler_list.next; l != &handler->node; l = l->next) number++;
    seq_printf(m, "N: Number=%u Name=%s", number, handler->name);
    if (handler->filter) seq_puts(m, " (filter)");
    if (handler->legacy_minors) seq_printf(m, " Minor=%d", handler->minor);
    seq_putc(m, '\n');
    return 0;
}

const seq_operations handlers_seq_ops = {
    .start = handlers_start,
    .stop = list_stop,
    .next = handlers_next,
    .show = handlers_show,
};

int devices_open(inode*, file* f) { return seq_open_private(f, &devices_seq_ops, sizeof(proc_state)); }
int handlers_open(inode*, file* f) { return seq_open_private(f, &handlers_seq_ops, sizeof(proc_state)); }

unsigned devices_poll(file* f, poll_wait_table* wait) {
    auto* m = static_cast<seq_file*>(f->private_data);
    auto* st = static_cast<proc_state*>(m->private_data);
    poll_wait(f, &input_devices_poll_wait, wait);
    if (st->seen != read_once(input_devices_state)) {
        st->seen = input_devices_state;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

const file_operations devices_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = devices_poll,
    .open = devices_open,
    .release = seq_release_private,
};

const file_operations handlers_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = handlers_open,
    .release = seq_release_private,
};

constinit proc_dir_entry* proc_bus_input_dir;

}  // namespace

extern const dev_pm_ops input_dev_pm_ops;

constinit const device_type input_dev_type = {
    .name = "input",
    .groups = dev_groups,
    .uevent = dev_uevent,
    .release = dev_release,
    .pm = &input_dev_pm_ops,
};

int register_proc() {
    proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
    if (!proc_bus_input_dir) return -ENOMEM;
    if (!proc_create("devices", 0, proc_bus_input_dir, &devices_fops) ||
        !proc_create("handlers", 0, proc_bus_input_dir, &handlers_fops)) {
        unregister_proc();
        return -ENOMEM;
    }
    return 0;
}

void unregister_proc() {
    remove_proc_entry("devices", proc_bus_input_dir);
    remove_proc_entry("handlers", proc_bus_input_dir);
    remove_proc_entry("bus/input", nullptr);
}

}  // namespace input_core

constinit class_ input_class = {
    .name = "input",
    .devnode = input_core::devnode,
};
