// Configuration descriptor sets into configuration trees. Devices in the
// field send malformed sets, so nearly every defect is reported on the
// device and repaired or skipped; only a configuration descriptor that
// cannot be used fails.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

namespace {

// Reads each configuration's raw bytes from the device and builds its tree of interfaces,
// alternate settings and endpoints. usb_get_configuration fetches the sets and hands each to
// usb_parse_configuration, whose first pass settles the usable length and the array sizes; the
// second pass relies on both while it descends through parse_interface and parse_endpoint, which
// return the bytes they used. The tree points into the raw buffers for class-specific descriptors,
// so those buffers must stay while the pointers are in use. Device capabilities are handled
// likewise: one buffer owned by bos->desc, with pointers into it.
const char* plural(int n) { return n == 1 ? "" : "s"; }

// The number of bits needed to write n (0 for 0).
int bit_length(unsigned n) { return n ? 32 - __builtin_clz(n) : 0; }

// Bytes from `buffer` up to the next descriptor of type dt1 or dt2 (all of
// `size` when there is none); `skipped` counts the descriptors passed.
int find_next_descriptor(u8* buffer, int size, int dt1, int dt2, int* skipped) {
    // Steps by bLength without checking it, so every length in the range must be at least 2 and
    // fit in what remains; a zero would never end the loop. The first pass of
    // usb_parse_configuration ensures this. The result is 0 when the buffer already starts with a
    // wanted type or is empty.
    u8* start = buffer;
    int n = 0;
    while (size > 0) {
        auto* h = reinterpret_cast<usb_descriptor_header*>(buffer);
        if (h->bDescriptorType == dt1 || h->bDescriptorType == dt2) break;
        buffer += h->bLength;
        size -= h->bLength;
        ++n;
    }
    if (skipped) *skipped = n;
    return int(buffer - start);
}

// The default and the allowed range of bInterval by transfer type and
// speed; false when any value is allowed.
bool interval_range(const usb_device* udev, const usb_endpoint_descriptor* d, int* lo, int* hi, int* dflt) {
    // At these speeds bInterval is an exponent: the period is 2^(bInterval-1) microframes of 125
    // us. Below them an interrupt endpoint counts frames of 1 ms directly.
    const bool fast = udev->speed == USB_SPEED_HIGH || udev->speed == USB_SPEED_SUPER;
    switch (usb_endpoint_type(d)) {
    case USB_ENDPOINT_XFER_INT:
        *lo = 1;
        if (!fast) {
            *hi = 255;
            *dflt = 32;
        } else if (udev->quirks & usb_quirk::linear_uframe_interval) {
            // Microframes counted linearly: only the exponent that matches.
            int n = bit_length(d->bInterval);
            // Eight microframes need four bits, so 8 becomes 4, and 2^(4-1) is 8 again. A value of
            // 0 becomes 1. Because the range is this one number, the caller replaces anything
            // else.
            n = n < 1 ? 1 : n > 16 ? 16 : n;
            *lo = *hi = *dflt = n;
        } else {
            // A full-speed frame count read as a microframe exponent.
            *hi = 16;
            *dflt = d->bInterval ? bit_length(d->bInterval * 8) : 9;
        }
        // Example for the last branch: an out-of-range 32 taken as frames is 32 * 8 = 256
        // microframes, which needs 9 bits, and 2^(9-1) is 256 again. Other values round down to a
        // power of two: 17 gives 136, 8 bits, so 128 microframes. A value of 0 gets 9, also 32 ms.
        return true;
    case USB_ENDPOINT_XFER_ISOC:
        *lo = 1;
        *hi = 16;
        *dflt = udev->speed == USB_SPEED_HIGH ? 9 : 6;
        // The defaults for high and full speed are the same time: 9 is 256 microframes and 6 is 32
        // frames, both 32 ms.
        return true;
    default:
        // Control and bulk endpoints end here with the outputs unset, so a caller must test the
        // result before reading them.
        return false;
    }
}

// Fills ep->ss_ep_comp from the companion expected directly behind the endpoint descriptor.
// Corrections go into that copy, never into the raw bytes, and stepping over the companion is left
// to parse_endpoint.
void parse_ss_companion(usb_device* udev, int cfgno, int inum, int asnum, usb_endpoint* ep, u8* buffer, int size) {
    device* ddev = &udev->dev;
    auto* c = reinterpret_cast<usb_ss_ep_comp_descriptor*>(buffer);
    const int num = ep->desc.bEndpointAddress;
    const int type = usb_endpoint_type(&ep->desc);
    if (size < USB_DT_SS_EP_COMP_SIZE || c->bDescriptorType != USB_DT_SS_ENDPOINT_COMP) {
        dev_warn(ddev,
                 "No SuperSpeed endpoint companion for config %d  interface %d altsetting %d ep %d: using minimum "
                 "values\n",
                 cfgno, inum, asnum, num);
        // The endpoint array was allocated zeroed, so bMaxBurst and bmAttributes remain 0: bursts
        // of one packet, no streams. A periodic endpoint is given one packet per interval.
        ep->ss_ep_comp.bLength = USB_DT_SS_EP_COMP_SIZE;
        ep->ss_ep_comp.bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
        if (type == USB_ENDPOINT_XFER_ISOC || type == USB_ENDPOINT_XFER_INT)
            ep->ss_ep_comp.wBytesPerInterval = ep->desc.wMaxPacketSize;
        return;
    }
    memcpy(&ep->ss_ep_comp, c, USB_DT_SS_EP_COMP_SIZE);
    usb_ss_ep_comp_descriptor& e = ep->ss_ep_comp;
    if (type == USB_ENDPOINT_XFER_CONTROL && c->bMaxBurst) {
        dev_warn(ddev, "Control endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: setting to zero\n",
                 c->bMaxBurst, cfgno, inum, asnum, num);
        e.bMaxBurst = 0;
    } else if (c->bMaxBurst > 15) {
        // The field holds the burst length minus one, so 15 stands for 16 packets.
        dev_warn(ddev, "Endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: setting to 15\n",
                 c->bMaxBurst, cfgno, inum, asnum, num);
        e.bMaxBurst = 15;
    }
    // The meaning of bmAttributes depends on the type. For bulk it is the exponent of the stream
    // count, so 16 gives 65536; for isochronous it is the number of bursts per interval minus one,
    // so 2 gives three.
    if ((type == USB_ENDPOINT_XFER_CONTROL || type == USB_ENDPOINT_XFER_INT) && c->bmAttributes) {
        dev_warn(ddev, "%s endpoint with bmAttributes = %d in config %d interface %d altsetting %d ep %d: setting to zero\n",
                 type == USB_ENDPOINT_XFER_CONTROL ? "Control" : "Int", c->bmAttributes, cfgno, inum, asnum, num);
        e.bmAttributes = 0;
    } else if (type == USB_ENDPOINT_XFER_BULK && c->bmAttributes > 16) {
        dev_warn(ddev, "Bulk endpoint with more than 65536 streams in config %d interface %d altsetting %d ep %d: setting to max\n",
                 cfgno, inum, asnum, num);
        e.bmAttributes = 16;
    } else if (type == USB_ENDPOINT_XFER_ISOC && c->bmAttributes > 2) {
        dev_warn(ddev, "Isoc endpoint has Mult of %d in config %d interface %d altsetting %d ep %d: setting to 3\n",
                 c->bmAttributes + 1, cfgno, inum, asnum, num);
        e.bmAttributes = 2;
    }
    // The ceiling comes from the companion's values as the device sent them.
    unsigned max;
    // Both fields count from 0: bMaxBurst 3 and bmAttributes 1 with 1024-byte packets allow 4 * 2
    // * 1024 = 8192 bytes per interval. Bulk and control endpoints have no such limit and leave
    // here.
    if (type == USB_ENDPOINT_XFER_ISOC)
        max = (c->bMaxBurst + 1u) * (c->bmAttributes + 1u) * ep->desc.wMaxPacketSize;
    else if (type == USB_ENDPOINT_XFER_INT)
        max = (c->bMaxBurst + 1u) * ep->desc.wMaxPacketSize;
    else
        return;
    if (c->wBytesPerInterval > max) {
        dev_warn(ddev, "%s endpoint with wBytesPerInterval of %d in config %d interface %d altsetting %d ep %d: setting to %d\n",
                 type == USB_ENDPOINT_XFER_ISOC ? "Isoc" : "Int", c->wBytesPerInterval, cfgno, inum, asnum, num, max);
        // max is smaller than a 16-bit field at this point, so the cast loses nothing.
        e.wBytesPerInterval = u16(max);
    }
}

// One endpoint descriptor and what follows it; returns the bytes used.
int parse_endpoint(usb_device* udev, int cfgno, int inum, int asnum, usb_altsetting* ifp, int num_ep, u8* buffer,
                   int size) {
    device* ddev = &udev->dev;
    u8* start = buffer;
    auto* d = reinterpret_cast<usb_endpoint_descriptor*>(buffer);
    buffer += d->bLength;
    size -= d->bLength;

    // Audio endpoint descriptors have 9 bytes, plain ones 7. A longer descriptor is cut to 9, a
    // length of 8 keeps 7, and anything below 7 is unusable.
    int keep = d->bLength >= USB_DT_ENDPOINT_AUDIO_SIZE ? USB_DT_ENDPOINT_AUDIO_SIZE
               : d->bLength >= USB_DT_ENDPOINT_SIZE     ? USB_DT_ENDPOINT_SIZE
                                                         : 0;
    int num = usb_endpoint_num(d);
    usb_endpoint* ep = nullptr;
    if (!keep) {
        dev_warn(ddev, "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, skipping\n",
                 cfgno, inum, asnum, d->bLength);
    } else if (num == 0) {
        dev_warn(ddev, "config %d interface %d altsetting %d has an invalid endpoint with address 0x%X, skipping\n",
                 cfgno, inum, asnum, d->bEndpointAddress);
    } else if (ifp->desc.bNumEndpoints < num_ep) {
        // bNumEndpoints is both the count of accepted endpoints and the index of the next free
        // slot, while num_ep is the number of slots allocated. Once they are used up, ep stays
        // null and the endpoint is dropped.
        ep = &ifp->endpoint[ifp->desc.bNumEndpoints++];
    }
    // A rejected endpoint takes its trailing descriptors with it; otherwise the caller would
    // resume at one of them and read it as an endpoint.
    if (!ep) return int(buffer - start) + find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);

