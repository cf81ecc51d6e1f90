// Test radios for the rfkill core: three switches (WLAN, Bluetooth, FM) whose
// driver counts the core's set-block calls and can be told to refuse them.
// Parameters: "fail" (set-block answers -EIO while non-zero), "hw" (write
// "INDEX 0|1" to report a hardware switch change), "calls" (read: the
// set-block calls so far and each radio's last requested block).
#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/rfkill.h>
#include <ulvek/string.h>

namespace {

struct radio {
    const char* name;
    rfkill_type type;
    rfkill* rf;
    int last;  // -1 before any call
};

radio radios[] = {
    {"rft-wlan", RFKILL_TYPE_WLAN, nullptr, -1},
    {"rft-bt", RFKILL_TYPE_BLUETOOTH, nullptr, -1},
    {"rft-fm", RFKILL_TYPE_FM, nullptr, -1},
};
constexpr int kRadios = sizeof(radios) / sizeof(radios[0]);

int fail;
unsigned calls;

int set_block(void* data, bool blocked) {
    calls++;
    if (fail) return -EIO;
    static_cast<radio*>(data)->last = blocked;
    return 0;
}

constexpr rfkill_ops ops = {.poll = nullptr, .query = nullptr, .set_block = set_block};

int hw_set(const char* val, const kernel_param*) {
    // "INDEX BLOCKED", one digit each.
    const unsigned idx = static_cast<unsigned>(val[0] - '0');
    if (idx >= kRadios || val[1] != ' ' || (val[2] != '0' && val[2] != '1')) return -EINVAL;
    rfkill_set_hw_state(radios[idx].rf, val[2] == '1');
    return 0;
}
int hw_get(char* buf, const kernel_param*) { return sprintf(buf, "\n"); }

int calls_get(char* buf, const kernel_param*) {
    return sprintf(buf, "%u %d %d %d\n", calls, radios[0].last, radios[1].last, radios[2].last);
}
int no_set(const char*, const kernel_param*) { return -EPERM; }

constexpr param_ops hw_ops = {0, hw_set, hw_get, nullptr};
constexpr param_ops calls_ops = {0, no_set, calls_get, nullptr};

int __init rfkilltest_init() {
    for (int i = 0; i < kRadios; i++) {
        radio& r = radios[i];
        r.rf = rfkill_alloc(r.name, nullptr, r.type, &ops, &r);
        int err = r.rf ? rfkill_register(r.rf) : -ENOMEM;
        if (err) {
            if (r.rf) rfkill_destroy(r.rf);
            while (i--) {
                rfkill_unregister(radios[i].rf);
                rfkill_destroy(radios[i].rf);
            }
            return err;
        }
    }
    pr_info("rfkilltest: %d radios\n", kRadios);
    return 0;
}

void rfkilltest_exit() {
    for (radio& r : radios) {
        rfkill_unregister(r.rf);
        rfkill_destroy(r.rf);
    }
}

}  // namespace

module_param(fail, int, 0644);
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_hw = {
    "hw", &hw_ops, 0200, -1, 0, nullptr};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_calls = {
    "calls", &calls_ops, 0444, -1, 0, nullptr};

MODULE_LICENSE("GPL");
module_init(rfkilltest_init);
module_exit(rfkilltest_exit);
