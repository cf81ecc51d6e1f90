// Diagnostics of the data path: the receive histogram, and the debug
// snapshot of the adapter (power save, host sleep, the command and event
// rings, the block-ack streams and reordering windows) with its printout.
#include "11n_rxreorder.h"
#include "main.h"

#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

// The snapshot: field order and widths fixed, the printout walks it by
// offset.
struct mwifiex_debug_info {
    u32 int_counter;
    u32 packets_out[MWIFIEX_MAX_TID];
    u32 tx_buf_size, curr_tx_buf_size;
    u32 tx_tbl_num;
    struct {
        u16 tid;
        u8 ra[6];
        u8 amsdu;
    } tx_tbl[2];
    u32 rx_tbl_num;
    struct {
        u16 tid;
        u8 ta[6];
        u32 start_win, win_size;
        u32 buffer[64];
    } rx_tbl[16];
    u32 tdls_peer_num;
    u8 tdls_list[8][6];
    u16 ps_mode;
    u32 ps_state;
    u8 is_deep_sleep, wakeup_dev_req;
    u32 wakeup_tries;
    u8 hs_configured, hs_activated;
    u32 num_cmd_h2c_fail, num_cmd_sleep_cfm_fail, num_tx_h2c_fail, num_evt_deauth, num_evt_disassoc,
        num_evt_link_lost, num_cmd_deauth, num_cmd_assoc_ok, num_cmd_assoc_fail, num_tx_timeout;
    u8 is_cmd_timedout;
    u16 timeout_cmd_id, timeout_cmd_act;
    u16 last_cmd_id[5], last_cmd_act[5];
    u16 last_cmd_index;
    u16 last_cmd_resp_id[5];
    u16 last_cmd_resp_index;
    u16 last_event[5];
    u16 last_event_index;
    u8 data_sent, cmd_sent, cmd_resp_received, event_received;
};

// One snapshot for every interface (a read fills and prints it at once).
mwifiex_debug_info snapshot;

struct debug_item {
    char name[32];
    u8 size;
    u16 offset;
    u8 count;
    bool of_adapter;
};
#define ITEM(n, field, cnt) {n, sizeof(mwifiex_debug_info::field), __builtin_offsetof(mwifiex_debug_info, field), cnt, false}
#define ADAPTER_ITEM(n, field) {n, 4, __builtin_offsetof(mwifiex_adapter_state, field), 1, true}
constexpr debug_item items[] = {
    ITEM("int_counter", int_counter, 1),
    {"wmm_ac_vo", 4, __builtin_offsetof(mwifiex_debug_info, packets_out) + 12, 1, false},
    {"wmm_ac_vi", 4, __builtin_offsetof(mwifiex_debug_info, packets_out) + 8, 1, false},
    {"wmm_ac_be", 4, __builtin_offsetof(mwifiex_debug_info, packets_out) + 4, 1, false},
    {"wmm_ac_bk", 4, __builtin_offsetof(mwifiex_debug_info, packets_out), 1, false},
    ITEM("tx_buf_size", tx_buf_size, 1),
    ITEM("curr_tx_buf_size", curr_tx_buf_size, 1),
    ITEM("ps_mode", ps_mode, 1),
    ITEM("ps_state", ps_state, 1),
    ITEM("is_deep_sleep", is_deep_sleep, 1),
    ITEM("wakeup_dev_req", wakeup_dev_req, 1),
    ITEM("wakeup_tries", wakeup_tries, 1),
    ITEM("hs_configured", hs_configured, 1),
    ITEM("hs_activated", hs_activated, 1),
    ITEM("num_tx_timeout", num_tx_timeout, 1),
    ITEM("is_cmd_timedout", is_cmd_timedout, 1),
    ITEM("timeout_cmd_id", timeout_cmd_id, 1),
    ITEM("timeout_cmd_act", timeout_cmd_act, 1),
    ITEM("last_cmd_id", last_cmd_id, 5),
    ITEM("last_cmd_act", last_cmd_act, 5),
    ITEM("last_cmd_index", last_cmd_index, 1),
    ITEM("last_cmd_resp_id", last_cmd_resp_id, 5),
    ITEM("last_cmd_resp_index", last_cmd_resp_index, 1),
    ITEM("last_event", last_event, 5),
    ITEM("last_event_index", last_event_index, 1),
    ITEM("num_cmd_h2c_fail", num_cmd_h2c_fail, 1),
    ITEM("num_cmd_sleep_cfm_fail", num_cmd_sleep_cfm_fail, 1),
    ITEM("num_tx_h2c_fail", num_tx_h2c_fail, 1),
    ITEM("num_evt_deauth", num_evt_deauth, 1),
    ITEM("num_evt_disassoc", num_evt_disassoc, 1),
    ITEM("num_evt_link_lost", num_evt_link_lost, 1),
    ITEM("num_cmd_deauth", num_cmd_deauth, 1),
    ITEM("num_cmd_assoc_ok", num_cmd_assoc_ok, 1),
    ITEM("num_cmd_assoc_fail", num_cmd_assoc_fail, 1),
    ITEM("cmd_sent", cmd_sent, 1),
    ITEM("data_sent", data_sent, 1),
    ITEM("cmd_resp_received", cmd_resp_received, 1),
    ITEM("event_received", event_received, 1),
    ADAPTER_ITEM("cmd_pending", cmd_pending),
    ADAPTER_ITEM("tx_pending", tx_pending),
    ADAPTER_ITEM("rx_pending", rx_pending),
};
#undef ITEM
#undef ADAPTER_ITEM
static_assert(sizeof items / sizeof items[0] == 41);

