// What the control framework's files share: the standard table and the
// steps the control ioctls build on.
#pragma once

#include <ulvek/vqx2-ctrls.h>
#include <ulvek/vqx2-dev.h>

namespace vqx2 {

// Declares the lookup, copy, validation and apply steps shared by the ioctl code and the
// framework. find_ref, cur_to_new, set_ctrl, try_or_set_cluster and update_from_auto_cluster take
// no lock, so the caller must hold it, while find_ref_lock and get_ctrl take it themselves.
constexpr u32 F_RO = VQX2_CTRL_FLAG_READ_ONLY, F_WO = VQX2_CTRL_FLAG_WRITE_ONLY, F_VOL = VQX2_CTRL_FLAG_VOLATILE,
              F_SL = VQX2_CTRL_FLAG_SLIDER, F_UPD = VQX2_CTRL_FLAG_UPDATE;

struct std_ctrl {
    u32 id;
    const char* name;
    u32 type;
    u32 flags;
    const char* const* menu;
    const s64* int_menu;
    u32 int_menu_len;
};
extern const std_ctrl std_ctrls[];
extern const unsigned std_ctrl_count;

// Change bits of control events.
constexpr u32 CH_VALUE = 0x1, CH_FLAGS = 0x2, CH_RANGE = 0x4;

vqx2_ctrl_entry* find_ref(vqx2_ctrl_handler* hdl, u32 id);
vqx2_ctrl_entry* find_ref_lock(vqx2_ctrl_handler* hdl, u32 id);
void cur_to_new(vqx2_ctrl* ctrl);
int validate_new(const vqx2_ctrl* ctrl, void* store);
int try_or_set_cluster(vqx2_fh* fh, vqx2_ctrl* master, bool set, u32 ch_flags);
int set_ctrl(vqx2_fh* fh, vqx2_ctrl* ctrl, u32 ch_flags);
int get_ctrl(vqx2_ctrl* ctrl, s64* value);
void update_from_auto_cluster(vqx2_ctrl* master);
// Both tests are false for a master without auto_master, whatever its value is.
inline bool is_cur_manual(const vqx2_ctrl* m) { return m->auto_master && m->cur_int == int(m->manual_value); }
inline bool is_new_manual(const vqx2_ctrl* m) { return m->auto_master && m->new_int == int(m->manual_value); }
// If f has several bits, one match is enough.
inline bool has_flag(const vqx2_ctrl* c, u32 f) { return c->flags & f; }

}  // namespace vqx2
