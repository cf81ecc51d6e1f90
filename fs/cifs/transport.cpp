// Request transport: credits, message ids, signing and sending under
// srv_mutex, and waiting for the demultiplex thread to hand back the
// response of a synchronous request.
#include <ulvek/delay.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <uapi/ulvek/socket.h>

#include "cifsglob.h"

namespace cifs {

namespace {

// An abandoned request is freed by whoever completes it.
constexpr int req_abandoned_flag = 0x100;

// The counter a request of type OPTYPE draws on; SMB1 has one.
int* credits_field(cifs_tcp_session* server, int optype) {
    if (server->dialect_ops->smb1) return &server->credit_count;
    switch (optype & CIFS_OP_MASK) {
    case CIFS_ECHO_OP: return &server->echo_credit;
    case CIFS_OBREAK_OP: return &server->break_credit;
    default: return &server->credit_count;
    }
}

// Sleeps (killably) until the connection has a credit or goes.
int wait_for_credit(cifs_tcp_session* server) {
    return wait_event_killable(server->request_q, read_once(server->credit_count) > 0 ||
                                                      read_once(server->conn_state) == state_exiting);
}

// Takes a credit for a request of type OPTYPE. An echo never waits (it is
// for a quiet connection, and without its credit the server cannot take
// it); a break acknowledgement without its own credit waits for an
// ordinary one.
int wait_for_free_credits(cifs_tcp_session* server, int optype) {
    for (;;) {
        spin_lock(&server->credit_lock);
        if (server->conn_state == state_exiting) {
            spin_unlock(&server->credit_lock);
            return -ENOENT;
        }
        int* credits = credits_field(server, optype);
        if (*credits <= 0 && (optype & CIFS_OP_MASK) == CIFS_ECHO_OP) {
            spin_unlock(&server->credit_lock);
            return -EAGAIN;
        }
        if (*credits <= 0) credits = &server->credit_count;
        if (*credits > 0) {
            (*credits)--;
            server->requests_on_wire++;
            spin_unlock(&server->credit_lock);
            return 0;
        }
        spin_unlock(&server->credit_lock);
        const int err = wait_for_credit(server);
        if (err) return err;
    }
}

// Gives the connection up at once (the demultiplex thread connects again),
// rather than at the 120 s of silence.
void reconnect_soon(cifs_tcp_session* server) {
    spin_lock(&GlobalMid_Lock);
    if (server->conn_state != state_exiting) server->conn_state = state_need_reconnect;
    spin_unlock(&GlobalMid_Lock);
    mutex_lock(&server->srv_mutex);
    if (server->sock) ignore_result(kernel_sock_shutdown(server->sock, SHUT_RDWR));
    mutex_unlock(&server->srv_mutex);
}

// Takes back the N credits a response of type OPTYPE granted. Each time
// nothing is in flight, the credits are shared out again: one kept back
// for echoes and one for break acknowledgements when there are enough,
// echoes and oplocks off when there are not, and a connection left with
// none at all (so that nothing could ever be sent again) reconnected.
void add_credits(cifs_tcp_session* server, int n, int optype) {
    bool none_left = false;
    spin_lock(&server->credit_lock);
    int* credits = credits_field(server, optype);
    *credits = *credits + n > SMB2_MAX_CREDITS ? SMB2_MAX_CREDITS : *credits + n;
    server->requests_on_wire--;
    if (!server->dialect_ops->smb1 && !server->requests_on_wire && (optype & CIFS_OP_MASK) != CIFS_NEG_OP) {
        server->credit_count += server->echo_credit + server->break_credit;
        server->echo_credit = server->break_credit = 0;
        const int credits = server->credit_count;
        none_left = credits <= 0;
        server->echoes_enabled = credits >= 2;
        server->oplocks_enabled = enable_oplocks && credits >= 3;
        if (credits >= 2) {
            server->echo_credit = 1;
            server->credit_count--;
        }
        if (credits >= 3) {
            server->break_credit = 1;
            server->credit_count--;
        }
    } else if (!server->dialect_ops->smb1 && server->requests_on_wire > 0 && !server->break_credit &&
               server->oplocks_enabled && server->credit_count >= 2) {
        // A server may grant nothing on a break acknowledgement.
        server->break_credit = 1;
        server->credit_count--;
    }
    spin_unlock(&server->credit_lock);
    wake_up(&server->request_q);
    if (none_left) {
        pr_warn("CIFS: %s left the client no credits: reconnecting\n", server->host_name);
        reconnect_soon(server);
    }
}

// Responses of one connection whose signature fails before it is given
// up as tampered with (good ones in between do not make it trusted again).
constexpr int max_bad_signatures = 3;

// A response that failed its signature: after a few in a row the socket
// goes, and the demultiplex thread connects and signs in afresh.
void note_bad_signature(cifs_tcp_session* server) {
    spin_lock(&server->credit_lock);
    const bool give_up = ++server->bad_signatures >= max_bad_signatures;
    if (give_up) server->bad_signatures = 0;
    spin_unlock(&server->credit_lock);
    if (!give_up) return;
    pr_warn("CIFS: %d responses from %s failed their signature: reconnecting\n", max_bad_signatures,
            server->host_name);
    reconnect_soon(server);
}

int smb_send_kvec(cifs_tcp_session* server, kvec* iov, unsigned n, size_t* sent) {
    *sent = 0;
    size_t remaining = 0;
    for (unsigned k = 0; k < n; k++) remaining += iov[k].iov_len;
    // A socket that blocks has waited its send time-out already at each
    // EAGAIN; a non-blocking one is given about 16 s in growing pauses.
    const int most_retries = server->no_block_send ? 14 : 3;
    int retries = 0;
    while (remaining) {
        msghdr msg = {};
        msg.msg_flags = MSG_NOSIGNAL | (server->no_block_send ? MSG_DONTWAIT : 0);
        const int rc = kernel_sendmsg(server->sock, &msg, iov, n, remaining);
        if (rc == -EAGAIN) {
            if (++retries >= most_retries) return -EAGAIN;
            msleep(1u << retries);
            continue;
        }
        if (rc < 0) return rc;
        if (rc == 0) {
            msleep(500);
            continue;
        }
        *sent += rc;
        remaining -= rc;
        size_t done = static_cast<size_t>(rc);
        while (n && done >= iov[0].iov_len) {
            done -= iov[0].iov_len;
            iov++;
            n--;
        }
        if (n && done) {
            iov[0].iov_base = static_cast<u8*>(iov[0].iov_base) + done;
            iov[0].iov_len -= done;
        }
        retries = 0;
    }
    return 0;
}

}  // namespace

// Credits for a read or write of up to size bytes: as many 64 KiB credits
// as it needs, but always one left over for the requests that must not
// wait behind large I/O (a reopen after a reconnect). With only one left,
// none is reserved: the request takes it the ordinary way and carries one
// credit's worth.
int smb2_wait_mtu_credits(cifs_tcp_session* server, u32 size, u32* num, u32* credits) {
    for (;;) {
        spin_lock(&server->credit_lock);
        if (server->conn_state == state_exiting) {
            spin_unlock(&server->credit_lock);
            return -ENOENT;
        }
        const int have = server->credit_count;
        if (have > 0) {
            if (have == 1) {
                *num = SMB2_MAX_IO;
                *credits = 0;
            } else {
                const u64 most = static_cast<u64>(have - 1) * SMB2_MAX_IO;
                *num = size < most ? size : static_cast<u32>(most);
                *credits = (*num + SMB2_MAX_IO - 1) / SMB2_MAX_IO;
                server->credit_count -= static_cast<int>(*credits);
                if (*credits) server->requests_on_wire++;
            }
            spin_unlock(&server->credit_lock);
            return 0;
        }
        spin_unlock(&server->credit_lock);
        const int err = wait_for_credit(server);
        if (err) return err;
    }
}

void cifs_release_credits(cifs_tcp_session* server, u32 credits) {
    if (credits) add_credits(server, static_cast<int>(credits), 0);
}

int smb_send_rqst(cifs_tcp_session* server, smb_rqst* rqst) {
    if (!server->sock) return -ENOTSOCK;
    size_t len = 0;
    for (unsigned k = 0; k < rqst->vector_count; k++) len += rqst->vectors[k].iov_len;
    const u32 smb_buf_length = get_rfc1002_length(static_cast<const u8*>(rqst->vectors[0].iov_base));
    if (len != smb_buf_length + 4) {
        WARN_AT(true, "fs/cifs/transport", 312, "Send length mismatch(send_length=%lu smb_buf_length=%u)\n",
                static_cast<unsigned long>(len), smb_buf_length);
        return -EIO;
    }
    dump_smb(rqst->vectors[0].iov_base, static_cast<u32>(rqst->vectors[0].iov_len));
    // kernel_sendmsg advances the vectors it is handed: send a copy.
    kvec local[2 + CIFS_IO_MAX_VECS];  // a header, its data pages, a tail
    if (rqst->vector_count > sizeof(local) / sizeof(local[0])) return -EINVAL;
    memcpy(local, rqst->vectors, sizeof(kvec) * rqst->vector_count);
    size_t sent = 0;
    int rc = smb_send_kvec(server, local, rqst->vector_count, &sent);
    if (sent && sent != len) {
        // A partial frame would make the next one read as its remainder.
        spin_lock(&GlobalMid_Lock);
        if (server->conn_state != state_exiting) server->conn_state = state_need_reconnect;
        spin_unlock(&GlobalMid_Lock);
    }
    return rc == -EINTR ? 0 : rc;
}

void DeleteMidQEntry(MidQEntry* mid) {
    if (!mid) return;
    cifs_buf_release(mid->response);
    cifs_free_mid(mid);
}

MidQEntry* smb2_find_mid(cifs_tcp_session* server, u64 wanted) {
    MidQEntry* mid;
    list_for_each_entry(mid, &server->pending_mids, mid_link) {
        if (mid->mid == wanted && (mid->req_state & 0xff) == req_submitted) return mid;
    }
    return nullptr;
}

namespace {

bool in_flight(cifs_tcp_session* server, u16 id) {
    MidQEntry* mid;
    list_for_each_entry(mid, &server->pending_mids, mid_link) {
        if (mid->mid == id) return true;
    }
    return false;
}

}  // namespace

u16 cifs_smb1_next_mid(cifs_tcp_session* server) {
    // 16-bit ids, never 0; 0xFFFF is the server's own (oplock breaks). When they
    // come round again, one a request still in flight holds (a lock the
    // server keeps waiting, a request whose caller was killed) is
    // skipped: its answer would be taken for the new one's.
    spin_guard g(&GlobalMid_Lock);
    for (unsigned tries = 0; tries < 0x10000; tries++) {
        const u16 id = static_cast<u16>(++server->next_mid & 0xFFFF);
        if (id && id != 0xFFFF && !in_flight(server, id)) break;
    }
    return static_cast<u16>(server->next_mid & 0xFFFF);
}

namespace {

// Under srv_mutex: the entry's message id in the header, the signature,
// and the entry queued in STATE before the frame goes out (its response
// may come before the send returns).
int stamp_and_send(cifs_tcp_session* server, smb_rqst* rqst, int flags, MidQEntry* mid, int state) {
    u8* hdr = static_cast<u8*>(rqst->vectors[0].iov_base) + 4;
    mid->owner_pid = current->tgid;
    mid->alloc_time = jiffies;
    mid->blocking = (flags & 3) == CIFS_BLOCKING_OP;
    const smb_version_operations* ops = server->dialect_ops;
    if (ops->smb1) {
        mid->mid = cifs_smb1_next_mid(server);
        put16(hdr + 30, static_cast<u16>(mid->mid));
    } else {
        // A request charged n credits uses n message ids.
        const u16 charge = get16(hdr + 6);
        mid->mid = server->next_mid;
        server->next_mid += charge > 1 ? charge : 1;
        put64(hdr + 24, mid->mid);
    }
    int rc = ops->sign_rqst(rqst, server, &mid->resp_seq);
    if (rc) return rc;
    // Nothing comes back (an oplock's release), yet the server counts the
    // answer's sequence number as used all the same: a signed request
    // after one numbered otherwise would fail and lose the connection.
    if (flags & CIFS_NO_SRV_RSP) return smb_send_rqst(server, rqst);
    mid->req_state = state;
    spin_lock(&GlobalMid_Lock);
    list_add_tail(&mid->mid_link, &server->pending_mids);
    spin_unlock(&GlobalMid_Lock);
    rc = smb_send_rqst(server, rqst);
    if (rc) {
        spin_lock(&GlobalMid_Lock);
        list_del_init(&mid->mid_link);
        spin_unlock(&GlobalMid_Lock);
        if (ops->smb1) server->sign_seq -= 2;
    }
    return rc;
}

// Under srv_mutex: the admission gate of the connection and the session,
// then the stamp and the send. The caller holds a credit; on an error
// nothing was queued.
int queue_and_send(cifs_ses* ses, smb_rqst* rqst, int flags, MidQEntry* mid) {
    cifs_tcp_session* server = ses->conn;
    u8* hdr = static_cast<u8*>(rqst->vectors[0].iov_base) + 4;
    // The session-state gate knows SMB2 command codes; SMB1's are mapped.
    u16 cmd = get16(hdr + 12);
    if (server->dialect_ops->smb1) cmd = hdr[4] == 0x72 ? SMB2_NEGOTIATE : hdr[4] == 0x73 ? SMB2_SESSION_SETUP : hdr[4] == 0x74 ? SMB2_LOGOFF : 0xFF;
    spin_lock(&GlobalMid_Lock);
    const int cstate = server->conn_state;
    spin_unlock(&GlobalMid_Lock);
    if (cstate == state_exiting) return -ENOENT;
    if (cstate == state_need_reconnect || !server->sock) return -EAGAIN;
    if (ses->ses_state == state_new && cmd != SMB2_NEGOTIATE && cmd != SMB2_SESSION_SETUP) return -EAGAIN;
    if (ses->ses_state == state_exiting && cmd != SMB2_LOGOFF) return -EAGAIN;
    mid->conn = server;
    // (SMB1: the entry keeps the command itself, which its answer names.)
    mid->cmd = server->dialect_ops->smb1 ? hdr[4] : cmd;
    return stamp_and_send(server, rqst, flags, mid, req_submitted);
}

// The credit a request of these flags waits for: a blocking request takes
// none (it may sit on the server for long), the others one.
int take_credit(cifs_tcp_session* server, int flags) {
    if ((flags & 3) == CIFS_ASYNC_OP) {
        spin_lock(&server->credit_lock);
        (*credits_field(server, flags))--;
        server->requests_on_wire++;
        spin_unlock(&server->credit_lock);
        return 0;
    }
    if ((flags & 3) != CIFS_BLOCKING_OP) return wait_for_free_credits(server, flags);
    const int rc = wait_for_credit(server);
    if (rc) return rc;
    spin_lock(&server->credit_lock);
    server->requests_on_wire++;
    spin_unlock(&server->credit_lock);
    return 0;
}

}  // namespace

// One synchronous request given as vectors (the first holding the length
// prefix and the header); the response frame comes back in *resp (the
// caller frees it) whatever its status, unless flags hold CIFS_NO_RESP.
int SendReceive2(unsigned, cifs_ses* ses, kvec* iov, int n_vec, u8** resp, u32* resp_len, int flags) {
    if (resp) *resp = nullptr;
    if (!ses || !ses->conn) return -EIO;
    cifs_tcp_session* server = ses->conn;
    if (server->conn_state == state_exiting) return -ENOENT;
    int rc = take_credit(server, flags);
    if (rc) return rc;
    u8* hdr = static_cast<u8*>(iov[0].iov_base) + 4;
    const smb_version_operations* ops = server->dialect_ops;
    MidQEntry* mid = cifs_alloc_mid();
    if (!mid) {
        add_credits(server, (flags & 3) == CIFS_BLOCKING_OP ? 0 : 1, flags);
        return -ENOMEM;
    }
    smb_rqst rqst = {iov, static_cast<unsigned>(n_vec)};
    mutex_lock(&server->srv_mutex);
    rc = queue_and_send(ses, &rqst, flags, mid);
    mutex_unlock(&server->srv_mutex);
    const u16 cmd = mid->cmd;
    const int charged = (flags & 3) == CIFS_BLOCKING_OP ? 0 : 1;
    if (rc || (flags & CIFS_NO_SRV_RSP)) {
        DeleteMidQEntry(mid);
        add_credits(server, charged, flags);
        return rc;
    }
    // An SMB1 lock that may wait on the server gives way to any signal:
    // the server is told to give it up, and its own answer (the lock
    // refused, once cancelled) makes the call restart or fail with EINTR.
    bool cancelled = false;
    if (ops->smb1 && (flags & 3) == CIFS_BLOCKING_OP) {
        auto conn_up = [server] {
            const int s = read_once(server->conn_state);
            return s == state_new || s == state_good;
        };
        rc = wait_event_interruptible(server->response_q,
                                      read_once(mid->req_state) != req_submitted || !conn_up());
        if (rc && read_once(mid->req_state) == req_submitted && conn_up() && ops->send_cancel) {
            ignore_result(ops->send_cancel(server, hdr));
            cancelled = true;
        }
        rc = 0;
    }
    if (!rc) {
        // A suspend need not wait for a server's answer: the task freezes
        // once it has it.
        freezer_do_not_count();
        rc = wait_event_killable(server->response_q, read_once(mid->req_state) != req_submitted);
        freezer_count();
    }
    if (rc) {
        // The server is told to give the request up; its late answer is
        // freed by whoever completes the entry.
        if (ops->send_cancel && !cancelled) ignore_result(ops->send_cancel(server, hdr));
        spin_lock(&GlobalMid_Lock);
        if (mid->req_state == req_submitted) {
            mid->req_state |= req_abandoned_flag;
            spin_unlock(&GlobalMid_Lock);
            add_credits(server, charged, flags);
            return -ERESTARTSYS;
        }
        spin_unlock(&GlobalMid_Lock);
    }
    spin_lock(&GlobalMid_Lock);
    const int state = mid->req_state;
    spin_unlock(&GlobalMid_Lock);
    switch (state) {
    case req_received: rc = 0; break;
    case req_retry: rc = -EAGAIN; break;
    case req_malformed: rc = -EIO; break;
    case req_shutdown: rc = -EHOSTDOWN; break;
    default: rc = -EIO; break;
    }
    if (rc) {
        DeleteMidQEntry(mid);
        add_credits(server, charged, flags);
        return rc;
    }
    // Nothing of a response is believed before its signature holds (the
    // credits it grants included), and it must answer what was asked.
    if (mid->answer_error) {
        const bool forged = mid->answer_error == -EACCES;
        if (__printk_ratelimit(__func__))
            pr_warn("CIFS: response to command 0x%x %s: dropped\n", cmd,
                    forged ? "failed its signature" : "answers another command");
        DeleteMidQEntry(mid);
        add_credits(server, charged, flags);
        if (forged) note_bad_signature(server);
        return forged ? -EACCES : -EIO;
    }
    // (SMB1's credits are a fixed limit a blocking request never drew on.)
    add_credits(server, charged || !ops->smb1 ? mid->credits_granted : 0, flags);
    rc = ops->status_to_errno(mid->response + 4, (flags & CIFS_LOG_ERROR) != 0);
    if (cancelled && rc == -EACCES) rc = -ERESTARTSYS;
    if (resp && !(flags & CIFS_NO_RESP)) {
        *resp = mid->response;
        if (resp_len) *resp_len = mid->resp_len;
        mid->response = nullptr;
    }
    DeleteMidQEntry(mid);
    return rc;
}

namespace {

// A waiter's answer must name the command asked (one changed on the way
// would also pick the checks it skips) and hold its signature. Checked by
// the demultiplex thread as the answer comes: a reconnect the next frame
// may cause resets the signing state the check needs, and would let a
// changed answer through.
int check_answer(cifs_tcp_session* server, const MidQEntry* mid, u8* buf, u32 len) {
    const smb_version_operations* ops = server->dialect_ops;
    const u8* rh = buf + 4;
    if ((ops->smb1 ? rh[4] : get16(rh + 12)) != mid->cmd) return -EIO;
    if (!server->signing || len <= 24 + 4) return 0;
    kvec rv = {buf, len};
    smb_rqst r = {&rv, 1};
    return ops->verify_signature(&r, server, mid->resp_seq) ? -EACCES : 0;
}

}  // namespace

// Called by the demultiplex thread with a frame for a waiting request.
void cifs_complete_mid(cifs_tcp_session* server, MidQEntry* mid, u8* buf, u32 len, bool malformed) {
    // (Only a waiter can abandon the entry, and it frees nothing then.)
    const int answer_error = mid->done_fn || malformed ? 0 : check_answer(server, mid, buf, len);
    spin_lock(&GlobalMid_Lock);
    list_del_init(&mid->mid_link);
    const bool abandoned = mid->req_state & req_abandoned_flag;
    mid->response = buf;
    mid->resp_len = len;
    mid->credits_granted = server->dialect_ops->smb1 ? 1 : get16(buf + 4 + 14);
    mid->answer_error = answer_error;
    mid->req_state = malformed ? req_malformed : req_received;
    spin_unlock(&GlobalMid_Lock);
    if (abandoned) {
        DeleteMidQEntry(mid);
        return;
    }
    if (mid->done_fn) {
        mid->done_fn(mid);
        return;
    }
    wake_up_all(&server->response_q);
}

void dequeue_mid(MidQEntry* mid, bool malformed) {
    spin_lock(&GlobalMid_Lock);
    list_del_init(&mid->mid_link);
    mid->req_state = malformed ? req_malformed : req_received;
    spin_unlock(&GlobalMid_Lock);
}

void cifs_add_credits(cifs_tcp_session* server, int n, int optype) { add_credits(server, n, optype); }

unsigned cifs_get_verify_slot(cifs_tcp_session* server) {
    // A free one, else the one of this CPU's turn.
    if (mutex_trylock(&server->verify_mutex[0])) return 0;
    if (mutex_trylock(&server->verify_mutex[1])) return 1;
    const unsigned k = smp_processor_id() & 1;
    mutex_lock(&server->verify_mutex[k]);
    return k;
}

void cifs_put_verify_slot(cifs_tcp_session* server, unsigned slot) { mutex_unlock(&server->verify_mutex[slot]); }

void cifs_reconnect_soon(cifs_tcp_session* server) { reconnect_soon(server); }

int cifs_check_response_signature(cifs_tcp_session* server, u32 resp_seq, u16 cmd, smb_rqst* rsp) {
    if (!server->signing) return 0;
    if (!server->dialect_ops->verify_signature(rsp, server, resp_seq)) return 0;
    if (__printk_ratelimit(__func__)) pr_warn("CIFS: response to command 0x%x failed its signature: dropped\n", cmd);
    note_bad_signature(server);
    return -EACCES;
}

int cifs_call_async(cifs_ses* ses, smb_rqst* rqst, mid_receive_t receive, mid_callback_t callback, void* cbdata,
                    int flags) {
    if (!ses || !ses->conn) return -EIO;
    cifs_tcp_session* server = ses->conn;
    // What a request not sent gives back: the credits reserved for it
    // (its charge), else the one taken here.
    int charged = 1;
    if (flags & CIFS_HAS_CREDITS) {
        const u16 charge = get16(static_cast<const u8*>(rqst->vectors[0].iov_base) + 4 + 6);
        charged = charge > 1 ? charge : 1;
    } else {
        const int rc = take_credit(server, flags);
        if (rc) return rc;
    }
    MidQEntry* mid = cifs_alloc_mid();
    if (!mid) {
        add_credits(server, charged, flags);
        return -ENOMEM;
    }
    mid->receive_fn = receive;
    mid->done_fn = callback;
    mid->done_arg = cbdata;
    mutex_lock(&server->srv_mutex);
    int rc = queue_and_send(ses, rqst, flags & ~CIFS_NO_SRV_RSP, mid);
    mutex_unlock(&server->srv_mutex);
    if (rc) {
        DeleteMidQEntry(mid);
        add_credits(server, charged, flags);
    }
    return rc;
}

// An SMB1 request whose answer nobody waits for but which the server
// answers all the same (a lock wait's cancel). It is queued as abandoned:
// its id stays taken until that answer comes (or the connection goes), so
// the answer is freed there and never reaches a request given the id.
int cifs_send_unawaited(cifs_tcp_session* server, smb_rqst* rqst) {
    MidQEntry* mid = cifs_alloc_mid();
    if (!mid) return -ENOMEM;
    mid->conn = server;
    mid->cmd = static_cast<const u8*>(rqst->vectors[0].iov_base)[4 + 4];
    mutex_lock(&server->srv_mutex);
    const int rc = server->sock ? stamp_and_send(server, rqst, 0, mid, req_submitted | req_abandoned_flag) : -ENOTSOCK;
    mutex_unlock(&server->srv_mutex);
    if (rc) DeleteMidQEntry(mid);
    return rc;
}

// Fails every request in flight with the given state (reconnect, teardown).
void cifs_fail_mids(cifs_tcp_session* server, int state) {
    list_link retry;
    INIT_LIST_HEAD(&retry);
    spin_lock(&GlobalMid_Lock);
    MidQEntry *mid, *n;
    list_for_each_entry_safe(mid, n, &server->pending_mids, mid_link) {
        list_move(&mid->mid_link, &retry);
    }
    spin_unlock(&GlobalMid_Lock);
    list_for_each_entry_safe(mid, n, &retry, mid_link) {
        spin_lock(&GlobalMid_Lock);
        list_del_init(&mid->mid_link);
        const bool abandoned = mid->req_state & req_abandoned_flag;
        mid->req_state = state;
        spin_unlock(&GlobalMid_Lock);
        if (abandoned) DeleteMidQEntry(mid);
        else if (mid->done_fn) mid->done_fn(mid);
    }
    spin_lock(&server->credit_lock);
    if (server->credit_count <= 0) server->credit_count = 1;
    spin_unlock(&server->credit_lock);
    wake_up_all(&server->response_q);
    wake_up_all(&server->request_q);
}

namespace {

// The mount an asynchronous read's or write's entry is for, else null.
const super_block* mid_sb(const MidQEntry* mid) {
    if (mid->done_fn == cifs_readv_callback)
        return static_cast<const cifs_readdata*>(mid->done_arg)->handle->file_dentry->d_sb;
    if (mid->done_fn == cifs_writev_callback)
        return static_cast<const cifs_writedata*>(mid->done_arg)->handle->file_dentry->d_sb;
    return nullptr;
}

}  // namespace

void cifs_claim_mid(cifs_tcp_session* server, MidQEntry* mid) {
    server->receiving = mid;
    server->receiving_sb = mid_sb(mid);
}

void cifs_unclaim_mid(cifs_tcp_session* server) {
    spin_lock(&GlobalMid_Lock);
    server->receiving = nullptr;
    server->receiving_sb = nullptr;
    spin_unlock(&GlobalMid_Lock);
    wake_up_all(&server->response_q);
}

void cifs_cancel_io_of(cifs_tcp_session* server, const super_block* sb) {
    auto of_sb = [sb](const MidQEntry* mid) { return mid_sb(mid) == sb; };
    for (;;) {
        list_link gone;
        INIT_LIST_HEAD(&gone);
        spin_lock(&GlobalMid_Lock);
        MidQEntry *mid, *n;
        list_for_each_entry_safe(mid, n, &server->pending_mids, mid_link) {
            if (mid == server->receiving || mid->req_state != req_submitted || !of_sb(mid)) continue;
            list_move(&mid->mid_link, &gone);
            mid->req_state = req_shutdown;
        }
        // One of this mount the demultiplex thread is completing is waited
        // for (its callback may have freed it already: only its claim's
        // record of the mount is looked at).
        const MidQEntry* busy = server->receiving_sb == sb ? server->receiving : nullptr;
        spin_unlock(&GlobalMid_Lock);
        list_for_each_entry_safe(mid, n, &gone, mid_link) {
            list_del_init(&mid->mid_link);
            mid->done_fn(mid);
        }
        if (!busy) return;
        wait_event(server->response_q, read_once(server->receiving) != busy);
    }
}

}  // namespace cifs