void mwifiex_get_debug_info(mwifiex_bss_priv* priv, mwifiex_debug_info* info) {
    mwifiex_adapter_state* a = priv->adapter;
    memset(info, 0, sizeof *info);
    for (int ac = 0; ac < 4; ac++) info->packets_out[ac] = mwifiex_wmm_queued(priv, ac);
    info->tx_buf_size = a->tx_buf_size;
    info->curr_tx_buf_size = a->curr_tx_buf_size;
    unsigned long flags;
    spin_lock_irqsave(&priv->tx_ba_stream_tbl_lock, flags);
    mwifiex_tx_ba_stream* t;
    list_for_each_entry(t, &priv->tx_ba_stream_tbl_ptr, list) {
        if (info->tx_tbl_num == 2) break;
        auto& e = info->tx_tbl[info->tx_tbl_num++];
        e.tid = static_cast<u16>(t->tid);
        memcpy(e.ra, t->ra, 6);
        e.amsdu = t->amsdu;
    }
    spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
    spin_lock_irqsave(&priv->rx_reorder_tbl_lock, flags);
    mwifiex_rx_reorder_tbl* r;
    list_for_each_entry(r, &priv->rx_reorder_tbl_ptr, list) {
        if (info->rx_tbl_num == 16) break;
        auto& e = info->rx_tbl[info->rx_tbl_num++];
        e.tid = static_cast<u16>(r->tid);
        memcpy(e.ta, r->ta, 6);
        e.start_win = r->start_win;
        e.win_size = r->win_size;
        for (u32 i = 0; i < r->win_size && i < 64; i++) e.buffer[i] = r->rx_reorder_ptr[i] ? 1 : 0;
    }
    spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* sta;
    list_for_each_entry(sta, &priv->sta_list, list) {
        if (info->tdls_peer_num == 8) break;
        if (sta->tdls_status == TDLS_LINK_ACTIVE) memcpy(info->tdls_list[info->tdls_peer_num++], sta->mac_addr, 6);
    }
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    info->ps_mode = a->ps_mode;
    info->ps_state = a->ps_state;
    info->is_deep_sleep = a->is_deep_sleep;
    info->wakeup_dev_req = a->wakeup_dev_req;
    info->wakeup_tries = a->wakeup_tries;
    info->hs_configured = a->hs_configured;
    info->hs_activated = a->hs_activated;
    info->num_cmd_h2c_fail = a->num_cmd_h2c_fail;
    info->num_cmd_sleep_cfm_fail = a->num_cmd_sleep_cfm_fail;
    info->num_tx_h2c_fail = a->num_tx_h2c_fail;
    info->num_evt_deauth = a->num_evt_deauth;
    info->num_evt_disassoc = a->num_evt_disassoc;
    info->num_evt_link_lost = a->num_evt_link_lost;
    info->num_cmd_deauth = a->num_cmd_deauth;
    info->num_cmd_assoc_ok = a->num_cmd_assoc_ok;
    info->num_cmd_assoc_fail = a->num_cmd_assoc_fail;
    info->num_tx_timeout = a->num_tx_timeout;
    info->is_cmd_timedout = a->is_cmd_timedout;
    info->timeout_cmd_id = a->timeout_cmd_id;
    info->timeout_cmd_act = a->timeout_cmd_act;
    memcpy(info->last_cmd_id, a->last_cmd_id, sizeof a->last_cmd_id);
    memcpy(info->last_cmd_act, a->last_cmd_act, sizeof a->last_cmd_act);
    info->last_cmd_index = a->last_cmd_index;
    memcpy(info->last_cmd_resp_id, a->last_cmd_resp_id, sizeof a->last_cmd_resp_id);
    info->last_cmd_resp_index = a->last_cmd_resp_index;
    memcpy(info->last_event, a->last_event, sizeof a->last_event);
    info->last_event_index = a->last_event_index;
    info->data_sent = a->data_sent;
    info->cmd_sent = a->cmd_sent;
    info->cmd_resp_received = a->cmd_resp_received;
    info->event_received = a->event_received;
}

