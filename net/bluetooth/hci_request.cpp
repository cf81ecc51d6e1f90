// Command requests: a batch of commands that completes as one, run
// asynchronously with a completion, or synchronously by a sleeping caller;
// and the matching of Command Complete/Status against the command sent.
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "hci_internal.h"
#include "smp.h"

skbuff* hci_prepare_cmd(hci_dev* hdev, u16 opcode, u32 plen, const void* param) {
    (void)hdev;
    skbuff* skb = bt_skb_alloc(HCI_COMMAND_HDR_SIZE + plen, GFP_ATOMIC);
    if (!skb) return nullptr;
    u8* h = skb_put(skb, HCI_COMMAND_HDR_SIZE);
    put_le16(opcode, h);
    h[2] = static_cast<u8>(plen);
    if (plen) memcpy(skb_put(skb, plen), param, plen);
    bt_cb(skb)->pkt_type = HCI_COMMAND_PKT;
    bt_cb(skb)->opcode = opcode;
    return skb;
}

int hci_send_cmd(hci_dev* hdev, u16 opcode, u32 plen, const void* param) {
    skbuff* skb = hci_prepare_cmd(hdev, opcode, plen, param);
    if (!skb) {
        bt_err("%s no memory for command\n", hdev->name);
        return -ENOMEM;
    }
    bt_cb(skb)->request_start = true;
    skb_queue_tail(&hdev->cmd_q, skb);
    queue_work(hdev->wq, &hdev->cmd_work);
    return 0;
}

void* hci_sent_cmd_data(hci_dev* hdev, u16 opcode) {
    skbuff* s = hdev->sent_cmd;
    if (!s || bt_cb(s)->opcode != opcode || s->len < HCI_COMMAND_HDR_SIZE) return nullptr;
    return s->data + HCI_COMMAND_HDR_SIZE;
}

bool hci_req_pending(hci_dev* hdev) { return hdev->req_status == HCI_REQ_PEND; }

void hci_req_init(hci_request* req, hci_dev* hdev) {
    skb_queue_head_init(&req->cmd_q);
    req->hdev = hdev;
    req->err = 0;
}

void hci_req_add_ev(hci_request* req, u16 opcode, u32 plen, const void* param, u8 event) {
    if (req->err) return;
    skbuff* skb = hci_prepare_cmd(req->hdev, opcode, plen, param);
    if (!skb) {
        bt_err("%s no memory for command (opcode 0x%4.4x)\n", req->hdev->name, opcode);
        req->err = -ENOMEM;
        return;
    }
    if (skb_queue_empty(&req->cmd_q)) bt_cb(skb)->request_start = true;
    bt_cb(skb)->wait_event = event;
    skb_queue_tail(&req->cmd_q, skb);
}

void hci_req_add(hci_request* req, u16 opcode, u32 plen, const void* param) {
    hci_req_add_ev(req, opcode, plen, param, 0);
}

int hci_req_run(hci_request* req, hci_req_complete_t complete) {
    hci_dev* hdev = req->hdev;
    if (req->err) {
        skb_queue_purge(&req->cmd_q);
        return req->err;
    }
    if (skb_queue_empty(&req->cmd_q)) return -ENODATA;
    bt_cb(req->cmd_q.q_prev)->request_complete = complete;
    unsigned long flags;
    spin_lock_irqsave(&hdev->cmd_q.lock, flags);
    while (skbuff* skb = __skb_dequeue(&req->cmd_q)) __skb_queue_tail(&hdev->cmd_q, skb);
    spin_unlock_irqrestore(&hdev->cmd_q.lock, flags);
    queue_work(hdev->wq, &hdev->cmd_work);
    return 0;
}

void hci_req_cmd_complete(hci_dev* hdev, u16 opcode, u8 status) {
    skbuff* sent = hdev->sent_cmd;
    if (!sent || bt_cb(sent)->opcode != opcode) {
        // Some controllers complete a spontaneous Reset during bring-up and
        // drop the command they had: send that one again.
        if (test_bit(HCI_INIT, &hdev->flags) && opcode == HCI_OP_RESET && sent &&
            bt_cb(sent)->opcode != HCI_OP_RESET) {
            if (skbuff* again = skb_clone(sent, GFP_KERNEL)) {
                skb_queue_head(&hdev->cmd_q, again);
                queue_work(hdev->wq, &hdev->cmd_work);
            }
        }
        return;
    }
    if (!status) {
        skbuff* head = skb_peek(&hdev->cmd_q);
        if (head && !bt_cb(head)->request_start) return;
    }
    const u16 op_arg = status ? opcode : 0;
    if (hci_req_complete_t done = bt_cb(sent)->request_complete) {
        bt_cb(sent)->request_complete = nullptr;
        done(hdev, status, op_arg);
        return;
    }
    hci_req_complete_t done = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&hdev->cmd_q.lock, flags);
    while (skbuff* skb = skb_peek(&hdev->cmd_q)) {
        if (bt_cb(skb)->request_start) break;
        __skb_unlink(skb, &hdev->cmd_q);
        done = bt_cb(skb)->request_complete;
        kfree_skb(skb);
    }
    spin_unlock_irqrestore(&hdev->cmd_q.lock, flags);
    if (done) done(hdev, status, op_arg);
}

