// The adapter's life: a card is added, its firmware downloaded and
// started, the initialisation commands run, the wiphy and the station
// interface registered; the main process drives all firmware traffic;
// removal undoes it all.
#include "main.h"

#include <ulvek/vmalloc.h>

#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// The interfaces a new card starts with (bit 0 station, bit 1 micro-AP,
// bit 2 P2P client). The first card's start folds it to those bits with
// the station's always set, for the cards after it too.
u8 driver_mode = 0;
// Mode 0444 makes the value readable in sysfs but not writable there, so it is chosen when the
// module is loaded.
module_param_prefixed(mwifiex, driver_mode, driver_mode, byte, 0444);

// A calibration file (under the firmware folder) sent to each new card's
// firmware as it starts.
char* cal_data_cfg = nullptr;
// Mode 0 gives the parameter no sysfs entry. Null, the default, means no calibration file is
// requested.
module_param_prefixed(mwifiex, cal_data_cfg, cal_data_cfg, charp, 0);

void mwifiex_main_work_queue(work_item* work) {
    mwifiex_adapter_state* adapter = container_of(work, mwifiex_adapter_state, main_work);
    // Work queued just before a removal still runs while the queue is flushed; it must then leave
    // the adapter alone.
    if (adapter->surprise_removed) return;
    mwifiex_main_process(adapter);
}

}  // namespace

// An interface record's defaults, at the adapter's start and when its
// type changes.
void mwifiex_init_priv(mwifiex_bss_priv* priv) {
    static constexpr u8 tos_to_tid_inv[MWIFIEX_MAX_TID] = {2, 0, 1, 3, 4, 5, 6, 7};
    // From here on only settings are reset. The record's locks, lists and queues are set up once
    // in mwifiex_add_card and must not be initialised again, because this function also runs on an
    // interface already in use.
    priv->media_connected = false;
    memset(priv->curr_addr, 0xff, 6);
    priv->pkt_tx_ctrl = 0;
    priv->bss_mode = NL80211_IFTYPE_UNSPECIFIED;
    priv->data_rate = 0;
    priv->is_data_rate_auto = true;
    priv->bcn_avg_factor = priv->data_avg_factor = 8;
    priv->sec_wep_enabled = priv->sec_wpa_enabled = priv->sec_wpa2_enabled = false;
    priv->sec_authentication_mode = 0;
    priv->sec_encryption_mode = 0;
    memset(priv->wep_key, 0, sizeof priv->wep_key);
    priv->wep_key_curr_index = 0;
    priv->curr_pkt_filter = 0x0013;
    // The pointer is dropped, not freed.
    priv->attempted_bss_desc = nullptr;
    memset(&priv->curr_bss_params, 0, sizeof priv->curr_bss_params);
    priv->listen_interval = 10;
    priv->beacon_period = 100;
    memset(priv->prev_bssid, 0, 6);
    memset(&priv->prev_ssid, 0, sizeof priv->prev_ssid);
    priv->assoc_rsp_size = 0;
    priv->adhoc_channel = 6;
    priv->wmm_required = true;
    priv->wmm_enabled = false;
    // Copied from the shared table, so an interface can hold its own mapping.
    memcpy(priv->tos_to_tid_inv, tos_to_tid_inv, sizeof tos_to_tid_inv);
    priv->scan_block = false;
    priv->delete_ie_index = 0;
    // The stored elements are emptied by their lengths; the bytes in the buffers stay.
    priv->wpa_ie_len = 0;
    priv->gen_ie_buf_len = 0;
    priv->hs2_enabled = false;
    mwifiex_init_11h_params(priv);
}

namespace {

// Releases an adapter at any stage of its construction, relying on the zeroed allocation to tell
// what was never set up. The caller must have stopped the workqueues first, because the records
// freed here are what the main and receive work use.
void free_adapter(mwifiex_adapter_state* adapter) {
    if (adapter->card_ops.card_cleanup) adapter->card_ops.card_cleanup(adapter);
    // The timers stop before the work items are cancelled: their handlers schedule fw_dump_work
    // and wakeup_fail_work, and a timer still running could queue one again after its
    // cancellation. The _sync form also waits for a handler already running.
    del_timer_sync(&adapter->cmd_timer);
    del_timer_sync(&adapter->wakeup_timer);
    if (adapter->fw_dump_work.func) cancel_work_sync(&adapter->fw_dump_work);  // set up once the start went far enough
    if (adapter->wakeup_fail_work.func) cancel_work_sync(&adapter->wakeup_fail_work);
    kfree(adapter->band_tables);
    vfree(adapter->drv_info_dump);
    mwifiex_free_mem_dump(adapter);
    // A reference to the array's entry, so that setting it to null below clears the adapter's
    // pointer and not a copy.
    for (mwifiex_bss_priv*& priv : adapter->priv) {
        // An allocation that failed midway leaves the later entries null.
        if (!priv) continue;
        mwifiex_free_curr_bcn(priv);
        kfree(priv->bss_cfg);
        // In a record freed before its setup the list head is still zero; walking it would follow
        // a null pointer.
        if (priv->sta_list.next) mwifiex_del_all_sta_list(priv);
        mwifiex_free_ack_frames(priv);
        mwifiex_clean_auto_tdls(priv);
        kfree(priv->hist_data);
        kfree(priv);
        priv = nullptr;
    }
    kfree(adapter);
}

void mwifiex_cmd_timeout_func(unsigned long data);
void mwifiex_fw_dump_work(work_item* work);
void wakeup_timer_fn(unsigned long data);
void mwifiex_wakeup_fail_work(work_item* work);

void destroy_workqueues(mwifiex_adapter_state* adapter) {
    // The main queue goes first because the main loop queues receive work. Receive work may in
    // turn ask for the main loop, but mwifiex_queue_main_work finds wq null by then and does
    // nothing. Clearing the pointers also makes a second call harmless.
    if (adapter->wq) {
        flush_workqueue(adapter->wq);
        destroy_workqueue(adapter->wq);
        adapter->wq = nullptr;
    }
    if (adapter->rx_wq) {
        flush_workqueue(adapter->rx_wq);
        destroy_workqueue(adapter->rx_wq);
        adapter->rx_wq = nullptr;
    }
}

// Received packets, one at a time, beside the main loop. The card's held
// receive transfers go back (and a yielded main loop runs again) once
// the backlog is down to MWIFIEX_RX_PENDING_LOW.
void mwifiex_rx_work_queue(work_item* work) {
    mwifiex_adapter_state* adapter = container_of(work, mwifiex_adapter_state, rx_work);
    if (adapter->surprise_removed) return;
    unsigned long flags;
    // rx_busy and rx_paused change under this one lock. So either this work sees the pause and
    // leaves, or mwifiex_pause_rx_work sees it busy and waits for it.
    spin_lock_irqsave(&adapter->rx_proc_lock, flags);
    if (adapter->rx_busy || adapter->rx_paused) {
        spin_unlock_irqrestore(&adapter->rx_proc_lock, flags);
        return;
    }
    adapter->rx_busy = true;
    spin_unlock_irqrestore(&adapter->rx_proc_lock, flags);
    for (;;) {
        spin_lock_irqsave(&adapter->rx_proc_lock, flags);
        // A reorder window being deleted waits for this packet's end only.
        skbuff* skb = adapter->rx_paused ? nullptr : skb_dequeue(&adapter->rx_data_q);
        if (!skb) {
            // Cleared under the same lock that found nothing to take, so whoever takes the lock
            // next sees a state that matches the queue.
            adapter->rx_busy = false;
            spin_unlock_irqrestore(&adapter->rx_proc_lock, flags);
            break;
        }
        spin_unlock_irqrestore(&adapter->rx_proc_lock, flags);
        // rx_pending counts packets still queued. It is lowered before the packet is handled, so
        // the thresholds compare the backlog alone.
        atomic_dec(&adapter->rx_pending);
        // For USB the check is made after each packet, for other cards only when the main loop has
        // yielded. Falling below the low mark, not merely below the high one, keeps the two sides
        // from switching at every packet.
        if ((adapter->main_delayed || adapter->iface_type == MWIFIEX_USB) &&
            atomic_read(&adapter->rx_pending) < MWIFIEX_RX_PENDING_LOW) {
            if (adapter->card_ops.rx_urbs_resubmit) adapter->card_ops.rx_urbs_resubmit(adapter);
            adapter->main_delayed = false;
            mwifiex_queue_main_work(adapter);
        }
        // Handled without the lock, so packets can be queued and a pause requested meanwhile.
        // rx_busy stays true, which is how a pausing caller knows to wait for this packet.
        mwifiex_handle_rx_packet(adapter, skb);
    }
}

}  // namespace

