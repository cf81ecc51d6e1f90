// The log readers: the syslog call's actions and the /dev/kmsg file.
#pragma once

#include <ulvek/types.h>

struct file_operations;

enum : int {
    SYSLOG_ACTION_CLOSE = 0,
    SYSLOG_ACTION_OPEN = 1,
    SYSLOG_ACTION_READ = 2,
    SYSLOG_ACTION_READ_ALL = 3,
    SYSLOG_ACTION_READ_CLEAR = 4,
    SYSLOG_ACTION_CLEAR = 5,
    SYSLOG_ACTION_CONSOLE_OFF = 6,
    SYSLOG_ACTION_CONSOLE_ON = 7,
    SYSLOG_ACTION_CONSOLE_LEVEL = 8,
    SYSLOG_ACTION_SIZE_UNREAD = 9,
    SYSLOG_ACTION_SIZE_BUFFER = 10,
};

// Who asks: the system call (checked each time) or /proc/kmsg (checked at open).
constexpr bool SYSLOG_FROM_READER = false;
constexpr bool SYSLOG_FROM_PROC = true;

extern "C" {
__must_check int do_syslog(int type, char* buf, int len, bool from_file);
long sys_syslog(int type, char* buf, int len);
extern int dmesg_restrict;
// The operations of /dev/kmsg (character device 1:11), for the memory devices.
extern const file_operations kmsg_fops;
}
