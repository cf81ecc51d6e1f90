// Wireless extensions: the ioctls in the 0x8B00 range on a named interface,
// moved between user and kernel memory by a fixed description of every
// standard command and handed to the driver's handler table (or the
// wireless core's for devices with a wiphy); driver-private commands by
// the driver's own argument descriptions; events as rtnetlink link
// messages; and /proc/net/wireless.
#include <asm/barrier.h>
#include <asm/uaccess.h>
#include <net/cfg80211.h>
#include <net/dev_ioctl.h>
#include <net/iw_handler.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/seq_file.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include <net/wext.h>

namespace {

// These values are used directly as indexes into event_type_size, so changing or adding one means
// changing that array at the same position.
enum : u8 { K_NULL = 0, K_CHAR = 2, K_UINT = 4, K_FREQ = 5, K_ADDR = 6, K_POINT = 8, K_PARAM = 9, K_QUAL = 10 };
// F_EVENT broadcasts a successful command as a wireless event. F_RESTRICT keeps the data out of
// that event. F_NOMAX lets a get ask for more than max_tokens, with the buffer grown to match.
constexpr u8 F_DUMP = 0x1, F_EVENT = 0x2, F_RESTRICT = 0x4, F_NOMAX = 0x8;

// For K_POINT commands the data lies behind a user pointer, and its size is a token count times
// token_size, with the count checked against min_tokens and max_tokens. For the other kinds the
// value sits inside the request itself and the three size fields stay 0.
struct iw_ioctl_description {
    u8 header_type;
    u8 flags;
    u16 token_size;
    u16 min_tokens;
    u16 max_tokens;
};

constexpr iw_ioctl_description P(u16 tok, u16 min, u16 max, u8 flags = 0) { return {K_POINT, flags, tok, min, max}; }
constexpr iw_ioctl_description S(u8 kind, u8 flags = 0) { return {kind, flags, 0, 0, 0}; }

// The position in this table is the command number minus WEXT_SIWCOMMIT, so entries with no real
// argument still need a K_NULL placeholder. Even positions are sets and odd ones are gets, in step
// with is_get().
constexpr iw_ioctl_description standard_ioctl[] = {
    S(K_NULL),                     // SIWCOMMIT
    S(K_CHAR, F_DUMP),             // GIWNAME
    S(K_PARAM, F_EVENT),           // SIWNWID
    S(K_PARAM, F_DUMP),            // GIWNWID
    S(K_FREQ, F_EVENT),            // SIWFREQ
    S(K_FREQ, F_DUMP),             // GIWFREQ
    S(K_UINT, F_EVENT),            // SIWMODE
    S(K_UINT, F_DUMP),             // GIWMODE
    S(K_PARAM),                    // SIWSENS
    S(K_PARAM),                    // GIWSENS
    S(K_NULL),                     // SIWRANGE
    P(1, 0, sizeof(wext_range), F_DUMP),
    S(K_NULL),                     // SIWPRIV
    P(sizeof(wext_priv_args), 0, 16, F_NOMAX),
    S(K_NULL),                     // SIWSTATS
    P(1, 0, sizeof(wext_statistics), F_DUMP),
    P(sizeof(wext_sockaddr), 0, IW_MAX_SPY),                            // SIWSPY
    P(sizeof(wext_sockaddr) + sizeof(wext_quality), 0, IW_MAX_SPY),     // GIWSPY
    P(sizeof(wext_spy_threshold), 1, 1),                                // SIWTHRSPY
    P(sizeof(wext_spy_threshold), 1, 1),                                // GIWTHRSPY
    S(K_ADDR),                     // SIWAP
    S(K_ADDR, F_DUMP),             // GIWAP
    P(1, 20, 20),                  // SIWMLME
    P(sizeof(wext_sockaddr) + sizeof(wext_quality), 0, 64, F_NOMAX),  // GIWAPLIST
    P(1, 0, 316),                  // SIWSCAN
    P(1, 0, 4096, F_NOMAX),        // GIWSCAN
    P(1, 0, 32, F_EVENT),          // SIWESSID
    P(1, 0, 32, F_DUMP),           // GIWESSID
    P(1, 0, 32),                   // SIWNICKN
    P(1, 0, 32),                   // GIWNICKN
    S(K_NULL),
    S(K_NULL),
    S(K_PARAM), S(K_PARAM),        // rate
    S(K_PARAM), S(K_PARAM),        // RTS
    S(K_PARAM), S(K_PARAM),        // fragmentation
    S(K_PARAM), S(K_PARAM),        // transmit power
    S(K_PARAM), S(K_PARAM),        // retry
    P(1, 0, 64, F_EVENT | F_RESTRICT),  // SIWENCODE
    P(1, 0, 64, F_DUMP | F_RESTRICT),   // GIWENCODE
    S(K_PARAM), S(K_PARAM),        // power
    S(K_NULL),
    S(K_NULL),
    P(1, 0, 1024),                 // SIWGENIE
    P(1, 0, 1024),                 // GIWGENIE
    S(K_PARAM), S(K_PARAM),        // auth
    P(1, 40, 104),                 // SIWENCODEEXT
    P(1, 40, 104),                 // GIWENCODEEXT
    P(1, 36, 36),                  // SIWPMKSA
};
constexpr unsigned standard_ioctl_num = sizeof(standard_ioctl) / sizeof(standard_ioctl[0]);
// A dropped or doubled entry would shift the description of every later command, and this stops
// the build if the count changes.
static_assert(standard_ioctl_num == 55);

// Indexed by the event number minus IWEVTXDROP. These are used only by wireless_send_event, as
// they describe events that are not also ioctls.
constexpr iw_ioctl_description standard_event[] = {
    S(K_ADDR), S(K_QUAL), P(1, 0, 256), S(K_ADDR), S(K_ADDR), P(1, 0, 1024), P(1, 0, 28),
    P(1, 0, 1024), P(1, 0, 1024), P(1, 0, 24),
};
constexpr unsigned standard_event_num = sizeof(standard_event) / sizeof(standard_event[0]);

// Bytes an event record takes before any extra data, indexed by header kind and including the 4
// bytes of length and command. K_ADDR gives 20, which is 4 plus a 16-byte address, while K_POINT
// gives 8, which is 4 plus the length and flags.
constexpr int event_type_size[] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};
// Bytes per element of a driver-private argument, indexed by the type bits of its description.
constexpr int priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

