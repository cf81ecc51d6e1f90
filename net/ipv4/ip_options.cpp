// IP options: parsing and checking (with the per-hop updates of record
// route and timestamps on receive), building them into outgoing headers,
// echoing a received packet's options into a reply, reducing them for
// fragments, following a received source route and forwarding updates.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <asm/uaccess.h>
#include <ulvek/slab.h>

namespace {

// Milliseconds since midnight UTC, big-endian, as timestamps carry them.
u32 inet_current_timestamp() {
    timespec64 ts;
    getnstimeofday64(&ts);
    u32 secs = static_cast<u32>(ts.tv_sec % 86400);
    u32 msecs = secs * 1000 + static_cast<u32>(ts.tv_nsec / 1000000);
    return htonl(msecs);
}

}  // namespace

int ip_options_compile(net* ns, ip_options* opt, skbuff* skb) {
    u8* iph;
    u8* optptr;
    rtable* rt = nullptr;
    if (skb) {
        rt = skb_rtable(skb);
        iph = skb_network_header(skb);
        optptr = iph + sizeof(iphdr);
    } else {
        optptr = reinterpret_cast<ip_options_data*>(opt)->data;
        iph = optptr - sizeof(iphdr);
    }
    int l = opt->optlen;
    u8* pp_ptr = nullptr;
    u32 spec_dst = 0;
    bool have_spec = false;
    auto spec = [&]() {
        if (!have_spec) {
            spec_dst = fib_compute_spec_dst(skb);
            have_spec = true;
        }
        return spec_dst;
    };
    // Record route and timestamp: one of a kind, with a length and a
    // pointer of at least their minimum. The faulty byte, or null.
    auto bad_start = [&](u8 seen, int optlen, int min_len, int min_ptr) -> u8* {
        if (seen) return optptr;
        if (optlen < min_len) return optptr + 1;
        if (optptr[2] < min_ptr) return optptr + 2;
        return nullptr;
    };
    (void)ns;
    for (; l > 0;) {
        switch (*optptr) {
        case IPOPT_END:
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr) {
                    *optptr = IPOPT_END;
                    opt->is_changed = 1;
                }
            }
            goto eol;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        default: break;
        }
        if (unlikely(l < 2)) {
            pp_ptr = optptr;
            goto error;
        }
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                memcpy(&opt->faddr, &optptr[3], 4);
                if (optlen > 7) memmove(&optptr[3], &optptr[7], optlen - 7);
            }
            opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
            opt->srr = static_cast<u8>(optptr - iph);
            break;
        case IPOPT_RR:
            if ((pp_ptr = bad_start(opt->rr, optlen, 3, 4))) goto error;
            if (optptr[2] <= optlen) {
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (rt) {
                    u32 a = spec();
                    memcpy(&optptr[optptr[2] - 1], &a, 4);
                    opt->is_changed = 1;
                }
                optptr[2] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = static_cast<u8>(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            if ((pp_ptr = bad_start(opt->ts, optlen, 4, 5))) goto error;
            if (optptr[2] <= optlen) {
                u8* timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb) timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        u32 a = spec();
                        memcpy(&optptr[optptr[2] - 1], &a, 4);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC: {
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    u32 addr;
                    memcpy(&addr, &optptr[optptr[2] - 1], 4);
                    if (inet_addr_type(&init_net, addr) == RTN_UNICAST) break;
                    if (skb) timeptr = &optptr[optptr[2] + 3];
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                }
                default:
                    if (!skb && !capable(CAP_NET_RAW)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    u32 now = inet_current_timestamp();
                    memcpy(timeptr, &now, 4);
                    opt->is_changed = 1;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                unsigned overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = static_cast<u8>((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            opt->ts = static_cast<u8>(optptr - iph);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] == 0 && optptr[3] == 0) opt->router_alert = static_cast<u8>(optptr - iph);
            break;
        case IPOPT_CIPSO: {
            if ((!skb && !capable(CAP_NET_RAW)) || opt->cipso) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso = static_cast<u8>(optptr - iph);
            if (optlen < 8) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (!optptr[2] && !optptr[3] && !optptr[4] && !optptr[5]) {
                pp_ptr = optptr + 2;
                goto error;
            }
            for (int t = 6; t < optlen;) {
                // Each tag: a type byte and a length byte that fits.
                if (t + 1 >= optlen || optptr[t + 1] == 0 || t + optptr[t + 1] > optlen) {
                    pp_ptr = optptr + (t + 1 < optlen ? t + 1 : t);
                    goto error;
                }
                t += optptr[t + 1];
            }
            break;
        }
        case IPOPT_SEC:
        case IPOPT_SID:
        default:
            if (!skb && !capable(CAP_NET_RAW)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }
eol:
    if (!pp_ptr) return 0;
error:
    if (skb) icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(static_cast<u32>(pp_ptr - iph) << 24));
    return -EINVAL;
}

int ip_options_parse(net* ns, ip_options_data* opt, const u8* data, int optlen) {
    if (optlen < 0 || optlen > MAX_IPOPTLEN) return -EINVAL;
    memset(opt, 0, sizeof(*opt));
    if (optlen) memcpy(opt->data, data, static_cast<size_t>(optlen));
    while (optlen & 3) opt->data[optlen++] = IPOPT_END;
    opt->opt.optlen = static_cast<u8>(optlen);
    if (optlen && ip_options_compile(ns, &opt->opt, nullptr)) return -EINVAL;
    return 0;
}

int ip_options_get(net* ns, ip_options_data** optp, const u8* data, int optlen) {
    if (optlen < 0 || optlen > MAX_IPOPTLEN) return -EINVAL;
    auto* opt = static_cast<ip_options_data*>(kmalloc(sizeof(ip_options_data), GFP_KERNEL));
    if (!opt) return -ENOMEM;
    int err = ip_options_parse(ns, opt, data, optlen);
    if (err || !opt->opt.optlen) {
        kfree(opt);
        opt = nullptr;
    }
    if (!err) *optp = opt;
    return err;
}

int ip_options_get_from_user(net* ns, ip_options_data** optp, const char* data, int optlen) {
    if (optlen < 0 || optlen > MAX_IPOPTLEN) return -EINVAL;
    u8 buf[MAX_IPOPTLEN];
    if (optlen && copy_from_user(buf, data, static_cast<size_t>(optlen))) return -EFAULT;
    return ip_options_get(ns, optp, buf, optlen);
}

// Checking the options moved the first hop of a source route out of the
// list and advanced the pointers of the options the output fills in.
void ip_options_undo(ip_options_data* od) {
    ip_options* opt = &od->opt;
    auto at = [&](u8 off) { return od->data + off - sizeof(iphdr); };
    if (opt->srr) {
        u8* optptr = at(opt->srr);
        memmove(optptr + 7, optptr + 3, optptr[1] - 7);
        memcpy(optptr + 3, &opt->faddr, 4);
    }
    // A slot the output was to fill goes back to zero with its pointer.
    auto take_back = [](u8* optptr) {
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    };
    if (opt->rr_needaddr) take_back(at(opt->rr));
    if (opt->ts) {
        u8* optptr = at(opt->ts);
        if (opt->ts_needtime) {
            take_back(optptr);
            // A pre-specified address stays; the pointer goes back past it.
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC) optptr[2] -= 4;
        }
        if (opt->ts_needaddr) take_back(optptr);
    }
}

