// The sound core as card drivers see it: cards and their components, the
// device-file registry, control elements, and PCM devices with their
// substreams, runtimes and driver operations.
#pragma once

#include <asm/atomic.h>
#include <ulvek/device.h>
#include <ulvek/fs.h>
#include <ulvek/interrupt.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/pm_qos.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct module;
struct proc_dir_entry;

extern "C" {

// ---- cards ----
constexpr int SNDRV_CARDS = 8;
constexpr int SNDRV_MAJOR_DEFAULT = 116;

enum : unsigned { SNDRV_DEV_CONTROL = 1, SNDRV_DEV_INFO = 2, SNDRV_DEV_PCM = 5, SNDRV_DEV_TIMER = 8 };
enum : int { SNDRV_DEV_BUILD = 0, SNDRV_DEV_REGISTERED = 1, SNDRV_DEV_DISCONNECTED = 2 };

struct snd_device;
struct snd_device_ops {
    int (*dev_free)(snd_device* dev);
    int (*dev_register)(snd_device* dev);
    int (*dev_disconnect)(snd_device* dev);
};
struct snd_device {
    list_link link;
    struct snd_card* card;
    int state;
    unsigned kind;
    void* device_data;
    const snd_device_ops* ops;
};

struct snd_card {
    int number;
    char id[16];
    char driver[16];
    char short_name[32];
    char long_name[80];
    char mixer_name[80];
    char components[128];
    module* owner;
    void* private_data;
    void (*free_private)(snd_card* card);
    list_link devices;
    device control_device;
    unsigned last_numid;
    rw_semaphore controls_rwsem;
    spinlock control_files_lock;  // guards: control_files (irq-safe)
    int control_count;
    int user_control_count;  // guards: controls_rwsem
    mutex user_ctl_lock;     // guards: every user control's values and TLV data
    list_link controls;
    list_link control_files;
    proc_dir_entry* info_dir;
    struct snd_info_entry* proc_root;  // the card's directory, as an entry
    proc_dir_entry* id_link;
    list_link open_files;
    spinlock open_files_lock;  // guards: open_files
    waitqueue_head remove_sleep;  // woken as each open file of a disconnected card closes
    struct completion* release_done;  // signalled by the release, for snd_card_free
    int shutting_down;
    bool registered;
    device* parent;
    device card_device;
    const attribute_group* attribute_groups[4];  // 0: the card's own; 1, 2: the driver's
    bool device_added;
    unsigned power_state;
    mutex power_lock;
    waitqueue_head power_sleep;
    int mixer_change_count;
    struct snd_mixer_oss* mixer_oss;
};

struct snd_card_file {
    file* f;
    const file_operations* saved_fops;
    list_link shutdown_link;  // on the disconnected files' list, self-linked while not
    list_link card_link;
};

extern snd_card* snd_cards[SNDRV_CARDS];
// One more than the highest card number ever allocated (at least the
// snd.cards_limit parameter).
extern int snd_ecards_limit;
// A card's entry of a kind in the OSS status list (/proc/asound/oss/sndstat;
// kinds 0 audio, 1 synth, 2 MIDI, 4 timers, 5 mixers); an empty text clears it.
int snd_oss_info_register(int kind, int card, const char* text);
// Asks for the module "snd-card-N" of a number not yet allocated and
// below snd.cards_limit.
void snd_request_card(int card);
using snd_card_event_fn = int (*)(snd_card* card, int event);
extern snd_card_event_fn snd_mixer_oss_notify_callback;
// A mixer request of the OSS emulation on behalf of another device of the
// card (its PCM devices): -ENXIO when the card has no OSS mixer.
int snd_mixer_oss_ioctl_card(snd_card* card, unsigned cmd, unsigned long arg);
extern int snd_major;

__must_check int snd_card_new(device* parent, int idx, const char* xid, module* owner, int extra_size,
                              snd_card** card_ret);
__must_check int snd_card_register(snd_card* card);
int snd_card_disconnect(snd_card* card);
int snd_card_free(snd_card* card);
int snd_card_free_when_closed(snd_card* card);
int snd_component_add(snd_card* card, const char* component);
__must_check int snd_card_file_add(snd_card* card, file* f);
int snd_card_file_remove(snd_card* card, file* f);
void snd_device_initialize(device* dev, snd_card* card);
__must_check int snd_device_new(snd_card* card, unsigned kind, void* device_data, const snd_device_ops* ops);
__must_check int snd_device_register(snd_card* card, void* device_data);
void snd_device_free(snd_card* card, void* device_data);
int snd_power_wait(snd_card* card, unsigned power_state);
void snd_power_change_state(snd_card* card, unsigned power_state);
void snd_card_set_id(snd_card* card, const char* nid);
int snd_card_add_dev_attr(snd_card* card, const attribute_group* group);
int copy_to_user_fromio(void* dst, const volatile void* src, size_t count);
int copy_from_user_toio(volatile void* dst, const void* src, size_t count);
void release_and_free_resource(struct resource* res);

// ---- device files ----
enum : int {
    SNDRV_DEVICE_TYPE_CONTROL = 0, SNDRV_DEVICE_TYPE_SEQUENCER = 1, SNDRV_DEVICE_TYPE_HWDEP = 4,
    SNDRV_DEVICE_TYPE_RAWMIDI = 8, SNDRV_DEVICE_TYPE_PCM_PLAYBACK = 16, SNDRV_DEVICE_TYPE_PCM_CAPTURE = 24,
    SNDRV_DEVICE_TYPE_TIMER = 33,
};
__must_check int snd_register_device(int type, snd_card* card, int dev, const file_operations* f_ops,
                                     void* private_data, device* node);
int snd_unregister_device(device* node);
void* snd_lookup_minor_data(unsigned minor, int type);

// The legacy major: OSS device types and the unit registry behind them.
enum : int {
    SNDRV_OSS_DEVICE_TYPE_MIXER = 0, SNDRV_OSS_DEVICE_TYPE_SEQUENCER = 1, SNDRV_OSS_DEVICE_TYPE_PCM = 2,
    SNDRV_OSS_DEVICE_TYPE_MIDI = 3, SNDRV_OSS_DEVICE_TYPE_DMFM = 4, SNDRV_OSS_DEVICE_TYPE_SNDSTAT = 5,
    SNDRV_OSS_DEVICE_TYPE_MUSIC = 6,
};
__must_check int snd_register_oss_device(int type, snd_card* card, int dev, const file_operations* f_ops,
                                         void* private_data);
int snd_unregister_oss_device(int type, snd_card* card, int dev);
void* snd_lookup_oss_minor_data(unsigned minor, int type);
int register_sound_special_device(const file_operations* fops, int unit, device* parent);
int register_sound_special(const file_operations* fops, int unit);
void unregister_sound_special(int unit);
int register_sound_mixer(const file_operations* fops, int index);
int register_sound_midi(const file_operations* fops, int index);
int register_sound_dsp(const file_operations* fops, int index);
void unregister_sound_mixer(int unit);
void unregister_sound_midi(int unit);
void unregister_sound_dsp(int unit);

// ---- control elements ----
struct snd_ctl_elem_id {
    u32 numid;
    s32 iface;
    u32 device;
    u32 subdevice;
    char name[44];
    u32 index;
};
static_assert(sizeof(snd_ctl_elem_id) == 64);

enum : int { SNDRV_CTL_ELEM_IFACE_CARD = 0, SNDRV_CTL_ELEM_IFACE_MIXER = 2, SNDRV_CTL_ELEM_IFACE_PCM = 3 };
enum : int {
    SNDRV_CTL_ELEM_TYPE_BOOLEAN = 1, SNDRV_CTL_ELEM_TYPE_INTEGER = 2, SNDRV_CTL_ELEM_TYPE_ENUMERATED = 3,
    SNDRV_CTL_ELEM_TYPE_BYTES = 4, SNDRV_CTL_ELEM_TYPE_IEC958 = 5, SNDRV_CTL_ELEM_TYPE_INTEGER64 = 6,
};
enum : u32 {
    SNDRV_CTL_ELEM_ACCESS_READ = 0x1, SNDRV_CTL_ELEM_ACCESS_WRITE = 0x2, SNDRV_CTL_ELEM_ACCESS_VOLATILE = 0x4,
    SNDRV_CTL_ELEM_ACCESS_TLV_READ = 0x10, SNDRV_CTL_ELEM_ACCESS_TLV_WRITE = 0x20,
    SNDRV_CTL_ELEM_ACCESS_TLV_COMMAND = 0x40, SNDRV_CTL_ELEM_ACCESS_INACTIVE = 0x100,
    SNDRV_CTL_ELEM_ACCESS_LOCK = 0x200, SNDRV_CTL_ELEM_ACCESS_OWNER = 0x400,
    SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK = 0x10000000, SNDRV_CTL_ELEM_ACCESS_USER = 0x20000000,
};
enum : u32 {
    SNDRV_CTL_EVENT_MASK_VALUE = 0x1, SNDRV_CTL_EVENT_MASK_INFO = 0x2, SNDRV_CTL_EVENT_MASK_ADD = 0x4,
    SNDRV_CTL_EVENT_MASK_TLV = 0x8, SNDRV_CTL_EVENT_MASK_REMOVE = 0xFFFFFFFF,
};

struct snd_ctl_elem_info {
    snd_ctl_elem_id id;
    s32 type;
    u32 access;
    u32 count;
    s32 owner;
    union {
        struct {
            s32 min, max, step;
        } integer;
        struct {
            s64 min, max, step;
        } integer64;
        struct {
            u32 items;
            u32 item;
            char name[64];
            u64 names_ptr;
            u32 names_length;
        } enumerated;
        u8 reserved[128];
    } value;
    u16 dimen[4];
    u8 reserved[56];
};
static_assert(sizeof(snd_ctl_elem_info) == 272);

struct snd_ctl_elem_value {
    snd_ctl_elem_id id;
    u32 indirect;
    u32 pad;
    union {
        s32 integer[128];
        s64 integer64[64];
        u32 enumerated[128];
        u8 bytes[512];
    } value;
    u8 reserved[128];
};
static_assert(sizeof(snd_ctl_elem_value) == 712);

struct snd_control;
using snd_ctl_info_t = int (*)(snd_control* ctl, snd_ctl_elem_info* info);
using snd_ctl_get_t = int (*)(snd_control* ctl, snd_ctl_elem_value* value);
using snd_ctl_put_t = int (*)(snd_control* ctl, snd_ctl_elem_value* value);

struct snd_ctl_file;
struct snd_control_element {
    snd_ctl_file* owner;
    u32 access;
};
struct snd_control {
    list_link link;
    snd_ctl_elem_id id;
    unsigned count;
    snd_ctl_info_t info;
    snd_ctl_get_t get;
    snd_ctl_put_t put;
    // A constant block, or (access bit TLV_CALLBACK) a handler taking the
    // operation (0 read, 1 write, -1 command), the size and the user data.
    const unsigned* tlv;
    int (*tlv_callback)(snd_control* ctl, int op, unsigned size, unsigned* user);
    unsigned long private_value;
    void* private_data;
    void (*private_free)(snd_control* ctl);
    snd_control_element vd[];
};
struct snd_control_template {
    int iface;
    unsigned device, subdevice;
    const char* name;
    unsigned index;
    unsigned access;
    unsigned count;
    snd_ctl_info_t info;
    snd_ctl_get_t get;
    snd_ctl_put_t put;
    const unsigned* tlv;
    unsigned long private_value;
    int (*tlv_callback)(snd_control* ctl, int op, unsigned size, unsigned* user);
};

snd_control* snd_ctl_new1(const snd_control_template* tmpl, void* private_data);
void snd_ctl_free_one(snd_control* ctl);
__must_check int snd_ctl_add(snd_card* card, snd_control* ctl);
int snd_ctl_remove(snd_card* card, snd_control* ctl);
int snd_ctl_remove_id(snd_card* card, const snd_ctl_elem_id* id);
// Puts ctl in place of the control with its id (add_on_replace: also when
// there is none); ctl is freed on failure.
__must_check int snd_ctl_replace(snd_card* card, snd_control* ctl, bool add_on_replace);
int snd_ctl_rename_id(snd_card* card, const snd_ctl_elem_id* src_id, const snd_ctl_elem_id* dst_id);
// 1 when the element's inactive bit changed, 0 when it was as asked.
int snd_ctl_activate_id(snd_card* card, const snd_ctl_elem_id* id, int active);
snd_control* snd_ctl_find_id(snd_card* card, const snd_ctl_elem_id* id);
snd_control* snd_ctl_find_numid(snd_card* card, unsigned numid);
void snd_ctl_notify(snd_card* card, unsigned mask, const snd_ctl_elem_id* id);
int snd_ctl_boolean_mono_info(snd_control* ctl, snd_ctl_elem_info* info);
int snd_ctl_boolean_stereo_info(snd_control* ctl, snd_ctl_elem_info* info);
int snd_ctl_enum_info(snd_ctl_elem_info* info, unsigned channels, unsigned items, const char* const names[]);
int snd_ctl_create(snd_card* card);

// A component's hook for control-file commands that are not the control
// file's own: -ENOIOCTLCMD when the command is not the hook's.
using snd_kctl_ioctl_func_t = int (*)(snd_card* card, snd_ctl_file* cf, unsigned cmd, unsigned long arg);
__must_check int snd_ctl_register_ioctl(snd_kctl_ioctl_func_t fcn);
int snd_ctl_unregister_ioctl(snd_kctl_ioctl_func_t fcn);
int snd_ctl_get_preferred_subdevice(snd_card* card, int type);

// ---- timers ----
enum : int {
    SNDRV_TIMER_CLASS_NONE = -1, SNDRV_TIMER_CLASS_SLAVE = 0, SNDRV_TIMER_CLASS_GLOBAL = 1,
    SNDRV_TIMER_CLASS_CARD = 2, SNDRV_TIMER_CLASS_PCM = 3,
};
enum : int {
    SNDRV_TIMER_SCLASS_NONE = 0, SNDRV_TIMER_SCLASS_APPLICATION = 1, SNDRV_TIMER_SCLASS_SEQUENCER = 2,
    SNDRV_TIMER_SCLASS_OSS_SEQUENCER = 3,
};
constexpr int SNDRV_TIMER_GLOBAL_SYSTEM = 0;
enum : unsigned {
    SNDRV_TIMER_HW_AUTO = 0x01, SNDRV_TIMER_HW_STOP = 0x02, SNDRV_TIMER_HW_SLAVE = 0x04, SNDRV_TIMER_HW_FIRST = 0x08,
    SNDRV_TIMER_HW_TASKLET = 0x10,
};
enum : unsigned { SNDRV_TIMER_FLG_CHANGE = 0x01, SNDRV_TIMER_FLG_RESCHED = 0x02 };
enum : unsigned {
    SNDRV_TIMER_IFLG_SLAVE = 0x01, SNDRV_TIMER_IFLG_RUNNING = 0x02, SNDRV_TIMER_IFLG_START = 0x04,
    SNDRV_TIMER_IFLG_AUTO = 0x08, SNDRV_TIMER_IFLG_FAST = 0x10, SNDRV_TIMER_IFLG_CALLBACK = 0x20,
    SNDRV_TIMER_IFLG_EXCLUSIVE = 0x40, SNDRV_TIMER_IFLG_EARLY_EVENT = 0x80,
};
enum : int {
    SNDRV_TIMER_EVENT_RESOLUTION = 0, SNDRV_TIMER_EVENT_TICK = 1, SNDRV_TIMER_EVENT_START = 2,
    SNDRV_TIMER_EVENT_STOP = 3, SNDRV_TIMER_EVENT_CONTINUE = 4, SNDRV_TIMER_EVENT_PAUSE = 5,
    SNDRV_TIMER_EVENT_EARLY = 6, SNDRV_TIMER_EVENT_SUSPEND = 7, SNDRV_TIMER_EVENT_RESUME = 8,
    SNDRV_TIMER_EVENT_MSTART = 12, SNDRV_TIMER_EVENT_MSTOP = 13, SNDRV_TIMER_EVENT_MCONTINUE = 14,
    SNDRV_TIMER_EVENT_MPAUSE = 15, SNDRV_TIMER_EVENT_MSUSPEND = 17, SNDRV_TIMER_EVENT_MRESUME = 18,
};

struct snd_timer_ident {
    s32 dev_class, dev_sclass, card, device, subdevice;
};
static_assert(sizeof(snd_timer_ident) == 20);

struct snd_timer;
struct snd_timer_hw_desc {
    unsigned flags;
    unsigned long resolution, resolution_min, resolution_max, ticks;
    int (*open)(snd_timer* t);
    int (*close)(snd_timer* t);
    unsigned long (*cur_resolution)(snd_timer* t);
    int (*start)(snd_timer* t);
    int (*stop)(snd_timer* t);
    int (*set_period)(snd_timer* t, unsigned long num, unsigned long den);
    int (*precise_resolution)(snd_timer* t, unsigned long* num, unsigned long* den);
};

struct snd_timer {
    int timer_class;
    snd_card* card;
    module* owner;
    int device, subdevice;
    char id[64];
    char name[80];
    unsigned flags;
    int running;
    unsigned long sched_ticks;
    void* private_data;
    void (*private_free)(snd_timer* t);
    snd_timer_hw_desc hw;
    spinlock lock;  // guards: the lists, counters and flags, and the instances' tick fields (irq-safe)
    list_link device_link;
    list_link open_list;
    list_link active_list;
    list_link ack_list;
    list_link slow_ack_list;
    tasklet_struct tasklet;
};

struct snd_timer_instance {
    snd_timer* timer;
    char* owner;
    unsigned flags;
    void* private_data;
    void (*private_free)(snd_timer_instance* ti);
    void (*callback)(snd_timer_instance* ti, unsigned long resolution, unsigned long ticks);
    void (*event_callback)(snd_timer_instance* ti, int event, const s32 tstamp[2], unsigned long resolution);
    void* callback_data;
    unsigned long reload_ticks, ticks_left, pending_ticks, resolution, lost;
    int slave_class;
    unsigned slave_id;
    list_link open_link;
    list_link active_link;
    list_link ack_link;
    list_link slave_list;
    list_link slave_active_list;
    snd_timer_instance* master;
};

__must_check int snd_timer_new(snd_card* card, const char* id, const snd_timer_ident* tid, snd_timer** rtimer);
__must_check int snd_timer_global_new(const char* id, int device, snd_timer** rtimer);
int snd_timer_global_free(snd_timer* timer);
__must_check int snd_timer_global_register(snd_timer* timer);
__must_check int snd_timer_open(snd_timer_instance** ti, const char* owner,
                                const snd_timer_ident* tid, unsigned slave_id);
int snd_timer_close(snd_timer_instance* ti);
unsigned long snd_timer_resolution(snd_timer_instance* ti);
int snd_timer_start(snd_timer_instance* ti, unsigned ticks);
int snd_timer_stop(snd_timer_instance* ti);
int snd_timer_continue(snd_timer_instance* ti);
int snd_timer_pause(snd_timer_instance* ti);
void snd_timer_notify(snd_timer* timer, int event, const s32 tstamp[2]);
void snd_timer_interrupt(snd_timer* timer, unsigned long ticks_left);

// ---- PCM ----
enum : int { SNDRV_PCM_STREAM_PLAYBACK = 0, SNDRV_PCM_STREAM_CAPTURE = 1 };
enum : int {
    SNDRV_PCM_STATE_OPEN = 0, SNDRV_PCM_STATE_SETUP, SNDRV_PCM_STATE_PREPARED, SNDRV_PCM_STATE_RUNNING,
    SNDRV_PCM_STATE_XRUN, SNDRV_PCM_STATE_DRAINING, SNDRV_PCM_STATE_PAUSED, SNDRV_PCM_STATE_SUSPENDED,
    SNDRV_PCM_STATE_DISCONNECTED,
};
enum : int {
    SNDRV_PCM_ACCESS_MMAP_INTERLEAVED = 0, SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED = 1,
    SNDRV_PCM_ACCESS_MMAP_COMPLEX = 2, SNDRV_PCM_ACCESS_RW_INTERLEAVED = 3, SNDRV_PCM_ACCESS_RW_NONINTERLEAVED = 4,
};
enum : int {
    SNDRV_PCM_FORMAT_S8 = 0, SNDRV_PCM_FORMAT_U8 = 1, SNDRV_PCM_FORMAT_S16_LE = 2, SNDRV_PCM_FORMAT_S16_BE = 3,
    SNDRV_PCM_FORMAT_U16_LE = 4, SNDRV_PCM_FORMAT_U16_BE = 5, SNDRV_PCM_FORMAT_S24_LE = 6,
    SNDRV_PCM_FORMAT_S24_BE = 7, SNDRV_PCM_FORMAT_U24_LE = 8, SNDRV_PCM_FORMAT_U24_BE = 9,
    SNDRV_PCM_FORMAT_S32_LE = 10, SNDRV_PCM_FORMAT_S32_BE = 11, SNDRV_PCM_FORMAT_U32_LE = 12,
    SNDRV_PCM_FORMAT_U32_BE = 13, SNDRV_PCM_FORMAT_FLOAT_LE = 14, SNDRV_PCM_FORMAT_MU_LAW = 20,
    SNDRV_PCM_FORMAT_IMA_ADPCM = 22, SNDRV_PCM_FORMAT_MPEG = 23, SNDRV_PCM_FORMAT_U24_3LE = 34,
    SNDRV_PCM_FORMAT_LAST = 52,
};
#define SNDRV_PCM_FMTBIT(f) (1ULL << (f))
enum : unsigned {
    SNDRV_PCM_INFO_MMAP = 0x1, SNDRV_PCM_INFO_MMAP_VALID = 0x2, SNDRV_PCM_INFO_INTERLEAVED = 0x100,
    SNDRV_PCM_INFO_NONINTERLEAVED = 0x200, SNDRV_PCM_INFO_COMPLEX = 0x400, SNDRV_PCM_INFO_BLOCK_TRANSFER = 0x10000,
    SNDRV_PCM_INFO_RESUME = 0x40000, SNDRV_PCM_INFO_PAUSE = 0x80000, SNDRV_PCM_INFO_HALF_DUPLEX = 0x100000,
    SNDRV_PCM_INFO_NO_PERIOD_WAKEUP = 0x800000,
    SNDRV_PCM_INFO_HAS_WALL_CLOCK = 0x1000000, SNDRV_PCM_INFO_DRAIN_TRIGGER = 0x40000000,
    SNDRV_PCM_INFO_FIFO_IN_FRAMES = 0x80000000,
};
// Bits of pcm_hardware.rates: entry k of the known-rate list.
enum : unsigned {
    SNDRV_PCM_RATE_8000 = 1u << 1, SNDRV_PCM_RATE_11025 = 1u << 2, SNDRV_PCM_RATE_16000 = 1u << 3,
    SNDRV_PCM_RATE_22050 = 1u << 4, SNDRV_PCM_RATE_32000 = 1u << 5, SNDRV_PCM_RATE_44100 = 1u << 6,
    SNDRV_PCM_RATE_48000 = 1u << 7, SNDRV_PCM_RATE_96000 = 1u << 10, SNDRV_PCM_RATE_CONTINUOUS = 1u << 30,
    SNDRV_PCM_RATE_KNOT = 1u << 31,
};
enum : int {
    SNDRV_PCM_TRIGGER_STOP = 0, SNDRV_PCM_TRIGGER_START = 1, SNDRV_PCM_TRIGGER_PAUSE_PUSH = 3,
    SNDRV_PCM_TRIGGER_PAUSE_RELEASE = 4, SNDRV_PCM_TRIGGER_SUSPEND = 5, SNDRV_PCM_TRIGGER_RESUME = 6,
    SNDRV_PCM_TRIGGER_DRAIN = 7,
};
enum : unsigned {
    SNDRV_PCM_IOCTL1_RESET = 0, SNDRV_PCM_IOCTL1_INFO = 1, SNDRV_PCM_IOCTL1_CHANNEL_INFO = 2,
    SNDRV_PCM_IOCTL1_FIFO_SIZE = 4,
};
constexpr unsigned long SNDRV_PCM_POS_XRUN = ~0UL;

using snd_pcm_uframes_t = unsigned long;
using snd_pcm_sframes_t = long;

enum : int {
    SNDRV_PCM_HW_PARAM_ACCESS = 0, SNDRV_PCM_HW_PARAM_FORMAT = 1, SNDRV_PCM_HW_PARAM_SUBFORMAT = 2,
    SNDRV_PCM_HW_PARAM_FIRST_MASK = 0, SNDRV_PCM_HW_PARAM_LAST_MASK = 2,
    SNDRV_PCM_HW_PARAM_SAMPLE_BITS = 8, SNDRV_PCM_HW_PARAM_FRAME_BITS = 9, SNDRV_PCM_HW_PARAM_CHANNELS = 10,
    SNDRV_PCM_HW_PARAM_RATE = 11, SNDRV_PCM_HW_PARAM_PERIOD_TIME = 12, SNDRV_PCM_HW_PARAM_PERIOD_SIZE = 13,
    SNDRV_PCM_HW_PARAM_PERIOD_BYTES = 14, SNDRV_PCM_HW_PARAM_PERIODS = 15, SNDRV_PCM_HW_PARAM_BUFFER_TIME = 16,
    SNDRV_PCM_HW_PARAM_BUFFER_SIZE = 17, SNDRV_PCM_HW_PARAM_BUFFER_BYTES = 18, SNDRV_PCM_HW_PARAM_TICK_TIME = 19,
    SNDRV_PCM_HW_PARAM_FIRST_INTERVAL = 8, SNDRV_PCM_HW_PARAM_LAST_INTERVAL = 19,
};

struct snd_interval {
    u32 min, max;
    u32 openmin : 1, openmax : 1, integer : 1, empty : 1, : 28;
};
static_assert(sizeof(snd_interval) == 12);
struct snd_mask {
    u32 bits[8];
};
struct snd_pcm_hw_params {
    u32 flags;
    snd_mask masks[3];
    snd_mask mres[5];
    snd_interval intervals[12];
    snd_interval ires[9];
    u32 rmask, cmask, info, msbits, rate_num, rate_den;
    u32 fifo_size;
    u8 reserved[64];
};
static_assert(sizeof(snd_pcm_hw_params) == 604);
struct snd_pcm_sw_params {
    s32 tstamp_mode;
    u32 period_step, sleep_min;
    u32 avail_min, xfer_align, start_threshold, stop_threshold, silence_threshold, silence_size, boundary;
    u32 proto;
    u32 tstamp_type;
    u8 reserved[56];
};
static_assert(sizeof(snd_pcm_sw_params) == 104);

struct snd_pcm_substream;
struct snd_pcm_hw_rule;
using snd_pcm_hw_rule_func_t = int (*)(snd_pcm_hw_params* params, snd_pcm_hw_rule* rule);
struct snd_pcm_hw_rule {
    unsigned cond;
    snd_pcm_hw_rule_func_t func;
    int var;
    int deps[4];
    void* private_data;
};
struct snd_pcm_hw_constraints {
    snd_mask masks[3];
    snd_interval intervals[12];
    unsigned rule_count, rule_capacity;
    snd_pcm_hw_rule* rules;
};

struct pcm_hardware {
    unsigned info;
    u64 formats;
    unsigned rates;
    unsigned rate_min, rate_max;
    unsigned channels_min, channels_max;
    size_t buffer_bytes_max, period_bytes_min, period_bytes_max;
    unsigned periods_min, periods_max;
    size_t fifo_size;
};

struct pcm_mmap_status {
    s32 state;
    s32 pad1;
    u32 hw_ptr;
    s32 tstamp[2];
    s32 suspended_state;
    s32 audio_tstamp[2];
};
struct pcm_mmap_control {
    u32 appl_ptr;
    u32 avail_min;
};

struct pcm_ops {
    int (*open)(snd_pcm_substream* s);
    int (*close)(snd_pcm_substream* s);
    int (*ioctl)(snd_pcm_substream* s, unsigned cmd, void* arg);
    int (*hw_params)(snd_pcm_substream* s, snd_pcm_hw_params* params);
    int (*hw_free)(snd_pcm_substream* s);
    int (*prepare)(snd_pcm_substream* s);
    int (*trigger)(snd_pcm_substream* s, int cmd);
    snd_pcm_uframes_t (*pointer)(snd_pcm_substream* s);
    // Optional, for hardware with its own audio clock (info flag
    // HAS_WALL_CLOCK): the audio time at the pointer just read.
    int (*wall_clock)(snd_pcm_substream* s, s32 audio_tstamp[2]);
    // Optional: the page behind a byte of the buffer (mappings filled page
    // by page), and a mapping of the driver's own.
    struct page* (*page)(snd_pcm_substream* s, unsigned long offset);
    int (*mmap)(snd_pcm_substream* s, struct vm_area_struct* area);
    // Optional, for rings the core cannot reach directly: frames moved
    // between a user buffer and ring position pos (channel -1: all of
    // them, interleaved), silence written there, and news of a moved
    // application pointer.
    int (*copy)(snd_pcm_substream* s, int channel, snd_pcm_uframes_t pos, void* user_buf, snd_pcm_uframes_t frames);
    int (*silence)(snd_pcm_substream* s, int channel, snd_pcm_uframes_t pos, snd_pcm_uframes_t frames);
    int (*ack)(snd_pcm_substream* s);
};

// A sound buffer: kernel pages (dev carries the allocation flags) or a
// device's coherent DMA memory.
enum : int { DMA_KIND_UNKNOWN = 0, DMA_KIND_PAGES = 1, DMA_KIND_DEVICE = 2 };
struct dma_buffer_desc {
    int dev_type;
    void* dev;
    u8* area;
    dma_addr_t addr;
    size_t bytes;  // 0: none
    void* private_data;
};
// The allocation flags of kernel pages, as the descriptor's dev carries them.
static inline void* snd_dma_pages_flags(gfp_t gfp) { return reinterpret_cast<void*>(uintptr_t(gfp)); }

void* snd_malloc_pages(size_t size, gfp_t gfp);
void snd_free_pages(void* ptr, size_t size);
int snd_dma_alloc_pages(int type, void* dev, size_t size, dma_buffer_desc* dmab);
int snd_dma_alloc_pages_fallback(int type, void* dev, size_t size, dma_buffer_desc* dmab);
void snd_dma_free_pages(dma_buffer_desc* dmab);

struct pcm_runtime {
    snd_pcm_uframes_t avail_max;
    snd_pcm_uframes_t hw_base;
    snd_pcm_uframes_t hw_period_pos;
    unsigned long hw_update_jiffies;
    unsigned long buffer_jiffies;
    snd_pcm_sframes_t hw_delay;
    u64 wrap_frames;
    int overrange_count;
    s32 trigger_time[2];
    int access, format, subformat;
    unsigned rate, channels;
    snd_pcm_uframes_t period_size;
    unsigned periods;
    snd_pcm_uframes_t buffer_size;
    snd_pcm_uframes_t align_frames;
    size_t align_bytes;
    unsigned frame_bits, sample_bits;
    unsigned info, rate_num, rate_den;
    bool no_period_wakeup;
    int tstamp_mode;
    unsigned period_step;
    snd_pcm_uframes_t start_threshold, stop_threshold, silence_threshold, silence_size, boundary;
    snd_pcm_uframes_t silence_pos, silence_filled;
    u8 sync_id[16];
    pcm_mmap_status* status;
    pcm_mmap_control* control;
    snd_pcm_uframes_t wake_threshold;
    waitqueue_head sleep;
    waitqueue_head tsleep;
    void* private_data;
    void (*private_free)(pcm_runtime* r);  // the driver's, run at detach
    // The driver's, run around each period event, outside the stream lock.
    void (*period_hook_begin)(snd_pcm_substream* s);
    void (*period_hook_end)(snd_pcm_substream* s);
    struct fasync_struct* async_queue;  // owners told of each period by SIGIO
    pcm_hardware hw;
    snd_pcm_hw_constraints hw_constraints;
    int tstamp_type;
    unsigned timer_resolution;  // ns a period; 0xFFFFFFFF when out of range
    snd_pcm_substream* trigger_leader;  // the member that triggers the hardware in the running action
    bool trigger_time_latched;
    // Held by hw_params and hw_free for their whole run, and by a mapping of
    // the data area from its checks to its count in mapping_count: a
    // mapping sees a finished set-up, and no buffer goes while it maps.
    mutex buffer_mutex;
    // Transfers copying to or from the ring, and prepares and resets, which
    // keep it until they return; -1 while hw_params or hw_free changes it
    // (stream lock).
    int buffer_users;
    int resets_running;  // the prepares and resets of those: no start meanwhile (stream lock)
    dma_buffer_desc* dma_buffer_ref;  // the buffer in use: the substream's preallocated one or its own
    u8* dma_area;
    dma_addr_t dma_addr;
    size_t dma_bytes;
};

struct snd_pcm;
struct pcm_stream;
// A program's set-up of the OSS emulation for a stream.
struct oss_pcm_setup {
    char task_name[32];
    unsigned periods, period_size;
    bool disable, direct, block, non_block, partial_frag, no_silence, buggy_ptr;
    oss_pcm_setup* next;
};
// The OSS emulation's state of a substream it opened.
struct oss_runtime {
    bool params_pending, prepare_pending, triggered;
    int rate, format;
    unsigned channels, frag_shift, max_frags, subdivision;
    unsigned period_bytes, period_pos, periods, buffer_bytes, total_bytes, mmap_bytes, bounce_used;
    snd_pcm_uframes_t period_frames, prev_period_pos;
    u8* bounce;  // one fragment
    mutex params_lock;  // guards: the computation of the parameters, and transfers
};
// Substreams started and stopped together; an unlinked substream is the
// only member of its own.
struct pcm_group {
    spinlock lock;  // guards: the members' actions, taken after a member's stream lock
    mutex mutex;    // the same for devices whose operations sleep
    list_link substreams;
    int count;
};
struct snd_pcm_substream {
    snd_pcm* pcm;
    pcm_stream* pstr;
    void* private_data;
    int number;
    char name[32];
    int stream;
    size_t max_buffer_bytes;
    struct pm_qos_request latency_request;  // CPU-DMA latency while configured
    const pcm_ops* ops;
    pcm_runtime* runtime;
    snd_pcm_substream* next;
    spinlock lock;  // guards: the runtime's pointers and state (the stream lock, irq-safe)
    mutex lock_mutex;  // the stream lock instead of lock for a device whose operations sleep
    pcm_group self_group;
    pcm_group* group;     // self_group unless linked
    list_link link_list;  // on group->substreams
    int open_count;
    struct pid* owner_pid;   // the first opener, while a runtime is attached
    atomic_t mapping_count;  // mappings of the data area
    snd_timer* timer;        // ticks once a period
    bool timer_running;
    // Run once at the final release by whoever opened the substream first.
    void (*release_hook)(snd_pcm_substream* s);
    bool oss_opened;
    oss_pcm_setup oss_setup;
    oss_runtime oss;
    unsigned f_flags;
    void* file_rec;
    bool driver_opened;
    proc_dir_entry* proc_dir;
    dma_buffer_desc dma_buffer;  // preallocated (its type and device also for later allocations)
    size_t dma_limit;            // the largest size "prealloc" takes
    bool preallocated;           // the "prealloc" files belong in proc_dir
    proc_dir_entry* proc_prealloc;
    proc_dir_entry* proc_prealloc_max;
};

struct pcm_stream {
    int stream;
    snd_pcm* pcm;
    unsigned substream_count;
    unsigned substream_opened;
    snd_pcm_substream* substream;
    proc_dir_entry* proc_dir;  // the stream's directory
    // The OSS emulation's per-program set-ups, changed through the "oss" file.
    oss_pcm_setup* oss_setups;  // guards: oss_setup_mutex
    mutex oss_setup_mutex;
    proc_dir_entry* oss_info_entry;
    snd_control* chmap_control;
    device dev;
};

struct snd_pcm {
    snd_card* card;
    list_link list;
    int device;
    unsigned info_flags;
    unsigned short dev_class, dev_subclass;
    char id[64];
    char name[80];
    pcm_stream streams[2];
    mutex open_mutex;
    waitqueue_head open_wait;
    void* private_data;
    void (*private_free)(snd_pcm* pcm);
    bool internal;
    unsigned oss_registered;  // its OSS audio devices: bit 0 device 0 (dsp), bit 1 device 1 (adsp)
    // The driver's operations may sleep: stream locks are mutexes, and
    // period events come from process context. Prepare and the reset step
    // of the ioctl run under the link semaphore (read), so they leave the
    // stream lock to the library's reset step.
    bool nonatomic_ops;
};

__must_check int snd_pcm_new(snd_card* card, const char* id, int device, int playback_count, int capture_count,
                             snd_pcm** rpcm);
__must_check int snd_pcm_new_internal(snd_card* card, const char* id, int device, int playback_count,
                                      int capture_count, snd_pcm** rpcm);
// One direction of a device with its substreams (snd_pcm_new does both).
__must_check int snd_pcm_new_stream(snd_pcm* pcm, int stream, int count);
void snd_pcm_set_ops(snd_pcm* pcm, int direction, const pcm_ops* ops);

// A client told of every PCM device as it is registered, disconnected and
// freed (the OSS emulation is one).
struct pcm_notify {
    int (*on_register)(snd_pcm* pcm);
    int (*on_disconnect)(snd_pcm* pcm);
    int (*on_unregister)(snd_pcm* pcm);
    list_link link;
};
// Adds (unregister 0) or removes a client; a new client hears of the
// devices already registered, a leaving one sees each of them go.
__must_check int snd_pcm_notify(pcm_notify* notify, int unregister);

// Channel maps: per channel count, the speaker position of each channel.
struct snd_pcm_chmap_elem {
    u8 channels;
    u8 map[15];
};
struct snd_pcm_chmap {
    snd_pcm* pcm;
    int stream;
    snd_control* control;
    const snd_pcm_chmap_elem* chmap;
    int max_channels;
    unsigned channel_mask;
    void* private_data;
};
extern const snd_pcm_chmap_elem snd_pcm_std_chmaps[6];  // ended by an entry of 0 channels
extern const snd_pcm_chmap_elem snd_pcm_alt_chmaps[6];
__must_check int snd_pcm_add_chmap_ctls(snd_pcm* pcm, int stream, const snd_pcm_chmap_elem* chmap, int max_channels,
                                        unsigned long private_value, snd_pcm_chmap** info_ret);
void snd_pcm_period_elapsed(snd_pcm_substream* s);
__must_check int snd_pcm_open_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsub);
void snd_pcm_release_substream(snd_pcm_substream* s);
int snd_pcm_kernel_ioctl(snd_pcm_substream* s, unsigned cmd, void* arg);
void snd_pcm_set_sync(snd_pcm_substream* s);
int snd_pcm_lib_ioctl(snd_pcm_substream* s, unsigned cmd, void* arg);
int snd_pcm_stop(snd_pcm_substream* s, int state);
int snd_pcm_stop_xrun(snd_pcm_substream* s);
int snd_pcm_suspend(snd_pcm_substream* s);
int snd_pcm_suspend_all(snd_pcm* pcm);
// The stream lock: the link lock for reading, then the substream's own
// (the link semaphore and a mutex for a device whose operations sleep,
// which leaves interrupts alone; its flags are 0).
void snd_pcm_stream_lock(snd_pcm_substream* s);
void snd_pcm_stream_unlock(snd_pcm_substream* s);
void snd_pcm_stream_lock_irq(snd_pcm_substream* s);
void snd_pcm_stream_unlock_irq(snd_pcm_substream* s);
unsigned long _snd_pcm_stream_lock_irqsave(snd_pcm_substream* s);
void snd_pcm_stream_unlock_irqrestore(snd_pcm_substream* s, unsigned long flags);
#define snd_pcm_stream_lock_irqsave(s, flags) ((flags) = _snd_pcm_stream_lock_irqsave(s))
int snd_pcm_hw_constraint_integer(pcm_runtime* runtime, int var);
int snd_pcm_hw_constraint_minmax(pcm_runtime* runtime, int var, unsigned min, unsigned max);
int snd_pcm_hw_constraint_mask64(pcm_runtime* runtime, int var, u64 mask);
int snd_pcm_hw_rule_add(pcm_runtime* runtime, unsigned cond, int var, snd_pcm_hw_rule_func_t func,
                        void* private_data, int dep, ...);
