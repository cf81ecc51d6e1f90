// The video-capture core: device nodes on major 81, the ioctl dispatcher,
// the device record drivers hang their nodes on, and per-file handles.
// Capture drivers are modules; everything here is their boundary.
#pragma once

#include <asm/atomic.h>
#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct file;
struct cdev;
struct module;
struct poll_wait_table;
struct vqx2_ctrl_handler;
struct vqx2_device;
struct vqx2_fh;
struct video_device;

constexpr unsigned VIDEO_MAJOR = 81;
constexpr unsigned VIDEO_NUM_DEVICES = 256;
constexpr unsigned VIDEO_IOCTLS_BITS = 192;

// Node kinds and directions.
enum : int {
    VFL_TYPE_VIDEO = 0,
    VFL_TYPE_VBI = 1,
    VFL_TYPE_RADIO = 2,
    VFL_TYPE_SUBDEV = 3,
    VFL_TYPE_SDR = 4,
    VFL_TYPE_MAX = 5,
};
enum : int { VFL_DIR_RX = 0, VFL_DIR_TX = 1, VFL_DIR_M2M = 2 };

// video_device.flags bits.
constexpr unsigned VQX2_FL_REGISTERED = 0;
constexpr unsigned VQX2_FL_USES_FH = 1;

// dev_debug bits.
constexpr int VQX2_DEV_DEBUG_IOCTL = 0x01;
constexpr int VQX2_DEV_DEBUG_IOCTL_ARG = 0x02;
constexpr int VQX2_DEV_DEBUG_FOP = 0x04;
constexpr int VQX2_DEV_DEBUG_STREAMING = 0x08;
constexpr int VQX2_DEV_DEBUG_POLL = 0x10;

// Priorities a handle may hold (user-space values).
enum : u32 { VQX2_PRIORITY_UNSET = 0, VQX2_PRIORITY_BACKGROUND = 1, VQX2_PRIORITY_INTERACTIVE = 2,
             VQX2_PRIORITY_RECORD = 3 };

struct vqx2_prio_state {
    atomic_t prios[4];
};

struct vqx2_file_ops {
    module* owner;
    ssize_t (*read)(file*, char*, size_t, loff_t*);
    ssize_t (*write)(file*, const char*, size_t, loff_t*);
    unsigned (*poll)(file*, poll_wait_table*);
    long (*ioctl)(file*, unsigned, unsigned long);
    long (*unlocked_ioctl)(file*, unsigned, unsigned long);
    unsigned long (*get_unmapped_area)(file*, unsigned long, unsigned long, unsigned long, unsigned long);
    int (*mmap)(file*, void* vma);
    int (*open)(file*);
    int (*release)(file*);
};

struct vqx2_ioctl_ops;

// The buffer queue belongs to a library outside the image; the core reads
// only its mutex.
struct vqx2_queue_head {
    ::mutex* lock;
};

struct video_device {
    const vqx2_file_ops* fops;
    device dev;
    ::cdev* cdev;
    vqx2_device* vqx2_dev;
    device* dev_parent;
    vqx2_ctrl_handler* ctrl_handler;
    vqx2_queue_head* queue;
    vqx2_prio_state* prio;
    char name[32];
    int vfl_type;
    int vfl_dir;
    int minor;
    u16 num;
    unsigned long flags;
    int index;
    spinlock fh_lock;  // guards: fh_list and the event state of its handles
    list_link fh_list;
    int dev_debug;
    u64 tvnorms;
    void (*release)(video_device* vdev);
    const vqx2_ioctl_ops* ioctl_ops;
    unsigned long valid_ioctls[VIDEO_IOCTLS_BITS / 32];
    unsigned long disable_locking[VIDEO_IOCTLS_BITS / 32];
    ::mutex* lock;
};

static inline video_device* to_video_device(device* d) { return container_of(d, video_device, dev); }

// One driver's whole device: the parent of its nodes.
struct vqx2_device {
    device* dev;
    list_link subdevs;
    spinlock lock;  // guards: subdevs
    char name[36];
    void (*notify)(void* sd, unsigned notification, void* arg);
    vqx2_ctrl_handler* ctrl_handler;
    vqx2_prio_state prio;
    ::mutex ioctl_lock;
    atomic_t ref;
    void (*release)(vqx2_device* v);
};

// The per-open-file state of nodes that use handles.
struct vqx2_fh {
    list_link list;
    video_device* vdev;
    vqx2_ctrl_handler* ctrl_handler;
    u32 prio;
    waitqueue_head wait;
    list_link subscribed;
    list_link available;
    u32 navailable;
    u32 sequence;
    mutex subscribe_lock;  // serialises subscribing and unsubscribing on this handle
};

