// The zd1201 USB 802.11b adapter. Its firmware, uploaded at probe, runs
// the MAC; the driver talks to it with small command and record transfers
// on the bulk endpoints and turns the firmware's frame layout into
// Ethernet frames and back. Configuration is through wireless extensions
// (zd1201-wext.cpp), which read and write the firmware's records.
#include "zd1201.h"

#include <uapi/ulvek/usb/ch9.h>
#include <ulvek/byteorder.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/firmware.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

int ap = 0;

constexpr u16 kDevMatch = USB_ID_MATCH_VENDOR | USB_ID_MATCH_PRODUCT;
constexpr usb_id_entry row(u16 v, u16 p) { return {kDevMatch, v, p, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
constexpr usb_id_entry zd1201_table[] = {
    row(0x0586, 0x3400), row(0x0ace, 0x1201), row(0x050d, 0x6051), row(0x0db0, 0x6823),
    row(0x1044, 0x8004), row(0x1044, 0x8005), {},
};

u16 le16_at(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
void put_le16(u8* p, unsigned v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

bool fatal_status(int status) {
    return status == -EILSEQ || status == -ENODEV || status == -ETIME || status == -ENOENT || status == -EPIPE ||
           status == -EOVERFLOW || status == -ESHUTDOWN;
}

// ---- Firmware upload ----

// Sends the image to the stick's boot loader in 1 KiB blocks, then starts it.
int zd1201_fw_send(usb_device* dev, const firmware* fw_entry) {
    const u8* data = fw_entry->data;
    size_t len = fw_entry->size;
    int err;
    u8* buf = static_cast<u8*>(kmalloc(1024, GFP_ATOMIC));
    if (!buf) {
        err = -ENOMEM;
        goto exit;
    }
    while (len > 0) {
        int translen = len > 1024 ? 1024 : static_cast<int>(len);
        memcpy(buf, data, static_cast<size_t>(translen));
        err = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 0, u8(USB_TYPE_VENDOR), 0, 0, buf,
                              static_cast<u16>(translen), 1000);
        if (err < 0) goto exit;
        len -= static_cast<size_t>(translen);
        data += translen;
    }
    err = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 0x2, u8(USB_TYPE_VENDOR), 0, 0, nullptr, 0, 1000);
    if (err < 0) goto exit;
    err = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), 0x4, u8(unsigned(USB_DIR_IN) | unsigned(USB_TYPE_VENDOR)), 0, 0, buf, 1, 1000);
    if (err < 0) goto exit;
    err = (buf[0] & 0x80) ? -EIO : 0;
exit:
    kfree(buf);
    release_firmware(fw_entry);
    return err;
}

int zd1201_fw_upload(usb_device* dev, int apfw) {
    const char* fwfile = apfw ? "zd1201-ap.fw" : "zd1201.fw";
    const firmware* fw_entry;
    // A stick found before the root file system is mounted cannot read its
    // firmware yet: its probe waits for the root rather than failing.
    if (firmware_root_pending()) {
        int err = request_firmware_direct(&fw_entry, fwfile, &dev->dev);
        if (err == -ENOENT) {
            dev_info(&dev->dev, "%s not readable yet: probing again once the root is mounted\n", fwfile);
            return -EPROBE_DEFER;
        }
        if (err) return err;
        return zd1201_fw_send(dev, fw_entry);
    }
    int err = request_firmware(&fw_entry, fwfile, &dev->dev);
    if (err) {
        dev_err(&dev->dev, "Failed to load %s firmware file!\n", fwfile);
        dev_err(&dev->dev, "Make sure the hotplug firmware loader is installed.\n");
        dev_err(&dev->dev, "The adapter's firmware files are described in the box's documentation.\n");
        return err;
    }
    return zd1201_fw_send(dev, fw_entry);
}

// ---- Transfers ----

