// The control ioctls: queries, single controls, and requests for several
// controls, which are turned into one operation per cluster.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/guard.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-subdev.h>

#include "vqx2-ctrl-priv.h"

using namespace vqx2;

namespace {

// Serves control queries, reads, tries and sets by finding the id in a handler, taking the owner's
// lock and calling the framework's shared steps. For a request with several controls, prepare
// fills one slot per item, chains the items of a cluster through next_index and leaves
// master_entry on the first of them alone. The loops that follow visit the slots that still have a
// master_entry, hold that cluster's lock once and walk its chain. Values come in through new_store
// and go out from new_store or cur_store. error_idx names the item in trouble, or equals count
// when none is singled out.
struct vqx2_ctrl_request_slot {
    vqx2_ctrl_entry* master_entry;
    vqx2_ctrl* target;
    u32 next_index;
};

bool is_menu(u32 type) { return type == VQX2_CTRL_TYPE_MENU || type == VQX2_CTRL_TYPE_INTEGER_MENU; }

// ---- payloads ----

int copy_to_caller(vqx2_ext_ctrl_item* e, vqx2_ctrl* c, void* store) {
    // Arrays and compound values go out as one block; prepare has already set e->size to the full
    // payload size.
    if (c->holds_store && !c->holds_string) {
        return copy_to_user(e->ptr, store, e->size) ? -EFAULT : 0;
    }
    if (c->holds_string) {
        u32 len = u32(strlen(static_cast<char*>(store)));
        // The terminating NUL has to fit too, so "abc" needs a size of 4. If it doesn't, nothing
        // is copied and size comes back as elem_size, enough for the longest string, so that the
        // caller can retry.
        if (e->size < len + 1) {
            e->size = c->elem_size;
            return -ENOSPC;
        }
        return copy_to_user(e->string, store, len + 1) ? -EFAULT : 0;
    }
    if (c->type == VQX2_CTRL_TYPE_INTEGER64)
        e->value64 = *static_cast<s64*>(store);
    else
        e->value = *static_cast<s32*>(store);
    return 0;
}

// Fills new_store from one item and sets got_new, which stops try_or_set_cluster from loading the
// current value over it. The cluster's lock must be held, since new_store is shared by all
// requests. Payloads with holds_store still need validate_new afterwards; plain values were
// validated in the item beforehand.
int copy_from_caller(vqx2_ext_ctrl_item* e, vqx2_ctrl* c) {
    c->got_new = 1;
    if (c->holds_store && !c->holds_string) {
        if (copy_from_user(c->new_store, e->ptr, e->size)) return -EFAULT;
        for (u32 i = e->size / c->elem_size; i < c->elems; i++) c->value_ops->init(c, i, c->new_store);
        return 0;
    }
    if (c->holds_string) {
        // With a size of 0 the index n - 1 below would wrap, so it is refused first.
        if (!e->size) return -ERANGE;
        u32 n = e->size < u32(c->maximum + 1) ? e->size : u32(c->maximum + 1);
        char* s = static_cast<char*>(c->new_store);
        if (copy_from_user(s, e->string, n)) return -EFAULT;
        // The last byte read is forced to NUL, so the size has to count the terminator. With
        // maximum 4, the five bytes "abcde" give last 'e' and a cut string of length 4, hence
        // -ERANGE, while "abcd" with its NUL has last 0 and passes.
        char last = s[n - 1];
        s[n - 1] = '\0';
        if (strlen(s) == size_t(c->maximum) && last) return -ERANGE;
        return 0;
    }
    if (c->type == VQX2_CTRL_TYPE_INTEGER64)
        *static_cast<s64*>(c->new_store) = e->value64;
    else
        c->new_int = e->value;
    return 0;
}

// ---- preparing a request ----

int prepare(vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs, vqx2_ctrl_request_slot* slots, bool get) {
    // Resolves each item to its control and to the entry of its cluster's master, without touching
    // a control's value. A payload size that is too small comes back corrected with -ENOSPC for a
    // get, but fails with -EFAULT for a try or set.
    bool have_clusters = false;
    for (u32 i = 0; i < cs->count; i++) {
        vqx2_ext_ctrl_item* e = &cs->controls[i];
        cs->error_idx = i;
        u32 id = e->id & VQX2_CTRL_ID_MASK;
        if (cs->ctrl_class && vqx2_ctrl_id2class(id) != cs->ctrl_class) return -EINVAL;
        // Ids from here on are positions that find_ref counts out, not ids of controls; the
        // single-control calls accept them, a list doesn't.
        if (id >= VQX2_CID_PRIVATE_BASE) return -EINVAL;
        vqx2_ctrl_entry* ref = find_ref_lock(hdl, id);
        if (!ref) return -EINVAL;
        vqx2_ctrl* c = ref->target;
        if (has_flag(c, VQX2_CTRL_FLAG_DISABLED)) return -EINVAL;
        if (c->group[0]->group_size > 1) have_clusters = true;
        // The master is looked up in this handler because request_slot, used below, sits in the
        // handler's entry. If the master can't be reached here under its id, the request fails.
        if (c->group[0] != c) {
            ref = find_ref_lock(hdl, c->group[0]->id);
            if (!ref || ref->target != c->group[0]) return -EINVAL;
        }
        if (c->holds_store && !c->holds_string) {
            u32 total = c->elems * c->elem_size;
            if (e->size < total) {
                if (get) {
                    e->size = total;
                    return -ENOSPC;
                }
                return -EFAULT;
            }
            e->size = total;
        }
        slots[i] = {ref, c, 0};
    }
    // If each control is a cluster of its own, there is nothing to chain and next_index stays 0.
    if (!have_clusters) return 0;
    mutex_guard g(hdl->lock);
    // request_slot may still point into the slots of an earlier request, which are gone, so it is
    // cleared before chaining.
    for (u32 i = 0; i < cs->count; i++) slots[i].master_entry->request_slot = nullptr;
    // Chains the items of a cluster in request order. If items 0 and 2 share a cluster and item 1
    // doesn't, slot 0 gets next_index 2 and slot 2 loses its master_entry. Item 0 can't follow
    // another item, so a next_index of 0 can mark the end of a chain.
    for (u32 i = 0; i < cs->count; i++) {
        vqx2_ctrl_entry* m = slots[i].master_entry;
        if (m->request_slot) {
            static_cast<vqx2_ctrl_request_slot*>(m->request_slot)->next_index = i;
            slots[i].master_entry = nullptr;
        }
        m->request_slot = &slots[i];
    }
    return 0;
}

// A request with no controls asks whether the handler has the class.
int class_check(vqx2_ctrl_handler* hdl, u32 which) {
    // Without a class, one entry of any kind is enough; otherwise the class's heading control,
    // whose id is the class plus 1, must be present.
    if (!which) return list_empty(&hdl->entries) ? -EINVAL : 0;
    return find_ref_lock(hdl, which + 1) ? 0 : -EINVAL;
}

// Up to four controls are prepared on the stack.
struct slot_array {
    vqx2_ctrl_request_slot local[4];
    vqx2_ctrl_request_slot* slots = local;
    // Larger counts go to the heap, and the destructor frees them on each way out. The memory
    // isn't cleared, so a slot must be filled by prepare before it is read.
    int alloc(u32 count) {
        if (count <= 4) return 0;
        // The product is worked out in 64 bits first, as count comes from the caller and could
        // overflow a 32-bit size.
        if (u64(count) * sizeof(vqx2_ctrl_request_slot) > 0xffffffffull) return -ENOMEM;
        slots = static_cast<vqx2_ctrl_request_slot*>(kmalloc(count * sizeof(vqx2_ctrl_request_slot), GFP_KERNEL));
        return slots ? 0 : -ENOMEM;
    }
    ~slot_array() {
        if (slots != local) kfree(slots);
    }
};

// Shared by try and set; without set, the work ends after the driver's try_values. Clusters are
// handled one after another, so if a later one fails, the earlier ones stay applied and error_idx
// names the first item of the failing cluster.
int try_set_ext_ctrls(vqx2_fh* fh, vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs, bool set) {
    cs->error_idx = cs->count;
    cs->ctrl_class = vqx2_ctrl_id2class(cs->ctrl_class);
    if (!hdl) return -EINVAL;
    if (!cs->count) return class_check(hdl, cs->ctrl_class);
    slot_array a;
    if (int err = a.alloc(cs->count)) return err;
    vqx2_ctrl_request_slot* slots = a.slots;
    int ret = prepare(hdl, cs, slots, false);
    for (u32 i = 0; !ret && i < cs->count; i++) {
        // A plain value is validated inside the caller's item, so a rounded number is what gets
        // copied to the control later.
        vqx2_ctrl* c = slots[i].target;
        cs->error_idx = i;
        // A grabbed control may be tried but not set. try_or_set_cluster tests this again with the
        // lock held.
        if (has_flag(c, VQX2_CTRL_FLAG_READ_ONLY))
            ret = -EACCES;
        else if (set && has_flag(c, VQX2_CTRL_FLAG_GRABBED))
            ret = -EBUSY;
        else if (!c->holds_store)
            ret = c->value_ops->validate(c, 0, c->type == VQX2_CTRL_TYPE_INTEGER64
                                                     ? static_cast<void*>(&cs->controls[i].value64)
                                                     : static_cast<void*>(&cs->controls[i].value));
    }
    if (ret) {
        // For a set, error_idx equal to count tells the caller that no control has been changed
        // yet; a try keeps the index of the bad item.
        if (set) cs->error_idx = cs->count;
        return ret;
    }
    for (u32 i = 0; !ret && i < cs->count; i++) {
        if (!slots[i].master_entry) continue;
        cs->error_idx = i;
        vqx2_ctrl* master = slots[i].master_entry->target;
        mutex_guard g(master->owner_handler->lock);
        // A got_new left from an earlier operation would make an untouched member look as if this
        // request had written it.
        for (u32 j = 0; j < master->group_size; j++)
            if (master->group[j]) master->group[j]->got_new = 0;
        // If this request switches the cluster from auto to manual, the hardware's readings must
        // be loaded before the caller's values go on top. new_auto starts at manual_value + 1, so
        // it can match only if the request includes the master: with manual_value 1 it starts at
        // 2, and a requested 1 triggers the update.
        if (master->auto_master && master->group_volatile && !is_cur_manual(master)) {
            s32 new_auto = master->manual_value + 1;
            for (u32 k = i;; k = slots[k].next_index) {
                if (slots[k].target == master) new_auto = cs->controls[k].value;
                if (!slots[k].next_index) break;
            }
            if (new_auto == int(master->manual_value)) {
                master->new_int = new_auto;
                update_from_auto_cluster(master);
            }
        }
        // Runs after the readings are loaded, so an explicit value wins. If a control is listed
        // twice in the chain, the later item stays.
        for (u32 k = i; !ret;) {
            vqx2_ctrl* c = slots[k].target;
            ret = copy_from_caller(&cs->controls[k], c);
            if (!ret && c->holds_store) ret = validate_new(c, c->new_store);
            if (!slots[k].next_index) break;
            k = slots[k].next_index;
        }
        if (!ret) ret = try_or_set_cluster(fh, master, set, 0);
        // The caller gets back the values as validation and the driver left them, for a try as
        // well as for a set.
        for (u32 k = i; !ret;) {
            ret = copy_to_caller(&cs->controls[k], slots[k].target, slots[k].target->new_store);
            if (!slots[k].next_index) break;
            k = slots[k].next_index;
        }
    }
    if (!ret) cs->error_idx = cs->count;
    return ret;
}

}  // namespace

