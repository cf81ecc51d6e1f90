// The flip buffers' queue of chunks on a port with no line behind it: the
// flush finds no tty, so what the inserts queue stays where the checks see it.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

namespace {

// Characters written and not yet given to a line discipline.
int queued(tty_port* port) {
    int n = 0;
    for (tty_buffer* b = port->buf.head; b; b = b->next) n += b->used - b->read;
    return n;
}

}  // namespace

KTEST_SUITE(flip_buffer_chunks) {
    static tty_port port;
    static tty_struct tty;
    static u8 text[4096];
    for (unsigned i = 0; i < sizeof(text); ++i) text[i] = static_cast<u8>('a' + i % 26);
    tty_port_init(&port);
    tty.port = &port;
    flip_queue* q = &port.buf;

    // Normal characters share one chunk without flags, which holds twice its size.
    KT_EXPECT_EQ(t, tty_insert_flip_string(&port, text, 3000), 3000);
    tty_buffer* normal = q->tail;
    KT_ASSERT(t, normal != &q->sentinel && q->sentinel.next == normal);
    KT_EXPECT_EQ(t, normal->size, TTY_BUFFER_PAGE);
    KT_EXPECT_EQ(t, normal->flags, static_cast<int>(TTYB_NORMAL));
    KT_EXPECT_EQ(t, normal->used, 3000);
    KT_EXPECT_EQ(t, atomic_read(&q->mem_used), TTY_BUFFER_PAGE);
    // A flagged character starts a chunk with flags though the first has
    // room; linking it commits the first.
    KT_EXPECT_EQ(t, tty_insert_flip_char(&port, 'x', TTY_FRAME), 1);
    tty_buffer* flagged = q->tail;
    KT_ASSERT(t, flagged != normal && normal->next == flagged);
    KT_EXPECT_EQ(t, flagged->flags, 0);
    KT_EXPECT_EQ(t, flagged->size, 256);
    KT_EXPECT_EQ(t, *flagged->flag_ptr(0), static_cast<char>(TTY_FRAME));
    KT_EXPECT_EQ(t, normal->commit, 3000);
    KT_EXPECT_EQ(t, flagged->commit, 0);
    // A driver's reservation of normal characters in a chunk with flags.
    memset(flagged->flag_ptr(1), 0x55, 10);
    u8* where = nullptr;
    KT_EXPECT_EQ(t, tty_prepare_flip_string(&port, &where, 10), 10);
    KT_EXPECT(t, where == flagged->char_ptr(1));
    static const char zeros[10] = {};
    KT_EXPECT(t, memcmp(flagged->flag_ptr(1), zeros, 10) == 0);
    KT_EXPECT_EQ(t, queued(&port), 3011);

    // Discarding drops what was pushed and keeps what the driver wrote after.
    tty_flip_buffer_push(&port);
    KT_EXPECT_EQ(t, tty_insert_flip_string(&port, text, 4), 4);
    tty_buffer_flush(&tty, nullptr);
    KT_EXPECT(t, q->head == flagged && q->tail == flagged);
    KT_EXPECT_EQ(t, flagged->read, 11);
    KT_EXPECT_EQ(t, queued(&port), 4);
    KT_EXPECT_EQ(t, atomic_read(&q->mem_used), 256);

    // The limit: refused below 256; past it no chunk is added and what was
    // queued stays.
    KT_EXPECT_EQ(t, tty_buffer_set_limit(&port, 255), -EINVAL);
    KT_EXPECT_EQ(t, q->mem_limit, TTYB_DEFAULT_MEM_LIMIT);
    KT_EXPECT_EQ(t, tty_buffer_set_limit(&port, 4096), 0);
    int stored = 0;
    for (int i = 0, n = 1; i < 100 && n > 0; ++i) {
        n = tty_insert_flip_string(&port, text, sizeof(text));
        stored += n;
    }
    KT_EXPECT(t, stored >= 4096);
    KT_EXPECT(t, atomic_read(&q->mem_used) > 4096 && atomic_read(&q->mem_used) <= 4096 + TTY_BUFFER_PAGE);
    KT_EXPECT_EQ(t, tty_buffer_space_avail(&port), 0u);
    KT_EXPECT_EQ(t, tty_insert_flip_string(&port, text, 1), 0);
    KT_EXPECT_EQ(t, tty_insert_flip_char(&port, 'y', TTY_PARITY), 0);
    KT_EXPECT_EQ(t, queued(&port), 4 + stored);
    // A small chunk on the free list is still taken over the limit.
    tty_flip_buffer_push(&port);
    tty_buffer_flush(&tty, nullptr);
    KT_EXPECT(t, !llist_empty(&q->free));
    KT_EXPECT_EQ(t, tty_buffer_set_limit(&port, 256), 0);
    KT_EXPECT(t, atomic_read(&q->mem_used) > 256);
    KT_EXPECT_EQ(t, tty_insert_flip_char(&port, 'z', TTY_PARITY), 1);
    KT_EXPECT(t, llist_empty(&q->free));
    KT_EXPECT_EQ(t, tty_insert_flip_string_flags(&port, text, zeros, 10), 10);
    KT_EXPECT_EQ(t, q->tail->used, 11);

    // Freeing all leaves the lone sentinel.
    tty_port_destroy(&port);
    KT_EXPECT(t, q->head == &q->sentinel && q->tail == &q->sentinel && !q->sentinel.next);
    KT_EXPECT_EQ(t, atomic_read(&q->mem_used), 0);
    KT_EXPECT(t, llist_empty(&q->free));
}