    memcpy(&ep->desc, d, keep);
    INIT_LIST_HEAD(&ep->urb_list);
    usb_endpoint_descriptor& e = ep->desc;

    int lo, hi, dflt;
    // The range test comes second because lo and hi are set only when interval_range returns true.
    if (interval_range(udev, &e, &lo, &hi, &dflt) && (e.bInterval < lo || e.bInterval > hi)) {
        dev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, changing to %d\n",
                 cfgno, inum, asnum, e.bEndpointAddress, e.bInterval, dflt);
        e.bInterval = u8(dflt);
    }
    // Low-speed devices have no bulk endpoints: make it what it can be.
    if (udev->speed == USB_SPEED_LOW && usb_endpoint_type(&e) == USB_ENDPOINT_XFER_BULK) {
        dev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n", cfgno,
                 inum, asnum, e.bEndpointAddress);
        // This follows the interval check, so the new type needs its interval set here. Eight
        // bytes is the largest packet at low speed.
        e.bmAttributes = USB_ENDPOINT_XFER_INT;
        e.bInterval = 1;
        if (usb_endpoint_maxp(&e) > 8) e.wMaxPacketSize = 8;
    }
    // Only reported: the packet size stays as the device gave it.
    if (udev->speed == USB_SPEED_HIGH && usb_endpoint_type(&e) == USB_ENDPOINT_XFER_BULK &&
        usb_endpoint_maxp(&e) != 512)
        dev_warn(ddev, "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n", cfgno,
                 inum, asnum, e.bEndpointAddress, usb_endpoint_maxp(&e));

    if (udev->speed == USB_SPEED_SUPER) {
        parse_ss_companion(udev, cfgno, inum, asnum, ep, buffer, size);
        // parse_ss_companion doesn't tell whether it found a companion, so the test is repeated. A
        // companion is stepped over by its own length, which may exceed the bytes copied; left in
        // place, it would become part of extra.
        if (size >= USB_DT_SS_EP_COMP_SIZE && buffer[1] == USB_DT_SS_ENDPOINT_COMP) {
            int len = buffer[0];
            buffer += len;
            size -= len;
        }
    }
    // extra is a pointer into the raw set, not a copy, and has meaning only for extralen bytes; 0
    // means that nothing lies between this endpoint and the next descriptor of interest.
    ep->extra = buffer;
    ep->extralen = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
    return int(buffer - start) + ep->extralen;
}