// Looks up an id or, with a next flag, the closest higher id of the wanted kind. A caller can list
// the controls by starting at 0 and passing back each id it gets, until -EINVAL marks the end.
int vqx2_query_ext_ctrl(vqx2_ctrl_handler* hdl, vqx2_qextctrl_arg* qc) {
    if (!hdl) return -EINVAL;
    u32 asked = qc->id;
    u32 id = asked & VQX2_CTRL_ID_MASK;
    vqx2_ctrl* c = nullptr;
    {
        mutex_guard g(hdl->lock);
        vqx2_ctrl_entry* ref = find_ref(hdl, id);
        u32 next = asked & (VQX2_CTRL_FLAG_NEXT_CTRL | VQX2_CTRL_FLAG_NEXT_COMPOUND);
        if (next && !list_empty(&hdl->entries)) {
            // NEXT_CTRL alone passes over compound types, NEXT_COMPOUND alone accepts nothing
            // else, and both flags together accept either kind.
            bool compound_only = next == VQX2_CTRL_FLAG_NEXT_COMPOUND, any = next == (VQX2_CTRL_FLAG_NEXT_CTRL |
                                                                                    VQX2_CTRL_FLAG_NEXT_COMPOUND);
            vqx2_ctrl_entry* last = list_entry(hdl->entries.prev, vqx2_ctrl_entry, sorted_link);
            ref = nullptr;
            if (id < last->target->id) {
                list_link* l = hdl->entries.next;
                // A known id lets the walk start right behind it. Otherwise it starts at the front
                // and skips the lower ids, so with ids 10, 20 and 30 a request for the one after
                // 15 gives 20.
                vqx2_ctrl_entry* found = find_ref(hdl, id);
                if (found) l = found->sorted_link.next;
                for (; l != &hdl->entries; l = l->next) {
                    vqx2_ctrl_entry* r = list_entry(l, vqx2_ctrl_entry, sorted_link);
                    bool compound = r->target->type >= VQX2_CTRL_COMPOUND_TYPES;
                    if (r->target->id > id && (any || compound == compound_only)) {
                        ref = r;
                        break;
                    }
                }
            }
        }
        if (ref) c = ref->target;
    }
    if (!c) return -EINVAL;
    memset(qc, 0, sizeof *qc);
    // A request by position gets its own number back rather than the real id, so that the caller
    // can go on counting.
    qc->id = id >= VQX2_CID_PRIVATE_BASE ? id : c->id;
    strlcpy(qc->name, c->name, sizeof qc->name);
    qc->flags = u32(c->flags) | (c->holds_store ? u32(VQX2_CTRL_FLAG_HAS_PAYLOAD) : 0u);
    qc->type = c->type;
    qc->elem_size = c->elem_size;
    qc->elems = c->elems;
    qc->nr_of_dims = c->nr_of_dims;
    memcpy(qc->dims, c->dims, c->nr_of_dims * sizeof(u32));
    qc->minimum = c->minimum;
    qc->maximum = c->maximum;
    qc->default_value = c->default_value;
    // For menus, step holds the mask of skipped items, which isn't a step to report.
    qc->step = is_menu(c->type) ? 1 : c->step;
    return 0;
}
EXPORT_SYMBOL(vqx2_query_ext_ctrl);

