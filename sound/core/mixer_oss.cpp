// The OSS mixer of each card: numbered channels bound by name to the
// card's control elements, levels converted between 0-100 and each
// control's own range, and the OSS mixer requests.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "core.h"

namespace {

// One bit per channel in the int masks. The mask loops stop at 31 and the level requests refuse
// numbers above 30, since bit 31 would be the sign bit of an answer.
constexpr int kChannels = 32;
// Marks an item the binding did not find; control() turns it into a null pointer without a lookup.
constexpr u32 kNone = 0xffffffffu;
// Each value serves three ways: as bit number in present_items, as index into item_ids, and as
// index into item_names, so the order here and in that table must agree.
enum item : int {
    GLOBAL, GLOBAL_SWITCH, GLOBAL_ROUTE, GLOBAL_VOLUME, PLAYBACK_SWITCH, PLAYBACK_ROUTE, PLAYBACK_VOLUME,
    CAPTURE_SWITCH, CAPTURE_ROUTE, CAPTURE_VOLUME, ITEMS,
    // Not a control of its own: the channel is a choice of the card's
    // "Capture Source".
    CAPTURE_SOURCE = ITEMS
};
// The base name fills in the %s: "PCM" at PLAYBACK_VOLUME gives "PCM Playback Volume".
constexpr const char* item_names[ITEMS] = {"%s",          "%s Switch",          "%s Route",
                                           "%s Volume",   "%s Playback Switch", "%s Playback Route",
                                           "%s Playback Volume", "%s Capture Switch", "%s Capture Route",
                                           "%s Capture Volume"};

struct oss_mixer_assignment {
    int channel;
    const char* name;
    int index;
};
// Several rows for one channel are alternatives, best first. bind() refuses a channel that is
// already bound, so the first row with a matching control wins: "Front" becomes channel 0 only on
// a card without "Master".
constexpr oss_mixer_assignment defaults[] = {
    {0, "Master", 0},        {0, "Front", 0},          {1, "Tone Control - Bass", 0}, {2, "Tone Control - Treble", 0},
    {3, "Synth", 0},         {3, "FM", 0},             {3, "Music", 0},               {4, "PCM", 0},
    {5, "Beep", 0},          {5, "PC Speaker", 0},     {5, "Speaker", 0},             {6, "Line", 0},
    {7, "Mic", 0},           {8, "CD", 0},             {9, "Monitor Mix", 0},         {10, "PCM", 1},
    {10, "Headphone", 0},    {10, "Wave", 0},          {11, "-- nothing --", 0},      {12, "Capture", 0},
    {13, "Playback", 0},     {14, "Aux", 0},           {15, "Aux", 1},                {16, "Aux", 2},
    {17, "Digital", 0},      {17, "IEC958", 0},        {17, "IEC958 Optical", 0},     {17, "IEC958 Coaxial", 0},
    {18, "Digital", 1},      {19, "Digital", 2},       {20, "Phone", 0},              {21, "Master Mono", 0},
    {21, "Speaker", 0},      {21, "Mono", 0},          {21, "Phone", 0},              {22, "Video", 0},
    {23, "Radio", 0},        {24, "Monitor", 0},
};

// Built as a local in bind() and copied into the slot whole, so a slot does not hold half a
// binding.
struct oss_mixer_binding {
    unsigned present_items;
    // The largest element count among the bound controls; above 1 makes the slot stereo.
    unsigned max_channels;
    // Numbers rather than pointers: each use looks the control up again, so one that has since
    // been removed is simply not found. The extra entry is for CAPTURE_SOURCE and stays kNone.
    u32 item_ids[ITEMS + 1];
    unsigned capture_choice;  // the channel's index among the "Capture Source" choices
};

struct oss_mixer_slot {
    bool bound, stereo;
    // At most one of the two is set, the switch winning over the route. Both are false for a
    // channel that has no capture control of its own.
    bool recsrc_switch, recsrc_route;
    oss_mixer_binding b;
    // Left and right, 0-100, as last set or read. An unbound channel answers from them, and
    // to_oss() uses them to give back the exact level that was set.
    int levels[2];
    char base[32];  // what the binding was made from (the oss_mixer file)
    int index;
};

// The channels' names in the oss_mixer file.
constexpr const char* channel_names[] = {
    "VOLUME", "BASS",   "TREBLE", "SYNTH",  "PCM",      "SPEAKER",  "LINE",     "MIC",     "CD",
    "IMIX",   "ALTPCM", "RECLEV", "IGAIN",  "OGAIN",    "LINE1",    "LINE2",    "LINE3",   "DIGITAL1",
    "DIGITAL2", "DIGITAL3", "PHONEIN", "PHONEOUT", "VIDEO", "RADIO", "MONITOR",
};

}  // namespace

