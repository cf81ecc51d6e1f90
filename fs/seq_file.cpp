// Record files: generating records into a buffer that grows (up to a
// bound) until one record fits, and reading the text out.
#include <asm/uaccess.h>
#include <stdarg.h>
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

// Turns records, walked by start, next, show and stop callbacks, into a byte stream that can be
// read in pieces of any size. The print helpers append to one buffer and report lack of room by
// setting count equal to size; seq_read and traverse then stop the walk, double the buffer and
// show the record again. Between reads, index names the record to resume at, count and pending_off
// the text not yet handed out, and stream_pos the offset this state belongs to, all changed under
// the lock. Each open helper needs the release that frees what it allocated.
void seq_printf(seq_file* m, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    seq_vprintf(m, fmt, args);
    va_end(args);
}

void seq_puts(seq_file* m, const char* s) { ignore_result(seq_write(m, s, strlen(s))); }

// Needs room for the character and a terminator: with size 8 and count 6 the byte goes to 6 and
// the zero to 7, but at count 7 nothing is stored and count becomes 8, the overflow mark. Further
// calls keep that mark.
void seq_putc(seq_file* m, char c) {
    if (m->count + 1 < m->size) {
        m->buf[m->count++] = c;
        m->buf[m->count] = '\0';
    } else {
        m->count = m->size;
    }
}

int seq_write(seq_file* m, const void* data, size_t len) {
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        m->buf[m->count] = '\0';
        return 0;
    }
    m->count = m->size;
    return -1;
}

void seq_pad(seq_file* m, char c) {
    size_t size = m->pad_end > m->count ? m->pad_end - m->count : 0;
    while (size--) seq_putc(m, ' ');
    if (c) seq_putc(m, c);
}

namespace {

void* seq_buf_alloc(size_t size) {
    // No hard retries for a large buffer: the virtual area serves instead.
    void* buf = kmalloc(size, GFP_KERNEL | gfp_no_retry | gfp_no_warn);
    if (!buf && size > PAGE_SIZE) buf = vmalloc(size);
    return buf;
}

void seq_buf_free(void* p) {
    if (is_vmalloc_addr(p)) vfree(p);
    else kfree(p);
}

// Grows the buffer for a record that did not fit; refuses past the bound.
int seq_grow(seq_file* m) {
    // The old text is not copied, because callers show the record afresh. Clearing the pointer
    // first means that either failure below leaves no dangling buffer, and the next read starts
    // again with one page.
    seq_buf_free(m->buf);
    m->count = 0;
    m->buf = nullptr;
    if (m->size >= SEQ_BUF_MAX) return -ENOMEM;
    m->size <<= 1;
    m->buf = static_cast<char*>(seq_buf_alloc(m->size));
    return m->buf ? 0 : -ENOMEM;
}

// Re-walks from the start to byte offset; leaves pending text after it.
int traverse(seq_file* m, loff_t offset) {
    loff_t pos = 0;
    int error = 0;
    m->version = 0;
    m->index = 0;
    m->count = m->pending_off = 0;
    if (!offset) return 0;
    if (!m->buf) {
        m->size = PAGE_SIZE;
        m->buf = static_cast<char*>(seq_buf_alloc(m->size));
        if (!m->buf) return -ENOMEM;
    }
    void* p = m->ops->start(m, &m->index);
    while (p) {
        error = PTR_ERR(p);
        if (IS_ERR(p)) break;
        error = m->ops->show(m, p);
        if (error < 0) break;
        if (error) {
            error = 0;
            m->count = 0;
        }
        if (seq_has_overflowed(m)) {
            // The walk restarts from record 0, so pos must go back to 0 with it, or the records
            // passed would be counted twice. stop runs first because the allocation may sleep
            // while start may have taken a lock.
            m->ops->stop(m, p);
            error = seq_grow(m);
            if (error) return error;
            m->index = 0;
            pos = 0;
            p = m->ops->start(m, &m->index);
            continue;
        }
        // The target lies inside this record. With records of 10 bytes and offset 25, the third is
        // reached with pos 20: pending_off and count both become 5. index still names this record;
        // seq_read steps past it once the rest is handed out.
        if (pos + static_cast<loff_t>(m->count) > offset) {
            m->pending_off = offset - pos;
            m->count -= m->pending_off;
            break;
        }
        pos += m->count;
        m->count = 0;
        // Runs before the test for an exact hit, so that at a record boundary index already names
        // the record that follows.
        p = m->ops->next(m, p, &m->index);
        if (pos == offset) break;
    }
    m->ops->stop(m, p);
    return error;
}

}  // namespace

