// XDR buffers and streams: items that straddle head, pages and tail on
// encode and decode, realigning page data, and the byte-offset helpers.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/xdr.h>

namespace {

// A message buffer over one head area and up to four pages, freed at scope
// end.
struct fixture {
    u8 head[512];
    page* pages[4] = {};
    unsigned npages;

    explicit fixture(unsigned n) : npages(n) {
        memset(head, 0xee, sizeof(head));
        for (unsigned i = 0; i < n; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            if (pages[i]) memset(page_address(pages[i]), 0xee, PAGE_SIZE);
        }
    }
    ~fixture() {
        for (unsigned i = 0; i < npages; i++)
            if (pages[i]) __free_page(pages[i]);
    }
    bool ok() const {
        for (unsigned i = 0; i < npages; i++)
            if (!pages[i]) return false;
        return true;
    }
    u8* pg(unsigned i) { return static_cast<u8*>(page_address(pages[i])); }
};

// Encode buffer: an empty head with capacity bytes of room, then the
// fixture's pages (callers raise capacity to let the encode spill into
// them).
void encode_buf(fixture& f, xdr_buf* buf, u32 capacity) {
    memset(buf, 0, sizeof(*buf));
    buf->head_seg = {f.head, 0};
    buf->page_list = f.pages;
    buf->capacity = capacity;
}

// Receive buffer laid out like a reply: head_len bytes in the head, the
// page part, and the tail right after the head's data.
void reply_buf(fixture& f, xdr_buf* buf, u32 head_len, u32 page_len, u32 tail_len) {
    memset(buf, 0, sizeof(*buf));
    buf->head_seg = {f.head, head_len};
    buf->page_list = f.pages;
    buf->page_bytes = page_len;
    buf->tail_seg = {f.head + 256, tail_len};
    buf->capacity = buf->msg_len = head_len + page_len + tail_len;
}

void fill_words(u8* p, u32 first, u32 n) {
    for (u32 i = 0; i < n; i++) {
        const xdr_word w = cpu_to_be32(first + i);
        memcpy(p + 4 * i, &w, 4);
    }
}

}  // namespace

