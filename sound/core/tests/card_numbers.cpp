// Card numbers (a negative index is a mask of acceptable numbers, a
// positive one asks for that number) and the identifiers cards get at
// registration from their names.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/poll.h>
#include <ulvek/string.h>

#include "sound/core/core.h"
#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(card_numbers_from_the_index) {
    snd_card* cards[SNDRV_CARDS] = {};
    snd_card* extra = nullptr;
    // Every bit but bit 0: the lowest free number from 1 up.
    KT_ASSERT(t, snd_card_new(nullptr, -2, nullptr, nullptr, 0, &cards[1]) == 0);
    KT_EXPECT_EQ(t, cards[1]->number, 1);
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &cards[0]) == 0);
    KT_EXPECT_EQ(t, cards[0]->number, 0);
    KT_ASSERT(t, snd_card_new(nullptr, 3, nullptr, nullptr, 0, &cards[3]) == 0);
    KT_EXPECT_EQ(t, cards[3]->number, 3);
    KT_EXPECT(t, snd_ecards_limit >= 4);
    KT_EXPECT_EQ(t, snd_card_new(nullptr, 3, nullptr, nullptr, 0, &extra), -EBUSY);
    KT_EXPECT_EQ(t, snd_card_new(nullptr, 8, nullptr, nullptr, 0, &extra), -ENODEV);
    // Only numbers 0 and 1, both taken.
    KT_EXPECT_EQ(t, snd_card_new(nullptr, int(0x80000003u), nullptr, nullptr, 0, &extra), -ENODEV);
    static constexpr int rest[] = {2, 4, 5, 6, 7};
    for (int n : rest) {
        KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &cards[n]) == 0);
        KT_EXPECT_EQ(t, cards[n]->number, n);
    }
    KT_EXPECT_EQ(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &extra), -ENODEV);
    KT_EXPECT(t, !extra);
    for (snd_card* c : cards)
        if (c) KT_EXPECT_EQ(t, snd_card_free(c), 0);
    // The numbers are free again.
    KT_ASSERT(t, snd_card_new(nullptr, 3, nullptr, nullptr, 0, &extra) == 0);
    KT_EXPECT_EQ(t, snd_card_free(extra), 0);
}

namespace {

struct id_case {
    const char* id;  // given to snd_card_new
    const char* short_name;
    const char* want;
};

// Registers the cards in order, each next to those before it, and frees
// them all.
void register_all(ktest* t, const id_case* cases, unsigned n) {
    snd_card* cards[SNDRV_CARDS] = {};
    for (unsigned i = 0; i < n; ++i) {
        KT_ASSERT(t, snd_card_new(nullptr, -1, cases[i].id, nullptr, 0, &cards[i]) == 0);
        strlcpy(cards[i]->short_name, cases[i].short_name, sizeof cards[i]->short_name);
        KT_EXPECT_EQ(t, snd_card_register(cards[i]), 0);
        KT_EXPECT_STREQ(t, cards[i]->id, cases[i].want);
    }
    for (snd_card* c : cards)
        if (c) KT_EXPECT_EQ(t, snd_card_free(c), 0);
}

}  // namespace

KTEST_SUITE(card_ids_from_the_names) {
    static const id_case names[] = {
        {nullptr, "USB Audio", "Audio"},
        {nullptr, "USB Audio", "Audio_1"},
        // The last word begins with a digit: the name's first letter first.
        {nullptr, "Audio 8ch", "A8ch"},
        {nullptr, "1 2", "D2"},
        {nullptr, "cardboard", "Default"},
        {"card9", "Sim", "Default_1"},
    };
    register_all(t, names, 6);
    static const id_case given[] = {
        // A /proc/asound name.
        {"pcm", "Sim", "pcm_1"},
        // The suffix ends at the fifteenth character.
        {"ABCDEFGHIJKLMNOPQ", "Sim", "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLMNOPQ", "Sim", "ABCDEFGHIJKLM_1"},
    };
    register_all(t, given, 3);
}