bool is_get(unsigned cmd) { return cmd & 1; }

// A private argument description packs an element count and a type into 16 bits. Type index 4 with
// a count of 3 gives 3 * 4 = 12 bytes. A type whose size is 0 gives 0 whatever the count.
int get_priv_size(u16 args) {
    return (args & IW_PRIV_SIZE_MASK) * priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
}

// The device's own table wins outright. The wiphy's table is used only when the device has none,
// and the two are not merged, so a command absent from the device's table is not looked up in the
// wiphy's.
const wext_handler_table* get_handler_table(net_device* dev) {
    if (dev->wireless_handlers) return dev->wireless_handlers;
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev && wdev->wiphy && wdev->wiphy->wext) return static_cast<const wext_handler_table*>(wdev->wiphy->wext);
    return nullptr;
}

iw_handler get_handler(net_device* dev, unsigned cmd) {
    const wext_handler_table* t = get_handler_table(dev);
    if (!t) return nullptr;
    // The subtraction is unsigned, so a command below WEXT_SIWCOMMIT wraps to a huge index and
    // fails the bound check. The slot itself may hold null, which callers treat as no handler.
    unsigned index = cmd - WEXT_SIWCOMMIT;
    if (index < t->num_standard) return t->standard[index];
    index = cmd - WEXT_FIRST_PRIVATE;
    if (cmd >= WEXT_FIRST_PRIVATE && index < t->num_private) return t->private_[index];
    return nullptr;
}

// ---- Events ----

skbuff_queue wext_nlevents;
// Runs in process context, where sleeping for the RTNL is allowed. It drains the queue until
// empty, so one run delivers however many events piled up since the work was scheduled, in the
// order they were queued. They go to listeners in init_net only.
void wireless_nlevent_process(work_item*) {
    rtnl_lock();
    while (skbuff* skb = skb_dequeue(&wext_nlevents)) rtnl_notify(skb, &init_net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
    rtnl_unlock();
}
DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

}  // namespace

wext_statistics* get_wireless_stats(net_device* dev) {
    if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
        return dev->wireless_handlers->get_wireless_stats(dev);
    // When the device has its own table this returns that same table again, so the wiphy's
    // statistics are reached only for devices without one.
    const wext_handler_table* t = get_handler_table(dev);
    if (t && t->get_wireless_stats) return t->get_wireless_stats(dev);
    return nullptr;
}

