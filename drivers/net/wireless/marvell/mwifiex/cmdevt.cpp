// The command engine: a pool of command slots, the pending queue, one
// command with the card at a time under a 10 s timer; responses and
// events from the firmware; the station's command bodies and start-up
// sequence.
#include "11n_rxreorder.h"
#include "main.h"

#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/hexdump.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

// A fixed pool of command slots carries every firmware command built here. mwifiex_send_cmd takes
// a free slot, has a builder fill its body and queues it. mwifiex_exec_next_cmd moves one queued
// slot into curr_cmd and hands it to the card, and mwifiex_process_cmdresp matches the reply, runs
// its handler and returns the slot to the pool. A synchronous sender sleeps on cmd_wait_q and
// reads its result from cmd_wait_q_status, which the whole adapter shares. Events take a separate
// path through mwifiex_process_event, whose handlers often queue further commands.
int mwifiex_alloc_cmd_buffer(mwifiex_adapter_state* adapter) {
    auto* pool = static_cast<mwifiex_cmd_node*>(kcalloc(MWIFIEX_NUM_OF_CMD_BUFFER, sizeof(mwifiex_cmd_node), GFP_KERNEL));
    if (!pool) return -ENOMEM;
    // The pool is published before any buffer exists, so a failure halfway through the loop leaves
    // the slots made so far reachable for mwifiex_free_cmd_buffer. The zeroed allocation makes the
    // remaining slots' skb null, which that function skips.
    adapter->cmd_pool = pool;
    for (int i = 0; i < MWIFIEX_NUM_OF_CMD_BUFFER; i++) {
        // Room in front for the card's type word or interface header.
        pool[i].skb = alloc_skb(MWIFIEX_SIZE_OF_CMD_BUFFER + INTF_HEADER_LEN, GFP_KERNEL);
        if (!pool[i].skb) {
            pr_err("mwifiex: ALLOC_CMD_BUF: out of memory\n");
            return -1;
        }
        // mwifiex_exec_next_cmd later pushes the bus header into this reserved space, so the
        // command body never has to be moved. Without the reservation skb_push would run past the
        // start of the buffer.
        skb_reserve(pool[i].skb, INTF_HEADER_LEN);
    }
    for (int i = 0; i < MWIFIEX_NUM_OF_CMD_BUFFER; i++) mwifiex_insert_cmd_to_free_q(adapter, &pool[i]);
    return 0;
}

// Releases the buffers slot by slot through the pool array, so it does not matter which queue a
// slot is on. The three list heads are reset first because their entries are embedded in the
// memory about to be freed. A second call finds cmd_pool null and does nothing.
void mwifiex_free_cmd_buffer(mwifiex_adapter_state* adapter) {
    mwifiex_cmd_node* pool = adapter->cmd_pool;
    if (!pool) return;
    INIT_LIST_HEAD(&adapter->cmd_free_q);
    INIT_LIST_HEAD(&adapter->cmd_pending_q);
    INIT_LIST_HEAD(&adapter->scan_pending_q);
    for (int i = 0; i < MWIFIEX_NUM_OF_CMD_BUFFER; i++) {
        if (pool[i].skb) dev_kfree_skb_any(pool[i].skb);
        // A response buffer belongs to the bus layer, so it is handed back through cmd_resp_done
        // and not freed like the slot's own skb.
        if (pool[i].resp_buf) adapter->card_ops.cmd_resp_done(adapter, pool[i].resp_buf);
    }
    kfree(pool);
    adapter->cmd_pool = nullptr;
}

// The flag behind the condition is set before wake_up, because a woken waiter tests it again and
// would go back to sleep if it were still false. wait_q_enabled is left as it was, so a caller
// that keeps the slot in use must clear it to avoid completing it twice.
void mwifiex_complete_cmd(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node) {
    node->cmd_wait_q_woken = true;
    if (node->condition) *node->condition = true;
    if (adapter->cmd_wait_q_status == -ETIMEDOUT)
        pr_err("mwifiex: cmd timeout\n");
    else
        wake_up(&adapter->cmd_wait_q);
}

// Completion comes first because it needs the condition pointer that the following lines clear.
// The command buffer is only trimmed to length zero, since node->skb keeps it for the slot's next
// use, while a response buffer goes back to the bus layer. A null node is ignored.
void mwifiex_insert_cmd_to_free_q(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node) {
    if (!node) return;
    if (node->wait_q_enabled) mwifiex_complete_cmd(adapter, node);
    node->cmd_oid = 0;
    node->cmd_flag = 0;
    node->data_buf = nullptr;
    node->wait_q_enabled = 0;
    node->condition = nullptr;
    if (node->cmd_buf) {
        skb_trim(node->cmd_buf, 0);
        node->cmd_buf = nullptr;
    }
    if (node->resp_buf) {
        adapter->card_ops.cmd_resp_done(adapter, node->resp_buf);
        node->resp_buf = nullptr;
    }
    unsigned long flags;
    spin_lock_irqsave(&adapter->cmd_free_q_lock, flags);
    // Slots return at the tail and mwifiex_send_cmd takes them from the head, so the pool is used
    // in rotation and a slot just released is the last to be taken again.
    list_add_tail(&node->list, &adapter->cmd_free_q);
    spin_unlock_irqrestore(&adapter->cmd_free_q_lock, flags);
}

// Balances the atomic_inc in mwifiex_insert_cmd_to_pending_q, so it is meant for slots that were
// counted there. A slot whose preparation failed was never counted, and mwifiex_send_cmd returns
// it with mwifiex_insert_cmd_to_free_q instead.
void mwifiex_recycle_cmd_node(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node) {
    mwifiex_insert_cmd_to_free_q(adapter, node);
    atomic_dec(&adapter->cmd_pending);
}

void mwifiex_insert_cmd_to_pending_q(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node, bool add_tail) {
    auto* cmd = reinterpret_cast<mwifiex_fw_cmd_header*>(node->cmd_buf->data);
    if (!cmd) {
        pr_err("mwifiex: QUEUE_CMD: host_cmd is NULL\n");
        return;
    }
    // Leaving power save goes first.
    if (cmd->command == FWCMD_PS_MODE_ENH) {
        u16 action = get_le16(cmd->params);
        if ((action == 0x0002 || action == 0x00fe) && adapter->ps_state != PS_STATE_AWAKE) add_tail = false;
    }
    unsigned long flags;
    spin_lock_irqsave(&adapter->cmd_pending_q_lock, flags);
    if (add_tail)
        list_add_tail(&node->list, &adapter->cmd_pending_q);
    else
        list_add(&node->list, &adapter->cmd_pending_q);
    spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, flags);
    atomic_inc(&adapter->cmd_pending);
}

int mwifiex_wait_queue_complete(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node) {
    return mwifiex_wait_cmd_condition(adapter, node->condition);
}

// The slot may be back on the free queue (its condition cleared) before
// the waiter gets here, the command answered on the other processor: the
// waiter takes the condition from the slot before queueing it.
int mwifiex_wait_cmd_condition(mwifiex_adapter_state* adapter, const u8* cond) {
    // wait_event_timeout returns 0 only when the time ran out with the condition still false. In
    // that case everything outstanding is cancelled, not just this caller's command.
    long left = wait_event_timeout(adapter->cmd_wait_q, *cond, msecs_to_jiffies(MWIFIEX_SCAN_WAIT_MS));
    if (!left) {
        pr_err("mwifiex: cmd_wait_q terminated: %ld\n", left);
        mwifiex_cancel_all_pending_cmd(adapter);
        return -1;
    }
    // The status is taken and reset to 0 in one go, because handlers write it only for a command
    // with a waiter and the next waiter must not inherit an old error. A stored -ETIMEDOUT is
    // reported to the caller as -1.
    int status = adapter->cmd_wait_q_status;
    adapter->cmd_wait_q_status = 0;
    return status == -ETIMEDOUT ? -1 : status;
}