// hw_params flags a rule's cond may name.
enum : unsigned { SNDRV_PCM_HW_PARAMS_NORESAMPLE = 0x1 };
// Tables behind the drivers' constraint rules, referenced (not copied) for
// the runtime's life. mask: bit k makes entry k eligible; 0 all.
struct snd_hw_value_list {
    unsigned count;
    const unsigned* list;
    unsigned mask;
};
struct snd_hw_range_list {
    unsigned count;
    const snd_interval* ranges;
    unsigned mask;
};
// Rates num/den for den in [den_min, den_max] in steps, and n/den for n
// in [num_min, num_max] in steps.
struct snd_ratnum {
    unsigned num, den_min, den_max, den_step;
};
struct snd_ratden {
    unsigned num_min, num_max, num_step, den;
};
struct snd_hw_ratnums {
    unsigned nrats;
    const snd_ratnum* rats;
};
struct snd_hw_ratdens {
    unsigned nrats;
    const snd_ratden* rats;
};
int snd_pcm_hw_constraint_list(pcm_runtime* runtime, unsigned cond, int var, const snd_hw_value_list* l);
int snd_pcm_hw_constraint_ranges(pcm_runtime* runtime, unsigned cond, int var,
                                 const snd_hw_range_list* r);
int snd_pcm_hw_constraint_ratnums(pcm_runtime* runtime, unsigned cond, int var,
                                  const snd_hw_ratnums* r);