int vqx2_queryctrl(vqx2_ctrl_handler* hdl, vqx2_qctrl_arg* qc) {
    vqx2_qextctrl_arg q = {};
    q.id = qc->id;
    if (int err = vqx2_query_ext_ctrl(hdl, &q)) return err;
    qc->id = q.id;
    qc->type = q.type;
    qc->flags = q.flags;
    memcpy(qc->name, q.name, sizeof qc->name);
    // The limits are narrowed to 32 bits here. Types not listed, INTEGER64 among them, report
    // zeros instead of cut-off numbers.
    switch (q.type) {
    case VQX2_CTRL_TYPE_INTEGER:
    case VQX2_CTRL_TYPE_BOOLEAN:
    case VQX2_CTRL_TYPE_MENU:
    case VQX2_CTRL_TYPE_INTEGER_MENU:
    case VQX2_CTRL_TYPE_STRING:
    case VQX2_CTRL_TYPE_BITMASK:
        qc->minimum = s32(q.minimum);
        qc->maximum = s32(q.maximum);
        qc->step = s32(q.step);
        qc->default_value = s32(q.default_value);
        break;
    default: qc->minimum = qc->maximum = qc->step = qc->default_value = 0; break;
    }
    return 0;
}
EXPORT_SYMBOL(vqx2_queryctrl);

