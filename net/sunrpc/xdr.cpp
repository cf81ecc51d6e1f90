// XDR buffers and streams: flat coders, buffer shapes, byte access at
// offsets, and the encode and decode cursors that cross from head to pages
// to tail. Pure data work on memory the caller owns.
#include <asm/cacheflush.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/xdr.h>

namespace {

constexpr u32 page_in(u32 off) { return off & (PAGE_SIZE - 1); }

u8* page_bytes_at(page** pages, u32 off) {
    return static_cast<u8*>(page_address(pages[off >> PAGE_SHIFT])) + page_in(off);
}

u8* bytes(void* p) { return static_cast<u8*>(p); }

u32 window_left(const xdr_stream* xdr) {
    return static_cast<u32>(xdr->limit - reinterpret_cast<u8*>(xdr->cursor));
}

}  // namespace

extern "C" {

xdr_word* xdr_encode_opaque_fixed(xdr_word* p, const void* data, u32 n) {
    if (!n) return p;
    const u32 padded = XDR_QUADLEN(n) << 2;
    if (data) memcpy(p, data, n);
    if (padded != n) memset(bytes(p) + n, 0, padded - n);
    return p + (padded >> 2);
}
EXPORT_SYMBOL(xdr_encode_opaque_fixed);

xdr_word* xdr_encode_opaque(xdr_word* p, const void* data, u32 n) {
    *p++ = cpu_to_be32(n);
    return xdr_encode_opaque_fixed(p, data, n);
}
EXPORT_SYMBOL(xdr_encode_opaque);

xdr_word* xdr_encode_string(xdr_word* p, const char* s) {
    return xdr_encode_opaque(p, s, strlen(s));
}
EXPORT_SYMBOL(xdr_encode_string);

xdr_word* xdr_encode_netobj(xdr_word* p, const netobj* obj) {
    const u32 words = XDR_QUADLEN(obj->len);
    p[words] = 0;  // the padding, before the data lands over the rest
    *p++ = cpu_to_be32(obj->len);
    memcpy(p, obj->data, obj->len);
    return p + words;
}
EXPORT_SYMBOL(xdr_encode_netobj);

xdr_word* xdr_decode_netobj(xdr_word* p, netobj* obj) {
    const u32 len = be32_to_cpu(*p++);
    if (len > XDR_MAX_NETOBJ) return nullptr;
    obj->len = len;
    obj->data = bytes(p);
    return p + XDR_QUADLEN(len);
}
EXPORT_SYMBOL(xdr_decode_netobj);

xdr_word* xdr_decode_string_inplace(xdr_word* p, char** sp, u32* lenp, u32 maxlen) {
    const u32 len = be32_to_cpu(*p++);
    if (len > maxlen) return nullptr;
    *lenp = len;
    *sp = reinterpret_cast<char*>(p);
    return p + XDR_QUADLEN(len);
}
EXPORT_SYMBOL(xdr_decode_string_inplace);

void xdr_terminate_string(xdr_buf* buf, u32 n) {
    *page_bytes_at(buf->page_list, buf->page_offset + n) = 0;
}
EXPORT_SYMBOL(xdr_terminate_string);

void xdr_buf_from_iov(const kvec* iov, xdr_buf* buf) {
    memset(buf, 0, sizeof(*buf));
    buf->head_seg = *iov;
    buf->capacity = buf->msg_len = iov->iov_len;
}
EXPORT_SYMBOL(xdr_buf_from_iov);

void xdr_inline_pages(xdr_buf* buf, u32 offset, page** pages, u32 base, u32 len) {
    kvec* head = &buf->head_seg;
    kvec* tail = &buf->tail_seg;
    tail->iov_base = bytes(head->iov_base) + offset;
    tail->iov_len = head->iov_len - offset;
    head->iov_len = offset;
    buf->page_list = pages;
    buf->page_offset = base;
    buf->page_bytes = len;
    buf->capacity += len;
}
EXPORT_SYMBOL(xdr_inline_pages);

int xdr_buf_subsegment(const xdr_buf* buf, xdr_buf* sub, u32 base, u32 len) {
    memset(sub, 0, sizeof(*sub));
    sub->capacity = sub->msg_len = len;
    if (base < buf->head_seg.iov_len) {
        sub->head_seg.iov_base = bytes(buf->head_seg.iov_base) + base;
        sub->head_seg.iov_len = min(buf->head_seg.iov_len - base, len);
        len -= sub->head_seg.iov_len;
        base = 0;
    } else {
        base -= buf->head_seg.iov_len;
    }
    if (base < buf->page_bytes) {
        sub->page_bytes = min(buf->page_bytes - base, len);
        const u32 at = base + buf->page_offset;
        sub->page_list = buf->page_list + (at >> PAGE_SHIFT);
        sub->page_offset = page_in(at);
        len -= sub->page_bytes;
        base = 0;
    } else {
        base -= buf->page_bytes;
    }
    if (base < buf->tail_seg.iov_len) {
        sub->tail_seg.iov_base = bytes(buf->tail_seg.iov_base) + base;
        sub->tail_seg.iov_len = min(buf->tail_seg.iov_len - base, len);
        len -= sub->tail_seg.iov_len;
        base = 0;
    } else {
        base -= buf->tail_seg.iov_len;
    }
    return base || len ? -1 : 0;
}
EXPORT_SYMBOL(xdr_buf_subsegment);

void xdr_buf_trim(xdr_buf* buf, u32 n) {
    u32 left = n;
    u32 cut = min(left, buf->tail_seg.iov_len);
    buf->tail_seg.iov_len -= cut;
    left -= cut;
    cut = min(left, buf->page_bytes);
    buf->page_bytes -= cut;
    left -= cut;
    cut = min(left, buf->head_seg.iov_len);
    buf->head_seg.iov_len -= cut;
    left -= cut;
    buf->msg_len -= n - left;
}
EXPORT_SYMBOL(xdr_buf_trim);

void _copy_from_pages(void* dst, page** pages, u32 offset, u32 n) {
    u8* d = bytes(dst);
    while (n) {
        const u32 piece = min(n, static_cast<u32>(PAGE_SIZE) - page_in(offset));
        memcpy(d, page_bytes_at(pages, offset), piece);
        d += piece;
        offset += piece;
        n -= piece;
    }
}
EXPORT_SYMBOL(_copy_from_pages);

void _copy_to_pages(page** pages, u32 offset, const void* src, u32 n) {
    const u8* s = static_cast<const u8*>(src);
    while (n) {
        const u32 piece = min(n, static_cast<u32>(PAGE_SIZE) - page_in(offset));
        memcpy(page_bytes_at(pages, offset), s, piece);
        flush_dcache_page(pages[offset >> PAGE_SHIFT]);
        s += piece;
        offset += piece;
        n -= piece;
    }
}
EXPORT_SYMBOL(_copy_to_pages);

}  // extern "C"