struct snd_mixer_oss {
    snd_card* card;
    char name[32];
    oss_mixer_slot slots[kChannels];
    // Channels that can be the one capture source through "Capture
    // Source"; bits are only ever added.
    unsigned capture_source_mask;
    // The exclusive capture source, set when the first binding found
    // any such channel: the channel chosen now, and choosing one.
    int (*get_recsrc)(snd_mixer_oss* mixer, int* channel);
    int (*put_recsrc)(snd_mixer_oss* mixer, int channel);
    mutex reg_mutex;  // guards: the slots and their bindings
    bool device_registered;
    proc_dir_entry* info_entry;
    unsigned last_recsrc_mask;  // what the last read of the record source reported
};

namespace {

// Made by mixer_open() for each open file, kept in its private_data and freed by mixer_release().
struct snd_mixer_oss_file {
    snd_card* card;
    snd_mixer_oss* mixer;
};

// ---- control access (the caller holds controls_rwsem for reading) ----

snd_control* control(snd_card* card, u32 numid) { return numid == kNone ? nullptr : snd_ctl_find_numid(card, numid); }

// Fills info and v only as far as the control allows; false when it is gone, its information
// cannot be had, it has no get or the get fails. The put functions change the v obtained here and
// hand it to write_elem().
bool read_elem(snd_card* card, u32 numid, snd_ctl_elem_info* info, snd_ctl_elem_value* v) {
    snd_control* c = control(card, numid);
    if (!c) return false;
    memset(info, 0, sizeof *info);
    info->id = c->id;
    if (c->info(c, info) < 0) return false;
    memset(v, 0, sizeof *v);
    v->id = c->id;
    return c->get && c->get(c, v) >= 0;
}

void write_elem(snd_card* card, u32 numid, snd_ctl_elem_value* v) {
    snd_control* c = control(card, numid);
    if (!c || !c->put) return;
    // A put returns a positive number when the value changed, and only then are listeners told; 0
    // means it was already so.
    if (c->put(c, v) > 0) snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_VALUE, &c->id);
}

// Control value to 0-100, preferring the last known level when it maps to this same value. With a
// range of 0-31, level 50 is stored as 16, and 16 alone would read back as (1600 + 15) / 31 = 52;
// as 50 also maps to 16, 50 is returned. Without this, a program that reads and rewrites a level
// would see it drift. The range test at the end avoids a division by zero.
int to_oss(int value, int min, int max, int last) {
    int range = max - min;
    if (value == (range * last + 50) / 100 + min) return last;
    return range ? ((value - min) * 100 + range / 2) / range : 0;
}
// Rounds to the nearest step: on 0-31, level 50 gives (1550 + 50) / 100 = 16, level 0 gives min
// and level 100 gives max.
int from_oss(int level, int min, int max) { return ((max - min) * level + 50) / 100 + min; }

struct value_pair {
    snd_ctl_elem_info info;
    snd_ctl_elem_value v;
};

// A plain on/off control has no level to read or set.
bool on_off(const snd_ctl_elem_info& info) {
    return info.type == SNDRV_CTL_ELEM_TYPE_BOOLEAN && info.value.integer.min == 0 && info.value.integer.max == 1;
}

// Leaves *left and *right as they were when nothing can be read or the control is a plain on/off
// one, so the caller must have set them. A control with one element writes *left only.
void get_volume(snd_card* card, oss_mixer_slot* sl, u32 numid, int* left, int* right) {
    auto* p = static_cast<value_pair*>(kmalloc(sizeof(value_pair), GFP_KERNEL));
    if (!p) return;
    if (read_elem(card, numid, &p->info, &p->v) && !on_off(p->info)) {
        int mn = p->info.value.integer.min, mx = p->info.value.integer.max;
        // Reached only by booleans that report limits other than 0 and 1, as on_off() has turned
        // the others away.
        if (p->info.type == SNDRV_CTL_ELEM_TYPE_BOOLEAN) mn = 0, mx = 1;
        *left = to_oss(p->v.value.integer[0], mn, mx, sl->levels[0]);
        if (p->info.count > 1) *right = to_oss(p->v.value.integer[1], mn, mx, sl->levels[1]);
    }
    kfree(p);
}

// Reads the control before writing it, so that elements past the first two go back with the values
// they had.
void put_volume(snd_card* card, u32 numid, int left, int right) {
    auto* p = static_cast<value_pair*>(kmalloc(sizeof(value_pair), GFP_KERNEL));
    if (!p) return;
    if (read_elem(card, numid, &p->info, &p->v) && !on_off(p->info)) {
        int mn = p->info.value.integer.min, mx = p->info.value.integer.max;
        p->v.value.integer[0] = from_oss(left, mn, mx);
        if (p->info.count > 1) p->v.value.integer[1] = from_oss(right, mn, mx);
        write_elem(card, numid, &p->v);
    }
    kfree(p);
}

// Only clears a side that is off and does not raise one that is on. It therefore has to run after
// the volume has been read, or on values the caller has preset.
void get_switch(snd_card* card, u32 numid, bool route, int* left, int* right) {
    auto* p = static_cast<value_pair*>(kmalloc(sizeof(value_pair), GFP_KERNEL));
    if (!p) return;
    if (read_elem(card, numid, &p->info, &p->v)) {
        if (!p->v.value.integer[0]) {
            *left = 0;
            if (p->info.count == 1) *right = 0;
        }
        // A route is a small matrix: element 0 takes left to left and element 3 right to right, so
        // the right side is found at 3 instead of 1.
        if (p->info.count > 1 && !p->v.value.integer[route ? 3 : 1]) *right = 0;
    }
    kfree(p);
}

