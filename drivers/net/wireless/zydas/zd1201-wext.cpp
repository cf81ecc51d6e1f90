// The zd1201's wireless-extensions handlers: each reads or writes the
// firmware's configuration records; most settings take effect after a MAC
// reset. Scanning happens in the read of the scan results.
#include <net/cfg80211.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

#include "zd1201.h"

namespace {

constexpr u16 ARPHRD_IEEE80211 = 801;
constexpr int SCAN_ENTRY = 62;

zd1201_state* to_zd(net_device* dev) { return static_cast<zd1201_state*>(netdev_priv(dev)); }
u16 le16_at(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

int zd1201_config_commit(net_device* dev, iw_request_info*, wext_request_data*, char*) {
    return zd1201_mac_reset(to_zd(dev));
}

int zd1201_get_name(net_device*, iw_request_info*, wext_request_data* wrqu, char*) {
    strlcpy(wrqu->name, "IEEE 802.11b", 16);
    return 0;
}

int zd1201_set_freq(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    zd1201_state* zd = to_zd(dev);
    const wext_frequency* freq = &wrqu->freq;
    int channel = freq->e ? ieee80211_frequency_to_channel(freq->m) : freq->m;
    int err = zd1201_setconfig16(zd, ZD1201_RID_CNFOWNCHANNEL, static_cast<short>(channel));
    if (err) return err;
    zd1201_mac_reset(zd);
    return 0;
}

int zd1201_get_freq(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    short channel;
    int err = zd1201_getconfig16(to_zd(dev), ZD1201_RID_CNFOWNCHANNEL, &channel);
    if (err) return err;
    wrqu->freq.e = 0;
    wrqu->freq.m = channel;
    return 0;
}

int write_desired_essid(zd1201_state* zd) {
    u8 buf[34] = {};
    buf[0] = static_cast<u8>(zd->essidlen);
    memcpy(buf + 2, zd->essid, static_cast<size_t>(zd->essidlen));
    return zd1201_setconfig(zd, ZD1201_RID_CNFDESIREDSSID, buf, sizeof buf, 1);
}

int zd1201_set_mode(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    zd1201_state* zd = to_zd(dev);
    u32 mode = wrqu->mode;
    if (zd->ap) return mode == IW_MODE_MASTER ? 0 : -EINVAL;
    int err = zd1201_setconfig16(zd, ZD1201_RID_PROMISCUOUSMODE, 0);
    if (err) return err;
    zd->dev->type = ARPHRD_ETHER;
    short porttype;
    bool monitor = false;
    switch (mode) {
    case IW_MODE_MONITOR:
        monitor = true;
        zd->dev->type = ARPHRD_IEEE80211;
        // Monitoring needs a running MAC on a network that does not exist.
        zd1201_join(zd, "\0-*#\0", 5);
        porttype = 3;
        break;
    case IW_MODE_ADHOC:
        porttype = 0;
        break;
    case IW_MODE_INFRA:
        porttype = 1;
        break;
    case 8:
        porttype = 3;
        break;
    default:
        return -EINVAL;
    }
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFPORTTYPE, porttype);
    if (err) return err;
    if (zd->monitor && !monitor) {
        zd1201_disable(zd);
        err = write_desired_essid(zd);
        if (err) return err;
    }
    zd->monitor = monitor;
    // The reset turns promiscuous reception on for monitoring.
    zd1201_mac_reset(zd);
    return 0;
}

int zd1201_get_mode(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    zd1201_state* zd = to_zd(dev);
    short porttype;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFPORTTYPE, &porttype);
    if (err) return err;
    switch (porttype) {
    case 0: wrqu->mode = IW_MODE_ADHOC; break;
    case 1: wrqu->mode = IW_MODE_INFRA; break;
    case 2: wrqu->mode = IW_MODE_REPEAT; break;
    case 3: wrqu->mode = 8; break;
    case 6: wrqu->mode = IW_MODE_MASTER; break;
    default: wrqu->mode = IW_MODE_AUTO; break;
    }
    if (zd->monitor) wrqu->mode = IW_MODE_MONITOR;
    return 0;
}

int zd1201_get_range(net_device*, iw_request_info*, wext_request_data* wrqu, char* extra) {
    auto* range = reinterpret_cast<wext_range*>(extra);
    wrqu->data.length = sizeof(wext_range);
    memset(range, 0, sizeof(*range));
    range->we_version_compiled = 22;
    range->we_version_source = 22;
    range->max_qual.qual = 128;
    range->max_qual.level = 128;
    range->max_qual.noise = 128;
    range->max_qual.updated = 7;
    range->encoding_size[0] = 5;
    range->encoding_size[1] = 13;
    range->num_encoding_sizes = 2;
    range->max_encoding_tokens = 4;
    range->num_bitrates = 4;
    range->bitrate[0] = 1000000;
    range->bitrate[1] = 2000000;
    range->bitrate[2] = 5500000;
    range->bitrate[3] = 11000000;
    range->min_rts = 0;
    range->min_frag = 256;
    range->max_rts = 2500;
    range->max_frag = 2500;
    return 0;
}