namespace {

// Moves n bytes at page offset from up to page offset to (to > from), from
// the end backwards so that overlapping ranges come out whole.
void shift_pages_right(page** pages, u32 to, u32 from, u32 n) {
    to += n;
    from += n;
    while (n) {
        const u32 to_room = page_in(to - 1) + 1;
        const u32 from_room = page_in(from - 1) + 1;
        const u32 piece = min(n, min(to_room, from_room));
        to -= piece;
        from -= piece;
        memmove(page_bytes_at(pages, to), page_bytes_at(pages, from), piece);
        flush_dcache_page(pages[to >> PAGE_SHIFT]);
        n -= piece;
    }
}

// Moves the last n bytes of the head to the front of the page part; what
// follows shifts up by n and whatever passes the tail's length is lost.
void xdr_shrink_bufhead(xdr_buf* buf, u32 n) {
    kvec* head = &buf->head_seg;
    kvec* tail = &buf->tail_seg;
    if (WARN_ON_ONCE(n > head->iov_len)) n = head->iov_len;
    const u8* surplus = bytes(head->iov_base) + head->iov_len - n;
    const u32 t = tail->iov_len;
    if (t) {
        u8* tb = bytes(tail->iov_base);
        if (n < t) memmove(tb + n, tb, t - n);
        const u32 c = min(n, buf->page_bytes);
        const u32 at = n - c;
        if (c && at < t)
            _copy_from_pages(tb + at, buf->page_list, buf->page_offset + buf->page_bytes - c,
                             min(c, t - at));
        if (n > buf->page_bytes) {
            const u32 rest = n - buf->page_bytes;
            memcpy(tb, surplus + n - rest, min(rest, t));
        }
    }
    if (buf->page_bytes) {
        if (n < buf->page_bytes)
            shift_pages_right(buf->page_list, buf->page_offset + n, buf->page_offset,
                              buf->page_bytes - n);
        _copy_to_pages(buf->page_list, buf->page_offset, surplus, min(n, buf->page_bytes));
    }
    head->iov_len -= n;
    buf->capacity -= n;
    if (buf->msg_len > buf->capacity) buf->msg_len = buf->capacity;
}

// Moves the last n bytes of the page part to the front of the tail.
void shrink_pagelen(xdr_buf* buf, u32 n) {
    kvec* tail = &buf->tail_seg;
    BUG_ON(n > buf->page_bytes);
    const u32 room = buf->capacity - buf->head_seg.iov_len - buf->page_bytes;
    if (room) {
        tail->iov_len += min(n, room - tail->iov_len);
        u8* tb = bytes(tail->iov_base);
        if (n < tail->iov_len) memmove(tb + n, tb, tail->iov_len - n);
        _copy_from_pages(tb, buf->page_list, buf->page_offset + buf->page_bytes - n,
                         min(n, tail->iov_len));
    }
    buf->page_bytes -= n;
    buf->capacity -= n;
    if (buf->msg_len > buf->capacity) buf->msg_len = buf->capacity;
}

// Copies between a flat buffer and the pieces of a subsegment.
void copy_subsegment(const xdr_buf* sub, void* flat, bool out) {
    u8* f = bytes(flat);
    auto seg = [&](const kvec& v) {
        if (out)
            memcpy(f, v.iov_base, v.iov_len);
        else
            memcpy(v.iov_base, f, v.iov_len);
        f += v.iov_len;
    };
    seg(sub->head_seg);
    if (sub->page_bytes) {
        if (out)
            _copy_from_pages(f, sub->page_list, sub->page_offset, sub->page_bytes);
        else
            _copy_to_pages(sub->page_list, sub->page_offset, f, sub->page_bytes);
        f += sub->page_bytes;
    }
    seg(sub->tail_seg);
}

}  // namespace

