// The standard sysctl value handlers: strings, vectors of ints (plain,
// bounded, in jiffies shown as seconds, user ticks or milliseconds),
// vectors of unsigned longs and large bitmaps. Values cross as text in the
// user's buffer.
#include <asm/uaccess.h>
#include <ulvek/bitmap.h>
#include <ulvek/cred.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <ulvek/export.h>

extern "C" {
// Exported handlers pass their table entry to a shared worker for ints, unsigned longs, strings or
// bitmaps, and int handlers also choose a converter between stored value and text. A numeric or
// bitmap write is copied into a kernel page and then parsed number by number, while a string write
// is fetched from the user a byte at a time. Reads format straight into the user's buffer, cut to
// its size. On normal completion the workers set *lenp to the bytes used and advance *ppos by
// them. This mode is shared by the string and vector workers and decides how they treat writes at
// a non-zero position.
constinit int sysctl_writes_strict = SYSCTL_WRITES_WARN;
}

namespace {

// One number is at most 21 characters; a longer one is refused.
constexpr size_t TMPBUFLEN = 22;
// Writes are taken from one page.
constexpr size_t MAX_WRITE = PAGE_SIZE - 1;
constexpr char wspace[] = " \t\n";
// Leaves out the terminating NUL, so a NUL byte in the input is neither skipped as space nor
// accepted as a separator after a vector element.
constexpr size_t WSPACE_LEN = sizeof(wspace) - 1;
// The largest magnitudes the jiffies converters accept.
constexpr unsigned long JIFFIES_SECONDS_MAX = __INT_MAX__ / HZ;
constexpr unsigned long USERHZ_TICKS_MAX = 214748300;

// One flag for all tables: after the first warning, later writes to other entries stay silent too.
constinit bool warned_nonzero_pos;

void warn_sysctl_write(const ctl_table* table) {
    if (warned_nonzero_pos) return;
    warned_nonzero_pos = true;
    pr_warn("%s wrote to %s when file position was not 0!\n"
            "This will not be supported in the future. To silence this\n"
            "warning, set kernel.sysctl_writes_strict = -1\n",
            current->comm, table->procname);
}

bool is_wspace(char c) { return c && memchr(wspace, c, WSPACE_LEN); }

// Advances the pointer and the count together. The count is tested first, so the byte at the end
// of the input is not examined.
void skip_spaces(char** buf, size_t* left) {
    while (*left && is_wspace(**buf)) {
        (*buf)++;
        (*left)--;
    }
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(c));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Larger than any base in use, so separators and the terminating NUL end the digit loop in
    // parse_ulong.
    return 99;
}

// Parses one unsigned number in base 16 ("0x"), 8 (leading "0") or 10.
// A value that does not fit an unsigned long is refused rather than
// wrapped: a 20-digit write must not store some unrelated smaller value.
int parse_ulong(const char* s, const char** end, unsigned long* out) {
    unsigned base = 10;
    // The third character must be a hex digit for the prefix to count: "0x1f" gives 31, but "0xg"
    // falls to the octal branch, reads 0 and stops at the x. Likewise "010" gives 8, and "08"
    // stops at the 8, which proc_get_long then refuses as a separator.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(s[2])) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    unsigned long v = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*s)) < static_cast<int>(base); s++) {
        // Tests before multiplying, since the product itself would wrap. With 64-bit longs,
        // 18446744073709551615 passes: before its last digit v is 1844674407370955161, equal to
        // (max - 5) / 10. A last digit of 6 lowers that limit by one and is refused.
        if (v > (~0UL - static_cast<unsigned long>(d)) / base) overflow = true;
        v = v * base + static_cast<unsigned long>(d);
    }
    *end = s;
    *out = v;
    // The output is set even on overflow, so callers must check the result before using it.
    return overflow ? -EINVAL : 0;
}