// One interface descriptor and its endpoints; returns the bytes used.
int parse_interface(usb_device* udev, int cfgno, usb_config* config, u8* buffer, int size, const u8* inums,
                    const u8* nalts) {
    device* ddev = &udev->dev;
    u8* start = buffer;
    auto* d = reinterpret_cast<usb_interface_descriptor*>(buffer);
    buffer += d->bLength;
    size -= d->bLength;

    // Stays or becomes null for every reason to drop the setting: a short descriptor, a number the
    // first pass did not record, no free slot, or a duplicate.
    usb_intf_altsettings* intfc = nullptr;
    int inum = d->bInterfaceNumber, asnum = d->bAlternateSetting;
    if (d->bLength >= USB_DT_INTERFACE_SIZE) {
        for (int i = 0; i < config->desc.bNumInterfaces; ++i)
            if (inums[i] == inum) {
                intfc = config->intf_cache[i];
                // num_altsetting counts the slots filled, nalts[i] the slots allocated. Settings
                // beyond USB_MAXALTSETTING end here instead of being written behind the array.
                if (intfc->num_altsetting >= nalts[i]) intfc = nullptr;
                break;
            }
    }
    if (intfc) {
        for (unsigned i = 0; i < intfc->num_altsetting; ++i)
            if (intfc->altsetting[i].desc.bAlternateSetting == asnum) {
                dev_warn(ddev, "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n", cfgno,
                         inum, asnum);
                // The first descriptor of a setting wins; later ones are dropped with their
                // endpoints.
                intfc = nullptr;
                break;
            }
    }
    // Searching for the interface type alone also passes the dropped setting's endpoints, which
    // would otherwise be met without an interface to hold them.
    if (!intfc)
        return int(buffer - start) + find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);

    // The slot is counted before its endpoint array exists. If that allocation fails,
    // usb_release_interface_cache still visits the setting and finds a null endpoint pointer,
    // which kfree accepts.
    usb_altsetting* alt = &intfc->altsetting[intfc->num_altsetting++];
    memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);
    alt->extra = buffer;
    alt->extralen = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
    buffer += alt->extralen;
    size -= alt->extralen;

    const int declared = alt->desc.bNumEndpoints;
    int num_ep = declared;
    // Reset because parse_endpoint uses it as its index; the device's number lives on in
    // `declared` for the comparison at the end.
    alt->desc.bNumEndpoints = 0;
    if (num_ep > USB_MAXENDPOINTS) {
        dev_warn(ddev, "too many endpoints for config %d interface %d altsetting %d: %d, using maximum allowed: %d\n",
                 cfgno, inum, asnum, num_ep, USB_MAXENDPOINTS);
        num_ep = USB_MAXENDPOINTS;
    }
    if (num_ep > 0) {
        alt->endpoint = static_cast<usb_endpoint*>(kcalloc(num_ep, sizeof(usb_endpoint), GFP_KERNEL));
        // The one failure of this function, and the reason its result must be tested for a
        // negative value before it is used as a length.
        if (!alt->endpoint) return -ENOMEM;
    }
    int met = 0;
    while (size > 0) {
        // buffer always stands at an endpoint or interface descriptor here, since both
        // find_next_descriptor above and parse_endpoint stop only at these two types or at the
        // end.
        if (reinterpret_cast<usb_descriptor_header*>(buffer)->bDescriptorType == USB_DT_INTERFACE) break;
        int used = parse_endpoint(udev, cfgno, inum, asnum, alt, num_ep, buffer, size);
        // Dropped endpoints count as well. If two are declared and one of them is invalid, met is
        // 2 and no mismatch is reported, although bNumEndpoints ends as 1.
        ++met;
        buffer += used;
        size -= used;
    }
    if (met != declared)
        dev_warn(ddev,
                 "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the interface "
                 "descriptor's value: %d\n",
                 cfgno, inum, asnum, met, plural(met), declared);
    return int(buffer - start);
}

}  // namespace

