// The kernel log.
//
// A message may start with KERN_SOH and a level digit ('0' emergency to
// '7' debug, 'd' default); a message without that prefix continues an
// unfinished line or takes the default level.
#pragma once

#include <stdarg.h>

#include <ulvek/compiler.h>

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

extern "C" {
__printf(1, 2) int printk(const char* fmt, ...);
int vprintk(const char* fmt, va_list args);

// console_printk[0] is the console log level: messages below it reach the console.
extern int console_printk[4];
#define console_loglevel (console_printk[0])

// Early output, before any console is registered (set by the platform).
extern void (*early_console_write)(const char* s, unsigned int n);
void register_early_console(void (*write)(const char* s, unsigned int n));

// Moves the log into a buffer sized by "log_buf_len=".
void setup_log_buf(int early);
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