extern "C" {

void xdr_shift_buf(xdr_buf* buf, u32 n) { xdr_shrink_bufhead(buf, n); }
EXPORT_SYMBOL(xdr_shift_buf);

int read_bytes_from_xdr_buf(const xdr_buf* buf, u32 offset, void* dst, u32 n) {
    xdr_buf sub;
    if (xdr_buf_subsegment(buf, &sub, offset, n)) return -1;
    copy_subsegment(&sub, dst, true);
    return 0;
}
EXPORT_SYMBOL(read_bytes_from_xdr_buf);

int write_bytes_to_xdr_buf(const xdr_buf* buf, u32 offset, const void* src, u32 n) {
    xdr_buf sub;
    if (xdr_buf_subsegment(buf, &sub, offset, n)) return -1;
    copy_subsegment(&sub, const_cast<void*>(src), false);
    return 0;
}
EXPORT_SYMBOL(write_bytes_to_xdr_buf);

int xdr_decode_word(const xdr_buf* buf, u32 offset, u32* w) {
    xdr_word raw;
    if (read_bytes_from_xdr_buf(buf, offset, &raw, 4)) return -1;
    *w = be32_to_cpu(raw);
    return 0;
}
EXPORT_SYMBOL(xdr_decode_word);

int xdr_encode_word(const xdr_buf* buf, u32 offset, u32 w) {
    const xdr_word raw = cpu_to_be32(w);
    return write_bytes_to_xdr_buf(buf, offset, &raw, 4);
}
EXPORT_SYMBOL(xdr_encode_word);

int xdr_buf_read_netobj(xdr_buf* buf, netobj* obj, u32 offset) {
    u32 len;
    xdr_buf sub;
    if (xdr_decode_word(buf, offset, &len)) return -EFAULT;
    obj->len = len;
    if (xdr_buf_subsegment(buf, &sub, offset + 4, len)) return -EFAULT;
    if (sub.head_seg.iov_len == len) {
        obj->data = bytes(sub.head_seg.iov_base);
        return 0;
    }
    if (sub.tail_seg.iov_len == len) {
        obj->data = bytes(sub.tail_seg.iov_base);
        return 0;
    }
    // Split across parts: gather it in the spare room after the message.
    if (len > buf->capacity - buf->msg_len) return -ENOMEM;
    if (buf->tail_seg.iov_len)
        obj->data = bytes(buf->tail_seg.iov_base) + buf->tail_seg.iov_len;
    else
        obj->data = bytes(buf->head_seg.iov_base) + buf->head_seg.iov_len;
    copy_subsegment(&sub, obj->data, true);
    return 0;
}
EXPORT_SYMBOL(xdr_buf_read_netobj);

int xdr_process_buf(const xdr_buf* buf, u32 offset, u32 len,
                    int (*actor)(scatterlist* sg, void* data), void* data) {
    scatterlist sg[1];
    int ret = 0;
    if (offset >= buf->head_seg.iov_len) {
        offset -= buf->head_seg.iov_len;
    } else {
        const u32 piece = min(buf->head_seg.iov_len - offset, len);
        sg_init_one(sg, bytes(buf->head_seg.iov_base) + offset, piece);
        ret = actor(sg, data);
        if (ret) return ret;
        offset = 0;
        len -= piece;
    }
    if (!len) return 0;
    if (offset >= buf->page_bytes) {
        offset -= buf->page_bytes;
    } else {
        u32 in_pages = min(buf->page_bytes - offset, len);
        len -= in_pages;
        u32 at = buf->page_offset + offset;
        while (in_pages) {
            const u32 piece = min(in_pages, static_cast<u32>(PAGE_SIZE) - page_in(at));
            sg_init_one(sg, page_bytes_at(buf->page_list, at), piece);
            ret = actor(sg, data);
            if (ret) return ret;
            in_pages -= piece;
            at += piece;
        }
        offset = 0;
    }
    if (!len) return 0;
    if (offset < buf->tail_seg.iov_len) {
        const u32 piece = min(buf->tail_seg.iov_len - offset, len);
        sg_init_one(sg, bytes(buf->tail_seg.iov_base) + offset, piece);
        ret = actor(sg, data);
        if (ret) return ret;
        len -= piece;
    }
    return len ? -EINVAL : 0;
}
EXPORT_SYMBOL(xdr_process_buf);

}  // extern "C"

