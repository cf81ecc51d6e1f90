// The keyboard notifier chain: a watcher sees a key's code, its keysym and
// the handled keysym in that order, and a watcher that stops the key code
// swallows the key (it then reaches the chain as an unbound one).
#include <ulvek/input.h>
#include <ulvek/keyboard.h>
#include <ulvek/ktest.h>

namespace {

constexpr unsigned kKeyA = 30;
constexpr unsigned kMax = 8;
constinit unsigned long seen[kMax];
constinit u32 values[kMax];
constinit unsigned nseen;
constinit bool swallow;

int watch(notifier*, unsigned long event, void* data) {
    auto* p = static_cast<kbd_notifier_param*>(data);
    if (p->down != 1) return NOTIFY_DONE;  // presses only
    if (nseen < kMax) {
        seen[nseen] = event;
        values[nseen] = p->value;
    }
    nseen++;
    return swallow && event == KBD_KEYCODE ? NOTIFY_STOP : NOTIFY_OK;
}

constinit notifier watcher = {watch, nullptr, 0};

void tap(input_dev* dev) {
    input_report_key(dev, kKeyA, 1);
    input_sync(dev);
    input_report_key(dev, kKeyA, 0);
    input_sync(dev);
}

}  // namespace

KTEST_SUITE(keyboard_notifier) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(t, dev);
    dev->name = "kt-keyboard";
    input_set_bit(EV_KEY, dev->evbit);
    input_set_bit(kKeyA, dev->keybit);
    if (input_register_device(dev)) {
        input_free_device(dev);
        KT_ASSERT(t, false);
    }
    KT_EXPECT_EQ(t, register_keyboard_notifier(&watcher), 0);

    nseen = 0;
    tap(dev);
    KT_EXPECT_EQ(t, nseen, 3u);
    KT_EXPECT_EQ(t, seen[0], KBD_KEYCODE);
    KT_EXPECT_EQ(t, values[0], kKeyA);
    KT_EXPECT_EQ(t, seen[1], KBD_KEYSYM);
    KT_EXPECT_EQ(t, values[1] & 0xff, u32('a'));
    KT_EXPECT_EQ(t, seen[2], KBD_POST_KEYSYM);

    swallow = true;
    nseen = 0;
    tap(dev);
    KT_EXPECT_EQ(t, nseen, 2u);
    KT_EXPECT_EQ(t, seen[1], KBD_UNBOUND_KEYCODE);
    swallow = false;

    KT_EXPECT_EQ(t, unregister_keyboard_notifier(&watcher), 0);
    nseen = 0;
    tap(dev);
    KT_EXPECT_EQ(t, nseen, 0u);
    input_unregister_device(dev);
}
