// SMB1's 16-bit message ids come round again: an id a request still in
// flight holds (a lock the server keeps waiting, a request whose caller
// was killed) is skipped, as are the server's own 0xFFFF and 0, so that
// every answer finds its own request.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "../cifsglob.h"

KTEST_SUITE(smb1_message_ids_skip_those_in_flight) {
    using namespace cifs;
    static const struct {
        const char* name;
        u64 next;        // the id last given
        u16 held[3];     // ids of requests in flight (0xFFFF: none)
        u16 want;
    } cases[] = {
        {"plain", 41, {0xFFFF, 0xFFFF, 0xFFFF}, 42},
        {"the server's own and 0 skipped", 0xFFFE, {0xFFFF, 0xFFFF, 0xFFFF}, 1},
        {"0 skipped at the wrap", 0xFFFF, {0xFFFF, 0xFFFF, 0xFFFF}, 1},
        {"one in flight skipped", 0x1FFFF + 5, {5, 0xFFFF, 0xFFFF}, 6},
        {"a run across the wrap skipped", 0xFFFD, {0xFFFE, 0, 1}, 2},
    };
    auto* server = static_cast<cifs_tcp_session*>(kzalloc(sizeof(cifs_tcp_session), GFP_KERNEL));
    static MidQEntry mids[3];
    KT_ASSERT(t, server);
    for (const auto& c : cases) {
        INIT_LIST_HEAD(&server->pending_mids);
        for (unsigned k = 0; k < 3; ++k) {
            if (c.held[k] == 0xFFFF) continue;
            mids[k] = {};
            mids[k].mid = c.held[k];
            mids[k].req_state = req_submitted;
            list_add_tail(&mids[k].mid_link, &server->pending_mids);
        }
        server->next_mid = c.next;
        const u16 got = cifs_smb1_next_mid(server);
        KT_EXPECT_EQ(t, got, c.want);
        if (got != c.want) pr_info("cifs: case %s\n", c.name);
    }
    kfree(server);
}

// A server that lets one request be outstanding gets no oplock requests:
// a break's acknowledgement would wait behind the open that caused it.
KTEST_SUITE(smb1_credits_decide_oplocks) {
    using namespace cifs;
    static const struct {
        int value;
        bool enabled, want;
    } cases[] = {{1, true, false}, {2, true, true}, {50, true, true}, {50, false, false}};
    auto* server = static_cast<cifs_tcp_session*>(kzalloc(sizeof(cifs_tcp_session), GFP_KERNEL));
    KT_ASSERT(t, server);
    spin_lock_init(&server->credit_lock);
    const bool saved = enable_oplocks;
    for (const auto& c : cases) {
        enable_oplocks = c.enabled;
        server->oplocks_enabled = !c.want;
        cifs_set_credits(server, c.value);
        KT_EXPECT_EQ(t, server->credit_count, c.value);
        if (!KT_EXPECT_EQ(t, server->oplocks_enabled, c.want)) pr_info("cifs: %d credits\n", c.value);
    }
    enable_oplocks = saved;
    kfree(server);
}
