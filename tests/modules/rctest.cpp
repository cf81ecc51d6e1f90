// Test remote-control receiver: a receiver whose "hardware" is fed by the
// test through /dev/rctest. Each write latches a batch of receiver events
// that its interrupt then hands to the remote-control core, as a real
// receiver's would: decoded scancodes (rc_keydown, rc_repeat, rc_keyup),
// a button held for a while (a frame every period), or, with raw=1, pulse
// and space samples for the raw path, on which this module also registers
// a NEC decoder. Reading the node gives the time (CLOCK_MONOTONIC, ns) of
// the last interrupt that reported a key, for the latency benchmark.
//
// Commands, words separated by blanks:
//   key PROTO SCANCODE TOGGLE      rc_keydown
//   keynt PROTO SCANCODE TOGGLE    rc_keydown_notimeout
//   repeat | up                    rc_repeat | rc_keyup
//   hold PROTO SCANCODE TOGGLE MS PERIOD  frames every PERIOD ms for MS ms
//   raw SAMPLE...                  pN/sN stored, fpN/fsN through the filter
//                                  (N in µs), ep/es edges, idle0/idle1, reset
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/miscdevice.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/rc-core.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer.h>

namespace {

char* keymap = nullptr;
bool raw = false;
bool log_samples = false;

rc_dev* rx;

enum class op : u8 { key, keynt, repeat, up, hold, pulse, space, fpulse, fspace, edge_pulse, edge_space, idle, reset };
struct action {
    op what;
    u32 a, b, c;  // protocol, scancode, toggle; or a duration in µs
};

// The latched batch; guards: lock. The interrupt takes it whole.
constexpr unsigned MAX_ACTIONS = 128;
constinit DEFINE_SPINLOCK(lock);
action latched[MAX_ACTIONS];
unsigned n_latched;
timer_list irq;
// A held button: frames until hold_until; guards: lock.
action held;
unsigned long hold_until, hold_period;
s64 last_key_ns;

void report(const action& x) {
    ir_raw_event ev = {};
    switch (x.what) {
    case op::key: rc_keydown(rx, x.a, x.b, static_cast<u8>(x.c)); break;
    case op::keynt: rc_keydown_notimeout(rx, x.a, x.b, static_cast<u8>(x.c)); break;
    case op::repeat: rc_repeat(rx); break;
    case op::up: rc_keyup(rx); break;
    case op::hold: rc_keydown(rx, x.a, x.b, static_cast<u8>(x.c)); break;
    case op::pulse:
    case op::fpulse:
    case op::space:
    case op::fspace:
        ev.pulse = x.what == op::pulse || x.what == op::fpulse;
        ev.duration = x.a * 1000;
        if (x.what == op::fpulse || x.what == op::fspace)
            ignore_result(ir_raw_event_store_with_filter(rx, &ev));
        else
            ignore_result(ir_raw_event_store(rx, &ev));
        break;
    case op::edge_pulse: ignore_result(ir_raw_event_store_edge(rx, IR_PULSE)); break;
    case op::edge_space: ignore_result(ir_raw_event_store_edge(rx, IR_SPACE)); break;
    case op::idle: ir_raw_event_set_idle(rx, x.a); break;
    case op::reset: ir_raw_event_reset(rx); break;
    }
}

// The receiver's interrupt: runs from the timer wheel's soft interrupt.
void receiver_irq(unsigned long) {
    action batch[MAX_ACTIONS];
    unsigned n;
    bool holding;
    {
        spin_irqsave_guard g(&lock);
        n = n_latched;
        memcpy(batch, latched, n * sizeof(action));
        n_latched = 0;
        holding = held.what == op::hold && time_before(jiffies, hold_until);
        if (holding) mod_timer(&irq, jiffies + hold_period);
        else held = {};
        last_key_ns = ktime_get();
    }
    for (unsigned i = 0; i < n; i++) report(batch[i]);
    if (holding) report(held);
    if (raw) ir_raw_event_handle(rx);
}

// ---- the command parser ----

bool number(const char*& p, u32* out) {
    u32 v = 0, base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    const char* start = p;
    for (;; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        v = v * base + d;
    }
    *out = v;
    return p != start;
}

void skip_blanks(const char*& p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
}

bool word(const char*& p, const char* w) {
    size_t n = strlen(w);
    if (strncmp(p, w, n) || (p[n] && p[n] != ' ' && p[n] != '\n' && p[n] != '\t')) return false;
    p += n;
    return true;
}

bool numbers(const char*& p, u32* v, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        skip_blanks(p);
        if (!number(p, &v[i])) return false;
    }
    return true;
}

