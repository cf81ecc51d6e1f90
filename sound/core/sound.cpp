// The native sound major: the table of minors and the components behind
// them, the open that hands each file over to its component, and the
// start-up of the sound core.
#include <ulvek/cdev.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "core.h"

namespace {

struct snd_minor {
    int type;
    int card_number;  // -1 without a card
    int device_index;
    const file_operations* fops;
    void* private_data;
    device* node;
    snd_card* card;
};

constexpr int SNDRV_OS_MINORS = 256;
constinit snd_minor* snd_minors[SNDRV_OS_MINORS];
DEFINE_MUTEX(sound_mutex);  // guards: snd_minors, held across device_add and device_del

const char* type_name(int type) {
    switch (type) {
    case SNDRV_DEVICE_TYPE_CONTROL: return "control";
    case SNDRV_DEVICE_TYPE_SEQUENCER: return "sequencer";
    case SNDRV_DEVICE_TYPE_HWDEP: return "hardware dependent";
    case SNDRV_DEVICE_TYPE_RAWMIDI: return "raw midi";
    case SNDRV_DEVICE_TYPE_PCM_PLAYBACK: return "digital audio playback";
    case SNDRV_DEVICE_TYPE_PCM_CAPTURE: return "digital audio capture";
    case SNDRV_DEVICE_TYPE_TIMER: return "timer";
    default: return "?";
    }
}

int find_minor(int type, snd_card* card, int dev) {
    if (!card) return type == SNDRV_DEVICE_TYPE_SEQUENCER || type == SNDRV_DEVICE_TYPE_TIMER ? type : -EINVAL;
    int minor;
    switch (type) {
    case SNDRV_DEVICE_TYPE_SEQUENCER:
    case SNDRV_DEVICE_TYPE_TIMER: minor = type; break;
    case SNDRV_DEVICE_TYPE_CONTROL: minor = card->number * 32; break;
    case 2:
    case SNDRV_DEVICE_TYPE_HWDEP:
    case SNDRV_DEVICE_TYPE_RAWMIDI:
    case SNDRV_DEVICE_TYPE_PCM_PLAYBACK:
    case SNDRV_DEVICE_TYPE_PCM_CAPTURE: minor = (card->number * 32) | (type + dev); break;
    default: return -EINVAL;
    }
    return minor >= SNDRV_OS_MINORS ? -EINVAL : minor;
}

int snd_open(inode* ino, file* f) {
    unsigned minor = MINOR(ino->i_rdev);
    if (minor >= SNDRV_OS_MINORS) return -ENODEV;
    mutex_lock(&sound_mutex);
    snd_minor* mptr = snd_minors[minor];
    if (!mptr) {
        mutex_unlock(&sound_mutex);
        // Load on demand: a control file asks for its card's driver.
        if ((minor & 31) == 0) {
            snd_request_card(int(minor / 32));
        } else if (minor == 1) {
            ignore_result(request_module("snd-seq"));
        } else if (minor == 33) {
            ignore_result(request_module("snd-timer"));
        }
        mutex_lock(&sound_mutex);
        mptr = snd_minors[minor];
        if (!mptr) {
            mutex_unlock(&sound_mutex);
            return -ENODEV;
        }
    }
    const file_operations* new_fops = mptr->fops;
    if (!new_fops || (new_fops->owner && !try_module_get(static_cast<module*>(new_fops->owner)))) {
        mutex_unlock(&sound_mutex);
        return -ENODEV;
    }
    mutex_unlock(&sound_mutex);
    const file_operations* old = f->f_op;
    f->f_op = new_fops;
    if (old && old->owner) module_put(static_cast<module*>(old->owner));
    return new_fops->open ? new_fops->open(ino, f) : 0;
}

loff_t snd_noop_llseek(file*, loff_t off, int) { return off; }

constexpr file_operations snd_fops = {
    .llseek = snd_noop_llseek,
    .open = snd_open,
};

char* sound_devnode(device* dev, u16*) {
    if (MAJOR(dev->devt) == unsigned(snd_major)) return kasprintf(GFP_KERNEL, "snd/%s", dev_name(dev));
    return nullptr;
}

constinit int major = SNDRV_MAJOR_DEFAULT;

}  // namespace

constinit int snd_major;
constinit int snd_cards_limit = 1;
EXPORT_SYMBOL(snd_major);
module_param_prefixed(snd, major, major, int, 0444);
module_param_prefixed(snd, cards_limit, snd_cards_limit, int, 0444);

// The module each card slot is meant for: kept and shown, not used to
// choose a card's index.
namespace {
constinit char empty_slot[] = "";
constinit char* slots[SNDRV_CARDS] = {empty_slot, empty_slot, empty_slot, empty_slot,
                                      empty_slot, empty_slot, empty_slot, empty_slot};
constexpr param_array slots_array = {SNDRV_CARDS, sizeof(char*), nullptr, &param_ops_charp, slots};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_slots = {
    "snd.slots", &param_array_ops, 0444, -1, 0, const_cast<param_array*>(&slots_array)};
}  // namespace

