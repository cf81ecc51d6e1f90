// usbfs: one character device per USB device (major 189, bus/usb/BBB/DDD)
// through which a program drives the device itself. Reading the file gives
// its descriptors; ioctls claim interfaces, run control and bulk transfers,
// submit and reap URBs (with a signal on completion if asked), reset,
// reconfigure, and pass ioctls on to an interface's driver. All memory that
// requests tie up is charged against one global limit, so that no program
// can pin the kernel's memory through it.
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/hexdump.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/moduleparam.h>
#include <ulvek/notifier.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/scatterlist.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/usb/devio.h>

#include "core.h"
#include "hub.h"

// Ties each open file to one USB device through an opener record that usbdev_open links into the
// device's filelist; its ioctls run from usbdev_do_ioctl under the device lock. Synchronous
// transfers drop that lock while the bus works. An asynchronous URB gets a record that waits on
// the opener's pending list, is moved to the completed list by the completion handler, and is
// freed when reaped or at release. The opener's spinlock guards both lists and is taken inside the
// device lock. Being off the filelist marks an opener as disconnected, after which only reaping
// still works. The mutex here covers the device lookup in open.
constinit ::mutex usbfs_mutex = MUTEX_INIT(usbfs_mutex);

namespace {

// Count of minors reserved under the USB major. Registration, cdev_add and both unregister paths
// must pass the same count, or part of the range stays taken.
constexpr unsigned USB_DEVICE_MAX = 8192;
// Lengths at or past this are refused outright; it is also the limit when
// usbfs_memory_mb is 0 or out of range.
constexpr u32 USBFS_XFER_MAX = 2146483647;
constexpr u32 USB_SG_SIZE = 16384;  // one scatter entry of a large bulk URB
constexpr int ISO_FRAMES_MAX = 128;
constexpr u32 ISO_PACKET_MAX = 49152;
// What an URB, its setup packet and an async record cost against the limit.
constexpr u32 URB_CHARGE = 124;
constexpr u32 ASYNC_CHARGE = 180;
constexpr u32 ISO_PACKET_CHARGE = 16;
constexpr u32 SG_CHARGE = 16;
// A control request is charged a whole page whatever its wLength, because proc_control allocates a
// whole page. With 4096-byte pages that is 4096 + 124 + 8 = 4228 bytes.
constexpr u32 CONTROL_CHARGE = PAGE_SIZE + URB_CHARGE + 8;
constexpr u8 kPrinterClass = 7;
constexpr unsigned IOC_READ_BIT = 1u << 30, IOC_WRITE_BIT = 1u << 31;

// Limit in units of 1 MiB, writable at run time with mode 0644. Lowering it below the present
// usage takes nothing back: new charges fail until enough old ones have been released.
unsigned usbfs_memory_mb = 16;
module_param_prefixed(usbcore, usbfs_memory_mb, usbfs_memory_mb, uint, 0644);
bool usbfs_snoop;
module_param_prefixed(usbcore, usbfs_snoop, usbfs_snoop, bool, 0644);

// Bytes charged at present by all openers together. It is stored as an int but read as u32, so
// compare it only after the conversion that usbfs_increase_memory_usage makes.
atomic_t usbfs_memory_usage = ATOMIC_INIT(0);

// The arguments are evaluated only while snooping is on, so they must have no side effects that
// the code depends on.
#define snoop(dev, ...)                                 \
    do {                                                \
        if (usbfs_snoop) dev_info(dev, __VA_ARGS__);    \
    } while (0)

// One open file of a device.
struct usbfs_opener {
    list_link list;  // in the device's filelist; guards: the device lock
    usb_device* dev;
    file* f;
    spinlock lock;  // guards: async_pending, async_completed, disabled_bulk_eps, bulk states
    // A record sits here from just before its URB is submitted until the completion moves it on; a
    // kill takes it off a little earlier, and the completion still files it under async_completed.
    list_link async_pending;
    // Finished URBs in order of completion, oldest first. They stay charged against the memory
    // limit until they are reaped or the file is closed.
    list_link async_completed;
    // Sleepers in reap_as and in poll wait here, for a completion or for the device to go.
    waitqueue_head wait;
    // Signal to send when the device is removed; 0, the value from kzalloc, means that none was
    // asked for.
    unsigned discsignr;
    // The process that opened the file, which is the target of the disconnect signal even if
    // another process set it up. The reference is dropped at release.
    pid* disc_pid;
    const cred* creds;
    u32 disccontext;
    // A bit is set after a successful claim and cleared either by releaseintf or by
    // driver_disconnect, whichever comes first. Interfaces numbered 32 and up cannot be recorded
    // here and are therefore refused.
    unsigned long ifclaimed;  // interface numbers 0-31
    u32 secid;
    u32 disabled_bulk_eps;  // endpoint number, plus 16 for IN
};

// AS_CONTINUATION marks an URB that belongs to the transfer before it. AS_UNLINK is a passing mark
// used inside cancel_bulk_urbs to remember which URBs it still has to unlink while it lets go of
// the lock.
enum bulk_state : u8 { AS_NONE = 0, AS_CONTINUATION = 1, AS_UNLINK = 2 };

// One submitted URB, from submission until it is reaped or the file closes.
struct usbfs_async {
    // Links the record into one list at a time: pending, completed, or the local hit list of
    // destroy_async_on_interface. It is kept self-linked when off a list, since the completion
    // moves it without asking where it was.
    list_link asynclist;
    usbfs_opener* ps;
    // The process that submitted this URB, which may differ from the one that opened the file. It
    // receives the completion signal, and the reference is held until free_async.
    pid* submitter;
    const cred* creds;
    unsigned signr;
    // Interface that owns the endpoint, or -1 for a control URB on endpoint 0. Because -1 matches
    // no interface, releasing an interface leaves such URBs running.
    int ifnum;
    u32 userbuffer;  // where IN data goes back; 0 for none
    // User address of the request record. It is where results are written, what DISCARDURB looks
    // for, and what reaping hands back to the program.
    u32 userurb;
    urb* u;
    void** chunks;   // the scatter entries' buffers, when there are some
    // The exact amount charged, given back by free_async. It stays 0 until the charge succeeded,
    // so freeing a record early returns nothing that was never taken.
    u32 mem_usage;
    int status;
    u32 secid;
    // Endpoint number plus 16 for IN, as in disabled_bulk_eps. 0 means that the URB takes no part
    // in continuation handling, which is unambiguous because endpoint 0 is never a bulk endpoint.
    u8 bulk_addr;
    bulk_state bulk_status;
};

// Charges `amount` bytes against the global limit: 0 or -ENOMEM.
int usbfs_increase_memory_usage(u64 amount) {
    u64 limit = usbfs_memory_mb;
    // The default of 16 gives 16 << 20 = 16777216 bytes. The largest setting accepted, 2047, gives
    // 2146435072, which still fits in the signed counter; 2048 would not, hence the cut-off.
    limit = (limit == 0 || limit > 2047) ? USBFS_XFER_MAX : limit << 20;
    for (;;) {
        int old = atomic_read(&usbfs_memory_usage);
        // The sum is made in 64 bits so that a large request cannot wrap around and pass the test.
        if (u64(u32(old)) + amount > limit) return -ENOMEM;
        // The new total is stored only if nobody changed the counter since it was read; otherwise
        // the loop checks the limit again with the fresh value. A plain add after the test would
        // let two callers both pass and overshoot together.
        if (atomic_cmpxchg(&usbfs_memory_usage, old, int(u32(old) + u32(amount))) == old) return 0;
    }
}

void usbfs_decrease_memory_usage(u32 amount) { atomic_sub(int(amount), &usbfs_memory_usage); }

// Both ways of losing the device are tested: usbdev_remove unlinked this opener, or the device
// state already says it is gone. The list test works only because openers are unlinked with
// list_del_init, which leaves the link pointing at itself.
bool connected(usbfs_opener* ps) {
    return !list_empty(&ps->list) && ps->dev->state != USB_STATE_NOTATTACHED;
}

// User records carry their addresses as 32-bit numbers. The result is a user address and may only
// be handed to the user copy helpers, never dereferenced.
void* user_ptr(u32 addr) { return reinterpret_cast<void*>(uintptr_t(addr)); }

// ---- Asyncs -------------------------------------------------------------

usbfs_async* alloc_async(int numisoframes) {
    auto* as = static_cast<usbfs_async*>(kzalloc(sizeof(usbfs_async), GFP_KERNEL));
    if (!as) return nullptr;
    as->u = usb_alloc_urb(numisoframes, GFP_KERNEL);
    if (!as->u) {
        kfree(as);
        return nullptr;
    }
    INIT_LIST_HEAD(&as->asynclist);
    return as;
}

// The record must be off the opener's lists and its URB no longer in flight. The scatter buffers
// are found through the URB's own num_sgs and sg, so the URB is let go only after them.
void free_async(usbfs_async* as) {
    if (as->submitter) put_pid(as->submitter);
    if (as->creds) put_cred(as->creds);
    urb* u = as->u;
    if (as->chunks) {
        // num_sgs counts just the chunks that were really allocated, because proc_do_submiturb
        // raises it one by one. A setup that failed at the third chunk frees two.
        for (int i = 0; i < u->num_sgs; ++i) kfree(as->chunks[i]);
        kfree(as->chunks);
        kfree(u->sg);
    } else {
        kfree(u->transfer_buffer);
    }
    kfree(u->setup_packet);
    usb_free_urb(u);
    usbfs_decrease_memory_usage(as->mem_usage);
    kfree(as);
}

// Takes the oldest finished record off the list, or gives null at once when there is none. The
// caller then owns the record and must pass it to free_async.
usbfs_async* async_getcompleted(usbfs_opener* ps) {
    usbfs_async* as = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    if (!list_empty(&ps->async_completed)) {
        as = list_first_entry(&ps->async_completed, usbfs_async, asynclist);
        list_del_init(&as->asynclist);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    return as;
}

const char* type_word(unsigned pipe) {
    static constexpr const char* words[] = {"isoc", "int", "ctrl", "bulk"};
    return words[usb_pipetype(pipe)];
}

void snoop_urb_data(usb_device* dev, const void* data, unsigned len) {
    if (usbfs_snoop && len) print_hex_dump(KERN_DEBUG, "data: ", DUMP_PREFIX_NONE, 32, 1, data, len, false);
    (void)dev;
}

// Unlinks the queued continuation URBs of a bulk endpoint whose transfer
// failed, up to the next URB that starts a new transfer; with none queued
// the endpoint refuses continuations until one is submitted. Called from
// the completion with the opener's lock held; it is dropped around each
// unlink.
void cancel_bulk_urbs(usbfs_opener* ps, u8 bulk_addr) {
    usbfs_async* as;
    bool new_transfer_queued = false;
    // First pass, entirely under the lock: mark the victims. The failed URB itself has already
    // been moved to the completed list and is not met here.
    list_for_each_entry(as, &ps->async_pending, asynclist) {
        if (as->bulk_addr != bulk_addr) continue;
        // An URB that starts a new transfer ends the search, since it and what follows it have
        // nothing to do with the failure. With continuations A and B, then a start C, then a
        // continuation D queued, only A and B are unlinked.
        if (as->bulk_status != AS_CONTINUATION) {
            new_transfer_queued = true;
            break;
        }
        as->bulk_status = AS_UNLINK;
        // With the address cleared, the completion of an unlinked URB does not start another round
        // of cancelling for the same endpoint.
        as->bulk_addr = 0;
    }
    if (!new_transfer_queued) ps->disabled_bulk_eps |= 1u << bulk_addr;
    // Second pass: the list is searched from its head each time, because it may have changed while
    // the lock was dropped. Clearing the AS_UNLINK mark before the unlink makes sure that no URB
    // is picked twice and that the loop ends.
    for (;;) {
        urb* victim = nullptr;
        list_for_each_entry(as, &ps->async_pending, asynclist) if (as->bulk_status == AS_UNLINK) {
            as->bulk_status = AS_NONE;
            // The extra reference keeps the URB alive once the lock is gone, when its completion
            // could run and the record be reaped.
            victim = usb_get_urb(as->u);
            break;
        }
        if (!victim) return;
        // Only the lock is released; interrupts stay off, as the completion handler saved them.
        // Unlinking with the lock held could deadlock if the victim's completion ran at once,
        // since that takes the same lock.
        spin_unlock(&ps->lock);
        usb_unlink_urb(victim);
        usb_free_urb(victim);
        spin_lock(&ps->lock);
    }
}

// The handler the host controller side calls for every URB submitted here, including killed and
// unlinked ones. It may run in interrupt context, so it does not sleep, and copying to user memory
// is left to processcompl.
void async_completed(urb* u) {
    auto* as = static_cast<usbfs_async*>(u->context);
    usbfs_opener* ps = as->ps;
    siginfo sinfo;
    pid* target = nullptr;
    const cred* creds = nullptr;
    u32 secid = 0;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    list_move_tail(&as->asynclist, &ps->async_completed);
    as->status = u->status;
    // What the signal needs is copied out with references of its own while the lock is held. As
    // soon as the lock is dropped, the record can be reaped and freed by another thread.
    const unsigned signr = as->signr;
    if (signr) {
        memset(&sinfo, 0, sizeof sinfo);
        sinfo.si_signo = int(signr);
        // The URB's status travels with the signal, and si_addr carries the user's record address,
        // so the handler can tell which URB finished without reaping first.
        sinfo.si_errno = as->status;
        sinfo.si_code = SI_ASYNCIO;
        sinfo.si_addr = as->userurb;
        target = get_pid(as->submitter);
        creds = get_cred(as->creds);
        secid = as->secid;
    }
    snoop(&u->dev->dev, "urb complete\n");
    snoop(&u->dev->dev, "userurb %08x, ep%d %s-%s, actual_length %u status %d\n", as->userurb,
          usb_pipeendpoint(u->pipe), type_word(u->pipe), usb_pipein(u->pipe) ? "in" : "out", u->actual_length,
          as->status);
    // -ECONNRESET and -ENOENT are the statuses of an URB that was unlinked or killed on purpose.
    // They are no transfer failure, so the continuations behind such an URB are left alone.
    if (as->status < 0 && as->bulk_addr && as->status != -ECONNRESET && as->status != -ENOENT)
        cancel_bulk_urbs(ps, as->bulk_addr);
    spin_unlock_irqrestore(&ps->lock, flags);
    if (signr) {
        kill_pid_info_as_cred(int(signr), &sinfo, target, creds, secid);
        put_pid(target);
        put_cred(creds);
    }
    wake_up(&ps->wait);
}

// Kills every URB on `list` (the completions move them to the completed
// list, where they wait to be reaped or freed at release).
void destroy_async(usbfs_opener* ps, list_link* list) {
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    while (!list_empty(list)) {
        // The newest URB goes first. Killing from the front would let URBs queued later on the
        // same endpoint get their turn while the earlier ones were being cancelled.
        usbfs_async* as = list_last_entry(list, usbfs_async, asynclist);
        // Taking the entry off the list before the kill is what lets the loop advance. The record
        // is not lost, as its completion puts it on the completed list.
        list_del_init(&as->asynclist);
        urb* u = usb_get_urb(as->u);
        // usb_kill_urb sleeps until the completion handler has finished, and that handler needs
        // this lock, so the lock must be free and the URB held by a reference meanwhile.
        spin_unlock_irqrestore(&ps->lock, flags);
        usb_kill_urb(u);
        usb_free_urb(u);
        spin_lock_irqsave(&ps->lock, flags);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
}

// The URBs of the interface are gathered on a local list first, so that destroy_async can drop the
// lock between kills without having to search the pending list again. Finished ones stay where
// they are and can still be reaped.
void destroy_async_on_interface(usbfs_opener* ps, int ifnum) {
    list_link hitlist;
    INIT_LIST_HEAD(&hitlist);
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    usbfs_async *as, *next;
    list_for_each_entry_safe(as, next, &ps->async_pending, asynclist) if (as->ifnum == ifnum)
        list_move_tail(&as->asynclist, &hitlist);
    spin_unlock_irqrestore(&ps->lock, flags);
    destroy_async(ps, &hitlist);
}

void destroy_all_async(usbfs_opener* ps) { destroy_async(ps, &ps->async_pending); }

// ---- The usbfs driver: interfaces a program claimed are bound to it ----

int driver_probe(usb_interface*, const usb_id_entry*) { return -ENODEV; }

// Runs when an interface bound to usbfs is taken from it, whether by a release, another opener or
// the device going away. The owner's claim bit is dropped and its URBs on that interface are
// killed, so none outlives the binding.
void driver_disconnect(usb_interface* intf) {
    auto* ps = static_cast<usbfs_opener*>(usb_get_intfdata(intf));
    const unsigned ifnum = intf->altsetting->desc.bInterfaceNumber;
    if (!ps) return;
    if (ifnum < 32)
        clear_bit(ifnum, &ps->ifclaimed);
    else
        dev_warn(&intf->dev, "interface number %u out of range\n", ifnum);
    usb_set_intfdata(intf, nullptr);
    destroy_async_on_interface(ps, int(ifnum));
}

int driver_suspend(usb_interface*, pm_message_t) { return 0; }
int driver_resume(usb_interface*) { return 0; }

constinit usb_driver usbfs_driver = {
    .name = "usbfs",
    .probe = driver_probe,
    .disconnect = driver_disconnect,
    .suspend = driver_suspend,
    .resume = driver_resume,
};

// ---- Claiming interfaces -----------------------------------------------------

int claimintf(usbfs_opener* ps, unsigned ifnum) {
    if (ifnum >= 32) return -EINVAL;
    if (test_bit(ifnum, &ps->ifclaimed)) return 0;
    usb_interface* intf = usb_ifnum_to_if(ps->dev, ifnum);
    if (!intf) return -ENOENT;
    int err = usb_driver_claim_interface(&usbfs_driver, intf, ps);
    if (!err) set_bit(ifnum, &ps->ifclaimed);
    return err;
}

int releaseintf(usbfs_opener* ps, unsigned ifnum) {
    if (ifnum >= 32) return -EINVAL;
    usb_interface* intf = usb_ifnum_to_if(ps->dev, ifnum);
    if (!intf) return -ENOENT;
    // Only an interface claimed through this very opener can be released; otherwise the answer is
    // -EINVAL. The bit is cleared before the driver is unbound.
    if (!test_and_clear_bit(ifnum, &ps->ifclaimed)) return -EINVAL;
    usb_driver_release_interface(&usbfs_driver, intf);
    return 0;
}

// Gate for requests that touch an interface. A program that forgot to claim is warned about in the
// log and the claim is made on its behalf; if another driver holds the interface, the error from
// that attempt is returned.
int checkintf(usbfs_opener* ps, unsigned ifnum) {
    if (ps->dev->state != USB_STATE_CONFIGURED) return -EHOSTUNREACH;
    if (ifnum >= 32) return -EINVAL;
    if (test_bit(ifnum, &ps->ifclaimed)) return 0;
    dev_warn(&ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
             task_pid_vnr(current), current->comm, ifnum);
    return claimintf(ps, ifnum);
}

// The interface number owning the endpoint `ep` in the active
// configuration (any setting), or an error.
int findintfep(usb_device* dev, unsigned ep) {
    // Only the direction bit and the four number bits may be set: 0x81 passes, while 0x11 has a
    // stray bit and is refused.
    if (ep & ~unsigned(USB_DIR_IN | 0xf)) return -EINVAL;
    if (!dev->actconfig) return -ESRCH;
    for (int i = 0; i < dev->actconfig->desc.bNumInterfaces; ++i) {
        usb_interface* intf = dev->actconfig->interface[i];
        // All settings are searched, not just the current one, so an endpoint is attributed to its
        // interface even before the setting that contains it is selected.
        for (unsigned j = 0; j < intf->num_altsetting; ++j) {
            usb_altsetting* alt = &intf->altsetting[j];
            for (int e = 0; e < alt->desc.bNumEndpoints; ++e)
                if (alt->endpoint[e].desc.bEndpointAddress == ep) return alt->desc.bInterfaceNumber;
        }
    }
    return -ENOENT;
}

// Who a control request is for decides what must be claimed first.
int check_ctrlrecip(usbfs_opener* ps, unsigned requesttype, unsigned request, unsigned index) {
    usb_device* dev = ps->dev;
    if (dev->state != USB_STATE_UNAUTHENTICATED && dev->state != USB_STATE_ADDRESS &&
        dev->state != USB_STATE_CONFIGURED)
        return -EHOSTUNREACH;
    // Vendor requests have no meaning known to the kernel, so their recipient bits are not looked
    // at and no claim is required.
    if ((requesttype & USB_TYPE_MASK) == USB_TYPE_VENDOR) return 0;
    // A printer's device id names its interface and setting in wIndex.
    if (requesttype == 0xA1 && request == 0) {
        usb_altsetting* alt = usb_find_alt_setting(dev->actconfig, index >> 8, index & 0xff);
        if (alt && alt->desc.bInterfaceClass == kPrinterClass) return 0;
    }
    index &= 0xff;
    switch (requesttype & USB_RECIP_MASK) {
    case USB_RECIP_ENDPOINT: {
        // Endpoint 0 belongs to no interface, in either direction, so there is nothing to claim.
        if ((index & ~USB_DIR_IN) == 0) return 0;
        int ret = findintfep(dev, index);
        if (ret < 0) {
            // Some programs give the endpoint with the wrong direction. If 0x01 was asked for but
            // only 0x81 exists, the interface of 0x81 is checked instead; the request itself is
            // still sent as the program wrote it.
            int alt = findintfep(dev, index ^ 0x80);
            if (alt >= 0) {
                dev_info(&dev->dev, "%s: process %i (%s) requesting ep %02x but needs %02x\n", "check_ctrlrecip",
                         task_pid_vnr(current), current->comm, index, index ^ 0x80);
                ret = alt;
            }
        }
        return ret >= 0 ? checkintf(ps, unsigned(ret)) : ret;
    }
    case USB_RECIP_INTERFACE: return checkintf(ps, index);
    default: return 0;
    }
    return 0;
}

usb_endpoint* ep_to_host_endpoint(usb_device* dev, unsigned char ep) {
    return (ep & USB_DIR_IN ? dev->ep_in : dev->ep_out)[ep & USB_ENDPOINT_NUMBER_MASK];
}

// ---- Reading the descriptors ----------------------------------------------------

ssize_t usbdev_read(file* f, char* buf, size_t nbytes, loff_t* ppos) {
    auto* ps = static_cast<usbfs_opener*>(f->private_data);
    usb_device* dev = ps->dev;
    ssize_t ret = 0;
    usb_lock_device(dev);
    if (!connected(ps)) {
        ret = -ENODEV;
    } else if (*ppos < 0) {
        ret = -EINVAL;
    } else {
        loff_t pos = 0;
        // `pos` is where the part begins in the file, `length` how long it claims to be and
        // `stored` how much of it exists in memory. With an 18-byte device descriptor, a position
        // of 10 and a 20-byte read, the first call copies 8 bytes and the next part supplies the
        // remaining 12.
        auto emit = [&](const u8* data, u32 stored, u32 length) -> bool {
            // Bytes the device claimed but never sent are passed over
            // without being written.
            if (nbytes && *ppos < pos + length) {
                u32 off = u32(*ppos - pos);
                u32 len = length - off < nbytes ? length - off : u32(nbytes);
                if (stored > off) {
                    u32 n = stored - off < len ? stored - off : len;
                    if (copy_to_user(buf, data + off, n)) {
                        ret = -EFAULT;
                        return false;
                    }
                }
                *ppos += len;
                buf += len;
                nbytes -= len;
                ret += len;
            }
            pos += length;
            return true;
        };
        bool ok = emit(reinterpret_cast<const u8*>(&dev->descriptor), USB_DT_DEVICE_SIZE, USB_DT_DEVICE_SIZE);
        for (int i = 0; ok && nbytes && dev->rawdescriptors && i < dev->descriptor.bNumConfigurations; ++i) {
            const u8* raw = reinterpret_cast<const u8*>(dev->rawdescriptors[i]);
            if (!raw) continue;
            // The length as the device sent it, low byte first: 0x20 0x01 means 288. It sets the
            // file layout, while the wTotalLength kept in dev->config limits what is copied out of
            // the buffer.
            const u32 claimed = u32(raw[2]) | u32(raw[3]) << 8;
            ok = emit(raw, dev->config[i].desc.wTotalLength, claimed);
        }
    }
    usb_unlock_device(dev);
    return ret;
}

// As the devices file: from the start or the current position only.
loff_t usbdev_lseek(file* f, loff_t offset, int orig) { return usb_device_lseek(f, offset, orig); }

// ---- Open, release, poll ----------------------------------------------------------

int match_devt(device* dev, void* data) {
    return is_usb_device(dev) && dev->devt == *static_cast<dev_t*>(data);
}

// On success the file keeps the device reference from the lookup, one autosuspend count and
// references to the opener's pid and credentials; usbdev_release gives all of them back. The
// opener is built before the lookup, so each failure frees it again.
int usbdev_open(inode* ino, file* f) {
    auto* ps = static_cast<usbfs_opener*>(kzalloc(sizeof(usbfs_opener), GFP_KERNEL));
    if (!ps) return -ENOMEM;
    usb_device* dev = nullptr;
    mutex_lock(&usbfs_mutex);
    if (MAJOR(ino->i_rdev) == USB_DEVICE_MAJOR) {
        dev_t devt = ino->i_rdev;
        if (device* d = bus_find_device(&usb_bus_type, nullptr, &devt, match_devt)) dev = to_usb_device(d);
    }
    mutex_unlock(&usbfs_mutex);
    if (!dev) {
        kfree(ps);
        return -ENODEV;
    }
    usb_lock_device(dev);
    // An open device is awake: it is resumed here and may autosuspend
    // again only once the last opener closed.
    int rc = dev->state == USB_STATE_NOTATTACHED ? -ENODEV : usb_autoresume_device(dev);
    if (rc) {
        usb_unlock_device(dev);
        usb_put_dev(dev);
        kfree(ps);
        return rc;
    }
    ps->dev = dev;
    ps->f = f;
    spin_lock_init(&ps->lock);
    INIT_LIST_HEAD(&ps->async_pending);
    INIT_LIST_HEAD(&ps->async_completed);
    init_waitqueue_head(&ps->wait);
    ps->disc_pid = get_pid(task_pid(current));
    ps->creds = get_cred(current_cred());
    // From here on usbdev_remove can find the opener, so the locks and lists it uses must already
    // be set up.
    list_add_tail(&ps->list, &dev->filelist);
    f->private_data = ps;
    usb_unlock_device(dev);
    snoop(&dev->dev, "opened by process %d: %s\n", task_pid_vnr(current), current->comm);
    return 0;
}

int usbdev_release(inode*, file* f) {
    auto* ps = static_cast<usbfs_opener*>(f->private_data);
    usb_device* dev = ps->dev;
    usb_lock_device(dev);
    usb_hub_release_all_ports(dev, ps);
    // list_del_init rather than list_del: after a disconnect the opener is already off the list,
    // and unlinking a self-linked entry again does no harm.
    list_del_init(&ps->list);
    // The bits are taken from low to high and the loop stops as soon as none is left. Releasing an
    // interface also ends its URBs, so what remains for the next step is mainly control URBs on
    // endpoint 0.
    for (unsigned ifnum = 0; ps->ifclaimed && ifnum < 32; ++ifnum)
        if (test_bit(ifnum, &ps->ifclaimed)) releaseintf(ps, ifnum);
    // This must come before the completed list is emptied below, since killing is what puts the
    // remaining records on that list. In the other order they would be leaked along with their
    // charge.
    destroy_all_async(ps);
    usb_autosuspend_device(dev);
    usb_unlock_device(dev);
    usb_put_dev(dev);
    put_pid(ps->disc_pid);
    put_cred(ps->creds);
    while (usbfs_async* as = async_getcompleted(ps)) free_async(as);
    kfree(ps);
    return 0;
}

// A finished URB is reported as writable, not readable, and only to files opened for writing,
// because reaping is an ioctl and ioctls need write access. Losing the device shows as POLLHUP
// with POLLERR, and both can be set while URBs are still left to reap.
unsigned usbdev_poll(file* f, poll_wait_table* wait) {
    auto* ps = static_cast<usbfs_opener*>(f->private_data);
    poll_wait(f, &ps->wait, wait);
    unsigned mask = 0;
    if ((f->f_mode & FMODE_WRITE) && !list_empty(&ps->async_completed)) mask |= POLLOUT | POLLWRNORM;
    if (!connected(ps)) mask |= POLLHUP | POLLERR;
    return mask;
}

// ---- Synchronous transfers -------------------------------------------------------

int proc_control(usbfs_opener* ps, void* arg) {
    usb_device* dev = ps->dev;
    usbdevfs_ctrltransfer ctrl;
    if (copy_from_user(&ctrl, arg, sizeof ctrl)) return -EFAULT;
    int ret = check_ctrlrecip(ps, ctrl.bRequestType, ctrl.bRequest, ctrl.wIndex);
    if (ret) return ret;
    // The buffer is a single page, so a longer data stage is refused before it could run past it.
    if (ctrl.wLength > PAGE_SIZE) return -EINVAL;
    ret = usbfs_increase_memory_usage(CONTROL_CHARGE);
    if (ret) return ret;
    auto* tbuf = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!tbuf) {
        usbfs_decrease_memory_usage(CONTROL_CHARGE);
        return -ENOMEM;
    }
    snoop(&dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
          ctrl.bRequestType, ctrl.bRequest, ctrl.wValue, ctrl.wIndex, ctrl.wLength);
    const bool in = ctrl.bRequestType & USB_DIR_IN;
    int i;
    if (in) {
        if (ctrl.wLength && !access_ok(user_ptr(ctrl.data), ctrl.wLength)) {
            ret = -EINVAL;
            goto done;
        }
        snoop(&dev->dev, "ep%d %s-%s, length %u, timeout %d\n", 0, "ctrl", "in", ctrl.wLength, int(ctrl.timeout));
        // The transfer may last as long as the caller's timeout. Without the device lock held,
        // other openers, reaping and a disconnect can go on in the meantime; the reference held by
        // the open file keeps the device structure alive.
        usb_unlock_device(dev);
        i = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), ctrl.bRequest, ctrl.bRequestType, ctrl.wValue,
                            ctrl.wIndex, tbuf, ctrl.wLength, int(ctrl.timeout));
        usb_lock_device(dev);
        snoop(&dev->dev, "ep%d %s-%s, actual_length %u, status %d\n", 0, "ctrl", "in", i > 0 ? i : 0, i < 0 ? i : 0);
        if (i > 0) {
            snoop_urb_data(dev, tbuf, unsigned(i));
            if (copy_to_user(user_ptr(ctrl.data), tbuf, unsigned(i))) {
                ret = -EFAULT;
                goto done;
            }
        }
    } else {
        if (ctrl.wLength && copy_from_user(tbuf, user_ptr(ctrl.data), ctrl.wLength)) {
            ret = -EFAULT;
            goto done;
        }
        snoop(&dev->dev, "ep%d %s-%s, length %u, timeout %d\n", 0, "ctrl", "out", ctrl.wLength, int(ctrl.timeout));
        snoop_urb_data(dev, tbuf, ctrl.wLength);
        usb_unlock_device(dev);
        i = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), ctrl.bRequest, ctrl.bRequestType, ctrl.wValue,
                            ctrl.wIndex, tbuf, ctrl.wLength, int(ctrl.timeout));
        usb_lock_device(dev);
        snoop(&dev->dev, "ep%d %s-%s, actual_length %u, status %d\n", 0, "ctrl", "out", i > 0 ? i : 0, i < 0 ? i : 0);
    }
    // -EPIPE is a stall, the normal way for a device to turn a request down, so it is returned but
    // not logged.
    if (i < 0 && i != -EPIPE)
        dev_dbg(&dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n", current->comm,
                ctrl.bRequestType, ctrl.bRequest, ctrl.wLength, i);
    ret = i;
