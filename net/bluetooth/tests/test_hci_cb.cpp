// Protocols registered for link notifications hear each link's
// encryption, key and role changes as the controller reports them, newest
// registration first, and nothing once unregistered.
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace {

constexpr bdaddr_t peer = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

// What the callbacks saw: one letter per call (its protocol's), and the
// last call's values.
struct heard {
    char order[16];
    unsigned n;
    hci_conn* conn;
    u8 status, value;
    void add(char who, hci_conn* c, u8 s, u8 v) {
        if (n + 1 < sizeof order) order[n++] = who;
        order[n] = '\0';
        conn = c, status = s, value = v;
    }
};
constinit heard seen = {};

void a_security(hci_conn* c, u8 s, u8 e) { seen.add('a', c, s, e); }
void a_key(hci_conn* c, u8 s) { seen.add('a', c, s, 0); }
void a_role(hci_conn* c, u8 s, u8 r) { seen.add('a', c, s, r); }
void b_role(hci_conn* c, u8 s, u8 r) { seen.add('b', c, s, r); }

constinit hci_cb cb_a = {{}, "a", a_security, a_key, a_role};
constinit hci_cb cb_b = {{}, "b", nullptr, nullptr, b_role};  // hears role switches only

void event(hci_dev* hdev, u8 code, const u8* params, u8 len) {
    skbuff* skb = alloc_skb(2u + len, GFP_KERNEL);
    if (!skb) return;
    u8* p = static_cast<u8*>(skb_put(skb, 2u + len));
    p[0] = code, p[1] = len;
    memcpy(p + 2, params, len);
    hci_event_packet(hdev, skb);
}

}  // namespace

KTEST_SUITE(hci_cb_list) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    hci_conn* conn = hci_conn_add(hdev, ACL_LINK, &peer);
    KT_ASSERT(t, conn);
    conn->state = BT_CONN_CONNECTED;
    conn->handle = 0x0042;
    KT_EXPECT_EQ(t, hci_register_cb(&cb_a), 0);
    KT_EXPECT_EQ(t, hci_register_cb(&cb_b), 0);

    // Role Change: status 0, the peer, now slave.
    u8 role[8] = {0};
    memcpy(role + 1, &peer, 6);
    role[7] = 0x01;
    seen = {};
    event(hdev, 0x12, role, sizeof role);
    KT_EXPECT(t, !strcmp(seen.order, "ba"));
    KT_EXPECT(t, seen.conn == conn && seen.status == 0 && seen.value == 1 && conn->role == 1);

    // Encryption Change on: only the protocol with a security hook hears it.
    const u8 enc[4] = {0x00, 0x42, 0x00, 0x01};
    seen = {};
    event(hdev, 0x08, enc, sizeof enc);
    KT_EXPECT(t, !strcmp(seen.order, "a"));
    KT_EXPECT(t, seen.conn == conn && seen.status == 0 && seen.value == 1);

    // Change Connection Link Key Complete, failed.
    const u8 key[3] = {0x05, 0x42, 0x00};
    seen = {};
    event(hdev, 0x09, key, sizeof key);
    KT_EXPECT(t, !strcmp(seen.order, "a"));
    KT_EXPECT_EQ(t, seen.status, 0x05);

    // A role change for a link nobody has reaches no one.
    role[1] ^= 0xff;
    seen = {};
    event(hdev, 0x12, role, sizeof role);
    KT_EXPECT_EQ(t, seen.n, 0u);

    KT_EXPECT_EQ(t, hci_unregister_cb(&cb_b), 0);
    role[1] ^= 0xff;
    seen = {};
    event(hdev, 0x12, role, sizeof role);
    KT_EXPECT(t, !strcmp(seen.order, "a"));
    KT_EXPECT_EQ(t, hci_unregister_cb(&cb_a), 0);
    seen = {};
    event(hdev, 0x12, role, sizeof role);
    KT_EXPECT_EQ(t, seen.n, 0u);

    hci_conn_del(conn);
    hci_free_dev(hdev);
}