void snd_request_card(int card) {
    if (card < 0 || card >= snd_cards_limit) return;
    mutex_lock(&snd_card_mutex);
    bool locked = snd_cards_lock & (1u << card);
    mutex_unlock(&snd_card_mutex);
    if (!locked) ignore_result(request_module("snd-card-%i", card));
}
EXPORT_SYMBOL(snd_request_card);
constinit class_* sound_class;
EXPORT_SYMBOL(sound_class);

int snd_register_device(int type, snd_card* card, int dev, const file_operations* f_ops, void* private_data,
                        device* node) {
    if (!node) return -EINVAL;
    auto* p = static_cast<snd_minor*>(kzalloc(sizeof(snd_minor), GFP_KERNEL));
    if (!p) return -ENOMEM;
    *p = {type, card ? card->number : -1, dev, f_ops, private_data, node, card};
    mutex_lock(&sound_mutex);
    int minor = find_minor(type, card, dev);
    int err = minor;
    if (minor >= 0 && snd_minors[minor]) err = -EBUSY;
    if (err >= 0) {
        node->devt = MKDEV(unsigned(snd_major), unsigned(minor));
        err = device_add(node);
    }
    if (err >= 0) snd_minors[minor] = p;
    mutex_unlock(&sound_mutex);
    if (err < 0) {
        kfree(p);
        return err;
    }
    return 0;
}
EXPORT_SYMBOL(snd_register_device);

int snd_unregister_device(device* node) {
    int err = -ENOENT;
    mutex_lock(&sound_mutex);
    for (int minor = 0; minor < SNDRV_OS_MINORS; ++minor) {
        snd_minor* p = snd_minors[minor];
        if (p && p->node == node) {
            snd_minors[minor] = nullptr;
            device_del(node);
            kfree(p);
            err = 0;
            break;
        }
    }
    mutex_unlock(&sound_mutex);
    return err;
}
EXPORT_SYMBOL(snd_unregister_device);

void* snd_lookup_minor_data(unsigned minor, int type) {
    if (minor >= SNDRV_OS_MINORS) return nullptr;
    void* data = nullptr;
    mutex_lock(&sound_mutex);
    snd_minor* p = snd_minors[minor];
    if (p && p->type == type) {
        data = p->private_data;
        if (p->card && data) get_device(&p->card->card_device);
    }
    mutex_unlock(&sound_mutex);
    return data;
}
EXPORT_SYMBOL(snd_lookup_minor_data);

// ---- the legacy major's minors ----

namespace {

DEFINE_MUTEX(sound_oss_mutex);  // guards: snd_oss_minors
constinit snd_minor* snd_oss_minors[SNDRV_OS_MINORS];

int oss_minor(int type, snd_card* card, int dev) {
    int c = card ? card->number : -1;
    switch (type) {
    case SNDRV_OSS_DEVICE_TYPE_MIXER:
        if (!card || dev < 0 || dev > 1) return -EINVAL;
        return c * 16 + (dev ? 11 : 0);
    case SNDRV_OSS_DEVICE_TYPE_PCM:
        if (!card || dev < 0 || dev > 1) return -EINVAL;
        return c * 16 + (dev ? 12 : 3);
    case SNDRV_OSS_DEVICE_TYPE_MIDI:
        if (!card || dev < 0 || dev > 1) return -EINVAL;
        return c * 16 + (dev ? 13 : 2);
    case SNDRV_OSS_DEVICE_TYPE_DMFM:
        if (!card) return -EINVAL;
        return c * 16 + 10;
    case SNDRV_OSS_DEVICE_TYPE_SEQUENCER: return 1;
    case SNDRV_OSS_DEVICE_TYPE_SNDSTAT: return 6;
    case SNDRV_OSS_DEVICE_TYPE_MUSIC: return 8;
    default: return -EINVAL;
    }
}

// The alias of a minor: the audio node of the first PCM, the dmmidi
// nodes of the MIDI devices.
int oss_second_minor(int minor) {
    switch (minor & 15) {
    case 3: return (minor & ~15) + 4;
    case 2: return (minor & ~15) + 9;
    case 13: return (minor & ~15) + 14;
    default: return -1;
    }
}

}  // namespace

int snd_register_oss_device(int type, snd_card* card, int dev, const file_operations* f_ops, void* private_data) {
    int minor = oss_minor(type, card, dev);
    if (minor < 0 || minor >= SNDRV_OS_MINORS) return -EINVAL;
    auto* p = static_cast<snd_minor*>(kzalloc(sizeof(snd_minor), GFP_KERNEL));
    if (!p) return -ENOMEM;
    *p = {type, card ? card->number : -1, dev, f_ops, private_data, nullptr, card};
    int second = oss_second_minor(minor);
    device* parent = card ? &card->card_device : nullptr;
    mutex_lock(&sound_oss_mutex);
    snd_oss_minors[minor] = p;
    int got = register_sound_special_device(f_ops, minor, parent), got2 = second;
    if (got == minor && second >= 0) got2 = register_sound_special_device(f_ops, second, parent);
    if (got != minor || got2 != second) {
        if (got >= 0) unregister_sound_special(got);
        if (second >= 0 && got2 >= 0 && got == minor) unregister_sound_special(got2);
        snd_oss_minors[minor] = nullptr;
        mutex_unlock(&sound_oss_mutex);
        kfree(p);
        return -EBUSY;
    }
    if (second >= 0) snd_oss_minors[second] = p;
    mutex_unlock(&sound_oss_mutex);
    return 0;
}
EXPORT_SYMBOL(snd_register_oss_device);