done:
    kfree(tbuf);
    usbfs_decrease_memory_usage(CONTROL_CHARGE);
    return ret;
}

int proc_bulk(usbfs_opener* ps, void* arg) {
    usb_device* dev = ps->dev;
    usbdevfs_bulktransfer bulk;
    if (copy_from_user(&bulk, arg, sizeof bulk)) return -EFAULT;
    int ret = findintfep(dev, bulk.ep);
    if (ret < 0) return ret;
    ret = checkintf(ps, unsigned(ret));
    if (ret) return ret;
    const bool in = bulk.ep & USB_DIR_IN;
    const unsigned pipe = in ? usb_rcvbulkpipe(dev, bulk.ep & 0x7f) : usb_sndbulkpipe(dev, bulk.ep & 0x7f);
    usb_endpoint* ep = usb_pipe_endpoint(dev, pipe);
    // A maximum packet size of 0 would leave no way to split the data into packets.
    if (!ep || !usb_endpoint_maxp(&ep->desc)) return -EINVAL;
    const u32 len1 = bulk.len;
    if (len1 >= USBFS_XFER_MAX) return -EINVAL;
    ret = usbfs_increase_memory_usage(u64(len1) + URB_CHARGE);
    if (ret) return ret;
    // A length the allocator cannot serve in one piece is an ordinary
    // refusal, not a kernel warning.
    void* tbuf = kmalloc(len1 ? len1 : 1, GFP_KERNEL | __GFP_NOWARN);
    int len2 = 0;
    if (!tbuf) {
        ret = -ENOMEM;
    } else if (in) {
        if (len1 && !access_ok(user_ptr(bulk.data), len1)) {
            ret = -EINVAL;
        } else {
            snoop(&dev->dev, "ep%d %s-%s, length %u, timeout %d\n", bulk.ep & 0xf, "bulk", "in", len1,
                  int(bulk.timeout));
            usb_unlock_device(dev);
            int i = usb_bulk_msg(dev, pipe, tbuf, int(len1), &len2, int(bulk.timeout));
            usb_lock_device(dev);
            snoop(&dev->dev, "ep%d %s-%s, actual_length %u, status %d\n", bulk.ep & 0xf, "bulk", "in", len2, i);
            snoop_urb_data(dev, tbuf, unsigned(len2));
            // Data is copied back only when the transfer succeeded. If it timed out after 512
            // bytes, the caller gets the error and those bytes are dropped.
            if (!i && len2 && copy_to_user(user_ptr(bulk.data), tbuf, unsigned(len2)))
                ret = -EFAULT;
            else
                ret = i ? i : len2;
        }
    } else {
        if (len1 && copy_from_user(tbuf, user_ptr(bulk.data), len1)) {
            ret = -EFAULT;
        } else {
            snoop(&dev->dev, "ep%d %s-%s, length %u, timeout %d\n", bulk.ep & 0xf, "bulk", "out", len1,
                  int(bulk.timeout));
            snoop_urb_data(dev, tbuf, len1);
            usb_unlock_device(dev);
            int i = usb_bulk_msg(dev, pipe, tbuf, int(len1), &len2, int(bulk.timeout));
            usb_lock_device(dev);
            snoop(&dev->dev, "ep%d %s-%s, actual_length %u, status %d\n", bulk.ep & 0xf, "bulk", "out", len2, i);
            ret = i ? i : len2;
        }
    }
    kfree(tbuf);
    // The same sum that was charged above. len1 is below USBFS_XFER_MAX, so adding URB_CHARGE
    // cannot overflow 32 bits.
    usbfs_decrease_memory_usage(len1 + URB_CHARGE);
    return ret;
}

