// What the board gives the NAND controller driver for each NAND chip
// select: its "brcmnand" platform device's data.
#pragma once

#include <ulvek/types.h>

struct mtd_partition;

struct brcmstb_nand_platform_data {
    int chip_select;
    int nr_parts;
    const mtd_partition* parts;
};
static_assert(sizeof(brcmstb_nand_platform_data) == 12);