// Refuses early while the adapter cannot take a command, then claims a slot, builds the body at
// once in the caller's context and queues it. With sync set it sleeps until the reply, so response
// and event handlers here pass false: the engine cannot send the new command until they return.
// data_buf is also kept in the slot, and some reply handlers write through it, so for those
// commands it must stay valid until completion.
int mwifiex_send_cmd(mwifiex_bss_priv* priv, u16 cmd_no, u16 cmd_action, u32 cmd_oid, void* data_buf, bool sync) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (adapter->is_suspended) {
        pr_err("mwifiex: PREP_CMD: device in suspended state\n");
        return -1;
    }
    // While host sleep is being set up only its own configuration may go.
    if (adapter->hs_enabling && cmd_no != FWCMD_HS_CFG_ENH) {
        pr_err("mwifiex: PREP_CMD: host entering sleep state\n");
        return -1;
    }
    if (adapter->surprise_removed) {
        pr_err("mwifiex: PREP_CMD: card is removed\n");
        return -1;
    }
    if (adapter->is_cmd_timedout) {
        pr_err("mwifiex: PREP_CMD: FW is in bad state\n");
        return -1;
    }
    // During reset only the init command may pass. Its preparation in mwifiex_sta_prepare_cmd
    // moves the state on to READY, after which other commands are accepted again.
    if (adapter->hw_state == MWIFIEX_HW_STATUS_RESET && cmd_no != FWCMD_FUNC_INIT) {
        pr_err("mwifiex: PREP_CMD: FW in reset state\n");
        return -1;
    }
    mwifiex_cmd_node* node = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&adapter->cmd_free_q_lock, flags);
    if (!list_empty(&adapter->cmd_free_q)) {
        node = list_first_entry(&adapter->cmd_free_q, mwifiex_cmd_node, list);
        list_del(&node->list);
    }
    spin_unlock_irqrestore(&adapter->cmd_free_q_lock, flags);
    if (!node) {
        pr_err("mwifiex: GET_CMD_NODE: cmd node not available\n");
        pr_err("mwifiex: PREP_CMD: no free cmd node\n");
        return -1;
    }
    node->priv = priv;
    node->cmd_oid = cmd_oid;
    node->data_buf = data_buf;
    if (sync) {
        node->wait_q_enabled = 1;
        // The flag must be cleared before the slot is queued, because it still holds true from the
        // slot's previous synchronous use and the wait would otherwise end at once.
        node->cmd_wait_q_woken = false;
        node->condition = &node->cmd_wait_q_woken;
    }
    node->cmd_buf = node->skb;
    skb_trim(node->cmd_buf, 0);
    // Only these first 208 bytes start as zero. Several builders rely on that and set just a size
    // and a few fields. A builder with a longer body must write each later byte itself, because
    // mwifiex_exec_next_cmd only extends the length over them.
    memset(skb_put(node->cmd_buf, 208), 0, 208);
    auto* cmd = reinterpret_cast<mwifiex_fw_cmd_header*>(node->cmd_buf->data);
    cmd->command = cmd_no;
    cmd->result = 0;
    bool uap_cmd = cmd_no == FWCMD_UAP_SYS_CONFIG || cmd_no == FWCMD_UAP_BSS_START ||
                   cmd_no == FWCMD_UAP_BSS_STOP || cmd_no == FWCMD_UAP_STA_DEAUTH;
    bool ba_cmd = cmd_no == FWCMD_11N_ADDBA_REQ || cmd_no == FWCMD_11N_ADDBA_RSP ||
                  cmd_no == FWCMD_11N_DELBA;
    // The command number selects one builder, and whatever the earlier tests do not claim falls to
    // mwifiex_sta_prepare_cmd, which passes unknown numbers on to mwifiex_cfg_prepare_cmd. The
    // builder must set cmd->size, header included, since a size of 0 is refused when the command
    // is about to be sent.
    int ret = uap_cmd  ? mwifiex_uap_prepare_cmd(priv, cmd_no, cmd_action, cmd_oid, data_buf, cmd)
              : ba_cmd ? mwifiex_11n_prepare_cmd(priv, cmd_no, data_buf, cmd)
              : mwifiex_is_diag_cmd(cmd_no) ? mwifiex_diag_prepare_cmd(cmd_no, cmd_action, data_buf, cmd)
              : cmd_no == FWCMD_CHAN_REPORT_REQUEST
                  ? mwifiex_cmd_issue_chan_report_request(priv, cmd, static_cast<const mwifiex_radar_params*>(data_buf))
                  : mwifiex_sta_prepare_cmd(priv, cmd_no, cmd_action, cmd_oid, data_buf, cmd);
    if (ret) {
        pr_err("mwifiex: PREP_CMD: cmd %#x preparation failed\n", cmd_no);
        // The caller learns of this failure from the return value and never sleeps, so the wait is
        // switched off before the slot is released.
        node->wait_q_enabled = 0;
        mwifiex_insert_cmd_to_free_q(adapter, node);
        return -1;
    }
    // Scan commands go to the scan code's own queueing and return at once, even when sync is set.
    // That is why the FWCMD_SCAN reply branch clears wait_q_enabled before the slot is completed.
    if (cmd_no == FWCMD_SCAN || cmd_no == FWCMD_SCAN_EXT) {
        mwifiex_queue_scan_cmd(priv, node);
        return 0;
    }
    const u8* cond = node->condition;
    mwifiex_insert_cmd_to_pending_q(adapter, node, true);
    mwifiex_queue_main_work(adapter);
    if (sync) ret = mwifiex_wait_cmd_condition(adapter, cond);
    return ret;
}

// Sends at most one command. curr_cmd stays set from here until the reply, a failure or a
// cancellation, and a second call in between is refused. An empty queue is the ordinary idle case
// and returns 0.
int mwifiex_exec_next_cmd(mwifiex_adapter_state* adapter) {
    if (adapter->curr_cmd) {
        pr_err("mwifiex: EXEC_NEXT_CMD: cmd in processing\n");
        return -1;
    }
    unsigned long cflags, pflags;
    // The lock order is cmd_lock, then cmd_pending_q_lock, the same as in
    // mwifiex_cancel_all_pending_cmd. Taking them the other way round elsewhere could deadlock.
    spin_lock_irqsave(&adapter->cmd_lock, cflags);
    spin_lock_irqsave(&adapter->cmd_pending_q_lock, pflags);
    if (list_empty(&adapter->cmd_pending_q)) {
        spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, pflags);
        spin_unlock_irqrestore(&adapter->cmd_lock, cflags);
        return 0;
    }
    // The command is still on the queue at this point and stays there, so it can be sent once
    // EVENT_PS_AWAKE has set the state back to awake.
    if (adapter->ps_state != PS_STATE_AWAKE) {
        pr_err("mwifiex: %s: cannot send cmd in sleep state, this should not happen\n", "mwifiex_exec_next_cmd");
        spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, pflags);
        spin_unlock_irqrestore(&adapter->cmd_lock, cflags);
        return 0;
    }
    mwifiex_cmd_node* node = list_first_entry(&adapter->cmd_pending_q, mwifiex_cmd_node, list);
    list_del(&node->list);
    spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, pflags);
    spin_unlock_irqrestore(&adapter->cmd_lock, cflags);

    auto* cmd = reinterpret_cast<mwifiex_fw_cmd_header*>(node->cmd_buf->data);
    u16 cmd_code = cmd->command, cmd_size = cmd->size;
    // Any other command wakes the firmware from host sleep.
    if (adapter->hs_activated && cmd_code != FWCMD_HS_CFG_ENH) {
        adapter->hs_configured = false;
        adapter->hs_activated = false;
    }
    if (!cmd_size) {
        pr_err("mwifiex: DNLD_CMD: host_cmd is null or cmd size is 0, not sending\n");
        if (node->wait_q_enabled) adapter->cmd_wait_q_status = -1;
        mwifiex_recycle_cmd_node(adapter, node);
        return -1;
    }
    // The state turns to RESET while a shutdown command is being prepared, so the shutdown itself
    // has to be let through here. Commands already queued ahead of it are dropped at this test.
    // The main work is queued again so that the rest of the queue is still visited.
    if (adapter->hw_state == MWIFIEX_HW_STATUS_RESET && cmd_code != FWCMD_FUNC_SHUTDOWN &&
        cmd_code != FWCMD_FUNC_INIT) {
        pr_err("mwifiex: DNLD_CMD: FW in reset state, ignore cmd %#x\n", cmd_code);
        mwifiex_recycle_cmd_node(adapter, node);
        mwifiex_queue_main_work(adapter);
        return -1;
    }
    adapter->seq_num++;
    // The low byte is a running counter, the next four bits the interface number and the top four
    // its type. With counter 0x105, number 1 and type 2 the value is 0x05 | 0x0100 | 0x2000 =
    // 0x2105. mwifiex_process_cmdresp takes the interface from the same bits of the reply.
    cmd->seq_num = static_cast<u16>((adapter->seq_num & 0xff) | (node->priv->bss_num & 0xf) << 8 |
                                    (node->priv->bss_type & 0xf) << 12);
    spin_lock_irqsave(&adapter->cmd_lock, cflags);
    adapter->curr_cmd = node;
    spin_unlock_irqrestore(&adapter->cmd_lock, cflags);
    // The buffer was laid out with 208 bytes whatever the command needs, so its length is now
    // matched to cmd->size. A 14-byte command is trimmed, and a longer one is extended over bytes
    // its builder has already written.
    if (node->cmd_buf->len > cmd_size)
        skb_trim(node->cmd_buf, cmd_size);
    else if (node->cmd_buf->len < cmd_size)
        skb_put(node->cmd_buf, cmd_size - node->cmd_buf->len);
    int ret;
    if (adapter->iface_type == MWIFIEX_USB) {
        put_le32(skb_push(node->cmd_buf, 4), MWIFIEX_USB_TYPE_CMD);
        adapter->cmd_sent = true;
        ret = adapter->card_ops.host_to_card(adapter, MWIFIEX_USB_EP_CMD_EVENT, node->cmd_buf, nullptr);
        // The pull undoes the push whatever the transfer returned, so data points at the command
        // header again and the headroom is there for the slot's next use.
        skb_pull(node->cmd_buf, 4);
        // -EBUSY is not a failure here: the command counts as sent and the timer is started below.
        // Clearing cmd_buf keeps mwifiex_insert_cmd_to_free_q from trimming the buffer, while
        // node->skb still holds it for the slot.
        if (ret == -EBUSY) node->cmd_buf = nullptr;
    } else {
        skb_push(node->cmd_buf, INTF_HEADER_LEN);
        ret = adapter->card_ops.host_to_card(adapter, MWIFIEX_TYPE_CMD, node->cmd_buf, nullptr);
        skb_pull(node->cmd_buf, INTF_HEADER_LEN);
    }
    if (ret == -1) {
        pr_err("mwifiex: DNLD_CMD: host to card failed\n");
        if (adapter->iface_type == MWIFIEX_USB) adapter->cmd_sent = false;
        // The status is stored before the slot is recycled, since recycling wakes the waiter and
        // the waiter reads the status straight away. The same order is kept wherever a command
        // ends in error.
        if (node->wait_q_enabled) adapter->cmd_wait_q_status = -1;
        mwifiex_recycle_cmd_node(adapter, adapter->curr_cmd);
        spin_lock_irqsave(&adapter->cmd_lock, cflags);
        adapter->curr_cmd = nullptr;
        spin_unlock_irqrestore(&adapter->cmd_lock, cflags);
        adapter->num_cmd_h2c_fail++;
        return -1;
    }
    // A ring of the last five commands: after index 4 comes 0 again. It is more than a trace,
    // because mwifiex_process_cmdresp compares the reply's number with the entry at
    // last_cmd_index, so a command that is sent must be recorded here.
    adapter->last_cmd_index = static_cast<u16>((adapter->last_cmd_index + 1) % 5);
    adapter->last_cmd_id[adapter->last_cmd_index] = cmd_code;
    adapter->last_cmd_act[adapter->last_cmd_index] = get_le16(cmd->params);
    // The timer covers the time from a successful hand-over to the reply, and
    // mwifiex_process_cmdresp stops it. It is not started when host_to_card reports -1.
    mod_timer(&adapter->cmd_timer, jiffies + msecs_to_jiffies(MWIFIEX_TIMER_10S));
    return 0;
}