// Before an endpoint is reset or its halt cleared: a program doing it
// under its own queued URBs is told about, and goes ahead.
void check_reset_of_active_ep(usb_device* dev, unsigned epnum, const char* ioctl_name) {
    usb_endpoint* ep = ep_to_host_endpoint(dev, u8(epnum));
    if (ep && !list_empty(&ep->urb_list))
        dev_warn(&dev->dev, "Process %d (%s) called USBDEVFS_%s for active endpoint 0x%02x\n",
                 task_pid_vnr(current), current->comm, ioctl_name, epnum);
}

// Common start of the endpoint ioctls: fetches the number, makes sure that its interface is
// claimed, and warns about queued URBs. It returns 0 with `*ep` filled in, or a negative error.
int endpoint_arg(usbfs_opener* ps, void* arg, unsigned* ep, const char* name) {
    if (get_user(*ep, static_cast<unsigned*>(arg))) return -EFAULT;
    int ret = findintfep(ps->dev, *ep);
    if (ret < 0) return ret;
    ret = checkintf(ps, unsigned(ret));
    if (ret) return ret;
    check_reset_of_active_ep(ps->dev, *ep, name);
    return 0;
}

int proc_resetep(usbfs_opener* ps, void* arg) {
    unsigned ep;
    if (int ret = endpoint_arg(ps, arg, &ep, "RESETEP")) return ret;
    usb_reset_endpoint(ps->dev, ep);
    return 0;
}

