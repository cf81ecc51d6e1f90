// The LED class: each LED a device under /sys/class/leds with its level,
// software blinking, and triggers that event sources use to drive the LEDs
// attached to them.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rwlock.h>
#include <ulvek/rwsem.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

// Forward declarations are enough because the structures below hold only pointers to these types;
// led_classdev and led_trigger also refer to each other.
struct attribute_group;
struct device;
struct led_trigger;

// Named points on a 0 to 255 scale, not the only legal levels: the fields and calls below take a
// plain unsigned, and each LED has its own max_brightness.
enum led_brightness : unsigned { LED_OFF = 0, LED_HALF = 127, LED_FULL = 255 };

// led_classdev flags.
constexpr u32 LED_SUSPENDED = 1u << 0;
// The flags from here on start at bit 16, apart from LED_SUSPENDED in bit 0. New ones must not
// reuse a bit, since they all share the one flags word.
constexpr u32 LED_CORE_SUSPENDRESUME = 1u << 16;
constexpr u32 LED_BLINK_ONESHOT = 1u << 17;
constexpr u32 LED_BLINK_ONESHOT_STOP = 1u << 18;
constexpr u32 LED_BLINK_INVERT = 1u << 19;
constexpr u32 LED_SYSFS_DISABLE = 1u << 20;
constexpr u32 SET_BRIGHTNESS_ASYNC = 1u << 21;
constexpr u32 SET_BRIGHTNESS_SYNC = 1u << 22;

// The blink timer, the work item and the list links are embedded, so the structure must stay
// allocated until the timer and work are idle and it is off both lists.
struct led_classdev {
    const char* name;
    unsigned brightness;
    unsigned max_brightness;
    u32 flags;
    void (*brightness_set)(led_classdev* led, unsigned level);  // must not sleep
    int (*brightness_set_sync)(led_classdev* led, unsigned level);
    int (*brightness_get)(led_classdev* led);
    // The delays are passed by pointer, so the callback can change the values its caller sees.
    int (*blink_set)(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off);
    device* dev;
    const attribute_group** groups;
    list_link node;  // on leds_list
    const char* default_trigger;
    unsigned long blink_delay_on, blink_delay_off;
    timer_list blink_timer;
    unsigned blink_brightness;
    void (*flash_resume)(led_classdev* led);
    work_item set_brightness_work;
    unsigned delayed_set_value;
    // A sleeping lock, so it cannot be taken from a timer or interrupt handler, nor while a
    // trigger's leddev_list_lock is held; code that needs both takes this one first.
    rw_semaphore trigger_lock;  // guards: trigger, trig_list
    led_trigger* trigger;
    // The LED's link in its trigger's led_cdevs list. There is just one, so an LED can be attached
    // to at most one trigger at a time and must leave the old list before joining another.
    list_link trig_list;
    mutex led_access;  // serialises the sysfs writers
};

struct led_trigger {
    const char* name;
    void (*activate)(led_classdev* led);
    void (*deactivate)(led_classdev* led);
    // Code holding this lock must not sleep, which also applies to any LED callback made while
    // walking the list.
    rwlock leddev_list_lock;  // guards: led_cdevs
    list_link led_cdevs;
    list_link next_trig;  // on trigger_list
};

extern "C" {
__must_check int led_classdev_register(device* parent, led_classdev* led);
void led_classdev_unregister(led_classdev* led);
void led_classdev_suspend(led_classdev* led);
void led_classdev_resume(led_classdev* led);
void led_set_brightness(led_classdev* led, unsigned level);
int led_update_brightness(led_classdev* led);
void led_blink_set(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off);
void led_blink_set_oneshot(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off, int invert);
void led_stop_software_blink(led_classdev* led);
void led_sysfs_disable(led_classdev* led);
void led_sysfs_enable(led_classdev* led);

__must_check int led_trigger_register(led_trigger* trig);
void led_trigger_unregister(led_trigger* trig);
// Returns nothing, so the trigger can only be handed back through tp;
// led_trigger_unregister_simple takes that pointer itself.
void led_trigger_register_simple(const char* name, led_trigger** tp);
void led_trigger_unregister_simple(led_trigger* trig);
void led_trigger_rename_static(const char* name, led_trigger* trig);
void led_trigger_event(led_trigger* trig, unsigned level);
void led_trigger_blink(led_trigger* trig, unsigned long* delay_on, unsigned long* delay_off);
void led_trigger_blink_oneshot(led_trigger* trig, unsigned long* delay_on, unsigned long* delay_off, int invert);
// Caller holds led->trigger_lock for writing.
void led_trigger_set(led_classdev* led, led_trigger* trig);
void led_trigger_remove(led_classdev* led);
void led_trigger_set_default(led_classdev* led);
}

// Takes no lock, so the answer is a snapshot that holds only while the caller keeps others from
// changing flags.
static inline bool led_sysfs_is_disabled(const led_classdev* led) { return led->flags & LED_SYSFS_DISABLE; }
