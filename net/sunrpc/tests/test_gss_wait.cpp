// A sleeping credential look-up that waits for the context daemon to open
// its first pipe (and so choose the upcall version) gives way to a signal.
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>

#include "net/sunrpc/auth_gss/auth_gss.h"

namespace {

struct lookup {
    gss_auth auth;
    gss_cred cred;
    int result;
    unsigned long ended;
    bool done;
};

int lookup_thread(void* data) {
    auto* l = static_cast<lookup*>(data);
    allow_signal(SIGINT);
    l->result = gss_cred_init(&l->auth.auth, &l->cred.head);
    l->ended = jiffies;
    flush_signals(current);
    write_once(l->done, true);
    return 0;
}

}  // namespace

KTEST_SUITE(gss_version_wait_gives_way_to_a_signal) {
    sunrpc_net* sn = sunrpc_net_of(&init_net);
    KT_ASSERT(t, sn->gssd_probe_pipe && sn->gss_pipe_version == -1);
    // A daemon holds the probe pipe open but has opened no client pipe.
    sn->gssd_probe_pipe->readers++;
    static lookup l;
    memset(&l, 0, sizeof l);
    l.auth.net_ns = &init_net;
    task_struct* th = kthread_run(lookup_thread, &l, "gsswait");
    KT_ASSERT(t, !IS_ERR(th));
    msleep(100);
    const unsigned long sent = jiffies;
    send_sig(SIGINT, th, 1);
    for (int i = 0; i < 3000 && !read_once(l.done); i++) msleep(10);
    sn->gssd_probe_pipe->readers--;
    KT_ASSERT(t, read_once(l.done));
    // No version yet: refused, at once rather than after the 15 s wait.
    KT_EXPECT_EQ(t, l.result, -EACCES);
    KT_EXPECT(t, time_before(l.ended, sent + HZ));
}
