// The kernel log buffer: a ring of variable-length records with sequence
// numbers, the continuation buffer that merges line fragments, the record
// text forms, and printk itself. Storing never sleeps and never allocates,
// so printk works from interrupts and with interrupts off; console output
// follows in console.cpp.
#include "internal.h"

#include <asm/irqflags.h>
#include <ulvek/bootmem.h>
#include <ulvek/console.h>
#include <ulvek/cpumask.h>
#include <ulvek/debug_locks.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/ratelimit.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

extern "C" {
int console_printk[4] = {CONSOLE_LOGLEVEL_DEFAULT, LOGLEVEL_DEFAULT, 1, CONSOLE_LOGLEVEL_DEFAULT};
}

constinit int printk_delay_msec = 0;
constinit rate_limit_state printk_ratelimit_state =
    RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int __printk_ratelimit(const char* func) { return ___ratelimit(&printk_ratelimit_state, func); }

// One message per interval for a caller that keeps its own last time; a
// zero last time always prints.
bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs) {
    unsigned long elapsed = jiffies - *caller_jiffies;
    if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs)) return false;
    *caller_jiffies = jiffies;
    return true;
}

// The board's name, printed with every stack dump.
constinit char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

constexpr u32 LOG_BUF_LEN_DEFAULT = 16384;
alignas(LOG_ALIGN) constinit char __log_buf[LOG_BUF_LEN_DEFAULT];
constinit char* log_buf = __log_buf;
constinit u32 log_buf_len = LOG_BUF_LEN_DEFAULT;

constinit spinlock logbuf_lock = SPINLOCK_UNLOCKED;
constinit u64 log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
constinit u32 log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
constinit unsigned syslog_prev, console_prev;
constinit size_t syslog_partial;
constinit bool printk_time = false;
constinit bool ignore_loglevel = false;

module_param_prefixed(printk, time, printk_time, bool, 0644);
module_param_prefixed(printk, ignore_loglevel, ignore_loglevel, bool, 0644);