unsigned long read_value(const u8* p, u8 size) {
    switch (size) {
    case 1: return *p;
    case 2: return get_le16(p);
    case 4:
    case 8: return get_le32(p);  // the low half of a 64-bit value (little-endian)
    default: return static_cast<unsigned long>(-1);
    }
}

}  // namespace

int mwifiex_debug_info_to_buffer(mwifiex_bss_priv* priv, char* buf, size_t size) {
    mwifiex_get_debug_info(priv, &snapshot);
    const mwifiex_debug_info* info = &snapshot;
    size_t n = 0;
    for (const debug_item& it : items) {
        n += scnprintf(buf + n, size - n, "%s=", it.name);
        const u8* base = it.of_adapter ? reinterpret_cast<const u8*>(priv->adapter) : reinterpret_cast<const u8*>(info);
        u8 each = static_cast<u8>(it.size / it.count);
        for (int i = 0; i < it.count; i++)
            n += scnprintf(buf + n, size - n, "%#lx ", read_value(base + it.offset + i * each, each));
        n += scnprintf(buf + n, size - n, "\n");
    }
    if (info->tx_tbl_num) {
        n += scnprintf(buf + n, size - n, "Tx BA stream table:\n");
        for (u32 i = 0; i < info->tx_tbl_num; i++)
            n += scnprintf(buf + n, size - n, "tid = %d, ra = %pM\n", info->tx_tbl[i].tid, info->tx_tbl[i].ra);
    }
    if (info->rx_tbl_num) {
        n += scnprintf(buf + n, size - n, "Rx reorder table:\n");
        for (u32 i = 0; i < info->rx_tbl_num; i++) {
            const auto& e = info->rx_tbl[i];
            n += scnprintf(buf + n, size - n, "tid = %d, ta = %pM, start_win = %d, win_size = %d, buffer: ", e.tid,
                           e.ta, e.start_win, e.win_size);
            for (u32 k = 0; k < e.win_size && k < 64; k++) n += scnprintf(buf + n, size - n, "%c ", e.buffer[k] ? '1' : '0');
            n += scnprintf(buf + n, size - n, "\n");
        }
    }
    if (info->tdls_peer_num) {
        n += scnprintf(buf + n, size - n, "TDLS peer table:\n");
        for (u32 i = 0; i < info->tdls_peer_num; i++) n += scnprintf(buf + n, size - n, "peer = %pM\n", info->tdls_list[i]);
    }
    return static_cast<int>(n);
}

// Data rates in 500 kbit/s units: the legacy and extended rates by the
// firmware's index (index 4 is none).
constinit const u16 mwifiex_data_rates[32] = {2,  4,  11, 22,  0,   12,  18, 24, 36, 48, 72,  96,  108, 144, 13,  26,
                                              39, 52, 78, 104, 117, 130, 12, 27, 54, 81, 108, 162, 216, 243, 270, 0};