namespace cifs {

// Completions of asynchronous reads and writes of every dialect, on the
// demultiplex thread (or at a reconnect or the teardown).
void cifs_readv_callback(MidQEntry* mid) {
    auto* rdata = static_cast<cifs_readdata*>(mid->done_arg);
    cifs_tcp_session* server = mid->conn;
    int credits = 1;
    switch (mid->req_state) {
    case req_received:
        credits = mid->credits_granted;
        break;
    case req_submitted:
    case req_retry:
        rdata->status = -EAGAIN;
        // Data that cannot be checked against the signature are dropped.
        if (server->signing) rdata->received = 0;
        break;
    default:
        if (rdata->status != -ENODATA) rdata->status = -EIO;
    }
    // The signature (of a received response) is checked by the work, on
    // a CPU other than the one reading the socket where there is one.
    if (rdata->status && rdata->status != -ENODATA) cifs_stats_fail(rdata->handle->tcon, SMB2_READ);
    cifs_stats_bytes_read(rdata->handle->tcon, rdata->received);
    cifs_queue_completion(server, &rdata->done_work);
    DeleteMidQEntry(mid);
    cifs_add_credits(server, credits, 0);
}

void cifs_writev_callback(MidQEntry* mid) {
    auto* wdata = static_cast<cifs_writedata*>(mid->done_arg);
    cifs_tcp_session* server = mid->conn;
    cifs_tcon* tcon = wdata->handle->tcon;
    int credits = 1;
    switch (mid->req_state) {
    case req_received: {
        credits = mid->credits_granted;
        kvec rv = {mid->response, mid->resp_len};
        smb_rqst r = {&rv, 1};
        wdata->status = cifs_check_response_signature(server, mid->resp_seq, SMB2_WRITE, &r);
        if (!wdata->status) wdata->status = server->dialect_ops->status_to_errno(mid->response + 4, false);
        const s64 count = wdata->status ? 0 : server->dialect_ops->write_rsp_count(mid->response, mid->resp_len);
        if (count < 0) wdata->status = static_cast<int>(count);
        if (!wdata->status) {
            u32 written = static_cast<u32>(count);
            // Some servers report a wrong high half.
            if (written > wdata->length) written &= 0xFFFF;
            if (written < wdata->length) wdata->status = -ENOSPC;
            else wdata->length = written;
        }
        break;
    }
    case req_submitted:
    case req_retry:
        wdata->status = -EAGAIN;
        break;
    default:
        wdata->status = -EIO;
    }
    if (wdata->status) cifs_stats_fail(tcon, SMB2_WRITE);
    else cifs_stats_bytes_written(tcon, wdata->length);
    cifs_queue_completion(server, &wdata->done_work);
    DeleteMidQEntry(mid);
    cifs_add_credits(server, credits, 0);
}


// The rest of a READ response, read by the demultiplex thread (which read
// the length prefix and the header): the fixed part into the record's
// header buffer, then the data straight into the destination vectors. A
// response that does not fit what was asked is drained and fails the
// record with EIO.
int cifs_readv_receive(cifs_tcp_session* server, MidQEntry* mid, const u8* head, u32 frame_len) {
    auto* rdata = static_cast<cifs_readdata*>(mid->done_arg);
    const smb_version_operations* ops = server->dialect_ops;
    const u32 hdr_len = ops->smb1 ? 32 : 64;
    const u32 rsp_len = server->dialect_vals->read_rsp_len - 4;  // through the fixed part
    u8* h = rdata->hdr;
    memcpy(h, head, 4 + hdr_len);
    u32 have = hdr_len;  // bytes of the frame read so far
    mid->credits_granted = ops->smb1 ? 1 : get16(h + 4 + 14);
    rdata->resp_seq = mid->resp_seq;
    rdata->hdr_len = 4 + have;
    auto drain = [&](int status) {
        rdata->status = status;
        const int rc = frame_len > have ? cifs_discard_from_socket(server, frame_len - have) : 0;
        if (rc < 0) return rc;
        dequeue_mid(mid, status != 0 && status != -ENODATA);
        return 0;
    };
    // The frame's bytes up to `upto` into the header buffer.
    auto read_to = [&](u32 upto) {
        if (upto > have) {
            kvec more = {h + 4 + have, upto - have};
            const int rc = cifs_readv_from_socket(server, &more, 1, upto - have);
            if (rc < 0) return rc;
            have = upto;
        }
        rdata->hdr_len = 4 + have;
        return 0;
    };
    int rc = read_to(frame_len < rsp_len ? frame_len : rsp_len);
    if (rc) return rc;
    const int status = ops->status_to_errno(h + 4, false);
    if (status && server->signing) {
        // An error is believed, as data are, only once its signature
        // holds: a forged end of file would read as zeros. One too long
        // for the header buffer cannot be checked, and fails.
        const u32 room = sizeof(rdata->hdr) - 4;
        rc = read_to(frame_len < room ? frame_len : room);
        if (rc) return rc;
        if (frame_len > have) return drain(-EIO);
        kvec v = {h, 4 + have};
        smb_rqst rq = {&v, 1};
        if (cifs_check_response_signature(server, mid->resp_seq, SMB2_READ, &rq)) {
            // (Failed as a changed payload fails, the frame read whole.)
            rdata->status = -EACCES;
            dequeue_mid(mid, false);
            return 0;
        }
    }
    if (status) return drain(status);
    if (have < rsp_len || !ops->read_rsp_valid(h + 4)) return drain(-EIO);
    u32 off = ops->read_data_offset(h + 4);
    const u32 dlen = ops->read_data_length(h + 4);
    // Data announced at 0 (some servers, past the end of the file) follow
    // the fixed part at once.
    if (off < have) off = have;
    if (4 + off > sizeof(rdata->hdr) || static_cast<u64>(off) + dlen > frame_len || dlen > rdata->length)
        return drain(-EIO);
    rc = read_to(off);
    if (rc) return rc;
    if (rdata->fill_pages) {
        // What arrived before a socket error counts: a read cut off by a
        // reconnect is sent again only for the rest.
        rc = rdata->fill_pages(server, rdata, dlen);
        if (rc < 0) return rc;
        have += static_cast<u32>(rc);
    } else {
        // The destination (or the bounce pages), cut to the data that came.
        kvec dst[CIFS_IO_MAX_VECS];
        unsigned n = 0;
        for (u32 left = dlen, k = 0; left && k < rdata->nvecs; k++, n++) {
            dst[n] = rdata->bounce_count ? kvec{page_address(rdata->bounce[k]), PAGE_SIZE} : rdata->vecs[k];
            if (dst[n].iov_len > left) dst[n].iov_len = left;
            left -= static_cast<u32>(dst[n].iov_len);
        }
        if (dlen) {
            const int rc = cifs_readv_from_socket(server, dst, n, dlen);
            if (rc < 0) return rc;
        }
        have += dlen;
        rdata->received = dlen;
    }
    // Bytes past the data would escape the signature's check.
    if (frame_len > have) {
        const int rc = cifs_discard_from_socket(server, frame_len - have);
        if (rc < 0) return rc;
        if (server->signing) rdata->status = -EIO;
    }
    // Checked here, before the next frame is read: a reconnect that frame
    // may cause takes the key the check needs, and the data reach the
    // destination only once it holds.
    if (rdata->bounce_count) {
        if (rdata->status) rdata->received = 0;
        else cifs_place_verified_read(server, rdata);
    }
    dequeue_mid(mid, false);
    return 0;
}

}  // namespace cifs
