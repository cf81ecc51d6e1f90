// The HID debugging files: for every connected device a debugfs directory
// hid/BUS:VENDOR:PRODUCT.ID with "rdesc" (the report descriptor's bytes,
// the parsed reports and fields, and the usages' input mapping) and
// "events" (a live text stream of received reports and usage values).
#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/hid.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/input.h>

#include "hid-debug.h"

namespace {

constexpr unsigned HID_DEBUG_BUFSIZE = 512;

struct hid_debug_reader {
    char buf[HID_DEBUG_BUFSIZE];
    unsigned head, tail;  // guards: the device's debug_list_lock
    hid_device* hdev;     // guards: debug_lock; null once the device went
    list_link node;
    ::mutex read_mutex;
    waitqueue_head wait;  // the reader's own, so that it outlives the device
};

// Opens of the files and their removal meet here: a file's device is
// reached only while it is still registered, so an open racing with the
// removal never touches a device that is gone.
constinit DEFINE_MUTEX(debug_lock);  // guards: debug_root, registered devices' debug, readers' hdev
constinit dentry* debug_root;

const char* const kReportTypes[] = {"INPUT", "OUTPUT", "FEATURE"};
const char* const kUnitSystems[] = {"None", "SI Linear", "SI Rotation", "English Linear", "English Rotation"};
const char* const kUnits[5][8] = {
    {"None", "None", "None", "None", "None", "None", "None", "None"},
    {"None", "Centimeter", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
    {"None", "Radians", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
    {"None", "Inch", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
    {"None", "Degrees", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
};

const char* event_type_name(unsigned type) {
    switch (type) {
    case EV_SYN: return "Sync";
    case EV_KEY: return "Key";
    case EV_REL: return "Relative";
    case EV_ABS: return "Absolute";
    case EV_MSC: return "Misc";
    case EV_LED: return "LED";
    case EV_SND: return "Sound";
    case EV_REP: return "Repeat";
    case EV_FF: return "ForceFeedback";
    case EV_PWR: return "Power";
    case EV_FF_STATUS: return "ForceFeedbackStatus";
    }
    return nullptr;
}

const char* lookup(const hid_names::name_entry* names, unsigned count, unsigned id) {
    for (unsigned i = 0; i < count; ++i)
        if (names[i].id == id) return names[i].name;
    return nullptr;
}

const char* event_code_name(unsigned type, unsigned code) {
    unsigned n;
    const hid_names::code_table* t = hid_names::code_tables(&n);
    for (unsigned i = 0; i < n; ++i)
        if (t[i].type == type) return lookup(t[i].names, t[i].count, code);
    return nullptr;
}

using text = hid_debug_text;

__printf(2, 3) void put(text* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char piece[160];
    int n = vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0 || t->failed) return;
    size_t len = min(size_t(n), sizeof piece - 1);
    if (t->len + len + 1 > t->cap) {
        size_t cap = max(t->cap * 2, t->len + len + 1);
        char* bigger = static_cast<char*>(krealloc(t->buf, cap, GFP_KERNEL));
        if (!bigger) {
            t->failed = true;
            return;
        }
        t->buf = bigger;
        t->cap = cap;
    }
    memcpy(t->buf + t->len, piece, len);
    t->len += len;
    t->buf[t->len] = 0;
}

// "Page.Usage": the names where the tables have them, else hexadecimal.
void resolve_usage(unsigned usage, char* out, size_t size) {
    unsigned n;
    const hid_names::page_table* pages = hid_names::pages(&n);
    const unsigned page = usage >> 16, id = usage & 0xffff;
    for (unsigned i = 0; i < n; ++i) {
        if (pages[i].page != page) continue;
        const char* name = lookup(pages[i].usages, pages[i].count, id);
        if (name) snprintf(out, size, "%s.%s", pages[i].name, name);
        else snprintf(out, size, "%s.%04x", pages[i].name, id);
        return;
    }
    snprintf(out, size, "%04x.%04x", page, id);
}

void put_usage(text* t, unsigned usage) {
    char name[96];
    resolve_usage(usage, name, sizeof name);
    put(t, "%s", name);
}

}  // namespace

char* hid_resolv_usage(unsigned usage, hid_debug_text* sink) {
    if (sink) {
        put_usage(sink, usage);
        return nullptr;
    }
    // Callers may be in the report path.
    auto* buf = static_cast<char*>(kzalloc(HID_DEBUG_BUFSIZE, GFP_ATOMIC));
    if (!buf) {
        pr_err("hid: error allocating HID debug buffer\n");
        return nullptr;
    }
    resolve_usage(usage, buf, HID_DEBUG_BUFSIZE);
    return buf;
}
EXPORT_SYMBOL_GPL(hid_resolv_usage);

void hid_dump_field(const hid_field* f, int n, hid_debug_text* t) {
    static constexpr const char* kCollections[] = {"Physical", "Logical", "Application"};
    const unsigned usages[] = {f->physical, f->logical, f->application};
    for (unsigned k = 0; k < 3; ++k) {
        if (!usages[k]) continue;
        put(t, "%*s%s(", n, "", kCollections[k]);
        put_usage(t, usages[k]);
        put(t, ")\n");
    }
    put(t, "%*sUsage(%d)\n", n, "", f->maxusage);
    for (unsigned j = 0; j < f->maxusage; ++j) {
        put(t, "%*s", n + 2, "");
        put_usage(t, f->usage[j].hid);
        put(t, "\n");
    }
    if (f->logical_minimum != f->logical_maximum) {
        put(t, "%*sLogical Minimum(%d)\n", n, "", f->logical_minimum);
        put(t, "%*sLogical Maximum(%d)\n", n, "", f->logical_maximum);
    }
    if (f->physical_minimum != f->physical_maximum) {
        put(t, "%*sPhysical Minimum(%d)\n", n, "", f->physical_minimum);
        put(t, "%*sPhysical Maximum(%d)\n", n, "", f->physical_maximum);
    }
    if (f->unit_exponent) put(t, "%*sUnit Exponent(%d)\n", n, "", f->unit_exponent);
    if (f->unit) {
        const unsigned sys = f->unit & 0xf;
        if (sys > 4) {
            put(t, "%*sUnit(Invalid)\n", n, "");
        } else {
            put(t, "%*sUnit(%s : ", n, "", kUnitSystems[sys]);
            bool first = true;
            for (unsigned pos = 1; pos < 8; ++pos) {
                const unsigned nibble = (f->unit >> (4 * pos)) & 0xf;
                if (!nibble) continue;
                put(t, "%s%s", first ? "" : "*", kUnits[sys][pos]);
                if (nibble != 1) put(t, "^%d", nibble >= 8 ? int(nibble) - 16 : int(nibble));
                first = false;
            }
            put(t, ")\n");
        }
    }
    put(t, "%*sReport Size(%u)\n", n, "", f->report_size);
    put(t, "%*sReport Count(%u)\n", n, "", f->report_count);
    put(t, "%*sReport Offset(%u)\n", n, "", f->report_offset);
    static constexpr const char* kFlags[] = {"Wrap ", "NonLinear ", "NoPreferredState ", "NullState ", "Volatile ",
                                             "BufferedByte "};
    put(t, "%*sFlags( %s%s%s", n, "", f->flags & HID_MAIN_ITEM_CONSTANT ? "Constant " : "",
        f->flags & HID_MAIN_ITEM_VARIABLE ? "Variable " : "Array ",
        f->flags & HID_MAIN_ITEM_RELATIVE ? "Relative " : "Absolute ");
    for (unsigned b = 0; b < 6; ++b)
        if (f->flags & (0x8u << b)) put(t, "%s", kFlags[b]);
    put(t, ")\n");
}
EXPORT_SYMBOL_GPL(hid_dump_field);

void hid_dump_device(hid_device* hdev, hid_debug_text* t) {
    for (unsigned type = 0; type < HID_REPORT_TYPES; ++type) {
        hid_report* report;
        list_for_each_entry(report, &hdev->report_lists[type].report_list, list) {
            put(t, "  %s", kReportTypes[type]);
            if (report->id) put(t, "(%d)", report->id);
            put(t, "[%s]\n", kReportTypes[report->type]);
            for (unsigned k = 0; k < report->field_count; ++k) {
                put(t, "    Field(%d)\n", k);
                hid_dump_field(report->field[k], 6, t);
            }
        }
    }
}
EXPORT_SYMBOL_GPL(hid_dump_device);

namespace {

void dump_rdesc(text* t, hid_device* hdev) {
    const u8* desc = hdev->rdesc ? hdev->rdesc : hdev->orig_desc;
    const unsigned size = hdev->rdesc ? hdev->rsize : hdev->orig_desc_size;
    for (unsigned i = 0; i < size; ++i) put(t, "%02x ", desc[i]);
    put(t, "\n\n");
    hid_dump_device(hdev, t);
    put(t, "\n");
    for (unsigned type = HID_INPUT_REPORT; type <= HID_OUTPUT_REPORT; ++type) {
        hid_report* report;
        list_for_each_entry(report, &hdev->report_lists[type].report_list, list) {
            for (unsigned k = 0; k < report->field_count; ++k) {
                const hid_field* f = report->field[k];
                for (unsigned j = 0; j < f->maxusage; ++j) {
                    const hid_usage& u = f->usage[j];
                    const char* tn = u.type ? event_type_name(u.type) : nullptr;
                    const char* cn = tn ? event_code_name(u.type, u.code) : nullptr;
                    put_usage(t, u.hid);
                    put(t, " ---> %s.%s\n", tn ? tn : "?", cn ? cn : "?");
                }
            }
        }
    }
}

// The files' device while it is registered, else null. Caller holds debug_lock.
hid_device* live(inode* i) {
    auto* hdev = static_cast<hid_device*>(i->i_private);
    return hdev && read_once(hdev->debug) ? hdev : nullptr;
}

int rdesc_open(inode* i, file* f) {
    text t = {};
    {
        mutex_guard guard(&debug_lock);
        hid_device* hdev = live(i);
        if (!hdev) return -ENODEV;
        dump_rdesc(&t, hdev);
    }
    if (t.failed || !t.buf) {
        kfree(t.buf);
        return -ENOMEM;
    }
    f->private_data = t.buf;
    return 0;
}

ssize_t rdesc_read(file* f, char* buf, size_t count, loff_t* pos) {
    const char* s = static_cast<const char*>(f->private_data);
    return simple_read_from_buffer(buf, count, pos, s, strlen(s));
}

int rdesc_release(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

int events_open(inode* i, file* f) {
    auto* r = static_cast<hid_debug_reader*>(kzalloc(sizeof(hid_debug_reader), GFP_KERNEL));
    if (!r) return -ENOMEM;
    mutex_init(&r->read_mutex);
    init_waitqueue_head(&r->wait);
    mutex_guard guard(&debug_lock);
    hid_device* hdev = live(i);
    if (!hdev) {
        kfree(r);
        return -ENODEV;
    }
    r->hdev = hdev;
    {
        spin_irqsave_guard lock(&hdev->debug_list_lock);
        list_add_tail(&r->node, &hdev->debug_list);
    }
    f->private_data = r;
    return 0;
}

bool has_text(hid_debug_reader* r) { return read_once(r->head) != read_once(r->tail); }

// Takes up to `count` buffered characters; the rest stay for the next read.
ssize_t events_read(file* f, char* buf, size_t count, loff_t*) {
    auto* r = static_cast<hid_debug_reader*>(f->private_data);
    mutex_guard guard(&r->read_mutex);
    char out[HID_DEBUG_BUFSIZE];
    size_t n = 0;
    for (;;) {
        bool gone;
        {
            mutex_guard lock(&debug_lock);
            gone = !r->hdev;
            if (!gone) {
                spin_irqsave_guard ring(&r->hdev->debug_list_lock);
                while (r->head != r->tail && n < count) {
                    out[n++] = r->buf[r->head];
                    r->head = (r->head + 1) % HID_DEBUG_BUFSIZE;
                }
            }
        }
        if (n || !count) break;
        if (f->f_flags & O_NONBLOCK) return -EAGAIN;
        if (signal_pending(current)) return -ERESTARTSYS;
        if (gone) return -EIO;
        if (wait_event_interruptible(r->wait, has_text(r) || !read_once(r->hdev))) return -ERESTARTSYS;
    }
    return copy_to_user(buf, out, n) ? -EFAULT : ssize_t(n);
}

unsigned events_poll(file* f, poll_wait_table* wait) {
    auto* r = static_cast<hid_debug_reader*>(f->private_data);
    poll_wait(f, &r->wait, wait);
    if (has_text(r)) return POLLIN | POLLRDNORM;
    if (!read_once(r->hdev)) return POLLERR | POLLHUP;
    return 0;
}

int events_release(inode*, file* f) {
    auto* r = static_cast<hid_debug_reader*>(f->private_data);
    {
        mutex_guard guard(&debug_lock);
        if (r->hdev) {
            spin_irqsave_guard lock(&r->hdev->debug_list_lock);
            list_del(&r->node);
        }
    }
    kfree(r);
    return 0;
}

const file_operations rdesc_fops = {
    .read = rdesc_read,
    .open = rdesc_open,
    .release = rdesc_release,
};

const file_operations events_fops = {
    .read = events_read,
    .poll = events_poll,
    .open = events_open,
    .release = events_release,
};

}  // namespace

void hid_debug_register(hid_device* hdev) {
    mutex_guard guard(&debug_lock);
    if (!debug_root) debug_root = debugfs_create_dir("hid", nullptr);
    if (!debug_root) return;
    char name[32];
    snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor & 0xffff, hdev->product & 0xffff,
             hdev->seq & 0xffff);
    hdev->debug_dir = debugfs_create_dir(name, debug_root);
    if (!hdev->debug_dir) return;
    debugfs_create_file("rdesc", 0400, hdev->debug_dir, hdev, &rdesc_fops);
    debugfs_create_file("events", 0400, hdev->debug_dir, hdev, &events_fops);
    hdev->debug = 1;
}

void hid_debug_unregister(hid_device* hdev) {
    mutex_guard guard(&debug_lock);
    if (!hdev->debug_dir) return;
    hdev->debug = 0;
    {
        spin_irqsave_guard lock(&hdev->debug_list_lock);
        hid_debug_reader *r, *next;
        list_for_each_entry_safe(r, next, &hdev->debug_list, node) {
            list_del_init(&r->node);
            write_once(r->hdev, static_cast<hid_device*>(nullptr));
            wake_up_interruptible(&r->wait);
        }
    }
    debugfs_remove_recursive(hdev->debug_dir);
    hdev->debug_dir = nullptr;
}

// Appends to every reader's ring; a reader that fell behind loses its
// oldest text, never the order of what it keeps.
void hid_debug_event(hid_device* hdev, const char* text) {
    spin_irqsave_guard lock(&hdev->debug_list_lock);
    hid_debug_reader* r;
    list_for_each_entry(r, &hdev->debug_list, node) {
        for (const char* c = text; *c; ++c) {
            r->buf[r->tail] = *c;
            r->tail = (r->tail + 1) % HID_DEBUG_BUFSIZE;
            if (r->tail == r->head) r->head = (r->head + 1) % HID_DEBUG_BUFSIZE;
        }
        wake_up_interruptible(&r->wait);
    }
}
EXPORT_SYMBOL_GPL(hid_debug_event);

void hid_dump_report(hid_device* hdev, unsigned type, const u8* data, unsigned size) {
    char piece[64];
    const bool numbered = type < HID_REPORT_TYPES && hdev->report_lists[type].numbered;
    snprintf(piece, sizeof piece, "\nreport (size %u) (%snumbered) = ", size, numbered ? "" : "un");
    hid_debug_event(hdev, piece);
    for (unsigned i = 0; i < size; ++i) {
        snprintf(piece, sizeof piece, " %02x", data[i]);
        hid_debug_event(hdev, piece);
    }
    hid_debug_event(hdev, "\n");
}
EXPORT_SYMBOL_GPL(hid_dump_report);

void hid_dump_input(hid_device* hdev, const hid_usage* usage, s32 value) {
    char piece[128];
    resolve_usage(usage->hid, piece, sizeof piece - 16);
    const size_t n = strlen(piece);
    snprintf(piece + n, sizeof piece - n, " = %d\n", value);
    hid_debug_event(hdev, piece);
}
EXPORT_SYMBOL_GPL(hid_dump_input);