// Fills a zeroed config from `size` bytes. The buffer must have room for USB_DT_CONFIG_SIZE bytes
// even when size is smaller, because the header is copied before it is judged. After -ENOMEM the
// caches already made stay in config for usb_destroy_configuration.
int usb_parse_configuration(usb_device* udev, int cfgidx, usb_config* config, u8* buffer, int size) {
    device* ddev = &udev->dev;
    u8* start = buffer;
    memcpy(&config->desc, buffer, USB_DT_CONFIG_SIZE);
    // A valid bLength must also fit in size, so a read that ended inside the header is refused
    // here, before the other fields are used.
    if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE ||
        config->desc.bLength > size) {
        dev_err(ddev, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
                config->desc.bDescriptorType, config->desc.bLength);
        return -EINVAL;
    }
    const int cfgno = config->desc.bConfigurationValue;
    buffer += config->desc.bLength;
    size -= config->desc.bLength;

    const int declared = config->desc.bNumInterfaces;
    int nintf = declared;
    if (nintf > USB_MAXINTERFACES) {
        dev_warn(ddev, "config %d has too many interfaces: %d, using maximum allowed: %d\n", cfgno, nintf,
                 USB_MAXINTERFACES);
        nintf = USB_MAXINTERFACES;
    }

    // First pass: check the lengths, count interfaces and their settings.
    u8 inums[USB_MAXINTERFACES], nalts[USB_MAXINTERFACES];
    // n is the number of distinct interface numbers. inums[i] and nalts[i] describe the same
    // interface, in order of first appearance: numbers 0 and 2 take the indexes 0 and 1.
    int n = 0, iads = 0;
    u8* p = buffer;
    for (int left = size; left > 0;) {
        if (left < int(sizeof(usb_descriptor_header))) {
            dev_warn(ddev, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno, left, plural(left));
            break;
        }
        auto* h = reinterpret_cast<usb_descriptor_header*>(p);
        // Every later walk steps by bLength, so a length that is too small to cover the header or
        // that runs past the end must stop the pass. p then stays at the bad descriptor, and what
        // came before it is kept.
        if (h->bLength > left || h->bLength < 2) {
            dev_warn(ddev, "config %d has an invalid descriptor of length %d, skipping remainder of the config\n",
                     cfgno, h->bLength);
            break;
        }
        if (h->bDescriptorType == USB_DT_INTERFACE) {
            auto* d = reinterpret_cast<usb_interface_descriptor*>(p);
            int inum = d->bInterfaceNumber;
            int i = 0;
            while (i < n && inums[i] != inum) ++i;
            if (d->bLength < USB_DT_INTERFACE_SIZE) {
                dev_warn(ddev, "config %d has an invalid interface descriptor of length %d, skipping\n", cfgno,
                         d->bLength);
            } else if ((udev->quirks & usb_quirk::trust_num_interfaces) && i == n && n >= declared) {
                // The quirk makes the declared count a limit for new numbers only; further
                // settings of an interface already recorded are still counted.
                dev_warn(ddev,
                         "config %d has more interface descriptors, than it declares in bNumInterfaces, ignoring "
                         "interface number: %d\n",
                         cfgno, inum);
            } else {
                // Only a warning, because interfaces are kept by position and not by number: an
                // interface numbered 5 among two gets an ordinary slot.
                if (inum >= declared)
                    dev_warn(ddev, "config %d has an invalid interface number: %d but max is %d\n", cfgno, inum,
                             declared - 1);
                if (i < n) {
                    // The counter has 8 bits. One step past 255 would wrap to 0, and the cache
                    // would be allocated without room for settings.
                    if (nalts[i] < 255) ++nalts[i];
                } else if (n < USB_MAXINTERFACES) {
                    inums[n] = u8(inum);
                    nalts[n++] = 1;
                }
            }
        } else if (h->bDescriptorType == USB_DT_INTERFACE_ASSOCIATION) {
            if (iads == USB_MAXIADS)
                dev_warn(ddev, "found more Interface Association Descriptors than allocated for in configuration %d\n",
                         cfgno);
            else
                config->intf_assoc[iads++] = reinterpret_cast<usb_interface_assoc_descriptor*>(p);
        } else if (h->bDescriptorType == USB_DT_DEVICE || h->bDescriptorType == USB_DT_CONFIG) {
            dev_warn(ddev, "config %d contains an unexpected descriptor of type 0x%X, skipping\n", cfgno,
                     h->bDescriptorType);
        }
        p += h->bLength;
        left -= h->bLength;
    }
    // Only what the pass accepted is used from here on.
    size = int(p - buffer);
    // Counted from start, so the header is included. A set of 200 bytes with a bad descriptor at
    // offset 120 is recorded as 120 bytes long.
    config->desc.wTotalLength = u16(p - start);

    // Compared with the capped number, so a device that declares too many interfaces and fills the
    // maximum is not reported twice.
    if (n != nintf)
        dev_warn(ddev, "config %d has %d interface%s, different from the descriptor's value: %d\n", cfgno, n,
                 plural(n), declared);
    else if (n == 0)
        dev_warn(ddev, "config %d has no interfaces?\n", cfgno);
    // The number found replaces the declared one and bounds the loops in parse_interface and
    // usb_destroy_configuration. It is set before the allocations so that caches made before an
    // -ENOMEM are still released.
    config->desc.bNumInterfaces = u8(nintf = n);

    for (int i = 0; i < nintf; ++i) {
        int j = 0;
        while (j < nintf && inums[j] != i) ++j;
        if (j == nintf) dev_warn(ddev, "config %d has no interface number %d\n", cfgno, i);
    }
    for (int i = 0; i < nintf; ++i) {
        int alts = nalts[i];
        if (alts > USB_MAXALTSETTING) {
            dev_warn(ddev, "too many alternate settings for config %d interface %d: %d, using maximum allowed: %d\n",
                     cfgno, inums[i], alts, USB_MAXALTSETTING);
            // The array must be lowered along with alts, since parse_interface takes nalts[i] as
            // the number of slots that exist.
            nalts[i] = u8(alts = USB_MAXALTSETTING);
        }
        // One block holds the cache and its settings. Zeroing starts num_altsetting at 0 and
        // leaves the endpoint and string pointers null for the release function.
        auto* intfc = static_cast<usb_intf_altsettings*>(
            kzalloc(sizeof(usb_intf_altsettings) + alts * sizeof(usb_altsetting), GFP_KERNEL));
        config->intf_cache[i] = intfc;
        if (!intfc) return -ENOMEM;
        // This first reference belongs to the configuration; usb_destroy_configuration drops it.
        kref_init(&intfc->ref);
    }

    config->extra = buffer;
    // Everything before the first interface becomes the configuration's extra. That leaves buffer
    // at an interface descriptor or at the end, as parse_interface requires.
    config->extralen = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
    buffer += config->extralen;
    size -= config->extralen;

    // Second pass: the interfaces' settings and endpoints.
    while (size > 0) {
        int used = parse_interface(udev, cfgno, config, buffer, size, inums, nalts);
        if (used < 0) return used;
        buffer += used;
        size -= used;
    }

    for (int i = 0; i < nintf; ++i) {
        usb_intf_altsettings* intfc = config->intf_cache[i];
        for (unsigned j = 0; j < intfc->num_altsetting; ++j) {
            // Settings may arrive in any order, so each number from 0 up is searched for; a gap is
            // reported and nothing is changed.
            unsigned k = 0;
            while (k < intfc->num_altsetting && intfc->altsetting[k].desc.bAlternateSetting != j) ++k;
            if (k == intfc->num_altsetting)
                dev_warn(ddev, "config %d interface %d has no altsetting %d\n", cfgno, inums[i], j);
        }
    }
    return 0;
}

