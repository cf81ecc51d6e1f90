// The OHCI driver's debug files, one directory per controller under
// debugfs usb/ohci: "async" (the control and bulk lists with their TDs),
// "periodic" (the interrupt tree, one line per branch) and "registers".
// Each open builds its text once, at the first read, so that every read of
// one open sees the same snapshot.
#include <ulvek/debugfs.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>
#include <asm/bitops.h>
#include <asm/page.h>

#include "ohci.h"

// Turns a controller's in-memory lists and registers into text that user space reads through three
// read-only debugfs files. create_debug_files passes the ohci_host to each file; an open ties that
// host to one fill function in a debug_buffer, and the first read allocates a page, wraps it in a
// text_page and calls the fill. Later reads copy from the filled page and release frees it. The
// fill functions hold ohci->lock while they walk the driver's data. ohci_debug_root must be set
// before a controller is initialised, or it gets no files; ohci_hcd_mod_init sets it before
// registering the driver.
dentry* ohci_debug_root;

namespace {

// A text being built in one page; a line that does not fit is cut.
struct text_page {
    // Borrowed from debug_buffer::page, not owned here.
    char* buf;
    size_t size, len;
    __printf(2, 3) void add(const char* fmt, ...) {
        if (len >= size) return;
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, args);
        va_end(args);
        // vsnprintf returns the length the whole text would have had, not what it stored, so the
        // sum is capped. With 10 bytes left and a 25-byte line, len becomes size and later calls
        // return at once.
        if (n > 0) len = min(len + size_t(n), size);
    }
};

struct debug_buffer {
    ohci_host* ohci;
    // Chosen at open. It runs with the mutex held and takes ohci->lock itself.
    void (*fill)(ohci_host* ohci, text_page* out);
    ::mutex mutex;  // guards: page, count
    // Null until the first read; a count of 0 means no text has been built yet.
    char* page;
    size_t count;
};

// Callers print just the first character and the format adds the "s", giving "ls" or "fs".
const char* speed_char(u32 info) { return (info & ED_LOWSPEED) ? "l" : "f"; }
// Bits 11 and 12 hold the direction, and 2 means IN. Every other value prints "out", including the
// one that leaves the direction to the TDs, so a control endpoint shows "out" although its data
// may go both ways.
const char* dir_name(u32 info) { return ((info >> 11) & 3) == 2 ? "in" : "out"; }

// The caller holds ohci->lock. The driver hands over the list's tail, so the walk first goes back
// to the head; a null tail means an empty list.
void show_list(ohci_host* ohci, ohci_ed* tail, text_page* out) {
    if (!tail) return;
    ohci_ed* ed = tail;
    while (ed->ed_prev) ed = ed->ed_prev;  // the list's first ED
    for (; ed; ed = ed->ed_next) {
        // The controller can advance hwHeadP while this runs, as the lock stops only the driver.
        // One copy keeps the halt and toggle flags printed below from the same moment.
        u32 info = ed->hwINFO, head = ed->hwHeadP;
        // For example, an info word of 0x00401101 prints as dev1 ep2in max 64.
        out->add("ed/%p %cs dev%d ep%d%s max %d %08x%s%s %s", static_cast<void*>(ed), *speed_char(info),
                 int(info & 0x7f), int((info >> 7) & 0xf), dir_name(info), int((info >> 16) & 0x3ff), info,
                 (info & ED_SKIP) ? " s" : "", (head & ED_H) ? " H" : "", (head & ED_C) ? "DATA1" : "DATA0");
        ohci_td* td;
        list_for_each_entry(td, &ed->td_list, td_list) {
            u32 tdinfo = td->hwINFO, cbp = td->hwCBP;
            const char* pid;
            switch (tdinfo & TD_DP) {
            case TD_DP_SETUP: pid = "setup"; break;
            case TD_DP_OUT: pid = "out"; break;
            case TD_DP_IN: pid = "in"; break;
            default: pid = "(?)"; break;
            }
            // hwBE is the address of the last byte, not one past it, so a buffer from 0x1000 to
            // 0x103f counts 0x40 bytes. A zero hwCBP means that nothing is left to transfer and
            // prints 0.
            out->add("\n\ttd %p %s %d cc=%x urb %p (%08x)", static_cast<void*>(td), pid,
                     cbp ? int(td->hwBE + 1 - cbp) : 0, TD_CC_GET(tdinfo), static_cast<void*>(td->urb), tdinfo);
        }
        out->add("\n");
    }
    (void)ohci;
}

// Both lists are printed under one hold of the lock, so they belong to the same moment.
void fill_async(ohci_host* ohci, text_page* out) {
    spin_irqsave_guard g(&ohci->lock);
    show_list(ohci, ohci->ed_controltail, out);
    show_list(ohci, ohci->ed_bulktail, out);
}