// The driver's handlers; any may be null. Each takes (file, private data, argument).
using vqx2_fn = int (*)(file*, void*, void*);
struct vqx2_ioctl_ops {
    vqx2_fn vidioc_querycap;
    vqx2_fn vidioc_g_priority;
    int (*vidioc_s_priority)(file*, void*, u32);
    vqx2_fn vidioc_enum_fmt_vid_cap, vidioc_enum_fmt_vid_overlay, vidioc_enum_fmt_vid_out,
        vidioc_enum_fmt_vid_cap_mplane, vidioc_enum_fmt_vid_out_mplane, vidioc_enum_fmt_sdr_cap;
    vqx2_fn vidioc_g_fmt_vid_cap, vidioc_g_fmt_vid_overlay, vidioc_g_fmt_vid_out, vidioc_g_fmt_vid_out_overlay,
        vidioc_g_fmt_vbi_cap, vidioc_g_fmt_vbi_out, vidioc_g_fmt_sliced_vbi_cap, vidioc_g_fmt_sliced_vbi_out,
        vidioc_g_fmt_vid_cap_mplane, vidioc_g_fmt_vid_out_mplane, vidioc_g_fmt_sdr_cap;
    vqx2_fn vidioc_s_fmt_vid_cap, vidioc_s_fmt_vid_overlay, vidioc_s_fmt_vid_out, vidioc_s_fmt_vid_out_overlay,
        vidioc_s_fmt_vbi_cap, vidioc_s_fmt_vbi_out, vidioc_s_fmt_sliced_vbi_cap, vidioc_s_fmt_sliced_vbi_out,
        vidioc_s_fmt_vid_cap_mplane, vidioc_s_fmt_vid_out_mplane, vidioc_s_fmt_sdr_cap;
    vqx2_fn vidioc_try_fmt_vid_cap, vidioc_try_fmt_vid_overlay, vidioc_try_fmt_vid_out,
        vidioc_try_fmt_vid_out_overlay, vidioc_try_fmt_vbi_cap, vidioc_try_fmt_vbi_out,
        vidioc_try_fmt_sliced_vbi_cap, vidioc_try_fmt_sliced_vbi_out, vidioc_try_fmt_vid_cap_mplane,
        vidioc_try_fmt_vid_out_mplane, vidioc_try_fmt_sdr_cap;
    vqx2_fn vidioc_reqbufs, vidioc_querybuf, vidioc_qbuf, vidioc_expbuf, vidioc_dqbuf, vidioc_create_bufs,
        vidioc_prepare_buf;
    int (*vidioc_overlay)(file*, void*, u32);
    vqx2_fn vidioc_g_fbuf, vidioc_s_fbuf;
    int (*vidioc_streamon)(file*, void*, u32);
    int (*vidioc_streamoff)(file*, void*, u32);
    vqx2_fn vidioc_g_std;
    int (*vidioc_s_std)(file*, void*, u64);
    vqx2_fn vidioc_querystd;
    vqx2_fn vidioc_enum_input, vidioc_g_input;
    int (*vidioc_s_input)(file*, void*, u32);
    vqx2_fn vidioc_enum_output, vidioc_g_output;
    int (*vidioc_s_output)(file*, void*, u32);
    vqx2_fn vidioc_queryctrl, vidioc_query_ext_ctrl, vidioc_g_ctrl, vidioc_s_ctrl, vidioc_g_ext_ctrls,
        vidioc_s_ext_ctrls, vidioc_try_ext_ctrls, vidioc_querymenu;
    vqx2_fn vidioc_enumaudio, vidioc_g_audio, vidioc_s_audio, vidioc_enumaudout, vidioc_g_audout,
        vidioc_s_audout, vidioc_g_modulator, vidioc_s_modulator;
    vqx2_fn vidioc_cropcap, vidioc_g_crop, vidioc_s_crop, vidioc_g_selection, vidioc_s_selection;
    vqx2_fn vidioc_g_jpegcomp, vidioc_s_jpegcomp, vidioc_g_enc_index, vidioc_encoder_cmd,
        vidioc_try_encoder_cmd, vidioc_decoder_cmd, vidioc_try_decoder_cmd;
    vqx2_fn vidioc_g_parm, vidioc_s_parm;
    vqx2_fn vidioc_g_tuner, vidioc_s_tuner, vidioc_g_frequency, vidioc_s_frequency, vidioc_enum_freq_bands,
        vidioc_g_sliced_vbi_cap;
    int (*vidioc_log_status)(file*, void*);
    vqx2_fn vidioc_s_hw_freq_seek;
    vqx2_fn vidioc_enum_framesizes, vidioc_enum_frameintervals;
    vqx2_fn vidioc_s_dv_timings, vidioc_g_dv_timings, vidioc_query_dv_timings, vidioc_enum_dv_timings,
        vidioc_dv_timings_cap, vidioc_g_edid, vidioc_s_edid;
    int (*vidioc_subscribe_event)(vqx2_fh*, const void*);
    int (*vidioc_unsubscribe_event)(vqx2_fh*, const void*);
    long (*vidioc_default)(file*, void*, bool valid_prio, unsigned cmd, void* arg);
};
static_assert(offsetof(vqx2_ioctl_ops, vidioc_default) == 112 * sizeof(void*));