// Both pipe types used are bulk whatever the endpoint is, since all that matters here is its
// number and direction.
int proc_clearhalt(usbfs_opener* ps, void* arg) {
    unsigned ep;
    if (int ret = endpoint_arg(ps, arg, &ep, "CLEAR_HALT")) return ret;
    usb_device* dev = ps->dev;
    const unsigned pipe = (ep & USB_DIR_IN) ? usb_rcvbulkpipe(dev, ep & 0x7f) : usb_sndbulkpipe(dev, ep & 0x7f);
    return usb_clear_halt(dev, pipe);
}

int proc_getdriver(usbfs_opener* ps, void* arg) {
    usbdevfs_getdriver gd;
    if (copy_from_user(&gd, arg, sizeof gd)) return -EFAULT;
    usb_interface* intf = usb_ifnum_to_if(ps->dev, gd.interface);
    // -ENODATA stands both for an interface that does not exist and for one without a driver.
    if (!intf || !intf->dev.driver) return -ENODATA;
    strlcpy(gd.driver, intf->dev.driver->name, sizeof gd.driver);
    return copy_to_user(arg, &gd, sizeof gd) ? -EFAULT : 0;
}

int proc_connectinfo(usbfs_opener* ps, void* arg) {
    usbdevfs_connectinfo ci = {};
    ci.devnum = u32(ps->dev->devnum);
    ci.slow = ps->dev->speed == USB_SPEED_LOW;
    return copy_to_user(arg, &ci, sizeof ci) ? -EFAULT : 0;
}

