// The board's flash: the external bus's chip selects scanned for NOR, NAND
// and SPI flash, the box's fixed partition map given to the primary one, and
// the boot options "nandcs", "spics" and "noflash".
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mtd/brcmnand.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/platform_device.h>
#include <ulvek/slab.h>
#include <ulvek/spi.h>
#include <ulvek/string.h>

namespace {

constexpr int kNumCs = 5;
constexpr u32 EBI_CS_BASE_0 = 0x410800;  // base and configuration words, 8 bytes per chip select
constexpr u32 EBI_CS_SPI_SELECT = 0x410920;
constexpr u32 NAND_CS_NAND_SELECT = 0x412814;
constexpr u32 kChipPhys = 0x10000000;

enum : int { TYPE_NONE = 0, TYPE_NOR = 1, TYPE_NAND = 2, TYPE_SPI = 3 };
constexpr const char* flash_type_names[] = {"NONE", "NOR", "NAND", "SPI"};

struct cs_info {
    int type;
    u32 start;
    u32 len;
    int width;
    u32 base_reg;
    u32 config_reg;
};

constinit cs_info cs_table[kNumCs] = {};
constinit bool nandcs[kNumCs] = {};
constinit u32 extra_spi_cs;
constinit bool noflash;

// The box's partitions: the kernel and the root file system's UBI device,
// both past the boot firmware's 8 MiB.
constexpr mtd_partition fixed_map[] = {
    {"complete", SIZE_FULL, 8u << 20, 0},
    {"kernel", 6u << 20, 8u << 20, 0},
    {"rootfs", SIZE_FULL, 14u << 20, 0},
};

int __init nandcs_setup(char* str) {
    if (*str != '=') return 0;
    int ints[5];
    get_options(str + 1, 5, ints);
    for (int i = 1; i <= ints[0] && i < 5; i++)
        if (ints[i] >= 0 && ints[i] < kNumCs) nandcs[ints[i]] = true;
    return 0;
}
__setup("nandcs", nandcs_setup);

int __init spics_setup(char* str) {
    int v;
    if (*str != '=') return 0;
    char* p = str + 1;
    if (get_option(&p, &v)) extra_spi_cs = static_cast<u32>(v);
    return 0;
}
__setup("spics", spics_setup);

int __init noflash_setup(char*) {
    noflash = true;
    return 0;
}
__setup("noflash", noflash_setup);

constinit int nand_id, nor_id;
constinit bool spi_master_added;

platform_device* add_device(const char* name, int id, const resource* res, unsigned nres, const void* data,
                            size_t size) {
    platform_device_info info = {nullptr, name, id, res, nres, data, size, 0};
    platform_device* pdev = platform_device_register_full(&info);
    return IS_ERR(pdev) ? nullptr : pdev;
}

int brcm_setup_spi_master(int cs) {
    const resource res[] = {
        {kChipPhys + 0x413200, kChipPhys + 0x413387, IORESOURCE_MEM},
        {32, 32, IORESOURCE_IRQ},
        {kChipPhys + 0x413000, kChipPhys + 0x41304f, IORESOURCE_MEM},
        {kChipPhys + 0x413100, kChipPhys + 0x413123, IORESOURCE_MEM},
    };
    u32 mask = extra_spi_cs | (1u << cs);
    return add_device("spi_brcmstb", 0, res, ARRAY_SIZE(res), &mask, sizeof(mask)) ? 0 : -ENODEV;
}

// The flash data an SPI flash device carries: its partitions.
struct spi_flash_data {
    const mtd_partition* parts;
    int nr_parts;
};

// The SPI flash goes on bus 0 of the master registered above; the master's
// driver is a module, so before it is loaded the master is not found.
int brcm_setup_spi_flash(int cs, int nr_parts, const mtd_partition* parts) {
    spi_master* master = spi_busnum_to_master(0);
    if (!master) {
        pr_warn("%s: can't locate SPI master\n", "brcm_setup_spi_flash");
        return -ENODEV;
    }
    auto* pdata = static_cast<spi_flash_data*>(kzalloc(sizeof(spi_flash_data), gfp_kernel));
    if (!pdata) {
        spi_master_put(master);
        return -ENOMEM;
    }
    pdata->parts = parts;
    pdata->nr_parts = nr_parts;
    spi_board_info info = {};
    strlcpy(info.modalias, "m25p80", sizeof info.modalias);
    info.platform_data = pdata;
    info.bus_num = 0;
    info.chip_select = static_cast<u16>(cs);
    info.mode = SPI_MODE_3;
    spi_device* spi = spi_new_device(master, &info);
    spi_master_put(master);
    if (!spi) {
        pr_warn("%s: can't add SPI device\n", "brcm_setup_spi_flash");
        kfree(pdata);
        return -ENODEV;
    }
    return 0;
}

void brcm_setup_cs(int cs, int nr_parts, const mtd_partition* parts) {
    switch (cs_table[cs].type) {
    case TYPE_NAND: {
        brcmstb_nand_platform_data pd = {cs, nr_parts, parts};
        if (!add_device("brcmnand", nand_id, nullptr, 0, &pd, sizeof(pd))) pr_warn("EBI CS%d: cannot register\n", cs);
        nand_id++;
        break;
    }
    case TYPE_NOR: {
        const resource res[] = {{cs_table[cs].start, cs_table[cs].start + cs_table[cs].len - 1, IORESOURCE_MEM}};
        physmap_board_data pd = {};
        pd.width = cs_table[cs].width;
        pd.part_count = static_cast<unsigned>(nr_parts);
        pd.part_table = parts;
        add_device("physmap-flash", nor_id++, res, 1, &pd, sizeof(pd));
        break;
    }
    case TYPE_SPI: {
        if (!spi_master_added) {
            int ret = brcm_setup_spi_master(cs);
            if (ret) {
                pr_warn("%s: can't register SPI master (error %d)\n", "brcm_setup_cs", ret);
                return;
            }
            spi_master_added = true;
        }
        int ret = brcm_setup_spi_flash(cs, nr_parts, parts);
        if (ret) pr_warn("%s: can't register SPI flash (error %d)\n", "brcm_setup_cs", ret);
        break;
    }
    }
}

}  // namespace