int mwifiex_dnld_fw(mwifiex_adapter_state* adapter, mwifiex_fw_image* img) {
    // The first check polls once, just to see whether the firmware already runs; the number is
    // raised before the real wait.
    u32 poll_num = 1;
    if (adapter->card_ops.fw_status_check) {
        // Cleared before the status check, so a value found afterwards was set by that check.
        adapter->fw_dnld_owner = 0;
        if (adapter->card_ops.fw_status_check(adapter, poll_num) == 0) {
            pr_notice("mwifiex: WLAN FW already running! Skip FW dnld\n");
            return 0;
        }
        // From here on the firmware has to be given time to start, whether this function programs
        // it or another one does.
        poll_num = MWIFIEX_FW_DNLD_POLLS;
        // Another function of the card downloads the image: wait for it.
        if (!adapter->fw_dnld_owner) {
            pr_notice("mwifiex: FW already running! Skip FW dnld\n");
            goto poll_fw;
        }
    }
    // Without an image nothing is programmed, and the function goes on to wait for the firmware.
    if (img->fw_buf) {
        int ret = adapter->card_ops.fw_program(adapter, img);
        if (ret) {
            pr_err("mwifiex: prog_fw failed ret=%#x\n", unsigned(ret));
            return ret;
        }
    }
poll_fw: {
    // Both paths end here: success means that the firmware reports itself active, not merely that
    // the image was sent.
    int ret = adapter->card_ops.fw_status_check(adapter, poll_num);
    if (ret) pr_err("mwifiex: FW failed to be active in time\n");
    return ret;
}
}

namespace {

// Sleeps until init_wait_q_woken is set. The flag must be cleared before the operation that sets
// it is started; cleared later, an early completion would be lost and the wait would not end.
void wait_init(mwifiex_adapter_state* adapter) { wait_event(adapter->init_wait_q, adapter->init_wait_q_woken); }

// Finishes the start that mwifiex_add_card began, as the callback of its firmware request. It runs
// with the card's semaphore still held and gives it back at the end. The labels undo the steps in
// reverse: disable falls into unregister, which falls into done.
void mwifiex_fw_dpc(const firmware* fw, void* context) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(context);
    // Kept in a local because a failed start frees the adapter before the semaphore is released.
    semaphore* sem = adapter->card_sem;
    // Assumed until the interfaces exist, so every jump to a cleanup label counts as a failure
    // without saying so.
    bool failed = true;
    int ret;
    if (!fw) {
        pr_err("mwifiex: Failed to get firmware %s\n", adapter->fw_name);
        goto unregister;
    }
    adapter->fw = fw;
    {
        // The image points into the firmware object's data, which is therefore released at done
        // and not earlier.
        mwifiex_fw_image img = {nullptr, 0, fw->data, static_cast<u32>(fw->size)};
        // A card with its own download method uses that; the others go through the common one.
        ret = adapter->card_ops.fw_download ? adapter->card_ops.fw_download(adapter, &img) : mwifiex_dnld_fw(adapter, &img);
        if (ret == -1) goto unregister;
    }
    pr_notice("mwifiex: WLAN FW is active\n");
    // Calibration data is optional: a file that cannot be loaded is reported and the start
    // continues without it.
    if (cal_data_cfg && request_firmware(&adapter->cal_data, cal_data_cfg, adapter->dev) < 0) {
        pr_err("mwifiex: Cal data request_firmware() failed\n");
        adapter->cal_data = nullptr;
    }
    // If interrupts could not be enabled there is nothing to disable, so this failure skips the
    // disable step.
    if (adapter->card_ops.card_irq_enable && adapter->card_ops.card_irq_enable(adapter)) goto unregister;
    // Cleared before the commands start, since the answer to the last one may arrive before
    // wait_init is reached.
    adapter->init_wait_q_woken = false;
    // Three results: -1 failed, 0 finished at once, -EINPROGRESS commands still waiting for the
    // main loop.
    ret = mwifiex_init_fw(adapter);
    if (ret == -1) goto disable;
    if (ret == 0) {
        adapter->hw_state = MWIFIEX_HW_STATUS_READY;
    } else {
        wait_init(adapter);
        // The wait also ends when an initialisation command times out: mwifiex_cmd_timeout_func
        // wakes it with the state still short of READY. So the state is tested, not the wake-up.
        if (adapter->hw_state != MWIFIEX_HW_STATUS_READY) goto disable;
    }
    if (mwifiex_register_cfg80211(adapter)) {
        pr_err("mwifiex: cannot register with cfg80211\n");
        goto disable;
    }
    // For example 6 becomes 7, and 8 becomes 1, since its only bit lies outside the mask. 0 stays
    // 0, which still gives a station below.
    if (driver_mode) driver_mode = static_cast<u8>((driver_mode & 7) | 1);
    adapter->drv_mode = driver_mode;
    // Adding a network interface requires the rtnl lock; it is held across all the default
    // interfaces.
    rtnl_lock();
    {
        static constexpr struct {
            u8 bit;
            const char* name;
            nl80211_iftype type;
            const char* failed;
        } kDefault[] = {
            {0, "mlan%d", NL80211_IFTYPE_STATION, "cannot create default STA interface"},
            {2, "uap%d", NL80211_IFTYPE_AP, "cannot create AP interface"},
            {4, "p2p%d", NL80211_IFTYPE_P2P_CLIENT, "cannot create p2p client interface"},
        };
        // With driver mode 5 this makes mlan0 and p2p0 and skips the micro-AP, whose bit 2 is not
        // set.
        for (const auto& d : kDefault) {
            // The station always; the others as the driver mode asks.
            if (d.bit && !(adapter->drv_mode & d.bit)) continue;
            wireless_dev* wdev = mwifiex_add_virtual_intf(adapter->wiphy, d.name, NET_NAME_ENUM, d.type, nullptr, nullptr);
            if (IS_ERR(wdev)) {
                pr_err("mwifiex: %s\n", d.failed);
                // The lock is dropped before wiphy_unregister, which takes it itself.
                rtnl_unlock();
                wiphy_unregister(adapter->wiphy);
                wiphy_free(adapter->wiphy);
                adapter->wiphy = nullptr;
                goto disable;
            }
        }
    }
    rtnl_unlock();
    // The top byte is the patch number and is printed last: 0x420E5B03 gives 14.91.3.p66.
    pr_notice("mwifiex: driver_version = mwifiex 1.0 (%u.%u.%u.p%u)\n", (adapter->fw_release_number >> 16) & 0xff,
              (adapter->fw_release_number >> 8) & 0xff, adapter->fw_release_number & 0xff,
              adapter->fw_release_number >> 24);
    failed = false;
    goto done;
disable:
    if (adapter->card_ops.card_irq_disable) adapter->card_ops.card_irq_disable(adapter);
unregister:
    if (adapter->card_ops.dev_unregister) adapter->card_ops.dev_unregister(adapter);
    // The firmware needs a shutdown only if it got as far as READY. An earlier failure goes
    // straight to tearing down the queues.
    if (adapter->hw_state == MWIFIEX_HW_STATUS_READY) {
        // Cleared first, because the shutdown completes through the same flag and wait queue as
        // the initialisation.
        adapter->init_wait_q_woken = false;
        if (mwifiex_shutdown_drv(adapter) == -EINPROGRESS) wait_init(adapter);
    }
    // Set before the queues are flushed, so work still in them returns at once and none is added.
    adapter->surprise_removed = true;
    destroy_workqueues(adapter);
done:
    // Success and failure both pass here: the two files are needed only during the start.
    if (adapter->cal_data) {
        release_firmware(adapter->cal_data);
        adapter->cal_data = nullptr;
    }
    if (adapter->fw) {
        release_firmware(adapter->fw);
        adapter->fw = nullptr;
    }
    if (failed) {
        // A failed start leaves nothing behind: the card no longer has an
        // adapter (its record points at none).
        mwifiex_free_cmd_buffer(adapter);
        free_adapter(adapter);
    }
    // Ends the hold taken in mwifiex_add_card. A removal waiting for the semaphore can go on from
    // here.
    up(sem);
}

}  // namespace

