// GSS token framing and the mechanism registry: header checks on cut and
// malformed frames, sizes at the DER length boundaries, and the mappings
// between pseudo-flavours and (mechanism, service) pairs.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/gss_api.h>

namespace {

// 1.2.840.113554.1.2.2, nine bytes.
constexpr rpcsec_gss_oid krb5_oid = {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02}};
constexpr rpcsec_gss_oid other_oid = {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x03}};

// A framed token whose inner token (identifier included) has body bytes.
unsigned make_token(u8* buf, const rpcsec_gss_oid* oid, unsigned body) {
    u8* p = buf;
    g_make_token_header(oid, static_cast<int>(body), &p);
    for (unsigned i = 0; i < body; i++) *p++ = static_cast<u8>(i);
    return static_cast<unsigned>(p - buf);
}

u32 verify(u8* tok, int len, int* body = nullptr) {
    int b = -1;
    u8* p = tok;
    const u32 r = g_verify_token_header(&krb5_oid, &b, &p, len);
    if (body) *body = r ? -1 : b;
    return r;
}

}  // namespace

KTEST_SUITE(gss_token_framing) {
    KT_EXPECT_EQ(t, g_token_size(&krb5_oid, 100), 113);
    KT_EXPECT_EQ(t, g_token_size(&krb5_oid, 117), 131);
    KT_EXPECT_EQ(t, g_token_size(&krb5_oid, 300), 1 + 3 + 311);

    static u8 tok[400];
    constexpr unsigned bodies[] = {2, 100, 117, 300};
    for (unsigned body : bodies) {
        const unsigned n = make_token(tok, &krb5_oid, body);
        KT_EXPECT_EQ(t, static_cast<int>(n), g_token_size(&krb5_oid, body));
        int got;
        KT_EXPECT_EQ(t, verify(tok, static_cast<int>(n), &got), 0u);
        KT_EXPECT_EQ(t, got, static_cast<int>(body) - 2);
        // Every cut is a bad header, never a read past the end.
        bool all_bad = true;
        for (unsigned cut = 0; cut < n; cut++) all_bad &= verify(tok, static_cast<int>(cut)) == G_BAD_TOK_HEADER;
        KT_EXPECT(t, all_bad);
    }

    // Long-form lengths with 0 or 5 length bytes, a length that is not the
    // rest, a wrong tag, a long form of 2^31.
    u8 zero_len[] = {0x60, 0x80, 0x06, 0x01, 0x2a, 0, 0};
    u8 five_len[] = {0x60, 0x85, 0, 0, 0, 0, 12, 0x06, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    u8 short_by_one[] = {0x60, 14, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 4, 4};
    u8 not_app[] = {0x61, 13, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 4, 4};
    u8 huge[] = {0x60, 0x84, 0x80, 0, 0, 0, 0x06, 0x09, 0, 0};
    u8 oid_past_end[] = {0x60, 4, 0x06, 0x7f, 0, 0};
    struct {
        u8* tok;
        int len;
    } bad[] = {{zero_len, sizeof(zero_len)}, {five_len, sizeof(five_len)}, {short_by_one, sizeof(short_by_one)},
               {not_app, sizeof(not_app)}, {huge, sizeof(huge)}, {oid_past_end, sizeof(oid_past_end)}};
    for (auto& b : bad) KT_EXPECT_EQ(t, verify(b.tok, b.len), G_BAD_TOK_HEADER);

    // Another mechanism: wrong mechanism when well framed, bad header when
    // cut right after the object identifier.
    const unsigned n = make_token(tok, &other_oid, 20);
    KT_EXPECT_EQ(t, verify(tok, static_cast<int>(n)), G_WRONG_MECH);
    u8 cut[16];
    u8* p = cut;
    g_make_token_header(&other_oid, 0, &p);
    KT_EXPECT_EQ(t, verify(cut, static_cast<int>(p - cut)), G_BAD_TOK_HEADER);
}

namespace {

const gss_mech_ops no_ops = {};

gss_pseudoflavor_desc test_flavors[] = {
    {390901, 0, RPC_GSS_SVC_NONE, "ktest-a", nullptr},
    {390902, 0, RPC_GSS_SVC_INTEGRITY, "ktest-b", nullptr},
    {390903, 0, RPC_GSS_SVC_PRIVACY, "ktest-c", nullptr},
};
gss_mech test_mech = {{}, nullptr, {3, {0x2b, 0x06, 0x7f}}, "ktestmech", &no_ops, 3, test_flavors, nullptr};

}  // namespace

KTEST_SUITE(gss_mech_registry) {
    gss_sec_context* none = nullptr;
    KT_EXPECT_EQ(t, gss_delete_sec_context(&none), GSS_S_NO_CONTEXT);

    KT_ASSERT(t, gss_mech_register(&test_mech) == 0);
    KT_EXPECT_STREQ(t, test_flavors[1].auth_domain_name, "gss/ktest-b");
    gss_mech* gm = gss_mech_get_by_pseudoflavor(390902);
    KT_EXPECT(t, gm == &test_mech);
    KT_EXPECT(t, gss_mech_get_by_name("ktestmech") == &test_mech);
    gss_mech_put(gm);
    gss_mech_put(&test_mech);
    KT_EXPECT_EQ(t, gss_svc_to_pseudoflavor(&test_mech, 0, RPC_GSS_SVC_PRIVACY), 390903u);
    KT_EXPECT_EQ(t, gss_svc_to_pseudoflavor(&test_mech, 1, RPC_GSS_SVC_PRIVACY), 8u);
    KT_EXPECT_EQ(t, gss_pseudoflavor_to_service(&test_mech, 390901), RPC_GSS_SVC_NONE);
    KT_EXPECT_EQ(t, gss_pseudoflavor_to_service(&test_mech, 390904), 0u);

    u32 flavors[8];
    KT_EXPECT_EQ(t, gss_mech_list_pseudoflavors(flavors, 2), -ENOMEM);
    const int n = gss_mech_list_pseudoflavors(flavors, 8);
    KT_EXPECT(t, n >= 3);
    bool listed = false;
    for (int i = 0; i < n; i++) listed |= flavors[i] == 390903;
    KT_EXPECT(t, listed);

    rpcsec_gss_info info = {};
    KT_EXPECT_EQ(t, gss_mech_flavor2info(390902, &info), 0);
    KT_EXPECT_EQ(t, info.service, RPC_GSS_SVC_INTEGRITY);
    KT_EXPECT_EQ(t, info.oid.len, 3u);
    KT_EXPECT_EQ(t, gss_mech_info2flavor(&info), 390902u);

    gss_mech_unregister(&test_mech);
    KT_EXPECT(t, test_flavors[0].auth_domain_name == nullptr);
}

extern "C" {
bool svcauth_gss_seq_window_check(void* window, u32 seq);
unsigned svcauth_gss_seq_window_size();
}

// The server's window of 128 sequence numbers: replays and numbers that
// fell out of the window are refused, late ones inside it pass once.
KTEST_SUITE(gss_seq_window) {
    struct step {
        u32 seq;
        bool pass;
    };
    struct {
        const char* what;
        step steps[6];
        int n;
    } cases[] = {
        {"replay", {{5, true}, {5, false}}, 2},
        {"out of the window", {{300, true}, {100, false}}, 2},
        {"late inside the window", {{300, true}, {200, true}, {200, false}}, 3},
        {"edge of the window", {{300, true}, {173, true}, {172, false}}, 3},
        {"jump clears the past", {{1, true}, {2, true}, {1000, true}, {2, false}, {999, true}}, 5},
        {"steps up one by one", {{10, true}, {12, true}, {11, true}, {12, false}, {13, true}}, 5},
    };
    alignas(8) u8 window[64];
    KT_ASSERT(t, svcauth_gss_seq_window_size() <= sizeof(window));
    for (auto& c : cases) {
        memset(window, 0, sizeof(window));
        bool ok = true;
        for (int i = 0; i < c.n; i++) ok &= svcauth_gss_seq_window_check(window, c.steps[i].seq) == c.steps[i].pass;
        if (!KT_EXPECT(t, ok)) printk("gss_seq_window: case %s\n", c.what);
    }
}
