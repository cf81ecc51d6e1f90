// The video node registry and the records around it, without a driver
// module: node numbers per type with their wrap-around, indexes within one
// device, refused registrations, the valid-ioctl set and lock choice,
// priorities and handles, device names and the standards' names.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-dev.h>

namespace {

int dummy_slot(file*, void*, void*) { return 0; }
int dummy_s_std(file*, void*, u64) { return 0; }

constexpr vqx2_ioctl_ops make_ops() {
    vqx2_ioctl_ops o = {};
    o.vidioc_querycap = dummy_slot;
    o.vidioc_g_std = dummy_slot;
    o.vidioc_s_std = dummy_s_std;
    o.vidioc_g_fmt_vid_cap = dummy_slot;
    o.vidioc_qbuf = dummy_slot;
    return o;
}
constinit const vqx2_ioctl_ops ops = make_ops();

struct fixture {
    vqx2_device card;
    video_device nodes[6];
};

int released;
void count_release(video_device*) { released++; }

void init_node(video_device* v, vqx2_device* card) {
    memset(v, 0, sizeof *v);
    strlcpy(v->name, "kt", sizeof v->name);
    v->vqx2_dev = card;
    v->release = count_release;
    v->ioctl_ops = &ops;
}

bool valid(const video_device* v, unsigned nr) { return v->valid_ioctls[nr / 32] >> (nr % 32) & 1; }

}  // namespace

