// The legacy sound major's units: first-free and exact minors per chain,
// and the node names they get.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/sound.h>

KTEST_SUITE(legacy_units_first_free_and_exact) {
    static const file_operations fops = {};
    // Eight dsp units 16 apart, then the chain is full.
    int got[8];
    for (int i = 0; i < 8; ++i) {
        got[i] = register_sound_dsp(&fops, -1);
        KT_EXPECT_EQ(t, got[i], 3 + 16 * i);
    }
    KT_EXPECT_EQ(t, register_sound_dsp(&fops, -1), -ENOENT);
    for (int m : got)
        if (m >= 0) unregister_sound_dsp(m);
    // An index asks for exactly chain + 16 * index.
    KT_EXPECT_EQ(t, register_sound_mixer(&fops, 2), 32);
    KT_EXPECT_EQ(t, register_sound_mixer(&fops, 2), -EBUSY);
    KT_EXPECT_EQ(t, register_sound_mixer(&fops, -1), 0);
    unregister_sound_mixer(32);
    unregister_sound_mixer(0);
    KT_EXPECT_EQ(t, register_sound_midi(&fops, -1), 2);
    KT_EXPECT_EQ(t, register_sound_midi(&fops, -1), 18);
    unregister_sound_midi(2);
    KT_EXPECT_EQ(t, register_sound_midi(&fops, -1), 2);
    unregister_sound_midi(2);
    unregister_sound_midi(18);
    // The sequencer chain below 16 holds that one minor only.
    KT_EXPECT_EQ(t, register_sound_special(&fops, 1), 1);
    KT_EXPECT_EQ(t, register_sound_special(&fops, 1), -ENOENT);
    unregister_sound_special(1);
}

// A unit whose node cannot be made is no unit: its minor stays free.
KTEST_SUITE(legacy_unit_without_its_node) {
    static const file_operations fops = {};
    extern class_* sound_class;
    device* taken = device_create(sound_class, nullptr, MKDEV(14, 250), nullptr, "dsp");
    KT_ASSERT(t, !IS_ERR(taken));
    int got = register_sound_dsp(&fops, -1);
    KT_EXPECT(t, got < 0);
    if (got >= 0) unregister_sound_dsp(got);
    device_destroy(sound_class, MKDEV(14, 250));
    KT_EXPECT_EQ(t, register_sound_dsp(&fops, -1), 3);
    unregister_sound_dsp(3);
}