namespace {

// 802.11n MCS 0-15, rounded down: 40 MHz long and short guard interval,
// then 20 MHz long and short.
constexpr u16 mcs_rate[4][16] = {
    {27, 54, 81, 108, 162, 216, 243, 270, 54, 108, 162, 216, 324, 432, 486, 540},
    {30, 60, 90, 120, 180, 240, 270, 300, 60, 120, 180, 240, 360, 480, 540, 600},
    {13, 26, 39, 52, 78, 104, 117, 130, 26, 52, 78, 104, 156, 208, 234, 260},
    {14, 28, 43, 57, 86, 115, 130, 144, 28, 57, 86, 115, 173, 231, 260, 288},
};
// 802.11ac MCS 0-9 of one stream with the long guard interval, kbit/s, at
// 20, 40, 80 and 160 MHz (MCS 9 at 20 MHz is not valid).
constexpr u32 vht_kbps[4][10] = {
    {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000, 78000, 0},
    {13500, 27000, 40500, 54000, 81000, 108000, 121500, 135000, 162000, 180000},
    {29250, 58500, 87750, 117000, 175500, 234000, 263250, 292500, 351000, 390000},
    {58500, 117000, 175500, 234000, 351000, 468000, 526500, 585000, 702000, 780000},
};

u32 legacy_rate(u8 index) { return index < 32 ? mwifiex_data_rates[index] : 2; }

}  // namespace

u32 mwifiex_index_to_acs_data_rate(mwifiex_bss_priv*, u8 index, u8 ht_info) {
    const u8 format = ht_info & 3, bw = (ht_info >> 2) & 3, gi = (ht_info >> 4) & 1;
    if (format == 2) {  // VHT: the rate rounded up to 500 kbit/s
        const u32 mcs = (index & 0x0f) < 9 ? index & 0x0f : 9, streams = (index >> 4) == 1 ? 2 : 1;
        const u64 kbps = static_cast<u64>(vht_kbps[bw][mcs]) * streams * (gi ? 10 : 9);
        return static_cast<u32>((kbps + 9 * 500 - 1) / (9 * 500));
    }
    if (format == 1) {
        if (index == 32) return 12u + gi;
        if (index < 16 && bw <= 1) return mcs_rate[2 * (1 - bw) + gi][index];
        return 2;
    }
    return legacy_rate(index);
}

u32 mwifiex_index_to_data_rate(mwifiex_bss_priv* priv, u8 index, u8 ht_info) {
    if (priv->adapter->is_hw_11ac_capable) return mwifiex_index_to_acs_data_rate(priv, index, ht_info);
    if (!(ht_info & 1)) return legacy_rate(index);
    const bool wide = ht_info & 2, sgi = ht_info & 4;
    if (index == 32) return sgi ? 13 : 12;
    const u8 mcs_count = priv->adapter->user_dev_mcs_support == 0x22 ? 16 : 8;
    if (index >= mcs_count) return 2;
    return mcs_rate[wide ? (sgi ? 1 : 0) : (sgi ? 3 : 2)][index];
}

// Histogram rate index: legacy rates (index 4, 22 Mbit/s, is none), then
// MCS 0-15 at 20 MHz and at 40 MHz.
u8 mwifiex_adjust_data_rate(mwifiex_bss_priv*, u8 rx_rate, u8 rate_info) {
    if ((rate_info & 3) == 3) return static_cast<u8>(rx_rate + 27);
    if (rate_info & 1) return static_cast<u8>(rx_rate + 12);
    return rx_rate > 4 ? static_cast<u8>(rx_rate - 1) : rx_rate;
}

void mwifiex_hist_data_reset(mwifiex_bss_priv* priv) {
    mwifiex_histogram* h = priv->hist_data;
    if (h) memset(h, 0, sizeof *h);
}

