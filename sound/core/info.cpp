// /proc/asound: the global files, one directory per card with its id and
// a link named after the id, and the PCM directories of each card.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>

#include "core.h"

// Creates the global nodes of /proc/asound and prints their text on demand. snd_info_init must run
// first, because it sets snd_proc_root, which entries without a parent are registered under. The
// card listings walk snd_cards under snd_card_mutex, and sndstat_show also prints the texts that
// snd_oss_info_register stored, under the strings mutex. Card ids become links beside the global
// files, so snd_info_check_reserved_words tells the id code which names are taken.
constinit proc_dir_entry* snd_proc_root;
constinit proc_dir_entry* snd_proc_seq_root;

namespace {

int version_show(seq_file* m, void*) {
    seq_printf(m, "Advanced Ulvek Sound Architecture Driver Version k%s.\n", init_uts_ns.release);
    return 0;
}

int cards_show(seq_file* m, void*) {
    int count = 0;
    for (int i = 0; i < SNDRV_CARDS; ++i) {
        // The mutex is taken anew for each slot. A card found here cannot be freed while it is
        // held, because snd_card_disconnect clears the slot under the same mutex before the card
        // is released.
        mutex_lock(&snd_card_mutex);
        snd_card* c = snd_cards[i];
        if (c) {
            count++;
            seq_printf(m, "%2i [%-15s]: %s - %s\n", i, c->id, c->driver, c->short_name);
            seq_printf(m, "                      %s\n", c->long_name);
        }
        mutex_unlock(&snd_card_mutex);
    }
    if (!count) seq_printf(m, "--- no soundcards ---\n");
    return 0;
}

// The OSS status list: per card, a text of each kind (0 audio, 1 synth,
// 2 MIDI, 3 unused, 4 timers, 5 mixers).
constexpr int kStatusKinds = 6;
constinit char* sndstat_strings[SNDRV_CARDS][kStatusKinds];
constinit DEFINE_MUTEX(strings);  // guards: sndstat_strings

int sndstat_show(seq_file* m, void*) {
    seq_printf(m, "Sound Driver:3.8.1a-980706 (MAVO emulation code)\n");
    seq_printf(m, "Kernel: %s %s %s %s %s\n", init_uts_ns.sysname, init_uts_ns.nodename,
               init_uts_ns.release, init_uts_ns.version, init_uts_ns.machine);
    seq_printf(m, "Config options: 0\n\nInstalled drivers: \nType 10: MAVO emulation\n\nCard config: \n");
    int cards = 0;
    for (int i = 0; i < SNDRV_CARDS; ++i) {
        mutex_guard g(&snd_card_mutex);
        if (snd_cards[i]) {
            seq_printf(m, "%s\n", snd_cards[i]->long_name);
            cards++;
        }
    }
    if (!cards) seq_printf(m, "--- no soundcards ---\n");
    // Kind 3 has no section, so a text registered for it is stored but not printed.
    static constexpr struct {
        int kind;
        const char* title;
    } sections[] = {{0, "Audio devices"}, {1, "Synth devices"}, {2, "Midi devices"}, {4, "Timers"}, {5, "Mixers"}};
    for (const auto& sec : sections) {
        seq_printf(m, "\n%s:", sec.title);
        mutex_guard g(&strings);
        int n = 0;
        for (int c = 0; c < SNDRV_CARDS; ++c) {
            if (!sndstat_strings[c][sec.kind]) continue;
            // The line break waits for the first text, since an empty section ends on its title
            // line, as in "Timers: NOT ENABLED IN CONFIG".
            if (!n++) seq_printf(m, "\n");
            seq_printf(m, "%i: %s\n", c, sndstat_strings[c][sec.kind]);
        }
        if (!n) seq_printf(m, " NOT ENABLED IN CONFIG\n");
    }
    return 0;
}

int card_id_show(seq_file* m, void*) {
    seq_printf(m, "%s\n", static_cast<snd_card*>(m->private_data)->id);
    return 0;
}

}  // namespace

int snd_oss_info_register(int kind, int card, const char* text) {
    if (kind < 0 || kind >= kStatusKinds || card < 0 || card >= SNDRV_CARDS) return -ENXIO;
    // The copy is made before the lock and the swap, so running out of memory leaves the old text
    // in place. A null or empty text keeps copy null, which clears the slot.
    char* copy = nullptr;
    if (text && *text) {
        copy = kstrdup(text, GFP_KERNEL);
        if (!copy) return -ENOMEM;
    }
    mutex_guard g(&strings);
    kfree(sndstat_strings[card][kind]);
    sndstat_strings[card][kind] = copy;
    return 0;
}
EXPORT_SYMBOL(snd_oss_info_register);

int snd_info_init() {
    snd_proc_root = proc_mkdir("asound", nullptr);
    if (!snd_proc_root) return -ENOMEM;
    // snd_info_top_dir registers under snd_proc_root and fails while that is null, so the root has
    // to exist by now.
    snd_oss_root = snd_info_top_dir("oss");
    snd_seq_root = snd_info_top_dir("seq");
    if (!snd_oss_root || !snd_seq_root) return -ENOMEM;
    proc_create("devices", 0444, snd_oss_root->proc_entry, &single_show_fops<snd_oss_minor_info_show>);
    proc_create("sndstat", 0444, snd_oss_root->proc_entry, &single_show_fops<sndstat_show>);
    snd_proc_seq_root = snd_seq_root->proc_entry;
    proc_create("version", 0444, snd_proc_root, &single_show_fops<version_show>);
    proc_create("devices", 0444, snd_proc_root, &single_show_fops<snd_minor_info_show>);
    proc_create("cards", 0444, snd_proc_root, &single_show_fops<cards_show>);
    proc_create("pcm", 0444, snd_proc_root, &single_show_fops<snd_pcm_info_show>);
    return 0;
}

int snd_info_check_reserved_words(const char* name) {
    static constexpr const char* reserved[] = {"version", "meminfo", "memdebug", "detect", "devices", "oss",
                                               "cards",   "timers",  "synth",    "pcm",    "seq"};
    for (const char* word : reserved)
        if (!strcmp(name, word)) return 0;
    // Returns 1 for a usable name and 0 for a reserved one. The prefix test covers every card
    // directory, and so also refuses a name like "cardinal".
    return strncmp(name, "card", 4) ? 1 : 0;
}

int snd_info_card_register(snd_card* card) {
    if (!proc_create_data("id", 0444, card->info_dir, &data_fops<card_id_show>, card)) return -ENOMEM;
    snd_info_card_id_change(card);
    return 0;
}
