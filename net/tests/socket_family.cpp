// The family table and the module references of socket creation: while a
// family's create runs its module is held; a created socket holds the
// module of the operations it was given, until it is released; a failed
// or refused creation holds nothing.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/net.h>

namespace {

constexpr int kFamily = 39;  // no family of the image uses it

module family_module, ops_module;
int releases, creates, create_result;
unsigned long family_refs_in_create;

int fake_release(socket*) {
    releases++;
    return 0;
}
const socket_ops fake_ops = {.family = kFamily, .owner = &ops_module, .release = fake_release};

int fake_create(net*, socket* sock, int, int) {
    creates++;
    family_refs_in_create = module_refcount(&family_module);
    if (create_result) return create_result;
    sock->ops = &fake_ops;
    return 0;
}
const family_ops fake_family = {.family = kFamily, .create = fake_create, .owner = &family_module};

void live(module* m) {
    m->load_state = MODULE_STATE_LIVE;
    atomic_set(&m->ref_count, 1);
}

}  // namespace

KTEST_SUITE(socket_family_module_refs) {
    live(&family_module);
    live(&ops_module);
    KT_ASSERT(t, sock_register(&fake_family) == 0);
    KT_EXPECT_EQ(t, sock_register(&fake_family), -EEXIST);
    const family_ops too_far = {.family = NPROTO, .create = fake_create, .owner = nullptr};
    KT_EXPECT_EQ(t, sock_register(&too_far), -ENOBUFS);
    socket* s = nullptr;
    KT_EXPECT_EQ(t, __sock_create(&init_net, NPROTO, SOCK_DGRAM, 0, &s, 1), -EAFNOSUPPORT);
    KT_EXPECT_EQ(t, __sock_create(&init_net, kFamily, 11, 0, &s, 1), -EINVAL);

    // Created: the socket holds its operations' module, not the family's.
    KT_ASSERT(t, __sock_create(&init_net, kFamily, SOCK_DGRAM, 0, &s, 1) == 0);
    KT_EXPECT_EQ(t, family_refs_in_create, 1ul);
    KT_EXPECT_EQ(t, module_refcount(&family_module), 0ul);
    KT_EXPECT_EQ(t, module_refcount(&ops_module), 1ul);
    sock_release(s);
    KT_EXPECT_EQ(t, releases, 1);
    KT_EXPECT_EQ(t, module_refcount(&ops_module), 0ul);

    struct {
        const char* what;
        int create_result;
        module* going;
        int want, creates;
    } const cases[] = {
        {"create fails", -EPROTONOSUPPORT, nullptr, -EPROTONOSUPPORT, 1},
        {"family module going", 0, &family_module, -EAFNOSUPPORT, 0},
        {"operations' module going", 0, &ops_module, -EAFNOSUPPORT, 1},
    };
    for (const auto& c : cases) {
        create_result = c.create_result;
        creates = releases = 0;
        if (c.going) c.going->load_state = MODULE_STATE_GOING;
        s = nullptr;
        const int got = __sock_create(&init_net, kFamily, SOCK_DGRAM, 0, &s, 1);
        if (c.going) c.going->load_state = MODULE_STATE_LIVE;
        if (!KT_EXPECT_EQ(t, got, c.want)) pr_err("socket_family_module_refs: %s\n", c.what);
        KT_EXPECT(t, s == nullptr);
        KT_EXPECT_EQ(t, creates, c.creates);
        // The family's release is not called for a socket it never took.
        KT_EXPECT_EQ(t, releases, 0);
        KT_EXPECT_EQ(t, module_refcount(&family_module), 0ul);
        KT_EXPECT_EQ(t, module_refcount(&ops_module), 0ul);
    }
    create_result = 0;
    sock_unregister(kFamily);
    KT_EXPECT_EQ(t, __sock_create(&init_net, kFamily, SOCK_DGRAM, 0, &s, 1), -EAFNOSUPPORT);
}

// A protocol's sock pins the protocol's module from allocation to the
// final free; a module on its way out gets no new socks.
KTEST_SUITE(sock_pins_proto_module) {
    static module proto_module;
    static proto fake_proto = {};
    fake_proto.obj_size = sizeof(struct sock);
    fake_proto.owner = &proto_module;
    live(&proto_module);
    struct sock* sk = sk_alloc(&init_net, kFamily, GFP_KERNEL, &fake_proto);
    KT_ASSERT(t, sk != nullptr);
    KT_EXPECT_EQ(t, module_refcount(&proto_module), 1ul);
    sk_free(sk);
    KT_EXPECT_EQ(t, module_refcount(&proto_module), 0ul);
    proto_module.load_state = MODULE_STATE_GOING;
    KT_EXPECT(t, sk_alloc(&init_net, kFamily, GFP_KERNEL, &fake_proto) == nullptr);
    KT_EXPECT_EQ(t, module_refcount(&proto_module), 0ul);
}