// A structure already in private_data is reused and zeroed up to the size of a seq_file;
// seq_release frees it with kfree either way. No buffer is allocated here, that is left to the
// first read or seek that needs one.
int seq_open(file* f, const seq_operations* op) {
    auto* p = static_cast<seq_file*>(f->private_data);
    if (!p) {
        p = static_cast<seq_file*>(kmalloc(sizeof(seq_file), GFP_KERNEL));
        if (!p) return -ENOMEM;
        f->private_data = p;
    }
    memset(p, 0, sizeof(*p));
    mutex_init(&p->lock);
    p->ops = op;
    f->f_version = 0;
    f->f_mode &= ~FMODE_PWRITE;
    return 0;
}

ssize_t seq_read(file* f, char* buf, size_t size, loff_t* ppos) {
    auto* m = static_cast<seq_file*>(f->private_data);
    size_t copied = 0;
    int err = 0;
    mutex_lock(&m->lock);
    m->version = f->f_version;
    if (*ppos != m->stream_pos) {
        // A seek or a pread: rebuild the state for the new position.
        err = traverse(m, *ppos);
        // A failed walk leaves the state at offset 0, record 0 and no text, so a later read
        // elsewhere walks again instead of going on from a half-finished position.
        if (err) {
            m->stream_pos = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->stream_pos = *ppos;
    }
    if (!m->buf) {
        m->size = PAGE_SIZE;
        m->buf = static_cast<char*>(seq_buf_alloc(m->size));
        if (!m->buf) {
            err = -ENOMEM;
            goto done;
        }
    }
    // Pending text first.
    if (m->count) {
        size_t n = m->count < size ? m->count : size;
        if (copy_to_user(buf, m->buf + m->pending_off, n)) {
            err = -EFAULT;
            goto done;
        }
        // pending_off moves on as count shrinks, so the two describe the unread tail: 10 bytes at
        // offset 5, read with room for 4, leave 6 at offset 9.
        m->count -= n;
        m->pending_off += n;
        size -= n;
        buf += n;
        copied += n;
        if (!m->count) {
            m->pending_off = 0;
            m->index++;
        }
        if (!size) goto done;
    }
    for (;;) {
        loff_t pos = m->index;
        void* p = m->ops->start(m, &pos);
        // The first record that fits.
        for (;;) {
            err = PTR_ERR(p);
            if (!p || IS_ERR(p)) break;
            err = m->ops->show(m, p);
            if (err < 0) break;
            if (err) m->count = 0;
            // A record without text, whether empty or skipped, is not the end. index moves past it
            // at once, so a retry after growing does not show it again.
            if (!m->count) {
                p = m->ops->next(m, p, &pos);
                m->index = pos;
                continue;
            }
            if (!seq_has_overflowed(m)) goto fill;
            m->ops->stop(m, p);
            err = seq_grow(m);
            if (err) goto done;
            m->version = 0;
            pos = m->index;
            p = m->ops->start(m, &pos);
        }
        m->ops->stop(m, p);
        m->count = 0;
        goto done;
    fill:
        // Add whole records while they fit the reader's room.
        while (m->count < size) {
            // offs marks the end of the last good record. If the next one overflows, fails or is
            // skipped, cutting count back to offs removes its partial text. A skipped one lets the
            // loop go on; the others end it with pos unmoved, so the next read tries them again.
            size_t offs = m->count;
            loff_t next = pos;
            p = m->ops->next(m, p, &next);
            if (!p || IS_ERR(p)) {
                err = PTR_ERR(p);
                break;
            }
            err = m->ops->show(m, p);
            if (seq_has_overflowed(m) || err) {
                m->count = offs;
                if (err <= 0) break;
            }
            pos = next;
        }
        m->ops->stop(m, p);
        // The last record may go beyond the reader's room: with size 100 and 130 bytes shown, 100
        // are copied and 30 stay pending at offset 100, while index stays on that record. If all
        // went out, pos steps past it.
        size_t n = m->count < size ? m->count : size;
        if (copy_to_user(buf, m->buf, n)) {
            err = -EFAULT;
            goto done;
        }
        copied += n;
        m->count -= n;
        if (m->count) m->pending_off = n;
        else pos++;
        m->index = pos;
        break;
    }
done:
    // An error is returned only if nothing was copied. Otherwise both positions advance together,
    // so the next sequential read finds them equal and skips traverse.
    if (!copied) {
        copied = err;
    } else {
        *ppos += copied;
        m->stream_pos += copied;
    }
    f->f_version = m->version;
    mutex_unlock(&m->lock);
    return copied;
}

loff_t seq_lseek(file* f, loff_t offset, int whence) {
    auto* m = static_cast<seq_file*>(f->private_data);
    loff_t retval = -EINVAL;
    mutex_lock(&m->lock);
    m->version = f->f_version;
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0) break;
        retval = offset;
        // After a positioned read f_pos and stream_pos can differ, so f_pos is set even when no
        // walk is needed.
        if (offset != m->stream_pos) {
            int err = traverse(m, offset);
            if (err) {
                f->f_pos = 0;
                m->stream_pos = 0;
                m->version = 0;
                m->index = 0;
                m->count = 0;
                retval = err;
            } else {
                m->stream_pos = offset;
                f->f_pos = offset;
            }
        } else {
            f->f_pos = offset;
        }
    }
    f->f_version = m->version;
    mutex_unlock(&m->lock);
    return retval;
}

