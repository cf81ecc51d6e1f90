// A command engine without a card for the suites: the adapter's queues
// and slots as the driver sets them up, and a main work that answers
// every issued command at once, keeping its id and body for the test.
#pragma once

#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"

namespace mwifiex_test {

struct sent_cmd {
    u16 id;
    u16 size;
    u8 body[256];
};

struct cmd_engine {
    static constexpr int kMax = 8;
    mwifiex_adapter_state* adapter;
    sent_cmd sent[kMax];
    int n_sent = 0;
    bool ok = false;

    explicit cmd_engine(mwifiex_adapter_state* a) : adapter(a) {
        spin_lock_init(&a->cmd_free_q_lock);
        spin_lock_init(&a->cmd_pending_q_lock);
        spin_lock_init(&a->scan_pending_q_lock);
        spin_lock_init(&a->cmd_lock);
        INIT_LIST_HEAD(&a->cmd_free_q);
        INIT_LIST_HEAD(&a->cmd_pending_q);
        INIT_LIST_HEAD(&a->scan_pending_q);
        init_waitqueue_head(&a->cmd_wait_q);
        a->hw_state = MWIFIEX_HW_STATUS_READY;
        a->ps_state = PS_STATE_AWAKE;
        if (mwifiex_alloc_cmd_buffer(a)) return;
        ok = true;
    }
    // Answers issued commands from the adapter's main work (synchronous
    // sends wait for that); without it they stay on the pending queue.
    bool answer() {
        current_engine() = this;
        INIT_WORK(&adapter->main_work, main_work);
        adapter->wq = alloc_workqueue("mwtest", 0, 1);
        return adapter->wq != nullptr;
    }
    ~cmd_engine() {
        if (adapter->wq) destroy_workqueue(adapter->wq);
        adapter->wq = nullptr;
        mwifiex_free_cmd_buffer(adapter);
        current_engine() = nullptr;
    }
    static cmd_engine*& current_engine() {
        static cmd_engine* e;
        return e;
    }
    static void main_work(work_item* w) {
        mwifiex_adapter_state* a = container_of(w, mwifiex_adapter_state, main_work);
        cmd_engine* e = current_engine();
        for (;;) {
            unsigned long flags;
            spin_lock_irqsave(&a->cmd_pending_q_lock, flags);
            mwifiex_cmd_node* node = list_first_entry_or_null(&a->cmd_pending_q, mwifiex_cmd_node, list);
            if (node) list_del(&node->list);
            spin_unlock_irqrestore(&a->cmd_pending_q_lock, flags);
            if (!node) return;
            const auto* cmd = reinterpret_cast<const mwifiex_fw_cmd_header*>(node->cmd_buf->data);
            if (e && e->n_sent < kMax) {
                sent_cmd& s = e->sent[e->n_sent++];
                s.id = cmd->command;
                s.size = cmd->size;
                const u16 body = cmd->size > FW_CMD_HEADER_LEN ? cmd->size - FW_CMD_HEADER_LEN : 0;
                memcpy(s.body, cmd->params, body < sizeof s.body ? body : sizeof s.body);
            }
            a->cmd_wait_q_status = 0;
            mwifiex_insert_cmd_to_free_q(a, node);
        }
    }
};

}  // namespace mwifiex_test