void mwifiex_init_fw_complete(mwifiex_adapter_state* adapter) {
    // The flag is set before the wake-up, since the woken task tests it and would go back to sleep
    // otherwise.
    adapter->init_wait_q_woken = true;
    wake_up(&adapter->init_wait_q);
}

static void mwifiex_shutdown_fw_complete(mwifiex_adapter_state* adapter) {
    // The state is set before the flag, so a task released by the flag finds the shutdown
    // recorded.
    adapter->hw_state = MWIFIEX_HW_STATUS_NOT_READY;
    adapter->init_wait_q_woken = true;
    wake_up(&adapter->init_wait_q);
}

// Sets the adapter's defaults and queues the first commands. It does not wait: for -EINPROGRESS
// the main loop sends the commands, and the caller waits on init_wait_q.
int mwifiex_init_fw(mwifiex_adapter_state* adapter) {
    if (mwifiex_alloc_cmd_buffer(adapter)) {
        pr_err("mwifiex: %s: failed to alloc cmd buffer\n", "mwifiex_allocate_adapter");
        return -1;
    }
    // On SDIO this starts as true, so the main loop sends no data until the flag is cleared.
    adapter->data_sent = adapter->iface_type == MWIFIEX_SDIO;
    adapter->cmd_sent = adapter->cmd_resp_received = adapter->event_received = adapter->rx_data_ready = false;
    adapter->surprise_removed = false;
    adapter->ps_mode = MWIFIEX_802_11_POWER_MODE_CAM;
    adapter->ps_state = PS_STATE_AWAKE;
    adapter->need_to_wakeup = false;
    adapter->scan_mode = 3;
    adapter->specific_scan_time = 30;
    adapter->active_scan_time = 30;
    adapter->passive_scan_time = 110;
    adapter->scan_probes = 1;
    adapter->scan_chan_gap_time = 50;
    adapter->multiple_dtim = 1;
    adapter->local_listen_interval = 0;
    adapter->is_deep_sleep = false;
    adapter->delay_to_ps = 1000;
    adapter->enhanced_ps_mode = 1;
    adapter->pps_uapsd_mode = false;
    adapter->curr_tx_buf_size = 2048;
    adapter->hs_cfg.conditions = 0;
    adapter->hs_cfg.gpio = adapter->hs_cfg.gap = 0xff;
    memset(adapter->event_body, 0, sizeof adapter->event_body);
    memset(adapter->upld_buf, 0, sizeof adapter->upld_buf);
    adapter->tx_lock_flag = false;
    adapter->wakeup_dev_req = adapter->wakeup_tries = false;
    adapter->hs_configured = adapter->hs_activated = false;
    adapter->sleep_period = 0;
    // Sleep confirmation: command, size, sequence, result, action 5,
    // a response asked for.
    memset(adapter->sleep_cfm_buf, 0, sizeof adapter->sleep_cfm_buf);
    // The command is prepared once and reused. Only the sequence number at offset 4 changes,
    // filled in by mwifiex_check_ps_cond before each sending.
    put_le16(adapter->sleep_cfm_buf, FWCMD_PS_MODE_ENH);
    put_le16(adapter->sleep_cfm_buf + 2, MWIFIEX_SLEEP_CFM_LEN);
    put_le16(adapter->sleep_cfm_buf + 8, 0x0005);
    // The field at offset 10 asks for an answer; mwifiex_check_ps_cond reads it back to decide
    // whether to wait for one.
    put_le16(adapter->sleep_cfm_buf + 10, 0x0001);
    adapter->null_pkt_interval = 0;
    adapter->fw_bands = adapter->config_bands = 0;
    adapter->fw_release_number = 0;
    adapter->fw_cap_info = 0;
    adapter->event_cause = 0;
    adapter->region_code = 0;
    adapter->bcn_miss_time_out = 5;
    adapter->adhoc_awake_period = 0;
    adapter->ext_scan = false;
    adapter->key_api_major_ver = adapter->key_api_minor_ver = 0;
    memset(adapter->perm_addr, 0xff, 6);
    adapter->iface_limit_sta = adapter->iface_limit_uap = adapter->iface_limit_p2p = 1;
    for (mwifiex_bss_priv* priv : adapter->priv)
        if (priv) mwifiex_init_priv(priv);
    // An optional hook; any non-zero result ends the start.
    if (adapter->card_ops.fw_port_init && adapter->card_ops.fw_port_init(adapter)) return -1;
    int ret = 0;
    bool first = true;
    for (mwifiex_bss_priv* priv : adapter->priv) {
        if (!priv) continue;
        // Run for the first record present, which is told that it is the first.
        ret = mwifiex_sta_init_cmd(priv, first, true);
        if (ret == -1) return -1;
        first = false;
        break;  // the other interfaces start when the wireless core creates them
    }
    unsigned long flags;
    // Taken just for the look at the list, which other contexts may be changing.
    spin_lock_irqsave(&adapter->cmd_pending_q_lock, flags);
    bool empty = list_empty(&adapter->cmd_pending_q);
    spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, flags);
    // With no command queued, running or announced by the result, there is no answer to wait for,
    // so the adapter is ready here.
    if (empty && adapter->curr_cmd == nullptr && ret != -EINPROGRESS) {
        adapter->hw_state = MWIFIEX_HW_STATUS_READY;
        return ret;
    }
    // The queued commands go out only from the main loop, so it has to be started before the
    // caller sleeps.
    mwifiex_queue_main_work(adapter);
    return -EINPROGRESS;
}

