// The monitor's Bluetooth commands and its lines of `info`: the USB
// Bluetooth dongles (--usb-bt) pulled out of their connectors and
// plugged back, as a person at the box would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media/usb_bt.h"
#include "soc/monitor.h"

namespace sim {

// One line per dongle: its number, its controller's socket, whether it is
// plugged in and its radio alive, and the packets that crossed.
std::string bt_info(const std::vector<std::unique_ptr<UsbBt>>& dongles);
// bt-pull [N] and bt-plug [N], numbered as bt_info numbers the dongles.
void add_bt_commands(Monitor& monitor, std::vector<std::unique_ptr<UsbBt>>& dongles);

}  // namespace sim