// Leaves ops and owner_data alone; whoever allocated them must free them, as single_release and
// seq_release_private do.
int seq_release(inode*, file* f) {
    auto* m = static_cast<seq_file*>(f->private_data);
    if (m->buf) seq_buf_free(m->buf);
    kfree(m);
    return 0;
}

namespace {

void* single_start(seq_file*, loff_t* pos) { return *pos ? nullptr : SEQ_HEAD_TOKEN; }
void* single_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return nullptr;
}
void single_stop(seq_file*, void*) {}

}  // namespace

// show sits in a table allocated for this one open, so the file must be closed with
// single_release; seq_release alone would leak the table. show finds data in owner_data.
int single_open(file* f, int (*show)(seq_file*, void*), void* data) {
    auto* op = static_cast<seq_operations*>(kmalloc(sizeof(seq_operations), GFP_KERNEL));
    if (!op) return -ENOMEM;
    *op = {single_start, single_stop, single_next, show};
    int res = seq_open(f, op);
    if (res) {
        kfree(op);
        return res;
    }
    static_cast<seq_file*>(f->private_data)->owner_data = data;
    return 0;
}

int single_release(inode* i, file* f) {
    const seq_operations* op = static_cast<seq_file*>(f->private_data)->ops;
    int res = seq_release(i, f);
    kfree(op);
    return res;
}

void seq_vprintf(seq_file* m, const char* fmt, va_list args) {
    if (m->count >= m->size) return;
    // room includes the terminator. vsnprintf returns the length the whole text needs, so with
    // room 10 a text of 9 is accepted, while one of 10 was cut and marks the buffer overflowed.
    size_t room = m->size - m->count;
    int n = vsnprintf(m->buf + m->count, room, fmt, args);
    // Text that reaches the last byte counts as overflowed too.
    if (n >= 0 && static_cast<size_t>(n) < room) m->count += n;
    else m->count = m->size;
}

int seq_put_decimal_ull(seq_file* m, char delimiter, unsigned long long num) {
    if (m->count + 2 >= m->size) goto overflow;
    if (delimiter) m->buf[m->count++] = delimiter;
    if (num < 10) {
        m->buf[m->count++] = static_cast<char>('0' + num);
        m->buf[m->count] = '\0';
        return 0;
    }
    {
        char digits[24];
        int len = snprintf(digits, sizeof digits, "%llu", num);
        if (m->count + len >= m->size) goto overflow;
        memcpy(m->buf + m->count, digits, len + 1);
        m->count += len;
        return 0;
    }
overflow:
    m->count = m->size;
    return -1;
}

