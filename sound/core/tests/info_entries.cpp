// Information entries of a card, through the files user space opens: a
// text entry's text is made at open, however long, and what is written to
// it is parsed line by line and word by word at close; a data entry's
// reads and seeks stop at its size; the files go with the card.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "sound/core/core.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr int kLines = 300;  // 6600 bytes of text: more than one buffer

void notes_read(snd_info_entry*, snd_info_text_buffer* b) {
    for (int i = 0; i < kLines; i++) snd_iprintf(b, "line %03d of the notes\n", i);
}

// What the last close parsed: "key value" lines, a value quoted or not.
struct parsed {
    int lines;
    char keys[4][16], values[4][32];
} got;

void notes_write(snd_info_entry*, snd_info_text_buffer* b) {
    got = {};
    char line[64];
    while (!snd_info_get_line(b, line, sizeof line)) {
        if (!strcmp(line, "bad")) {
            b->error = -EINVAL;
            return;
        }
        if (got.lines < 4) {
            const char* rest = snd_info_get_str(got.keys[got.lines], line, sizeof got.keys[0]);
            snd_info_get_str(got.values[got.lines], rest, sizeof got.values[0]);
        }
        got.lines++;
    }
}

constexpr char blob[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

ssize_t blob_read(snd_info_entry*, void*, file*, char* buf, size_t count, loff_t pos) {
    return copy_to_user(buf, blob + pos, count) ? -EFAULT : static_cast<ssize_t>(count);
}
constexpr snd_info_data_ops blob_ops = {.read = blob_read};

}  // namespace

KTEST_SUITE(info_entries_of_a_card) {
    kernel_ds_scope ds;
    sysfs_files proc("/ktsndinfo", "proc");
    KT_ASSERT(t, proc.mounted());
    snd_card* card = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, nullptr, nullptr, 0, &card) == 0);
    snd_info_entry* notes = nullptr;
    KT_ASSERT(t, snd_card_proc_new(card, "notes", &notes) == 0);
    notes->mode = S_IFREG | 0644;
    notes->text.read = notes_read;
    notes->text.write = notes_write;
    snd_info_entry* data = snd_info_create_card_entry(card, "blob", card->proc_root);
    KT_ASSERT(t, data);
    data->content = SNDRV_INFO_CONTENT_DATA;
    data->ops = &blob_ops;
    data->size = sizeof blob;
    KT_EXPECT_EQ(t, snd_info_register(data), 0);
    KT_EXPECT_EQ(t, snd_info_register(nullptr), -ENXIO);
    KT_ASSERT(t, snd_card_register(card) == 0);

    char dir[32], path[48];
    snprintf(dir, sizeof dir, "asound/card%d", card->number);
    static char text[8192];
    // The whole text, made at open: its last line lies past the first buffer.
    snprintf(path, sizeof path, "%s/notes", dir);
    const long want = kLines * static_cast<long>(strlen("line 000 of the notes\n"));
    KT_EXPECT_EQ(t, proc.read(path, text, sizeof text), want);
    KT_EXPECT(t, strstr(text, "line 299 of the notes\n") == text + want - 22);
    KT_EXPECT_EQ(t, proc.read(path, text, sizeof text, want - 6), 6);
    KT_EXPECT_STREQ(t, text, "notes\n");
    // Written text is parsed at close.
    KT_EXPECT_EQ(t, proc.write(path, "rate 48000\nname \"two words\" tail\n  'x y'  z\n"), 44);
    KT_EXPECT_EQ(t, got.lines, 3);
    KT_EXPECT(t, !strcmp(got.keys[0], "rate") && !strcmp(got.values[0], "48000"));
    KT_EXPECT(t, !strcmp(got.keys[1], "name") && !strcmp(got.values[1], "two words"));
    KT_EXPECT(t, !strcmp(got.keys[2], "x y") && !strcmp(got.values[2], "z"));
    KT_EXPECT_EQ(t, proc.write(path, "bad\n"), 4);  // logged as a write error; the write itself succeeded
    // The data entry: reads end at its size, a seek from the end counts from it.
    snprintf(path, sizeof path, "%s/blob", dir);
    KT_EXPECT_EQ(t, proc.read(path, text, sizeof text), 10);
    KT_EXPECT_STREQ(t, text, "0123456789");
    KT_EXPECT_EQ(t, proc.read(path, text, sizeof text, 7), 3);
    KT_EXPECT_STREQ(t, text, "789");
    char full[64];
    snprintf(full, sizeof full, "/ktsndinfo/%s", path);
    long fd = sys_openat(AT_FDCWD, full, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), -4, SEEK_END), 6);
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 40, SEEK_SET), 10);
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), -20, SEEK_CUR), -EINVAL);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    // Writing a data entry without a write handler is refused at open.
    KT_EXPECT_EQ(t, proc.write(path, "x"), -ENODEV);

    // The card's own entries go with it; the other is the creator's to free.
    snd_info_free_entry(data);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
    snprintf(path, sizeof path, "%s/notes", dir);
    KT_EXPECT_EQ(t, proc.read(path, text, sizeof text), -ENOENT);
    KT_EXPECT(t, snd_seq_root && snd_seq_root->proc_entry);
}