// Turns a side on for any level above 0. A control with a single element is on when either side
// is. For a route, left 40 and right 0 give elements 1, 0, 0, 0: the two crossed paths are always
// cleared.
void put_switch(snd_card* card, u32 numid, bool route, int left, int right) {
    auto* p = static_cast<value_pair*>(kmalloc(sizeof(value_pair), GFP_KERNEL));
    if (!p) return;
    if (read_elem(card, numid, &p->info, &p->v)) {
        if (p->info.count == 1) {
            p->v.value.integer[0] = left > 0 || right > 0;
        } else {
            p->v.value.integer[0] = left > 0;
            p->v.value.integer[route ? 3 : 1] = right > 0;
            if (route) p->v.value.integer[1] = p->v.value.integer[2] = 0;
        }
        write_elem(card, numid, &p->v);
    }
    kfree(p);
}

bool has(const oss_mixer_slot* sl, int it) { return sl->b.present_items & (1u << it); }

// The items each operation tries, in order.
constexpr int get_volumes[] = {PLAYBACK_VOLUME, GLOBAL_VOLUME, GLOBAL};
// Only the first one present is read, so a playback switch hides a global one and a switch hides a
// route.
constexpr int get_switches[] = {PLAYBACK_SWITCH, GLOBAL_SWITCH, PLAYBACK_ROUTE, GLOBAL_ROUTE};
// Playback volume is missing because slot_put() deals with it before it turns to this list.
constexpr int put_volumes[] = {CAPTURE_VOLUME, GLOBAL_VOLUME, GLOBAL};
// The order matters when muting, since slot_put() then stops after the first one present. With
// both a playback and a capture switch, level 0 turns off playback and leaves recording alone; a
// level above 0 turns on both.
constexpr int put_switches[] = {PLAYBACK_SWITCH, CAPTURE_SWITCH, GLOBAL_SWITCH, PLAYBACK_ROUTE, CAPTURE_ROUTE, GLOBAL_ROUTE};

// Starts from 100 on both sides, takes the volume if there is one, then lets the switch or route
// clear the sides that are off. A channel with just a switch thus reads 100 or 0. The caller holds
// reg_mutex.
void slot_get(snd_card* card, oss_mixer_slot* sl, int* left, int* right) {
    *left = *right = 100;
    const oss_mixer_binding& b = sl->b;
    down_read(&card->controls_rwsem);
    for (int it : get_volumes)
        if (has(sl, it)) {
            get_volume(card, sl, b.item_ids[it], left, right);
            break;
        }
    for (int it : get_switches)
        if (has(sl, it)) {
            get_switch(card, b.item_ids[it], it == PLAYBACK_ROUTE || it == GLOBAL_ROUTE, left, right);
            break;
        }
    up_read(&card->controls_rwsem);
}

// Sets every volume and switch that the channel's level stands for. The playback and capture
// volumes move together when both exist; without a playback volume, only the first of put_volumes
// is set. The caller holds reg_mutex.
void slot_put(snd_card* card, oss_mixer_slot* sl, int left, int right) {
    const oss_mixer_binding& b = sl->b;
    down_read(&card->controls_rwsem);
    if (has(sl, PLAYBACK_VOLUME)) {
        put_volume(card, b.item_ids[PLAYBACK_VOLUME], left, right);
        if (has(sl, CAPTURE_VOLUME)) put_volume(card, b.item_ids[CAPTURE_VOLUME], left, right);
    } else {
        for (int it : put_volumes)
            if (has(sl, it)) {
                put_volume(card, b.item_ids[it], left, right);
                break;
            }
    }
    for (int it : put_switches) {
        if (!has(sl, it)) continue;
        put_switch(card, b.item_ids[it],
                   it == PLAYBACK_ROUTE || it == CAPTURE_ROUTE || it == GLOBAL_ROUTE, left, right);
        // Both levels 0: only the first switch or route.
        if (!left && !right) break;
    }
    up_read(&card->controls_rwsem);
}

// Whether the channel records now, on either side. Call it only for a slot with recsrc_switch or
// recsrc_route set, as one of the two picks the control.
bool recsrc_get(snd_card* card, oss_mixer_slot* sl) {
    // Both begin as on because get_switch() can only clear them.
    int left = 1, right = 1;
    down_read(&card->controls_rwsem);
    get_switch(card, sl->b.item_ids[sl->recsrc_switch ? CAPTURE_SWITCH : CAPTURE_ROUTE],
               sl->recsrc_route, &left, &right);
    up_read(&card->controls_rwsem);
    return left || right;
}

// Turns both sides of the channel's own capture switch or route on or off; the bool arrives in
// put_switch() as level 1 or 0. The same condition on the slot holds as for recsrc_get().
void recsrc_put(snd_card* card, oss_mixer_slot* sl, bool active) {
    down_read(&card->controls_rwsem);
    put_switch(card, sl->b.item_ids[sl->recsrc_switch ? CAPTURE_SWITCH : CAPTURE_ROUTE],
               sl->recsrc_route, active, active);
    up_read(&card->controls_rwsem);
}

