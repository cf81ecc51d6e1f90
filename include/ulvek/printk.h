// The kernel log.
//
// A message may start with KERN_SOH and a level digit ('0' emergency to
// '7' debug, 'd' default); a message without that prefix continues an
// unfinished line or takes the default level.
#pragma once

#include <stdarg.h>

#include <ulvek/compiler.h>
#include <ulvek/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT ""

#define LOGLEVEL_DEFAULT 4     // level of messages without a prefix
#define CONSOLE_LOGLEVEL_DEFAULT 7

#define LOGLEVEL_SCHED (-2)  // from the scheduler: store only, the console follows later

extern "C" {
__printf(1, 2) int printk(const char* fmt, ...);
int vprintk(const char* fmt, va_list args);
int vprintk_default(const char* fmt, va_list args);
// Stores one message (facility, level or -1 for its prefix, structured
// dictionary); returns the text bytes stored.
int vprintk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, va_list args);
__printf(5, 6) int printk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, ...);
// For the scheduler and time code, which must not take the console lock.
__printf(1, 2) int printk_deferred(const char* fmt, ...);
// Wakes the log readers (from an interrupt-context work item).
void wake_up_klogd();

// Milliseconds printk waits before storing each message (kernel.printk_delay).
extern int printk_delay_msec;
// The shared limit of rate-limited messages: 10 per 5 seconds by default.
extern struct rate_limit_state printk_ratelimit_state;
// True while a rate-limited message may still be printed.
int __printk_ratelimit(const char* func);
bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs);
// What stack dumps print as "Hardware name".
extern char dump_stack_arch_desc_str[128];
__printf(1, 2) void dump_stack_set_arch_desc(const char* fmt, ...);

// console_printk: console level (records below it reach the consoles),
// default message level, lowest console level, default console level.
extern int console_printk[4];
#define console_level (console_printk[0])
#define default_msg_level (console_printk[1])
#define min_console_level (console_printk[2])
#define default_console_level (console_printk[3])

// The platform's early output; registered as a boot console. A test may
// set the hook after boot to capture what the consoles would print.
extern void (*early_console_write)(const char* s, unsigned int n);
void register_early_console(void (*write)(const char* s, unsigned int n));

// Moves the log into a buffer sized by "log_buf_len=".
void setup_log_buf(int early);
char* log_buf_addr_get();
u32 log_buf_len_get();
}

#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