int proc_setintf(usbfs_opener* ps, void* arg) {
    usbdevfs_setinterface setintf;
    if (copy_from_user(&setintf, arg, sizeof setintf)) return -EFAULT;
    int ret = checkintf(ps, setintf.interface);
    if (ret) return ret;
    // URBs queued under the old setting may use endpoints that the new one does not have, so they
    // are killed before the switch.
    destroy_async_on_interface(ps, int(setintf.interface));
    return usb_set_interface(ps->dev, int(setintf.interface), int(setintf.altsetting));
}

// A configuration is changed only when no interface has a driver, and usbfs counts as one: a
// program must release its own claims first or it gets -EBUSY too.
int proc_setconfig(usbfs_opener* ps, void* arg) {
    usb_device* dev = ps->dev;
    int u;
    if (get_user(u, static_cast<int*>(arg))) return -EFAULT;
    if (usb_config* actconfig = dev->actconfig) {
        for (int i = 0; i < actconfig->desc.bNumInterfaces; ++i) {
            usb_interface* intf = actconfig->interface[i];
            if (intf->dev.driver) {
                dev_warn(&dev->dev, "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
                         intf->cur_altsetting->desc.bInterfaceNumber, intf->dev.driver->name, current->comm, u);
                return -EBUSY;
            }
        }
        // Choosing the configuration that is already active resets it in place instead of tearing
        // down its interfaces and building them anew.
        if (actconfig->desc.bConfigurationValue == u) return usb_reset_configuration(dev);
    }
    return usb_set_configuration(dev, u);
}

// ---- Asynchronous URBs ------------------------------------------------------------