// Runs when the last reference is dropped. The settings lie in the same block as the cache, so
// their separate allocations have to be freed before the block itself.
void usb_release_interface_cache(kref* ref) {
    auto* intfc = container_of(ref, usb_intf_altsettings, ref);
    for (unsigned j = 0; j < intfc->num_altsetting; ++j) {
        kfree(intfc->altsetting[j].endpoint);
        kfree(intfc->altsetting[j].string);
    }
    kfree(intfc);
}

// Both pointers are cleared, so a second call does nothing. bNumConfigurations bounds both arrays,
// hence usb_get_configuration keeps it in step with what was allocated.
void usb_destroy_configuration(usb_device* udev) {
    if (udev->rawdescriptors) {
        for (int i = 0; i < udev->descriptor.bNumConfigurations; ++i) kfree(udev->rawdescriptors[i]);
        kfree(udev->rawdescriptors);
        udev->rawdescriptors = nullptr;
    }
    if (!udev->config) return;
    for (int c = 0; c < udev->descriptor.bNumConfigurations; ++c) {
        usb_config* cf = &udev->config[c];
        kfree(cf->string);
        for (int i = 0; i < cf->desc.bNumInterfaces; ++i)
            if (cf->intf_cache[i]) kref_put(&cf->intf_cache[i]->ref, usb_release_interface_cache);
    }
    kfree(udev->config);
    udev->config = nullptr;
}