// The 32 branches share EDs: different branches run into the same tail. The seen table lets an ED
// be described in full once and by interval and address after that.
void fill_periodic(ohci_host* ohci, text_page* out) {
    constexpr int kSeen = 64;
    // If this fails the text stays empty, the read returns end of file and the next read tries
    // again.
    auto** seen = static_cast<ohci_ed**>(kmalloc(kSeen * sizeof(ohci_ed*), GFP_ATOMIC));
    if (!seen) return;
    int seen_count = 0;
    out->add("size = %d\n", 32);
    spin_irqsave_guard g(&ohci->lock);
    for (int i = 0; i < 32; i++) {
        ohci_ed* ed = ohci->periodic[i];
        if (!ed) continue;
        out->add("%2d [%3d]:", i, ohci->load[i]);
        for (; ed; ed = ed->ed_next) {
            out->add(" ed%d/%p", ed->interval, static_cast<void*>(ed));
            int j = 0;
            while (j < seen_count && seen[j] != ed) j++;
            // What follows a shared ED was printed with it, so the rest of this branch is dropped.
            // With branch 0 as A, C and branch 1 as B, C, the second line describes B and ends
            // with C's short form.
            if (j < seen_count) break;  // shown in full on an earlier branch
            u32 info = ed->hwINFO;
            unsigned qlen = 0;
            for (list_link* l = ed->td_list.next; l != &ed->td_list; l = l->next) qlen++;
            out->add(" (%cs dev%d ep%d%s-%s qlen %u max %d %08x%s%s)", *speed_char(info), int(info & 0x7f),
                     int((info >> 7) & 0xf), dir_name(info), (info & ED_ISO) ? "iso" : "int", qlen,
                     int((info >> 16) & 0x3ff), info, (info & ED_SKIP) ? " K" : "", (ed->hwHeadP & ED_H) ? " H" : "");
            // Once the table is full, further EDs are still printed but not remembered, so they
            // may appear in full on several branches.
            if (seen_count < kSeen) seen[seen_count++] = ed;
        }
        out->add("\n");
    }
    // Released by hand so that the free runs with interrupts back on.
    g.unlock();
    kfree(seen);
}

const char* rh_state_name(ohci_rh_state s) {
    switch (s) {
    case OHCI_RH_HALTED: return "halted";
    case OHCI_RH_SUSPENDED: return "suspended";
    case OHCI_RH_RUNNING: return "running";
    }
    return "?";
}

// HCFS is a two-bit field, so the default can only be the suspend state.
const char* hcfs_name(u32 control) {
    switch (control & OHCI_CTRL_HCFS) {
    case OHCI_USB_RESET: return "reset";
    case OHCI_USB_RESUME: return "resume";
    case OHCI_USB_OPER: return "operational";
    default: return "suspend";
    }
}

// The status and enable registers share one bit layout, so the two lines can be compared bit by
// bit.
void show_intr(text_page* out, const char* label, u32 mask) {
    out->add("%s 0x%08x%s%s%s%s%s%s%s%s%s\n", label, mask, (mask & OHCI_INTR_MIE) ? " MIE" : "",
             (mask & OHCI_INTR_OC) ? " OC" : "", (mask & OHCI_INTR_RHSC) ? " RHSC" : "",
             (mask & OHCI_INTR_FNO) ? " FNO" : "", (mask & OHCI_INTR_UE) ? " UE" : "",
             (mask & OHCI_INTR_RD) ? " RD" : "", (mask & OHCI_INTR_SF) ? " SF" : "",
             (mask & OHCI_INTR_WDH) ? " WDH" : "", (mask & OHCI_INTR_SO) ? " SO" : "");
}