int snd_unregister_oss_device(int type, snd_card* card, int dev) {
    int minor = oss_minor(type, card, dev);
    if (minor < 0 || minor >= SNDRV_OS_MINORS) return -EINVAL;
    mutex_lock(&sound_oss_mutex);
    snd_minor* p = snd_oss_minors[minor];
    if (!p) {
        mutex_unlock(&sound_oss_mutex);
        return -ENOENT;
    }
    unregister_sound_special(minor);
    if (int second = oss_second_minor(minor); second >= 0) {
        unregister_sound_special(second);
        snd_oss_minors[second] = nullptr;
    }
    snd_oss_minors[minor] = nullptr;
    mutex_unlock(&sound_oss_mutex);
    kfree(p);
    return 0;
}
EXPORT_SYMBOL(snd_unregister_oss_device);

void* snd_lookup_oss_minor_data(unsigned minor, int type) {
    if (minor >= SNDRV_OS_MINORS) return nullptr;
    void* data = nullptr;
    mutex_lock(&sound_oss_mutex);
    snd_minor* p = snd_oss_minors[minor];
    if (p && p->type == type) {
        data = p->private_data;
        if (p->card && data) get_device(&p->card->card_device);
    }
    mutex_unlock(&sound_oss_mutex);
    return data;
}
EXPORT_SYMBOL(snd_lookup_oss_minor_data);

int snd_minor_info_show(seq_file* m, void*) {
    mutex_lock(&sound_mutex);
    for (int minor = 0; minor < SNDRV_OS_MINORS; ++minor) {
        snd_minor* p = snd_minors[minor];
        if (!p) continue;
        if (p->card_number < 0) seq_printf(m, "%3i:        : %s\n", minor, type_name(p->type));
        else if (p->device_index < 0) seq_printf(m, "%3i: [%2i]   : %s\n", minor, p->card_number, type_name(p->type));
        else seq_printf(m, "%3i: [%2i-%2i]: %s\n", minor, p->card_number, p->device_index, type_name(p->type));
    }
    mutex_unlock(&sound_mutex);
    return 0;
}

int snd_oss_minor_info_show(seq_file* m, void*) {
    static constexpr const char* names[] = {"mixer", "sequencer", "digital audio", "raw midi", "hardware dependent", "?",
                                            "sequencer"};
    mutex_lock(&sound_oss_mutex);
    for (int minor = 0; minor < SNDRV_OS_MINORS; ++minor) {
        snd_minor* p = snd_oss_minors[minor];
        if (!p) continue;
        const char* name = p->type >= 0 && p->type < 7 ? names[p->type] : "?";
        if (p->card_number < 0) seq_printf(m, "%3i:       : %s\n", minor, name);
        else seq_printf(m, "%3i: [%i-%2i]: %s\n", minor, p->card_number, p->device_index, name);
    }
    mutex_unlock(&sound_oss_mutex);
    return 0;
}

namespace {

int __init mavo_sound_init() {
    snd_major = major;
    if (snd_cards_limit < 1) snd_cards_limit = 1;
    if (snd_cards_limit > SNDRV_CARDS) snd_cards_limit = SNDRV_CARDS;
    snd_ecards_limit = snd_cards_limit;
    sound_class = class_create(nullptr, "sound");
    if (IS_ERR(sound_class)) return int(PTR_ERR(sound_class));
    sound_class->devnode = sound_devnode;
    if (__register_chrdev(unsigned(major), 0, 256, "mavo", &snd_fops)) {
        pr_err("MAVO core: unable to register native major device number %d\n", major);
        return -EIO;
    }
    if (snd_info_init() < 0) {
        __unregister_chrdev(unsigned(major), 0, 256, "mavo");
        return -ENOMEM;
    }
    pr_info("Advanced Ulvek Sound Architecture Driver Initialized.\n");
    return 0;
}
subsys_initcall(mavo_sound_init);

int __init mavo_sound_last_init() {
    pr_info("MAVO device list:\n");
    int found = 0;
    mutex_lock(&snd_card_mutex);
    for (int i = 0; i < SNDRV_CARDS; ++i) {
        if (!snd_cards[i]) continue;
        pr_info("  #%i: %s\n", i, snd_cards[i]->long_name);
        found++;
    }
    mutex_unlock(&snd_card_mutex);
    if (!found) pr_info("  No soundcards found.\n");
    return 0;
}
late_initcall(mavo_sound_last_init);

}  // namespace