// Takes over buf and records where capabilities lie in it. In a set of 22 bytes the 5-byte header
// leaves 17, a 7-byte extension capability leaves 10, and a 10-byte SuperSpeed capability leaves
// 0. If a type occurs twice, the later one is kept.
void usb_parse_bos(usb_device* udev, usb_bos_descriptor* buf, int len, usb_bos_info* bos) {
    bos->desc = buf;
    u8* p = reinterpret_cast<u8*>(buf) + buf->bLength;
    len -= buf->bLength;
    for (int i = 0; i < buf->bNumDeviceCaps; ++i) {
        auto* cap = reinterpret_cast<usb_dev_cap_header*>(p);
        // The first test must come first: bLength may be read only if a header remains. It also
        // ends the loop when fewer capabilities arrive than bNumDeviceCaps announces.
        if (len < int(sizeof(usb_descriptor_header)) || cap->bLength > len || cap->bLength < 2) break;
        if (cap->bDescriptorType != USB_DT_DEVICE_CAPABILITY) {
            dev_warn(&udev->dev, "descriptor type invalid, skip\n");
        } else if (cap->bLength >= 3) {
            // Kept only whole: their fields are read later by offset.
            switch (cap->bDevCapabilityType) {
            case USB_CAP_TYPE_EXT: if (cap->bLength >= 7) bos->ext_cap = p; break;
            case USB_SS_CAP_TYPE: if (cap->bLength >= 10) bos->ss_cap = p; break;
            case USB_CONTAINER_ID_TYPE: if (cap->bLength >= 20) bos->ss_id = p; break;
            default: break;
            }
        }
        p += cap->bLength;
        len -= cap->bLength;
    }
}