// ---- Our LE address ----

namespace {

// The controller cannot change its random address while it advertises or
// an LE connection attempt runs: the next update makes a fresh one.
void set_random_addr(hci_request* req, const bdaddr_t* addr) {
    hci_dev* hdev = req->hdev;
    if (test_bit(HCI_LE_ADV, &hdev->dev_flags) || hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING)) {
        set_bit(HCI_RPA_EXPIRED, &hdev->dev_flags);
        return;
    }
    hci_req_add(req, HCI_OP_LE_SET_RANDOM_ADDR, 6, addr);
}

}  // namespace

int hci_update_random_address(hci_request* req, bool require_privacy, u8* own_addr_type) {
    hci_dev* hdev = req->hdev;
    if (test_bit(HCI_PRIVACY, &hdev->dev_flags)) {
        *own_addr_type = 1;
        if (!test_and_clear_bit(HCI_RPA_EXPIRED, &hdev->dev_flags) && bacmp_eq(&hdev->random_addr, &hdev->rpa))
            return 0;
        if (int err = smp_generate_rpa(hdev->irk, &hdev->rpa)) {
            bt_err("%s failed to generate new RPA\n", hdev->name);
            return err;
        }
        set_random_addr(req, &hdev->rpa);
        queue_delayed_work(hdev->wq, &hdev->rpa_expired, msecs_to_jiffies(hdev->rpa_timeout * 1000));
        return 0;
    }
    if (require_privacy) {
        // A non-resolvable private address: top two bits 00.
        bdaddr_t nrpa;
        do {
            get_random_bytes(&nrpa, 6);
            nrpa.b[5] &= 0x3f;
        } while (bacmp_eq(&nrpa, &hdev->bdaddr));
        *own_addr_type = 1;
        set_random_addr(req, &nrpa);
        return 0;
    }
    bdaddr_t id;
    hci_copy_identity_address(hdev, &id, own_addr_type);
    if (*own_addr_type == 1 && !bacmp_eq(&hdev->static_addr, &hdev->random_addr))
        hci_req_add(req, HCI_OP_LE_SET_RANDOM_ADDR, 6, &hdev->static_addr);
    return 0;
}

// ---- Synchronous requests ----

namespace {

void hci_req_sync_complete(hci_dev* hdev, u8 status, u16) {
    if (hdev->req_status != HCI_REQ_PEND) return;
    hdev->req_result = status;
    hdev->req_status = HCI_REQ_DONE;
    wake_up_interruptible(&hdev->req_wait_q);
}

// Sleeps until the pending request ends or `ticks` pass; -EINTR on a
// signal, else 0.
int hci_req_wait(hci_dev* hdev, long ticks) {
    DEFINE_WAIT(w);
    for (;;) {
        prepare_to_wait(&hdev->req_wait_q, &w, TASK_INTERRUPTIBLE);
        if (hdev->req_status != HCI_REQ_PEND || !ticks) break;
        if (signal_pending(current)) {
            finish_wait(&hdev->req_wait_q, &w);
            return -EINTR;
        }
        ticks = schedule_timeout(ticks);
    }
    finish_wait(&hdev->req_wait_q, &w);
    return 0;
}

int hci_req_result(hci_dev* hdev) {
    int err;
    switch (hdev->req_status) {
    case HCI_REQ_DONE: err = -bt_to_errno(static_cast<u16>(hdev->req_result)); break;
    case HCI_REQ_CANCELED: err = -static_cast<int>(hdev->req_result); break;
    default: err = -ETIMEDOUT; break;
    }
    hdev->req_status = hdev->req_result = 0;
    return err;
}

}  // namespace

void hci_req_sync_cancel(hci_dev* hdev, int err) {
    if (hdev->req_status != HCI_REQ_PEND) return;
    hdev->req_result = static_cast<u32>(err);
    hdev->req_status = HCI_REQ_CANCELED;
    wake_up_interruptible(&hdev->req_wait_q);
}