namespace {

// An answer to a scan command refused before its handler saw it: the scan
// goes on with its next command or ends, as after an error result (else it
// stays in process and every later scan and join is refused as busy).
void scan_answer_refused(mwifiex_adapter_state* adapter, mwifiex_bss_priv* priv) {
    if (priv && adapter->last_cmd_id[adapter->last_cmd_index] == FWCMD_SCAN) mwifiex_check_next_scan_command(priv);
}

}  // namespace

// Checks the reply in stages: a current command with a buffer, a complete header, a plausible
// size, then the response bit and the number of the command sent. Only then does the handler run,
// with curr_cmd still set so that it can reach the requester's data_buf. The slot is recycled
// after the handler, and its return value becomes the waiter's status.
int mwifiex_process_cmdresp(mwifiex_adapter_state* adapter) {
    del_timer_sync(&adapter->cmd_timer);
    mwifiex_cmd_node* node = adapter->curr_cmd;
    if (!node || !node->resp_buf) {
        pr_err("mwifiex: CMD_RESP: NULL curr_cmd, %#x\n", node ? 1u : 0u);
        return -1;
    }
    adapter->is_cmd_timedout = 0;
    skbuff* rskb = node->resp_buf;
    if (rskb->len < FW_CMD_HEADER_LEN) {
        pr_err("mwifiex: CMD_RESP: response of %u bytes\n", rskb->len);
        if (node->wait_q_enabled) adapter->cmd_wait_q_status = -1;
        // The interface is saved before the slot is released, because from then on another sender
        // may take the slot and write its own priv into it.
        mwifiex_bss_priv* requester = node->priv;
        mwifiex_recycle_cmd_node(adapter, node);
        adapter->curr_cmd = nullptr;
        scan_answer_refused(adapter, requester);
        return -1;
    }
    auto* resp = reinterpret_cast<mwifiex_fw_cmd_header*>(rskb->data);
    // The size the firmware states never reaches past what arrived.
    if (resp->size > rskb->len || resp->size < FW_CMD_HEADER_LEN) resp->size = static_cast<u16>(rskb->len);
    u16 seq = resp->seq_num;
    mwifiex_bss_priv* priv = mwifiex_get_priv_by_id(adapter, (seq >> 8) & 0xf, (seq >> 12) & 0xf);
    // An interface number or type that matches nothing falls back to an interface of any role, so
    // the handler does not start from a null priv for that reason.
    if (!priv) priv = mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY);
    u16 orig = resp->command;
    u16 cmdresp_no = orig & 0x0fff;
    resp->command = cmdresp_no;
    adapter->last_cmd_resp_index = static_cast<u16>((adapter->last_cmd_resp_index + 1) % 5);
    adapter->last_cmd_resp_id[adapter->last_cmd_resp_index] = orig;
    // An answer to another command than the one outstanding would run
    // that command's handler and leave this one's state (a scan's above
    // all) waiting for good: it is refused like one without the bit.
    const u16 sent = adapter->last_cmd_id[adapter->last_cmd_index] & 0x0fff;
    if (!(orig & FWCMD_RESPONSE_BIT) || cmdresp_no != sent) {
        if (!(orig & FWCMD_RESPONSE_BIT))
            pr_err("mwifiex: CMD_RESP: invalid cmd resp\n");
        else
            pr_err("mwifiex: CMD_RESP: answer %#x to command %#x\n", cmdresp_no, sent);
        if (node->wait_q_enabled) adapter->cmd_wait_q_status = -1;
        mwifiex_bss_priv* requester = node->priv;
        mwifiex_recycle_cmd_node(adapter, node);
        unsigned long flags;
        spin_lock_irqsave(&adapter->cmd_lock, flags);
        adapter->curr_cmd = nullptr;
        spin_unlock_irqrestore(&adapter->cmd_lock, flags);
        scan_answer_refused(adapter, requester);
        return -1;
    }
    int ret = mwifiex_process_sta_cmdresp(priv, cmdresp_no, resp);
    // During start-up one failing command ends the whole initialization. Otherwise the reply to
    // last_init_cmd, which mwifiex_sta_init_cmd sets for its final asynchronous command, marks the
    // firmware as ready.
    if (adapter->hw_state == MWIFIEX_HW_STATUS_INITIALIZING) {
        if (ret) {
            pr_err("mwifiex: %s: cmd %#x failed during initialization\n", "mwifiex_process_cmdresp", cmdresp_no);
            mwifiex_init_fw_complete(adapter);
            return -1;
        }
        if (adapter->last_init_cmd == cmdresp_no) adapter->hw_state = MWIFIEX_HW_STATUS_INIT_DONE;
    }
    // curr_cmd is read again instead of using node, so a command that was taken away in the
    // meantime, as mwifiex_cancel_pending_ioctl does, is not recycled a second time.
    if (adapter->curr_cmd) {
        if (adapter->curr_cmd->wait_q_enabled) adapter->cmd_wait_q_status = ret;
        mwifiex_recycle_cmd_node(adapter, adapter->curr_cmd);
        unsigned long flags;
        spin_lock_irqsave(&adapter->cmd_lock, flags);
        adapter->curr_cmd = nullptr;
        spin_unlock_irqrestore(&adapter->cmd_lock, flags);
    }
    return ret;
}

namespace {

// Scans parked or running go: a running one ends aborted for its requester.
void abort_scans(mwifiex_adapter_state* adapter) {
    // Parked scan commands are released even when no scan is running. The requests of the
    // interfaces are touched only when scan_processing was set, and each is cleared after it is
    // reported so that it cannot be completed twice.
    mwifiex_free_scan_pending(adapter);
    if (!adapter->scan_processing) return;
    adapter->scan_processing = false;
    for (mwifiex_bss_priv* priv : adapter->priv) {
        if (priv && priv->scan_request) {
            cfg80211_scan_done(priv->scan_request, true);
            priv->scan_request = nullptr;
        }
    }
}

}  // namespace

// Ends every wait with status -1 and empties the pending queue. The command already with the card
// stays in curr_cmd, because its reply may still come and has to find its slot.
// mwifiex_wait_cmd_condition calls this when a wait runs out.
void mwifiex_cancel_all_pending_cmd(mwifiex_adapter_state* adapter) {
    unsigned long cflags, flags;
    spin_lock_irqsave(&adapter->cmd_lock, cflags);
    if (adapter->curr_cmd && adapter->curr_cmd->wait_q_enabled) {
        adapter->cmd_wait_q_status = -1;
        mwifiex_complete_cmd(adapter, adapter->curr_cmd);
        // The waiter has been released, so the mark is removed. When the reply later recycles this
        // slot, nobody is completed for it again.
        adapter->curr_cmd->wait_q_enabled = 0;
    }
    spin_lock_irqsave(&adapter->cmd_pending_q_lock, flags);
    while (!list_empty(&adapter->cmd_pending_q)) {
        mwifiex_cmd_node* node = list_first_entry(&adapter->cmd_pending_q, mwifiex_cmd_node, list);
        list_del(&node->list);
        // The queue lock is dropped while the slot is recycled, since that takes the free queue's
        // lock and may wake a waiter. The loop then starts again from the head of the list, so
        // changes made in the meantime do no harm to the walk.
        spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, flags);
        if (node->wait_q_enabled) adapter->cmd_wait_q_status = -1;
        mwifiex_recycle_cmd_node(adapter, node);
        spin_lock_irqsave(&adapter->cmd_pending_q_lock, flags);
    }
    spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, flags);
    spin_unlock_irqrestore(&adapter->cmd_lock, cflags);
    abort_scans(adapter);
}

// After a command timeout: the command waited for is dropped (a late
// response then finds no current command), parked scans go, a running
// scan ends aborted.
void mwifiex_cancel_pending_ioctl(mwifiex_adapter_state* adapter) {
    unsigned long flags;
    spin_lock_irqsave(&adapter->cmd_lock, flags);
    // The slot is detached from curr_cmd under the lock and recycled after it, so only one path
    // can own it. A current command without a waiter is left in place.
    mwifiex_cmd_node* node = adapter->curr_cmd;
    if (node && node->wait_q_enabled) adapter->curr_cmd = nullptr;
    else node = nullptr;
    spin_unlock_irqrestore(&adapter->cmd_lock, flags);
    if (node) {
        adapter->cmd_sent = false;
        mwifiex_recycle_cmd_node(adapter, node);
    }
    abort_scans(adapter);
    adapter->cmd_wait_q_status = -1;
}

// The cause word holds the event id in its low 16 bits, the interface number in bits 16 to 19 and
// the type in bits 24 to 31. For example 0x01020008 is event 8 for number 2, type 1. The handlers
// read event_cause and event_skb from the adapter, so the cause is cut down to the id before the
// call and the buffer is given back only after it.
int mwifiex_process_event(mwifiex_adapter_state* adapter) {
    u32 cause = adapter->event_cause;
    adapter->last_event_index = static_cast<u16>((adapter->last_event_index + 1) % 5);
    adapter->last_event[adapter->last_event_index] = static_cast<u16>(cause);
    mwifiex_bss_priv* priv = mwifiex_get_priv_by_id(adapter, (cause >> 16) & 0xf, (cause >> 24) & 0xff);
    if (!priv) priv = mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY);
    adapter->event_cause = cause & 0xffff;
    int ret = priv->bss_role == MWIFIEX_BSS_ROLE_UAP ? mwifiex_process_uap_event(priv) : mwifiex_process_sta_event(priv);
    adapter->event_cause = 0;
    skbuff* skb = adapter->event_skb;
    adapter->event_skb = nullptr;
    adapter->card_ops.event_done(adapter, skb);
    return ret;
}

