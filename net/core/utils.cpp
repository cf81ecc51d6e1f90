// Small network-core routines: address parsers, one-time random secrets,
// software TCP segmentation for drivers, and the network's own log rate
// limit (net.core.message_cost and message_burst), so that a flood of bad
// packets cannot flood the log and the rest of the kernel's messages keep
// their own budget.
#include <net/ip.h>
#include <net/net_random_once.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tso.h>
#include <ulvek/byteorder.h>
#include <ulvek/ctype.h>
#include <ulvek/export.h>
#include <ulvek/hexdump.h>
#include <ulvek/inet.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/random.h>
#include <ulvek/ratelimit.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

constinit rate_limit_state net_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);

// net.core.warnings: kept for programs that set it; nothing reads it.
constinit int net_msg_warn = 0;

int net_ratelimit_fn(const char* func) { return ___ratelimit(&net_ratelimit_state, func); }
EXPORT_SYMBOL(net_ratelimit_fn);

int(net_ratelimit)() { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }
EXPORT_SYMBOL(net_ratelimit);

u32 in_aton(const char* str) {
    u32 l = 0;
    for (int i = 0; i < 4; ++i) {
        l <<= 8;
        if (*str) {
            u32 val = 0;
            while (*str && *str != '.' && *str != '\n') val = val * 10 + static_cast<u32>(*str++ - '0');
            l |= val;
            if (*str) ++str;
        }
    }
    return htonl(l);
}
EXPORT_SYMBOL(in_aton);

namespace {

// A cursor over src that reads -1 past the given length.
struct text_cursor {
    const char* s;
    const char* lim;
    int peek(int ahead = 0) const { return s + ahead < lim ? static_cast<u8>(s[ahead]) : -1; }
};

const char* text_limit(const char* src, int srclen) {
    return src + (srclen < 0 ? static_cast<int>(strlen(src)) : srclen);
}

}  // namespace

int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
    text_cursor c{src, text_limit(src, srclen)};
    u8 out[4];
    int part = 0, digits = 0, ret = 0;
    u32 val = 0;
    for (;;) {
        const int ch = c.peek();
        const bool stop = ch == -1 || ch == '\0' || ch == ':' || (delim != -1 && ch == delim);
        if (!stop && ch >= '0' && ch <= '9') {
            val = val * 10 + static_cast<u32>(ch - '0');
            if (val > 255) break;
            ++digits;
            ++c.s;
        } else if (!stop && ch == '.') {
            if (!digits || part == 3) break;
            out[part++] = static_cast<u8>(val);
            val = 0;
            digits = 0;
            ++c.s;
        } else if (stop || delim == -1) {
            if (digits && part == 3) {
                out[3] = static_cast<u8>(val);
                memcpy(dst, out, 4);
                ret = 1;
            }
            break;
        } else {
            break;  // a character no address holds
        }
    }
    if (end) *end = c.s;
    return ret;
}
EXPORT_SYMBOL(in4_pton);

int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
    text_cursor c{src, text_limit(src, srclen)};
    u8 buf[16] = {};
    int n = 0;             // groups written, an embedded dotted quad counting two
    int gap = -1;          // the group index where "::" stands
    bool need_group = false;
    int ret = 0;
    auto ends_here = [&](int ch) {
        if (ch == -1 || ch == '\0' || (delim != -1 && ch == delim)) return true;
        return delim == -1 && ch != ':' && ch != '.' && !isxdigit(ch);
    };
    if (c.peek() == ':') {
        if (c.peek(1) != ':') goto out;
        gap = 0;
        c.s += 2;
    }
    for (;;) {
        const int ch = c.peek();
        if (ends_here(ch)) {
            if (need_group) goto out;
            break;
        }
        if (!isxdigit(ch)) goto out;
        int len = 0;
        while (c.peek(len) != -1 && isxdigit(c.peek(len))) ++len;
        if (c.peek(len) == '.') {
            // The last 32 bits as a dotted quad.
            if (gap < 0 ? n != 6 : n > 5) goto out;
            const char* e;
            if (!in4_pton(c.s, static_cast<int>(c.lim - c.s), buf + 2 * n, delim, &e)) {
                c.s = e;
                goto out;
            }
            c.s = e;
            n += 2;
            if (!ends_here(c.peek())) goto out;
            break;
        }
        if (len > 4) {
            c.s += 4;
            goto out;
        }
        if (n == 8) goto out;
        u32 val = 0;
        for (int i = 0; i < len; ++i) val = val << 4 | static_cast<u32>(hex_to_bin(static_cast<char>(c.peek(i))));
        buf[2 * n] = static_cast<u8>(val >> 8);
        buf[2 * n + 1] = static_cast<u8>(val);
        ++n;
        c.s += len;
        need_group = false;
        if (c.peek() == ':') {
            if (c.peek(1) == ':') {
                if (gap >= 0) goto out;
                gap = n;
                c.s += 2;
            } else {
                ++c.s;
                need_group = true;
            }
        }
    }
    // Without "::" all eight groups are given; with it, it stands for one
    // zero group at least.
    if (gap < 0 ? n != 8 : n > 7) goto out;
    if (gap >= 0) {
        const int tail = 2 * (n - gap);
        memmove(buf + 16 - tail, buf + 2 * gap, static_cast<size_t>(tail));
        memset(buf + 2 * gap, 0, static_cast<size_t>(16 - tail - 2 * gap));
    }
    memcpy(dst, buf, 16);
    ret = 1;
