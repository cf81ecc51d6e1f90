// How often a text stands in the kernel log (what syslog's read-all gives:
// the newest 16 KiB at most), for tests that check what the kernel printed.
#pragma once

#include <asm/uaccess.h>
#include <ulvek/string.h>
#include <ulvek/syslog.h>

// The counts are of a sliding window: compare two of them only when little
// was printed between, or count after a mark of the test's own.
inline int log_count(const char* needle, const char* after_mark = nullptr) {
    static char text[16385];
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, text, sizeof(text) - 1, SYSLOG_FROM_READER);
    set_fs(fs);
    if (n <= 0) return after_mark ? -1 : 0;
    text[n] = '\0';
    const char* from = text;
    if (after_mark) {
        const char* m = nullptr;
        for (const char* p = text; (p = strstr(p, after_mark)) != nullptr; p++) m = p;
        if (!m) return -1;  // the mark has left the window
        from = m + strlen(after_mark);
    }
    int count = 0;
    for (const char* p = from; (p = strstr(p, needle)) != nullptr; p++) count++;
    return count;
}