// Builds an RTM_NEWLINK message with one IFLA_WIRELESS attribute holding the event, and leaves
// delivery to wireless_nlevent_process. The ioctl path calls this with the RTNL already held, so
// taking the lock here to send directly would deadlock. Failures are not reported to the caller:
// the event is just dropped.
extern "C" void wireless_send_event(net_device* dev, unsigned cmd, wext_request_data* wrqu, const char* extra) {
    // A scan-complete event only announces that results are there, and carries none of them. Extra
    // data passed with it is discarded after a warning, and the event still goes out.
    if (WARN_ON(cmd == WEXT_GIWSCAN && extra)) extra = nullptr;
    const iw_ioctl_description* descr = nullptr;
    if (cmd >= WEXT_SIWCOMMIT && cmd - WEXT_SIWCOMMIT < standard_ioctl_num)
        descr = &standard_ioctl[cmd - WEXT_SIWCOMMIT];
    else if (cmd >= IWEVTXDROP && cmd - IWEVTXDROP < standard_event_num)
        descr = &standard_event[cmd - IWEVTXDROP];
    if (!descr) {
        netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
        return;
    }
    int extra_len = 0;
    const u8* payload = reinterpret_cast<const u8*>(wrqu);
    if (descr->header_type == K_POINT) {
        if (wrqu->data.length > descr->max_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
            return;
        }
        if (wrqu->data.length < descr->min_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
            return;
        }
        // The length counts tokens, not bytes. Without extra the event still carries the length
        // and flags but no data, which is how a restricted command is announced without its
        // contents.
        if (extra) extra_len = wrqu->data.length * descr->token_size;
        payload += 4;  // the user pointer is not part of an event
    }
    int hdr_len = event_type_size[descr->header_type];
    int event_len = hdr_len + extra_len;
    // The atomic allocation lets callers that may not sleep send events.
    skbuff* skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);
    if (!skb) return;
    nlmsghdr* nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(ifinfomsg), 0);
    if (WARN_ON(!nlh) || WARN_ON(nla_put(skb, IFLA_IFNAME, static_cast<int>(strlen(dev->name) + 1), dev->name))) {
        kfree_skb(skb);
        return;
    }
    auto* r = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    memset(r, 0, sizeof(*r));
    r->ifi_type = dev->type;
    r->ifi_index = dev->ifindex;
    r->ifi_flags = dev_get_flags(dev);
    r->ifi_change = 0;
    // The attribute is sized for header and data together. A 5-byte ESSID needs 8 + 5 = 13 bytes.
    nlattr* attr = nla_reserve(skb, IFLA_WIRELESS, event_len);
    if (!attr) {
        kfree_skb(skb);
        return;
    }
    auto* rec = static_cast<u8*>(nla_data(attr));
    memset(rec, 0, static_cast<size_t>(hdr_len));
    u16 len16 = static_cast<u16>(event_len), cmd16 = static_cast<u16>(cmd);
    // The record starts with its total length in bytes and then the command, 16 bits each. The
    // rest of the fixed part follows, and the extra data comes after hdr_len. The length includes
    // these first 4 bytes, so a reader can use it to step over the record.
    memcpy(rec, &len16, 2);
    memcpy(rec + 2, &cmd16, 2);
    memcpy(rec + 4, payload, static_cast<size_t>(hdr_len - 4));
    if (extra_len) memcpy(rec + hdr_len, extra, static_cast<size_t>(extra_len));
    nlmsg_end(skb, nlh);
    // The message has to be queued before the work is scheduled. The worker then finds it either
    // in the run already under way or in the one scheduled here.
    skb_queue_tail(&wext_nlevents, skb);
    schedule_work(&wireless_nlevent_work);
}
EXPORT_SYMBOL(wireless_send_event);

// ---- Scan streams ----

extern "C" char* iwe_stream_add_event(char* start, char* stop, unsigned cmd, const wext_request_data* wrqu,
                                      int kind_len) {
    // On lack of room nothing is written and start comes back unchanged, so a caller can detect a
    // full buffer by comparing the result with what it passed in. A record that ends exactly at
    // stop still fits. kind_len counts the 4-byte length and command header too, so it must be at
    // least 4.
    if (start + kind_len > stop) return start;
    u16 len16 = static_cast<u16>(kind_len), cmd16 = static_cast<u16>(cmd);
    memcpy(start, &len16, 2);
    memcpy(start + 2, &cmd16, 2);
    memcpy(start + 4, wrqu, static_cast<size_t>(kind_len - 4));
    return start + kind_len;
}
EXPORT_SYMBOL(iwe_stream_add_event);