// ---- The station's command bodies ----

namespace {

// Writes the 4-byte header and returns where the value starts. len counts the value alone, so
// callers add 4 per element when they work out the command size.
u8* tlv(u8* p, u16 type, u16 len) {
    put_le16(p, type);
    put_le16(p + 2, len);
    return p + 4;
}

constexpr u16 TLV_TYPE_COUNTRY = 0x0007;

// The calibration text as bytes: each hexadecimal number (its low 8
// bits) where one starts, the scan then two characters on; blanks and
// any other characters skipped. -1 when the bytes would not fit.
int cfg_data_bytes(const u8* text, size_t len, u8* out, size_t room) {
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        if (!isxdigit(text[i])) {
            i++;
            continue;
        }
        size_t k = i;
        if (text[k] == '0' && k + 2 < len && (text[k + 1] | 0x20) == 'x' && isxdigit(text[k + 2])) k += 2;
        u32 v = 0;
        for (; k < len && isxdigit(text[k]); k++) v = v << 4 | static_cast<u32>(hex_to_bin(static_cast<char>(text[k])));
        if (n == room) return -1;
        out[n++] = static_cast<u8>(v);
        i += 2;
    }
    return static_cast<int>(n);
}

int cmd_cfg_data(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, const void* data_buf) {
    if (data_buf) return -ENOSYS;  // device-tree properties: no device tree here
    const firmware* cal = priv->adapter->cal_data;
    if (!cal) return -1;
    // The bytes are written straight into the command body, so the room is the whole buffer less
    // the header. mwifiex_sta_init_cmd sends this command only when calibration data has been
    // loaded.
    int n = cfg_data_bytes(cal->data, cal->size, cmd->params, MWIFIEX_SIZE_OF_CMD_BUFFER - FW_CMD_HEADER_LEN);
    if (n < 0) {
        pr_err("mwifiex: calibration data larger than a command\n");
        return -1;
    }
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + n);
    return 0;
}

int cmd_domain_info(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, u16 action) {
    const auto& d = priv->adapter->domain_reg;
    u8* b = cmd->params;
    put_le16(b, action);
    // The triplet count is capped so that the copy never reads past the table. A get, or a domain
    // without triplets, sends the action alone.
    const u8 n = d.no_of_triplet <= MWIFIEX_MAX_TRIPLET_802_11D ? d.no_of_triplet : MWIFIEX_MAX_TRIPLET_802_11D;
    if (action == FWACT_GET || !n) {
        cmd->size = FW_CMD_HEADER_LEN + 2;
        return 0;
    }
    u8* v = tlv(b + 2, TLV_TYPE_COUNTRY, static_cast<u16>(3 + 3 * n));
    memcpy(v, d.country_code, 3);
    memcpy(v + 3, d.triplet, 3 * n);
    // Action (2), element header (4), country code (3) and 3 bytes per triplet. Two triplets give
    // an element length of 9 and 15 bytes after the command header.
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + 2 + 4 + 3 + 3 * n);
    return 0;
}

// The firmware's answer to a domain: its triplets counted, its action known.
int ret_domain_info(mwifiex_fw_cmd_header* resp) {
    const u8* b = resp->params;
    if (resp->size < FW_CMD_HEADER_LEN + 2) return -1;
    u16 action = get_le16(b);
    if (resp->size >= FW_CMD_HEADER_LEN + 6) {
        u16 len = get_le16(b + 4);
        // The element's length covers the 3-byte country code and then the triplets, so a length
        // of 9 means two. The count is trusted only together with len >= 3, because a shorter
        // length makes the subtraction negative and the narrowed result meaningless.
        u8 n = static_cast<u8>((len - 3) / 3);
        if (len >= 3 && n > MWIFIEX_MAX_TRIPLET_802_11D) {
            pr_warn("mwifiex: 11D: invalid number of triplets %d returned\n", n);
            return -1;
        }
    }
    if (action >= 2) {
        pr_err("mwifiex: 11D: invalid action:%d\n", action);
        return -1;
    }
    return 0;
}

}  // namespace