// Parses one command into out; the number of actions, or -EINVAL.
int parse(const char* p, action* out, action* hold) {
    u32 v[5];
    skip_blanks(p);
    if (word(p, "key") || word(p, "keynt")) {
        bool nt = p[-1] == 't';
        if (!numbers(p, v, 3)) return -EINVAL;
        out[0] = {nt ? op::keynt : op::key, v[0], v[1], v[2]};
        return 1;
    }
    if (word(p, "repeat")) return out[0] = {op::repeat, 0, 0, 0}, 1;
    if (word(p, "up")) return out[0] = {op::up, 0, 0, 0}, 1;
    if (word(p, "hold")) {
        if (!numbers(p, v, 5) || !v[4]) return -EINVAL;
        *hold = {op::hold, v[0], v[1], v[2]};
        hold_until = jiffies + msecs_to_jiffies(v[3]);
        hold_period = msecs_to_jiffies(v[4]);
        return 0;
    }
    if (!word(p, "raw") || !raw) return -EINVAL;
    unsigned n = 0;
    for (skip_blanks(p); *p && n < MAX_ACTIONS; skip_blanks(p)) {
        action a = {};
        if (word(p, "ep")) {
            a.what = op::edge_pulse;
        } else if (word(p, "es")) {
            a.what = op::edge_space;
        } else if (word(p, "idle0") || word(p, "idle1")) {
            a = {op::idle, static_cast<u32>(p[-1] == '1'), 0, 0};
        } else if (word(p, "reset")) {
            a.what = op::reset;
        } else {
            bool filtered = *p == 'f';
            if (filtered) p++;
            if (*p != 'p' && *p != 's') return -EINVAL;
            bool pulse = *p++ == 'p';
            if (!number(p, &a.a)) return -EINVAL;
            a.what = pulse ? (filtered ? op::fpulse : op::pulse) : (filtered ? op::fspace : op::space);
        }
        out[n++] = a;
    }
    return *p ? -EINVAL : static_cast<int>(n);
}

long rctest_write(file*, const char* ubuf, size_t len, loff_t*) {
    char text[1024];
    action parsed[MAX_ACTIONS];
    action hold = {};
    if (len >= sizeof text) return -EINVAL;
    if (copy_from_user(text, ubuf, len)) return -EFAULT;
    text[len] = 0;
    int n = parse(text, parsed, &hold);
    if (n < 0) return n;
    {
        spin_irqsave_guard g(&lock);
        if (n_latched + n > MAX_ACTIONS) return -EBUSY;
        memcpy(latched + n_latched, parsed, n * sizeof(action));
        n_latched += n;
        if (hold.what == op::hold) held = hold;
        mod_timer(&irq, jiffies);
    }
    return static_cast<long>(len);
}

long rctest_read(file*, char* ubuf, size_t len, loff_t* pos) {
    char text[32];
    s64 ns;
    {
        spin_irqsave_guard g(&lock);
        ns = last_key_ns;
    }
    int n = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(ns));
    if (*pos >= n) return 0;
    size_t left = n - *pos;
    if (len > left) len = left;
    if (copy_to_user(ubuf, text + *pos, len)) return -EFAULT;
    *pos += len;
    return static_cast<long>(len);
}

int rctest_open(inode*, file*) { return 0; }

const file_operations rctest_fops = {
    .owner = THIS_MODULE,
    .read = rctest_read,
    .write = rctest_write,
    .open = rctest_open,
};

miscdevice rctest_dev = {.minor = MISC_DYNAMIC_MINOR, .name = "rctest", .fops = &rctest_fops};

// ---- the receiver's methods ----

int change_protocol(rc_dev* dev, u64* type) {
    // The hardware decodes what it allows.
    return (*type & ~dev->allowed_protocols) ? -EINVAL : 0;
}

int set_filter(rc_dev*, rc_scancode_filter*) { return 0; }

// ---- a NEC decoder for the raw path ----

