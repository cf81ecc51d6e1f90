// The legacy sound major (14): its minors handed out to sound units in
// sixteen chains by minor modulo 16, their device nodes, and the open that
// hands a file to its unit's operations.
#include <ulvek/cdev.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/sound.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

extern class_* sound_class;

namespace {

constexpr unsigned SOUND_MAJOR = 14;

struct sound_unit {
    int unit_minor;
    const file_operations* unit_fops;
    sound_unit* next;
    char unit_name[32];  // "sound/" and the node name
};

constinit sound_unit* chains[16];
// Claim the whole major at start-up (units then only add nodes), or a
// minor per unit.
constinit int preclaim_oss = 1;
constinit spinlock sound_loader_lock = SPINLOCK_UNLOCKED;  // guards: chains

int soundcore_open(inode* ino, file* f);
constexpr file_operations soundcore_fops = {
    .llseek = noop_llseek,
    .open = soundcore_open,
};

// Takes unit s out of its chain; false when it is not there.
bool unlink_unit(sound_unit** list, sound_unit* s) {
    spin_lock(&sound_loader_lock);
    bool found = false;
    for (sound_unit** p = list; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            found = true;
            break;
        }
    spin_unlock(&sound_loader_lock);
    return found;
}

int sound_insert_unit(sound_unit** list, const file_operations* fops, int index, int low, int top, const char* name,
                      device* parent) {
    auto* s = static_cast<sound_unit*>(kzalloc(sizeof(sound_unit), GFP_KERNEL));
    if (!s) return -ENOMEM;
    int n;
    for (;;) {
        spin_lock(&sound_loader_lock);
        n = low;
        sound_unit** at = list;
        if (index < 0) {
            while (*at && (*at)->unit_minor < n) at = &(*at)->next;
            while (n < top) {
                if (!*at || (*at)->unit_minor > n) break;
                at = &(*at)->next;
                n += 16;
            }
            if (n >= top) n = -ENOENT;
        } else {
            n = low + 16 * index;
            while (*at && (*at)->unit_minor < n) at = &(*at)->next;
            if (*at && (*at)->unit_minor == n) n = -EBUSY;
        }
        if (n >= 0) {
            s->unit_minor = n;
            s->unit_fops = fops;
            s->next = *at;
            *at = s;
        }
        spin_unlock(&sound_loader_lock);
        if (n < 0) {
            kfree(s);
            return n;
        }
        if (n < 16) snprintf(s->unit_name, sizeof s->unit_name, "sound/%s", name);
        else snprintf(s->unit_name, sizeof s->unit_name, "sound/%s%d", name, n / 16);
        // Without the preclaimed major each unit claims its own minor.
        if (preclaim_oss || !__register_chrdev(SOUND_MAJOR, unsigned(n), 1, s->unit_name, &soundcore_fops)) break;
        if (!unlink_unit(list, s)) pr_err("Sound device %d went missing!\n", n);
        if (index >= 0) {
            kfree(s);
            return -EBUSY;
        }
        low = n + 16;
    }
    device* node = device_create(sound_class, parent, MKDEV(SOUND_MAJOR, unsigned(n)), nullptr, "%s", s->unit_name + 6);
    if (IS_ERR(node)) {
        // No node, no unit: the minor is free again.
        if (!unlink_unit(list, s)) pr_err("Sound device %d went missing!\n", n);
        if (!preclaim_oss) __unregister_chrdev(SOUND_MAJOR, unsigned(n), 1, s->unit_name);
        kfree(s);
        return int(PTR_ERR(node));
    }
    return n;
}

void sound_remove_unit(sound_unit** list, int unit) {
    spin_lock(&sound_loader_lock);
    sound_unit* found = nullptr;
    for (sound_unit** p = list; *p; p = &(*p)->next)
        if ((*p)->unit_minor == unit) {
            found = *p;
            *p = found->next;
            break;
        }
    spin_unlock(&sound_loader_lock);
    if (!found) {
        pr_err("Sound device %d went missing!\n", unit);
        return;
    }
    if (!preclaim_oss) __unregister_chrdev(SOUND_MAJOR, unsigned(unit), 1, found->unit_name);
    device_destroy(sound_class, MKDEV(SOUND_MAJOR, unsigned(unit)));
    kfree(found);
}

const file_operations* lookup(int unit, int chain) {
    const file_operations* fops = nullptr;
    spin_lock(&sound_loader_lock);
    for (sound_unit* s = chains[chain]; s && s->unit_minor <= unit; s = s->next)
        if (s->unit_minor == unit) {
            fops = s->unit_fops;
            if (fops->owner && !try_module_get(static_cast<module*>(fops->owner))) fops = nullptr;
            break;
        }
    spin_unlock(&sound_loader_lock);
    return fops;
}

int soundcore_open(inode* ino, file* f) {
    int unit = int(MINOR(ino->i_rdev));
    int chain = unit & 15;
    // The audio and dspW nodes are served by the card's dsp unit.
    if (chain == 4 || chain == 5) {
        unit = (unit & ~15) | 3;
        chain = 3;
    }
    const file_operations* fops = lookup(unit, chain);
    if (!fops && preclaim_oss) {
        ignore_result(request_module("sound-slot-%i", unit >> 4));
        ignore_result(request_module("sound-service-%i-%i", unit >> 4, chain));
        if (request_module("char-major-%d-%d", SOUND_MAJOR, unit) > 0)
            ignore_result(request_module("char-major-%d", SOUND_MAJOR));
        fops = lookup(unit, chain);
    }
    if (!fops) return -ENODEV;
    const file_operations* old = f->f_op;
    f->f_op = fops;
    if (old && old->owner) module_put(static_cast<module*>(old->owner));
    return fops->open ? fops->open(ino, f) : 0;
}

int __init init_soundcore() {
    if (preclaim_oss && __register_chrdev(SOUND_MAJOR, 0, 256, "sound", &soundcore_fops)) {
        pr_err("soundcore: sound device already in use.\n");
        return -EBUSY;
    }
    return 0;
}
subsys_initcall(init_soundcore);

}  // namespace

