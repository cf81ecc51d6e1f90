// The memory statistics files: vmstat, buddyinfo, pagetypeinfo, zoneinfo,
// slabinfo and vmallocinfo. The memory code formats each text into a
// buffer; a text that does not fit is formatted again into a larger one.
#include <asm/uaccess.h>
#include <ulvek/init.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>
#include <ulvek/vmstat.h>

#include "internal.h"

namespace {

using text_fn = size_t (*)(char* buf, size_t size);

template <text_fn Text>
int show_text(seq_file* m, void*) {
    size_t room = m->size - m->count;
    size_t need = Text(m->buf + m->count, room);
    // The whole text or nothing: an overflow makes the reader retry larger.
    m->count = need < room ? m->count + need : m->size;
    return 0;
}

template <text_fn Text>
using text_file = single_show_file<show_text<Text>>;

ssize_t slabinfo_write_file(file*, const char* buffer, size_t count, loff_t*) {
    char kbuf[129];
    if (count > 128) return -EINVAL;
    if (copy_from_user(kbuf, buffer, count)) return -EFAULT;
    long res = slabinfo_write(kbuf, count);
    return res < 0 ? res : static_cast<ssize_t>(count);
}

constexpr file_operations slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = slabinfo_write_file,
    .open = text_file<slabinfo_show>::open,
    .release = single_release,
};

int __init proc_mm_stats_init() {
    proc_create("buddyinfo", 0444, nullptr, &text_file<buddyinfo_show>::fops);
    proc_create("pagetypeinfo", 0444, nullptr, &text_file<pagetypeinfo_show>::fops);
    proc_create("vmstat", 0444, nullptr, &text_file<vmstat_show>::fops);
    proc_create("zoneinfo", 0444, nullptr, &text_file<zoneinfo_show>::fops);
    proc_create("slabinfo", 0600, nullptr, &slabinfo_operations);
    proc_create("vmallocinfo", 0400, nullptr, &text_file<vmallocinfo_show>::fops);
    return 0;
}

}  // namespace

device_initcall(proc_mm_stats_init);