extern "C" char* iwe_stream_add_point(char* start, char* stop, unsigned cmd, const wext_request_data* wrqu,
                                      const char* extra) {
    // The user pointer is left out of the stream: length and flags take its place at offset 4, and
    // the data starts at offset 8. IW_EV_POINT_LEN has to agree with that offset. Here the data
    // length is in bytes, with no token size applied.
    int len = IW_EV_POINT_LEN + wrqu->data.length;
    if (start + len > stop) return start;
    u16 len16 = static_cast<u16>(len), cmd16 = static_cast<u16>(cmd);
    memcpy(start, &len16, 2);
    memcpy(start + 2, &cmd16, 2);
    memcpy(start + 4, &wrqu->data.length, 2);
    memcpy(start + 6, &wrqu->data.flags, 2);
    if (wrqu->data.length) memcpy(start + 8, extra, wrqu->data.length);
    return start + len;
}
EXPORT_SYMBOL(iwe_stream_add_point);

// ---- ioctls ----

namespace {

// Called when a handler returned -EINPROGRESS, meaning its change was accepted but still has to be
// committed. Slot 0 is the SIWCOMMIT handler. If the interface is down or has no such handler the
// result is 0, so the original command counts as successful. Only the device's own table is
// consulted, not the wiphy's.
int call_commit_handler(net_device* dev) {
    if (netif_running(dev) && dev->wireless_handlers && dev->wireless_handlers->num_standard &&
        dev->wireless_handlers->standard[0])
        return dev->wireless_handlers->standard[0](dev, nullptr, nullptr, nullptr);
    return 0;
}

// Carries a pointer-type command through a kernel buffer: check the length, copy in for a set,
// call the handler, copy out for a get, then send the event if the command wants one. iwp is part
// of the request record, so changes to its length are visible to the caller.
int ioctl_standard_iw_point(wext_point* iwp, unsigned cmd, const iw_ioctl_description* descr, iw_handler handler,
                            net_device* dev, iw_request_info* info) {
    int extra_size = descr->max_tokens * descr->token_size;
    // Some user programs count the terminating NUL in name lengths and others do not. A length one
    // above the maximum, or a set whose last byte is NUL, marks the first sort. Setting "home"
    // with length 5 is seen by the handler as length 4, and the 1 is added back after the call.
    int essid_compat = 0;
    u8 essid[33];
    if (cmd == WEXT_SIWESSID || cmd == WEXT_GIWESSID || cmd == WEXT_SIWNICKN || cmd == WEXT_GIWNICKN) {
        if (iwp->length == descr->max_tokens + 1) {
            essid_compat = 1;
        } else if (iwp->length && (cmd == WEXT_SIWESSID || cmd == WEXT_SIWNICKN)) {
            // This bound protects the 33-byte local array, because the general length check
            // against max_tokens comes only later.
            if (iwp->length * descr->token_size > 32) return -EFAULT;
            if (copy_from_user(essid, iwp->pointer, iwp->length * descr->token_size)) return -EFAULT;
            if (essid[iwp->length - 1] == '\0') essid_compat = 1;
        }
    }
    iwp->length = static_cast<u16>(iwp->length - essid_compat);
    int user_length = 0;
    if (!is_get(cmd)) {
        if (!iwp->pointer && iwp->length) return -EFAULT;
        if (iwp->length > descr->max_tokens) return -E2BIG;
        if (iwp->length < descr->min_tokens) return -EINVAL;
    } else {
        if (!iwp->pointer) return -EFAULT;
        // The handler overwrites the length with the size of its result, so the room the user
        // offered is remembered here for the check before copying out.
        user_length = iwp->length;
        // The buffer never gets smaller than max_tokens: a larger request only raises it. For
        // GIWSCAN a length of 1000 still allocates 4096 bytes, while 20000 allocates 20000.
        if ((descr->flags & F_NOMAX) && user_length > descr->max_tokens) extra_size = user_length * descr->token_size;
    }
    // Zeroing matters for gets, since any byte within the returned length that the handler did not
    // write reaches the user as 0.
    char* extra = static_cast<char*>(kzalloc(static_cast<size_t>(extra_size ? extra_size : 1), GFP_KERNEL));
    if (!extra) return -ENOMEM;
    int err = 0;
    if (!is_get(cmd) && iwp->length) {
        if (copy_from_user(extra, iwp->pointer, iwp->length * descr->token_size)) {
            err = -EFAULT;
        } else if (cmd == WEXT_SIWENCODEEXT) {
            // The key length sits at offset 38, in the last two bytes of the 40-byte fixed part,
            // and the key follows. The total must cover both: a 16-byte key needs a length of at
            // least 56. The 40-token minimum in the table guarantees that this field was copied
            // in.
            u16 key_len;
            memcpy(&key_len, extra + 38, 2);
            if (iwp->length < 40 + key_len) err = -EFAULT;
        }
    }
    if (!err) {
        // The handler is told the full buffer size here, and a result too long for the user is
        // caught after the call. F_NOMAX commands keep the user's own length, so their handlers
        // can see how much room there is.
        if (is_get(cmd) && !(descr->flags & F_NOMAX)) iwp->length = descr->max_tokens;
        err = handler(dev, info, reinterpret_cast<wext_request_data*>(iwp), extra);
        iwp->length = static_cast<u16>(iwp->length + essid_compat);
        if (!err && is_get(cmd)) {
            if (user_length < iwp->length)
                err = -E2BIG;
            else if (copy_to_user(iwp->pointer, extra, iwp->length * descr->token_size))
                err = -EFAULT;
        }
        // -EINPROGRESS counts as success here because the setting was accepted and only the commit
        // remains. For F_RESTRICT commands, the encryption keys, the data is withheld since the
        // event is broadcast to every listener.
        if ((descr->flags & F_EVENT) && (err == 0 || err == -EINPROGRESS)) {
            auto* wrqu = reinterpret_cast<wext_request_data*>(iwp);
            wireless_send_event(dev, cmd, wrqu, (descr->flags & F_RESTRICT) ? nullptr : extra);
        }
    }
    kfree(extra);
    return err;
}

int ioctl_standard_call(net_device* dev, wext_request* iwr, unsigned cmd, iw_request_info* info,
                        iw_handler handler) {
    // A driver's table may be longer than the table of descriptions, so finding a handler does not
    // prove that the command has one.
    if (cmd - WEXT_SIWCOMMIT >= standard_ioctl_num) return -EOPNOTSUPP;
    const iw_ioctl_description* descr = &standard_ioctl[cmd - WEXT_SIWCOMMIT];
    int ret;
    // Values held in the request itself need no copying here: the handler works on the record
    // directly, and wext_handle_ioctl copies it back to the user for gets.
    if (descr->header_type != K_POINT) {
        ret = handler(dev, info, &iwr->u, nullptr);
        if ((descr->flags & F_EVENT) && (ret == 0 || ret == -EINPROGRESS)) wireless_send_event(dev, cmd, &iwr->u, nullptr);
    } else {
        ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
    }
    if (ret == -EINPROGRESS) ret = call_commit_handler(dev);
    return ret;
}

// Without a matching description extra_size stays 0, and the handler gets the request's own union
// as its data. The same happens when the described arguments are of fixed size and small enough to
// fit in the 16-byte union.
int ioctl_private_call(net_device* dev, wext_request* iwr, unsigned cmd, iw_request_info* info,
                       iw_handler handler) {
    const wext_handler_table* t = get_handler_table(dev);
    const wext_priv_args* descr = nullptr;
    for (int i = 0; t && i < t->num_private_args; i++)
        if (t->private_args[i].cmd == cmd) {
            descr = &t->private_args[i];
            break;
        }
    int extra_size = 0;
    if (descr) {
        if (!is_get(cmd)) {
            // An unnamed description is a sub-command, whose index takes the first 4 of the 16
            // inline bytes. Three 4-byte integers still fit, as 12 + 4 = 16, but four need 20 and
            // go through the user pointer. With a name, four fit.
            int offset = descr->name[0] ? 0 : 4;  // sub-command index
            extra_size = get_priv_size(descr->set_args);
            if ((descr->set_args & IW_PRIV_SIZE_FIXED) && extra_size + offset <= 16) extra_size = 0;
        } else {
            extra_size = get_priv_size(descr->get_args);
            if ((descr->get_args & IW_PRIV_SIZE_FIXED) && extra_size <= 16) extra_size = 0;
        }
    }
    int err;
    if (!extra_size) {
        err = handler(dev, info, &iwr->u, reinterpret_cast<char*>(&iwr->u));
    } else {
        wext_point* iwp = &iwr->u.data;
        if (!is_get(cmd)) {
            if (!iwp->pointer && iwp->length) return -EFAULT;
            // The length is in elements, so it is compared with the count from the description and
            // not with extra_size, which is in bytes.
            if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK)) return -E2BIG;
        } else if (!iwp->pointer) {
            return -EFAULT;
        }
        char* extra = static_cast<char*>(kzalloc(static_cast<size_t>(extra_size), GFP_KERNEL));
        if (!extra) return -ENOMEM;
        if (!is_get(cmd) && iwp->length && copy_from_user(extra, iwp->pointer, static_cast<unsigned long>(extra_size))) {
            kfree(extra);
            return -EFAULT;
        }
        err = handler(dev, info, &iwr->u, extra);
        if (!err && is_get(cmd)) {
            // A fixed-size result is copied out in full. Otherwise the handler's length decides,
            // capped at the described count so the copy stays inside the buffer: a maximum of 16
            // elements of 4 bytes with a length of 3 copies 12 bytes.
            int n = extra_size;
            if (!(descr->get_args & IW_PRIV_SIZE_FIXED)) {
                int tokens = iwp->length < (descr->get_args & IW_PRIV_SIZE_MASK) ? iwp->length
                                                                                 : (descr->get_args & IW_PRIV_SIZE_MASK);
                n = tokens * priv_type_size[(descr->get_args & IW_PRIV_TYPE_MASK) >> 12];
            }
            if (copy_to_user(iwp->pointer, extra, static_cast<unsigned long>(n))) err = -EFAULT;
        }
        kfree(extra);
    }
    if (err == -EINPROGRESS) err = call_commit_handler(dev);
    return err;
}