int seq_put_decimal_ll(seq_file* m, char delimiter, long long num) {
    if (num >= 0) return seq_put_decimal_ull(m, delimiter, num);
    if (m->count + 3 >= m->size) {
        m->count = m->size;
        return -1;
    }
    if (delimiter) m->buf[m->count++] = delimiter;
    // The minus sign goes in as the delimiter. Negating after the cast to unsigned is defined even
    // for the smallest value, whereas negating that value as signed would overflow.
    return seq_put_decimal_ull(m, '-', -static_cast<unsigned long long>(num));
}

namespace {

// The four bytes of an escaped byte: a backslash and three octal digits.
char* put_escape(char* p, unsigned char c) {
    *p++ = '\\';
    *p++ = static_cast<char>('0' + ((c >> 6) & 3));
    *p++ = static_cast<char>('0' + ((c >> 3) & 7));
    *p++ = static_cast<char>('0' + (c & 7));
    return p;
}

}  // namespace

int seq_escape(seq_file* m, const char* s, const char* esc) {
    char* end = m->buf + m->size;
    char* p = m->buf + m->count;
    for (char c; (c = *s) && p < end; s++) {
        if (!strchr(esc, c)) {
            *p++ = c;
            continue;
        }
        // The escape takes p to p + 3, so all four bytes must lie below end. With a space in esc,
        // "a b" comes out as a\040b.
        if (p + 3 < end) {
            p = put_escape(p, static_cast<unsigned char>(c));
            continue;
        }
        m->count = m->size;
        return -1;
    }
    m->count = p - m->buf;
    if (m->count < m->size) m->buf[m->count] = '\0';
    return 0;
}

char* mangle_path(char* dst, const char* src, const char* esc) {
    if (src < dst) return nullptr;
    for (;;) {
        char c = *src++;
        if (!c) return dst;
        if (strchr(esc, c)) {
            // Reader and writer share one buffer, and each escape uses up three bytes of the gap
            // between them. With dst at 0 and src at 3, reading c puts src at 4 and the escape
            // fills 0 to 3; another escape right after it would overrun the reader and fails.
            if (dst + 4 > src) return nullptr;
            dst = put_escape(dst, static_cast<unsigned char>(c));
            continue;
        }
        *dst++ = c;
        if (dst > src) return nullptr;
    }
}

namespace {

// Builds a name at the end of the free space with make(buf, size) and moves
// it, escaped, to the free space's start: the bytes appended, or -1 with
// the buffer marked overflowed. Null from make means "not reachable":
// nothing is appended and 0 is returned through *unreachable.
template <typename Make>
int seq_name(seq_file* m, const char* esc, Make make, bool* unreachable = nullptr, int* error = nullptr) {
    BUG_ON(m->count > m->size);
    size_t room = m->size - m->count;
    if (!room) {
        m->count = m->size;
        return -1;
    }
    char* buf = m->buf + m->count;
    char* name = make(buf, static_cast<int>(room));
    if (!name && unreachable) {
        *unreachable = true;
        return 0;
    }
    if (!IS_ERR_OR_NULL(name)) {
        char* end = mangle_path(buf, name, esc);
        if (end) {
            int n = end - buf;
            m->count += n;
            BUG_ON(m->count > m->size);
            if (m->count < m->size) m->buf[m->count] = '\0';
            return n;
        }
    }
    // A null name and a name whose escaped form did not fit both count as too long, which tells
    // seq_path_root that a bigger buffer may help. A real error value is passed on unchanged.
    if (error) *error = IS_ERR(name) ? static_cast<int>(PTR_ERR(name)) : -ENAMETOOLONG;
    m->count = m->size;
    return -1;
}

}  // namespace

int seq_path(seq_file* m, const path* p, const char* esc) {
    return seq_name(m, esc, [p](char* buf, int size) { return d_path(p, buf, size); });
}

int seq_dentry(seq_file* m, dentry* d, const char* esc) {
    return seq_name(m, esc, [d](char* buf, int size) { return dentry_path(d, buf, size); });
}

