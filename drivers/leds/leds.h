// What the LED class, core and triggers share inside drivers/leds.
#pragma once

#include <ulvek/leds.h>

// Sets the level now (asynchronous or synchronous setter), capped at the maximum.
void led_apply_brightness(led_classdev* led, unsigned level);
void led_set_brightness_work(work_item* w);
void led_timer_function(unsigned long data);

extern rw_semaphore leds_list_lock;  // guards: leds_list
extern list_link leds_list;
extern rw_semaphore triggers_list_lock;  // guards: trigger_list
extern list_link trigger_list;

extern const struct attribute_group led_trigger_group;