int iw_handler_get_iwstats(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    wext_statistics* stats = get_wireless_stats(dev);
    if (!stats) return -EOPNOTSUPP;
    memcpy(extra, stats, sizeof(*stats));
    wrqu->data.length = sizeof(*stats);
    // A nonzero flags value asks for the updated marks to be reset. This happens in the driver's
    // record after the copy, so the caller still sees the marks that were set.
    if (wrqu->data.flags) stats->qual.updated &= static_cast<u8>(~IW_QUAL_ALL_UPDATED);
    return 0;
}

int iw_handler_get_private(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    const wext_handler_table* t = dev->wireless_handlers;
    if (!t || !t->num_private_args || !t->private_args) return -EOPNOTSUPP;
    // GIWPRIV is an F_NOMAX command, so the length here is still the number of entries the user
    // has room for. The buffer holds at least that many, which makes the copy below fit once this
    // check passes.
    if (wrqu->data.length < t->num_private_args) {
        wrqu->data.length = t->num_private_args;
        return -E2BIG;
    }
    wrqu->data.length = t->num_private_args;
    memcpy(extra, t->private_args, sizeof(wext_priv_args) * t->num_private_args);
    return 0;
}

// Must run under the RTNL, because __dev_get_by_name takes no reference and the lock is what keeps
// the device from going away during the call.
int wireless_process_ioctl(net* ns, wext_request* iwr, unsigned cmd, iw_request_info* info) {
    net_device* dev = __dev_get_by_name(ns, iwr->ifr_name);
    if (!dev) return -ENODEV;
    // Statistics and the list of private commands are answered by the core, ahead of the presence
    // check, so they are also served for a device that is currently detached.
    if (cmd == WEXT_GIWSTATS) return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_iwstats);
    if (cmd == WEXT_GIWPRIV && dev->wireless_handlers)
        return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_private);
    if (!netif_device_present(dev)) return -ENODEV;
    iw_handler handler = get_handler(dev, cmd);
    if (handler) {
        if (cmd < WEXT_FIRST_PRIVATE) return ioctl_standard_call(dev, iwr, cmd, info, handler);
        return ioctl_private_call(dev, iwr, cmd, info, handler);
    }
    // Reached only when no handler table covers the command. The driver then gets the raw request
    // and does its own copying.
    if (dev->netdev_ops->ndo_do_ioctl)
        return dev->netdev_ops->ndo_do_ioctl(dev, iwr, static_cast<int>(cmd));
    return -EOPNOTSUPP;
}

}  // namespace

