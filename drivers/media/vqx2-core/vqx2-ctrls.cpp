// The control framework: handlers and their sorted, hashed references,
// control creation with range checks, validation and rounding of new
// values, clusters applied together, auto-clusters, and the driver-side
// getters and setters.
#include <ulvek/bug.h>
#include <ulvek/fs.h>
#include <ulvek/poll.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/guard.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "vqx2-ctrl-priv.h"

using namespace vqx2;

namespace {

// Owns controls and carries a value from a request to the driver. A handler keeps its own controls
// in owned, and reaches them and borrowed ones through entries in an id-sorted list and a hash. A
// new value goes into new_store, is checked by validate_new, is offered to the driver with its
// whole cluster by try_or_set_cluster, and becomes current in new_to_cur, which also sends the
// events. The master, group[0], supplies the cluster's driver callbacks. Creation errors stick in
// first_error, so a driver can create several controls and check once.
bool is_menu(u32 type) { return type == VQX2_CTRL_TYPE_MENU || type == VQX2_CTRL_TYPE_INTEGER_MENU; }
bool is_menu_type(u32 type) { return is_menu(type); }

// Driver misuse: a warning that names the framework and the case.
void ctrl_warn(int line) { warn_slowpath_null("drivers/media/vqx2-core/vqx2-ctrls", line); }

// The first error is kept and later ones don't replace it. While it is set, ctrl_new and
// handler_new_ref refuse further work on the handler.
int handler_error(vqx2_ctrl_handler* hdl, int err) {
    if (!hdl->first_error) hdl->first_error = err;
    return err;
}

// This is a binary search, so std_ctrls must be sorted by rising id; an entry out of order may not
// be found.
const std_ctrl* find_std(u32 id) {
    unsigned lo = 0, hi = std_ctrl_count;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (std_ctrls[mid].id == id) return &std_ctrls[mid];
        if (std_ctrls[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

void* elem(const vqx2_ctrl* c, void* store, u32 idx) { return static_cast<char*>(store) + idx * c->elem_size; }

// ---- the standard type operations ----

template <class T, class U>
void round_int(const vqx2_ctrl* c, T* v, u64 step) {
    // Rounds to the nearest step counted from minimum. With range 0 to 100 and step 10, 47 becomes
    // 52 by adding half a step and then 50, while 97 is at least 95 and becomes 100. With maximum
    // 255, 252 first becomes 255 and then 250, the last full step in range.
    T min = T(c->minimum), max = T(c->maximum);
    T h = T(s32(step / 2));
    T val = *v;
    // For a maximum of 0 or more, comparing with max - h before adding h keeps a value near the
    // top of T from overflowing.
    if (max >= 0 && val >= T(max - h))
        val = max;
    else
        val = T(val + h);
    if (val < min) val = min;
    if (val > max) val = max;
    // The distance from min is taken as unsigned, since it can be larger than a signed T holds.
    // step must not be 0 here, which check_range ensures.
    U offset = U(U(val) - U(min));
    offset = U(step * (offset / step));
    *v = T(min + T(offset));
}

// Same rounding as round_int, but half the step stays 64 bits wide instead of passing through s32.
// The unsigned offset covers distances up to the full 64-bit range.
void round_int64(const vqx2_ctrl* c, s64* v) {
    s64 val = *v;
    s64 h = s64(c->step / 2);
    if (c->maximum >= 0 && val >= c->maximum - h)
        val = c->maximum;
    else
        val += h;
    if (val < c->minimum) val = c->minimum;
    if (val > c->maximum) val = c->maximum;
    u64 offset = u64(val) - u64(c->minimum);
    offset = c->step * (offset / c->step);
    *v = s64(u64(c->minimum) + offset);
}

// Corrects one element in place where that makes sense and fails where it doesn't: numbers are
// rounded and bits outside the maximum are dropped, but a bad menu index or string length is an
// error.
int std_validate(const vqx2_ctrl* c, u32 idx, void* store) {
    void* p = elem(c, store, idx);
    switch (c->type) {
    case VQX2_CTRL_TYPE_INTEGER: round_int<s32, u32>(c, static_cast<s32*>(p), c->step); return 0;
    case VQX2_CTRL_TYPE_U8: round_int<u8, u8>(c, static_cast<u8*>(p), c->step); return 0;
    case VQX2_CTRL_TYPE_U16: round_int<u16, u16>(c, static_cast<u16*>(p), c->step); return 0;
    case VQX2_CTRL_TYPE_U32: round_int<u32, u32>(c, static_cast<u32*>(p), c->step); return 0;
    case VQX2_CTRL_TYPE_INTEGER64: round_int64(c, static_cast<s64*>(p)); return 0;
    case VQX2_CTRL_TYPE_BOOLEAN: *static_cast<s32*>(p) = !!*static_cast<s32*>(p); return 0;
    case VQX2_CTRL_TYPE_MENU:
    case VQX2_CTRL_TYPE_INTEGER_MENU: {
        s32 v = *static_cast<s32*>(p);
        if (v < c->minimum || v > c->maximum) return -ERANGE;
        // Bit v of the mask hides item v, so a mask of 0x4 refuses item 2. Items from 64 on have
        // no bit.
        if (v < 64 && (c->skip_mask >> v & 1)) return -EINVAL;
        if (c->type == VQX2_CTRL_TYPE_MENU && (!c->menu_names[v] || !c->menu_names[v][0])) return -EINVAL;
        return 0;
    }
    case VQX2_CTRL_TYPE_BITMASK: *static_cast<s32*>(p) &= s32(c->maximum); return 0;
    // Buttons and class headings carry no value, so whatever was passed in becomes 0.
    case VQX2_CTRL_TYPE_BUTTON:
    case VQX2_CTRL_TYPE_CTRL_CLASS: *static_cast<s32*>(p) = 0; return 0;
    case VQX2_CTRL_TYPE_STRING: {
        s64 len = s64(strlen(static_cast<char*>(p)));
        // The length must be minimum plus a whole number of steps; minimum 2 and step 3 allow
        // lengths such as 2, 5 and 8.
        if (len < c->minimum || (u64(len - c->minimum) % c->step)) return -ERANGE;
        return 0;
    }
    }
    // A compound type that the switch doesn't list is refused, so a control of such a type needs
    // value_ops of its own.
    return -EINVAL;
}

bool std_equal(const vqx2_ctrl* c, u32 idx, const void* a, const void* b) {
    const char* x = static_cast<const char*>(a) + idx * c->elem_size;
    const char* y = static_cast<const char*>(b) + idx * c->elem_size;
    switch (c->type) {
    // A button never equals its last value, so each press counts as a change and reaches the
    // driver.
    case VQX2_CTRL_TYPE_BUTTON: return false;
    case VQX2_CTRL_TYPE_STRING: return !strcmp(x, y);
    case VQX2_CTRL_TYPE_INTEGER64: return *reinterpret_cast<const s64*>(x) == *reinterpret_cast<const s64*>(y);
    case VQX2_CTRL_TYPE_U8: return *x == *y;
    case VQX2_CTRL_TYPE_U16: return *reinterpret_cast<const u16*>(x) == *reinterpret_cast<const u16*>(y);
    case VQX2_CTRL_TYPE_U32: return *reinterpret_cast<const u32*>(x) == *reinterpret_cast<const u32*>(y);
    }
    if (c->holds_int) return *reinterpret_cast<const s32*>(x) == *reinterpret_cast<const s32*>(y);
    // Compound values are compared byte by byte, padding included.
    return !memcmp(x, y, c->elem_size);
}

void std_init(const vqx2_ctrl* c, u32 idx, void* store) {
    void* p = elem(c, store, idx);
    switch (c->type) {
    case VQX2_CTRL_TYPE_STRING:
        // The default string is as many spaces as minimum asks for, the shortest string that
        // std_validate accepts.
        memset(p, ' ', size_t(c->minimum));
        static_cast<char*>(p)[c->minimum] = '\0';
        return;
    case VQX2_CTRL_TYPE_INTEGER64: *static_cast<s64*>(p) = c->default_value; return;
    case VQX2_CTRL_TYPE_INTEGER:
    case VQX2_CTRL_TYPE_INTEGER_MENU:
    case VQX2_CTRL_TYPE_MENU:
    case VQX2_CTRL_TYPE_BITMASK:
    case VQX2_CTRL_TYPE_BOOLEAN:
    case VQX2_CTRL_TYPE_U32: *static_cast<s32*>(p) = s32(c->default_value); return;
    case VQX2_CTRL_TYPE_U8: *static_cast<u8*>(p) = u8(c->default_value); return;
    case VQX2_CTRL_TYPE_U16: *static_cast<u16*>(p) = u16(c->default_value); return;
    }
    memset(p, 0, c->elem_size);
}

// Continues the current status line.
void std_log(const vqx2_ctrl* c) {
    for (u32 i = 0; i < c->nr_of_dims; i++) pr_cont("[%u]", c->dims[i]);
    if (c->nr_of_dims) pr_cont(" ");
    // For an array the dimensions are printed, but the value shown is that of element 0.
    const void* p = c->cur_store;
    s32 v = *static_cast<const s32*>(p);
    switch (c->type) {
    case VQX2_CTRL_TYPE_INTEGER: pr_cont("%d", v); break;
    case VQX2_CTRL_TYPE_BOOLEAN: pr_cont("%s", v ? "true" : "false"); break;
    case VQX2_CTRL_TYPE_MENU: pr_cont("%s", c->menu_names[v]); break;
    case VQX2_CTRL_TYPE_INTEGER_MENU: pr_cont("%lld", static_cast<long long>(c->menu_values[v])); break;
    case VQX2_CTRL_TYPE_BITMASK: pr_cont("0x%08x", unsigned(v)); break;
    case VQX2_CTRL_TYPE_INTEGER64: pr_cont("%lld", static_cast<long long>(*static_cast<const s64*>(p))); break;
    case VQX2_CTRL_TYPE_STRING: pr_cont("%s", static_cast<const char*>(p)); break;
    case VQX2_CTRL_TYPE_U8: pr_cont("%u", unsigned(*static_cast<const u8*>(p))); break;
    case VQX2_CTRL_TYPE_U16: pr_cont("%u", unsigned(*static_cast<const u16*>(p))); break;
    case VQX2_CTRL_TYPE_U32: pr_cont("%u", *static_cast<const u32*>(p)); break;
    default: pr_cont("unknown type %d", int(c->type)); break;
    }
}

constinit const vqx2_ctrl_value_ops std_type_ops = {std_equal, std_init, std_log, std_validate};


// Used at creation and when a range is changed later. For menus, step is the mask of skipped items
// and the default must not be one of them; for bitmasks, max is the set of allowed bits. Types
// that aren't listed pass unchecked.
int check_range(u32 type, s64 min, s64 max, u64 step, s64 def) {
    switch (type) {
    case VQX2_CTRL_TYPE_BOOLEAN:
        if (step != 1 || max > 1 || min < 0) return -ERANGE;
        [[fallthrough]];
    case VQX2_CTRL_TYPE_U8:
    case VQX2_CTRL_TYPE_U16:
    case VQX2_CTRL_TYPE_U32:
    case VQX2_CTRL_TYPE_INTEGER:
    case VQX2_CTRL_TYPE_INTEGER64:
        // A step of 0 is refused because rounding divides by it.
        if (step == 0 || min > max || def < min || def > max) return -ERANGE;
        return 0;
    case VQX2_CTRL_TYPE_BITMASK:
        if (step || min || !max || (def & ~max)) return -ERANGE;
        return 0;
    case VQX2_CTRL_TYPE_MENU:
    case VQX2_CTRL_TYPE_INTEGER_MENU:
        if (min > max || def < min || def > max) return -ERANGE;
        if (step && def < 64 && (step >> def & 1)) return -EINVAL;
        return 0;
    case VQX2_CTRL_TYPE_STRING:
        // The limits are string lengths here. A default string can't be given, so def has to be 0.
        if (min > max || min < 0 || step < 1 || def) return -ERANGE;
        return 0;
    }
    return 0;
}

// ---- events ----

void fill_event(vqx2_event* ev, const vqx2_ctrl* c, u32 changes) {
    // Clearing the whole event keeps old stack contents out of the fields that aren't set below.
    // Strings and compound values are not sent, so a subscriber has to read the control to get
    // them.
    memset(ev, 0, sizeof *ev);
    ev->type = VQX2_EVENT_CTRL;
    ev->id = c->id;
    vqx2_ctrl_event_payload& p = ev->u.ctrl;
    p.changes = changes;
    p.type = c->type;
    if (c->holds_int)
        p.value = s32(c->cur_int);
    else if (c->type == VQX2_CTRL_TYPE_INTEGER64)
        p.value64 = *static_cast<const s64*>(c->cur_store);
    p.flags = u32(c->flags);
    p.minimum = s32(c->minimum);
    p.maximum = s32(c->maximum);
    p.step = is_menu_type(c->type) ? 1 : s32(c->step);
    p.default_value = s32(c->default_value);
}

// To every subscriber, except the handle that made the change unless it
// asked for its own changes too.
void send_event(vqx2_fh* fh, vqx2_ctrl* c, u32 changes) {
    if (list_empty(&c->subscribers)) return;
    vqx2_event ev;
    fill_event(&ev, c, changes);
    for (list_link* l = c->subscribers.next; l != &c->subscribers; l = l->next) {
        auto* sev = list_entry(l, vqx2_subscribed_event, node);
        // A null fh equals no subscriber's handle, so the event then goes to all of them.
        if (sev->fh != fh || (sev->flags & VQX2_EVENT_SUB_FL_ALLOW_FEEDBACK)) vqx2_event_queue_fh(sev->fh, &ev);
    }
}

// Links the subscription to its control under the lock. If the subscriber asked for the initial
// state, one event is queued at once; for a write-only control it carries no value change bit.
int vqx2_ctrl_add_event(vqx2_subscribed_event* sev, unsigned elems) {
    vqx2_ctrl* c = vqx2_ctrl_find(sev->fh->ctrl_handler, sev->id);
    if (!c) return -EINVAL;
    vqx2_ctrl_lock(c);
    list_add_tail(&sev->node, &c->subscribers);
    if (c->type != VQX2_CTRL_TYPE_CTRL_CLASS && (sev->flags & VQX2_EVENT_SUB_FL_SEND_INITIAL)) {
        u32 changes = CH_FLAGS | (has_flag(c, VQX2_CTRL_FLAG_WRITE_ONLY) ? 0 : CH_VALUE);
        vqx2_event ev;
        fill_event(&ev, c, changes);
        sev->elems = elems;
        vqx2_event_queue_fh(sev->fh, &ev);
    }
    vqx2_ctrl_unlock(c);
    return 0;
}

void vqx2_ctrl_del_event(vqx2_subscribed_event* sev) {
    vqx2_ctrl* c = vqx2_ctrl_find(sev->fh->ctrl_handler, sev->id);
    // Once vqx2_ctrl_handler_free has run, the lookup finds nothing; the node was unlinked there,
    // so nothing is left to do.
    if (!c) return;
    vqx2_ctrl_lock(c);
    list_del(&sev->node);
    vqx2_ctrl_unlock(c);
}

// ---- references ----

int handler_new_ref(vqx2_ctrl_handler* hdl, vqx2_ctrl* ctrl) {
    // Makes ctrl reachable through hdl. The control may belong to hdl or to another handler; the
    // group is set up only for an owned control, so a borrowed one keeps its cluster.
    u32 id = ctrl->id;
    u32 class_ctrl = vqx2_ctrl_id2class(id) + 1;
    // The first plain control of a class brings in the class heading, whose id is the class plus
    // 1. The nested call arrives here with id equal to class_ctrl, which ends the recursion. This
    // has to happen before hdl->lock is taken, because the lookup and the nested call take it
    // themselves.
    if (ctrl->type < VQX2_CTRL_COMPOUND_TYPES && id != class_ctrl && !find_ref_lock(hdl, class_ctrl))
        if (!vqx2_ctrl_new_std(hdl, nullptr, class_ctrl, 0, 0, 0, 0)) return hdl->first_error;
    if (hdl->first_error) return hdl->first_error;
    auto* ref = static_cast<vqx2_ctrl_entry*>(kzalloc(sizeof(vqx2_ctrl_entry), GFP_KERNEL));
    if (!ref) return handler_error(hdl, -ENOMEM);
    ref->target = ctrl;
    bool owned = ctrl->owner_handler == hdl;
    mutex_guard g(hdl->lock);
    bool inserted = false;
    // An id above the last one is appended without a walk. Otherwise the entry goes in front of
    // the first higher id: with 10 and 30 present, 20 is put before 30.
    if (list_empty(&hdl->entries) ||
        list_entry(hdl->entries.prev, vqx2_ctrl_entry, sorted_link)->target->id < id) {
        list_add_tail(&ref->sorted_link, &hdl->entries);
        inserted = true;
    } else {
        for (list_link* l = hdl->entries.next; l != &hdl->entries; l = l->next) {
            vqx2_ctrl_entry* r = list_entry(l, vqx2_ctrl_entry, sorted_link);
            if (r->target->id < id) continue;
            if (r->target->id == id) break;
            list_add_tail(&ref->sorted_link, l);
            inserted = true;
            break;
        }
    }
    if (!inserted) {
        // Already reachable under this id.
        kfree(ref);
        // The new control still goes into owned, though lookups keep finding the earlier one. Its
        // group can't point into the entry that was just freed, so own_group serves as a cluster
        // of one.
        if (owned) {
            ctrl->own_group = ctrl;
            ctrl->group = &ctrl->own_group;
            ctrl->group_size = 1;
        }
        return 0;
    }
    if (owned) {
        // target doubles as an array with one member, so a control starts as its own master. The
        // array is part of the entry and lives until the handler is freed.
        ctrl->group = &ref->target;
        ctrl->group_size = 1;
    }
    unsigned bucket = id % hdl->hash_size;
    ref->hash_next = hdl->hash[bucket];
    hdl->hash[bucket] = ref;
    return 0;
}

// Checks the arguments, allocates the control and its payload as one block and links it into the
// handler. On failure the error is kept in first_error and null is returned, so each later
// creation on this handler fails as well.
vqx2_ctrl* ctrl_new(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, const vqx2_ctrl_value_ops* type_ops,
                    u32 id, const char* name, u32 type, s64 min, s64 max, u64 step, s64 def, const u32 dims[4],
                    u32 elem_size, u32 flags, const char* const* qmenu, const s64* qmenu_int, void* priv) {
    if (hdl->first_error) return nullptr;
    u32 nr_of_dims = 0, elems = 1;
    // The first 0 ends the dimensions: {3, 4, 0, 0} gives 2 dimensions and 12 elements.
    if (dims)
        while (nr_of_dims < 4 && dims[nr_of_dims]) elems *= dims[nr_of_dims++];
    switch (type) {
    case VQX2_CTRL_TYPE_INTEGER64: elem_size = 8; break;
    // One byte more than the longest string, for the NUL.
    case VQX2_CTRL_TYPE_STRING: elem_size = u32(max + 1); break;
    case VQX2_CTRL_TYPE_U8: elem_size = 1; break;
    case VQX2_CTRL_TYPE_U16: elem_size = 2; break;
    case VQX2_CTRL_TYPE_U32: elem_size = 4; break;
    // The caller's elem_size is used for the remaining compound types; other types take the 4
    // bytes of an s32.
    default:
        if (type < VQX2_CTRL_COMPOUND_TYPES) elem_size = 4;
        break;
    }
    if (id == 0 || id >= VQX2_CID_PRIVATE_BASE || !name || !elem_size ||
        (type == VQX2_CTRL_TYPE_MENU && !qmenu) || (type == VQX2_CTRL_TYPE_INTEGER_MENU && !qmenu_int)) {
        handler_error(hdl, -ERANGE);
        return nullptr;
    }
    if (int err = check_range(type, min, max, step, def)) {
        handler_error(hdl, err);
        return nullptr;
    }
    if (type == VQX2_CTRL_TYPE_BITMASK && ((def & ~max) || min || step)) {
        handler_error(hdl, -ERANGE);
        return nullptr;
    }
    if (nr_of_dims && (type == VQX2_CTRL_TYPE_BUTTON || type == VQX2_CTRL_TYPE_CTRL_CLASS)) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    if (type == VQX2_CTRL_TYPE_BUTTON)
        flags |= VQX2_CTRL_FLAG_WRITE_ONLY;
    else if (type == VQX2_CTRL_TYPE_CTRL_CLASS)
        flags |= VQX2_CTRL_FLAG_READ_ONLY;

    bool holds_string = !nr_of_dims && type == VQX2_CTRL_TYPE_STRING;
    // holds_store marks arrays, compound types and strings, whose payload is reached through a
    // pointer in the request. A plain INTEGER64 has neither holds_store nor holds_int, so code
    // that handles it must test the type.
    bool holds_store = nr_of_dims || type >= VQX2_CTRL_COMPOUND_TYPES || holds_string;
    bool holds_int = !holds_store && type != VQX2_CTRL_TYPE_INTEGER64;
    // Room behind the struct for new_store, followed by cur_store. A plain INTEGER64 takes 2 * 1 *
    // 8 = 16 bytes; controls with holds_int take none, as their stores are new_int and cur_int.
    size_t extra = holds_int ? 0 : size_t(2) * elems * elem_size;
    auto* c = static_cast<vqx2_ctrl*>(kzalloc(sizeof(vqx2_ctrl) + extra, GFP_KERNEL));
    if (!c) {
        handler_error(hdl, -ENOMEM);
        return nullptr;
    }
    INIT_LIST_HEAD(&c->owner_link);
    INIT_LIST_HEAD(&c->subscribers);
    c->owner_handler = hdl;
    c->driver_ops = ops;
    c->value_ops = type_ops ? type_ops : &std_type_ops;
    c->id = id;
    c->name = name;
    c->type = type;
    c->flags = flags;
    c->minimum = min;
    c->maximum = max;
    c->step = step;
    c->default_value = def;
    c->holds_string = holds_string;
    c->holds_store = holds_store;
    c->holds_int = holds_int;
    c->has_dims = nr_of_dims != 0;
    c->elems = elems;
    c->nr_of_dims = nr_of_dims;
    if (nr_of_dims) memcpy(c->dims, dims, sizeof c->dims);
    c->elem_size = elem_size;
    if (type == VQX2_CTRL_TYPE_MENU)
        c->menu_names = qmenu;
    else if (type == VQX2_CTRL_TYPE_INTEGER_MENU)
        c->menu_values = qmenu_int;
    c->driver_priv = priv;
    c->cur_int = c->new_int = s32(def);
    if (holds_int) {
        c->new_store = &c->new_int;
        c->cur_store = &c->cur_int;
    } else {
        c->new_store = c + 1;
        c->cur_store = static_cast<char*>(c->new_store) + size_t(elems) * elem_size;
    }
    for (u32 i = 0; i < elems; i++) {
        c->value_ops->init(c, i, c->cur_store);
        c->value_ops->init(c, i, c->new_store);
    }
    // The control isn't in owned yet, so it must be freed here on failure. Once it is linked
    // below, vqx2_ctrl_handler_free releases it.
    if (handler_new_ref(hdl, c)) {
        kfree(c);
        return nullptr;
    }
    mutex_guard g(hdl->lock);
    list_add_tail(&c->owner_link, &hdl->owned);
    return c;
}

// Makes a new value current and reports it. differs must have been worked out by
// try_or_set_cluster just before. A null control is a gap in the cluster.
void new_to_cur(vqx2_fh* fh, vqx2_ctrl* c, u32 ch_flags) {
    if (!c) return;
    bool changed = c->differs;
    if (changed) memcpy(c->cur_store, c->new_store, size_t(c->elems) * c->elem_size);
    // CH_FLAGS is passed when an auto-cluster changes between auto and manual. The flags follow
    // the master's current value, so the master must be copied before the other members;
    // try_or_set_cluster does so by starting at index 0.
    if (ch_flags & CH_FLAGS) {
        c->flags &= ~(VQX2_CTRL_FLAG_INACTIVE | VQX2_CTRL_FLAG_VOLATILE);
        vqx2_ctrl* m = c->group[0];
        if (!is_cur_manual(m)) {
            c->flags |= VQX2_CTRL_FLAG_INACTIVE;
            if (m->group_volatile) c->flags |= VQX2_CTRL_FLAG_VOLATILE;
        }
    }
    if (changed || ch_flags) {
        // The handle behind the change is left out just for a value that it set itself. Changed
        // flags, and values that changed along with others in the cluster, are news to it as well,
        // so fh becomes null for them.
        send_event(c->got_new && !(ch_flags & CH_FLAGS) ? fh : nullptr, c, (changed ? CH_VALUE : 0) | ch_flags);
        if (c->wants_notify && changed && c->owner_handler->on_change)
            c->owner_handler->on_change(c, c->owner_handler->on_change_priv);
    }
}

// Compares the elements of one control, not of its group; try_or_set_cluster calls it for each
// member.
bool cluster_differs(vqx2_ctrl* c) {
    for (u32 i = 0; i < c->elems; i++)
        if (!c->value_ops->equal(c, i, c->cur_store, c->new_store)) return true;
    return false;
}

}  // namespace

// ---- shared with the control ioctls ----

namespace vqx2 {

// hdl->lock must be held, since last_hit is both read and written. Flag bits outside the id mask
// are ignored.
vqx2_ctrl_entry* find_ref(vqx2_ctrl_handler* hdl, u32 id) {
    id &= VQX2_CTRL_ID_MASK;
    if (id >= VQX2_CID_PRIVATE_BASE) {
        // Ids in this range are positions: VQX2_CID_PRIVATE_BASE + 2 is the third user-class
        // control, in id order, that has a driver-private id and holds_int.
        u32 n = id - VQX2_CID_PRIVATE_BASE;
        for (list_link* l = hdl->entries.next; l != &hdl->entries; l = l->next) {
            vqx2_ctrl_entry* r = list_entry(l, vqx2_ctrl_entry, sorted_link);
            vqx2_ctrl* c = r->target;
            if (vqx2_ctrl_id2class(c->id) == VQX2_CTRL_CLASS_USER && vqx2_ctrl_driver_priv(c->id) && c->holds_int)
                if (n-- == 0) return r;
        }
        return nullptr;
    }
    if (hdl->last_hit && hdl->last_hit->target->id == id) return hdl->last_hit;
    // There is no hash if its allocation failed or the handler has been freed.
    if (!hdl->hash) return nullptr;
    for (vqx2_ctrl_entry* r = hdl->hash[id % hdl->hash_size]; r; r = r->hash_next)
        if (r->target->id == id) return hdl->last_hit = r;
    return nullptr;
}

vqx2_ctrl_entry* find_ref_lock(vqx2_ctrl_handler* hdl, u32 id) {
    if (!hdl) return nullptr;
    mutex_guard g(hdl->lock);
    return find_ref(hdl, id);
}

// Null is accepted, so that loops over a cluster needn't test for gaps.
void cur_to_new(vqx2_ctrl* c) {
    if (c) memcpy(c->new_store, c->cur_store, size_t(c->elems) * c->elem_size);
}

int validate_new(const vqx2_ctrl* c, void* store) {
    switch (c->type) {
    case VQX2_CTRL_TYPE_INTEGER:
    case VQX2_CTRL_TYPE_BOOLEAN:
    case VQX2_CTRL_TYPE_MENU:
    case VQX2_CTRL_TYPE_BUTTON:
    case VQX2_CTRL_TYPE_INTEGER64:
    case VQX2_CTRL_TYPE_CTRL_CLASS:
    case VQX2_CTRL_TYPE_BITMASK:
    case VQX2_CTRL_TYPE_INTEGER_MENU:
        if (!c->holds_store) return c->value_ops->validate(c, 0, store);
        break;
    }
    // Strings, arrays and compound types are checked element by element. The first error ends the
    // loop, and elements before it may already have been rounded.
    for (u32 i = 0; i < c->elems; i++)
        if (int err = c->value_ops->validate(c, i, store)) return err;
    return 0;
}

// Takes the new values of a whole cluster to the driver and, with set, makes them current. The
// caller holds the lock and has set got_new on the members it filled; the others are loaded with
// their current values, so the driver sees a complete group. The driver's callbacks run under the
// lock, so they must not call functions that take it again, such as get_ctrl.
int try_or_set_cluster(vqx2_fh* fh, vqx2_ctrl* master, bool set, u32 ch_flags) {
    for (u32 i = 0; i < master->group_size; i++) {
        vqx2_ctrl* c = master->group[i];
        if (!c) continue;
        if (!c->got_new)
            cur_to_new(c);
        else if (set && has_flag(c, VQX2_CTRL_FLAG_GRABBED))
            return -EBUSY;
    }
    if (master->driver_ops && master->driver_ops->try_values)
        if (int err = master->driver_ops->try_values(master)) return err;
    if (!set) return 0;
    // Compared after try_values, as the driver may adjust the new values there. If no member
    // differs, the hardware isn't touched and no event is sent.
    bool any = false;
    for (u32 i = 0; i < master->group_size; i++) {
        vqx2_ctrl* c = master->group[i];
        if (!c) continue;
        c->differs = cluster_differs(c);
        any |= c->differs;
    }
    if (!any) return 0;
    if (master->driver_ops && master->driver_ops->apply_values)
        if (int err = master->driver_ops->apply_values(master)) return err;
    // This must be worked out before new_to_cur copies the master's value, because afterwards both
    // tests would agree. After a switch, the members other than the master get CH_FLAGS.
    bool update = is_cur_manual(master) != is_new_manual(master);
    for (u32 i = 0; i < master->group_size; i++)
        new_to_cur(fh, master->group[i], ch_flags | (update && i ? CH_FLAGS : 0));
    return 0;
}

// The hardware's readings become the first manual values of an auto-cluster
// switched to manual.
void update_from_auto_cluster(vqx2_ctrl* master) {
    // cur_to_new also overwrites the master's new_int, so the requested mode is saved and put
    // back.
    s32 requested = master->new_int;
    for (u32 i = 0; i < master->group_size; i++) cur_to_new(master->group[i]);
    master->new_int = requested;
    // Without readings the members keep got_new at 0, and try_or_set_cluster loads them with their
    // current values.
    if (!master->driver_ops || !master->driver_ops->refresh_volatile ||
        master->driver_ops->refresh_volatile(master))
        return;
    // Without got_new, try_or_set_cluster would replace the readings with the old current values.
    for (u32 i = 1; i < master->group_size; i++)
        if (master->group[i]) master->group[i]->got_new = 1;
}

// The caller holds the lock and has already written the wanted value to ctrl->new_store. Other
// members of the cluster keep their current values.
int set_ctrl(vqx2_fh* fh, vqx2_ctrl* ctrl, u32 ch_flags) {
    vqx2_ctrl* master = ctrl->group[0];
    for (u32 i = 0; i < master->group_size; i++)
        if (master->group[i]) master->group[i]->got_new = 0;
    if (int err = validate_new(ctrl, ctrl->new_store)) return err;
    // When the master goes from auto to manual, the readings are fetched first, or the other
    // members would start from outdated values. Setting a member other than the master doesn't
    // cause this.
    if (master->auto_master && master->group_volatile && ctrl == master && !is_cur_manual(master) &&
        is_new_manual(master))
        update_from_auto_cluster(master);
    ctrl->got_new = 1;
    return try_or_set_cluster(fh, master, true, ch_flags);
}

// Reads one plain value; arrays, strings and compound types give -EINVAL. It takes the lock of the
// master's handler, so it must not be called with that lock held.
int get_ctrl(vqx2_ctrl* ctrl, s64* value) {
    if (!ctrl->holds_int && !(ctrl->type == VQX2_CTRL_TYPE_INTEGER64 && !ctrl->has_dims)) return -EINVAL;
    if (has_flag(ctrl, VQX2_CTRL_FLAG_WRITE_ONLY)) return -EACCES;
    vqx2_ctrl* master = ctrl->group[0];
    mutex_guard g(master->owner_handler->lock);
    void* store = ctrl->cur_store;
    // The callback belongs to the master and may fill several members, so the whole cluster is
    // loaded first. The reading stays in new_store and doesn't become the current value.
    if (has_flag(ctrl, VQX2_CTRL_FLAG_VOLATILE)) {
        for (u32 i = 0; i < master->group_size; i++) cur_to_new(master->group[i]);
        if (master->driver_ops && master->driver_ops->refresh_volatile)
            if (int err = master->driver_ops->refresh_volatile(master)) return err;
        store = ctrl->new_store;
    }
    *value = ctrl->type == VQX2_CTRL_TYPE_INTEGER64 ? *static_cast<s64*>(store) : *static_cast<s32*>(store);
    return 0;
}

}  // namespace vqx2

// ---- handlers ----

int vqx2_ctrl_handler_init_class(vqx2_ctrl_handler* hdl, unsigned hint) {
    mutex_init(&hdl->_lock);
    // The framework locks through this pointer, which starts out at the handler's own mutex.
    hdl->lock = &hdl->_lock;
    INIT_LIST_HEAD(&hdl->owned);
    INIT_LIST_HEAD(&hdl->entries);
    hdl->last_hit = nullptr;
    hdl->on_change = nullptr;
    hdl->on_change_priv = nullptr;
    // One bucket for 8 expected controls plus one more: a hint of 20 gives 3, and a hint of 0
    // still gives 1, so the modulo by hash_size works. A low hint just makes the chains longer.
    hdl->hash_size = u16(hint / 8 + 1);
    hdl->hash = static_cast<vqx2_ctrl_entry**>(kzalloc(sizeof(void*) * hdl->hash_size, GFP_KERNEL));
    hdl->first_error = hdl->hash ? 0 : -ENOMEM;
    return hdl->first_error;
}
EXPORT_SYMBOL(vqx2_ctrl_handler_init_class);

// Frees the entries, the owned controls and the hash; borrowed controls lose just their entry
// here. A handler that borrowed from this one must not use those controls afterwards. With the
// hash null, a second call does nothing.
void vqx2_ctrl_handler_free(vqx2_ctrl_handler* hdl) {
    if (!hdl || !hdl->hash) return;
    {
        mutex_guard g(hdl->lock);
        while (!list_empty(&hdl->entries)) {
            vqx2_ctrl_entry* r = list_entry(hdl->entries.next, vqx2_ctrl_entry, sorted_link);
            list_del(&r->sorted_link);
            kfree(r);
        }
        while (!list_empty(&hdl->owned)) {
            vqx2_ctrl* c = list_entry(hdl->owned.next, vqx2_ctrl, owner_link);
            list_del(&c->owner_link);
            // The subscriptions belong to their file handles.
            while (!list_empty(&c->subscribers)) list_del_init(c->subscribers.next);
            kfree(c);
        }
        kfree(hdl->hash);
        hdl->hash = nullptr;
        hdl->last_hit = nullptr;
        hdl->first_error = 0;
    }
}
EXPORT_SYMBOL(vqx2_ctrl_handler_free);

// Sends the current values to the driver, with one apply_values call per cluster. setup_done is
// set for all members at once, so the walk passes over the rest of a cluster already handled.
// Borrowed controls aren't in owned and are left to the handler they belong to.
int vqx2_ctrl_handler_setup(vqx2_ctrl_handler* hdl) {
    if (!hdl) return 0;
    mutex_guard g(hdl->lock);
    for (list_link* l = hdl->owned.next; l != &hdl->owned; l = l->next)
        list_entry(l, vqx2_ctrl, owner_link)->setup_done = 0;
    for (list_link* l = hdl->owned.next; l != &hdl->owned; l = l->next) {
        vqx2_ctrl* c = list_entry(l, vqx2_ctrl, owner_link);
        // Applying a button would trigger its action, and a read-only control isn't to be written.
        if (c->setup_done || c->type == VQX2_CTRL_TYPE_BUTTON || has_flag(c, VQX2_CTRL_FLAG_READ_ONLY)) continue;
        vqx2_ctrl* m = c->group[0];
        for (u32 i = 0; i < m->group_size; i++) {
            vqx2_ctrl* e = m->group[i];
            if (!e) continue;
            cur_to_new(e);
            // With got_new set on each member, the driver can't mistake a value for one that needs
            // no writing.
            e->got_new = 1;
            e->setup_done = 1;
        }
        if (m->driver_ops && m->driver_ops->apply_values)
            if (int err = m->driver_ops->apply_values(m)) return err;
    }
    return 0;
}
EXPORT_SYMBOL(vqx2_ctrl_handler_setup);

void vqx2_ctrl_handler_log_status(vqx2_ctrl_handler* hdl, const char* prefix) {
    if (!hdl) return;
    if (!prefix) prefix = "";
    size_t len = strlen(prefix);
    // A prefix ending in a space is used as it is: "cam" gives "cam: Gain: 5" and "cam " gives
    // "cam Gain: 5".
    const char* sep = len && prefix[len - 1] != ' ' ? ": " : "";
    mutex_guard g(hdl->lock);
    for (list_link* l = hdl->owned.next; l != &hdl->owned; l = l->next) {
        vqx2_ctrl* c = list_entry(l, vqx2_ctrl, owner_link);
        if (has_flag(c, VQX2_CTRL_FLAG_DISABLED | VQX2_CTRL_FLAG_WRITE_ONLY) ||
            c->type == VQX2_CTRL_TYPE_CTRL_CLASS)
            continue;
        pr_info("%s%s%s: ", prefix, sep, c->name);
        c->value_ops->log(c);
        if (has_flag(c, VQX2_CTRL_FLAG_INACTIVE)) pr_cont(" inactive");
        if (has_flag(c, VQX2_CTRL_FLAG_GRABBED)) pr_cont(" grabbed");
        if (has_flag(c, VQX2_CTRL_FLAG_VOLATILE)) pr_cont(" volatile");
        pr_cont("\n");
    }
}
EXPORT_SYMBOL(vqx2_ctrl_handler_log_status);

// Lends the controls of add to hdl. They still belong to add, which must live as long as hdl uses
// them. If hdl already has an id, its own control stays, as handler_new_ref ignores duplicates. An
// error ends the walk and leaves the entries made so far.
int vqx2_ctrl_add_handler(vqx2_ctrl_handler* hdl, vqx2_ctrl_handler* add, bool (*filter)(const vqx2_ctrl*)) {
    if (!hdl || !add || hdl == add) return 0;
    if (hdl->first_error) return hdl->first_error;
    mutex_guard g(add->lock);
    for (list_link* l = add->entries.next; l != &add->entries; l = l->next) {
        vqx2_ctrl* c = list_entry(l, vqx2_ctrl_entry, sorted_link)->target;
        // Class headings are passed over because handler_new_ref creates hdl's own when they are
        // needed.
        if (c->owner_only || c->type == VQX2_CTRL_TYPE_CTRL_CLASS || (filter && !filter(c))) continue;
        if (int err = handler_new_ref(hdl, c)) return err;
    }
    return 0;
}
EXPORT_SYMBOL(vqx2_ctrl_add_handler);

vqx2_ctrl* vqx2_ctrl_add_ctrl(vqx2_ctrl_handler* hdl, vqx2_ctrl* ctrl) {
    if (!hdl || hdl->first_error) return nullptr;
    // A null control is recorded as an error, so the result of a failed creation can be passed in
    // without a test.
    if (!ctrl) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    if (ctrl->owner_handler == hdl) return ctrl;
    return handler_new_ref(hdl, ctrl) ? nullptr : ctrl;
}
EXPORT_SYMBOL(vqx2_ctrl_add_ctrl);

// Fits the filter argument of vqx2_ctrl_add_handler. Two classes pass as a whole; from the others,
// ids 0x980905 to 0x98090a pass, both ends included.
bool vqx2_ctrl_radio_filter(const vqx2_ctrl* c) {
    u32 cls = vqx2_ctrl_id2class(c->id);
    if (cls == 0x9b0000 || cls == 0xa10000) return true;
    return c->id >= 0x980905 && c->id <= 0x98090a;
}
EXPORT_SYMBOL(vqx2_ctrl_radio_filter);

// No reference is taken, so the pointer is good until the handler that owns the control is freed.
vqx2_ctrl* vqx2_ctrl_find(vqx2_ctrl_handler* hdl, u32 id) {
    vqx2_ctrl_entry* r = find_ref_lock(hdl, id);
    return r ? r->target : nullptr;
}
EXPORT_SYMBOL(vqx2_ctrl_find);

// ---- creation ----

vqx2_ctrl* vqx2_ctrl_new_std(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, s64 min, s64 max,
                             u64 step, s64 def) {
    const char* name;
    u32 type, flags;
    // The id decides name, type and flags, and for some types also the limits: a boolean gets 0 to
    // 1 with step 1 whatever was passed. An id outside the table comes back without a name, which
    // ctrl_new refuses with -ERANGE.
    vqx2_ctrl_fill(id, &name, &type, &min, &max, &step, &def, &flags);
    // Menus need items and compound types may need a size, and this call has no arguments for
    // them.
    if (is_menu(type) || type >= VQX2_CTRL_COMPOUND_TYPES) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    return ctrl_new(hdl, ops, nullptr, id, name, type, min, max, step, def, nullptr, 0, flags, nullptr, nullptr,
                    nullptr);
}
EXPORT_SYMBOL(vqx2_ctrl_new_std);

// _max is the highest item and mask hides items by bit, so _max 3 with mask 0x2 leaves items 0, 2
// and 3. The mask goes to ctrl_new in the place of the step.
vqx2_ctrl* vqx2_ctrl_new_std_menu(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, u8 _max,
                                  u64 mask, u8 _def) {
    const char* name;
    u32 type, flags;
    s64 min = 0, max = _max, def = _def;
    u64 step = 0;
    vqx2_ctrl_fill(id, &name, &type, &min, &max, &step, &def, &flags);
    const char* const* qmenu = nullptr;
    const s64* qmenu_int = nullptr;
    u32 n = 0;
    if (type == VQX2_CTRL_TYPE_MENU)
        qmenu = vqx2_ctrl_get_menu(id);
    else if (type == VQX2_CTRL_TYPE_INTEGER_MENU)
        qmenu_int = vqx2_ctrl_get_int_menu(id, &n);
    // A number menu has a known length, and 4 entries allow a max of up to 3. A text menu comes
    // without a length, so there _max has to match the table.
    if ((!qmenu && !qmenu_int) || (qmenu_int && max >= s64(n))) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    return ctrl_new(hdl, ops, nullptr, id, name, type, 0, max, mask, def, nullptr, 0, flags, qmenu, qmenu_int,
                    nullptr);
}
EXPORT_SYMBOL(vqx2_ctrl_new_std_menu);

// For standard menu ids whose items the driver supplies; an id that has items in the table is
// refused. qmenu is kept as a pointer, so the array must live as long as the control.
vqx2_ctrl* vqx2_ctrl_new_std_menu_items(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, u8 _max,
                                        u64 mask, u8 _def, const char* const* qmenu) {
    const char* name;
    u32 type, flags;
    s64 min = 0, max = _max, def = _def;
    u64 step = 0;
    if (vqx2_ctrl_get_menu(id)) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    vqx2_ctrl_fill(id, &name, &type, &min, &max, &step, &def, &flags);
    if (type != VQX2_CTRL_TYPE_MENU || !qmenu) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    return ctrl_new(hdl, ops, nullptr, id, name, type, 0, max, mask, def, nullptr, 0, flags, qmenu, nullptr, nullptr);
}
EXPORT_SYMBOL(vqx2_ctrl_new_std_menu_items);

// The driver supplies the numbers, qmenu_int[0] to qmenu_int[_max], in an array that must outlive
// the control. A null array is refused by ctrl_new.
vqx2_ctrl* vqx2_ctrl_new_int_menu(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, u8 _max, u8 _def,
                                  const s64* qmenu_int) {
    const char* name;
    u32 type, flags;
    s64 min = 0, max = _max, def = _def;
    u64 step = 0;
    vqx2_ctrl_fill(id, &name, &type, &min, &max, &step, &def, &flags);
    if (type != VQX2_CTRL_TYPE_INTEGER_MENU) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    return ctrl_new(hdl, ops, nullptr, id, name, type, 0, max, 0, def, nullptr, 0, flags, nullptr, qmenu_int,
                    nullptr);
}
EXPORT_SYMBOL(vqx2_ctrl_new_int_menu);

// Creates a control from a driver's descriptor. Without a name, the standard name, type and flags
// of the id replace those in the descriptor, and for some types the limits as well.
vqx2_ctrl* vqx2_ctrl_new_custom(vqx2_ctrl_handler* hdl, const vqx2_ctrl_desc* cfg, void* priv) {
    bool menu = is_menu(cfg->type);
    const char* name = cfg->name;
    const char* const* qmenu = cfg->menu_names;
    const s64* qmenu_int = cfg->menu_values;
    u32 type = cfg->type, flags = cfg->flags;
    s64 min = cfg->min, max = cfg->max, def = cfg->def;
    u64 step = cfg->step;
    if (!name) vqx2_ctrl_fill(cfg->id, &name, &type, &min, &max, &step, &def, &flags);
    // Menus use skip_mask and other types use step. Setting the wrong one brings a warning, and
    // its value isn't passed on.
    if (menu && step) ctrl_warn(2066);
    if (!menu && cfg->skip_mask) ctrl_warn(2068);
    if (type == VQX2_CTRL_TYPE_MENU && !qmenu)
        qmenu = vqx2_ctrl_get_menu(cfg->id);
    else if (type == VQX2_CTRL_TYPE_INTEGER_MENU && !qmenu_int) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    vqx2_ctrl* c = ctrl_new(hdl, cfg->driver_ops, cfg->value_ops, cfg->id, name, type, min, max,
                            menu ? cfg->skip_mask : step, def, cfg->dims, cfg->elem_size, flags, qmenu, qmenu_int,
                            priv);
    // This flag makes vqx2_ctrl_add_handler pass over the control, so it isn't lent with the rest.
    if (c) c->owner_only = cfg->owner_only;
    return c;
}
EXPORT_SYMBOL(vqx2_ctrl_new_custom);

// ---- clusters and state ----

void vqx2_ctrl_cluster(unsigned n, vqx2_ctrl** controls) {
    // Joins n controls so that they are tried and applied together through the callbacks of
    // controls[0], which must not be null; later places may be. The array is kept as a pointer,
    // not copied, so it must live as long as the controls.
    if (!n || !controls[0]) {
        ctrl_warn(2279);
        return;
    }
    bool has_volatiles = false;
    for (unsigned i = 0; i < n; i++) {
        if (!controls[i]) continue;
        controls[i]->group = controls;
        controls[i]->group_size = n;
        has_volatiles |= has_flag(controls[i], VQX2_CTRL_FLAG_VOLATILE);
    }
    // One volatile member is enough to make a list read of this cluster ask the driver.
    controls[0]->group_volatile = has_volatiles;
}
EXPORT_SYMBOL(vqx2_ctrl_cluster);

// Makes controls[0] the switch between automatic and manual for the other controls. The master
// value manual_val means manual, and any other value means automatic, in which the others are
// inactive and, with set_volatile, are read from the driver.
void vqx2_ctrl_auto_cluster(unsigned n, vqx2_ctrl** controls, u8 manual_val, bool set_volatile) {
    vqx2_ctrl* master = controls[0];
    if (n <= 1) ctrl_warn(2302);
    if (master && (manual_val < master->minimum || manual_val > master->maximum)) ctrl_warn(2303);
    if (master && set_volatile && !(master->driver_ops && master->driver_ops->refresh_volatile)) ctrl_warn(2304);
    vqx2_ctrl_cluster(n, controls);
    if (!master) return;
    master->auto_master = 1;
    // Replaces what vqx2_ctrl_cluster derived from the members' flags, so it has to come after
    // that call.
    master->group_volatile = set_volatile;
    master->manual_value = manual_val;
    master->flags |= VQX2_CTRL_FLAG_UPDATE;
    u32 flag = VQX2_CTRL_FLAG_INACTIVE | (set_volatile ? u32(VQX2_CTRL_FLAG_VOLATILE) : 0u);
    if (!is_cur_manual(master))
        for (unsigned i = 1; i < n; i++)
            if (controls[i]) controls[i]->flags |= flag;
}
EXPORT_SYMBOL(vqx2_ctrl_auto_cluster);

// An event is sent just when the flag really changes. Unlike vqx2_ctrl_grab, this takes no lock of
// its own.
void vqx2_ctrl_activate(vqx2_ctrl* ctrl, bool active) {
    if (!ctrl) return;
    constexpr unsigned bit = 4;  // the inactive flag
    // Both bit calls return the old bit: clearing changes something if it was 1, setting if it was
    // 0, hence the negation. old therefore means that the flag changed.
    bool old = active ? test_and_clear_bit(bit, &ctrl->flags) : !test_and_set_bit(bit, &ctrl->flags);
    if (old) send_event(nullptr, ctrl, CH_FLAGS);
}
EXPORT_SYMBOL(vqx2_ctrl_activate);

// While a control is grabbed, a set that includes it fails with -EBUSY, sets from the driver too.
// The lock is taken here, so the caller must not hold it.
void vqx2_ctrl_grab(vqx2_ctrl* ctrl, bool grabbed) {
    if (!ctrl) return;
    constexpr unsigned bit = 1;  // the grabbed flag
    vqx2_ctrl_lock(ctrl);
    bool changed = grabbed ? !test_and_set_bit(bit, &ctrl->flags) : test_and_clear_bit(bit, &ctrl->flags);
    if (changed) send_event(nullptr, ctrl, CH_FLAGS);
    vqx2_ctrl_unlock(ctrl);
}
EXPORT_SYMBOL(vqx2_ctrl_grab);

// One callback serves the whole handler, so a different second one is refused with a warning.
// Passing the same one again replaces on_change_priv for all the handler's controls. A null notify
// turns off reports for this control alone.
void vqx2_ctrl_notify(vqx2_ctrl* ctrl, vqx2_ctrl_change_fn notify, void* priv) {
    if (!ctrl) return;
    if (!notify) {
        ctrl->wants_notify = 0;
        return;
    }
    vqx2_ctrl_handler* h = ctrl->owner_handler;
    if (h->on_change && h->on_change != notify) {
        ctrl_warn(3289);
        return;
    }
    h->on_change = notify;
    h->on_change_priv = priv;
    ctrl->wants_notify = 1;
}
EXPORT_SYMBOL(vqx2_ctrl_notify);

// ---- driver-side values ----

s32 vqx2_ctrl_g_ctrl(vqx2_ctrl* ctrl) {
    // A wrong type and a failed read both give 0, which the caller can't tell from a real 0.
    // get_ctrl takes the lock, so it must not be held here.
    if (!ctrl->holds_int) ctrl_warn(2931);
    s64 v = 0;
    if (!ctrl->holds_int || get_ctrl(ctrl, &v)) return 0;
    return s32(v);
}
EXPORT_SYMBOL(vqx2_ctrl_g_ctrl);

s64 vqx2_ctrl_g_ctrl_int64(vqx2_ctrl* ctrl) {
    bool ok = ctrl->type == VQX2_CTRL_TYPE_INTEGER64 && !ctrl->has_dims;
    if (!ok) ctrl_warn(2943);
    s64 v = 0;
    if (!ok || get_ctrl(ctrl, &v)) return 0;
    return v;
}
EXPORT_SYMBOL(vqx2_ctrl_g_ctrl_int64);

// The caller must hold the control's lock, as neither this function nor set_ctrl takes it. No file
// handle is named, so a change is reported to every subscriber.
int __vqx2_ctrl_s_ctrl(vqx2_ctrl* ctrl, s32 val) {
    if (!ctrl->holds_int) {
        ctrl_warn(3253);
        return -EINVAL;
    }
    ctrl->new_int = val;
    return set_ctrl(nullptr, ctrl, 0);
}
EXPORT_SYMBOL(__vqx2_ctrl_s_ctrl);

int __vqx2_ctrl_s_ctrl_int64(vqx2_ctrl* ctrl, s64 val) {
    if (ctrl->type != VQX2_CTRL_TYPE_INTEGER64 || ctrl->has_dims) {
        ctrl_warn(3264);
        return -EINVAL;
    }
    *static_cast<s64*>(ctrl->new_store) = val;
    return set_ctrl(nullptr, ctrl, 0);
}
EXPORT_SYMBOL(__vqx2_ctrl_s_ctrl_int64);

int __vqx2_ctrl_s_ctrl_string(vqx2_ctrl* ctrl, const char* s) {
    if (ctrl->type != VQX2_CTRL_TYPE_STRING) {
        ctrl_warn(3275);
        return -EINVAL;
    }
    // A longer string is cut to maximum characters; one whose length breaks minimum or step is
    // still refused in set_ctrl.
    strlcpy(static_cast<char*>(ctrl->new_store), s, size_t(ctrl->maximum + 1));
    return set_ctrl(nullptr, ctrl, 0);
}
EXPORT_SYMBOL(__vqx2_ctrl_s_ctrl_string);

// Changes the limits of a control and fits its current value to them. The lock must be held, as
// for the other setters that go through set_ctrl. Arrays, strings and compound types give -EINVAL.
int __vqx2_ctrl_modify_range(vqx2_ctrl* ctrl, s64 min, s64 max, u64 step, s64 def) {
    switch (ctrl->type) {
    case VQX2_CTRL_TYPE_INTEGER:
    case VQX2_CTRL_TYPE_BOOLEAN:
    case VQX2_CTRL_TYPE_MENU:
    case VQX2_CTRL_TYPE_INTEGER64:
    case VQX2_CTRL_TYPE_BITMASK:
    case VQX2_CTRL_TYPE_INTEGER_MENU:
    case VQX2_CTRL_TYPE_U8:
    case VQX2_CTRL_TYPE_U16:
    case VQX2_CTRL_TYPE_U32:
        if (!ctrl->has_dims) break;
        [[fallthrough]];
    default: return -EINVAL;
    }
    if (int err = check_range(ctrl->type, min, max, step, def)) return err;
    ctrl->minimum = min;
    ctrl->maximum = max;
    ctrl->step = step;
    ctrl->default_value = def;
    // The current value is tried against the new limits. With step 1, an INTEGER of 200 under a
    // new maximum of 100 is rounded to 100; a menu item out of range can't be rounded, so it falls
    // back to the default.
    cur_to_new(ctrl);
    if (validate_new(ctrl, ctrl->new_store)) {
        switch (ctrl->elem_size) {
        case 8: *static_cast<s64*>(ctrl->new_store) = def; break;
        case 2: *static_cast<u16*>(ctrl->new_store) = u16(def); break;
        case 1: *static_cast<u8*>(ctrl->new_store) = u8(def); break;
        default: *static_cast<s32*>(ctrl->new_store) = s32(def); break;
        }
    }
    // If the value had to move, it is set through the driver and the range bit travels with the
    // value change. Otherwise an event for the range alone is sent.
    if (!ctrl->value_ops->equal(ctrl, 0, ctrl->cur_store, ctrl->new_store)) return set_ctrl(nullptr, ctrl, CH_RANGE);
    send_event(nullptr, ctrl, CH_RANGE);
    return 0;
}
EXPORT_SYMBOL(__vqx2_ctrl_modify_range);

// ---- the standard table ----

const char* vqx2_ctrl_get_name(u32 id) {
    const std_ctrl* s = find_std(id);
    return s ? s->name : nullptr;
}
EXPORT_SYMBOL(vqx2_ctrl_get_name);

const char* const* vqx2_ctrl_get_menu(u32 id) {
    const std_ctrl* s = find_std(id);
    return s ? s->menu : nullptr;
}
EXPORT_SYMBOL(vqx2_ctrl_get_menu);

// len is written in each case, with 0 if the id has no number menu, so it must not be null.
const s64* vqx2_ctrl_get_int_menu(u32 id, u32* len) {
    const std_ctrl* s = find_std(id);
    *len = s && s->int_menu ? s->int_menu_len : 0;
    return s ? s->int_menu : nullptr;
}
EXPORT_SYMBOL(vqx2_ctrl_get_int_menu);

// Writes name, type and flags in each case, but the limits for some types and ids only. The caller
// must therefore set min, max, step and def beforehand. An unknown id counts as an INTEGER without
// a name.
void vqx2_ctrl_fill(u32 id, const char** name, u32* type, s64* min, s64* max, u64* step, s64* def, u32* flags) {
    const std_ctrl* s = find_std(id);
    *name = s ? s->name : nullptr;
    *type = s ? s->type : VQX2_CTRL_TYPE_INTEGER;
    *flags = s ? s->flags : 0;
    switch (*type) {
    case VQX2_CTRL_TYPE_BOOLEAN:
        *min = 0;
        *max = *step = 1;
        break;
    case VQX2_CTRL_TYPE_BUTTON:
    case VQX2_CTRL_TYPE_CTRL_CLASS: *min = *max = *def = 0, *step = 0; break;
    }
    // These ids have fixed limits whatever the caller passed. For the first one the default stays
    // as it was.
    if (id == 0x980923) {
        *min = 0;
        *max = 0xffffff;
        *step = 1;
    } else if (id == 0x9909df || id == 0x9909e0) {
        *min = 0;
        *max = id == 0x9909df ? 0x1ffffffffll : 0x7fffffffffffffffll;
        *step = 1;
        *def = 0;
    }
}
EXPORT_SYMBOL(vqx2_ctrl_fill);

// ---- control events ----

void vqx2_ctrl_replace(vqx2_event* old, const vqx2_event* n) {
    // The newer state wins, but the change bits of both events are kept: 0x1 for a value and 0x2
    // for flags give 0x3. They must be combined before old->u is overwritten.
    const u32 changes = old->u.ctrl.changes | n->u.ctrl.changes;
    old->u = n->u;
    old->u.ctrl.changes = changes;
}
EXPORT_SYMBOL(vqx2_ctrl_replace);

void vqx2_ctrl_merge(const vqx2_event* old, vqx2_event* n) {
    // The newer event already has the later state, so just the older change bits are carried over.
    n->u.ctrl.changes |= old->u.ctrl.changes;
}
EXPORT_SYMBOL(vqx2_ctrl_merge);

constinit const vqx2_subscribed_event_ops vqx2_ctrl_sub_ev_ops = {vqx2_ctrl_add_event, vqx2_ctrl_del_event, vqx2_ctrl_replace,
                                                                  vqx2_ctrl_merge};
EXPORT_SYMBOL(vqx2_ctrl_sub_ev_ops);

int vqx2_ctrl_subscribe_event(vqx2_fh* fh, const vqx2_event_subscription* sub) {
    if (sub->type != VQX2_EVENT_CTRL) return -EINVAL;
    return vqx2_event_subscribe(fh, sub, 0, &vqx2_ctrl_sub_ev_ops);
}
EXPORT_SYMBOL(vqx2_ctrl_subscribe_event);

unsigned vqx2_ctrl_poll(file* f, poll_wait_table* wait) {
    auto* fh = static_cast<vqx2_fh*>(f->private_data);
    // Pending events are reported as POLLPRI at once; the wait queue is joined only if there are
    // none. private_data must hold a vqx2_fh.
    if (vqx2_event_pending(fh)) return POLLPRI;
    poll_wait(f, &fh->wait, wait);
    return 0;
}
EXPORT_SYMBOL(vqx2_ctrl_poll);