// Fills the body for one command number and sets cmd->size to the full length, header included. A
// branch that writes only some of its fields relies on the zeroed start of the buffer for the
// rest. Several branches read data_buf without a null test, so their callers must supply it, with
// the type that the branch casts to.
int mwifiex_sta_prepare_cmd(mwifiex_bss_priv* priv, u16 cmd_no, u16 cmd_action, u32 cmd_oid, void* data_buf,
                            mwifiex_fw_cmd_header* cmd) {
    u8* b = cmd->params;
    switch (cmd_no) {
    case FWCMD_GET_HW_SPEC:
        cmd->size = 71;
        memcpy(b + 8, priv->curr_addr, 6);
        return 0;
    case FWCMD_GET_LOG:
        cmd->size = FW_CMD_HEADER_LEN + 76;
        return 0;
    case FWCMD_TX_RATE_QUERY:
        put_le16(b, 0);
        cmd->size = FW_CMD_HEADER_LEN + 2;
        // The old rate is dropped as soon as the query is prepared, and the reply's branch in
        // mwifiex_process_sta_cmdresp fills in the new one. Until then a reader sees 0.
        priv->tx_rate = 0;
        return 0;
    case FWCMD_RSSI_INFO:
        memset(b, 0, 32);
        put_le16(b, cmd_action);
        put_le16(b + 2, priv->data_avg_factor);
        put_le16(b + 4, priv->bcn_avg_factor);
        cmd->size = FW_CMD_HEADER_LEN + 32;
        // The stored readings are reset together when the request is built and come back together
        // from its reply. A failed request therefore leaves zeros, not old values.
        priv->data_rssi_last = priv->data_nf_last = priv->data_rssi_avg = priv->data_nf_avg = 0;
        priv->bcn_rssi_last = priv->bcn_nf_last = priv->bcn_rssi_avg = priv->bcn_nf_avg = 0;
        return 0;
    case FWCMD_MEF_CFG:
        return mwifiex_cmd_mef_cfg(cmd, static_cast<const mwifiex_ds_mef_cfg*>(data_buf));
    case FWCMD_COALESCE_CFG:
        return mwifiex_cmd_coalesce_cfg(cmd, static_cast<const mwifiex_ds_coalesce_cfg*>(data_buf));
    case FWCMD_VERSION_EXT:
        // The caller's record whole: the string selector and 128 bytes.
        if (data_buf)
            memcpy(b, data_buf, 129);
        else
            memset(b, 0, 129);
        cmd->size = FW_CMD_HEADER_LEN + 129;
        return 0;
    case FWCMD_DOMAIN_INFO:
        return cmd_domain_info(priv, cmd, cmd_action);
    case FWCMD_WMM_GET_STATUS:
        memset(b, 0, 92);
        cmd->size = FW_CMD_HEADER_LEN + 92;
        return 0;
    case FWCMD_CFG_DATA:
        return cmd_cfg_data(priv, cmd, data_buf);
    case FWCMD_BG_SCAN_QUERY:
        return mwifiex_cmd_802_11_bg_scan_query(cmd);
    case FWCMD_HS_CFG_ENH:
        // A null data_buf selects activation, which is how the EVENT_HS_ACT_REQ handler sends this
        // command whatever action it passes. mwifiex_ret_802_11_hs_cfg tells the two forms apart
        // by the action, 2 or 1, in the first two bytes.
        if (!data_buf) {  // activate what is configured
            put_le16(b, 2);
            put_le16(b + 2, 1);
        } else {
            const auto* hs = static_cast<const decltype(mwifiex_adapter_state::hs_cfg)*>(data_buf);
            put_le16(b, 1);
            put_le32(b + 2, hs->conditions);
            b[6] = hs->gpio;
            b[7] = hs->gap;
            // What answers ARP while the host sleeps; a cancel carries none.
            const mwifiex_adapter_state* a = priv->adapter;
            // The filter follows the 8 fixed bytes and lengthens the command by its own size. When
            // it is empty, too large or not wanted, control drops to the fixed size below.
            if (hs->conditions != HS_CFG_CANCEL && a->arp_filter_size >= 1 &&
                a->arp_filter_size <= MWIFIEX_ARP_FILTER_MAX) {
                memcpy(b + 8, a->arp_filter, a->arp_filter_size);
                cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + 8 + a->arp_filter_size);
                return 0;
            }
        }
        cmd->size = FW_CMD_HEADER_LEN + 8;
        return 0;
    case FWCMD_FUNC_INIT:
        // The state changes while the command is being built, not when it is answered.
        // mwifiex_exec_next_cmd lets init and shutdown through in the reset state, and the
        // sender's own test lets init through.
        if (priv->adapter->hw_state == MWIFIEX_HW_STATUS_RESET) priv->adapter->hw_state = MWIFIEX_HW_STATUS_READY;
        cmd->size = 8;
        return 0;
    case FWCMD_FUNC_SHUTDOWN:
        priv->adapter->hw_state = MWIFIEX_HW_STATUS_RESET;
        cmd->size = 8;
        return 0;
    case FWCMD_RECONFIGURE_TX_BUFF:
        // Action, buffer size, end port, reserved: only a set names a size.
        put_le16(b, cmd_action);
        if (cmd_action == FWACT_SET) put_le16(b + 2, *static_cast<u16*>(data_buf));
        cmd->size = 16;
        return 0;
    case FWCMD_PS_MODE_ENH: {
        // Action 0x00ff turns the modes in the bitmap on, 0x00fe turns them off and 0 reads them.
        // The size starts at 12 for header, action and bitmap, and each element adds its 4-byte
        // header and its value. Start-up's call with bitmap 0x10 gives 12 + 18 = 30, and 0x0001 as
        // well would make it 36.
        put_le16(b, cmd_action);
        u16 bitmap = static_cast<u16>(cmd_oid);
        put_le16(b + 2, bitmap);
        u16 size = 12;
        if (cmd_action == 0x00ff) {
            mwifiex_adapter_state* a = priv->adapter;
            u8* p = b + 4;
            if (bitmap & 0x0010) {
                u8* v = tlv(p, TLV_TYPE_PS_PARAM, 14);
                const u16 vals[7] = {a->null_pkt_interval, a->multiple_dtim, a->bcn_miss_time_out,
                                     a->local_listen_interval, a->adhoc_awake_period, a->enhanced_ps_mode,
                                     a->delay_to_ps};
                for (int i = 0; i < 7; i++) put_le16(v + 2 * i, vals[i]);
                p = v + 14;
                size = static_cast<u16>(size + 18);
            }
            if (bitmap & 0x0001) {
                u8* v = tlv(p, 0x0171, 2);
                put_le16(v, data_buf ? *static_cast<u16*>(data_buf) : 0);
                size = static_cast<u16>(size + 6);
            }
        } else if (cmd_action != 0x00fe && cmd_action != 0) {
            // A size of 0 marks an action this command does not support. mwifiex_exec_next_cmd
            // refuses to send it and gives a waiting caller -1.
            size = 0;
        }
        cmd->size = size;
        return 0;
    }
    case FWCMD_TX_RATE_CFG:
        put_le16(b, cmd_action);
        {
            // HR/DSSS, OFDM, 8 HT words; the VHT words from API 15 on:
            // the caller's, else those the interface keeps.
            u8* v = tlv(b + 4, 0x0153, 36);
            // The source must hold as many words as are copied, 18 for firmware API 15 and 10
            // otherwise. 18 words fill the 36-byte value exactly, and with 10 the last 16 bytes
            // stay zero.
            const u16* rates = data_buf ? static_cast<const u16*>(data_buf) : priv->bitmap_rates;
            memset(v, 0, 36);
            const int words = priv->adapter->fw_api_ver == 15 ? 18 : 10;
            for (int i = 0; i < words; i++) put_le16(v + 2 * i, rates[i]);
            // The first element ends at 4 + 4 + 36 = 44, where this one starts. Its 4 value bytes
            // stay zero, and the total with header is 60.
            v = tlv(b + 44, 0x0152, 4);
        }
        cmd->size = 60;
        return 0;
    case FWCMD_RF_TX_PWR:
        put_le16(b, cmd_action);
        cmd->size = 14;
        return 0;
    case FWCMD_IBSS_COALESCING_STATUS:
        put_le16(b, cmd_action);
        if (cmd_action == FWACT_SET) put_le16(b + 2, data_buf ? *static_cast<u16*>(data_buf) : 0);
        cmd->size = 24;
        return 0;
    case FWCMD_MAC_CONTROL:
        if (cmd_action != FWACT_SET) {
            pr_err("mwifiex: mac_control: only support set cmd\n");
            return -1;
        }
        put_le16(b, *static_cast<u16*>(data_buf));
        cmd->size = 12;
        return 0;
    // The body starts with query type, object id and value length. A get announces 128 bytes of
    // room and so measures 8 + 6 + 128 = 142, while a set carries one 16-bit value and measures
    // 16.
    case FWCMD_SNMP_MIB:
        put_le16(b + 2, static_cast<u16>(cmd_oid));
        if (cmd_action == FWACT_GET) {
            put_le16(b, 0);
            put_le16(b + 4, 128);
            cmd->size = 142;
        } else if (cmd_action == FWACT_SET) {
            put_le16(b, 1);
            put_le16(b + 4, 2);
            put_le16(b + 6, *static_cast<u16*>(data_buf));
            cmd->size = 16;
        } else {
            cmd->size = 14;
        }
        return 0;
    case FWCMD_AMSDU_AGGR_CTRL:
        put_le16(b, cmd_action);
        put_le16(b + 2, data_buf ? *static_cast<u16*>(data_buf) : 0);
        cmd->size = 14;
        return 0;
    case FWCMD_11N_CFG: {
        put_le16(b, cmd_action);
        if (const auto* ht = static_cast<const mwifiex_ds_11n_tx_cfg*>(data_buf)) {
            put_le16(b + 2, ht->tx_htcap);
            put_le16(b + 4, ht->tx_htinfo);
            // The third field is sent only to hardware that reported 11ac. Otherwise it stays zero
            // from the cleared buffer, and the command size is the same either way.
            if (priv->adapter->is_hw_11ac_capable) put_le16(b + 6, ht->misc_config);
        }
        cmd->size = 16;
        return 0;
    }
    case FWCMD_MAC_ADDRESS:
        put_le16(b, cmd_action);
        if (cmd_action == FWACT_SET) memcpy(b + 2, priv->curr_addr, 6);
        cmd->size = 16;
        return 0;
    case FWCMD_MGMT_FRAME_REG:
        put_le16(b, cmd_action);
        put_le32(b + 2, *static_cast<u32*>(data_buf));
        cmd->size = 14;
        return 0;
    case FWCMD_DEAUTHENTICATE:
        memcpy(b, data_buf, 6);
        put_le16(b + 6, 3);
        cmd->size = 16;
        return 0;
    case FWCMD_SCAN: {
        // data_buf is an array of two pointer-sized entries: the first points to the prepared
        // bytes, the second is a number stored in a pointer and is converted back here, never
        // followed.
        auto* sc = static_cast<const u8* const*>(data_buf);
        return mwifiex_cmd_802_11_scan(cmd, sc[0], reinterpret_cast<size_t>(sc[1]));
    }
    case FWCMD_ASSOCIATE:
        return mwifiex_cmd_802_11_associate(priv, cmd, static_cast<bss_descriptor*>(data_buf));
    case FWCMD_KEY_MATERIAL:
        return mwifiex_cmd_802_11_key_material(priv, cmd, cmd_action, cmd_oid,
                                               static_cast<mwifiex_ds_encrypt_key*>(data_buf));
    case FWCMD_TDLS_OPER:
        return mwifiex_cmd_tdls_oper(priv, cmd, static_cast<const mwifiex_tdls_oper_req*>(data_buf));
    case FWCMD_11AC_CFG:
        return mwifiex_cmd_11ac_cfg(priv, cmd, cmd_action, static_cast<const mwifiex_11ac_vht_cfg*>(data_buf));
    case FWCMD_REMAIN_ON_CHAN:
        memcpy(b, data_buf, 10);
        cmd->size = FW_CMD_HEADER_LEN + 10;
        return 0;
    default:
        return mwifiex_cfg_prepare_cmd(priv, cmd_no, cmd_action, data_buf, cmd);
    }
}

// Copies what the firmware reports about the hardware into the adapter: bands, antennas, 11n and
// 11ac capabilities, address and region. The first 63 bytes sit at fixed offsets, hence the length
// test ahead of any read, and tagged elements may follow. Later start-up commands depend on the
// result, for example on fw_api_ver in FWCMD_TX_RATE_CFG.
int mwifiex_ret_get_hw_spec(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (resp->size < FW_CMD_HEADER_LEN + 63) {
        pr_err("mwifiex: GET_HW_SPEC: response of %u bytes\n", resp->size);
        return -1;
    }
    const u8* b = resp->params;
    adapter->fw_cap_info = get_le32(b + 34);
    // Bits 8 to 11 and 13 of the word are the bands, moved down by 8: 0x0f00 gives 0x0f. If none
    // is set, the card is treated as 802.11b only.
    if (adapter->fw_cap_info & 0x2f00)
        adapter->fw_bands = adapter->config_bands = static_cast<u8>((adapter->fw_cap_info >> 8) & 0x2f);
    else
        adapter->fw_bands = adapter->config_bands = BAND_B;
    // The first match decides the ad-hoc defaults: A before GN, GN before G, and B for the rest.
    // BAND_AN is added here when both A and GN are present, and only a card with A starts on
    // channel 36 instead of 6.
    if (adapter->fw_bands & BAND_A) {
        if (adapter->fw_bands & BAND_GN) {
            adapter->config_bands |= BAND_AN;
            adapter->fw_bands |= BAND_AN;
            adapter->adhoc_start_band = BAND_A | BAND_AN;
            adapter->adhoc_11n_enabled = true;
        } else {
            adapter->adhoc_start_band = BAND_A;
        }
        priv->adhoc_channel = 36;
    } else if (adapter->fw_bands & BAND_GN) {
        adapter->adhoc_start_band = BAND_G | BAND_B | BAND_GN;
        priv->adhoc_channel = 6;
        adapter->adhoc_11n_enabled = true;
    } else if (adapter->fw_bands & BAND_G) {
        adapter->adhoc_start_band = BAND_G | BAND_B;
        priv->adhoc_channel = 6;
    } else {
        adapter->adhoc_start_band = BAND_B;
        priv->adhoc_channel = 6;
    }
    adapter->fw_release_number = get_le32(b + 18);
    // The API version is the third byte of the release number, so 0x000E0010 gives 14. An API_REV
    // element with id 2 further down replaces it.
    adapter->fw_api_ver = static_cast<u8>((adapter->fw_release_number >> 16) & 0xff);
    adapter->number_of_antenna = get_le16(b + 16);
    u32 vht = get_le32(b + 55);
    if (vht) {
        adapter->is_hw_11ac_capable = true;
        adapter->hw_dot_11ac_dev_cap = vht;
        // The hw_ copy keeps the word as reported. The usr_ copies drop bits 11 and 16 to 20, and
        // it is these that the VHT elements of an association are built from.
        adapter->usr_dot_11ac_dev_cap_bg = adapter->usr_dot_11ac_dev_cap_a = vht & 0xffe0f7ff;
        adapter->hw_dot_11ac_mcs_support = adapter->usr_dot_11ac_mcs_support = get_le32(b + 59);
    } else {
        adapter->is_hw_11ac_capable = false;
    }
    // The TLVs after the fixed part, each bounded by what the response holds.
    int left = resp->size - FW_CMD_HEADER_LEN - 63;
    const u8* p = b + 63;
    while (left > 4) {
        u16 type = get_le16(p), len = get_le16(p + 2);
        // The length comes from the firmware, so it is tested against what is left before the
        // value is read, and an element that claims more ends the walk. An element of length 4
        // uses 8 bytes, so 12 bytes left become 4 and the loop stops.
        if (len > left - 4) {
            pr_warn("mwifiex: GET_HW_SPEC: TLV %#x of %u bytes past the response\n", type, len);
            break;
        }
        if (type == TLV_TYPE_API_REV && len >= 4) {
            u16 api_id = get_le16(p + 4);
            if (api_id == 1) {
                adapter->key_api_major_ver = p[6];
                adapter->key_api_minor_ver = p[7];
            } else if (api_id == 2) {
                adapter->fw_api_ver = p[6];
            } else {
                pr_warn("mwifiex: Unknown api_id: %d\n", api_id);
            }
        } else if (type != TLV_TYPE_API_REV) {
            pr_warn("mwifiex: Unknown GET_HW_SPEC TLV type: %#x\n", type);
        }
        p += len + 4;
        left -= len + 4;
    }
    memcpy(adapter->perm_addr, b + 8, 6);
    adapter->region_code = get_le16(b + 14);
    switch (adapter->region_code) {
    case 0x10: case 0x20: case 0x30: case 0x32: case 0x40: case 0x41: case 0xff:
        break;
    default:
        // A code outside the list is replaced by 0x10, which mwifiex_11d_code_2_region maps to "US
        // ". The code 0xff is kept, though that table has no entry for it.
        adapter->region_code = 0x10;
    }
    adapter->hw_dot_11n_dev_cap = get_le32(b + 38);
    adapter->hw_dev_mcs_support = adapter->user_dev_mcs_support = b[42];
    if (adapter->card_ops.end_port_update) adapter->card_ops.end_port_update(adapter, get_le16(b + 43));
    // This has to come after the element walk, because an API_REV element may have changed
    // fw_api_ver.
    adapter->scan_chan_gap_enabled = adapter->fw_api_ver == 15;
    return 0;
}

