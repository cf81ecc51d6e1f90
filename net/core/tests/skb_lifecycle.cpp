// The life of packet heads and data areas: a fast-clone pair's companion
// serves one clone at a time, references and payload-only references come
// off the data area's count as they should, the receive allocator takes a
// page fragment up to a 4096-byte area, a morphed head gives up what it
// held, and a copy sharing the fragments is charged for their bytes; user
// pages of a zero-copy sender are copied before anything else shares them.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>

namespace {

int data_refs(const skbuff* skb) { return atomic_read(&skb_shinfo(skb)->data_ref); }

}  // namespace

KTEST_SUITE(skb_lifecycle) {
    skbuff* a = alloc_skb_fclone(100, GFP_KERNEL);
    KT_ASSERT(t, a && a->fclone_role == SKB_FCLONE_ORIG);
    skbuff* c1 = skb_clone(a, GFP_KERNEL);
    skbuff* c2 = skb_clone(a, GFP_KERNEL);
    KT_ASSERT(t, c1 && c2);
    KT_EXPECT_EQ(t, c1->fclone_role, SKB_FCLONE_CLONE);
    KT_EXPECT_EQ(t, c2->fclone_role, SKB_FCLONE_UNAVAILABLE);
    KT_EXPECT_EQ(t, data_refs(a), 3);
    // The companion, once freed, serves the next clone.
    kfree_skb(c1);
    skbuff* c3 = skb_clone(a, GFP_KERNEL);
    KT_ASSERT(t, c3);
    KT_EXPECT(t, c3 == c1 && c3->fclone_role == SKB_FCLONE_CLONE);
    kfree_skb(c3);
    kfree_skb(c2);
    KT_EXPECT_EQ(t, data_refs(a), 1);
    // A second user only drops its reference.
    skb_get(a);
    kfree_skb(a);
    KT_EXPECT_EQ(t, atomic_read(&a->ref_count), 1);
    kfree_skb(a);
    kfree_skb(nullptr);

    // A head that holds the payload only takes one full and one
    // payload-only reference with it.
    skbuff* p = alloc_skb(200, GFP_KERNEL);
    KT_ASSERT(t, p);
    __skb_header_release(p);
    skbuff* pc = skb_clone(p, GFP_KERNEL);
    KT_ASSERT(t, pc);
    KT_EXPECT_EQ(t, data_refs(p), (1 << 16) + 2);
    kfree_skb(p);
    KT_EXPECT_EQ(t, data_refs(pc), 1);
    kfree_skb(pc);

    // Up to 3904 bytes with the headroom (an area of 4096 with the shared
    // record) a receive packet lives in a page fragment.
    struct row {
        unsigned length;
        bool in_page;
    };
    const row rows[] = {{3904 - NET_SKB_PAD, true}, {3905 - NET_SKB_PAD, false}};
    for (const row& r : rows) {
        skbuff* skb = __netdev_alloc_skb(nullptr, r.length, GFP_ATOMIC);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, skb->head_in_page, r.in_page ? 1 : 0);
        KT_EXPECT_EQ(t, skb_headroom(skb), NET_SKB_PAD);
        KT_EXPECT(t, skb_tailroom(skb) >= r.length);
        kfree_skb(skb);
    }
    skbuff* empty = alloc_skb(0, GFP_KERNEL);
    KT_ASSERT(t, empty);
    KT_EXPECT(t, empty->tail <= empty->end && empty->len == 0);
    KT_EXPECT(t, skb_clone_sk(empty) == nullptr);  // no socket
    kfree_skb(empty);

    // Morphing: the target's own data (here its chained packet) is let go.
    skbuff* target = alloc_skb(64, GFP_KERNEL);
    skbuff* chained = alloc_skb(64, GFP_KERNEL);
    skbuff* src = alloc_skb(300, GFP_KERNEL);
    KT_ASSERT(t, target && chained && src);
    skb_put(src, 300);
    skb_shinfo(target)->frag_chain = skb_get(chained);
    KT_EXPECT(t, skb_morph(target, src) == target);
    KT_EXPECT_EQ(t, atomic_read(&chained->ref_count), 1);
    KT_EXPECT(t, target->head == src->head && target->len == 300 && target->shared_data);
    KT_EXPECT_EQ(t, data_refs(src), 2);
    kfree_skb(chained);
    kfree_skb(target);
    KT_EXPECT_EQ(t, data_refs(src), 1);

    // A copy that shares the fragments is charged for their bytes.
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, pg);
    skb_add_rx_frag(src, 0, pg, 0, 1000, PAGE_SIZE);
    // (Its head grown first: the head's charge stays what it was.)
    KT_ASSERT(t, pskb_expand_head(src, 0, 6000, GFP_KERNEL) == 0);
    skbuff* copy = __pskb_copy_fclone(src, 16, GFP_KERNEL, false);
    KT_ASSERT(t, copy);
    KT_EXPECT_EQ(t, copy->mem_charge,
                 static_cast<u32>(copy->end - copy->head) + SKB_HEAD_OVERHEAD + SKB_SHARED_OVERHEAD + 1000);
    kfree_skb(copy);
    kfree_skb(src);

    // Moving to another stack context forgets where it came from and
    // which CPU sent it; crossing also drops the mark.
    skbuff* s = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, s);
    s->stamp = 5;
    s->rx_kind = 3;
    s->allow_frag = 1;
    s->in_ifindex = 7;
    s->tx_cpu = 2;
    s->fwmark = 9;
    skb_scrub_packet(s, false);
    KT_EXPECT(t, !s->stamp && !s->rx_kind && !s->allow_frag && !s->in_ifindex && !s->tx_cpu && s->fwmark == 9);
    skb_scrub_packet(s, true);
    KT_EXPECT_EQ(t, s->fwmark, 0u);
    kfree_skb(s);
}

