// The client call state machine: reserve a slot, refresh the credential,
// get buffers, bind, connect, encode and send, wait, check the reply
// header and decode. All retry and time-out policy lives here.
#include <asm/barrier.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>

namespace {

// Runs one RPC call as a chain of steps that share an rpc_task. A step reads the status left by
// the one before and names its successor in next_action. The usual path is reserve, refresh,
// allocate, bind, connect, transmit, status, decode. Time-outs and lost connections come back in
// at call_bind, while a rejected credential goes back to call_reserve for a new slot. rpc_exit
// ends the call with an error, and the retry counters in the task bound the retries for bad
// credentials, garbled replies and refused binds. Backchannel replies skip the chain and use
// call_bc_transmit alone.
void call_reserve(rpc_task* task);
void call_reserveresult(rpc_task* task);
void call_retry_reserve(rpc_task* task);
void call_refresh(rpc_task* task);
void call_refreshresult(rpc_task* task);
void call_allocate(rpc_task* task);
void call_bind(rpc_task* task);
void call_bind_status(rpc_task* task);
void call_connect(rpc_task* task);
void call_connect_status(rpc_task* task);
void call_transmit(rpc_task* task);
void call_transmit_status(rpc_task* task);
void call_status(rpc_task* task);
void call_timeout(rpc_task* task);
void call_decode(rpc_task* task);

// Needs a reserved slot, because the transport is found through task->rqst. Code that runs before
// the reserve or after xprt_release can't use it.
rpc_transport* xprt_of(rpc_task* task) { return task->rqst->transport; }

rpc_program_stats* stats_of(rpc_task* task) { return task->client->stats; }

// Retry at a step: status 0 and that step next.
void retry_at(rpc_task* task, rpc_action step) {
    task->status = 0;
    task->next_action = step;
}

void call_reserve(rpc_task* task) {
    task->status = 0;
    // Set before the reserve starts, so that a task put to sleep by it resumes at the result
    // check.
    task->next_action = call_reserveresult;
    xprt_reserve(task);
}

void call_retry_reserve(rpc_task* task) {
    task->status = 0;
    task->next_action = call_reserveresult;
    xprt_retry_reserve(task);
}

void call_reserveresult(rpc_task* task) {
    const int s = task->status;
    // Cleared so that the next step starts from 0; from here on only s carries the outcome of the
    // reserve.
    task->status = 0;
    // A status of 0 or more promises a slot. Without one the call must end here, as later steps
    // read task->rqst without a test.
    if (s >= 0) {
        if (task->rqst) {
            task->next_action = call_refresh;
            return;
        }
        pr_err("%s: status=%d, but no request slot, exiting\n", "call_reserveresult", s);
        rpc_exit(task, -EIO);
        return;
    }
    // A slot that came along with an error is given back, or the retry would reserve another over
    // it.
    if (task->rqst) {
        pr_err("%s: status=%d, request allocated anyway\n", "call_reserveresult", s);
        xprt_release(task);
    }
    switch (s) {
    // -ENOMEM waits before the retry and -EAGAIN retries at once. -EIO ends the call without the
    // log line that other errors get.
    case -ENOMEM:
        rpc_delay(task, 250);
        [[fallthrough]];
    case -EAGAIN:
        task->next_action = call_retry_reserve;
        return;
    case -EIO:
        break;
    default:
        pr_err("%s: unrecognized error %d, exiting\n", "call_reserveresult", s);
    }
    rpc_exit(task, s);
}

void call_refresh(rpc_task* task) {
    task->next_action = call_refreshresult;
    task->status = 0;
    stats_of(task)->auth_refreshes++;
    rpcauth_refreshcred(task);
}

void call_refreshresult(rpc_task* task) {
    int s = task->status;
    task->status = 0;
    // Going back to call_refresh is the default. Only an up-to-date credential changes it to
    // call_allocate, and rpc_exit overrides it once the retries are spent.
    task->next_action = call_refresh;
    switch (s) {
    // A refresh that reports 0 but leaves the credential out of date is handled like a time-out:
    // wait, change the error to -EACCES and spend one of cred_retries. With cred_retries at 2, the
    // first two such results go back to call_refresh and the third ends the call with -EACCES.
    // -EKEYEXPIRED joins last, so it keeps its own code and has no delay.
    case 0:
        if (rpcauth_uptodatecred(task)) {
            task->next_action = call_allocate;
            return;
        }
        [[fallthrough]];
    case -ETIMEDOUT:
        rpc_delay(task, 3000);
        [[fallthrough]];
    case -EAGAIN:
        s = -EACCES;
        [[fallthrough]];
    case -EKEYEXPIRED:
        if (!task->cred_retries) break;
        task->cred_retries--;
        return;
    }
    rpc_exit(task, s);
}

void call_allocate(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    rpc_transport* xprt = xprt_of(task);
    const rpc_proc_entry* proc = task->msg.procedure;
    task->status = 0;
    task->next_action = call_bind;
    // A call that passes here again with its buffer still in place keeps it, together with the
    // sizes it was allocated for.
    if (req->call_buffer) return;
    // Procedure 0 may carry nothing either way. For the others the buffer sizes rest on these word
    // counts, so a zero is reported, though the call goes on.
    if (proc->number) {
        WARN_ON_ONCE(!proc->arg_words);
        if (proc->decode) WARN_ON_ONCE(!proc->reply_words);
    }
    // The credential's instance: a call that tells the server to drop a
    // context may run while its client lets the instance go.
    const u32 slack = req->bound_cred->auth->call_slack;
    // Sizes are added up in 4-byte words and shifted into bytes. With slack 2, arg_words 10 and
    // reply_words 8, the call gets (6 + 4 + 10) * 4 = 80 bytes and the reply (4 + 2 + 8) * 4 = 56,
    // taken as one block of 136.
    req->call_size = (6 + 2 * slack + proc->arg_words) << 2;
    req->reply_size = (4 + slack + proc->reply_words) << 2;
    req->call_buffer = xprt->ops->buf_alloc(task, req->call_size + req->reply_size);
    if (req->call_buffer) return;
    // The signal test looks at the running thread, which for an async task need not be the caller,
    // so async tasks always wait and retry. Only a synchronous caller that is being killed gives
    // up.
    if (rpc_is_async(task) || !fatal_signal_pending(current)) {
        task->next_action = call_allocate;
        rpc_delay(task, 62);
        return;
    }
    rpc_exit(task, -ERESTARTSYS);
}

void call_bind(rpc_task* task) {
    rpc_transport* xprt = xprt_of(task);
    task->next_action = call_connect;
    // A bound transport goes straight to call_connect. Otherwise the port lookup is started and
    // call_bind_status judges its result.
    if (!xprt_bound(xprt)) {
        task->next_action = call_bind_status;
        task->sleep_timeout = xprt->bind_timeout;
        xprt->ops->rpcbind(task);
    }
}

void call_bind_status(rpc_task* task) {
    const int s = task->status;
    if (s >= 0) {
        retry_at(task, call_connect);
        return;
    }
    switch (s) {
    case -ENOMEM:
        rpc_delay(task, 250);
        // Failed binds that may be retried go through call_timeout and not directly to call_bind,
        // so that they count against the call's time-out and a soft call can end.
        retry_at(task, call_timeout);
        return;
    case -EACCES:
        // For procedure 0 the refusal is the answer, so it fails at once. Other calls try again
        // while rebind_retries lasts and then fail with -EIO.
        if (task->msg.procedure->number == 0) {
            rpc_exit(task, -EOPNOTSUPP);
            return;
        }
        if (task->rebind_retries) {
            task->rebind_retries--;
            rpc_delay(task, 3000);
            retry_at(task, call_timeout);
            return;
        }
        rpc_exit(task, -EIO);
        return;
    case -ETIMEDOUT:
    case -EPROTONOSUPPORT:
        retry_at(task, call_timeout);
        return;
    case -ECONNREFUSED:
    case -ECONNRESET:
    case -ECONNABORTED:
    case -ENOTCONN:
    case -EHOSTDOWN:
    case -EHOSTUNREACH:
    case -ENETUNREACH:
    case -ENOBUFS:
    case -EPIPE:
        // TF_SOFT_CONNECT callers want the connection error itself, unchanged and without a wait.
        if (task->flags & TF_SOFT_CONNECT) {
            rpc_exit(task, s);
            return;
        }
        rpc_delay(task, 5000);
        retry_at(task, call_timeout);
        return;
    default:
        rpc_exit(task, -EIO);
    }
}

void call_connect(rpc_task* task) {
    rpc_transport* xprt = xprt_of(task);
    task->next_action = call_transmit;
    if (xprt_connected(xprt)) return;
    task->next_action = call_connect_status;
    // An error still standing from an earlier step is left for call_connect_status to judge; a new
    // connection attempt would hide it.
    if (task->status < 0) return;
    if (task->flags & TF_NO_CONNECT) {
        rpc_exit(task, -ENOTCONN);
        return;
    }
    xprt_connect(task);
}

void call_connect_status(rpc_task* task) {
    const int s = task->status;
    task->status = 0;
    switch (s) {
    case 0:
        stats_of(task)->reconnects++;
        task->next_action = call_transmit;
        return;
    case -ECONNREFUSED:
    case -ECONNRESET:
    case -ECONNABORTED:
    case -ENETUNREACH:
    case -EHOSTUNREACH:
    case -EADDRINUSE:
    case -ENOBUFS:
    case -EPIPE:
        // The break leads to rpc_exit with the error itself. Without the flag the task waits and
        // then joins -EAGAIN and -ETIMEDOUT on the way to call_timeout.
        if (task->flags & TF_SOFT_CONNECT) break;
        rpc_delay(task, 3000);
        [[fallthrough]];
    case -EAGAIN:
    case -ETIMEDOUT:
        task->next_action = call_timeout;
        return;
    }
    rpc_exit(task, s);
}

// Lays out the slot's buffer as send and receive halves and writes the
// call header, credential, verifier and arguments.
void encode_call(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    rpc_clnt* clnt = task->client;
    u8* base = static_cast<u8*>(req->call_buffer);
    memset(&req->send_buf, 0, sizeof(req->send_buf));
    // The send half starts at the buffer's base and the receive half right after it, by the same
    // sizes call_allocate used. With 80 and 56 bytes, sending uses offsets 0 to 79 and receiving
    // 80 to 135.
    req->send_buf.head_seg = {base, req->call_size};
    req->send_buf.capacity = req->call_size;
    memset(&req->recv_buf, 0, sizeof(req->recv_buf));
    req->recv_buf.head_seg = {base + req->call_size, req->reply_size};
    req->recv_buf.capacity = req->reply_size;

    // The transport's marker words are left free in front. The XID is copied just as stored, while
    // the other header words are turned to big-endian.
    xdr_word* p = reinterpret_cast<xdr_word*>(base) + req->transport->marker_words;
    *p++ = req->xid;
    *p++ = cpu_to_be32(RPC_CALL);
    *p++ = cpu_to_be32(RPC_VERSION);
    *p++ = cpu_to_be32(clnt->program_number);
    *p++ = cpu_to_be32(clnt->version_number);
    *p++ = cpu_to_be32(task->msg.procedure->number);
    p = rpcauth_marshcred(task, p);
    // rpc_exit makes rpc_exit_task the next step, and call_transmit looks for that to know the
    // header failed.
    if (!p) {
        pr_info("RPC: couldn't encode RPC header, exit EIO\n");
        rpc_exit(task, -EIO);
        return;
    }
    // Counted from the base, so the marker is included: one marker word, six header words and four
    // words of credential and verifier give 44 bytes. A non-zero msg_len also marks the call as
    // encoded.
    const u32 len = static_cast<u32>(reinterpret_cast<u8*>(p) - base);
    req->send_buf.head_seg.iov_len = len;
    req->send_buf.msg_len = len;
    if (task->msg.procedure->encode)
        task->status = rpcauth_wrap_req(task, task->msg.procedure->encode, req, p, task->msg.argument);
}

void call_transmit(rpc_task* task) {
    // Read before sending, because the flag may be set by this very transmission and a first send
    // would then count as a retransmission.
    const bool was_sent = task->flags & TF_SENT;
    task->next_action = call_status;
    if (task->status < 0) return;
    // When the transport can't be written yet nothing is sent. The task goes to call_status, which
    // turns -EAGAIN into another call_transmit.
    if (!xprt_prepare_transmit(task)) return;
    task->next_action = call_transmit_status;
    rpc_rqst* req = task->rqst;
    // Zero means not yet encoded, or forgotten by reencode. A send that stopped part-way keeps its
    // length, so the same bytes are continued and not rebuilt.
    if (!req->send_buf.msg_len) {
        encode_call(task);
        if (task->next_action == rpc_exit_task) return;
        if (task->status) {
            if (task->status == -EAGAIN)
                rpc_delay(task, 62);
            else
                rpc_exit(task, task->status);
            return;
        }
    }
    xprt_transmit(task);
    if (task->status < 0) return;
    if (was_sent) stats_of(task)->retransmits++;
    // Called directly and not left to next_action, so that the transport is released before the
    // task sleeps waiting for its reply and other calls can send.
    call_transmit_status(task);
    // Without a decoder no reply is expected. The call is complete once sent, so the task is woken
    // from the pending queue instead of waiting there.
    if (!task->msg.procedure || !task->msg.procedure->decode) {
        task->next_action = rpc_exit_task;
        rpc_wake_up_queued_task(&xprt_of(task)->pending_queue, task);
    }
}

// Forgets the encoded call so the next transmission encodes it afresh.
void reencode(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    if (!req) return;
    req->send_buf.msg_len = 0;
    // Makes the new encoding go out from its first byte. call_status also ignores a reply while
    // this count is non-zero.
    req->bytes_sent = 0;
}

void call_transmit_status(rpc_task* task) {
    task->next_action = call_status;
    switch (task->status) {
    // The message is only partly out: the transport is not released and the encoding stays, so
    // that the next call_transmit carries on with it.
    case -EAGAIN:
        return;
    case -ECONNREFUSED:
    case -EHOSTDOWN:
    case -EHOSTUNREACH:
    case -ENETUNREACH:
    case -EPERM:
        if (task->flags & TF_SOFT_CONNECT) {
            xprt_end_transmit(task);
            rpc_exit(task, task->status);
            return;
        }
        // The encoding is dropped but xprt_end_transmit is not called. The status stays in place
        // for call_status, which chooses the recovery.
        reencode(task);
        return;
    case -ECONNRESET:
    case -ECONNABORTED:
    case -EADDRINUSE:
    case -ENOTCONN:
    case -ENOBUFS:
    case -EPIPE:
        reencode(task);
        return;
    // Success comes here as well. Dropping the encoding after a good send means a later
    // retransmission gets a newly written credential and verifier.
    default:
        xprt_end_transmit(task);
        reencode(task);
    }
}

void call_status(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    rpc_clnt* clnt = task->client;
    // A reply may arrive while the status still holds an error such as a time-out. A complete
    // reply wins over that error, and call_decode gets its turn.
    if (req && req->reply_len > 0 && !req->bytes_sent) task->status = static_cast<int>(req->reply_len);
    int s = task->status;
    if (s >= 0) {
        task->next_action = call_decode;
        return;
    }
    task->status = 0;
    switch (s) {
    case -EHOSTDOWN:
    case -EHOSTUNREACH:
    case -ENETUNREACH:
    case -EPERM:
        if (task->flags & TF_SOFT_CONNECT) {
            rpc_exit(task, s);
            return;
        }
        rpc_delay(task, 3000);
        [[fallthrough]];
    case -ETIMEDOUT:
        task->next_action = call_timeout;
        // With disconnect_retry, the connection is given up before the call is sent again. The
        // generation tells the transport which connection this call used.
        if (!(task->flags & TF_NO_RETRANS_TIMEOUT) && clnt->disconnect_retry && req)
            xprt_conditional_disconnect(req->transport, req->connect_generation);
        return;
    case -ECONNREFUSED:
    case -ECONNRESET:
    case -ECONNABORTED:
        // The server may have moved to another port, so the binding is dropped before call_bind
        // runs; a client without use_rpcbind keeps its port.
        rpc_force_rebind(clnt);
        [[fallthrough]];
    case -EADDRINUSE:
    case -ENOBUFS:
        rpc_delay(task, 3000);
        [[fallthrough]];
    case -EPIPE:
    case -ENOTCONN:
        task->next_action = call_bind;
        return;
    case -EAGAIN:
        task->next_action = call_transmit;
        return;
    case -EIO:
        rpc_exit(task, -EIO);
        return;
    default:
        if (clnt->log_failures) printk("%s: RPC call returned error %d\n", clnt->program->name, -s);
        rpc_exit(task, s);
    }
}

void call_timeout(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    // Zero means the call still has time left and simply tries again; anything else counts as a
    // major time-out.
    if (xprt_adjust_timeout(task->rqst) == 0) {
        retry_at(task, call_bind);
        return;
    }
    task->major_timeouts++;
    // Tested before the soft flag, so a call with both flags, such as a ping, gets -ETIMEDOUT. A
    // plain soft call gets -EIO unless it set TF_TIMEOUT_ERROR.
    if (task->flags & TF_SOFT_CONNECT) {
        rpc_exit(task, -ETIMEDOUT);
        return;
    }
    if (rpc_is_soft(task)) {
        if (clnt->log_failures)
            pr_notice("%s: server %s not responding, timed out\n", clnt->program->name,
                      xprt_of(task)->server_name);
        rpc_exit(task, (task->flags & TF_TIMEOUT_ERROR) ? -ETIMEDOUT : -EIO);
        return;
    }
    // The flag limits the message to one per outage; call_decode reports the recovery and clears
    // it.
    if (!(task->flags & TF_MAJOR_SEEN)) {
        task->flags |= TF_MAJOR_SEEN;
        if (clnt->log_failures)
            pr_notice("%s: server %s not responding, still trying\n", clnt->program->name,
                      xprt_of(task)->server_name);
    }
    // Only calls that are not soft get this far, and they keep trying. A stale port or credential
    // could explain the silence, so both are renewed.
    rpc_force_rebind(clnt);
    rpcauth_invalcred(task);
    retry_at(task, call_bind);
}

// A garbled reply: retried twice at call_bind, then the call fails with e.
bool garbage(rpc_task* task, int e) {
    stats_of(task)->garbage++;
    if (task->garbage_retries) {
        task->garbage_retries--;
        task->next_action = call_bind;
        return true;
    }
    rpc_exit(task, e);
    return false;
}

// With retry and failed the next step is already chosen, either the step to go back to or the end
// by rpc_exit. With ok the caller still has to choose it.
enum class verdict { ok, retry, failed };

// Checks the reply header; on success *out points at the results.
verdict check_reply_header(rpc_task* task, xdr_word** out) {
    rpc_clnt* clnt = task->client;
    xdr_buf* rcv = &task->rqst->recv_buf;
    xdr_word* p = static_cast<xdr_word*>(rcv->head_seg.iov_base);
    const u32 len = rcv->msg_len;
    // XDR data comes in 4-byte units, so a length such as 30 is malformed. It ends the call at
    // once and spends no garbage retry.
    if (len & 3) {
        rpc_exit(task, -EIO);
        return verdict::failed;
    }
    const u32 words = len >> 2;
    auto truncated = [&] { return garbage(task, -EACCES) ? verdict::retry : verdict::failed; };
    if (words < 3) return truncated();
    p++;  // the XID, matched by the transport
    if (be32_to_cpu(*p++) != RPC_REPLY)
        return garbage(task, -EIO) ? verdict::retry : verdict::failed;
    if (be32_to_cpu(*p++) != RPC_MSG_ACCEPTED) {
        if (words < 4) return truncated();
        const u32 reject = be32_to_cpu(*p++);
        if (reject == RPC_MISMATCH) {
            rpc_exit(task, -EPROTONOSUPPORT);
            return verdict::failed;
        }
        if (reject != RPC_AUTH_ERROR) {
            rpc_exit(task, -EIO);
            return verdict::failed;
        }
        if (words < 5) return truncated();
        switch (be32_to_cpu(*p)) {
        // The server no longer accepts this credential, so the call starts over with a fresh one.
        // It is invalidated before the release, while the slot still holds bound_cred.
        case RPC_AUTH_REJECTEDCRED:
        case RPC_AUTH_REJECTEDVERF:
        case RPCSEC_GSS_CREDPROBLEM:
        case RPCSEC_GSS_CTXPROBLEM:
            if (!task->cred_retries) break;
            task->cred_retries--;
            rpcauth_invalcred(task);
            xprt_release(task);  // the retry gets a new XID
            task->next_action = call_reserve;
            return verdict::retry;
        // Possibly damaged on the way, so the same credential is sent again. The counter is spent
        // here and not through garbage(), so the garbage statistic stays as it is and running out
        // gives -EACCES.
        case RPC_AUTH_BADCRED:
        case RPC_AUTH_BADVERF:
            if (!task->garbage_retries) break;
            task->garbage_retries--;
            task->next_action = call_bind;
            return verdict::retry;
        case RPC_AUTH_TOOWEAK:
            pr_notice("RPC: server %s requires stronger authentication.\n", xprt_of(task)->server_name);
            break;
        default:
            rpc_exit(task, -EIO);
            return verdict::failed;
        }
        rpc_exit(task, -EACCES);
        return verdict::failed;
    }
    // The verifier's flavour and length must be in the reply before the
    // flavour reads them.
    if (words < 5) return truncated();
    xdr_word* verf = p;
    p = rpcauth_checkverf(task, p);
    if (IS_ERR(p)) return garbage(task, static_cast<int>(PTR_ERR(p))) ? verdict::retry : verdict::failed;
    // The status word that follows the verifier must lie inside the reply. A verifier of two words
    // starts at index 3 and puts the status at index 5: a reply of 6 words passes, one of 5 is
    // truncated.
    if (p < verf || static_cast<u32>(p - static_cast<xdr_word*>(rcv->head_seg.iov_base)) >= words)
        return truncated();
    switch (be32_to_cpu(*p++)) {
    case RPC_SUCCESS:
        *out = p;
        return verdict::ok;
    case RPC_PROG_UNAVAIL:
        rpc_exit(task, -EPFNOSUPPORT);
        return verdict::failed;
    case RPC_PROG_MISMATCH:
        rpc_exit(task, -EPROTONOSUPPORT);
        return verdict::failed;
    case RPC_PROC_UNAVAIL:
        rpc_exit(task, -EOPNOTSUPP);
        return verdict::failed;
    // Unlike the final answers above, other states, such as arguments the server could not read,
    // may come from damage in transit and are retried.
    default:
        (void)clnt;
        return garbage(task, -EACCES) ? verdict::retry : verdict::failed;
    }
}

void call_decode(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_rqst* req = task->rqst;
    if (task->flags & TF_MAJOR_SEEN) {
        if (clnt->log_failures)
            pr_notice("%s: server %s OK\n", clnt->program->name, xprt_of(task)->server_name);
        task->flags &= ~TF_MAJOR_SEEN;
    }
    // Keeps the reads of the landing buffer after the read of reply_len in call_status, so that
    // the buffer seen is the one belonging to that length.
    smp_rmb();
    req->recv_buf.msg_len = req->landing_buf.msg_len;
    WARN_ON(memcmp(&req->recv_buf, &req->landing_buf, sizeof(req->recv_buf)) != 0);

    auto retry_cleanup = [&] {
        task->status = 0;
        // A credential retry has already released the slot, and req must then be left alone.
        // Otherwise the lengths are cleared, or call_status would take the old reply for the
        // answer to the next send.
        if (req == task->rqst) {
            req->recv_buf.msg_len = 0;
            req->reply_len = 0;
            if (clnt->disconnect_retry) xprt_conditional_disconnect(req->transport, req->connect_generation);
        }
    };
    // 12 bytes hold the XID, the message type and the reply state, the least the header check
    // reads. A soft call goes to call_timeout, so that repeated short replies can end it.
    if (req->recv_buf.msg_len < 12) {
        task->next_action = rpc_is_soft(task) ? call_timeout : call_bind;
        retry_cleanup();
        return;
    }
    xdr_word* p = nullptr;
    switch (check_reply_header(task, &p)) {
    case verdict::retry:
        retry_cleanup();
        return;
    case verdict::failed:
        return;
    case verdict::ok:
        break;
    }
    // The call ends whatever the decoder returns, and that result replaces the reply length held
    // in status until now.
    task->next_action = rpc_exit_task;
    if (task->msg.procedure->decode)
        task->status = rpcauth_unwrap_resp(task, task->msg.procedure->decode, req, p, task->msg.result);
}

}  // namespace

