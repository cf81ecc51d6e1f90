// Controls that user programs make through the control file: their values
// and TLV data live here in the kernel, one value area shared by all the
// elements of a control.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "core.h"

namespace {

// Counted per card in user_control_count, which is read and changed only with controls_rwsem held
// for writing.
constexpr int kMaxUserControls = 32;
constexpr unsigned kMaxElements = 1028;
constexpr size_t kMaxNamesBytes = 64 * 1024;
constexpr size_t kMaxTlvBytes = 128 * 1024;
constexpr size_t kIec958Bytes = 176;
// The access bits a user program may choose. The add function drops the rest and sets the USER and
// TLV_CALLBACK bits itself, so a program cannot claim them.
constexpr u32 kUserAccessMask = SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_WRITE |
                                SNDRV_CTL_ELEM_ACCESS_TLV_READ | SNDRV_CTL_ELEM_ACCESS_TLV_WRITE |
                                SNDRV_CTL_ELEM_ACCESS_INACTIVE;

// One per control, reached through private_data. The info and names are filled in before the
// control is added and stay unchanged until it is freed, so the info callbacks read them without a
// lock.
struct user_control_data {
    snd_ctl_elem_info info;  // as made, access cleared
    snd_card* card;
    size_t elem_data_size;
    void* tlv_data;  // guards: card->user_ctl_lock
    size_t tlv_data_size;
    char* names;  // the enumerated items' names, each NUL-terminated
    u8 elem_data[];  // guards: card->user_ctl_lock
};

user_control_data* ue_of(snd_control* ctl) { return static_cast<user_control_data*>(ctl->private_data); }

int snd_ctl_elem_user_info(snd_control* ctl, snd_ctl_elem_info* info) {
    *info = ue_of(ctl)->info;
    return 0;
}

// Answers for the item asked about, with its number and name, by walking the packed names from the
// start.
int snd_ctl_elem_user_enum_info(snd_control* ctl, snd_ctl_elem_info* info) {
    user_control_data* ue = ue_of(ctl);
    // Read before the stored info overwrites the request, or the wanted item would be lost.
    unsigned item = info->value.enumerated.item;
    *info = ue->info;
    unsigned items = info->value.enumerated.items;
    // An item past the end gives the last one: with 3 items, a request for 7 becomes 2. The add
    // function refuses zero items, so items - 1 cannot wrap.
    if (item >= items) item = items - 1;
    info->value.enumerated.item = item;
    const char* name = ue->names;
    for (; item; --item) name += strlen(name) + 1;
    strlcpy(info->value.enumerated.name, name, sizeof info->value.enumerated.name);
    return 0;
}

// The element asked for plays no part: each element of the control reads the same bytes.
int snd_ctl_elem_user_get(snd_control* ctl, snd_ctl_elem_value* value) {
    user_control_data* ue = ue_of(ctl);
    mutex_lock(&ue->card->user_ctl_lock);
    memcpy(&value->value, ue->elem_data, ue->elem_data_size);
    mutex_unlock(&ue->card->user_ctl_lock);
    return 0;
}

// Returns 1 when the stored bytes changed and 0 when they were already equal. Comparing and
// copying under one hold keeps the answer true when two writers race.
int snd_ctl_elem_user_put(snd_control* ctl, snd_ctl_elem_value* value) {
    user_control_data* ue = ue_of(ctl);
    mutex_lock(&ue->card->user_ctl_lock);
    bool change = memcmp(&value->value, ue->elem_data, ue->elem_data_size) != 0;
    if (change) memcpy(ue->elem_data, &value->value, ue->elem_data_size);
    mutex_unlock(&ue->card->user_ctl_lock);
    return change;
}

// A positive op stores new TLV data, any other reads it back. A write returns 1 if the data
// differs from before, 0 if not.
int snd_ctl_elem_user_tlv(snd_control* ctl, int op, unsigned size, unsigned* user) {
    user_control_data* ue = ue_of(ctl);
    if (op > 0) {
        if (size > kMaxTlvBytes) return -EINVAL;
        // Copied in before the lock is taken, so a bad user pointer leaves the old data in place.
        void* data = memdup_user(user, size);
        if (IS_ERR(data)) return int(PTR_ERR(data));
        mutex_lock(&ue->card->user_ctl_lock);
        // The sizes are compared first, so memcmp never reads past the old buffer, nor touches the
        // null pointer a new control starts with.
        bool change = ue->tlv_data_size != size || memcmp(ue->tlv_data, data, size) != 0;
        kfree(ue->tlv_data);
        ue->tlv_data = data;
        ue->tlv_data_size = size;
        mutex_unlock(&ue->card->user_ctl_lock);
        return change;
    }
    int err = 0;
    mutex_lock(&ue->card->user_ctl_lock);
    // No data gives -ENXIO. The buffer must hold all of it: with 16 bytes stored, a size of 12
    // gets -ENOSPC, and a size of 64 gets just the 16.
    if (!ue->tlv_data_size)
        err = -ENXIO;
    else if (size < ue->tlv_data_size)
        err = -ENOSPC;
    else if (copy_to_user(user, ue->tlv_data, ue->tlv_data_size))
        err = -EFAULT;
    mutex_unlock(&ue->card->user_ctl_lock);
    return err;
}

// Set as the control's private_free. The values lie at the end of the structure and go with it;
// tlv_data and names may be null, which kfree accepts.
void snd_ctl_elem_user_free(snd_control* ctl) {
    user_control_data* ue = ue_of(ctl);
    kfree(ue->tlv_data);
    kfree(ue->names);
    kfree(ue);
}

// Bytes of one value of a type, and the most values an element holds;
// 0 for a type users cannot make.
struct value_shape {
    size_t size;
    unsigned max;
};
// Size times maximum is at most 512 bytes for each type here, for instance 4 * 128 or 8 * 64,
// which bounds the value area.
value_shape shape_of(int type) {
    switch (type) {
    case SNDRV_CTL_ELEM_TYPE_BOOLEAN:
    case SNDRV_CTL_ELEM_TYPE_INTEGER:
    case SNDRV_CTL_ELEM_TYPE_ENUMERATED: return {4, 128};
    case SNDRV_CTL_ELEM_TYPE_BYTES: return {1, 512};
    case SNDRV_CTL_ELEM_TYPE_IEC958: return {kIec958Bytes, 1};
    case SNDRV_CTL_ELEM_TYPE_INTEGER64: return {8, 64};
    default: return {0, 0};
    }
}

// The names of an enumerated control: `items` names of 1 to 63 characters,
// each ended within the given length.
int copy_names(user_control_data* ue) {
    snd_ctl_elem_info* info = &ue->info;
    size_t len = info->value.enumerated.names_length;
    if (len > kMaxNamesBytes) return -EINVAL;
    char* names = static_cast<char*>(memdup_user(reinterpret_cast<void*>(uintptr_t(info->value.enumerated.names_ptr)), len));
    if (IS_ERR(names)) return int(PTR_ERR(names));
    const char* p = names;
    size_t left = len;
    for (unsigned k = 0; k < info->value.enumerated.items; ++k) {
        size_t n = strnlen(p, left);
        // Refuses an empty name, one with no NUL in the bytes left, and one too long. With length
        // 5 and "on", "x", left goes 5, 2, 0; a third item would find n == 0 and fail. This also
        // ends the loop early for a huge item count.
        if (n == 0 || n >= left || n >= 64) {
            kfree(names);
            return -EINVAL;
        }
        p += n + 1;
        left -= n + 1;
    }
    ue->names = names;
    // The user's pointer has served its purpose; cleared, it is not handed back by the info
    // callback.
    info->value.enumerated.names_ptr = 0;
    info->value.enumerated.names_length = 0;
    return 0;
}

}  // namespace