void zd1201_usbfree(urb* u) {
    auto* zd = static_cast<zd1201_state*>(u->context);
    if (fatal_status(u->status)) dev_warn(&zd->usb->dev, "%s: urb failed: %d\n", zd->dev->name, u->status);
    kfree(u->transfer_buffer);
    usb_free_urb(u);
}

// Sends one 16-byte transfer on the command endpoint; it is freed when done.
int send16(zd1201_state* zd, const u8* data, gfp_t gfp) {
    u8* buf = static_cast<u8*>(kmalloc(16, gfp));
    if (!buf) return -ENOMEM;
    urb* u = usb_alloc_urb(0, gfp);
    if (!u) {
        kfree(buf);
        return -ENOMEM;
    }
    memcpy(buf, data, 16);
    usb_fill_bulk_urb(u, zd->usb, usb_sndbulkpipe(zd->usb, static_cast<unsigned>(zd->endp_out2)), buf, 16,
                      zd1201_usbfree, zd);
    int err = usb_submit_urb(u, gfp);
    if (err) {
        kfree(buf);
        usb_free_urb(u);
    }
    return err;
}

void record_arrived(zd1201_state* zd, int len) {
    zd->rxlen = len;
    zd->rxdatas = 1;
    wake_up(&zd->rxdataq);
}

void frag_free(zd1201_state* zd, zd1201_frag* f) {
    list_del(&f->list);
    kfree_skb(f->skb);
    kfree(f);
    zd->nfrags--;
}

// Unfinished reassemblies past their lifetime go, so that first fragments
// whose rest never comes hold nothing for long.
void frag_expire(zd1201_state* zd) {
    unsigned long now = jiffies;
    unsigned long life = msecs_to_jiffies(ZD1201_FRAG_LIFETIME_MS);
    zd1201_frag *f, *tmp;
    list_for_each_entry_safe(f, tmp, &zd->fraglist, list) {
        if (!time_after(now, f->start + life)) continue;
        frag_free(zd, f);
        zd->dev->stats.rx_dropped++;
    }
}

zd1201_frag* frag_find(zd1201_state* zd, const u8* src, u16 seq) {
    zd1201_frag* f;
    list_for_each_entry(f, &zd->fraglist, list) {
        if (f->seq == seq && !memcmp(f->src, src, 6)) return f;
    }
    return nullptr;
}

// One fragment of a frame (the transmitter's address at D-8): the
// reassembled Ethernet frame when it was the last, else null. Fragments
// are taken in order only; a gap drops the reassembly, a repeat is
// ignored.
skbuff* rx_fragment(zd1201_state* zd, const u8* data, int D, int datalen, u16 seq, u16 fc) {
    net_device* dev = zd->dev;
    const u8* src = &data[D - 8];
    u8 fragno = static_cast<u8>(seq & 0xf);
    seq &= 0xfff0;
    zd1201_frag* frag = frag_find(zd, src, seq);
    if (!fragno) {
        // A first fragment again restarts its frame.
        if (frag) frag_free(zd, frag);
        if (zd->nfrags >= ZD1201_MAX_FRAGS) {
            frag_free(zd, list_last_entry(&zd->fraglist, zd1201_frag, list));
            dev->stats.rx_dropped++;
        }
        if (14 + 2 + datalen > ZD1201_FRAG_BUF) {
            dev->stats.rx_length_errors++;
            return nullptr;
        }
        frag = static_cast<zd1201_frag*>(kmalloc(sizeof(*frag), GFP_ATOMIC));
        if (!frag) return nullptr;
        skbuff* skb = alloc_skb(ZD1201_FRAG_BUF, GFP_ATOMIC);
        if (!skb) {
            kfree(frag);
            return nullptr;
        }
        frag->skb = skb;
        frag->seq = seq;
        memcpy(frag->src, src, 6);
        frag->next = 1;
        frag->start = jiffies;
        skb_reserve(skb, 2);
        memcpy(skb_put(skb, 12), &data[D - 14], 12);
        memcpy(skb_put(skb, 2), &data[6], 2);
        memcpy(skb_put(skb, static_cast<u32>(datalen)), data + 8, static_cast<size_t>(datalen));
        list_add(&frag->list, &zd->fraglist);
        zd->nfrags++;
        return nullptr;
    }
    if (!frag) return nullptr;
    if (fragno < frag->next) return nullptr;
    skbuff* skb = frag->skb;
    // A reassembly with a fragment missing, or that would outgrow its
    // buffer, is dropped whole.
    bool gap = fragno != frag->next;
    if (gap || 2 + skb->len + static_cast<u32>(datalen) > ZD1201_FRAG_BUF) {
        frag_free(zd, frag);
        if (gap)
            dev->stats.rx_dropped++;
        else
            dev->stats.rx_length_errors++;
        return nullptr;
    }
    memcpy(skb_put(skb, static_cast<u32>(datalen)), data + 8, static_cast<size_t>(datalen));
    frag->next++;
    if (fc & 0x0400) return nullptr;
    list_del(&frag->list);
    kfree(frag);
    zd->nfrags--;
    return skb;
}