// Masked, empty and out-of-range items give -EINVAL, so a caller going from minimum to maximum
// must carry on past such gaps.
int vqx2_querymenu(vqx2_ctrl_handler* hdl, vqx2_qmenu_arg* qm) {
    vqx2_ctrl_entry* ref = find_ref_lock(hdl, qm->id);
    if (!ref) return -EINVAL;
    vqx2_ctrl* c = ref->target;
    u32 i = qm->index;
    qm->reserved = 0;
    if (!((c->type == VQX2_CTRL_TYPE_MENU && c->menu_names) ||
          (c->type == VQX2_CTRL_TYPE_INTEGER_MENU && c->menu_values)))
        return -EINVAL;
    if (i < c->minimum || i > c->maximum) return -EINVAL;
    // The mask has 64 bits, and a shift by 64 or more is undefined, so the test is limited to
    // items 0 to 63.
    if (i < 64 && (c->skip_mask >> i & 1)) return -EINVAL;
    if (c->type == VQX2_CTRL_TYPE_MENU) {
        if (!c->menu_names[i] || !c->menu_names[i][0]) return -EINVAL;
        strlcpy(qm->name, c->menu_names[i], sizeof qm->name);
    } else {
        qm->value = c->menu_values[i];
    }
    return 0;
}
EXPORT_SYMBOL(vqx2_querymenu);

