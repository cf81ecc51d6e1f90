// AHCI enclosure management: LED states sent per port-multiplier slot
// through the controller's message buffer, activity LEDs blinked by
// software while commands go out, and the raw SGPIO buffer for user space.
#include "ahci.h"

#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <asm/io.h>

#include <scsi/scsi_host.h>

#include "libata.h"

// Drives enclosure LEDs and message buffers for ports of an AHCI host. ahci_set_em_messages
// records where the buffer lies and sets the port flags on which the rest depends. LED words from
// sysfs, from the blink timer and from port resume go through the port's transmit_led_message
// operation, which remembers the last word per slot. Software blinking is a counter raised by
// ahci_sw_activity and sampled by a timer that stops itself when the counter stands still. The
// port lock guards the buffer and the blink state, and since the transmit function takes it,
// callers must not hold it.
bool ahci_em_messages = true;
EXPORT_SYMBOL(ahci_em_messages);
// Read-only at run time, because the value is consulted just once per controller, in
// ahci_set_em_messages.
module_param_prefixed(libahci, ahci_em_messages, ahci_em_messages, bool, 0444);

namespace {

ahci_host* hpriv_of(ata_port* ap) { return static_cast<ahci_host*>(ap->host->private_data); }
ahci_port* pp_of(ata_port* ap) { return static_cast<ahci_port*>(ap->private_data); }
u8* mmio_of(ata_port* ap) { return static_cast<u8*>(hpriv_of(ap)->mmio); }

// The slot of a link: its port-multiplier port (the host link's is 0).
u32 em_slot(const ata_link* link) {
    // The host link gets slot 0 whatever its pmp field holds.
    return sata_pmp_attached(link->ap) && !ata_is_host_link(link) ? u32(link->pmp) : 0;
}
// Returns null for a slot beyond the table, so callers have to check before use.
ahci_em_priv* em_of(ata_link* link) {
    u32 slot = em_slot(link);
    return slot < EM_MAX_SLOTS ? &pp_of(link->ap)->em_priv[slot] : nullptr;
}

// The LED word for a slot: its LED fields, the port and the slot.
u32 em_slot_message(const ata_link* link, u32 led_state) {
    // The low 16 bits are rebuilt from the link: port 2 with slot 3 gives 0x0302 there, under the
    // untouched LED fields.
    return (led_state & ~0xffffu) | link->ap->port_no | em_slot(link) << 8;
}

// Timer callback; data is the slot's ahci_em_priv, whose link ahci_init_sw_activity has set.
void ahci_sw_activity_blink(unsigned long data) {
    auto* emp = reinterpret_cast<ahci_em_priv*>(data);
    ata_link* link = emp->link;
    ata_port* ap = link->ap;
    u32 led_message = em_slot_message(link, u32(emp->led_state));
    {
        spin_irqsave_guard g(ap->lock);
        // A difference means at least one command went out since the last tick.
        if (emp->saved_activity != emp->activity) {
            // Still busy: toggle and look again in 100 ms.
            emp->saved_activity = emp->activity;
            // The word starts from the last one sent, so its activity field tells whether the LED
            // is lit now.
            bool was_on = led_message & EM_MSG_LED_VALUE_ACTIVITY;
            led_message &= ~EM_MSG_LED_VALUE_ACTIVITY;
            if (!was_on) led_message |= EM_MSG_LED_VALUE_ON;
            mod_timer(&emp->timer, jiffies + msecs_to_jiffies(100));
        } else {
            // Idle: the policy's resting state, and no more blinking.
            led_message &= ~EM_MSG_LED_VALUE_ACTIVITY;
            // The timer is not armed again on this path; the next ahci_sw_activity call starts it.
            if (emp->blink_policy == BLINK_ON_IDLE) led_message |= EM_MSG_LED_VALUE_ON;
        }
    }
    // Sent after the guard's scope ends, because transmitting takes the same lock.
    ignore_result(ap->ops->transmit_led_message(ap, led_message, 4));
}

void ahci_init_sw_activity(ata_link* link) {
    ahci_em_priv* emp = em_of(link);
    if (!emp) return;
    // A set link means the timer was set up before. It must be stopped, and its callback finished,
    // before setup_timer overwrites it.
    if (emp->link) del_timer_sync(&emp->timer);
    emp->saved_activity = emp->activity = 0;
    emp->link = link;
    setup_timer(&emp->timer, ahci_sw_activity_blink, reinterpret_cast<unsigned long>(emp));
    // A policy chosen before the port slept takes effect again here.
    if (emp->blink_policy) link->flags |= ATA_LFLAG_SW_ACTIVITY;
}

}  // namespace