namespace {

// The firmware's statistics: 18 counters, a reserved word after the 12th.
int ret_get_log(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp) {
    mwifiex_cmd_node* node = priv->adapter->curr_cmd;
    // The result goes straight into the record the requester passed as data_buf, which is
    // reachable because curr_cmd is cleared only after the handler. Without such a record the
    // reply is dropped and counts as success.
    auto* log = node ? static_cast<mwifiex_ds_get_stats*>(node->data_buf) : nullptr;
    if (!log) return 0;
    if (resp->size < FW_CMD_HEADER_LEN + 76) return -1;
    u32* out = reinterpret_cast<u32*>(log);
    // 19 words are read and 18 stored, so 76 bytes must have arrived. Word 11 goes to out[11],
    // word 12 is skipped and word 13 goes to out[12], which means the record must be 18
    // consecutive u32 counters.
    for (int i = 0, k = 0; i < 19; i++)
        if (i != 12) out[k++] = get_le32(resp->params + 4 * i);
    return 0;
}

}  // namespace

// Takes a checked response and applies it to the interface or adapter. resp->size is at least the
// header length and never more than what arrived, so each branch only has to test for the body
// bytes it reads. The return value becomes the status of a waiting sender, and during
// initialization a non-zero one aborts start-up.
int mwifiex_process_sta_cmdresp(mwifiex_bss_priv* priv, u16 cmdresp_no, mwifiex_fw_cmd_header* resp) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (resp->result) {
        pr_err("mwifiex: CMD_RESP: cmd %#x error, result=%#x\n", cmdresp_no, resp->result);
        if (cmdresp_no == FWCMD_PS_MODE_ENH && resp->size >= FW_CMD_HEADER_LEN + 4) {
            const u16 action = get_le16(resp->params), bitmap = get_le16(resp->params + 2);
            pr_err("mwifiex: PS_MODE_ENH cmd failed: result=0x%x action=0x%X\n", resp->result, action);
            // An ad-hoc network refused power save: the interface stays awake.
            if (action == 0x00ff && (bitmap & 0x0010) && priv->bss_mode == NL80211_IFTYPE_ADHOC)
                adapter->ps_mode = MWIFIEX_802_11_POWER_MODE_CAM;
        }
        // A refused scan ends: its parked commands go, and it is over,
        // aborted, for whoever asked.
        if (cmdresp_no == FWCMD_SCAN || cmdresp_no == FWCMD_SCAN_EXT) {
            mwifiex_free_scan_pending(adapter);
            mwifiex_scan_end(priv, true);
        }
        if (cmdresp_no == FWCMD_AD_HOC_START || cmdresp_no == FWCMD_AD_HOC_JOIN)
            mwifiex_cfg_cmdresp(priv, cmdresp_no, resp);
        // A refused command never reaches the switch below, so the handlers there may take it that
        // the firmware accepted the request.
        return -1;
    }
    const u8* b = resp->params;
    switch (cmdresp_no) {
    case FWCMD_GET_HW_SPEC:
        return mwifiex_ret_get_hw_spec(priv, resp);
    case FWCMD_SCAN: {
        int ret = mwifiex_ret_802_11_scan(priv, resp);
        // The sender of a scan command did not wait, so no status is stored and no one is woken
        // for it when the slot is recycled.
        if (adapter->curr_cmd) adapter->curr_cmd->wait_q_enabled = 0;
        return ret;
    }
    case FWCMD_ASSOCIATE:
        return mwifiex_ret_802_11_associate(priv, resp);
    case FWCMD_DEAUTHENTICATE:
        adapter->num_cmd_deauth++;
        // The connection is reset only if the reply names the network the interface is on now. A
        // late answer about an earlier one is counted but changes nothing else.
        if (resp->size >= FW_CMD_HEADER_LEN + 6 && !memcmp(b, priv->curr_bss_params.mac_address, 6))
            mwifiex_reset_connect_state(priv, 3);
        return 0;
    case FWCMD_RF_TX_PWR:
        if (resp->size >= FW_CMD_HEADER_LEN + 6) {
            priv->tx_power_level = static_cast<u8>(get_le16(b + 2));
            if (get_le16(b) == FWACT_GET) {
                priv->max_tx_power_level = b[4];
                priv->min_tx_power_level = b[5];
            }
        }
        return 0;
    case FWCMD_RECONFIGURE_TX_BUFF:
        if (resp->size >= FW_CMD_HEADER_LEN + 6) {
            // The size is rounded down to a multiple of 256: 2300 / 256 is 8, which gives 2048.
            // curr_tx_buf_size keeps this value as the ceiling when EVENT_AMSDU_AGGR_CTRL later
            // lowers tx_buf_size.
            adapter->tx_buf_size = static_cast<u16>(get_le16(b + 2) / 256 * 256);
            adapter->curr_tx_buf_size = adapter->tx_buf_size;
            mwifiex_11n_set_amsdu_prio(adapter);
            if (adapter->card_ops.end_port_update) adapter->card_ops.end_port_update(adapter, get_le16(b + 4));
        }
        return 0;
    case FWCMD_MAC_ADDRESS:
        if (resp->size >= FW_CMD_HEADER_LEN + 8) memcpy(priv->curr_addr, b + 2, 6);
        return 0;
    case FWCMD_UAP_BSS_START:
        adapter->tx_lock_flag = adapter->pps_uapsd_mode = false;
        priv->bss_started = true;
        return 0;
    case FWCMD_UAP_BSS_STOP:
        priv->bss_started = false;
        return 0;
    case FWCMD_11N_ADDBA_REQ:
    case FWCMD_11N_ADDBA_RSP:
    case FWCMD_11N_DELBA:
        return mwifiex_11n_cmdresp(priv, cmdresp_no, resp);
    case FWCMD_MAC_REG_ACCESS:
    case FWCMD_BBP_REG_ACCESS:
    case FWCMD_RF_REG_ACCESS:
    case FWCMD_PMIC_REG_ACCESS:
    case FWCMD_CAU_REG_ACCESS:
    case FWCMD_EEPROM_ACCESS:
        return mwifiex_diag_cmdresp(priv, cmdresp_no, resp);
    case FWCMD_TDLS_OPER:
        return mwifiex_ret_tdls_oper(priv, resp);
    case FWCMD_GET_LOG:
        return ret_get_log(priv, resp);
    case FWCMD_TX_RATE_QUERY:
        if (resp->size < FW_CMD_HEADER_LEN + 2) return -1;
        priv->tx_rate = b[0];
        priv->tx_htinfo = b[1];
        if (!priv->is_data_rate_auto) priv->data_rate = mwifiex_index_to_data_rate(priv, b[0], b[1]);
        return 0;
    case FWCMD_RSSI_INFO: {
        if (resp->size < FW_CMD_HEADER_LEN + 22) return -1;
        // From body offset 6, in this order.
        s16* const into[] = {&priv->data_rssi_last, &priv->data_nf_last, &priv->data_rssi_avg, &priv->data_nf_avg,
                             &priv->bcn_rssi_last,  &priv->bcn_nf_last,  &priv->bcn_rssi_avg,  &priv->bcn_nf_avg};
        // Eight 16-bit values from offset 6 end at byte 22, the length tested above. They are
        // converted to signed because signal and noise levels are negative numbers.
        for (int i = 0; i < 8; ++i) *into[i] = static_cast<s16>(get_le16(b + 6 + 2 * i));
        // After a signal event the thresholds follow the signal: the side
        // that fired moves by the hysteresis from the average.
        if (priv->subsc_evt_rssi_state) {
            auto abs8 = [](s32 v) { return static_cast<u8>(v < 0 ? -v : v); };
            mwifiex_ds_subscribe_evt& e = priv->async_subsc_evt;
            const s32 avg = priv->bcn_rssi_avg, hyst = static_cast<s32>(priv->cqm_rssi_hyst);
            // The request is kept in the interface and not on the stack, because the command is
            // sent without waiting and its slot holds a pointer to it. The initializer goes by
            // position, so it depends on the order of the members.
            e = mwifiex_ds_subscribe_evt{2, EVT_BCN_RSSI_LOW | EVT_BCN_RSSI_HIGH, 0, 1, 0, 1};
            // Thresholds are sent as magnitudes. With a threshold of -70 and a hysteresis of 4, a
            // low event at an average of -72 sets low to 76 and high to 70. A high event at -60
            // sets low to 70 and high to 56.
            if (priv->subsc_evt_rssi_state == 1) {
                e.low_rssi = abs8(avg - hyst);
                e.high_rssi = abs8(priv->cqm_rssi_thold);
            } else {
                e.low_rssi = abs8(priv->cqm_rssi_thold);
                e.high_rssi = abs8(avg + hyst);
            }
            // The state is cleared so that an ordinary signal query does not move the thresholds
            // again. The send must not wait, as the reply being handled still occupies curr_cmd
            // and nothing else can go out before it is released.
            priv->subsc_evt_rssi_state = 0;
            return mwifiex_send_cmd(priv, FWCMD_SUBSCRIBE_EVENT, FWACT_SET, 0, &e, false);
        }
        return 0;
    }
    case FWCMD_VERSION_EXT: {
        u32 have = resp->size - FW_CMD_HEADER_LEN;
        if (have < 1) return -1;
        // One byte of the reply is the selector and the rest is text, cut at 128 bytes.
        // version_str therefore needs room for 129 with the terminator.
        u32 n = have - 1 < 128 ? have - 1 : 128;
        memcpy(priv->version_str, b + 1, n);
        priv->version_str[n] = 0;
        // The caller's record: the selector and the string bytes.
        if (adapter->curr_cmd && adapter->curr_cmd->data_buf) memcpy(adapter->curr_cmd->data_buf, b, 1 + n);
        return 0;
    }
    case FWCMD_IBSS_COALESCING_STATUS: {
        // An ad-hoc network we merged into: its BSSID, beacon period and
        // protection from now on.
        if (resp->size < FW_CMD_HEADER_LEN + 16 || get_le16(b) == FWACT_SET) return 0;
        static constexpr u8 zero[6] = {};
        const u8* bssid = b + 4;
        if (!memcmp(bssid, zero, 6)) {
            pr_warn("mwifiex: new BSSID is NULL\n");
            return 0;
        }
        // The details are taken over only when the BSSID differs from the current one, so a
        // repeated report of the same network leaves the ad-hoc state alone.
        if (memcmp(priv->curr_bss_params.mac_address, bssid, 6)) {
            memcpy(priv->curr_bss_params.mac_address, bssid, 6);
            priv->curr_bss_params.beacon_period = get_le16(b + 10);
            priv->curr_bss_params.erp_flags = b[14];
            priv->adhoc_state = ADHOC_COALESCED;
        }
        return 0;
    }
    case FWCMD_HS_CFG_ENH:
        return mwifiex_ret_802_11_hs_cfg(priv, resp);
    case FWCMD_KEY_MATERIAL: {
        // A group key the firmware took: the network's keys are complete.
        // The key information follows the peer, index and type in the
        // newer format, the type alone in the older one.
        const u32 info_at = adapter->key_api_major_ver == 2 ? 14 : 8;
        if (resp->size >= FW_CMD_HEADER_LEN + info_at + 2 && get_le16(b) == FWACT_SET &&
            (get_le16(b + info_at) & 0x0001)) {
            priv->wpa_is_gtk_set = true;
            priv->scan_block = false;
        }
        return 0;
    }
    case FWCMD_PS_MODE_ENH:
        return mwifiex_ret_enh_power_mode(priv, resp,
                                          adapter->curr_cmd ? static_cast<u32*>(adapter->curr_cmd->data_buf) : nullptr);
    case FWCMD_DOMAIN_INFO:
        return ret_domain_info(resp);
    case FWCMD_WMM_GET_STATUS:
        return mwifiex_ret_wmm_get_status(priv, b, resp->size - FW_CMD_HEADER_LEN);
    case FWCMD_BG_SCAN_QUERY:
        return mwifiex_ret_802_11_scan(priv, resp);
    default:
        return mwifiex_cfg_cmdresp(priv, cmdresp_no, resp);
    }
}