int board_get_partition_map(const mtd_partition** parts) {
    *parts = fixed_map;
    return ARRAY_SIZE(fixed_map);
}

namespace {

int __init brcmstb_mtd_setup() {
    if (noflash) return 0;
    const mtd_partition* map;
    int nr_parts = board_get_partition_map(&map);
    int preferred = TYPE_NAND;
    for (int i = 1; i < 4; i++)
        if (strcmp(brcm_mtd_flash_type, flash_type_names[i]) == 0) preferred = i;

    int primary = -1, first = -1;
    for (int j = 0; j < kNumCs; j++) {
        cs_info* c = &cs_table[j];
        u32 base = BDEV_RD(EBI_CS_BASE_0 + 8 * static_cast<u32>(j));
        u32 config = BDEV_RD(EBI_CS_BASE_0 + 8 * static_cast<u32>(j) + 4);
        c->base_reg = base;
        c->config_reg = config;
        c->len = 8192u << (base & 0xf);
        c->start = base & ~((1u << (13 + (base & 0xf))) - 1);
        c->width = (config & (1u << 4)) ? 2 : 1;
        c->type = (config & 1) ? TYPE_NOR : TYPE_NONE;
        u32 spi = BDEV_RD(EBI_CS_SPI_SELECT);
        if ((extra_spi_cs & (1u << j)) || (spi & (1u << j)) || (spi & (1u << (j + 8)))) c->type = TYPE_SPI;
        if (BDEV_RD(NAND_CS_NAND_SELECT) & (1u << (j + 8))) c->type = TYPE_NAND;
        if (c->type != TYPE_NAND && nandcs[j]) c->type = TYPE_NAND;
        else if (primary < 0 && c->type == preferred) primary = j;
        if (first < 0 && c->type != TYPE_NONE) first = j;
    }
    if (primary < 0) primary = first;
    if (primary < 0) {
        pr_info("EBI: No flash devices detected\n");
        return -ENODEV;
    }
    pr_info("EBI CS%d: setting up %s flash (primary)\n", primary, flash_type_names[cs_table[primary].type]);
    brcm_setup_cs(primary, nr_parts, map);
    for (int j = 0; j < kNumCs; j++) {
        if (j == primary || cs_table[j].type == TYPE_NONE) continue;
        pr_info("EBI CS%d: setting up %s flash\n", j, flash_type_names[cs_table[j].type]);
        brcm_setup_cs(j, 0, nullptr);
    }
    return 0;
}
late_initcall(brcmstb_mtd_setup);

}  // namespace

// After S3: the chip selects as the scan found them.
void ebi_restore_settings() {
    for (int j = 0; j < kNumCs; j++) {
        BDEV_WR_RB(EBI_CS_BASE_0 + 8 * static_cast<u32>(j), cs_table[j].base_reg);
        BDEV_WR_RB(EBI_CS_BASE_0 + 8 * static_cast<u32>(j) + 4, cs_table[j].config_reg);
    }
}
