// What each lock-manager status a server answers means to the caller.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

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