// A data frame of the firmware's layout (D bytes before the final type
// byte): delivered as an Ethernet frame, reassembled from fragments first.
void rx_data(zd1201_state* zd, const u8* data, int D) {
    net_device* dev = zd->dev;
    int datalen = (data[D - 2] << 8) | data[D - 1];
    if (datalen > D) datalen = D;
    // A transfer too short to hold them has no frame control or sequence
    // (it reads as a whole frame).
    u16 fc = D >= 24 ? le16_at(&data[D - 16]) : 0;
    u16 seq = D >= 24 ? le16_at(&data[D - 24]) : 0;
    skbuff* skb;
    if (zd->monitor) {
        if (D < 24) return;
        if (datalen > D - 8) datalen = D - 8 > 0 ? D - 8 : 0;
        skb = alloc_skb(static_cast<u32>(datalen + 24), GFP_ATOMIC);
        if (!skb) return;
        memcpy(skb_put(skb, 2), &data[D - 16], 2);
        memcpy(skb_put(skb, 2), &data[D - 2], 2);
        memcpy(skb_put(skb, 6), &data[D - 14], 6);
        memcpy(skb_put(skb, 6), &data[D - 22], 6);
        memcpy(skb_put(skb, 6), &data[D - 8], 6);
        memcpy(skb_put(skb, 2), &data[D - 24], 2);
        if (datalen > 0) memcpy(skb_put(skb, static_cast<u32>(datalen)), data + 8, static_cast<size_t>(datalen));
        // An 802.11 frame as heard: no link-layer header to take off.
        skb->dev = dev;
        skb_reset_mac_header(skb);
        skb->rx_kind = PACKET_OTHERHOST;
        skb->l3_proto = htons(0x0019);
    } else {
        if (D < 14) return;
        frag_expire(zd);
        if (datalen > D - 8 - 6) datalen = D - 8 - 6 > 0 ? D - 8 - 6 : 0;
        if ((seq & 0xf) || (fc & 0x0400)) {
            skb = rx_fragment(zd, data, D, datalen, seq, fc);
            if (!skb) return;
        } else {
            skb = alloc_skb(static_cast<u32>(datalen + 16), GFP_ATOMIC);
            if (!skb) return;
            skb_reserve(skb, 2);
            memcpy(skb_put(skb, 12), &data[D - 14], 12);
            memcpy(skb_put(skb, 2), &data[6], 2);
            memcpy(skb_put(skb, static_cast<u32>(datalen)), data + 8, static_cast<size_t>(datalen));
        }
        skb->l3_proto = eth_type_trans(skb, dev);
    }
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += skb->len;
    netif_rx(skb);
}

