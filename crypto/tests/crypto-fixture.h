// Shared helpers of the crypto suites: /proc/crypto read whole, and a walk
// of the registry for an entry by name.
#pragma once

#include <ulvek/crypto.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

// /proc/crypto's text (NUL-terminated, kfree it), or null.
static inline char* read_proc_crypto() {
    sysfs_files proc("/crypto-proc", "proc");
    if (!proc.mounted()) return nullptr;
    constexpr size_t kSize = 32768;
    auto* text = static_cast<char*>(kzalloc(kSize, GFP_KERNEL));
    if (!text) return nullptr;
    long fd = sys_openat(AT_FDCWD, "/crypto-proc/crypto", O_RDONLY, 0);
    size_t used = 0;
    if (fd >= 0) {
        long n;
        while (used < kSize - 1 && (n = sys_read(static_cast<unsigned>(fd), text + used, kSize - 1 - used)) > 0)
            used += n;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    text[used] = 0;
    return text;
}

// The first /proc/crypto record (up to its empty line) whose driver is
// `driver` and that holds `needle` (when given), copied into out; false
// when there is none.
static inline bool proc_crypto_record(const char* text, const char* driver, char* out, size_t n,
                                      const char* needle = nullptr) {
    char key[96];
    snprintf(key, sizeof key, "driver       : %s\n", driver);
    for (const char* d = strstr(text, key); d; d = strstr(d + 1, key)) {
        const char* start = d;
        while (start > text && !(start[-1] == '\n' && start - 1 > text && start[-2] == '\n')) start--;
        const char* end = strstr(d, "\n\n");
        if (!end) return false;
        size_t len = end + 1 - start;
        if (len >= n) return false;
        memcpy(out, start, len);
        out[len] = 0;
        if (!needle || strstr(out, needle)) return true;
    }
    return false;
}

// Whether any registry entry (larvals included) carries this name.
static inline bool crypto_registry_has(const char* name) {
    bool found = false;
    crypto_alg* q;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, alg_list) found |= !strcmp(q->name, name);
    up_read(&crypto_alg_sem);
    return found;
}
