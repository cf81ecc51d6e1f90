// The kernel log.
//
// Messages are formatted once, stripped of their level prefix and, when
// their level is below the console log level, written to the console.
// Text logged before the first console exists is kept and replayed when the
// platform registers its early console.
#include <ulvek/console.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

extern "C" {
int console_printk[4] = {CONSOLE_LOGLEVEL_DEFAULT, LOGLEVEL_DEFAULT, 1, CONSOLE_LOGLEVEL_DEFAULT};
void (*early_console_write)(const char* s, unsigned int n);
}

namespace {

constexpr unsigned kEarlyBufSize = 16384;
constinit char early_buf[kEarlyBufSize];
constinit unsigned early_len;
constinit bool line_open;       // the last message did not end its line
constinit int line_level = LOGLEVEL_DEFAULT;

// The early console, while set, takes everything: a real console's
// registration clears it (and a test may borrow it to capture the log).
void console_emit(const char* s, unsigned n) {
    if (early_console_write) {
        early_console_write(s, n);
        return;
    }
    if (console_write_all(s, n)) return;
    unsigned room = kEarlyBufSize - early_len;
    if (n > room) n = room;
    memcpy(early_buf + early_len, s, n);
    early_len += n;
}

}  // namespace

void register_early_console(void (*write)(const char* s, unsigned int n)) {
    console_write_guard guard;
    early_console_write = write;
    if (early_len) write(early_buf, early_len);
    early_len = 0;
}

int vprintk(const char* fmt, va_list args) {
    console_write_guard guard;
    static char text[1024];
    int len = vscnprintf(text, sizeof(text), fmt, args);
    const char* p = text;

    int level = LOGLEVEL_DEFAULT;
    bool has_level = false;
    while (len >= 2 && p[0] == KERN_SOH_ASCII) {
        char c = p[1];
        if (c >= '0' && c <= '7') {
            level = c - '0';
            has_level = true;
        } else if (c == 'd') {
            has_level = true;
        } else if (c != 'c') {
            break;
        }
        p += 2;
        len -= 2;
    }

    // A message without a level continues an unfinished line.
    if (!has_level && line_open) {
        level = line_level;
    } else if (has_level && line_open) {
        if (line_level < console_loglevel) console_emit("\n", 1);
        line_open = false;
    }
    line_level = level;
    if (len > 0) line_open = p[len - 1] != '\n';

    if (level < console_loglevel) console_emit(p, static_cast<unsigned>(len));
    return len;
}

int printk(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

// Filled by the kernel log: the static buffer is the only one until then.
void setup_log_buf(int) {}