namespace {
constexpr u32 CONT_FULL = LOG_LINE_MAX * 80 / 100;  // close the line beyond this
constexpr char TRUNC_MSG[] = "<truncated>";
constexpr unsigned long OOPS_LOCK_RELEASE_INTERVAL = 30 * HZ;

constinit char textbuf[LOG_LINE_MAX];
constinit unsigned logbuf_cpu = ~0u;
constinit bool recursion_bug;
constinit unsigned long oops_timestamp;
constinit u32 new_log_buf_len;

struct cont_buffer {
    char text[LOG_LINE_MAX];
    size_t len;
    size_t printed_len;
    task_struct* owner_task;
    u64 start_ns;
    u8 level;
    u8 facility;
    u8 end_flags;
    bool stored;
};
constinit cont_buffer cont;

u32 room_free() {
    if (log_first_seq == log_next_seq || log_next_idx > log_first_idx) {
        u32 tail = log_buf_len - log_next_idx;
        return tail > log_first_idx ? tail : log_first_idx;
    }
    return log_first_idx - log_next_idx;
}

// Drops the oldest records until size bytes plus a wrap header fit.
int log_make_free_space(u32 size) {
    while (log_first_seq < log_next_seq && room_free() < size + sizeof(log_record)) {
        log_first_idx = log_next(log_first_idx);
        log_first_seq++;
    }
    if (room_free() >= size + sizeof(log_record)) return 0;
    return -ENOMEM;
}

u32 record_size(u32 text_len, u32 dict_len) {
    u32 size = text_len + dict_len;
    return sizeof(log_record) + size + ((-size) & (LOG_ALIGN - 1));
}

size_t log_store(int facility, int level, unsigned flags, u64 ts, const char* dict, u16 dict_len, const char* text,
                 u16 text_len) {
    u32 size = record_size(text_len, dict_len);
    size_t trunc_len = 0;
    if (log_make_free_space(size)) {
        // Too big even for the empty buffer: keep a quarter, say so.
        if (text_len > log_buf_len / 4) text_len = static_cast<u16>(log_buf_len / 4);
        dict_len = 0;
        trunc_len = sizeof(TRUNC_MSG) - 1;
        size = record_size(text_len + static_cast<u32>(trunc_len), 0);
        if (log_make_free_space(size)) return 0;
    }
    if (log_next_idx + size + sizeof(log_record) > log_buf_len) {
        memset(log_buf + log_next_idx, 0, sizeof(log_record));
        log_next_idx = 0;
    }
    auto* r = reinterpret_cast<log_record*>(log_buf + log_next_idx);
    memcpy(log_text(r), text, text_len);
    memcpy(log_text(r) + text_len, TRUNC_MSG, trunc_len);
    r->text_length = static_cast<u16>(text_len + trunc_len);
    memcpy(log_dict(r), dict, dict_len);
    r->dict_length = dict_len;
    r->facility = static_cast<u8>(facility);
    r->flags_level = static_cast<u8>((flags & 0x1f) | ((level & 7) << 5));
    r->timestamp_ns = ts ? ts : local_clock();
    u32 used = sizeof(log_record) + r->text_length + dict_len;
    memset(reinterpret_cast<char*>(r) + used, 0, size - used);
    r->record_len = static_cast<u16>(size);
    log_next_idx += size;
    log_next_seq++;
    return r->text_length;
}

void cont_flush(unsigned flags) {
    if (!cont.len || cont.stored) return;
    if (cont.printed_len) {
        // Partly on the consoles already: the console writer prints the rest.
        log_store(cont.facility, cont.level, flags | LOG_FLAG_NO_CONSOLE, cont.start_ns, nullptr, 0, cont.text,
                  static_cast<u16>(cont.len));
        cont.end_flags = static_cast<u8>(flags);
        cont.stored = true;
    } else {
        log_store(cont.facility, cont.level, flags, 0, nullptr, 0, cont.text, static_cast<u16>(cont.len));
        cont.len = 0;
    }
}

bool cont_add(int facility, int level, const char* text, size_t len) {
    if (cont.stored) return false;
    if (cont.len + len > sizeof(cont.text)) {
        cont_flush(LOG_FLAG_CONT);
        return false;
    }
    if (!cont.len) {
        cont.facility = static_cast<u8>(facility);
        cont.level = static_cast<u8>(level);
        cont.owner_task = current;
        cont.start_ns = local_clock();
        cont.end_flags = 0;
        cont.printed_len = 0;
        cont.stored = false;
    }
    memcpy(cont.text + cont.len, text, len);
    cont.len += len;
    if (cont.len > CONT_FULL) cont_flush(LOG_FLAG_CONT);
    return true;
}

size_t print_prefix(const log_record* r, bool syslog, char* buf) {
    size_t len = 0;
    unsigned prefix = r->facility * 8u + log_level_of(r);
    if (syslog) {
        if (buf) {
            len += static_cast<size_t>(sprintf(buf, "<%u>", prefix));
        } else {
            len += 3;
            if (prefix > 999) len += 3;
            else if (prefix > 99) len += 2;
            else if (prefix > 9) len++;
        }
    }
    len += print_time(r->timestamp_ns, buf ? buf + len : nullptr);
    return len;
}

int __init log_buf_len_setup(char* str) {
    u32 size = static_cast<u32>(memparse(str, &str));
    if (size) size = static_cast<u32>(roundup_pow_of_two(size));
    if (size > log_buf_len) new_log_buf_len = size;
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

int __init ignore_loglevel_setup(char*) {
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);
}  // namespace

log_record* log_from_idx(u32 idx) {
    auto* r = reinterpret_cast<log_record*>(log_buf + idx);
    // A zero length marks the wrap: the record is at the start.
    if (!r->record_len) return reinterpret_cast<log_record*>(log_buf);
    return r;
}

u32 log_next(u32 idx) {
    auto* r = reinterpret_cast<log_record*>(log_buf + idx);
    if (!r->record_len) return reinterpret_cast<log_record*>(log_buf)->record_len;
    return idx + r->record_len;
}

size_t print_time(u64 ts, char* buf) {
    if (!printk_time) return 0;
    u32 rem_nsec = static_cast<u32>(ts % 1000000000ULL);
    unsigned long sec = static_cast<unsigned long>(ts / 1000000000ULL);
    if (!buf) return static_cast<size_t>(snprintf(nullptr, 0, "[%5lu.000000] ", sec));
    return static_cast<size_t>(sprintf(buf, "[%5lu.%06lu] ", sec, static_cast<unsigned long>(rem_nsec / 1000)));
}

size_t msg_print_text(const log_record* r, unsigned prev, bool syslog, char* buf, size_t size) {
    const char* text = reinterpret_cast<const char*>(r) + sizeof(log_record);
    size_t text_size = r->text_length;
    unsigned flags = log_flags_of(r);
    bool prefix = true;
    bool newline = true;
    if ((prev & LOG_FLAG_CONT) && !(flags & LOG_FLAG_PREFIX)) prefix = false;
    if (flags & LOG_FLAG_CONT) {
        if ((prev & LOG_FLAG_CONT) && !(prev & LOG_FLAG_NEWLINE)) prefix = false;
        if (!(flags & LOG_FLAG_NEWLINE)) newline = false;
    }
    size_t len = 0;
    do {
        const char* next = static_cast<const char*>(memchr(text, '\n', text_size));
        size_t text_len;
        if (next) {
            text_len = static_cast<size_t>(next - text);
            next++;
            text_size -= static_cast<size_t>(next - text);
        } else {
            text_len = text_size;
        }
        if (buf) {
            if (print_prefix(r, syslog, nullptr) + text_len + 1 >= size - len) break;
            if (prefix) len += print_prefix(r, syslog, buf + len);
            memcpy(buf + len, text, text_len);
            len += text_len;
            if (next || newline) buf[len++] = '\n';
        } else {
            if (prefix) len += print_prefix(r, syslog, nullptr);
            len += text_len;
            if (next || newline) len++;
        }
        prefix = true;
        text = next;
    } while (text);
    return len;
}

size_t cont_print_text(char* text, size_t size, int* level) {
    if (!cont.len) return 0;
    // Earlier records still wait for the consoles: they go first.
    if (console_seq < log_next_seq && !cont.printed_len) return 0;
    size_t textlen = 0;
    if (cont.printed_len == 0 && (console_prev & LOG_FLAG_NEWLINE)) textlen += print_time(cont.start_ns, text);
    size_t len = cont.len - cont.printed_len;
    if (len + textlen >= size) len = size - textlen - 1;
    memcpy(text + textlen, cont.text + cont.printed_len, len);
    textlen += len;
    cont.printed_len += len;
    *level = cont.level;
    if (cont.stored) {
        if (cont.end_flags & LOG_FLAG_NEWLINE) text[textlen++] = '\n';
        // Empty again: the next fragment starts a new line.
        cont.len = 0;
        cont.stored = false;
    }
    return textlen;
}

int vprintk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, va_list args) {
    bool in_sched = false;
    if (level == LOGLEVEL_SCHED) {
        level = -1;
        in_sched = true;
    }
    // A slowed log lets a reader follow a boot on a screen; each
    // millisecond is counted out so it works before timers and with
    // interrupts off.
    for (int ms = read_once(printk_delay_msec); ms > 0; ms--) mdelay(1);
    unsigned long flags;
    local_irq_save(flags);
    unsigned this_cpu = smp_processor_id();
    if (logbuf_cpu == this_cpu) {
        // A message from inside the store on this CPU.
        if (!oops_in_progress) {
            recursion_bug = true;
            local_irq_restore(flags);
            return 0;
        }
        if (time_after(jiffies, oops_timestamp + OOPS_LOCK_RELEASE_INTERVAL) ||
            time_before(jiffies, oops_timestamp)) {
            oops_timestamp = jiffies;
            debug_locks_off();
            spin_lock_init(&logbuf_lock);
            console_sem_reinit();
        }
    }
    spin_lock(&logbuf_lock);
    logbuf_cpu = this_cpu;
    int printed_len = 0;
    if (recursion_bug) {
        static const char recursion_msg[] = "BUG: recent printk recursion!";
        recursion_bug = false;
        printed_len += static_cast<int>(log_store(0, 2, LOG_FLAG_PREFIX | LOG_FLAG_NEWLINE, 0, nullptr, 0,
                                                  recursion_msg, sizeof(recursion_msg) - 1));
    }

    char* text = textbuf;
    size_t text_len = vscnprintf(text, sizeof(textbuf), fmt, args);
    unsigned lflags = 0;
    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_FLAG_NEWLINE;
    }
    if (facility == 0 && text_len >= 2 && text[0] == KERN_SOH_ASCII) {
        char c = text[1];
        if (c >= '0' && c <= '7') {
            if (level == -1) level = c - '0';
            lflags |= LOG_FLAG_PREFIX;
            text += 2;
            text_len -= 2;
        } else if (c == 'd') {
            lflags |= LOG_FLAG_PREFIX;
            text += 2;
            text_len -= 2;
        }
    }
    if (level == -1) level = default_msg_level;
    if (dict) lflags |= LOG_FLAG_PREFIX | LOG_FLAG_NEWLINE;

    if (!(lflags & LOG_FLAG_NEWLINE)) {
        if (cont.len && ((lflags & LOG_FLAG_PREFIX) || cont.owner_task != current)) cont_flush(LOG_FLAG_NEWLINE);
        if (cont_add(facility, level, text, text_len))
            printed_len += static_cast<int>(text_len);
        else
            printed_len += static_cast<int>(log_store(facility, level, lflags | LOG_FLAG_CONT, 0, nullptr, 0,
                                                      text, static_cast<u16>(text_len)));
    } else {
        bool stored = false;
        if (cont.len) {
            if (cont.owner_task == current && !(lflags & LOG_FLAG_PREFIX))
                stored = cont_add(facility, level, text, text_len);
            cont_flush(LOG_FLAG_NEWLINE);
        }
        if (stored)
            printed_len += static_cast<int>(text_len);
        else
            printed_len += static_cast<int>(log_store(facility, level, lflags, 0, dict, static_cast<u16>(dict_len),
                                                      text, static_cast<u16>(text_len)));
    }
    logbuf_cpu = ~0u;
    spin_unlock(&logbuf_lock);
    local_irq_restore(flags);

    if (!in_sched) console_emit_pending();
    return printed_len;
}