namespace {

// Walks the elements of an array that may straddle head, pages and tail.
// An element cut by a part boundary goes through one element buffer.
struct array_walk {
    xdr_array_desc* desc;
    bool encode;
    u8* elem = nullptr;
    u32 carried = 0;  // bytes of the element buffer already moved

    ~array_walk() { kfree(elem); }

    // Walks n bytes of contiguous memory at c.
    int piece(u8* c, u32 n) {
        const u32 size = desc->elem_size;
        if (carried) {
            const u32 take = min(size - carried, n);
            if (encode)
                memcpy(c, elem + carried, take);
            else
                memcpy(elem + carried, c, take);
            carried += take;
            c += take;
            n -= take;
            if (carried == size) {
                carried = 0;
                if (!encode) {
                    int err = desc->xcode(desc, elem);
                    if (err) return err;
                }
            }
        }
        while (n >= size) {
            int err = desc->xcode(desc, c);
            if (err) return err;
            c += size;
            n -= size;
        }
        if (n) {
            if (!elem) {
                elem = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
                if (!elem) return -ENOMEM;
            }
            if (encode) {
                int err = desc->xcode(desc, elem);
                if (err) return err;
                memcpy(c, elem, n);
            } else {
                memcpy(elem, c, n);
            }
            carried = n;
        }
        return 0;
    }
};

int xdr_xcode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc, bool encode) {
    if (encode) {
        if (static_cast<u64>(base) + 4 + static_cast<u64>(desc->array_len) * desc->elem_size >
            xdr_buf_len(buf))
            return -EINVAL;
        if (xdr_encode_word(buf, base, desc->array_len)) return -EINVAL;
    } else {
        if (xdr_decode_word(buf, base, &desc->array_len) ||
            desc->array_len > desc->array_maxlen ||
            static_cast<u64>(base) + 4 + static_cast<u64>(desc->array_len) * desc->elem_size >
                buf->msg_len)
            return -EINVAL;
    }
    base += 4;
    if (!desc->xcode) return 0;
    u32 todo = desc->array_len * desc->elem_size;
    array_walk w{desc, encode};
    if (todo && base < buf->head_seg.iov_len) {
        const u32 n = min(todo, buf->head_seg.iov_len - base);
        int err = w.piece(bytes(buf->head_seg.iov_base) + base, n);
        if (err) return err;
        todo -= n;
        base = 0;
    } else {
        base -= min(base, buf->head_seg.iov_len);
    }
    if (todo && base < buf->page_bytes) {
        u32 in_pages = min(todo, buf->page_bytes - base);
        todo -= in_pages;
        u32 at = buf->page_offset + base;
        while (in_pages) {
            const u32 n = min(in_pages, static_cast<u32>(PAGE_SIZE) - page_in(at));
            int err = w.piece(page_bytes_at(buf->page_list, at), n);
            if (encode) flush_dcache_page(buf->page_list[at >> PAGE_SHIFT]);
            if (err) return err;
            in_pages -= n;
            at += n;
        }
        base = 0;
    } else {
        base -= min(base, buf->page_bytes);
    }
    if (todo) {
        if (base + todo > buf->tail_seg.iov_len) return -EINVAL;
        return w.piece(bytes(buf->tail_seg.iov_base) + base, todo);
    }
    return 0;
}

