// URB references and reject counts, and anchors: order, unanchoring,
// scuttling, poisoned anchors and the empty-anchor wait.
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/usb.h>

KTEST_SUITE(urb_references) {
    urb* u = usb_alloc_urb(3, GFP_KERNEL);
    KT_ASSERT(t, u);
    KT_EXPECT_EQ(t, atomic_read(&u->kref.refcount), 1);
    KT_EXPECT(t, usb_get_urb(u) == u);
    KT_EXPECT_EQ(t, atomic_read(&u->kref.refcount), 2);
    usb_free_urb(u);
    KT_EXPECT_EQ(t, atomic_read(&u->kref.refcount), 1);
    // Reject counts stack.
    usb_block_urb(u);
    usb_block_urb(u);
    usb_unpoison_urb(u);
    KT_EXPECT_EQ(t, atomic_read(&u->reject), 1);
    usb_unpoison_urb(u);
    // The buffer goes with the URB when it says so.
    u->transfer_buffer = kmalloc(64, GFP_KERNEL);
    u->transfer_flags = URB_FREE_BUFFER;
    usb_free_urb(u);
    // None is allowed everywhere.
    usb_free_urb(nullptr);
    KT_EXPECT(t, usb_get_urb(nullptr) == nullptr);
    usb_unanchor_urb(nullptr);
}

KTEST_SUITE(anchors) {
    static usb_anchor anchor;
    init_usb_anchor(&anchor);
    urb* u[3];
    for (auto& x : u) {
        x = usb_alloc_urb(0, GFP_KERNEL);
        KT_ASSERT(t, x);
        usb_anchor_urb(x, &anchor);
        KT_EXPECT_EQ(t, atomic_read(&x->kref.refcount), 2);  // the anchor holds one
    }
    KT_EXPECT(t, !usb_anchor_empty(&anchor));
    // Busy, with no time to wait: 0 at once.
    KT_EXPECT_EQ(t, usb_wait_anchor_empty_timeout(&anchor, 0), 0);
    // Oldest first, with the anchor's reference.
    urb* first = usb_get_from_anchor(&anchor);
    KT_EXPECT(t, first == u[0] && first->anchor == nullptr);
    usb_free_urb(first);
    usb_unanchor_urb(u[1]);
    KT_EXPECT_EQ(t, atomic_read(&u[1]->kref.refcount), 1);
    usb_unanchor_urb(u[1]);  // no longer anchored: nothing happens
    KT_EXPECT_EQ(t, atomic_read(&u[1]->kref.refcount), 1);
    // A poisoned anchor blocks what joins it; unpoisoning lowers it again.
    anchor.poisoned = 1;
    usb_anchor_urb(u[1], &anchor);
    KT_EXPECT_EQ(t, atomic_read(&u[1]->reject), 1);
    usb_unpoison_anchored_urbs(&anchor);
    KT_EXPECT_EQ(t, atomic_read(&u[1]->reject), 0);
    KT_EXPECT_EQ(t, anchor.poisoned, 0u);
    usb_scuttle_anchored_urbs(&anchor);
    KT_EXPECT(t, usb_anchor_empty(&anchor));
    for (auto& x : u) KT_EXPECT_EQ(t, atomic_read(&x->kref.refcount), 1);
    // Empty: the whole time back at once, at least one jiffy.
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, usb_wait_anchor_empty_timeout(&anchor, 100), int(msecs_to_jiffies(100)));
    KT_EXPECT(t, jiffies - before <= 1);
    KT_EXPECT(t, usb_wait_anchor_empty_timeout(&anchor, 0) >= 1);
    // While wakeups are held back the anchor does not count as idle.
    usb_anchor_suspend_wakeups(&anchor);
    KT_EXPECT_EQ(t, usb_wait_anchor_empty_timeout(&anchor, 0), 0);
    usb_anchor_resume_wakeups(&anchor);
    KT_EXPECT(t, usb_wait_anchor_empty_timeout(&anchor, 0) >= 1);
    for (auto& x : u) usb_free_urb(x);
}