// The noise floor (negative dBm) counts at 128 + nf; the signal by its
// magnitude, -(SNR + nf) dB.
void mwifiex_hist_data_set(mwifiex_bss_priv* priv, u8 rx_rate, s8 snr, s8 nf) {
    mwifiex_histogram* h = priv->hist_data;
    if (!h) return;
    atomic_inc(&h->num_samples);
    if (rx_rate < 74) atomic_inc(&h->rx_rate[rx_rate]);
    if (snr >= 0) atomic_inc(&h->snr[snr]);
    atomic_inc(&h->noise_flr[128 + nf]);
    int sig = -(snr + nf);
    if (sig >= 0 && sig < 256) atomic_inc(&h->sig_str[sig]);
}

void mwifiex_hist_data_add(mwifiex_bss_priv* priv, u8 rx_rate, s8 snr, s8 nf) {
    mwifiex_histogram* h = priv->hist_data;
    if (!h) return;
    if (atomic_read(&h->num_samples) > 0x100000) mwifiex_hist_data_reset(priv);
    mwifiex_hist_data_set(priv, rx_rate, snr, nf);
}

// What the driver knows of itself when the firmware is dumped: versions,
// pending work, each interface's queues, the card's own counts and the
// first interface's debug printout.
void mwifiex_dump_drv_info(mwifiex_adapter_state* adapter) {
    constexpr size_t DUMP_SIZE = 256 * 1024;
    vfree(adapter->drv_info_dump);
    adapter->drv_info_dump = nullptr;
    adapter->drv_info_size = 0;
    pr_info("mwifiex: === DRIVER INFO DUMP START===\n");
    char* p = static_cast<char*>(vzalloc(DUMP_SIZE));
    if (!p) return;
    char version[64];
    mwifiex_drv_get_driver_version(adapter, version, sizeof version);
    size_t n = scnprintf(p, DUMP_SIZE, "driver_name = \"mwifiex\"\ndriver_version = %s\n", version);
    if (adapter->card_ops.reg_dump) n += adapter->card_ops.reg_dump(adapter, p + n);
    n += scnprintf(p + n, DUMP_SIZE - n, "tx_pending = %d\nrx_pending = %d\n", atomic_read(&adapter->tx_pending),
                   atomic_read(&adapter->rx_pending));
    mwifiex_bss_priv* first = nullptr;
    for (mwifiex_bss_priv* priv : adapter->priv) {
        if (!priv || !priv->netdev) continue;
        if (!first) first = priv;
        net_device* dev = priv->netdev;
        n += scnprintf(p + n, DUMP_SIZE - n, "\n[interface  : \"%s\"]\n", dev->name);
        for (int q = 0; q < 4; q++)
            n += scnprintf(p + n, DUMP_SIZE - n, "wmm_tx_pending[%d] = %d\n", q, atomic_read(&priv->wmm_tx_pending[q]));
        n += scnprintf(p + n, DUMP_SIZE - n, "media_state=\"%s\"\ncarrier %s\n",
                       priv->media_connected ? "Connected" : "Disconnected", netif_carrier_ok(dev) ? "on" : "off");
        for (unsigned q = 0; q < dev->num_tx_queues; q++)
            n += scnprintf(p + n, DUMP_SIZE - n, "tx queue %d:%s  ", q,
                           netif_tx_queue_stopped(netdev_get_tx_queue(dev, q)) ? "stopped" : "started");
        n += scnprintf(p + n, DUMP_SIZE - n, "\n%s: num_tx_timeout = %d\n", dev->name, priv->num_tx_timeout);
    }
    if (first) {
        n += scnprintf(p + n, DUMP_SIZE - n, "\n=== MORE DEBUG INFORMATION\n");
        n += mwifiex_debug_info_to_buffer(first, p + n, DUMP_SIZE - n);
    }
    adapter->drv_info_dump = reinterpret_cast<u8*>(p);
    adapter->drv_info_size = static_cast<u32>(n);
    pr_info("mwifiex: === DRIVER INFO DUMP END===\n");
}
EXPORT_SYMBOL(mwifiex_dump_drv_info);

void mwifiex_free_mem_dump(mwifiex_adapter_state* adapter) {
    for (mwifiex_memory_type_mapping& m : adapter->mem_type_mapping_tbl) {
        vfree(m.mem_ptr);
        m.mem_ptr = nullptr;
        m.mem_size = 0;
        m.done_flag = 0;
    }
    adapter->num_mem_types = 0;
}
EXPORT_SYMBOL(mwifiex_free_mem_dump);