int snd_pcm_hw_constraint_ratdens(pcm_runtime* runtime, unsigned cond, int var,
                                  const snd_hw_ratdens* r);
int snd_pcm_hw_constraint_step(pcm_runtime* runtime, unsigned cond, int var, unsigned long step);
int snd_pcm_hw_constraint_pow2(pcm_runtime* runtime, unsigned cond, int var);
// msbits significant bits for samples of width bits (0: any wider sample).
int snd_pcm_hw_constraint_msbits(pcm_runtime* runtime, unsigned cond, unsigned width, unsigned msbits);
// With NORESAMPLE asked, only the hardware's own rate.
int snd_pcm_hw_rule_noresample(pcm_runtime* runtime, unsigned base_rate);
// Picking values: the single value of a parameter (dir: the interval's
// open lower end), and the first or last value then the whole record refined.
int snd_pcm_hw_param_value(const snd_pcm_hw_params* params, int var, int* dir);
int snd_pcm_hw_param_first(snd_pcm_substream* s, snd_pcm_hw_params* params, int var, int* dir);
int snd_pcm_hw_param_last(snd_pcm_substream* s, snd_pcm_hw_params* params, int var, int* dir);
void _snd_pcm_hw_param_setempty(snd_pcm_hw_params* params, int var);
void _snd_pcm_hw_params_any(snd_pcm_hw_params* params);
__must_check int snd_pcm_lib_malloc_pages(snd_pcm_substream* s, size_t size);
// Buffers made when the PCM is created (halved down to 16 KiB when memory
// is short), used by snd_pcm_lib_malloc_pages when they are large enough;
// /proc shows and changes their size ("prealloc", "prealloc_max").
int snd_pcm_lib_preallocate_pages(snd_pcm_substream* s, int type, void* dev, size_t size, size_t max);
int snd_pcm_lib_preallocate_pages_for_all(snd_pcm* pcm, int type, void* dev, size_t size, size_t max);
int snd_pcm_lib_preallocate_free(snd_pcm_substream* s);
int snd_pcm_lib_preallocate_free_for_all(snd_pcm* pcm);
// A virtually contiguous buffer, for drivers that copy the samples
// themselves (and map it page by page).
int _snd_pcm_lib_alloc_vmalloc_buffer(snd_pcm_substream* s, size_t size, gfp_t gfp);
int snd_pcm_lib_free_vmalloc_buffer(snd_pcm_substream* s);
struct page* snd_pcm_lib_get_vmalloc_page(snd_pcm_substream* s, unsigned long offset);
int snd_pcm_lib_default_mmap(snd_pcm_substream* s, struct vm_area_struct* area);
int snd_pcm_mmap_data(snd_pcm_substream* s, file* f, struct vm_area_struct* area);
int snd_pcm_lib_free_pages(snd_pcm_substream* s);
int snd_interval_refine(snd_interval* i, const snd_interval* v);
int snd_interval_list(snd_interval* i, unsigned count, const unsigned* list, unsigned mask);
int snd_interval_ranges(snd_interval* i, unsigned count, const snd_interval* ranges, unsigned mask);
// Narrows i to the rates the entries make; when i ends single, the ratio
// that makes it (either pointer may be null).
int snd_interval_ratnum(snd_interval* i, unsigned count, const snd_ratnum* rats, unsigned* nump, unsigned* denp);
// Interval arithmetic into c: a*b, a/b, a*b/k, a*k/b.
void snd_interval_mul(const snd_interval* a, const snd_interval* b, snd_interval* c);
void snd_interval_div(const snd_interval* a, const snd_interval* b, snd_interval* c);
void snd_interval_muldivk(const snd_interval* a, const snd_interval* b, unsigned k, snd_interval* c);
void snd_interval_mulkdiv(const snd_interval* a, unsigned k, const snd_interval* b, snd_interval* c);
int snd_pcm_hw_refine(snd_pcm_substream* s, snd_pcm_hw_params* params);
// Sample formats: 1/0 answers, or -EINVAL for a number above
// SNDRV_PCM_FORMAT_LAST or a format the question does not fit.
int snd_pcm_format_signed(int format);
int snd_pcm_format_unsigned(int format);
int snd_pcm_format_linear(int format);
int snd_pcm_format_little_endian(int format);
int snd_pcm_format_big_endian(int format);
int snd_pcm_format_physical_width(int format);
int snd_pcm_format_width(int format);
ssize_t snd_pcm_format_size(int format, size_t samples);
const unsigned char* snd_pcm_format_silence_64(int format);
int snd_pcm_format_set_silence(int format, void* buf, unsigned samples);
// The standard rates: the hardware's rate_min/rate_max from its rate bits,
// and the bit of a rate and back.
extern const snd_hw_value_list snd_pcm_known_rates;
int snd_pcm_limit_hw_rates(pcm_runtime* runtime);
unsigned snd_pcm_rate_to_rate_bit(unsigned rate);
unsigned snd_pcm_rate_bit_to_rate(unsigned rate_bit);
unsigned snd_pcm_rate_mask_intersect(unsigned a, unsigned b);
// Transfers between user buffers and a stream's ring: interleaved frames,
// or one buffer per channel (null: silence to play, a channel to drop).
snd_pcm_sframes_t snd_pcm_lib_write(snd_pcm_substream* s, const void* buf, snd_pcm_uframes_t frames);
snd_pcm_sframes_t snd_pcm_lib_read(snd_pcm_substream* s, void* buf, snd_pcm_uframes_t frames);
snd_pcm_sframes_t snd_pcm_lib_writev(snd_pcm_substream* s, void** bufs, snd_pcm_uframes_t frames);
snd_pcm_sframes_t snd_pcm_lib_readv(snd_pcm_substream* s, void** bufs, snd_pcm_uframes_t frames);