// Takes controls_rwsem for writing itself, so the caller must not hold it. The lookup, the checks
// and the removal share one hold.
int snd_ctl_remove_user_ctl(snd_ctl_file* file, const snd_ctl_elem_id* id) {
    snd_card* card = file->card;
    down_write(&card->controls_rwsem);
    snd_control* ctl = snd_ctl_find_id(card, id);
    int err = 0;
    if (!ctl) {
        err = -ENOENT;
    } else if (!(ctl->vd[0].access & SNDRV_CTL_ELEM_ACCESS_USER)) {
        err = -EINVAL;
    } else {
        // One element owned by another file is enough for -EBUSY; elements with no owner, or owned
        // by this file, do not block.
        for (unsigned k = 0; k < ctl->count; ++k)
            if (ctl->vd[k].owner && ctl->vd[k].owner != file) err = -EBUSY;
    }
    if (!err) {
        err = snd_ctl_remove(card, ctl);
        card->user_control_count--;
    }
    up_write(&card->controls_rwsem);
    return err;
}

// Builds the control in steps, each with its own undo at out: slot_taken marks a slot to give
// back, and a non-null ue marks data still owned here.
int snd_ctl_elem_add_user(snd_ctl_file* file, void* arg, bool replace) {
    snd_card* card = file->card;
    auto* info = static_cast<snd_ctl_elem_info*>(kmalloc(sizeof(snd_ctl_elem_info), GFP_KERNEL));
    if (!info) return -ENOMEM;
    int err = 0;
    user_control_data* ue = nullptr;
    snd_control* ctl = nullptr;
    bool slot_taken = false;
    if (copy_from_user(info, arg, sizeof *info)) {
        err = -EFAULT;
        goto out;
    }
    // A name filling its whole array has no NUL and is refused, so the later copy of the array is
    // a terminated string.
    if (!info->count || !info->id.name[0] || strnlen(info->id.name, sizeof info->id.name) == sizeof info->id.name) {
        err = -EINVAL;
        goto out;
    }
    {
        // Zero access means read and write. The inner block lets goto out leave the scope of these
        // locals, as C++ forbids jumping past their initialisation within one scope.
        u32 access = info->access ? info->access & kUserAccessMask
                                  : SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_WRITE;
        info->id.numid = 0;
        if (replace) {
            // Done before the limit is checked, as removal gives a slot back: with 32 controls the
            // count goes to 31, then to 32 again.
            err = snd_ctl_remove_user_ctl(file, &info->id);
            if (err) goto out;
        }
        // A slot is taken before the control exists, so that adds racing
        // on other files cannot pass the limit together.
        down_write(&card->controls_rwsem);
        if (card->user_control_count >= kMaxUserControls)
            err = -ENOMEM;
        else
            card->user_control_count++;
        up_write(&card->controls_rwsem);
        if (err) goto out;
        slot_taken = true;
        // The element count travels in the owner field, read as unsigned.
        unsigned elements = info->owner ? unsigned(info->owner) : 1;
        value_shape vs = shape_of(info->type);
        if (!vs.size || info->count > vs.max ||
            (info->type == SNDRV_CTL_ELEM_TYPE_ENUMERATED && !info->value.enumerated.items)) {
            err = -EINVAL;
            goto out;
        }
        // A negative owner becomes a huge unsigned number and is refused here.
        if (elements > kMaxElements) {
            err = -ENOMEM;
            goto out;
        }
        // Two integers take 2 * 4 = 8 bytes. The count was checked above, so the product cannot
        // overflow.
        size_t data_size = info->count * vs.size;
        // Zeroed, so the values start at 0 and there is no TLV data yet.
        ue = static_cast<user_control_data*>(kzalloc(sizeof(user_control_data) + data_size, GFP_KERNEL));
        if (!ue) {
            err = -ENOMEM;
            goto out;
        }
        ue->card = card;
        ue->info = *info;
        ue->info.access = 0;
        ue->elem_data_size = data_size;
        if (info->type == SNDRV_CTL_ELEM_TYPE_ENUMERATED) {
            err = copy_names(ue);
            if (err < 0) goto out;
        }
        snd_control_template t = {};
        t.iface = info->id.iface;
        t.device = info->id.device;
        t.subdevice = info->id.subdevice;
        t.index = info->id.index;
        t.count = elements;
        t.info = info->type == SNDRV_CTL_ELEM_TYPE_ENUMERATED ? snd_ctl_elem_user_enum_info : snd_ctl_elem_user_info;
        if (access & SNDRV_CTL_ELEM_ACCESS_READ) t.get = snd_ctl_elem_user_get;
        if (access & SNDRV_CTL_ELEM_ACCESS_WRITE) t.put = snd_ctl_elem_user_put;
        if (access & (SNDRV_CTL_ELEM_ACCESS_TLV_READ | SNDRV_CTL_ELEM_ACCESS_TLV_WRITE)) {
            t.tlv_callback = snd_ctl_elem_user_tlv;
            access |= SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK;
        }
        ctl = snd_ctl_new1(&t, ue);
        if (!ctl) {
            err = -ENOMEM;
            goto out;
        }
        // The template's access mask keeps no user bit; the name is whole.
        memcpy(ctl->id.name, info->id.name, sizeof ctl->id.name);
        // The creating file owns each element from the start, which keeps other files from
        // removing the control while that ownership lasts.
        for (unsigned k = 0; k < elements; ++k) ctl->vd[k] = {file, access | SNDRV_CTL_ELEM_ACCESS_USER};
        // Must be set before snd_ctl_add, since the control may be freed from then on.
        ctl->private_free = snd_ctl_elem_user_free;
        ue = nullptr;  // the control owns it now, freed with it on failure too
        err = snd_ctl_add(card, ctl);
        if (err < 0) goto out;
        slot_taken = false;  // the control holds it now
    }
out:
    // Reached on success too, when only info is left to free. If snd_ctl_add failed, the slot is
    // still returned here though ue is already null.
    if (slot_taken) {
        down_write(&card->controls_rwsem);
        card->user_control_count--;
        up_write(&card->controls_rwsem);
    }
    if (ue) {
        kfree(ue->names);
        kfree(ue);
    }
    kfree(info);
    return err;
}
