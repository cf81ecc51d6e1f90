// Version-4 statuses as the calls see them, what a call that gives up on
// one returns, and what the error handlers do with each.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "fs/nfs/nfs4_fs.h"

using namespace nfs;

// Runs tables of version-4 statuses through the functions that interpret them and compares every
// result with the expected one. A wire status is first mapped to a negative number, which can then
// be turned into the errno a caller gets or into a step: answer, pause, retry or recover. The step
// functions keep no state of their own here. The back-off suite carries the pause from one attempt
// to the next itself, so the order of its calls matters, while the table rows are independent of
// each other.
KTEST_SUITE(nfs4_status_errno) {
    static const struct {
        u32 status;
        int err;
    } cases[] = {
        {0, 0},          {1, -EPERM},          {63, -ENAMETOOLONG}, {66, -ENOTEMPTY}, {69, -EDQUOT},
        {70, -ESTALE},   {3, -EREMOTEIO},      {19, -EREMOTEIO},    {71, -EREMOTEIO}, {10001, -EBADHANDLE},
        {10004, -ENOTSUPP}, {10006, -EREMOTEIO}, {10008, -10008},   {10010, -10010},  {10012, -EAGAIN},
        {10013, -10013}, {10029, -ELOOP},      {10044, -EOPNOTSUPP}, {10045, -EDEADLK}, {10052, -10052},
        {10100, -10100}, {10101, -EREMOTEIO},  {0x80000000u, -EREMOTEIO},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, nfs4_status_errno(c.status), c.err);
}

// The input is already negative, as nfs4_status_errno returns it. A status that function leaves as
// a protocol number is settled here: 10008 comes out of the first mapping as -10008 and out of
// this one as -EIO. Ordinary errnos such as -ENOMEM pass through unchanged.
KTEST_SUITE(nfs4_stat_to_errno) {
    static const struct {
        int status;
        int err;
    } cases[] = {
        {0, 0},         {-ENOMEM, -ENOMEM}, {-EBADHANDLE, -EBADHANDLE}, {-10082, -EPERM}, {-10016, -EPERM},
        {-10061, -EREMOTEIO}, {-10058, -EREMOTEIO}, {-10018, -EREMOTEIO}, {-10046, -EBUSY}, {-10041, -EINVAL},
        {-10039, -EINVAL}, {-10021, -EPROTONOSUPPORT}, {-10015, -EACCES}, {-10038, -EIO}, {-10010, -EIO},
        {-10008, -EIO}, {-10005, -EIO}, {-10043, -EIO}, {-10019, -EIO},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, nfs4_stat_to_errno(c.status), c.err);
}

namespace {

// Must stay apart from 0, which means a back-off is kept but no pause has happened yet. With
// NFS4ERR_DELAY on an I/O call, 0 gives a first pause of 100, while NONE gives the full 15000 at
// once.
constexpr long NONE = -1;  // no back-off kept (the I/O calls)
using S = nfs4_step;
using R = nfs4_recovery;

// One row: the failed attempt and its circumstances first, then the expected outcome. Rows are
// filled by position, so reordering the three bools would still compile but change what every row
// tests.
struct step_case {
    int status;
    bool async, state, deleg;
    // The pause the call has reached so far, in milliseconds, or NONE.
    long timeout;
    nfs4_step step;
    nfs4_recovery recovery;
    // Compared in every row, not just for answers: a process call's retry after
    // NFS4ERR_OLD_STATEID carries -EIO, while the same retry of an I/O call carries 0.
    int err;
    // Read only in rows whose step is delay; the 0 elsewhere is filler.
    long delay;
};

}  // namespace

