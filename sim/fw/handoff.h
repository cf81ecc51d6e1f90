// How the firmware hands the box to the image: the registers TP0 starts
// with and the call entry the kernel reaches the firmware through.
#pragma once

#include <cstdint>

#include "core/machine.h"

namespace sim {

// Virtual address of the firmware's call entry handed to the kernel in a2.
// It lies in the boot-ROM window, outside RAM; the machine intercepts a
// fetch from it and calls Board::firmware_call instead.
constexpr uint32_t kFirmwareEntry = 0xBFC00500;
constexpr uint32_t kFirmwareHandle = 0x0000CFE0;  // a0
constexpr uint32_t kFirmwareSeal = 0x43464531;    // a3: "CFE1"

// The machine as the firmware leaves it: a0, a2, a3 and the entry.
inline void use_firmware_handoff(MachineConfig& mc) {
    mc.boot_args = {true, kFirmwareHandle, kFirmwareEntry, kFirmwareSeal};
    mc.service_entry = kFirmwareEntry;
}

}  // namespace sim