// Decode windows.
void set_segment_window(xdr_stream* xdr, kvec* seg, u32 len) {
    if (len > seg->iov_len) len = seg->iov_len;
    xdr->cursor = static_cast<xdr_word*>(seg->iov_base);
    xdr->limit = bytes(seg->iov_base) + len;
    xdr->cur_seg = seg;
    xdr->page_cursor = nullptr;
}

int set_page_window(xdr_stream* xdr, u32 base, u32 len) {
    xdr_buf* buf = xdr->buf;
    if (base >= buf->page_bytes) return -EINVAL;
    len = min(len, buf->page_bytes - base);
    const u32 at = base + buf->page_offset;
    xdr->page_cursor = &buf->page_list[at >> PAGE_SHIFT];
    u8* kaddr = static_cast<u8*>(page_address(*xdr->page_cursor));
    const u32 start = page_in(at);
    xdr->cursor = reinterpret_cast<xdr_word*>(kaddr + start);
    xdr->limit = kaddr + min(start + len, static_cast<u32>(PAGE_SIZE));
    xdr->cur_seg = nullptr;
    return 0;
}

bool next_decode_window(xdr_stream* xdr) {
    xdr_buf* buf = xdr->buf;
    if (xdr->page_cursor) {
        const u32 next = ((xdr->page_cursor - buf->page_list + 1) << PAGE_SHIFT) - buf->page_offset;
        if (set_page_window(xdr, next, PAGE_SIZE) < 0)
            set_segment_window(xdr, &buf->tail_seg, buf->msg_len);
    } else if (xdr->cur_seg == &buf->head_seg) {
        if (set_page_window(xdr, 0, PAGE_SIZE) < 0)
            set_segment_window(xdr, &buf->tail_seg, buf->msg_len);
    }
    return reinterpret_cast<u8*>(xdr->cursor) != xdr->limit;
}

xdr_word* decode_in_window(xdr_stream* xdr, u32 n) {
    const u32 words = XDR_QUADLEN(n);
    xdr_word* p = xdr->cursor;
    if (words > xdr->words_left || (words << 2) > window_left(xdr)) return nullptr;
    xdr->cursor = p + words;
    xdr->words_left -= words;
    return p;
}