// The request record has been copied in by the caller (32 bytes).
int wext_handle_ioctl(net* ns, void* ifr, unsigned cmd, void* arg) {
    auto* iwr = static_cast<wext_request*>(ifr);
    // Reading is open to everyone except for the two gets that return encryption keys. Those need
    // the same capability as a set.
    if ((!is_get(cmd) || cmd == WEXT_GIWENCODE || cmd == WEXT_GIWENCODEEXT) && !capable(CAP_NET_ADMIN)) return -EPERM;
    iwr->ifr_name[15] = '\0';
    // This may load a module whose setup takes the RTNL to register a device, so it has to come
    // before rtnl_lock().
    dev_load(ns, iwr->ifr_name);
    iw_request_info info = {static_cast<u16>(cmd), 0};
    rtnl_lock();
    int ret = wireless_process_ioctl(ns, iwr, cmd, &info);
    rtnl_unlock();
    // The record goes back only for successful gets. After an error, changes made to it, such as
    // an adjusted length, do not reach the user.
    if (ret >= 0 && is_get(cmd) && copy_to_user(arg, iwr, sizeof(wext_request))) return -EFAULT;
    return ret;
}

// ---- Spy ----

namespace {
iw_spy_data* get_spydata(net_device* dev) {
    if (dev->wireless_data && dev->wireless_data->spy_data) return dev->wireless_data->spy_data;
    return nullptr;
}
}  // namespace