static inline size_t frames_to_bytes(const pcm_runtime* r, snd_pcm_sframes_t size) {
    return size_t(size) * r->frame_bits / 8;
}
static inline snd_pcm_sframes_t bytes_to_frames(const pcm_runtime* r, size_t size) {
    return snd_pcm_sframes_t(size * 8 / r->frame_bits);
}
static inline size_t snd_pcm_lib_buffer_bytes(const snd_pcm_substream* s) {
    return frames_to_bytes(s->runtime, snd_pcm_sframes_t(s->runtime->buffer_size));
}
static inline size_t snd_pcm_lib_period_bytes(const snd_pcm_substream* s) {
    return frames_to_bytes(s->runtime, snd_pcm_sframes_t(s->runtime->period_size));
}
static inline bool snd_pcm_running(const snd_pcm_substream* s) {
    int st = s->runtime->status->state;
    return st == SNDRV_PCM_STATE_RUNNING || (st == SNDRV_PCM_STATE_DRAINING && s->stream == SNDRV_PCM_STREAM_PLAYBACK);
}

// ---- a substream's description and status, as the INFO and STATUS
// requests give them ----
struct pcm_info_record {
    u32 device, subdevice;
    s32 stream, card;
    char id[64];
    char name[80];
    char subname[32];
    s32 dev_class, dev_subclass;
    u32 subdevices_count, subdevices_avail;
    u8 sync[16];
    u8 reserved[64];
};
static_assert(sizeof(pcm_info_record) == 288);