xdr_word* decode_to_scratch(xdr_stream* xdr, u32 n) {
    u8* dst = bytes(xdr->scratch.iov_base);
    if (n > xdr->scratch.iov_len) return nullptr;
    const u32 first = window_left(xdr);
    xdr_word* p = decode_in_window(xdr, first);
    if (!p) return nullptr;
    memcpy(dst, p, first);
    if (!next_decode_window(xdr)) return nullptr;
    p = decode_in_window(xdr, n - first);
    if (!p) return nullptr;
    memcpy(dst + first, p, n - first);
    return static_cast<xdr_word*>(xdr->scratch.iov_base);
}

u32 xdr_align_pages(xdr_stream* xdr, u32 len) {
    xdr_buf* buf = xdr->buf;
    u32 words = XDR_QUADLEN(len);
    const u32 cur = xdr_stream_pos(xdr);
    if (!xdr->words_left) return 0;
    if (buf->head_seg.iov_len > cur) {
        xdr_shrink_bufhead(buf, buf->head_seg.iov_len - cur);
        xdr->words_left = XDR_QUADLEN(buf->msg_len - cur);
    }
    if (words > xdr->words_left) {
        words = xdr->words_left;
        len = words << 2;
    }
    if (buf->page_bytes <= len) return buf->page_bytes;
    if (words < xdr->words_left) {
        shrink_pagelen(buf, buf->page_bytes - len);
        xdr->words_left = XDR_QUADLEN(buf->msg_len - cur);
    }
    return len;
}

}  // namespace

extern "C" {

int xdr_encode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc) {
    return xdr_xcode_array2(buf, base, desc, true);
}
EXPORT_SYMBOL(xdr_encode_array2);

int xdr_decode_array2(xdr_buf* buf, u32 base, xdr_array_desc* desc) {
    if (base >= buf->msg_len) return -EINVAL;
    return xdr_xcode_array2(buf, base, desc, false);
}
EXPORT_SYMBOL(xdr_decode_array2);

void xdr_init_encode(xdr_stream* xdr, xdr_buf* buf, xdr_word* p) {
    kvec* head = &buf->head_seg;
    const int room = static_cast<int>(buf->capacity) - static_cast<int>(buf->page_bytes) -
                     static_cast<int>(buf->tail_seg.iov_len);
    xdr->scratch = {nullptr, 0};
    BUG_ON(room < 0);
    BUG_ON(head->iov_len > static_cast<u32>(room));
    xdr->buf = buf;
    xdr->cur_seg = head;
    xdr->page_cursor = buf->page_list ? buf->page_list - 1 : nullptr;
    xdr->words_left = 0;
    xdr->cursor = reinterpret_cast<xdr_word*>(bytes(head->iov_base) + head->iov_len);
    xdr->limit = bytes(head->iov_base) + room;
    if (p && xdr->cursor != p) {
        BUG_ON(reinterpret_cast<u8*>(p) < reinterpret_cast<u8*>(xdr->cursor) ||
               reinterpret_cast<u8*>(p) > xdr->limit);
        const u32 skipped = static_cast<u32>(reinterpret_cast<u8*>(p) - reinterpret_cast<u8*>(xdr->cursor));
        xdr->cursor = p;
        head->iov_len += skipped;
        buf->msg_len += skipped;
    }
}
EXPORT_SYMBOL(xdr_init_encode);

void xdr_commit_encode(xdr_stream* xdr) {
    const u32 k = xdr->scratch.iov_len;
    if (!k) return;
    u8* pg = static_cast<u8*>(page_address(*xdr->page_cursor));
    memcpy(xdr->scratch.iov_base, pg, k);
    memmove(pg, pg + k, static_cast<u32>(reinterpret_cast<u8*>(xdr->cursor) - pg));
    xdr->scratch.iov_len = 0;
}
EXPORT_SYMBOL(xdr_commit_encode);