void zd1201_usbrx(urb* u) {
    auto* zd = static_cast<zd1201_state*>(u->context);
    u8* data = static_cast<u8*>(u->transfer_buffer);
    if (!zd) return;
    if (fatal_status(u->status)) {
        dev_warn(&zd->usb->dev, "%s: rx urb failed: %d\n", zd->dev->name, u->status);
        goto stop;
    }
    if (u->status != 0 || u->actual_length == 0) goto resubmit;
    {
        int len = static_cast<int>(u->actual_length);
        u8 type = data[0];
        if (type == 0 || type == 3) {
            memcpy(zd->rxdata, data, static_cast<size_t>(len));
            record_arrived(zd, len);
        } else if (type == 2 && len >= 8) {
            u16 infotype = le16_at(&data[6]);
            if (infotype == 0xf200 && len >= 10) {
                u16 status = le16_at(&data[8]);
                if (status == 1 || status == 4)
                    netif_carrier_on(zd->dev);
                else
                    netif_carrier_off(zd->dev);
            } else if (infotype == 0xf201 && len >= 16) {
                u16 status = le16_at(&data[8]);
                wext_request_data wrqu = {};
                memcpy(wrqu.ap_addr.sa_data, &data[10], 6);
                wrqu.ap_addr.sa_family = 1;
                wireless_send_event(zd->dev, (status == 1 || status == 2) ? IWEVREGISTERED : IWEVEXPIRED, &wrqu,
                                    nullptr);
            } else if (infotype == 0xf202 && len >= 14) {
                wext_request_data wrqu = {};
                memcpy(wrqu.ap_addr.sa_data, &data[8], 6);
                wrqu.ap_addr.sa_family = 1;
                wireless_send_event(zd->dev, IWEVEXPIRED, &wrqu, nullptr);
            } else {
                zd->rxlen = 0;
                bool all = true;
                for (int i = 0; i < len; i += 64) {
                    int n = le16_at(&data[i + 2]);
                    if (i + 4 + n > len || i + 4 + n > i + 64) n = (len < i + 64 ? len : i + 64) - i - 4;
                    if (n < 0) n = 0;
                    if (zd->rxlen + n > ZD1201_RXSIZE) {
                        all = false;
                        break;
                    }
                    memcpy(zd->rxdata + zd->rxlen, data + i + 4, static_cast<size_t>(n));
                    zd->rxlen += n;
                }
                if (all) record_arrived(zd, zd->rxlen);
            }
        } else if (data[len - 1] == 1) {
            rx_data(zd, data, len - 1);
        }
    }
resubmit:
    memset(data, 0, ZD1201_RXSIZE);
    u->status = 0;
    if (usb_submit_urb(u, GFP_ATOMIC) == 0) return;
stop:
    record_arrived(zd, 0);
    kfree(data);
}

}  // namespace

int zd1201_docmd(zd1201_state* zd, int cmd, int parm0, int parm2) {
    u8 command[16] = {};
    put_le16(&command[4], static_cast<unsigned>(cmd));
    put_le16(&command[6], static_cast<unsigned>(parm0));
    put_le16(&command[10], static_cast<unsigned>(parm2));
    return send16(zd, command, GFP_ATOMIC);
}

bool zd1201_wait_record(zd1201_state* zd) {
    wait_event_interruptible(zd->rxdataq, zd->rxdatas);
    return zd->rxlen != 0;
}

