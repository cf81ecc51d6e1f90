// The control framework of the video-capture core: handlers own controls,
// validate and round new values, apply clusters together and serve the
// control ioctls. Drivers are modules; these are their calls.
#pragma once

#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/types.h>

struct vqx2_ctrl;
struct vqx2_ctrl_entry;
struct vqx2_fh;

// Control types.
enum : u32 {
    VQX2_CTRL_TYPE_INTEGER = 1,
    VQX2_CTRL_TYPE_BOOLEAN = 2,
    VQX2_CTRL_TYPE_MENU = 3,
    VQX2_CTRL_TYPE_BUTTON = 4,
    VQX2_CTRL_TYPE_INTEGER64 = 5,
    VQX2_CTRL_TYPE_CTRL_CLASS = 6,
    VQX2_CTRL_TYPE_STRING = 7,
    VQX2_CTRL_TYPE_BITMASK = 8,
    VQX2_CTRL_TYPE_INTEGER_MENU = 9,
    VQX2_CTRL_COMPOUND_TYPES = 0x100,
    VQX2_CTRL_TYPE_U8 = 0x100,
    VQX2_CTRL_TYPE_U16 = 0x101,
    VQX2_CTRL_TYPE_U32 = 0x102,
};

// Control flags (user-visible).
enum : u32 {
    VQX2_CTRL_FLAG_DISABLED = 0x0001,
    VQX2_CTRL_FLAG_GRABBED = 0x0002,
    VQX2_CTRL_FLAG_READ_ONLY = 0x0004,
    VQX2_CTRL_FLAG_UPDATE = 0x0008,
    VQX2_CTRL_FLAG_INACTIVE = 0x0010,
    VQX2_CTRL_FLAG_SLIDER = 0x0020,
    VQX2_CTRL_FLAG_WRITE_ONLY = 0x0040,
    VQX2_CTRL_FLAG_VOLATILE = 0x0080,
    VQX2_CTRL_FLAG_HAS_PAYLOAD = 0x0100,
};

constexpr u32 VQX2_CTRL_ID_MASK = 0x0fffffff;
constexpr u32 VQX2_CTRL_FLAG_NEXT_CTRL = 0x80000000, VQX2_CTRL_FLAG_NEXT_COMPOUND = 0x40000000;
constexpr u32 VQX2_CID_PRIVATE_BASE = 0x08000000;
constexpr u32 VQX2_CTRL_CLASS_USER = 0x00980000;
constexpr u32 vqx2_ctrl_id2class(u32 id) { return id & 0x0fff0000; }
constexpr bool vqx2_ctrl_driver_priv(u32 id) { return (id & 0xf000) != 0; }

struct vqx2_ctrl_driver_ops {
    int (*refresh_volatile)(vqx2_ctrl* ctrl);
    int (*try_values)(vqx2_ctrl* ctrl);
    int (*apply_values)(vqx2_ctrl* ctrl);
};

struct vqx2_ctrl_value_ops {
    bool (*equal)(const vqx2_ctrl* ctrl, u32 idx, const void* a, const void* b);
    void (*init)(const vqx2_ctrl* ctrl, u32 idx, void* store);
    void (*log)(const vqx2_ctrl* ctrl);
    int (*validate)(const vqx2_ctrl* ctrl, u32 idx, void* store);
};

using vqx2_ctrl_change_fn = void (*)(vqx2_ctrl* ctrl, void* priv);

struct vqx2_ctrl_handler {
    ::mutex _lock;
    ::mutex* lock;
    list_link owned;
    list_link entries;  // sorted by id
    vqx2_ctrl_entry* last_hit;
    vqx2_ctrl_entry** hash;
    vqx2_ctrl_change_fn on_change;
    void* on_change_priv;
    u16 hash_size;
    int first_error;
};

struct vqx2_ctrl_entry {
    list_link sorted_link;
    vqx2_ctrl_entry* hash_next;
    vqx2_ctrl* target;
    void* request_slot;
};

