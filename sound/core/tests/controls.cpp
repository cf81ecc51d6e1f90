// Control elements as drivers manage them: numeric ids (holes taken after a
// removal), refusals of a second control with the same id, replacing,
// renaming, activating, and the enumerated info helper.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "sound/core/core.h"

namespace {

int int_info(snd_control*, snd_ctl_elem_info* info) {
    info->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    info->count = 1;
    return 0;
}

snd_control* make(const char* name, unsigned count) {
    snd_control_template t = {};
    t.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    t.name = name;
    t.count = count;
    t.info = int_info;
    return snd_ctl_new1(&t, nullptr);
}

snd_ctl_elem_id id_of(const char* name, unsigned index = 0) {
    snd_ctl_elem_id id = {};
    id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    strlcpy(id.name, name, sizeof id.name);
    id.index = index;
    return id;
}

unsigned numid_of(snd_card* card, const char* name) {
    snd_ctl_elem_id id = id_of(name);
    snd_control* c = snd_ctl_find_id(card, &id);
    return c ? c->id.numid : 0;
}

}  // namespace

KTEST_SUITE(driver_control_operations) {
    snd_card* card = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &card) == 0);
    // Four elements take numids 1-4, the next control 5; added again after
    // its removal, the first takes 6-9.
    KT_EXPECT_EQ(t, snd_ctl_add(card, make("Quad", 4)), 0);
    KT_EXPECT_EQ(t, snd_ctl_add(card, make("Single", 1)), 0);
    KT_EXPECT_EQ(t, numid_of(card, "Quad"), 1u);
    KT_EXPECT_EQ(t, numid_of(card, "Single"), 5u);
    snd_ctl_elem_id quad = id_of("Quad", 2);  // any element names the control
    KT_EXPECT_EQ(t, snd_ctl_remove_id(card, &quad), 0);
    KT_EXPECT_EQ(t, snd_ctl_add(card, make("Quad", 4)), 0);
    KT_EXPECT_EQ(t, numid_of(card, "Quad"), 6u);
    KT_EXPECT_EQ(t, snd_ctl_add(card, make("Single", 1)), -EBUSY);
    KT_EXPECT_EQ(t, card->control_count, 5);

    // Replacing: in place of the old one, or (only when asked) added anew.
    KT_EXPECT_EQ(t, snd_ctl_replace(card, make("Single", 1), false), 0);
    KT_EXPECT_EQ(t, numid_of(card, "Single"), 10u);
    KT_EXPECT_EQ(t, snd_ctl_replace(card, make("Absent", 1), false), -EINVAL);
    KT_EXPECT_EQ(t, snd_ctl_replace(card, make("Absent", 1), true), 0);
    KT_EXPECT_EQ(t, card->control_count, 6);

    // Renaming gives a fresh numid past the last one.
    snd_ctl_elem_id from = id_of("Absent"), to = id_of("Renamed");
    KT_EXPECT_EQ(t, snd_ctl_rename_id(card, &from, &to), 0);
    KT_EXPECT_EQ(t, numid_of(card, "Absent"), 0u);
    KT_EXPECT_EQ(t, numid_of(card, "Renamed"), 12u);
    KT_EXPECT_EQ(t, snd_ctl_rename_id(card, &from, &to), -ENOENT);

    // Activation: 1 when the inactive bit changed, 0 when it was as asked,
    // for the one element named.
    snd_ctl_elem_id el = id_of("Quad", 3);
    KT_EXPECT_EQ(t, snd_ctl_activate_id(card, &el, 0), 1);
    KT_EXPECT_EQ(t, snd_ctl_activate_id(card, &el, 0), 0);
    snd_ctl_elem_id q = id_of("Quad");
    snd_control* c = snd_ctl_find_id(card, &q);
    KT_ASSERT(t, c != nullptr);
    KT_EXPECT(t, (c->vd[3].access & SNDRV_CTL_ELEM_ACCESS_INACTIVE) && !(c->vd[2].access & SNDRV_CTL_ELEM_ACCESS_INACTIVE));
    KT_EXPECT_EQ(t, snd_ctl_activate_id(card, &el, 1), 1);
    snd_ctl_elem_id none = id_of("None");
    KT_EXPECT_EQ(t, snd_ctl_activate_id(card, &none, 1), -ENOENT);

    // The enumerated helper clamps the item asked for.
    static const char* const names[] = {"Off", "Low", "High"};
    snd_ctl_elem_info info = {};
    info.value.enumerated.item = 7;
    KT_EXPECT_EQ(t, snd_ctl_enum_info(&info, 2, 3, names), 0);
    KT_EXPECT(t, info.type == SNDRV_CTL_ELEM_TYPE_ENUMERATED && info.count == 2 && info.value.enumerated.items == 3);
    KT_EXPECT_EQ(t, info.value.enumerated.item, 2u);
    KT_EXPECT_STREQ(t, info.value.enumerated.name, "High");
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}