// The firmware's answer to a power-save mode command: automatic deep
// sleep on or off, U-APSD/PPS ended with power save, and the mode a get
// reports (1 power save, 0 awake) into the caller's record.
int mwifiex_ret_enh_power_mode(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp, u32* pm_cfg) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (resp->size < FW_CMD_HEADER_LEN + 4) return -1;
    const u16 action = get_le16(resp->params), bitmap = get_le16(resp->params + 2);
    switch (action) {
    case 0x00ff:
        if (bitmap & 0x0001) adapter->is_deep_sleep = true;
        break;
    case 0x00fe:
        if (bitmap & 0x0001) adapter->is_deep_sleep = false;
        if ((bitmap & 0x0010) && adapter->sleep_period) adapter->tx_lock_flag = adapter->pps_uapsd_mode = false;
        break;
    case 0x0000: {
        const bool psp = bitmap & 0x0010;
        adapter->ps_mode = psp ? MWIFIEX_802_11_POWER_MODE_PSP : MWIFIEX_802_11_POWER_MODE_CAM;
        if (pm_cfg) *pm_cfg = psp;
        break;
    }
    }
    return 0;
}

// Host sleep as the firmware confirmed it: on USB its answer to the
// configuration is the activation; a cancel ends it.
int mwifiex_ret_802_11_hs_cfg(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (resp->size < FW_CMD_HEADER_LEN + 8) return -1;
    const u8* b = resp->params;
    u16 action = get_le16(b);
    u32 conditions = get_le32(b + 2);
    bool usb = adapter->iface_type == MWIFIEX_USB;
    if (action == 2 && !usb) {
        mwifiex_hs_activated_event(priv, true);
        return 0;
    }
    if (conditions != HS_CFG_CANCEL) {
        // hs_configured must be set before the activation below, because
        // mwifiex_hs_activated_event ignores an activation while it is false.
        adapter->hs_configured = true;
        if (usb) mwifiex_hs_activated_event(priv, true);
    } else {
        adapter->hs_configured = false;
        if (adapter->hs_activated) mwifiex_hs_activated_event(priv, false);
    }
    return 0;
}

// Frames held for a hole must wait while the host sleeps.
void mwifiex_hs_activated_event(mwifiex_bss_priv* priv, bool activated) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (!activated) {
        adapter->hs_activated = false;
        return;
    }
    if (!adapter->hs_configured) return;
    adapter->hs_activated = true;
    for (mwifiex_bss_priv* p : adapter->priv) {
        if (!p) continue;
        unsigned long flags;
        spin_lock_irqsave(&p->rx_reorder_tbl_lock, flags);
        mwifiex_rx_reorder_tbl* t;
        // The flag is put on every reorder table of every interface, each list under its own lock,
        // so it reaches the sessions that exist at this moment.
        list_for_each_entry(t, &p->rx_reorder_tbl_ptr, list) t->flags |= RXREOR_FORCE_NO_DROP;
        spin_unlock_irqrestore(&p->rx_reorder_tbl_lock, flags);
    }
    // The flag is raised before the wake-up, so a waiter that tests it on waking finds it already
    // true.
    adapter->hs_activate_wait_q_woken = true;
    wake_up(&adapter->hs_activate_wait_q);
}

namespace {

// A TDLS event: after the event id, its type (16-bit), the peer (6
// bytes) and a reason (16-bit), all of which must have arrived. Only a
// peer the interface holds a link with is acted on; this driver sets up
// no links of its own, so a teardown names a peer it does not know.
int tdls_event(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    // The buffer no longer contains the 4-byte event id, so it is added back for the comparison: a
    // minimum of 14 means 10 bytes after the id. With no buffer at all the length is 0 and the
    // event is refused.
    u32 len = adapter->event_skb ? adapter->event_skb->len + 4 : 0;  // with the event id
    if (len < 4 + 2 + 6 + 2) {
        pr_err("mwifiex: Invalid event length!\n");
        return -1;
    }
    const u8* peer = adapter->event_body + 2;
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    bool known = mwifiex_get_sta_entry(priv, peer);
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    if (!known) {
        pr_err("mwifiex: cannot get sta entry!\n");
        return -1;
    }
    // The peer tore the link down: the wireless core asks for its teardown.
    if (get_le16(adapter->event_body) == 3 && priv->netdev)
        cfg80211_tdls_oper_request(priv->netdev, peer, 2, get_le16(adapter->event_body + 8), GFP_KERNEL);
    return 0;
}

}  // namespace