// What each handler does with one failed attempt, by status and the
// call's circumstances.
KTEST_SUITE(nfs4_error_step) {
    // Rows for one status differ in a single circumstance where that changes the outcome.
    // NFS4ERR_BAD_STATEID without state ends in -EIO, with state it leads to stateid recovery.
    // NFS4ERR_OPENMODE under a delegation makes a process call return the delegation, but an I/O
    // call recovers the stateid.
    static const step_case cases[] = {
        // process calls
        {0, false, false, false, 0, S::answer, R::none, 0, 0},
        {-ENOMEM, false, false, false, 0, S::answer, R::none, -ENOMEM, 0},
        {-10005, false, false, false, 0, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_SHARE_DENIED, false, true, false, 0, S::answer, R::none, -EACCES, 0},
        {-NFS4ERR_DELAY, false, false, false, 0, S::delay, R::none, 0, 100},
        {-NFS4ERR_DELAY, false, false, false, 1600, S::delay, R::none, 0, 1600},
        {-NFS4ERR_DELAY, false, false, false, 40000, S::delay, R::none, 0, 15000},
        {-NFS4ERR_GRACE, false, false, false, 0, S::delay, R::none, 0, 100},
        {-NFS4ERR_FILE_OPEN, false, false, false, 0, S::delay, R::none, 0, 100},
        {-NFS4ERR_FILE_OPEN, false, false, false, 1000, S::delay, R::none, 0, 1000},
        {-NFS4ERR_FILE_OPEN, false, false, false, 1600, S::answer, R::none, -EBUSY, 0},
        {-NFS4ERR_OPENMODE, false, true, true, 0, S::return_deleg, R::none, 0, 0},
        {-NFS4ERR_OPENMODE, false, false, false, 0, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_OPENMODE, false, true, false, 0, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_BAD_STATEID, false, false, false, 0, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_BAD_STATEID, false, true, false, 0, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_ADMIN_REVOKED, false, true, false, 0, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_DELEG_REVOKED, false, true, false, 0, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_DELEG_REVOKED, false, false, false, 0, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_EXPIRED, false, true, false, 0, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_EXPIRED, false, false, false, 0, S::recover, R::lease, 0, 0},
        {-NFS4ERR_STALE_CLIENTID, false, false, false, 0, S::recover, R::lease, 0, 0},
        {-NFS4ERR_STALE_STATEID, false, false, false, 0, S::recover, R::lease, 0, 0},
        {-NFS4ERR_MOVED, false, false, false, 0, S::recover, R::migration, 0, 0},
        {-NFS4ERR_LEASE_MOVED, false, false, false, 0, S::recover, R::lease_moved, 0, 0},
        {-NFS4ERR_BADSESSION, false, false, false, 0, S::recover, R::session, 0, 0},
        {-NFS4ERR_BADSLOT, false, false, false, 0, S::recover, R::session, 0, 0},
        {-NFS4ERR_SEQ_MISORDERED, false, false, false, 0, S::recover, R::session, 0, 0},
        {-NFS4ERR_CONN_NOT_BOUND_TO_SESSION, false, false, false, 0, S::recover, R::session, 0, 0},
        {-NFS4ERR_SEQ_FALSE_RETRY, false, false, false, 0, S::recover, R::session, 0, 0},
        {-NFS4ERR_BAD_HIGH_SLOT, false, false, false, 0, S::recover, R::session, 0, 0},
        {-NFS4ERR_DEADSESSION, false, false, false, 0, S::recover, R::session, 0, 0},
        {-NFS4ERR_OLD_STATEID, false, true, false, 0, S::retry, R::none, -EIO, 0},
        {-NFS4ERR_RETRY_UNCACHED_REP, false, false, false, 0, S::retry, R::none, -EIO, 0},
        {-NFS4ERR_BADOWNER, false, false, false, 0, S::raw_ids, R::none, -EINVAL, 0},
        {-NFS4ERR_BADNAME, false, false, false, 0, S::raw_ids, R::none, -EINVAL, 0},
        {-NFS4ERR_BAD_SEQID, false, true, false, 0, S::answer, R::none, -EIO, 0},
        // I/O completions
        {-ENOMEM, true, true, false, NONE, S::answer, R::none, -ENOMEM, 0},
        {-10005, true, true, false, NONE, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_BADTYPE, true, true, false, NONE, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_DELAY, true, true, false, NONE, S::delay, R::none, 0, 15000},
        {-NFS4ERR_DELAY, true, true, false, 0, S::delay, R::none, 0, 100},
        {-NFS4ERR_GRACE, true, true, false, 0, S::delay, R::none, 0, 15000},
        {-NFS4ERR_OLD_STATEID, true, true, false, NONE, S::retry, R::none, 0, 0},
        {-NFS4ERR_RETRY_UNCACHED_REP, true, false, false, NONE, S::retry, R::none, 0, 0},
        {-NFS4ERR_OPENMODE, true, true, true, NONE, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_OPENMODE, true, false, false, NONE, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_BAD_STATEID, true, true, false, NONE, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_DELEG_REVOKED, true, false, false, NONE, S::answer, R::none, -EIO, 0},
        {-NFS4ERR_EXPIRED, true, true, false, NONE, S::recover, R::stateid, 0, 0},
        {-NFS4ERR_EXPIRED, true, false, false, NONE, S::recover, R::lease, 0, 0},
        {-NFS4ERR_STALE_STATEID, true, true, false, NONE, S::recover, R::lease, 0, 0},
        {-NFS4ERR_MOVED, true, true, false, NONE, S::recover, R::migration, 0, 0},
        {-NFS4ERR_LEASE_MOVED, true, true, false, NONE, S::recover, R::lease_moved, 0, 0},
        {-NFS4ERR_SEQ_MISORDERED, true, true, false, NONE, S::recover, R::session, 0, 0},
        {-NFS4ERR_FILE_OPEN, true, true, false, NONE, S::answer, R::none, -EBUSY, 0},
        {-NFS4ERR_BADOWNER, true, true, false, NONE, S::answer, R::none, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        // A null pointer is how the handler learns that no back-off is kept. Otherwise it gets the
        // address of the row's own value, which is const, so the next pause can only come back in
        // the result.
        const nfs4_error_ctx ctx = {c.async, c.state, c.deleg, c.timeout == NONE ? nullptr : &c.timeout};
        const nfs4_error_step st = nfs4_error_step_for(c.status, ctx);
        KT_EXPECT_EQ(t, static_cast<int>(st.step), static_cast<int>(c.step));
        KT_EXPECT_EQ(t, static_cast<int>(st.recovery), static_cast<int>(c.recovery));
        KT_EXPECT_EQ(t, st.err, c.err);
        // Tests the expected step, not the returned one, so a wrong step in a delay row is still
        // checked for its pause.
        if (c.step == S::delay) KT_EXPECT_EQ(t, st.delay, c.delay);
    }
}

// Back-offs as a call meets them one after another: a busy server's
// pauses double from 100 ms to 15 s; a file open elsewhere is waited
// for four times, then the call ends.
KTEST_SUITE(nfs4_error_backoff) {
    // Doubling 12800 would give 25600, so the limit of 15000 applies; the repeated last entry
    // shows that the pause then stays there.
    static const long busy[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 15000, 15000};
    long timeout = 0;
    for (long want : busy) {
        const nfs4_error_step st = nfs4_error_step_for(-NFS4ERR_DELAY, {false, false, false, &timeout});
        KT_EXPECT_EQ(t, st.delay, want);
        // Without this each attempt would look like the first and pause for 100 again.
        timeout = st.next_timeout;
    }
    static const long file_open[] = {100, 200, 400, 800};
    // The busy run leaves a pause beyond the point where waiting for an open file ends, so keeping
    // it would end the loop below with no waits.
    timeout = 0;
    u32 waits = 0;
    for (;;) {
        const nfs4_error_step st = nfs4_error_step_for(-NFS4ERR_FILE_OPEN, {false, false, false, &timeout});
        // The bound of 8, twice the expected count, ends the loop even if the handler never gives
        // up; the checks on the error and the count then fail.
        if (st.step != S::delay || waits == 8) {
            KT_EXPECT_EQ(t, st.err, -EBUSY);
            break;
        }
        // The guard keeps the index inside file_open when there are more waits than expected.
        if (waits < 4) KT_EXPECT_EQ(t, st.delay, file_open[waits]);
        waits++;
        timeout = st.next_timeout;
    }
    // Pauses of 100, 200, 400 and 800 bring the next value to 1600, where the table above also
    // expects -EBUSY. The count catches a handler that gives up too early with the right error.
    KT_EXPECT_EQ(t, waits, 4u);
}

// While a delegation is given back: what each answer to the claim of an
// open under it leads to.
KTEST_SUITE(nfs4_recall_error_step) {
    // This function sees only the status, no circumstances. Its choices differ from the general
    // handler's: NFS4ERR_SEQ_MISORDERED is unhandled instead of starting session recovery.
    static const struct {
        int status;
        nfs4_step step;
        nfs4_recovery recovery;
        // Unhandled statuses come back as they went in, while -ENOMEM and NFS4ERR_DENIED count as
        // answered with 0, so the caller sees no error for them.
        int err;
    } cases[] = {
        {0, S::answer, R::none, 0},
        {-ENOENT, S::answer, R::none, -ENOENT},
        {-ESTALE, S::answer, R::none, -ESTALE},
        {-NFS4ERR_BADSESSION, S::recover, R::session, 0},
        {-NFS4ERR_DEADSESSION, S::recover, R::session, 0},
        {-NFS4ERR_BAD_HIGH_SLOT, S::recover, R::session, 0},
        {-NFS4ERR_SEQ_MISORDERED, S::unhandled, R::none, -NFS4ERR_SEQ_MISORDERED},
        {-NFS4ERR_MOVED, S::recover, R::migration, 0},
        {-NFS4ERR_LEASE_MOVED, S::recover, R::lease_moved, 0},
        {-NFS4ERR_BAD_STATEID, S::recover, R::stateid, 0},
        {-NFS4ERR_DELEG_REVOKED, S::recover, R::stateid, 0},
        {-NFS4ERR_ADMIN_REVOKED, S::recover, R::stateid, 0},
        {-NFS4ERR_OPENMODE, S::recover, R::stateid, 0},
        {-NFS4ERR_DELAY, S::delay, R::none, 0},
        {-NFS4ERR_GRACE, S::delay, R::none, 0},
        {-NFS4ERR_STALE_CLIENTID, S::recover, R::lease, 0},
        {-NFS4ERR_STALE_STATEID, S::recover, R::lease, 0},
        {-NFS4ERR_EXPIRED, S::recover, R::lease, 0},
        {-ENOMEM, S::answer, R::none, 0},
        {-NFS4ERR_DENIED, S::answer, R::none, 0},
        {-NFS4ERR_SHARE_DENIED, S::unhandled, R::none, -NFS4ERR_SHARE_DENIED},
        {-EIO, S::unhandled, R::none, -EIO},
    };
    for (const auto& c : cases) {
        const nfs4_error_step st = nfs4_recall_error_step(c.status);
        KT_EXPECT_EQ(t, static_cast<int>(st.step), static_cast<int>(c.step));
        KT_EXPECT_EQ(t, static_cast<int>(st.recovery), static_cast<int>(c.recovery));
        KT_EXPECT_EQ(t, st.err, c.err);
        // The pause is a fixed second, since no earlier pause is passed in that could be doubled.
        if (c.step == S::delay) KT_EXPECT_EQ(t, st.delay, 1000L);
    }
    // DELEGRETURN: answers that mean the delegation is no longer ours.
    static const int done[] = {0, -NFS4ERR_ADMIN_REVOKED, -NFS4ERR_DELEG_REVOKED, -NFS4ERR_BAD_STATEID,
                               -NFS4ERR_OLD_STATEID, -NFS4ERR_STALE_STATEID, -NFS4ERR_EXPIRED};
    // NFS4ERR_STALE_STATEID and NFS4ERR_EXPIRED finish the return here, although the same answers
    // to an open's claim above call for lease recovery.
    for (int st : done) KT_EXPECT(t, nfs4_delegreturn_done(st));
    static const int not_done[] = {-NFS4ERR_DELAY, -NFS4ERR_GRACE, -NFS4ERR_STALE_CLIENTID, -NFS4ERR_BADSESSION,
                                   -NFS4ERR_MOVED, -EIO};
    // NFS4ERR_STALE_CLIENTID belongs here, unlike NFS4ERR_STALE_STATEID, so the two must not be
    // treated alike.
    for (int st : not_done) KT_EXPECT(t, !nfs4_delegreturn_done(st));
}