void ahci_set_em_messages(ahci_host* hpriv, ata_port_info* pi) {
    if (!ahci_em_messages || !(hpriv->cap & HOST_CAP_EMS)) return;
    u8* mmio = static_cast<u8*>(hpriv->mmio);
    u32 em_loc = readl(mmio + HOST_EM_LOC);
    u32 em_ctl = readl(mmio + HOST_EM_CTL);
    u32 messages = (em_ctl >> 16) & 0xf;
    // Without a supported message type the port gets no enclosure flag, and the rest of this code
    // leaves the hardware alone.
    if (!messages) return;
    // The register counts in four-byte words, offset in the upper half and size in the low byte:
    // 0x01000002 gives offset 0x400 and 8 bytes.
    hpriv->em_loc = (em_loc >> 16) * 4;
    hpriv->em_buf_sz = (em_loc & 0xff) * 4;
    hpriv->em_msg_type = messages;
    pi->flags |= ATA_FLAG_EM;
    // With EM_CTL_ALHD set the hardware drives the activity LED itself, so software blinking is
    // not offered.
    if (!(em_ctl & EM_CTL_ALHD)) pi->flags |= ATA_FLAG_SW_ACTIVITY;
}
EXPORT_SYMBOL(ahci_set_em_messages);

int ahci_reset_em(ata_host* host) {
    u8* mmio = static_cast<u8*>(static_cast<ahci_host*>(host->private_data)->mmio);
    u32 em_ctl = readl(mmio + HOST_EM_CTL);
    // A message or reset still under way must finish first; ahci_platform_init_host ignores the
    // refusal.
    if (em_ctl & (EM_CTL_TM | EM_CTL_RST)) return -EINVAL;
    writel(em_ctl | EM_CTL_RST, mmio + HOST_EM_CTL);
    return 0;
}
EXPORT_SYMBOL(ahci_reset_em);

// Must be called without the port lock. It returns size on success, so a sysfs store counts its
// whole input as consumed, and -EBUSY when the caller may try again.
long ahci_transmit_led_message(ata_port* ap, u32 state, long size) {
    ahci_host* hpriv = hpriv_of(ap);
    u8* mmio = mmio_of(ap);
    u32 slot = (state & EM_MSG_LED_PMP_SLOT) >> 8;
    if (slot >= EM_MAX_SLOTS) return -EINVAL;
    spin_irqsave_guard g(ap->lock);
    // The controller is still sending the last message.
    u32 em_ctl = readl(mmio + HOST_EM_CTL);
    if (em_ctl & EM_CTL_TM) return -EBUSY;
    if (hpriv->em_msg_type & EM_MSG_TYPE_LED) {
        u8* buf = mmio + hpriv->em_loc;
        writel(0x400, buf);  // header: four bytes of LED data
        // The port field is replaced by this port's own number, so a word written from user space
        // cannot address another port's LEDs.
        writel((state & ~EM_MSG_LED_HBA_PORT) | ap->port_no, buf + 4);
        // The transmit bit starts the sending, so the buffer has to be complete before it is set.
        writel(em_ctl | EM_CTL_TM, mmio + HOST_EM_CTL);
    }
    // Stored even if the controller takes no LED messages; ahci_led_show and ahci_port_resume_em
    // read it back.
    pp_of(ap)->em_priv[slot].led_state = state;
    return size;
}

long ahci_led_show(ata_port* ap, char* buf) {
    long len = 0;
    ata_for_each_edge_link(link, ap) {
        // scnprintf returns what it really wrote, so len stays within the page.
        if (ahci_em_priv* emp = em_of(link)) len += scnprintf(buf + len, PAGE_SIZE - size_t(len), "%lx\n", emp->led_state);
    }
    return len;
}