int zd1201_get_wap(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    zd1201_state* zd = to_zd(dev);
    u8 buffer[6];
    if (!zd1201_getconfig(zd, ZD1201_RID_COMMSQUALITY, buffer, 6)) {
        // All three of the record's levels (signal and noise in dBm): with
        // the level alone, the link's quality would read 0 while frames
        // flow.
        zd->iwstats.qual.qual = static_cast<u8>(le16_at(buffer));
        zd->iwstats.qual.level = static_cast<u8>(le16_at(buffer + 2));
        zd->iwstats.qual.noise = static_cast<u8>(le16_at(buffer + 4));
        zd->iwstats.qual.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
    }
    return zd1201_getconfig(zd, ZD1201_RID_CURRENTBSSID, wrqu->ap_addr.sa_data, 6);
}

int zd1201_set_scan(net_device*, iw_request_info*, wext_request_data*, char*) { return 0; }

// The events of one scan entry; an event that does not end strictly
// before the buffer's end is left out.
char* put_event(char* cev, char* end, unsigned cmd, const wext_request_data* iwe, int len) {
    if (cev + len >= end) return cev;
    return iwe_stream_add_event(cev, end, cmd, iwe, len);
}
char* put_point(char* cev, char* end, unsigned cmd, const wext_request_data* iwe, const char* extra) {
    if (cev + IW_EV_POINT_LEN + iwe->data.length >= end) return cev;
    return iwe_stream_add_point(cev, end, cmd, iwe, extra);
}

int zd1201_get_scan(net_device* dev, iw_request_info*, wext_request_data* srq, char* extra) {
    zd1201_state* zd = to_zd(dev);
    if (zd->ap) return -EOPNOTSUPP;
    int enabled_save = zd->mac_enabled;
    zd1201_enable(zd);
    mutex_lock(&zd->exchange);
    zd->rxdatas = 0;
    int err = zd1201_docmd(zd, ZD1201_CMDCODE_INQUIRE, ZD1201_INQ_SCANRESULTS, 0);
    if (err) {
        mutex_unlock(&zd->exchange);
        return err;
    }
    if (!zd1201_wait_record(zd) || zd->rxlen < 8 || le16_at(&zd->rxdata[2]) != ZD1201_INQ_SCANRESULTS) {
        mutex_unlock(&zd->exchange);
        return -EIO;
    }
    char* cev = extra;
    char* end = extra + 4096;
    // Only whole entries inside the received record are read.
    for (int i = 8; i + SCAN_ENTRY <= zd->rxlen; i += SCAN_ENTRY) {
        const u8* e = zd->rxdata + i;
        // An ESSID longer than its field makes the entry unusable.
        if (e[16] > 32) continue;
        wext_request_data iwe = {};
        iwe.ap_addr.sa_family = 1;
        memcpy(iwe.ap_addr.sa_data, e + 6, 6);
        cev = put_event(cev, end, WEXT_GIWAP, &iwe, IW_EV_ADDR_LEN);
        iwe = {};
        iwe.data.length = e[16];
        iwe.data.flags = 1;
        cev = put_point(cev, end, WEXT_GIWESSID, &iwe, reinterpret_cast<const char*>(e + 18));
        iwe = {};
        iwe.mode = (e[14] & 1) ? IW_MODE_MASTER : IW_MODE_ADHOC;
        cev = put_event(cev, end, WEXT_GIWMODE, &iwe, IW_EV_UINT_LEN);
        iwe = {};
        iwe.freq.m = e[0];
        iwe.freq.e = 0;
        cev = put_event(cev, end, WEXT_GIWFREQ, &iwe, IW_EV_FREQ_LEN);
        for (int j = 0; j < 10; j++) {
            if (!e[50 + j]) continue;
            iwe = {};
            iwe.param.value = (e[50 + j] & 0x7f) * 500000;
            cev = put_event(cev, end, WEXT_GIWRATE, &iwe, IW_EV_PARAM_LEN);
        }
        iwe = {};
        iwe.data.length = 0;
        iwe.data.flags = (e[14] & 0x10) ? IW_ENCODE_ENABLED : IW_ENCODE_DISABLED;
        cev = put_point(cev, end, WEXT_GIWENCODE, &iwe, nullptr);
        iwe = {};
        iwe.qual.qual = e[4];
        iwe.qual.noise = static_cast<u8>(e[2] / 10 - 100);
        iwe.qual.level = static_cast<u8>((e[4] * 100 + 256) / 255 - 100);
        iwe.qual.updated = 7;
        cev = put_event(cev, end, IWEVQUAL, &iwe, IW_EV_QUAL_LEN);
    }
    mutex_unlock(&zd->exchange);
    if (!enabled_save) zd1201_disable(zd);
    srq->data.length = static_cast<u16>(cev - extra);
    srq->data.flags = 0;
    return 0;
}