// Serves controls with holds_int; INTEGER64, strings and arrays need the list call. get_ctrl takes
// the lock itself, so none is held here.
int vqx2_g_ctrl(vqx2_ctrl_handler* hdl, vqx2_ctrl_arg* ctrl) {
    vqx2_ctrl_entry* ref = find_ref_lock(hdl, ctrl->id);
    if (!ref || !ref->target->holds_int) return -EINVAL;
    s64 v = 0;
    int ret = get_ctrl(ref->target, &v);
    ctrl->value = s32(v);
    return ret;
}
EXPORT_SYMBOL(vqx2_g_ctrl);

int vqx2_s_ctrl(vqx2_fh* fh, vqx2_ctrl_handler* hdl, vqx2_ctrl_arg* ctrl) {
    vqx2_ctrl_entry* ref = find_ref_lock(hdl, ctrl->id);
    if (!ref || !ref->target->holds_int) return -EINVAL;
    vqx2_ctrl* c = ref->target;
    if (has_flag(c, VQX2_CTRL_FLAG_READ_ONLY)) return -EACCES;
    // set_ctrl expects the lock to be held and new_int to be filled. The caller then gets cur_int,
    // which shows the value after rounding.
    mutex_guard g(c->owner_handler->lock);
    c->new_int = ctrl->value;
    int ret = set_ctrl(fh, c, 0);
    if (!ret) ctrl->value = c->cur_int;
    return ret;
}
EXPORT_SYMBOL(vqx2_s_ctrl);

int vqx2_g_ext_ctrls(vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs) {
    cs->error_idx = cs->count;
    cs->ctrl_class = vqx2_ctrl_id2class(cs->ctrl_class);
    if (!hdl) return -EINVAL;
    if (!cs->count) return class_check(hdl, cs->ctrl_class);
    slot_array a;
    if (int err = a.alloc(cs->count)) return err;
    vqx2_ctrl_request_slot* slots = a.slots;
    int ret = prepare(hdl, cs, slots, true);
    // Nothing has been read yet, so a failure in prepare isn't tied to one item.
    cs->error_idx = cs->count;
    for (u32 i = 0; !ret && i < cs->count; i++)
        if (has_flag(slots[i].target, VQX2_CTRL_FLAG_WRITE_ONLY)) ret = -EACCES;
    for (u32 i = 0; !ret && i < cs->count; i++) {
        if (!slots[i].master_entry) continue;
        cs->error_idx = i;
        vqx2_ctrl* master = slots[i].master_entry->target;
        mutex_guard g(master->owner_handler->lock);
        bool from_new = false;
        // The driver writes its readings to new_store. The current values are copied there first,
        // so that members it leaves alone still have a meaningful value, and cur_store isn't
        // disturbed.
        if (has_flag(master, VQX2_CTRL_FLAG_VOLATILE) || (master->group_volatile && !is_cur_manual(master))) {
            for (u32 j = 0; j < master->group_size; j++) cur_to_new(master->group[j]);
            if (master->driver_ops && master->driver_ops->refresh_volatile)
                ret = master->driver_ops->refresh_volatile(master);
            from_new = true;
        }
        for (u32 k = i; !ret;) {
            vqx2_ctrl* c = slots[k].target;
            ret = copy_to_caller(&cs->controls[k], c, from_new ? c->new_store : c->cur_store);
            if (!slots[k].next_index) break;
            k = slots[k].next_index;
        }
    }
    if (!ret) cs->error_idx = cs->count;
    return ret;
}
EXPORT_SYMBOL(vqx2_g_ext_ctrls);