long ahci_led_store(ata_port* ap, const char* buf, size_t size) {
    unsigned int state;
    if (kstrtouint(buf, 0, &state)) return -EINVAL;
    u32 slot = (state & EM_MSG_LED_PMP_SLOT) >> 8;
    // Checked here as well as in the transmit function, because the slot indexes em_priv before
    // that is called.
    if (slot >= EM_MAX_SLOTS) return -EINVAL;
    // A slot blinked by software keeps its activity LED to itself.
    if (pp_of(ap)->em_priv[slot].blink_policy) state &= ~EM_MSG_LED_VALUE_ACTIVITY;
    return ap->ops->transmit_led_message(ap, state, long(size));
}

long ahci_activity_show(ata_device* dev, char* buf) {
    ahci_em_priv* emp = em_of(dev->link);
    return emp ? snprintf(buf, PAGE_SIZE, "%d\n", emp->blink_policy) : -EINVAL;
}

long ahci_activity_store(ata_device* dev, int val) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    ahci_em_priv* emp = em_of(link);
    if (!emp) return -EINVAL;
    // Starts from the last word with the activity field cleared, which is the dark state sent for
    // BLINK_OFF.
    u32 msg = em_slot_message(link, u32(emp->led_state) & ~EM_MSG_LED_VALUE_ACTIVITY);
    {
        spin_irqsave_guard g(ap->lock);
        // Clearing the flag keeps ahci_sw_activity from starting the timer. The lock is dropped
        // before transmitting, which takes it again.
        if (val == BLINK_OFF) link->flags &= ~ATA_LFLAG_SW_ACTIVITY;
        else link->flags |= ATA_LFLAG_SW_ACTIVITY;
    }
    // Values other than these two send nothing here; the LED changes with the next command.
    if (val == BLINK_OFF) ignore_result(ap->ops->transmit_led_message(ap, msg, 4));
    else if (val == BLINK_ON_IDLE) ignore_result(ap->ops->transmit_led_message(ap, msg | EM_MSG_LED_VALUE_ON, 4));
    emp->blink_policy = val;
    return 0;
}

// Called with the port lock held as a command goes out.
void ahci_sw_activity(ata_link* link) {
    if (!(link->flags & ATA_LFLAG_SW_ACTIVITY)) return;
    ahci_em_priv* emp = em_of(link);
    if (!emp) return;
    emp->activity++;
    // A pending timer is left alone, or a steady stream of commands would keep pushing the blink
    // into the future.
    if (!timer_pending(&emp->timer)) mod_timer(&emp->timer, jiffies + msecs_to_jiffies(10));
}

// A waking port gets its LEDs back; the controller may still be busy
// with another port's message, so each is tried a few times.
void ahci_port_resume_em(ata_port* ap) {
    if (ap->flags & ATA_FLAG_EM) {
        ata_for_each_edge_link(link, ap) {
            ahci_em_priv* emp = em_of(link);
            if (!emp) continue;
            for (int i = 0; i < 5; i++) {
                // Any result but -EBUSY ends the tries. The loop sleeps between them, so no
                // spinlock may be held here.
                if (ap->ops->transmit_led_message(ap, u32(emp->led_state), 4) != -EBUSY) break;
                ata_msleep(ap, 1);
            }
        }
    }
    if (ap->flags & ATA_FLAG_SW_ACTIVITY) {
        // Runs after the LED words are restored, and sets up the timers that ahci_sw_activity
        // relies on.
        ata_for_each_edge_link(link, ap) ahci_init_sw_activity(link);
    }
}

// ---------------------------------------------------------------- attributes