int zd1201_set_essid(net_device* dev, iw_request_info*, wext_request_data* data, char* essid) {
    zd1201_state* zd = to_zd(dev);
    if (data->data.length > 32) return -EINVAL;
    int len = data->data.length ? data->data.length : 1;
    memset(zd->essid, 0, sizeof zd->essid);
    memcpy(zd->essid, essid, static_cast<size_t>(data->data.length));
    zd->essidlen = len;
    return zd1201_join(zd, zd->essid, zd->essidlen);
}

int zd1201_get_essid(net_device* dev, iw_request_info*, wext_request_data* data, char* essid) {
    zd1201_state* zd = to_zd(dev);
    memcpy(essid, zd->essid, static_cast<size_t>(zd->essidlen));
    data->data.flags = 1;
    data->data.length = static_cast<u16>(zd->essidlen);
    return 0;
}

int zd1201_get_nick(net_device*, iw_request_info*, wext_request_data* data, char* nick) {
    strcpy(nick, "zd1201");
    data->data.flags = 1;
    data->data.length = static_cast<u16>(strlen(nick));
    return 0;
}

int zd1201_set_rate(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    zd1201_state* zd = to_zd(dev);
    short rate;
    switch (wrqu->param.value) {
    case 1000000: rate = 1; break;
    case 2000000: rate = 2; break;
    case 5500000: rate = 4; break;
    default: rate = 8; break;
    }
    // Not fixed: every rate up to the given one.
    if (!wrqu->param.fixed) rate = static_cast<short>(rate | (rate - 1));
    int err = zd1201_setconfig16(zd, ZD1201_RID_TXRATECNTL, rate);
    if (err) return err;
    return zd1201_mac_reset(zd);
}

int zd1201_get_rate(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    short rate;
    int err = zd1201_getconfig16(to_zd(dev), ZD1201_RID_CURRENTTXRATE, &rate);
    if (err) return err;
    switch (rate) {
    case 1: wrqu->param.value = 1000000; break;
    case 2: wrqu->param.value = 2000000; break;
    case 5: wrqu->param.value = 5500000; break;
    case 11: wrqu->param.value = 11000000; break;
    default: wrqu->param.value = 0; break;
    }
    wrqu->param.fixed = 0;
    wrqu->param.disabled = 0;
    return 0;
}

int set_threshold(zd1201_state* zd, int rid, const wext_param* p, bool frag) {
    short val = 2500;
    if (!p->disabled && p->fixed) {
        unsigned v = static_cast<u16>(p->value);
        if (v > 2500) return -EINVAL;
        if (frag && (v < 256 || (v & 1))) return -EINVAL;
        val = static_cast<short>(v);
    }
    int err = zd1201_setconfig16(zd, rid, val);
    if (err) return err;
    return zd1201_mac_reset(zd);
}

int get_threshold(zd1201_state* zd, int rid, wext_param* p) {
    short val;
    int err = zd1201_getconfig16(zd, rid, &val);
    if (err) return err;
    p->value = val;
    p->disabled = val == 2500;
    p->fixed = 1;
    return 0;
}

int zd1201_set_rts(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    return set_threshold(to_zd(dev), ZD1201_RID_CNFRTSTHRESHOLD, &w->param, false);
}
int zd1201_get_rts(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    return get_threshold(to_zd(dev), ZD1201_RID_CNFRTSTHRESHOLD, &w->param);
}
int zd1201_set_frag(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    return set_threshold(to_zd(dev), ZD1201_RID_CNFFRAGTHRESHOLD, &w->param, true);
}
int zd1201_get_frag(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    return get_threshold(to_zd(dev), ZD1201_RID_CNFFRAGTHRESHOLD, &w->param);
}
int zd1201_set_retry(net_device*, iw_request_info*, wext_request_data*, char*) { return 0; }
int zd1201_get_retry(net_device*, iw_request_info*, wext_request_data*, char*) { return 0; }