// Acts on one event whose id is already stripped of its interface bits. Commands sent from here
// never wait for their answers; the work goes on in the matching branch of
// mwifiex_process_sta_cmdresp. An unknown event is logged and returns 0.
int mwifiex_process_sta_event(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    u32 cause = adapter->event_cause;
    switch (cause) {
    case EVENT_DEAUTHENTICATED:
    case EVENT_DISASSOCIATED:
        // A WPS exchange ends with the AP sending us away: the session
        // joins again with its new credentials.
        if (priv->wps_session) return 0;
        [[fallthrough]];
    case EVENT_LINK_LOST:
        (cause == EVENT_LINK_LOST ? adapter->num_evt_link_lost
         : cause == EVENT_DEAUTHENTICATED ? adapter->num_evt_deauth
                                          : adapter->num_evt_disassoc)++;
        // The reason comes from the first two bytes of the event body. An interface that is no
        // longer connected has nothing to reset, so a repeated event only raises its counter.
        if (priv->media_connected) mwifiex_reset_connect_state(priv, get_le16(adapter->event_body));
        return 0;
    case EVENT_LINK_SENSED:
        if (priv->netdev) {
            if (!netif_carrier_ok(priv->netdev)) netif_carrier_on(priv->netdev);
            mwifiex_wake_up_net_dev_queue(priv->netdev, priv->adapter);
        }
        return 0;
    case EVENT_PS_AWAKE:
        adapter->tx_lock_flag = false;
        // mwifiex_exec_next_cmd sends only in this state, so this line opens the command path
        // again. The wake-up request and its timer are ended along with it, as the card has
        // answered.
        adapter->ps_state = PS_STATE_AWAKE;
        adapter->wakeup_dev_req = adapter->wakeup_tries = false;
        del_timer_sync(&adapter->wakeup_timer);
        return 0;
    case EVENT_PS_SLEEP:
        // Confirmed by the main loop once nothing is in flight.
        adapter->ps_state = PS_STATE_PRE_SLEEP;
        return 0;
    case EVENT_REMAIN_ON_CHAN_EXPIRED:
        if (priv->roc_cookie) {
            cfg80211_remain_on_channel_expired(&priv->wdev, priv->roc_cookie, priv->roc_chan, GFP_ATOMIC);
            priv->roc_cookie = 0;
            priv->roc_chan = nullptr;
        }
        return 0;
    case EVENT_TDLS_GENERIC_EVENT:
        return tdls_event(priv);
    case EVENT_TX_STATUS_REPORT:
        mwifiex_parse_tx_status_event(priv);
        return 0;
    case EVENT_HS_ACT_REQ:
        return mwifiex_send_cmd(priv, FWCMD_HS_CFG_ENH, FWACT_GET, 0, nullptr, false);
    case EVENT_WMM_STATUS_CHANGE:
        return mwifiex_send_cmd(priv, FWCMD_WMM_GET_STATUS, FWACT_GET, 0, nullptr, false);
    case EVENT_DUMMY_HOST_WAKEUP_SIGNAL:
        pr_err("mwifiex: invalid EVENT: DUMMY_HOST_WAKEUP_SIGNAL, ignore it\n");
        return 0;
    case EVENT_MIC_ERR_MULTICAST:
    case EVENT_MIC_ERR_UNICAST:
        if (priv->netdev)
            cfg80211_michael_mic_failure(priv->netdev, priv->curr_bss_params.mac_address,
                                         cause == EVENT_MIC_ERR_MULTICAST ? 0 : 1, -1, nullptr, GFP_KERNEL);
        return 0;
    case EVENT_DEEP_SLEEP_AWAKE:
        if (adapter->card_ops.fw_wake_done) adapter->card_ops.fw_wake_done(adapter);
        adapter->is_deep_sleep = false;
        return 0;
    case EVENT_ADHOC_BCN_LOST:
        // The network's beacons stopped: nothing queued for it goes now.
        mwifiex_wmm_clean(priv);
        if (priv->netdev) {
            mwifiex_stop_net_dev_queue(priv->netdev, priv->adapter);
            if (netif_carrier_ok(priv->netdev)) netif_carrier_off(priv->netdev);
        }
        return 0;
    case EVENT_RSSI_LOW:
    case EVENT_RSSI_HIGH:
        if (priv->netdev)
            cfg80211_cqm_rssi_notify(priv->netdev, cause == EVENT_RSSI_LOW ? 0 : 1, GFP_KERNEL);
        {
            int ret = mwifiex_send_cmd(priv, FWCMD_RSSI_INFO, FWACT_GET, 0, nullptr, false);
            // 1 stands for a low event and 2 for a high one. The FWCMD_RSSI_INFO reply reads this
            // to decide which threshold to move, so the new thresholds are worked out from a fresh
            // average.
            priv->subsc_evt_rssi_state = cause == EVENT_RSSI_LOW ? 1 : 2;
            return ret;
        }
    case EVENT_IBSS_COALESCED:
        return mwifiex_send_cmd(priv, FWCMD_IBSS_COALESCING_STATUS, FWACT_GET, 0, nullptr, false);
    case EVENT_AMSDU_AGGR_CTRL: {
        u16 size = get_le16(adapter->event_body);
        // The firmware can lower the size or bring it back, but never above curr_tx_buf_size, the
        // size agreed at set-up. With 4096 agreed, a report of 2048 gives 2048 and one of 8192
        // gives 4096.
        adapter->tx_buf_size = size < adapter->curr_tx_buf_size ? size : adapter->curr_tx_buf_size;
        return 0;
    }
    case EVENT_BG_SCAN_REPORT:
        return mwifiex_send_cmd(priv, FWCMD_BG_SCAN_QUERY, FWACT_GET, 0, nullptr, false);
    case EVENT_CHANNEL_SWITCH_ANN:
        // The network leaves its channel: so do we, and the channel stays
        // closed for 10 s.
        if (!priv->media_connected) return 0;
        // Channel and expiry are recorded before the deauthentication is queued, while
        // curr_channel still names the channel being left.
        priv->csa_chan = static_cast<u8>(priv->curr_channel);
        priv->csa_expire_time = jiffies + msecs_to_jiffies(10000);
        return mwifiex_send_cmd(priv, FWCMD_DEAUTHENTICATE, FWACT_SET, 0, priv->curr_bss_params.mac_address, false);
    case EVENT_ADDBA:
    case EVENT_DELBA:
    case EVENT_BA_STREAM_TIEMOUT:
        return mwifiex_11n_event(priv, cause);
    case EVENT_CHANNEL_REPORT_RDY:
        return mwifiex_11h_handle_chanrpt_ready(priv);
    case EVENT_RADAR_DETECTED:
        return mwifiex_11h_handle_radar_detected(priv);
    default:
        pr_err("mwifiex: event: unknown event id: %#x\n", cause);
        return 0;
    }
}

// Runs the start-up commands in order, waiting for each reply except possibly the last. The first
// interface also brings up the firmware: init has to come first because the reset state refuses
// other commands, and calibration data goes in before the hardware is queried. Most failures end
// the sequence with -1.
int mwifiex_sta_init_cmd(mwifiex_bss_priv* priv, bool first_sta, bool init) {
    mwifiex_adapter_state* adapter = priv->adapter;
    int ret;
    ktime_t t0 = ktime_get();
    if (first_sta) {
        if (mwifiex_send_cmd(priv, FWCMD_FUNC_INIT, FWACT_SET, 0, nullptr, true)) return -1;
        if (adapter->cal_data && mwifiex_send_cmd(priv, FWCMD_CFG_DATA, FWACT_SET, 0, nullptr, true)) return -1;
        if (mwifiex_send_cmd(priv, FWCMD_GET_HW_SPEC, FWACT_GET, 0, nullptr, true)) return -1;
        u16 tx_buf = adapter->tx_buf_size;
        // The size is passed from a local variable, which is valid because this send waits for its
        // reply. The reply then stores the size the firmware settled on in tx_buf_size.
        if (mwifiex_send_cmd(priv, FWCMD_RECONFIGURE_TX_BUFF, FWACT_SET, 0, &tx_buf, true))
            return -1;
        if (priv->bss_type != MWIFIEX_BSS_TYPE_UAP) {
            adapter->ps_mode = MWIFIEX_802_11_POWER_MODE_PSP;
            if (mwifiex_send_cmd(priv, FWCMD_PS_MODE_ENH, 0x00ff, 0x10, nullptr, true)) return -1;
        }
    }
    if (mwifiex_send_cmd(priv, FWCMD_TX_RATE_CFG, FWACT_GET, 0, nullptr, true)) return -1;
    priv->data_rate = 0;
    if (mwifiex_send_cmd(priv, FWCMD_RF_TX_PWR, FWACT_GET, 0, nullptr, true)) return -1;
    u16 enable = 1;
    if (priv->bss_type == MWIFIEX_BSS_TYPE_STA &&
        mwifiex_send_cmd(priv, FWCMD_IBSS_COALESCING_STATUS, FWACT_SET, 0, &enable, true))
        return -1;
    if (mwifiex_send_cmd(priv, FWCMD_AMSDU_AGGR_CTRL, FWACT_SET, 0, &enable, true)) return -1;
    if (mwifiex_send_cmd(priv, FWCMD_MAC_CONTROL, FWACT_SET, 0, &priv->curr_pkt_filter, true))
        return -1;
    if (priv->bss_type != MWIFIEX_BSS_TYPE_UAP) {
        u16 on = 1;
        // Failure here is only logged and start-up goes on, unlike the commands around it.
        if (mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_SET, 9, &on, true))
            pr_err("mwifiex: 11D: failed to enable 11D\n");
    }
    mwifiex_ds_11n_tx_cfg ht_cap = {0x72, 0, 0};
    // A get, so its reply writes the firmware's address into priv->curr_addr, replacing what was
    // there.
    if (mwifiex_send_cmd(priv, FWCMD_MAC_ADDRESS, FWACT_GET, 0, nullptr, true)) return -1;
    // What a command's round trip costs, for the record (32-bit: under
    // four seconds).
    u32 us = static_cast<u32>(ktime_get() - t0) / 1000;
    pr_info("mwifiex: start-up: %d synchronous commands in %u us\n", first_sta ? 11 : 7, us);
    // With init set the last command is only queued. The caller gets -EINPROGRESS, and
    // mwifiex_process_cmdresp moves the hardware state to INIT_DONE when the reply to
    // last_init_cmd arrives. Without init the command is waited for and its own result returned.
    ret = mwifiex_send_cmd(priv, FWCMD_11N_CFG, FWACT_SET, 0, &ht_cap, !init);
    if (init) {
        adapter->last_init_cmd = FWCMD_11N_CFG;
        ret = ret ? ret : -EINPROGRESS;
    }
    return ret;
}
