// Screen blanking: the timer blanks the visible console after the quiet
// interval, a key unblanks it, the power-down step follows with the VESA
// level, and an interval of 0 never blanks.
#include <ulvek/console.h>
#include <ulvek/debug_locks.h>
#include <ulvek/delay.h>
#include <ulvek/input.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>

#include "../vt_internal.h"

namespace {

constexpr unsigned kKeyShift = 42;  // a key that types nothing
constinit int blank_levels[8];
constinit unsigned blank_count;

int recording_blank(vc_state*, int blank, int) {
    if (blank_count < 8) blank_levels[blank_count] = blank;
    blank_count++;
    return 0;
}

}  // namespace

KTEST_SUITE(vt_blanking) {
    static consw recording;
    console_lock();
    vc_state* vc = vc_cons[fg_console].d;
    const consw* saved_sw = vc->sw;
    int saved_interval = blankinterval;
    recording = *saved_sw;
    recording.blank = recording_blank;
    vc->sw = &recording;
    blankinterval = 1;
    poke_blanked_console();
    console_unlock();

    msleep(600);
    KT_EXPECT_EQ(t, console_blanked, 0);
    msleep(600);
    KT_EXPECT_EQ(t, console_blanked, fg_console + 1);
    KT_EXPECT_EQ(t, blank_count, 1u);
    KT_EXPECT_EQ(t, blank_levels[0], 1);  // the VESA mode 0, plus one

    // A key on any keyboard is activity: it unblanks the screen.
    input_dev* kbd = input_allocate_device();
    KT_ASSERT(t, kbd);
    kbd->name = "kt-blank-keyboard";
    input_set_bit(EV_KEY, kbd->evbit);
    input_set_bit(kKeyShift, kbd->keybit);
    KT_ASSERT(t, input_register_device(kbd) == 0);
    input_report_key(kbd, kKeyShift, 1);
    input_sync(kbd);
    input_report_key(kbd, kKeyShift, 0);
    input_sync(kbd);
    msleep(50);
    input_unregister_device(kbd);
    KT_EXPECT_EQ(t, console_blanked, 0);
    KT_EXPECT_EQ(t, blank_count, 2u);
    KT_EXPECT_EQ(t, blank_levels[1], 0);

    // With a power-down delay the first step blanks at level 1 and the
    // second, a delay later, powers down at the mode's level.
    console_lock();
    vesa_blank_mode = 2;
    vesa_off_interval = HZ / 2;
    console_unlock();
    msleep(1100);
    KT_EXPECT_EQ(t, console_blanked, fg_console + 1);
    KT_EXPECT_EQ(t, blank_levels[2], 1);
    msleep(600);
    KT_EXPECT_EQ(t, blank_count, 4u);
    KT_EXPECT_EQ(t, blank_levels[3], 3);

    // Interval 0: never blanks.
    console_lock();
    vesa_blank_mode = 0;
    vesa_off_interval = 0;
    poke_blanked_console();
    blankinterval = 0;
    poke_blanked_console();
    console_unlock();
    unsigned before = blank_count;
    msleep(1500);
    KT_EXPECT_EQ(t, console_blanked, 0);
    KT_EXPECT_EQ(t, blank_count, before);

    console_lock();
    blankinterval = saved_interval;
    vc->sw = saved_sw;
    poke_blanked_console();
    console_unlock();
}

// The end of an oops report brings a blanked screen back so it can be read.
KTEST_SUITE(vt_oops_unblanks) {
    static consw recording;
    console_lock();
    vc_state* vc = vc_cons[fg_console].d;
    const consw* saved_sw = vc->sw;
    recording = *saved_sw;
    recording.blank = [](vc_state*, int, int) { return 0; };
    vc->sw = &recording;
    do_blank_screen(0);
    console_unlock();
    KT_ASSERT(t, console_blanked == fg_console + 1);
    int before = oops_in_progress;
    bust_spinlocks(1);
    KT_EXPECT_EQ(t, console_blanked, fg_console + 1);
    bust_spinlocks(0);
    KT_EXPECT_EQ(t, console_blanked, 0);
    KT_EXPECT_EQ(t, oops_in_progress, before);
    console_lock();
    vc->sw = saved_sw;
    poke_blanked_console();
    console_unlock();
}