out:
    if (end) *end = c.s;
    return ret;
}
EXPORT_SYMBOL(in6_pton);

namespace {

DEFINE_SPINLOCK(net_random_once_lock);

struct random_once_work {
    work_item work;
    atomic_t* check;
};

// Runs outside the lock: the use site stops calling in once it sees zero.
void __net_random_once_deferred(work_item* w) {
    auto* rw = container_of(w, random_once_work, work);
    atomic_dec(rw->check);
    kfree(rw);
}

}  // namespace

bool __net_get_random_once(void* buf, int nbytes, bool* done, atomic_t* check) {
    unsigned long flags;
    spin_lock_irqsave(&net_random_once_lock, flags);
    if (*done) {
        spin_unlock_irqrestore(&net_random_once_lock, flags);
        return false;
    }
    get_random_bytes(buf, nbytes);
    *done = true;
    spin_unlock_irqrestore(&net_random_once_lock, flags);
    auto* rw = static_cast<random_once_work*>(kmalloc(sizeof(random_once_work), GFP_ATOMIC));
    if (rw) {
        INIT_WORK(&rw->work, __net_random_once_deferred);
        rw->check = check;
        schedule_work(&rw->work);
    }
    return true;
}
EXPORT_SYMBOL(__net_get_random_once);

int tso_count_descs(const skbuff* skb) {
    return skb_shinfo(skb)->gso_count * 2 + skb_shinfo(skb)->frag_count;
}
EXPORT_SYMBOL(tso_count_descs);

namespace {

int tso_hdr_len(const skbuff* skb) {
    return static_cast<int>(skb_transport_header(skb) - skb->data) + tcp_hdr(skb)->doff * 4;
}

// Moves to the next page fragment once the current piece is used up.
void tso_next_piece(const skbuff* skb, tso_t* tso) {
    const skbuff_shared* sh = skb_shinfo(skb);
    if (tso->size || tso->next_frag_idx >= sh->frag_count) return;
    const skbuff_frag* f = &sh->page_frags[tso->next_frag_idx++];
    tso->size = f->frag_len;
    tso->data = static_cast<u8*>(page_address(f->frag_page)) + f->frag_off;
}

}  // namespace

void tso_start(skbuff* skb, tso_t* tso) {
    const int hdr_len = tso_hdr_len(skb);
    tso->ip_id = ntohs(ip_hdr(skb)->id);
    tso->tcp_seq = ntohl(tcp_hdr(skb)->seq);
    tso->next_frag_idx = 0;
    tso->size = skb_headlen(skb) - static_cast<u32>(hdr_len);
    tso->data = skb->data + hdr_len;
    tso_next_piece(skb, tso);
}
EXPORT_SYMBOL(tso_start);

void tso_build_hdr(const skbuff* skb, u8* hdr, tso_t* tso, int size, bool is_last) {
    const int hdr_len = tso_hdr_len(skb);
    const int mac_len = skb_network_offset(skb);
    memcpy(hdr, skb->data, static_cast<size_t>(hdr_len));
    auto* iph = reinterpret_cast<iphdr*>(hdr + mac_len);
    iph->id = htons(tso->ip_id);
    iph->tot_len = htons(static_cast<u16>(size + hdr_len - mac_len));
    auto* th = reinterpret_cast<tcphdr*>(hdr + (skb_transport_header(skb) - skb->data));
    th->seq = htonl(tso->tcp_seq);
    tso->ip_id++;
    // Only the last segment finishes, resets or pushes.
    if (!is_last) th->flags &= 0xf2;
}
EXPORT_SYMBOL(tso_build_hdr);

void tso_build_data(const skbuff* skb, tso_t* tso, int size) {
    tso->tcp_seq += static_cast<u32>(size);
    tso->size -= static_cast<u32>(size);
    tso->data += size;
    tso_next_piece(skb, tso);
}
EXPORT_SYMBOL(tso_build_data);

namespace {

// Applies a change whose words are in diff: the removed ones complemented,
// then the added ones.
void csum_replace_words(u16* sum, skbuff* skb, const u32* diff, int bytes, bool pseudohdr) {
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        // The field holds the complemented sum: undo the complement, add
        // the change, complement again.
        *sum = csum_fold(csum_partial(diff, bytes, static_cast<u16>(~*sum)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_partial(diff, bytes, ~skb->csum);
    } else if (pseudohdr) {
        // The field holds the pseudo-header sum itself, not complemented.
        *sum = static_cast<u16>(~csum_fold(csum_partial(diff, bytes, *sum)));
    }
}

}  // namespace

void inet_proto_csum_replace4(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudohdr) {
    const u32 diff[] = {~from, to};
    csum_replace_words(sum, skb, diff, sizeof diff, pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace4);

void inet_proto_csum_replace16(u16* sum, skbuff* skb, const u32* from, const u32* to, bool pseudohdr) {
    const u32 diff[] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
    csum_replace_words(sum, skb, diff, sizeof diff, pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace16);