// Fragments that are a zero-copy sender's user pages never outlive the
// packet's own use of them: a clone, a copy sharing the fragments or a
// head change of a cloned packet first puts the bytes in kernel pages,
// lets the user pages go and tells the sender they were copied.
namespace {

struct notice_log {
    zerocopy_notice notice;
    int calls;
    bool success;
};

void note_sent(zerocopy_notice* n, bool success) {
    auto* log = container_of(n, notice_log, notice);
    log->calls++;
    log->success = success;
}

}  // namespace

KTEST_SUITE(skb_zerocopy_frags) {
    enum class share { clone, copy, expand_clone };
    constexpr share ways[] = {share::clone, share::copy, share::expand_clone};
    for (share how : ways) {
        page* user = alloc_page(GFP_KERNEL);
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        KT_ASSERT(t, user && skb);
        u8* bytes = static_cast<u8*>(page_address(user));
        for (unsigned i = 0; i < 500; i++) bytes[100 + i] = static_cast<u8>(i * 7 + 3);
        get_page(user);  // the sender's own hold
        skb_fill_page_desc(skb, 0, user, 100, 500);
        skb->len += 500;
        skb->data_len += 500;
        notice_log log = {{note_sent}, 0, true};
        skbuff_shared* sh = skb_shinfo(skb);
        sh->zc_notice = &log.notice;
        // A head change matters for a packet already cloned: the clone is
        // made first and the pages become the sender's after it.
        skbuff* other = how == share::expand_clone ? skb_clone(skb, GFP_KERNEL) : nullptr;
        sh->tx_bits |= SKBTX_DEV_ZEROCOPY;
        switch (how) {
        case share::clone: other = skb_clone(skb, GFP_KERNEL); break;
        case share::copy: other = __pskb_copy_fclone(skb, 16, GFP_KERNEL, false); break;
        case share::expand_clone:
            KT_ASSERT(t, other);
            KT_EXPECT_EQ(t, pskb_expand_head(skb, 32, 0, GFP_KERNEL), 0);
            sh = skb_shinfo(skb);
            break;
        }
        KT_ASSERT(t, other);
        KT_EXPECT_EQ(t, log.calls, 1);
        KT_EXPECT(t, !log.success);
        KT_EXPECT(t, !(sh->tx_bits & SKBTX_DEV_ZEROCOPY));
        KT_EXPECT(t, sh->page_frags[0].frag_page != user && sh->page_frags[0].frag_off == 0);
        KT_EXPECT_EQ(t, page_count(user), 1);  // only the sender holds it now
        u8 back[500];
        KT_EXPECT_EQ(t, skb_copy_bits(other, static_cast<int>(skb_headlen(other)), back, 500), 0);
        bool same = true;
        for (unsigned i = 0; i < 500; i++) same &= back[i] == bytes[100 + i];
        KT_EXPECT(t, same);
        kfree_skb(other);
        kfree_skb(skb);
        KT_EXPECT_EQ(t, log.calls, 1);  // no "sent" for copied pages
        put_page(user);
    }
}