void ip_options_build(skbuff* skb, const ip_options* opt, u32 daddr, u32 src, bool is_frag) {
    u8* iph = skb_network_header(skb);
    memcpy(&IPCB(skb)->opt, opt, sizeof(ip_options));
    memcpy(iph + sizeof(iphdr), reinterpret_cast<const ip_options_data*>(opt)->data, opt->optlen);
    if (opt->srr) memcpy(iph + opt->srr + iph[opt->srr + 1] - 4, &daddr, 4);
    if (!is_frag) {
        if (opt->rr_needaddr) memcpy(iph + opt->rr + iph[opt->rr + 2] - 5, &src, 4);
        if (opt->ts_needaddr) memcpy(iph + opt->ts + iph[opt->ts + 2] - 9, &src, 4);
        if (opt->ts_needtime) {
            u32 now = inet_current_timestamp();
            memcpy(iph + opt->ts + iph[opt->ts + 2] - 5, &now, 4);
        }
        return;
    }
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
        IPCB(skb)->opt.rr = 0;
        IPCB(skb)->opt.rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
        IPCB(skb)->opt.ts = 0;
        IPCB(skb)->opt.ts_needaddr = IPCB(skb)->opt.ts_needtime = 0;
    }
}

// Options for a reply to a received packet. Reads the packet only: a
// tap or a raw socket may share its buffer.
int ip_options_echo(ip_options* dopt, skbuff* skb) {
    const ip_options* sopt = &IPCB(skb)->opt;
    memset(dopt, 0, sizeof(ip_options_data));
    if (sopt->optlen == 0) return 0;
    const u8* sptr = skb_network_header(skb);
    u8* dptr = reinterpret_cast<ip_options_data*>(dopt)->data;
    if (sopt->rr) {
        int optlen = sptr[sopt->rr + 1];
        int soffset = sptr[sopt->rr + 2];
        dopt->rr = static_cast<u8>(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr, optlen);
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen) return -EINVAL;
            dptr[2] = static_cast<u8>(soffset + 4);
            dopt->rr_needaddr = 1;
        }
        dptr += optlen;
        dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        int optlen = sptr[sopt->ts + 1];
        int soffset = sptr[sopt->ts + 2];
        dopt->ts = static_cast<u8>(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts, optlen);
        if (soffset <= optlen) {
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen) return -EINVAL;
                dopt->ts_needaddr = 1;
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen) return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else {
                    dopt->ts_needtime = 0;
                    if (soffset + 7 <= optlen) {
                        u32 addr;
                        memcpy(&addr, dptr + soffset - 1, 4);
                        if (inet_addr_type(&init_net, addr) != RTN_UNICAST) {
                            dopt->ts_needtime = 1;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = static_cast<u8>(soffset);
        }
        dptr += optlen;
        dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        const u8* start = sptr + sopt->srr;
        int optlen = start[1];
        int soffset = start[2];
        if (soffset > optlen) soffset = optlen + 1;
        soffset -= 4;
        int doffset = 0;
        if (soffset > 3) {
            memcpy(&dopt->faddr, &start[soffset - 1], 4);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // The sender's own address as first hop is dropped again.
            if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0) doffset -= 4;
        }
        if (doffset > 3) {
            dptr[0] = start[0];
            dptr[1] = static_cast<u8>(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = static_cast<u8>(dopt->optlen + sizeof(iphdr));
            dopt->optlen = static_cast<u8>(dopt->optlen + doffset + 3);
            dopt->is_strictroute = sopt->is_strictroute;
        }
    }
    if (sopt->cipso) {
        int optlen = sptr[sopt->cipso + 1];
        dopt->cipso = static_cast<u8>(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->cipso, optlen);
        dptr += optlen;
        dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

void ip_options_fragment(skbuff* skb) {
    u8* optptr = skb_network_header(skb) + sizeof(iphdr);
    ip_options* opt = &IPCB(skb)->opt;
    int l = opt->optlen;
    while (l > 0) {
        if (*optptr == IPOPT_END) return;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2) return;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l) return;
        if (!(*optptr & 0x80)) memset(optptr, IPOPT_NOOP, optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

int ip_options_rcv_srr(skbuff* skb) {
    ip_options* opt = &IPCB(skb)->opt;
    rtable* rt = skb_rtable(skb);
    if (!rt) return 0;
    if (skb->rx_kind != PACKET_HOST) return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        if (!opt->is_strictroute) return 0;
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16 << 24));
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL) return -EINVAL;
    iphdr* iph = ip_hdr(skb);
    u8* optptr = skb_network_header(skb) + opt->srr;
    int srrptr, srrspace;
    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(static_cast<u32>(opt->srr + 2) << 24));
            return -EINVAL;
        }
        u32 nexthop;
        memcpy(&nexthop, &optptr[srrptr - 1], 4);
        unsigned long orefdst = skb->route;
        skb->route = 0;
        int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        rtable* rt2 = skb_rtable(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->route = orefdst;
            return -EINVAL;
        }
        if (orefdst && !(orefdst & SKB_DST_NOREF)) dst_release(reinterpret_cast<dst*>(orefdst));
        if (rt2->rt_type != RTN_LOCAL) break;
        // The next hop is this host again: follow the route further.
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    if (srrptr <= srrspace) {
        opt->srr_is_hit = 1;
        opt->nexthop = 0;
        memcpy(&opt->nexthop, &optptr[srrptr - 1], 4);
        opt->is_changed = 1;
    }
    return 0;
}

void ip_forward_options(skbuff* skb) {
    ip_options* opt = &IPCB(skb)->opt;
    rtable* rt = skb_rtable(skb);
    u8* raw = skb_network_header(skb);
    if (opt->rr_needaddr) {
        u8* optptr = raw + opt->rr;
        ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        u8* optptr = raw + opt->srr;
        int srrptr, srrspace;
        for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace) break;
            if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0) break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
            optptr[2] = static_cast<u8>(srrptr + 4);
        } else if (net_ratelimit()) {
            pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt->ts_needaddr) {
            optptr = raw + opt->ts;
            ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
            opt->is_changed = 1;
        }
    }
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}