snd_control* capture_source(snd_card* card) {
    snd_ctl_elem_id id = {};
    id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    strlcpy(id.name, "Capture Source", sizeof id.name);
    return snd_ctl_find_id(card, &id);
}

// Whether the channel of base name `base` is one of the choices of the
// card's "Capture Source" (the master channel is its "Mix"): sets the
// item and the choice's index when it is. False when the control's
// information cannot be had. Under controls_rwsem (read).
bool find_capture_choice(snd_card* card, const char* base, snd_ctl_elem_info* info, oss_mixer_binding* b) {
    snd_control* c = capture_source(card);
    // A card without the control is no failure: the channel is bound without a choice.
    if (!c) return true;
    const char* name = !strcmp(base, "Master") ? "Mix" : !strcmp(base, "Master Mono") ? "Mix Mono" : base;
    memset(info, 0, sizeof *info);
    info->id = c->id;
    if (c->info(c, info) < 0) return false;
    const u32 items = info->value.enumerated.items;
    for (u32 item = 0; item < items; ++item) {
        // The info call takes the wanted item number from the structure and fills in that item's
        // name, overwriting the rest, so the structure is prepared afresh for each item.
        memset(info, 0, sizeof *info);
        info->id = c->id;
        info->value.enumerated.item = item;
        if (c->info(c, info) < 0) return false;
        if (!strcmp(info->value.enumerated.name, name)) {
            b->present_items |= 1u << CAPTURE_SOURCE;
            b->capture_choice = item;
            break;
        }
    }
    return true;
}

// The exclusive capture source through "Capture Source": the first
// channel of capture_source_mask that is its current choice (-1 for
// none), and setting a channel's choice on every element. Under
// reg_mutex.
bool is_choice(const snd_mixer_oss* m, int c) {
    // A bit in capture_source_mask outlives the binding that set it. The channel may since have
    // been unbound or bound to other controls, so the slot itself is checked too.
    const oss_mixer_slot& sl = m->slots[c];
    return (m->capture_source_mask & (1u << c)) && sl.bound && (sl.b.present_items & (1u << CAPTURE_SOURCE));
}

// The information and value of the card's "Capture Source". Under
// controls_rwsem (read).
int read_capture_source(snd_card* card, value_pair* p, snd_control** ctl) {
    // Returns 0 or a negative error. *ctl is set only once the control is found, so callers use it
    // only on success, and only while they still hold controls_rwsem.
    snd_control* c = capture_source(card);
    if (!c) return -ENOENT;
    memset(p, 0, sizeof *p);
    p->info.id = p->v.id = c->id;
    int err = c->info(c, &p->info);
    if (err >= 0) err = c->get ? c->get(c, &p->v) : -EPERM;
    *ctl = c;
    return err < 0 ? err : 0;
}

// Compares only the first element of the control with the channels' choices. The lock on the
// controls can go before the scan because the value has been copied into p, and the slots are
// guarded by reg_mutex.
int get_exclusive_recsrc(snd_mixer_oss* m, int* channel) {
    auto* p = static_cast<value_pair*>(kmalloc(sizeof(value_pair), GFP_KERNEL));
    if (!p) return -ENOMEM;
    snd_control* c;
    down_read(&m->card->controls_rwsem);
    const int err = read_capture_source(m->card, p, &c);
    up_read(&m->card->controls_rwsem);
    *channel = -1;
    for (int ch = 0; !err && ch < kChannels && *channel < 0; ++ch)
        if (is_choice(m, ch) && m->slots[ch].b.capture_choice == p->v.value.enumerated[0]) *channel = ch;
    kfree(p);
    return err;
}

// A channel that is not a choice leaves the control alone and still returns 0, so the caller has
// to read the source back to learn what is chosen.
int put_exclusive_recsrc(snd_mixer_oss* m, int channel) {
    snd_card* card = m->card;
    auto* p = static_cast<value_pair*>(kmalloc(sizeof(value_pair), GFP_KERNEL));
    if (!p) return -ENOMEM;
    snd_control* c;
    down_read(&card->controls_rwsem);
    int err = read_capture_source(card, p, &c);
    if (!err && is_choice(m, channel) && c->put) {
        // All elements get the same choice, so that left and right, or several inputs, record from
        // one source.
        for (u32 e = 0; e < p->info.count && e < 128; ++e) p->v.value.enumerated[e] = m->slots[channel].b.capture_choice;
        err = c->put(c, &p->v);
        if (err > 0) snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_VALUE, &c->id);
    }
    up_read(&card->controls_rwsem);
    kfree(p);
    return err < 0 ? err : 0;
}