struct vqx2_ctrl {
    list_link owner_link;
    list_link subscribers;
    vqx2_ctrl_handler* owner_handler;
    vqx2_ctrl** group;
    u32 group_size;
    u32 setup_done : 1;
    u32 got_new : 1;
    u32 differs : 1;
    u32 owner_only : 1;
    u32 auto_master : 1;
    u32 holds_int : 1;
    u32 holds_string : 1;
    u32 holds_store : 1;
    u32 has_dims : 1;
    u32 group_volatile : 1;
    u32 wants_notify : 1;
    u32 manual_value : 8;
    const vqx2_ctrl_driver_ops* driver_ops;
    const vqx2_ctrl_value_ops* value_ops;
    u32 id;
    const char* name;
    u32 type;
    s64 minimum, maximum, default_value;
    u32 elems, elem_size;
    u32 dims[4];
    u32 nr_of_dims;
    union {
        u64 step;
        u64 skip_mask;
    };
    union {
        const char* const* menu_names;
        const s64* menu_values;
    };
    unsigned long flags;
    void* driver_priv;
    s32 new_int;
    s32 cur_int;
    void* new_store;
    void* cur_store;
    // The one-entry cluster of a control whose id its own handler already
    // reached (its reference was never inserted).
    vqx2_ctrl* own_group;
};

struct vqx2_ctrl_desc {
    const vqx2_ctrl_driver_ops* driver_ops;
    const vqx2_ctrl_value_ops* value_ops;
    u32 id;
    const char* name;
    u32 type;
    s64 min, max;
    u64 step;
    s64 def;
    u32 dims[4];
    u32 elem_size;
    u32 flags;
    u64 skip_mask;
    const char* const* menu_names;
    const s64* menu_values;
    bool owner_only;
};

// User records of the control ioctls.
struct vqx2_qctrl_arg {
    u32 id, type;
    char name[32];
    s32 minimum, maximum, step, default_value;
    u32 flags;
    u32 reserved[2];
};
static_assert(sizeof(vqx2_qctrl_arg) == 68);

struct vqx2_qextctrl_arg {
    u32 id, type;
    char name[32];
    s64 minimum, maximum;
    u64 step;
    s64 default_value;
    u32 flags, elem_size, elems, nr_of_dims;
    u32 dims[4];
    u32 reserved[32];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(vqx2_qextctrl_arg) == 232);

struct vqx2_qmenu_arg {
    u32 id, index;
    union {
        char name[32];
        s64 value;
    } __attribute__((packed));
    u32 reserved;
} __attribute__((packed));
static_assert(sizeof(vqx2_qmenu_arg) == 44);

struct vqx2_ctrl_arg;
struct vqx2_ext_ctrls_arg;
struct vqx2_subdev;
struct vqx2_event;
struct vqx2_event_subscription;
struct vqx2_subscribed_event_ops;
struct file;
struct poll_wait_table;