// One number from the input, with an optional sign; the byte after it, if
// any, must be one of the allowed separators.
int proc_get_long(char** buf, size_t* size, unsigned long* val, bool* neg, const char* perm_tr,
                  size_t perm_tr_len) {
    if (!*size) return -EINVAL;
    // The number is parsed from a bounded, terminated copy, so the digit loop cannot run past the
    // input. One byte is kept for the NUL.
    size_t len = *size < TMPBUFLEN - 1 ? *size : TMPBUFLEN - 1;
    char tmp[TMPBUFLEN];
    memcpy(tmp, *buf, len);
    tmp[len] = 0;
    const char* p = tmp;
    *neg = false;
    // A lone "-" as the last byte is not taken as a sign; it then fails the digit test below.
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    if (!isdigit(*p)) return -EINVAL;
    const char* end;
    if (parse_ulong(p, &end, val)) return -EINVAL;
    len = static_cast<size_t>(end - tmp);
    // Using up all 21 copied bytes means the number may go on beyond the copy, so it is refused
    // rather than stored cut short.
    if (len == TMPBUFLEN - 1) return -EINVAL;  // too long
    // The separator is checked only when input remains; a number that ends the input needs none.
    if (len < *size && perm_tr_len && !memchr(perm_tr, *end, perm_tr_len)) return -EINVAL;
    *buf += len;
    *size -= len;
    return 0;
}

// Copies text to the user buffer, cut to the room left.
int put_text(char** out, size_t* left, const char* s, size_t n) {
    if (n > *left) n = *left;
    if (copy_to_user(*out, s, n)) return -EFAULT;
    *out += n;
    *left -= n;
    return 0;
}

int put_long(char** out, size_t* left, unsigned long val, bool neg) {
    char tmp[TMPBUFLEN];
    // The buffer just fits the longest 64-bit result: a sign, 20 digits and the NUL make 22 bytes.
    int n = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    return put_text(out, left, tmp, static_cast<size_t>(n));
}

// A write at a non-zero position: true when the caller is done (strict:
// accepted and ignored), after the once-only warning in warn mode.
bool write_past_start(const ctl_table* table, size_t* lenp, loff_t* ppos) {
    if (!*ppos) return false;
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
        *ppos += static_cast<loff_t>(*lenp);
        return true;
    }
    if (sysctl_writes_strict == SYSCTL_WRITES_WARN) warn_sysctl_write(table);
    return false;
}

// The user's text in a NUL-terminated kernel page (at most MAX_WRITE bytes).
class write_page {
public:
    write_page() : page_(reinterpret_cast<char*>(__get_free_page(GFP_KERNEL))) {}
    ~write_page() {
        if (page_) free_page(reinterpret_cast<unsigned long>(page_));
    }
    write_page(const write_page&) = delete;
    write_page& operator=(const write_page&) = delete;

    __must_check int fill(const void* ubuf, size_t len) {
        // The constructor cannot report a failed allocation, so it surfaces here. Call this before
        // using text().
        if (!page_) return -ENOMEM;
        if (copy_from_user(page_, ubuf, len)) return -EFAULT;
        // Needs len to be at most MAX_WRITE, otherwise the NUL would land outside the page.
        page_[len] = 0;
        return 0;
    }
    char* text() { return page_; }

private:
    char* page_;
};

// int <-> (sign, magnitude); true on failure.
using int_conv = bool (*)(bool* neg, unsigned long* lval, int* valp, bool write, const void* data);

bool conv_int(bool* neg, unsigned long* lval, int* valp, bool write, const void*) {
    if (write) {
        *valp = *neg ? -static_cast<int>(*lval) : static_cast<int>(*lval);
    } else {
        // Negating after widening to unsigned long gives the right magnitude even for the smallest
        // int, whose negation does not fit an int.
        int val = *valp;
        *neg = val < 0;
        *lval = *neg ? -static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    }
    return false;
}

// A null pointer means no limit on that side. The limits are read through the pointers on each
// conversion, so a changed limit applies to the next write.
struct int_bounds {
    const int* min;
    const int* max;
};