KTEST_SUITE(card_id_set_by_the_driver_and_attribute_groups) {
    snd_card* card = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &card) == 0);
    snd_card_set_id(card, "My Card 7");
    KT_EXPECT_STREQ(t, card->id, "MyCard7");
    // A card that has an id keeps it.
    snd_card_set_id(card, "Other");
    KT_EXPECT_STREQ(t, card->id, "MyCard7");
    static const attribute_group extra = {.name = "extra", .attrs = nullptr};
    KT_EXPECT_EQ(t, snd_card_add_dev_attr(card, &extra), 0);
    KT_EXPECT_EQ(t, snd_card_add_dev_attr(card, &extra), 0);
    KT_EXPECT_EQ(t, snd_card_add_dev_attr(card, &extra), -ENOSPC);
    KT_EXPECT(t, card->card_device.groups[2] == &extra && card->card_device.groups[3] == nullptr);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

// The "id" attribute renames a card: its /proc/asound link moves with it,
// and goes with the card.
KTEST_SUITE(card_id_attribute_moves_the_link) {
    sysfs_files sys("/ktsndsys");
    sysfs_files proc("/ktsndproc", "proc");
    KT_ASSERT(t, sys.mounted() && proc.mounted());
    snd_card* card = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "Alpha", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_card_register(card) == 0);
    char attr[48], buf[32];
    snprintf(attr, sizeof attr, "class/sound/card%d/id", card->number);
    KT_EXPECT_EQ(t, proc.read("asound/Alpha/id", buf, sizeof buf), 6);
    KT_EXPECT_STREQ(t, buf, "Alpha\n");
    static constexpr struct {
        const char* text;
        long result;
    } writes[] = {{"abc\n", -EINVAL}, {"Beta", 4}, {"Beta", -EEXIST}};
    for (const auto& w : writes) KT_EXPECT_EQ(t, sys.write(attr, w.text), w.result);
    KT_EXPECT_EQ(t, proc.read("asound/Alpha/id", buf, sizeof buf), -ENOENT);
    KT_EXPECT_EQ(t, proc.read("asound/Beta/id", buf, sizeof buf), 5);
    KT_EXPECT_STREQ(t, buf, "Beta\n");
    KT_EXPECT_EQ(t, snd_card_disconnect(card), 0);
    KT_EXPECT_EQ(t, proc.read("asound/Beta/id", buf, sizeof buf), -ENOENT);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

struct power_waiter {
    snd_card* card;
    int res;
    completion done;
};

int wait_for_power_on(void* arg) {
    auto* w = static_cast<power_waiter*>(arg);
    mutex_lock(&w->card->power_lock);
    w->res = snd_power_wait(w->card, 0);
    mutex_unlock(&w->card->power_lock);
    complete(&w->done);
    return 0;
}

// Starts a waiter and checks that it sleeps without holding power_lock.
bool start_waiter(ktest* t, power_waiter* w) {
    w->res = 1;
    init_completion(&w->done);
    task_struct* k = kthread_run(wait_for_power_on, w, "ktest-power");
    if (IS_ERR(k)) return false;
    KT_EXPECT(t, wait_for_completion_timeout(&w->done, msecs_to_jiffies(20)) == 0);
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        got = mutex_trylock(&w->card->power_lock);
        if (!got) msleep(1);
    }
    KT_EXPECT(t, got);
    return got;
}

}  // namespace

KTEST_SUITE(card_power_wait) {
    static power_waiter w;
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &w.card) == 0);
    w.card->power_state = 3;
    // The driver wakes the card under power_lock while a waiter sleeps.
    if (start_waiter(t, &w)) {
        snd_power_change_state(w.card, 0);
        mutex_unlock(&w.card->power_lock);
    }
    KT_ASSERT(t, wait_for_completion_timeout(&w.done, msecs_to_jiffies(1000)) != 0);
    KT_EXPECT_EQ(t, w.res, 0);
    // Disconnection ends the wait.
    w.card->power_state = 3;
    if (start_waiter(t, &w)) mutex_unlock(&w.card->power_lock);
    KT_EXPECT_EQ(t, snd_card_disconnect(w.card), 0);
    KT_ASSERT(t, wait_for_completion_timeout(&w.done, msecs_to_jiffies(1000)) != 0);
    KT_EXPECT_EQ(t, w.res, -ENODEV);
    KT_EXPECT_EQ(t, snd_card_free(w.card), 0);
    // A card that reaches the state and is disconnected in the same sleep
    // still fails the waiter.
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &w.card) == 0);
    w.card->power_state = 3;
    if (start_waiter(t, &w)) {
        w.card->power_state = 0;
        KT_EXPECT_EQ(t, snd_card_disconnect(w.card), 0);
        mutex_unlock(&w.card->power_lock);
    }
    KT_ASSERT(t, wait_for_completion_timeout(&w.done, msecs_to_jiffies(1000)) != 0);
    KT_EXPECT_EQ(t, w.res, -ENODEV);
    KT_EXPECT_EQ(t, snd_card_free(w.card), 0);
}