// Binds one channel to the controls of an assignment: false when none is found.
// Binds a channel to the controls of a base name (replace: over a binding
// it has; when nothing is found the old binding stays).
bool bind(snd_mixer_oss* mixer, const oss_mixer_assignment& a, bool replace = false) {
    snd_card* card = mixer->card;
    oss_mixer_slot* sl = &mixer->slots[a.channel];
    // Lets the defaults be tried in turn without a later row taking over an earlier one's channel.
    if (sl->bound && !replace) return false;
    // Everything is collected here first, so a failure on the way leaves the slot and any old
    // binding untouched.
    oss_mixer_binding b = {0, 0, {}};
    auto* info = static_cast<snd_ctl_elem_info*>(kmalloc(sizeof(snd_ctl_elem_info), GFP_KERNEL));
    if (!info) return false;
    down_read(&card->controls_rwsem);
    // A control whose information cannot be had ends the binding: a
    // channel bound to part of its controls would set the rest wrongly.
    bool info_ok = true;
    for (int it = 0; it < ITEMS; ++it) {
        b.item_ids[it] = kNone;
        snd_ctl_elem_id id = {};
        id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
        snprintf(id.name, sizeof id.name, item_names[it], a.name);
        id.index = u32(a.index);
        snd_control* c = snd_ctl_find_id(card, &id);
        if (!c) continue;
        memset(info, 0, sizeof *info);
        info->id = c->id;
        if (c->info(c, info) < 0) {
            info_ok = false;
            break;
        }
        // One control can cover a run of indexes with consecutive numids. If it starts at index 0
        // with numid 12, the element of index 2 has numid 14.
        b.item_ids[it] = c->id.numid + (id.index - c->id.index);
        if (info->count > b.max_channels) b.max_channels = info->count;
        b.present_items |= 1u << it;
    }
    b.item_ids[CAPTURE_SOURCE] = kNone;
    // Only index 0 can be a choice, as the choices are names without an index. A failure to read
    // them discards the whole binding, like a failure above.
    const bool choice_ok = info_ok && (a.index != 0 || find_capture_choice(card, a.name, info, &b));
    up_read(&card->controls_rwsem);
    kfree(info);
    if (!choice_ok || !b.present_items) return false;
    sl->b = b;
    sl->bound = true;
    strlcpy(sl->base, a.name, sizeof sl->base);
    sl->index = a.index;
    sl->stereo = b.max_channels > 1;
    sl->recsrc_switch = b.present_items & (1u << CAPTURE_SWITCH);
    sl->recsrc_route = !sl->recsrc_switch && (b.present_items & (1u << CAPTURE_ROUTE));
    // "Capture Source" counts only for a channel without a capture switch or route of its own; one
    // that has either is turned on and off by recsrc_put().
    if (!sl->recsrc_switch && !sl->recsrc_route && (b.present_items & (1u << CAPTURE_SOURCE)))
        mixer->capture_source_mask |= 1u << a.channel;
    return true;
}

// Builds the channel masks for the read requests: channels that can record, else stereo channels,
// else all usable ones. recsrc_only is looked at first.
int devmask(snd_mixer_oss* m, bool stereo_only, bool recsrc_only) {
    int mask = 0;
    for (int c = 0; c < 31; ++c) {
        const oss_mixer_slot& sl = m->slots[c];
        bool recsrc = sl.recsrc_switch || sl.recsrc_route;
        if (recsrc_only ? recsrc : stereo_only ? sl.bound && sl.stereo : sl.bound || recsrc) mask |= 1 << c;
    }
    return mask;
}

// The channels recording at this moment through their own switch or route, asked from the controls
// each time. The caller holds reg_mutex and must not hold controls_rwsem, which recsrc_get()
// takes.
int recsrc_mask(snd_mixer_oss* m) {
    int mask = 0;
    for (int c = 0; c < 31; ++c) {
        oss_mixer_slot* sl = &m->slots[c];
        if ((sl->recsrc_switch || sl->recsrc_route) && recsrc_get(m->card, sl)) mask |= 1 << c;
    }
    return mask;
}

// Copied to user space as it stands, so the layout is fixed. id and name come first because the
// old request gets just these two.
struct mixer_info_rec {
    char id[16];
    char name[32];
    s32 modify_counter;
    s32 fillers[10];
};
static_assert(sizeof(mixer_info_rec) == 92);

// The second lowest byte is 'M' and the size sits from bit 16 up: 0x5c in MIXER_INFO is the 92
// bytes of mixer_info_rec, 0x30 in OLD_MIXER_INFO the first 48.
enum : unsigned {
    MIXER_INFO = 0x405c4d65, OLD_MIXER_INFO = 0x40304d65, MIXER_WRITE_RECSRC = 0xc0044dff, OSS_GETVERSION = 0x40044d76,
    OSS_EMULVER = 0x40044df9, MIXER_READ_DEVMASK = 0x40044dfe, MIXER_READ_STEREODEVS = 0x40044dfb,
    MIXER_READ_RECMASK = 0x40044dfd, MIXER_READ_CAPS = 0x40044dfc, MIXER_READ_RECSRC = 0x40044dff,
    SOUND_CAP_EXCL_INPUT = 1,
};

// Stores the result through the user pointer in arg; the request itself returns 0, or -EFAULT when
// the store fails.
int answer(unsigned long arg, int v) { return put_user(v, reinterpret_cast<int*>(arg)) ? -EFAULT : 0; }