int __hci_req_sync(hci_dev* hdev, void (*builder)(hci_request* req, unsigned long opt), unsigned long opt,
                   u32 timeout_ms) {
    hci_request req;
    hci_req_init(&req, hdev);
    hdev->req_status = HCI_REQ_PEND;
    builder(&req, opt);
    if (int err = hci_req_run(&req, hci_req_sync_complete); err < 0) {
        hdev->req_status = 0;
        return err == -ENODATA ? 0 : err;
    }
    if (int err = hci_req_wait(hdev, static_cast<long>(msecs_to_jiffies(timeout_ms)))) return err;
    return hci_req_result(hdev);
}

int hci_req_sync(hci_dev* hdev, void (*builder)(hci_request* req, unsigned long opt), unsigned long opt,
                 u32 timeout_ms) {
    if (!test_bit(HCI_UP, &hdev->flags)) return -ENETDOWN;
    mutex_lock(&hdev->req_lock);
    int ret = __hci_req_sync(hdev, builder, opt, timeout_ms);
    mutex_unlock(&hdev->req_lock);
    return ret;
}

skbuff* __hci_cmd_sync_ev(hci_dev* hdev, u16 opcode, u32 plen, const void* param, u8 event, u32 timeout_ms) {
    hci_request req;
    hci_req_init(&req, hdev);
    hci_req_add_ev(&req, opcode, plen, param, event);
    hdev->req_status = HCI_REQ_PEND;
    if (int err = hci_req_run(&req, hci_req_sync_complete); err < 0) {
        hdev->req_status = 0;
        return static_cast<skbuff*>(ERR_PTR(err));
    }
    if (int err = hci_req_wait(hdev, static_cast<long>(msecs_to_jiffies(timeout_ms))))
        return static_cast<skbuff*>(ERR_PTR(err));
    if (int err = hci_req_result(hdev)) return static_cast<skbuff*>(ERR_PTR(err));
    mutex_lock(&hdev->lock);
    skbuff* skb = hdev->recv_evt;
    hdev->recv_evt = nullptr;
    mutex_unlock(&hdev->lock);
    if (!skb) return static_cast<skbuff*>(ERR_PTR(-ENODATA));
    if (skb->len < HCI_EVENT_HDR_SIZE) {
        bt_err("Too short HCI event\n");
        kfree_skb(skb);
        return static_cast<skbuff*>(ERR_PTR(-ENODATA));
    }
    const u8 code = skb->data[0];
    skb_pull(skb, HCI_EVENT_HDR_SIZE);
    if (event) {
        if (code == event) return skb;
        kfree_skb(skb);
        return static_cast<skbuff*>(ERR_PTR(-ENODATA));
    }
    if (code != HCI_EV_CMD_COMPLETE || skb->len < 3) {
        if (code == HCI_EV_CMD_COMPLETE) bt_err("Too short cmd_complete event\n");
        kfree_skb(skb);
        return static_cast<skbuff*>(ERR_PTR(-ENODATA));
    }
    const u16 op = get_le16(skb->data + 1);
    skb_pull(skb, 3);
    if (op == opcode) return skb;
    kfree_skb(skb);
    return static_cast<skbuff*>(ERR_PTR(-ENODATA));
}

skbuff* __hci_cmd_sync(hci_dev* hdev, u16 opcode, u32 plen, const void* param, u32 timeout_ms) {
    return __hci_cmd_sync_ev(hdev, opcode, plen, param, 0, timeout_ms);
}

// ---- LE addresses and background scanning ----

void hci_req_add_le_scan_disable(hci_request* req) {
    const u8 cp[2] = {0x00, 0x00};
    hci_req_add(req, HCI_OP_LE_SET_SCAN_ENABLE, sizeof cp, cp);
}

namespace {

// A device with an identity key may advertise from private addresses,
// which no white-list entry matches.
bool has_irk(hci_dev* hdev, const bdaddr_t* ba, u8 type) {
    for (smp_irk* k : list_entries<&smp_irk::list>(&hdev->identity_resolving_keys))
        if (k->addr_type == type && bacmp_eq(&k->bdaddr, ba)) return true;
    return false;
}

bool on_pending_list(hci_dev* hdev, const bdaddr_t* ba, u8 type) {
    return hci_pend_le_action_lookup(&hdev->pend_le_conns, ba, type) ||
           hci_pend_le_action_lookup(&hdev->pend_le_reports, ba, type);
}

void white_list_cmd(hci_request* req, u16 opcode, const bdaddr_t* ba, u8 type) {
    u8 cp[7];
    cp[0] = type;
    memcpy(cp + 1, ba, 6);
    hci_req_add(req, opcode, sizeof cp, cp);
}

// Brings the controller's white list in line with the devices wanted;
// the scan filter policy: 1 white list only, 0 every advertiser (the
// list is too small, or a device may use private addresses).
u8 update_white_list(hci_request* req) {
    hci_dev* hdev = req->hdev;
    unsigned used = 0;
    for (bdaddr_list_entry* e : list_entries_safe<&bdaddr_list_entry::list>(&hdev->le_white_list)) {
        if (on_pending_list(hdev, &e->bdaddr, e->bdaddr_type)) {
            ++used;
            continue;
        }
        // The host copy follows the controller's answers (hci_event.cpp).
        white_list_cmd(req, HCI_OP_LE_DEL_FROM_WHITE_LIST, &e->bdaddr, e->bdaddr_type);
    }
    list_link* const wanted[] = {&hdev->pend_le_conns, &hdev->pend_le_reports};
    for (list_link* list : wanted) {
        for (hci_conn_params* p : list_entries<&hci_conn_params::action>(list)) {
            if (hci_bdaddr_list_lookup(&hdev->le_white_list, &p->addr, p->addr_type)) continue;
            if (used >= hdev->le_white_list_size || has_irk(hdev, &p->addr, p->addr_type)) return 0x00;
            white_list_cmd(req, HCI_OP_LE_ADD_TO_WHITE_LIST, &p->addr, p->addr_type);
            ++used;
        }
    }
    return 0x01;
}

void update_background_scan_complete(hci_dev*, u8, u16) {}

}  // namespace

