// Timers on the jiffies wheel.
#pragma once

#include <ulvek/jiffies.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct tvec_base;

struct timer_list {
    list_link link;  // next is null while the timer is not pending
    unsigned long expiry;
    unsigned long base_flags;  // owning base in the upper 30 bits, WHEEL_* below
    void (*callback)(unsigned long);
    unsigned long callback_data;
    int slack;
};

enum : unsigned long {
    WHEEL_DEFERRABLE = 1,
    WHEEL_IRQ_SAFE = 2,
    WHEEL_FLAG_MASK = 3,
};

#define TIMEOUT_FOREVER 0x7fffffffL

extern "C" {
void init_timer_key(timer_list* timer, unsigned int flags, const char* name, void* key);
void set_timer_slack(timer_list* timer, int slack_jiffies);
int mod_timer(timer_list* timer, unsigned long expires);
int mod_timer_pending(timer_list* timer, unsigned long expires);
int mod_timer_pinned(timer_list* timer, unsigned long expires);
void add_timer(timer_list* timer);
void add_timer_on(timer_list* timer, int cpu);
int del_timer(timer_list* timer);
int try_to_del_timer_sync(timer_list* timer);
int del_timer_sync(timer_list* timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

void update_process_times(int user_tick);
void run_local_timers();
int init_timers_cpu(int cpu);
}

static inline void init_timer(timer_list* t) { init_timer_key(t, 0, nullptr, nullptr); }
static inline void setup_timer(timer_list* t, void (*fn)(unsigned long), unsigned long data) {
    init_timer(t);
    t->callback = fn;
    t->callback_data = data;
}
static inline bool timer_pending(const timer_list* t) { return t->link.next != nullptr; }