bool conv_int_minmax(bool* neg, unsigned long* lval, int* valp, bool write, const void* data) {
    // Bounds apply to writes only; a stored value outside them can still be read.
    if (!write) return conv_int(neg, lval, valp, write, data);
    auto* b = static_cast<const int_bounds*>(data);
    int val = *neg ? -static_cast<int>(*lval) : static_cast<int>(*lval);
    // Checked before the store, so a refused value leaves the old one in place.
    if ((b->min && val < *b->min) || (b->max && val > *b->max)) return true;
    *valp = val;
    return false;
}

unsigned long magnitude(int val) { return val < 0 ? -static_cast<unsigned long>(val) : static_cast<unsigned long>(val); }

bool conv_jiffies(bool* neg, unsigned long* lval, int* valp, bool write, const void*) {
    if (write) {
        // Keeps the product below within an int. If HZ is 250, writing 5 stores 1250, and a stored
        // 1300 reads back as 5 because the division drops the remainder.
        if (*lval > JIFFIES_SECONDS_MAX) return true;
        int v = static_cast<int>(*lval * HZ);
        *valp = *neg ? -v : v;
    } else {
        *neg = *valp < 0;
        *lval = magnitude(*valp) / HZ;
    }
    return false;
}

bool conv_userhz_jiffies(bool* neg, unsigned long* lval, int* valp, bool write, const void*) {
    if (write) {
        // The limit applies to the magnitude before the sign is put back, so it is the same for
        // positive and negative input.
        if (*lval > USERHZ_TICKS_MAX) return true;
        int v = static_cast<int>(clock_t_to_jiffies(*lval));
        *valp = *neg ? -v : v;
    } else {
        *neg = *valp < 0;
        *lval = static_cast<unsigned long>(jiffies_to_clock_t(magnitude(*valp)));
    }
    return false;
}

bool conv_ms_jiffies(bool* neg, unsigned long* lval, int* valp, bool write, const void*) {
    if (write) {
        unsigned long jif = msecs_to_jiffies(static_cast<unsigned>(*lval));
        // The stored variable is an int, so a larger jiffies count is refused and the caller
        // returns -EINVAL.
        if (jif > static_cast<unsigned long>(__INT_MAX__)) return true;
        *valp = *neg ? -static_cast<int>(jif) : static_cast<int>(jif);
    } else {
        *neg = *valp < 0;
        *lval = jiffies_to_msecs(magnitude(*valp));
    }
    return false;
}