int proc_do_submiturb(usbfs_opener* ps, usbdevfs_urb* uurb, usbdevfs_iso_packet_desc* iso_user, u32 arg) {
    usb_device* dev = ps->dev;
    if (uurb->flags & ~u32(USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_ISO_ASAP | USBDEVFS_URB_BULK_CONTINUATION |
                           USBDEVFS_URB_NO_FSBR | USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT))
        return -EINVAL;
    // A negative length gets past this test and is caught further down, where it is compared as an
    // unsigned number.
    if (uurb->buffer_length > 0 && !uurb->buffer) return -EINVAL;
    int ifnum = -1;
    // Endpoint 0 is shared by the whole device, so a control URB on it needs no interface here;
    // check_ctrlrecip decides later from the setup packet.
    if (!(uurb->type == USBDEVFS_URB_TYPE_CONTROL && (uurb->endpoint & ~USB_DIR_IN) == 0)) {
        ifnum = findintfep(dev, uurb->endpoint);
        if (ifnum < 0) return ifnum;
        int ret = checkintf(ps, unsigned(ifnum));
        if (ret) return ret;
    }
    usb_endpoint* ep = ep_to_host_endpoint(dev, uurb->endpoint);
    if (!ep) return -ENOENT;
    bool is_in = uurb->endpoint & USB_DIR_IN;
    u8* dr = nullptr;
    int number_of_packets = 0;
    unsigned num_sgs = 0;
    unsigned stream_id = 0;
    usbdevfs_iso_packet_desc* isopkt = nullptr;
    u32 totlen = 0;
    int ret;
    u8 type = uurb->type;
    auto fail = [&](int err) {
        kfree(isopkt);
        kfree(dr);
        return err;
    };
    switch (uurb->type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
        if (!usb_endpoint_xfer_control(&ep->desc)) return -EINVAL;
        if (uurb->buffer_length < 8) return -EINVAL;
        dr = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
        if (!dr) return -ENOMEM;
        if (copy_from_user(dr, user_ptr(uurb->buffer), 8)) return fail(-EFAULT);
        auto* setup = reinterpret_cast<usb_setup_packet*>(dr);
        const u16 wlength = setup->wLength;
        // The buffer holds the 8-byte setup packet and then the data. With a wLength of 64 it must
        // be at least 72 bytes long; length and address are then moved past the setup packet so
        // that they describe the data alone.
        if (uurb->buffer_length < wlength + 8) return fail(-EINVAL);
        ret = check_ctrlrecip(ps, setup->bRequestType, setup->bRequest, setup->wIndex);
        if (ret) return fail(ret);
        uurb->buffer_length = wlength;
        uurb->buffer += 8;
        // The direction comes from the setup packet, not from the endpoint the caller named. A
        // request without a data stage counts as OUT, whatever its direction bit says.
        if ((setup->bRequestType & USB_DIR_IN) && wlength) {
            is_in = true;
            uurb->endpoint |= USB_DIR_IN;
        } else {
            is_in = false;
            uurb->endpoint &= ~USB_DIR_IN;
        }
        snoop(&dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
              setup->bRequestType, setup->bRequest, setup->wValue, setup->wIndex, setup->wLength);
        break;
    }
    case USBDEVFS_URB_TYPE_BULK:
        switch (usb_endpoint_type(&ep->desc)) {
        case USB_ENDPOINT_XFER_CONTROL:
        case USB_ENDPOINT_XFER_ISOC: return -EINVAL;
        // A bulk request on an interrupt endpoint is accepted and run as an interrupt URB. `type`
        // changes while uurb->type keeps what the caller asked for.
        case USB_ENDPOINT_XFER_INT: type = USBDEVFS_URB_TYPE_INTERRUPT; break;
        default: {
            // Rounded up to whole entries: 40000 bytes give (40000 + 16383) / 16384 = 3. One entry
            // gains nothing over a plain buffer, and more than the controller's table holds cannot
            // be used, so both cases fall back to a single allocation.
            u32 n = (u32(uurb->buffer_length) + USB_SG_SIZE - 1) / USB_SG_SIZE;
            if (uurb->buffer_length > 0 && n > 1 && n <= dev->bus->sg_tablesize) num_sgs = n;
            if (ep->streams) stream_id = uurb->stream_id;
        }
        }
        break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
        if (!usb_endpoint_xfer_int(&ep->desc)) return -EINVAL;
        break;
    case USBDEVFS_URB_TYPE_ISO: {
        if (uurb->number_of_packets < 1 || uurb->number_of_packets > ISO_FRAMES_MAX) return -EINVAL;
        if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_ISOC) return -EINVAL;
        number_of_packets = uurb->number_of_packets;
        const u32 isofrmlen = sizeof(usbdevfs_iso_packet_desc) * u32(number_of_packets);
        isopkt = static_cast<usbdevfs_iso_packet_desc*>(kmalloc(isofrmlen, GFP_KERNEL));
        if (!isopkt) return -ENOMEM;
        if (copy_from_user(isopkt, iso_user, isofrmlen)) return fail(-EFAULT);
        for (int u = 0; u < number_of_packets; ++u) {
            // The bound on each packet, with at most 128 packets, keeps the total to 128 * 49152 =
            // 6291456, so the sum cannot overflow.
            if (isopkt[u].length > ISO_PACKET_MAX) return fail(-EINVAL);
            totlen += isopkt[u].length;
        }
        // The packets decide the length; whatever the caller put in buffer_length is replaced.
        uurb->buffer_length = s32(totlen);
        break;
    }
    default: return -EINVAL;
    }
    if (u32(uurb->buffer_length) >= USBFS_XFER_MAX) return fail(-EINVAL);
    if (uurb->buffer_length > 0 && !access_ok(user_ptr(uurb->buffer), u32(uurb->buffer_length)))
        return fail(-EFAULT);

    usbfs_async* as = alloc_async(number_of_packets);
    if (!as) return fail(-ENOMEM);
    const u32 length = u32(uurb->buffer_length);
    // For the 40000-byte bulk URB above this makes 180 + 40000 + 3 * 16 = 40228 bytes. The charge
    // is taken before the buffers are allocated, so a request over the limit never gets the
    // memory.
    const u64 charge = u64(ISO_PACKET_CHARGE) * u32(number_of_packets) + ASYNC_CHARGE + length + u64(SG_CHARGE) * num_sgs;
    ret = usbfs_increase_memory_usage(charge);
    urb* u = as->u;
    if (ret) goto error;
    as->mem_usage = u32(charge);
    if (num_sgs) {
        u->sg = static_cast<scatterlist*>(kmalloc(num_sgs * sizeof(scatterlist), GFP_KERNEL | __GFP_NOWARN));
        as->chunks = static_cast<void**>(kzalloc(num_sgs * sizeof(void*), GFP_KERNEL | __GFP_NOWARN));
        if (!u->sg || !as->chunks) {
            // num_sgs is still 0 at this point, so both tables are freed here and cleared, leaving
            // free_async with a record that looks as if it had never had any.
            kfree(as->chunks);
            as->chunks = nullptr;
            kfree(u->sg);
            u->sg = nullptr;
            ret = -ENOMEM;
            goto error;
        }
        sg_init_table(u->sg, num_sgs);
        u32 left = length;
        for (unsigned i = 0; i < num_sgs; ++i) {
            // Every chunk is full except perhaps the last: 40000 splits into 16384, 16384 and
            // 7232. processcompl relies on this when it works out where each chunk belongs in the
            // user's buffer.
            const u32 n = left < USB_SG_SIZE ? left : USB_SG_SIZE;
            void* chunk = kmalloc(n, GFP_KERNEL);
            if (!chunk) {
                ret = -ENOMEM;
                goto error;
            }
            as->chunks[i] = chunk;
            // Raised together with the chunk table, so that after a failure at any point
            // free_async frees exactly the chunks that exist.
            u->num_sgs = int(i + 1);
            sg_set_page(&u->sg[i], virt_to_page(chunk), n, u32(uintptr_t(chunk) & (PAGE_SIZE - 1)));
            if (!is_in && copy_from_user(chunk, user_ptr(uurb->buffer + (length - left)), n)) {
                ret = -EFAULT;
                goto error;
            }
            left -= n;
        }
        u->num_sgs = int(num_sgs);
    } else if (length) {
        u->transfer_buffer = kmalloc(length, GFP_KERNEL | __GFP_NOWARN);
        if (!u->transfer_buffer) {
            ret = -ENOMEM;
            goto error;
        }
        if (!is_in) {
            if (copy_from_user(u->transfer_buffer, user_ptr(uurb->buffer), length)) {
                ret = -EFAULT;
                goto error;
            }
        } else if (uurb->type == USBDEVFS_URB_TYPE_ISO) {
            // Gaps between short packets must never show old memory.
            memset(u->transfer_buffer, 0, length);
        }
    }
    {
        // Indexed by the request type, so the order of the entries must match the
        // USBDEVFS_URB_TYPE_ values.
        static constexpr unsigned pipe_types[] = {PIPE_ISOCHRONOUS, PIPE_INTERRUPT, PIPE_CONTROL, PIPE_BULK};
        u->dev = dev;
        u->pipe = usb_make_pipe(dev, pipe_types[type], uurb->endpoint & 0xf, is_in);
        u32 flags = is_in ? u32(URB_DIR_IN) : 0u;
        if (uurb->flags & USBDEVFS_URB_ISO_ASAP) flags |= URB_ISO_ASAP;
        if ((uurb->flags & USBDEVFS_URB_SHORT_NOT_OK) && is_in) flags |= URB_SHORT_NOT_OK;
        if (uurb->flags & USBDEVFS_URB_NO_FSBR) flags |= URB_NO_FSBR;
        if (uurb->flags & USBDEVFS_URB_ZERO_PACKET) flags |= URB_ZERO_PACKET;
        if (uurb->flags & USBDEVFS_URB_NO_INTERRUPT) flags |= URB_NO_INTERRUPT;
        u->transfer_flags = flags;
        u->transfer_buffer_length = length;
        u->setup_packet = dr;
        dr = nullptr;
        u->start_frame = uurb->start_frame;
        u->number_of_packets = number_of_packets;
        u->stream_id = stream_id;
        const int binterval = ep->desc.bInterval;
        // For these endpoints bInterval is an exponent: 4 means 1 << 3 = 8 units. It is the
        // device's own number, so it is held to 0 to 15 before the shift; a descriptor value of 0
        // counts as 1.
        if (type == USBDEVFS_URB_TYPE_ISO || dev->speed == USB_SPEED_HIGH) {
            int e = binterval - 1;
            e = e < 0 ? 0 : e > 15 ? 15 : e;
            u->interval = 1 << e;
        } else {
            u->interval = binterval;
        }
        u->context = as;
        u->complete = async_completed;
        u32 offset = 0;
        for (int i = 0; i < number_of_packets; ++i) {
            // Packets lie back to back at their full requested lengths: lengths 100, 200 and 50
            // get offsets 0, 100 and 300. A short packet does not move the ones after it.
            u->iso_frame_desc[i].offset = offset;
            u->iso_frame_desc[i].length = isopkt[i].length;
            offset += isopkt[i].length;
        }
        kfree(isopkt);
        isopkt = nullptr;
    }
    as->ps = ps;
    as->userurb = arg;
    if (is_in && uurb->buffer_length > 0) as->userbuffer = uurb->buffer;
    as->signr = uurb->signr;
    as->ifnum = ifnum;
    as->submitter = get_pid(task_pid(current));
    as->creds = get_cred(current_cred());
    snoop(&dev->dev, "userurb %08x, ep%d %s-%s, length %u\n", arg, uurb->endpoint & 0xf, type_word(u->pipe),
          is_in ? "in" : "out", length);
    if (!is_in && usbfs_snoop) {
        if (as->chunks)
            for (int i = 0; i < u->num_sgs; ++i) snoop_urb_data(dev, as->chunks[i], u->sg[i].data_len);
        else
            snoop_urb_data(dev, u->transfer_buffer, length);
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&ps->lock, flags);
        // The record goes on the pending list before the URB is submitted, because the completion
        // can run before usb_submit_urb returns and expects the record to be ready for moving.
        list_add_tail(&as->asynclist, &ps->async_pending);
        if (usb_endpoint_xfer_bulk(&ep->desc)) {
            // Bulk continuations belong to the transfer before them: once
            // that failed they must not reach the device.
            as->bulk_addr = u8(usb_endpoint_num(&ep->desc) | ((ep->desc.bEndpointAddress & USB_DIR_IN) >> 3));
            if (uurb->flags & USBDEVFS_URB_BULK_CONTINUATION)
                as->bulk_status = AS_CONTINUATION;
            else
                ps->disabled_bulk_eps &= ~(1u << as->bulk_addr);
            if (ps->disabled_bulk_eps & (1u << as->bulk_addr))
                ret = -EREMOTEIO;
            else
                ret = usb_submit_urb(u, GFP_ATOMIC);
            spin_unlock_irqrestore(&ps->lock, flags);
        } else {
            spin_unlock_irqrestore(&ps->lock, flags);
            ret = usb_submit_urb(u, GFP_KERNEL);
        }
    }
    if (ret) {
        dev_dbg(&dev->dev, "usbfs: usb_submit_urb returned %d\n", ret);
        snoop(&dev->dev, "userurb %08x, ep%d %s-%s, actual_length %u status %d\n", arg, uurb->endpoint & 0xf,
              type_word(u->pipe), is_in ? "in" : "out", 0u, ret);
        unsigned long flags;
        spin_lock_irqsave(&ps->lock, flags);
        // A URB that was refused never completes, so nothing else would take its record off the
        // pending list.
        list_del_init(&as->asynclist);
        spin_unlock_irqrestore(&ps->lock, flags);
        free_async(as);
        return ret;
    }
    return 0;

error:
    free_async(as);
    return fail(ret);
}

int proc_submiturb(usbfs_opener* ps, void* arg) {
    usbdevfs_urb uurb;
    if (copy_from_user(&uurb, arg, sizeof uurb)) return -EFAULT;
    auto* user = static_cast<usbdevfs_urb*>(arg);
    return proc_do_submiturb(ps, &uurb, user->iso_frame_desc, u32(uintptr_t(arg)));
}

