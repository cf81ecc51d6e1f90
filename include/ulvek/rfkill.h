// Radio kill switches: one per transmitter, registered by its driver, with
// a software and a hardware block. User space sees them as class "rfkill"
// devices and through /dev/rfkill; radio keys drive the global states.
#pragma once

#include <uapi/ulvek/rfkill.h>
#include <ulvek/types.h>

struct device;
struct rfkill;

struct rfkill_ops {
    void (*poll)(rfkill* rfkill, void* data);
    void (*query)(rfkill* rfkill, void* data);  // before every set_block
    int (*set_block)(void* data, bool blocked);
};

extern "C" {
rfkill* rfkill_alloc(const char* name, device* parent, rfkill_type type, const rfkill_ops* ops, void* ops_data);
__must_check int rfkill_register(rfkill* rfkill);
void rfkill_unregister(rfkill* rfkill);
void rfkill_destroy(rfkill* rfkill);

// The driver's view of the switch changed; each returns whether the radio
// is now blocked (set_sw_state: by either block).
bool rfkill_set_hw_state(rfkill* rfkill, bool blocked);
bool rfkill_set_sw_state(rfkill* rfkill, bool blocked);
void rfkill_set_states(rfkill* rfkill, bool sw, bool hw);
// Before registration: the driver knows the software state itself.
void rfkill_init_sw_state(rfkill* rfkill, bool blocked);
bool rfkill_blocked(rfkill* rfkill);

void rfkill_pause_polling(rfkill* rfkill);
void rfkill_resume_polling(rfkill* rfkill);

void rfkill_set_led_trigger_name(rfkill* rfkill, const char* name);
const char* rfkill_get_led_trigger_name(rfkill* rfkill);

// The global states the input handler drives; each does nothing while a
// /dev/rfkill file has disabled the handler.
void rfkill_switch_all(rfkill_type type, bool blocked);
void rfkill_epo();
void rfkill_restore_states();
void rfkill_remove_epo_lock();
bool rfkill_is_epo_lock_active();
bool rfkill_get_global_sw_state(rfkill_type type);
}
