// LED levels and software blinking: a timer alternates the LED between off
// and its blink level; level changes that must stop blinking go through a
// work item, since they may come from atomic context.
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/leds.h>

#include "leds.h"

namespace {

constexpr unsigned long DEFAULT_BLINK_MS = 500;

unsigned capped(led_classdev* led, unsigned level) { return level < led->max_brightness ? level : led->max_brightness; }

// The hardware setter, unless the LED sleeps with the system.
void write_level(led_classdev* led, unsigned level) {
    if (!(led->flags & LED_SUSPENDED)) led->brightness_set(led, level);
}

void set_soft(led_classdev* led, unsigned level) {
    led->brightness = capped(led, level);
    write_level(led, led->brightness);
}

void led_blink_setup(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off) {
    if (!(led->flags & LED_BLINK_ONESHOT) && led->blink_set && !led->blink_set(led, delay_on, delay_off)) return;
    if (!*delay_on && !*delay_off) *delay_on = *delay_off = DEFAULT_BLINK_MS;
    unsigned current = led->brightness;
    if (current) led->blink_brightness = current;
    if (!led->blink_brightness) led->blink_brightness = led->max_brightness;
    led->blink_delay_on = *delay_on;
    led->blink_delay_off = *delay_off;
    if (!*delay_on) {
        set_soft(led, LED_OFF);
        return;
    }
    if (!*delay_off) {
        set_soft(led, led->blink_brightness);
        return;
    }
    mod_timer(&led->blink_timer, jiffies + 1);
}

}  // namespace

void led_apply_brightness(led_classdev* led, unsigned level) {
    if (led->flags & SET_BRIGHTNESS_ASYNC) {
        set_soft(led, level);
    } else if (led->flags & SET_BRIGHTNESS_SYNC) {
        led->brightness = capped(led, level);
        if (!(led->flags & LED_SUSPENDED) && led->brightness_set_sync)
            ignore_result(led->brightness_set_sync(led, led->brightness));
    }
}

void led_timer_function(unsigned long data) {
    auto* led = reinterpret_cast<led_classdev*>(data);
    if (!led->blink_delay_on || !led->blink_delay_off) {
        set_soft(led, LED_OFF);
        return;
    }
    if (led->flags & LED_BLINK_ONESHOT_STOP) {
        led->flags &= ~LED_BLINK_ONESHOT_STOP;
        return;
    }
    unsigned long delay;
    if (led->brightness) {
        led->blink_brightness = led->brightness;
        led->brightness = LED_OFF;
        write_level(led, LED_OFF);
        delay = led->blink_delay_off;
        // One full cycle ends once the LED went off (on, when inverted).
        if ((led->flags & LED_BLINK_ONESHOT) && !(led->flags & LED_BLINK_INVERT))
            led->flags |= LED_BLINK_ONESHOT_STOP;
    } else {
        led->brightness = capped(led, led->blink_brightness);
        write_level(led, led->brightness);
        delay = led->blink_delay_on;
        if ((led->flags & LED_BLINK_ONESHOT) && (led->flags & LED_BLINK_INVERT))
            led->flags |= LED_BLINK_ONESHOT_STOP;
    }
    mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies(static_cast<unsigned>(delay)));
}

void led_set_brightness_work(work_item* w) {
    auto* led = container_of(w, led_classdev, set_brightness_work);
    led_stop_software_blink(led);
    led_apply_brightness(led, led->delayed_set_value);
}

void led_set_brightness(led_classdev* led, unsigned level) {
    if (led->blink_delay_on || led->blink_delay_off) {
        led->delayed_set_value = level;
        schedule_work(&led->set_brightness_work);
        return;
    }
    led_apply_brightness(led, level);
}
EXPORT_SYMBOL(led_set_brightness);

int led_update_brightness(led_classdev* led) {
    if (!led->brightness_get) return 0;
    int ret = led->brightness_get(led);
    if (ret < 0) return ret;
    led->brightness = static_cast<unsigned>(ret);
    return 0;
}
EXPORT_SYMBOL(led_update_brightness);

void led_blink_set(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off) {
    del_timer_sync(&led->blink_timer);
    led->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
    led_blink_setup(led, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set);

void led_blink_set_oneshot(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off, int invert) {
    if ((led->flags & LED_BLINK_ONESHOT) && timer_pending(&led->blink_timer)) return;
    led->flags |= LED_BLINK_ONESHOT;
    led->flags &= ~LED_BLINK_ONESHOT_STOP;
    if (invert)
        led->flags |= LED_BLINK_INVERT;
    else
        led->flags &= ~LED_BLINK_INVERT;
    led_blink_setup(led, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set_oneshot);

void led_stop_software_blink(led_classdev* led) {
    del_timer_sync(&led->blink_timer);
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
}
EXPORT_SYMBOL(led_stop_software_blink);

void led_sysfs_disable(led_classdev* led) { led->flags |= LED_SYSFS_DISABLE; }
EXPORT_SYMBOL(led_sysfs_disable);
void led_sysfs_enable(led_classdev* led) { led->flags &= ~LED_SYSFS_DISABLE; }
EXPORT_SYMBOL(led_sysfs_enable);