struct pcm_status_record {
    s32 state;
    s32 trigger_tstamp[2];
    s32 tstamp[2];
    u32 appl_ptr, hw_ptr;
    s32 delay;
    u32 avail, avail_max, overrange;
    s32 suspended_state;
    u32 reserved_alignment;
    s32 audio_tstamp[2];
    u8 reserved[48];
};
static_assert(sizeof(pcm_status_record) == 108);

// Fill the record (always 0); the status resets avail_max and the
// overrange count.
int snd_pcm_info(snd_pcm_substream* s, pcm_info_record* info);
int snd_pcm_status(snd_pcm_substream* s, pcm_status_record* status);

// ---- information files under /proc/asound ----
// A text entry's text: produced whole at open (snd_iprintf), or written by
// the user and parsed at close (snd_info_get_line, snd_info_get_str).
struct snd_info_text_buffer {
    char* data;
    unsigned position;  // of the next write or read
    unsigned size;      // bytes of text
    unsigned capacity;  // bytes allocated
    int stop;           // no more input
    int error;          // noted by a handler
};
struct snd_info_entry;
struct snd_info_data_ops {
    int (*open)(snd_info_entry* entry, unsigned short mode, void** file_private);
    int (*release)(snd_info_entry* entry, unsigned short mode, void* file_private);
    ssize_t (*read)(snd_info_entry* entry, void* file_private, file* f, char* buf, size_t count, loff_t pos);
    ssize_t (*write)(snd_info_entry* entry, void* file_private, file* f, const char* buf, size_t count, loff_t pos);
    loff_t (*llseek)(snd_info_entry* entry, void* file_private, file* f, loff_t offset, int origin);
    unsigned (*poll)(snd_info_entry* entry, void* file_private, file* f, poll_wait_table* wait);
    int (*ioctl)(snd_info_entry* entry, void* file_private, file* f, unsigned cmd, unsigned long arg);
    int (*mmap)(snd_info_entry* entry, void* file_private, inode* i, file* f, void* vma);
};
enum : unsigned short { SNDRV_INFO_CONTENT_TEXT = 0, SNDRV_INFO_CONTENT_DATA = 1 };
struct snd_info_entry {
    char* name;
    unsigned short mode;
    long size;  // a data entry's: bounds its reads, writes and seeks
    unsigned short content;
    struct {
        void (*read)(snd_info_entry* entry, snd_info_text_buffer* buffer);
        void (*write)(snd_info_entry* entry, snd_info_text_buffer* buffer);
    } text;
    const snd_info_data_ops* ops;
    snd_info_entry* parent;  // none: /proc/asound itself
    snd_card* card;
    module* owner;
    void* private_data;
    void (*private_free)(snd_info_entry* entry);
    proc_dir_entry* proc_entry;  // while registered
    mutex access;                // serialises the entry's handlers
    list_link children;          // guards: info_mutex
    list_link sibling_link;
};
// The "seq" directory, for the sequencer's files.
extern snd_info_entry* snd_seq_root;
snd_info_entry* snd_info_create_module_entry(module* owner, const char* name, snd_info_entry* parent);
snd_info_entry* snd_info_create_card_entry(snd_card* card, const char* name, snd_info_entry* parent);
int snd_info_register(snd_info_entry* entry);
void snd_info_free_entry(snd_info_entry* entry);
// An entry in the card's directory that comes and goes with the card.
int snd_card_proc_new(snd_card* card, const char* name, snd_info_entry** entryp);
__printf(2, 3) int snd_iprintf(snd_info_text_buffer* buffer, const char* fmt, ...);
int snd_info_get_line(snd_info_text_buffer* buffer, char* line, int len);
const char* snd_info_get_str(char* dest, const char* src, int len);
static inline void snd_info_set_text_ops(snd_info_entry* entry, void* private_data,
                                         void (*read)(snd_info_entry*, snd_info_text_buffer*)) {
    entry->private_data = private_data;
    entry->text.read = read;
}

}  // extern "C"