KTEST_SUITE(node_numbers_and_indexes) {
    static fixture f;
    memset(&f, 0, sizeof f);
    strlcpy(f.card.name, "ktcard", sizeof f.card.name);
    KT_ASSERT(t, vqx2_device_register(nullptr, &f.card) == 0);
    video_device* n = f.nodes;
    for (int i = 0; i < 6; i++) init_node(&n[i], &f.card);

    // 3 and 4 taken: a request for 3 gets 5; requests past the last number act like -1.
    KT_ASSERT(t, __video_register_device(&n[0], VFL_TYPE_VIDEO, 3, 0, nullptr) == 0);
    KT_ASSERT(t, __video_register_device(&n[1], VFL_TYPE_VIDEO, 4, 0, nullptr) == 0);
    KT_ASSERT(t, __video_register_device(&n[2], VFL_TYPE_VIDEO, 3, 0, nullptr) == 0);
    KT_EXPECT_EQ(t, n[2].num, 5);
    KT_EXPECT_EQ(t, n[1].index, 1);
    KT_EXPECT_EQ(t, n[2].index, 2);
    KT_EXPECT_STREQ(t, dev_name(&n[2].dev), "video5");
    // Numbers are per type: a radio node takes its own number 0 and another minor.
    KT_ASSERT(t, __video_register_device(&n[3], VFL_TYPE_RADIO, -1, 0, nullptr) == 0);
    KT_EXPECT_STREQ(t, dev_name(&n[3].dev), "radio0");
    KT_EXPECT(t, n[3].minor != n[0].minor && n[3].minor != n[1].minor && n[3].minor != n[2].minor);
    KT_ASSERT(t, __video_register_device(&n[4], VFL_TYPE_RADIO, 256, 0, nullptr) == 0);
    KT_EXPECT_EQ(t, n[4].num, 1);
    // The node's ioctls come from its slots: a radio has no formats nor standards.
    KT_EXPECT(t, valid(&n[0], 0) && valid(&n[0], 4) && valid(&n[0], 24) && valid(&n[0], 25) && valid(&n[0], 15));
    KT_EXPECT(t, valid(&n[3], 0) && !valid(&n[3], 4) && !valid(&n[3], 24) && !valid(&n[3], 15));
    KT_EXPECT(t, !valid(&n[0], 80) && !valid(&n[0], 26));

    // The first node released, a new node of the card takes index 0 again.
    int before = released;
    video_unregister_device(&n[0]);
    KT_EXPECT_EQ(t, released, before + 1);
    init_node(&n[0], &f.card);
    KT_ASSERT(t, __video_register_device(&n[0], VFL_TYPE_VIDEO, -1, 0, nullptr) == 0);
    KT_EXPECT_EQ(t, n[0].index, 0);
    KT_EXPECT_EQ(t, n[0].num, 0);

    // Refused registrations leave minor at -1 and take no number.
    video_device bad;
    init_node(&bad, &f.card);
    KT_EXPECT_EQ(t, __video_register_device(&bad, 5, -1, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, bad.minor, -1);
    init_node(&bad, nullptr);
    KT_EXPECT_EQ(t, __video_register_device(&bad, VFL_TYPE_VIDEO, -1, 0, nullptr), -EINVAL);

    // A driver that switches VIDIOC_S_STD off keeps VIDIOC_ENUMSTD.
    init_node(&n[5], &f.card);
    n[5].valid_ioctls[0] = 1u << 24;
    KT_ASSERT(t, __video_register_device(&n[5], VFL_TYPE_VIDEO, -1, 0, nullptr) == 0);
    KT_EXPECT(t, !valid(&n[5], 24) && valid(&n[5], 25));

    // Lock choice: no lock for switched-off locking, the queue's for buffer ioctls.
    ::mutex node_lock, queue_lock;
    mutex_init(&node_lock);
    mutex_init(&queue_lock);
    vqx2_queue_head q = {&queue_lock};
    n[5].lock = &node_lock;
    KT_EXPECT(t, vqx2_ioctl_get_lock(&n[5], VIDIOC_QBUF) == &node_lock);
    n[5].queue = &q;
    KT_EXPECT(t, vqx2_ioctl_get_lock(&n[5], VIDIOC_QBUF) == &queue_lock);
    KT_EXPECT(t, vqx2_ioctl_get_lock(&n[5], VIDIOC_QUERYCAP) == &node_lock);
    KT_EXPECT(t, vqx2_ioctl_get_lock(&n[5], vqx2_ioc(6, 200, 8)) == &node_lock);
    n[5].disable_locking[0] = 1;
    KT_EXPECT(t, vqx2_ioctl_get_lock(&n[5], VIDIOC_QUERYCAP) == nullptr);
    KT_EXPECT(t, vqx2_is_known_ioctl(VIDIOC_ENUMSTD) && !vqx2_is_known_ioctl(0xc0cd5604) &&
                     !vqx2_is_known_ioctl(vqx2_ioc(6, 1, 4)));

    for (int i = 0; i < 6; i++) video_unregister_device(&n[i]);
    KT_EXPECT_EQ(t, atomic_read(&f.card.ref), 8);  // the card has no release: nodes keep their references
    vqx2_device_unregister(&f.card);
    vqx2_device_unregister(&f.card);
    KT_EXPECT_EQ(t, f.card.name[0], '\0');
}

KTEST_SUITE(priorities_handles_and_names) {
    vqx2_prio_state s;
    vqx2_prio_init(&s);
    u32 a = 0, b = 0;
    vqx2_prio_open(&s, &a);
    vqx2_prio_open(&s, &b);
    KT_EXPECT_EQ(t, vqx2_prio_max(&s), 2u);
    KT_EXPECT_EQ(t, vqx2_prio_change(&s, &a, 3), 0);
    KT_EXPECT_EQ(t, vqx2_prio_check(&s, b), -EBUSY);
    KT_EXPECT_EQ(t, vqx2_prio_check(&s, a), 0);
    KT_EXPECT_EQ(t, vqx2_prio_change(&s, &a, 0), -EINVAL);
    KT_EXPECT_EQ(t, vqx2_prio_change(&s, &a, 4), -EINVAL);
    KT_EXPECT_EQ(t, a, 3u);
    vqx2_prio_close(&s, a);
    KT_EXPECT_EQ(t, vqx2_prio_max(&s), 2u);
    vqx2_prio_close(&s, b);
    KT_EXPECT_EQ(t, vqx2_prio_max(&s), 0u);

    // Handles: added and deleted, the counters are as before; singular while alone.
    static vqx2_device card;
    static video_device node;
    memset(&card, 0, sizeof card);
    strlcpy(card.name, "kth", sizeof card.name);
    KT_ASSERT(t, vqx2_device_register(nullptr, &card) == 0);
    init_node(&node, &card);
    KT_ASSERT(t, __video_register_device(&node, VFL_TYPE_VIDEO, -1, 0, nullptr) == 0);
    vqx2_fh h1, h2;
    vqx2_fh_init(&h1, &node);
    KT_EXPECT(t, valid(&node, VIDIOC_G_PRIORITY_NR) && valid(&node, VIDIOC_S_PRIORITY_NR));
    vqx2_fh_add(&h1);
    KT_EXPECT(t, vqx2_fh_is_singular(&h1));
    vqx2_fh_init(&h2, &node);
    vqx2_fh_add(&h2);
    KT_EXPECT(t, !vqx2_fh_is_singular(&h1));
    KT_EXPECT_EQ(t, atomic_read(&card.prio.prios[2]), 2);
    vqx2_fh_del(&h2);
    vqx2_fh_exit(&h2);
    vqx2_fh_del(&h1);
    vqx2_fh_exit(&h1);
    KT_EXPECT_EQ(t, atomic_read(&card.prio.prios[2]), 0);
    KT_EXPECT(t, !vqx2_fh_is_singular(&h1));
    video_unregister_device(&node);
    vqx2_device_unregister(&card);

    atomic_t inst = ATOMIC_INIT(0);
    vqx2_device d = {};
    KT_EXPECT_EQ(t, vqx2_device_set_name(&d, "cx", &inst), 0);
    KT_EXPECT_STREQ(t, d.name, "cx0");
    KT_EXPECT_EQ(t, vqx2_device_set_name(&d, "saa7134", &inst), 1);
    KT_EXPECT_STREQ(t, d.name, "saa7134-1");

    KT_EXPECT_STREQ(t, vqx2_norm_to_name(0x00e0), "PAL-DK");
    KT_EXPECT_STREQ(t, vqx2_norm_to_name(0x00c0), "Unknown");
    vqx2_standard st;
    vqx2_video_std_construct(&st, 0x1000, "NTSC-M");
    KT_EXPECT(t, st.frameperiod.numerator == 1001 && st.frameperiod.denominator == 30000 && st.framelines == 525);
}