enum class nec_state { inactive, header_space, bit_pulse, bit_space, trailer_pulse };
nec_state state;
unsigned bits_seen;
u32 bits;

bool near(u32 ns, u32 us) { return ns >= us * 750 && ns <= us * 1250; }

int nec_decode(rc_dev* dev, ir_raw_event ev) {
    if (log_samples)
        pr_info("rctest: sample %s %u us%s%s\n", ev.pulse ? "pulse" : "space", (ev.duration + 500) / 1000,
                ev.reset ? " reset" : "", ev.timeout ? " timeout" : "");
    if (ev.reset) {
        state = nec_state::inactive;
        return 0;
    }
    switch (state) {
    case nec_state::inactive:
        if (ev.pulse && near(ev.duration, 9000)) state = nec_state::header_space;
        break;
    case nec_state::header_space:
        if (!ev.pulse && near(ev.duration, 4500)) {
            bits_seen = 0;
            bits = 0;
            state = nec_state::bit_pulse;
        } else {
            if (!ev.pulse && near(ev.duration, 2250)) rc_repeat(dev);
            state = nec_state::inactive;
        }
        break;
    case nec_state::bit_pulse:
        state = ev.pulse && near(ev.duration, 560) ? nec_state::bit_space : nec_state::inactive;
        break;
    case nec_state::bit_space:
        if (ev.pulse || !(near(ev.duration, 560) || near(ev.duration, 1690))) {
            state = nec_state::inactive;
            break;
        }
        if (near(ev.duration, 1690)) bits |= 1u << bits_seen;
        state = ++bits_seen == 32 ? nec_state::trailer_pulse : nec_state::bit_pulse;
        break;
    case nec_state::trailer_pulse:
        state = nec_state::inactive;
        if (ev.pulse && near(ev.duration, 560)) {
            u32 a = bits & 0xff, na = (bits >> 8) & 0xff, c = (bits >> 16) & 0xff, nc = bits >> 24;
            if ((c ^ nc) != 0xff) break;
            u32 scancode = (a ^ na) == 0xff ? (a << 8 | c) : (a << 16 | na << 8 | c);
            rc_keydown(dev, RC_TYPE_NEC, scancode, 0);
        }
        break;
    }
    return 0;
}

ir_raw_handler nec_handler = {.list = {}, .protocols = RC_BIT_NEC, .decode = nec_decode, .raw_register = nullptr,
                              .raw_unregister = nullptr};

int __init rctest_init() {
    setup_timer(&irq, receiver_irq, 0);
    if (raw) ignore_result(ir_raw_handler_register(&nec_handler));
    rx = rc_allocate_device();
    if (!rx) return -ENOMEM;
    rx->input_name = "Ulvek test receiver";
    rx->input_phys = "rctest/ir0";
    rx->input_id = {0x19, 0x1209, 0x0001, 1};  // host bus
    rx->driver_name = "rctest";
    rx->map_name = keymap ? keymap : "rc-evga-indtube";
    if (raw) {
        rx->driver_type = RC_DRIVER_IR_RAW;
        rx->timeout = 20000000;  // 20 ms of space ends a frame
    } else {
        rx->allowed_protocols = rc_bit(RC_TYPE_XMP + 1) - 1;
        rx->change_protocol = change_protocol;
        rx->s_filter = set_filter;
    }
    int err = rc_register_device(rx);
    if (err) {
        rc_free_device(rx);
        if (raw) ir_raw_handler_unregister(&nec_handler);
        return err;
    }
    err = misc_register(&rctest_dev);
    if (err) {
        rc_unregister_device(rx);
        if (raw) ir_raw_handler_unregister(&nec_handler);
    }
    return err;
}

void rctest_exit() {
    ignore_result(misc_deregister(&rctest_dev));
    del_timer_sync(&irq);
    rc_unregister_device(rx);
    if (raw) ir_raw_handler_unregister(&nec_handler);
}

}  // namespace

module_param(keymap, charp, 0444);
MODULE_PARM_DESC(keymap, "key map of the receiver");
module_param(raw, bool, 0444);
MODULE_PARM_DESC(raw, "feed pulse and space samples instead of scancodes");
module_param(log_samples, bool, 0644);
MODULE_PARM_DESC(log_samples, "log each raw sample");
MODULE_LICENSE("GPL");
module_init(rctest_init);
module_exit(rctest_exit);