int do_int_vec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, int_conv conv,
               const void* data) {
    auto* vec = static_cast<int*>(table->data);
    // A read at a non-zero position returns no bytes, which ends the file: the whole vector must
    // be fetched by the first read.
    if (!vec || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // maxlen is in bytes, so 12 with 4-byte ints allows three elements.
    size_t vleft = static_cast<size_t>(table->maxlen) / sizeof(int);
    if (write) {
        if (write_past_start(table, lenp, ppos)) return 0;
        size_t len = *lenp < MAX_WRITE ? *lenp : MAX_WRITE;
        write_page page;
        if (int err = page.fill(buffer, len)) return err;
        char* p = page.text();
        size_t left = len;
        size_t stored = 0;
        int err = 0;
        // Elements are stored as they are parsed, so a bad one does not undo those before it: "1 2
        // x" on a three-element vector stores 1 and 2, then returns -EINVAL. Fewer numbers than
        // elements leaves the rest unchanged.
        for (; stored < vleft; stored++) {
            skip_spaces(&p, &left);
            if (!left) break;
            unsigned long lval;
            bool neg;
            err = proc_get_long(&p, &left, &lval, &neg, wspace, WSPACE_LEN);
            if (err) break;
            if (conv(&neg, &lval, vec + stored, true, data)) {
                err = -EINVAL;
                break;
            }
        }
        // Nothing stored means the write was blank or its first number was bad; a blank write also
        // counts as -EINVAL.
        if (!stored) return err ? err : -EINVAL;
        // Trailing space is consumed so that the final newline counts as written. Numbers beyond
        // the last element stay in left and give a short count.
        if (!err) skip_spaces(&p, &left);
        *lenp = len - left;
        *ppos += static_cast<loff_t>(*lenp);
        return err;
    }
    auto* out = static_cast<char*>(buffer);
    size_t left = *lenp;
    int err = 0;
    size_t i = 0;
    for (; i < vleft && left; i++) {
        unsigned long lval;
        bool neg;
        if (conv(&neg, &lval, vec + i, false, data)) {
            err = -EINVAL;
            break;
        }
        // The tab goes before every element but the first, so none trails the last one.
        if (i && (err = put_text(&out, &left, "\t", 1))) break;
        if ((err = put_long(&out, &left, lval, neg))) break;
    }
    // Added only when something was printed and room remains; a full buffer ends without a
    // newline.
    if (!err && i && left) err = put_text(&out, &left, "\n", 1);
    if (err) return err;
    *lenp -= left;
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
}

int do_ulong_vec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, unsigned long convmul,
                 unsigned long convdiv) {
    auto* vec = static_cast<unsigned long*>(table->data);
    if (!vec || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // Optional limits, shared by all elements; a null pointer means no limit on that side.
    auto* min = static_cast<const unsigned long*>(table->extra1);
    auto* max = static_cast<const unsigned long*>(table->extra2);
    size_t vleft = static_cast<size_t>(table->maxlen) / sizeof(unsigned long);
    if (write) {
        if (write_past_start(table, lenp, ppos)) return 0;
        size_t len = *lenp < MAX_WRITE ? *lenp : MAX_WRITE;
        write_page page;
        if (int err = page.fill(buffer, len)) return err;
        char* p = page.text();
        size_t left = len;
        bool any = false;
        int err = 0;
        for (size_t i = 0; i < vleft; i++) {
            skip_spaces(&p, &left);
            if (!left) break;
            unsigned long val;
            bool neg;
            err = proc_get_long(&p, &left, &val, &neg, wspace, WSPACE_LEN);
            if (err) break;
            // Set before the range checks, so a write whose numbers were all skipped still
            // succeeds and changes nothing.
            any = true;
            // Negative and out-of-range values are skipped, not refused.
            if (neg) continue;
            // The index still advances, so a skipped number leaves its own element as it was and
            // later ones keep their places. With a maximum of 10, "5 99 7" changes the first and
            // third elements only.
            if ((min && val < *min) || (max && val > *max)) continue;
            vec[i] = val;
        }
        if (!any) return err ? err : -EINVAL;
        if (!err) skip_spaces(&p, &left);
        *lenp = len - left;
        *ppos += static_cast<loff_t>(*lenp);
        return err;
    }
    auto* out = static_cast<char*>(buffer);
    size_t left = *lenp;
    int err = 0;
    size_t i = 0;
    for (; i < vleft && left; i++) {
        if (i && (err = put_text(&out, &left, "\t", 1))) break;
        if ((err = put_long(&out, &left, vec[i] * convdiv / convmul, false))) break;
    }
    if (!err && i && left) err = put_text(&out, &left, "\n", 1);
    if (err) return err;
    *lenp -= left;
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
}

int do_string(char* data, int maxlen, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    if (!data || maxlen <= 0 || !*lenp) {
        *lenp = 0;
        return 0;
    }
    size_t max = static_cast<size_t>(maxlen);
    if (write) {
        size_t len = 0;
        // In strict mode the position is an offset into the string: with "abc" stored, writing
        // "de" at 3 gives "abcde". A position past the current end is ignored, as it would leave a
        // gap. In the other modes the text goes in from the start whatever the position.
        if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
            len = strnlen(data, max - 1);
            if (*ppos > static_cast<loff_t>(len)) return 0;
            len = static_cast<size_t>(*ppos);
        }
        auto* p = static_cast<const char*>(buffer);
        // Stops one byte short of the buffer to leave room for the NUL. Text beyond that is
        // dropped, yet the position below moves by the full length.
        for (size_t i = 0; i < *lenp && len < max - 1; i++, len++) {
            char c;
            if (get_user(c, p + i)) return -EFAULT;
            if (!c || c == '\n') break;
            data[len] = c;
        }
        data[len] = 0;
        *ppos += static_cast<loff_t>(*lenp);
        return 0;
    }
    size_t len = strnlen(data, max);
    // Strictly greater, so a read exactly at the end still delivers the newline. Reading "abc"
    // with a 3-byte buffer gives "abc", then the newline at position 3, then nothing at position
    // 4.
    if (*ppos > static_cast<loff_t>(len)) {
        *lenp = 0;
        return 0;
    }
    size_t off = static_cast<size_t>(*ppos);
    len -= off;
    if (len > *lenp) len = *lenp;
    auto* out = static_cast<char*>(buffer);
    if (len && copy_to_user(out, data + off, len)) return -EFAULT;
    if (len < *lenp) {
        if (put_user('\n', out + len)) return -EFAULT;
        len++;
    }
    *lenp = len;
    *ppos += static_cast<loff_t>(len);
    return 0;
}