xdr_word* xdr_reserve_space(xdr_stream* xdr, u32 n) {
    xdr_buf* buf = xdr->buf;
    xdr_commit_encode(xdr);
    n = XDR_QUADLEN(n) << 2;
    xdr_word* p = xdr->cursor;
    if (n <= window_left(xdr) && reinterpret_cast<uintptr_t>(p) + n >= reinterpret_cast<uintptr_t>(p)) {
        xdr->cursor = p + (n >> 2);
        if (xdr->cur_seg)
            xdr->cur_seg->iov_len += n;
        else
            buf->page_bytes += n;
        buf->msg_len += n;
        return p;
    }
    // The item goes at the start of the next page; commit moves its first
    // part back into the room left here.
    if (n > PAGE_SIZE || buf->msg_len + n > buf->capacity || !xdr->page_cursor) return nullptr;
    const u32 frag1 = window_left(xdr);
    const u32 frag2 = n - frag1;
    if (xdr->cur_seg)
        xdr->cur_seg->iov_len += frag1;
    else
        buf->page_bytes += frag1;
    xdr->page_cursor++;
    xdr->cur_seg = nullptr;
    xdr->scratch.iov_base = xdr->cursor;
    xdr->scratch.iov_len = frag1;
    u8* pg = static_cast<u8*>(page_address(*xdr->page_cursor));
    xdr->cursor = reinterpret_cast<xdr_word*>(pg + frag2);
    xdr->limit = pg + min(buf->capacity - buf->msg_len, static_cast<u32>(PAGE_SIZE));
    buf->page_bytes += frag2;
    buf->msg_len += n;
    return reinterpret_cast<xdr_word*>(pg);
}
EXPORT_SYMBOL(xdr_reserve_space);

void xdr_truncate_encode(xdr_stream* xdr, u32 len) {
    xdr_buf* buf = xdr->buf;
    kvec* head = &buf->head_seg;
    kvec* tail = &buf->tail_seg;
    if (len > buf->msg_len) {
        WARN_ON_ONCE(1);
        return;
    }
    xdr_commit_encode(xdr);
    u32 cut = min(buf->msg_len - len, tail->iov_len);
    tail->iov_len -= cut;
    buf->msg_len -= cut;
    if (tail->iov_len) {
        xdr->cursor = reinterpret_cast<xdr_word*>(bytes(tail->iov_base) + tail->iov_len);
        WARN_ON_ONCE(!xdr->limit);
        WARN_ON_ONCE(!xdr->cur_seg);
        return;
    }
    WARN_ON_ONCE(cut);
    cut = min(buf->msg_len - len, buf->page_bytes);
    buf->page_bytes -= cut;
    buf->msg_len -= cut;
    const u32 end = buf->page_offset + buf->page_bytes;
    xdr->page_cursor = buf->page_list + (end >> PAGE_SHIFT);
    if (buf->page_bytes) {
        u8* pg = static_cast<u8*>(page_address(*xdr->page_cursor));
        xdr->cursor = reinterpret_cast<xdr_word*>(pg + page_in(end));
        xdr->limit = pg + PAGE_SIZE;
        WARN_ON_ONCE(xdr->cur_seg);
        return;
    }
    if (cut) {
        xdr->limit = bytes(head->iov_base) + head->iov_len;
        xdr->page_cursor--;
    }
    head->iov_len = len;
    buf->msg_len = len;
    xdr->cursor = reinterpret_cast<xdr_word*>(bytes(head->iov_base) + len);
    xdr->cur_seg = head;
}
EXPORT_SYMBOL(xdr_truncate_encode);

int xdr_restrict_buflen(xdr_stream* xdr, int newlen) {
    xdr_buf* buf = xdr->buf;
    if (newlen < 0 || static_cast<u32>(newlen) < buf->msg_len) return -1;
    if (static_cast<u32>(newlen) > buf->capacity) return 0;
    const u32 end = buf->msg_len + window_left(xdr);
    if (end > static_cast<u32>(newlen)) xdr->limit -= end - newlen;
    buf->capacity = newlen;
    return 0;
}
EXPORT_SYMBOL(xdr_restrict_buflen);

