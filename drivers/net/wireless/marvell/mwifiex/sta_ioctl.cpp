// Requests the debug files and the suspend path make of the firmware:
// host-sleep parameters, the firmware's statistics and version strings;
// the elements user space adds to an association.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

// Get: the adapter's parameters. Set: with is_invoke_hostcmd they go to
// the firmware (a cancel only when host sleep is configured, the stored
// conditions kept for the next time); without, they are only stored.
int mwifiex_set_hs_params(mwifiex_bss_priv* priv, u16 action, bool sync, mwifiex_ds_hs_cfg* hs) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (!hs) return -ENOMEM;
    if (action == FWACT_GET) {
        hs->conditions = adapter->hs_cfg.conditions;
        hs->gpio = adapter->hs_cfg.gpio;
        hs->gap = adapter->hs_cfg.gap;
        return 0;
    }
    if (action != FWACT_SET || adapter->pps_uapsd_mode) return -1;
    if (!hs->is_invoke_hostcmd) {
        adapter->hs_cfg.conditions = hs->conditions;
        adapter->hs_cfg.gpio = static_cast<u8>(hs->gpio);
        adapter->hs_cfg.gap = static_cast<u8>(hs->gap);
        return 0;
    }
    if (hs->conditions == HS_CFG_CANCEL) {
        if (!adapter->hs_configured) return 0;
        u32 saved = adapter->hs_cfg.conditions;
        adapter->hs_cfg.conditions = HS_CFG_CANCEL;
        int ret = mwifiex_send_cmd(priv, FWCMD_HS_CFG_ENH, FWACT_SET, 0, &adapter->hs_cfg, sync);
        adapter->hs_cfg.conditions = saved;
        return ret;
    }
    if (hs->conditions) {
        adapter->hs_cfg.conditions = hs->conditions;
        adapter->hs_cfg.gpio = static_cast<u8>(hs->gpio);
        if (hs->gap) adapter->hs_cfg.gap = static_cast<u8>(hs->gap);
    } else if (adapter->hs_cfg.conditions == HS_CFG_CANCEL) {
        return -1;
    }
    return mwifiex_send_cmd(priv, FWCMD_HS_CFG_ENH, FWACT_SET, 0, &adapter->hs_cfg, sync);
}

int mwifiex_cancel_hs(mwifiex_bss_priv* priv, bool sync) {
    mwifiex_ds_hs_cfg hs = {1, HS_CFG_CANCEL, 0, 0};
    return mwifiex_set_hs_params(priv, FWACT_SET, sync, &hs);
}

namespace {

// Leave every network before host sleep, for boards that would rather
// reconnect on waking than keep a link the firmware tends alone.
int disconnect_on_suspend = 0;
module_param_prefixed(mwifiex, disconnect_on_suspend, disconnect_on_suspend, int, 0644);

}  // namespace

// The stored conditions go to the firmware, which confirms host sleep.
bool mwifiex_enable_hs(mwifiex_adapter_state* adapter) {
    if (disconnect_on_suspend) mwifiex_deauthenticate_all(adapter);
    if (adapter->hs_activated) return true;
    mwifiex_bss_priv* priv = mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_STA);
    if (!priv) return false;
    adapter->hs_activate_wait_q_woken = false;
    adapter->hs_enabling = true;
    mwifiex_cancel_all_pending_cmd(adapter);
    mwifiex_ds_hs_cfg hs = {1, 0, 0, 0};
    if (mwifiex_set_hs_params(priv, FWACT_SET, true, &hs)) {
        pr_err("mwifiex: IOCTL request HS enable failed\n");
        return false;
    }
    if (wait_event_interruptible_timeout(adapter->hs_activate_wait_q, adapter->hs_activate_wait_q_woken,
                                         msecs_to_jiffies(10000)) <= 0) {
        pr_err("mwifiex: hs_activate_wait_q terminated\n");
        return false;
    }
    return true;
}

int mwifiex_drv_get_data_rate(mwifiex_bss_priv* priv, u32* rate) {
    if (int err = mwifiex_send_cmd(priv, FWCMD_TX_RATE_QUERY, FWACT_GET, 0, nullptr, true)) return err;
    *rate = priv->is_data_rate_auto ? mwifiex_index_to_data_rate(priv, priv->tx_rate, priv->tx_htinfo)
                                    : priv->data_rate;
    return 0;
}

int mwifiex_get_stats_info(mwifiex_bss_priv* priv, mwifiex_ds_get_stats* log) {
    return mwifiex_send_cmd(priv, FWCMD_GET_LOG, FWACT_GET, 0, log, true);
}

int mwifiex_get_ver_ext(mwifiex_bss_priv* priv) {
    u8 ver[129] = {};
    return mwifiex_send_cmd(priv, FWCMD_VERSION_EXT, FWACT_GET, 0, ver, true) ? -1 : 0;
}

void mwifiex_drv_get_driver_version(mwifiex_adapter_state* adapter, char* version, int max_len) {
    u32 r = adapter->fw_release_number;
    char fw[32];
    snprintf(fw, sizeof fw, "%u.%u.%u.p%u", (r >> 16) & 0xff, (r >> 8) & 0xff, r & 0xff, r >> 24);
    snprintf(version, static_cast<size_t>(max_len), "mwifiex 1.0 (%s) ", fw);
}

// An element user space adds to the next association: WPA or RSN become
// the security element, WAPI its own; others join the generic elements
// while they fit, a WPS element also starting a WPS session.
int mwifiex_set_gen_ie(mwifiex_bss_priv* priv, const u8* ie, int ie_len) {
    static constexpr u8 wpa_oui[4] = {0x00, 0x50, 0xf2, 0x01}, wps_oui[4] = {0x00, 0x50, 0xf2, 0x04};
    if (ie_len > 256) return -EFAULT;
    if (!ie_len) {
        priv->gen_ie_buf_len = 0;
        priv->wps_session = false;
        return 0;
    }
    if (ie_len < 2) return -EINVAL;
    const bool vendor = ie[0] == 221 && ie_len >= 6;
    if ((vendor && !memcmp(ie + 2, wpa_oui, 4)) || ie[0] == 48) {
        // Its 8-bit length holds at most 255 bytes.
        if (ie_len > 255) return -EINVAL;
        memcpy(priv->wpa_ie, ie, ie_len);
        priv->wpa_ie_len = static_cast<u8>(ie_len);
        priv->sec_wpa_enabled = ie[0] == 221;
        priv->sec_wpa2_enabled = ie[0] == 48;
        priv->wps_session = false;
        return 0;
    }
    if (ie[0] == 68) {
        if (ie_len > 255) return -EINVAL;
        memcpy(priv->wapi_ie, ie, ie_len);
        priv->wapi_ie_len = static_cast<u8>(ie_len);
        priv->sec_wapi_enabled = true;
        return 0;
    }
    if (ie_len < 256 - priv->gen_ie_buf_len) {
        if (vendor && !memcmp(ie + 2, wps_oui, 4)) {
            priv->wps_session = true;
            memcpy(priv->wps_ie, ie, ie_len);
            priv->wps_ie_len = static_cast<u8>(ie_len);
        }
        memcpy(priv->gen_ie_buf + priv->gen_ie_buf_len, ie, ie_len);
        priv->gen_ie_buf_len = static_cast<u8>(priv->gen_ie_buf_len + ie_len);
    }
    return 0;
}