module_param_prefixed(soundcore, preclaim_oss, preclaim_oss, int, 0444);

int register_sound_special_device(const file_operations* fops, int unit, device* parent) {
    static constexpr const char* names[16] = {"mixer", "sequencer", "midi", "dsp",   "audio",   "dspW",    nullptr,  nullptr,
                                              "sequencer2", "dmmidi", "dmfm", nullptr, "adsp", "amidi", "admmidi", nullptr};
    int chain = unit & 15, max_unit = 256;
    char unknown[16];
    const char* name = names[chain];
    if ((chain == 1 || chain == 8) && unit < 16) max_unit = unit + 1;
    else if (chain == 1 || chain == 8) name = nullptr;
    if (!name) {
        snprintf(unknown, sizeof unknown, "unknown%d%s", chain, unit >= 16 ? "-" : "");
        name = unknown;
    }
    return sound_insert_unit(&chains[chain], fops, -1, unit, max_unit, name, parent);
}
EXPORT_SYMBOL(register_sound_special_device);

int register_sound_special(const file_operations* fops, int unit) {
    return register_sound_special_device(fops, unit, nullptr);
}
EXPORT_SYMBOL(register_sound_special);

void unregister_sound_special(int unit) { sound_remove_unit(&chains[unit & 15], unit); }
EXPORT_SYMBOL(unregister_sound_special);

// A negative index takes the first free of eight minors, 16 apart.
int register_sound_mixer(const file_operations* fops, int index) {
    return sound_insert_unit(&chains[0], fops, index, 0, 128, "mixer", nullptr);
}
EXPORT_SYMBOL(register_sound_mixer);

int register_sound_midi(const file_operations* fops, int index) {
    return sound_insert_unit(&chains[2], fops, index, 2, 130, "midi", nullptr);
}
EXPORT_SYMBOL(register_sound_midi);

int register_sound_dsp(const file_operations* fops, int index) {
    return sound_insert_unit(&chains[3], fops, index, 3, 131, "dsp", nullptr);
}
EXPORT_SYMBOL(register_sound_dsp);

void unregister_sound_mixer(int unit) { sound_remove_unit(&chains[0], unit); }
EXPORT_SYMBOL(unregister_sound_mixer);

void unregister_sound_midi(int unit) { sound_remove_unit(&chains[2], unit); }
EXPORT_SYMBOL(unregister_sound_midi);

void unregister_sound_dsp(int unit) { sound_remove_unit(&chains[3], unit); }
EXPORT_SYMBOL(unregister_sound_dsp);