void hci_req_add_le_passive_scan(hci_request* req) {
    hci_dev* hdev = req->hdev;
    u8 own;
    if (hci_update_random_address(req, false, &own)) return;
    u8 policy = update_white_list(req);
    if (test_bit(HCI_PRIVACY, &hdev->dev_flags) && (hdev->le_features[0] & 0x80)) policy = static_cast<u8>(policy + 2);
    u8 cp[7];
    cp[0] = 0x00;  // passive
    put_le16(hdev->le_scan_interval, cp + 1);
    put_le16(hdev->le_scan_window, cp + 3);
    cp[5] = own;
    cp[6] = policy;
    hci_req_add(req, HCI_OP_LE_SET_SCAN_PARAM, sizeof cp, cp);
    const u8 enable[2] = {0x01, 0x01};
    hci_req_add(req, HCI_OP_LE_SET_SCAN_ENABLE, sizeof enable, enable);
}

void __hci_update_background_scan(hci_request* req) {
    hci_dev* hdev = req->hdev;
    if (!test_bit(HCI_UP, &hdev->flags) || test_bit(HCI_INIT, &hdev->flags)) return;
    static constexpr int not_now[] = {HCI_SETUP, HCI_CONFIG, HCI_AUTO_OFF, HCI_UNREGISTER};
    for (int bit : not_now)
        if (test_bit(bit, &hdev->dev_flags)) return;
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags) || hdev->discovery.state != DISCOVERY_STOPPED) return;
    hci_discovery_filter_clear(hdev);
    if (list_empty(&hdev->pend_le_conns) && list_empty(&hdev->pend_le_reports)) {
        if (test_bit(HCI_LE_SCAN, &hdev->dev_flags)) hci_req_add_le_scan_disable(req);
        return;
    }
    // A connection attempt owns the controller's initiator until it ends.
    if (hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING)) return;
    if (test_bit(HCI_LE_SCAN, &hdev->dev_flags)) hci_req_add_le_scan_disable(req);
    hci_req_add_le_passive_scan(req);
}

// Page scan is on while the controller is connectable, or while some
// device on the accept list has no link up, so that it can come in.
void __hci_update_page_scan(hci_request* req) {
    hci_dev* hdev = req->hdev;
    if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags) || !hdev_is_powered(hdev) || mgmt_powering_down(hdev)) return;
    bool page = test_bit(HCI_CONNECTABLE, &hdev->dev_flags);
    bdaddr_list_entry* b;
    list_for_each_entry(b, &hdev->whitelist, list) {
        if (page) break;
        const hci_conn* c = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &b->bdaddr);
        page = !c || (c->state != BT_CONN_CONNECTED && c->state != BT_CONN_CONFIG);
    }
    if (page == test_bit(HCI_PSCAN, &hdev->flags)) return;
    u8 scan = page ? SCAN_PAGE : 0;
    if (test_bit(HCI_DISCOVERABLE, &hdev->dev_flags)) scan |= SCAN_INQUIRY;
    hci_req_add(req, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
}

void hci_update_page_scan(hci_dev* hdev) {
    hci_request req;
    hci_req_init(&req, hdev);
    __hci_update_page_scan(&req);
    ignore_result(hci_req_run(&req, nullptr));
}

void hci_update_background_scan(hci_dev* hdev) {
    hci_request req;
    hci_req_init(&req, hdev);
    __hci_update_background_scan(&req);
    const int err = hci_req_run(&req, update_background_scan_complete);
    if (err && err != -ENODATA) bt_err("Failed to run HCI request: err %d\n", err);
}
