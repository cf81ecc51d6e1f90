// Interrupts, time and the deferred-work start-up steps.
#pragma once

extern "C" {
void early_irq_init();
void init_IRQ();
void tick_init();
void init_timers();
void hrtimers_init();
void softirq_init();
void timekeeping_init();
void time_init();
void call_function_init();
void rcu_init();
void rcu_scheduler_starting();
}