namespace {

// The data registered at a legacy minor, or null; a lookup that finds it
// takes a card reference, dropped here.
void* oss_data_at(snd_card* card, int minor, int type) {
    void* data = snd_lookup_oss_minor_data(unsigned(minor), type);
    if (data) put_device(&card->card_device);
    return data;
}

}  // namespace

KTEST_SUITE(oss_device_minors) {
    snd_card* card = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_card_register(card) == 0);
    static const file_operations fops = {};
    static int data;
    struct oss_case {
        int type, dev, offset, second;  // offsets within the card's 16 minors; -1: none
        bool needs_card;
    };
    static constexpr oss_case cases[] = {
        // Mixer 0 is the mixer emulation's own, made at registration.
        {SNDRV_OSS_DEVICE_TYPE_MIXER, 1, 11, -1, true},
        {SNDRV_OSS_DEVICE_TYPE_PCM, 0, 3, 4, true},     {SNDRV_OSS_DEVICE_TYPE_PCM, 1, 12, -1, true},
        {SNDRV_OSS_DEVICE_TYPE_MIDI, 0, 2, 9, true},    {SNDRV_OSS_DEVICE_TYPE_MIDI, 1, 13, 14, true},
        {SNDRV_OSS_DEVICE_TYPE_DMFM, 0, 10, -1, true},  {SNDRV_OSS_DEVICE_TYPE_SNDSTAT, 0, 6, -1, false},
    };
    for (const oss_case& c : cases) {
        int base = c.needs_card ? card->number * 16 : 0;
        KT_EXPECT_EQ(t, snd_register_oss_device(c.type, card, c.dev, &fops, &data), 0);
        KT_EXPECT(t, oss_data_at(card, base + c.offset, c.type) == &data);
        if (c.second >= 0) KT_EXPECT(t, oss_data_at(card, base + c.second, c.type) == &data);
        KT_EXPECT_EQ(t, snd_unregister_oss_device(c.type, card, c.dev), 0);
        KT_EXPECT(t, !oss_data_at(card, base + c.offset, c.type));
        if (c.second >= 0) KT_EXPECT(t, !oss_data_at(card, base + c.second, c.type));
        if (c.needs_card) KT_EXPECT_EQ(t, snd_register_oss_device(c.type, nullptr, c.dev, &fops, &data), -EINVAL);
    }
    KT_EXPECT_EQ(t, snd_register_oss_device(SNDRV_OSS_DEVICE_TYPE_MIDI, card, 2, &fops, &data), -EINVAL);
    KT_EXPECT_EQ(t, snd_register_oss_device(7, card, 0, &fops, &data), -EINVAL);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

int cards_released;
// The driver's own release runs while the card's /proc directory still
// stands, so it can drop entries it hung there.
bool dir_at_release;
void count_release(snd_card* card) {
    cards_released++;
    dir_at_release = card->proc_root != nullptr;
}

struct freer {
    snd_card* card;
    bool wait;  // snd_card_free, else snd_card_free_when_closed
    int res;
    completion done;
};

int free_card(void* arg) {
    auto* fr = static_cast<freer*>(arg);
    fr->res = fr->wait ? snd_card_free(fr->card) : snd_card_free_when_closed(fr->card);
    complete(&fr->done);
    return 0;
}