int vqx2_try_ext_ctrls(vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs) { return try_set_ext_ctrls(nullptr, hdl, cs, false); }
EXPORT_SYMBOL(vqx2_try_ext_ctrls);

int vqx2_s_ext_ctrls(vqx2_fh* fh, vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs) {
    return try_set_ext_ctrls(fh, hdl, cs, true);
}
EXPORT_SYMBOL(vqx2_s_ext_ctrls);

// ---- for sub-device drivers: the same on the sub-device's handler ----

int vqx2_subdev_queryctrl(vqx2_subdev* sd, vqx2_qctrl_arg* qc) {
    // A component answers for its own controls only: no walking on.
    if (qc->id & (VQX2_CTRL_FLAG_NEXT_CTRL | VQX2_CTRL_FLAG_NEXT_COMPOUND)) return -EINVAL;
    return vqx2_queryctrl(sd->ctrl_handler, qc);
}
EXPORT_SYMBOL(vqx2_subdev_queryctrl);

int vqx2_subdev_querymenu(vqx2_subdev* sd, vqx2_qmenu_arg* qm) { return vqx2_querymenu(sd->ctrl_handler, qm); }
EXPORT_SYMBOL(vqx2_subdev_querymenu);

int vqx2_subdev_g_ctrl(vqx2_subdev* sd, vqx2_ctrl_arg* ctrl) { return vqx2_g_ctrl(sd->ctrl_handler, ctrl); }
EXPORT_SYMBOL(vqx2_subdev_g_ctrl);

// There is no file handle here, so the null fh makes a change go to every subscriber.
int vqx2_subdev_s_ctrl(vqx2_subdev* sd, vqx2_ctrl_arg* ctrl) { return vqx2_s_ctrl(nullptr, sd->ctrl_handler, ctrl); }
EXPORT_SYMBOL(vqx2_subdev_s_ctrl);

int vqx2_subdev_g_ext_ctrls(vqx2_subdev* sd, vqx2_ext_ctrls_arg* cs) { return vqx2_g_ext_ctrls(sd->ctrl_handler, cs); }
EXPORT_SYMBOL(vqx2_subdev_g_ext_ctrls);

int vqx2_subdev_try_ext_ctrls(vqx2_subdev* sd, vqx2_ext_ctrls_arg* cs) {
    return vqx2_try_ext_ctrls(sd->ctrl_handler, cs);
}
EXPORT_SYMBOL(vqx2_subdev_try_ext_ctrls);

int vqx2_subdev_s_ext_ctrls(vqx2_subdev* sd, vqx2_ext_ctrls_arg* cs) {
    return vqx2_s_ext_ctrls(nullptr, sd->ctrl_handler, cs);
}
EXPORT_SYMBOL(vqx2_subdev_s_ext_ctrls);

int vqx2_ctrl_log_status(file* f, void* fh) {
    video_device* vdev = video_devdata(f);
    // fh may be cast to vqx2_fh only if the device has this flag, so it is tested first.
    if (test_bit(VQX2_FL_USES_FH, &vdev->flags) && vdev->vqx2_dev)
        vqx2_ctrl_handler_log_status(static_cast<vqx2_fh*>(fh)->ctrl_handler, vdev->vqx2_dev->name);
    return 0;
}
EXPORT_SYMBOL(vqx2_ctrl_log_status);

int vqx2_ctrl_subdev_log_status(vqx2_subdev* sd) {
    vqx2_ctrl_handler_log_status(sd->ctrl_handler, sd->name);
    return 0;
}
EXPORT_SYMBOL(vqx2_ctrl_subdev_log_status);

int vqx2_ctrl_subdev_subscribe_event(vqx2_subdev* sd, vqx2_fh* fh, const vqx2_event_subscription* sub) {
    if (!sd->ctrl_handler) return -EINVAL;
    // The control is looked up in the handler of fh, not in that of sd; sd just has to have one.
    return vqx2_ctrl_subscribe_event(fh, sub);
}
EXPORT_SYMBOL(vqx2_ctrl_subdev_subscribe_event);