int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc) {
    if (m->count >= m->size) {
        m->count = m->size;
        return 0;
    }
    bool unreachable = false;
    int error = 0;
    int n = seq_name(m, esc, [p, root](char* buf, int size) { return __d_path(p, root, buf, size); }, &unreachable,
                     &error);
    if (unreachable) return SEQ_RECORD_SKIP;
    if (n >= 0) return 0;
    // Too long for this buffer: the read retries with a bigger one.
    return error == -ENAMETOOLONG ? 0 : error;
}

// Linear in the position: pos 2 passes two entries and returns the third, and past the end the
// result is null. The caller must keep the list stable until stop.
void* seq_list_start(list_link* head, loff_t pos) {
    list_link* l;
    list_for_each(l, head) if (pos-- == 0) return l;
    return nullptr;
}

void* seq_list_start_head(list_link* head, loff_t pos) {
    if (!pos) return head;
    return seq_list_start(head, pos - 1);
}

// The position advances even at the end, so a later start there finds nothing instead of the last
// entry again.
void* seq_list_next(void* v, list_link* head, loff_t* ppos) {
    list_link* l = static_cast<list_link*>(v)->next;
    ++*ppos;
    return l == head ? nullptr : l;
}

void* seq_hlist_start(hash_list_head* head, loff_t pos) {
    for (hash_list_link* l = head->first; l; l = l->next)
        if (pos-- == 0) return l;
    return nullptr;
}

void* seq_hlist_start_head(hash_list_head* head, loff_t pos) {
    if (!pos) return SEQ_HEAD_TOKEN;
    return seq_hlist_start(head, pos - 1);
}

void* seq_hlist_next(void* v, hash_list_head* head, loff_t* ppos) {
    ++*ppos;
    if (v == SEQ_HEAD_TOKEN) return head->first;
    return static_cast<hash_list_link*>(v)->next;
}

// For lists changed under RCU: the caller must stay inside a read-side section from start to stop,
// or an entry could be freed while in use.
void* seq_hlist_start_rcu(hash_list_head* head, loff_t pos) {
    for (hash_list_link* l = rcu_dereference(head->first); l; l = rcu_dereference(l->next))
        if (pos-- == 0) return l;
    return nullptr;
}

void* seq_hlist_start_head_rcu(hash_list_head* head, loff_t pos) {
    if (!pos) return SEQ_HEAD_TOKEN;
    return seq_hlist_start_rcu(head, pos - 1);
}

void* seq_hlist_next_rcu(void* v, hash_list_head* head, loff_t* ppos) {
    ++*ppos;
    if (v == SEQ_HEAD_TOKEN) return rcu_dereference(head->first);
    return rcu_dereference(static_cast<hash_list_link*>(v)->next);
}

// The buffer is handed over after single_open because seq_open zeroes the structure and would lose
// it. From then on seq_release frees it.
int single_open_size(file* f, int (*show)(seq_file*, void*), void* data, size_t size) {
    char* buf = static_cast<char*>(seq_buf_alloc(size));
    if (!buf) return -ENOMEM;
    int ret = single_open(f, show, data);
    if (ret) {
        seq_buf_free(buf);
        return ret;
    }
    auto* m = static_cast<seq_file*>(f->private_data);
    m->buf = buf;
    m->size = size;
    return 0;
}

// The zeroed area belongs to the open file until seq_release_private frees it. Null covers both
// failures, and as seq_open fails just for lack of memory, seq_open_private can report -ENOMEM for
// either.
void* __seq_open_private(file* f, const seq_operations* ops, int psize) {
    void* area = kzalloc(psize, GFP_KERNEL);
    if (!area) return nullptr;
    if (seq_open(f, ops)) {
        kfree(area);
        return nullptr;
    }
    static_cast<seq_file*>(f->private_data)->owner_data = area;
    return area;
}

int seq_open_private(file* f, const seq_operations* ops, int psize) {
    return __seq_open_private(f, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode* i, file* f) {
    auto* m = static_cast<seq_file*>(f->private_data);
    kfree(m->owner_data);
    m->owner_data = nullptr;
    return seq_release(i, f);
}