// Handles the named requests first; what is left is taken as reading or setting the level of the
// channel in the low byte. arg is a user pointer throughout.
int mixer_ioctl(snd_card* card, snd_mixer_oss* m, unsigned cmd, unsigned long arg) {
    if (((cmd >> 8) & 0xff) == 'M') {
        switch (cmd) {
        case MIXER_INFO:
        case OLD_MIXER_INFO: {
            mixer_info_rec r = {};
            strlcpy(r.id, card->driver, sizeof r.id);
            strlcpy(r.name, m->name[0] ? m->name : card->mixer_name, sizeof r.name);
            r.modify_counter = card->mixer_change_count;
            // 48 bytes are id (16) and name (32).
            size_t n = cmd == MIXER_INFO ? sizeof r : 48;
            return copy_to_user(reinterpret_cast<void*>(arg), &r, n) ? -EFAULT : 0;
        }
        case MIXER_WRITE_RECSRC: {
            int mask;
            if (get_user(mask, reinterpret_cast<int*>(arg))) return -EFAULT;
            mutex_guard g(&m->reg_mutex);
            int exclusive = -1;
            if (m->put_recsrc) {
                // A mask that adds a channel to the one reported last
                // means the added one.
                if (unsigned(mask) & ~m->last_recsrc_mask) mask &= int(~m->last_recsrc_mask);
                // Say channel 7 was reported (0x80) and the program sends 0xc0 to add channel 6:
                // the mask shrinks to 0x40 and channel 6 is chosen. Of several bits the lowest
                // wins. An empty mask asks for channel 0, as counting the trailing zeros of 0 is
                // undefined.
                int err = m->put_recsrc(m, mask ? __builtin_ctz(unsigned(mask)) : 0);
                int now = -1;
                // Read back rather than assumed, because the request may have changed nothing; the
                // answer must show the source really in use.
                if (!err) err = m->get_recsrc(m, &now);
                if (err) return err;
                exclusive = now < 0 ? 0 : 1 << now;
            }
            // The mask is the complete new set: a channel with its own switch or route is turned
            // off when its bit is missing.
            for (int c = 0; c < 31; ++c) {
                oss_mixer_slot* sl = &m->slots[c];
                if (sl->recsrc_switch || sl->recsrc_route) recsrc_put(card, sl, mask & (1 << c));
            }
            return answer(arg, m->put_recsrc ? exclusive : recsrc_mask(m));
        }
        case OSS_GETVERSION: return answer(arg, 0x030810);
        case OSS_EMULVER: return answer(arg, 1);
        case MIXER_READ_DEVMASK: return answer(arg, devmask(m, false, false));
        case MIXER_READ_STEREODEVS: return answer(arg, devmask(m, true, false));
        case MIXER_READ_RECMASK:
            return answer(arg, m->get_recsrc ? int(m->capture_source_mask) : devmask(m, false, true));
        case MIXER_READ_CAPS: return answer(arg, m->get_recsrc ? int(SOUND_CAP_EXCL_INPUT) : 0);
        case MIXER_READ_RECSRC: {
            // Needed for the slots that are read and for last_recsrc_mask, which the next write of
            // the record source compares with.
            mutex_guard g(&m->reg_mutex);
            int src = 0;
            if (m->get_recsrc) {
                int now = -1;
                int err = m->get_recsrc(m, &now);
                if (err) return err;
                if (now >= 0) src = 1 << now;
            } else {
                src = recsrc_mask(m);
            }
            m->last_recsrc_mask = unsigned(src);
            return answer(arg, src);
        }
        default: break;
        }
    }
    int c = int(cmd & 0xff);
    // Tested before the read bit, since a request that sets a level and wants the result back
    // carries both, as MIXER_WRITE_RECSRC does.
    if (cmd & 0x80000000u) {
        int word;
        if (get_user(word, reinterpret_cast<int*>(arg))) return -EFAULT;
        if (c > 30) return -EIO;
        // The left level is in the low byte and the right one in the next: 0x6432 is left 50,
        // right 100. Anything above 100 counts as 100.
        int left = min(word & 0xff, 100), right = min((word >> 8) & 0xff, 100);
        mutex_guard g(&m->reg_mutex);
        oss_mixer_slot* sl = &m->slots[c];
        if (!sl->stereo) right = left;
        if (sl->bound) slot_put(card, sl, left, right);
        // Kept for unbound channels too, so that a program reads back what it set even where no
        // control stands behind the channel.
        sl->levels[0] = left;
        sl->levels[1] = right;
        return answer(arg, right << 8 | left);
    }
    if (cmd & 0x40000000u) {
        if (c > 30) return -EIO;
        mutex_guard g(&m->reg_mutex);
        oss_mixer_slot* sl = &m->slots[c];
        // The answer for an unbound channel; slot_get() replaces both for a bound one.
        int left = sl->levels[0], right = sl->levels[1];
        if (sl->bound) slot_get(card, sl, &left, &right);
        if (!sl->stereo) right = left;
        // A control that reports a value outside its own limits converts to a level outside 0-100.
        // That is refused before the stored levels are touched.
        if (left < 0 || left > 100 || right < 0 || right > 100) return -EIO;
        sl->levels[0] = left;
        sl->levels[1] = right;
        return answer(arg, right << 8 | left);
    }
    return -ENXIO;
}

