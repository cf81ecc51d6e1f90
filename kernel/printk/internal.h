// The log buffer's state shared by the store (printk.cpp), the console
// writer (console.cpp) and the readers (syslog.cpp).
#pragma once

#include <ulvek/printk.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

enum log_flags : u8 {
    LOG_FLAG_NO_CONSOLE = 1,  // already printed from the continuation buffer
    LOG_FLAG_NEWLINE = 2,     // the text ended a line
    LOG_FLAG_PREFIX = 4,      // the text carried a level prefix
    LOG_FLAG_CONT = 8,        // a fragment of a line
};

struct log_record {
    u64 timestamp_ns;
    u16 record_len;  // 0 marks the wrap to offset 0
    u16 text_length;
    u16 dict_length;
    u8 facility;
    u8 flags_level;  // flags in bits 0-4, level in bits 5-7
};
static_assert(sizeof(log_record) == 16);

constexpr u32 LOG_ALIGN = 8;
constexpr u32 LOG_LINE_MAX = 992;  // formatted text, terminator included
constexpr u32 PREFIX_MAX = 32;
constexpr u32 CONSOLE_TEXT_SIZE = 1024;

static inline unsigned log_flags_of(const log_record* r) { return r->flags_level & 0x1f; }
static inline unsigned log_level_of(const log_record* r) { return r->flags_level >> 5; }

extern spinlock logbuf_lock;  // guards: the buffer, every position, the continuation buffer
extern char* log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
extern u32 log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
extern unsigned syslog_prev, console_prev;
extern size_t syslog_partial;
extern bool printk_time;
extern bool ignore_loglevel;

// Record walking (logbuf_lock held).
log_record* log_from_idx(u32 idx);
u32 log_next(u32 idx);
static inline char* log_text(log_record* r) { return reinterpret_cast<char*>(r) + sizeof(log_record); }
static inline char* log_dict(log_record* r) { return log_text(r) + r->text_length; }

size_t msg_print_text(const log_record* r, unsigned prev, bool syslog, char* buf, size_t size);
size_t print_time(u64 ts, char* buf);

// Under logbuf_lock: moves the unprinted part of the open continuation
// line into text for the consoles (0 when there is none to print now).
size_t cont_print_text(char* text, size_t size, int* level);

// Console output after a store; not from the scheduler.
void console_emit_pending();
struct waitqueue_head;
extern waitqueue_head log_wait;