extern "C" {

void call_start(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    const_cast<rpc_proc_entry*>(task->msg.procedure)->count++;
    // A restarted call comes through here again and is counted again.
    clnt->stats->calls++;
    task->next_action = call_reserve;
}
EXPORT_SYMBOL(call_start);

void call_bc_transmit(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    if (!xprt_prepare_transmit(task)) {
        // Clears what the failed attempt left, so that the next pass doesn't mistake it for an
        // error of its own.
        task->status = 0;
        task->next_action = call_bc_transmit;
        return;
    }
    task->next_action = rpc_exit_task;
    if (task->status < 0) {
        pr_notice("RPC: Could not send backchannel reply error: %d\n", task->status);
        return;
    }
    xprt_transmit(task);
    // Done whatever the outcome: a backchannel reply is sent once, so the transport has to be
    // freed for others.
    xprt_end_transmit(task);
    switch (task->status) {
    case 0:
        break;
    case -EHOSTDOWN:
    case -EHOSTUNREACH:
    case -ENETUNREACH:
    case -ETIMEDOUT:
        pr_notice("RPC: Could not send backchannel reply error: %d\n", task->status);
        xprt_conditional_disconnect(req->transport, req->connect_generation);
        break;
    default:
        // Also a peer that reads none of our replies (its socket full,
        // -EAGAIN): its callback goes unanswered, and it asks again.
        if (__printk_ratelimit(__func__))
            pr_notice("RPC: Could not send backchannel reply error: %d\n", task->status);
    }
    // Nothing answers a reply, so the task must not stay on the pending queue.
    rpc_wake_up_queued_task(&req->transport->pending_queue, task);
}
EXPORT_SYMBOL(call_bc_transmit);

}  // extern "C"
