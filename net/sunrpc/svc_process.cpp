// Server call dispatch: check the call header, authenticate, find the
// program, version and procedure, decode, run, encode and reply, or drop.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>
#include <ulvek/sunrpc/xprt.h>
#include <net/inet_common.h>
#include <ulvek/bug.h>

namespace {

void count_bad_format(svc_serv* serv) {
    if (serv->stats) serv->stats->bad_format++;
}

// Whether to send a reply (true) or drop the call (false).
bool svc_process_common(svc_rqst* rqstp, kvec* argv, kvec* resv) {
    svc_serv* serv = rqstp->server;
    svc_program* progp = nullptr;
    const svc_version* versp = nullptr;
    const svc_proc_entry* procp = nullptr;
    xdr_word* reply_statp;
    xdr_word* statp = nullptr;
    xdr_word auth_stat;
    u32 prog, vers, proc;
    int verdict;

    if (argv->iov_len < 6 * 4) goto err_short_len;

    set_bit(REQ_SPLICE_OK, &rqstp->req_flags);
    set_bit(REQ_MAY_DEFER, &rqstp->req_flags);
    clear_bit(REQ_DROP, &rqstp->req_flags);

    rqstp->transport->xops->prep_reply_hdr(rqstp);
    svc_putu32(resv, rqstp->xid);
    svc_putnl(resv, RPC_REPLY);

    if (svc_getnl(argv) != RPC_VERSION) goto err_bad_rpc;

    reply_statp = reinterpret_cast<xdr_word*>(static_cast<u8*>(resv->iov_base) + resv->iov_len);
    svc_putnl(resv, RPC_MSG_ACCEPTED);

    rqstp->program_number = prog = svc_getnl(argv);
    rqstp->version_number = vers = svc_getnl(argv);
    rqstp->proc_number = proc = svc_getnl(argv);

    for (progp = serv->program; progp; progp = progp->next)
        if (prog == progp->number) break;

    verdict = svc_authenticate(rqstp, &auth_stat);
    if (verdict == VERDICT_OK && progp) {
        auth_stat = cpu_to_be32(RPC_AUTH_BADCRED);
        verdict = progp->authenticate(rqstp);
    }
    switch (verdict) {
    case VERDICT_OK:
        break;
    case VERDICT_GARBAGE:
        goto err_garbage;
    case VERDICT_SYSTEM_ERR:
        count_bad_format(serv);
        svc_putnl(resv, RPC_SYSTEM_ERR);
        goto sendit;
    case VERDICT_DENIED:
        goto err_bad_auth;
    case VERDICT_CLOSE:
        if (test_bit(XF_TEMPORARY, &rqstp->transport->state_bits)) svc_close_xprt(rqstp->transport);
        goto dropit;
    case VERDICT_DROP:
        goto dropit;
    case VERDICT_COMPLETE:
        goto sendit;
    default:
        break;
    }

    if (!progp) goto err_bad_prog;
    if (vers >= progp->version_count || !(versp = progp->versions[vers])) goto err_bad_vers;
    if (proc >= versp->proc_count || !versp->procs[proc].handler) goto err_bad_proc;
    procp = &versp->procs[proc];
    rqstp->proc_entry = procp;

    if (serv->stats) serv->stats->calls++;
    statp = reinterpret_cast<xdr_word*>(static_cast<u8*>(resv->iov_base) + resv->iov_len);
    svc_putnl(resv, RPC_SUCCESS);
    const_cast<svc_proc_entry*>(procp)->call_count++;
    memset(rqstp->argp, 0, procp->arg_size);
    memset(rqstp->resp, 0, procp->result_size);
    if (procp->max_reply_words) svc_reserve(rqstp, static_cast<int>(procp->max_reply_words << 2) + rqstp->auth_slack);

    if (versp->dispatch) {
        if (!versp->dispatch(rqstp, statp)) {
            if (procp->release_result) procp->release_result(rqstp, nullptr, rqstp->resp);
            goto dropit;
        }
        if (*statp != cpu_to_be32(RPC_SUCCESS))
            resv->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(statp + 1) - static_cast<u8*>(resv->iov_base));
        if (procp->release_result) procp->release_result(rqstp, nullptr, rqstp->resp);
    } else {
        if (procp->decode_args &&
            !procp->decode_args(rqstp, static_cast<xdr_word*>(argv->iov_base), rqstp->argp))
            goto err_garbage;
        *statp = procp->handler(rqstp, rqstp->argp, rqstp->resp);
        if (test_bit(REQ_DROP, &rqstp->req_flags)) {
            if (procp->release_result) procp->release_result(rqstp, nullptr, rqstp->resp);
            goto dropit;
        }
        if (*statp == cpu_to_be32(RPC_SUCCESS) && procp->encode_result &&
            !procp->encode_result(rqstp, reinterpret_cast<xdr_word*>(static_cast<u8*>(resv->iov_base) + resv->iov_len),
                                  rqstp->resp))
            *statp = cpu_to_be32(RPC_SYSTEM_ERR);
        if (*statp != cpu_to_be32(RPC_SUCCESS))
            resv->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(statp + 1) - static_cast<u8*>(resv->iov_base));
        if (procp->release_result) procp->release_result(rqstp, nullptr, rqstp->resp);
    }
    if (!procp->encode_result) goto dropit;  // one-way: never answered

sendit:
    if (svc_authorise(rqstp)) goto close_xprt;
    return true;

dropit:
    ignore_result(svc_authorise(rqstp));
    return false;

close_xprt:
    return false;

err_short_len:
    return false;

err_bad_rpc:
    count_bad_format(serv);
    svc_putnl(resv, RPC_MSG_DENIED);
    svc_putnl(resv, RPC_MISMATCH);
    svc_putnl(resv, 2);
    svc_putnl(resv, 2);
    goto sendit;

