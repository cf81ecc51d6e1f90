// The backchannel request pool: preallocated requests that calls arriving
// over a client's own TCP connection are received into without allocating
// in the receive path, handed to the callback service, and taken back.
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>

// The callback service queues a complete call for its threads; the server
// side provides it.
extern "C" [[gnu::weak]] void svc_bc_queue_request(svc_serv*, rpc_rqst*) {}

namespace {

void free_allocation(rpc_rqst* req) {
    WARN_ON_ONCE(test_bit(BC_IN_USE, &req->bc_state));
    if (req->recv_buf.head_seg.iov_base) free_page(reinterpret_cast<unsigned long>(req->recv_buf.head_seg.iov_base));
    if (req->send_buf.head_seg.iov_base) free_page(reinterpret_cast<unsigned long>(req->send_buf.head_seg.iov_base));
    kfree(req);
}

void init_page_buf(xdr_buf* buf, void* page_mem, u32 head_len, u32 msg_len) {
    memset(buf, 0, sizeof(*buf));
    buf->head_seg = {page_mem, head_len};
    buf->msg_len = msg_len;
    buf->capacity = PAGE_SIZE;
}

}  // namespace

extern "C" {

int xprt_setup_backchannel(rpc_transport* xprt, unsigned count) {
    LIST_HEAD(tmp);
    for (unsigned i = 0; i < count; i++) {
        auto* req = static_cast<rpc_rqst*>(kzalloc(sizeof(rpc_rqst), GFP_KERNEL));
        if (!req) {
            pr_err("Failed to create bc rpc_rqst\n");
            goto fail;
        }
        list_add(&req->bc_prealloc_link, &tmp);
        req->transport = xprt;
        INIT_LIST_HEAD(&req->slot_link);
        INIT_LIST_HEAD(&req->bc_link);
        void* rcv = reinterpret_cast<void*>(__get_free_page(GFP_KERNEL));
        if (!rcv) {
            pr_err("Failed to create bc receive xbuf\n");
            goto fail;
        }
        init_page_buf(&req->recv_buf, rcv, PAGE_SIZE, PAGE_SIZE);
        void* snd = reinterpret_cast<void*>(__get_free_page(GFP_KERNEL));
        if (!snd) {
            pr_err("Failed to create bc snd xbuf\n");
            goto fail;
        }
        init_page_buf(&req->send_buf, snd, 0, 0);
    }
    {
        spin_bh_guard g(&xprt->bc_lock);
        list_splice(&tmp, &xprt->bc_free_list);
        xprt->bc_prealloc_count += count;
    }
    return 0;
fail:
    while (!list_empty(&tmp)) {
        rpc_rqst* req = list_first_entry(&tmp, rpc_rqst, bc_prealloc_link);
        list_del(&req->bc_prealloc_link);
        free_allocation(req);
    }
    return -ENOMEM;
}
EXPORT_SYMBOL(xprt_setup_backchannel);

void xprt_destroy_backchannel(rpc_transport* xprt, unsigned count) {
    if (!count) return;
    spin_bh_guard g(&xprt->bc_lock);
    xprt->bc_prealloc_count -= min(count, xprt->bc_prealloc_count);
    while (count && !list_empty(&xprt->bc_free_list)) {
        rpc_rqst* req = list_first_entry(&xprt->bc_free_list, rpc_rqst, bc_prealloc_link);
        list_del(&req->bc_prealloc_link);
        free_allocation(req);
        count--;
    }
}
EXPORT_SYMBOL(xprt_destroy_backchannel);

rpc_rqst* xprt_lookup_bc_request(rpc_transport* xprt, u32 xid) {
    spin_guard g(&xprt->bc_lock);
    rpc_rqst* req;
    list_for_each_entry(req, &xprt->bc_free_list, bc_prealloc_link) {
        if (req->connect_generation == xprt->connect_generation && req->xid == xid) return req;
    }
    if (list_empty(&xprt->bc_free_list)) return nullptr;
    req = list_first_entry(&xprt->bc_free_list, rpc_rqst, bc_prealloc_link);
    req->reply_len = 0;
    req->bytes_sent = 0;
    req->landing_buf = req->recv_buf;
    req->xid = xid;
    req->connect_generation = xprt->connect_generation;
    return req;
}

void xprt_complete_bc_request(rpc_rqst* req, u32 copied) {
    rpc_transport* xprt = req->transport;
    {
        spin_guard g(&xprt->bc_lock);
        list_del_init(&req->bc_prealloc_link);
        req->landing_buf.msg_len = copied;
        set_bit(BC_IN_USE, &req->bc_state);
    }
    svc_bc_queue_request(xprt->bc_service, req);
}

void xprt_free_bc_request(rpc_rqst* req) {
    rpc_transport* xprt = req->transport;
    req->connect_generation = xprt->connect_generation - 1;
    WARN_ON_ONCE(!test_bit(BC_IN_USE, &req->bc_state));
    clear_bit(BC_IN_USE, &req->bc_state);
    if (!read_once(xprt->bc_prealloc_count)) {
        free_allocation(req);
        return;
    }
    spin_bh_guard g(&xprt->bc_lock);
    list_add_tail(&req->bc_prealloc_link, &xprt->bc_free_list);
}
EXPORT_SYMBOL(xprt_free_bc_request);

int bc_send(rpc_rqst* req) {
    extern const rpc_call_ops nfs41_callback_ops;
    rpc_task* task = rpc_run_bc_task(req, &nfs41_callback_ops);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    WARN_ON_ONCE(atomic_read(&task->ref_count) != 1);
    const int ret = task->status;
    rpc_put_task(task);
    return ret;
}
EXPORT_SYMBOL(bc_send);

}  // extern "C"

extern const rpc_call_ops nfs41_callback_ops;
const rpc_call_ops nfs41_callback_ops = {nullptr, nullptr, nullptr, nullptr};