int mwifiex_shutdown_drv(mwifiex_adapter_state* adapter) {
    // Repeated calls end here, which allows both the main loop and a remover to ask for the
    // shutdown.
    if (adapter->hw_state == MWIFIEX_HW_STATUS_NOT_READY) return 0;
    // Set before main_running is looked at. A running main loop sees CLOSING, leaves, and calls
    // this function itself at its end; that is why -EINPROGRESS tells the caller to wait and not
    // to try again.
    adapter->hw_state = MWIFIEX_HW_STATUS_CLOSING;
    unsigned long flags;
    spin_lock_irqsave(&adapter->main_lock, flags);
    if (adapter->main_running) {
        spin_unlock_irqrestore(&adapter->main_lock, flags);
        pr_warn("mwifiex: main process is still running\n");
        return -EINPROGRESS;
    }
    spin_unlock_irqrestore(&adapter->main_lock, flags);
    if (adapter->curr_cmd) {
        pr_warn("mwifiex: curr_cmd is still in processing\n");
        // The timer is stopped before its command is recycled: the timeout handler reads curr_cmd
        // and would otherwise meet a node already given back.
        del_timer_sync(&adapter->cmd_timer);
        mwifiex_recycle_cmd_node(adapter, adapter->curr_cmd);
        adapter->curr_cmd = nullptr;
    }
    for (mwifiex_bss_priv* priv : adapter->priv) {
        if (!priv) continue;
        mwifiex_clean_auto_tdls(priv);
        // A channel availability check in progress ends, told as aborted.
        mwifiex_abort_cac(priv);
        mwifiex_clean_txrx(priv);
    }
    // Frames the receive work did not reach count as dropped on the
    // interface their descriptor names.
    while (skbuff* skb = skb_dequeue(&adapter->rx_data_q)) {
        // Keeps the count in step with the queue, so the check in mwifiex_remove_card reports real
        // leftovers.
        atomic_dec(&adapter->rx_pending);
        // The interface is identified by the first two bytes, the first one whole and the low four
        // bits of the second, so a shorter frame is freed without being counted.
        if (skb->len >= 2)
            if (mwifiex_bss_priv* p = mwifiex_get_priv_by_id(adapter, skb->data[1] & 0x0f, skb->data[0]))
                if (p->netdev) p->netdev->stats.rx_dropped++;
        dev_kfree_skb_any(skb);
    }
    del_timer(&adapter->wakeup_timer);  // a wake-up or a sleep confirmation's answer no longer awaited
    mwifiex_cancel_all_pending_cmd(adapter);
    // Woken after the commands were cancelled, so those waiting find their outcome settled.
    wake_up(&adapter->cmd_wait_q);
    wake_up(&adapter->hs_activate_wait_q);
    mwifiex_free_cmd_buffer(adapter);
    // Last, because it releases the task in wait_init, which may then go on to free the adapter.
    mwifiex_shutdown_fw_complete(adapter);
    return 0;
}

// The adapter's locks, command queues and receive queue, as a new
// adapter starts with them.
void mwifiex_init_lock_list(mwifiex_adapter_state* adapter) {
    // These must be ready before the device is registered and the firmware requested, since
    // interrupts and callbacks may use them from then on.
    spin_lock_init(&adapter->main_lock);
    spin_lock_init(&adapter->queue_lock);
    spin_lock_init(&adapter->bss_prio_lock);
    spin_lock_init(&adapter->cmd_free_q_lock);
    spin_lock_init(&adapter->cmd_pending_q_lock);
    spin_lock_init(&adapter->scan_pending_q_lock);
    spin_lock_init(&adapter->cmd_lock);
    INIT_LIST_HEAD(&adapter->cmd_free_q);
    INIT_LIST_HEAD(&adapter->cmd_pending_q);
    INIT_LIST_HEAD(&adapter->scan_pending_q);
    skb_queue_head_init(&adapter->rx_data_q);
    spin_lock_init(&adapter->rx_proc_lock);
}