// One range of a bitmap list: "N" or "N-M", bits below `bits`, M not
// below N; the byte after it must be `after_one` or, for a range,
// `after_range` (both include the newline). True on success.
bool get_bit_range(char** p, size_t* left, unsigned long bits, unsigned long* first, unsigned long* last) {
    static constexpr char after_one[] = "-,\n";
    static constexpr char after_range[] = {',', '\n', '\0'};
    bool neg;
    // The dash is allowed here as a separator and left unconsumed, so the test below can tell "5"
    // from "5-9". For "5-" the second parse finds no input and fails.
    if (proc_get_long(p, left, first, &neg, after_one, sizeof(after_one) - 1) || neg || *first >= bits) return false;
    *last = *first;
    if (!*left || **p != '-') return true;
    (*p)++;
    (*left)--;
    return !proc_get_long(p, left, last, &neg, after_range, sizeof(after_range)) && !neg && *last < bits &&
           *last >= *first;
}

int large_bitmap_write(unsigned long* map, unsigned long bits, void* buffer, size_t* lenp, loff_t* ppos) {
    size_t len = *lenp < MAX_WRITE ? *lenp : MAX_WRITE;
    write_page page;
    if (int err = page.fill(buffer, len)) return err;
    char* p = page.text();
    // A list "1,20,3" cut after "1,2" is trimmed to "1,", so the 2 is not taken as a number. The
    // shorter length is reported, and the rest arrives at a non-zero position, where it is added
    // to the set. A page with no separator at all is refused.
    if (len < *lenp) {
        // Cut by the page: the item the cut split is left for the next write.
        while (len && p[len - 1] != ',' && p[len - 1] != '\n') len--;
        if (!len) return -EINVAL;
        p[len] = 0;
    }
    const size_t size = BITS_TO_LONGS(bits) * sizeof(unsigned long);
    // Ranges are collected in a zeroed copy and reach the live map only after the whole list has
    // parsed.
    auto* scratch = static_cast<unsigned long*>(kzalloc(size, GFP_KERNEL));
    if (!scratch) return -ENOMEM;
    size_t left = len;
    while (left && *p == '\n') p++, left--;
    // An input of newlines alone skips this loop, so at position 0 it clears the map.
    while (left) {
        unsigned long first, last;
        if (!get_bit_range(&p, &left, bits, &first, &last)) {
            kfree(scratch);
            return -EINVAL;
        }
        bitmap_set(scratch, static_cast<unsigned>(first), static_cast<int>(last - first + 1));
        if (left) p++, left--;  // the separator
        while (left && *p == '\n') p++, left--;
    }
    // A write at the start replaces the set; one further on adds to it.
    if (*ppos) bitmap_or(map, map, scratch, static_cast<unsigned>(bits));
    else bitmap_copy(map, scratch, static_cast<unsigned>(bits));
    kfree(scratch);
    *lenp = len;
    *ppos += static_cast<loff_t>(len);
    return 0;
}