int zd1201_getconfig(zd1201_state* zd, int rid, void* riddata, unsigned riddatalen) {
    mutex_lock(&zd->exchange);
    int err;
    zd->rxdatas = 0;
    err = zd1201_docmd(zd, ZD1201_CMDCODE_ACCESS, rid, 0);
    if (err) goto out;
    if (!zd1201_wait_record(zd)) {
        err = -EIO;
        goto out;
    }
    {
        u16 code = le16_at(&zd->rxdata[4]);
        u16 rid_fm = le16_at(&zd->rxdata[6]);
        int length = le16_at(&zd->rxdata[8]);
        if (length > zd->rxlen) length = zd->rxlen - 6;
        if (!(code & ZD1201_ACCESSBIT) || rid_fm != rid) {
            err = -EINVAL;
            goto out;
        }
        if (static_cast<int>(riddatalen) != length - 4) {
            err = -ENODATA;
            goto out;
        }
    }
    zd->rxdatas = 0;
    err = zd1201_docmd(zd, ZD1201_CMDCODE_SETRXRID, rid, static_cast<int>(riddatalen));
    if (err) goto out;
    if (!zd1201_wait_record(zd)) {
        err = -EIO;
        goto out;
    }
    if (zd->rxdata[zd->rxlen - 1] != 3) {
        err = -EINVAL;
        goto out;
    }
    {
        u8* out = static_cast<u8*>(riddata);
        unsigned copied = 0;
        for (int i = 0; i < zd->rxlen && copied < riddatalen; i += 64) {
            const u8* pdata = zd->rxdata + i;
            if (pdata[0] != 3) {
                err = -EINVAL;
                goto out;
            }
            int actual = zd->rxlen - i < 64 ? zd->rxlen - i - 1 : 64;
            int skip = i == 0 ? 8 : 4;
            int n = actual - skip;
            if (n <= 0) continue;
            if (copied + static_cast<unsigned>(n) > riddatalen) n = static_cast<int>(riddatalen - copied);
            memcpy(out + copied, pdata + skip, static_cast<size_t>(n));
            copied += static_cast<unsigned>(n);
        }
    }
    err = 0;
out:
    mutex_unlock(&zd->exchange);
    return err;
}

int zd1201_setconfig(zd1201_state* zd, int rid, const void* buf, int len, int wait) {
    gfp_t gfp = wait ? GFP_NOIO : GFP_ATOMIC;
    const u8* data = static_cast<const u8*>(buf);
    if (wait) mutex_lock(&zd->exchange);
    zd->rxdatas = 0;
    zd->rxlen = 0;
    int total = len + 4;
    int err = 0;
    // The first transfer: header, length in words, RID, 8 data bytes; the
    // rest 12 data bytes each.
    int seq = 0, sent = 0;
    while (sent < len || seq == 0) {
        u8 t[16] = {};
        t[0] = 1;
        t[1] = static_cast<u8>(seq);
        int room = 12, at = 4;
        if (seq == 0) {
            put_le16(&t[4], static_cast<unsigned>((total - 1) / 2));
            put_le16(&t[6], static_cast<unsigned>(rid));
            room = 8;
            at = 8;
        }
        int n = len - sent < room ? len - sent : room;
        if (n > 0) memcpy(&t[at], data + sent, static_cast<size_t>(n));
        sent += n > 0 ? n : 0;
        seq++;
        err = send16(zd, t, gfp);
        if (err) goto out;
    }
    {
        u8 command[16] = {};
        put_le16(&command[4], ZD1201_CMDCODE_ACCESS | ZD1201_ACCESSBIT);
        put_le16(&command[6], static_cast<unsigned>(rid));
        err = send16(zd, command, gfp);
        if (err) goto out;
    }
    if (wait) wait_event_interruptible(zd->rxdataq, zd->rxdatas);
out:
    if (wait) mutex_unlock(&zd->exchange);
    return err;
}

int zd1201_getconfig16(zd1201_state* zd, int rid, short* val) {
    u8 v[2];
    int err = zd1201_getconfig(zd, rid, v, 2);
    if (err) return err;
    *val = static_cast<short>(le16_at(v));
    return 0;
}

int zd1201_setconfig16(zd1201_state* zd, int rid, short val) {
    u8 v[2];
    put_le16(v, static_cast<u16>(val));
    return zd1201_setconfig(zd, rid, v, 2, 1);
}

int zd1201_enable(zd1201_state* zd) {
    if (zd->mac_enabled) return 0;
    int err = zd1201_docmd(zd, ZD1201_CMDCODE_ENABLE, 0, 0);
    if (!err) zd->mac_enabled = 1;
    if (zd->monitor) err = zd1201_setconfig16(zd, ZD1201_RID_PROMISCUOUSMODE, 1);
    return err;
}