// The lookup returns the card with a reference on its device, and every path after it must drop
// that reference. From then on the open file is kept on the card by snd_card_file_add() and by the
// count on the owner's module. A failing step undoes the earlier ones, and private_data is set
// only when all have succeeded.
int mixer_open(inode* ino, file* f) {
    int err = nonseekable_open(ino, f);
    if (err < 0) return err;
    auto* card = static_cast<snd_card*>(snd_lookup_oss_minor_data(MINOR(ino->i_rdev), SNDRV_OSS_DEVICE_TYPE_MIXER));
    if (!card) return -ENODEV;
    if (!card->mixer_oss) {
        put_device(&card->card_device);
        return -ENODEV;
    }
    err = snd_card_file_add(card, f);
    if (err >= 0) {
        auto* mf = static_cast<snd_mixer_oss_file*>(kzalloc(sizeof(snd_mixer_oss_file), GFP_KERNEL));
        if (!mf) {
            ignore_result(snd_card_file_remove(card, f));
            err = -ENOMEM;
        } else if (card->owner && !try_module_get(card->owner)) {
            kfree(mf);
            ignore_result(snd_card_file_remove(card, f));
            err = -EFAULT;
        } else {
            mf->card = card;
            mf->mixer = card->mixer_oss;
            f->private_data = mf;
        }
    }
    put_device(&card->card_device);
    return err;
}

// Undoes mixer_open(). mf goes last because the card is reached through it.
int mixer_release(inode*, file* f) {
    auto* mf = static_cast<snd_mixer_oss_file*>(f->private_data);
    if (!mf) return 0;
    if (mf->card->owner) module_put(mf->card->owner);
    ignore_result(snd_card_file_remove(mf->card, f));
    kfree(mf);
    return 0;
}

long mixer_file_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* mf = static_cast<snd_mixer_oss_file*>(f->private_data);
    return mixer_ioctl(mf->card, mf->mixer, cmd, arg);
}

// No owner here: mixer_open() and mixer_release() count the module of the card's driver
// themselves.
constexpr file_operations mixer_f_ops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .unlocked_ioctl = mixer_file_ioctl,
    .open = mixer_open,
    .release = mixer_release,
};

// ---- /proc/asound/card<N>/oss_mixer ----

int oss_mixer_show(seq_file* m, void*) {
    auto* mixer = static_cast<snd_mixer_oss*>(m->private_data);
    mutex_guard g(&mixer->reg_mutex);
    // The position in channel_names is the channel number, so channels past the last name are not
    // shown.
    for (unsigned c = 0; c < sizeof channel_names / sizeof channel_names[0]; ++c) {
        const oss_mixer_slot& sl = mixer->slots[c];
        // The same form that oss_mixer_line() takes, for example VOLUME "Master" 0, so the output
        // can be edited and written back. An unbound channel shows an empty name.
        seq_printf(m, "%s \"%s\" %d\n", channel_names[c], sl.bound ? sl.base : "", sl.bound ? sl.index : 0);
    }
    return 0;
}

// A word of a line: quoted, or up to the next blank (at most size - 1
// characters kept).
void line_word(const char** p, char* out, size_t size) {
    const char* q = *p;
    while (*q == ' ' || *q == '\t') q++;
    size_t n = 0;
    char end = *q == '"' ? '"' : 0;
    if (end) q++;
    // Characters that do not fit are still passed over, so the next word starts in the right
    // place.
    for (; *q && (end ? *q != end : *q != ' ' && *q != '\t'); ++q)
        if (n + 1 < size) out[n++] = *q;
    // Steps over the closing quote; a word without one ends with the line.
    if (end && *q) q++;
    out[n] = '\0';
    *p = q;
}

// "CHANNEL BASE-NAME INDEX": binds the channel to other controls, or with
// an empty name unbinds it.
void oss_mixer_line(snd_mixer_oss* mixer, const char* line) {
    char channel[32], base[32], num[16];
    line_word(&line, channel, sizeof channel);
    line_word(&line, base, sizeof base);
    line_word(&line, num, sizeof num);
    if (!channel[0]) return;
    int c = -1;
    for (unsigned i = 0; i < sizeof channel_names / sizeof channel_names[0] && c < 0; ++i)
        if (!strcmp(channel_names[i], channel)) c = int(i);
    if (c < 0) {
        pr_err("MAVO: mixer_oss: invalid OSS volume '%s'\n", channel);
        return;
    }
    oss_mixer_slot* sl = &mixer->slots[c];
    mutex_guard g(&mixer->reg_mutex);
    if (!base[0]) {
        // The channel's bit in capture_source_mask and its stored levels remain; is_choice() sees
        // that the slot is no longer bound.
        sl->bound = sl->stereo = sl->recsrc_switch = sl->recsrc_route = false;
        sl->b = {};
        return;
    }
    // A missing number reads as 0, so a channel and a name are enough.
    int index = int(simple_strtol(num, nullptr, 10));
    if (index >= 16384) {
        pr_err("MAVO: mixer_oss: invalid index %d\n", index);
        return;
    }
    // Writing the present binding again does nothing, not even a new lookup. To pick up controls
    // added since, unbind the channel first or bind it to another name.
    if (sl->bound && !strcmp(sl->base, base) && sl->index == index) return;
    ignore_result(bind(mixer, oss_mixer_assignment{c, base, index}, true));
}