// The caller holds ohci->lock and has checked that the registers are accessible. Reading the
// interrupt status acknowledges nothing; that takes a write.
void show_status(ohci_host* ohci, text_page* out) {
    // The version is packed in nibbles: 0x110 prints as OHCI 1.0 with legacy support.
    u32 rev = ohci_readl(ohci, OHCI_REVISION);
    out->add("OHCI %d.%d, %s legacy support registers, rh state %s\n", int((rev >> 4) & 3), int(rev & 0xf),
             (rev & 0x100) ? "with" : "NO", rh_state_name(ohci->rh_state));
    u32 c = ohci_readl(ohci, OHCI_CONTROL);
    out->add("control 0x%03x%s%s%s HCFS=%s%s%s%s%s CBSR=%d\n", c, (c & OHCI_CTRL_RWE) ? " RWE" : "",
             (c & OHCI_CTRL_RWC) ? " RWC" : "", (c & OHCI_CTRL_IR) ? " IR" : "", hcfs_name(c),
             (c & OHCI_CTRL_BLE) ? " BLE" : "", (c & OHCI_CTRL_CLE) ? " CLE" : "", (c & OHCI_CTRL_IE) ? " IE" : "",
             (c & OHCI_CTRL_PLE) ? " PLE" : "", int(c & OHCI_CTRL_CBSR));
    u32 cs = ohci_readl(ohci, OHCI_CMDSTATUS);
    out->add("cmdstatus 0x%05x SOC=%d%s%s%s%s\n", cs, int((cs >> 16) & 3), (cs & OHCI_OCR) ? " OCR" : "",
             (cs & OHCI_BLF) ? " BLF" : "", (cs & OHCI_CLF) ? " CLF" : "", (cs & OHCI_HCR) ? " HCR" : "");
    show_intr(out, "intrstatus", ohci_readl(ohci, OHCI_INTRSTATUS));
    show_intr(out, "intrenable", ohci_readl(ohci, OHCI_INTRENABLE));
    static constexpr struct {
        const char* name;
        u32 reg;
    } kPointers[] = {
        {"ed_periodcurrent", OHCI_ED_PERIODCURRENT}, {"ed_controlhead", OHCI_ED_CONTROLHEAD},
        {"ed_controlcurrent", OHCI_ED_CONTROLCURRENT}, {"ed_bulkhead", OHCI_ED_BULKHEAD},
        {"ed_bulkcurrent", OHCI_ED_BULKCURRENT}, {"donehead", OHCI_DONEHEAD},
    };
    // Zero pointers are left out, so a missing line means a null register.
    for (const auto& p : kPointers)
        if (u32 v = ohci_readl(ohci, p.reg)) out->add("%s %08x\n", p.name, v);
}

void show_roothub(ohci_host* ohci, text_page* out) {
    // This can change driver state: roothub_a marks the root hub halted when the register reads as
    // all ones.
    u32 a = roothub_a(ohci);
    // POTPGT is printed raw, in units of 2 ms. NDP shows the hardware's port count, then in
    // brackets the count the driver uses, which also bounds the port loop below.
    out->add("roothub.a %08x POTPGT=%d%s%s%s%s%s NDP=%d(%d)\n", a, int(a >> 24), (a & RH_A_NOCP) ? " NOCP" : "",
             (a & RH_A_OCPM) ? " OCPM" : "", (a & RH_A_DT) ? " DT" : "", (a & RH_A_NPS) ? " NPS" : "",
             (a & RH_A_PSM) ? " PSM" : "", int(a & RH_A_NDP), ohci->num_ports);
    u32 b = ohci_readl(ohci, OHCI_RH_B);
    out->add("roothub.b %08x PPCM=%04x DR=%04x\n", b, (b >> 16) & 0xffff, b & 0xffff);
    u32 st = ohci_readl(ohci, OHCI_RH_STATUS);
    out->add("roothub.status %08x%s%s%s%s%s%s\n", st, (st & RH_HS_CRWE) ? " CRWE" : "", (st & RH_HS_OCIC) ? " OCIC" : "",
             (st & RH_HS_LPSC) ? " LPSC" : "", (st & RH_HS_DRWE) ? " DRWE" : "", (st & RH_HS_OCI) ? " OCI" : "",
             (st & RH_HS_LPS) ? " LPS" : "");
    for (int i = 0; i < ohci->num_ports; i++) {
        u32 ps = roothub_portstatus(ohci, i);
        out->add("roothub.portstatus [%d] 0x%08x%s%s%s%s%s%s%s%s%s%s%s%s\n", i, ps, (ps & RH_PS_PRSC) ? " PRSC" : "",
                 (ps & RH_PS_OCIC) ? " OCIC" : "", (ps & RH_PS_PSSC) ? " PSSC" : "", (ps & RH_PS_PESC) ? " PESC" : "",
                 (ps & RH_PS_CSC) ? " CSC" : "", (ps & RH_PS_LSDA) ? " LSDA" : "", (ps & RH_PS_PPS) ? " PPS" : "",
                 (ps & RH_PS_PRS) ? " PRS" : "", (ps & RH_PS_POCI) ? " POCI" : "", (ps & RH_PS_PSS) ? " PSS" : "",
                 (ps & RH_PS_PES) ? " PES" : "", (ps & RH_PS_CCS) ? " CCS" : "");
    }
}

