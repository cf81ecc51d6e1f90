// XDR: message buffers (a head, a run of pages, a tail) and the word
// streams that encoders and decoders walk them with. Every item is a whole
// number of big-endian 32-bit words; opaques and strings carry a length word
// and are padded with zero bytes to the next word.
#pragma once

#include <ulvek/byteorder.h>
#include <ulvek/types.h>
#include <ulvek/uio.h>

struct page;
struct scatterlist;

// A word as it travels: big-endian, never converted in place.
using xdr_word = u32;

constexpr u32 XDR_QUADLEN(u32 n) { return (n + 3) >> 2; }

constexpr xdr_word xdr_zero = cpu_to_be32(0);
constexpr xdr_word xdr_one = cpu_to_be32(1);
constexpr xdr_word xdr_two = cpu_to_be32(2);

// Largest counted object `xdr_decode_netobj` accepts.
constexpr u32 XDR_MAX_NETOBJ = 1024;

// buf_flags
constexpr u32 BUF_READ_PAGES = 1;   // receive buffer: pages take read payload
constexpr u32 BUF_WRITE_PAGES = 2;  // send buffer: pages carry write payload

struct xdr_buf {
    kvec head_seg;
    kvec tail_seg;
    page** page_list;
    u32 page_offset;  // of the data in page_list[0]
    u32 page_bytes;
    u32 buf_flags;
    u32 capacity;  // head room + page part + tail room
    u32 msg_len;   // bytes of message held
};

struct xdr_stream {
    xdr_word* cursor;
    xdr_buf* buf;
    u8* limit;  // end of the contiguous window (a decode window may end mid-word)
    kvec* cur_seg;  // head_seg or tail_seg of buf, none while in the pages
    // Decode: caller's buffer for items that straddle windows. Encode: the
    // fragment left at the end of the previous window while an item waits
    // to be moved back across a page boundary.
    kvec scratch;
    page** page_cursor;
    u32 words_left;  // decode: words not yet consumed
};

struct netobj {
    u32 len;
    u8* data;
};

struct xdr_array_desc {
    u32 elem_size;
    u32 array_len;     // written on decode
    u32 array_maxlen;  // decode limit
    int (*xcode)(xdr_array_desc* desc, void* elem);
};

extern "C" {
// Flat encoders and decoders: p points into contiguous memory; each returns
// the pointer after the item (decoders: none when the item is refused).
xdr_word* xdr_encode_opaque_fixed(xdr_word* p, const void* data, u32 n);
xdr_word* xdr_encode_opaque(xdr_word* p, const void* data, u32 n);
xdr_word* xdr_encode_string(xdr_word* p, const char* s);
xdr_word* xdr_encode_netobj(xdr_word* p, const netobj* obj);
xdr_word* xdr_decode_netobj(xdr_word* p, netobj* obj);
xdr_word* xdr_decode_string_inplace(xdr_word* p, char** sp, u32* lenp, u32 maxlen);
void xdr_terminate_string(xdr_buf* buf, u32 n);

// Buffer shape.
void xdr_buf_from_iov(const kvec* iov, xdr_buf* buf);
void xdr_inline_pages(xdr_buf* buf, u32 offset, page** pages, u32 base, u32 len);
int xdr_buf_subsegment(const xdr_buf* buf, xdr_buf* sub, u32 base, u32 len);
void xdr_buf_trim(xdr_buf* buf, u32 n);
void xdr_shift_buf(xdr_buf* buf, u32 n);

// Byte access at offsets counted from the start of the head.
void _copy_from_pages(void* dst, page** pages, u32 offset, u32 n);
void _copy_to_pages(page** pages, u32 offset, const void* src, u32 n);
int read_bytes_from_xdr_buf(const xdr_buf* buf, u32 offset, void* dst, u32 n);
int write_bytes_to_xdr_buf(const xdr_buf* buf, u32 offset, const void* src, u32 n);
int xdr_decode_word(const xdr_buf* buf, u32 offset, u32* w);
int xdr_encode_word(const xdr_buf* buf, u32 offset, u32 w);
int xdr_buf_read_netobj(xdr_buf* buf, netobj* obj, u32 offset);
int xdr_process_buf(const xdr_buf* buf, u32 offset, u32 len,
                    int (*actor)(scatterlist* sg, void* data), void* data);
int xdr_encode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc);
int xdr_decode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc);

// Encode stream.
void xdr_init_encode(xdr_stream* xdr, xdr_buf* buf, xdr_word* p);
xdr_word* xdr_reserve_space(xdr_stream* xdr, u32 n);
void xdr_commit_encode(xdr_stream* xdr);
void xdr_truncate_encode(xdr_stream* xdr, u32 len);
int xdr_restrict_buflen(xdr_stream* xdr, int newlen);
void xdr_write_pages(xdr_stream* xdr, page** pages, u32 base, u32 len);

// Decode stream.
void xdr_init_decode(xdr_stream* xdr, xdr_buf* buf, xdr_word* p);
void xdr_init_decode_pages(xdr_stream* xdr, xdr_buf* buf, page** pages, u32 len);
void xdr_set_scratch_buffer(xdr_stream* xdr, void* base, u32 size);
xdr_word* xdr_inline_decode(xdr_stream* xdr, u32 n);
u32 xdr_stream_pos(const xdr_stream* xdr);
u32 xdr_read_pages(xdr_stream* xdr, u32 len);
void xdr_enter_page(xdr_stream* xdr, u32 len);
}

// Small inline helpers every protocol coder uses.
static inline xdr_word* xdr_encode_u32(xdr_word* p, u32 v) {
    *p = cpu_to_be32(v);
    return p + 1;
}
static inline xdr_word* xdr_decode_u32(xdr_word* p, u32* v) {
    *v = be32_to_cpu(*p);
    return p + 1;
}
static inline xdr_word* xdr_encode_hyper(xdr_word* p, u64 v) {
    p[0] = cpu_to_be32(static_cast<u32>(v >> 32));
    p[1] = cpu_to_be32(static_cast<u32>(v));
    return p + 2;
}
static inline xdr_word* xdr_decode_hyper(xdr_word* p, u64* v) {
    *v = (static_cast<u64>(be32_to_cpu(p[0])) << 32) | be32_to_cpu(p[1]);
    return p + 2;
}
static inline u32 xdr_buf_len(const xdr_buf* buf) {
    return buf->head_seg.iov_len + buf->page_bytes + buf->tail_seg.iov_len;
}
// One word through a stream: false when the buffer is full or the message
// ends.
static inline bool xdr_stream_put_u32(xdr_stream* xdr, u32 v) {
    xdr_word* p = xdr_reserve_space(xdr, 4);
    if (!p) return false;
    *p = cpu_to_be32(v);
    return true;
}
static inline bool xdr_stream_get_u32(xdr_stream* xdr, u32* v) {
    xdr_word* p = xdr_inline_decode(xdr, 4);
    if (!p) return false;
    *v = be32_to_cpu(*p);
    return true;
}