// Finds a pending URB by the user address it was submitted with and kills it. The record is not
// freed: it moves to the completed list and must still be reaped. -EINVAL also means that the URB
// had already finished.
int proc_unlinkurb(usbfs_opener* ps, void* arg) {
    urb* victim = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    usbfs_async* as;
    list_for_each_entry(as, &ps->async_pending, asynclist) if (as->userurb == u32(uintptr_t(arg))) {
        victim = usb_get_urb(as->u);
        break;
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    if (!victim) return -EINVAL;
    // The kill waits for the completion handler, which needs the opener's lock; the reference
    // taken under that lock keeps the URB valid until then.
    usb_kill_urb(victim);
    usb_free_urb(victim);
    return 0;
}

// Copies a completed URB's results to its user record: 0 or -EFAULT.
int processcompl(usbfs_async* as, void* arg) {
    urb* u = as->u;
    auto* userurb = static_cast<usbdevfs_urb*>(user_ptr(as->userurb));
    const bool iso = usb_pipeisoc(u->pipe);
    if (as->userbuffer && u->actual_length) {
        // Isochronous data has gaps after short packets, so the whole buffer goes back and each
        // packet stays at its offset. Otherwise only the bytes that arrived are copied.
        const u32 len = iso ? u->transfer_buffer_length : u->actual_length;
        if (as->chunks) {
            u32 left = len;
            for (int i = 0; left && i < u->num_sgs; ++i) {
                const u32 n = left < USB_SG_SIZE ? left : USB_SG_SIZE;
                // Chunk i belongs at i * 16384 in the user's buffer. With 20000 bytes received,
                // chunk 0 gives 16384 and chunk 1 the other 3616.
                if (copy_to_user(user_ptr(as->userbuffer + u32(i) * USB_SG_SIZE), as->chunks[i], n)) return -EFAULT;
                left -= n;
            }
        } else if (copy_to_user(user_ptr(as->userbuffer), u->transfer_buffer, len)) {
            return -EFAULT;
        }
    }
    if (put_user(as->status, &userurb->status)) return -EFAULT;
    if (put_user(s32(u->actual_length), &userurb->actual_length)) return -EFAULT;
    if (put_user(u->error_count, &userurb->error_count)) return -EFAULT;
    if (iso)
        for (int i = 0; i < u->number_of_packets; ++i) {
            if (put_user(u->iso_frame_desc[i].actual_length, &userurb->iso_frame_desc[i].actual_length))
                return -EFAULT;
            if (put_user(u32(u->iso_frame_desc[i].status), &userurb->iso_frame_desc[i].status)) return -EFAULT;
        }
    // Last, the caller of the reap gets the address of its own record, by which it tells which URB
    // this was.
    if (put_user(as->userurb, static_cast<u32*>(arg))) return -EFAULT;
    return 0;
}

// Waits, with the device unlocked, for a completed URB; none when a signal
// came or the device went.
usbfs_async* reap_as(usbfs_opener* ps) {
    usb_device* dev = ps->dev;
    for (;;) {
        // Checked before the connection, so a program can drain every finished URB of a device
        // that has gone before it is told so.
        if (usbfs_async* as = async_getcompleted(ps)) return as;
        if (!connected(ps) || signal_pending(current)) return nullptr;
        usb_unlock_device(dev);
        int err = wait_event_interruptible(ps->wait, !list_empty(&ps->async_completed) || !connected(ps));
        usb_lock_device(dev);
        // A signal ended the wait, but an URB may have finished at the same time; one last look
        // avoids sending the caller away with a result ready.
        if (err) return async_getcompleted(ps);
    }
}

int proc_reapurb(usbfs_opener* ps, void* arg) {
    if (usbfs_async* as = reap_as(ps)) {
        int ret = processcompl(as, arg);
        // The record is freed even if copying the results failed, so an URB can be reaped once
        // only.
        free_async(as);
        return ret;
    }
    return signal_pending(current) ? -EINTR : -ENODEV;
}

int proc_reapurbnonblock(usbfs_opener* ps, void* arg) {
    usbfs_async* as = async_getcompleted(ps);
    // -EAGAIN asks the caller to try later; without a device nothing more can finish, so that case
    // ends in -ENODEV.
    if (!as) return connected(ps) ? -EAGAIN : -ENODEV;
    int ret = processcompl(as, arg);
    free_async(as);
    return ret;
}

int proc_disconnectsignal(usbfs_opener* ps, void* arg) {
    usbdevfs_disconnectsignal ds;
    if (copy_from_user(&ds, arg, sizeof ds)) return -EFAULT;
    ps->discsignr = ds.signr;
    ps->disccontext = ds.context;
    return 0;
}

int proc_claiminterface(usbfs_opener* ps, void* arg) {
    unsigned ifnum;
    if (get_user(ifnum, static_cast<unsigned*>(arg))) return -EFAULT;
    return claimintf(ps, ifnum);
}

int proc_releaseinterface(usbfs_opener* ps, void* arg) {
    unsigned ifnum;
    if (get_user(ifnum, static_cast<unsigned*>(arg))) return -EFAULT;
    int ret = releaseintf(ps, ifnum);
    if (ret < 0) return ret;
    destroy_async_on_interface(ps, int(ifnum));
    return 0;
}

// Runs a request for one interface: unbinding its driver, binding one, or passing the code on to
// the driver. The size and direction of the argument are read from the ioctl code itself, and the
// driver works on a kernel copy.
int proc_ioctl(usbfs_opener* ps, void* arg) {
    usbdevfs_ioctl ctl;
    if (copy_from_user(&ctl, arg, sizeof ctl)) return -EFAULT;
    const unsigned code = unsigned(ctl.ioctl_code);
    // The size field is 13 bits wide, so the buffer is at most 8191 bytes. A size of 0 means no
    // argument, and the driver is then given null.
    const unsigned size = (code >> 16) & 0x1fff;
    void* buf = nullptr;
    if (size) {
        buf = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
        if (!buf) return -ENOMEM;
        if (code & IOC_WRITE_BIT) {
            if (copy_from_user(buf, user_ptr(ctl.data), size)) {
                kfree(buf);
                return -EFAULT;
            }
        } else {
            // A code that brings no data in gets a zeroed buffer, so that bytes the driver does
            // not fill in reach the user as zeros.
            memset(buf, 0, size);
        }
    }
    usb_device* dev = ps->dev;
    usb_interface* intf = nullptr;
    int retval;
    if (!connected(ps))
        retval = -ENODEV;
    else if (dev->state != USB_STATE_CONFIGURED)
        retval = -EHOSTUNREACH;
    else if (!(intf = usb_ifnum_to_if(dev, unsigned(ctl.ifno))))
        retval = -EINVAL;
    else if (code == USBDEVFS_UNBIND_DRIVER) {
        if (intf->dev.driver) {
            usb_driver* driver = to_usb_driver(intf->dev.driver);
            dev_dbg(&intf->dev, "disconnect by usbfs\n");
            usb_driver_release_interface(driver, intf);
            retval = 0;
        } else {
            retval = -ENODATA;
        }
    } else if (code == USBDEVFS_BIND_DRIVER) {
        if (intf->dev.driver) {
            retval = -EBUSY;
        } else {
            retval = device_attach(&intf->dev);
            // device_attach answers 1 when a driver was bound and 0 when none fitted; both count
            // as success here.
            if (retval > 0) retval = 0;
        }
    } else {
        usb_driver* driver = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
        if (!driver || !driver->unlocked_ioctl) {
            retval = -ENOTTY;
        } else {
            retval = driver->unlocked_ioctl(intf, code, buf);
            if (retval == -ENOIOCTLCMD) retval = -ENOTTY;
        }
    }
    // Results go back only after success and only if the code has its read bit set.
    if (retval >= 0 && (code & IOC_READ_BIT) && size && copy_to_user(user_ptr(ctl.data), buf, size)) retval = -EFAULT;
    kfree(buf);
    return retval;
}

int proc_claim_port(usbfs_opener* ps, void* arg) {
    unsigned portnum;
    if (get_user(portnum, static_cast<unsigned*>(arg))) return -EFAULT;
    int rc = usb_hub_claim_port(ps->dev, portnum, ps);
    if (rc == 0) snoop(&ps->dev->dev, "port %d claimed by process %d: %s\n", portnum, task_pid_vnr(current), current->comm);
    return rc;
}

int proc_release_port(usbfs_opener* ps, void* arg) {
    unsigned portnum;
    if (get_user(portnum, static_cast<unsigned*>(arg))) return -EFAULT;
    return usb_hub_release_port(ps->dev, portnum, ps);
}

int proc_get_capabilities(usbfs_opener* ps, void* arg) {
    // The last of these flags rests on usbdev_do_ioctl handling the reap commands before it tests
    // the connection.
    u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    if (!ps->dev->bus->no_stop_on_short) caps |= USBDEVFS_CAP_BULK_CONTINUATION;
    if (ps->dev->bus->sg_tablesize) caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
    return put_user(caps, static_cast<u32*>(arg)) ? -EFAULT : 0;
}

// Unbinds the present driver and claims the interface within one hold of the device lock, so
// another opener's ioctl cannot get in between. Depending on the flags, the name given must match
// the driver or must not; with no driver bound it goes straight to the claim.
int proc_disconnect_claim(usbfs_opener* ps, void* arg) {
    usbdevfs_disconnect_claim dc;
    if (copy_from_user(&dc, arg, sizeof dc)) return -EFAULT;
    usb_interface* intf = usb_ifnum_to_if(ps->dev, dc.interface);
    if (!intf) return -EINVAL;
    if (intf->dev.driver) {
        usb_driver* driver = to_usb_driver(intf->dev.driver);
        // The name comes from the user and may lack its terminator.
        dc.driver[sizeof dc.driver - 1] = 0;
        const bool same = strncmp(dc.driver, intf->dev.driver->name, sizeof dc.driver) == 0;
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !same) return -EBUSY;
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && same) return -EBUSY;
        dev_dbg(&intf->dev, "disconnect by usbfs\n");
        usb_driver_release_interface(driver, intf);
    }
    return claimintf(ps, dc.interface);
}

// The streams record: 1 to 30 endpoints of one interface, the first one's
// claimed on the way. Fills `eps` and the interface.
int parse_usbdevfs_streams(usbfs_opener* ps, void* arg, unsigned* num_streams, unsigned* num_eps,
                           usb_endpoint*** eps_out, usb_interface** intf_out) {
    usb_device* dev = ps->dev;
    usbdevfs_streams hdr;
    if (copy_from_user(&hdr, arg, sizeof hdr)) return -EFAULT;
    if (hdr.num_eps < 1 || hdr.num_eps > USB_MAXENDPOINTS) return -EINVAL;
    // The stream count matters only when allocating; for freeing the caller passes null and the
    // field is ignored.
    if (num_streams && (hdr.num_streams < 2 || hdr.num_streams > 65536)) return -EINVAL;
    auto* eps = static_cast<usb_endpoint**>(kmalloc(hdr.num_eps * sizeof(usb_endpoint*), GFP_KERNEL));
    if (!eps) return -ENOMEM;
    usb_interface* intf = nullptr;
    int ret = 0;
    for (unsigned i = 0; i < hdr.num_eps && !ret; ++i) {
        unsigned char ep;
        // The endpoint bytes follow directly after the fixed header in the user's record, one byte
        // each.
        if (get_user(ep, static_cast<unsigned char*>(arg) + sizeof hdr + i)) {
            ret = -EFAULT;
            break;
        }
        eps[i] = ep_to_host_endpoint(dev, ep);
        if (!eps[i]) {
            ret = -EINVAL;
            break;
        }
        const int ifnum = findintfep(dev, ep);
        if (ifnum < 0) {
            ret = ifnum;
            break;
        }
        if (i == 0) {
            ret = checkintf(ps, unsigned(ifnum));
            if (!ret) intf = usb_ifnum_to_if(dev, unsigned(ifnum));
            if (!ret && !intf) ret = -ENOENT;
        } else if (!intf || unsigned(ifnum) != intf->altsetting[0].desc.bInterfaceNumber) {
            ret = -EINVAL;
        }
    }
    if (ret) {
        kfree(eps);
        return ret;
    }
    if (num_streams) *num_streams = hdr.num_streams;
    *num_eps = hdr.num_eps;
    *eps_out = eps;
    *intf_out = intf;
    return 0;
}

