// The PHY state machine: once a second each attached PHY's link is read
// and followed (autonegotiation with its time-out, forced modes, halting
// and resuming), the MAC's link callback and the device's carrier follow
// it; PHY interrupts, the ethtool and MII register requests, and
// energy-efficient Ethernet through indirect clause-45 registers.
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/mii.h>
#include <ulvek/netdevice.h>
#include <ulvek/phy.h>
#include <ulvek/printk.h>
#include <ulvek/workqueue.h>

namespace {

// Two work items drive a PHY: state_queue runs phy_state_machine, which queues itself again, and
// phy_queue runs phy_change after an interrupt. phy_state_step decides under phydev->lock and
// hands negotiation, suspend and resume back to its caller, to be done once the lock is free.
// Requests from ethtool and ioctl change the wanted mode and then go through phy_start_aneg, which
// also selects the next state. Mode lookups, including those for energy-efficient Ethernet, share
// one ordered table. phy_init_work has to run before either item is queued.
struct phy_setting {
    int speed;
    int duplex;
    u32 setting;
};

constexpr u32 SUPPORTED_2500baseX_Full = 1u << 15, SUPPORTED_1000baseKX_Full = 1u << 17,
              SUPPORTED_10000baseKX4_Full = 1u << 18, SUPPORTED_10000baseKR_Full = 1u << 19;

// Searched in order: fastest first, full duplex before half.
constexpr phy_setting settings[] = {
    {10000, DUPLEX_FULL, SUPPORTED_10000baseKR_Full}, {10000, DUPLEX_FULL, SUPPORTED_10000baseKX4_Full},
    {10000, DUPLEX_FULL, SUPPORTED_10000baseT_Full},  {2500, DUPLEX_FULL, SUPPORTED_2500baseX_Full},
    {1000, DUPLEX_FULL, SUPPORTED_1000baseKX_Full},   {1000, DUPLEX_FULL, SUPPORTED_1000baseT_Full},
    {1000, DUPLEX_HALF, SUPPORTED_1000baseT_Half},    {100, DUPLEX_FULL, SUPPORTED_100baseT_Full},
    {100, DUPLEX_HALF, SUPPORTED_100baseT_Half},      {10, DUPLEX_FULL, SUPPORTED_10baseT_Full},
    {10, DUPLEX_HALF, SUPPORTED_10baseT_Half},
};
constexpr unsigned MAX_NUM_SETTINGS = sizeof settings / sizeof settings[0];

// Returns the first row with this speed and duplex, so where several rows share a mode the search
// by features can still move on to the others. An unknown pair yields the last row, 10 half: 1000
// full gives row 4, 1234 full gives row 10.
unsigned phy_find_setting(int speed, int duplex) {
    unsigned idx = 0;
    while (idx < MAX_NUM_SETTINGS && (settings[idx].speed != speed || settings[idx].duplex != duplex)) idx++;
    return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

// Walks down from idx to the first row present in features. When none is left it returns the last
// row even though features lacks it, so a caller who needs a real match has to check for one.
unsigned phy_find_valid(unsigned idx, u32 features) {
    while (idx < MAX_NUM_SETTINGS && !(settings[idx].setting & features)) idx++;
    return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

// Forcing a mode the PHY lacks takes the next slower one it has.
void phy_sanitize_settings(phy_device* phydev) {
    // Example: 1000 full on a PHY that supports only the 100 and 10 modes starts at row 4 and
    // stops at row 7, giving 100 full.
    unsigned idx = phy_find_valid(phy_find_setting(phydev->speed, phydev->duplex), phydev->supported);
    phydev->speed = settings[idx].speed;
    phydev->duplex = settings[idx].duplex;
}

// False for the two special values that stand for no usable line; the state machine then has to
// poll, or be told of changes some other way.
bool phy_interrupt_is_valid(const phy_device* phydev) {
    return phydev->irq != PHY_POLL && phydev->irq != PHY_IGNORE_INTERRUPT;
}

const char* phy_speed_to_str(int speed) {
    switch (speed) {
    case 10: return "10Mbps";
    case 100: return "100Mbps";
    case 1000: return "1Gbps";
    case 2500: return "2.5Gbps";
    case 10000: return "10Gbps";
    case -1: return "Unknown";
    default: return "Unsupported (update phy)";
    }
}

// A driver hook takes precedence over the generic check. Callers read a negative result as an
// error, zero as still negotiating and a positive one as done.
int phy_aneg_done(phy_device* phydev) {
    if (phydev->drv->aneg_done) return phydev->drv->aneg_done(phydev);
    return genphy_aneg_done(phydev);
}

int phy_read_status(phy_device* phydev) { return phydev->drv->read_status(phydev); }

int phy_config_interrupt(phy_device* phydev, u32 interrupts) {
    // Recorded before the hook is called, because config_intr receives only the phydev and not the
    // wanted setting.
    phydev->interrupts = interrupts;
    return phydev->drv->config_intr ? phydev->drv->config_intr(phydev) : 0;
}

int phy_clear_interrupt(phy_device* phydev) {
    return phydev->drv->ack_interrupt ? phydev->drv->ack_interrupt(phydev) : 0;
}

int phy_enable_interrupts(phy_device* phydev) {
    // Stale events are acknowledged before enabling, so an old one does not raise the line at
    // once.
    int err = phy_clear_interrupt(phydev);
    if (err < 0) return err;
    return phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
}

int phy_disable_interrupts(phy_device* phydev) {
    // The source is turned off before the acknowledge, so no new event can slip in behind it.
    int err = phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
    if (err) return err;
    return phy_clear_interrupt(phydev);
}

// Carrier and callback for a status just read: RUNNING or NOLINK.
void phy_report_link(phy_device* phydev) {
    if (phydev->link) {
        phydev->state = PHY_RUNNING;
        if (phydev->attached_dev) netif_carrier_on(phydev->attached_dev);
    } else {
        phydev->state = PHY_NOLINK;
        if (phydev->attached_dev) netif_carrier_off(phydev->attached_dev);
    }
    if (phydev->adjust_link) phydev->adjust_link(phydev->attached_dev);
}

// With autonegotiation on and not yet done: back to AN with a fresh
// time-out (1). 0 when the link may be reported, or a read error.
int phy_wait_for_aneg(phy_device* phydev) {
    if (phydev->autoneg != AUTONEG_ENABLE) return 0;
    int done = phy_aneg_done(phydev);
    if (done < 0) return done;
    if (done) return 0;
    phydev->state = PHY_AN;
    phydev->link_timeout = PHY_AN_TIMEOUT;
    return 1;
}

void phy_queue_machine(phy_device* phydev, unsigned long delay) {
    // Queuing work that is already pending has no effect and keeps the old delay, so a caller who
    // wants an earlier run must cancel first.
    queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, delay);
}

irqreturn_t phy_interrupt(int, void* cookie) {
    auto* phydev = static_cast<phy_device*>(cookie);
    if (phydev->state == PHY_HALTED) return IRQ_RET_NONE;
    // The bus sleeps: the work reads the PHY, with the line held off
    // until then.
    disable_irq_nosync(unsigned(phydev->irq));
    // Counts disables that are not yet undone. phy_change gives one back for each run that reaches
    // enable_irq, and phy_stop_interrupts settles the rest.
    __atomic_add_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
    queue_work(system_power_efficient_wq, &phydev->phy_queue);
    return IRQ_RET_HANDLED;
}

void phy_change(work_item* work) {
    phy_device* phydev = container_of(work, phy_device, phy_queue);
    // The driver says the event was not from this PHY, so the line is simply opened again and the
    // state is left alone.
    if (phydev->drv->did_interrupt && !phydev->drv->did_interrupt(phydev)) {
        __atomic_sub_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
        enable_irq(unsigned(phydev->irq));
        return;
    }
    // On failure the line stays disabled and counted while the PHY is halted; phy_stop_interrupts
    // gives the count back later.
    if (phy_disable_interrupts(phydev)) goto phy_err;
    {
        mutex_guard g(&phydev->lock);
        // Only settled states move to PHY_CHANGELINK. A PHY that is negotiating or being forced
        // keeps its state, since those steps read the link anyway.
        if (phydev->state == PHY_RUNNING || phydev->state == PHY_NOLINK) phydev->state = PHY_CHANGELINK;
    }
    __atomic_sub_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
    enable_irq(unsigned(phydev->irq));
    // phy_stop may have halted the PHY since the lock was dropped, and then its interrupts must
    // stay off.
    if (phydev->state != PHY_HALTED && phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED)) {
        disable_irq(unsigned(phydev->irq));
        __atomic_add_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
        goto phy_err;
    }
    // Read the change now rather than at the next period.
    cancel_delayed_work_sync(&phydev->state_queue);
    phy_queue_machine(phydev, 0);
    return;

phy_err: {
    mutex_guard g(&phydev->lock);
    phydev->state = PHY_HALTED;
}
}

// One run of the state machine, under the PHY lock. Sets what is to be
// done once the lock is dropped.
int phy_state_step(phy_device* phydev, bool& needs_aneg, bool& do_suspend, bool& do_resume) {
    int err = 0;
    switch (phydev->state) {
    case PHY_DOWN:
    case PHY_STARTING:
    case PHY_READY:
    case PHY_PENDING:
        break;
    case PHY_UP:
        // The restart is only requested here, because phy_start_aneg takes phydev->lock, which is
        // already held.
        needs_aneg = true;
        phydev->link_timeout = PHY_AN_TIMEOUT;
        break;
    case PHY_AN:
        err = phy_read_status(phydev);
        if (err < 0) break;
        if (!phydev->link) {
            // Without a link there is nothing to negotiate, so this goes to PHY_NOLINK; the PHY
            // comes back through phy_wait_for_aneg when the link appears.
            phy_report_link(phydev);
            break;
        }
        err = phy_aneg_done(phydev);
        if (err < 0) break;
        if (err > 0) {
            err = 0;
            phy_report_link(phydev);
        } else if (0 == phydev->link_timeout--) {
            needs_aneg = true;
        }
        break;
    case PHY_NOLINK:
        err = phy_read_status(phydev);
        if (err) break;
        if (phydev->link) {
            // A new link may still be negotiating. In that case the helper has already moved the
            // state to PHY_AN, and carrier is not raised until a result exists.
            err = phy_wait_for_aneg(phydev);
            if (err < 0) break;
            if (!err) phy_report_link(phydev);
            err = 0;
        }
        break;
    case PHY_FORCING:
        // Only the link is read: speed and duplex were set by force, and there is no negotiated
        // result to fetch.
        err = genphy_update_link(phydev);
        if (err) break;
        if (phydev->link) {
            phydev->state = PHY_RUNNING;
            if (phydev->attached_dev) netif_carrier_on(phydev->attached_dev);
        } else if (0 == phydev->link_timeout--) {
            // Starts the attempt again in the same mode, since phy_sanitize_settings leaves a mode
            // the PHY supports unchanged.
            needs_aneg = true;
        }
        if (phydev->adjust_link) phydev->adjust_link(phydev->attached_dev);
        break;
    case PHY_RUNNING:
        // Only a polled PHY reads its status here; one with a line is
        // told of changes by its interrupt.
        if (!phy_interrupt_is_valid(phydev)) phydev->state = PHY_CHANGELINK;
        break;
    case PHY_CHANGELINK:
        err = phy_read_status(phydev);
        if (err) break;
        phy_report_link(phydev);
        // Enables the source again after the status was read; a driver without config_intr makes
        // this do nothing.
        if (phy_interrupt_is_valid(phydev)) err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
        break;
    case PHY_HALTED:
        // Clearing link makes this happen once: later runs in PHY_HALTED find it 0 and do nothing.
        // phy_stop relies on this step to drop the carrier and suspend the PHY.
        if (phydev->link) {
            phydev->link = 0;
            if (phydev->attached_dev) netif_carrier_off(phydev->attached_dev);
            if (phydev->adjust_link) phydev->adjust_link(phydev->attached_dev);
            do_suspend = true;
        }
        break;
    case PHY_RESUMING:
        err = phy_clear_interrupt(phydev);
        if (err) break;
        err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
        if (err) break;
        // A result of 1 means the state is now PHY_AN, and that state will report the link later.
        // A result of 0 means negotiation is finished or switched off, so the status can be read
        // right away.
        err = phy_wait_for_aneg(phydev);
        if (err < 0) break;
        do_resume = true;
        if (err) {
            err = 0;
            break;
        }
        err = phy_read_status(phydev);
        if (err) break;
        phy_report_link(phydev);
        do_resume = true;
        break;
    }
    return err;
}

}  // namespace