// Frees the card from a thread; whether that returned within 20 ms.
bool free_returns(freer* fr, snd_card* card, bool wait) {
    fr->card = card;
    fr->wait = wait;
    fr->res = 1;
    init_completion(&fr->done);
    task_struct* k = kthread_run(free_card, fr, "ktest-cardfree");
    if (IS_ERR(k)) return false;
    return wait_for_completion_timeout(&fr->done, msecs_to_jiffies(20)) != 0;
}

}  // namespace

KTEST_SUITE(card_release_after_the_last_file) {
    static freer fr;
    static file f1, f2;
    static constexpr bool waits[] = {false, true};
    for (bool wait : waits) {
        snd_card* card = nullptr;
        KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &card) == 0);
        card->free_private = count_release;
        cards_released = 0;
        file* f = wait ? &f2 : &f1;
        KT_ASSERT(t, snd_card_file_add(card, f) == 0);
        // Freeing when closed returns at once; a plain free waits for the file.
        bool returned = free_returns(&fr, card, wait);
        KT_EXPECT_EQ(t, returned, !wait);
        KT_EXPECT_EQ(t, cards_released, 0);
        KT_EXPECT_EQ(t, snd_card_file_remove(card, f), 0);
        if (!returned) KT_ASSERT(t, wait_for_completion_timeout(&fr.done, msecs_to_jiffies(1000)) != 0);
        KT_EXPECT_EQ(t, fr.res, 0);
        KT_EXPECT_EQ(t, cards_released, 1);
        KT_EXPECT(t, dir_at_release);
    }
}

namespace {

// A driver's device file on a card, with operations owned by a module.
module file_owner_mod;
snd_card* open_card;
int async_offs, releases;

int drv_fasync(int, file*, int on) {
    if (!on) async_offs++;
    return 0;
}
int drv_release(inode*, file* f) {
    releases++;
    return snd_card_file_remove(open_card, f);
}
const file_operations drv_fops = {
    .owner = &file_owner_mod, .release = drv_release, .fasync = drv_fasync};

}  // namespace

// After the card is disconnected, an open file refuses everything; its
// close still reaches the driver: asynchronous notice switched off, the
// release, and the driver module's reference given back.
KTEST_SUITE(card_disconnected_open_file) {
    static file f;
    file_owner_mod.load_state = MODULE_STATE_LIVE;
    atomic_set(&file_owner_mod.ref_count, 1);  // loaded, no users
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &open_card) == 0);
    f.f_op = fops_get(&drv_fops);  // as an open of the device takes it
    f.f_flags = FASYNC;
    KT_ASSERT(t, snd_card_file_add(open_card, &f) == 0);
    KT_EXPECT_EQ(t, module_refcount(&file_owner_mod), 1ul);
    KT_EXPECT_EQ(t, snd_card_disconnect(open_card), 0);
    const file_operations* ops = f.f_op;
    char c;
    KT_EXPECT_EQ(t, ops->read(&f, &c, 1, nullptr), -ENODEV);
    KT_EXPECT_EQ(t, ops->write(&f, &c, 1, nullptr), -ENODEV);
    KT_EXPECT_EQ(t, ops->llseek(&f, 0, 0), -ENODEV);
    KT_EXPECT_EQ(t, ops->unlocked_ioctl(&f, 0, 0), -ENODEV);
    KT_EXPECT_EQ(t, ops->mmap(&f, nullptr), -ENODEV);
    KT_EXPECT_EQ(t, ops->poll(&f, nullptr), unsigned(POLLERR | POLLNVAL));
    KT_ASSERT(t, ops->fasync != nullptr);
    KT_EXPECT_EQ(t, ops->fasync(-1, &f, 1), -ENODEV);
    KT_EXPECT_EQ(t, snd_card_file_add(open_card, &f), -ENODEV);
    // The last close, as the file layer runs it.
    async_offs = releases = 0;
    ops->fasync(-1, &f, 0);
    KT_EXPECT_EQ(t, ops->release(nullptr, &f), 0);
    fops_put(ops);
    KT_EXPECT_EQ(t, async_offs, 1);
    KT_EXPECT_EQ(t, releases, 1);
    KT_EXPECT_EQ(t, module_refcount(&file_owner_mod), 0ul);
    KT_EXPECT_EQ(t, snd_card_free(open_card), 0);
}