err_bad_auth:
    if (serv->stats) serv->stats->bad_auth++;
    // The verifier the flavour wrote is discarded.
    resv->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(reply_statp) - static_cast<u8*>(resv->iov_base));
    svc_putnl(resv, RPC_MSG_DENIED);
    svc_putnl(resv, RPC_AUTH_ERROR);
    svc_putu32(resv, auth_stat);
    goto sendit;

err_bad_prog:
    count_bad_format(serv);
    svc_putnl(resv, RPC_PROG_UNAVAIL);
    goto sendit;

err_bad_vers:
    count_bad_format(serv);
    svc_putnl(resv, RPC_PROG_MISMATCH);
    svc_putnl(resv, progp->low_version);
    svc_putnl(resv, progp->high_version);
    goto sendit;

err_bad_proc:
    count_bad_format(serv);
    svc_putnl(resv, RPC_PROC_UNAVAIL);
    goto sendit;

err_garbage:
    count_bad_format(serv);
    // Arguments that do not decode: the status replaces the success
    // already written for the procedure.
    if (statp) resv->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(statp) - static_cast<u8*>(resv->iov_base));
    svc_putnl(resv, RPC_GARBAGE_ARGS);
    goto sendit;
}

}  // namespace

int svc_process(svc_rqst* rqstp) {
    kvec* argv = &rqstp->arg.head_seg;
    kvec* resv = &rqstp->res.head_seg;
    svc_serv* serv = rqstp->server;

    rqstp->next_page = rqstp->reply_pages + 1;
    resv->iov_base = page_address(*rqstp->reply_pages);
    resv->iov_len = 0;
    rqstp->res.page_list = rqstp->reply_pages + 1;
    rqstp->res.page_offset = 0;
    rqstp->res.page_bytes = 0;
    rqstp->res.msg_len = 0;
    rqstp->res.tail_seg.iov_base = nullptr;
    rqstp->res.tail_seg.iov_len = 0;
    rqstp->res.capacity = PAGE_SIZE;

    if (argv->iov_len < 8) {
        svc_drop(rqstp);
        return 0;
    }
    u32 dir = be32_to_cpu(static_cast<xdr_word*>(argv->iov_base)[1]);
    if (dir != RPC_CALL) {
        count_bad_format(serv);
        svc_drop(rqstp);
        return 0;
    }
    // Past the XID (read at receive) and the direction.
    argv->iov_base = static_cast<xdr_word*>(argv->iov_base) + 2;
    argv->iov_len -= 8;
    if (svc_process_common(rqstp, argv, resv)) return svc_send(rqstp);
    svc_drop(rqstp);
    return 0;
}
EXPORT_SYMBOL(svc_process);

namespace {

// A backchannel call lives in the client's request slot and cannot be put
// aside to be taken up again: one that must wait for a cache's daemon
// (an RPCSEC_GSS context being made) is dropped, and the server sends it
// again.
deferred_wait* bc_no_defer(cache_waiter*) { return nullptr; }

}  // namespace

// A call that arrived on a client connection's backchannel, held in the
// client's request slot; the reply goes back through the same connection.
int bc_svc_process(svc_serv* serv, rpc_rqst* req, svc_rqst* rqstp) {
    rqstp->cache_handle.w.defer = bc_no_defer;
    rqstp->cache_handle.w.thread_wait = 0;
    rqstp->transport = serv->backchannel_transport;
    rqstp->xid = req->xid;
    rqstp->protocol = static_cast<u32>(req->transport->protocol);
    memcpy(&rqstp->peer_addr, req->transport->peer_addr, sizeof(rqstp->peer_addr));
    rqstp->server = serv;

    rqstp->arg = req->landing_buf;
    if (rqstp->arg.head_seg.iov_len > rqstp->arg.msg_len) rqstp->arg.head_seg.iov_len = rqstp->arg.msg_len;
    rqstp->res = req->send_buf;
    rqstp->res.head_seg.iov_len = 0;

    if (rqstp->protocol != IPPROTO_TCP) {
        pr_err("No support for Non-TCP transports!\n");
        BUG();
    }
    kvec* argv = &rqstp->arg.head_seg;
    kvec* resv = &rqstp->res.head_seg;
    if (argv->iov_len < 8) {
        xprt_free_bc_request(req);
        return 0;
    }
    // The transport read the XID and the direction itself and left their
    // place empty: put them back, an RPCSEC_GSS header checksum covers
    // them.
    static_cast<xdr_word*>(argv->iov_base)[0] = req->xid;
    static_cast<xdr_word*>(argv->iov_base)[1] = cpu_to_be32(RPC_CALL);
    // Past the XID and the direction.
    argv->iov_base = static_cast<xdr_word*>(argv->iov_base) + 2;
    argv->iov_len -= 8;
    if (!svc_process_common(rqstp, argv, resv)) {
        xprt_free_bc_request(req);
        return 0;
    }
    rqstp->res.msg_len = static_cast<u32>(resv->iov_len) + rqstp->res.page_bytes +
                         static_cast<u32>(rqstp->res.tail_seg.iov_len);
    req->send_buf = rqstp->res;
    return bc_send(req);
}
EXPORT_SYMBOL(bc_svc_process);

// The backchannel receiver queues a complete call for the callback
// service's thread, newest first.
void svc_bc_queue_request(svc_serv* serv, rpc_rqst* req) {
    spin_lock(&serv->callback_lock);
    list_add(&req->bc_link, &serv->callback_requests);
    spin_unlock(&serv->callback_lock);
    wake_up(&serv->callback_wait);
}
