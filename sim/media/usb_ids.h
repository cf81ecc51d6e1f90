// Product numbers of the simulated USB devices, all under vendor 0x1209:
// each kind has its own, so that the box tells them apart (a driver's ID
// table, lsusb, sysfs) wherever several are plugged in at once.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint16_t kUsbVendor = 0x1209;
constexpr uint16_t kUsbProductDisk = 0x7501;
constexpr uint16_t kUsbProductHub = 0x7504;
constexpr uint16_t kUsbProductIsoHigh = 0x7506;
constexpr uint16_t kUsbProductIsoFull = 0x7507;
constexpr uint16_t kUsbProductMwifiex = 0x7510;
// Bluetooth dongle N is kUsbProductBtFirst + N, for as many as the ports take.
constexpr uint16_t kUsbProductBtFirst = 0x7520;
constexpr unsigned kUsbBtMax = 16;

static_assert(kUsbProductBtFirst > kUsbProductMwifiex || kUsbProductBtFirst + kUsbBtMax <= kUsbProductMwifiex,
              "the Bluetooth dongles' products overlap the Wi-Fi adapter's");

}  // namespace sim