extern "C" {

// Applies the wanted mode through the driver and picks the state that waits for its result. It
// takes phydev->lock itself, so callers must not hold it.
int phy_start_aneg(phy_device* phydev) {
    mutex_guard g(&phydev->lock);
    if (phydev->autoneg == AUTONEG_DISABLE) phy_sanitize_settings(phydev);
    // The partner's abilities belong to the previous negotiation, so they are forgotten before a
    // new one begins.
    phydev->lp_advertising = 0;
    int err = phydev->drv->config_aneg(phydev);
    if (err < 0) return err;
    // A halted PHY stays halted: its new settings are programmed, but only phy_start may set it
    // going again.
    if (phydev->state != PHY_HALTED) {
        phydev->state = phydev->autoneg == AUTONEG_ENABLE ? PHY_AN : PHY_FORCING;
        phydev->link_timeout = phydev->autoneg == AUTONEG_ENABLE ? PHY_AN_TIMEOUT : PHY_FORCE_TIMEOUT;
    }
    return err;
}
EXPORT_SYMBOL(phy_start_aneg);

void phy_state_machine(work_item* work) {
    phy_device* phydev = container_of(to_delayed_work(work), phy_device, state_queue);
    bool needs_aneg = false, do_suspend = false, do_resume = false;
    int err;
    {
        mutex_guard g(&phydev->lock);
        if (phydev->drv && phydev->drv->link_change_notify) phydev->drv->link_change_notify(phydev);
        // With no driver bound no step is taken, yet the work still queues itself and so picks up
        // a driver bound later.
        err = phydev->drv ? phy_state_step(phydev, needs_aneg, do_suspend, do_resume) : 0;
    }
    // At most one action follows a run, and only after one without an error. The lock has been
    // released because phy_start_aneg takes it again.
    if (!err && needs_aneg) err = phy_start_aneg(phydev);
    else if (!err && do_suspend) phy_suspend(phydev);
    else if (!err && do_resume) phy_resume(phydev);
    if (err < 0) {
        mutex_guard g(&phydev->lock);
        // An error stops further register traffic. If the link was up, the next run handles
        // PHY_HALTED and takes the carrier down.
        phydev->state = PHY_HALTED;
    }
    // Queued in every state, halted ones included, so the work ends only when phy_stop_machine
    // cancels it.
    phy_queue_machine(phydev, PHY_STATE_TIME);
}

// Only changes the state; the machine acts on it at its next run. After phy_stop this leads
// through PHY_RESUMING, which enables interrupts again and resumes the PHY. A PHY in another
// state, such as one already running, is left as it is.
void phy_start(phy_device* phydev) {
    mutex_guard g(&phydev->lock);
    switch (phydev->state) {
    case PHY_STARTING: phydev->state = PHY_PENDING; break;
    case PHY_READY: phydev->state = PHY_UP; break;
    case PHY_HALTED: phydev->state = PHY_RESUMING; break;
    default: break;
    }
}
EXPORT_SYMBOL(phy_start);

void phy_stop(phy_device* phydev) {
    mutex_guard g(&phydev->lock);
    if (phydev->state == PHY_HALTED) return;
    // The source is silenced before the state changes. An interrupt that still arrives finds
    // PHY_HALTED and is declined by phy_interrupt.
    if (phy_interrupt_is_valid(phydev)) {
        phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
        phy_clear_interrupt(phydev);
    }
    phydev->state = PHY_HALTED;
}
EXPORT_SYMBOL(phy_stop);

void phy_start_machine(phy_device* phydev) { phy_queue_machine(phydev, PHY_STATE_TIME); }
EXPORT_SYMBOL(phy_start_machine);

void phy_stop_machine(phy_device* phydev) {
    // Cancelled before the lock is taken, because a run in progress needs that lock to finish.
    cancel_delayed_work_sync(&phydev->state_queue);
    mutex_guard g(&phydev->lock);
    // A later phy_start_machine then begins with a fresh negotiation instead of continuing from an
    // old state. States up to PHY_UP are kept.
    if (phydev->state > PHY_UP) phydev->state = PHY_UP;
}
EXPORT_SYMBOL(phy_stop_machine);

int phy_start_interrupts(phy_device* phydev) {
    __atomic_store_n(&phydev->irq_disable, 0, __ATOMIC_RELAXED);
    if (request_irq(unsigned(phydev->irq), phy_interrupt, 0, "phy_interrupt", phydev) < 0) {
        pr_warn("libphy: %s: Can't get IRQ %d (PHY)\n", phydev->bus->name, phydev->irq);
        // Falls back to polling and reports success: from now on phy_interrupt_is_valid is false,
        // so PHY_RUNNING reads the status itself.
        phydev->irq = PHY_POLL;
        return 0;
    }
    return phy_enable_interrupts(phydev);
}
EXPORT_SYMBOL(phy_start_interrupts);

int phy_stop_interrupts(phy_device* phydev) {
    int err = phy_disable_interrupts(phydev);
    if (err) {
        mutex_guard g(&phydev->lock);
        phydev->state = PHY_HALTED;
    }
    // free_irq waits for a running handler, so after it no new work can be queued and the cancel
    // below is final.
    free_irq(unsigned(phydev->irq), phydev);
    cancel_work_sync(&phydev->phy_queue);
    // Give back the disables a cancelled work item would have undone.
    while (__atomic_load_n(&phydev->irq_disable, __ATOMIC_RELAXED) > 0) {
        enable_irq(unsigned(phydev->irq));
        __atomic_sub_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
    }
    return err;
}
EXPORT_SYMBOL(phy_stop_interrupts);

void phy_mac_interrupt(phy_device* phydev, int new_link) {
    cancel_work_sync(&phydev->phy_queue);
    phydev->link = new_link;
    queue_work(system_wq, &phydev->phy_queue);
}
EXPORT_SYMBOL(phy_mac_interrupt);

void phy_print_status(phy_device* phydev) {
    if (phydev->link)
        netdev_info(phydev->attached_dev, "Link is Up - %s/%s - flow control %s\n", phy_speed_to_str(phydev->speed),
                    phydev->duplex == DUPLEX_FULL ? "Full" : "Half", phydev->pause ? "rx/tx" : "off");
    else
        netdev_info(phydev->attached_dev, "Link is Down\n");
}
EXPORT_SYMBOL(phy_print_status);

int phy_ethtool_gset(phy_device* phydev, ethtool_cmd* cmd) {
    cmd->supported = phydev->supported;
    cmd->advertising = phydev->advertising;
    cmd->lp_advertising = phydev->lp_advertising;
    ethtool_cmd_speed_set(cmd, u32(phydev->speed));
    cmd->duplex = u8(phydev->duplex);
    cmd->port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? PORT_BNC : PORT_MII;
    cmd->phy_address = u8(phydev->addr);
    cmd->transceiver = phydev->is_internal ? XCVR_INTERNAL : XCVR_EXTERNAL;
    cmd->autoneg = u8(phydev->autoneg);
    return 0;
}
EXPORT_SYMBOL(phy_ethtool_gset);

// Checks the whole request before the PHY is changed. The advertised modes are first cut down to
// the supported ones, so asking for negotiation with nothing but unsupported modes ends in
// -EINVAL. Forced mode accepts 10, 100 and 1000 only, and phy_start_aneg may still lower that to a
// mode the PHY has.
int phy_ethtool_sset(phy_device* phydev, ethtool_cmd* cmd) {
    const u32 speed = ethtool_cmd_speed(cmd);
    if (cmd->phy_address != phydev->addr) return -EINVAL;
    cmd->advertising &= phydev->supported;
    if (cmd->autoneg != AUTONEG_ENABLE && cmd->autoneg != AUTONEG_DISABLE) return -EINVAL;
    if (cmd->autoneg == AUTONEG_ENABLE && cmd->advertising == 0) return -EINVAL;
    if (cmd->autoneg == AUTONEG_DISABLE &&
        ((speed != 1000 && speed != 100 && speed != 10) || (cmd->duplex != DUPLEX_HALF && cmd->duplex != DUPLEX_FULL)))
        return -EINVAL;
    phydev->autoneg = cmd->autoneg;
    phydev->speed = int(speed);
    phydev->advertising = cmd->advertising;
    // Keeps the autonegotiation flag in advertising in line with autoneg, whatever the caller put
    // there.
    if (cmd->autoneg == AUTONEG_ENABLE) phydev->advertising |= SUPPORTED_Autoneg;
    else phydev->advertising &= ~SUPPORTED_Autoneg;
    phydev->duplex = cmd->duplex;
    phy_start_aneg(phydev);
    return 0;
}
EXPORT_SYMBOL(phy_ethtool_sset);

int phy_mii_ioctl(phy_device* phydev, void* ifr, int cmd) {
    mii_ioctl_data* mii_data = if_mii(ifr);
    const u16 val = mii_data->val_in;
    bool change_autoneg = false;

    switch (cmd) {
    case SIOCGMIIPHY:
        // After filling in the address this also reads reg_num, so one call returns both the PHY's
        // address and a register value.
        mii_data->phy_id = u16(phydev->addr);
        [[fallthrough]];
    case SIOCGMIIREG: {
        int v = mdiobus_read(phydev->bus, mii_data->phy_id, mii_data->reg_num);
        if (v < 0) return v;
        mii_data->val_out = u16(v);
        return 0;
    }
    case SIOCSMIIREG:
        // The cached settings follow a raw write only when it targets this PHY. A write to another
        // address on the bus goes out without touching them.
        if (mii_data->phy_id == phydev->addr) {
            switch (mii_data->reg_num) {
            case MII_BMCR:
                // Neither bit set means a forced mode. A value with BMCR_SPEED100 and
                // BMCR_FULLDPLX becomes 100 full; if both speed bits are set, 1000 wins because it
                // is tested first. Only leaving autonegotiation asks for a restart, so a change
                // from one forced mode to another relies on the raw write below.
                if ((val & (BMCR_RESET | BMCR_ANENABLE)) == 0) {
                    if (phydev->autoneg == AUTONEG_ENABLE) change_autoneg = true;
                    phydev->autoneg = AUTONEG_DISABLE;
                    phydev->duplex = val & BMCR_FULLDPLX ? DUPLEX_FULL : DUPLEX_HALF;
                    phydev->speed = val & BMCR_SPEED1000 ? 1000 : val & BMCR_SPEED100 ? 100 : 10;
                } else {
                    if (phydev->autoneg == AUTONEG_DISABLE) change_autoneg = true;
                    phydev->autoneg = AUTONEG_ENABLE;
                }
                break;
            case MII_ADVERTISE: {
                u32 adv = 0;
                if (val & 0x0020) adv |= SUPPORTED_10baseT_Half;
                if (val & 0x0040) adv |= SUPPORTED_10baseT_Full;
                if (val & 0x0080) adv |= SUPPORTED_100baseT_Half;
                if (val & 0x0100) adv |= SUPPORTED_100baseT_Full;
                if (val & 0x0400) adv |= SUPPORTED_Pause;
                if (val & 0x0800) adv |= SUPPORTED_Asym_Pause;
                phydev->advertising = adv;
                change_autoneg = true;
                break;
            }
            default:
                break;
            }
        }
        {
            // The raw value is written first and any restart comes after it, so the driver's
            // set-up has the last word on the registers.
            int err = mdiobus_write(phydev->bus, mii_data->phy_id, mii_data->reg_num, val);
            if (err < 0) return err;
        }
        // A reset loses the PHY's configuration, so it is initialised again; this takes the place
        // of the restart.
        if (mii_data->reg_num == MII_BMCR && (val & BMCR_RESET)) return phy_init_hw(phydev);
        if (change_autoneg) return phy_start_aneg(phydev);
        return 0;
    case SIOCSHWTSTAMP:
        if (phydev->drv->hwtstamp) return phydev->drv->hwtstamp(phydev, ifr);
        [[fallthrough]];
    default:
        return -EOPNOTSUPP;
    }
}
EXPORT_SYMBOL(phy_mii_ioctl);

int phy_ethtool_set_wol(phy_device* phydev, ethtool_wolinfo* wol) {
    if (phydev->drv->set_wol) return phydev->drv->set_wol(phydev, wol);
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(phy_ethtool_set_wol);

void phy_ethtool_get_wol(phy_device* phydev, ethtool_wolinfo* wol) {
    if (phydev->drv->get_wol) phydev->drv->get_wol(phydev, wol);
}
EXPORT_SYMBOL(phy_ethtool_get_wol);

// Reaches a clause-45 register through two clause-22 ones: prtad is the register number inside
// device devad, and addr is the PHY's address on the bus. Reading register 20 of device 3 writes 3
// to MII_MMD_CTRL, 20 to MII_MMD_DATA and 0x4003 to MII_MMD_CTRL, after which MII_MMD_DATA returns
// the contents. Fixed PHYs answer that last read with -1.
int phy_read_mmd_indirect(phy_device* phydev, int prtad, int devad, int addr) {
    if (phydev->drv && phydev->drv->read_mmd_indirect)
        return phydev->drv->read_mmd_indirect(phydev, prtad, devad, addr);
    mii_bus* bus = phydev->bus;
    // The four transfers of one access must not interleave with others.
    mutex_guard g(&bus->mdio_lock);
    // The bus callbacks are called directly because mdiobus_write would take the mdio_lock already
    // held here.
    bus->write(bus, addr, MII_MMD_CTRL, u16(devad));
    bus->write(bus, addr, MII_MMD_DATA, u16(prtad));
    bus->write(bus, addr, MII_MMD_CTRL, u16(devad | 0x4000));
    return bus->read(bus, addr, MII_MMD_DATA);
}
EXPORT_SYMBOL(phy_read_mmd_indirect);

void phy_write_mmd_indirect(phy_device* phydev, int prtad, int devad, int addr, u32 data) {
    if (phydev->drv && phydev->drv->write_mmd_indirect)
        return phydev->drv->write_mmd_indirect(phydev, prtad, devad, addr, data);
    mii_bus* bus = phydev->bus;
    // Holds the lock over the same sequence as the read; only the last transfer differs, carrying
    // the new contents.
    mutex_guard g(&bus->mdio_lock);
    bus->write(bus, addr, MII_MMD_CTRL, u16(devad));
    bus->write(bus, addr, MII_MMD_DATA, u16(prtad));
    bus->write(bus, addr, MII_MMD_CTRL, u16(devad | 0x4000));
    bus->write(bus, addr, MII_MMD_DATA, u16(data));
}
EXPORT_SYMBOL(phy_write_mmd_indirect);

}  // extern "C"

// Energy-efficient Ethernet.
namespace {

constexpr int MDIO_MMD_PCS = 3, MDIO_MMD_AN = 7;
constexpr int MDIO_CTRL1 = 0, MDIO_PCS_EEE_ABLE = 20, MDIO_PCS_EEE_WK_ERR = 22, MDIO_AN_EEE_ADV = 60,
              MDIO_AN_EEE_LPABLE = 61;
constexpr int MDIO_PCS_CTRL1_CLKSTOP_EN = 0x400;

struct eee_bit {
    u32 eee;
    u32 feature;
};
// Pairs a bit of the energy-efficient Ethernet registers with the feature bit for the same mode.
// Both conversions use this table, so a new row serves both directions.
constexpr eee_bit eee_map[] = {
    {0x2, SUPPORTED_100baseT_Full},  {0x4, SUPPORTED_1000baseT_Full},     {0x8, SUPPORTED_10000baseT_Full},
    {0x10, SUPPORTED_1000baseKX_Full}, {0x20, SUPPORTED_10000baseKX4_Full}, {0x40, SUPPORTED_10000baseKR_Full},
};

// Example: 0x6 gives SUPPORTED_100baseT_Full | SUPPORTED_1000baseT_Full. Bits without a row are
// dropped.
u32 mmd_eee_to_features(u32 eee) {
    u32 f = 0;
    for (const eee_bit& b : eee_map)
        if (eee & b.eee) f |= b.feature;
    return f;
}

// Modes without a row, such as the half-duplex ones, contribute nothing to the register value.
u32 features_to_mmd_eee(u32 features) {
    u32 e = 0;
    for (const eee_bit& b : eee_map)
        if (features & b.feature) e |= b.eee;
    return e;
}

int read_mmd(phy_device* phydev, int reg, int devad) {
    return phy_read_mmd_indirect(phydev, reg, devad, phydev->addr);
}

}  // namespace

extern "C" {

// Succeeds only if the mode now in use is one that both ends advertise for energy-efficient
// Ethernet. The status is refreshed first, so the comparison uses the current speed and duplex. A
// failed or zero read of any of the three ability registers counts as not supported.
int phy_init_eee(phy_device* phydev, bool clk_stop_enable) {
    const int iface = phydev->interface;
    if (!(phydev->duplex == DUPLEX_FULL &&
          (iface == PHY_INTERFACE_MODE_MII || iface == PHY_INTERFACE_MODE_GMII ||
           iface == PHY_INTERFACE_MODE_RGMII || phydev->is_internal)))
        return -EPROTONOSUPPORT;
    int status = phy_read_status(phydev);
    if (status) return status;
    int eee_cap = read_mmd(phydev, MDIO_PCS_EEE_ABLE, MDIO_MMD_PCS);
    if (eee_cap <= 0) return -EPROTONOSUPPORT;
    u32 cap = mmd_eee_to_features(u32(eee_cap));
    if (!cap) return -EPROTONOSUPPORT;
    int eee_lp = read_mmd(phydev, MDIO_AN_EEE_LPABLE, MDIO_MMD_AN);
    if (eee_lp <= 0) return -EPROTONOSUPPORT;
    int eee_adv = read_mmd(phydev, MDIO_AN_EEE_ADV, MDIO_MMD_AN);
    if (eee_adv <= 0) return -EPROTONOSUPPORT;
    u32 adv = mmd_eee_to_features(u32(eee_adv)), lp = mmd_eee_to_features(u32(eee_lp));
    // Example: at 1000 full the search starts at row 4. If both ends share only 1000baseT it stops
    // at row 5, the same speed and duplex, and passes; if they share only 100baseT it stops at row
    // 7 and is refused. The test for an empty intersection covers the fallback row of
    // phy_find_valid.
    unsigned idx = phy_find_setting(phydev->speed, phydev->duplex);
    unsigned valid = phy_find_valid(idx, lp & adv);
    if (!(lp & adv) || settings[valid].speed != phydev->speed || settings[valid].duplex != phydev->duplex)
        return -EPROTONOSUPPORT;
    if (clk_stop_enable) {
        // Read, modify and write back, so the other control bits survive.
        int val = read_mmd(phydev, MDIO_CTRL1, MDIO_MMD_PCS);
        if (val < 0) return val;
        phy_write_mmd_indirect(phydev, MDIO_CTRL1, MDIO_MMD_PCS, phydev->addr, u32(val) | MDIO_PCS_CTRL1_CLKSTOP_EN);
    }
    return 0;
}
EXPORT_SYMBOL(phy_init_eee);

int phy_get_eee_err(phy_device* phydev) { return read_mmd(phydev, MDIO_PCS_EEE_WK_ERR, MDIO_MMD_PCS); }
EXPORT_SYMBOL(phy_get_eee_err);

int phy_ethtool_get_eee(phy_device* phydev, ethtool_eee* data) {
    // Each read is checked on its own, so after an error data may be partly filled; callers should
    // use it only when 0 is returned.
    int val = read_mmd(phydev, MDIO_PCS_EEE_ABLE, MDIO_MMD_PCS);
    if (val < 0) return val;
    data->supported = mmd_eee_to_features(u32(val));
    val = read_mmd(phydev, MDIO_AN_EEE_ADV, MDIO_MMD_AN);
    if (val < 0) return val;
    data->advertised = mmd_eee_to_features(u32(val));
    val = read_mmd(phydev, MDIO_AN_EEE_LPABLE, MDIO_MMD_AN);
    if (val < 0) return val;
    data->lp_advertised = mmd_eee_to_features(u32(val));
    return 0;
}
EXPORT_SYMBOL(phy_ethtool_get_eee);

int phy_ethtool_set_eee(phy_device* phydev, ethtool_eee* data) {
    phy_write_mmd_indirect(phydev, MDIO_AN_EEE_ADV, MDIO_MMD_AN, phydev->addr,
                           features_to_mmd_eee(data->advertised));
    return 0;
}
EXPORT_SYMBOL(phy_ethtool_set_eee);

}  // extern "C"

// Binds each work item to its handler. The handlers find their phy_device with container_of, so
// both items must stay embedded in it.
void phy_init_work(phy_device* phydev) {
    INIT_WORK(&phydev->phy_queue, phy_change);
    INIT_DELAYED_WORK(&phydev->state_queue, phy_state_machine);
}
