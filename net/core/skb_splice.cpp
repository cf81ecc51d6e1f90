// Packet data into a pipe. Packet data areas here are linear kmalloc
// memory that a clone or a later reuse may still change, so the bytes go
// into pages of their own, which the pipe then owns.
#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/skbuff.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>

namespace {

void skb_pipe_buf_release(pipe_info*, pipe_buf* buf) { put_page(buf->pg); }

constinit const pipe_buf_ops skb_pipe_buf_ops = {0, generic_pipe_buf_confirm, skb_pipe_buf_release,
                                                 generic_pipe_buf_steal, generic_pipe_buf_get};

}  // namespace

// At most one pipe ring of pages per call; the caller holds the socket's
// owner lock, which is let go while the pipe may make us wait.
ssize_t skb_splice_bits(skbuff* skb, struct sock* sk, unsigned offset, pipe_info* pipe, unsigned len,
                        unsigned flags) {
    page* pages[MAX_SKB_FRAGS];
    partial_page partial[MAX_SKB_FRAGS];
    splice_page_desc spd = {pages, partial, 0, MAX_SKB_FRAGS, flags, &skb_pipe_buf_ops};
    if (offset > skb->len) return 0;
    if (len > skb->len - offset) len = skb->len - offset;
    unsigned done = 0;
    while (done < len && spd.count < MAX_SKB_FRAGS) {
        const unsigned piece = len - done < PAGE_SIZE ? len - done : static_cast<unsigned>(PAGE_SIZE);
        page* p = alloc_page(sk->sk_allocation);
        if (!p) break;
        if (skb_copy_bits(skb, static_cast<int>(offset + done), page_address(p), static_cast<int>(piece))) {
            put_page(p);
            break;
        }
        pages[spd.count] = p;
        partial[spd.count] = {0, piece, 0};
        spd.count++;
        done += piece;
    }
    if (!spd.count) return done < len ? -ENOMEM : 0;
    release_sock(sk);
    ssize_t ret = splice_to_pipe(pipe, &spd);
    lock_sock(sk);
    return ret;
}
