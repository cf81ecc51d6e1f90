// What each lock-manager status a server answers means to the caller.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/sched.h>
#include <ulvek/sunrpc/xprt.h>
#include <ulvek/sunrpc/xdr.h>

#include "fs/lockd/lockd.h"

using namespace lockd;

KTEST_SUITE(nlm_stat_to_errno) {
    static const struct {
        u32 status;
        int err;
    } cases[] = {
        {NLM_LCK_GRANTED, 0},          {NLM_LCK_DENIED, -EAGAIN},  {NLM_LCK_DENIED_NOLOCKS, -ENOLCK},
        {NLM_LCK_BLOCKED, -ENOLCK},    {NLM_LCK_DENIED_GRACE_PERIOD, -ENOLCK}, {NLM_DEADLCK, -EDEADLK},
        {NLM_ROFS, -EROFS},            {NLM_STALE_FH, -ESTALE},    {NLM_FBIG, -EOVERFLOW},
        {NLM_FAILED, -ENOLCK},         {10, -ENOLCK},              {0xffffffffu, -ENOLCK},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, nlm_stat_to_errno(nlm_status(c.status)), c.err);
}

// A call's RPC errors as the lock's caller sees them: a server that
// cannot be reached is worth asking again (EAGAIN), a version it lacks is
// a bad request, an interrupted call reports the interruption.
KTEST_SUITE(nlm_call_errors) {
    static const struct {
        int rpc, err;
    } cases[] = {
        {-EPROTONOSUPPORT, -EINVAL}, {-ECONNREFUSED, -EAGAIN}, {-ETIMEDOUT, -EAGAIN},
        {-ENOTCONN, -EAGAIN},        {-ERESTARTSYS, -ERESTARTSYS}, {-EIO, -EIO},
        {-EACCES, -EACCES},
    };
    lockd::nlm_host host = {};  // no RPC client: nothing to rebind
    for (const auto& c : cases) KT_EXPECT_EQ(t, nlm_call_error(&host, c.rpc), c.err);
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, nlm_call_error(&host, -ERESTARTSYS), -EINTR);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
}

// The reply room each procedure reserves, for versions 1 and 3 and for
// version 4 (0: none), and how many procedures each version shows.
KTEST_SUITE(nlmsvc_reply_budgets) {
    static const u32 budget[24][2] = {
        {1, 1},   {271, 273}, {10, 10}, {10, 10}, {10, 10}, {10, 10}, {1, 1},   {1, 1},
        {1, 1},   {1, 1},     {1, 1},   {1, 1},   {1, 1},   {1, 1},   {1, 1},   {1, 1},
        {1, 1},   {1, 0},     {1, 0},   {1, 0},   {11, 11}, {11, 11}, {10, 10}, {0, 1},
    };
    KT_EXPECT_EQ(t, nlmsvc_version1.proc_count, 17u);
    KT_EXPECT_EQ(t, nlmsvc_version3.proc_count, 24u);
    KT_EXPECT_EQ(t, nlmsvc_version4.proc_count, 24u);
    for (u32 i = 0; i < 24; i++) {
        KT_EXPECT_EQ(t, nlmsvc_version3.procs[i].max_reply_words, budget[i][0]);
        KT_EXPECT_EQ(t, nlmsvc_version4.procs[i].max_reply_words, budget[i][1]);
    }
}

// A reply's status must be one its version defines: 0-4 for versions 1
// and 3, 0-9 for version 4; anything past that is a reply that makes no sense.
KTEST_SUITE(nlmclnt_reply_status_range) {
    static const struct {
        u32 version, status;
        int want;
    } cases[] = {
        {1, NLM_LCK_DENIED_GRACE_PERIOD, 0}, {1, NLM_DEADLCK, -EIO}, {3, NLM_FAILED, -EIO},
        {4, NLM_FAILED, 0},                  {4, 10, -EIO},          {4, NLM_LCK_GRANTED, 0},
    };
    for (const auto& c : cases) {
        rpc_clnt clnt = {};
        clnt.version_number = c.version;
        rpc_task task = {};
        task.client = &clnt;
        rpc_rqst req = {};
        req.task = &task;
        xdr_word reply[2] = {cpu_to_be32(0), cpu_to_be32(c.status)};  // empty cookie, status
        xdr_buf buf = {};
        buf.head_seg = {reply, sizeof(reply)};
        buf.msg_len = buf.capacity = sizeof(reply);
        xdr_stream xdr;
        xdr_init_decode(&xdr, &buf, nullptr);
        nlm_call_res res = {};  // procedure 2: LOCK
        KT_EXPECT_EQ(t, nlmclnt_procs[2].decode(&req, &xdr, &res), c.want);
    }
}

// Cookies are the counter's next value in the machine's byte order, one
// higher each time.
KTEST_SUITE(nlm_cookies) {
    nlm_cookie_buf a = {}, b = {};
    nlmclnt_next_cookie(&a);
    nlmclnt_next_cookie(&b);
    u32 x, y;
    memcpy(&x, a.data, 4);
    memcpy(&y, b.data, 4);
    KT_EXPECT(t, a.len == 4 && b.len == 4);
    KT_EXPECT_EQ(t, y, x + 1);
    KT_EXPECT(t, x > 0x1234u);
}