void fill_registers(ohci_host* ohci, text_page* out) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    device* dev = hcd->self.controller;
    spin_irqsave_guard g(&ohci->lock);
    out->add("bus %s, device %s\n%s\n%s\n", dev->bus ? dev->bus->name : "", dev_name(dev), hcd->product_desc,
             "ohci_hcd");
    // Registers may not be touched while the flag is clear, so only the header above is printed.
    // The guard drops the lock on this return too.
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) {
        out->add("SUSPENDED (no register access)\n");
        return;
    }
    show_status(ohci, out);
    out->add("hcca frame 0x%04x\n", ohci_frame_no(ohci));
    u32 fi = ohci_readl(ohci, OHCI_FMINTERVAL);
    out->add("fmintvl 0x%08x %sFSMPS=0x%04x FI=0x%04x\n", fi, (fi & 0x80000000u) ? "FIT " : "",
             (fi >> 16) & 0xefff, fi & 0xffff);
    u32 fr = ohci_readl(ohci, OHCI_FMREMAINING);
    out->add("fmremaining 0x%08x %sFR=0x%04x\n", fr, (fr & 0x80000000u) ? "FRT " : "", fr & 0x3fff);
    out->add("periodicstart 0x%04x\n", ohci_readl(ohci, OHCI_PERIODICSTART) & 0x3fff);
    out->add("lsthresh 0x%04x\n", ohci_readl(ohci, OHCI_LSTHRESH) & 0x3fff);
    out->add("hub poll timer %s\n", test_bit(HCD_FLAG_POLL_RH, &hcd->flags) ? "ON" : "off");
    show_roothub(ohci, out);
}

int debug_open(inode* ino, file* f, void (*fill)(ohci_host*, text_page*)) {
    // Zeroed memory matters: a null page and a zero count are what make the first read build the
    // text.
    auto* buf = static_cast<debug_buffer*>(kzalloc(sizeof(debug_buffer), GFP_KERNEL));
    if (!buf) return -ENOMEM;
    buf->ohci = static_cast<ohci_host*>(ino->i_private);
    buf->fill = fill;
    mutex_init(&buf->mutex);
    f->private_data = buf;
    return 0;
}

int debug_async_open(inode* ino, file* f) { return debug_open(ino, f, fill_async); }
int debug_periodic_open(inode* ino, file* f) { return debug_open(ino, f, fill_periodic); }
int debug_registers_open(inode* ino, file* f) { return debug_open(ino, f, fill_registers); }

ssize_t debug_output(file* f, char* ubuf, size_t count, loff_t* ppos) {
    auto* buf = static_cast<debug_buffer*>(f->private_data);
    // Threads sharing one open file could otherwise both allocate the page or fill it at the same
    // time.
    mutex_guard guard(&buf->mutex);
    // The count is tested rather than the page, so a fill that produced nothing is repeated on the
    // next read, reusing the page.
    if (!buf->count) {
        if (!buf->page) {
            buf->page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
            if (!buf->page) return -ENOMEM;
        }
        text_page out = {buf->page, PAGE_SIZE, 0};
        buf->fill(buf->ohci, &out);
        buf->count = out.len;
    }
    // Copies from *ppos onwards and returns 0 at the end of the text, so small reads walk through
    // the same snapshot.
    return simple_read_from_buffer(ubuf, count, ppos, buf->page, buf->count);
}

// The page is null if the file was never read, which kfree accepts.
int debug_close(inode*, file* f) {
    auto* buf = static_cast<debug_buffer*>(f->private_data);
    kfree(buf->page);
    kfree(buf);
    return 0;
}

constexpr file_operations debug_async_fops = {
    .owner = nullptr, .read = debug_output, .open = debug_async_open, .release = debug_close};
constexpr file_operations debug_periodic_fops = {
    .owner = nullptr, .read = debug_output, .open = debug_periodic_open, .release = debug_close};
constexpr file_operations debug_registers_fops = {
    .owner = nullptr, .read = debug_output, .open = debug_registers_open, .release = debug_close};

}  // namespace

void create_debug_files(ohci_host* ohci) {
    // Does nothing when the directory already exists, so a repeated call makes no second set.
    if (!ohci_debug_root || ohci->debug_dir) return;
    usb_hcd* hcd = ohci_to_hcd(ohci);
    dentry* dir = debugfs_create_dir(dev_name(hcd->self.controller), ohci_debug_root);
    // Failure is not reported, since the controller works without its debug files.
    if (IS_ERR_OR_NULL(dir)) return;
    ohci->debug_dir = dir;
    debugfs_create_file("async", 0444, dir, ohci, &debug_async_fops);
    debugfs_create_file("periodic", 0444, dir, ohci, &debug_periodic_fops);
    debugfs_create_file("registers", 0444, dir, ohci, &debug_registers_fops);
}

// Accepts a controller that never got a directory. Clearing the pointer lets create_debug_files
// run again after a stop.
void remove_debug_files(ohci_host* ohci) {
    debugfs_remove_recursive(ohci->debug_dir);
    ohci->debug_dir = nullptr;
}