extern "C" {
int vqx2_ctrl_handler_init_class(vqx2_ctrl_handler* hdl, unsigned nr_of_controls_hint);
void vqx2_ctrl_handler_free(vqx2_ctrl_handler* hdl);
int vqx2_ctrl_handler_setup(vqx2_ctrl_handler* hdl);
void vqx2_ctrl_handler_log_status(vqx2_ctrl_handler* hdl, const char* prefix);
int vqx2_ctrl_add_handler(vqx2_ctrl_handler* hdl, vqx2_ctrl_handler* add, bool (*filter)(const vqx2_ctrl*));
vqx2_ctrl* vqx2_ctrl_add_ctrl(vqx2_ctrl_handler* hdl, vqx2_ctrl* ctrl);
bool vqx2_ctrl_radio_filter(const vqx2_ctrl* ctrl);
vqx2_ctrl* vqx2_ctrl_find(vqx2_ctrl_handler* hdl, u32 id);

vqx2_ctrl* vqx2_ctrl_new_std(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, s64 min, s64 max,
                             u64 step, s64 def);
vqx2_ctrl* vqx2_ctrl_new_std_menu(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, u8 max,
                                  u64 mask, u8 def);
vqx2_ctrl* vqx2_ctrl_new_std_menu_items(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, u8 max,
                                        u64 mask, u8 def, const char* const* qmenu);
vqx2_ctrl* vqx2_ctrl_new_int_menu(vqx2_ctrl_handler* hdl, const vqx2_ctrl_driver_ops* ops, u32 id, u8 max,
                                  u8 def, const s64* qmenu_int);
vqx2_ctrl* vqx2_ctrl_new_custom(vqx2_ctrl_handler* hdl, const vqx2_ctrl_desc* cfg, void* priv);

void vqx2_ctrl_cluster(unsigned ncontrols, vqx2_ctrl** controls);
void vqx2_ctrl_auto_cluster(unsigned ncontrols, vqx2_ctrl** controls, u8 manual_val, bool set_volatile);
void vqx2_ctrl_activate(vqx2_ctrl* ctrl, bool active);
void vqx2_ctrl_grab(vqx2_ctrl* ctrl, bool grabbed);
void vqx2_ctrl_notify(vqx2_ctrl* ctrl, vqx2_ctrl_change_fn notify, void* priv);

s32 vqx2_ctrl_g_ctrl(vqx2_ctrl* ctrl);
s64 vqx2_ctrl_g_ctrl_int64(vqx2_ctrl* ctrl);
int __vqx2_ctrl_s_ctrl(vqx2_ctrl* ctrl, s32 val);
int __vqx2_ctrl_s_ctrl_int64(vqx2_ctrl* ctrl, s64 val);
int __vqx2_ctrl_s_ctrl_string(vqx2_ctrl* ctrl, const char* s);
int __vqx2_ctrl_modify_range(vqx2_ctrl* ctrl, s64 min, s64 max, u64 step, s64 def);

const char* vqx2_ctrl_get_name(u32 id);
const char* const* vqx2_ctrl_get_menu(u32 id);
const s64* vqx2_ctrl_get_int_menu(u32 id, u32* len);
void vqx2_ctrl_fill(u32 id, const char** name, u32* type, s64* min, s64* max, u64* step, s64* def, u32* flags);

// The control ioctls.
int vqx2_queryctrl(vqx2_ctrl_handler* hdl, vqx2_qctrl_arg* qc);
int vqx2_query_ext_ctrl(vqx2_ctrl_handler* hdl, vqx2_qextctrl_arg* qc);
int vqx2_querymenu(vqx2_ctrl_handler* hdl, vqx2_qmenu_arg* qm);
int vqx2_g_ctrl(vqx2_ctrl_handler* hdl, vqx2_ctrl_arg* ctrl);
int vqx2_s_ctrl(vqx2_fh* fh, vqx2_ctrl_handler* hdl, vqx2_ctrl_arg* ctrl);
int vqx2_g_ext_ctrls(vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs);
int vqx2_try_ext_ctrls(vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs);
int vqx2_s_ext_ctrls(vqx2_fh* fh, vqx2_ctrl_handler* hdl, vqx2_ext_ctrls_arg* cs);

// The same for sub-device drivers, on the sub-device's handler (setting
// without a file handle).
int vqx2_subdev_queryctrl(vqx2_subdev* sd, vqx2_qctrl_arg* qc);
int vqx2_subdev_querymenu(vqx2_subdev* sd, vqx2_qmenu_arg* qm);
int vqx2_subdev_g_ctrl(vqx2_subdev* sd, vqx2_ctrl_arg* ctrl);
int vqx2_subdev_s_ctrl(vqx2_subdev* sd, vqx2_ctrl_arg* ctrl);
int vqx2_subdev_g_ext_ctrls(vqx2_subdev* sd, vqx2_ext_ctrls_arg* cs);
int vqx2_subdev_try_ext_ctrls(vqx2_subdev* sd, vqx2_ext_ctrls_arg* cs);
int vqx2_subdev_s_ext_ctrls(vqx2_subdev* sd, vqx2_ext_ctrls_arg* cs);
// VIDIOC_LOG_STATUS helpers: the controls of the file handle or sub-device.
int vqx2_ctrl_log_status(file* f, void* fh);
int vqx2_ctrl_subdev_log_status(vqx2_subdev* sd);

// Control events.
extern const vqx2_subscribed_event_ops vqx2_ctrl_sub_ev_ops;
void vqx2_ctrl_replace(vqx2_event* old, const vqx2_event* new_);
void vqx2_ctrl_merge(const vqx2_event* old, vqx2_event* new_);
int vqx2_ctrl_subscribe_event(vqx2_fh* fh, const vqx2_event_subscription* sub);
int vqx2_ctrl_subdev_subscribe_event(vqx2_subdev* sd, vqx2_fh* fh, const vqx2_event_subscription* sub);
unsigned vqx2_ctrl_poll(file* f, poll_wait_table* wait);
}

static inline void vqx2_ctrl_lock(vqx2_ctrl* ctrl) { mutex_lock(ctrl->owner_handler->lock); }
static inline void vqx2_ctrl_unlock(vqx2_ctrl* ctrl) { mutex_unlock(ctrl->owner_handler->lock); }
static inline int vqx2_ctrl_s_ctrl(vqx2_ctrl* ctrl, s32 val) {
    vqx2_ctrl_lock(ctrl);
    int r = __vqx2_ctrl_s_ctrl(ctrl, val);
    vqx2_ctrl_unlock(ctrl);
    return r;
}