namespace {

ata_port* port_of_attr(device* dev) { return ata_shost_dev_port(dev); }

// The SGPIO buffer: what the enclosure answered, four bytes a word.
long ahci_read_em_buffer(device* dev, device_attr*, char* buf) {
    ata_port* ap = port_of_attr(dev);
    ahci_host* hpriv = hpriv_of(ap);
    u8* mmio = mmio_of(ap);
    spin_irqsave_guard g(ap->lock);
    u32 em_ctl = readl(mmio + HOST_EM_CTL);
    // A controller that can just transmit has no answer to read, and raw data is offered for SGPIO
    // alone.
    if (!(ap->flags & ATA_FLAG_EM) || (em_ctl & EM_CTL_XMT) || !(hpriv->em_msg_type & EM_MSG_TYPE_SGPIO))
        return -EINVAL;
    // No message has been received yet, so the reader may come back later.
    if (!(em_ctl & EM_CTL_MR)) return -EAGAIN;
    u8* em_mmio = mmio + hpriv->em_loc;
    // Without a single shared buffer the receive half follows the transmit half: at offset 0x400
    // with 8 bytes, reading starts at 0x408.
    if (!(em_ctl & EM_CTL_SMB)) em_mmio += hpriv->em_buf_sz;
    size_t count = hpriv->em_buf_sz;
    // A sysfs read has one page to fill, so a larger buffer is cut short with a rate-limited
    // warning.
    if (count > PAGE_SIZE) {
        if (__printk_ratelimit(__func__))
            ata_port_warn(ap, "EM read buffer size too large: buffer size %u, page size %lu\n", hpriv->em_buf_sz,
                          PAGE_SIZE);
        count = PAGE_SIZE;
    }
    size_t i;
    for (i = 0; i + 4 <= count; i += 4) {
        u32 msg = readl(em_mmio + i);
        // Low byte first, whatever the CPU's byte order: 0x44332211 becomes 11 22 33 44.
        for (int b = 0; b < 4; b++) buf[i + b] = char(msg >> (8 * b));
    }
    return long(i);
}

long ahci_store_em_buffer(device* dev, device_attr*, const char* buf, size_t size) {
    ata_port* ap = port_of_attr(dev);
    ahci_host* hpriv = hpriv_of(ap);
    u8* mmio = mmio_of(ap);
    // The hardware buffer is written in whole words, so the input must be a multiple of four and
    // fit the transmit area.
    if (!(ap->flags & ATA_FLAG_EM) || !(hpriv->em_msg_type & EM_MSG_TYPE_SGPIO) || size % 4 ||
        size > hpriv->em_buf_sz)
        return -EINVAL;
    spin_irqsave_guard g(ap->lock);
    u32 em_ctl = readl(mmio + HOST_EM_CTL);
    if (em_ctl & EM_CTL_TM) return -EBUSY;
    u8* em_mmio = mmio + hpriv->em_loc;
    for (size_t i = 0; i < size; i += 4) {
        const u8* b = reinterpret_cast<const u8*>(buf + i);
        // Read as unsigned bytes, since a signed char of 0x80 or more would spread ones over the
        // upper bytes.
        writel(u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24, em_mmio + i);
    }
    writel(em_ctl | EM_CTL_TM, mmio + HOST_EM_CTL);
    return long(size);
}

// Reads the register directly, so it lists what the controller reports even when enclosure
// messages are turned off by the module parameter.
long show_em_message_supported(device* dev, device_attr*, char* buf) {
    u32 em_ctl = readl(mmio_of(port_of_attr(dev)) + HOST_EM_CTL);
    return snprintf(buf, PAGE_SIZE, "%s%s%s%s\n", em_ctl & EM_CTL_LED ? "led " : "",
                    em_ctl & EM_CTL_SAFTE ? "saf-te " : "", em_ctl & EM_CTL_SES ? "ses-2 " : "",
                    em_ctl & EM_CTL_SGPIO ? "sgpio " : "");
}

long show_ahci_host_caps(device* dev, device_attr*, char* buf) {
    // Shows the capabilities after the quirks were applied, which may differ from the register.
    return snprintf(buf, PAGE_SIZE, "%x\n", hpriv_of(port_of_attr(dev))->cap);
}
long show_ahci_host_cap2(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%x\n", hpriv_of(port_of_attr(dev))->cap2);
}
long show_ahci_host_version(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%x\n", readl(mmio_of(port_of_attr(dev)) + HOST_VERSION));
}

}  // namespace

constinit const device_attr dev_attr_em_buffer = {{"em_buffer", 0644}, ahci_read_em_buffer, ahci_store_em_buffer};
constinit const device_attr dev_attr_em_message_supported = {
    {"em_message_supported", 0444}, show_em_message_supported, nullptr};
constinit const device_attr dev_attr_ahci_host_caps = {{"ahci_host_caps", 0444}, show_ahci_host_caps, nullptr};
constinit const device_attr dev_attr_ahci_host_cap2 = {{"ahci_host_cap2", 0444}, show_ahci_host_cap2, nullptr};
constinit const device_attr dev_attr_ahci_host_version = {
    {"ahci_host_version", 0444}, show_ahci_host_version, nullptr};