int zd1201_disable(zd1201_state* zd) {
    if (!zd->mac_enabled) return 0;
    if (zd->monitor) {
        int err = zd1201_setconfig16(zd, ZD1201_RID_PROMISCUOUSMODE, 0);
        if (err) return err;
    }
    int err = zd1201_docmd(zd, ZD1201_CMDCODE_DISABLE, 0, 0);
    if (!err) zd->mac_enabled = 0;
    return err;
}

int zd1201_mac_reset(zd1201_state* zd) {
    if (!zd->mac_enabled) return 0;
    zd1201_disable(zd);
    return zd1201_enable(zd);
}

int zd1201_join(zd1201_state* zd, const char* essid, int essidlen) {
    int err = zd1201_disable(zd);
    if (err) return err;
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFAUTHENTICATION, 3);
    if (err) return err;
    u8 buf[34] = {};
    put_le16(buf, static_cast<unsigned>(essidlen));
    memcpy(buf + 2, essid, static_cast<size_t>(essidlen));
    err = zd1201_setconfig(zd, zd->ap ? ZD1201_RID_CNFOWNSSID : ZD1201_RID_CNFDESIREDSSID, buf, sizeof buf, 1);
    if (err) return err;
    err = zd1201_setconfig(zd, ZD1201_RID_CNFOWNMACADDR, zd->dev->dev_addr, zd->dev->addr_len, 1);
    if (err) return err;
    err = zd1201_enable(zd);
    if (err) return err;
    msleep(100);
    return 0;
}