// Builds the adapter and requests its firmware. Success means that the start is under way, not
// finished: the semaphore stays held until mwifiex_fw_dpc releases it, so a removal cannot
// overtake the start. The failures after taking it release it here.
int mwifiex_add_card(void* card, semaphore* sem, mwifiex_card_ops* card_ops, u8 iface_type) {
    if (down_interruptible(sem)) return -1;
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    if (!adapter) {
        up(sem);
        return -1;
    }
    adapter->card = card;
    // The table is copied, so the adapter calls the hooks through its own structure.
    adapter->card_ops = *card_ops;
    // card_init is optional, and a card without it counts as initialised. The record loop below is
    // skipped when the hook fails.
    bool ok = !(adapter->card_ops.card_init && adapter->card_ops.card_init(adapter));
    for (int i = 0; ok && i < MWIFIEX_MAX_BSS_NUM; i++) {
        auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
        if (!priv) {
            ok = false;
            break;
        }
        priv->adapter = adapter;
        priv->bss_priority = static_cast<u8>(i);
        adapter->priv[i] = priv;
        // Counts the records really allocated, for code that walks the array by number.
        adapter->priv_num++;
    }
    if (!ok) {
        pr_err("mwifiex: %s: software init failed\n", "mwifiex_add_card");
        // card_cleanup runs from here even when card_init itself failed, so a card's cleanup must
        // cope with a partial setup.
        free_adapter(adapter);
        up(sem);
        return -1;
    }
    mwifiex_init_lock_list(adapter);
    // No null test is needed: the loop above either filled all the entries or led to the failure
    // path.
    for (mwifiex_bss_priv* priv : adapter->priv) {
        INIT_LIST_HEAD(&priv->rx_reorder_tbl_ptr);
        spin_lock_init(&priv->rx_reorder_tbl_lock);
        spin_lock_init(&priv->rx_pkt_lock);
        spin_lock_init(&priv->curr_bcn_buf_lock);
        for (u16& seq : priv->rx_seq) seq = 0xffff;
        mwifiex_wmm_init_priv(priv);
        skb_queue_head_init(&priv->tdls_txq);
        spin_lock_init(&priv->tx_lock);
        // A count of 1 makes it a mutual exclusion lock that starts free.
        sema_init(&priv->async_sem, 1);
        idr_init(&priv->ack_status_frames);
        spin_lock_init(&priv->ack_status_lock);
        mwifiex_uap_init(priv);
        mwifiex_11n_init(priv);
    }
    adapter->max_mgmt_ie_index = MAX_MGMT_IE_INDEX;
    setup_timer(&adapter->cmd_timer, mwifiex_cmd_timeout_func, reinterpret_cast<unsigned long>(adapter));
    // Besides preparing the work, this sets its func, which free_adapter tests to learn whether
    // there is anything to cancel.
    INIT_WORK(&adapter->fw_dump_work, mwifiex_fw_dump_work);
    setup_timer(&adapter->wakeup_timer, wakeup_timer_fn, reinterpret_cast<unsigned long>(adapter));
    INIT_WORK(&adapter->wakeup_fail_work, mwifiex_wakeup_fail_work);
    adapter->iface_type = iface_type;
    adapter->card_sem = sem;
    adapter->hw_state = MWIFIEX_HW_STATUS_INITIALIZING;
    adapter->surprise_removed = false;
    adapter->cmd_wait_q_status = 0;
    adapter->scan_wait_q_woken = false;
    init_waitqueue_head(&adapter->init_wait_q);
    init_waitqueue_head(&adapter->cmd_wait_q);
    init_waitqueue_head(&adapter->hs_activate_wait_q);
    // Receiving gets its own work where another CPU could run it, and on USB regardless. Otherwise
    // the main loop handles received packets itself and rx_wq stays null.
    adapter->rx_work_on = num_possible_cpus() > 1 || iface_type == MWIFIEX_USB;
    if (adapter->rx_work_on) pr_notice("mwifiex: rx work enabled, cpus %d\n", num_possible_cpus());
    // At most one item is active at a time, and the reclaim flag keeps a thread in reserve so that
    // the work can proceed when memory is short.
    adapter->wq = alloc_workqueue("MWIFIEX_WORK_QUEUE", WQ_HIGHPRI | WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
    if (!adapter->wq) {
        free_adapter(adapter);
        up(sem);
        return -1;
    }
    INIT_WORK(&adapter->main_work, mwifiex_main_work_queue);
    if (adapter->rx_work_on) {
        adapter->rx_wq = alloc_workqueue("MWIFIEX_RX_WORK_QUEUE", WQ_HIGHPRI | WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
        if (!adapter->rx_wq) {
            // Removes the main queue created above; the receive queue is null and skipped.
            destroy_workqueues(adapter);
            free_adapter(adapter);
            up(sem);
            return -1;
        }
        INIT_WORK(&adapter->rx_work, mwifiex_rx_work_queue);
    }
    // fw_name and dev are used by the request below and are not set in this function, so the
    // card's hooks must have filled them in by now.
    if (adapter->card_ops.dev_register(adapter)) {
        pr_err("mwifiex: %s: failed to register mwifiex device\n", "mwifiex_add_card");
        goto fail;
    }
    {
        // The request returns at once and mwifiex_fw_dpc runs later with the adapter as its
        // context. After a successful request the adapter must not be touched here: a failed start
        // may already have freed it.
        int ret = request_firmware_nowait(nullptr, true, adapter->fw_name, adapter->dev, GFP_KERNEL, adapter,
                                          mwifiex_fw_dpc);
        if (ret) {
            if (ret < 0) pr_err("mwifiex: request_firmware_nowait() returned error %d\n", ret);
            pr_err("mwifiex: %s: firmware init failed\n", "mwifiex_add_card");
            // The registration succeeded before this step, so it is undone here; the jump for a
            // failed registration skips it.
            if (adapter->card_ops.dev_unregister) adapter->card_ops.dev_unregister(adapter);
            goto fail;
        }
    }
    return 0;
fail:
    // Set before the flush, so the work items return without using the adapter that is about to
    // go.
    adapter->surprise_removed = true;
    destroy_workqueues(adapter);
    free_adapter(adapter);
    up(sem);
    return -1;
}
EXPORT_SYMBOL(mwifiex_add_card);

// Undoes the start in an order that first silences the sources of work (interrupts, then queues),
// then stops the firmware side, then removes what users see, and finally frees the memory.
int mwifiex_remove_card(mwifiex_adapter_state* adapter, semaphore* sem) {
    if (down_interruptible(sem)) return 0;
    if (!adapter) {
        up(sem);
        return 0;
    }
    // With interrupts off no new work comes from the card while the queues are emptied.
    if (adapter->card_ops.card_irq_disable) adapter->card_ops.card_irq_disable(adapter);
    adapter->surprise_removed = true;
    destroy_workqueues(adapter);
    for (mwifiex_bss_priv* priv : adapter->priv) {
        if (priv && priv->netdev) {
            // Stops the stack from handing over more packets, and the lost carrier tells it that
            // the link is down.
            mwifiex_stop_net_dev_queue(priv->netdev, priv->adapter);
            if (netif_carrier_ok(priv->netdev)) netif_carrier_off(priv->netdev);
        }
    }
    adapter->init_wait_q_woken = false;
    // The queues are gone, but mwifiex_main_process is exported and may be running in another
    // context. In that case it completes the shutdown, and this waits for it.
    if (mwifiex_shutdown_drv(adapter) == -EINPROGRESS) wait_init(adapter);
    // Counts that are not zero are only reported; the removal goes on.
    if (atomic_read(&adapter->rx_pending) || atomic_read(&adapter->tx_pending) ||
        atomic_read(&adapter->cmd_pending))
        pr_err("mwifiex: rx_pending=%d, tx_pending=%d, cmd_pending=%d\n", atomic_read(&adapter->rx_pending),
               atomic_read(&adapter->tx_pending), atomic_read(&adapter->cmd_pending));
    // Deleting the interfaces needs the rtnl lock, and it is released again before
    // wiphy_unregister, which takes it itself.
    rtnl_lock();
    for (mwifiex_bss_priv* priv : adapter->priv)
        if (priv && priv->netdev && priv->wdev.iftype != NL80211_IFTYPE_UNSPECIFIED)
            mwifiex_del_virtual_intf(adapter->wiphy, &priv->wdev);
    rtnl_unlock();
    // Null if the start did not get as far as registering it.
    if (adapter->wiphy) {
        wiphy_unregister(adapter->wiphy);
        wiphy_free(adapter->wiphy);
        adapter->wiphy = nullptr;
    }
    if (adapter->card_ops.dev_unregister) adapter->card_ops.dev_unregister(adapter);
    // After this the pointer is dead to the caller as well; only the semaphore, which is not part
    // of the adapter, is still used.
    free_adapter(adapter);
    up(sem);
    return 0;
}
EXPORT_SYMBOL(mwifiex_remove_card);

// For card modules: starts (1) or shuts down (2) the firmware's functions,
// waiting for the answer.
int mwifiex_init_shutdown_fw(mwifiex_bss_priv* priv, u32 func_init_shutdown) {
    u16 cmd;
    switch (func_init_shutdown) {
    case MWIFIEX_FUNC_INIT: cmd = FWCMD_FUNC_INIT; break;
    case MWIFIEX_FUNC_SHUTDOWN: cmd = FWCMD_FUNC_SHUTDOWN; break;
    // An unknown function is refused here, before a command is built.
    default:
        pr_err("mwifiex: unsupported parameter\n");
        return -1;
    }
    return mwifiex_send_cmd(priv, cmd, FWACT_SET, 0, nullptr, true);
}
EXPORT_SYMBOL(mwifiex_init_shutdown_fw);

void mwifiex_queue_main_work(mwifiex_adapter_state* adapter) {
    // Queueing work that is already queued has no effect, so callers may ask as often as they
    // like. The null test covers the time after destroy_workqueues.
    if (adapter->wq && !adapter->surprise_removed) queue_work(adapter->wq, &adapter->main_work);
}
EXPORT_SYMBOL(mwifiex_queue_main_work);

// The receive queue runs one work at a time: one queued while it drains
// runs after it and finds what came meanwhile.
void mwifiex_queue_rx_work(mwifiex_adapter_state* adapter) {
    // rx_wq is null when the main loop handles received packets itself, and the call then does
    // nothing.
    if (adapter->rx_wq && !adapter->surprise_removed) queue_work(adapter->rx_wq, &adapter->rx_work);
}

void mwifiex_pause_rx_work(mwifiex_adapter_state* adapter) {
    unsigned long flags;
    spin_lock_irqsave(&adapter->rx_proc_lock, flags);
    // Set and compared with rx_busy in one locked step. If the work is busy, the flush waits until
    // its current packet is finished; if not, any later run sees the pause and returns. It must
    // not be called from the receive work itself, which would wait for its own end.
    adapter->rx_paused = true;
    bool busy = adapter->rx_busy;
    spin_unlock_irqrestore(&adapter->rx_proc_lock, flags);
    if (busy && adapter->rx_wq) flush_workqueue(adapter->rx_wq);
}

void mwifiex_resume_rx_work(mwifiex_adapter_state* adapter) {
    unsigned long flags;
    spin_lock_irqsave(&adapter->rx_proc_lock, flags);
    adapter->rx_paused = false;
    spin_unlock_irqrestore(&adapter->rx_proc_lock, flags);
    // Packets that came during the pause found the work stopping at once, so it has to be queued
    // again for them.
    if (atomic_read(&adapter->rx_pending)) mwifiex_queue_rx_work(adapter);
}

namespace {

bool is_command_pending(mwifiex_adapter_state* adapter) {
    unsigned long f;
    spin_lock_irqsave(&adapter->cmd_pending_q_lock, f);
    // A momentary answer: commands may be added as soon as the lock is released, so the main loop
    // asks again before sending one.
    bool pending = !list_empty(&adapter->cmd_pending_q);
    spin_unlock_irqrestore(&adapter->cmd_pending_q_lock, f);
    return pending;
}

// New from the card since the loop last looked: a frame received sets
// rx_data_ready; frames still waiting for the receive work do not count
// (they may have come before the firmware went to sleep).
bool card_has_something(const mwifiex_adapter_state* adapter) {
    return adapter->cmd_resp_received || adapter->event_received || adapter->rx_data_ready;
}

// The firmware asked to sleep: it is told it may once nothing is in
// flight. Its answer (when asked for) comes through the card.
void mwifiex_check_ps_cond(mwifiex_adapter_state* adapter) {
    // A command on its way, one without its answer, or anything new from the card would cross the
    // confirmation. The state stays PRE_SLEEP, and the main loop comes back here later.
    if (adapter->cmd_sent || adapter->curr_cmd || card_has_something(adapter)) return;
    mwifiex_bss_priv* priv = adapter->priv[0];
    adapter->seq_num++;
    u8* cfm = adapter->sleep_cfm_buf;
    // The low byte is the sequence, the next four bits the interface number and the top four its
    // type: sequence 5, number 1 and type 1 give 0x1105.
    put_le16(cfm + 4, static_cast<u16>((adapter->seq_num & 0xff) | (priv->bss_num & 0xf) << 8 |
                                       (priv->bss_type & 0xf) << 12));
    // The answer may come before the card's call returns: the state that
    // waits for it is set first. It is waited for no longer than a
    // wake-up (wakeup_timer_fn).
    const bool answer_wanted = get_le16(cfm + 10) != 0;
    // Without an answer to wait for, the state changes only after the sending, further down.
    if (answer_wanted) {
        adapter->ps_state = PS_STATE_SLEEP_CFM;
        mod_timer(&adapter->wakeup_timer, jiffies + msecs_to_jiffies(MWIFIEX_TIMER_3S));
    }
    // Stays -1 when no buffer can be allocated, so that case takes the same path as a failed
    // sending.
    int ret = -1;
    if (adapter->iface_type == MWIFIEX_USB) {
        // On USB a four-byte type word goes before the command, hence the extra room.
        skbuff* skb = alloc_skb(MWIFIEX_SLEEP_CFM_LEN + 4, GFP_ATOMIC);
        if (skb) {
            put_le32(skb_put(skb, 4), MWIFIEX_USB_TYPE_CMD);
            memcpy(skb_put(skb, MWIFIEX_SLEEP_CFM_LEN), cfm, MWIFIEX_SLEEP_CFM_LEN);
            ret = adapter->card_ops.host_to_card(adapter, MWIFIEX_USB_EP_CMD_EVENT, skb, nullptr);
            dev_kfree_skb_any(skb);  // the card sends a copy
        }
    } else {
        skbuff* skb = alloc_skb(MWIFIEX_SLEEP_CFM_LEN + INTF_HEADER_LEN, GFP_ATOMIC);
        if (skb) {
            // Headroom is reserved first and taken back by skb_push below, so the command lies
            // right behind the space for the interface header.
            skb_reserve(skb, INTF_HEADER_LEN);
            memcpy(skb_put(skb, MWIFIEX_SLEEP_CFM_LEN), cfm, MWIFIEX_SLEEP_CFM_LEN);
            skb_push(skb, INTF_HEADER_LEN);
            ret = adapter->card_ops.host_to_card(adapter, MWIFIEX_TYPE_CMD, skb, nullptr);
            // -EINPROGRESS means that the card still holds the buffer; freeing it here would pull
            // it from under the transfer.
            if (ret != -EINPROGRESS) dev_kfree_skb_any(skb);
        }
    }
    // The timer is stopped because no answer will come. A busy card is an ordinary delay and
    // simply tried again; only -1 is logged and counted.
    if (ret == -1 || ret == -EBUSY) {
        if (answer_wanted) del_timer(&adapter->wakeup_timer);
        adapter->ps_state = PS_STATE_PRE_SLEEP;  // the next pass tries again
        if (ret == -1) {
            pr_err("mwifiex: SLEEP_CFM: failed\n");
            adapter->num_cmd_sleep_cfm_fail++;
        }
        return;
    }
    // No answer will report the sleep, so it is taken as entered once the sending has succeeded.
    if (!answer_wanted) {
        adapter->ps_state = PS_STATE_SLEEP;
        if (adapter->hs_configured && !adapter->sleep_period) {
            // The main loop wakes a sleeping firmware only with this flag set.
            adapter->wakeup_dev_req = true;
            mwifiex_hs_activated_event(priv, true);
        }
    }
}

}  // namespace

// The card reports the firmware's answer to a sleep confirmation.
void mwifiex_process_sleep_confirm_resp(mwifiex_adapter_state* adapter, const u8* buf, u32 len) {
    static constexpr char fn[] = "mwifiex_process_sleep_confirm_resp";
    if (!len) {
        pr_err("mwifiex: %s: cmd size is 0\n", fn);
        return;
    }
    // The result field ends at byte 8, so a shorter answer cannot be judged.
    if (len < 8) return;
    // The low 12 bits identify the command, so a response mark above them does not matter: 0x80e4
    // compares as 0x00e4.
    u16 command = get_le16(buf) & 0x0fff, result = get_le16(buf + 6);
    // An answer to something else leaves the state and the timer as they are, and the confirmation
    // is still awaited.
    if (command != FWCMD_PS_MODE_ENH) {
        pr_err("mwifiex: %s: rcvd unexpected resp for cmd %#x, result = %x\n", fn, command, result);
        return;
    }
    // The awaited answer is here, so wakeup_timer_fn must not treat it as missing.
    del_timer(&adapter->wakeup_timer);
    if (result) {
        // The firmware stays awake when it heard from the host or has frames
        // for it after asking to sleep: an ordinary answer, retried at its
        // next sleep request, so not reported as an error.
        pr_debug("mwifiex: %s: sleep confirm cmd failed\n", fn);
        adapter->wakeup_dev_req = false;
        adapter->ps_state = PS_STATE_AWAKE;
        return;
    }
    adapter->wakeup_dev_req = true;
    // A configured host sleep becomes active together with the firmware's sleep, and is announced
    // as such.
    if (adapter->hs_configured) mwifiex_hs_activated_event(mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY), true);
    adapter->ps_state = PS_STATE_SLEEP;
}
EXPORT_SYMBOL(mwifiex_process_sleep_confirm_resp);

// The firmware interrupted a host sleep: it is over.
void mwifiex_process_hs_config(mwifiex_adapter_state* adapter) {
    adapter->card_ops.fw_wake(adapter);
    // The flags are cleared before the event is announced, so a listener already sees the host
    // sleep as ended.
    adapter->hs_activated = false;
    adapter->hs_configured = false;
    adapter->is_suspended = false;
    mwifiex_hs_activated_event(mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY), false);
}
EXPORT_SYMBOL(mwifiex_process_hs_config);