int zd1201_set_encode(net_device* dev, iw_request_info*, wext_request_data* w, char* key) {
    zd1201_state* zd = to_zd(dev);
    wext_point* erq = &w->data;
    if (erq->length > 13) return -EINVAL;
    int i = (erq->flags & IW_ENCODE_INDEX) - 1;
    int err;
    if (i == -1) {
        short idx;
        err = zd1201_getconfig16(zd, ZD1201_RID_CNFDEFAULTKEYID, &idx);
        if (err) return err;
        i = idx;
    } else {
        err = zd1201_setconfig16(zd, ZD1201_RID_CNFDEFAULTKEYID, static_cast<short>(i));
        if (err) return err;
    }
    if (i < 0 || i > 3) return -EINVAL;
    int rid = ZD1201_RID_CNFDEFAULTKEY0 + i;
    err = zd1201_setconfig(zd, rid, key, erq->length, 1);
    if (err) return err;
    zd->encode_keylen[i] = erq->length;
    memcpy(zd->encode_keys[i], key, erq->length);
    zd->encode_enabled = !(erq->flags & IW_ENCODE_DISABLED);
    zd->encode_restricted = (erq->flags & IW_ENCODE_RESTRICTED) != 0;
    short flags = static_cast<short>((zd->encode_enabled ? 1 : 0) | (zd->encode_restricted ? 2 : 0));
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFWEBFLAGS, flags);
    if (err) return err;
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFAUTHENTICATION, zd->encode_enabled ? 2 : 1);
    if (err) return err;
    return zd1201_mac_reset(zd);
}

int zd1201_get_encode(net_device* dev, iw_request_info*, wext_request_data* w, char* key) {
    zd1201_state* zd = to_zd(dev);
    wext_point* erq = &w->data;
    erq->flags = zd->encode_enabled ? IW_ENCODE_ENABLED : IW_ENCODE_DISABLED;
    erq->flags |= zd->encode_restricted ? IW_ENCODE_RESTRICTED : IW_ENCODE_OPEN;
    short i;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFDEFAULTKEYID, &i);
    if (err) return err;
    if (i < 0 || i > 3) return -EINVAL;
    erq->flags = static_cast<u16>(erq->flags | (i + 1));
    erq->length = static_cast<u16>(zd->encode_keylen[i]);
    memcpy(key, zd->encode_keys[i], erq->length);
    return 0;
}

int zd1201_set_power(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    zd1201_state* zd = to_zd(dev);
    wext_param* vwrq = &w->param;
    short enabled = vwrq->disabled ? 0 : 1;
    int err;
    if (enabled) {
        if (vwrq->flags & IW_POWER_PERIOD) {
            err = zd1201_setconfig16(zd, ZD1201_RID_CNFMAXSLEEPDURATION, static_cast<short>(vwrq->value));
            if (err) return err;
        } else if (vwrq->flags & IW_POWER_TIMEOUT) {
            short duration;
            err = zd1201_getconfig16(zd, ZD1201_RID_CNFMAXSLEEPDURATION, &duration);
            if (err) return err;
            // A firmware that reports no sleep duration leaves no level to
            // work out.
            if (duration <= 0) return -EINVAL;
            int level = vwrq->value * 4 / duration;
            if (level > 4) level = 4;
            if (level < 0) level = 0;
            err = zd1201_setconfig16(zd, ZD1201_RID_CNFPMEPS, static_cast<short>(level));
            if (err) return err;
        } else {
            return -EINVAL;
        }
    }
    return zd1201_setconfig16(zd, ZD1201_RID_CNFPMENABLED, enabled);
}

int zd1201_get_power(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    zd1201_state* zd = to_zd(dev);
    wext_param* vwrq = &w->param;
    short enabled, level, duration;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFPMENABLED, &enabled);
    if (err) return err;
    err = zd1201_getconfig16(zd, ZD1201_RID_CNFPMEPS, &level);
    if (err) return err;
    err = zd1201_getconfig16(zd, ZD1201_RID_CNFMAXSLEEPDURATION, &duration);
    if (err) return err;
    vwrq->disabled = enabled ? 0 : 1;
    if (vwrq->flags & IW_POWER_TYPE) {
        if (vwrq->flags & IW_POWER_PERIOD) {
            vwrq->value = duration;
            vwrq->flags = IW_POWER_PERIOD;
        } else {
            vwrq->value = duration * level / 4;
            vwrq->flags = IW_POWER_TIMEOUT;
        }
    }
    if (vwrq->flags & IW_POWER_MODE) {
        if (enabled && level)
            vwrq->flags = IW_POWER_UNICAST_R;
        else
            vwrq->flags = IW_POWER_ALL_R;
    }
    return 0;
}