int printk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, dict, dict_len, fmt, args);
    va_end(args);
    return r;
}

int vprintk_default(const char* fmt, va_list args) { return vprintk_emit(0, -1, nullptr, 0, fmt, args); }
int vprintk(const char* fmt, va_list args) { return vprintk_default(fmt, args); }

int printk(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = vprintk_default(fmt, args);
    va_end(args);
    return r;
}

char* log_buf_addr_get() { return log_buf; }
u32 log_buf_len_get() { return log_buf_len; }

void setup_log_buf(int early) {
    if (log_buf != __log_buf) return;
    if (!early && !new_log_buf_len) {
        // One extra page a CPU beyond the first, when it adds up to much.
        unsigned extra = (num_possible_cpus() - 1) * 4096;
        if (extra > 8192) {
            pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 4096);
            pr_info("log_buf_len total cpu_extra contributions: %u bytes\n", extra);
            pr_info("log_buf_len min size: %u bytes\n", LOG_BUF_LEN_DEFAULT);
            u32 size = static_cast<u32>(roundup_pow_of_two(extra + LOG_BUF_LEN_DEFAULT));
            if (size > log_buf_len) new_log_buf_len = size;
        }
    }
    if (!new_log_buf_len) return;
    constexpr unsigned long GOAL = 16UL << 20;
    char* new_buf = static_cast<char*>(early ? __alloc_bootmem(new_log_buf_len, LOG_ALIGN, GOAL)
                                             : __alloc_bootmem_nopanic(new_log_buf_len, LOG_ALIGN, GOAL));
    if (!new_buf) {
        pr_err("log_buf_len: %ld bytes not available\n", static_cast<long>(new_log_buf_len));
        return;
    }
    u32 free;
    {
        spin_irqsave_guard guard(&logbuf_lock);
        log_buf_len = new_log_buf_len;
        log_buf = new_buf;
        new_log_buf_len = 0;
        free = LOG_BUF_LEN_DEFAULT - log_next_idx;
        memcpy(log_buf, __log_buf, LOG_BUF_LEN_DEFAULT);
    }
    pr_info("log_buf_len: %u bytes\n", log_buf_len);
    pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / LOG_BUF_LEN_DEFAULT);
}