// One context at a time runs the loop; a call while it runs asks it for
// another round.
int mwifiex_main_process(mwifiex_adapter_state* adapter) {
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&adapter->main_lock, flags);
    if (adapter->main_running) {
        // The request is left as a flag under main_lock. The running context looks at it under the
        // same lock before it stops, so no request is lost.
        adapter->more_task_flag = true;
        spin_unlock_irqrestore(&adapter->main_lock, flags);
        return 0;
    }
    // Set under the lock, which makes this context the only one in the loop until it is cleared at
    // the end.
    adapter->main_running = 1;
    spin_unlock_irqrestore(&adapter->main_lock, flags);
process_start:
    for (;;) {
        if (adapter->hw_state == MWIFIEX_HW_STATUS_CLOSING || adapter->hw_state == MWIFIEX_HW_STATUS_NOT_READY)
            break;
        // A card that is not USB stops taking its interrupts while the
        // receive work lags; it starts the loop again.
        if (adapter->rx_work_on && adapter->iface_type != MWIFIEX_USB &&
            atomic_read(&adapter->rx_pending) >= MWIFIEX_RX_PENDING_HIGH) {
            // Set before the receive work is queued. That work queues the main loop again when it
            // finds the flag and the backlog is below the low mark.
            adapter->main_delayed = true;
            mwifiex_queue_rx_work(adapter);
            break;
        }
        if (adapter->irq_status) {
            // An interrupt during an active host sleep means that the firmware ended it, so this
            // is settled before the interrupt itself is handled.
            if (adapter->hs_activated) mwifiex_process_hs_config(adapter);
            if (adapter->card_ops.irq_status_process) adapter->card_ops.irq_status_process(adapter);
        }
        // Records whether this pass got anything done; a pass without any ends the loop.
        bool worked = false;
        bool pending_cmd = is_command_pending(adapter);
        // A sleeping firmware is woken only for work; the card answers
        // with something (an awake event at least).
        if (adapter->ps_state == PS_STATE_SLEEP && adapter->wakeup_dev_req && !adapter->wakeup_tries &&
            (pending_cmd || !mwifiex_wmm_lists_empty(adapter))) {
            // Prevents a second wake-up while one is under way. It is cleared when something
            // arrives from the card, and the timer limits the wait.
            adapter->wakeup_tries = true;
            mod_timer(&adapter->wakeup_timer, jiffies + msecs_to_jiffies(MWIFIEX_TIMER_3S));
            adapter->card_ops.fw_wake(adapter);
            // Nothing can be sent until the firmware is awake; the card's next sign of life starts
            // the loop again.
            break;
        }
        if (card_has_something(adapter)) {
            adapter->rx_data_ready = false;
            // Anything from the card proves the firmware awake, so the wake-up has succeeded and
            // its timer is stopped.
            adapter->wakeup_tries = false;
            // (Waiting for a sleep confirmation's answer, it still times that.)
            if (adapter->ps_state != PS_STATE_SLEEP_CFM) del_timer(&adapter->wakeup_timer);
            if (adapter->ps_state == PS_STATE_SLEEP) adapter->ps_state = PS_STATE_AWAKE;
        } else if (adapter->wakeup_tries) {
            // A wake-up is under way and the card has not answered yet, so there is nothing to do.
            break;
        }
        // A transfer the card held back just as the receive work finished
        // goes back here (the card asks for the loop after each one).
        if (adapter->rx_work_on && atomic_read(&adapter->rx_pending) < MWIFIEX_RX_PENDING_LOW &&
            adapter->card_ops.rx_urbs_resubmit)
            adapter->card_ops.rx_urbs_resubmit(adapter);
        if (atomic_read(&adapter->rx_pending)) {
            if (adapter->rx_work_on) {
                mwifiex_queue_rx_work(adapter);
            } else {
                // Without a receive work the packets are handled right here, and that counts as
                // work done.
                mwifiex_process_rx_queue(adapter);
                worked = true;
            }
        }
        if (adapter->event_received) {
            // Cleared before the handling, so an event that arrives meanwhile sets it again and is
            // seen in the next pass.
            adapter->event_received = false;
            mwifiex_process_event(adapter);
            worked = true;
        }
        if (adapter->cmd_resp_received) {
            adapter->cmd_resp_received = false;
            mwifiex_process_cmdresp(adapter);
            worked = true;
            // The answer to the last initialisation command has been handled. READY is set before
            // the wake-up, because mwifiex_fw_dpc tests the state as soon as it runs.
            if (adapter->hw_state == MWIFIEX_HW_STATUS_INIT_DONE) {
                adapter->hw_state = MWIFIEX_HW_STATUS_READY;
                mwifiex_init_fw_complete(adapter);
            }
        }
        if (adapter->ps_state == PS_STATE_PRE_SLEEP && !adapter->cmd_sent && !adapter->curr_cmd)
            mwifiex_check_ps_cond(adapter);
        // Nothing goes to a firmware on its way to sleep or asleep.
        if (adapter->ps_state != PS_STATE_AWAKE || adapter->tx_lock_flag) {
            // If this pass handled something, another one is made, since the handling may have
            // changed the power state.
            if (!worked) break;
            continue;
        }
        // One command at a time: the next goes out after the previous one was both sent and
        // answered.
        if (!adapter->cmd_sent && !adapter->curr_cmd) {
            // Asked again and not taken from pending_cmd, because the event or answer handled
            // above may have queued a command.
            if (is_command_pending(adapter)) {
                // A command that cannot be run ends the loop, and -1 is passed to the caller.
                if (mwifiex_exec_next_cmd(adapter) == -1) {
                    ret = -1;
                    break;
                }
                worked = true;
            }
        }
        // A scan takes the firmware off the channel: data waits unless it
        // comes back between the channels.
        if (!adapter->data_sent && !adapter->tx_lock_flag && atomic_read(&adapter->tx_pending) &&
            !adapter->curr_cmd && (adapter->scan_chan_gap_enabled || !adapter->scan_processing)) {
            if (mwifiex_wmm_process_tx(adapter)) worked = true;
            // Data the host sends ends a host sleep the firmware entered.
            if (adapter->hs_activated) {
                adapter->hs_configured = false;
                mwifiex_hs_activated_event(mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY), false);
            }
        }
        if (!worked) break;
        // Data cannot be sent, a command is outstanding, and nothing received is waiting here, so
        // another pass would do nothing. The loop leaves and is started again from outside.
        if (adapter->data_sent && !adapter->cmd_resp_received && !adapter->event_received &&
            (adapter->rx_work_on || !atomic_read(&adapter->rx_pending)) && (adapter->cmd_sent || adapter->curr_cmd))
            break;
    }
    spin_lock_irqsave(&adapter->main_lock, flags);
    // The flag is tested and main_running cleared in one locked step. A caller either came before
    // and left its request here, or comes after and runs the loop itself.
    if (adapter->more_task_flag) {
        adapter->more_task_flag = false;
        spin_unlock_irqrestore(&adapter->main_lock, flags);
        goto process_start;
    }
    adapter->main_running = 0;
    spin_unlock_irqrestore(&adapter->main_lock, flags);
    // mwifiex_shutdown_drv had to give up while this loop ran. Now that main_running is 0 it can
    // complete, and it wakes whoever waits for it.
    if (adapter->hw_state == MWIFIEX_HW_STATUS_CLOSING) mwifiex_shutdown_drv(adapter);
    return ret;
}
EXPORT_SYMBOL(mwifiex_main_process);