KTEST_SUITE(xdr_flat_coders) {
    xdr_word area[8];
    // Empty opaque: the length word alone. Five bytes: length, data, three
    // zero pad bytes.
    memset(area, 0xff, sizeof(area));
    KT_EXPECT_EQ(t, xdr_encode_opaque(area, "abcde", 0) - area, 1);
    KT_EXPECT_EQ(t, be32_to_cpu(area[0]), 0u);
    memset(area, 0xff, sizeof(area));
    KT_EXPECT_EQ(t, xdr_encode_opaque(area, "abcde", 5) - area, 3);
    const u8 want5[12] = {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    KT_EXPECT(t, !memcmp(area, want5, 12));
    KT_EXPECT_EQ(t, be32_to_cpu(area[3]), 0xffffffffu);  // nothing past the padding

    // netobj: 1024 bytes is the largest accepted; the pad word is zeroed.
    xdr_word* big = static_cast<xdr_word*>(kmalloc(1032, GFP_KERNEL));
    KT_ASSERT(t, big);
    netobj obj;
    big[0] = cpu_to_be32(1024);
    KT_EXPECT(t, xdr_decode_netobj(big, &obj) == big + 257);
    KT_EXPECT_EQ(t, obj.len, 1024u);
    KT_EXPECT(t, obj.data == reinterpret_cast<u8*>(big + 1));
    big[0] = cpu_to_be32(1025);
    KT_EXPECT(t, !xdr_decode_netobj(big, &obj));
    memset(big, 0xff, 16);
    netobj three = {3, reinterpret_cast<u8*>(const_cast<char*>("xyz"))};
    KT_EXPECT(t, xdr_encode_netobj(big, &three) == big + 2);
    KT_EXPECT_EQ(t, be32_to_cpu(big[1]), 0x78797a00u);
    kfree(big);

    char* s;
    u32 n;
    area[0] = cpu_to_be32(6);
    memcpy(&area[1], "abcdef\0\0", 8);
    KT_EXPECT(t, xdr_decode_string_inplace(area, &s, &n, 6) == area + 3);
    KT_EXPECT(t, n == 6 && s == reinterpret_cast<char*>(&area[1]));
    KT_EXPECT(t, !xdr_decode_string_inplace(area, &s, &n, 5));
}

KTEST_SUITE(xdr_encode_across_pages) {
    fixture f(2);
    KT_ASSERT(t, f.ok());
    xdr_buf buf;
    xdr_stream xdr;
    // A head of 64 bytes of room, then pages: 60 bytes in the head leave 4;
    // an 8-byte item straddles into page 0.
    encode_buf(f, &buf, 64);
    xdr_init_encode(&xdr, &buf, nullptr);
    buf.capacity = 64 + 2 * PAGE_SIZE;
    xdr_word* p = xdr_reserve_space(&xdr, 60);
    KT_ASSERT(t, p);
    fill_words(reinterpret_cast<u8*>(p), 0, 15);
    p = xdr_reserve_space(&xdr, 8);
    KT_ASSERT(t, p);
    KT_EXPECT(t, reinterpret_cast<u8*>(p) == f.pg(0));  // handed out at the page start
    p[0] = cpu_to_be32(0xa1);
    p[1] = cpu_to_be32(0xa2);
    KT_EXPECT_EQ(t, buf.msg_len, 68u);
    // The next reservation commits the straddling item: the first word goes
    // back to the head's end, the second stays at the front of the page.
    p = xdr_reserve_space(&xdr, 4);
    KT_ASSERT(t, p);
    *p = cpu_to_be32(0xb0);
    KT_EXPECT(t, reinterpret_cast<u8*>(p) == f.pg(0) + 4);
    KT_EXPECT_EQ(t, buf.msg_len, 72u);
    KT_EXPECT_EQ(t, buf.head_seg.iov_len, 64u);
    KT_EXPECT_EQ(t, buf.page_bytes, 8u);
    u32 w[3] = {};
    for (u32 i = 0; i < 3; i++) KT_EXPECT_EQ(t, xdr_decode_word(&buf, 60 + 4 * i, &w[i]), 0);
    KT_EXPECT(t, w[0] == 0xa1 && w[1] == 0xa2 && w[2] == 0xb0);

    // A single item is at most one page; 4096 bytes at a page boundary fit.
    KT_EXPECT(t, !xdr_reserve_space(&xdr, PAGE_SIZE + 1));
    p = xdr_reserve_space(&xdr, PAGE_SIZE - 8);  // fill page 0 exactly
    KT_ASSERT(t, p);
    p = xdr_reserve_space(&xdr, PAGE_SIZE);
    KT_EXPECT(t, p && reinterpret_cast<u8*>(p) == f.pg(1));
    // Capacity is exhausted now.
    KT_EXPECT(t, !xdr_reserve_space(&xdr, 4));

    // Truncating past the message changes nothing; truncating into the
    // head drops the page part and puts the cursor back in the head.
    const u32 before = buf.msg_len;
    xdr_truncate_encode(&xdr, before + 4);
    KT_EXPECT_EQ(t, buf.msg_len, before);
    xdr_truncate_encode(&xdr, 40);
    KT_EXPECT_EQ(t, buf.msg_len, 40u);
    KT_EXPECT_EQ(t, buf.page_bytes, 0u);
    KT_EXPECT_EQ(t, buf.head_seg.iov_len, 40u);
    KT_EXPECT(t, reinterpret_cast<u8*>(xdr.cursor) == f.head + 40);
    KT_EXPECT(t, xdr.cur_seg == &buf.head_seg);
    // A truncate that keeps page bytes leaves the cursor in that page.
    encode_buf(f, &buf, 8);
    xdr_init_encode(&xdr, &buf, nullptr);
    buf.capacity = 8 + 2 * PAGE_SIZE;
    KT_ASSERT(t, xdr_reserve_space(&xdr, 8) && xdr_reserve_space(&xdr, 100));
    xdr_truncate_encode(&xdr, 20);
    KT_EXPECT(t, buf.page_bytes == 12 && buf.msg_len == 20);
    KT_EXPECT(t, reinterpret_cast<u8*>(xdr.cursor) == f.pg(0) + 12);
}

KTEST_SUITE(xdr_encode_write_pages) {
    fixture f(1);
    KT_ASSERT(t, f.ok());
    xdr_buf buf;
    xdr_stream xdr;
    encode_buf(f, &buf, 64);
    xdr_init_encode(&xdr, &buf, nullptr);
    KT_ASSERT(t, xdr_reserve_space(&xdr, 8));
    // Six bytes of page data: one zero word at the cursor, the tail starts
    // two bytes into it and holds the two pad bytes.
    u8* at = reinterpret_cast<u8*>(xdr.cursor);
    xdr_write_pages(&xdr, f.pages, 0, 6);
    KT_EXPECT(t, buf.tail_seg.iov_base == at + 2);
    KT_EXPECT_EQ(t, buf.tail_seg.iov_len, 2u);
    KT_EXPECT_EQ(t, buf.msg_len, 16u);
    KT_EXPECT_EQ(t, buf.capacity, 72u);
    KT_EXPECT(t, at[2] == 0 && at[3] == 0);
    // Encoding goes on in the tail.
    xdr_word* p = xdr_reserve_space(&xdr, 4);
    KT_EXPECT(t, reinterpret_cast<u8*>(p) == at + 4);
    KT_EXPECT_EQ(t, buf.tail_seg.iov_len, 6u);
    // Restricting below the message is refused; above capacity ignored.
    KT_EXPECT_EQ(t, xdr_restrict_buflen(&xdr, 10), -1);
    KT_EXPECT_EQ(t, xdr_restrict_buflen(&xdr, 1000), 0);
    KT_EXPECT_EQ(t, buf.capacity, 72u);
    KT_EXPECT_EQ(t, xdr_restrict_buflen(&xdr, 24), 0);
    KT_EXPECT_EQ(t, buf.capacity, 24u);
    KT_EXPECT(t, xdr_reserve_space(&xdr, 4) && !xdr_reserve_space(&xdr, 4));
}

KTEST_SUITE(xdr_decode_windows) {
    fixture f(2);
    KT_ASSERT(t, f.ok());
    xdr_buf buf;
    xdr_stream xdr;
    // Pages only, 4 bytes left in page 0 before a 12-byte item.
    xdr_init_decode_pages(&xdr, &buf, f.pages, 2 * PAGE_SIZE);
    fill_words(f.pg(0), 0, PAGE_SIZE / 4);
    fill_words(f.pg(1), 1024, 16);
    KT_ASSERT(t, xdr_inline_decode(&xdr, PAGE_SIZE - 4));
    const u32 left = xdr.words_left;
    u8 scratch[16];
    xdr_set_scratch_buffer(&xdr, scratch, 16);
    xdr_word* p = xdr_inline_decode(&xdr, 12);
    KT_ASSERT(t, p);
    KT_EXPECT(t, reinterpret_cast<u8*>(p) == scratch);
    KT_EXPECT(t, be32_to_cpu(p[0]) == 1023 && be32_to_cpu(p[1]) == 1024 && be32_to_cpu(p[2]) == 1025);
    KT_EXPECT_EQ(t, xdr.words_left, left - 3);
    // Same item with a scratch buffer too small for it.
    xdr_init_decode_pages(&xdr, &buf, f.pages, 2 * PAGE_SIZE);
    xdr_set_scratch_buffer(&xdr, scratch, 8);
    KT_ASSERT(t, xdr_inline_decode(&xdr, PAGE_SIZE - 4));
    KT_EXPECT(t, !xdr_inline_decode(&xdr, 12));

    // Head, then pages, then tail, each crossed by plain word reads; the
    // message ends mid-tail.
    reply_buf(f, &buf, 8, 8, 8);
    fill_words(f.head, 1, 2);
    fill_words(f.pg(0), 3, 2);
    fill_words(f.head + 256, 5, 2);
    buf.msg_len = 20;
    xdr_init_decode(&xdr, &buf, nullptr);
    u32 v = 0, sum = 0, count = 0;
    while (xdr_stream_get_u32(&xdr, &v)) {
        sum += v;
        count++;
    }
    KT_EXPECT_EQ(t, count, 5u);
    KT_EXPECT_EQ(t, sum, 15u);
    KT_EXPECT_EQ(t, xdr_stream_pos(&xdr), 20u);

    // A start position past the head's start counts as consumed.
    xdr_init_decode(&xdr, &buf, reinterpret_cast<xdr_word*>(f.head + 4));
    KT_EXPECT_EQ(t, xdr_stream_pos(&xdr), 4u);
    KT_EXPECT(t, xdr_inline_decode(&xdr, 0) == reinterpret_cast<xdr_word*>(f.head + 4));
}

KTEST_SUITE(xdr_read_pages_realigns) {
    fixture f(1);
    KT_ASSERT(t, f.ok());
    xdr_buf buf;
    xdr_stream xdr;
    // The reply header turned out 8 bytes shorter than the head reserved:
    // words 0-1 header, words 2-3 are page data sitting in the head. 10
    // bytes of page data in all: 8 in the head, 2 at the page front, then
    // 2 pad bytes and a trailing word in the tail.
    memset(&buf, 0, sizeof(buf));
    fill_words(f.head, 100, 4);
    u8* pg = f.pg(0);
    pg[0] = 0x55;
    pg[1] = 0x66;
    pg[2] = pg[3] = 0;
    fill_words(pg + 4, 200, 1);  // the word after the data, pushed into the pages
    buf.head_seg = {f.head, 16};
    buf.page_list = f.pages;
    buf.page_bytes = 64;
    buf.tail_seg = {f.head + 256, 0};
    buf.capacity = 16 + 64 + 32;
    buf.msg_len = 16 + 8;  // 24 bytes: header, 10 data, pad, trailing word
    xdr_init_decode(&xdr, &buf, nullptr);
    u32 w = 0;
    KT_ASSERT(t, xdr_stream_get_u32(&xdr, &w) && w == 100);
    KT_ASSERT(t, xdr_stream_get_u32(&xdr, &w) && w == 101);
    KT_EXPECT_EQ(t, xdr_read_pages(&xdr, 10), 10u);
    // The head's 8 surplus bytes now start the page data.
    xdr_word first;
    memcpy(&first, pg, 4);
    KT_EXPECT_EQ(t, be32_to_cpu(first), 102u);
    KT_EXPECT(t, pg[8] == 0x55 && pg[9] == 0x66);
    KT_EXPECT_EQ(t, buf.head_seg.iov_len, 8u);
    KT_EXPECT_EQ(t, buf.page_bytes, 10u);
    // Decoding goes on in the tail after the padding.
    KT_EXPECT(t, xdr_stream_get_u32(&xdr, &w));
    KT_EXPECT_EQ(t, w, 200u);
    KT_EXPECT(t, !xdr_stream_get_u32(&xdr, &w));

    // xdr_enter_page: decoding continues inside the page data.
    fill_words(f.head, 1, 2);
    fill_words(pg, 7, 4);
    buf.head_seg = {f.head, 8};
    buf.page_bytes = 16;
    buf.tail_seg = {f.head + 256, 0};
    buf.capacity = buf.msg_len = 24;
    xdr_init_decode(&xdr, &buf, nullptr);
    KT_ASSERT(t, xdr_stream_get_u32(&xdr, &w) && w == 1);
    xdr_enter_page(&xdr, 8);
    KT_ASSERT(t, xdr_stream_get_u32(&xdr, &w));
    KT_EXPECT_EQ(t, w, 2u);  // the head's last word moved to the page front
}

KTEST_SUITE(xdr_offsets) {
    fixture f(2);
    KT_ASSERT(t, f.ok());
    xdr_buf buf, sub;
    // head 12, pages 4096 from offset 4088 (crossing into page 1), tail 8.
    memset(&buf, 0, sizeof(buf));
    buf.head_seg = {f.head, 12};
    buf.page_list = f.pages;
    buf.page_offset = PAGE_SIZE - 8;
    buf.page_bytes = 16;
    buf.tail_seg = {f.head + 256, 8};
    buf.msg_len = 36;
    buf.capacity = 36;
    // A range ending at the tail's end is inside; one byte more is not.
    KT_EXPECT_EQ(t, xdr_buf_subsegment(&buf, &sub, 10, 26), 0);
    KT_EXPECT(t, sub.head_seg.iov_len == 2 && sub.page_bytes == 16 && sub.tail_seg.iov_len == 8);
    KT_EXPECT_EQ(t, xdr_buf_subsegment(&buf, &sub, 10, 27), -1);
    KT_EXPECT_EQ(t, xdr_buf_subsegment(&buf, &sub, 20, 4), 0);  // page 1 piece
    KT_EXPECT(t, sub.page_list == f.pages + 1 && sub.page_offset == 0);

    // Bytes written across head, both pages and tail read back the same.
    u8 pattern[36], back[36];
    for (u32 i = 0; i < 36; i++) pattern[i] = static_cast<u8>(i * 7 + 1);
    KT_EXPECT_EQ(t, write_bytes_to_xdr_buf(&buf, 0, pattern, 36), 0);
    memset(back, 0, sizeof(back));
    KT_EXPECT_EQ(t, read_bytes_from_xdr_buf(&buf, 0, back, 36), 0);
    KT_EXPECT(t, !memcmp(pattern, back, 36));
    KT_EXPECT(t, f.pg(0)[PAGE_SIZE - 8] == pattern[12] && f.pg(1)[7] == pattern[27]);
    KT_EXPECT_EQ(t, read_bytes_from_xdr_buf(&buf, 30, back, 7), -1);

    // An object split between head and pages is gathered after the tail's
    // bytes when there is spare room; without room it is refused.
    u32 dummy;
    KT_ASSERT(t, xdr_decode_word(&buf, 0, &dummy) == 0);
    KT_EXPECT_EQ(t, xdr_encode_word(&buf, 4, 6), 0);  // length word at 4, data 8..14
    netobj obj;
    KT_EXPECT_EQ(t, xdr_buf_read_netobj(&buf, &obj, 4), -ENOMEM);
    buf.capacity = 64;
    KT_EXPECT_EQ(t, xdr_buf_read_netobj(&buf, &obj, 4), 0);
    KT_EXPECT(t, obj.len == 6 && obj.data == f.head + 256 + 8);
    KT_EXPECT(t, !memcmp(obj.data, pattern + 8, 6));
    // Wholly in the head: pointed at in place.
    KT_EXPECT_EQ(t, xdr_encode_word(&buf, 0, 4), 0);
    KT_EXPECT_EQ(t, xdr_buf_read_netobj(&buf, &obj, 0), 0);
    KT_EXPECT(t, obj.data == f.head + 4);
    KT_EXPECT_EQ(t, xdr_buf_read_netobj(&buf, &obj, 34), -EFAULT);

    // Trimming takes from the tail first, then pages, then the head.
    xdr_buf cut = buf;
    xdr_buf_trim(&cut, 20);
    KT_EXPECT(t, cut.tail_seg.iov_len == 0 && cut.page_bytes == 4 && cut.head_seg.iov_len == 12);
    KT_EXPECT_EQ(t, cut.msg_len, 16u);
    xdr_buf_trim(&cut, 100);
    KT_EXPECT_EQ(t, cut.msg_len, 0u);

    // One actor call for the head piece, one per page touched, one for
    // the tail; a range past the tail is refused.
    struct tally {
        u32 calls, bytes;
    } tl = {0, 0};
    auto actor = [](scatterlist* sg, void* d) {
        auto* tt = static_cast<tally*>(d);
        tt->calls++;
        tt->bytes += sg->data_len;
        return 0;
    };
    KT_EXPECT_EQ(t, xdr_process_buf(&buf, 2, 34, actor, &tl), 0);
    KT_EXPECT(t, tl.calls == 4 && tl.bytes == 34);
    KT_EXPECT_EQ(t, xdr_process_buf(&buf, 2, 35, actor, &tl), -EINVAL);
}

namespace {

int elem_seq;
int fill_elem(xdr_array_desc* d, void* e) {
    u8* b = static_cast<u8*>(e);
    for (u32 i = 0; i < d->elem_size; i++) b[i] = static_cast<u8>(elem_seq + i);
    elem_seq += 16;
    return 0;
}
int check_elem(xdr_array_desc* d, void* e) {
    const u8* b = static_cast<const u8*>(e);
    for (u32 i = 0; i < d->elem_size; i++)
        if (b[i] != static_cast<u8>(elem_seq + i)) return -EIO;
    elem_seq += 16;
    return 0;
}

}  // namespace

KTEST_SUITE(xdr_array_walk) {
    fixture f(2);
    KT_ASSERT(t, f.ok());
    xdr_buf buf;
    // 12-byte elements over a 30-byte head, 40 bytes of pages that cross
    // a page boundary, and a tail: elements straddle every boundary.
    memset(&buf, 0, sizeof(buf));
    buf.head_seg = {f.head, 30};
    buf.page_list = f.pages;
    buf.page_offset = PAGE_SIZE - 20;
    buf.page_bytes = 40;
    buf.tail_seg = {f.head + 256, 60};
    buf.capacity = buf.msg_len = 130;
    xdr_array_desc d = {12, 8, 8, fill_elem};
    elem_seq = 0;
    KT_EXPECT_EQ(t, xdr_encode_array2(&buf, 2, &d), 0);
    u32 count = 0;
    KT_EXPECT(t, xdr_decode_word(&buf, 2, &count) == 0 && count == 8);
    // Element 2 starts at 6 + 24 = 30, the first page byte.
    u8 e[12];
    KT_EXPECT_EQ(t, read_bytes_from_xdr_buf(&buf, 6 + 12 * 5, e, 12), 0);
    KT_EXPECT(t, e[0] == 80 && e[11] == 91);
    elem_seq = 0;
    xdr_array_desc r = {12, 0, 8, check_elem};
    KT_EXPECT_EQ(t, xdr_decode_array2(&buf, 2, &r), 0);
    KT_EXPECT_EQ(t, r.array_len, 8u);
    KT_EXPECT_EQ(t, elem_seq, 128);
    // A count over the maximum, or past the message, is refused.
    r.array_maxlen = 7;
    KT_EXPECT_EQ(t, xdr_decode_array2(&buf, 2, &r), -EINVAL);
    d.array_len = 11;
    KT_EXPECT_EQ(t, xdr_encode_array2(&buf, 2, &d), -EINVAL);
    KT_EXPECT_EQ(t, xdr_decode_array2(&buf, 130, &r), -EINVAL);
}