int proc_streams(usbfs_opener* ps, void* arg, bool alloc) {
    unsigned num_streams = 0, num_eps;
    usb_endpoint** eps;
    usb_interface* intf;
    int ret = parse_usbdevfs_streams(ps, arg, alloc ? &num_streams : nullptr, &num_eps, &eps, &intf);
    if (ret) return ret;
    // URBs in flight were submitted under the old stream layout and are killed before it changes.
    destroy_async_on_interface(ps, intf->altsetting[0].desc.bInterfaceNumber);
    ret = alloc ? usb_alloc_streams(intf, eps, num_eps, num_streams, GFP_KERNEL)
                : usb_free_streams(intf, eps, num_eps, GFP_KERNEL);
    kfree(eps);
    return ret;
}

const char* snoop_word(unsigned cmd) {
    switch (cmd) {
    case USBDEVFS_CONTROL: return "CONTROL";
    case USBDEVFS_BULK: return "BULK";
    case USBDEVFS_RESETEP: return "RESETEP";
    case USBDEVFS_SETINTERFACE: return "SETINTERFACE";
    case USBDEVFS_SETCONFIGURATION: return "SETCONFIGURATION";
    case USBDEVFS_GETDRIVER: return "GETDRIVER";
    case USBDEVFS_SUBMITURB: return "SUBMITURB";
    case USBDEVFS_DISCARDURB: return "DISCARDURB";
    case USBDEVFS_REAPURB: return "REAPURB";
    case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
    case USBDEVFS_DISCSIGNAL: return "DISCSIGNAL";
    case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
    case USBDEVFS_CONNECTINFO: return "CONNECTINFO";
    case USBDEVFS_IOCTL: return "IOCTL";
    case USBDEVFS_RESET: return "RESET";
    case USBDEVFS_CLEAR_HALT: return "CLEAR_HALT";
    case USBDEVFS_CLAIM_PORT: return "CLAIM_PORT";
    case USBDEVFS_RELEASE_PORT: return "RELEASE_PORT";
    default: return nullptr;
    }
}

long usbdev_do_ioctl(file* f, unsigned cmd, void* p) {
    auto* ps = static_cast<usbfs_opener*>(f->private_data);
    usb_device* dev = ps->dev;
    // Write access is required for every command, even those that only report something.
    if (!(f->f_mode & FMODE_WRITE)) return -EPERM;
    usb_lock_device(dev);
    if (const char* word = snoop_word(cmd)) snoop(&dev->dev, "%s: %s\n", "usbdev_do_ioctl", word);
    long ret;
    // Completed URBs can still be reaped once the device is gone.
    if (cmd == USBDEVFS_REAPURB) {
        // Reaping may sleep for long; reap_as lets go of the device lock while it does and takes
        // it back before returning, so the unlock at the end stays balanced.
        ret = proc_reapurb(ps, p);
    } else if (cmd == USBDEVFS_REAPURBNDELAY) {
        ret = proc_reapurbnonblock(ps, p);
    } else if (!connected(ps)) {
        usb_unlock_device(dev);
        return -ENODEV;
    } else {
        bool modifies = false;
        switch (cmd) {
        case USBDEVFS_CONTROL: ret = proc_control(ps, p); modifies = true; break;
        case USBDEVFS_BULK: ret = proc_bulk(ps, p); modifies = true; break;
        case USBDEVFS_RESETEP: ret = proc_resetep(ps, p); modifies = true; break;
        case USBDEVFS_RESET: ret = usb_reset_device(dev); break;
        case USBDEVFS_CLEAR_HALT: ret = proc_clearhalt(ps, p); modifies = true; break;
        case USBDEVFS_GETDRIVER: ret = proc_getdriver(ps, p); break;
        case USBDEVFS_CONNECTINFO: ret = proc_connectinfo(ps, p); break;
        case USBDEVFS_SETINTERFACE: ret = proc_setintf(ps, p); break;
        case USBDEVFS_SETCONFIGURATION: ret = proc_setconfig(ps, p); break;
        case USBDEVFS_SUBMITURB: ret = proc_submiturb(ps, p); modifies = true; break;
        case USBDEVFS_DISCARDURB: ret = proc_unlinkurb(ps, p); break;
        case USBDEVFS_DISCSIGNAL: ret = proc_disconnectsignal(ps, p); break;
        case USBDEVFS_CLAIMINTERFACE: ret = proc_claiminterface(ps, p); break;
        case USBDEVFS_RELEASEINTERFACE: ret = proc_releaseinterface(ps, p); break;
        case USBDEVFS_IOCTL: ret = proc_ioctl(ps, p); break;
        case USBDEVFS_CLAIM_PORT: ret = proc_claim_port(ps, p); break;
        case USBDEVFS_RELEASE_PORT: ret = proc_release_port(ps, p); break;
        case USBDEVFS_GET_CAPABILITIES: ret = proc_get_capabilities(ps, p); break;
        case USBDEVFS_UNBIND_AND_CLAIM: ret = proc_disconnect_claim(ps, p); break;
        case USBDEVFS_ALLOC_STREAMS: ret = proc_streams(ps, p, true); break;
        case USBDEVFS_FREE_STREAMS: ret = proc_streams(ps, p, false); break;
        default: ret = -ENOTTY;
        }
        // Commands marked as modifying count as writes to the file and set its mtime; any command
        // that succeeds sets the atime as well.
        if (ret >= 0 && modifies) file_inode(f)->i_mtime = current_kernel_time();
    }
    usb_unlock_device(dev);
    if (ret >= 0) file_inode(f)->i_atime = current_kernel_time();
    return ret;
}

long usbdev_ioctl(file* f, unsigned cmd, unsigned long arg) {
    return usbdev_do_ioctl(f, cmd, reinterpret_cast<void*>(arg));
}

constinit const file_operations usbdev_file_operations = {
    .llseek = usbdev_lseek,
    .read = usbdev_read,
    .poll = usbdev_poll,
    .unlocked_ioctl = usbdev_ioctl,
    .open = usbdev_open,
    .release = usbdev_release,
};

// The device is going: its openers are disconnected, their URBs killed,
// and whoever asked is told by signal, as the opener's credentials allow.
void usbdev_remove(usb_device* udev) {
    // Each round unlinks the first opener, so the loop ends when the list is empty. The openers
    // themselves are not freed: their files are still open, and usbdev_release does that later.
    while (!list_empty(&udev->filelist)) {
        usbfs_opener* ps = list_first_entry(&udev->filelist, usbfs_opener, list);
        destroy_all_async(ps);
        wake_up_all(&ps->wait);
        list_del_init(&ps->list);
        // Sent after the opener was unlinked, so a program that reacts to the signal already finds
        // its requests answered with -ENODEV. si_addr carries the context value that it
        // registered.
        if (ps->discsignr) {
            siginfo sinfo;
            memset(&sinfo, 0, sizeof sinfo);
            sinfo.si_signo = int(ps->discsignr);
            sinfo.si_errno = EPIPE;
            sinfo.si_code = SI_ASYNCIO;
            sinfo.si_addr = ps->disccontext;
            kill_pid_info_as_cred(int(ps->discsignr), &sinfo, ps->disc_pid, ps->creds, ps->secid);
        }
    }
}

int usbdev_notify(notifier*, unsigned long action, void* dev) {
    if (action == USB_DEVICE_REMOVE) usbdev_remove(static_cast<usb_device*>(dev));
    return NOTIFY_OK;
}

constinit notifier usbdev_nb = {.notifier_call = usbdev_notify};
constinit cdev usb_device_cdev;

}  // namespace

// Each step that fails undoes the ones before it in reverse order, so an error leaves nothing
// registered.
int usb_devio_init() {
    int retval = register_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX, "usb_device");
    if (retval) {
        printk(KERN_ERR "Unable to register minors for usb_device\n");
        return retval;
    }
    cdev_init(&usb_device_cdev, &usbdev_file_operations);
    retval = cdev_add(&usb_device_cdev, MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
    if (retval) {
        printk(KERN_ERR "Unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
        unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
        return retval;
    }
    usb_register_notify(&usbdev_nb);
    retval = usb_register(&usbfs_driver);
    if (retval) {
        usb_unregister_notify(&usbdev_nb);
        cdev_del(&usb_device_cdev);
        unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
    }
    return retval;
}

// Undoes a successful usb_devio_init in reverse order, with the device numbers given back last.
void usb_devio_cleanup() {
    usb_deregister(&usbfs_driver);
    usb_unregister_notify(&usbdev_nb);
    cdev_del(&usb_device_cdev);
    unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
}
