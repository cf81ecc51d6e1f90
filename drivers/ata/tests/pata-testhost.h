// Where the simulator's legacy taskfile controller sits, and its test
// registers (the driver and the suites that inject faults share them).
#pragma once

#include <ulvek/types.h>

struct ata_host;

constexpr phys_addr_t TESTHOST_PHYS = 0x10FD0000;
constexpr unsigned TESTHOST_SIZE = 0x40;
constexpr unsigned TESTHOST_IRQ = 90;
enum : unsigned {
    TESTHOST_CMD = 0x00, TESTHOST_CTL = 0x08, TESTHOST_BMDMA = 0x10, TESTHOST_ID_REG = 0x20,
    TESTHOST_FAULT = 0x24, TESTHOST_SPURIOUS = 0x28, TESTHOST_INSTANT = 0x2c, TESTHOST_COMMANDS = 0x30,
    TESTHOST_LAST_COMMAND = 0x34,
};
// Faults the next command meets (TESTHOST_FAULT).
enum : u32 {
    TESTHOST_FAULT_NONE = 0, TESTHOST_FAULT_NO_DRQ = 1, TESTHOST_FAULT_DRQ_ERR = 2, TESTHOST_FAULT_BUSY_AFTER_DMA = 3,
    TESTHOST_FAULT_SWALLOW = 4, TESTHOST_FAULT_STUCK_BUSY = 5, TESTHOST_FAULT_STATUS_7F = 6,
    TESTHOST_FAULT_BUSY_IRQ = 7,
};
// The controller's host once its driver bound it (else null).
extern ata_host* pata_testhost;
