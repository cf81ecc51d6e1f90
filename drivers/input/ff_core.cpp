// Force feedback: the store of a device's effects, each owned by the open
// file that uploaded it, and the event method that plays them, sets the gain
// and the autocentre through the driver.
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "input_internal.h"
#include <ulvek/export.h>

namespace {

bool valid_and_owned(input_ff_state* ff, int id, file* f, int* err) {
    if (id < 0 || id >= ff->max_effects || !ff->effect_owners[id]) {
        *err = -EINVAL;
        return false;
    }
    if (f && ff->effect_owners[id] != f) {
        *err = -EACCES;
        return false;
    }
    return true;
}

// Caller holds ff->mutex.
int erase_effect(input_dev* dev, int id, file* f) {
    input_ff_state* ff = dev->ff;
    int err;
    if (!valid_and_owned(ff, id, f, &err)) return err;
    file* owner;
    {
        spin_irqsave_guard guard(&dev->event_lock);
        if (ff->playback) ff->playback(dev, id, 0);
        owner = ff->effect_owners[id];
        ff->effect_owners[id] = nullptr;
    }
    if (ff->erase) {
        err = ff->erase(dev, id);
        if (err) {
            spin_irqsave_guard guard(&dev->event_lock);
            ff->effect_owners[id] = owner;
            return err;
        }
    }
    return 0;
}

int ff_flush(input_dev* dev, file* f) {
    input_ff_state* ff = dev->ff;
    mutex_guard guard(&ff->mutex);
    for (int i = 0; i < ff->max_effects; i++) erase_effect(dev, i, f);
    return 0;
}

// A rumble the driver cannot play itself becomes a periodic sine.
bool convert_effect(const input_ff_state* ff, const ff_effect* in, ff_effect* out) {
    *out = *in;
    if (in->type != FF_RUMBLE || input_test_bit(FF_RUMBLE, ff->ffbit)) return true;
    if (!input_test_bit(FF_PERIODIC, ff->ffbit)) return false;
    out->type = FF_PERIODIC;
    memset(&out->u, 0, sizeof(out->u));
    out->u.periodic.waveform = FF_SINE;
    out->u.periodic.period = 50;
    out->u.periodic.magnitude = 0x7fff;
    return true;
}

}  // namespace

int input_ff_create(input_dev* dev, unsigned max_effects) {
    if (!max_effects) {
        pr_err("ff_core: cannot allocate device without any effects\n");
        return -EINVAL;
    }
    if (max_effects > 0x10000) return -EINVAL;
    size_t size = sizeof(input_ff_state) + max_effects * sizeof(file*);
    auto* ff = static_cast<input_ff_state*>(kzalloc(size, GFP_KERNEL));
    if (!ff) return -ENOMEM;
    ff->effects = static_cast<ff_effect*>(kcalloc(max_effects, sizeof(ff_effect), GFP_KERNEL));
    if (!ff->effects) {
        kfree(ff);
        return -ENOMEM;
    }
    ff->max_effects = static_cast<int>(max_effects);
    __mutex_init(&ff->mutex, "&ff->mutex", nullptr);
    dev->ff = ff;
    dev->flush = ff_flush;
    dev->event = input_ff_event;
    input_set_bit(EV_FF, dev->evbit);
    memcpy(ff->ffbit, dev->ffbit, sizeof(ff->ffbit));
    if (input_test_bit(FF_PERIODIC, ff->ffbit)) input_set_bit(FF_RUMBLE, dev->ffbit);
    return 0;
}
EXPORT_SYMBOL(input_ff_create);

void input_ff_destroy(input_dev* dev) {
    input_ff_state* ff = dev->ff;
    input_clear_bit(EV_FF, dev->evbit);
    if (!ff) return;
    if (ff->destroy) ff->destroy(ff);
    kfree(ff->private_);
    kfree(ff->effects);
    kfree(ff);
    dev->ff = nullptr;
}
EXPORT_SYMBOL(input_ff_destroy);

int input_ff_upload(input_dev* dev, ff_effect* effect, file* f) {
    input_ff_state* ff = dev->ff;
    if (!input_test_bit(EV_FF, dev->evbit) || !ff) return -ENOSYS;
    if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !input_test_bit(effect->type, dev->ffbit))
        return -EINVAL;
    if (effect->type == FF_PERIODIC &&
        (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
         !input_test_bit(effect->u.periodic.waveform, dev->ffbit)))
        return -EINVAL;
    ff_effect converted;
    if (!convert_effect(ff, effect, &converted)) return -EINVAL;

    mutex_guard guard(&ff->mutex);
    int id;
    ff_effect* old = nullptr;
    if (effect->id == -1) {
        for (id = 0; id < ff->max_effects; id++)
            if (!ff->effect_owners[id]) break;
        if (id >= ff->max_effects) return -ENOSPC;
        effect->id = static_cast<s16>(id);
        converted.id = effect->id;
    } else {
        id = effect->id;
        int err;
        if (!valid_and_owned(ff, id, f, &err)) return err;
        old = &ff->effects[id];
        if (old->type != converted.type ||
            (converted.type == FF_PERIODIC && old->u.periodic.waveform != converted.u.periodic.waveform))
            return -EINVAL;
    }
    if (ff->upload) {
        int err = ff->upload(dev, &converted, old);
        if (err) return err;
    }
    spin_irqsave_guard lock(&dev->event_lock);
    ff->effects[id] = converted;
    ff->effect_owners[id] = f;
    return 0;
}
EXPORT_SYMBOL(input_ff_upload);

int input_ff_erase(input_dev* dev, int effect_id, file* f) {
    input_ff_state* ff = dev->ff;
    if (!input_test_bit(EV_FF, dev->evbit) || !ff) return -ENOSYS;
    mutex_guard guard(&ff->mutex);
    return erase_effect(dev, effect_id, f);
}
EXPORT_SYMBOL(input_ff_erase);

int input_ff_event(input_dev* dev, unsigned type, unsigned code, int value) {
    input_ff_state* ff = dev->ff;
    if (type != EV_FF || !ff) return 0;
    switch (code) {
    case FF_GAIN:
        if (input_test_bit(FF_GAIN, dev->ffbit) && value <= 0xffff && ff->set_gain)
            ff->set_gain(dev, static_cast<u16>(value));
        break;
    case FF_AUTOCENTER:
        if (input_test_bit(FF_AUTOCENTER, dev->ffbit) && value <= 0xffff && ff->set_autocenter)
            ff->set_autocenter(dev, static_cast<u16>(value));
        break;
    default:
        if (static_cast<int>(code) < ff->max_effects && ff->effect_owners[code] && ff->playback)
            ff->playback(dev, static_cast<int>(code), value);
        break;
    }
    return 0;
}