// ---- user records the core reads or writes (o32 layouts) ----

struct vqx2_fract {
    u32 numerator, denominator;
};

struct vqx2_standard {
    u32 index;
    u32 pad;
    u64 id;
    char name[24];
    vqx2_fract frameperiod;
    u32 framelines;
    u32 reserved[4];
};
static_assert(sizeof(vqx2_standard) == 72 && offsetof(vqx2_standard, frameperiod) == 40);

struct vqx2_capability {
    u8 driver[16];
    u8 card[32];
    u8 bus_info[32];
    u32 version, capabilities, device_caps;
    u32 reserved[3];
};
static_assert(sizeof(vqx2_capability) == 104);

struct vqx2_input {
    u32 index;
    u8 name[32];
    u32 type, audioset, tuner;
    u64 std;
    u32 status, capabilities;
    u32 reserved[3];
};
static_assert(sizeof(vqx2_input) == 80 && offsetof(vqx2_input, std) == 48);

struct vqx2_ctrl_arg {
    u32 id;
    s32 value;
};

struct vqx2_ext_ctrl_item {
    u32 id, size;
    u32 reserved2[1];
    // 12: the value, or a pointer for strings and payloads
    union {
        s32 value;
        s64 value64;
        char* string;
        void* ptr;
    } __attribute__((packed));
};
static_assert(sizeof(vqx2_ext_ctrl_item) == 20);

struct vqx2_ext_ctrls_arg {
    u32 ctrl_class, count, error_idx;
    u32 reserved[2];
    vqx2_ext_ctrl_item* controls;
};
static_assert(sizeof(vqx2_ext_ctrls_arg) == 24);

// Ioctl codes of this platform.
constexpr unsigned vqx2_ioc(unsigned dir, unsigned nr, unsigned size) { return dir << 29 | size << 16 | 'V' << 8 | nr; }
constexpr unsigned VIDIOC_QUERYCAP = vqx2_ioc(2, 0, 104);
constexpr unsigned VIDIOC_ENUMSTD = vqx2_ioc(6, 25, 72);
constexpr unsigned VIDIOC_QBUF = vqx2_ioc(6, 15, 68);
constexpr unsigned VIDIOC_DQBUF = vqx2_ioc(6, 17, 68);
constexpr unsigned VIDIOC_QUERY_DV_TIMINGS = vqx2_ioc(2, 99, 132);
constexpr unsigned VIDIOC_G_PRIORITY_NR = 67, VIDIOC_S_PRIORITY_NR = 68;

extern "C" {
// Nodes.
video_device* video_device_alloc();
void video_device_release(video_device* vdev);
void video_device_release_empty(video_device* vdev);
video_device* video_devdata(file* f);
__must_check int __video_register_device(video_device* vdev, int type, int nr, int warn_if_nr_in_use,
                                         module* owner);
void video_unregister_device(video_device* vdev);

// Priorities.
void vqx2_prio_init(vqx2_prio_state* s);
int vqx2_prio_change(vqx2_prio_state* s, u32* local, u32 prio);
void vqx2_prio_open(vqx2_prio_state* s, u32* local);
void vqx2_prio_close(vqx2_prio_state* s, u32 local);
u32 vqx2_prio_max(vqx2_prio_state* s);
int vqx2_prio_check(vqx2_prio_state* s, u32 local);

// Ioctls.
using vqx2_kioctl = long (*)(file*, unsigned cmd, void* arg);
long video_usercopy(file* f, unsigned cmd, unsigned long arg, vqx2_kioctl func);
long video_ioctl2(file* f, unsigned cmd, unsigned long arg);
::mutex* vqx2_ioctl_get_lock(video_device* vdev, unsigned cmd);
bool vqx2_is_known_ioctl(unsigned cmd);
// Starts a debug line "PREFIX: " (when given) and names the ioctl.
void vqx_printk_ioctl(const char* prefix, unsigned cmd);
void vqx2_determine_valid_ioctls(video_device* vdev);

// TV standards.
const char* vqx2_norm_to_name(u64 id);
void vqx2_video_std_frame_period(u64 id, vqx2_fract* frameperiod);
int vqx2_video_std_construct(vqx2_standard* vs, u64 id, const char* name);
extern const char* const vqx2_type_names[12];
extern const char* const vqx2_field_names[10];

// Devices and handles.
int vqx2_device_register(device* dev, vqx2_device* v);
int vqx2_device_set_name(vqx2_device* v, const char* basename, atomic_t* instance);
void vqx2_device_disconnect(vqx2_device* v);
void vqx2_device_unregister(vqx2_device* v);
int vqx2_device_put(vqx2_device* v);
void vqx2_fh_init(vqx2_fh* fh, video_device* vdev);
void vqx2_fh_add(vqx2_fh* fh);
void vqx2_fh_del(vqx2_fh* fh);
void vqx2_fh_exit(vqx2_fh* fh);
int vqx2_fh_open(file* f);
int vqx2_fh_release(file* f);
int vqx2_fh_is_singular(vqx2_fh* fh);
}