// ---- Access-point private requests ----

int zd1201_set_hostauth(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    zd1201_state* zd = to_zd(dev);
    if (!zd->ap) return -EOPNOTSUPP;
    return zd1201_setconfig16(zd, ZD1201_RID_CNFHOSTAUTH, static_cast<short>(w->param.value));
}
int zd1201_get_hostauth(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    zd1201_state* zd = to_zd(dev);
    if (!zd->ap) return -EOPNOTSUPP;
    short hostauth;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFHOSTAUTH, &hostauth);
    if (err) return err;
    w->param.value = hostauth;
    w->param.fixed = 1;
    w->param.disabled = 0;
    return 0;
}
int zd1201_auth_sta(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    zd1201_state* zd = to_zd(dev);
    if (!zd->ap) return -EOPNOTSUPP;
    u8 buffer[10] = {};
    memcpy(buffer, w->ap_addr.sa_data, 6);
    return zd1201_setconfig(zd, ZD1201_RID_AUTHENTICATESTA, buffer, 10, 1);
}
int zd1201_set_maxassoc(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    zd1201_state* zd = to_zd(dev);
    if (!zd->ap) return -EOPNOTSUPP;
    return zd1201_setconfig16(zd, ZD1201_RID_CNFMAXASSOCSTATIONS, static_cast<short>(w->param.value));
}
int zd1201_get_maxassoc(net_device* dev, iw_request_info*, wext_request_data* w, char*) {
    zd1201_state* zd = to_zd(dev);
    if (!zd->ap) return -EOPNOTSUPP;
    short maxassoc;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFMAXASSOCSTATIONS, &maxassoc);
    if (err) return err;
    w->param.value = maxassoc;
    w->param.fixed = 1;
    w->param.disabled = 0;
    return 0;
}

wext_statistics* zd1201_get_wireless_stats(net_device* dev) { return &to_zd(dev)->iwstats; }

struct handlers46 {
    iw_handler h[46];
};
constexpr handlers46 make_handlers() {
    handlers46 t = {};
    t.h[0] = zd1201_config_commit;
    t.h[1] = zd1201_get_name;
    t.h[4] = zd1201_set_freq;
    t.h[5] = zd1201_get_freq;
    t.h[6] = zd1201_set_mode;
    t.h[7] = zd1201_get_mode;
    t.h[11] = zd1201_get_range;
    t.h[21] = zd1201_get_wap;
    t.h[24] = zd1201_set_scan;
    t.h[25] = zd1201_get_scan;
    t.h[26] = zd1201_set_essid;
    t.h[27] = zd1201_get_essid;
    t.h[29] = zd1201_get_nick;
    t.h[32] = zd1201_set_rate;
    t.h[33] = zd1201_get_rate;
    t.h[34] = zd1201_set_rts;
    t.h[35] = zd1201_get_rts;
    t.h[36] = zd1201_set_frag;
    t.h[37] = zd1201_get_frag;
    t.h[40] = zd1201_set_retry;
    t.h[41] = zd1201_get_retry;
    t.h[42] = zd1201_set_encode;
    t.h[43] = zd1201_get_encode;
    t.h[44] = zd1201_set_power;
    t.h[45] = zd1201_get_power;
    return t;
}
constexpr handlers46 zd1201_iw_handler = make_handlers();

constexpr iw_handler zd1201_private_handler[6] = {
    zd1201_set_hostauth, zd1201_get_hostauth, zd1201_auth_sta, nullptr, zd1201_set_maxassoc, zd1201_get_maxassoc,
};

constexpr wext_priv_args zd1201_private_args[5] = {
    {WEXT_FIRST_PRIVATE + 0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, IW_PRIV_TYPE_NONE, "sethostauth"},
    {WEXT_FIRST_PRIVATE + 1, IW_PRIV_TYPE_NONE, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, "gethostauth"},
    {WEXT_FIRST_PRIVATE + 2, IW_PRIV_TYPE_ADDR | IW_PRIV_SIZE_FIXED | 1, IW_PRIV_TYPE_NONE, "authstation"},
    {WEXT_FIRST_PRIVATE + 4, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, IW_PRIV_TYPE_NONE, "setmaxassoc"},
    {WEXT_FIRST_PRIVATE + 5, IW_PRIV_TYPE_NONE, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, "getmaxassoc"},
};

}  // namespace

const wext_handler_table zd1201_iw_handlers = {zd1201_iw_handler.h, 46, 6, 5, zd1201_private_handler,
                                               zd1201_private_args, zd1201_get_wireless_stats};