extern "C" int iw_handler_set_spy(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    iw_spy_data* spydata = get_spydata(dev);
    if (!spydata) return -EOPNOTSUPP;
    auto* address = reinterpret_cast<wext_sockaddr*>(extra);
    // The count drops to 0 before the addresses are rewritten and is raised only after them, with
    // a write barrier at each step, because wireless_spy_update loops up to this count without
    // taking a lock here. Moving either store could pair the count with a half-written list.
    spydata->spy_number = 0;
    wmb();
    // A length of 0 leaves the count at 0, which switches spying off and keeps the old statistics
    // untouched.
    int n = wrqu->data.length > IW_MAX_SPY ? IW_MAX_SPY : wrqu->data.length;
    for (int i = 0; i < n; i++) memcpy(spydata->spy_address[i], address[i].sa_data, 6);
    if (n) memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
    wmb();
    spydata->spy_number = n;
    return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

extern "C" int iw_handler_get_spy(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    iw_spy_data* spydata = get_spydata(dev);
    if (!spydata) return -EOPNOTSUPP;
    auto* address = reinterpret_cast<wext_sockaddr*>(extra);
    wrqu->data.length = static_cast<u16>(spydata->spy_number);
    for (int i = 0; i < spydata->spy_number; i++) {
        memcpy(address[i].sa_data, spydata->spy_address[i], 6);
        address[i].sa_family = 1;
    }
    // The result is all the addresses followed by all the qualities, not pairs. A reader finds the
    // first quality right after spy_number addresses. The table's token size is the sum of both
    // structures, so the buffer has room for this layout.
    if (spydata->spy_number > 0)
        memcpy(extra + sizeof(wext_sockaddr) * spydata->spy_number, spydata->spy_stat,
               sizeof(wext_quality) * spydata->spy_number);
    // Cleared after the copy, so the reader sees which entries are new since the previous read.
    for (int i = 0; i < spydata->spy_number; i++) spydata->spy_stat[i].updated &= static_cast<u8>(~IW_QUAL_ALL_UPDATED);
    return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

extern "C" int iw_handler_set_thrspy(net_device* dev, iw_request_info*, wext_request_data*, char* extra) {
    iw_spy_data* spydata = get_spydata(dev);
    if (!spydata) return -EOPNOTSUPP;
    auto* threshold = reinterpret_cast<wext_spy_threshold*>(extra);
    spydata->spy_thr_low = threshold->low;
    spydata->spy_thr_high = threshold->high;
    // Forgetting which stations were below the threshold means each is judged afresh against the
    // new limits, so one that is already weak is reported on its next update.
    memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
    return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

extern "C" int iw_handler_get_thrspy(net_device* dev, iw_request_info*, wext_request_data*, char* extra) {
    iw_spy_data* spydata = get_spydata(dev);
    if (!spydata) return -EOPNOTSUPP;
    auto* threshold = reinterpret_cast<wext_spy_threshold*>(extra);
    threshold->low = spydata->spy_thr_low;
    threshold->high = spydata->spy_thr_high;
    return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

namespace {
// Both structures live on the stack, which is fine because wireless_send_event copies them into
// the message before it returns. They start zeroed, so fields not set here go out as 0. The length
// of 1 means one whole threshold structure, not one byte.
void iw_send_thrspy_event(net_device* dev, iw_spy_data* spydata, const u8* address, const wext_quality* wstats) {
    wext_request_data wrqu = {};
    wext_spy_threshold threshold = {};
    wrqu.data.length = 1;
    wrqu.data.flags = 0;
    memcpy(threshold.addr.sa_data, address, 6);
    threshold.addr.sa_family = 1;
    threshold.qual = *wstats;
    threshold.low = spydata->spy_thr_low;
    threshold.high = spydata->spy_thr_high;
    wireless_send_event(dev, WEXT_GIWTHRSPY, &wrqu, reinterpret_cast<const char*>(&threshold));
}
}  // namespace

extern "C" void wireless_spy_update(net_device* dev, const u8* address, const wext_quality* wstats) {
    iw_spy_data* spydata = get_spydata(dev);
    if (!spydata) return;
    int match = -1;
    // The loop does not stop at the first hit, so an address listed twice has both statistics
    // updated, and the last one is used for the threshold.
    for (int i = 0; i < spydata->spy_number; i++)
        if (ether_addr_equal(address, spydata->spy_address[i])) {
            spydata->spy_stat[i] = *wstats;
            match = i;
        }
    if (match < 0) return;
    // The two limits give hysteresis, so a level hovering around one value does not flood
    // listeners. With low 40 and high 60, a level of 35 sends an event, 50 then sends none, 65
    // sends the second event, and 55 after that is silent. Only the level is compared, not the
    // other quality fields.
    if (spydata->spy_thr_under[match]) {
        if (wstats->level > spydata->spy_thr_high.level) {
            spydata->spy_thr_under[match] = 0;
            iw_send_thrspy_event(dev, spydata, address, wstats);
        }
    } else if (wstats->level < spydata->spy_thr_low.level) {
        spydata->spy_thr_under[match] = 1;
        iw_send_thrspy_event(dev, spydata, address, wstats);
    }
}
EXPORT_SYMBOL(wireless_spy_update);

// ---- /proc/net/wireless ----

namespace {

void wireless_seq_printf_stats(seq_file* seq, net_device* dev) {
    wext_statistics* stats = get_wireless_stats(dev);
    static wext_statistics nullstats;
    if (!stats) {
        // A device with neither a handler table nor a wireless core pointer is not wireless and
        // gets no line. A wireless one without statistics is shown as a row of zeros.
        if (!dev->wireless_handlers && !dev->ieee80211_ptr) return;
        stats = &nullstats;
    }
    const wext_quality& q = stats->qual;
    // With the dBm mark set, level and noise are negative values stored in an unsigned byte, so
    // 256 is subtracted: a stored 200 prints as -56. A dot after a number means it was updated
    // since the marks were last cleared.
    seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status, q.qual,
               q.updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ',
               (q.updated & IW_QUAL_DBM) ? q.level - 256 : q.level, q.updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ',
               (q.updated & IW_QUAL_DBM) ? q.noise - 256 : q.noise, q.updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ',
               static_cast<int>(stats->discard.nwid), static_cast<int>(stats->discard.code),
               static_cast<int>(stats->discard.fragment), static_cast<int>(stats->discard.retries),
               static_cast<int>(stats->discard.misc), static_cast<int>(stats->miss.beacon));
    // Reading the file therefore uses up the marks for other readers of the same record as well.
    // The shared zero record is skipped, as it has none to clear.
    if (stats != &nullstats) stats->qual.updated &= static_cast<u8>(~IW_QUAL_ALL_UPDATED);
}

int wireless_dev_seq_show(seq_file* seq, void*) {
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               22);
    // The RTNL keeps the device list and the handler tables stable during the walk. Only devices
    // in init_net are listed.
    rtnl_lock();
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) wireless_seq_printf_stats(seq, dev);
    rtnl_unlock();
    return 0;
}

int __init wireless_nlevent_init() {
    skb_queue_head_init(&wext_nlevents);
    return 0;
}

}  // namespace

// Runs before the ordinary device initcalls, so the queue is ready before a built-in driver can
// send its first event.
subsys_initcall(wireless_nlevent_init);

// One network namespace: its /proc/net is made once, by the device layer.
int wext_proc_init(net*) {
    if (!proc_create("net/wireless", 0444, nullptr, &single_show_fops<wireless_dev_seq_show>)) return -ENOMEM;
    return 0;
}