static inline void vqx2_device_get(vqx2_device* v) { atomic_inc(&v->ref); }
static inline bool video_is_registered(const video_device* vdev) {
    return vdev->flags & (1ul << VQX2_FL_REGISTERED);
}
static inline void* video_get_drvdata(video_device* vdev) { return dev_get_drvdata(&vdev->dev); }
static inline void video_set_drvdata(video_device* vdev, void* data) { dev_set_drvdata(&vdev->dev, data); }
static inline int video_register_device(video_device* vdev, int type, int nr) {
    return __video_register_device(vdev, type, nr, 1, vdev->fops->owner);
}

// ---- events ----

// What a control event carries: the control's state after the change.
struct vqx2_ctrl_event_payload {
    u32 changes;
    u32 type;
    union {
        s32 value;
        s64 value64;
    };
    u32 flags;
    s32 minimum, maximum, step, default_value;
};
static_assert(sizeof(vqx2_ctrl_event_payload) == 40 && offsetof(vqx2_ctrl_event_payload, flags) == 16 &&
              offsetof(vqx2_ctrl_event_payload, default_value) == 32);

// The event record as user space reads it.
struct vqx2_event {
    u32 type;
    u32 pad;
    union {
        u32 changes;  // source change
        vqx2_ctrl_event_payload ctrl;
        u8 data[64];
    } u;
    u32 pending;
    u32 sequence;
    s32 ts_sec, ts_nsec;
    u32 id;
    u32 reserved[8];
    u32 pad2;
};
static_assert(sizeof(vqx2_event) == 128 && offsetof(vqx2_event, pending) == 72 && offsetof(vqx2_event, id) == 88);

struct vqx2_event_subscription {
    u32 type, id, flags;
    u32 reserved[5];
};
static_assert(sizeof(vqx2_event_subscription) == 32);

constexpr u32 VQX2_EVENT_ALL = 0, VQX2_EVENT_VSYNC = 1, VQX2_EVENT_CTRL = 3, VQX2_EVENT_FRAME_SYNC = 4,
              VQX2_EVENT_SOURCE_CHANGE = 5;
constexpr u32 VQX2_EVENT_SUB_FL_SEND_INITIAL = 0x1, VQX2_EVENT_SUB_FL_ALLOW_FEEDBACK = 0x2;

struct vqx2_subscribed_event;
struct vqx2_kevent {
    list_link list;
    vqx2_subscribed_event* sev;
    vqx2_event event;
};

struct vqx2_subscribed_event_ops {
    int (*add)(vqx2_subscribed_event* sev, unsigned elems);
    void (*del)(vqx2_subscribed_event* sev);
    void (*replace)(vqx2_event* old, const vqx2_event* new_);
    void (*merge)(const vqx2_event* old, vqx2_event* new_);
};

struct vqx2_subscribed_event {
    list_link list;
    u32 type, id, flags;
    vqx2_fh* fh;
    list_link node;
    const vqx2_subscribed_event_ops* ops;
    u32 elems;
    u32 first;
    u32 in_use;
    vqx2_kevent events[];
};

struct vqx2_subdev;

extern "C" {
int vqx2_event_subscribe(vqx2_fh* fh, const vqx2_event_subscription* sub, unsigned elems,
                         const vqx2_subscribed_event_ops* ops);
int vqx2_event_unsubscribe(vqx2_fh* fh, const vqx2_event_subscription* sub);
void vqx2_event_unsubscribe_all(vqx2_fh* fh);
void vqx2_event_queue(video_device* vdev, const vqx2_event* ev);
void vqx2_event_queue_fh(vqx2_fh* fh, const vqx2_event* ev);
int vqx2_event_pending(vqx2_fh* fh);
int vqx2_event_dequeue(vqx2_fh* fh, vqx2_event* event, int nonblocking);
int vqx2_src_change_event_subscribe(vqx2_fh* fh, const vqx2_event_subscription* sub);
int vqx2_src_change_event_subdev_subscribe(vqx2_subdev* sd, vqx2_fh* fh, const vqx2_event_subscription* sub);
int vqx2_event_subdev_unsubscribe(vqx2_subdev* sd, vqx2_fh* fh, const vqx2_event_subscription* sub);
}
