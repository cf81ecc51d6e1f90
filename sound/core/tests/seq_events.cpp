// The variable data of sequencer events: one walk over data held in
// kernel memory, in a chain of pool cells, and flattened into a buffer.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "sound/core/seq/seq.h"

namespace {

struct collected {
    char data[64];
    int len, pieces, fail_at;
};

int collect(void* p, const void* buf, int len) {
    auto* c = static_cast<collected*>(p);
    if (++c->pieces == c->fail_at) return -EIO;
    if (c->len + len > int(sizeof(c->data))) return -ENOSPC;
    memcpy(c->data + c->len, buf, unsigned(len));
    c->len += len;
    return 0;
}

}  // namespace

KTEST_SUITE(seq_variable_data) {
    char text[30];
    for (unsigned i = 0; i < sizeof(text); i++) text[i] = char('a' + i % 26);
    snd_seq_event ev = {};
    ev.type = 130;  // system exclusive
    ev.flags = SEQ_EVENT_LENGTH_VARIABLE;
    ev.data.ext.len = sizeof(text);
    ev.data.ext.ptr = u32(uintptr_t(text));

    snd_seq_pool* pool = snd_seq_pool_new(8);
    KT_ASSERT(t, pool && snd_seq_pool_init(pool) == 0);
    snd_seq_cell* cell = nullptr;
    KT_ASSERT(t, snd_seq_event_dup(pool, &ev, &cell, true, false) == 0);
    KT_EXPECT(t, cell->event.data.ext.len & SEQ_EXT_CHAINED);

    // Kernel data in one piece; the pool's copy a cell (28 bytes) at a time.
    struct {
        const snd_seq_event* ev;
        int pieces;
    } const cases[] = {{&ev, 1}, {&cell->event, 2}};
    for (const auto& c : cases) {
        collected got = {};
        KT_EXPECT_EQ(t, snd_seq_dump_var_event(c.ev, collect, &got), 0);
        KT_EXPECT_EQ(t, got.pieces, c.pieces);
        KT_EXPECT(t, got.len == int(sizeof(text)) && !memcmp(got.data, text, sizeof(text)));
    }
    // The callback's error ends the walk; a fixed-length event has none.
    collected failing = {};
    failing.fail_at = 2;
    KT_EXPECT_EQ(t, snd_seq_dump_var_event(&cell->event, collect, &failing), -EIO);
    KT_EXPECT_EQ(t, failing.len, 28);
    snd_seq_event fixed = {};
    fixed.type = SEQ_EVENT_NOTEON;
    KT_EXPECT_EQ(t, snd_seq_dump_var_event(&fixed, collect, &failing), -EINVAL);

    // Flattened with the length rounded up to whole records.
    char flat[64];
    memset(flat, 0x5a, sizeof(flat));
    KT_EXPECT_EQ(t, snd_seq_expand_var_event(&cell->event, 55, flat, true, 28), -EAGAIN);
    KT_EXPECT_EQ(t, snd_seq_expand_var_event(&cell->event, 56, flat, true, 28), 56);
    KT_EXPECT(t, !memcmp(flat, text, sizeof(text)) && flat[sizeof(text)] == 0x5a);

    snd_seq_cell_free(cell);
    snd_seq_pool_delete(&pool);
}
