// Names of USB speeds, device states and OTG states for messages.
#include <ulvek/export.h>
#include <ulvek/usb.h>

// Turns numeric codes into fixed strings by table lookup. The value itself is the table index, so
// the entries must stay in the order of the numbers; a value outside the table gives a fallback
// string, so callers can print any int.
const char* usb_speed_string(int speed) {
    static constexpr const char* names[] = {"UNKNOWN", "low-speed", "full-speed", "high-speed", "wireless",
                                            "super-speed"};
    return speed >= 0 && speed < int(sizeof names / sizeof names[0]) ? names[speed] : names[0];
}
EXPORT_SYMBOL(usb_speed_string);

const char* usb_state_string(int state) {
    static constexpr const char* names[] = {"not attached", "attached", "powered",    "reconnecting", "unauthenticated",
                                            "default",      "addressed", "configured", "suspended"};
    return state >= 0 && state < int(sizeof names / sizeof names[0]) ? names[state] : "UNKNOWN";
}
EXPORT_SYMBOL(usb_state_string);

const char* usb_otg_state_string(int state) {
    static constexpr const char* names[] = {nullptr,    "b_idle",       "b_srp_init", "b_peripheral", "b_wait_acon",
                                            "b_host",   "a_idle",       "a_wait_vrise", "a_wait_bcon", "a_host",
                                            "a_suspend", "a_peripheral", "a_wait_vfall", "a_vbus_err"};
    // Slot 0 of this table is a null pointer, so the test starts at 1: state 0 gives "UNDEFINED"
    // and never reaches a format string as null.
    return state >= 1 && state < int(sizeof names / sizeof names[0]) ? names[state] : "UNDEFINED";
}
EXPORT_SYMBOL(usb_otg_state_string);
