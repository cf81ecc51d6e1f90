// The USB card interface of the full-MAC Wi-Fi core: the adapter's four
// bulk endpoints (0x01/0x81 commands, responses and events; 0x02/0x82
// data), the boot ROM's firmware download in 2 KiB blocks, one receive
// transfer for responses and events that each handed-back buffer re-arms,
// a ring of receive transfers for data, and transmit transfers up to a
// limit, past which the core holds its frames.
#include "../../drivers/net/wireless/marvell/mwifiex/main.h"

#include <ulvek/crc32.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>
#include <ulvek/vmalloc.h>

namespace {

constexpr u32 USB_TYPE_EVENT = 0x0EE7E1A5;
constexpr int FW_BLOCK = 2048;
constexpr int RX_DATA_URBS = 4;
constexpr int RX_DATA_SIZE = 4096;
constexpr int TX_DATA_URBS = 16;
// Data transfers the card takes at once (tx_urbs, 1 to 16): fewer make
// the card full at nearly every frame.
int tx_urbs = TX_DATA_URBS;
// How long a transmit that finds the card full waits before it says so
// (busy_delay_us): what an interrupt or a preemption there costs, so that
// completions come in between.
int busy_delay_us = 0;
constexpr int TX_URBS = TX_DATA_URBS + 2;

DEFINE_SEMAPHORE(add_remove_card_sem);

struct usb_card {
    usb_device* udev;
    usb_interface* intf;
    mwifiex_adapter_state* adapter;
    urb* cmd_rx_urb;
    skbuff* cmd_rx_skb;
    urb* data_rx_urb[RX_DATA_URBS];
    skbuff* data_rx_skb[RX_DATA_URBS];
    // Receive transfers that could not be resubmitted (no buffer): the
    // main process tries them again.
    bool data_rx_idle[RX_DATA_URBS];
    spinlock rx_lock;
    // Transfers out (data, and commands beside them) until they complete,
    // so that those still pending when the adapter goes are killed while
    // it exists (their completions report to it). Once killing starts the
    // completions leave their transfer to the killer, whose reference
    // keeps it alive.
    urb* tx_urb[TX_URBS];
    int tx_data_in_flight;
    bool tx_killing;
    spinlock tx_lock;
    bool removed;
    // The firmware ran before this load: one an earlier load left asleep
    // sleeps still.
    bool fw_was_running;
    u32 tx_cmd_count, tx_data_count, rx_cmd_count, rx_data_count;
};

usb_card* card_of(mwifiex_adapter_state* a) { return static_cast<usb_card*>(a->card); }

void rx_cmd_complete(urb* u);

int submit_cmd_rx(usb_card* card) {
    if (card->removed) return -ENODEV;
    skbuff* skb = alloc_skb(MWIFIEX_UPLD_SIZE, GFP_ATOMIC);
    if (!skb) return -ENOMEM;
    card->cmd_rx_skb = skb;
    usb_fill_bulk_urb(card->cmd_rx_urb, card->udev, usb_rcvbulkpipe(card->udev, 1), skb->data, MWIFIEX_UPLD_SIZE,
                      rx_cmd_complete, card);
    int ret = usb_submit_urb(card->cmd_rx_urb, GFP_ATOMIC);
    if (ret) {
        card->cmd_rx_skb = nullptr;
        dev_kfree_skb_any(skb);
    }
    return ret;
}

// A sleep confirmation, or its answer: {type word, command 0x00E4, ...,
// action 5 at byte 12}.
bool is_sleep_confirm(const skbuff* skb) {
    return skb->len >= 14 && get_le32(skb->data) == MWIFIEX_USB_TYPE_CMD &&
           (get_le16(skb->data + 4) & 0x0fff) == FWCMD_PS_MODE_ENH && get_le16(skb->data + 12) == 0x0005;
}

// A response goes to the current command, an event to the adapter; each
// buffer comes back through cmdrsp_complete or event_complete, which arm
// the next receive.
void rx_cmd_complete(urb* u) {
    auto* card = static_cast<usb_card*>(u->context);
    mwifiex_adapter_state* adapter = card->adapter;
    skbuff* skb = card->cmd_rx_skb;
    card->cmd_rx_skb = nullptr;
    if (u->status || card->removed || !adapter) {
        if (skb) dev_kfree_skb_any(skb);
        if (!u->status && !card->removed) submit_cmd_rx(card);
        return;
    }
    skb_put(skb, u->actual_length);
    card->rx_cmd_count++;
    if (skb->len < 8) {
        dev_kfree_skb_any(skb);
        submit_cmd_rx(card);
        return;
    }
    u32 type = get_le32(skb->data);
    // The answer to a sleep confirmation belongs to no command slot.
    if (adapter->ps_state == PS_STATE_SLEEP_CFM && is_sleep_confirm(skb)) {
        mwifiex_process_sleep_confirm_resp(adapter, skb->data + 4, skb->len - 4);
        dev_kfree_skb_any(skb);
        submit_cmd_rx(card);
        mwifiex_queue_main_work(adapter);
        return;
    }
    if (type == MWIFIEX_USB_TYPE_CMD && adapter->curr_cmd && !adapter->curr_cmd->resp_buf) {
        skb_pull(skb, 4);
        adapter->curr_cmd->resp_buf = skb;
        adapter->cmd_sent = false;
        adapter->cmd_resp_received = true;
    } else if (type == USB_TYPE_EVENT && !adapter->event_received) {
        adapter->event_cause = get_le32(skb->data + 4);
        skb_pull(skb, 8);
        u32 n = skb->len < MAX_EVENT_SIZE ? skb->len : MAX_EVENT_SIZE;
        memset(adapter->event_body, 0, sizeof adapter->event_body);
        memcpy(adapter->event_body, skb->data, n);
        adapter->event_skb = skb;
        adapter->event_received = true;
    } else {
        // A response nobody waits for, or a message of no known type.
        dev_kfree_skb_any(skb);
        submit_cmd_rx(card);
        return;
    }
    mwifiex_queue_main_work(adapter);
}

void rx_data_complete(urb* u);

int submit_data_rx(usb_card* card, int i) {
    if (card->removed) return -ENODEV;
    skbuff* skb = alloc_skb(RX_DATA_SIZE, GFP_ATOMIC);
    if (!skb) return -ENOMEM;
    card->data_rx_skb[i] = skb;
    usb_fill_bulk_urb(card->data_rx_urb[i], card->udev, usb_rcvbulkpipe(card->udev, 2), skb->data, RX_DATA_SIZE,
                      rx_data_complete, card);
    int ret = usb_submit_urb(card->data_rx_urb[i], GFP_ATOMIC);
    if (ret) {
        card->data_rx_skb[i] = nullptr;
        dev_kfree_skb_any(skb);
    }
    return ret;
}

void rx_data_complete(urb* u) {
    auto* card = static_cast<usb_card*>(u->context);
    int i = 0;
    while (i < RX_DATA_URBS && card->data_rx_urb[i] != u) i++;
    if (i == RX_DATA_URBS) return;
    skbuff* skb = card->data_rx_skb[i];
    card->data_rx_skb[i] = nullptr;
    mwifiex_adapter_state* adapter = card->adapter;
    if (u->status || card->removed || !adapter || !u->actual_length) {
        if (skb) dev_kfree_skb_any(skb);
        if ((!u->status || u->status == -EOVERFLOW) && !card->removed) submit_data_rx(card, i);
        return;
    }
    if (u->actual_length > RX_DATA_SIZE) {
        dev_kfree_skb_any(skb);
        skb = nullptr;
    } else {
        skb_put(skb, u->actual_length);
        card->rx_data_count++;
        skb_queue_tail(&adapter->rx_data_q, skb);
        atomic_inc(&adapter->rx_pending);
        adapter->rx_data_ready = true;
    }
    // A backlog the core has not taken holds this transfer back until the
    // receive work brings it down (rx_urbs_resubmit): a peer that sends
    // faster than the box handles its frames fills no more memory.
    if (atomic_read(&adapter->rx_pending) >= MWIFIEX_RX_PENDING_HIGH || submit_data_rx(card, i)) {
        unsigned long flags;
        spin_lock_irqsave(&card->rx_lock, flags);
        card->data_rx_idle[i] = true;
        spin_unlock_irqrestore(&card->rx_lock, flags);
    }
    mwifiex_queue_main_work(adapter);
}

void tx_complete(urb* u) {
    auto* skb = static_cast<skbuff*>(u->context);
    mwifiex_adapter_state* adapter = *reinterpret_cast<mwifiex_adapter_state**>(skb->ctl_buf + sizeof(void*));
    usb_card* card = card_of(adapter);
    bool data = usb_pipeendpoint(u->pipe) == 2;
    int status = u->status;
    unsigned long flags;
    bool ours = false;
    spin_lock_irqsave(&card->tx_lock, flags);
    for (int i = 0; i < TX_URBS && !card->tx_killing; i++)
        if (card->tx_urb[i] == u) {
            card->tx_urb[i] = nullptr;
            ours = true;
        }
    if (data) {
        card->tx_data_in_flight--;
        adapter->data_sent = false;
    }
    spin_unlock_irqrestore(&card->tx_lock, flags);
    if (ours) usb_free_urb(u);
    if (data)
        mwifiex_write_data_complete(adapter, skb, 0, status ? -1 : 0);
    else
        dev_kfree_skb_any(skb);
    mwifiex_queue_main_work(adapter);
}

// Takes a transfer slot (and for data one of the card's data transfers),
// or for data marks the card full. The test and the mark are one step
// with the completions' count and clear: a completion between them would
// leave the card marked full with nothing in flight, and transmit would
// stop for good.
int reserve_slot(usb_card* card, bool data, urb* u) {
    mwifiex_adapter_state* adapter = card->adapter;
    int limit = tx_urbs >= 1 && tx_urbs <= TX_DATA_URBS ? tx_urbs : TX_DATA_URBS;
    int slot = -1;
    unsigned long flags;
    spin_lock_irqsave(&card->tx_lock, flags);
    if (!card->tx_killing && (!data || card->tx_data_in_flight < limit))
        for (int i = 0; i < TX_URBS && slot < 0; i++)
            if (!card->tx_urb[i]) slot = i;
    if (slot >= 0) {
        card->tx_urb[slot] = u;
        if (data) card->tx_data_in_flight++;
    } else if (data && !card->tx_killing) {
        adapter->data_sent = true;
    }
    spin_unlock_irqrestore(&card->tx_lock, flags);
    return slot;
}

void release_slot(usb_card* card, bool data, int slot) {
    unsigned long flags;
    spin_lock_irqsave(&card->tx_lock, flags);
    card->tx_urb[slot] = nullptr;
    if (data) card->tx_data_in_flight--;
    spin_unlock_irqrestore(&card->tx_lock, flags);
}

int usb_host_to_card(mwifiex_adapter_state* adapter, u8 ep, skbuff* skb, void*) {
    usb_card* card = card_of(adapter);
    if (card->removed) return -1;
    bool data = ep == MWIFIEX_USB_EP_DATA;
    // The firmware would sleep before frames still on their way to it
    // arrive (the two endpoints keep no order between them): the core
    // confirms again once they are through.
    if (!data && read_once(card->tx_data_in_flight) && is_sleep_confirm(skb)) return -EBUSY;
    urb* u = usb_alloc_urb(0, GFP_ATOMIC);
    if (!u) return -1;
    int slot = reserve_slot(card, data, u);
    if (slot < 0) {
        usb_free_urb(u);
        if (!data || card->tx_killing) return -1;
        if (busy_delay_us > 0) udelay(busy_delay_us);
        return -EBUSY;
    }
    // Commands go from a copy: the command slot keeps its buffer.
    skbuff* out = skb;
    if (!data) {
        out = alloc_skb(skb->len, GFP_ATOMIC);
        if (!out) {
            release_slot(card, data, slot);
            usb_free_urb(u);
            return -1;
        }
        memcpy(skb_put(out, skb->len), skb->data, skb->len);
    }
    *reinterpret_cast<mwifiex_adapter_state**>(out->ctl_buf + sizeof(void*)) = adapter;
    usb_fill_bulk_urb(u, card->udev, usb_sndbulkpipe(card->udev, ep), out->data, out->len, tx_complete, out);
    u->transfer_flags |= URB_ZERO_PACKET;
    if (usb_submit_urb(u, GFP_ATOMIC)) {
        release_slot(card, data, slot);
        usb_free_urb(u);
        if (out != skb) dev_kfree_skb_any(out);
        return -1;
    }
    if (data) {
        card->tx_data_count++;
        return -EINPROGRESS;
    }
    card->tx_cmd_count++;
    return 0;
}

int usb_cmdrsp_complete(mwifiex_adapter_state* adapter, skbuff* skb) {
    if (skb) dev_kfree_skb_any(skb);
    submit_cmd_rx(card_of(adapter));
    return 0;
}

int usb_event_complete(mwifiex_adapter_state* adapter, skbuff* skb) { return usb_cmdrsp_complete(adapter, skb); }

// A sleeping firmware is woken by vendor request 4 (no data); it answers
// with an awake event. Any context: the request goes out on its own,
// with a setup packet of its own that its completion frees.
constexpr u8 REQ_WAKE = 4;

void wake_complete(urb* u) {
    kfree(u->setup_packet);
    usb_free_urb(u);
}

int usb_wakeup(mwifiex_adapter_state* adapter) {
    usb_card* card = card_of(adapter);
    if (card->removed) return -ENODEV;
    auto* setup = static_cast<u8*>(kzalloc(8, GFP_ATOMIC));
    urb* u = setup ? usb_alloc_urb(0, GFP_ATOMIC) : nullptr;
    if (!u) {
        kfree(setup);
        return -ENOMEM;
    }
    setup[0] = 0x40;  // vendor, host to device
    setup[1] = REQ_WAKE;
    usb_fill_control_urb(u, card->udev, usb_sndctrlpipe(card->udev, 0), setup, nullptr, 0, wake_complete, card);
    int ret = usb_submit_urb(u, GFP_ATOMIC);
    if (ret) wake_complete(u);
    return ret;
}

int usb_register_dev(mwifiex_adapter_state* adapter) {
    usb_card* card = card_of(adapter);
    card->adapter = adapter;
    adapter->dev = &card->intf->dev;
    adapter->tx_buf_size = 4096;  // the card's data buffer: room for A-MSDUs of two full frames
    static constexpr char fw_name[] = "mwifiex/usb-wifi.bin";
    memcpy(adapter->fw_name, fw_name, sizeof fw_name);
    return 0;
}

void usb_unregister_dev(mwifiex_adapter_state* adapter) { card_of(adapter)->adapter = nullptr; }

// The boot ROM's state: 1 once the firmware runs.
int usb_fw_state(usb_card* card) {
    u32* st = static_cast<u32*>(kmalloc(4, GFP_KERNEL));
    if (!st) return -ENOMEM;
    int ret = usb_control_msg(card->udev, usb_rcvctrlpipe(card->udev, 0), 1, 0xc0, 0, 0, st, 4, 1000);
    int state = ret == 4 ? static_cast<int>(get_le32(reinterpret_cast<u8*>(st))) : -EIO;
    kfree(st);
    return state;
}

int usb_dnld_fw(mwifiex_adapter_state* adapter, mwifiex_fw_image* img) {
    usb_card* card = card_of(adapter);
    card->fw_was_running = usb_fw_state(card) == 1;
    if (card->fw_was_running) {
        pr_notice("mwifiex_usb: WLAN FW already running! Skip FW dnld\n");
        return 0;
    }
    u8* buf = static_cast<u8*>(kmalloc(16 + FW_BLOCK, GFP_KERNEL));
    u8* ack = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    int ret = -1;
    if (!buf || !ack) goto out;
    for (u32 off = 0; off < img->fw_len;) {
        u32 n = img->fw_len - off < FW_BLOCK ? img->fw_len - off : FW_BLOCK;
        bool last = off + n == img->fw_len;
        put_le32(buf, last ? 4 : 1);
        put_le32(buf + 4, off);
        put_le32(buf + 8, n);
        put_le32(buf + 12, crc32_le(~0u, img->fw_buf + off, n) ^ ~0u);
        memcpy(buf + 16, img->fw_buf + off, n);
        int actual = 0;
        if (usb_bulk_msg(card->udev, usb_sndbulkpipe(card->udev, 1), buf, static_cast<int>(16 + n), &actual, 2000) ||
            actual != static_cast<int>(16 + n)) {
            pr_err("mwifiex_usb: firmware block at %u not sent\n", off);
            goto out;
        }
        if (usb_bulk_msg(card->udev, usb_rcvbulkpipe(card->udev, 1), ack, 512, &actual, 2000) || actual < 8 ||
            get_le32(ack)) {
            pr_err("mwifiex_usb: firmware block at %u refused (status %u)\n", off, actual >= 8 ? get_le32(ack) : 0);
            goto out;
        }
        off += n;
    }
    for (int i = 0; i < 100; i++) {
        if (usb_fw_state(card) == 1) {
            ret = 0;
            break;
        }
        msleep(10);
    }
    if (ret) pr_err("mwifiex_usb: FW failed to be active in time\n");
out:
    kfree(buf);
    kfree(ack);
    return ret;
}

// Receiving starts once the core has set its start-up state: a message
// taken earlier (an event a running firmware still had) would be lost
// with its buffer, and no receive armed again. A firmware found running
// is taken for asleep: the core wakes it before its first command (it
// answers with its awake event either way), or resets the card when it
// does not wake.
int usb_fw_port_init(mwifiex_adapter_state* adapter) {
    usb_card* card = card_of(adapter);
    if (card->fw_was_running) {
        adapter->ps_state = PS_STATE_SLEEP;
        adapter->wakeup_dev_req = true;
    }
    if (int r = submit_cmd_rx(card)) {
        pr_err("mwifiex_usb: cannot receive responses: %d\n", r);
        return -1;
    }
    for (int i = 0; i < RX_DATA_URBS; i++)
        if (submit_data_rx(card, i)) return -1;
    return 0;
}

void usb_disable_int(mwifiex_adapter_state* adapter) {
    usb_card* card = card_of(adapter);
    card->removed = true;
    usb_kill_urb(card->cmd_rx_urb);
    for (urb* u : card->data_rx_urb) usb_kill_urb(u);
    unsigned long flags;
    spin_lock_irqsave(&card->tx_lock, flags);
    card->tx_killing = true;
    spin_unlock_irqrestore(&card->tx_lock, flags);
    for (urb*& u : card->tx_urb) {
        if (!u) continue;
        usb_kill_urb(u);
        usb_free_urb(u);
        u = nullptr;
    }
}

// A firmware that stopped answering: the device is reset, which unbinds
// the card (its adapter goes) and binds it again (the firmware is
// downloaded and started anew). Any context.
void usb_card_reset(mwifiex_adapter_state* adapter) {
    usb_card* card = card_of(adapter);
    pr_err("mwifiex_usb: resetting the card\n");
    usb_queue_reset_device(card->intf);
}

// The firmware's memory through two vendor requests of the device: 2
// reads the table of regions ({count, then an 8-byte name and a 32-bit
// size each}), 3 a region's 4 KiB block (value: region, index: block).
constexpr u8 REQ_DUMP_TABLE = 2, REQ_DUMP_READ = 3;
constexpr u32 DUMP_BLOCK = 4096, DUMP_REGION_MAX = 4u << 20;

bool read_region(usb_card* card, int region, u8* to, u32 size, u8* block) {
    for (u32 off = 0; off < size; off += DUMP_BLOCK) {
        u32 len = size - off < DUMP_BLOCK ? size - off : DUMP_BLOCK;
        int n = usb_control_msg(card->udev, usb_rcvctrlpipe(card->udev, 0), REQ_DUMP_READ, 0xc0,
                                static_cast<u16>(region), static_cast<u16>(off / DUMP_BLOCK), block,
                                static_cast<u16>(len), 1000);
        if (n != static_cast<int>(len)) return false;
        memcpy(to + off, block, len);
    }
    return true;
}

// Process context (the core defers a time-out's dump to a work item).
void usb_fw_dump(mwifiex_adapter_state* adapter) {
    usb_card* card = card_of(adapter);
    if (card->removed) return;
    mwifiex_dump_drv_info(adapter);
    mwifiex_free_mem_dump(adapter);
    u8* block = static_cast<u8*>(kmalloc(DUMP_BLOCK, GFP_KERNEL));
    int regions = 0;
    int n = block ? usb_control_msg(card->udev, usb_rcvctrlpipe(card->udev, 0), REQ_DUMP_TABLE, 0xc0, 0, 0, block,
                                    4 + 12 * MWIFIEX_MAX_MEM_TYPES, 1000)
                  : -ENOMEM;
    u8 table[4 + 12 * MWIFIEX_MAX_MEM_TYPES];
    u32 have = n > 0 ? (static_cast<u32>(n) < sizeof table ? static_cast<u32>(n) : sizeof table) : 0;
    if (have >= 4) memcpy(table, block, have);
    // The table as far as it arrived and our own table holds.
    u32 count = have >= 4 ? get_le32(table) : 0;
    for (u32 i = 0; i < count && i < MWIFIEX_MAX_MEM_TYPES && 4 + 12 * (i + 1) <= have; i++) {
        mwifiex_memory_type_mapping& m = adapter->mem_type_mapping_tbl[i];
        memcpy(m.mem_name, table + 4 + 12 * i, 8);
        m.mem_name[8] = 0;
        u32 size = get_le32(table + 4 + 12 * i + 8);
        regions = static_cast<int>(i + 1);
        if (!size || size > DUMP_REGION_MAX || !(m.mem_ptr = static_cast<u8*>(vzalloc(size)))) continue;
        if (read_region(card, static_cast<int>(i), m.mem_ptr, size, block)) {
            m.mem_size = size;
            m.done_flag = 1;
        } else {
            vfree(m.mem_ptr);
            m.mem_ptr = nullptr;
        }
    }
    kfree(block);
    adapter->num_mem_types = static_cast<u8>(regions);
    adapter->curr_mem_idx = 0;  // the dump is over: its first region is selected
    pr_info("mwifiex_usb: firmware dump: %d memory regions\n", regions);
}

// The card's part of the driver-information dump: its transfers.
int usb_reg_dump(mwifiex_adapter_state* adapter, char* p) {
    usb_card* card = card_of(adapter);
    int idle = 0;
    for (bool i : card->data_rx_idle) idle += i;
    return snprintf(p, 4096,
                     "tx_cmd_urb_pending = %d\ntx_data_urb_pending = %d\nrx_cmd_urb_pending = %d\n"
                     "rx_data_urb_pending = %d\n",
                     adapter->cmd_sent ? 1 : 0, card->tx_data_in_flight, 1, RX_DATA_URBS - idle);
}

void usb_submit_rem_rx_urbs(mwifiex_adapter_state* adapter) {
    usb_card* card = card_of(adapter);
    for (int i = 0; i < RX_DATA_URBS; i++) {
        unsigned long flags;
        spin_lock_irqsave(&card->rx_lock, flags);
        bool idle = card->data_rx_idle[i];
        card->data_rx_idle[i] = false;
        spin_unlock_irqrestore(&card->rx_lock, flags);
        if (idle && submit_data_rx(card, i)) {
            spin_lock_irqsave(&card->rx_lock, flags);
            card->data_rx_idle[i] = true;
            spin_unlock_irqrestore(&card->rx_lock, flags);
        }
    }
}

mwifiex_card_ops usb_ops = [] {
    mwifiex_card_ops o = {};
    o.dev_register = usb_register_dev;
    o.dev_unregister = usb_unregister_dev;
    o.fw_port_init = usb_fw_port_init;
    o.card_irq_disable = usb_disable_int;
    o.host_to_card = usb_host_to_card;
    o.fw_wake = usb_wakeup;
    o.cmd_resp_done = usb_cmdrsp_complete;
    o.event_done = usb_event_complete;
    o.fw_download = usb_dnld_fw;
    o.rx_urbs_resubmit = usb_submit_rem_rx_urbs;
    o.card_reset = usb_card_reset;
    o.fw_dump = usb_fw_dump;
    o.reg_dump = usb_reg_dump;
    return o;
}();

void free_card(usb_card* card) {
    if (card->cmd_rx_urb) usb_free_urb(card->cmd_rx_urb);
    for (urb* u : card->data_rx_urb)
        if (u) usb_free_urb(u);
    for (urb* u : card->tx_urb)
        if (u) usb_free_urb(u);
    if (card->cmd_rx_skb) dev_kfree_skb_any(card->cmd_rx_skb);
    for (skbuff* s : card->data_rx_skb)
        if (s) dev_kfree_skb_any(s);
    kfree(card);
}

int mwifiex_usb_probe(usb_interface* intf, const usb_id_entry*) {
    auto* card = static_cast<usb_card*>(kzalloc(sizeof(usb_card), GFP_KERNEL));
    if (!card) return -ENOMEM;
    card->udev = interface_to_usbdev(intf);
    card->intf = intf;
    spin_lock_init(&card->rx_lock);
    spin_lock_init(&card->tx_lock);
    card->cmd_rx_urb = usb_alloc_urb(0, GFP_KERNEL);
    bool ok = card->cmd_rx_urb;
    for (urb*& u : card->data_rx_urb) ok = ok && (u = usb_alloc_urb(0, GFP_KERNEL));
    if (!ok) {
        free_card(card);
        return -ENOMEM;
    }
    usb_set_intfdata(intf, card);
    if (mwifiex_add_card(card, &add_remove_card_sem, &usb_ops, MWIFIEX_USB)) {
        usb_set_intfdata(intf, nullptr);
        free_card(card);
        return -ENODEV;
    }
    return 0;
}

void mwifiex_usb_disconnect(usb_interface* intf) {
    auto* card = static_cast<usb_card*>(usb_get_intfdata(intf));
    if (!card) return;
    // Start-up holds the semaphore until it has finished (or failed, and
    // then the adapter is gone).
    if (down_interruptible(&add_remove_card_sem) == 0) up(&add_remove_card_sem);
    card->removed = true;
    if (card->adapter) mwifiex_remove_card(card->adapter, &add_remove_card_sem);
    usb_kill_urb(card->cmd_rx_urb);
    for (urb* u : card->data_rx_urb) usb_kill_urb(u);
    usb_set_intfdata(intf, nullptr);
    free_card(card);
}

constexpr usb_id_entry mwifiex_usb_table[] = {
    {USB_ID_MATCH_DEVICE, 0x1209, 0x7510, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {},
};

usb_driver mwifiex_usb_driver = [] {
    usb_driver d = {};
    d.name = "mwifiex_usb";
    d.probe = mwifiex_usb_probe;
    d.disconnect = mwifiex_usb_disconnect;
    d.id_table = mwifiex_usb_table;
    d.soft_unbind = 1;
    return d;
}();

int __init mwifiex_usb_init() { return usb_register(&mwifiex_usb_driver); }
void mwifiex_usb_exit() { usb_deregister(&mwifiex_usb_driver); }

}  // namespace

module_param(tx_urbs, int, 0444);
module_param(busy_delay_us, int, 0444);
MODULE_LICENSE("GPL");
module_init(mwifiex_usb_init);
module_exit(mwifiex_usb_exit);
