// The receive paths of the DVB network interfaces: MPE sections (one IP
// datagram each) and ULE packets reassembled from transport cells, turned
// into Ethernet frames for the stack. Broadcast input is untrusted: every
// read stays inside the section, the cell or the SNDU it belongs to.
#include <ulvek/byteorder.h>
#include <ulvek/crc32.h>
#include <ulvek/etherdevice.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

#include "dvb_net_priv.h"

namespace {

constexpr size_t TS_SZ = 188;
constexpr int ULE_HDR_ROOM = 20;  // an Ethernet header and one address

dvb_net_iface* iface(net_device* dev) { return static_cast<dvb_net_iface*>(netdev_priv(dev)); }

u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }

u16 dvb_net_eth_type_trans(skbuff* skb, net_device* dev) {
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    const u8* eth = skb_mac_header(skb);
    if (eth[0] & 1) skb->rx_kind = ether_addr_equal(eth, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
    const u16 type = be16(eth + 12);
    if (type >= 0x600) return htons(type);
    if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff) return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

void deliver(net_device* dev, skbuff* skb) {
    skb->l3_proto = dvb_net_eth_type_trans(skb, dev);
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += skb->len;
    netif_rx(skb);
}

void mpe_section(net_device* dev, const u8* pkt, int len) {
    if (len < 16) {
        printk(KERN_DEFAULT "%s: IP/MPE packet length = %d too small.\n", dev->name, len);
        dev->stats.rx_errors++;
        dev->stats.rx_length_errors++;
        return;
    }
    if (pkt[5] & 0x3c) {
        dev->stats.rx_errors++;
        dev->stats.rx_crc_errors++;
        return;
    }
    int snap = 0;
    if (pkt[5] & 0x02) {
        static constexpr u8 llc_snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
        if (len < 24 || memcmp(pkt + 12, llc_snap, 6)) {
            dev->stats.rx_dropped++;
            return;
        }
        snap = 8;
    }
    if (pkt[7]) {
        dev->stats.rx_errors++;
        dev->stats.rx_frame_errors++;
        return;
    }
    skbuff* skb = alloc_skb(u32(len - snap), GFP_ATOMIC);
    if (!skb) {
        dev->stats.rx_dropped++;
        return;
    }
    skb_reserve(skb, 2);
    skb->dev = dev;
    u8* eth = skb_put(skb, u32(len - 12 - 4 + 14 - snap));
    memcpy(eth + 14, pkt + 12 + snap, size_t(len - 12 - 4 - snap));
    const u8 dest[6] = {pkt[11], pkt[10], pkt[9], pkt[8], pkt[4], pkt[3]};
    memcpy(eth, dest, 6);
    memset(eth + 6, 0, 6);
    if (snap) {
        eth[12] = pkt[18];
        eth[13] = pkt[19];
    } else {
        const u16 type = (pkt[12] >> 4) == 6 ? 0x86dd : 0x0800;
        eth[12] = u8(type >> 8);
        eth[13] = u8(type);
    }
    deliver(dev, skb);
}

// Extension headers, each step checked against the SNDU's end.

int ule_test_sndu(dvb_net_iface*, const u8*) { return -1; }

int ule_bridged_sndu(dvb_net_iface* p, const u8* end) {
    const u8* base = p->sndu_buf->data;
    if (end - p->ext_cursor < ETH_HLEN) return -1;
    const u16 framelen = be16(p->ext_cursor + 12);
    if (framelen < 0x600 && framelen != p->sndu_len - ((p->ext_cursor - base) + ETH_HLEN)) return -1;
    p->bridged = 1;
    return 0;
}

int ule_exthdr_padding(dvb_net_iface*, const u8*) { return 0; }

using ext_handler = int (*)(dvb_net_iface* p, const u8* end);
// Indexed by the low byte of an extension type below 0x600.
constexpr ext_handler ule_mandatory_ext_handlers[256] = {ule_test_sndu, ule_bridged_sndu};
constexpr ext_handler ule_optional_ext_handlers[256] = {ule_exthdr_padding};

// What an extension chain may end in besides its length: a discard the
// protocol asks for (a test SNDU, a mandatory type without a handler),
// dropped without a count, or a chain that runs past the SNDU, a framing
// error.
constexpr int EXT_DISCARD = -1, EXT_MALFORMED = -2;

// The bytes of extension headers at the front of the SNDU, or one of the
// two failures above.
int ule_extensions(dvb_net_iface* p) {
    skbuff* skb = p->sndu_buf;
    const u8* end = skb->data + skb->len;
    p->ext_cursor = skb->data;
    int total = 0;
    while (p->sndu_type < 0x600) {
        const int h = (p->sndu_type >> 8) & 7;
        const u8 t = u8(p->sndu_type);
        int l;
        if (h == 0) {
            const ext_handler handler = ule_mandatory_ext_handlers[t];
            if (!handler) return EXT_DISCARD;
            l = handler(p, end);
            if (l < 0) return EXT_DISCARD;
            if (end - p->ext_cursor < l) return EXT_MALFORMED;
            p->ext_cursor += l;
            if (!p->bridged) {
                if (end - p->ext_cursor < 2) return EXT_MALFORMED;
                p->sndu_type = be16(p->ext_cursor);
                p->ext_cursor += 2;
            } else {
                const int at = p->dbit ? 12 : 18;
                if (end - p->ext_cursor < at + 2) return EXT_MALFORMED;
                p->sndu_type = be16(p->ext_cursor + at);
            }
        } else {
            l = 2 * h;
            if (end - p->ext_cursor < l) return EXT_MALFORMED;
            if (const ext_handler handler = ule_optional_ext_handlers[t]) handler(p, end);
            p->ext_cursor += l;
            p->sndu_type = be16(p->ext_cursor - 2);
        }
        total += l;
        if (total > int(skb->len)) return EXT_MALFORMED;
    }
    return total;
}

bool dest_passes(dvb_net_iface* p, net_device* dev, const u8* dest) {
    if (dest[0] & 1) {
        if (is_broadcast_ether_addr(dest)) return true;
        if (p->recv_mode == RX_MODE_ALL_MULTI) return true;
        if (p->recv_mode == RX_MODE_MULTI)
            for (int i = 0; i < p->mc_count; i++)
                if (ether_addr_equal(dest, p->mc_addrs[i])) return true;
        return false;
    }
    return ether_addr_equal(dest, dev->dev_addr);
}

void drop_sndu(dvb_net_iface* p) {
    kfree_skb(p->sndu_buf);
    p->sndu_buf = nullptr;
}

// A whole SNDU is in sndu_buf: check, strip and hand it on.
void ule_complete(net_device* dev, dvb_net_iface* p, int ts_remain, const u8* from) {
    skbuff* skb = p->sndu_buf;
    const u8 hdr[4] = {u8((p->sndu_len >> 8) | (p->dbit ? 0x80 : 0)), u8(p->sndu_len), u8(p->sndu_type >> 8),
                       u8(p->sndu_type)};
    u32 crc = crc32_be(~0u, hdr, 4);
    crc = crc32_be(crc, skb->data, skb->len - 4);
    const u8* tail = skb->data + skb->len - 4;
    const u32 expected = u32(tail[0]) << 24 | u32(tail[1]) << 16 | u32(tail[2]) << 8 | tail[3];
    if (crc != expected) {
        u16 next2 = 0;
        if (ts_remain > 2) memcpy(&next2, from, 2);
        pr_warn("%lu: CRC32 check FAILED: %08x / %08x, SNDU len %d type %#x, ts_remain %d, next 2: %x.\n",
                p->cell_count, crc, expected, p->sndu_len, p->sndu_type, ts_remain,
                next2);
        dev->stats.rx_errors++;
        dev->stats.rx_crc_errors++;
        drop_sndu(p);
        return;
    }
    skb_trim(skb, skb->len - 4);
    u8 dest[6] = {};
    if (!p->dbit) {
        // The destination must be there before it is read.
        if (skb->len < 6) {
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
            drop_sndu(p);
            return;
        }
        memcpy(dest, skb->data, 6);
        if (p->recv_mode != RX_MODE_PROMISC && !dest_passes(p, dev, dest)) {
            drop_sndu(p);
            return;
        }
        skb_pull(skb, 6);
    }
    if (p->sndu_type < 0x600) {
        const int l = ule_extensions(p);
        if (l < 0) {
            if (l == EXT_MALFORMED) {
                dev->stats.rx_errors++;
                dev->stats.rx_frame_errors++;
            }
            drop_sndu(p);
            return;
        }
        skb_pull(skb, u32(l));
    }
    if (!p->bridged) {
        u8* eth = skb_push(skb, ETH_HLEN);
        memcpy(eth, dest, 6);
        memset(eth + 6, 0, 6);
        eth[12] = u8(p->sndu_type >> 8);
        eth[13] = u8(p->sndu_type);
    }
    p->bridged = 0;
    p->sndu_buf = nullptr;
    deliver(dev, skb);
}

void ule_decode(net_device* dev, const u8* buf, size_t buf_len) {
    dvb_net_iface* p = iface(dev);
    const u8* ts = buf;
    const u8* const ts_end = buf + buf_len;
    const u8* from = nullptr;
    int ts_remain = 0;
    bool new_ts = true;
    auto next_cell = [&]() {
        ts += TS_SZ;
        p->cell_count++;
        new_ts = true;
    };
    auto drop_partial = [&]() {
        if (p->sndu_buf) {
            drop_sndu(p);
            dev->stats.rx_errors++;
            dev->stats.rx_frame_errors++;
        }
        reset_ule(p);
        p->await_pusi = 1;
    };
    while (ts + TS_SZ <= ts_end) {
        if (new_ts) {
            if (ts[0] != 0x47 || (ts[1] & 0x80) || (ts[3] & 0xc0)) {
                pr_warn("%lu: Invalid TS cell: SYNC %#x, TEI %u, SC %#x.\n", p->cell_count, ts[0], ts[1] >> 7,
                        ts[3] >> 6);
                drop_partial();
                next_cell();
                continue;
            }
            ts_remain = 184;
            from = ts + 4;
        }
        if (p->await_pusi) {
            if (!(ts[1] & 0x40)) {
                next_cell();
                continue;
            }
            p->expected_cc = ts[3] & 0x0f;
            // A pointer past the cell's last byte is as bad as one past its end.
            if (ts[4] >= ts_remain) {
                pr_err("%lu: Invalid ULE packet (pointer field %d)\n", p->cell_count, ts[4]);
                next_cell();
                continue;
            }
            from = ts + 5 + ts[4];
            ts_remain -= 1 + ts[4];
        }
        if (new_ts) {
            if ((ts[3] & 0x0f) == p->expected_cc) {
                p->expected_cc = (p->expected_cc + 1) & 0x0f;
            } else {
                pr_warn("%lu: TS discontinuity: got %#x, expected %#x.\n", p->cell_count, ts[3] & 0x0f,
                        p->expected_cc);
                drop_partial();
                continue;
            }
            if (ts[1] & 0x40) {
                if (!p->await_pusi) {
                    const int ptr = from[0];
                    if (!(ptr < ts_remain - 1) || ptr != p->sndu_missing) {
                        pr_warn("%lu: Invalid pointer field: %u.\n", p->cell_count, ptr);
                        const bool count = p->sndu_buf || p->sndu_missing;
                        if (p->sndu_buf) drop_sndu(p);
                        if (count) {
                            dev->stats.rx_errors++;
                            dev->stats.rx_frame_errors++;
                        }
                        reset_ule(p);
                        p->await_pusi = 1;
                        continue;
                    }
                    from++;
                    ts_remain--;
                } else {
                    p->await_pusi = 0;
                }
                if (p->sndu_missing > 183) {
                    dev->stats.rx_errors++;
                    dev->stats.rx_length_errors++;
                    pr_warn("%lu: Expected %d more SNDU bytes, but got PUSI (pf %d, ts_remain %d).  Flushing "
                            "incomplete payload.\n",
                            p->cell_count, p->sndu_missing, ts[4], ts_remain);
                    if (p->sndu_buf) drop_sndu(p);
                    reset_ule(p);
                    // Bounded: the pointer moves only inside this cell.
                    const int skip = ts[4] < ts_remain ? ts[4] : ts_remain;
                    from += skip;
                    ts_remain -= skip;
                }
            }
            new_ts = false;
        }
        if (!p->sndu_buf) {
            if (ts_remain < 2) {
                pr_warn("Invalid payload packing: only %d bytes left in TS.  Resyncing.\n", ts_remain);
                p->sndu_len = 0;
                p->await_pusi = 1;
                ts += TS_SZ;
                new_ts = true;
                continue;
            }
            if (!p->sndu_len) {
                p->sndu_len = be16(from);
                if (p->sndu_len & 0x8000) {
                    p->dbit = 1;
                    p->sndu_len &= 0x7fff;
                } else {
                    p->dbit = 0;
                }
                if (p->sndu_len < 5) {
                    pr_warn("%lu: Invalid ULE SNDU length %u. Resyncing.\n", p->cell_count, p->sndu_len);
                    dev->stats.rx_errors++;
                    dev->stats.rx_length_errors++;
                    p->sndu_len = 0;
                    p->await_pusi = 1;
                    next_cell();
                    continue;
                }
                from += 2;
                ts_remain -= 2;
            }
            p->sndu_missing = p->sndu_len + 2;
            if (ts_remain == 1) {
                p->sndu_type = u16(from[0] << 8);
                p->type_half = 1;
                p->sndu_missing--;
                next_cell();
                continue;
            }
            if (ts_remain == 0) {
                next_cell();
                continue;
            }
            if (p->type_half) {
                p->sndu_type |= from[0];
                from++;
                ts_remain--;
                p->type_half = 0;
            } else {
                p->sndu_type = be16(from);
                from += 2;
                ts_remain -= 2;
            }
            skbuff* skb = alloc_skb(u32(p->sndu_len) + ULE_HDR_ROOM, GFP_ATOMIC);
            if (!skb) {
                pr_notice("%s: Memory squeeze, dropping packet.\n", dev->name);
                dev->stats.rx_dropped++;
                return;
            }
            p->sndu_buf = skb;
            p->sndu_missing = p->sndu_len;
            skb->dev = dev;
            skb_reserve(skb, ULE_HDR_ROOM);
        }
        const int n = p->sndu_missing < ts_remain ? p->sndu_missing : ts_remain;
        if (n > 0) memcpy(skb_put(p->sndu_buf, u32(n)), from, size_t(n));
        p->sndu_missing -= n;
        ts_remain -= n;
        from += n;
        if (p->sndu_missing <= 0) {
            // An SNDU shorter than its CRC cannot be checked.
            if (p->sndu_buf->len < 4) {
                dev->stats.rx_errors++;
                dev->stats.rx_length_errors++;
                drop_sndu(p);
            } else {
                ule_complete(dev, p, ts_remain, from);
            }
            if (p->sndu_buf) drop_sndu(p);
            reset_ule(p);
        }
        if (ts_remain >= 2 && !(from[0] == 0xff && from[1] == 0xff)) {
            new_ts = false;
            p->sndu_buf = nullptr;
            p->type_half = 0;
            p->sndu_len = 0;
            continue;
        }
        next_cell();
        if (!p->sndu_buf) {
            p->await_pusi = 1;
            p->type_half = 0;
            p->sndu_len = 0;
        }
    }
}

}  // namespace

void reset_ule(dvb_net_iface* p) {
    p->sndu_buf = nullptr;
    p->ext_cursor = nullptr;
    p->sndu_len = 0;
    p->sndu_type = 0;
    p->type_half = 0;
    p->sndu_missing = 0;
    p->bridged = 0;
    p->dbit = 0xff;
}

int dvb_net_ts_callback(const u8* buf1, size_t len1, const u8* buf2, size_t, dmx_ts_feed* feed) {
    auto* dev = static_cast<net_device*>(feed->priv);
    if (buf2) pr_warn("buffer2 not NULL: %p.\n", buf2);
    if (len1 > 32768) pr_warn("length > 32k: %zu.\n", len1);
    ule_decode(dev, buf1, len1);
    return 0;
}

int dvb_net_sec_callback(const u8* buf1, size_t len1, const u8*, size_t, dmx_section_filter* filter) {
    mpe_section(static_cast<net_device*>(filter->priv), buf1, int(len1));
    return 0;
}