void xdr_write_pages(xdr_stream* xdr, page** pages, u32 base, u32 len) {
    xdr_buf* buf = xdr->buf;
    kvec* tail = &buf->tail_seg;
    buf->page_list = pages;
    buf->page_offset = base;
    buf->page_bytes = len;
    tail->iov_base = xdr->cursor;
    tail->iov_len = 0;
    xdr->cur_seg = tail;
    if (len & 3) {
        const u32 pad = 4 - (len & 3);
        BUG_ON(window_left(xdr) < 4);
        tail->iov_base = bytes(xdr->cursor) + (len & 3);
        tail->iov_len = pad;
        len += pad;
        *xdr->cursor++ = 0;
    }
    buf->capacity += len;
    buf->msg_len += len;
}
EXPORT_SYMBOL(xdr_write_pages);

void xdr_set_scratch_buffer(xdr_stream* xdr, void* base, u32 size) {
    xdr->scratch.iov_base = base;
    xdr->scratch.iov_len = size;
}
EXPORT_SYMBOL(xdr_set_scratch_buffer);

void xdr_init_decode(xdr_stream* xdr, xdr_buf* buf, xdr_word* p) {
    xdr->buf = buf;
    xdr_set_scratch_buffer(xdr, nullptr, 0);
    xdr->words_left = XDR_QUADLEN(buf->msg_len);
    if (buf->head_seg.iov_len || !buf->page_bytes)
        set_segment_window(xdr, &buf->head_seg, buf->msg_len);
    else
        set_page_window(xdr, 0, min(buf->msg_len, static_cast<u32>(PAGE_SIZE)));
    if (p && reinterpret_cast<u8*>(p) > reinterpret_cast<u8*>(xdr->cursor) &&
        reinterpret_cast<u8*>(p) <= xdr->limit) {
        xdr->words_left -= static_cast<u32>(p - xdr->cursor);
        xdr->cursor = p;
    }
}
EXPORT_SYMBOL(xdr_init_decode);

void xdr_init_decode_pages(xdr_stream* xdr, xdr_buf* buf, page** pages, u32 len) {
    memset(buf, 0, sizeof(*buf));
    buf->page_list = pages;
    buf->page_bytes = len;
    buf->capacity = len;
    buf->msg_len = len;
    xdr_init_decode(xdr, buf, nullptr);
}
EXPORT_SYMBOL(xdr_init_decode_pages);

xdr_word* xdr_inline_decode(xdr_stream* xdr, u32 n) {
    if (!n) return xdr->cursor;
    if (reinterpret_cast<u8*>(xdr->cursor) == xdr->limit && !next_decode_window(xdr))
        return nullptr;
    xdr_word* p = decode_in_window(xdr, n);
    return p ? p : decode_to_scratch(xdr, n);
}
EXPORT_SYMBOL(xdr_inline_decode);

u32 xdr_stream_pos(const xdr_stream* xdr) {
    return (XDR_QUADLEN(xdr->buf->msg_len) - xdr->words_left) << 2;
}
EXPORT_SYMBOL(xdr_stream_pos);

u32 xdr_read_pages(xdr_stream* xdr, u32 len) {
    xdr_buf* buf = xdr->buf;
    kvec* tail = &buf->tail_seg;
    len = xdr_align_pages(xdr, len);
    if (!len) return 0;
    const u32 words = XDR_QUADLEN(len);
    const u32 pad = (words << 2) - len;
    u32 end = ((xdr->words_left - min(words, xdr->words_left)) << 2) + pad;
    if (end > tail->iov_len) end = tail->iov_len;
    xdr->cur_seg = tail;
    xdr->page_cursor = nullptr;
    xdr->cursor = reinterpret_cast<xdr_word*>(bytes(tail->iov_base) + pad);
    xdr->limit = bytes(tail->iov_base) + end;
    xdr->words_left = end > pad ? XDR_QUADLEN(end - pad) : 0;
    return len;
}
EXPORT_SYMBOL(xdr_read_pages);

void xdr_enter_page(xdr_stream* xdr, u32 len) {
    len = xdr_align_pages(xdr, len);
    if (len) set_page_window(xdr, 0, len);
}
EXPORT_SYMBOL(xdr_enter_page);

}  // extern "C"