namespace {

int zd1201_drvr_start(zd1201_state* zd) {
    u8* buffer = static_cast<u8*>(kzalloc(ZD1201_RXSIZE, GFP_KERNEL));
    if (!buffer) return -ENOMEM;
    usb_fill_bulk_urb(zd->rx_urb, zd->usb, usb_rcvbulkpipe(zd->usb, static_cast<unsigned>(zd->endp_in)), buffer,
                      ZD1201_RXSIZE, zd1201_usbrx, zd);
    int err = usb_submit_urb(zd->rx_urb, GFP_KERNEL);
    if (err) {
        kfree(buffer);
        return err;
    }
    short max;
    err = zd1201_docmd(zd, ZD1201_CMDCODE_INIT, 0, 0);
    if (!err) err = zd1201_getconfig(zd, ZD1201_RID_NUMTXBUFS, &max, sizeof max);
    for (int i = 0; !err && i < max; i++) err = zd1201_docmd(zd, ZD1201_CMDCODE_ALLOC, 1514, 0);
    if (err) usb_kill_urb(zd->rx_urb);
    return err;
}

int zd1201_net_open(net_device* dev) {
    auto* zd = static_cast<zd1201_state*>(netdev_priv(dev));
    // Start the MAC with the stored ESSID (none until one is set).
    if (!zd->mac_enabled) zd1201_join(zd, zd->essid, zd->essidlen);
    netif_start_queue(dev);
    return 0;
}

int zd1201_net_stop(net_device* dev) {
    netif_stop_queue(dev);
    return 0;
}

void zd1201_usbtx(urb* u) {
    auto* zd = static_cast<zd1201_state*>(u->context);
    netif_wake_queue(zd->dev);
}

netdev_tx_t zd1201_hard_start_xmit(skbuff* skb, net_device* dev) {
    auto* zd = static_cast<zd1201_state*>(netdev_priv(dev));
    if (!zd->mac_enabled || zd->monitor || skb->len < 12 || skb->len + 10 > ZD1201_RXSIZE) {
        dev->stats.tx_dropped++;
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    netif_stop_queue(dev);
    u8* txbuf = zd->txdata;
    int n = static_cast<int>(skb->len);
    static constexpr u8 snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
    memcpy(txbuf, snap, 6);
    memcpy(txbuf + 6, skb->data + 12, static_cast<size_t>(n - 12));
    int pad = (n + 9) % 64 == 0 ? 1 : 0;
    if (pad) txbuf[n - 6] = 0;
    memcpy(txbuf + n - 6 + pad, skb->data, 12);
    txbuf[n + 6 + pad] = static_cast<u8>((n - 6) >> 8);
    txbuf[n + 7 + pad] = static_cast<u8>(n - 6);
    txbuf[n + 8 + pad] = 0;
    usb_fill_bulk_urb(zd->tx_urb, zd->usb, usb_sndbulkpipe(zd->usb, static_cast<unsigned>(zd->endp_out)), txbuf,
                      n + 9 + pad, zd1201_usbtx, zd);
    int err = usb_submit_urb(zd->tx_urb, GFP_ATOMIC);
    if (err) {
        dev->stats.tx_errors++;
        netif_start_queue(dev);
    } else {
        dev->stats.tx_packets++;
        dev->stats.tx_bytes += skb->len;
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

void zd1201_tx_timeout(net_device* dev) {
    auto* zd = static_cast<zd1201_state*>(netdev_priv(dev));
    dev_warn(&zd->usb->dev, "%s: TX timeout, shooting down urb\n", dev->name);
    usb_unlink_urb(zd->tx_urb);
    dev->stats.tx_errors++;
    dev->trans_start = jiffies;
}

int zd1201_set_mac_address(net_device* dev, void* p) {
    auto* addr = static_cast<wext_sockaddr*>(p);
    auto* zd = static_cast<zd1201_state*>(netdev_priv(dev));
    int err = zd1201_setconfig(zd, ZD1201_RID_CNFOWNMACADDR, addr->sa_data, dev->addr_len, 1);
    if (err < 0) return err;
    memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
    return zd1201_mac_reset(zd);
}

void zd1201_set_multicast(net_device* dev) {
    auto* zd = static_cast<zd1201_state*>(netdev_priv(dev));
    u8 reqbuf[16 * 6];
    if (dev->mc.count > 16) return;
    int i = 0;
    netdev_hw_addr* ha;
    netdev_for_each_mc_addr(ha, dev) memcpy(reqbuf + 6 * i++, ha->addr, 6);
    zd1201_setconfig(zd, ZD1201_RID_CNFGROUPADDRESS, reqbuf, dev->mc.count * 6, 0);
}

const net_device_ops zd1201_netdev_ops = {
    .ndo_open = zd1201_net_open,
    .ndo_stop = zd1201_net_stop,
    .ndo_start_xmit = zd1201_hard_start_xmit,
    .ndo_set_rx_mode = zd1201_set_multicast,
    .ndo_set_mac_address = zd1201_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
    .ndo_tx_timeout = zd1201_tx_timeout,
};

int zd1201_probe(usb_interface* interface, const usb_id_entry*) {
    usb_device* usb = interface_to_usbdev(interface);
    net_device* dev = alloc_etherdev(sizeof(zd1201_state));
    if (!dev) return -ENOMEM;
    auto* zd = static_cast<zd1201_state*>(netdev_priv(dev));
    zd->dev = dev;
    zd->usb = usb;
    zd->removed = false;
    zd->ap = ap;
    init_waitqueue_head(&zd->rxdataq);
    INIT_LIST_HEAD(&zd->fraglist);
    mutex_init(&zd->exchange);
    int err = zd1201_fw_upload(usb, zd->ap);
    if (err) {
        if (err != -EPROBE_DEFER) dev_err(&usb->dev, "zd1201 firmware upload failed: %d\n", err);
        goto err_zd;
    }
    zd->endp_in = 1;
    zd->endp_out = 1;
    zd->endp_out2 = 2;
    zd->rx_urb = usb_alloc_urb(0, GFP_KERNEL);
    zd->tx_urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!zd->rx_urb || !zd->tx_urb) {
        err = -ENOMEM;
        goto err_zd;
    }
    msleep(100);
    err = zd1201_drvr_start(zd);
    if (err) goto err_zd;
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFMAXDATALEN, 2312);
    if (err) goto err_start;
    err = zd1201_setconfig16(zd, ZD1201_RID_TXRATECNTL, 0x000f);
    if (err) goto err_start;
    dev->netdev_ops = &zd1201_netdev_ops;
    dev->wireless_handlers = &zd1201_iw_handlers;
    dev->watchdog_timeo = 2000;
    strlcpy(dev->name, "wlan%d", IFNAMSIZ);
    err = zd1201_getconfig(zd, ZD1201_RID_CNFOWNMACADDR, dev->dev_addr, dev->addr_len);
    if (err) goto err_start;
    {
        u8 buf[34] = {};
        err = zd1201_setconfig(zd, ZD1201_RID_CNFDESIREDSSID, buf, sizeof buf, 1);
        if (err) goto err_start;
    }
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFPORTTYPE, zd->ap ? 6 : 1);
    if (err) goto err_start;
    SET_NETDEV_DEV(dev, &interface->dev);
    err = register_netdev(dev);
    if (err) goto err_start;
    dev_info(&usb->dev, "%s: ZD1201 USB Wireless interface\n", dev->name);
    usb_set_intfdata(interface, zd);
    zd1201_enable(zd);
    zd1201_disable(zd);
    return 0;

err_start:
    zd1201_docmd(zd, ZD1201_CMDCODE_INIT, 0, 0);
    usb_kill_urb(zd->rx_urb);
err_zd:
    usb_free_urb(zd->tx_urb);
    usb_free_urb(zd->rx_urb);
    free_netdev(dev);
    return err;
}

void zd1201_disconnect(usb_interface* interface) {
    auto* zd = static_cast<zd1201_state*>(usb_get_intfdata(interface));
    if (!zd) return;
    usb_set_intfdata(interface, nullptr);
    zd->removed = true;
    if (zd->tx_urb) {
        usb_kill_urb(zd->tx_urb);
        usb_free_urb(zd->tx_urb);
    }
    // Killing the receive transfer ends it for good and wakes a waiting
    // reader with an empty record.
    if (zd->rx_urb) {
        usb_kill_urb(zd->rx_urb);
        usb_free_urb(zd->rx_urb);
    }
    // The receive completion builds the reassemblies: they go once it
    // can run no more.
    zd1201_frag *frag, *tmp;
    list_for_each_entry_safe(frag, tmp, &zd->fraglist, list) frag_free(zd, frag);
    unregister_netdev(zd->dev);
    free_netdev(zd->dev);
}

int zd1201_suspend(usb_interface* interface, pm_message_t) {
    auto* zd = static_cast<zd1201_state*>(usb_get_intfdata(interface));
    netif_device_detach(zd->dev);
    zd->was_enabled = zd->mac_enabled;
    if (zd->was_enabled) return zd1201_disable(zd);
    return 0;
}

int zd1201_resume(usb_interface* interface) {
    auto* zd = static_cast<zd1201_state*>(usb_get_intfdata(interface));
    if (!zd || !zd->dev) return -ENODEV;
    netif_device_attach(zd->dev);
    if (zd->was_enabled) return zd1201_enable(zd);
    return 0;
}

usb_driver zd1201_usb = {
    .name = "zd1201",
    .probe = zd1201_probe,
    .disconnect = zd1201_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = zd1201_suspend,
    .resume = zd1201_resume,
    .reset_resume = nullptr,
    .pre_reset = nullptr,
    .post_reset = nullptr,
    .id_table = zd1201_table,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 0,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 0,
};

int zd1201_usb_init() { return usb_register(&zd1201_usb); }

}  // namespace

module_param_prefixed(zd1201, ap, ap, int, 0);
device_initcall(zd1201_usb_init);
