// The platform's state as attributes of the "brcmstb" platform device:
// chip, processor, cache and reserved-memory facts, and the knobs of the
// power management.
#include <asm/bmem.h>
#include <asm/bootinfo.h>
#include <asm/brcmstb.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

namespace {

constexpr size_t kPage = 4096;
constexpr int PM_EVENT_SATA_RESUME = 16;
constexpr int PM_EVENT_SATA_SUSPEND = 2;

constinit platform_device* brcmstb_pdev;

u32 chip_family() { return BDEV_RD(BCHP_SUN_TOP_CTRL_CHIP_FAMILY_ID); }

// The core's register block through the kernel window (never cached).
u32 core_reg(u32 offset) {
    u32 base = (read_c0_brcm_cbr() & 0xfffc0000) | 0x80000000;
    return *reinterpret_cast<volatile u32*>(base + offset);
}

long show(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
long show(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, kPage, fmt, ap);
    va_end(ap);
    return min(n, static_cast<int>(kPage - 1));
}

long unaligned_fp_count_show(device*, device_attr*, char* buf) { return show(buf, "%d\n", atomic_read(&brcm_unaligned_fp_count)); }
long rdhwr_count_show(device*, device_attr*, char* buf) { return show(buf, "%d\n", atomic_read(&brcm_rdhwr_count)); }

long chip_id_show(device*, device_attr*, char* buf) {
    u32 id = chip_family();
    return show(buf, "%04x\n", (id >> 28) ? id >> 16 : id >> 8);
}

long chip_rev_show(device*, device_attr*, char* buf) { return show(buf, "%02X\n", (chip_family() & 0xff) + 0xa0); }

long ocap_partition_show(device*, device_attr*, char* buf) {
    return show(buf, "0x%08lx 0x%08lx\n", static_cast<unsigned long>(brcm_mtd_ocap_start),
                static_cast<unsigned long>(brcm_mtd_ocap_len));
}

long cfe_boardname_show(device*, device_attr*, char* buf) { return show(buf, "%s\n", brcm_cfe_boardname); }

brcm_cache_info cache_info() {
    brcm_cache_info info;
    brcm_get_cache_info(&info);
    return info;
}
long cache_max_writeback_show(device*, device_attr*, char* buf) {
    return show(buf, "%d\n", cache_info().max_writeback);
}
long cache_max_writethrough_show(device*, device_attr*, char* buf) {
    return show(buf, "%d\n", cache_info().max_writethrough);
}
long cache_prefetch_enabled_show(device*, device_attr*, char* buf) {
    return show(buf, "%d\n", cache_info().prefetch_enabled);
}

long cpu_name_show(device*, device_attr*, char* buf) { return show(buf, "%s\n", __cpu_name[0]); }

long cp0_config_regs_show(device*, device_attr*, char* buf) {
    return show(buf, "0x%08x 0x%08x 0x%08x\n", read_c0_config(), read_c0_config1(), read_c0_config7());
}

long cpu_khz_show(device*, device_attr*, char* buf) { return show(buf, "%ld\n", brcm_adj_cpu_khz); }

long cp0_brcm_regs_show(device*, device_attr*, char* buf) {
    const u32 r[8] = {__read_c0(22, 0), __read_c0(22, 1), __read_c0(22, 2), __read_c0(22, 3),
                      __read_c0(22, 4), __read_c0(22, 5), __read_c0(22, 6), __read_c0(22, 7)};
    return show(buf, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", r[0], r[1], r[2], r[3], r[4], r[5],
                r[6], r[7]);
}

long bmips4380_core_regs_show(device*, device_attr*, char* buf) {
    static constexpr u32 offsets[] = {0x0,     0x4,     0x8,     0xc,     0x1c,    0x20,    0x20000, 0x20004,
                                      0x20008, 0x20010, 0x20014, 0x20018, 0x2001c, 0x30000, 0x38000};
    long n = 0;
    for (u32 off : offsets)
        n += snprintf(buf + n, kPage - static_cast<size_t>(n), "0x%08lx ", static_cast<unsigned long>(core_reg(off)));
    buf[n - 1] = '\n';
    return n;
}

long cpu_div_show(device*, device_attr*, char* buf) { return show(buf, "%d\n", cpu_div); }
long cpu_div_store(device*, device_attr*, const char* buf, size_t count) {
    int v;
    if (sscanf(buf, "%d", &v) != 1) return -EINVAL;
    int ret = brcm_change_cpu_div(v);
    return ret ? ret : static_cast<long>(count);
}

clk* sata_clk() { return brcm_pm_clk_find("sata"); }

long sata_power_show(device*, device_attr*, char* buf) { return show(buf, "%d\n", sata_clk()->refcnt ? 1 : 0); }

long sata_power_store(device*, device_attr*, const char* buf, size_t count) {
    int on;
    if (sscanf(buf, "%d", &on) != 1) return -EINVAL;
    int ret = brcm_pm_clk_notify("sata", on ? PM_EVENT_SATA_RESUME : PM_EVENT_SATA_SUSPEND);
    return ret ? ret : static_cast<long>(count);
}

long ddr_timeout_show(device*, device_attr*, char* buf) { return show(buf, "%d\n", brcm_pm_ddr_timeout); }
long ddr_timeout_store(device*, device_attr*, const char* buf, size_t count) {
    int v;
    if (sscanf(buf, "%d", &v) != 1) return -EINVAL;
    brcm_pm_ddr_timeout = v;
    if (brcm_pm_enabled) brcm_ddr_phy_initialize(v);
    return static_cast<long>(count);
}

// A knob holding one unsigned long in the given scanf format.
long store_ulong(const char* buf, const char* fmt, unsigned long* to, size_t count) {
    unsigned long v;
    if (sscanf(buf, fmt, &v) != 1) return -EINVAL;
    *to = v;
    return static_cast<long>(count);
}

long standby_flags_show(device*, device_attr*, char* buf) { return show(buf, "0x%lx\n", brcm_pm_standby_flags); }
long standby_flags_store(device*, device_attr*, const char* buf, size_t count) {
    return store_ulong(buf, "%lx", &brcm_pm_standby_flags, count);
}

long standby_timeout_show(device*, device_attr*, char* buf) { return show(buf, "%lu\n", brcm_pm_standby_timeout); }
long standby_timeout_store(device*, device_attr*, const char* buf, size_t count) {
    return store_ulong(buf, "%lu", &brcm_pm_standby_timeout, count);
}

long time_at_wakeup_show(device*, device_attr*, char* buf) {
    return show(buf, "0x%x 0x%x\n", brcm_pm_time_at_wakeup[0], brcm_pm_time_at_wakeup[1]);
}

long halt_mode_show(device*, device_attr*, char* buf) { return show(buf, "%d\n", brcm_pm_halt_mode); }
long halt_mode_store(device*, device_attr*, const char* buf, size_t count) {
    int v;
    if (sscanf(buf, "%d", &v) != 1) return -EINVAL;
    brcm_pm_halt_mode = v ? 1 : 0;
    return static_cast<long>(count);
}

// The region number is the first run of digits in the attribute's name.
long bmem_show(device*, device_attr* attr, char* buf) {
    int idx = 0;
    const char* p = attr->attr.name;
    while (*p && (*p < '0' || *p > '9')) p++;
    while (*p >= '0' && *p <= '9') idx = idx * 10 + (*p++ - '0');
    unsigned long start = 0, size = 0;
    if (bmem_region_info(idx, &start, &size)) start = size = 0;
    return show(buf, "0x%08lx 0x%08lx\n", start, size);
}

constexpr u16 RO = 0444;
constexpr u16 RW = 0644;

#define BRCM_ATTR_RO(n) {{#n, RO}, n##_show, nullptr}
#define BRCM_ATTR_RW(n) {{#n, RW}, n##_show, n##_store}

// Registered in table order.
constinit device_attr brcmstb_attr_list[] = {
    BRCM_ATTR_RO(unaligned_fp_count),
    BRCM_ATTR_RO(rdhwr_count),
    BRCM_ATTR_RO(chip_id),
    BRCM_ATTR_RO(chip_rev),
    BRCM_ATTR_RO(ocap_partition),
    BRCM_ATTR_RO(cfe_boardname),
    BRCM_ATTR_RO(cache_max_writeback),
    BRCM_ATTR_RO(cache_max_writethrough),
    BRCM_ATTR_RO(cache_prefetch_enabled),
    BRCM_ATTR_RO(cpu_name),
    BRCM_ATTR_RO(cp0_config_regs),
    BRCM_ATTR_RO(cpu_khz),
    BRCM_ATTR_RO(cp0_brcm_regs),
    BRCM_ATTR_RO(bmips4380_core_regs),
    BRCM_ATTR_RW(cpu_div),
    BRCM_ATTR_RW(sata_power),
    BRCM_ATTR_RW(ddr_timeout),
    BRCM_ATTR_RW(standby_flags),
    BRCM_ATTR_RW(standby_timeout),
    BRCM_ATTR_RO(time_at_wakeup),
    BRCM_ATTR_RW(halt_mode),
    {},
};

int brcm_pdev_init() {
    brcmstb_pdev = platform_device_alloc("brcmstb", -1);
    if (!brcmstb_pdev) {
        pr_warn("%s: can't allocate device\n", __func__);
        return -ENODEV;
    }
    ignore_result(platform_device_add(brcmstb_pdev));
    for (device_attr* a = brcmstb_attr_list; a->attr.name; a++)
        WARN(device_create_file(&brcmstb_pdev->dev, a), "Can't create sysfs file\n");
    unsigned long start, size;
    for (int n = 0; bmem_region_info(n, &start, &size) == 0; n++) {
        // Kept for the system's life, like the regions themselves.
        auto* a = static_cast<device_attr*>(kzalloc(sizeof(device_attr), GFP_KERNEL));
        auto* name = static_cast<char*>(kzalloc(16, GFP_KERNEL));
        if (!a || !name) {
            kfree(a);
            kfree(name);
            break;
        }
        snprintf(name, 16, "bmem.%d", n);
        a->attr.name = name;
        a->attr.mode = RO;
        a->show = bmem_show;
        WARN(device_create_file(&brcmstb_pdev->dev, a), "Can't create sysfs file\n");
    }
    return 0;
}

}  // namespace

arch_initcall(brcm_pdev_init);