namespace {

void mwifiex_cmd_timeout_func(unsigned long data) {
    auto* adapter = reinterpret_cast<mwifiex_adapter_state*>(data);
    adapter->is_cmd_timedout = 1;
    // The answer may have arrived just as the timer fired; with no current command there is
    // nothing to report or reset.
    if (!adapter->curr_cmd) return;
    adapter->dbg_num_cmd_timeout++;
    // last_cmd_index points at the newest entry of the command history, which is the one that
    // timed out.
    u16 i = adapter->last_cmd_index;
    adapter->timeout_cmd_id = adapter->last_cmd_id[i];
    adapter->timeout_cmd_act = adapter->last_cmd_act[i];
    pr_err("mwifiex: %s: Timeout cmd id = %#x, act = %#x\n", "mwifiex_cmd_timeout_func", adapter->timeout_cmd_id,
           adapter->timeout_cmd_act);
    pr_err("mwifiex: num_data_h2c_failure = %d\n", adapter->num_tx_h2c_fail);
    pr_err("mwifiex: num_cmd_h2c_failure = %d\n", adapter->num_cmd_h2c_fail);
    pr_err("mwifiex: is_cmd_timedout = %d\n", adapter->is_cmd_timedout);
    pr_err("mwifiex: num_tx_timeout = %d\n", adapter->num_tx_timeout);
    pr_err("mwifiex: last_cmd_index = %d\n", adapter->last_cmd_index);
    pr_err("mwifiex: last_cmd_id: %*ph\n", 10, adapter->last_cmd_id);
    pr_err("mwifiex: last_cmd_act: %*ph\n", 10, adapter->last_cmd_act);
    pr_err("mwifiex: last_cmd_resp_index = %d\n", adapter->last_cmd_resp_index);
    pr_err("mwifiex: last_cmd_resp_id: %*ph\n", 10, adapter->last_cmd_resp_id);
    pr_err("mwifiex: last_event_index = %d\n", adapter->last_event_index);
    pr_err("mwifiex: last_event: %*ph\n", 10, adapter->last_event);
    pr_err("mwifiex: data_sent=%d cmd_sent=%d\n", adapter->data_sent, adapter->cmd_sent);
    pr_err("mwifiex: ps_mode=%d ps_state=%d\n", adapter->ps_mode, adapter->ps_state);
    mwifiex_cmd_node* node = adapter->curr_cmd;
    if (node->wait_q_enabled) {
        // The status is set before the condition and the condition before the wake-up, so the
        // waiting caller finds the time-out as its result.
        adapter->cmd_wait_q_status = -ETIMEDOUT;
        *node->condition = true;
        wake_up(&adapter->cmd_wait_q);
        mwifiex_cancel_pending_ioctl(adapter);
    }
    // Releases mwifiex_fw_dpc from its wait. The state is not READY, so it treats the start as
    // failed.
    if (adapter->hw_state == MWIFIEX_HW_STATUS_INITIALIZING) mwifiex_init_fw_complete(adapter);
    // The card reads the firmware out with requests that sleep: in a work
    // item, the reset after it.
    schedule_work(&adapter->fw_dump_work);
}

// A firmware that does not wake: the commands waiting fail and the card
// is reset. A sleep confirmation whose answer never came leaves the
// firmware asleep or awake: it is taken for asleep, and woken when work
// waits (an awake firmware answers the wake-up all the same).
void wakeup_timer_fn(unsigned long data) {
    auto* adapter = reinterpret_cast<mwifiex_adapter_state*>(data);
    if (adapter->ps_state == PS_STATE_SLEEP_CFM) {
        pr_warn("mwifiex: no answer to the sleep confirmation\n");
        adapter->ps_state = PS_STATE_SLEEP;
        // Without this flag the main loop would not try to wake the firmware that is now taken for
        // asleep.
        adapter->wakeup_dev_req = true;
        mwifiex_queue_main_work(adapter);
        return;
    }
    pr_err("mwifiex: Firmware wakeup failed\n");
    adapter->hw_state = MWIFIEX_HW_STATUS_RESET;
    // The reset may sleep, which a timer handler cannot, so it is left to a work item.
    schedule_work(&adapter->wakeup_fail_work);
}

void mwifiex_wakeup_fail_work(work_item* work) {
    mwifiex_adapter_state* adapter = container_of(work, mwifiex_adapter_state, wakeup_fail_work);
    // The waiting commands are failed before the reset, so their callers do not wait for a
    // firmware that is about to go away.
    mwifiex_cancel_all_pending_cmd(adapter);
    if (adapter->card_ops.card_reset) adapter->card_ops.card_reset(adapter);
}

void mwifiex_fw_dump_work(work_item* work) {
    mwifiex_adapter_state* adapter = container_of(work, mwifiex_adapter_state, fw_dump_work);
    // The dump comes before the reset, which would destroy the state to be read. Both hooks are
    // optional. This item runs on the system's queue, so flushing the adapter's queues does not
    // wait for it; free_adapter cancels it.
    if (adapter->card_ops.fw_dump) adapter->card_ops.fw_dump(adapter);
    if (adapter->card_ops.card_reset) adapter->card_ops.card_reset(adapter);
}

}  // namespace

// The core has nothing of its own to start but its debug directory; the
// card modules add the adapters.
int mwifiex_init_module() {
    // Must come before any interface is added, because mwifiex_dev_debugfs_init makes nothing
    // without the parent directory. A failure to create it does not stop the module from loading.
    mwifiex_debugfs_init();
    return 0;
}
module_init(mwifiex_init_module);

// The card modules use symbols exported here and so have to be unloaded first.
void mwifiex_cleanup_module() { mwifiex_debugfs_remove(); }
module_exit(mwifiex_cleanup_module);
