// How often a text stands in the kernel log (what syslog's read-all gives:
// the newest 16 KiB at most), for tests that check what the kernel printed.
#pragma once

#include <asm/uaccess.h>
#include <ulvek/string.h>
#include <ulvek/syslog.h>

inline int log_count(const char* needle) {
    static char text[16385];
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, text, sizeof(text) - 1, SYSLOG_FROM_READER);
    set_fs(fs);
    int count = 0;
    if (n > 0) {
        text[n] = '\0';
        for (const char* p = text; (p = strstr(p, needle)) != nullptr; p++) count++;
    }
    return count;
}
