// The registry of screen drivers: up to 16 drivers, each shown as a
// "vtconsole" class device "vtconN" with its "name" and "bind", the map
// from console number to driver, taking consoles over and giving a driver
// up, and the debugger's hold on the display. The built-in dummy console
// holds slot 0 and every console from start-up.
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/vt_kern.h>

#include "vt_internal.h"

namespace {

enum : int {
    DRV_MODULE = 1,   // registered through do_take_over_console
    DRV_STARTED = 2,  // startup has run
    DRV_ATTRS = 4,    // the device's attributes exist
};

struct con_driver_slot {
    const consw* driver;  // none: the slot is free
    const char* description;
    device* dev;
    int number;
    int first_vc, last_vc;
    int flags;
};

// guards: the slots and the map, by the console lock. The attributes read
// a slot without it: what they show stays put while the device exists, and
// removing the device waits for readers (taking the lock there would
// deadlock with that wait).
constinit con_driver_slot registered_con_driver[MAX_NR_CON_DRIVER];
constinit const consw* con_driver_map[MAX_NR_CONSOLES];
constinit class_* vtconsole_class;

void warn_console_unlocked() { WARN_ONCE(!is_console_locked() && !oops_in_progress, "drivers/tty/vt/vt_drivers: console lock not held\n"); }

con_driver_slot* find_slot(const consw* csw) {
    for (auto& slot : registered_con_driver)
        if (slot.driver == csw) return &slot;
    return nullptr;
}

long bind_show(device* dev, device_attr*, char* buf) {
    auto* slot = static_cast<con_driver_slot*>(dev_get_drvdata(dev));
    return scnprintf(buf, PAGE_SIZE, "%i\n", con_is_bound(slot->driver));
}

// The number is parsed and ignored: consoles change drivers only through
// the drivers' own calls.
long bind_store(device*, device_attr*, const char* buf, size_t count) {
    unsigned long ignored;
    ignore_result(kstrtoul(buf, 0, &ignored));
    return static_cast<long>(count);
}

long name_show(device* dev, device_attr*, char* buf) {
    auto* slot = static_cast<con_driver_slot*>(dev_get_drvdata(dev));
    return scnprintf(buf, PAGE_SIZE, "%s %s\n", (slot->flags & DRV_MODULE) ? "(M)" : "(S)", slot->description);
}

device_attr dev_attr_bind = {{"bind", 0644}, bind_show, bind_store};
device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};

void vtconsole_init_device(con_driver_slot* slot) {
    device* dev = device_create(vtconsole_class, nullptr, MKDEV(0, slot->number), slot, "vtcon%i", slot->number);
    if (IS_ERR(dev)) {
        pr_warn("Unable to create device for %s; errno = %ld\n", slot->description, PTR_ERR(dev));
        slot->dev = nullptr;
        return;
    }
    slot->dev = dev;
    slot->flags |= DRV_ATTRS;
    if (device_create_file(dev, &dev_attr_bind) || device_create_file(dev, &dev_attr_name)) {
        device_remove_file(dev, &dev_attr_bind);
        device_remove_file(dev, &dev_attr_name);
        slot->flags &= ~DRV_ATTRS;
    }
}

void vtconsole_deinit_device(con_driver_slot* slot) {
    if (!(slot->flags & DRV_ATTRS)) return;
    device_remove_file(slot->dev, &dev_attr_bind);
    device_remove_file(slot->dev, &dev_attr_name);
    slot->flags &= ~DRV_ATTRS;
}

// Enters a new driver in the first free slot; a driver without a
// description is not registered (and so binds nothing).
int do_register_con_driver(const consw* csw, int first, int last) {
    if (!try_module_get(csw->owner)) return -ENODEV;
    int err = 0;
    if (!find_slot(csw)) {
        if (const char* desc = csw->startup()) {
            con_driver_slot* slot = find_slot(nullptr);
            if (!slot) {
                err = -EINVAL;
            } else {
                *slot = {csw, desc, nullptr, static_cast<int>(slot - registered_con_driver), first, last,
                         DRV_MODULE | DRV_STARTED};
                // Before the class exists its start-up makes the device.
                if (vtconsole_class) vtconsole_init_device(slot);
            }
        }
    }
    module_put(csw->owner);
    return err;
}