int large_bitmap_read(const unsigned long* map, unsigned long bits, void* buffer, size_t* lenp, loff_t* ppos) {
    auto* out = static_cast<char*>(buffer);
    size_t left = *lenp;
    bool any = false;
    int err = 0;
    // Each pass prints one run of set bits. For bits 1 and 5 to 9, the first run ends at 2 and
    // prints "1"; the next starts at 5, ends at 10 and prints ",5-9". An empty map gives just a
    // newline.
    for (unsigned long bit = find_next_bit(map, bits, 0); bit < bits && left && !err;) {
        const unsigned long end = find_next_zero_bit(map, bits, bit + 1);
        if (any) err = put_text(&out, &left, ",", 1);
        if (!err) err = put_long(&out, &left, bit, false);
        if (!err && end - 1 > bit) {
            err = put_text(&out, &left, "-", 1);
            if (!err) err = put_long(&out, &left, end - 1, false);
        }
        any = true;
        bit = end < bits ? find_next_bit(map, bits, end) : bits;
    }
    if (!err && left) err = put_text(&out, &left, "\n", 1);
    if (err) return err;
    *lenp -= left;
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
}

}  // namespace

extern "C" {

int proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // Only the warning is handled here; do_string itself applies the strict rules.
    if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN) warn_sysctl_write(table);
    return do_string(static_cast<char*>(table->data), table->maxlen, write, buffer, lenp, ppos);
}
EXPORT_SYMBOL(proc_dostring);

int proc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return do_int_vec(table, write, buffer, lenp, ppos, conv_int, nullptr);
}
EXPORT_SYMBOL(proc_dointvec);

int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // The bounds live on this stack frame, which is enough because do_int_vec uses them only
    // during the call.
    int_bounds b = {static_cast<const int*>(table->extra1), static_cast<const int*>(table->extra2)};
    return do_int_vec(table, write, buffer, lenp, ppos, conv_int_minmax, &b);
}
EXPORT_SYMBOL(proc_dointvec_minmax);

int proc_dointvec_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return do_int_vec(table, write, buffer, lenp, ppos, conv_jiffies, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_jiffies);

int proc_dointvec_userhz_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return do_int_vec(table, write, buffer, lenp, ppos, conv_userhz_jiffies, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);

int proc_dointvec_ms_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return do_int_vec(table, write, buffer, lenp, ppos, conv_ms_jiffies, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);

int proc_doulongvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return do_ulong_vec(table, write, buffer, lenp, ppos, 1, 1);
}
EXPORT_SYMBOL(proc_doulongvec_minmax);

int proc_doulongvec_ms_jiffies_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return do_ulong_vec(table, write, buffer, lenp, ppos, HZ, 1000);
}
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);

// The variable points to a bitmap of maxlen bits, shown and set as a list
// of numbers and ranges ("1,5-9"); a bad list changes nothing.
int proc_do_large_bitmap(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    auto* map = table->data ? *static_cast<unsigned long**>(table->data) : nullptr;
    const unsigned long bits = table->maxlen > 0 ? static_cast<unsigned long>(table->maxlen) : 0;
    // As with the vectors, a read that does not start at 0 reports the end of the file.
    if (!map || !bits || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    return write ? large_bitmap_write(map, bits, buffer, lenp, ppos) : large_bitmap_read(map, bits, buffer, lenp, ppos);
}

int proc_dointvec_minmax_sysadmin(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // Checked before any input is read or stored. Reads need no capability.
    if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

}  // extern "C"