// Reads each configuration twice: the header to learn the total length, then the whole set. On
// failure the arrays remain attached to dev and are left to usb_destroy_configuration.
int usb_get_configuration(usb_device* dev) {
    device* ddev = &dev->dev;
    int ncfg = dev->descriptor.bNumConfigurations;
    if (ncfg > USB_MAXCONFIG) {
        dev_warn(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg, USB_MAXCONFIG);
        // The descriptor is lowered too, because teardown walks the arrays by its count.
        dev->descriptor.bNumConfigurations = ncfg = USB_MAXCONFIG;
    }
    if (ncfg < 1) {
        dev_err(ddev, "no configurations\n");
        return -EINVAL;
    }
    dev->config = static_cast<usb_config*>(kzalloc(ncfg * sizeof(usb_config), GFP_KERNEL));
    dev->rawdescriptors = static_cast<char**>(kzalloc(ncfg * sizeof(char*), GFP_KERNEL));
    auto* desc = static_cast<usb_config_descriptor*>(kmalloc(USB_DT_CONFIG_SIZE, GFP_KERNEL));
    int result = 0;
    int cfgno = 0;
    if (!dev->config || !dev->rawdescriptors || !desc) {
        result = -ENOMEM;
        goto err;
    }
    for (; cfgno < ncfg; ++cfgno) {
        result = usb_get_descriptor(dev, USB_DT_CONFIG, u8(cfgno), desc, USB_DT_CONFIG_SIZE);
        if (result < 0) {
            dev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start", result);
            // A stalled request (-EPIPE) is taken as the end of the list: the configurations
            // before it are kept and the function succeeds. Any other error fails the whole call.
            if (result != -EPIPE) goto err;
            dev_err(ddev, "chopping to %d config(s)\n", cfgno);
            dev->descriptor.bNumConfigurations = u8(cfgno);
            break;
        }
        // wTotalLength occupies bytes 2 and 3, so four bytes are enough to size the full read.
        if (result < 4) {
            dev_err(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, USB_DT_CONFIG_SIZE,
                    result);
            result = -EINVAL;
            goto err;
        }
        // Never less than a full header, even if the device announces a total of 4, since
        // usb_parse_configuration copies that much.
        int length = desc->wTotalLength > int(USB_DT_CONFIG_SIZE) ? int(desc->wTotalLength) : int(USB_DT_CONFIG_SIZE);
        auto* bigbuffer = static_cast<u8*>(kmalloc(length, GFP_KERNEL));
        if (!bigbuffer) {
            result = -ENOMEM;
            goto err;
        }
        if (dev->quirks & usb_quirk::delay_after_config_read) msleep(100);
        result = usb_get_descriptor(dev, USB_DT_CONFIG, u8(cfgno), bigbuffer, length);
        if (result < 0) {
            dev_err(ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
            // Not yet in rawdescriptors, so teardown would not find this buffer.
            kfree(bigbuffer);
            goto err;
        }
        if (result < length) {
            dev_warn(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, length, result);
            // A short set is still parsed, but only over the bytes that arrived.
            length = result;
        }
        // Stored before parsing: the tree will point into the buffer, and teardown must free it
        // even if parsing fails.
        dev->rawdescriptors[cfgno] = reinterpret_cast<char*>(bigbuffer);
        result = usb_parse_configuration(dev, cfgno, &dev->config[cfgno], bigbuffer, length);
        if (result < 0) {
            // Counts the failed configuration as well, so that teardown reaches its raw buffer and
            // the caches it may already have.
            ++cfgno;
            goto err;
        }
    }
    // Clears the -EPIPE left by a shortened list.
    result = 0;
err:
    kfree(desc);
    if (dev->config) dev->descriptor.bNumConfigurations = u8(cfgno);
    if (result == -ENOMEM) dev_err(ddev, "out of memory\n");
    return result;
}

// bos->desc owns the whole set that the capability pointers lead into, and it is reached through
// bos, so it is freed first.
void usb_release_bos_descriptor(usb_device* dev) {
    if (dev->bos) {
        kfree(dev->bos->desc);
        kfree(dev->bos);
        dev->bos = nullptr;
    }
}

// The first read serves only to learn wTotalLength. dev->bos is set once the complete set has been
// read and parsed; each earlier exit frees what it allocated.
int usb_get_bos_descriptor(usb_device* dev) {
    device* ddev = &dev->dev;
    auto* bos = static_cast<usb_bos_descriptor*>(kzalloc(sizeof(usb_bos_descriptor), GFP_KERNEL));
    if (!bos) return -ENOMEM;
    int ret = usb_get_descriptor(dev, USB_DT_BOS, 0, bos, USB_DT_BOS_SIZE);
    if (ret < USB_DT_BOS_SIZE) {
        dev_err(ddev, "unable to get BOS descriptor\n");
        // A short read gives a count of 0 or more, which a caller would take for success, so it
        // becomes an error.
        if (ret >= 0) ret = -ENOMSG;
        kfree(bos);
        return ret;
    }
    int total_len = bos->wTotalLength;
    if (total_len < bos->bLength) {
        kfree(bos);
        return -EINVAL;
    }
    kfree(bos);
    auto* info = static_cast<usb_bos_info*>(kzalloc(sizeof(usb_bos_info), GFP_KERNEL));
    auto* buffer = static_cast<u8*>(kzalloc(total_len, GFP_KERNEL));
    // Either allocation may have succeeded alone; kfree ignores the null one.
    if (!info || !buffer) {
        kfree(info);
        kfree(buffer);
        return -ENOMEM;
    }
    ret = usb_get_descriptor(dev, USB_DT_BOS, 0, buffer, total_len);
    if (ret < total_len) {
        dev_err(ddev, "unable to get BOS descriptor set\n");
        if (ret >= 0) ret = -ENOMSG;
        kfree(info);
        kfree(buffer);
        return ret;
    }
    usb_parse_bos(dev, reinterpret_cast<usb_bos_descriptor*>(buffer), total_len, info);
    dev->bos = info;
    return 0;
}