// Applies each line as soon as it is complete, so lines before a faulting address have already
// taken effect. The end of the write also ends a line: one split over two writes is seen as two.
// Only the first 127 characters of a line are kept.
ssize_t oss_mixer_write(file* f, const char* ubuf, size_t count, loff_t*) {
    // single_open() put the seq_file in private_data, and the seq_file carries the mixer given to
    // proc_create_data().
    auto* mixer = static_cast<snd_mixer_oss*>(static_cast<seq_file*>(f->private_data)->private_data);
    char line[128];
    size_t done = 0;
    while (done < count) {
        size_t n = 0;
        char c = 0;
        while (done < count) {
            if (get_user(c, ubuf + done)) return -EFAULT;
            done++;
            if (c == '\n') break;
            if (n + 1 < sizeof line) line[n++] = c;
        }
        line[n] = '\0';
        oss_mixer_line(mixer, line);
    }
    return ssize_t(count);
}

int oss_mixer_open(inode* ino, file* f) { return single_open(f, oss_mixer_show, PDE_DATA(ino)); }

constexpr file_operations oss_mixer_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = oss_mixer_write,
    .open = oss_mixer_open,
    .release = single_release,
};

// Event 0 creates the card's mixer, event 2 frees it, and any other event only takes its device
// away. A repeated event 0, or a later event for a card without a mixer, does nothing.
int snd_mixer_oss_notify_handler(snd_card* card, int event) {
    snd_mixer_oss* m = card->mixer_oss;
    if (event == 0) {
        if (m) return 0;
        m = static_cast<snd_mixer_oss*>(kzalloc(sizeof(snd_mixer_oss), GFP_KERNEL));
        if (!m) return -ENOMEM;
        mutex_init(&m->reg_mutex);
        // Done before card->mixer_oss is set; an open that comes in between finds no mixer and
        // gets -ENODEV. On failure only m has to be freed.
        int err = snd_register_oss_device(SNDRV_OSS_DEVICE_TYPE_MIXER, card, 0, &mixer_f_ops, card);
        if (err < 0) {
            dev_err(&card->card_device, "unable to register OSS mixer device %i:%i\n", card->number, 0);
            kfree(m);
            return err;
        }
        m->device_registered = true;
        m->card = card;
        if (card->mixer_name[0]) strlcpy(m->name, card->mixer_name, sizeof m->name);
        else snprintf(m->name, sizeof m->name, "mixer%i", card->number);
        ignore_result(snd_oss_info_register(5, card->number, m->name));
        card->mixer_oss = m;
        for (const oss_mixer_assignment& a : defaults) ignore_result(bind(m, a));
        // Both pointers stay null when no default binding found a "Capture Source" choice, and the
        // record source requests then work through the channels' own switches.
        if (m->capture_source_mask) {
            m->get_recsrc = get_exclusive_recsrc;
            m->put_recsrc = put_exclusive_recsrc;
        }
        if (card->info_dir) m->info_entry = proc_create_data("oss_mixer", 0644, card->info_dir, &oss_mixer_fops, m);
        return 0;
    }
    if (!m) return 0;
    // The flag makes this run once, even when a disconnection is followed by the freeing of the
    // card.
    if (m->device_registered) {
        ignore_result(snd_oss_info_register(5, card->number, nullptr));
        ignore_result(snd_unregister_oss_device(SNDRV_OSS_DEVICE_TYPE_MIXER, card, 0));
        m->device_registered = false;
    }
    if (event == 2) {
        // The card's /proc directory, and the file in it, went at the
        // disconnection.
        card->mixer_oss = nullptr;
        kfree(m);
    }
    return 0;
}

// Sets the callback before going through the cards that exist already, so none is missed; one
// reached both ways keeps its first mixer, as the handler ignores a second event 0.
int __init mavo_mixer_oss_init() {
    snd_mixer_oss_notify_callback = snd_mixer_oss_notify_handler;
    for (snd_card* card : snd_cards)
        if (card) ignore_result(snd_mixer_oss_notify_handler(card, 0));
    return 0;
}
device_initcall(mavo_mixer_oss_init);

}  // namespace

// The same requests for a caller that has the card but no open mixer file. arg must still be a
// user pointer, and reg_mutex must not be held, as mixer_ioctl() takes it.
int snd_mixer_oss_ioctl_card(snd_card* card, unsigned cmd, unsigned long arg) {
    if (!card || !card->mixer_oss) return -ENXIO;
    return mixer_ioctl(card, card->mixer_oss, cmd, arg);
}
EXPORT_SYMBOL(snd_mixer_oss_ioctl_card);