// Hands consoles first..last (within the driver's range) to a registered
// driver: the old driver lets each allocated console go, the new one sizes
// it, and the visible one is drawn anew.
void do_bind_con_driver(const consw* csw, int first, int last, int deflt) {
    if (!try_module_get(csw->owner)) return;
    con_driver_slot* slot = find_slot(csw);
    if (!slot) {
        module_put(csw->owner);
        return;
    }
    if (!(slot->flags & DRV_STARTED)) {
        csw->startup();
        slot->flags |= DRV_STARTED;
    }
    if (deflt) {
        if (conswitchp) module_put(conswitchp->owner);
        __module_get(csw->owner);
        conswitchp = csw;
    }
    // The map has no entries outside 0..62 whatever range a driver gave.
    first = max(first, max(slot->first_vc, 0));
    last = min(last, min(slot->last_vc, static_cast<int>(MAX_NR_CONSOLES) - 1));
    vc_state* rebound = nullptr;
    vc_state* visible = nullptr;
    for (int i = first; i <= last; i++) {
        if (con_driver_map[i]) module_put(con_driver_map[i]->owner);
        __module_get(csw->owner);
        con_driver_map[i] = csw;
        vc_state* vc = vc_cons[i].d;
        if (!vc || !vc->sw) continue;
        if (con_is_visible(vc)) {
            visible = vc;
            if (vc->sw->save_screen) vc->sw->save_screen(vc);
        }
        unsigned old_color = vc->can_do_color;
        vc->sw->deinit(vc);
        vc->origin = reinterpret_cast<unsigned long>(vc->screenbuf);
        visual_init(vc, static_cast<unsigned>(i), 0);
        set_origin(vc);
        update_attr(vc);
        // Colour and mono cells differ in their attribute bits.
        if (old_color != vc->can_do_color) clear_buffer_attributes(vc);
        rebound = vc;
    }
    char range[32] = "";
    if (!deflt) scnprintf(range, sizeof range, "consoles %d-%d ", first + 1, last + 1);
    if (rebound) {
        pr_info("Console: switching %sto %s %s %dx%d\n", range, rebound->can_do_color ? "colour" : "mono",
                slot->description, rebound->cols, rebound->rows);
        if (visible) redraw_screen(visible, 0);
    } else {
        pr_info("Console: switching %sto %s\n", range, slot->description);
    }
    module_put(csw->owner);
}

struct debug_saved {
    int fg_console, last_console, want_console, console_blanked;
    u8 mode;
};
constinit debug_saved saved_for_debugger;

int vtconsole_class_init() {
    class_* cls = class_create(nullptr, "vtconsole");
    if (IS_ERR(cls)) {
        pr_warn("Unable to create vt console class; errno = %ld\n", PTR_ERR(cls));
        return 0;
    }
    console_lock();
    vtconsole_class = cls;
    for (auto& slot : registered_con_driver)
        if (slot.driver && !slot.dev) vtconsole_init_device(&slot);
    console_unlock();
    return 0;
}
postcore_initcall(vtconsole_class_init);

}  // namespace

const consw* con_driver_for(unsigned num) {
    const consw* csw = num < MAX_NR_CONSOLES ? con_driver_map[num] : nullptr;
    return csw ? csw : conswitchp;
}

void con_driver_enter_default(const char* description) {
    con_driver_slot* slot = find_slot(nullptr);
    if (!slot) return;
    *slot = {conswitchp, description, nullptr, static_cast<int>(slot - registered_con_driver), 0,
             static_cast<int>(MAX_NR_CONSOLES) - 1, DRV_STARTED};
    for (auto& entry : con_driver_map) {
        __module_get(conswitchp->owner);
        entry = conswitchp;
    }
}

int con_is_bound(const consw* csw) {
    for (const auto& entry : con_driver_map)
        if (read_once(entry) == csw) return 1;
    return 0;
}

int do_take_over_console(const consw* csw, int first, int last, int deflt) {
    warn_console_unlocked();
    int err = do_register_con_driver(csw, first, last);
    if (err) return err;
    do_bind_con_driver(csw, first, last, deflt);
    return 0;
}

int do_unregister_con_driver(const consw* csw) {
    warn_console_unlocked();
    if (con_is_bound(csw)) return -EBUSY;
    if (csw == conswitchp) return -EINVAL;
    con_driver_slot* slot = find_slot(csw);
    if (!slot) return -ENODEV;
    vtconsole_deinit_device(slot);
    if (slot->dev) device_destroy(vtconsole_class, MKDEV(0, slot->number));
    *slot = {};
    return 0;
}

void give_up_console(const consw* csw) {
    console_lock();
    ignore_result(do_unregister_con_driver(csw));
    console_unlock();
}

int con_debug_enter(vc_state* vc) {
    saved_for_debugger = {fg_console, last_console, want_console, console_blanked, vc->mode};
    vc->mode = KD_TEXT;
    console_blanked = 0;
    return vc->sw->debug_enter ? vc->sw->debug_enter(vc) : 0;
}

int con_debug_leave() {
    const debug_saved& s = saved_for_debugger;
    fg_console = s.fg_console;
    last_console = s.last_console;
    want_console = s.want_console;
    console_blanked = s.console_blanked;
    vc_state* vc = vc_cons[fg_console].d;
    if (!vc) return 0;
    vc->mode = s.mode;
    return vc->sw->debug_leave ? vc->sw->debug_leave(vc) : 0;
}

EXPORT_SYMBOL(con_is_bound);
EXPORT_SYMBOL(do_take_over_console);
EXPORT_SYMBOL(do_unregister_con_driver);
EXPORT_SYMBOL(give_up_console);
EXPORT_SYMBOL(con_debug_enter);
EXPORT_SYMBOL(con_debug_leave);
